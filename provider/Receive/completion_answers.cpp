// The PBX's answers to the completion requests. Both run with "COMPTBL"
// held by the dispatcher, taken before the line's lock as on the request
// side: the complete request keeps "COMPTBL" while it waits for the line.
#include "transfer_calls.h"
#include "vtsp_lock.h"

#include <cstring>

namespace {

constexpr DWORD kCompleteCall = 5;
constexpr DWORD kUncompleteDone = VTSP_CMP_CANCELLED;

int Clean() { return G_tsp_rcverrcode == 0 ? 0 : -1; }

int MapComplete(DWORD code, LONG *r) {
  switch (code) {
  case 1: *r = LINEERR_INVALLINESTATE; return 1;
  case 2: *r = LINEERR_COMPLETIONOVERRUN; return 1;
  default: return 0;
  }
}

DWORD TableSize() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  return G_tsp_cmptblp == nullptr ? 0 : b->ext_portnum + b->MessageWaitingMAX;
}

// The entry a complete request registered: in use, waiting for this request
// of this extension.
VTSP_CMPTBL *Registered(DWORD reqid, DWORD ext) {
  for (DWORD n = 0; n < TableSize(); n++) {
    VTSP_CMPTBL *c = &G_tsp_cmptblp[n];
    if (c->dwCompletionID != 0 && c->dwRequestID == reqid && c->stbl_index == ext) return c;
  }
  return nullptr;
}

// One request of an extension fewer out at the PBX, under the line's lock
// (TAPI's threads raise the count under it; "COMPTBL" is held before it).
void LowerExtensionCount(DWORD ext) {
  if (G_tsp_exttblp == nullptr || ext >= G_tsp_bastblp->ext_portnum) return;
  const char *port = rcv_LinePort(VTSP_EXTK_EXT, ext);
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  const bool locked =
      port != nullptr && com_ShiteiSemLock(VTSP_LOCK_LINE, port, VTSP_LOCKWAIT_INFINITE, &code, &detail) == 0;
  VTSP_EXTTBL *x = &G_tsp_exttblp[ext];
  if (x->pbx_reqcntE > 0) x->pbx_reqcntE--;
  if (locked) com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &code, &detail);
}

} // namespace

extern "C" {

int rcv_CompleteCall(DWORD extk_flag, DWORD extk_idx, DWORD cl_idx, VTSP_CALLTBL *calltblp) {
  if (extk_flag == VTSP_EXTK_TRK || extk_flag != VTSP_EXTK_EXT || calltblp == nullptr ||
      cl_idx >= VTSP_CALLTBL_ENTRIES || G_tsp_exttblp == nullptr || extk_idx >= G_tsp_bastblp->ext_portnum) {
    rcv_SetErr(VTSP_ERR_STS_INFORMATION, 0, "%s %d  CompleteCall LINE=TRUNK", __FILE__, __LINE__);
    return -1;
  }
  VTSP_CALLTBLENTRY *e = &calltblp->entry[cl_idx];
  if (rcv_xfer_Kind(e) != kCompleteCall) {
    rcv_SetErr(VTSP_ERR_STS_INFORMATION, e->callreq_state, "%s %d  CompleteCall STATE=%d ", __FILE__, __LINE__,
               (int)e->callreq_state);
    rcv_AnswerOfEndedRequest(extk_flag, extk_idx, e);
    return -1;
  }
  VTSP_EXTTBL *x = &G_tsp_exttblp[extk_idx];
  if (x->pbx_reqcntE > 0) x->pbx_reqcntE--;
  const BYTE r = G_tsp_ercvbuff[VTSP_RCV_RESULT];
  LONG result = rcv_AnswerResult("CompleteCall", MapComplete);
  if (r == '0') {
    if (VTSP_CMPTBL *c = Registered(e->dwRequestID, extk_idx)) c->dwRequestID = 0;
  } else if (r == '1') {
    if (VTSP_CMPTBL *c = Registered(e->dwRequestID, extk_idx)) {
      if (c->mode == '0' || c->mode == '1') x->cmp_reqid = 0;
      com_CompletionFree(c);
    }
  }
  const bool done = (e->callreq_state & VTSP_PBRQ_DONE) != 0;
  DWORD reqid = e->dwRequestID;
  e->dwRequestID = 0;
  e->callreq_state = PBRQNONE;
  if (!done && reqid != 0) rcv_evt_Complete(reqid, result);
  return Clean();
}

int rcv_UncompleteCall(DWORD cid) {
  // The answer names its completion by the ID it was sent with; one outside
  // the table names nothing.
  if (cid == 0 || cid > TableSize()) {
    rcv_SetErr(VTSP_ERR_STS_INFORMATION, cid, "%s %d  UncompleteCall comp_id=%u out of range", __FILE__, __LINE__,
               (unsigned)cid);
    return -1;
  }
  VTSP_CMPTBL *c = &G_tsp_cmptblp[cid - 1];
  if (c->dwCompletionID != cid) {
    rcv_SetErr(VTSP_ERR_STS_INFORMATION, 0, "%s %d  UncompleteCall comp_id=%d tsp_reqid=%d", __FILE__, __LINE__,
               (int)cid, (int)c->dwRequestID);
    return -1;
  }
  // A cancel's answer coming after the PBX ended the completion may find the
  // entry taken again by a complete request, whose own answer ends it.
  const DWORD cancel = com_CompletionCancelWaiting(c);
  if (cancel == 0 && c->dwRequestID != 0 && c->dwRequestID != kUncompleteDone) return Clean();
  const BYTE r = G_tsp_ercvbuff[VTSP_RCV_RESULT];
  LONG result = 0;
  if (r == '1' && (c->mode == '0' || c->mode == '1') &&
      (c->stbl_index >= G_tsp_bastblp->ext_portnum || G_tsp_exttblp[c->stbl_index].cmp_reqid == 0)) {
    rcv_SetErr(VTSP_ERR_STS_INFORMATION, 0, "%s %d  UncompleteCall comp_id=%d tsp_reqid=%d", __FILE__, __LINE__,
               (int)cid, (int)c->dwRequestID);
    return -1;
  }
  if (r != '0') result = rcv_AnswerResult("UncompleteCall", nullptr);
  // Only a cancel still waiting is completed: the complete request's own ID
  // (answered or not) is never the cancel's.
  if (cancel != 0) {
    rcv_evt_Complete(cancel, result);
    // A cancel the PBX took waits for its end of the completion; a refused
    // one leaves the completion as it was, to be cancelled again.
    c->dwRequestID = result == 0 ? kUncompleteDone : 0;
    // The refusal ends the cancel at the PBX: the line's count of requests
    // out goes down here, as nothing later names it.
    if (result != 0) LowerExtensionCount(c->stbl_index);
  }
  return Clean();
}

} // extern "C"
