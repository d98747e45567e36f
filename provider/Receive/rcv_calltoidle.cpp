// The notice of link loss to TAPI: every open line is told that it must be
// re-initialised, or, when the provider reconnects by itself, that it is out
// of service, and every open phone that it is disconnected. No call entry is
// freed here; the table rebuild after the reconnection clears them.
#include "vtsp_rcv.h"

#include "path_through.h"

#include "vtsp_lock.h"
#include "vtsp_tables.h"

namespace {

// Raises one line's notice under the line's lock, so that a line that is
// being closed at the same time is either still whole or already closed.
void LineNotice(const char *port, const DWORD *line_state, const HTAPILINE *htLine, const LINEEVENT *proc,
                const DWORD *linestates, DWORD portstate, bool statetest) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  bool locked = com_ShiteiSemLock(VTSP_LOCK_LINE, port, VTSP_LOCKWAIT_INFINITE, &c, &d) == 0;
  if (*line_state == 3 && *proc != nullptr) {
    if (G_tsp_bastblp->restart_mode != VTSP_RESTART) {
      (*proc)(*htLine, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_REINIT, 0, 0);
    } else if ((*linestates & LINEDEVSTATE_OUTOFSERVICE) != 0 && (!statetest || portstate != VTSP_NOTMOUNTED)) {
      (*proc)(*htLine, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_OUTOFSERVICE, 0, 0);
    }
  }
  if (locked) com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d);
}

} // namespace

int rcv_CalltoIdletoClose() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return 0;
  rcv_PathFailAll();  // no path-through result comes over a lost link
  if (G_tsp_exttblp != nullptr)
    for (DWORD i = 0; i < b->ext_portnum; i++) {
      VTSP_EXTTBL &x = G_tsp_exttblp[i];
      LineNotice(x.port, &x.line_state, &x.htLine, &x.lpfnEventProc, &x.dwLineStates, x.ext_state, true);
    }
  if (G_tsp_trktblp != nullptr)
    for (DWORD i = 0; i < b->trk_portnum; i++) {
      VTSP_TRKTBL &t = G_tsp_trktblp[i];
      LineNotice(t.port, &t.line_state, &t.htLine, &t.lpfnEventProc, &t.dwLineStates, t.trk_state, true);
    }
  if (G_tsp_vexttblp != nullptr)
    for (DWORD i = 0; i < b->vext_portnum; i++) {
      VTSP_VEXTTBL &v = G_tsp_vexttblp[i];
      LineNotice(v.port, &v.line_state, &v.htLine, &v.lpfnEventProc, &v.dwLineStates, 0, false);
    }

  if (b->restart_mode != VTSP_RESTART || G_tsp_phntblp == nullptr || G_tsp_exttblp == nullptr) return 0;
  // Phone entries run parallel to the extensions; in first-party mode the
  // one phone is the own extension's row, which need not be the first.
  for (DWORD i = 0; i < b->ext_portnum; i++) {
    if (b->tsp_mode == VTSP_MODE_1STPARTY && i != G_tsp_1stMyExtIndex) continue;
    VTSP_PHNTBL &ph = G_tsp_phntblp[i];
    const char *port = G_tsp_exttblp[i].port;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    bool locked = com_ShiteiSemLock(VTSP_LOCK_PHONE, port, VTSP_LOCKWAIT_INFINITE, &c, &d) == 0;
    if (ph.phoneState == 1 && ph.lpfnEventProc != nullptr)
      ph.lpfnEventProc(ph.htPhone, PHONE_STATE, PHONESTATE_DISCONNECTED, 0, 0);
    if (locked) com_ShiteiSemUnLock(VTSP_LOCK_PHONE, port, &c, &d);
  }
  return 0;
}
