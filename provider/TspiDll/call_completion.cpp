// Call completion: the complete request ("CC"), which registers a camp-on,
// call-back or message completion in the completion table under the ID
// TAPI cancels it by, and the uncomplete request ("UC"). The completion
// table's lock is always taken before the line's and given back on every
// return once taken.
#include <cstdio>
#include <cstring>

#include "vtsp_callreq.h"
#include "vtsp_lock.h"
#include "vtsp_provider.h"
#include "vtsp_traceid.h"

namespace {

// The completion ID of an intrusion, which the table never holds.
constexpr DWORD kIntrudeID = 99999;

// The call states in which a completion may be requested; 0 ends the list.
const DWORD kCompletable[] = {LINECALLSTATE_RINGBACK, LINECALLSTATE_BUSY, LINECALLSTATE_PROCEEDING, 0};

// Without a table the size is 0, so a complete request finds no free entry and every completion ID
// is out of range for a cancel.
DWORD TableSize() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  return G_tsp_cmptblp == nullptr ? 0 : b->ext_portnum + b->MessageWaitingMAX;
}

// False means the lock is not held, and the caller must return without UnlockTable.
bool LockTable() {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_COMPTBL, "", INFINITE, &code, &detail) == 0) return true;
  DLL_ERRLOG(code, detail, "%s(%d) [CMP-TBL]");
  return false;
}

// A failure is logged only; the result of the request stands.
void UnlockTable() {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_ShiteiSemUnLock(VTSP_LOCK_COMPTBL, "", &code, &detail) != 0) DLL_ERRLOG(code, detail, "%s(%d) [CMP-TBL]");
}

// Call-back ('0') and camp-on ('1') are limited to one per extension, kept in cmp_reqid. Intrusion
// and message completion do not touch that field.
bool PerExtension(char mode) { return mode == '0' || mode == '1'; }

// The complete request once "COMPTBL" (when the mode needs it) is held.
LONG Complete(DRV_REQUESTID id, HDRVCALL hdCall, LPDWORD lpdwCompletionID, char mode, DWORD cid, VTSP_CMPTBL *slot) {
  char flag = 0;
  DWORD index = 0, page = 0, ix = 0;
  LONG rc = dll_ChkhdCall(hdCall, &flag, &index, &page, &ix);
  if (rc != 0) return rc;
  if (flag != 'E') return LINEERR_OPERATIONUNAVAIL;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  if (!dll_LockLine(&line)) return LINEERR_OPERATIONFAILED;
  VTSP_CALLTBLENTRY *e = dll_CallEntry(&line, page, ix, nullptr);
  // Tested under the line's lock, which is kept until cmp_reqid is set below, so two requests on
  // one extension cannot both pass.
  if (PerExtension(mode) && line.ext->cmp_reqid != 0) rc = LINEERR_COMPLETIONOVERRUN;
  if (rc == 0) rc = dll_CheckCallEntry(e, hdCall, kCompletable);
  VTSP_REQREC bin;
  if (rc == 0) {
    VTSP_TXTBUILD t;
    dll_TxtBegin(&t, 4, "CC", line.port, (ULONGLONG)(ULONG_PTR)hdCall);
    dll_TxtField(&t, &mode, 1);
    dll_TxtField(&t, e->dsportno, 4);
    dll_TxtField(&t, nullptr, 0);
    dll_TxtField(&t, nullptr, 0);
    dll_TxtEnd(&t);
    // Prepared before the call entry is changed, so a failure here leaves nothing to undo.
    rc = dll_CallReqPrepare(&t, &bin);
  }
  if (rc == 0) {
    // The entry is marked before the record goes out, so the request is already noted when its
    // answer arrives. A failed send takes the marks and the count back.
    e->dwRequestID = id;
    e->callreq_state = PBRQCOMPLETECALL;
    (*line.reqcnt)++;
    dll_LineReqSent(id);
    int err = dll_SendRecord(&bin);
    if (err != 0) {
      e->dwRequestID = 0;
      e->callreq_state = PBRQNONE;
      (*line.reqcnt)--;
      DLL_ERRLOG(VTSP_ERR_SOCK_SEND, (DWORD)err, "%s(%d) PORT[%s] REQID[0x%llx] MODE[%c] DEST[%.4s]", line.port,
                 (unsigned long long)(ULONG_PTR)hdCall, mode, e->dsportno);
      rc = LINEERR_OPERATIONFAILED;
    } else {
      // The answer looks the entry up under "COMPTBL", which is still held.
      if (slot != nullptr) com_CompletionFill(slot, cid, id, index, mode, e->dsportno);
      // Written only after a successful send; on an error the caller's variable keeps its value.
      if (lpdwCompletionID != nullptr) *lpdwCompletionID = cid;
      // Holds the completion ID, not the TAPI request ID. TSPI_lineUncompleteCall compares it with
      // the ID it is asked to cancel.
      if (PerExtension(mode)) line.ext->cmp_reqid = cid;
    }
  }
  dll_UnlockLine(&line);
  return rc;
}

} // namespace

// Returns the request ID once the record is sent, or a LINEERR code.
LONG TSPIAPI TSPI_lineCompleteCall(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPDWORD lpdwCompletionID,
                                   DWORD dwCompletionMode, DWORD) {
  dll_TraceId(VTSP_TRC_lineCompleteCall);
  LONG rc = dll_LineRunning(false);
  if (rc != 0) return rc;
  char mode = 0;
  switch (dwCompletionMode) {
  case LINECALLCOMPLMODE_CAMPON: mode = '1'; break;
  case LINECALLCOMPLMODE_CALLBACK: mode = '0'; break;
  case LINECALLCOMPLMODE_INTRUDE: mode = '2'; break;
  case LINECALLCOMPLMODE_MESSAGE: mode = '3'; break;
  default: return LINEERR_INVALCALLCOMPLMODE;
  }
  // An intrusion takes no table entry, so the table's lock is not needed.
  if (mode == '2') {
    rc = Complete(dwRequestID, hdCall, lpdwCompletionID, mode, kIntrudeID, nullptr);
    return rc == 0 ? (LONG)dwRequestID : rc;
  }
  // Held from the search until the entry is filled; otherwise two requests could choose the same
  // free entry.
  if (!LockTable()) return LINEERR_OPERATIONFAILED;
  VTSP_CMPTBL *slot = nullptr;
  // An entry's ID is its index plus 1, because 0 marks a free entry: index 4 gets ID 5.
  DWORD n = TableSize(), cid = 0;
  for (DWORD i = 0; i < n && slot == nullptr; i++)
    if (G_tsp_cmptblp[i].dwCompletionID == 0) slot = &G_tsp_cmptblp[i], cid = i + 1;
  // With the table full, nothing is sent to the PBX.
  rc = slot == nullptr ? LINEERR_COMPLETIONOVERRUN : Complete(dwRequestID, hdCall, lpdwCompletionID, mode, cid, slot);
  UnlockTable();
  return rc == 0 ? (LONG)dwRequestID : rc;
}

// Only extension lines own completions. The extension's index is its distance from the start of
// the table, so the third row gives 2.
void dll_FreeCompletionOf(const VTSP_LINEREF *line, DWORD reqid) {
  if (line->kind != 1 || line->ext == nullptr || G_tsp_exttblp == nullptr) return;
  com_FreeCompletionOf((DWORD)(line->ext - G_tsp_exttblp), reqid);
}

LONG TSPIAPI TSPI_lineUncompleteCall(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, DWORD dwCompletionID) {
  dll_TraceId(VTSP_TRC_lineUncompleteCall);
  LONG rc = dll_LineRunning(false);
  if (rc != 0) return rc;
  // Tested before the range, so an intrusion is reported as not cancellable instead of as an
  // unknown ID.
  if (dwCompletionID == kIntrudeID) return LINEERR_OPERATIONUNAVAIL;
  // ID 0 must stop here, since the ID less 1 is used as the index below.
  if (dwCompletionID == 0 || dwCompletionID > TableSize()) return LINEERR_INVALCOMPLETIONID;
  char flag = 0;
  DWORD index = 0;
  if ((rc = dll_ChkhdLine(hdLine, &flag, &index)) != 0) return rc;
  if (flag != 'E') return LINEERR_OPERATIONUNAVAIL;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  if (!LockTable()) return LINEERR_OPERATIONFAILED;
  VTSP_CMPTBL *c = &G_tsp_cmptblp[dwCompletionID - 1];
  // A freed entry holds 0 and so matches no ID. The line's lock is the last test of this chain:
  // the refusals before it have no line to unlock, and the final branch runs with both locks held.
  if (c->dwCompletionID != dwCompletionID) rc = LINEERR_INVALCOMPLETIONID;
  else if (c->stbl_index != index) rc = LINEERR_OPERATIONFAILED;
  else if (PerExtension(c->mode) && line.ext->cmp_reqid != dwCompletionID) rc = LINEERR_INVALCOMPLETIONID;
  // One request per entry: one still waiting for its answer, or a cancel
  // already answered, would lose the request ID the entry keeps.
  else if (c->dwRequestID != 0) rc = LINEERR_OPERATIONFAILED;
  else if (!dll_LockLine(&line)) rc = LINEERR_OPERATIONFAILED;
  else {
    VTSP_TXTBUILD t;
    // The cancel carries the completion ID where "CC" carries the call handle. Mode and
    // destination come from the table entry, so the call itself is not looked up.
    dll_TxtBegin(&t, 27, "UC", line.port, (ULONGLONG)dwCompletionID);
    dll_TxtField(&t, &c->mode, 1);
    dll_TxtField(&t, c->cmp_dest, 4);
    dll_TxtField(&t, nullptr, 0);
    dll_TxtField(&t, nullptr, 0);
    dll_TxtEnd(&t);
    VTSP_REQREC bin;
    rc = dll_CallReqPrepare(&t, &bin);
    if (rc == 0) {
      // Set before the send, like the call entry's mark in Complete, and it also refuses a second
      // cancel. A failed send sets it back to 0, so the completion stays registered and can be
      // cancelled again.
      c->dwRequestID = dwRequestID;
      (*line.reqcnt)++;
      dll_LineReqSent(dwRequestID);
      int err = dll_SendRecord(&bin);
      if (err != 0) {
        c->dwRequestID = 0;
        (*line.reqcnt)--;
        DLL_ERRLOG(VTSP_ERR_SOCK_SEND, (DWORD)err, "%s(%d) PORT[%s] REQID[0x%x] MODE[%c] DEST[%.4s]", line.port,
                   (unsigned)dwCompletionID, c->mode, c->cmp_dest);
        rc = LINEERR_OPERATIONFAILED;
      }
    }
    dll_UnlockLine(&line);
  }
  UnlockTable();
  return rc == 0 ? (LONG)dwRequestID : rc;
}
