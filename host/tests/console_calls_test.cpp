// The console driving real calls: tsphost loads the real provider, which
// loads the real driver and talks to the PBX stand-in (its call model on)
// running in this test; the commands make, answer, hold and drop a call.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/setup.h"
#include "pbx/standin.h"

namespace {

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(ConsoleCalls, MakeAnswerHoldDropThroughTheRealPieces) {
  std::string bin = host::bin_dir();
  for (const char *lib : {"/TLV_TSP.so", "/TLV_COMT.so"})
    if (access((bin + lib).c_str(), R_OK) != 0) GTEST_SKIP() << lib << " is not built";
  std::string root = host::make_temp_root("console-calls");
  ASSERT_FALSE(root.empty());
  pbx::Config config = pbx::small_config();
  pbx::StandIn pbx(config);
  pbx.enable_call_model();
  int port = pbx.start();
  ASSERT_GT(port, 0) << pbx.last_error();
  host::ProviderSettings s;
  s.pbx_port = port;
  s.socktimer = 3;
  std::string err;
  ASSERT_EQ(host::seed_registry(s, &err), 0) << err;
  ASSERT_EQ(host::install_driver(bin, &err), 0) << err;

  std::string script = "load\nenum\ninit\nopen 0\nopen 1\n"
                       "call 0 " + config.extensions[1].number + "\n"
                       "wait 10000 completion\n"
                       "wait 10000 LINE_CALLSTATE OFFERING\n"
                       "answer\n"
                       "wait 10000 completion\n"
                       "wait 10000 LINE_CALLSTATE CONNECTED\n"
                       "wait 10000 LINE_CALLSTATE CONNECTED\n"
                       "hold 1\n"
                       "wait 10000 completion\n"
                       "drop 1\n"
                       "wait 10000 completion\n"
                       "wait 10000 LINE_CALLSTATE IDLE\n"
                       "wait 10000 LINE_CALLSTATE IDLE\n"
                       "quit\n";
  std::string input = root + "/commands.txt";
  std::ofstream(input) << script;
  std::string cmd = "'" + bin + "/tsphost' < '" + input + "' 2>&1";
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = pclose(p);
  pbx.stop();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);

  for (const char *sent : {"TSPI_lineMakeCall sent as request", "TSPI_lineAnswer sent as request",
                           "TSPI_lineHold sent as request", "TSPI_lineDrop sent as request"})
    EXPECT_EQ(Count(out, sent), 1u) << sent << "\n" << out;
  EXPECT_EQ(Count(out, "nothing matched"), 0u) << out;
  EXPECT_EQ(Count(out, "error"), 0u) << out;
  EXPECT_EQ(Count(out, "arrived:"), 9u) << out;  // every wait
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
}

}  // namespace
