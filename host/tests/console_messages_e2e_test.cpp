// What the console tells a person when the real provider, driver and PBX
// stand-in refuse something: a connection nobody took names the address,
// the port and why; an unpark from another park group says where the slot
// is to be unparked from.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "console_e2e_run.h"
#include "host/setup.h"
#include "pbx/standin.h"

namespace {

TEST(ConsoleMessages, AConnectionNobodyTookNamesTheAddressThePortAndWhy) {
  if (std::string lib = testkit::missing_library(); !lib.empty()) GTEST_SKIP() << lib << " is not built";
  std::string root = host::make_temp_root("console-messages");
  ASSERT_FALSE(root.empty());
  int held = -1;
  int port = host::refused_port(&held);
  ASSERT_GT(port, 0);
  // Set up as a person does, with the settings' defaults.
  testkit::ConsoleRun run = testkit::run_tsphost(root, "setup " + std::to_string(port) + "\nload\nenum\nquit\n");
  close(held);
  testkit::remove_root(root);
  EXPECT_NE(run.out.find("ErrorCode = 0202"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("no connection to the PBX at 127.0.0.1 port " + std::to_string(port) +
                         " (pbxipaddress, pbxport): nothing there took it within 10 seconds (socktimer)"),
            std::string::npos)
      << run.out;
}

TEST(ConsoleMessages, AnUnparkFromAnotherParkGroupSaysWhereToUnpark) {
  if (std::string lib = testkit::missing_library(); !lib.empty()) GTEST_SKIP() << lib << " is not built";
  std::string root = host::make_temp_root("console-messages");
  ASSERT_FALSE(root.empty());
  pbx::StandIn pbx(pbx::small_config());
  pbx::CallModelOptions model;
  model.caller_progress = true;
  pbx.enable_call_model(model);
  int port = pbx.start();
  ASSERT_GT(port, 0) << pbx.last_error();
  std::string err;
  ASSERT_EQ(testkit::set_up_provider(port, &err), 0) << err;
  testkit::ConsoleRun run = testkit::run_tsphost(
      root, "load\nenum\ninit\nopen 0\nopen 1\nopen 2\ncall 0 202\nwait 10000 LINE_CALLSTATE OFFERING 2\nanswer 2\n"
            "wait 10000 LINE_CALLSTATE CONNECTED 1\npark 1 07\nwait 10000 completion\nunpark 2 07\n"
            "wait 10000 completion\nquit\n");
  pbx.stop();
  testkit::remove_root(root);
  std::size_t failed = run.out.find("-> LINEERR_INVALADDRESSID");
  ASSERT_NE(failed, std::string::npos) << run.out;
  EXPECT_NE(run.out.find("*** slot 07 holds no call in the park group of line 2: the PBX unparks from the "
                         "retriever's own group",
                         failed),
            std::string::npos)
      << run.out;
  ASSERT_TRUE(WIFEXITED(run.status)) << run.out;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.out;
}

// A drop while the call's completion request waits for the PBX: the
// provider takes one request per call at a time and refuses the drop; the
// console says why and what to do.
TEST(ConsoleMessages, ADropWhileACompletionWaitsSaysWhyItIsRefused) {
  if (std::string lib = testkit::missing_library(); !lib.empty()) GTEST_SKIP() << lib << " is not built";
  std::string root = host::make_temp_root("console-messages");
  ASSERT_FALSE(root.empty());
  pbx::StandIn pbx(pbx::small_config());
  pbx::CallModelOptions model;
  model.caller_progress = true;
  pbx.enable_call_model(model);
  pbx.script('R', 3, pbx::Reply::silent());  // the completion is never answered
  int port = pbx.start();
  ASSERT_GT(port, 0) << pbx.last_error();
  std::string err;
  ASSERT_EQ(testkit::set_up_provider(port, &err), 0) << err;
  testkit::ConsoleRun run = testkit::run_tsphost(
      root, "load\nenum\ninit\nopen 0\nopen 1\nopen 2\ncall 0 202\nwait 10000 LINE_CALLSTATE OFFERING 2\nanswer 2\n"
            "wait 10000 LINE_CALLSTATE CONNECTED 1\ncall 2 202\nwait 10000 LINE_CALLSTATE BUSY 3\n"
            "completecall callback 3\ndrop 3\nquit\n");
  pbx.stop();
  testkit::remove_root(root);
  std::size_t refused = run.out.find("TSPI_lineDrop failed: LINEERR_CALLUNAVAIL");
  ASSERT_NE(refused, std::string::npos) << run.out;
  EXPECT_NE(run.out.find("*** call 3 has a request of its own still waiting for the PBX's answer", refused),
            std::string::npos)
      << run.out;
}

}  // namespace
