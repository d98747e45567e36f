// Ringback and busy: "RB" and "BS" keep their first part; "0A" reports the
// outgoing call ringing at the far end (and links the far party's call to a
// waiting transfer or conference, and a ringing callback to its completion);
// "0C" reports the far party busy, or the call released with a reason, and
// gives a call that waited for the transfer back to its holder.
#include "event_outgoing.h"

#include <cstring>

namespace {

const VTSP_BASTBL &B() { return *G_tsp_bastblp; }
bool ThirdParty() { return B().tsp_mode == VTSP_MODE_3RDPARTY; }
VTSP_CALLTBL *First(const VTSP_EVLINE &L) { return L.call->calltbl_num != 0 ? L.call->calltblp : nullptr; }

// The call-back call a call-back's ringback rings on: offered with the
// call-completion reason by the party the ringback names. Another call going
// at the extension (one the set went off-hook for) is not the call-back.
int FindCallBack(const VTSP_EVLINE &L, const char *item0, VTSP_CALLTBL **p, DWORD *i) {
  VTSP_CALLTBL *q = First(L);
  if (q == nullptr || item0[0] == '\0' || com_SearchCalls(&q, i, [&](const VTSP_CALLTBLENTRY &e) {
        return e.hdCall != 0 && e.dwCallStates == LINECALLSTATE_OFFERING &&
               e.dwReason == LINECALLREASON_CALLCOMPLETION && strncmp(e.dsportno, item0, 4) == 0;
      }) != 0)
    return -1;
  *p = q;
  return 0;
}

// The call of the event: the active call, else the call on the key with the
// other party (extensions, and "0C" everywhere); a ringback on a trunk or a
// virtual extension takes its active call on the key, else the key's first.
int FindCall(const VTSP_EVLINE &L, const char *key, const char *item0, bool by_key_only, VTSP_CALLTBL **p,
             DWORD *i) {
  if (by_key_only) return rcv_evt_CallOnKey(L, key, p, i);
  if (rcv_evt_Active(L, p, i) == 0) return 0;
  *p = First(L);
  return *p != nullptr && rcv_calltbl_search2(p, L.port, key, item0, i) == 0 ? 0 : -1;
}

// The call of another line towards `towards`, changed under that line's
// lock (taken alone: the event port's is held, no third one is taken while
// this one is). A call of the event's own line is changed directly.
template <typename F> bool OnParty(const VTSP_EVLINE &L, const char *port, const char *towards, F change) {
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

void CallInfoRelated(const VTSP_EVLINE &P, const VTSP_CALLTBLENTRY *e) {
  if (rcv_evt_Open(P) && e->htCall != 0)
    (*P.proc)(*P.htLine, (HTAPICALL)(intptr_t)e->htCall, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
}

// The bridged rows of the trunk or virtual extension a port text names.
bool PartyRows(const char *port, DWORD *rows, VTSP_BRGTBL **brg, DWORD *kind) {
  DWORD k = 0, r = 0;
  if (!rcv_evt_PortRow(port, &k, &r)) return false;
  *kind = k;
  if (k == VTSP_EXTK_TRK) *rows = G_tsp_trktblp[r].brgentrysu, *brg = G_tsp_trktblp[r].brgtblp;
  else if (k == VTSP_EXTK_VEXT) *rows = G_tsp_vexttblp[r].brgentrysu, *brg = G_tsp_vexttblp[r].brgtblp;
  else return false;
  return *brg != nullptr && *rows != 0;
}

// The far party of a call loses its row of slot R (and the ID).
void PartyLosesId(const VTSP_EVLINE &L, const char *party, const char *towards, DWORD R, const char *item0,
                  bool trunk_only) {
  if (trunk_only && !rcv_evt_IsTrunk(party)) return;
  bool deleted = false;
  OnParty(L, party, towards, [&](const VTSP_EVLINE &P, VTSP_CALLTBL *pp, DWORD pi) {
    if (rcv_DeleteRelatedCallIDTBL(pp, pi, R) != 0) return;
    pp->entry[pi].dwRelatedCallID = 0;
    CallInfoRelated(P, &pp->entry[pi]);
    deleted = true;
  });
  DWORD rows = 0, kind = 0;
  VTSP_BRGTBL *brg = nullptr;
  if (deleted && rcv_evt_IsTrunk(party) && PartyRows(party, &rows, &brg, &kind))
    rcv_bridge_RelatedIDChange((LONG)rows, brg, L.port, item0, 0);
}

// "0A" step 7: the called party joins the related call ID of a consultation.
void RingbackRelated(const VTSP_EVLINE &L, VTSP_CALLTBL *p, DWORD i, const char *prev, const char *item0,
                     const char *reason) {
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  const DWORD R = e->dwRelatedCallID;
  if (R == 0) return;
  int rc = rcv_ChangeRelatedCallIDTBL(p, i, R, LINECALLSTATE_DIALTONE);
  DWORD rows = 0, kind = 0;
  VTSP_BRGTBL *brg = nullptr;
  if (rc == 0 && ThirdParty()) {
    bool inserted = false;
    bool found = OnParty(L, item0, e->myportno, [&](const VTSP_EVLINE &P, VTSP_CALLTBL *pp, DWORD pi) {
      if (rcv_InsertRelatedCallIDTBL(pp, pi, R) != 0) return;
      pp->entry[pi].dwRelatedCallID = R;
      CallInfoRelated(P, &pp->entry[pi]);
      inserted = true;
    });
    // The bridged keys are reached after the party's lock is given back:
    // the bridge routine takes other lines' locks of its own.
    if (PartyRows(item0, &rows, &brg, &kind) &&
        ((kind == VTSP_EXTK_VEXT && found) || (kind == VTSP_EXTK_TRK && inserted)))
      rcv_bridge_RelatedIDChange((LONG)rows, brg, e->myportno, item0, R);
    return;
  }
  if (rc != 0 && strcmp(reason, "FN") == 0) {
    rcv_ChangeRelatedCallIDTBL_Pic(e->myportno, prev, item0, R);
    return;
  }
  if (B().tsp_mode == VTSP_MODE_1STPARTY && B().brigeMode == 1 && PartyRows(item0, &rows, &brg, &kind))
    rcv_bridge_RelatedIDChange((LONG)rows, brg, e->myportno, item0, R);
}

int Ringback(const VTSP_EVLINE &L, VTSP_EVENTPART *ev) {
  const bool ext = L.kind == VTSP_EXTK_EXT;
  char key[4] = {}, item0[5] = {}, prev[5] = {}, reason[3] = {};
  memcpy(key, ev->keyno, 3);
  const DWORD K = rcv_evt_KeyNum(key);
  rcv_evt_Item(ev, 0, item0, sizeof(item0));
  rcv_evt_Item(&G_tsp_evt1stbuff, 3, reason, sizeof(reason));
  if (ext) {
    memcpy(prev, L.ext->ext_disport, 4);
    memset(L.ext->ext_disport, 0, sizeof(L.ext->ext_disport));
    memcpy(L.ext->ext_disport, item0, 4);
  } else {
    *L.state = VTSP_RINGBACK;
  }
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  const bool callback = ext && strcmp(reason, "CC") == 0 && FindCallBack(L, item0, &p, &i) == 0;
  if (!callback && FindCall(L, key, item0, !ext, &p, &i) != 0) return -1;
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  e->dwOldAddressID = e->dwAddressID;
  rcv_ringback_calltblset(p, i, ev, K);
  rcv_evt_SetState(e, LINECALLSTATE_RINGBACK, 0);
  memcpy(e->key_no, key, 3);
  memset(e->dsportno, 0, sizeof(e->dsportno));
  memcpy(e->dsportno, item0, 4);
  rcv_evt_SetTrunk(e, ev);
  if (ext) {
    RingbackRelated(L, p, i, prev, item0, reason);
    // A callback rings: the call takes its completion's ID.
    if (strcmp(reason, "CC") == 0) {
      if (DWORD id = rcv_evt_CompletionOf(L, item0)) e->dwCompletionID = id;
    }
    if (VTSP_KEYTBL *r = rcv_evt_KeyRow(L.ext, K)) r->key_state = VTSP_RINGBACK;
    if (ThirdParty() && L.ext->brgtblp != nullptr) rcv_bridge_monitor((LONG)L.ext->brgentrysu, L.ext->brgtblp, 0, L.idx, ev);
    L.ext->ext_state = VTSP_RINGBACK;
  }
  if (rcv_evt_Open(L) && e->htCall != 0) {
    if (e->dwOldCallStates != LINECALLSTATE_RINGBACK) {
      rcv_evt_CallState(L, e, LINECALLSTATE_RINGBACK, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
      if (ext) rcv_callNotifyandResendState(L.ext, (HTAPICALL)(intptr_t)e->htCall, LINECALLSTATE_RINGBACK, 0);
      VTSP_CALLTBL *q = p;
      rcv_AddressState_Notify(&q, i, L.kind, L.idx);
    }
    rcv_evt_CallInfo(L, p, i, ev);
  }
  if (ext) return rcv_out_FarVirtual(ev, VTSP_RINGBACK, VTSP_RINGBACK);
  return rcv_out_Bridges(*L.brgentrysu, *L.brgtblp, VTSP_RINGBACK, ev);
}

// "0C" step 6.3: the extension's state from what waits on its other keys.
void StateFromOtherKeys(const VTSP_EVLINE &L, DWORD K) {
  const char *order[2];
  if (K == 0) order[0] = "250", order[1] = "251";
  else if (K == 250) order[0] = "000", order[1] = "251";
  else if (K == 251) order[0] = "000", order[1] = "250";
  else return;
  for (const char *k : order) {
    VTSP_CALLTBL *p = First(L);
    DWORD i = 0;
    if (p != nullptr && rcv_find_offeringcall(&p, L.port, k, &i) == 0) {
      L.ext->ext_state = VTSP_OFFERING;
      return;
    }
    p = First(L);
    if (p != nullptr && rcv_find_onholdpendcall(&p, L.port, k, &i) == 0) {
      L.ext->ext_state = VTSP_ONHOLD;
      return;
    }
  }
  L.ext->ext_state = VTSP_DISCONNECTED;
}

// "0C" step 6.6: a call that waited for the transfer goes back on hold.
void TransferGivenUp(const VTSP_EVLINE &L, VTSP_CALLTBL *from, const char *key, const char *item0) {
  VTSP_CALLTBL *p = from;
  DWORD i = 0;
  if (rcv_find_onholdpendcall(&p, L.port, key, &i) != 0) return;
  VTSP_CALLTBLENTRY *h = &p->entry[i];
  if (h->dwCallStates != LINECALLSTATE_ONHOLDPENDTRANSFER) return;
  h->dwOldCallStates = LINECALLSTATE_ONHOLDPENDTRANSFER;
  h->dwCallStates = LINECALLSTATE_ONHOLD;
  const DWORD R = h->dwRelatedCallID;
  if (L.kind == VTSP_EXTK_EXT && R != 0 && rcv_DeleteRelatedCallIDTBL(p, i, R) == 0) {
    h->dwRelatedCallID = 0;
    h->dwChangeMask |= LINECALLINFOSTATE_RELATEDCALLID;
    if (ThirdParty()) PartyLosesId(L, h->dsportno, L.port, R, item0, false);
  }
  rcv_evt_CallState(L, h, LINECALLSTATE_ONHOLD, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
  VTSP_CALLTBL *q = p;
  rcv_AddressState_Notify(&q, i, L.kind, L.idx);
}

int Busy(const VTSP_EVLINE &L, VTSP_EVENTPART *ev) {
  const bool ext = L.kind == VTSP_EXTK_EXT;
  VTSP_EVENTITEM &disc = G_tsp_evt1stbuff.item[4];
  const bool released = disc.len != 0;
  char key[4] = {}, item0[5] = {};
  memcpy(key, ev->keyno, 3);
  // The header of this part is blank: the key is the merged one.
  const DWORD K = rcv_evt_KeyNum(key);
  rcv_evt_Item(ev, 0, item0, sizeof(item0));
  if (ext) {
    memset(L.ext->ext_disport, 0, sizeof(L.ext->ext_disport));
    memcpy(L.ext->ext_disport, item0, 4);
  } else {
    *L.state = released ? VTSP_DISCONNECTED : VTSP_BUSY;
  }
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  if (FindCall(L, key, item0, false, &p, &i) != 0) return -1;
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  e->dwOldAddressID = e->dwAddressID;
  rcv_busy_calltblset(p, i, ev, K);
  bool single = ext && (L.ext->term_kind == 1 || L.ext->term_kind == 3);
  bool conf_key = item0[0] == 'C' && (B().TelType != 2 || single);
  auto keep_key = [&]() {
    memcpy(e->key_no, conf_key ? "000" : key, 3);
    memset(e->dsportno, 0, sizeof(e->dsportno));
    memcpy(e->dsportno, item0, 4);
    rcv_evt_SetTrunk(e, ev);
  };
  const bool open = rcv_evt_Open(L) && e->htCall != 0;
  const HTAPICALL ht = (HTAPICALL)(intptr_t)e->htCall;
  if (!released) {
    const DWORD mode = rcv_out_BusyMode(item0);
    rcv_evt_SetState(e, LINECALLSTATE_BUSY, mode);
    if (ext && e->dwRelatedCallID != 0) rcv_DeleteRelatedCallIDTBL(p, i, e->dwRelatedCallID);
    keep_key();
    if (ext && (K == 0 || K == 250 || K == 251)) L.ext->ext_state = VTSP_BUSY;
    if (open) {
      rcv_evt_CallState(L, e, LINECALLSTATE_BUSY, mode, LINEMEDIAMODE_INTERACTIVEVOICE);
      if (ext) rcv_callNotifyandResendState(L.ext, ht, LINECALLSTATE_BUSY, mode);
      VTSP_CALLTBL *q = p;
      rcv_AddressState_Notify(&q, i, L.kind, L.idx);
      rcv_evt_CallInfo(L, p, i, ev);
    }
    if (ext && ThirdParty() && L.ext->brgtblp != nullptr)
      rcv_bridge_monitor((LONG)L.ext->brgentrysu, L.ext->brgtblp, 0, L.idx, ev);
  } else {
    if (e->dwCallStates == LINECALLSTATE_CONNECTED) {
      disc.len = 1;
      disc.data[0] = '1';
    }
    const DWORD mode = rcv_out_DisconnectMode(disc);
    rcv_evt_SetState(e, LINECALLSTATE_DISCONNECTED, mode);
    keep_key();
    if (ext) {
      StateFromOtherKeys(L, K);
      const DWORD R = e->dwRelatedCallID;
      if (L.ext->ext_state == VTSP_OFFERING && R != 0 && rcv_DeleteRelatedCallIDTBL(p, i, R) == 0) {
        e->dwRelatedCallID = 0;
        e->dwChangeMask |= LINECALLINFOSTATE_RELATEDCALLID;
        if (ThirdParty()) PartyLosesId(L, e->dsportno, e->myportno, R, item0, true);
      }
    }
    if (open) {
      if (!ext || B().outlook_mode != 1) {
        rcv_evt_CallState(L, e, LINECALLSTATE_DISCONNECTED, mode, LINEMEDIAMODE_INTERACTIVEVOICE);
        if (ext) rcv_callNotifyandResendState(L.ext, ht, LINECALLSTATE_DISCONNECTED, mode);
      }
      VTSP_CALLTBL *q = p;
      rcv_AddressState_Notify(&q, i, L.kind, L.idx);
      TransferGivenUp(L, p, key, item0);
    }
  }
  if (ext) return rcv_out_FarVirtual(ev, released ? VTSP_DISCONNECTED : VTSP_BUSY, VTSP_BUSY);
  return rcv_out_Bridges(*L.brgentrysu, *L.brgtblp, VTSP_BUSY, ev);
}

} // namespace

extern "C" int rcv_Event_Ringback1(DWORD, DWORD, DWORD, VTSP_EVENTPART *event) {
  rcv_evt_StoreFirst(event);
  return 0;
}

extern "C" int rcv_Event_Busy1(DWORD, DWORD, DWORD, VTSP_EVENTPART *event) {
  rcv_evt_StoreFirst(event);
  return 0;
}

extern "C" int rcv_Event_Ringback2(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  if (extk_flag == VTSP_EXTK_TRKG) return 0;
  if (!rcv_out_FirstPartOf("RB", event, true)) return -1;
  rcv_evt_Merge(event, false);
  VTSP_EVLINE L;
  if (rcv_evt_Line(extk_flag, extk_idx, &L)) {
    rcv_evt_DialogNotice(L, VTSP_UIMSG_RINGBACK);
    return Ringback(L, event);
  }
  if (extk_flag == VTSP_EXTK_CAPKEY) return rcv_out_CapKey(extk_idx, event, VTSP_RINGBACK) != 0 ? -1 : 0;
  return 0;
}

extern "C" int rcv_Event_Busy2(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  if (extk_flag == VTSP_EXTK_TRKG) return 0;
  if (!rcv_out_FirstPartOf("BS", event, true)) return -1;
  rcv_evt_Merge(event, false);
  VTSP_EVLINE L;
  if (rcv_evt_Line(extk_flag, extk_idx, &L)) return Busy(L, event);
  if (extk_flag == VTSP_EXTK_CAPKEY) return rcv_out_CapKey(extk_idx, event, VTSP_BUSY) != 0 ? -1 : 0;
  return 0;
}
