// sc: the service control manager's command-line program, in Windows'
// syntax: sc query <name>, sc qc <name>, sc start <name> [args], sc stop
// <name>, sc delete <name>. Exit code 0 on success; a failure prints the
// Windows error number and ends with 1 (exit codes are 8 bits here).
#include "windows.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *state_name(DWORD s) {
  switch (s) {
  case SERVICE_STOPPED: return "STOPPED";
  case SERVICE_START_PENDING: return "START_PENDING";
  case SERVICE_STOP_PENDING: return "STOP_PENDING";
  case SERVICE_RUNNING: return "RUNNING";
  case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
  case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
  case SERVICE_PAUSED: return "PAUSED";
  }
  return "UNKNOWN";
}

// The interactive flag may be set beside either type, so it is masked off before the comparison:
// 0x110 is looked up as 0x10 and named WIN32_OWN_PROCESS, while the callers still print the
// unmasked number.
const char *type_name(DWORD t) {
  switch (t & ~static_cast<DWORD>(SERVICE_INTERACTIVE_PROCESS)) {
  case SERVICE_WIN32_OWN_PROCESS: return "WIN32_OWN_PROCESS";
  case SERVICE_WIN32_SHARE_PROCESS: return "WIN32_SHARE_PROCESS";
  }
  return "UNKNOWN";
}

// Only the three start types that a service process can have are named; the driver start types 0
// and 1 come out as UNKNOWN.
const char *start_name(DWORD s) {
  switch (s) {
  case SERVICE_AUTO_START: return "AUTO_START";
  case SERVICE_DEMAND_START: return "DEMAND_START";
  case SERVICE_DISABLED: return "DISABLED";
  }
  return "UNKNOWN";
}

const char *error_name(DWORD e) {
  switch (e) {
  case SERVICE_ERROR_IGNORE: return "IGNORE";
  case SERVICE_ERROR_NORMAL: return "NORMAL";
  case SERVICE_ERROR_SEVERE: return "SEVERE";
  case SERVICE_ERROR_CRITICAL: return "CRITICAL";
  }
  return "UNKNOWN";
}

// Shared by query, start and stop. The name is printed as the user typed it, and the casts make
// each number fit its %lu or %lx whatever type DWORD is.
void print_status(const char *name, const SERVICE_STATUS &s) {
  std::printf("\nSERVICE_NAME: %s\n", name);
  std::printf("        TYPE               : %-2lx  %s\n", static_cast<unsigned long>(s.dwServiceType),
              type_name(s.dwServiceType));
  std::printf("        STATE              : %lu  %s\n", static_cast<unsigned long>(s.dwCurrentState),
              state_name(s.dwCurrentState));
  std::string accepts;
  // Each of the three bits adds one word, set or not, so a service that accepts nothing but a stop
  // shows as (STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN).
  if (s.dwControlsAccepted & SERVICE_ACCEPT_STOP) accepts += "STOPPABLE";
  else accepts += "NOT_STOPPABLE";
  accepts += (s.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE) ? ", PAUSABLE" : ", NOT_PAUSABLE";
  accepts += (s.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) ? ", ACCEPTS_SHUTDOWN" : ", IGNORES_SHUTDOWN";
  std::printf("                                (%s)\n", accepts.c_str());
  std::printf("        WIN32_EXIT_CODE    : %lu  (0x%lx)\n", static_cast<unsigned long>(s.dwWin32ExitCode),
              static_cast<unsigned long>(s.dwWin32ExitCode));
  std::printf("        SERVICE_EXIT_CODE  : %lu  (0x%lx)\n", static_cast<unsigned long>(s.dwServiceSpecificExitCode),
              static_cast<unsigned long>(s.dwServiceSpecificExitCode));
  std::printf("        CHECKPOINT         : 0x%lx\n", static_cast<unsigned long>(s.dwCheckPoint));
  std::printf("        WAIT_HINT          : 0x%lx\n", static_cast<unsigned long>(s.dwWaitHint));
}

// The code and the system's text for it, as Windows' sc prints them.
int failed(const char *what, DWORD err) {
  // Without the ignore-inserts flag a system text holding %1 would look for arguments, and none
  // are passed here. The fixed result 1 lets callers report and set the exit code in one
  // statement.
  char text[512] = "";
  if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, text, sizeof text,
                     nullptr) == 0)
    std::snprintf(text, sizeof text, "(no text for this code)\n");
  std::printf("[SC] %s FAILED %lu:\n\n%s", what, static_cast<unsigned long>(err), text);
  return 1;
}

int usage() {
  std::fprintf(stderr, "usage: sc query|qc|start|stop|delete <service name> [arguments]\n");
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) return usage();
  const std::string cmd = argv[1];
  const char *name = argv[2];
  // Each command asks for the rights it uses, so a refusal shows up at the open. start needs the
  // status right as well, because it queries the service after starting it. An unknown command
  // ends here, before the manager is contacted.
  DWORD access = 0;
  const char *api = "OpenService";
  if (cmd == "query") access = SERVICE_QUERY_STATUS;
  else if (cmd == "qc") access = SERVICE_QUERY_CONFIG;
  else if (cmd == "start") access = SERVICE_START | SERVICE_QUERY_STATUS;
  else if (cmd == "stop") access = SERVICE_STOP | SERVICE_QUERY_STATUS;
  else if (cmd == "delete") access = DELETE;
  else return usage();
  SC_HANDLE mgr = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!mgr) return failed("OpenSCManager", GetLastError());
  SC_HANDLE svc = OpenServiceA(mgr, name, access);
  if (!svc) {
    // The error is saved first because closing the manager handle may replace the thread's last
    // error.
    DWORD err = GetLastError();
    CloseServiceHandle(mgr);
    return failed(api, err);
  }
  int rc = 0;
  SERVICE_STATUS st{};
  if (cmd == "query") {
    if (QueryServiceStatus(svc, &st)) print_status(name, st);
    else rc = failed("QueryServiceStatus", GetLastError());
  } else if (cmd == "qc") {
    DWORD need = 0;
    // The first call has no buffer and is expected to fail; it is made for the size it leaves in
    // need. If need stays 0, the second call is skipped and the error reported below is the first
    // call's. The strings that c points to lie inside buf, so buf has to outlive the printing.
    QueryServiceConfigA(svc, nullptr, 0, &need);
    std::vector<char> buf(need ? need : 1);
    auto *c = reinterpret_cast<LPQUERY_SERVICE_CONFIGA>(buf.data());
    if (need && QueryServiceConfigA(svc, c, need, &need)) {
      std::printf("[SC] QueryServiceConfig SUCCESS\n\nSERVICE_NAME: %s\n", name);
      std::printf("        TYPE               : %-2lx  %s\n", static_cast<unsigned long>(c->dwServiceType),
                  type_name(c->dwServiceType));
      std::printf("        START_TYPE         : %-2lu  %s\n", static_cast<unsigned long>(c->dwStartType),
                  start_name(c->dwStartType));
      std::printf("        ERROR_CONTROL      : %-2lu  %s\n", static_cast<unsigned long>(c->dwErrorControl),
                  error_name(c->dwErrorControl));
      std::printf("        BINARY_PATH_NAME   : %s\n", c->lpBinaryPathName);
      std::printf("        LOAD_ORDER_GROUP   : %s\n", c->lpLoadOrderGroup);
      std::printf("        TAG                : 0\n");
      std::printf("        DISPLAY_NAME       : %s\n", c->lpDisplayName);
      std::printf("        DEPENDENCIES       :");
      // The dependencies are strings laid end to end and closed by an empty one: A, null, B, null,
      // null prints as " A B". A null pointer prints nothing.
      for (const char *d = c->lpDependencies; d && *d; d += std::strlen(d) + 1) std::printf(" %s", d);
      std::printf("\n        SERVICE_START_NAME : %s\n", c->lpServiceStartName);
    } else {
      rc = failed("QueryServiceConfig", GetLastError());
    }
  } else if (cmd == "start") {
    std::vector<LPCSTR> args;
    for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
    // The status is a snapshot taken right after the start was accepted, so it may still say
    // START_PENDING.
    if (StartServiceA(svc, static_cast<DWORD>(args.size()), args.empty() ? nullptr : args.data()) &&
        QueryServiceStatus(svc, &st))
      print_status(name, st);
    else rc = failed("StartService", GetLastError());
  } else if (cmd == "stop") {
    // ControlService fills st itself, so no separate query follows; a service that takes its time
    // shows STOP_PENDING here.
    if (ControlService(svc, SERVICE_CONTROL_STOP, &st)) print_status(name, st);
    else rc = failed("ControlService", GetLastError());
  } else if (cmd == "delete") {
    // Success means marked for deletion. The record goes once the service is stopped and its last
    // handle is closed, which may be the close of svc below.
    if (DeleteService(svc)) std::printf("[SC] DeleteService SUCCESS\n");
    else rc = failed("DeleteService", GetLastError());
  }
  // The branches set rc instead of returning, so both handles are closed whether the command
  // worked or failed.
  CloseServiceHandle(svc);
  CloseServiceHandle(mgr);
  return rc;
}
