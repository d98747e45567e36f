// A call from outside parked and taken back: the trunk's port hears that it
// talks with the extension again, and the trunk's appearances on the keys of
// other extensions show the call in use again, not held.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "console_child.h"
#include "console_e2e_run.h"
#include "host/setup.h"
#include "pbx/standin.h"

namespace {

TEST(ConsoleTrunkUnpark, TheTrunksAppearancesShowTheCallTakenBackFromPark) {
  if (std::string lib = testkit::missing_library(); !lib.empty()) GTEST_SKIP() << lib << " is not built";
  std::string root = host::make_temp_root("console-trunk-unpark");
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(chdir(root.c_str()), 0);
  pbx::StandIn pbx(pbx::small_config());
  pbx::CallModelOptions model;
  model.caller_progress = true;
  pbx.enable_call_model(model);
  int port = pbx.start();
  ASSERT_GT(port, 0) << pbx.last_error();
  testkit::ConsoleChild console;
  ASSERT_TRUE(console.start());
  console.send("setup " + std::to_string(port));
  console.send("load");
  console.send("enum");
  console.send("init");
  ASSERT_TRUE(console.wait_for("TSPI_providerInit: ok")) << console.output();
  console.send("open 0");
  console.send("open 1");
  ASSERT_TRUE(console.wait_for("line 1 open")) << console.output();
  ASSERT_TRUE(pbx.change_model([](pbx::CallModel &m, const pbx::Config &c) {
    return m.offer_from_outside(c, "T001", "201", "");
  }));
  // A state the call reached before the console read its wait command is
  // told as "call N is STATE", not as an arrival: the test waits for the
  // event's own line, which the console prints either way.
  console.send("wait 10000 LINE_CALLSTATE OFFERING 1");
  ASSERT_TRUE(console.wait_for("LINE_CALLSTATE line 0 call 1 OFFERING")) << console.output();
  console.send("answer 1");
  console.send("wait 10000 LINE_CALLSTATE CONNECTED 1");
  ASSERT_TRUE(console.wait_for("LINE_CALLSTATE line 0 call 1 CONNECTED")) << console.output();
  console.send("calls");
  console.send("park 1 07");
  console.send("wait 10000 completion");
  ASSERT_TRUE(console.wait_for("arrived: completion")) << console.output();
  // The parked call waits held: so does its appearance on line 1.
  console.send("wait 10000 LINE_CALLSTATE ONHOLD 2");
  ASSERT_TRUE(console.wait_for("LINE_CALLSTATE line 1 call 2 ONHOLD")) << console.output();
  console.send("unpark 0 07");
  ASSERT_TRUE(console.wait_for("TSPI_lineUnpark sent as request")) << console.output();
  console.send("wait 10000 LINE_CALLSTATE CONNECTED 4");
  ASSERT_TRUE(console.wait_for("LINE_CALLSTATE line 0 call 4 CONNECTED")) << console.output();
  console.send("wait 10000 LINE_CALLSTATE UNKNOWN 2");
  console.send("calls");
  console.send("quit");
  int status = console.finish();
  pbx.stop();
  const std::string out = console.output();
  std::filesystem::remove_all(root);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  // The appearance of T001 on line 1: held while the call waits parked,
  // in use again once 201 has taken it back.
  std::size_t last = out.rfind("> calls");
  ASSERT_NE(last, std::string::npos) << out;
  std::string list = out.substr(last);
  EXPECT_NE(list.find("call 2 on line 1 hdCall 0x20100400 UNKNOWN"), std::string::npos) << out;
}

}  // namespace
