// Calls already in progress when the provider starts: made in the call
// tables from the status snapshot with the states, keys, other parties and
// conference or consultation links the call events would have given them.
#include <cstdio>
#include <cstring>

#include <tapi/line_consts.h>

#include "vtsp_bastbl.h"
#include "vtsp_reqtbl_query.h"

namespace {

// Turns port states into entries of the call chains. The trunk and virtual-extension steps make
// the port's own call and, with bridged keys, one call per key row, some of them in unknown state
// as placeholders. The extension step looks through the keys for such entries and gives them their
// real state, making a call where none is found, so it can take over only what was made before it.
// The conference step reads the chains the others filled and must follow them. New entries come
// from req_createNewCall, which reuses a matching one, and the base table must exist before the
// steps do any work.
const VTSP_BASTBL &Base() { return *G_tsp_bastblp; }
bool FirstParty() { return Base().tsp_mode != 0; }

// The walkers pass over a call kept for TAPI's drop: it has ended at the PBX.
bool Live(const VTSP_CALLTBLENTRY &e) { return e.hdCall != 0 && e.dwCallStates != LINECALLSTATE_IDLE; }
// Port texts in the tables are four characters with no room for a NUL, so the compare stops at
// four and never runs into the next field.
bool Same(const char *a, const char *b) { return strncmp(a, b, 4) == 0; }
bool IsConf(const char *port) { return req_tblPortSet(port) && port[0] == 'C'; }
// Values that do not name an ordinary line key: 0, the hold keys 250 and 251, and -1 for none.
bool SpecialKey(LONG k) { return k == 0 || k == 250 || k == 251 || k == -1; }

// Gives three characters for every key used here: 5 becomes 005, 250 stays 250 and -1 becomes -01.
// Entries hold these three without a NUL, so key texts are compared and copied with a length of 3.
void KeyText(LONG key, char *out) { snprintf(out, 16, "%03d", (int)key); }

char KindLetter(DWORD kind) { return kind == VTSP_CALLKIND_EXT ? 'E' : kind == VTSP_CALLKIND_TRK ? 'T' : 'V'; }

// The range test comes first because KindLetter turns any unknown kind into V. A chain without a
// first page counts as no chain, so callers may use calltblp without testing it.
VTSP_CALLCHAIN *Chain(DWORD kind, DWORD index) {
  if (kind < VTSP_CALLKIND_EXT || kind > VTSP_CALLKIND_VEXT) return nullptr;
  VTSP_CALLCHAIN *c = com_dtspLineChain(KindLetter(kind), index);
  return c != nullptr && c->calltblp != nullptr ? c : nullptr;
}

// Walks the chain from page on; visit returns true to stop. Returns the
// entry it stopped at (page and index set) or none.
template <typename F> VTSP_CALLTBLENTRY *Walk(VTSP_CALLTBL *page, VTSP_CALLTBL **at, DWORD *index, F visit) {
  DWORD i = 0;
  // The search moves page and i to the entry where visit stopped. The caller's at and index are
  // written only after a hit, so they keep their old values when nothing is found.
  if (page == nullptr || com_SearchCalls(&page, &i, visit) != 0) return nullptr;
  if (at != nullptr) *at = page;
  if (index != nullptr) *index = i;
  return &page->entry[i];
}

// A live call of the chain with this own port, key text and other port.
VTSP_CALLTBLENTRY *Search2(VTSP_CALLCHAIN *c, const char *own, const char *key, const char *other,
                           VTSP_CALLTBL **at = nullptr) {
  if (c == nullptr) return nullptr;
  return Walk(c->calltblp, at, nullptr, [&](const VTSP_CALLTBLENTRY &e) {
    // All three texts must match. An entry that is idle but not yet dropped fails Live, so a new
    // call on the same key is not merged into an ended one.
    return Live(e) && Same(e.myportno, own) && strncmp(e.key_no, key, 3) == 0 && strncmp(e.dsportno, other, 4) == 0;
  });
}

// As Search2, but for a call that may sit on any key of the port.
VTSP_CALLTBLENTRY *Search2NonKey(VTSP_CALLCHAIN *c, const char *own, const char *other) {
  if (c == nullptr) return nullptr;
  return Walk(c->calltblp, nullptr, nullptr, [&](const VTSP_CALLTBLENTRY &e) {
    return Live(e) && Same(e.myportno, own) && strncmp(e.dsportno, other, 4) == 0;
  });
}

// Counts from the given page to the end of the chain, not from the chain's start. The visitor
// returns false each time, so the walk runs through and its result carries nothing.
DWORD CountConferenced(VTSP_CALLTBL *from) {
  DWORD n = 0;
  Walk(from, nullptr, nullptr, [&](const VTSP_CALLTBLENTRY &e) {
    if (Live(e) && e.dwCallStates == LINECALLSTATE_CONFERENCED) n++;
    return false;
  });
  return n;
}

// Only the low byte of the status is translated, so -1 is looked up as 255. The state stays
// unknown if the translation sets none.
DWORD Mapped(LONG status) {
  DWORD s = LINECALLSTATE_UNKNOWN;
  req_dtspStatDrbtoTapi((DWORD)(BYTE)status, &s);
  return s;
}

// With bridged keys each key is an address of its own and the key number serves as its ID, for
// example key 12 is address 12. Without them all calls lie on address 0.
DWORD AddressOf(LONG key) { return Base().brigeMode != 0 ? (DWORD)key : 0; }

// The key walk: keys 0 to 164 in order, the first live call of the extension
// on that key with this other port that passes the test. made tells whether
// the fallback is due (nothing taken and nothing found on key 164).
template <typename T>
VTSP_CALLTBLENTRY *KeyWalk(VTSP_CALLCHAIN *c, const char *own, const char *other, T test, LONG *takenkey,
                           bool *fallback) {
  // Only key 164 decides the fallback. If key 5 holds a call that fails the test and key 164 holds
  // none, the caller is told to make a new call; if key 164 holds one that fails, it is not.
  bool found164 = false;
  for (LONG k = 0; k <= VTSP_KEYTBL_NUM; k++) {
    char key[16];
    KeyText(k, key);
    VTSP_CALLTBLENTRY *e = Search2(c, own, key, other);
    if (k == VTSP_KEYTBL_NUM) found164 = e != nullptr;
    // Just the first match on each key is tested. A second call on the same key with the same
    // other port is not looked at.
    if (e != nullptr && test(*e)) {
      *takenkey = k;
      *fallback = false;
      return e;
    }
  }
  *fallback = !found164;
  return nullptr;
}

VTSP_CALLHNDL HandleOf(const VTSP_CALLTBLENTRY *e) { return e != nullptr ? (VTSP_CALLHNDL)e->hdCall : 0; }

// Takes over an entry in place, so its handle stays valid. The address and the key text come from
// separate arguments because a conference member keeps the address of the key it was found on
// while its key text becomes the reported one.
void Retake(VTSP_CALLTBLENTRY *e, DWORD state, LONG addrkey, LONG key) {
  e->dwOldCallStates = e->dwCallStates;
  e->dwCallStates = state;
  e->dwAddressID = AddressOf(addrkey);
  char text[16];
  KeyText(key, text);
  memcpy(e->key_no, text, 3);
}

// Virtual extensions also carry E numbers, above those of the real ones. With 100 extensions E100
// passes and E101 does not.
bool IsExtension(const char *port) {
  DWORD n = 0;
  return req_tblPortNumber(port, 'E', &n) && n >= 1 && n <= Base().ext_portnum;
}

// Turns a zero-based table index into the port text. With 100 extensions, virtual extension 0
// becomes E101, and trunk 4 becomes T005.
void PortOfLine(DWORD kind, DWORD index, char *out) {
  DWORD n = kind == VTSP_CALLKIND_VEXT ? Base().ext_portnum + index + 1 : index + 1;
  snprintf(out, 16, "%c%03u", kind == VTSP_CALLKIND_TRK ? 'T' : 'E', (unsigned)n);
}

// The call on key 250 (call hold) or 251 (answer hold).
VTSP_CALLHNDL HoldKeyCall(DWORD i, const char *own, VTSP_CALLCHAIN *c, LONG key, LONG kind, const char *port,
                          VTSP_CALLHNDL h, LONG last) {
  if (kind == 5) {
    // The search moves its page argument, so it gets a copy and the chain's first page pointer
    // stays as it is.
    VTSP_CALLTBL *page = c->calltblp;
    char kt[16], other[16];
    DWORD ix = 0;
    bool found = req_calltbl_search2_TRF_RCL(&page, own, kt, other, &ix) == 0;
    if (!found && FirstParty() && Base().brigeMode == 2) found = Search2NonKey(c, own, port) != nullptr;
    // A call made here is returned and so replaces the caller's active call for the steps that
    // follow. On the other paths the caller's handle comes back unchanged.
    if (!found) return req_createNewCall(VTSP_CALLKIND_EXT, i, own, key, port, VTSP_OFFERING, LINECALLREASON_DIRECT, 0);
    return h;
  }
  // The call waits for a transfer only if this key was the last one held and there is a call to
  // consult with. For key 250 with last 250 and h set it is a pending transfer; with last 251 it
  // is a plain hold.
  DWORD s = (last == key && h != 0) ? VTSP_ONHOLDPENDTRANSFER : VTSP_ONHOLD;
  LONG taken = 0;
  bool fallback = false;
  // Unknown entries are placeholders from the bridged rows. Entries on hold are accepted too,
  // because a row may already have given that state.
  VTSP_CALLTBLENTRY *e = KeyWalk(c, own, port, [](const VTSP_CALLTBLENTRY &x) {
    return x.dwCallStates == LINECALLSTATE_UNKNOWN || x.dwCallStates == LINECALLSTATE_ONHOLD;
  }, &taken, &fallback);
  if (e != nullptr)
    Retake(e, Mapped((LONG)s), key, key);
  else if (fallback)
    req_createNewCall(VTSP_CALLKIND_EXT, i, own, key, port, s, LINECALLREASON_DIRECT, h);
  return h;
}

} // namespace

// The meaning of link depends on the state: the conference's call for a conference member, the
// consultation call for a hold pending conference or transfer. Other states ignore it. Returns 0
// if no call could be made or found.
VTSP_CALLHNDL req_createNewCall(DWORD kind, DWORD portidx, const char *ownport, LONG key, const char *otherport,
                                DWORD status, DWORD reason, VTSP_CALLHNDL link) {
  VTSP_CALLCHAIN *c = Chain(kind, portidx);
  if (c == nullptr) return 0;
  char keytext[16];
  KeyText(key, keytext);
  const char *other = otherport != nullptr ? otherport : "";
  DWORD mapped = 0;
  // A status with no TAPI state ends here, before an entry is taken, so no half-filled call is
  // left in the chain.
  if (req_dtspStatDrbtoTapi(status, &mapped) != 0) return 0;

  VTSP_CALLTBLENTRY *e = Search2(c, ownport, keytext, other);
  // A matching call is updated, not doubled, and keeps its handle. The exception is a busy
  // extension on an ordinary key: busy on key 5 makes a further call even beside a match, while
  // busy on key 0 updates the match.
  if (e != nullptr && !(kind == VTSP_CALLKIND_EXT && status == VTSP_BUSY && !SpecialKey(key))) {
    e->dwOldCallStates = e->dwCallStates;
    e->dwCallStates = mapped;
    e->dwReason = reason;
    return HandleOf(e);
  }
  char lk = 0;
  DWORD px = 0, pg = 0, ix = 0;
  VTSP_CALLHNDL h = 0;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  // The port may come without a NUL after its four characters. The zeroed buffer ends the text for
  // the handle maker.
  char own[16] = {0};
  memcpy(own, ownport, 4);
  if (com_dtspMakeCallHndl(own, &lk, &px, &pg, &ix, &h, &code, &detail) != 0) return 0;
  e = com_dtspCallEntry(h);
  if (e == nullptr) return 0;
  memcpy(e->myportno, ownport, 4);
  if (req_tblPortSet(other)) memcpy(e->dsportno, other, 4);
  e->dwOldCallStates = e->dwCallStates;
  e->dwCallStates = mapped;
  e->dwReason = reason;
  // A call to a conference port is itself the conference call, so it names its own handle.
  // req_Get_hdConfCall finds it later by this nonzero field.
  if (IsConf(other)) {
    e->hdConfCall = (LONGLONG)(LONG)h;
    e->dwOrigin = LINECALLORIGIN_CONFERENCE;
  }
  // Comes after the conference port test so that a member ends up with the link it was given.
  // Nothing is known of the other party, so all five party IDs are marked unknown.
  if (mapped == LINECALLSTATE_CONFERENCED) {
    e->hdConfCall = (LONGLONG)(LONG)link;
    e->dwOrigin = LINECALLORIGIN_UNKNOWN;
    e->dwCountryCode = 0;
    e->callerID.dwFlags = LINECALLPARTYID_UNKNOWN;
    e->calledID.dwFlags = LINECALLPARTYID_UNKNOWN;
    e->connectedID.dwFlags = LINECALLPARTYID_UNKNOWN;
    e->redirectionID.dwFlags = LINECALLPARTYID_UNKNOWN;
    e->redirectingID.dwFlags = LINECALLPARTYID_UNKNOWN;
  } else if (mapped == LINECALLSTATE_ONHOLDPENDCONF || mapped == LINECALLSTATE_ONHOLDPENDTRANSFER) {
    e->hdConsultCall = (LONGLONG)(LONG)link;
  }
  memcpy(e->key_no, keytext, 3);
  DWORD n = 0;
  // The own port goes first: a trunk's call carries its own number even if the other party is a
  // trunk too. TAPI reads 0xFFFFFFFF as trunk not known.
  if (req_tblPortNumber(ownport, 'T', &n))
    e->dwTrunk = n;
  else if (req_tblPortNumber(other, 'T', &n))
    e->dwTrunk = n;
  else
    e->dwTrunk = 0xFFFFFFFF;
  e->dwAddressID = AddressOf(key);
  return h;
}

// Decodes the status answer into p. A failure after the length test leaves p partly filled, and
// its zeros would read as key 0, not as none, so p may be used only when 0 is returned.
int req_InitialCallCreate_SetParam(const BYTE *m, DWORD len, VTSP_STATPARAM *p) {
  if (p == nullptr) return -1;
  memset(p, 0, sizeof(*p));
  // Fixed fields up to the first count, and the closing 0x03.
  if (m == nullptr || len < 37) return -1;
  const DWORD end = len - 1;
  // 0xFF means "none"; every other byte is a plain number, since key numbers
  // run up to 164 and the hold keys are 250 and 251.
  auto sb = [&](DWORD at) { return m[at] == 0xFF ? (LONG)-1 : (LONG)m[at]; };
  req_tblPortText(m + 9, p->own_port);
  p->agent_state = sb(11);
  p->agent_value = sb(12);
  p->message_waiting = sb(13);
  p->status = sb(14);
  p->active_key = sb(15);
  req_tblPortText(m + 16, p->active_portno);
  p->callwait_key = sb(18);
  req_tblPortText(m + 19, p->callwait_portno);
  p->hold_key = sb(21);
  req_tblPortText(m + 22, p->int_hold_portno);
  p->cnf_hold_key = sb(24);
  req_tblPortText(m + 25, p->cnf_hold_portno);
  p->call_hold_kind = sb(27);
  req_tblPortText(m + 28, p->call_hold_portno);
  p->ans_hold_kind = sb(30);
  req_tblPortText(m + 31, p->ans_hold_portno);
  p->last_hold_key = sb(33);
  DWORD c = m[34];
  // The second count must lie before the closing byte. With 3 members the ports fill bytes 35 to
  // 40 and the count is at 41, so at least 43 bytes are needed. The limit on c also keeps the loop
  // inside cnf_mem1.
  if (c > VTSP_STATMEMBER_MAX || 35 + 2 * c >= end) return -1;
  p->cnf_mem_num1 = (LONG)c;
  for (DWORD i = 0; i < c; i++) req_tblPortText(m + 35 + 2 * i, p->cnf_mem1[i]);
  DWORD at = 35 + 2 * c;
  DWORD d = m[at];
  // Each member takes three bytes, the key and then the port. With no first members and 2 here
  // they fill bytes 36 to 41, so the closing byte may not come before 42.
  if (d > VTSP_STATMEMBER_MAX || at + 1 + 3 * d > end) return -1;
  p->cnf_mem_num2 = (LONG)d;
  for (DWORD i = 0; i < d; i++) {
    p->cnf_mem2[i].key = sb(at + 1 + 3 * i);
    req_tblPortText(m + at + 2 + 3 * i, p->cnf_mem2[i].port);
  }
  return 0;
}

// Works in a fixed order, since later steps use the handles of earlier ones: h is the active call
// and l the conference call. Missing tables or an index out of range return 0, so they do not stop
// the start-up.
int req_InitialCallCreate_Extension(DWORD i, const VTSP_STATPARAM *p) {
  if (G_tsp_bastblp == nullptr || G_tsp_exttblp == nullptr || i >= Base().ext_portnum || p == nullptr) return 0;
  VTSP_EXTTBL &x = G_tsp_exttblp[i];
  switch (p->agent_state) {
  case 1: x.agent_state = LINEAGENTSTATE_READY; break;
  case 2: x.agent_state = LINEAGENTSTATE_NOTREADY; break;
  case 3: x.agent_state = LINEAGENTSTATE_WORKINGAFTERCALL; break;
  default: x.agent_state = LINEAGENTSTATE_LOGGEDOFF; break;
  }
  x.agent_value = (DWORD)p->agent_value;
  // The flag is only set here; a snapshot without a waiting message leaves it as it was.
  if (p->message_waiting == 1) x.devstatusflags |= LINEDEVSTATUSFLAGS_MSGWAIT;
  const DWORD status = (DWORD)(BYTE)p->status;
  x.ext_state = status;
  req_dtspSetKeyStatus(x.brgtblp, x.brgentrysu, status);
  // The state is recorded even for a port that is not mounted, but it gets no ports and no calls.
  if (status == VTSP_NOTMOUNTED) return 0;
  memcpy(x.ext_disport, p->active_portno, 4);
  memcpy(x.held_port, p->int_hold_portno, 4);

  VTSP_CALLCHAIN *c = Chain(VTSP_CALLKIND_EXT, i);
  if (c == nullptr) return 0;
  char own[16];
  PortOfLine(VTSP_CALLKIND_EXT, i, own);
  const DWORD E = VTSP_CALLKIND_EXT;
  const DWORD DIRECT = LINECALLREASON_DIRECT;
  VTSP_CALLHNDL h = 0, l = 0;
  const LONG ak = p->active_key;
  const bool vtl = FirstParty() && Base().brigeMode == 2;

  // The active call.
  if (ak == 0 || ak == 250 || ak == 251) {
    if (status == VTSP_OFFERING) {
      VTSP_CALLTBL *page = c->calltblp;
      char kt[16], other[16];
      DWORD ix = 0;
      // A row may already have made this call with a transfer or recall reason. It is kept, so
      // that the reason is not lost to a second, direct call, and h stays 0.
      if (req_calltbl_search2_TRF_RCL(&page, own, kt, other, &ix) == 0) {
        if (Base().TelType == 2 || (FirstParty() && Base().brigeMode == 0)) {
          VTSP_CALLTBLENTRY &e = page->entry[ix];
          e.dwAddressID = AddressOf(ak);
          char text[16];
          KeyText(ak, text);
          memcpy(e.key_no, text, 3);
        }
      } else if (vtl) {
        Search2NonKey(c, own, p->active_portno);
      } else {
        h = req_createNewCall(E, i, own, ak, p->active_portno, status, DIRECT, 0);
      }
    } else {
      LONG taken = 0;
      bool fallback = false;
      VTSP_CALLTBLENTRY *e = KeyWalk(c, own, p->active_portno,
                                     [](const VTSP_CALLTBLENTRY &x) { return x.dwCallStates == LINECALLSTATE_UNKNOWN; },
                                     &taken, &fallback);
      // Example: a trunk row left T003 unknown on key 7 and the extension reports T003 connected
      // on key 0. The entry found on key 7 becomes the connected call on key 0, with no second
      // call beside it.
      if (e != nullptr) {
        Retake(e, Mapped((LONG)status), ak, ak);
        h = HandleOf(e);
      } else if (fallback) {
        h = req_createNewCall(E, i, own, ak, p->active_portno, status, DIRECT, 0);
      }
    }
    if (IsConf(p->active_portno)) l = h;
  } else if (ak != -1) {
    h = req_createNewCall(E, i, own, ak, p->active_portno, status, DIRECT, 0);
  }

  // A waiting call.
  if (req_tblPortSet(p->callwait_portno)) {
    LONG taken = 0;
    bool fallback = false;
    // Only a call offered by transfer or recall is taken over as the waiting one. It keeps its
    // reason, where a new call gets the direct one.
    VTSP_CALLTBLENTRY *e = KeyWalk(c, own, p->callwait_portno, [](const VTSP_CALLTBLENTRY &x) {
      return x.dwCallStates == LINECALLSTATE_OFFERING &&
             (x.dwReason == LINECALLREASON_TRANSFER || x.dwReason == LINECALLREASON_REMINDER);
    }, &taken, &fallback);
    if (e != nullptr)
      Retake(e, LINECALLSTATE_OFFERING, p->callwait_key, p->callwait_key);
    else if (fallback)
      req_createNewCall(E, i, own, p->callwait_key, p->callwait_portno, VTSP_OFFERING, DIRECT, 0);
  }

  // A conference on hold.
  if (IsConf(p->cnf_hold_portno))
    l = req_createNewCall(E, i, own, p->cnf_hold_key, p->cnf_hold_portno, VTSP_ONHOLDPENDCONF, DIRECT, h);

  // A held call.
  if (req_tblPortSet(p->int_hold_portno)) {
    // With an active call and last_hold_key 0, the held call is pending transfer and linked to it.
    // With last_hold_key 5 it is a plain hold without a link. For -1 the terminal kind decides.
    bool pend = h != 0 && (p->last_hold_key == 0 || (p->last_hold_key == -1 && (x.term_kind == 1 || x.term_kind == 3)));
    req_createNewCall(E, i, own, 0, p->int_hold_portno, pend ? VTSP_ONHOLDPENDTRANSFER : VTSP_ONHOLD, DIRECT,
                      pend ? h : 0);
  }

  // The calls on the call-hold and answer-hold keys.
  if (req_tblPortSet(p->call_hold_portno))
    h = HoldKeyCall(i, own, c, 250, p->call_hold_kind, p->call_hold_portno, h, p->last_hold_key);
  // Uses h as the call-hold step left it, so a call made there may be the consultation call here.
  if (req_tblPortSet(p->ans_hold_portno))
    h = HoldKeyCall(i, own, c, 251, p->ans_hold_kind, p->ans_hold_portno, h, p->last_hold_key);

  // The conference members.
  if (l != 0) {
    // These members come without a key and are placed on key 0. The second list carries keys, so
    // its members may already have placeholders from bridged rows.
    for (LONG m = 0; m < p->cnf_mem_num1 && m < VTSP_STATMEMBER_MAX; m++)
      req_createNewCall(E, i, own, 0, p->cnf_mem1[m], VTSP_CONFERENCED, DIRECT, l);
    for (LONG m = 0; m < p->cnf_mem_num2 && m < VTSP_STATMEMBER_MAX; m++) {
      LONG taken = 0;
      bool fallback = false;
      VTSP_CALLTBLENTRY *e = KeyWalk(c, own, p->cnf_mem2[m].port,
                                     [](const VTSP_CALLTBLENTRY &x) { return x.dwCallStates == LINECALLSTATE_UNKNOWN; },
                                     &taken, &fallback);
      if (e != nullptr)
        Retake(e, LINECALLSTATE_CONFERENCED, taken, p->cnf_mem2[m].key);
      else if (fallback)
        req_createNewCall(E, i, own, p->cnf_mem2[m].key, p->cnf_mem2[m].port, VTSP_CONFERENCED, DIRECT, l);
    }
  }

  // The consultation and conference links of calls on other keys.
  auto relink = [&](LONG key, DWORD st, VTSP_CALLHNDL link) {
    // Calls on the special keys were dealt with above, and without a linked call there is nothing
    // to tie this one to.
    if (SpecialKey(key) || link == 0) return;
    VTSP_CALLTBL *page = c->calltblp;
    char text[16], other[16] = {0};
    DWORD ix = 0;
    KeyText(key, text);
    if (req_calltbl_search2_key(&page, own, text, other, &ix) != 0) return;
    // A call that is already a conference member must not fall back to a pending transfer.
    if (page->entry[ix].dwCallStates == LINECALLSTATE_CONFERENCED) return;
    req_createNewCall(E, i, own, key, other, st, DIRECT, link);
  };
  relink(p->last_hold_key, VTSP_ONHOLDPENDTRANSFER, h);
  relink(p->cnf_hold_key, VTSP_CONFERENCED, l);
  return 0;
}

namespace {

// One bridged appearance of a trunk or virtual extension: the status and
// reason for the row's extension, or false for no call.
bool TrunkRow(DWORD s, LONG t, const char *a, const char *b, const char *e, bool vtl, DWORD *st, DWORD *reason) {
  // An appearance belongs to the first port, the second port or neither. Virtual extensions fail
  // IsExtension, so they count here like outside parties.
  const bool a_ext = IsExtension(a), a_is_e = a_ext && Same(a, e), b_is_e = IsExtension(b) && Same(b, e);
  *reason = LINECALLREASON_DIRECT;
  switch (s) {
  case VTSP_RINGBACK:
    // Example with first port E005, second port E006 and subkind 2: the row of E005 is on hold,
    // the row of E006 is offered a transfer, and a row of E007 gets an unknown placeholder, or
    // none when vtl is set.
    if (!a_ext) *st = VTSP_OFFERING;
    else if (a_is_e && t == 2) *st = VTSP_ONHOLD;
    else if (a_is_e && t == 6) { if (vtl) return false; *st = VTSP_UNKNOWN; }
    else if (a_is_e) *st = VTSP_OFFERING;
    else if (b_is_e) { *st = VTSP_OFFERING; *reason = LINECALLREASON_TRANSFER; }
    else { if (vtl) return false; *st = VTSP_UNKNOWN; }
    return true;
  case VTSP_ONHOLD:
  case 11:
    if (t == 2 && b_is_e) { *st = VTSP_OFFERING; *reason = LINECALLREASON_TRANSFER; }
    else if (t == 4 && a_is_e) { *st = VTSP_OFFERING; *reason = LINECALLREASON_REMINDER; }
    else *st = VTSP_ONHOLD;
    return true;
  case 12:
    // Unlike the two states above, this one gives no row a call unless the first port is an
    // extension.
    if (!a_ext) return false;
    if (t == 2 && b_is_e) { *st = VTSP_OFFERING; *reason = LINECALLREASON_TRANSFER; }
    else if (t == 4 && a_is_e) { *st = VTSP_OFFERING; *reason = LINECALLREASON_REMINDER; }
    else if (a_is_e) *st = VTSP_ONHOLD;
    else { if (vtl) return false; *st = VTSP_UNKNOWN; }
    return true;
  case VTSP_OFFERING:
    *st = VTSP_UNKNOWN;
    return true;
  default:
    if (vtl) return false;
    *st = VTSP_UNKNOWN;
    return true;
  }
}

// Also picks the other party, because a virtual extension's appearance shows one of the two ports,
// while a trunk's appearance shows the trunk itself.
bool VirtualRow(DWORD s, const char *a, const char *b, const char *e, bool vtl, const char **other, DWORD *st) {
  const bool a_is_e = IsExtension(a) && Same(a, e), b_is_e = IsExtension(b) && Same(b, e);
  switch (s) {
  case VTSP_OFFERING:
    *other = a;
    *st = VTSP_OFFERING;
    return true;
  case VTSP_CONNECTED:
    // If the first port is T003 the row gets an unknown placeholder that shows T003. If it is an
    // extension no row gets a call.
    if (IsExtension(a) || a_is_e || vtl) return false;
    *other = a;
    *st = VTSP_UNKNOWN;
    return true;
  case VTSP_ONHOLD:
  case 11:
    // The row of the second port gets no call, as it would show its own extension as the other
    // party.
    if (b_is_e && !a_is_e) return false;
    *other = b;
    *st = VTSP_ONHOLD;
    return true;
  case 12:
    // The first port's row shows the held second port. Other rows show the first port with a state
    // not yet known.
    if (a_is_e) { *other = b; *st = VTSP_ONHOLD; return true; }
    if (vtl) return false;
    *other = a;
    *st = VTSP_UNKNOWN;
    return true;
  default:
    if (vtl) return false;
    *other = a_is_e ? b : a;
    *st = VTSP_UNKNOWN;
    return true;
  }
}

} // namespace

int req_InitialCallCreate_Trunk(DWORD t, const char *port, DWORD status, LONG subkind, const char *a, const char *b) {
  if (G_tsp_bastblp == nullptr || G_tsp_trktblp == nullptr || t >= Base().trk_portnum) return 0;
  // The trunk's own call is made connected whatever the status is; status and subkind only shape
  // the bridged rows below.
  req_createNewCall(VTSP_CALLKIND_TRK, t, port, 0, a, VTSP_CONNECTED, LINECALLREASON_DIRECT, 0);
  // Without bridged keys the keys that show a port hear only of its
  // connection and its end, and a connection ends what a key showed: a call
  // made here for a ringing or held port would never end.
  if (Base().brigeMode == 0) return 0;
  const VTSP_TRKTBL &row = G_tsp_trktblp[t];
  const bool vtl = FirstParty() && Base().brigeMode == 2;
  for (DWORD r = 0; row.brgtblp != nullptr && r < row.brgentrysu; r++) {
    const VTSP_BRGTBL &br = row.brgtblp[r];
    // Key number 0 marks a row that was never filled. The index test keeps the extension's chain
    // lookup inside the table.
    if (br.key_number == 0 || br.ext_index >= Base().ext_portnum) continue;
    char e[8] = {0};
    memcpy(e, br.ext_port, 4);
    DWORD st = 0, reason = 0;
    if (!TrunkRow(status, subkind, a, b, e, vtl, &st, &reason)) continue;
    req_createNewCall(VTSP_CALLKIND_EXT, br.ext_index, e, (LONG)br.key_number, port, st, reason, 0);
  }
  return 0;
}

int req_InitialCallCreate_VirtualExt(DWORD v, const char *port, DWORD status, LONG, const char *a, const char *b) {
  if (G_tsp_bastblp == nullptr || G_tsp_vexttblp == nullptr || v >= Base().vext_portnum) return 0;
  // Unlike a trunk, a ringing virtual extension keeps the offering state. Any other status is made
  // connected.
  req_createNewCall(VTSP_CALLKIND_VEXT, v, port, 0, a, status == VTSP_OFFERING ? VTSP_OFFERING : VTSP_CONNECTED,
                    LINECALLREASON_DIRECT, 0);
  if (Base().brigeMode == 0) return 0;  // as for a trunk
  const VTSP_VEXTTBL &row = G_tsp_vexttblp[v];
  const bool vtl = FirstParty() && Base().brigeMode == 2;
  for (DWORD r = 0; row.brgtblp != nullptr && r < row.brgentrysu; r++) {
    const VTSP_BRGTBL &br = row.brgtblp[r];
    if (br.key_number == 0 || br.ext_index >= Base().ext_portnum) continue;
    char e[8] = {0};
    memcpy(e, br.ext_port, 4);
    const char *other = nullptr;
    DWORD st = 0;
    if (!VirtualRow(status, a, b, e, vtl, &other, &st)) continue;
    req_createNewCall(VTSP_CALLKIND_EXT, br.ext_index, e, (LONG)br.key_number, other, st, LINECALLREASON_DIRECT, 0);
  }
  return 0;
}

// For each connected trunk or virtual extension in a conference, adds a conferenced call for every
// other line found in the same conference. Calls added for one holder count when later holders are
// checked, so the order of lines matters.
int req_InitialCallCreate_ConferenceMember() {
  if (G_tsp_bastblp == nullptr) return 0;
  const VTSP_BASTBL &b = Base();
  struct Line {
    DWORD kind, index;
  };
  auto in_service = [&](DWORD kind, DWORD i) {
    if (kind == VTSP_CALLKIND_EXT) return G_tsp_exttblp[i].mount_flag == 1 && G_tsp_exttblp[i].outofservice_flag == 0;
    if (kind == VTSP_CALLKIND_TRK) return G_tsp_trktblp[i].mount_flag == 1 && G_tsp_trktblp[i].outofservice_flag == 0;
    return G_tsp_vexttblp[i].mount_flag == 1 && G_tsp_vexttblp[i].outofservice_flag == 0;
  };
  auto holder_state = [&](DWORD kind, DWORD i) {
    return kind == VTSP_CALLKIND_TRK ? G_tsp_trktblp[i].trk_state : G_tsp_vexttblp[i].vext_state;
  };
  const DWORD kinds[2] = {VTSP_CALLKIND_TRK, VTSP_CALLKIND_VEXT};
  for (DWORD hk : kinds) {
    DWORD count = hk == VTSP_CALLKIND_TRK ? (G_tsp_trktblp != nullptr ? b.trk_portnum : 0)
                                          : (G_tsp_vexttblp != nullptr ? b.vext_portnum : 0);
    for (DWORD hi = 0; hi < count; hi++) {
      if (!in_service(hk, hi) || holder_state(hk, hi) != VTSP_CONNECTED) continue;
      VTSP_CALLTBL *page = nullptr;
      DWORD ix = 0;
      VTSP_CALLHNDL a = req_Get_hdConfCall(hk, hi, &page, &ix);
      // A member's call also has hdConfCall set, but its other port is the member. Only an entry
      // that shows a conference port tells which conference this is.
      if (a == 0 || page == nullptr || !IsConf(page->entry[ix].dsportno)) continue;
      char conf[8] = {0}, hport[16];
      memcpy(conf, page->entry[ix].dsportno, 4);
      PortOfLine(hk, hi, hport);
      const DWORD mkinds[3] = {VTSP_CALLKIND_EXT, VTSP_CALLKIND_TRK, VTSP_CALLKIND_VEXT};
      for (DWORD mk : mkinds) {
        DWORD mcount = mk == VTSP_CALLKIND_EXT   ? (G_tsp_exttblp != nullptr ? b.ext_portnum : 0)
                       : mk == VTSP_CALLKIND_TRK ? (G_tsp_trktblp != nullptr ? b.trk_portnum : 0)
                                                 : (G_tsp_vexttblp != nullptr ? b.vext_portnum : 0);
        for (DWORD mi = 0; mi < mcount; mi++) {
          if (mk == hk && mi == hi) continue;
          if (!in_service(mk, mi)) continue;
          VTSP_CALLCHAIN *mc = Chain(mk, mi);
          if (mc == nullptr) continue;
          char mport[16];
          PortOfLine(mk, mi, mport);
          VTSP_CALLTBL *at = nullptr;
          // Looks only at key 0: a member is a line whose call there shows the same conference
          // port.
          if (Search2(mc, mport, "000", conf, &at) == nullptr) continue;
          // More than one conferenced call is required, counted from the page where the line's
          // conference call was found.
          if (CountConferenced(at) > 1)
            req_createNewCall(hk, hi, hport, 0, mport, VTSP_CONFERENCED, LINECALLREASON_DIRECT, a);
        }
      }
    }
  }
  return 0;
}

// The page argument is both start and result: it moves to the page of the hit and stays unchanged
// on failure. otherport may be null, else it needs 5 bytes for the port and its NUL.
int req_calltbl_search2_key(VTSP_CALLTBL **page, const char *ownport, const char *key, char *otherport,
                            DWORD *index) {
  if (page == nullptr || *page == nullptr) return -1;
  VTSP_CALLTBL *at = nullptr;
  VTSP_CALLTBLENTRY *e = Walk(*page, &at, index, [&](const VTSP_CALLTBLENTRY &x) {
    return Live(x) && Same(x.myportno, ownport) && strncmp(x.key_no, key, 3) == 0;
  });
  if (e == nullptr) return -1;
  *page = at;
  if (otherport != nullptr) {
    memcpy(otherport, e->dsportno, 4);
    otherport[4] = '\0';
  }
  return 0;
}

// Finds the first live call with a transfer or recall reason, whatever its key. key needs 4 bytes
// and otherport 5, and either may be null.
int req_calltbl_search2_TRF_RCL(VTSP_CALLTBL **page, const char *ownport, char *key, char *otherport, DWORD *index) {
  if (page == nullptr || *page == nullptr) return -1;
  VTSP_CALLTBL *at = nullptr;
  VTSP_CALLTBLENTRY *e = Walk(*page, &at, index, [&](const VTSP_CALLTBLENTRY &x) {
    return Live(x) && Same(x.myportno, ownport) &&
           (x.dwReason == LINECALLREASON_TRANSFER || x.dwReason == LINECALLREASON_REMINDER);
  });
  if (e == nullptr) return -1;
  *page = at;
  if (key != nullptr) {
    memcpy(key, e->key_no, 3);
    key[3] = '\0';
  }
  if (otherport != nullptr) {
    memcpy(otherport, e->dsportno, 4);
    otherport[4] = '\0';
  }
  return 0;
}

// A null *page starts at the head of the chain, any other at that page's first entry, so passing
// the result back finds the same call again. Returns the conference handle stored in the entry,
// not the entry's own.
VTSP_CALLHNDL req_Get_hdConfCall(DWORD kind, DWORD portidx, VTSP_CALLTBL **page, DWORD *index) {
  VTSP_CALLCHAIN *c = Chain(kind, portidx);
  if (c == nullptr || page == nullptr) return 0;
  char port[16];
  PortOfLine(kind, portidx, port);
  VTSP_CALLTBL *from = *page != nullptr ? *page : c->calltblp;
  VTSP_CALLTBL *at = nullptr;
  VTSP_CALLTBLENTRY *e = Walk(from, &at, index, [&](const VTSP_CALLTBLENTRY &x) {
    return Live(x) && Same(x.myportno, port) && x.hdConfCall != 0;
  });
  if (e == nullptr) return 0;
  *page = at;
  return (VTSP_CALLHNDL)e->hdConfCall;
}
