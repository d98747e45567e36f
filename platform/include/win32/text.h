// Text family: conversions between the ANSI code page and UTF-16. The ANSI
// code page (CP_ACP) is UTF-8 unless the environment variable TLV_ACP names
// another one (932 for Japanese Shift-JIS); plat_SetACP overrides it.
#pragma once

#include "errors.h"
#include "types.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_UTF7 65000
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

#define WC_COMPOSITECHECK 0x00000200
#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_NO_BEST_FIT_CHARS 0x00000400

#ifndef ERROR_NO_UNICODE_TRANSLATION
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#endif

// cbMultiByte / cchWideChar of -1: the input is NUL-terminated and the NUL is
// converted too. An output size of 0 asks for the size needed. Undecodable
// input becomes U+FFFD unless MB_ERR_INVALID_CHARS is given.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);
// Characters the code page cannot hold become the default character ("?"
// unless lpDefaultChar gives one) and *lpUsedDefaultChar is set.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);
UINT GetACP();
UINT GetOEMCP();

// Sets the ANSI code page of this process (65001 or 932, or any code page
// iconv knows as "CP<n>"); 0 goes back to the environment's choice.
void plat_SetACP(UINT code_page);
