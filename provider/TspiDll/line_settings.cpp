// What TAPI may change of a line or a call: the status-message masks, the
// device-status flags, a call's app-specific value and call data; and the
// settings that only accept the provider's single supported value (device
// configuration, media detection, media mode).
#include <cstring>

#include "vtsp_frames.h"
#include "vtsp_line.h"
#include "vtsp_lock.h"
#include "vtsp_provider.h"
#include "vtsp_req.h"
#include "vtsp_rowword.h"

namespace {

// The line functions below pass true and so also work during VTSP_REINIT; those that take a call
// handle pass false.
LONG Running(bool reinit_too) { return dll_LineRunning(reinit_too); }

// The record of the internal request classes 97 and 98 for a line.
void InternalRecord(VTSP_REQREC *rec, LONG reqclass, const char *port, HDRVLINE hdLine) {
  // The whole fixed-size record is sent, so clearing it makes the bytes behind the 12-byte frame
  // go out as zeros.
  memset(rec, 0, sizeof(*rec));
  rec->reqkind = VTSP_REQKIND_REQUEST;
  rec->reqclass = reqclass;
  rec->framelen = 12;
  BYTE *f = rec->frame;
  f[0] = VTSP_STX;
  // The 9 matches the bytes from f[3] through the ETX in f[11], which is the frame length of 12
  // less the STX and the two length bytes.
  com_PutLE16(f + 1, 9);
  f[3] = 'R';
  f[4] = 0xFF;
  WORD hex = 0;
  com_k7qxPortNoConvertToHex(port, &hex);
  com_PutLE16(f + 5, hex);
  com_PutLE32(f + 7, (DWORD)(ULONG_PTR)hdLine);
  f[11] = VTSP_ETX;
}

// Called with the line's lock held. The buffer check comes before the send and supplies the TAPI
// error itself when it refuses. After a failed send nothing needs giving back here, because
// dll_SendRecord has already done it.
LONG SendInternal(LONG reqclass, const VTSP_LINEREF &line, HDRVLINE hdLine, bool releasedrv) {
  LONG result = 0;
  if (dll_SockBuffChk(&result) != 0) return result;
  VTSP_REQREC rec;
  InternalRecord(&rec, reqclass, line.port, hdLine);
  if (releasedrv) {
    VTSP_ERRCODE code = 0;
    DWORD detail = 0;
    com_ShiteiSemUnLock(VTSP_LOCK_PBXSDRV, "", &code, &detail);
  }
  int err = dll_SendRecord(&rec);
  if (err != 0) {
    DLL_ERRLOG(VTSP_ERR_SOCK_SEND, (DWORD)err, "%s(%d) REQID[0x%lx]", (unsigned long)(ULONG_PTR)hdLine);
    return LINEERR_OPERATIONFAILED;
  }
  return 0;
}

// Locates a call under its line's lock (held by the caller).
LONG LocateCall(const VTSP_LINEREF &line, HDRVCALL hdCall, DWORD pg, DWORD ix, VTSP_CALLTBL **page,
                VTSP_CALLTBLENTRY **entry) {
  VTSP_CALLTBLENTRY *e = dll_CallEntry(&line, pg, ix, page);
  if (e == nullptr) return LINEERR_OPERATIONFAILED;
  // An entry can meanwhile hold another call, so the stored handle must equal the caller's. On a
  // mismatch the page has already been set but the entry pointer has not, and ChangeCall depends
  // on that entry staying null.
  if ((ULONG_PTR)e->hdCall != (ULONG_PTR)hdCall) return LINEERR_INVALCALLHANDLE;
  *entry = e;
  return 0;
}

// Changes a call entry under its line's lock and then tells TAPI which call
// information changed. What the notice needs is copied under the lock: the
// line may be closed the moment the lock is released.
template <typename Change>
LONG ChangeCall(HDRVCALL hdCall, DWORD infostate, Change change) {
  char flag = 0;
  DWORD index = 0, pg = 0, ix = 0;
  // The handle is split into line and entry before the lock is taken, so its result can be
  // outdated by the time the lock is held. LocateCall therefore compares the handle again under
  // the lock.
  LONG rc = dll_ChkhdCall(hdCall, &flag, &index, &pg, &ix);
  if (rc != 0) return rc;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, line.port, INFINITE, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
    return LINEERR_OPERATIONFAILED;
  }
  VTSP_CALLTBL *page = nullptr;
  VTSP_CALLTBLENTRY *e = nullptr;
  rc = LocateCall(line, hdCall, pg, ix, &page, &e);
  // The change runs only on a matching entry and with the lock held. A nonzero result from it
  // becomes the return value and suppresses the notice to TAPI.
  if (rc == 0) rc = change(page, ix, e);
  LINEEVENT proc = *line.lpfnEventProc;
  HTAPILINE ht = *line.htLine;
  // The entry is null when the call wasn't found; the zero handle is then never sent, because rc
  // is nonzero.
  HTAPICALL htc = e != nullptr ? (HTAPICALL)(ULONG_PTR)e->htCall : 0;
  if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail) != 0)
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
  // TAPI is called only after the unlock, so its event procedure doesn't run while this function
  // holds the line. A failed unlock is just logged: the change has been made, so it is still
  // announced.
  if (rc == 0 && proc != nullptr) proc(ht, htc, LINE_CALLINFO, infostate, 0, 0);
  return rc;
}

} // namespace

// Both masks replace the stored ones completely, after which up to two internal requests may go
// out under the same lock. If a send fails, its error is returned but the new masks stay in the
// row.
LONG TSPIAPI TSPI_lineSetStatusMessages(HDRVLINE hdLine, DWORD dwLineStates, DWORD dwAddressStates) {
  dll_TraceId(VTSP_TRC_lineSetStatusMessages);
  LONG rc = Running(true);
  if (rc != 0) return rc;
  char flag = 0;
  DWORD index = 0;
  rc = dll_ChkhdLine2(hdLine, &flag, &index);
  if (rc != 0) return rc;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, line.port, INFINITE, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
    return LINEERR_OPERATIONFAILED;
  }
  *line.dwLineStates = dwLineStates;
  *line.dwAddressStates = dwAddressStates;
  bool service = G_tsp_bastblp->PnPthread_state == VTSP_SERVICE;
  if (line.kind == 1 && !service && (dwAddressStates & LINEADDRESSSTATE_DEVSPECIFIC) != 0)
    rc = SendInternal(VTSP_REQ_PARKSTATE, line, hdLine, false);
  // Testing rc first means that a failed park-state request also skips this one, so the first
  // error is the one returned.
  if (rc == 0 && (dwLineStates & LINEDEVSTATE_OUTOFSERVICE) != 0) {
    // Outside the service state, only a line of kind 1 or 2 whose port state is VTSP_NOTMOUNTED
    // causes the request. For kind 3 the port state is not consulted at all.
    bool notice = service || (line.kind != 3 && com_RowWordLoad(*line.port_state) == VTSP_NOTMOUNTED);
    if (notice) rc = SendInternal(VTSP_REQ_OUTOFSERVICE, line, hdLine, service);
  }
  if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail) != 0)
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
  return rc;
}

// Asynchronous for TAPI: the request is completed, and its ID returned, on
// success; a refusal is returned at once.
LONG TSPIAPI TSPI_lineSetLineDevStatus(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, DWORD dwStatusToChange,
                                       DWORD fStatus) {
  dll_TraceId(VTSP_TRC_lineSetLineDevStatus);
  LONG rc = Running(true);
  if (rc != 0) return rc;
  char flag = 0;
  DWORD index = 0;
  rc = dll_ChkhdLine(hdLine, &flag, &index);
  if (rc != 0) return rc;
  if (fStatus != 0 && fStatus != 1) return LINEERR_INVALPARAM;
  // Message waiting is set by the PBX only.
  if ((dwStatusToChange & LINEDEVSTATUSFLAGS_MSGWAIT) != 0) return LINEERR_OPERATIONFAILED;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, line.port, INFINITE, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
    return LINEERR_OPERATIONFAILED;
  }
  // Only the bits named in the mask change. With stored flags 0x5 and mask 0x4, status 1 leaves
  // 0x5 and status 0 gives 0x1.
  if (fStatus == 1) *line.devstatusflags |= dwStatusToChange;
  else *line.devstatusflags &= ~dwStatusToChange;
  if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail) != 0)
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
  // Completion is reported once the lock is released and just before the ID is returned. Each
  // refusal above returns without completing, so TAPI never gets both an error and a completion
  // for one request.
  dll_CompleteRequest((DWORD)dwRequestID, 0);
  return (LONG)dwRequestID;
}

LONG TSPIAPI TSPI_lineSetAppSpecific(HDRVCALL hdCall, DWORD dwAppSpecific) {
  dll_TraceId(VTSP_TRC_lineSetAppSpecific);
  LONG rc = Running(false);
  if (rc != 0) return rc;
  // Capturing by reference is sound because ChangeCall runs the lambda before it returns. There is
  // no request ID here, so the result is final and nothing is completed.
  return ChangeCall(hdCall, LINECALLINFOSTATE_APPSPECIFIC, [&](VTSP_CALLTBL *, DWORD, VTSP_CALLTBLENTRY *e) {
    e->dwAppSpecific = dwAppSpecific;
    return (LONG)0;
  });
}

LONG TSPIAPI TSPI_lineSetCallData(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPVOID lpCallData, DWORD dwSize) {
  dll_TraceId(VTSP_TRC_lineSetCallData);
  LONG rc = Running(false);
  if (rc != 0) return rc;
  // The upper bound is what keeps the copy below inside the entry's data block. Empty call data is
  // refused too, so this function can't be used to clear it.
  if (lpCallData == nullptr || dwSize < 1 || dwSize > sizeof(VTSP_CDTTBL::data)) return LINEERR_INVALPARAM;
  rc = ChangeCall(hdCall, LINECALLINFOSTATE_CALLDATA, [&](VTSP_CALLTBL *page, DWORD ix, VTSP_CALLTBLENTRY *e) {
    // The data block has to exist before the entry's pointer is used, so both the call's result
    // and the pointer are checked. Returning an error from here leads to neither a LINE_CALLINFO
    // event nor a completion.
    if (req_dtspMakeCdtTbl(page, ix) != 0 || e->cdttblp == nullptr) {
      DLL_ERRLOG(VTSP_ERR_MEM_VIEW, GetLastError(), "%s(%d) req_dtspMakeCdtTbl lw_calltbl_p[0x%p],lw_Calltbl_idx[%d]",
                 (void *)page, (int)ix);
      return LINEERR_OPERATIONFAILED;
    }
    // Bytes beyond the new length are not cleared, so a shorter value may leave older data behind
    // it; a reader must go by len.
    e->cdttblp->len = dwSize;
    memcpy(e->cdttblp->data, lpCallData, dwSize);
    return (LONG)0;
  });
  if (rc != 0) return rc;
  dll_CompleteRequest((DWORD)dwRequestID, 0);
  return (LONG)dwRequestID;
}

LONG TSPIAPI TSPI_lineSetDevConfig(DWORD dwDeviceID, LPVOID const lpDeviceConfig, DWORD dwSize,
                                   LPCWSTR lpszDeviceClass) {
  dll_TraceId(VTSP_TRC_lineSetDevConfig);
  LONG rc = Running(true);
  if (rc != 0) return rc;
  rc = dll_ChkDevID(dwDeviceID, nullptr, nullptr, 0);
  if (rc != 0) return rc;
  if (!dll_ClassIs(lpszDeviceClass, "tapi/line", true)) return LINEERR_INVALDEVICECLASS;
  // The size must be exactly 16, which also guarantees that the comparison below doesn't read past
  // the caller's buffer.
  if (dwSize != 16 || lpDeviceConfig == nullptr) return LINEERR_INVALPARAM;
  // The configuration cannot be changed through TAPI: only what
  // TSPI_lineGetDevConfig reports is accepted.
  if (memcmp(lpDeviceConfig, G_tsp_bastblp->pbxipaddress, 16) != 0) return LINEERR_INVALPARAM;
  return 0;
}

// Nothing is stored: the call only confirms the one supported mode. The mode is tested before the
// handle, so a wrong mode on a bad handle reports the mode.
LONG TSPIAPI TSPI_lineSetDefaultMediaDetection(HDRVLINE hdLine, DWORD dwMediaModes) {
  dll_TraceId(VTSP_TRC_lineSetDefaultMediaDetection);
  LONG rc = Running(true);
  if (rc != 0) return rc;
  if (dwMediaModes != LINEMEDIAMODE_INTERACTIVEVOICE) return LINEERR_INVALMEDIAMODE;
  return dll_ChkhdLine2(hdLine, nullptr, nullptr);
}

LONG TSPIAPI TSPI_lineSetMediaMode(HDRVCALL hdCall, DWORD dwMediaMode) {
  dll_TraceId(VTSP_TRC_lineSetMediaMode);
  LONG rc = Running(false);
  if (rc != 0) return rc;
  // This is an equality test, not a bit test: interactive voice combined with any other mode bit
  // is refused.
  if (dwMediaMode != LINEMEDIAMODE_INTERACTIVEVOICE) return LINEERR_INVALMEDIAMODE;
  // The null outputs mean that only the verdict on the handle is wanted; the call entry is neither
  // located nor changed here, and no event is sent.
  return dll_ChkhdCall(hdCall, nullptr, nullptr, nullptr, nullptr);
}
