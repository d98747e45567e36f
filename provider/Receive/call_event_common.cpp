// The conventions every call-event handler follows: the line of an event,
// the open-line test, the order of a call's state notices, the announcement
// of a new call, line-device events by mask, dialog notices, completions of
// requests an event overtook, the multi-part event buffers and the key and
// port rows an event's texts name.
#include "call_events.h"

#include "vtsp_event.h"
#include "vtsp_lock.h"

#include <cstdio>
#include <cstring>

char G_tsp_answerkey[4] = "";

namespace {

bool Digits3(const char *p, DWORD *n) {
  DWORD v = 0;
  for (int k = 0; k < 3; k++) {
    if (p[k] < '0' || p[k] > '9') return false;
    v = v * 10 + (DWORD)(p[k] - '0');
  }
  *n = v;
  return true;
}

} // namespace

bool rcv_evt_Line(DWORD kind, DWORD idx, VTSP_EVLINE *L) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return false;
  memset(L, 0, sizeof(*L));
  L->kind = kind;
  L->idx = idx;
  switch (kind) {
  case VTSP_EXTK_EXT: {
    if (G_tsp_exttblp == nullptr || idx >= b->ext_portnum) return false;
    VTSP_EXTTBL *x = &G_tsp_exttblp[idx];
    L->ext = x;
    L->port = x->port;
    L->call = &x->call;
    L->line_state = &x->line_state;
    L->newcall_state = &x->newcall_state;
    L->htLine = &x->htLine;
    L->proc = &x->lpfnEventProc;
    L->dwLineStates = &x->dwLineStates;
    L->htDlgInst = &x->htDlgInst;
    L->state = &x->ext_state;
    L->brgentrysu = &x->brgentrysu;
    L->brgtblp = &x->brgtblp;
    return true;
  }
  case VTSP_EXTK_TRK: {
    if (G_tsp_trktblp == nullptr || idx >= b->trk_portnum) return false;
    VTSP_TRKTBL *t = &G_tsp_trktblp[idx];
    L->trk = t;
    L->port = t->port;
    L->call = &t->call;
    L->line_state = &t->line_state;
    L->newcall_state = &t->newcall_state;
    L->htLine = &t->htLine;
    L->proc = &t->lpfnEventProc;
    L->dwLineStates = &t->dwLineStates;
    L->htDlgInst = &t->htDlgInst;
    L->state = &t->trk_state;
    L->brgentrysu = &t->brgentrysu;
    L->brgtblp = &t->brgtblp;
    return true;
  }
  case VTSP_EXTK_VEXT: {
    if (G_tsp_vexttblp == nullptr || idx >= b->vext_portnum) return false;
    VTSP_VEXTTBL *v = &G_tsp_vexttblp[idx];
    L->vext = v;
    L->port = v->port;
    L->call = &v->call;
    L->line_state = &v->line_state;
    L->newcall_state = &v->newcall_state;
    L->htLine = &v->htLine;
    L->proc = &v->lpfnEventProc;
    L->dwLineStates = &v->dwLineStates;
    L->htDlgInst = &v->htDlgInst;
    L->state = &v->vext_state;
    L->brgentrysu = &v->brgentrysu;
    L->brgtblp = &v->brgtblp;
    return true;
  }
  default:
    return false;
  }
}

bool rcv_evt_PortRow(const char *p, DWORD *kind, DWORD *idx) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  DWORD n = 0;
  if (b == nullptr || p == nullptr || !Digits3(p + 1, &n) || n == 0) return false;
  if (p[0] == 'E') {
    if (n <= b->ext_portnum && G_tsp_exttblp != nullptr) {
      *kind = VTSP_EXTK_EXT;
      *idx = n - 1;
      return true;
    }
    if (n <= b->ext_portnum + b->vext_portnum && G_tsp_vexttblp != nullptr) {
      *kind = VTSP_EXTK_VEXT;
      *idx = n - b->ext_portnum - 1;
      return true;
    }
    return false;
  }
  if (p[0] == 'T' && n <= b->trk_portnum && G_tsp_trktblp != nullptr) {
    *kind = VTSP_EXTK_TRK;
    *idx = n - 1;
    return true;
  }
  return false;
}

bool rcv_evt_Open(const VTSP_EVLINE &L) {
  return *L.line_state == 3 && *L.newcall_state == 0 && *L.proc != nullptr;
}

void rcv_evt_EndUnheard(const VTSP_EVLINE &L, VTSP_CALLTBL *page, DWORD idx) {
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  // A closed or closing line: TAPI's hold on its calls ends with the close.
  if (e->htCall == 0 || *L.line_state != 3 || *L.proc == nullptr) {
    com_callclear(page, idx);
    return;
  }
  rcv_evt_SetState(e, LINECALLSTATE_IDLE, 0);
  (*L.proc)(*L.htLine, (HTAPICALL)(intptr_t)e->htCall, LINE_CALLSTATE, LINECALLSTATE_IDLE, 0,
            LINEMEDIAMODE_INTERACTIVEVOICE);
}

bool rcv_evt_StillCall(const VTSP_CALLTBLENTRY *e, LONGLONG hd) {
  const DWORD markers = DRBTSP_CONF | DRBTSP_CONSULT | DRBTSP_MKCALL | DRBTSP_PKUP | DRBTSP_UPARK;
  return e->hdCall == hd && (e->dwCallStates & markers) == 0;
}

int rcv_evt_KnownOnKey(const VTSP_EVLINE &L, const char *key, const char *party, VTSP_CALLTBL **p, DWORD *i) {
  VTSP_CALLTBL *q = rcv_evt::First(L);
  if (q == nullptr || com_SearchCalls(&q, i, [&](const VTSP_CALLTBLENTRY &e) {
        return e.hdCall != 0 && e.dwCallStates != LINECALLSTATE_IDLE && rcv_evt_StillCall(&e, e.hdCall) &&
               strncmp(e.myportno, L.port, 4) == 0 && strncmp(e.key_no, key, 3) == 0 &&
               (party == nullptr || strncmp(e.dsportno, party, 4) == 0);
      }) != 0)
    return -1;
  *p = q;
  return 0;
}

bool rcv_evt_Lock(const char *port) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, port, VTSP_LOCKWAIT_INFINITE, &c, &d) == 0) return true;
  rcv_SetErr(c, d, "%s %d  com_ShiteiSemLock TABLE NAME=%s%s ", __FILE__, __LINE__, VTSP_LOCK_LINE, port);
  return false;
}

bool rcv_evt_LockNamed(const char *port, bool *taken) {
  *taken = !com_LineLockHeld(port);
  return !*taken || rcv_evt_Lock(port);
}

bool rcv_evt_UnlockNamed(const char *port, bool taken) { return !taken || rcv_evt_Unlock(port); }

void rcv_evt_VextState(VTSP_VEXTTBL *v, DWORD state, const char *conn) {
  bool taken = false;
  // Where the locks have not been made (the tables are being built) nothing
  // else reads the row.
  const bool locked = rcv_evt_LockNamed(v->port, &taken);
  v->vext_state = state;
  memset(v->connportno, 0, sizeof(v->connportno));
  memcpy(v->connportno, conn, strnlen(conn, sizeof(v->connportno) - 1));
  if (locked) rcv_evt_UnlockNamed(v->port, taken);
}

bool rcv_evt_Unlock(const char *port) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d) == 0) return true;
  rcv_SetErr(c, d, "%s %d  com_ShiteiSemUnLock TABLE NAME=%s%s ", __FILE__, __LINE__, VTSP_LOCK_LINE, port);
  return false;
}

int rcv_evt_MakeCall(const VTSP_EVLINE &L, VTSP_CALLTBL **page, DWORD *idx) {
  char kind = 0;
  DWORD portidx = 0, pg = 0, ix = 0;
  VTSP_CALLHNDL h = 0;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  int rc = com_dtspMakeCallHndl(L.port, &kind, &portidx, &pg, &ix, &h, &c, &d);
  if (rc != 0) {
    rcv_SetErr(c, d, "%s %d com_dtspMakeCallHndl rc =%d ", __FILE__, __LINE__, rc);
    return -1;
  }
  if (rcv_calltbl_addrget(h, page, idx) != 0) return -1;
  VTSP_CALLTBLENTRY *e = &(*page)->entry[*idx];
  e->htCall = 0;
  memcpy(e->myportno, L.port, 4);
  return 0;
}

void rcv_evt_SetState(VTSP_CALLTBLENTRY *e, DWORD state, DWORD mode) {
  e->dwOldCallStates = e->dwCallStates;
  e->dwCallStates = state;
  e->dwCallStateMode = mode;
  e->released_at_pbx = 0;
}

void rcv_evt_CallState(const VTSP_EVLINE &L, const VTSP_CALLTBLENTRY *e, DWORD state, DWORD mode, DWORD media) {
  if (!rcv_evt_Open(L) || e->htCall == 0) return;
  (*L.proc)(*L.htLine, (HTAPICALL)(intptr_t)e->htCall, LINE_CALLSTATE, state, mode, media);
}

void rcv_evt_Raise(const VTSP_EVLINE &L, VTSP_CALLTBL *page, DWORD idx, DWORD state, DWORD mode, DWORD media) {
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  rcv_evt_SetState(e, state, mode);
  if (!rcv_evt_Open(L) || e->htCall == 0) return;
  rcv_evt_CallState(L, e, state, mode, media);
  if (L.kind == VTSP_EXTK_EXT) rcv_callNotifyandResendState(L.ext, (HTAPICALL)(intptr_t)e->htCall, state, mode);
  VTSP_CALLTBL *p = page;
  rcv_AddressState_Notify(&p, idx, L.kind, L.idx);
}

void rcv_evt_CallInfo(const VTSP_EVLINE &L, VTSP_CALLTBL *page, DWORD idx, const VTSP_EVENTPART *ev) {
  if (!rcv_evt_Open(L) || page->entry[idx].htCall == 0) return;
  rcv_Extension_CallInfo_check(L.kind, L.idx, page, idx, ev);
}

int rcv_evt_Announce(const VTSP_EVLINE &L, VTSP_CALLTBLENTRY *e, bool leave_to_replay, bool numcalls) {
  const DWORD wait = G_tsp_bastblp->newcallwaittime;
  for (int tries = 1;; tries++) {
    HTAPICALL ht = nullptr;
    (*L.proc)(*L.htLine, nullptr, LINE_NEWCALL, (DWORD_PTR)(DWORD)e->hdCall, (DWORD_PTR)&ht, 0);
    if (ht != nullptr) {
      e->htCall = (LONGLONG)(intptr_t)ht;
      if (numcalls) rcv_evt_LineDevState(L, LINEDEVSTATE_NUMCALLS);
      return VTSP_ANNOUNCE_DONE;
    }
    // A TAPI that never takes the call must not stall every answer, time-out
    // and event behind this one: after the last try the call waits in the
    // table for the replay of new calls, as a refused bridged call does.
    if (tries >= VTSP_NEWCALL_TRIES) {
      e->htCall = 0;
      if (leave_to_replay) {
        *L.newcall_state = 1;
        if (G_tsp_newcalle != nullptr) SetEvent(G_tsp_newcalle);
      }
      return VTSP_ANNOUNCE_LEFT;
    }
    // The line's lock is free while we sleep, so that TAPI's threads can
    // close or open the line meanwhile. A call announced before its event
    // gave it a state would look free to them (IDLE, unknown to TAPI, no
    // request): a call TAPI makes on the line meanwhile would take its
    // entry, and TAPI would hear of its own call as a new one. It stands as
    // a call of unknown state until the lock is back; a close keeps it, as
    // it keeps any call the PBX still has.
    const bool stateless = e->dwCallStates == LINECALLSTATE_IDLE;
    const LONGLONG hd = e->hdCall;
    if (stateless) e->dwCallStates = LINECALLSTATE_UNKNOWN;
    bool released = rcv_evt_Unlock(L.port);
    Sleep(wait);
    if (released && !rcv_evt_Lock(L.port)) return -1;
    if (stateless && e->hdCall == hd && e->dwCallStates == LINECALLSTATE_UNKNOWN)
      e->dwCallStates = LINECALLSTATE_IDLE;
    if (released) {
      // Closed, or closed and opened again: the open asked for the replay of
      // new calls, which announces this call with its state; announcing it
      // here as well would tell TAPI of it twice, or of a call whose state
      // the handler, failing the open-line test, never sends. The replay
      // clears the mark before its walk, so a mark found here is the
      // reopen's, for the replay too.
      if (*L.line_state != 3 || *L.newcall_state != 0) {
        e->htCall = 0;
        return VTSP_ANNOUNCE_CLOSED;
      }
    }
  }
}

void rcv_evt_LineDevState(const VTSP_EVLINE &L, DWORD bit) {
  if (*L.proc == nullptr || (*L.dwLineStates & bit) == 0) return;
  (*L.proc)(*L.htLine, nullptr, LINE_LINEDEVSTATE, bit, 0, 0);
}

void rcv_evt_DialogNotice(const VTSP_EVLINE &L, DWORD notice) {
  if (G_tsp_bastblp->makecalldlgflg != 1 || *L.htDlgInst == nullptr || *L.proc == nullptr) return;
  DWORD n = notice;
  (*L.proc)((HTAPILINE)*L.htDlgInst, nullptr, LINE_SENDDIALOGINSTANCEDATA, (DWORD_PTR)&n, sizeof(n), 0);
}

void rcv_evt_Complete(DWORD reqid, LONG result) {
  // The provider's own requests (none, commands) ride the same paths as
  // TAPI's, but TAPI never made them and must not hear of them.
  if (reqid == 0 || reqid == VTSP_REQID_CMD || reqid == VTSP_REQID_NONE) return;
  ASYNC_COMPLETION done = G_tsp_bastblp->lpfnCompletionProc;
  if (done != nullptr) done(reqid, result);
}

void rcv_evt_StoreFirst(const VTSP_EVENTPART *ev) { memcpy(&G_tsp_evt1stbuff, ev, sizeof(*ev)); }
void rcv_evt_StoreSecond(const VTSP_EVENTPART *ev) { memcpy(&G_tsp_evt2ndbuff, ev, sizeof(*ev)); }

void rcv_evt_Merge(VTSP_EVENTPART *ev, bool into_second) {
  const VTSP_EVENTPART &f = G_tsp_evt1stbuff;
  VTSP_EVENTPART *to[2] = {ev, into_second ? &G_tsp_evt2ndbuff : nullptr};
  for (VTSP_EVENTPART *t : to) {
    if (t == nullptr) continue;
    memcpy(t->keyno, f.keyno, sizeof(t->keyno));
    memcpy(t->dsport, f.dsport, sizeof(t->dsport));
    t->item[0] = f.item[0];
  }
}

VTSP_KEYTBL *rcv_evt_KeyRow(VTSP_EXTTBL *x, DWORD n) {
  if (x == nullptr || x->keytblp == nullptr || n == 0) return nullptr;
  DWORD i = n == 250 ? 162 : n == 251 ? 163 : n - 1;
  if (n > 162 && n != 250 && n != 251) return nullptr;
  if (i >= VTSP_KEYTBL_NUM || i >= x->keytbl_num) return nullptr;
  return &x->keytblp[i];
}

DWORD rcv_evt_KeyNum(const char *key3) {
  DWORD n = 0;
  return Digits3(key3, &n) ? n : 0;
}

void rcv_evt_KeyText(DWORD n, char *key4) { snprintf(key4, 4, "%03u", (unsigned)(n % 1000u)); }

void rcv_evt_Item(const VTSP_EVENTPART *ev, int i, char *buf, size_t n) {
  size_t len = ev->item[i].len < VTSP_EVENTPART_ITEMDATA ? ev->item[i].len : VTSP_EVENTPART_ITEMDATA;
  if (len > n - 1) len = n - 1;
  memcpy(buf, ev->item[i].data, len);
  buf[len] = '\0';
}

bool rcv_evt_IsTrunk(const char *p) {
  DWORD n = 0;
  return p != nullptr && p[0] == 'T' && Digits3(p + 1, &n);
}

bool rcv_evt_ItemIsTrunk(const VTSP_EVENTPART *ev, int i) {
  return ev->item[i].len >= 4 && rcv_evt_IsTrunk((const char *)ev->item[i].data);
}

bool rcv_evt_Blank(const char *p) { return p[0] == ' ' || p[0] == '\0'; }

DWORD rcv_evt_PortNum(const char *p) {
  DWORD n = 0;
  return Digits3(p + 1, &n) ? n : 0;
}

void rcv_evt_SetTrunk(VTSP_CALLTBLENTRY *e, const VTSP_EVENTPART *ev) {
  DWORD t = rcv_evt_ItemIsTrunk(ev, 0) ? rcv_evt_PortNum((const char *)ev->item[0].data) : 0xFFFFFFFF;
  if (t != e->dwTrunk) e->dwChangeMask |= LINECALLINFOSTATE_TRUNK;
  e->dwTrunk = t;
}

DWORD rcv_evt_CompletionOf(const VTSP_EVLINE &L, const char *item0) {
  if (L.kind != VTSP_EXTK_EXT) return 0;
  return com_CompletionToParty(L.idx, item0);
}

bool rcv_evt_Placeholder(const VTSP_CALLTBLENTRY *e) {
  return e->dwCallStates == LINECALLSTATE_UNKNOWN && e->dwReason == LINECALLREASON_UNPARK && e->dsportno[0] == '\0';
}

int rcv_evt_Active(const VTSP_EVLINE &L, VTSP_CALLTBL **page, DWORD *idx, bool placeholder_ok) {
  VTSP_CALLTBL *p = L.call->calltblp;
  if (p == nullptr || L.call->calltbl_num == 0) return -1;
  if (rcv_find_activecall(&p, idx) != 0) return -1;
  if (!placeholder_ok && rcv_evt_Placeholder(&p->entry[*idx])) return -1;
  *page = p;
  return 0;
}

int rcv_evt_CallOnKey(const VTSP_EVLINE &L, const char *key, VTSP_CALLTBL **page, DWORD *idx) {
  if (rcv_evt_Active(L, page, idx) == 0 && memcmp((*page)->entry[*idx].key_no, key, 3) == 0) return 0;
  *page = rcv_evt::First(L);
  return *page != nullptr && rcv_calltbl_search(page, L.port, key, idx) == 0 ? 0 : -1;
}
