// Port-less events of the PBX: a park slot taken or freed ("3C"), the
// directory-number mode ("2B") and a change of the system data ("3D",
// "3F"). The dispatcher takes no line lock for them: each line is used
// under its own "LINE" lock here, and "PARK" is never held while a "LINE"
// lock is taken.
#include "call_events.h"
#include "device_events.h"

#include "vtsp_lock.h"
#include "vtsp_park.h"

#include <cstring>

namespace {

const VTSP_BASTBL &B() { return *G_tsp_bastblp; }

BYTE FirstByte(const VTSP_EVENTPART *ev, int i) { return ev->item[i].len != 0 ? ev->item[i].data[0] : 0; }

void Port4(char *dst, const VTSP_EVENTPART *ev, int i) {
  memset(dst, 0, 5);
  rcv_evt_Item(ev, i, dst, 5);
}

bool TakePark() {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_PARK, "", VTSP_LOCKWAIT_INFINITE, &c, &d) == 0) return true;
  rcv_SetErr(c, d, "%s %d  com_ShiteiSemLock TABLE NAME=%s ", __FILE__, __LINE__, VTSP_LOCK_PARK);
  return false;
}

void GiveParkBack() {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_ShiteiSemUnLock(VTSP_LOCK_PARK, "", &c, &d) != 0)
    rcv_ErrLog(c, d, "%s %d  com_ShiteiSemUnLock TABLE NAME=%s ", __FILE__, __LINE__, VTSP_LOCK_PARK);
}

// A line's "LINE" lock for a notice or a search; false (and nothing to
// give back) where the locks have not been made, as the park notice does.
bool TakeLine(const char *port) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  return com_ShiteiSemLock(VTSP_LOCK_LINE, port, VTSP_LOCKWAIT_INFINITE, &c, &d) == 0;
}
void GiveLine(const char *port) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d) != 0)
    rcv_ErrLog(c, d, "%s %d  com_ShiteiSemUnLock TABLE NAME=%s%s ", __FILE__, __LINE__, VTSP_LOCK_LINE, port);
}

// The parked call (own port: the parking extension, other party: the
// parked one) copied out of the extensions' call pages, each searched under
// its line's lock. The copy keeps no reference to the live call's areas.
bool CopyParkedCall(const char *parking, const char *parked, VTSP_CALLTBLENTRY *copy) {
  const VTSP_BASTBL &b = B();
  if (G_tsp_exttblp == nullptr) return false;
  const bool first = b.tsp_mode == VTSP_MODE_1STPARTY;
  DWORD from = first ? G_tsp_1stMyExtIndex : 0;
  DWORD to = first ? G_tsp_1stMyExtIndex + 1 : b.ext_portnum;
  for (DWORD x = from; x < to && x < b.ext_portnum; x++) {
    VTSP_EXTTBL &ext = G_tsp_exttblp[x];
    bool locked = TakeLine(ext.port);
    bool found = false;
    VTSP_CALLTBL *p = ext.call.calltbl_num != 0 ? ext.call.calltblp : nullptr;
    DWORD idx = 0;
    if (p != nullptr && rcv_calltbl_search2_port(&p, parking, parked, &idx) == 0) {
      memcpy(copy, &p->entry[idx], sizeof(*copy));
      found = true;
    }
    if (locked) GiveLine(ext.port);
    if (!found) continue;
    copy->uui_flag = 0;
    copy->uuitbl_handle = nullptr;
    copy->uuitblp = nullptr;
    copy->lpDigitBuf = nullptr;
    copy->dwNumDigits = 0;
    copy->lpNonDirAddress = nullptr;
    copy->cdttbl_handle = nullptr;
    copy->cdttblp = nullptr;
    return true;
  }
  return false;
}

// Whether a line takes the system-data notice, and the notice, under the
// line's lock.
void SystemDataNotice(const char *port, DWORD *line_state, DWORD *dwLineStates, HTAPILINE *htLine, LINEEVENT *proc) {
  bool locked = TakeLine(port);
  if (*line_state == 3 && (*dwLineStates & LINEDEVSTATE_DEVSPECIFIC) != 0 && *proc != nullptr)
    (*proc)(*htLine, nullptr, LINE_DEVSPECIFIC, VTSP_DEVSPEC_SYSDATA, B().tsp_mode, 1);
  if (locked) GiveLine(port);
}

} // namespace

// ---------------------------------------------------------------------------
// "3C"

extern "C" int rcv_Event_ParkState(VTSP_EVENTPART *event) {
  const VTSP_BASTBL &b = B();
  DWORD group = FirstByte(event, 0), slotno = FirstByte(event, 1), state = FirstByte(event, 2);
  if (group < 1 || group > VTSP_PARK_GROUPS) {
    rcv_SetErr(VTSP_ERR_RCV_PORT, 0, "rcv_Event_ParkState NG END パークグループ番号異常 groupno=%u", (unsigned)group);
    return -1;
  }
  if (slotno < 1 || slotno > VTSP_PARK_SLOTS) {
    rcv_SetErr(VTSP_ERR_RCV_PORT, 0, "rcv_Event_ParkState NG END パーク番号異常 parkno=%u", (unsigned)slotno);
    return -1;
  }
  if (state != 0 && state != 1) {
    rcv_SetErr(VTSP_ERR_RCV_PORT, 0, "rcv_Event_ParkState NG パーク状態異常 state=%u", (unsigned)state);
    return -1;
  }
  if (G_tsp_prktblp == nullptr) return 0;
  const bool first = b.tsp_mode == VTSP_MODE_1STPARTY;
  if (first) {
    DWORD own = G_tsp_exttblp != nullptr && G_tsp_1stMyExtIndex < b.ext_portnum
                    ? G_tsp_exttblp[G_tsp_1stMyExtIndex].ParkGNo
                    : 0;
    if (group != own) {
      rcv_SetErr(VTSP_ERR_RCV_PORT, 0, "rcv_Event_ParkState NG End 他パーク番号 ji[%u]/ev[%u]", (unsigned)own,
                 (unsigned)group);
      return -1;
    }
  }
  DWORD at = 0;
  if (com_ParkSlotAt(group, slotno, &at) != 0) return -1;

  char parked[5], parking[5], retriever[5];
  Port4(parked, event, 3);
  Port4(parking, event, 4);
  Port4(retriever, event, 5);
  // The parked call is looked for before "PARK" is taken: the extensions'
  // call pages are read under their own locks only.
  VTSP_CALLTBLENTRY copy;
  memset(&copy, 0, sizeof(copy));
  bool copied = state == 1 && parked[0] != '\0' && parking[0] == 'E' && CopyParkedCall(parking, parked, &copy);

  if (!TakePark()) return -1;
  VTSP_PRKTBL &slot = G_tsp_prktblp[at];
  if (state == 1) {
    memset(&slot, 0, sizeof(slot));
    slot.call.callreq_state = PBRQNONE;
    slot.call.dwCallStates = LINECALLSTATE_IDLE;
    if (parking[0] != '\0') com_k7qxSearchDialNumber(parking, slot.holder);
    if (parked[0] != '\0') com_k7qxSearchDialNumber(parked, slot.partner);
    if (copied) {
      slot.callcopy_flag = 1;
      memcpy(&slot.call, &copy, sizeof(copy));
      if (first && slot.partner[0] == '\0') memcpy(slot.partner, copy.connectedID.number, sizeof(slot.partner));
    }
  } else if (retriever[0] != '\0') {
    slot.park_substate = 1;
    com_k7qxSearchDialNumber(retriever, slot.third);
  } else {
    slot.park_substate = 2;
  }
  slot.park_state = (BYTE)state;
  GiveParkBack();
  com_k7qxNotifyParkState(group, slotno);
  return 0;
}

// ---------------------------------------------------------------------------
// "2B"

extern "C" int rcv_Event_DNMode(VTSP_EVENTPART *event) {
  if (event->item[0].len == 0) return 0;
  BYTE mode = event->item[0].data[0];
  if (mode >= 1 && mode <= 4) G_tsp_bastblp->dn_mode = mode - 1u;
  return 0;
}

// ---------------------------------------------------------------------------
// "3D", "3F"

extern "C" int rcv_Event_SystemDataChange(VTSP_EVENTPART *event) {
  BYTE status = FirstByte(event, 0);
  if (status != 1) {
    rcv_SetErr(VTSP_ERR_RCV_PORT, 0, "rcv_Event_SystemDataChange NG_END ステータス識別エラー [0x%02x]", status);
    return -1;
  }
  const VTSP_BASTBL &b = B();
  if (G_tsp_exttblp != nullptr)
    for (DWORD i = 0; i < b.ext_portnum; i++) {
      VTSP_EXTTBL &x = G_tsp_exttblp[i];
      SystemDataNotice(x.port, &x.line_state, &x.dwLineStates, &x.htLine, &x.lpfnEventProc);
    }
  if (G_tsp_trktblp != nullptr)
    for (DWORD i = 0; i < b.trk_portnum; i++) {
      VTSP_TRKTBL &t = G_tsp_trktblp[i];
      SystemDataNotice(t.port, &t.line_state, &t.dwLineStates, &t.htLine, &t.lpfnEventProc);
    }
  if (G_tsp_vexttblp != nullptr)
    for (DWORD i = 0; i < b.vext_portnum; i++) {
      VTSP_VEXTTBL &v = G_tsp_vexttblp[i];
      SystemDataNotice(v.port, &v.line_state, &v.dwLineStates, &v.htLine, &v.lpfnEventProc);
    }
  return 0;
}

extern "C" int rcv_Event_SystemDataChangeEx(VTSP_EVENTPART *) { return 0; }
