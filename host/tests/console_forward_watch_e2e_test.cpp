// The console's extension version and status messages with forwarding: the
// console (tsphost) loads the real provider, which loads the real driver
// and talks to the PBX stand-in running in this test. Line 0 forwards; line
// 1 has a key watching line 0 and hears of each change on that key.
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

TEST(ConsoleForwardWatch, ForwardingToldToTheLineAndToTheKeyWatchingIt) {
  std::string bin = host::bin_dir();
  for (const char *lib : {"/TLV_TSP.so", "/TLV_COMT.so"})
    if (access((bin + lib).c_str(), R_OK) != 0) GTEST_SKIP() << lib << " is not built";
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
  host::ProviderSettings s;
  s.pbx_port = port;
  s.socktimer = 3;
  std::string err;
  ASSERT_EQ(host::seed_registry(s, &err), 0) << err;
  ASSERT_EQ(host::install_driver(bin, &err), 0) << err;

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
