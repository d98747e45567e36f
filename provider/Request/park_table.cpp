// The park table: cleared at each build, filled from the PBX's park status,
// and told to the lines of a park group on request.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tapi/line_consts.h>
#include <tapi/messages.h>

#include "vtsp_bastbl.h"
#include "vtsp_lock.h"
#include "vtsp_park.h"
#include "vtsp_reqtbl_query.h"

namespace {

DWORD Groups() { return com_ParkGroups(); }

VTSP_EXTTBL *OwnExtension() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr || G_tsp_exttblp == nullptr || G_tsp_1stMyExtIndex >= b->ext_portnum) return nullptr;
  return &G_tsp_exttblp[G_tsp_1stMyExtIndex];
}

} // namespace

int req_dtspInitParkTbl(DWORD notify) {
  if (G_tsp_prktblp == nullptr) return 0;
  const DWORD groups = Groups();
  static BYTE was[VTSP_PARK_GROUPS * VTSP_PARK_SLOTS];
  // The receive thread fills the slots under the park table's lock. Where
  // the lock has not been made yet (the first build) nothing else runs.
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  bool locked = com_ShiteiSemLock(VTSP_LOCK_PARK, "", INFINITE, &c, &d) == 0;
  for (DWORD i = 0; i < groups * VTSP_PARK_SLOTS; i++) {
    VTSP_PRKTBL &s = G_tsp_prktblp[i];
    was[i] = s.park_state;
    memset(&s, 0, sizeof(s));
    s.call.callreq_state = PBRQNONE;
    s.call.dwCallStates = LINECALLSTATE_IDLE;
  }
  if (locked) com_ShiteiSemUnLock(VTSP_LOCK_PARK, "", &c, &d);
  if (notify != 0)
    for (DWORD i = 0; i < groups * VTSP_PARK_SLOTS; i++)
      if (was[i] == 1) com_k7qxNotifyParkState(groups == 1 ? 1 : i / VTSP_PARK_SLOTS + 1, i % VTSP_PARK_SLOTS + 1);
  return 0;
}

int req_dtspNotifyParkStateExt(VTSP_EXTTBL *ext) {
  if (ext == nullptr || G_tsp_prktblp == nullptr) return -1;
  DWORD first = 0;
  if (Groups() != 1) {
    if (ext->ParkGNo < 1 || ext->ParkGNo > VTSP_PARK_GROUPS) return -1;
    first = com_ParkSlotIndex(ext->ParkGNo, 1);
  }
  // The slots in use, under the park table's lock (the receive thread fills
  // them); then the line, under its own lock, as every park notice is made:
  // TAPI's threads open and close it under that lock. One lock at a time.
  bool used[VTSP_PARK_SLOTS];
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  bool parklocked = com_ShiteiSemLock(VTSP_LOCK_PARK, "", INFINITE, &c, &d) == 0;
  for (DWORD i = 0; i < VTSP_PARK_SLOTS; i++) used[i] = G_tsp_prktblp[first + i].park_state != 0;
  if (parklocked) com_ShiteiSemUnLock(VTSP_LOCK_PARK, "", &c, &d);
  bool locked = !com_LineLockHeld(ext->port) && com_ShiteiSemLock(VTSP_LOCK_LINE, ext->port, INFINITE, &c, &d) == 0;
  for (DWORD i = 0; i < VTSP_PARK_SLOTS; i++) {
    if (!used[i]) continue;
    if (ext->line_state != 3 || ext->dwExtVersion < 0x00030000 || (ext->dwAddressStates & LINEADDRESSSTATE_DEVSPECIFIC) == 0 ||
        ext->lpfnEventProc == nullptr)
      continue;
    ext->lpfnEventProc(ext->htLine, 0, LINE_ADDRESSSTATE, VTSP_PARK_ADDRESS_BASE + 1 + i, LINEADDRESSSTATE_DEVSPECIFIC,
                       16);
  }
  if (locked) com_ShiteiSemUnLock(VTSP_LOCK_LINE, ext->port, &c, &d);
  return 0;
}

int req_dtspSetParkGroupTable(DWORD group, const BYTE *m, DWORD len) {
  static const char *routine = "req_dtspSetParkGroupTable";
  if (G_tsp_prktblp == nullptr || len < 14) return -1;
  if (m[9] != group) group = m[9];
  if (group < 1 || group > VTSP_PARK_GROUPS) return -1;
  DWORD first = 0;
  if (Groups() == 1) {
    const VTSP_EXTTBL *own = OwnExtension();
    if (own == nullptr || own->ParkGNo != group) return -1;
  } else {
    first = com_ParkSlotIndex(group, 1);
  }
  DWORD records = m[12];
  // The records end before the closing 0x03.
  if (13 + 6 * records > len - 1) return req_tblBadAnswer(routine, records, "park block shorter than its records");
  for (DWORD r = 0; r < records; r++) {
    const BYTE *rec = m + 13 + 6 * r;
    DWORD slot = rec[0];
    if (slot < 1 || slot > VTSP_PARK_SLOTS) continue;
    VTSP_PRKTBL &s = G_tsp_prktblp[first + slot - 1];
    if (rec[1] != 0) {
      char port[16];
      char number[VTSP_DIALNUMBER_SIZE];
      com_k7qxPortNoConvertToStr(com_GetLE16(rec + 2), port);
      if (com_k7qxSearchDialNumber(port, number) == 0) memcpy(s.partner, number, sizeof(s.partner));
      com_k7qxPortNoConvertToStr(com_GetLE16(rec + 4), port);
      if (com_k7qxSearchDialNumber(port, number) == 0) memcpy(s.holder, number, sizeof(s.holder));
    }
    s.park_state = rec[1];
  }
  return 0;
}

int req_dtspGetParkStatus_Pbx(const char *grouptext) {
  static const char *routine = "req_dtspGetParkStatus_Pbx";
  DWORD group = (DWORD)strtoul(grouptext, nullptr, 10);
  BYTE dg[11] = {0};
  com_PutLE32(dg + 4, 3);
  dg[8] = 'S';
  dg[9] = 2;
  dg[10] = (BYTE)group;
  if (req_tblSendRaw(dg, sizeof(dg), routine) != 0) return -1;
  BYTE m[VTSP_RCVMSG_MAX];
  // The block numbers are single bytes: at most 256 blocks.
  for (int block = 0; block < 256; block++) {
    // Every block is awaited under the answer timer, so a missing later block
    // ends the query instead of holding the build.
    if (req_tblTimerStart(routine) != 0) return -1;
    DWORD len = 0;
    for (;;) {
      if (req_tblRecv(m, &len, VTSP_TBL_STOCK, routine) != 0) return -1;
      if (req_tblIsAnswer(m, len, 's', '2') && len > 9 && m[9] == (BYTE)group) break;
    }
    if (req_tblTimerStop(routine) != 0) return -1;
    if (len < 14) return req_tblBadAnswer(routine, len, "short park block");
    if (req_dtspSetParkGroupTable(group, m, len) != 0 && 13 + 6 * (DWORD)m[12] > len - 1) return -1;
    if (m[11] != m[10]) continue;
    // Events that came in the same datagram go to the stock now.
    while (req_tblLinkPending()) {
      if (req_tblRecv(m, &len, VTSP_TBL_STOCK | VTSP_TBL_ONCE, routine) < 0) return -1;
    }
    return 0;
  }
  return req_tblBadAnswer(routine, group, "park answer without a last block");
}

int req_dtspSetParkStatusAll() {
  for (DWORD g = 1; g <= VTSP_PARK_GROUPS; g++) {
    char text[16];
    snprintf(text, sizeof(text), "%02u", (unsigned)g);
    if (req_dtspGetParkStatus_Pbx(text) != 0) return -1;
  }
  return 0;
}

int req_dtspSetParkStatus() {
  const VTSP_EXTTBL *own = OwnExtension();
  if (own == nullptr) return -1;
  // An extension outside every park group has no slots to mirror.
  if (own->ParkGNo < 1 || own->ParkGNo > VTSP_PARK_GROUPS) return 0;
  char text[16];
  snprintf(text, sizeof(text), "%02u", (unsigned)own->ParkGNo);
  return req_dtspGetParkStatus_Pbx(text);
}
