// The soak's judges that read the provider and the process: what must be
// left at the end of a round with every line and phone closed, the
// process's handles, threads and memory, and the error-log records that
// mean an internal fault.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/log_watch.h"

namespace soak {

// With every line and phone closed: the call entries still in use, the
// requests still pending at TAPI or queued for the PBX, the lines whose
// request count is not 0. Waits up to wait_ms for them to settle; each
// finding is one text.
std::vector<std::string> leftovers(const host::Host &h, int wait_ms);

struct Resources {
  std::size_t handles = 0;  // open file descriptors
  std::size_t threads = 0;
  std::size_t rss_kb = 0;
  // The heap the program holds (allocated and not yet freed). Under the
  // sanitizers, memory freed but kept in their quarantine or caches is not
  // counted: unlike the resident memory, this moves only with the program's
  // own allocations.
  std::size_t live_kb = 0;
};
Resources resources_now();

// The records since the mark that mean a fault inside the provider (a lock
// refused, timed out or failed), as text; empty when there are none.
std::vector<std::string> internal_faults(const host::LogWatch &watch);

}  // namespace soak
