// The README's "Using it by hand" section, followed command by command as a
// new user would type it, in a fresh root folder: its shell commands run in
// bash, its console commands go to tsphost (each console the commands that
// follow its start), and the console reaches an initialised provider and an
// open line, and every call step of the section, without an error; each
// `wait` the section writes is met.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/setup.h"

namespace {

namespace fs = std::filesystem;

std::string readme_path() { return (fs::path(__FILE__).parent_path().parent_path().parent_path() / "README.md").string(); }

// The indented command lines of one section: "$ ..." and "tsphost> ...".
std::vector<std::string> section_commands(const std::string &title) {
  std::ifstream in(readme_path());
  std::vector<std::string> lines;
  bool inside = false;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("## ", 0) == 0) inside = l == "## " + title;
    if (!inside) continue;
    if (l.rfind("    $ ", 0) == 0 || l.rfind("    tsphost> ", 0) == 0) lines.push_back(l.substr(4));
  }
  return lines;
}

// A bash script doing what the commands say. A command sent to the
// background has its output kept, and its first line taken as the port that
// "<port>" stands for; the console's commands, as typed, are the standard
// input of the console started last (console-N.in, one for each start).
std::string script_of(const std::vector<std::string> &commands, std::vector<std::string> *console_inputs) {
  std::ostringstream s;
  s << "set -e\ntrap 'kill $(jobs -p) 2>/dev/null || true' EXIT\n";
  for (std::size_t i = 0; i < commands.size(); ++i) {
    std::string c = commands[i];
    if (c.rfind("tsphost> ", 0) == 0) {
      std::string t = c.substr(9);
      std::size_t at = t.find("<port>");
      if (at != std::string::npos) t.replace(at, 6, "@PORT@");
      if (!console_inputs->empty()) console_inputs->back() += t + "\n";
      continue;
    }
    c = c.substr(2);
    if (!c.empty() && c.back() == '&') {
      c.pop_back();
      s << "rm -f background.out\n"
        << c << " > background.out &\n"
        << "for i in $(seq 600); do [ -s background.out ] && break; sleep 0.1; done\n"
        << "port=$(head -n 1 background.out)\necho \"port: $port\"\n";
    } else if (c == "build/bin/tsphost") {
      console_inputs->emplace_back();
      s << "sed \"s/@PORT@/$port/\" console-" << console_inputs->size() << ".in | " << c << "\n";
    } else {
      s << c << "\n";
    }
  }
  return s.str();
}

TEST(Readme, TheByHandSectionWorksAsWritten) {
  std::vector<std::string> commands = section_commands("Using it by hand");
  ASSERT_FALSE(commands.empty()) << readme_path();
  std::string work = host::make_temp_root("readme");
  ASSERT_FALSE(work.empty());
  // The commands name build/bin, as after ./scripts/demo.sh; here the
  // programs of this build stand there.
  fs::create_directories(work + "/build");
  fs::create_symlink(host::bin_dir(), work + "/build/bin");
  fs::create_directories(work + "/tmp");
  std::vector<std::string> console_inputs;
  std::string script = script_of(commands, &console_inputs);
  ASSERT_EQ(console_inputs.size(), 2u) << "the first steps and the calls by hand\n" << script;
  for (std::size_t i = 0; i < console_inputs.size(); ++i)
    std::ofstream(work + "/console-" + std::to_string(i + 1) + ".in") << console_inputs[i];
  std::ofstream(work + "/by-hand.sh") << script;
  std::string cmd = "cd '" + work + "' && env -u TLV_ROOT TMPDIR='" + work + "/tmp' bash by-hand.sh 2>&1";
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = pclose(p);
  std::string context = "script:\n" + script + "\noutput:\n" + out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << context;
  for (const char *want : {"settings under HKLM", "TSPI_providerEnumDevices: ", "TSPI_providerInit: ok",
                           "line 0 open", "TSPI_providerShutdown: ok", "The operation completed successfully.",
                           "line 0 call 1 ONHOLD", "line 0 call 3 IDLE", "line 0 call 8 CONFERENCED into call 7"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << context;
  // A step refused, a request that failed, a wait not met: the README says
  // something the program does not do.
  for (const char *wrong : {"error:", "LINEERR_", "nothing matched"})
    EXPECT_EQ(out.find(wrong), std::string::npos) << wrong << "\n" << context;
  std::error_code ec;
  fs::remove_all(work, ec);
}

}  // namespace
