// The completion of a request TAPI ends itself when its line or phone
// closes.
#pragma once

#include "vtsp_defs.h"

// Whether the device (a line's or phone's row) still holds request
// requestid; read under the device's lock.
typedef bool (*VTSP_HOLDSREQ)(void *device, DWORD requestid);

// Completes TAPI's request requestid with result; false for the provider's
// own IDs, which TAPI never made.
bool com_CompleteTapi(DWORD requestid, LONG result);

// Completes requestid with result when holds() says the device still holds
// it, both under the device's lock (lockkind VTSP_LOCK_LINE or
// VTSP_LOCK_PHONE, port its four characters). The close marks the requests
// it ended under that same lock, so no close comes between the look and the
// completion: a completion given after the unlock could reach a request the
// close had ended at TAPI meanwhile. True when completed.
bool com_CompleteHeld(const char *lockkind, const char *port, DWORD requestid, LONG result, VTSP_HOLDSREQ holds,
                      void *device);
