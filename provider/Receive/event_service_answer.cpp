// Service-state and answer events: "NA" (out of service), "AT" (in service
// again), "SO" (an offered call stopped ringing before it was answered) and
// "AN" (the call was answered at the port).
#include "call_events.h"
#include "vtsp_rowword.h"

#include <cstdio>
#include <cstring>

namespace {

using namespace rcv_evt;

// A port with no bridged rows counts as success, so the event functions can pass on whatever a row
// holds without testing it first.
int Bridges(DWORD rows, VTSP_BRGTBL *brg, LONG code, const VTSP_EVENTPART *ev) {
  if (brg == nullptr || rows == 0) return 0;
  return rcv_bridge_statechange((LONG)rows, brg, code, ev);
}

// dst must have room for five bytes, four of port text and the terminator. They are cleared first,
// so an empty item does not leave the previous port text behind.
void Port4(char *dst, const VTSP_EVENTPART *ev, int item) {
  memset(dst, 0, 5);
  rcv_evt_Item(ev, item, dst, 5);
}

// The stop reason's disconnect mode.
DWORD StopMode(const VTSP_EVENTPART *ev) {
  // The length is tested before the byte is read, so an event without a reason gives UNKNOWN, as
  // an unlisted reason does.
  if (ev->item[1].len == 0) return LINEDISCONNECTMODE_UNKNOWN;
  switch (ev->item[1].data[0]) {
  case '1': return LINEDISCONNECTMODE_NORMAL;
  case '2': return LINEDISCONNECTMODE_REJECT;
  case '3': return LINEDISCONNECTMODE_BADADDRESS;
  default: return LINEDISCONNECTMODE_UNKNOWN;
  }
}

// The connected ID of an answered call from item 0 and item 2. strict: the
// trunk and virtual-extension form (bit and flags only when the text
// changes, no blank row, any other port leaves the text empty).
void ConnectedId(VTSP_CALLTBLENTRY *e, const VTSP_EVENTPART *ev, bool strict) {
  char i0[5], i2[33];
  Port4(i0, ev, 0);
  rcv_evt_Item(ev, 2, i2, sizeof(i2));
  VTSP_PARTYID &c = e->connectedID;
  // In the strict form equal text returns before the flags are touched, so a difference in the
  // flags alone is neither stored nor reported. The other form stores and marks the ID each time,
  // even when nothing differs.
  auto set = [&](DWORD flags, const char *text) {
    if (strict && strcmp(c.number, text) == 0) return;
    c.dwFlags = flags;
    snprintf(c.number, sizeof(c.number), "%s", text);
    e->dwChangeMask |= LINECALLINFOSTATE_CONNECTEDID;
  };
  // With neither a party nor a number in the event, the connected ID stays as it was and no change
  // bit is set.
  if (ev->item[0].len == 0 && i2[0] == '\0') return;
  // A trunk's port text is never shown as an address. Without a number in item 2 the text becomes
  // empty and the caller ID's flags are taken over, so a caller marked blocked is also blocked as
  // connected party.
  if (rcv_evt_IsTrunk(i0)) {
    if (i2[0] != '\0') set(LINECALLPARTYID_ADDRESS, i2);
    else set(e->callerID.dwFlags, "");
    return;
  }
  // For a party that is not a trunk, a number in item 2 wins over whatever item 0 would give.
  if (i2[0] != '\0') {
    set(LINECALLPARTYID_ADDRESS, i2);
    return;
  }
  if (!strict && rcv_evt_Blank(i0)) {
    set(LINECALLPARTYID_UNKNOWN, "");
    return;
  }
  // An 'E' port is shown by its dialling number and not by its port text. A row that is not an
  // extension's is read from the virtual-extension table, so the lookup must give one of these two
  // kinds here.
  DWORD k = 0, r = 0;
  if (i0[0] == 'E' && rcv_evt_PortRow(i0, &k, &r)) {
    set(LINECALLPARTYID_ADDRESS, k == VTSP_EXTK_EXT ? G_tsp_exttblp[r].ext_number : G_tsp_vexttblp[r].vext_number);
    return;
  }
  if (strict) set(e->callerID.dwFlags, "");
  else set(LINECALLPARTYID_ADDRESS, i0);
}

// The virtual-key state check of a stopped offering.
void VirtualKeyCheck(const VTSP_EVLINE &L, DWORD K, bool last_fallback) {
  // An active call keeps the extension's state as it is. Otherwise the state comes from the two
  // keys among 000, 250 and 251 that the event did not name; an event on another key, such as 12,
  // changes nothing, not even through the fallback.
  VTSP_CALLTBL *p;
  DWORD i;
  if (rcv_evt_Active(L, &p, &i) == 0) return;
  const char *order[2];
  if (K == 0) order[0] = "250", order[1] = "251";
  else if (K == 250) order[0] = "000", order[1] = "251";
  else if (K == 251) order[0] = "000", order[1] = "250";
  else return;
  // Each key is checked for ringing and then for hold before the next key is looked at. With K
  // 250, a held call on "000" gives ONHOLD even if another call is ringing on "251".
  for (const char *k : order) {
    p = First(L);
    if (rcv_find_offeringcall(&p, L.port, k, &i) == 0) {
      L.ext->ext_state = VTSP_OFFERING;
      return;
    }
    p = First(L);
    if (rcv_find_onholdcall(&p, L.port, k, &i) == 0) {
      L.ext->ext_state = VTSP_ONHOLD;
      return;
    }
  }
  // The fallback to IDLE is for a call that has really stopped. The transfer case of the key sweep
  // asks without it, since the stop itself is handled later.
  if (last_fallback) L.ext->ext_state = VTSP_IDLE;
}

void EndCopy(const VTSP_EVLINE &L, VTSP_CALLTBL *p, DWORD i);

// ---------------------------------------------------------------------------
// "SO"

// An extension with keys rings one caller on more than one key (the key
// the PBX named and the trunk's own line key): the copies still ringing from
// the same far port end with the call that stopped.
void EndRingingCopies(const VTSP_EVLINE &L, const VTSP_CALLTBLENTRY *stopped, const char *far4) {
  // The copies are matched by far port, so another caller ringing at the same extension is left
  // alone. The stopped call is excluded by its address because StopExtension reports its end
  // itself.
  com_EachCall(First(L), [&](VTSP_CALLTBL *q, DWORD j, const VTSP_CALLTBLENTRY &c) {
    if (&c != stopped && c.hdCall != 0 && c.dwCallStates == LINECALLSTATE_OFFERING &&
        strncmp(c.myportno, L.port, 4) == 0 && strncmp(c.dsportno, far4, 4) == 0)
      EndCopy(L, q, j);
  });
}

// Finds the ringing call the PBX stopped, stores it IDLE, ends its copies on other keys, settles
// key and extension state, and then tells TAPI. The key sweep may rewrite the event's key text
// first, so the later steps must take the key from the event and not from the K passed in. Returns
// -1 when nothing was ringing, apart from one Vtl() case.
int StopExtension(const VTSP_EVLINE &L, VTSP_EVENTPART *ev, DWORD K) {
  VTSP_EXTTBL *x = L.ext;
  char i0[5];
  Port4(i0, ev, 0);
  memset(x->ext_disport, 0, sizeof(x->ext_disport));
  memcpy(x->ext_disport, i0, 4);
  // Step 2: the key sweep.
  DWORD nkeys = x->keytblp != nullptr && x->keytbl_num >= 2 ? x->keytbl_num - 2 : 0;
  // Two rows of the key table are left out: a keytbl_num of 26 sweeps keys 1 to 24. A table of
  // fewer than two rows sweeps none, which keeps the unsigned subtraction from wrapping.
  for (DWORD k = 1; k <= nkeys; k++) {
    char kt[4];
    rcv_evt_KeyText(k, kt);
    VTSP_CALLTBL *p = First(L);
    DWORD i = 0;
    if (rcv_find_offeringcall(&p, L.port, kt, &i) != 0) continue;
    VTSP_CALLTBLENTRY *e = &p->entry[i];
    bool same = strncmp(e->dsportno, i0, 4) == 0;
    // A reminder may ring on another key than the one the event names. If the event says "000" and
    // the reminder from the same party is found on key 5, the event is moved to key 5 and the
    // steps below stop the call there.
    if (e->dwReason == LINECALLREASON_REMINDER && B().brigeMode == 0 && same) {
      memcpy(ev->keyno, kt, 3);
      break;
    }
    // With Vtl() a transferred call is handled like the reminder above. Otherwise it goes to
    // UNKNOWN instead of ending, and since it is then no longer OFFERING, step 3 looks for a
    // different call on the event's key.
    if (e->dwReason == LINECALLREASON_TRANSFER && same) {
      if (Vtl()) {
        memcpy(ev->keyno, kt, 3);
        break;
      }
      rcv_evt_SetState(e, LINECALLSTATE_UNKNOWN, e->dwCallStateMode);
      VirtualKeyCheck(L, K, false);
      // TAPI hears of the UNKNOWN state only when the PBX gave no stop reason; the stored state
      // changes either way.
      if (rcv_evt_Open(L) && e->htCall != 0 && ev->item[1].len == 0) {
        rcv_evt_CallState(L, e, LINECALLSTATE_UNKNOWN, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
        rcv_callNotifyandResendState(x, (HTAPICALL)(intptr_t)e->htCall, LINECALLSTATE_UNKNOWN, 0);
        // The notify routine takes the page pointer by address, so it gets a copy and p keeps
        // pointing at the page that i belongs to.
        VTSP_CALLTBL *q = p;
        rcv_AddressState_Notify(&q, i, L.kind, L.idx);
      }
      break;
    }
  }
  char key[4] = {};
  memcpy(key, ev->keyno, 3);
  // Recomputed because the sweep may have put another key into the event.
  K = rcv_evt_KeyNum(key);
  // Step 3: the call to stop. The finder asks for the OFFERING calls on
  // the key with the other party: the call that stopped ringing, not
  // another caller's offering on the same key.
  VTSP_CALLTBL *p = First(L);
  DWORD i = 0, states = LINECALLSTATE_OFFERING;
  if (rcv_calltbl_search3(&p, L.port, key, i0, &states, 0, &i) != 0) {
    p = First(L);
    // If no ringing call on the key matches the party, a ringing call on that key is taken whoever
    // it is from. Finding none on key 251 under Vtl() is not an error.
    if (rcv_find_offeringcall(&p, L.port, key, &i) != 0) return (Vtl() && K == 251) ? 0 : -1;
  }
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  const DWORD mode = StopMode(ev);
  rcv_evt_SetState(e, LINECALLSTATE_IDLE, mode);
  rcv_evt_SetTrunk(e, ev);
  EndRingingCopies(L, e, i0);
  if (VTSP_KEYTBL *kr = rcv_evt_KeyRow(x, K)) kr->key_state = VTSP_IDLE;
  if (B().tsp_mode == VTSP_MODE_3RDPARTY && x->brgtblp != nullptr)
    rcv_bridge_monitor((LONG)x->brgentrysu, x->brgtblp, 0, L.idx, ev);
  if (x->term_kind == 1 || x->term_kind == 3)
    x->headset_mode = (ev->item[2].len == 1 && ev->item[2].data[0] == '1') ? 1 : 0;
  // Runs after the stopped call and its copies have left OFFERING, so they cannot be found as
  // still ringing and hold the extension in that state.
  VirtualKeyCheck(L, K, true);
  // The related ID is read from the entry, so this must come before the paths below that can clear
  // it.
  if (e->dwRelatedCallID != 0) rcv_DeleteRelatedCallIDTBL_PortNum(e->myportno, e->dwRelatedCallID);
  if (!rcv_evt_Open(L)) {
    rcv_evt_EndUnheard(L, p, i);
    return 0;
  }
  // The entry is already stored IDLE, but TAPI is led through DISCONNECTED with the stop reason
  // first and then IDLE. The address state is reported after DISCONNECTED only when a reason came,
  // and after IDLE in both cases.
  if (e->htCall != 0) {
    HTAPICALL ht = (HTAPICALL)(intptr_t)e->htCall;
    rcv_evt_CallState(L, e, LINECALLSTATE_DISCONNECTED, mode, LINEMEDIAMODE_INTERACTIVEVOICE);
    rcv_callNotifyandResendState(x, ht, LINECALLSTATE_DISCONNECTED, mode);
    VTSP_CALLTBL *q = p;
    if (ev->item[1].len != 0) rcv_AddressState_Notify(&q, i, L.kind, L.idx);
    rcv_evt_CallState(L, e, LINECALLSTATE_IDLE, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
    rcv_callNotifyandResendState(x, ht, LINECALLSTATE_IDLE, 0);
    rcv_AddressState_Notify(&q, i, L.kind, L.idx);
  } else {
    // TAPI let go of the call while it rang: nobody will close it, and the
    // PBX is done with it.
    com_callclear(p, i);
  }
  return 0;
}

// Trunk and virtual extension.
int StopOther(const VTSP_EVLINE &L, VTSP_EVENTPART *ev) {
  *L.state = VTSP_IDLE;
  char key[4] = {}, i0[5];
  memcpy(key, ev->keyno, 3);
  Port4(i0, ev, 0);
  // The call that stops is the one ringing: the key may also carry a make
  // call still waiting for the PBX (no party yet) that the stop does not
  // end. The party named is the one the call rang last, which the port's
  // entry of a call moved on may not carry.
  VTSP_CALLTBL *p = First(L);
  DWORD i = 0;
  DWORD ringing = LINECALLSTATE_OFFERING;
  // The search widens in three steps: ringing on the key with this party, ringing on the key with
  // any party, then the key's call without asking for a state. If all fail the event returns -1,
  // with the port already set to IDLE.
  if (rcv_calltbl_search3(&p, L.port, key, i0, &ringing, 0, &i) != 0) {
    p = First(L);
    if (rcv_find_offeringcall(&p, L.port, key, &i) != 0) {
      p = First(L);
      if (rcv_calltbl_search(&p, L.port, key, &i) != 0) return -1;
    }
  }
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  const DWORD mode = StopMode(ev);
  // Told DISCONNECTED only, the call is stored DISCONNECTED, for the
  // application's drop, which ends it (the PBX is done with it).
  const bool reason = ev->item[1].len != 0;
  // For example, reason '2' stores DISCONNECTED with the REJECT mode and sets released_at_pbx to
  // 1, while an empty reason stores IDLE with UNKNOWN and leaves the flag 0.
  rcv_evt_SetState(e, reason ? LINECALLSTATE_DISCONNECTED : LINECALLSTATE_IDLE, mode);
  // The PBX says nothing more of it: TAPI's close frees it whatever the
  // trunk carries by then.
  e->released_at_pbx = reason ? 1 : 0;
  // When a virtual extension stops ringing because a real extension took over, its related call ID
  // has to move along. That is tried only in third-party mode and when item 0 names an extension;
  // in the other cases the ID is just dropped for this port.
  if (L.kind == VTSP_EXTK_VEXT && e->dwRelatedCallID != 0) {
    DWORD rel = e->dwRelatedCallID;
    DWORD k = 0, r = 0;
    if (B().tsp_mode == VTSP_MODE_3RDPARTY && rcv_evt_PortRow(i0, &k, &r) && k == VTSP_EXTK_EXT &&
        rcv_ChangeRelatedCallIDTBL_Pic(e->dsportno, L.port, i0, rel) == 0) {
      // The related ID passes to the extension's call with our other party,
      // changed under that extension's lock.
      VTSP_EXTTBL *o = &G_tsp_exttblp[r];
      // The other extension's page pointer is read after its lock is taken. If the lock cannot be
      // had, the hand-over is skipped and the ID is still removed from this port below.
      if (o->call.calltbl_num != 0 && rcv_evt_Lock(o->port)) {
        VTSP_CALLTBL *op = o->call.calltblp;
        DWORD oi = 0;
        if (rcv_calltbl_search2_nonkey(&op, i0, nullptr, e->dsportno, &oi) == 0 &&
            rcv_InsertRelatedCallIDTBL(op, oi, rel) == 0) {
          op->entry[oi].dwRelatedCallID = rel;
          // The open-line conditions are tested on the row itself, because no VTSP_EVLINE was
          // built for this second extension.
          if (o->line_state == 3 && o->newcall_state == 0 && o->lpfnEventProc != nullptr && op->entry[oi].htCall != 0)
            o->lpfnEventProc(o->htLine, (HTAPICALL)(intptr_t)op->entry[oi].htCall, LINE_CALLINFO,
                             LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
        }
        rcv_evt_Unlock(o->port);
      }
    }
    rcv_DeleteRelatedCallIDTBL_PortNum(L.port, rel);
  }
  if (!rcv_evt_Open(L)) {
    rcv_evt_EndUnheard(L, p, i);
  } else if (e->htCall != 0) {
    // Without a reason TAPI gets DISCONNECTED and IDLE in one go, matching the stored IDLE. With a
    // reason it gets DISCONNECTED alone, and the application's drop is still to come.
    if (!reason) {
      rcv_evt_CallState(L, e, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN, LINEMEDIAMODE_INTERACTIVEVOICE);
      rcv_evt_CallState(L, e, LINECALLSTATE_IDLE, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
    } else {
      rcv_evt_CallState(L, e, LINECALLSTATE_DISCONNECTED, mode, LINEMEDIAMODE_INTERACTIVEVOICE);
    }
    VTSP_CALLTBL *q = p;
    rcv_AddressState_Notify(&q, i, L.kind, L.idx);
  } else {
    // TAPI let go of the call before it stopped: no drop will come, and the
    // PBX is done with it.
    com_callclear(p, i);
  }
  // The bridged keys are updated even when the call entry was just cleared, since they depend on
  // the event and not on the entry. A failure here returns -1 although the call itself has already
  // been ended.
  return Bridges(*L.brgentrysu, *L.brgtblp, VTSP_IDLE, ev) != 0 ? -1 : 0;
}

// ---------------------------------------------------------------------------
// "AN"

// Ends the second copy of an answered call on a key telephone. A copy TAPI
// let go of while it rang has nobody left to close it: it is freed.
void EndCopy(const VTSP_EVLINE &L, VTSP_CALLTBL *p, DWORD i) {
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  rcv_evt_SetState(e, LINECALLSTATE_IDLE, LINEDISCONNECTMODE_UNKNOWN);
  // A copy without a TAPI handle but with a request still pending is not freed. It falls through
  // to the next test and stays in the table as IDLE.
  if (e->htCall == 0 && e->callreq_state == PBRQNONE) {
    com_callclear(p, i);
    return;
  }
  if (!rcv_evt_Open(L) || e->htCall == 0) return;
  HTAPICALL ht = (HTAPICALL)(intptr_t)e->htCall;
  rcv_evt_CallState(L, e, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN, LINEMEDIAMODE_INTERACTIVEVOICE);
  rcv_callNotifyandResendState(L.ext, ht, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN);
  rcv_evt_CallState(L, e, LINECALLSTATE_IDLE, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
  rcv_callNotifyandResendState(L.ext, ht, LINECALLSTATE_IDLE, 0);
  VTSP_CALLTBL *q = p;
  rcv_AddressState_Notify(&q, i, L.kind, L.idx);
}

// Steps 3.2 to 3.11 of the extension's answer.
int Answered(const VTSP_EVLINE &L, VTSP_CALLTBL *p, DWORD i, VTSP_EVENTPART *ev, DWORD K) {
  VTSP_EXTTBL *x = L.ext;
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  // The old state is kept because the call-info step below must know whether the call was ringing
  // here until now.
  e->dwOldCallStates = e->dwCallStates;
  e->dwCallStates = LINECALLSTATE_CONNECTED;
  e->dwCallStateMode = 0;
  const DWORD nm = x->CallNotify;
  // Clearing the mask makes the later call info report just what this answer changes. In the
  // excepted modes the bits gathered before the answer stay in and go out with it. This has to
  // precede ConnectedId, which adds its own bit.
  if (!((FirstSingle() && (nm == 1 || nm == 2)) || Vtl())) e->dwChangeMask = 0;
  rcv_evt_SetTrunk(e, ev);
  if (VTSP_KEYTBL *k = rcv_evt_KeyRow(x, K)) k->key_state = VTSP_CONNECTED;
  if (B().tsp_mode == VTSP_MODE_3RDPARTY && x->brgtblp != nullptr)
    rcv_bridge_monitor((LONG)x->brgentrysu, x->brgtblp, 0, L.idx, ev);
  ConnectedId(e, ev, false);
  if (VirtualKeyOr0(K)) x->ext_state = VTSP_CONNECTED;
  if (rcv_evt_Open(L) && e->htCall != 0) {
    HTAPICALL ht = (HTAPICALL)(intptr_t)e->htCall;
    rcv_evt_CallState(L, e, LINECALLSTATE_CONNECTED, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
    rcv_callNotifyandResendState(x, ht, LINECALLSTATE_CONNECTED, 0);
    VTSP_CALLTBL *q = p;
    rcv_AddressState_Notify(&q, i, L.kind, L.idx);
    // In this mode the answer of a ringing call reports the connected ID and nothing else. The
    // mask is assigned, not added to, so the bit goes out even if ConnectedId changed nothing and
    // earlier bits are lost.
    if (FirstSingle() && nm == 2 && e->dwOldCallStates == LINECALLSTATE_OFFERING)
      e->dwChangeMask = LINECALLINFOSTATE_CONNECTEDID;
    rcv_Extension_CallInfo_check(L.kind, L.idx, p, i, ev);
  }
  // Step 3.10: a virtual extension's call answered here.
  if (!rcv_evt_Blank(ev->dsport)) {
    // The header's port text is copied into a cleared five-byte buffer to give the lookup a
    // terminated string. If it names a virtual extension, that row becomes CONNECTED with item 0
    // as its party and its bridged keys are told of the answer.
    char far[5] = {};
    memcpy(far, ev->dsport, 4);
    DWORD k = 0, r = 0;
    if (rcv_evt_PortRow(far, &k, &r) && k == VTSP_EXTK_VEXT) {
      VTSP_VEXTTBL *v = &G_tsp_vexttblp[r];
      char conn[5];
      Port4(conn, ev, 0);
      rcv_evt_VextState(v, VTSP_CONNECTED, conn);
      if (Bridges(v->brgentrysu, v->brgtblp, DRBTSP_ANSWER, ev) != 0) return -1;
    }
  }
  return 0;
}

// Looks for the call being answered and hands it to Answered. A key telephone is searched over its
// keys by party, other sets by the event's key alone. If that fails and brigeMode is 0, a call
// with the party on key 251 is tried, and after that a new call is built from the event. With
// another brigeMode an unknown call is an error.
int AnswerExtension(const VTSP_EVLINE &L, VTSP_EVENTPART *ev, DWORD K) {
  VTSP_EXTTBL *x = L.ext;
  char i0[5], key[4] = {};
  Port4(i0, ev, 0);
  memcpy(key, ev->keyno, 3);
  memset(x->ext_disport, 0, sizeof(x->ext_disport));
  memcpy(x->ext_disport, i0, 4);

  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  bool found = false;
  if (KeyPhone(x)) {
    VTSP_CALLTBL *hp[2] = {};
    DWORD hi[2] = {};
    int hits = 0;
    // The search goes by party and does not ask for a state, and it stops at the second hit. Key
    // 251 lies outside this range and is tried separately further down.
    for (DWORD k = 0; k <= 164 && hits < 2; k++) {
      char kt[4];
      rcv_evt_KeyText(k, kt);
      VTSP_CALLTBL *q = First(L);
      DWORD qi = 0;
      if (rcv_calltbl_search2(&q, L.port, kt, i0, &qi) == 0) {
        hp[hits] = q;
        hi[hits] = qi;
        hits++;
      }
    }
    if (hits == 1) {
      p = hp[0], i = hi[0], found = true;
    } else if (hits == 2) {
      // Of two copies, the one on the answered key survives. With hits on keys 3 and 12 and an
      // answer on 12, the first does not match, so a is 1 and the copy on key 3 is ended. If
      // neither matches, the second is kept.
      int a = strncmp(hp[0]->entry[hi[0]].key_no, key, 3) == 0 ? 0 : 1;
      p = hp[a], i = hi[a], found = true;
      EndCopy(L, hp[1 - a], hi[1 - a]);
    }
    // The surviving entry may have rung under another key, so it is moved to the answered one. Its
    // address ID is the key number when the bridge mode is on and 0 when it is off.
    if (found && (B().tsp_mode == VTSP_MODE_3RDPARTY || FirstMulti())) {
      VTSP_CALLTBLENTRY *e = &p->entry[i];
      e->dwOldAddressID = e->dwAddressID;
      e->dwAddressID = B().brigeMode == 0 ? 0 : K;
      memcpy(e->key_no, key, 3);
    }
  } else {
    p = First(L);
    found = rcv_find_offeringcall(&p, L.port, key, &i) == 0;
  }
  if (found) return Answered(L, p, i, ev, K);

  // Not found.
  if (B().brigeMode != 0) return -1;
  p = First(L);
  // A call with this party held under key 251 is moved to the key the event names. Its address
  // goes to 0 in third-party mode, with the former one kept as the old address.
  if (rcv_calltbl_search2(&p, L.port, "251", i0, &i) == 0) {
    VTSP_CALLTBLENTRY *e = &p->entry[i];
    if (B().tsp_mode == VTSP_MODE_3RDPARTY) {
      e->dwOldAddressID = e->dwAddressID;
      e->dwAddressID = 0;
    }
    memcpy(e->key_no, key, 3);
    if (KeyPhone(x)) return -1;
    return Answered(L, p, i, ev, K);
  }
  memcpy(G_tsp_answerkey, key, 4);
  // For a party that is not a trunk, a new call is made only if the event's header also names a
  // far port.
  if (!rcv_evt_IsTrunk(i0) && rcv_evt_Blank(ev->dsport)) return -1;
  // A new call: TAPI hears of it before its states.
  if (rcv_evt_MakeCall(L, &p, &i) != 0) return -1;
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  // The PBX handle is remembered because the entry may be freed while the call is announced.
  // Comparing it afterwards tells whether e still holds the same call; if not, the event ends
  // without error and e must not be touched.
  const LONGLONG hd = e->hdCall;
  if (rcv_evt_Open(L) && rcv_evt_Announce(L, e) < 0) return -1;
  // TAPI closed the line during the retry and the close freed the entry.
  if (!rcv_evt_StillCall(e, hd)) return 0;
  const DWORD nm = x->CallNotify;
  // With these two settings the application must see the call ring before it is connected. The
  // answer is recast as an offer in R, the entry is filled and reported as OFFERING from it, and
  // then the code below connects it. With other values the call goes straight to CONNECTED.
  if (nm == 1 || nm == 2) {
    VTSP_EVENTPART R;
    rcv_ChangeAnswerIntoOffer(ev, &R, &x->call, VTSP_EXTK_EXT, L.idx);
    e->dwOldCallStates = e->dwCallStates;
    e->dwCallStates = LINECALLSTATE_OFFERING;
    e->dwOldAddressID = e->dwAddressID;
    DWORD rk = rcv_evt_KeyNum(R.keyno);
    rcv_offering_calltblset(p, i, (VTSP_CALLHNDL)e->hdCall, (HTAPICALL)(intptr_t)e->htCall, &R, rk);
    memcpy(e->myportno, L.port, 4);
    // The key of the recast offer can differ from the answered one. It stays in the entry just for
    // the OFFERING reports and is replaced by the event's key before CONNECTED is reported.
    memcpy(e->key_no, R.keyno, 3);
    memset(e->dsportno, 0, sizeof(e->dsportno));
    rcv_evt_Item(&R, 0, e->dsportno, sizeof(e->dsportno));
    rcv_evt_SetTrunk(e, &R);
    if (K == 0) {
      x->ext_state = VTSP_OFFERING;
    } else {
      if (VTSP_KEYTBL *kr = rcv_evt_KeyRow(x, K)) kr->key_state = VTSP_OFFERING;
      if (K == 250 || K == 251) x->ext_state = VTSP_OFFERING;
    }
    if (rcv_evt_Open(L) && e->htCall != 0) {
      rcv_evt_CallState(L, e, LINECALLSTATE_OFFERING, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
      VTSP_CALLTBL *q = p;
      rcv_AddressState_Notify(&q, i, L.kind, L.idx);
      // Setting 1 sends the whole change mask as it stands, while setting 2 leaves the choice to
      // the call-info check, which gets the recast event.
      if (nm == 1) (*L.proc)(*L.htLine, (HTAPICALL)(intptr_t)e->htCall, LINE_CALLINFO, e->dwChangeMask, 0, 0);
      else rcv_Extension_CallInfo_check(L.kind, L.idx, p, i, &R);
    }
  }
  // Connected.
  e->dwOldCallStates = e->dwCallStates;
  e->dwCallStates = LINECALLSTATE_CONNECTED;
  e->dwCallStateMode = 0;
  // This path is reached only with brigeMode 0, where a call's address is 0 whatever key it is on.
  e->dwAddressID = 0;
  if (nm == 1 || nm == 2) e->dwChangeMask &= ~(DWORD)LINECALLINFOSTATE_TRUNK;
  memcpy(e->myportno, L.port, 4);
  memset(e->dsportno, 0, sizeof(e->dsportno));
  memcpy(e->dsportno, i0, 4);
  rcv_evt_SetTrunk(e, ev);
  e->dwChangeMask ^= 0x238302;
  e->uui_flag = 0;
  e->dwReason = LINECALLREASON_DIRECT;
  e->calledID.dwFlags = LINECALLPARTYID_ADDRESS;
  // The call was answered at this extension, so the extension's own number serves as the called
  // ID.
  snprintf(e->calledID.number, sizeof(e->calledID.number), "%s", x->ext_number);
  char i2[33];
  rcv_evt_Item(ev, 2, i2, sizeof(i2));
  // For an internal party the connected ID is worked out first and then copied to the caller ID.
  // If item 0 is the port of extension 201 and item 2 is empty, both read "201".
  if (!rcv_evt_IsTrunk(i0)) {
    e->dwOrigin = LINECALLORIGIN_INTERNAL;
    ConnectedId(e, ev, false);
    e->callerID.dwFlags = e->connectedID.dwFlags;
    memcpy(e->callerID.number, e->connectedID.number, sizeof(e->callerID.number));
  } else {
    e->dwOrigin = LINECALLORIGIN_EXTERNAL;
    // A trunk caller's number goes into both IDs. Without one both are marked BLOCKED with empty
    // text, so no number from the offer remains.
    if (i2[0] != '\0') {
      e->connectedID.dwFlags = e->callerID.dwFlags = LINECALLPARTYID_ADDRESS;
      snprintf(e->connectedID.number, sizeof(e->connectedID.number), "%s", i2);
      snprintf(e->callerID.number, sizeof(e->callerID.number), "%s", i2);
    } else {
      e->connectedID.dwFlags = e->callerID.dwFlags = LINECALLPARTYID_BLOCKED;
      e->connectedID.number[0] = e->callerID.number[0] = '\0';
    }
  }
  memcpy(e->key_no, key, 3);
  // Key 0 sets the extension's state and no key row. Keys 250 and 251 set both, and any other key
  // sets its row alone.
  if (K == 0) {
    x->ext_state = VTSP_CONNECTED;
  } else {
    if (VTSP_KEYTBL *kr = rcv_evt_KeyRow(x, K)) kr->key_state = VTSP_CONNECTED;
    if (K == 250 || K == 251) x->ext_state = VTSP_CONNECTED;
  }
  if (rcv_evt_Open(L) && e->htCall != 0) {
    rcv_evt_CallState(L, e, LINECALLSTATE_CONNECTED, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
    VTSP_CALLTBL *q = p;
    rcv_AddressState_Notify(&q, i, L.kind, L.idx);
    rcv_Extension_CallInfo_check(L.kind, L.idx, p, i, ev);
  }
  return 0;
}

// Connects the call ringing on the event's key at a trunk or virtual extension. The port's state
// is set before the search, so it stays CONNECTED even when no ringing call is found and -1 is
// returned.
int AnswerOther(const VTSP_EVLINE &L, VTSP_EVENTPART *ev) {
  *L.state = VTSP_CONNECTED;
  char key[4] = {};
  memcpy(key, ev->keyno, 3);
  VTSP_CALLTBL *p = First(L);
  DWORD i = 0;
  if (rcv_find_offeringcall(&p, L.port, key, &i) != 0) return -1;
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  e->dwOldCallStates = e->dwCallStates;
  // Cleared before the connected ID is worked out, so that the call info sent below covers this
  // answer's changes and not those left from ringing.
  e->dwChangeMask = 0;
  e->dwCallStates = LINECALLSTATE_CONNECTED;
  e->dwCallStateMode = 0;
  // A trunk's entry takes the answering party from item 0 as its far port. A virtual extension's
  // entry keeps the far port it has and refreshes its trunk.
  if (L.kind == VTSP_EXTK_TRK) {
    memset(e->dsportno, 0, sizeof(e->dsportno));
    rcv_evt_Item(ev, 0, e->dsportno, sizeof(e->dsportno));
  } else {
    rcv_evt_SetTrunk(e, ev);
  }
  ConnectedId(e, ev, true);
  if (rcv_evt_Open(L) && e->htCall != 0) {
    rcv_evt_CallState(L, e, LINECALLSTATE_CONNECTED, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
    VTSP_CALLTBL *q = p;
    rcv_AddressState_Notify(&q, i, L.kind, L.idx);
    rcv_Extension_CallInfo_check(L.kind, L.idx, p, i, ev);
  }
  return Bridges(*L.brgentrysu, *L.brgtblp, DRBTSP_ANSWER, ev) != 0 ? -1 : 0;
}

} // namespace

// Marks a port or CAP key as not mounted. Other kinds, trunk groups among them, are accepted
// without effect.
extern "C" int rcv_Event_Nonactive(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  VTSP_EVLINE L;
  if (rcv_evt_Line(extk_flag, extk_idx, &L)) {
    *L.state = VTSP_NOTMOUNTED;
    // Only an open line is marked: a closed line still takes its port's
    // events.
    if (*L.line_state == 3) {
      if (L.ext) com_RowWordStore(L.ext->outofservice_flag, 1);
      if (L.trk) com_RowWordStore(L.trk->outofservice_flag, 1);
      if (L.vext) com_RowWordStore(L.vext->outofservice_flag, 1);
      rcv_evt_LineDevState(L, LINEDEVSTATE_OUTOFSERVICE);
    }
    return 0;
  }
  if (extk_flag == VTSP_EXTK_CAPKEY && G_tsp_capkeytblp != nullptr) {
    VTSP_CAPKEYTBL *c = &G_tsp_capkeytblp[extk_idx];
    c->capkey_state = VTSP_NOTMOUNTED;
    Port4(c->trk_port, event, 0);
    return Bridges(c->brgentrysu, c->brgtblp, VTSP_NOTMOUNTED, event) != 0 ? -1 : 0;
  }
  return 0;
}

// Unlike the out-of-service event, this clears the flag without asking whether the line is open,
// so a flag set before the line was closed does not linger.
extern "C" int rcv_Event_Active(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  VTSP_EVLINE L;
  if (rcv_evt_Line(extk_flag, extk_idx, &L)) {
    *L.state = VTSP_IDLE;
    // The comma keeps both assignments under the one condition, so mount_flag is touched only when
    // the line has an extension row.
    if (L.ext) com_RowWordStore(L.ext->outofservice_flag, 0), L.ext->mount_flag = 1;
    if (L.trk) com_RowWordStore(L.trk->outofservice_flag, 0);
    if (L.vext) com_RowWordStore(L.vext->outofservice_flag, 0), L.vext->mount_flag = 1;
    rcv_evt_LineDevState(L, LINEDEVSTATE_INSERVICE);
    return 0;
  }
  if (extk_flag == VTSP_EXTK_CAPKEY && G_tsp_capkeytblp != nullptr) {
    VTSP_CAPKEYTBL *c = &G_tsp_capkeytblp[extk_idx];
    c->capkey_state = VTSP_IDLE;
    Port4(c->trk_port, event, 0);
    return Bridges(c->brgentrysu, c->brgtblp, VTSP_CONFERENCED, event) != 0 ? -1 : 0;
  }
  return 0;
}

// Lines go to the two stop routines; key_no is used for extensions alone, as StopOther reads the
// key from the event's text. Trunk groups and CAP keys hold no calls here, so just their state,
// port and bridged keys are updated.
extern "C" int rcv_Event_StopOffer(DWORD extk_flag, DWORD extk_idx, DWORD key_no, VTSP_EVENTPART *event) {
  VTSP_EVLINE L;
  if (rcv_evt_Line(extk_flag, extk_idx, &L))
    return extk_flag == VTSP_EXTK_EXT ? StopExtension(L, event, key_no) : StopOther(L, event);
  if (extk_flag == VTSP_EXTK_TRKG && G_tsp_trkgtblp != nullptr) {
    VTSP_TRKGTBL *g = &G_tsp_trkgtblp[extk_idx];
    g->trkg_state = VTSP_IDLE;
    Port4(g->connportno, event, 0);
    return Bridges(g->brgentrysu, g->brgtblp, VTSP_IDLE, event) != 0 ? -1 : 0;
  }
  if (extk_flag == VTSP_EXTK_CAPKEY && G_tsp_capkeytblp != nullptr) {
    VTSP_CAPKEYTBL *c = &G_tsp_capkeytblp[extk_idx];
    c->capkey_state = VTSP_IDLE;
    Port4(c->trk_port, event, 0);
    // The port using the trunk comes from the event's header and not from an item. The field is
    // cleared first so that nothing of a former port remains behind the four bytes.
    memset(c->use_port, 0, sizeof(c->use_port));
    memcpy(c->use_port, event->dsport, 4);
    return Bridges(c->brgentrysu, c->brgtblp, VTSP_IDLE, event) != 0 ? -1 : 0;
  }
  return 0;
}

// Sends extensions to AnswerExtension and trunks and virtual extensions to AnswerOther. A CAP key
// takes the CONNECTED state and its trunk port and passes CONNECTED to its bridged keys, where a
// line passes DRBTSP_ANSWER. Trunk groups are ignored.
extern "C" int rcv_Event_Answering(DWORD extk_flag, DWORD extk_idx, DWORD key_no, VTSP_EVENTPART *event) {
  VTSP_EVLINE L;
  if (rcv_evt_Line(extk_flag, extk_idx, &L))
    return extk_flag == VTSP_EXTK_EXT ? AnswerExtension(L, event, key_no) : AnswerOther(L, event);
  if (extk_flag == VTSP_EXTK_CAPKEY && G_tsp_capkeytblp != nullptr) {
    VTSP_CAPKEYTBL *c = &G_tsp_capkeytblp[extk_idx];
    c->capkey_state = VTSP_CONNECTED;
    Port4(c->trk_port, event, 0);
    return Bridges(c->brgentrysu, c->brgtblp, VTSP_CONNECTED, event) != 0 ? -1 : 0;
  }
  return 0;
}
