// The process's threads as the soak judges them (soak_threads.h).
#include "soak_threads.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace soak {

namespace {

// A file that can't be opened gives an empty string, as when a thread ends after its directory
// entry was read.
std::string first_line(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool among(const std::vector<ThreadInfo> &all, long tid) {
  return std::any_of(all.begin(), all.end(), [tid](const ThreadInfo &t) { return t.tid == tid; });
}

}  // namespace

std::vector<ThreadInfo> threads_now() {
  std::vector<ThreadInfo> all;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d)) {
      // Skips "." and ".."; the other entries are named by thread id, which strtol relies on.
      if (e->d_name[0] == '.') continue;
      const std::string dir = std::string("/proc/self/task/") + e->d_name;
      all.push_back(ThreadInfo{strtol(e->d_name, nullptr, 10), first_line(dir + "/comm"), first_line(dir + "/wchan")});
    }
    closedir(d);
  }
  return all;
}

// Lists the threads afresh each round, so one that ends during the wait drops out. Threads are
// matched by id alone, so a changed name or wait channel doesn't make one new. The list is taken
// at least once, even with a wait_ms of 0.
std::vector<ThreadInfo> threads_beyond(const std::vector<ThreadInfo> &before, int wait_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    std::vector<ThreadInfo> beyond;
    for (const ThreadInfo &t : threads_now())
      if (!among(before, t.tid)) beyond.push_back(t);
    if (beyond.empty() || std::chrono::steady_clock::now() >= until) return beyond;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string describe(const ThreadInfo &t) {
  // A wchan of "0" names no kernel function, so it is left out like an empty one.
  return "thread " + std::to_string(t.tid) + " (" + t.name + ")" + (t.wchan.empty() || t.wchan == "0" ? "" : " in " + t.wchan);
}

// Runs gdb as a child that attaches to this very process. The result is empty if gdb can't run or
// prints nothing, and stack_of then finds no thread in it.
std::string all_stacks() {
  char cmd[128];
  snprintf(cmd, sizeof cmd, "timeout 60 gdb -p %d -batch -ex 'thread apply all bt' 2>/dev/null", (int)getpid());
  std::string out;
  if (FILE *p = popen(cmd, "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::string stack_of(const std::string &stacks, long tid) {
  // gdb heads each thread's stack with "Thread N (... (LWP tid) ...):" and
  // ends it with an empty line.
  const std::string mark = "(LWP " + std::to_string(tid) + ")";
  // The closing parenthesis in the mark keeps id 42 from matching 420.
  const std::size_t at = stacks.find(mark);
  if (at == std::string::npos) return "";
  const std::size_t from = stacks.rfind('\n', at);
  const std::size_t to = stacks.find("\n\n", at);
  // With the newline before the heading at 99 and the empty line found at 300, this takes 200
  // characters from 100. Without a newline before it the text starts at 0; without an empty line
  // after it, it runs to the end.
  return stacks.substr(from == std::string::npos ? 0 : from + 1,
                       to == std::string::npos ? std::string::npos : to - (from == std::string::npos ? 0 : from + 1));
}

}  // namespace soak
