// Named mappings seen by every process of the root: each is a file under
// <root>/run/mappings that its holders keep open with a shared advisory
// lock. The kernel drops a holder's lock when its last descriptor closes,
// also when the process dies, so a file that nobody has locked is left over
// from holders that are gone and its bytes are not carried into a new
// mapping. Internal to the platform library.
#pragma once

#include "win32/types.h"

#include <cstdint>
#include <string>

namespace plat {

struct SharedFile {
  int fd = -1;
  std::string path;
  uint64_t size = 0;
  bool writable = false;
};

// Opens the live mapping of a name, or (create) makes a fresh, zero-filled
// one of size bytes when no process holds it. *existed tells which; an
// existing mapping keeps its own size and protection. False with *error
// (ERROR_FILE_NOT_FOUND when !create and none is held) on failure.
bool shared_file_open(const char *name, bool create, uint64_t size, bool writable, SharedFile *out, bool *existed,
                      DWORD *error);

// Gives up this process's hold; the last holder removes the file.
void shared_file_release(SharedFile *f);

} // namespace plat
