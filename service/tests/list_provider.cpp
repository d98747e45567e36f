// A provider for the TAPI client tests: it names its UI library, counts its
// starts and ends in the registry, and answers a UI library's block with the
// service's process ID and the block's address in the service.
#include <tspi.h>
#include <windows.h>

#include <unistd.h>

#include <cstring>

namespace {
// Answers the provider entry points with fixed results and does no line work: one interface
// version, two lines, no phones. Init, shutdown, install and remove go through count, which keeps
// the totals under this registry key, where another process can read them. list_ui.cpp spells the
// same key for its own results.
const char kTestKey[] = "SOFTWARE\\TapiClientTest";

// A value not yet present leaves n at 0, so the first call stores 1. If the key cannot be opened,
// the count is skipped and the caller still returns 0.
void count(const char *value) {
  HKEY k;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != 0) return;
  DWORD n = 0, type = 0, size = sizeof(n);
  RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<BYTE *>(&n), &size);
  ++n;
  RegSetValueExA(k, value, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&n), sizeof(n));
  RegCloseKey(k);
}
} // namespace

extern "C" {

LONG TSPIAPI TSPI_lineNegotiateTSPIVersion(DWORD, DWORD dwLowVersion, DWORD dwHighVersion, LPDWORD lpdwTSPIVersion) {
  // The offered range must contain 0x20001: 0x10003 to 0x30000 passes, 0x10003 to 0x20000 is
  // refused with the output unwritten.
  if (dwLowVersion > 0x20001 || dwHighVersion < 0x20001) return LINEERR_INCOMPATIBLEAPIVERSION;
  *lpdwTSPIVersion = 0x20001;
  return 0;
}

LONG TSPIAPI TSPI_providerEnumDevices(DWORD, LPDWORD lpdwNumLines, LPDWORD lpdwNumPhones, HPROVIDER, LINEEVENT,
                                      PHONEEVENT) {
  *lpdwNumLines = 2;
  *lpdwNumPhones = 0;
  return 0;
}

LONG TSPIAPI TSPI_providerInit(DWORD, DWORD, DWORD, DWORD, DWORD_PTR, DWORD_PTR, ASYNC_COMPLETION,
                               LPDWORD lpdwTSPIOptions) {
  if (lpdwTSPIOptions) *lpdwTSPIOptions = 0;
  count("inits");
  return 0;
}

LONG TSPIAPI TSPI_providerShutdown(DWORD, DWORD) {
  count("shutdowns");
  return 0;
}

LONG TSPIAPI TSPI_providerUIIdentify(LPWSTR lpszUIDLLName) {
  static const char16_t name[] = u"list_ui.dll";
  // The size is in bytes and includes the terminator: 12 units of 2 bytes, 24 in all.
  std::memcpy(lpszUIDLLName, name, sizeof name);
  return 0;
}

LONG TSPIAPI TSPI_providerInstall(HWND, DWORD) {
  count("installs");
  return 0;
}

LONG TSPIAPI TSPI_providerRemove(HWND, DWORD) {
  count("removes");
  return 0;
}

// Overwrites the caller's block in place: process ID at 0, object at 4, address at 8, type at 16.
// Bytes 20 to 23 stay as they came.
LONG TSPIAPI TSPI_providerGenericDialogData(DWORD_PTR dwObjectID, DWORD dwObjectType, LPVOID lpParams, DWORD dwSize) {
  if (dwSize < 24) return LINEERR_INVALPARAM;
  auto *b = static_cast<unsigned char *>(lpParams);
  const DWORD pid = static_cast<DWORD>(getpid());
  const unsigned long long addr = reinterpret_cast<unsigned long long>(lpParams);
  const DWORD object = static_cast<DWORD>(dwObjectID);
  std::memcpy(b, &pid, 4);
  std::memcpy(b + 4, &object, 4);
  std::memcpy(b + 8, &addr, 8);
  std::memcpy(b + 16, &dwObjectType, 4);
  return 0;
}

} // extern "C"
