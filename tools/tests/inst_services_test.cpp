// TLV_INST's service routines through tlvinst, against the service control
// manager of the test's root: each routine on each state of a service,
// pending ones included, and the repair of Keelhold's program path.
#include "plat/platform.h"
#include "plat/services.h"
#include "run_tool.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The test and the tlvinst processes it starts share one root, and so one service control manager.
// A test brings a service into a state with control and settle, runs a routine through tlvinst,
// and then reads the exit code and the service's state or configuration.
class InstServices : public ::testing::Test {
protected:
  void SetUp() override {
    unsetenv("TLV_SCM_TOKEN");
    char tmpl[] = "/tmp/tlv-instsvc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    plat_SetRoot(root_);
    setenv("TLV_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ + "/drive_c/Svc");
    fs::create_symlink(std::string(TOOLS_BIN) + "/inst_testsvc", root_ + "/drive_c/Svc/Keelhold.exe");
    // Both names lead to the same program, so when a repair refuses Other.exe, the reason is its
    // name and not a missing file.
    fs::create_symlink(std::string(TOOLS_BIN) + "/inst_testsvc", root_ + "/drive_c/Svc/Other.exe");
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    CloseServiceHandle(manager_);
    // The manager is shut down before the root is deleted, since the programs its services run are
    // reached through that root.
    EXPECT_TRUE(plat_ScmShutdown(10000));
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // A service of the name whose program behaves as mode says.
  void create(const char *name, const char *mode) {
    // The mode and the service name are arguments to the program, for example
    // "C:\Svc\Keelhold.exe" slow Keelhold.
    std::string path = std::string("\"C:\\Svc\\Keelhold.exe\" ") + mode + " " + name;
    SC_HANDLE s = CreateServiceA(manager_, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr,
                                 "NT AUTHORITY\\NetworkService", nullptr);
    ASSERT_NE(s, nullptr) << GetLastError();
    CloseServiceHandle(s);
  }
  // Gives 0 when the service cannot be opened or queried; the real states start at 1.
  DWORD state(const char *name) {
    SC_HANDLE s = OpenServiceA(manager_, name, SERVICE_QUERY_STATUS);
    if (!s) return 0;
    SERVICE_STATUS st{};
    QueryServiceStatus(s, &st);
    CloseServiceHandle(s);
    return st.dwCurrentState;
  }
  // Waits until the service leaves its pending states (bounded).
  DWORD settle(const char *name) {
    // 3000 rounds of 10 ms are about 30 seconds. Running and stopped both end the wait, so the
    // caller has to compare the result with the state it wants.
    for (int i = 0; i < 3000; ++i) {
      DWORD s = state(name);
      if (s == SERVICE_RUNNING || s == SERVICE_STOPPED) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return state(name);
  }
  // Takes a control code, or 0 to start the service, as no control code has that value. It does
  // not wait for the service to settle, which lets the tests meet one that is still pending.
  bool control(const char *name, DWORD what) {
    SC_HANDLE s = OpenServiceA(manager_, name, SERVICE_ALL_ACCESS);
    if (!s) return false;
    SERVICE_STATUS st{};
    BOOL ok = what == 0 ? StartServiceA(s, 0, nullptr) : ControlService(s, what, &st);
    CloseServiceHandle(s);
    return ok;
  }
  // A scale of 1000 shortens the routine's waits, for the tests where the awaited state does not
  // come.
  tooltest::Run tlvinst(std::vector<std::string> args, int scale = 1) {
    return tooltest::run(root_, "tlvinst", args, "", {{"TLV_TEST_TIMESCALE", std::to_string(scale)}});
  }
  std::string config(const char *name, std::string *display = nullptr, DWORD *start = nullptr) {
    SC_HANDLE s = OpenServiceA(manager_, name, SERVICE_QUERY_CONFIG);
    if (!s) return "<none>";
    // Eight-byte elements align the buffer for the structure, and 1024 of them make the 8192 bytes
    // passed below. The structure's strings point into this buffer, so they are copied out before
    // it goes.
    std::vector<uint64_t> buf(1024);
    DWORD needed = 0;
    auto *c = reinterpret_cast<QUERY_SERVICE_CONFIGA *>(buf.data());
    std::string out = QueryServiceConfigA(s, c, 8192, &needed) ? c->lpBinaryPathName : "<error>";
    if (display) *display = c->lpDisplayName ? c->lpDisplayName : "";
    if (start) *start = c->dwStartType;
    CloseServiceHandle(s);
    return out;
  }
  std::string root_;
  SC_HANDLE manager_ = nullptr;
};

TEST_F(InstServices, StopOnEachState) {
  create("Keelhold", "slow");
  // Stopped: nothing to do.
  EXPECT_EQ(tlvinst({"StopKeelholdSvc"}).code, 0);
  // Start pending: waits until it runs, then stops it and waits for that.
  ASSERT_TRUE(control("Keelhold", 0));
  // Shows that the start is still under way; otherwise the next call would just repeat the running
  // case.
  EXPECT_EQ(state("Keelhold"), static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_EQ(tlvinst({"StopKeelholdSvc"}).code, 0);
  EXPECT_EQ(state("Keelhold"), static_cast<DWORD>(SERVICE_STOPPED)) << "stopped when the routine answers";
  // Running.
  ASSERT_TRUE(control("Keelhold", 0));
  ASSERT_EQ(settle("Keelhold"), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(tlvinst({"StopKeelholdSvc"}).code, 0);
  EXPECT_EQ(state("Keelhold"), static_cast<DWORD>(SERVICE_STOPPED));
  // Stop pending (asked by someone else): done once stopped.
  ASSERT_TRUE(control("Keelhold", 0));
  ASSERT_EQ(settle("Keelhold"), static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(control("Keelhold", SERVICE_CONTROL_STOP));
  EXPECT_EQ(tlvinst({"StopKeelholdSvc"}).code, 0);
  EXPECT_EQ(state("Keelhold"), static_cast<DWORD>(SERVICE_STOPPED));
}

TEST_F(InstServices, StopThatNeverEndsIsAFailure) {
  create("Keelhold", "stuck");
  ASSERT_TRUE(control("Keelhold", 0));
  ASSERT_EQ(settle("Keelhold"), static_cast<DWORD>(SERVICE_RUNNING));
  // The program accepts the stop but stays in stop pending. The routine has to give up after its
  // wait and tell so by its exit code alone, with nothing on the error output.
  tooltest::Run r = tlvinst({"StopKeelholdSvc"}, 1000);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(state("Keelhold"), static_cast<DWORD>(SERVICE_STOP_PENDING));
  // Starting a service that is still stopping fails the same way.
  EXPECT_EQ(tlvinst({"StartKeelholdSvc"}, 1000).code, 1);
}

TEST_F(InstServices, StartOnEachState) {
  create("Keelhold", "slow");
  EXPECT_EQ(tlvinst({"StartKeelholdSvc"}).code, 0);
  EXPECT_EQ(state("Keelhold"), static_cast<DWORD>(SERVICE_RUNNING)) << "running when the routine answers";
  EXPECT_EQ(tlvinst({"StartKeelholdSvc"}).code, 0) << "running: nothing to do";
  ASSERT_TRUE(control("Keelhold", SERVICE_CONTROL_STOP));
  ASSERT_EQ(settle("Keelhold"), static_cast<DWORD>(SERVICE_STOPPED));
  ASSERT_TRUE(control("Keelhold", 0));
  EXPECT_EQ(state("Keelhold"), static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_EQ(tlvinst({"StartKeelholdSvc"}).code, 0);
  EXPECT_EQ(state("Keelhold"), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(tlvinst({"CheckSvcRunning"}).code, 0);
  EXPECT_EQ(tlvinst({"CheckSvcRegisted"}).code, 0);
  ASSERT_TRUE(control("Keelhold", SERVICE_CONTROL_STOP));
  ASSERT_EQ(settle("Keelhold"), static_cast<DWORD>(SERVICE_STOPPED));
  // A stopped service is still registered, so only the running check changes its answer.
  EXPECT_EQ(tlvinst({"CheckSvcRunning"}).code, 1);
  EXPECT_EQ(tlvinst({"CheckSvcRegisted"}).code, 0);
}

TEST_F(InstServices, MissingServicesAndTheTelephonyService) {
  for (const char *e : {"StopKeelholdSvc", "StartKeelholdSvc", "CheckSvcRegisted", "CheckSvcRunning",
                        "StopTapiSrvSvc", "StartTapiSrvSvc"})
    EXPECT_EQ(tlvinst({e}).code, 1) << e;
  create("TapiSrv", "normal");
  ASSERT_TRUE(control("TapiSrv", 0));
  ASSERT_EQ(settle("TapiSrv"), static_cast<DWORD>(SERVICE_RUNNING));
  tooltest::Run r = tlvinst({"StartTapiSrvSvc"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(tlvinst({"StopTapiSrvSvc"}).code, 0);
  EXPECT_EQ(state("TapiSrv"), static_cast<DWORD>(SERVICE_STOPPED));
  // Exit code 2 stands apart from a routine that failed with 1: here the name is unknown, and
  // below the repair is called without its path.
  EXPECT_EQ(tlvinst({"Nothing"}).code, 2);
  EXPECT_EQ(tlvinst({"RepairKeelholdSvc"}).code, 2);
}

TEST_F(InstServices, RepairTakesOnlyAnExistingKeelholdProgram) {
  create("Keelhold", "normal");
  const std::string original = "\"C:\\Svc\\Keelhold.exe\" normal Keelhold";
  ASSERT_EQ(config("Keelhold"), original);
  // The rows run in order on one service. The refused paths come first and must leave the original
  // command line, arguments included; the accepted ones replace it with the quoted path alone. A
  // path in two pairs of quotes loses the outer pair, still has the inner one and is refused.
  struct Case {
    std::string path;
    int code;
    std::string after;
  } cases[] = {
      {"C:\\Svc\\Other.exe", 1, original},
      {"C:\\Svc\\None\\Keelhold.exe", 1, original},
      {"Svc\\Keelhold.exe", 1, original},
      {"C:\\Svc", 1, original},
      // Only one pair of quotes around the whole path is taken off.
      {"\"C:\\Svc\\Keelhold.exe", 1, original},
      {"C:\\Svc\\Keelhold.exe\"", 1, original},
      {"\"\"C:\\Svc\\Keelhold.exe\"\"", 1, original},
      {"\"C:\\Svc\\Keel\"hold.exe\"", 1, original},
      {"\"\"", 1, original},
      // The quoted form Keelsetup writes.
      {"\"C:\\Svc\\Keelhold.exe\"", 0, "\"C:\\Svc\\Keelhold.exe\""},
      {"C:\\Svc\\Keelhold.exe", 0, "\"C:\\Svc\\Keelhold.exe\""},
      {"c:\\svc\\KEELHOLD.EXE", 0, "\"C:\\Svc\\Keelhold.exe\""}, // the same path in other case: no change
  };
  for (const auto &c : cases) {
    tooltest::Run r = tlvinst({"RepairKeelholdSvc", c.path});
    EXPECT_EQ(r.code, c.code) << c.path;
    EXPECT_EQ(config("Keelhold"), c.after) << c.path;
  }
  // The display name and start type must still be those that create gave; the repair changes
  // nothing but the path.
  std::string display;
  DWORD start = 0;
  config("Keelhold", &display, &start);
  EXPECT_EQ(display, "Keelhold");
  EXPECT_EQ(start, static_cast<DWORD>(SERVICE_DEMAND_START));
  // The repaired command line has no mode or service name any more, so the program has to come up
  // without them.
  ASSERT_TRUE(control("Keelhold", 0)) << "the repaired path starts the program";
  EXPECT_EQ(settle("Keelhold"), static_cast<DWORD>(SERVICE_RUNNING));
}

} // namespace
