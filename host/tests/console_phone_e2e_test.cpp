// The console's phone commands through the real pieces: tsphost loads the
// real provider, which loads the real driver and talks to the PBX stand-in
// running in this test; watch, show, buttons, caps, every set command and
// "dev" with its completions and PHONE_* messages as they arrive.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <regex>
#include <string>

#include "console_e2e_run.h"
#include "host/setup.h"
#include "pbx/standin.h"

namespace {

using testkit::Count;

// The stand-in with its call model on (as the program runs it) and off:
// the phones' events reach the console either way.
class ConsolePhone : public ::testing::TestWithParam<bool> {};

TEST_P(ConsolePhone, WatchShowAndSetThroughTheRealPieces) {
  if (std::string lib = testkit::missing_library(); !lib.empty()) GTEST_SKIP() << lib << " is not built";
  std::string root = host::make_temp_root("console-phone");
  ASSERT_FALSE(root.empty());
  pbx::StandIn pbx(pbx::small_config());
  if (GetParam()) pbx.enable_call_model();
  int port = pbx.start();
  ASSERT_GT(port, 0) << pbx.last_error();
  std::string err;
  ASSERT_EQ(testkit::set_up_provider(port, &err), 0) << err;

  std::string script =
      "load\nenum\ninit\nopen phone 0\n"
      "phone 0 caps\n"
      "phone 0 dev GL:5=\n"
      "phone 0 display 0 0 HELLO\n"
      "phone 0 hook speaker onhook\n"
      "phone 0 buttons\n"
      "phone 0 watch\n"
      "phone 0 lamp 5 flash\n"
      "wait 10000 completion\n"
      "wait 10000 PHONE_STATE\n"
      "phone 0 display 1 0 HELLO THERE\n"
      "wait 10000 completion\n"
      "wait 10000 PHONE_STATE\n"
      "status phone 0\n"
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
  testkit::ConsoleRun run = testkit::run_tsphost(root, script);
  ASSERT_TRUE(run.started) << "tsphost could not be started";
  const std::string &out = run.out;
  const int status = run.status;
  pbx.stop();
  testkit::remove_root(root);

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
  // The status names the display's text as written, without the blanks
  // that fill its rows.
  EXPECT_EQ(Count(out, "display \"HELLO THERE\""), 1u) << out;
  EXPECT_EQ(Count(out, "off hook: speaker"), 1u) << out;
  EXPECT_EQ(Count(out, "5=flash"), 1u) << out;
  EXPECT_GE(Count(out, "button 165:"), 1u) << out;
  EXPECT_EQ(Count(out, "PHONEERR_INVALBUTTONLAMPID"), 1u) << out;
  // Each request is named by the ID its completion carries.
  EXPECT_EQ(Count(out, "request 0 sent"), 0u) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("TSPI_phoneSetLamp: request ([0-9]+) sent"))) << out;
  EXPECT_NE(out.find("completion request " + m[1].str() + " -> 0"), std::string::npos) << out;
  // Before the phone watches its lamps the lamp is not known, and the
  // console says what to do; rows start at 1; the speaker already on hook
  // refuses on hook, and the console says why.
  EXPECT_EQ(Count(out, "the lamp's state is not known"), 1u) << out;
  EXPECT_EQ(Count(out, "error: bad row '0' (rows are 1 to 3)"), 1u) << out;
  EXPECT_EQ(Count(out, "the speaker is in that mode already"), 1u) << out;
  // The buttons in use only: keys with no feature or no key function are
  // left out of the list (button 165 is asked for by its ID).
  EXPECT_EQ(Count(out, "\"No Feature\""), 0u) << out;
  EXPECT_EQ(Count(out, "\"NOT DEFINE\""), 0u) << out;
  EXPECT_GT(Count(out, "button "), 10u) << out;
  EXPECT_LT(Count(out, "button "), 100u) << out;
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(CallModel, ConsolePhone, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "On" : "Off"; });

}  // namespace
