// The per-state setters: they fill a call entry with what a PBX call event
// tells of the call (reason, origin, bearer mode, trunk, the five parties,
// user-to-user information, key) and mark each changed field in the entry's
// change mask for a later LINE_CALLINFO. The caller holds the line's lock.
#include "vtsp_calltables.h"
#include "vtsp_rcv.h"

#include <cstring>
#include <ctime>

namespace {

// One item of an event part as text (at most its 128 bytes).
struct Item {
  // Borrowed from the event buffer and not NUL-terminated, so it must be read by len and not with
  // string functions.
  const char *p;
  DWORD len;
  bool present() const { return len > 0; }
  // The whole item must match, length included, so "E" is not "EI". Use starts for a prefix.
  bool is(const char *t) const { return len == strlen(t) && memcmp(p, t, len) == 0; }
  bool starts(const char *t) const { return len >= strlen(t) && memcmp(p, t, strlen(t)) == 0; }
};
Item It(const VTSP_EVENTPART *e, int k) {
  // A missing event or index gives an empty item with a valid pointer, so the setters can ask for
  // items without testing first.
  if (e == nullptr || k < 0 || k >= VTSP_EVENTPART_ITEMS) return {"", 0};
  // The length comes from the event and is cut to the size of the data field, so no reader runs
  // past it.
  DWORD n = e->item[k].len > VTSP_EVENTPART_ITEMDATA ? VTSP_EVENTPART_ITEMDATA : e->item[k].len;
  // A code padded with blanks or NULs counts as the letters it holds.
  const char *p = (const char *)e->item[k].data;
  return {p, n};
}
// For coded fields only: "EI" followed by blanks becomes "EI", and a code of blanks alone becomes
// absent. Numbers and names are read with It, where a single blank can carry a meaning, as the
// connected ID of ringback shows.
Item Code(const VTSP_EVENTPART *e, int k) {
  Item i = It(e, k);
  while (i.len > 0 && (i.p[i.len - 1] == ' ' || i.p[i.len - 1] == '\0')) i.len--;
  return i;
}

// The setters rely on the base table being loaded; there is no null test here.
const VTSP_BASTBL &B() { return *G_tsp_bastblp; }
bool ThirdParty() { return B().tsp_mode == VTSP_MODE_3RDPARTY; }
bool FirstBm(DWORD bm) { return B().tsp_mode == VTSP_MODE_1STPARTY && B().brigeMode == bm; }

// The extension entry of the call's handle (none for other lines or a handle
// that does not decode).
bool Decode(const VTSP_CALLTBLENTRY &e, char *kind, const VTSP_EXTTBL **ext) {
  // True means that the handle decoded, not that an extension was found. For a trunk, or a port
  // index beyond the table, ext stays null, so callers must test it.
  DWORD portidx = 0, page = 0, index = 0;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  *ext = nullptr;
  if (com_dtspDecompoCallHndl((VTSP_CALLHNDL)e.hdCall, kind, &portidx, &page, &index, &c, &d) != 0) return false;
  if (*kind == 'E' && G_tsp_exttblp != nullptr && portidx < B().ext_portnum) *ext = &G_tsp_exttblp[portidx];
  return true;
}

// Copies an item into a fixed text field, always terminated.
void Put(char *dst, size_t cap, const Item &x) {
  // Clearing the whole field first supplies the terminator and removes the tail of a longer old
  // text. Text that does not fit is cut to cap - 1 bytes.
  memset(dst, 0, cap);
  memcpy(dst, x.p, x.len < cap - 1 ? x.len : cap - 1);
}
bool Differs(const char *stored, size_t cap, const Item &x) {
  // Compares with what Put would store, so text that gets cut does not count as changed each time.
  // In a 4-byte field "12345" is kept as "123", and the same input later compares equal.
  size_t n = x.len < cap - 1 ? x.len : cap - 1;
  return strnlen(stored, cap) != n || memcmp(stored, x.p, n) != 0;
}

void Number(VTSP_CALLTBLENTRY &e, VTSP_PARTYID &party, DWORD bit, const Item &x) {
  // An absent number means the event had nothing to say, so the stored one is kept.
  if (!x.present()) return;
  if (Differs(party.number, sizeof(party.number), x)) {
    // A new number replaces all flags, the NAME flag included, because the stored name belonged to
    // the former number. Name must therefore run after Number, as in Party.
    party.dwFlags = LINECALLPARTYID_ADDRESS;
    e.dwChangeMask |= bit;
  }
  Put(party.number, sizeof(party.number), x);
}
void Name(VTSP_CALLTBLENTRY &e, VTSP_PARTYID &party, DWORD bit, const Item &x) {
  if (!x.present()) return;
  if (Differs(party.name, sizeof(party.name), x)) e.dwChangeMask |= bit;
  // Set even when the text is unchanged, since Number may have just dropped the flag. The change
  // bit depends on the text alone.
  party.dwFlags |= LINECALLPARTYID_NAME;
  Put(party.name, sizeof(party.name), x);
}
void Party(VTSP_CALLTBLENTRY &e, VTSP_PARTYID &party, DWORD bit, const Item &num, const Item &name) {
  Number(e, party, bit, num);
  Name(e, party, bit, name);
}

// Reason letters; 0 for a code that leaves the reason. The link carries two
// letters ("CC", "DI", "PU", "TF", "UP" once converted); a one-letter entry
// stands for the code it begins, two letters must match whole (the connect
// handler reads its table the same way).
DWORD ReasonOf(const Item &c, bool ringback) {
  // Single letters take in every code that begins with them, while F and R codes share a first
  // letter and need both. "FB" and "FN" differ, but "TF" and "T" are both a transfer.
  auto begins = [&](char l) { return c.len > 0 && c.p[0] == l; };
  if (begins('C')) return LINECALLREASON_CALLCOMPLETION;
  if (begins('D')) return LINECALLREASON_DIRECT;
  if (c.is("FB")) return LINECALLREASON_FWDBUSY;
  if (c.is("FN")) return LINECALLREASON_FWDNOANSWER;
  if (c.is("FU")) return LINECALLREASON_FWDUNCOND;
  // The same code reads differently by state: during ringback a P code means the call was
  // forwarded, otherwise it was picked up.
  if (begins('P')) return ringback ? LINECALLREASON_FWDUNCOND : LINECALLREASON_PICKUP;
  if (c.is("RD")) return LINECALLREASON_REDIRECT;
  if (c.is("RM")) return LINECALLREASON_REMINDER;
  if (begins('T')) return LINECALLREASON_TRANSFER;
  if (begins('U')) return LINECALLREASON_UNPARK;
  return 0;
}
void Reason(VTSP_CALLTBLENTRY &e, const Item &c, bool ringback, bool always_bit) {
  DWORD r = ReasonOf(c, ringback);
  // With always_bit the reason is reported whenever a code came, even one that leaves the stored
  // reason as it was.
  if (always_bit && c.present()) e.dwChangeMask |= LINECALLINFOSTATE_REASON;
  // An unlisted code must not wipe a reason learnt from an earlier event.
  if (r == 0) return;
  if (r != e.dwReason) e.dwChangeMask |= LINECALLINFOSTATE_REASON;
  e.dwReason = r;
}
void Origin(VTSP_CALLTBLENTRY &e, const Item &c) {
  DWORD o = 0;
  if (c.is("C")) o = LINECALLORIGIN_CONFERENCE;
  else if (c.is("EI")) o = LINECALLORIGIN_EXTERNAL;
  else if (c.is("II")) o = LINECALLORIGIN_INTERNAL;
  else if (c.is("EO") || c.is("IO") || c.is("O")) o = LINECALLORIGIN_OUTBOUND;
  // An absent or unlisted code keeps the origin already known.
  if (o == 0) return;
  if (o != e.dwOrigin) e.dwChangeMask |= LINECALLINFOSTATE_ORIGIN;
  e.dwOrigin = o;
}
// Caller ID when no number came: by the kind letter.
void CallerKind(VTSP_CALLTBLENTRY &e, const Item &num, const Item &kind, bool clear_without_kind) {
  // A number from the PBX outranks the kind letter, which only explains why there is none.
  if (num.present()) {
    Number(e, e.callerID, LINECALLINFOSTATE_CALLERID, num);
    return;
  }
  // Starts from the stored flags, so a letter not listed below changes nothing and marks nothing.
  DWORD f = e.callerID.dwFlags;
  if (!kind.present()) {
    f = LINECALLPARTYID_UNKNOWN;
    // With neither number nor kind the caller is unknown, so digits left from an earlier event are
    // removed too.
    memset(e.callerID.number, 0, sizeof(e.callerID.number));
    (void)clear_without_kind;
  } else if (kind.p[0] == 'C') {
    f = (B().tsp_mode == VTSP_MODE_1STPARTY && B().brigeMode == 2) ? LINECALLPARTYID_UNKNOWN : 0x80000000;
  } else if (kind.p[0] == 'O') {
    f = LINECALLPARTYID_OUTOFAREA;
  } else if (kind.p[0] == 'P' || kind.p[0] == 'S') {
    f = LINECALLPARTYID_BLOCKED;
  }
  if (f != e.callerID.dwFlags) e.dwChangeMask |= LINECALLINFOSTATE_CALLERID;
  e.callerID.dwFlags = f;
}
void Uui(VTSP_CALLTBL *page, DWORD idx, const Item &u) {
  // An event without user information leaves the earlier data in place.
  if (!u.present()) return;
  VTSP_CALLTBLENTRY &e = page->entry[idx];
  e.dwChangeMask |= LINECALLINFOSTATE_USERUSERINFO;
  e.uui_flag = 1;
  // The table is made at the first use and then reused by later events of the entry. It can still
  // be null after the attempt, hence the second test.
  if (e.uuitblp == nullptr) com_dtspMakeUuiTable(page, idx);
  if (e.uuitblp == nullptr) return;
  memset(e.uuitblp, 0, sizeof(*e.uuitblp));
  e.uuitblp->received = (LONGLONG)time(nullptr);
  // Data longer than the table's field is cut, and len records what was kept rather than what
  // arrived.
  DWORD n = u.len < sizeof(e.uuitblp->data) ? u.len : (DWORD)sizeof(e.uuitblp->data);
  e.uuitblp->len = n;
  memcpy(e.uuitblp->data, u.p, n);
}
// Number of a port text "X123" (0 when not of that form).
DWORD PortNum(const char *p, size_t len) {
  // "T012" gives 12. "T000" gives 0, the same as a text of another form, so callers treat 0 as no
  // port. Characters after the fourth are ignored.
  if (len < 4) return 0;
  DWORD n = 0;
  for (int k = 1; k < 4; k++) {
    if (p[k] < '0' || p[k] > '9') return 0;
    n = n * 10 + (p[k] - '0');
  }
  return n;
}
void Trunk(VTSP_CALLTBLENTRY &e, const Item &partner) {
  // The value for a call that is not on a trunk. A call whose partner changes from T005 to an
  // extension goes from 5 to this value, and the change bit is set.
  DWORD t = 0xFFFFFFFF;
  if (partner.len >= 4 && partner.p[0] == 'T' && PortNum(partner.p, partner.len) != 0)
    t = PortNum(partner.p, partner.len);
  if (t != e.dwTrunk) e.dwChangeMask |= LINECALLINFOSTATE_TRUNK;
  e.dwTrunk = t;
}
// Number and name of an extension or virtual extension port "E...".
bool ExtParty(const Item &port, const char **number, const char **name) {
  // Extensions and virtual extensions share one numbering, the virtual ones following on. With 100
  // extensions E100 reads row 99 of the extension table and E101 reads row 0 of the virtual one.
  // On false the two outputs are not written.
  if (port.len < 4 || port.p[0] != 'E') return false;
  DWORD n = PortNum(port.p, port.len);
  const VTSP_BASTBL &b = B();
  if (n >= 1 && n <= b.ext_portnum && G_tsp_exttblp != nullptr) {
    *number = G_tsp_exttblp[n - 1].ext_number;
    *name = G_tsp_exttblp[n - 1].ext_name;
    return true;
  }
  if (n > b.ext_portnum && n <= b.ext_portnum + b.vext_portnum && G_tsp_vexttblp != nullptr) {
    *number = G_tsp_vexttblp[n - 1 - b.ext_portnum].vext_number;
    *name = G_tsp_vexttblp[n - 1 - b.ext_portnum].vext_name;
    return true;
  }
  return false;
}
// Wraps a table field so that it can go through Put. It reads at most 32 bytes, so a field filled
// to the end needs no terminator.
Item Text(const char *s) { return {s, (DWORD)strnlen(s, 32)}; }

void Handles(VTSP_CALLTBLENTRY &e, VTSP_CALLHNDL hdCall, HTAPICALL htCall) {
  // Goes through the signed 32-bit type, so a handle with the top bit set is stored sign-extended.
  // Comparisons must widen handles in the same way.
  e.hdCall = (LONGLONG)(LONG)hdCall;
  e.htCall = (LONGLONG)(intptr_t)htCall;
  // The request ID is dropped only when no request is pending, as a pending one still needs it to
  // be matched to its reply.
  if (e.callreq_state == PBRQNONE) e.dwRequestID = 0;
}
void Address(VTSP_CALLTBLENTRY &e, DWORD key) {
  // In third-party mode the key counts only with a bridge mode other than 0; without one the
  // address is 0. In first-party mode the stored address is replaced under bridge mode 1 and left
  // alone otherwise.
  if (ThirdParty())
    e.dwAddressID = B().brigeMode != 0 ? key : 0;
  else if (FirstBm(1))
    e.dwAddressID = key;
}
// Mask reset of the proceeding, busy, connect and setup-conference setters.
void ResetMask(VTSP_CALLTBLENTRY &e, const VTSP_EXTTBL *x) {
  // Must run before the field setters, which only add bits. In cases not listed here old bits stay
  // and pile up with the new ones.
  if (ThirdParty() || FirstBm(1))
    e.dwChangeMask = 0;
  else if (FirstBm(0) && x != nullptr && x->CallNotify == VTSP_CALLNOTIFYMODE_INCOMING)
    e.dwChangeMask = 0;
}
// Own port, virtual port and partner of the dial-tone form.
void Ports(VTSP_CALLTBLENTRY &e, const VTSP_EVENTPART *cur) {
  // The port texts are copied as four bytes without a terminator, so each field is cleared first.
  memset(e.myportno, 0, sizeof(e.myportno));
  memcpy(e.myportno, cur->myport, 4);
  memset(e.kaso_portnum, 0, sizeof(e.kaso_portnum));
  memcpy(e.kaso_portnum, cur->dsport, 4);
  Put(e.dsportno, sizeof(e.dsportno), It(cur, 0));
  memset(e.secondport, 0, sizeof(e.secondport));
}

// The earlier parts of the event are kept in global buffers. They must hold the parts that belong
// to cur when a setter runs, or the fields of two calls get mixed.
const VTSP_EVENTPART *First() { return &G_tsp_evt1stbuff; }
const VTSP_EVENTPART *Second() { return &G_tsp_evt2ndbuff; }

} // namespace

// Fills the entry for an offered call. The state itself is not changed here, so the tests on
// dwCallStates below see the state before this event. Bad arguments also return 0, so the result
// does not tell whether anything was set.
int rcv_offering_calltblset(VTSP_CALLTBL *page, DWORD idx, VTSP_CALLHNDL hdCall, HTAPICALL htCall,
                            const VTSP_EVENTPART *cur, DWORD key) {
  if (page == nullptr || idx >= VTSP_CALLTBL_ENTRIES || cur == nullptr) return 0;
  VTSP_CALLTBLENTRY &e = page->entry[idx];
  const VTSP_EVENTPART *p1 = First(), *p2 = Second();
  // For an entry whose state is still unknown, bits marked earlier have not been outdated by a new
  // state and are kept.
  if (e.dwCallStates != LINECALLSTATE_UNKNOWN) e.dwChangeMask = 0;
  Handles(e, hdCall, htCall);
  Address(e, key);
  // An idle entry is being reused, so the application's values from the former call must go.
  if (e.dwCallStates == LINECALLSTATE_IDLE) e.dwAppSpecific = e.dwCallParamFlags = 0;
  // Read with It rather than Code, because the byte 0x00 is a real value here and Code would trim
  // it away as padding.
  Item bearer = It(p2, 5);
  if (bearer.present()) {
    DWORD m = 0;
    switch ((BYTE)bearer.p[0]) {
    case 0x00: m = LINEBEARERMODE_SPEECH; break;
    case 0x08: m = LINEBEARERMODE_DATA; break;
    case 0x10: m = LINEBEARERMODE_VOICE; break;
    default: break;
    }
    if (m != 0) {
      if (m != e.dwBearerMode) e.dwChangeMask |= LINECALLINFOSTATE_BEARERMODE;
      e.dwBearerMode = m;
    }
  }
  Item reason = Code(p2, 2);
  Reason(e, reason, false, false);
  if (ReasonOf(reason, false) == LINECALLREASON_CALLCOMPLETION) e.dwCompletionID = 0;
  Origin(e, Code(p2, 4));
  // CallerKind may replace all flags of the caller ID, so the name has to follow it, or its NAME
  // flag would be lost.
  CallerKind(e, It(p1, 1), Code(p2, 3), false);
  Name(e, e.callerID, LINECALLINFOSTATE_CALLERID, It(cur, 1));
  Party(e, e.calledID, LINECALLINFOSTATE_CALLEDID, It(p2, 1), It(cur, 4));
  // Nobody has answered an offered call yet, so a connected party left from an earlier call is
  // removed. No change bit is set for it.
  e.connectedID.dwFlags = LINECALLPARTYID_UNKNOWN;
  memset(e.connectedID.number, 0, sizeof(e.connectedID.number));
  Party(e, e.redirectingID, LINECALLINFOSTATE_REDIRECTINGID, It(p1, 2), It(cur, 2));
  Party(e, e.redirectionID, LINECALLINFOSTATE_REDIRECTIONID, It(p1, 5), It(cur, 3));
  Uui(page, idx, It(p1, 3));
  e.dwCallStateMode = 0;
  memset(e.kaso_portnum, 0, sizeof(e.kaso_portnum));
  memcpy(e.kaso_portnum, cur->dsport, 4);
  memset(e.secondport, 0, sizeof(e.secondport));
  memcpy(e.key_no, cur->keyno, 3);
  Item attr = It(cur, 5);
  // Only the first byte counts; without the item the attribute goes back to 0 rather than keeping
  // an old value.
  e.offering_attr = attr.present() ? (BYTE)attr.p[0] : 0;
  return 0;
}

int rcv_dialtone_calltblset(VTSP_CALLTBL *page, DWORD idx, VTSP_CALLHNDL hdCall, HTAPICALL htCall,
                            const VTSP_EVENTPART *cur, DWORD key) {
  if (page == nullptr || idx >= VTSP_CALLTBL_ENTRIES || cur == nullptr) return 0;
  VTSP_CALLTBLENTRY &e = page->entry[idx];
  // Dial tone opens a new call, so unlike the other setters it clears the mask whatever the mode.
  e.dwChangeMask = 0;
  Handles(e, hdCall, htCall);
  Address(e, key);
  if (e.dwCallStates == LINECALLSTATE_IDLE) e.dwAppSpecific = 0;
  // Set anew at each dial tone, so a flag from an earlier call cannot stay behind.
  e.dwCallParamFlags = It(cur, 1).starts("1") ? 8 : 0;
  Reason(e, Code(cur, 3), false, false);
  Origin(e, Code(cur, 4));
  Number(e, e.callerID, LINECALLINFOSTATE_CALLERID, It(cur, 5));
  Ports(e, cur);
  // The partner port tells whose dial tone is heard: a T port means the outside line's, anything
  // else the PBX's own.
  e.dwCallStateMode = It(cur, 0).starts("T") ? LINEDIALTONEMODE_EXTERNAL : LINEDIALTONEMODE_INTERNAL;
  return 0;
}

int rcv_proceeding_calltblset(VTSP_CALLTBL *page, DWORD idx, VTSP_CALLHNDL hdCall, HTAPICALL htCall,
                              const VTSP_EVENTPART *cur, DWORD key) {
  if (page == nullptr || idx >= VTSP_CALLTBL_ENTRIES || cur == nullptr) return 0;
  VTSP_CALLTBLENTRY &e = page->entry[idx];
  char kind = 0;
  const VTSP_EXTTBL *x = nullptr;
  // The setter learns the line from the handle it is given.
  VTSP_CALLTBLENTRY probe = e;
  // The entry may still hold another handle. Decoding a copy finds the line while leaving the
  // entry untouched if the new handle is not valid.
  probe.hdCall = (LONGLONG)(LONG)hdCall;
  if (!Decode(probe, &kind, &x)) return 0;
  const VTSP_EVENTPART *p1 = First();
  // Needs the extension found above, as its notify mode decides whether the mask is cleared.
  ResetMask(e, x);
  Handles(e, hdCall, htCall);
  Address(e, key);
  if (e.dwCallStates == LINECALLSTATE_IDLE) e.dwAppSpecific = e.dwCallParamFlags = 0;
  // The last argument marks the reason whenever a code is present, even if it equals the stored
  // one.
  Reason(e, Code(p1, 3), false, true);
  Party(e, e.calledID, LINECALLINFOSTATE_CALLEDID, It(p1, 1), It(cur, 1));
  Party(e, e.redirectingID, LINECALLINFOSTATE_REDIRECTINGID, It(p1, 2), It(cur, 2));
  Party(e, e.redirectionID, LINECALLINFOSTATE_REDIRECTIONID, It(p1, 5), It(cur, 3));
  Ports(e, cur);
  // The partner of an outgoing call may be a trunk; any other partner resets the trunk number.
  Trunk(e, It(cur, 0));
  e.dwCallStateMode = 0;
  return 0;
}

namespace {

// Ringback and busy share everything but the connected ID.
int RingOrBusy(VTSP_CALLTBL *page, DWORD idx, const VTSP_EVENTPART *cur, DWORD key, bool ringback) {
  if (page == nullptr || idx >= VTSP_CALLTBL_ENTRIES || cur == nullptr) return 0;
  VTSP_CALLTBLENTRY &e = page->entry[idx];
  char kind = 0;
  const VTSP_EXTTBL *x = nullptr;
  // No handle is passed in, so the entry must already hold a valid one from an earlier setter;
  // otherwise nothing is changed.
  if (!Decode(e, &kind, &x)) return 0;
  const VTSP_EVENTPART *p1 = First();
  if (ringback) {
    // A call being offered may have marked changes that are not yet reported, so ringback keeps
    // its mask. In third-party mode a trunk's call clears it all the same.
    bool offering = e.dwCallStates == LINECALLSTATE_OFFERING;
    if (ThirdParty() || FirstBm(1)) {
      if (!offering || (ThirdParty() && kind == 'T')) e.dwChangeMask = 0;
    } else if (FirstBm(0) && x != nullptr && x->CallNotify == VTSP_CALLNOTIFYMODE_INCOMING) {
      e.dwChangeMask = 0;
    }
  } else {
    ResetMask(e, x);
  }
  Address(e, key);
  e.dwCallStateMode = 0;
  Reason(e, Code(p1, 3), ringback, false);
  e.dwCompletionID = 0;
  Party(e, e.calledID, LINECALLINFOSTATE_CALLEDID, It(p1, 1), It(cur, 1));
  Party(e, e.redirectingID, LINECALLINFOSTATE_REDIRECTINGID, It(p1, 2), It(cur, 2));
  Party(e, e.redirectionID, LINECALLINFOSTATE_REDIRECTIONID, It(p1, 5), It(cur, 5));
  // Busy ends here with the connected ID as it was, since no party was reached.
  if (!ringback) return 0;

  Item c = It(p1, 4);
  // A single blank is the PBX's explicit sign for no connected party, unlike a missing item, which
  // leads to the fallback below.
  if (c.len == 1 && c.p[0] == ' ') {
    e.connectedID.dwFlags = LINECALLPARTYID_UNKNOWN;
    memset(e.connectedID.number, 0, sizeof(e.connectedID.number));
    e.dwChangeMask |= LINECALLINFOSTATE_CONNECTEDID;
  } else if (c.present()) {
    if (Differs(e.connectedID.number, sizeof(e.connectedID.number), c)) {
      Put(e.connectedID.number, sizeof(e.connectedID.number), c);
      e.connectedID.dwFlags = LINECALLPARTYID_ADDRESS;
      e.dwChangeMask |= LINECALLINFOSTATE_CONNECTEDID;
    }
  } else {
    const char *num = nullptr, *name = nullptr;
    // Without a number, a trunk that rings an extension can still name it: the partner port is
    // looked up in the tables and its number is used.
    if (p1->myport[0] == 'T' && ExtParty(It(p1, 0), &num, &name)) {
      Put(e.connectedID.number, sizeof(e.connectedID.number), Text(num));
      e.connectedID.dwFlags = LINECALLPARTYID_ADDRESS;
      // Marked without comparing, so this path reports the connected ID at each ringback, while
      // the explicit number above is reported only when it differs.
      e.dwChangeMask |= LINECALLINFOSTATE_CONNECTEDID;
    } else if (e.connectedID.dwFlags != LINECALLPARTYID_UNKNOWN) {
      e.connectedID.dwFlags = LINECALLPARTYID_UNKNOWN;
      memset(e.connectedID.number, 0, sizeof(e.connectedID.number));
      e.dwChangeMask |= LINECALLINFOSTATE_CONNECTEDID;
    }
  }
  return 0;
}

// Decides which calls keep the key number of the event. A null extension, such as for a trunk,
// counts as single-line.
bool MultiLineExt(const VTSP_EXTTBL *x) {
  return B().TelType == 2 && x != nullptr && x->term_kind != 1 && x->term_kind != 3;
}

} // namespace

int rcv_ringback_calltblset(VTSP_CALLTBL *page, DWORD idx, const VTSP_EVENTPART *cur, DWORD key) {
  return RingOrBusy(page, idx, cur, key, true);
}

int rcv_busy_calltblset(VTSP_CALLTBL *page, DWORD idx, const VTSP_EVENTPART *cur, DWORD key) {
  return RingOrBusy(page, idx, cur, key, false);
}

// Fills in the details of an answered call. Most of the work is finding the connected party, which
// the event may give outright or which follows from the origin, the caller or called ID and the
// partner port. Those two IDs must therefore be set before the connected party is worked out.
int rcv_connect_calltblset(VTSP_CALLTBL *page, DWORD idx, const VTSP_EVENTPART *cur, DWORD key) {
  if (page == nullptr || idx >= VTSP_CALLTBL_ENTRIES || cur == nullptr) return 0;
  VTSP_CALLTBLENTRY &e = page->entry[idx];
  char kind = 0;
  const VTSP_EXTTBL *x = nullptr;
  if (!Decode(e, &kind, &x)) return 0;
  const VTSP_EVENTPART *p1 = First(), *p2 = Second();
  if (e.dwCallStates != LINECALLSTATE_UNKNOWN) ResetMask(e, x);
  Address(e, key);
  Item origin = Code(p2, 4);
  Origin(e, origin);

  Item rc = Code(p2, 2);
  static const char *const listed[] = {"AM", "BI", "CC", "EB", "EM", "EW", "MT", "PU", "TF", "UP"};
  // A reason learnt earlier survives unless the new code is listed. A call forwarded on busy keeps
  // that reason when "DI" arrives, but "TF" turns it into a transfer.
  bool apply = e.dwReason == LINECALLREASON_UNKNOWN;
  for (const char *l : listed) apply = apply || rc.is(l);
  if (apply) {
    DWORD r = 0;
    const char l = rc.len > 0 ? rc.p[0] : 0;
    // These codes have no standard reason and get values in the top two bits. E codes need both
    // letters, as "EM" falls in the first group and "EB" and "EW" in the second.
    if (l == 'A' || rc.is("EM") || l == 'M') r = 0x40000000;
    else if (l == 'B' || rc.is("EB") || rc.is("EW")) r = 0x80000000;
    else r = ReasonOf(rc, false);
    if (r != 0) {
      if (r != e.dwReason) e.dwChangeMask |= LINECALLINFOSTATE_REASON;
      e.dwReason = r;
    }
  }
  e.dwCompletionID = 0;

  CallerKind(e, It(p1, 1), Code(p2, 3), true);
  Name(e, e.callerID, LINECALLINFOSTATE_CALLERID, It(p1, 2));
  Party(e, e.calledID, LINECALLINFOSTATE_CALLEDID, It(p2, 1), It(cur, 6));

  // Connected party.
  Item partner = It(p1, 0);
  // A partner text that starts with a blank counts as no partner.
  bool partner_set = partner.present() && !(partner.len == 1 && partner.p[0] == ' ') && partner.p[0] != ' ';
  VTSP_PARTYID &cn = e.connectedID;
  // The connected ID is reported at each connect, whether or not the number differs.
  e.dwChangeMask |= LINECALLINFOSTATE_CONNECTEDID;
  if (It(p2, 5).present()) {
    Put(cn.number, sizeof(cn.number), It(p2, 5));
    cn.dwFlags = LINECALLPARTYID_ADDRESS;
  } else {
    // Without an explicit number the old one is removed first, so a case below that finds nothing
    // leaves the party unknown.
    cn.dwFlags = LINECALLPARTYID_UNKNOWN;
    memset(cn.number, 0, sizeof(cn.number));
    auto partner_number = [&](bool flags_address) {
      const char *num = nullptr, *name = nullptr;
      // An extension port is turned into its dialable number. Any other partner is stored as the
      // port text, and the argument decides whether that text is flagged as an address.
      if (ExtParty(partner, &num, &name)) {
        Put(cn.number, sizeof(cn.number), Text(num));
        cn.dwFlags = LINECALLPARTYID_ADDRESS;
      } else {
        Put(cn.number, sizeof(cn.number), partner);
        if (flags_address) cn.dwFlags = LINECALLPARTYID_ADDRESS;
      }
    };
    auto trunk_rule = [&]() {
      // Fallback when the caller or called number is missing. It applies to a trunk's own entry
      // only, and not under bridge mode 2.
      if (B().brigeMode != 2 && cur->myport[0] == 'T' && partner_set) partner_number(true);
    };
    // On an incoming call the other side is the caller, on an outgoing one the called party. The
    // stored ADDRESS flag tells whether that side has a number.
    if (origin.is("EI") || origin.is("II")) {
      if (e.callerID.dwFlags & LINECALLPARTYID_ADDRESS) {
        Put(cn.number, sizeof(cn.number), It(p1, 1));
        cn.dwFlags = LINECALLPARTYID_ADDRESS;
      } else {
        trunk_rule();
      }
    } else if (origin.is("EO") || origin.is("IO") || origin.is("O")) {
      if (e.calledID.dwFlags & LINECALLPARTYID_ADDRESS) {
        Put(cn.number, sizeof(cn.number), It(p2, 1));
        cn.dwFlags = LINECALLPARTYID_ADDRESS;
      } else {
        trunk_rule();
      }
    } else if (origin.is("CF")) {
      // For a conference the partner port itself, a text beginning with C, serves as the number.
      if (partner.starts("C")) {
        Put(cn.number, sizeof(cn.number), partner);
        cn.dwFlags = LINECALLPARTYID_ADDRESS;
      }
    } else if (!origin.present()) {
      // With no origin the partner is the only source. Raw port text is flagged as an address only
      // under bridge mode 2, while an extension's number is flagged in each mode.
      if (partner_set) {
        const char *num = nullptr, *name = nullptr;
        if (ExtParty(partner, &num, &name)) {
          Put(cn.number, sizeof(cn.number), Text(num));
          cn.dwFlags = LINECALLPARTYID_ADDRESS;
        } else {
          Put(cn.number, sizeof(cn.number), partner);
          if (B().brigeMode == 2) cn.dwFlags = LINECALLPARTYID_ADDRESS;
        }
      }
    }
  }
  Item cname = It(cur, 1);
  // A trunk port has no useful name of its own, so without a name in the event the field is
  // emptied. For other partners the table's name, or else the port text, is used.
  if (partner.starts("T")) {
    if (cname.present()) {
      Put(cn.name, sizeof(cn.name), cname);
      cn.dwFlags |= LINECALLPARTYID_NAME;
    } else {
      memset(cn.name, 0, sizeof(cn.name));
    }
  } else if (cname.present()) {
    Put(cn.name, sizeof(cn.name), cname);
    cn.dwFlags |= LINECALLPARTYID_NAME;
  } else if (partner_set) {
    memset(cn.name, 0, sizeof(cn.name));
    if (cn.dwFlags == 0) cn.dwFlags = LINECALLPARTYID_UNKNOWN;
    const char *num = nullptr, *name = nullptr;
    Put(cn.name, sizeof(cn.name), ExtParty(partner, &num, &name) ? Text(name) : partner);
  }

  Party(e, e.redirectingID, LINECALLINFOSTATE_REDIRECTINGID, It(cur, 2), It(cur, 3));
  Party(e, e.redirectionID, LINECALLINFOSTATE_REDIRECTIONID, It(cur, 4), It(cur, 5));
  if (!origin.starts("A")) Uui(page, idx, It(p1, 3));
  e.dwChangeMask |= LINECALLINFOSTATE_DEVSPECIFIC;
  // On a single-line extension a conference belongs to no key, which is written as "000".
  if (partner.starts("C") && !MultiLineExt(x))
    memcpy(e.key_no, "000", 3);
  else
    memcpy(e.key_no, cur->keyno, 3);
  // Must stay last, as it replaces what the steps above have marked. An extension in this mode
  // already had the other fields when the call was offered, so only the connected party is
  // reported.
  if (FirstBm(0) && x != nullptr && x->CallNotify == VTSP_CALLNOTIFYMODE_INCOM_CNCT &&
      e.dwOldCallStates == LINECALLSTATE_OFFERING)
    e.dwChangeMask = LINECALLINFOSTATE_CONNECTEDID;
  return 0;
}

// Turns an entry into the conference call itself. Unlike the other setters it also moves the call
// state, so the caller must not shift old and new state a second time.
int rcv_setupconference_calltblset(VTSP_CALLTBL *page, DWORD idx, VTSP_CALLHNDL hdCall, HTAPICALL htCall,
                                   const VTSP_EVENTPART *cur, DWORD key) {
  if (page == nullptr || idx >= VTSP_CALLTBL_ENTRIES || cur == nullptr) return 0;
  VTSP_CALLTBLENTRY &e = page->entry[idx];
  char kind = 0;
  const VTSP_EXTTBL *x = nullptr;
  // Decodes the new handle on a copy, as in the proceeding setter, so that a failure leaves the
  // entry as it was.
  VTSP_CALLTBLENTRY probe = e;
  probe.hdCall = (LONGLONG)(LONG)hdCall;
  if (!Decode(probe, &kind, &x)) return 0;
  ResetMask(e, x);
  Handles(e, hdCall, htCall);
  e.dwAddressID = B().brigeMode != 0 ? key : 0;
  // The entry is its own conference, so it relies on Handles having stored the new handle just
  // before.
  e.hdConfCall = e.hdCall;
  // The old state has to be saved before the next line overwrites it, because the notifiers
  // compare the two.
  e.dwOldCallStates = e.dwCallStates;
  e.dwCallStates = LINECALLSTATE_CONFERENCED;
  e.dwAppSpecific = e.dwCallParamFlags = 0;
  e.dwCallStateMode = 0;
  e.dwCompletionID = 0;
  // The trunk is reported only if the entry had one; a conference has none of its own.
  if (e.dwTrunk != 0xFFFFFFFF) e.dwChangeMask |= LINECALLINFOSTATE_TRUNK;
  e.dwTrunk = 0xFFFFFFFF;
  e.dwOrigin = LINECALLORIGIN_CONFERENCE;
  e.dwReason = LINECALLREASON_DIRECT;
  // Origin and reason are fixed for a conference and are reported without comparing them with the
  // old values.
  e.dwChangeMask |= LINECALLINFOSTATE_ORIGIN | LINECALLINFOSTATE_REASON | LINECALLINFOSTATE_DEVSPECIFIC;
  Item c = It(cur, 0);
  if (c.present() && Differs(e.connectedID.number, sizeof(e.connectedID.number), c)) {
    e.connectedID.dwFlags = LINECALLPARTYID_ADDRESS;
    e.dwChangeMask |= LINECALLINFOSTATE_CONNECTEDID;
  }
  if (c.present()) Put(e.connectedID.number, sizeof(e.connectedID.number), c);
  e.uui_flag = 0;
  Ports(e, cur);
  // The same key rule as at connect: only a multi-line extension shows the conference on a key.
  if (MultiLineExt(x))
    memcpy(e.key_no, cur->keyno, 3);
  else
    memcpy(e.key_no, "000", 3);
  return 0;
}
