// The restart thread. Phase 1 tidies the tables and the request queue and
// stops the driver; phase 2 tries to reach the PBX again every few seconds
// and restarts the timer and receive threads under the restart mutex; phase
// 3 finishes by mode: a new request thread (start-up failed, no devices), a
// re-query of the changeable data (link lost) or a rebuild of the tables
// (re-initialisation). The open lines and phones then learn they are back.
#include <winsock2.h>
#include <windows.h>

#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "vtsp_bastbl.h"
#include "vtsp_callreq.h"
#include "vtsp_calltbl.h"
#include "vtsp_core.h"
#include "vtsp_driver.h"
#include "vtsp_errlog.h"
#include "vtsp_event.h"
#include "vtsp_frames.h"
#include "vtsp_link.h"
#include "vtsp_lock.h"
#include "vtsp_memory.h"
#include "vtsp_phone.h"
#include "vtsp_port.h"
#include "vtsp_registry.h"
#include "vtsp_req.h"
#include "vtsp_reqtbl.h"
#include "vtsp_rcv.h"
#include "vtsp_rowword.h"
#include "vtsp_rst.h"
#include "vtsp_socket.h"
#include "vtsp_tables.h"
#include "vtsp_trace.h"

// Parts of the provider built beside this file; while one is missing the
// step that needs it fails and the attempt is repeated.
extern VTSP_INITARG G_tsp_arg __attribute__((weak));
DWORD WINAPI Vtsp_Req(LPVOID arg) __attribute__((weak));
int req_dtspGetSystemDataNumber(DWORD kind, DWORD *first, DWORD *second) __attribute__((weak));
int req_dtspGetEachSystemData() __attribute__((weak));
int req_dtspSetPortAttributeAll() __attribute__((weak));
int req_dtspMakeCallTable() __attribute__((weak));
int req_dtspMakePathThroughTable() __attribute__((weak));
int req_dtspSetPortAddrAll() __attribute__((weak));
int req_dtspSetTransferAll() __attribute__((weak));
int req_dtspSetTransfer() __attribute__((weak));
int req_k7qx1stExtNumAttestation(const char *extnumber) __attribute__((weak));
int req_k7qx1stPCConnectionStart() __attribute__((weak));
void req_dtspRecoveryStarts() __attribute__((weak));
int req_dtspRecoveryRelease(BOOL linkloss) __attribute__((weak));
void req_dtspRecoveryEnded() __attribute__((weak));
void req_dtspRestartRecordsTaken(DWORD count) __attribute__((weak));
int req_dtspReadRecord(SOCKET s, char *buf, int len, struct sockaddr_in *from, int *fromlen, BOOL wait)
    __attribute__((weak));
BOOL req_dtspOwnRecord(const struct sockaddr_in *from, int len) __attribute__((weak));
#pragma weak G_tsp_stkevtp
#pragma weak G_tsp_stkevth

#define VTSP_ERR_RST_MUTEX 0x1006
#define VTSP_ERR_RST_INFO 0x100A
#define VTSP_ERR_RST_DONE 0x100B
#define VTSP_ERR_RST_EXTNUM 0x100D
#define VTSP_ERR_RST_COUNT 0x6005  // a count outside the tables
#define VTSP_TSPSTATE_RESTARTING 1
#define VTSP_TSPSTATE_RUNNING 2
#define VTSP_TSPSTATE_FAILED 4
#define VTSP_TSPSTATE_RECONNECT 5
#define VTSP_RST_STARTMUTEX VTSP_EVENT_PREFIX "UIWAITTSP"
#define VTSP_KEYSTATE_UNUSED 99
#define VTSP_PORTSTATE_NONE 99

DWORD G_rst_RetryWait = VTSP_RST_RETRY_MS;

typedef int (*RST_STEP)();

static void rst_ErrLogf(VTSP_ERRCODE code, DWORD detail, const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  com_dtspErrLog(code, detail, text);
}

static bool rst_DownRequested() {
  if (G_tsp_DOWN == NULL) return true;
  DWORD w = WaitForSingleObject(G_tsp_DOWN, 0);
  return w != WAIT_TIMEOUT;
}

static void rst_StopDriver() {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  com_k7qxDriverStop(1, &code, &detail);
  com_k7qxCloseDriver(1, &code, &detail);
}

static void rst_CloseSock(std::atomic<SOCKET> *s) {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  // Marked gone before it closes, for the threads that read it.
  SOCKET was = s->exchange(INVALID_SOCKET);
  if (was != INVALID_SOCKET) com_EndSock(was, &code, &detail);
}

// 0 the start-up mutex is held; 1 a shutdown was asked meanwhile ("TSP_DOWN"
// stays set); -1 it cannot be had.
static int rst_TakeStartMutex(HANDLE *m) {
  if (*m == NULL) *m = CreateMutexA(NULL, FALSE, VTSP_RST_STARTMUTEX);
  if (*m == NULL || G_tsp_DOWN == NULL) return -1;
  HANDLE waits[2] = {G_tsp_DOWN, *m};
  DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  if (w == WAIT_OBJECT_0) {
    SetEvent(G_tsp_DOWN);
    return 1;
  }
  if (w == WAIT_OBJECT_0 + 1 || w == WAIT_ABANDONED_0 + 1) return 0;
  return -1;
}

static void rst_GiveStartMutex(HANDLE *m) {
  if (*m == NULL) return;
  ReleaseMutex(*m);
  CloseHandle(*m);
  *m = NULL;
}

static void rst_CopyText(char *out, size_t size, const char *text) {
  size_t n = strnlen(text, size - 1);
  memcpy(out, text, n);
  out[n] = '\0';
}

static void rst_CloseHandle(HANDLE *h) {
  if (*h != NULL) CloseHandle(*h);
  *h = NULL;
}

static void rst_CloseHandle(std::atomic<HANDLE> *h) {
  HANDLE was = h->exchange(NULL);
  if (was != NULL) CloseHandle(was);
}

// Ends the timer thread before a new one is started. A thread that has
// ended or never ran is not asked: "TSPEND" left set would end the new one
// at its start. The wait is bounded: false when the thread did not end.
static bool rst_EndTimerThread(VTSP_BASTBL *b) {
  if (b->timthread_state == VTSP_THREAD_END) return true;
  if (b->timthread_state == VTSP_THREAD_START && b->timthread_hnd == NULL) {
    b->timthread_state = VTSP_THREAD_END;
    return true;
  }
  if (!SetEvent(G_tsp_tspende)) return false;
  HANDLE thread = b->timthread_hnd;
  DWORD waited = 0;
  while (b->timthread_state != VTSP_THREAD_END && waited < VTSP_RST_THREADEND_WAIT) {
    if (thread != NULL) {
      if (WaitForSingleObject(thread, VTSP_RST_THREADEND_WAIT) != WAIT_TIMEOUT) break;
      waited = VTSP_RST_THREADEND_WAIT;
    } else {
      Sleep(100);
      waited += 100;
    }
  }
  if (b->timthread_state == VTSP_THREAD_END) return true;
  // Not taken: it must not end the next timer thread at its start.
  ResetEvent(G_tsp_tspende);
  rst_ErrLogf(VTSP_ERR_THREAD_TIMEOUT, 0, "%s(%d) Vtsp_Rst Thread[Vtsp_Tim] state[%lu]", __FILE__, __LINE__,
              (unsigned long)b->timthread_state);
  return false;
}

// After a failed start of the timer and receive threads neither of them
// runs, and their states say so: the next attempt does not wait for them.
static void rst_ThreadsNotStarted() {
  rst_ErrLogf(VTSP_ERR_THREAD_CREATE, GetLastError(), "%s(%d) Vtsp_Rst com_ThreadStart", __FILE__, __LINE__);
}

// Clears one line's calls, its keys and its request count under the line's
// "LINE" lock: the receive thread, which may still dispatch an answer for one
// of them, completes requests under the same lock, so each request is
// completed by one of the two only; TAPI may be closing the line meanwhile.
static void rst_ClearLine(const char *port, LINEEVENT *proc, HTAPILINE *htLine, VTSP_CALLCHAIN *call, LONG *reqcnt,
                          VTSP_KEYTBL *keys, DWORD keynum) {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  bool locked = com_ShiteiSemLock(VTSP_LOCK_LINE, port, VTSP_LOCKWAIT_INFINITE, &code, &detail) == 0;
  com_CalltableClear(*proc, *htLine, call->calltbl_num, call->calltblp);
  if (keys != NULL)
    for (DWORD k = 0; k < keynum; k++)
      if (keys[k].key_number != 0 && keys[k].key_state != VTSP_KEYSTATE_UNUSED) keys[k].key_state = VTSP_IDLE;
  *reqcnt = 0;
  if (locked) com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &code, &detail);
}

// An extension's complete requests still waiting for their answers, which
// the clearing of its calls fails. Read under the line's lock.
static DWORD rst_WaitingCompletes(const VTSP_EXTTBL *x, DWORD *ids, DWORD max) {
  DWORD n = 0;
  const VTSP_CALLTBL *first = x->call.calltbl_num != 0 ? x->call.calltblp : NULL;
  com_EveryEntry(first, [&](const VTSP_CALLTBL *, DWORD, const VTSP_CALLTBLENTRY &e) {
    if (e.hdCall != 0 && e.dwRequestID != 0 && e.callreq_state == PBRQCOMPLETECALL && n < max) ids[n++] = e.dwRequestID;
  });
  return n;
}

// The completion entries of complete requests the clearing failed: each
// keeps its request's ID while the answer is due, and the PBX's end of the
// completion, heard once the link is back, would complete it again. They
// go with their requests, as at a time-out. "COMPTBL" is held.
static void rst_FreeFailedCompletions(DWORD ext, const DWORD *ids, DWORD n) {
  for (DWORD k = 0; k < n; k++) com_FreeCompletionOf(ext, ids[k]);
}

// Tidies the calls, keys, request counts and phone requests: TAPI learns
// that the calls went idle and the requests waiting on the PBX fail.
static void rst_ClearTables(VTSP_BASTBL *b) {
  if (G_tsp_exttblp == NULL) return;
  // "COMPTBL" comes before the lines' locks.
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  const bool cmp = G_tsp_cmptblp != NULL &&
                   com_ShiteiSemLock(VTSP_LOCK_COMPTBL, "", VTSP_LOCKWAIT_INFINITE, &code, &detail) == 0;
  for (DWORD i = 0; i < b->ext_portnum; i++) {
    VTSP_EXTTBL *e = &G_tsp_exttblp[i];
    DWORD ids[VTSP_CALLTBL_ENTRIES];
    DWORD n = 0;
    if (cmp) {
      bool locked = com_ShiteiSemLock(VTSP_LOCK_LINE, e->port, VTSP_LOCKWAIT_INFINITE, &code, &detail) == 0;
      n = rst_WaitingCompletes(e, ids, VTSP_CALLTBL_ENTRIES);
      if (locked) com_ShiteiSemUnLock(VTSP_LOCK_LINE, e->port, &code, &detail);
    }
    rst_ClearLine(e->port, &e->lpfnEventProc, &e->htLine, &e->call, &e->pbx_reqcntE, e->keytblp, e->keytbl_num);
    if (cmp) rst_FreeFailedCompletions(i, ids, n);
  }
  if (cmp) com_ShiteiSemUnLock(VTSP_LOCK_COMPTBL, "", &code, &detail);
  if (G_tsp_trktblp != NULL)
    for (DWORD i = 0; i < b->trk_portnum; i++) {
      VTSP_TRKTBL *t = &G_tsp_trktblp[i];
      rst_ClearLine(t->port, &t->lpfnEventProc, &t->htLine, &t->call, &t->pbx_reqcntT, NULL, 0);
    }
  if (G_tsp_vexttblp != NULL)
    for (DWORD i = 0; i < b->vext_portnum; i++) {
      VTSP_VEXTTBL *v = &G_tsp_vexttblp[i];
      rst_ClearLine(v->port, &v->lpfnEventProc, &v->htLine, &v->call, &v->pbx_reqcntV, NULL, 0);
    }
  VTSP_FAILEDREQS seen{};
  if (G_tsp_phntblp != NULL)
    for (DWORD i = 0; i < b->dwNumPhones && i < b->ext_portnum; i++) {
      VTSP_PHNTBL *p = &G_tsp_phntblp[i];
      // Under the phone's lock: TAPI may be closing the phone meanwhile, and
      // the answer of its request may be completing it on the receive thread.
      const char *port = G_tsp_exttblp[i].port;
      VTSP_ERRCODE code = 0;
      DWORD detail = 0;
      bool locked = com_ShiteiSemLock(VTSP_LOCK_PHONE, port, VTSP_LOCKWAIT_INFINITE, &code, &detail) == 0;
      // Only a request the provider accepted (an ID it was given) is completed;
      // the filter request (kind 48) carries the phone handle, not a request.
      // The request stays on the entry marked done: its record may still be
      // out (taken by the request loop, queued behind the drain), and the
      // answer or failure that comes back for it then completes nothing.
      // One a clearing before marked is not failed again.
      const DWORD kind = p->pending_kind & ~VTSP_PBRQ_DONE;
      if (kind != PBRQNONE && kind != 48 &&
          com_RequestToFail(&seen, p->pending_request, p->pending_kind, 0) && b->lpfnCompletionProc != NULL)
        b->lpfnCompletionProc(p->pending_request, PHONEERR_OPERATIONFAILED);
      if (p->pending_request != 0 && kind != PBRQNONE && kind != 48) {
        p->pending_kind |= VTSP_PBRQ_DONE;
      } else {
        p->pending_request = 0;
        p->pending_kind = PBRQNONE;
      }
      p->pending_count = 0;
      if (locked) com_ShiteiSemUnLock(VTSP_LOCK_PHONE, port, &code, &detail);
    }
}

static bool rst_PhoneCode(BYTE code) {
  return (code >= 0x22 && code <= 0x2B) || code == 0x35 || code == 0x36 || code == 0x38 || code == 0x39 || code == 0x3A;
}

// The requests a phone entry sends and waits for (the rest of the phone
// codes are a line's).
static bool rst_PhoneEntryCode(BYTE code) {
  return rst_PhoneCode(code) && code != 0x27 && code != 0x29 && code != 0x2A && code != 0x2B;
}

// The agent's requests (log-in, status, password) among them: TAPI made
// them on a line, and ended them at the line's close.
static bool rst_AgentCode(BYTE code) { return code == 0x29 || code == 0x2A || code == 0x2B; }

// A cancel of a call completion that never reached the PBX: it carries the
// completion's ID, and the request ID TAPI waits on is kept in the
// completion's entry. Fails it once, and only while the entry still waits
// for a cancel: a cancel the PBX took awaits the completion's end, and an
// entry freed and taken again may hold a complete request's ID, which its
// call fails.
static void rst_FailQueuedUncomplete(VTSP_BASTBL *b, DWORD cid) {
  if (G_tsp_cmptblp == NULL || cid == 0 || cid > b->ext_portnum + b->MessageWaitingMAX) return;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  bool locked = com_ShiteiSemLock(VTSP_LOCK_COMPTBL, "", VTSP_LOCKWAIT_INFINITE, &code, &detail) == 0;
  VTSP_CMPTBL *c = &G_tsp_cmptblp[cid - 1];
  const DWORD reqid = c->dwCompletionID == cid ? com_CompletionCancelWaiting(c) : 0;
  if (reqid != 0) {
    c->dwRequestID = 0;
    if (b->lpfnCompletionProc != NULL) b->lpfnCompletionProc(reqid, LINEERR_OPERATIONFAILED);
  }
  if (locked) com_ShiteiSemUnLock(VTSP_LOCK_COMPTBL, "", &code, &detail);
}

// A record the drain took was counted into the queue by its sender; the
// request loop lowers the count for each record it takes, and so does the
// drain, or the queue would look fuller than it is after the restart.
static void rst_RecordTaken(VTSP_BASTBL *b) {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  bool locked = com_ShiteiSemLock(VTSP_LOCK_BASETBL, "", VTSP_LOCKWAIT_INFINITE, &code, &detail) == 0;
  if (b->DlltoReq_QueCount > 0) b->DlltoReq_QueCount = b->DlltoReq_QueCount - 1;
  if (locked) com_ShiteiSemUnLock(VTSP_LOCK_BASETBL, "", &code, &detail);
}

// Empties the request socket: the phone requests and the line requests
// among the records fail, a call's were failed with its call, notices are
// dropped. Only records the request loop would take as the provider's are
// trusted with a completion. The request loop may still be reading the
// socket: the reads take turns with it and never wait.
static void rst_DrainRequests(VTSP_BASTBL *b) {
  if (b->req_sock == INVALID_SOCKET || req_dtspReadRecord == NULL || req_dtspOwnRecord == NULL) return;
  VTSP_REQREC rec;
  DWORD restarts = 0;
  for (int n = 0; n < VTSP_RST_DRAIN_MAX; n++) {
    SOCKADDR_IN from;
    int fromlen = sizeof(from);
    memset(&from, 0, sizeof(from));
    memset(&rec, 0, sizeof(rec));
    int got = req_dtspReadRecord(b->req_sock, (char *)&rec, sizeof(rec), &from, &fromlen, FALSE);
    if (got == SOCKET_ERROR) {
      // A datagram longer than any record is no request of the provider's:
      // it has left the socket, and the records behind it are drained too.
      if (WSAGetLastError() == WSAEMSGSIZE) {
        rst_ErrLogf(VTSP_ERR_SOCK_RECV, (DWORD)WSAEMSGSIZE,
                    "%s(%d) Vtsp_Rst record %08X:%u longer than %d bytes dropped", __FILE__, __LINE__,
                    (unsigned)ntohl(from.sin_addr.s_addr), (unsigned)ntohs(from.sin_port), (int)sizeof(rec));
        continue;
      }
      break;
    }
    if (!req_dtspOwnRecord(&from, got)) continue;
    rst_RecordTaken(b);
    // A restart record taken here is not read by the request loop: the loop
    // learns that it is settled.
    if (rec.reqkind == VTSP_REQKIND_RESTART) restarts++;
    if (rec.reqkind != VTSP_REQKIND_REQUEST) continue;
    BYTE code = rec.frame[VTSP_PBX_FUNC];
    DWORD reqid = 0;
    memcpy(&reqid, &rec.frame[VTSP_PBX_REQID], sizeof(reqid));
    if (reqid == 0 || rec.reqclass == VTSP_REQ_PARKSTATE || rec.reqclass == VTSP_REQ_OUTOFSERVICE) continue;
    if (!rst_PhoneCode(code)) {
      // A call's request was failed with its call. Any other carries TAPI's
      // request ID and never reaches the PBX: nobody else would fail it.
      const DWORD kind = reqid >> 29;
      const bool call = kind == VTSP_CALLKIND_EXT || kind == VTSP_CALLKIND_TRK || kind == VTSP_CALLKIND_VEXT;
      if (rec.reqclass == 27) {
        rst_FailQueuedUncomplete(b, reqid);
        continue;
      }
      // The record of a make call, pickup or unpark closed while it waited
      // is gone with it: a later one under the same handle is not taken for
      // it.
      if (call && rec.frame[VTSP_PBX_KIND] == 'R' && (code == 10 || code == 12 || code == 23))
        com_CallRecordDeadTaken((VTSP_CALLHNDL)reqid);
      // One TAPI ended at its line's close is not failed again, nor one
      // whose line TAPI closes meanwhile once the close has returned.
      if (!call && reqid != VTSP_REQID_CMD && reqid != VTSP_REQID_NONE)
        req_LineCompleteHeld(com_GetLE16(&rec.frame[VTSP_PBX_PORT]), reqid, LINEERR_OPERATIONFAILED);
      continue;
    }
    // The phone entry stops waiting for it, so the tidy-up of the phones
    // after the drain does not fail it a second time.
    char port[VTSP_PORTID_SIZE];
    com_k7qxPortNoConvertToStr(com_GetLE16(&rec.frame[VTSP_PBX_PORT]), port);
    if (rst_PhoneEntryCode(code)) {
      // Failed under the phone's lock, where TAPI's close marks the requests
      // it ended: a close between a look and a later completion would have
      // ended this one first. The filter carries the phone's handle, not a
      // request's ID.
      if (code == 0x28) com_PhonePendingDone(port, reqid);
      else com_PhoneFinish(port, reqid, PHONEERR_OPERATIONFAILED);
      continue;
    }
    com_PhonePendingDone(port, reqid);
    if (rst_AgentCode(code)) {
      req_LineCompleteHeld(com_GetLE16(&rec.frame[VTSP_PBX_PORT]), reqid, PHONEERR_OPERATIONFAILED);
      continue;
    }
    if (b->lpfnCompletionProc != NULL) b->lpfnCompletionProc(reqid, PHONEERR_OPERATIONFAILED);
  }
  if (restarts != 0 && req_dtspRestartRecordsTaken != NULL) req_dtspRestartRecordsTaken(restarts);
}

// Tells a line that is not closed that the provider is back and marks it for
// the replay of its calls. The row is read and marked under the line's lock:
// the receive thread may be replaying another line's calls already and takes
// the mark under that lock, and TAPI may be opening or closing the line. The
// park notice takes its own locks, one at a time, so it comes between.
template <typename Row>
static void rst_AnnounceLine(Row *r, const DWORD *port_state, VTSP_EXTTBL *park) {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  bool locked = com_ShiteiSemLock(VTSP_LOCK_LINE, r->port, VTSP_LOCKWAIT_INFINITE, &code, &detail) == 0;
  if (com_RowWordLoad(r->outofservice_flag) == VTSP_PORT_ABSENT) {
    // The PBX lacks the port: the line is not back, and has no calls to replay.
    if (r->line_state != 1 && (r->dwLineStates & LINEDEVSTATE_OUTOFSERVICE) && r->lpfnEventProc != NULL)
      r->lpfnEventProc(r->htLine, 0, LINE_LINEDEVSTATE, LINEDEVSTATE_OUTOFSERVICE, 0, 0);
    if (locked) com_ShiteiSemUnLock(VTSP_LOCK_LINE, r->port, &code, &detail);
    return;
  }
  if (r->line_state != 1 && (r->dwLineStates & LINEDEVSTATE_INSERVICE) &&
      (port_state == NULL || *port_state != VTSP_PORTSTATE_NONE) && r->lpfnEventProc != NULL)
    r->lpfnEventProc(r->htLine, 0, LINE_LINEDEVSTATE, LINEDEVSTATE_INSERVICE, 0, 0);
  if (locked) com_ShiteiSemUnLock(VTSP_LOCK_LINE, r->port, &code, &detail);
  if (park != NULL) req_dtspNotifyParkStateExt(park);
  locked = com_ShiteiSemLock(VTSP_LOCK_LINE, r->port, VTSP_LOCKWAIT_INFINITE, &code, &detail) == 0;
  bool mark = r->line_state != 1;
  if (mark) r->newcall_state = 1;
  if (locked) com_ShiteiSemUnLock(VTSP_LOCK_LINE, r->port, &code, &detail);
  if (mark && com_SetEvent("NEWCALL", &code, &detail) != 0)
    rst_ErrLogf(code, detail, "%s(%d) Vtsp_Rst PORT[%.4s] %s", __FILE__, __LINE__, r->port, "NEWCALL");
}

// The open lines and phones learn that the provider is back.
static void rst_Announce(VTSP_BASTBL *b) {
  for (DWORD i = 0; G_tsp_exttblp != NULL && i < b->ext_portnum; i++)
    rst_AnnounceLine(&G_tsp_exttblp[i], &G_tsp_exttblp[i].ext_state, &G_tsp_exttblp[i]);
  for (DWORD i = 0; G_tsp_trktblp != NULL && i < b->trk_portnum; i++)
    rst_AnnounceLine(&G_tsp_trktblp[i], &G_tsp_trktblp[i].trk_state, NULL);
  for (DWORD i = 0; G_tsp_vexttblp != NULL && i < b->vext_portnum; i++)
    rst_AnnounceLine(&G_tsp_vexttblp[i], NULL, NULL);
  for (DWORD i = 0; G_tsp_phntblp != NULL && i < b->dwNumPhones && i < b->ext_portnum; i++) {
    VTSP_PHNTBL *p = &G_tsp_phntblp[i];
    const char *port = G_tsp_exttblp[i].port;
    VTSP_ERRCODE code = 0;
    DWORD detail = 0;
    bool locked = com_ShiteiSemLock(VTSP_LOCK_PHONE, port, VTSP_LOCKWAIT_INFINITE, &code, &detail) == 0;
    if (p->phoneState == 1 && p->lpfnEventProc != NULL)
      p->lpfnEventProc(p->htPhone, PHONE_STATE, PHONESTATE_CONNECTED, 0, 0);
    if (locked) com_ShiteiSemUnLock(VTSP_LOCK_PHONE, port, &code, &detail);
  }
}

static void rst_DoneRecord(VTSP_BASTBL *b) {
  if (b->dwAhedFor == 1) {
    rst_ErrLogf(VTSP_ERR_RST_DONE, 0, "%s(%d) Vtsp_Rst()", __FILE__, __LINE__);
    return;
  }
  char mode[32];
  if (b->tsp_mode != 0) snprintf(mode, sizeof(mode), " ");
  else if (b->PhoneAdvancedMode == 0) snprintf(mode, sizeof(mode), "[NomalMode]");
  else if (b->advmode_result == 0) snprintf(mode, sizeof(mode), "[AdvancedMode]");
  else snprintf(mode, sizeof(mode), "[NomalMode(%lu)]", (unsigned long)b->advmode_value);
  rst_ErrLogf(VTSP_ERR_RST_DONE, 0, "%s(%d) Vtsp_Rst()%s", __FILE__, __LINE__, mode);
}

// Announces the devices to TAPI after enumeration found none.
static void rst_CreateDevices(VTSP_BASTBL *b) {
  DWORD_PTR prov = &G_tsp_arg != NULL ? (DWORD_PTR)G_tsp_arg.hProvider : 0;
  LINEEVENT lc = b->lpfnLineCreateProc;
  PHONEEVENT pc = b->lpfnPhoneCreateProc;
  if (lc == NULL && &G_tsp_arg != NULL) lc = G_tsp_arg.lpfnLineCreateProc;
  if (pc == NULL && &G_tsp_arg != NULL) pc = G_tsp_arg.lpfnPhoneCreateProc;
  if (b->tsp_mode != 0) {
    if (lc != NULL && G_tsp_exttblp != NULL && G_tsp_1stMyExtIndex < b->ext_portnum)
      lc(0, 0, LINE_CREATE, prov, G_tsp_exttblp[G_tsp_1stMyExtIndex].dwDeviceID, 0);
    return;
  }
  if (lc != NULL) {
    for (DWORD i = 0; G_tsp_exttblp != NULL && i < b->ext_portnum; i++)
      lc(0, 0, LINE_CREATE, prov, G_tsp_exttblp[i].dwDeviceID, 0);
    for (DWORD i = 0; G_tsp_trktblp != NULL && i < b->trk_portnum; i++)
      lc(0, 0, LINE_CREATE, prov, G_tsp_trktblp[i].dwDeviceID, 0);
    for (DWORD i = 0; G_tsp_vexttblp != NULL && i < b->vext_portnum; i++)
      lc(0, 0, LINE_CREATE, prov, G_tsp_vexttblp[i].dwDeviceID, 0);
  }
  if (pc != NULL)
    for (DWORD i = 0; G_tsp_phntblp != NULL && i < b->dwNumPhones && i < b->ext_portnum; i++)
      pc(0, PHONE_CREATE, prov, G_tsp_phntblp[i].dwDeviceID, 0);
}

// Whether a count the PBX gave after start-up is the count the tables were
// built with; a different one is logged. The tables keep the count of their
// build, their teardown walks it, and a smaller count would move the ports
// numbered after it under the lines TAPI holds. Where the count only bounds
// an area (within), a smaller one fits.
static bool rst_Fits(const char *what, DWORD count, DWORD table, bool within = false) {
  if (count == table || (within && count < table)) return true;
  rst_ErrLogf(VTSP_ERR_RST_COUNT, count, "%s(%d) Vtsp_Rst %s[%lu] %s the table's %lu", __FILE__, __LINE__, what,
              (unsigned long)count, count > table ? "above" : "below", (unsigned long)table);
  return false;
}

// Step 1 of the rebuild: the system data. The rebuild fills the table areas
// made at start-up: the query stores no count other than theirs, so a PBX
// of another size fails the attempt (the next attempt asks again) while
// TAPI's threads go on indexing the tables with the counts they hold.
static int rst_SystemDataWithinTables() {
  return req_dtspGetEachSystemData == NULL ? -1 : req_dtspGetEachSystemData();
}

int rst_3rdMakeTable() {
  static const RST_STEP steps[] = {
      rst_SystemDataWithinTables, req_dtspSetPortAttributeAll,  req_k7qxMakeKeyTbl,    req_dtspMakeBridgeDataAll,
      req_dtspMakeCallTable,      req_dtspMakePathThroughTable, req_k7qxMakeButtonTbl, req_k7qxtspSetTerminalInfoAll,
      req_k7qxTrgAll,             req_dtspSetPortAddrAll,
  };
  for (RST_STEP step : steps) {
    if (rst_DownRequested()) {
      SetEvent(G_tsp_DOWN);
      return -1;
    }
    if (step == NULL || step() != 0) return -1;
  }
  if (rst_DownRequested()) {
    SetEvent(G_tsp_DOWN);
    return -1;
  }
  req_dtspPhoneAdvancedMode();
  static const RST_STEP tail[] = {req_dtspSetLineDSSKey, req_dtspSetPortStatusAll};
  for (RST_STEP step : tail) {
    if (rst_DownRequested()) {
      SetEvent(G_tsp_DOWN);
      return -1;
    }
    if (step() != 0) return -1;
  }
  if (req_dtspSetTransferAll == NULL || req_dtspSetTransferAll() != 0) return -1;
  if (req_dtspSetParkStatusAll() != 0) return -1;
  if (rst_DownRequested()) {
    SetEvent(G_tsp_DOWN);
    return -1;
  }
  ResetEvent(G_tsp_timstarte);
  ResetEvent(G_tsp_timstope);
  SetEvent(G_tsp_timstope);
  if (req_dtspStcEvtToMem() != 0) return -1;
  if (rst_DownRequested()) {
    SetEvent(G_tsp_DOWN);
    return -1;
  }
  return 0;
}

template <typename Row> static void rst_MarkRow(Row *r, bool absent) {
  const DWORD was = com_RowWordLoad(r->outofservice_flag);
  if (absent && was != VTSP_PORT_ABSENT) com_RowWordStore(r->outofservice_flag, VTSP_PORT_ABSENT);
  else if (!absent && was == VTSP_PORT_ABSENT) com_RowWordStore(r->outofservice_flag, 0);
}

// Marks the line rows whose ports the PBX lacks now, and gives back those
// it has again. The virtual extensions are numbered after the extensions:
// with another extension count their numbers name other devices at the
// PBX, and all of them are absent.
static void rst_MarkAbsentPorts(VTSP_BASTBL *b, DWORD pbxext, DWORD pbxtrk, DWORD pbxvext) {
  for (DWORD i = 0; G_tsp_exttblp != NULL && i < b->ext_portnum; i++) rst_MarkRow(&G_tsp_exttblp[i], i >= pbxext);
  for (DWORD i = 0; G_tsp_trktblp != NULL && i < b->trk_portnum; i++) rst_MarkRow(&G_tsp_trktblp[i], i >= pbxtrk);
  for (DWORD i = 0; G_tsp_vexttblp != NULL && i < b->vext_portnum; i++)
    rst_MarkRow(&G_tsp_vexttblp[i], pbxext != b->ext_portnum || i >= pbxvext);
}

// Mode 1: the tables stand; the changeable data is asked again. 0 success,
// -1 when an exchange with the PBX failed or the PBX refused the own
// extension (said in the error log): either is tried again by the next
// attempt, as the PBX may still hold the extension of the lost link.
static int rst_Requery(VTSP_BASTBL *b) {
  rst_ClearTables(b);
  if (b->tsp_mode != 0) {
    char ext[VTSP_REG_TEXTMAX];
    memset(ext, 0, sizeof(ext));
    DWORD len = sizeof(ext) - 1;
    VTSP_ERRCODE code = 0;
    DWORD detail = 0;
    // Only the PBX's refusal (or no extension to log in with) is the
    // extension's fault; a log-in not sent or not answered is the link's.
    const bool known = com_QueryRegSZData(VTSP_REG_ROOT, VTSP_REG_1STPARTY, "MyExtNumber", ext, &len, &code, &detail) == 0;
    const int login = known && req_k7qx1stExtNumAttestation != NULL ? req_k7qx1stExtNumAttestation(ext) : 1;
    if (login > 0) rst_ErrLogf(VTSP_ERR_RST_EXTNUM, 0, "%s(%d) Vtsp_Rst ExtensionNumber[%s]", __FILE__, __LINE__, ext);
    if (login != 0) return -1;
    if (req_k7qx1stPCConnectionStart == NULL || req_k7qx1stPCConnectionStart() != 0) return -1;
  }
  if (req_dtspGetSystemDataNumber == NULL) return -1;
  // The tables stand with the counts of their build, and keep them: TAPI's
  // threads index them by those counts without a lock (the query keeps the
  // extension count itself). A PBX that came back with other counts is
  // served with the ports both have; the lines of the ports it lacks are
  // out of service until it has them again, and its extra ports, which no
  // line of TAPI's names, are not heard. The status sweep passes the
  // answers of extra ports, and asks nothing of a port marked absent,
  // which nothing would answer.
  const DWORD cnf = b->cnf_portnum, capkey = b->capkey_portnum;
  DWORD pbxext = 0, pbxtrk = 0, pbxvext = 0, first = 0, second = 0;
  if (req_dtspGetSystemDataNumber(0, &pbxext, &second) != 0) return -1;
  if (req_dtspGetSystemDataNumber(1, &pbxtrk, &second) != 0) return -1;
  if (req_dtspGetSystemDataNumber(5, &pbxvext, &second) != 0) return -1;
  (void)rst_Fits("ext_portnum", pbxext, b->ext_portnum);
  (void)rst_Fits("trk_portnum", pbxtrk, b->trk_portnum);
  (void)rst_Fits("vext_portnum", pbxvext, b->vext_portnum);
  // Conference ports have no line to take out of service: a PBX with fewer
  // ends the attempt (a larger count is only said).
  if (req_dtspGetSystemDataNumber(3, &first, &second) != 0) return -1;
  if (!rst_Fits("cnf_portnum", first, cnf) && first < cnf) return -1;
  if (b->dwAhedFor == 4) {
    if (req_dtspGetSystemDataNumber(16, &first, &second) != 0) return -1;
    (void)rst_Fits("capkey_portnum", first, capkey);
  }
  rst_MarkAbsentPorts(b, pbxext, pbxtrk, pbxvext);
  if (b->tsp_mode == 0) {
    req_dtspPhoneAdvancedMode();
    if (req_dtspSetPortStatusAll() != 0) return -1;
    if (req_dtspSetTransferAll == NULL || req_dtspSetTransferAll() != 0) return -1;
    if (req_dtspSetParkStatusAll() != 0) return -1;
  } else {
    if (req_dtspSetPortStatus() != 0) return -1;
    if (req_dtspSetTransfer == NULL || req_dtspSetTransfer() != 0) return -1;
    if (req_dtspSetParkStatus() != 0) return -1;
  }
  return 0;
}

// Gives "PBXSDRV" back to the request loop, which waits for the recovery
// (a failure is ignored).
static void rst_ReleasePbx(DWORD mode) {
  // An exchange the old link took with it is over: its request was failed
  // with its call, and its hold is the one given back here. Nothing is
  // waited for on the new link until the request loop sends again.
  G_tsp_bastblp->tspRequestID = VTSP_REQID_NONE;
  if (req_dtspRecoveryRelease != NULL) {
    req_dtspRecoveryRelease(mode == VTSP_RST_LINKLOST);
    return;
  }
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  com_ShiteiSemUnLock(VTSP_LOCK_PBXSDRV, "", &code, &detail);
}

static void rst_FreeEventStock() {
  if (&G_tsp_stkevtp == NULL || &G_tsp_stkevth == NULL || G_tsp_stkevtp == NULL) return;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  com_DelShereMem_AdrHnd(G_tsp_stkevtp, G_tsp_stkevth, &code, &detail);
  G_tsp_stkevtp = NULL;
  G_tsp_stkevth = NULL;
}

DWORD WINAPI Vtsp_Rst(LPVOID arg) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == NULL || arg == NULL) return 0;
  DWORD mode = *(DWORD *)arg;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  HANDLE strok = NULL, strng = NULL, mutex = NULL, startmutex = NULL;
  bool held = false, success = false, down = false, released = false;

  // Phase 1: tidy up. From here the link is the recovery's: the request
  // loop sends nothing until it is given back.
  if (req_dtspRecoveryStarts != NULL) req_dtspRecoveryStarts();
  const DWORD keep = b->socktimer;
  if (mode != VTSP_RST_STARTNG && b->reqthread_state != 3) SetEvent(G_tsp_rcvstopreqe);
  b->PnPthread_state = VTSP_SERVICE;
  if (mode == VTSP_RST_REINIT) {
    b->system_state = VTSP_REINIT;
    char path[VTSP_PATH_MAX + 32];
    char logdir[VTSP_PATH_MAX], trcdir[VTSP_PATH_MAX];
    com_dtspCopyLogDirs(logdir, trcdir);
    snprintf(path, sizeof(path), "%s\\TspInitialize.log", logdir);
    if (logdir[0] != '\0') DeleteFileA(path);
  }
  if (b->tspRequestID != 0) {
    ResetEvent(G_tsp_timstarte);
    SetEvent(G_tsp_timstope);
  }
  // The queued requests before the tables: a phone request among them is
  // the one its phone entry waits for when it was the last one sent.
  rst_DrainRequests(b);
  if (G_tsp_exttblp != NULL) {
    if (req_dtspInitParkTbl(mode == VTSP_RST_LINKLOST || mode == VTSP_RST_REINIT ? 1 : 0) != 0)
      com_dtspTraceLog(VTSP_TRC_INTERNAL, "rst park", 8);
    rst_ClearTables(b);
  }

  mutex = CreateMutexA(NULL, FALSE, VTSP_RST_MUTEX);
  if (mutex == NULL) {
    rst_ErrLogf(VTSP_ERR_RST_MUTEX, 0, "%s(%d) Vtsp_Rst CreateMutex", __FILE__, __LINE__);
    SetEvent(G_tsp_timstope);
    goto end;
  }
  ReleaseMutex(mutex);

  rst_CloseSock(&b->pbx_sock);
  rst_StopDriver();

  if (mode == VTSP_RST_REINIT) {
    rcv_CalltoIdletoClose();
    char pbxip[VTSP_REG_TEXTMAX], myip[VTSP_REG_TEXTMAX], inst[VTSP_REG_TEXTMAX], sw[VTSP_REG_TEXTMAX];
    DWORD port = 0, loglvl = 0, lines = 0, ncw = 0, st = 0, op = 0, rs = 0, ol = 0, bm = 0, tt = 0, qrb = 0, adv = 0;
    BYTE mk = 0;
    if (com_dtspGetRegData(pbxip, &port, myip, &loglvl, &lines, inst, &ncw, &mk, &st, &op, sw, &rs, &ol, &bm, &tt, &qrb,
                           &adv, &code, &detail) == 0) {
      b->brigeMode = bm;
      rst_CopyText(b->pbxipaddress, sizeof(b->pbxipaddress), pbxip);
      b->pbxport = port;
      rst_CopyText(b->myipaddress, sizeof(b->myipaddress), myip);
      b->dwLoglvl = loglvl;
      b->QRBExtMode = qrb;
      b->PhoneAdvancedMode = adv;
      b->advmode_result = -1;
      b->advmode_value = 256;
    } else {
      rst_ErrLogf(code, detail, "%s(%d) Vtsp_Rst com_dtspGetRegData", __FILE__, __LINE__);
    }
  }
  G_tsp_TSPState = VTSP_TSPSTATE_RECONNECT;
  rst_ErrLogf(VTSP_ERR_RST_INFO, 0, "%s(%d) Vtsp_Rst Proc_flag[%lu]", __FILE__, __LINE__, (unsigned long)mode);

  // Phase 2: reconnect.
  for (;;) {
    Sleep(G_rst_RetryWait);
    // The core was torn down under the thread: nothing of it may be touched.
    if (G_tsp_bastblp != b) {
      if (mutex != NULL) CloseHandle(mutex);
      rst_CloseHandle(&strok);
      rst_CloseHandle(&strng);
      return 0;
    }
    if (rst_DownRequested()) {
      down = true;
      SetEvent(G_tsp_timstope);
      goto end;
    }
    if (b->evtthread_state != 4 || (mode == VTSP_RST_STARTNG && b->reqthread_state != 4)) continue;
    // The driver is loaded and started under the start-up mutex, so that an
    // enumeration or a shutdown never unloads it in the middle of a step.
    int taken = rst_TakeStartMutex(&startmutex);
    if (taken == 1) {
      down = true;
      SetEvent(G_tsp_timstope);
      goto end;
    }
    if (taken != 0) continue;
    if (com_k7qxOpenDriver(1, &code, &detail) != 0) {
      rst_GiveStartMutex(&startmutex);
      continue;
    }
    DWORD extvext = 0, vext = 0, trk = 0;
    if (com_k7qxGetNumDevices(b->pbxipaddress, b->pbxport, &extvext, &vext, &trk, &code, &detail) != 0 || extvext == 0 ||
        vext > extvext) {
      com_k7qxCloseDriver(1, &code, &detail);
      rst_GiveStartMutex(&startmutex);
      continue;
    }
    DWORD lines = 1, phones = 1;
    if (b->tsp_mode == 0) {
      lines = extvext + trk;
      phones = extvext - vext;
    }
    if (mode == VTSP_RST_STARTNG || mode == VTSP_RST_NOLINES) {
      if (&G_tsp_arg != NULL) {
        G_tsp_arg.dwNumLines = lines;
        G_tsp_arg.dwNumPhones = phones;
      }
      b->dwNumLines = lines;
      b->dwNumPhones = phones;
    } else {
      // The tables stand with TAPI's device counts of their build (the
      // phone rows and locks are walked by them): other counts are only said.
      rst_Fits("dwNumLines", lines, b->dwNumLines);
      rst_Fits("dwNumPhones", phones, b->dwNumPhones);
    }

    rst_CloseHandle(&strok);
    rst_CloseHandle(&strng);
    if (com_CreateEvent("TSPSTROK", &strok, &code, &detail) != 0 ||
        com_CreateEvent("TSPSTRNG", &strng, &code, &detail) != 0) {
      com_k7qxCloseDriver(1, &code, &detail);
      rst_GiveStartMutex(&startmutex);
      continue;
    }
    // The link's send and receive routines address the driver endpoint kept
    // in G_tsp_drvaddr; the new start gives a new one.
    struct sockaddr_in &endpoint = G_tsp_drvaddr;
    memset(&endpoint, 0, sizeof(endpoint));
    if (com_k7qxDriverInit(b->pbxipaddress, b->pbxport, &endpoint, &code, &detail) != 0) {
      com_k7qxCloseDriver(1, &code, &detail);
      rst_GiveStartMutex(&startmutex);
      continue;
    }
    SOCKET link = INVALID_SOCKET;
    if (com_SetSendSock(inet_ntoa(endpoint.sin_addr), ntohs(endpoint.sin_port), &link, &code, &detail) != 0) {
      rst_StopDriver();
      rst_GiveStartMutex(&startmutex);
      continue;
    }
    b->pbx_sock = link;
    rst_GiveStartMutex(&startmutex);

    SetEvent(G_tsp_timstope);
    if (!rst_EndTimerThread(b)) {
      rst_CloseSock(&b->pbx_sock);
      rst_StopDriver();
      continue;
    }
    Sleep(500);
    rst_CloseHandle(&b->timthread_hnd);
    rst_CloseHandle(&b->evtthread_hnd);
    ResetEvent(G_tsp_timstope);
    ResetEvent(G_tsp_timstarte);
    ResetEvent(G_tsp_timeoute);

    DWORD w = WaitForSingleObject(mutex, INFINITE);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) goto end;
    held = true;
    G_tsp_TSPState = VTSP_TSPSTATE_RESTARTING;

    if (com_ThreadStart() != 0) {
      rst_ThreadsNotStarted();
      rst_CloseHandle(&strok);
      rst_CloseHandle(&strng);
      rst_CloseSock(&b->pbx_sock);
      // The request socket stays: it is made once with the core, and the
      // request thread of the next attempt reads its queue.
      rst_StopDriver();
      G_tsp_TSPState = VTSP_TSPSTATE_FAILED;
      ReleaseMutex(mutex);
      held = false;
      continue;
    }
    b->socktimer = keep * 5;

    // Phase 3: by mode.
    if (mode == VTSP_RST_STARTNG || mode == VTSP_RST_NOLINES) {
      HANDLE req = (Vtsp_Req != NULL && &G_tsp_arg != NULL) ? CreateThread(NULL, 0, Vtsp_Req, &G_tsp_arg, 0, NULL) : NULL;
      if (req == NULL) {
        rst_ErrLogf(VTSP_ERR_THREAD_CREATE, GetLastError(), "%s(%d) Vtsp_Rst Thread[Vtsp_Req]", __FILE__, __LINE__);
        // The receive thread just started waits for the new request thread's
        // go; the next attempt waits for its end, and ends the timer thread.
        SetEvent(G_tsp_rcvstopreqe);
        rst_CloseSock(&b->pbx_sock);
        rst_StopDriver();
        b->socktimer = keep;
        rst_CloseHandle(&strok);
        rst_CloseHandle(&strng);
        G_tsp_TSPState = VTSP_TSPSTATE_FAILED;
        ReleaseMutex(mutex);
        held = false;
        continue;
      }
      rst_CloseHandle(&b->reqthread_hnd);
      b->reqthread_hnd = req;
      HANDLE waits[3] = {strok, strng, G_tsp_DOWN};
      w = WaitForMultipleObjects(3, waits, FALSE, VTSP_RST_REQSTART_WAIT);
      if (w == WAIT_OBJECT_0) {
        b->socktimer = keep;
        if (mode == VTSP_RST_NOLINES) rst_CreateDevices(b);
        success = true;
        goto end;
      }
      if (w == WAIT_OBJECT_0 + 1 || w == WAIT_TIMEOUT) {
        rst_CloseSock(&b->pbx_sock);
        rst_StopDriver();
        b->socktimer = keep;
        rst_CloseHandle(&strok);
        rst_CloseHandle(&strng);
        G_tsp_TSPState = VTSP_TSPSTATE_FAILED;
        ReleaseMutex(mutex);
        held = false;
        if (w == WAIT_OBJECT_0 + 1)
          rst_ErrLogf(VTSP_ERR_RST_INFO, 0, "%s(%d) Vtsp_Rst Request", __FILE__, __LINE__);
        continue;
      }
      if (w == WAIT_OBJECT_0 + 2) {
        down = true;
        SetEvent(G_tsp_timeoute);
      }
      else SetEvent(G_tsp_timstope);
      b->socktimer = keep;
      goto end;
    }

    if (mode == VTSP_RST_LINKLOST) {
      if (rst_Requery(b) != 0) {
        // The link went again, or an answer did not come or could not be
        // read: ended here, the provider would wait with a stopped driver
        // until the keep-alive noticed, and the request loop with it. The
        // attempt fails like a failed rebuild and the next one follows.
        SetEvent(G_tsp_rcvstopreqe);
        rst_CloseSock(&b->pbx_sock);
        rst_StopDriver();
        b->socktimer = keep;
        G_tsp_TSPState = VTSP_TSPSTATE_FAILED;
        ReleaseMutex(mutex);
        held = false;
        continue;
      }
      b->socktimer = keep;
      rst_FreeEventStock();
      if (req_dtspStcEvtToMem() != 0) com_dtspTraceLog(VTSP_TRC_INTERNAL, "rst stock", 9);
      b->system_state = VTSP_SYS_RUNNING;
      rst_ReleasePbx(mode);
      released = true;
      SetEvent(G_tsp_rcvstarte);
      rst_Announce(b);
      com_SetTSPConnectionState(VTSP_CONN_OK);
      rst_DoneRecord(b);
      success = true;
      goto end;
    }

    // Re-initialisation: rebuild the tables. The calls TAPI still holds
    // keep their entries, and so their handles, until TAPI closes them.
    if (com_dtspDeleteTbls_FuzokuKeepCalls(&code, &detail) != 0)
      com_dtspTraceLog(VTSP_TRC_INTERNAL, "rst fuzoku", 10);
    if (b->tsp_mode == 0 && rst_3rdMakeTable() != 0) {
      SetEvent(G_tsp_rcvstopreqe);
      com_dtspDeleteTbls_FuzokuKeepCalls(&code, &detail);
      // The next attempt makes a new link socket in the same field.
      rst_CloseSock(&b->pbx_sock);
      rst_StopDriver();
      b->socktimer = keep;
      ReleaseMutex(mutex);
      held = false;
      continue;
    }
    b->system_state = VTSP_SYS_RUNNING;
    rst_ReleasePbx(mode);
    rst_Announce(b);
    SetEvent(G_tsp_rcvstarte);
    com_SetTSPConnectionState(VTSP_CONN_OK);
    rst_DoneRecord(b);
    b->socktimer = keep;
    success = true;
    goto end;
  }

end:
  // A link-loss recovery that gives nothing back settles its restart record
  // all the same; the request loop waits on for the next one.
  if (mode == VTSP_RST_LINKLOST && !released && req_dtspRecoveryEnded != NULL) req_dtspRecoveryEnded();
  rst_CloseHandle(&strok);
  rst_CloseHandle(&strng);
  if (mutex != NULL) {
    if (held) ReleaseMutex(mutex);
    CloseHandle(mutex);
  }
  rst_GiveStartMutex(&startmutex);
  b->socktimer = keep;
  // Running only when the link came back; otherwise the provider says so.
  // On a shutdown request the state word belongs to the shutdown.
  if (success) G_tsp_TSPState = VTSP_TSPSTATE_RUNNING;
  else if (!down) G_tsp_TSPState = VTSP_TSPSTATE_FAILED;
  b->PnPthread_state = 4;
  return 0;
}
