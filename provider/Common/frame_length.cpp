// Length rules of the messages the PBX sends. A message has no end marker of
// its own that could be searched for, so its length follows from its kind,
// its code and the length bytes of its fields, and must end on a 0x03. Every
// read stays inside the datagram.
#include "vtsp_frames.h"

namespace {

// Forms of the event length rule.
enum EvtRule : BYTE {
  EVT_DEFAULT = 0, // the caller's position and count
  EVT_FIELDS,      // fields from n, count c
  EVT_04,          // four fields from 11, one more byte, then 0x03
  EVT_1B,          // 0x03 at 22 + byte at 20
  EVT_1D,          // 0x03 at 20 + byte at 14
  EVT_1E,          // fields from 14 + byte at 12, count 3
  EVT_21,          // fields from 18 + byte at 14, count 1
};

struct EvtLen {
  EvtRule rule;
  BYTE n;
  BYTE c;
};

constexpr EvtLen F(BYTE n, BYTE c) { return EvtLen{EVT_FIELDS, n, c}; }
constexpr EvtLen R(EvtRule r) { return EvtLen{r, 0, 0}; }
constexpr EvtLen D() { return EvtLen{EVT_DEFAULT, 0, 0}; }

const EvtLen G_evtlen[0x40] = {
    F(11, 0), F(15, 0), F(14, 6), F(11, 5), R(EVT_04), F(16, 1), F(16, 3), D(),          // 00-07
    F(14, 4), F(14, 6), F(11, 4), F(14, 6), F(11, 3), F(14, 6), F(11, 5), F(11, 6),    // 08-0F
    F(17, 0), F(16, 0), F(16, 1), F(18, 0), F(16, 0), F(11, 0), F(11, 0), F(17, 0),    // 10-17
    F(17, 0), F(17, 0), F(14, 2), R(EVT_1B), F(17, 0), R(EVT_1D), R(EVT_1E), F(11, 4), // 18-1F
    F(16, 1), R(EVT_21), F(12, 0), F(17, 0), F(19, 0), F(11, 1), F(14, 0), D(),         // 20-27
    F(11, 3), F(16, 1), F(14, 3), F(10, 0), F(13, 0), F(18, 0), F(17, 0), F(12, 0),    // 28-2F
    F(13, 0), F(14, 0), F(14, 0), F(11, 1), F(13, 0), F(13, 0), F(14, 0), D(),          // 30-37
    F(12, 1), F(16, 0), D(), F(14, 1), F(12, 3), F(10, 0), D(), F(12, 1),               // 38-3F
};

int Fail(DWORD *code, DWORD *detail, DWORD d) {
  *code = VTSP_ERR_ETXCODE;
  *detail = d;
  return -1;
}

// The 0x03 must stand at pos inside the datagram.
int EtxAt(const BYTE *msg, DWORD avail, DWORD pos, DWORD *len, DWORD *code, DWORD *detail) {
  if (pos >= avail) return Fail(code, detail, 0);
  if (msg[pos] != VTSP_ETX) return Fail(code, detail, msg[pos]);
  *len = pos + 1;
  return 0;
}

// Fields from n, count c.
int Walk(const BYTE *msg, DWORD avail, DWORD n, DWORD c, DWORD *len, DWORD *code, DWORD *detail) {
  DWORD pos = n;
  for (DWORD i = 0; i < c; i++) {
    if (pos >= avail) return Fail(code, detail, 0);
    pos += 1 + msg[pos];
  }
  return EtxAt(msg, avail, pos, len, code, detail);
}

// A byte at a fixed position, or failure when the datagram is shorter.
bool ByteAt(const BYTE *msg, DWORD avail, DWORD pos, DWORD *value) {
  if (pos >= avail) return false;
  *value = msg[pos];
  return true;
}

int UnitLen(const BYTE *msg, DWORD avail, DWORD *len, DWORD *code, DWORD *detail) {
  DWORD c = 0;
  if (!ByteAt(msg, avail, 13, &c)) return Fail(code, detail, 0);
  if (c == 0) return EtxAt(msg, avail, 14, len, code, detail);
  DWORD pos = 17;
  for (DWORD i = 1; i <= c; i++) {
    DWORD l = 0;
    if (!ByteAt(msg, avail, pos, &l)) return Fail(code, detail, 0);
    pos += l + (i < c ? 4 : 1);
  }
  return EtxAt(msg, avail, pos, len, code, detail);
}

int EventLen(const BYTE *msg, DWORD avail, DWORD pos, DWORD count, DWORD *len, DWORD *code, DWORD *detail) {
  DWORD ev = 0;
  if (!ByteAt(msg, avail, VTSP_MSG_CODE, &ev)) return Fail(code, detail, 0);
  EvtLen r = ev < 0x40 ? G_evtlen[ev] : D();
  DWORD b = 0;
  switch (r.rule) {
  case EVT_DEFAULT:
    return Walk(msg, avail, pos, count, len, code, detail);
  case EVT_FIELDS:
    return Walk(msg, avail, r.n, r.c, len, code, detail);
  case EVT_04: {
    DWORD p = 11;
    for (int i = 0; i < 4; i++) {
      if (!ByteAt(msg, avail, p, &b)) return Fail(code, detail, 0);
      p += 1 + b;
    }
    return EtxAt(msg, avail, p + 1, len, code, detail);
  }
  case EVT_1B:
    if (!ByteAt(msg, avail, 20, &b)) return Fail(code, detail, 0);
    return EtxAt(msg, avail, 22 + b, len, code, detail);
  case EVT_1D:
    if (!ByteAt(msg, avail, 14, &b)) return Fail(code, detail, 0);
    return EtxAt(msg, avail, 20 + b, len, code, detail);
  case EVT_1E:
    if (!ByteAt(msg, avail, 12, &b)) return Fail(code, detail, 0);
    return Walk(msg, avail, 14 + b, 3, len, code, detail);
  case EVT_21:
    if (!ByteAt(msg, avail, 14, &b)) return Fail(code, detail, 0);
    return Walk(msg, avail, 18 + b, 1, len, code, detail);
  }
  return Fail(code, detail, 0);
}

// A fixed length whose 0x03 is checked at length - 1 (detail 0).
int FixedLen(const BYTE *msg, DWORD avail, DWORD n, DWORD *len, DWORD *code, DWORD *detail) {
  if (n == 0 || n > avail || msg[n - 1] != VTSP_ETX) return Fail(code, detail, 0);
  *len = n;
  return 0;
}

DWORD SysDataLen(DWORD sub) {
  if (sub == 0) return 18;
  if (sub == 9 || sub == 11) return 14;
  if (sub == 10) return 11;
  if (sub == 12 || sub >= 17) return 22;
  if (sub == 13) return 19;
  if (sub == 14) return 15;
  return 12; // 1-8, 15, 16
}

int StatusLen(const BYTE *msg, DWORD avail, DWORD *len, DWORD *code, DWORD *detail) {
  DWORD sub = msg[VTSP_MSG_CODE];
  DWORD n = 0, m = 0, b = 0;
  switch (sub) {
  case 0:
    if (!ByteAt(msg, avail, 34, &n)) return Fail(code, detail, 0);
    if (!ByteAt(msg, avail, 35 + 2 * n, &m)) return Fail(code, detail, 0);
    return FixedLen(msg, avail, 2 * n + 3 * m + 37, len, code, detail);
  case 1:
    return FixedLen(msg, avail, 18, len, code, detail);
  case 2:
    if (!ByteAt(msg, avail, 12, &b)) return Fail(code, detail, 0);
    return FixedLen(msg, avail, 6 * b + 14, len, code, detail);
  default:
    // No rule for other sub-codes: the rest of the datagram is the message,
    // so the reader always moves on.
    *len = avail;
    return 0;
  }
}

int ResultLen(const BYTE *msg, DWORD avail, DWORD *len, DWORD *code, DWORD *detail) {
  DWORD f = msg[VTSP_MSG_CODE];
  DWORD n = 18;
  switch (f) {
  case 1: case 10: case 18: case 63:
    return Walk(msg, avail, 18, 1, len, code, detail);
  case 8:
    return Walk(msg, avail, 18, 2, len, code, detail);
  case 11: case 26:
    return Walk(msg, avail, 17, 1, len, code, detail);
  case 5: case 68: n = 20; break;
  case 6: case 9: case 13: n = 19; break;
  case 12: case 23: case 64: case 65: n = 21; break;
  default: n = 18; break;
  }
  // Fixed lengths are taken without a 0x03 check, but never beyond the datagram.
  if (n > avail) return Fail(code, detail, 0);
  *len = n;
  return 0;
}

} // namespace

int com_dtspDenbunLen(const BYTE *msg, DWORD avail, DWORD pos, DWORD count, DWORD *len, DWORD *code,
                      DWORD *detail) {
  *len = 0;
  if (msg == nullptr || avail <= VTSP_MSG_CODE) return Fail(code, detail, 0);
  if (msg[VTSP_MSG_KIND] == 'e') return EventLen(msg, avail, pos, count, len, code, detail);
  if (msg[VTSP_MSG_KIND] == 'u') return UnitLen(msg, avail, len, code, detail);
  return Walk(msg, avail, pos, count, len, code, detail);
}

int com_dtspMessageLen(const BYTE *msg, DWORD avail, DWORD *len, DWORD *code, DWORD *detail) {
  *len = 0;
  if (msg == nullptr || avail <= VTSP_MSG_CODE) return Fail(code, detail, 0);
  switch (msg[VTSP_MSG_KIND]) {
  case 'a': return com_dtspDenbunLen(msg, avail, 11, 2, len, code, detail);
  case 'c': return FixedLen(msg, avail, 18, len, code, detail);
  case 'd': return FixedLen(msg, avail, SysDataLen(msg[VTSP_MSG_CODE]), len, code, detail);
  case 'e': return com_dtspDenbunLen(msg, avail, 14, 6, len, code, detail);
  case 'f': return com_dtspDenbunLen(msg, avail, 12, 8, len, code, detail);
  case 'k': return FixedLen(msg, avail, 10, len, code, detail);
  case 'l': return FixedLen(msg, avail, 14, len, code, detail);
  case 'p': return FixedLen(msg, avail, 11, len, code, detail);
  case 'r': return ResultLen(msg, avail, len, code, detail);
  case 's': return StatusLen(msg, avail, len, code, detail);
  case 't': return FixedLen(msg, avail, 26, len, code, detail);
  case 'u': return com_dtspDenbunLen(msg, avail, 0, 0, len, code, detail);
  default:
    *len = avail;
    return 0;
  }
}
