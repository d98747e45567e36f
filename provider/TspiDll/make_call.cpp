// Make call and dial: the destination text with its optional caller number,
// the call parameters and the key a new call is made on (shared with
// transfer and conference), the "MC" request with its new call entry and
// the talk/drop dialog, and the "DL" request.
#include <cstdio>
#include <cstring>

#include "vtsp_callreq.h"
#include "vtsp_dlgdata.h"
#include "vtsp_lock.h"
#include "vtsp_provider.h"
#include "vtsp_traceid.h"

namespace {

DWORD WideLen(LPCWSTR s) {
  DWORD n = 0;
  while (s[n] != 0) n++;
  return n;
}

// count characters of text from start as ANSI into out (size max + 1). A
// part whose ANSI form does not fit is refused, never sent cut or garbled.
LONG Ansi(LPCWSTR text, DWORD start, DWORD count, char *out, DWORD max, DWORD *len) {
  // The copy gives the converter a terminated string, which a slice ending at a colon is not. It
  // relies on count being at most VTSP_DESTTEXT_MAX, which the callers check first.
  WCHAR part[VTSP_DESTTEXT_MAX + 1] = {};
  memcpy(part, text + start, count * sizeof(WCHAR));
  // Clearing max + 1 bytes keeps out terminated on every return, including the refusals below.
  memset(out, 0, max + 1);
  *len = 0;
  if (count == 0) return 0;
  // Two bytes are reserved for each character, because a double-byte code page can turn 10
  // characters into 20 bytes. The limit is therefore tested again on the converted length.
  char wide[2 * (VTSP_DESTTEXT_MAX + 1)] = {};
  if (com_UniToAscii(part, wide, sizeof(wide)) != VTSP_OK) return LINEERR_INVALADDRESS;
  DWORD n = (DWORD)strlen(wide);
  if (n > max) return LINEERR_INVALADDRESS;
  memcpy(out, wide, n);
  *len = n;
  return 0;
}

// A caller number needs a PBX of a newer generation; one without a version
// text passes.
bool CallerAllowed() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  char v = b->pbxverstr[0];
  if (v == '\0') return true;
  // Only the first character counts. Versions '1' to '3' are refused, and '4' as well when
  // dwAhedFor is 1; a first character outside that range passes.
  char last = b->dwAhedFor == 1 ? '4' : '3';
  return !(v >= '1' && v <= last);
}

// In range of a caller's structure of total bytes.
bool Inside(DWORD total, DWORD offset, DWORD size) {
  // Subtracting avoids the overflow that offset + size could have. With total 100, offset 90 and
  // size 20, the test is 20 <= 10 and fails; the first condition keeps the subtraction from
  // wrapping.
  return offset <= total && size <= total - offset;
}

} // namespace

// Splits "destination:caller" at its single colon. For "1234:567" len is 8 and at is 4, so the
// destination takes 4 characters and the caller 8 - 4 - 1 = 3. An empty text is accepted and gives
// two empty parts.
LONG dll_ParseDestAddress(LPCWSTR text, VTSP_DESTADDR *out) {
  memset(out, 0, sizeof(*out));
  DWORD len = WideLen(text);
  if (len > VTSP_DESTTEXT_MAX) return LINEERR_INVALADDRESS;
  DWORD colons = 0, at = 0;
  for (DWORD i = 0; i < len; i++)
    if (text[i] == u':') colons++, at = i;
  if (colons == 0) {
    if (len > VTSP_DEST_MAX) return LINEERR_INVALADDRESS;
    return Ansi(text, 0, len, out->dest, VTSP_DEST_MAX, &out->destlen);
  }
  if (colons > 1) return LINEERR_INVALADDRESS;
  // The PBX generation matters only once a colon is present, so plain destinations work with every
  // version.
  if (!CallerAllowed()) return LINEERR_OPERATIONFAILED;
  DWORD callerlen = len - at - 1;
  if (at > VTSP_DEST_MAX || callerlen > VTSP_CALLER_MAX) return LINEERR_INVALADDRESS;
  LONG rc = Ansi(text, 0, at, out->dest, VTSP_DEST_MAX, &out->destlen);
  if (rc == 0) rc = Ansi(text, at + 1, callerlen, out->caller, VTSP_CALLER_MAX, &out->callerlen);
  return rc;
}

// A stricter sibling of dll_ParseDestAddress: empty text is refused, and a colon gets no special
// meaning but stays part of the destination.
LONG dll_OneDestination(LPCWSTR text, char *dest, DWORD *len) {
  *len = 0;
  if (text == nullptr) return LINEERR_INVALADDRESS;
  DWORD n = WideLen(text);
  if (n == 0 || n > VTSP_DEST_MAX) return LINEERR_INVALADDRESS;
  return Ansi(text, 0, n, dest, VTSP_DEST_MAX, len);
}

LONG dll_CheckCallParams(LPLINECALLPARAMS const p, VTSP_CALLPARAMS *out) {
  memset(out, 0, sizeof(*out));
  // Missing parameters are valid and leave everything zero: no user information, no device text
  // and no key from the area.
  if (p == nullptr) return 0;
  const VTSP_BASTBL *b = G_tsp_bastblp;
  const DWORD bearers = LINEBEARERMODE_VOICE | LINEBEARERMODE_SPEECH | LINEBEARERMODE_DATA;
  if ((p->dwBearerMode & ~bearers) != 0) return LINEERR_INVALBEARERMODE;
  if (p->dwMinRate > 3100 || p->dwMaxRate > 3100) return LINEERR_INVALRATE;
  if (p->dwMediaMode != LINEMEDIAMODE_INTERACTIVEVOICE) return LINEERR_INVALMEDIAMODE;
  if (p->dwAddressMode != LINEADDRESSMODE_ADDRESSID) return LINEERR_INVALADDRESSMODE;
  // Without bridge mode the line has address 0 alone to call on.
  if (b->brigeMode == 0 && p->dwAddressID != 0) return LINEERR_INVALADDRESSID;
  const BYTE *base = (const BYTE *)p;
  // The size limit comes before the copy, because out->uui is a fixed buffer and the size is the
  // caller's.
  if (p->dwUserUserInfoSize > VTSP_UUI_MAX) return LINEERR_USERUSERINFOTOOBIG;
  if (p->dwUserUserInfoSize != 0) {
    // Offsets are the caller's: an area outside the structure is refused.
    if (!Inside(p->dwTotalSize, p->dwUserUserInfoOffset, p->dwUserUserInfoSize)) return LINEERR_INVALCALLPARAMS;
    memcpy(out->uui, base + p->dwUserUserInfoOffset, p->dwUserUserInfoSize);
    out->uuilen = p->dwUserUserInfoSize;
  }
  DWORD size = p->dwDevSpecificSize;
  // One byte cannot hold the two digits that the area must begin with. A size of 0 or an offset of
  // 0 means that no area was given.
  if (size == 1) return LINEERR_INVALCALLPARAMS;
  if (size == 0 || p->dwDevSpecificOffset == 0) return 0;
  if (!Inside(p->dwTotalSize, p->dwDevSpecificOffset, size)) return LINEERR_INVALCALLPARAMS;
  const char *area = (const char *)base + p->dwDevSpecificOffset;
  // The area's size tells how wide its number is: 3 or 7 bytes mean three digits, other sizes two.
  // The text starts at byte 3 in both forms, so after a two-digit number byte 2 is skipped.
  int digits = (size == 3 || size == 7) ? 3 : 2;
  if (dll_ChkNumString(area, digits) != 0) return LINEERR_INVALCALLPARAMS;
  DWORD n = 0;
  for (int i = 0; i < digits; i++) n = n * 10 + (DWORD)(area[i] - '0');
  if (n >= 252) return LINEERR_INVALCALLPARAMS;
  if (size > VTSP_DEVAREA_MAX) return LINEERR_INVALCALLPARAMS;
  out->keyfromarea = true;
  // Maps the area's numbering to keys: 0 to 32 stay, 33 becomes 250, 34 becomes 251, and 35 to 251
  // move down to 33 to 249. The limit of 252 above keeps the results distinct and within 0 to 251.
  out->key = n <= 32 ? n : n == 33 ? 250 : n == 34 ? 251 : n - 2;
  // The text runs from byte 3 to the area's last byte: size - 3 bytes.
  if (size > 3 && area[3] != 0 && area[3] != ' ') {
    // A text that begins with a zero byte or a space counts as absent and leaves devtextlen at 0.
    out->devtextlen = size - 3;
    memcpy(out->devtext, area + 3, out->devtextlen);
  }
  return 0;
}

// A key from the device area wins. Otherwise an 'E' line without an area uses the address ID in
// the modes tested below, and the remaining cases get key 0.
LONG dll_NewCallKey(const VTSP_LINEREF *line, LPLINECALLPARAMS const p, const VTSP_CALLPARAMS *cp, char *key3) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  DWORD key = 0;
  if (cp->keyfromarea) {
    key = cp->key;
  } else if (line->flag == 'E' && p != nullptr && p->dwDevSpecificSize == 0 &&
             (b->tsp_mode == VTSP_MODE_3RDPARTY || (b->tsp_mode == VTSP_MODE_1STPARTY && b->brigeMode == 1))) {
    // The PBX's request carries a key in one byte.
    if (p->dwAddressID > 255) return LINEERR_INVALADDRESSID;
    key = p->dwAddressID;
  }
  // Zero-padded to a fixed width, so 7 gives "007". Three digits and the terminator fill the
  // caller's four bytes exactly.
  snprintf(key3, 4, "%03u", (unsigned)key);
  return 0;
}

namespace {

// LINE_CREATEDIALOGINSTANCE for the new call; TAPI's handle is kept in the
// line entry when it gives one, with the dialog's number on the line.
void CreateDialog(DRV_REQUESTID id, HDRVLINE hdLine, const VTSP_LINEREF *line, DWORD page, DWORD idx) {
  // Without an event procedure there is nobody to ask for a dialog; the call itself goes on
  // without one.
  if (*line->lpfnEventProc == nullptr) return;
  VTSP_DLGINST inst = {};
  // These four values let the dialog's side find the call again: the line by index and flag, the
  // entry by page and position.
  inst.Tblidx = (LONG)line->index;
  inst.Tblflg = (LONG)(BYTE)line->flag;
  inst.Calltbl_no = (LONG)page;
  inst.Calltbl_idx = (LONG)idx;
  WCHAR name[14] = {};
  dll_AsciiToUni(VTSP_UIDLL_NAME, name, sizeof(name));
  TUISPICREATEDIALOGINSTANCEPARAMS params = {};
  params.dwRequestID = id;
  // The number is only provisional. It is stored below if TAPI returns a handle, so a refused
  // dialog does not use one up.
  const DWORD number = *line->dlgInstNo + 1;
  params.hdDlgInst = dll_DlgInstHandle(hdLine, number);
  params.lpszUIDLLName = name;
  params.lpParams = &inst;
  params.dwSize = sizeof(inst);
  (*line->lpfnEventProc)((HTAPILINE)G_tsp_hProvider, nullptr, LINE_CREATEDIALOGINSTANCE, (DWORD_PTR)&params, 0, 0);
  // params was zeroed, so a handle here was put in during the event. Once kept, it makes
  // TSPI_lineMakeCall refuse another call with a dialog on this line.
  if (params.htDlgInst != nullptr) {
    *line->htDlgInst = params.htDlgInst;
    *line->dlgInstNo = number;
  }
}

} // namespace

// Arguments are checked before the lock is taken; then the entry is made, marked and sent under
// it. Success returns the request ID, which tells TAPI that the result follows later, while a
// negative value is final.
LONG TSPIAPI TSPI_lineMakeCall(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, HTAPICALL htCall, LPHDRVCALL lphdCall,
                               LPCWSTR lpszDestAddress, DWORD, LPLINECALLPARAMS const lpCallParams) {
  dll_TraceId(VTSP_TRC_lineMakeCall);
  LONG rc = dll_LineRunning(false);
  if (rc != 0) return rc;
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b->tsp_mode == VTSP_MODE_1STPARTY && lpCallParams != nullptr && lpCallParams->dwUserUserInfoSize != 0)
    return LINEERR_OPERATIONFAILED;
  VTSP_DESTADDR dest = {};
  // A null destination is allowed and sends an empty field, unlike in TSPI_lineDial.
  if (lpszDestAddress != nullptr && (rc = dll_ParseDestAddress(lpszDestAddress, &dest)) != 0) return rc;
  VTSP_CALLPARAMS cp;
  if ((rc = dll_CheckCallParams(lpCallParams, &cp)) != 0) return rc;

  char flag = 0;
  DWORD index = 0;
  if ((rc = dll_ChkhdLine(hdLine, &flag, &index)) != 0) return rc;
  if (flag == 'V') return LINEERR_INVALLINEHANDLE;
  if (flag == 'T' && lpCallParams != nullptr && lpCallParams->dwAddressID != 0 &&
      (b->tsp_mode == VTSP_MODE_3RDPARTY || (b->tsp_mode == VTSP_MODE_1STPARTY && b->brigeMode == 1)))
    return LINEERR_INVALADDRESSID;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  char key[4];
  if ((rc = dll_NewCallKey(&line, lpCallParams, &cp, key)) != 0) return rc;

  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, line.port, INFINITE, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
    return LINEERR_OPERATIONFAILED;
  }
  // Under the lock: two make calls at once must not both find the dialog
  // closed, nor take an entry the receive thread takes meanwhile.
  bool dialog = b->makecalldlgflg == 1;
  VTSP_CALLTBL *page = nullptr;
  VTSP_CALLTBLENTRY *e = nullptr;
  DWORD pg = 0, ix = 0;
  VTSP_CALLHNDL hd = 0;
  // Tested before an entry is taken, so this refusal leaves nothing to free.
  if (dialog && *line.htDlgInst != nullptr) {
    rc = LINEERR_OPERATIONFAILED;
  } else {
    char kind = 0;
    DWORD portidx = 0;
    if (com_dtspMakeCallHndl(line.port, &kind, &portidx, &pg, &ix, &hd, &code, &detail) != 0) {
      DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
      rc = LINEERR_OPERATIONFAILED;
    } else if ((e = dll_CallEntry(&line, pg, ix, &page)) == nullptr) {
      rc = LINEERR_OPERATIONFAILED;
    }
  }
  if (rc == 0) {
    e->htCall = (LONGLONG)(LONG_PTR)htCall;
    memcpy(e->myportno, line.port, 4);
    // The key asked for, so that an event on another key (a call dialled at
    // the telephone) is not taken for this one.
    memcpy(e->key_no, key, 3);
    HDRVCALL hdCall = (HDRVCALL)(LONG_PTR)e->hdCall;
    VTSP_TXTBUILD t;
    // The order of the fields is fixed: key, destination, user information, device text, caller
    // number. Parts not given are still added with length 0, so that later ones keep their place.
    dll_TxtBegin(&t, 15, "MC", line.port, (ULONGLONG)(ULONG_PTR)hdCall);
    dll_TxtKey(&t, key);
    dll_TxtField(&t, dest.dest, dest.destlen);
    dll_TxtField(&t, cp.uui, cp.uuilen);
    dll_TxtField(&t, cp.devtext, cp.devtextlen);
    dll_TxtField(&t, dest.caller, dest.callerlen);
    dll_TxtEnd(&t);
    VTSP_REQREC bin;
    // The record is prepared before the entry is marked or the request counted, so a failure here
    // only needs the entry cleared.
    rc = dll_CallReqPrepare(&t, &bin);
    if (rc == 0) {
      // The entry is marked before sending, so it already names the request by the time an answer
      // can arrive.
      e->dwRequestID = dwRequestID;
      e->callreq_state = PBRQMAKECALL;
      e->dwOldCallStates = e->dwCallStates;
      e->dwCallStates = DRBTSP_MKCALL;
      *lphdCall = hdCall;
      (*line.reqcnt)++;
      int err = dll_SendRecord(&bin);
      if (err != 0) {
        // Takes back the marks and the request count, as no answer will come for a record that was
        // not sent. The entry itself is freed below.
        e->dwRequestID = 0;
        e->callreq_state = PBRQNONE;
        e->dwOldCallStates = e->dwCallStates;
        e->dwCallStates = 0;
        (*line.reqcnt)--;
        DLL_ERRLOG(VTSP_ERR_SOCK_SEND, (DWORD)err, "%s(%d) PORT[%s] REQID[0x%llx] UUIsize[%d] DIAL[%s] Key[%s]",
                   line.port, (unsigned long long)(ULONG_PTR)hdCall, (int)cp.uuilen, dest.dest, key);
        rc = LINEERR_OPERATIONFAILED;
      } else if (dialog) {
        // Opened only after a successful send and still under the lock, so testing and setting the
        // dialog handle cannot interleave with another make call. A dialog that fails to open does
        // not fail the call.
        CreateDialog(dwRequestID, hdLine, &line, pg, ix);
      }
    }
    if (rc != 0) com_callclear(page, ix);
  }
  // The outcome is already decided here, so an unlock error is logged without changing rc.
  if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail) != 0)
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
  return rc == 0 ? (LONG)dwRequestID : rc;
}

namespace {

// Called back with ctx pointing to the VTSP_DESTADDR of TSPI_lineDial. The order differs from
// "MC": the caller number directly follows the destination, and two empty fields close the list.
void FillDial(VTSP_CALLREQ *r, const VTSP_LINEREF *, VTSP_CALLTBLENTRY *, VTSP_TXTBUILD *t) {
  const VTSP_DESTADDR *d = (const VTSP_DESTADDR *)r->ctx;
  dll_TxtField(t, d->dest, d->destlen);
  dll_TxtField(t, d->caller, d->callerlen);
  dll_TxtField(t, nullptr, 0);
  dll_TxtField(t, nullptr, 0);
}

void LogDial(VTSP_CALLREQ *r, const VTSP_CALLTBLENTRY *, char *out, size_t size) {
  snprintf(out, size, " DIAL[%s]", ((const VTSP_DESTADDR *)r->ctx)->dest);
}

// The call states handed over for a dial request, ended by 0. Offering, held and disconnected
// calls are not among them.
const DWORD kDialStates[] = {LINECALLSTATE_ACCEPTED, LINECALLSTATE_DIALTONE,    LINECALLSTATE_DIALING,
                             LINECALLSTATE_RINGBACK, LINECALLSTATE_BUSY,        LINECALLSTATE_SPECIALINFO,
                             LINECALLSTATE_CONNECTED, LINECALLSTATE_PROCEEDING, 0};

} // namespace

LONG TSPIAPI TSPI_lineDial(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPCWSTR lpszDestAddress, DWORD) {
  dll_TraceId(VTSP_TRC_lineDial);
  LONG rc = dll_LineRunning(false);
  if (rc != 0) return rc;
  char flag = 0;
  DWORD index = 0, page = 0, ix = 0;
  if ((rc = dll_ChkhdCall(hdCall, &flag, &index, &page, &ix)) != 0) return rc;
  if (lpszDestAddress == nullptr) return LINEERR_INVALADDRESS;
  VTSP_DESTADDR dest;
  if ((rc = dll_ParseDestAddress(lpszDestAddress, &dest)) != 0) return rc;
  VTSP_CALLREQ r = {};
  r.code = "DL";
  r.reqclass = 11;
  r.pbrq = PBRQDIAL;
  r.states = kDialStates;
  r.vline = false;
  // dest lives on this function's stack, so ctx is valid only until dll_CallRequest returns; the
  // callbacks must not be kept for later use.
  r.ctx = &dest;
  r.fill = FillDial;
  r.logtext = LogDial;
  return dll_CallRequest(dwRequestID, hdCall, &r);
}
