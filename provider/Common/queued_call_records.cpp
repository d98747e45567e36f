// The call records on their way from TAPI's threads to the PBX whose call
// has gone meanwhile. A record names its call only by the entry's handle,
// and a freed entry (its handle with it) goes to the next call on the line:
// a record of the call that went must then neither leave under the new
// call's handle nor have its answer taken for the new call's.
#include "vtsp_calltbl.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace {

// Handles whose record making a call (make call, pickup, unpark) still waits
// in the request socket while its call has gone: the first such record read
// for the handle is dropped.
std::mutex G_tsp_deadreclock;
std::vector<VTSP_CALLHNDL> G_tsp_deadrecs;

// The handle of the record the request loop has let through towards the
// PBX, until the loop holds the link again (its answer or time-out is over).
std::atomic<VTSP_CALLHNDL> G_tsp_passedrec{0};

} // namespace

void com_CallRecordDead(VTSP_CALLHNDL handle) {
  std::lock_guard<std::mutex> g(G_tsp_deadreclock);
  G_tsp_deadrecs.push_back(handle);
}

BOOL com_CallRecordDeadTaken(VTSP_CALLHNDL handle) {
  std::lock_guard<std::mutex> g(G_tsp_deadreclock);
  for (auto it = G_tsp_deadrecs.begin(); it != G_tsp_deadrecs.end(); ++it)
    if (*it == handle) {
      G_tsp_deadrecs.erase(it);
      return TRUE;
    }
  return FALSE;
}

void com_CallRecordsForget() {
  std::lock_guard<std::mutex> g(G_tsp_deadreclock);
  G_tsp_deadrecs.clear();
  G_tsp_passedrec = 0;
}

void com_CallRecordPassed(VTSP_CALLHNDL handle) { G_tsp_passedrec = handle; }

void com_CallRecordExchangeOver() { G_tsp_passedrec = 0; }

BOOL com_CallRecordOut(VTSP_CALLHNDL handle) { return handle != 0 && G_tsp_passedrec == handle ? TRUE : FALSE; }
