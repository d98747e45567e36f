// Keelremove: stops and deletes the keep-alive service Keelhold. Run by the
// installer; failures are told only in message boxes, the exit code is
// always 1.
#include "plat/services.h"
#include "windows.h"

#include <cstdio>

namespace {

const char kCaption[] = "Keelremove";

void report(const char *prefix, DWORD error) {
  char text[256];
  std::snprintf(text, sizeof(text), "%s ErrorNo[%d]", prefix, static_cast<int>(error));
  MessageBoxA(nullptr, text, kCaption, MB_OK);
}

int keelremove() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (!manager) {
    report("Keelremove OpenScManager ", GetLastError());
    MessageBoxA(nullptr, "OpenSCManager Error", kCaption, MB_OK);
    return 1;
  }
  SC_HANDLE service = OpenServiceA(manager, "Keelhold", SERVICE_ALL_ACCESS);
  if (!service) {
    // Nothing to remove is no failure; any other reason (no elevation) is
    // told, and the service stays as it is.
    const DWORD error = GetLastError();
    if (error != ERROR_SERVICE_DOES_NOT_EXIST) {
      report("Keelremove OpenService ", error);
      MessageBoxA(nullptr, "OpenService Error", kCaption, MB_OK);
    }
    CloseServiceHandle(manager);
    return 1;
  }
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status)) {
    report("Keelremove QueryServiceStatus ", GetLastError());
    MessageBoxA(nullptr, "QueryServiceStatus Error", kCaption, MB_OK);
  } else {
    if (status.dwCurrentState != SERVICE_STOPPED) {
      ControlService(service, SERVICE_CONTROL_STOP, &status);
      Sleep(2000);
    }
    if (!DeleteService(service)) {
      report("Keelremove DeleteService ", GetLastError());
      MessageBoxA(nullptr, "DeleteService Error", kCaption, MB_OK);
    }
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return 1;
}

} // namespace

int main() {
  plat_UseTestTimescale();
  return keelremove();
}
