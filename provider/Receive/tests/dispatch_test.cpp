// The dispatch of answers and events on the receive thread's buffer, without
// the link: sorting, matching, the checks before a handler runs, the one
// table per code set, the completion rule, and the stale time-out.
#include "rcv_fixture.h"

using namespace rcvtest;

namespace {

struct Seen {
  int calls = 0;
  DWORD flag = 0, idx = 0, key = 0;
  std::string port;
  bool line_locked = false;
};
Seen G_seen;

// The handler's thread holds the event's line and may not take it again.
bool LineLocked(const char *port) { return !c1test::LineLockFree(port); }

int PortHandler(DWORD flag, DWORD idx, DWORD key, VTSP_EVENTPART *ev) {
  G_seen.calls++;
  G_seen.flag = flag;
  G_seen.idx = idx;
  G_seen.key = key;
  G_seen.port.assign(ev->myport, 4);
  const char *port = rcv_LinePort(flag, idx);
  G_seen.line_locked = port != nullptr && LineLocked(port);
  return 0;
}

int FailingPortHandler(DWORD, DWORD, DWORD, VTSP_EVENTPART *) {
  G_seen.calls++;
  rcv_SetErr(0x0904, 7, "%s %d  test handler failed ", __FILE__, __LINE__);
  return -1;
}

int G_reqcalls = 0;
DWORD G_reqid = 0;
int ReqHandler(DWORD id) {
  G_reqcalls++;
  G_reqid = id;
  return 0;
}

int G_timeouts = 0;
int TimeOutHandler() {
  G_timeouts++;
  return 0;
}

// A call-bound handler that follows the completion rule.
int DropHandler(DWORD flag, DWORD idx, DWORD cl, VTSP_CALLTBL *page) {
  DWORD id = 0;
  LONG result = 0;
  if (rcv_CallReqTake(flag, idx, cl, page, 7, "Drop", nullptr, &id, &result) != 0) return -1;
  G_tsp_bastblp->lpfnCompletionProc(id, result);
  return G_tsp_rcverrcode == 0 ? 0 : -1;
}

class Dispatch : public RcvTest {
protected:
  void SetUp() override {
    RcvTest::SetUp();
    G_seen = Seen{};
    G_reqcalls = 0;
    G_reqid = 0;
    G_timeouts = 0;
  }
};

} // namespace

TEST_F(Dispatch, PortsAreClassifiedAndRangeChecked) {
  Install(VTSP_ECODE_PORT, "NA", PortHandler);
  struct Case {
    const char *port;
    int rc;
    DWORD flag, idx;
  } cases[] = {
      {"E001", 0, VTSP_EXTK_EXT, 0},  {"E002", 0, VTSP_EXTK_EXT, 1},  {"E003", 0, VTSP_EXTK_VEXT, 0},
      {"T001", 0, VTSP_EXTK_TRK, 0},  {"G001", 0, VTSP_EXTK_TRKG, 0}, {"E000", -1, 0, 0},
      {"E004", -1, 0, 0},             {"T000", -1, 0, 0},             {"T002", -1, 0, 0},
      {"G000", -1, 0, 0},             {"G002", -1, 0, 0},             {"A001", -1, 0, 0},
      {"X001", -1, 0, 0},             {"E0A1", -1, 0, 0},
  };
  for (const Case &k : cases) {
    G_seen = Seen{};
    G_tsp_rcverrcode = 0;
    PutEvent("NA", k.port);
    EXPECT_EQ(rcv_Event(), k.rc) << k.port;
    if (k.rc == 0) {
      EXPECT_EQ(G_seen.calls, 1) << k.port;
      EXPECT_EQ(G_seen.flag, k.flag) << k.port;
      EXPECT_EQ(G_seen.idx, k.idx) << k.port;
      EXPECT_EQ(G_seen.key, 1u);
      // Lines are locked around their handler; trunk groups take no lock.
      EXPECT_EQ(G_seen.line_locked, k.flag != VTSP_EXTK_TRKG) << k.port;
    } else {
      EXPECT_EQ(G_seen.calls, 0) << k.port;
      EXPECT_EQ(G_tsp_rcverrcode, (VTSP_ERRCODE)VTSP_ERR_RCV_PORT) << k.port;
    }
  }
}

TEST_F(Dispatch, UnmountedAndOutOfServicePortsTakeOnlyBackInService) {
  Install(VTSP_ECODE_PORT, "NA", PortHandler);
  Install(VTSP_ECODE_PORT, "AT", PortHandler);
  ext[0].outofservice_flag = 1;
  PutEvent("NA", "E001");
  EXPECT_EQ(rcv_Event(), -1);
  EXPECT_EQ(G_tsp_rcverrcode, (VTSP_ERRCODE)VTSP_ERR_RCV_PORT);
  EXPECT_NE(std::string(G_tsp_rcverrtext).find("Extension OutofService port=E001"), std::string::npos);
  PutEvent("AT", "E001");
  EXPECT_EQ(rcv_Event(), 0);
  EXPECT_EQ(G_seen.calls, 1);
  trk[0].mount_flag = 0;
  PutEvent("AT", "T001");
  EXPECT_EQ(rcv_Event(), -1);
  EXPECT_NE(std::string(G_tsp_rcverrtext).find("Trunk Unmount port=T001"), std::string::npos);
  EXPECT_EQ(G_seen.calls, 1);
  // An extension a first-party provider keeps unmounted still reports its
  // in-use state to the extension that monitors it; nothing else.
  Install(VTSP_ECODE_PORT, "2C", PortHandler);
  ext[1].mount_flag = 0;
  PutEvent("2C", "E002");
  EXPECT_EQ(rcv_Event(), 0);
  EXPECT_EQ(G_seen.calls, 2);
  PutEvent("NA", "E002");
  EXPECT_EQ(rcv_Event(), -1);
  EXPECT_NE(std::string(G_tsp_rcverrtext).find("Extension Unmount port=E002"), std::string::npos);
  PutEvent("2C", "T001");
  EXPECT_EQ(rcv_Event(), -1);
  EXPECT_EQ(G_seen.calls, 2);
}

TEST_F(Dispatch, UnknownAndUnhandledCodesAreLoggedAndTheLockIsGivenBack) {
  // Not a code of the table.
  PutEvent("ZZ", "E001");
  EXPECT_EQ(rcv_Event(), -1);
  EXPECT_EQ(G_tsp_rcverrcode, (VTSP_ERRCODE)VTSP_ERR_RCV_CODE);
  EXPECT_NE(std::string(G_tsp_rcverrtext).find("ASSORTMENT CODE=rZZ"), std::string::npos);
  EXPECT_FALSE(LineLocked("E001"));
  // A code of the table whose handler does not exist yet.
  if (rcv_Event_Dialtone1 == nullptr) {
    PutEvent("DT", "E002");
    EXPECT_EQ(rcv_Event(), -1);
    EXPECT_NE(std::string(G_tsp_rcverrtext).find("UNHANDLED CODE=eDT rcv_Event_Dialtone1"), std::string::npos);
    EXPECT_FALSE(LineLocked("E002"));
  }
  // A failing handler keeps its own record; the lock is still released.
  Install(VTSP_ECODE_PORT, "NA", FailingPortHandler);
  PutEvent("NA", "T001");
  EXPECT_EQ(rcv_Event(), -1);
  EXPECT_EQ(G_tsp_rcverrcode, 0x0904u);
  EXPECT_FALSE(LineLocked("T001"));
}

TEST_F(Dispatch, PseudoEventCodesComeOnlyFromThisProcess) {
  Install(VTSP_ECODE_LOCAL, "NC", []() { G_reqcalls++; return 0; });
  PutPseudo("eNC-new-call-");
  EXPECT_EQ(rcv_Event(), 0);
  EXPECT_EQ(G_reqcalls, 1);
  PutPseudo("eED-end-rqst-");
  EXPECT_EQ(rcv_Event(), VTSP_RCV_ENDREQ);
  // A PBX event whose port text happens to read "ED" is a port, not the end.
  PutEvent("NA", "EED1");
  G_tsp_rcverrcode = 0;
  EXPECT_EQ(rcv_Event(), -1);
  EXPECT_EQ(G_tsp_rcverrcode, (VTSP_ERRCODE)VTSP_ERR_RCV_PORT);
}

TEST_F(Dispatch, MatchedAnswerCompletesOnceAndEndsTheExchange) {
  Install(VTSP_RCODE_CALL, "DR", DropHandler);
  ext[0].line_state = 3;
  ext[0].pbx_reqcntE = 1;
  VTSP_CALLHNDL h = MakeCall("E001", 7, 0x55);
  G_tsp_bastblp->tspRequestID = h;
  memcpy(G_tsp_bastblp->req_code, "DR", 2);
  TakePbxsdrv();
  PutAnswer('r', "DR", "E001", h);
  EXPECT_EQ(rcv_ProcessMessage(), 0);
  EXPECT_EQ(rec.Count(0x55), 1u);
  EXPECT_EQ(rec.Result(0x55), 0);
  VTSP_CALLTBLENTRY *e = com_dtspCallEntry(h);
  EXPECT_EQ(e->dwRequestID, 0u);
  EXPECT_EQ(e->callreq_state, (DWORD)PBRQNONE);
  EXPECT_EQ(ext[0].pbx_reqcntE, 0);
  EXPECT_EQ(G_tsp_bastblp->tspRequestID, (DWORD)VTSP_REQID_NONE);
  EXPECT_EQ(G_tsp_bastblp->req_code[0], 0);
  EXPECT_TRUE(PbxsdrvFree(0));

  // The same answer again (the PBX repeated itself) while the next request
  // is out: nothing is completed and the next request's lock stays taken.
  TakePbxsdrv();
  G_tsp_bastblp->tspRequestID = 0x77;
  PutAnswer('r', "DR", "E001", h);
  EXPECT_EQ(rcv_ProcessMessage(), -1);
  EXPECT_EQ(rec.Count(0x55), 1u);
  EXPECT_EQ(G_tsp_bastblp->tspRequestID, 0x77u);
  EXPECT_FALSE(PbxsdrvFree(0));
  EXPECT_NE(TspLog().find("command(rDR)"), std::string::npos);
}

TEST_F(Dispatch, CompletionRuleMapsTheResult) {
  Install(VTSP_RCODE_CALL, "DR", DropHandler);
  ext[0].line_state = 3;
  struct Case {
    char result;
    const char *pbxcode;
    LONG lresult;
    VTSP_ERRCODE err;
    DWORD detail;
  } cases[] = {
      {'0', "123", 0, 0, 0},
      {'1', "000", LINEERR_OPERATIONFAILED, 0, 0},
      {'1', "254", LINEERR_OPERATIONFAILED, 0, 0},
      {'1', "255", LINEERR_OPERATIONUNAVAIL, 0, 0},
      {'1', "007", LINEERR_OPERATIONFAILED, VTSP_ERR_RCV_PBXCODE, 7},
      {'2', "000", LINEERR_OPERATIONFAILED, VTSP_ERR_RCV_RESULT, '2'},
  };
  DWORD id = 0x100;
  for (const Case &k : cases) {
    VTSP_CALLHNDL h = MakeCall("E001", 7, ++id);
    G_tsp_bastblp->tspRequestID = h;
    TakePbxsdrv();
    PutAnswer('r', "DR", "E001", h, k.result, k.pbxcode);
    EXPECT_EQ(rcv_ProcessMessage(), k.err == 0 ? 0 : -1) << k.pbxcode;
    EXPECT_EQ(rec.Count(id), 1u);
    EXPECT_EQ(rec.Result(id), k.lresult) << k.pbxcode;
    EXPECT_EQ(G_tsp_rcverrcode, k.err) << k.pbxcode;
    EXPECT_EQ(G_tsp_rcverrdetail, k.detail) << k.pbxcode;
    EXPECT_TRUE(PbxsdrvFree(0));
    com_callclear(com_dtspCallPage(&ext[0].call, 1), h & 0x3FF);
  }
  // A state that is not the handler's request: 0x904, nothing completed.
  VTSP_CALLHNDL h = MakeCall("E001", 9, 0x300);
  G_tsp_bastblp->tspRequestID = h;
  TakePbxsdrv();
  PutAnswer('r', "DR", "E001", h);
  EXPECT_EQ(rcv_ProcessMessage(), -1);
  EXPECT_EQ(G_tsp_rcverrcode, 0x0904u);
  EXPECT_EQ(rec.Count(0x300), 0u);
  EXPECT_TRUE(PbxsdrvFree(0));
}

TEST_F(Dispatch, CallBoundAnswersAreCheckedBeforeAnyHandler) {
  int calls = 0;
  static int *pcalls;
  pcalls = &calls;
  Install(VTSP_RCODE_CALL, "DR", [](DWORD, DWORD, DWORD, VTSP_CALLTBL *) { (*pcalls)++; return 0; });
  ext[0].line_state = 3;
  VTSP_CALLHNDL h = MakeCall("E001", 7, 0x55);
  struct Case {
    const char *port;
    DWORD id;
    VTSP_ERRCODE err;
  } cases[] = {
      {"E002", h, VTSP_ERR_RCV_PORT},                                   // answer port is not the call's line
      {"E001", (4u << 29) | 1, VTSP_ERR_RCV_REQID},                      // no line kind
      {"E001", (1u << 29) | (5u << 20) | (1u << 10), VTSP_ERR_RCV_REQID}, // no such extension
      {"E001", (1u << 29) | (2u << 10), VTSP_ERR_RCV_REQID},             // no such page
      {"E001", (1u << 29) | (1u << 10) | 100, VTSP_ERR_RCV_REQID},       // entry beyond the page
  };
  for (const Case &k : cases) {
    G_tsp_bastblp->tspRequestID = k.id;
    TakePbxsdrv();
    PutAnswer('r', "DR", k.port, k.id);
    EXPECT_EQ(rcv_ProcessMessage(), -1) << std::hex << k.id;
    EXPECT_EQ(G_tsp_rcverrcode, k.err) << std::hex << k.id;
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(PbxsdrvFree(0));
    EXPECT_EQ(G_tsp_bastblp->tspRequestID, (DWORD)VTSP_REQID_NONE);
  }
  // A closed line: no handler, nothing completed, the entry keeps its request.
  ext[0].line_state = 1;
  G_tsp_bastblp->tspRequestID = h;
  TakePbxsdrv();
  PutAnswer('r', "DR", "E001", h);
  EXPECT_EQ(rcv_ProcessMessage(), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(com_dtspCallEntry(h)->dwRequestID, 0x55u);
  EXPECT_EQ(G_tsp_bastblp->tspRequestID, (DWORD)VTSP_REQID_NONE);
}

TEST_F(Dispatch, RequestIdAnswersAndPhoneAdvancedMode) {
  Install(VTSP_RCODE_REQ, "27", ReqHandler);
  Install(VTSP_RCODE_REQ, "23", ReqHandler);
  Install(VTSP_RCODE_REQ, "BI", ReqHandler);
  G_tsp_bastblp->PhoneAdvancedMode = 1;
  G_tsp_bastblp->advmode_result = 0;

  // "23" is completed by the request thread in advanced mode: dropped unseen,
  // even with another ID, and nothing is released.
  TakePbxsdrv();
  G_tsp_bastblp->tspRequestID = 0x4711;
  PutAnswer('r', "23", "E001", 0x9999);
  EXPECT_EQ(rcv_ProcessMessage(), 0);
  EXPECT_EQ(G_reqcalls, 0);
  EXPECT_FALSE(PbxsdrvFree(0));
  EXPECT_EQ(G_tsp_bastblp->tspRequestID, 0x4711u);

  // "27" is not among them.
  PutAnswer('r', "27", "E001", 0x4711);
  EXPECT_EQ(rcv_ProcessMessage(), 0);
  EXPECT_EQ(G_reqcalls, 1);
  EXPECT_EQ(G_reqid, 0x4711u);
  EXPECT_TRUE(PbxsdrvFree(0));

  // A break-in whose ID is not a call handle goes to the request-ID handler.
  TakePbxsdrv();
  G_tsp_bastblp->tspRequestID = 0x21;
  PutAnswer('r', "BI", "E001", 0x21);
  EXPECT_EQ(rcv_ProcessMessage(), 0);
  EXPECT_EQ(G_reqcalls, 2);
  EXPECT_TRUE(PbxsdrvFree(0));

  // "cUC" is no request-ID answer: it goes the call-bound way.
  TakePbxsdrv();
  G_tsp_bastblp->tspRequestID = 0x22;
  PutAnswer('c', "UC", "E001", 0x22);
  EXPECT_EQ(rcv_ProcessMessage(), -1);
  EXPECT_EQ(G_tsp_rcverrcode, (VTSP_ERRCODE)VTSP_ERR_RCV_REQID);
  EXPECT_EQ(G_reqcalls, 2);
  EXPECT_TRUE(PbxsdrvFree(0));
}

TEST_F(Dispatch, MessagesWithoutStxOrOfNoKindChangeNothing) {
  TakePbxsdrv();
  G_tsp_bastblp->tspRequestID = 0x31;
  PutAnswer('r', "27", "E001", 0x31);
  G_tsp_ercvbuff[0] = 0x05;
  EXPECT_EQ(rcv_ProcessMessage(), -1);
  EXPECT_NE(TspLog().find("STX CODE=0x05"), std::string::npos);
  PutAnswer('k', "00", "E001", 0x31);
  EXPECT_EQ(rcv_ProcessMessage(), 0);
  PutAnswer('\xF1', "00", "E001", 0x31);
  G_tsp_ercvbuff[7] = 0xF1;
  EXPECT_EQ(rcv_ProcessMessage(), 0);
  EXPECT_FALSE(PbxsdrvFree(0));
  EXPECT_EQ(G_tsp_bastblp->tspRequestID, 0x31u);
}

TEST_F(Dispatch, TimeOutServesTheOutstandingRequestOnly) {
  Install(VTSP_ECODE_LOCAL, "TO", TimeOutHandler);
  G_tsp_bastblp->socktimer = 5;

  // Nothing outstanding: a time-out has nothing to do and releases nothing.
  TakePbxsdrv();
  PutPseudo("eTO-time-out-");
  EXPECT_EQ(rcv_Event(), 0);
  EXPECT_EQ(G_timeouts, 0);
  EXPECT_FALSE(PbxsdrvFree(0));

  // A time-out raised just before an answer ended the exchange arrives when
  // the next request is already out: it must neither serve nor clear that
  // request, nor release its lock.
  G_tsp_rcvexchend = GetTickCount();
  G_tsp_bastblp->tspRequestID = 0x88;
  EXPECT_EQ(rcv_Event(), 0);
  EXPECT_EQ(G_timeouts, 0);
  EXPECT_EQ(G_tsp_bastblp->tspRequestID, 0x88u);
  EXPECT_FALSE(PbxsdrvFree(0));

  // The request's own time-out, a full answer time later: served once, the
  // request cleared and the lock released.
  G_tsp_rcvexchend = (GetTickCount() - 6000) | 1;
  EXPECT_EQ(rcv_Event(), 0);
  EXPECT_EQ(G_timeouts, 1);
  EXPECT_EQ(G_tsp_bastblp->tspRequestID, (DWORD)VTSP_REQID_NONE);
  EXPECT_TRUE(PbxsdrvFree(0));
  // And its repetition finds nothing.
  TakePbxsdrv();
  EXPECT_EQ(rcv_Event(), 0);
  EXPECT_EQ(G_timeouts, 1);
  EXPECT_FALSE(PbxsdrvFree(0));
}

TEST_F(Dispatch, TimeOutWithoutItsHandlerStillEndsTheExchange) {
  if (rcv_Event_TimeOut != nullptr) GTEST_SKIP() << "the time-out handler exists";
  TakePbxsdrv();
  G_tsp_bastblp->tspRequestID = 0x99;
  PutPseudo("eTO-time-out-");
  EXPECT_EQ(rcv_Event(), -1);
  EXPECT_NE(std::string(G_tsp_rcverrtext).find("UNHANDLED CODE=eTO"), std::string::npos);
  EXPECT_EQ(G_tsp_bastblp->tspRequestID, (DWORD)VTSP_REQID_NONE);
  EXPECT_TRUE(PbxsdrvFree(0));
}

TEST_F(Dispatch, LinkLossNoticeByRestartMode) {
  ext[0].line_state = 3;
  ext[1].line_state = 1; // closed: nothing
  trk[0].line_state = 3;
  trk[0].dwLineStates = LINEDEVSTATE_OUTOFSERVICE;
  trk[0].trk_state = VTSP_NOTMOUNTED;
  vext[0].line_state = 3;
  vext[0].dwLineStates = LINEDEVSTATE_OUTOFSERVICE;
  ext[0].dwLineStates = LINEDEVSTATE_OUTOFSERVICE;
  phn[0].phoneState = 1;
  phn[1].phoneState = 1;
  phn[1].lpfnEventProc = nullptr;

  G_tsp_bastblp->restart_mode = 0;
  rcv_CalltoIdletoClose();
  {
    std::lock_guard<std::mutex> g(rec.mu);
    std::vector<std::pair<HTAPILINE, DWORD>> want = {
        {ext[0].htLine, LINEDEVSTATE_REINIT}, {trk[0].htLine, LINEDEVSTATE_REINIT}, {vext[0].htLine, LINEDEVSTATE_REINIT}};
    EXPECT_EQ(rec.linedev, want);
    EXPECT_TRUE(rec.phone.empty());
    rec.linedev.clear();
  }
  G_tsp_bastblp->restart_mode = VTSP_RESTART;
  rcv_CalltoIdletoClose();
  std::lock_guard<std::mutex> g(rec.mu);
  std::vector<std::pair<HTAPILINE, DWORD>> want = {{ext[0].htLine, LINEDEVSTATE_OUTOFSERVICE},
                                                   {vext[0].htLine, LINEDEVSTATE_OUTOFSERVICE}};
  EXPECT_EQ(rec.linedev, want);
  std::vector<std::pair<HTAPIPHONE, DWORD>> phones = {{phn[0].htPhone, PHONESTATE_DISCONNECTED}};
  EXPECT_EQ(rec.phone, phones);
  EXPECT_FALSE(LineLocked("E001"));
}

// In first-party mode TAPI counts one phone, and it is the own extension's
// row, wherever that row sits.
TEST_F(Dispatch, LinkLossReachesTheOwnPhoneInFirstPartyMode) {
  G_tsp_bastblp->tsp_mode = VTSP_MODE_1STPARTY;
  G_tsp_bastblp->dwNumPhones = 1;
  G_tsp_bastblp->restart_mode = VTSP_RESTART;
  G_tsp_1stMyExtIndex = 1;
  phn[0].phoneState = 1;
  phn[1].phoneState = 1;
  rcv_CalltoIdletoClose();
  // The fixture's teardown removes the locks by these.
  G_tsp_1stMyExtIndex = 0;
  G_tsp_bastblp->tsp_mode = VTSP_MODE_3RDPARTY;
  G_tsp_bastblp->dwNumPhones = 2;
  std::lock_guard<std::mutex> g(rec.mu);
  std::vector<std::pair<HTAPIPHONE, DWORD>> phones = {{phn[1].htPhone, PHONESTATE_DISCONNECTED}};
  EXPECT_EQ(rec.phone, phones);
}

TEST_F(Dispatch, TimeOutRaisedWhileTheAnswerIsHandledIsVoid) {
  // The timer ran out just as the answer came: its signal belongs to the
  // exchange the answer ends.
  Install(VTSP_RCODE_REQ, "27", [](DWORD id) {
    SetEvent(G_tsp_timeoute);
    return ReqHandler(id);
  });
  TakePbxsdrv();
  G_tsp_bastblp->tspRequestID = 0x61;
  PutAnswer('r', "27", "E001", 0x61);
  EXPECT_EQ(rcv_ProcessMessage(), 0);
  EXPECT_EQ(G_reqcalls, 1);
  EXPECT_EQ(WaitForSingleObject(G_tsp_timeoute, 0), (DWORD)WAIT_TIMEOUT);
  EXPECT_NE(G_tsp_rcvexchend, 0u);
  EXPECT_TRUE(PbxsdrvFree(0));
}
