// Registry reflection: nothing is reflected, so disabling and enabling it
// succeed on any open key and change nothing.
#include "win32/registry.h"
#include "win32/registry_reflection.h"

namespace {
// An open key answers a query of its values' count.
LONG check_open(HKEY h) {
  if (!h) return ERROR_INVALID_HANDLE;
  DWORD values = 0;
  LONG rc = RegQueryInfoKeyA(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr);
  return rc == ERROR_ACCESS_DENIED ? ERROR_SUCCESS : rc; // open, only without the right to read
}
} // namespace

LONG RegDisableReflectionKey(HKEY hBase) { return check_open(hBase); }
LONG RegEnableReflectionKey(HKEY hBase) { return check_open(hBase); }
LONG RegQueryReflectionKey(HKEY hBase, BOOL *bIsReflectionDisabled) {
  LONG rc = check_open(hBase);
  if (rc == ERROR_SUCCESS && bIsReflectionDisabled) *bIsReflectionDisabled = FALSE;
  return rc;
}
