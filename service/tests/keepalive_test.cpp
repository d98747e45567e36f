// The keep-alive story end to end, with real processes: the service control
// manager, Keelhold, the telephony service with the real provider inside,
// the driver's link to the PBX stand-in in this process. The link is what
// shows whether the provider is up.
#include "programs.h"

#include <host/provider_run.h>
#include <host/telephony_setup.h>
#include <plat/platform.h>
#include <plat/services.h>
#include <tapi.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class KeepAlive : public ::testing::Test {
protected:
  void SetUp() override {
    unsetenv("TLV_SCM_TOKEN");
    bin_ = host::bin_dir();
    ASSERT_TRUE(run_.make_root()) << run_.error();
    ASSERT_TRUE(run_.start_standin()) << run_.error();
    ASSERT_TRUE(run_.write_settings()) << run_.error();
    ASSERT_TRUE(run_.place_driver()) << run_.error();
    std::string why;
    ASSERT_EQ(host::place_provider(bin_, "TLV_TSP.so", "TLV_TSP.tsp", &why), 0) << why;
    ASSERT_EQ(host::list_provider("TLV_TSP.tsp", &provider_id_, &why), 0) << why;
    fs::create_symlink(bin_ + "/Keelhold", run_.root() + "/install/Keelhold.exe");
  }
  void TearDown() override {
    EXPECT_TRUE(plat_ScmShutdown(60000));
    EXPECT_EQ(processes_of_root(), 0) << "a process of the root outlived the case";
    unsetenv("TLV_TEST_TIMESCALE");
  }

  void install_tapisrv() {
    std::string why;
    ASSERT_EQ(host::install_telephony_service(bin_, &why), 0) << why;
  }

  void keelsetup() {
    keeltest::Run r = keeltest::run_program(bin_ + "/Keelsetup", {}, {});
    ASSERT_EQ(r.code, 1) << r.transcript;
  }

  SC_HANDLE open(const char *name) {
    SC_HANDLE mgr = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!mgr) return nullptr;
    SC_HANDLE svc = OpenServiceA(mgr, name, SERVICE_ALL_ACCESS);
    CloseServiceHandle(mgr);
    return svc;
  }

  // Waits (bounded) until the service is in state; its status in *out.
  ::testing::AssertionResult wait_state(const char *name, DWORD state, SERVICE_STATUS *out = nullptr) {
    SC_HANDLE svc = open(name);
    if (!svc) return ::testing::AssertionFailure() << name << " cannot be opened: " << GetLastError();
    SERVICE_STATUS st{};
    bool ok = false;
    for (int i = 0; i < 6000 && !ok; ++i) {
      if (!QueryServiceStatus(svc, &st)) break;
      ok = st.dwCurrentState == state;
      if (!ok) std::this_thread::sleep_for(10ms);
    }
    CloseServiceHandle(svc);
    if (out) *out = st;
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << " stays in state " << st.dwCurrentState << " (exit code "
                                         << st.dwWin32ExitCode << ")";
  }

  ::testing::AssertionResult start(const char *name) {
    SC_HANDLE svc = open(name);
    if (!svc) return ::testing::AssertionFailure() << "OpenService " << name << ": " << GetLastError();
    const bool ok = StartServiceA(svc, 0, nullptr);
    const DWORD err = GetLastError();
    CloseServiceHandle(svc);
    if (!ok) return ::testing::AssertionFailure() << "StartService " << name << ": " << err;
    return ::testing::AssertionSuccess();
  }

  bool control(const char *name, DWORD code, DWORD *error = nullptr) {
    SC_HANDLE svc = open(name);
    SERVICE_STATUS st{};
    bool ok = svc && ControlService(svc, code, &st);
    if (error) *error = ok ? 0 : GetLastError();
    if (svc) CloseServiceHandle(svc);
    return ok;
  }

  // Processes started from this root (services, the manager's children).
  std::vector<pid_t> pids_of(const std::string &what) {
    std::vector<pid_t> out;
    for (const auto &e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd = keeltest::read_file(e.path().string() + "/cmdline");
      if (cmd.find(what) != std::string::npos) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
  }
  int processes_of_root() {
    size_t n = 0;
    for (int i = 0; i < 500; ++i) {
      n = pids_of(run_.root()).size();
      if (n == 0) break;
      std::this_thread::sleep_for(10ms);
    }
    return static_cast<int>(n);
  }

  // Returns once the providers' start for Keelhold's line application has
  // ended: a line application of this process comes after Keelhold's (the
  // service starts the providers for one at a time).
  void after_keelholds_start() {
    HLINEAPP app = 0;
    DWORD devices = 0;
    ASSERT_EQ(lineInitialize(&app, nullptr, [](DWORD, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}, "test",
                             &devices),
              0);
    ASSERT_GT(devices, 0u);
    ASSERT_EQ(lineShutdown(app), 0);
  }

  // The provider's own shutdown takes seconds (it waits for its threads).
  bool link_up() { return run_.pbx().wait_for_open(1, 60s); }
  bool link_down() { return run_.pbx().wait_for_open(0, 60s); }

  std::string bin_;
  host::ProviderRun run_;
  DWORD provider_id_ = 0;
};

TEST_F(KeepAlive, KeelholdKeepsTheProviderUpUntilItStops) {
  install_tapisrv();
  keelsetup();
  keelsetup();
  ASSERT_TRUE(start("Keelhold"));
  ASSERT_TRUE(wait_state("Keelhold", SERVICE_RUNNING));
  // Its line application starts the telephony service, which starts the provider.
  ASSERT_TRUE(wait_state("TapiSrv", SERVICE_RUNNING));
  ASSERT_TRUE(link_up());

  // Another application comes and goes; the provider stays up.
  HLINEAPP app = 0;
  DWORD devices = 0;
  ASSERT_EQ(lineInitialize(&app, nullptr, [](DWORD, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}, "test",
                           &devices),
            0);
  EXPECT_GT(devices, 0u);
  ASSERT_EQ(lineShutdown(app), 0);
  EXPECT_EQ(lineShutdown(app), LINEERR_INVALAPPHANDLE);
  EXPECT_EQ(run_.pbx().open_connections(), 1);

  // Controls it does not take change nothing.
  DWORD err = 0;
  EXPECT_FALSE(control("Keelhold", SERVICE_CONTROL_PAUSE, &err));
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  EXPECT_TRUE(control("Keelhold", SERVICE_CONTROL_INTERROGATE));
  EXPECT_TRUE(wait_state("Keelhold", SERVICE_RUNNING));

  // Killed: the manager reads an abort, the telephony service drops its
  // line application and the provider goes down.
  auto pids = pids_of(run_.root() + "/install/Keelhold.exe");
  ASSERT_EQ(pids.size(), 1u);
  kill(pids[0], SIGKILL);
  SERVICE_STATUS st{};
  ASSERT_TRUE(wait_state("Keelhold", SERVICE_STOPPED, &st));
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  ASSERT_TRUE(link_down());

  // Started again, the provider comes up again.
  ASSERT_TRUE(start("Keelhold"));
  ASSERT_TRUE(link_up());

  // The manager restarts (a reboot): Keelhold starts by itself.
  ASSERT_TRUE(plat_ScmShutdown(60000));
  ASSERT_TRUE(link_down());
  ASSERT_TRUE(wait_state("Keelhold", SERVICE_RUNNING));
  ASSERT_TRUE(link_up());

  // Stopped: it releases its line application and the provider shuts down.
  ASSERT_TRUE(control("Keelhold", SERVICE_CONTROL_STOP));
  ASSERT_TRUE(wait_state("Keelhold", SERVICE_STOPPED, &st));
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  ASSERT_TRUE(link_down());
  EXPECT_TRUE(wait_state("TapiSrv", SERVICE_RUNNING));

  // Keelremove deletes it; a second run has nothing to do and says nothing.
  keeltest::Run r = keeltest::run_program(bin_ + "/Keelremove", {}, {{"TLV_TEST_TIMESCALE", "100"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.transcript.find("show"), std::string::npos) << r.transcript;
  SC_HANDLE gone = open("Keelhold");
  EXPECT_EQ(gone, nullptr);
  if (gone) CloseServiceHandle(gone);
  r = keeltest::run_program(bin_ + "/Keelremove", {}, {{"TLV_TEST_TIMESCALE", "100"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.transcript.find("show"), std::string::npos) << r.transcript;
}

// Sockets of this machine in CLOSE-WAIT towards a local port: the PBX
// closed its end and ours was never closed.
int close_wait_sockets_to(int port) {
  std::istringstream in(keeltest::read_file("/proc/net/tcp"));
  std::string line;
  std::getline(in, line);  // the heading
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = remote.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port && state == "08") ++n;
  }
  return n;
}

// Without automatic restart the provider asks to be initialised again once
// its link is lost. The telephony service does it for the line application
// Keelhold holds: the provider is shut down, its socket closed, and started
// again when the PBX is back, with no restart of either service.
TEST_F(KeepAlive, AfterALostLinkTheProviderStartsAgainWhenThePbxReturns) {
  install_tapisrv();
  keelsetup();
  ASSERT_TRUE(start("Keelhold"));
  ASSERT_TRUE(link_up());
  // Only once the provider has started is the link lost.
  ASSERT_NO_FATAL_FAILURE(after_keelholds_start());
  const int port = run_.settings().pbx_port;
  run_.pbx().stop();
  // The provider's end of the lost link is closed, not left in CLOSE-WAIT.
  int waiting = close_wait_sockets_to(port);
  for (int i = 0; i < 6000 && waiting != 0; ++i) {
    std::this_thread::sleep_for(10ms);
    waiting = close_wait_sockets_to(port);
  }
  EXPECT_EQ(waiting, 0) << keeltest::read_file(run_.root() + "/run/tapisrv.log");
  ASSERT_EQ(run_.pbx().start(static_cast<std::uint16_t>(port)), port) << run_.pbx().last_error();
  ASSERT_TRUE(link_up()) << keeltest::read_file(run_.root() + "/run/tapisrv.log");
  EXPECT_TRUE(wait_state("Keelhold", SERVICE_RUNNING));
  EXPECT_TRUE(wait_state("TapiSrv", SERVICE_RUNNING));
  // Keelhold's line application is still the one that holds the provider.
  ASSERT_TRUE(control("Keelhold", SERVICE_CONTROL_STOP));
  ASSERT_TRUE(wait_state("Keelhold", SERVICE_STOPPED));
  EXPECT_TRUE(link_down());
}

TEST_F(KeepAlive, WithoutATelephonyServiceKeelholdStopsWithTapisError) {
  keelsetup();
  ASSERT_TRUE(start("Keelhold"));
  SERVICE_STATUS st{};
  ASSERT_TRUE(wait_state("Keelhold", SERVICE_STOPPED, &st));
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(st.dwServiceSpecificExitCode, static_cast<DWORD>(LINEERR_OPERATIONFAILED));
}

TEST_F(KeepAlive, StoppedAfterTheTelephonyServiceStoppedItEndsCleanly) {
  install_tapisrv();
  keelsetup();
  ASSERT_TRUE(start("Keelhold"));
  ASSERT_TRUE(link_up());
  ASSERT_NO_FATAL_FAILURE(after_keelholds_start());
  ASSERT_TRUE(control("TapiSrv", SERVICE_CONTROL_STOP));
  ASSERT_TRUE(wait_state("TapiSrv", SERVICE_STOPPED));
  ASSERT_TRUE(link_down());
  ASSERT_TRUE(control("Keelhold", SERVICE_CONTROL_STOP));
  SERVICE_STATUS st{};
  ASSERT_TRUE(wait_state("Keelhold", SERVICE_STOPPED, &st));
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  // The telephony service was not started again to take the release.
  EXPECT_TRUE(wait_state("TapiSrv", SERVICE_STOPPED))
      << keeltest::read_file(run_.root() + "/run/tapisrv.log") << keeltest::read_file(run_.root() + "/run/keelhold.log");
}

TEST_F(KeepAlive, TheProvidersConfigurationReadsFromTheRunningProviderAndSaves) {
  install_tapisrv();
  keelsetup();
  ASSERT_TRUE(start("Keelhold"));
  ASSERT_TRUE(link_up());
  // The provider's UI library, here a test one under its name, runs in this
  // process; its blocks reach the provider inside the telephony service.
  std::string why;
  ASSERT_EQ(host::place_provider(bin_, "readall_ui.so", "TLV_TSPUI.so", &why), 0) << why;
  ASSERT_EQ(lineConfigProvider(nullptr, provider_id_), 0);
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TapiClientTest", 0, KEY_READ, &k), ERROR_SUCCESS);
  auto dword = [&](const char *name) {
    DWORD v = 0xFFFFFFFF, type = 0, size = sizeof(v);
    RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE *>(&v), &size);
    return v;
  };
  char ip[32] = {};
  DWORD type = 0, size = sizeof(ip) - 1;
  RegQueryValueExA(k, "readall_pbxip", nullptr, &type, reinterpret_cast<BYTE *>(ip), &size);
  EXPECT_EQ(dword("query_result"), 0u);
  EXPECT_GT(dword("lines"), 0u) << "the size query answered from the running provider";
  EXPECT_EQ(dword("readall_result"), 0u);
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(dword("readall_port"), static_cast<DWORD>(run_.settings().pbx_port));
  EXPECT_EQ(dword("save_result"), 0u);
  RegCloseKey(k);
  // The save, read back from the registry.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, host::kSettingsKey, 0, KEY_READ, &k), ERROR_SUCCESS);
  char level[16] = {};
  size = sizeof(level) - 1;
  EXPECT_EQ(RegQueryValueExA(k, "loglevel", nullptr, &type, reinterpret_cast<BYTE *>(level), &size), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_STREQ(level, "1111111");
}

// A telephony service that never answers: its program never reaches the
// manager, which gives up on it only after a long time.
class SlowTelephony : public KeepAlive {
protected:
  void make_slow_tapisrv() {
    install_tapisrv();
    fs::create_symlink(bin_ + "/scm_testsvc", run_.root() + "/install/Silent.exe");
    SC_HANDLE svc = open("TapiSrv");
    ASSERT_NE(svc, nullptr);
    const std::string path = "\"" + run_.root() + "/install/Silent.exe\" nodispatch";
    ASSERT_TRUE(ChangeServiceConfigA(svc, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, path.c_str(),
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    CloseServiceHandle(svc);
  }
};

TEST_F(SlowTelephony, TheTenMinuteWaitForTapiEndsWithATimeOut) {
  // 600 s become 600 ms in Keelhold; the manager's own wait is not scaled.
  setenv("TLV_TEST_TIMESCALE", "1000", 1);
  make_slow_tapisrv();
  keelsetup();
  ASSERT_TRUE(start("Keelhold"));
  SERVICE_STATUS st{};
  ASSERT_TRUE(wait_state("Keelhold", SERVICE_STOPPED, &st));
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_TIMEOUT));
}

TEST_F(SlowTelephony, AStopDuringTheWaitForTapiIsHonouredAtOnce) {
  make_slow_tapisrv();
  keelsetup();
  ASSERT_TRUE(start("Keelhold"));
  ASSERT_TRUE(wait_state("Keelhold", SERVICE_RUNNING));
  DWORD err = 0;
  ASSERT_TRUE(control("Keelhold", SERVICE_CONTROL_STOP, &err)) << "error " << err;
  SERVICE_STATUS st{};
  ASSERT_TRUE(wait_state("Keelhold", SERVICE_STOPPED, &st));
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
}

} // namespace
