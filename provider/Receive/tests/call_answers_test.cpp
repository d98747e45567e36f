// The answers to the call-control requests through the receive dispatch:
// the completion of each, the key the PBX gives a call, the make call's
// freeing and dialog notice, the park address, the forwarding answer's line,
// and PBX input that is wrong.
#include "rcv_fixture.h"

#include "vtsp_errlog.h"

using namespace rcvtest;

namespace {

std::mutex g_dlgmu;
std::vector<std::pair<HTAPILINE, DWORD>> g_notices;  // instance, notice

void CALLBACK DialogEvent(HTAPILINE l, HTAPICALL, DWORD msg, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR) {
  if (msg != LINE_SENDDIALOGINSTANCEDATA || p2 != 4) return;
  std::lock_guard<std::mutex> g(g_dlgmu);
  g_notices.emplace_back(l, *reinterpret_cast<const DWORD *>(p1));
}

class CallAnswers : public RcvTest {
protected:
  void SetUp() override {
    RcvTest::SetUp();
    for (auto &x : ext) x.line_state = 3;
    trk[0].line_state = 3;
    vext[0].line_state = 3;
    ext[0].lpfnEventProc = DialogEvent;
    std::lock_guard<std::mutex> g(g_dlgmu);
    g_notices.clear();
  }

  // The answer of code to the request on call h, with data (the key "nnn",
  // or other bytes) behind the data length byte.
  void Answer(const char *code, VTSP_CALLHNDL h, char result = '0', const char *pbxcode = "000",
              const char *data = nullptr, const char *port = "E001") {
    G_tsp_bastblp->tspRequestID = h;
    TakePbxsdrv();
    PutAnswer('r', code, port, h, result, pbxcode);
    if (data != nullptr) {
      size_t n = strlen(data);
      G_tsp_ercvbuff[18] = (BYTE)n;
      memcpy(G_tsp_ercvbuff + 19, data, n);
      G_tsp_ercvbuff[19 + n] = 0x03;
      G_tsp_ercvlen = (DWORD)(20 + n);
    }
    G_tsp_rcverrcode = 0;
    G_tsp_rcverrdetail = 0;
    last_rc = rcv_ProcessMessage();
  }

  VTSP_CALLHNDL MakeCallCall(DWORD tapiid) {
    VTSP_CALLHNDL h = MakeCall("E001", 12, tapiid);
    VTSP_CALLTBLENTRY *e = com_dtspCallEntry(h);
    e->dwOldCallStates = LINECALLSTATE_IDLE;
    e->dwCallStates = DRBTSP_MKCALL;
    memcpy(e->key_no, "000", 3);
    return h;
  }

  size_t Notices(DWORD notice) {
    std::lock_guard<std::mutex> g(g_dlgmu);
    size_t n = 0;
    for (auto &x : g_notices) n += x.second == notice;
    return n;
  }

  int last_rc = 0;
};

TEST_F(CallAnswers, MakeCallAnswerBeforeAnyEventCompletesAndKeepsTheKey) {
  ext[0].pbx_reqcntE = 1;
  VTSP_CALLHNDL h = MakeCallCall(0x41);
  Answer("MC", h, '0', "000", "007");
  EXPECT_EQ(last_rc, 0);
  VTSP_CALLTBLENTRY *e = com_dtspCallEntry(h);
  EXPECT_EQ(std::string(e->key_no, 3), "007");
  EXPECT_EQ(e->hdCall, (LONGLONG)(int32_t)h);
  EXPECT_EQ(e->dwRequestID, 0u);
  EXPECT_EQ(e->callreq_state, (DWORD)PBRQNONE);
  EXPECT_EQ(ext[0].pbx_reqcntE, 0);
  EXPECT_EQ(rec.Count(0x41), 1u);
  EXPECT_EQ(rec.Result(0x41), 0);

  // The same after the dial-tone event moved the call on: that event
  // completed the request; the key is still taken, no second completion.
  VTSP_CALLHNDL h2 = MakeCallCall(0x42);
  com_dtspCallEntry(h2)->dwCallStates = LINECALLSTATE_DIALTONE;
  Answer("3F", h2, '0', "000", "012");
  EXPECT_EQ(std::string(com_dtspCallEntry(h2)->key_no, 3), "012");
  EXPECT_EQ(rec.Count(0x42), 0u);
}

TEST_F(CallAnswers, FailedMakeCallFreesOnlyAnEntryTapiDoesNotHold) {
  G_tsp_bastblp->makecalldlgflg = 1;
  ext[0].htDlgInst = (HTAPIDIALOGINSTANCE)0x9000;
  VTSP_CALLHNDL h = MakeCallCall(0x51);
  Answer("MC", h, '1', "001");
  EXPECT_EQ(rec.Result(0x51), LINEERR_INVALADDRESS);
  EXPECT_EQ(com_dtspCallEntry(h)->hdCall, 0);  // freed
  EXPECT_EQ(Notices(VTSP_UIMSG_CALLFAIL), 1u);

  // An event came first: TAPI has the call, the entry stays; no completion.
  VTSP_CALLHNDL h2 = MakeCallCall(0x52);
  com_dtspCallEntry(h2)->dwOldCallStates = DRBTSP_MKCALL;
  com_dtspCallEntry(h2)->dwCallStates = LINECALLSTATE_DIALTONE;
  Answer("MC", h2, '1', "001");
  EXPECT_NE(com_dtspCallEntry(h2)->hdCall, 0);
  EXPECT_EQ(rec.Count(0x52), 0u);
  EXPECT_EQ(Notices(VTSP_UIMSG_CALLFAIL), 2u);

  // A trunk offering failed the request and left the entry idle, unknown to
  // TAPI: freed whatever the answer, not completed again.
  for (char result : {'0', '1'}) {
    VTSP_CALLHNDL h3 = MakeCallCall(0x53);
    com_dtspCallEntry(h3)->dwCallStates = LINECALLSTATE_IDLE;
    Answer("MC", h3, result, "001", "004");
    EXPECT_EQ(com_dtspCallEntry(h3)->hdCall, 0) << result;
    EXPECT_EQ(rec.Count(0x53), 0u);
  }
}

// TAPI holds the call a pickup or unpark handed it until it
// closes that call, even when the request fails: the entry keeps its handle
// until then, so the next call made on the line never comes under a handle
// TAPI still holds.
TEST_F(CallAnswers, FailedRequestKeepsTheCallTapiHoldsUntilItIsClosed) {
  struct Case {
    const char *code;
    DWORD pbrq;
    DWORD marker;
  } cases[] = {{"PK", 14, DRBTSP_PKUP}, {"UP", 26, DRBTSP_UPARK}};
  DWORD id = 0x900;
  for (const Case &k : cases) {
    VTSP_CALLHNDL h = MakeCall("E001", k.pbrq, ++id);
    VTSP_CALLTBLENTRY *e = com_dtspCallEntry(h);
    memcpy(e->key_no, "000", 3);
    e->dwOldCallStates = LINECALLSTATE_IDLE;
    e->dwCallStates = k.marker;
    e->htCall = 0x5000 + id;
    ext[0].pbx_reqcntE = 1;
    Answer(k.code, h, '1', "001");
    EXPECT_EQ(rec.Count(id), 1u) << k.code;
    EXPECT_NE(rec.Result(id), 0) << k.code;
    EXPECT_EQ(e->hdCall, (LONGLONG)(int32_t)h) << k.code;
    EXPECT_EQ(e->htCall, (LONGLONG)(0x5000 + id)) << k.code;
    EXPECT_EQ(e->dwCallStates, (DWORD)LINECALLSTATE_IDLE) << k.code;
    VTSP_CALLHNDL next = MakeCall("E001", 0, 0);
    EXPECT_NE(next, h) << k.code;
    com_callclear(com_dtspCallPage(&ext[0].call, 1), next & 0x3FF);
    com_callclear(com_dtspCallPage(&ext[0].call, 1), h & 0x3FF);
  }
}

TEST_F(CallAnswers, BadPbxInputIsLoggedAndChangesNothingItShouldNot) {
  G_tsp_bastblp->makecalldlgflg = 1;
  ext[0].htDlgInst = (HTAPIDIALOGINSTANCE)0x9000;
  // A state mismatch: 0x904, entry untouched, nothing completed.
  VTSP_CALLHNDL h = MakeCallCall(0x61);
  com_dtspCallEntry(h)->callreq_state = PBRQNONE + 2;
  Answer("MC", h, '0', "000", "009");
  EXPECT_EQ(last_rc, -1);
  EXPECT_EQ(G_tsp_rcverrcode, 0x0904u);
  EXPECT_EQ(com_dtspCallEntry(h)->dwRequestID, 0x61u);
  EXPECT_EQ(std::string(com_dtspCallEntry(h)->key_no, 3), "000");
  EXPECT_EQ(rec.Count(0x61), 0u);

  // Result byte "7": failed with 0x6009; no key, no freeing, no notice.
  VTSP_CALLHNDL h2 = MakeCallCall(0x62);
  Answer("MC", h2, '7', "000", "009");
  EXPECT_EQ(last_rc, -1);
  EXPECT_EQ(G_tsp_rcverrcode, (VTSP_ERRCODE)VTSP_ERR_RCV_RESULT);
  EXPECT_EQ(rec.Result(0x62), LINEERR_OPERATIONFAILED);
  EXPECT_NE(com_dtspCallEntry(h2)->hdCall, 0);
  EXPECT_EQ(std::string(com_dtspCallEntry(h2)->key_no, 3), "000");
  EXPECT_EQ(Notices(VTSP_UIMSG_CALLFAIL), 0u);

  // A PBX code the request does not map: failed, 0x600A with the code.
  VTSP_CALLHNDL h3 = MakeCallCall(0x63);
  Answer("MC", h3, '1', "002");
  EXPECT_EQ(G_tsp_rcverrcode, (VTSP_ERRCODE)VTSP_ERR_RCV_PBXCODE);
  EXPECT_EQ(G_tsp_rcverrdetail, 2u);
  EXPECT_EQ(rec.Result(0x63), LINEERR_OPERATIONFAILED);

  // Key data of fewer than three bytes: no key.
  VTSP_CALLHNDL h4 = MakeCall("E001", 3, 0x64);
  memcpy(com_dtspCallEntry(h4)->key_no, "005", 3);
  Answer("AN", h4, '0', "000", "12");
  EXPECT_EQ(std::string(com_dtspCallEntry(h4)->key_no, 3), "005");
  EXPECT_EQ(rec.Result(0x64), 0);
}

TEST_F(CallAnswers, EachAnswerEndsItsOwnRequest) {
  G_tsp_bastblp->makecalldlgflg = 1;
  ext[0].htDlgInst = (HTAPIDIALOGINSTANCE)0x9000;
  struct Case {
    const char *code;
    DWORD pbrq;
    char result;
    const char *pbxcode;
    LONG lresult;
    bool keeps_key;  // the answer's key is stored
    bool freed;      // the entry is freed
    VTSP_ERRCODE err;
  } cases[] = {
      {"AN", 3, '0', "000", 0, true, false, 0},
      {"DR", 9, '0', "000", 0, false, false, 0},
      {"DR", 9, '1', "255", LINEERR_OPERATIONUNAVAIL, false, false, 0},
      {"HL", 11, '0', "000", 0, false, false, 0},
      {"UH", 25, '0', "000", 0, false, false, 0},
      {"SH", 23, '0', "000", 0, false, false, 0},
      {"SC", 19, '1', "254", LINEERR_OPERATIONFAILED, false, false, 0},
      {"RD", 16, '0', "000", 0, false, false, 0},
      {"DL", 8, '0', "000", 0, true, false, 0},
      {"DL", 8, '1', "001", LINEERR_INVALADDRESS, false, false, 0},
      {"AC", 2, '1', "001", LINEERR_CONFERENCEFULL, false, false, 0},
      {"RF", 18, '0', "000", 0, false, false, 0},
      {"SU", 20, '1', "001", LINEERR_OPERATIONFAILED, false, false, VTSP_ERR_RCV_PBXCODE},
      {"PK", 14, '0', "000", 0, true, false, 0},
      {"PK", 14, '1', "003", LINEERR_OPERATIONFAILED, false, true, 0},
      {"PK", 14, '1', "002", LINEERR_INVALGROUPID, false, true, 0},
      {"UP", 26, '1', "001", LINEERR_INVALADDRESSID, false, true, 0},
      {"UP", 26, '0', "000", 0, true, false, 0},
  };
  DWORD id = 0x700;
  for (const Case &k : cases) {
    VTSP_CALLHNDL h = MakeCall("E001", k.pbrq, ++id);
    memcpy(com_dtspCallEntry(h)->key_no, "000", 3);
    // A pickup's or unpark's call as its request made it: still marked.
    if (k.pbrq == 14) com_dtspCallEntry(h)->dwCallStates = DRBTSP_PKUP;
    if (k.pbrq == 26) com_dtspCallEntry(h)->dwCallStates = DRBTSP_UPARK;
    ext[0].pbx_reqcntE = 1;
    Answer(k.code, h, k.result, k.pbxcode, "021");
    std::string what = std::string(k.code) + " " + k.result + k.pbxcode;
    EXPECT_EQ(rec.Count(id), 1u) << what;
    EXPECT_EQ(rec.Result(id), k.lresult) << what;
    EXPECT_EQ(G_tsp_rcverrcode, k.err) << what;
    EXPECT_EQ(ext[0].pbx_reqcntE, 0) << what;
    VTSP_CALLTBLENTRY *e = com_dtspCallEntry(h);
    EXPECT_EQ(e->hdCall == 0, k.freed) << what;
    if (!k.freed) {
      EXPECT_EQ(std::string(e->key_no, 3), k.keeps_key ? "021" : "000") << what;
      com_callclear(com_dtspCallPage(&ext[0].call, 1), h & 0x3FF);
    }
  }
  EXPECT_EQ(Notices(VTSP_UIMSG_CALLFAIL), 1u);  // the failed dial
}

TEST_F(CallAnswers, ParkAnswerFillsOnlyTheRoomTheBufferHas) {
  struct Case {
    DWORD total;
    const char *data;
    DWORD needed, used;
    std::u16string text;
  } cases[] = {
      {24, "12", 30, 0, u""},
      {30, "12", 30, 30, u"12"},
      {64, "7", 30, 30, u"7"},
      {64, "345", 30, 30, u"34"},  // nothing past the two characters' 6 bytes
  };
  DWORD id = 0x800;
  for (const Case &k : cases) {
    std::vector<BYTE> buf(k.total + 8, 0xEE);
    auto *v = reinterpret_cast<LPVARSTRING>(buf.data());
    memset(buf.data(), 0, 24);
    v->dwTotalSize = k.total;
    VTSP_CALLHNDL h = MakeCall("E001", 13, ++id);
    com_dtspCallEntry(h)->lpNonDirAddress = v;
    Answer("PR", h, '0', "000", k.data);
    EXPECT_EQ(rec.Result(id), 0);
    EXPECT_EQ(v->dwNeededSize, k.needed) << k.data;
    EXPECT_EQ(v->dwUsedSize, k.used) << k.data;
    if (k.used != 0) {
      EXPECT_EQ(v->dwStringFormat, (DWORD)STRINGFORMAT_UNICODE);
      std::u16string got(reinterpret_cast<const char16_t *>(buf.data() + 24));
      EXPECT_EQ(got, k.text);
      EXPECT_EQ(buf[30], 0xEE);  // the byte after the 6 string bytes
    }
    com_callclear(com_dtspCallPage(&ext[0].call, 1), h & 0x3FF);
  }
  // A failed park forgets the buffer without touching it.
  BYTE untouched[32] = {};
  VTSP_CALLHNDL h = MakeCall("E001", 13, 0x8FF);
  com_dtspCallEntry(h)->lpNonDirAddress = reinterpret_cast<LPVARSTRING>(untouched);
  Answer("PR", h, '1', "001");
  EXPECT_EQ(rec.Result(0x8FF), LINEERR_RESOURCEUNAVAIL);
  EXPECT_EQ(com_dtspCallEntry(h)->lpNonDirAddress, nullptr);
  EXPECT_EQ(untouched[0], 0);
}

// TAPI's close of a call failed its request while the PBX had it: the
// answer finds the call waiting for nothing and completes nothing, but the
// request still counted on its line until now, as its time-out would have
// counted it down.
TEST_F(CallAnswers, AnAnswerToARequestTheCallsCloseEndedLowersTheLineCount) {
  struct Case {
    const char *code;
    DWORD pbrq;
  } cases[] = {
      {"AN", 3}, {"HL", 11}, {"GP", 27}, {"32", 54}, {"ST", 22}, {"CF", 21}, {"CC", 5},
  };
  DWORD id = 0xA00;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.code);
    VTSP_CALLHNDL h = MakeCall("E001", k.pbrq, ++id);
    VTSP_CALLTBLENTRY *e = com_dtspCallEntry(h);
    // What the close leaves: no request on the call, TAPI told once.
    e->callreq_state = PBRQNONE;
    e->dwRequestID = 0;
    ext[0].pbx_reqcntE = 1;
    Answer(k.code, h, '0');
    EXPECT_EQ(last_rc, -1);
    EXPECT_EQ(rec.Count(id), 0u) << "TAPI's close had completed it";
    EXPECT_EQ(ext[0].pbx_reqcntE, 0) << "the line counts a request nobody will answer";
    EXPECT_TRUE(PbxsdrvFree(0));
    com_callclear(com_dtspCallPage(&ext[0].call, 1), h & 0x3FF);
  }
}

TEST_F(CallAnswers, ForwardAnswerUsesOnlyLinesThatExist) {
  vext[0].pbx_reqcntV = 1;
  G_tsp_bastblp->tspRequestID = 0x91;
  TakePbxsdrv();
  PutAnswer('r', "FR", "E003", 0x91, '1', "001");  // E003: the virtual extension
  EXPECT_EQ(rcv_ProcessMessage(), 0);
  EXPECT_EQ(rec.Result(0x91), LINEERR_INVALADDRESSID);
  EXPECT_EQ(vext[0].pbx_reqcntV, 0);
  EXPECT_TRUE(PbxsdrvFree(0));

  // A port that names no line still ends TAPI's request, failed: nothing
  // else would, and the request would stay open for good.
  DWORD id = 0x92;
  for (const char *port : {"E004", "T002", "E000", "X001"}) {
    G_tsp_bastblp->tspRequestID = ++id;
    TakePbxsdrv();
    PutAnswer('r', "FR", port, id);
    G_tsp_rcverrcode = 0;
    EXPECT_EQ(rcv_ProcessMessage(), -1) << port;
    EXPECT_NE(G_tsp_rcverrcode, 0u) << port;
    EXPECT_EQ(rec.Count(id), 1u) << port;
    EXPECT_EQ(rec.Result(id), LINEERR_OPERATIONFAILED) << port;
    EXPECT_TRUE(PbxsdrvFree(0)) << port;
  }
}

} // namespace

// A call the PBX ended (transferred away) while a request on it waited,
// kept DISCONNECTED for TAPI's drop, on a line TAPI has closed: the close
// ended TAPI's side, and the answer, which a closed line does not take, is
// the last the provider hears of the call. It goes with that answer; kept,
// it stayed in use for good. A call still going on keeps its request.
TEST_F(CallAnswers, AnswerOnAClosedLineEndsTheCallKeptForADropTapiCannotSend) {
  struct Case {
    const char *port;
    VTSP_CALLCHAIN *chain;
    DWORD *line_state;
    const char *code;
    DWORD pbrq;
  } cases[] = {{"E001", &ext[0].call, &ext[0].line_state, "HL", 11},
               {"E003", &vext[0].call, &vext[0].line_state, "HL", 11},
               {"E003", &vext[0].call, &vext[0].line_state, "DR", 9},
               {"T001", &trk[0].call, &trk[0].line_state, "UH", 25}};
  DWORD id = 0xB00;
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.port) + " " + k.code);
    *k.line_state = 1;
    VTSP_CALLHNDL kept = MakeCall(k.port, k.pbrq, ++id);
    VTSP_CALLTBLENTRY *e = com_dtspCallEntry(kept);
    e->callreq_state = k.pbrq | VTSP_PBRQ_DONE;  // as the line's close leaves it
    e->dwCallStates = LINECALLSTATE_DISCONNECTED;
    e->released_at_pbx = 1;
    Answer(k.code, kept, '0', "000", nullptr, k.port);
    EXPECT_EQ(last_rc, 0);
    EXPECT_EQ(rec.Count(id), 0u);
    EXPECT_EQ(e->hdCall, 0) << "left in use with nothing to end it";
    VTSP_CALLHNDL going = MakeCall(k.port, k.pbrq | VTSP_PBRQ_DONE, ++id);
    e = com_dtspCallEntry(going);
    Answer(k.code, going, '0', "000", nullptr, k.port);
    EXPECT_EQ(last_rc, 0);
    EXPECT_EQ(e->hdCall, (LONGLONG)(int32_t)going);
    EXPECT_EQ(e->callreq_state, k.pbrq | VTSP_PBRQ_DONE);
    EXPECT_EQ(rec.Count(id), 0u);
    com_callclear(k.chain->calltblp, going & 0x3FF);
    *k.line_state = 3;
  }
}
