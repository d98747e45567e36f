// A call left up when the console leaves: the PBX keeps it, and the next
// console on the same PBX finds it. The provider learns the calls in
// progress from the PBX at its start and TAPI sees them on the lines; a
// request the PBX then refuses (a new call from a set that talks) leaves a
// record that says so.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "console_e2e_run.h"
#include "host/setup.h"
#include "pbx/standin.h"

namespace {

TEST(ConsoleCallsUp, TheNextStartTakesTheCallInProgressFromThePbx) {
  if (std::string lib = testkit::missing_library(); !lib.empty()) GTEST_SKIP() << lib << " is not built";
  std::string root = host::make_temp_root("console-calls-up");
  ASSERT_FALSE(root.empty());
  pbx::StandIn pbx(pbx::small_config());
  pbx::CallModelOptions model;
  model.caller_progress = true;  // as the program plays it: the caller's set too
  pbx.enable_call_model(model);
  int port = pbx.start();
  ASSERT_GT(port, 0) << pbx.last_error();
  std::string err;
  ASSERT_EQ(testkit::set_up_provider(port, &err), 0) << err;

  testkit::ConsoleRun first = testkit::run_tsphost(
      root, "load\nenum\ninit\nopen 0\nopen 1\ncall 0 202\nwait 10000 LINE_CALLSTATE OFFERING 2\nanswer 2\n"
            "wait 10000 LINE_CALLSTATE CONNECTED 1\nquit\n");
  ASSERT_NE(first.out.find("arrived: LINE_CALLSTATE line 0 call 1 CONNECTED"), std::string::npos) << first.out;
  testkit::ConsoleRun second = testkit::run_tsphost(
      root, "load\nenum\ninit\nopen 0\nopen 1\nwait 10000 LINE_CALLSTATE CONNECTED 1\n"
            "wait 10000 LINE_CALLSTATE CONNECTED 2\ncalls\ncall 0 203\nwait 10000 completion\nquit\n");
  pbx.stop();
  testkit::remove_root(root);
  const std::string &out = second.out;
  // Both parties' calls, talking, as the lines open.
  for (const char *want : {"LINE_CALLSTATE line 0 call 1 CONNECTED", "LINE_CALLSTATE line 1 call 2 CONNECTED",
                           "call 1 on line 0 hdCall", "call 2 on line 1 hdCall"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  EXPECT_EQ(out.find("no calls"), std::string::npos) << out;
  // 201 talks: the PBX refuses its new call and says why; the provider's
  // record carries the reason.
  std::size_t refused = out.find("completion request 1 -> LINEERR_OPERATIONFAILED");
  ASSERT_NE(refused, std::string::npos) << out;
  EXPECT_NE(out.find("MakeCall ERROR CODE=", refused), std::string::npos) << out;
  ASSERT_TRUE(WIFEXITED(second.status)) << out;
  EXPECT_EQ(WEXITSTATUS(second.status), 0) << out;
}

}  // namespace
