// TapiSrv's service frame: the dispatcher, the control handler and the
// status it reports. It never scales its clock: the providers it hosts
// count real time.
#include "tapisrv.h"

#include <plat/ui.h>

#include <unistd.h>

#include <cstdio>

namespace {

// Runs the telephony service under the service control manager. service_main opens the client
// socket, reports that it is running and sleeps on an event; the control handler sets that event,
// and service_main then does the whole shutdown.
const char kServiceName[] = "TapiSrv";
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
HANDLE g_stop = nullptr;

void report(DWORD state, DWORD exit_code = NO_ERROR) {
  g_status.dwCurrentState = state;
  // Stop requests are accepted only while running, by which time g_stop exists for the handler to
  // set.
  g_status.dwControlsAccepted =
      (state == SERVICE_RUNNING) ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  g_status.dwWin32ExitCode = exit_code;
  g_status.dwCheckPoint = (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ? 1 : 0;
  g_status.dwWaitHint = g_status.dwCheckPoint ? 5000 : 0;
  SetServiceStatus(g_status_handle, &g_status);
}

void WINAPI handler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    report(SERVICE_STOP_PENDING);
    SetEvent(g_stop);
    return;
  }
  // Other controls are answered by repeating the last status.
  SetServiceStatus(g_status_handle, &g_status);
}

void WINAPI service_main(DWORD, LPSTR *) {
  g_status_handle = RegisterServiceCtrlHandlerA(kServiceName, handler);
  if (!g_status_handle) return;
  report(SERVICE_START_PENDING);
  // A manual-reset event stays set, so a stop that arrives before the wait is not lost.
  g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!g_stop || !tapisrv::start_clients()) {
    std::fprintf(stderr, "tapisrv: cannot serve clients\n");
    report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  tapisrv::start_keeper();
  // Reported once the socket is listening, so a client that waits for this state can connect.
  report(SERVICE_RUNNING);
  std::fprintf(stderr, "tapisrv: running (process %d)\n", static_cast<int>(getpid()));
  WaitForSingleObject(g_stop, INFINITE);
  tapisrv::stop_clients();
  tapisrv::stop_keeper();
  CloseHandle(g_stop);
  std::fprintf(stderr, "tapisrv: stopped\n");
  report(SERVICE_STOPPED);
}

} // namespace

int main() {
  plat_UiHeadless();
  SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>(kServiceName), service_main}, {nullptr, nullptr}};
  // Fails when the program is started by hand, outside the service manager.
  if (!StartServiceCtrlDispatcherA(table)) {
    std::fprintf(stderr, "tapisrv: a service, started by the service control manager (error %lu)\n",
                 static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  return 0;
}
