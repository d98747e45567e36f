// The helpers the transfer, conference and completion handlers share: one
// completion per request, the calls a request's links name, freeing a call a
// refused request made, and the completion table's lock.
#include "transfer_calls.h"

#include "event_outgoing.h"
#include "vtsp_calltbl.h"
#include "vtsp_lock.h"

#include <cstring>

void rcv_xfer_CompleteOnce(const VTSP_EVLINE &L, DWORD reqid, LONG result) {
  if (reqid == 0) return;
  bool done = false;
  com_EveryEntry(rcv_evt::First(L), [&](VTSP_CALLTBL *, DWORD, VTSP_CALLTBLENTRY &e) {
    if (e.hdCall == 0 || e.dwRequestID != reqid || e.callreq_state == PBRQNONE) return;
    done = done || (e.callreq_state & VTSP_PBRQ_DONE) != 0;
    e.callreq_state |= VTSP_PBRQ_DONE;
  });
  if (!done) rcv_evt_Complete(reqid, result);
}

void rcv_xfer_EndMarks(const VTSP_EVLINE &L, DWORD reqid) {
  if (reqid == 0 || reqid == VTSP_REQID_CMD) return;
  com_EveryEntry(rcv_evt::First(L), [&](VTSP_CALLTBL *, DWORD, VTSP_CALLTBLENTRY &e) {
    if (e.hdCall == 0 || e.dwRequestID != reqid || e.callreq_state == PBRQNONE) return;
    e.dwRequestID = 0;
    e.callreq_state = PBRQNONE;
  });
}

int rcv_xfer_Linked(const VTSP_EVLINE &L, LONGLONG link, VTSP_CALLTBL **page, DWORD *idx, const char *what) {
  const VTSP_CALLHNDL hd = (VTSP_CALLHNDL)(DWORD)link;
  if (rcv_calltbl_linecall(L.call, L.port, hd, page, idx) == 0) return 0;
  rcv_SetErr(G_tsp_rcverrcode, G_tsp_rcverrdetail, "%s %d  %s call handle 0x%08x names no call of port %s ", __FILE__,
             __LINE__, what, hd, L.port);
  return -1;
}

void rcv_xfer_EndMade(const VTSP_EVLINE &L, VTSP_CALLTBL *page, DWORD idx, DWORD marker) {
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  const LONGLONG hd = e->hdCall;
  // Once an event named the call the events own it. TAPI closes the call
  // its request failed to make: until then it stays, IDLE.
  if (hd == 0 || e->dwCallStates != marker) return;
  rcv_EndFailedCall(page, idx);
  com_UnlinkCall(rcv_evt::First(L), hd);
}

bool rcv_CmpTblTake() {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_COMPTBL, "", VTSP_LOCKWAIT_INFINITE, &c, &d) == 0) return true;
  rcv_SetErr(c, d, "%s %d  com_ShiteiSemLock TABLE NAME=%s ", __FILE__, __LINE__, VTSP_LOCK_COMPTBL);
  return false;
}

void rcv_CmpTblGive() {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_ShiteiSemUnLock(VTSP_LOCK_COMPTBL, "", &c, &d) != 0)
    rcv_ErrLog(c, d, "%s %d  com_ShiteiSemUnLock TABLE NAME=%s ", __FILE__, __LINE__, VTSP_LOCK_COMPTBL);
}

bool rcv_CmpTblAnswer(const BYTE *code) { return rcv_SameCode("CC", code); }
bool rcv_CmpTblEvent(const BYTE *code) { return rcv_SameCode("UC", code); }
