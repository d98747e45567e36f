// The completion of a line's or phone's request under the device's lock.
#include "vtsp_bastbl.h"
#include "vtsp_held.h"
#include "vtsp_lock.h"

bool com_CompleteTapi(DWORD requestid, LONG result) {
  // The provider's own IDs were never TAPI's: nothing to tell it.
  if (requestid == 0 || requestid == VTSP_REQID_CMD || requestid == VTSP_REQID_NONE) return false;
  ASYNC_COMPLETION proc = G_tsp_bastblp != nullptr ? G_tsp_bastblp->lpfnCompletionProc : nullptr;
  if (proc != nullptr) proc(requestid, result);
  return true;
}

bool com_CompleteHeld(const char *lockkind, const char *port, DWORD requestid, LONG result, VTSP_HOLDSREQ holds,
                      void *device) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  // A lock that cannot be had still leaves the request to be completed once:
  // an unanswered request would hang TAPI's caller.
  const bool locked = com_ShiteiSemLock(lockkind, port, INFINITE, &c, &d) == 0;
  const bool done = holds(device, requestid) && com_CompleteTapi(requestid, result);
  if (locked) com_ShiteiSemUnLock(lockkind, port, &c, &d);
  return done;
}
