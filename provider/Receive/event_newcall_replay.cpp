// The replay of new calls: a line that TAPI opened (or that a rebuild
// marked) while it carried calls learns them here, each with its stored
// state, as if it had just appeared. Runs on the receive thread without the
// dispatcher's lock and takes each line's "LINE" lock itself, one at a time.
#include "call_events.h"

#include <cstring>

namespace {

const DWORD MEDIA_REPLAY = LINEMEDIAMODE_UNKNOWN | LINEMEDIAMODE_INTERACTIVEVOICE | LINEMEDIAMODE_AUTOMATEDVOICE;

bool Announceable(const VTSP_CALLTBLENTRY &e) {
  return e.hdCall != 0 && e.htCall == 0 && e.dwCallStates != LINECALLSTATE_IDLE;
}

bool InfoState(DWORD s) {
  return s == LINECALLSTATE_RINGBACK || s == LINECALLSTATE_BUSY || s == LINECALLSTATE_CONNECTED ||
         s == LINECALLSTATE_UNKNOWN;
}

// An event record whose item 0 is the call's other party, for the call-info
// check.
VTSP_EVENTPART Item0(const VTSP_CALLTBLENTRY &e) {
  VTSP_EVENTPART ev;
  memset(&ev, 0, sizeof(ev));
  if (e.dsportno[0] != '\0') {
    ev.item[0].len = 4;
    memcpy(ev.item[0].data, e.dsportno, 4);
  }
  return ev;
}

// What one line's replay ended with.
enum Walk { WALK_ON, WALK_CLOSED, WALK_FAILED };

// Announces one call and sends its state; p2 and media per the replay's
// table.
Walk Announce(const VTSP_EVLINE &L, VTSP_CALLTBL *page, DWORD idx, DWORD p2, DWORD media) {
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  int rc = rcv_evt_Announce(L, e, false);
  if (rc < 0) return WALK_FAILED;
  if (rc == VTSP_ANNOUNCE_CLOSED) return WALK_CLOSED;
  if (rc == VTSP_ANNOUNCE_LEFT) return WALK_ON;
  (*L.proc)(*L.htLine, (HTAPICALL)(intptr_t)e->htCall, LINE_CALLSTATE, e->dwCallStates, p2, media);
  if (L.kind == VTSP_EXTK_EXT)
    rcv_callNotifyandResendState(L.ext, (HTAPICALL)(intptr_t)e->htCall, e->dwCallStates, p2);
  VTSP_CALLTBL *p = page;
  rcv_AddressState_Notify(&p, idx, L.kind, L.idx);
  if (!InfoState(e->dwCallStates)) return WALK_ON;
  if (L.kind == VTSP_EXTK_EXT) {
    VTSP_EVENTPART ev = Item0(*e);
    rcv_Extension_CallInfo_check(VTSP_EXTK_EXT, L.idx, page, idx, &ev);
  } else if (e->dwChangeMask != 0) {
    (*L.proc)(*L.htLine, (HTAPICALL)(intptr_t)e->htCall, LINE_CALLINFO, e->dwChangeMask, 0, 0);
  }
  return WALK_ON;
}

Walk Extension(const VTSP_EVLINE &L) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  VTSP_CALLTBL *first = L.call->calltblp;
  if (first == nullptr || L.call->calltbl_num == 0) return WALK_ON;
  // The conference call first: its members name its TAPI handle.
  VTSP_CALLTBL *cpage = first;
  DWORD cidx = 0;
  bool conf = rcv_callGethConf(&cpage, &cidx) == 0;
  LONGLONG confht = 0;
  if (conf && Announceable(cpage->entry[cidx])) {
    Walk w = Announce(L, cpage, cidx, 0, MEDIA_REPLAY);
    if (w != WALK_ON) return w;
    confht = cpage->entry[cidx].htCall;
  }
  for (VTSP_CALLTBL *p = first; p != nullptr; p = p->next.addr) {
    for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) {
      VTSP_CALLTBLENTRY *e = &p->entry[i];
      if (conf && p == cpage && i == cidx) continue;
      if (Announceable(*e)) {
        // Under the virtual-key bridge mode an unknown call is the line's
        // shadow of another's call: it is not announced. Only that call is
        // passed over; the calls behind it on the page are still announced.
        if (b->tsp_mode == VTSP_MODE_1STPARTY && b->brigeMode == 2 && e->dwCallStates == LINECALLSTATE_UNKNOWN)
          continue;
        DWORD s = e->dwCallStates, p2 = 0, media = MEDIA_REPLAY;
        if (s == LINECALLSTATE_ONHOLD || s == LINECALLSTATE_ONHOLDPENDTRANSFER) {
          p2 = e->dwCallStateMode;
          media = LINEMEDIAMODE_INTERACTIVEVOICE;
        } else if (s == LINECALLSTATE_CONFERENCED) {
          // A member takes the conference call's handle, also when TAPI
          // learnt that call before this replay. Without one it is not
          // announced: TAPI would hold a call that never got a state.
          if (confht == 0 && conf) confht = cpage->entry[cidx].htCall;
          if (confht == 0) continue;
          p2 = (DWORD)(uintptr_t)confht;
          media = LINEMEDIAMODE_INTERACTIVEVOICE;
        }
        Walk w = Announce(L, p, i, p2, media);
        if (w != WALK_ON) return w;
      } else if (e->hdCall != 0 && e->htCall == 0 && e->dwCallStates == LINECALLSTATE_IDLE) {
        com_callclear(p, i);
      }
    }
  }
  return WALK_ON;
}

Walk Other(const VTSP_EVLINE &L) {
  for (VTSP_CALLTBL *p = L.call->calltbl_num != 0 ? L.call->calltblp : nullptr; p != nullptr; p = p->next.addr) {
    for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) {
      VTSP_CALLTBLENTRY *e = &p->entry[i];
      if (!Announceable(*e)) continue;
      DWORD s = e->dwCallStates, p2 = 0, media = MEDIA_REPLAY;
      if (L.kind == VTSP_EXTK_VEXT && (s == LINECALLSTATE_ONHOLD || s == LINECALLSTATE_ONHOLDPENDTRANSFER)) {
        p2 = e->dwCallStateMode;
        media = LINEMEDIAMODE_INTERACTIVEVOICE;
      }
      Walk w = Announce(L, p, i, p2, media);
      if (w != WALK_ON) return w;
    }
  }
  return WALK_ON;
}

// One line under its lock: replayed when open and marked, the mark cleared.
// A close and a reopen during an announcement's retry mark the line again:
// that mark stays for the replay the reopen asked for.
int Line(DWORD kind, DWORD idx) {
  VTSP_EVLINE L;
  if (!rcv_evt_Line(kind, idx, &L)) return 0;
  if (!rcv_evt_Lock(L.port)) return -1;
  Walk w = WALK_ON;
  if (*L.line_state == 3 && *L.newcall_state == 1 && *L.proc != nullptr) {
    // The walk raises events for the line, so it counts as open meanwhile.
    *L.newcall_state = 0;
    w = kind == VTSP_EXTK_EXT ? Extension(L) : Other(L);
    if (w == WALK_FAILED) return -1;  // the lock is not held any more
  }
  if (w != WALK_CLOSED) *L.newcall_state = 0;
  return rcv_evt_Unlock(L.port) ? 0 : -1;
}

} // namespace

extern "C" int rcv_Event_NewCall(void) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return 0;
  if (b->tsp_mode == VTSP_MODE_1STPARTY) {
    if (G_tsp_1stMyExtIndex >= b->ext_portnum) return 0;
    return Line(VTSP_EXTK_EXT, G_tsp_1stMyExtIndex);
  }
  for (DWORD i = 0; i < b->ext_portnum; i++)
    if (Line(VTSP_EXTK_EXT, i) != 0) return -1;
  for (DWORD i = 0; i < b->trk_portnum; i++)
    if (Line(VTSP_EXTK_TRK, i) != 0) return -1;
  for (DWORD i = 0; i < b->vext_portnum; i++)
    if (Line(VTSP_EXTK_VEXT, i) != 0) return -1;
  return 0;
}
