// Keelhold: a service whose only job is to hold a TAPI line application open
// while it runs, so that the telephony service keeps the provider loaded and
// its link to the PBX up when no telephony application runs.
#include "plat/services.h"
#include "tapi.h"
#include "windows.h"

#include <mutex>

namespace {

const char kServiceName[] = "Keelhold";
const DWORD kTapiWaitMs = 600000;

HINSTANCE g_instance = nullptr;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
HANDLE g_stop_event = nullptr;
HANDLE g_ready_event = nullptr;
HANDLE g_failed_event = nullptr;

// The service's status has one owner: every report is made under this
// lock, so the states reach the manager in the order they were decided, and
// none follows STOPPED (a stop control crossing the service's own end finds
// it stopped).
std::mutex g_status_lock;
DWORD g_state = SERVICE_STOPPED;
bool g_stopped_reported = false;
// report_status's state for "the current state again".
const DWORD kCurrentState = 0;

// The line application is written by the TAPI thread and released by the
// stop routine, which may run on the manager's control thread at the same
// time: both go through this lock. A stop that comes while lineInitialize
// is still running leaves the release to the TAPI thread.
//
// The lock also guards the events' lifetime. The stop event is signalled
// under it and closed under it. The ready and failed events belong to the
// TAPI thread as long as it runs (it may answer after the service has
// ended, on a stop or a time-out): whichever of the service's end and the
// thread's end comes last closes them.
std::mutex g_tapi_lock;
HLINEAPP g_line_app = 0;
bool g_stopping = false;
LONG g_tapi_error = 0;
bool g_tapi_running = false;
bool g_service_ended = false;

void stop_routine();

// Reports a state (or kCurrentState again) with the controls it accepts; a
// service-specific code is reported under ERROR_SERVICE_SPECIFIC_ERROR.
bool report_status(DWORD state, DWORD win32_exit, DWORD specific_exit, DWORD check_point, DWORD wait_hint) {
  bool ok = true;
  {
    std::lock_guard<std::mutex> lock(g_status_lock);
    if (g_stopped_reported) return true;
    if (state == kCurrentState) state = g_state;
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = state;
    st.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    st.dwWin32ExitCode = specific_exit ? ERROR_SERVICE_SPECIFIC_ERROR : win32_exit;
    st.dwServiceSpecificExitCode = specific_exit;
    st.dwCheckPoint = check_point;
    st.dwWaitHint = wait_hint;
    g_state = state;
    g_stopped_reported = state == SERVICE_STOPPED;
    ok = SetServiceStatus(g_status_handle, &st);
  }
  if (!ok) stop_routine();
  return ok;
}

// Shared with the setup library: the current state of a service, when the
// manager, the service and its status can all be reached.
bool query_service_state(const char *name, DWORD *state) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, GENERIC_EXECUTE);
  if (!manager) return false;
  SC_HANDLE service = OpenServiceA(manager, name, SERVICE_QUERY_STATUS);
  bool ok = false;
  if (service) {
    SERVICE_STATUS st{};
    if (QueryServiceStatus(service, &st)) {
      *state = st.dwCurrentState;
      ok = true;
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return ok;
}

void stop_routine() {
  DWORD tapisrv_state = 0;
  const bool known = query_service_state("TapiSrv", &tapisrv_state);
  {
    std::lock_guard<std::mutex> lock(g_tapi_lock);
    g_stopping = true;
    if (g_line_app) {
      // Released only while the telephony service still runs; a stopped
      // one has dropped it already.
      if (known && tapisrv_state == SERVICE_RUNNING) lineShutdown(g_line_app);
      g_line_app = 0;
    }
    if (g_stop_event) SetEvent(g_stop_event);
  }
}

void CALLBACK line_callback(DWORD, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

DWORD WINAPI tapi_thread(LPVOID) {
  HLINEAPP app = 0;
  DWORD devices = 0;
  const LONG rc = lineInitialize(&app, g_instance, line_callback, kServiceName, &devices);
  HANDLE ready, failed;
  {
    std::lock_guard<std::mutex> lock(g_tapi_lock);
    if (rc == 0 && g_stopping) {
      // The service is stopping already: nobody else will release it.
      lineShutdown(app);
    } else if (rc == 0) {
      g_line_app = app;
    } else {
      g_tapi_error = rc;
    }
    ready = g_ready_event;
    failed = g_failed_event;
  }
  // Open until this thread has said it is done with them.
  SetEvent(rc == 0 ? ready : failed);
  bool close_events;
  {
    std::lock_guard<std::mutex> lock(g_tapi_lock);
    g_tapi_running = false;
    close_events = g_service_ended;
  }
  if (close_events) {
    CloseHandle(ready);
    CloseHandle(failed);
  }
  return rc == 0 ? 1 : 0;
}

void WINAPI control_handler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    report_status(SERVICE_STOP_PENDING, NO_ERROR, 0, 1, 5000);
    stop_routine();
    return;
  }
  report_status(kCurrentState, NO_ERROR, 0, 0, 0);
}

// The stop event (manual reset), the ready and failed events (auto reset).
// Those made are kept for close_events also when one fails.
bool make_events() {
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE ready = stop ? CreateEventA(nullptr, FALSE, FALSE, nullptr) : nullptr;
  HANDLE failed = ready ? CreateEventA(nullptr, FALSE, FALSE, nullptr) : nullptr;
  const DWORD error = GetLastError();
  {
    std::lock_guard<std::mutex> lock(g_tapi_lock);
    g_stop_event = stop;
    g_ready_event = ready;
    g_failed_event = failed;
  }
  SetLastError(error);
  return failed != nullptr;
}

void set_tapi_running(bool running) {
  std::lock_guard<std::mutex> lock(g_tapi_lock);
  g_tapi_running = running;
}

// The service's end: the stop event is closed; the ready and failed events
// too unless the TAPI thread still runs, which then closes them itself.
void close_events() {
  HANDLE own[3] = {nullptr, nullptr, nullptr};
  {
    std::lock_guard<std::mutex> lock(g_tapi_lock);
    g_service_ended = true;
    own[0] = g_stop_event;
    g_stop_event = nullptr;
    if (!g_tapi_running) {
      own[1] = g_ready_event;
      own[2] = g_failed_event;
      g_ready_event = g_failed_event = nullptr;
    }
  }
  for (HANDLE e : own)
    if (e) CloseHandle(e);
}

void WINAPI service_main(DWORD, LPSTR *) {
  DWORD exit_code = NO_ERROR;
  DWORD specific = 0;
  g_status_handle = RegisterServiceCtrlHandlerA(kServiceName, control_handler);
  if (!g_status_handle) {
    exit_code = GetLastError();
  } else if (!report_status(SERVICE_START_PENDING, NO_ERROR, 0, 1, 5000)) {
    exit_code = GetLastError();
  } else if (!make_events()) {
    exit_code = GetLastError();
  } else if (!report_status(SERVICE_RUNNING, NO_ERROR, 0, 0, 0)) {
    exit_code = GetLastError();
  } else {
    set_tapi_running(true);
    HANDLE thread = CreateThread(nullptr, 0, tapi_thread, nullptr, 0, nullptr);
    if (!thread) {
      exit_code = GetLastError();
      set_tapi_running(false);
    } else {
      CloseHandle(thread);
      // A stop during the wait for TAPI is honoured at once.
      HANDLE waits[] = {g_ready_event, g_failed_event, g_stop_event};
      const DWORD w = WaitForMultipleObjects(3, waits, FALSE, kTapiWaitMs);
      if (w == WAIT_OBJECT_0) {
        WaitForSingleObject(g_stop_event, INFINITE);
      } else if (w == WAIT_OBJECT_0 + 1) {
        stop_routine();
        std::lock_guard<std::mutex> lock(g_tapi_lock);
        specific = static_cast<DWORD>(g_tapi_error);
      } else if (w == WAIT_OBJECT_0 + 2) {
        // Stopped before TAPI answered: the TAPI thread releases what it gets.
      } else if (w == WAIT_TIMEOUT) {
        stop_routine();
        exit_code = ERROR_TIMEOUT;
      } else {
        exit_code = GetLastError();
      }
    }
  }
  close_events();
  if (g_status_handle) report_status(SERVICE_STOPPED, exit_code, specific, 0, 0);
}

} // namespace

int main() {
  plat_UseTestTimescale();
  g_instance = reinterpret_cast<HINSTANCE>(GetModuleHandleA(nullptr));
  SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>(kServiceName), service_main}, {nullptr, nullptr}};
  StartServiceCtrlDispatcherA(table);
  return 1;
}
