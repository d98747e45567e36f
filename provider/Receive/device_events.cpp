// Per-port events that are not the progress of an ordinary call: the paging
// system ("38"), a tone detected on a call ("2D"), a sound played to a call
// ("2E"), the terminal ("2F") and a call in an unknown state, among them the
// call-back of a pickup or unpark with call-back ("36"). The dispatcher holds
// the "LINE" lock of the event's port.
#include "call_events.h"
#include "device_events.h"

#include <cstdio>
#include <cstring>

namespace {

VTSP_CALLTBL *First(const VTSP_EVLINE &L) { return L.call->calltbl_num != 0 ? L.call->calltblp : nullptr; }

BYTE FirstByte(const VTSP_EVENTPART *ev, int i) { return ev->item[i].len != 0 ? ev->item[i].data[0] : 0; }

// The port text of item i: at most four characters, NUL-ended.
void Port4(char *dst, const VTSP_EVENTPART *ev, int i) {
  memset(dst, 0, 5);
  rcv_evt_Item(ev, i, dst, 5);
}

void Key3(const VTSP_EVENTPART *ev, char *key4) {
  memcpy(key4, ev->keyno, 3);
  key4[3] = '\0';
}

HTAPICALL Ht(const VTSP_CALLTBLENTRY *e) { return (HTAPICALL)(intptr_t)e->htCall; }

// A CAP key's state and connected trunk from the event, passed to the
// extensions whose keys show it.
int CapKey(DWORD idx, const VTSP_EVENTPART *ev, DWORD state, LONG code, const char *name) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (G_tsp_capkeytblp == nullptr || idx >= b->capkey_portnum) return 0;
  VTSP_CAPKEYTBL &k = G_tsp_capkeytblp[idx];
  k.capkey_state = state;
  Port4(k.trk_port, ev, 0);
  if (k.brgtblp == nullptr || k.brgentrysu == 0) return 0;
  rcv_ErrLog(VTSP_ERR_STS_INFORMATION, 0, "CapKey %s brgtblp[0x%08x]", name, (unsigned)(uintptr_t)k.brgtblp);
  if (rcv_bridge_statechange((LONG)k.brgentrysu, k.brgtblp, code, ev) != 0) {
    rcv_SetErr(VTSP_ERR_RCV_PORT, 0, "%s NG End  ブリッジ先内線のキー情報状態変更不正", name);
    return -1;
  }
  return 0;
}

// The call of the event's own port and key; -1 (error record filled) when
// there is none.
int Search(const VTSP_EVLINE &L, const VTSP_EVENTPART *ev, const char *name, VTSP_CALLTBL **page, DWORD *idx) {
  char key[4];
  Key3(ev, key);
  VTSP_CALLTBL *p = First(L);
  if (p == nullptr || rcv_calltbl_search(&p, L.port, key, idx) != 0) {
    rcv_SetErr(VTSP_ERR_CALLSEARCH, 0, "%s NG End  rcv_calltbl_search", name);
    return -1;
  }
  *page = p;
  return 0;
}

// A line the event finds closed: told in the log, nothing else.
void Closed(const char *name, const VTSP_EVLINE &L, const char *what = "exno") {
  rcv_ErrLog(VTSP_ERR_STS_INFORMATION, 0, "%s ラインオープン状態でない %s=%s", name, what, L.port);
}

// Port kinds the PBX never names for an event.
bool NeverHere(const char *name, DWORD extk_flag) {
  if (extk_flag == VTSP_EXTK_VEXT) rcv_ErrLog(VTSP_ERR_STS_INFORMATION, 0, "%s 仮想内線 ここに来るのか", name);
  else if (extk_flag == VTSP_EXTK_TRKG) rcv_ErrLog(VTSP_ERR_STS_INFORMATION, 0, "%s トランクグループ ここに来るのか", name);
  else return false;
  return true;
}

} // namespace

// ---------------------------------------------------------------------------
// "38"

extern "C" int rcv_Event_PagingSystem(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  if (extk_flag == VTSP_EXTK_CAPKEY)
    return CapKey(extk_idx, event, 30, 30, "rcv_Event_PagingSystem");
  if (NeverHere("rcv_Event_PagingSystem", extk_flag)) return 0;
  if (extk_flag != VTSP_EXTK_EXT && extk_flag != VTSP_EXTK_TRK) return 0;
  VTSP_EVLINE L;
  if (!rcv_evt_Line(extk_flag, extk_idx, &L)) return 0;
  if (!rcv_evt_Open(L)) {
    Closed("rcv_Event_PagingSystem", L, extk_flag == VTSP_EXTK_TRK ? "trkno" : "exno");
    return 0;
  }
  rcv_evt_LineDevState(L, LINEDEVSTATE_DEVSPECIFIC);
  (*L.proc)(*L.htLine, nullptr, LINE_DEVSPECIFIC, VTSP_DEVSPEC_PAGING, 0, FirstByte(event, 0));
  return 0;
}

// ---------------------------------------------------------------------------
// "2D"

extern "C" int rcv_Event_Tone(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  if (NeverHere("rcv_Event_Tone", extk_flag)) return 0;
  if (extk_flag != VTSP_EXTK_EXT && extk_flag != VTSP_EXTK_TRK) return 0;
  VTSP_EVLINE L;
  if (!rcv_evt_Line(extk_flag, extk_idx, &L)) return 0;
  if (!rcv_evt_Open(L)) {
    Closed("rcv_Event_Tone", L);
    return 0;
  }
  VTSP_CALLTBL *page;
  DWORD idx = 0;
  char key[4];
  Key3(event, key);
  if (rcv_evt_KeyNum(key) == 0 && strcmp(key, "000") != 0) {
    // The PBX sends this event without a key: the call is the line's call
    // with the party the tone was heard from.
    char other[5];
    Port4(other, event, 0);
    page = First(L);
    if (other[0] == '\0' || page == nullptr || rcv_calltbl_search2_port(&page, L.port, other, &idx) != 0 ||
        page->entry[idx].dwCallStates == LINECALLSTATE_IDLE) {
      rcv_SetErr(VTSP_ERR_CALLSEARCH, 0, "rcv_Event_Tone NG End  rcv_calltbl_search");
      return -1;
    }
  } else if (Search(L, event, "rcv_Event_Tone", &page, &idx) != 0) {
    return -1;
  }
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  if (extk_flag == VTSP_EXTK_EXT) rcv_evt_SetTrunk(e, event);
  // An entry TAPI has not been given (its announcement gave up) has no
  // handle to report on.
  if (e->htCall != 0) (*L.proc)(*L.htLine, Ht(e), LINE_MONITORTONE, 0, 0, GetTickCount());
  return 0;
}

// ---------------------------------------------------------------------------
// "2E"

// The states in which a treatment can be asked for.
#define VTSP_TREATMENT_STATES                                                                              \
  (LINECALLSTATE_OFFERING | LINECALLSTATE_ONHOLD | LINECALLSTATE_ONHOLDPENDCONF |                          \
   LINECALLSTATE_ONHOLDPENDTRANSFER)

extern "C" int rcv_Event_Sound(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  VTSP_EVLINE L;
  if ((extk_flag != VTSP_EXTK_EXT && extk_flag != VTSP_EXTK_TRK && extk_flag != VTSP_EXTK_VEXT) ||
      !rcv_evt_Line(extk_flag, extk_idx, &L)) {
    rcv_SetErr(VTSP_ERR_RCV_PORT, 0, "rcv_Event_Sound NG End  extk_flag");
    return -1;
  }
  if (!rcv_evt_Open(L)) {
    Closed("rcv_Event_Sound", L);
    return 0;
  }
  char other[5];
  Port4(other, event, 0);
  // Every key a call can lie on: 0, the line keys and the two virtual keys.
  static const DWORD kLast = 162;
  VTSP_CALLTBL *page = nullptr;
  DWORD idx = 0;
  bool found = false;
  for (DWORD n = 0; n <= kLast + 2 && !found; n++) {
    DWORD k = n <= kLast ? n : n == kLast + 1 ? 250 : 251;
    char key[4];
    rcv_evt_KeyText(k, key);
    // The finder overwrites the set when it misses: given afresh each time.
    DWORD states = VTSP_TREATMENT_STATES;
    VTSP_CALLTBL *p = First(L);
    if (p != nullptr && rcv_calltbl_search3(&p, L.port, key, other, &states, 0, &idx) == 0) {
      page = p;
      found = true;
    }
  }
  if (!found) return 0;
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  if (extk_flag != VTSP_EXTK_TRK) rcv_evt_SetTrunk(e, event);
  BYTE code = FirstByte(event, 1);
  e->dwCallTreatment = code == '1' ? LINECALLTREATMENT_BUSY : 0x100u + code;
  if (e->htCall != 0) (*L.proc)(*L.htLine, Ht(e), LINE_CALLINFO, LINECALLINFOSTATE_TREATMENT, 0, 0);
  return 0;
}

// ---------------------------------------------------------------------------
// "2F"

extern "C" int rcv_Event_Terminal(DWORD, DWORD, DWORD, VTSP_EVENTPART *) { return 0; }

// ---------------------------------------------------------------------------
// "36"

namespace {

// The call-back call that follows a pickup or unpark with call-back.
int CallBack(const VTSP_EVLINE &L, VTSP_EVENTPART *event) {
  VTSP_EXTTBL *x = L.ext;
  x->dwCB_Unknown_flg = 0;
  VTSP_CALLTBL *page;
  DWORD idx = 0;
  if (rcv_evt_MakeCall(L, &page, &idx) != 0) return -1;
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  int announced = rcv_evt_Announce(L, e);
  if (announced < 0) return -1;
  e->dwRequestID = 0;
  e->dwCallStates = LINECALLSTATE_UNKNOWN;
  e->dwCallStateMode = 4;
  memcpy(e->myportno, event->myport, 4);
  memset(e->kaso_portnum, 0, sizeof(e->kaso_portnum));
  memcpy(e->kaso_portnum, event->dsport, 4);
  Port4(e->dsportno, event, 0);
  e->dwReason = LINECALLREASON_UNPARK;
  e->dwTrunk = 0xFFFFFFFF;
  e->callerID.dwFlags = LINECALLPARTYID_ADDRESS;
  snprintf(e->callerID.number, sizeof(e->callerID.number), "%s", x->ext_number);
  snprintf(e->callerID.name, sizeof(e->callerID.name), "%s", x->ext_name);
  e->dwChangeMask = LINECALLINFOSTATE_DEVSPECIFIC | LINECALLINFOSTATE_ORIGIN | LINECALLINFOSTATE_REASON |
                    LINECALLINFOSTATE_TRUNK | LINECALLINFOSTATE_CALLERID;
  if (announced != VTSP_ANNOUNCE_DONE) return 0;
  rcv_evt_CallState(L, e, LINECALLSTATE_UNKNOWN, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
  VTSP_CALLTBL *p = page;
  rcv_AddressState_Notify(&p, idx, VTSP_LINEKIND_EXT, L.idx);
  rcv_evt_CallInfo(L, page, idx, event);
  return 0;
}

} // namespace

extern "C" int rcv_Event_Unknown(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  if (extk_flag == VTSP_EXTK_CAPKEY) return CapKey(extk_idx, event, LINECALLSTATE_UNKNOWN, 0x8000, "rcv_Event_Unknown");
  VTSP_EVLINE L;
  if ((extk_flag != VTSP_EXTK_EXT && extk_flag != VTSP_EXTK_TRK && extk_flag != VTSP_EXTK_VEXT) ||
      !rcv_evt_Line(extk_flag, extk_idx, &L)) {
    rcv_SetErr(VTSP_ERR_RCV_PORT, 0, "rcv_Event_Unknown NG End  extk_flag");
    return -1;
  }
  if (!rcv_evt_Open(L)) {
    Closed("rcv_Event_Unknown", L);
    return 0;
  }
  if (extk_flag == VTSP_EXTK_EXT && L.ext->dwCB_Unknown_flg != 0) return CallBack(L, event);

  VTSP_CALLTBL *page;
  DWORD idx = 0;
  if (Search(L, event, "rcv_Event_Unknown", &page, &idx) != 0) return -1;
  VTSP_CALLTBLENTRY *e = &page->entry[idx];
  if (extk_flag != VTSP_EXTK_TRK) rcv_evt_SetTrunk(e, event);
  if (extk_flag == VTSP_EXTK_EXT) return 0;
  // The stored state stays: only TAPI is told.
  if (e->htCall == 0) return 0;
  rcv_evt_CallState(L, e, LINECALLSTATE_UNKNOWN, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
  VTSP_CALLTBL *p = page;
  rcv_AddressState_Notify(&p, idx, extk_flag == VTSP_EXTK_TRK ? VTSP_LINEKIND_TRK : VTSP_LINEKIND_VEXT, L.idx);
  return 0;
}
