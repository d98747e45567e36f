// "ST": the port puts its call aside for a transfer (or a conference the PBX
// builds the same way) and hears dial tone for the consultation call. The
// call waits ONHOLDPENDTRANSFER with a new related call ID that its far
// party shares; a setup-conference or conference request the event
// overtakes is completed here, once.
#include "event_outgoing.h"
#include "transfer_calls.h"

#include <cstdio>
#include <cstring>

namespace {

const VTSP_BASTBL &B() { return *G_tsp_bastblp; }
bool ThirdParty() { return B().tsp_mode == VTSP_MODE_3RDPARTY; }

// Step 3, TelType-2 terminal: keys 250 and 251, then the keys in turn.
// Without a far-end port only the call talking with the party there is
// the one put aside: the PBX accepted the setup transfer and gives dial
// tone, so leaving the call talking would keep it CONNECTED for good.
int KeyPhoneCall(const VTSP_EVLINE &L, const char *item0, const char *far, VTSP_CALLTBL **p, DWORD *i) {
  for (const char *k : {"250", "251"}) {
    *p = rcv_evt::First(L);
    if (*p != nullptr && rcv_calltbl_search2(p, L.port, k, item0, i) == 0) return 0;
  }
  const bool nofar = rcv_evt_Blank(far);
  for (int n = 0; n <= 164; n++) {
    char k[8];
    snprintf(k, sizeof(k), "%03d", n);
    *p = rcv_evt::First(L);
    if (*p == nullptr || rcv_calltbl_search2(p, L.port, k, item0, i) != 0) continue;
    if (!nofar) return 0;
    const VTSP_CALLTBLENTRY *e = &(*p)->entry[*i];
    if (e->dwCallStates == LINECALLSTATE_CONNECTED && rcv_evt_Blank(e->kaso_portnum) && !rcv_evt_Placeholder(e))
      return 0;
  }
  return -1;
}

// Step 3, other extensions: the key, key 250 for 251, the active call
// talking to item 0.
int ExtensionCall(const VTSP_EVLINE &L, const char *key, DWORD K, const char *item0, VTSP_CALLTBL **p, DWORD *i) {
  *p = rcv_evt::First(L);
  if (*p == nullptr) return -1;
  if (rcv_calltbl_search2(p, L.port, key, item0, i) == 0) return 0;
  *p = rcv_evt::First(L);
  if (K == 251 && rcv_calltbl_search2(p, L.port, "250", item0, i) == 0) return 0;
  if (rcv_evt_Active(L, p, i) != 0) return -1;
  const VTSP_CALLTBLENTRY *e = &(*p)->entry[*i];
  if (rcv_evt_Placeholder(e) || e->dwCallStates != LINECALLSTATE_CONNECTED || strncmp(e->dsportno, item0, 4) != 0)
    return -1;
  return 0;
}

// Step 4: a conference request this event overtook ends now, once.
int Overtaken(const VTSP_EVLINE &L, VTSP_CALLTBLENTRY *t) {
  if (t->hdConfCall == 0) return 0;
  if (rcv_xfer_Kind(t) == PBRQSETUPCONFERENCE) {
    rcv_xfer_CompleteOnce(L, t->dwRequestID, 0);
    return 0;
  }
  VTSP_CALLTBL *xp = nullptr;
  DWORD xi = 0;
  if (rcv_xfer_Linked(L, t->hdConfCall, &xp, &xi, "rcv_Event_SetupTransfer hdConfCall") != 0) return -1;
  VTSP_CALLTBLENTRY *x = &xp->entry[xi];
  if (rcv_xfer_Kind(x) == PBRQCONFERENCE) rcv_xfer_CompleteOnce(L, x->dwRequestID, 0);
  return 0;
}

// The far party's bridged rows are other lines: they learn the ID once the
// far party's lock is given back, so the receive thread holds its own line
// and one row at a time, never a third line. A failure there skips only
// this step.
void BridgedRowsJoin(DWORD rows, VTSP_BRGTBL *brg, const char *evport, const char *item0, DWORD R) {
  if (brg == nullptr) return;
  const VTSP_ERRCODE code = G_tsp_rcverrcode;
  const DWORD detail = G_tsp_rcverrdetail;
  rcv_bridge_RelatedIDChange((LONG)rows, brg, evport, item0, R);
  G_tsp_rcverrcode = code;
  G_tsp_rcverrdetail = detail;
}

// Step 6.3: the far party's call takes the ID too, under its line's lock.
void FarPartyJoins(const VTSP_EVLINE &L, const char *item0, DWORD R) {
  DWORD k = 0, r = 0;
  VTSP_EVLINE P;
  if (!rcv_evt_PortRow(item0, &k, &r) || !rcv_evt_Line(k, r, &P) || rcv_evt::First(P) == nullptr) return;
  const bool own = strncmp(P.port, L.port, 4) == 0;
  if (!own && !rcv_evt_Lock(P.port)) {
    G_tsp_rcverrcode = 0;  // the far party keeps no ID: only this step is skipped
    return;
  }
  VTSP_CALLTBL *pp = rcv_evt::First(P);
  DWORD pi = 0;
  char key[4] = {};
  bool joined = false;
  if (rcv_calltbl_search2_nonkey(&pp, item0, key, L.port, &pi) == 0 && rcv_InsertRelatedCallIDTBL(pp, pi, R) == 0) {
    VTSP_CALLTBLENTRY *f = &pp->entry[pi];
    f->dwRelatedCallID = R;
    if (rcv_evt_Open(P) && f->htCall != 0)
      (*P.proc)(*P.htLine, (HTAPICALL)(intptr_t)f->htCall, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
    joined = k == VTSP_EXTK_TRK;
  }
  G_tsp_rcverrcode = 0;
  G_tsp_rcverrdetail = 0;
  if (!own) rcv_evt_Unlock(P.port);
  if (joined) BridgedRowsJoin(P.trk->brgentrysu, P.trk->brgtblp, L.port, item0, R);
}

void NewRelatedId(const VTSP_EVLINE &L, VTSP_CALLTBL *p, DWORD i, const char *item0, VTSP_EVENTPART *ev) {
  VTSP_CALLTBLENTRY *t = &p->entry[i];
  if (t->dwRelatedCallID != 0) return;
  const DWORD R = rcv_NewRelatedCallID();
  if (R == 0 || rcv_InsertRelatedCallIDTBL(p, i, R) != 0) return;
  t->dwRelatedCallID = R;
  if (rcv_evt_Open(L)) {
    // The new ID alone: bits of earlier events were told with them.
    t->dwChangeMask = LINECALLINFOSTATE_RELATEDCALLID;
    rcv_evt_CallInfo(L, p, i, ev);
  }
  if (ThirdParty()) {
    FarPartyJoins(L, item0, R);
  } else if (B().brigeMode == 1) {
    DWORD k = 0, r = 0;
    if (rcv_evt_PortRow(item0, &k, &r)) {
      if (k == VTSP_EXTK_TRK && G_tsp_trktblp[r].brgtblp != nullptr)
        rcv_bridge_RelatedIDChange((LONG)G_tsp_trktblp[r].brgentrysu, G_tsp_trktblp[r].brgtblp, L.port, item0, R);
      else if (k == VTSP_EXTK_VEXT && G_tsp_vexttblp[r].brgtblp != nullptr)
        rcv_bridge_RelatedIDChange((LONG)G_tsp_vexttblp[r].brgentrysu, G_tsp_vexttblp[r].brgtblp, L.port, item0, R);
    }
  }
}

// Step 13: a virtual extension named as far end shares the ID and hears
// dial tone.
int FarVirtual(const VTSP_EVLINE &L, const VTSP_EVENTPART *ev, const VTSP_CALLTBLENTRY *t, const char *item0) {
  char far[5] = {};
  memcpy(far, ev->dsport, 4);
  DWORD k = 0, r = 0;
  VTSP_EVLINE V;
  if (rcv_evt_Blank(far) || !rcv_evt_PortRow(far, &k, &r) || k != VTSP_EXTK_VEXT || !rcv_evt_Line(k, r, &V)) return 0;
  if (t->dwRelatedCallID != 0 && rcv_evt::First(V) != nullptr && rcv_evt_Lock(V.port)) {
    VTSP_CALLTBL *vp = rcv_evt::First(V);
    DWORD vi = 0;
    char key[4] = {};
    bool joined = false;
    if (rcv_calltbl_search2_nonkey(&vp, far, key, L.port, &vi) == 0 &&
        rcv_InsertRelatedCallIDTBL(vp, vi, t->dwRelatedCallID) == 0) {
      VTSP_CALLTBLENTRY *v = &vp->entry[vi];
      v->dwRelatedCallID = t->dwRelatedCallID;
      if (rcv_evt_Open(V) && v->htCall != 0)
        (*V.proc)(*V.htLine, (HTAPICALL)(intptr_t)v->htCall, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID, 0, 0);
      joined = true;
    }
    G_tsp_rcverrcode = 0;
    G_tsp_rcverrdetail = 0;
    rcv_evt_Unlock(V.port);
    if (joined) BridgedRowsJoin(V.vext->brgentrysu, V.vext->brgtblp, L.port, item0, t->dwRelatedCallID);
  }
  return rcv_out_FarVirtual(ev, VTSP_DIALTONE, VTSP_ONHOLDPENDTRANSFER);
}

int Extension(const VTSP_EVLINE &L, VTSP_EVENTPART *ev, DWORD K) {
  VTSP_EXTTBL *x = L.ext;
  if (x->ext_state == 11 || x->ext_state == 12) return 0;
  char key[4] = {}, item0[5] = {}, far[5] = {};
  memcpy(key, ev->keyno, 3);
  memcpy(far, ev->dsport, 4);
  rcv_evt_Item(ev, 0, item0, sizeof(item0));
  memset(x->ext_disport, 0, sizeof(x->ext_disport));
  memcpy(x->ext_disport, item0, 4);
  const bool keyphone = rcv_evt::KeyPhone(x);
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  DWORD keynum = K;
  if (keyphone) {
    if (KeyPhoneCall(L, item0, far, &p, &i) != 0) return -1;
    memcpy(p->entry[i].key_no, key, 3);
    keynum = rcv_evt_KeyNum(key);
  } else if (ExtensionCall(L, key, K, item0, &p, &i) != 0) {
    return -1;
  }
  G_tsp_rcverrcode = 0;
  VTSP_CALLTBLENTRY *t = &p->entry[i];
  if (Overtaken(L, t) != 0) return -1;
  rcv_evt_SetState(t, LINECALLSTATE_ONHOLDPENDTRANSFER, t->dwCallStateMode);
  NewRelatedId(L, p, i, item0, ev);
  rcv_evt_SetTrunk(t, ev);
  if (VTSP_KEYTBL *kr = rcv_evt_KeyRow(x, keynum)) kr->key_state = VTSP_ONHOLDPENDTRANSFER;
  if (ThirdParty() && x->brgtblp != nullptr) rcv_bridge_monitor((LONG)x->brgentrysu, x->brgtblp, 0, L.idx, ev);
  DWORD kind = t->dwHoldKind;
  rcv_out_HoldKind(ev->item[1], &kind);
  t->dwHoldKind = kind;
  t->dwCallStateMode = kind;
  x->ext_state = VTSP_DIALTONE;
  if (rcv_evt_Open(L) && t->htCall != 0) {
    rcv_evt_CallState(L, t, LINECALLSTATE_ONHOLDPENDTRANSFER, kind, LINEMEDIAMODE_INTERACTIVEVOICE);
    rcv_callNotifyandResendState(x, (HTAPICALL)(intptr_t)t->htCall, LINECALLSTATE_ONHOLDPENDTRANSFER, kind);
    VTSP_CALLTBL *q = p;
    rcv_AddressState_Notify(&q, i, L.kind, L.idx);
  }
  return FarVirtual(L, ev, t, item0);
}

int Trunk(const VTSP_EVLINE &L, VTSP_EVENTPART *ev) {
  *L.state = VTSP_DIALTONE;
  char key[4] = {}, item0[5] = {};
  memcpy(key, ev->keyno, 3);
  rcv_evt_Item(ev, 0, item0, sizeof(item0));
  VTSP_CALLTBL *p = rcv_evt::First(L);
  DWORD i = 0;
  if (p == nullptr || rcv_calltbl_search2(&p, L.port, key, item0, &i) != 0) return -1;
  VTSP_CALLTBLENTRY *t = &p->entry[i];
  if (Overtaken(L, t) != 0) return -1;
  rcv_evt_SetState(t, LINECALLSTATE_ONHOLDPENDTRANSFER, t->dwCallStateMode);
  if (rcv_evt_Open(L)) {
    t->dwHoldKind = 1;
    t->dwCallStateMode = 1;
    if (t->htCall != 0) {
      rcv_evt_CallState(L, t, LINECALLSTATE_ONHOLDPENDTRANSFER, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
      VTSP_CALLTBL *q = p;
      rcv_AddressState_Notify(&q, i, L.kind, L.idx);
    }
  }
  return rcv_out_Bridges(*L.brgentrysu, *L.brgtblp, VTSP_ONHOLDPENDTRANSFER, ev);
}

} // namespace

extern "C" int rcv_Event_SetupTransfer(DWORD extk_flag, DWORD extk_idx, DWORD key_no, VTSP_EVENTPART *event) {
  VTSP_EVLINE L;
  if (extk_flag == VTSP_EXTK_CAPKEY) {
    if (G_tsp_capkeytblp == nullptr || extk_idx >= B().capkey_portnum) return 0;
    int rc = rcv_out_CapKey(extk_idx, event, VTSP_ONHOLDPENDTRANSFER);  // its texts and bridged keys
    G_tsp_capkeytblp[extk_idx].capkey_state = VTSP_DIALTONE;
    return rc != 0 ? -1 : 0;
  }
  if (!rcv_evt_Line(extk_flag, extk_idx, &L)) return 0;
  if (extk_flag == VTSP_EXTK_EXT) return Extension(L, event, key_no);
  if (extk_flag == VTSP_EXTK_TRK) return Trunk(L, event);
  return 0;
}
