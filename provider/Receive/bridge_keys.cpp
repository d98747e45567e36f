// Propagation of a port's state to the keys of the extensions that show the
// port (bridged keys): each row's key state is set and the port's call is
// mirrored onto that extension's line (the call step). Runs on the receive
// thread under the "LINE" lock of the line the event is worked on (the
// event port's, or the line an offering is re-targeted to, which then holds
// it alone); the other extensions' locks are taken one at a time, for one
// row each, and a held one is never taken again.
#include "bridge_step.h"
#include "vtsp_lock.h"
#include "vtsp_rcv.h"

#include <cstdio>
#include <cstring>

char G_zen_keyno[4] = "";

namespace {

const VTSP_BASTBL &B() { return *G_tsp_bastblp; }

DWORD PortNum(const char *p) {
  DWORD n = 0;
  for (int k = 1; k < 4; k++) {
    if (p[k] < '0' || p[k] > '9') return 0;
    n = n * 10 + (p[k] - '0');
  }
  return n;
}

bool ItemPresent(const VTSP_EVENTPART *ev, int k) { return ev->item[k].len > 0; }
bool ItemStarts(const VTSP_EVENTPART *ev, int k, char c) { return ev->item[k].len > 0 && ev->item[k].data[0] == (BYTE)c; }

// The key entry of a key number (keys 250 and 251 sit in the last two).
VTSP_KEYTBL *KeyEntry(VTSP_EXTTBL *x, DWORD n) {
  if (x->keytblp == nullptr) return nullptr;
  DWORD i = n == 250 ? 162 : n == 251 ? 163 : n - 1;
  if (n == 0 || i >= VTSP_KEYTBL_NUM || i >= x->keytbl_num) return nullptr;
  return &x->keytblp[i];
}

// Whether the code passes the bridge-mode filter.
bool Filter(LONG code, const VTSP_EVENTPART *ev) {
  // Mode 0 follows no other state, but the start-up's snapshot mirrors a
  // trunk's ringing call onto the keys as well: the trunk's end must reach
  // that copy (the key step lets it through for such a copy alone).
  if (B().brigeMode == 0)
    return code == VTSP_CONNECTED || code == VTSP_DISCONNECTED || (code == VTSP_IDLE && ev->myport[0] == 'T');
  if (!rcv_brg_FirstBridge()) return true;
  if (ev->myport[0] == 'T')
    return code == VTSP_IDLE || code == VTSP_OFFERING || code == VTSP_RINGBACK || code == VTSP_CONNECTED ||
           code == VTSP_ONHOLD || code == VTSP_DISCONNECTED;
  if (rcv_brg_IsVextPort(ev->myport))
    return code == VTSP_IDLE || code == VTSP_OFFERING || code == VTSP_CONNECTED || code == VTSP_ONHOLD ||
           code == VTSP_DISCONNECTED;
  return true;
}

bool CallStepCode(LONG code) {
  return (code >= VTSP_IDLE && code <= VTSP_CONFERENCED) || code == VTSP_ONHOLDPENDTRANSFER ||
         code == VTSP_PROCEEDING || code == VTSP_DISCONNECTED || code == DRBTSP_ANSWER;
}

enum Step { SKIP, GO };

// The own-telephone test: the row's extension is the one the event is about.
bool Own(const VTSP_BRGROW *r) {
  const VTSP_EVENTPART *ev = r->ev;
  if (ev->myport[0] == 'T') return rcv_brg_PortEqItem(r->ext->port, ev, 0);
  if (ev->myport[0] == 'A') return strncmp(r->ext->port, ev->dsport, 4) == 0;
  return strncmp(r->ext->port, ev->myport, 4) == 0;
}
bool SeizedVext(const VTSP_EVENTPART *ev) { return !rcv_brg_Blank(ev->dsport) && ItemPresent(ev, 0); }

// A new bridged call for a common hold: unknown to TAPI until announced.
void HoldCall(VTSP_BRGROW *r, bool announce) {
  VTSP_CALLTBL *page;
  DWORD idx;
  if (rcv_brg_Make(r, &page, &idx) != 0) return;
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  const VTSP_EVENTPART *ev = r->ev;
  e->dwOldAddressID = e->dwAddressID;
  memset(e->dsportno, 0, sizeof(e->dsportno));
  if (ev->myport[0] == 'T') {
    memcpy(e->dsportno, ev->myport, 4);
  } else {
    DWORD n = ev->item[0].len < 4 ? ev->item[0].len : 4;
    memcpy(e->dsportno, ev->item[0].data, n);
  }
  if (rcv_brg_IsVextPort(ev->myport)) memcpy(e->kaso_portnum, ev->myport, 4);
  rcv_brg_TrunkRule(r, e);
  DWORD former = e->dwCallStates;
  rcv_brg_SetState(e, LINECALLSTATE_UNKNOWN);
  if (!announce || !rcv_brg_LineOpen(r)) return;
  if (rcv_brg_Announce(r, page, idx) != 0) return;
  if (e->htCall != 0 && former != LINECALLSTATE_UNKNOWN) rcv_brg_Report(r, page, idx, LINECALLSTATE_UNKNOWN, 0);
}

Step RingbackOnTrunk(VTSP_BRGROW *r) {
  const VTSP_EVENTPART *ev = r->ev;
  VTSP_EXTTBL *x = r->ext;
  if (rcv_brg_PortEqItem(x->port, ev, 0)) {
    bool in_progress = B().brigeMode == 2;
    if (!in_progress) {
      char own[VTSP_PORTID_SIZE] = {}, far[VTSP_PORTID_SIZE] = {};
      memcpy(own, ev->item[0].data, 4);
      memcpy(far, ev->myport, 4);
      for (const char *k : {"250", "251"}) {
        VTSP_CALLTBL *p = x->call.calltblp;
        DWORD idx = 0, mask = LINECALLSTATE_OFFERING;
        if (rcv_calltbl_search3(&p, own, k, far, &mask, 0, &idx) == 0) {
          r->key->key_state = VTSP_OFFERING;
          return GO;
        }
      }
      VTSP_CALLTBL *p = x->call.calltblp;
      DWORD idx = 0;
      if (rcv_calltbl_search(&p, own, r->keytxt, &idx) != 0) {
        r->key->key_state = VTSP_OFFERING;
        return GO;
      }
      switch (p->entry[idx].dwCallStates) {
      case LINECALLSTATE_DIALTONE:
      case LINECALLSTATE_DIALING:
      case LINECALLSTATE_RINGBACK:
      case LINECALLSTATE_BUSY:
      case LINECALLSTATE_CONNECTED:
      case LINECALLSTATE_PROCEEDING:
      case LINECALLSTATE_DISCONNECTED: in_progress = true; break;
      default: r->key->key_state = VTSP_OFFERING; return GO;
      }
    }
    const VTSP_EVENTPART *p1 = &G_tsp_evt1stbuff;
    bool rd = p1->item[3].len >= 2 && memcmp(p1->item[3].data, "RD", 2) == 0;
    bool f = p1->item[3].len >= 1 && p1->item[3].data[0] == 'F';
    if ((rd || f) && r->key->key_state == VTSP_UNKNOWN) {
      r->key->key_state = VTSP_OFFERING;
      return GO;
    }
    return SKIP;
  }
  if (ItemPresent(ev, 0)) return GO;
  if (!rcv_brg_FirstBridge()) {
    r->key->key_state = VTSP_OFFERING;
    return GO;
  }
  VTSP_CALLTBL *page = x->call.calltblp;
  DWORD idx = 0;
  if (rcv_calltbl_search(&page, x->port, r->keytxt, &idx) != 0) return GO;
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  if (e->dwCallStates == LINECALLSTATE_OFFERING && e->htCall != 0) return SKIP;
  // The bridged call is taken over for this trunk.
  e->dwOldAddressID = e->dwAddressID;
  memset(e->myportno, 0, sizeof(e->myportno));
  memcpy(e->myportno, x->port, 4);
  memcpy(e->key_no, r->keytxt, 3);
  memset(e->dsportno, 0, sizeof(e->dsportno));
  memcpy(e->dsportno, ev->myport, 4);
  DWORD t = PortNum(ev->myport);
  if (t != e->dwTrunk) e->dwChangeMask |= LINECALLINFOSTATE_TRUNK;
  e->dwTrunk = t;
  DWORD former = e->dwCallStates;
  rcv_brg_SetState(e, LINECALLSTATE_UNKNOWN);
  bool announced = true;
  if (rcv_brg_LineOpen(r) && (e->htCall == 0 || rcv_brg_ZenEmpty())) announced = rcv_brg_Announce(r, page, idx) == 0;
  if (announced && e->htCall != 0 && former != LINECALLSTATE_UNKNOWN) rcv_brg_Report(r, page, idx, LINECALLSTATE_UNKNOWN, 0);
  r->key->key_state = VTSP_OFFERING;
  return GO;
}

Step HoldOnTrunk(VTSP_BRGROW *r) {
  const VTSP_EVENTPART *ev = r->ev;
  VTSP_EXTTBL *x = r->ext;
  const bool common = ItemStarts(ev, 1, '0');
  if (!rcv_brg_PortEqItem(x->port, ev, 0)) {
    r->key->key_state = common ? VTSP_ONHOLD : VTSP_UNKNOWN;
    return GO;
  }
  bool plain = !rcv_brg_FirstBridge() || !common;
  if (!plain) {
    VTSP_CALLTBL *p = x->call.calltblp;
    DWORD idx = 0;
    if (rcv_find_activecall(&p, &idx) != 0) {
      plain = true;
    } else {
      const VTSP_CALLTBLENTRY &a = p->entry[idx];
      plain = a.dwCallStates != LINECALLSTATE_CONNECTED || strncmp(a.dsportno, ev->myport, 4) != 0 ||
              !rcv_brg_IsVextPort(a.kaso_portnum);
    }
  }
  if (plain) return ItemStarts(ev, 1, '1') ? SKIP : GO;
  HoldCall(r, true);
  r->key->key_state = VTSP_ONHOLD;
  return GO;
}

bool NoCallOnKeys(VTSP_BRGROW *r) {
  const char *keys[] = {r->keytxt, "250", "251"};
  for (const char *k : keys) {
    VTSP_CALLTBL *p = r->ext->call.calltblp;
    DWORD idx = 0;
    if (rcv_calltbl_search(&p, r->ext->port, k, &idx) == 0) return false;
  }
  return true;
}

// The row's key shows the event's trunk's call as another line's, UNKNOWN
// (the extension's own call, were it on that key, is never so); a miss is
// no error.
bool TrunkOnKey(const VTSP_BRGROW *r) {
  const VTSP_CALLTBL *first = r->ext->call.calltblp;
  return com_EachCall(first, [&](const VTSP_CALLTBL *, DWORD, const VTSP_CALLTBLENTRY &e) {
    return e.hdCall != 0 && e.dwCallStates == LINECALLSTATE_UNKNOWN && strncmp(e.myportno, r->ext->port, 4) == 0 &&
           memcmp(e.key_no, r->keytxt, 3) == 0 && strncmp(e.dsportno, r->ev->myport, 4) == 0;
  });
}

Step KeyStep(VTSP_BRGROW *r) {
  const VTSP_EVENTPART *ev = r->ev;
  const char kind = ev->myport[0];
  const bool trunk = kind == 'T', cap = kind == 'A';
  const bool vext = rcv_brg_IsVextPort(ev->myport);
  DWORD &ks = r->key->key_state;
  switch (r->code) {
  case VTSP_IDLE:
  case VTSP_BUSY:
    if (B().brigeMode == 0) return TrunkOnKey(r) ? GO : SKIP;
    if (trunk && SeizedVext(ev)) return GO;
    if (!Own(r)) return GO;
    // The extension a trunk's call rang with shows the trunk on a key as
    // every other does: when the trunk stops, that key's call goes too.
    return trunk && r->code == VTSP_IDLE && TrunkOnKey(r) ? GO : SKIP;
  case VTSP_OFFERING:
    if (trunk) {
      if (rcv_brg_FirstBridge() && ks == VTSP_OFFERING) return SKIP;
      ks = VTSP_UNKNOWN;
      return GO;
    }
    if (cap) return Own(r) ? SKIP : GO;
    ks = VTSP_OFFERING;
    return GO;
  case VTSP_DIALTONE:
  case VTSP_DIALING:
  case VTSP_CONFERENCED:
  case VTSP_PROCEEDING:
    if (trunk) {
      if (!SeizedVext(ev) && Own(r)) return SKIP;
    } else if (cap) {
      if (Own(r)) return SKIP;
    } else {
      if (Own(r)) return SKIP;
      if (vext && rcv_brg_PortEqItem(r->ext->port, ev, 0)) return SKIP;
    }
    if (vext && ks == VTSP_NOTMOUNTED) ks = VTSP_IDLE;
    if (ks != VTSP_IDLE) return SKIP;
    ks = VTSP_UNKNOWN;
    return GO;
  case VTSP_RINGBACK:
    if (trunk) return SeizedVext(ev) ? GO : RingbackOnTrunk(r);
    return Own(r) ? SKIP : GO;
  case VTSP_CONNECTED:
  case DRBTSP_ANSWER:
    if (trunk && SeizedVext(ev)) return GO;
    if (Own(r)) return SKIP;
    if (!trunk && !cap && vext && strncmp(ev->dsport, r->ext->port, 4) == 0) return SKIP;
    return GO;
  case VTSP_ONHOLD:
  case VTSP_ONHOLDPENDTRANSFER:
    if (trunk) return HoldOnTrunk(r);
    if (Own(r)) return SKIP;
    if (cap) return GO;
    if (ItemStarts(ev, 1, '0')) {
      if (rcv_brg_FirstBridge() && vext && NoCallOnKeys(r)) HoldCall(r, rcv_brg_ZenEmpty());
      ks = VTSP_ONHOLD;
    } else {
      ks = VTSP_UNKNOWN;
    }
    return GO;
  case VTSP_DISCONNECTED:
    if (trunk || cap) return GO;
    if (Own(r) && ItemPresent(ev, 0) && !ItemStarts(ev, 0, 'T')) return SKIP;
    return GO;
  default:
    // No port state this propagation maps (notices, out of service).
    return SKIP;
  }
}

} // namespace

int rcv_bridge_statechange(LONG rows, VTSP_BRGTBL *brg, LONG code, const VTSP_EVENTPART *event) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr || event == nullptr || (rows > 0 && brg == nullptr)) return 0;
  if (!Filter(code, event)) return 0;
  for (LONG i = 0; i < rows; i++) {
    VTSP_BRGTBL &row = brg[i];
    // Rows name an extension and a key of it; one that names neither is
    // not touched.
    if (G_tsp_exttblp == nullptr || row.ext_index >= b->ext_portnum || row.key_number == 0) continue;
    VTSP_EXTTBL *x = &G_tsp_exttblp[row.ext_index];
    VTSP_KEYTBL *key = KeyEntry(x, row.key_number);
    VTSP_BRGROW r = {};
    r.ext = x;
    r.extidx = row.ext_index;
    r.key = key;
    r.keyno = row.key_number;
    snprintf(r.keytxt, sizeof(r.keytxt), "%03u", (unsigned)(row.key_number % 1000));
    r.code = code;
    r.ev = event;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    // A row of a line this thread holds (the event port's own, or the line
    // an offering was re-targeted to): its lock is the caller's.
    r.locked = !com_LineLockHeld(x->port);
    if (r.locked && com_ShiteiSemLock(VTSP_LOCK_LINE, x->port, VTSP_LOCKWAIT_INFINITE, &c, &d) != 0) {
      rcv_SetErr(c, d, "%s %d  com_ShiteiSemLock TABLE NAME=%s%s ", __FILE__, __LINE__, VTSP_LOCK_LINE, x->port);
      return -1;
    }
    int rc = 0;
    if (key != nullptr && KeyStep(&r) == GO && CallStepCode(code)) rc = rcv_bridge_callstep(&r);
    if (r.locked && com_ShiteiSemUnLock(VTSP_LOCK_LINE, x->port, &c, &d) != 0) {
      rcv_SetErr(c, d, "%s %d  com_ShiteiSemUnLock TABLE NAME=%s%s ", __FILE__, __LINE__, VTSP_LOCK_LINE, x->port);
      return -1;
    }
    if (rc != 0) return -1;
  }
  return 0;
}
