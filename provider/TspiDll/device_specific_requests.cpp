// The parameter texts of the device-specific line commands: the checks of
// each and the request it becomes. Every read stays inside the n bytes TAPI
// handed over.
#include "vtsp_device_specific.h"

#include "vtsp_callreq.h"
#include "vtsp_port.h"

#include <cstring>

namespace {

bool Digit(BYTE c) { return c >= '0' && c <= '9'; }
bool Digits(const BYTE *p, DWORD n) {
  for (DWORD i = 0; i < n; i++)
    if (!Digit(p[i])) return false;
  return true;
}
// strchr also finds the terminating NUL of the set, so a zero byte would count as a member without
// the first test.
bool OneOf(BYTE c, const char *set) { return c != 0 && strchr(set, c) != nullptr; }

// A binary frame being built in its record.
struct Bin {
  // over is sticky: once a byte finds no room, it and all later ones are dropped, and BinEnd turns
  // the flag into an error. The cases can therefore append without checking each step.
  VTSP_REQREC *rec;
  DWORD pos;
  bool over = false;
  void B(BYTE v) {
    if (pos >= VTSP_FRAME_SIZE - 1) {
      over = true;
      return;
    }
    rec->frame[pos++] = v;
  }
  void Bytes(const void *p, DWORD n) {
    for (DWORD i = 0; i < n; i++) B(((const BYTE *)p)[i]);
  }
};

// Clears the record and writes the 11 header bytes: STX, two length bytes that BinEnd fills in,
// 'R', the function, the port word and the ID. Port and ID go low byte first, so ID 0x01020304 is
// sent as 04 03 02 01.
Bin BinBegin(VTSP_REQREC *rec, BYTE func, const char *port, DWORD id, LONG reqclass = 0) {
  memset(rec, 0, sizeof(*rec));
  rec->reqkind = VTSP_REQKIND_REQUEST;
  rec->reqclass = reqclass;
  Bin b{rec, 0};
  b.B(VTSP_STX);
  b.B(0);
  b.B(0);
  b.B('R');
  b.B(func);
  WORD hex = 0;
  com_k7qxPortNoConvertToHex(port, &hex);
  b.B((BYTE)(hex & 0xFF));
  b.B((BYTE)(hex >> 8));
  for (int i = 0; i < 4; i++) b.B((BYTE)(id >> (8 * i)));
  return b;
}

// ETX and the length; a frame that does not fit is refused.
LONG BinEnd(Bin &b) {
  b.B(VTSP_ETX);
  if (b.over) return LINEERR_INVALPARAM;
  // The length leaves out STX, its own two bytes and ETX. A header with one data byte ends at pos
  // 13 and gives 9.
  DWORD len = b.pos - 4;
  b.rec->frame[1] = (BYTE)(len & 0xFF);
  b.rec->frame[2] = (BYTE)(len >> 8);
  b.rec->framelen = (LONG)b.pos;
  return 0;
}

bool ConfPort(const VTSP_CALLTBLENTRY *e) { return e->dsportno[0] == 'C'; }

// The call states the guidance commands accept.
LONG GuidanceState(const VTSP_CALLTBLENTRY *e, bool connected_only) {
  DWORD st = e->dwCallStates;
  if (st == LINECALLSTATE_CONNECTED) return ConfPort(e) ? LINEERR_INVALCALLSTATE : 0;
  if (connected_only) return LINEERR_INVALCALLSTATE;
  if (st == LINECALLSTATE_DIALTONE || st == LINECALLSTATE_DIALING || st == LINECALLSTATE_RINGBACK) return 0;
  return LINEERR_INVALCALLSTATE;
}

// Holds the place of fields a command does not use: each command in Text adds exactly four after
// dll_TxtBegin, so a new one has to be padded the same way.
void Empty(VTSP_TXTBUILD *t, int count) {
  for (int i = 0; i < count; i++) dll_TxtField(t, nullptr, 0);
}

// Call mode byte of a request from a port: the extension's setting, 2 for
// virtual extensions and trunks.
BYTE CallMode(const VTSP_LINEREF *line) {
  if (line->kind == 1 && line->ext != nullptr) {
    DWORD m = line->ext->CallMode;
    return m >= 1 && m <= 3 ? (BYTE)m : 0;
  }
  return line->kind == 2 || line->kind == 3 ? 2 : 0;
}

// Reads up to max digits from pos (stops at the first non-digit); false
// when there are none or the value is out of lo..hi.
bool Number(const BYTE *data, DWORD n, DWORD *pos, DWORD max, DWORD lo, DWORD hi, char *out, DWORD *len) {
  DWORD v = 0, k = 0;
  while (*pos < n && k < max && Digit(data[*pos])) {
    v = v * 10 + (DWORD)(data[*pos] - '0');
    if (out != nullptr) out[k] = (char)data[*pos];
    k++;
    (*pos)++;
  }
  if (out != nullptr) out[k] = '\0';
  if (len != nullptr) *len = k;
  return k != 0 && v >= lo && v <= hi;
}

LONG Text(const VTSP_DEVSPEC *d, const VTSP_LINEREF *line, const VTSP_CALLTBLENTRY *e, VTSP_REQREC *rec) {
  const BYTE *x = d->data;
  const DWORD n = d->n;
  // The limits below are written against n + 3, so size 3 means that no parameter was given and
  // size 4 means one byte.
  const DWORD size = n + 3;
  VTSP_TXTBUILD t;
  bool call = dll_DevSpecOnCall(d->cmd, d->hdCall);
  // A command on a call is identified by its call handle, the others by the request ID.
  ULONGLONG id = call ? (ULONGLONG)(ULONG_PTR)d->hdCall : (ULONGLONG)d->reqid;
  switch (d->cmd) {
  case VTSP_DS_GP: {
    LONG rc = GuidanceState(e, false);
    if (rc != 0) return rc;
    // The size test comes first because it guarantees the bytes read after it. "5=0123" has n = 6
    // and size 9, and is sent as the fields "0", "123", "5" and an empty one.
    if (size < 9 || size > 54 || x[1] != '=' || !OneOf(x[2], "01") || !Digits(x + 2, n - 2)) return LINEERR_INVALPARAM;
    dll_TxtBegin(&t, 6, "GP", line->port, id);
    dll_TxtField(&t, x + 2, 1);
    dll_TxtField(&t, x + 3, n - 3);
    dll_TxtField(&t, x, 1);
    Empty(&t, 1);
    break;
  }
  case VTSP_DS_GS:
    if (size != 3) return LINEERR_INVALPARAM;
    dll_TxtBegin(&t, 7, "GS", line->port, id);
    Empty(&t, 4);
    break;
  case VTSP_DS_SD:
    if (n > VTSP_PATHDATA_MAX) return LINEERR_INVALPARAM;
    dll_TxtBegin(&t, 8, "PT", line->port, id);
    dll_TxtField(&t, x, n);
    Empty(&t, 3);
    break;
  case VTSP_DS_LR:
  case VTSP_DS_TS:
  case VTSP_DS_TE:
    if (size != 3) return LINEERR_INVALPARAM;
    dll_TxtBegin(&t, d->cmd == VTSP_DS_LR ? 34 : d->cmd == VTSP_DS_TS ? 35 : 36,
                 d->cmd == VTSP_DS_LR ? "LR" : d->cmd == VTSP_DS_TS ? "TS" : "TE", line->port, id);
    Empty(&t, 4);
    break;
  case VTSP_DS_PD:
  case VTSP_DS_DC:
    // Both commands become a "DR" request, told apart by the last field, a raw byte 1 or 2. Only
    // PD is refused on a connected call, and only PD may bring data.
    if (d->cmd == VTSP_DS_PD && e->dwCallStates == LINECALLSTATE_CONNECTED) return LINEERR_INVALCALLSTATE;
    if (d->cmd == VTSP_DS_PD ? n > VTSP_PATHDATA_MAX : size != 3) return LINEERR_INVALPARAM;
    dll_TxtBegin(&t, 12, "DR", line->port, id);
    dll_TxtKey(&t, e->key_no);
    // Data that starts with a zero byte counts as none and leaves the field empty.
    dll_TxtField(&t, x, n != 0 && x[0] != 0 ? n : 0);
    dll_TxtPortIfKnown(&t, e);
    {
      BYTE kind = d->cmd == VTSP_DS_PD ? 1 : 2;
      dll_TxtField(&t, &kind, 1);
    }
    break;
  case VTSP_DS_TO:
    // The conversion reads the timer as a number: only digits carry it.
    if (size != 6 || !Digits(x, 3) || memcmp(x, "000", 3) == 0) return LINEERR_INVALPARAM;
    dll_TxtBegin(&t, 37, "TO", line->port, id);
    dll_TxtField(&t, x, 3);
    Empty(&t, 3);
    break;
  case VTSP_DS_BI:
    if (call) {
      if (e->dwCallStates != LINECALLSTATE_CONNECTED) return LINEERR_INVALCALLSTATE;
      if (size != 4 || !OneOf(x[0], "01")) return LINEERR_INVALPARAM;
      dll_TxtBegin(&t, 38, "BI", line->port, id);
      Empty(&t, 1);
      dll_TxtField(&t, x, 1);
      dll_TxtKey(&t, e->key_no);
      dll_TxtPortIfKnown(&t, e);
    } else {
      // Without a call the target comes from the text: "1205" gives the field "205" and then the
      // flag "1". On a call the key and port come from the call entry instead.
      if (size < 5 || size > 36 || !OneOf(x[0], "01")) return LINEERR_INVALPARAM;
      dll_TxtBegin(&t, 38, "BI", line->port, id);
      dll_TxtField(&t, x + 1, n - 1);
      dll_TxtField(&t, x, 1);
      Empty(&t, 2);
    }
    break;
  default:
    return LINEERR_INVALPARAM;
  }
  // The frame is built in a local record and copied only here, so a refused command leaves the
  // caller's record untouched.
  dll_TxtEnd(&t);
  *rec = t.rec;
  return 0;
}

LONG Binary(const VTSP_DEVSPEC *d, const VTSP_LINEREF *line, const VTSP_CALLTBLENTRY *e, VTSP_REQREC *rec) {
  const BYTE *x = d->data;
  const DWORD n = d->n;
  const DWORD size = n + 3;
  const DWORD id = (DWORD)d->reqid;
  // Only a placeholder: each case replaces it through BinBegin once its checks have passed.
  Bin b{rec, 0};
  switch (d->cmd) {
  case VTSP_DS_AL:
  case VTSP_DS_AO: {
    if (size < 6 || size > 30 || !OneOf(x[0], "01") || x[1] != '=') return LINEERR_INVALPARAM;
    // Looks for the second '=', which may stand at index 22 at most, limiting the first part to 20
    // bytes. In "1=205=12" it is found at 5, so a = 3 and c = 8 - 5 - 1 = 2.
    DWORD eq = 2;
    while (eq < n && eq <= 22 && x[eq] != '=') eq++;
    if (eq >= n || eq > 22 || x[eq] != '=') return LINEERR_INVALPARAM;
    DWORD a = eq - 2, c = n - eq - 1;
    if (c > 4) return LINEERR_INVALPARAM;
    b = BinBegin(rec, ')', line->port, id);
    b.B((BYTE)(x[0] - '0'));
    b.B(0);
    b.B((BYTE)a);
    b.Bytes(x + 2, a);
    b.B((BYTE)c);
    b.Bytes(x + eq + 1, c);
    break;
  }
  case VTSP_DS_AP: {
    if (size < 4 || size > 260) return LINEERR_INVALPARAM;
    // The first '=' splits the text, so any later one belongs to the second part. The first part
    // may be empty and holds at most 127 bytes.
    DWORD eq = 0;
    while (eq < n && eq < 128 && x[eq] != '=') eq++;
    if (eq >= n || eq >= 128 || x[eq] != '=') return LINEERR_INVALPARAM;
    DWORD c = n - eq - 1;
    // A length byte carries at most 255: a longer new password is refused,
    // never cut.
    if (c > 255) return LINEERR_INVALPARAM;
    b = BinBegin(rec, '+', line->port, id);
    b.B((BYTE)eq);
    b.Bytes(x, eq);
    b.B((BYTE)c);
    b.Bytes(x + eq + 1, c);
    break;
  }
  case VTSP_DS_AS:
    if (size != 4 || !OneOf(x[0], "023")) return LINEERR_INVALPARAM;
    b = BinBegin(rec, '*', line->port, id);
    b.B((BYTE)(x[0] - '0'));
    break;
  case VTSP_DS_AE:
    if (size < 5 || size > 133 || !OneOf(x[0], "0123456")) return LINEERR_INVALPARAM;
    b = BinBegin(rec, '/', line->port, id);
    b.B((BYTE)(x[0] - '0'));
    // The text starts at x + 2; x[1] is not sent. Size 5 is the shortest form and gives a text
    // length of 0.
    b.B((BYTE)(n - 2));
    b.Bytes(x + 2, n - 2);
    break;
  case VTSP_DS_AM:
    if (size < 5 || size > 11 || !Digits(x, n)) return LINEERR_INVALPARAM;
    b = BinBegin(rec, '0', line->port, id);
    b.B((BYTE)n);
    b.Bytes(x, n);
    break;
  case VTSP_DS_PS: {
    if ((line->kind == 1 && line->ext != nullptr &&
         (line->ext->term_kind == 1 || line->ext->term_kind == 2 || line->ext->term_kind == 6)) ||
        (line->kind == 2 && line->trk != nullptr && line->trk->trk_kind == 4))
      return LINEERR_OPERATIONUNAVAIL;
    if (size < 4 || size > VTSP_PAGING_SIZEMAX) return LINEERR_INVALPARAM;
    // p.disp points into x rather than to a copy, so the command data must stay in place until the
    // frame is built. For flags 1 and 2 all three lengths are zero, yet their length bytes are
    // still sent.
    VTSP_PAGING p;
    if (dll_PagingParse(x, n, &p) != 0) return LINEERR_INVALPARAM;
    b = BinBegin(rec, '1', line->port, id);
    b.B(p.flag);
    b.B((BYTE)p.timerlen);
    b.Bytes(p.timer, p.timerlen);
    b.B((BYTE)p.displen);
    b.Bytes(p.disp, p.displen);
    b.B((BYTE)p.addrlen);
    b.Bytes(p.addr, p.addrlen);
    break;
  }
  case VTSP_DS_GR:
  case VTSP_DS_GE: {
    LONG rc = GuidanceState(e, true);
    if (rc != 0) return rc;
    // GR uses the first three digits and ignores whatever follows; GE takes no parameter.
    if (d->cmd == VTSP_DS_GR ? size < 6 || !Digits(x, 3) : size != 3) return LINEERR_INVALPARAM;
    b = BinBegin(rec, d->cmd == VTSP_DS_GR ? '2' : '3', line->port, (DWORD)(ULONG_PTR)d->hdCall);
    if (d->cmd == VTSP_DS_GR) b.Bytes(x, 3);
    break;
  }
  case VTSP_DS_DR:
  case VTSP_DS_DP:
    if (size != 4 || !OneOf(x[0], "01")) return LINEERR_INVALPARAM;
    b = BinBegin(rec, d->cmd == VTSP_DS_DR ? ';' : '<', line->port, id);
    b.B((BYTE)(x[0] - '0'));
    break;
  case VTSP_DS_MW:
    if (G_tsp_bastblp->tsp_mode == VTSP_MODE_1STPARTY) return LINEERR_OPERATIONFAILED;
    if (size != 4 || !Digit(x[0])) return LINEERR_INVALPARAM;
    b = BinBegin(rec, '>', line->port, id);
    b.B((BYTE)(x[0] - '0'));
    break;
  case VTSP_DS_PU: {
    if (size < 5 || size > 38 || !Digits(x, 2)) return LINEERR_INVALPARAM;
    // The address ends at its NUL or at the end of the text TAPI gave.
    DWORD end = 2;
    while (end < n && x[end] != 0) end++;
    // The size limit admits up to 33 bytes after the two digits, so the 30-byte limit needs its
    // own test. "05201" gives the number 5 and the address "201".
    DWORD a = end - 2;
    if (a > 30) return LINEERR_INVALPARAM;
    b = BinBegin(rec, '@', line->port, id);
    b.B((BYTE)((x[0] - '0') * 10 + (x[1] - '0')));
    b.B((BYTE)a);
    b.Bytes(x + 2, a);
    b.B(CallMode(line));
    break;
  }
  case VTSP_DS_UP:
    if (size != 5 || !Digits(x, 2)) return LINEERR_INVALPARAM;
    b = BinBegin(rec, 'A', line->port, id);
    b.B((BYTE)((x[0] - '0') * 10 + (x[1] - '0')));
    b.B(CallMode(line));
    break;
  case VTSP_DS_RF:
    if (G_tsp_bastblp->tsp_mode == VTSP_MODE_1STPARTY || G_tsp_bastblp->dwAhedFor == 1)
      return LINEERR_OPERATIONFAILED;
    if (size != 3) return LINEERR_INVALPARAM;
    b = BinBegin(rec, 0xFF, line->port, id, VTSP_REQ_TSPREINIT);
    break;
  default:
    return LINEERR_INVALPARAM;
  }
  return BinEnd(b);
}

}  // namespace

// Text picks the ID of its frame by this same answer. BI is the one command that works both ways,
// depending on whether a call handle was given.
bool dll_DevSpecOnCall(DWORD cmd, HDRVCALL hdCall) {
  switch (cmd) {
  case VTSP_DS_GP: case VTSP_DS_GS: case VTSP_DS_PD: case VTSP_DS_GR: case VTSP_DS_GE: case VTSP_DS_DC:
    return true;
  case VTSP_DS_BI:
    return hdCall != 0;
  default:
    return false;
  }
}

// 0 means the command has no call request kind. BI reports its kind even when it is used without a
// call.
DWORD dll_DevSpecPbrq(DWORD cmd) {
  switch (cmd) {
  case VTSP_DS_GP: return PBRQGMPLAY;
  case VTSP_DS_GS: return PBRQGMSTOPPLAY;
  case VTSP_DS_PD: case VTSP_DS_DC: return PBRQDROP;
  case VTSP_DS_BI: return PBRQBREAKIN;
  case VTSP_DS_GR: return PBRQGMRECORD;
  case VTSP_DS_GE: return PBRQGMSTOPREC;
  default: return 0;
  }
}

// This list must match the cases in Text: a text command left out would reach Binary and be
// refused as a bad parameter. Commands for which dll_DevSpecOnCall is true need a valid e, since
// their checks read it.
LONG dll_DevSpecBuild(const VTSP_DEVSPEC *d, const VTSP_LINEREF *line, const VTSP_CALLTBLENTRY *e, VTSP_REQREC *rec,
                      bool *text) {
  switch (d->cmd) {
  case VTSP_DS_GP: case VTSP_DS_GS: case VTSP_DS_SD: case VTSP_DS_LR: case VTSP_DS_PD: case VTSP_DS_TS:
  case VTSP_DS_TE: case VTSP_DS_TO: case VTSP_DS_BI: case VTSP_DS_DC:
    *text = true;
    return Text(d, line, e, rec);
  default:
    *text = false;
    return Binary(d, line, e, rec);
  }
}

// Flags 1 and 2 stand alone; flag 3 is followed by timer, display length, display text and an
// optional address. "3,10,5,HELLO,201" gives timer "10", five display bytes and address "201". The
// display text is taken by count, so it may contain commas.
LONG dll_PagingParse(const BYTE *x, DWORD n, VTSP_PAGING *p) {
  memset(p, 0, sizeof(*p));
  if (n < 1 || !OneOf(x[0], "123")) return LINEERR_INVALPARAM;
  p->flag = (BYTE)(x[0] - '0');
  if (p->flag != 3) return n == 1 ? 0 : LINEERR_INVALPARAM;
  if (n < 3 || x[1] != ',' || x[2] == ',') return LINEERR_INVALPARAM;
  DWORD pos = 2;
  if (!Number(x, n, &pos, 4, 0, 9999, p->timer, &p->timerlen)) return LINEERR_INVALPARAM;
  pos++;  // the separator, not checked
  if (pos >= n || x[pos] == ',') return LINEERR_INVALPARAM;
  char disp[4];
  DWORD dl = 0;
  if (!Number(x, n, &pos, 3, 1, 128, disp, &dl)) return LINEERR_INVALPARAM;
  DWORD len = 0;
  for (DWORD i = 0; i < dl; i++) len = len * 10 + (DWORD)(disp[i] - '0');
  pos++;  // the separator, not checked
  // pos may already be one past n here, as with "3,10,5". Testing that first keeps n - pos from
  // wrapping around.
  if (pos > n || len > n - pos) return LINEERR_INVALPARAM;
  p->disp = x + pos;
  p->displen = len;
  pos += len;
  if (pos < n && x[pos] == ',') {
    pos++;
    while (pos < n && p->addrlen < 32 && Digit(x[pos])) p->addr[p->addrlen++] = (char)x[pos++];
  }
  // Anything left over, such as a non-digit or a 33rd digit in the address, makes the whole text
  // invalid.
  return pos == n ? 0 : LINEERR_INVALPARAM;
}

// Entry 0 holds the result and the others the path data, where the lowest flagged index wins. With
// nothing flagged the caller still gets 0 and one byte: binary 0 for a result, the character '0'
// otherwise.
LONG dll_PathRead(VTSP_PATHTBL *tbl, DWORD count, bool result, BYTE *data, DWORD n) {
  VTSP_PATHTBL *r = nullptr;
  if (result) {
    if (count > 0 && tbl[0].path_flag == 1) r = &tbl[0];
  } else {
    for (DWORD i = 1; i < count && r == nullptr; i++)
      if (tbl[i].path_flag == 1) r = &tbl[i];
  }
  if (r == nullptr) {
    if (n < 1) return LINEERR_STRUCTURETOOSMALL;
    data[0] = result ? 0 : '0';
    return 0;
  }
  DWORD len = r->path_len <= sizeof(r->path_data) ? r->path_len : sizeof(r->path_data);
  // This return comes before the entry is cleared, so the caller can try again with a larger
  // buffer.
  if (n < len) return LINEERR_STRUCTURETOOSMALL;
  memcpy(data, r->path_data, len);
  // Reading consumes the entry: clearing it resets path_flag, so the same data is not delivered
  // twice.
  memset(r, 0, sizeof(*r));
  return 0;
}
