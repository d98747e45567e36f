// Dial tone and dialling: "DT" finds or makes the call entry of an outgoing
// call (made by a request, a consultation leg, a call going on, or a call
// picked up at the telephone) and "DL" moves the line's active call on to
// dialling. The helpers at the end (the call a request handle names, the
// bearer and hold-kind codes, a virtual extension named as far end) serve
// the other outgoing-call events as well.
#include "event_outgoing.h"

#include <cstdio>
#include <cstring>

namespace {

const VTSP_BASTBL &B() { return *G_tsp_bastblp; }
bool ThirdParty() { return B().tsp_mode == VTSP_MODE_3RDPARTY; }
VTSP_CALLTBL *First(const VTSP_EVLINE &L) { return L.call->calltbl_num != 0 ? L.call->calltblp : nullptr; }

// The key a conference consultation leg is kept on: "000" unless the
// terminal is a multi-function key phone.
void DialToneKeyRule(const VTSP_EVLINE &L, const char *evkey, char *key) {
  bool keyphone = B().TelType == 2 && (L.kind != VTSP_EXTK_EXT || (L.ext->term_kind != 1 && L.ext->term_kind != 3));
  memcpy(key, keyphone ? evkey : "000", 3);
  key[3] = '\0';
}

// The entry of a handle stored in one of the call's links (consultation or
// conference call); it must be a call of this line as well.
int ByLink(const VTSP_EVLINE &L, LONGLONG link, VTSP_CALLTBL **p, DWORD *i) {
  return rcv_out_CallOfHandle(L, (VTSP_CALLHNDL)(DWORD)link, p, i, "dial tone link");
}

// Step 4 with item 2: the call the request made, or the leg its links name.
int ByRequest(const VTSP_EVLINE &L, const VTSP_EVENTPART *ev, VTSP_CALLTBL **p, DWORD *i, bool *keyrule) {
  const VTSP_EVENTITEM &h = ev->item[2];
  VTSP_CALLHNDL hd = 0;
  if (h.len != sizeof(hd)) {
    rcv_SetErr(VTSP_ERR_RCV_PORT, h.len, "%s %d  dial tone call handle length=%u ", __FILE__, __LINE__,
               (unsigned)h.len);
    return -1;
  }
  memcpy(&hd, h.data, sizeof(hd));
  if (rcv_out_CallOfHandle(L, hd, p, i, "dial tone") != 0) return -1;
  VTSP_CALLTBLENTRY *e = &(*p)->entry[*i];
  // The dial tone overtook the PBX's answer to the make call: the request
  // is completed here, once. The entry keeps its pending kind so that the
  // answer still finds it, and completes nothing as the marker is gone.
  if (e->callreq_state == PBRQMAKECALL && e->dwCallStates == DRBTSP_MKCALL) rcv_evt_Complete(e->dwRequestID, 0);
  const DWORD s = e->dwCallStates;
  const bool ext = L.kind == VTSP_EXTK_EXT;
  if (s == LINECALLSTATE_CONFERENCED && ext) {
    *keyrule = true;
    return ByLink(L, e->hdConsultCall, p, i);
  }
  if (s == DRBTSP_MKCALL || s == DRBTSP_PKUP || s == DRBTSP_UPARK) return 0;
  if (s == DRBTSP_CONSULT && !ext) return 0;
  if (e->hdConsultCall != 0) return ByLink(L, e->hdConsultCall, p, i);
  if (e->hdConfCall != 0) {
    *keyrule = true;
    return ByLink(L, e->hdConfCall, p, i);
  }
  // A dial tone repeated for a call past its marker, with no leg to lead
  // to: the call itself, while it is still at its dial tone or dialling.
  // Any other call does not hear dial tone itself: the handle is the one a
  // transfer or conference request named, and the leg it made has ended
  // (the request timed out, say). Taking the call the request was made on
  // would turn a talking or held call into one at dial tone with nobody.
  if (s == LINECALLSTATE_DIALTONE || s == LINECALLSTATE_DIALING) return 0;
  rcv_SetErr(VTSP_ERR_CALLHNDL, 0, "%s %d  dial tone call handle 0x%08x leads to no call of port %s ", __FILE__,
             __LINE__, hd, L.port);
  return -1;
}

int CapKey(DWORD idx, const VTSP_EVENTPART *ev, DWORD code) {
  if (G_tsp_capkeytblp == nullptr || idx >= B().capkey_portnum) return 0;
  VTSP_CAPKEYTBL *c = &G_tsp_capkeytblp[idx];
  c->capkey_state = code;
  memset(c->trk_port, 0, sizeof(c->trk_port));
  rcv_evt_Item(ev, 0, c->trk_port, sizeof(c->trk_port));
  memset(c->use_port, 0, sizeof(c->use_port));
  memcpy(c->use_port, ev->dsport, 4);
  return rcv_out_Bridges(c->brgentrysu, c->brgtblp, (LONG)code, ev);
}

int Dialtone(const VTSP_EVLINE &L, VTSP_EVENTPART *ev) {
  char evkey[4] = {};
  memcpy(evkey, ev->keyno, 3);
  const DWORD K = rcv_evt_KeyNum(evkey);
  const bool ext = L.kind == VTSP_EXTK_EXT;
  if (ext && (L.ext->ext_state == 11 || L.ext->ext_state == 12)) return 0;
  if (!ext) *L.state = VTSP_DIALTONE;

  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  bool keyrule = false, continuing = false, announced = false;
  if (ev->item[2].len != 0) {
    if (ByRequest(L, ev, &p, &i, &keyrule) != 0) return -1;
  } else {
    p = First(L);
    int marked = p == nullptr ? -1 : ext ? rcv_find_confcall(&p, &i) : rcv_find_consultcall(&p, &i);
    if (marked == 0) {
      keyrule = true;
    } else if (rcv_evt_Active(L, &p, &i) == 0) {
      continuing = true;
      VTSP_CALLTBLENTRY *e = &p->entry[i];
      memcpy(G_zen_keyno, e->key_no, 3);
      G_zen_keyno[3] = '\0';
      const DWORD s = e->dwCallStates;
      if (ext && (s == LINECALLSTATE_DIALTONE || s == LINECALLSTATE_DIALING || s == LINECALLSTATE_RINGBACK) &&
          strncmp(e->key_no, evkey, 3) != 0) {
        char old[4] = {};
        memcpy(old, e->key_no, 3);
        DWORD ok = rcv_evt_KeyNum(old);
        if (ok == 0) L.ext->ext_state = VTSP_IDLE;
        else if (VTSP_KEYTBL *r = rcv_evt_KeyRow(L.ext, ok)) r->key_state = VTSP_IDLE;
      }
    } else {
      if (rcv_evt_MakeCall(L, &p, &i) != 0) return -1;
      if (rcv_evt_Open(L)) {
        int a = rcv_evt_Announce(L, &p->entry[i]);
        if (a < 0) return -1;
        // The announcement tells NUMCALLS right behind LINE_NEWCALL.
        announced = a == VTSP_ANNOUNCE_DONE;
      }
    }
  }
  VTSP_CALLTBLENTRY *e = &p->entry[i];

  // Steps 5 and 6.
  char key[4] = {};
  if (keyrule) DialToneKeyRule(L, evkey, key);
  else memcpy(key, evkey, 3);
  e->dwOldAddressID = e->dwAddressID;
  rcv_dialtone_calltblset(p, i, (VTSP_CALLHNDL)(DWORD)e->hdCall, (HTAPICALL)(intptr_t)e->htCall, ev,
                          rcv_evt_KeyNum(key));
  memcpy(e->key_no, key, 3);
  const DWORD mode = e->dsportno[0] != '\0' ? LINEDIALTONEMODE_EXTERNAL : LINEDIALTONEMODE_INTERNAL;
  rcv_evt_SetState(e, LINECALLSTATE_DIALTONE, mode);

  // Step 7 and 8.
  if (ext) {
    if (VTSP_KEYTBL *r = rcv_evt_KeyRow(L.ext, K)) r->key_state = VTSP_DIALTONE;
    if (ThirdParty() && L.ext->brgtblp != nullptr) rcv_bridge_monitor((LONG)L.ext->brgentrysu, L.ext->brgtblp, 0, L.idx, ev);
  }
  rcv_evt_SetTrunk(e, ev);
  if (ext) {
    L.ext->ext_state = VTSP_DIALTONE;
  } else {
    char i0[5] = {};
    rcv_evt_Item(ev, 0, i0, sizeof(i0));
    DWORD k = 0, r = 0;
    if (i0[0] == 'E' && rcv_evt_PortRow(i0, &k, &r) && k == VTSP_EXTK_EXT) {
      memset(e->callerID.number, 0, sizeof(e->callerID.number));
      snprintf(e->callerID.number, sizeof(e->callerID.number), "%s", G_tsp_exttblp[r].ext_number);
      e->callerID.dwFlags = LINECALLPARTYID_ADDRESS;
      e->dwChangeMask |= LINECALLINFOSTATE_CALLERID;
    }
  }

  // Step 9: a consultation leg joins the call that waits for it.
  if (!continuing && L.kind != VTSP_EXTK_VEXT) {
    VTSP_CALLTBL *q = p;
    DWORD qi = 0;
    if (rcv_find_onholdpendcall2(&q, &qi) == 0) {
      DWORD R = q->entry[qi].dwRelatedCallID;
      if (R != 0 && rcv_InsertRelatedCallIDTBL(p, i, R) == 0) {
        e->dwRelatedCallID = R;
        e->dwChangeMask |= LINECALLINFOSTATE_RELATEDCALLID;
      }
    }
  }

  // Step 10.
  if (rcv_evt_Open(L)) {
    if (!announced) rcv_evt_LineDevState(L, LINEDEVSTATE_NUMCALLS);
    if (ext) e->dwChangeMask |= LINECALLINFOSTATE_DEVSPECIFIC;
    if (e->htCall != 0) {
      if (e->dwOldCallStates != LINECALLSTATE_DIALTONE) {
        rcv_evt_CallState(L, e, LINECALLSTATE_DIALTONE, mode, LINEMEDIAMODE_INTERACTIVEVOICE);
        if (ext) rcv_callNotifyandResendState(L.ext, (HTAPICALL)(intptr_t)e->htCall, LINECALLSTATE_DIALTONE, mode);
        VTSP_CALLTBL *q = p;
        rcv_AddressState_Notify(&q, i, L.kind, L.idx);
      }
      rcv_evt_CallInfo(L, p, i, ev);
    }
  }

  // Step 11.
  if (ext) return rcv_out_FarVirtual(ev, VTSP_DIALTONE, VTSP_DIALTONE);
  return rcv_out_Bridges(*L.brgentrysu, *L.brgtblp, VTSP_DIALTONE, ev);
}

int Dialing(const VTSP_EVLINE &L, VTSP_EVENTPART *ev) {
  const bool ext = L.kind == VTSP_EXTK_EXT;
  char i0[5] = {};
  rcv_evt_Item(ev, 0, i0, sizeof(i0));
  if (ext) {
    memset(L.ext->ext_disport, 0, sizeof(L.ext->ext_disport));
    memcpy(L.ext->ext_disport, i0, 4);
  } else {
    *L.state = VTSP_DIALING;
  }
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  if (rcv_evt_Active(L, &p, &i) != 0) return -1;
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  e->dwChangeMask = 0;
  rcv_evt_SetState(e, LINECALLSTATE_DIALING, 0);
  memcpy(e->key_no, ev->keyno, 3);
  memset(e->dsportno, 0, sizeof(e->dsportno));
  memcpy(e->dsportno, i0, 4);
  if (ev->item[1].len != 0) {
    DWORD bm = 0;
    if (rcv_out_Bearer(ev->item[1].data[0], &bm)) {
      if (bm != e->dwBearerMode) e->dwChangeMask |= LINECALLINFOSTATE_BEARERMODE;
      e->dwBearerMode = bm;
    }
  }
  rcv_evt_SetTrunk(e, ev);
  if (ev->item[2].len != 0) {
    // The dialled number is cut to the field; the PBX may send more.
    memset(e->calledID.number, 0, sizeof(e->calledID.number));
    rcv_evt_Item(ev, 2, e->calledID.number, sizeof(e->calledID.number));
    e->calledID.dwFlags = LINECALLPARTYID_ADDRESS;
    e->dwChangeMask |= LINECALLINFOSTATE_CALLEDID;
  }
  if (ext) {
    char key[4] = {};
    memcpy(key, ev->keyno, 3);
    if (VTSP_KEYTBL *r = rcv_evt_KeyRow(L.ext, rcv_evt_KeyNum(key))) r->key_state = VTSP_DIALING;
    if (ThirdParty() && L.ext->brgtblp != nullptr) rcv_bridge_monitor((LONG)L.ext->brgentrysu, L.ext->brgtblp, 0, L.idx, ev);
    L.ext->ext_state = VTSP_DIALING;
  }
  if (rcv_evt_Open(L) && e->htCall != 0) {
    rcv_evt_CallState(L, e, LINECALLSTATE_DIALING, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
    if (ext) rcv_callNotifyandResendState(L.ext, (HTAPICALL)(intptr_t)e->htCall, LINECALLSTATE_DIALING, 0);
    VTSP_CALLTBL *q = p;
    rcv_AddressState_Notify(&q, i, L.kind, L.idx);
    rcv_evt_CallInfo(L, p, i, ev);
  }
  if (ext) return rcv_out_FarVirtual(ev, VTSP_DIALING, VTSP_DIALING);
  return rcv_out_Bridges(*L.brgentrysu, *L.brgtblp, VTSP_DIALING, ev);
}

} // namespace

// ---------------------------------------------------------------------------
// Shared helpers of the outgoing-call events.

int rcv_out_CallOfHandle(const VTSP_EVLINE &L, VTSP_CALLHNDL hd, VTSP_CALLTBL **p, DWORD *i, const char *what) {
  if (rcv_calltbl_eventcall(L.call, L.port, hd, p, i) == 0) return 0;
  rcv_SetErr(G_tsp_rcverrcode, G_tsp_rcverrdetail, "%s %d  %s call handle 0x%08x names no call of port %s ", __FILE__,
             __LINE__, what, hd, L.port);
  return -1;
}

bool rcv_out_Bearer(BYTE code, DWORD *mode) {
  switch (code) {
  case 0x00: *mode = LINEBEARERMODE_SPEECH; return true;
  case 0x08: *mode = LINEBEARERMODE_DATA; return true;
  case 0x10: *mode = LINEBEARERMODE_VOICE; return true;
  default: return false;
  }
}

bool rcv_out_HoldKind(const VTSP_EVENTITEM &it, DWORD *kind) {
  if (it.len == 0) return false;
  if (it.data[0] == '0') *kind = 2;
  else if (it.data[0] == '1') *kind = 1;
  else return false;
  return true;
}

DWORD rcv_out_BusyMode(const char *item0) {
  if (item0[0] == 'E') return LINEBUSYMODE_STATION;
  if (item0[0] == 'T') return LINEBUSYMODE_TRUNK;
  return LINEBUSYMODE_UNKNOWN;
}

DWORD rcv_out_DisconnectMode(const VTSP_EVENTITEM &reason) {
  if (reason.len == 0) return LINEDISCONNECTMODE_UNKNOWN;
  switch (reason.data[0]) {
  case '1': return LINEDISCONNECTMODE_NORMAL;
  case '2': return LINEDISCONNECTMODE_REJECT;
  case '3': return LINEDISCONNECTMODE_BADADDRESS;
  default: return LINEDISCONNECTMODE_UNKNOWN;
  }
}

int rcv_out_Bridges(DWORD rows, VTSP_BRGTBL *brg, LONG code, const VTSP_EVENTPART *ev) {
  if (brg == nullptr || rows == 0) return 0;
  return rcv_bridge_statechange((LONG)rows, brg, code, ev);
}

int rcv_out_FarVirtual(const VTSP_EVENTPART *ev, DWORD state, LONG code) {
  char far[5] = {};
  memcpy(far, ev->dsport, 4);
  DWORD k = 0, r = 0;
  if (rcv_evt_Blank(far) || !rcv_evt_PortRow(far, &k, &r) || k != VTSP_EXTK_VEXT) return 0;
  VTSP_VEXTTBL *v = &G_tsp_vexttblp[r];
  char conn[sizeof(v->connportno)] = {};
  rcv_evt_Item(ev, 0, conn, sizeof(conn));
  rcv_evt_VextState(v, state, conn);
  return rcv_out_Bridges(v->brgentrysu, v->brgtblp, code, ev) != 0 ? -1 : 0;
}

int rcv_out_CapKey(DWORD idx, const VTSP_EVENTPART *ev, DWORD code) { return CapKey(idx, ev, code); }

bool rcv_out_FirstPartOf(const char *code, const VTSP_EVENTPART *last, bool same_port) {
  const VTSP_EVENTPART &f = G_tsp_evt1stbuff;
  if (f.code[0] == code[0] && f.code[1] == code[1] && (!same_port || memcmp(f.myport, last->myport, 4) == 0))
    return true;
  char got[3] = {f.code[0], f.code[1], 0}, fp[5] = {}, lp[5] = {};
  memcpy(fp, f.myport, 4);
  memcpy(lp, last->myport, 4);
  rcv_SetErr(VTSP_ERR_RCV_CODE, 0, "%s %d  last part %.2s of port %s without its first part %s (kept %s of %s) ",
             __FILE__, __LINE__, last->code, lp, code, got, fp);
  return false;
}

extern "C" int rcv_Event_Dialtone1(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  VTSP_EVLINE L;
  const bool line = rcv_evt_Line(extk_flag, extk_idx, &L);
  if (line) rcv_evt_DialogNotice(L, VTSP_UIMSG_DIALTONE);
  memset(G_zen_keyno, 0, sizeof(G_zen_keyno));
  if (line) return Dialtone(L, event);
  if (extk_flag == VTSP_EXTK_CAPKEY) return CapKey(extk_idx, event, VTSP_DIALTONE) != 0 ? -1 : 0;
  return 0;
}

extern "C" int rcv_Event_Dialing(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  VTSP_EVLINE L;
  if (rcv_evt_Line(extk_flag, extk_idx, &L)) return Dialing(L, event);
  if (extk_flag == VTSP_EXTK_CAPKEY) return CapKey(extk_idx, event, VTSP_DIALING) != 0 ? -1 : 0;
  return 0;
}
