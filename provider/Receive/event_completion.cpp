// Completion events: "CC" carries nothing the provider needs; "UC" tells that
// the PBX ended a completion. The dispatcher holds "COMPTBL" (taken before
// the line's lock) for "UC", so the entry is found, its request ended and
// the entry freed in one hold.
#include "transfer_calls.h"

#include <cstring>

namespace {

constexpr DWORD kUncompleteDone = VTSP_CMP_CANCELLED;

DWORD TableSize() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  return G_tsp_cmptblp == nullptr ? 0 : b->ext_portnum + b->MessageWaitingMAX;
}

bool ModeFits(char kind, char mode) {
  switch (kind) {
  case '0': return mode == '0' || mode == '1';
  case '1': return mode == '1';
  case '3': return mode == '3';
  default: return false;
  }
}

VTSP_CMPTBL *Entry(const VTSP_EVENTPART *ev, char kind, const char *target) {
  if (G_tsp_exttblp == nullptr) return nullptr;
  for (DWORD n = 0; n < TableSize(); n++) {
    VTSP_CMPTBL *c = &G_tsp_cmptblp[n];
    if (c->dwCompletionID == 0 || !ModeFits(kind, c->mode) || c->stbl_index >= G_tsp_bastblp->ext_portnum) continue;
    if (strncmp(G_tsp_exttblp[c->stbl_index].port, ev->myport, 4) != 0) continue;
    if (strncmp(c->cmp_dest, target, 4) == 0) return c;
  }
  return nullptr;
}

// The call on the line whose complete request is still waiting for its
// answer under this ID.
VTSP_CALLTBLENTRY *WaitingComplete(const VTSP_EVLINE &L, DWORD reqid) {
  VTSP_CALLTBLENTRY *w = nullptr;
  com_EveryEntry(rcv_evt::First(L), [&](VTSP_CALLTBL *, DWORD, VTSP_CALLTBLENTRY &e) {
    if (e.hdCall != 0 && e.dwRequestID == reqid && rcv_xfer_Kind(&e) == PBRQCOMPLETECALL) w = &e;
    return w != nullptr;
  });
  return w;
}

void EndEntry(const VTSP_EVLINE *L, VTSP_CMPTBL *c, char kind) {
  VTSP_EXTTBL *x = &G_tsp_exttblp[c->stbl_index];
  if (c->dwRequestID != 0) {
    VTSP_CALLTBLENTRY *w = L != nullptr && c->dwRequestID != kUncompleteDone ? WaitingComplete(*L, c->dwRequestID) : nullptr;
    if (w != nullptr) {
      // The complete request's answer is still to come: it drops the count;
      // the request ends here, once.
      rcv_xfer_CompleteOnce(*L, c->dwRequestID, 0);
    } else {
      if (x->pbx_reqcntE > 0) x->pbx_reqcntE--;
      if (c->dwRequestID != kUncompleteDone) rcv_evt_Complete(c->dwRequestID, 0);
    }
  }
  if (kind == '0' || kind == '1') x->cmp_reqid = 0;
  com_CompletionFree(c);
}

// The key the settled call is looked up by; false skips the search.
bool SearchKey(const VTSP_EVENTPART *ev, char kind, const char *target, char *key) {
  const bool trunk = rcv_evt_IsTrunk(target);
  const bool key000 = strncmp(ev->keyno, "000", 3) == 0;
  memcpy(key, ev->keyno, 3);
  key[3] = '\0';
  switch (G_tsp_bastblp->dwAhedFor) {
  case 1: case 2: case 3: case 5:
    if (trunk) {
      if (key000 && kind == '0') return false;
      memcpy(key, "250", 3);
    }
    return true;
  case 4:
    if (key000 && trunk && kind == '0') return false;
    memcpy(key, "000", 3);
    return true;
  default:
    return true;
  }
}

void SettleCall(const VTSP_EVLINE &L, const VTSP_EVENTPART *ev, char kind, const char *target) {
  char key[4];
  if (!SearchKey(ev, kind, target, key)) return;
  VTSP_CALLTBL *p = rcv_evt::First(L);
  DWORD i = 0, states = LINECALLSTATE_DISCONNECTED | LINECALLSTATE_OFFERING;
  if (p == nullptr || rcv_calltbl_search3(&p, L.port, key, target, &states, 0, &i) != 0) {
    G_tsp_rcverrcode = 0;
    G_tsp_rcverrdetail = 0;
    return;
  }
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  const DWORD s = e->dwCallStates;
  if (s != LINECALLSTATE_DISCONNECTED && !(s == LINECALLSTATE_OFFERING && e->dwReason == LINECALLREASON_CALLCOMPLETION))
    return;
  e->dwOldCallStates = s;
  e->dwCallStateMode = 2;
  if (e->htCall == 0 || !rcv_evt_Open(L)) return;
  DWORD last = LINECALLSTATE_IDLE;
  if (s == LINECALLSTATE_DISCONNECTED) {
    e->dwCallStates = LINECALLSTATE_IDLE;
    rcv_evt_CallState(L, e, LINECALLSTATE_IDLE, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
  } else {
    e->dwCallStates = LINECALLSTATE_UNKNOWN;
    rcv_evt_CallState(L, e, LINECALLSTATE_UNKNOWN, 2, LINEMEDIAMODE_INTERACTIVEVOICE);
    e->dwCallStates = last = LINECALLSTATE_PROCEEDING;
    rcv_evt_CallState(L, e, LINECALLSTATE_PROCEEDING, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
  }
  VTSP_CALLTBL *q = p;
  rcv_AddressState_Notify(&q, i, L.kind, L.idx);
  if (L.kind == VTSP_EXTK_EXT) rcv_callNotifyandResendState(L.ext, (HTAPICALL)(intptr_t)e->htCall, last, 0);
}

} // namespace

extern "C" {

int rcv_Event_CompleteCall(DWORD, DWORD, DWORD, VTSP_EVENTPART *) { return 0; }

int rcv_Event_UncompleteCall(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  char target[5] = {}, kindtext[2] = {};
  rcv_evt_Item(event, 0, target, sizeof(target));
  rcv_evt_Item(event, 1, kindtext, sizeof(kindtext));
  const char kind = kindtext[0];
  VTSP_EVLINE L;
  const bool line = (extk_flag == VTSP_EXTK_EXT || extk_flag == VTSP_EXTK_TRK || extk_flag == VTSP_EXTK_VEXT) &&
                    rcv_evt_Line(extk_flag, extk_idx, &L);
  if (VTSP_CMPTBL *c = Entry(event, kind, target)) EndEntry(line ? &L : nullptr, c, kind);
  if (line) SettleCall(L, event, kind, target);
  G_tsp_rcverrcode = 0;
  G_tsp_rcverrdetail = 0;
  return 0;
}

} // extern "C"
