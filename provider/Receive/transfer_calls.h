// What the transfer, conference and completion answers and events share: the
// mark of a request an event already completed, the calls a request's links
// name, and the completion table's lock, which always comes before a line's.
// Receive thread only.
#pragma once

#include "call_events.h"
#include "vtsp_calltbl.h"

// Pending-request kinds the transfer and conference handlers look for.
#ifndef PBRQCONFERENCE
#define PBRQCONFERENCE 7
#endif
#ifndef PBRQSETUPCONFERENCE
#define PBRQSETUPCONFERENCE 21
#endif
#ifndef PBRQCOMPLETECALL
#define PBRQCOMPLETECALL 5
#endif


// The pending kind without the mark.
inline DWORD rcv_xfer_Kind(const VTSP_CALLTBLENTRY *e) { return e->callreq_state & ~VTSP_PBRQ_DONE; }
// Completes reqid once: every call of the line carrying it is marked done.
void rcv_xfer_CompleteOnce(const VTSP_EVLINE &L, DWORD reqid, LONG result);
// The request is over: no call of the line carries it any more. Events may
// have moved a call it marked on, or taken the link to it, so every call is
// looked at, not only the linked ones; a request TAPI made on one of them
// has its own ID and stays.
void rcv_xfer_EndMarks(const VTSP_EVLINE &L, DWORD reqid);
// The call a link of the line names, for what is TAPI's requests' own (their
// answers, a request an event completed first): a call kept for TAPI's drop
// too. The events take their calls through rcv_out_CallOfHandle, which
// passes such a call over. -1 with the error record filled.
int rcv_xfer_Linked(const VTSP_EVLINE &L, LONGLONG link, VTSP_CALLTBL **page, DWORD *idx, const char *what);
// Ends a call the request made while it still carries its marker (IDLE
// until TAPI closes it; freed when TAPI never held it); every link of the
// line's calls to it is cleared.
void rcv_xfer_EndMade(const VTSP_EVLINE &L, VTSP_CALLTBL *page, DWORD idx, DWORD marker);

// "COMPTBL": false (error record filled) when it cannot be taken.
bool rcv_CmpTblTake();
void rcv_CmpTblGive();
// Answers and events that change the completion table: the dispatchers take
// "COMPTBL" before the line's lock for them.
bool rcv_CmpTblAnswer(const BYTE *code);
bool rcv_CmpTblEvent(const BYTE *code);
