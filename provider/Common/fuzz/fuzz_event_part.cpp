// Event record split of arbitrary text.
#include "vtsp_frames.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  VTSP_EVENTPART part;
  com_dtspEventPart(data, (DWORD)size, &part);
  for (const auto &it : part.item)
    if (it.len > VTSP_EVENTPART_ITEMDATA) abort();
  return 0;
}
