// The receive thread: the only reader of the PBX link once the tables are
// built. It takes one message at a time, matches answers against the one
// request outstanding at the PBX, has answers and events dispatched, ends
// the PBX exchange ("PBXSDRV"), and survives link loss.
#include "vtsp_rcv.h"

#include "vtsp_errlog.h"
#include "vtsp_event.h"
#include "vtsp_link.h"
#include "vtsp_lock.h"
#include "vtsp_port.h"
#include "vtsp_req.h"
#include "vtsp_socket.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

BYTE G_tsp_ercvbuff[VTSP_RCVMSG_SIZE];
DWORD G_tsp_ercvlen = 0;
VTSP_EVENTPART G_tsp_evt1stbuff;
VTSP_EVENTPART G_tsp_evt2ndbuff;
thread_local VTSP_ERRCODE G_tsp_rcverrcode = 0;
thread_local DWORD G_tsp_rcverrdetail = 0;
thread_local char G_tsp_rcverrtext[VTSP_RCVERRTEXT_SIZE];
DWORD G_tsp_relcallidcnt = 0;
DWORD G_tsp_rcvexchend = 0;
DWORD G_tsp_rcvlinklosswait = 3000;

namespace {

// Phone requests that the request thread completes itself in phone
// advanced mode; their answers are not awaited.
const char kAdvancedCodes[][3] = {"22", "23", "24", "25", "26", "28", "35", "36", "38", "39", "3A", "3E"};

bool AdvancedModeDrop(const BYTE *m) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b->PhoneAdvancedMode != 1 || b->advmode_result != 0) return false;
  for (const auto &c : kAdvancedCodes)
    if (m[VTSP_RCV_CODE] == (BYTE)c[0] && m[VTSP_RCV_CODE + 1] == (BYTE)c[1]) return true;
  return false;
}

void VFormat(char *out, size_t size, const char *format, va_list ap) {
  vsnprintf(out, size, format, ap);
}

} // namespace

void rcv_SetErr(VTSP_ERRCODE code, DWORD detail, const char *format, ...) {
  G_tsp_rcverrcode = code;
  G_tsp_rcverrdetail = detail;
  va_list ap;
  va_start(ap, format);
  VFormat(G_tsp_rcverrtext, sizeof(G_tsp_rcverrtext), format, ap);
  va_end(ap);
}

void rcv_ErrLog(VTSP_ERRCODE code, DWORD detail, const char *format, ...) {
  char text[VTSP_RCVERRTEXT_SIZE];
  va_list ap;
  va_start(ap, format);
  VFormat(text, sizeof(text), format, ap);
  va_end(ap);
  com_dtspErrLog(code, detail, text);
}

// An exchange ends: nothing is outstanding any more, and a time-out that
// the timer raised for this exchange in the meantime is void.
static void ExchangeEnd() {
  rcv_ClearOutstanding();
  ResetEvent(G_tsp_timeoute);
  DWORD now = GetTickCount();
  G_tsp_rcvexchend = now != 0 ? now : 1;
}

static int ReleasePbxsdrv() {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_ShiteiSemUnLock(VTSP_LOCK_PBXSDRV, "", &c, &d) != 0) {
    rcv_SetErr(c, d, "%s %d com_ShiteiSemUnLock TABLE NAME=%s ", __FILE__, __LINE__, VTSP_LOCK_PBXSDRV);
    return -1;
  }
  return 0;
}

// An answer that carries the outstanding request ID.
static int MatchedAnswer(DWORD kind) {
  if (!SetEvent(G_tsp_timstope)) {
    // Not dispatched: the timer runs out and the time-out ends the request.
    rcv_SetErr(VTSP_ERR_EVT_SET, GetLastError(), "%s %d SetEvent G_tsp_timstope=0x%zx ", __FILE__, __LINE__,
               (size_t)G_tsp_timstope);
    return -1;
  }
  int rc = rcv_CommandOuto_rc(kind);
  // Whatever the dispatcher did, the exchange is over: a second answer with
  // the same ID must find nothing, so that it can never release "PBXSDRV"
  // taken for the next request.
  ExchangeEnd();
  if (ReleasePbxsdrv() != 0) rc = -1;
  return rc;
}

// An answer that carries the outstanding ID but another request's code: a
// late answer to an earlier request on the same call (requests on a call
// all carry its handle). Answers that name no code, and the one request
// kind whose answers carry none of its own, are matched by ID alone.
static bool OtherRequestsAnswer(const BYTE *m) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  const char *want = b->req_code;
  if (want[0] == 0 || m[VTSP_RCV_CODE] == 0 || (want[0] == '3' && want[1] == '4')) return false;
  return m[VTSP_RCV_CODE] != (BYTE)want[0] || m[VTSP_RCV_CODE + 1] != (BYTE)want[1];
}

// An answer that is not the outstanding request's. With nothing
// outstanding no answer matches, whatever ID it carries (the "none" value
// included).
static bool NotOutstanding(DWORD reqid, const BYTE *m) {
  const DWORD want = G_tsp_bastblp->tspRequestID;
  return want == VTSP_REQID_NONE || reqid != want || OtherRequestsAnswer(m);
}

int rcv_ExchangeEndByTimeOut() {
  ExchangeEnd();
  return ReleasePbxsdrv();
}

int rcv_ProcessMessage() {
  const BYTE *m = G_tsp_ercvbuff;
  if (m[0] != VTSP_STX) {
    rcv_ErrLog(VTSP_ERR_RCV_STX, 0, "%s %d  STX CODE=0x%02x ", __FILE__, __LINE__, m[0]);
    return -1;
  }
  G_tsp_rcverrcode = 0;
  G_tsp_rcverrdetail = 0;
  G_tsp_rcverrtext[0] = '\0';

  int rc = 0;
  DWORD reqid = com_GetLE32(m + VTSP_RCV_REQID);
  switch (m[VTSP_RCV_KIND]) {
  case 'c':
    if (NotOutstanding(reqid, m)) {
      rcv_SetErr(VTSP_ERR_RCV_REQID, reqid, "%s %d reqid(0x%08x) tspRequestID(0x%08x)", __FILE__, __LINE__,
                 (unsigned)reqid, (unsigned)G_tsp_bastblp->tspRequestID);
      rc = -1;
      break;
    }
    rc = MatchedAnswer(VTSP_ANSKIND_C);
    break;
  case 'e':
    rc = rcv_Event();
    break;
  case 'k':
    break;
  case 'r':
    if (AdvancedModeDrop(m)) return 0;
    if (NotOutstanding(reqid, m)) {
      rcv_SetErr(VTSP_ERR_RCV_REQID, reqid, "%s %d command(%c%c%c) reqid(0x%08x) tspRequestID(0x%08x)", __FILE__,
                 __LINE__, m[VTSP_RCV_KIND], m[VTSP_RCV_CODE], m[VTSP_RCV_CODE + 1], (unsigned)reqid,
                 (unsigned)G_tsp_bastblp->tspRequestID);
      rc = -1;
      break;
    }
    rc = MatchedAnswer(VTSP_ANSKIND_R);
    break;
  default:
    // Pseudo events carry their letter at byte 7; "k" and the driver's
    // status values need nothing here.
    if (m[7] == 'e') rc = rcv_Event();
    break;
  }
  if (rc == VTSP_RCV_ENDREQ) return rc;
  if (rc == -1 && G_tsp_rcverrcode != 0) com_dtspErrLog(G_tsp_rcverrcode, G_tsp_rcverrdetail, G_tsp_rcverrtext);
  return rc;
}

// Sends the restart record to the request thread. The request socket takes
// records only from the provider's registered senders, so the standing sender
// serves in either restart mode; a sender of its own (registered while it
// lives) is the fallback when there is no standing one.
static int SendRestartRecord(bool /*restart_mode*/) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  VTSP_REQREC rec;
  memset(&rec, 0, sizeof(rec));
  rec.reqkind = VTSP_REQKIND_RESTART;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;

  SOCKET s = INVALID_SOCKET;
  SOCKADDR_IN to = {};
  bool own = true;
  if (&G_tsp_dohosendsock != nullptr && &G_tsp_dohosendaddr != nullptr && G_tsp_dohosendsock != INVALID_SOCKET) {
    s = G_tsp_dohosendsock;
    to = G_tsp_dohosendaddr;
    own = false;
  } else if (com_SetDohoSendSock(b->myipaddress, b->req_dohoport, &s, &to, &c, &d) != 0) {
    rcv_ErrLog(c, d, "%s %d com_SetDohoSendSock rc=%d detail=%d", __FILE__, __LINE__, (int)c, (int)d);
    return -1;
  }
  if (own) req_dtspOwnSender(s, TRUE);
  int rc = 0;
  if (sendto(s, reinterpret_cast<const char *>(&rec), (int)sizeof(rec), 0, reinterpret_cast<const sockaddr *>(&to),
             16) != (int)sizeof(rec)) {
    DWORD err = (DWORD)WSAGetLastError();
    rcv_ErrLog(VTSP_ERR_SOCK_SEND, err, "%s %d sendto rc=%d detail=%d", __FILE__, __LINE__, SOCKET_ERROR, (int)err);
    rc = -1;
  }
  if (own) req_dtspOwnSender(s, FALSE);
  if (own && com_EndSock(s, &c, &d) != 0)
    rcv_ErrLog(c, d, "%s %d com_EndSock rc=%d detail=%d", __FILE__, __LINE__, (int)c, (int)d);
  return rc;
}

// The restart record just sent stands for one recovery; when none starts
// for it (one is at work already, or none can be made) the request loop
// learns that it is settled, so that it does not wait for that recovery.
static void StartRestartThread() {
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b->PnPthread_state == VTSP_SERVICE) {
    req_dtspRecoveryEnded();
    return;
  }
  if (Vtsp_Rst == nullptr || &Proc_flag == nullptr) {
    rcv_ErrLog(VTSP_ERR_THREAD_CREATE, 0, "%s %d Vtsp_Rst not available", __FILE__, __LINE__);
    req_dtspRecoveryEnded();
    return;
  }
  Proc_flag = VTSP_RST_LINKLOST;
  HANDLE h = CreateThread(nullptr, 0, Vtsp_Rst, &Proc_flag, 0, nullptr);
  if (h == nullptr) {
    req_dtspRecoveryEnded();
    return;
  }
  // The handle of a restart thread that has finished is not needed any more.
  if (b->PnPthread_hnd != nullptr) CloseHandle(b->PnPthread_hnd);
  b->PnPthread_hnd = h;
}

void rcv_LinkLoss(VTSP_ERRCODE code, DWORD detail) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (code == VTSP_ERR_SOCK_DISCONNECT) {
    // The driver said why: its report goes into the record's text.
    char report[160];
    com_dtspDriverReportText(report, sizeof(report));
    rcv_ErrLog(code, detail, "%s %d com_dtspRecv rc=%d detail=%d %s", __FILE__, __LINE__, (int)code, (int)detail,
               report);
  } else {
    rcv_ErrLog(code, detail, "%s %d com_dtspRecv rc=%d detail=%d", __FILE__, __LINE__, (int)code, (int)detail);
  }
  rcv_CalltoIdletoClose();
  // The exchange under way went with the link: no answer comes for it, and
  // the recovery stops its timer. A call's request was failed with its call
  // just now; one that names no call (a line's or a phone's, carrying its
  // request ID) is ended here as its time-out would end it.
  const DWORD out = b->tspRequestID;
  const DWORD kind = out >> 29;
  if (out != 0 && out != VTSP_REQID_NONE && out != VTSP_REQID_CMD && kind != VTSP_CALLKIND_EXT &&
      kind != VTSP_CALLKIND_TRK && kind != VTSP_CALLKIND_VEXT && rcv_Event_TimeOut != nullptr)
    rcv_Event_TimeOut();

  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  bool locked = com_ShiteiSemLock(VTSP_LOCK_BASETBL, "", VTSP_LOCKWAIT_INFINITE, &c, &d) == 0;
  if (!locked) rcv_ErrLog(c, d, "%s %d com_ShiteiSemLock rc=%d detail=%d", __FILE__, __LINE__, (int)c, (int)d);
  // The last shutdown marks its start under the same lock: from then on the
  // tables are being freed, and a loss starts nothing on them.
  const bool down = b->system_state == VTSP_SYS_SHUTDOWN;
  if (!down && b->restart_mode != VTSP_RESTART) b->system_state = VTSP_LINECLOSE;
  if (locked && com_ShiteiSemUnLock(VTSP_LOCK_BASETBL, "", &c, &d) != 0)
    rcv_ErrLog(c, d, "%s %d com_ShiteiSemUnLock rc=%d detail=%d", __FILE__, __LINE__, (int)c, (int)d);
  if (down) {
    Sleep(G_tsp_rcvlinklosswait);
    return;
  }
  // Without restart no recovery gives the link lock back for the exchange
  // the link took: it ends here as at its time-out, or the request loop
  // would wait for the lock until the shutdown. Only now that the link is
  // marked closed: the loop, let go, sends nothing more on it.
  if (out != 0 && out != VTSP_REQID_NONE && b->restart_mode != VTSP_RESTART) {
    SetEvent(G_tsp_timstope);
    rcv_ExchangeEndByTimeOut();
  }
  // Marked: a close from now on frees the calls of its line; the lines
  // closed already are freed here.
  if (b->restart_mode != VTSP_RESTART) rcv_LetGoClosedLines();

  // A record that cannot be sent is logged; the thread goes on receiving
  // (the next link-loss report tries again).
  bool restart = b->restart_mode == VTSP_RESTART;
  if (SendRestartRecord(restart) == 0 && restart) StartRestartThread();
  Sleep(G_tsp_rcvlinklosswait);
}

DWORD WINAPI Vtsp_Rcv(LPVOID) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return (DWORD)-1;
  b->evtthread_state = VTSP_THREAD_RUN;
  memset(&G_tsp_evt1stbuff, 0, sizeof(G_tsp_evt1stbuff));
  memset(&G_tsp_evt2ndbuff, 0, sizeof(G_tsp_evt2ndbuff));
  G_time_start = 0;
  G_time_now = 0;
  G_tsp_relcallidcnt = 0;
  G_tsp_rcvexchend = 0;

  HANDLE waits[3] = {G_tsp_tspende, G_tsp_rcvstarte, G_tsp_rcvstopreqe};
  DWORD w = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
  if (w == WAIT_OBJECT_0 || w == WAIT_OBJECT_0 + 2) {
    b->evtthread_state = VTSP_THREAD_END;
    return 0;
  }
  if (w != WAIT_OBJECT_0 + 1) {
    DWORD err = GetLastError();
    char text[VTSP_RCVERRTEXT_SIZE];
    snprintf(text, sizeof(text), "%s %d  WaitForMultipleObjects(WAIT_FAILED) rc=%d errno=%d", __FILE__, __LINE__,
             (int)w, (int)err);
    com_dtspErrLog(VTSP_ERR_EVT_TIMEOUT, err, text);
    snprintf(text, sizeof(text), "%s %d  WaitForMultipleObjects(WAIT_FAILED) rc=%d errno=%d", __FILE__, __LINE__,
             (int)w, (int)err);
    com_dtspErrLog(VTSP_ERR_SYS_THREADEND, 0, text);
    b->evtthread_state = VTSP_THREAD_END;
    return (DWORD)-1;
  }

  // Events that arrived while the tables were built.
  for (;;) {
    memset(G_tsp_ercvbuff, 0, sizeof(G_tsp_ercvbuff));
    DWORD len = sizeof(G_tsp_ercvbuff);
    VTSP_ERRCODE code = 0;
    DWORD detail = 0;
    if (com_dtspStkEvtSepa(&len, G_tsp_ercvbuff, &code, &detail) != 0) {
      // The stock is dropped; live messages are still received.
      rcv_ErrLog(code, detail, "%s %d com_dtspStkEvtSepa rc=%d ", __FILE__, __LINE__, (int)code);
      break;
    }
    if (len == 0) break;
    G_tsp_ercvlen = len;
    if (rcv_ProcessMessage() == VTSP_RCV_ENDREQ) {
      b->evtthread_state = VTSP_THREAD_END;
      return 0;
    }
  }

  for (;;) {
    memset(G_tsp_ercvbuff, 0, sizeof(G_tsp_ercvbuff));
    DWORD len = sizeof(G_tsp_ercvbuff);
    VTSP_ERRCODE code = 0;
    DWORD detail = 0;
    if (com_dtspRecv(&len, G_tsp_ercvbuff, &code, &detail) == 0) {
      G_tsp_ercvlen = len;
      if (rcv_ProcessMessage() == VTSP_RCV_ENDREQ) {
        // Last touch of the base table: the shutdown frees it once it reads 4.
        b->evtthread_state = VTSP_THREAD_END;
        return 0;
      }
      continue;
    }
    if (code == VTSP_ERR_SOCK_RECV || code == VTSP_ERR_SOCK_KEEPALIVE || code == VTSP_ERR_SOCK_DISCONNECT) {
      rcv_LinkLoss(code, detail);
      continue;
    }
    rcv_ErrLog(code, detail, "%s %d com_dtspRecv rc=%d ", __FILE__, __LINE__, (int)code);
  }
}
