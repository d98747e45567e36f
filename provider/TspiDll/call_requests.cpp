// Call-control requests on existing calls: the text request frame, the steps
// every such request takes from the handle to the datagram (lock, entry
// checks, marks, send, undo), and the requests that need nothing more:
// answer, drop, hold, unhold, swap hold, secure and redirect.
#include <cstdio>
#include <cstring>

#include "vtsp_callreq.h"
#include "vtsp_lock.h"
#include "vtsp_provider.h"
#include "vtsp_reqconv.h"
#include "vtsp_traceid.h"

// Starts a frame. The fields must follow in order and dll_TxtEnd must close it, as the length byte
// at frame[1] is still 0 until then. Code must supply two bytes and port four; neither is copied
// with a terminator.
void dll_TxtBegin(VTSP_TXTBUILD *t, LONG reqclass, const char *code, const char *port, ULONGLONG id) {
  memset(&t->rec, 0, sizeof(t->rec));
  t->rec.reqkind = VTSP_REQKIND_REQUEST;
  t->rec.reqclass = reqclass;
  BYTE *f = t->rec.frame;
  f[0] = VTSP_STX;
  f[VTSP_TXT_KIND] = 'R';
  memcpy(f + VTSP_TXT_CODE, code, 2);
  memcpy(f + VTSP_TXT_PORT, port, 4);
  // The ID goes in with its lowest byte first, whatever the machine's own order: 0x1234 is stored
  // as 34 12 and six zero bytes.
  for (int i = 0; i < 8; i++) f[VTSP_TXT_REQID + i] = (BYTE)(id >> (8 * i));
  t->pos = VTSP_TXT_FIELDS;
}

// A field is one length byte followed by its data. An empty field still takes its zero length
// byte, which keeps the later fields in their places. The length must fit in a byte and the data
// in the frame; callers see to both.
void dll_TxtField(VTSP_TXTBUILD *t, const void *data, DWORD len) {
  t->rec.frame[t->pos++] = (BYTE)len;
  if (len != 0) memcpy(t->rec.frame + t->pos, data, len);
  t->pos += len;
}

void dll_TxtKey(VTSP_TXTBUILD *t, const char *key3) { dll_TxtField(t, key3, 3); }

// An empty or blank port name means the far port is not known, and the field is sent empty rather
// than as four blanks.
void dll_TxtPortIfKnown(VTSP_TXTBUILD *t, const VTSP_CALLTBLENTRY *e) {
  bool known = e->dsportno[0] != '\0' && e->dsportno[0] != ' ';
  dll_TxtField(t, e->dsportno, known ? 4 : 0);
}

// On true the caller owns the line's lock and must give it back with dll_UnlockLine; on false it
// holds nothing and must not unlock.
bool dll_LockLine(const VTSP_LINEREF *line) {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, line->port, INFINITE, &code, &detail) == 0) return true;
  DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line->port);
  return false;
}

void dll_UnlockLine(const VTSP_LINEREF *line) {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, line->port, &code, &detail) != 0)
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line->port);
}

// The excepted call is recognised by the address of its entry, so the caller must pass the entry
// in the table and not a copy. Held and offering calls do not count as active.
bool dll_OtherCallActive(const VTSP_LINEREF &line, const VTSP_CALLTBLENTRY *except) {
  auto active = [](const VTSP_CALLTBLENTRY &c) {
    switch (c.dwCallStates) {
    case LINECALLSTATE_DIALTONE:
      // Dial tone counts only on an address other than 0, 250 and 251: on address 5 the line is
      // busy with it, on 250 it is not. The states below count on any address.
      return c.dwAddressID != 0 && c.dwAddressID != 250 && c.dwAddressID != 251;
    case LINECALLSTATE_DIALING:
    case LINECALLSTATE_RINGBACK:
    case LINECALLSTATE_SPECIALINFO:
    case LINECALLSTATE_CONNECTED:
    case LINECALLSTATE_PROCEEDING:
      return true;
    default:
      return false;
    }
  };
  return com_EachCall(line.call->calltblp, [&](VTSP_CALLTBL *, DWORD, const VTSP_CALLTBLENTRY &e) {
    return &e != except && e.hdCall != 0 && active(e);
  });
}

void dll_TxtEnd(VTSP_TXTBUILD *t) {
  t->rec.frame[t->pos++] = VTSP_ETX;
  // The length leaves out the STX, this byte and the ETX: a frame of 30 bytes in all carries 27.
  // It can only be set here, after the last field has moved pos.
  t->rec.frame[1] = (BYTE)(t->pos - 3);
  t->rec.framelen = (LONG)t->pos;
}

void dll_CallReqUncount() {
  VTSP_BASTBL *b = G_tsp_bastblp;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  // If the lock cannot be had, the count is left as it is rather than changed without protection.
  if (b == nullptr || com_ShiteiSemLock(VTSP_LOCK_BASETBL, "", INFINITE, &code, &detail) != 0) return;
  // The test keeps an extra call from taking the count below zero.
  if (b->DlltoReq_QueCount > 0) b->DlltoReq_QueCount--;
  com_ShiteiSemUnLock(VTSP_LOCK_BASETBL, "", &code, &detail);
}

LONG dll_CallReqPrepare(const VTSP_TXTBUILD *t, VTSP_REQREC *bin) {
  // A request the PBX could not read would stay pending until its timer
  // ran out; it is refused before anything is counted or marked.
  if (com_k7qxChangeSendFormat(&t->rec, bin) != 0 || bin->framelen == 0) return LINEERR_OPERATIONFAILED;
  LONG result = 0;
  if (dll_SockBuffChk(&result) != 0) return result;
  return 0;
}

namespace {

bool Accepted(const DWORD *states, DWORD st) {
  // No list means any state but IDLE. A list ends at its first 0, so 0 cannot itself be an
  // accepted state.
  if (states == nullptr) return st != LINECALLSTATE_IDLE;
  for (const DWORD *s = states; *s != 0; s++)
    if (*s == st) return true;
  return false;
}

} // namespace

// The checks go from identity to state: the slot must still hold this very call before its request
// mark and state mean anything. The line's lock must be held from here until the entry has been
// marked, or the answer could be out of date.
LONG dll_CheckCallEntry(const VTSP_CALLTBLENTRY *e, HDRVCALL hd, const DWORD *states) {
  if (e == nullptr) return LINEERR_OPERATIONFAILED;
  if ((ULONG_PTR)(LONG_PTR)e->hdCall != (ULONG_PTR)hd || e->hdCall == 0) return LINEERR_INVALCALLHANDLE;
  // A call TAPI has closed stays while it goes on at the PBX, under the same
  // handle; a request a late thread of TAPI's makes on it belongs to no open
  // line, so neither the line's close nor an answer after it would end it.
  if (e->htCall == 0) return LINEERR_INVALCALLHANDLE;
  // A call carries one request at a time; a nonzero ID is the mark dll_CallRequest sets for the
  // one still pending.
  if (e->dwRequestID != 0) return LINEERR_CALLUNAVAIL;
  if (!Accepted(states, e->dwCallStates)) return LINEERR_INVALCALLSTATE;
  return 0;
}

// Takes one request from handle to datagram, with r supplying the parts that differ. Returns
// dwRequestID once the request is sent or ended locally, else a LINEERR code with the marks
// undone. The entry is checked, marked and sent under one hold of the line's lock, so no other
// request can slip in between.
LONG dll_CallRequest(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, VTSP_CALLREQ *r) {
  char flag = 0;
  DWORD index = 0, page = 0, ix = 0;
  LONG rc = dll_ChkhdCall(hdCall, &flag, &index, &page, &ix);
  if (rc != 0) return rc;
  if (flag == 'V' && !r->vline) return LINEERR_INVALLINEHANDLE;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;

  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, line.port, INFINITE, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
    return LINEERR_OPERATIONFAILED;
  }
  VTSP_CALLTBLENTRY *e = dll_CallEntry(&line, page, ix, nullptr);
  rc = dll_CheckCallEntry(e, hdCall, r->states);
  if (rc == 0 && r->second != nullptr) {
    char flag2 = 0;
    DWORD index2 = 0, page2 = 0, ix2 = 0;
    rc = dll_ChkhdCall(r->second, &flag2, &index2, &page2, &ix2);
    // The second call must be on the same line, because only that line's lock is held; an entry of
    // another line could change while it is read.
    if (rc == 0 && (flag2 != flag || index2 != index)) rc = LINEERR_INVALCALLHANDLE;
    if (rc == 0) {
      r->second_entry = dll_CallEntry(&line, page2, ix2, nullptr);
      rc = dll_CheckCallEntry(r->second_entry, r->second, r->second_states);
    }
  }
  // Runs on checked entries, still under the lock, and may refuse the request or set ended_here,
  // which skips building and sending.
  if (rc == 0 && r->extra != nullptr) rc = r->extra(r, &line, e);

  if (rc == 0 && !r->ended_here) {
    VTSP_TXTBUILD t;
    // The frame carries the call's handle as its ID, not TAPI's request ID; the latter is kept in
    // the entry.
    dll_TxtBegin(&t, r->reqclass, r->code, line.port, (ULONGLONG)(ULONG_PTR)hdCall);
    r->fill(r, &line, e, &t);
    dll_TxtEnd(&t);
    VTSP_REQREC bin;
    rc = dll_CallReqPrepare(&t, &bin);
    if (rc == 0) {
      // The marks and the count are set before the send, so a reply cannot find the call unmarked,
      // and all three are taken back if the send fails.
      e->dwRequestID = dwRequestID;
      e->callreq_state = r->pbrq;
      (*line.reqcnt)++;
      int err = dll_SendRecord(&bin);
      if (err != 0) {
        e->dwRequestID = 0;
        e->callreq_state = PBRQNONE;
        (*line.reqcnt)--;
        char text[160] = "";
        if (r->logtext != nullptr) r->logtext(r, e, text, sizeof(text));
        DLL_ERRLOG(VTSP_ERR_SOCK_SEND, (DWORD)err, "%s(%d) PORT[%s] REQID[0x%llx]%s", line.port,
                   (unsigned long long)(ULONG_PTR)hdCall, text);
        rc = LINEERR_OPERATIONFAILED;
      }
    }
  }
  if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail) != 0)
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
  // Done after the lock is given back, so that whatever the completion sets off does not run while
  // this thread holds the line. TAPI allows a completion to come before the request function
  // returns.
  if (rc == 0 && r->ended_here) dll_CompleteRequest(dwRequestID, 0);
  return rc == 0 ? (LONG)dwRequestID : rc;
}

namespace {

// The checks every call-control request makes before its arguments:
// running, no recovery under way.
LONG Ready() { return dll_LineRunning(false); }

// Answer and drop: user-user information counts only with a pointer.
struct UuiCtx {
  LPCSTR uui;
  DWORD size;
  bool answer;  // the answer's log text also names the calling port
};

// A null pointer or a zero size means there is no user-user information, which is fine in any
// mode; real information is accepted only in third-party mode.
LONG UuiFirst(LPCSTR uui, DWORD size) {
  if (uui == nullptr || size == 0) return 0;
  if (G_tsp_bastblp->tsp_mode != VTSP_MODE_3RDPARTY) return LINEERR_OPERATIONFAILED;
  return 0;
}

// Sends key, user-user information, far port and an empty field. As with the other fill functions
// here, the frame has four fields, so unused ones are sent empty and not left out.
void FillKeyUui(VTSP_CALLREQ *r, const VTSP_LINEREF *, VTSP_CALLTBLENTRY *e, VTSP_TXTBUILD *t) {
  const UuiCtx *u = (const UuiCtx *)r->ctx;
  dll_TxtKey(t, e->key_no);
  dll_TxtField(t, u->uui, u->uui != nullptr ? u->size : 0);
  dll_TxtPortIfKnown(t, e);
  dll_TxtField(t, nullptr, 0);
}

void LogKeyUui(VTSP_CALLREQ *r, const VTSP_CALLTBLENTRY *e, char *out, size_t size) {
  const UuiCtx *u = (const UuiCtx *)r->ctx;
  int n = u->uui != nullptr ? (int)u->size : 0;
  if (u->answer) snprintf(out, size, " Key[%.3s] UUIsize[%d] 発PORT[%.4s]", e->key_no, n, e->dsportno);
  else snprintf(out, size, " Key[%.3s] UUIsize[%d]", e->key_no, n);
}

// A call the PBX has ended, kept DISCONNECTED for TAPI's drop alone: the
// drop is TAPI's alone and ends the call here (see com_DropEndsHere).
LONG DropKept(VTSP_CALLREQ *r, const VTSP_LINEREF *, VTSP_CALLTBLENTRY *e) {
  // Returning 0 lets dll_CallRequest go on; with ended_here set it sends nothing, marks nothing
  // and reports the drop complete.
  if (com_DropEndsHere(e)) r->ended_here = true;
  return 0;
}

LONG UuiRequest(DRV_REQUESTID id, HDRVCALL hd, LPCSTR uui, DWORD size, const char *code, LONG reqclass, DWORD pbrq,
                const DWORD *states,
                LONG (*extra)(VTSP_CALLREQ *, const VTSP_LINEREF *, VTSP_CALLTBLENTRY *) = nullptr) {
  LONG rc = Ready();
  if (rc == 0) rc = UuiFirst(uui, size);
  if (rc != 0) return rc;
  // Keeps the information within VTSP_UUI_MAX before it reaches dll_TxtField, which does no check
  // of its own. The size is ignored when the pointer is null.
  if (uui != nullptr && size > VTSP_UUI_MAX) return LINEERR_USERUSERINFOTOOBIG;
  UuiCtx u = {uui, size, pbrq == PBRQANSWER};
  VTSP_CALLREQ r = {};
  r.code = code;
  r.reqclass = reqclass;
  r.pbrq = pbrq;
  r.states = states;
  r.vline = true;
  // The context lives on this function's stack. That is enough because dll_CallRequest uses it in
  // fill and logtext before returning and nothing keeps it for the reply.
  r.ctx = &u;
  r.extra = extra;
  r.fill = FillKeyUui;
  r.logtext = LogKeyUui;
  return dll_CallRequest(id, hd, &r);
}

void FillEmpty(VTSP_TXTBUILD *t, int n) {
  for (int i = 0; i < n; i++) dll_TxtField(t, nullptr, 0);
}

void FillHold(VTSP_CALLREQ *, const VTSP_LINEREF *, VTSP_CALLTBLENTRY *e, VTSP_TXTBUILD *t) {
  // Only a conference port is named: the PBX holds the conference.
  dll_TxtField(t, e->dsportno, e->dsportno[0] == 'C' ? 4 : 0);
  FillEmpty(t, 3);
}

void FillSecure(VTSP_CALLREQ *, const VTSP_LINEREF *, VTSP_CALLTBLENTRY *, VTSP_TXTBUILD *t) { FillEmpty(t, 4); }

void FillUnhold(VTSP_CALLREQ *, const VTSP_LINEREF *, VTSP_CALLTBLENTRY *e, VTSP_TXTBUILD *t) {
  dll_TxtKey(t, e->key_no);
  dll_TxtField(t, e->dsportno, 4);
  FillEmpty(t, 2);
}

void LogUnhold(VTSP_CALLREQ *, const VTSP_CALLTBLENTRY *e, char *out, size_t size) {
  snprintf(out, size, " Key[%.3s] 保PORT[%.4s]", e->key_no, e->dsportno);
}

LONG UnholdExtra(VTSP_CALLREQ *, const VTSP_LINEREF *line, VTSP_CALLTBLENTRY *e) {
  // An offering call is a held call recalling only with the reminder reason.
  if (e->dwCallStates == LINECALLSTATE_OFFERING && e->dwReason != LINECALLREASON_REMINDER)
    return LINEERR_INVALCALLSTATE;
  // Taking a call back needs a line with no other active call; the call being taken back is itself
  // excepted.
  return dll_OtherCallActive(*line, e) ? LINEERR_OPERATIONFAILED : 0;
}

void FillSwap(VTSP_CALLREQ *r, const VTSP_LINEREF *, VTSP_CALLTBLENTRY *e, VTSP_TXTBUILD *t) {
  dll_TxtKey(t, e->key_no);
  dll_TxtField(t, e->dsportno, 4);
  // second_entry is valid here because dll_CallRequest looks up and checks the second call before
  // it calls fill. The active call comes first in the frame, the held one second.
  dll_TxtKey(t, r->second_entry->key_no);
  dll_TxtField(t, r->second_entry->dsportno, 4);
}

void LogSwap(VTSP_CALLREQ *r, const VTSP_CALLTBLENTRY *e, char *out, size_t size) {
  snprintf(out, size, " Active[%.3s<%.4s>] Held[%.3s<%.4s>]", e->key_no, e->dsportno, r->second_entry->key_no,
           r->second_entry->dsportno);
}

struct DestCtx {
  char dest[VTSP_DEST_MAX + 1];
  DWORD len;
};

void FillRedirect(VTSP_CALLREQ *r, const VTSP_LINEREF *, VTSP_CALLTBLENTRY *e, VTSP_TXTBUILD *t) {
  const DestCtx *d = (const DestCtx *)r->ctx;
  dll_TxtKey(t, e->key_no);
  dll_TxtPortIfKnown(t, e);
  dll_TxtField(t, d->dest, d->len);
  dll_TxtField(t, nullptr, 0);
}

void LogRedirect(VTSP_CALLREQ *r, const VTSP_CALLTBLENTRY *e, char *out, size_t size) {
  snprintf(out, size, " Key[%.3s] 発PORT[%.4s] DEST[%s]", e->key_no, e->dsportno, ((const DestCtx *)r->ctx)->dest);
}

const DWORD kOffering[] = {LINECALLSTATE_OFFERING, 0};
const DWORD kHold[] = {LINECALLSTATE_CONNECTED, LINECALLSTATE_CONFERENCED, 0};
const DWORD kConnected[] = {LINECALLSTATE_CONNECTED, 0};
const DWORD kHeld[] = {LINECALLSTATE_ONHOLD, LINECALLSTATE_ONHOLDPENDCONF, LINECALLSTATE_ONHOLDPENDTRANSFER, 0};
// OFFERING is let through for held calls that recall; UnholdExtra then turns away the offering
// calls that have another reason.
const DWORD kUnhold[] = {LINECALLSTATE_ONHOLD, LINECALLSTATE_ONHOLDPENDCONF, LINECALLSTATE_ONHOLDPENDTRANSFER,
                         LINECALLSTATE_OFFERING, 0};

LONG Simple(DRV_REQUESTID id, HDRVCALL hd, const char *code, LONG reqclass, DWORD pbrq, const DWORD *states,
            bool vline, void (*fill)(VTSP_CALLREQ *, const VTSP_LINEREF *, VTSP_CALLTBLENTRY *, VTSP_TXTBUILD *)) {
  LONG rc = Ready();
  if (rc != 0) return rc;
  // The zeroed request leaves extra, logtext and second null, and dll_CallRequest skips those
  // steps. It calls fill without a test, so fill must be given.
  VTSP_CALLREQ r = {};
  r.code = code;
  r.reqclass = reqclass;
  r.pbrq = pbrq;
  r.states = states;
  r.vline = vline;
  r.fill = fill;
  return dll_CallRequest(id, hd, &r);
}

} // namespace

LONG TSPIAPI TSPI_lineAnswer(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPCSTR lpsUserUserInfo, DWORD dwSize) {
  dll_TraceId(VTSP_TRC_lineAnswer);
  return UuiRequest(dwRequestID, hdCall, lpsUserUserInfo, dwSize, "AN", 2, PBRQANSWER, kOffering);
}

LONG TSPIAPI TSPI_lineDrop(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPCSTR lpsUserUserInfo, DWORD dwSize) {
  dll_TraceId(VTSP_TRC_lineDrop);
  // The null state list lets a call be dropped in any state but IDLE, including a disconnected one
  // that DropKept may end without the PBX.
  return UuiRequest(dwRequestID, hdCall, lpsUserUserInfo, dwSize, "DR", 12, PBRQDROP, nullptr, DropKept);
}

LONG TSPIAPI TSPI_lineHold(DRV_REQUESTID dwRequestID, HDRVCALL hdCall) {
  dll_TraceId(VTSP_TRC_lineHold);
  return Simple(dwRequestID, hdCall, "HL", 14, PBRQHOLD, kHold, true, FillHold);
}

LONG TSPIAPI TSPI_lineSecureCall(DRV_REQUESTID dwRequestID, HDRVCALL hdCall) {
  dll_TraceId(VTSP_TRC_lineSecureCall);
  // The false refuses calls whose handle flag is 'V' with LINEERR_INVALLINEHANDLE; the other
  // requests here accept them.
  return Simple(dwRequestID, hdCall, "SC", 22, PBRQSECURECALL, kConnected, false, FillSecure);
}

LONG TSPIAPI TSPI_lineUnhold(DRV_REQUESTID dwRequestID, HDRVCALL hdCall) {
  dll_TraceId(VTSP_TRC_lineUnhold);
  LONG rc = Ready();
  if (rc != 0) return rc;
  VTSP_CALLREQ r = {};
  r.code = "UH";
  r.reqclass = 28;
  r.pbrq = PBRQUNHOLD;
  r.states = kUnhold;
  r.vline = true;
  r.extra = UnholdExtra;
  r.fill = FillUnhold;
  r.logtext = LogUnhold;
  return dll_CallRequest(dwRequestID, hdCall, &r);
}

LONG TSPIAPI TSPI_lineSwapHold(DRV_REQUESTID dwRequestID, HDRVCALL hdActiveCall, HDRVCALL hdHeldCall) {
  dll_TraceId(VTSP_TRC_lineSwapHold);
  LONG rc = Ready();
  if (rc != 0) return rc;
  VTSP_CALLREQ r = {};
  r.code = "SH";
  r.reqclass = 26;
  r.pbrq = PBRQSWAPHOLD;
  r.states = kConnected;
  r.vline = true;
  r.fill = FillSwap;
  r.logtext = LogSwap;
  // The first call must be connected and this one in a held state. Only the active call's entry is
  // marked with the pending request; the held one is checked but left unmarked.
  r.second = hdHeldCall;
  r.second_states = kHeld;
  return dll_CallRequest(dwRequestID, hdActiveCall, &r);
}

LONG TSPIAPI TSPI_lineRedirect(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPCWSTR lpszDestAddress, DWORD) {
  dll_TraceId(VTSP_TRC_lineRedirect);
  LONG rc = Ready();
  if (rc != 0) return rc;
  DestCtx d = {};
  rc = dll_OneDestination(lpszDestAddress, d.dest, &d.len);
  if (rc != 0) return rc;
  // An empty destination is refused here, before the line is locked or any frame is built. The
  // unnamed last parameter is ignored.
  if (d.len == 0) return LINEERR_INVALADDRESS;
  VTSP_CALLREQ r = {};
  r.code = "RD";
  r.reqclass = 19;
  r.pbrq = PBRQREDIRECT;
  r.states = kOffering;
  r.vline = true;
  r.ctx = &d;
  r.fill = FillRedirect;
  r.logtext = LogRedirect;
  return dll_CallRequest(dwRequestID, hdCall, &r);
}
