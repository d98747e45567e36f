// Running an installation tool as its own process for the tests: in the
// test's root, headless, with an optional script for its message boxes and
// windows; its exit code, standard error and UI transcript come back.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace tooltest {

struct Run {
  int code = -1;
  std::string err;
  std::string transcript;
};

inline std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline Run run(const std::string &root, const std::string &program, const std::vector<std::string> &args,
               const std::string &script = std::string(), const std::map<std::string, std::string> &env = {}) {
  static int serial = 0;
  const std::string tag = root + "/tool-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  std::vector<std::string> env_store;
  for (char **e = environ; e && *e; ++e)
    if (std::string(*e).rfind("TLV_ROOT=", 0) != 0) env_store.emplace_back(*e);
  env_store.push_back("TLV_ROOT=" + root);
  env_store.push_back("TLV_UI=headless");
  env_store.push_back("TLV_UI_LOG=" + tag + ".log");
  if (!script.empty()) {
    std::ofstream(tag + ".script") << script;
    env_store.push_back("TLV_UI_SCRIPT=" + tag + ".script");
  }
  for (const auto &[k, v] : env) env_store.push_back(k + "=" + v);
  std::vector<char *> envp;
  for (auto &e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A bare name is a built program; a path, a program where the test put it.
  std::vector<std::string> arg_store{program.find('/') == std::string::npos ? std::string(TOOLS_BIN) + "/" + program
                                                                            : program};
  arg_store.insert(arg_store.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  Run r;
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open((tag + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, 2);
    alarm(600); // a program that hangs is ended (the alarm outlives the exec)
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
  r.err = slurp(tag + ".err");
  r.transcript = slurp(tag + ".log");
  return r;
}

// A script that waits for a message box of the caption and answers OK.
inline std::string box(const std::string &caption) {
  return "wait \"" + caption + "\" 20000\nanswer 1\ngone 20000\n";
}

} // namespace tooltest
