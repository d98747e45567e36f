// The offering events "O1", "O2", "04": an incoming call reaches a port.
// The third part decides whether the offering continues a call the line
// knows (transferred, recalled, forwarded or held and coming back) or is a
// new call, and reports OFFERING. Also the move of a virtual-key offering
// onto the trunk's own key (first-party virtual-key mode) and the offering
// built from an answer that was never offered.
#include "call_events.h"
#include "vtsp_lock.h"

#include <cstdio>
#include <cstring>

namespace {

using namespace rcv_evt;

const DWORD MEDIA_NEW = LINEMEDIAMODE_UNKNOWN | LINEMEDIAMODE_INTERACTIVEVOICE | LINEMEDIAMODE_AUTOMATEDVOICE;

// The texts an offering works with, NUL-ended.
struct Texts {
  char key[4];   // the event's key
  DWORD K;       // its number
  char item0[5]; // other party
  char prev[5];  // previous port (item 4 of part 1)
  char reason[3];
};

Texts Read(const VTSP_EVENTPART *ev) {
  Texts t;
  memset(&t, 0, sizeof(t));
  memcpy(t.key, ev->keyno, 3);
  t.K = rcv_evt_KeyNum(t.key);
  rcv_evt_Item(ev, 0, t.item0, sizeof(t.item0));
  rcv_evt_Item(&G_tsp_evt1stbuff, 4, t.prev, sizeof(t.prev));
  rcv_evt_Item(&G_tsp_evt2ndbuff, 2, t.reason, sizeof(t.reason));
  return t;
}

// Continue an entry as offering, steps 1 to 5; step 6 (the notices) when
// notify is set.
void Continue(const VTSP_EVLINE &L, VTSP_CALLTBL *page, DWORD idx, const VTSP_EVENTPART *ev, const char *key,
              bool notify, bool resend) {
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  e->dwOldAddressID = e->dwAddressID;
  const DWORD completion = e->dwCompletionID;
  rcv_offering_calltblset(page, idx, (VTSP_CALLHNDL)e->hdCall, (HTAPICALL)(intptr_t)e->htCall, ev,
                          rcv_evt_KeyNum(key));
  // A call back of a call completion carries its completion's ID whatever
  // event of it came first: taken from the completion this line made
  // towards the party, else kept from before.
  if (e->dwReason == LINECALLREASON_CALLCOMPLETION) {
    char item0[5];
    rcv_evt_Item(ev, 0, item0, sizeof(item0));
    DWORD id = rcv_evt_CompletionOf(L, item0);
    e->dwCompletionID = id != 0 ? id : completion;
  }
  DWORD prev = e->dwCallStates;
  e->dwOldCallStates = prev;
  e->dwCallStates = LINECALLSTATE_OFFERING;
  memcpy(e->myportno, L.port, 4);
  memcpy(e->key_no, key, 3);
  memset(e->dsportno, 0, sizeof(e->dsportno));
  rcv_evt_Item(ev, 0, e->dsportno, sizeof(e->dsportno));
  rcv_evt_SetTrunk(e, ev);
  if (!notify || !rcv_evt_Open(L) || e->htCall == 0 || prev == LINECALLSTATE_OFFERING) return;
  rcv_evt_CallState(L, e, LINECALLSTATE_OFFERING, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
  if (resend && L.kind == VTSP_EXTK_EXT)
    rcv_callNotifyandResendState(L.ext, (HTAPICALL)(intptr_t)e->htCall, LINECALLSTATE_OFFERING, 0);
  VTSP_CALLTBL *p = page;
  rcv_AddressState_Notify(&p, idx, L.kind, L.idx);
}

// Extension state check: no active call (placeholder not counted) on a
// key 0, 250 or 251 offering makes the extension OFFERING.
void ExtStateCheck(const VTSP_EVLINE &L, DWORD K) {
  if (L.kind != VTSP_EXTK_EXT || !VirtualKeyOr0(K)) return;
  VTSP_CALLTBL *p;
  DWORD i;
  if (rcv_evt_Active(L, &p, &i) != 0) L.ext->ext_state = VTSP_OFFERING;
}

// Ends the line's offering on a key for a call that replaces it: IDLE with
// DISCONNECTED (unknown) and IDLE told.
void EndOffering(const VTSP_EVLINE &L, VTSP_CALLTBL *page, DWORD idx) {
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  rcv_evt_SetState(e, LINECALLSTATE_IDLE, LINEDISCONNECTMODE_UNKNOWN);
  if (!rcv_evt_Open(L) || e->htCall == 0) return;
  HTAPICALL ht = (HTAPICALL)(intptr_t)e->htCall;
  rcv_evt_CallState(L, e, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN, LINEMEDIAMODE_INTERACTIVEVOICE);
  if (L.kind == VTSP_EXTK_EXT)
    rcv_callNotifyandResendState(L.ext, ht, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN);
  rcv_evt_CallState(L, e, LINECALLSTATE_IDLE, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
  if (L.kind == VTSP_EXTK_EXT) rcv_callNotifyandResendState(L.ext, ht, LINECALLSTATE_IDLE, 0);
  VTSP_CALLTBL *p = page;
  rcv_AddressState_Notify(&p, idx, L.kind, L.idx);
}

// A new entry filled from the offering (step 8 up to the announcement).
int Fresh(const VTSP_EVLINE &L, const VTSP_EVENTPART *ev, const char *key, VTSP_CALLTBL **page, DWORD *idx) {
  if (rcv_evt_MakeCall(L, page, idx) != 0) return -1;
  Continue(L, *page, *idx, ev, key, false, false);
  return 0;
}

// The announcement of a fresh entry and its first state. 1: the retry gave
// up (nothing more to tell), -1: lock failure.
int Announce(const VTSP_EVLINE &L, VTSP_CALLTBL *page, DWORD idx, DWORD media, bool resend) {
  if (!rcv_evt_Open(L)) return 1;
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  int rc = rcv_evt_Announce(L, e);
  if (rc < 0) return -1;
  if (rc != VTSP_ANNOUNCE_DONE) return 1;
  rcv_evt_CallState(L, e, LINECALLSTATE_OFFERING, 0, media);
  if (resend && L.kind == VTSP_EXTK_EXT)
    rcv_callNotifyandResendState(L.ext, (HTAPICALL)(intptr_t)e->htCall, LINECALLSTATE_OFFERING, 0);
  VTSP_CALLTBL *p = page;
  rcv_AddressState_Notify(&p, idx, L.kind, L.idx);
  return 0;
}

int Bridges(const VTSP_EVLINE &L, LONG code, const VTSP_EVENTPART *ev) {
  if (*L.brgtblp == nullptr || *L.brgentrysu == 0) return 0;
  return rcv_bridge_statechange((LONG)*L.brgentrysu, *L.brgtblp, code, ev);
}

// ---------------------------------------------------------------------------
// Extension.

// Step 3: a call to continue when the offering names a previous port. 1
// found, 0 not found, -1 must end with -1 (key 250 finds nothing).
int ByPrevious(const VTSP_EVLINE &L, const Texts &t, VTSP_CALLTBL **page, DWORD *idx) {
  const char *own = L.port;
  auto s2 = [&](const char *k, const char *ds) {
    VTSP_CALLTBL *p = First(L);
    if (rcv_calltbl_search2(&p, own, k, ds, idx) != 0) return false;
    *page = p;
    return true;
  };
  auto s1 = [&](const char *k) {
    VTSP_CALLTBL *p = First(L);
    if (rcv_calltbl_search(&p, own, k, idx) != 0) return false;
    *page = p;
    return true;
  };
  auto held = [&]() {
    VTSP_CALLTBL *p = First(L);
    if (rcv_find_onholdcall2(&p, own, t.item0, t.reason, idx) != 0) return false;
    *page = p;
    return true;
  };
  auto active = [&]() { return rcv_evt_Active(L, page, idx) == 0; };
  if (t.K == 251)
    return (s2("251", t.item0) || s2("250", t.item0) || s2("251", t.prev) || s2("000", t.prev) || s1("251") ||
            held() || active())
               ? 1
               : 0;
  if (t.K == 250)
    return (s2("250", t.item0) || s2("251", t.item0) || s2("250", t.prev) || s1("250") || active() || held()) ? 1
                                                                                                                : -1;
  return (s2(t.key, t.item0) || s2(t.key, t.prev) || s1(t.key) || active()) ? 1 : 0;
}

// Step 4: a held or transferred call the reason brings back. 1 found.
int ByReason(const VTSP_EVLINE &L, Texts &t, VTSP_EVENTPART *ev, VTSP_CALLTBL **page, DWORD *idx) {
  const char *own = L.port;
  const char r0 = t.reason[0];
  if (r0 != 'F' && r0 != 'R' && r0 != 'T') return 0;
  const bool rm = strcmp(t.reason, "RM") == 0;
  VTSP_CALLTBL *p = First(L);
  if (rcv_calltbl_search2(&p, own, t.key, t.item0, idx) == 0) {
    DWORD s = p->entry[*idx].dwCallStates;
    if (s == LINECALLSTATE_ONHOLD || s == LINECALLSTATE_UNKNOWN || (rm && s == LINECALLSTATE_ONHOLDPENDTRANSFER)) {
      *page = p;
      return 1;
    }
  }
  p = First(L);
  bool found = false;
  const VTSP_EXTTBL *x = L.ext;
  if (r0 == 'T') {
    if (B().TelType != 2 || x->term_kind == 1 || x->term_kind == 3)
      found = rcv_calltbl_search2(&p, own, t.key, t.prev, idx) == 0;
    else
      found = rcv_find_onholdcall2(&p, own, t.item0, t.reason, idx) == 0;
  } else if (rm && t.item0[0] == 'E' && rcv_evt_PortNum(t.item0) > B().ext_portnum) {
    found = rcv_find_onholdcall2(&p, own, t.item0, t.reason, idx) == 0;
    if (!found) {
      p = First(L);
      found = rcv_find_onholdcall(&p, own, t.key, idx) == 0;
      if (found) {
        // Item 0 keeps its length; the call's other party goes into it.
        DWORD n = ev->item[0].len < 4 ? ev->item[0].len : 4;
        memcpy(ev->item[0].data, p->entry[*idx].dsportno, n);
        rcv_evt_Item(ev, 0, t.item0, sizeof(t.item0));
      }
    }
  } else {
    found = rcv_find_onholdcall2(&p, own, t.item0, t.reason, idx) == 0;
  }
  if (!found) return 0;
  *page = p;
  return 1;
}

int Extension(const VTSP_EVLINE &L, VTSP_EVENTPART *ev) {
  VTSP_EXTTBL *x = L.ext;
  Texts t = Read(ev);
  VTSP_CALLTBL *page = nullptr;
  DWORD idx = 0;

  // Step 1.
  if (rcv_VarnokOfferingCheck(ev, VTSP_EXTK_EXT, L.idx, t.K) != 0)
    return (B().tsp_mode == VTSP_MODE_1STPARTY && B().brigeMode == 2 && t.K == 251) ? 0 : -1;
  // Step 2.
  memset(x->ext_disport, 0, sizeof(x->ext_disport));
  memcpy(x->ext_disport, t.item0, 4);

  // Step 3.
  if (t.prev[0] != '\0') {
    int f = ByPrevious(L, t, &page, &idx);
    if (f < 0) return -1;
    if (f > 0) {
      Continue(L, page, idx, ev, t.key, true, true);
      if (!rcv_evt_Open(L)) return 0;
      ExtStateCheck(L, t.K);
      rcv_evt_CallInfo(L, page, idx, ev);
      return 0;
    }
  }
  // Steps 4 to 6.
  if (ByReason(L, t, ev, &page, &idx) > 0) {
    DWORD s = page->entry[idx].dwCallStates;
    bool skip = s == LINECALLSTATE_UNKNOWN && (strcmp(t.reason, "RD") == 0 || t.reason[0] == 'F');
    if (!skip) {
      if (KeyPhone(x)) {
        VTSP_CALLTBL *op = First(L);
        DWORD oi = 0;
        if (rcv_find_offeringcall(&op, L.port, t.key, &oi) == 0 && !(op == page && oi == idx)) EndOffering(L, op, oi);
      }
      Continue(L, page, idx, ev, t.key, true, false);
      if (!rcv_evt_Open(L) || page->entry[idx].htCall == 0) return 0;
      ExtStateCheck(L, t.K);
      rcv_evt_CallInfo(L, page, idx, ev);
      return 0;
    }
  }
  // Step 7: a voice call turned into a ringing call, or back.
  if (x->term_kind != 1 && x->term_kind != 3) {
    VTSP_CALLTBL *p = First(L);
    if (rcv_find_offeringcall(&p, L.port, t.key, &idx) == 0) {
      Continue(L, p, idx, ev, t.key, false, false);
      if (!rcv_evt_Open(L)) return 0;
      VTSP_CALLTBLENTRY *e = &p->entry[idx];
      DWORD index = 0;
      for (VTSP_CALLTBL *q = L.call->calltblp; q != nullptr && q != p; q = q->next.addr) index += VTSP_CALLTBL_ENTRIES;
      DWORD f = com_GetCallFeatures_New(x, 0, index + idx, VTSP_LINEKIND_EXT, nullptr);
      if (f != e->dwCallWord) {
        e->dwCallWord = f;
        rcv_evt_CallState(L, e, LINECALLSTATE_OFFERING, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
      }
      if (e->htCall != 0) rcv_Extension_CallInfo_check(L.kind, L.idx, p, idx, ev);
      return 0;
    }
  }

  // Step 8: a new call.
  if (Fresh(L, ev, t.key, &page, &idx) != 0) return -1;
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  // 8.2 to 8.4 (the completion ID of a call back came with the entry).
  if (VTSP_KEYTBL *k = rcv_evt_KeyRow(x, t.K)) k->key_state = VTSP_OFFERING;
  if (B().tsp_mode == VTSP_MODE_3RDPARTY && x->brgtblp != nullptr)
    rcv_bridge_monitor((LONG)x->brgentrysu, x->brgtblp, 0, L.idx, ev);
  // The forwarding extension's call gives its related ID, read under that
  // extension's lock (the second line this thread holds, as the offering
  // holds only the line it works on).
  DWORD fk = 0, fi = 0;
  bool taken = false;
  if (strcmp(t.reason, "FN") == 0 && rcv_evt_PortRow(t.item0, &fk, &fi) && fk == VTSP_EXTK_EXT && fi != L.idx) {
    VTSP_EXTTBL *o = &G_tsp_exttblp[fi];
    VTSP_CALLTBL *op = o->call.calltbl_num != 0 ? o->call.calltblp : nullptr;
    DWORD oi = 0;
    if (op != nullptr && rcv_evt_LockNamed(o->port, &taken)) {
      DWORD rel = 0;
      if (rcv_calltbl_search2_nonkey(&op, t.item0, nullptr, L.port, &oi) == 0) rel = op->entry[oi].dwRelatedCallID;
      rcv_evt_UnlockNamed(o->port, taken);
      if (rel != 0 && rcv_InsertRelatedCallIDTBL(page, idx, rel) == 0) {
        e->dwRelatedCallID = rel;
        e->dwChangeMask |= LINECALLINFOSTATE_RELATEDCALLID;
      }
    }
  }
  // 8.5, 8.6.
  if (!rcv_evt_Open(L)) return 0;
  int a = Announce(L, page, idx, MEDIA_NEW, true);
  if (a < 0) return -1;
  if (a > 0) return 0;
  ExtStateCheck(L, t.K);
  rcv_evt_CallInfo(L, page, idx, ev);
  // 8.7 The trunk's own line key may already hold the call.
  if (rcv_evt_IsTrunk(t.item0) && x->keytblp != nullptr) {
    for (DWORD r = 0; r < VTSP_KEYTBL_NUM && r < x->keytbl_num; r++) {
      if (strncmp(x->keytblp[r].brg_port, t.item0, 4) != 0) continue;
      char kt[4];
      rcv_evt_KeyText(r == 162 ? 250 : r == 163 ? 251 : r + 1, kt);
      VTSP_CALLTBL *kp = First(L);
      DWORD ki = 0;
      if (rcv_calltbl_search2(&kp, L.port, kt, t.item0, &ki) == 0 && !(kp == page && ki == idx)) {
        memcpy(ev->keyno, kt, 3);
        Continue(L, kp, ki, ev, kt, true, true);
        rcv_evt_CallInfo(L, kp, ki, ev);
      }
      break;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Trunk.

// The trunk's call on the key that an offering may continue.
int TrunkCallOnKey(const VTSP_EVLINE &L, const char *key, VTSP_CALLTBL **page, DWORD *idx) {
  *page = First(L);
  return rcv_calltbl_search(page, L.port, key, idx);
}

int Trunk(const VTSP_EVLINE &L, VTSP_EVENTPART *ev) {
  Texts t = Read(ev);
  *L.state = VTSP_OFFERING;
  VTSP_CALLTBL *page = nullptr;
  DWORD idx = 0;
  const bool tf_rm = strcmp(t.reason, "TF") == 0 || strcmp(t.reason, "RM") == 0;
  const bool prev = t.prev[0] != '\0';
  if (tf_rm) {
    if (VirtualKeyOr0(t.K)) {
      bool found = rcv_evt_Active(L, &page, &idx) == 0;
      if (!found) found = TrunkCallOnKey(L, t.key, &page, &idx) == 0;
      if (found) {
        char own[4];
        memcpy(own, page->entry[idx].key_no, 3);
        own[3] = '\0';
        Continue(L, page, idx, ev, own, true, false);
        rcv_evt_CallInfo(L, page, idx, ev);
        return 0;
      }
      if (prev) return -1;
    }
  } else {
    bool found = rcv_evt_Active(L, &page, &idx) == 0;
    if (!found) {
      if (TrunkCallOnKey(L, t.key, &page, &idx) == 0) {
        VTSP_CALLTBLENTRY *e = &page->entry[idx];
        if (e->callreq_state == PBRQMAKECALL) {
          // The PBX offers the call before it answers the line's make-call
          // request: that request has failed.
          rcv_evt_Complete(e->dwRequestID, LINEERR_OPERATIONFAILED);
          e->dwCallStates = LINECALLSTATE_IDLE;
        } else {
          found = true;
        }
      } else if (prev) {
        return -1;
      }
    }
    if (found) {
      Continue(L, page, idx, ev, t.key, true, false);
      rcv_evt_CallInfo(L, page, idx, ev);
      if (prev && Bridges(L, VTSP_OFFERING, ev) != 0) return -1;
      return 0;
    }
  }
  if (Fresh(L, ev, t.key, &page, &idx) != 0) return -1;
  int a = Announce(L, page, idx, LINEMEDIAMODE_INTERACTIVEVOICE, false);
  if (a < 0) return -1;
  if (a == 0) rcv_evt_CallInfo(L, page, idx, ev);
  return Bridges(L, VTSP_OFFERING, ev) != 0 ? -1 : 0;
}

// ---------------------------------------------------------------------------
// Virtual extension.

int Vext(const VTSP_EVLINE &L, VTSP_EVENTPART *ev) {
  Texts t = Read(ev);
  *L.state = VTSP_OFFERING;
  VTSP_CALLTBL *page = nullptr;
  DWORD idx = 0;
  char redirecting[8];
  rcv_evt_Item(&G_tsp_evt1stbuff, 2, redirecting, sizeof(redirecting));
  const bool prev = t.prev[0] != '\0';
  const bool tf_rm = strcmp(t.reason, "TF") == 0 || strcmp(t.reason, "RM") == 0;
  const bool fn = strcmp(t.reason, "FN") == 0;
  enum { BY_PREVIOUS, BY_HOLD, NEW } how = NEW;
  if (B().dwAhedFor == 4) {
    if (prev && redirecting[0] != '\0' && !tf_rm && !fn) how = BY_PREVIOUS;
    else if (tf_rm && VirtualKeyOr0(t.K)) how = BY_HOLD;
  } else if (prev && !fn) {
    how = BY_PREVIOUS;
  }
  bool done = false;
  if (how == BY_HOLD) {
    page = First(L);
    bool found = rcv_find_onholdcall2(&page, L.port, t.item0, t.reason, &idx) == 0;
    if (!found) {
      page = First(L);
      found = rcv_calltbl_search(&page, L.port, t.key, &idx) == 0;
    }
    if (found) {
      char own[4];
      memcpy(own, page->entry[idx].key_no, 3);
      own[3] = '\0';
      Continue(L, page, idx, ev, own, false, false);
      VTSP_CALLTBLENTRY *e = &page->entry[idx];
      if (rcv_evt_Open(L) && e->htCall != 0 && e->dwOldCallStates != LINECALLSTATE_OFFERING)
        rcv_evt_CallState(L, e, LINECALLSTATE_OFFERING, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
      rcv_evt_CallInfo(L, page, idx, ev);
      done = true;
    }
  } else if (how == BY_PREVIOUS) {
    page = First(L);
    bool found = rcv_calltbl_search2(&page, L.port, t.key, t.prev, &idx) == 0;
    if (!found) {
      page = First(L);
      found = rcv_calltbl_search2(&page, L.port, t.key, t.item0, &idx) == 0;
    }
    if (found) {
      Continue(L, page, idx, ev, t.key, true, false);
      rcv_evt_CallInfo(L, page, idx, ev);
      done = true;
    }
  }
  if (!done) {
    if (Fresh(L, ev, t.key, &page, &idx) != 0) return -1;
    int a = Announce(L, page, idx, MEDIA_NEW, false);
    if (a < 0) return -1;
    if (a == 0) rcv_evt_CallInfo(L, page, idx, ev);
  }
  if (B().QRBExtMode != 0) return 0;
  return Bridges(L, VTSP_OFFERING, ev) != 0 ? -1 : 0;
}

} // namespace

// ---------------------------------------------------------------------------

extern "C" int rcv_Event_Offering1(DWORD, DWORD, DWORD, VTSP_EVENTPART *event) {
  rcv_evt_StoreFirst(event);
  return 0;
}

extern "C" int rcv_Event_Offering2(DWORD, DWORD, DWORD, VTSP_EVENTPART *event) {
  rcv_evt_StoreSecond(event);
  return 0;
}

extern "C" int rcv_Event_Offering3(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  rcv_evt_Merge(event, true);
  DWORD kind = extk_flag, idx = extk_idx;
  const char *held = nullptr;  // the lock taken here for a re-targeted call
  const char *given = nullptr; // the dispatcher's, given back meanwhile
  if (extk_flag == VTSP_EXTK_EXT && !rcv_evt_Blank(event->dsport)) {
    // The call is meant for the port the far-end field names. A port that
    // names no row of ours is refused: its number would index past a table.
    char far[5] = {};
    memcpy(far, event->dsport, 4);
    DWORD k = 0, i = 0;
    if (!rcv_evt_PortRow(far, &k, &i) || k == VTSP_EXTK_TRK) {
      rcv_SetErr(VTSP_ERR_RCV_PORT, 0, "%s %d  rcv_Event_Offering3 far-end port=%.4s ", __FILE__, __LINE__, far);
      return -1;
    }
    if (k != kind || i != idx) {
      // The handler works on the named line alone, and from there reaches
      // the lines that show it on keys or forward to it, each as a second
      // line: the event port's own line, which it leaves alone, is given
      // back meanwhile, so that the receive thread never holds a third.
      VTSP_EVLINE E, T;
      if (!rcv_evt_Line(kind, idx, &E) || !rcv_evt_Line(k, i, &T) || !rcv_evt_Unlock(E.port)) return -1;
      given = E.port;
      if (!rcv_evt_Lock(T.port)) {
        // Held again for the dispatcher, which gives it back.
        rcv_evt_Lock(given);
        return -1;
      }
      held = T.port;
      kind = k;
      idx = i;
    }
  }
  int rc = -1;
  if (kind == VTSP_EXTK_EXT || kind == VTSP_EXTK_TRK || kind == VTSP_EXTK_VEXT) {
    VTSP_EVLINE L;
    if (!rcv_evt_Line(kind, idx, &L)) {
      rcv_SetErr(VTSP_ERR_RCV_PORT, 0, "%s %d  rcv_Event_Offering3 kind=%u row=%u ", __FILE__, __LINE__,
                 (unsigned)kind, (unsigned)idx);
    } else if (kind == VTSP_EXTK_EXT) {
      rc = Extension(L, event);
    } else if (kind == VTSP_EXTK_TRK) {
      rc = Trunk(L, event);
    } else {
      rc = Vext(L, event);
    }
  } else if (kind == VTSP_EXTK_TRKG && G_tsp_trkgtblp != nullptr) {
    VTSP_TRKGTBL *g = &G_tsp_trkgtblp[idx];
    g->trkg_state = VTSP_OFFERING;
    memset(g->connportno, 0, sizeof(g->connportno));
    rcv_evt_Item(event, 0, g->connportno, sizeof(g->connportno));
    rc = g->brgtblp != nullptr ? rcv_bridge_statechange((LONG)g->brgentrysu, g->brgtblp, VTSP_OFFERING, event) : 0;
  } else if (kind == VTSP_EXTK_CAPKEY && G_tsp_capkeytblp != nullptr) {
    VTSP_CAPKEYTBL *c = &G_tsp_capkeytblp[idx];
    c->capkey_state = VTSP_OFFERING;
    memset(c->trk_port, 0, sizeof(c->trk_port));
    rcv_evt_Item(event, 0, c->trk_port, sizeof(c->trk_port));
    memset(c->use_port, 0, sizeof(c->use_port));
    memcpy(c->use_port, event->dsport, 4);
    rc = c->brgtblp != nullptr ? rcv_bridge_statechange((LONG)c->brgentrysu, c->brgtblp, VTSP_OFFERING, event) : 0;
  }
  // A lock released inside a given-up retry is not held any more.
  if (held != nullptr && com_LineLockHeld(held) && !rcv_evt_Unlock(held)) rc = -1;
  if (given != nullptr && !rcv_evt_Lock(given)) rc = -1;
  return rc;
}

// The first-party virtual-key mode moves an offering on a virtual key onto
// the key that shows its trunk. Outside that mode nothing is done here.
int rcv_VarnokOfferingCheck(VTSP_EVENTPART *event, DWORD kind, DWORD row, DWORD K) {
  const VTSP_BASTBL &b = B();
  if (b.brigeMode != 2 || (K != 250 && K != 251) || !rcv_evt_ItemIsTrunk(event, 0)) return 0;
  VTSP_EVLINE L;
  if (kind != VTSP_EXTK_EXT || !rcv_evt_Line(kind, row, &L)) return 0;
  VTSP_EXTTBL *x = L.ext;
  char item0[5];
  rcv_evt_Item(event, 0, item0, sizeof(item0));
  if (x->keytblp == nullptr) return 0;
  DWORD r = 0;
  for (; r < VTSP_KEYTBL_NUM && r < x->keytbl_num; r++)
    if (strncmp(x->keytblp[r].brg_port, item0, 4) == 0) break;
  if (r >= VTSP_KEYTBL_NUM || r >= x->keytbl_num) return 0;
  DWORD Kt = r == 162 ? 250 : r == 163 ? 251 : r + 1;
  char kt[4], kv[4];
  rcv_evt_KeyText(Kt, kt);
  rcv_evt_KeyText(K, kv);
  VTSP_CALLTBL *vp = First(L), *tp = First(L);
  DWORD vi = 0, ti = 0;
  bool virt = rcv_find_offeringcall(&vp, L.port, kv, &vi) == 0;
  bool onkt = rcv_find_onholdcall(&tp, L.port, kt, &ti) == 0;
  auto endVirtual = [&]() {
    if (virt) EndOffering(L, vp, vi);
  };
  // media: a new call's, or a known call's continued as offering.
  auto tell = [&](VTSP_CALLTBL *p, DWORD i, bool announce, DWORD media) {
    VTSP_CALLTBLENTRY *e = &p->entry[i];
    if (!rcv_evt_Open(L)) return 0;
    if (announce && e->htCall == 0) {
      int a = rcv_evt_Announce(L, e);
      if (a < 0) return -1;
      if (a != VTSP_ANNOUNCE_DONE) return -1;
    }
    if (e->dwOldCallStates != LINECALLSTATE_OFFERING && e->htCall != 0) {
      rcv_evt_CallState(L, e, LINECALLSTATE_OFFERING, 0, media);
      rcv_callNotifyandResendState(x, (HTAPICALL)(intptr_t)e->htCall, LINECALLSTATE_OFFERING, 0);
      VTSP_CALLTBL *q = p;
      rcv_AddressState_Notify(&q, i, L.kind, L.idx);
      // By the event's virtual key: the port rings on it.
      ExtStateCheck(L, K);
    }
    if (e->htCall != 0)
      (*L.proc)(*L.htLine, (HTAPICALL)(intptr_t)e->htCall, LINE_CALLINFO, e->dwChangeMask, 0, 0);
    return 0;
  };
  // Step 4.
  if (onkt) {
    endVirtual();
    DWORD s = tp->entry[ti].dwCallStates;
    if (s == LINECALLSTATE_ONHOLD) return 0;
    if (s != LINECALLSTATE_OFFERING) {
      Continue(L, tp, ti, event, kt, false, false);
      tell(tp, ti, true, LINEMEDIAMODE_INTERACTIVEVOICE);
      return -1;
    }
  }
  // Step 5.
  char reason[3];
  rcv_evt_Item(&G_tsp_evt2ndbuff, 2, reason, sizeof(reason));
  if (reason[0] == 'R' || reason[0] == 'T') {
    VTSP_CALLTBL *p = First(L);
    DWORD i = 0;
    if (rcv_find_onholdpendcall(&p, L.port, kt, &i) == 0 && strncmp(p->entry[i].key_no, kt, 3) == 0) {
      endVirtual();
      return 0;
    }
    if (b.TelType == 2 && x->term_kind != 1) {
      DWORD st = 0;
      p = First(L);
      bool hit = rcv_calltbl_search3(&p, L.port, "250", item0, &st, 1, &i) == 0;
      if (!hit) {
        p = First(L);
        st = 0;
        hit = rcv_calltbl_search3(&p, L.port, "251", item0, &st, 1, &i) == 0;
      }
      if (hit) {
        endVirtual();
        return 0;
      }
    }
  }
  // Step 6.
  if (x->keytblp[r].key_state == VTSP_OFFERING) return -1;
  // Step 7.
  if (!virt) {
    VTSP_CALLTBL *p;
    DWORD i;
    if (Fresh(L, event, kt, &p, &i) != 0) return -1;
    x->keytblp[r].key_state = VTSP_OFFERING;
    if (b.tsp_mode == VTSP_MODE_3RDPARTY && x->brgtblp != nullptr)
      rcv_bridge_monitor((LONG)x->brgentrysu, x->brgtblp, 0, L.idx, event);
    tell(p, i, true, MEDIA_NEW);
    return -1;
  }
  // Step 8.
  Continue(L, vp, vi, event, kt, false, false);
  if (rcv_evt_Open(L)) {
    VTSP_CALLTBL *q = vp;
    rcv_AddressState_Notify(&q, vi, L.kind, L.idx);
    ExtStateCheck(L, K);
    if (vp->entry[vi].htCall != 0)
      (*L.proc)(*L.htLine, (HTAPICALL)(intptr_t)vp->entry[vi].htCall, LINE_CALLINFO, vp->entry[vi].dwChangeMask, 0,
                0);
  }
  return -1;
}

int rcv_ChangeAnswerIntoOffer(const VTSP_EVENTPART *answer, VTSP_EVENTPART *out, const VTSP_CALLCHAIN *table,
                              DWORD kind, DWORD row) {
  if (kind < VTSP_EXTK_EXT || kind > VTSP_EXTK_VEXT || table == nullptr) return -1;
  VTSP_EVENTPART local;
  memset(&G_tsp_evt1stbuff, 0, sizeof(G_tsp_evt1stbuff));
  memset(&G_tsp_evt2ndbuff, 0, sizeof(G_tsp_evt2ndbuff));
  memset(&local, 0, sizeof(local));
  for (VTSP_EVENTPART *p : {&G_tsp_evt1stbuff, &G_tsp_evt2ndbuff, &local}) {
    p->kind = answer->kind;
    memcpy(p->code, answer->code, sizeof(p->code));
    memcpy(p->myport, answer->myport, 4);
    memcpy(p->keyno, answer->keyno, 3);
    memcpy(p->dsport, answer->dsport, 4);
    p->item[0] = answer->item[0];
  }
  G_tsp_evt1stbuff.item[1] = answer->item[2];
  if (kind == VTSP_EXTK_EXT && G_tsp_exttblp != nullptr && row < B().ext_portnum) {
    const char *num = G_tsp_exttblp[row].ext_number;
    size_t n = strnlen(num, 32);
    G_tsp_evt2ndbuff.item[1].len = (DWORD)n;
    memcpy(G_tsp_evt2ndbuff.item[1].data, num, n);
  }
  // Reason direct, origin by the other party, bearer voice; each letter
  // field with the length the converter would give (one).
  G_tsp_evt2ndbuff.item[2].len = 1;
  memcpy(G_tsp_evt2ndbuff.item[2].data, "DI", 2);
  G_tsp_evt2ndbuff.item[4].len = 1;
  memcpy(G_tsp_evt2ndbuff.item[4].data, rcv_evt_ItemIsTrunk(answer, 0) ? "EI" : "II", 2);
  G_tsp_evt2ndbuff.item[5].len = 1;
  G_tsp_evt2ndbuff.item[5].data[0] = 0x10;
  memcpy(out, &local, sizeof(local));
  return 0;
}
