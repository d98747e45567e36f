// Keelsetup and Keelremove as the installer runs them: their own processes
// against the test's root and its service control manager, message boxes
// answered by a script, the service's rows read back with reg query.
#include "programs.h"

#include "internal/services.h"

#include <host/setup.h>
#include <plat/platform.h>
#include <plat/services.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;
using keeltest::box_script;
using keeltest::run_program;

namespace {

const char *kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\Keelhold";

// A service control manager of the root that answers Keelremove's calls as
// a case wants them: each call may fail with a given error; the service it
// opens is in a given state. It remembers the calls.
class ScriptedManager {
public:
  std::map<uint32_t, DWORD> errors; // by call
  DWORD state = SERVICE_STOPPED;

  bool start() {
    const std::string path = plat_ScmSocketPath();
    fs::create_directories(fs::path(path).parent_path());
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path)) return false;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
        ::listen(listener_, 4) != 0)
      return false;
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  // Ends serving; the socket is gone for the real manager of the root.
  void stop() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    fs::remove(plat_ScmSocketPath());
  }
  ~ScriptedManager() { stop(); }

  std::vector<uint32_t> calls() {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }

private:
  void serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::vector<uint8_t> body;
      while (plat::scm::recv_frame(fd, &body)) {
        plat::scm::In in(body);
        const uint32_t op = in.u32();
        {
          std::lock_guard<std::mutex> lock(m_);
          calls_.push_back(op);
        }
        const auto it = errors.find(op);
        plat::scm::Out out;
        out.u32(it != errors.end() ? it->second : ERROR_SUCCESS);
        if (it == errors.end() && (op == plat::scm::OpOpenManager || op == plat::scm::OpOpenService)) out.u32(op);
        if (it == errors.end() && (op == plat::scm::OpQueryStatus || op == plat::scm::OpControl)) {
          const DWORD status[7] = {SERVICE_WIN32_OWN_PROCESS, state, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
          for (DWORD v : status) out.u32(v);
        }
        if (!plat::scm::send_frame(fd, out)) break;
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  std::thread thread_;
  std::mutex m_;
  std::vector<uint32_t> calls_;
};

class KeelSetup : public ::testing::Test {
public:
  void SetUp() override {
    bin_ = host::bin_dir();
    root_ = host::make_temp_root("keelsetup");
    ASSERT_FALSE(root_.empty());
    unsetenv("TLV_SCM_TOKEN");
  }
  void TearDown() override {
    EXPECT_EQ(plat_ScHandleCount(), 0u);
    EXPECT_TRUE(plat_ScmShutdown(5000));
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void set_instpath(DWORD type, const std::string &bytes) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, host::kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, "instpath", 0, type, reinterpret_cast<const BYTE *>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }

  keeltest::Run keelsetup(const std::string &script = std::string(), std::map<std::string, std::string> env = {}) {
    return run_program(bin_ + "/Keelsetup", {}, env, script);
  }
  keeltest::Run keelremove(const std::string &script = std::string(), std::map<std::string, std::string> env = {}) {
    env["TLV_TEST_TIMESCALE"] = "100";
    return run_program(bin_ + "/Keelremove", {}, env, script);
  }

  std::string reg_query(const std::string &key) {
    std::string cmd = bin_ + "/reg query \"HKLM\\" + key + "\"";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof(buf), p)) out += buf;
    if (p) pclose(p);
    return out;
  }

  // Keelhold played by the manager's test service, created and started but
  // held starting until let_start(); its handle, or nullptr.
  SC_HANDLE start_held_keelhold() {
    fs::create_directories(root_ + "/drive_c/Svc");
    fs::create_symlink(bin_ + "/scm_testsvc", root_ + "/drive_c/Svc/TestSvc.exe");
    SC_HANDLE mgr = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!mgr) return nullptr;
    SC_HANDLE svc = CreateServiceA(mgr, "Keelhold", "Keelhold", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                   SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, "\"C:\\Svc\\TestSvc.exe\" held Keelhold",
                                   nullptr, nullptr, nullptr, nullptr, nullptr);
    CloseServiceHandle(mgr);
    if (svc && !StartServiceA(svc, 0, nullptr)) {
      const DWORD error = GetLastError();
      CloseServiceHandle(svc);
      SetLastError(error);
      return nullptr;
    }
    return svc;
  }
  // Lets the held service go on to running.
  void let_start() { std::ofstream(root_ + "/run/testsvc.go") << "go\n"; }

  // Waits (bounded, for loaded machines) until Keelhold is in state, through
  // a handle of its own that is closed again.
  ::testing::AssertionResult wait_state(DWORD state) {
    SC_HANDLE mgr = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE svc = mgr ? OpenServiceA(mgr, "Keelhold", SERVICE_QUERY_STATUS) : nullptr;
    if (mgr) CloseServiceHandle(mgr);
    if (!svc) return ::testing::AssertionFailure() << "Keelhold cannot be opened: " << GetLastError();
    SERVICE_STATUS st{};
    bool ok = false;
    for (int i = 0; i < 6000 && !ok; ++i) {
      if (!QueryServiceStatus(svc, &st)) break;
      ok = st.dwCurrentState == state;
      if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    CloseServiceHandle(svc);
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "Keelhold stays in state " << st.dwCurrentState;
  }

  bool listed() { return reg_query(kServiceKey).find("ImagePath") != std::string::npos; }
  // Waits (bounded) until the service's record has gone.
  bool wait_deleted() {
    for (int i = 0; i < 2000 && listed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !listed();
  }

  std::string bin_, root_;
};

TEST_F(KeelSetup, CreatesTheServiceOnceAndSucceedsTwice) {
  set_instpath(REG_SZ, std::string("C:\\Program Files\\Varnok", 24) + '\0');
  for (int round = 0; round < 2; ++round) {
    keeltest::Run r = keelsetup();
    EXPECT_EQ(r.code, 1) << "round " << round;
    EXPECT_EQ(r.transcript.find("show"), std::string::npos) << r.transcript;
  }
  const std::string rows = reg_query(kServiceKey);
  EXPECT_NE(rows.find("ImagePath    REG_EXPAND_SZ    \"C:\\Program Files\\Varnok\\Keelhold.exe\""), std::string::npos)
      << rows;
  EXPECT_NE(rows.find("Start    REG_DWORD    0x2"), std::string::npos) << rows;
  EXPECT_NE(rows.find("Type    REG_DWORD    0x10"), std::string::npos) << rows;
  EXPECT_NE(rows.find("ErrorControl    REG_DWORD    0x1"), std::string::npos) << rows;
  EXPECT_NE(rows.find("DisplayName    REG_SZ    Keelhold"), std::string::npos) << rows;
  EXPECT_NE(rows.find("ObjectName    REG_SZ    NT AUTHORITY\\NetworkService"), std::string::npos) << rows;
  // One service under the services key.
  const std::string all = reg_query("SYSTEM\\CurrentControlSet\\Services");
  size_t count = 0;
  for (size_t at = all.find("\\Services\\"); at != std::string::npos; at = all.find("\\Services\\", at + 1)) ++count;
  EXPECT_EQ(count, 1u) << all;
}

TEST_F(KeelSetup, AnInstallFolderStoredWithoutItsZeroIsTerminated) {
  set_instpath(REG_SZ, "C:\\Tsp");
  EXPECT_EQ(keelsetup().code, 1);
  EXPECT_NE(reg_query(kServiceKey).find("\"C:\\Tsp\\Keelhold.exe\""), std::string::npos);
}

TEST_F(KeelSetup, EachFailureIsToldAndEndsWithMinusOne) {
  struct Case {
    const char *what;
    std::function<void(KeelSetup *)> arrange;
    std::string text;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"no key", [](KeelSetup *) {}, "Keelsetup RegOpenKeyEx  ErrorNo[2]", {}},
      {"no value",
       [](KeelSetup *t) {
         HKEY k;
         RegCreateKeyExA(HKEY_LOCAL_MACHINE, host::kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
         RegCloseKey(k);
         (void)t;
       },
       "Keelsetup RegQueryValueEx  ErrorNo[2]", {}},
      {"a number", [](KeelSetup *t) { t->set_instpath(REG_DWORD, std::string("\x01\x00\x00\x00", 4)); },
       "Keelsetup RegQueryValueEx[DataType]  ErrorNo[13]", {}},
      {"a path longer than Windows allows",
       [](KeelSetup *t) { t->set_instpath(REG_SZ, "C:\\" + std::string(247, 'x') + '\0'); },
       "Keelsetup  CreateService  ErrorNo[206]", {}},
      {"no manager", [](KeelSetup *t) { t->set_instpath(REG_SZ, std::string("C:\\Tsp") + '\0'); },
       "Keelsetup OpenScManager  ErrorNo[1722]", {{"TLV_SCM_PROGRAM", "/nonexistent/scm"}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnok");
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnok");
    c.arrange(this);
    keeltest::Run r = keelsetup(box_script("Keelsetup", c.text), c.env);
    EXPECT_EQ(r.code, 255);
    EXPECT_NE(r.transcript.find(": ok"), std::string::npos) << r.transcript;
    EXPECT_EQ(r.transcript.find("FAILED"), std::string::npos) << r.transcript;
    EXPECT_EQ(reg_query(kServiceKey).find("ImagePath"), std::string::npos);
  }
}

TEST_F(KeelSetup, KeelremoveStopsARunningServiceThenDeletesIt) {
  // StartService returns while the service is still starting, and a busy
  // machine may keep it so for long (here it is held until let go): only a
  // running service takes the stop, so Keelremove is run once it runs.
  SC_HANDLE svc = start_held_keelhold();
  ASSERT_NE(svc, nullptr) << "error " << GetLastError();
  CloseServiceHandle(svc);
  let_start();
  ASSERT_TRUE(wait_state(SERVICE_RUNNING));

  keeltest::Run r = keelremove();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.transcript.find("show"), std::string::npos) << r.transcript;
  // Deleted once the stopped process has gone and no handle is open.
  EXPECT_TRUE(wait_deleted());

  // Run again: nothing to remove, nothing shown.
  r = keelremove();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.transcript.find("show"), std::string::npos) << r.transcript;
}

// A service still starting cannot take the stop, as on Windows: Keelremove's
// deletion only marks it, and it stays while it runs. A second Keelremove
// stops it and is told it is already marked; once stopped it goes.
TEST_F(KeelSetup, KeelremoveOfAStartingServiceLeavesItMarkedUntilItStops) {
  SC_HANDLE svc = start_held_keelhold();
  ASSERT_NE(svc, nullptr) << "error " << GetLastError();
  CloseServiceHandle(svc);

  keeltest::Run r = keelremove();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.transcript.find("show"), std::string::npos) << r.transcript;
  let_start();
  ASSERT_TRUE(wait_state(SERVICE_RUNNING));
  EXPECT_TRUE(listed());

  r = keelremove(box_script("Keelremove", "Keelremove DeleteService  ErrorNo[1072]") +
                 box_script("Keelremove", "DeleteService Error"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.transcript.find("FAILED"), std::string::npos) << r.transcript;
  size_t shown = 0;
  for (size_t at = r.transcript.find("show"); at != std::string::npos; at = r.transcript.find("show", at + 1)) ++shown;
  EXPECT_EQ(shown, 2u) << r.transcript;
  EXPECT_TRUE(wait_deleted());
}

// Each failure after the manager is reached is told in its two boxes and
// leaves the service as it is; only a service that does not exist ends
// Keelremove silently.
TEST_F(KeelSetup, KeelremoveTellsEachFailureAndLeavesTheService) {
  using namespace plat::scm;
  const struct Case {
    const char *what;
    std::map<uint32_t, DWORD> errors;
    DWORD state;
    std::vector<std::string> boxes;
    std::vector<uint32_t> calls;
  } cases[] = {
      {"no such service", {{OpOpenService, ERROR_SERVICE_DOES_NOT_EXIST}}, SERVICE_STOPPED, {},
       {OpOpenManager, OpOpenService, OpClose}},
      {"access denied", {{OpOpenService, ERROR_ACCESS_DENIED}}, SERVICE_RUNNING,
       {"Keelremove OpenService  ErrorNo[5]", "OpenService Error"}, {OpOpenManager, OpOpenService, OpClose}},
      {"status unreadable", {{OpQueryStatus, ERROR_ACCESS_DENIED}}, SERVICE_RUNNING,
       {"Keelremove QueryServiceStatus  ErrorNo[5]", "QueryServiceStatus Error"},
       {OpOpenManager, OpOpenService, OpQueryStatus, OpClose, OpClose}},
      {"deletion refused", {{OpDeleteService, ERROR_SERVICE_MARKED_FOR_DELETE}}, SERVICE_RUNNING,
       {"Keelremove DeleteService  ErrorNo[1072]", "DeleteService Error"},
       {OpOpenManager, OpOpenService, OpQueryStatus, OpControl, OpDeleteService, OpClose, OpClose}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedManager manager;
    manager.errors = c.errors;
    manager.state = c.state;
    ASSERT_TRUE(manager.start());
    std::string script;
    for (size_t i = 0; i < c.boxes.size(); i += 2)
      script += box_script("Keelremove", c.boxes[i]) + box_script("Keelremove", c.boxes[i + 1]);
    keeltest::Run r = keelremove(script);
    EXPECT_EQ(r.code, 1);
    size_t shown = 0;
    for (size_t at = r.transcript.find("show"); at != std::string::npos; at = r.transcript.find("show", at + 1))
      ++shown;
    EXPECT_EQ(shown, c.boxes.size()) << r.transcript;
    EXPECT_EQ(r.transcript.find("FAILED"), std::string::npos) << r.transcript;
    manager.stop();
    EXPECT_EQ(manager.calls(), c.calls);
  }
}

TEST_F(KeelSetup, KeelremoveWithoutAManagerShowsBothBoxes) {
  const std::string script = box_script("Keelremove", "Keelremove OpenScManager  ErrorNo[1722]") +
                             box_script("Keelremove", "OpenSCManager Error");
  keeltest::Run r = keelremove(script, {{"TLV_SCM_PROGRAM", "/nonexistent/scm"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.transcript.find("FAILED"), std::string::npos) << r.transcript;
  size_t oks = 0;
  for (size_t at = r.transcript.find("text"); at != std::string::npos; at = r.transcript.find("text", at + 1)) ++oks;
  EXPECT_EQ(oks, 2u) << r.transcript;
}

} // namespace
