// The answers to the device-specific line commands, the call treatment, the
// phone requests and the start/end and monitored-extension requests,
// through the receive dispatch: each PBX error number to its TAPI result,
// the line's pending count, the path-through slot, the paging clean-up, the
// call-back mark, the named events, and PBX input that is wrong.
#include "rcv_fixture.h"

#include "vtsp_errlog.h"
#include "vtsp_event.h"

#include <string>

using namespace rcvtest;

namespace {

struct CallStateRec {
  std::mutex mu;
  std::vector<std::pair<HTAPICALL, DWORD>> states;  // call, LINE_CALLSTATE param1
  std::vector<std::pair<DWORD, DWORD>> devspec;     // message, param1 of other messages
};
CallStateRec *g_cs = nullptr;

void CALLBACK StateEvent(HTAPILINE, HTAPICALL c, DWORD msg, DWORD_PTR p1, DWORD_PTR, DWORD_PTR) {
  std::lock_guard<std::mutex> g(g_cs->mu);
  if (msg == LINE_CALLSTATE) g_cs->states.emplace_back(c, (DWORD)p1);
  else g_cs->devspec.emplace_back(msg, (DWORD)p1);
}

class FeatureAnswers : public RcvTest {
protected:
  CallStateRec cs;

  void SetUp() override {
    RcvTest::SetUp();
    for (auto &x : ext) x.line_state = 3;
    trk[0].line_state = 3;
    vext[0].line_state = 3;
    g_cs = &cs;
  }
  void TearDown() override {
    RcvTest::TearDown();
    g_cs = nullptr;
  }

  // A request-ID answer: the outstanding request is reqid.
  int Answer(const char *code, const char *port, DWORD reqid, char result = '0', const char *pbx = "000") {
    G_tsp_bastblp->tspRequestID = reqid;
    TakePbxsdrv();
    PutAnswer('r', code, port, reqid, result, pbx);
    int rc = rcv_ProcessMessage();
    EXPECT_TRUE(PbxsdrvFree(0)) << code;
    return rc;
  }
  // A call-bound answer on call h.
  int CallAnswer(const char *code, VTSP_CALLHNDL h, char result = '0', const char *pbx = "000",
                 const char *port = "E001") {
    return Answer(code, port, h, result, pbx);
  }
};

// Every request-ID row of a line: its numbers mapped, one completion, the
// count of the line lowered.
TEST_F(FeatureAnswers, LineRowsMapEachPbxNumberAndLowerTheCount) {
  const LONG U = LINEERR_OPERATIONUNAVAIL, F = LINEERR_OPERATIONFAILED;
  struct Case {
    const char *code;
    const char *pbx;
    LONG want;
    bool unmapped;  // 0x600A recorded
  } cases[] = {
      {"LR", "255", U, false}, {"LR", "001", F, true},  {"LR", "000", F, false}, {"LR", "254", F, false},
      {"TS", "255", U, false}, {"TE", "255", U, false}, {"TO", "255", U, false}, {"TO", "002", F, true},
      {"29", "001", F, false}, {"29", "002", F, false}, {"29", "003", F, true},  {"29", "255", U, false},
      {"2A", "002", F, false}, {"2B", "003", F, false}, {"2B", "004", F, true},
      {"2F", "001", LINEERR_INVALPARAM, false},         {"30", "001", LINEERR_INVALPARAM, false},
      {"31", "001", (LONG)0x80000101, false},           {"31", "002", LINEERR_INVALPARAM, false},
      {"3B", "001", LINEERR_NODEVICE, false},           {"3C", "001", LINEERR_NODEVICE, false},
      {"3C", "002", F, true},                           {"3E", "001", LINEERR_INVALPARAM, false},
      {"40", "001", LINEERR_INVALADDRESSID, false},     {"40", "002", LINEERR_INVALGROUPID, false},
      {"40", "003", F, false},                          {"41", "001", LINEERR_INVALADDRESSID, false},
      {"41", "002", F, false},                          {"41", "003", F, true},
      {"PT", "255", U, false},                          {"PT", "001", F, true},
  };
  DWORD id = 0x1000;
  for (const auto &k : cases) {
    for (const char *port : {"E001", "T001"}) {
      id++;
      LONG *count = port[0] == 'E' ? &ext[0].pbx_reqcntE : &trk[0].pbx_reqcntT;
      *count = 2;
      int rc = Answer(k.code, port, id, '1', k.pbx);
      std::string what = std::string(k.code) + " " + k.pbx + " " + port;
      EXPECT_EQ(rec.Count(id), 1u) << what;
      EXPECT_EQ(rec.Result(id), k.want) << what;
      EXPECT_EQ(*count, 1) << what;
      EXPECT_EQ(rc, k.unmapped ? -1 : 0) << what;
      EXPECT_EQ(G_tsp_rcverrcode, k.unmapped ? (DWORD)VTSP_ERR_RCV_PBXCODE : 0u) << what;
    }
  }
  // Success: 0; a result digit other than 0 and 1: 0x6009 and the failure.
  ext[0].pbx_reqcntE = 1;
  EXPECT_EQ(Answer("TS", "E001", 0x2001, '0'), 0);
  EXPECT_EQ(rec.Result(0x2001), 0);
  EXPECT_EQ(ext[0].pbx_reqcntE, 0);
  EXPECT_EQ(Answer("TE", "E001", 0x2002, '7', "255"), -1);
  EXPECT_EQ(G_tsp_rcverrcode, (DWORD)VTSP_ERR_RCV_RESULT);
  EXPECT_EQ(rec.Result(0x2002), F);
  EXPECT_EQ(ext[0].pbx_reqcntE, 0);  // never below zero
}

// A virtual extension lowers its own count for a line reset; an answer that
// names no line, or paging on a virtual extension, fails the request once.
TEST_F(FeatureAnswers, VirtualExtensionsAndPortsThatNameNoLine) {
  vext[0].pbx_reqcntV = 1;
  ext[0].pbx_reqcntE = 1;
  EXPECT_EQ(Answer("LR", "E003", 0x301), 0);
  EXPECT_EQ(rec.Result(0x301), 0);
  EXPECT_EQ(vext[0].pbx_reqcntV, 0);
  EXPECT_EQ(ext[0].pbx_reqcntE, 1);

  vext[0].pbx_reqcntV = 1;
  EXPECT_EQ(Answer("31", "E003", 0x302), -1);
  EXPECT_EQ(G_tsp_rcverrcode, (DWORD)VTSP_ERR_RCV_PORT);
  EXPECT_EQ(rec.Count(0x302), 1u);
  EXPECT_EQ(rec.Result(0x302), LINEERR_OPERATIONFAILED);

  DWORD id = 0x310;
  for (const char *port : {"E004", "T002", "E000", "X001", "T0a1"}) {
    EXPECT_EQ(Answer("TO", port, ++id), -1) << port;
    EXPECT_EQ(G_tsp_rcverrcode, (DWORD)VTSP_ERR_RCV_PORT) << port;
    EXPECT_EQ(rec.Count(id), 1u) << port;
    EXPECT_EQ(rec.Result(id), LINEERR_OPERATIONFAILED) << port;
  }
}

TEST_F(FeatureAnswers, PhoneRowsMapToPhoneResultsAndTouchNoCount) {
  const LONG F = PHONEERR_OPERATIONFAILED, R = PHONEERR_RESOURCEUNAVAIL;
  struct Case {
    const char *code;
    const char *pbx;
    LONG want;
    bool unmapped;
  } cases[] = {
      {"22", "001", F, false}, {"22", "002", F, false}, {"22", "255", R, false}, {"22", "003", F, true},
      {"23", "001", PHONEERR_INVALBUTTONLAMPID, false}, {"23", "002", PHONEERR_INVALLAMPMODE, false},
      {"23", "007", F, true},  {"23", "254", F, false}, {"23", "255", R, false},
      {"24", "001", PHONEERR_INVALPARAM, false},        {"24", "002", PHONEERR_INVALPARAM, false},
      {"25", "001", PHONEERR_INVALHOOKSWITCHDEV, false}, {"25", "002", F, true},
      {"26", "001", F, false}, {"26", "002", PHONEERR_INVALRINGMODE, false},
      {"35", "001", PHONEERR_INVALBUTTONLAMPID, false}, {"35", "002", F, false},
      {"36", "001", F, false}, {"36", "002", F, true},  {"38", "002", F, false},
      {"39", "001", PHONEERR_INVALBUTTONLAMPID, false}, {"39", "255", R, false},
      {"3A", "001", PHONEERR_INVALBUTTONLAMPID, false}, {"3A", "002", PHONEERR_INVALHOOKSWITCHMODE, false},
  };
  DWORD id = 0x4000;
  ext[0].pbx_reqcntE = 3;
  phn[0].phoneState = 1;  // open: TAPI holds the phone's requests
  for (const auto &k : cases) {
    id++;
    int rc = Answer(k.code, "E001", id, '1', k.pbx);
    std::string what = std::string(k.code) + " " + k.pbx;
    EXPECT_EQ(rec.Count(id), 1u) << what;
    EXPECT_EQ(rec.Result(id), k.want) << what;
    EXPECT_EQ(rc, k.unmapped ? -1 : 0) << what;
    EXPECT_EQ(G_tsp_rcverrcode, k.unmapped ? (DWORD)VTSP_ERR_RCV_PBXCODE : 0u) << what;
  }
  EXPECT_EQ(Answer("23", "E001", 0x4100, '0'), 0);
  EXPECT_EQ(rec.Result(0x4100), 0);
  EXPECT_EQ(Answer("26", "E001", 0x4101, 'x', "001"), -1);
  EXPECT_EQ(G_tsp_rcverrcode, (DWORD)VTSP_ERR_RCV_RESULT);
  EXPECT_EQ(rec.Result(0x4101), F);
  EXPECT_EQ(ext[0].pbx_reqcntE, 3);

  // In phone advanced mode the request thread completed them at send: the
  // answers are dropped, the line lamp's among them; a line reset's is not.
  G_tsp_bastblp->PhoneAdvancedMode = 1;
  G_tsp_bastblp->advmode_result = 0;
  for (const char *code : {"23", "3E", "28"}) {
    G_tsp_bastblp->tspRequestID = 0x4200;
    PutAnswer('r', code, "E001", 0x4200, '1', "001");
    EXPECT_EQ(rcv_ProcessMessage(), 0) << code;
    EXPECT_EQ(rec.Count(0x4200), 0u) << code;
  }
  EXPECT_EQ(Answer("LR", "E001", 0x4201), 0);
  EXPECT_EQ(rec.Count(0x4201), 1u);
}

// The named events that the requester waits for, and the answers that are
// only checked: no completion at all.
TEST_F(FeatureAnswers, NamedEventsAndCheckOnlyAnswers) {
  struct Case {
    const char *code;
    char result;
    const char *pbx;
    const char *event;  // set, or null
    DWORD err;
  } cases[] = {
      {"2E", '0', "000", "MonitorExtOK%d", 0},
      {"2E", '1', "254", "MonitorExtNG%d", 0},
      {"2E", '1', "001", "MonitorExtNG%d", 0},
      {"2E", '1', "077", "MonitorExtNG%d", VTSP_ERR_RCV_PBXCODE},
      {"2E", '5', "000", nullptr, VTSP_ERR_RCV_RESULT},
      {"27", '0', "000", "PhoneOpenCloseOK%d", 0},
      {"27", '1', "255", "PhoneOpenCloseNG%d", 0},
      {"28", '1', "255", nullptr, 0},
      {"28", '1', "009", nullptr, VTSP_ERR_RCV_PBXCODE},
      {"2C", '0', "000", nullptr, 0},
      {"2C", '2', "000", nullptr, VTSP_ERR_RCV_RESULT},
  };
  DWORD id = 500;
  for (const auto &k : cases) {
    id++;
    std::string what = std::string(k.code) + k.result + k.pbx;
    HANDLE ok = nullptr, ng = nullptr;
    char okname[40], ngname[40];
    const char *base = k.code[1] == 'E' ? "MonitorExt" : "PhoneOpenClose";
    snprintf(okname, sizeof(okname), "%sOK%d", base, (int)id);
    snprintf(ngname, sizeof(ngname), "%sNG%d", base, (int)id);
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_CreateEvent(okname, &ok, &c, &d), 0);
    ASSERT_EQ(com_CreateEvent(ngname, &ng, &c, &d), 0);
    Answer(k.code, "E001", id, k.result, k.pbx);
    EXPECT_EQ(G_tsp_rcverrcode, k.err) << what;
    EXPECT_EQ(rec.Count(id), 0u) << what;
    bool ok_set = WaitForSingleObject(ok, 0) == WAIT_OBJECT_0;
    bool ng_set = WaitForSingleObject(ng, 0) == WAIT_OBJECT_0;
    char want[40] = "";
    if (k.event != nullptr) snprintf(want, sizeof(want), k.event, (int)id);
    EXPECT_EQ(ok_set, std::string(want) == okname) << what;
    EXPECT_EQ(ng_set, std::string(want) == ngname) << what;
    CloseHandle(ok);
    CloseHandle(ng);
  }
}

TEST_F(FeatureAnswers, CallBoundAnswersCompleteOnlyACallStillWaiting) {
  struct Case {
    const char *code;
    DWORD pbrq;
    const char *pbx;
    LONG want;
  } cases[] = {
      {"GP", 27, "002", (LONG)0x81000002}, {"GP", 27, "001", (LONG)0x81000001},
      {"GP", 27, "255", LINEERR_OPERATIONUNAVAIL}, {"GS", 28, "255", LINEERR_OPERATIONUNAVAIL},
      {"32", 54, "001", (LONG)0x81000001}, {"33", 55, "255", LINEERR_OPERATIONUNAVAIL},
      {"BI", 34, "255", LINEERR_OPERATIONUNAVAIL}, {"20", 40, "255", LINEERR_RESOURCEUNAVAIL},
      {"20", 40, "254", LINEERR_OPERATIONFAILED},
  };
  DWORD id = 0x600;
  for (const auto &k : cases) {
    std::string what = std::string(k.code) + " " + k.pbx;
    VTSP_CALLHNDL h = MakeCall("E001", k.pbrq, ++id);
    ext[0].pbx_reqcntE = 1;
    EXPECT_EQ(CallAnswer(k.code, h, '1', k.pbx), 0) << what;
    EXPECT_EQ(rec.Result(id), k.want) << what;
    VTSP_CALLTBLENTRY *e = com_dtspCallEntry(h);
    EXPECT_EQ(e->callreq_state, (DWORD)PBRQNONE) << what;
    EXPECT_EQ(e->dwRequestID, 0u) << what;
    EXPECT_EQ(ext[0].pbx_reqcntE, 0) << what;
    // The same answer again: the call waits no more; 0x904, nothing completed.
    EXPECT_EQ(CallAnswer(k.code, h, '0'), -1) << what;
    EXPECT_EQ(G_tsp_rcverrcode, (DWORD)VTSP_ERR_STS_INFORMATION) << what;
    EXPECT_EQ(rec.Count(id), 1u) << what;
    com_callclear(com_dtspCallPage(&ext[0].call, 1), h & 0x3FF);
  }
  // A trunk call's recording, answered with success; a break-in on a call
  // is told from one without by its identifier.
  VTSP_CALLHNDL t = MakeCall("T001", 54, 0x700);
  trk[0].pbx_reqcntT = 1;
  EXPECT_EQ(CallAnswer("32", t, '0', "000", "T001"), 0);
  EXPECT_EQ(rec.Result(0x700), 0);
  EXPECT_EQ(trk[0].pbx_reqcntT, 0);
  VTSP_CALLHNDL b = MakeCall("E001", 34, 0x701);
  EXPECT_EQ(CallAnswer("BI", b, '0'), 0);
  EXPECT_EQ(rec.Result(0x701), 0);
  EXPECT_EQ(Answer("BI", "E001", 0x702), 0);
  EXPECT_EQ(rec.Result(0x702), 0);
}

TEST_F(FeatureAnswers, PathThroughWaitsForItsResultInOneSlot) {
  // Success: nothing completed, the request waits in the line's slot.
  EXPECT_EQ(Answer("PT", "E001", 0x801), 0);
  EXPECT_EQ(rec.Count(0x801), 0u);
  EXPECT_EQ(ext[0].path_reqid, 0x801u);
  // A newer request takes the slot: the older fails first.
  EXPECT_EQ(Answer("PT", "E001", 0x802), 0);
  EXPECT_EQ(rec.Count(0x801), 1u);
  EXPECT_EQ(rec.Result(0x801), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(ext[0].path_reqid, 0x802u);
  // A failed send completes at once and leaves the slot.
  EXPECT_EQ(Answer("PT", "E001", 0x803, '1', "255"), 0);
  EXPECT_EQ(rec.Result(0x803), LINEERR_OPERATIONUNAVAIL);
  EXPECT_EQ(ext[0].path_reqid, 0x802u);
  // On the trunk the same, in the trunk's slot.
  EXPECT_EQ(Answer("PT", "T001", 0x804), 0);
  EXPECT_EQ(trk[0].path_reqid, 0x804u);
  EXPECT_EQ(ext[0].path_reqid, 0x802u);
}

TEST_F(FeatureAnswers, CallBackAnswersMarkTheExtensionOnlyOnSuccess) {
  for (const char *code : {"40", "41"}) {
    ext[0].dwCB_Unknown_flg = 0;
    EXPECT_EQ(Answer(code, "E001", 0x901, '1', "001"), 0);
    EXPECT_EQ(ext[0].dwCB_Unknown_flg, 0u) << code;
    EXPECT_EQ(Answer(code, "E001", 0x902), 0);
    EXPECT_EQ(ext[0].dwCB_Unknown_flg, 1u) << code;
    EXPECT_EQ(rec.Result(0x902), 0);
    EXPECT_EQ(ext[1].dwCB_Unknown_flg, 0u);
    rec.completions.clear();
  }
}

// A successful paging answer: every call of the port ends, the requests
// waiting on them fail once each, the used keys go idle, then the paging
// request completes with 0.
TEST_F(FeatureAnswers, PagingClearsTheLinesCallsAndKeys) {
  ext[0].lpfnEventProc = StateEvent;
  std::vector<VTSP_KEYTBL> keys(4);
  memset(keys.data(), 0, keys.size() * sizeof(VTSP_KEYTBL));
  keys[0].key_number = 1, keys[0].key_state = 6;
  keys[1].key_number = 2, keys[1].key_state = VTSP_NOTMOUNTED;
  keys[2].key_number = 0, keys[2].key_state = 6;  // unused
  keys[3].key_number = 4, keys[3].key_state = 3;
  ext[0].keytblp = keys.data();
  ext[0].keytbl_num = 4;

  // A connected call TAPI knows, with a hold waiting.
  VTSP_CALLHNDL conn = MakeCall("E001", 11, 0xA01);
  com_dtspCallEntry(conn)->htCall = 0x5001;
  // A make call the PBX never confirmed, and a conference whose two
  // entries carry one request ID.
  VTSP_CALLHNDL mk = MakeCall("E001", 12, 0xA02);
  com_dtspCallEntry(mk)->dwCallStates = DRBTSP_MKCALL;
  VTSP_CALLHNDL cf1 = MakeCall("E001", 21, 0xA03);
  com_dtspCallEntry(cf1)->dwCallStates = DRBTSP_CONF;
  VTSP_CALLHNDL cf2 = MakeCall("E001", 21, 0xA03);
  com_dtspCallEntry(cf2)->dwCallStates = DRBTSP_CONSULT;
  // A held call TAPI does not know yet: no notice, its state kept.
  VTSP_CALLHNDL quiet = MakeCall("E001", PBRQNONE, 0);
  com_dtspCallEntry(quiet)->dwCallStates = LINECALLSTATE_ONHOLD;
  // An idle call TAPI still holds: left for its close.
  VTSP_CALLHNDL idle = MakeCall("E001", PBRQNONE, 0);
  com_dtspCallEntry(idle)->dwCallStates = LINECALLSTATE_IDLE;
  com_dtspCallEntry(idle)->htCall = 0x5002;
  // A gathering of digits: ends with its own event, not a completion.
  VTSP_CALLHNDL gd = MakeCall("E001", 30, VTSP_REQID_CMD);
  com_dtspCallEntry(gd)->htCall = 0x5003;
  com_dtspCallEntry(gd)->dwEndToEndID = 77;
  // A make call the PBX took and has said nothing more of: TAPI holds it,
  // so it hears the end as well.
  VTSP_CALLHNDL taken = MakeCall("E001", PBRQNONE, 0);
  com_dtspCallEntry(taken)->dwCallStates = DRBTSP_MKCALL;
  com_dtspCallEntry(taken)->htCall = 0x5004;
  // Another line's call is not touched.
  VTSP_CALLHNDL other = MakeCall("E002", 11, 0xA04);

  ext[0].pbx_reqcntE = 1;
  EXPECT_EQ(Answer("31", "E001", 0xA00), 0);

  EXPECT_EQ(rec.Result(0xA00), 0);
  EXPECT_EQ(rec.completions.back().first, 0xA00u);  // after the clean-up
  for (DWORD id : {0xA01u, 0xA02u, 0xA03u}) {
    EXPECT_EQ(rec.Count(id), 1u) << id;
    EXPECT_EQ(rec.Result(id), LINEERR_OPERATIONFAILED) << id;
  }
  EXPECT_EQ(rec.Count(VTSP_REQID_CMD), 0u);
  EXPECT_EQ(rec.Count(0xA04), 0u);
  EXPECT_EQ(com_dtspCallEntry(conn)->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
  EXPECT_EQ(com_dtspCallEntry(conn)->dwOldCallStates, (DWORD)LINECALLSTATE_CONNECTED);
  EXPECT_EQ(com_dtspCallEntry(conn)->callreq_state, (DWORD)PBRQNONE);
  EXPECT_EQ(com_dtspCallEntry(mk)->hdCall, 0);
  EXPECT_EQ(com_dtspCallEntry(cf1)->hdCall, 0);
  EXPECT_EQ(com_dtspCallEntry(cf2)->hdCall, 0);
  EXPECT_EQ(com_dtspCallEntry(quiet)->dwCallStates, (DWORD)LINECALLSTATE_ONHOLD);
  EXPECT_NE(com_dtspCallEntry(idle)->hdCall, 0);
  EXPECT_EQ(com_dtspCallEntry(gd)->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
  EXPECT_EQ(com_dtspCallEntry(taken)->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
  EXPECT_NE(com_dtspCallEntry(taken)->hdCall, 0);  // for TAPI's close
  EXPECT_EQ(com_dtspCallEntry(other)->callreq_state, 11u);
  {
    std::lock_guard<std::mutex> g(cs.mu);
    ASSERT_EQ(cs.states.size(), 3u);
    EXPECT_EQ(cs.states[0], std::make_pair((HTAPICALL)0x5001, (DWORD)LINECALLSTATE_IDLE));
    EXPECT_EQ(cs.states[1], std::make_pair((HTAPICALL)0x5003, (DWORD)LINECALLSTATE_IDLE));
    EXPECT_EQ(cs.states[2], std::make_pair((HTAPICALL)0x5004, (DWORD)LINECALLSTATE_IDLE));
    bool gather = false;
    for (auto &m : cs.devspec) gather |= m.first == LINE_GATHERDIGITS && m.second == LINEGATHERTERM_CANCEL;
    EXPECT_TRUE(gather);
  }
  EXPECT_EQ(keys[0].key_state, (DWORD)VTSP_IDLE);
  EXPECT_EQ(keys[1].key_state, (DWORD)VTSP_NOTMOUNTED);
  EXPECT_EQ(keys[2].key_state, 6u);
  EXPECT_EQ(keys[3].key_state, (DWORD)VTSP_IDLE);
  ext[0].keytblp = nullptr;

  // A failed paging answer clears nothing.
  VTSP_CALLHNDL later = MakeCall("E001", 11, 0xA05);
  EXPECT_EQ(Answer("31", "E001", 0xA06, '1', "001"), 0);
  EXPECT_EQ(rec.Result(0xA06), (LONG)0x80000101);
  EXPECT_EQ(rec.Count(0xA05), 0u);
  EXPECT_EQ(com_dtspCallEntry(later)->callreq_state, 11u);
}

}  // namespace
