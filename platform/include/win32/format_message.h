// FormatMessageA: the system's texts for the error codes the platform
// returns, and a module's message table. A module carries its table as
// one export under the name TLV_MESSAGES (see TLV_MESSAGE_TABLE), found
// through its handle (a library loaded as a data file will do).
#pragma once

#include "errors.h"
#include "types.h"

#include <cstdarg>

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

#ifndef LANG_NEUTRAL
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_NEUTRAL 0x00
#endif
#ifndef MAKELANGID
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#endif

#ifndef ERROR_MR_MID_NOT_FOUND
#define ERROR_MR_MID_NOT_FOUND 317L
#endif
#ifndef ERROR_RESOURCE_TYPE_NOT_FOUND
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#endif

typedef struct TLV_MESSAGE {
  DWORD id;
  const char *text; // as a message compiler leaves it: ends with "\r\n"
} TLV_MESSAGE;

typedef struct TLV_MESSAGETABLE {
  const TLV_MESSAGE *messages;
  DWORD count;
} TLV_MESSAGETABLE;

#define TLV_MESSAGES_EXPORT "TLV_MESSAGES"
#define TLV_MESSAGE_TABLE(messages, count)                                                                    \
  extern "C" __attribute__((visibility("default"))) const TLV_MESSAGETABLE TLV_MESSAGES = {messages, count}

// Inserts: %1 to %99 (strings, from Arguments as an array of DWORD_PTR with
// FORMAT_MESSAGE_ARGUMENT_ARRAY, else from the va_list), %% and %n; with
// FORMAT_MESSAGE_IGNORE_INSERTS they stay as they are. Returns the length
// written without the NUL, 0 on failure (ERROR_MR_MID_NOT_FOUND for an
// unknown message, ERROR_INSUFFICIENT_BUFFER for a buffer too small).
DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                     DWORD nSize, va_list *Arguments);

#ifndef UNICODE
#define FormatMessage FormatMessageA
#endif
