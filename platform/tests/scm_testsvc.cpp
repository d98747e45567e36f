// A service program for the manager's tests. Its first argument (from the
// image path) chooses what it does:
//   normal      runs until stopped; pause and user controls are not accepted
//   nodispatch  never connects to the manager
//   exit        connects, reports running, then ends without reporting stopped
//   held        as normal, but stays start-pending until the file testsvc.go
//               appears beside the manager's logs (a start a busy machine
//               keeps waiting, for as long as the test wants)
// It writes its account and process id beside the manager's logs.
#include "plat/platform.h"
#include "windows.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string g_name = "TestSvc";
std::string g_mode = "normal";
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
HANDLE g_stop = nullptr;

void report(DWORD state, DWORD accepted) {
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = accepted;
  SetServiceStatus(g_status_handle, &g_status);
}

void WINAPI handler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    report(SERVICE_STOP_PENDING, 0);
    SetEvent(g_stop);
    return;
  }
  SetServiceStatus(g_status_handle, &g_status);
}

void WINAPI service_main(DWORD argc, LPSTR *argv) {
  g_status_handle = RegisterServiceCtrlHandlerA(g_name.c_str(), handler);
  g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  {
    std::string path = plat_RootDir() + "/run/testsvc.info";
    if (FILE *f = std::fopen(path.c_str(), "w")) {
      const char *account = std::getenv("TLV_SERVICE_ACCOUNT");
      std::fprintf(f, "pid %d\naccount %s\nargc %lu\nargv0 %s\n", static_cast<int>(getpid()), account ? account : "",
                   static_cast<unsigned long>(argc), argc ? argv[0] : "");
      for (DWORD i = 1; i < argc; ++i) std::fprintf(f, "arg %s\n", argv[i]);
      std::fclose(f);
    }
  }
  if (g_mode == "held") {
    const std::string gate = plat_RootDir() + "/run/testsvc.go";
    while (access(gate.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  if (g_mode == "exit") _exit(3);
  WaitForSingleObject(g_stop, INFINITE);
  CloseHandle(g_stop);
  g_status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
  g_status.dwServiceSpecificExitCode = 42;
  report(SERVICE_STOPPED, 0);
}

} // namespace

int main(int argc, char **argv) {
  if (argc > 1) g_mode = argv[1];
  if (argc > 2) g_name = argv[2];
  if (g_mode == "nodispatch") {
    for (;;) pause();
  }
  SERVICE_TABLE_ENTRYA table[] = {{g_name.data(), service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) return 1;
  return 0;
}
