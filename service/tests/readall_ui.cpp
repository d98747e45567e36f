// A UI library for the keep-alive tests in place of the real one: its
// provider configuration reads everything from the running provider and
// saves the log level, keeping what it saw in the registry for the test.
#include <tspi.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vtsp_dlgdata.h"

namespace {
const char kTestKey[] = "SOFTWARE\\TapiClientTest";

void put_dword(const char *name, DWORD v) {
  HKEY k;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof v);
  RegCloseKey(k);
}

void put_text(const char *name, const std::string &v) {
  HKEY k;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(v.c_str()), static_cast<DWORD>(v.size() + 1));
  RegCloseKey(k);
}
} // namespace

extern "C" LONG TSPIAPI TUISPI_providerConfig(TUISPIDLLCALLBACK cb, HWND, DWORD dwPermanentProviderID) {
  DWORD counts[4] = {};
  LONG rc = cb(dwPermanentProviderID, TUISPIDLL_OBJECT_PROVIDERID, counts, sizeof counts);
  put_dword("query_result", static_cast<DWORD>(rc));
  put_dword("lines", counts[0]);
  const DWORD lines = counts[0], ext = counts[1];
  const DWORD size = lines && ext ? lines * 224 + ext * 72 + 1360 : lines ? lines * 224 + 1432 : 71280;
  auto *d = static_cast<VTSP_DLGDATA *>(std::calloc(1, size));
  d->wFunc = VTSP_DLGFUNC_READALL;
  d->dwSize = size;
  d->dwPermanentProviderID = dwPermanentProviderID;
  rc = cb(dwPermanentProviderID, TUISPIDLL_OBJECT_PROVIDERID, d, size);
  put_dword("readall_result", static_cast<DWORD>(rc));
  put_text("readall_pbxip", std::string(d->pbxipaddress, strnlen(d->pbxipaddress, sizeof d->pbxipaddress)));
  put_dword("readall_port", d->pbxport);
  d->wFunc = VTSP_DLGFUNC_SAVELOGLEVEL;
  d->dwlog_level = 127;
  rc = cb(dwPermanentProviderID, TUISPIDLL_OBJECT_PROVIDERID, d, size);
  put_dword("save_result", static_cast<DWORD>(rc));
  std::free(d);
  return 0;
}
