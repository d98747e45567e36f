// Dispatch of the PBX's answers: request-ID answers straight to their
// handler, call-bound answers to the handler of their code under the lock
// of the call's line, and the completion rule the call-bound handlers share.
#include "vtsp_rcv.h"

#include "transfer_calls.h"

#include "vtsp_errlog.h"
#include "vtsp_lock.h"
#include "vtsp_port.h"
#include "vtsp_tables.h"

#include <cstdio>
#include <cstring>

// Answers whose identifier is TAPI's request ID, or a completion ID for "UC", are looked up here
// first by rcv_CommandOuto_rc. No length goes to rcv_FindRow, so the row with the empty code has
// to stay last. "BI" is also in VTSP_RCODE_CALL, and the identifier in the answer decides which of
// the two rows runs. "UC" and "31" run with the completion table locked.
VTSP_RCODE_REQROW VTSP_RCODE_REQ[] = {
    {"UC", "rcv_UncompleteCall", rcv_UncompleteCall},
    {"PT", "rcv_PathThrough", rcv_PathThrough},
    {"FR", "rcv_Forward", rcv_Forward},
    {"LR", "rcv_LineReset", rcv_LineReset},
    {"TS", "rcv_TrunkStartControl", rcv_TrunkStartControl},
    {"TE", "rcv_TrunkEndControl", rcv_TrunkEndControl},
    {"TO", "rcv_TrunkOfferingTimer", rcv_TrunkOfferingTimer},
    {"BI", "rcv_BreakInNew", rcv_BreakInNew},
    {"22", "rcv_PhoneButtonCtl", rcv_PhoneButtonCtl},
    {"23", "rcv_PhoneSetLamp", rcv_PhoneSetLamp},
    {"24", "rcv_PhoneSetDisplay", rcv_PhoneSetDisplay},
    {"25", "rcv_PhoneSetVolume", rcv_PhoneSetVolume},
    {"26", "rcv_PhoneSetRing", rcv_PhoneSetRing},
    {"27", "rcv_PhoneStartEnd", rcv_PhoneStartEnd},
    {"28", "rcv_PhoneFilter", rcv_PhoneFilter},
    {"29", "rcv_ACDLogin", rcv_ACDLogin},
    {"2A", "rcv_ACDSetStatus", rcv_ACDSetStatus},
    {"2B", "rcv_ACDPasswdChange", rcv_ACDPasswdChange},
    {"2C", "rcv_LineStartEnd", rcv_LineStartEnd},
    {"2E", "rcv_MonitorExt", rcv_MonitorExt},
    {"2F", "rcv_EmergencyCall", rcv_EmergencyCall},
    {"30", "rcv_CallMonitor", rcv_CallMonitor},
    {"31", "rcv_FS2Paging", rcv_FS2Paging},
    {"35", "rcv_PhoneSetButtonInfo", rcv_PhoneSetButtonInfo},
    {"36", "rcv_PhoneDisplayControl", rcv_PhoneDisplayControl},
    {"38", "rcv_PhoneGenerateTone", rcv_PhoneGenerateTone},
    {"39", "rcv_PhoneLampControl", rcv_PhoneLampControl},
    {"3A", "rcv_PhoneSetHookSwitch", rcv_PhoneSetHookSwitch},
    {"3B", "rcv_ADARec", rcv_ADARec},
    {"3C", "rcv_ADAPlay", rcv_ADAPlay},
    {"3E", "rcv_MWLampControl", rcv_MWLampControl},
    {"40", "rcv_PickupEx", rcv_PickupEx},
    {"41", "rcv_UnparkEx", rcv_UnparkEx},
    {"", nullptr, nullptr},
};

// Handlers for answers whose identifier is a call handle; rcv_CommandOuto_rc holds the line's lock
// while they run. Apart from "BI", a code placed in VTSP_RCODE_REQ as well would never get here,
// because that table is searched first. "3F" shares its handler with "MC".
VTSP_RCODE_CALLROW VTSP_RCODE_CALL[] = {
    {"AC", "rcv_AddToConference", rcv_AddToConference},
    {"AN", "rcv_Answer", rcv_Answer},
    {"BT", "rcv_BlindTransfer", rcv_BlindTransfer},
    {"CC", "rcv_CompleteCall", rcv_CompleteCall},
    {"CT", "rcv_CompleteTransfer", rcv_CompleteTransfer},
    {"CN", "rcv_Conference", rcv_Conference},
    {"DL", "rcv_Dial", rcv_Dial},
    {"DR", "rcv_Drop", rcv_Drop},
    {"HL", "rcv_Hold", rcv_Hold},
    {"MC", "rcv_MakeCall", rcv_MakeCall},
    {"PR", "rcv_Park", rcv_Park},
    {"PK", "rcv_Pickup", rcv_Pickup},
    {"PC", "rcv_PrepareAddToConference", rcv_PrepareAddToConference},
    {"RD", "rcv_Redirect", rcv_Redirect},
    {"RF", "rcv_RemoveFromConference", rcv_RemoveFromConference},
    {"SC", "rcv_SecureCall", rcv_SecureCall},
    {"SU", "rcv_SendUserUserInfo", rcv_SendUserUserInfo},
    {"CF", "rcv_SetupConference", rcv_SetupConference},
    {"ST", "rcv_SetupTransfer", rcv_SetupTransfer},
    {"SH", "rcv_SwapHold", rcv_SwapHold},
    {"UH", "rcv_Unhold", rcv_Unhold},
    {"UP", "rcv_Unpark", rcv_Unpark},
    {"3D", "rcv_SetupTransferEX", rcv_SetupTransferEX},
    {"3F", "rcv_MakeCall", rcv_MakeCall},
    {"GP", "rcv_GMPlay", rcv_GMPlay},
    {"GS", "rcv_GMStopPlay", rcv_GMStopPlay},
    {"BI", "rcv_BreakIn", rcv_BreakIn},
    {"20", "rcv_SetCallTreatment", rcv_SetCallTreatment},
    {"21", "rcv_SetTerminal", rcv_SetTerminal},
    {"32", "rcv_GMRecord", rcv_GMRecord},
    {"33", "rcv_GMStopRec", rcv_GMStopRec},
    {"", nullptr, nullptr},
};

// Digit, tone and media commands, searched only for answers that are not of kind VTSP_ANSKIND_R.
// The time-out handler keeps the same six codes in kCommandCodes, since commands do not count as a
// line's unanswered request; a new code belongs in both places.
VTSP_RCODE_CALLROW VTSP_CCODE[] = {
    {"GA", "rcv_GatherDigits", rcv_GatherDigits},
    {"GD", "rcv_GenerateDigits", rcv_GenerateDigits},
    {"GT", "rcv_GenerateTone", rcv_GenerateTone},
    {"MD", "rcv_MonitorDigits", rcv_MonitorDigits},
    {"05", "rcv_MonitorMedia", rcv_MonitorMedia},
    {"06", "rcv_MonitorTones", rcv_MonitorTones},
    {"", nullptr, nullptr},
};

namespace {

// A code whose handler has not been built yet: logged, and the answer is
// dropped without a completion.
int Unhandled(char kind, const char *code, const char *name) {
  rcv_SetErr(VTSP_ERR_RCV_CODE, 0, "%s %d  UNHANDLED CODE=%c%.2s %s ", __FILE__, __LINE__, kind, code, name);
  return -1;
}

// A row without a handler gives -1 like a failed handler, and the callers clear the outstanding
// request in both cases.
int CallReqRow(const VTSP_RCODE_REQROW *row, DWORD reqid) {
  if (row->fn == nullptr) return Unhandled('r', row->code, row->name);
  return row->fn(reqid);
}

// Runs the handler for the code in the receive buffer, with the line's lock already held by
// rcv_CommandOuto_rc. The kind letter serves only the error records; the table passed in decides
// which codes are known.
int CallDet(VTSP_RCODE_CALLROW *table, char kind, DWORD extk_flag, DWORD extk_idx, DWORD cl_idx,
            VTSP_CALLTBL *calltblp) {
  // The pointer stays null for a missing page or an index past the page's end, and both clean-up
  // steps below test it. The handler still receives the raw page and index, so it has to check
  // them itself, as rcv_CallReqTake does.
  VTSP_CALLTBLENTRY *e = calltblp != nullptr && cl_idx < VTSP_CALLTBL_ENTRIES ? &calltblp->entry[cl_idx] : nullptr;
  // A closed line takes no completion; the entry keeps its pending request,
  // for a call that goes on. One the PBX has ended, kept only for a drop
  // TAPI can no longer send, hears nothing more after this answer: its
  // wait ends here, and the entry with it.
  if (rcv_LineState(extk_flag, extk_idx) == 1) {
    if (e != nullptr && e->hdCall != 0 && com_CallKeptForDrop(e) && e->htCall == 0) com_callclear(calltblp, cl_idx);
    // No handler runs here, so neither the entry's request nor the line's count changes. The
    // result is still 0, because an answer for a closed line is not an error.
    return 0;
  }
  const BYTE *code = G_tsp_ercvbuff + VTSP_RCV_CODE;
  VTSP_RCODE_CALLROW *row = rcv_FindRow(table, code);
  if (row == nullptr) {
    rcv_SetErr(VTSP_ERR_RCV_CODE, 0, "%s %d  ASSORTMENT CODE=%c%.2s ", __FILE__, __LINE__, kind, (const char *)code);
    return -1;
  }
  if (row->fn == nullptr) return Unhandled(kind, row->code, row->name);
  const int rc = row->fn(extk_flag, extk_idx, cl_idx, calltblp);
  // This is tested only after the handler, which may just have ended the request the entry was
  // kept for. The handler's result is saved first, so freeing the entry does not alter what the
  // caller sees.
  if (e != nullptr && com_KeptCallLetGo(e)) com_callclear(calltblp, cl_idx);
  return rc;
}

} // namespace

// Identifier, code and port are reset together because rcv_Event_TimeOut reads all three to choose
// its path; a leftover code or port would describe a request that is over.
void rcv_ClearOutstanding() {
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return;
  b->tspRequestID = VTSP_REQID_NONE;
  memset(b->req_code, 0, sizeof(b->req_code));
  memset(b->req_port, 0, sizeof(b->req_port));
}

// Also the range check for the line helpers below: they index the tables only after this returned
// a port. With an ext_portnum of 40, row 39 gives its port and row 40 gives null. The pointer
// leads into the table itself, not to a copy.
const char *rcv_LinePort(DWORD extk_flag, DWORD extk_idx) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return nullptr;
  switch (extk_flag) {
  case VTSP_EXTK_EXT:
    return G_tsp_exttblp != nullptr && extk_idx < b->ext_portnum ? G_tsp_exttblp[extk_idx].port : nullptr;
  case VTSP_EXTK_TRK:
    return G_tsp_trktblp != nullptr && extk_idx < b->trk_portnum ? G_tsp_trktblp[extk_idx].port : nullptr;
  case VTSP_EXTK_VEXT:
    return G_tsp_vexttblp != nullptr && extk_idx < b->vext_portnum ? G_tsp_vexttblp[extk_idx].port : nullptr;
  default:
    return nullptr;
  }
}

// A line that does not exist reads as state 0. The default branch can only mean VTSP_EXTK_VEXT,
// since rcv_LinePort has already turned other kinds away.
DWORD rcv_LineState(DWORD extk_flag, DWORD extk_idx) {
  if (rcv_LinePort(extk_flag, extk_idx) == nullptr) return 0;
  switch (extk_flag) {
  case VTSP_EXTK_EXT:
    return G_tsp_exttblp[extk_idx].line_state;
  case VTSP_EXTK_TRK:
    return G_tsp_trktblp[extk_idx].line_state;
  default:
    return G_tsp_vexttblp[extk_idx].line_state;
  }
}

// Hands out the counter itself, so callers change it in place and should hold the line's lock.
// Null means there is no such line and has to be tested before use.
LONG *rcv_LineReqCount(DWORD extk_flag, DWORD extk_idx) {
  if (rcv_LinePort(extk_flag, extk_idx) == nullptr) return nullptr;
  switch (extk_flag) {
  case VTSP_EXTK_EXT:
    return &G_tsp_exttblp[extk_idx].pbx_reqcntE;
  case VTSP_EXTK_TRK:
    return &G_tsp_trktblp[extk_idx].pbx_reqcntT;
  default:
    return &G_tsp_vexttblp[extk_idx].pbx_reqcntV;
  }
}

// Tells whether TAPI still waits for the request, by comparing it with the ID stored when the line
// closed. With 100 stored, request 100 gives false and 101 gives true, which relies on IDs being
// handed out in rising order. An unknown line gives true, so the request still gets completed.
bool rcv_LineHoldsRequest(DWORD extk_flag, DWORD extk_idx, DWORD reqid) {
  if (rcv_LinePort(extk_flag, extk_idx) == nullptr) return true;
  DWORD closed = 0;
  switch (extk_flag) {
  case VTSP_EXTK_EXT:
    closed = G_tsp_exttblp[extk_idx].closed_reqidE;
    break;
  case VTSP_EXTK_TRK:
    closed = G_tsp_trktblp[extk_idx].closed_reqidT;
    break;
  default:
    closed = G_tsp_vexttblp[extk_idx].closed_reqidV;
  }
  return reqid > closed;
}

// Turns the result byte and the three-digit PBX error into a TAPI result. A '0' is success, and a
// byte other than '0' or '1' is recorded and fails. The mapping function may be null; it is asked
// only about codes not settled here, and a nonzero return means it supplied the result.
LONG rcv_AnswerResult(const char *opname, VTSP_RCV_MAPFN mapfn) {
  const BYTE *m = G_tsp_ercvbuff;
  BYTE result = m[VTSP_RCV_RESULT];
  if (result == '0') return 0;
  if (result != '1') {
    rcv_SetErr(VTSP_ERR_RCV_RESULT, result, "%s %d  %s RESULT CODE=0x%x ", __FILE__, __LINE__, opname,
               (unsigned)result);
    return LINEERR_OPERATIONFAILED;
  }
  DWORD pbxcode = 0;
  bool digits = true;
  // "254" builds up as 2, 25, 254. A character that is not a digit is skipped but clears the flag,
  // so "2A5" ends as 25, bypasses every mapping and is recorded as 025.
  for (int i = 0; i < 3; i++) {
    BYTE c = m[VTSP_RCV_ERROR + i];
    if (c < '0' || c > '9') digits = false;
    else pbxcode = pbxcode * 10 + (DWORD)(c - '0');
  }
  if (digits && (pbxcode == 0 || pbxcode == 254)) return LINEERR_OPERATIONFAILED;
  if (digits && pbxcode == 255) return LINEERR_OPERATIONUNAVAIL;
  LONG mapped = 0;
  if (digits && mapfn != nullptr && mapfn(pbxcode, &mapped) != 0) return mapped;
  rcv_SetErr(VTSP_ERR_RCV_PBXCODE, pbxcode, "%s %d  %s ERROR CODE=%03u ", __FILE__, __LINE__, opname,
             (unsigned)pbxcode);
  return LINEERR_OPERATIONFAILED;
}

// Lowers the count for an answer whose request has already left the entry. If an ID or a state is
// still there, it belongs to another request whose own answer will lower the count, so nothing is
// touched.
void rcv_AnswerOfEndedRequest(DWORD extk_flag, DWORD extk_idx, const VTSP_CALLTBLENTRY *e) {
  if (e->dwRequestID != 0 || e->callreq_state != PBRQNONE) return;
  LONG *count = rcv_LineReqCount(extk_flag, extk_idx);
  if (count != nullptr && *count > 0) (*count)--;
}

// Shared first step of the call-bound handlers: it takes the request off the entry, lowers the
// line's count and works out the result. On -1 the two outputs are not set and the handler must
// not complete anything. On 0 a *reqid of zero means that there is nothing to complete.
int rcv_CallReqTake(DWORD extk_flag, DWORD extk_idx, DWORD cl_idx, VTSP_CALLTBL *calltblp, DWORD pbrq,
                    const char *opname, VTSP_RCV_MAPFN mapfn, DWORD *reqid, LONG *lResult) {
  if (calltblp == nullptr || cl_idx >= VTSP_CALLTBL_ENTRIES) {
    rcv_SetErr(VTSP_ERR_RCV_REQID, cl_idx, "%s %d  %s ENTRY=%u ", __FILE__, __LINE__, opname, (unsigned)cl_idx);
    return -1;
  }
  VTSP_CALLTBLENTRY *e = &calltblp->entry[cl_idx];
  // The done mark is masked out, so a request that was already completed still matches its own
  // answer and gets its wait ended.
  if ((e->callreq_state & ~VTSP_PBRQ_DONE) != pbrq) {
    rcv_SetErr(VTSP_ERR_STS_INFORMATION, e->callreq_state, "%s %d  %s STATE=%d ", __FILE__, __LINE__, opname,
               (int)e->callreq_state);
    rcv_AnswerOfEndedRequest(extk_flag, extk_idx, e);
    return -1;
  }
  // A request TAPI has the end of already (it ended it at the line's
  // close) only stops waiting: there is nothing to complete.
  *reqid = (e->callreq_state & VTSP_PBRQ_DONE) != 0 ? 0 : e->dwRequestID;
  // The ID was copied out above, because the entry is emptied here before the handler completes
  // the request.
  e->dwRequestID = 0;
  e->callreq_state = PBRQNONE;
  LONG *count = rcv_LineReqCount(extk_flag, extk_idx);
  if (count != nullptr && *count > 0) (*count)--;
  *lResult = rcv_AnswerResult(opname, mapfn);
  return 0;
}

int rcv_CommandOuto_r_det(DWORD extk_flag, DWORD extk_idx, DWORD cl_idx, VTSP_CALLTBL *calltblp) {
  return CallDet(VTSP_RCODE_CALL, 'r', extk_flag, extk_idx, cl_idx, calltblp);
}

int rcv_CommandOuto_c_det(DWORD extk_flag, DWORD extk_idx, DWORD cl_idx, VTSP_CALLTBL *calltblp) {
  return CallDet(VTSP_CCODE, 'c', extk_flag, extk_idx, cl_idx, calltblp);
}

// Request-ID codes go straight to their handler; everything else is treated as a call handle and
// checked against the line's port before its handler runs under the line's lock. The outstanding
// request is cleared once a handler has been tried, even if it failed, while the early error
// returns leave it standing.
int rcv_CommandOuto_rc(DWORD kind) {
  const BYTE *m = G_tsp_ercvbuff;
  DWORD reqid = com_GetLE32(m + VTSP_RCV_REQID);
  if (reqid == 0) return 0;
  const BYTE *code = m + VTSP_RCV_CODE;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;

  if (kind == VTSP_ANSKIND_R) {
    VTSP_RCODE_REQROW *row = rcv_FindRow(VTSP_RCODE_REQ, code);
    // A paging's answer clears the line, whose failed complete requests
    // free their completion entries: "COMPTBL" comes before "LINE".
    if (row != nullptr && (rcv_SameCode("UC", code) || rcv_SameCode("31", code))) {
      if (com_ShiteiSemLock(VTSP_LOCK_COMPTBL, "", VTSP_LOCKWAIT_INFINITE, &c, &d) != 0) {
        rcv_SetErr(c, d, "%s %d  com_ShiteiSemLock TABLE NAME=%s ", __FILE__, __LINE__, VTSP_LOCK_COMPTBL);
        return -1;
      }
      int rc = CallReqRow(row, reqid);
      // Cleared before the unlock, so a failing unlock cannot leave an answered request
      // outstanding.
      rcv_ClearOutstanding();
      if (com_ShiteiSemUnLock(VTSP_LOCK_COMPTBL, "", &c, &d) != 0) {
        rcv_SetErr(c, d, "%s %d  com_ShiteiSemUnLock TABLE NAME=%s ", __FILE__, __LINE__, VTSP_LOCK_COMPTBL);
        return -1;
      }
      return rc;
    }
    if (row != nullptr && rcv_SameCode("BI", code)) {
      // A break-in on a call carries the call handle; one without a call
      // carries TAPI's request ID.
      char bk = 0;
      DWORD brow = 0, bpage = 0;
      // Only the existence of the page matters here, so no entry index is asked for.
      if (com_dtspDecompoCallHndl(reqid, &bk, &brow, &bpage, nullptr, &c, &d) != 0 ||
          com_dtspCallPage(com_dtspLineChain(bk, brow), bpage) == nullptr) {
        // Failing to read the identifier as a call handle is normal for a break-in without a call,
        // so the receive error is reset before the handler runs.
        G_tsp_rcverrcode = 0;
        G_tsp_rcverrdetail = 0;
        int rc = CallReqRow(row, reqid);
        rcv_ClearOutstanding();
        return rc;
      }
      // With the row dropped, the code below handles the answer as call-bound and finds "BI" again
      // in VTSP_RCODE_CALL.
      row = nullptr;
    }
    if (row != nullptr) {
      int rc = CallReqRow(row, reqid);
      rcv_ClearOutstanding();
      return rc;
    }
  }

  // Call-bound: the request ID is the handle of the call.
  char letter = 0;
  DWORD row = 0, page = 0, index = 0;
  if (com_dtspDecompoCallHndl(reqid, &letter, &row, &page, &index, &c, &d) != 0) {
    char text[64];
    snprintf(text, sizeof(text), "com_dtspDecompoCallHndl");
    com_dtspErrLog(c, d, text);
    rcv_SetErr(VTSP_ERR_RCV_REQID, reqid, "%s %d  rcv_CommandOuto_rc tsp_reqid=%d ", __FILE__, __LINE__, (int)reqid);
    return -1;
  }
  DWORD flag = letter == 'E' ? VTSP_EXTK_EXT : letter == 'T' ? VTSP_EXTK_TRK : letter == 'V' ? VTSP_EXTK_VEXT : 0;
  const char *port = rcv_LinePort(flag, row);
  if (port == nullptr) {
    rcv_SetErr(VTSP_ERR_RCV_REQID, reqid, "%s %d  tsp_reqid=%d ", __FILE__, __LINE__, (int)reqid);
    return -1;
  }
  // The answer must name the same four-character port as the line its handle leads to; otherwise
  // it could complete a request on the wrong call.
  if (memcmp(m + VTSP_RCV_PORT, port, 4) != 0) {
    rcv_SetErr(VTSP_ERR_RCV_PORT, reqid, "%s %d  PBXPORT=%.4s TSPPORT=%s", __FILE__, __LINE__,
               (const char *)(m + VTSP_RCV_PORT), port);
    return -1;
  }
  VTSP_CALLTBL *calltblp = com_dtspCallPage(com_dtspLineChain(letter, row), page);
  if (calltblp == nullptr) {
    rcv_SetErr(VTSP_ERR_RCV_REQID, reqid, "%s %d  rcv_calltbl_addrget hdCall=0x%08x ", __FILE__, __LINE__,
               (unsigned)reqid);
    return -1;
  }
  const bool cmptbl = kind == VTSP_ANSKIND_R && rcv_CmpTblAnswer(code);  // "COMPTBL" comes before "LINE"
  if (cmptbl && !rcv_CmpTblTake()) return -1;
  // If this lock fails, the completion table taken just before must be given back, or later users
  // of it would wait.
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, port, VTSP_LOCKWAIT_INFINITE, &c, &d) != 0) {
    rcv_SetErr(c, d, "%s %d  com_ShiteiSemLock tsp_reqid=%d  TABLE NAME=%s%s ", __FILE__, __LINE__, (int)reqid,
               VTSP_LOCK_LINE, port);
    if (cmptbl) rcv_CmpTblGive();
    return -1;
  }
  int rc = kind == VTSP_ANSKIND_R ? rcv_CommandOuto_r_det(flag, row, index, calltblp)
                                  : rcv_CommandOuto_c_det(flag, row, index, calltblp);
  rcv_ClearOutstanding();
  if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d) != 0) {
    rcv_SetErr(c, d, "%s %d  com_ShiteiSemUnLock tsp_reqid=%d  TABLE NAME=%s%s ", __FILE__, __LINE__, (int)reqid,
               VTSP_LOCK_LINE, port);
    // Only the result changes here; returning at once would skip giving back the completion table
    // below.
    rc = -1;
  }
  if (cmptbl) rcv_CmpTblGive();
  return rc;
}
