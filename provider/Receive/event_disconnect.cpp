// The disconnect event "DC": a party of a call was released on the port.
// Finds the call the release belongs to, decides its new state (IDLE,
// DISCONNECTED, UNKNOWN or ONHOLD) and what TAPI is told, releases a call
// that waited for a transfer on the same key, keeps port and key states, the
// related call IDs and the keys of other extensions in step.
#include "call_events.h"
#include "vtsp_rowword.h"

#include <cstdio>
#include <cstring>

namespace {

using namespace rcv_evt;

bool ThirdParty() { return B().tsp_mode == VTSP_MODE_3RDPARTY; }
bool SingleLine(const VTSP_EXTTBL *x) { return x->term_kind == 1 || x->term_kind == 3; }

const DWORD HELD = LINECALLSTATE_ONHOLD | LINECALLSTATE_ONHOLDPENDCONF | LINECALLSTATE_ONHOLDPENDTRANSFER;
// Calls a request made that the PBX has not confirmed.
const DWORD kMarkers = DRBTSP_CONF | DRBTSP_CONSULT | DRBTSP_MKCALL | DRBTSP_PKUP | DRBTSP_UPARK;
const DWORD TALKING = LINECALLSTATE_DIALTONE | LINECALLSTATE_DIALING | LINECALLSTATE_RINGBACK | LINECALLSTATE_BUSY |
                      LINECALLSTATE_CONNECTED | LINECALLSTATE_PROCEEDING;

struct Ctx {
  char key[4];
  DWORD K;
  char item0[5];
  char far[5];
  bool i1;        // item 1 present
  bool transfer;  // item 1 exactly "1" or "6"
  bool one, six;  // item 1 exactly "1" / "6"
  bool starts1;   // item 1 begins with "1"
};

Ctx Read(const VTSP_EVENTPART *ev) {
  Ctx c;
  memset(&c, 0, sizeof(c));
  memcpy(c.key, ev->keyno, 3);
  c.K = rcv_evt_KeyNum(c.key);
  rcv_evt_Item(ev, 0, c.item0, sizeof(c.item0));
  memcpy(c.far, ev->dsport, 4);
  c.i1 = ev->item[1].len != 0;
  c.one = ev->item[1].len == 1 && ev->item[1].data[0] == '1';
  c.six = ev->item[1].len == 1 && ev->item[1].data[0] == '6';
  c.transfer = c.one || c.six;
  c.starts1 = c.i1 && ev->item[1].data[0] == '1';
  return c;
}

void Notice(const VTSP_EVLINE &L, const VTSP_CALLTBLENTRY *e, DWORD state, DWORD mode) {
  rcv_evt_CallState(L, e, state, mode, LINEMEDIAMODE_INTERACTIVEVOICE);
}

void Resend(const VTSP_EVLINE &L, const VTSP_CALLTBLENTRY *e, DWORD state, DWORD mode) {
  if (L.kind == VTSP_EXTK_EXT && rcv_evt_Open(L) && e->htCall != 0)
    rcv_callNotifyandResendState(L.ext, (HTAPICALL)(intptr_t)e->htCall, state, mode);
}

void Address(const VTSP_EVLINE &L, VTSP_CALLTBL *p, DWORD i) {
  if (!rcv_evt_Open(L)) return;
  VTSP_CALLTBL *q = p;
  rcv_AddressState_Notify(&q, i, L.kind, L.idx);
}

void CallInfoRelated(const VTSP_EVLINE &L, const VTSP_CALLTBLENTRY *e) {
  if (rcv_evt_Open(L) && e->htCall != 0)
    (*L.proc)(*L.htLine, (HTAPICALL)(intptr_t)e->htCall, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
}

int Bridges(const VTSP_EVLINE &L, LONG code, const VTSP_EVENTPART *ev) {
  if (*L.brgtblp == nullptr || *L.brgentrysu == 0) return 0;
  return rcv_bridge_statechange((LONG)*L.brgentrysu, *L.brgtblp, code, ev);
}

// The partner step: the partner line's call towards own port loses its
// related call ID, under the partner line's lock. The partner's row must
// exist; a port past the tables is skipped.
void Partner(const VTSP_EVLINE &L, const char *own, DWORD rel, const char *partner, bool case_g) {
  DWORD k = 0, r = 0;
  if (!rcv_evt_PortRow(partner, &k, &r)) return;
  VTSP_EVLINE P;
  if (!rcv_evt_Line(k, r, &P) || P.call->calltbl_num == 0) return;
  const bool same = strncmp(P.port, L.port, 4) == 0;
  if (!same && !rcv_evt_Lock(P.port)) return;
  VTSP_CALLTBL *pp = P.call->calltblp;
  DWORD pi = 0;
  if (rcv_calltbl_search2_nonkey(&pp, P.port, nullptr, own, &pi) == 0) {
    VTSP_CALLTBLENTRY *pe = &pp->entry[pi];
    rcv_DeleteRelatedCallIDTBL(pp, pi, rel);
    pe->dwRelatedCallID = 0;
    CallInfoRelated(P, pe);
  }
  if (!same) rcv_evt_Unlock(P.port);
  if (k == VTSP_EXTK_TRK && P.trk->brgtblp != nullptr &&
      (!case_g || rcv_SearchRelatedIDTable_Port(P.port, rel) != 0))
    rcv_bridge_RelatedIDChange((LONG)P.trk->brgentrysu, P.trk->brgtblp, own, P.port, 0);
}

// Consult release: a call that waited on the same key for a transfer is
// held again once its consultation is released.
void ConsultRelease(const VTSP_EVLINE &L, const Ctx &c, DWORD prev) {
  if (!rcv_evt_Open(L) || (prev & TALKING) == 0) return;
  VTSP_CALLTBL *p = First(L);
  DWORD i = 0;
  if (rcv_find_onholdpendcall(&p, L.port, c.key, &i) != 0) return;
  VTSP_CALLTBLENTRY *h = &p->entry[i];
  if (h->dwCallStates != LINECALLSTATE_ONHOLDPENDTRANSFER) return;
  if (L.kind == VTSP_EXTK_EXT && KeyPhone(L.ext)) {
    h->dwOldAddressID = h->dwAddressID;
    VTSP_BRGTBL *rows = nullptr;
    DWORD n = 0;
    DWORD k = 0, r = 0;
    if (rcv_evt_Blank(h->kaso_portnum) && rcv_evt_IsTrunk(h->dsportno) && rcv_evt_PortRow(h->dsportno, &k, &r) &&
        k == VTSP_EXTK_TRK) {
      rows = G_tsp_trktblp[r].brgtblp, n = G_tsp_trktblp[r].brgentrysu;
    } else if (!rcv_evt_Blank(h->kaso_portnum) && rcv_evt_PortRow(h->kaso_portnum, &k, &r) && k == VTSP_EXTK_VEXT) {
      rows = G_tsp_vexttblp[r].brgtblp, n = G_tsp_vexttblp[r].brgentrysu;
    }
    for (DWORD b = 0; rows != nullptr && b < n; b++) {
      if (strncmp(rows[b].ext_port, L.port, 4) != 0) continue;
      char kt[4];
      rcv_evt_KeyText(rows[b].key_number, kt);
      memcpy(h->key_no, kt, 3);
      h->dwAddressID = B().brigeMode == 0 ? 0 : rows[b].key_number;
    }
  }
  h->dwOldCallStates = LINECALLSTATE_ONHOLDPENDTRANSFER;
  h->dwCallStates = LINECALLSTATE_ONHOLD;
  if (h->dwRelatedCallID != 0 && rcv_DeleteRelatedCallIDTBL(p, i, h->dwRelatedCallID) == 0) {
    DWORD rel = h->dwRelatedCallID;
    h->dwRelatedCallID = 0;
    h->dwChangeMask = LINECALLINFOSTATE_RELATEDCALLID;
    if (ThirdParty()) Partner(L, h->myportno, rel, h->dsportno, false);
  }
  Notice(L, h, LINECALLSTATE_ONHOLD, 0);
  Address(L, p, i);
}

// ---------------------------------------------------------------------------
// Trunk and virtual extension.

// Whether the port still has a call at the PBX: one not ended, not kept
// for TAPI's drop alone, not a request's the PBX has not confirmed.
bool InACall(const VTSP_EVLINE &L) {
  return com_EachCall(First(L), [](const VTSP_CALLTBL *, DWORD, const VTSP_CALLTBLENTRY &e) {
    return e.hdCall != 0 && e.dwCallStates != LINECALLSTATE_IDLE && (e.dwCallStates & ~kMarkers) != 0 &&
           !com_CallKeptForDrop(&e);
  });
}

// The port's call on the key that the PBX knows is the one released.
int SearchKnown(const VTSP_EVLINE &L, const char *key, VTSP_CALLTBL **p, DWORD *i) {
  if (rcv_evt_KnownOnKey(L, key, nullptr, p, i) == 0) return 0;
  rcv_SetErr(VTSP_ERR_CALLSEARCH, 0, "%s %d  no call to release of port %s key %s ", __FILE__, __LINE__, L.port, key);
  return -1;
}

int Other(const VTSP_EVLINE &L, const VTSP_EVENTPART *ev) {
  Ctx c = Read(ev);
  const bool trunk = L.kind == VTSP_EXTK_TRK;
  VTSP_CALLTBL *p = First(L);
  DWORD n = 0, i = 0;
  if (p != nullptr) rcv_count_ConferencedCall(&p, &n);
  if (n <= 1 && c.item0[0] != 'C') *L.state = VTSP_IDLE;
  // Locate the call.
  p = First(L);
  if (c.item0[0] == 'C') {
    if (rcv_calltbl_search2(&p, L.port, B().TelType == 2 ? c.key : "000", c.item0, &i) != 0) return -1;
  } else {
    DWORD states = c.transfer ? (LINECALLSTATE_OFFERING | LINECALLSTATE_UNKNOWN) : 0xB402;
    if (rcv_calltbl_search3(&p, L.port, c.key, c.item0, &states, 1, &i) != 0) {
      if ((states & 0xB402) != 0) return -1;
      if (states == 0 || states == LINECALLSTATE_IDLE) {
        if (SearchKnown(L, c.key, &p, &i) != 0) return -1;
      }
    }
  }
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  const DWORD prev = e->dwCallStates;
  const bool heldprev = (prev & HELD) != 0;
  // A call told DISCONNECTED only is stored DISCONNECTED, for the
  // application's drop, which ends it.
  const bool disc_only = c.transfer && !heldprev;
  rcv_evt_SetState(e, disc_only ? LINECALLSTATE_DISCONNECTED : LINECALLSTATE_IDLE, LINEDISCONNECTMODE_UNKNOWN);
  // Transferred away, the call is over at the PBX: it waits for TAPI alone.
  e->released_at_pbx = disc_only ? 1 : 0;
  const DWORD rel = e->dwRelatedCallID;
  bool removed = false;
  if (rel != 0) {
    if (trunk) removed = rcv_DeleteRelatedCallIDTBL(p, i, rel) == 0;
    else rcv_DeleteRelatedCallIDTBL_PortNum(L.port, rel);
  }
  if (trunk && removed) {
    if (c.item0[0] == 'C') {
      VTSP_CALLTBL *xp = First(L);
      DWORD xi = 0;
      if (rcv_find_ExceptIdlecall(&xp, &xi) == 0) {
        VTSP_CALLTBLENTRY *xe = &xp->entry[xi];
        if (xe->dwCallStates == LINECALLSTATE_CONFERENCED && xe->dwRelatedCallID != 0 &&
            rcv_DeleteRelatedCallIDTBL(xp, xi, xe->dwRelatedCallID) == 0) {
          xe->dwRelatedCallID = 0;
          CallInfoRelated(L, xe);
          if (L.trk->brgtblp != nullptr)
            rcv_bridge_RelatedIDChange((LONG)L.trk->brgentrysu, L.trk->brgtblp, L.port, c.item0, 0);
        }
      }
    }
    DWORD k = 0, r = 0;
    if (ThirdParty() && c.item0[0] == 'E' && rcv_evt_PortRow(c.item0, &k, &r) && k == VTSP_EXTK_EXT) {
      VTSP_EVLINE P;
      if (rcv_evt_Line(k, r, &P) && P.call->calltbl_num != 0 && rcv_evt_Lock(P.port)) {
        VTSP_CALLTBL *pp = P.call->calltblp;
        DWORD pi = 0;
        if (rcv_calltbl_search2_nonkey(&pp, P.port, nullptr, L.port, &pi) == 0 &&
            rcv_DeleteRelatedCallIDTBL(pp, pi, rel) == 0) {
          VTSP_CALLTBLENTRY *pe = &pp->entry[pi];
          if (pe->dwCallStates != LINECALLSTATE_UNKNOWN && pe->dwRelatedCallID != 0) {
            pe->dwRelatedCallID = 0;
            CallInfoRelated(P, pe);
          }
        }
        rcv_evt_Unlock(P.port);
      }
    }
  }
  if (rcv_evt_Open(L) && e->htCall != 0) {
    if (disc_only) {
      Notice(L, e, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN);
    } else {
      if (prev != LINECALLSTATE_DISCONNECTED) Notice(L, e, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN);
      Notice(L, e, LINECALLSTATE_IDLE, 0);
    }
    Address(L, p, i);
  }
  ConsultRelease(L, c, prev);
  // The keys that show the port lose its call once no call of the port is
  // left in a conference. A release of the conference call itself leaves
  // them while the port goes on with another call; when it was the port's
  // last call (its dial tone lit the keys before the set-up made it the
  // conference call), no later release of the port would ever end them.
  if (*L.brgtblp != nullptr) {
    VTSP_CALLTBL *q = p;
    DWORD left = 0;
    rcv_count_ConferencedCall(&q, &left);
    const bool ends = c.item0[0] != 'C' ? left == 0 : !InACall(L);
    if (ends && Bridges(L, VTSP_DISCONNECTED, ev) != 0) return -1;
  }
  // A call that ended without TAPI ever holding it (a trunk's call from
  // outside is not announced), or that TAPI let go of, has nobody to close
  // it: its entry is freed now, or it would stay in use for good. One left
  // DISCONNECTED for TAPI's drop alone is ended as well.
  const bool ended = e->dwCallStates == LINECALLSTATE_IDLE || (com_CallKeptForDrop(e) && e->callreq_state == PBRQNONE);
  if (ended && e->htCall == 0) com_callclear(p, i);
  return 0;
}

// ---------------------------------------------------------------------------
// Extension.

// Keeping derivation of ext_state.
void KeepingState(VTSP_EXTTBL *x, const VTSP_EVLINE &L) {
  for (const char *k : {"000", "250", "251"}) {
    VTSP_CALLTBL *p = First(L);
    DWORD i = 0;
    if (rcv_find_offeringcall(&p, L.port, k, &i) == 0) {
      x->ext_state = VTSP_OFFERING;
      return;
    }
    p = First(L);
    if (rcv_find_onholdcall(&p, L.port, k, &i) == 0) {
      x->ext_state = VTSP_ONHOLD;
      return;
    }
  }
}

// Full derivation of ext_state.
void FullState(VTSP_EXTTBL *x, const VTSP_EVLINE &L, DWORD K) {
  VTSP_CALLTBL *p;
  DWORD i;
  if (rcv_evt_Active(L, &p, &i, true) == 0) return;
  const char *o[2];
  if (K == 0) o[0] = "250", o[1] = "251";
  else if (K == 250) o[0] = "000", o[1] = "251";
  else if (K == 251) o[0] = "000", o[1] = "250";
  else return;
  for (const char *k : o) {
    p = First(L);
    if (rcv_find_offeringcall(&p, L.port, k, &i) == 0) {
      x->ext_state = VTSP_OFFERING;
      return;
    }
    p = First(L);
    if (rcv_find_onholdcall(&p, L.port, k, &i) == 0) {
      x->ext_state = VTSP_ONHOLD;
      return;
    }
  }
  x->ext_state = VTSP_DISCONNECTED;
}

void KeyState(VTSP_EXTTBL *x, DWORD K, DWORD s) {
  if (VTSP_KEYTBL *k = rcv_evt_KeyRow(x, K)) k->key_state = s;
}

// E2: locate the released call. reported: the state the search reported.
int Locate(const VTSP_EVLINE &L, const Ctx &c, VTSP_CALLTBL **pp, DWORD *ip, DWORD *reported) {
  VTSP_EXTTBL *x = L.ext;
  auto s2 = [&](const char *k) {
    VTSP_CALLTBL *p = First(L);
    if (rcv_calltbl_search2(&p, L.port, k, c.item0, ip) != 0) return false;
    *pp = p;
    return true;
  };
  if (c.item0[0] == 'C') {
    if (s2(KeyPhone(x) ? c.key : "000")) {
      *reported = (*pp)->entry[*ip].dwCallStates;
      return 0;
    }
    VTSP_CALLTBL *p = First(L);
    DWORD i = 0;
    if (rcv_find_ExceptIdlecall(&p, &i) == 0) {
      VTSP_CALLTBLENTRY *e = &p->entry[i];
      if (e->dwRelatedCallID != 0 && rcv_DeleteRelatedCallIDTBL(p, i, e->dwRelatedCallID) == 0) {
        e->dwRelatedCallID = 0;
        CallInfoRelated(L, e);
      }
    }
    return -1;
  }
  const bool single0 = SingleLine(x) && c.K == 0;
  DWORD states = c.transfer ? (single0 ? LINECALLSTATE_OFFERING : 0x8002) : (single0 ? 0x3402 : 0xB402);
  VTSP_CALLTBL *p = First(L);
  DWORD i = 0;
  if (rcv_calltbl_search3(&p, L.port, c.key, c.item0, &states, 1, &i) == 0) {
    *pp = p, *ip = i, *reported = states;
    return 0;
  }
  const DWORD U = states;
  *reported = U;
  if (single0 && (U & 0xB402) != 0) return -1;
  if (U != 0 && U != LINECALLSTATE_IDLE) {
    if (!ThirdParty() && !rcv_evt_Blank(c.far)) return (s2("000") || s2(c.key)) ? 0 : -1;
    // The last call on the key with the party. One ended already (IDLE,
    // waiting for TAPI's close) is not the one released: the release is of
    // a call the PBX still has.
    bool found = false;
    com_EachCall(First(L), [&](VTSP_CALLTBL *q, DWORD n, const VTSP_CALLTBLENTRY &e) {
      if (e.hdCall == 0 || e.dwCallStates == LINECALLSTATE_IDLE || (e.dwCallStates & kMarkers) != 0 ||
          strncmp(e.myportno, L.port, 4) != 0 || strncmp(e.key_no, c.key, 3) != 0 ||
          strncmp(e.dsportno, c.item0, 4) != 0)
        return;
      *pp = q, *ip = n;
      found = true;
    });
    return found ? 0 : -1;
  }
  auto nonkey = [&](bool keychange) {
    VTSP_CALLTBL *q = First(L);
    DWORD qi = 0;
    if (rcv_calltbl_search2_nonkey(&q, L.port, nullptr, c.item0, &qi) != 0) return -1;
    if (q->entry[qi].dwCallStates == LINECALLSTATE_UNKNOWN && c.one) {
      if (keychange) {
        VTSP_CALLTBL *a = First(L);
        DWORD ai = 0;
        if (rcv_find_act_and_disc_call(&a, &ai, 0) == 0) memcpy(a->entry[ai].key_no, "000", 3);
      }
      return -1;
    }
    *pp = q, *ip = qi;
    return 0;
  };
  // A key telephone's call moves to the key that shows its trunk (a hold,
  // a consultation's release) while the PBX goes on releasing it on the key
  // it came to: the party's call on any key is the one released, as for
  // other telephones, or it would stay in use for good.
  if (c.K == 251) return (s2("000") || s2("250")) ? 0 : -1;
  if (c.K == 0) {
    if (s2("250") || s2("251")) return 0;
    return nonkey(true);
  }
  if (c.K == 250) {
    if (s2("251") || s2("250")) return 0;
    return nonkey(false);
  }
  VTSP_KEYTBL *kr = rcv_evt_KeyRow(x, c.K);
  if (kr != nullptr && kr->brg_port[0] == 'V') {
    if (s2(c.key)) return 0;
    return nonkey(false);
  }
  return -1;
}

// Related-ID release of case G with its transfer step.
void ReleaseRelatedG(const VTSP_EVLINE &L, const Ctx &c, VTSP_CALLTBL *p, DWORD i) {
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  const DWORD R = e->dwRelatedCallID;
  const bool removed = R != 0 && rcv_DeleteRelatedCallIDTBL(p, i, R) == 0;
  if (removed) {
    if (c.item0[0] == 'C') rcv_DeleteRelatedCallIDTBL_PortNum(L.port, R);
    if (ThirdParty()) {
      Partner(L, L.port, R, c.item0, true);
    } else if (B().brigeMode == 1) {
      DWORD k = 0, r = 0;
      if (rcv_evt_PortRow(c.item0, &k, &r) && k == VTSP_EXTK_VEXT && G_tsp_vexttblp[r].brgtblp != nullptr)
        rcv_bridge_RelatedIDChange((LONG)G_tsp_vexttblp[r].brgentrysu, G_tsp_vexttblp[r].brgtblp, L.port, c.item0, 0);
      if (c.item0[0] == 'C') {
        VTSP_CALLTBL *xp = First(L);
        DWORD xi = 0;
        if (rcv_find_ExceptIdlecall(&xp, &xi) == 0 && xp->entry[xi].dwCallStates == LINECALLSTATE_UNKNOWN &&
            xp->entry[xi].dwRelatedCallID != 0) {
          xp->entry[xi].dwRelatedCallID = 0;
          xp->entry[xi].dwChangeMask |= LINECALLINFOSTATE_RELATEDCALLID;
        }
      }
    }
  }
  if (c.starts1 && (!removed || !ThirdParty())) {
    VTSP_CALLTBL *xp = First(L);
    DWORD xi = 0;
    if (rcv_find_ExceptIdlecall(&xp, &xi) == 0) {
      VTSP_CALLTBLENTRY *xe = &xp->entry[xi];
      DWORD xr = xe->dwRelatedCallID;
      if (xr != 0 && rcv_DeleteRelatedCallIDTBL(xp, xi, xr) == 0) {
        xe->dwRelatedCallID = 0;
        CallInfoRelated(L, xe);
        if (ThirdParty()) Partner(L, L.port, xr, xe->dsportno, true);
      }
    }
  }
}

// Blind-transfer variant of the related-ID release.
void ReleaseRelatedBlind(const VTSP_EVLINE &L, const Ctx &c, VTSP_CALLTBL *p, DWORD i) {
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  const DWORD R = e->dwRelatedCallID;
  if (R == 0) return;
  char other[5] = {};
  bool found_other = c.starts1 && rcv_SearchRelatedCallIDTBL(p, i, R, other) == 0;
  if (rcv_DeleteRelatedCallIDTBL(p, i, R) != 0) return;
  e->dwRelatedCallID = 0;
  e->dwChangeMask = LINECALLINFOSTATE_RELATEDCALLID;
  if (ThirdParty() && rcv_evt_IsTrunk(e->dsportno)) Partner(L, L.port, R, e->dsportno, false);
  if (!found_other) return;
  VTSP_CALLTBL *q = First(L);
  DWORD qi = 0;
  if (rcv_calltbl_search2_nonkey(&q, L.port, nullptr, other, &qi) != 0) return;
  VTSP_CALLTBLENTRY *o = &q->entry[qi];
  DWORD orel = o->dwRelatedCallID;
  if (orel == 0 || rcv_DeleteRelatedCallIDTBL(q, qi, orel) != 0) return;
  o->dwRelatedCallID = 0;
  CallInfoRelated(L, o);
  if (ThirdParty() && o->dsportno[0] == 'E') Partner(L, L.port, orel, o->dsportno, false);
}

// What follows a case's row.
enum Then { THEN_CONSULT, THEN_TAIL };

// The IDLE pair: DISCONNECTED (left out after DISCONNECTED, and when the
// Outlook flag asks for it) then IDLE.
void IdlePair(const VTSP_EVLINE &L, const VTSP_CALLTBLENTRY *e, DWORD prev, bool outlook) {
  if (prev != LINECALLSTATE_DISCONNECTED && !(outlook && B().outlook_mode == 1))
    Notice(L, e, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN);
  Notice(L, e, LINECALLSTATE_IDLE, 0);
}

int Tail(const VTSP_EVLINE &L, const Ctx &c, const VTSP_EVENTPART *ev) {
  VTSP_EXTTBL *x = L.ext;
  if (ThirdParty() && x->brgtblp != nullptr) rcv_bridge_monitor((LONG)x->brgentrysu, x->brgtblp, 0, L.idx, ev);
  DWORD k = 0, r = 0;
  if (rcv_evt_Blank(c.far) || c.item0[0] == 'C' || !rcv_evt_PortRow(c.far, &k, &r) || k != VTSP_EXTK_VEXT) return 0;
  VTSP_CALLTBL *p = First(L);
  DWORD n = 0;
  if (p != nullptr) rcv_count_ConferencedCall(&p, &n);
  if (n != 0) return 0;
  VTSP_EVLINE V;
  if (!rcv_evt_Line(k, r, &V)) return 0;
  if (ThirdParty() && V.call->calltbl_num != 0 && rcv_evt_Lock(V.port)) {
    VTSP_CALLTBL *vp = V.call->calltblp;
    DWORD vi = 0;
    bool gaveup = false;
    if (rcv_calltbl_search2_nonkey(&vp, V.port, nullptr, L.port, &vi) == 0) {
      VTSP_CALLTBLENTRY *ve = &vp->entry[vi];
      if (ve->dwRelatedCallID != 0 && rcv_DeleteRelatedCallIDTBL(vp, vi, ve->dwRelatedCallID) == 0) {
        ve->dwRelatedCallID = 0;
        CallInfoRelated(V, ve);
        gaveup = V.vext->brgtblp != nullptr;
      }
    }
    rcv_evt_Unlock(V.port);
    // The bridged keys are other extensions' lines: reached once the
    // virtual extension's lock is given back, never as a third line.
    if (gaveup) rcv_bridge_RelatedIDChange((LONG)V.vext->brgentrysu, V.vext->brgtblp, L.port, V.port, 0);
  }
  rcv_evt_VextState(V.vext, VTSP_IDLE, c.item0);
  return Bridges(V, VTSP_DISCONNECTED, ev) != 0 ? -1 : 0;
}

int Extension(const VTSP_EVLINE &L, const VTSP_EVENTPART *ev) {
  VTSP_EXTTBL *x = L.ext;
  Ctx c = Read(ev);
  // E1.
  memset(x->ext_disport, 0, sizeof(x->ext_disport));
  memcpy(x->ext_disport, c.item0, 4);
  // E2.
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0, reported = 0;
  if (Locate(L, c, &p, &i, &reported) != 0) return -1;
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  // E3.
  rcv_evt_SetTrunk(e, ev);
  if (SingleLine(x)) x->headset_mode = (ev->item[2].len == 1 && ev->item[2].data[0] == '1') ? 1 : 0;
  // E4: case T needs a real trunk that is still busy.
  DWORD tk = 0, tr = 0;
  const bool realtrunk = rcv_evt_IsTrunk(c.item0) && rcv_evt_PortRow(c.item0, &tk, &tr) && tk == VTSP_EXTK_TRK;
  const bool caseT = realtrunk && com_RowWordLoad(G_tsp_trktblp[tr].trk_state) != VTSP_IDLE && c.K != 0 && c.K != 250 &&
                     c.K != 251 && x->term_kind == 2;
  const DWORD stored = e->dwCallStates;
  const bool open = rcv_evt_Open(L) && e->htCall != 0;
  const bool bm0 = B().brigeMode == 0 || (B().brigeMode == 2 && !ThirdParty());
  Then then = THEN_CONSULT;

  if (caseT) {
    const VTSP_TRKTBL &t = G_tsp_trktblp[tr];
    auto store = [&](DWORD s, DWORD ks) {
      rcv_evt_SetState(e, s, LINEDISCONNECTMODE_UNKNOWN);
      KeyState(x, c.K, ks);
      KeepingState(x, L);
    };
    if ((reported & (TALKING | LINECALLSTATE_SPECIALINFO | LINECALLSTATE_DISCONNECTED)) != 0) {
      store(LINECALLSTATE_IDLE, VTSP_IDLE);
      if (!ThirdParty() && e->dwRelatedCallID != 0 && rcv_DeleteRelatedCallIDTBL(p, i, e->dwRelatedCallID) == 0 &&
          B().brigeMode == 1 && t.brgtblp != nullptr)
        rcv_bridge_RelatedIDChange((LONG)t.brgentrysu, t.brgtblp, L.port, c.item0, 0);
      if (open) {
        IdlePair(L, e, stored, true);
        Resend(L, e, LINECALLSTATE_IDLE, 0);
      }
    } else if (t.pkfd_flag == 2) {
      if (stored == LINECALLSTATE_DISCONNECTED) {
        then = THEN_TAIL;
      } else if (stored == LINECALLSTATE_CONNECTED && !rcv_evt_Blank(c.far)) {
        // Told DISCONNECTED only, it is stored DISCONNECTED (see case G).
        store(c.i1 ? LINECALLSTATE_DISCONNECTED : LINECALLSTATE_IDLE, VTSP_IDLE);
        e->released_at_pbx = c.i1 ? 1 : 0;
        if (open && c.i1) {
          Notice(L, e, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN);
          Resend(L, e, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN);
        } else if (open) {
          IdlePair(L, e, stored, false);
          Resend(L, e, LINECALLSTATE_IDLE, 0);
        }
      } else if (bm0) {
        store(LINECALLSTATE_IDLE, VTSP_IDLE);
        if (open) Notice(L, e, LINECALLSTATE_IDLE, 0), Resend(L, e, LINECALLSTATE_IDLE, 0);
      } else {
        store(LINECALLSTATE_UNKNOWN, VTSP_UNKNOWN);
        if (open) Notice(L, e, LINECALLSTATE_UNKNOWN, LINEDISCONNECTMODE_UNKNOWN),
            Resend(L, e, LINECALLSTATE_UNKNOWN, LINEDISCONNECTMODE_UNKNOWN);
      }
    } else if (t.pkfd_flag == 1) {
      bool vkey = false;
      if (VTSP_KEYTBL *kr = rcv_evt_KeyRow(x, c.K)) vkey = kr->brg_port[0] == 'V';
      if (stored == LINECALLSTATE_CONNECTED) {
        store(LINECALLSTATE_ONHOLD, VTSP_ONHOLD);
        e->dwHoldKind = e->dwCallStateMode = 2;
        if (open) Notice(L, e, LINECALLSTATE_ONHOLD, 0x82), Resend(L, e, LINECALLSTATE_ONHOLD, 0x82);
      } else if (stored == LINECALLSTATE_UNKNOWN && (!rcv_evt_Blank(c.far) || (c.six && vkey))) {
        then = THEN_TAIL;
      } else {
        // The blind-transfer table.
        KeepingState(x, L);
        ReleaseRelatedBlind(L, c, p, i);
        auto row = [&](DWORD s, DWORD ks) {
          rcv_evt_SetState(e, s, LINEDISCONNECTMODE_UNKNOWN);
          KeyState(x, c.K, ks);
        };
        if (stored == LINECALLSTATE_OFFERING && bm0) {
          row(LINECALLSTATE_IDLE, VTSP_IDLE);
          if (open) Notice(L, e, LINECALLSTATE_IDLE, 0), Resend(L, e, LINECALLSTATE_IDLE, 0);
          then = THEN_TAIL;
        } else if (stored == LINECALLSTATE_OFFERING) {
          row(LINECALLSTATE_UNKNOWN, VTSP_UNKNOWN);
          if (open) Notice(L, e, LINECALLSTATE_UNKNOWN, LINEDISCONNECTMODE_UNKNOWN), Resend(L, e, LINECALLSTATE_UNKNOWN, 0);
          then = THEN_TAIL;
        } else if (stored == LINECALLSTATE_ONHOLD && bm0 && c.six) {
          row(LINECALLSTATE_IDLE, VTSP_IDLE);
          if (open) IdlePair(L, e, stored, false);
          then = THEN_TAIL;
        } else if ((stored == LINECALLSTATE_ONHOLD || stored == LINECALLSTATE_ONHOLDPENDTRANSFER) && ThirdParty() &&
                   B().brigeMode == 0 && c.one) {
          row(LINECALLSTATE_IDLE, VTSP_IDLE);
          if (open) {
            Notice(L, e, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN);
            Notice(L, e, LINECALLSTATE_IDLE, 0);
          }
        } else if (stored == LINECALLSTATE_ONHOLD && B().brigeMode == 1 && c.six) {
          row(LINECALLSTATE_UNKNOWN, VTSP_UNKNOWN);
          if (open) Notice(L, e, LINECALLSTATE_UNKNOWN, LINEDISCONNECTMODE_UNKNOWN);
          then = THEN_TAIL;
        } else if (stored == LINECALLSTATE_ONHOLD) {
          row(LINECALLSTATE_ONHOLD, VTSP_ONHOLD);
          then = THEN_TAIL;
        } else {
          row(LINECALLSTATE_ONHOLD, VTSP_ONHOLD);
          if (open) Notice(L, e, LINECALLSTATE_ONHOLD, 0), Resend(L, e, LINECALLSTATE_ONHOLD, 0);
        }
      }
    } else {
      then = THEN_TAIL;
    }
    if (open) Address(L, p, i);
  } else {
    // Case G.
    if (stored == LINECALLSTATE_OFFERING) {
      rcv_SetErr(VTSP_ERR_CALLSEARCH, 0, "%s %d  rcv_Event_Disconnect OFFERING call port=%s ", __FILE__, __LINE__,
                 L.port);
      return -1;
    }
    const bool heldprev = (stored & HELD) != 0;
    // A call told DISCONNECTED only is stored DISCONNECTED, for TAPI's drop,
    // which ends it: the release ended it at the PBX.
    const bool disc_only = stored != LINECALLSTATE_DISCONNECTED && stored != LINECALLSTATE_IDLE && !heldprev && c.i1;
    rcv_evt_SetState(e, disc_only ? LINECALLSTATE_DISCONNECTED : LINECALLSTATE_IDLE, LINEDISCONNECTMODE_UNKNOWN);
    e->released_at_pbx = disc_only ? 1 : 0;
    if (c.K != 0) KeyState(x, c.K, VTSP_IDLE);
    FullState(x, L, c.K);
    ReleaseRelatedG(L, c, p, i);
    if (!rcv_evt_Open(L)) {
      then = THEN_TAIL;
    } else if (e->htCall != 0) {
      if (stored == LINECALLSTATE_DISCONNECTED) {
        Notice(L, e, LINECALLSTATE_IDLE, 0);
        Resend(L, e, LINECALLSTATE_IDLE, 0);
        then = THEN_TAIL;
      } else if (stored == LINECALLSTATE_IDLE) {
        then = THEN_TAIL;
      } else if (disc_only) {
        Notice(L, e, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN);
        Resend(L, e, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN);
      } else {
        IdlePair(L, e, stored, true);
        Resend(L, e, LINECALLSTATE_IDLE, 0);
      }
      if (stored != LINECALLSTATE_IDLE) Address(L, p, i);
    }
  }
  if (then == THEN_CONSULT) ConsultRelease(L, c, stored);
  const int rc = Tail(L, c, ev);
  // A call TAPI let go of (it closed the call, or the line) while it went
  // on at the PBX has nobody left to close it once it ends: its entry is
  // freed now, or it would stay in use for good. One the release left
  // DISCONNECTED waits for TAPI's drop only, which can no longer come.
  const bool ended = e->dwCallStates == LINECALLSTATE_IDLE || (com_CallKeptForDrop(e) && e->callreq_state == PBRQNONE);
  if (ended && e->htCall == 0) com_callclear(p, i);
  return rc;
}

} // namespace

extern "C" int rcv_Event_Disconnect(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  VTSP_EVLINE L;
  if (rcv_evt_Line(extk_flag, extk_idx, &L)) {
    rcv_evt_DialogNotice(L, VTSP_UIMSG_CALLEND);
    return extk_flag == VTSP_EXTK_EXT ? Extension(L, event) : Other(L, event);
  }
  if (extk_flag == VTSP_EXTK_CAPKEY && G_tsp_capkeytblp != nullptr) {
    VTSP_CAPKEYTBL *c = &G_tsp_capkeytblp[extk_idx];
    memset(c->trk_port, 0, sizeof(c->trk_port));
    rcv_evt_Item(event, 0, c->trk_port, sizeof(c->trk_port));
    memset(c->use_port, 0, sizeof(c->use_port));
    memcpy(c->use_port, event->dsport, 4);
    if (B().tsp_mode == VTSP_MODE_1STPARTY && G_tsp_trktblp != nullptr)
      for (DWORD t = 0; t < B().trk_portnum; t++)
        if (strncmp(G_tsp_trktblp[t].port, c->trk_port, 4) == 0) {
          com_RowWordStore(G_tsp_trktblp[t].trk_state, VTSP_IDLE);
          G_tsp_trktblp[t].pkfd_flag = 0;
        }
    if (c->brgtblp != nullptr && event->dsport[0] != 'C' && strncmp(c->ext_port, event->dsport, 4) == 0) {
      c->capkey_state = VTSP_IDLE;
      memset(c->ext_port, 0, sizeof(c->ext_port));
      memset(c->trk_port, 0, sizeof(c->trk_port));
      memset(c->use_port, 0, sizeof(c->use_port));
      if (rcv_bridge_statechange((LONG)c->brgentrysu, c->brgtblp, VTSP_DISCONNECTED, event) != 0) return -1;
    }
  }
  return 0;
}
