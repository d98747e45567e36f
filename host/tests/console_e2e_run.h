// The console (tsphost) run once on a script of commands, as the console's
// tests drive it: the script goes to its standard input, both its output
// streams are read to the end. The end-to-end ones also set the root up for
// the real provider and driver against the PBX stand-in in the test.
#pragma once

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/setup.h"

namespace testkit {

// How often `what` occurs in `text`, overlapping occurrences too.
inline std::size_t Count(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The first of the provider and driver libraries that is not built beside
// tsphost ("/TLV_TSP.so" or "/TLV_COMT.so"), or "" when both are.
inline std::string missing_library() {
  std::string bin = host::bin_dir();
  for (const char *lib : {"/TLV_TSP.so", "/TLV_COMT.so"})
    if (access((bin + lib).c_str(), R_OK) != 0) return lib;
  return "";
}

// The provider's settings for the stand-in listening on `port`, in the
// current root, and the driver installed where the provider loads it. A
// short socket timer keeps a run that goes wrong from hanging on.
// 0, or -1 with *error set.
inline int set_up_provider(int port, std::string *error) {
  host::ProviderSettings s;
  s.pbx_port = port;
  s.socktimer = 3;
  if (host::seed_registry(s, error) != 0) return -1;
  return host::install_driver(host::bin_dir(), error);
}

struct ConsoleRun {
  bool started = false;  // false: tsphost could not be started at all
  std::string out;       // standard output and error, as they came
  int status = -1;       // as from waitpid
};

// Writes `script` to <root>/commands.txt and runs tsphost with root `root`
// on it until it leaves.
inline ConsoleRun run_tsphost(const std::string &root, const std::string &script) {
  std::string input = root + "/commands.txt";
  std::ofstream(input) << script;
  std::string cmd = "TLV_ROOT='" + root + "' '" + host::bin_dir() + "/tsphost' < '" + input + "' 2>&1";
  ConsoleRun run;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return run;
  run.started = true;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) run.out.append(buf.data(), n);
  run.status = pclose(p);
  return run;
}

inline void remove_root(const std::string &root) {
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace testkit
