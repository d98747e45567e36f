// Hold: "OH" puts the port's call on hold (or on hold for a transfer when
// the application asked for a swap hold; a key phone's key that shows no
// bridged port lets the call go for TAPI), "DH" ends a held call whose
// party hung up.
#include "event_outgoing.h"

#include <cstdio>
#include <cstring>

namespace {

const VTSP_BASTBL &B() { return *G_tsp_bastblp; }
bool ThirdParty() { return B().tsp_mode == VTSP_MODE_3RDPARTY; }
VTSP_CALLTBL *First(const VTSP_EVLINE &L) { return L.call->calltbl_num != 0 ? L.call->calltblp : nullptr; }
bool KeyPhone(const VTSP_EXTTBL *x) { return B().TelType == 2 && x->term_kind != 1 && x->term_kind != 3; }

const DWORD HELD = LINECALLSTATE_ONHOLD | LINECALLSTATE_ONHOLDPENDCONF | LINECALLSTATE_ONHOLDPENDTRANSFER;

// The key phone's call: key 250, key 251, then the keys in turn whose call
// is talking or held and came through the event's far end.
int FindKeyPhoneCall(const VTSP_EVLINE &L, const char *item0, const char *far, VTSP_CALLTBL **p, DWORD *i) {
  for (const char *k : {"250", "251"}) {
    *p = First(L);
    if (*p != nullptr && rcv_calltbl_search2(p, L.port, k, item0, i) == 0) return 0;
  }
  for (int n = 0; n <= 164; n++) {
    char k[8];
    snprintf(k, sizeof(k), "%03d", n);
    *p = First(L);
    if (*p == nullptr || rcv_calltbl_search2(p, L.port, k, item0, i) != 0) continue;
    const VTSP_CALLTBLENTRY *e = &(*p)->entry[*i];
    const DWORD s = e->dwCallStates;
    if ((s == LINECALLSTATE_CONNECTED || s == LINECALLSTATE_ONHOLDPENDTRANSFER || s == LINECALLSTATE_ONHOLD) &&
        strncmp(e->kaso_portnum, far, 4) == 0)
      return 0;
  }
  return -1;
}

// The port's call on the key that talks with the party: what a hold naming
// that party holds, before any older call of the party on the key.
bool TalkingWith(const VTSP_EVLINE &L, const char *key, const char *item0, VTSP_CALLTBL **p, DWORD *i) {
  VTSP_CALLTBL *q = First(L);
  if (q == nullptr || com_SearchCalls(&q, i, [&](const VTSP_CALLTBLENTRY &e) {
        return e.hdCall != 0 && e.dwCallStates == LINECALLSTATE_CONNECTED && rcv_evt_StillCall(&e, e.hdCall) &&
               strncmp(e.myportno, L.port, 4) == 0 && strncmp(e.key_no, key, 3) == 0 &&
               strncmp(e.dsportno, item0, 4) == 0;
      }) != 0)
    return false;
  *p = q;
  return true;
}

// The event names the party, not the call: the port puts on hold the call
// it talks on, so a talking call with that party on the key comes before an
// earlier one with it that met busy or ended (kept for TAPI), which the
// port cannot hold.
int FindExtensionCall(const VTSP_EVLINE &L, const char *key, const char *item0, VTSP_CALLTBL **p, DWORD *i) {
  if (TalkingWith(L, key, item0, p, i)) return 0;
  *p = First(L);
  if (*p != nullptr && rcv_calltbl_search2(p, L.port, key, item0, i) == 0) return 0;
  if (rcv_evt_Active(L, p, i) != 0) return -1;
  const VTSP_CALLTBLENTRY *e = &(*p)->entry[*i];
  return e->dwCallStates == LINECALLSTATE_CONNECTED && strncmp(e->dsportno, item0, 4) == 0 ? 0 : -1;
}

// The key phone's key without a bridged port: the call ends for TAPI.
void LetGo(const VTSP_EVLINE &L, VTSP_CALLTBL *p, DWORD i) {
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  rcv_evt_SetState(e, LINECALLSTATE_IDLE, LINEDISCONNECTMODE_UNKNOWN);
  if (!rcv_evt_Open(L) || e->htCall == 0) return;
  if (e->dwOldCallStates != LINECALLSTATE_DISCONNECTED)
    rcv_evt_CallState(L, e, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN, LINEMEDIAMODE_INTERACTIVEVOICE);
  rcv_evt_CallState(L, e, LINECALLSTATE_IDLE, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
  rcv_callNotifyandResendState(L.ext, (HTAPICALL)(intptr_t)e->htCall, LINECALLSTATE_IDLE, 0);
  VTSP_CALLTBL *q = p;
  rcv_AddressState_Notify(&q, i, L.kind, L.idx);
}

int OnholdExtension(const VTSP_EVLINE &L, VTSP_EVENTPART *ev, DWORD K) {
  VTSP_EXTTBL *x = L.ext;
  char key[4] = {}, item0[5] = {}, far[5] = {};
  memcpy(key, ev->keyno, 3);
  memcpy(far, ev->dsport, 4);
  rcv_evt_Item(ev, 0, item0, sizeof(item0));
  memset(x->ext_disport, 0, sizeof(x->ext_disport));
  memcpy(x->ext_disport, item0, 4);
  const bool keyphone = KeyPhone(x);
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  if ((keyphone ? FindKeyPhoneCall(L, item0, far, &p, &i) : FindExtensionCall(L, key, item0, &p, &i)) != 0) return -1;
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  bool let_go = false;
  if (keyphone) {
    VTSP_KEYTBL *kr = rcv_evt_KeyRow(x, K);
    bool shows = kr == nullptr || (kr->brg_port[0] != '\0' && kr->brg_port[0] != ' ');
    if (K == 0 || K == 250 || K == 251 || x->keytblp == nullptr || shows) {
      e->dwOldAddressID = e->dwAddressID;
      memcpy(e->key_no, key, 3);
      e->dwAddressID = B().brigeMode == 0 ? 0 : K;
    } else {
      let_go = true;
      LetGo(L, p, i);
    }
  }
  if (!let_go) {
    const bool swap = e->callreq_state == PBRQSWAPHOLD && e->dwCallStates == LINECALLSTATE_CONNECTED;
    const DWORD state = swap ? LINECALLSTATE_ONHOLDPENDTRANSFER : LINECALLSTATE_ONHOLD;
    DWORD kind = e->dwHoldKind;
    rcv_out_HoldKind(ev->item[1], &kind);
    e->dwHoldKind = kind;
    rcv_evt_SetState(e, state, kind);
    rcv_evt_SetTrunk(e, ev);
    x->ext_state = swap ? VTSP_ONHOLDPENDTRANSFER : VTSP_ONHOLD;
    if (rcv_evt_Open(L) && e->htCall != 0) {
      rcv_evt_CallState(L, e, state, kind, LINEMEDIAMODE_INTERACTIVEVOICE);
      VTSP_CALLTBL *q = p;
      rcv_AddressState_Notify(&q, i, L.kind, L.idx);
      if (ThirdParty() || B().brigeMode == 1)
        rcv_callNotifyandResendState(x, (HTAPICALL)(intptr_t)e->htCall, state, kind);
    }
  }
  if (ThirdParty() && x->brgtblp != nullptr) rcv_bridge_monitor((LONG)x->brgentrysu, x->brgtblp, 0, L.idx, ev);
  return rcv_out_FarVirtual(ev, VTSP_ONHOLD, VTSP_ONHOLD);
}

// The port's call on the key that the PBX knows is the one held: the one
// talking with the party the event names first, as the trunk may still
// keep an earlier call that met busy or ended for TAPI on the same key.
int FindHoldable(const VTSP_EVLINE &L, const char *key, const char *item0, VTSP_CALLTBL **p, DWORD *i) {
  if (item0[0] != '\0' && TalkingWith(L, key, item0, p, i)) return 0;
  if (rcv_evt_KnownOnKey(L, key, nullptr, p, i) == 0) return 0;
  rcv_SetErr(VTSP_ERR_CALLSEARCH, 0, "%s %d  no call to hold of port %s key %s ", __FILE__, __LINE__, L.port, key);
  return -1;
}

int OnholdOther(const VTSP_EVLINE &L, VTSP_EVENTPART *ev) {
  *L.state = VTSP_ONHOLD;
  char key[4] = {}, item0[5] = {};
  memcpy(key, ev->keyno, 3);
  rcv_evt_Item(ev, 0, item0, sizeof(item0));
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  if (FindHoldable(L, key, item0, &p, &i) != 0) return -1;
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  DWORD kind = e->dwHoldKind;
  rcv_out_HoldKind(ev->item[1], &kind);
  e->dwHoldKind = kind;
  rcv_evt_SetState(e, LINECALLSTATE_ONHOLD, kind);
  if (rcv_evt_Open(L) && e->htCall != 0) {
    rcv_evt_CallState(L, e, LINECALLSTATE_ONHOLD, kind, LINEMEDIAMODE_INTERACTIVEVOICE);
    VTSP_CALLTBL *q = p;
    rcv_AddressState_Notify(&q, i, L.kind, L.idx);
  }
  return rcv_out_Bridges(*L.brgentrysu, *L.brgtblp, VTSP_ONHOLD, ev);
}

// The held call of the port on the key; the one held with item 0's party
// first, as a consultation call may share the key with it. With none held
// on the key, the party's held call on another key: a key telephone's held
// call moves to the key that shows its trunk (a consultation's release)
// while the PBX goes on naming the key it came to, and nothing else would
// ever end it.
int FindHeld(const VTSP_EVLINE &L, const char *key, const char *item0, VTSP_CALLTBL **p, DWORD *i) {
  VTSP_CALLTBL *any = nullptr, *party = nullptr;
  DWORD anyi = 0, partyi = 0;
  const bool on_key_with_party = com_EachCall(First(L), [&](VTSP_CALLTBL *q, DWORD n, const VTSP_CALLTBLENTRY &e) {
    if (e.hdCall == 0 || (e.dwCallStates & HELD) == 0 || (e.dwCallStates & ~HELD) != 0) return false;
    if (strncmp(e.myportno, L.port, 4) != 0) return false;
    const bool with_party = item0[0] != '\0' && strncmp(e.dsportno, item0, 4) == 0;
    if (strncmp(e.key_no, key, 3) != 0) {
      if (with_party && party == nullptr) party = q, partyi = n;
      return false;
    }
    if (with_party) {
      *p = q, *i = n;
      return true;
    }
    if (any == nullptr) any = q, anyi = n;
    return false;
  });
  if (on_key_with_party) return 0;
  if (any == nullptr) any = party, anyi = partyi;
  // A trunk's or virtual extension's own call is rebuilt talking whatever
  // its status tells, so a hold before a recovery is not known here: the
  // line's talking call with the party on the key is the one the PBX held,
  // and nothing else would ever end it.
  if (any == nullptr && L.kind != VTSP_EXTK_EXT && item0[0] != '\0' && TalkingWith(L, key, item0, p, i)) return 0;
  if (any == nullptr) {
    rcv_SetErr(VTSP_ERR_CALLSEARCH, 0, "%s %d  no held call of port %s key %s ", __FILE__, __LINE__, L.port, key);
    return -1;
  }
  *p = any, *i = anyi;
  return 0;
}

int DisconnectHold(const VTSP_EVLINE &L, VTSP_EVENTPART *ev, DWORD K) {
  const bool ext = L.kind == VTSP_EXTK_EXT;
  char key[4] = {}, item0[5] = {};
  memcpy(key, ev->keyno, 3);
  rcv_evt_Item(ev, 0, item0, sizeof(item0));
  if (ext) {
    if (K == 0 || K == 250 || K == 251) L.ext->ext_state = VTSP_IDLE;
    memset(L.ext->ext_disport, 0, sizeof(L.ext->ext_disport));
    memcpy(L.ext->ext_disport, item0, 4);
  } else {
    *L.state = VTSP_IDLE;
    if (L.kind == VTSP_EXTK_VEXT) {
      memset(L.vext->connportno, 0, sizeof(L.vext->connportno));
      memcpy(L.vext->connportno, item0, 4);
    }
  }
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  if (FindHeld(L, key, item0, &p, &i) != 0) return -1;
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  rcv_evt_SetState(e, LINECALLSTATE_IDLE, e->dwCallStateMode);
  if (ext && ThirdParty() && L.ext->brgtblp != nullptr)
    rcv_bridge_monitor((LONG)L.ext->brgentrysu, L.ext->brgtblp, 0, L.idx, ev);
  if (L.kind != VTSP_EXTK_TRK) rcv_evt_SetTrunk(e, ev);
  if (rcv_evt_Open(L) && e->htCall != 0) {
    rcv_evt_CallState(L, e, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN, LINEMEDIAMODE_INTERACTIVEVOICE);
    rcv_evt_CallState(L, e, LINECALLSTATE_IDLE, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
    if (ext) rcv_callNotifyandResendState(L.ext, (HTAPICALL)(intptr_t)e->htCall, LINECALLSTATE_IDLE, 0);
    VTSP_CALLTBL *q = p;
    rcv_AddressState_Notify(&q, i, L.kind, L.idx);
  } else {
    // Nobody is told: the line is closed, or TAPI let go of the held call
    // while it went on at the PBX. Nobody will close it either, so its
    // entry is freed now.
    rcv_evt_EndUnheard(L, p, i);
  }
  if (ext) return rcv_out_FarVirtual(ev, VTSP_IDLE, VTSP_DISCONNECTED);
  return rcv_out_Bridges(*L.brgentrysu, *L.brgtblp, VTSP_IDLE, ev);
}

} // namespace

extern "C" int rcv_Event_Onhold(DWORD extk_flag, DWORD extk_idx, DWORD key_no, VTSP_EVENTPART *event) {
  VTSP_EVLINE L;
  if (rcv_evt_Line(extk_flag, extk_idx, &L))
    return extk_flag == VTSP_EXTK_EXT ? OnholdExtension(L, event, key_no) : OnholdOther(L, event);
  if (extk_flag == VTSP_EXTK_CAPKEY) return rcv_out_CapKey(extk_idx, event, VTSP_ONHOLD) != 0 ? -1 : 0;
  return 0;
}

extern "C" int rcv_Event_DisconnectHold(DWORD extk_flag, DWORD extk_idx, DWORD key_no, VTSP_EVENTPART *event) {
  VTSP_EVLINE L;
  if (rcv_evt_Line(extk_flag, extk_idx, &L)) return DisconnectHold(L, event, key_no);
  if (extk_flag == VTSP_EXTK_CAPKEY) return rcv_out_CapKey(extk_idx, event, VTSP_IDLE) != 0 ? -1 : 0;
  return 0;
}
