// TAPI 2.x base definitions: version, the application-side handles, the
// string formats and the variable-size string structure that the other TAPI
// headers build on.
//
// The structures carry the fields up to TAPI 2.2: the provider reports the
// TAPI 2.x fixed sizes (LINEDEVCAPS 268, LINECALLINFO 324 ...) and so must
// the layouts here. TAPI 3.x additions are left out on purpose.
//
// Windows declares TAPI structures byte-packed; every structure below holds
// only 32-bit fields (or structures of them), so natural alignment gives the
// same offsets and sizes without unaligned access.
#pragma once

#include "../win32/types.h"

#ifndef TAPI_CURRENT_VERSION
#define TAPI_CURRENT_VERSION 0x00020002
#endif

#ifndef GUID_DEFINED
#define GUID_DEFINED
typedef struct _GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
} GUID;
#endif
static_assert(sizeof(GUID) == 16);

// Application-side handles are 32-bit values, also in 64-bit processes.
typedef DWORD HCALL, *LPHCALL;
typedef DWORD HLINE, *LPHLINE;
typedef DWORD HPHONE, *LPHPHONE;
typedef DWORD HLINEAPP, *LPHLINEAPP;
typedef DWORD HPHONEAPP, *LPHPHONEAPP;
typedef HICON *LPHICON;

#define TAPIMAXDESTADDRESSSIZE 80
#define TAPIMAXAPPNAMESIZE 40
#define TAPIMAXCALLEDPARTYSIZE 40
#define TAPIMAXCOMMENTSIZE 80
#define TAPIMAXDEVICECLASSSIZE 40
#define TAPIMAXDEVICEIDSIZE 40

#define STRINGFORMAT_ASCII 0x00000001
#define STRINGFORMAT_DBCS 0x00000002
#define STRINGFORMAT_UNICODE 0x00000003
#define STRINGFORMAT_BINARY 0x00000004

typedef struct varstring_tag {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwStringFormat;
  DWORD dwStringSize;
  DWORD dwStringOffset;
} VARSTRING, *LPVARSTRING;
static_assert(sizeof(VARSTRING) == 24);
