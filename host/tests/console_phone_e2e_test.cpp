// The console's phone commands through the real pieces: tsphost loads the
// real provider, which loads the real driver and talks to the PBX stand-in
// running in this test; watch, show, buttons, caps, every set command and
// "dev" with its completions and PHONE_* messages as they arrive.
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

TEST(ConsolePhone, WatchShowAndSetThroughTheRealPieces) {
  std::string bin = host::bin_dir();
  for (const char *lib : {"/TLV_TSP.so", "/TLV_COMT.so"})
    if (access((bin + lib).c_str(), R_OK) != 0) GTEST_SKIP() << lib << " is not built";
  std::string root = host::make_temp_root("console-phone");
  ASSERT_FALSE(root.empty());
  pbx::StandIn pbx(pbx::small_config());
  int port = pbx.start();
  ASSERT_GT(port, 0) << pbx.last_error();
  host::ProviderSettings s;
  s.pbx_port = port;
  s.socktimer = 3;
  std::string err;
  ASSERT_EQ(host::seed_registry(s, &err), 0) << err;
  ASSERT_EQ(host::install_driver(bin, &err), 0) << err;

  std::string script =
      "load\nenum\ninit\nopen phone 0\n"
      "phone 0 caps\n"
      "phone 0 watch\n"
      "phone 0 lamp 5 flash\n"
      "wait 10000 completion\n"
      "wait 10000 PHONE_STATE\n"
      "phone 0 display 1 0 HELLO THERE\n"
      "wait 10000 completion\n"
      "wait 10000 PHONE_STATE\n"
      "phone 0 hook speaker micspeaker\n"
      "wait 10000 completion\n"
      "wait 10000 PHONE_STATE\n"
      "phone 0 volume handset 0xFFFF\n"
      "wait 10000 completion\n"
      "wait 10000 PHONE_STATE\n"
      "phone 0 ring 4 0x8888\n"
      "wait 10000 completion\n"
      "wait 10000 PHONE_STATE\n"
      "phone 0 dev BC:5=1\n"
      "wait 10000 completion\n"
      "wait 10000 PHONE_BUTTON\n"
      "phone 0 dev GL:5=\n"
      "phone 0 show\n"
      "phone 0 buttons 165\n"
      "phone 0 lamp 227 flash\n"
      "close phone 0\n"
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

  EXPECT_EQ(Count(out, "EXTENSION 201 Keyset"), 1u) << out;
  EXPECT_EQ(Count(out, "phone 0 watches 0x1b7e7 0x3e 0x3"), 1u) << out;
  for (const char *sent : {"TSPI_phoneSetLamp: request", "TSPI_phoneSetDisplay: request",
                           "TSPI_phoneSetHookSwitch: request", "TSPI_phoneSetVolume: request",
                           "TSPI_phoneSetRing: request", "TSPI_phoneDevSpecific: request"})
    EXPECT_EQ(Count(out, sent), 1u) << sent << "\n" << out;
  EXPECT_EQ(Count(out, "nothing matched"), 0u) << out;
  EXPECT_EQ(Count(out, "arrived:"), 12u) << out;
  EXPECT_EQ(Count(out, "LED pattern 1, colour 1"), 1u) << out;
  EXPECT_EQ(Count(out, "|HELLO THERE"), 1u) << out;
  EXPECT_EQ(Count(out, "off hook: speaker"), 1u) << out;
  EXPECT_EQ(Count(out, "5=flash"), 1u) << out;
  EXPECT_EQ(Count(out, "button 165:"), 1u) << out;
  EXPECT_EQ(Count(out, "PHONEERR_INVALBUTTONLAMPID"), 1u) << out;
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
}

}  // namespace
