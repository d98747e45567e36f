// scripts/demo.sh with its output going to a pipe or a file (no terminal),
// as a log or a CI job reads it: a whole line for each stage as it starts,
// and for a long build its progress now and then, never a line left open
// while the build runs. The build is played by a stand-in cmake that prints
// what Ninja prints; the folder it builds into holds no programs, so the
// demonstration itself stops at once.
#include <gtest/gtest.h>

#include <sys/wait.h>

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

std::string repo() { return fs::path(__FILE__).parent_path().parent_path().parent_path().string(); }

struct ScriptRun {
  std::string out;
  int status = -1;
};

// demo.sh with a cmake that configures at once and builds `steps` steps.
ScriptRun demo_with_build_of(const std::string &dir, int steps) {
  fs::create_directories(dir + "/fakebin");
  std::ofstream(dir + "/fakebin/cmake") << "#!/bin/sh\n"
                                           "if [ \"$1\" = --build ]; then\n"
                                           "  i=1; while [ $i -le " << steps << " ]; do\n"
                                           "    echo \"[$i/" << steps << "] Building CXX object x$i.o\"; i=$((i+1)); done\n"
                                           "else echo '-- Configuring done'; fi\n";
  fs::permissions(dir + "/fakebin/cmake", fs::perms::owner_all);
  std::string cmd = "PATH='" + dir + "/fakebin':\"$PATH\" TLV_BUILD='" + dir + "/build' TLV_JOBS=1 bash '" + repo() +
                    "/scripts/demo.sh' < /dev/null 2>&1";
  ScriptRun r;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  r.status = pclose(p);
  return r;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(DemoScript, WithoutATerminalEachStageIsALineAndALongBuildShowsItsProgress) {
  std::string dir = host::make_temp_root("demo-script");
  ASSERT_FALSE(dir.empty());
  struct Case {
    int steps;
    std::vector<std::string> expected;  // in this order
    std::size_t progress_lines;
  } cases[] = {
      {600,
       {"checking the tools the build needs", "configuring the build (output in ", "building (output in ",
        "building: 60 of 600 steps",
        "building: 540 of 600 steps", "built (output in ", "nothing to demonstrate yet"},
       9},
      // A short build is over before a progress line would help.
      {12, {"checking the tools the build needs", "configuring the build (output in ", "building (output in ",
            "built (output in "},
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.steps) + " steps");
    std::error_code ec;
    fs::remove_all(dir + "/build", ec);
    ScriptRun r = demo_with_build_of(dir, c.steps);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n') << r.out;
    // Each stage starts a line of its own.
    std::size_t at = 0;
    for (const std::string &want : c.expected) {
      bool found = false;
      for (const std::string &l : lines(r.out.substr(at)))
        if (l.rfind(want, 0) == 0) found = true;
      ASSERT_TRUE(found) << want << "\n" << r.out;
      at = r.out.find(want, at);
    }
    std::size_t progress = 0;
    for (const std::string &l : lines(r.out))
      if (l.rfind("building: ", 0) == 0) progress++;
    EXPECT_EQ(progress, c.progress_lines) << r.out;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
