// The request time-out: the PBX did not answer the outstanding request in
// time. Whatever waited for the answer is finished as a failed answer would
// finish it: TAPI's request fails once (a digit command ends with its
// event), what the request prepared in the tables is undone and the line's
// count of unanswered requests comes down. The dispatcher then clears the
// outstanding request, so a late answer finds nothing.
#include "request_timeout.h"

#include <cstdio>
#include <cstring>

#include "call_events.h"
#include "path_through.h"
#include "transfer_calls.h"
#include "vtsp_callreq.h"
#include "vtsp_event.h"
#include "vtsp_lock.h"
#include "vtsp_phone.h"
#include "vtsp_trace.h"

namespace {

using rcv_evt::B;

constexpr DWORD kTraceType = 16;
constexpr DWORD kRefused = 0x80000000;

bool Is(const char *code, const char *two) { return code[0] == two[0] && code[1] == two[1]; }

bool InSet(const char *code, const char *const *set) {
  for (const char *const *s = set; *s != nullptr; s++)
    if (Is(code, *s)) return true;
  return false;
}

// Requests whose identifier is TAPI's request ID (or the requester's own).
const char *const kRequestIdCodes[] = {"PT", "LR", "TS", "TE", "TO", "BI", "FR", "22", "23", "24", "25", "26",
                                       "27", "28", "29", "2A", "2B", "2C", "2E", "2F", "30", "31", "35", "36",
                                       "38", "39", "3A", "3B", "3C", "3E", "40", "41", nullptr};
const char *const kPhoneCodes[] = {"22", "23", "24", "25", "26", "27", "28", "35", "36", "38", "39", "3A", nullptr};
// Commands never count as a line's unanswered request.
const char *const kCommandCodes[] = {"GA", "GD", "GT", "MD", "05", "06", nullptr};
// The monitoring commands among them run beside the call's requests and
// mark nothing on it.
const char *const kMonitorCodes[] = {"MD", "05", "06", nullptr};

void Trace(BYTE tag, DWORD id, const DWORD *outcome) {
  BYTE rec[9];
  rec[0] = tag;
  com_PutLE32(rec + 1, id);
  if (outcome != nullptr) com_PutLE32(rec + 5, *outcome);
  com_dtspTraceLog(kTraceType, rec, outcome != nullptr ? 9 : 5);
}

// The outstanding request is over: nothing waits any more.
int Cleared(DWORD outcome) {
  rcv_ClearOutstanding();
  Trace(0x64, VTSP_REQID_NONE, &outcome);
  return 0;
}

// Ends without clearing (the error record says why).
int Failed(DWORD id, DWORD outcome) {
  Trace(0x64, id, &outcome);
  return -1;
}

void Lower(LONG *count) {
  if (count != nullptr && *count > 0) (*count)--;
}

// The line of a request's port text: the row and its kind, or false.
bool PortLine(const char *port, DWORD *kind, DWORD *idx) {
  char text[5] = {};
  memcpy(text, port, 4);
  return rcv_evt_PortRow(text, kind, idx);
}

// ---------------------------------------------------------------------------
// Requests that carry TAPI's request ID.

int RequestIdPath(DWORD id, const char *code, const char *port) {
  DWORD kind = 0, idx = 0;
  if (!PortLine(port, &kind, &idx)) {
    rcv_SetErr(VTSP_ERR_STS_INFORMATION, 0, "%s %d  rcv_Event_TimeOut PORT=%.4s ", __FILE__, __LINE__, port);
    return Failed(id, VTSP_TO_BADPORT);
  }
  // Requests that count nothing on the line end without its lock (the phone
  // entry has its own).
  if (InSet(code, kPhoneCodes)) {
    rcv_TimeOutPhoneRequest(code, port, id);
    return Cleared(VTSP_TO_REQID);
  }
  if (Is(code, "2C")) return Cleared(VTSP_TO_REQID);  // only checked when answered: nothing waits
  if (Is(code, "2E")) {
    // The configuration dialog waits for one of its two events; the ID is
    // not one of TAPI's.
    char name[40];
    snprintf(name, sizeof(name), VTSP_EVT_MONITOREXTNG, (int)id);
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    com_SetEvent(name, &c, &d);
    return Cleared(VTSP_TO_REQID);
  }
  const char *lineport = rcv_LinePort(kind, idx);
  if (!rcv_evt_Lock(lineport))
    return Failed(id, kind == VTSP_EXTK_VEXT ? VTSP_TO_LOCK_VEXT : kind == VTSP_EXTK_EXT ? VTSP_TO_LOCK_EXT
                                                                                     : VTSP_TO_LOCK_TRK);
  // A path-through result that came before this answer belonged to it: the
  // next path-through on the line waits for its own.
  if (Is(code, "PT")) rcv_PathEarlyTake(kind, idx);
  Lower(rcv_LineReqCount(kind, idx));
  // A request TAPI ended when the line closed is not completed again.
  if (rcv_LineHoldsRequest(kind, idx, id)) rcv_evt_Complete(id, LINEERR_OPERATIONFAILED);
  rcv_evt_Unlock(lineport);
  return Cleared(VTSP_TO_REQID);
}

// ---------------------------------------------------------------------------
// The uncomplete-call request: its identifier is the completion ID.

int UncompletePath(DWORD id) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  const VTSP_BASTBL &b = B();
  if (com_ShiteiSemLock(VTSP_LOCK_COMPTBL, "", VTSP_LOCKWAIT_INFINITE, &c, &d) != 0) {
    rcv_SetErr(c, d, "%s %d  com_ShiteiSemLock TABLE NAME=%s ", __FILE__, __LINE__, VTSP_LOCK_COMPTBL);
    return Failed(id, VTSP_TO_UNCOMPLETE);
  }
  DWORD entries = b.ext_portnum + b.MessageWaitingMAX;
  VTSP_CMPTBL *t = G_tsp_cmptblp != nullptr && id >= 1 && id <= entries ? &G_tsp_cmptblp[id - 1] : nullptr;
  // Only an entry that still is this completion and waits for a cancel: a
  // freed one, or one taken again by a complete request still waiting for
  // its answer, is not this request's business.
  const DWORD reqid = t != nullptr && t->dwCompletionID == id ? com_CompletionCancelWaiting(t) : 0;
  if (reqid != 0) {
    if (t->stbl_index < b.ext_portnum && rcv_evt_Lock(G_tsp_exttblp[t->stbl_index].port)) {
      Lower(&G_tsp_exttblp[t->stbl_index].pbx_reqcntE);
      rcv_evt_Unlock(G_tsp_exttblp[t->stbl_index].port);
    }
    t->dwRequestID = 0;
    rcv_evt_Complete(reqid, LINEERR_OPERATIONFAILED);
  } else {
    rcv_ErrLog(VTSP_ERR_STS_INFORMATION, id, "%s %d  rcv_Event_TimeOut COMPLETIONID[%u] not waiting ", __FILE__,
               __LINE__, (unsigned)id);
  }
  if (com_ShiteiSemUnLock(VTSP_LOCK_COMPTBL, "", &c, &d) != 0)
    rcv_ErrLog(c, d, "%s %d  com_ShiteiSemUnLock TABLE NAME=%s ", __FILE__, __LINE__, VTSP_LOCK_COMPTBL);
  return Cleared(VTSP_TO_UNCOMPLETE);
}

// ---------------------------------------------------------------------------
// Requests on a call: the identifier is the call's handle.

bool Marked(DWORD st, DWORD marker) { return st == marker; }

// Ends a call the request made, named by a handle kept on the call, while
// it still carries the request's marker (a call the PBX confirmed belongs
// to the events): IDLE until TAPI closes it, or freed when TAPI never held
// it. The link is dropped with the call. false: a handle that names no
// entry (0x6008 recorded).
bool EndLinked(LONGLONG *link, const VTSP_EVLINE &L) {
  if (*link == 0) return true;
  char kind = 0;
  DWORD row = 0, page = 0, idx = 0;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_dtspDecompoCallHndl((VTSP_CALLHNDL)*link, &kind, &row, &page, &idx, &c, &d) != 0) {
    rcv_SetErr(VTSP_ERR_CALLHNDL, (DWORD)*link, "%s %d  rcv_Event_TimeOut hdCall=0x%08x ", __FILE__, __LINE__,
               (unsigned)*link);
    return false;
  }
  VTSP_CALLTBL *pg = com_dtspCallPage(com_dtspLineChain(kind, row), page);
  if (pg == nullptr) {
    rcv_SetErr(VTSP_ERR_CALLHNDL, (DWORD)*link, "%s %d  rcv_Event_TimeOut hdCall=0x%08x ", __FILE__, __LINE__,
               (unsigned)*link);
    return false;
  }
  // The linked call's line lock is named by its line's table: its entry's
  // port may be rewritten under that lock while this thread looks.
  const char *line = com_dtspHandleLinePort((VTSP_CALLHNDL)*link);
  bool other = line != nullptr && strncmp(line, L.port, 4) != 0;
  if (other && !rcv_evt_Lock(line)) return false;
  VTSP_CALLTBLENTRY &e = pg->entry[idx];
  if (e.hdCall == *link && (e.dwCallStates & VTSP_CALLMARKERS) != 0 && (e.dwCallStates & ~VTSP_CALLMARKERS) == 0) {
    const LONGLONG hd = *link;
    rcv_EndFailedCall(pg, idx);
    *link = 0;
    // The line's other calls let go of it too (the consultation call of a
    // conference names the conference call), so that no link names the
    // next call made in its slot.
    com_UnlinkCall(rcv_evt::First(L), hd);
  }
  if (other) rcv_evt_Unlock(line);
  return true;
}

// The completion entry a complete-call request made on this line.
void FreeCompletion(DWORD reqid, DWORD extrow) {
  if (G_tsp_cmptblp == nullptr) return;
  DWORD entries = B().ext_portnum + B().MessageWaitingMAX;
  for (DWORD i = 0; i < entries; i++) {
    VTSP_CMPTBL &t = G_tsp_cmptblp[i];
    if (t.dwCompletionID != 0 && t.dwRequestID == reqid && t.stbl_index == extrow) {
      bool reserved = t.mode == '0' || t.mode == '1';
      com_CompletionFree(&t);
      if (reserved && extrow < B().ext_portnum) G_tsp_exttblp[extrow].cmp_reqid = 0;
      return;
    }
  }
  rcv_ErrLog(VTSP_ERR_STS_INFORMATION, reqid, "%s %d  rcv_Event_TimeOut no completion entry REQID[%u] ", __FILE__,
             __LINE__, (unsigned)reqid);
}

// Digit commands end with their own event; no TAPI request waits.
void EndDigitCommand(const VTSP_EVLINE &L, VTSP_CALLTBLENTRY *e) {
  bool open = *L.line_state == VTSP_LINE_OPENED && *L.proc != nullptr && e->htCall != 0;
  if (e->callreq_state == PBRQGATHERDIGITS) {
    if (open)
      (*L.proc)(*L.htLine, (HTAPICALL)(intptr_t)e->htCall, LINE_GATHERDIGITS, kRefused, e->dwEndToEndID,
                GetTickCount());
    e->dwEndToEndID = 0;
    e->lpDigitBuf = nullptr;
    e->dwNumDigits = 0;
  } else {
    if (open) (*L.proc)(*L.htLine, (HTAPICALL)(intptr_t)e->htCall, LINE_GENERATE, kRefused, e->dwGenerateE2EID, 0);
    e->dwGenerateE2EID = 0;
  }
  e->callreq_state = PBRQNONE;
  e->dwRequestID = 0;
}

// A TAPI request on the call. false: a linked call's handle named nothing
// (the request is ended all the same; the error record says which).
bool EndCallRequest(const VTSP_EVLINE &L, VTSP_CALLTBL *page, DWORD idx) {
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  // A transfer or conference request an event already completed carries
  // the mark beside its kind: TAPI has its result, only the wait ends.
  const bool done = (e->callreq_state & VTSP_PBRQ_DONE) != 0;
  DWORD st = rcv_xfer_Kind(e);
  DWORD reqid = e->dwRequestID;
  DWORD calls = e->dwCallStates;
  bool ok = true;
  // A make call an event already completed (its dial tone or proceeding)
  // has succeeded: only the wait for its answer ends.
  bool complete = !done && !(st == PBRQMAKECALL && calls != DRBTSP_MKCALL);
  if (complete && (st == PBRQMAKECALL || st == PBRQDIAL) && *L.line_state == VTSP_LINE_OPENED)
    rcv_evt_DialogNotice(L, VTSP_UIMSG_CALLFAIL);
  Lower(rcv_LineReqCount(L.kind, L.idx));
  if (done) {
    // The calls it made are live: nothing of the request is undone.
    rcv_xfer_EndMarks(L, reqid);
    return ok;
  }
  switch (st) {
  case PBRQCOMPLETECALL:
    // The completion table is held ("COMPTBL" before "LINE").
    if (L.kind == VTSP_EXTK_EXT) FreeCompletion(reqid, L.idx);
    break;
  case PBRQCOMPLETETRANSFER:
  case PBRQSETUPCONFERENCE:
    ok = EndLinked(&e->hdConsultCall, L) && ok;
    ok = EndLinked(&e->hdConfCall, L) && ok;
    break;
  case PBRQCONFERENCE:
    ok = EndLinked(&e->hdConfCall, L) && ok;
    break;
  case PBRQPARK:
    e->lpNonDirAddress = nullptr;
    break;
  case PBRQPREPAREADDTOCONFERENCE:
  case PBRQSETUPTRANSFER:
  case PBRQSETUPTRANSFEREX:
    ok = EndLinked(&e->hdConsultCall, L) && ok;
    break;
  default:
    break;
  }
  // The calls an event confirmed, or whose link an event took, carry the
  // request too.
  e->callreq_state = PBRQNONE;
  e->dwRequestID = 0;
  rcv_xfer_EndMarks(L, reqid);
  // The call the request made never came into being (a setup conference
  // without a call names the conference call it made); or an offering
  // failed the make call before its answer was due. TAPI closes it.
  if ((st == PBRQMAKECALL && Marked(calls, DRBTSP_MKCALL)) || (st == PBRQPICKUP && Marked(calls, DRBTSP_PKUP)) ||
      (st == PBRQUNPARK && Marked(calls, DRBTSP_UPARK)) ||
      (st == PBRQSETUPCONFERENCE && Marked(calls, DRBTSP_CONF)) ||
      (st == PBRQMAKECALL && com_MakeCallFailedByOffering(e)))
    rcv_EndFailedCall(page, idx);
  if (complete) rcv_evt_Complete(reqid, LINEERR_OPERATIONFAILED);
  return ok;
}

int CallPath(DWORD id, const char *code, const char *port) {
  char kind = 0;
  DWORD row = 0, page = 0, idx = 0;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  VTSP_CALLTBL *pg = nullptr;
  if (com_dtspDecompoCallHndl(id, &kind, &row, &page, &idx, &c, &d) != 0 ||
      (pg = com_dtspCallPage(com_dtspLineChain(kind, row), page)) == nullptr) {
    rcv_ErrLog(VTSP_ERR_STS_INFORMATION, id, "rcv_Event_TimeOut dwRequestIDエラー[0x%x]", (unsigned)id);
    return Cleared(VTSP_TO_NOCALL);
  }
  DWORD flag = kind == 'E' ? VTSP_EXTK_EXT : kind == 'V' ? VTSP_EXTK_VEXT : VTSP_EXTK_TRK;
  VTSP_EVLINE L;
  if (!rcv_evt_Line(flag, row, &L)) {
    rcv_SetErr(VTSP_ERR_CALLHNDL, id, "%s %d  rcv_Event_TimeOut hdCall=0x%08x ", __FILE__, __LINE__, (unsigned)id);
    return Failed(id, VTSP_TO_HANDLE);
  }
  if (com_ShiteiSemLock(VTSP_LOCK_COMPTBL, "", VTSP_LOCKWAIT_INFINITE, &c, &d) != 0) {
    rcv_SetErr(c, d, "%s %d  com_ShiteiSemLock TABLE NAME=%s ", __FILE__, __LINE__, VTSP_LOCK_COMPTBL);
    return Failed(id, VTSP_TO_HANDLE);
  }
  if (!rcv_evt_Lock(L.port)) {
    com_ShiteiSemUnLock(VTSP_LOCK_COMPTBL, "", &c, &d);
    return Failed(id, flag == VTSP_EXTK_VEXT ? VTSP_TO_LOCK_VEXT : flag == VTSP_EXTK_EXT ? VTSP_TO_LOCK_EXT
                                                                                      : VTSP_TO_LOCK_TRK);
  }
  VTSP_CALLTBLENTRY *e = &pg->entry[idx];
  DWORD outcome = VTSP_TO_CALL;
  bool ok = true;
  if (e->hdCall != (LONGLONG)(LONG)id || e->hdCall == 0) {
    rcv_ErrLog(VTSP_ERR_STS_INFORMATION, id, "rcv_Event_TimeOut dwRequestIDエラー[0x%x]", (unsigned)id);
    outcome = VTSP_TO_NOCALL;
  } else if (e->dwRequestID == 0) {
    // Already finished (its answer or an event came first); a command
    // never counted.
    rcv_ErrLog(VTSP_ERR_STS_INFORMATION, id, "rcv_Event_TimeOut dwRequestIDが要求中ではないので捨てる");
    // A set-up TAPI ended by closing its call: the PBX's silence is its last
    // word on the calls the set-up made, which no event will name now.
    com_EndSetupCalls(rcv_evt::First(L), e);
    if (!InSet(code, kCommandCodes)) {
      DWORD k = 0, r = 0;
      if (PortLine(port, &k, &r) && k == flag && r == row) Lower(rcv_LineReqCount(flag, row));
    }
    outcome = VTSP_TO_NOREQUEST;
  } else if (InSet(code, kMonitorCodes)) {
    // A monitoring command marks nothing on the call: the request on it is
    // another one, queued behind the command, and waits for its own answer.
    rcv_ErrLog(VTSP_ERR_STS_INFORMATION, id, "rcv_Event_TimeOut %.2s marks no request on the call", code);
    outcome = VTSP_TO_NOREQUEST;
  } else if (e->callreq_state == PBRQGATHERDIGITS || e->callreq_state == PBRQGENERATEDIGITS ||
             e->callreq_state == PBRQGENERATETONE) {
    EndDigitCommand(L, e);
    outcome = VTSP_TO_DIGITS;
  } else {
    ok = EndCallRequest(L, pg, idx);
  }
  // A call the PBX ended, kept for a drop TAPI can no longer send, hears
  // nothing more after its request's time-out.
  if (com_KeptCallLetGo(e)) com_callclear(pg, idx);
  rcv_evt_Unlock(L.port);
  if (com_ShiteiSemUnLock(VTSP_LOCK_COMPTBL, "", &c, &d) != 0)
    rcv_ErrLog(c, d, "%s %d  com_ShiteiSemUnLock TABLE NAME=%s ", __FILE__, __LINE__, VTSP_LOCK_COMPTBL);
  Cleared(ok ? outcome : VTSP_TO_LINKED);
  return ok ? 0 : -1;
}

} // namespace

void rcv_TimeOutPhoneRequest(const char *code, const char *port, DWORD reqid) {
  // The phone entry stops waiting, so a link recovery does not end it again.
  if (!Is(code, "28") && !Is(code, "27")) {
    com_PhoneFinish(port, reqid, PHONEERR_OPERATIONFAILED);
    return;
  }
  com_PhonePendingDone(port, reqid);
  if (Is(code, "28")) return;  // checked only when answered: nothing waits
  char name[40];
  snprintf(name, sizeof(name), "PhoneOpenCloseNG%d", (int)reqid);
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  com_SetEvent(name, &c, &d);
}

extern "C" int rcv_Event_TimeOut(void) {
  const VTSP_BASTBL &b = B();
  DWORD id = b.tspRequestID;
  char code[3] = {b.req_code[0], b.req_code[1], 0};
  char port[5] = {};
  memcpy(port, b.req_port, 4);
  Trace(0x63, id, nullptr);
  if (id == 0) return Cleared(VTSP_TO_CALL);
  if (Is(code, "BI") && com_dtspCallEntry(id) != nullptr) return CallPath(id, code, port);
  if (InSet(code, kRequestIdCodes)) return RequestIdPath(id, code, port);
  if (Is(code, "UC")) return UncompletePath(id);
  return CallPath(id, code, port);
}
