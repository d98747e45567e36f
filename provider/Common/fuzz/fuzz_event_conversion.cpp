// Event, request-result and command-result conversion on arbitrary bytes.
#include "vtsp_frames.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the kind so every converter sees every input.
  static const BYTE kinds[3] = {'e', 'r', 'c'};
  BYTE *bin = (BYTE *)malloc(size);
  memcpy(bin, data, size);
  if (size > VTSP_MSG_KIND) bin[VTSP_MSG_KIND] = kinds[data[0] % 3];
  BYTE text[VTSP_RCVMSG_SIZE];
  DWORD tl = 0, bl = 0, code = 0, detail = 0;
  int rc = -1;
  switch (kinds[data[0] % 3]) {
  case 'e': rc = com_k7qxtspSepa_e(bin, (DWORD)size, &tl, text, sizeof(text), &bl, &code, &detail); break;
  case 'r': rc = com_k7qxtspSepa_r(bin, (DWORD)size, &tl, text, sizeof(text), &bl, &code, &detail); break;
  default: rc = com_k7qxtspSepa_c(bin, (DWORD)size, &tl, text, sizeof(text), &bl, &code, &detail); break;
  }
  if (bl > size || tl > sizeof(text)) abort();
  if (rc == 0 && bin[VTSP_MSG_KIND] == 'e') {
    VTSP_EVENTPART part;
    com_dtspEventPart(text, tl, &part);
  }
  free(bin);
  return 0;
}
