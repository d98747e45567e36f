// TAPI's provider list searched for a provider file, as TLV_INST and
// TLV_Help look: each with the API version it asks for.
#include "provider_lookup.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// Any part of a listed name between backslashes may be the file.
bool names_file(const char *listed, size_t size, const char *name) {
  // The listed name may fill its size without a terminator, so the copy stops at whichever comes
  // first.
  std::string s(listed, strnlen(listed, size));
  size_t start = 0;
  for (;;) {
    size_t end = s.find('\\', start);
    if (strcasecmp(s.substr(start, end == std::string::npos ? std::string::npos : end - start).c_str(), name) == 0)
      return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}
} // namespace

LONG tool_FindProvider(DWORD api_version, const char *name, DWORD *permanent_id) {
  DWORD size = sizeof(LINEPROVIDERLIST) + 1024;
  auto *list = static_cast<LINEPROVIDERLIST *>(std::calloc(1, size));
  if (!list) return LINEERR_OPERATIONFAILED;
  list->dwTotalSize = size;
  LONG rc = lineGetProviderList(api_version, list);
  // TAPI reports a short buffer through dwNeededSize while still returning 0, so the call is
  // repeated once with the size it asked for.
  if (rc == 0 && list->dwNeededSize > list->dwTotalSize) {
    size = list->dwNeededSize;
    std::free(list);
    list = static_cast<LINEPROVIDERLIST *>(std::calloc(1, size));
    if (!list) return LINEERR_NOMEM;
    list->dwTotalSize = size;
    rc = lineGetProviderList(api_version, list);
  }
  if (rc != 0) {
    std::free(list);
    return rc;
  }
  rc = LINEERR_NODRIVER;
  const auto *base = reinterpret_cast<const char *>(list);
  // Offsets are checked against what was filled in, and never beyond the allocation.
  const DWORD used = list->dwUsedSize <= size ? list->dwUsedSize : size;
  for (DWORD i = 0; i < list->dwNumProviders; ++i) {
    const DWORD at = list->dwProviderListOffset + i * static_cast<DWORD>(sizeof(LINEPROVIDERENTRY));
    // The first test catches a 32-bit offset that wrapped around, the second an entry reaching
    // past the used part.
    if (at < list->dwProviderListOffset || at + sizeof(LINEPROVIDERENTRY) > used) break;
    LINEPROVIDERENTRY e;
    // Copied out because the offset need not be aligned for the structure.
    std::memcpy(&e, base + at, sizeof e);
    // The offset is tested first, so the subtraction cannot go below zero; a bad name skips only
    // its own entry.
    if (e.dwProviderFilenameOffset >= used || e.dwProviderFilenameSize > used - e.dwProviderFilenameOffset) continue;
    if (names_file(base + e.dwProviderFilenameOffset, e.dwProviderFilenameSize, name)) {
      *permanent_id = e.dwPermanentProviderID;
      rc = 0;
      break;
    }
  }
  std::free(list);
  return rc;
}
