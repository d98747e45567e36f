// The PBX's answers to the transfer and conference requests: each ends the
// request on the call it was made on and on the calls its links name, frees
// the calls a refused request made, and for a completed transfer reports
// both calls gone. A request an event already completed is not completed
// again; one stopped by a link naming no call of the line still ends.
#include "transfer_calls.h"

#include "vtsp_calltbl.h"

#include <cstring>

namespace {

enum : DWORD {
  kBlindTransfer = 4,
  kCompleteTransfer = 6,
  kConference = 7,
  kPrepareAdd = 15,
  kSetupConference = 21,
  kSetupTransfer = 22,
  kSetupTransferEx = 59,
};

int Clean() { return G_tsp_rcverrcode == 0 ? 0 : -1; }
BYTE ResultByte() { return G_tsp_ercvbuff[VTSP_RCV_RESULT]; }

int MapConferenceFull(DWORD code, LONG *r) {
  if (code != 1) return 0;
  *r = LINEERR_CONFERENCEFULL;
  return 1;
}

int MapAddressBlocked(DWORD code, LONG *r) {
  if (code != 1) return 0;
  *r = LINEERR_ADDRESSBLOCKED;
  return 1;
}

// One answer on the call it names: the state check, the line, the request
// taken off the call (the mark of an event's completion read first).
struct Answer {
  VTSP_EVLINE L;
  VTSP_CALLTBL *page;
  DWORD idx;
  VTSP_CALLTBLENTRY *e;
  DWORD reqid = 0;
  bool done = false;
  bool ended = false;  // TAPI ended the request on the call before its answer

  bool Begin(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p, DWORD pbrq, DWORD pbrq2, const char *op) {
    page = p;
    idx = c;
    if (p == nullptr || c >= VTSP_CALLTBL_ENTRIES || !rcv_evt_Line(f, i, &L)) {
      rcv_SetErr(VTSP_ERR_RCV_REQID, c, "%s %d  %s ENTRY=%u ", __FILE__, __LINE__, op, (unsigned)c);
      return false;
    }
    e = &p->entry[c];
    DWORD k = rcv_xfer_Kind(e);
    if (k != pbrq && k != pbrq2) {
      rcv_SetErr(VTSP_ERR_STS_INFORMATION, e->callreq_state, "%s %d  %s STATE=%d ", __FILE__, __LINE__, op,
                 (int)e->callreq_state);
      rcv_AnswerOfEndedRequest(L.kind, L.idx, e);
      ended = e->dwRequestID == 0 && e->callreq_state == PBRQNONE;
      return false;
    }
    return true;
  }
  // A set-up TAPI ended (it closed the call the set-up was made on) while
  // the PBX had it: a refusal is the last word on the calls it made, which
  // no event will name. Left waiting for the PBX, they took the line's
  // next dial tone.
  int EndedSetup() {
    if (ended && ResultByte() == '1') com_EndSetupCalls(rcv_evt::First(L), e);
    return -1;
  }
  void Take() {
    done = (e->callreq_state & VTSP_PBRQ_DONE) != 0;
    reqid = e->dwRequestID;
    e->dwRequestID = 0;
    e->callreq_state = PBRQNONE;
  }
  void Uncount() {
    LONG *n = rcv_LineReqCount(L.kind, L.idx);
    if (n != nullptr && *n > 0) (*n)--;
  }
  void Complete(LONG result) {
    rcv_xfer_EndMarks(L, reqid);
    if (!done && reqid != 0) rcv_evt_Complete(reqid, result);
  }
  // A link naming no call of the line stops the answer; the request still
  // ends, failed, so that TAPI does not wait for it for ever.
  int Stopped() {
    Uncount();
    Complete(LINEERR_OPERATIONFAILED);
    return -1;
  }
};

// A linked call's request ends with the call's own, when the request
// marked it: a request TAPI made on the linked call itself (a drop of the
// consultation call while the transfer is on its way) waits for its own
// answer.
void EndLinked(VTSP_CALLTBL *p, DWORD i, DWORD reqid) {
  VTSP_CALLTBLENTRY *x = &p->entry[i];
  if (x->dwRequestID != reqid) return;
  x->callreq_state = PBRQNONE;
  x->dwRequestID = 0;
}

// Setup transfer (both forms) and prepare-add: one consultation call.
int ConsultAnswer(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p, DWORD pbrq, DWORD pbrq2, const char *op, bool key) {
  Answer a;
  if (!a.Begin(f, i, c, p, pbrq, pbrq2, op)) return a.EndedSetup();
  a.Take();
  VTSP_CALLTBL *cp = nullptr;
  DWORD ci = 0;
  if (a.e->hdConsultCall != 0) {
    if (rcv_xfer_Linked(a.L, a.e->hdConsultCall, &cp, &ci, op) != 0) return a.Stopped();
    EndLinked(cp, ci, a.reqid);
  }
  a.Uncount();
  LONG result = rcv_AnswerResult(op, nullptr);
  BYTE r = ResultByte();
  if (r == '0' && key) {
    const BYTE *m = G_tsp_ercvbuff;
    bool digits = G_tsp_ercvlen >= VTSP_RCV_DATA + 1 + 3 + 1 && m[VTSP_RCV_DATA] != 0;
    for (int k = 0; digits && k < 3; k++) digits = m[VTSP_RCV_DATA + 1 + k] >= '0' && m[VTSP_RCV_DATA + 1 + k] <= '9';
    if (digits) memcpy(a.e->key_no, m + VTSP_RCV_DATA + 1, 3);
  } else if (r == '1' && cp != nullptr) {
    rcv_xfer_EndMade(a.L, cp, ci, DRBTSP_CONSULT);
    a.e->hdConsultCall = 0;
  }
  a.Complete(result);
  return Clean();
}

// The far party's row of a refused blind transfer leaves the related-call-ID
// slot too (third-party mode: the provider sees both parties).
void DropFarRelated(const VTSP_CALLTBLENTRY *e, DWORD rel) {
  DWORD kind = 0, row = 0;
  if (!rcv_evt_PortRow(e->dsportno, &kind, &row) || kind == VTSP_EXTK_TRK) return;
  VTSP_EVLINE F;
  if (!rcv_evt_Line(kind, row, &F) || rcv_evt::First(F) == nullptr) return;
  const bool own = strncmp(F.port, e->myportno, 4) == 0;
  if (!own && !rcv_evt_Lock(F.port)) return;
  VTSP_CALLTBL *fp = rcv_evt::First(F);
  DWORD fi = 0;
  char key[4] = {};
  if (rcv_calltbl_search2_nonkey(&fp, e->dsportno, key, e->myportno, &fi) == 0)
    rcv_DeleteRelatedCallIDTBL(fp, fi, rel);
  else G_tsp_rcverrcode = 0, G_tsp_rcverrdetail = 0;  // no far call: nothing to remove
  if (!own) rcv_evt_Unlock(F.port);
}

// Reports a transferred call gone: DISCONNECTED then IDLE.
void Gone(const VTSP_EVLINE &L, VTSP_CALLTBL *p, DWORD i) {
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  const bool tell = rcv_evt_Open(L) && e->htCall != 0;
  e->dwCallStates = LINECALLSTATE_DISCONNECTED;
  e->dwCallStateMode = LINEDISCONNECTMODE_UNKNOWN;
  if (tell) rcv_evt_CallState(L, e, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN,
                              LINEMEDIAMODE_INTERACTIVEVOICE);
  e->dwCallStates = LINECALLSTATE_IDLE;
  if (!tell) return;
  rcv_evt_CallState(L, e, LINECALLSTATE_IDLE, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
  if (L.kind == VTSP_EXTK_EXT) rcv_callNotifyandResendState(L.ext, (HTAPICALL)(intptr_t)e->htCall, LINECALLSTATE_IDLE, 0);
  VTSP_CALLTBL *q = p;
  rcv_AddressState_Notify(&q, i, L.kind, L.idx);
}

} // namespace

extern "C" {

int rcv_SetupTransfer(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) {
  return ConsultAnswer(f, i, c, p, kSetupTransfer, kSetupTransfer, "SetupTransfer", false);
}

int rcv_SetupTransferEX(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) {
  return ConsultAnswer(f, i, c, p, kSetupTransferEx, kSetupTransferEx, "SetupTransferEX", false);
}

int rcv_PrepareAddToConference(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) {
  return ConsultAnswer(f, i, c, p, kPrepareAdd, kPrepareAdd, "PrepareAddToConference", true);
}

int rcv_SetupConference(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) {
  Answer a;
  if (!a.Begin(f, i, c, p, kSetupConference, kSetupConference, "SetupConference")) return a.EndedSetup();
  a.Take();
  VTSP_CALLTBL *np = nullptr, *xp = nullptr;
  DWORD ni = 0, xi = 0;
  if (a.e->hdConsultCall != 0) {
    if (rcv_xfer_Linked(a.L, a.e->hdConsultCall, &np, &ni, "SetupConference(Consult)") != 0) return a.Stopped();
    EndLinked(np, ni, a.reqid);
  }
  if (a.e->hdConfCall != 0) {
    if (rcv_xfer_Linked(a.L, a.e->hdConfCall, &xp, &xi, "SetupConference(Conf)") != 0) return a.Stopped();
    EndLinked(xp, xi, a.reqid);
  }
  a.Uncount();
  LONG result = rcv_AnswerResult("SetupConference", MapConferenceFull);
  if (ResultByte() == '1') {
    if (np != nullptr) rcv_xfer_EndMade(a.L, np, ni, DRBTSP_CONSULT);
    // Set up from nothing, the request named the conference call itself.
    if (xp != nullptr) rcv_xfer_EndMade(a.L, xp, xi, DRBTSP_CONF);
    else rcv_xfer_EndMade(a.L, a.page, a.idx, DRBTSP_CONF);
  }
  a.Complete(result);
  return Clean();
}

int rcv_Conference(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) {
  Answer a;
  if (!a.Begin(f, i, c, p, kConference, kConference, "Conference")) return -1;
  a.Take();
  VTSP_CALLTBL *xp = nullptr;
  DWORD xi = 0;
  if (a.e->hdConfCall != 0) {
    if (rcv_xfer_Linked(a.L, a.e->hdConfCall, &xp, &xi, "Conference") != 0) return a.Stopped();
    EndLinked(xp, xi, a.reqid);
  }
  a.Uncount();
  LONG result = rcv_AnswerResult("Conference", MapConferenceFull);
  // A refused conference frees the conference call it made and every link
  // to it, so that no later dial tone takes the leftover.
  if (ResultByte() == '1' && xp != nullptr) rcv_xfer_EndMade(a.L, xp, xi, DRBTSP_CONF);
  a.Complete(result);
  return Clean();
}

int rcv_CompleteTransfer(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) {
  Answer a;
  if (!a.Begin(f, i, c, p, kCompleteTransfer, kCompleteTransfer, "CompleteTransfer")) return -1;
  a.Take();
  VTSP_CALLTBL *np = nullptr, *xp = nullptr;
  DWORD ni = 0, xi = 0;
  if (a.e->hdConsultCall != 0) {
    if (rcv_xfer_Linked(a.L, a.e->hdConsultCall, &np, &ni, "CompleteTransfer hdConsultCall") != 0)
      return a.Stopped();
    EndLinked(np, ni, a.reqid);
  }
  if (a.e->hdConfCall != 0) {
    if (rcv_xfer_Linked(a.L, a.e->hdConfCall, &xp, &xi, "CompleteTransfer hdConfCall") != 0) return a.Stopped();
    EndLinked(xp, xi, a.reqid);
  }
  a.Uncount();
  LONG result = rcv_AnswerResult("CompleteTransfer", nullptr);
  if (ResultByte() == '1' && xp != nullptr) {
    rcv_xfer_EndMade(a.L, xp, xi, DRBTSP_CONF);
    a.e->hdConfCall = 0;
  }
  a.Complete(result);
  a.e->hdConsultCall = 0;
  if (result != 0) return -1;
  if (G_tsp_bastblp->brigeMode == 0) {
    // The PBX tears both legs down behind its answer; the wait lets it
    // finish before the calls are reported gone.
    Sleep(300);
    Gone(a.L, a.page, a.idx);
    if (np != nullptr) Gone(a.L, np, ni);
  }
  return Clean();
}

int rcv_BlindTransfer(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) {
  Answer a;
  if (!a.Begin(f, i, c, p, kBlindTransfer, kBlindTransfer, "BlindTransfer")) return -1;
  a.Take();
  a.Uncount();
  LONG result = rcv_AnswerResult("BlindTransfer", MapAddressBlocked);
  a.Complete(result);
  const DWORD rel = a.e->dwRelatedCallID;
  if (result == LINEERR_ADDRESSBLOCKED && rel != 0) {
    if (rcv_DeleteRelatedCallIDTBL(a.page, a.idx, rel) != 0) return -1;
    if (G_tsp_bastblp->tsp_mode == VTSP_MODE_3RDPARTY) DropFarRelated(a.e, rel);
  }
  return Clean();
}

} // extern "C"
