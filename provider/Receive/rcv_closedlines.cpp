// The calls of the lines TAPI has let go, once a lost link is marked for
// good (no reconnection follows). A closed line's calls are followed for a
// later open; with no word from the PBX ever again and no rebuild of the
// tables, nothing would end them, and no close of TAPI's comes to free
// them: the line was closed before the loss, or on the notice of the loss
// before the mark, when its close kept them as a close while running does.
#include "vtsp_rcv.h"

#include "vtsp_line.h"
#include "vtsp_lock.h"
#include "vtsp_tables.h"

namespace {

// Under the line's lock, so that a close under way has either walked the
// calls (the line is closed) or will walk them seeing the mark.
void LetGoIfClosed(const char *port, const DWORD *line_state, const VTSP_CALLCHAIN *chain) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  bool locked = com_ShiteiSemLock(VTSP_LOCK_LINE, port, VTSP_LOCKWAIT_INFINITE, &c, &d) == 0;
  // TAPI ended the line's requests as it closed it: nothing is completed.
  if (*line_state == VTSP_LINE_CLOSED)
    com_EveryEntry(com_dtspCallPage(chain, 1), [](VTSP_CALLTBL *page, DWORD i, const VTSP_CALLTBLENTRY &e) {
      if (e.hdCall != 0) com_callclear(page, i);
    });
  if (locked) com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d);
}

} // namespace

void rcv_LetGoClosedLines() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return;
  if (G_tsp_exttblp != nullptr)
    for (DWORD i = 0; i < b->ext_portnum; i++)
      LetGoIfClosed(G_tsp_exttblp[i].port, &G_tsp_exttblp[i].line_state, &G_tsp_exttblp[i].call);
  if (G_tsp_trktblp != nullptr)
    for (DWORD i = 0; i < b->trk_portnum; i++)
      LetGoIfClosed(G_tsp_trktblp[i].port, &G_tsp_trktblp[i].line_state, &G_tsp_trktblp[i].call);
  if (G_tsp_vexttblp != nullptr)
    for (DWORD i = 0; i < b->vext_portnum; i++)
      LetGoIfClosed(G_tsp_vexttblp[i].port, &G_tsp_vexttblp[i].line_state, &G_tsp_vexttblp[i].call);
}
