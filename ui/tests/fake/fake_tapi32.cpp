// A stand-in for TAPI's client library in the system directory, for the
// UI library's provider lookup: lineGetProviderList answers with the file
// names listed in TLV_FAKE_PROVIDERS ("|" between them) and counts its calls
// in TLV_FAKE_CALLS' file.
#include <tapi.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// Builds the provider list in the caller's buffer: a fixed header, then an array of entries, then
// the zero-terminated names, which the entries find by offset from the start of the list. The
// needed size is set before the room is checked, so a caller with too small a buffer gets 0 with
// no providers and can call again.
extern "C" __attribute__((visibility("default"))) LONG WINAPI lineGetProviderList(DWORD dwAPIVersion,
                                                                                  LPLINEPROVIDERLIST list) {
  if (dwAPIVersion != 0x20000) return LINEERR_INCOMPATIBLEAPIVERSION;
  const char *calls = std::getenv("TLV_FAKE_CALLS");
  if (calls) std::ofstream(calls, std::ios::app) << list->dwTotalSize << "\n";
  std::vector<std::string> names;
  std::string all = std::getenv("TLV_FAKE_PROVIDERS") ? std::getenv("TLV_FAKE_PROVIDERS") : "";
  size_t at = 0;
  // After the last name at is size() + 1, which ends the loop. "a|" gives "a" and an empty name;
  // an empty value gives none.
  while (!all.empty() && at <= all.size()) {
    size_t bar = all.find('|', at);
    if (bar == std::string::npos) bar = all.size();
    names.push_back(all.substr(at, bar - at));
    at = bar + 1;
  }
  // One entry named "TLV_TSP.tsp" needs 24 + 12 + 12 = 48 bytes.
  DWORD need = sizeof(LINEPROVIDERLIST) + (DWORD)(names.size() * sizeof(LINEPROVIDERENTRY));
  for (const std::string &n : names) need += (DWORD)n.size() + 1;
  list->dwNeededSize = need;
  list->dwUsedSize = sizeof(LINEPROVIDERLIST);
  list->dwNumProviders = 0;
  if (list->dwTotalSize < need) return 0;
  BYTE *base = (BYTE *)list;
  list->dwNumProviders = (DWORD)names.size();
  list->dwProviderListSize = (DWORD)(names.size() * sizeof(LINEPROVIDERENTRY));
  list->dwProviderListOffset = sizeof(LINEPROVIDERLIST);
  DWORD text = sizeof(LINEPROVIDERLIST) + list->dwProviderListSize;
  for (size_t i = 0; i < names.size(); i++) {
    LINEPROVIDERENTRY e{(DWORD)i + 1, (DWORD)names[i].size() + 1, text};
    memcpy(base + sizeof(LINEPROVIDERLIST) + i * sizeof e, &e, sizeof e);
    memcpy(base + text, names[i].c_str(), names[i].size() + 1);
    text += e.dwProviderFilenameSize;
  }
  list->dwUsedSize = need;
  return 0;
}
