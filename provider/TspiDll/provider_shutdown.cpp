// TSPI_providerShutdown: every instance counts itself; the last one ends the
// request thread with an end record (or, with no request thread, ends the
// service threads itself) and tears the provider down.
#include "vtsp_provider.h"

#include "vtsp_core.h"
#include "vtsp_driver.h"
#include "vtsp_errlog.h"
#include "vtsp_event.h"
#include "vtsp_frames.h"
#include "vtsp_lock.h"
#include "vtsp_trace.h"

namespace {

bool VersionOk(DWORD v) { return v >= VTSP_TSPI_VERSION_MIN && v <= VTSP_TSPI_VERSION_MAX; }

bool ThreadGone(HANDLE thread) { return thread != nullptr && WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }

// Polls every 100 ms until done() holds or the thread (when known) has
// ended: a thread that is gone writes no further state.
template <class Done>
void PollUntil(Done done, HANDLE thread) {
  while (!done()) {
    if (thread != nullptr) {
      if (WaitForSingleObject(thread, VTSP_POLL_STEP) == WAIT_OBJECT_0) return;
    } else {
      Sleep(VTSP_POLL_STEP);
    }
  }
}

void CloseEndEvents() {
  if (G_tsp_stpendoke != nullptr) CloseHandle(G_tsp_stpendoke);
  if (G_tsp_stpendnge != nullptr) CloseHandle(G_tsp_stpendnge);
  G_tsp_stpendoke = nullptr;
  G_tsp_stpendnge = nullptr;
}

bool Signal(HANDLE event, LONG *result) {
  if (SetEvent(event)) return true;
  DLL_ERRLOG(VTSP_ERR_EVT_SET, GetLastError(), "%s(%d)");
  if (*result == 0) *result = LINEERR_OPERATIONFAILED;
  return false;
}

// No request thread to take an end record: stop the restart thread, a
// request thread still building tables, and the timer and receive threads.
// false when an event could not be signalled.
bool EndWithoutRequestThread(VTSP_BASTBL *b, LONG *result) {
  HANDLE req = b->reqthread_hnd;
  PollUntil([b] { return b->reqthread_state == VTSP_THREAD_START || b->reqthread_state == VTSP_THREAD_END; }, req);
  if (b->PnPthread_state == VTSP_SERVICE) {
    if (!Signal(G_tsp_DOWN, result)) return false;
    PollUntil([b] { return b->PnPthread_state == VTSP_THREAD_END; }, b->PnPthread_hnd);
    while (b->reqthread_state == VTSP_THREAD_START && req != nullptr && !ThreadGone(req)) {
      if (!Signal(G_tsp_timeoute, result)) return false;
      Sleep(VTSP_POLL_STEP);
    }
  }
  HANDLE tim = b->timthread_hnd, rcv = b->evtthread_hnd;
  auto running = [b] {
    return b->timthread_state == VTSP_THREAD_RUN || b->evtthread_state == VTSP_THREAD_RUN;
  };
  if (running()) {
    if (!Signal(G_tsp_tspende, result)) return false;
    while (running() && b->timthread_state != VTSP_THREAD_END && b->evtthread_state != VTSP_THREAD_END &&
           !ThreadGone(tim) && !ThreadGone(rcv))
      Sleep(VTSP_POLL_STEP);
    Sleep(300);
    if (running()) {
      // The event wakes one waiter at a time.
      if (!Signal(G_tsp_tspende, result)) return false;
      PollUntil([b] { return b->timthread_state != VTSP_THREAD_RUN; }, tim);
      PollUntil([b] { return b->evtthread_state != VTSP_THREAD_RUN; }, rcv);
    }
  }
  Sleep(300);
  DLL_ERRLOG(VTSP_ERR_SYS_NORMALEND, 0, "%s  %d  TSPI_providerShutdown");
  return true;
}

// Sends the end (or restart) record and waits for the request thread's end
// events. false when the record could not be sent.
bool EndRequestThread(VTSP_BASTBL *b, const VTSP_REQREC *rec, LONG *result) {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  com_ShiteiSemUnLock(VTSP_LOCK_PBXSDRV, "", &code, &detail);
  int sent = SOCKET_ERROR;
  if (G_tsp_dohosendsock != INVALID_SOCKET)
    sent = sendto(G_tsp_dohosendsock, (const char *)rec, (int)sizeof(*rec), 0,
                  (const struct sockaddr *)&G_tsp_dohosendaddr, (int)sizeof(G_tsp_dohosendaddr));
  if (sent == SOCKET_ERROR) {
    DLL_ERRLOG(VTSP_ERR_SOCK_SEND, (DWORD)WSAGetLastError(), "%s(%d) 終了通知");
    *result = LINEERR_OPERATIONFAILED;
    return false;
  }
  com_dtspTraceLog(VTSP_TRC_REQSEND, rec, sizeof(*rec));
  // A request thread that ends without either event ends the wait too.
  HANDLE waits[3] = {G_tsp_stpendoke, G_tsp_stpendnge, b->reqthread_hnd};
  DWORD n = waits[2] != nullptr ? 3 : 2;
  DWORD w = WaitForMultipleObjects(n, waits, FALSE, VTSP_SHUTDOWN_WAIT);
  if (w == WAIT_OBJECT_0 + 1) {
    if (*result == 0) *result = LINEERR_OPERATIONFAILED;
  } else if (w != WAIT_OBJECT_0 && w != WAIT_OBJECT_0 + 2) {
    DLL_ERRLOG(VTSP_ERR_EVT_RECEIVE, GetLastError(), "%s(%d) <WaitForMultipleObjects rtn[%d]>", (int)w);
  }
  return true;
}

// Teardown of step 12 and of every failure of the last instance.
void TearDown() {
  G_tsp_TSPState = 0;
  CloseEndEvents();
  dll_TearDown();
}

// Gives back shutdown's own hold of the start-up mutex (enumeration's hold
// is not touched here).
LONG End(LONG result, HANDLE *mutex) {
  Sleep(VTSP_COMMONEND_DELAY);
  dll_GiveStartMutex(mutex);
  return result;
}

} // namespace

LONG TSPIAPI TSPI_providerShutdown(DWORD dwTSPIVersion, DWORD) {
  dll_TraceId(VTSP_TRC_providerShutdown);
  HANDLE mutex = nullptr;
  // An enumeration's hold, kept for an initialisation that has not come,
  // guards this shutdown too: waiting for it would be waiting for good.
  if (G_tsp_hUIWaitMutex == nullptr && dll_TakeStartMutex(&mutex) != 0) return LINEERR_OPERATIONFAILED;
  if (!VersionOk(dwTSPIVersion)) return End(LINEERR_INCOMPATIBLEAPIVERSION, &mutex);

  if (dll_Init() != 0) {
    // Nothing or only part of the provider is up: take down what there is.
    TearDown();
    return End(0, &mutex);
  }

  VTSP_BASTBL *b = G_tsp_bastblp;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  LONG result = 0;
  // The last instance's record is counted like any request. A full queue
  // must not keep the last instance from tearing down (the library is
  // unloaded next): it then goes on and reports the refusal.
  bool counted = dll_SockBuffChk(&result) == 0;

  if (com_ShiteiSemLock(VTSP_LOCK_BASETBL, "", INFINITE, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) [BASE-TBL]");
    if (b->init_num <= b->down_num + 1) TearDown();
    return End(LINEERR_OPERATIONFAILED, &mutex);
  }
  bool last = b->init_num <= b->down_num + 1;
  if (!counted && !last) {
    com_ShiteiSemUnLock(VTSP_LOCK_BASETBL, "", &code, &detail);
    return End(result, &mutex);
  }
  b->down_num++;
  if (!last) {
    // Only the last instance sends a record; this one gives its count back.
    if (b->DlltoReq_QueCount > 0) b->DlltoReq_QueCount--;
    if (com_ShiteiSemUnLock(VTSP_LOCK_BASETBL, "", &code, &detail) != 0) DLL_ERRLOG(code, detail, "%s(%d) [BASE-TBL]");
    dll_GiveStartMutex(&mutex);
    return 0;
  }

  G_tsp_TSPState = 0;
  VTSP_REQREC rec;
  memset(&rec, 0, sizeof(rec));
  DWORD was = b->system_state;
  bool linelost = was == VTSP_LINECLOSE;
  if (linelost) {
    rec.reqkind = VTSP_REQKIND_RESTART;
    if (result == 0) result = LINEERR_REINIT;
  } else {
    b->system_state = VTSP_SYS_SHUTDOWN;
    rec.reqkind = VTSP_REQKIND_END;
  }
  if (com_ShiteiSemUnLock(VTSP_LOCK_BASETBL, "", &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) [BASE-TBL]");
    TearDown();
    return End(LINEERR_OPERATIONFAILED, &mutex);
  }

  // A restart thread at work beside a running request thread re-queries or
  // rebuilds the tables and announces to the lines from them; the end record
  // makes the request thread free them, so the restart thread ends first.
  bool recovering = b->PnPthread_state == VTSP_SERVICE && b->reqthread_state == VTSP_THREAD_RUN;
  if ((was == VTSP_REINIT || recovering) && SetEvent(G_tsp_DOWN))
    PollUntil([b] { return b->PnPthread_state == VTSP_THREAD_END; }, b->PnPthread_hnd);

  Sleep(VTSP_COMMONEND_DELAY);
  if (b->reqthread_state == VTSP_THREAD_RUN) {
    // After a link loss without restart the request thread has already taken
    // a restart record and waits for its lock again; it only leaves its loop
    // on "TSP_DOWN", which nothing else sets in that state.
    if (linelost) SetEvent(G_tsp_DOWN);
    if (!EndRequestThread(b, &rec, &result)) {
      TearDown();
      return End(result, &mutex);
    }
  } else if (!EndWithoutRequestThread(b, &result)) {
    TearDown();
    return End(result, &mutex);
  }
  TearDown();
  return End(result, &mutex);
}
