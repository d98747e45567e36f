// The registry keys of the devices that the builds read and fill: a key is
// opened for reading and setting values, or made when it is missing. The
// telephony service's account is granted only read, set value and create
// sub-key on the product key, so full access would be refused.
#include "vtsp_req.h"

static const REGSAM kDeviceKeyAccess = KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

int req_RegOpenOrCreate(const char *subkey, HKEY *key, BOOL *created) {
  *created = FALSE;
  *key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, kDeviceKeyAccess, key) == ERROR_SUCCESS) return 0;
  DWORD disposition = 0;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, kDeviceKeyAccess, nullptr, key,
                      &disposition) != ERROR_SUCCESS) {
    *key = nullptr;
    return -1;
  }
  *created = TRUE;
  return 0;
}

int req_RegGetDW(HKEY key, const char *name, DWORD *value) {
  DWORD type = 0, v = 0, len = sizeof(v);
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&v), &len) != ERROR_SUCCESS) return -1;
  if (type != REG_DWORD || len != sizeof(v)) return -1;
  *value = v;
  return 0;
}

int req_RegSetDW(HKEY key, const char *name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof(value)) ==
                 ERROR_SUCCESS
             ? 0
             : -1;
}

int req_RegGetSZ(HKEY key, const char *name, char *buf, DWORD size) {
  if (size == 0) return -1;
  memset(buf, 0, size);
  DWORD type = 0, len = size;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(buf), &len) != ERROR_SUCCESS) {
    buf[0] = '\0';
    return -1;
  }
  if (type != REG_SZ) {
    buf[0] = '\0';
    return -1;
  }
  // A text that fills the buffer without its NUL is cut to fit.
  buf[size - 1] = '\0';
  return 0;
}

int req_RegSetSZ(HKEY key, const char *name, const char *text) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text), (DWORD)strlen(text) + 1) ==
                 ERROR_SUCCESS
             ? 0
             : -1;
}
