// The clean-up of a line's calls and keys shared by a line reset and a
// paging answer.
#include "line_calls_clear.h"

#include "call_events.h"
#include "transfer_calls.h"
#include "vtsp_calltables.h"
#include "vtsp_calltbl.h"
#include "vtsp_defs.h"

#include <cstring>

namespace {

constexpr DWORD kMarkers = DRBTSP_CONF | DRBTSP_CONSULT | DRBTSP_MKCALL | DRBTSP_PKUP | DRBTSP_UPARK;

// Kinds of the digit and tone commands: their request ID is the command
// marker, not TAPI's, and TAPI hears of their end through their own event.
constexpr DWORD kGatherDigits = 30;
constexpr DWORD kGenerateDigits = 31;
constexpr DWORD kGenerateTone = 32;
// The make call's request kind.
constexpr DWORD kMakeCall = 12;


bool HoldsAreas(const VTSP_CALLTBLENTRY &e) {
  return e.uuitblp != nullptr || e.uuitbl_handle != nullptr || e.cdttblp != nullptr || e.cdttbl_handle != nullptr;
}

// A digit or tone command still running ends with its own event, told as
// cancelled.
void EndCommand(const VTSP_EVLINE &L, VTSP_CALLTBLENTRY *e) {
  DWORD msg = 0, term = 0;
  if (e->callreq_state == kGatherDigits) msg = LINE_GATHERDIGITS, term = LINEGATHERTERM_CANCEL;
  else if (e->callreq_state == kGenerateDigits || e->callreq_state == kGenerateTone)
    msg = LINE_GENERATE, term = LINEGENERATETERM_CANCEL;
  DWORD id = msg == LINE_GENERATE ? e->dwGenerateE2EID : e->dwEndToEndID;
  if (msg != 0 && *L.proc != nullptr && *L.htLine != nullptr && e->htCall != 0)
    (*L.proc)(*L.htLine, (HTAPICALL)(intptr_t)e->htCall, msg, term, id, 0);
  e->lpDigitBuf = nullptr;
  e->dwNumDigits = 0;
  e->dwEndToEndID = 0;
  e->dwGenerateE2EID = 0;
}

// A complete request failed here keeps its ID in its completion entry
// (and the line's reservation) while nothing is to answer it any more: the
// PBX's end of a completion to the same party would complete it again, and
// the line could register no other. The entry goes with the request, as at
// its time-out. "COMPTBL" is held.
void FreeCompletion(DWORD kind, DWORD idx, DWORD reqid) {
  if (kind == VTSP_EXTK_EXT) com_FreeCompletionOf(idx, reqid);
}

}  // namespace

void rcv_LineCallsClear(DWORD kind, DWORD idx, bool reset, VTSP_KEYENDS *later) {
  VTSP_EVLINE L;
  if (!rcv_evt_Line(kind, idx, &L)) return;
  VTSP_FAILEDREQS failed{};
  // The keys showing the line's calls are ended after the walk, here or by
  // the caller (later).
  VTSP_KEYENDS here;
  VTSP_KEYENDS *keys = later != nullptr ? later : &here;
  bool trunk_call_ended = false;
  auto fail = [&failed, kind, idx](DWORD reqid, DWORD pbrq, DWORD state) {
    if (!com_RequestToFail(&failed, reqid, pbrq, state)) return;
    if (pbrq == PBRQCOMPLETECALL) FreeCompletion(kind, idx, reqid);
    rcv_evt_Complete(reqid, LINEERR_OPERATIONFAILED);
  };
  // Every entry, the calls kept for TAPI's drop among them: their requests
  // fail and TAPI learns their end as the others'.
  VTSP_CALLTBL *first = L.call->calltbl_num != 0 ? L.call->calltblp : nullptr;
  com_EveryEntry(first, [&](VTSP_CALLTBL *p, DWORD i, VTSP_CALLTBLENTRY &entry) {
    VTSP_CALLTBLENTRY *e = &entry;
    DWORD st = e->dwCallStates;
    if (st == LINECALLSTATE_IDLE) {
      // A request the IDLE call still waits for (a transfer's, whose call
      // went IDLE meanwhile) fails here, once with the calls it made, and
      // leaves the call: neither its answer nor TAPI's close of the call
      // fails it again. A make call an offering failed has had its
      // outcome; its answer still ends its wait.
      if (e->hdCall != 0 && e->callreq_state != PBRQNONE && e->callreq_state != kMakeCall) {
        DWORD reqid = e->dwRequestID, pbrq = e->callreq_state;
        if (reqid == VTSP_REQID_CMD) EndCommand(L, e);
        e->callreq_state = PBRQNONE;
        e->dwRequestID = 0;
        fail(reqid, pbrq, st);
      }
      // An entry TAPI still holds is freed by its close-call, which would
      // otherwise find a handle naming the next call made here.
      if (e->htCall == 0 && e->hdCall != 0 && HoldsAreas(*e)) com_callclear(p, i);
      return;
    }
    if ((st & kMarkers) != 0 && (st & ~kMarkers) == 0 && !com_MarkedCallHeldByTapi(e)) {
      DWORD reqid = e->dwRequestID, pbrq = e->callreq_state;
      com_callendfailed(p, i);
      fail(reqid, pbrq, st);
      return;
    }
    if (e->callreq_state != PBRQNONE) {
      DWORD reqid = e->dwRequestID, pbrq = e->callreq_state;
      if (reqid == VTSP_REQID_CMD) EndCommand(L, e);
      e->callreq_state = PBRQNONE;
      e->dwRequestID = 0;
      fail(reqid, pbrq, st);
    }
    const bool told = *L.proc != nullptr && *L.htLine != nullptr && e->htCall != 0;
    if (told) {
      (*L.proc)(*L.htLine, (HTAPICALL)(intptr_t)e->htCall, LINE_CALLSTATE, LINECALLSTATE_IDLE, 0,
                LINEMEDIAMODE_INTERACTIVEVOICE);
      VTSP_CALLTBL *pp = p;
      rcv_AddressState_Notify(&pp, i, kind, idx);
    }
    // A reset ends the calls TAPI was never given as well: left in their
    // state they would count as active calls of the line. Paging leaves
    // them to the PBX's own events.
    if (!told && !reset) return;
    e->dwOldCallStates = st;
    e->dwCallStates = LINECALLSTATE_IDLE;
    trunk_call_ended |= reset && kind == VTSP_EXTK_TRK;
    // Its own release, when the PBX sends it, finds the call ended
    // already and takes nothing from the keys.
    if (reset && kind == VTSP_EXTK_VEXT) {
      std::array<char, 5> party{};
      memcpy(party.data(), e->dsportno, 4);
      keys->parties.push_back(party);
    }
    // A call TAPI let go of (or never held) has nobody left to close it:
    // ended here, its entry would stay in use for good.
    if (e->htCall == 0) com_callclear(p, i);
  });
  // The PBX never sends the trunk's release for a reset line (nor answers
  // the reset, at times): the copies on the keys would stay.
  keys->trunk = trunk_call_ended;
  // The rows are the line's own table: copied under its lock, they may be
  // walked with no lock of the line held.
  if ((keys->trunk || !keys->parties.empty()) && kind != VTSP_EXTK_EXT && *L.brgtblp != nullptr) {
    memcpy(keys->port, L.port, 4);
    keys->rows.assign(*L.brgtblp, *L.brgtblp + *L.brgentrysu);
  }
  if (later == nullptr) rcv_EndCallsOnKeys(here);
  if (kind == VTSP_EXTK_EXT && L.ext->keytblp != nullptr) {
    for (DWORD k = 0; k < L.ext->keytbl_num; k++) {
      VTSP_KEYTBL *key = &L.ext->keytblp[k];
      if (key->key_number != 0 && key->key_state != VTSP_NOTMOUNTED) key->key_state = VTSP_IDLE;
    }
  }
}

// The keys of the extensions that show a trunk or a virtual extension lose
// its call as the line's release would take it from them: paging or
// resetting the line, the PBX releases only the other party (or the
// release finds the line's call ended already), so no event of the line's
// ever ends those copies.
namespace {

void EndOnRows(const char *port, DWORD rows, VTSP_BRGTBL *brg, const char *party) {
  if (brg == nullptr || rows == 0) return;
  VTSP_EVENTPART ev;
  memset(&ev, 0, sizeof(ev));
  ev.kind = 'e';
  memcpy(ev.code, "DC", 2);
  memcpy(ev.myport, port, 4);
  memcpy(ev.keyno, "000", 3);
  if (party != nullptr && party[0] != '\0' && party[0] != ' ') {
    ev.item[0].len = (DWORD)strnlen(party, 4);
    memcpy(ev.item[0].data, party, ev.item[0].len);
  }
  rcv_bridge_statechange((LONG)rows, brg, VTSP_DISCONNECTED, &ev);
}

}  // namespace

void rcv_EndCallOnKeys(DWORD kind, DWORD idx, const char *party) {
  VTSP_EVLINE L;
  if (kind == VTSP_EXTK_EXT || !rcv_evt_Line(kind, idx, &L)) return;
  EndOnRows(L.port, *L.brgentrysu, *L.brgtblp, party);
}

void rcv_EndCallsOnKeys(VTSP_KEYENDS &later) {
  const DWORD rows = (DWORD)later.rows.size();
  for (const std::array<char, 5> &party : later.parties) EndOnRows(later.port, rows, later.rows.data(), party.data());
  if (later.trunk) EndOnRows(later.port, rows, later.rows.data(), nullptr);
}
