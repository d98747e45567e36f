// The ACD status event ("2A") of an extension: the agent's state and value,
// and the offering and the end of an ACD call. The dispatcher holds the
// extension's "LINE" lock.
#include "call_events.h"
#include "device_events.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

const VTSP_BASTBL &B() { return *G_tsp_bastblp; }

// A line without call entries yields nullptr. The find routines take the pointer by address, so
// callers fetch the head again before each search.
VTSP_CALLTBL *First(const VTSP_EVLINE &L) { return L.call->calltbl_num != 0 ? L.call->calltblp : nullptr; }

bool VirtualKeyOr0(DWORD K) { return K == 0 || K == 250 || K == 251; }

// The PBX sends the other party last; the handler and every routine after it
// read it as item 0 (slot 6 is free and serves for the move).
void Reorder(VTSP_EVENTPART *ev) {
  // Items A B C D E in slots 0 to 4 become E A B C D: party, status, value, caller number, user
  // data. The loop runs downwards so that each item is copied before it is overwritten. It must
  // run once per event, as a second pass would rotate the items again.
  VTSP_EVENTITEM *it = ev->item;
  it[6] = it[4];
  for (int i = 4; i >= 1; i--) it[i] = it[i - 1];
  it[0] = it[6];
  memset(&it[6], 0, sizeof(it[6]));
}

// Codes 5 and 6 are calls, not agent states; the handler takes them out before it asks here.
DWORD AgentState(BYTE status) {
  switch (status) {
  case 0: return LINEAGENTSTATE_READY;
  case 1: return LINEAGENTSTATE_LOGGEDOFF;
  case 2: return LINEAGENTSTATE_NOTREADY;
  case 3: return LINEAGENTSTATE_WORKINGAFTERCALL;
  case 4: return LINEAGENTSTATE_BUSYACD;
  default: return LINEAGENTSTATE_UNKNOWN;
  }
}

// The extension's state from the calls left on the other two of key 0 and
// the virtual keys, once no other call is active.
void PortState(const VTSP_EVLINE &L, DWORD K) {
  VTSP_CALLTBL *p;
  DWORD i = 0;
  // While a call is still active its state stands, and ext_state is left alone.
  if (rcv_evt_Active(L, &p, &i) == 0) return;
  const char *order[2];
  if (K == 0) order[0] = "250", order[1] = "251";
  else if (K == 250) order[0] = "000", order[1] = "251";
  else if (K == 251) order[0] = "000", order[1] = "250";
  else return;
  // The key order counts before the call state: with K 0, a held call on 250 gives ONHOLD even if
  // 251 has an offering one. On the same key, offering wins over hold.
  for (const char *k : order) {
    p = First(L);
    if (p != nullptr && rcv_find_offeringcall(&p, L.port, k, &i) == 0) {
      L.ext->ext_state = VTSP_OFFERING;
      return;
    }
    p = First(L);
    if (p != nullptr && rcv_find_onholdcall(&p, L.port, k, &i) == 0) {
      L.ext->ext_state = VTSP_ONHOLD;
      return;
    }
  }
  L.ext->ext_state = VTSP_IDLE;
}

// ---------------------------------------------------------------------------
// Status 6: the ACD call with this other party ends.

int AcdEnd(const VTSP_EVLINE &L, DWORD K, VTSP_EVENTPART *ev) {
  char party[5];
  memset(party, 0, sizeof(party));
  rcv_evt_Item(ev, 0, party, sizeof(party));
  // Every OFFERING ACD call of the line whatever its key (status 5 puts
  // calls on key 0 and the virtual keys as well), the whole party compared.
  VTSP_CALLTBL *found_page = nullptr;
  // The start value lies above the rank of any three-digit key, so the first match is taken. With
  // the strict comparison below, the call met first wins a tie.
  DWORD found_idx = 0, found_rank = 0xFFFFFFFF;
  com_EachCall(First(L), [&](VTSP_CALLTBL *p, DWORD i, const VTSP_CALLTBLENTRY &e) {
    // The origin bit, set by FillOffer, keeps an ordinary offering from the same party from being
    // ended here.
    if (e.hdCall == 0 || e.dwCallStates != LINECALLSTATE_OFFERING || (e.dwOrigin & VTSP_ACD_ORIGIN) == 0) return;
    if (strncmp(e.myportno, L.port, 4) != 0) return;
    // Equal lengths are required first, so "E01" does not match "E012"; this also bounds the
    // memcmp to four bytes.
    if (ev->item[0].len != strnlen(e.dsportno, 4) || memcmp(e.dsportno, party, ev->item[0].len) != 0) return;
    // key_no holds three characters without a terminator, so it is copied before it is read as a
    // number.
    char key[4] = {e.key_no[0], e.key_no[1], e.key_no[2], '\0'};
    DWORD rank = rcv_acd_KeyRank(rcv_evt_KeyNum(key));
    if (rank < found_rank) found_page = p, found_idx = i, found_rank = rank;
  });
  if (found_page == nullptr) {
    rcv_SetErr(VTSP_ERR_CALLSEARCH, 0, "rcv_Event_ACDStatus NG End  rcv_find_offeringcall port=%.4s party=%.4s",
               L.port, party);
    return -1;
  }
  VTSP_CALLTBLENTRY *e = &found_page->entry[found_idx];
  // The entry goes idle before PortState runs, so that the search there does not count the ended
  // call as still offering.
  rcv_evt_SetState(e, LINECALLSTATE_IDLE, LINEDISCONNECTMODE_UNKNOWN);
  rcv_evt_SetTrunk(e, ev);
  char key[4] = {e->key_no[0], e->key_no[1], e->key_no[2], '\0'};
  if (VTSP_KEYTBL *k = rcv_evt_KeyRow(L.ext, rcv_evt_KeyNum(key))) k->key_state = VTSP_IDLE;
  PortState(L, K);
  if (!rcv_evt_Open(L)) {
    rcv_ErrLog(VTSP_ERR_STS_INFORMATION, 0, "rcv_Event_ACDStatus ラインオープン状態でない exno=%s", L.port);
    rcv_evt_EndUnheard(L, found_page, found_idx);
    return 0;
  }
  // TAPI was never given this call, so there is no handle to send the two closing states for; the
  // table is already up to date.
  if (e->htCall == 0) {
    rcv_ErrLog(VTSP_ERR_STS_INFORMATION, 0, "rcv_Event_ACDStatus TAPIコールハンドルが0 exno=%s", L.port);
    return 0;
  }
  HTAPICALL ht = (HTAPICALL)(intptr_t)e->htCall;
  rcv_evt_CallState(L, e, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN, LINEMEDIAMODE_INTERACTIVEVOICE);
  rcv_callNotifyandResendState(L.ext, ht, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN);
  rcv_evt_CallState(L, e, LINECALLSTATE_IDLE, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
  rcv_callNotifyandResendState(L.ext, ht, LINECALLSTATE_IDLE, 0);
  VTSP_CALLTBL *p = found_page;
  rcv_AddressState_Notify(&p, found_idx, VTSP_LINEKIND_EXT, L.idx);
  return 0;
}

// ---------------------------------------------------------------------------
// Status 5: an ACD call is offered on the event's key.

void FillOffer(const VTSP_EVLINE &L, VTSP_CALLTBL *page, DWORD idx, DWORD K, const VTSP_EVENTPART *ev) {
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  e->dwChangeMask = 0;
  e->htCall = 0;
  // A request still pending on the entry keeps its ID, which its completion needs.
  if (e->callreq_state == PBRQNONE) e->dwRequestID = 0;
  e->dwAddressID = 0;
  // In bridge mode 2 as first party, key 251 becomes address 275 and other keys keep their number,
  // so 250 stays 250. Mode 1 uses the key unchanged, and the remaining cases stay at address 0.
  if (B().brigeMode == 2 && B().tsp_mode == VTSP_MODE_1STPARTY) e->dwAddressID = K == 251 ? 275 : K;
  else if (B().brigeMode == 1) e->dwAddressID = K;
  // A missing value counts as 0. The added origin bit is what AcdEnd later looks for to recognise
  // the call.
  DWORD value = (ev->item[2].len != 0 ? ev->item[2].data[0] : 0) | VTSP_ACD_ORIGIN;
  e->dwCallStateMode = value;
  e->dwOrigin = value;
  e->dwChangeMask |= LINECALLINFOSTATE_ORIGIN;
  memset(e->kaso_portnum, 0, sizeof(e->kaso_portnum));
  memcpy(e->kaso_portnum, ev->dsport, 4);
  e->dwReason = LINECALLREASON_DIRECT;
  e->dwChangeMask |= LINECALLINFOSTATE_REASON;
  memset(&e->callerID, 0, sizeof(e->callerID));
  if (ev->item[3].len == 0) {
    e->callerID.dwFlags = LINECALLPARTYID_UNKNOWN;
  } else {
    rcv_evt_Item(ev, 3, e->callerID.number, sizeof(e->callerID.number));
    e->callerID.dwFlags = LINECALLPARTYID_ADDRESS;
  }
  e->dwChangeMask |= LINECALLINFOSTATE_CALLERID;
  memset(&e->calledID, 0, sizeof(e->calledID));
  e->calledID.dwFlags = LINECALLPARTYID_ADDRESS;
  snprintf(e->calledID.number, sizeof(e->calledID.number), "%s", L.ext->ext_number);
  e->dwChangeMask |= LINECALLINFOSTATE_CALLEDID;
  memset(&e->connectedID, 0, sizeof(e->connectedID));
  e->connectedID.dwFlags = LINECALLPARTYID_UNKNOWN;
  if (ev->item[4].len != 0) {
    e->dwChangeMask |= LINECALLINFOSTATE_USERUSERINFO;
    e->uui_flag = 1;
    // A table left from earlier use of the entry is cleared and used again. If none can be made,
    // the call is still offered, without the data.
    if (e->uuitblp == nullptr) com_dtspMakeUuiTable(page, idx);
    if (e->uuitblp != nullptr) {
      memset(e->uuitblp, 0, sizeof(*e->uuitblp));
      e->uuitblp->received = (LONGLONG)time(nullptr);
      // The length is cut to the item's buffer and then to the table's, so the stored length
      // equals the bytes really copied.
      DWORD n = ev->item[4].len < VTSP_EVENTPART_ITEMDATA ? ev->item[4].len : VTSP_EVENTPART_ITEMDATA;
      if (n > sizeof(e->uuitblp->data)) n = (DWORD)sizeof(e->uuitblp->data);
      e->uuitblp->len = n;
      memcpy(e->uuitblp->data, ev->item[4].data, n);
    }
  }
  memcpy(e->key_no, ev->keyno, 3);
  e->dwCallStates = LINECALLSTATE_OFFERING;
  memset(e->myportno, 0, sizeof(e->myportno));
  memcpy(e->myportno, ev->myport, 4);
  memset(e->dsportno, 0, sizeof(e->dsportno));
  // Item 0 is the party after Reorder; AcdEnd compares this stored text to find the call again.
  rcv_evt_Item(ev, 0, e->dsportno, sizeof(e->dsportno));
  rcv_evt_SetTrunk(e, ev);
  if (VTSP_KEYTBL *k = rcv_evt_KeyRow(L.ext, K)) k->key_state = VTSP_OFFERING;
}

int AcdOffer(const VTSP_EVLINE &L, DWORD K, VTSP_EVENTPART *ev) {
  VTSP_CALLTBL *page;
  DWORD idx = 0;
  if (rcv_evt_MakeCall(L, &page, &idx) != 0) return -1;
  // The entry is complete before the line is checked, since the later replay has only the table to
  // work from.
  FillOffer(L, page, idx, K, ev);
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  // A closed line is told by the replay of new calls when it opens.
  if (!rcv_evt_Open(L)) {
    rcv_ErrLog(VTSP_ERR_STS_INFORMATION, 0, "rcv_Event_Offering2 ラインオープン状態でない exno=%s", L.port);
    return 0;
  }
  int announced = rcv_evt_Announce(L, e);
  if (announced < 0) return -1;
  // Without a finished announcement there is no usable htCall yet, so the state messages are not
  // sent here.
  if (announced != VTSP_ANNOUNCE_DONE) return 0;
  HTAPICALL ht = (HTAPICALL)(intptr_t)e->htCall;
  rcv_evt_CallState(L, e, LINECALLSTATE_OFFERING, e->dwOrigin,
                    LINEMEDIAMODE_UNKNOWN | LINEMEDIAMODE_INTERACTIVEVOICE | LINEMEDIAMODE_AUTOMATEDVOICE);
  rcv_callNotifyandResendState(L.ext, ht, LINECALLSTATE_OFFERING, 0);
  VTSP_CALLTBL *p = page;
  rcv_AddressState_Notify(&p, idx, VTSP_LINEKIND_EXT, L.idx);
  VTSP_CALLTBL *ap;
  DWORD ai = 0;
  // Only key 0 and the virtual keys affect the extension's own state, and an active call takes
  // precedence over the new offering.
  if (VirtualKeyOr0(K) && rcv_evt_Active(L, &ap, &ai) != 0) L.ext->ext_state = VTSP_OFFERING;
  rcv_evt_CallInfo(L, page, idx, ev);
  return 0;
}

} // namespace

// A lower rank is preferred when several calls match: keys 1 to 162 in order, then 0, 250, 251,
// then the rest. Calls on keys 5 and 0 rank 5 and 163, so key 5 wins; key 200 ranks 366.
DWORD rcv_acd_KeyRank(DWORD key) {
  if (key >= 1 && key <= 162) return key;
  if (key == 0) return 163;
  if (key == 250) return 164;
  if (key == 251) return 165;
  return 166 + key;
}

extern "C" int rcv_Event_ACDStatus(DWORD extk_flag, DWORD extk_idx, DWORD key_no, VTSP_EVENTPART *event) {
  Reorder(event);
  if (extk_flag != VTSP_EXTK_EXT) return 0;
  VTSP_EVLINE L;
  if (!rcv_evt_Line(extk_flag, extk_idx, &L)) return 0;
  VTSP_EXTTBL *x = L.ext;
  // Calls return from inside this branch, leaving the agent fields untouched. An empty status
  // keeps the previous agent_state, while the value below is still replaced and reported.
  if (event->item[1].len != 0) {
    BYTE status = event->item[1].data[0];
    if (status == 6) return AcdEnd(L, key_no, event);
    if (status == 5) return AcdOffer(L, key_no, event);
    x->agent_state = AgentState(status);
    if (x->agent_state == LINEAGENTSTATE_UNKNOWN) rcv_ErrLog(VTSP_ERR_STS_INFORMATION, 0, "rcv_Event_ACDStatus UNKNOWN");
  } else {
    rcv_ErrLog(VTSP_ERR_STS_INFORMATION, 0, "rcv_Event_ACDStatus 桁数0");
  }
  x->agent_value = event->item[2].len != 0 ? event->item[2].data[0] : 0;
  if (event->item[2].len == 0) rcv_ErrLog(VTSP_ERR_STS_INFORMATION, 0, "rcv_Event_ACDStatus 桁数0");
  // State and value are stored even for a closed line; only the notices depend on it being open.
  if (!rcv_evt_Open(L)) return 0;
  rcv_evt_LineDevState(L, LINEDEVSTATE_DEVSPECIFIC);
  (*L.proc)(*L.htLine, nullptr, LINE_DEVSPECIFIC, VTSP_DEVSPEC_ACD, x->agent_state, x->agent_value);
  return 0;
}
