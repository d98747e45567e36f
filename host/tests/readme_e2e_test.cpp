// The README's walk-throughs, followed command by command as a new user
// would type them, in a fresh root folder: their shell commands run in bash,
// their console commands go to tsphost (each console the commands that
// follow its start), and the lines the README shows as output are printed.
// "Using it by hand" reaches an initialised provider and an open line, and
// every call step of the section without an error, each `wait` it writes
// met; the keep-alive service and the installation tools are set up, run
// and removed with the exit codes the README gives.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/setup.h"

namespace {

namespace fs = std::filesystem;

std::string readme_path() { return (fs::path(__FILE__).parent_path().parent_path().parent_path() / "README.md").string(); }

// The indented lines of one section (a heading's text with its "## " or
// "### "; the section ends at the next heading of its level or above): the
// commands ("$ ..." and "tsphost> ...") and the output shown after them.
struct Section {
  std::vector<std::string> commands;
  std::vector<std::string> shown;
};

Section section(const std::string &heading) {
  const std::size_t level = heading.find(' ');
  std::ifstream in(readme_path());
  Section s;
  bool inside = false;
  for (std::string l; std::getline(in, l);) {
    std::size_t hashes = l.find_first_not_of('#');
    if (hashes > 0 && hashes != std::string::npos && l[hashes] == ' ' && (inside ? hashes <= level : true))
      inside = l == heading;
    if (!inside || l.rfind("    ", 0) != 0) continue;
    std::string text = l.substr(4);
    if (text.rfind("$ ", 0) == 0 || text.rfind("tsphost> ", 0) == 0) s.commands.push_back(text);
    else if (!text.empty() && text.find_first_not_of("0123456789") != std::string::npos) s.shown.push_back(text);
  }
  return s;
}

// A bash script doing what the commands say. A command sent to the
// background has its output kept, and its first line taken as the port that
// "<port>" stands for; the console's commands, as typed, are the standard
// input of the console started last (console-N.in, one for each start).
// The build commands are left out: the programs of this build stand where
// they would put them.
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
    if (c.rfind("cmake --build ", 0) == 0) continue;
    for (std::size_t at; (at = c.find("<port>")) != std::string::npos;) c.replace(at, 6, "$port");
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

struct Walk {
  std::string out;
  std::string context;  // the script and its output, for a failure
  std::size_t consoles = 0;
};

// Runs a section's commands in a fresh folder with build/bin standing for
// this build's programs; each line the section shows as output must appear.
Walk walk(const std::string &heading) {
  Walk w;
  Section sec = section(heading);
  EXPECT_FALSE(sec.commands.empty()) << heading << " in " << readme_path();
  std::string work = host::make_temp_root("readme");
  EXPECT_FALSE(work.empty());
  if (work.empty()) return w;
  fs::create_directories(work + "/build");
  fs::create_symlink(host::bin_dir(), work + "/build/bin");
  // The stand-in's models, where the commands name them from the top of
  // the repository.
  fs::create_symlink(fs::absolute(fs::path(readme_path()).parent_path() / "pbx"), work + "/pbx");
  fs::create_directories(work + "/tmp");
  std::vector<std::string> console_inputs;
  std::string script = script_of(sec.commands, &console_inputs);
  w.consoles = console_inputs.size();
  for (std::size_t i = 0; i < console_inputs.size(); ++i)
    std::ofstream(work + "/console-" + std::to_string(i + 1) + ".in") << console_inputs[i];
  std::ofstream(work + "/walk.sh") << script;
  // The output goes to a file: the service manager and the telephony
  // service that the commands start keep what they inherited open until
  // their root is removed.
  std::string cmd = "cd '" + work + "' && env -u TLV_ROOT -u DISPLAY -u TLV_UI TMPDIR='" + work +
                    "/tmp' bash walk.sh > walk.out 2>&1";
  int status = std::system(cmd.c_str());
  {
    std::ifstream in(work + "/walk.out");
    std::ostringstream all;
    all << in.rdbuf();
    w.out = all.str();
  }
  w.context = "script:\n" + script + "\noutput:\n" + w.out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << w.context;
  for (const std::string &line : sec.shown) EXPECT_NE(w.out.find(line), std::string::npos) << line << "\n" << w.context;
  std::error_code ec;
  fs::remove_all(work, ec);
  return w;
}

TEST(Readme, TheByHandSectionWorksAsWritten) {
  Walk w = walk("## Using it by hand");
  EXPECT_EQ(w.consoles, 3u) << "the first steps, the calls and the first-party call by hand\n" << w.context;
  for (const char *want : {"settings under HKLM", "TSPI_providerEnumDevices: ", "TSPI_providerInit: ok",
                           "line 0 open", "TSPI_providerShutdown: ok", "The operation completed successfully.",
                           "line 0 call 1 ONHOLD", "line 0 call 3 IDLE", "line 0 call 8 CONFERENCED into call 7"})
    EXPECT_NE(w.out.find(want), std::string::npos) << want << "\n" << w.context;
  // A step refused, a request that failed, a wait not met: the README says
  // something the program does not do.
  for (const char *wrong : {"error:", "LINEERR_", "nothing matched"})
    EXPECT_EQ(w.out.find(wrong), std::string::npos) << wrong << "\n" << w.context;
}

// First-party mode on its own model: the call in progress at start-up is
// shown, goes on hold for the new call, which alone hears its dial tone,
// dialling and ringback and alone ends at its drop; the forwarding the model
// sets is listed, and the phone the mode does not serve is explained.
TEST(Readme, TheFirstPartyCallByHandWorksAsWritten) {
  Walk w = walk("### A first-party call by hand");
  EXPECT_EQ(w.consoles, 1u) << w.context;
  for (const char *want : {"TSPI_providerEnumDevices: 1 lines, 1 phones", "LINE_CALLSTATE line 0 call 1 CONNECTED",
                           "UNCONDINTERNAL -> \"300\"", "first-party mode: the provider counts the telephone",
                           "LINE_CALLSTATE line 0 call 1 ONHOLD", "LINE_CALLSTATE line 0 call 2 DIALTONE",
                           "LINE_CALLSTATE line 0 call 2 DIALING", "LINE_CALLSTATE line 0 call 2 RINGBACK",
                           "LINE_CALLSTATE line 0 call 2 IDLE"})
    EXPECT_NE(w.out.find(want), std::string::npos) << want << "\n" << w.context;
  // The call in progress hears nothing of the new call, nor of its end.
  for (const char *wrong : {"call 1 DIALING", "call 1 RINGBACK", "call 1 DISCONNECTED", "call 1 IDLE", "error:",
                            "LINEERR_", "nothing matched"})
    EXPECT_EQ(w.out.find(wrong), std::string::npos) << wrong << "\n" << w.context;
  std::size_t last = w.out.rfind("> calls");
  ASSERT_NE(last, std::string::npos) << w.context;
  EXPECT_NE(w.out.find("call 1 on line 0", last), std::string::npos) << w.context;
  EXPECT_LT(w.out.find("ONHOLD", last), w.out.find("> quit", last)) << w.context;
}

TEST(Readme, TheServicesByHandWorkAsWritten) {
  Walk w = walk("### The keep-alive service and the installation tools by hand");
  // Only the query after the removal fails.
  std::size_t failed = w.out.find("FAILED");
  EXPECT_GT(failed, w.out.find("Keelremove ended with 1")) << w.context;
  EXPECT_EQ(w.out.find("FAILED", failed + 1), std::string::npos) << w.context;
}

}  // namespace
