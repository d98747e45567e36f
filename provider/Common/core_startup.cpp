// Start-up of the provider core and its two teardowns: the full one at
// shutdown and the stop of the receive side by the request thread.
#include "vtsp_core.h"

#include "vtsp_calltbl.h"
#include "vtsp_driver.h"
#include "vtsp_errlog.h"
#include "vtsp_event.h"
#include "vtsp_link.h"
#include "vtsp_lock.h"
#include "vtsp_memory.h"
#include "vtsp_registry.h"
#include "vtsp_socket.h"

#include <cstdio>
#include <string>

// Weak: the threads come with their own components.
DWORD WINAPI Vtsp_Tim(LPVOID arg) __attribute__((weak));
DWORD WINAPI Vtsp_Rcv(LPVOID arg) __attribute__((weak));

std::atomic<HWND> G_tsp_hwnd{nullptr};

namespace {

void ErrLog(VTSP_ERRCODE code, DWORD detail, const char *format, int line, const char *extra = nullptr) {
  char text[256];
  snprintf(text, sizeof(text), format, __FILE__, line, extra);
  com_dtspErrLog(code, detail, text);
}

void DeleteFixedLocks() {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  com_dtspDeleteSemaphores(VTSP_STG_FIXEDLOCKS, 0, &c, &d);
}

void DeleteAllEvents() {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  com_dtspDeleteEvents(VTSP_PROGRESS_ALL, &c, &d);
}

// Waits until a thread has written the awaited state. A thread that ends
// without writing it is not waited for again.
bool AwaitState(const std::atomic<DWORD> *state, DWORD want, HANDLE thread, DWORD step_ms) {
  for (;;) {
    if (*state == want) return true;
    if (thread != nullptr) {
      if (WaitForSingleObject(thread, step_ms) == WAIT_OBJECT_0) return *state == want;
    } else {
      Sleep(step_ms);
    }
  }
}

// Longest wait for a request thread that was woken to end: its end
// processing pauses a few seconds, nothing in it waits without a bound.
const DWORD VTSP_REQEND_WAIT = 60000;

// Polls until the thread's state is 4 or the thread is gone.
void AwaitEnd(const std::atomic<DWORD> *state, HANDLE thread) { AwaitState(state, VTSP_THREAD_END, thread, 100); }

} // namespace

int com_DebugTrace(int, const char *, int, const char *, ...) { return 0; }

int com_k7qxChangePbxVersion(const char *text, DWORD *number) {
  DWORD v = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text != nullptr && digit(text[0]) && text[1] == '.' && digit(text[2]) && digit(text[3]))
    v = (DWORD)(text[0] - '0') * 100 + (DWORD)(text[2] - '0') * 10 + (DWORD)(text[3] - '0');
  if (number != nullptr) *number = v;
  return 0;
}

int com_k7qx1stRcvDenbun_ErrChk(const BYTE *msg) {
  DWORD w = WaitForSingleObject(G_tsp_DOWN, 0);
  if (w == WAIT_OBJECT_0 || w == WAIT_FAILED) return -1;
  if (msg != nullptr && msg[7] == 'e' && msg[8] == 'T' && msg[9] == 'O') return -1;
  return 0;
}

int com_SocketSetPBX() {
  VTSP_BASTBL *b = G_tsp_bastblp;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  memset(&G_tsp_drvaddr, 0, sizeof(G_tsp_drvaddr));
  if (com_k7qxDriverInit(b->pbxipaddress, b->pbxport, &G_tsp_drvaddr, &code, &detail) != 0) {
    ErrLog(code, detail, "%s  %d  com_SocketSetPBX()==>com_k7qxDriverInit!", __LINE__);
    return 0;
  }
  char ip[16];
  DWORD a = ntohl(G_tsp_drvaddr.sin_addr.s_addr);
  snprintf(ip, sizeof(ip), "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  SOCKET s = INVALID_SOCKET;
  if (com_SetSendSock(ip, ntohs(G_tsp_drvaddr.sin_port), &s, &code, &detail) != 0) {
    ErrLog(code, detail, "%s %d com_SocketSetPBX()==>com_SetSendSock!", __LINE__);
    return -1;
  }
  b->pbx_sock = s;
  return 0;
}

int com_SockSetTAPI() {
  VTSP_BASTBL *b = G_tsp_bastblp;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (b->tsp_mode == VTSP_MODE_3RDPARTY) snprintf(b->myipaddress, sizeof(b->myipaddress), "127.0.0.1");
  WORD port = 0;
  SOCKET s = INVALID_SOCKET;
  if (com_SetDohoRcvSock(b->myipaddress, &port, &s, &code, &detail) != 0) {
    com_SetTSPConnectionState(VTSP_CONN_COMMERR);
    if (code == VTSP_ERR_SYS_HOSTADDR) {
      ErrLog(code, detail, "%s  %d  ホスト名が見つからないかIPアドレスのフォーマットが不正です!", __LINE__);
    } else {
      ErrLog(code, detail, "%s  %d  com_SockSetTAPI()==>com_SetDohoRcvSock()!", __LINE__);
    }
    return -1;
  }
  b->req_dohoport = port;
  b->req_sock = s;
  com_CallRecordsForget();
  char text[16];
  snprintf(text, sizeof(text), "%u", (unsigned)port);
  if (com_SetRegSZData(VTSP_REG_ROOT, VTSP_REG_COMMON, "reqdohojuportno", text, (DWORD)strlen(text) + 1, &code,
                       &detail) != 0) {
    ErrLog(code, detail, "%s  %d  com_SockSetTAPI()==>com_SetRegSZData()!", __LINE__);
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    com_EndSock(b->req_sock, &c, &d);
    b->req_sock = INVALID_SOCKET;
    return -1;
  }
  return 0;
}

int com_Initialize(const VTSP_INITARG *arg) {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_dtspMakeLogDir() != 0) {
    ErrLog(VTSP_ERR_FILE_LOGOPEN, GetLastError(), "%s  %d  com_Initialize()==>com_dtspMakeLogDir() NG!", __LINE__);
    return -1;
  }
  std::string stock = std::string(G_tsp_logdir) + "\\reqevtstk";
  memset(G_tsp_stkevtfile, 0, sizeof(G_tsp_stkevtfile));
  memcpy(G_tsp_stkevtfile, stock.c_str(), stock.size() < sizeof(G_tsp_stkevtfile) ? stock.size() : sizeof(G_tsp_stkevtfile) - 1);
  G_tsp_semERRLOG = nullptr;
  com_dtspRcvBuffClear();

  if (com_dtspMakeSemaphores_1(&code, &detail) != 0) {
    ErrLog(code, detail, "%s  %d  com_Initialize()==>com_dtspMakeSemaphores_1()!", __LINE__);
    return -1;
  }
  if (com_dtspMakeBasicInfoTbl() != 0) {
    DeleteFixedLocks();
    return -1;
  }
  VTSP_BASTBL *b = G_tsp_bastblp;
  b->reqthread_state = VTSP_THREAD_START;
  b->system_state = VTSP_SYS_STARTING;
  if (com_GetDrbtspRegistryData() != 0) {
    DeleteFixedLocks();
    return -1;
  }
  if (arg != nullptr) {
    b->dwPermanentProviderID = arg->dwPermanentProviderID;
    b->dwLineDeviceIDBase = arg->dwLineDeviceIDBase;
    b->dwNumLines = arg->dwNumLines;
    b->lpfnCompletionProc = arg->lpfnCompletionProc;
    b->dwPhoneDeviceIDBase = arg->dwPhoneDeviceIDBase;
    b->dwNumPhones = arg->dwNumPhones;
    b->lpfnLineCreateProc = arg->lpfnLineCreateProc;
    b->lpfnPhoneCreateProc = arg->lpfnPhoneCreateProc;
  }
  if (com_dtspMakeEvents(&code, &detail) != 0) {
    ErrLog(code, detail, "%s  %d  com_Initialize()==>com_dtspMakeEvents!", __LINE__);
    DeleteFixedLocks();
    return -1;
  }
  if (com_SocketSetPBX() != 0) {
    DeleteFixedLocks();
    DeleteAllEvents();
    return -1;
  }
  if (com_SockSetTAPI() != 0) {
    DeleteFixedLocks();
    DeleteAllEvents();
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    if (b->pbx_sock != INVALID_SOCKET) com_EndSock(b->pbx_sock, &c, &d);
    b->pbx_sock = INVALID_SOCKET;
    return -1;
  }
  return 0;
}

// A failed start leaves neither thread running (one that was started has
// ended): their states say so, or a restart or a mode switch would wait for
// the end of a thread that does not exist.
static int ThreadsNotStarted(VTSP_BASTBL *b) {
  b->timthread_state = VTSP_THREAD_END;
  b->evtthread_state = VTSP_THREAD_END;
  return -1;
}

int com_ThreadStart() {
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return -1;
  b->evtthread_state = VTSP_THREAD_START;
  b->timthread_state = VTSP_THREAD_START;

  HANDLE tim = Vtsp_Tim != nullptr ? CreateThread(nullptr, 0, Vtsp_Tim, nullptr, 0, nullptr) : nullptr;
  if (tim == nullptr) return ThreadsNotStarted(b);
  if (!AwaitState(&b->timthread_state, VTSP_THREAD_RUN, tim, 500)) {
    CloseHandle(tim);
    return ThreadsNotStarted(b);
  }

  HANDLE rcv = Vtsp_Rcv != nullptr ? CreateThread(nullptr, 0, Vtsp_Rcv, nullptr, 0, nullptr) : nullptr;
  bool running = rcv != nullptr && AwaitState(&b->evtthread_state, VTSP_THREAD_RUN, rcv, 500);
  if (!running) {
    // The timer thread ends on "TSPEND".
    SetEvent(G_tsp_tspende);
    Sleep(1000);
    AwaitEnd(&b->timthread_state, tim);
    CloseHandle(tim);
    if (rcv != nullptr) CloseHandle(rcv);
    return ThreadsNotStarted(b);
  }
  b->timthread_hnd = tim;
  b->evtthread_hnd = rcv;
  return 0;
}

int com_TSPInitialize(const VTSP_INITARG *arg) {
  SetLastError(0);
  if (com_Initialize(arg) != 0) return -1;
  if (com_ThreadStart() != 0) {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    DeleteFixedLocks();
    DeleteAllEvents();
    // Both sockets go, and are marked gone, so that no later close can hit
    // a descriptor that has been reused.
    com_dtspDelSockets(&c, &d);
    com_DelShereMem_AdrHnd(G_tsp_bastblp, G_tsp_bastblh, &c, &d);
    G_tsp_bastblp = nullptr;
    G_tsp_bastblh = nullptr;
    return -1;
  }
  return 0;
}

int com_k7qxEndProc1() {
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return -1;
  bool signal_ok = true;

  if (HWND w = G_tsp_hwnd; w != nullptr) PostMessageA(w, WM_CLOSE, 0, 0);

  if (b->PnPthread_state == VTSP_SERVICE) {
    signal_ok = SetEvent(G_tsp_DOWN) != FALSE;
    AwaitEnd(&b->PnPthread_state, b->PnPthread_hnd);
  }

  ResetEvent(G_tsp_timstarte);
  ResetEvent(G_tsp_timstope);
  SetEvent(G_tsp_timstope);

  if (b->timthread_state == VTSP_THREAD_RUN || b->evtthread_state == VTSP_THREAD_RUN) {
    signal_ok = SetEvent(G_tsp_tspende) != FALSE;
    for (;;) {
      bool tim_gone = b->timthread_state == VTSP_THREAD_END ||
                      (b->timthread_hnd != nullptr && WaitForSingleObject(b->timthread_hnd, 0) == WAIT_OBJECT_0);
      bool rcv_gone = b->evtthread_state == VTSP_THREAD_END ||
                      (b->evtthread_hnd != nullptr && WaitForSingleObject(b->evtthread_hnd, 0) == WAIT_OBJECT_0);
      if (tim_gone || rcv_gone || b->timthread_state != VTSP_THREAD_RUN || b->evtthread_state != VTSP_THREAD_RUN)
        break;
      Sleep(100);
    }
    Sleep(300);
    if (b->timthread_state == VTSP_THREAD_RUN || b->evtthread_state == VTSP_THREAD_RUN) {
      // The event wakes one waiter at a time.
      signal_ok = SetEvent(G_tsp_tspende) != FALSE;
      if (b->timthread_state == VTSP_THREAD_RUN) AwaitEnd(&b->timthread_state, b->timthread_hnd);
      if (b->evtthread_state == VTSP_THREAD_RUN) AwaitEnd(&b->evtthread_state, b->evtthread_hnd);
    }
  }

  if (b->reqthread_hnd != nullptr && b->reqthread_state != VTSP_THREAD_END) {
    // A request thread in its loop waits in the receive of its socket or for
    // the link lock, and no end record may be on its way (a start-up that
    // failed after the tables were built, an end record that could not be
    // sent): its receive is shut and the lock given, so that it leaves
    // through its end processing.
    if (b->reqthread_state == VTSP_THREAD_RUN) {
      if (b->req_sock != INVALID_SOCKET) shutdown(b->req_sock, SD_RECEIVE);
      VTSP_ERRCODE lc = 0;
      DWORD ld = 0;
      com_ShiteiSemUnLock(VTSP_LOCK_PBXSDRV, "", &lc, &ld);
    }
    signal_ok = SetEvent(G_tsp_timeoute) != FALSE;
    for (DWORD waited = 0;; waited += 100) {
      if (b->reqthread_state == VTSP_THREAD_END) break;
      if (WaitForSingleObject(b->reqthread_hnd, 100) == WAIT_OBJECT_0) break;
      if (waited >= VTSP_REQEND_WAIT) {
        ErrLog(VTSP_ERR_THREAD_TIMEOUT, 0, "%s  %d  com_k7qxEndProc1() request thread", __LINE__);
        break;
      }
      if (b->reqthread_state == VTSP_THREAD_START) signal_ok = SetEvent(G_tsp_timeoute) != FALSE;
    }
  }

  Sleep(300);
  if (b->evtthread_hnd != nullptr) CloseHandle(b->evtthread_hnd);
  if (b->timthread_hnd != nullptr) CloseHandle(b->timthread_hnd);
  b->evtthread_hnd = nullptr;
  b->timthread_hnd = nullptr;

  if (!signal_ok) ErrLog(VTSP_ERR_EVT_SET, GetLastError(), "%s  %d  com_k7qxEndProc1()==>SetEvent( G_tsp_DOWN )", __LINE__);

  // A core without either socket never got past its events or its socket
  // steps: closing sockets that were never made is a failed step.
  bool sockets = b->pbx_sock != INVALID_SOCKET || b->req_sock != INVALID_SOCKET;
  VTSP_ERRCODE sockcode = 0;
  DWORD d = 0;
  com_dtspDelSockets(&sockcode, &d);

  VTSP_ERRCODE c = 0;
  com_ShiteiSemUnLock(VTSP_LOCK_BASETBL, "", &c, &d);
  com_dtspDeleteSemaphores(VTSP_PROGRESS_ALL, 0, &c, &d);
  com_dtspDeleteEvents(VTSP_PROGRESS_ALL, &c, &d);

  com_DelShereMem_AdrHnd(G_tsp_bastblp, G_tsp_bastblh, &c, &d);
  G_tsp_bastblp = nullptr;
  G_tsp_bastblh = nullptr;
  return (signal_ok && sockets && sockcode == 0) ? 0 : -1;
}

int com_k7qxEndProc2() {
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return -1;
  bool ok = true;
  b->reqthread_state = VTSP_THREAD_STOP;
  if (b->evtthread_state == VTSP_THREAD_RUN) {
    ok &= SetEvent(G_tsp_rcvstopreqe) != FALSE;
    AwaitEnd(&b->evtthread_state, b->evtthread_hnd);
    Sleep(300);
  }
  if (b->PnPthread_state != VTSP_SERVICE) ok &= SetEvent(G_tsp_timstope) != FALSE;
  Sleep(100);

  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  char name[VTSP_LOCKNAME_MAX];
  for (DWORD n = 1; n <= b->ext_portnum; n++) {
    snprintf(name, sizeof(name), "LINEE%03u", n);
    ok &= com_DelSemaph(name, &c, &d) == 0;
  }
  for (DWORD n = 1; n <= b->trk_portnum; n++) {
    snprintf(name, sizeof(name), "LINET%03u", n);
    ok &= com_DelSemaph(name, &c, &d) == 0;
  }
  for (DWORD n = b->ext_portnum + 1; n <= b->ext_portnum + b->vext_portnum; n++) {
    snprintf(name, sizeof(name), "LINEE%03u", n);
    ok &= com_DelSemaph(name, &c, &d) == 0;
  }
  if (b->tsp_mode == VTSP_MODE_1STPARTY) {
    snprintf(name, sizeof(name), "PHONEE%03u", G_tsp_1stMyExtIndex + 1);
    ok &= com_DelSemaph(name, &c, &d) == 0;
  } else {
    for (DWORD n = 1; n <= b->dwNumPhones; n++) {
      snprintf(name, sizeof(name), "PHONEE%03u", n);
      ok &= com_DelSemaph(name, &c, &d) == 0;
    }
  }

  com_dtspDeleteTbls(VTSP_PROGRESS_ALL, &c, &d);

  if (G_tsp_stkevtp != nullptr || G_tsp_stkevth != nullptr) {
    ok &= com_DelShereMem_AdrHnd(G_tsp_stkevtp, G_tsp_stkevth, &c, &d) == 0;
    G_tsp_stkevtp = nullptr;
    G_tsp_stkevth = nullptr;
    G_tsp_stkevtsize = 0;
    G_tsp_stkevtofs = 0;
  }
  return ok ? 0 : -1;
}
