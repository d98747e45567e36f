// The path-through request slot of a line and the result that came early.
#include "path_through.h"

#include "call_events.h"

namespace {

// Port numbers are three digits: one mark per extension and trunk row.
bool g_early[2][1000];

// The kind less one picks the row of marks, so the two kinds must be 1 and 2; null means the line
// can hold no mark.
bool *Early(DWORD kind, DWORD idx) {
  if ((kind != VTSP_EXTK_EXT && kind != VTSP_EXTK_TRK) || idx >= 1000) return nullptr;
  return &g_early[kind - 1][idx];
}

}  // namespace

DWORD *rcv_PathReqId(DWORD kind, DWORD idx) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return nullptr;
  if (kind == VTSP_EXTK_EXT && G_tsp_exttblp != nullptr && idx < b->ext_portnum)
    return &G_tsp_exttblp[idx].path_reqid;
  if (kind == VTSP_EXTK_TRK && G_tsp_trktblp != nullptr && idx < b->trk_portnum)
    return &G_tsp_trktblp[idx].path_reqid;
  return nullptr;
}

void rcv_PathWait(DWORD kind, DWORD idx, DWORD reqid) {
  DWORD *slot = rcv_PathReqId(kind, idx);
  if (slot == nullptr) return;
  // Zero means an empty slot. With 5 waiting, a new 7 fails 5 and takes its place, while 5 again
  // completes nothing.
  if (*slot != 0 && *slot != reqid) rcv_evt_Complete(*slot, LINEERR_OPERATIONFAILED);
  *slot = reqid;
}

void rcv_PathEarlySet(DWORD kind, DWORD idx) {
  if (bool *e = Early(kind, idx)) *e = true;
}

bool rcv_PathEarlyTake(DWORD kind, DWORD idx) {
  bool *e = Early(kind, idx);
  if (e == nullptr || !*e) return false;
  *e = false;
  return true;
}

void rcv_PathFail(DWORD kind, DWORD idx) {
  // The early mark goes even when no request waits, or a later request would take an old result as
  // its own.
  rcv_PathEarlyTake(kind, idx);
  DWORD *slot = rcv_PathReqId(kind, idx);
  if (slot == nullptr || *slot == 0) return;
  // The ID is copied so that the slot is already empty when the completion is reported, and a
  // second call finds nothing to fail.
  DWORD id = *slot;
  *slot = 0;
  rcv_evt_Complete(id, LINEERR_OPERATIONFAILED);
}

void rcv_PathFailAll() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return;
  for (DWORD kind : {(DWORD)VTSP_EXTK_EXT, (DWORD)VTSP_EXTK_TRK}) {
    DWORD n = kind == VTSP_EXTK_EXT ? b->ext_portnum : b->trk_portnum;
    for (DWORD i = 0; i < n; i++) {
      const char *port = rcv_LinePort(kind, i);
      if (port == nullptr) continue;
      // A failed lock does not stop the request from being failed; it only skips the unlock.
      bool locked = rcv_evt_Lock(port);
      rcv_PathFail(kind, i);
      if (locked) rcv_evt_Unlock(port);
    }
  }
}
