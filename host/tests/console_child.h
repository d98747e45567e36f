// tsphost run as a child process that a test drives line by line: commands
// go to its standard input, its output (both streams) is read until an
// expected text shows up.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "host/setup.h"

extern char **environ;

namespace testkit {

class ConsoleChild {
 public:
  // Starts bin_dir()/tsphost with the current folder and environment.
  bool start() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string prog = host::bin_dir() + "/tsphost";
    const char *argv[] = {prog.c_str(), nullptr};
    int rc = posix_spawn(&pid_, prog.c_str(), &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    fcntl(to_, F_SETFD, FD_CLOEXEC);
    fcntl(from_, F_SETFD, FD_CLOEXEC);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  ~ConsoleChild() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) close(from_);
  }

  void send(const std::string &line) {
    std::string l = line + "\n";
    if (write(to_, l.data(), l.size()) < 0) {
    }
  }

  // Reads until `text` appears after what earlier waits consumed; false
  // after timeout_ms or when the output ends first.
  bool wait_for(const std::string &text, int timeout_ms = 60000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::size_t at = out_.find(text, consumed_);
      if (at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0 || !read_some(left)) return false;
    }
  }

  // Closes the input (when `close_input`) and waits for the end; the
  // status as waitpid gives it, -1 after timeout_ms.
  int finish(bool close_input = true, int timeout_ms = 60000) {
    if (close_input && to_ >= 0) {
      close(to_);
      to_ = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (read_some(200) || std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        while (read_some(100)) {
        }
        pid_ = -1;
        return status;
      }
    }
    return -1;
  }

  // Threads of the child now.
  int threads() const {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }

  pid_t pid() const { return pid_; }
  const std::string &output() const { return out_; }

 private:
  bool read_some(int timeout_ms) {
    struct pollfd p = {from_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = read(from_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string out_;
  std::size_t consumed_ = 0;
};

}  // namespace testkit
