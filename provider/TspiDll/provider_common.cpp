// Settings, error records, the start-up mutex, the sender socket and the
// teardown, shared by the three provider entry points.
#include "vtsp_provider.h"

#include <cstdarg>
#include <cstdio>

#include "vtsp_core.h"
#include "vtsp_driver.h"
#include "vtsp_errlog.h"
#include "vtsp_socket.h"

namespace {

// Longest wait for a thread that was told to end and has no further reason
// to block (the window thread after its close message, a request thread
// that reported its end).
const DWORD kThreadExitWait = 5000;

} // namespace

int dll_GetStartSettings(VTSP_STARTSET *s, VTSP_ERRCODE *code, DWORD *detail) {
  memset(s, 0, sizeof(*s));
  return com_dtspGetRegData(s->pbxip, &s->pbxport, s->myip, &s->loglvl, &s->linedevnum, s->instpath,
                            &s->newcallwait, &s->makecalldlg, &s->socktimer, &s->opmode, s->switchname, &s->restart,
                            &s->outlook, &s->brigemode, &s->teltype, &s->qrbextmode, &s->phoneadvmode, code, detail);
}

void dll_ErrLogf(VTSP_ERRCODE code, DWORD detail, const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  com_dtspErrLog(code, detail, text);
}

int dll_TakeStartMutex(HANDLE *mutex) {
  HANDLE h = CreateMutexA(nullptr, FALSE, VTSP_MUTEX_UIWAITTSP);
  if (h == nullptr) return -1;
  DWORD w = WaitForSingleObject(h, INFINITE);
  // An abandoned mutex is owned all the same: its last holder died, the
  // start-up it guarded is over.
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
    CloseHandle(h);
    return -1;
  }
  *mutex = h;
  return 0;
}

void dll_GiveStartMutex(HANDLE *mutex) {
  if (*mutex == nullptr) return;
  ReleaseMutex(*mutex);
  CloseHandle(*mutex);
  *mutex = nullptr;
}

namespace {

// The start-up hold spans TSPI_providerEnumDevices and TSPI_providerInit,
// which TAPI may call on different threads, while a mutex is given back only
// by the thread that took it: the hold is kept by a thread of its own, which
// takes the mutex when the enumeration asks and gives it back when told.
struct StartHold {
  HANDLE taken = nullptr;     // set once the holder owns the mutex (or failed)
  HANDLE giveback = nullptr;  // set to make the holder give it back and end
  bool owned = false;
};

DWORD WINAPI StartHolder(LPVOID arg) {
  StartHold *hold = static_cast<StartHold *>(arg);
  HANDLE mutex = nullptr;
  hold->owned = dll_TakeStartMutex(&mutex) == 0;
  SetEvent(hold->taken);
  if (!hold->owned) return 0;
  WaitForSingleObject(hold->giveback, INFINITE);
  dll_GiveStartMutex(&mutex);
  return 0;
}

StartHold G_tsp_starthold;

void EndHold(HANDLE thread) {
  SetEvent(G_tsp_starthold.giveback);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(G_tsp_starthold.taken);
  CloseHandle(G_tsp_starthold.giveback);
  G_tsp_starthold = StartHold();
}

} // namespace

int dll_HoldStartMutex() {
  dll_ReleaseStartMutex();
  G_tsp_starthold.taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  G_tsp_starthold.giveback = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = G_tsp_starthold.taken != nullptr && G_tsp_starthold.giveback != nullptr
                      ? CreateThread(nullptr, 0, StartHolder, &G_tsp_starthold, 0, nullptr)
                      : nullptr;
  if (thread == nullptr) {
    if (G_tsp_starthold.taken != nullptr) CloseHandle(G_tsp_starthold.taken);
    if (G_tsp_starthold.giveback != nullptr) CloseHandle(G_tsp_starthold.giveback);
    G_tsp_starthold = StartHold();
    return -1;
  }
  WaitForSingleObject(G_tsp_starthold.taken, INFINITE);
  if (!G_tsp_starthold.owned) {
    EndHold(thread);
    return -1;
  }
  G_tsp_hUIWaitMutex = thread;
  return 0;
}

void dll_ReleaseStartMutex() {
  HANDLE thread = G_tsp_hUIWaitMutex;
  if (thread == nullptr) return;
  G_tsp_hUIWaitMutex = nullptr;
  EndHold(thread);
}

int dll_CloseSendSock() {
  if (G_tsp_dohosendsock == INVALID_SOCKET) return 0;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  // Marked gone before it closes: a thread that still reads it finds none
  // rather than a descriptor that may be reused.
  int rc = com_EndSock(G_tsp_dohosendsock.exchange(INVALID_SOCKET), &code, &detail);
  if (rc != 0) DLL_ERRLOG(code, detail, "%s(%d)");
  return rc;
}

int dll_MakeSendSock() {
  if (G_tsp_dohosendsock != INVALID_SOCKET) return 0;
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return -1;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  SOCKET s = INVALID_SOCKET;
  SOCKADDR_IN to = {};
  if (com_SetDohoSendSock(b->myipaddress, b->req_dohoport, &s, &to, &code, &detail) != 0) return -1;
  // The address first: a thread that sees the socket finds its address.
  G_tsp_dohosendaddr = to;
  G_tsp_dohosendsock = s;
  return 0;
}

void dll_TearDown() {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  // The base table goes with the core; keep what is needed afterwards.
  HANDLE win = nullptr, req = nullptr, rst = nullptr;
  if (G_tsp_bastblp != nullptr) {
    win = G_tsp_bastblp->winthread_hnd;
    req = G_tsp_bastblp->reqthread_hnd;
    rst = G_tsp_bastblp->PnPthread_hnd;
    G_tsp_bastblp->winthread_hnd = nullptr;
  }
  com_k7qxEndProc1();
  // The restart thread has said it ended; let it leave before the library
  // can be unloaded under it.
  if (rst != nullptr) {
    WaitForSingleObject(rst, kThreadExitWait);
    CloseHandle(rst);
  }

  // The core posts the hidden window its close message; a window thread
  // that had not made its window yet would miss it, so keep closing until
  // the thread has gone.
  if (win != nullptr) {
    for (DWORD waited = 0; waited < kThreadExitWait; waited += VTSP_POLL_STEP) {
      HWND hwnd = G_tsp_hwnd;
      if (hwnd != nullptr) PostMessageA(hwnd, WM_CLOSE, 0, 0);
      if (WaitForSingleObject(win, VTSP_POLL_STEP) == WAIT_OBJECT_0) break;
    }
    CloseHandle(win);
  }
  // The core waited for the request thread's end state; let it leave too.
  if (req != nullptr && req != rst) {
    WaitForSingleObject(req, kThreadExitWait);
    CloseHandle(req);
  }

  dll_CloseSendSock();
  com_k7qxDriverStop(VTSP_DRIVER_USE_TSP, &code, &detail);
  com_k7qxCloseDriver(VTSP_DRIVER_USE_TSP, &code, &detail);
  // A thread that ended during the teardown may have written its own state
  // word last; nothing runs any more.
  G_tsp_TSPState = 0;
}
