// The answers to the transfer, conference and completion requests through
// the receive dispatch: the request ended on every linked call, the calls a
// refused request made freed (only while the request's marker is on them),
// one completion per request when an event overtook the answer, the
// transferred calls reported gone, the related-call-ID rows of a refused
// blind transfer, and the completion table.
#include "rcv_fixture.h"

#include "transfer_calls.h"

#include <atomic>
#include <thread>
#include "vtsp_calltables.h"

using namespace rcvtest;

namespace {

std::mutex g_mu;
std::vector<std::pair<HTAPICALL, DWORD>> g_states;  // call, LINE_CALLSTATE state

void CALLBACK StateEvent(HTAPILINE, HTAPICALL c, DWORD msg, DWORD_PTR p1, DWORD_PTR, DWORD_PTR) {
  if (msg != LINE_CALLSTATE) return;
  std::lock_guard<std::mutex> g(g_mu);
  g_states.emplace_back(c, (DWORD)p1);
}

class TransferAnswers : public RcvTest {
 protected:
  std::vector<VTSP_CMPTBL> cmp = std::vector<VTSP_CMPTBL>(4);

  void SetUp() override {
    RcvTest::SetUp();
    for (auto &x : ext) x.line_state = 3, x.lpfnEventProc = StateEvent;
    G_tsp_bastblp->MessageWaitingMAX = 2;
    G_tsp_cmptblp = cmp.data();
    std::lock_guard<std::mutex> g(g_mu);
    g_states.clear();
  }
  void TearDown() override {
    G_tsp_cmptblp = nullptr;
    RcvTest::TearDown();
  }
  void Answer(const char *code, DWORD reqid, char result = '0', const char *pbxcode = "000",
              const char *port = "E001") {
    G_tsp_bastblp->tspRequestID = reqid;
    TakePbxsdrv();
    PutAnswer('r', code, port, reqid, result, pbxcode);
    G_tsp_rcverrcode = 0;
    G_tsp_rcverrdetail = 0;
    last_rc = rcv_ProcessMessage();
  }
  // A call the request made: its marker and the request's kind and ID.
  VTSP_CALLHNDL Made(DWORD pbrq, DWORD tapiid, DWORD marker, LONGLONG ht = 0) {
    VTSP_CALLHNDL h = MakeCall("E001", pbrq, tapiid);
    VTSP_CALLTBLENTRY *e = com_dtspCallEntry(h);
    e->dwCallStates = marker;
    e->htCall = ht;
    memcpy(e->myportno, "E001", 4);
    return h;
  }
  static VTSP_CALLTBLENTRY *E(VTSP_CALLHNDL h) { return com_dtspCallEntry(h); }
  static bool Freed(VTSP_CALLHNDL h) { return E(h)->hdCall == 0; }
  std::vector<std::pair<HTAPICALL, DWORD>> States() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_states;
  }
  int last_rc = 0;
};

TEST_F(TransferAnswers, SetupTransferEndsTheRequestOnBothCalls) {
  for (const char *code : {"ST", "3D"}) {
    const DWORD pbrq = code[0] == 'S' ? 22 : 59;
    ext[0].pbx_reqcntE = 1;
    VTSP_CALLHNDL h = Made(pbrq, 0x11, LINECALLSTATE_CONNECTED);
    VTSP_CALLHNDL n = Made(pbrq, 0x11, DRBTSP_CONSULT);
    E(h)->hdConsultCall = (LONG)n;
    Answer(code, h);
    EXPECT_EQ(last_rc, 0) << code;
    EXPECT_EQ(rec.Count(0x11), 1u) << code;
    EXPECT_EQ(rec.Result(0x11), 0) << code;
    EXPECT_EQ(E(n)->dwRequestID, 0u) << code;
    EXPECT_EQ(E(n)->callreq_state, (DWORD)PBRQNONE) << code;
    EXPECT_EQ(E(h)->hdConsultCall, (LONGLONG)(LONG)n) << code;  // kept for the complete request
    EXPECT_EQ(ext[0].pbx_reqcntE, 0) << code;
    rec.completions.clear();

    // Refused: the consultation call goes, and the link with it.
    E(h)->dwRequestID = 0x12;
    E(h)->callreq_state = pbrq;
    E(n)->dwRequestID = 0x12;
    E(n)->callreq_state = pbrq;
    Answer(code, h, '1', "254");
    EXPECT_EQ(rec.Result(0x12), LINEERR_OPERATIONFAILED) << code;
    EXPECT_TRUE(Freed(n)) << code;
    EXPECT_EQ(E(h)->hdConsultCall, 0) << code;
    com_callclear(com_dtspCallPage(&ext[0].call, 1), h & 0x3FF);
    rec.completions.clear();
  }
}

TEST_F(TransferAnswers, RefusedSetupFreesOnlyCallsStillMarked) {
  // Set up from nothing: the request named the conference call.
  VTSP_CALLHNDL x = Made(21, 0x21, DRBTSP_CONF);
  VTSP_CALLHNDL n = Made(21, 0x21, DRBTSP_CONSULT);
  E(x)->hdConsultCall = (LONG)n;
  Answer("CF", x, '1', "001");
  EXPECT_EQ(rec.Result(0x21), LINEERR_CONFERENCEFULL);
  EXPECT_TRUE(Freed(x));
  EXPECT_TRUE(Freed(n));

  // From a call: the call stays; a consultation call an event already
  // named (TAPI holds it) stays too.
  VTSP_CALLHNDL h = Made(21, 0x22, LINECALLSTATE_CONNECTED);
  x = Made(21, 0x22, DRBTSP_CONF);
  n = Made(21, 0x22, LINECALLSTATE_DIALTONE);
  E(h)->hdConsultCall = (LONG)n;
  E(h)->hdConfCall = (LONG)x;
  Answer("CF", h, '1', "001");
  EXPECT_EQ(rec.Result(0x22), LINEERR_CONFERENCEFULL);
  EXPECT_FALSE(Freed(h));
  EXPECT_TRUE(Freed(x));
  EXPECT_FALSE(Freed(n));
  EXPECT_EQ(E(n)->dwRequestID, 0u);
  EXPECT_EQ(E(h)->hdConfCall, 0);
}

// TAPI closed the call a set-up was made on while the PBX had the set-up:
// the close failed the request and marked it done on the calls it made.
// A refusal then ends those calls, which no event will name; an acceptance
// leaves them to the events that will.
TEST_F(TransferAnswers, AnswerOfASetupTapiEndedEndsItsCallsOnlyWhenRefused) {
  struct Case {
    const char *code;
    DWORD pbrq;
    char result;
  };
  const Case cases[] = {{"ST", 22, '1'}, {"PC", 15, '1'}, {"CF", 21, '1'}, {"ST", 22, '0'}, {"CF", 21, '0'}};
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.code) + k.result);
    const bool refused = k.result == '1';
    ext[0].pbx_reqcntE = 1;
    VTSP_CALLHNDL h = Made(PBRQNONE, 0, LINECALLSTATE_CONNECTED);
    VTSP_CALLHNDL n = Made(k.pbrq | VTSP_PBRQ_DONE, 0x31, DRBTSP_CONSULT, 0x501);
    VTSP_CALLHNDL x = k.pbrq == 21 ? Made(k.pbrq | VTSP_PBRQ_DONE, 0x31, DRBTSP_CONF, 0x502) : 0;
    E(h)->hdConsultCall = (LONG)n;
    E(h)->hdConfCall = (LONG)x;
    Answer(k.code, h, k.result, "254");
    EXPECT_EQ(rec.Count(0x31), 0u);  // TAPI had its result from the close
    EXPECT_EQ(ext[0].pbx_reqcntE, 0);
    for (VTSP_CALLHNDL m : {n, x}) {
      if (m == 0) continue;
      // TAPI holds the calls: ended, they stay IDLE until it closes them.
      EXPECT_FALSE(Freed(m));
      EXPECT_EQ(E(m)->dwCallStates == LINECALLSTATE_IDLE, refused) << std::hex << E(m)->dwCallStates;
    }
    EXPECT_EQ(E(h)->hdConsultCall == 0 && E(h)->hdConfCall == 0, refused);
    for (VTSP_CALLHNDL m : {h, n, x})
      if (m != 0) com_callclear(com_dtspCallPage(&ext[0].call, 1), m & 0x3FF);
    rec.completions.clear();
  }
}

TEST_F(TransferAnswers, ConferenceCompletesOnceWhateverCameFirst) {
  // The dial tone moved the conference call on before the answer: the
  // answer still completes (the marker is gone, the request is not done).
  VTSP_CALLHNDL h = Made(7, 0x31, LINECALLSTATE_ONHOLD);
  VTSP_CALLHNDL x = Made(7, 0x31, LINECALLSTATE_DIALTONE);
  E(h)->hdConfCall = (LONG)x;
  ext[0].pbx_reqcntE = 2;
  Answer("CN", h);
  EXPECT_EQ(rec.Count(0x31), 1u);
  EXPECT_EQ(E(x)->dwRequestID, 0u);
  EXPECT_EQ(ext[0].pbx_reqcntE, 1);

  // An event completed it first: the answer drops the count only.
  h = Made(7, 0x32, LINECALLSTATE_ONHOLD);
  x = Made(7, 0x32, DRBTSP_CONF);
  E(h)->hdConfCall = (LONG)x;
  VTSP_EVLINE L;
  ASSERT_TRUE(rcv_evt_Line(VTSP_EXTK_EXT, 0, &L));
  rcv_xfer_CompleteOnce(L, 0x32, 0);
  rcv_xfer_CompleteOnce(L, 0x32, 0);
  EXPECT_EQ(rec.Count(0x32), 1u);
  Answer("CN", h);
  EXPECT_EQ(rec.Count(0x32), 1u);
  EXPECT_EQ(ext[0].pbx_reqcntE, 0);
  EXPECT_EQ(E(x)->callreq_state, (DWORD)PBRQNONE);

  // Refused: the conference call and every link to it go.
  h = Made(7, 0x33, LINECALLSTATE_ONHOLD);
  VTSP_CALLHNDL n = Made(PBRQNONE, 0, LINECALLSTATE_CONNECTED);
  x = Made(7, 0x33, DRBTSP_CONF);
  E(h)->hdConfCall = E(n)->hdConfCall = (LONG)x;
  Answer("CN", h, '1', "001");
  EXPECT_EQ(rec.Result(0x33), LINEERR_CONFERENCEFULL);
  EXPECT_TRUE(Freed(x));
  EXPECT_EQ(E(h)->hdConfCall, 0);
  EXPECT_EQ(E(n)->hdConfCall, 0);
}

TEST_F(TransferAnswers, CompletedTransferReportsBothCallsGone) {
  G_tsp_bastblp->brigeMode = 0;
  VTSP_CALLHNDL h = Made(6, 0x41, LINECALLSTATE_ONHOLDPENDTRANSFER, 0x501);
  VTSP_CALLHNDL n = Made(PBRQNONE, 0, LINECALLSTATE_RINGBACK, 0x502);
  E(h)->hdConsultCall = (LONG)n;
  Answer("CT", h);
  EXPECT_EQ(rec.Result(0x41), 0);
  using S = std::pair<HTAPICALL, DWORD>;
  EXPECT_EQ(States(), (std::vector<S>{{(HTAPICALL)0x501, LINECALLSTATE_DISCONNECTED},
                                      {(HTAPICALL)0x501, LINECALLSTATE_IDLE},
                                      {(HTAPICALL)0x502, LINECALLSTATE_DISCONNECTED},
                                      {(HTAPICALL)0x502, LINECALLSTATE_IDLE}}));
  EXPECT_EQ(E(h)->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
  EXPECT_EQ(E(n)->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
  EXPECT_EQ(E(h)->hdConsultCall, 0);

  // Refused: no states, the link goes.
  h = Made(6, 0x42, LINECALLSTATE_ONHOLDPENDTRANSFER, 0x503);
  n = Made(PBRQNONE, 0, LINECALLSTATE_RINGBACK, 0x504);
  E(h)->hdConsultCall = (LONG)n;
  Answer("CT", h, '1', "254");
  EXPECT_EQ(rec.Result(0x42), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(States().size(), 4u);
  EXPECT_EQ(E(n)->dwCallStates, (DWORD)LINECALLSTATE_RINGBACK);

  // A line closed meanwhile takes no answer: nothing is reported.
  ext[0].line_state = 1;
  h = Made(6, 0x43, LINECALLSTATE_ONHOLDPENDTRANSFER, 0x505);
  Answer("CT", h);
  EXPECT_EQ(States().size(), 4u);
  EXPECT_EQ(rec.Count(0x43), 0u);
  ext[0].line_state = 3;
}

TEST_F(TransferAnswers, ALinkNamingNoCallEndsTheRequestFailed) {
  for (const char *code : {"CT", "CN", "CF", "ST", "PC"}) {
    const DWORD pbrq = std::string(code) == "CT" ? 6 : std::string(code) == "CN" ? 7 : std::string(code) == "CF" ? 21
                       : std::string(code) == "ST" ? 22 : 15;
    ext[0].pbx_reqcntE = 1;
    VTSP_CALLHNDL h = Made(pbrq, 0x51, LINECALLSTATE_CONNECTED);
    // A handle of another line and a handle of a free entry.
    E(h)->hdConsultCall = (LONG)MakeCall("E002", PBRQNONE, 0);
    E(h)->hdConfCall = E(h)->hdConsultCall;
    Answer(code, h);
    EXPECT_NE(last_rc, 0) << code;
    EXPECT_EQ(rec.Count(0x51), 1u) << code;
    EXPECT_EQ(rec.Result(0x51), LINEERR_OPERATIONFAILED) << code;
    EXPECT_EQ(ext[0].pbx_reqcntE, 0) << code;
    rec.completions.clear();
  }
}

TEST_F(TransferAnswers, RefusedBlindTransferLeavesTheRelatedIds) {
  G_tsp_relcallidcnt = 0;
  ext[0].pbx_reqcntE = 1;
  VTSP_CALLHNDL h = Made(4, 0x61, LINECALLSTATE_CONNECTED);
  memcpy(E(h)->dsportno, "E002", 5);
  VTSP_CALLHNDL far = MakeCall("E002", PBRQNONE, 0);
  memcpy(E(far)->myportno, "E002", 5);
  memcpy(E(far)->dsportno, "E001", 5);
  memcpy(E(far)->key_no, "000", 3);
  DWORD rel = rcv_NewRelatedCallID();
  ASSERT_NE(rel, 0u);
  auto page = [](VTSP_CALLHNDL c) { return com_dtspCallPage(com_dtspLineChain(c >> 29 == 1 ? 'E' : 'T', (c >> 20) & 0x1FF), 1); };
  ASSERT_EQ(rcv_InsertRelatedCallIDTBL(page(h), h & 0x3FF, rel), 0);
  ASSERT_EQ(rcv_InsertRelatedCallIDTBL(page(far), far & 0x3FF, rel), 0);
  E(h)->dwRelatedCallID = E(far)->dwRelatedCallID = rel;
  ASSERT_EQ(rcv_SearchRelatedIDTable_Port("E001", rel), 0);
  Answer("BT", h, '1', "001");
  EXPECT_EQ(rec.Result(0x61), LINEERR_ADDRESSBLOCKED);
  EXPECT_NE(rcv_SearchRelatedIDTable_Port("E001", rel), 0);
  EXPECT_NE(rcv_SearchRelatedIDTable_Port("E002", rel), 0);
  EXPECT_EQ(ext[0].pbx_reqcntE, 0);
}

TEST_F(TransferAnswers, CompletionAnswersKeepTheTable) {
  // Registered callback waiting for its answer.
  VTSP_CALLHNDL h = Made(5, 0x71, LINECALLSTATE_BUSY);
  cmp[0] = {1, 0x71, 0, '0', "E002"};
  ext[0].cmp_reqid = 1;
  ext[0].pbx_reqcntE = 1;
  Answer("CC", h);
  EXPECT_EQ(rec.Result(0x71), 0);
  EXPECT_EQ(cmp[0].dwCompletionID, 1u);
  EXPECT_EQ(cmp[0].dwRequestID, 0u);
  EXPECT_EQ(ext[0].pbx_reqcntE, 0);

  // Refused camp-on: the entry and the extension's pending ID go.
  h = Made(5, 0x72, LINECALLSTATE_BUSY);
  cmp[1] = {2, 0x72, 0, '1', "E002"};
  ext[0].cmp_reqid = 2;
  Answer("CC", h, '1', "002");
  EXPECT_EQ(rec.Result(0x72), LINEERR_COMPLETIONOVERRUN);
  EXPECT_EQ(cmp[1].dwCompletionID, 0u);
  EXPECT_EQ(ext[0].cmp_reqid, 0u);

  // Completed already by the completion's end: the answer completes nothing.
  h = Made(5 | VTSP_PBRQ_DONE, 0x73, LINECALLSTATE_BUSY);
  Answer("CC", h);
  EXPECT_EQ(rec.Count(0x73), 0u);
  EXPECT_EQ(E(h)->callreq_state, (DWORD)PBRQNONE);

  // The cancel's answer completes the stored request once.
  cmp[2] = {3, 0x74, 0, '3', "E002"};
  Answer("UC", 3);
  EXPECT_EQ(rec.Result(0x74), 0);
  EXPECT_EQ(cmp[2].dwRequestID, 0xFFFFFFFFu);
  Answer("UC", 3);
  EXPECT_EQ(rec.Count(0x74), 1u);
  // IDs out of the table or of a free entry are logged, nothing completed.
  for (DWORD id : {5u, 7u, 2u}) {
    Answer("UC", id);
    EXPECT_NE(last_rc, 0) << id;
  }
  EXPECT_EQ(rec.completions.size(), 3u);

  // "COMPTBL" was given back by every answer.
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_ShiteiSemLock(VTSP_LOCK_COMPTBL, "", 0, &c, &d), 0);
  com_ShiteiSemUnLock(VTSP_LOCK_COMPTBL, "", &c, &d);
}

// The complete and uncomplete requests take "COMPTBL" and then the line's
// lock; the completion answer, running at the same time on the receive
// thread, takes them in the same order: many rounds end, none waits for ever.
TEST_F(TransferAnswers, CompletionAnswerAndRequestsTakeTheLocksInOneOrder) {
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::atomic<bool> stuck{false};
  std::atomic<bool> ended{false};
  std::thread requests([&] {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    while (!stop) {
      if (com_ShiteiSemLock(VTSP_LOCK_COMPTBL, "", 5000, &c, &d) != 0) break;
      bool line = com_ShiteiSemLock(VTSP_LOCK_LINE, "E001", 5000, &c, &d) == 0;
      if (line) com_ShiteiSemUnLock(VTSP_LOCK_LINE, "E001", &c, &d);
      com_ShiteiSemUnLock(VTSP_LOCK_COMPTBL, "", &c, &d);
      if (!line) {
        stuck = true;  // the answer held the line and waited for the table
        break;
      }
      rounds++;
    }
    ended = true;
  });
  // On a busy machine the answers could all be done before the requests'
  // thread first ran, and nothing would have met: start once it goes round.
  while (rounds.load() == 0 && !ended.load()) std::this_thread::yield();
  for (int i = 0; i < 200; i++) {
    VTSP_CALLHNDL h = Made(5, 0x1000 + i, LINECALLSTATE_BUSY);
    cmp[0] = {1, (DWORD)(0x1000 + i), 0, '3', "E002"};
    Answer("CC", h);
    ASSERT_EQ(last_rc, 0) << i;
    com_callclear(com_dtspCallPage(&ext[0].call, 1), h & 0x3FF);
  }
  stop = true;
  requests.join();
  EXPECT_FALSE(stuck.load());
  EXPECT_GT(rounds.load(), 0);
  EXPECT_EQ(rec.completions.size(), 200u);
}

} // namespace
