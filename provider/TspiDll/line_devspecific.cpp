// TSPI_lineDevSpecific: the PBX features TAPI's line functions do not
// cover, named by a three-byte command at the head of the parameters. The
// entry point checks state, handle, line kind and text, marks the call of a
// call-bound command and sends one request record; the PBX's answer
// completes it on the receive thread. "RD:" and "SR:" only hand over data
// the receive thread stored, and "RF:" is served by the request thread.
#include "vtsp_device_specific.h"

#include "line_calls_clear.h"
#include "vtsp_callreq.h"
#include "vtsp_lock.h"
#include "vtsp_provider.h"
#include "vtsp_reqconv.h"
#include "vtsp_traceid.h"

#include <cstring>

namespace {

bool ExtOnly(DWORD c) {
  return c == VTSP_DS_AL || c == VTSP_DS_AO || c == VTSP_DS_AP || c == VTSP_DS_AS || c == VTSP_DS_AE ||
         c == VTSP_DS_AM || c == VTSP_DS_MW || c == VTSP_DS_PU || c == VTSP_DS_UP;
}

// The line-kind rules and the extension version an application must have
// negotiated to use the commands.
LONG KindRule(DWORD cmd, const VTSP_LINEREF &line) {
  if (line.kind == 3) return cmd == VTSP_DS_LR || cmd == VTSP_DS_RF ? 0 : LINEERR_OPERATIONUNAVAIL;
  if (line.kind == 1 && (cmd == VTSP_DS_GR || cmd == VTSP_DS_GE)) return LINEERR_OPERATIONUNAVAIL;
  if (line.kind == 2 && ExtOnly(cmd)) return LINEERR_OPERATIONUNAVAIL;
  if (cmd == VTSP_DS_LR) return 0;
  DWORD v = line.dwExtVersion != nullptr ? *line.dwExtVersion : 0;
  return v == VTSP_EXT_VERSION_2 || v == VTSP_EXT_VERSION_3 ? 0 : LINEERR_OPERATIONUNAVAIL;
}

// "RD:" and "SR:": the stored record handed over under the line's lock.
// TAPI hands the parameters back with the completion, so the request
// completes at once, and the record stays when it does not fit.
LONG PathRead(DRV_REQUESTID id, DWORD cmd, const VTSP_LINEREF &line, BYTE *data, DWORD n) {
  VTSP_PATHTBL *tbl = line.ext != nullptr ? line.ext->pathtblp : line.trk != nullptr ? line.trk->pathtblp : nullptr;
  DWORD count = line.ext != nullptr ? line.ext->pathtbl_num : line.trk != nullptr ? line.trk->pathtbl_num : 0;
  if (tbl == nullptr || count == 0) return LINEERR_OPERATIONFAILED;
  LONG r = dll_PathRead(tbl, count, cmd == VTSP_DS_SR, data, n);
  dll_CompleteRequest(id, r);
  return (LONG)id;
}

}  // namespace

LONG TSPIAPI TSPI_lineDevSpecific(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, DWORD /*dwAddressID*/, HDRVCALL hdCall,
                                  LPVOID lpParams, DWORD dwSize) {
  dll_TraceId(VTSP_TRC_lineDevSpecific);
  // Nothing is read before the three command bytes are known to be there.
  if (lpParams == nullptr || dwSize < VTSP_DEVSPEC_CMDLEN) return LINEERR_INVALPARAM;
  BYTE *params = (BYTE *)lpParams;
  DWORD cmd = 0;
  if (dll_ChkDevSpecCMD((const char *)params, &cmd) != 0) return LINEERR_INVALPARAM;
  LONG rc = dll_LineRunning(false);
  if (rc != 0) return rc;

  bool oncall = dll_DevSpecOnCall(cmd, hdCall);
  char flag = 0;
  DWORD index = 0, page = 0, ix = 0;
  if (cmd >= VTSP_DS_PHONEFIRST && cmd <= VTSP_DS_PHONELAST) return LINEERR_INVALPARAM;
  rc = oncall ? dll_ChkhdCall(hdCall, &flag, &index, &page, &ix) : dll_ChkhdLine(hdLine, &flag, &index);
  if (rc != 0) return rc;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  rc = KindRule(cmd, line);
  if (rc != 0) return rc;

  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  // An extension's reset fails its complete requests, whose completion
  // entries go with them: "COMPTBL" comes before the line.
  const bool cmp = cmd == VTSP_DS_LR && line.kind == 1;
  if (cmp && com_ShiteiSemLock(VTSP_LOCK_COMPTBL, "", INFINITE, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
    return LINEERR_OPERATIONFAILED;
  }
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, line.port, INFINITE, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
    if (cmp) com_ShiteiSemUnLock(VTSP_LOCK_COMPTBL, "", &code, &detail);
    return LINEERR_OPERATIONFAILED;
  }
  VTSP_CALLTBLENTRY *e = nullptr;
  if (oncall) {
    e = dll_CallEntry(&line, page, ix, nullptr);
    if (e == nullptr) rc = LINEERR_OPERATIONFAILED;
    else if ((ULONG_PTR)(LONG_PTR)e->hdCall != (ULONG_PTR)hdCall || e->hdCall == 0) rc = LINEERR_INVALCALLHANDLE;
    else if (e->dwRequestID != 0) rc = LINEERR_CALLUNAVAIL;
  }
  VTSP_DEVSPEC d{cmd, params + VTSP_DEVSPEC_CMDLEN, dwSize - VTSP_DEVSPEC_CMDLEN, oncall ? hdCall : 0, dwRequestID};
  bool sent = false;
  if (rc == 0 && (cmd == VTSP_DS_RD || cmd == VTSP_DS_SR)) {
    rc = PathRead(dwRequestID, cmd, line, params + VTSP_DEVSPEC_CMDLEN, d.n);
  } else if (rc == 0) {
    VTSP_REQREC built, bin;
    bool text = false;
    rc = dll_DevSpecBuild(&d, &line, e, &built, &text);
    if (rc == 0) {
      // A text request the PBX could not read would wait for its timer: it
      // is refused before anything is counted or marked.
      if (text && (com_k7qxChangeSendFormat(&built, &bin) != 0 || bin.framelen == 0)) rc = LINEERR_OPERATIONFAILED;
      else if (!text) bin = built;
      LONG q = 0;
      if (rc == 0 && dll_SockBuffChk(&q) != 0) rc = q;
    }
    if (rc == 0) {
      DWORD pbrq = oncall ? dll_DevSpecPbrq(cmd) : 0;
      if (e != nullptr) {
        e->dwRequestID = dwRequestID;
        e->callreq_state = pbrq;
      }
      // The re-initialisation is never answered by the PBX, and in phone
      // advanced mode the lamp request is completed at its send and its
      // answer dropped: neither raises a count that an answer would lower.
      const VTSP_BASTBL *b = G_tsp_bastblp;
      bool advanced = b->PhoneAdvancedMode == 1 && b->advmode_result == 0;
      bool counted = cmd != VTSP_DS_RF && !(cmd == VTSP_DS_MW && advanced);
      if (counted) (*line.reqcnt)++;
      if (e == nullptr) dll_LineReqSent(dwRequestID);
      int err = dll_SendRecord(&bin);
      if (err != 0) {
        if (e != nullptr) {
          e->dwRequestID = 0;
          e->callreq_state = PBRQNONE;
        }
        if (counted) (*line.reqcnt)--;
        DLL_ERRLOG(VTSP_ERR_SOCK_SEND, (DWORD)err, "%s(%d) PORT[%s] szDrbCmd[%c%c%c]", line.port, params[0], params[1],
                   params[2]);
        rc = LINEERR_OPERATIONFAILED;
      } else {
        sent = true;
      }
    }
  }
  // The line is reset in the tables only once the PBX is told to reset it.
  // The keys showing its calls are other lines: they are reached once this
  // line's lock is given back, as a TAPI thread holds one line at a time.
  VTSP_KEYENDS keys;
  if (sent && cmd == VTSP_DS_LR) rcv_LineCallsClear(line.kind, line.index, true, &keys);
  if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail) != 0)
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
  if (cmp) com_ShiteiSemUnLock(VTSP_LOCK_COMPTBL, "", &code, &detail);
  rcv_EndCallsOnKeys(keys);
  if (rc != 0) return rc;
  return sent ? (LONG)dwRequestID : rc;
}
