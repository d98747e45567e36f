// The end of a request whose answer never came (the receive thread's
// time-out handler and the parts of it other request families reach).
#pragma once

#include <tspi.h>

// Ends a phone request (codes "22" to "28", "35", "36", "38" to "3A") whose
// answer never came, as its failed answer would: no line count is touched,
// the phone entry stops waiting for it. port: the request's port text.
void rcv_TimeOutPhoneRequest(const char *code, const char *port, DWORD reqid);

// Outcome numbers of the time-out's closing trace record.
#define VTSP_TO_LOCK_VEXT 1
#define VTSP_TO_LOCK_EXT 2
#define VTSP_TO_LOCK_TRK 3
#define VTSP_TO_BADPORT 4
#define VTSP_TO_REQID 5
#define VTSP_TO_UNCOMPLETE 6
#define VTSP_TO_NOCALL 7
#define VTSP_TO_NOREQUEST 8
#define VTSP_TO_HANDLE 9
#define VTSP_TO_DIGITS 11
#define VTSP_TO_LINKED 12
#define VTSP_TO_CALL 18
