// Dispatch of the PBX's events and of the pseudo events the receive loop
// makes from local signals: port-less events straight to their handler,
// per-port events to the handler of their code under the lock of the port.
#include "vtsp_rcv.h"

#include "transfer_calls.h"

#include "vtsp_lock.h"
#include "vtsp_tables.h"

#include <cstring>

VTSP_ECODE_LOCALROW VTSP_ECODE_LOCAL[] = {
    {"TO", "rcv_Event_TimeOut", rcv_Event_TimeOut},
    {"NC", "rcv_Event_NewCall", rcv_Event_NewCall},
    {"ED", "", nullptr},
    {"", nullptr, nullptr},
};

VTSP_ECODE_SYSROW VTSP_ECODE_SYS[] = {
    {"CN", "rcv_Event_Conference", rcv_Event_Conference},
    {"RC", "rcv_Event_ReleaseConference", rcv_Event_ReleaseConference},
    {"2B", "rcv_Event_DNMode", rcv_Event_DNMode},
    {"3C", "rcv_Event_ParkState", rcv_Event_ParkState},
    {"3D", "rcv_Event_SystemDataChange", rcv_Event_SystemDataChange},
    {"3F", "rcv_Event_SystemDataChangeEx", rcv_Event_SystemDataChangeEx},
    {"", nullptr, nullptr},
};

VTSP_ECODE_PORTROW VTSP_ECODE_PORT[] = {
    {"NA", "rcv_Event_Nonactive", rcv_Event_Nonactive},
    {"AT", "rcv_Event_Active", rcv_Event_Active},
    {"O1", "rcv_Event_Offering1", rcv_Event_Offering1},
    {"O2", "rcv_Event_Offering2", rcv_Event_Offering2},
    {"04", "rcv_Event_Offering3", rcv_Event_Offering3},
    {"SO", "rcv_Event_StopOffer", rcv_Event_StopOffer},
    {"AN", "rcv_Event_Answering", rcv_Event_Answering},
    {"DT", "rcv_Event_Dialtone1", rcv_Event_Dialtone1},
    {"DL", "rcv_Event_Dialing", rcv_Event_Dialing},
    {"RB", "rcv_Event_Ringback1", rcv_Event_Ringback1},
    {"0A", "rcv_Event_Ringback2", rcv_Event_Ringback2},
    {"BS", "rcv_Event_Busy1", rcv_Event_Busy1},
    {"0C", "rcv_Event_Busy2", rcv_Event_Busy2},
    {"C1", "rcv_Event_Connect1", rcv_Event_Connect1},
    {"C2", "rcv_Event_Connect2", rcv_Event_Connect2},
    {"0F", "rcv_Event_Connect3", rcv_Event_Connect3},
    {"OH", "rcv_Event_Onhold", rcv_Event_Onhold},
    {"DH", "rcv_Event_DisconnectHold", rcv_Event_DisconnectHold},
    {"CF", "rcv_Event_SetupConference", rcv_Event_SetupConference},
    {"AC", "rcv_Event_AddToConference", rcv_Event_AddToConference},
    {"PC", "rcv_Event_PrepareAddToConference", rcv_Event_PrepareAddToConference},
    {"ST", "rcv_Event_SetupTransfer", rcv_Event_SetupTransfer},
    {"CC", "rcv_Event_CompleteCall", rcv_Event_CompleteCall},
    {"UC", "rcv_Event_UncompleteCall", rcv_Event_UncompleteCall},
    {"DC", "rcv_Event_Disconnect", rcv_Event_Disconnect},
    {"GD", "rcv_Event_GatherDigits", rcv_Event_GatherDigits},
    {"MD", "rcv_Event_MonitorDigit", rcv_Event_MonitorDigit},
    {"GT", "rcv_Event_Generate", rcv_Event_Generate},
    {"FR", "rcv_Event_Forward1", rcv_Event_Forward1},
    {"1F", "rcv_Event_Forward2", rcv_Event_Forward2},
    {"RU", "rcv_Event_ReceiveUUI", rcv_Event_ReceiveUUI},
    {"RR", "rcv_Event_ReceiveReason", rcv_Event_ReceiveReason},
    {"MW", "rcv_Event_MassageWaiting", rcv_Event_MassageWaiting},
    {"HD", "rcv_Event_Held", rcv_Event_Held},
    {"GS", "rcv_Event_GMStopPlay", rcv_Event_GMStopPlay},
    {"PT", "rcv_Event_PathThrough", rcv_Event_PathThrough},
    {"SI", "rcv_Event_SpecialInfo", rcv_Event_SpecialInfo},
    {"PR", "rcv_Event_Proceeding1", rcv_Event_Proceeding1},
    {"28", "rcv_Event_Proceeding2", rcv_Event_Proceeding2},
    {"CG", "rcv_Event_Charging", rcv_Event_Charging},
    {"2A", "rcv_Event_ACDStatus", rcv_Event_ACDStatus},
    {"2C", "rcv_Event_ExtMonitor", rcv_Event_ExtMonitor},
    {"2D", "rcv_Event_Tone", rcv_Event_Tone},
    {"2E", "rcv_Event_Sound", rcv_Event_Sound},
    {"2F", "rcv_Event_Terminal", rcv_Event_Terminal},
    {"30", "rcv_Event_Button", rcv_Event_Button},
    {"31", "rcv_Event_Lamp", rcv_Event_Lamp},
    {"32", "rcv_Event_Ring", rcv_Event_Ring},
    {"33", "rcv_Event_Display", rcv_Event_Display},
    {"34", "rcv_Event_Volume", rcv_Event_Volume},
    {"35", "rcv_Event_HookSwitch", rcv_Event_HookSwitch},
    {"36", "rcv_Event_Unknown", rcv_Event_Unknown},
    {"38", "rcv_Event_PagingSystem", rcv_Event_PagingSystem},
    {"39", "rcv_Event_GMStopRec", rcv_Event_GMStopRec},
    {"3B", "rcv_Event_ButtonInfo", rcv_Event_ButtonInfo},
    {"", nullptr, nullptr},
};

namespace {

int Unhandled(const char *code, const char *name) {
  rcv_SetErr(VTSP_ERR_RCV_CODE, 0, "%s %d  UNHANDLED CODE=e%.2s %s ", __FILE__, __LINE__, code, name);
  return -1;
}

// Three decimal digits; false for anything else.
bool Number3(const char *p, DWORD *n) {
  DWORD v = 0;
  for (int i = 0; i < 3; i++) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (DWORD)(p[i] - '0');
  }
  *n = v;
  return true;
}

// The key field as a number: its digits, blanks (no key) count as 0.
DWORD KeyNumber(const char *p) {
  DWORD v = 0;
  for (int i = 0; i < 3; i++)
    if (p[i] >= '0' && p[i] <= '9') v = v * 10 + (DWORD)(p[i] - '0');
  return v;
}

// Port kind and row of an event, every kind checked against the rows its
// table really has.
bool ClassifyPort(const VTSP_EVENTPART &ev, DWORD *flag, DWORD *idx) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  DWORD n = 0;
  if (!Number3(ev.myport + 1, &n) || n == 0) return false;
  switch (ev.myport[0]) {
  case 'E':
    if (n <= b->ext_portnum && G_tsp_exttblp != nullptr) {
      *flag = VTSP_EXTK_EXT;
      *idx = n - 1;
      return true;
    }
    if (n <= b->ext_portnum + b->vext_portnum && G_tsp_vexttblp != nullptr) {
      *flag = VTSP_EXTK_VEXT;
      *idx = n - b->ext_portnum - 1;
      return true;
    }
    return false;
  case 'T':
    if (n > b->trk_portnum || G_tsp_trktblp == nullptr) return false;
    *flag = VTSP_EXTK_TRK;
    *idx = n - 1;
    return true;
  case 'G':
    if (n > b->trkgrp_portnum || G_tsp_trkgtblp == nullptr) return false;
    *flag = VTSP_EXTK_TRKG;
    *idx = n - 1;
    return true;
  case 'A':
    if (n > b->capkey_portnum || G_tsp_capkeytblp == nullptr) return false;
    *flag = VTSP_EXTK_CAPKEY;
    *idx = n - 1;
    return true;
  default:
    return false;
  }
}

int LocalEvent(const BYTE *code) {
  VTSP_ECODE_LOCALROW *row = rcv_FindRow(VTSP_ECODE_LOCAL, code);
  if (row == nullptr) {
    rcv_SetErr(VTSP_ERR_RCV_CODE, 0, "%s %d  ASSORTMENT CODE=e%.2s ", __FILE__, __LINE__, (const char *)code);
    return -1;
  }
  if (rcv_SameCode("ED", code)) return VTSP_RCV_ENDREQ;
  if (rcv_SameCode("TO", code)) {
    // A time-out that an answer overtook belongs to an exchange that is
    // over; the exchange under way now is not its business.
    if (!rcv_TimeOutIsCurrent()) return 0;
    int rc = row->fn != nullptr ? row->fn() : Unhandled(row->code, row->name);
    if (rcv_ExchangeEndByTimeOut() != 0) rc = -1;
    return rc;
  }
  return row->fn != nullptr ? row->fn() : Unhandled(row->code, row->name);
}

} // namespace

int rcv_TimeOutIsCurrent() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr || b->tspRequestID == VTSP_REQID_NONE) return 0;
  // The next exchange cannot time out before a full answer time has passed
  // since the last one ended.
  // (A mark a tick ahead of the clock, as 1 stands for tick 0, is recent.)
  DWORD elapsed = GetTickCount() - G_tsp_rcvexchend;
  if (G_tsp_rcvexchend != 0 && (elapsed < b->socktimer * 1000 || elapsed > 0xFFFFF000u)) return 0;
  return 1;
}

int rcv_Event_det(DWORD extk_flag, DWORD extk_idx, DWORD key_no, VTSP_EVENTPART *event) {
  const BYTE *code = G_tsp_ercvbuff + VTSP_RCV_CODE;
  VTSP_ECODE_PORTROW *row = rcv_FindRow(VTSP_ECODE_PORT, code);
  if (row == nullptr) {
    rcv_SetErr(VTSP_ERR_RCV_CODE, 0, "%s %d  ASSORTMENT CODE=r%.2s ", __FILE__, __LINE__, (const char *)code);
    return -1;
  }
  if (row->fn == nullptr) return Unhandled(row->code, row->name);
  return row->fn(extk_flag, extk_idx, key_no, event);
}

int rcv_Event() {
  const BYTE *m = G_tsp_ercvbuff;
  // Pseudo events come from this process only: their kind byte is not "e".
  if (m[VTSP_RCV_KIND] != 'e' && m[7] == 'e') return LocalEvent(m + 8);

  VTSP_EVENTPART ev;
  memset(&ev, 0, sizeof(ev));
  DWORD len = G_tsp_ercvlen <= VTSP_RCVMSG_SIZE ? G_tsp_ercvlen : VTSP_RCVMSG_SIZE;
  if (com_dtspEventPart(m, len, &ev) != 0) {
    rcv_SetErr(VTSP_ERR_RCV_PORT, 0, "%s %d  com_dtspEventPart ", __FILE__, __LINE__);
    return -1;
  }

  const BYTE *code = m + VTSP_RCV_CODE;
  VTSP_ECODE_SYSROW *sys = rcv_FindRow(VTSP_ECODE_SYS, code);
  if (sys != nullptr) return sys->fn != nullptr ? sys->fn(&ev) : Unhandled(sys->code, sys->name);

  DWORD flag = 0, idx = 0;
  if (!ClassifyPort(ev, &flag, &idx)) {
    rcv_SetErr(VTSP_ERR_RCV_PORT, 0, "%s %d  port=%.4s ", __FILE__, __LINE__, ev.myport);
    return -1;
  }

  const char *port = nullptr;
  if (flag == VTSP_EXTK_EXT || flag == VTSP_EXTK_TRK || flag == VTSP_EXTK_VEXT) {
    DWORD mounted = 0, outofservice = 0;
    if (flag == VTSP_EXTK_EXT) {
      mounted = G_tsp_exttblp[idx].mount_flag;
      outofservice = G_tsp_exttblp[idx].outofservice_flag;
      port = G_tsp_exttblp[idx].port;
    } else if (flag == VTSP_EXTK_TRK) {
      mounted = G_tsp_trktblp[idx].mount_flag;
      outofservice = G_tsp_trktblp[idx].outofservice_flag;
      port = G_tsp_trktblp[idx].port;
    } else {
      mounted = G_tsp_vexttblp[idx].mount_flag;
      outofservice = G_tsp_vexttblp[idx].outofservice_flag;
      port = G_tsp_vexttblp[idx].port;
    }
    const char *what = flag == VTSP_EXTK_TRK ? "Trunk" : "Extension";
    // A first-party provider keeps the extensions it monitors unmounted (only
    // the own one is its line); their monitor event touches only the own
    // line's rows.
    if (mounted == 0 && !(flag != VTSP_EXTK_TRK && rcv_SameCode("2C", code))) {
      rcv_SetErr(VTSP_ERR_RCV_PORT, 0, "%s %d  %s Unmount port=%.4s ", __FILE__, __LINE__, what, ev.myport);
      return -1;
    }
    // Back in service is the one event an out-of-service port takes. A port
    // the PBX no longer has takes none: what the PBX now says at its number
    // is another device's.
    if (outofservice == VTSP_PORT_ABSENT || (outofservice == 1 && !rcv_SameCode("AT", code))) {
      rcv_SetErr(VTSP_ERR_RCV_PORT, 0, "%s %d  %s OutofService port=%.4s ", __FILE__, __LINE__, what, ev.myport);
      return -1;
    }
  }

  DWORD key_no = KeyNumber(ev.keyno);
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  const bool cmptbl = rcv_CmpTblEvent(code);  // "COMPTBL" comes before "LINE"
  if (cmptbl && !rcv_CmpTblTake()) return -1;
  if (port != nullptr && com_ShiteiSemLock(VTSP_LOCK_LINE, port, VTSP_LOCKWAIT_INFINITE, &c, &d) != 0) {
    rcv_SetErr(c, d, "%s %d  com_ShiteiSemLock TABLE NAME=%s%s ", __FILE__, __LINE__, VTSP_LOCK_LINE, port);
    if (cmptbl) rcv_CmpTblGive();
    return -1;
  }
  int rc = rcv_Event_det(flag, idx, key_no, &ev);
  if (flag == VTSP_EXTK_EXT && G_tsp_bastblp->TelType == 2 && G_tsp_exttblp[idx].term_kind != 1 &&
      G_tsp_exttblp[idx].term_kind != 3 && rcv_KeyStateReflectFromCall_tbl != nullptr)
    rcv_KeyStateReflectFromCall_tbl(VTSP_EXTK_EXT, idx);
  if (port != nullptr && com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d) != 0) {
    rcv_SetErr(c, d, "%s %d  com_ShiteiSemUnLock TABLE NAME=%s%s ", __FILE__, __LINE__, VTSP_LOCK_LINE, port);
    rc = -1;
  }
  if (cmptbl) rcv_CmpTblGive();
  return rc == 0 ? 0 : -1;
}
