// The PBX's "r" (request result) and "c" (command result) answers turned
// into the provider's text form.
#include "vtsp_frames.h"

namespace {

// The function code is the index, so the order of entries is the mapping: code 8 gives "FR" and
// code 31 gives "BI". Moving an entry renames every code after it.
const char G_rcode_names[32][3] = {"AC", "AN", "BT", "CC", "CT", "CN", "DL", "DR", "FR", "HL", "MC",
                                   "PR", "PK", "PC", "RD", "RF", "SC", "SU", "CF", "ST", "SH", "UC",
                                   "UH", "UP", "GP", "GS", "PT", "LR", "TS", "TE", "TO", "BI"};

void Hex2(BYTE v, char *two) {
  static const char digits[] = "0123456789ABCDEF";
  two[0] = digits[v >> 4];
  two[1] = digits[v & 0x0F];
}

// Keeps the low three decimal digits, zero-padded and without a terminator: 7 becomes "007", 1234
// becomes "234".
void Dec3(DWORD v, BYTE *out) {
  out[0] = (BYTE)('0' + (v / 100) % 10);
  out[1] = (BYTE)('0' + (v / 10) % 10);
  out[2] = (BYTE)('0' + v % 10);
}

// Results above 9 have no single digit and are all reported as '1', so 12 reads the same as 1.
BYTE ResultDigit(BYTE r) { return r <= 9 ? (BYTE)('0' + r) : (BYTE)'1'; }

int Fail(DWORD *code, DWORD *detail, DWORD d) {
  *code = VTSP_ERR_ETXCODE;
  *detail = d;
  return -1;
}

// Header common to "r" and "c": 0x02, length field, kind, code letters, port
// text, request ID, result digit, error code.
void Header(const BYTE *bin, BYTE *t, char kind, const char *two) {
  t[0] = VTSP_STX;
  // The two length bytes are copied from the binary message and not recomputed for the text.
  t[1] = bin[VTSP_MSG_LEN];
  t[2] = bin[VTSP_MSG_LEN + 1];
  t[3] = (BYTE)kind;
  t[4] = (BYTE)two[0];
  t[5] = (BYTE)two[1];
  char port[5];
  com_k7qxPortNoConvertToStr(com_GetLE16(bin + 9), port);
  memcpy(t + 6, port, 4);
  memcpy(t + 10, bin + 11, 4);
  t[14] = ResultDigit(bin[15]);
  // Fills positions 15 to 17, which is why the body of an "r" answer starts at 18.
  Dec3(bin[16], t + 15);
}

void PortText(const BYTE *p, BYTE *out) {
  char port[5];
  com_k7qxPortNoConvertToStr(com_GetLE16(p), port);
  memcpy(out, port, 4);
}

} // namespace

// Codes below 32 come from the table; those from 32 to 68, except 52 and 67, become two hex
// digits, so 63 gives "3F". Other codes leave two zero bytes. No terminator is written.
void com_k7qxRcodeName(BYTE func, char *two) {
  two[0] = two[1] = 0;
  if (func < 32) {
    two[0] = G_rcode_names[func][0];
    two[1] = G_rcode_names[func][1];
  } else if (func <= 68 && func != 52 && func != 67) {
    Hex2(func, two);
  }
}

void com_k7qxCcodeName(BYTE func, char *two) {
  static const char names[7][3] = {"", "GA", "GD", "GT", "MD", "05", "06"};
  two[0] = two[1] = 0;
  if (func >= 1 && func <= 6) {
    two[0] = names[func][0];
    two[1] = names[func][1];
  }
}

// The text is built in a local buffer and copied out last, so a failure leaves the caller's buffer
// untouched and textlen at 0. Once the length has been accepted, binlen stays set even if a later
// step fails.
int com_k7qxtspSepa_r(const BYTE *bin, DWORD avail, DWORD *textlen, BYTE *text, DWORD textcap, DWORD *binlen,
                      DWORD *code, DWORD *detail) {
  *textlen = 0;
  *binlen = 0;
  DWORD blen = 0;
  if (com_dtspMessageLen(bin, avail, &blen, code, detail) != 0) return -1;
  if (blen < 18) return Fail(code, detail, 0); // shorter than the fixed header
  *binlen = blen;

  BYTE t[VTSP_RCVMSG_SIZE] = {};
  char two[2];
  BYTE f = bin[8];
  com_k7qxRcodeName(f, two);
  Header(bin, t, 'r', two);

  DWORD n = 18; // next text position
  switch (f) {
  case 1: case 10: case 18: case 63: {
    // key byte; one length-prefixed field, a port in its first two bytes.
    DWORD l = bin[18];
    t[n++] = 2;
    Dec3(bin[17], t + n);
    n += 3;
    // An empty field is kept as a single zero byte, with no port after it.
    if (l == 0) {
      t[n++] = 0;
    } else {
      if (l < 2) return Fail(code, detail, 0); // no room for the port
      t[n++] = 4;
      PortText(bin + 19, t + n);
      n += 4;
    }
    break;
  }
  case 12: case 23: case 64: case 65:
    t[n++] = 2;
    Dec3(bin[17], t + n);
    n += 3;
    t[n++] = 4;
    PortText(bin + 18, t + n);
    n += 4;
    break;
  case 5:
    t[n++] = 4;
    PortText(bin + 17, t + n);
    n += 4;
    break;
  case 6: case 13:
    t[n++] = 2;
    Dec3(bin[17], t + n);
    n += 3;
    break;
  case 8: {
    DWORD l = bin[18];
    t[n++] = 1;
    t[n++] = bin[17];
    t[n++] = (BYTE)l;
    memcpy(t + n, bin + 19, l);
    n += l;
    // Field 2 starts right after the variable first field: with l = 3 its length byte is at 22.
    DWORD p2 = 19 + l; // field 2: length, d1, d2 ...
    DWORD l2 = bin[p2];
    BYTE d1 = l2 >= 1 ? bin[p2 + 1] : 0;
    BYTE d2 = l2 >= 2 ? bin[p2 + 2] : 0;
    if (d2 != 0) {
      t[n++] = 3;
      Dec3(d1, t + n);
      n += 3;
    } else {
      t[n++] = (BYTE)l2;
    }
    break;
  }
  case 9:
    t[n++] = 1;
    // The OR turns a value from 0 to 9 into its digit character, 3 into '3'.
    t[n++] = (BYTE)(bin[17] | 0x30);
    break;
  case 11: {
    DWORD l = bin[17];
    if (l == 0) {
      t[n++] = 0;
    } else {
      t[n++] = 2;
      t[n++] = (BYTE)('0' + (bin[18] / 10) % 10);
      t[n++] = (BYTE)('0' + bin[18] % 10);
    }
    break;
  }
  case 26: {
    DWORD l = bin[17];
    t[n++] = (BYTE)l;
    memcpy(t + n, bin + 18, l);
    n += l;
    break;
  }
  case 68:
    t[n++] = 2;
    t[n++] = bin[17];
    t[n++] = bin[18];
    break;
  // Other codes have no body: header plus VTSP_ETX, 19 bytes.
  default:
    break;
  }
  t[n++] = VTSP_ETX;
  // Checked after VTSP_ETX is counted, so a text of exactly textcap bytes still fits.
  if (n > textcap) return Fail(code, detail, 0);
  memcpy(text, t, n);
  *textlen = n;
  return 0;
}

// Unlike the "r" answer, the text is the bare 18-byte header, with no body and no VTSP_ETX.
int com_k7qxtspSepa_c(const BYTE *bin, DWORD avail, DWORD *textlen, BYTE *text, DWORD textcap, DWORD *binlen,
                      DWORD *code, DWORD *detail) {
  *textlen = 0;
  *binlen = 0;
  DWORD blen = 0;
  if (com_dtspMessageLen(bin, avail, &blen, code, detail) != 0) return -1;
  *binlen = blen;
  if (textcap < 18) return Fail(code, detail, 0);
  char two[2];
  com_k7qxCcodeName(bin[8], two);
  BYTE t[18] = {};
  Header(bin, t, 'c', two);
  memcpy(text, t, 18);
  *textlen = 18;
  return 0;
}
