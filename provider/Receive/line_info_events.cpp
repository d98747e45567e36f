// Events that carry information about a line or a call rather than a change
// of call state: the forwarding state of a line (the two parts "FR" and
// "1F"), received user-user information ("RU"), the reason and moved-to
// number of a call ("RR"), the message-waiting lamp ("MW") and charging
// ("CG"). Each stores what it carries where the line and call queries read
// it and tells the application to read again. The dispatcher holds the
// event port's "LINE" lock.
#include "call_events.h"

#include <cstring>
#include <ctime>

namespace {

using rcv_evt::B;
using rcv_evt::First;

// The forwarding code of each slot, fixed by its position.
const BYTE kSlotCode[VTSP_FWDENTRY_NUM] = {6, 7, 8, 10, 11, 12, 13, 15};

// CAP-key ports keep the last information event and the trunk it names.
// Their bridged keys are left alone: the bridge routine reads its code as a
// port state, and these codes are not states.
int CapKeyInfo(DWORD idx, const VTSP_EVENTPART *ev, DWORD code) {
  if (G_tsp_capkeytblp == nullptr || idx >= B().capkey_portnum) return 0;
  VTSP_CAPKEYTBL *c = &G_tsp_capkeytblp[idx];
  c->capkey_state = code;
  memset(c->trk_port, 0, sizeof(c->trk_port));
  rcv_evt_Item(ev, 0, c->trk_port, sizeof(c->trk_port));
  return 0;
}

// The slots of a line row of any kind that keeps forwarding.
bool Slots(const VTSP_EVLINE &L, DWORD **dnd, VTSP_FWDENTRY **fwd) {
  switch (L.kind) {
  case VTSP_EXTK_EXT: *dnd = &L.ext->fwd_flag, *fwd = L.ext->fwd; return true;
  case VTSP_EXTK_TRK: *dnd = &L.trk->fwd_flag, *fwd = L.trk->fwd; return true;
  case VTSP_EXTK_VEXT: *dnd = &L.vext->fwd_flag, *fwd = L.vext->fwd; return true;
  default: return false;
  }
}

// One slot from an item: set (a change when it was free or its
// destination differs) or freed (a change when it was in use); a freed
// slot keeps its old text.
bool SetSlot(VTSP_FWDENTRY &s, BYTE code, const VTSP_EVENTITEM &it) {
  bool change = false;
  if (it.len != 0) {
    char dest[sizeof(s.dest)] = {};
    memcpy(dest, it.data, it.len < 32 ? it.len : 32);
    if (s.used != 1) change = true;
    if (strncmp(dest, s.dest, sizeof(s.dest)) != 0) change = true;
    s.used = 1;
    s.fwd_kind = code;
    memcpy(s.dest, dest, sizeof(s.dest));
  } else if (s.used == 1) {
    s.used = 0;
    change = true;
  }
  return change;
}

// The first part kept for a 1F must be its own port's FR.
bool OwnFirstPart(const VTSP_EVENTPART *ev) {
  const VTSP_EVENTPART &f = G_tsp_evt1stbuff;
  if (f.code[0] == 'F' && f.code[1] == 'R' && memcmp(f.myport, ev->myport, 4) == 0) return true;
  rcv_SetErr(VTSP_ERR_RCV_CODE, 0, "%s %d  1F of port %.4s without its FR (kept %.2s of %.4s) ", __FILE__, __LINE__,
             ev->myport, f.code, f.myport);
  return false;
}

void CallInfo(const VTSP_EVLINE &L, const VTSP_CALLTBLENTRY *e, DWORD bit) {
  if (!rcv_evt_Open(L) || e->htCall == 0) return;
  (*L.proc)(*L.htLine, (HTAPICALL)(intptr_t)e->htCall, LINE_CALLINFO, bit, 0, 0);
}

void LineDevState(const VTSP_EVLINE &L, DWORD bit) {
  if (!rcv_evt_Open(L)) return;
  (*L.proc)(*L.htLine, nullptr, LINE_LINEDEVSTATE, bit, 0, 0);
}

// The call of the event's own port and key, and for extensions (where
// other is set) its other party.
int FindCall(const VTSP_EVLINE &L, const VTSP_EVENTPART *ev, bool other, VTSP_CALLTBL **page, DWORD *idx) {
  char key[4] = {}, party[5] = {};
  memcpy(key, ev->keyno, 3);
  VTSP_CALLTBL *p = First(L);
  if (p == nullptr) {
    rcv_SetErr(VTSP_ERR_CALLSEARCH, 0, "%s %d  no call table PORT=%s ", __FILE__, __LINE__, L.port);
    return -1;
  }
  int rc;
  if (other) {
    rcv_evt_Item(ev, 0, party, sizeof(party));
    rc = rcv_calltbl_search2(&p, L.port, key, party, idx);
  } else {
    rc = rcv_calltbl_search(&p, L.port, key, idx);
  }
  if (rc != 0) return -1;
  *page = p;
  return 0;
}

} // namespace

extern "C" {

int rcv_Event_Forward1(DWORD, DWORD, DWORD, VTSP_EVENTPART *event) {
  rcv_evt_StoreFirst(event);
  return 0;
}

int rcv_Event_Forward2(DWORD extk_flag, DWORD extk_idx, DWORD key_no, VTSP_EVENTPART *event) {
  VTSP_EVLINE L;
  DWORD *dnd = nullptr;
  VTSP_FWDENTRY *fwd = nullptr;
  if (!rcv_evt_Line(extk_flag, extk_idx, &L) || !Slots(L, &dnd, &fwd)) return 0;
  if (!OwnFirstPart(event)) return -1;
  const VTSP_EVENTPART &first = G_tsp_evt1stbuff;
  bool change = false;
  DWORD on = first.item[0].len != 0 && first.item[0].data[0] != 0 ? 1 : 0;
  if (on != *dnd) change = true;
  *dnd = on;
  // Item 2 of the first part is a number the conversion always writes as
  // three digits; slot 2 comes from the first part's last field.
  const VTSP_EVENTITEM *src[VTSP_FWDENTRY_NUM] = {&first.item[1], &first.item[5], &first.item[3], &first.item[4],
                                                  &event->item[0], &event->item[1], &event->item[2], &event->item[3]};
  for (DWORD i = 0; i < VTSP_FWDENTRY_NUM; i++)
    if (SetSlot(fwd[i], kSlotCode[i], *src[i])) change = true;
  // A first part pairs with one second part: a second part repeated, or
  // sent without a new first part, would apply an old report's slots.
  memset(G_tsp_evt1stbuff.code, 0, sizeof(G_tsp_evt1stbuff.code));
  if (rcv_evt_Open(L)) (*L.proc)(*L.htLine, nullptr, LINE_ADDRESSSTATE, key_no, LINEADDRESSSTATE_FORWARD, 0);
  if (change && B().tsp_mode == VTSP_MODE_3RDPARTY && *L.brgtblp != nullptr && *L.brgentrysu != 0) {
    // The forwarding notice reads only the watching rows; the index names
    // the extension a busy-lamp notice would look at.
    DWORD idx = L.kind == VTSP_EXTK_EXT ? L.idx : 0;
    if (rcv_bridge_monitor((LONG)*L.brgentrysu, *L.brgtblp, 1, idx, event) != 0) return -1;
  }
  return 0;
}

int rcv_Event_ReceiveUUI(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  if (extk_flag == VTSP_EXTK_CAPKEY) return CapKeyInfo(extk_idx, event, 0x200000);
  if (extk_flag != VTSP_EXTK_EXT && extk_flag != VTSP_EXTK_TRK) return 0;
  VTSP_EVLINE L;
  if (!rcv_evt_Line(extk_flag, extk_idx, &L)) return 0;
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  if (FindCall(L, event, extk_flag == VTSP_EXTK_EXT, &p, &i) != 0) return -1;
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  if (e->uuitblp == nullptr) {
    // Nothing to hold it in: the flag would promise a release that fails.
    rcv_SetErr(VTSP_ERR_STS_INFORMATION, 0, "%s %d  no UUI area NAME=%s ", __FILE__, __LINE__, e->uuitblmei);
    return -1;
  }
  DWORD n = event->item[1].len;
  if (n > VTSP_EVENTPART_ITEMDATA) n = VTSP_EVENTPART_ITEMDATA;
  memset(e->uuitblp, 0, sizeof(*e->uuitblp));
  e->uuitblp->received = (LONGLONG)time(nullptr);
  e->uuitblp->len = n;
  memcpy(e->uuitblp->data, event->item[1].data, n);
  e->uui_flag = 1;
  if (extk_flag == VTSP_EXTK_EXT) rcv_evt_SetTrunk(e, event);
  CallInfo(L, e, LINECALLINFOSTATE_USERUSERINFO);
  return 0;
}

int rcv_Event_ReceiveReason(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  if (extk_flag == VTSP_EXTK_CAPKEY) return CapKeyInfo(extk_idx, event, 2);
  if (extk_flag != VTSP_EXTK_EXT && extk_flag != VTSP_EXTK_TRK) return 0;
  VTSP_EVLINE L;
  if (!rcv_evt_Line(extk_flag, extk_idx, &L)) return 0;
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  if (FindCall(L, event, false, &p, &i) != 0) return -1;
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  if (extk_flag == VTSP_EXTK_EXT) rcv_evt_SetTrunk(e, event);
  memset(e->devspec_rsv, 0, sizeof(e->devspec_rsv));
  memcpy(e->devspec_rsv, event->item[1].data, event->item[1].len < 3 ? event->item[1].len : 3);
  memset(e->devspec_text, 0, sizeof(e->devspec_text));
  memcpy(e->devspec_text, event->item[2].data, event->item[2].len < 32 ? event->item[2].len : 32);
  if (rcv_evt_Open(L) && (*L.dwLineStates & LINEDEVSTATE_DEVSPECIFIC)) LineDevState(L, LINEDEVSTATE_DEVSPECIFIC);
  CallInfo(L, e, LINECALLINFOSTATE_DEVSPECIFIC);
  return 0;
}

int rcv_Event_MassageWaiting(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  if (extk_flag == VTSP_EXTK_CAPKEY) return CapKeyInfo(extk_idx, event, 8);
  if (extk_flag != VTSP_EXTK_EXT) return 0;
  VTSP_EVLINE L;
  if (!rcv_evt_Line(extk_flag, extk_idx, &L)) return 0;
  bool on = event->item[0].len != 0 && event->item[0].data[0] == '1';
  if (on) L.ext->devstatusflags |= LINEDEVSTATUSFLAGS_MSGWAIT;
  else L.ext->devstatusflags &= ~(DWORD)LINEDEVSTATUSFLAGS_MSGWAIT;
  LineDevState(L, on ? LINEDEVSTATE_MSGWAITON : LINEDEVSTATE_MSGWAITOFF);
  return 0;
}

int rcv_Event_Charging(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  if (extk_flag == VTSP_EXTK_CAPKEY) return CapKeyInfo(extk_idx, event, 0x1000000);
  if (extk_flag != VTSP_EXTK_EXT && extk_flag != VTSP_EXTK_TRK) return 0;
  VTSP_EVLINE L;
  if (!rcv_evt_Line(extk_flag, extk_idx, &L)) return 0;
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  if (FindCall(L, event, true, &p, &i) != 0) {
    // Charging comes at the end of a call: one already ended that TAPI
    // still holds (IDLE, or kept DISCONNECTED for its drop) takes it too.
    char key[4] = {}, party[5] = {};
    memcpy(key, event->keyno, 3);
    rcv_evt_Item(event, 0, party, sizeof(party));
    p = nullptr;
    com_EveryEntry(First(L), [&](VTSP_CALLTBL *q, DWORD k, const VTSP_CALLTBLENTRY &c) {
      if (c.hdCall == 0 || c.htCall == 0 || (c.dwCallStates != LINECALLSTATE_IDLE && !com_CallKeptForDrop(&c)) ||
          strncmp(c.myportno, L.port, 4) != 0 || memcmp(c.key_no, key, 3) != 0 || strncmp(c.dsportno, party, 4) != 0)
        return false;
      p = q, i = k;
      return true;
    });
    if (p == nullptr) return -1;
    G_tsp_rcverrcode = 0;
    G_tsp_rcverrdetail = 0;
  }
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  memset(e->charging, 0, sizeof(e->charging));
  DWORD n = event->item[1].len;
  if (n > sizeof(e->charging) - 1) n = sizeof(e->charging) - 1;
  memcpy(e->charging, event->item[1].data, n);
  CallInfo(L, e, LINECALLINFOSTATE_CHARGINGINFO);
  return 0;
}

} // extern "C"
