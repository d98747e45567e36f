// Registry access: single values read and written for the provider.
#include "vtsp_registry.h"

// The registry functions return their status instead of setting the
// thread's last error; the status is the detail that belongs to the failure,
// and it is left as the last error too for callers that look there.
static DWORD reg_detail(LONG status) {
  DWORD d = (status != ERROR_SUCCESS) ? (DWORD)status : GetLastError();
  SetLastError(d);
  return d;
}

static int reg_fail(VTSP_ERRCODE c, LONG status, VTSP_ERRCODE *code, DWORD *detail) {
  if (code) *code = c;
  if (detail) *detail = reg_detail(status);
  return VTSP_NG;
}

// Opens, reads and checks the type. The value's bytes are in the buffer even
// when the type turns out wrong.
static int reg_query(HKEY root, const char *subkey, const char *name, DWORD want_type, BYTE *buf, DWORD *len,
                     VTSP_ERRCODE *code, DWORD *detail) {
  HKEY key = NULL;
  LONG st = RegOpenKeyExA(root, subkey, 0, KEY_QUERY_VALUE, &key);
  if (st != ERROR_SUCCESS) return reg_fail(VTSP_ERR_REG_OPEN, st, code, detail);

  DWORD type = REG_NONE;
  DWORD size = len ? *len : 0;
  st = RegQueryValueExA(key, name, NULL, &type, buf, &size);
  if (st != ERROR_SUCCESS) {
    RegCloseKey(key);
    return reg_fail(VTSP_ERR_REG_QUERY, st, code, detail);
  }
  if (len) *len = size;
  if (type != want_type) {
    RegCloseKey(key);
    return reg_fail(VTSP_ERR_REG_TYPE, ERROR_SUCCESS, code, detail);
  }
  st = RegCloseKey(key);
  if (st != ERROR_SUCCESS) return reg_fail(VTSP_ERR_REG_CLOSE, st, code, detail);
  return VTSP_OK;
}

static int reg_set(HKEY root, const char *subkey, const char *name, DWORD type, const BYTE *data, DWORD len,
                   VTSP_ERRCODE *code, DWORD *detail) {
  HKEY key = NULL;
  LONG st = RegOpenKeyExA(root, subkey, 0, KEY_SET_VALUE, &key);
  if (st != ERROR_SUCCESS) return reg_fail(VTSP_ERR_REG_OPEN, st, code, detail);
  st = RegSetValueExA(key, name, 0, type, data, len);
  if (st != ERROR_SUCCESS) {
    RegCloseKey(key);
    return reg_fail(VTSP_ERR_REG_SET, st, code, detail);
  }
  st = RegCloseKey(key);
  if (st != ERROR_SUCCESS) return reg_fail(VTSP_ERR_REG_CLOSE, st, code, detail);
  return VTSP_OK;
}

int com_QueryRegSZData(HKEY root, const char *subkey, const char *name, char *buf, DWORD *len, VTSP_ERRCODE *code,
                       DWORD *detail) {
  if (!buf || !len || *len == 0) return reg_fail(VTSP_ERR_REG_QUERY, ERROR_INVALID_PARAMETER, code, detail);
  DWORD cap = *len;
  int rc = reg_query(root, subkey, name, REG_SZ, (BYTE *)buf, len, code, detail);
  if (rc != VTSP_OK) return rc;
  // A text without its NUL is terminated right after its bytes; one that
  // fills the buffer to the last byte without a NUL does not fit.
  if (*len < cap) {
    buf[*len] = '\0';
  } else if (buf[cap - 1] != '\0') {
    buf[cap - 1] = '\0';
    return reg_fail(VTSP_ERR_REG_QUERY, ERROR_MORE_DATA, code, detail);
  }
  return VTSP_OK;
}

int com_QueryRegDWData(HKEY root, const char *subkey, const char *name, DWORD *buf, DWORD *len, VTSP_ERRCODE *code,
                       DWORD *detail) {
  if (!buf || !len) return reg_fail(VTSP_ERR_REG_QUERY, ERROR_INVALID_PARAMETER, code, detail);
  return reg_query(root, subkey, name, REG_DWORD, (BYTE *)buf, len, code, detail);
}

int com_SetRegSZData(HKEY root, const char *subkey, const char *name, const char *text, DWORD len,
                     VTSP_ERRCODE *code, DWORD *detail) {
  return reg_set(root, subkey, name, REG_SZ, (const BYTE *)text, len, code, detail);
}

int com_SetRegDWData(HKEY root, const char *subkey, const char *name, DWORD value, DWORD len, VTSP_ERRCODE *code,
                     DWORD *detail) {
  if (len > sizeof(value)) len = sizeof(value);
  return reg_set(root, subkey, name, REG_DWORD, (const BYTE *)&value, len, code, detail);
}
