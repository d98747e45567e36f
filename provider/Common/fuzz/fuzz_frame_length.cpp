// Length rules on arbitrary bytes: the first two bytes choose the position
// and count handed to the general rule, the rest is the message.
#include "vtsp_frames.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  DWORD pos = data[0], count = data[1];
  const BYTE *msg = data + 2;
  DWORD avail = (DWORD)(size - 2);
  DWORD len = 0, code = 0, detail = 0;
  if (com_dtspDenbunLen(msg, avail, pos, count, &len, &code, &detail) == 0 && (len > avail || msg[len - 1] != 0x03)) abort();
  if (com_dtspMessageLen(msg, avail, &len, &code, &detail) == 0 && len > avail) abort();
  return 0;
}
