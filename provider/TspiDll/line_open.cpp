// Opening and closing a line for TAPI, and closing TAPI's hold on one call.
// An open line carries TAPI's handle and event procedure; the receive thread
// announces the calls that already exist once "NEWCALL" is set. Closing
// forgets TAPI's side but keeps following the PBX's calls.
#include <cstring>

#include <winsock2.h>

#include "path_through.h"
#include "vtsp_callreq.h"
#include "vtsp_event.h"
#include "vtsp_line.h"
#include "vtsp_lock.h"
#include "vtsp_provider.h"
#include "vtsp_rowword.h"

namespace {

// The sender towards the request thread must be writable; a socket that
// reports an error is made again.
int CheckSendSock() {
  fd_set wfds;
  FD_ZERO(&wfds);
  if (G_tsp_dohosendsock != INVALID_SOCKET) FD_SET(G_tsp_dohosendsock, &wfds);
  timeval tv = {0, 0};
  if (G_tsp_dohosendsock != INVALID_SOCKET && select(0, nullptr, &wfds, nullptr, &tv) != SOCKET_ERROR) return 0;
  dll_CloseSendSock();
  return dll_MakeSendSock();
}

// A call the PBX has ended (a trunk's stopped while it rang, with a reason;
// a call a release ended, transferred away) is kept DISCONNECTED only for
// TAPI's drop; the PBX sends nothing more for it. Once TAPI lets one go
// nobody would end it, even while its port carries the next call. A
// trunk's DISCONNECTED call on an idle trunk is ended at the PBX as well.
bool EndedAtThePbx(const VTSP_LINEREF &line, const VTSP_CALLTBLENTRY *e) {
  if (com_CallKeptForDrop(e)) return true;
  return line.kind == 2 && e->dwCallStates == LINECALLSTATE_DISCONNECTED && com_RowWordLoad(*line.port_state) == VTSP_IDLE;
}

// The other calls a request TAPI has been told about still marks (the
// calls a transfer or conference set-up made, the call it was made on) wait
// for its answer as a request completed already: neither the answer nor a
// later clean-up completes it again.
void MarkCompleted(const VTSP_LINEREF &line, DWORD req) {
  if (req == 0 || req == VTSP_REQID_CMD) return;
  com_EveryEntry(com_dtspCallPage(line.call, 1), [&](VTSP_CALLTBL *, DWORD, VTSP_CALLTBLENTRY &x) {
    if (x.hdCall != 0 && x.dwRequestID == req && x.callreq_state != PBRQNONE) x.callreq_state |= VTSP_PBRQ_DONE;
  });
}

// Whether a call still waits for the record that makes it: its marker and
// the request of that marker.
bool MadeByItsRecord(DWORD states, DWORD callreq_state) {
  return (states == DRBTSP_MKCALL && callreq_state == PBRQMAKECALL) ||
         (states == DRBTSP_PKUP && callreq_state == PBRQPICKUP) ||
         (states == DRBTSP_UPARK && callreq_state == PBRQUNPARK);
}

// A request of a call TAPI lets go that the PBX's answer can no longer
// complete: it fails now, and no later answer completes it again.
void FailRequest(const VTSP_LINEREF &line, DWORD req, DWORD kind) {
  if (kind == PBRQCOMPLETECALL) dll_FreeCompletionOf(&line, req);
  dll_CompleteRequest(req, LINEERR_OPERATIONFAILED);
  MarkCompleted(line, req);
}

// The requests that make calls of their own beside the call they are made on.
bool MakesCalls(DWORD kind) {
  return kind == PBRQSETUPTRANSFER || kind == PBRQSETUPTRANSFEREX || kind == PBRQSETUPCONFERENCE ||
         kind == PBRQPREPAREADDTOCONFERENCE;
}

// Closing a line or a call: what becomes of one call entry. A call that
// exists only as an unanswered request goes with its request; an idle call
// with areas attached, and a trunk's call the PBX has ended, are freed; any
// other call stays known to the provider.
void CloseEntry(const VTSP_LINEREF &line, VTSP_CALLTBL *page, DWORD index, bool whole_line) {
  VTSP_CALLTBLENTRY *e = &page->entry[index];
  if (e->hdCall == 0) return;
  DWORD st = e->dwCallStates;
  if (EndedAtThePbx(line, e) && e->callreq_state == PBRQNONE) {
    com_callclear(page, index);
    return;
  }
  // A request an event completed already (its mark says so) is not failed.
  const bool done = (e->callreq_state & VTSP_PBRQ_DONE) != 0;
  if ((st & VTSP_CALLMARKERS) != 0) {
    DWORD req = e->dwRequestID;
    // A call made by its own record (a make call, a pickup, an unpark) that
    // the request loop has not read yet: the next call on the line may take
    // this entry, and its handle, before then.
    const VTSP_CALLHNDL h = (VTSP_CALLHNDL)e->hdCall;
    if (!done && MadeByItsRecord(st, e->callreq_state) && !com_CallRecordOut(h)) com_CallRecordDead(h);
    com_callclear(page, index);
    if (!done) {
      dll_CompleteRequest(req, LINEERR_OPERATIONFAILED);
      MarkCompleted(line, req);
    }
    return;
  }
  // The link went and no reconnection follows: no end of this call, no
  // answer and no time-out will ever reach the entry, and nothing rebuilds
  // the tables before the provider is started again. What TAPI lets go goes
  // now, or the entry stays in use with no owner. A request still waited
  // for fails with it when only the call is closed; closing the line ends
  // TAPI's requests itself. A make call past its marker had its result from
  // the event that moved it on (an offering failed it, its dial tone or
  // proceeding completed it): TAPI would hear of it twice.
  if (G_tsp_bastblp->system_state == VTSP_LINECLOSE) {
    const bool settled = done || e->callreq_state == PBRQMAKECALL;
    const DWORD req = e->callreq_state != PBRQNONE && !settled && !whole_line ? e->dwRequestID : 0;
    const DWORD kind = e->callreq_state;
    com_callclear(page, index);
    if (req != 0) FailRequest(line, req, kind);
    return;
  }
  // A make call past its marker has had its request completed by an event
  // (an offering failed it and left it IDLE; its dial tone or proceeding
  // overtook the answer), while its answer is still due: the answer (or its
  // time-out) lowers the line's count and, for an IDLE one, frees the entry,
  // which TAPI no longer holds. Freed now, the answer would find no call, or
  // the next call made in its slot; failed now, TAPI would hear of the
  // request twice.
  if (e->callreq_state == PBRQMAKECALL && !whole_line) {
    e->htCall = 0;
    e->lpDigitBuf = nullptr;
    e->dwNumDigits = 0;
    return;
  }
  if (st == LINECALLSTATE_IDLE && (!whole_line || e->uuitblp != nullptr || e->cdttblp != nullptr)) {
    // A request the call still waits for (its far end hung up while the
    // record was queued) goes with the entry: its record is dropped as
    // stale and no answer finds the call, so it fails here. Closing the
    // line ends TAPI's requests itself.
    const DWORD req = e->callreq_state != PBRQNONE && !done && !whole_line ? e->dwRequestID : 0;
    const DWORD kind = e->callreq_state;
    const VTSP_CALLTBLENTRY gone = *e;
    com_callclear(page, index);
    if (req != 0) {
      FailRequest(line, req, kind);
      // The PBX ended the call a transfer or conference was set up from:
      // neither the set-up's answer nor any event can name the calls it
      // made once the call's entry is gone. Left waiting, they took the
      // line's next dial tone.
      com_EndSetupCalls(com_dtspCallPage(line.call, 1), &gone);
    }
    return;
  }
  e->htCall = 0;
  // The application's digit buffer goes with TAPI's hold on the call.
  e->lpDigitBuf = nullptr;
  e->dwNumDigits = 0;
  if (whole_line) {
    // TAPI ends the line's requests as it closes it, also one a call it had
    // let go took meanwhile (its close ran on another thread while the
    // request's entry point was under way). The call still waits for the
    // request's answer, which must complete nothing, now or once the line
    // is open again; nor may it fill a park's buffer TAPI has taken back.
    if (e->callreq_state != PBRQNONE && !done) {
      MarkCompleted(line, e->dwRequestID);
      e->lpNonDirAddress = nullptr;
    }
    return;
  }
  if (e->callreq_state != PBRQNONE) {
    DWORD req = e->dwRequestID, kind = e->callreq_state;
    e->callreq_state = PBRQNONE;
    e->dwRequestID = 0;
    e->dwEndToEndID = 0;
    e->dwGenerateE2EID = 0;
    if (!done) {
      FailRequest(line, req, kind);
      // A transfer or conference set-up: TAPI has its failure, so the calls
      // it made end now. Left waiting, a PBX that carried the set-up out
      // after all would show TAPI those calls talking and conferenced, a
      // request it was told failed; what the PBX built then reaches TAPI as
      // the line's new calls. Another request leaves the links alone: they
      // may name the calls of a set-up TAPI was told succeeded.
      if (MakesCalls(kind)) com_EndSetupCalls(com_dtspCallPage(line.call, 1), e);
    }
  }
}

void ClearTapiSide(VTSP_LINEREF *line) {
  // The dialog of a call placed on the line waits for its call's end, which
  // can no longer reach it once the line is closed: it hears it now, or it
  // would stay open with nothing to end it.
  if (G_tsp_bastblp->makecalldlgflg == 1 && *line->htDlgInst != nullptr && *line->lpfnEventProc != nullptr) {
    DWORD notice = VTSP_UIMSG_CALLEND;
    (*line->lpfnEventProc)((HTAPILINE)*line->htDlgInst, nullptr, LINE_SENDDIALOGINSTANCEDATA, (DWORD_PTR)&notice,
                           sizeof(notice), 0);
  }
  if (line->kind != 3) rcv_PathFail(line->kind, line->index);  // no result reaches a closed line
  if (com_RowWordLoad(*line->port_state) != VTSP_NOTMOUNTED) com_RowWordStore(*line->port_state, 0);
  *line->htLine = 0;
  *line->lpfnEventProc = nullptr;
  *line->dwLineStates = 0;
  *line->dwAddressStates = 0;
  *line->dwExtVersion = 0;
  *line->newcall_state = 0;
  *line->htDlgInst = nullptr;
  *line->reqcnt = 0;
  // A command answered after the close completes nothing: TAPI ended it.
  *line->closed_reqid = dll_LineReqHighest();
  if (line->ext != nullptr) {
    line->ext->cmp_reqid = 0;
    memset(line->ext->ext_disport, 0, sizeof(line->ext->ext_disport));
    memset(line->ext->held_port, 0, sizeof(line->ext->held_port));
  }
  com_RowWordStore(*line->line_state, VTSP_LINE_CLOSED);
}

void ClearCompletions(DWORD index) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (G_tsp_cmptblp == nullptr) return;
  DWORD n = b->ext_portnum + b->MessageWaitingMAX;
  for (DWORD i = 0; i < n; i++) {
    VTSP_CMPTBL *c = &G_tsp_cmptblp[i];
    if (c->dwCompletionID != 0 && c->stbl_index == index) com_CompletionFree(c);
  }
}

// The end record of TSPI_lineCloseCall.
void CloseCallEnd(const char *port, HDRVCALL hdCall, BYTE status, const VTSP_CALLTBL *page,
                  const VTSP_CALLTBLENTRY *e) {
  BYTE rec[54] = {};
  rec[0] = VTSP_TRC_lineCloseCall_End;
  if (port != nullptr) memcpy(rec + 1, port, 4);
  ULONGLONG h = (ULONGLONG)(ULONG_PTR)hdCall;
  memcpy(rec + 5, &h, 8);
  rec[13] = status;
  DWORD len = 14;
  if (status == 0 && e != nullptr) {
    ULONGLONG v[5] = {(ULONGLONG)(ULONG_PTR)page, (ULONGLONG)(ULONG_PTR)e->uuitbl_handle,
                      (ULONGLONG)(ULONG_PTR)e->uuitblp, (ULONGLONG)(ULONG_PTR)e->cdttbl_handle,
                      (ULONGLONG)(ULONG_PTR)e->cdttblp};
    memcpy(rec + 14, v, sizeof(v));
    len = 54;
  }
  com_dtspTraceLog(VTSP_TRC_INTERNAL, rec, len);
}

} // namespace

LONG TSPIAPI TSPI_lineOpen(DWORD dwDeviceID, HTAPILINE htLine, LPHDRVLINE lphdLine, DWORD dwTSPIVersion,
                           LINEEVENT lpfnEventProc) {
  dll_TraceId(VTSP_TRC_lineOpen);
  if (dwTSPIVersion < VTSP_TSPI_VERSION_MIN || dwTSPIVersion > VTSP_TSPI_VERSION_MAX)
    return LINEERR_INCOMPATIBLEAPIVERSION;
  if (dll_Init() != 0) return LINEERR_OPERATIONFAILED;
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b->system_state != VTSP_SYS_RUNNING || b->PnPthread_state == VTSP_SERVICE) return LINEERR_OPERATIONFAILED;
  if (lphdLine == nullptr) return LINEERR_INVALPOINTER;
  char flag = 0;
  DWORD index = 0;
  LONG rc = dll_ChkDevID(dwDeviceID, &flag, &index, 1);
  if (rc != 0) return rc;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, line.port, INFINITE, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) TSPI_lineOpen PORT[%s]", line.port);
    return LINEERR_OPERATIONFAILED;
  }
  if (*line.mount_flag != 1) rc = LINEERR_OPERATIONUNAVAIL;
  else if (*line.line_state != VTSP_LINE_CLOSED) rc = LINEERR_OPERATIONFAILED;
  else if ((*line.devstatusflags & LINEDEVSTATUSFLAGS_INSERVICE) == 0) rc = LINEERR_OPERATIONUNAVAIL;
  if (rc != 0) {
    com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail);
    return rc;
  }
  DWORD oldflags = *line.devstatusflags;
  if (line.kind == 2) *line.devstatusflags = LINEDEVSTATUSFLAGS_CONNECTED | LINEDEVSTATUSFLAGS_INSERVICE;
  *line.htLine = htLine;
  *line.lpfnEventProc = lpfnEventProc;
  com_RowWordStore(*line.line_state, VTSP_LINE_OPENED);
  *line.newcall_state = 1;
  *line.reqcnt = 0;
  if (CheckSendSock() != 0) {
    DLL_ERRLOG(VTSP_ERR_SOCK_MAKE, 0, "%s(%d) portno[%d]", (int)b->req_dohoport);
    rc = LINEERR_OPERATIONFAILED;
  } else if (com_SetEvent(VTSP_EVT_NEWCALL, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) TSPI_lineOpen %s", VTSP_EVT_NEWCALL);
    rc = LINEERR_OPERATIONFAILED;
  }
  // TAPI never closes a line whose open failed: a failed open leaves the
  // line closed, as it found it.
  if (rc != 0) {
    *line.htLine = 0;
    *line.lpfnEventProc = nullptr;
    *line.newcall_state = 0;
    *line.devstatusflags = oldflags;
    com_RowWordStore(*line.line_state, VTSP_LINE_CLOSED);
  } else {
    *lphdLine = dll_LineHandle(flag, index);
  }
  if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) TSPI_lineOpen PORT[%s]", line.port);
    rc = LINEERR_OPERATIONFAILED;
  }
  return rc;
}

LONG TSPIAPI TSPI_lineClose(HDRVLINE hdLine) {
  dll_TraceId(VTSP_TRC_lineClose);
  if (dll_Init() != 0) return LINEERR_OPERATIONFAILED;
  // Taken in every state: after a lost link TAPI lets the line go whatever
  // it hears back, and a line left open would keep its requests and calls.
  DWORD st = G_tsp_bastblp->system_state;
  char flag = 0;
  DWORD index = 0;
  LONG rc = dll_ChkhdLine2(hdLine, &flag, &index);
  if (rc != 0) return rc;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  // While the restart thread re-initialises the tables the line's calls are
  // its own; TAPI's side is cleared all the same, under the locks TAPI's
  // other threads use on the line ("COMPTBL" before "LINE").
  if (st == VTSP_REINIT) {
    const bool cmp = line.kind == 1 && com_ShiteiSemLock(VTSP_LOCK_COMPTBL, "", INFINITE, &code, &detail) == 0;
    const bool locked = com_ShiteiSemLock(VTSP_LOCK_LINE, line.port, INFINITE, &code, &detail) == 0;
    ClearTapiSide(&line);
    if (line.kind == 1) ClearCompletions(index);
    if (locked) com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail);
    if (cmp) com_ShiteiSemUnLock(VTSP_LOCK_COMPTBL, "", &code, &detail);
    return 0;
  }
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, line.port, INFINITE, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) TSPI_lineClose PORT[%s]", line.port);
    return LINEERR_OPERATIONFAILED;
  }
  com_RowWordStore(*line.line_state, VTSP_LINE_CLOSING);
  // Let an event handler already working on the line finish first.
  com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail);
  // A close that cannot go on leaves the line open, so that TAPI can close
  // it again; a line left closing could be neither opened nor closed. An
  // extension's completion entries go with it: "COMPTBL" comes before the
  // line, as in the completion requests, their answers and time-outs.
  if (line.kind == 1 && com_ShiteiSemLock(VTSP_LOCK_COMPTBL, "", INFINITE, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) TSPI_lineClose");
    com_RowWordStore(*line.line_state, VTSP_LINE_OPENED);
    return LINEERR_OPERATIONFAILED;
  }
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, line.port, INFINITE, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) TSPI_lineClose PORT[%s]", line.port);
    com_RowWordStore(*line.line_state, VTSP_LINE_OPENED);
    if (line.kind == 1) com_ShiteiSemUnLock(VTSP_LOCK_COMPTBL, "", &code, &detail);
    return LINEERR_OPERATIONFAILED;
  }
  com_EveryEntry(com_dtspCallPage(line.call, 1),
                 [&](VTSP_CALLTBL *page, DWORD i, const VTSP_CALLTBLENTRY &) { CloseEntry(line, page, i, true); });
  ClearTapiSide(&line);
  if (line.kind == 1) ClearCompletions(index);
  if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail) != 0)
    DLL_ERRLOG(code, detail, "%s(%d) TSPI_lineClose PORT[%s]", line.port);
  if (line.kind == 1 && com_ShiteiSemUnLock(VTSP_LOCK_COMPTBL, "", &code, &detail) != 0)
    DLL_ERRLOG(code, detail, "%s(%d) TSPI_lineClose");
  return 0;
}

LONG TSPIAPI TSPI_lineCloseCall(HDRVCALL hdCall) {
  BYTE entryrec[9];
  entryrec[0] = VTSP_TRC_lineCloseCall;
  ULONGLONG h = (ULONGLONG)(ULONG_PTR)hdCall;
  memcpy(entryrec + 1, &h, 8);
  com_dtspTraceLog(VTSP_TRC_INTERNAL, entryrec, sizeof(entryrec));
  if (dll_Init() != 0) return LINEERR_OPERATIONFAILED;
  // In every state, a re-initialisation too, the call goes as while running:
  // TAPI lets it go whatever it hears back, and the restart thread's tidy-up
  // of the calls, which runs under the same locks, must not tell it of the
  // call again. The rebuild keeps the calls TAPI holds where they are.
  char flag = 0;
  DWORD index = 0, pg = 0, ix = 0;
  LONG rc = dll_ChkhdCall2(hdCall, &flag, &index, &pg, &ix);
  if (rc != 0) {
    CloseCallEnd(nullptr, hdCall, 3, nullptr, nullptr);
    return rc;
  }
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  // An extension's complete request goes with its completion entry:
  // "COMPTBL" comes before the line.
  const bool cmp = line.kind == 1;
  if (cmp && com_ShiteiSemLock(VTSP_LOCK_COMPTBL, "", INFINITE, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) TSPI_lineCloseCall");
    CloseCallEnd(line.port, hdCall, 6, nullptr, nullptr);
    return LINEERR_OPERATIONFAILED;
  }
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, line.port, INFINITE, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) TSPI_lineCloseCall PORT[%s]", line.port);
    if (cmp) com_ShiteiSemUnLock(VTSP_LOCK_COMPTBL, "", &code, &detail);
    CloseCallEnd(line.port, hdCall, 6, nullptr, nullptr);
    return LINEERR_OPERATIONFAILED;
  }
  // The entry is looked at under the lock, so that it cannot become another
  // call's between the test and the change.
  VTSP_CALLTBL *page = nullptr;
  VTSP_CALLTBLENTRY *e = dll_CallEntry(&line, pg, ix, &page);
  BYTE status = 0;
  if (e == nullptr) {
    status = 4;
    rc = LINEERR_OPERATIONFAILED;
  } else if ((ULONG_PTR)e->hdCall != (ULONG_PTR)hdCall) {
    status = 5;
    rc = LINEERR_INVALCALLHANDLE;
  } else {
    CloseCallEnd(line.port, hdCall, 0, page, e);
    CloseEntry(line, page, ix, false);
  }
  LINEEVENT proc = *line.lpfnEventProc;
  HTAPILINE ht = *line.htLine;
  DWORD states = *line.dwLineStates;
  if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail) != 0)
    DLL_ERRLOG(code, detail, "%s(%d) TSPI_lineCloseCall PORT[%s]", line.port);
  if (cmp && com_ShiteiSemUnLock(VTSP_LOCK_COMPTBL, "", &code, &detail) != 0)
    DLL_ERRLOG(code, detail, "%s(%d) TSPI_lineCloseCall");
  if (rc != 0) {
    CloseCallEnd(line.port, hdCall, status, nullptr, nullptr);
    return rc;
  }
  if ((states & LINEDEVSTATE_NUMCALLS) != 0 && proc != nullptr)
    proc(ht, 0, LINE_LINEDEVSTATE, LINEDEVSTATE_NUMCALLS, 0, 0);
  return 0;
}
