// The console driving real calls: tsphost loads the real provider, which
// loads the real driver and talks to the PBX stand-in (its call model on)
// running in this test; the commands make, answer, hold and drop a call.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "console_e2e_run.h"
#include "host/setup.h"
#include "pbx/standin.h"

namespace {

using testkit::Count;

TEST(ConsoleCalls, MakeAnswerHoldDropThroughTheRealPieces) {
  if (std::string lib = testkit::missing_library(); !lib.empty()) GTEST_SKIP() << lib << " is not built";
  std::string root = host::make_temp_root("console-calls");
  ASSERT_FALSE(root.empty());
  pbx::Config config = pbx::small_config();
  pbx::StandIn pbx(config);
  pbx.enable_call_model();
  int port = pbx.start();
  ASSERT_GT(port, 0) << pbx.last_error();
  std::string err;
  // Needs the port from start(), because the provider's settings are seeded with it.
  ASSERT_EQ(testkit::set_up_provider(port, &err), 0) << err;

  // Each request is followed by a wait for its completion before the next command. CONNECTED and
  // IDLE are awaited twice, once for each party's call.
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
  testkit::ConsoleRun run = testkit::run_tsphost(root, script);
  ASSERT_TRUE(run.started) << "tsphost could not be started";
  const std::string &out = run.out;
  const int status = run.status;
  // Stopping and removing come before the output checks, so a failed ASSERT below cannot skip
  // them.
  pbx.stop();
  testkit::remove_root(root);

  for (const char *sent : {"TSPI_lineMakeCall sent as request", "TSPI_lineAnswer sent as request",
                           "TSPI_lineHold sent as request", "TSPI_lineDrop sent as request"})
    EXPECT_EQ(Count(out, sent), 1u) << sent << "\n" << out;
  EXPECT_EQ(Count(out, "nothing matched"), 0u) << out;
  // The search is case-sensitive and covers standard error too, since run_tsphost joins both
  // streams.
  EXPECT_EQ(Count(out, "error"), 0u) << out;
  // Four completions, one OFFERING, two CONNECTED and two IDLE make 9; a wait added to the script
  // changes this number.
  EXPECT_EQ(Count(out, "arrived:"), 9u) << out;  // every wait
  // WEXITSTATUS means something only after a normal exit, hence the ASSERT first.
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
}

}  // namespace
