// Forwarding of a line. Unlike the call requests it acts on a line and its
// request is the PBX's binary forwarding record, built from TAPI's new list
// and the line's current forwarding; the line's slots change only when the
// PBX reports them back.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "vtsp_callreq.h"
#include "vtsp_lock.h"
#include "vtsp_provider.h"
#include "vtsp_reqconv.h"
#include "vtsp_traceid.h"

namespace {

// 32 UTF-16 characters and the terminator.
constexpr DWORD kDestSizeMax = 66;

LONG AddressId(DWORD bAllAddresses, DWORD id) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (bAllAddresses != 0) return 0;
  if (b->tsp_mode == VTSP_MODE_3RDPARTY && b->brigeMode == 0 && id != 0) return LINEERR_INVALADDRESSID;
  if (b->TelType == 2) return id == 0 || id == 250 || id == 251 ? 0 : LINEERR_INVALADDRESSID;
  return id == 0 ? 0 : LINEERR_INVALADDRESSID;
}

// The list as far as the provider reads it: the entries must lie inside
// dwTotalSize before any of them is looked at.
LONG CheckList(const LINEFORWARDLIST *list) {
  if (list == nullptr || list->dwNumEntries == 0) return 0;
  const DWORD head = offsetof(LINEFORWARDLIST, ForwardList);
  if (list->dwTotalSize < head || list->dwNumEntries > (list->dwTotalSize - head) / sizeof(LINEFORWARD))
    return LINEERR_INVALPARAM;
  for (DWORD i = 0; i < list->dwNumEntries; i++)
    if (list->ForwardList[i].dwDestAddressSize > kDestSizeMax) return LINEERR_INVALPARAM;
  return 0;
}

// A virtual extension's forwarding needs a PBX of a newer generation.
bool VirtualAllowed() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  char v = b->pbxverstr[0];
  return b->dwAhedFor == 1 || !(v >= '1' && v <= '3');
}

} // namespace

LONG TSPIAPI TSPI_lineForward(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, DWORD bAllAddresses, DWORD dwAddressID,
                              LPLINEFORWARDLIST const lpForwardList, DWORD dwNumRingsNoAnswer, HTAPICALL,
                              LPHDRVCALL lphdConsultCall, LPLINECALLPARAMS const) {
  dll_TraceId(VTSP_TRC_lineForward);
  // No consultation call is ever made: TAPI must not take one.
  if (lphdConsultCall != nullptr) *lphdConsultCall = nullptr;
  LONG rc = dll_LineRunning(false);
  if (rc != 0) return rc;
  if ((rc = AddressId(bAllAddresses, dwAddressID)) != 0) return rc;
  if ((rc = CheckList(lpForwardList)) != 0) return rc;
  char flag = 0;
  DWORD index = 0;
  if ((rc = dll_ChkhdLine(hdLine, &flag, &index)) != 0) return rc;
  if (flag == 'V' && !VirtualAllowed()) return LINEERR_OPERATIONFAILED;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;

  BYTE *work = (BYTE *)calloc(1, VTSP_FWDLIST_SCRATCH);
  if (work == nullptr) return LINEERR_NOMEM;
  const LINEFORWARDLIST *list = lpForwardList;
  if (flag == 'T' && list != nullptr) {
    // A trunk forwards only everything to the outside; an empty list
    // cancels as a missing one does.
    if (list->dwNumEntries > 1) rc = LINEERR_INVALPARAM;
    else if (list->dwNumEntries == 0) list = nullptr;
    else if (list->ForwardList[0].dwForwardMode != LINEFORWARDMODE_UNCONDEXTERNAL) rc = LINEERR_INVALPARAM;
  }
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (rc == 0 && com_ShiteiSemLock(VTSP_LOCK_LINE, line.port, INFINITE, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
    rc = LINEERR_OPERATIONFAILED;
  } else if (rc == 0) {
    // The current settings are read under the lock: the receive thread
    // writes them.
    dll_ConvertForwardList(line.kind, line.index, (LPLINEFORWARDLIST)work);
    VTSP_REQREC rec;
    rc = com_k7qxChangetForwardSF((DWORD)dwRequestID, list, (const LINEFORWARDLIST *)work, dwNumRingsNoAnswer,
                                  line.port, &rec, flag);
    LONG result = 0;
    if (rc == 0 && dll_SockBuffChk(&result) != 0) rc = result;
    if (rc == 0) {
      (*line.reqcnt)++;
      dll_LineReqSent(dwRequestID);
      int err = dll_SendRecord(&rec);
      if (err != 0) {
        (*line.reqcnt)--;
        DLL_ERRLOG(VTSP_ERR_SOCK_SEND, (DWORD)err, "%s(%d) PORT[%s]", line.port);
        rc = LINEERR_OPERATIONFAILED;
      }
    }
    if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail) != 0)
      DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", line.port);
  }
  free(work);
  return rc == 0 ? (LONG)dwRequestID : rc;
}
