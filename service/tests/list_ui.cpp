// A UI library for the TAPI client tests: it refuses to install while the
// test asks it to, and its configuration entries send a block through
// TAPI's callback (and blocks TAPI must refuse) and keep what came back in
// the registry for the test.
#include <tspi.h>
#include <windows.h>

#include <unistd.h>

#include <cstring>
#include <vector>

namespace {
const char kTestKey[] = "SOFTWARE\\TapiClientTest";

HKEY test_key() {
  HKEY k = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  return k;
}

void put(const char *name, const void *data, DWORD size, DWORD type) {
  HKEY k = test_key();
  RegSetValueExA(k, name, 0, type, static_cast<const BYTE *>(data), size);
  RegCloseKey(k);
}

void put_dword(const char *name, DWORD v) { put(name, &v, sizeof v, REG_DWORD); }

LONG exchange(TUISPIDLLCALLBACK cb, DWORD_PTR object, DWORD type) {
  unsigned char block[24] = {};
  const unsigned long long mine = reinterpret_cast<unsigned long long>(block);
  std::memcpy(block + 8, &mine, 8);
  LONG rc = cb(object, type, block, sizeof block);
  put_dword("result", static_cast<DWORD>(rc));
  put("block", block, sizeof block, REG_BINARY);
  put("caller_block", &mine, sizeof mine, REG_BINARY);
  put_dword("caller_pid", static_cast<DWORD>(getpid()));
  // Blocks TAPI refuses: none, empty and too large.
  std::vector<unsigned char> big(512 * 1024);
  put_dword("result_null", static_cast<DWORD>(cb(object, type, nullptr, 24)));
  put_dword("result_empty", static_cast<DWORD>(cb(object, type, block, 0)));
  put_dword("result_big", static_cast<DWORD>(cb(object, type, big.data(), static_cast<DWORD>(big.size()))));
  return rc;
}
} // namespace

extern "C" {

LONG TSPIAPI TUISPI_providerInstall(TUISPIDLLCALLBACK, HWND, DWORD dwPermanentProviderID) {
  HKEY k = test_key();
  DWORD refuse = 0, type = 0, size = sizeof(refuse);
  RegQueryValueExA(k, "refuse", nullptr, &type, reinterpret_cast<BYTE *>(&refuse), &size);
  RegCloseKey(k);
  put_dword("install_asked", dwPermanentProviderID);
  return refuse ? LINEERR_OPERATIONFAILED : 0;
}

LONG TSPIAPI TUISPI_providerRemove(TUISPIDLLCALLBACK, HWND, DWORD) { return 0; }

LONG TSPIAPI TUISPI_providerConfig(TUISPIDLLCALLBACK cb, HWND, DWORD dwPermanentProviderID) {
  return exchange(cb, dwPermanentProviderID, TUISPIDLL_OBJECT_PROVIDERID);
}

LONG TSPIAPI TUISPI_lineConfigDialog(TUISPIDLLCALLBACK cb, DWORD dwDeviceID, HWND, LPCWSTR) {
  return exchange(cb, dwDeviceID, TUISPIDLL_OBJECT_LINEID);
}

} // extern "C"
