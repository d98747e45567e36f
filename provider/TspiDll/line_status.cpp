// The present state of an address and of a line device: calls counted by
// state, the features usable now, the forwarding in force and, for the park
// slots of an extension line, what is parked in each.
#include <cstring>

#include "vtsp_calltables.h"
#include "vtsp_line.h"
#include "vtsp_lock.h"
#include "vtsp_park.h"

namespace {

#define VTSP_PARKREC_SIZE 29

LONG Running() { return dll_LineRunning(false); }

bool ActiveState(DWORD st) {
  switch (st) {
    case LINECALLSTATE_OFFERING:
    case LINECALLSTATE_ACCEPTED:
    case LINECALLSTATE_DIALTONE:
    case LINECALLSTATE_DIALING:
    case LINECALLSTATE_RINGBACK:
    case LINECALLSTATE_BUSY:
    case LINECALLSTATE_SPECIALINFO:
    case LINECALLSTATE_CONNECTED:
    case LINECALLSTATE_PROCEEDING:
    case LINECALLSTATE_CONFERENCED:
    case LINECALLSTATE_DISCONNECTED:
    case LINECALLSTATE_UNKNOWN:
      return true;
    default:
      return false;
  }
}

// The call and answer buttons are TAPI's addresses 163 and 164, while the
// calls on them and the key rules know them as keys 250 and 251.
DWORD KeyOfAddress(DWORD addr) {
  if (addr == VTSP_ADDR_CALL) return 250;
  if (addr == VTSP_ADDR_ANSWER) return 251;
  return addr;
}

// A pending call completion of an extension.
bool CompletionPending(const VTSP_EXTTBL *ext) { return ext->cmp_reqid != 0; }

// The extension's single-line terminal cannot originate unless its calls are
// answered by headset and it is idle.
bool CannotOriginate(const VTSP_EXTTBL *ext) {
  return dll_SingleLineTerminal(ext) && !(ext->CallMode == 1 && ext->ext_state == 0);
}

// The park record and, for a slot in use, the parked call's image. The
// image is built first, so that the needed size counts exactly what is
// written: the image's own needed size covers its charging text.
void ParkSlot(const VTSP_LINEREF &line, DWORD addr, LPLINEADDRESSSTATUS s) {
  if (G_tsp_prktblp == nullptr) return;
  DWORD group = line.ext->ParkGNo;
  DWORD slotno = addr - VTSP_ADDR_PARKFIRST + 1;
  DWORD at = 0;
  if (com_ParkSlotAt(group, slotno, &at) != 0) return;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  bool locked = com_ShiteiSemLock(VTSP_LOCK_PARK, "", INFINITE, &code, &detail) == 0;
  const VTSP_PRKTBL *slot = &G_tsp_prktblp[at];
  bool inuse = slot->park_state != 0;
  // The image is built aligned and copied in behind the 29-byte record.
  alignas(LINECALLINFO) BYTE local[1024] = {};
  LPLINECALLINFO image = (LPLINECALLINFO)local;
  s->dwNeededSize += VTSP_PARKREC_SIZE;
  if (inuse) {
    image->dwTotalSize = sizeof(local);
    dll_FillCallInfo(&line, &slot->call, image, true);
    s->dwNeededSize += image->dwNeededSize;
  }
  if (s->dwTotalSize >= s->dwNeededSize) {
    BYTE *rec = (BYTE *)s + s->dwUsedSize;
    rec[0] = (BYTE)group;
    rec[1] = (BYTE)slotno;
    rec[2] = slot->park_state;
    rec[3] = slot->park_substate;
    memcpy(rec + 4, slot->holder, 8);
    memcpy(rec + 12, slot->partner, 8);
    memcpy(rec + 20, slot->third, 8);
    rec[28] = (BYTE)slot->callcopy_flag;
    s->dwDevSpecificOffset = s->dwUsedSize;
    s->dwDevSpecificSize = VTSP_PARKREC_SIZE;
    s->dwUsedSize += VTSP_PARKREC_SIZE;
    if (inuse) {
      image->dwTotalSize = s->dwTotalSize - s->dwUsedSize;
      memcpy((BYTE *)s + s->dwUsedSize, local, image->dwUsedSize);
      s->dwDevSpecificSize += image->dwUsedSize;
      s->dwUsedSize += image->dwUsedSize;
    }
  }
  if (locked) com_ShiteiSemUnLock(VTSP_LOCK_PARK, "", &code, &detail);
}

} // namespace

LONG TSPIAPI TSPI_lineGetAddressStatus(HDRVLINE hdLine, DWORD dwAddressID, LPLINEADDRESSSTATUS lpAddressStatus) {
  dll_TraceId(VTSP_TRC_lineGetAddressStatus);
  LONG rc = Running();
  if (rc != 0) return rc;
  char flag = 0;
  DWORD index = 0;
  rc = dll_ChkhdLine(hdLine, &flag, &index);
  if (rc != 0) return rc;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  bool park = line.ext != nullptr && *line.dwExtVersion >= VTSP_EXT_VERSION_3 && dwAddressID >= VTSP_ADDR_PARKFIRST &&
              dwAddressID <= VTSP_ADDR_PARKLAST;
  if (!park && dwAddressID >= dll_NumAddresses(&line)) return LINEERR_INVALADDRESSID;
  rc = dll_FixedPart(lpAddressStatus, sizeof(LINEADDRESSSTATUS));
  if (rc != 0) return rc;
  const VTSP_BASTBL *b = G_tsp_bastblp;
  LPLINEADDRESSSTATUS s = lpAddressStatus;
  s->dwNeededSize = 154;
  s->dwUsedSize = sizeof(LINEADDRESSSTATUS);
  s->dwNumInUse = 1;
  s->dwAddressFeatures = 0x1087;
  s->dwNumRingsNoAnswer = b->ext_attribute;

  bool single1st = dll_1stSingleMode();
  if (line.ext != nullptr) {
    // The features follow the line's calls, which change under its lock.
    VTSP_ERRCODE code = 0;
    DWORD detail = 0;
    const bool locked = com_ShiteiSemLock(VTSP_LOCK_LINE, line.port, INFINITE, &code, &detail) == 0;
    const VTSP_EXTTBL *x = line.ext;
    DWORD own = 0x3087 | (CompletionPending(x) ? LINEADDRFEATURE_UNCOMPLETECALL : 0);
    if (b->tsp_mode == VTSP_MODE_3RDPARTY && b->brigeMode == 0) {
      s->dwAddressFeatures = own;
    } else if (b->tsp_mode == VTSP_MODE_3RDPARTY || b->brigeMode == 1) {
      s->dwAddressFeatures = GetAddrFeatures_New(x, 0, KeyOfAddress(dwAddressID), 1);
    } else {
      s->dwAddressFeatures = own;
      if (CannotOriginate(x)) s->dwAddressFeatures &= ~0x86u;
    }
    if (locked) com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail);
  } else {
    s->dwAddressFeatures = line.kind == 3 ? 0x3087 : 0x1087;
  }

  // Forwarding: the line's own for address 0, the key's port's otherwise.
  if (dwAddressID == 0 || single1st || line.ext == nullptr) {
    alignas(LINEFORWARDLIST) BYTE scratch[VTSP_FWDLIST_SCRATCH] = {};
    // The receive thread writes the line's forwarding under its lock.
    VTSP_ERRCODE code = 0;
    DWORD detail = 0;
    const bool locked = com_ShiteiSemLock(VTSP_LOCK_LINE, line.port, INFINITE, &code, &detail) == 0;
    dll_ConvertForwardList(line.kind, index, (LPLINEFORWARDLIST)scratch);
    if (locked) com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail);
    dll_PutForwardList((LPLINEFORWARDLIST)scratch, s);
  } else if (!park) {
    dll_SetForwardList(line.ext, dwAddressID, s);
  } else {
    s->dwNeededSize = sizeof(LINEADDRESSSTATUS);
  }
  if (park) ParkSlot(line, dwAddressID, s);

  const DWORD key = KeyOfAddress(dwAddressID);
  // The calls change under the line's lock (the receive thread, TAPI's
  // other threads): they are counted under it.
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  const bool locked = com_ShiteiSemLock(VTSP_LOCK_LINE, line.port, INFINITE, &code, &detail) == 0;
  for (DWORD p = 1;; p++) {
    VTSP_CALLTBL *page = com_dtspCallPage(line.call, p);
    if (page == nullptr) break;
    for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) {
      const VTSP_CALLTBLENTRY *e = &page->entry[i];
      if (e->hdCall == 0) continue;
      if (b->brigeMode != 0 && e->dwAddressID != key) continue;
      DWORD st = e->dwCallStates;
      if (ActiveState(st)) s->dwNumActiveCalls++;
      else if (st == LINECALLSTATE_ONHOLD) s->dwNumOnHoldCalls++;
      else if (st == LINECALLSTATE_ONHOLDPENDCONF || st == LINECALLSTATE_ONHOLDPENDTRANSFER) s->dwNumOnHoldPendCalls++;
    }
  }
  if (locked) com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail);
  return 0;
}

LONG TSPIAPI TSPI_lineGetLineDevStatus(HDRVLINE hdLine, LPLINEDEVSTATUS lpLineDevStatus) {
  dll_TraceId(VTSP_TRC_lineGetLineDevStatus);
  LONG rc = Running();
  if (rc != 0) return rc;
  char flag = 0;
  DWORD index = 0;
  rc = dll_ChkhdLine(hdLine, &flag, &index);
  if (rc != 0) return rc;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  rc = dll_FixedPart(lpLineDevStatus, sizeof(LINEDEVSTATUS));
  if (rc != 0) return rc;
  LPLINEDEVSTATUS s = lpLineDevStatus;
  s->dwNeededSize = s->dwUsedSize = sizeof(LINEDEVSTATUS);
  s->dwRingMode = 1;
  s->dwSignalLevel = 0;
  s->dwBatteryLevel = 0;
  s->dwRoamMode = LINEROAMMODE_UNAVAIL;
  s->dwDevStatusFlags = *line.devstatusflags;
  if (line.ext != nullptr) {
    s->dwLineFeatures = 0xD | 0x180;
    if (CannotOriginate(line.ext)) s->dwLineFeatures &= ~(DWORD)LINEFEATURE_MAKECALL;
  } else {
    s->dwLineFeatures = line.kind == 3 ? 0x185 : 0x8D;
  }
  // The calls change under the line's lock (the receive thread, TAPI's
  // other threads): they are counted under it.
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  const bool locked = com_ShiteiSemLock(VTSP_LOCK_LINE, line.port, INFINITE, &code, &detail) == 0;
  for (DWORD p = 1;; p++) {
    VTSP_CALLTBL *page = com_dtspCallPage(line.call, p);
    if (page == nullptr) break;
    for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) {
      const VTSP_CALLTBLENTRY *e = &page->entry[i];
      if (e->hdCall == 0) continue;
      DWORD st = e->dwCallStates;
      if (st == LINECALLSTATE_ONHOLD) s->dwNumOnHoldCalls++;
      else if (st == LINECALLSTATE_ONHOLDPENDCONF || st == LINECALLSTATE_ONHOLDPENDTRANSFER) s->dwNumOnHoldPendCalls++;
      else if (st != LINECALLSTATE_IDLE) s->dwNumActiveCalls++;
    }
  }
  if (locked) com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail);
  // The completions waiting for this extension. The complete and uncomplete
  // requests, their answers and events fill and free the entries under the
  // table's lock, taken here with no line held ("COMPTBL" comes first).
  if (line.ext != nullptr && G_tsp_cmptblp != nullptr &&
      com_ShiteiSemLock(VTSP_LOCK_COMPTBL, "", INFINITE, &code, &detail) == 0) {
    const VTSP_BASTBL *b = G_tsp_bastblp;
    DWORD n = b->ext_portnum + b->MessageWaitingMAX;
    for (DWORD i = 0; i < n; i++)
      if (G_tsp_cmptblp[i].dwCompletionID != 0 && G_tsp_cmptblp[i].stbl_index == index) s->dwNumCallCompletions++;
    com_ShiteiSemUnLock(VTSP_LOCK_COMPTBL, "", &code, &detail);
  }
  return 0;
}
