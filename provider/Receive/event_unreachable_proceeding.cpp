// Special information and proceeding: "SI" reports that the PBX could not
// reach the destination of an outgoing call; "PR" keeps its first part and
// "28" reports the call dialled and proceeding. Both may meet a call TAPI
// does not know yet (dialled at the telephone) and announce it.
#include "event_outgoing.h"

#include <cstring>

namespace {

const VTSP_BASTBL &B() { return *G_tsp_bastblp; }
VTSP_CALLTBL *First(const VTSP_EVLINE &L) { return L.call->calltbl_num != 0 ? L.call->calltblp : nullptr; }

bool Marker(DWORD s) { return s == DRBTSP_MKCALL || s == DRBTSP_CONSULT || s == DRBTSP_PKUP || s == DRBTSP_UPARK; }

// A call the line does not know: made and, on an open line, announced.
// false: no entry could be made (-1 for the handler). *announced: TAPI took
// it (the announcement told NUMCALLS behind it when numcalls asks).
bool NewCall(const VTSP_EVLINE &L, VTSP_CALLTBL **p, DWORD *i, bool *announced, bool *lockfail, bool numcalls) {
  *announced = false;
  *lockfail = false;
  if (rcv_evt_MakeCall(L, p, i) != 0) return false;
  if (!rcv_evt_Open(L)) return true;
  int a = rcv_evt_Announce(L, &(*p)->entry[*i], true, numcalls);
  if (a < 0) {
    *lockfail = true;
    return false;
  }
  *announced = a == VTSP_ANNOUNCE_DONE;
  return true;
}

int SpecialInfo(const VTSP_EVLINE &L, VTSP_EVENTPART *ev) {
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  const bool ext = L.kind == VTSP_EXTK_EXT;
  if (L.kind == VTSP_EXTK_TRK) {
    char key[4] = {};
    memcpy(key, ev->keyno, 3);
    if (rcv_evt_CallOnKey(L, key, &p, &i) != 0) return -1;
  } else if (L.kind == VTSP_EXTK_VEXT) {
    L.vext->vext_state = VTSP_SPECIALINFO;
    if (rcv_evt_Active(L, &p, &i) != 0) return -1;
  } else if (rcv_evt_Active(L, &p, &i) != 0) {
    bool announced = false, lockfail = false;
    if (!NewCall(L, &p, &i, &announced, &lockfail, false)) return -1;
    memcpy(p->entry[i].key_no, "000", 3);
  }
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  rcv_evt_SetState(e, LINECALLSTATE_SPECIALINFO, LINESPECIALINFO_UNAVAIL);
  memset(e->dsportno, 0, sizeof(e->dsportno));
  rcv_evt_Item(ev, 0, e->dsportno, sizeof(e->dsportno));
  if (ext) L.ext->ext_state = VTSP_SPECIALINFO;
  if (rcv_evt_Open(L) && e->htCall != 0) {
    rcv_evt_CallState(L, e, LINECALLSTATE_SPECIALINFO, LINESPECIALINFO_UNAVAIL, LINEMEDIAMODE_INTERACTIVEVOICE);
    if (ext)
      rcv_callNotifyandResendState(L.ext, (HTAPICALL)(intptr_t)e->htCall, LINECALLSTATE_SPECIALINFO,
                                   LINESPECIALINFO_UNAVAIL);
    VTSP_CALLTBL *q = p;
    rcv_AddressState_Notify(&q, i, L.kind, L.idx);
  }
  return 0;
}

// A marked entry may be the event's call: a make call notes the key it
// asked for (the answer, the key the PBX gave); one that left the key to
// the PBX ("000") or a request that names none may be on any key.
bool OnKey(const VTSP_CALLTBLENTRY &e, const char *key) {
  return e.key_no[0] == '\0' || memcmp(e.key_no, "000", 3) == 0 || memcmp(e.key_no, key, 3) == 0;
}

// The first entry of the line that a request made and the PBX has not
// reported yet, on the event's key: a call dialled at the telephone on
// another key is not the request's.
int FindMarked(const VTSP_EVLINE &L, const char *key, VTSP_CALLTBL **p, DWORD *i) {
  VTSP_CALLTBL *q = First(L);
  if (q == nullptr || com_SearchCalls(&q, i, [&](const VTSP_CALLTBLENTRY &e) {
        return e.hdCall != 0 && Marker(e.dwCallStates) && OnKey(e, key);
      }) != 0)
    return -1;
  *p = q;
  return 0;
}

int Proceeding(const VTSP_EVLINE &L, VTSP_EVENTPART *ev) {
  const bool ext = L.kind == VTSP_EXTK_EXT;
  char key[4] = {};
  memcpy(key, ev->keyno, 3);
  // The header of this part is blank: the key is the merged one.
  const DWORD K = rcv_evt_KeyNum(key);
  if (!ext) *L.state = VTSP_PROCEEDING;
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  bool announced = false;
  if (rcv_evt_Active(L, &p, &i) == 0) {
    memcpy(G_zen_keyno, p->entry[i].key_no, 3);
    G_zen_keyno[3] = '\0';
  } else if (FindMarked(L, key, &p, &i) == 0) {
    VTSP_CALLTBLENTRY *e = &p->entry[i];
    // The proceeding overtook the PBX's answer to the make call: the
    // request is completed here, once (the answer finds the marker gone).
    if (e->callreq_state == PBRQMAKECALL && e->dwCallStates == DRBTSP_MKCALL) rcv_evt_Complete(e->dwRequestID, 0);
  } else {
    bool lockfail = false;
    if (!NewCall(L, &p, &i, &announced, &lockfail, true)) return -1;
  }
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  e->dwOldAddressID = e->dwAddressID;
  rcv_proceeding_calltblset(p, i, (VTSP_CALLHNDL)(DWORD)e->hdCall, (HTAPICALL)(intptr_t)e->htCall, ev, K);
  memcpy(e->key_no, key, 3);
  rcv_evt_SetState(e, LINECALLSTATE_PROCEEDING, 0);
  if (ext) {
    if (VTSP_KEYTBL *r = rcv_evt_KeyRow(L.ext, K)) r->key_state = VTSP_PROCEEDING;
    L.ext->ext_state = VTSP_PROCEEDING;
  }
  (void)announced;
  if (rcv_evt_Open(L) && e->htCall != 0) {
    rcv_evt_CallState(L, e, LINECALLSTATE_PROCEEDING, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
    if (ext) rcv_callNotifyandResendState(L.ext, (HTAPICALL)(intptr_t)e->htCall, LINECALLSTATE_PROCEEDING, 0);
    VTSP_CALLTBL *q = p;
    rcv_AddressState_Notify(&q, i, L.kind, L.idx);
  }
  if (ext) return rcv_out_FarVirtual(ev, VTSP_PROCEEDING, VTSP_PROCEEDING);
  return rcv_out_Bridges(*L.brgentrysu, *L.brgtblp, VTSP_PROCEEDING, ev);
}

} // namespace

extern "C" int rcv_Event_SpecialInfo(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  VTSP_EVLINE L;
  if (rcv_evt_Line(extk_flag, extk_idx, &L)) return SpecialInfo(L, event);
  if (extk_flag == VTSP_EXTK_CAPKEY && G_tsp_capkeytblp != nullptr && extk_idx < B().capkey_portnum) {
    VTSP_CAPKEYTBL *c = &G_tsp_capkeytblp[extk_idx];
    c->capkey_state = LINECALLSTATE_SPECIALINFO;
    memset(c->trk_port, 0, sizeof(c->trk_port));
    rcv_evt_Item(event, 0, c->trk_port, sizeof(c->trk_port));
    return rcv_out_Bridges(c->brgentrysu, c->brgtblp, LINECALLSTATE_SPECIALINFO, event) != 0 ? -1 : 0;
  }
  return 0;
}

extern "C" int rcv_Event_Proceeding1(DWORD, DWORD, DWORD, VTSP_EVENTPART *event) {
  rcv_evt_StoreFirst(event);
  return 0;
}

extern "C" int rcv_Event_Proceeding2(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  if (extk_flag == VTSP_EXTK_TRK || extk_flag == VTSP_EXTK_TRKG) return 0;
  if (!rcv_out_FirstPartOf("PR", event, true)) return -1;
  rcv_evt_Merge(event, false);
  memset(G_zen_keyno, 0, sizeof(G_zen_keyno));
  VTSP_EVLINE L;
  if (rcv_evt_Line(extk_flag, extk_idx, &L)) return Proceeding(L, event);
  if (extk_flag == VTSP_EXTK_CAPKEY) return rcv_out_CapKey(extk_idx, event, VTSP_PROCEEDING) != 0 ? -1 : 0;
  return 0;
}
