// The call step of the bridged key propagation: a port's state code mapped
// onto the call that a bridged extension shows for the port on one key. The
// bridged call is an ordinary entry of the extension's chain (own port = the
// extension, key = the row's key). Runs under the extension's "LINE" lock.
#include "bridge_step.h"
#include "call_events.h"
#include "vtsp_event.h"
#include "vtsp_lock.h"
#include "vtsp_rcv.h"

#include <cstdio>
#include <cstring>

namespace {

// The table pointer is dereferenced unchecked, so the base table has to be in place before any
// code step runs.
const VTSP_BASTBL &B() { return *G_tsp_bastblp; }

// A view into an event part, not a copy: it is good only as long as the event buffer is unchanged.
// The bytes count by len alone, with no terminator to rely on, so comparisons go through memcmp
// with a length test first.
struct Item {
  const char *p;
  DWORD len;
  bool present() const { return len > 0; }
  // The length is tested first, so a short item never makes memcmp read past its end. This is a
  // prefix test: an item "01" also starts with "0".
  bool starts(const char *t) const { return len >= strlen(t) && memcmp(p, t, strlen(t)) == 0; }
};
Item It(const VTSP_EVENTPART *e, int k) {
  // The length comes from the event and is cut to the size of the data array, so later copies and
  // compares stay inside the item.
  DWORD n = e->item[k].len > VTSP_EVENTPART_ITEMDATA ? VTSP_EVENTPART_ITEMDATA : e->item[k].len;
  return {(const char *)e->item[k].data, n};
}

// Reads the three digits after the kind letter: "E012" gives 12. A character that is no digit, the
// end of a short string included, gives 0, which the range checks below treat as no port.
DWORD PortNum(const char *p) {
  DWORD n = 0;
  for (int k = 1; k < 4; k++) {
    if (p[k] < '0' || p[k] > '9') return 0;
    n = n * 10 + (p[k] - '0');
  }
  return n;
}

void SetPort(char *dst, const char *src, size_t n) {
  // The whole field is cleared before at most four characters go in, so a shorter port leaves
  // nothing of the old one behind. A length of 0 just empties the field.
  memset(dst, 0, VTSP_PORTID_SIZE);
  memcpy(dst, src, n < 4 ? n : 4);
}

bool Trunk(const VTSP_EVENTPART *ev) { return ev->myport[0] == 'T'; }
bool Cap(const VTSP_EVENTPART *ev) { return ev->myport[0] == 'A'; }

// Far end: the event port for a trunk, else item 0.
void FarEnd(const VTSP_BRGROW *r, VTSP_CALLTBLENTRY *e) {
  if (Trunk(r->ev)) {
    SetPort(e->dsportno, r->ev->myport, 4);
  } else {
    Item i0 = It(r->ev, 0);
    SetPort(e->dsportno, i0.p, i0.len);
  }
}
void VirtualPort(const VTSP_BRGROW *r, VTSP_CALLTBLENTRY *e) {
  // Does nothing for a trunk or an ordinary extension; what the field held before then stays.
  if (rcv_brg_IsVextPort(r->ev->myport)) SetPort(e->kaso_portnum, r->ev->myport, 4);
}
void SetTrunk(VTSP_CALLTBLENTRY *e, DWORD t) {
  // The comparison has to come before the store: the change bit is to be raised only when the
  // trunk number really differs.
  if (t != e->dwTrunk) e->dwChangeMask |= LINECALLINFOSTATE_TRUNK;
  e->dwTrunk = t;
}
// Own port and key of the bridged call.
void Own(const VTSP_BRGROW *r, VTSP_CALLTBLENTRY *e) {
  // The calltblset helpers can put the event's port and key into the entry. Steps that use one
  // call this afterwards, or the next rcv_brg_Find for the row would miss the call.
  SetPort(e->myportno, r->ext->port, 4);
  memcpy(e->key_no, r->keytxt, 3);
}

// Changes the table only. TAPI hears of it when the step reports the state afterwards.
void Idle(VTSP_CALLTBLENTRY *e) { rcv_brg_SetState(e, LINECALLSTATE_IDLE); }
// An idle call TAPI does not hold (never announced, as its line was closed,
// or let go of) waits for no close: nothing would ever free it.
bool Unheld(const VTSP_CALLTBLENTRY *e) {
  return e->dwCallStates == LINECALLSTATE_IDLE && e->htCall == 0 && e->callreq_state == PBRQNONE;
}
void Unknown(VTSP_CALLTBLENTRY *e) { rcv_brg_SetState(e, LINECALLSTATE_UNKNOWN); }

// The bare callback: it checks neither the open line nor the call's handle, so callers do that
// first. rcv_brg_Report is the guarded way, which also passes the state on to the notify helpers.
void CallState(VTSP_BRGROW *r, const VTSP_CALLTBLENTRY *e, DWORD state, DWORD p2) {
  if (r->ext->lpfnEventProc != nullptr)
    r->ext->lpfnEventProc(r->ext->htLine, (HTAPICALL)(intptr_t)e->htCall, LINE_CALLSTATE, state, p2,
                          LINEMEDIAMODE_INTERACTIVEVOICE);
}

// Tells TAPI that the call is over, DISCONNECTED before IDLE. The entry's own state is not touched
// here, so callers set it with Idle first.
void Drop(VTSP_BRGROW *r, VTSP_CALLTBL *page, DWORD idx) {
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  if (rcv_brg_LineOpen(r) && e->htCall != 0) CallState(r, e, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN);
  rcv_brg_Report(r, page, idx, LINECALLSTATE_IDLE, 0);
}

// The caller's key state helper.
void KeyState(VTSP_BRGROW *r, DWORD s) { r->key->key_state = s; }

} // namespace

// ---------------------------------------------------------------------------
// Helpers shared with the key-state step.

bool rcv_brg_IsVextPort(const char *port) {
  if (port == nullptr || port[0] != 'E') return false;
  DWORD n = PortNum(port);
  // Virtual extensions are numbered after the ordinary ones. With ext_portnum 64, "E064" is an
  // ordinary port and "E065" a virtual one; a malformed port counts as 0 and is neither.
  return n > B().ext_portnum;
}
bool rcv_brg_Blank(const char *port4) { return port4[0] == ' ' || port4[0] == '\0'; }
bool rcv_brg_PortEqItem(const char *port, const VTSP_EVENTPART *ev, int item) {
  Item i = It(ev, item);
  // An item shorter than a full port of four characters never matches.
  return i.len >= 4 && memcmp(port, i.p, 4) == 0;
}
// The mode in which several steps end a bridged call as IDLE, or leave it unannounced, where the
// other modes keep it shown as UNKNOWN.
bool rcv_brg_FirstBridge() { return B().tsp_mode == VTSP_MODE_1STPARTY && B().brigeMode == 2; }
// The third character compared is the terminator, so exactly "00" counts as empty while "001" is a
// real key.
bool rcv_brg_ZenEmpty() { return G_zen_keyno[0] == '\0' || strncmp(G_zen_keyno, "00", 3) == 0; }

// Returns 0 when the row's call exists. The search starts from the head of the extension's chain
// each time, whatever page held before; page and idx are to be used only after a 0.
int rcv_brg_Find(VTSP_BRGROW *r, VTSP_CALLTBL **page, DWORD *idx) {
  *page = r->ext->call.calltblp;
  return rcv_calltbl_search(page, r->ext->port, r->keytxt, idx);
}

// Gets a fresh handle for the extension's port, turns it into the table slot and stamps the slot
// with the row's port and key. The call state is left to the caller, and nothing is told to TAPI
// yet.
int rcv_brg_Make(VTSP_BRGROW *r, VTSP_CALLTBL **page, DWORD *idx) {
  char kind = 0;
  DWORD portidx = 0, pg = 0, ix = 0;
  VTSP_CALLHNDL h = 0;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_dtspMakeCallHndl(r->ext->port, &kind, &portidx, &pg, &ix, &h, &c, &d) != 0) {
    rcv_SetErr(c, d, "%s %d com_dtspMakeCallHndl rc =%d ", __FILE__, __LINE__, -1);
    return -1;
  }
  if (rcv_calltbl_addrget(h, page, idx) != 0) return -1;
  VTSP_CALLTBLENTRY *e = &(*page)->entry[*idx];
  e->hdCall = (LONGLONG)(LONG)h;
  // A zero htCall is the mark of a call TAPI does not know. rcv_brg_Announce offers only such
  // calls, so a handle left from an earlier use of the slot would suppress the offer.
  e->htCall = 0;
  Own(r, e);
  return 0;
}

// Events may go out only while no replay of new calls is pending. A failed announcement sets
// newcall_state, so from then on the line counts as closed for these steps until the flag is
// cleared.
bool rcv_brg_LineOpen(const VTSP_BRGROW *r) { return r->ext->line_state == 3 && r->ext->newcall_state == 0; }

void rcv_brg_TrunkRule(VTSP_BRGROW *r, VTSP_CALLTBLENTRY *e) {
  // An event from "T005" stores 5; an event from any other kind of port stores 0xFFFFFFFF, meaning
  // no trunk.
  SetTrunk(e, Trunk(r->ev) ? PortNum(r->ev->myport) : 0xFFFFFFFF);
}

void rcv_brg_SetState(VTSP_CALLTBLENTRY *e, DWORD state) {
  // Only one former state is kept, so a second change in the same step overwrites it. Steps that
  // need the state from before the event read it into a local first.
  e->dwOldCallStates = e->dwCallStates;
  e->dwCallStates = state;
}

// Returns 0 when TAPI holds a handle for the call, -1 when the line is closed or TAPI took none.
// After -1 the caller must send no state for the call.
int rcv_brg_Announce(VTSP_BRGROW *r, VTSP_CALLTBL *page, DWORD idx) {
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  VTSP_EXTTBL *x = r->ext;
  // A call TAPI knows already is never offered again.
  if (e->htCall != 0) return 0;
  if (!rcv_brg_LineOpen(r) || x->lpfnEventProc == nullptr) return -1;
  HTAPICALL ht = nullptr;
  // TAPI writes its own handle through the pointer in the second parameter during this call, so ht
  // can be tested as soon as the callback returns.
  x->lpfnEventProc(x->htLine, nullptr, LINE_NEWCALL, (DWORD_PTR)(DWORD)e->hdCall, (DWORD_PTR)&ht, 0);
  if (ht == nullptr) {
    // TAPI took no handle. Waiting here would hold the event port's lock
    // (and this row's) for the wait; the call stays in the table unannounced
    // and the replay of new calls offers it once the locks are free.
    e->htCall = 0;
    x->newcall_state = 1;
    if (G_tsp_newcalle != nullptr) SetEvent(G_tsp_newcalle);
    return -1;
  }
  e->htCall = (LONGLONG)(intptr_t)ht;
  // The change in the number of calls is sent only to an application that asked for that line
  // state.
  if ((x->dwLineStates & LINEDEVSTATE_NUMCALLS) != 0)
    x->lpfnEventProc(x->htLine, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_NUMCALLS, 0, 0);
  return 0;
}

void rcv_brg_Report(VTSP_BRGROW *r, VTSP_CALLTBL *page, DWORD idx, DWORD state, DWORD p2) {
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  // Being silent on a closed line or for an unannounced call lets steps update the table first and
  // call this without tests of their own.
  if (!rcv_brg_LineOpen(r) || e->htCall == 0) return;
  CallState(r, e, state, p2);
  rcv_callNotifyandResendState(r->ext, (HTAPICALL)(intptr_t)e->htCall, state, p2);
  // A copy of the pointer is passed, so the caller's page stays put whatever the helper does with
  // it.
  VTSP_CALLTBL *p = page;
  rcv_AddressState_Notify(&p, idx, VTSP_LINEKIND_EXT, r->extidx);
}

// ---------------------------------------------------------------------------
// Per code.

namespace {

int CodeIdle(VTSP_BRGROW *r) {
  VTSP_CALLTBL *page;
  DWORD idx;
  if (rcv_brg_Find(r, &page, &idx) != 0) return 0;
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  // Read before Idle overwrites it: it decides below whether TAPI still has to hear DISCONNECTED.
  DWORD former = e->dwCallStates;
  Idle(e);
  KeyState(r, VTSP_IDLE);
  // The entry is IDLE by now, so Unheld comes down to no TAPI handle and no request in progress.
  // The entry is freed here and must not be used afterwards.
  if ((rcv_brg_FirstBridge() && e->htCall == 0) || Unheld(e)) {
    com_callclear(page, idx);
    return 0;
  }
  // A line not open for events ends the call as the line's own events do:
  // freed when TAPI let go of it with the line, kept for TAPI's close and
  // told IDLE when TAPI holds it on a line that waits for the replay of its
  // calls. Freed there, the request TAPI waits on would never complete and
  // the next call made in the entry would answer to TAPI's handle.
  if (!rcv_brg_LineOpen(r)) {
    VTSP_EVLINE L;
    if (rcv_evt_Line(VTSP_EXTK_EXT, r->extidx, &L)) rcv_evt_EndUnheard(L, page, idx);
    else com_callclear(page, idx);
    return 0;
  }
  // Without a handle the entry can only be here because a request is still in progress on it, so
  // it stays in the table and there is nobody to tell.
  if (e->htCall == 0) return 0;
  if (former != LINECALLSTATE_DISCONNECTED) CallState(r, e, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN);
  rcv_brg_Report(r, page, idx, LINECALLSTATE_IDLE, 0);
  return 0;
}

int CodeOffering(VTSP_BRGROW *r) {
  const VTSP_EVENTPART *ev = r->ev, *p1 = &G_tsp_evt1stbuff, *p2 = &G_tsp_evt2ndbuff;
  VTSP_CALLTBL *page;
  DWORD idx;
  // A call already on the key matters only when the first event part carries item 4; otherwise the
  // step goes straight to making a new entry.
  if (It(p1, 4).present() && rcv_brg_Find(r, &page, &idx) == 0) {
    VTSP_CALLTBLENTRY *e = &page->entry[idx];
    bool open = rcv_brg_LineOpen(r) && e->htCall != 0;
    if (e->dwCallStates == LINECALLSTATE_OFFERING) {
      // A call still ringing here was forwarded elsewhere. In third party mode, or with brigeMode
      // 1, it stays visible as UNKNOWN; otherwise it ends with DISCONNECTED and IDLE.
      if (B().dwAhedFor == 1 || e->dwReason == LINECALLREASON_REDIRECT) {
        if (open) {
          if (B().tsp_mode == VTSP_MODE_3RDPARTY || B().brigeMode == 1) {
            Unknown(e);
            rcv_brg_Report(r, page, idx, LINECALLSTATE_UNKNOWN, 0);
          } else {
            Idle(e);
            Drop(r, page, idx);
          }
        }
      }
      Item reason = It(p2, 2);
      // With reason "TF" the ringing call stays and only its far end changes, to the party in item
      // 0 of the first part. Either way no second call is made for a key that is already ringing.
      if (reason.len >= 2 && memcmp(reason.p, "TF", 2) == 0) {
        Item i0 = It(p1, 0);
        SetPort(e->dsportno, i0.p, i0.len);
      }
      return 0;
    }
    // A call in any other state is ended towards TAPI before the new one is made, so that the key
    // does not show two live calls.
    if (open) {
      Idle(e);
      Drop(r, page, idx);
    }
  }
  if (rcv_brg_Make(r, &page, &idx) != 0) return 0;
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  e->dwOldAddressID = e->dwAddressID;
  rcv_offering_calltblset(page, idx, (VTSP_CALLHNDL)e->hdCall, nullptr, ev, r->keyno);
  Own(r, e);  // the setter takes the event's key; the bridged call keeps the row's
  // An event of a trunk is shown as UNKNOWN on the bridged key, one of an extension as OFFERING.
  // The reports further down follow the same split.
  rcv_brg_SetState(e, Trunk(ev) ? LINECALLSTATE_UNKNOWN : LINECALLSTATE_OFFERING);
  e->dwAddressID = B().brigeMode != 0 ? r->keyno : 0;
  FarEnd(r, e);
  VirtualPort(r, e);
  Item i0 = It(ev, 0);
  // Item 0 decides when it is there: "T003" gives trunk 3, "E005" gives none. Only without it does
  // the event's own port decide.
  if (i0.present())
    SetTrunk(e, i0.p[0] == 'T' && i0.len >= 4 ? PortNum(i0.p) : 0xFFFFFFFF);
  else
    rcv_brg_TrunkRule(r, e);
  // The entry stays in the table in both cases, unannounced, so that later events for the key
  // still find it.
  if ((rcv_brg_FirstBridge() && Trunk(ev)) || !rcv_brg_LineOpen(r)) return 0;
  if (rcv_brg_Announce(r, page, idx) != 0 || e->htCall == 0) return 0;
  HTAPICALL ht = (HTAPICALL)(intptr_t)e->htCall;
  if (Trunk(ev)) {
    CallState(r, e, LINECALLSTATE_UNKNOWN, 0);
    rcv_callNotifyandResendState(r->ext, ht, LINECALLSTATE_UNKNOWN, 0);
  } else {
    CallState(r, e, LINECALLSTATE_OFFERING, 0);
    rcv_callNotifyandResendState(r->ext, ht, LINECALLSTATE_OFFERING, 0);
    rcv_Extension_CallInfo_check(VTSP_LINEKIND_EXT, r->extidx, page, idx, ev);
  }
  VTSP_CALLTBL *p = page;
  rcv_AddressState_Notify(&p, idx, VTSP_LINEKIND_EXT, r->extidx);
  return 0;
}

int CodeDialtoneProceeding(VTSP_BRGROW *r) {
  const VTSP_EVENTPART *ev = r->ev;
  // "00" is treated differently by the two codes: a dial tone then makes a new call, while
  // PROCEEDING takes it as a call that exists already.
  bool continued = r->code == VTSP_DIALTONE ? !rcv_brg_ZenEmpty() : G_zen_keyno[0] != '\0';
  VTSP_CALLTBL *page;
  DWORD idx;
  Item i0 = It(ev, 0);
  if (continued) {
    // A continued call is only looked up. If the row has none, the event is dropped rather than a
    // call made halfway through.
    if (rcv_brg_Find(r, &page, &idx) != 0) return 0;
    FarEnd(r, &page->entry[idx]);
  } else {
    if (rcv_brg_Make(r, &page, &idx) != 0) return 0;
    VTSP_CALLTBLENTRY *e = &page->entry[idx];
    if (r->code == VTSP_DIALTONE) {
      e->dwOldAddressID = e->dwAddressID;
      rcv_dialtone_calltblset(page, idx, (VTSP_CALLHNDL)e->hdCall, nullptr, ev, r->keyno);
      Own(r, e);  // the setter takes the event's port and key
      if (Trunk(ev) || !rcv_brg_Blank(ev->dsport) || Cap(ev))
        SetPort(e->dsportno, ev->myport, 4);
      else
        SetPort(e->dsportno, i0.p, i0.len);
      VirtualPort(r, e);
    } else {
      // PROCEEDING runs no setter, so the port and key written by rcv_brg_Make still stand.
      FarEnd(r, e);
      if (rcv_brg_IsVextPort(ev->myport)) SetPort(e->kaso_portnum, ev->myport, 4);
    }
  }
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  rcv_brg_TrunkRule(r, e);
  // Taken after the setter and before Unknown. For a call that exists it keeps TAPI from hearing
  // UNKNOWN twice.
  DWORD former = e->dwCallStates;
  Unknown(e);
  if (!rcv_brg_LineOpen(r)) return 0;
  // A new call has to be announced before any state can be sent for it, since the state event
  // needs TAPI's handle.
  if (!continued && rcv_brg_Announce(r, page, idx) != 0) return 0;
  if (e->htCall == 0 || former == LINECALLSTATE_UNKNOWN) return 0;
  rcv_brg_Report(r, page, idx, LINECALLSTATE_UNKNOWN, 0);
  return 0;
}

// Dialling never makes a call: it turns the one from the dial tone to UNKNOWN and tells TAPI only
// if that is a change.
int CodeDialing(VTSP_BRGROW *r) {
  VTSP_CALLTBL *page;
  DWORD idx;
  if (rcv_brg_Find(r, &page, &idx) != 0) return 0;
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  DWORD former = e->dwCallStates;
  Unknown(e);
  if (former != LINECALLSTATE_UNKNOWN) rcv_brg_Report(r, page, idx, LINECALLSTATE_UNKNOWN, 0);
  return 0;
}

int CodeBusy(VTSP_BRGROW *r) {
  VTSP_CALLTBL *page;
  DWORD idx;
  if (rcv_brg_Find(r, &page, &idx) != 0) return 0;
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  if (e->dwCallStates == LINECALLSTATE_UNKNOWN) {
    // A trunk's call stays known by the trunk, not by the party it found
    // busy: the trunk's release finds it so.
    FarEnd(r, e);
    return 0;
  }
  // A held call is left alone, so that another party's busy tone does not take it off hold.
  if (e->dwCallStates == LINECALLSTATE_ONHOLD) return 0;
  // The bridged key shows UNKNOWN rather than BUSY, as the extension takes no part in the call
  // itself.
  Unknown(e);
  KeyState(r, VTSP_UNKNOWN);
  e->dwOldAddressID = e->dwAddressID;
  // The setter works from the event, so the far end, the row's port and key, and the trunk are
  // written after it and win.
  rcv_busy_calltblset(page, idx, r->ev, r->keyno);
  FarEnd(r, e);
  Own(r, e);
  rcv_brg_TrunkRule(r, e);
  rcv_brg_Report(r, page, idx, LINECALLSTATE_UNKNOWN, 0);
  return 0;
}

int CodeRingback(VTSP_BRGROW *r) {
  const VTSP_EVENTPART *ev = r->ev, *p1 = &G_tsp_evt1stbuff;
  VTSP_CALLTBL *page;
  DWORD idx;
  if (rcv_brg_Find(r, &page, &idx) != 0) return 0;
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  // Both states are saved because rcv_brg_SetState shifts them, and a held call may have to be put
  // back exactly as it was.
  const DWORD F = e->dwCallStates, Fold = e->dwOldCallStates;
  const bool fb = rcv_brg_FirstBridge();
  Item i0 = It(ev, 0);
  // Ringback from an extension: the key turns UNKNOWN with item 0 as the far end, unless the call
  // is UNKNOWN or held already. All the reason handling below is for trunks.
  if (!Trunk(ev)) {
    if (F == LINECALLSTATE_UNKNOWN || F == LINECALLSTATE_ONHOLD) return 0;
    Unknown(e);
    KeyState(r, VTSP_UNKNOWN);
    e->dwOldAddressID = e->dwAddressID;
    rcv_ringback_calltblset(page, idx, ev, r->keyno);
    SetPort(e->dsportno, i0.p, i0.len);
    Own(r, e);
    rcv_brg_TrunkRule(r, e);
    rcv_brg_Report(r, page, idx, LINECALLSTATE_UNKNOWN, 0);
    return 0;
  }
  // Decides what TAPI hears at the end: 2 reports the state the entry was given here, 1 marks an
  // UNKNOWN that has to be told although the call was UNKNOWN or held before, 0 is the ordinary
  // case.
  int mark = 0;
  // True for a call that was on hold. Outside the first party bridge it also undoes a state change
  // made just before, such as the OFFERING below, and sets the key back to hold.
  auto held_outside_fb = [&]() {
    if (F != LINECALLSTATE_ONHOLD) return false;
    if (!fb) {
      e->dwCallStates = F;
      e->dwOldCallStates = Fold;
      KeyState(r, VTSP_ONHOLD);
    }
    return true;  // the row ends either way
  };
  Item reason = It(p1, 3);
  auto rs = [&](const char *t) { return reason.len >= strlen(t) && memcmp(reason.p, t, strlen(t)) == 0; };
  const bool mounted = r->ext->mount_flag == 1;
  const bool dsfirst = strncmp(e->dsportno, p1->myport, 4) == 0;
  auto numeq = [&](int k) {
    Item i = It(p1, k);
    // The lengths must agree as well, so extension "102" does not match an item "1020".
    return i.present() && strlen(r->ext->ext_number) == i.len && memcmp(r->ext->ext_number, i.p, i.len) == 0;
  };
  // The extension is mounted, the call's far end is the port of the first event part, and item 2
  // or item 5 names the extension's own number.
  const bool matches = mounted && dsfirst && (numeq(2) || numeq(5));
  // With no item 0, or with this extension named in the first part, the trunk is ringing here, so
  // the key shows OFFERING.
  if (!i0.present() || rcv_brg_PortEqItem(r->ext->port, p1, 0)) {
    rcv_brg_SetState(e, LINECALLSTATE_OFFERING);
    KeyState(r, VTSP_OFFERING);
    if (!i0.present()) e->offering_attr &= (BYTE)~1u;
    if (held_outside_fb()) return 0;
  } else if (F == LINECALLSTATE_OFFERING) {
    if (rs("RM") && e->dwReason == LINECALLREASON_TRANSFER && matches) {
      Unknown(e);
      KeyState(r, VTSP_UNKNOWN);
      mark = 2;
    } else if (rs("RD") && matches) {
      // A redirected call ends on the key in the first party bridge and stays visible as UNKNOWN
      // elsewhere. Mark 2 makes the report below follow whichever was set.
      if (fb) {
        Idle(e);
        KeyState(r, VTSP_IDLE);
      } else {
        Unknown(e);
        KeyState(r, VTSP_UNKNOWN);
      }
      mark = 2;
    } else {
      Unknown(e);
      KeyState(r, VTSP_UNKNOWN);
    }
  } else if (F == LINECALLSTATE_ONHOLDPENDTRANSFER) {
    // A transfer back to this extension's own number turns the pending transfer into a plain hold.
    if (rs("TF") && mounted && dsfirst && numeq(2)) {
      rcv_brg_SetState(e, LINECALLSTATE_ONHOLD);
      KeyState(r, VTSP_ONHOLD);
      mark = 2;
    } else {
      Unknown(e);
      KeyState(r, VTSP_UNKNOWN);
    }
  } else if (F == LINECALLSTATE_UNKNOWN || F == LINECALLSTATE_ONHOLD) {
    if (rs("TF")) {
      // The transfer names this extension, so its UNKNOWN or held call keeps its state and nothing
      // is reported.
      if (mounted && (numeq(2) || numeq(5))) {
        if (held_outside_fb()) return 0;
        return 0;
      }
      Unknown(e);
      KeyState(r, VTSP_UNKNOWN);
      mark = 1;
    } else {
      if (held_outside_fb()) return 0;
    }
  } else {
    Unknown(e);
    KeyState(r, VTSP_UNKNOWN);
  }
  e->dwOldAddressID = e->dwAddressID;
  rcv_ringback_calltblset(page, idx, ev, r->keyno);
  // The setter ran on the event, so the trunk as far end, the row's port and key, and the trunk
  // number are put in again after it.
  SetPort(e->dsportno, ev->myport, 4);
  Own(r, e);
  SetTrunk(e, PortNum(ev->myport));
  if (!rcv_brg_LineOpen(r)) return 0;
  // In the first party bridge a trunk's call can sit in the table unannounced, so this is where
  // TAPI first gets to know it.
  if ((!i0.present() || rs("RD")) && fb && e->hdCall != 0 && e->htCall == 0)
    if (rcv_brg_Announce(r, page, idx) != 0) return 0;
  if (e->htCall == 0) return 0;
  if (i0.present() && e->dwCallStates != LINECALLSTATE_OFFERING) {
    // A call that was already UNKNOWN or ONHOLD is reported only when the
    // blind transfer made it UNKNOWN (mark 1); every other mark leaves it
    // as TAPI last heard of it.
    if (F == LINECALLSTATE_UNKNOWN || F == LINECALLSTATE_ONHOLD) {
      if (mark == 1) rcv_brg_Report(r, page, idx, LINECALLSTATE_UNKNOWN, 0);
    } else if (mark == 2) {
      rcv_brg_Report(r, page, idx, e->dwCallStates, 0);
    } else {
      // The first party bridge drops the call from the key as IDLE; the other modes keep it as
      // UNKNOWN.
      if (fb) {
        Idle(e);
        CallState(r, e, LINECALLSTATE_IDLE, 0);
      } else {
        CallState(r, e, LINECALLSTATE_UNKNOWN, 0);
      }
      if (B().brigeMode != 0)
        rcv_callNotifyandResendState(r->ext, (HTAPICALL)(intptr_t)e->htCall, e->dwCallStates, 0);
      VTSP_CALLTBL *p = page;
      rcv_AddressState_Notify(&p, idx, VTSP_LINEKIND_EXT, r->extidx);
    }
  } else {
    rcv_brg_Report(r, page, idx, LINECALLSTATE_OFFERING, 0);
    rcv_Extension_CallInfo_check(VTSP_LINEKIND_EXT, r->extidx, page, idx, ev);
  }
  return 0;
}

int CodeConnected(VTSP_BRGROW *r) {
  const VTSP_EVENTPART *ev = r->ev, *p1 = &G_tsp_evt1stbuff;
  VTSP_CALLTBL *page;
  DWORD idx;
  Item i0 = It(ev, 0);
  const bool fb = rcv_brg_FirstBridge();
  const bool vext = rcv_brg_IsVextPort(ev->myport);
  if (rcv_brg_Find(r, &page, &idx) != 0) {
    // Only brigeMode 1 makes a call for a connection it did not see begin, and only if the key's
    // address has no call yet. A failed count is treated like an address in use.
    if (B().brigeMode != 1) return 0;
    VTSP_CALLTBL *first = r->ext->call.calltblp;
    DWORD n = 0, addr = r->keyno;
    if (rcv_AddrInUse_Count(&first, r->ext->port, &addr, &n) != 0 || n != 0) return 0;
    if (rcv_brg_Make(r, &page, &idx) != 0) return 0;
    VTSP_CALLTBLENTRY *e = &page->entry[idx];
    e->dwOldAddressID = e->dwAddressID;
    e->dwAddressID = r->keyno;
    FarEnd(r, e);
    VirtualPort(r, e);
    rcv_brg_TrunkRule(r, e);
    Unknown(e);
    if (!rcv_brg_LineOpen(r)) return 0;
    if (rcv_brg_Announce(r, page, idx) != 0 || e->htCall == 0) return 0;
    if (Cap(ev) && r->key->key_state == VTSP_IDLE) KeyState(r, VTSP_UNKNOWN);
    rcv_brg_Report(r, page, idx, LINECALLSTATE_UNKNOWN, 0);
    return 0;
  }
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  const DWORD F = e->dwCallStates;
  // True unless the stored far end equals the first four characters of item 0, or both are empty.
  // A call to "T003" with item 0 "E005" differs.
  const bool dsdiff = !(i0.len >= 4 && strncmp(e->dsportno, i0.p, 4) == 0) &&
                      !(i0.len == 0 && e->dsportno[0] == '\0');
  if (!Trunk(ev) && !Cap(ev) && dsdiff) {
    if (!(rcv_brg_Blank(ev->dsport) || vext)) return 0;
    // The virtual extension was answered by someone other than this extension, so the ringing has
    // to end here: as IDLE with no bridging or in the first party bridge, else as UNKNOWN.
    if (vext && strncmp(ev->dsport, r->ext->port, 4) != 0) {
      if (B().brigeMode == 0 || fb) {
        Idle(e);
        KeyState(r, VTSP_IDLE);
        e->dwOldAddressID = e->dwAddressID;
        rcv_connect_calltblset(page, idx, ev, r->keyno);
        FarEnd(r, e);
        Own(r, e);
        rcv_brg_TrunkRule(r, e);
        if (e->htCall != 0 && F != LINECALLSTATE_IDLE) rcv_brg_Report(r, page, idx, LINECALLSTATE_IDLE, 0);
      } else {
        if (F == LINECALLSTATE_CONFERENCED) return 0;
        Unknown(e);
        KeyState(r, VTSP_UNKNOWN);
        e->dwOldAddressID = e->dwAddressID;
        rcv_connect_calltblset(page, idx, ev, r->keyno);
        // A call waiting for its transfer does not take the new party from item 0 as its far end.
        if (F != LINECALLSTATE_ONHOLDPENDTRANSFER) SetPort(e->dsportno, i0.p, i0.len);
        Own(r, e);
        rcv_brg_TrunkRule(r, e);
        if (e->htCall != 0) {
          if (F != LINECALLSTATE_UNKNOWN) rcv_brg_Report(r, page, idx, LINECALLSTATE_UNKNOWN, 0);
          if (rcv_brg_LineOpen(r)) rcv_Extension_CallInfo_check(VTSP_LINEKIND_EXT, r->extidx, page, idx, ev);
        }
      }
    }
    return 0;
  }
  if (B().brigeMode == 0 || fb) {
    // States that end when another party takes the call. A held call does so only without bridging
    // or in the first party bridge, a conferenced one only in the latter.
    bool go = F == LINECALLSTATE_UNKNOWN || F == LINECALLSTATE_OFFERING ||
              (F == LINECALLSTATE_ONHOLD && B().brigeMode == 0) ||
              (fb && (F == LINECALLSTATE_ONHOLD || F == LINECALLSTATE_CONFERENCED));
    if (go && fb && F == LINECALLSTATE_CONFERENCED) {
      VTSP_CALLTBL *first = r->ext->call.calltblp;
      DWORD ci = 0;
      // A return of 0 means that the extension's conference call was found, so its member is left
      // as it is.
      if (rcv_callGethConf(&first, &ci) == 0) go = false;
    }
    if (!go) return 0;
    const bool seized_vext = Trunk(ev) && !rcv_brg_Blank(ev->dsport) && i0.present();
    if (fb && F == LINECALLSTATE_UNKNOWN && seized_vext) {
      // The entry is freed here, so the step has to return at once without touching it again.
      com_callclear(page, idx);
      return 0;
    }
    const bool keep_unknown = fb && F == LINECALLSTATE_UNKNOWN && Trunk(ev);
    if (!keep_unknown) {
      Idle(e);
      KeyState(r, VTSP_IDLE);
    }
    e->dwOldAddressID = e->dwAddressID;
    rcv_connect_calltblset(page, idx, ev, r->keyno);
    FarEnd(r, e);
    Own(r, e);
    rcv_brg_TrunkRule(r, e);
    // The call that stays UNKNOWN is updated in the table only: TAPI saw it
    // UNKNOWN already and nothing it reports changed state.
    if (keep_unknown || e->htCall == 0 || F == LINECALLSTATE_IDLE) return 0;
    rcv_brg_Report(r, page, idx, LINECALLSTATE_IDLE, 0);
    return 0;
  }
  // From here on the line is bridged outside the first party mode: the key keeps showing the call
  // as UNKNOWN while others talk. A member of a conference is not disturbed.
  if (F == LINECALLSTATE_CONFERENCED) return 0;
  Unknown(e);
  KeyState(r, VTSP_UNKNOWN);
  e->dwOldAddressID = e->dwAddressID;
  VTSP_EVENTPART cur = *ev;  // the connected party is put into a copy for the setter
  if (Trunk(ev)) {
    SetPort(e->dsportno, ev->myport, 4);
  } else if (!(ev->myport[0] == 'E' && !vext && F != LINECALLSTATE_OFFERING)) {
    const char *num = nullptr, *name = nullptr;
    if (vext) {
      SetPort(e->dsportno, ev->dsport, 4);
      DWORD n = PortNum(ev->myport);
      // Virtual ports follow the ordinary ones, so with ext_portnum 64 "E066" is entry 1 of the
      // table. The range check keeps a bad number from indexing outside it.
      if (G_tsp_vexttblp != nullptr && n > B().ext_portnum && n <= B().ext_portnum + B().vext_portnum) {
        num = G_tsp_vexttblp[n - 1 - B().ext_portnum].vext_number;
        name = G_tsp_vexttblp[n - 1 - B().ext_portnum].vext_name;
      }
    } else {
      SetPort(e->dsportno, i0.p, i0.len);
      DWORD n = i0.len >= 4 && i0.p[0] == 'E' ? PortNum(i0.p) : 0;
      // Port numbers start at 1 and the table at 0: "E005" is entry 4. A trunk or a malformed port
      // gives 0 and is left without number and name.
      if (G_tsp_exttblp != nullptr && n >= 1 && n <= B().ext_portnum) {
        num = G_tsp_exttblp[n - 1].ext_number;
        name = G_tsp_exttblp[n - 1].ext_name;
      }
    }
    if (num != nullptr) {
      // The number goes into the shared second event part and stays there after this step; the
      // name goes into the local copy only. Both are cut at 32 characters.
      DWORD ln = (DWORD)strnlen(num, 32);
      G_tsp_evt2ndbuff.item[5].len = ln;
      memcpy(G_tsp_evt2ndbuff.item[5].data, num, ln);
      DWORD lm = (DWORD)strnlen(name, 32);
      cur.item[1].len = lm;
      memcpy(cur.item[1].data, name, lm);
    }
  }
  rcv_connect_calltblset(page, idx, &cur, r->keyno);
  Own(r, e);
  Item f0 = It(p1, 0);
  if (Trunk(ev))
    SetTrunk(e, PortNum(ev->myport));
  else
    SetTrunk(e, f0.len >= 4 && f0.p[0] == 'T' ? PortNum(f0.p) : 0xFFFFFFFF);
  if (e->htCall != 0) {
    if (F != LINECALLSTATE_UNKNOWN) rcv_brg_Report(r, page, idx, LINECALLSTATE_UNKNOWN, 0);
    // Runs even when the state did not change, as the connected party may be new to TAPI while the
    // call was UNKNOWN all along.
    if (rcv_brg_LineOpen(r)) rcv_Extension_CallInfo_check(VTSP_LINEKIND_EXT, r->extidx, page, idx, ev);
  }
  return 0;
}

int CodeHold(VTSP_BRGROW *r) {
  const VTSP_EVENTPART *ev = r->ev;
  const bool fb = rcv_brg_FirstBridge();
  VTSP_CALLTBL *page;
  DWORD idx;
  Item i0 = It(ev, 0), i1 = It(ev, 1);
  if (rcv_brg_Find(r, &page, &idx) != 0) {
    // Only the first party bridge makes a call for a hold it finds none for; it is announced
    // further down once its state is set.
    if (!fb) return 0;
    if (rcv_brg_Make(r, &page, &idx) != 0) return 0;
    VTSP_CALLTBLENTRY *e = &page->entry[idx];
    if (Trunk(ev) || !rcv_brg_Blank(ev->dsport))
      SetPort(e->dsportno, ev->myport, 4);
    else
      SetPort(e->dsportno, i0.p, i0.len);
    VirtualPort(r, e);
    rcv_brg_TrunkRule(r, e);
  }
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  if (rcv_brg_IsVextPort(ev->myport)) SetPort(e->dsportno, i0.p, i0.len);
  const DWORD F = e->dwCallStates;
  // Item 1 starting with "0" is a hold that this key shows as ONHOLD, with mode 2. With "1" the
  // mode is 1 and the key shows UNKNOWN; anything else shows UNKNOWN and leaves the old mode.
  const bool common = i1.starts("0");
  rcv_brg_SetState(e, common ? LINECALLSTATE_ONHOLD : LINECALLSTATE_UNKNOWN);
  rcv_brg_TrunkRule(r, e);
  if (i1.starts("0")) e->dwHoldKind = e->dwCallStateMode = 2;
  else if (i1.starts("1")) e->dwHoldKind = e->dwCallStateMode = 1;
  if (!rcv_brg_LineOpen(r)) return 0;
  if (common && fb && e->hdCall != 0 && e->htCall == 0)
    if (rcv_brg_Announce(r, page, idx) != 0) return 0;
  if (e->htCall == 0) return 0;
  if (common) {
    rcv_brg_Report(r, page, idx, LINECALLSTATE_ONHOLD, e->dwCallStateMode);
  } else if (F != LINECALLSTATE_UNKNOWN) {
    rcv_brg_Report(r, page, idx, LINECALLSTATE_UNKNOWN, 0);
  }
  return 0;
}

// Marks the call as a conference member, then looks for the extension's active call, whose handle
// TAPI needs with the state.
int CodeConferenced(VTSP_BRGROW *r) {
  VTSP_CALLTBL *page;
  DWORD idx;
  if (rcv_brg_Find(r, &page, &idx) != 0) return 0;
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  rcv_brg_SetState(e, LINECALLSTATE_CONFERENCED);
  if (!rcv_brg_LineOpen(r)) return 0;
  VTSP_CALLTBL *ap = r->ext->call.calltblp;
  DWORD ai = 0;
  bool none = rcv_find_activecall(&ap, &ai) != 0;
  if (!none) {
    const VTSP_CALLTBLENTRY &a = ap->entry[ai];
    // An unparked call in UNKNOWN with no far end does not count as the active call.
    none = a.dwCallStates == LINECALLSTATE_UNKNOWN && a.dwReason == LINECALLREASON_UNPARK && a.dsportno[0] == '\0';
  }
  if (none) {
    if (r->locked) {
      VTSP_ERRCODE c = 0;
      DWORD d = 0;
      // The lock is released here, and locked is cleared so that the holder of the row can tell.
      // This is the only step that returns -1; every other ending of a step returns 0.
      com_ShiteiSemUnLock(VTSP_LOCK_LINE, r->ext->port, &c, &d);
      r->locked = false;
    }
    return -1;
  }
  if (e->htCall == 0) return 0;
  DWORD p2 = (DWORD)(DWORD_PTR)ap->entry[ai].htCall;
  // With CONFERENCED, TAPI expects the handle of the conference call in the second parameter; it
  // is taken from the active call found above.
  CallState(r, e, LINECALLSTATE_CONFERENCED, (DWORD_PTR)ap->entry[ai].htCall);
  rcv_callNotifyandResendState(r->ext, (HTAPICALL)(intptr_t)e->htCall, LINECALLSTATE_CONFERENCED, p2);
  VTSP_CALLTBL *p = page;
  rcv_AddressState_Notify(&p, idx, VTSP_LINEKIND_EXT, r->extidx);
  return 0;
}

int CodePendTransfer(VTSP_BRGROW *r) {
  const VTSP_EVENTPART *ev = r->ev;
  VTSP_CALLTBL *page;
  DWORD idx;
  if (rcv_brg_Find(r, &page, &idx) != 0) return 0;
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  Item i0 = It(ev, 0), i1 = It(ev, 1);
  const DWORD F = e->dwCallStates;
  const bool common = i1.starts("0");
  rcv_brg_SetState(e, common ? LINECALLSTATE_ONHOLD : LINECALLSTATE_UNKNOWN);
  if (rcv_brg_Blank(ev->dsport) || Cap(ev))
    rcv_brg_TrunkRule(r, e);
  else
    SetTrunk(e, i0.present() && i0.p[0] == 'T' ? PortNum(ev->myport) : 0xFFFFFFFF);
  // As in CodeHold: "0" gives mode 2 and "1" gives mode 1. The mode goes out with the ONHOLD
  // report, so it has to be set before it.
  if (common) e->dwHoldKind = e->dwCallStateMode = 2;
  else if (i1.starts("1")) e->dwHoldKind = e->dwCallStateMode = 1;
  if (e->htCall == 0) return 0;
  if (common) {
    // Sent only on a change. The open line needs no test here, as rcv_brg_Report makes it.
    if (F != LINECALLSTATE_ONHOLD) rcv_brg_Report(r, page, idx, LINECALLSTATE_ONHOLD, e->dwCallStateMode);
  } else if (F != LINECALLSTATE_UNKNOWN) {
    rcv_brg_Report(r, page, idx, LINECALLSTATE_UNKNOWN, 0);
  }
  return 0;
}

int CodeDisconnected(VTSP_BRGROW *r) {
  const VTSP_EVENTPART *ev = r->ev;
  const bool fb = rcv_brg_FirstBridge();
  const bool vext = rcv_brg_IsVextPort(ev->myport);
  VTSP_CALLTBL *page = r->ext->call.calltblp;
  DWORD idx = 0;
  Item i0 = It(ev, 0);
  char far[VTSP_PORTID_SIZE] = {};
  int rc = -1;
  // Last resort for a release that matches no call by key: on TelType 2, except for term_kind 1
  // and 3, a call waiting for transfer is looked for under 250, then 251. The page is set back to
  // the head of the chain before each search.
  auto fallback = [&]() {
    if (B().TelType != 2 || r->ext->term_kind == 1 || r->ext->term_kind == 3) return -1;
    page = r->ext->call.calltblp;
    if (rcv_CheckSameCallstateOnDevice(&page, LINECALLSTATE_ONHOLDPENDTRANSFER, 250, &idx) == 0) return 0;
    page = r->ext->call.calltblp;
    return rcv_CheckSameCallstateOnDevice(&page, LINECALLSTATE_ONHOLDPENDTRANSFER, 251, &idx);
  };
  bool unknown_found = false;
  if (Trunk(ev)) {
    SetPort(far, ev->myport, 4);
    // The far end is part of the search, so a trunk's release ends only the call with that trunk,
    // not another one on the same key.
    rc = rcv_calltbl_search2(&page, r->ext->port, r->keytxt, far, &idx);
  } else if (rcv_brg_PortEqItem(r->ext->port, ev, 0) && vext) {
    // The release names this extension itself as the party, so its port says nothing about the far
    // end and the key alone has to find the call.
    rc = rcv_brg_Find(r, &page, &idx);
    if (rc != 0) rc = fallback();
    unknown_found = rc == 0;
  } else {
    SetPort(far, i0.p, i0.len);
    rc = rcv_calltbl_search2(&page, r->ext->port, r->keytxt, far, &idx);
    if (rc != 0 && vext) {
      page = r->ext->call.calltblp;
      rc = rcv_calltbl_search_exist_dest(&page, r->ext->port, r->keytxt, &idx);
      if (rc != 0) rc = fallback();
      if (rc == 0 && page->entry[idx].dwCallStates != LINECALLSTATE_DISCONNECTED) {
        unknown_found = true;
        // Only a call with the party the release names can be the one that
        // took the virtual extension's over. Another call of the extension
        // (its own, on a trunk's key) moved onto this key would no longer be
        // found by its own release, which names the key it is on.
        VTSP_CALLTBL *dp = r->ext->call.calltblp;
        DWORD di = 0;
        if (rcv_find_act_and_disc_call(&dp, &di, 2) == 0 && memcmp(dp->entry[di].key_no, "000", 3) != 0 &&
            strncmp(dp->entry[di].dsportno, far, 4) == 0)
          memcpy(dp->entry[di].key_no, r->keytxt, 3);
      }
    }
  }
  if (rc != 0) return 0;
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  // Setting UNKNOWN first matters: the Idle below then leaves UNKNOWN as the old state, which lets
  // the first party bridge free the entry if it was never announced.
  if (unknown_found) Unknown(e);
  if (e->dwCallStates == LINECALLSTATE_IDLE) return 0;
  const DWORD before = e->dwCallStates;
  if (Trunk(ev) && rcv_brg_PortEqItem(r->ext->port, ev, 0) &&
      (before == LINECALLSTATE_DISCONNECTED || before == LINECALLSTATE_BUSY)) {
    DWORD t = PortNum(ev->myport);
    // For a trunk of kind 5 whose release names this extension, a call that is disconnected or
    // busy stays as it is.
    if (G_tsp_trktblp != nullptr && t >= 1 && t <= B().trk_portnum && G_tsp_trktblp[t - 1].trk_kind == 5) return 0;
  }
  if (before == LINECALLSTATE_ONHOLD) {
    // A held call ends only if the release comes from its own far end, from a virtual extension or
    // from an 'A' port. Otherwise it stays on hold and nothing is reported below.
    if (strncmp(e->dsportno, ev->myport, 4) == 0 || vext || Cap(ev)) {
      Idle(e);
      KeyState(r, VTSP_IDLE);
    }
  } else {
    // A call that was disconnected already ends as well; TAPI then hears
    // only its IDLE.
    Idle(e);
    KeyState(r, VTSP_IDLE);
  }
  if ((fb && e->dwOldCallStates == LINECALLSTATE_UNKNOWN && e->htCall == 0) || Unheld(e)) {
    com_callclear(page, idx);
    return 0;
  }
  // The state is tested again because a held call may have been kept above.
  if (e->dwCallStates == LINECALLSTATE_IDLE && e->htCall != 0 && rcv_brg_LineOpen(r)) {
    if (before != LINECALLSTATE_DISCONNECTED) {
      CallState(r, e, LINECALLSTATE_DISCONNECTED, 0);
      rcv_callNotifyandResendState(r->ext, (HTAPICALL)(intptr_t)e->htCall, LINECALLSTATE_DISCONNECTED, 0);
    }
    rcv_brg_Report(r, page, idx, LINECALLSTATE_IDLE, 0);
  }
  return 0;
}

int CodeAnswer(VTSP_BRGROW *r) {
  VTSP_CALLTBL *page;
  DWORD idx;
  if (rcv_brg_Find(r, &page, &idx) != 0) return 0;
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  Item i0 = It(r->ev, 0);
  size_t n = i0.len < sizeof(e->dsportno) ? i0.len : sizeof(e->dsportno);
  // Only as many characters as item 0 holds are compared, so the answer counts when they agree
  // with the start of the call's far end; an empty item compares nothing and passes.
  if (memcmp(e->dsportno, i0.p, n) != 0) return 0;
  Unknown(e);
  KeyState(r, VTSP_UNKNOWN);
  rcv_brg_Report(r, page, idx, LINECALLSTATE_UNKNOWN, 0);
  return 0;
}

} // namespace

// Expects the row filled in and the extension's lock held. Incomplete rows and codes without a
// step return 0 and change nothing; -1 comes only from CodeConferenced, which has then given up
// the lock if the row held it.
int rcv_bridge_callstep(VTSP_BRGROW *r) {
  if (r == nullptr || r->ext == nullptr || r->ev == nullptr || r->ext->call.calltblp == nullptr) return 0;
  switch (r->code) {
  case VTSP_IDLE: return CodeIdle(r);
  case VTSP_OFFERING: return CodeOffering(r);
  case VTSP_DIALTONE:
  case VTSP_PROCEEDING: return CodeDialtoneProceeding(r);
  case VTSP_DIALING: return CodeDialing(r);
  case VTSP_RINGBACK: return CodeRingback(r);
  case VTSP_BUSY: return CodeBusy(r);
  case VTSP_CONNECTED: return CodeConnected(r);
  case VTSP_ONHOLD: return CodeHold(r);
  case VTSP_CONFERENCED: return CodeConferenced(r);
  case VTSP_ONHOLDPENDTRANSFER: return CodePendTransfer(r);
  case VTSP_DISCONNECTED: return CodeDisconnected(r);
  case DRBTSP_ANSWER: return CodeAnswer(r);
  default: return 0;
  }
}
