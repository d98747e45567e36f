// TSPI_lineSetCallTreatment: the busy or a PBX-specific treatment for a call
// offered or held, sent as a binary request naming the call's far end. A
// treatment the PBX has no code for, or a call without a known far end, is
// refused before anything is marked, so no request waits without an answer.
#include "vtsp_callreq.h"
#include "vtsp_lock.h"
#include "vtsp_port.h"
#include "vtsp_provider.h"
#include "vtsp_traceid.h"

#include <cstring>

namespace {

constexpr DWORD kSetTreatment = 40;  // callreq_state while the PBX has not answered
constexpr BYTE kTreatmentFunc = 0x20;

// LINECALLTREATMENT_BUSY maps to 1. Values above 0x100 pass their low byte on, so 0x105 becomes 5.
// Everything else, 0x100 itself included, returns false and leaves *code alone.
bool TreatmentCode(DWORD t, BYTE *code) {
  if (t == LINECALLTREATMENT_BUSY) {
    *code = 1;
    return true;
  }
  if (t > 0x100) {
    *code = (BYTE)(t & 0xFF);
    return true;
  }
  return false;
}

// Only the first character counts: an empty or blank-led port number means the far end is not
// known.
bool FarEndKnown(const VTSP_CALLTBLENTRY *e) { return e->dsportno[0] != '\0' && e->dsportno[0] != ' '; }

void Frame(VTSP_REQREC *rec, const char *port, HDRVCALL hdCall, const char *far, BYTE code) {
  memset(rec, 0, sizeof(*rec));
  rec->reqkind = VTSP_REQKIND_REQUEST;
  rec->reqclass = 0;
  BYTE *f = rec->frame;
  WORD hex = 0;
  f[0] = VTSP_STX;
  com_PutLE16(f + VTSP_PBX_LEN, 11);
  f[VTSP_PBX_KIND] = 'R';
  f[VTSP_PBX_FUNC] = kTreatmentFunc;
  com_k7qxPortNoConvertToHex(port, &hex);
  com_PutLE16(f + VTSP_PBX_PORT, hex);
  com_PutLE32(f + VTSP_PBX_REQID, (DWORD)(ULONG_PTR)hdCall);
  char farport[5] = {};
  memcpy(farport, far, 4);
  // Cleared between the two conversions, so the own port's number cannot be sent as the far end if
  // the second conversion writes nothing.
  hex = 0;
  com_k7qxPortNoConvertToHex(farport, &hex);
  com_PutLE16(f + VTSP_PBX_PARAM, hex);
  f[13] = code;
  f[14] = VTSP_ETX;
  rec->framelen = 15;
}

}  // namespace

LONG TSPIAPI TSPI_lineSetCallTreatment(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, DWORD dwTreatment) {
  dll_TraceId(VTSP_TRC_lineSetCallTreatment);
  LONG rc = dll_LineRunning(false);
  if (rc != 0) return rc;
  char flag = 0;
  DWORD index = 0, page = 0, ix = 0;
  // The handle is split into the line (flag, index) and the call's place on it (page, ix); the
  // line part must resolve first, because it names the port whose lock guards the entry.
  rc = dll_ChkhdCall(hdCall, &flag, &index, &page, &ix);
  if (rc != 0) return rc;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;

  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, line.port, INFINITE, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
    return LINEERR_OPERATIONFAILED;
  }
  VTSP_CALLTBLENTRY *e = dll_CallEntry(&line, page, ix, nullptr);
  BYTE tcode = 0;
  // The first failing check sets rc and none returns, so the unlock below is reached on every
  // path. The handle is compared again here because the call may have ended before the lock was
  // taken.
  if (e == nullptr) rc = LINEERR_OPERATIONFAILED;
  else if ((ULONG_PTR)(LONG_PTR)e->hdCall != (ULONG_PTR)hdCall || e->hdCall == 0) rc = LINEERR_INVALCALLHANDLE;
  else if (e->dwRequestID != 0) rc = LINEERR_CALLUNAVAIL;
  else if (e->dwCallStates != LINECALLSTATE_OFFERING && e->dwCallStates != LINECALLSTATE_ONHOLD &&
           e->dwCallStates != LINECALLSTATE_ONHOLDPENDCONF && e->dwCallStates != LINECALLSTATE_ONHOLDPENDTRANSFER)
    rc = LINEERR_INVALCALLSTATE;
  else if (!TreatmentCode(dwTreatment, &tcode)) rc = LINEERR_INVALPARAM;
  else if (!FarEndKnown(e)) rc = LINEERR_OPERATIONFAILED;
  if (rc == 0) {
    VTSP_REQREC rec;
    Frame(&rec, line.port, hdCall, e->dsportno, tcode);
    LONG q = 0;
    // Buffer space is asked for before the entry is marked, so a refusal here has nothing to undo.
    if (dll_SockBuffChk(&q) != 0) {
      rc = q;
    } else {
      // Request id, state and request count are set before the send, so that they are in place
      // when the answer comes; a failed send takes all three back.
      e->dwRequestID = dwRequestID;
      e->callreq_state = kSetTreatment;
      (*line.reqcnt)++;
      int err = dll_SendRecord(&rec);
      if (err != 0) {
        e->dwRequestID = 0;
        e->callreq_state = PBRQNONE;
        (*line.reqcnt)--;
        DLL_ERRLOG(VTSP_ERR_SOCK_SEND, (DWORD)err, "%s(%d) PORT[%s] REQID[0x%llx]", line.port,
                   (unsigned long long)(ULONG_PTR)hdCall);
        rc = LINEERR_OPERATIONFAILED;
      }
    }
  }
  if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail) != 0)
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
  // Returning the request id tells TAPI that the request is pending and completes later; a
  // negative value is an immediate error.
  return rc == 0 ? (LONG)dwRequestID : rc;
}
