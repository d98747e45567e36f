// The request time-out on each of its paths, over the call-table fixture:
// the request ends once, what it prepared is undone, the line's count comes
// down, and the outstanding request is cleared; an entry TAPI holds is never
// freed.
#include "calltables_fixture.h"

#include <atomic>

#include "call_events.h"
#include "request_timeout.h"
#include "transfer_calls.h"
#include "vtsp_callreq.h"
#include "vtsp_line.h"

using namespace cttest;

namespace {

class TimeOut : public CtTest {
 protected:
  std::vector<VTSP_CMPTBL> cmp = std::vector<VTSP_CMPTBL>(kExt + 2);
  void SetUp() override {
    CtTest::SetUp();
    G_tsp_bastblp->MessageWaitingMAX = 2;
    G_tsp_cmptblp = cmp.data();
  }
  void TearDown() override {
    G_tsp_cmptblp = nullptr;
    CtTest::TearDown();
  }
  int Fire(DWORD id, const char *code, const char *port) {
    VTSP_BASTBL *b = G_tsp_bastblp;
    b->tspRequestID = id;
    memcpy(b->req_code, code, 2);
    memcpy(b->req_port, port, 4);
    G_tsp_rcverrcode = 0;
    return rcv_Event_TimeOut();
  }
  std::vector<std::pair<DWORD, LONG>> Completions() { return rec.Completions(); }
  static bool Cleared() { return G_tsp_bastblp->tspRequestID == VTSP_REQID_NONE; }
  // A call with a request pending on it, as the entry points leave it.
  VTSP_CALLTBLENTRY *Pending(const char *port, DWORD pbrq, DWORD state, DWORD reqid, LONGLONG ht = 0x7701) {
    VTSP_CALLTBLENTRY *e = Call(port, "001", "E002", state, nullptr, nullptr, ht);
    e->callreq_state = pbrq;
    e->dwRequestID = reqid;
    return e;
  }
  static DWORD H(const VTSP_CALLTBLENTRY *e) { return (DWORD)e->hdCall; }
};

TEST_F(TimeOut, NothingWaitingOnlyClears) {
  EXPECT_EQ(Fire(0, "\0\0", "\0\0\0\0"), 0);
  EXPECT_TRUE(Cleared());
  EXPECT_TRUE(Completions().empty());
}

TEST_F(TimeOut, RequestIdRequestsFailOnceAndTheirCountComesDown) {
  ext[0].pbx_reqcntE = 1;
  trk[0].pbx_reqcntT = 1;
  vext[0].pbx_reqcntV = 1;
  EXPECT_EQ(Fire(0x91, "FR", "E001"), 0);
  EXPECT_EQ(Fire(0x92, "FR", "T001"), 0);
  EXPECT_EQ(Fire(0x93, "FR", "E005"), 0);
  EXPECT_EQ(Fire(0x94, "2A", "E001"), 0);  // count already 0: stays 0
  EXPECT_EQ(ext[0].pbx_reqcntE, 0);
  EXPECT_EQ(trk[0].pbx_reqcntT, 0);
  EXPECT_EQ(vext[0].pbx_reqcntV, 0);
  // Phone requests fail with the phone code and touch no line count; the
  // check-only ones end with nothing.
  ext[1].pbx_reqcntE = 1;
  EXPECT_EQ(Fire(0x95, "23", "E002"), 0);
  EXPECT_EQ(Fire(0x96, "28", "E002"), 0);
  EXPECT_EQ(Fire(0x97, "2C", "E002"), 0);
  EXPECT_EQ(Fire(0x98, "2E", "E002"), 0);
  EXPECT_EQ(Fire(0x99, "27", "E002"), 0);
  EXPECT_EQ(ext[1].pbx_reqcntE, 1);
  EXPECT_TRUE(Cleared());
  auto c = Completions();
  std::vector<std::pair<DWORD, LONG>> want = {{0x91, LINEERR_OPERATIONFAILED}, {0x92, LINEERR_OPERATIONFAILED},
                                              {0x93, LINEERR_OPERATIONFAILED}, {0x94, LINEERR_OPERATIONFAILED},
                                              {0x95, PHONEERR_OPERATIONFAILED}};
  EXPECT_EQ(c, want);
  // An unknown port kind: -1, not completed, not cleared here.
  EXPECT_EQ(Fire(0x9A, "FR", "X001"), -1);
  EXPECT_EQ(G_tsp_bastblp->tspRequestID, 0x9Au);
  EXPECT_EQ(Fire(0x9B, "FR", "E999"), -1);
  EXPECT_EQ(Completions().size(), 5u);
}

TEST_F(TimeOut, UncompleteCallChecksItsCompletionEntry) {
  cmp[1] = VTSP_CMPTBL{2, 0x77, 1, '0', {}};
  ext[1].pbx_reqcntE = 1;
  EXPECT_EQ(Fire(2, "UC", "E002"), 0);
  EXPECT_EQ(Completions(), (std::vector<std::pair<DWORD, LONG>>{{0x77, LINEERR_OPERATIONFAILED}}));
  EXPECT_EQ(cmp[1].dwRequestID, 0u);
  EXPECT_EQ(ext[1].pbx_reqcntE, 0);
  // Again, or a free or out-of-range entry: nothing completed.
  EXPECT_EQ(Fire(2, "UC", "E002"), 0);
  EXPECT_EQ(Fire(5, "UC", "E002"), 0);
  EXPECT_EQ(Fire(99, "UC", "E002"), 0);
  EXPECT_EQ(Completions().size(), 1u);
  EXPECT_TRUE(Cleared());
}

TEST_F(TimeOut, CallRequestsEndAndUndoWhatTheyMade) {
  G_tsp_bastblp->makecalldlgflg = 1;
  ext[0].htDlgInst = (HTAPIDIALOGINSTANCE)0x9000;
  // The notice lives only during the call: read it there.
  std::atomic<size_t> callfails{0};
  rec.hook = [&](const LineMsg &m) {
    if (m.msg == LINE_SENDDIALOGINSTANCEDATA && m.line == (HTAPILINE)0x9000 && *(const DWORD *)m.p1 == VTSP_UIMSG_CALLFAIL)
      callfails++;
  };
  struct Case {
    const char *what;
    DWORD pbrq, state;
    const char *code;
    // ended: the call the request made is IDLE, left to TAPI's close of the
    // handle it gave the request.
    bool ended, completed, callfail;
  } cases[] = {
      {"make call unanswered", PBRQMAKECALL, DRBTSP_MKCALL, "MC", true, true, true},
      {"make call after its dial tone", PBRQMAKECALL, LINECALLSTATE_DIALTONE, "MC", false, false, false},
      {"make call after ringback", PBRQMAKECALL, LINECALLSTATE_RINGBACK, "MC", false, false, false},
      {"dial", PBRQDIAL, LINECALLSTATE_DIALTONE, "DL", false, true, true},
      {"pickup unanswered", PBRQPICKUP, DRBTSP_PKUP, "PK", true, true, false},
      {"pickup after its first event", PBRQPICKUP, LINECALLSTATE_OFFERING, "PK", false, true, false},
      {"unpark unanswered", PBRQUNPARK, DRBTSP_UPARK, "UP", true, true, false},
      {"send UUI", PBRQSENDUSERUSERINFO, LINECALLSTATE_CONNECTED, "SU", false, true, false},
  };
  DWORD id = 0x100;
  size_t fails = 0;
  for (auto &k : cases) {
    rec.Clear();
    ext[0].pbx_reqcntE = 1;
    VTSP_CALLTBLENTRY *e = Pending("E001", k.pbrq, k.state, ++id);
    DWORD h = H(e);
    size_t before = Completions().size();
    EXPECT_EQ(Fire(h, k.code, "E001"), 0) << k.what;
    EXPECT_TRUE(Cleared()) << k.what;
    EXPECT_EQ(ext[0].pbx_reqcntE, 0) << k.what;
    EXPECT_EQ(e->hdCall, (LONGLONG)(LONG)h) << k.what;
    EXPECT_EQ(e->htCall, 0x7701) << k.what;
    EXPECT_EQ(e->dwRequestID, 0u) << k.what;
    EXPECT_EQ(e->callreq_state, (DWORD)PBRQNONE) << k.what;
    EXPECT_EQ(e->dwCallStates, k.ended ? (DWORD)LINECALLSTATE_IDLE : k.state) << k.what;
    auto c = Completions();
    ASSERT_EQ(c.size(), before + (k.completed ? 1 : 0)) << k.what;
    if (k.completed) {
      EXPECT_EQ(c.back(), (std::pair<DWORD, LONG>{id, LINEERR_OPERATIONFAILED})) << k.what;
    }
    fails += k.callfail;
    EXPECT_EQ(callfails.load(), fails) << k.what;
    // The late answer then finds nothing outstanding; a second time-out for
    // the same call finds no request.
    EXPECT_EQ(Fire(h, k.code, "E001"), 0) << k.what;
    EXPECT_EQ(Completions().size(), c.size()) << k.what;
    EXPECT_EQ(ext[0].pbx_reqcntE, 0) << k.what;
    com_callclear(com_dtspLineChain('E', 0)->calltblp, h & 0x3FF);
  }
  // A closed line gets no dialog notice.
  ext[0].line_state = 1;
  rec.Clear();
  VTSP_CALLTBLENTRY *e = Pending("E001", PBRQMAKECALL, DRBTSP_MKCALL, 0x200);
  EXPECT_EQ(Fire(H(e), "MC", "E001"), 0);
  EXPECT_EQ(callfails.load(), fails);
  rec.hook = nullptr;
}

TEST_F(TimeOut, ParkCompletionAndLinkedCalls) {
  // Park: the buffer TAPI gave is dropped.
  BYTE vs[64] = {};
  VTSP_CALLTBLENTRY *park = Pending("E001", PBRQPARK, LINECALLSTATE_CONNECTED, 0x301);
  park->lpNonDirAddress = (LPVARSTRING)vs;
  EXPECT_EQ(Fire(H(park), "PR", "E001"), 0);
  EXPECT_EQ(park->lpNonDirAddress, nullptr);

  // Complete call: its completion entry on this line is emptied and the
  // reservation of a mode "1" completion given back.
  cmp[0] = VTSP_CMPTBL{1, 0x302, 1, '0', {}};  // another line's
  cmp[2] = VTSP_CMPTBL{3, 0x302, 0, '1', {}};
  ext[0].cmp_reqid = 0x302;
  VTSP_CALLTBLENTRY *cc = Pending("E001", PBRQCOMPLETECALL, LINECALLSTATE_BUSY, 0x302);
  EXPECT_EQ(Fire(H(cc), "CC", "E001"), 0);
  EXPECT_EQ(cmp[2].dwCompletionID, 0u);
  EXPECT_EQ(cmp[0].dwCompletionID, 1u);
  EXPECT_EQ(ext[0].cmp_reqid, 0u);

  // Setup transfer: the consultation call it made (still marked) ends,
  // IDLE until TAPI closes the handle it gave, or freed when TAPI never held
  // it; a complete transfer's own call and a live consultation stay.
  for (LONGLONG ht : {(LONGLONG)0x7702, (LONGLONG)0}) {
    VTSP_CALLTBLENTRY *consult = Pending("E001", PBRQNONE, DRBTSP_CONSULT, 0, ht);
    const LONGLONG hd = consult->hdCall;
    VTSP_CALLTBLENTRY *st = Pending("E001", PBRQSETUPTRANSFER, LINECALLSTATE_CONNECTED, 0x303);
    st->hdConsultCall = consult->hdCall;
    EXPECT_EQ(Fire(H(st), "ST", "E001"), 0);
    EXPECT_EQ(consult->hdCall, ht != 0 ? hd : 0);
    EXPECT_EQ(st->hdConsultCall, 0);
    if (ht != 0) {
      EXPECT_EQ(consult->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
      com_callclear(com_dtspLineChain('E', 0)->calltblp, (DWORD)hd & 0x3FF);
    }
  }
  VTSP_CALLTBLENTRY *live = Pending("E001", PBRQNONE, LINECALLSTATE_CONNECTED, 0);
  VTSP_CALLTBLENTRY *ct = Pending("E001", PBRQCOMPLETETRANSFER, LINECALLSTATE_ONHOLDPENDTRANSFER, 0x304);
  ct->hdConsultCall = live->hdCall;
  EXPECT_EQ(Fire(H(ct), "CT", "E001"), 0);
  EXPECT_NE(live->hdCall, 0);
  EXPECT_NE(ct->hdCall, 0);
  EXPECT_EQ(ct->hdConsultCall, live->hdCall);
  // A link naming no entry: the request still ends once; -1 for the log.
  VTSP_CALLTBLENTRY *bad = Pending("E001", PBRQSETUPCONFERENCE, LINECALLSTATE_CONNECTED, 0x305);
  bad->hdConfCall = (LONGLONG)(int32_t)0x7FFFFFFF;
  EXPECT_EQ(Fire(H(bad), "CF", "E001"), -1);
  EXPECT_EQ(G_tsp_rcverrcode, (VTSP_ERRCODE)VTSP_ERR_CALLHNDL);
  auto c = Completions();
  ASSERT_EQ(c.size(), 6u);
  for (auto &x : c) EXPECT_EQ(x.second, LINEERR_OPERATIONFAILED);
  EXPECT_EQ(c.back().first, 0x305u);
}

TEST_F(TimeOut, RequestAnEventAlreadyCompletedIsNotCompletedAgain) {
  // A setup transfer whose dial-tone event came before the answer: TAPI has
  // its result and the consultation call is live. The time-out only ends
  // the wait.
  VTSP_CALLTBLENTRY *consult = Pending("E001", PBRQNONE, LINECALLSTATE_DIALTONE, 0);
  VTSP_CALLTBLENTRY *st = Pending("E001", PBRQSETUPTRANSFER | VTSP_PBRQ_DONE, LINECALLSTATE_ONHOLDPENDTRANSFER, 0x401);
  st->hdConsultCall = consult->hdCall;
  LONG before = ext[0].pbx_reqcntE = 1;
  EXPECT_EQ(Fire(H(st), "ST", "E001"), 0);
  EXPECT_TRUE(Completions().empty());
  EXPECT_NE(consult->hdCall, 0);
  EXPECT_EQ(st->hdConsultCall, consult->hdCall);
  EXPECT_EQ(st->callreq_state, (DWORD)PBRQNONE);
  EXPECT_EQ(st->dwRequestID, 0u);
  EXPECT_EQ(ext[0].pbx_reqcntE, before - 1);
}

TEST_F(TimeOut, DigitCommandsEndWithTheirEventNotACompletion) {
  ext[0].pbx_reqcntE = 2;
  WCHAR buf[4];
  VTSP_CALLTBLENTRY *g = Pending("E001", PBRQGATHERDIGITS, LINECALLSTATE_CONNECTED, VTSP_REQID_CMD);
  g->dwEndToEndID = 0x66;
  g->lpDigitBuf = buf;
  g->dwNumDigits = 4;
  EXPECT_EQ(Fire(H(g), "GA", "E001"), 0);
  auto m = rec.Of(ExtLine(0), LINE_GATHERDIGITS);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].p1, 0x80000000u);
  EXPECT_EQ(m[0].p2, 0x66u);
  EXPECT_EQ(g->dwEndToEndID, 0u);
  EXPECT_EQ(g->lpDigitBuf, nullptr);
  EXPECT_EQ(g->callreq_state, (DWORD)PBRQNONE);
  EXPECT_EQ(g->dwRequestID, 0u);
  // A generation timed out while a gathering runs: the generation's ID is
  // told and cleared, the gathering's stays.
  for (DWORD pbrq : {PBRQGENERATEDIGITS, PBRQGENERATETONE}) {
    g->callreq_state = pbrq;
    g->dwRequestID = VTSP_REQID_CMD;
    g->dwEndToEndID = 0x68;
    g->lpDigitBuf = buf;
    g->dwGenerateE2EID = 0x67;
    EXPECT_EQ(Fire(H(g), pbrq == PBRQGENERATETONE ? "GT" : "GD", "E001"), 0);
    EXPECT_EQ(g->dwGenerateE2EID, 0u);
    EXPECT_EQ(g->dwEndToEndID, 0x68u);
    EXPECT_EQ(g->lpDigitBuf, buf);
  }
  auto gen = rec.Of(ExtLine(0), LINE_GENERATE);
  ASSERT_EQ(gen.size(), 2u);
  EXPECT_EQ(gen[1].p1, 0x80000000u);
  EXPECT_EQ(gen[1].p2, 0x67u);
  // A monitor command marks nothing and never counted.
  EXPECT_EQ(Fire(H(g), "MD", "E001"), 0);
  EXPECT_EQ(ext[0].pbx_reqcntE, 2);
  EXPECT_TRUE(Completions().empty());
  // A request already answered: only the count, never below 0; no entry
  // under the handle: cleared.
  EXPECT_EQ(Fire(H(g), "HL", "E001"), 0);
  EXPECT_EQ(ext[0].pbx_reqcntE, 1);
  ext[0].pbx_reqcntE = 0;
  EXPECT_EQ(Fire(H(g), "HL", "E001"), 0);
  EXPECT_EQ(ext[0].pbx_reqcntE, 0);
  EXPECT_EQ(Fire(0x12345, "HL", "E001"), 0);
  EXPECT_TRUE(Cleared());
  EXPECT_TRUE(Completions().empty());
}

} // namespace
