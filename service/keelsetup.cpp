// Keelsetup: creates the keep-alive service Keelhold, pointing at the
// service program in the provider's installation folder. Run by the
// installer; a failure is told in a message box and ends with -1.
#include "plat/services.h"
#include "windows.h"

#include <cstdio>
#include <cstring>

namespace {

const char kCaption[] = "Keelsetup";
const char kCommonKey[] = "SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common";
// A Windows path holds at most MAX_PATH - 1 characters.
const size_t kMaxServicePath = 259;

void report(const char *prefix, DWORD error) {
  char text[128];
  std::snprintf(text, sizeof(text), "%s ErrorNo[%d]", prefix, static_cast<int>(error));
  MessageBoxA(nullptr, text, kCaption, MB_OK);
}

int keelsetup() {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCommonKey, 0, KEY_QUERY_VALUE, &key);
  // The registry calls return their error rather than setting the last
  // error, so the code they return is the one reported.
  if (rc != ERROR_SUCCESS) {
    report("Keelsetup RegOpenKeyEx ", static_cast<DWORD>(rc));
    return -1;
  }
  // One byte more than the value may fill, so that a value stored without
  // its terminating zero still ends in one.
  char folder[MAX_PATH + 1] = {};
  DWORD size = MAX_PATH;
  DWORD type = 0;
  rc = RegQueryValueExA(key, "instpath", nullptr, &type, reinterpret_cast<BYTE *>(folder), &size);
  if (rc != ERROR_SUCCESS) {
    RegCloseKey(key);
    report("Keelsetup RegQueryValueEx ", static_cast<DWORD>(rc));
    return -1;
  }
  if (type != REG_SZ) {
    RegCloseKey(key);
    report("Keelsetup RegQueryValueEx[DataType] ", ERROR_INVALID_DATA);
    return -1;
  }
  folder[size < sizeof(folder) ? size : sizeof(folder) - 1] = '\0';
  rc = RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    report("Keelsetup RegCloseKey ", static_cast<DWORD>(rc));
    return -1;
  }

  char path[MAX_PATH * 2];
  const int len = std::snprintf(path, sizeof(path), "\"%s\\%s%s\"", folder, "Keelhold", ".exe");
  if (len < 0 || static_cast<size_t>(len) > kMaxServicePath) {
    // A cut path would name another program; the service is not created.
    report("Keelsetup  CreateService ", ERROR_FILENAME_EXCED_RANGE);
    return -1;
  }

  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (!manager) {
    report("Keelsetup OpenScManager ", GetLastError());
    return -1;
  }
  // The service runs as the network service account: it needs no more, and
  // the installation folder it is started from is writable by that account.
  SC_HANDLE service = CreateServiceA(manager, "Keelhold", "Keelhold", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, path, nullptr, nullptr, nullptr,
                                     "NT AUTHORITY\\NetworkService", nullptr);
  if (!service) {
    const DWORD error = GetLastError();
    if (error != ERROR_SERVICE_EXISTS) {
      CloseServiceHandle(manager);
      report("Keelsetup  CreateService ", error);
      return -1;
    }
  } else {
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return 1;
}

} // namespace

int main() {
  plat_UseTestTimescale();
  return keelsetup();
}
