// Text requests ("R") and commands ("C") turned into the PBX's binary form.
// A request that cannot be converted leaves a record of frame length 0: it
// is never sent, and the caller fails the request itself.
#include "vtsp_reqconv.h"
#include "vtsp_tables.h"

namespace {

struct Shubetsu {
  char letters[3];
  BYTE code;
};

const Shubetsu G_shubetsu[] = {
    {"AC", 0},  {"AN", 1},  {"BT", 2},  {"CC", 3},  {"CT", 4},  {"CN", 5},  {"DL", 6},  {"DR", 7},
    {"FR", 8},  {"HL", 9},  {"MC", 10}, {"PR", 11}, {"PK", 12}, {"PC", 13}, {"RD", 14}, {"RF", 15},
    {"SC", 16}, {"SU", 17}, {"CF", 18}, {"ST", 19}, {"SH", 20}, {"UC", 21}, {"UH", 22}, {"UP", 23},
    {"GP", 24}, {"GS", 25}, {"PT", 26}, {"LR", 27}, {"TS", 28}, {"TE", 29}, {"TO", 30}, {"BI", 31},
    {"SE", 61}, {"GA", 1},  {"GD", 2},  {"GT", 3},  {"MD", 4},
};

// A text field: its length and characters.
struct Field {
  DWORD len;
  const BYTE *p;
  bool empty() const { return len == 0; }
};

// Reads the text fields from position 17; fields are walked by their length
// bytes and never beyond the frame.
struct TextFields {
  Field f[16];
  DWORD count;

  explicit TextFields(const BYTE *frame) : f{}, count(0) {
    DWORD pos = VTSP_TXT_FIELDS;
    while (count < 16 && pos < VTSP_FRAME_SIZE) {
      DWORD l = frame[pos];
      if (pos + 1 + l > VTSP_FRAME_SIZE) break;
      f[count++] = Field{l, frame + pos + 1};
      pos += 1 + l;
    }
  }
  // Field n from 1; a field beyond the frame is empty.
  Field T(DWORD n) const { return n >= 1 && n <= count ? f[n - 1] : Field{0, nullptr}; }
};

// The binary frame being written; any overflow spoils it.
struct Out {
  BYTE *f;
  DWORD pos;
  bool bad;

  void B(BYTE v) {
    if (pos >= VTSP_FRAME_SIZE - 1) {
      bad = true;
      return;
    }
    f[pos++] = v;
  }
  void Bytes(const BYTE *p, DWORD n) {
    for (DWORD i = 0; i < n; i++) B(p ? p[i] : 0);
  }
  void W16(DWORD v) {
    B((BYTE)(v & 0xFF));
    B((BYTE)((v >> 8) & 0xFF));
  }
  void W32(DWORD v) {
    W16(v & 0xFFFF);
    W16(v >> 16);
  }
};

bool ThirdParty() { return G_tsp_bastblp == nullptr || G_tsp_bastblp->tsp_mode == VTSP_MODE_3RDPARTY; }

// Digits of a field as a number; count: how many digits there are.
DWORD Number(const Field &t, DWORD *count) {
  DWORD v = 0, n = 0;
  for (DWORD i = 0; i < t.len && t.p[i] >= '0' && t.p[i] <= '9'; i++, n++) v = v * 10 + (DWORD)(t.p[i] - '0');
  if (count != nullptr) *count = n;
  return v;
}

WORD PortHex(const Field &t) {
  char text[5] = {};
  for (DWORD i = 0; i < 4 && i < t.len; i++) text[i] = (char)t.p[i];
  WORD hex = 0;
  com_k7qxPortNoConvertToHex(text, &hex);
  return hex;
}

// com_k7qxSetPortNum: mode 1 writes the length byte 2 first.
void SetPortNum(Out &o, const Field &t, int mode) {
  if (mode == 1) o.B(2);
  o.W16(PortHex(t));
}

// [2] port, or [0] for an empty field.
void OptPort(Out &o, const Field &t) {
  if (t.empty()) {
    o.B(0);
  } else {
    SetPortNum(o, t, 1);
  }
}

// com_k7qxSetNumber mode 0: one byte (a key number). A value that does not
// fit a byte cannot be sent.
void SetKey(Out &o, const Field &t) {
  DWORD v = Number(t, nullptr);
  if (v > 0xFF) o.bad = true;
  o.B((BYTE)v);
}

// com_k7qxSetNumber mode 1: length byte 1 (2 or 3 digits) or 4 (5 digits),
// then as many bytes as the length byte says.
void SetNumberWithLength(Out &o, const Field &t) {
  DWORD digits = 0;
  DWORD v = Number(t, &digits);
  if (digits == 2 || digits == 3) {
    if (v > 0xFF) o.bad = true;
    o.B(1);
    o.B((BYTE)v);
  } else if (digits == 5) {
    o.B(4);
    o.W32(v);
  } else {
    o.bad = true;
  }
}

// com_k7qxCopyData: length byte and the field's bytes.
void CopyData(Out &o, const Field &t) {
  o.B((BYTE)t.len);
  o.Bytes(t.p, t.len);
}

// com_k7qxSetCallMode: the call mode of the request's own port.
void SetCallMode(Out &o, const char *port) {
  BYTE mode = 0;
  WORD hex = 0;
  com_k7qxPortNoConvertToHex(port, &hex);
  DWORD n = hex & 0x0FFF;
  if (port[0] == 'E' && hex != 0xFFFF && G_tsp_bastblp != nullptr) {
    if (n >= 1 && n <= G_tsp_bastblp->ext_portnum) {
      if (G_tsp_exttblp != nullptr) {
        DWORD cm = G_tsp_exttblp[n - 1].CallMode;
        if (cm >= 1 && cm <= 3) mode = (BYTE)cm;
      }
    } else if (n > G_tsp_bastblp->ext_portnum) {
      mode = 2;
    }
  } else if (port[0] == 'T') {
    mode = 2;
  }
  o.B(mode);
}

// com_k7qxSetDevspecific (third-party only).
BYTE Devspecific(const Field &t) {
  auto is = [&](const char *s) { return t.len == 4 && memcmp(t.p, s, 4) == 0; };
  if (t.empty()) return 0;
  if (is("SCFS")) return 17;
  if (is("SCFU")) return 18;
  if (is("SCFA")) return 19;
  if (t.p[0] == 'S') return 17;
  if (t.p[0] == 'I') return 1;
  return 0;
}

// com_k7qxSetCompleteMode mode 0: "0" to "3".
void SetCompleteMode(Out &o, const Field &t) {
  if (t.empty() || t.p[0] < '0' || t.p[0] > '3') {
    o.bad = true;
    return;
  }
  o.B((BYTE)(t.p[0] - '0'));
}

BYTE FirstDigit(const Field &t) { return t.empty() ? 0 : (BYTE)(t.p[0] & 0x0F); }

// Common head: kind, class, 0x02, kind letter, code, port, ID. -1 when the
// code is refused.
bool IsCommand(const BYTE *two) {
  return two[0] == 'G' ? (two[1] == 'A' || two[1] == 'D' || two[1] == 'T') : (two[0] == 'M' && two[1] == 'D');
}

int Head(const VTSP_REQREC *text, VTSP_REQREC *rec, BYTE *code, char *port) {
  memset(rec, 0, sizeof(*rec));
  rec->reqkind = text->reqkind;
  rec->reqclass = text->reqclass;
  const BYTE *t = text->frame;
  rec->frame[0] = VTSP_STX;
  rec->frame[VTSP_PBX_KIND] = t[VTSP_TXT_KIND];
  // One table serves both kinds; the kind decides which of its letters count.
  if (IsCommand(t + VTSP_TXT_CODE) != (t[VTSP_TXT_KIND] == 'C')) return -1;
  if (com_k7qxChangeShubetsu((char)t[VTSP_TXT_CODE], (char)t[VTSP_TXT_CODE + 1], code) != 0) return -1;
  rec->frame[VTSP_PBX_FUNC] = *code;
  memcpy(port, t + VTSP_TXT_PORT, 4);
  port[4] = '\0';
  WORD hex = 0;
  com_k7qxPortNoConvertToHex(port, &hex);
  com_PutLE16(rec->frame + VTSP_PBX_PORT, hex);
  memcpy(rec->frame + VTSP_PBX_REQID, t + VTSP_TXT_REQID, 4);
  return 0;
}

// Closes the frame with the 0x03 and its two lengths, or spoils the record.
int Finish(VTSP_REQREC *rec, Out &o) {
  if (o.bad || o.pos >= VTSP_FRAME_SIZE) {
    rec->framelen = 0;
    rec->frame[1] = rec->frame[2] = 0;
    return -1;
  }
  rec->frame[o.pos] = VTSP_ETX;
  rec->framelen = (LONG)(o.pos + 1);
  com_PutLE16(rec->frame + VTSP_PBX_LEN, (WORD)(o.pos - 3));
  return 0;
}

int Refuse(VTSP_REQREC *rec) {
  rec->framelen = 0;
  rec->frame[1] = rec->frame[2] = 0;
  return -1;
}

} // namespace

int com_k7qxChangeShubetsu(char first, char second, BYTE *code) {
  for (const auto &s : G_shubetsu) {
    if (s.letters[0] == first && s.letters[1] == second) {
      if (code != nullptr) *code = s.code;
      return 0;
    }
  }
  return -1;
}

int com_k7qxChangeSendFormat(const VTSP_REQREC *text, VTSP_REQREC *rec) {
  if (text == nullptr || rec == nullptr) return -1;
  BYTE code = 0;
  char port[5];
  if (text->frame[VTSP_TXT_KIND] != 'R') {
    memset(rec, 0, sizeof(*rec));
    return -1;
  }
  if (Head(text, rec, &code, port) != 0) return Refuse(rec);
  TextFields tf(text->frame);
  auto T = [&](DWORD n) { return tf.T(n); };
  Out o{rec->frame, VTSP_PBX_PARAM, false};
  const bool third = ThirdParty();

  switch (code) {
  case 0: case 15: // AC, RF
    SetPortNum(o, T(1), 0);
    break;
  case 1: // AN
    SetKey(o, T(1));
    OptPort(o, T(3));
    SetCallMode(o, port);
    if (third) CopyData(o, T(2)); else o.B(0);
    break;
  case 2: case 26: // BT, PT
    CopyData(o, T(1));
    break;
  case 3: // CC
    SetCompleteMode(o, T(1));
    SetPortNum(o, T(2), 0);
    o.B(0);
    break;
  case 4: case 5: // CT, CN
    SetPortNum(o, T(1), 0);
    SetPortNum(o, T(2), 0);
    break;
  case 6: // DL
    CopyData(o, T(1));
    if (!T(2).empty()) CopyData(o, T(2));
    break;
  case 7: // DR
    SetKey(o, T(1));
    OptPort(o, T(3));
    if (T(4).len == 1) {
      o.B(1);
      o.B(T(4).p[0]);
    } else {
      o.B(0);
    }
    if (third) CopyData(o, T(2)); else o.B(0);
    break;
  case 9: // HL
    OptPort(o, T(1));
    break;
  case 10: // MC
    SetKey(o, T(1));
    CopyData(o, T(2));
    SetCallMode(o, port);
    if (third) {
      CopyData(o, T(3));
      o.B(Devspecific(T(4)));
    } else {
      o.B(0);
    }
    if (!T(5).empty()) CopyData(o, T(5));
    break;
  case 11: // PR
    if (T(1).empty()) o.B(0); else SetNumberWithLength(o, T(1));
    break;
  case 12: // PK
    CopyData(o, T(1));
    if (T(2).empty()) o.B(0); else SetNumberWithLength(o, T(2));
    SetCallMode(o, port);
    break;
  case 13: // PC
    SetPortNum(o, T(1), 0);
    SetKey(o, T(2));
    if (third) {
      CopyData(o, T(3));
      o.B(Devspecific(T(4)));
    } else {
      o.B(0);
    }
    break;
  case 14: // RD
    SetKey(o, T(1));
    OptPort(o, T(2));
    CopyData(o, T(3));
    break;
  case 16: case 25: case 27: case 28: case 29: // SC, GS, LR, TS, TE
    break;
  case 17: // SU
    SetKey(o, T(1));
    SetPortNum(o, T(2), 0);
    if (third) CopyData(o, T(3)); else o.B(0);
    break;
  case 18: case 19: case 61: // CF, ST, SE
    SetKey(o, T(1));
    if (third) {
      CopyData(o, T(2));
      o.B(Devspecific(T(3)));
    } else {
      o.B(0);
    }
    break;
  case 20: // SH
    SetKey(o, T(1));
    SetPortNum(o, T(2), 0);
    SetKey(o, T(3));
    SetPortNum(o, T(4), 0);
    break;
  case 21: // UC
    SetCompleteMode(o, T(1));
    SetPortNum(o, T(2), 0);
    break;
  case 22: // UH
    SetKey(o, T(1));
    SetPortNum(o, T(2), 0);
    SetCallMode(o, port);
    break;
  case 23: // UP
    SetKey(o, T(1));
    SetCallMode(o, port);
    break;
  case 24: // GP
    o.B(FirstDigit(T(1)));
    CopyData(o, T(2));
    o.B(FirstDigit(T(3)));
    break;
  case 30: // TO
    o.W16(Number(T(1), nullptr));
    break;
  case 31: // BI
    CopyData(o, T(1));
    o.B(FirstDigit(T(2)));
    if (T(3).empty()) o.B(0); else SetNumberWithLength(o, T(3));
    OptPort(o, T(4));
    break;
  default: // FR (built from the forward list) and every other code
    return Refuse(rec);
  }
  return Finish(rec, o);
}

int com_k7qxChangeCommandSF(DWORD canceltype, DWORD tone, const VTSP_REQREC *text, VTSP_REQREC *rec) {
  if (text == nullptr || rec == nullptr) return -1;
  BYTE code = 0;
  char port[5];
  if (text->frame[VTSP_TXT_KIND] != 'C') {
    memset(rec, 0, sizeof(*rec));
    return -1;
  }
  if (Head(text, rec, &code, port) != 0) return Refuse(rec);
  TextFields tf(text->frame);
  auto T = [&](DWORD n) { return tf.T(n); };
  Out o{rec->frame, VTSP_PBX_PARAM, false};

  switch (code) {
  case 1: // GA
    OptPort(o, T(1));
    o.Bytes(T(2).p, T(2).len);
    o.B((BYTE)Number(T(3), nullptr));
    o.W32(Number(T(4), nullptr) * 1000);
    o.W32(Number(T(5), nullptr) * 1000);
    CopyData(o, T(6));
    break;
  case 2: // GD
    OptPort(o, T(1));
    o.Bytes(T(2).p, T(2).len);
    CopyData(o, T(3));
    break;
  case 3: { // GT
    OptPort(o, T(1));
    o.Bytes(T(2).p, T(2).len);
    BYTE two[2] = {};
    for (DWORD i = 0; i < 2 && i < T(3).len; i++) two[i] = T(3).p[i];
    o.Bytes(two, 2);
    o.W32(tone);
    o.B(0);
    o.B(0);
    break;
  }
  case 4: // MD
    OptPort(o, T(1));
    o.B(canceltype == 1 ? 1 : canceltype == 2 ? 2 : canceltype == 4 ? 3 : 0);
    break;
  default:
    return Refuse(rec);
  }
  return Finish(rec, o);
}
