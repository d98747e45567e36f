// Digit and tone operations: the PBX's "c" answers to the gather, generate
// and monitor commands, and the events "GD", "MD" and "GT" that end or
// report them. TAPI's functions have returned long before; a refused command
// and an ended operation are both told as the operation's own line event.
// The dispatcher holds the line's "LINE" lock.
#include "call_events.h"

#include <cstring>

#include "vtsp_dll.h"
#include "vtsp_line.h"

namespace {

using rcv_evt::B;

// The provider's own termination value of a command the PBX refused.
constexpr DWORD kRefused = 0x80000000;
// Digits a gathering reports at most (the conversion buffer holds 16 and
// the terminator).
constexpr DWORD kGatherMax = 16;

void LineEvent(DWORD extk_flag, DWORD extk_idx, const VTSP_CALLTBLENTRY *e, DWORD msg, DWORD p1, DWORD p2,
               DWORD p3) {
  VTSP_EVLINE L;
  if (!rcv_evt_Line(extk_flag, extk_idx, &L) || *L.proc == nullptr) return;
  (*L.proc)(*L.htLine, (HTAPICALL)(intptr_t)e->htCall, msg, p1, p2, p3);
}

// The termination value of a refused command; an error code is recorded
// for a PBX number or result digit the command does not map.
DWORD Termination(bool gather) {
  const BYTE *m = G_tsp_ercvbuff;
  BYTE result = m[VTSP_RCV_RESULT];
  if (result != '1') {
    rcv_SetErr(VTSP_ERR_RCV_RESULT, result, "%s %d  RESULT CODE=0x%x ", __FILE__, __LINE__, (unsigned)result);
    return kRefused;
  }
  DWORD code = 0;
  bool digits = true;
  for (int i = 0; i < 3; i++) {
    BYTE c = m[VTSP_RCV_ERROR + i];
    if (c < '0' || c > '9') digits = false;
    else code = code * 10 + (DWORD)(c - '0');
  }
  if (digits && (code == 0 || code == 255)) return kRefused;
  if (digits && code == 254) return (DWORD)LINEERR_OPERATIONFAILED;
  if (digits && code == 1 && gather) return LINEGATHERTERM_BUFFERFULL;
  rcv_SetErr(VTSP_ERR_RCV_PBXCODE, code, "%s %d  ERROR CODE=%.3s ", __FILE__, __LINE__,
             (const char *)m + VTSP_RCV_ERROR);
  return kRefused;
}

// Gather and generate answers: the call must still wait for that command.
int CommandAnswer(DWORD extk_flag, DWORD extk_idx, DWORD cl_idx, VTSP_CALLTBL *calltblp, DWORD pbrq) {
  if (calltblp == nullptr || cl_idx >= VTSP_CALLTBL_ENTRIES) {
    rcv_SetErr(VTSP_ERR_RCV_REQID, cl_idx, "%s %d  ENTRY=%u ", __FILE__, __LINE__, (unsigned)cl_idx);
    return -1;
  }
  VTSP_CALLTBLENTRY *e = &calltblp->entry[cl_idx];
  if (pbrq != 0) {
    if (e->callreq_state != pbrq) {
      // Already ended: by the time-out, or by a later request on the call.
      rcv_SetErr(VTSP_ERR_STS_INFORMATION, e->callreq_state, "%s %d  STATE=%d ", __FILE__, __LINE__,
                 (int)e->callreq_state);
      return -1;
    }
    e->callreq_state = PBRQNONE;
    e->dwRequestID = 0;
  }
  if (G_tsp_ercvbuff[VTSP_RCV_RESULT] == '0') return 0;
  DWORD term = Termination(pbrq == PBRQGATHERDIGITS);
  switch (pbrq) {
  case PBRQGATHERDIGITS:
    LineEvent(extk_flag, extk_idx, e, LINE_GATHERDIGITS, term, e->dwEndToEndID, GetTickCount());
    e->dwEndToEndID = 0;
    e->lpDigitBuf = nullptr;
    e->dwNumDigits = 0;
    break;
  case PBRQGENERATEDIGITS:
  case PBRQGENERATETONE:
    LineEvent(extk_flag, extk_idx, e, LINE_GENERATE, term, e->dwGenerateE2EID, 0);
    e->dwGenerateE2EID = 0;
    break;
  default:
    LineEvent(extk_flag, extk_idx, e, LINE_MONITORDIGITS, 0, term, 0);
    break;
  }
  return G_tsp_rcverrcode == 0 ? 0 : -1;
}

// CAP-key ports keep the operation's message number and the trunk; their
// bridged keys are left alone (the bridge routine would read the number as
// a port state).
int CapKey(DWORD idx, const VTSP_EVENTPART *ev, DWORD msg) {
  if (G_tsp_capkeytblp == nullptr || idx >= B().capkey_portnum) return 0;
  VTSP_CAPKEYTBL *c = &G_tsp_capkeytblp[idx];
  c->capkey_state = msg;
  memset(c->trk_port, 0, sizeof(c->trk_port));
  rcv_evt_Item(ev, 0, c->trk_port, sizeof(c->trk_port));
  return 0;
}

// The end-to-end ID of an event: the first four bytes of item 1.
bool EndToEnd(const VTSP_EVENTPART *ev, DWORD *id) {
  if (ev->item[1].len < 4) {
    rcv_SetErr(VTSP_ERR_RCV_CODE, ev->item[1].len, "%s %d  %.2s END-TO-END ID of %u bytes ", __FILE__, __LINE__,
               ev->code, (unsigned)ev->item[1].len);
    return false;
  }
  *id = com_GetLE32(ev->item[1].data);
  return true;
}

DWORD GatherTerm(const VTSP_EVENTITEM &it) {
  switch (it.len != 0 ? it.data[0] : 0) {
  case 'B': return LINEGATHERTERM_BUFFERFULL;
  case 'T': return LINEGATHERTERM_TERMDIGIT;
  case 'F': return LINEGATHERTERM_FIRSTTIMEOUT;
  case 'I': return LINEGATHERTERM_INTERTIMEOUT;
  case 'C': return LINEGATHERTERM_CANCEL;
  default: return 0;
  }
}

DWORD GenerateTerm(const VTSP_EVENTITEM &it) {
  switch (it.len != 0 ? it.data[0] : 0) {
  case '0': return LINEGENERATETERM_DONE;
  case '1': return LINEGENERATETERM_CANCEL;
  default: return 0;
  }
}

// The line of an event for the digit events: extensions and trunks that
// are open. false: nothing to do.
bool OpenLine(DWORD extk_flag, DWORD extk_idx, VTSP_EVLINE *L) {
  if (extk_flag != VTSP_EXTK_EXT && extk_flag != VTSP_EXTK_TRK) return false;
  return rcv_evt_Line(extk_flag, extk_idx, L) && rcv_evt_Open(*L);
}

void Send(const VTSP_EVLINE &L, const VTSP_CALLTBLENTRY *e, DWORD msg, DWORD p1, DWORD p2) {
  if (e->htCall == 0) return;
  (*L.proc)(*L.htLine, (HTAPICALL)(intptr_t)e->htCall, msg, p1, p2, GetTickCount());
}

} // namespace

extern "C" {

int rcv_GatherDigits(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) { return CommandAnswer(f, i, c, p, PBRQGATHERDIGITS); }
int rcv_GenerateDigits(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) {
  return CommandAnswer(f, i, c, p, PBRQGENERATEDIGITS);
}
int rcv_GenerateTone(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) { return CommandAnswer(f, i, c, p, PBRQGENERATETONE); }
// Monitoring marks nothing on the call: its answer is taken whatever the
// call waits for.
int rcv_MonitorDigits(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) { return CommandAnswer(f, i, c, p, 0); }

int rcv_Event_GatherDigits(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  if (extk_flag == VTSP_EXTK_CAPKEY) return CapKey(extk_idx, event, LINE_GATHERDIGITS);
  VTSP_EVLINE L;
  if (!OpenLine(extk_flag, extk_idx, &L)) return 0;
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  if (rcv_evt_Active(L, &p, &i) != 0) return -1;
  DWORD id = 0;
  if (!EndToEnd(event, &id)) return -1;
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  // Only the gathering the call waits for fills the buffer and ends; the
  // end of an older one (cancelled by the new) is told without touching it.
  bool pending = id == e->dwEndToEndID;
  if (pending && e->lpDigitBuf != nullptr) {
    char digits[kGatherMax + 1] = {};
    const VTSP_EVENTITEM &it = event->item[2];
    memcpy(digits, it.data, it.len < kGatherMax ? it.len : kGatherMax);
    WCHAR wide[kGatherMax + 1] = {};
    dll_AsciiToUni(digits, wide, sizeof(wide));
    DWORD n = e->dwNumDigits < kGatherMax ? e->dwNumDigits : kGatherMax;
    memcpy(e->lpDigitBuf, wide, n * sizeof(WCHAR));
  }
  Send(L, e, LINE_GATHERDIGITS, GatherTerm(event->item[3]), id);
  if (pending) {
    e->dwEndToEndID = 0;
    e->lpDigitBuf = nullptr;
    e->dwNumDigits = 0;
  }
  return 0;
}

int rcv_Event_MonitorDigit(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  if (extk_flag == VTSP_EXTK_CAPKEY) return CapKey(extk_idx, event, LINE_MONITORDIGITS);
  VTSP_EVLINE L;
  if (!OpenLine(extk_flag, extk_idx, &L)) return 0;
  char key[4] = {};
  memcpy(key, event->keyno, 3);
  VTSP_CALLTBL *p = rcv_evt::First(L);
  DWORD i = 0;
  if (p == nullptr || rcv_calltbl_search(&p, L.port, key, &i) != 0) return -1;
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  if (extk_flag == VTSP_EXTK_EXT) rcv_evt_SetTrunk(e, event);
  DWORD digit = event->item[1].len != 0 ? event->item[1].data[0] : 0;
  Send(L, e, LINE_MONITORDIGITS, digit, LINEDIGITMODE_DTMF);
  return 0;
}

int rcv_Event_Generate(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  if (extk_flag == VTSP_EXTK_CAPKEY) return CapKey(extk_idx, event, LINE_GENERATE);
  VTSP_EVLINE L;
  if (!OpenLine(extk_flag, extk_idx, &L)) return 0;
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  if (rcv_evt_Active(L, &p, &i) != 0) return -1;
  DWORD id = 0;
  if (!EndToEnd(event, &id)) return -1;
  VTSP_CALLTBLENTRY *e = &p->entry[i];
  if (extk_flag == VTSP_EXTK_EXT) rcv_evt_SetTrunk(e, event);
  Send(L, e, LINE_GENERATE, GenerateTerm(event->item[2]), id);
  return 0;
}

} // extern "C"
