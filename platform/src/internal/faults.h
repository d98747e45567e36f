// The hook of the injected faults inside the platform library.
#pragma once

#include "plat/faults.h"

#include <cstddef>

namespace plat {

// Whether this call of `call` (on `match`: a socket, a start routine) is to
// fail; if so *error receives the last error to leave and the failure is
// counted.
bool fault_hit(PLAT_CALL call, UINT_PTR match, DWORD *error);
// The same for a call on several sockets: a fault for any of them matches.
bool fault_hit_any(PLAT_CALL call, const UINT_PTR *matches, size_t n, DWORD *error);
// Runs the poller hook a test set, if any, for socket s.
void poller_look(UINT_PTR s);

}  // namespace plat
