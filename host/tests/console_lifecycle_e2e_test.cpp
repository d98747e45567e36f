// The console with the real provider, driver and PBX stand-in: leaving a
// running provider by 'unload' or Ctrl-C shuts it down first, so that no
// thread of the provider outlives its code and nothing crashes.
#include <gtest/gtest.h>

#include <pbx/standin.h>
#include <win32/registry.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "console_child.h"
#include "host/setup.h"

namespace {

class ConsoleLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    root = host::make_temp_root("console-lifecycle");
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(chdir(root.c_str()), 0);
    port = pbx.start(0);
    ASSERT_GT(port, 0) << pbx.last_error();
    ASSERT_TRUE(console.start());
  }
  void TearDown() override {
    pbx.stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // Set up, load and start the provider with line 0 open.
  void StartProvider() {
    console.send("setup " + std::to_string(port));
    ASSERT_TRUE(console.wait_for("driver ")) << console.output();
    console.send("load");
    ASSERT_TRUE(console.wait_for("TSPI entry points exported")) << console.output();
    loaded_threads = console.threads();
    console.send("enum");
    console.send("init");
    ASSERT_TRUE(console.wait_for("TSPI_providerInit: ok")) << console.output();
    console.send("open 0");
    ASSERT_TRUE(console.wait_for("line 0 open")) << console.output();
  }
  // The thread count once it is at most n: a thread that has reported its
  // end may still be leaving the platform's thread function for a moment.
  int ThreadsSettleAtMost(int n) {
    int now = console.threads();
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         now > n && std::chrono::steady_clock::now() < until;) {
      usleep(50 * 1000);
      now = console.threads();
    }
    return now;
  }
  std::string root;
  pbx::StandIn pbx;
  int port = 0;
  testkit::ConsoleChild console;
  int loaded_threads = 0;
};

TEST_F(ConsoleLifecycle, UnloadWhileRunningShutsDownFirstAndLeavesNoThread) {
  StartProvider();
  EXPECT_GT(console.threads(), loaded_threads);  // the provider's threads run
  console.send("unload");
  ASSERT_TRUE(console.wait_for("line 0 closed")) << console.output();
  ASSERT_TRUE(console.wait_for("TSPI_providerShutdown: ok")) << console.output();
  ASSERT_TRUE(console.wait_for("unloaded")) << console.output();
  // What stays is the platform's socket-notice thread, made on the first
  // use of sockets and kept for the process.
  int after = ThreadsSettleAtMost(loaded_threads + 1);
  EXPECT_LE(after, loaded_threads + 1) << console.output();
  // The console goes on: the same again leaves exactly as many threads.
  StartProvider();
  console.send("unload");
  ASSERT_TRUE(console.wait_for("unloaded")) << console.output();
  EXPECT_EQ(ThreadsSettleAtMost(after), after);
  int status = console.finish();
  ASSERT_TRUE(WIFEXITED(status)) << console.output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ConsoleLifecycle, CtrlCShutsTheProviderDownAndLeaves) {
  StartProvider();
  ASSERT_EQ(kill(console.pid(), SIGINT), 0);
  int status = console.finish(false);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << console.output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string &out = console.output();
  std::size_t at = out.find("interrupted: shutting down");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find("line 0 closed", at), std::string::npos) << out;
  EXPECT_NE(out.find("TSPI_providerShutdown: ok", at), std::string::npos) << out;
}

// The stand-in going away while a line is open: the line's notice arrives
// and the console says what it means. As the telephony service does, the
// console closes the lines and shuts the provider down; once the PBX is
// back, 'enum' and 'init' start it again and the line opens.
TEST_F(ConsoleLifecycle, ALostLinkIsShownAsItHappensAndTheProviderStartsAgain) {
  StartProvider();
  pbx.stop();
  ASSERT_TRUE(console.wait_for("LINE_LINEDEVSTATE line 0 REINIT")) << console.output();
  ASSERT_TRUE(console.wait_for("*** line 0: the link to the PBX is lost")) << console.output();
  ASSERT_TRUE(console.wait_for("TSPI_providerShutdown: shut down (LINEERR_REINIT")) << console.output();
  // The provider's record of the loss is shown, and the line's closing is
  // said to come of it, whatever the close returned.
  const std::string &out = console.output();
  std::size_t record = out.find("ErrorCode = 0210");
  EXPECT_NE(record, std::string::npos) << out;
  EXPECT_LT(record, out.find("TSPI_providerShutdown: shut down")) << out;
  EXPECT_NE(out.find("line 0 closed by the telephony service: the link to the PBX is lost"), std::string::npos)
      << out;
  console.send("shutdown");
  ASSERT_TRUE(console.wait_for("not initialised: nothing to shut down")) << console.output();
  ASSERT_EQ(pbx.start(static_cast<std::uint16_t>(port)), port) << pbx.last_error();
  console.send("enum");
  console.send("init");
  ASSERT_TRUE(console.wait_for("TSPI_providerInit: ok")) << console.output();
  console.send("open 0");
  ASSERT_TRUE(console.wait_for("line 0 open")) << console.output();
  console.send("call 0 202");
  ASSERT_TRUE(console.wait_for("TSPI_lineMakeCall sent as request")) << console.output();
  EXPECT_EQ(console.output().find("LINEERR_INVALLINESTATE"), std::string::npos) << console.output();
  EXPECT_EQ(console.output().find("already open"), std::string::npos) << console.output();
}

// With restart set and no PBX, enumeration and start succeed with no
// devices; the console says why there are none instead of a bare "ok".
TEST_F(ConsoleLifecycle, ARestartingStartWithoutThePbxSaysSo) {
  console.send("setup " + std::to_string(port));
  ASSERT_TRUE(console.wait_for("driver ")) << console.output();
  pbx.stop();
  // The PBX's address is a port held bound but not listening: a port merely
  // left free may be taken meanwhile by a stand-in of a test running beside.
  int held = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr *>(&at), &len), 0);
  const std::string nobody = std::to_string(ntohs(at.sin_port));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, host::kSettingsKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  DWORD one = 1;
  ASSERT_EQ(RegSetValueExA(key, "restart", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&one), sizeof one),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "pbxport", 0, REG_SZ, reinterpret_cast<const BYTE *>(nobody.c_str()),
                           static_cast<DWORD>(nobody.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  console.send("load");
  console.send("enum");
  ASSERT_TRUE(console.wait_for("TSPI_providerEnumDevices: 0 lines, 0 phones")) << console.output();
  ASSERT_TRUE(console.wait_for("note: no devices: the PBX was not reached")) << console.output();
  ASSERT_TRUE(console.wait_for("the provider's logs say:")) << console.output();
  console.send("init");
  ASSERT_TRUE(console.wait_for("TSPI_providerInit: ok")) << console.output();
  ASSERT_TRUE(console.wait_for("note: no lines: the PBX has not been reached yet")) << console.output();
  int status = console.finish();
  ASSERT_TRUE(WIFEXITED(status)) << console.output();
  EXPECT_NE(console.output().find("TSPI_providerShutdown: ok"), std::string::npos) << console.output();
  close(held);
}

}  // namespace
