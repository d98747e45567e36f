// The PBX's answers to the device-specific line commands, the call
// treatment, the phone requests, the line and phone start/end and the
// monitored-extension request. Each turns the answer's result into TAPI's
// result by its own table of PBX error numbers; a few also do what the
// result means for the line: the path-through slot, the paging clean-up,
// the call-back mark, the named event a requester waits for.
#include "call_events.h"
#include "line_calls_clear.h"
#include "path_through.h"

#include "vtsp_defs.h"
#include "vtsp_event.h"
#include "vtsp_lock.h"
#include "vtsp_phone.h"

#include <cstdio>
#include <cstring>

namespace {

// Pending-request kinds of the call-bound answers.
enum : DWORD {
  kGMPlay = 27,
  kGMStopPlay = 28,
  kBreakIn = 34,
  kSetTreatment = 40,
  kGMRecord = 54,
  kGMStopRec = 55,
};

// The provider's own device-specific results.
constexpr LONG kDevSpec1 = (LONG)0x81000001;
constexpr LONG kDevSpec2 = (LONG)0x81000002;
constexpr LONG kPagingBusy = (LONG)0x80000101;

// One PBX error number of a row and the result it gives.
struct Pbx {
  DWORD code;
  LONG value;
};
// The row of an answer: its name, the failure value of its side (line or
// phone) and its mapped numbers; a number it does not list gives the
// failure value with 0x600A recorded (0 and 254 without).
struct Row {
  const char *op;
  LONG failure;
  Pbx map[4];
};

constexpr LONG L_FAIL = LINEERR_OPERATIONFAILED;
constexpr LONG L_UNAV = LINEERR_OPERATIONUNAVAIL;
constexpr LONG P_FAIL = PHONEERR_OPERATIONFAILED;
constexpr LONG P_RES = PHONEERR_RESOURCEUNAVAIL;

const Row kGMRecordRow{"GMRecord", L_FAIL, {{1, kDevSpec1}, {255, L_UNAV}}};
const Row kGMStopRecRow{"GMStopRec", L_FAIL, {{255, L_UNAV}}};
const Row kGMPlayRow{"GMPlay", L_FAIL, {{1, kDevSpec1}, {2, kDevSpec2}, {255, L_UNAV}}};
const Row kGMStopPlayRow{"GMStopPlay", L_FAIL, {{255, L_UNAV}}};
const Row kBreakInRow{"BreakIn", L_FAIL, {{255, L_UNAV}}};
const Row kTreatmentRow{"SetCallTreatment", L_FAIL, {{255, LINEERR_RESOURCEUNAVAIL}}};

BYTE ResultByte() { return G_tsp_ercvbuff[VTSP_RCV_RESULT]; }

// The three-digit PBX error number; false when it is not three digits.
bool PbxNumber(DWORD *n) {
  *n = 0;
  for (int i = 0; i < 3; i++) {
    BYTE c = G_tsp_ercvbuff[VTSP_RCV_ERROR + i];
    if (c < '0' || c > '9') return false;
    *n = *n * 10 + (DWORD)(c - '0');
  }
  return true;
}

LONG Result(const Row &r) {
  BYTE d = ResultByte();
  if (d == '0') return 0;
  if (d != '1') {
    rcv_SetErr(VTSP_ERR_RCV_RESULT, d, "%s %d  %s RESULT CODE=0x%x ", __FILE__, __LINE__, r.op, (unsigned)d);
    return r.failure;
  }
  DWORD n = 0;
  bool digits = PbxNumber(&n);
  if (digits) {
    for (const Pbx &m : r.map)
      if (m.value != 0 && m.code == n) return m.value;
    if (n == 0 || n == 254) return r.failure;
  }
  rcv_SetErr(VTSP_ERR_RCV_PBXCODE, n, "%s %d  %s ERROR CODE=%.3s ", __FILE__, __LINE__, r.op,
             (const char *)G_tsp_ercvbuff + VTSP_RCV_ERROR);
  return r.failure;
}

int Clean() { return G_tsp_rcverrcode == 0 ? 0 : -1; }

// Call-bound answers: the call must still wait for this kind of request
// (else it was finished another way and nothing is completed).
int CallAnswer(DWORD flag, DWORD idx, DWORD cl_idx, VTSP_CALLTBL *page, DWORD pbrq, const Row &r) {
  if (page == nullptr || cl_idx >= VTSP_CALLTBL_ENTRIES) {
    rcv_SetErr(VTSP_ERR_RCV_REQID, cl_idx, "%s %d  %s ENTRY=%u ", __FILE__, __LINE__, r.op, (unsigned)cl_idx);
    return -1;
  }
  VTSP_CALLTBLENTRY *e = &page->entry[cl_idx];
  if ((e->callreq_state & ~VTSP_PBRQ_DONE) != pbrq) {
    rcv_SetErr(VTSP_ERR_STS_INFORMATION, e->callreq_state, "%s %d  %s STATE=%d ", __FILE__, __LINE__, r.op,
               (int)e->callreq_state);
    rcv_AnswerOfEndedRequest(flag, idx, e);
    return -1;
  }
  // One TAPI ended at the line's close only stops waiting.
  const DWORD reqid = (e->callreq_state & VTSP_PBRQ_DONE) != 0 ? 0 : e->dwRequestID;
  e->dwRequestID = 0;
  e->callreq_state = PBRQNONE;
  LONG *count = rcv_LineReqCount(flag, idx);
  if (count != nullptr && *count > 0) (*count)--;
  rcv_evt_Complete(reqid, Result(r));
  return Clean();
}

// What a request-ID row does beyond lowering the count and completing:
// called under the line's lock with the result formed. Returns whether the
// request is to be completed now.
typedef bool (*After)(DWORD kind, DWORD idx, DWORD reqid, LONG lResult);

struct LineRow {
  Row r;
  bool virt_ok;  // a virtual extension may send it
  After after;
};

// Request-ID answers of a line: the line is the answer's port. An answer
// naming no line, or a line that cannot have sent the request, still ends
// TAPI's request (with the failure value) so that it is never left open.
int LineAnswer(DWORD reqid, const LineRow &row) {
  const char *port4 = (const char *)G_tsp_ercvbuff + VTSP_RCV_PORT;
  DWORD kind = 0, idx = 0;
  bool found = rcv_evt_PortRow(port4, &kind, &idx);
  const char *port = found ? rcv_LinePort(kind, idx) : nullptr;
  if (port == nullptr || (kind == VTSP_EXTK_VEXT && !row.virt_ok)) {
    rcv_SetErr(VTSP_ERR_RCV_PORT, reqid, "%s %d  %s PORT=%.4s ", __FILE__, __LINE__, row.r.op, port4);
    rcv_evt_Complete(reqid, row.r.failure);
    return -1;
  }
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, port, VTSP_LOCKWAIT_INFINITE, &c, &d) != 0) {
    rcv_SetErr(c, d, "%s %d  com_ShiteiSemLock reqid=%d  TABLE NAME=%s%s ", __FILE__, __LINE__, (int)reqid,
               VTSP_LOCK_LINE, port);
    return -1;
  }
  LONG *count = rcv_LineReqCount(kind, idx);
  if (count != nullptr && *count > 0) (*count)--;
  LONG lResult = Result(row.r);
  // A command TAPI ended when the line closed is not completed again.
  if (!rcv_LineHoldsRequest(kind, idx, reqid)) {
    int rc = Clean();
    if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d) != 0) return -1;
    return rc;
  }
  bool complete = row.after == nullptr || row.after(kind, idx, reqid, lResult);
  if (complete) rcv_evt_Complete(reqid, lResult);
  int rc = Clean();
  if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d) != 0) {
    rcv_SetErr(c, d, "%s %d  com_ShiteiSemUnLock reqid=%d  TABLE NAME=%s%s ", __FILE__, __LINE__, (int)reqid,
               VTSP_LOCK_LINE, port);
    return -1;
  }
  return rc;
}

// A successful send waits for the PBX's result event, which completes it;
// a result that came first completes it now.
bool AfterPathThrough(DWORD kind, DWORD idx, DWORD reqid, LONG lResult) {
  bool early = rcv_PathEarlyTake(kind, idx);
  if (lResult != 0 || early) return true;
  rcv_PathWait(kind, idx, reqid);
  return false;
}

// Paging took the port: its calls and keys are cleared before the
// completion, and a trunk's call leaves the keys showing the trunk.
bool AfterPaging(DWORD kind, DWORD idx, DWORD, LONG lResult) {
  if (lResult != 0) return true;
  rcv_LineCallsClear(kind, idx);
  if (kind == VTSP_EXTK_TRK) rcv_EndCallOnKeys(kind, idx);
  return true;
}

// The PBX reset the port; a trunk's call, ended already when the reset was
// sent, leaves the keys showing the trunk.
bool AfterLineReset(DWORD kind, DWORD idx, DWORD, LONG lResult) {
  if (lResult == 0 && kind == VTSP_EXTK_TRK) rcv_EndCallOnKeys(kind, idx);
  return true;
}

// The returning call's unknown-state event makes the new call.
bool AfterCallBack(DWORD kind, DWORD idx, DWORD reqid, LONG lResult) {
  if (lResult == 0 && kind == VTSP_EXTK_EXT) {
    rcv_evt_Complete(reqid, lResult);
    G_tsp_exttblp[idx].dwCB_Unknown_flg = 1;
    return false;
  }
  return true;
}

const LineRow kPathThrough{{"PathThrough", L_FAIL, {{255, L_UNAV}}}, false, AfterPathThrough};
const LineRow kLineReset{{"LineReset", L_FAIL, {{255, L_UNAV}}}, true, AfterLineReset};
const LineRow kTrunkStart{{"TrunkStartControl", L_FAIL, {{255, L_UNAV}}}, false, nullptr};
const LineRow kTrunkEnd{{"TrunkEndControl", L_FAIL, {{255, L_UNAV}}}, false, nullptr};
const LineRow kTrunkTimer{{"TrunkOfferingTimer", L_FAIL, {{255, L_UNAV}}}, false, nullptr};
const LineRow kBreakInNew{{"BreakInNew", L_FAIL, {{255, L_UNAV}}}, false, nullptr};
const LineRow kACDLogin{{"ACDLogin", L_FAIL, {{1, L_FAIL}, {2, L_FAIL}, {255, L_UNAV}}}, false, nullptr};
const LineRow kACDStatus{{"ACDSetStatus", L_FAIL, {{1, L_FAIL}, {2, L_FAIL}, {255, L_UNAV}}}, false, nullptr};
const LineRow kACDPasswd{{"ACDPasswdChange", L_FAIL, {{1, L_FAIL}, {2, L_FAIL}, {3, L_FAIL}, {255, L_UNAV}}},
                         false, nullptr};
const LineRow kEmergency{{"EmergencyCall", L_FAIL, {{1, LINEERR_INVALPARAM}, {255, L_UNAV}}}, false, nullptr};
const LineRow kMonitor{{"CallMonitor", L_FAIL, {{1, LINEERR_INVALPARAM}, {255, L_UNAV}}}, false, nullptr};
const LineRow kPaging{{"FS2Paging", L_FAIL, {{1, kPagingBusy}, {2, LINEERR_INVALPARAM}, {255, L_UNAV}}}, false,
                      AfterPaging};
const LineRow kADARec{{"ADARec", L_FAIL, {{1, LINEERR_NODEVICE}, {255, L_UNAV}}}, false, nullptr};
const LineRow kADAPlay{{"ADAPlay", L_FAIL, {{1, LINEERR_NODEVICE}, {255, L_UNAV}}}, false, nullptr};
const LineRow kMWLamp{{"MWLampControl", L_FAIL, {{1, LINEERR_INVALPARAM}, {255, L_UNAV}}}, false, nullptr};
const LineRow kPickupEx{
    {"PickupEx", L_FAIL, {{1, LINEERR_INVALADDRESSID}, {2, LINEERR_INVALGROUPID}, {3, L_FAIL}, {255, L_UNAV}}},
    false, AfterCallBack};
const LineRow kUnparkEx{{"UnparkEx", L_FAIL, {{1, LINEERR_INVALADDRESSID}, {2, L_FAIL}, {255, L_UNAV}}}, false,
                        AfterCallBack};

// Phone answers touch no count: the result goes straight to TAPI.
int PhoneAnswer(DWORD reqid, const Row &r) {
  com_PhoneFinish((const char *)G_tsp_ercvbuff + VTSP_RCV_PORT, reqid, Result(r));
  return Clean();
}

// Answers nobody completes: a failure is checked against the numbers every
// answer may carry.
bool CheckOnly(const char *op) {
  BYTE d = ResultByte();
  if (d == '0') return true;
  if (d != '1') {
    rcv_SetErr(VTSP_ERR_RCV_RESULT, d, "%s %d  %s RESULT CODE=0x%x ", __FILE__, __LINE__, op, (unsigned)d);
    return false;
  }
  DWORD n = 0;
  if (!PbxNumber(&n) || (n != 0 && n != 1 && n != 254 && n != 255))
    rcv_SetErr(VTSP_ERR_RCV_PBXCODE, n, "%s %d  %s ERROR CODE=%.3s ", __FILE__, __LINE__, op,
               (const char *)G_tsp_ercvbuff + VTSP_RCV_ERROR);
  return true;
}

// The OK or NG event of the request, which its requester waits for.
int NamedEvent(DWORD reqid, const char *op, const char *ok, const char *ng) {
  if (!CheckOnly(op)) return -1;
  char name[64];
  snprintf(name, sizeof(name), ResultByte() == '0' ? ok : ng, (int)reqid);
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  com_SetEvent(name, &c, &d);
  return Clean();
}

}  // namespace

extern "C" {

int rcv_GMRecord(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) { return CallAnswer(f, i, c, p, kGMRecord, kGMRecordRow); }
int rcv_GMStopRec(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) {
  return CallAnswer(f, i, c, p, kGMStopRec, kGMStopRecRow);
}
int rcv_GMPlay(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) { return CallAnswer(f, i, c, p, kGMPlay, kGMPlayRow); }
int rcv_GMStopPlay(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) {
  return CallAnswer(f, i, c, p, kGMStopPlay, kGMStopPlayRow);
}
int rcv_BreakIn(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) { return CallAnswer(f, i, c, p, kBreakIn, kBreakInRow); }
int rcv_SetCallTreatment(DWORD f, DWORD i, DWORD c, VTSP_CALLTBL *p) {
  return CallAnswer(f, i, c, p, kSetTreatment, kTreatmentRow);
}

int rcv_PathThrough(DWORD id) { return LineAnswer(id, kPathThrough); }
int rcv_LineReset(DWORD id) { return LineAnswer(id, kLineReset); }
int rcv_TrunkStartControl(DWORD id) { return LineAnswer(id, kTrunkStart); }
int rcv_TrunkEndControl(DWORD id) { return LineAnswer(id, kTrunkEnd); }
int rcv_TrunkOfferingTimer(DWORD id) { return LineAnswer(id, kTrunkTimer); }
int rcv_BreakInNew(DWORD id) { return LineAnswer(id, kBreakInNew); }
int rcv_ACDLogin(DWORD id) { return LineAnswer(id, kACDLogin); }
int rcv_ACDSetStatus(DWORD id) { return LineAnswer(id, kACDStatus); }
int rcv_ACDPasswdChange(DWORD id) { return LineAnswer(id, kACDPasswd); }
int rcv_EmergencyCall(DWORD id) { return LineAnswer(id, kEmergency); }
int rcv_CallMonitor(DWORD id) { return LineAnswer(id, kMonitor); }
int rcv_FS2Paging(DWORD id) { return LineAnswer(id, kPaging); }
int rcv_ADARec(DWORD id) { return LineAnswer(id, kADARec); }
int rcv_ADAPlay(DWORD id) { return LineAnswer(id, kADAPlay); }
int rcv_MWLampControl(DWORD id) { return LineAnswer(id, kMWLamp); }
int rcv_PickupEx(DWORD id) { return LineAnswer(id, kPickupEx); }
int rcv_UnparkEx(DWORD id) { return LineAnswer(id, kUnparkEx); }

int rcv_PhoneButtonCtl(DWORD id) {
  return PhoneAnswer(id, {"PhoneButtonCtl", P_FAIL, {{1, P_FAIL}, {2, P_FAIL}, {255, P_RES}}});
}
int rcv_PhoneSetLamp(DWORD id) {
  return PhoneAnswer(id, {"PhoneSetLamp", P_FAIL,
                          {{1, PHONEERR_INVALBUTTONLAMPID}, {2, PHONEERR_INVALLAMPMODE}, {255, P_RES}}});
}
int rcv_PhoneSetDisplay(DWORD id) {
  return PhoneAnswer(id, {"PhoneSetDisplay", P_FAIL, {{1, PHONEERR_INVALPARAM}, {2, PHONEERR_INVALPARAM}, {255, P_RES}}});
}
int rcv_PhoneSetVolume(DWORD id) {
  return PhoneAnswer(id, {"PhoneSetVolume", P_FAIL, {{1, PHONEERR_INVALHOOKSWITCHDEV}, {255, P_RES}}});
}
int rcv_PhoneSetRing(DWORD id) {
  return PhoneAnswer(id, {"PhoneSetRing", P_FAIL, {{1, P_FAIL}, {2, PHONEERR_INVALRINGMODE}, {255, P_RES}}});
}
int rcv_PhoneSetButtonInfo(DWORD id) {
  return PhoneAnswer(id, {"PhoneSetButtonInfo", P_FAIL, {{1, PHONEERR_INVALBUTTONLAMPID}, {2, P_FAIL}, {255, P_RES}}});
}
int rcv_PhoneDisplayControl(DWORD id) {
  return PhoneAnswer(id, {"PhoneDisplayControl", P_FAIL, {{1, P_FAIL}, {255, P_RES}}});
}
int rcv_PhoneGenerateTone(DWORD id) {
  return PhoneAnswer(id, {"PhoneGenerateTone", P_FAIL, {{1, P_FAIL}, {2, P_FAIL}, {255, P_RES}}});
}
int rcv_PhoneLampControl(DWORD id) {
  return PhoneAnswer(id, {"PhoneLampControl", P_FAIL, {{1, PHONEERR_INVALBUTTONLAMPID}, {255, P_RES}}});
}
int rcv_PhoneSetHookSwitch(DWORD id) {
  return PhoneAnswer(id, {"PhoneSetHookSwitch", P_FAIL,
                          {{1, PHONEERR_INVALBUTTONLAMPID}, {2, PHONEERR_INVALHOOKSWITCHMODE}, {255, P_RES}}});
}

int rcv_PhoneStartEnd(DWORD id) { return NamedEvent(id, "PhoneStartEnd", "PhoneOpenCloseOK%d", "PhoneOpenCloseNG%d"); }
int rcv_MonitorExt(DWORD id) { return NamedEvent(id, "MonitorExt", VTSP_EVT_MONITOREXTOK, VTSP_EVT_MONITOREXTNG); }
int rcv_PhoneFilter(DWORD id) {
  com_PhonePendingDone((const char *)G_tsp_ercvbuff + VTSP_RCV_PORT, id);
  CheckOnly("PhoneFilter");
  return Clean();
}
int rcv_LineStartEnd(DWORD) {
  CheckOnly("LineStartEnd");
  return Clean();
}

}  // extern "C"
