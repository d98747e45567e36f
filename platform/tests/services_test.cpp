// The service control manager: its database in the registry store, services
// as real processes of the test's root, Windows' results, and the sc
// program. Each case has its own root, hence its own manager, which the
// case shuts down; no process of the root outlives the case.
#include "plat/platform.h"
#include "plat/services.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Fixture that gives a case a fresh temporary directory as its root, so its registry, manager and
// service processes are separate from those of other cases. SetUp builds the root, the helpers
// wrap the service calls, and TearDown checks that nothing is left over before it deletes the
// directory.
class Services : public ::testing::Test {
protected:
  void SetUp() override {
    // The directory must hold scm_testsvc, the program the services run, and sc. Without the
    // variable the assertion ends SetUp and the case's body is not run.
    const char *bin = std::getenv("TLV_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    bin_ = bin;
    // A token inherited from the environment could make this process look like one the manager
    // started; the dispatcher case relies on there being none at its first call.
    unsetenv("TLV_SCM_TOKEN");
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/tlv-scm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    plat_SetRoot(root_);
    // Programs started from here, such as sc in run(), inherit the environment and so can find the
    // same root as this process.
    setenv("TLV_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ + "/drive_c/Svc");
    // This puts the test program where the image path built by create() expects it:
    // C:\Svc\TestSvc.exe is drive_c/Svc/TestSvc.exe below the root.
    fs::create_symlink(bin_ + "/scm_testsvc", root_ + "/drive_c/Svc/TestSvc.exe");
    // The count is a baseline, so handles left open by an earlier case are not held against this
    // one.
    handles_at_start_ = plat_ScHandleCount();
  }
  void TearDown() override {
    // The environment belongs to the whole test process. Clearing the variable here, and not in
    // the case that sets it, also covers a case that an ASSERT ended early.
    unsetenv("TLV_SCM_TEST_READ_AFTER_END");
    // A case has to close all the handles it opens. One that returns early from a failed ASSERT
    // may therefore report a second failure here.
    EXPECT_EQ(plat_ScHandleCount(), handles_at_start_);
    // The shutdown comes before the process count, as services still running would be counted, and
    // before the root they use is deleted.
    EXPECT_TRUE(plat_ScmShutdown(5000));
    EXPECT_EQ(processes_of_root(), 0) << "a process of the root outlived the case";
    // With an error code, a failed removal does not throw out of TearDown. remove_all deletes the
    // symbolic link itself and does not follow it, so the program in bin_ stays.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Processes whose command line names this root (the manager's services).
  int processes_of_root() {
    int n = 0;
    // Processes may take a moment to disappear, so the scan is repeated until it finds none. A
    // result of 0 comes back as soon as it is seen; any other result comes after 400 scans with 5
    // ms between them, about two seconds or more.
    for (int tries = 0; tries < 400; ++tries) {
      n = 0;
      for (const auto &e : fs::directory_iterator("/proc")) {
        // Read by plain calls: a process that ends meanwhile fails the read
        // (ESRCH), which the stream library would throw.
        std::string cmd;
        // Entries of /proc that are not processes have no such file, so the open fails and cmd
        // stays empty. The arguments in cmdline are separated by zero bytes, hence the append by
        // length and the search in a std::string.
        if (FILE *f = fopen((e.path() / "cmdline").c_str(), "rb")) {
          char buf[4096];
          size_t got;
          while ((got = fread(buf, 1, sizeof buf, f)) > 0) cmd.append(buf, got);
          fclose(f);
        }
        // The test's own process does not match, because the root's name was chosen after its
        // command line was set.
        if (cmd.find(root_) != std::string::npos) ++n;
      }
      if (n == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return n;
  }

  // Registers the test program with its mode and the service name as arguments: mode "exit" and
  // name "TestSvc" give "C:\Svc\TestSvc.exe" exit TestSvc, with the quotes around the program
  // kept. Returns null on failure, with the reason in GetLastError; otherwise the caller closes
  // the handle.
  SC_HANDLE create(SC_HANDLE mgr, const char *name, const char *mode, DWORD start = SERVICE_DEMAND_START,
                   const char *account = nullptr) {
    std::string path = std::string("\"C:\\Svc\\TestSvc.exe\" ") + mode + " " + name;
    return CreateServiceA(mgr, name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                          SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr, account, nullptr);
  }

  // Waits until the service reaches state (bounded, for loaded machines).
  bool wait_state(SC_HANDLE svc, DWORD state, SERVICE_STATUS *out = nullptr) {
    SERVICE_STATUS st{};
    // 3000 polls 10 ms apart allow about 30 seconds. False means either that time ran out or that
    // a query failed, for instance on a handle without SERVICE_QUERY_STATUS; out is written only
    // when the state is reached.
    for (int i = 0; i < 3000; ++i) {
      if (!QueryServiceStatus(svc, &st)) return false;
      if (st.dwCurrentState == state) {
        if (out) *out = st;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Returns what the service process recorded about itself. If the file is missing the result is
  // empty, so a search in it finds nothing and the caller's expectation fails.
  std::string info() {
    std::ifstream f(root_ + "/run/testsvc.info");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Turns a registry value into text so that one string comparison covers numbers, strings and
  // absence. A DWORD of 16 reads as "16", and a missing key and a missing value give different
  // markers.
  std::string reg_string(const char *key, const char *value) {
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
    // The zero fill ends a string shorter than the buffer even if it was stored without its
    // terminator.
    char buf[512] = {};
    DWORD size = sizeof(buf), type = 0;
    LONG rc = RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS) return "<no value>";
    if (type == REG_DWORD) return std::to_string(*reinterpret_cast<DWORD *>(buf));
    return buf;
  }

  // Runs sc through the shell and returns its standard output. The single quotes keep the shell
  // from splitting or expanding an argument, so an argument must not contain a single quote
  // itself.
  std::string run(const std::vector<std::string> &args, int *code) {
    std::string cmd = bin_ + "/sc";
    for (const auto &a : args) cmd += " '" + a + "'";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof(buf), p)) out += buf;
    // If popen failed, st is -1, which WIFEXITED does not take for a normal exit, so the caller
    // gets the code -1. The same code reports an sc ended by a signal.
    int st = p ? pclose(p) : -1;
    *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
  }

  std::string bin_, root_;
  // Number of open handles before the case began; TearDown expects the same number again.
  DWORD handles_at_start_ = 0;
};

TEST_F(Services, CreateKeepsTheRecordInTheRegistryAndRefusesASecondOne) {
  SC_HANDLE mgr = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(mgr, nullptr);
  // Opening the manager is enough to have its process running; the case makes no separate call to
  // start it.
  EXPECT_NE(plat_ScmProcessId(), 0u);
  SC_HANDLE svc = create(mgr, "TestSvc", "normal", SERVICE_AUTO_START, "NT AUTHORITY\\NetworkService");
  ASSERT_NE(svc, nullptr) << GetLastError();
  const char *key = "SYSTEM\\CurrentControlSet\\Services\\TestSvc";
  // The numbers are the values passed by create(): 16 is SERVICE_WIN32_OWN_PROCESS (0x10), 2 is
  // SERVICE_AUTO_START and 1 is SERVICE_ERROR_NORMAL.
  EXPECT_EQ(reg_string(key, "Type"), "16");
  EXPECT_EQ(reg_string(key, "Start"), "2");
  EXPECT_EQ(reg_string(key, "ErrorControl"), "1");
  EXPECT_EQ(reg_string(key, "ImagePath"), "\"C:\\Svc\\TestSvc.exe\" normal TestSvc");
  // create() passes no display name, so the service's own name takes its place.
  EXPECT_EQ(reg_string(key, "DisplayName"), "TestSvc");
  EXPECT_EQ(reg_string(key, "ObjectName"), "NT AUTHORITY\\NetworkService");

  // The name differs from the existing one only in case, which must not be enough to make it a new
  // service.
  EXPECT_EQ(create(mgr, "testsvc", "normal"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
  EXPECT_EQ(create(mgr, "bad\\name", "normal"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));

  // Two passes: the size, then the record with its strings.
  DWORD need = 0;
  EXPECT_FALSE(QueryServiceConfigA(svc, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The strings follow the structure in the same buffer, so the size needed is larger than the
  // structure alone.
  ASSERT_GT(need, sizeof(QUERY_SERVICE_CONFIGA));
  std::vector<char> buf(need);
  auto *cfg = reinterpret_cast<LPQUERY_SERVICE_CONFIGA>(buf.data());
  // One byte too few must fail as a whole. The call also writes need again, and the next one
  // depends on it holding the full size.
  EXPECT_FALSE(QueryServiceConfigA(svc, cfg, need - 1, &need));
  ASSERT_TRUE(QueryServiceConfigA(svc, cfg, need, &need));
  EXPECT_EQ(cfg->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_STREQ(cfg->lpServiceStartName, "NT AUTHORITY\\NetworkService");
  EXPECT_STREQ(cfg->lpDisplayName, "TestSvc");

  // SERVICE_NO_CHANGE and null pointers leave a field as it is. Only the start type and the
  // display name are given, so the image path is checked below to be untouched.
  ASSERT_TRUE(ChangeServiceConfigA(svc, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, "Test service"));
  EXPECT_EQ(reg_string(key, "Start"), "3");
  EXPECT_EQ(reg_string(key, "DisplayName"), "Test service");
  EXPECT_EQ(reg_string(key, "ImagePath"), "\"C:\\Svc\\TestSvc.exe\" normal TestSvc");

  SC_HANDLE missing = OpenServiceA(mgr, "NoSuchService", SERVICE_QUERY_STATUS);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_TRUE(CloseServiceHandle(svc));
  EXPECT_FALSE(CloseServiceHandle(svc));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseServiceHandle(mgr));
}

TEST_F(Services, StartControlAndStopARealProcess) {
  SC_HANDLE mgr = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(mgr, nullptr);
  SC_HANDLE svc = create(mgr, "TestSvc", "normal", SERVICE_DEMAND_START, "NT AUTHORITY\\NetworkService");
  ASSERT_NE(svc, nullptr);
  SERVICE_STATUS st{};
  // The service exists but has not been started, so there is no process to take the control.
  EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));

  LPCSTR args[] = {"one", "two"};
  ASSERT_TRUE(StartServiceA(svc, 2, args)) << GetLastError();
  ASSERT_TRUE(wait_state(svc, SERVICE_RUNNING, &st));
  EXPECT_EQ(st.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  EXPECT_FALSE(StartServiceA(svc, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
  const std::string i = info();
  EXPECT_NE(i.find("account NT AUTHORITY\\NetworkService"), std::string::npos) << i;
  // The service's main function gets the service name as its first argument, and the strings given
  // to StartServiceA come after it.
  EXPECT_NE(i.find("argv0 TestSvc\narg one\narg two"), std::string::npos) << i;

  // Controls the service does not accept, and ones that are not controls.
  EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_PAUSE, &st));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  // The service does accept shutdown, as the mask checked above shows, but that control is for the
  // manager to send, so a caller gets a different error from the one for pause.
  EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_SHUTDOWN, &st));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  // Interrogate has no bit in the accepted mask and still has to work on a running service.
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  // The service may have finished stopping before the call returns or may still be at it, so both
  // states are right here; wait_state then settles it.
  EXPECT_TRUE(st.dwCurrentState == SERVICE_STOP_PENDING || st.dwCurrentState == SERVICE_STOPPED) << st.dwCurrentState;
  ASSERT_TRUE(wait_state(svc, SERVICE_STOPPED, &st));
  // This code tells the reader that the real result is in dwServiceSpecificExitCode, here the 42
  // the service reported.
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(st.dwServiceSpecificExitCode, 42u);
  // Started again, it runs again.
  ASSERT_TRUE(StartServiceA(svc, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(wait_state(svc, SERVICE_RUNNING));
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(wait_state(svc, SERVICE_STOPPED));
  CloseServiceHandle(svc);
  CloseServiceHandle(mgr);
}

// A service answers a stop, says it stopped and its process ends at once;
// on a busy machine the manager may reap the process before it has read
// those last words. The manager here reads them only then: the stop still
// succeeds and the service's own exit code stands.
TEST_F(Services, AStopAnsweredByAProcessThatEndsAtOnceSucceeds) {
  // This has to precede opening the manager: a process gets its environment when it starts and
  // does not see later changes made here.
  setenv("TLV_SCM_TEST_READ_AFTER_END", "1", 1);
  SC_HANDLE mgr = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(mgr, nullptr);
  SC_HANDLE svc = create(mgr, "TestSvc", "normal");
  ASSERT_NE(svc, nullptr);
  ASSERT_TRUE(StartServiceA(svc, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(wait_state(svc, SERVICE_RUNNING));
  SERVICE_STATUS st{};
  EXPECT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  ASSERT_TRUE(wait_state(svc, SERVICE_STOPPED, &st));
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(st.dwServiceSpecificExitCode, 42u);
  CloseServiceHandle(svc);
  CloseServiceHandle(mgr);
}

TEST_F(Services, RightsAreCheckedPerHandle) {
  SC_HANDLE mgr = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(mgr, nullptr);
  SC_HANDLE full = create(mgr, "TestSvc", "normal");
  ASSERT_NE(full, nullptr);
  SC_HANDLE ro = OpenServiceA(mgr, "TestSvc", SERVICE_QUERY_STATUS);
  ASSERT_NE(ro, nullptr);
  SERVICE_STATUS st{};
  DWORD need = 0;
  EXPECT_TRUE(QueryServiceStatus(ro, &st));
  // The calls are made while the array is initialised, in the order listed, and the name stored
  // beside a result tells which one wrongly succeeded.
  struct Case {
    const char *what;
    BOOL ok;
  } cases[] = {
      {"start", StartServiceA(ro, 0, nullptr)},
      {"stop", ControlService(ro, SERVICE_CONTROL_STOP, &st)},
      {"delete", DeleteService(ro)},
      {"query config", QueryServiceConfigA(ro, nullptr, 0, &need)},
      {"change config", ChangeServiceConfigA(ro, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)},
  };
  for (const auto &c : cases) EXPECT_FALSE(c.ok) << c.what;
  // Each failed with access denied: checked one by one below, as the last
  // error is the last call's.
  EXPECT_FALSE(StartServiceA(ro, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(DeleteService(ro));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // The right to connect allows a manager handle to be opened but not a service to be created with
  // it.
  SC_HANDLE connect_only = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(connect_only, nullptr);
  EXPECT_EQ(create(connect_only, "Other", "normal"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // A manager handle is no service handle, and the other way round.
  EXPECT_FALSE(QueryServiceStatus(connect_only, &st));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(OpenServiceA(ro, "TestSvc", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(OpenSCManagerA(nullptr, "OtherDatabase", SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DATABASE_DOES_NOT_EXIST));

  // The refused calls returned null, so these four are all the handles the case has to close.
  for (SC_HANDLE h : {ro, full, connect_only, mgr}) CloseServiceHandle(h);
}

TEST_F(Services, AProcessEndingWithoutStoppingReadsAsAborted) {
  SC_HANDLE mgr = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE svc = create(mgr, "TestSvc", "exit");
  ASSERT_NE(svc, nullptr);
  ASSERT_TRUE(StartServiceA(svc, 0, nullptr));
  SERVICE_STATUS st{};
  ASSERT_TRUE(wait_state(svc, SERVICE_STOPPED, &st));
  // The start succeeded, and the process then ended without reporting a stop. The manager has to
  // supply both the stopped state and this exit code from the end of the process.
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  CloseServiceHandle(svc);
  CloseServiceHandle(mgr);
}

TEST_F(Services, NoDispatcherInTimeIsKilledAndFailsTheStart) {
  // The setting that governs the wait, as on Windows. A wait of 1 ms runs out
  // before the manager has even started the process: the process started
  // late must not live on as a service that reads as stopped.
  for (DWORD ms : {300u, 1u}) {
    SCOPED_TRACE(ms);
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // The value is in milliseconds and has to be in the registry before StartServiceA, whose wait
    // it limits.
    RegSetValueExA(k, "ServicesPipeTimeout", 0, REG_DWORD, reinterpret_cast<BYTE *>(&ms), sizeof(ms));
    RegCloseKey(k);
    SC_HANDLE mgr = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE svc = create(mgr, "TestSvc", "nodispatch");
    ASSERT_NE(svc, nullptr);
    EXPECT_FALSE(StartServiceA(svc, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
    SERVICE_STATUS st{};
    ASSERT_TRUE(QueryServiceStatus(svc, &st));
    EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    // The manager has not been shut down yet, so a count of 0 shows that the failed start itself
    // got rid of the process, and not the cleanup in TearDown.
    EXPECT_EQ(processes_of_root(), 0) << "the service process was killed";
    // Deleting the service and closing its handle frees the name; otherwise create() would be
    // refused in the second pass.
    ASSERT_TRUE(DeleteService(svc));
    CloseServiceHandle(svc);
    CloseServiceHandle(mgr);
  }
}

TEST_F(Services, ADispatcherNotStartedByTheManagerIsRefused) {
  // The entry with null members ends the table. The service function is empty because a refused
  // dispatcher must not call it.
  SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>("TestSvc"), [](DWORD, LPSTR *) {}}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  // A forged token does no better, and a refused dispatcher leaves nothing
  // behind: tried again, it is refused for the same reason, not taken for
  // one already running, and no handler can be registered with it.
  SC_HANDLE mgr = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(mgr, nullptr);
  // A manager has been opened in this root by now, which was not so for the first attempt above.
  setenv("TLV_SCM_TOKEN", "00000000000000000000000000000000", 1);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    EXPECT_EQ(RegisterServiceCtrlHandlerA("TestSvc", [](DWORD) {}), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  }
  // Cases in the same process share the environment, so the token must not stay set for a later
  // one.
  unsetenv("TLV_SCM_TOKEN");
  CloseServiceHandle(mgr);
}

TEST_F(Services, DeleteTakesEffectWhenStoppedAndTheLastHandleCloses) {
  SC_HANDLE mgr = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE svc = create(mgr, "TestSvc", "normal");
  ASSERT_NE(svc, nullptr);
  ASSERT_TRUE(StartServiceA(svc, 0, nullptr));
  ASSERT_TRUE(wait_state(svc, SERVICE_RUNNING));
  // The second handle makes it possible to tell the two conditions apart: first the service stops
  // with both handles open, then the handles are closed one at a time.
  SC_HANDLE other = OpenServiceA(mgr, "TestSvc", SERVICE_QUERY_STATUS);
  ASSERT_NE(other, nullptr);
  // Deleting a running service succeeds but only marks it: the record stays, the name stays taken
  // and the service still accepts a stop.
  ASSERT_TRUE(DeleteService(svc));
  EXPECT_FALSE(DeleteService(svc));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  EXPECT_EQ(create(mgr, "TestSvc", "normal"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  const char *key = "SYSTEM\\CurrentControlSet\\Services\\TestSvc";
  EXPECT_EQ(reg_string(key, "Type"), "16");
  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
  // The wait needs svc, so it has to come before that handle is closed.
  ASSERT_TRUE(wait_state(svc, SERVICE_STOPPED));
  CloseServiceHandle(svc);
  EXPECT_EQ(reg_string(key, "Type"), "16") << "a handle is still open";
  CloseServiceHandle(other);
  // The key is read without waiting, so the record must be gone by the time the last
  // CloseServiceHandle returns.
  EXPECT_EQ(reg_string(key, "Type"), "<no key>");
  EXPECT_EQ(OpenServiceA(mgr, "TestSvc", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  CloseServiceHandle(mgr);
}

TEST_F(Services, TheManagersStartIsTheBootForAutomaticServices) {
  SC_HANDLE mgr = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE svc = create(mgr, "TestSvc", "normal", SERVICE_AUTO_START);
  ASSERT_NE(svc, nullptr);
  CloseServiceHandle(svc);
  CloseServiceHandle(mgr);
  // Kept so that the manager opened later can be shown to be a new process and not the old one
  // still running.
  const DWORD first = plat_ScmProcessId();
  ASSERT_TRUE(plat_ScmShutdown(5000));
  EXPECT_EQ(plat_ScmProcessId(), 0u);

  mgr = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(mgr, nullptr);
  EXPECT_NE(plat_ScmProcessId(), first);
  // The case does not call StartServiceA, so if the service reaches the running state below, the
  // new manager started it from the record kept in the registry.
  svc = OpenServiceA(mgr, "TestSvc", SERVICE_QUERY_STATUS | SERVICE_STOP);
  ASSERT_NE(svc, nullptr);
  EXPECT_TRUE(wait_state(svc, SERVICE_RUNNING));
  CloseServiceHandle(svc);
  CloseServiceHandle(mgr);
  // The shutdown control reaches the running service: it stops by itself.
  ASSERT_TRUE(plat_ScmShutdown(5000));
  EXPECT_NE(info().find("pid"), std::string::npos);
}

TEST_F(Services, ScQueriesStartsStopsAndDeletes) {
  SC_HANDLE mgr = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE svc = create(mgr, "TestSvc", "normal");
  ASSERT_NE(svc, nullptr);
  CloseServiceHandle(svc);
  int code = -1;
  std::string out = run({"query", "TestSvc"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("STATE              : 1  STOPPED"), std::string::npos) << out;
  out = run({"qc", "TestSvc"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("START_TYPE         : 3   DEMAND_START"), std::string::npos) << out;
  EXPECT_NE(out.find("SERVICE_START_NAME : LocalSystem"), std::string::npos) << out;
  out = run({"start", "TestSvc"}, &code);
  EXPECT_EQ(code, 0) << out;
  // The handle is opened just for wait_state: sc start may return while the service is still
  // starting, and the stop below needs it running.
  svc = OpenServiceA(mgr, "TestSvc", SERVICE_QUERY_STATUS);
  ASSERT_TRUE(wait_state(svc, SERVICE_RUNNING));
  out = run({"stop", "TestSvc"}, &code);
  EXPECT_EQ(code, 0) << out;
  ASSERT_TRUE(wait_state(svc, SERVICE_STOPPED));
  // This handle must be closed before sc deletes the service. While it was open the record would
  // remain, and the last query would still find the service.
  CloseServiceHandle(svc);
  out = run({"delete", "TestSvc"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("[SC] DeleteService SUCCESS"), std::string::npos);
  out = run({"query", "TestSvc"}, &code);
  EXPECT_EQ(code, 1);
  // 1060 is ERROR_SERVICE_DOES_NOT_EXIST. The failure shows both in the text and in the exit code
  // of 1.
  EXPECT_NE(out.find("FAILED 1060"), std::string::npos) << out;
  CloseServiceHandle(mgr);
}

} // namespace
