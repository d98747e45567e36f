/*
 * Keeps one error number per thread, shared by the Win32 and Winsock last-error calls.
 */
#include "win32/errors.h"

namespace {
thread_local DWORD t_last_error = 0;
}

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }
int WSAGetLastError() { return static_cast<int>(t_last_error); }
void WSASetLastError(int code) { t_last_error = static_cast<DWORD>(code); }
