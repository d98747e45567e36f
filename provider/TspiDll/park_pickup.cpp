// Park, pickup and unpark. Park sends "PR" for a connected call, with the
// park number the application chose or none (the PBX picks one and the
// answer writes it into TAPI's VARSTRING). Pickup ("PK") and unpark ("UP")
// take over a call that lives elsewhere: each makes the call entry the
// PBX's events will fill, marked until the PBX confirms it.
#include <cstdio>
#include <cstring>

#include "vtsp_callreq.h"
#include "vtsp_lock.h"
#include "vtsp_provider.h"
#include "vtsp_traceid.h"

namespace {

// The VARSTRING the park answer fills: header and six bytes of text.
constexpr DWORD kNonDirSize = 30;
constexpr DWORD kParkDigits = 2;

DWORD WideLen(LPCWSTR s) {
  DWORD n = 0;
  while (s[n] != 0) n++;
  return n;
}

// A text of at most max characters as ANSI into out (max + 1 bytes). One
// whose ANSI form does not fit is refused rather than cut.
bool ToAnsi(LPCWSTR text, char *out, DWORD max) {
  memset(out, 0, max + 1);
  char wide[2 * (VTSP_DEST_MAX + 1)] = {};
  if (com_UniToAscii(text, wide, sizeof(wide)) != VTSP_OK) return false;
  size_t n = strlen(wide);
  if (n > max) return false;
  memcpy(out, wide, n);
  return true;
}

// A park number: exactly two characters that are two decimal digits.
LONG ParkNumber(LPCWSTR text, char *out) {
  if (text == nullptr || WideLen(text) != kParkDigits) return LINEERR_INVALADDRESS;
  if (!ToAnsi(text, out, kParkDigits) || strlen(out) != kParkDigits) return LINEERR_INVALADDRESS;
  if (dll_ChkNumString(out, kParkDigits) != 0) return LINEERR_INVALADDRESS;
  return 0;
}

// Address IDs a pickup or unpark may name (they are not sent).
LONG PickupAddressId(DWORD id) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (id == 0) return 0;
  if (b->brigeMode == 0) return LINEERR_INVALADDRESSID;
  if (b->brigeMode == 2 && b->tsp_mode == VTSP_MODE_1STPARTY)
    return id == VTSP_ADDR_CALL || id == 188 ? 0 : LINEERR_INVALADDRESSID;
  return id == VTSP_ADDR_CALL || id == VTSP_ADDR_ANSWER ? 0 : LINEERR_INVALADDRESSID;
}

// What pickup and unpark send and mark.
struct Takeover {
  const char *code;
  LONG reqclass;
  DWORD pbrq;
  DWORD marker;  // DRBTSP_PKUP or DRBTSP_UPARK
  char dest[VTSP_DEST_MAX + 1];
  DWORD destlen;
  char group[3];
  DWORD grouplen;
};

// Steps from the line to the return, shared by pickup and unpark: the new
// entry is made under the line's lock, so the receive thread cannot take it
// meanwhile, and it is freed again on any refusal.
LONG TakeOver(DRV_REQUESTID id, HDRVLINE hdLine, HTAPICALL htCall, LPHDRVCALL lphdCall, Takeover &k) {
  char flag = 0;
  DWORD index = 0;
  LONG rc = dll_ChkhdLine(hdLine, &flag, &index);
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
  VTSP_CALLTBL *page = nullptr;
  VTSP_CALLTBLENTRY *e = nullptr;
  DWORD pg = 0, ix = 0;
  VTSP_CALLHNDL hd = 0;
  char kind = 0;
  DWORD portidx = 0;
  if (com_dtspMakeCallHndl(line.port, &kind, &portidx, &pg, &ix, &hd, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
    rc = LINEERR_OPERATIONFAILED;
  } else if ((e = dll_CallEntry(&line, pg, ix, &page)) == nullptr) {
    rc = LINEERR_OPERATIONFAILED;
  } else {
    e->htCall = (LONGLONG)(LONG_PTR)htCall;
    if (dll_OtherCallActive(line, e)) rc = LINEERR_OPERATIONFAILED;
  }
  if (rc == 0) {
    HDRVCALL hdCall = (HDRVCALL)(LONG_PTR)e->hdCall;
    VTSP_TXTBUILD t;
    dll_TxtBegin(&t, k.reqclass, k.code, line.port, (ULONGLONG)(ULONG_PTR)hdCall);
    if (k.pbrq == PBRQPICKUP) {
      dll_TxtField(&t, k.dest, k.destlen);
      dll_TxtField(&t, k.group, k.grouplen);
    } else {
      dll_TxtField(&t, k.dest, k.destlen);
      dll_TxtField(&t, nullptr, 0);
    }
    dll_TxtField(&t, nullptr, 0);
    dll_TxtField(&t, nullptr, 0);
    dll_TxtEnd(&t);
    VTSP_REQREC bin;
    rc = dll_CallReqPrepare(&t, &bin);
    if (rc == 0) {
      e->dwRequestID = id;
      e->callreq_state = k.pbrq;
      e->dwOldCallStates = e->dwCallStates;
      e->dwCallStates = k.marker;
      memcpy(e->myportno, line.port, 4);
      *lphdCall = hdCall;
      (*line.reqcnt)++;
      int err = dll_SendRecord(&bin);
      if (err != 0) {
        e->dwRequestID = 0;
        e->callreq_state = PBRQNONE;
        e->dwOldCallStates = e->dwCallStates;
        e->dwCallStates = 0;
        (*line.reqcnt)--;
        DLL_ERRLOG(VTSP_ERR_SOCK_SEND, (DWORD)err, "%s(%d) PORT[%s] REQID[0x%llx] DEST[%s] GROUP[%s]", line.port,
                   (unsigned long long)(ULONG_PTR)hdCall, k.dest, k.group);
        rc = LINEERR_OPERATIONFAILED;
      }
    }
  }
  // The entry made here, at its own page and index, whatever the search
  // looked at last.
  if (rc != 0 && e != nullptr) com_callclear(page, ix);
  if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail) != 0)
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
  return rc == 0 ? (LONG)id : rc;
}

LONG Refused(LONG rc, LPHDRVCALL lphdCall) {
  // TAPI must never keep a handle of a call that was not made.
  if (rc < 0 && lphdCall != nullptr) *lphdCall = nullptr;
  return rc;
}

} // namespace

LONG TSPIAPI TSPI_linePark(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, DWORD dwParkMode, LPCWSTR lpszDirAddress,
                           LPVARSTRING lpNonDirAddress) {
  dll_TraceId(VTSP_TRC_linePark);
  LONG rc = dll_LineRunning(false);
  if (rc != 0) return rc;
  char number[kParkDigits + 1] = {};
  bool directed = dwParkMode == LINEPARKMODE_DIRECTED;
  if (directed) {
    if ((rc = ParkNumber(lpszDirAddress, number)) != 0) return rc;
  } else if (dwParkMode == LINEPARKMODE_NONDIRECTED) {
    // The answer writes 30 bytes; a smaller buffer would succeed and lose
    // the number.
    if (lpNonDirAddress == nullptr) return LINEERR_INVALPOINTER;
    if (lpNonDirAddress->dwTotalSize < kNonDirSize) return LINEERR_STRUCTURETOOSMALL;
  } else {
    return LINEERR_INVALPARKMODE;
  }

  char flag = 0;
  DWORD index = 0, page = 0, ix = 0;
  if ((rc = dll_ChkhdCall(hdCall, &flag, &index, &page, &ix)) != 0) return rc;
  if (flag == 'V') return LINEERR_INVALLINEHANDLE;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, line.port, INFINITE, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
    return LINEERR_OPERATIONFAILED;
  }
  VTSP_CALLTBLENTRY *e = dll_CallEntry(&line, page, ix, nullptr);
  if (e == nullptr) rc = LINEERR_OPERATIONFAILED;
  else if ((ULONG_PTR)(LONG_PTR)e->hdCall != (ULONG_PTR)hdCall || e->hdCall == 0) rc = LINEERR_INVALCALLHANDLE;
  else if (e->dwRequestID != 0) rc = LINEERR_CALLUNAVAIL;
  else if (e->dwCallStates != LINECALLSTATE_CONNECTED) rc = LINEERR_INVALCALLSTATE;
  if (rc == 0) {
    VTSP_TXTBUILD t;
    dll_TxtBegin(&t, 16, "PR", line.port, (ULONGLONG)(ULONG_PTR)hdCall);
    dll_TxtField(&t, number, directed ? kParkDigits : 0);
    for (int i = 0; i < 3; i++) dll_TxtField(&t, nullptr, 0);
    dll_TxtEnd(&t);
    VTSP_REQREC bin;
    rc = dll_CallReqPrepare(&t, &bin);
    if (rc == 0) {
      e->dwRequestID = dwRequestID;
      e->callreq_state = PBRQPARK;
      e->lpNonDirAddress = directed ? nullptr : lpNonDirAddress;
      (*line.reqcnt)++;
      int err = dll_SendRecord(&bin);
      if (err != 0) {
        e->dwRequestID = 0;
        e->callreq_state = PBRQNONE;
        e->lpNonDirAddress = nullptr;
        (*line.reqcnt)--;
        DLL_ERRLOG(VTSP_ERR_SOCK_SEND, (DWORD)err, "%s(%d) PORT[%s] REQID[0x%llx] PARK[%s]", line.port,
                   (unsigned long long)(ULONG_PTR)hdCall, number);
        rc = LINEERR_OPERATIONFAILED;
      }
    }
  }
  if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail) != 0)
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
  return rc == 0 ? (LONG)dwRequestID : rc;
}

LONG TSPIAPI TSPI_linePickup(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, DWORD dwAddressID, HTAPICALL htCall,
                             LPHDRVCALL lphdCall, LPCWSTR lpszDestAddress, LPCWSTR lpszGroupID) {
  dll_TraceId(VTSP_TRC_linePickup);
  LONG rc = dll_LineRunning(false);
  if (rc != 0) return Refused(rc, lphdCall);
  if (lphdCall == nullptr) return LINEERR_INVALPOINTER;
  if ((rc = PickupAddressId(dwAddressID)) != 0) return Refused(rc, lphdCall);
  Takeover k = {};
  k.code = "PK";
  k.reqclass = 17;
  k.pbrq = PBRQPICKUP;
  k.marker = DRBTSP_PKUP;
  if (lpszDestAddress != nullptr) {
    if (WideLen(lpszDestAddress) > VTSP_DEST_MAX) return Refused(LINEERR_INVALADDRESS, lphdCall);
    if (!ToAnsi(lpszDestAddress, k.dest, VTSP_DEST_MAX)) return Refused(LINEERR_INVALADDRESS, lphdCall);
    k.destlen = (DWORD)strlen(k.dest);
  }
  if (lpszGroupID != nullptr && lpszGroupID[0] != 0) {
    // The PBX reads the group as a number of two digits.
    if (WideLen(lpszGroupID) != 2 || !ToAnsi(lpszGroupID, k.group, 2) || strlen(k.group) != 2 ||
        dll_ChkNumString(k.group, 2) != 0)
      return Refused(LINEERR_INVALGROUPID, lphdCall);
    k.grouplen = 2;
  }
  if (k.destlen == 0 && k.grouplen == 0) return Refused(LINEERR_INVALADDRESS, lphdCall);
  return Refused(TakeOver(dwRequestID, hdLine, htCall, lphdCall, k), lphdCall);
}

LONG TSPIAPI TSPI_lineUnpark(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, DWORD dwAddressID, HTAPICALL htCall,
                             LPHDRVCALL lphdCall, LPCWSTR lpszDestAddress) {
  dll_TraceId(VTSP_TRC_lineUnpark);
  LONG rc = dll_LineRunning(false);
  if (rc != 0) return Refused(rc, lphdCall);
  if (lphdCall == nullptr) return LINEERR_INVALPOINTER;
  if ((rc = PickupAddressId(dwAddressID)) != 0) return Refused(rc, lphdCall);
  Takeover k = {};
  k.code = "UP";
  k.reqclass = 29;
  k.pbrq = PBRQUNPARK;
  k.marker = DRBTSP_UPARK;
  if ((rc = ParkNumber(lpszDestAddress, k.dest)) != 0) return Refused(rc, lphdCall);
  k.destlen = kParkDigits;
  return Refused(TakeOver(dwRequestID, hdLine, htCall, lphdCall, k), lphdCall);
}
