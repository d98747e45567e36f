// A service program for the installation tools' tests. Its first argument
// (from the image path) chooses what it does, its second is its name:
//   normal  runs until stopped (also without arguments, as Keelhold)
//   slow    half a second start pending, and as long stop pending
//   stuck   runs, and once asked to stop stays stop pending
//   probe   tries what a service of the product may and may not do under
//           its account (third argument: the installation folder), and
//           stops with the set of what it was allowed as its exit code:
//           1 the product key's values, 2 the Log folder, 4 the TspTrace
//           folder, 8 Keelhold.exe, 16 the maker key outside the product
//           key, 32 the product key's access list, 64 the folder's
#include "windows.h"

#include <unistd.h>

#include <string>

namespace {

std::string g_mode = "normal", g_name = "Keelhold", g_folder;
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
HANDLE g_stop = nullptr;

void report(DWORD state, DWORD accepted, DWORD wait_hint = 0) {
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = accepted;
  g_status.dwWaitHint = wait_hint;
  SetServiceStatus(g_handle, &g_status);
}

void WINAPI handler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    report(SERVICE_STOP_PENDING, 0, 1000);
    if (g_mode != "stuck" || control == SERVICE_CONTROL_SHUTDOWN) SetEvent(g_stop);
    return;
  }
  SetServiceStatus(g_handle, &g_status);
}

bool set_value(const char *key) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &k) != ERROR_SUCCESS) return false;
  DWORD v = 1;
  LONG rc = RegSetValueExA(k, "probe", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof v);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS;
}

bool write_file(const std::string &path, DWORD disposition) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

bool widen_list(const std::string &name, SE_OBJECT_TYPE type) {
  PACL old = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoA(name.c_str(), type, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old, nullptr, &sd) !=
      ERROR_SUCCESS)
    return false;
  EXPLICIT_ACCESS_A ea;
  BuildExplicitAccessWithNameA(&ea, const_cast<LPSTR>("Everyone"), GENERIC_ALL, GRANT_ACCESS, 3);
  PACL acl = nullptr;
  bool ok = SetEntriesInAclA(1, &ea, old, &acl) == ERROR_SUCCESS;
  std::string n = name;
  ok = ok && SetNamedSecurityInfoA(n.data(), type, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr) ==
                 ERROR_SUCCESS;
  LocalFree(acl);
  LocalFree(sd);
  return ok;
}

DWORD probe() {
  DWORD allowed = 0;
  if (set_value("SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common")) allowed |= 1;
  if (write_file(g_folder + "\\Log\\probe.txt", CREATE_ALWAYS)) allowed |= 2;
  if (write_file(g_folder + "\\TspTrace\\probe.txt", CREATE_ALWAYS)) allowed |= 4;
  if (write_file(g_folder + "\\Keelhold.exe", OPEN_EXISTING)) allowed |= 8;
  if (set_value("SOFTWARE\\Varnok\\Z7ADADI")) allowed |= 16;
  if (widen_list("MACHINE\\SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP", SE_REGISTRY_WOW64_64KEY)) allowed |= 32;
  if (widen_list(g_folder, SE_FILE_OBJECT)) allowed |= 64;
  return allowed;
}

void WINAPI service_main(DWORD, LPSTR *) {
  g_handle = RegisterServiceCtrlHandlerA(g_name.c_str(), handler);
  g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (g_mode == "probe") {
    DWORD allowed = probe();
    report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
    g_status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    g_status.dwServiceSpecificExitCode = allowed;
    report(SERVICE_STOPPED, 0);
    return;
  }
  if (g_mode == "slow") {
    report(SERVICE_START_PENDING, 0, 1000);
    usleep(500000);
  }
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  WaitForSingleObject(g_stop, INFINITE);
  if (g_mode == "slow") usleep(500000);
  report(SERVICE_STOPPED, 0);
}

} // namespace

int main(int argc, char **argv) {
  if (argc > 1) g_mode = argv[1];
  if (argc > 2) g_name = argv[2];
  if (argc > 3) g_folder = argv[3];
  SERVICE_TABLE_ENTRYA table[] = {{g_name.data(), service_main}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
