// "HD": the far end put the port's call on hold. The port stays connected
// while its partner is held: an extension only notes it in its state, a
// trunk or virtual extension keeps (or regains) CONNECTED, and the keys that
// show the port learn that the call is held.
#include "event_outgoing.h"

#include <cstring>

namespace {

// The call of the event's own port, key and other party.
int CallOf(const VTSP_EVLINE &L, const VTSP_EVENTPART *ev, VTSP_CALLTBL **p, DWORD *i) {
  char key[4] = {}, item0[5] = {};
  memcpy(key, ev->keyno, 3);
  rcv_evt_Item(ev, 0, item0, sizeof(item0));
  *p = rcv_evt::First(L);
  if (*p == nullptr) {
    rcv_SetErr(VTSP_ERR_CALLSEARCH, 0, "%s %d  HD port %s: no call pages ", __FILE__, __LINE__, L.port);
    return -1;
  }
  return rcv_calltbl_search2(p, L.port, key, item0, i);
}

// CONNECTED again for TAPI when it was not.
void Connected(const VTSP_EVLINE &L, VTSP_CALLTBL *p, DWORD i, const VTSP_EVENTPART *ev) {
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  const DWORD before = e->dwCallStates;
  e->dwOldCallStates = before;
  e->dwCallStates = LINECALLSTATE_CONNECTED;
  rcv_evt_SetTrunk(e, ev);
  if (before == LINECALLSTATE_CONNECTED || !rcv_evt_Open(L) || e->htCall == 0) return;
  rcv_evt_CallState(L, e, LINECALLSTATE_CONNECTED, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
  VTSP_CALLTBL *q = p;
  rcv_AddressState_Notify(&q, i, L.kind, L.idx);
}

int Extension(const VTSP_EVLINE &L, const VTSP_EVENTPART *ev) {
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  if (CallOf(L, ev, &p, &i) != 0) return -1;
  L.ext->ext_state = ev->item[1].len != 0 && ev->item[1].data[0] == '1' ? 12 : 11;
  return 0;
}

int Trunk(const VTSP_EVLINE &L, const VTSP_EVENTPART *ev) {
  L.trk->trk_state = VTSP_CONNECTED;
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  if (CallOf(L, ev, &p, &i) != 0) return -1;
  Connected(L, p, i, ev);
  L.trk->pkfd_flag = 1;
  return rcv_out_Bridges(L.trk->brgentrysu, L.trk->brgtblp, VTSP_ONHOLD, ev);
}

int Virtual(const VTSP_EVLINE &L, const VTSP_EVENTPART *ev) {
  L.vext->vext_state = VTSP_CONNECTED;
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  if (rcv_evt_Active(L, &p, &i) != 0) {
    if (rcv_evt::Vtl()) return rcv_out_Bridges(L.vext->brgentrysu, L.vext->brgtblp, VTSP_ONHOLD, ev);
    rcv_SetErr(VTSP_ERR_CALLSEARCH, 0, "%s %d  HD port %s: no active call ", __FILE__, __LINE__, L.port);
    return -1;
  }
  char item0[5] = {};
  rcv_evt_Item(ev, 0, item0, sizeof(item0));
  const bool other = strncmp(p->entry[i].dsportno, item0, 4) != 0;
  Connected(L, p, i, ev);
  return other ? rcv_out_Bridges(L.vext->brgentrysu, L.vext->brgtblp, VTSP_ONHOLD, ev) : 0;
}

int CapKey(DWORD idx, const VTSP_EVENTPART *ev) {
  const VTSP_BASTBL &b = rcv_evt::B();
  if (G_tsp_capkeytblp == nullptr || idx >= b.capkey_portnum) return 0;
  VTSP_CAPKEYTBL *c = &G_tsp_capkeytblp[idx];
  c->capkey_state = VTSP_CONNECTED;
  memset(c->trk_port, 0, sizeof(c->trk_port));
  rcv_evt_Item(ev, 0, c->trk_port, sizeof(c->trk_port));
  memset(c->use_port, 0, sizeof(c->use_port));
  memcpy(c->use_port, ev->dsport, 4);
  if (b.tsp_mode == VTSP_MODE_1STPARTY && G_tsp_trktblp != nullptr)
    for (DWORD t = 0; t < b.trk_portnum; t++)
      if (strncmp(G_tsp_trktblp[t].port, c->trk_port, 4) == 0) G_tsp_trktblp[t].pkfd_flag = 1;
  return rcv_out_Bridges(c->brgentrysu, c->brgtblp, VTSP_ONHOLD, ev);
}

}  // namespace

extern "C" int rcv_Event_Held(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  VTSP_EVLINE L;
  if (rcv_evt_Line(extk_flag, extk_idx, &L)) {
    if (extk_flag == VTSP_EXTK_EXT) return Extension(L, event);
    if (extk_flag == VTSP_EXTK_TRK) return Trunk(L, event);
    return Virtual(L, event);
  }
  if (extk_flag == VTSP_EXTK_CAPKEY) return CapKey(extk_idx, event);
  return 0;
}
