// One datagram from the driver, separated message by message as the receive
// side does: every call must move on, and each event text must split.
#include "vtsp_frames.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  com_dtspRcvBuffLoad(data, (DWORD)size);
  DWORD rounds = 0;
  while (G_tsp_com_buffill != 0) {
    DWORD before = G_tsp_com_bufptr;
    BYTE msg[VTSP_RCVMSG_SIZE];
    DWORD len = sizeof(msg), code = 0, detail = 0;
    int rc = com_dtspRecvSepaNext(&len, msg, &code, &detail);
    if (rc == 0 && len >= 4 && msg[3] == 'e') {
      VTSP_EVENTPART part;
      com_dtspEventPart(msg, len, &part);
    }
    if (len > sizeof(msg)) abort();
    if (G_tsp_com_buffill != 0 && G_tsp_com_bufptr <= before) abort(); // no progress
    if (++rounds > VTSP_RCVBUFF_SIZE) abort();
  }
  return 0;
}
