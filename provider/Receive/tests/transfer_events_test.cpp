// The transfer, conference and completion events over the call-table
// fixture: the call put aside for a transfer with its new related call ID
// (shared with the far party), the overtaken conference request completed
// once, the conference steps, the conference ports range-checked, and the
// end of a completion.
#include "calltables_fixture.h"

#include "transfer_calls.h"
#include "vtsp_lockorder.h"

#include <chrono>
#include <future>
#include <thread>

using namespace cttest;

namespace {

class TransferEvents : public CtTest {
 protected:
  std::vector<VTSP_CONFTBL> conf = std::vector<VTSP_CONFTBL>(3);
  std::vector<VTSP_CMPTBL> cmp = std::vector<VTSP_CMPTBL>(kExt + 2);

  void SetUp() override {
    CtTest::SetUp();
    VTSP_BASTBL *b = G_tsp_bastblp;
    b->brigeMode = 0;
    b->TelType = 1;
    b->cnf_portnum = 3;
    b->MessageWaitingMAX = 2;
    for (auto &x : ext) x.term_kind = 1;
    for (int i = 0; i < 3; i++) snprintf(conf[i].port, sizeof(conf[i].port), "C%03d", i + 1);
    G_tsp_conftblp = conf.data();
    G_tsp_cmptblp = cmp.data();
  }
  void TearDown() override {
    G_tsp_conftblp = nullptr;
    G_tsp_cmptblp = nullptr;
    CtTest::TearDown();
  }
  int Run(VTSP_EVT_PORTFN fn, VTSP_EVENTPART ev) {
    DWORD kind = 0, idx = 0;
    char port[5] = {};
    memcpy(port, ev.myport, 4);
    EXPECT_TRUE(rcv_evt_PortRow(port, &kind, &idx)) << port;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    EXPECT_EQ(com_ShiteiSemLock(VTSP_LOCK_LINE, port, INFINITE, &c, &d), 0);
    int rc = fn(kind, idx, rcv_evt_KeyNum(ev.keyno), &ev);
    EXPECT_EQ(com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d), 0);
    return rc;
  }
  // LINE_CALLSTATE of a line as (call, state, p2).
  std::vector<std::array<DWORD_PTR, 3>> States(HTAPILINE l) {
    std::vector<std::array<DWORD_PTR, 3>> r;
    for (auto &m : rec.Of(l, LINE_CALLSTATE)) r.push_back({(DWORD_PTR)m.call, m.p1, m.p2});
    return r;
  }
  static VTSP_CALLHNDL H(const VTSP_CALLTBLENTRY *e) { return (VTSP_CALLHNDL)(DWORD)e->hdCall; }
};

using S = std::array<DWORD_PTR, 3>;

TEST_F(TransferEvents, SetupTransferHoldsTheCallWithANewRelatedId) {
  G_tsp_relcallidcnt = 4095;
  VTSP_CALLTBLENTRY *t = Call("E001", "000", "E002", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x501);
  // Bits told at earlier events are not told again with the new ID.
  t->dwChangeMask = LINECALLINFOSTATE_CALLERID | LINECALLINFOSTATE_ORIGIN;
  VTSP_CALLTBLENTRY *f = Call("E002", "000", "E001", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x601);
  ASSERT_EQ(Run(rcv_Event_SetupTransfer, Event("E001", "000", "    ", {"E002", "0"})), 0);
  EXPECT_EQ(t->dwCallStates, (DWORD)LINECALLSTATE_ONHOLDPENDTRANSFER);
  EXPECT_EQ(t->dwRelatedCallID, 1u);  // after 4095 comes 1
  EXPECT_EQ(f->dwRelatedCallID, 1u);
  EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_DIALTONE);
  EXPECT_EQ(States(ExtLine(0)), (std::vector<S>{{0x501, LINECALLSTATE_ONHOLDPENDTRANSFER, 2}}));
  auto own = rec.Of(ExtLine(0), LINE_CALLINFO);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].p1, (DWORD_PTR)LINECALLINFOSTATE_RELATEDCALLID);
  auto infos = rec.Of(ExtLine(1), LINE_CALLINFO);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].p1, (DWORD_PTR)LINECALLINFOSTATE_RELATEDCALLID);
  EXPECT_EQ(rcv_SearchRelatedIDTable_Port("E001", 1), 0);
  EXPECT_EQ(rcv_SearchRelatedIDTable_Port("E002", 1), 0);

  // Again on a call that has an ID: kept, no call information.
  t->dwCallStates = LINECALLSTATE_CONNECTED;
  ASSERT_EQ(Run(rcv_Event_SetupTransfer, Event("E001", "000", "    ", {"E002", "1"})), 0);
  EXPECT_EQ(t->dwRelatedCallID, 1u);
  EXPECT_EQ(rec.Of(ExtLine(1), LINE_CALLINFO).size(), 1u);
  EXPECT_EQ(States(ExtLine(0)).back(), (S{0x501, LINECALLSTATE_ONHOLDPENDTRANSFER, 1}));

  // Held by the far end: nothing changes. A virtual extension: nothing.
  t->dwCallStates = LINECALLSTATE_CONNECTED;
  ext[0].ext_state = 12;
  ASSERT_EQ(Run(rcv_Event_SetupTransfer, Event("E001", "000", "    ", {"E002", "1"})), 0);
  EXPECT_EQ(t->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
  EXPECT_EQ(Run(rcv_Event_SetupTransfer, Event("E005", "000", "    ", {"E002", "1"})), 0);
  // No call to put aside.
  ext[0].ext_state = 0;
  EXPECT_EQ(Run(rcv_Event_SetupTransfer, Event("E001", "000", "    ", {"E004", "1"})), -1);
}

// The far party that shares the new ID (a trunk, or a virtual extension
// named as the far end) is locked while the handler holds its own line; its
// bridged rows are other lines again. The ID must reach them without the
// receive thread ever holding a third line.
std::atomic<int> g_lockfaults{0};

TEST_F(TransferEvents, SharedIdReachesTheFarPartysBridgedRowsWithoutAThirdLine) {
  com_LockOrderOnFault([](const char *, const char *) { g_lockfaults++; });
  g_lockfaults = 0;
  // E002 shows T001 on key 1 and E005 on key 2 (the fixture's bridge rows).
  VTSP_CALLTBLENTRY *b1 = Call("E002", "001", "T001", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x801);
  VTSP_CALLTBLENTRY *b2 = Call("E002", "002", "E005", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x802);
  VTSP_CALLTBLENTRY *t = Call("E004", "000", "T001", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x501);
  VTSP_CALLTBLENTRY *f = Call("T001", "001", "E004", LINECALLSTATE_CONNECTED);
  VTSP_CALLTBLENTRY *v = Call("E005", "000", "E004", LINECALLSTATE_CONNECTED);
  ASSERT_EQ(Run(rcv_Event_SetupTransfer, Event("E004", "000", "E005", {"T001", "0"})), 0);
  com_LockOrderOnFault(nullptr);
  EXPECT_EQ(g_lockfaults.load(), 0) << "a third line taken";
  const DWORD R = t->dwRelatedCallID;
  ASSERT_NE(R, 0u);
  EXPECT_EQ(f->dwRelatedCallID, R);
  EXPECT_EQ(v->dwRelatedCallID, R);
  EXPECT_EQ(b1->dwRelatedCallID, R);  // through the trunk's rows
  EXPECT_EQ(b2->dwRelatedCallID, R);  // through the virtual extension's rows
  EXPECT_EQ(rec.Of(ExtLine(1), LINE_CALLINFO).size(), 2u);
  for (int i = 0; i < kExt; i++) EXPECT_TRUE(LockFree(ext[i].port));
  EXPECT_TRUE(LockFree("T001"));
  EXPECT_TRUE(LockFree("E005"));
}

TEST_F(TransferEvents, OvertakenConferenceRequestCompletesOnce) {
  VTSP_CALLTBLENTRY *x = Call("E001", "000", "", DRBTSP_CONF);
  VTSP_CALLTBLENTRY *t = Call("E001", "000", "E002", LINECALLSTATE_CONNECTED);
  t->hdConfCall = x->hdCall;
  t->callreq_state = x->callreq_state = PBRQSETUPCONFERENCE;
  t->dwRequestID = x->dwRequestID = 0x77;
  ASSERT_EQ(Run(rcv_Event_SetupTransfer, Event("E001", "000", "    ", {"E002", "1"})), 0);
  EXPECT_EQ(rec.DoneCount(0x77), 1u);
  EXPECT_NE(t->callreq_state & VTSP_PBRQ_DONE, 0u);
  EXPECT_NE(x->callreq_state & VTSP_PBRQ_DONE, 0u);
  EXPECT_EQ(t->dwRequestID, 0x77u);  // the answer still finds it
  t->dwCallStates = LINECALLSTATE_CONNECTED;
  ASSERT_EQ(Run(rcv_Event_SetupTransfer, Event("E001", "000", "    ", {"E002", "1"})), 0);
  EXPECT_EQ(rec.DoneCount(0x77), 1u);

  // A conference request on the conference call the link names.
  VTSP_CALLTBLENTRY *x2 = Call("E002", "000", "", DRBTSP_CONF);
  VTSP_CALLTBLENTRY *t2 = Call("E002", "000", "E003", LINECALLSTATE_CONNECTED);
  t2->hdConfCall = x2->hdCall;
  t2->callreq_state = x2->callreq_state = PBRQCONFERENCE;
  t2->dwRequestID = x2->dwRequestID = 0x78;
  ASSERT_EQ(Run(rcv_Event_SetupTransfer, Event("E002", "000", "    ", {"E003", "1"})), 0);
  EXPECT_EQ(rec.DoneCount(0x78), 1u);
  // A link naming no call of the line: logged, the state unchanged.
  VTSP_CALLTBLENTRY *t3 = Call("E003", "000", "E004", LINECALLSTATE_CONNECTED);
  t3->hdConfCall = x2->hdCall;
  EXPECT_EQ(Run(rcv_Event_SetupTransfer, Event("E003", "000", "    ", {"E004", "1"})), -1);
  EXPECT_EQ(t3->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
}

TEST_F(TransferEvents, ConferenceStepsFromSetupToAdd) {
  // Setup from a call: the initial call joins, the conference call waits.
  VTSP_CALLTBLENTRY *x = Call("E001", "000", "", LINECALLSTATE_DIALTONE, nullptr, nullptr, 0x501);
  VTSP_CALLTBLENTRY *o = Call("E001", "000", "E002", LINECALLSTATE_ONHOLDPENDTRANSFER, nullptr, nullptr, 0x502);
  o->hdConfCall = x->hdCall;
  o->dwRelatedCallID = rcv_NewRelatedCallID();
  ASSERT_EQ(Run(rcv_Event_SetupConference, Event("E001", "000", "    ", {"C002", "E002"})), 0);
  EXPECT_EQ(o->dwCallStates, (DWORD)LINECALLSTATE_CONFERENCED);
  EXPECT_EQ(x->dwCallStates, (DWORD)LINECALLSTATE_ONHOLDPENDCONF);
  EXPECT_EQ(std::string(x->dsportno), "C002");
  EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_CONFERENCED);
  EXPECT_EQ(States(ExtLine(0)), (std::vector<S>{{0x502, LINECALLSTATE_CONFERENCED, 0x501},
                                                {0x501, LINECALLSTATE_ONHOLDPENDCONF, 0}}));
  rec.Clear();

  // A consultation party joins: CONFERENCED with the conference call, which
  // talks again.
  VTSP_CALLTBLENTRY *p = Call("E001", "000", "E003", LINECALLSTATE_RINGBACK, nullptr, nullptr, 0x503);
  ASSERT_EQ(Run(rcv_Event_AddToConference, Event("E001", "000", "    ", {"C002", "E003"})), 0);
  EXPECT_EQ(p->dwCallStates, (DWORD)LINECALLSTATE_CONFERENCED);
  EXPECT_EQ(x->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
  EXPECT_EQ(States(ExtLine(0)), (std::vector<S>{{0x503, LINECALLSTATE_CONFERENCED, 0x501},
                                                {0x501, LINECALLSTATE_CONNECTED, 0}}));
  rec.Clear();

  // Prepare for a fourth: the conference call waits once; no repeat.
  conf[1].dwRelatedCallID = 9;
  x->dwRelatedCallID = 0;
  ASSERT_EQ(Run(rcv_Event_PrepareAddToConference, Event("E001", "000", "    ", {"C002"})), 0);
  ASSERT_EQ(Run(rcv_Event_PrepareAddToConference, Event("E001", "000", "    ", {"C002"})), 0);
  EXPECT_EQ(States(ExtLine(0)), (std::vector<S>{{0x501, LINECALLSTATE_ONHOLDPENDCONF, 0}}));
  // No conference call on the port: -1, nothing changed.
  EXPECT_EQ(Run(rcv_Event_AddToConference, Event("E002", "000", "    ", {"C003", "E004"})), -1);
}

// A port held by the far end while the PBX builds the conference: the
// conference call is made and announced (no NUMCALLS behind it, the
// provider's own call), the talking call joins it.
TEST_F(TransferEvents, PrepareOnAPortHeldByTheFarEndMakesTheConferenceCall) {
  G_tsp_bastblp->tsp_mode = VTSP_MODE_1STPARTY;
  VTSP_CALLTBLENTRY *a = Call("E001", "000", "E002", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x501);
  ext[0].ext_state = 12;
  ASSERT_EQ(Run(rcv_Event_PrepareAddToConference, Event("E001", "000", "    ", {"C002"})), 0);
  std::vector<DWORD> kinds;
  for (auto &m : rec.msgs)
    if (m.line == ExtLine(0)) kinds.push_back(m.msg);
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[0], (DWORD)LINE_NEWCALL);
  for (DWORD k : kinds) EXPECT_NE(k, (DWORD)LINE_LINEDEVSTATE);
  EXPECT_EQ(a->dwCallStates, (DWORD)LINECALLSTATE_CONFERENCED);
  EXPECT_NE(a->dwRelatedCallID, 0u);
  auto st = States(ExtLine(0));
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0][1], (DWORD_PTR)LINECALLSTATE_ONHOLDPENDCONF);
  EXPECT_EQ(st[1], (S{0x501, LINECALLSTATE_CONFERENCED, st[0][0]}));
}

// CAP-key ports keep the steps of the conference in their own state; only
// the setup and the add reach the keys bridged to the port. A prepare
// touches no other extension's key or call.
TEST_F(TransferEvents, CapKeyConferenceStepsAndTheirBridgedKeys) {
  VTSP_CAPKEYTBL cap;
  memset(&cap, 0, sizeof(cap));
  snprintf(cap.port, sizeof(cap.port), "A001");
  cap.brgtblp = Rows({{1, 3}}, &cap.brgentrysu);
  G_tsp_capkeytblp = &cap;
  G_tsp_bastblp->capkey_portnum = 1;
  G_tsp_bastblp->brigeMode = 1;
  VTSP_CALLTBLENTRY *b = Call("E002", "003", "T001", LINECALLSTATE_ONHOLD, nullptr, nullptr, 0x601);
  keys[1][2].key_state = VTSP_IDLE;
  VTSP_EVENTPART pc = Event("A001", "000", "E004", {"T001"});
  EXPECT_EQ(rcv_Event_PrepareAddToConference(VTSP_EXTK_CAPKEY, 0, 0, &pc), 0);
  EXPECT_EQ(cap.capkey_state, (DWORD)LINECALLSTATE_ONHOLDPENDCONF);
  EXPECT_EQ(std::string(cap.trk_port), "T001");
  EXPECT_EQ(std::string(cap.use_port), "E004");
  EXPECT_EQ(b->dwCallStates, (DWORD)LINECALLSTATE_ONHOLD);
  EXPECT_EQ(keys[1][2].key_state, (DWORD)VTSP_IDLE);
  EXPECT_EQ(rec.Count(ExtLine(1)), 0u);
  G_tsp_capkeytblp = nullptr;
  G_tsp_bastblp->capkey_portnum = 0;
}

TEST_F(TransferEvents, ConferencePortsAreRangeChecked) {
  auto sys = [](const char *port) {
    VTSP_EVENTPART e = Event(port);
    return std::make_pair(rcv_Event_Conference(&e), 0);
  };
  EXPECT_EQ(sys("C003").first, 0);
  EXPECT_EQ(conf[2].conf_state, (DWORD)VTSP_CONNECTED);
  for (const char *bad : {"C004", "C000", "CXYZ", "E001"}) EXPECT_EQ(sys(bad).first, -1) << bad;
  conf[2].dwRelatedCallID = 5;
  VTSP_EVENTPART rc = Event("C003");
  EXPECT_EQ(rcv_Event_ReleaseConference(&rc), 0);
  EXPECT_EQ(conf[2].conf_state, 0u);
  EXPECT_EQ(conf[2].dwRelatedCallID, 0u);
  VTSP_EVENTPART bad = Event("C999");
  EXPECT_EQ(rcv_Event_ReleaseConference(&bad), -1);
}

// The conference port's events change only the receive thread's own
// fields of the conference table and take no lock for it: a "CONFTBL" held
// elsewhere holds none of them up.
TEST_F(TransferEvents, ConferencePortEventsTakeNoTableLock) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  std::thread([&] {
    VTSP_ERRCODE hc = 0;
    DWORD hd = 0;
    ASSERT_EQ(com_ShiteiSemLock(VTSP_LOCK_CONFTBL, "", 0, &hc, &hd), 0);
  }).join();
  auto f = std::async(std::launch::async, [&] {
    VTSP_EVENTPART cn = Event("C002");
    VTSP_EVENTPART rc = Event("C002");
    const int set_up = rcv_Event_Conference(&cn);
    return std::make_pair(set_up, rcv_Event_ReleaseConference(&rc));
  });
  const bool ended = f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  com_ShiteiSemUnLock(VTSP_LOCK_CONFTBL, "", &c, &d);
  ASSERT_TRUE(ended) << "a conference port event waited for the table's lock";
  EXPECT_EQ(f.get(), std::make_pair(0, 0));
  EXPECT_EQ(conf[1].conf_state, 0u);
}

TEST_F(TransferEvents, UncompleteEndsTheCompletionOnce) {
  // The complete request still waits for its answer: completed here once,
  // the answer will drop the count.
  VTSP_CALLTBLENTRY *c = Call("E001", "000", "E002", LINECALLSTATE_BUSY, nullptr, nullptr, 0x501);
  c->callreq_state = PBRQCOMPLETECALL;
  c->dwRequestID = 0x91;
  cmp[0] = {1, 0x91, 0, '0', "E002"};
  ext[0].cmp_reqid = 1;
  ext[0].pbx_reqcntE = 1;
  ASSERT_EQ(Run(rcv_Event_UncompleteCall, Event("E001", "000", "    ", {"E002", "0"})), 0);
  EXPECT_EQ(rec.DoneCount(0x91), 1u);
  EXPECT_EQ(cmp[0].dwCompletionID, 0u);
  EXPECT_EQ(ext[0].cmp_reqid, 0u);
  EXPECT_EQ(ext[0].pbx_reqcntE, 1);
  EXPECT_NE(c->callreq_state & VTSP_PBRQ_DONE, 0u);

  // A cancel waiting for its answer: completed, counted down.
  cmp[1] = {2, 0x92, 0, '3', "E003"};
  Run(rcv_Event_UncompleteCall, Event("E001", "000", "    ", {"E003", "3"}));
  EXPECT_EQ(rec.DoneCount(0x92), 1u);
  EXPECT_EQ(ext[0].pbx_reqcntE, 0);
  EXPECT_EQ(cmp[1].dwCompletionID, 0u);

  // Intrusion, an unknown target, another extension's entry: nothing freed.
  cmp[2] = {3, 0, 1, '1', "E003"};
  for (auto items : {std::pair{"E003", "2"}, {"E004", "1"}, {"E003", "1"}})
    Run(rcv_Event_UncompleteCall, Event("E001", "000", "    ", {items.first, items.second}));
  EXPECT_EQ(cmp[2].dwCompletionID, 3u);

  // A callback offering settles as UNKNOWN, then PROCEEDING.
  rec.Clear();
  VTSP_CALLTBLENTRY *o = Call("E001", "000", "E004", LINECALLSTATE_OFFERING, nullptr, nullptr, 0x502);
  o->dwReason = LINECALLREASON_CALLCOMPLETION;
  Run(rcv_Event_UncompleteCall, Event("E001", "000", "    ", {"E004", "0"}));
  EXPECT_EQ(States(ExtLine(0)), (std::vector<S>{{0x502, LINECALLSTATE_UNKNOWN, 2}, {0x502, LINECALLSTATE_PROCEEDING, 0}}));

  // On a closed line: previous state and mode only.
  ext[1].line_state = 1;
  VTSP_CALLTBLENTRY *d = Call("E002", "000", "E004", LINECALLSTATE_DISCONNECTED, nullptr, nullptr, 0x601);
  Run(rcv_Event_UncompleteCall, Event("E002", "000", "    ", {"E004", "1"}));
  EXPECT_EQ(d->dwCallStates, (DWORD)LINECALLSTATE_DISCONNECTED);
  EXPECT_EQ(d->dwOldCallStates, (DWORD)LINECALLSTATE_DISCONNECTED);
  EXPECT_EQ(d->dwCallStateMode, 2u);
  EXPECT_TRUE(States(ExtLine(1)).empty());
}

TEST_F(TransferEvents, BadConferenceInputIsLoggedNotTrusted) {
  // CF from nothing: item 1 four zero bytes; the conference call is the
  // line's active call; a conference port of 0 touches no table entry.
  VTSP_CALLTBLENTRY *x = Call("E001", "000", "", LINECALLSTATE_DIALTONE, nullptr, nullptr, 0x501);
  VTSP_EVENTPART cf = Event("E001", "000", "    ", {"C000"});
  cf.item[1].len = 4;  // "\0\0\0\0"
  EXPECT_EQ(Run(rcv_Event_SetupConference, cf), 0);
  EXPECT_EQ(x->dwCallStates, (DWORD)LINECALLSTATE_ONHOLDPENDCONF);
  for (auto &c : conf) EXPECT_EQ(c.dwRelatedCallID, 0u);
  // CF naming a party no call of the line has: -1, the conference call
  // untouched.
  x->dwCallStates = LINECALLSTATE_CONNECTED;
  EXPECT_EQ(Run(rcv_Event_SetupConference, Event("E001", "000", "    ", {"C001", "E004"})), -1);
  EXPECT_EQ(x->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
  // PC past the conference ports: the call waits, no ID from any entry.
  conf[0].dwRelatedCallID = 7;
  VTSP_CALLTBLENTRY *y = Call("E002", "000", "C009", LINECALLSTATE_CONNECTED);
  EXPECT_EQ(Run(rcv_Event_PrepareAddToConference, Event("E002", "000", "    ", {"C009"})), 0);
  EXPECT_EQ(y->dwCallStates, (DWORD)LINECALLSTATE_ONHOLDPENDCONF);
  EXPECT_EQ(y->dwRelatedCallID, 0u);
  // Events of a closed line change the tables and tell TAPI nothing.
  ext[2].line_state = 1;
  VTSP_CALLTBLENTRY *t = Call("E003", "000", "E004", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x701);
  EXPECT_EQ(Run(rcv_Event_SetupTransfer, Event("E003", "000", "    ", {"E004", "1"})), 0);
  EXPECT_EQ(t->dwCallStates, (DWORD)LINECALLSTATE_ONHOLDPENDTRANSFER);
  EXPECT_TRUE(States(ExtLine(2)).empty());
}

} // namespace
