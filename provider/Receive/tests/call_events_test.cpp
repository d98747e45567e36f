// The call-event handlers over the call-table fixture: offering, answer,
// connect, stop and release of a trunk call at an extension, service state,
// the new-call replay, the bounded announcement, and bad PBX input.
#include "calltables_fixture.h"

#include "call_events.h"

#include <atomic>
#include <future>
#include <thread>

using namespace cttest;

namespace {

const DWORD MEDIA_NEW = LINEMEDIAMODE_UNKNOWN | LINEMEDIAMODE_INTERACTIVEVOICE | LINEMEDIAMODE_AUTOMATEDVOICE;

class CallEvents : public CtTest {
protected:
  void SetUp() override {
    CtTest::SetUp();
    G_tsp_bastblp->brigeMode = 0;
    G_tsp_bastblp->TelType = 1;
    for (auto &x : ext) x.term_kind = 1;
    memset(G_tsp_answerkey, 0, sizeof(G_tsp_answerkey));
  }

  // Runs a handler as the dispatcher does: under the event port's lock.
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

  // The three offering parts: other party, caller number, reason and origin
  // letters, optional previous port.
  int Offer(const char *port, const char *key, const char *far, const char *other, const char *reason = "DI",
            const char *origin = "EI", const char *prev = "") {
    Run(rcv_Event_Offering1, Event(port, key, far, {other, "0311112222", "", "", prev, ""}));
    VTSP_EVENTPART p2 = Event(port, "   ", "    ", {"    ", "101", reason, "", origin});
    p2.item[5].len = 1;
    p2.item[5].data[0] = 0x10;
    Run(rcv_Event_Offering2, p2);
    return Run(rcv_Event_Offering3, Event(port, "   ", "    ", {"    ", "CALLER"}));
  }

  int Connect(const char *port, const char *key, const char *far, const char *other, const VTSP_EVENTITEM *handle = nullptr,
              const char *reason = "DI") {
    VTSP_EVENTPART p1 = Event(port, key, far, {other, "0311112222", "", "", "", ""});
    if (handle != nullptr) p1.item[5] = *handle;
    Run(rcv_Event_Connect1, p1);
    Run(rcv_Event_Connect2, Event(port, "   ", "    ", {"    ", "101", reason, "", "EI", "101"}));
    return Run(rcv_Event_Connect3, Event(port, "   ", "    ", {"NAME"}));
  }

  // Every line message of a line, in order, as (msg, p1, p2, p3).
  std::vector<std::array<DWORD_PTR, 4>> Msgs(HTAPILINE l) {
    std::lock_guard<std::mutex> g(rec.mu);
    std::vector<std::array<DWORD_PTR, 4>> r;
    for (auto &m : rec.msgs)
      if (m.line == l) r.push_back({m.msg, m.p1, m.p2, m.p3});
    return r;
  }
  std::vector<DWORD> Kinds(HTAPILINE l) {
    std::vector<DWORD> r;
    for (auto &m : Msgs(l)) r.push_back((DWORD)m[0]);
    return r;
  }

  VTSP_CALLTBLENTRY *Only(VTSP_CALLCHAIN &c) {
    VTSP_CALLTBLENTRY *f = nullptr;
    int n = 0;
    for (auto &e : c.calltblp->entry)
      if (e.hdCall != 0) f = &e, n++;
    EXPECT_LE(n, 1);
    return f;
  }
  int Calls(VTSP_CALLCHAIN &c) {
    int n = 0;
    for (auto &e : c.calltblp->entry) n += e.hdCall != 0;
    return n;
  }
};

TEST_F(CallEvents, TrunkCallOfferedAnsweredConnectedAndReleasedAtAnExtension) {
  OpenTrunk(0);
  HTAPILINE tl = trk[0].htLine, el = ExtLine(0);
  // The trunk's side first, then the extension's, as the PBX sends them.
  ASSERT_EQ(Offer("T001", "000", "    ", "E001"), 0);
  ASSERT_EQ(Offer("E001", "000", "    ", "T001"), 0);
  auto t = Msgs(tl);
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t[0][0], (DWORD_PTR)LINE_NEWCALL);
  EXPECT_EQ(t[1][0], (DWORD_PTR)LINE_LINEDEVSTATE);
  EXPECT_EQ(t[2][0], (DWORD_PTR)LINE_CALLSTATE);
  EXPECT_EQ(t[2][1], (DWORD_PTR)LINECALLSTATE_OFFERING);
  EXPECT_EQ(t[2][3], (DWORD_PTR)LINEMEDIAMODE_INTERACTIVEVOICE);
  auto e = Msgs(el);
  ASSERT_GE(e.size(), 4u);
  EXPECT_EQ(e[0][0], (DWORD_PTR)LINE_NEWCALL);
  EXPECT_EQ(e[1][0], (DWORD_PTR)LINE_LINEDEVSTATE);
  EXPECT_EQ(e[1][1], (DWORD_PTR)LINEDEVSTATE_NUMCALLS);
  EXPECT_EQ(e[2][0], (DWORD_PTR)LINE_CALLSTATE);
  EXPECT_EQ(e[2][1], (DWORD_PTR)LINECALLSTATE_OFFERING);
  EXPECT_EQ(e[2][3], (DWORD_PTR)MEDIA_NEW);
  EXPECT_EQ(e[3][0], (DWORD_PTR)LINE_ADDRESSSTATE);
  EXPECT_EQ(e.back()[0], (DWORD_PTR)LINE_CALLINFO);
  VTSP_CALLTBLENTRY *ec = Only(ext[0].call);
  ASSERT_NE(ec, nullptr);
  EXPECT_STREQ(ec->dsportno, "T001");
  EXPECT_EQ(ec->dwTrunk, 1u);
  EXPECT_STREQ(ec->callerID.number, "0311112222");
  EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_OFFERING);
  EXPECT_EQ(trk[0].trk_state, (DWORD)VTSP_OFFERING);

  // Answered at the telephone: AN on both ports, then the connect parts.
  rec.Clear();
  ASSERT_EQ(Run(rcv_Event_Answering, Event("T001", "000", "    ", {"E001", "", "101"})), 0);
  ASSERT_EQ(Run(rcv_Event_Answering, Event("E001", "000", "    ", {"T001", "", ""})), 0);
  ASSERT_EQ(Connect("T001", "000", "    ", "E001"), 0);
  ASSERT_EQ(Connect("E001", "000", "    ", "T001"), 0);
  for (HTAPILINE l : {tl, el}) {
    int connected = 0;
    for (auto &m : rec.Of(l, LINE_CALLSTATE)) connected += m.p1 == LINECALLSTATE_CONNECTED;
    EXPECT_EQ(connected, 1) << "one CONNECTED per line, the connect parts give no second";
  }
  EXPECT_EQ(ec->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
  EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_CONNECTED);
  EXPECT_EQ(trk[0].pkfd_flag, 2u);

  // The far end releases: DISCONNECTED (unknown) and IDLE on both lines.
  rec.Clear();
  ASSERT_EQ(Run(rcv_Event_Disconnect, Event("T001", "000", "    ", {"E001"})), 0);
  ASSERT_EQ(Run(rcv_Event_Disconnect, Event("E001", "000", "    ", {"T001"})), 0);
  for (HTAPILINE l : {tl, el}) {
    auto cs = rec.Of(l, LINE_CALLSTATE);
    ASSERT_EQ(cs.size(), 2u);
    EXPECT_EQ(cs[0].p1, (DWORD_PTR)LINECALLSTATE_DISCONNECTED);
    EXPECT_EQ(cs[0].p2, (DWORD_PTR)LINEDISCONNECTMODE_UNKNOWN);
    EXPECT_EQ(cs[1].p1, (DWORD_PTR)LINECALLSTATE_IDLE);
  }
  // The entries stay until TAPI closes the calls.
  EXPECT_EQ(ec->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
  EXPECT_NE(ec->hdCall, 0);
  EXPECT_EQ(trk[0].trk_state, (DWORD)VTSP_IDLE);
}

// A release with a reason ends the call at the PBX: TAPI is told
// DISCONNECTED only and the call waits for TAPI's drop alone. A later
// release naming the same party is of no call of the line any more (the
// party's next call would be the one it ends), and tells the ended call
// nothing.
TEST_F(CallEvents, ReleaseWithAReasonIsStoredDisconnectedAndWaitsForTapisDropAlone) {
  ASSERT_EQ(Offer("E001", "000", "    ", "E002", "DI", "II"), 0);
  ASSERT_EQ(Run(rcv_Event_Answering, Event("E001", "000", "    ", {"E002", "", ""})), 0);
  VTSP_CALLTBLENTRY *c = Only(ext[0].call);
  rec.Clear();
  ASSERT_EQ(Run(rcv_Event_Disconnect, Event("E001", "000", "    ", {"E002", "1"})), 0);
  auto cs = rec.Of(ExtLine(0), LINE_CALLSTATE);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].p1, (DWORD_PTR)LINECALLSTATE_DISCONNECTED);
  EXPECT_EQ(c->dwCallStates, (DWORD)LINECALLSTATE_DISCONNECTED);
  EXPECT_EQ(c->released_at_pbx, 1);
  rec.Clear();
  EXPECT_EQ(Run(rcv_Event_Disconnect, Event("E001", "000", "    ", {"E002"})), -1);
  EXPECT_TRUE(rec.Of(ExtLine(0), LINE_CALLSTATE).empty());
  EXPECT_EQ(c->dwCallStates, (DWORD)LINECALLSTATE_DISCONNECTED);
}

TEST_F(CallEvents, AbandonedOfferingEndsWithItsReasonAndIsFreedOnAClosedLine) {
  ASSERT_EQ(Offer("E001", "000", "    ", "T001"), 0);
  rec.Clear();
  ASSERT_EQ(Run(rcv_Event_StopOffer, Event("E001", "000", "    ", {"T001", "2"})), 0);
  auto cs = rec.Of(ExtLine(0), LINE_CALLSTATE);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].p1, (DWORD_PTR)LINECALLSTATE_DISCONNECTED);
  EXPECT_EQ(cs[0].p2, (DWORD_PTR)LINEDISCONNECTMODE_REJECT);
  EXPECT_EQ(cs[1].p1, (DWORD_PTR)LINECALLSTATE_IDLE);
  EXPECT_EQ(Calls(ext[0].call), 1);  // stays until TAPI closes it
  EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_IDLE);

  ext[1].line_state = 1;
  ASSERT_EQ(Offer("E002", "000", "    ", "T001"), 0);
  EXPECT_EQ(Calls(ext[1].call), 1);
  ASSERT_EQ(Run(rcv_Event_StopOffer, Event("E002", "000", "    ", {"T001", "2"})), 0);
  EXPECT_EQ(Calls(ext[1].call), 0);
  EXPECT_EQ(rec.Count(ExtLine(1)), 0u);
}

// A key telephone rings a trunk's call on two keys (the key the PBX named
// and the trunk's own line key): when the caller gives up, both copies end,
// as an answer ends the copy it did not take.
TEST_F(CallEvents, AbandonedOfferingOnAKeyTelephoneEndsBothCopies) {
  G_tsp_bastblp->TelType = 2;
  ext[0].term_kind = 2;
  VTSP_CALLTBLENTRY *named = Call("E001", "000", "T001", LINECALLSTATE_OFFERING, nullptr, nullptr, 0x801);
  VTSP_CALLTBLENTRY *line_key = Call("E001", "009", "T001", LINECALLSTATE_OFFERING, nullptr, nullptr, 0x802);
  VTSP_CALLTBLENTRY *other = Call("E001", "003", "T002", LINECALLSTATE_OFFERING, nullptr, nullptr, 0x803);
  rec.Clear();
  ASSERT_EQ(Run(rcv_Event_StopOffer, Event("E001", "000", "    ", {"T001", "2"})), 0);
  for (VTSP_CALLTBLENTRY *e : {named, line_key}) {
    EXPECT_EQ(e->dwCallStates, (DWORD)LINECALLSTATE_IDLE) << e->key_no;
    std::vector<DWORD_PTR> told;
    for (auto &m : rec.Of(ExtLine(0), LINE_CALLSTATE))
      if (m.call == (HTAPICALL)(intptr_t)e->htCall) told.push_back(m.p1);
    EXPECT_EQ(told, (std::vector<DWORD_PTR>{LINECALLSTATE_DISCONNECTED, LINECALLSTATE_IDLE})) << e->key_no;
  }
  EXPECT_EQ(other->dwCallStates, (DWORD)LINECALLSTATE_OFFERING) << "another caller's call rings on";
}

TEST_F(CallEvents, TrunkStopWithAReasonTellsDisconnectedOnlyAndKeepsTheCallDisconnected) {
  OpenTrunk(0);
  ASSERT_EQ(Offer("T001", "000", "    ", "E001"), 0);
  rec.Clear();
  ASSERT_EQ(Run(rcv_Event_StopOffer, Event("T001", "000", "    ", {"E001", "2"})), 0);
  auto cs = rec.Of(trk[0].htLine, LINE_CALLSTATE);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].p1, (DWORD_PTR)LINECALLSTATE_DISCONNECTED);
  EXPECT_EQ(cs[0].p2, (DWORD_PTR)LINEDISCONNECTMODE_REJECT);
  EXPECT_EQ(Only(trk[0].call)->dwCallStates, (DWORD)LINECALLSTATE_DISCONNECTED);
}

// A trunk's earlier call, stopped with a reason, waits DISCONNECTED for
// TAPI's drop when the trunk brings the next call: that call's stop ends the
// call that rings, not the one that waits.
TEST_F(CallEvents, TrunkStopEndsTheCallThatRingsNotOneWaitingForItsDrop) {
  OpenTrunk(0);
  ASSERT_EQ(Offer("T001", "000", "    ", "E001"), 0);
  ASSERT_EQ(Run(rcv_Event_StopOffer, Event("T001", "000", "    ", {"E001", "2"})), 0);
  ASSERT_EQ(Offer("T001", "000", "    ", "E002"), 0);
  ASSERT_EQ(Calls(trk[0].call), 2);
  VTSP_CALLTBLENTRY *waiting = nullptr, *ringing = nullptr;
  for (auto &e : trk[0].call.calltblp->entry) {
    if (e.hdCall == 0) continue;
    (e.dwCallStates == LINECALLSTATE_OFFERING ? ringing : waiting) = &e;
  }
  ASSERT_NE(waiting, nullptr);
  ASSERT_NE(ringing, nullptr);
  ASSERT_EQ(waiting->dwCallStates, (DWORD)LINECALLSTATE_DISCONNECTED);
  rec.Clear();
  ASSERT_EQ(Run(rcv_Event_StopOffer, Event("T001", "000", "    ", {"E002", "2"})), 0);
  EXPECT_EQ(ringing->dwCallStates, (DWORD)LINECALLSTATE_DISCONNECTED);
  EXPECT_EQ(waiting->dwCallStates, (DWORD)LINECALLSTATE_DISCONNECTED);
  std::vector<HTAPICALL> told;
  for (auto &m : rec.Of(trk[0].htLine, LINE_CALLSTATE)) told.push_back(m.call);
  EXPECT_EQ(told, (std::vector<HTAPICALL>{(HTAPICALL)(intptr_t)ringing->htCall}));
}

// A make call that still waits for the PBX's answer sits on the port's key
// with no party yet (here one TAPI placed while the port rang, into a slot
// freed before the ringing call's). The stop of the offering ends the call
// that rings, whichever party the PBX names (the party it rang last), and
// leaves the make call waiting: else the ringing call stayed OFFERING for
// good and the make call was ended in its place.
TEST_F(CallEvents, StopEndsTheRingingCallNotAMakeCallWaitingForThePbx) {
  struct Case {
    const char *what, *port, *party, *stopped_by;
  } cases[] = {
      {"trunk, the party it rang", "T001", "E001", "E001"},
      {"trunk, the party it rang last", "T001", "E006", "E004"},
      {"virtual extension, the party it rang", "E005", "E001", "E001"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const bool trunk = k.port[0] == 'T';
    VTSP_CALLCHAIN &chain = trunk ? trk[0].call : vext[0].call;
    for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) com_callclear(chain.calltblp, i);
    if (trunk) OpenTrunk(0);
    else OpenVext();
    VTSP_CALLTBL *page = nullptr;
    DWORD freed = 0;
    Call(k.port, "000", "", LINECALLSTATE_IDLE, &page, &freed, 0x900);
    ASSERT_EQ(Offer(k.port, "000", "    ", k.party), 0);
    com_callclear(page, freed);
    VTSP_CALLTBLENTRY *made = Call(k.port, "000", "", DRBTSP_MKCALL, nullptr, nullptr, 0x901);
    VTSP_CALLTBLENTRY *ringing = nullptr;
    for (auto &e : chain.calltblp->entry)
      if (e.hdCall != 0 && e.dwCallStates == LINECALLSTATE_OFFERING) ringing = &e;
    ASSERT_NE(ringing, nullptr);
    ASSERT_LT(made, ringing);
    ringing->htCall = 0x903;
    rec.Clear();
    ASSERT_EQ(Run(rcv_Event_StopOffer, Event(k.port, "000", "    ", {k.stopped_by, "1"})), 0);
    EXPECT_EQ(ringing->dwCallStates, (DWORD)LINECALLSTATE_DISCONNECTED);
    EXPECT_EQ(made->dwCallStates, (DWORD)DRBTSP_MKCALL);
    EXPECT_EQ(made->released_at_pbx, 0);
    std::vector<HTAPICALL> told;
    for (auto &m : rec.Of(trunk ? trk[0].htLine : vext[0].htLine, LINE_CALLSTATE)) told.push_back(m.call);
    EXPECT_EQ(told, (std::vector<HTAPICALL>{(HTAPICALL)(intptr_t)0x903}));
  }
}

// A make call still waiting for the PBX's answer (its entry bears the
// request's mark and has no party yet) is no call the PBX can stop: the stop
// that follows an offering on the key ends the call that rings there, and
// the make call waits on for its answer. Taken for the stopped call, the
// make call was ended in its place, and the offered call rang on in the
// table after every line closed.
TEST_F(CallEvents, StopOnATrunkOrVirtualExtensionEndsTheCallThatRingsNotAMakeCallWaitingForItsAnswer) {
  struct Case {
    const char *port;
    HTAPILINE line;
    VTSP_CALLCHAIN *chain;
  } cases[] = {{"T001", (HTAPILINE)0x200, &trk[0].call}, {vext[0].port, (HTAPILINE)0x400, &vext[0].call}};
  OpenTrunk(0);
  OpenVext();
  for (const Case &k : cases) {
    SCOPED_TRACE(k.port);
    // The make call is queued while the call rings, and takes the table's
    // first free entry, ahead of the ringing call's: an earlier call kept
    // for TAPI's drop held it until then.
    VTSP_CALLTBL *pg = nullptr;
    DWORD ix = 0;
    Call(k.port, "000", "E002", LINECALLSTATE_DISCONNECTED, &pg, &ix)->released_at_pbx = 1;
    ASSERT_EQ(Offer(k.port, "000", "    ", "E001"), 0);
    com_callclear(pg, ix);
    VTSP_CALLTBLENTRY *made = Call(k.port, "000", "    ", DRBTSP_MKCALL, nullptr, nullptr, 0x901);
    VTSP_CALLTBLENTRY *ringing = nullptr;
    for (auto &e : k.chain->calltblp->entry)
      if (e.hdCall != 0 && e.dwCallStates == LINECALLSTATE_OFFERING) ringing = &e;
    ASSERT_NE(ringing, nullptr);
    ASSERT_LT(made, ringing);
    rec.Clear();
    ASSERT_EQ(Run(rcv_Event_StopOffer, Event(k.port, "000", "    ", {"E001", "2"})), 0);
    EXPECT_NE(ringing->dwCallStates, (DWORD)LINECALLSTATE_OFFERING) << "the offered call rings on";
    EXPECT_EQ(made->dwCallStates, (DWORD)DRBTSP_MKCALL) << "the make call was taken for the stopped call";
    for (auto &m : rec.Of(k.line, LINE_CALLSTATE)) EXPECT_EQ(m.call, (HTAPICALL)(intptr_t)ringing->htCall);
  }
}

// A trunk's call TAPI let go of while it rang (its close came first) waits
// for no drop when it stops: nobody would ever end it, so it goes.
TEST_F(CallEvents, TrunkStopOfACallTapiLetGoFreesIt) {
  OpenTrunk(0);
  ASSERT_EQ(Offer("T001", "000", "    ", "E001"), 0);
  Only(trk[0].call)->htCall = 0;
  rec.Clear();
  ASSERT_EQ(Run(rcv_Event_StopOffer, Event("T001", "000", "    ", {"E001", "2"})), 0);
  EXPECT_EQ(Calls(trk[0].call), 0);
  EXPECT_TRUE(rec.Of(trk[0].htLine, LINE_CALLSTATE).empty());
}

TEST_F(CallEvents, OfferingToAClosedLineIsReplayedWhenTheLineOpens) {
  ext[0].line_state = 1;
  ASSERT_EQ(Offer("E001", "003", "    ", "T001"), 0);
  EXPECT_EQ(rec.Count(ExtLine(0)), 0u);
  VTSP_CALLTBLENTRY *c = Only(ext[0].call);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->htCall, 0);
  EXPECT_EQ(keys[0][2].key_state, (DWORD)VTSP_OFFERING);
  // An IDLE entry nobody announced is cleared by the replay.
  VTSP_CALLTBLENTRY *idle = Call("E001", "000", "E003", LINECALLSTATE_IDLE);
  // A closed line that was marked only loses its mark.
  ext[1].line_state = 1;
  ext[1].newcall_state = 1;
  Offer("E002", "000", "    ", "T002");

  ext[0].line_state = 3;
  ext[0].newcall_state = 1;
  ASSERT_EQ(rcv_Event_NewCall(), 0);
  auto m = Msgs(ExtLine(0));
  ASSERT_GE(m.size(), 3u);
  EXPECT_EQ(m[0][0], (DWORD_PTR)LINE_NEWCALL);
  EXPECT_EQ(m[1][0], (DWORD_PTR)LINE_LINEDEVSTATE);
  EXPECT_EQ(m[2][0], (DWORD_PTR)LINE_CALLSTATE);
  EXPECT_EQ(m[2][1], (DWORD_PTR)LINECALLSTATE_OFFERING);
  EXPECT_EQ(m[2][3], (DWORD_PTR)MEDIA_NEW);
  EXPECT_NE(c->htCall, 0);
  EXPECT_EQ(idle->hdCall, 0);
  EXPECT_EQ(ext[0].newcall_state, 0u);
  EXPECT_EQ(ext[1].newcall_state, 0u);
  EXPECT_EQ(rec.Count(ExtLine(1)), 0u);
  EXPECT_EQ(Only(ext[1].call)->htCall, 0);
}

TEST_F(CallEvents, ReplayStatesHoldKindsAndConferenceMembers) {
  ext[0].newcall_state = 1;
  VTSP_CALLTBL *pg;
  DWORD ix;
  VTSP_CALLTBLENTRY *held = Call("E001", "000", "T001", LINECALLSTATE_ONHOLD);
  held->dwCallStateMode = 2;
  VTSP_CALLTBLENTRY *member = Call("E001", "000", "E002", LINECALLSTATE_CONFERENCED);
  VTSP_CALLTBLENTRY *conf = Call("E001", "000", "C001", LINECALLSTATE_CONNECTED, &pg, &ix);
  conf->hdConfCall = conf->hdCall;
  member->hdConfCall = conf->hdCall;
  ASSERT_EQ(rcv_Event_NewCall(), 0);
  auto cs = rec.Of(ExtLine(0), LINE_CALLSTATE);
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].call, (HTAPICALL)(intptr_t)conf->htCall);  // the conference call first
  EXPECT_EQ(cs[1].p1, (DWORD_PTR)LINECALLSTATE_ONHOLD);
  EXPECT_EQ(cs[1].p2, 2u);
  EXPECT_EQ(cs[1].p3, (DWORD_PTR)LINEMEDIAMODE_INTERACTIVEVOICE);
  EXPECT_EQ(cs[2].p1, (DWORD_PTR)LINECALLSTATE_CONFERENCED);
  EXPECT_EQ(cs[2].p2, (DWORD_PTR)conf->htCall);
}

TEST_F(CallEvents, ReplayNeverAnnouncesAConferenceMemberWithoutItsConferenceCall) {
  ext[0].newcall_state = 1;
  VTSP_CALLTBLENTRY *member = Call("E001", "000", "E002", LINECALLSTATE_CONFERENCED);
  member->hdConfCall = 0x1234;  // a conference call that is not in the table
  ASSERT_EQ(rcv_Event_NewCall(), 0);
  EXPECT_EQ(rec.Count(ExtLine(0)), 0u);
  EXPECT_EQ(member->htCall, 0);
}

TEST_F(CallEvents, ReplayInFirstPartyModeVisitsOnlyTheOwnExtension) {
  G_tsp_bastblp->tsp_mode = VTSP_MODE_1STPARTY;
  G_tsp_bastblp->brigeMode = 2;
  G_tsp_1stMyExtIndex = 1;
  for (int i : {0, 1}) ext[i].newcall_state = 1;
  Call("E001", "000", "T001", LINECALLSTATE_CONNECTED);
  Call("E002", "000", "T001", LINECALLSTATE_UNKNOWN);  // a shadow under the virtual-key mode
  VTSP_CALLTBLENTRY *after = Call("E002", "001", "T002", LINECALLSTATE_CONNECTED);
  ASSERT_EQ(rcv_Event_NewCall(), 0);
  EXPECT_EQ(rec.Count(ExtLine(0)), 0u);
  EXPECT_EQ(ext[0].newcall_state, 1u);
  // The unknown call is passed over alone: the call behind it is announced.
  auto nc = rec.Of(ExtLine(1), LINE_NEWCALL);
  ASSERT_EQ(nc.size(), 1u);
  EXPECT_EQ(nc[0].p1, (DWORD_PTR)(DWORD)after->hdCall);
  G_tsp_1stMyExtIndex = 0;
}

TEST_F(CallEvents, RefusedAnnouncementIsRetriedUpToItsBoundAndThenLeftToTheReplay) {
  rec.refuse_newcall = true;
  ASSERT_EQ(Offer("E001", "000", "    ", "T001"), 0);
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_NEWCALL).size(), (size_t)VTSP_NEWCALL_TRIES);
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_CALLSTATE).size(), 0u);
  EXPECT_EQ(ext[0].newcall_state, 1u);
  EXPECT_TRUE(LockFree("E001"));
  // TAPI takes it in the replay.
  rec.refuse_newcall = false;
  rec.Clear();
  ASSERT_EQ(rcv_Event_NewCall(), 0);
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_NEWCALL).size(), 1u);
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_CALLSTATE).size(), 1u);
  EXPECT_NE(Only(ext[0].call)->htCall, 0);
}

TEST_F(CallEvents, ALineClosedDuringTheRetryGetsNothingMore) {
  std::thread closer = DuringRetry("E001", [this] { ext[0].line_state = 1; });
  EXPECT_EQ(Offer("E001", "000", "    ", "T001"), 0);
  closer.join();
  rec.hook = nullptr;
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_NEWCALL).size(), tries_before_.load()) << "a try after the close";
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_CALLSTATE).size(), 0u);
  EXPECT_EQ(Only(ext[0].call)->htCall, 0);
  EXPECT_EQ(ext[0].newcall_state, 0u);
}

TEST_F(CallEvents, OutOfAndBackInServiceByMask) {
  ext[0].dwLineStates = LINEDEVSTATE_OUTOFSERVICE | LINEDEVSTATE_INSERVICE;
  ASSERT_EQ(Run(rcv_Event_Nonactive, Event("E001", "   ", "    ")), 0);
  EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_NOTMOUNTED);
  EXPECT_EQ(ext[0].outofservice_flag, 1u);
  ASSERT_EQ(Run(rcv_Event_Active, Event("E001", "   ", "    ")), 0);
  EXPECT_EQ(ext[0].outofservice_flag, 0u);
  auto ds = rec.Of(ExtLine(0), LINE_LINEDEVSTATE);
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].p1, (DWORD_PTR)LINEDEVSTATE_OUTOFSERVICE);
  EXPECT_EQ(ds[1].p1, (DWORD_PTR)LINEDEVSTATE_INSERVICE);
  // Not asked: nothing told. A closed line only changes its port state.
  rec.Clear();
  ext[1].line_state = 1;
  ASSERT_EQ(Run(rcv_Event_Nonactive, Event("E002", "   ", "    ")), 0);
  EXPECT_EQ(ext[1].ext_state, (DWORD)VTSP_NOTMOUNTED);
  EXPECT_EQ(ext[1].outofservice_flag, 0u);
  ASSERT_EQ(Run(rcv_Event_Nonactive, Event("E003", "   ", "    ")), 0);
  EXPECT_EQ(rec.msgs.size(), 0u);
  // A trunk keeps its mount flag.
  trk[0].mount_flag = 0;
  ASSERT_EQ(Run(rcv_Event_Active, Event("T001", "   ", "    ")), 0);
  EXPECT_EQ(trk[0].mount_flag, 0u);
}

// A call back of a call completion (reason "CC") carries the completion's
// ID from its offering on: a new call takes it from the completion table,
// a call that already has it (its ringback came first) keeps it.
TEST_F(CallEvents, CallBackOfferingCarriesItsCompletionId) {
  std::vector<VTSP_CMPTBL> cmp(kExt);
  memset(cmp.data(), 0, cmp.size() * sizeof(VTSP_CMPTBL));
  cmp[1].dwCompletionID = 0x33;
  snprintf(cmp[1].cmp_dest, sizeof(cmp[1].cmp_dest), "T001");
  cmp[1].stbl_index = 0;
  G_tsp_cmptblp = cmp.data();
  G_tsp_bastblp->MessageWaitingMAX = 0;
  ASSERT_EQ(Offer("E001", "000", "    ", "T001", "CC", "EI"), 0);
  VTSP_CALLTBLENTRY *c = Only(ext[0].call);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->dwCompletionID, 0x33u);
  EXPECT_EQ(c->dwReason, (DWORD)LINECALLREASON_CALLCOMPLETION);
  VTSP_CALLTBLENTRY *r = Call("E002", "000", "T002", LINECALLSTATE_RINGBACK, nullptr, nullptr, 0x601);
  r->dwCompletionID = 0x44;
  ASSERT_EQ(Offer("E002", "000", "    ", "T002", "CC", "EI", "T002"), 0);
  EXPECT_EQ(r->dwCallStates, (DWORD)LINECALLSTATE_OFFERING);
  EXPECT_EQ(r->dwCompletionID, 0x44u);
  EXPECT_EQ(Calls(ext[1].call), 1);
  G_tsp_cmptblp = nullptr;
}

// The virtual-key mode moves an offering on a virtual key to the key that
// shows its trunk: a call already on that key is continued as offering
// (media of a known call), a new one is made with the call back's
// completion ID; the extension becomes OFFERING by the event's virtual key.
TEST_F(CallEvents, VirtualKeyOfferingMovesToTheKeyOfItsTrunk) {
  G_tsp_bastblp->brigeMode = 2;
  G_tsp_bastblp->tsp_mode = VTSP_MODE_1STPARTY;
  std::vector<VTSP_CMPTBL> cmp(kExt);
  memset(cmp.data(), 0, cmp.size() * sizeof(VTSP_CMPTBL));
  cmp[0].dwCompletionID = 0x55;
  snprintf(cmp[0].cmp_dest, sizeof(cmp[0].cmp_dest), "T001");
  G_tsp_cmptblp = cmp.data();
  G_tsp_bastblp->MessageWaitingMAX = 0;
  memcpy(keys[0][4].brg_port, "T001", 4);  // key 5 shows T001
  // A new call on key 5.
  Offer("E001", "251", "    ", "T001", "CC", "EI");
  VTSP_CALLTBLENTRY *n = Only(ext[0].call);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(std::string(n->key_no, 3), "005");
  EXPECT_EQ(n->dwCompletionID, 0x55u);
  EXPECT_EQ(keys[0][4].key_state, (DWORD)VTSP_OFFERING);
  EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_OFFERING);
  auto st = rec.Of(ExtLine(0), LINE_CALLSTATE);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].p3, (DWORD_PTR)MEDIA_NEW);
  // A known call on key 5 of another extension: OFFERING with media 4.
  memcpy(keys[1][4].brg_port, "T001", 4);
  VTSP_CALLTBLENTRY *k = Call("E002", "005", "T001", LINECALLSTATE_UNKNOWN, nullptr, nullptr, 0x602);
  Offer("E002", "250", "    ", "T001", "DI", "EI");
  EXPECT_EQ(k->dwCallStates, (DWORD)LINECALLSTATE_OFFERING);
  auto st2 = rec.Of(ExtLine(1), LINE_CALLSTATE);
  ASSERT_EQ(st2.size(), 1u);
  EXPECT_EQ(st2[0].p3, (DWORD_PTR)LINEMEDIAMODE_INTERACTIVEVOICE);
  EXPECT_EQ(ext[1].ext_state, (DWORD)VTSP_OFFERING);
  EXPECT_EQ(Calls(ext[1].call), 1);
  G_tsp_cmptblp = nullptr;
}

// Offerings on a trunk and a virtual extension: which call is continued
// and which is made anew, by the reason, the key, a previous port and the
// market code; and the virtual extension's bridged keys.
TEST_F(CallEvents, TrunkAndVirtualExtensionOfferingBranches) {
  OpenTrunk(0);
  struct Case {
    const char *what, *port, *key, *reason, *prev;
    DWORD ahed;
    const char *callkey, *callparty;  // an existing call (callkey null: none)
    DWORD callstate;
    int rc, calls;   // result, calls of the line afterwards
    bool continued;  // the existing call became OFFERING
    const char *keyafter;  // its key afterwards
  } cases[] = {
      {"trunk transfer on key 0 continues the talking call on its own key", "T001", "000", "TF", "", 0, "002", "E001",
       LINECALLSTATE_CONNECTED, 0, 1, true, "002"},
      {"trunk recall on key 0 without a call, with a previous port", "T001", "000", "RM", "E001", 0, nullptr, nullptr, 0,
       -1, 0, false, nullptr},
      {"trunk transfer on another key makes a new call", "T001", "005", "TF", "", 0, "002", "E001",
       LINECALLSTATE_CONNECTED, 0, 2, false, "002"},
      {"trunk direct call continues the active call on the event's key", "T001", "000", "DI", "", 0, "002", "E001",
       LINECALLSTATE_CONNECTED, 0, 1, true, "000"},
      {"trunk direct call without a call, with a previous port", "T001", "000", "DI", "E001", 0, nullptr, nullptr, 0, -1,
       0, false, nullptr},
      {"virtual extension recall under market code 4 continues its held call", "E005", "000", "RM", "", 4, "000", "T001",
       LINECALLSTATE_ONHOLD, 0, 1, true, "000"},
      {"virtual extension with a previous port continues that call", "E005", "000", "DI", "E004", 0, "000", "E004",
       LINECALLSTATE_CONNECTED, 0, 1, true, "000"},
      {"virtual extension forward from a previous port is new", "E005", "000", "FN", "E004", 0, "000", "E004",
       LINECALLSTATE_CONNECTED, 0, 2, false, "000"},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    VTSP_CALLCHAIN &chain = k.port[0] == 'T' ? trk[0].call : vext[0].call;
    for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) com_callclear(chain.calltblp, i);
    G_tsp_bastblp->dwAhedFor = k.ahed;
    VTSP_CALLTBLENTRY *c = k.callkey ? Call(k.port, k.callkey, k.callparty, k.callstate, nullptr, nullptr, 0x951) : nullptr;
    EXPECT_EQ(Offer(k.port, k.key, "    ", "T001", k.reason, "EI", k.prev), k.rc);
    EXPECT_EQ(Calls(chain), k.calls);
    if (c == nullptr) continue;
    EXPECT_EQ(c->dwCallStates == LINECALLSTATE_OFFERING, k.continued);
    EXPECT_EQ(std::string(c->key_no, 3), k.keyafter);
  }
  G_tsp_bastblp->dwAhedFor = 0;
  // The virtual extension's bridged keys learn of its offering, unless an
  // outside application keeps the extensions (QRBExtMode).
  G_tsp_bastblp->brigeMode = 1;
  for (DWORD qrb : {1u, 0u}) {
    SCOPED_TRACE(qrb);
    for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) com_callclear(vext[0].call.calltblp, i);
    G_tsp_bastblp->QRBExtMode = qrb;
    keys[1][1].key_state = VTSP_IDLE;
    ASSERT_EQ(Offer("E005", "000", "    ", "T001"), 0);
    EXPECT_EQ(keys[1][1].key_state, qrb ? (DWORD)VTSP_IDLE : (DWORD)VTSP_OFFERING);
  }
  G_tsp_bastblp->QRBExtMode = 0;
}

TEST_F(CallEvents, OfferingNamingAVirtualExtensionLandsOnItsLine) {
  vext[0].line_state = 3;
  vext[0].htLine = (HTAPILINE)(uintptr_t)0x300;
  vext[0].lpfnEventProc = LineEvent;
  ASSERT_EQ(Offer("E001", "000", "E005", "T001"), 0);
  EXPECT_EQ(Calls(ext[0].call), 0);
  ASSERT_EQ(Calls(vext[0].call), 1);
  EXPECT_STREQ(Only(vext[0].call)->myportno, "E005");
  EXPECT_EQ(vext[0].vext_state, (DWORD)VTSP_OFFERING);
  EXPECT_EQ(rec.Of((HTAPILINE)(uintptr_t)0x300, LINE_NEWCALL).size(), 1u);
  EXPECT_TRUE(LockFree("E005"));
}

// A no-answer forward re-targeted from E001 to E002 whose item 0 names E001,
// the event's own port: the handler already holds E001's lock and reads the
// forwarding call's related ID under it, without taking it again. A thread
// that waited on its own lock would never come back: the wait is bounded and
// the lock handed back from here, so the fault fails the test, not the run.
TEST_F(CallEvents, ForwardReTargetNamingTheEventsOwnPortReadsItUnderTheHeldLock) {
  VTSP_CALLTBL *fp = nullptr;
  DWORD fi = 0;
  Call("E001", "000", "E002", LINECALLSTATE_RINGBACK, &fp, &fi, 0x601);
  DWORD id = rcv_NewRelatedCallID();
  ASSERT_NE(id, 0u);
  ASSERT_EQ(rcv_InsertRelatedCallIDTBL(fp, fi, id), 0);
  fp->entry[fi].dwRelatedCallID = id;

  std::promise<int> done;
  std::future<int> rc = done.get_future();
  std::thread t([&] { done.set_value(Offer("E001", "000", "E002", "E001", "FN")); });
  const bool returned = rc.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!returned) {
    HANDLE own = nullptr;
    ASSERT_EQ(com_SemHndGetFromName("LINEE001", &own), 0);
    ReleaseSemaphore(own, 1, nullptr);
  }
  t.join();
  ASSERT_TRUE(returned) << "the offering waited on the line lock its own thread holds";
  EXPECT_EQ(rc.get(), 0);
  ASSERT_EQ(Calls(ext[1].call), 1);
  EXPECT_EQ(Only(ext[1].call)->dwRelatedCallID, id);
  EXPECT_TRUE(LockFree("E001"));
  EXPECT_TRUE(LockFree("E002"));
}

// A virtual extension named as the far end of a connect, an answer, a dial
// tone, a conference or a release gets its state and connected port under
// its own line's lock, under which TAPI's threads read them (the race shows
// in the ThreadSanitizer leg).
TEST_F(CallEvents, FarVirtualExtensionStateIsWrittenUnderItsLineLock) {
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread tapi([&] {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    while (!stop || reads == 0) {
      ASSERT_EQ(com_ShiteiSemLock(VTSP_LOCK_LINE, "E005", INFINITE, &c, &d), 0);
      volatile DWORD state = vext[0].vext_state;
      volatile char first = vext[0].connportno[0];
      (void)state;
      (void)first;
      com_ShiteiSemUnLock(VTSP_LOCK_LINE, "E005", &c, &d);
      reads++;
    }
  });
  for (int i = 0; i < 20; i++) ASSERT_EQ(Connect("E001", "000", "E005", "T001"), 0);
  stop = true;
  tapi.join();
  EXPECT_EQ(vext[0].vext_state, (DWORD)VTSP_CONNECTED);
  EXPECT_STREQ(vext[0].connportno, "T001");
  EXPECT_TRUE(LockFree("E005"));
}

TEST_F(CallEvents, FirstPartySingleUnknownAnsweredTrunkCallShowsOfferingThenConnected) {
  G_tsp_bastblp->tsp_mode = VTSP_MODE_1STPARTY;
  G_tsp_bastblp->brigeMode = 0;
  ext[0].CallNotify = 2;
  ASSERT_EQ(Run(rcv_Event_Answering, Event("E001", "000", "    ", {"T001", "", "0399998888"})), 0);
  auto cs = rec.Of(ExtLine(0), LINE_CALLSTATE);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].p1, (DWORD_PTR)LINECALLSTATE_OFFERING);
  EXPECT_EQ(cs[1].p1, (DWORD_PTR)LINECALLSTATE_CONNECTED);
  VTSP_CALLTBLENTRY *c = Only(ext[0].call);
  EXPECT_STREQ(c->connectedID.number, "0399998888");
  EXPECT_EQ(c->dwOrigin, (DWORD)LINECALLORIGIN_EXTERNAL);
}

// Bad PBX input: refused with -1, logged by the dispatcher, nothing outside
// its table touched.
TEST_F(CallEvents, BadInputIsRefusedWithoutChangingAnyCall) {
  // Far-end ports that name no row.
  for (const char *far : {"E000", "E006", "E999", "T001", "X001"}) {
    EXPECT_EQ(Offer("E001", "000", far, "T001"), -1) << far;
    EXPECT_EQ(Calls(ext[0].call), 0) << far;
  }
  // Events for a call that is not there.
  EXPECT_EQ(Run(rcv_Event_StopOffer, Event("E001", "000", "    ", {"T001", "2"})), -1);
  EXPECT_EQ(Run(rcv_Event_Disconnect, Event("E001", "000", "    ", {"T001"})), -1);
  EXPECT_EQ(Run(rcv_Event_StopOffer, Event("T002", "000", "    ", {"E001"})), -1);
  EXPECT_EQ(Run(rcv_Event_Answering, Event("T002", "000", "    ", {"E001"})), -1);
  G_tsp_bastblp->brigeMode = 1;
  EXPECT_EQ(Run(rcv_Event_Answering, Event("E001", "000", "    ", {"T001", "", ""})), -1);
  G_tsp_bastblp->brigeMode = 0;
  EXPECT_EQ(Calls(ext[0].call), 0);
  EXPECT_EQ(rec.Count(ExtLine(0)), 0u);

  // C1 item 5 naming another line's call, an entry past the page, or not
  // four bytes: refused before any change.
  VTSP_CALLTBLENTRY *mine = Call("E001", "000", "T001", LINECALLSTATE_OFFERING);
  VTSP_CALLTBLENTRY *other = Call("E002", "000", "T001", LINECALLSTATE_OFFERING);
  VTSP_EVENTITEM h{};
  h.len = 4;
  DWORD ho = (DWORD)other->hdCall;
  memcpy(h.data, &ho, 4);
  EXPECT_EQ(Connect("E001", "000", "    ", "T001", &h), -1);
  DWORD bad = ((DWORD)mine->hdCall & ~0x7Fu) | 100u;
  memcpy(h.data, &bad, 4);
  EXPECT_EQ(Connect("E001", "000", "    ", "T001", &h), -1);
  h.len = 3;
  EXPECT_EQ(Connect("E001", "000", "    ", "T001", &h), -1);
  EXPECT_EQ(mine->dwCallStates, (DWORD)LINECALLSTATE_OFFERING);
  EXPECT_EQ(other->dwCallStates, (DWORD)LINECALLSTATE_OFFERING);
  // The handle of the own call connects exactly that one.
  h.len = 4;
  DWORD hm = (DWORD)mine->hdCall;
  memcpy(h.data, &hm, 4);
  EXPECT_EQ(Connect("E001", "000", "    ", "T001", &h), 0);
  EXPECT_EQ(mine->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);

  // An answer whose far-end port names no virtual extension leaves every
  // virtual extension alone.
  Offer("E004", "000", "    ", "T002");
  vext[0].vext_state = 5;
  for (const char *far : {"E000", "E099", "E004"})
    EXPECT_EQ(Run(rcv_Event_Answering, Event("E004", "000", far, {"T002", "", ""})), 0) << far;
  EXPECT_EQ(vext[0].vext_state, 5u);

  // Item 0 "T000" or past the trunks: never case T of a missing trunk.
  for (const char *t : {"T000", "T003"}) {
    ext[2].term_kind = 2;
    VTSP_CALLTBLENTRY *c = Call("E003", "005", t, LINECALLSTATE_CONNECTED, nullptr, nullptr, 0);
    EXPECT_EQ(Run(rcv_Event_Disconnect, Event("E003", "005", "    ", {t})), 0) << t;
    EXPECT_EQ(c->dwCallStates, (DWORD)LINECALLSTATE_IDLE) << t;
  }
  // A last part without its first parts works with zeros.
  memset(&G_tsp_evt1stbuff, 0, sizeof(G_tsp_evt1stbuff));
  memset(&G_tsp_evt2ndbuff, 0, sizeof(G_tsp_evt2ndbuff));
  EXPECT_EQ(Run(rcv_Event_Offering3, Event("E004", "   ", "    ", {"    "})), 0);
  // 128-byte items are cut to their fields.
  VTSP_EVENTPART big = Event("E004", "000", "    ");
  for (int k = 0; k < 6; k++) {
    big.item[k].len = 128;
    memset(big.item[k].data, 'T', 128);
  }
  Run(rcv_Event_Offering1, big);
  Run(rcv_Event_Offering2, big);
  Run(rcv_Event_Offering3, big);
  Run(rcv_Event_Answering, big);
  Run(rcv_Event_Connect1, big);
  Run(rcv_Event_Connect2, big);
  Run(rcv_Event_Connect3, big);
  Run(rcv_Event_StopOffer, big);
  Run(rcv_Event_Disconnect, big);
}

TEST_F(CallEvents, EventsForAClosedLineUpdateTablesAndRaiseNothing) {
  ext[0].line_state = 3;
  ext[0].newcall_state = 1;  // opened, replay not run yet
  ASSERT_EQ(Offer("E001", "000", "    ", "T001"), 0);
  ASSERT_EQ(Run(rcv_Event_Answering, Event("E001", "000", "    ", {"T001", "", ""})), 0);
  EXPECT_EQ(rec.Count(ExtLine(0)), 0u);
  EXPECT_EQ(Only(ext[0].call)->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
  EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_CONNECTED);
}

TEST_F(CallEvents, TrunkOfferingOvertakingItsMakeCallFailsTheRequest) {
  OpenTrunk(0);
  VTSP_CALLTBLENTRY *mk = Call("T001", "000", "", DRBTSP_MKCALL);
  mk->callreq_state = PBRQMAKECALL;
  mk->dwRequestID = 77;
  ASSERT_EQ(Offer("T001", "000", "    ", "E001"), 0);
  EXPECT_EQ(rec.Completions(), (std::vector<std::pair<DWORD, LONG>>{{77, LINEERR_OPERATIONFAILED}}));
  EXPECT_EQ(mk->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
  EXPECT_EQ(Calls(trk[0].call), 2);
}

// The decisions of the connect and the release that other calls of the
// line depend on.
TEST_F(CallEvents, PickupConnectEndsTheOtherActiveCallWithIdleOnly) {
  VTSP_CALLTBLENTRY *ringing = Call("E001", "000", "E003", LINECALLSTATE_OFFERING, nullptr, nullptr, 0x501);
  VTSP_CALLTBLENTRY *active = Call("E001", "001", "T001", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x502);
  ASSERT_EQ(Connect("E001", "000", "    ", "E003", nullptr, "PU"), 0);
  EXPECT_EQ(ringing->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
  EXPECT_EQ(active->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
  std::vector<DWORD> toactive;
  for (auto &m : rec.Of(ExtLine(0), LINE_CALLSTATE))
    if (m.call == (HTAPICALL)0x502) toactive.push_back((DWORD)m.p1);
  EXPECT_EQ(toactive, (std::vector<DWORD>{LINECALLSTATE_IDLE}));
}

TEST_F(CallEvents, ConnectAfterACompletedTransferEndsTheTalkingCall) {
  VTSP_CALLTBLENTRY *held = Call("E001", "000", "T001", LINECALLSTATE_ONHOLD, nullptr, nullptr, 0x501);
  VTSP_CALLTBLENTRY *talking = Call("E001", "000", "E002", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x502);
  ASSERT_EQ(Connect("E001", "000", "    ", "T001"), 0);
  EXPECT_EQ(held->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
  EXPECT_EQ(talking->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
  std::vector<DWORD> totalking;
  for (auto &m : rec.Of(ExtLine(0), LINE_CALLSTATE))
    if (m.call == (HTAPICALL)0x502) totalking.push_back((DWORD)m.p1);
  EXPECT_EQ(totalking, (std::vector<DWORD>{LINECALLSTATE_DISCONNECTED, LINECALLSTATE_IDLE}));
}

// A trunk call's transfer completed ("TF", third-party mode): the related
// call ID of the transfer is taken from the calls that carried it, and
// their applications are told. Either the trunk already talks with the
// consulted extension, or only its call with us carries the ID.
TEST_F(CallEvents, CompletedTrunkTransferClearsTheTransfersRelatedIds) {
  OpenTrunk(0);
  for (bool partner : {true, false}) {
    SCOPED_TRACE(partner ? "trunk talks with the consulted party" : "only the trunk's call with us");
    for (auto &x : ext)
      for (auto &e : x.call.calltblp->entry) com_callclear(x.call.calltblp, (DWORD)(&e - x.call.calltblp->entry));
    for (auto &e : trk[0].call.calltblp->entry)
      com_callclear(trk[0].call.calltblp, (DWORD)(&e - trk[0].call.calltblp->entry));
    rec.Clear();
    const DWORD R = rcv_NewRelatedCallID();
    auto with = [&](const char *port, const char *key, const char *ds, DWORD state, LONGLONG ht) {
      return CallWithId(port, key, ds, state, ht, R);
    };
    with("E001", "000", "T001", LINECALLSTATE_ONHOLDPENDTRANSFER, 0x501);
    with("E001", "000", "E002", LINECALLSTATE_CONNECTED, 0x502);
    VTSP_CALLTBLENTRY *tus = with("T001", "000", "E001", LINECALLSTATE_ONHOLD, 0x601);
    VTSP_CALLTBLENTRY *tpart = partner ? with("T001", "000", "E002", LINECALLSTATE_CONNECTED, 0x602) : nullptr;
    VTSP_CALLTBLENTRY *consulted = with("E002", "000", partner ? "T001" : "E001", LINECALLSTATE_CONNECTED, 0x701);
    ASSERT_EQ(Connect("E001", "000", "    ", "T001", nullptr, "TF"), 0);
    auto infos = [&](HTAPILINE l, HTAPICALL c) {
      int n = 0;
      for (auto &m : rec.Of(l, LINE_CALLINFO)) n += m.call == c && (m.p1 & LINECALLINFOSTATE_RELATEDCALLID) != 0;
      return n;
    };
    VTSP_CALLTBLENTRY *tcall = partner ? tpart : tus;
    EXPECT_EQ(tcall->dwRelatedCallID, 0u);
    EXPECT_EQ(infos(trk[0].htLine, (HTAPICALL)tcall->htCall), 1);
    EXPECT_EQ(consulted->dwRelatedCallID, 0u);
    EXPECT_EQ(infos(ExtLine(1), (HTAPICALL)0x701), 1);
    EXPECT_NE(rcv_SearchRelatedIDTable_Port("E002", R), 0) << "its row is gone";
  }
}

// A related call ID the table no longer follows is dropped when a call of
// a trunk or a virtual extension connects; only a trunk keeps it across a
// transfer ("TF"), as its transfer's clean-up takes it later.
TEST_F(CallEvents, ConnectDropsAnUnfollowedRelatedIdButATrunkKeepsItAcrossATransfer) {
  struct Case {
    const char *port, *far, *item0, *reason;
    DWORD kept;
  } cases[] = {
      {"E005", "E001", "E001", "TF", 0},
      {"E005", "E001", "E001", "DI", 0},
      {"T001", "    ", "E001", "DI", 0},
      {"T001", "    ", "E001", "TF", 1},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(std::string(k.port) + " " + k.reason);
    const DWORD R = rcv_NewRelatedCallID();
    VTSP_CALLTBLENTRY *x = Call(k.port, "000", k.far[0] == ' ' ? k.item0 : k.far, LINECALLSTATE_ONHOLD);
    x->dwRelatedCallID = R;  // the slot is in use, but holds no row of this call
    ASSERT_EQ(Connect(k.port, "000", k.far, k.item0, nullptr, k.reason), 0);
    EXPECT_EQ(x->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
    EXPECT_EQ(x->dwRelatedCallID, k.kept ? R : 0u);
    x->dwCallStates = LINECALLSTATE_IDLE;
    x->htCall = 0;
  }
}

// On a multi-line own phone the consultation of a transfer may be made on
// a virtual extension's line: its connect takes the ID of the own
// extension's call waiting for the transfer, and its row names the party it
// talks with rather than the own extension that carries it. Other modes and
// an own extension without a waiting call leave the ID alone.
TEST_F(CallEvents, VirtualExtensionConnectJoinsTheOwnExtensionsWaitingTransferOnAMultiLinePhone) {
  struct Case {
    const char *name;
    DWORD mode, bridge;
    bool waiting;
    bool joins;
  } cases[] = {
      {"first-party multi-line", VTSP_MODE_1STPARTY, 1, true, true},
      {"first-party multi-line, nothing waits", VTSP_MODE_1STPARTY, 1, false, false},
      {"first-party single line", VTSP_MODE_1STPARTY, 0, true, false},
      {"third party", VTSP_MODE_3RDPARTY, 1, true, false},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    G_tsp_bastblp->tsp_mode = k.mode;
    G_tsp_bastblp->brigeMode = k.bridge;
    G_tsp_1stMyExtIndex = 0;
    const DWORD R = rcv_NewRelatedCallID();
    VTSP_CALLTBL *hp = nullptr;
    DWORD hi = 0;
    VTSP_CALLTBLENTRY *held = Call("E001", "000", "T001", LINECALLSTATE_ONHOLDPENDTRANSFER, &hp, &hi);
    if (!k.waiting) held->dwCallStates = LINECALLSTATE_ONHOLD;
    held->dwRelatedCallID = R;
    ASSERT_EQ(rcv_InsertRelatedCallIDTBL(hp, hi, R), 0);
    VTSP_CALLTBLENTRY *v = Call("E005", "000", "E001", LINECALLSTATE_RINGBACK);
    ASSERT_EQ(Connect("E005", "000", "E001", "T002"), 0);
    EXPECT_EQ(v->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
    EXPECT_EQ(v->dwRelatedCallID, k.joins ? R : 0u);
    EXPECT_EQ((v->dwChangeMask & LINECALLINFOSTATE_RELATEDCALLID) != 0, k.joins);
    const VTSP_RELCALLSLOT &slot = G_tsp_bastblp->VTSP_RelatedCallID[R];
    int vrows = 0;
    for (const auto &r : slot.row) {
      if (r.dwCallStates == 0 || strcmp(r.port, "E005") != 0) continue;
      vrows++;
      EXPECT_STREQ(r.dsport, "T002") << "the row names the party talked with";
    }
    EXPECT_EQ(vrows, k.joins ? 1 : 0);
    EXPECT_EQ(held->dwRelatedCallID, R) << "the waiting call keeps its ID";
    EXPECT_EQ(rcv_SearchRelatedIDTable_Port("E001", R), 0);
    EXPECT_TRUE(LockFree("E001"));
    held->dwCallStates = v->dwCallStates = LINECALLSTATE_IDLE;
    com_callclear(hp, hi);
    VTSP_CALLTBL *vp = vext[0].call.calltblp;
    for (DWORD j = 0; j < VTSP_CALLTBL_ENTRIES; j++) com_callclear(vp, j);
  }
}

TEST_F(CallEvents, ConnectTellsTheTalkDropDialogFirstWhenTheSettingAsksForIt) {
  ext[0].htDlgInst = (HTAPIDIALOGINSTANCE)0x9D;
  for (BYTE flag : {0, 1}) {
    rec.Clear();
    G_tsp_bastblp->makecalldlgflg = flag;
    Call("E001", "000", "T001", LINECALLSTATE_OFFERING, nullptr, nullptr, 0x501);
    ASSERT_EQ(Connect("E001", "000", "    ", "T001"), 0);
    auto d = rec.Of((HTAPILINE)(uintptr_t)0x9D, LINE_SENDDIALOGINSTANCEDATA);
    EXPECT_EQ(d.size(), (size_t)flag);
    if (flag == 1) {
      std::lock_guard<std::mutex> g(rec.mu);
      EXPECT_EQ(rec.msgs.front().msg, (DWORD)LINE_SENDDIALOGINSTANCEDATA);
      EXPECT_EQ(d[0].p2, 4u);
    }
  }
  G_tsp_bastblp->makecalldlgflg = 0;
}

TEST_F(CallEvents, ReleasedConsultationPutsTheCallWaitingForTransferOnHoldAgain) {
  VTSP_CALLTBLENTRY *waiting = Call("E001", "000", "T001", LINECALLSTATE_ONHOLDPENDTRANSFER, nullptr, nullptr, 0x501);
  VTSP_CALLTBLENTRY *consult = Call("E001", "000", "E002", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x502);
  ASSERT_EQ(Run(rcv_Event_Disconnect, Event("E001", "000", "    ", {"E002"})), 0);
  EXPECT_EQ(consult->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
  EXPECT_EQ(waiting->dwCallStates, (DWORD)LINECALLSTATE_ONHOLD);
  auto cs = rec.Of(ExtLine(0), LINE_CALLSTATE);
  ASSERT_FALSE(cs.empty());
  EXPECT_EQ(cs.back().call, (HTAPICALL)0x501);
  EXPECT_EQ(cs.back().p1, (DWORD_PTR)LINECALLSTATE_ONHOLD);
}

TEST_F(CallEvents, ReleaseOfARingingCallIsRefusedAndLeavesIt) {
  ext[0].term_kind = 2;
  VTSP_CALLTBLENTRY *c = Call("E001", "000", "T001", LINECALLSTATE_OFFERING, nullptr, nullptr, 0x501);
  EXPECT_EQ(Run(rcv_Event_Disconnect, Event("E001", "000", "    ", {"T001"})), -1);
  EXPECT_EQ(c->dwCallStates, (DWORD)LINECALLSTATE_OFFERING);
  EXPECT_STREQ(ext[0].ext_disport, "T001");
  EXPECT_EQ(rec.Count(ExtLine(0)), 0u);
}

TEST_F(CallEvents, ReleaseOnKeyZeroWithNothingLeftMakesTheExtensionDisconnected) {
  Call("E001", "000", "E002", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x501);
  ext[0].ext_state = VTSP_CONNECTED;
  ASSERT_EQ(Run(rcv_Event_Disconnect, Event("E001", "000", "    ", {"E002"})), 0);
  EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_DISCONNECTED);
  // With a call waiting on key 250 the extension shows it instead.
  Call("E001", "000", "E003", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x502);
  Call("E001", "250", "E004", LINECALLSTATE_ONHOLD, nullptr, nullptr, 0x503);
  ASSERT_EQ(Run(rcv_Event_Disconnect, Event("E001", "000", "    ", {"E003"})), 0);
  EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_ONHOLD);
}

TEST_F(CallEvents, VirtualExtensionBlindTransferReleaseIsStoredDisconnected) {
  vext[0].line_state = 3;
  vext[0].htLine = (HTAPILINE)(uintptr_t)0x300;
  vext[0].lpfnEventProc = LineEvent;
  VTSP_CALLTBLENTRY *c = Call("E005", "000", "T001", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x501);
  ASSERT_EQ(Run(rcv_Event_Disconnect, Event("E005", "000", "    ", {"T001", "6"})), 0);
  EXPECT_EQ(c->dwCallStates, (DWORD)LINECALLSTATE_DISCONNECTED);
  auto cs = rec.Of((HTAPILINE)(uintptr_t)0x300, LINE_CALLSTATE);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].p1, (DWORD_PTR)LINECALLSTATE_DISCONNECTED);
  EXPECT_EQ(vext[0].vext_state, (DWORD)VTSP_IDLE);
}

TEST_F(CallEvents, TrunkReleaseInsideAConferenceKeepsTheTrunkBusyAndTheKeys) {
  OpenTrunk(0);
  trk[0].trk_state = VTSP_CONFERENCED;
  Call("T001", "000", "C001", LINECALLSTATE_CONFERENCED, nullptr, nullptr, 0x501);
  Call("T001", "000", "C001", LINECALLSTATE_CONFERENCED, nullptr, nullptr, 0x502);
  for (auto &k : keys) k[0].key_state = VTSP_CONFERENCED;
  ASSERT_EQ(Run(rcv_Event_Disconnect, Event("T001", "000", "    ", {"C001"})), 0);
  EXPECT_EQ(trk[0].trk_state, (DWORD)VTSP_CONFERENCED);
  for (auto &k : keys) EXPECT_EQ(k[0].key_state, (DWORD)VTSP_CONFERENCED);
}

TEST_F(CallEvents, FirstPartySingleTrunkConnectIsShownOnTheOwnExtension) {
  G_tsp_bastblp->tsp_mode = VTSP_MODE_1STPARTY;
  G_tsp_bastblp->brigeMode = 0;
  ext[0].CallNotify = 2;
  // The extension's own connect is refused for its notify mode; its key is
  // remembered for the trunk's connect.
  EXPECT_EQ(Connect("E001", "001", "    ", "T001"), -1);
  EXPECT_STREQ(G_tsp_answerkey, "001");
  EXPECT_EQ(Calls(ext[0].call), 0);
  for (auto &k : keys) k[0].key_state = 0;
  ASSERT_EQ(Connect("T001", "000", "    ", "E001"), 0);
  auto cs = rec.Of(ExtLine(0), LINE_CALLSTATE);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].p1, (DWORD_PTR)LINECALLSTATE_OFFERING);
  EXPECT_EQ(cs[1].p1, (DWORD_PTR)LINECALLSTATE_CONNECTED);
  VTSP_CALLTBLENTRY *c = Only(ext[0].call);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(memcmp(c->key_no, "001", 3), 0);
  EXPECT_STREQ(c->dsportno, "T001");
  EXPECT_EQ(c->dwTrunk, 1u);
  EXPECT_EQ(c->dwOrigin, (DWORD)LINECALLORIGIN_EXTERNAL);
  EXPECT_EQ(G_tsp_answerkey[0], '\0');
  EXPECT_EQ(keys[0][0].key_state, (DWORD)VTSP_CONNECTED);
  // The trunk's keys on the other extensions are left alone.
  for (int i = 1; i < kExt; i++) EXPECT_EQ(keys[i][0].key_state, 0u) << i;
  EXPECT_TRUE(LockFree("E001"));
}

TEST_F(CallEvents, ConnectedCallTakesTheIdOfTheCallWaitingForTransferAndDropsADeadOne) {
  VTSP_CALLTBL *wp, *cp;
  DWORD wi, ci;
  VTSP_CALLTBLENTRY *waiting = Call("E001", "000", "T001", LINECALLSTATE_ONHOLDPENDTRANSFER, &wp, &wi, 0x501);
  DWORD id = rcv_NewRelatedCallID();
  ASSERT_NE(id, 0u);
  ASSERT_EQ(rcv_InsertRelatedCallIDTBL(wp, wi, id), 0);
  waiting->dwRelatedCallID = id;
  VTSP_CALLTBLENTRY *consult = Call("E001", "000", "E002", LINECALLSTATE_RINGBACK, &cp, &ci, 0x502);
  ASSERT_EQ(Connect("E001", "000", "    ", "E002"), 0);
  EXPECT_EQ(consult->dwRelatedCallID, id);
  EXPECT_NE(consult->dwChangeMask & LINECALLINFOSTATE_RELATEDCALLID, 0u);

  // An ID whose slot is no longer in use is dropped.
  VTSP_CALLTBLENTRY *stale = Call("E003", "000", "E004", LINECALLSTATE_RINGBACK, nullptr, nullptr, 0x503);
  stale->dwRelatedCallID = 4000;
  ASSERT_EQ(Connect("E003", "000", "    ", "E004"), 0);
  EXPECT_EQ(stale->dwRelatedCallID, 0u);
}

TEST_F(CallEvents, TrunkConnectedToAConferenceHolderTakesTheIdOfItsCallWithTheTrunk) {
  std::vector<VTSP_CONFTBL> conf(1);
  memset(conf.data(), 0, sizeof(VTSP_CONFTBL));
  snprintf(conf[0].port, sizeof(conf[0].port), "C001");
  conf[0].conf_state = 6;
  G_tsp_conftblp = conf.data();
  G_tsp_bastblp->cnf_portnum = 1;
  OpenTrunk(0);
  Call("E003", "000", "C001", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x501);
  VTSP_CALLTBL *ep;
  DWORD ei;
  VTSP_CALLTBLENTRY *withtrunk = Call("E003", "000", "T001", LINECALLSTATE_CONFERENCED, &ep, &ei, 0x502);
  DWORD id = rcv_NewRelatedCallID();
  ASSERT_EQ(rcv_InsertRelatedCallIDTBL(ep, ei, id), 0);
  withtrunk->dwRelatedCallID = id;
  VTSP_CALLTBLENTRY *t = Call("T001", "000", "E003", LINECALLSTATE_RINGBACK, nullptr, nullptr, 0x503);
  ASSERT_EQ(Connect("T001", "000", "    ", "E003"), 0);
  EXPECT_EQ(t->dwRelatedCallID, id);
  EXPECT_TRUE(LockFree("E003"));
  // Once the conference is over nothing is taken.
  conf[0].conf_state = 0;
  VTSP_CALLTBLENTRY *with2 = Call("E003", "000", "T002", LINECALLSTATE_CONFERENCED, &ep, &ei, 0x505);
  DWORD id2 = rcv_NewRelatedCallID();
  ASSERT_EQ(rcv_InsertRelatedCallIDTBL(ep, ei, id2), 0);
  with2->dwRelatedCallID = id2;
  VTSP_CALLTBLENTRY *t2 = Call("T002", "000", "E003", LINECALLSTATE_RINGBACK, nullptr, nullptr, 0x504);
  ASSERT_EQ(Connect("T002", "000", "    ", "E003"), 0);
  EXPECT_EQ(t2->dwRelatedCallID, 0u);
  G_tsp_conftblp = nullptr;
  G_tsp_bastblp->cnf_portnum = 0;
}

// Case T: a key telephone whose trunk party is still busy, by the trunk's
// talk state, the call's state and the release kind.
TEST_F(CallEvents, KeyTelephoneReleaseWhileTheTrunkIsBusy) {
  struct Case {
    DWORD pkfd, bridge, stored;
    const char *kind;
    DWORD want, key;
    std::vector<DWORD> told;
  } cases[] = {
      {2, 0, LINECALLSTATE_CONNECTED, "", LINECALLSTATE_IDLE, VTSP_IDLE,
       {LINECALLSTATE_DISCONNECTED, LINECALLSTATE_IDLE}},
      {1, 0, LINECALLSTATE_ONHOLD, "6", LINECALLSTATE_IDLE, VTSP_IDLE, {LINECALLSTATE_DISCONNECTED, LINECALLSTATE_IDLE}},
      {1, 0, LINECALLSTATE_ONHOLD, "1", LINECALLSTATE_IDLE, VTSP_IDLE, {LINECALLSTATE_DISCONNECTED, LINECALLSTATE_IDLE}},
      {1, 0, LINECALLSTATE_ONHOLD, "", LINECALLSTATE_ONHOLD, VTSP_ONHOLD, {}},
      {1, 1, LINECALLSTATE_ONHOLD, "6", LINECALLSTATE_UNKNOWN, VTSP_UNKNOWN, {LINECALLSTATE_UNKNOWN}},
      {1, 0, LINECALLSTATE_OFFERING, "", LINECALLSTATE_IDLE, VTSP_IDLE, {LINECALLSTATE_IDLE}},
      {1, 1, LINECALLSTATE_OFFERING, "", LINECALLSTATE_UNKNOWN, VTSP_UNKNOWN, {LINECALLSTATE_UNKNOWN}},
      {2, 0, LINECALLSTATE_ONHOLD, "", LINECALLSTATE_IDLE, VTSP_IDLE, {LINECALLSTATE_IDLE}},
      {2, 1, LINECALLSTATE_ONHOLD, "", LINECALLSTATE_UNKNOWN, VTSP_UNKNOWN, {LINECALLSTATE_UNKNOWN}},
      {0, 0, LINECALLSTATE_ONHOLD, "", LINECALLSTATE_ONHOLD, 0, {}},
  };
  ext[2].term_kind = 2;
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(n++);
    for (auto &e : ext[2].call.calltblp->entry) com_callclear(ext[2].call.calltblp, (DWORD)(&e - ext[2].call.calltblp->entry));
    rec.Clear();
    G_tsp_bastblp->brigeMode = c.bridge;
    trk[0].trk_state = VTSP_CONNECTED;
    trk[0].pkfd_flag = c.pkfd;
    keys[2][4].key_state = 0;
    VTSP_CALLTBLENTRY *call = Call("E003", "005", "T001", c.stored, nullptr, nullptr, 0x501);
    std::initializer_list<const char *> items = {"T001", c.kind};
    ASSERT_EQ(Run(rcv_Event_Disconnect, Event("E003", "005", "    ", items)), 0);
    EXPECT_EQ(call->dwCallStates, c.want);
    EXPECT_EQ(keys[2][4].key_state, c.key);
    std::vector<DWORD> told;
    for (auto &m : rec.Of(ExtLine(2), LINE_CALLSTATE)) told.push_back((DWORD)m.p1);
    EXPECT_EQ(told, c.told);
  }
}

} // namespace
