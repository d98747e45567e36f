// The console's park, pickup, forwarding, UUI, digit and tone commands: the
// console (tsphost) loads the real provider, which loads the real driver
// and talks to the PBX stand-in running in this test.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "console_e2e_run.h"
#include "host/setup.h"
#include "pbx/standin.h"

namespace {

using testkit::Count;

TEST(ConsoleFeatures, ParkForwardUuiDigitsAndTonesThroughTheRealPieces) {
  if (std::string lib = testkit::missing_library(); !lib.empty()) GTEST_SKIP() << lib << " is not built";
  std::string root = host::make_temp_root("console-features");
  ASSERT_FALSE(root.empty());
  pbx::Config config = pbx::small_config();
  config.system.dtmf_min = 1;
  config.system.dtmf_max = 60;
  pbx::StandIn pbx(config);
  pbx.enable_call_model();
  int port = pbx.start();
  ASSERT_GT(port, 0) << pbx.last_error();
  std::string err;
  ASSERT_EQ(testkit::set_up_provider(port, &err), 0) << err;

  std::string script = "load\nenum\ninit\nopen 0\nopen 1\nopen 2\n"
                       "call 0 " + config.extensions[1].number + "\n"
                       "wait 10000 completion\n"
                       "wait 10000 LINE_CALLSTATE OFFERING\n"
                       "answer\n"
                       "wait 10000 completion\n"
                       "wait 10000 LINE_CALLSTATE CONNECTED\n"
                       "wait 10000 LINE_CALLSTATE CONNECTED\n"
                       "uui 1 hello there\n"
                       "wait 10000 completion\n"
                       "gather 1 5 4 #\n"
                       "generate 2 6 123\n"
                       "monitor 1 on\n"
                       "forward 0 all " + config.extensions[2].number + "\n"
                       "wait 10000 completion\n"
                       // The stand-in's model reports the forwarding it set.
                       "wait 10000 LINE_ADDRESSSTATE\n"
                       "forward 0 clear\n"
                       "wait 10000 completion\n"
                       "park 1 07\n"
                       "wait 10000 completion\n"
                       "pickup 2 - 01\n"
                       "wait 10000 completion\n"
                       "unpark 2 07\n"
                       "wait 10000 completion\n"
                       // Answers come in the order of the requests: the
                       // commands above are answered by now. The park took
                       // call 1 away from line 0: the tone goes to call 2.
                       "tone 2 7 beep 2000\n"
                       "park 1 7\n"
                       "forward 0 sideways 1\n"
                       "quit\n";
  testkit::ConsoleRun run = testkit::run_tsphost(root, script);
  ASSERT_TRUE(run.started) << "tsphost could not be started";
  const std::string &out = run.out;
  const int status = run.status;
  pbx.stop();
  testkit::remove_root(root);

  for (const char *sent : {"TSPI_lineSendUserUserInfo sent as request", "TSPI_linePark sent as request",
                           "TSPI_linePickup sent as request", "TSPI_lineUnpark sent as request"})
    EXPECT_EQ(Count(out, sent), 1u) << sent << "\n" << out;
  // Set, reported by the PBX, then cleared.
  EXPECT_EQ(Count(out, "TSPI_lineForward sent as request"), 2u) << out;
  EXPECT_EQ(Count(out, "TSPI_lineForward failed"), 0u) << out;
  for (const char *ok : {"TSPI_lineGatherDigits: ok", "TSPI_lineGenerateDigits: ok", "TSPI_lineGenerateTone: ok",
                         "TSPI_lineMonitorDigits: ok"})
    EXPECT_EQ(Count(out, ok), 1u) << ok << "\n" << out;
  // The last two are refused: a park number of one digit, a mode that is none.
  EXPECT_EQ(Count(out, "TSPI_linePark failed: LINEERR_INVALADDRESS"), 1u) << out;
  EXPECT_EQ(Count(out, "usage: forward"), 1u) << out;
  EXPECT_EQ(Count(out, "nothing matched"), 0u) << out;
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
}

// The same console run against the stand-in's model, which decides the
// answers itself: the park where it chooses is printed with its number and
// unparked from another line, user-user information reaches the other
// line, a call ringing at line 1 is picked up at line 2; nothing fails.
TEST(ConsoleFeatures, TheModelParksPicksUpAndPassesUuiThroughTheRealPieces) {
  if (std::string lib = testkit::missing_library(); !lib.empty()) GTEST_SKIP() << lib << " is not built";
  std::string root = host::make_temp_root("console-model-features");
  ASSERT_FALSE(root.empty());
  pbx::Config config = pbx::small_config();
  config.parks.clear();
  for (auto &x : config.extensions) x.park_group = 1;
  pbx::StandIn pbx(config);
  pbx.enable_call_model();
  int port = pbx.start();
  ASSERT_GT(port, 0) << pbx.last_error();
  std::string err;
  ASSERT_EQ(testkit::set_up_provider(port, &err), 0) << err;
  const std::string e2 = config.extensions[1].number;

  std::string script = "load\nenum\ninit\nopen 0\nopen 1\nopen 2\n"
                       "call 0 " + e2 + "\n"
                       "wait 10000 completion\n"
                       "wait 10000 LINE_CALLSTATE OFFERING\n"
                       "answer\n"
                       "wait 10000 completion\n"
                       "wait 10000 LINE_CALLSTATE CONNECTED\n"
                       "wait 10000 LINE_CALLSTATE CONNECTED\n"
                       // Call 1 (line 0) with call 2 (line 1).
                       "uui 1 hello there\n"
                       "wait 10000 completion\n"
                       "wait 10000 LINE_CALLINFO\n"
                       "park 1\n"
                       "wait 10000 completion\n"
                       "wait 10000 LINE_CALLSTATE DISCONNECTED\n"
                       "unpark 2 01\n"
                       "wait 10000 completion\n"
                       "wait 10000 LINE_CALLSTATE CONNECTED\n"
                       // Call 3 (line 2) talks with call 2 now; it hangs up.
                       "drop 3\n"
                       "wait 10000 completion\n"
                       "wait 10000 LINE_CALLSTATE IDLE\n"
                       "call 0 " + e2 + "\n"
                       "wait 10000 completion\n"
                       "wait 10000 LINE_CALLSTATE OFFERING\n"
                       "pickup 2 " + e2 + "\n"
                       "wait 10000 completion\n"
                       // The caller's call, then the one picked up.
                       "wait 10000 LINE_CALLSTATE CONNECTED\n"
                       "wait 10000 LINE_CALLSTATE CONNECTED\n"
                       "calls\n"
                       "quit\n";
  testkit::ConsoleRun run = testkit::run_tsphost(root, script);
  ASSERT_TRUE(run.started) << "tsphost could not be started";
  const std::string &out = run.out;
  const int status = run.status;
  auto calls = pbx.model_calls();
  pbx.stop();
  testkit::remove_root(root);

  EXPECT_EQ(Count(out, ": parked on 01"), 1u) << "the slot the PBX chose\n" << out;
  EXPECT_EQ(Count(out, "LINE_CALLINFO line 1 call 2 USERUSERINFO"), 2u) << "received at line 1 (and the wait's line)\n"
                                                                       << out;
  EXPECT_EQ(Count(out, "nothing matched"), 0u) << out;
  EXPECT_EQ(Count(out, "LINEERR_"), 0u) << out;
  // The calls listed: the caller's and the one picked up talk.
  for (const char *c : {"  call 4 on line 0 ", "  call 6 on line 2 "}) {
    size_t at = out.find(c);
    ASSERT_NE(at, std::string::npos) << c << "\n" << out;
    std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find(" CONNECTED"), std::string::npos) << line;
  }
  // At the PBX: the caller (line 0) with the one who picked up (line 2).
  ASSERT_EQ(calls.size(), 1u) << out;
  EXPECT_EQ(calls[0].a, "E001");
  EXPECT_EQ(calls[0].b, "E003");
  EXPECT_EQ(calls[0].state, pbx::ModelCall::State::Connected);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
}

}  // namespace
