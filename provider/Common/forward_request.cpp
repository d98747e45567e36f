// The forwarding request, built straight from TAPI's forward list. The list
// comes from an application, so every offset and size in it is checked
// against the list, and the request must fit what the driver sends.
#include "vtsp_link.h"
#include "vtsp_reqconv.h"
#include "vtsp_tables.h"

#include <vector>

namespace {

// Mode byte of a TAPI forward mode with a destination; 0 for a mode outside
// the table. busy / noanswer: the line's stored busy and no-answer forwarding.
BYTE ModeByte(DWORD mode, bool busy, bool noanswer) {
  switch (mode) {
  case LINEFORWARDMODE_BUSY: return 2;
  case LINEFORWARDMODE_BUSYINTERNAL: return 18;
  case LINEFORWARDMODE_BUSYEXTERNAL: return 34;
  case LINEFORWARDMODE_NOANSW: return 4;
  case LINEFORWARDMODE_NOANSWINTERNAL: return 20;
  case LINEFORWARDMODE_NOANSWEXTERNAL: return 36;
  case LINEFORWARDMODE_BUSYNA: return 8;
  case LINEFORWARDMODE_BUSYNAINTERNAL: return 24;
  case LINEFORWARDMODE_BUSYNAEXTERNAL: return 40;
  case LINEFORWARDMODE_UNCOND: return (busy && noanswer) ? 8 : 14;
  case LINEFORWARDMODE_UNCONDINTERNAL: return busy ? 24 : 30;
  case LINEFORWARDMODE_UNCONDEXTERNAL: return noanswer ? 40 : 46;
  default: return 0;
  }
}

BYTE CancelByte(BYTE m) {
  switch (m) {
  case 2: case 18: case 34: return 0x82;
  case 4: case 20: case 36: return 0x84;
  case 8: case 24: case 40: return 0x88;
  case 14: case 30: case 46: return 0x8E;
  default: return 0;
  }
}

// Mode byte of an entry without a destination; 0 for other modes.
BYTE BareByte(DWORD mode) {
  switch (mode) {
  case 1: return 1;
  case 2: return 17;
  case 4: return 33;
  case 8: return 65;
  default: return 0;
  }
}

// The stored forwarding of the line of a port text.
void StoredForwarding(const char *port, char kind, bool *busy, bool *noanswer) {
  *busy = *noanswer = false;
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr || port == nullptr) return;
  const VTSP_FWDENTRY *fwd = nullptr;
  WORD hex = 0;
  com_k7qxPortNoConvertToHex(port, &hex);
  DWORD n = hex & 0x0FFF;
  if (hex == 0xFFFF || n == 0) return;
  if (kind == 'E') {
    if (G_tsp_exttblp != nullptr && n <= b->ext_portnum) fwd = G_tsp_exttblp[n - 1].fwd;
  } else if (kind == 'V') {
    if (G_tsp_vexttblp != nullptr && n > b->ext_portnum && n - b->ext_portnum <= b->vext_portnum)
      fwd = G_tsp_vexttblp[n - 1 - b->ext_portnum].fwd;
  } else {
    if (G_tsp_trktblp != nullptr && n <= b->trk_portnum) fwd = G_tsp_trktblp[n - 1].fwd;
  }
  if (fwd == nullptr) return;
  for (int i = 0; i < VTSP_FWDENTRY_NUM; i++) {
    if (fwd[i].used == 1 && fwd[i].fwd_kind == 10) *busy = true;
    if (fwd[i].used == 1 && fwd[i].fwd_kind == 15) *noanswer = true;
  }
}

// The list's records and the bytes of one destination, checked against the
// list's own size.
bool EntryOk(const LINEFORWARDLIST *l, DWORD i) {
  DWORD end = 8 + (i + 1) * (DWORD)sizeof(LINEFORWARD);
  return end <= l->dwTotalSize;
}
bool DestOk(const LINEFORWARDLIST *l, const LINEFORWARD &f) {
  return f.dwDestAddressSize == 0 ||
         (f.dwDestAddressOffset <= l->dwTotalSize && f.dwDestAddressSize <= l->dwTotalSize - f.dwDestAddressOffset);
}

} // namespace

LONG com_k7qxChangetForwardSF(DWORD reqid, const LINEFORWARDLIST *list, const LINEFORWARDLIST *current, DWORD rings,
                              const char *port, VTSP_REQREC *rec, char kind) {
  if (rec == nullptr) return LINEERR_OPERATIONFAILED;
  memset(rec, 0, sizeof(*rec));
  bool cancel = false;
  const LINEFORWARDLIST *use = list;
  if (use == nullptr || use->dwNumEntries == 0) {
    use = current;
    cancel = true;
    if (use == nullptr || use->dwNumEntries == 0) return LINEERR_OPERATIONFAILED;
  }
  // An application's list must be as large as it says.
  if (use->dwTotalSize < sizeof(LINEFORWARDLIST) - sizeof(LINEFORWARD) || use->dwNumEntries > 255)
    return cancel ? LINEERR_OPERATIONFAILED : LINEERR_INVALPARAM;

  bool busy = false, noanswer = false;
  StoredForwarding(port, kind, &busy, &noanswer);

  BYTE *f = rec->frame;
  rec->reqkind = VTSP_REQKIND_REQUEST;
  rec->reqclass = VTSP_REQ_FORWARD;
  f[0] = VTSP_STX;
  f[VTSP_PBX_KIND] = 'R';
  f[VTSP_PBX_FUNC] = 8;
  char text[5] = {};
  if (port != nullptr) memcpy(text, port, 4);
  WORD hex = 0;
  com_k7qxPortNoConvertToHex(text, &hex);
  com_PutLE16(f + VTSP_PBX_PORT, hex);
  com_PutLE32(f + VTSP_PBX_REQID, reqid);

  // Everything from the kind letter to the last parameter must fit one
  // datagram to the driver.
  const DWORD limit = 3 + K7QXCOMM_SENDDG_PAYLOAD;
  const LONG toolong = cancel ? LINEERR_OPERATIONFAILED : LINEERR_INVALPARAM;
  DWORD pos = 13;
  const BYTE *base = reinterpret_cast<const BYTE *>(use);
  for (DWORD i = 0; i < use->dwNumEntries; i++) {
    if (!EntryOk(use, i)) return toolong;
    const LINEFORWARD &e = use->ForwardList[i];
    if (!DestOk(use, e)) return toolong;
    BYTE mode = 0;
    char dest[34] = {};
    int destlen = 0;
    if (e.dwDestAddressSize > 0) {
      mode = ModeByte(e.dwForwardMode, busy, noanswer);
      if (mode == 0) return LINEERR_INVALPARAM;
      if (cancel) {
        mode = CancelByte(mode);
        destlen = (int)(e.dwDestAddressSize < 33 ? e.dwDestAddressSize : 33);
        memcpy(dest, base + e.dwDestAddressOffset, (size_t)destlen);
      } else {
        // The caller chose the offset, an odd one too: the characters are
        // copied out before they are read as characters.
        int wn = (int)(e.dwDestAddressSize / sizeof(WCHAR));
        std::vector<WCHAR> w((size_t)wn + 1);
        memcpy(w.data(), base + e.dwDestAddressOffset, (size_t)wn * sizeof(WCHAR));
        while (wn > 0 && w[wn - 1] == 0) wn--;
        if (wn > 0) {
          char narrow[256] = {};
          int got = WideCharToMultiByte(CP_ACP, 0, w.data(), wn, narrow, sizeof(narrow), nullptr, nullptr);
          if (got <= 0) return LINEERR_INVALPARAM;
          destlen = got < 33 ? got : 33;
          memcpy(dest, narrow, (size_t)destlen);
        }
      }
    } else {
      mode = BareByte(e.dwForwardMode);
      if (mode == 0) return LINEERR_INVALPARAM;
      if (cancel) mode |= 0x80;
    }
    if (pos + 2 + (DWORD)destlen + 4 > limit) return toolong;
    f[pos++] = mode;
    f[pos++] = (BYTE)destlen;
    memcpy(f + pos, dest, (size_t)destlen);
    pos += (DWORD)destlen;
  }
  f[11] = (BYTE)use->dwNumEntries;
  f[12] = (BYTE)(pos - 13);
  if (rings > 0) {
    f[pos++] = 1;
    f[pos++] = (BYTE)(rings > 255 ? 255 : rings);
  } else {
    f[pos++] = 0;
  }
  f[pos++] = 0;
  f[pos] = VTSP_ETX;
  rec->framelen = (LONG)(pos + 1);
  com_PutLE16(f + VTSP_PBX_LEN, (WORD)(pos - 3));
  return 0;
}
