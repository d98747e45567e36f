// Transfer and conference requests: blind transfer, setup and complete
// transfer, setup conference, prepare, add and remove. The requests that
// create calls (consultation, conference) make them under the line's lock
// and free them again on every refusal, so that nothing TAPI was never told
// about stays behind.
#include <cstdio>
#include <cstring>

#include "vtsp_callreq.h"
#include "vtsp_lock.h"
#include "vtsp_provider.h"
#include "vtsp_traceid.h"

namespace {

const DWORD kConnected[] = {LINECALLSTATE_CONNECTED, 0};
const DWORD kTransferHeld[] = {LINECALLSTATE_ONHOLDPENDTRANSFER, LINECALLSTATE_ONHOLD, 0};
const DWORD kTransferConsult[] = {LINECALLSTATE_RINGBACK, LINECALLSTATE_BUSY, LINECALLSTATE_CONNECTED,
                                  LINECALLSTATE_PROCEEDING, 0};
const DWORD kConfHeld[] = {LINECALLSTATE_ONHOLD, LINECALLSTATE_ONHOLDPENDCONF, 0};
const DWORD kAddConsult[] = {LINECALLSTATE_RINGBACK, LINECALLSTATE_CONNECTED, LINECALLSTATE_PROCEEDING,
                             LINECALLSTATE_ONHOLD, 0};
const DWORD kConferenced[] = {LINECALLSTATE_CONFERENCED, 0};

// A call entry this request made; freed again unless the request is sent.
struct Made {
  VTSP_CALLTBL *page = nullptr;
  DWORD ix = 0;
  VTSP_CALLTBLENTRY *e = nullptr;
  VTSP_CALLHNDL hd = 0;
  HDRVCALL handle() const { return (HDRVCALL)(LONG_PTR)e->hdCall; }
};

// Caller holds the line's lock.
LONG MakeEntry(const VTSP_LINEREF *line, HTAPICALL ht, Made *m) {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0, pg = 0, portidx = 0;
  char kind = 0;
  if (com_dtspMakeCallHndl(line->port, &kind, &portidx, &pg, &m->ix, &m->hd, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line->port);
    return LINEERR_OPERATIONFAILED;
  }
  m->e = dll_CallEntry(line, pg, m->ix, &m->page);
  if (m->e == nullptr) return LINEERR_OPERATIONFAILED;
  m->e->htCall = (LONGLONG)(LONG_PTR)ht;
  memcpy(m->e->myportno, line->port, 4);
  return 0;
}

void Free(Made *m) {
  if (m->e != nullptr) com_callclear(m->page, m->ix);
  m->e = nullptr;
}

// A set-up the PBX has answered still waits for its events, and its call
// stays connected until they come: they find the set-up's calls by the
// call's links. A further set-up (a prepare for a further party among them)
// would move the links, and the first one's dial tone would go to the
// second one's consultation call. Once the events have named the linked
// calls (they bear the set-up's marks no more), nothing waits on the
// links: a call connected again by a swap-hold may set up anew, and so may
// one whose linked calls went idle or were freed. Caller holds the line's
// lock.
bool LinksGoOn(const VTSP_LINEREF *line, const VTSP_CALLTBLENTRY *e) {
  for (LONGLONG link : {e->hdConsultCall, e->hdConfCall}) {
    char kind = 0;
    DWORD portidx = 0, pg = 0, ix = 0, detail = 0;
    VTSP_ERRCODE code = 0;
    if (link == 0 ||
        com_dtspDecompoCallHndl((VTSP_CALLHNDL)(DWORD)link, &kind, &portidx, &pg, &ix, &code, &detail) != 0)
      continue;
    const VTSP_CALLTBLENTRY *x = dll_CallEntry(line, pg, ix, nullptr);
    if (x != nullptr && x->hdCall == link && (x->dwCallStates == DRBTSP_CONSULT || x->dwCallStates == DRBTSP_CONF))
      return true;
  }
  return false;
}

// The call a transfer or conference is set up from, or a further party
// prepared on: connected, with no request pending and no earlier set-up
// still waiting for its events.
LONG CheckSetupCall(const VTSP_LINEREF *line, const VTSP_CALLTBLENTRY *e, HDRVCALL hd) {
  LONG rc = dll_CheckCallEntry(e, hd, kConnected);
  if (rc == 0 && LinksGoOn(line, e)) rc = LINEERR_INVALCALLSTATE;
  return rc;
}

// Marks a made entry as waiting for the request that made it.
void MarkMade(Made *m, DRV_REQUESTID id, DWORD pbrq, DWORD marker) {
  m->e->dwRequestID = id;
  m->e->callreq_state = pbrq;
  m->e->dwOldCallStates = m->e->dwCallStates;
  m->e->dwCallStates = marker;
}

void UnmarkMade(Made *m) {
  m->e->dwRequestID = 0;
  m->e->callreq_state = PBRQNONE;
  m->e->dwOldCallStates = m->e->dwCallStates;
  m->e->dwCallStates = 0;
}

// The checks before the handle of a request that creates a consultation
// call: running, first-party user-user information, call parameters.
LONG CreatingFirst(LPLINECALLPARAMS const p, VTSP_CALLPARAMS *cp) {
  LONG rc = dll_LineRunning(false);
  if (rc != 0) return rc;
  if (G_tsp_bastblp->tsp_mode == VTSP_MODE_1STPARTY && p != nullptr && p->dwUserUserInfoSize != 0)
    return LINEERR_OPERATIONFAILED;
  return dll_CheckCallParams(p, cp);
}

// The line-kind rules and the key of the new call.
LONG LineKey(char flag, DWORD index, LPLINECALLPARAMS const p, const VTSP_CALLPARAMS *cp, VTSP_LINEREF *line,
             char *key3) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (flag == 'V') return LINEERR_INVALLINEHANDLE;
  if (flag == 'T' && p != nullptr && p->dwAddressID != 0 &&
      (b->tsp_mode == VTSP_MODE_3RDPARTY || (b->tsp_mode == VTSP_MODE_1STPARTY && b->brigeMode == 1)))
    return LINEERR_INVALADDRESSID;
  if (dll_LineRef(flag, index, line) != 0) return LINEERR_OPERATIONFAILED;
  return dll_NewCallKey(line, p, cp, key3);
}

// Key, user-user information and device-specific text of a request that
// creates a call.
void FillKeyText(VTSP_TXTBUILD *t, const char *key3, const VTSP_CALLPARAMS *cp) {
  dll_TxtKey(t, key3);
  dll_TxtField(t, cp->uui, cp->uuilen);
  dll_TxtField(t, cp->devtext, cp->devtextlen);
}

// Prepares and sends a built record: mark runs before the send, unmark
// after a failed one. 0 or the refusal.
template <typename Mark, typename Unmark>
LONG Send(VTSP_TXTBUILD *t, const VTSP_LINEREF *line, ULONGLONG id, const char *logtext, Mark mark, Unmark unmark) {
  dll_TxtEnd(t);
  VTSP_REQREC bin;
  LONG rc = dll_CallReqPrepare(t, &bin);
  if (rc != 0) return rc;
  mark();
  (*line->reqcnt)++;
  int err = dll_SendRecord(&bin);
  if (err == 0) return 0;
  unmark();
  (*line->reqcnt)--;
  DLL_ERRLOG(VTSP_ERR_SOCK_SEND, (DWORD)err, "%s(%d) PORT[%s] REQID[0x%llx]%s", line->port, (unsigned long long)id,
             logtext);
  return LINEERR_OPERATIONFAILED;
}

bool TransferVariant(LPLINECALLPARAMS const p) {
  if (p == nullptr || p->dwDeviceConfigSize != 3 || p->dwDeviceConfigOffset == 0) return false;
  if (p->dwDeviceConfigOffset > p->dwTotalSize || p->dwTotalSize - p->dwDeviceConfigOffset < 3) return false;
  return memcmp((const BYTE *)p + p->dwDeviceConfigOffset, "AOT", 3) == 0;
}

void FillPortOnly(VTSP_CALLREQ *, const VTSP_LINEREF *, VTSP_CALLTBLENTRY *e, VTSP_TXTBUILD *t) {
  dll_TxtField(t, e->dsportno, 4);
  for (int i = 0; i < 3; i++) dll_TxtField(t, nullptr, 0);
}

struct BlindCtx {
  char dest[VTSP_DEST_MAX + 1];
  DWORD len;
};

void FillBlind(VTSP_CALLREQ *r, const VTSP_LINEREF *, VTSP_CALLTBLENTRY *, VTSP_TXTBUILD *t) {
  const BlindCtx *d = (const BlindCtx *)r->ctx;
  dll_TxtField(t, d->dest, d->len);
  for (int i = 0; i < 3; i++) dll_TxtField(t, nullptr, 0);
}

void LogBlind(VTSP_CALLREQ *r, const VTSP_CALLTBLENTRY *, char *out, size_t size) {
  snprintf(out, size, " DEST[%s]", ((const BlindCtx *)r->ctx)->dest);
}

} // namespace

LONG TSPIAPI TSPI_lineBlindTransfer(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPCWSTR lpszDestAddress, DWORD) {
  dll_TraceId(VTSP_TRC_lineBlindTransfer);
  LONG rc = dll_LineRunning(false);
  if (rc != 0) return rc;
  char flag = 0;
  DWORD index = 0, page = 0, ix = 0;
  if ((rc = dll_ChkhdCall(hdCall, &flag, &index, &page, &ix)) != 0) return rc;
  BlindCtx d = {};
  if ((rc = dll_OneDestination(lpszDestAddress, d.dest, &d.len)) != 0) return rc;
  VTSP_CALLREQ r = {};
  r.code = "BT";
  r.reqclass = 3;
  r.pbrq = PBRQBLINDTRANSFER;
  r.states = kConnected;
  r.vline = false;
  r.ctx = &d;
  r.fill = FillBlind;
  r.logtext = LogBlind;
  return dll_CallRequest(dwRequestID, hdCall, &r);
}

LONG TSPIAPI TSPI_lineSetupTransfer(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, HTAPICALL htConsultCall,
                                    LPHDRVCALL lphdConsultCall, LPLINECALLPARAMS const lpCallParams) {
  dll_TraceId(VTSP_TRC_lineSetupTransfer);
  VTSP_CALLPARAMS cp;
  LONG rc = CreatingFirst(lpCallParams, &cp);
  if (rc != 0) return rc;
  const bool ex = TransferVariant(lpCallParams);
  char flag = 0;
  DWORD index = 0, page = 0, ix = 0;
  if ((rc = dll_ChkhdCall(hdCall, &flag, &index, &page, &ix)) != 0) return rc;
  VTSP_LINEREF line;
  char key[4];
  if ((rc = LineKey(flag, index, lpCallParams, &cp, &line, key)) != 0) return rc;
  if (!dll_LockLine(&line)) return LINEERR_OPERATIONFAILED;
  Made consult;
  VTSP_CALLTBLENTRY *e = dll_CallEntry(&line, page, ix, nullptr);
  rc = MakeEntry(&line, htConsultCall, &consult);
  if (rc == 0) rc = CheckSetupCall(&line, e, hdCall);
  if (rc == 0) {
    const DWORD pbrq = ex ? PBRQSETUPTRANSFEREX : PBRQSETUPTRANSFER;
    VTSP_TXTBUILD t;
    dll_TxtBegin(&t, 25, ex ? "SE" : "ST", line.port, (ULONGLONG)(ULONG_PTR)hdCall);
    FillKeyText(&t, key, &cp);
    char log[64];
    snprintf(log, sizeof(log), " UUIsize[%d] Key[%s]", (int)cp.uuilen, key);
    rc = Send(
        &t, &line, (ULONG_PTR)hdCall, log,
        [&] {
          e->dwRequestID = dwRequestID;
          e->callreq_state = pbrq;
          e->hdConsultCall = consult.e->hdCall;
          e->hdConfCall = 0;
          MarkMade(&consult, dwRequestID, pbrq, DRBTSP_CONSULT);
          if (lphdConsultCall != nullptr) *lphdConsultCall = consult.handle();
        },
        [&] {
          e->dwRequestID = 0;
          e->callreq_state = PBRQNONE;
          e->hdConsultCall = e->hdConfCall = 0;
          UnmarkMade(&consult);
          if (lphdConsultCall != nullptr) *lphdConsultCall = nullptr;
        });
  }
  if (rc != 0) Free(&consult);
  dll_UnlockLine(&line);
  return rc == 0 ? (LONG)dwRequestID : rc;
}

LONG TSPIAPI TSPI_lineCompleteTransfer(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, HDRVCALL hdConsultCall,
                                       HTAPICALL htConfCall, LPHDRVCALL lphdConfCall, DWORD dwTransferMode) {
  dll_TraceId(VTSP_TRC_lineCompleteTransfer);
  LONG rc = dll_LineRunning(false);
  if (rc != 0) return rc;
  if (dwTransferMode != LINETRANSFERMODE_TRANSFER && dwTransferMode != LINETRANSFERMODE_CONFERENCE)
    return LINEERR_OPERATIONFAILED;
  const bool conf = dwTransferMode == LINETRANSFERMODE_CONFERENCE;
  char flag = 0;
  DWORD index = 0, page = 0, ix = 0;
  if ((rc = dll_ChkhdCall(hdCall, &flag, &index, &page, &ix)) != 0) return rc;
  if (flag == 'V') return LINEERR_INVALLINEHANDLE;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  if (!dll_LockLine(&line)) return LINEERR_OPERATIONFAILED;
  Made cf;
  if (conf) rc = MakeEntry(&line, htConfCall, &cf);
  VTSP_CALLTBLENTRY *e = dll_CallEntry(&line, page, ix, nullptr);
  VTSP_CALLTBLENTRY *c = nullptr;
  if (rc == 0) rc = dll_CheckCallEntry(e, hdCall, kTransferHeld);
  if (rc == 0) {
    char flag2 = 0;
    DWORD index2 = 0, page2 = 0, ix2 = 0;
    rc = dll_ChkhdCall(hdConsultCall, &flag2, &index2, &page2, &ix2);
    if (rc == 0 && (flag2 != flag || index2 != index)) rc = LINEERR_INVALCALLHANDLE;
    if (rc == 0) {
      c = dll_CallEntry(&line, page2, ix2, nullptr);
      rc = dll_CheckCallEntry(c, hdConsultCall, kTransferConsult);
    }
  }
  if (rc == 0) {
    VTSP_TXTBUILD t;
    dll_TxtBegin(&t, 5, conf ? "CN" : "CT", line.port, (ULONGLONG)(ULONG_PTR)hdCall);
    dll_TxtField(&t, c->dsportno, 4);
    dll_TxtField(&t, e->dsportno, 4);
    dll_TxtField(&t, nullptr, 0);
    dll_TxtField(&t, nullptr, 0);
    char log[64];
    snprintf(log, sizeof(log), " CONSULT[%.4s] HELD[%.4s]", c->dsportno, e->dsportno);
    // A failed send leaves the calls linked as setup transfer left them, so
    // that the transfer can be completed again or the consultation dropped.
    const LONGLONG held_links[2] = {e->hdConsultCall, e->hdConfCall};
    const LONGLONG consult_links[2] = {c->hdConsultCall, c->hdConfCall};
    rc = Send(
        &t, &line, (ULONG_PTR)hdCall, log,
        [&] {
          e->dwRequestID = dwRequestID;
          if (conf) {
            e->callreq_state = PBRQCONFERENCE;
            e->hdConfCall = cf.e->hdCall;
            e->hdConsultCall = 0;
            c->hdConfCall = cf.e->hdCall;
            c->hdConsultCall = 0;
            MarkMade(&cf, dwRequestID, PBRQCONFERENCE, DRBTSP_CONF);
            if (lphdConfCall != nullptr) *lphdConfCall = cf.handle();
          } else {
            // The answer reports the consultation call's end too: the
            // link stays until it comes.
            e->callreq_state = PBRQCOMPLETETRANSFER;
            e->hdConsultCall = c->hdCall;
            e->hdConfCall = 0;
          }
        },
        [&] {
          e->dwRequestID = 0;
          e->callreq_state = PBRQNONE;
          e->hdConsultCall = held_links[0];
          e->hdConfCall = held_links[1];
          if (conf) {
            c->hdConsultCall = consult_links[0];
            c->hdConfCall = consult_links[1];
            UnmarkMade(&cf);
            if (lphdConfCall != nullptr) *lphdConfCall = nullptr;
          }
        });
  }
  if (rc != 0) Free(&cf);
  dll_UnlockLine(&line);
  return rc == 0 ? (LONG)dwRequestID : rc;
}

LONG TSPIAPI TSPI_lineSetupConference(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, HDRVLINE hdLine,
                                      HTAPICALL htConfCall, LPHDRVCALL lphdConfCall, HTAPICALL htConsultCall,
                                      LPHDRVCALL lphdConsultCall, DWORD, LPLINECALLPARAMS const lpCallParams) {
  dll_TraceId(VTSP_TRC_lineSetupConference);
  VTSP_CALLPARAMS cp;
  LONG rc = CreatingFirst(lpCallParams, &cp);
  if (rc != 0) return rc;
  char flag = 0;
  DWORD index = 0, page = 0, ix = 0;
  rc = hdCall == nullptr ? dll_ChkhdLine(hdLine, &flag, &index) : dll_ChkhdCall(hdCall, &flag, &index, &page, &ix);
  if (rc != 0) return rc;
  VTSP_LINEREF line;
  char key[4];
  if ((rc = LineKey(flag, index, lpCallParams, &cp, &line, key)) != 0) return rc;
  if (!dll_LockLine(&line)) return LINEERR_OPERATIONFAILED;
  Made consult, cf;
  VTSP_CALLTBLENTRY *e = nullptr;
  rc = MakeEntry(&line, htConsultCall, &consult);
  if (rc == 0) rc = MakeEntry(&line, htConfCall, &cf);
  if (rc == 0 && hdCall != nullptr) {
    e = dll_CallEntry(&line, page, ix, nullptr);
    rc = CheckSetupCall(&line, e, hdCall);
  }
  if (rc == 0) {
    ULONGLONG id = hdCall != nullptr ? (ULONGLONG)(ULONG_PTR)hdCall : (ULONGLONG)(ULONG_PTR)cf.handle();
    VTSP_TXTBUILD t;
    dll_TxtBegin(&t, 24, "CF", line.port, id);
    FillKeyText(&t, key, &cp);
    dll_TxtField(&t, nullptr, 0);
    char log[96];
    snprintf(log, sizeof(log), " or 0x%llx] UUIsize[%d] Key[%s]", (unsigned long long)(ULONG_PTR)cf.handle(),
             (int)cp.uuilen, key);
    rc = Send(
        &t, &line, (ULONG_PTR)hdCall, log,
        [&] {
          if (e != nullptr) {
            e->dwRequestID = dwRequestID;
            e->callreq_state = PBRQSETUPCONFERENCE;
            e->hdConsultCall = consult.e->hdCall;
            e->hdConfCall = cf.e->hdCall;
          } else {
            cf.e->hdConsultCall = consult.e->hdCall;
          }
          MarkMade(&cf, dwRequestID, PBRQSETUPCONFERENCE, DRBTSP_CONF);
          MarkMade(&consult, dwRequestID, PBRQSETUPCONFERENCE, DRBTSP_CONSULT);
          if (lphdConsultCall != nullptr) *lphdConsultCall = consult.handle();
          if (lphdConfCall != nullptr) *lphdConfCall = cf.handle();
        },
        [&] {
          if (e != nullptr) {
            e->dwRequestID = 0;
            e->callreq_state = PBRQNONE;
            e->hdConsultCall = e->hdConfCall = 0;
          }
          cf.e->hdConsultCall = 0;
          UnmarkMade(&cf);
          UnmarkMade(&consult);
          if (lphdConsultCall != nullptr) *lphdConsultCall = nullptr;
          if (lphdConfCall != nullptr) *lphdConfCall = nullptr;
        });
  }
  if (rc != 0) {
    Free(&consult);
    Free(&cf);
  }
  dll_UnlockLine(&line);
  return rc == 0 ? (LONG)dwRequestID : rc;
}

LONG TSPIAPI TSPI_linePrepareAddToConference(DRV_REQUESTID dwRequestID, HDRVCALL hdConfCall, HTAPICALL htConsultCall,
                                             LPHDRVCALL lphdConsultCall, LPLINECALLPARAMS const lpCallParams) {
  dll_TraceId(VTSP_TRC_linePrepareAddToConference);
  VTSP_CALLPARAMS cp;
  LONG rc = CreatingFirst(lpCallParams, &cp);
  if (rc != 0) return rc;
  // Only the conference keys can hold a further party.
  if (cp.keyfromarea && cp.key != 250 && cp.key != 251) return LINEERR_INVALCALLPARAMS;
  char flag = 0;
  DWORD index = 0, page = 0, ix = 0;
  if ((rc = dll_ChkhdCall(hdConfCall, &flag, &index, &page, &ix)) != 0) return rc;
  VTSP_LINEREF line;
  char key[4];
  if ((rc = LineKey(flag, index, lpCallParams, &cp, &line, key)) != 0) return rc;
  if (!dll_LockLine(&line)) return LINEERR_OPERATIONFAILED;
  Made consult;
  VTSP_CALLTBLENTRY *x = dll_CallEntry(&line, page, ix, nullptr);
  rc = MakeEntry(&line, htConsultCall, &consult);
  if (rc == 0) rc = CheckSetupCall(&line, x, hdConfCall);
  if (rc == 0) {
    if (lpCallParams == nullptr) {
      memcpy(key, x->key_no, 3);
      key[3] = '\0';
    }
    VTSP_TXTBUILD t;
    dll_TxtBegin(&t, 18, "PC", line.port, (ULONGLONG)(ULONG_PTR)hdConfCall);
    dll_TxtField(&t, x->dsportno, 4);
    FillKeyText(&t, key, &cp);
    char log[64];
    snprintf(log, sizeof(log), " UUIsize[%d] Key[%s]", (int)cp.uuilen, key);
    rc = Send(
        &t, &line, (ULONG_PTR)hdConfCall, log,
        [&] {
          x->dwRequestID = dwRequestID;
          x->callreq_state = PBRQPREPAREADDTOCONFERENCE;
          x->hdConsultCall = consult.e->hdCall;
          MarkMade(&consult, dwRequestID, PBRQPREPAREADDTOCONFERENCE, DRBTSP_CONSULT);
          if (lphdConsultCall != nullptr) *lphdConsultCall = consult.handle();
        },
        [&] {
          x->dwRequestID = 0;
          x->callreq_state = PBRQNONE;
          x->hdConsultCall = 0;
          UnmarkMade(&consult);
          if (lphdConsultCall != nullptr) *lphdConsultCall = nullptr;
        });
  }
  if (rc != 0) Free(&consult);
  dll_UnlockLine(&line);
  return rc == 0 ? (LONG)dwRequestID : rc;
}

LONG TSPIAPI TSPI_lineAddToConference(DRV_REQUESTID dwRequestID, HDRVCALL hdConfCall, HDRVCALL hdConsultCall) {
  dll_TraceId(VTSP_TRC_lineAddToConference);
  LONG rc = dll_LineRunning(false);
  if (rc != 0) return rc;
  // The shared steps check a second call only when one is named.
  if (hdConsultCall == nullptr) {
    char flag = 0;
    DWORD index = 0, page = 0, ix = 0;
    if ((rc = dll_ChkhdCall(hdConfCall, &flag, &index, &page, &ix)) != 0) return rc;
    return LINEERR_INVALCALLHANDLE;
  }
  // A conference is not a party of itself: the PBX would be asked to add
  // the conference to the conference.
  if (hdConsultCall == hdConfCall) return LINEERR_INVALCALLHANDLE;
  VTSP_CALLREQ r = {};
  r.code = "AC";
  r.reqclass = 1;
  r.pbrq = PBRQADDTOCONFERENCE;
  r.states = kConfHeld;
  r.vline = false;
  r.fill = FillPortOnly;
  r.second = hdConsultCall;
  r.second_states = kAddConsult;
  return dll_CallRequest(dwRequestID, hdConfCall, &r);
}

LONG TSPIAPI TSPI_lineRemoveFromConference(DRV_REQUESTID dwRequestID, HDRVCALL hdCall) {
  dll_TraceId(VTSP_TRC_lineRemoveFromConference);
  LONG rc = dll_LineRunning(false);
  if (rc != 0) return rc;
  VTSP_CALLREQ r = {};
  r.code = "RF";
  r.reqclass = 20;
  r.pbrq = PBRQREMOVEFROMCONFERENCE;
  r.states = kConferenced;
  r.vline = false;
  r.fill = FillPortOnly;
  return dll_CallRequest(dwRequestID, hdCall, &r);
}
