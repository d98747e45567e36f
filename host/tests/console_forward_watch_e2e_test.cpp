// The console's extension version and status messages with forwarding: the
// console (tsphost) loads the real provider, which loads the real driver
// and talks to the PBX stand-in running in this test. Line 0 forwards; line
// 1 has a key watching line 0 and hears of each change on that key.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "console_e2e_run.h"
#include "host/setup.h"
#include "pbx/standin.h"

namespace {

using testkit::Count;

TEST(ConsoleForwardWatch, ForwardingToldToTheLineAndToTheKeyWatchingIt) {
  if (std::string lib = testkit::missing_library(); !lib.empty()) GTEST_SKIP() << lib << " is not built";
  std::string root = host::make_temp_root("console-forward-watch");
  ASSERT_FALSE(root.empty());
  pbx::Config config = pbx::small_config();
  for (auto &x : config.extensions) {
    x.keys.clear();
    x.line_key_count = 0;
    x.terminal.line_keys = 0;
  }
  auto &w = config.extensions[1];
  w.keys = {pbx::KeyDef{1, config.extension_port(1), 0, 1}, pbx::KeyDef{2, config.extension_port(0), 0, 0}};
  w.line_key_count = 2;
  w.terminal.line_keys = 2;
  pbx::StandIn pbx(config);
  pbx.enable_call_model();
  int port = pbx.start();
  ASSERT_GT(port, 0) << pbx.last_error();
  std::string err;
  ASSERT_EQ(testkit::set_up_provider(port, &err), 0) << err;

  const std::string dest = config.extensions[2].number;
  // Each forwarding change: the answer, then the PBX's report told to line
  // 0 and then to line 1's watching key.
  std::string change = "wait 10000 completion\n"
                       "wait 10000 LINE_ADDRESSSTATE\n"
                       "wait 10000 LINE_ADDRESSSTATE\n";
  std::string script = "load\nenum\ninit\nopen 0\nopen 1\n"
                       "ext 1 0x00030000\n"
                       "notify 1 0x01FFFFFF 0x1FF\n"
                       "forward 0 busy " + dest + "\n" + change +
                       "status 0\n"
                       "forward 0 clear\n" + change +
                       "status 0\n"
                       "quit\n";
  testkit::ConsoleRun run = testkit::run_tsphost(root, script);
  ASSERT_TRUE(run.started) << "tsphost could not be started";
  const std::string &out = run.out;
  const int status = run.status;
  pbx.stop();
  testkit::remove_root(root);

  EXPECT_EQ(Count(out, "TSPI_lineSelectExtVersion: ok"), 1u) << out;
  EXPECT_EQ(Count(out, "TSPI_lineSetStatusMessages: ok"), 1u) << out;
  EXPECT_EQ(Count(out, "TSPI_lineForward sent as request"), 2u) << out;
  EXPECT_EQ(Count(out, "arrived: LINE_ADDRESSSTATE line 0 address 0 FORWARD"), 2u) << out;
  EXPECT_EQ(Count(out, "arrived: LINE_ADDRESSSTATE line 1 address 2 FORWARD"), 2u) << out;
  EXPECT_EQ(Count(out, "forwarding entries 1"), 1u) << out;
  EXPECT_EQ(Count(out, "forwarding entries 0"), 1u) << out;
  EXPECT_EQ(Count(out, "nothing matched"), 0u) << out;
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
}

}  // namespace
