// What else TAPI must hear after a call of a line changed: the address going
// in use or idle, the call states of sibling calls whose features changed,
// and the changed call-information fields. Also the address features of a
// line's address. All run under the caller's "LINE" lock.
#include "vtsp_calltables.h"
#include "vtsp_rcv.h"

#include <cstring>
#include <vector>

// Maps a line kind and a zero-based index to one view over three differently laid-out tables, so
// the notifiers here need no per-kind code. The view points at the live call chain but copies the
// states and selected event bits, so it must be fetched again after a line changes. On -1 the view
// is left unwritten, and callers must not read it.
int rcv_GetLineView(DWORD linekind, DWORD lineidx, VTSP_LINEVIEW *v) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (v == nullptr || b == nullptr) return -1;
  switch (linekind) {
  case VTSP_LINEKIND_EXT:
    if (G_tsp_exttblp == nullptr || lineidx >= b->ext_portnum) return -1;
    {
      VTSP_EXTTBL &x = G_tsp_exttblp[lineidx];
      *v = {x.port, &x.call, x.htLine, x.lpfnEventProc, x.line_state, x.newcall_state, x.dwLineStates,
            x.dwAddressStates};
    }
    return 0;
  case VTSP_LINEKIND_TRK:
    if (G_tsp_trktblp == nullptr || lineidx >= b->trk_portnum) return -1;
    {
      VTSP_TRKTBL &t = G_tsp_trktblp[lineidx];
      *v = {t.port, &t.call, t.htLine, t.lpfnEventProc, t.line_state, t.newcall_state, t.dwLineStates,
            t.dwAddressStates};
    }
    return 0;
  case VTSP_LINEKIND_VEXT:
    if (G_tsp_vexttblp == nullptr || lineidx >= b->vext_portnum) return -1;
    {
      VTSP_VEXTTBL &x = G_tsp_vexttblp[lineidx];
      *v = {x.port, &x.call, x.htLine, x.lpfnEventProc, x.line_state, x.newcall_state, x.dwLineStates,
            x.dwAddressStates};
    }
    return 0;
  default: return -1;
  }
}

namespace {

// States that count as one group of active use. A move from one to another, such as DIALING to
// CONNECTED, does not alter whether the address is in use. Held, pending, conferenced and
// disconnected calls are outside the group and are handled apart.
bool InGroup(DWORD s) {
  switch (s) {
  case LINECALLSTATE_OFFERING:
  case LINECALLSTATE_DIALTONE:
  case LINECALLSTATE_DIALING:
  case LINECALLSTATE_RINGBACK:
  case LINECALLSTATE_BUSY:
  case LINECALLSTATE_CONNECTED:
  case LINECALLSTATE_PROCEEDING: return true;
  default: return false;
  }
}
bool Pend(DWORD s) { return s == LINECALLSTATE_ONHOLDPENDCONF || s == LINECALLSTATE_ONHOLDPENDTRANSFER; }

// Passes copies of the chain head and the address, because the counter takes both by pointer and
// the caller's own values must stay as they are.
DWORD InUse(VTSP_CALLCHAIN *chain, const char *port, DWORD addr) {
  VTSP_CALLTBL *first = chain->calltblp;
  DWORD n = 0;
  rcv_AddrInUse_Count(&first, port, &addr, &n);
  return n;
}

// Reads the base table without a null test, so callers must have checked it first. A null
// extension, which is what trunks and virtual extensions pass, gives false.
bool MultiLine(const VTSP_EXTTBL *x) {
  return G_tsp_bastblp->TelType == 2 && x != nullptr && x->term_kind != 1 && x->term_kind != 3;
}

} // namespace

// Weighs an entry's old state and address against its new ones, so both pairs must be stored
// before the call. Returns -1 for bad arguments and for transitions that are no news to the
// address. A 0 means the transition was considered, not that an event went out: the line may be
// closed or the application may not have selected the bits.
int rcv_AddressState_Notify(VTSP_CALLTBL **pp, DWORD idx, DWORD linekind, DWORD lineidx) {
  VTSP_LINEVIEW v;
  if (rcv_GetLineView(linekind, lineidx, &v) != 0 || v.call->calltblp == nullptr || v.call->calltbl_num == 0)
    return -1;
  if (pp == nullptr || *pp == nullptr || idx >= VTSP_CALLTBL_ENTRIES) return -1;
  const VTSP_CALLTBLENTRY &e = (*pp)->entry[idx];
  // Counted over the chain as it stands now, with the new state already in the entry.
  DWORD n = InUse(v.call, e.myportno, e.dwAddressID);

  const DWORD S = e.dwCallStates, O = e.dwOldCallStates;
  const bool asked = (v.dwAddressStates & LINEADDRESSSTATE_INUSEONE) != 0;
  // An old state of 0, as in an entry with no earlier state, is treated like IDLE.
  const bool oidle = O == 0 || O == LINECALLSTATE_IDLE;
  // INUSEONE is due only when the count is exactly one. With a second call on the same address n
  // is 2 and this stays 0, since the address was in use already.
  const DWORD one = (n == 1 && asked && S != LINECALLSTATE_IDLE) ? LINEADDRESSSTATE_INUSEONE : 0;
  DWORD bits = 0;
  bool previous = false;
  if (S == LINECALLSTATE_IDLE) {
    // Idle to idle is no change. Otherwise INUSEZERO goes out only if no other call still holds
    // the address.
    if (oidle) return -1;
    if (n == 0 && (v.dwAddressStates & LINEADDRESSSTATE_INUSEZERO)) bits = LINEADDRESSSTATE_INUSEZERO;
  } else if (InGroup(S)) {
    // From idle the address may have come into use. Within the active group nothing changed. A
    // call taken off hold matters only if it came back on another address; then the new address
    // may be in use and the old one may be free.
    if (oidle)
      bits = one;
    else if (InGroup(O))
      return -1;
    else if (O == LINECALLSTATE_ONHOLD && e.dwOldAddressID != e.dwAddressID) {
      bits = one;
      previous = true;
    }
  } else if (S == LINECALLSTATE_ONHOLD) {
    // A held call still occupies its address, so going on hold is news only from idle or when a
    // pending call lands on a different address.
    if (oidle)
      bits = one;
    else if (O == LINECALLSTATE_ONHOLD)
      return -1;
    else if (Pend(O) && e.dwOldAddressID != e.dwAddressID)
      bits = one;
  } else if (Pend(S)) {
    if (O == S) return -1;
    if (oidle) bits = one;
  } else {
    // For the remaining states, DISCONNECTED for instance, only a call that comes straight from
    // idle can bring the address into use.
    if (!oidle) return -1;
    bits = one;
  }
  // NUMCALLS is added for each transition that got this far, even when no in-use bit was set, but
  // only if the application selected it.
  bits |= v.dwAddressStates & LINEADDRESSSTATE_NUMCALLS;
  if (bits != 0 && rcv_LineOpen(v) && v.proc != nullptr)
    v.proc(v.htLine, nullptr, LINE_ADDRESSSTATE, e.dwAddressID, bits, 0);

  // A multi-line extension also hears that the address the call left may
  // have gone idle.
  if (previous && linekind == VTSP_LINEKIND_EXT && MultiLine(&G_tsp_exttblp[lineidx]) && e.dwOldAddressID != 0 &&
      e.dwOldAddressID != e.dwAddressID) {
    // The first event was for the new address, so the old one needs its own count. Example: a call
    // held on address 3 is resumed on address 5. If nothing else is on 3, m is 0 and INUSEZERO is
    // reported for 3.
    DWORD m = InUse(v.call, e.myportno, e.dwOldAddressID);
    DWORD pb = v.dwAddressStates & LINEADDRESSSTATE_NUMCALLS;
    if (m == 0) pb |= v.dwAddressStates & LINEADDRESSSTATE_INUSEZERO;
    if (pb != 0 && v.line_state == 3 && v.proc != nullptr)
      v.proc(v.htLine, nullptr, LINE_ADDRESSSTATE, e.dwOldAddressID, pb, 0);
  }
  return 0;
}

namespace {

// Rows of the resend matrix by the new state, columns by the old state.
int NewRow(DWORD s) {
  // DIALTONE and CONFERENCED are among the states without a row. The -1 makes the caller skip the
  // siblings.
  switch (s) {
  case LINECALLSTATE_IDLE: return 0;
  case LINECALLSTATE_DISCONNECTED: return 1;
  case LINECALLSTATE_OFFERING: return 2;
  case LINECALLSTATE_DIALING: return 3;
  case LINECALLSTATE_PROCEEDING: return 4;
  case LINECALLSTATE_RINGBACK: return 5;
  case LINECALLSTATE_BUSY: return 6;
  case LINECALLSTATE_CONNECTED: return 7;
  case LINECALLSTATE_ONHOLD: return 8;
  case LINECALLSTATE_ONHOLDPENDTRANSFER: return 9;
  case LINECALLSTATE_ONHOLDPENDCONF: return 10;
  default: return -1;
  }
}
int OldCol(DWORD s) {
  // The columns are not in the order of the rows: DIALTONE and CONFERENCED have a column, while
  // DISCONNECTED has none. Keep both functions in step with the dimensions of RESEND.
  switch (s) {
  case LINECALLSTATE_IDLE: return 0;
  case LINECALLSTATE_OFFERING: return 1;
  case LINECALLSTATE_DIALTONE: return 2;
  case LINECALLSTATE_DIALING: return 3;
  case LINECALLSTATE_PROCEEDING: return 4;
  case LINECALLSTATE_RINGBACK: return 5;
  case LINECALLSTATE_BUSY: return 6;
  case LINECALLSTATE_CONNECTED: return 7;
  case LINECALLSTATE_ONHOLD: return 8;
  case LINECALLSTATE_CONFERENCED: return 9;
  case LINECALLSTATE_ONHOLDPENDTRANSFER: return 10;
  case LINECALLSTATE_ONHOLDPENDCONF: return 11;
  default: return -1;
  }
}

// Each cell is a set of call states, one bit per LINECALLSTATE value: siblings in one of those
// states may have gained or lost features. Row 0, column 1 holds 0x3402, bits 1, 10, 12 and 13, so
// it picks siblings whose state equals 0x2, 0x400, 0x1000 or 0x2000. A 0 means that no sibling is
// affected.
const DWORD RESEND[11][12] = {
    {0, 0x3402, 0, 0x3402, 0x3402, 0x3402, 0x2002, 0x3402, 0x100, 0, 0x360, 0x100},
    {0, 0x3402, 0, 0x3402, 0x3402, 0x3402, 0x2002, 0x3402, 0x100, 0, 0x360, 0x100},
    {0x3402, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0x3402, 0, 0x3402, 0x3402, 0, 0, 2, 0, 0, 0, 0, 0},
    {0x3402, 0, 0x3402, 0x3402, 0, 0, 2, 0, 0, 0, 0, 0},
    {0x3402, 0, 0x3402, 0x3402, 0, 0, 2, 0, 0, 0, 0, 0},
    {0, 0, 0x2002, 0x3402, 0x3402, 0x3402, 0, 0, 0, 0, 0, 0},
    {0x3402, 0x3402, 0, 0x3002, 0x1002, 2, 0, 0, 0x3502, 0, 0x3402, 0x2402},
    {0, 0, 0, 0, 0, 0, 0, 0x3502, 0, 0, 0, 0x100},
    {0, 0, 0, 0, 0, 0, 0, 0x2762, 0x360, 0, 0, 0},
    {0x360, 0, 0, 0, 0, 0, 0, 0x3762, 0, 0, 0, 0},
};

// Points straight into a chain page, so it is valid only while the line's lock is held. The index
// counts through the whole chain, as the feature calculation expects, and not within the page.
struct Sibling {
  VTSP_CALLTBLENTRY *e;
  DWORD chainidx;
};

} // namespace

// When one call of an extension changes state, the features of its other calls can change too.
// This recomputes them and repeats LINE_CALLSTATE, with the sibling's unchanged state, where they
// differ. The changed call's old state must already be stored in its entry, since the matrix
// column comes from there.
void rcv_callNotifyandResendState(VTSP_EXTTBL *ext, HTAPICALL htCall, DWORD newstate, DWORD) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr || ext == nullptr) return;
  if (b->tsp_mode == VTSP_MODE_1STPARTY && b->brigeMode == 0) return;
  if (ext->call.calltblp == nullptr || ext->call.calltbl_num == 0) return;
  if (ext->line_state != 3 || ext->newcall_state != 0) return;
  LONGLONG ht = (LONGLONG)(intptr_t)htCall;

  // The whole chain, from its first page: siblings may sit on any page.
  std::vector<Sibling> all;
  VTSP_CALLTBLENTRY *self = nullptr;
  DWORD selfidx = 0;
  VTSP_CALLTBL *p = ext->call.calltblp;
  // The page limit ends the walk even if the links should form a loop.
  for (DWORD pg = 0; p != nullptr && pg < VTSP_CALLTBL_MAXPAGE; pg++, p = p->next.addr)
    for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) {
      VTSP_CALLTBLENTRY *e = &p->entry[i];
      DWORD ci = pg * VTSP_CALLTBL_ENTRIES + i;
      // Free entries have a handle of 0, so a null htCall must not match one of them. A further
      // entry with the same handle is not taken as a sibling either.
      if (self == nullptr && ht != 0 && e->htCall == ht) {
        self = e;
        selfidx = ci;
      } else if (e->htCall != 0 && e->htCall != ht) {
        all.push_back({e, ci});
      }
    }
  if (self == nullptr) return;
  int row = NewRow(newstate), col = OldCol(self->dwOldCallStates);
  if (row >= 0 && col >= 0) {
    // The matrix holds 0 for dial tone to disconnected. This case is treated apart: siblings that
    // are being offered are told again even if their features came out the same.
    bool discdial = newstate == LINECALLSTATE_DISCONNECTED && self->dwOldCallStates == LINECALLSTATE_DIALTONE;
    DWORD r = discdial ? LINECALLSTATE_OFFERING : RESEND[row][col];
    std::vector<Sibling> picked;
    // Siblings are gathered by rising state bit and, within a state, in chain order, which fixes
    // the order of the events below. The comparison is for equality, so an entry's state must be a
    // single bit.
    for (DWORD bit = 0; bit < 16; bit++) {
      if (!(r & (1u << bit))) continue;
      for (auto &s : all)
        if (s.e->dwCallStates == (1u << bit)) picked.push_back(s);
    }
    for (auto &s : picked) {
      // dwCallWord caches the features last worked out. It is updated before the callback, and an
      // unchanged value sends nothing, which keeps the application from hearing the same state
      // again without cause.
      DWORD f = com_GetCallFeatures_New(ext, 0, s.chainidx, VTSP_LINEKIND_EXT, nullptr);
      bool changed = f != s.e->dwCallWord;
      s.e->dwCallWord = f;
      if ((changed || discdial) && ext->lpfnEventProc != nullptr)
        ext->lpfnEventProc(ext->htLine, (HTAPICALL)(intptr_t)s.e->htCall, LINE_CALLSTATE, s.e->dwCallStates,
                           s.e->dwCallStateMode, LINEMEDIAMODE_INTERACTIVEVOICE);
    }
  }
  // The changed call's own cache is refreshed without an event, also when the matrix had no row or
  // column for the change.
  self->dwCallWord = com_GetCallFeatures_New(ext, 0, selfidx, VTSP_LINEKIND_EXT, nullptr);
}

// Reports the change mask that the setters built up in the entry, after the extension's notify
// settings have thinned it out. The mask is read but not cleared here. Returns 0 also when the
// event is suppressed; -1 is for bad arguments only.
int rcv_Extension_CallInfo_check(DWORD linekind, DWORD lineidx, VTSP_CALLTBL *page, DWORD idx,
                                 const VTSP_EVENTPART *event) {
  VTSP_LINEVIEW v;
  if (linekind < VTSP_LINEKIND_EXT || linekind > VTSP_LINEKIND_VEXT) return -1;
  if (rcv_GetLineView(linekind, lineidx, &v) != 0 || page == nullptr || idx >= VTSP_CALLTBL_ENTRIES) return -1;
  const VTSP_BASTBL *b = G_tsp_bastblp;
  VTSP_CALLTBLENTRY &e = page->entry[idx];
  DWORD m = e.dwChangeMask;
  auto send = [&](DWORD mask) {
    if (mask != 0 && v.proc != nullptr)
      v.proc(v.htLine, (HTAPICALL)(intptr_t)e.htCall, LINE_CALLINFO, mask, 0, 0);
  };
  // In these modes the application gets the mask unfiltered.
  if (b->tsp_mode == VTSP_MODE_3RDPARTY || (b->tsp_mode == VTSP_MODE_1STPARTY && b->brigeMode == 1)) {
    send(m);
    return 0;
  }
  DWORD mode = e.dwOrigin, type = e.dwOrigin;
  const VTSP_EXTTBL *x = linekind == VTSP_LINEKIND_EXT ? &G_tsp_exttblp[lineidx] : nullptr;
  if (x != nullptr) {
    mode = x->CallNotify;
    type = x->CallNotifyType;
  }
  // The notify mode decides which call phases are reported. With mode 2, offering and connected
  // calls pass while dialing, ringback and busy stay silent. States not listed, such as hold or
  // idle, are not held back here.
  switch (e.dwCallStates) {
  case LINECALLSTATE_OFFERING:
    if (mode == 1) return 0;
    break;
  case LINECALLSTATE_DIALTONE:
  case LINECALLSTATE_DIALING:
  case LINECALLSTATE_RINGBACK:
  case LINECALLSTATE_BUSY:
  case LINECALLSTATE_PROCEEDING:
    if (mode <= 2) return 0;
    break;
  case LINECALLSTATE_CONNECTED:
    if (mode == 0) return 0;
    break;
  default: break;
  }
  if (mode == VTSP_CALLNOTIFYMODE_NOREDIRECT) {
    // Both branches drop the bits 0xC0000, and the other also drops 0x100. A mask of 0xC8100
    // leaves 0x8100 here and 0x8000 there.
    m &= ~(DWORD)0xC0000;
  } else {
    const DWORD o = e.dwOrigin;
    const char *item0 = event != nullptr && event->item[0].len > 0 ? (const char *)event->item[0].data : "";
    // The type is a set of flags, each muting one class of calls. A single match is enough to
    // suppress the whole event, not just some of its fields.
    bool quiet = false;
    if ((type & VTSP_CALLNOTIFYTYPE_OUTGOING) && o == LINECALLORIGIN_OUTBOUND) quiet = true;
    if ((type & VTSP_CALLNOTIFYTYPE_INCOMING) &&
        (o == LINECALLORIGIN_INTERNAL || o == LINECALLORIGIN_EXTERNAL || o == LINECALLORIGIN_INBOUND))
      quiet = true;
    if ((type & VTSP_CALLNOTIFYTYPE_EXTCALL) &&
        (o == LINECALLORIGIN_INTERNAL || item0[0] == 'E' || e.dsportno[0] == 'E'))
      quiet = true;
    // A call on a trunk that the extension's blocked-trunk list names.
    if (x != nullptr && item0[0] == 'T' && x->BlockTrunk[0] != '\0' && G_tsp_trktblp != nullptr) {
      // The port text must be a T and three digits. T012 gives 12 and reads row 11, as trunks are
      // numbered from one. A shorter number, zero or one beyond the table leaves the decision as
      // it was.
      DWORD t = 0;
      int digits = 0;
      for (int k = 1; k < 4 && item0[k] >= '0' && item0[k] <= '9'; k++, digits++) t = t * 10 + (item0[k] - '0');
      if (digits == 3 && t >= 1 && t <= b->trk_portnum && G_tsp_trktblp[t - 1].blocked == 1) quiet = true;
    }
    if (quiet) return 0;
    m &= ~(DWORD)0xC0100;
  }
  send(m);
  return 0;
}

// Starts from what the kind of address permits and then takes features away for the calls in the
// chain. The untyped line pointer must match linekind, since it is cast on that word alone. A mask
// of 0 means no filter, and 0 is returned for an unknown address or a line without a call table.
DWORD GetAddrFeatures_New(const void *line, DWORD mask, DWORD addr, DWORD linekind) {
  if (line == nullptr || linekind < VTSP_LINEKIND_EXT || linekind > VTSP_LINEKIND_VEXT) return 0;
  const VTSP_EXTTBL *x = linekind == VTSP_LINEKIND_EXT ? static_cast<const VTSP_EXTTBL *>(line) : nullptr;
  const VTSP_CALLCHAIN *chain = x != nullptr                         ? &x->call
                                : linekind == VTSP_LINEKIND_TRK      ? &static_cast<const VTSP_TRKTBL *>(line)->call
                                                                     : &static_cast<const VTSP_VEXTTBL *>(line)->call;
  if (chain->calltblp == nullptr || chain->calltbl_num == 0) return 0;

  DWORD f = 0;
  const DWORD base = LINEADDRFEATURE_MAKECALL | LINEADDRFEATURE_FORWARD | LINEADDRFEATURE_PICKUP |
                     LINEADDRFEATURE_UNPARK | LINEADDRFEATURE_FORWARDFWD | LINEADDRFEATURE_FORWARDDND;
  if (addr == 0 || addr == 250 || addr == 251) {
    // An extension with a completion waiting at the PBX may cancel it.
    f = base | (x != nullptr && x->cmp_reqid != 0 ? (DWORD)LINEADDRFEATURE_UNCOMPLETECALL : 0u);
  } else if (x != nullptr && addr >= 1 && addr <= 249) {
    // Only the keys the table holds; an address beyond them has no key.
    if (addr > x->keytbl_num || addr > VTSP_KEYTBL_NUM || x->keytblp == nullptr) return 0;
    // Key addresses count from one, so address 1 is the first row.
    const VTSP_KEYTBL &k = x->keytblp[addr - 1];
    // The port letter comes from port_discri, or from the bridged port's text if that is 0. Keys
    // with the letter G, T or V can only place calls; other keys offer nothing.
    char letter = k.port_discri != 0 ? (char)k.port_discri : k.brg_port[0];
    if (letter == 'G' || letter == 'T' || letter == 'V') f = LINEADDRFEATURE_MAKECALL;
    else return 0;
  } else {
    return 0;
  }

  const DWORD RED = LINEADDRFEATURE_MAKECALL | LINEADDRFEATURE_PICKUP | LINEADDRFEATURE_UNPARK;
  DWORD offering = 0;
  bool on250 = false, on251 = false;
  // The null test must come first, because MultiLine reads the base table.
  bool single = G_tsp_bastblp == nullptr || !MultiLine(x);
  const VTSP_CALLTBL *p = chain->calltblp;
  for (DWORD pg = 0; p != nullptr && pg < VTSP_CALLTBL_MAXPAGE; pg++, p = p->next.addr)
    for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) {
      const DWORD S = p->entry[i].dwCallStates, A = p->entry[i].dwAddressID;
      const bool held = S == LINECALLSTATE_OFFERING || S == LINECALLSTATE_ONHOLD || Pend(S);
      const bool busy = S == LINECALLSTATE_DIALING || S == LINECALLSTATE_RINGBACK || S == LINECALLSTATE_CONNECTED ||
                        S == LINECALLSTATE_PROCEEDING;
      if (S == LINECALLSTATE_OFFERING) offering++;
      // The break leaves only the current page, but later pages can merely clear bits, so the
      // result stays 0.
      if (S == LINECALLSTATE_SPECIALINFO) {
        f = 0;
        break;
      }
      if (single) {
        if (busy || ((A == 0 || A == 250 || A == 251) && held)) {
          f &= ~RED;
          break;
        }
      } else {
        // On a multi-line extension an active call blocks new calls on whichever address was asked
        // about. A held or offered call blocks only its own address: one on 250 leaves 251 open.
        if (busy) f &= ~RED;
        if ((A == 250 || A == 251) && held) {
          if (addr == A)
            f &= ~RED;
          else
            (A == 250 ? on250 : on251) = true;
        }
      }
    }
  // Address 0 stands open as long as 250 or 251 is free of held and offered calls, so both must be
  // taken before it loses these features.
  if (!single && addr == 0 && on250 && on251) f &= ~RED;
  if (offering == 0) f &= ~(DWORD)LINEADDRFEATURE_UNCOMPLETECALL;
  if (mask != 0) f &= mask;
  return f;
}
