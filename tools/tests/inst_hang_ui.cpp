// A UI library for TLV_INST's tests, placed as the test provider's UI
// library: it installs without asking, and its removal never returns while
// the test's key says "hang", so TAPI's removal outlives the worker's wait.
#include <tspi.h>
#include <windows.h>

#include <unistd.h>

extern "C" {

LONG TSPIAPI TUISPI_providerInstall(TUISPIDLLCALLBACK, HWND, DWORD) { return 0; }

LONG TSPIAPI TUISPI_providerRemove(TUISPIDLLCALLBACK, HWND, DWORD) {
  HKEY k = nullptr;
  DWORD hang = 0, type = 0, size = sizeof hang;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\InstTest", 0, KEY_QUERY_VALUE, &k) == ERROR_SUCCESS) {
    RegQueryValueExA(k, "hang", nullptr, &type, reinterpret_cast<BYTE *>(&hang), &size);
    RegCloseKey(k);
  }
  while (hang) pause();
  return 0;
}

} // extern "C"
