// Registry access of the provider: one value per call; the key is opened and
// closed each time, nothing is cached, no key is ever created.
#pragma once

#include "vtsp_defs.h"

// Reads a REG_SZ value. *len: the buffer size in, the bytes read out. The
// text read is always NUL-terminated inside the buffer; a value that leaves
// no room for its NUL fails (0x7002). A value of another type fails with
// 0x7004 after its bytes have been copied.
int com_QueryRegSZData(HKEY root, const char *subkey, const char *name, char *buf, DWORD *len, VTSP_ERRCODE *code,
                       DWORD *detail);

// Reads a REG_DWORD value (*len 4).
int com_QueryRegDWData(HKEY root, const char *subkey, const char *name, DWORD *buf, DWORD *len, VTSP_ERRCODE *code,
                       DWORD *detail);

// Sets a REG_SZ value of len bytes (the caller decides whether the NUL is
// counted).
int com_SetRegSZData(HKEY root, const char *subkey, const char *name, const char *text, DWORD len,
                     VTSP_ERRCODE *code, DWORD *detail);

// Sets a REG_DWORD value (len 4).
int com_SetRegDWData(HKEY root, const char *subkey, const char *name, DWORD value, DWORD len, VTSP_ERRCODE *code,
                     DWORD *detail);
