// The events of an outgoing call over the call-table fixture: dial tone
// and dialling, ringback and busy, hold and a held call's release, special
// information and proceeding; the make call they overtake, the cases that
// change nothing, and bad PBX input.
#include "calltables_fixture.h"

#include "event_outgoing.h"

#include <thread>

using namespace cttest;

namespace {

class OutgoingEvents : public CtTest {
protected:
  void SetUp() override {
    CtTest::SetUp();
    G_tsp_bastblp->brigeMode = 0;
    G_tsp_bastblp->TelType = 1;
    for (auto &x : ext) x.term_kind = 1;
  }

  static VTSP_EVENTPART Ev(const char *code, const char *port, const char *key = "000", const char *far = "    ",
                           std::initializer_list<const char *> items = {}) {
    VTSP_EVENTPART e = Event(port, key, far, items);
    memcpy(e.code, code, 2);
    return e;
  }
  // A blank-header last part.
  static VTSP_EVENTPART Last(const char *code, const char *port) { return Ev(code, port, "   ", "    ", {"    "}); }
  static void Handle(VTSP_EVENTPART *e, VTSP_CALLHNDL h, DWORD len = 4) {
    e->item[2].len = len;
    memcpy(e->item[2].data, &h, 4);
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
  int Ringback(const char *port, const char *key, const char *other, const char *reason = "") {
    Run(rcv_Event_Ringback1, Ev("RB", port, key, "    ", {other, "", "", reason}));
    return Run(rcv_Event_Ringback2, Last("0A", port));
  }
  int Busy(const char *port, const char *key, const char *other, const char *disc = "") {
    Run(rcv_Event_Busy1, Ev("BS", port, key, "    ", {other, "", "", "", disc}));
    return Run(rcv_Event_Busy2, Last("0C", port));
  }
  int Proceeding(const char *port, const char *key, const char *other) {
    Run(rcv_Event_Proceeding1, Ev("PR", port, key, "    ", {other}));
    return Run(rcv_Event_Proceeding2, Last("28", port));
  }

  // (msg, p1, p2) of a line, in order.
  std::vector<std::array<DWORD_PTR, 3>> Msgs(HTAPILINE l) {
    std::lock_guard<std::mutex> g(rec.mu);
    std::vector<std::array<DWORD_PTR, 3>> r;
    for (auto &m : rec.msgs)
      if (m.line == l) r.push_back({m.msg, m.p1, m.p2});
    return r;
  }
  std::vector<std::array<DWORD_PTR, 2>> States(HTAPILINE l) {
    std::vector<std::array<DWORD_PTR, 2>> r;
    for (auto &m : rec.Of(l, LINE_CALLSTATE)) r.push_back({m.p1, m.p2});
    return r;
  }
  // The first message kinds of a line, up to and including the first call state.
  std::vector<DWORD> Head(HTAPILINE l) {
    std::vector<DWORD> r;
    for (auto &m : Msgs(l)) {
      r.push_back((DWORD)m[0]);
      if (m[0] == LINE_CALLSTATE) break;
    }
    return r;
  }
  VTSP_CALLTBLENTRY *Only(VTSP_CALLCHAIN &c) {
    VTSP_CALLTBLENTRY *f = nullptr;
    int n = 0;
    for (auto &e : c.calltblp->entry)
      if (e.hdCall != 0) f = &e, n++;
    EXPECT_EQ(n, 1);
    return f;
  }
  int Calls(VTSP_CALLCHAIN &c) {
    int n = 0;
    for (auto &e : c.calltblp->entry) n += e.hdCall != 0;
    return n;
  }
  // A make call waiting for the PBX (request 77).
  VTSP_CALLTBLENTRY *MakeCall(const char *port) {
    VTSP_CALLTBLENTRY *e = Call(port, "000", "", DRBTSP_MKCALL, nullptr, nullptr, 0x900);
    e->dsportno[0] = '\0';
    e->callreq_state = PBRQMAKECALL;
    e->dwRequestID = 77;
    return e;
  }
  void OpenTrunk(int i) {
    trk[i].line_state = 3;
    trk[i].htLine = (HTAPILINE)(uintptr_t)(0x200 + i);
    trk[i].lpfnEventProc = LineEvent;
    trk[i].dwLineStates = LINEDEVSTATE_NUMCALLS;
  }
};

const std::vector<DWORD> kNewCallHead = {LINE_NEWCALL, LINE_LINEDEVSTATE, LINE_CALLSTATE};

TEST_F(OutgoingEvents, DialToneOvertakingTheMakeCallAnswerCompletesItOnce) {
  VTSP_CALLTBLENTRY *e = MakeCall("E001");
  VTSP_EVENTPART dt = Ev("DT", "E001", "000", "    ", {""});
  Handle(&dt, (VTSP_CALLHNDL)e->hdCall);
  ASSERT_EQ(Run(rcv_Event_Dialtone1, dt), 0);
  ASSERT_EQ(rec.Completions().size(), 1u);
  EXPECT_EQ(rec.Completions()[0], std::make_pair(77u, (LONG)0));
  EXPECT_EQ(Head(ExtLine(0)), (std::vector<DWORD>{LINE_LINEDEVSTATE, LINE_CALLSTATE}));
  EXPECT_EQ(States(ExtLine(0))[0], (std::array<DWORD_PTR, 2>{LINECALLSTATE_DIALTONE, LINEDIALTONEMODE_INTERNAL}));
  EXPECT_EQ(e->dwCallStates, (DWORD)LINECALLSTATE_DIALTONE);
  // The answer still finds its request pending and the marker gone.
  EXPECT_EQ(e->callreq_state, (DWORD)PBRQMAKECALL);
  EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_DIALTONE);

  // The PBX repeats the dial tone: NUMCALLS and the call-info check again,
  // no second completion and no second DIALTONE.
  rec.Clear();
  ASSERT_EQ(Run(rcv_Event_Dialtone1, dt), 0);
  EXPECT_EQ(rec.Completions().size(), 1u);
  EXPECT_TRUE(States(ExtLine(0)).empty());
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_LINEDEVSTATE).size(), 1u);
  EXPECT_EQ(e->hdCall != 0, true);
}

TEST_F(OutgoingEvents, ProceedingOnAMakeCallEntryCompletesItOnceAndAnnouncesNothing) {
  VTSP_CALLTBLENTRY *e = MakeCall("E001");
  ASSERT_EQ(Proceeding("E001", "000", "T001"), 0);
  ASSERT_EQ(Proceeding("E001", "000", "T001"), 0);
  ASSERT_EQ(rec.Completions().size(), 1u);
  EXPECT_EQ(rec.Completions()[0].first, 77u);
  EXPECT_TRUE(rec.Of(ExtLine(0), LINE_NEWCALL).empty());
  EXPECT_TRUE(rec.Of(ExtLine(0), LINE_LINEDEVSTATE).empty());
  auto s = States(ExtLine(0));
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0][0], (DWORD_PTR)LINECALLSTATE_PROCEEDING);
  EXPECT_EQ(e->dwCallStates, (DWORD)LINECALLSTATE_PROCEEDING);
  EXPECT_EQ(e->dwTrunk, 1u);
}

TEST_F(OutgoingEvents, CallPickedUpAtTheTelephoneIsAnnouncedAndDialled) {
  ASSERT_EQ(Run(rcv_Event_Dialtone1, Ev("DT", "E002", "000")), 0);
  EXPECT_EQ(Head(ExtLine(1)), kNewCallHead) << "NUMCALLS once, right behind LINE_NEWCALL";
  EXPECT_EQ(rec.Of(ExtLine(1), LINE_LINEDEVSTATE).size(), 1u);
  VTSP_CALLTBLENTRY *c = Only(ext[1].call);
  EXPECT_NE(c->htCall, 0);
  EXPECT_EQ(c->dwTrunk, 0xFFFFFFFFu);

  rec.Clear();
  std::string longnum(128, '7');
  VTSP_EVENTPART dl = Ev("DL", "E002", "000", "    ", {"T002", "", longnum.c_str()});
  dl.item[1].len = 1;
  dl.item[1].data[0] = 0x08;
  ASSERT_EQ(Run(rcv_Event_Dialing, dl), 0);
  EXPECT_EQ(States(ExtLine(1)), (std::vector<std::array<DWORD_PTR, 2>>{{LINECALLSTATE_DIALING, 0}}));
  EXPECT_EQ(c->dwBearerMode, (DWORD)LINEBEARERMODE_DATA);
  EXPECT_EQ(strlen(c->calledID.number), 32u) << "the dialled number is cut to its field";
  EXPECT_EQ(c->dwTrunk, 2u);
  EXPECT_STREQ(c->dsportno, "T002");
  EXPECT_FALSE(rec.Of(ExtLine(1), LINE_CALLINFO).empty());
  EXPECT_TRUE(rec.Of(ExtLine(1), LINE_LINEDEVSTATE).empty());

  // An unknown bearer byte leaves the mode; DIALING is told on every DL.
  rec.Clear();
  dl.item[1].data[0] = 0x05;
  ASSERT_EQ(Run(rcv_Event_Dialing, dl), 0);
  EXPECT_EQ(c->dwBearerMode, (DWORD)LINEBEARERMODE_DATA);
  EXPECT_EQ(States(ExtLine(1)).size(), 1u);
}

TEST_F(OutgoingEvents, DialToneTowardsATrunkIsExternalAndNamesTheTrunk) {
  ASSERT_EQ(Run(rcv_Event_Dialtone1, Ev("DT", "E001", "000", "    ", {"T002"})), 0);
  VTSP_CALLTBLENTRY *c = Only(ext[0].call);
  EXPECT_EQ(States(ExtLine(0))[0][1], (DWORD_PTR)LINEDIALTONEMODE_EXTERNAL);
  EXPECT_EQ(c->dwTrunk, 2u);
}

TEST_F(OutgoingEvents, DialToneOnAnotherKeyContinuesTheCallAndFreesItsOldKey) {
  VTSP_CALLTBLENTRY *c = Call("E003", "002", "E001", LINECALLSTATE_RINGBACK, nullptr, nullptr, 0x901);
  keys[2][1].key_state = VTSP_RINGBACK;
  ASSERT_EQ(Run(rcv_Event_Dialtone1, Ev("DT", "E003", "003")), 0);
  EXPECT_EQ(Calls(ext[2].call), 1);
  EXPECT_EQ(strncmp(c->key_no, "003", 3), 0);
  EXPECT_EQ(keys[2][1].key_state, (DWORD)VTSP_IDLE);
  EXPECT_EQ(keys[2][2].key_state, (DWORD)VTSP_DIALTONE);
  EXPECT_TRUE(rec.Of(ExtLine(2), LINE_NEWCALL).empty());
  EXPECT_EQ(strncmp(G_zen_keyno, "002", 3), 0);
}

TEST_F(OutgoingEvents, RingbackOnceBusyByPartyAndReleaseByReason) {
  Call("E001", "000", "", LINECALLSTATE_DIALING, nullptr, nullptr, 0x901);
  ASSERT_EQ(Ringback("E001", "000", "E002"), 0);
  ASSERT_EQ(Ringback("E001", "000", "E002"), 0);
  VTSP_CALLTBLENTRY *c = Only(ext[0].call);
  EXPECT_EQ(States(ExtLine(0)), (std::vector<std::array<DWORD_PTR, 2>>{{LINECALLSTATE_RINGBACK, 0}}));
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_CALLINFO).size() >= 1u, true);
  EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_RINGBACK);
  EXPECT_STREQ(ext[0].ext_disport, "E002");

  struct Case {
    const char *other, *disc;
    DWORD before, state, mode;
  } cases[] = {
      {"E002", "", LINECALLSTATE_RINGBACK, LINECALLSTATE_BUSY, LINEBUSYMODE_STATION},
      {"T001", "", LINECALLSTATE_DIALING, LINECALLSTATE_BUSY, LINEBUSYMODE_TRUNK},
      {"C001", "", LINECALLSTATE_DIALING, LINECALLSTATE_BUSY, LINEBUSYMODE_UNKNOWN},
      {"E002", "3", LINECALLSTATE_RINGBACK, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_BADADDRESS},
      {"E002", "z", LINECALLSTATE_RINGBACK, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN},
      // Released while talking: the reason is taken as normal.
      {"E002", "2", LINECALLSTATE_CONNECTED, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL},
  };
  for (const Case &k : cases) {
    c->dwCallStates = k.before;
    rec.Clear();
    ASSERT_EQ(Busy("E001", "000", k.other, k.disc), 0) << k.other << k.disc;
    EXPECT_EQ(States(ExtLine(0)), (std::vector<std::array<DWORD_PTR, 2>>{{k.state, k.mode}})) << k.other << k.disc;
    EXPECT_EQ(c->dwCallStates, k.state);
  }
  EXPECT_EQ(G_tsp_evt1stbuff.item[4].data[0], '1') << "the forced reason stays in the kept part";
  EXPECT_EQ(strncmp(c->key_no, "000", 3), 0);
  EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_DISCONNECTED);
}

TEST_F(OutgoingEvents, BusyDecidesByTheMergedKey) {
  // A busy on line key 5: the extension's own state belongs to keys 0, 250
  // and 251 and stays.
  Call("E001", "005", "", LINECALLSTATE_DIALING, nullptr, nullptr, 0x901);
  ext[0].ext_state = VTSP_DIALING;
  ASSERT_EQ(Busy("E001", "005", "E002"), 0);
  EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_DIALING);
  // On key 250 it does change.
  VTSP_CALLTBLENTRY *c = Only(ext[0].call);
  memcpy(c->key_no, "250", 3);
  c->dwCallStates = LINECALLSTATE_DIALING;
  ASSERT_EQ(Busy("E001", "250", "E002"), 0);
  EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_BUSY);
}

TEST_F(OutgoingEvents, ReleasedConsultationGivesTheWaitingCallBackToHold) {
  VTSP_CALLTBLENTRY *held = Call("E001", "000", "T001", LINECALLSTATE_ONHOLDPENDTRANSFER, nullptr, nullptr, 0x901);
  VTSP_CALLTBLENTRY *cons = Call("E001", "000", "E003", LINECALLSTATE_RINGBACK, nullptr, nullptr, 0x902);
  ASSERT_EQ(Busy("E001", "000", "E003", "1"), 0);
  auto cs = rec.Of(ExtLine(0), LINE_CALLSTATE);
  // The consultation's DISCONNECTED first (the resend repeats the other
  // call's state behind it), the waiting call's ONHOLD last.
  ASSERT_GE(cs.size(), 2u);
  EXPECT_EQ(cs.front().call, (HTAPICALL)0x902);
  EXPECT_EQ(cs.front().p1, (DWORD_PTR)LINECALLSTATE_DISCONNECTED);
  EXPECT_EQ(cs.front().p2, (DWORD_PTR)LINEDISCONNECTMODE_NORMAL);
  EXPECT_EQ(cs.back().call, (HTAPICALL)0x901);
  EXPECT_EQ(cs.back().p1, (DWORD_PTR)LINECALLSTATE_ONHOLD);
  EXPECT_EQ(held->dwCallStates, (DWORD)LINECALLSTATE_ONHOLD);
  EXPECT_EQ(cons->dwCallStates, (DWORD)LINECALLSTATE_DISCONNECTED);
  EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_ONHOLD);
}

TEST_F(OutgoingEvents, RingbackCarriesTheWaitingCallsIdToTheCalledPartyUnderItsLock) {
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  VTSP_CALLTBLENTRY *cons = Call("E001", "000", "", LINECALLSTATE_DIALTONE, &p, &i, 0x901);
  DWORD R = rcv_NewRelatedCallID();
  ASSERT_NE(R, 0u);
  ASSERT_EQ(rcv_InsertRelatedCallIDTBL(p, i, R), 0);
  cons->dwRelatedCallID = R;
  VTSP_CALLTBLENTRY *called = Call("E002", "000", "E001", LINECALLSTATE_OFFERING, nullptr, nullptr, 0x903);
  // A TAPI thread holds the called line for a while: the ringback waits for
  // it rather than change the call under it.
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_ShiteiSemLock(VTSP_LOCK_LINE, "E002", INFINITE, &c, &d), 0);
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_EQ(Ringback("E001", "000", "E002"), 0);
    done = true;
  });
  for (int n = 0; n < 50 && !done; n++) std::this_thread::yield();
  EXPECT_EQ(called->dwRelatedCallID, 0u);
  ASSERT_EQ(com_ShiteiSemUnLock(VTSP_LOCK_LINE, "E002", &c, &d), 0);
  t.join();
  EXPECT_EQ(called->dwRelatedCallID, R);
  auto ci = rec.Of(ExtLine(1), LINE_CALLINFO);
  ASSERT_EQ(ci.size(), 1u);
  EXPECT_EQ(ci[0].p1, (DWORD_PTR)LINECALLINFOSTATE_RELATEDCALLID);
  EXPECT_TRUE(LockFree("E002"));
}

TEST_F(OutgoingEvents, HoldKindsSwapHoldAndTheHeldPartyHangingUp) {
  VTSP_CALLTBLENTRY *c = Call("E001", "000", "T001", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x901);
  struct Case {
    const char *kind;
    DWORD mode;
  } cases[] = {{"1", 1}, {"0", 2}, {"", 2}, {"x", 2}};
  for (const Case &k : cases) {
    rec.Clear();
    ASSERT_EQ(Run(rcv_Event_Onhold, Ev("OH", "E001", "000", "    ", {"T001", k.kind})), 0);
    EXPECT_EQ(States(ExtLine(0)), (std::vector<std::array<DWORD_PTR, 2>>{{LINECALLSTATE_ONHOLD, k.mode}})) << k.kind;
  }
  EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_ONHOLD);
  EXPECT_EQ(c->dwTrunk, 1u);
  // The previous hold kind outlives the states between: retrieved and
  // talking (mode 0), then held without a kind.
  for (auto &k : {std::make_pair("0", 2u), std::make_pair("1", 1u)}) {
    ASSERT_EQ(Run(rcv_Event_Onhold, Ev("OH", "E001", "000", "    ", {"T001", k.first})), 0);
    rcv_evt_SetState(c, LINECALLSTATE_CONNECTED, 0);
    rec.Clear();
    ASSERT_EQ(Run(rcv_Event_Onhold, Ev("OH", "E001", "000", "    ", {"T001"})), 0);
    EXPECT_EQ(States(ExtLine(0)), (std::vector<std::array<DWORD_PTR, 2>>{{LINECALLSTATE_ONHOLD, k.second}})) << k.first;
  }

  rec.Clear();
  ASSERT_EQ(Run(rcv_Event_DisconnectHold, Ev("DH", "E001", "000", "    ", {"T001"})), 0);
  EXPECT_EQ(States(ExtLine(0)), (std::vector<std::array<DWORD_PTR, 2>>{
                                    {LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN}, {LINECALLSTATE_IDLE, 0}}));
  EXPECT_EQ(c->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
  EXPECT_NE(c->hdCall, 0) << "kept until TAPI closes the call";
  EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_IDLE);

  // With a swap hold pending on the talking call.
  VTSP_CALLTBLENTRY *s = Call("E002", "000", "T002", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x902);
  s->callreq_state = PBRQSWAPHOLD;
  ASSERT_EQ(Run(rcv_Event_Onhold, Ev("OH", "E002", "000", "    ", {"T002", "1"})), 0);
  EXPECT_EQ(States(ExtLine(1)), (std::vector<std::array<DWORD_PTR, 2>>{{LINECALLSTATE_ONHOLDPENDTRANSFER, 1}}));
  EXPECT_EQ(ext[1].ext_state, (DWORD)VTSP_ONHOLDPENDTRANSFER);
}

// A trunk's hold names no call, only the key: the call held is the one the
// PBX talks on, not a make call on the same key still waiting for the PBX
// (its marker set). Taken for the held call, the make call's entry would be
// held and released with it, and its dial tone would no longer complete the
// request, which TAPI then waits for for ever.
TEST_F(OutgoingEvents, TrunkHoldLeavesAMakeCallWaitingForThePbxAlone) {
  OpenTrunk(0);
  VTSP_CALLTBLENTRY *made = MakeCall("T001");
  VTSP_CALLTBLENTRY *talking = Call("T001", "000", "E002", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x903);
  ASSERT_EQ(Run(rcv_Event_Onhold, Ev("OH", "T001", "000", "    ", {"E002", "0"})), 0);
  EXPECT_EQ(talking->dwCallStates, (DWORD)LINECALLSTATE_ONHOLD);
  EXPECT_EQ(made->dwCallStates, (DWORD)DRBTSP_MKCALL);
  ASSERT_EQ(Run(rcv_Event_DisconnectHold, Ev("DH", "T001", "000", "    ", {"E002"})), 0);
  EXPECT_EQ(talking->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
  EXPECT_EQ(made->dwCallStates, (DWORD)DRBTSP_MKCALL);
  VTSP_EVENTPART dt = Ev("DT", "T001", "000", "    ", {""});
  Handle(&dt, (VTSP_CALLHNDL)made->hdCall);
  ASSERT_EQ(Run(rcv_Event_Dialtone1, dt), 0);
  EXPECT_EQ(rec.Completions(), (std::vector<std::pair<DWORD, LONG>>{{77u, 0}}));
  EXPECT_EQ(made->dwCallStates, (DWORD)LINECALLSTATE_DIALTONE);
}

// A trunk's hold names the party too: with an earlier call of the trunk that
// met busy or ended (kept for TAPI) before the talking one on the key, the
// talking call with that party is the one held. Taken in its place, the
// ended call showed ONHOLD, the talking one stayed CONNECTED, and the held
// party's release found no held call of that party and ended neither.
TEST_F(OutgoingEvents, TrunkHoldTakesTheTalkingCallWithItsParty) {
  OpenTrunk(0);
  for (DWORD ended : {(DWORD)LINECALLSTATE_BUSY, (DWORD)LINECALLSTATE_DISCONNECTED}) {
    SCOPED_TRACE(ended);
    VTSP_CALLTBLENTRY *before = Call("T001", "000", "E004", ended, nullptr, nullptr, 0x904);
    VTSP_CALLTBLENTRY *talking = Call("T001", "000", "T002", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x905);
    ASSERT_EQ(Run(rcv_Event_Onhold, Ev("OH", "T001", "000", "    ", {"T002", "1"})), 0);
    EXPECT_EQ(talking->dwCallStates, (DWORD)LINECALLSTATE_ONHOLD);
    EXPECT_EQ(before->dwCallStates, ended);
    ASSERT_EQ(Run(rcv_Event_DisconnectHold, Ev("DH", "T001", "000", "    ", {"T002"})), 0);
    EXPECT_EQ(talking->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
    EXPECT_EQ(before->dwCallStates, ended);
    rcv_evt_SetState(before, LINECALLSTATE_IDLE, 0);
  }
}

// A recovery rebuilds a trunk's or virtual extension's own call talking,
// whatever hold its status tells of, so the release of a held call is the
// first the provider hears of the hold: it ends the line's talking call with
// the party it names on its key. Finding no held call, it ended nothing and
// the entry stayed in use for good. A talking call with another party, or
// on another key, is not the call the PBX held.
TEST_F(OutgoingEvents, HeldPartysReleaseEndsALinesCallRebuiltTalking) {
  OpenTrunk(0);
  OpenVext();
  struct Case {
    const char *port, *key, *named;
    int result;
    DWORD state;
  } cases[] = {{"T001", "000", "E002", 0, LINECALLSTATE_IDLE},
               {"E005", "000", "E002", 0, LINECALLSTATE_IDLE},
               {"T001", "000", "E003", -1, LINECALLSTATE_CONNECTED},
               {"T001", "001", "E002", -1, LINECALLSTATE_CONNECTED}};
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.port) + " key " + k.key + " naming " + k.named);
    VTSP_CALLTBL *page = nullptr;
    DWORD idx = 0;
    VTSP_CALLTBLENTRY *rebuilt = Call(k.port, "000", "E002", LINECALLSTATE_CONNECTED, &page, &idx, 0x906);
    EXPECT_EQ(Run(rcv_Event_DisconnectHold, Ev("DH", k.port, k.key, "    ", {k.named})), k.result);
    EXPECT_EQ(rebuilt->dwCallStates, k.state);
    com_callclear(page, idx);
  }
}

// A trunk or virtual extension that holds one call and talks on another on
// the same key hears the talking call ring (its party sent it on to another
// extension): the ringback names only the key, and the held call, the key's
// first, cannot ring. Taken for the held call, that entry rang with the new
// party, the talking one went on with the old; the held party's hang-up then
// found no held call and the entry stayed in use after every line closed.
TEST_F(OutgoingEvents, ARingbackOnTheKeyRingsTheTalkingCallNotTheHeldOne) {
  OpenTrunk(0);
  OpenVext();
  for (const char *port : {"T001", "E005"}) {
    SCOPED_TRACE(port);
    VTSP_CALLTBL *hp = nullptr, *tp = nullptr;
    DWORD hi = 0, ti = 0;
    VTSP_CALLTBLENTRY *held = Call(port, "000", "E002", LINECALLSTATE_ONHOLD, &hp, &hi, 0x907);
    VTSP_CALLTBLENTRY *talking = Call(port, "000", "T002", LINECALLSTATE_CONNECTED, &tp, &ti, 0x908);
    ASSERT_EQ(Ringback(port, "000", "E003", "TF"), 0);
    EXPECT_EQ(talking->dwCallStates, (DWORD)LINECALLSTATE_RINGBACK);
    EXPECT_EQ(std::string(talking->dsportno, 4), "E003");
    EXPECT_EQ(held->dwCallStates, (DWORD)LINECALLSTATE_ONHOLD);
    EXPECT_EQ(std::string(held->dsportno, 4), "E002");
    ASSERT_EQ(Run(rcv_Event_DisconnectHold, Ev("DH", port, "000", "    ", {"E002"})), 0);
    EXPECT_EQ(held->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
    EXPECT_EQ(talking->dwCallStates, (DWORD)LINECALLSTATE_RINGBACK);
    com_callclear(hp, hi);
    com_callclear(tp, ti);
  }
}

// An extension's hold names the party, not the call: with a call to that
// party that met busy (or ended, kept for TAPI) before the talking one on
// the key, the talking call is the one held. Taken in its place, the ended
// call showed ONHOLD and the held party's release could end neither.
TEST_F(OutgoingEvents, ExtensionHoldTakesTheTalkingCallWithItsParty) {
  for (DWORD ended : {(DWORD)LINECALLSTATE_BUSY, (DWORD)LINECALLSTATE_DISCONNECTED}) {
    SCOPED_TRACE(ended);
    VTSP_CALLTBLENTRY *before = Call("E001", "000", "E002", ended, nullptr, nullptr, 0x904);
    VTSP_CALLTBLENTRY *talking = Call("E001", "000", "E002", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x905);
    ASSERT_EQ(Run(rcv_Event_Onhold, Ev("OH", "E001", "000", "    ", {"E002", "1"})), 0);
    EXPECT_EQ(talking->dwCallStates, (DWORD)LINECALLSTATE_ONHOLD);
    EXPECT_EQ(before->dwCallStates, ended);
    ASSERT_EQ(Run(rcv_Event_DisconnectHold, Ev("DH", "E001", "000", "    ", {"E002"})), 0);
    EXPECT_EQ(talking->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
    EXPECT_EQ(before->dwCallStates, ended);
    rcv_evt_SetState(before, LINECALLSTATE_IDLE, 0);
  }
}

// A trunk's connect that names no handle, and a party no call of the trunk
// has (or none at all), falls back on the trunk's calls on its key: a make
// call there still waiting for the PBX (its marker set) is not the call the
// PBX connects. Taken for it, the make call went CONNECTED with no request
// completed, and its answer, finding it moved on, completed nothing: TAPI
// waited for the request for ever.
TEST_F(OutgoingEvents, TrunkConnectLeavesAMakeCallWaitingForThePbxAlone) {
  OpenTrunk(0);
  for (const char *party : {"E003", "    "}) {
    SCOPED_TRACE(std::string("connect naming '") + party + "'");
    for (auto &e : trk[0].call.calltblp->entry) com_callclear(trk[0].call.calltblp, (DWORD)(&e - trk[0].call.calltblp->entry));
    const size_t before = rec.Completions().size();
    VTSP_CALLTBLENTRY *made = MakeCall("T001");
    VTSP_CALLTBLENTRY *held = Call("T001", "000", "E002", LINECALLSTATE_ONHOLD, nullptr, nullptr, 0x903);
    ASSERT_EQ(Run(rcv_Event_Connect1, Ev("C1", "T001", "000", "    ", {party, "0311112222", "", "", "", ""})), 0);
    ASSERT_EQ(Run(rcv_Event_Connect2, Ev("C2", "T001", "   ", "    ", {"    ", "101", "DI", "", "EI", "101"})), 0);
    Run(rcv_Event_Connect3, Ev("0F", "T001", "   ", "    ", {"NAME"}));
    EXPECT_EQ(made->dwCallStates, (DWORD)DRBTSP_MKCALL);
    EXPECT_EQ(made->callreq_state, (DWORD)PBRQMAKECALL);
    EXPECT_EQ(held->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
    VTSP_EVENTPART dt = Ev("DT", "T001", "000", "    ", {""});
    Handle(&dt, (VTSP_CALLHNDL)made->hdCall);
    ASSERT_EQ(Run(rcv_Event_Dialtone1, dt), 0);
    using Done = std::vector<std::pair<DWORD, LONG>>;
    const Done all = rec.Completions();
    EXPECT_EQ(Done(all.begin() + (long)before, all.end()), (Done{{77u, 0}}));
  }
}

// The PBX connects a make call (an outside number reached at once) before
// it answers the request, naming the call by its handle, with no dial tone
// or proceeding before: the connect completes the request, once, as those
// would. Left to the answer, which finds the marker gone and leaves the
// call to its events, the request was completed never.
TEST_F(OutgoingEvents, ConnectOvertakingTheMakeCallAnswerCompletesItOnce) {
  OpenTrunk(0);
  for (const char *port : {"T001", "E001"}) {
    SCOPED_TRACE(port);
    const size_t before = rec.Completions().size();
    VTSP_CALLTBLENTRY *made = MakeCall(port);
    VTSP_EVENTPART c1 = Ev("C1", port, "000", "    ", {"T002", "0311112222", "", "", "", ""});
    c1.item[5].len = 4;
    const VTSP_CALLHNDL hd = (VTSP_CALLHNDL)made->hdCall;
    memcpy(c1.item[5].data, &hd, 4);
    ASSERT_EQ(Run(rcv_Event_Connect1, c1), 0);
    ASSERT_EQ(Run(rcv_Event_Connect2, Ev("C2", port, "   ", "    ", {"    ", "101", "DI", "", "EI", "101"})), 0);
    Run(rcv_Event_Connect3, Ev("0F", port, "   ", "    ", {"NAME"}));
    EXPECT_EQ(made->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
    using Done = std::vector<std::pair<DWORD, LONG>>;
    const Done all = rec.Completions();
    EXPECT_EQ(Done(all.begin() + (long)before, all.end()), (Done{{77u, 0}}));
    // The answer still finds its request pending, the marker gone.
    EXPECT_EQ(made->callreq_state, (DWORD)PBRQMAKECALL);
  }
}

TEST_F(OutgoingEvents, HeldCallIsReleasedBehindAConsultationOnTheSameKey) {
  // The consultation call takes the first entry, the held call a later one.
  VTSP_CALLTBLENTRY *cons = Call("E001", "000", "", LINECALLSTATE_DIALTONE, nullptr, nullptr, 0x902);
  VTSP_CALLTBLENTRY *held = Call("E001", "000", "T001", LINECALLSTATE_ONHOLD, nullptr, nullptr, 0x901);
  ASSERT_EQ(Run(rcv_Event_DisconnectHold, Ev("DH", "E001", "000", "    ", {"T001"})), 0);
  EXPECT_EQ(held->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
  EXPECT_EQ(cons->dwCallStates, (DWORD)LINECALLSTATE_DIALTONE);
  auto cs = rec.Of(ExtLine(0), LINE_CALLSTATE);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].call, (HTAPICALL)0x901);
}

TEST_F(OutgoingEvents, SpecialInformationAndProceedingOfCallsTapiDoesNotKnow) {
  // Special information announces its call without a NUMCALLS behind it.
  ASSERT_EQ(Run(rcv_Event_SpecialInfo, Ev("SI", "E001", "004")), 0);
  EXPECT_EQ(Head(ExtLine(0)), (std::vector<DWORD>{LINE_NEWCALL, LINE_CALLSTATE}));
  EXPECT_EQ(States(ExtLine(0))[0], (std::array<DWORD_PTR, 2>{LINECALLSTATE_SPECIALINFO, LINESPECIALINFO_UNAVAIL}));
  VTSP_CALLTBLENTRY *c = Only(ext[0].call);
  EXPECT_EQ(strncmp(c->key_no, "000", 3), 0);
  EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_SPECIALINFO);

  ASSERT_EQ(Proceeding("E002", "251", "T002"), 0);
  EXPECT_EQ(Head(ExtLine(1)), kNewCallHead);
  EXPECT_EQ(States(ExtLine(1))[0][0], (DWORD_PTR)LINECALLSTATE_PROCEEDING);
  EXPECT_EQ(keys[1][163].key_state, (DWORD)VTSP_PROCEEDING);
  EXPECT_EQ(ext[1].ext_state, (DWORD)VTSP_PROCEEDING);

  // A trunk's proceeding changes nothing; its special information needs a call.
  OpenTrunk(0);
  ASSERT_EQ(Proceeding("T001", "000", "E001"), 0);
  EXPECT_EQ(Run(rcv_Event_SpecialInfo, Ev("SI", "T001", "000")), -1);
  EXPECT_EQ(Calls(trk[0].call), 0);
  EXPECT_EQ(rec.Count(trk[0].htLine), 0u);
}

TEST_F(OutgoingEvents, CasesThatChangeNothing) {
  // Dialling, ringback and busy without a call; hold events without a held
  // call; a held call's release on a talking call.
  EXPECT_EQ(Run(rcv_Event_Dialing, Ev("DL", "E001", "000", "    ", {"E002"})), -1);
  EXPECT_EQ(Ringback("E001", "000", "E002"), -1);
  EXPECT_EQ(Busy("E001", "000", "E002"), -1);
  EXPECT_EQ(Run(rcv_Event_Onhold, Ev("OH", "E001", "000", "    ", {"T001"})), -1);
  EXPECT_EQ(Run(rcv_Event_DisconnectHold, Ev("DH", "E001", "000", "    ", {"T001"})), -1);
  VTSP_CALLTBLENTRY *c = Call("E001", "000", "T001", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x901);
  EXPECT_EQ(Run(rcv_Event_DisconnectHold, Ev("DH", "E001", "000", "    ", {"T001"})), -1);
  EXPECT_EQ(c->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
  EXPECT_EQ(rec.Count(ExtLine(0)), 0u);

  // Trunk groups do nothing, whatever part is kept.
  for (VTSP_EVT_PORTFN fn : {rcv_Event_Dialtone1, rcv_Event_Dialing, rcv_Event_Ringback2, rcv_Event_Busy2,
                             rcv_Event_Onhold, rcv_Event_DisconnectHold, rcv_Event_SpecialInfo, rcv_Event_Proceeding2}) {
    VTSP_EVENTPART g = Last("0A", "G001");
    EXPECT_EQ(fn(VTSP_EXTK_TRKG, 0, 0, &g), 0);
  }

  // A dial tone on a port held by the far end: the dialog's notice only.
  G_tsp_bastblp->makecalldlgflg = 1;
  ext[1].htDlgInst = (HTAPIDIALOGINSTANCE)0x55;
  ext[1].ext_state = 11;
  ASSERT_EQ(Run(rcv_Event_Dialtone1, Ev("DT", "E002", "000")), 0);
  auto m = Msgs((HTAPILINE)0x55);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0][0], (DWORD_PTR)LINE_SENDDIALOGINSTANCEDATA);
  EXPECT_EQ(Calls(ext[1].call), 0);
  EXPECT_EQ(rec.Count(ExtLine(1)), 0u);
  G_tsp_bastblp->makecalldlgflg = 0;
}

TEST_F(OutgoingEvents, BadPbxInputTouchesNoOtherLine) {
  VTSP_CALLTBLENTRY *mine = MakeCall("E001");
  VTSP_CALLTBLENTRY *other = MakeCall("E002");
  const VTSP_CALLHNDL h1 = (VTSP_CALLHNDL)mine->hdCall, h2 = (VTSP_CALLHNDL)other->hdCall;
  struct Case {
    const char *what;
    VTSP_CALLHNDL h;
    DWORD len;
  } handles[] = {
      {"short item", h1, 3},
      {"another line's call", h2, 4},
      {"entry 100 and more", (h1 & ~0x3FFu) | 0x200u, 4},
      {"no call at all", 0xFFFFFFFFu, 4},
  };
  for (const Case &k : handles) {
    VTSP_EVENTPART dt = Ev("DT", "E001", "000", "    ", {""});
    Handle(&dt, k.h, k.len);
    EXPECT_EQ(Run(rcv_Event_Dialtone1, dt), -1) << k.what;
  }
  // A handle naming a freed entry of the line.
  VTSP_CALLTBL *fp = nullptr;
  DWORD fi = 0;
  VTSP_CALLTBLENTRY *freed = Call("E001", "000", "", LINECALLSTATE_IDLE, &fp, &fi);
  VTSP_CALLHNDL hf = (VTSP_CALLHNDL)freed->hdCall;
  com_callclear(fp, fi);
  VTSP_EVENTPART dt = Ev("DT", "E001", "000", "    ", {""});
  Handle(&dt, hf);
  EXPECT_EQ(Run(rcv_Event_Dialtone1, dt), -1);
  EXPECT_TRUE(rec.Completions().empty());
  EXPECT_EQ(mine->dwCallStates, DRBTSP_MKCALL);
  EXPECT_EQ(other->dwCallStates, DRBTSP_MKCALL);
  EXPECT_EQ(rec.Count(ExtLine(1)), 0u);

  // Last parts without their own first part, or with another port's.
  Call("E003", "000", "", LINECALLSTATE_DIALING, nullptr, nullptr, 0x905);
  Run(rcv_Event_Busy1, Ev("BS", "E003", "000", "    ", {"E002"}));
  EXPECT_EQ(Run(rcv_Event_Ringback2, Last("0A", "E003")), -1);
  Run(rcv_Event_Ringback1, Ev("RB", "E004", "000", "    ", {"E002"}));
  EXPECT_EQ(Run(rcv_Event_Ringback2, Last("0A", "E003")), -1);
  EXPECT_EQ(Run(rcv_Event_Busy2, Last("0C", "E003")), -1);
  EXPECT_EQ(Run(rcv_Event_Proceeding2, Last("28", "E003")), -1);
  EXPECT_EQ(rec.Count(ExtLine(2)), 0u);

  // Far ports and keys out of range, fields at their longest.
  std::string big(128, 'E');
  for (const char *far : {"E000", "E999", "T999", "C001"}) {
    rec.Clear();
    EXPECT_EQ(Run(rcv_Event_Dialtone1, Ev("DT", "E004", "200", far, {far, big.c_str(), "", big.c_str(), big.c_str(),
                                                                       big.c_str()})),
              0)
        << far;
    EXPECT_EQ(Ringback("E004", "255", far, big.c_str()), 0) << far;
    EXPECT_EQ(vext[0].vext_state, 0u);
  }
  OpenTrunk(1);
  for (const char *i0 : {"E000", "E999", "T999"}) {
    rec.Clear();
    ASSERT_EQ(Run(rcv_Event_Dialtone1, Ev("DT", "T002", "000", "    ", {i0})), 0) << i0;
    EXPECT_EQ(Only(trk[1].call)->callerID.number[0], '\0') << i0;
  }
}

TEST_F(OutgoingEvents, EventsForAClosedLineUpdateTablesAndRaiseNothing) {
  ext[0].line_state = 1;
  ASSERT_EQ(Run(rcv_Event_Dialtone1, Ev("DT", "E001", "000")), 0);
  VTSP_CALLTBLENTRY *c = Only(ext[0].call);
  EXPECT_EQ(c->htCall, 0);
  ASSERT_EQ(Run(rcv_Event_Dialing, Ev("DL", "E001", "000", "    ", {"T001"})), 0);
  c->dwCallStates = LINECALLSTATE_CONNECTED;
  ASSERT_EQ(Run(rcv_Event_Onhold, Ev("OH", "E001", "000", "    ", {"T001", "0"})), 0);
  EXPECT_EQ(c->dwCallStates, (DWORD)LINECALLSTATE_ONHOLD);
  EXPECT_EQ(rec.Count(ExtLine(0)), 0u);
  ASSERT_EQ(Run(rcv_Event_DisconnectHold, Ev("DH", "E001", "000", "    ", {"T001"})), 0);
  EXPECT_EQ(Calls(ext[0].call), 0) << "a closed line's released call is freed at once";
  EXPECT_EQ(rec.Count(ExtLine(0)), 0u);
}

TEST_F(OutgoingEvents, RefusedAnnouncementLeavesTheCallToTheReplayWithItsState) {
  rec.refuse_newcall = true;
  ASSERT_EQ(Run(rcv_Event_Dialtone1, Ev("DT", "E001", "000")), 0);
  VTSP_CALLTBLENTRY *c = Only(ext[0].call);
  EXPECT_EQ(c->htCall, 0);
  EXPECT_EQ(c->dwCallStates, (DWORD)LINECALLSTATE_DIALTONE);
  EXPECT_EQ(ext[0].newcall_state, 1u);
  EXPECT_TRUE(States(ExtLine(0)).empty());
  rec.refuse_newcall = false;
  rec.Clear();
  ASSERT_EQ(rcv_Event_NewCall(), 0);
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_NEWCALL).size(), 1u);
  auto s = States(ExtLine(0));
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s[0][0], (DWORD_PTR)LINECALLSTATE_DIALTONE);
}

TEST_F(OutgoingEvents, LineClosedAndOpenedAgainDuringTheRetryIsLeftToTheReplayOnce) {
  const HTAPILINE reopened = (HTAPILINE)(uintptr_t)0x1F0;
  // TAPI's thread closes and opens the line again while the receive thread
  // sleeps; the open asks for the replay of new calls.
  std::thread tapi = DuringRetry("E001", [&] {
    ext[0].line_state = 1;
    ext[0].htLine = reopened;
    ext[0].line_state = 3;
    ext[0].newcall_state = 1;
    rec.refuse_newcall = false;
  });
  ASSERT_EQ(Run(rcv_Event_Dialtone1, Ev("DT", "E001", "000")), 0);
  tapi.join();
  rec.hook = nullptr;
  VTSP_CALLTBLENTRY *c = Only(ext[0].call);
  EXPECT_EQ(c->htCall, 0) << "not announced to the line opened again";
  EXPECT_EQ(c->dwCallStates, (DWORD)LINECALLSTATE_DIALTONE);
  EXPECT_EQ(rec.Count(reopened), 0u);
  ASSERT_EQ(rcv_Event_NewCall(), 0);
  EXPECT_EQ(rec.Of(reopened, LINE_NEWCALL).size(), 1u);
  auto cs = rec.Of(reopened, LINE_CALLSTATE);
  ASSERT_FALSE(cs.empty());
  EXPECT_EQ(cs[0].p1, (DWORD_PTR)LINECALLSTATE_DIALTONE);
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_NEWCALL).size(), tries_before_.load()) << "the refused tries only";
}

TEST_F(OutgoingEvents, DialogNoticesOfDialToneAndRingback) {
  G_tsp_bastblp->makecalldlgflg = 1;
  ext[0].htDlgInst = (HTAPIDIALOGINSTANCE)0x66;
  std::vector<DWORD> notices;
  rec.hook = [&](const LineMsg &m) {
    if (m.msg == LINE_SENDDIALOGINSTANCEDATA) notices.push_back(*(const DWORD *)m.p1);
  };
  ASSERT_EQ(Run(rcv_Event_Dialtone1, Ev("DT", "E001", "000")), 0);
  ASSERT_EQ(Ringback("E001", "000", "E002"), 0);
  rec.hook = nullptr;
  EXPECT_EQ(notices, (std::vector<DWORD>{VTSP_UIMSG_DIALTONE, VTSP_UIMSG_RINGBACK}));
  G_tsp_bastblp->makecalldlgflg = 0;
}

} // namespace
