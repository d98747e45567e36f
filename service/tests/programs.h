// Running the service programs as their own processes for the tests: with
// the test's root, a headless user interface, an optional script that
// answers their message boxes and a transcript of what they showed.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace keeltest {

struct Run {
  int code = -1;          // exit code, -1 when killed or not run
  std::string transcript; // the UI transcript (TLV_UI_LOG)
};

inline std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs program with the extra environment, waiting at most timeout; a
// program still running then is killed.
inline Run run_program(const std::string &program, const std::vector<std::string> &args,
                       const std::map<std::string, std::string> &env, const std::string &script = std::string(),
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  static int serial = 0;
  const std::string root = std::getenv("TLV_ROOT") ? std::getenv("TLV_ROOT") : "/tmp";
  const std::string tag = root + "/ui-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  const std::string log = tag + ".log";
  std::vector<std::string> env_store;
  for (char **e = environ; e && *e; ++e) env_store.emplace_back(*e);
  env_store.push_back("TLV_UI=headless");
  env_store.push_back("TLV_UI_LOG=" + log);
  if (!script.empty()) {
    std::ofstream(tag + ".script") << script;
    env_store.push_back("TLV_UI_SCRIPT=" + tag + ".script");
  }
  for (const auto &[k, v] : env) env_store.push_back(k + "=" + v);
  std::vector<char *> envp;
  for (auto &e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_store{program};
  arg_store.insert(arg_store.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  Run r;
  pid_t pid = fork();
  if (pid == 0) {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) return r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.transcript = read_file(log);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  r.transcript = read_file(log);
  return r;
}

// A script that checks a message box's text and answers OK.
inline std::string box_script(const std::string &caption, const std::string &text) {
  return "wait \"" + caption + "\" 20000\nexpect 65535 text \"" + text + "\"\nanswer 1\ngone 20000\n";
}

} // namespace keeltest
