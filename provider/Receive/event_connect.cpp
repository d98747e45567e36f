// The connect events "C1", "C2", "0F": two parties talk. The third part
// finds the call that connected (the call of the request that led to it, a
// ringing, held or conference call, or one nobody announced yet), moves it
// to CONNECTED, ends the calls the connect made obsolete, keeps the related
// call IDs in step, tells the talk/drop dialog and the bridged keys.
#include "call_events.h"
#include "vtsp_rowword.h"

#include <cstdio>
#include <cstring>

namespace {

using namespace rcv_evt;

int Bridges(DWORD rows, VTSP_BRGTBL *brg, LONG code, const VTSP_EVENTPART *ev) {
  if (brg == nullptr || rows == 0) return 0;
  return rcv_bridge_statechange((LONG)rows, brg, code, ev);
}

DWORD KeyOfRow(DWORD r) { return r == 162 ? 250 : r == 163 ? 251 : r + 1; }

// The reason letters of part 2 as dwReason (0 when none applies).
DWORD ReasonOf(const char *r, bool mirror) {
  static const struct {
    const char *letters;
    DWORD reason;
    bool mirror;
  } table[] = {{"C", LINECALLREASON_CALLCOMPLETION, true}, {"D", LINECALLREASON_DIRECT, true},
               {"FB", LINECALLREASON_FWDBUSY, true},        {"FN", LINECALLREASON_FWDNOANSWER, true},
               {"FU", LINECALLREASON_FWDUNCOND, true},      {"P", LINECALLREASON_PICKUP, true},
               {"RD", LINECALLREASON_REDIRECT, true},       {"RM", LINECALLREASON_REMINDER, true},
               {"T", LINECALLREASON_TRANSFER, true},        {"U", LINECALLREASON_UNPARK, true},
               {"B", 0x80000000, true},                     {"EB", 0x80000000, false},
               {"EW", 0x80000000, false},                   {"M", 0x40000000, true},
               {"EM", 0x40000000, false},                   {"A", 0x40000000, false}};
  for (const auto &t : table) {
    size_t n = strlen(t.letters);
    bool match = n == 1 ? (r[0] == t.letters[0] && (r[0] != 'F' && r[0] != 'R' && r[0] != 'E'))
                        : strncmp(r, t.letters, 2) == 0;
    if (match) return (mirror && !t.mirror) ? 0 : t.reason;
  }
  return 0;
}

void SetReason(VTSP_CALLTBLENTRY *e, const char *r, bool mirror) {
  DWORD v = ReasonOf(r, mirror);
  if (v == 0) return;
  bool special = !mirror && (strcmp(r, "A") == 0 || strncmp(r, "EB", 2) == 0 || strncmp(r, "EW", 2) == 0 ||
                             strncmp(r, "EM", 2) == 0);
  if (special) {
    if (e->dwReason == LINECALLREASON_REMINDER) return;
    e->dwReason = v;
    e->dwChangeMask |= LINECALLINFOSTATE_REASON;
    return;
  }
  if (v != e->dwReason) e->dwChangeMask |= LINECALLINFOSTATE_REASON;
  e->dwReason = v;
}

// Ends a call the connect made obsolete: IDLE with mode 2; told as
// DISCONNECTED and IDLE (disc), or IDLE alone.
void EndCall(const VTSP_EVLINE &L, VTSP_CALLTBL *p, DWORD i, bool disc, bool address) {
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  rcv_evt_SetState(e, LINECALLSTATE_IDLE, LINEDISCONNECTMODE_UNKNOWN);
  if (!rcv_evt_Open(L) || e->htCall == 0) return;
  HTAPICALL ht = (HTAPICALL)(intptr_t)e->htCall;
  if (disc) {
    rcv_evt_CallState(L, e, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN, LINEMEDIAMODE_INTERACTIVEVOICE);
    if (L.kind == VTSP_EXTK_EXT)
      rcv_callNotifyandResendState(L.ext, ht, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN);
  }
  rcv_evt_CallState(L, e, LINECALLSTATE_IDLE, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
  if (L.kind == VTSP_EXTK_EXT) rcv_callNotifyandResendState(L.ext, ht, LINECALLSTATE_IDLE, 0);
  if (address) {
    VTSP_CALLTBL *q = p;
    rcv_AddressState_Notify(&q, i, L.kind, L.idx);
  }
}

void FreeKey(VTSP_EXTTBL *x, const char *key3) {
  DWORD k = rcv_evt_KeyNum(key3);
  if (k == 0) x->ext_state = VTSP_IDLE;
  else if (VTSP_KEYTBL *r = rcv_evt_KeyRow(x, k)) r->key_state = VTSP_IDLE;
}

// The line's talking call a connect that found none by its party takes. A
// connect with the unpark reason belongs to the call-back call the provider
// made for it (UNKNOWN, no party yet): another call going at the line (one
// that met busy, say) is not the one the call-back connects.
int ActiveFor(const VTSP_EVLINE &L, bool up, VTSP_CALLTBL **p, DWORD *i) {
  VTSP_CALLTBL *q = First(L);
  if (up && q != nullptr &&
      com_SearchCalls(&q, i, [](const VTSP_CALLTBLENTRY &e) { return e.hdCall != 0 && rcv_evt_Placeholder(&e); }) == 0) {
    *p = q;
    return 0;
  }
  return rcv_evt_Active(L, p, i, up);
}

// The PBX connects a make call its answer has not reached yet (the connect
// names the call's handle): the request has succeeded and is completed
// here, once, as a dial tone or proceeding would; the answer then finds the
// marker gone and completes nothing.
void MakeCallConnected(const VTSP_CALLTBLENTRY *e) {
  if (e->callreq_state == PBRQMAKECALL && e->dwCallStates == DRBTSP_MKCALL) rcv_evt_Complete(e->dwRequestID, 0);
}

// The call of the request in item 5 of part 1: it must name a call of this
// line, or nothing is changed (it would change another line's call under
// the wrong lock). 1: no handle given; 0: found; -1: refused.
int ByHandle(const VTSP_EVLINE &L, VTSP_CALLTBL **p, DWORD *i) {
  const VTSP_EVENTITEM &h = G_tsp_evt1stbuff.item[5];
  if (h.len == 0) return 1;
  VTSP_CALLHNDL hd = 0;
  if (h.len != sizeof(hd)) {
    rcv_SetErr(VTSP_ERR_RCV_PORT, h.len, "%s %d  connect call handle length=%u ", __FILE__, __LINE__, (unsigned)h.len);
    return -1;
  }
  memcpy(&hd, h.data, sizeof(hd));
  return rcv_calltbl_eventcall(L.call, L.port, hd, p, i);
}

// A new call for a connect nobody announced; -1 on failure, 1 when a close
// during its announcement took it (nothing more to do for the event).
int NewCall(const VTSP_EVLINE &L, VTSP_CALLTBL **p, DWORD *i, bool unknown_first) {
  if (rcv_evt_MakeCall(L, p, i) != 0) return -1;
  if (!rcv_evt_Open(L)) return 0;
  VTSP_CALLTBLENTRY *e = &(*p)->entry[*i];
  const LONGLONG hd = e->hdCall;
  if (rcv_evt_Announce(L, e) < 0) return -1;
  // TAPI closed the line during the retry and the close freed the entry:
  // there is no call left to connect.
  if (!rcv_evt_StillCall(e, hd)) return 1;
  if (unknown_first && e->htCall != 0) {
    rcv_evt_CallState(L, e, LINECALLSTATE_UNKNOWN, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
    VTSP_CALLTBL *q = *p;
    rcv_AddressState_Notify(&q, *i, L.kind, L.idx);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Extension.

struct Ctx {
  char key[4];
  DWORD K;
  char item0[5];
  char reason[3];
  char far[5];
};

Ctx Read(const VTSP_EVENTPART *ev) {
  Ctx c;
  memset(&c, 0, sizeof(c));
  memcpy(c.key, ev->keyno, 3);
  c.K = rcv_evt_KeyNum(c.key);
  rcv_evt_Item(ev, 0, c.item0, sizeof(c.item0));
  rcv_evt_Item(&G_tsp_evt2ndbuff, 2, c.reason, sizeof(c.reason));
  memcpy(c.far, ev->dsport, 4);
  return c;
}

// Another line's call towards `towards`, changed under that line's lock
// (never the one held: a call of the own line is changed directly).
template <typename F>
bool OnPartner(const VTSP_EVLINE &L, const char *port, const char *towards, F change) {
  DWORD k = 0, r = 0;
  VTSP_EVLINE P;
  if (!rcv_evt_PortRow(port, &k, &r) || !rcv_evt_Line(k, r, &P) || P.call->calltbl_num == 0) return false;
  const bool own = strncmp(P.port, L.port, 4) == 0;
  if (!own && !rcv_evt_Lock(P.port)) return false;
  VTSP_CALLTBL *pp = P.call->calltblp;
  DWORD pi = 0;
  bool found = rcv_calltbl_search2_nonkey(&pp, P.port, nullptr, towards, &pi) == 0;
  if (found) change(P, pp, pi);
  if (!own) rcv_evt_Unlock(P.port);
  return found;
}

void RelatedInfo(const VTSP_EVLINE &P, const VTSP_CALLTBLENTRY *e) {
  if (rcv_evt_Open(P) && e->htCall != 0)
    (*P.proc)(*P.htLine, (HTAPICALL)(intptr_t)e->htCall, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
}

// Related call ID of the connected call. prevds: its other party before the
// connect.
void RelatedId(const VTSP_EVLINE &L, VTSP_CALLTBL *p, DWORD i, const Ctx &c, const char *prevds) {
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  const DWORD rel = e->dwRelatedCallID;
  const VTSP_BASTBL &b = B();
  const bool third = b.tsp_mode == VTSP_MODE_3RDPARTY;
  const bool pickup = e->dwReason == LINECALLREASON_PICKUP;
  auto drop = [&]() {
    e->dwRelatedCallID = 0;
    e->dwChangeMask |= LINECALLINFOSTATE_RELATEDCALLID;
  };
  auto take = [&](DWORD id) {
    e->dwRelatedCallID = id;
    e->dwChangeMask |= LINECALLINFOSTATE_RELATEDCALLID;
  };
  DWORD fk = 0, fi = 0;
  const bool farvext = !rcv_evt_Blank(c.far) && rcv_evt_PortRow(c.far, &fk, &fi) && fk == VTSP_EXTK_VEXT;
  if (rel == 0 || (!rcv_evt_Blank(c.far) && pickup)) {
    VTSP_CALLTBL *hp = First(L);
    DWORD hi = 0;
    if (rcv_find_onholdpendcall2(&hp, &hi) == 0 && hp->entry[hi].dwRelatedCallID != 0) {
      DWORD id = hp->entry[hi].dwRelatedCallID;
      bool change = rcv_evt_IsTrunk(c.item0) && rcv_SearchRelatedIDTable(p, i, id, e->dwOldCallStates) == 0;
      int rc = change ? rcv_ChangeRelatedCallIDTBL(p, i, id, e->dwOldCallStates) : rcv_InsertRelatedCallIDTBL(p, i, id);
      if (rc == 0) take(id);
    } else if (farvext && pickup) {
      // A virtual extension's call picked up here gives its ID.
      DWORD id = 0;
      OnPartner(L, c.far, L.port, [&](const VTSP_EVLINE &, VTSP_CALLTBL *vp, DWORD vi) {
        id = vp->entry[vi].dwRelatedCallID;
      });
      if (id != 0 && rcv_InsertRelatedCallIDTBL(p, i, id) == 0 &&
          rcv_ChangeRelatedCallIDTBL_Pic(c.item0, c.far, L.port, id) == 0)
        take(id);
    }
    return;
  }
  if (rel >= VTSP_RELCALLID_SLOTS || b.VTSP_RelatedCallID[rel].inuse != 1) {
    drop();
    return;
  }
  if (rcv_evt_IsTrunk(c.item0) && strcmp(c.reason, "RM") == 0 && third) {
    // A recall: the trunk's call with us gives up its row and ID.
    DWORD k = 0, r = 0;
    OnPartner(L, c.item0, L.port, [&](const VTSP_EVLINE &T, VTSP_CALLTBL *tp, DWORD ti) {
      VTSP_CALLTBLENTRY *te = &tp->entry[ti];
      if (te->dwRelatedCallID == 0 || rcv_DeleteRelatedCallIDTBL(tp, ti, te->dwRelatedCallID) != 0) return;
      te->dwRelatedCallID = 0;
      rcv_DeleteRelatedCallIDTBL(p, i, rel);
      drop();
      RelatedInfo(T, te);
    });
    if (rcv_evt_PortRow(c.item0, &k, &r) && k == VTSP_EXTK_TRK && G_tsp_trktblp[r].brgtblp != nullptr)
      rcv_bridge_RelatedIDChange((LONG)G_tsp_trktblp[r].brgentrysu, G_tsp_trktblp[r].brgtblp, L.port, c.item0, 0);
    return;
  }
  if (rcv_ChangeRelatedCallIDTBL(p, i, rel, e->dwOldCallStates) == 0) return;
  DWORD k = 0, r = 0;
  const bool item0ext = c.item0[0] == 'E' && rcv_evt_PortRow(c.item0, &k, &r) && k == VTSP_EXTK_EXT;
  if (item0ext && pickup) {
    // An extension's call picked up here: its call with us takes the ID.
    if (rcv_ChangeRelatedCallIDTBL_Pic(L.port, prevds, c.item0, rel) == 0 &&
        rcv_ChangeRelatedCallIDTBL(p, i, rel, e->dwOldCallStates) == 0 && third)
      OnPartner(L, c.item0, L.port, [&](const VTSP_EVLINE &P, VTSP_CALLTBL *pp, DWORD pi) {
        if (rcv_InsertRelatedCallIDTBL(pp, pi, rel) == 0) {
          pp->entry[pi].dwRelatedCallID = rel;
          RelatedInfo(P, &pp->entry[pi]);
        }
      });
    return;
  }
  if (strcmp(c.reason, "FN") != 0) {
    drop();
    return;
  }
  bool found = false, has = false;
  if (third && item0ext)
    found = OnPartner(L, c.item0, L.port, [&](const VTSP_EVLINE &P, VTSP_CALLTBL *pp, DWORD pi) {
      VTSP_CALLTBLENTRY *pe = &pp->entry[pi];
      if (pe->dwRelatedCallID != 0) {
        has = true;
      } else if (rcv_InsertRelatedCallIDTBL(pp, pi, rel) == 0) {
        pe->dwRelatedCallID = rel;
        has = true;
        RelatedInfo(P, pe);
      }
    });
  if ((!third || (found && has)) && rcv_ChangeRelatedCallIDTBL_Pic(L.port, prevds, c.item0, rel) != 0) drop();
}

// A call's related call ID given up: its row, its ID, and its application
// told.
void GiveUpId(const VTSP_EVLINE &P, VTSP_CALLTBL *pp, DWORD pi) {
  VTSP_CALLTBLENTRY *pe = &pp->entry[pi];
  if (pe->dwRelatedCallID == 0) return;
  rcv_DeleteRelatedCallIDTBL(pp, pi, pe->dwRelatedCallID);
  pe->dwRelatedCallID = 0;
  RelatedInfo(P, pe);
}

// The transfer of the trunk's call (item 0) completed while we talked with
// other: the IDs that tied the calls of the transfer are taken from them.
// Each line's calls are changed under that line's lock, one line at a time.
void TrunkTransferDone(const VTSP_EVLINE &L, const Ctx &c, const char *other) {
  char partner[5] = {};
  bool talks = OnPartner(L, c.item0, other, [&](const VTSP_EVLINE &T, VTSP_CALLTBL *tp, DWORD ti) {
    memcpy(partner, tp->entry[ti].dsportno, 4);
    GiveUpId(T, tp, ti);
  });
  if (talks) {
    // The trunk already talks with the party: that party's call with the
    // trunk gives up its ID too.
    if (partner[0] == 'E') OnPartner(L, partner, c.item0, GiveUpId);
    return;
  }
  // Only the trunk's call with us carries the ID.
  DWORD id = 0;
  OnPartner(L, c.item0, L.port, [&](const VTSP_EVLINE &T, VTSP_CALLTBL *tp, DWORD ti) {
    VTSP_CALLTBLENTRY *te = &tp->entry[ti];
    id = te->dwRelatedCallID;
    if (id == 0) return;
    rcv_DeleteRelatedCallIDTBL_PortNum(T.port, id);
    te->dwRelatedCallID = 0;
    RelatedInfo(T, te);
  });
  if (id == 0) return;
  DWORD k = 0, r = 0;
  if (rcv_evt_PortRow(c.item0, &k, &r) && k == VTSP_EXTK_TRK && G_tsp_trktblp[r].brgtblp != nullptr)
    rcv_bridge_RelatedIDChange((LONG)G_tsp_trktblp[r].brgentrysu, G_tsp_trktblp[r].brgtblp, L.port, c.item0, 0);
  // The consulted party's row goes; its call that carried the ID (with us,
  // or already with the trunk) loses it.
  if (rcv_DeleteRelatedCallIDTBL_PortNum(other, id) != 0) return;
  auto lose = [&](const VTSP_EVLINE &P, VTSP_CALLTBL *pp, DWORD pi) {
    VTSP_CALLTBLENTRY *pe = &pp->entry[pi];
    if (pe->dwRelatedCallID != id) return;
    pe->dwRelatedCallID = 0;
    RelatedInfo(P, pe);
  };
  if (!OnPartner(L, other, L.port, lose)) OnPartner(L, other, c.item0, lose);
}

int Extension(const VTSP_EVLINE &L, VTSP_EVENTPART *ev) {
  VTSP_EXTTBL *x = L.ext;
  Ctx c = Read(ev);
  memset(x->ext_disport, 0, sizeof(x->ext_disport));
  memcpy(x->ext_disport, c.item0, 4);
  const bool up = strcmp(c.reason, "UP") == 0;

  // 2. Find the connected call X.
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  bool found = false, direct = false;
  int h = ByHandle(L, &p, &i);
  if (h < 0) return -1;
  if (h == 0) {
    found = true;
    if (KeyPhone(x) && rcv_evt_IsTrunk(c.item0) && x->keytblp != nullptr) {
      for (DWORD r = 0; r < VTSP_KEYTBL_NUM && r < x->keytbl_num; r++) {
        if (strncmp(x->keytblp[r].brg_port, c.item0, 4) != 0) continue;
        char kt[4];
        rcv_evt_KeyText(KeyOfRow(r), kt);
        VTSP_CALLTBL *q = First(L);
        DWORD qi = 0;
        bool hit = rcv_calltbl_search2(&q, L.port, kt, c.item0, &qi) == 0;
        if (!hit && up) {
          q = First(L);
          hit = rcv_calltbl_search2(&q, L.port, "250", c.item0, &qi) == 0;
          if (!hit) {
            q = First(L);
            hit = rcv_calltbl_search2(&q, L.port, "251", c.item0, &qi) == 0;
          }
        }
        if (hit && !(q == p && qi == i)) {
          DWORD s = q->entry[qi].dwCallStates;
          bool pu = up || strcmp(c.reason, "PU") == 0;
          if (s == LINECALLSTATE_UNKNOWN || (s == LINECALLSTATE_ONHOLD && pu)) EndCall(L, q, qi, true, false);
        }
        break;
      }
    }
  } else if (c.item0[0] == 'C') {
    p = First(L);
    if (rcv_calltbl_search2(&p, L.port, KeyPhone(x) ? c.key : "000", c.item0, &i) != 0) return -1;
    found = true;
  } else if (!KeyPhone(x)) {
    p = First(L);
    found = direct = rcv_calltbl_search2(&p, L.port, c.key, c.item0, &i) == 0;
    // A call a request made that the PBX has not confirmed (its marker set)
    // has no party yet: a connect that names none is not its.
    if (found && !rcv_evt_StillCall(&p->entry[i], p->entry[i].hdCall)) found = direct = false;
  } else {
    if (x->keytblp != nullptr) {
      for (DWORD r = 0; r < VTSP_KEYTBL_NUM && r < x->keytbl_num && !found; r++) {
        const bool blank = rcv_evt_Blank(c.far);
        if (!blank && strncmp(x->keytblp[r].brg_port, c.far, 4) != 0) continue;
        char kt[4];
        rcv_evt_KeyText(KeyOfRow(r), kt);
        p = First(L);
        if (rcv_calltbl_search2(&p, L.port, kt, c.item0, &i) == 0 &&
            (!blank || strncmp(p->entry[i].kaso_portnum, x->keytblp[r].brg_port, 4) != 0))
          found = direct = true;
        if (!blank) break;
      }
    }
    for (const char *k : {"250", "251"}) {
      if (found) break;
      p = First(L);
      if (rcv_calltbl_search2(&p, L.port, k, c.item0, &i) == 0) {
        DWORD s = p->entry[i].dwCallStates;
        found = direct = s == LINECALLSTATE_ONHOLD || s == LINECALLSTATE_CONFERENCED;
      }
    }
  }
  // 2.4 Checks of a call found directly.
  if (found && direct) {
    VTSP_CALLTBLENTRY *e = &p->entry[i];
    const DWORD s = e->dwCallStates;
    VTSP_CALLTBL *ap;
    DWORD ai;
    if ((s == LINECALLSTATE_OFFERING || s == LINECALLSTATE_UNKNOWN) && strcmp(c.reason, "PU") == 0 &&
        (B().tsp_mode == VTSP_MODE_3RDPARTY || FirstMulti())) {
      if (rcv_evt_Active(L, &ap, &ai, up) == 0 && !(ap == p && ai == i)) EndCall(L, ap, ai, false, false);
    } else if (s == LINECALLSTATE_CONNECTED && strncmp(e->key_no, c.key, 3) != 0) {
      FreeKey(x, e->key_no);
    } else if (s == LINECALLSTATE_ONHOLD || s == LINECALLSTATE_ONHOLDPENDCONF ||
               s == LINECALLSTATE_ONHOLDPENDTRANSFER || s == LINECALLSTATE_UNKNOWN) {
      // A completed transfer: the call that talked until now is over.
      if (rcv_evt_Active(L, &ap, &ai, up) == 0 && !(ap == p && ai == i)) {
        VTSP_CALLTBLENTRY *a = &ap->entry[ai];
        if (a->dwRelatedCallID != 0) rcv_DeleteRelatedCallIDTBL(ap, ai, a->dwRelatedCallID);
        bool quiet = Vtl() && a->dwCallStates == LINECALLSTATE_UNKNOWN;
        if (quiet) rcv_evt_SetState(a, LINECALLSTATE_IDLE, LINEDISCONNECTMODE_UNKNOWN);
        else EndCall(L, ap, ai, true, true);
        if (rcv_evt_IsTrunk(c.item0) && strcmp(c.reason, "TF") == 0 && B().tsp_mode == VTSP_MODE_3RDPARTY) {
          char other[5] = {};
          memcpy(other, a->dsportno, 4);
          TrunkTransferDone(L, c, other);
        }
      }
    }
  }
  // 2.5 Not found.
  if (!found) {
    VTSP_CALLTBL *ap;
    DWORD ai;
    if (KeyPhone(x)) {
      if (ActiveFor(L, up, &ap, &ai) == 0) {
        p = ap, i = ai, found = true;
        if (p->entry[i].dwCallStates == LINECALLSTATE_CONNECTED && strncmp(p->entry[i].key_no, c.key, 3) != 0)
          FreeKey(x, p->entry[i].key_no);
      }
    } else {
      if (c.K == 251) {
        for (const char *k : {"250", "000"}) {
          p = First(L);
          if (!found && rcv_calltbl_search2(&p, L.port, k, c.item0, &i) == 0) found = true;
        }
      }
      if (!found && ActiveFor(L, up, &ap, &ai) == 0) {
        p = ap, i = ai, found = true;
        if (p->entry[i].dwCallStates == LINECALLSTATE_CONNECTED && strncmp(p->entry[i].key_no, c.key, 3) != 0)
          FreeKey(x, p->entry[i].key_no);
      }
      for (DWORD k = 0; k <= 164 && !found; k++) {
        char kt[4];
        rcv_evt_KeyText(k, kt);
        p = First(L);
        if (rcv_calltbl_search2(&p, L.port, kt, c.item0, &i) == 0) {
          found = true;
          if (strncmp(p->entry[i].key_no, c.key, 3) != 0) FreeKey(x, p->entry[i].key_no);
        }
      }
    }
  }
  // 2.6 A ringing call TAPI knows with this other party.
  if (VTSP_CALLTBL *q = First(L); !found && q != nullptr) {
    found = com_SearchCalls(&q, &i, [&](const VTSP_CALLTBLENTRY &e) {
              bool st = e.dwCallStates == LINECALLSTATE_OFFERING || (Vtl() && e.dwCallStates == LINECALLSTATE_ONHOLD);
              return e.hdCall != 0 && e.htCall != 0 && st && strncmp(e.dsportno, c.item0, 4) == 0;
            }) == 0;
    if (found) p = q;
  }
  // 2.7 Nobody knows the call.
  if (!found) {
    if (FirstSingle() && rcv_evt_IsTrunk(c.item0) && rcv_evt_Blank(c.far) && (x->CallNotify == 1 || x->CallNotify == 2)) {
      memcpy(G_tsp_answerkey, c.key, 4);
      return -1;
    }
    int n = NewCall(L, &p, &i, Vtl());
    if (n != 0) return n < 0 ? -1 : 0;
  }

  // 3. Connect X.
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  if (e->dwCallStates == LINECALLSTATE_CONFERENCED) e->hdConfCall = 0;
  e->dwOldCallStates = e->dwCallStates;
  if (e->dwCallStates == LINECALLSTATE_IDLE && FirstSingle() && (x->CallNotify == 1 || x->CallNotify == 2)) {
    // Reported as offered first.
    e->dwCallStates = LINECALLSTATE_OFFERING;
    memset(e->dsportno, 0, sizeof(e->dsportno));
    memcpy(e->dsportno, c.item0, 4);
    memcpy(e->myportno, L.port, 4);
    e->dwChangeMask = 0;
    rcv_connect_calltblset(p, i, ev, c.K);
    rcv_evt_SetTrunk(e, ev);
    SetReason(e, c.reason, false);
    x->ext_state = VTSP_OFFERING;
    if (VTSP_KEYTBL *kr = rcv_evt_KeyRow(x, c.K)) kr->key_state = VTSP_OFFERING;
    memcpy(e->kaso_portnum, c.far, 4);
    if (rcv_evt_Open(L) && e->htCall != 0) {
      rcv_evt_CallState(L, e, LINECALLSTATE_OFFERING, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
      rcv_Extension_CallInfo_check(L.kind, L.idx, p, i, ev);
    }
  }
  MakeCallConnected(e);
  const DWORD was = e->dwCallStates;
  char prevds[5] = {};
  memcpy(prevds, e->dsportno, 4);
  e->dwOldCallStates = was;
  e->dwCallStates = LINECALLSTATE_CONNECTED;
  e->dwCallStateMode = 0;
  memset(e->dsportno, 0, sizeof(e->dsportno));
  memcpy(e->dsportno, c.item0, 4);
  memcpy(e->myportno, L.port, 4);
  const bool keep = x->CallNotify == 1 && (was == LINECALLSTATE_OFFERING || was == LINECALLSTATE_DIALTONE ||
                                           was == LINECALLSTATE_DIALING || was == LINECALLSTATE_RINGBACK ||
                                           was == LINECALLSTATE_PROCEEDING);
  if (!keep) e->dwChangeMask = 0;
  e->dwOldAddressID = e->dwAddressID;
  rcv_connect_calltblset(p, i, ev, c.K);
  RelatedId(L, p, i, c, prevds);
  if (VTSP_KEYTBL *kr = rcv_evt_KeyRow(x, c.K)) kr->key_state = VTSP_CONNECTED;
  memcpy(e->kaso_portnum, c.far, 4);
  if (B().tsp_mode == VTSP_MODE_3RDPARTY && x->brgtblp != nullptr)
    rcv_bridge_monitor((LONG)x->brgentrysu, x->brgtblp, 0, L.idx, ev);
  rcv_evt_SetTrunk(e, ev);
  x->ext_state = VTSP_CONNECTED;
  if (rcv_evt_Open(L)) {
    bool go = true;
    if (Vtl() && e->hdCall != 0 && e->htCall == 0) {
      int a = rcv_evt_Announce(L, e);
      if (a < 0) return -1;
      go = a == VTSP_ANNOUNCE_DONE;
    }
    if (go && e->htCall != 0) {
      HTAPICALL ht = (HTAPICALL)(intptr_t)e->htCall;
      if (was != LINECALLSTATE_CONNECTED) {
        if (Vtl()) {
          (*L.proc)(*L.htLine, ht, LINE_CALLINFO, e->dwChangeMask, 0, 0);
          Sleep(1000);
        }
        rcv_evt_CallState(L, e, LINECALLSTATE_CONNECTED, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
        rcv_callNotifyandResendState(x, ht, LINECALLSTATE_CONNECTED, 0);
        VTSP_CALLTBL *q = p;
        rcv_AddressState_Notify(&q, i, L.kind, L.idx);
      }
      rcv_Extension_CallInfo_check(L.kind, L.idx, p, i, ev);
    }
  }

  // 4. A virtual extension's call answered here.
  DWORD fk = 0, fi = 0;
  if (!rcv_evt_Blank(c.far) && rcv_evt_PortRow(c.far, &fk, &fi) && fk == VTSP_EXTK_VEXT) {
    VTSP_EVLINE V;
    if (rcv_evt_Line(fk, fi, &V)) {
      if (e->dwRelatedCallID == 0 && V.call->calltbl_num != 0 && rcv_evt_Lock(V.port)) {
        VTSP_CALLTBL *vp = V.call->calltblp;
        DWORD vi = 0;
        bool gaveup = false;
        if (rcv_calltbl_search2_nonkey(&vp, V.port, nullptr, L.port, &vi) == 0 && vp->entry[vi].dwRelatedCallID != 0) {
          VTSP_CALLTBLENTRY *ve = &vp->entry[vi];
          rcv_DeleteRelatedCallIDTBL_PortNum(V.port, ve->dwRelatedCallID);
          ve->dwRelatedCallID = 0;
          if (rcv_evt_Open(V) && ve->htCall != 0)
            (*V.proc)(*V.htLine, (HTAPICALL)(intptr_t)ve->htCall, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
          gaveup = V.vext->brgtblp != nullptr;
        }
        rcv_evt_Unlock(V.port);
        // The bridged keys are other extensions' lines: reached once the
        // virtual extension's lock is given back, never as a third line.
        if (gaveup) rcv_bridge_RelatedIDChange((LONG)V.vext->brgentrysu, V.vext->brgtblp, L.port, V.port, 0);
      }
      rcv_evt_VextState(V.vext, VTSP_CONNECTED, c.item0);
      if (Bridges(V.vext->brgentrysu, V.vext->brgtblp, VTSP_CONNECTED, ev) != 0) return -1;
    }
  }

  // 5. Leftover copies of the call on this line.
  VTSP_CALLTBL *last = p;
  if (rcv_evt_IsTrunk(c.item0) && !VirtualKeyOr0(c.K)) {
    VTSP_CALLTBL *hp = First(L);
    DWORD hi = 0;
    if (rcv_find_onholdcall(&hp, L.port, c.key, &hi) == 0 && !(hp == p && hi == i)) {
      last = hp;
      if (Vtl() && hp->entry[hi].dwCallStates == LINECALLSTATE_UNKNOWN) {
        rcv_evt_SetState(&hp->entry[hi], LINECALLSTATE_IDLE, LINEDISCONNECTMODE_UNKNOWN);
        return 0;
      }
      EndCall(L, hp, hi, true, true);
    }
  }
  if (rcv_evt_Blank(c.far) || !rcv_evt_IsTrunk(c.item0)) {
    for (DWORD k = 0; k < VTSP_CALLTBL_ENTRIES; k++) {
      VTSP_CALLTBLENTRY *o = &last->entry[k];
      if ((last == p && k == i) || o->hdCall == 0 || o->dwCallStates != LINECALLSTATE_OFFERING) continue;
      if (strncmp(o->myportno, L.port, 4) != 0 || strncmp(o->dsportno, c.item0, 4) != 0) continue;
      if (strncmp(o->key_no, c.key, 3) != 0) FreeKey(x, o->key_no);
      EndCall(L, last, k, true, true);
      break;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The first-party single mirror of a trunk's connect onto the own extension,
// made under the extension's lock (the trunk's is the one held).

int MirrorLocked(const VTSP_EVLINE &T, const VTSP_EVLINE &X, VTSP_EVENTPART *ev, const Ctx &c) {
  VTSP_EXTTBL *x = X.ext;
  const bool up = strcmp(c.reason, "UP") == 0;
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  if (rcv_evt_Active(X, &p, &i, up) != 0) {
    if (rcv_evt_MakeCall(X, &p, &i) != 0) return -1;
    const LONGLONG hd = p->entry[i].hdCall;
    if (rcv_evt_Open(X) && rcv_evt_Announce(X, &p->entry[i]) < 0) return -2;  // lock not held any more
    // TAPI closed the extension during the retry and the close freed it.
    if (!rcv_evt_StillCall(&p->entry[i], hd)) return 0;
  }
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  const DWORD trunkno = rcv_evt_PortNum(T.port);
  // A record whose item 0 is the trunk, for the call-info check.
  VTSP_EVENTPART tev = *ev;
  tev.item[0].len = 4;
  memcpy(tev.item[0].data, T.port, 4);
  // The setter takes the key of the event (the trunk's); the call keeps its
  // own.
  auto connect_set = [&]() {
    char keep[3];
    memcpy(keep, e->key_no, 3);
    rcv_connect_calltblset(p, i, ev, rcv_evt_KeyNum(keep));
    memcpy(e->key_no, keep, 3);
  };
  auto key_state = [&](DWORD s) {
    if (VTSP_KEYTBL *k = rcv_evt_KeyRow(x, rcv_evt_KeyNum(e->key_no))) k->key_state = s;
  };
  const bool connected = e->dwCallStates == LINECALLSTATE_CONNECTED;
  if (!connected) {
    memset(e->dsportno, 0, sizeof(e->dsportno));
    memcpy(e->dsportno, T.port, 4);
    memcpy(e->myportno, X.port, 4);
    e->dwChangeMask = 0;
    connect_set();
    e->dwTrunk = trunkno;
    e->dwOrigin = LINECALLORIGIN_EXTERNAL;
    e->dwChangeMask |= LINECALLINFOSTATE_ORIGIN;
    SetReason(e, c.reason, true);
    // Offered first.
    e->dwChangeMask &= ~(DWORD)LINECALLINFOSTATE_CONNECTEDID;
    memset(&e->connectedID, 0, sizeof(e->connectedID));
    e->calledID.dwFlags = LINECALLPARTYID_ADDRESS;
    snprintf(e->calledID.number, sizeof(e->calledID.number), "%s", x->ext_number);
    e->dwChangeMask |= LINECALLINFOSTATE_CALLEDID;
    rcv_evt_SetState(e, LINECALLSTATE_OFFERING, 0);
    if (G_tsp_answerkey[0] != '\0') {
      memcpy(e->key_no, G_tsp_answerkey, 3);
      e->dwAddressID = rcv_evt_KeyNum(G_tsp_answerkey);
      memset(G_tsp_answerkey, 0, sizeof(G_tsp_answerkey));
    }
    key_state(VTSP_OFFERING);
    DWORD a = e->dwAddressID;
    if (a == 0 || a == 250 || a == 251) x->ext_state = VTSP_OFFERING;
    if (rcv_evt_Open(X) && e->htCall != 0) {
      rcv_evt_CallState(X, e, LINECALLSTATE_OFFERING, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
      VTSP_CALLTBL *q = p;
      rcv_AddressState_Notify(&q, i, X.kind, X.idx);
      rcv_Extension_CallInfo_check(X.kind, X.idx, p, i, &tev);
    }
    // Connected.
    rcv_evt_SetState(e, LINECALLSTATE_CONNECTED, 0);
    if (x->CallNotify != 1) e->dwChangeMask = 0;
    connect_set();
    e->calledID.dwFlags = LINECALLPARTYID_ADDRESS;
    snprintf(e->calledID.number, sizeof(e->calledID.number), "%s", x->ext_number);
    e->connectedID.name[0] = '\0';
    if (e->dwTrunk != trunkno) e->dwChangeMask |= LINECALLINFOSTATE_TRUNK;
    e->dwTrunk = trunkno;
    key_state(VTSP_CONNECTED);
    x->ext_state = VTSP_CONNECTED;
    if (rcv_evt_Open(X) && e->htCall != 0) {
      rcv_evt_CallState(X, e, LINECALLSTATE_CONNECTED, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
      VTSP_CALLTBL *q = p;
      rcv_AddressState_Notify(&q, i, X.kind, X.idx);
      rcv_Extension_CallInfo_check(X.kind, X.idx, p, i, &tev);
    }
  }
  return 0;
}

int Mirror(const VTSP_EVLINE &T, const VTSP_EVLINE &X, VTSP_EVENTPART *ev, const Ctx &c) {
  if (!rcv_evt_Lock(X.port)) return -1;
  int rc = MirrorLocked(T, X, ev, c);
  if (rc == -2) return -1;
  if (!rcv_evt_Unlock(X.port)) return -1;
  return rc;
}

// A trunk connected to an extension that holds a conference still set up
// takes the ID of the extension's call with the trunk (changed under the
// extension's lock), and the trunk's keys learn it.
void TrunkFromConference(const VTSP_EVLINE &L, VTSP_CALLTBL *p, DWORD i, const Ctx &c) {
  const VTSP_BASTBL &b = B();
  DWORD k = 0, r = 0;
  if (c.item0[0] != 'E' || !rcv_evt_PortRow(c.item0, &k, &r) || k != VTSP_EXTK_EXT) return;
  if (b.tsp_mode == VTSP_MODE_1STPARTY && r != G_tsp_1stMyExtIndex) return;
  VTSP_EVLINE X;
  if (!rcv_evt_Line(k, r, &X) || X.call->calltbl_num == 0 || G_tsp_conftblp == nullptr) return;
  if (!rcv_evt_Lock(X.port)) return;
  DWORD id = 0;
  bool conf = false;
  VTSP_CALLTBL *const xfirst = X.call->calltblp;
  com_EachCall(xfirst, [&](VTSP_CALLTBL *q, DWORD, const VTSP_CALLTBLENTRY &x) {
    if (q != xfirst) return true;  // its first page alone
    if (x.hdCall == 0 || x.dsportno[0] != 'C') return false;
    DWORD n = rcv_evt_PortNum(x.dsportno);
    if (n >= 1 && n <= b.cnf_portnum && G_tsp_conftblp[n - 1].conf_state != VTSP_IDLE) conf = true;
    return false;
  });
  if (conf) {
    VTSP_CALLTBL *xp = X.call->calltblp;
    DWORD xi = 0;
    if (rcv_calltbl_search2_nonkey(&xp, X.port, nullptr, L.port, &xi) == 0) id = xp->entry[xi].dwRelatedCallID;
  }
  rcv_evt_Unlock(X.port);
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  if (id == 0 || rcv_InsertRelatedCallIDTBL(p, i, id) != 0) return;
  e->dwRelatedCallID = id;
  e->dwChangeMask |= LINECALLINFOSTATE_RELATEDCALLID;
  if (L.trk->brgtblp != nullptr) rcv_bridge_RelatedIDChange((LONG)L.trk->brgentrysu, L.trk->brgtblp, L.port, c.item0, id);
}

// On a multi-line own phone the consultation of a transfer can be made on a
// virtual extension's line while the own extension's call waits: the
// virtual extension's call takes the waiting call's ID (read under the own
// extension's lock), and its new row names the party it talks with (item 0)
// instead of the own extension that carries it.
void VextJoinsOwnTransfer(const VTSP_EVLINE &L, VTSP_CALLTBL *p, DWORD i, const Ctx &c) {
  VTSP_EVLINE X;
  if (!rcv_evt_Line(VTSP_EXTK_EXT, G_tsp_1stMyExtIndex, &X) || First(X) == nullptr) return;
  if (!rcv_evt_Lock(X.port)) return;
  VTSP_CALLTBL *hp = First(X);
  DWORD hi = 0;
  const DWORD id = rcv_find_onholdpendcall2(&hp, &hi) == 0 ? hp->entry[hi].dwRelatedCallID : 0;
  rcv_evt_Unlock(X.port);
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  if (id == 0 || rcv_InsertRelatedCallIDTBL(p, i, id) != 0) return;
  e->dwRelatedCallID = id;
  e->dwChangeMask |= LINECALLINFOSTATE_RELATEDCALLID;
  rcv_ChangeRelatedCallIDTBL_Pic(L.port, e->dsportno, c.item0, id);
}

// ---------------------------------------------------------------------------
// Trunk and virtual extension.

int Other(const VTSP_EVLINE &L, VTSP_EVENTPART *ev) {
  Ctx c = Read(ev);
  const bool trunk = L.kind == VTSP_EXTK_TRK;
  *L.state = VTSP_CONNECTED;
  // The other party of the searches: item 0 on a trunk, the far-end port on
  // a virtual extension.
  char other[5] = {};
  if (trunk) memcpy(other, c.item0, 4);
  else memcpy(other, c.far, 4);
  const bool up = strcmp(c.reason, "UP") == 0;
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  int h = ByHandle(L, &p, &i);
  if (h < 0) return -1;
  bool found = h == 0;
  if (!found && other[0] == 'C') {
    p = First(L);
    if (rcv_calltbl_search2(&p, L.port, B().TelType == 2 ? c.key : "000", other, &i) != 0) return -1;
    found = true;
  }
  if (!found) found = rcv_evt_Active(L, &p, &i, up) == 0;
  // Else the party's call or any on the key, leaving aside a make call the
  // PBX has not confirmed (a make call still waiting for the PBX is not it).
  if (!found) found = rcv_evt_KnownOnKey(L, c.key, other, &p, &i) == 0;
  if (!found) found = rcv_evt_KnownOnKey(L, c.key, nullptr, &p, &i) == 0;
  if (!found) {
    if (!FirstSingle()) return -1;
    int n = NewCall(L, &p, &i, false);
    if (n != 0) return n < 0 ? -1 : 0;
    p->entry[i].dwCallStates = LINECALLSTATE_DIALTONE;
  }
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  if (e->dwCallStates == LINECALLSTATE_CONFERENCED) e->hdConfCall = 0;
  MakeCallConnected(e);
  const DWORD was = e->dwCallStates;
  char prevds[5] = {};
  memcpy(prevds, e->dsportno, 4);
  e->dwOldCallStates = was;
  e->dwCallStates = LINECALLSTATE_CONNECTED;
  e->dwCallStateMode = 0;
  memset(e->dsportno, 0, sizeof(e->dsportno));
  memcpy(e->dsportno, other, 4);
  memcpy(e->myportno, L.port, 4);
  e->dwOldAddressID = e->dwAddressID;
  rcv_connect_calltblset(p, i, ev, c.K);
  // Related call ID: an ID the table cannot follow is dropped; without one,
  // a held-pending call's ID is taken.
  const DWORD rel = e->dwRelatedCallID;
  if (rel != 0 && rel < VTSP_RELCALLID_SLOTS && B().VTSP_RelatedCallID[rel].inuse == 1) {
    int rc = trunk ? rcv_ChangeRelatedCallIDTBL(p, i, rel, was)
                   : rcv_ChangeRelatedCallIDTBL_VExt(p, i, L.port, rel, was);
    // Only a trunk keeps its ID across a transfer: the transfer's clean-up
    // takes it from the trunk's call later.
    if (rc != 0 && (!trunk || strcmp(c.reason, "TF") != 0)) {
      e->dwRelatedCallID = 0;
      e->dwChangeMask |= LINECALLINFOSTATE_RELATEDCALLID;
      // A call that was waiting to join a conference leaves it.
      if (trunk && was == LINECALLSTATE_ONHOLDPENDCONF && prevds[0] == 'C') {
        e->hdConfCall = 0;
        rcv_DeleteRelatedCallIDTBL_PortNum(L.port, rel);
      }
    }
  } else if (rel == 0) {
    VTSP_CALLTBL *hp = First(L);
    DWORD hi = 0;
    if (rcv_find_onholdpendcall2(&hp, &hi) == 0 && hp->entry[hi].dwRelatedCallID != 0) {
      if (rcv_InsertRelatedCallIDTBL(p, i, hp->entry[hi].dwRelatedCallID) == 0) {
        e->dwRelatedCallID = hp->entry[hi].dwRelatedCallID;
        e->dwChangeMask |= LINECALLINFOSTATE_RELATEDCALLID;
      }
    } else if (trunk) {
      TrunkFromConference(L, p, i, c);
    } else if (FirstMulti()) {
      VextJoinsOwnTransfer(L, p, i, c);
    }
  }
  if (trunk) {
    rcv_evt_SetTrunk(e, ev);
    L.trk->pkfd_flag = 2;
  } else {
    DWORD t = rcv_evt_IsTrunk(c.far) ? rcv_evt_PortNum(c.far) : 0xFFFFFFFF;
    if (t != e->dwTrunk) e->dwChangeMask |= LINECALLINFOSTATE_TRUNK;
    e->dwTrunk = t;
  }
  if (rcv_evt_Open(L) && e->htCall != 0) {
    if (was != LINECALLSTATE_CONNECTED) {
      rcv_evt_CallState(L, e, LINECALLSTATE_CONNECTED, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
      VTSP_CALLTBL *q = p;
      rcv_AddressState_Notify(&q, i, L.kind, L.idx);
    }
    rcv_Extension_CallInfo_check(L.kind, L.idx, p, i, ev);
  }
  // First-party single: a trunk call of the own extension that the
  // extension's settings show is shown on the extension's line instead of
  // the trunk's keys.
  DWORD xk = 0, xi = 0;
  if (trunk && *L.brgtblp != nullptr && *L.brgentrysu != 0 && FirstSingle() && c.item0[0] == 'E' &&
      rcv_evt_PortRow(c.item0, &xk, &xi) && xk == VTSP_EXTK_EXT) {
    VTSP_EVLINE X;
    if (rcv_evt_Line(xk, xi, &X) && X.call->calltbl_num != 0 && (X.ext->CallNotify == 1 || X.ext->CallNotify == 2))
      return Mirror(L, X, ev, c);
  }
  return Bridges(*L.brgentrysu, *L.brgtblp, VTSP_CONNECTED, ev) != 0 ? -1 : 0;
}

} // namespace

extern "C" int rcv_Event_Connect1(DWORD, DWORD, DWORD, VTSP_EVENTPART *event) {
  rcv_evt_StoreFirst(event);
  return 0;
}

extern "C" int rcv_Event_Connect2(DWORD, DWORD, DWORD, VTSP_EVENTPART *event) {
  rcv_evt_StoreSecond(event);
  return 0;
}

extern "C" int rcv_Event_Connect3(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  // The called name comes in item 0 of this part, which the merge
  // overwrites.
  event->item[6] = event->item[0];
  rcv_evt_Merge(event, true);
  VTSP_EVLINE L;
  if (rcv_evt_Line(extk_flag, extk_idx, &L)) {
    rcv_evt_DialogNotice(L, VTSP_UIMSG_CALLEND);
    return extk_flag == VTSP_EXTK_EXT ? Extension(L, event) : Other(L, event);
  }
  if (extk_flag == VTSP_EXTK_CAPKEY && G_tsp_capkeytblp != nullptr) {
    VTSP_CAPKEYTBL *c = &G_tsp_capkeytblp[extk_idx];
    c->capkey_state = VTSP_CONNECTED;
    memset(c->trk_port, 0, sizeof(c->trk_port));
    rcv_evt_Item(event, 0, c->trk_port, sizeof(c->trk_port));
    memset(c->use_port, 0, sizeof(c->use_port));
    memcpy(c->use_port, event->dsport, 4);
    memcpy(c->ext_port, c->use_port, sizeof(c->ext_port));
    if (B().tsp_mode == VTSP_MODE_1STPARTY && G_tsp_trktblp != nullptr)
      for (DWORD t = 0; t < B().trk_portnum; t++)
        if (strncmp(G_tsp_trktblp[t].port, c->trk_port, 4) == 0) {
          com_RowWordStore(G_tsp_trktblp[t].trk_state, VTSP_CONNECTED);
          G_tsp_trktblp[t].pkfd_flag = 2;
        }
    return Bridges(c->brgentrysu, c->brgtblp, VTSP_CONNECTED, event) != 0 ? -1 : 0;
  }
  return 0;
}
