// The demonstration's own behaviour: it stops cleanly where a piece is not
// built and says so, and its exit code tells whether every step it tried worked.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "host/setup.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  std::string out;
  int status = -1;
};

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = host::bin_dir();
    if (access((bin + "/pbxstandin").c_str(), X_OK) != 0) GTEST_SKIP() << "the PBX stand-in is not built";
    dir = host::make_temp_root("demo-test");
    ASSERT_FALSE(dir.empty());
    fs::create_directory(dir + "/bin");
    fs::create_symlink(bin + "/pbxstandin", dir + "/bin/pbxstandin");
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  // Runs tsphost --demo with the programs and libraries of dir/bin.
  Outcome demo() {
    std::string cmd = "TMPDIR='" + dir + "' TLV_BIN_DIR='" + dir + "/bin' '" + bin + "/tsphost' --demo 2>&1";
    Outcome o;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return o;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) o.out.append(buf.data(), n);
    o.status = pclose(p);
    return o;
  }
  std::string bin, dir;
};

TEST_F(DemoTest, StopsCleanlyAndNamesWhatIsNotBuilt) {
  Outcome o = demo();
  for (const char *want : {"PBX stand-in   ok", "settings       ok", "TLV_COMT.so is not built",
                           "enumerate      not available: not reached", "shut down      not available"})
    EXPECT_NE(o.out.find(want), std::string::npos) << want << "\n" << o.out;
  ASSERT_TRUE(WIFEXITED(o.status)) << o.out;
  EXPECT_EQ(WEXITSTATUS(o.status), 0) << o.out;
}

TEST_F(DemoTest, FailsWhenAnAttemptedStepFails) {
  // The fake provider exports no TSPI_lineGetDevCaps and no TSPI_lineAnswer,
  // and completes every drop with a failure, twice (a breach of the contract
  // the summary counts). The driver is only linked into
  // the system directory, never loaded by the fake, so any library will do.
  fs::create_symlink(bin + "/fake_tsp.so", dir + "/bin/TLV_TSP.so");
  fs::create_symlink(bin + "/fake_tsp.so", dir + "/bin/TLV_COMT.so");
  Outcome o = demo();
  for (const char *want : {"enumerate      ok", "initialise     ok", "open lines     ok", "make call      ok",
                           "list lines     not available: the provider does not export TSPI_lineGetDevCaps yet",
                           "answer         not available", "drop           FAILED: LINEERR_OPERATIONFAILED",
                           "shut down      ok", "LINE_CALLSTATE line 0 call 1 CONNECTED",
                           "Contract breaches by the provider in this run: 1\n   the provider completed request 2",
                           // the root folder is stated once; the summary speaks of the logs
                           "root folder (TLV_ROOT): ", "The provider's logs hold no error records from this run."})
    EXPECT_NE(o.out.find(want), std::string::npos) << want << "\n" << o.out;
  ASSERT_TRUE(WIFEXITED(o.status)) << o.out;
  EXPECT_EQ(WEXITSTATUS(o.status), 1) << o.out;
  // The test's TLV_ROOT holds its bin folder: the demonstration says that it
  // takes a fresh folder instead, and names the folder it uses once.
  EXPECT_NE(o.out.find("TLV_ROOT=" + dir + " holds state already: the demonstration uses a fresh folder instead"),
            std::string::npos)
      << o.out;
  std::size_t first = o.out.find("root folder (TLV_ROOT): ");
  ASSERT_NE(first, std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("root folder (TLV_ROOT): ", first + 1), std::string::npos) << o.out;
}

}  // namespace
