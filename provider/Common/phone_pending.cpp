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
#include "vtsp_lock.h"
#include "vtsp_phone.h"
#include "vtsp_port.h"

bool com_PhonePendingDone(const char *porttext, DWORD requestid) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr || G_tsp_phntblp == nullptr || porttext == nullptr) return true;
  char port[VTSP_PORTID_SIZE] = {};
  memcpy(port, porttext, VTSP_PORTID_SIZE - 1);
  if (port[0] != 'E') return true;
  DWORD n = (DWORD)atoi(port + 1);
  if (n < 1 || n > b->ext_portnum) return true;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_PHONE, port, INFINITE, &c, &d) != 0) return true;
  VTSP_PHNTBL &ph = G_tsp_phntblp[n - 1];
  bool done = false;
  if (ph.pending_request == requestid) {
    done = (ph.pending_kind & VTSP_PBRQ_DONE) != 0;
    ph.pending_request = 0;
    ph.pending_kind = 1;
  }
  // TAPI gives its requests rising IDs, so those sent before the close
  // are the ones up to its mark.
  const bool held = !done && ph.phoneState == 1 && requestid > ph.closed_through;
  com_ShiteiSemUnLock(VTSP_LOCK_PHONE, port, &c, &d);
  return held;
}
