// Conference events. Per line port: "CF" (the initial call joins, the
// conference call waits), "AC" (a party joins, the conference talks again),
// "PC" (the conference waits for a further party). Per conference port,
// without a line: "CN" (set up) and "RC" (released), which change only the
// conference table; their port numbers are range-checked.
#include "event_outgoing.h"
#include "transfer_calls.h"
#include "vtsp_lock.h"

#include <cstdio>
#include <cstring>

namespace {

// Dereferences the global with no null check, so the base table must be built before any handler
// here runs.
const VTSP_BASTBL &B() { return *G_tsp_bastblp; }
bool ThirdParty() { return B().tsp_mode == VTSP_MODE_3RDPARTY; }

// Copies of the event's fixed-width fields. Each array is one byte longer than its three- or
// four-character field and starts zeroed, so the text ends in a null and an empty item shows as a
// first byte of '\0'.
struct Ev {
  char key[4] = {};
  char item0[5] = {};
  char item1[5] = {};
  char far[5] = {};
  explicit Ev(const VTSP_EVENTPART *ev) {
    memcpy(key, ev->keyno, 3);
    memcpy(far, ev->dsport, 4);
    rcv_evt_Item(ev, 0, item0, sizeof(item0));
    rcv_evt_Item(ev, 1, item1, sizeof(item1));
  }
};

// Number of a conference port text ("C" and three digits) within the
// conference table; 0 for anything else.
DWORD ConfPort(const char *p) {
  // A null conference table also gives 0, so a nonzero result tells callers that the table exists
  // and that they may index it with n - 1.
  if (p[0] != 'C' || G_tsp_conftblp == nullptr) return 0;
  for (int i = 1; i < 4; i++)
    if (p[i] < '0' || p[i] > '9') return 0;
  // "C012" gives 0 * 100 + 1 * 10 + 2 = 12, which callers use as row 11; "C000" gives 0 and is
  // refused below, as is a number above cnf_portnum.
  DWORD n = (DWORD)((p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0'));
  return n >= 1 && n <= B().cnf_portnum ? n : 0;
}

// The conference key: the event's on a TelType-2 terminal, else "000".
void ConfKey(const VTSP_EVLINE &L, const char *evkey, char *key) {
  // An extension is judged by its own terminal, the other lines by the system-wide TelType.
  bool own = L.kind == VTSP_EXTK_EXT ? rcv_evt::KeyPhone(L.ext) : B().TelType == 2;
  memcpy(key, own ? evkey : "000", 3);
  key[3] = '\0';
}

// A call a request made that the PBX has not confirmed (its marker set)
// has no party yet: an empty party ("CF" naming no initial call) is not
// its, or the conference would be set up around whatever call the line
// has going.
int PartySearch(const VTSP_EVLINE &L, const char *key, const char *party, VTSP_CALLTBL **p, DWORD *i) {
  if (rcv_evt_KnownOnKey(L, key, party, p, i) == 0) return 0;
  // The miss is recorded even where the caller goes on to another search, so callers that continue
  // clear G_tsp_rcverrcode afterwards.
  rcv_SetErr(VTSP_ERR_CALLSEARCH, 0, "%s %d  no call of port %s key %.3s party %.4s ", __FILE__, __LINE__, L.port,
             key, party);
  return -1;
}

int AnyKey(const VTSP_EVLINE &L, const char *party, VTSP_CALLTBL **p, DWORD *i) {
  *p = rcv_evt::First(L);
  char k[4] = {};
  // A line without a call table fails here before the search runs. Unlike PartySearch, this helper
  // records no error of its own.
  return *p != nullptr && rcv_calltbl_search2_nonkey(p, L.port, k, party, i) == 0 ? 0 : -1;
}

// The party search with the alternatives of an extension's key.
int PartyAlt(const VTSP_EVLINE &L, const Ev &e, DWORD K, const char *party, bool both, VTSP_CALLTBL **p,
             DWORD *i) {
  // The event's key comes first. Key 251 then tries only 250; key 250 tries only 251 when both is
  // set; the remaining cases accept the party on any key. So K 250 without both goes straight from
  // its own key to AnyKey.
  if (PartySearch(L, e.key, party, p, i) == 0) return 0;
  if (K == 251) return PartySearch(L, "250", party, p, i);
  if (both && K == 250) return PartySearch(L, "251", party, p, i);
  return AnyKey(L, party, p, i);
}

int ConfSearch(const VTSP_EVLINE &L, const Ev &e, VTSP_CALLTBL **p, DWORD *i) {
  char key[4];
  // The conference call is looked up by its port in item 0 under ConfKey, while parties are looked
  // up under the event's own key. SetupConference stores the same ConfKey in the call, which is
  // what lets later events find it here.
  ConfKey(L, e.key, key);
  return PartySearch(L, key, e.item0, p, i);
}

// Bridged address rule of a TelType-2 terminal.
void BridgedAddress(const VTSP_EVLINE &L, VTSP_CALLTBLENTRY *c, const char *evkey) {
  // The bridged port is kaso_portnum if filled, else the other party if its port begins with 'T'.
  // With neither, or with a port that resolves to no row, the call is left as it was.
  const char *port = !rcv_evt_Blank(c->kaso_portnum) ? c->kaso_portnum : c->dsportno[0] == 'T' ? c->dsportno : nullptr;
  DWORD k = 0, r = 0;
  if (port == nullptr || !rcv_evt_PortRow(port, &k, &r)) return;
  DWORD rows = 0;
  VTSP_BRGTBL *brg = nullptr;
  // Only trunks and virtual extensions supply a bridge table here; for other kinds brg stays null
  // and the function returns before the key or address is touched.
  if (k == VTSP_EXTK_TRK) rows = G_tsp_trktblp[r].brgentrysu, brg = G_tsp_trktblp[r].brgtblp;
  else if (k == VTSP_EXTK_VEXT) rows = G_tsp_vexttblp[r].brgentrysu, brg = G_tsp_vexttblp[r].brgtblp;
  if (brg == nullptr) return;
  c->dwOldAddressID = c->dwAddressID;
  // The key is taken over even if no bridge row names this port further down; in that case the
  // address ID keeps its previous value.
  memcpy(c->key_no, evkey, 3);
  if (B().brigeMode == 0) {
    c->dwAddressID = 0;
    return;
  }
  for (DWORD n = 0; n < rows; n++)
    if (strncmp(brg[n].ext_port, L.port, 4) == 0) {
      // The address is the key this extension has for the bridged port: a row naming L.port with
      // key_number 7 gives address 7, whatever the event's key was.
      c->dwAddressID = brg[n].key_number;
      return;
    }
}

// Key 250 moves a joining call to key 251 on other extensions.
void KeyMove(VTSP_CALLTBLENTRY *c) {
  c->dwOldAddressID = c->dwAddressID;
  // Address and key text change together: both become 251, or with brigeMode 0 the address is 0
  // and the key text stays. SetupConference's second party search has to allow for the moved key.
  c->dwAddressID = B().brigeMode == 0 ? 0 : 251;
  if (B().brigeMode != 0) memcpy(c->key_no, "251", 3);
}

// LINE_CALLSTATE with a parameter that may be TAPI's handle of the
// conference call: passed whole, never cut to 32 bits.
void Tell(const VTSP_EVLINE &L, VTSP_CALLTBL *p, DWORD i, DWORD state, LONGLONG p2) {
  VTSP_CALLTBLENTRY *c = &p->entry[i];
  // A closed line or a call without a TAPI handle has nobody to tell; the table changes made by
  // the caller stand all the same.
  if (!rcv_evt_Open(L) || c->htCall == 0) return;
  (*L.proc)(*L.htLine, (HTAPICALL)(intptr_t)c->htCall, LINE_CALLSTATE, state, (DWORD_PTR)p2,
            LINEMEDIAMODE_INTERACTIVEVOICE);
  if (L.kind == VTSP_EXTK_EXT) rcv_callNotifyandResendState(L.ext, (HTAPICALL)(intptr_t)c->htCall, state, (DWORD)p2);
}

void Notify(const VTSP_EVLINE &L, VTSP_CALLTBL *p, DWORD i) {
  if (!rcv_evt_Open(L) || p->entry[i].htCall == 0) return;
  // rcv_AddressState_Notify takes the table pointer by address, so it gets a copy and the caller's
  // pointer keeps matching its index.
  VTSP_CALLTBL *q = p;
  rcv_AddressState_Notify(&q, i, L.kind, L.idx);
}

int Monitor(const VTSP_EVLINE &L, const VTSP_EVENTPART *ev) {
  // Applies only to an extension with a bridge table in third-party mode. The result of the bridge
  // call is not passed on: this returns 0 in every case.
  if (L.kind == VTSP_EXTK_EXT && ThirdParty() && L.ext->brgtblp != nullptr)
    rcv_bridge_monitor((LONG)L.ext->brgentrysu, L.ext->brgtblp, 0, L.idx, ev);
  return 0;
}

// A virtual extension named as far end is in the conference too.
int FarVirtual(const VTSP_EVENTPART *ev) {
  char far[5] = {};
  memcpy(far, ev->dsport, 4);
  DWORD k = 0, r = 0;
  // A blank, unknown or non-virtual far end counts as success. Only a failing bridge update gives
  // nonzero, which makes the callers end the event with -1.
  if (rcv_evt_Blank(far) || !rcv_evt_PortRow(far, &k, &r) || k != VTSP_EXTK_VEXT) return 0;
  VTSP_VEXTTBL *v = &G_tsp_vexttblp[r];
  char conn[sizeof(v->connportno)] = {};
  rcv_evt_Item(ev, 0, conn, sizeof(conn));
  rcv_evt_VextState(v, VTSP_CONFERENCED, conn);
  return rcv_out_Bridges(v->brgentrysu, v->brgtblp, VTSP_CONFERENCED, ev);
}

int CapKey(DWORD idx, const VTSP_EVENTPART *ev, DWORD state) {
  // No table or an index beyond capkey_portnum is treated as nothing to do, not as an error.
  if (G_tsp_capkeytblp == nullptr || idx >= B().capkey_portnum) return 0;
  int rc = rcv_out_CapKey(idx, ev, VTSP_CONFERENCED);
  // The state is stored after the update and whatever its result; a nonzero rc still reaches the
  // caller as -1.
  G_tsp_capkeytblp[idx].capkey_state = state;
  return rc != 0 ? -1 : 0;
}

// A prepare only puts the conference call aside: the port keeps the step
// and its ports, and no bridged key follows (they would be shown
// conferenced while nothing joined).
int CapKeyPrepare(DWORD idx, const VTSP_EVENTPART *ev) {
  if (G_tsp_capkeytblp == nullptr || idx >= B().capkey_portnum) return 0;
  VTSP_CAPKEYTBL *c = &G_tsp_capkeytblp[idx];
  c->capkey_state = LINECALLSTATE_ONHOLDPENDCONF;  // the TAPI value, not a port state code
  memset(c->trk_port, 0, sizeof(c->trk_port));
  rcv_evt_Item(ev, 0, c->trk_port, sizeof(c->trk_port));
  // Cleared first because the copy fills four bytes only, so no text of an earlier port remains
  // behind it.
  memset(c->use_port, 0, sizeof(c->use_port));
  memcpy(c->use_port, ev->dsport, 4);
  return 0;
}

// ---------------------------------------------------------------- "CF"

int SetupConference(const VTSP_EVLINE &L, VTSP_EVENTPART *ev, DWORD K) {
  // Works in three steps: the party in item 1 becomes CONFERENCED, bridged keys and a virtual far
  // end follow, then the conference call goes to ONHOLDPENDCONF. A -1 on the way leaves the
  // earlier steps in place. Tables are updated whether or not the line is open; only the
  // notifications depend on it.
  const bool ext = L.kind == VTSP_EXTK_EXT, vext = L.kind == VTSP_EXTK_VEXT;
  const Ev e(ev);
  // In these two states the event is accepted without changing anything; the later "PC" is then
  // handled by PrepareHeldByFar.
  if (ext && (L.ext->ext_state == 11 || L.ext->ext_state == 12)) return 0;
  if (ext) {
    memset(L.ext->ext_disport, 0, sizeof(L.ext->ext_disport));
    memcpy(L.ext->ext_disport, e.item1, 4);
  } else {
    *L.state = VTSP_CONFERENCED;
  }
  const bool open = rcv_evt_Open(L);
  if (e.item1[0] != '\0') {
    VTSP_CALLTBL *op = nullptr;
    DWORD oi = 0;
    if ((ext ? PartyAlt(L, e, K, e.item1, false, &op, &oi) : PartySearch(L, e.key, e.item1, &op, &oi)) != 0) return -1;
    VTSP_CALLTBLENTRY *o = &op->entry[oi];
    rcv_evt_SetState(o, LINECALLSTATE_CONFERENCED, o->dwCallStateMode);
    if (!vext && o->dwRelatedCallID != 0) rcv_ChangeRelatedCallIDTBL(op, oi, o->dwRelatedCallID, o->dwOldCallStates);
    G_tsp_rcverrcode = 0;
    if (ext) {
      if (rcv_evt::KeyPhone(L.ext)) BridgedAddress(L, o, e.key);
      else if (K == 250) KeyMove(o);
      // Set only once the joining call has been found, whereas trunks and virtual extensions took
      // the state at the start.
      L.ext->ext_state = VTSP_CONFERENCED;
    }
    if (open) {
      VTSP_CALLTBL *ap = nullptr;
      DWORD ai = 0;
      // TAPI's CONFERENCED message carries the handle of the conference call, so the line's active
      // call is needed here. A placeholder is a call the PBX has not confirmed and cannot serve.
      if (rcv_evt_Active(L, &ap, &ai) != 0 || rcv_evt_Placeholder(&ap->entry[ai])) return -1;
      if (o->htCall != 0) {
        Tell(L, op, oi, LINECALLSTATE_CONFERENCED, ap->entry[ai].htCall);
        VTSP_CALLTBL *q = ap;
        rcv_AddressState_Notify(&q, ai, L.kind, L.idx);
      }
    }
  }
  if (ext) {
    Monitor(L, ev);
    if (FarVirtual(ev) != 0) return -1;
  } else {
    rcv_out_Bridges(*L.brgentrysu, *L.brgtblp, VTSP_CONFERENCED, ev);
  }

  // The conference call: the one the initial call links to, else the
  // line's active call.
  VTSP_CALLTBL *xp = nullptr;
  DWORD xi = 0;
  {
    VTSP_CALLTBL *fp = nullptr;
    DWORD fi = 0;
    // Searches again with both set, because KeyMove may just have moved this call from 250 to 251
    // and the first key would then miss it. It also runs with an empty item 1, and a miss ends the
    // event.
    if ((ext ? PartyAlt(L, e, K, e.item1, true, &fp, &fi) : PartySearch(L, e.key, e.item1, &fp, &fi)) != 0)
      return -1;
    const LONGLONG link = fp->entry[fi].hdConfCall;
    // A link of 0 or to the call itself names no separate conference call. With hdCall 5, a link
    // of 9 selects call 9, while 0 or 5 selects the active call.
    if (link != 0 && link != fp->entry[fi].hdCall) {
      if (rcv_out_CallOfHandle(L, (VTSP_CALLHNDL)(DWORD)link, &xp, &xi, "rcv_Event_SetupConference hdConfCall") != 0)
        return -1;
    } else if (rcv_evt_Active(L, &xp, &xi) != 0 || rcv_evt_Placeholder(&xp->entry[xi])) {
      return -1;
    }
  }
  VTSP_CALLTBLENTRY *x = &xp->entry[xi];
  x->dwOldAddressID = x->dwAddressID;
  DWORD keynum = K;
  if (ext && rcv_evt::KeyPhone(L.ext)) {
    // BridgedAddress writes to the call it is given, so it works on a copy and only the resulting
    // address is used. If no bridged port is found, keynum is the call's present address, not K.
    VTSP_CALLTBLENTRY probe = *x;
    BridgedAddress(L, &probe, e.key);
    keynum = probe.dwAddressID;
  }
  rcv_setupconference_calltblset(xp, xi, (VTSP_CALLHNDL)(DWORD)x->hdCall, (HTAPICALL)(intptr_t)x->htCall, ev, keynum);
  char ck[4];
  ConfKey(L, e.key, ck);
  // ConfSearch looks for exactly this key in "AC" and "PC"; another key here would make those
  // events miss the conference call.
  memcpy(x->key_no, ck, 3);
  rcv_evt_SetState(x, LINECALLSTATE_ONHOLDPENDCONF, 0);
  // The ID is kept in the conference port's row so that ConfRelatedId can find it later: "C003"
  // writes row 2. It is stored only if the ID table accepted the change.
  const DWORD n = ConfPort(x->dsportno);
  if (!vext && n != 0 && rcv_ChangeRelatedCallIDTBL(xp, xi, x->dwRelatedCallID, LINECALLSTATE_DIALTONE) == 0)
    G_tsp_conftblp[n - 1].dwRelatedCallID = x->dwRelatedCallID;
  G_tsp_rcverrcode = 0;
  if (open && x->htCall != 0) {
    Tell(L, xp, xi, LINECALLSTATE_ONHOLDPENDCONF, 0);
    Notify(L, xp, xi);
  }
  return 0;
}

// ---------------------------------------------------------------- "AC"

void AddedRelatedId(const VTSP_EVLINE &L, VTSP_CALLTBL *pp, DWORD pi) {
  VTSP_CALLTBLENTRY *c = &pp->entry[pi];
  if (c->dwRelatedCallID != 0) {
    rcv_ChangeRelatedCallIDTBL(pp, pi, c->dwRelatedCallID, c->dwOldCallStates);
  } else {
    VTSP_CALLTBL *hp = pp;
    DWORD hi = 0;
    if (rcv_find_onholdpendcall2(&hp, &hi) == 0 && hp->entry[hi].dwRelatedCallID != 0) {
      const DWORD R = hp->entry[hi].dwRelatedCallID;
      // The ID goes into the call only after the table has accepted it, so a refused insert leaves
      // the call without an ID.
      if (rcv_InsertRelatedCallIDTBL(pp, pi, R) == 0) {
        c->dwRelatedCallID = R;
        c->dwChangeMask |= LINECALLINFOSTATE_RELATEDCALLID;
      }
    }
  }
  (void)L;
  // Failing to find or register an ID does not fail the event, so the error is wiped.
  G_tsp_rcverrcode = 0;
}

// The party is changed and announced as CONFERENCED first, then the conference call returns to
// CONNECTED. Each failed search returns -1 and leaves what was already changed.
int AddToConference(const VTSP_EVLINE &L, VTSP_EVENTPART *ev, DWORD K) {
  const bool ext = L.kind == VTSP_EXTK_EXT, trk = L.kind == VTSP_EXTK_TRK;
  const Ev e(ev);
  if (ext) {
    // For a key that fails this test the extension's overall state is left alone, though its
    // displayed port below is still replaced.
    if (rcv_evt::VirtualKeyOr0(K)) L.ext->ext_state = VTSP_CONFERENCED;
    memset(L.ext->ext_disport, 0, sizeof(L.ext->ext_disport));
    memcpy(L.ext->ext_disport, e.item1, 4);
  } else {
    *L.state = VTSP_CONFERENCED;
  }
  const bool open = rcv_evt_Open(L);
  if (e.item1[0] != '\0') {
    VTSP_CALLTBL *pp = nullptr;
    DWORD pi = 0;
    // Only an extension may fall back to a call on another key; a trunk or virtual extension must
    // match the event's key.
    if (PartySearch(L, e.key, e.item1, &pp, &pi) != 0 && (!ext || AnyKey(L, e.item1, &pp, &pi) != 0)) return -1;
    VTSP_CALLTBLENTRY *c = &pp->entry[pi];
    rcv_evt_SetState(c, LINECALLSTATE_CONFERENCED, c->dwCallStateMode);
    if (!(L.kind == VTSP_EXTK_VEXT)) AddedRelatedId(L, pp, pi);
    if (open) {
      if (ext) {
        if (rcv_evt::KeyPhone(L.ext)) BridgedAddress(L, c, e.key);
        else if (K == 250) {
          c->dwOldAddressID = c->dwAddressID;
          c->dwAddressID = B().brigeMode == 0 ? 0 : 251;
          memcpy(c->key_no, "251", 3);
        }
      }
      VTSP_CALLTBL *xp = nullptr;
      DWORD xi = 0;
      // Needed before the party is announced, since the message passes the conference call's
      // handle. On a closed line this is skipped and the search after the bridge updates is the
      // first one.
      if (ConfSearch(L, e, &xp, &xi) != 0) return -1;
      if (c->htCall != 0) {
        Tell(L, pp, pi, LINECALLSTATE_CONFERENCED, xp->entry[xi].htCall);
        Notify(L, xp, xi);
      }
    }
  }
  if (ext) {
    Monitor(L, ev);
    if (FarVirtual(ev) != 0) return -1;
  } else if (trk) {
    // A trunk updates only a virtual far end, while a virtual extension updates its own bridged
    // keys.
    if (FarVirtual(ev) != 0) return -1;
  } else if (rcv_out_Bridges(*L.brgentrysu, *L.brgtblp, VTSP_CONFERENCED, ev) != 0) {
    return -1;
  }
  VTSP_CALLTBL *xp = nullptr;
  DWORD xi = 0;
  if (ConfSearch(L, e, &xp, &xi) != 0) return -1;
  VTSP_CALLTBLENTRY *x = &xp->entry[xi];
  rcv_evt_SetState(x, LINECALLSTATE_CONNECTED, 0);
  // On a trunk the conference call itself also needs an ID, taken from a held-pending call if it
  // has none.
  if (trk) AddedRelatedId(L, xp, xi);
  if (open && x->htCall != 0) {
    Tell(L, xp, xi, LINECALLSTATE_CONNECTED, 0);
    Notify(L, xp, xi);
  }
  return 0;
}

// ---------------------------------------------------------------- "PC"

// The conference's related call ID from its conference port, or a fresh
// one in first-party mode where the port holds none.
void ConfRelatedId(VTSP_CALLTBL *xp, DWORD xi, DWORD *fresh, bool may_make) {
  // Sources are tried in order: the call's own ID, the one in the conference port's row, then a
  // new one if may_make allows it. A new ID is also returned through fresh so the caller can give
  // it to a second call.
  VTSP_CALLTBLENTRY *x = &xp->entry[xi];
  if (x->dwRelatedCallID != 0) {
    rcv_ChangeRelatedCallIDTBL(xp, xi, x->dwRelatedCallID, x->dwOldCallStates);
    G_tsp_rcverrcode = 0;
    return;
  }
  // Kept apart from n because a port text that starts with 'C' but lies outside the table has n =
  // 0 and can still receive a new ID.
  const bool confport = x->dsportno[0] == 'C';
  const DWORD n = ConfPort(x->dsportno);
  DWORD R = n != 0 ? G_tsp_conftblp[n - 1].dwRelatedCallID : 0;
  if (R == 0 && may_make && confport && B().tsp_mode == VTSP_MODE_1STPARTY) R = *fresh = rcv_NewRelatedCallID();
  if (R != 0 && rcv_InsertRelatedCallIDTBL(xp, xi, R) == 0) {
    x->dwRelatedCallID = R;
    x->dwChangeMask |= LINECALLINFOSTATE_RELATEDCALLID;
  }
  G_tsp_rcverrcode = 0;
}

// Handles "PC" for an extension in state 11 or 12. A missing conference call is created, announced
// and put on ONHOLDPENDCONF; then the active call becomes its CONFERENCED party.
int PrepareHeldByFar(const VTSP_EVLINE &L, VTSP_EVENTPART *ev, DWORD K) {
  const Ev e(ev);
  const bool open = rcv_evt_Open(L);
  VTSP_CALLTBL *xp = nullptr;
  DWORD xi = 0;
  DWORD fresh = 0;
  if (ConfSearch(L, e, &xp, &xi) != 0) {
    // Not finding the conference call is expected here and leads to a new one, so the recorded
    // miss is cleared.
    G_tsp_rcverrcode = 0;
    if (rcv_evt_MakeCall(L, &xp, &xi) != 0) return -1;
    VTSP_CALLTBLENTRY *x = &xp->entry[xi];
    if (open) {
      if (rcv_evt_Announce(L, x, true, false) < 0) return -1;
    }
    x->dwOldAddressID = x->dwAddressID;
    rcv_setupconference_calltblset(xp, xi, (VTSP_CALLHNDL)(DWORD)x->hdCall, (HTAPICALL)(intptr_t)x->htCall, ev, K);
    rcv_evt_SetState(x, LINECALLSTATE_ONHOLDPENDCONF, 0);
    ConfRelatedId(xp, xi, &fresh, true);
    if (rcv_evt_Open(L) && x->htCall != 0) {
      rcv_evt_CallState(L, x, LINECALLSTATE_ONHOLDPENDCONF, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
      Notify(L, xp, xi);
      rcv_Extension_CallInfo_check(L.kind, L.idx, xp, xi, ev);
    }
  }
  VTSP_CALLTBL *ap = nullptr;
  DWORD ai = 0;
  // Without a usable active call the conference call itself is taken, so ap and xp can end up
  // naming the same entry.
  if ((rcv_evt_Active(L, &ap, &ai) != 0 || rcv_evt_Placeholder(&ap->entry[ai])) && ConfSearch(L, e, &ap, &ai) != 0)
    return -1;
  G_tsp_rcverrcode = 0;
  VTSP_CALLTBLENTRY *a = &ap->entry[ai];
  rcv_evt_SetState(a, LINECALLSTATE_CONFERENCED, a->dwCallStateMode);
  if (rcv_ChangeRelatedCallIDTBL(ap, ai, a->dwRelatedCallID, a->dwOldCallStates) != 0 &&
      B().tsp_mode == VTSP_MODE_1STPARTY && a->dwRelatedCallID == 0) {
    // An ID just made for the conference call is reused so that both calls share it; a second
    // number would leave them unrelated.
    DWORD R = fresh != 0 ? fresh : rcv_NewRelatedCallID();
    if (R != 0 && rcv_InsertRelatedCallIDTBL(ap, ai, R) == 0) {
      a->dwRelatedCallID = R;
      a->dwChangeMask |= LINECALLINFOSTATE_RELATEDCALLID;
    }
  }
  G_tsp_rcverrcode = 0;
  Monitor(L, ev);
  if (rcv_evt_Open(L)) {
    // dwOldCallStates is the state before this event, so a call that was already CONFERENCED is
    // not announced again. The call-info check below still runs.
    if (a->htCall != 0 && a->dwOldCallStates != LINECALLSTATE_CONFERENCED) {
      Tell(L, ap, ai, LINECALLSTATE_CONFERENCED, xp->entry[xi].htCall);
      Notify(L, ap, ai);
    }
    rcv_Extension_CallInfo_check(L.kind, L.idx, ap, ai, ev);
  }
  return 0;
}

int PrepareAddToConference(const VTSP_EVLINE &L, VTSP_EVENTPART *ev, DWORD K) {
  const Ev e(ev);
  VTSP_CALLTBL *xp = nullptr;
  DWORD xi = 0;
  if (L.kind != VTSP_EXTK_EXT) {
    // Trunks and virtual extensions prefer the active call and use the conference port only as a
    // fallback; an extension further down accepts only the call found by the conference port.
    if ((rcv_evt_Active(L, &xp, &xi) != 0 || rcv_evt_Placeholder(&xp->entry[xi])) && ConfSearch(L, e, &xp, &xi) != 0)
      return -1;
    G_tsp_rcverrcode = 0;
    VTSP_CALLTBLENTRY *x = &xp->entry[xi];
    rcv_evt_SetState(x, LINECALLSTATE_ONHOLDPENDCONF, x->dwCallStateMode);
    if (rcv_evt_Open(L) && x->htCall != 0 && x->dwOldCallStates != LINECALLSTATE_ONHOLDPENDCONF) {
      rcv_evt_CallState(L, x, LINECALLSTATE_ONHOLDPENDCONF, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
      Notify(L, xp, xi);
    }
    return 0;
  }
  if (L.ext->ext_state == 11 || L.ext->ext_state == 12) return PrepareHeldByFar(L, ev, K);
  if (ConfSearch(L, e, &xp, &xi) != 0) return -1;
  VTSP_CALLTBLENTRY *x = &xp->entry[xi];
  rcv_evt_SetState(x, LINECALLSTATE_ONHOLDPENDCONF, x->dwCallStateMode);
  DWORD fresh = 0;
  // may_make is false, so an ID can come only from the call or its conference port, and fresh
  // stays 0.
  ConfRelatedId(xp, xi, &fresh, false);
  Monitor(L, ev);
  if (rcv_evt_Open(L) && x->htCall != 0 && x->dwOldCallStates != LINECALLSTATE_ONHOLDPENDCONF) {
    Tell(L, xp, xi, LINECALLSTATE_ONHOLDPENDCONF, 0);
    Notify(L, xp, xi);
  }
  return 0;
}

} // namespace

extern "C" {

// The CAPKEY kind is handled before the line lookup because it has its own table. A port that
// yields no line returns 0, so the event counts as handled; the "AC" and "PC" entries below follow
// the same pattern.
int rcv_Event_SetupConference(DWORD extk_flag, DWORD extk_idx, DWORD key_no, VTSP_EVENTPART *event) {
  if (extk_flag == VTSP_EXTK_CAPKEY) return CapKey(extk_idx, event, VTSP_CONFERENCED);
  VTSP_EVLINE L;
  if (!rcv_evt_Line(extk_flag, extk_idx, &L)) return 0;
  return SetupConference(L, event, key_no);
}

int rcv_Event_AddToConference(DWORD extk_flag, DWORD extk_idx, DWORD key_no, VTSP_EVENTPART *event) {
  if (extk_flag == VTSP_EXTK_CAPKEY) return CapKey(extk_idx, event, VTSP_CONFERENCED);
  VTSP_EVLINE L;
  if (!rcv_evt_Line(extk_flag, extk_idx, &L)) return 0;
  return AddToConference(L, event, key_no);
}

int rcv_Event_PrepareAddToConference(DWORD extk_flag, DWORD extk_idx, DWORD key_no, VTSP_EVENTPART *event) {
  if (extk_flag == VTSP_EXTK_CAPKEY) return CapKeyPrepare(extk_idx, event);
  VTSP_EVLINE L;
  if (!rcv_evt_Line(extk_flag, extk_idx, &L)) return 0;
  return PrepareAddToConference(L, event, key_no);
}

int rcv_Event_Conference(VTSP_EVENTPART *event) {
  // The range check must come first: with n = 0 the index n - 1 would wrap around as an unsigned
  // value.
  const DWORD n = ConfPort(event->myport);
  if (n == 0) {
    rcv_SetErr(VTSP_ERR_RCV_PORT, 0, "%s %d  conference port=%.4s ", __FILE__, __LINE__, event->myport);
    return -1;
  }
  // Only the receive thread writes or reads these fields once the tables
  // are built: no lock is taken for them.
  G_tsp_conftblp[n - 1].conf_state = VTSP_CONNECTED;
  return 0;
}

int rcv_Event_ReleaseConference(VTSP_EVENTPART *event) {
  const DWORD n = ConfPort(event->myport);
  if (n == 0) {
    rcv_SetErr(VTSP_ERR_RCV_PORT, 0, "%s %d  conference port=%.4s ", __FILE__, __LINE__, event->myport);
    return -1;
  }
  G_tsp_conftblp[n - 1].conf_state = 0;
  // ConfRelatedId reads this field, so a value left here would tie the next conference on the port
  // to the finished one.
  G_tsp_conftblp[n - 1].dwRelatedCallID = 0;
  return 0;
}

} // extern "C"
