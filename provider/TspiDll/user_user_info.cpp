// User-user information of a call: "SU" sends it to the far end; the
// release frees what the PBX delivered, so that the next one can be
// reported. UUI has no place in first-party mode.
#include <cstdio>
#include <cstring>

#include "vtsp_callreq.h"
#include "vtsp_lock.h"
#include "vtsp_provider.h"
#include "vtsp_traceid.h"

namespace {

// Holds TAPI's pointer, not a copy, and itself lives on the entry point's stack, so fill and
// logtext may use it only until dll_CallRequest returns.
struct SendCtx {
  LPCSTR uui;
  DWORD size;
};

// Called back by dll_CallRequest with the line locked, so the key and port come from the entry as
// it stands then. The frame always gets four fields: an unknown port and the unused last one go
// out empty, which keeps the others in place.
void FillSend(VTSP_CALLREQ *r, const VTSP_LINEREF *, VTSP_CALLTBLENTRY *e, VTSP_TXTBUILD *t) {
  const SendCtx *s = (const SendCtx *)r->ctx;
  dll_TxtKey(t, e->key_no);
  dll_TxtPortIfKnown(t, e);
  dll_TxtField(t, s->uui, s->size);
  dll_TxtField(t, nullptr, 0);
}

// Logs the size only, not the user's data; %.3s stops after three key characters, so key_no needs
// no terminator.
void LogSend(VTSP_CALLREQ *r, const VTSP_CALLTBLENTRY *e, char *out, size_t size) {
  snprintf(out, size, " Key[%.3s] UUIsize[%d]", e->key_no, (int)((const SendCtx *)r->ctx)->size);
}

const DWORD kSendStates[] = {LINECALLSTATE_OFFERING, LINECALLSTATE_RINGBACK, LINECALLSTATE_CONNECTED, 0};

} // namespace

LONG TSPIAPI TSPI_lineSendUserUserInfo(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPCSTR lpsUserUserInfo,
                                       DWORD dwSize) {
  dll_TraceId(VTSP_TRC_lineSendUserUserInfo);
  if (dll_Init() != 0) return LINEERR_OPERATIONFAILED;
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b->tsp_mode == VTSP_MODE_1STPARTY) return LINEERR_OPERATIONFAILED;
  LONG rc = dll_LineRunning(false);
  if (rc != 0) return rc;
  if (lpsUserUserInfo == nullptr || dwSize == 0) return LINEERR_INVALPARAM;
  // 128 bytes pass and 129 are refused, which also keeps the size within the field's single length
  // byte.
  if (dwSize > VTSP_UUI_MAX) return LINEERR_USERUSERINFOTOOBIG;
  SendCtx s = {lpsUserUserInfo, dwSize};
  VTSP_CALLREQ r = {};
  r.code = "SU";
  r.reqclass = 23;
  r.pbrq = PBRQSENDUSERUSERINFO;
  r.states = kSendStates;
  r.vline = false;
  r.ctx = &s;
  r.fill = FillSend;
  r.logtext = LogSend;
  return dll_CallRequest(dwRequestID, hdCall, &r);
}

LONG TSPIAPI TSPI_lineReleaseUserUserInfo(DRV_REQUESTID dwRequestID, HDRVCALL hdCall) {
  dll_TraceId(VTSP_TRC_lineReleaseUserUserInfo);
  // Runs also while the service dialog holds the provider: it touches only
  // the provider's own entry.
  if (dll_Init() != 0) return LINEERR_OPERATIONFAILED;
  if (G_tsp_bastblp->system_state != VTSP_SYS_RUNNING) return LINEERR_OPERATIONFAILED;
  char flag = 0;
  DWORD index = 0, page = 0, ix = 0;
  LONG rc = dll_ChkhdCall(hdCall, &flag, &index, &page, &ix);
  if (rc != 0) return rc;
  if (flag == 'V') return LINEERR_INVALLINEHANDLE;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, line.port, INFINITE, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
    return LINEERR_OPERATIONFAILED;
  }
  // The handle was checked before the lock was taken, so the entry may have been freed or given to
  // another call since; hence its hdCall is compared again here.
  VTSP_CALLTBLENTRY *e = dll_CallEntry(&line, page, ix, nullptr);
  if (e == nullptr) rc = LINEERR_OPERATIONFAILED;
  else if ((ULONG_PTR)(LONG_PTR)e->hdCall != (ULONG_PTR)hdCall || e->hdCall == 0) rc = LINEERR_INVALCALLHANDLE;
  else if (e->uui_flag != 1) rc = LINEERR_OPERATIONFAILED;
  else if (e->uuitblp == nullptr) {
    DLL_ERRLOG(VTSP_ERR_STS_INFORMATION, 0, "%s(%d) NAME[%s]", e->uuitblmei);
    rc = LINEERR_OPERATIONFAILED;
  } else {
    // The block is cleared in place and stays attached to the entry. With the flag back at 0, a
    // second release is refused.
    memset(e->uuitblp, 0, sizeof(*e->uuitblp));
    e->uui_flag = 0;
  }
  if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail) != 0)
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
  // A refusal goes back as the return value alone; only a successful release is completed, and
  // that after the lock is given back.
  if (rc != 0) return rc;
  // TAPI treats the release as asynchronous: it waits for this completion.
  dll_CompleteRequest((DWORD)dwRequestID, 0);
  return (LONG)dwRequestID;
}
