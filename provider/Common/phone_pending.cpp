// The phone request a phone entry waits for: forgotten once it is finished
// (answered, completed at its send, or failed unsent), so that a link
// recovery does not complete it a second time. A recovery that fails it
// first marks it done instead, as a call's request is marked: its record was
// still out, and the answer or failure that comes back for it completes
// nothing. TAPI ends every request of a phone still pending when the phone
// closes: a request finished after that is not completed again.
#include <cstdlib>
#include <cstring>

#include "vtsp_bastbl.h"
#include "vtsp_calltbl.h"
#include "vtsp_held.h"
#include "vtsp_lock.h"
#include "vtsp_phone.h"
#include "vtsp_port.h"

namespace {

// The phone entry of an extension's port (its four characters); null when
// the port names no extension with a phone entry.
VTSP_PHNTBL *PhoneOf(const char *porttext, char *port) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr || G_tsp_phntblp == nullptr || porttext == nullptr) return nullptr;
  memset(port, 0, VTSP_PORTID_SIZE);
  memcpy(port, porttext, VTSP_PORTID_SIZE - 1);
  if (port[0] != 'E') return nullptr;
  DWORD n = (DWORD)atoi(port + 1);
  if (n < 1 || n > b->ext_portnum) return nullptr;
  return &G_tsp_phntblp[n - 1];
}

// Forgets the request the entry waits for when it is this one; whether the
// phone still holds it. Under the phone's lock.
bool Forget(void *entry, DWORD requestid) {
  VTSP_PHNTBL &ph = *static_cast<VTSP_PHNTBL *>(entry);
  bool done = false;
  if (ph.pending_request == requestid) {
    done = (ph.pending_kind & VTSP_PBRQ_DONE) != 0;
    ph.pending_request = 0;
    ph.pending_kind = 1;
  }
  // TAPI gives its requests rising IDs, so those sent before the close
  // are the ones up to its mark, but for those made since on the reopened
  // phone.
  bool late = false;
  for (DWORD &l : ph.late_request)
    if (requestid != 0 && l == requestid) {
      l = 0;
      late = true;
    }
  return !done && ph.phoneState == 1 && (requestid > ph.closed_through || late);
}

}  // namespace

bool com_PhonePendingDone(const char *porttext, DWORD requestid) {
  char port[VTSP_PORTID_SIZE];
  VTSP_PHNTBL *ph = PhoneOf(porttext, port);
  if (ph == nullptr) return true;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_PHONE, port, INFINITE, &c, &d) != 0) return true;
  const bool held = Forget(ph, requestid);
  com_ShiteiSemUnLock(VTSP_LOCK_PHONE, port, &c, &d);
  return held;
}

bool com_PhoneFinish(const char *porttext, DWORD requestid, LONG result) {
  char port[VTSP_PORTID_SIZE];
  VTSP_PHNTBL *ph = PhoneOf(porttext, port);
  if (ph == nullptr) return com_CompleteTapi(requestid, result);
  return com_CompleteHeld(VTSP_LOCK_PHONE, port, requestid, result, Forget, ph);
}

DWORD *com_PhoneLateRequest(VTSP_PHNTBL *ph, DWORD requestid) {
  // A full list gives up its oldest: that request's answer is then taken
  // for one the close ended, and dropped.
  DWORD *slot = &ph->late_request[0];
  for (DWORD &l : ph->late_request)
    if (l == 0) {
      slot = &l;
      break;
    }
  if (*slot != 0) {
    memmove(&ph->late_request[0], &ph->late_request[1], sizeof(ph->late_request) - sizeof(DWORD));
    slot = &ph->late_request[VTSP_PHONE_LATE_MAX - 1];
  }
  *slot = requestid;
  return slot;
}
