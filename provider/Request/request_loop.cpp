// The request loop: one request record at a time from the provider's own
// request socket to the PBX link. "PBXSDRV" is taken before each receive and
// stays taken after a send until the receive thread has the answer (or the
// time-out), so at most one PBX request is outstanding.
#include "vtsp_req.h"

#include "req_link_weak.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "vtsp_req.h"
#include "vtsp_reqtbl.h"
#include "vtsp_core.h"
#include "vtsp_driver.h"
#include "vtsp_errlog.h"
#include "vtsp_held.h"
#include "vtsp_event.h"
#include "vtsp_link.h"
#include "vtsp_lock.h"
#include "vtsp_phone.h"
#include "vtsp_port.h"
#include "vtsp_trace.h"
#include "vtsp_callreq.h"

// What the loop reaches of the provider entry points and the restart
// thread; they come with their own components.
extern std::atomic<SOCKET> G_tsp_dohosendsock __attribute__((weak));
extern DWORD Proc_flag __attribute__((weak));
DWORD WINAPI Vtsp_Rst(LPVOID arg) __attribute__((weak));
LONG dll_ChkhdLine2(HDRVLINE hdLine, char *flag, DWORD *index) __attribute__((weak));

namespace {

// Codes completed with PHONEERR_OPERATIONFAILED when the send fails.
const char *const kPhoneFailCodes[] = {"22", "23", "24", "25", "26", "27", "28", "29",
                                       "2A", "2B", "35", "36", "38", "39", "3A"};
// The phone requests: they belong to a phone entry, not to a line's count.
const char *const kPhoneCodes[] = {"22", "23", "24", "25", "26", "28", "35", "36", "38", "39", "3A"};
// The filter request carries the phone handle: TAPI issued no request for it.
bool FilterCode(const char *two) { return two[0] == '2' && two[1] == '8'; }
// The agent's requests a line makes (log-in, status, password).
const char *const kAgentCodes[] = {"29", "2A", "2B"};
// Codes completed at once after the send in phone advanced mode.
const char *const kAdvancedCodes[] = {"22", "23", "24", "25", "26", "28", "35", "36", "38", "39", "3A", "3E"};

template <size_t N> bool InSet(const char *const (&set)[N], const char *two) {
  for (const char *c : set)
    if (c[0] == two[0] && c[1] == two[1]) return true;
  return false;
}

// The call's line lock, or the record's port's when the handle names no line.
void LineLockName(DWORD handle, const char *fallback, char (&name)[VTSP_PORTID_SIZE]) {
  const char *port = com_dtspHandleLinePort(handle);
  snprintf(name, sizeof(name), "%s", port != nullptr ? port : fallback);
}

// Other sender sockets of the provider whose records are taken.
const int kMaxSenders = 8;
SOCKET G_tsp_reqsenders[kMaxSenders] = {INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET,
                                        INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET};

bool LocalPort(SOCKET s, struct sockaddr_in *addr) {
  if (s == INVALID_SOCKET) return false;
  int len = sizeof(*addr);
  memset(addr, 0, sizeof(*addr));
  return getsockname(s, reinterpret_cast<struct sockaddr *>(addr), &len) == 0 && addr->sin_port != 0;
}

bool SameSender(SOCKET s, const struct sockaddr_in *from) {
  struct sockaddr_in a;
  return LocalPort(s, &a) && a.sin_port == from->sin_port;
}

void Complete(DWORD requestid, LONG result) {
  // The provider's own IDs were never TAPI's: nothing to tell it.
  if (requestid == 0 || requestid == VTSP_REQID_CMD || requestid == VTSP_REQID_NONE) return;
  ASYNC_COMPLETION proc = G_tsp_bastblp->lpfnCompletionProc;
  if (proc != nullptr) proc(requestid, result);
}

void ReleasePbx() {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  com_ShiteiSemUnLock(VTSP_LOCK_PBXSDRV, "", &c, &d);
}

bool InService() { return G_tsp_bastblp->PnPthread_state == VTSP_SERVICE; }

// The line row of a port: its count of unanswered requests and the highest
// of its requests TAPI ended at its close. false: the port names no line.
bool PortLine(WORD porthex, char *port, LONG **count, DWORD **closed) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  com_k7qxPortNoConvertToStr(porthex, port);
  DWORD n = (DWORD)atoi(port + 1);
  if (port[0] == 'E' && n >= 1 && n <= b->ext_portnum && G_tsp_exttblp != nullptr) {
    *count = &G_tsp_exttblp[n - 1].pbx_reqcntE;
    *closed = &G_tsp_exttblp[n - 1].closed_reqidE;
  } else if (port[0] == 'E' && n > b->ext_portnum && n <= b->ext_portnum + b->vext_portnum &&
             G_tsp_vexttblp != nullptr) {
    *count = &G_tsp_vexttblp[n - b->ext_portnum - 1].pbx_reqcntV;
    *closed = &G_tsp_vexttblp[n - b->ext_portnum - 1].closed_reqidV;
  } else if (port[0] == 'T' && n >= 1 && n <= b->trk_portnum && G_tsp_trktblp != nullptr) {
    *count = &G_tsp_trktblp[n - 1].pbx_reqcntT;
    *closed = &G_tsp_trktblp[n - 1].closed_reqidT;
  } else {
    return false;
  }
  return true;
}

// The pending-request counter of the line of a port, one lower.
void LowerLineCount(WORD porthex) {
  char port[VTSP_PORTID_SIZE];
  LONG *count = nullptr;
  DWORD *closed = nullptr;
  if (!PortLine(porthex, port, &count, &closed)) return;
  *count = *count > 0 ? *count - 1 : 0;
}

// The same under the line's lock: TAPI's threads raise the count under it,
// and a decrement outside it could lose theirs.
void LowerLineCountLocked(WORD porthex) {
  char port[VTSP_PORTID_SIZE];
  com_k7qxPortNoConvertToStr(porthex, port);
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  bool locked = com_ShiteiSemLock(VTSP_LOCK_LINE, port, INFINITE, &c, &d) == 0;
  LowerLineCount(porthex);
  if (locked) com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d);
}

// The two letters of a record's request as the pending request code.
void RecordCode(const VTSP_REQREC *rec, char *two) {
  two[0] = two[1] = 0;
  BYTE fc = rec->frame[VTSP_PBX_FUNC];
  if (rec->frame[VTSP_PBX_KIND] == 'C' && fc >= 1 && fc <= 6) {
    com_k7qxCcodeName(fc, two);
  } else if (rec->frame[VTSP_PBX_KIND] == 'R' && fc <= 66) {
    com_k7qxRcodeName(fc, two);
    if (fc == 52) {
      two[0] = '3';
      two[1] = '4';
    }
  }
}

// A complete request's kind on its call.
constexpr DWORD kCompleteCall = 5;

// A camp-on failed unsent keeps its ID in its completion entry (and the
// line's reservation) while nothing is to answer it: the PBX's end of a
// completion to the same party would complete it again, and the line could
// register no other. The entry goes with the request, as at its time-out.
// "COMPTBL" is held.
void FreeCompletion(DWORD handle, DWORD reqid) {
  char kind = 0;
  DWORD row = 0, pg = 0, ix = 0;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_dtspDecompoCallHndl(handle, &kind, &row, &pg, &ix, &c, &d) == 0 && kind == 'E') com_FreeCompletionOf(row, reqid);
}

bool Is(const char *two, const char *code) { return two[0] == code[0] && two[1] == code[1]; }

bool AdvancedMode() { return G_tsp_bastblp->PhoneAdvancedMode == 1 && G_tsp_bastblp->advmode_result == 0; }

// An uncomplete request carries the completion ID: the request to fail is
// the one its completion entry holds, and once the entry holds none it takes
// the next uncomplete request. An entry that holds no request any more had
// it ended (and the line's count lowered) by whatever ended it. "COMPTBL"
// comes before "LINE".
void FailUncomplete(DWORD completion, WORD porthex) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (G_tsp_cmptblp == nullptr || G_tsp_exttblp == nullptr ||
      com_ShiteiSemLock(VTSP_LOCK_COMPTBL, "", INFINITE, &c, &d) != 0)
    return;
  const DWORD entries = b->ext_portnum + b->MessageWaitingMAX;
  VTSP_CMPTBL *t = completion >= 1 && completion <= entries ? &G_tsp_cmptblp[completion - 1] : nullptr;
  // An entry taken again by a complete request still waiting for its answer
  // holds no request of this cancel's.
  const DWORD reqid = t != nullptr && t->dwCompletionID == completion ? com_CompletionCancelWaiting(t) : 0;
  if (reqid != 0) {
    t->dwRequestID = 0;
    if (req_LineHoldsRequest(porthex, reqid)) Complete(reqid, LINEERR_OPERATIONFAILED);
    LowerLineCountLocked(porthex);
  }
  com_ShiteiSemUnLock(VTSP_LOCK_COMPTBL, "", &c, &d);
}

// The monitored-extension request carries the configuration dialog's own
// ID: the dialog waits for one of two named events, never TAPI, and the
// request counts nothing on a line.
bool DialogRequest(const char *two) { return Is(two, "2E"); }

// A transfer or conference set-up whose record is dropped unsent (TAPI closed
// the call it was made on meanwhile, and so failed it) never reaches the
// PBX: no answer or event will name the consultation and conference calls
// it made. Left with their markers, the first dial tone of the line's next
// set-up went to that conference call, a call the PBX never had, and it
// took the progress of the next call dialled beside it. They end as a
// refused answer ends them, and no link names them any more. Caller holds
// the line's lock.
void EndUnsentSetup(DWORD handle, VTSP_CALLTBLENTRY *e) {
  char kind = 0;
  DWORD row = 0, pg = 0, ix = 0;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_dtspDecompoCallHndl(handle, &kind, &row, &pg, &ix, &c, &d) != 0) return;
  VTSP_CALLCHAIN *chain = com_dtspLineChain(kind, row);
  com_EndSetupCalls(chain != nullptr && chain->calltbl_num != 0 ? chain->calltblp : nullptr, e);
}

// A request that could not be sent is failed here, once: the phone requests
// by their request ID, call requests by the request their call waits for,
// the uncomplete request by the request its completion holds, the dialog's
// request by its event, and every other request by the request ID it
// carries.
void FailUnsent(const VTSP_REQREC *rec) {
  DWORD handle = com_GetLE32(rec->frame + VTSP_PBX_REQID);
  char two[2];
  RecordCode(rec, two);
  if (Is(two, "UC")) {
    FailUncomplete(handle, com_GetLE16(rec->frame + VTSP_PBX_PORT));
    return;
  }
  if (DialogRequest(two)) {
    char name[40];
    snprintf(name, sizeof(name), VTSP_EVT_MONITOREXTNG, (int)handle);
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    com_SetEvent(name, &c, &d);
    return;
  }
  // In phone advanced mode the lamp command raised no count on its line.
  if (Is(two, "3E") && AdvancedMode()) {
    req_LineCompleteHeld(com_GetLE16(rec->frame + VTSP_PBX_PORT), handle, LINEERR_OPERATIONFAILED);
    return;
  }
  if (InSet(kPhoneCodes, two)) {
    char port[VTSP_PORTID_SIZE];
    com_k7qxPortNoConvertToStr(com_GetLE16(rec->frame + VTSP_PBX_PORT), port);
    // The filter carries the phone's handle, not a request's ID.
    if (FilterCode(two)) com_PhonePendingDone(port, handle);
    else com_PhoneFinish(port, handle, PHONEERR_OPERATIONFAILED);
    return;
  }
  // The line's count goes down once the request is ended, so that nobody
  // sees the line with nothing outstanding while it still is.
  const WORD porthex = com_GetLE16(rec->frame + VTSP_PBX_PORT);
  if (InSet(kPhoneFailCodes, two)) {
    // The agent's requests are a line's: one TAPI ended at the line's close
    // is not failed again.
    if (!InSet(kAgentCodes, two)) Complete(handle, PHONEERR_OPERATIONFAILED);
    else req_LineCompleteHeld(porthex, handle, PHONEERR_OPERATIONFAILED);
    LowerLineCountLocked(porthex);
    return;
  }
  VTSP_CALLTBL *page = nullptr;
  DWORD index = 0;
  if (req_calltbl_addrget(handle, &page, &index) != 0) {
    // A line's request TAPI ended at the line's close is not failed again.
    req_LineCompleteHeld(porthex, handle, LINEERR_OPERATIONFAILED);
    LowerLineCountLocked(porthex);
    return;
  }
  VTSP_CALLTBLENTRY &e = page->entry[index];
  char port[VTSP_PORTID_SIZE];
  com_k7qxPortNoConvertToStr(porthex, port);
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  char lockname[VTSP_PORTID_SIZE];
  LineLockName(handle, port, lockname);
  // "COMPTBL" comes before "LINE".
  const bool cmp = two[0] == 'C' && two[1] == 'C' && G_tsp_cmptblp != nullptr && G_tsp_exttblp != nullptr &&
                   com_ShiteiSemLock(VTSP_LOCK_COMPTBL, "", INFINITE, &c, &d) == 0;
  bool locked = com_ShiteiSemLock(VTSP_LOCK_LINE, lockname, INFINITE, &c, &d) == 0;
  DWORD id = e.dwRequestID;
  if (cmp && id != 0 && e.callreq_state == kCompleteCall) FreeCompletion(handle, id);
  // TAPI's close of a call the request made (or of the line) failed it while
  // the record waited here, and marked the call it was made on; or an event
  // settled a make call before it went out (an offering failed it and left
  // the call IDLE): TAPI has its result already, only the marks go.
  VTSP_FAILEDREQS seen{};
  const bool fail = com_RequestToFail(&seen, id, e.callreq_state, e.dwCallStates) != FALSE;
  // The call waits for nothing any more: no later answer completes it again.
  // Nor do the calls the request made (a transfer's or conference's
  // consultation and conference calls), which carry it too; the provider's
  // own command ID marks other calls' commands as well.
  if (id != 0 && id != VTSP_REQID_CMD) {
    char kind = 0;
    DWORD row = 0, pg = 0, ix = 0;
    const VTSP_CALLCHAIN *chain = com_dtspDecompoCallHndl(handle, &kind, &row, &pg, &ix, &c, &d) == 0
                                      ? com_dtspLineChain(kind, row)
                                      : nullptr;
    for (VTSP_CALLTBL *p = chain != nullptr ? chain->calltblp : page; p != nullptr; p = p->next.addr)
      for (VTSP_CALLTBLENTRY &x : p->entry)
        if (x.dwRequestID == id) {
          x.dwRequestID = 0;
          x.callreq_state = PBRQNONE;
        }
  }
  if (id != 0) {
    e.dwRequestID = 0;
    e.callreq_state = PBRQNONE;
  }
  // Completed before the line's lock goes: TAPI's close of the line ends
  // the requests it still holds when the close returns, so a completion
  // after the close came in between would reach a request TAPI has ended.
  // Under the lock the close comes either before (it failed the request
  // with its call, or marked it done) or after TAPI has the result.
  if (fail) Complete(id, LINEERR_OPERATIONFAILED);
  if (locked) com_ShiteiSemUnLock(VTSP_LOCK_LINE, lockname, &c, &d);
  if (cmp) com_ShiteiSemUnLock(VTSP_LOCK_COMPTBL, "", &c, &d);
  LowerLineCountLocked(porthex);
}

// Resolves the line handle of a notice record; false when it names no open
// line with an event procedure.
bool NoticeLine(const VTSP_REQREC *rec, char *kind, DWORD *index, HTAPILINE *ht, LINEEVENT *proc) {
  if (dll_ChkhdLine2 == nullptr) return false;
  DWORD h = com_GetLE32(rec->frame + VTSP_PBX_REQID);
  if (dll_ChkhdLine2((HDRVLINE)(DWORD_PTR)h, kind, index) != 0) return false;
  // TAPI's threads open and close the line under its lock: its handle and
  // event procedure are read under it too. Where the lock cannot be had the
  // line is read without, as the other notices do.
  auto read = [&](auto &row) {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    bool locked = com_ShiteiSemLock(VTSP_LOCK_LINE, row.port, INFINITE, &c, &d) == 0;
    *ht = row.htLine;
    *proc = row.line_state == 3 ? row.lpfnEventProc : nullptr;
    if (locked) com_ShiteiSemUnLock(VTSP_LOCK_LINE, row.port, &c, &d);
  };
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (*kind == 'E' && G_tsp_exttblp != nullptr && *index < b->ext_portnum) {
    read(G_tsp_exttblp[*index]);
  } else if (*kind == 'T' && G_tsp_trktblp != nullptr && *index < b->trk_portnum) {
    read(G_tsp_trktblp[*index]);
  } else if (*kind == 'V' && G_tsp_vexttblp != nullptr && *index < b->vext_portnum) {
    read(G_tsp_vexttblp[*index]);
  } else {
    return false;
  }
  return true;
}

// Class 99: the driver stopped and the restart thread started to rebuild
// everything. true when the restart thread took over ("PBXSDRV" stays taken
// until it has finished).
// The request is its line's, and TAPI's close of the line while the record
// waited in the queue ended it: whatever the outcome, it is completed only
// while the line still holds it, under the line's lock. The loop holds no
// lock then but the exchange, which nobody waits for under a line's lock,
// and a restart thread at work or just started takes the lines' locks one
// at a time and never waits for the loop under one of them.
bool Reinitialise(WORD porthex, DWORD requestid) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  // A restart thread at work keeps the driver: nothing is stopped under it.
  if (InService()) {
    req_LineCompleteHeld(porthex, requestid, LINEERR_OPERATIONFAILED);
    return true;
  }
  if (com_k7qxDriverStop(VTSP_DRIVER_USE_TSP, &c, &d) == -1 || com_k7qxCloseDriver(VTSP_DRIVER_USE_TSP, &c, &d) == -1 ||
      Vtsp_Rst == nullptr || &Proc_flag == nullptr) {
    req_LineCompleteHeld(porthex, requestid, LINEERR_OPERATIONFAILED);
    return false;
  }
  Proc_flag = VTSP_RST_REINIT;
  HANDLE h = CreateThread(nullptr, 0, Vtsp_Rst, &Proc_flag, 0, nullptr);
  if (h == nullptr) {
    req_LineCompleteHeld(porthex, requestid, LINEERR_OPERATIONFAILED);
    return false;
  }
  G_tsp_bastblp->PnPthread_hnd = h;
  REQ_ERRLOG(VTSP_ERR_TSPREINIT, 0, "%s %d req_fromTAPItoPBX");
  req_LineCompleteHeld(porthex, requestid, 0);
  return true;
}

// The hold on "PBXSDRV" between the loop and the recoveries. A recovery
// gives the lock back only to a loop that waits for it at its head (it lost
// its hold to an exchange the link took with it, or it stopped for the
// restart record); to a loop that holds it the release would be a second
// hold. Each restart record stands for one link-loss recovery: the loop
// waits for that recovery when it reads the record, unless the recovery has
// already ended. The balance of the two is kept here, under one lock with
// the loop's waiting, so that it cannot drift with the order in which they
// come.
std::mutex G_tsp_holdlock;

// The request socket's one reader at a time.
std::mutex G_tsp_reqreadlock;

// Whether the socket holds a datagram (or has been shut or failed: the read
// tells which), waiting at most tv (NULL: without end). -1 on a failed test.
int Readable(SOCKET s, struct timeval *tv) {
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(s, &rd);
  return select(0, &rd, NULL, NULL, tv);
}
bool G_tsp_loopwaits = false; // the loop waits at its head for "PBXSDRV"
bool G_tsp_rstgave = false;   // a recovery released it while the loop waited
// Link-loss recoveries ended (with or without the lock given back) less
// restart records taken (by the loop or the recovery's drain).
long G_tsp_rstbalance = 0;
// A recovery at work owns the link (it re-queries the PBX on the new one)
// until it gives the lock back or ends.
bool G_tsp_rstlink = false;
// A bridge-mode switch owns the link (it stops the receive thread and reads
// the answers itself): the loop sends nothing until it is done, and the
// switch begins only once the loop's last exchange is answered.
bool G_tsp_paused = false;
std::condition_variable G_tsp_holdcv;

// Step 2: the loop's wait for "PBXSDRV". A release that a recovery made for
// this wait while another release came first is taken back at once: the
// loop holds the lock, so it is a second hold.
int TakePbx(VTSP_ERRCODE *c, DWORD *d) {
  {
    std::lock_guard<std::mutex> g(G_tsp_holdlock);
    G_tsp_loopwaits = true;
  }
  int rc = com_ShiteiSemLock(VTSP_LOCK_PBXSDRV, "", INFINITE, c, d);
  std::lock_guard<std::mutex> g(G_tsp_holdlock);
  G_tsp_loopwaits = false;
  G_tsp_holdcv.notify_all();
  if (G_tsp_rstgave) {
    G_tsp_rstgave = false;
    VTSP_ERRCODE c2 = 0;
    DWORD d2 = 0;
    if (rc == 0) com_ShiteiSemLock(VTSP_LOCK_PBXSDRV, "", 0, &c2, &d2);
  }
  return rc;
}

// A restart record read while the link-loss recovery may be at work: true
// when its recovery has already ended (the loop keeps its hold), false when
// the loop must wait for it (it counts as waiting from here on, so that the
// recovery's release cannot pass it before it reaches its head).
// The request is about to go out: from here the hold is the exchange's,
// given back by its answer, its time-out, or a recovery that stops it. The
// loop counts as waiting from now on, not only once it reaches its head, so
// that a recovery coming between the send and the head does not take the
// loop for idle and keep its release back.
// The record is made ready and sent under the same lock, so that a
// recovery starts either before (nothing is sent, and the outstanding
// request it may have on the link stays its own) or after (the request went
// on the old link and the recovery ends it with its call).
enum SendOutcome { kSent, kRecovering, kLinkClosed, kUnconvertible, kSendFailed };
SendOutcome SendExchange(const VTSP_REQREC *rec, K7QXCOMM_SENDDG *dg, VTSP_ERRCODE *c, DWORD *d) {
  std::unique_lock<std::mutex> g(G_tsp_holdlock);
  G_tsp_holdcv.wait(g, [] { return !G_tsp_paused; });
  if (G_tsp_rstlink) return kRecovering;
  // A link lost without restart: nothing would answer.
  if (G_tsp_bastblp->system_state == VTSP_LINECLOSE) return kLinkClosed;
  if (com_k7qxReqSendBuffConvert(rec, dg) != 0) return kUnconvertible;
  G_tsp_loopwaits = true;
  if (com_dtspSend(dg->length + 8, dg, c, d) == 0) return kSent;
  // The exchange never began: no answer is waited for.
  G_tsp_bastblp->tspRequestID = VTSP_REQID_NONE;
  return kSendFailed;
}

void NothingOutstanding(DWORD handle) {
  std::lock_guard<std::mutex> g(G_tsp_holdlock);
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b->tspRequestID != handle) return;
  b->tspRequestID = VTSP_REQID_NONE;
  memset(b->req_code, 0, sizeof(b->req_code));
  memset(b->req_port, 0, sizeof(b->req_port));
}

bool RecoveryAlreadyEnded() {
  std::lock_guard<std::mutex> g(G_tsp_holdlock);
  if (--G_tsp_rstbalance >= 0) return true;
  G_tsp_loopwaits = true;
  return false;
}

BYTE G_tsp_reqrecvbuff[VTSP_RCVMSG_MAX];
BYTE G_tsp_reqdrvbuff[VTSP_RCVMSG_MAX];

} // namespace

// TAPI's requests rise: those above the mark of the line's last close
// (device: the mark) were made after it.
static bool AboveCloseMark(void *device, DWORD requestid) { return requestid > *static_cast<DWORD *>(device); }

// Whether TAPI still holds a request of the port's line: its close ended
// every request made before it. Read under the line's lock, which the close
// holds while it sets the mark.
bool req_LineHoldsRequest(WORD porthex, DWORD requestid) {
  char port[VTSP_PORTID_SIZE];
  LONG *count = nullptr;
  DWORD *closed = nullptr;
  if (!PortLine(porthex, port, &count, &closed)) return true;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  bool locked = com_ShiteiSemLock(VTSP_LOCK_LINE, port, INFINITE, &c, &d) == 0;
  const bool holds = requestid > *closed;
  if (locked) com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d);
  return holds;
}

void req_LineCompleteHeld(WORD porthex, DWORD requestid, LONG result) {
  char port[VTSP_PORTID_SIZE];
  LONG *count = nullptr;
  DWORD *closed = nullptr;
  if (!PortLine(porthex, port, &count, &closed)) {
    Complete(requestid, result);
    return;
  }
  com_CompleteHeld(VTSP_LOCK_LINE, port, requestid, result, AboveCloseMark, closed);
}

int req_dtspOwnSender(SOCKET sock, BOOL add) {
  for (SOCKET &s : G_tsp_reqsenders) {
    if (add && s == INVALID_SOCKET) {
      s = sock;
      return 0;
    }
    if (!add && s == sock) {
      s = INVALID_SOCKET;
      return 0;
    }
  }
  return -1;
}

BOOL req_dtspOwnRecord(const struct sockaddr_in *from, int len) {
  if (from == nullptr || len != (int)sizeof(VTSP_REQREC) || from->sin_family != AF_INET) return FALSE;
  // Only this machine: the loopback network or the request socket's own address.
  DWORD addr = ntohl(from->sin_addr.s_addr);
  struct sockaddr_in own;
  bool local = (addr >> 24) == 127 ||
               (G_tsp_bastblp != nullptr && LocalPort(G_tsp_bastblp->req_sock, &own) &&
                own.sin_addr.s_addr == from->sin_addr.s_addr);
  if (!local) return FALSE;
  if (&G_tsp_dohosendsock != nullptr && SameSender(G_tsp_dohosendsock, from)) return TRUE;
  for (SOCKET s : G_tsp_reqsenders)
    if (SameSender(s, from)) return TRUE;
  return FALSE;
}

int req_dtspLoopPause(DWORD ms) {
  std::unique_lock<std::mutex> g(G_tsp_holdlock);
  if (G_tsp_paused || G_tsp_rstlink) return -1;
  G_tsp_paused = true;
  if (G_tsp_holdcv.wait_for(g, std::chrono::milliseconds(ms), [] { return !G_tsp_loopwaits; })) return 0;
  // The exchange out was neither answered nor timed out: the loop goes on.
  G_tsp_paused = false;
  G_tsp_holdcv.notify_all();
  return -1;
}

void req_dtspLoopResume() {
  std::lock_guard<std::mutex> g(G_tsp_holdlock);
  G_tsp_paused = false;
  G_tsp_holdcv.notify_all();
}

void req_dtspRecoveryStarts() {
  std::lock_guard<std::mutex> g(G_tsp_holdlock);
  G_tsp_rstlink = true;
}

int req_dtspRecoveryRelease(BOOL linkloss) {
  std::lock_guard<std::mutex> g(G_tsp_holdlock);
  G_tsp_rstlink = false;
  if (linkloss) G_tsp_rstbalance++;
  if (!G_tsp_loopwaits) return 0;
  G_tsp_rstgave = true;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  return com_ShiteiSemUnLock(VTSP_LOCK_PBXSDRV, "", &c, &d);
}

void req_dtspRecoveryEnded() {
  std::lock_guard<std::mutex> g(G_tsp_holdlock);
  G_tsp_rstlink = false;
  G_tsp_rstbalance++;
}

void req_dtspRestartRecordsTaken(DWORD count) {
  std::lock_guard<std::mutex> g(G_tsp_holdlock);
  G_tsp_rstbalance -= (long)count;
}

int req_dtspReadRecord(SOCKET s, char *buf, int len, struct sockaddr_in *from, int *fromlen, BOOL wait) {
  for (;;) {
    if (wait && Readable(s, NULL) == SOCKET_ERROR) return SOCKET_ERROR;
    {
      std::lock_guard<std::mutex> g(G_tsp_reqreadlock);
      struct timeval now = {0, 0};
      const int r = Readable(s, &now);
      if (r == SOCKET_ERROR) return SOCKET_ERROR;
      if (r > 0) return recvfrom(s, buf, len, 0, reinterpret_cast<struct sockaddr *>(from), fromlen);
    }
    // The other reader took what was seen.
    if (!wait) {
      WSASetLastError(WSAEWOULDBLOCK);
      return SOCKET_ERROR;
    }
  }
}

int req_calltbl_addrget(DWORD hdCall, VTSP_CALLTBL **page, DWORD *index) {
  char kind = 0;
  DWORD px = 0, pg = 0, ix = 0;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_dtspDecompoCallHndl(hdCall, &kind, &px, &pg, &ix, &c, &d) != 0 || pg == 0) return -1;
  if (kind != 'E' && kind != 'T' && kind != 'V') return -1;
  VTSP_CALLTBL *p = com_dtspCallPage(com_dtspLineChain(kind, px), pg);
  if (p == nullptr) return -1;
  *page = p;
  *index = ix;
  return 0;
}

int req_fromTAPItoPBX(DWORD *restartflag) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  BYTE *rbuf = G_tsp_reqrecvbuff;
  const VTSP_REQREC *rec = reinterpret_cast<const VTSP_REQREC *>(rbuf);
  {
    // A new loop holds the lock, and no restart record is open yet.
    std::lock_guard<std::mutex> g(G_tsp_holdlock);
    G_tsp_loopwaits = false;
    G_tsp_rstgave = false;
    G_tsp_rstbalance = 0;
    G_tsp_rstlink = false;
  }
  // No record of this loop is out yet. The marks stay: TAPI's threads may
  // have closed calls whose records wait in the socket before the loop
  // started (the start-up lets TAPI go on before the loop reads anything),
  // and the socket outlives a loop that ends.
  com_CallRecordExchangeOver();

  for (;;) {
    // Step 1: the loop head.
    if (b->restart_mode == 0) {
      DWORD w = WaitForSingleObject(G_tsp_DOWN, 0);
      if (w == WAIT_OBJECT_0 || w == WAIT_FAILED) break;
    }
    if (TakePbx(&c, &d) != 0) {
      REQ_ERRLOG(c, d, "%s  %d  req_fromTAPItoPBX()==>com_ShiteiSemLock!");
      break;
    }
    // The last exchange is over: its answer or time-out has been dealt with.
    com_CallRecordExchangeOver();
    if (!ResetEvent(G_tsp_timstarte)) {
      REQ_ERRLOG(VTSP_ERR_EVT_SET, GetLastError(), "%s  %d  req_fromTAPItoPBX()==>ResetEvent( G_tsp_timstarte )!");
      break;
    }

    // Steps 4 to 8: until a record leaves the receive loop.
    enum { kAgain, kHead, kServe, kEnd, kFatal } next = kAgain;
    while (next == kAgain) {
      memset(rbuf, 0, VTSP_RCVMSG_MAX);
      struct sockaddr_in from = {};
      int fromlen = sizeof(from);
      time_t t0 = time(nullptr);
      int rc = req_dtspReadRecord(b->req_sock, reinterpret_cast<char *>(rbuf), VTSP_RCVMSG_MAX, &from, &fromlen, TRUE);
      time_t t1 = time(nullptr);
      if (rc == SOCKET_ERROR) {
        // A datagram longer than any record has been taken out of the socket:
        // it cannot be the provider's, and is dropped like a foreign one
        // instead of ending the loop.
        if (WSAGetLastError() == WSAEMSGSIZE) {
          REQ_ERRLOG(VTSP_ERR_REQTHREAD, (DWORD)VTSP_RCVMSG_MAX,
                     "%s  %d  req_fromTAPItoPBX() foreign record %08X:%u longer than %d bytes!",
                     (unsigned)ntohl(from.sin_addr.s_addr), (unsigned)ntohs(from.sin_port), (int)VTSP_RCVMSG_MAX);
          continue;
        }
        next = kEnd;
        break;
      }
      com_dtspTraceLog(VTSP_TRC_REQRECV, rbuf, (DWORD)rc);
      if (!req_dtspOwnRecord(&from, rc)) {
        // Not a record of the provider: it was never counted and is not acted on.
        REQ_ERRLOG(VTSP_ERR_REQTHREAD, (DWORD)rc, "%s  %d  req_fromTAPItoPBX() foreign record %08X:%u len[%d]!",
                   (unsigned)ntohl(from.sin_addr.s_addr), (unsigned)ntohs(from.sin_port), rc);
        continue;
      }

      if (com_ShiteiSemLock(VTSP_LOCK_BASETBL, "", INFINITE, &c, &d) != 0) {
        REQ_ERRLOG(c, d, "%s  %d  req_fromTAPItoPBX()==>com_ShiteiSemLock(BASE)!");
        next = kEnd;
        break;
      }
      LONG q = (LONG)b->DlltoReq_QueCount;
      q = (t1 - t0 > 10) ? 0 : (q - 1 < 0 ? 0 : q - 1);
      b->DlltoReq_QueCount = (DWORD)q;
      if (com_ShiteiSemUnLock(VTSP_LOCK_BASETBL, "", &c, &d) != 0) {
        REQ_ERRLOG(c, d, "%s  %d  req_fromTAPItoPBX()==>com_ShiteiSemUnLock(BASE)!");
        next = kEnd;
        break;
      }

      // A phone request carries a request ID or a phone handle, never a call.
      char rc2[2];
      RecordCode(rec, rc2);
      if (rec->reqkind == VTSP_REQKIND_REQUEST && !InSet(kPhoneCodes, rc2) &&
          !(rec->frame[VTSP_PBX_KIND] == 'C' && rec->frame[VTSP_PBX_FUNC] == 4)) {
        VTSP_CALLTBL *page = nullptr;
        DWORD index = 0;
        if (req_calltbl_addrget(com_GetLE32(rec->frame + VTSP_PBX_REQID), &page, &index) == 0) {
          // TAPI's threads end a call's request under its line's lock: the
          // entry is read under it too.
          VTSP_CALLTBLENTRY &e = page->entry[index];
          char port[VTSP_PORTID_SIZE];
          com_k7qxPortNoConvertToStr(com_GetLE16(rec->frame + VTSP_PBX_PORT), port);
          char lockname[VTSP_PORTID_SIZE];
          LineLockName(com_GetLE32(rec->frame + VTSP_PBX_REQID), port, lockname);
          bool locked = com_ShiteiSemLock(VTSP_LOCK_LINE, lockname, INFINITE, &c, &d) == 0;
          const DWORD handle = com_GetLE32(rec->frame + VTSP_PBX_REQID);
          // A call made by this record (make call, pickup, unpark) that TAPI
          // closed while the record waited here: the entry may be the next
          // call's by now, waiting for its own.
          const bool makes = Is(rc2, "MC") || Is(rc2, "PK") || Is(rc2, "UP");
          const bool dead = makes && com_CallRecordDeadTaken(handle) != FALSE;
          const bool waits = !dead && e.dwRequestID != 0;
          const DWORD states = e.dwCallStates;
          // An answer of a call that stopped ringing while its record
          // waited (ended, or kept for TAPI's drop as a trunk's is): the
          // PBX, which gives an offered call no handle, would take the
          // answer for whatever call of the same party rings there now.
          const bool ringing_no_more = waits && (states == LINECALLSTATE_IDLE || com_CallKeptForDrop(&e)) &&
                                       rc2[0] == 'A' && rc2[1] == 'N';
          // A drop of a call the PBX ended while its record waited (a
          // release left it IDLE, or kept it for this drop): sent, it could
          // name only the party and key, and end the port's next call with
          // them. It ends here as TAPI's drop of a kept call does, and
          // completes unless TAPI's close of the line ended it already.
          const bool dropped_here = waits && Is(rc2, "DR") && com_DropEndsHere(&e) != FALSE;
          // A make call an offering on the trunk failed while its record
          // waited here: TAPI has its failure, and sent now the PBX would
          // make a call TAPI no longer has, whose events would go to the
          // trunk's next call.
          const bool failed_unsent = waits && Is(rc2, "MC") && (e.callreq_state & ~VTSP_PBRQ_DONE) == PBRQMAKECALL &&
                                     com_MakeCallFailedByOffering(&e) != FALSE;
          if (failed_unsent) {
            e.dwRequestID = 0;
            e.callreq_state = PBRQNONE;
            if (e.htCall == 0) com_callclear(page, index);
          }
          if (dropped_here) {
            const DWORD id = e.dwRequestID;
            const bool done = (e.callreq_state & VTSP_PBRQ_DONE) != 0;
            e.dwRequestID = 0;
            e.callreq_state = PBRQNONE;
            // Completed before the line's lock goes, as an unsent request is.
            if (!done) Complete(id, 0);
            // One TAPI let go of has nobody left to close it.
            if (e.htCall == 0) com_callclear(page, index);
          }
          if (waits && !ringing_no_more && !dropped_here && !failed_unsent) com_CallRecordPassed(handle);
          // Only a set-up's own record: the links of a call whose earlier
          // set-up the PBX took name calls its events will still reach.
          const bool setup = Is(rc2, "ST") || Is(rc2, "CF") || Is(rc2, "PC");
          if (!waits && !dead && setup) EndUnsentSetup(handle, &page->entry[index]);
          if (locked) com_ShiteiSemUnLock(VTSP_LOCK_LINE, lockname, &c, &d);
          // The count is the record's port's, raised under that port's lock,
          // which need not be the lock of the call's line held just now.
          if (!waits || dropped_here || failed_unsent) LowerLineCountLocked(com_GetLE16(rec->frame + VTSP_PBX_PORT));
          if (dropped_here || failed_unsent) continue;
          if (ringing_no_more) {
            FailUnsent(rec);
            continue;
          }
          if (!waits) {
            Sleep(200);
            REQ_ERRLOG(VTSP_ERR_STS_INFORMATION, 0, "%s  %d  req_fromTAPItoPBX() dwRequestID[0x%x] dwCallStates[0x%x]!",
                       0u, (unsigned)states);
            continue;
          }
        }
      }

      switch (rec->reqkind) {
      case VTSP_REQKIND_END:
        *restartflag = 0;
        next = kEnd;
        break;
      case VTSP_REQKIND_RESTART:
        // A rebuilding recovery ends the loop. Otherwise the loop waits at its
        // head for the link-loss recovery the record stands for (or for
        // shutdown), whether it is at work yet or not; a recovery that has
        // already ended left the loop its hold.
        if (InService() && !(b->restart_mode == VTSP_RESTART && &Proc_flag != nullptr && Proc_flag == VTSP_RST_LINKLOST)) {
          *restartflag = 1;
          next = kEnd;
        } else if (b->restart_mode == VTSP_RESTART && RecoveryAlreadyEnded()) {
          continue;
        } else if (b->restart_mode != VTSP_RESTART) {
          // Without restart no recovery comes to give the lock back: waiting
          // for it would hold the loop until the shutdown, with the records
          // TAPI sends meanwhile unread. The loop gives it back itself and
          // goes on, failing those records at once (the link is closed);
          // the shutdown's record finds "TSP_DOWN" set at the head.
          ReleasePbx();
          next = kHead;
        } else {
          next = kHead;
        }
        break;
      case VTSP_REQKIND_REQUEST:
        next = kServe;
        break;
      default:
        continue;
      }
    }
    if (next == kEnd) break;
    if (next == kHead) continue;

    // Step 8: the requests served here.
    DWORD handle = com_GetLE32(rec->frame + VTSP_PBX_REQID);
    if (rec->reqclass == VTSP_REQ_TSPREINIT) {
      if (!Reinitialise(com_GetLE16(rec->frame + VTSP_PBX_PORT), handle)) ReleasePbx();
      continue;
    }
    if (rec->reqclass == VTSP_REQ_OUTOFSERVICE || rec->reqclass == VTSP_REQ_PARKSTATE) {
      char kind = 0;
      DWORD index = 0;
      HTAPILINE ht = 0;
      LINEEVENT proc = nullptr;
      // A handle that no longer names a line is dropped like a served notice.
      if (NoticeLine(rec, &kind, &index, &ht, &proc)) {
        Sleep(100);
        if (rec->reqclass == VTSP_REQ_OUTOFSERVICE) {
          if (proc != nullptr) proc(ht, 0, LINE_LINEDEVSTATE, LINEDEVSTATE_OUTOFSERVICE, 0, 0);
        } else if (kind == 'E') {
          req_dtspNotifyParkStateExt(&G_tsp_exttblp[index]);
        }
      }
      if (!InService()) ReleasePbx();
      continue;
    }

    // Step 9: to the PBX.
    K7QXCOMM_SENDDG *dg = reinterpret_cast<K7QXCOMM_SENDDG *>(G_tsp_reqdrvbuff);
    memset(G_tsp_reqdrvbuff, 0, sizeof(G_tsp_reqdrvbuff));
    const SendOutcome out = SendExchange(rec, dg, &c, &d);
    if (out != kSent) {
      if (out == kRecovering)
        // Its answer would come to the recovery's queries, and the exchange
        // be forgotten when the recovery gives the link back.
        REQ_ERRLOG(VTSP_ERR_STS_INFORMATION, handle, "%s  %d  req_fromTAPItoPBX() request[0x%x] during a recovery!",
                   (unsigned)handle);
      else if (out == kLinkClosed)
        REQ_ERRLOG(VTSP_ERR_STS_INFORMATION, handle,
                   "%s  %d  req_fromTAPItoPBX() request[0x%x] after the link was lost without restart!",
                   (unsigned)handle);
      else if (out == kUnconvertible)
        REQ_ERRLOG(VTSP_ERR_PBX_LENGTH, (DWORD)rec->framelen,
                   "%s  %d  req_fromTAPItoPBX()==>com_k7qxReqSendBuffConvert()!");
      else
        REQ_ERRLOG(c, d, "%s  %d  req_fromTAPItoPBX()==>com_dtspSend()!");
      FailUnsent(rec);
      ReleasePbx();
      continue;
    }
    // The record's own code, not the pending one: the answer may already have
    // come and the receive thread cleared the pending request.
    char sent[2];
    RecordCode(rec, sent);
    if (InSet(kAdvancedCodes, sent) && AdvancedMode()) {
      // Its answer is dropped: completed here, it waits for nothing, and a
      // link loss before the next request must not end it again.
      NothingOutstanding(handle);
      if (InSet(kPhoneCodes, sent)) {
        char port[VTSP_PORTID_SIZE];
        com_k7qxPortNoConvertToStr(com_GetLE16(rec->frame + VTSP_PBX_PORT), port);
        // Under the phone's lock, as its answer would be: TAPI's close of
        // the phone comes before the look or after the completion. The
        // filter carries the phone's handle, not a request's ID.
        if (FilterCode(sent)) com_PhonePendingDone(port, handle);
        else com_PhoneFinish(port, handle, 0);
        ReleasePbx();
        continue;
      }
      // The lamp command is its line's request: a close of the line while
      // the record waited here ended it, and TAPI hears nothing more of it.
      req_LineCompleteHeld(com_GetLE16(rec->frame + VTSP_PBX_PORT), handle, 0);
      ReleasePbx();
      continue;
    }
    BOOL set = SetEvent(G_tsp_timstarte);
    DWORD err = GetLastError();
    BYTE trace[13];
    trace[0] = 'a';
    com_PutLE32(trace + 1, handle);
    com_PutLE32(trace + 5, (DWORD)set);
    com_PutLE32(trace + 9, b->socktimer);
    com_dtspTraceLog(VTSP_TRC_INTERNAL, trace, sizeof(trace));
    if (!set) {
      REQ_ERRLOG(VTSP_ERR_EVT_OPEN, err, "%s  %d  req_fromTAPItoPBX()==>SetEvent( G_tsp_timstarte )!");
      return -1;
    }
  }

  // End processing.
  int rc = com_k7qxEndProc2();
  Sleep(G_tsp_reqendpause);
  if (rc == 0) {
    if (!SetEvent(G_tsp_stpendoke)) {
      REQ_ERRLOG(VTSP_ERR_EVT_SET, GetLastError(), "%s  %d  req_fromTAPItoPBX()==>SetEvent( G_tsp_stpendoke )");
      return -1;
    }
    REQ_ERRLOG(VTSP_ERR_SYS_NORMALEND, 0, "%s  %d  req_fromTAPItoPBX()!");
  } else {
    if (!SetEvent(G_tsp_stpendnge)) {
      REQ_ERRLOG(VTSP_ERR_EVT_SET, GetLastError(), "%s  %d  req_fromTAPItoPBX()==>SetEvent( G_tsp_stpendnge )");
      return -1;
    }
    REQ_ERRLOG(VTSP_ERR_SYS_ABNORMALEND, 0, "%s  %d  req_fromTAPItoPBX()");
  }
  return 0;
}
