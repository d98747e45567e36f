// Work on single call entries: their user-to-user area, clearing, the call
// features TAPI may use in the call's state, and clearing all calls of a line.
#include "vtsp_errlog.h"
#include "vtsp_memory.h"
#include "vtsp_tables.h"

#include <cstdio>

// Handles single entries of a line's call pages: mapping the user-to-user region, ending a call,
// telling TAPI about it and working out which features a call offers. When a call ends, an entry
// TAPI still holds (htCall not 0) is only set IDLE and stays taken, while one TAPI does not hold
// is cleared for reuse. com_callendfailed makes that choice for one call, and com_EndSetupCalls
// and com_CalltableClear use it as they walk the pages. com_CalltableClear also fails the requests
// still waiting, with com_RequestToFail filtering out those already dealt with.
int com_dtspMakeUuiTable(VTSP_CALLTBL *page, DWORD index) {
  if (page == nullptr || index >= VTSP_CALLTBL_ENTRIES) return -1;
  VTSP_CALLTBLENTRY &e = page->entry[index];
  LPVOID addr = nullptr;
  HANDLE hnd = nullptr;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  // The results go to locals first, so a failure leaves the entry's pointer and handle as they
  // were.
  if (com_GetShereMem(e.uuitblmei, sizeof(VTSP_UUITBL), &addr, &hnd, &code, &detail) != 0) {
    char text[256];
    snprintf(text, sizeof(text), "%s  %d  com_dtspMakeUuiTable()==>com_GetShereMem() uuitblmei(%.24s)!", __FILE__,
             __LINE__, e.uuitblmei);
    com_dtspErrLog(code, detail, text);
    return -1;
  }
  e.uuitbl_handle = hnd;
  e.uuitblp = static_cast<VTSP_UUITBL *>(addr);
  return 0;
}

// Releases both shared regions and resets the entry without looking at htCall, so the callers here
// test that first. hdCall becomes 0, which lets com_dtspGetEmpCallTbl give the entry out again. A
// null page or an index past the page is ignored and also returns 0.
int com_callclear(VTSP_CALLTBL *page, DWORD index) {
  if (page == nullptr || index >= VTSP_CALLTBL_ENTRIES) return 0;
  VTSP_CALLTBLENTRY &e = page->entry[index];
  char uuiname[VTSP_REGIONNAME_SIZE];
  char cdtname[VTSP_REGIONNAME_SIZE];
  // The region names belong to the entry, not to the call: they are saved across the memset
  // because com_dtspMakeUuiTable needs them to map a region for the next call.
  memcpy(uuiname, e.uuitblmei, sizeof(uuiname));
  memcpy(cdtname, e.cdttblmei, sizeof(cdtname));
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  // This has to come before the memset, which wipes the only pointers and handles the entry has of
  // its regions.
  if (e.uuitblp != nullptr || e.uuitbl_handle != nullptr) com_DelShereMem_AdrHnd(e.uuitblp, e.uuitbl_handle, &code, &detail);
  if (e.cdttblp != nullptr || e.cdttbl_handle != nullptr) com_DelShereMem_AdrHnd(e.cdttblp, e.cdttbl_handle, &code, &detail);
  memset(&e, 0, sizeof(e));
  e.callreq_state = PBRQNONE;
  e.dwCallStates = LINECALLSTATE_IDLE;
  memcpy(e.uuitblmei, uuiname, sizeof(uuiname));
  memcpy(e.cdttblmei, cdtname, sizeof(cdtname));
  return 0;
}

// Takes a call's handle out of the links of the line's other calls. A handle is built from line,
// page and entry number, so the next call in the same entry gets the same value and a link left
// behind would point at it.
void com_UnlinkCall(VTSP_CALLTBL *first, LONGLONG hd) {
  if (hd == 0) return;
  com_EveryEntry(first, [&](VTSP_CALLTBL *, DWORD, VTSP_CALLTBLENTRY &c) {
    if (c.hdConsultCall == hd) c.hdConsultCall = 0;
    if (c.hdConfCall == hd) c.hdConfCall = 0;
  });
}

// Ends the consultation and conference calls linked to e that are still in their DRBTSP marker
// state, then removes the links to them. A call that has moved on to another state, or whose
// request is not yet marked done, is left alone.
void com_EndSetupCalls(VTSP_CALLTBL *first, const VTSP_CALLTBLENTRY *e) {
  if (e == nullptr) return;
  // The list copies both handles before the loop starts, so the unlinking below cannot change what
  // the second pass looks for, even if e is an entry of this line.
  for (const LONGLONG hd : {e->hdConsultCall, e->hdConfCall}) {
    if (hd == 0) continue;
    bool ended = false;
    com_EveryEntry(first, [&](VTSP_CALLTBL *p, DWORD i, VTSP_CALLTBLENTRY &x) {
      if (x.hdCall != hd || (x.dwCallStates != DRBTSP_CONSULT && x.dwCallStates != DRBTSP_CONF)) return;
      // Only a call whose request TAPI has its result of.
      if ((x.callreq_state & VTSP_PBRQ_DONE) == 0) return;
      com_callendfailed(p, i);
      ended = true;
    });
    if (ended) com_UnlinkCall(first, hd);
  }
}

// Ends a call without sending TAPI an event. If TAPI has no handle for it the entry is cleared at
// once; otherwise it goes IDLE with its request fields reset and keeps hdCall and its regions
// until the call is closed.
void com_callendfailed(VTSP_CALLTBL *page, DWORD index) {
  if (page == nullptr || index >= VTSP_CALLTBL_ENTRIES) return;
  VTSP_CALLTBLENTRY &e = page->entry[index];
  if (e.htCall == 0) {
    com_callclear(page, index);
    return;
  }
  e.dwOldCallStates = e.dwCallStates;
  e.dwCallStates = LINECALLSTATE_IDLE;
  e.callreq_state = PBRQNONE;
  e.dwRequestID = 0;
}

namespace {

// The open line of a call handle: TAPI's handle of it and its event
// procedure; false when the line is closed or not yet through its opening.
template <typename Row> bool OpenLine(Row *rows, DWORD count, DWORD row, HTAPILINE *ht, LINEEVENT *proc) {
  if (rows == nullptr || row >= count) return false;
  const Row &r = rows[row];
  if (r.line_state != 3 || r.newcall_state != 0 || r.lpfnEventProc == nullptr) return false;
  *ht = r.htLine;
  *proc = r.lpfnEventProc;
  return true;
}

bool CallLineOpen(LONGLONG hdCall, HTAPILINE *ht, LINEEVENT *proc) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  char kind = 0;
  DWORD row = 0, pg = 0, ix = 0;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  // hdCall holds the handle sign-extended to 64 bits by com_dtspMakeCallHndl; the cast gives back
  // the original value.
  if (b == nullptr || com_dtspDecompoCallHndl((VTSP_CALLHNDL)hdCall, &kind, &row, &pg, &ix, &c, &d) != 0) return false;
  switch (kind) {
  case 'E': return OpenLine(G_tsp_exttblp, b->ext_portnum, row, ht, proc);
  case 'T': return OpenLine(G_tsp_trktblp, b->trk_portnum, row, ht, proc);
  case 'V': return OpenLine(G_tsp_vexttblp, b->vext_portnum, row, ht, proc);
  default: return false;
  }
}

} // namespace

// Returns TRUE when the drop is finished here: the call was already IDLE, or com_CallKeptForDrop
// accepts it and it goes IDLE now. FALSE leaves the entry unchanged. The IDLE event goes out only
// if TAPI holds the call and its line is open.
BOOL com_DropEndsHere(VTSP_CALLTBLENTRY *e) {
  if (e->dwCallStates == LINECALLSTATE_IDLE) return TRUE;
  if (!com_CallKeptForDrop(e)) return FALSE;
  e->dwOldCallStates = e->dwCallStates;
  e->dwCallStates = LINECALLSTATE_IDLE;
  e->dwCallStateMode = 0;
  e->released_at_pbx = 0;
  HTAPILINE ht = nullptr;
  LINEEVENT proc = nullptr;
  if (e->htCall != 0 && CallLineOpen(e->hdCall, &ht, &proc))
    proc(ht, (HTAPICALL)(intptr_t)e->htCall, LINE_CALLSTATE, LINECALLSTATE_IDLE, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
  return TRUE;
}

namespace {

constexpr DWORD T_BASE = LINECALLFEATURE_SETCALLDATA | LINECALLFEATURE_SETTREATMENT |
                         LINECALLFEATURE_RELEASEUSERUSERINFO;
// The feature literals below carry these three bits in their top digit; the assert ties the names
// to that value.
static_assert(T_BASE == 0xB0000000);

bool IsMarker(DWORD state) {
  return state == DRBTSP_CONF || state == DRBTSP_CONSULT || state == DRBTSP_MKCALL || state == DRBTSP_PKUP ||
         state == DRBTSP_UPARK;
}


} // namespace

// Starts from a literal feature set for the call's state, then adds or removes bits according to
// the other calls on the same page. index counts entries across the whole line, while pages are
// numbered from 1, hence the division plus 1. An unknown line kind, a missing page or an unlisted
// state gives 0.
DWORD com_GetCallFeatures_New(const void *line, DWORD mask, DWORD index, DWORD linekind, const char *ownnumber) {
  if (line == nullptr) return 0;
  const VTSP_CALLCHAIN *chain = nullptr;
  DWORD termkind = 0;
  switch (linekind) {
  case 1: {
    const VTSP_EXTTBL *x = static_cast<const VTSP_EXTTBL *>(line);
    chain = &x->call;
    termkind = x->term_kind;
    if (ownnumber == nullptr) ownnumber = x->ext_number;
    break;
  }
  case 2: chain = &static_cast<const VTSP_TRKTBL *>(line)->call; break;
  case 3: chain = &static_cast<const VTSP_VEXTTBL *>(line)->call; break;
  default: return 0;
  }
  // The entry's own page: its neighbours there are the "other" calls.
  const VTSP_CALLTBL *p = com_dtspCallPage(chain, index / VTSP_CALLTBL_ENTRIES + 1);
  if (p == nullptr || chain->calltbl_num == 0) return 0;
  DWORD ix = index % VTSP_CALLTBL_ENTRIES;
  const VTSP_CALLTBLENTRY &e = p->entry[ix];

  DWORD others = 0, conferenced = 0;
  // TAPI call states are single bits, so OR-ing them lets one mask test whether a neighbour is in
  // a given state; conferenced calls are also counted, since two are needed below.
  for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) {
    if (i == ix) continue;
    others |= p->entry[i].dwCallStates;
    if (p->entry[i].dwCallStates == LINECALLSTATE_CONFERENCED) conferenced++;
  }

  DWORD f = 0;
  switch (e.dwCallStates) {
  case LINECALLSTATE_OFFERING:
    f = (e.offering_attr & 1) ? 0xB0120004 : 0xB0100004;
    if (termkind == 3 || (termkind == 1 && !(e.offering_attr & 2))) f &= ~(DWORD)LINECALLFEATURE_ANSWER;
    break;
  case LINECALLSTATE_DIALTONE:
  case LINECALLSTATE_DIALING:
    f = 0xB00000C0;
    break;
  case LINECALLSTATE_RINGBACK:
  case LINECALLSTATE_PROCEEDING:
    // The two values differ by 0x10, LINECALLFEATURE_COMPLETECALL.
    f = e.dwTrunk == 0xFFFFFFFF ? 0xB01000D0 : 0xB01000C0;
    break;
  case LINECALLSTATE_BUSY: {
    size_t own = ownnumber != nullptr ? strnlen(ownnumber, 33) : 0;
    // COMPLETECALL is offered here also when the called number is as long as the line's own; only
    // the lengths are compared, not the digits.
    f = (e.dwTrunk == 0xFFFFFFFF || strnlen(e.calledID.number, sizeof(e.calledID.number)) == own) ? 0xB00000D0
                                                                                                   : 0xB00000C0;
    break;
  }
  case LINECALLSTATE_SPECIALINFO:
  case LINECALLSTATE_DISCONNECTED:
    f = LINECALLFEATURE_DROP;
    break;
  case LINECALLSTATE_CONNECTED:
    if (e.dwReason == 0x40000000 || e.dwReason == 0x80000000) {
      f = 0xB01833C0;
      break;
    }
    f = 0xB718BBC8;
    // 0x3800 is CONFERENCED, ONHOLDPENDCONF and ONHOLDPENDTRANSFER. With such a neighbour hold,
    // blind transfer and the two setup features go; a conferenced one also removes PARK.
    if (others & 0x3800) f = (others & LINECALLSTATE_CONFERENCED) ? 0xB41833C0 : 0xB418B3C0;
    // 0x2400 is ONHOLD and ONHOLDPENDTRANSFER: swapping needs such a call. A connected call alone
    // on its page thus goes from 0xB718BBC8 to 0xB318BBC8.
    if (!(others & 0x2400)) f &= ~(DWORD)LINECALLFEATURE_SWAPHOLD;
    if (!(others & LINECALLSTATE_ONHOLDPENDCONF) && conferenced >= 2) f |= LINECALLFEATURE_PREPAREADDCONF;
    // Must stay last, as it overrides everything worked out above.
    if (e.dsportno[0] == 'D' || e.dsportno[0] == 'S') f = LINECALLFEATURE_DROP;
    break;
  case LINECALLSTATE_ONHOLD:
    f = 0xB8000000;
    break;
  case LINECALLSTATE_CONFERENCED:
    f = (others & LINECALLSTATE_ONHOLDPENDCONF) ? 0xB0000080 : 0xB0040080;
    break;
  case LINECALLSTATE_ONHOLDPENDCONF:
    f = (others & LINECALLSTATE_CONNECTED) ? 0xB8000002 : 0xB8000000;
    break;
  case LINECALLSTATE_ONHOLDPENDTRANSFER:
    // 0x320 is RINGBACK, CONNECTED and PROCEEDING: COMPLETETRANSF (0x20) needs a neighbour in one
    // of these.
    f = (others & 0x320) ? 0xB8000020 : 0xB8000000;
    break;
  default:
    f = 0;
    break;
  }
  if (mask != 0) f &= mask;
  return f;
}

// The make call's request kind, as the line functions mark it.
constexpr DWORD kMakeCall = 12;

// com_callendfailed records the state it leaves, so a make call it ended from its marker gives
// FALSE here; an old state of 0 or IDLE means no such state was recorded.
BOOL com_MakeCallFailedByOffering(const VTSP_CALLTBLENTRY *e) {
  return e->dwCallStates == LINECALLSTATE_IDLE &&
         (e->dwOldCallStates == 0 || e->dwOldCallStates == LINECALLSTATE_IDLE);
}

// Decides whether a request still has to be reported as failed. The ID is remembered before the
// other tests, so the first entry carrying it settles the outcome for later ones.
BOOL com_RequestToFail(VTSP_FAILEDREQS *seen, DWORD reqid, DWORD callreq_state, DWORD call_state) {
  if (reqid == 0 || reqid == VTSP_REQID_CMD) return FALSE;
  for (DWORD k = 0; k < seen->n; k++)
    if (seen->ids[k] == reqid) return FALSE;
  if (seen->n < sizeof(seen->ids) / sizeof(seen->ids[0])) seen->ids[seen->n++] = reqid;
  if ((callreq_state & VTSP_PBRQ_DONE) != 0) return FALSE;
  // Kind 12 in state IDLE gives FALSE, kind 12 in DRBTSP_MKCALL gives TRUE, and any other kind
  // gives TRUE whatever the state.
  return callreq_state == kMakeCall && call_state != DRBTSP_MKCALL ? FALSE : TRUE;
}

int com_CalltableClear(LINEEVENT proc, HTAPILINE htLine, DWORD capacity, VTSP_CALLTBL *first) {
  ASYNC_COMPLETION complete = G_tsp_bastblp != nullptr ? G_tsp_bastblp->lpfnCompletionProc : nullptr;
  VTSP_FAILEDREQS seen{};
  auto fail = [&](DWORD reqid, DWORD kind, DWORD state) {
    if (com_RequestToFail(&seen, reqid, kind, state) && complete != nullptr) complete(reqid, LINEERR_OPERATIONFAILED);
  };
  // The pages the line's capacity counts, every entry of them.
  const DWORD pages = capacity / VTSP_CALLTBL_ENTRIES;
  DWORD n = 0;
  const VTSP_CALLTBL *at = nullptr;
  com_EveryEntry(first, [&](VTSP_CALLTBL *p, DWORD i, VTSP_CALLTBLENTRY &e) {
    // n counts the pages entered. With capacity for two pages, the first entry of a third makes n
    // 3 and ends the walk.
    if (p != at) at = p, n++;
    if (n > pages) return true;
    if (e.dwCallStates == LINECALLSTATE_IDLE) {
      // An IDLE call that still waits for a request: its answer went with
      // the link. A make call an offering failed has had its outcome; any
      // other request (a transfer's, whose call went IDLE while it waited)
      // fails here, once with the calls it made, so that TAPI's close of
      // the call does not fail it again. One TAPI let go of waited only
      // for it.
      if (e.hdCall != 0 && e.callreq_state != PBRQNONE) {
        fail(e.dwRequestID, e.callreq_state, e.dwCallStates);
        e.callreq_state = PBRQNONE;
        e.dwRequestID = 0;
        if (e.htCall == 0) com_callclear(p, i);
      }
      return false;
    }
    if (IsMarker(e.dwCallStates) && !com_MarkedCallHeldByTapi(&e)) {
      // Copied first because com_callendfailed resets these fields.
      DWORD reqid = e.dwRequestID, kind = e.callreq_state, state = e.dwCallStates;
      com_callendfailed(p, i);
      fail(reqid, kind, state);
      return false;
    }
    if (e.callreq_state != PBRQNONE) {
      fail(e.dwRequestID, e.callreq_state, e.dwCallStates);
      e.callreq_state = PBRQNONE;
      e.dwRequestID = 0;
    }
    // TAPI closes a call it holds once told IDLE; one it let go of (it
    // closed the call or the line) has nobody to close it: freed now.
    if (e.htCall == 0) {
      com_callclear(p, i);
      return false;
    }
    if (proc != nullptr && htLine != nullptr) {
      proc(htLine, (HTAPICALL)(intptr_t)e.htCall, LINE_CALLSTATE, LINECALLSTATE_IDLE, 0,
           LINEMEDIAMODE_INTERACTIVEVOICE);
    }
    // The entry stays taken while htCall is set, even if no event could be sent.
    e.dwCallStates = LINECALLSTATE_IDLE;
    return false;
  });
  return 0;
}
