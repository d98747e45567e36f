// TAPI's side of the contract on the answer paths, over the receive
// fixture: every request TAPI made is completed once and only TAPI's own
// requests are completed; an entry TAPI holds is never freed under it; a
// completion table entry a refusal ends can be cancelled again; and a phone
// event never reaches TAPI once the phone is given back.
#include "rcv_fixture.h"

#include <atomic>
#include <thread>

#include <tapi/phone_consts.h>

#include "transfer_calls.h"
#include "vtsp_callreq.h"
#include "vtsp_calltables.h"
#include "vtsp_lock.h"

using namespace rcvtest;

namespace {

class ContractAnswers : public RcvTest {
 protected:
  std::vector<VTSP_CMPTBL> cmp = std::vector<VTSP_CMPTBL>(4);

  void SetUp() override {
    RcvTest::SetUp();
    for (auto &x : ext) x.line_state = 3;
    G_tsp_bastblp->MessageWaitingMAX = 2;
    G_tsp_cmptblp = cmp.data();
  }
  void TearDown() override {
    G_tsp_cmptblp = nullptr;
    RcvTest::TearDown();
  }
  // An answer to the outstanding request id, through the receive dispatch.
  int Answer(const char *code, DWORD reqid, char result = '0', const char *pbxcode = "000",
             const char *port = "E001") {
    G_tsp_bastblp->tspRequestID = reqid;
    TakePbxsdrv();
    PutAnswer('r', code, port, reqid, result, pbxcode);
    return rcv_ProcessMessage();
  }
  // The outstanding request's time-out, as the receive thread runs it.
  int TimeOut(const char *code, DWORD reqid, const char *port = "E001") {
    VTSP_BASTBL *b = G_tsp_bastblp;
    b->tspRequestID = reqid;
    memcpy(b->req_code, code, 2);
    memcpy(b->req_port, port, 4);
    G_tsp_rcverrcode = 0;
    return rcv_Event_TimeOut();
  }
  // A call of E001 with a pending request, in a state, known to TAPI as ht.
  VTSP_CALLTBLENTRY *Pending(DWORD pbrq, DWORD tapiid, DWORD state, LONGLONG ht = 0) {
    VTSP_CALLTBLENTRY *e = com_dtspCallEntry(MakeCall("E001", pbrq, tapiid));
    e->dwCallStates = state;
    e->htCall = ht;
    memcpy(e->myportno, "E001", 4);
    return e;
  }
  static DWORD H(const VTSP_CALLTBLENTRY *e) { return (DWORD)e->hdCall; }
};

// A transfer's answer ends the request it was made on; the drop TAPI asked
// for on the consultation call meanwhile is that call's own and still gets
// its completion.
TEST_F(ContractAnswers, CompletedTransferLeavesTheConsultationCallsOwnRequest) {
  G_tsp_bastblp->brigeMode = 1;  // the PBX reports the calls' end itself
  ext[0].pbx_reqcntE = 2;
  VTSP_CALLTBLENTRY *held = Pending(PBRQCOMPLETETRANSFER, 0x41, LINECALLSTATE_ONHOLDPENDTRANSFER, 0x501);
  VTSP_CALLTBLENTRY *consult = Pending(PBRQDROP, 0x51, LINECALLSTATE_RINGBACK, 0x502);
  held->hdConsultCall = consult->hdCall;
  Answer("CT", H(held));
  EXPECT_EQ(rec.Count(0x41), 1u);
  EXPECT_EQ(consult->dwRequestID, 0x51u);
  EXPECT_EQ(consult->callreq_state, (DWORD)PBRQDROP);
  Answer("DR", H(consult));
  EXPECT_EQ(rec.Count(0x51), 1u);
  EXPECT_EQ(rec.Result(0x51), 0);
  EXPECT_EQ(ext[0].pbx_reqcntE, 0);
}

// A paging answer clears the line's calls: a request an event completed is
// not completed again, and one marking several calls is completed once.
TEST_F(ContractAnswers, PagingCleanUpCompletesEachOpenRequestOnce) {
  const DWORD done = VTSP_PBRQ_DONE;
  // A conference an event completed: the held call and its conference call.
  Pending(PBRQCONFERENCE | done, 0x61, LINECALLSTATE_ONHOLD, 0x601);
  Pending(PBRQCONFERENCE | done, 0x61, DRBTSP_CONF, 0x602);
  // A setup conference from a call, still waiting: three calls carry it.
  Pending(PBRQSETUPCONFERENCE, 0x62, LINECALLSTATE_CONNECTED, 0x603);
  Pending(PBRQSETUPCONFERENCE, 0x62, DRBTSP_CONF, 0x604);
  Pending(PBRQSETUPCONFERENCE, 0x62, DRBTSP_CONSULT, 0x605);
  ASSERT_EQ(Answer("31", 0xA00), 0);
  EXPECT_EQ(rec.Count(0xA00), 1u);
  EXPECT_EQ(rec.Count(0x61), 0u) << "an event completed it already";
  EXPECT_EQ(rec.Count(0x62), 1u);
  EXPECT_EQ(rec.Result(0x62), LINEERR_OPERATIONFAILED);
}

// A refused cancel leaves the completion registered and free to be
// cancelled again; a cancel the PBX took waits for the PBX's end of it.
TEST_F(ContractAnswers, RefusedUncompleteLeavesTheCompletionCancellable) {
  cmp[0] = VTSP_CMPTBL{1, 0x71, 0, '2', {}};
  ASSERT_EQ(Answer("UC", 1, '1', "254"), 0);
  EXPECT_EQ(rec.Result(0x71), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(cmp[0].dwCompletionID, 1u);
  EXPECT_EQ(cmp[0].dwRequestID, 0u) << "the next TSPI_lineUncompleteCall would be refused";

  cmp[0].dwRequestID = 0x72;
  ASSERT_EQ(Answer("UC", 1), 0);
  EXPECT_EQ(rec.Result(0x72), 0);
  EXPECT_EQ(cmp[0].dwRequestID, 0xFFFFFFFFu);
}

// A cancel raised its line's count of requests out at the PBX: the answer
// that ends it (a refusal) lowers it; a cancel the PBX took stays out until
// the PBX ends the completion.
TEST_F(ContractAnswers, UncompleteAnswersKeepTheLinesRequestCountExact) {
  const struct {
    char result;
    DWORD reqid;
    LONG count_after;
  } cases[] = {{'1', 0x73, 0}, {'0', 0x74, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.result);
    cmp[0] = VTSP_CMPTBL{1, c.reqid, 0, '2', {}};
    ext[0].pbx_reqcntE = 1;
    ASSERT_EQ(Answer("UC", 1, c.result, "254"), 0);
    EXPECT_EQ(rec.Count(c.reqid), 1u);
    EXPECT_EQ(ext[0].pbx_reqcntE, c.count_after);
  }
}

// A cancel that ends after the PBX ended its completion (the event freed the
// entry) names an entry a later complete request may have taken: that
// request still waits for its own answer, which alone ends it, whether the
// cancel ends by its answer (taken or refused) or by its time-out. Failed by
// the cancel's end, it was completed again, with success, by its answer.
TEST_F(ContractAnswers, LateUncompleteEndLeavesTheCompleteRequestOfAReusedEntry) {
  const struct {
    const char *name;
    char result;  // 0: no answer, the time-out
    DWORD req;
  } cases[] = {{"taken", '0', 0x81}, {"refused", '1', 0x82}, {"timed out", 0, 0x83}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The complete request's count; the cancel's went with the PBX's end.
    ext[0].pbx_reqcntE = 1;
    ext[0].cmp_reqid = 1;
    VTSP_CALLTBLENTRY *e = Pending(PBRQCOMPLETECALL, c.req, LINECALLSTATE_RINGBACK, 0x800 + c.req);
    cmp[0] = VTSP_CMPTBL{1, c.req, 0, '1', {'E', '0', '0', '2'}};
    if (c.result != 0) ASSERT_EQ(Answer("UC", 1, c.result, "254"), 0);
    else ASSERT_EQ(TimeOut("UC", 1), 0);
    EXPECT_EQ(rec.Count(c.req), 0u) << "the cancel's end completed the complete request";
    EXPECT_EQ(cmp[0].dwRequestID, c.req);
    EXPECT_EQ(ext[0].pbx_reqcntE, 1) << "the cancel's end took the complete request's count";
    ASSERT_EQ(Answer("CC", H(e)), 0);
    EXPECT_EQ(rec.Count(c.req), 1u);
    EXPECT_EQ(rec.Result(c.req), 0);
    EXPECT_EQ(cmp[0].dwRequestID, 0u);
    EXPECT_EQ(cmp[0].dwCompletionID, 1u);
    EXPECT_EQ(ext[0].pbx_reqcntE, 0);
  }
}

// With no request outstanding an answer matches nothing, whatever ID it
// carries: TAPI never hears of a request it did not make.
TEST_F(ContractAnswers, AnswerWithNothingOutstandingIsDropped) {
  for (const char *code : {"LR", "2A", "PT", "FR"}) {
    G_tsp_bastblp->tspRequestID = VTSP_REQID_NONE;
    PutAnswer('r', code, "E001", VTSP_REQID_NONE);
    EXPECT_EQ(rcv_ProcessMessage(), -1) << code;
    EXPECT_EQ(rec.Count(VTSP_REQID_NONE), 0u) << code;
  }
}

// A refused pickup or unpark frees the call it made only while the call
// still carries the request's marker: once an event named it TAPI holds it.
TEST_F(ContractAnswers, RefusedPickupAndUnparkFreeOnlyCallsStillMarked) {
  struct Case {
    const char *code;
    DWORD pbrq, marker, state;
    bool freed;
  } cases[] = {
      {"PK", PBRQPICKUP, DRBTSP_PKUP, DRBTSP_PKUP, true},
      {"PK", PBRQPICKUP, DRBTSP_PKUP, LINECALLSTATE_CONNECTED, false},
      {"UP", PBRQUNPARK, DRBTSP_UPARK, DRBTSP_UPARK, true},
      {"UP", PBRQUNPARK, DRBTSP_UPARK, LINECALLSTATE_DIALTONE, false},
  };
  DWORD id = 0x80;
  for (const Case &k : cases) {
    ++id;
    VTSP_CALLTBLENTRY *e = Pending(k.pbrq, id, k.state, k.freed ? 0 : 0x700 + id);
    const DWORD h = H(e);
    Answer(k.code, h, '1', "001");
    EXPECT_EQ(rec.Count(id), 1u) << k.code << " " << k.state;
    EXPECT_EQ(e->hdCall == 0, k.freed) << k.code << " " << k.state;
    if (!k.freed) {
      EXPECT_EQ(e->hdCall, (LONGLONG)(LONG)h);
      EXPECT_EQ(e->dwCallStates, k.state);
      com_callclear(com_dtspCallPage(&ext[0].call, 1), h & 0x3FF);
    }
  }
}

// A make call that fails after TSPI_lineMakeCall accepted it leaves TAPI
// holding its handle until TSPI_lineCloseCall: refused by the PBX, or failed
// by an offering before its answer, the entry stays IDLE under that handle
// (so its slot is never reused while TAPI holds it); one TAPI never held is
// freed at once.
TEST_F(ContractAnswers, FailedMakeCallKeepsTheCallTapiHoldsUntilItsClose) {
  struct Case {
    const char *what;
    DWORD state, old;
    LONGLONG ht;
    size_t completions;
    bool kept;
  } cases[] = {
      {"refused, TAPI holds it", DRBTSP_MKCALL, 0, 0x7A1, 1, true},
      {"refused, no handle", DRBTSP_MKCALL, 0, 0, 1, false},
      {"failed by an offering", LINECALLSTATE_IDLE, LINECALLSTATE_IDLE, 0x7A3, 0, true},
  };
  DWORD id = 0xA0;
  for (const Case &k : cases) {
    ++id;
    VTSP_CALLTBLENTRY *e = Pending(PBRQMAKECALL, id, k.state, k.ht);
    e->dwOldCallStates = k.old;
    const DWORD h = H(e);
    Answer("MC", h, k.state == DRBTSP_MKCALL ? '1' : '0', "001");
    EXPECT_EQ(rec.Count(id), k.completions) << k.what;
    EXPECT_EQ(e->hdCall, k.kept ? (LONGLONG)(LONG)h : 0) << k.what;
    if (k.kept) {
      EXPECT_EQ(e->dwCallStates, (DWORD)LINECALLSTATE_IDLE) << k.what;
      EXPECT_EQ(e->htCall, k.ht) << k.what;
      EXPECT_EQ(e->dwRequestID, 0u) << k.what;
      com_callclear(com_dtspCallPage(&ext[0].call, 1), h & 0x3FF);
    }
  }
}

// ---------------------------------------------------------------------------
// Phone events reach TAPI while the phone's lock is held, so that none comes
// after TSPI_phoneClose (which takes that lock) has returned.

std::atomic<int> g_free_sends{0};
std::atomic<int> g_sends{0};

void CALLBACK LockedPhoneEvent(HTAPIPHONE, DWORD msg, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
  if (msg != PHONE_STATE) return;
  g_sends++;
  // Asked from a thread of its own: this one may hold the phone, and taking a
  // lock it holds is a fault of the lock order, not an answer.
  bool free = false;
  std::thread([&] {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    if (com_ShiteiSemLock(VTSP_LOCK_PHONE, "E001", 0, &c, &d) != 0) return;
    com_ShiteiSemUnLock(VTSP_LOCK_PHONE, "E001", &c, &d);
    free = true;
  }).join();
  if (free) g_free_sends++;
}

TEST_F(ContractAnswers, PhoneEventsAreDeliveredUnderThePhonesLock) {
  G_tsp_bastblp->TelType = 1;
  phn[0].phoneState = 1;
  phn[0].lpfnEventProc = LockedPhoneEvent;
  g_sends = 0;
  g_free_sends = 0;
  VTSP_EVENTPART ev;
  memset(&ev, 0, sizeof(ev));
  ev.kind = 'e';
  memcpy(ev.myport, "E001", 4);
  memcpy(ev.keyno, "000", 3);
  const BYTE items[3] = {3, 9, 1};  // mode, volume, first ringer: both change
  for (int k = 0; k < 3; k++) {
    ev.item[k].len = 1;
    ev.item[k].data[0] = items[k];
  }
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_ShiteiSemLock(VTSP_LOCK_LINE, "E001", INFINITE, &c, &d), 0);
  EXPECT_EQ(rcv_Event_Ring(VTSP_EXTK_EXT, 0, 0, &ev), 0);
  com_ShiteiSemUnLock(VTSP_LOCK_LINE, "E001", &c, &d);
  EXPECT_EQ(g_sends.load(), 2);
  EXPECT_EQ(g_free_sends.load(), 0) << "a close could return between the release and the delivery";
}

}  // namespace
