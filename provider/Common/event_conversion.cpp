// The PBX's binary "e" events turned into the provider's text form: code
// letters, port texts, the key as three digits and six length-prefixed
// fields. Every field read stays inside the measured message.
#include "vtsp_frames.h"


namespace {

const char *const G_origin[17] = {"  ", "DI", "FB", "FN", "FU", "PU", "UP", "CC", "TF",
                                  "RM", "RD", "BI", "MT", "EB", "EM", "EW", "AM"};
const char *const G_route[8] = {"  ", "OB", "EO", "IO", "EI", "II", "CF", "AE"};
const char *const G_fwdkind[5] = {"BF", "TD", "FT", "IT", "CL"};

// Reader over one measured binary event: data bytes lie before the 0x03 at end.
struct Reader {
  const BYTE *b;
  DWORD end;
  DWORD pos;
  bool bad;

  BYTE At(DWORD p) {
    if (p >= end) {
      bad = true;
      return 0;
    }
    return b[p];
  }
  // Length byte of the field at pos and whether the field lies inside.
  DWORD FieldLen() {
    DWORD l = At(pos);
    if (!bad && pos + 1 + l > end) bad = true;
    return bad ? 0 : l;
  }
};

// Writer of the text form.
struct Writer {
  BYTE t[VTSP_RCVMSG_SIZE];
  DWORD n;

  void Field(DWORD len, const void *data) {
    t[n++] = (BYTE)len;
    if (len > 0) memcpy(t + n, data, len);
    n += len;
  }
  void Empty() { t[n++] = 0; }
  void Byte1(BYTE v) { Field(1, &v); }
  void PortText(WORD hex) {
    char port[5];
    com_k7qxPortNoConvertToStr(hex, port);
    Field(4, port);
  }
  void Blanks4() { Field(4, "    "); }
};

// Port field: a length byte 0 (empty) or 2 and the port.
void PortField(Reader &r, Writer &w) {
  DWORD l = r.FieldLen();
  if (r.bad) return;
  if (l == 0) {
    w.Empty();
    r.pos += 1;
  } else if (l == 2) {
    w.PortText(com_GetLE16(r.b + r.pos + 1));
    r.pos += 3;
  } else {
    r.bad = true; // a port field holds a port or nothing
  }
}

void RawField(Reader &r, Writer &w) {
  DWORD l = r.FieldLen();
  if (r.bad) return;
  w.Field(l, r.b + r.pos + 1);
  r.pos += 1 + l;
}

// The next field's first byte as letters of a table (max: highest code used);
// an empty field stays empty, a code outside gives two zero bytes.
void LetterField(Reader &r, Writer &w, const char *const *table, DWORD max) {
  DWORD l = r.FieldLen();
  if (r.bad) return;
  if (l == 0) {
    w.Empty();
  } else {
    BYTE c = r.b[r.pos + 1];
    if (c <= max) {
      w.Field(2, table[c]);
    } else {
      w.Field(2, "\0\0");
    }
  }
  r.pos += 1 + l;
}

// The next field with its first byte ORed with 0x30; empty stays empty.
void Or30Field(Reader &r, Writer &w) {
  DWORD l = r.FieldLen();
  if (r.bad) return;
  BYTE tmp[256];
  memcpy(tmp, r.b + r.pos + 1, l);
  if (l > 0) tmp[0] |= 0x30;
  w.Field(l, tmp);
  r.pos += 1 + l;
}

void KeyText(BYTE key, bool range_test, BYTE *out) {
  if (range_test && !(key < 165 || key == 250 || key == 251)) {
    memcpy(out, "   ", 3);
    return;
  }
  out[0] = (BYTE)('0' + key / 100);
  out[1] = (BYTE)('0' + (key / 10) % 10);
  out[2] = (BYTE)('0' + key % 10);
}

void FarText(WORD far, BYTE *out) {
  if (far == 0 || far == 0xFFFF) {
    memcpy(out, "    ", 4);
    return;
  }
  char port[5];
  com_k7qxPortNoConvertToStr(far, port);
  memcpy(out, port, 4);
}

int Fail(DWORD *code, DWORD *detail, DWORD d) {
  *code = VTSP_ERR_ETXCODE;
  *detail = d;
  return -1;
}

} // namespace

void com_k7qxEcodeName(BYTE code, char *two) {
  static const char *const names[0x2A] = {
      "NA", "AT", "O1", "O2", nullptr, "SO", "AN", "DT", "DL", "RB", nullptr, "BS", nullptr, "C1",
      "C2", nullptr, "OH", "DH", "CF", "AC", "PC", "CN", "RC", "ST", "CC", "UC", "DC", "GD",
      "MD", "GT", "FR", nullptr, "RU", "RR", "MW", "HD", "GS", "PT", "SI", "PR", nullptr, "CG"};
  static const char digits[] = "0123456789ABCDEF";
  two[0] = two[1] = 0;
  if (code < 0x2A && names[code] != nullptr) {
    two[0] = names[code][0];
    two[1] = names[code][1];
  } else if (code <= 0x3F && code != 0x3E) {
    two[0] = digits[code >> 4];
    two[1] = digits[code & 0x0F];
  }
}

int com_k7qxtspSepa_e(const BYTE *bin, DWORD avail, DWORD *textlen, BYTE *text, DWORD textcap, DWORD *binlen,
                      DWORD *code, DWORD *detail) {
  *textlen = 0;
  *binlen = 0;
  DWORD blen = 0;
  if (com_dtspDenbunLen(bin, avail, 14, 6, &blen, code, detail) != 0) return -1;
  *binlen = blen;
  if (blen < 11) return Fail(code, detail, 0); // not even the own port

  Writer w;
  memset(&w, 0, sizeof(w));
  Reader r{bin, blen - 1, 0, false};
  BYTE ev = bin[VTSP_MSG_CODE];
  char two[2];
  com_k7qxEcodeName(ev, two);

  w.t[0] = VTSP_STX;
  w.t[1] = bin[VTSP_MSG_LEN];
  w.t[2] = bin[VTSP_MSG_LEN + 1];
  w.t[3] = 'e';
  w.t[4] = (BYTE)two[0];
  w.t[5] = (BYTE)two[1];
  if (ev == 0x2B || ev == 0x3C || ev == 0x3D) {
    memcpy(w.t + 6, "    ", 4);
  } else {
    char port[5];
    com_k7qxPortNoConvertToStr(com_GetLE16(bin + VTSP_MSG_PORT), port);
    memcpy(w.t + 6, port, 4);
  }

  // Codes without a field rule: only the head, the text as long as the binary.
  if (ev == 0x3A || ev == 0x3E || ev > 0x3F) {
    if (blen > textcap) return Fail(code, detail, 0);
    memcpy(text, w.t, blen);
    *textlen = blen;
    return 0;
  }

  // Header: blank, key and far end, or the two special forms.
  bool keyfar = false;
  switch (ev) {
  case 0x02: case 0x0D: case 0x05: case 0x06: case 0x08: case 0x07: case 0x09: case 0x0B: case 0x27:
  case 0x10: case 0x17: case 0x18: case 0x19: case 0x23: case 0x2E: case 0x1C: case 0x11: case 0x14:
  case 0x12: case 0x13: case 0x1A: case 0x1B: case 0x1D: case 0x20: case 0x29: case 0x21: case 0x24:
  case 0x26: case 0x36:
    keyfar = true;
    break;
  default:
    break;
  }
  if (keyfar) {
    KeyText(r.At(11), true, w.t + 10);
    FarText((WORD)(r.At(12) | (r.At(13) << 8)), w.t + 13);
  } else if (ev == 0x2A) {
    KeyText(r.At(11), true, w.t + 10);
    memcpy(w.t + 13, "    ", 4);
  } else if (ev == 0x3B) {
    KeyText(r.At(11), false, w.t + 10);
    memcpy(w.t + 13, "    ", 4);
  } else {
    memcpy(w.t + 10, "       ", 7);
  }
  w.n = VTSP_RCV_FIELDS;

  auto port_at = [&](DWORD p) { w.PortText((WORD)(r.At(p) | (r.At(p + 1) << 8))); };
  auto bytes_at = [&](DWORD p, DWORD n) {
    BYTE tmp[4] = {};
    for (DWORD i = 0; i < n; i++) tmp[i] = r.At(p + i);
    w.Field(n, tmp);
  };

  switch (ev) {
  case 0x00: case 0x15: case 0x16: // NA, CN, RC
    break;
  case 0x01: // AT
    bytes_at(11, 4);
    break;
  case 0x02: case 0x0D: // O1, C1
    r.pos = 14;
    PortField(r, w);
    RawField(r, w);
    RawField(r, w);
    RawField(r, w);
    PortField(r, w);
    RawField(r, w);
    break;
  case 0x03: case 0x0E: // O2, C2
    w.Blanks4();
    r.pos = 11;
    RawField(r, w);
    LetterField(r, w, G_origin, 16);
    RawField(r, w);
    LetterField(r, w, G_route, 7);
    RawField(r, w);
    break;
  case 0x04:
    w.Blanks4();
    r.pos = 11;
    for (int i = 0; i < 4; i++) RawField(r, w);
    w.Byte1(r.At(r.pos));
    break;
  case 0x05: // SO
    port_at(14);
    r.pos = 16;
    Or30Field(r, w);
    break;
  case 0x06: // AN
    port_at(14);
    r.pos = 16;
    RawField(r, w);
    RawField(r, w);
    RawField(r, w);
    break;
  case 0x08: // DL
    r.pos = 14;
    PortField(r, w);
    RawField(r, w);
    RawField(r, w);
    RawField(r, w);
    break;
  case 0x07: case 0x09: case 0x0B: case 0x27: // DT, RB, BS, PR
    r.pos = 14;
    PortField(r, w);
    RawField(r, w);
    RawField(r, w);
    LetterField(r, w, G_origin, 12);
    if (ev == 0x07) {
      LetterField(r, w, G_route, 6);
    } else if (ev == 0x0B) {
      Or30Field(r, w);
    } else {
      RawField(r, w);
    }
    RawField(r, w);
    break;
  case 0x10: case 0x17: case 0x18: case 0x19: case 0x23: case 0x2E: { // OH, ST, CC, UC, HD, 2E
    port_at(14);
    BYTE v = r.At(16);
    w.Byte1(v <= 9 ? (BYTE)(v + 0x30) : (BYTE)'0');
    break;
  }
  case 0x1C: // MD
    port_at(14);
    w.Byte1(r.At(16));
    break;
  case 0x11: case 0x14: // DH, PC
    port_at(14);
    break;
  case 0x12: { // CF
    port_at(14);
    r.pos = 16;
    DWORD l = r.FieldLen();
    if (r.bad) break;
    if (l == 0) {
      w.Field(4, "\0\0\0\0");
    } else if (l == 2) {
      w.PortText(com_GetLE16(r.b + 17));
    } else {
      r.bad = true;
    }
    break;
  }
  case 0x13: // AC
    port_at(14);
    port_at(16);
    break;
  case 0x1A: // DC
    r.pos = 14;
    PortField(r, w);
    Or30Field(r, w);
    break;
  case 0x1B: // GD
    port_at(14);
    bytes_at(16, 4);
    r.pos = 20;
    RawField(r, w);
    if (!r.bad) {
      BYTE k = r.At(r.pos);
      w.Field(2, k <= 4 ? G_fwdkind[k] : "\0\0");
    }
    break;
  case 0x1D: // GT
    r.pos = 14;
    PortField(r, w);
    if (r.bad) break;
    bytes_at(r.pos, 4);
    w.Byte1((BYTE)(r.At(r.pos + 4) | 0x30));
    break;
  case 0x1E: { // FR
    w.Byte1(r.At(11));
    r.pos = 12;
    RawField(r, w);
    if (r.bad) break;
    BYTE d = r.At(r.pos);
    BYTE digits[3] = {(BYTE)('0' + d / 100), (BYTE)('0' + (d / 10) % 10), (BYTE)('0' + d % 10)};
    w.Field(3, digits);
    r.pos += 1;
    RawField(r, w);
    RawField(r, w);
    RawField(r, w);
    break;
  }
  case 0x20: case 0x29: // RU, CG
    port_at(14);
    r.pos = 16;
    RawField(r, w);
    break;
  case 0x21: // RR
    r.pos = 14;
    PortField(r, w);
    if (r.bad) break;
    bytes_at(r.pos, 3);
    r.pos += 3;
    RawField(r, w);
    break;
  case 0x22: // MW
    w.Byte1((BYTE)(r.At(11) | 0x30));
    break;
  case 0x24: // GS
    bytes_at(14, 4);
    w.Byte1((BYTE)(r.At(18) | 0x30));
    break;
  case 0x25: case 0x33: // PT, 33
    r.pos = 11;
    RawField(r, w);
    break;
  case 0x26: case 0x36: // SI, 36
    break;
  case 0x2A:
    w.Byte1(r.At(12));
    w.Byte1(r.At(13));
    r.pos = 14;
    RawField(r, w);
    RawField(r, w);
    PortField(r, w);
    break;
  case 0x2B: case 0x3D:
    w.Byte1(r.At(9));
    break;
  case 0x2C: case 0x30: case 0x34: case 0x35:
    w.Byte1(r.At(11));
    w.Byte1(r.At(12));
    break;
  case 0x31: case 0x32:
    w.Byte1(r.At(11));
    w.Byte1(r.At(12));
    w.Byte1(r.At(13));
    break;
  case 0x38: case 0x3F:
    w.Byte1(r.At(11));
    r.pos = 12;
    RawField(r, w);
    break;
  case 0x2D:
    port_at(11);
    bytes_at(13, 2);
    break;
  case 0x2F:
    w.Byte1(r.At(11));
    break;
  case 0x39:
    bytes_at(11, 4);
    w.Byte1((BYTE)(r.At(15) | 0x30));
    break;
  case 0x3B:
    bytes_at(12, 2);
    r.pos = 14;
    RawField(r, w);
    break;
  case 0x3C:
    w.Byte1(r.At(9));
    w.Byte1(r.At(10));
    w.Byte1(r.At(11));
    r.pos = 12;
    PortField(r, w);
    PortField(r, w);
    PortField(r, w);
    break;
  case 0x0A: // four blanks, four raw fields
    w.Blanks4();
    r.pos = 11;
    for (int i = 0; i < 4; i++) RawField(r, w);
    break;
  case 0x1F:
    r.pos = 11;
    for (int i = 0; i < 4; i++) RawField(r, w);
    break;
  case 0x0C: case 0x28:
    w.Blanks4();
    r.pos = 11;
    for (int i = 0; i < 3; i++) RawField(r, w);
    break;
  case 0x0F:
    r.pos = 11;
    for (int i = 0; i < 6; i++) RawField(r, w);
    break;
  default:
    break;
  }
  if (r.bad) return Fail(code, detail, 0);

  // Fields the table leaves out are single 0 bytes, up to six in all.
  DWORD fields = 0;
  for (DWORD p = VTSP_RCV_FIELDS; p < w.n; p += 1 + w.t[p]) fields++;
  for (; fields < 6; fields++) w.Empty();
  w.t[w.n++] = VTSP_ETX;
  if (w.n > textcap) return Fail(code, detail, 0);
  memcpy(text, w.t, w.n);
  *textlen = w.n;
  return 0;
}
