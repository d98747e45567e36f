// The PBX's answers to the call-control requests: each ends TAPI's request
// through the completion rule, and a few also do what the result means for
// the provider's tables: the key the PBX gave the call, a call the request
// created freed after a failure, the park address, the dialog's notice.
#include "call_events.h"

#include "vtsp_dll.h"
#include "vtsp_lock.h"

#include <cstring>

namespace {

// Pending-request kinds the answers expect.
enum : DWORD {
  kAddToConference = 2,
  kAnswer = 3,
  kDial = 8,
  kDrop = 9,
  kHold = 11,
  kMakeCall = 12,
  kPark = 13,
  kPickup = 14,
  kRedirect = 16,
  kRemoveFromConference = 18,
  kSecureCall = 19,
  kSendUserUserInfo = 20,
  kSwapHold = 23,
  kUnhold = 25,
  kUnpark = 26,
};

int Clean() { return G_tsp_rcverrcode == 0 ? 0 : -1; }

BYTE ResultByte() { return G_tsp_ercvbuff[VTSP_RCV_RESULT]; }

// The key number in the answer data: three digits at bytes 19-21. Data
// that stops short of them carries no key, and nothing is stored.
void StoreKey(VTSP_CALLTBLENTRY *e) {
  const BYTE *m = G_tsp_ercvbuff;
  if (G_tsp_ercvlen < VTSP_RCV_DATA + 1 + 3 + 1 || m[VTSP_RCV_DATA] == 0) return;
  for (int i = 0; i < 3; i++)
    if (m[VTSP_RCV_DATA + 1 + i] < '0' || m[VTSP_RCV_DATA + 1 + i] > '9') return;
  memcpy(e->key_no, m + VTSP_RCV_DATA + 1, 3);
}

void DialogFail(DWORD extk_flag, DWORD extk_idx) {
  VTSP_EVLINE L;
  if (rcv_evt_Line(extk_flag, extk_idx, &L)) rcv_evt_DialogNotice(L, VTSP_UIMSG_CALLFAIL);
}

// The completion rule with the key stored on success when key is set.
int Complete(DWORD extk_flag, DWORD extk_idx, DWORD cl_idx, VTSP_CALLTBL *calltblp, DWORD pbrq, const char *opname,
             VTSP_RCV_MAPFN mapfn, bool key) {
  DWORD reqid = 0;
  LONG lResult = 0;
  if (rcv_CallReqTake(extk_flag, extk_idx, cl_idx, calltblp, pbrq, opname, mapfn, &reqid, &lResult) != 0) return -1;
  if (key && ResultByte() == '0') StoreKey(&calltblp->entry[cl_idx]);
  rcv_evt_Complete(reqid, lResult);
  return Clean();
}

int MapAddress(DWORD code, LONG *r) {
  if (code != 1) return 0;
  *r = LINEERR_INVALADDRESS;
  return 1;
}

int MapConferenceFull(DWORD code, LONG *r) {
  if (code != 1) return 0;
  *r = LINEERR_CONFERENCEFULL;
  return 1;
}

int MapPickup(DWORD code, LONG *r) {
  switch (code) {
  case 1: *r = LINEERR_INVALADDRESSID; return 1;
  case 2: *r = LINEERR_INVALGROUPID; return 1;
  case 3: *r = LINEERR_OPERATIONFAILED; return 1;
  default: return 0;
  }
}

int MapAddressIdOrFailed(DWORD code, LONG *r) {
  switch (code) {
  case 1: *r = LINEERR_INVALADDRESSID; return 1;
  case 2: *r = LINEERR_OPERATIONFAILED; return 1;
  default: return 0;
  }
}

int MapPark(DWORD code, LONG *r) {
  switch (code) {
  case 1: *r = LINEERR_RESOURCEUNAVAIL; return 1;
  case 2: *r = LINEERR_OPERATIONFAILED; return 1;
  default: return 0;
  }
}

// Pickup and unpark: the call the request created ends on a failure while it
// still carries the request's marker (kept for TAPI's close when TAPI holds
// it). Once an event moved the call on, the events own it.
int NewCallAnswer(DWORD extk_flag, DWORD extk_idx, DWORD cl_idx, VTSP_CALLTBL *calltblp, DWORD pbrq, DWORD marker,
                  const char *opname, VTSP_RCV_MAPFN mapfn) {
  DWORD reqid = 0;
  LONG lResult = 0;
  if (rcv_CallReqTake(extk_flag, extk_idx, cl_idx, calltblp, pbrq, opname, mapfn, &reqid, &lResult) != 0) return -1;
  BYTE r = ResultByte();
  if (r == '0') StoreKey(&calltblp->entry[cl_idx]);
  else if (r == '1' && calltblp->entry[cl_idx].dwCallStates == marker) rcv_EndFailedCall(calltblp, cl_idx);
  rcv_evt_Complete(reqid, lResult);
  return Clean();
}

} // namespace

extern "C" {

int rcv_MakeCall(DWORD extk_flag, DWORD extk_idx, DWORD cl_idx, VTSP_CALLTBL *calltblp) {
  DWORD reqid = 0;
  LONG lResult = 0;
  if (rcv_CallReqTake(extk_flag, extk_idx, cl_idx, calltblp, kMakeCall, "MakeCall", MapAddress, &reqid, &lResult) != 0)
    return -1;
  VTSP_CALLTBLENTRY *e = &calltblp->entry[cl_idx];
  DWORD noted = e->dwCallStates;
  bool failed_by_offering = com_MakeCallFailedByOffering(e);
  BYTE r = ResultByte();
  if (r == '0') {
    StoreKey(e);
  } else if (r == '1') {
    // Once an event moved the call on, the events own it.
    if (noted == DRBTSP_MKCALL) rcv_EndFailedCall(calltblp, cl_idx);
    DialogFail(extk_flag, extk_idx);
  }
  if (failed_by_offering && calltblp->entry[cl_idx].hdCall != 0) rcv_EndFailedCall(calltblp, cl_idx);
  if (noted == DRBTSP_MKCALL) rcv_evt_Complete(reqid, lResult);
  return Clean();
}

int rcv_Dial(DWORD extk_flag, DWORD extk_idx, DWORD cl_idx, VTSP_CALLTBL *calltblp) {
  DWORD reqid = 0;
  LONG lResult = 0;
  if (rcv_CallReqTake(extk_flag, extk_idx, cl_idx, calltblp, kDial, "Dial", MapAddress, &reqid, &lResult) != 0)
    return -1;
  BYTE r = ResultByte();
  if (r == '0') StoreKey(&calltblp->entry[cl_idx]);
  else if (r == '1') DialogFail(extk_flag, extk_idx);
  rcv_evt_Complete(reqid, lResult);
  return Clean();
}

int rcv_Answer(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) { return Complete(f, i, c, p, kAnswer, "Answer", nullptr, true); }
int rcv_Drop(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) { return Complete(f, i, c, p, kDrop, "Drop", nullptr, false); }
int rcv_Hold(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) { return Complete(f, i, c, p, kHold, "Hold", nullptr, false); }
int rcv_Redirect(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) {
  return Complete(f, i, c, p, kRedirect, "Redirect", nullptr, false);
}
int rcv_SecureCall(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) {
  return Complete(f, i, c, p, kSecureCall, "SecureCall", nullptr, false);
}
int rcv_SwapHold(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) {
  return Complete(f, i, c, p, kSwapHold, "SwapHold", nullptr, false);
}
int rcv_Unhold(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) { return Complete(f, i, c, p, kUnhold, "Unhold", nullptr, false); }
int rcv_AddToConference(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) {
  return Complete(f, i, c, p, kAddToConference, "AddToConference", MapConferenceFull, false);
}
int rcv_RemoveFromConference(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) {
  return Complete(f, i, c, p, kRemoveFromConference, "RemoveFromConference", nullptr, false);
}
int rcv_SendUserUserInfo(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) {
  return Complete(f, i, c, p, kSendUserUserInfo, "SendUserUserInfo", nullptr, false);
}
int rcv_Pickup(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) {
  return NewCallAnswer(f, i, c, p, kPickup, DRBTSP_PKUP, "Pickup", MapPickup);
}
int rcv_Unpark(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) {
  return NewCallAnswer(f, i, c, p, kUnpark, DRBTSP_UPARK, "Unpark", MapAddressIdOrFailed);
}

int rcv_Park(DWORD extk_flag, DWORD extk_idx, DWORD cl_idx, VTSP_CALLTBL *calltblp) {
  DWORD reqid = 0;
  LONG lResult = 0;
  if (rcv_CallReqTake(extk_flag, extk_idx, cl_idx, calltblp, kPark, "Park", MapPark, &reqid, &lResult) != 0) return -1;
  VTSP_CALLTBLENTRY *e = &calltblp->entry[cl_idx];
  const BYTE *m = G_tsp_ercvbuff;
  BYTE r = ResultByte();
  DWORD len = m[VTSP_RCV_DATA];
  if (r == '0' && len != 0 && e->lpNonDirAddress != nullptr) {
    LPVARSTRING v = e->lpNonDirAddress;
    v->dwNeededSize = 30;
    if (v->dwTotalSize >= 30) {
      v->dwUsedSize = 30;
      v->dwStringFormat = STRINGFORMAT_UNICODE;
      v->dwStringSize = 6;
      v->dwStringOffset = 24;
      // Two characters and the terminator fill the 6 bytes: a longer park
      // number is cut, never written past them, and only bytes the message
      // holds are read.
      char text[3] = {};
      DWORD avail = G_tsp_ercvlen > VTSP_RCV_DATA + 2 ? G_tsp_ercvlen - (VTSP_RCV_DATA + 2) : 0;
      DWORD n = len < 2 ? len : 2;
      if (n > avail) n = avail;
      memcpy(text, m + VTSP_RCV_DATA + 1, n);
      WCHAR wide[3] = {};
      dll_AsciiToUni(text, wide, sizeof(wide));
      memcpy((BYTE *)v + 24, wide, sizeof(wide));
    }
  } else if (r == '1') {
    e->lpNonDirAddress = nullptr;
  }
  rcv_evt_Complete(reqid, lResult);
  return Clean();
}

int rcv_Forward(DWORD reqid) {
  const BYTE *m = G_tsp_ercvbuff;
  const VTSP_BASTBL *b = G_tsp_bastblp;
  char letter = (char)m[VTSP_RCV_PORT];
  DWORD n = 0;
  bool digits = true;
  for (int i = 1; i < 4; i++) {
    BYTE c = m[VTSP_RCV_PORT + i];
    if (c < '0' || c > '9') digits = false;
    else n = n * 10 + (DWORD)(c - '0');
  }
  // An answer whose port names no line still ends TAPI's request, failed:
  // nothing else would, and the request would stay open for good.
  if (letter != 'E' && letter != 'T') {
    rcv_SetErr(VTSP_ERR_STS_INFORMATION, 0, "%s %d  rcv_Forward ASSORTMENT CODE=%c ", __FILE__, __LINE__, letter);
    rcv_evt_Complete(reqid, LINEERR_OPERATIONFAILED);
    return -1;
  }
  // Only rows that exist: a port number the tables do not have is logged.
  DWORD kind = 0, row = 0;
  if (digits && n >= 1 && letter == 'E' && n <= b->ext_portnum) kind = VTSP_EXTK_EXT, row = n - 1;
  else if (digits && letter == 'E' && n > b->ext_portnum && n - b->ext_portnum <= b->vext_portnum)
    kind = VTSP_EXTK_VEXT, row = n - b->ext_portnum - 1;
  else if (digits && n >= 1 && letter == 'T' && n <= b->trk_portnum) kind = VTSP_EXTK_TRK, row = n - 1;
  const char *port = kind != 0 ? rcv_LinePort(kind, row) : nullptr;
  if (port == nullptr) {
    rcv_SetErr(VTSP_ERR_RCV_PORT, n, "%s %d  rcv_Forward PORT=%.4s ", __FILE__, __LINE__, (const char *)m + VTSP_RCV_PORT);
    rcv_evt_Complete(reqid, LINEERR_OPERATIONFAILED);
    return -1;
  }
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, port, VTSP_LOCKWAIT_INFINITE, &c, &d) != 0) {
    rcv_SetErr(c, d, "%s %d  com_ShiteiSemLock reqid=%d  TABLE NAME=%s%s ", __FILE__, __LINE__, (int)reqid,
               VTSP_LOCK_LINE, port);
    return -1;
  }
  LONG *count = rcv_LineReqCount(kind, row);
  if (count != nullptr && *count > 0) (*count)--;
  LONG lResult = rcv_AnswerResult("Forward", MapAddressIdOrFailed);
  // A forwarding TAPI ended when the line closed is not completed again.
  if (rcv_LineHoldsRequest(kind, row, reqid)) rcv_evt_Complete(reqid, lResult);
  if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d) != 0) {
    rcv_SetErr(c, d, "%s %d  com_ShiteiSemUnLock reqid=%d  TABLE NAME=%s%s ", __FILE__, __LINE__, (int)reqid,
               VTSP_LOCK_LINE, port);
    return -1;
  }
  return Clean();
}

} // extern "C"
