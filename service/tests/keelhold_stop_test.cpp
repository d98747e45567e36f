// Keelhold's service functions in this process, with the manager's side and
// TAPI played by the test: the order of the states it reports, and the
// lifetime of its events when a stop and the TAPI thread's answer cross.
#include <dlfcn.h>

#include "plat/services.h"
#include "tapi.h"
#include "windows.h"

#include <mutex>

#define main keelhold_main
#include "../keelhold.cpp"
#undef main

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

namespace {

// What the fakes saw and what they are told.
std::mutex G_m;
std::condition_variable G_cv;
LPHANDLER_FUNCTION G_handler = nullptr;
std::vector<DWORD> G_reported;        // states, in the order reported
LONG G_lineInitResult = 0;            // lineInitialize's answer
bool G_holdSignal = false;            // hold the TAPI thread's signal until released
bool G_signalHeld = false;            // the TAPI thread waits in its signal
bool G_signalDone = false;            // and has signalled
std::vector<HANDLE> G_closed;         // handles closed
std::vector<HANDLE> G_setAfterClose;  // events signalled after they were closed

// The service's ready and failed events, taken when it reports RUNNING
// (made before, signalled only after).
HANDLE G_watchReady = nullptr, G_watchFailed = nullptr;

bool IsTapiEvent(HANDLE h) { return h != nullptr && (h == G_watchReady || h == G_watchFailed); }

template <typename F> F Next(F self) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(self), &info) == 0 || info.dli_sname == nullptr) return nullptr;
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, info.dli_sname));
}

} // namespace

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR, LPHANDLER_FUNCTION handler) {
  std::lock_guard<std::mutex> lock(G_m);
  G_handler = handler;
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(1);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS status) {
  std::lock_guard<std::mutex> lock(G_m);
  G_reported.push_back(status->dwCurrentState);
  if (status->dwCurrentState == SERVICE_RUNNING) {
    G_watchReady = g_ready_event;
    G_watchFailed = g_failed_event;
  }
  G_cv.notify_all();
  return TRUE;
}

// The telephony service as seen by the stop routine: running.
SC_HANDLE OpenSCManagerA(LPCSTR, LPCSTR, DWORD) { return reinterpret_cast<SC_HANDLE>(1); }
SC_HANDLE OpenServiceA(SC_HANDLE, LPCSTR, DWORD) { return reinterpret_cast<SC_HANDLE>(2); }
BOOL QueryServiceStatus(SC_HANDLE, LPSERVICE_STATUS status) {
  *status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
  return TRUE;
}
BOOL CloseServiceHandle(SC_HANDLE) { return TRUE; }

LONG WINAPI lineInitialize(LPHLINEAPP app, HINSTANCE, LINECALLBACK, LPCSTR, LPDWORD devices) {
  std::lock_guard<std::mutex> lock(G_m);
  *app = 77;
  *devices = 1;
  return G_lineInitResult;
}
LONG WINAPI lineShutdown(HLINEAPP) { return 0; }

BOOL SetEvent(HANDLE h) {
  static auto real = Next(&SetEvent);
  {
    std::unique_lock<std::mutex> lock(G_m);
    if (G_holdSignal && IsTapiEvent(h)) {
      G_signalHeld = true;
      G_cv.notify_all();
      G_cv.wait_for(lock, std::chrono::seconds(20), [] { return !G_holdSignal; });
    }
    if (std::find(G_closed.begin(), G_closed.end(), h) != G_closed.end()) {
      G_setAfterClose.push_back(h);
      G_signalDone = G_signalDone || IsTapiEvent(h);
      G_cv.notify_all();
      return FALSE;
    }
  }
  BOOL ok = real(h);
  std::lock_guard<std::mutex> lock(G_m);
  G_signalDone = G_signalDone || IsTapiEvent(h);
  G_cv.notify_all();
  return ok;
}

BOOL CloseHandle(HANDLE h) {
  static auto real = Next(&CloseHandle);
  {
    std::lock_guard<std::mutex> lock(G_m);
    if (IsTapiEvent(h)) G_closed.push_back(h);
    G_cv.notify_all();
  }
  return real(h);
}

namespace {

// Both TAPI events end closed, once each, whoever closes them last.
bool EachTapiEventClosedOnce() {
  return G_watchReady != nullptr && std::count(G_closed.begin(), G_closed.end(), G_watchReady) == 1 &&
         std::count(G_closed.begin(), G_closed.end(), G_watchFailed) == 1;
}

class KeelholdStop : public ::testing::Test {
protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(G_m);
    G_handler = nullptr;
    G_reported.clear();
    G_closed.clear();
    G_setAfterClose.clear();
    G_holdSignal = G_signalHeld = G_signalDone = false;
    G_watchReady = G_watchFailed = nullptr;
    g_line_app = 0;
    g_stopping = false;
    g_tapi_error = 0;
    g_tapi_running = false;
    g_service_ended = false;
    g_stopped_reported = false;
  }

  // Runs the service's main function on a thread of its own, as the
  // dispatcher does.
  void StartService() {
    main_ = std::thread([] { service_main(0, nullptr); });
  }
  void JoinService() {
    if (main_.joinable()) main_.join();
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(G_m);
      G_holdSignal = false;
      G_cv.notify_all();
    }
    JoinService();
  }

  template <typename P> bool WaitFor(P pred) {
    std::unique_lock<std::mutex> lock(G_m);
    return G_cv.wait_for(lock, std::chrono::seconds(20), pred);
  }

  void Control(DWORD code) {
    LPHANDLER_FUNCTION handler;
    {
      std::lock_guard<std::mutex> lock(G_m);
      handler = G_handler;
    }
    ASSERT_NE(handler, nullptr);
    handler(code);
  }

  std::vector<DWORD> Reported() {
    std::lock_guard<std::mutex> lock(G_m);
    return G_reported;
  }

  std::thread main_;
};

// The TAPI thread's answer comes while a stop ends the service: the event
// it signals is not closed under it, and each event is closed once.
TEST_F(KeelholdStop, AStopCrossingTapisAnswerClosesTheEventsOnlyAfterTheSignal) {
  {
    std::lock_guard<std::mutex> lock(G_m);
    G_lineInitResult = 0;
    G_holdSignal = true;
  }
  // The events are made before RUNNING is reported; the thread signals
  // after it.
  StartService();
  ASSERT_TRUE(WaitFor([] { return G_signalHeld; }));
  Control(SERVICE_CONTROL_STOP);
  JoinService();
  {
    std::lock_guard<std::mutex> lock(G_m);
    G_holdSignal = false;
    G_cv.notify_all();
  }
  ASSERT_TRUE(WaitFor([] { return G_signalDone; }));
  EXPECT_TRUE(WaitFor(EachTapiEventClosedOnce));
  std::lock_guard<std::mutex> lock(G_m);
  EXPECT_TRUE(G_setAfterClose.empty());
  EXPECT_EQ(G_reported, (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING,
                                            SERVICE_STOPPED}));
}

// A stop control that reaches the handler after the service has reported
// STOPPED (TAPI failed meanwhile) reports nothing more: STOPPED is last.
TEST_F(KeelholdStop, NothingIsReportedAfterStopped) {
  {
    std::lock_guard<std::mutex> lock(G_m);
    G_lineInitResult = LINEERR_OPERATIONFAILED;
  }
  StartService();
  JoinService();
  Control(SERVICE_CONTROL_STOP);
  Control(SERVICE_CONTROL_INTERROGATE);
  EXPECT_TRUE(WaitFor(EachTapiEventClosedOnce));
  EXPECT_EQ(Reported(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOPPED}));
}

} // namespace
