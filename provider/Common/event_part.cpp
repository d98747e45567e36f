// A text-form event split into the fixed record the event handlers read.
#include "vtsp_frames.h"

// Returns 0 in every case; a text too short for a field leaves its remaining bytes zero from the
// memset.
int com_dtspEventPart(const BYTE *text, DWORD textlen, VTSP_EVENTPART *part) {
  if (part == nullptr) return 0;
  memset(part, 0, sizeof(*part));
  if (text == nullptr) return 0;
  auto take = [&](DWORD from, DWORD n, char *to) {
    for (DWORD i = 0; i < n && from + i < textlen; i++) to[i] = (char)text[from + i];
  };
  take(VTSP_RCV_KIND, 1, &part->kind);
  take(VTSP_RCV_CODE, 2, part->code);
  take(VTSP_RCV_PORT, 4, part->myport);
  take(VTSP_RCV_KEY, 3, part->keyno);
  take(VTSP_RCV_DSPORT, 4, part->dsport);

  DWORD pos = VTSP_RCV_FIELDS;
  for (int k = 0; k < 6 && pos < textlen; k++) {
    DWORD l = text[pos];
    // A length byte of 5 with two bytes left copies 2.
    DWORD have = textlen - pos - 1;
    DWORD n = l < have ? l : have;
    if (n > VTSP_EVENTPART_ITEMDATA) n = VTSP_EVENTPART_ITEMDATA;
    memcpy(part->item[k].data, text + pos + 1, n);
    part->item[k].len = n;
    // Advances by the stated length, not the copied one, so a clipped item doesn't shift the next.
    pos += 1 + l;
  }
  return 0;
}
