// The timer thread Vtsp_Tim: the watchdog of the one PBX request that may be
// outstanding. The request thread starts it ("TIMSTR") after each send, the
// receive thread stops it ("TIMEND") when the answer arrives; when neither
// happens within socktimer seconds it raises "TIMEOUT".
#include <cstdio>

#include "vtsp_bastbl.h"
#include "vtsp_core.h"
#include "vtsp_errlog.h"
#include "vtsp_event.h"
#include "vtsp_port.h"
#include "vtsp_trace.h"

namespace {

void ErrLog(VTSP_ERRCODE code, DWORD detail, int line) {
  char text[128];
  snprintf(text, sizeof(text), "%s %d  Vtsp_Tim()!", __FILE__, line);
  com_dtspErrLog(code, detail, text);
}

// One timing: waits for "TIMEND" up to the answer time, read afresh so that
// the start-up queries' longer time applies.
void TimeOneRequest(VTSP_BASTBL *b) {
  ResetEvent(G_tsp_timstarte);
  // Kept below INFINITE: an answer time always ends.
  DWORD secs = b->socktimer;
  if (secs > 4294966) secs = 4294966;
  DWORD w = WaitForSingleObject(G_tsp_timstope, secs * 1000);
  if (w == WAIT_OBJECT_0) {
    ResetEvent(G_tsp_timstope);
    return;
  }
  if (w != WAIT_TIMEOUT) {
    ErrLog(VTSP_ERR_EVT_RECEIVE, GetLastError(), __LINE__);
    return;
  }
  BOOL set = SetEvent(G_tsp_timeoute);
  if (!set) ErrLog(VTSP_ERR_EVT_OPEN, GetLastError(), __LINE__);
  BYTE rec[9];
  rec[0] = 'b';
  com_PutLE32(rec + 1, b->tspRequestID);
  com_PutLE32(rec + 5, (DWORD)set);
  com_dtspTraceLog(VTSP_TRC_INTERNAL, rec, sizeof(rec));
  ResetEvent(G_tsp_timstope);
  ErrLog(VTSP_ERR_EVT_TIMEOUT, GetLastError(), __LINE__);
}

} // namespace

DWORD WINAPI Vtsp_Tim(LPVOID) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  SetLastError(0);
  b->timthread_state = VTSP_THREAD_RUN;
  Sleep(500);
  for (;;) {
    // "TIMSTR" first: when both are set the pending request is timed before
    // the end request is taken.
    HANDLE waits[2] = {G_tsp_timstarte, G_tsp_tspende};
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0 + 1) {
      b->timthread_state = VTSP_THREAD_END;
      return 0;
    }
    if (w == WAIT_OBJECT_0) {
      TimeOneRequest(b);
    } else if (w == WAIT_FAILED) {
      ErrLog(VTSP_ERR_EVT_OPEN, GetLastError(), __LINE__);
      // A wait that fails at once would fail again at once.
      Sleep(100);
    }
  }
}
