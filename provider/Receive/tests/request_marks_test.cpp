// A transfer or conference request marks every call it concerns with its ID
// (the call it was made on, the consultation and conference calls it made).
// Whatever ends it -- its answer, its time-out -- ends it on each of them,
// even when an event moved a call on or took the link to it away meanwhile:
// a call left marked would have the request failed a second time by the
// next clean-up (a link recovery's clear of the call table, TAPI's close of
// the call).
#include "rcv_fixture.h"

#include "request_timeout.h"
#include "transfer_calls.h"
#include "vtsp_calltables.h"

using namespace rcvtest;

namespace {

constexpr DWORD kSetupConference = 21, kSetupTransfer = 22, kPrepareAdd = 15;

class RequestMarks : public RcvTest {
 protected:
  void SetUp() override {
    RcvTest::SetUp();
    for (auto &x : ext) x.line_state = 3;
  }
  // A call on E001 marked by request 0x61 of kind pbrq, in the given state.
  VTSP_CALLHNDL Marked(DWORD pbrq, DWORD state) {
    VTSP_CALLHNDL h = MakeCall("E001", pbrq, 0x61);
    VTSP_CALLTBLENTRY *e = com_dtspCallEntry(h);
    e->dwCallStates = state;
    e->htCall = 0x700 + (h & 0x3FF);
    memcpy(e->myportno, "E001", 4);
    return h;
  }
  static VTSP_CALLTBLENTRY *E(VTSP_CALLHNDL h) { return com_dtspCallEntry(h); }
  void Answer(const char *code, VTSP_CALLHNDL h) {
    G_tsp_bastblp->tspRequestID = h;
    TakePbxsdrv();
    PutAnswer('r', code, "E001", h, '0', "000");
    G_tsp_rcverrcode = 0;
    rcv_ProcessMessage();
  }
  void TimeOut(const char *code, VTSP_CALLHNDL h) {
    VTSP_BASTBL *b = G_tsp_bastblp;
    b->tspRequestID = h;
    memcpy(b->req_code, code, 2);
    memcpy(b->req_port, "E001", 4);
    G_tsp_rcverrcode = 0;
    rcv_Event_TimeOut();
  }
  // The link recovery's clear of the line's call table.
  static void RecoveryClear() {
    VTSP_CALLCHAIN *c = com_dtspLineChain('E', 0);
    com_CalltableClear(nullptr, nullptr, c->calltbl_num, c->calltblp);
  }
};

TEST_F(RequestMarks, EveryMarkedCallIsReleasedByWhatEndsTheRequest) {
  struct Case {
    const char *what;
    const char *code;
    DWORD pbrq;
    bool timeout;
    // The states of the request's own call and the calls it made when it
    // ends, and whether the own call still links to each.
    DWORD own, consult, conf;
    bool consult_linked, conf_linked;
  } cases[] = {
      // The time-out ends the calls still carrying their markers; calls an
      // event confirmed stay, but not with the request on them.
      {"setup transfer timed out after the dial tone", "ST", kSetupTransfer, true, LINECALLSTATE_ONHOLDPENDTRANSFER,
       LINECALLSTATE_DIALTONE, 0, true, false},
      {"prepare add timed out after the dial tone", "PC", kPrepareAdd, true, LINECALLSTATE_ONHOLDPENDCONF,
       LINECALLSTATE_DIALTONE, 0, true, false},
      {"setup conference timed out after its event", "CF", kSetupConference, true, LINECALLSTATE_CONFERENCED,
       LINECALLSTATE_DIALTONE, LINECALLSTATE_ONHOLDPENDCONF, true, true},
      {"setup conference timed out, conference link gone", "CF", kSetupConference, true,
       LINECALLSTATE_CONFERENCED, LINECALLSTATE_DIALTONE, LINECALLSTATE_ONHOLDPENDCONF, true, false},
      // The answer: a connect event of the conferenced call took its link
      // to the conference call before the answer came.
      {"setup conference answered, conference link gone", "CF", kSetupConference, false,
       LINECALLSTATE_CONFERENCED, LINECALLSTATE_DIALTONE, LINECALLSTATE_ONHOLDPENDCONF, true, false},
      {"setup conference answered, both links gone", "CF", kSetupConference, false, LINECALLSTATE_CONFERENCED,
       LINECALLSTATE_DIALTONE, LINECALLSTATE_ONHOLDPENDCONF, false, false},
      {"setup transfer answered, link gone", "ST", kSetupTransfer, false, LINECALLSTATE_ONHOLDPENDTRANSFER,
       LINECALLSTATE_DIALTONE, 0, false, false},
  };
  for (const Case &k : cases) {
    rec.completions.clear();
    ext[0].pbx_reqcntE = 1;
    VTSP_CALLHNDL own = Marked(k.pbrq, k.own);
    VTSP_CALLHNDL consult = Marked(k.pbrq, k.consult);
    VTSP_CALLHNDL conf = k.conf != 0 ? Marked(k.pbrq, k.conf) : 0;
    if (k.consult_linked) E(own)->hdConsultCall = (LONG)consult;
    if (k.conf_linked) E(own)->hdConfCall = (LONG)conf;
    if (k.timeout) TimeOut(k.code, own);
    else Answer(k.code, own);
    ASSERT_EQ(rec.Count(0x61), 1u) << k.what;
    EXPECT_EQ(ext[0].pbx_reqcntE, 0) << k.what;
    for (VTSP_CALLHNDL h : {own, consult, conf}) {
      if (h == 0) continue;
      EXPECT_EQ(E(h)->dwRequestID, 0u) << k.what;
      EXPECT_EQ(E(h)->callreq_state, (DWORD)PBRQNONE) << k.what;
    }
    RecoveryClear();
    EXPECT_EQ(rec.Count(0x61), 1u) << k.what;
    for (VTSP_CALLHNDL h : {own, consult, conf})
      if (h != 0) com_callclear(com_dtspLineChain('E', 0)->calltblp, h & 0x3FF);
  }
}

// A request TAPI made on a call the transfer request made (a drop of the
// consultation call) carries its own ID and waits for its own answer.
TEST_F(RequestMarks, AnotherRequestOnAMadeCallWaitsForItsOwnAnswer) {
  for (bool timeout : {false, true}) {
    rec.completions.clear();
    ext[0].pbx_reqcntE = 2;
    VTSP_CALLHNDL own = Marked(kSetupTransfer, LINECALLSTATE_ONHOLDPENDTRANSFER);
    VTSP_CALLHNDL consult = Marked(kSetupTransfer, LINECALLSTATE_DIALTONE);
    E(consult)->dwRequestID = 0x62;
    E(consult)->callreq_state = 11;
    if (timeout) TimeOut("ST", own);
    else Answer("ST", own);
    EXPECT_EQ(rec.Count(0x61), 1u) << timeout;
    EXPECT_EQ(rec.Count(0x62), 0u) << timeout;
    EXPECT_EQ(E(consult)->dwRequestID, 0x62u) << timeout;
    EXPECT_EQ(E(consult)->callreq_state, 11u) << timeout;
    for (VTSP_CALLHNDL h : {own, consult}) com_callclear(com_dtspLineChain('E', 0)->calltblp, h & 0x3FF);
  }
}

}  // namespace
