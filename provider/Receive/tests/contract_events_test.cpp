// TAPI's side of the contract on the time-out and call-event paths, over
// the call-table fixture: a request that times out leaves nothing of itself
// for a later event to find and fails nothing else; an event finds only the
// call it is about; a call TAPI holds is never freed under it, and one TAPI
// let go is never continued; a close during an announcement's retry leaves
// no ghost behind and loses no replay.
#include "calltables_fixture.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "call_events.h"
#include "device_events.h"
#include "path_through.h"
#include "vtsp_callreq.h"

using namespace cttest;

namespace {

class Contract : public CtTest {
 protected:
  void SetUp() override {
    CtTest::SetUp();
    G_tsp_bastblp->brigeMode = 0;
    G_tsp_bastblp->TelType = 1;
    for (auto &x : ext) x.term_kind = 1;
  }
  size_t Count(DWORD id) { return rec.DoneCount(id); }
  // The outstanding request times out.
  static int Fire(DWORD id, const char *code, const char *port) {
    VTSP_BASTBL *b = G_tsp_bastblp;
    b->tspRequestID = id;
    memcpy(b->req_code, code, 2);
    memcpy(b->req_port, port, 4);
    G_tsp_rcverrcode = 0;
    return rcv_Event_TimeOut();
  }
  // A call of a port with a pending request.
  VTSP_CALLTBLENTRY *Pending(const char *port, DWORD pbrq, DWORD reqid, DWORD state, LONGLONG ht = 0,
                             const char *key = "001") {
    VTSP_CALLTBLENTRY *e = Call(port, key, "E002", state, nullptr, nullptr, ht);
    e->callreq_state = pbrq;
    e->dwRequestID = reqid;
    return e;
  }
  static DWORD H(const VTSP_CALLTBLENTRY *e) { return (DWORD)e->hdCall; }

  // Runs a handler as the dispatcher does: under the event port's lock.
  static int Run(VTSP_EVT_PORTFN fn, VTSP_EVENTPART ev, const char *code = nullptr) {
    DWORD kind = 0, idx = 0;
    char port[5] = {};
    memcpy(port, ev.myport, 4);
    if (code != nullptr) memcpy(ev.code, code, 2);
    EXPECT_TRUE(rcv_evt_PortRow(port, &kind, &idx)) << port;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    EXPECT_EQ(com_ShiteiSemLock(VTSP_LOCK_LINE, port, INFINITE, &c, &d), 0);
    int rc = fn(kind, idx, rcv_evt_KeyNum(ev.keyno), &ev);
    EXPECT_EQ(com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d), 0);
    return rc;
  }
  static int Offer(const char *port, const char *key, const char *other) {
    Run(rcv_Event_Offering1, Event(port, key, "    ", {other, "0311112222", "", "", "", ""}));
    VTSP_EVENTPART p2 = Event(port, "   ", "    ", {"    ", "101", "DI", "", "EI"});
    p2.item[5].len = 1;
    p2.item[5].data[0] = 0x10;
    Run(rcv_Event_Offering2, p2);
    return Run(rcv_Event_Offering3, Event(port, "   ", "    ", {"    ", "CALLER"}));
  }
  static int Proceeding(const char *port, const char *key, const char *other) {
    Run(rcv_Event_Proceeding1, Event(port, key, "    ", {other}), "PR");
    return Run(rcv_Event_Proceeding2, Event(port, "   ", "    ", {"    "}), "28");
  }
  void OpenTrunk(int i) {
    trk[i].line_state = 3;
    trk[i].htLine = (HTAPILINE)(uintptr_t)(0x200 + i);
    trk[i].lpfnEventProc = LineEvent;
    trk[i].dwLineStates = LINEDEVSTATE_NUMCALLS;
  }
  // LINE_CALLSTATE states told for one TAPI call.
  std::vector<DWORD> StatesOf(HTAPILINE l, LONGLONG ht) {
    std::vector<DWORD> r;
    for (auto &m : rec.Of(l, LINE_CALLSTATE))
      if (m.call == (HTAPICALL)(intptr_t)ht) r.push_back((DWORD)m.p1);
    return r;
  }
  // No entry of the chain is free and yet in use: a write into a freed
  // entry leaves one that searches by port and key still find.
  static bool NoGhost(const VTSP_CALLCHAIN &c) {
    for (auto &e : c.calltblp->entry)
      if (e.hdCall == 0 && e.dwCallStates != LINECALLSTATE_IDLE) return false;
    return true;
  }
  // What TAPI's close does to the line's calls while the receive thread
  // sleeps between two tries: a call TAPI never learnt of that carries
  // areas is freed, the others lose TAPI's handle.
  static void CloseLine(VTSP_EXTTBL &x) {
    for (auto &e : x.call.calltblp->entry) {
      if (e.hdCall == 0) continue;
      if (e.dwCallStates == LINECALLSTATE_IDLE) com_callclear(x.call.calltblp, (DWORD)(&e - x.call.calltblp->entry));
      else e.htCall = 0;
    }
    x.newcall_state = 0;
    x.line_state = 1;
  }
};

// ---------------------------------------------------------------------------
// Time-outs.

// A conference request that timed out ends the conference call it made and
// every link to it: no later dial tone finds it.
TEST_F(Contract, TimedOutConferenceEndsItsConferenceCall) {
  // Complete transfer in conference mode: held, consultation, conference.
  VTSP_CALLTBLENTRY *held = Pending("E001", PBRQCONFERENCE, 0x31, LINECALLSTATE_ONHOLDPENDTRANSFER, 0x7101);
  VTSP_CALLTBLENTRY *consult = Call("E001", "002", "E003", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x7102);
  VTSP_CALLTBLENTRY *conf = Pending("E001", PBRQCONFERENCE, 0x31, DRBTSP_CONF, 0x7103);
  held->hdConfCall = consult->hdConfCall = conf->hdCall;
  ASSERT_EQ(Fire(H(held), "CN", "E001"), 0);
  EXPECT_EQ(Count(0x31), 1u);
  EXPECT_NE(conf->hdCall, 0) << "TAPI holds it until its close";
  EXPECT_EQ(conf->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
  EXPECT_EQ(conf->dwRequestID, 0u);
  EXPECT_EQ(held->hdConfCall, 0);
  EXPECT_EQ(consult->hdConfCall, 0);
  EXPECT_EQ(held->dwRequestID, 0u);

  // Setup conference without a call: the request names the conference call.
  VTSP_CALLTBLENTRY *x = Pending("E002", PBRQSETUPCONFERENCE, 0x32, DRBTSP_CONF, 0x7201);
  VTSP_CALLTBLENTRY *n = Pending("E002", PBRQSETUPCONFERENCE, 0x32, DRBTSP_CONSULT, 0x7202);
  x->hdConsultCall = n->hdCall;
  ASSERT_EQ(Fire(H(x), "CF", "E002"), 0);
  EXPECT_EQ(Count(0x32), 1u);
  // TAPI holds both handles the request gave until it closes them: the
  // calls stay, IDLE, their links gone, and nothing marks them any more.
  for (VTSP_CALLTBLENTRY *c : {x, n}) {
    EXPECT_NE(c->hdCall, 0);
    EXPECT_EQ(c->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
    EXPECT_EQ(c->dwRequestID, 0u);
    EXPECT_EQ(c->hdConsultCall, 0);
  }
  EXPECT_EQ(x->htCall, 0x7201);
  EXPECT_EQ(n->htCall, 0x7202);
}

// A request that made a call and timed out: TAPI holds the handle it gave
// the request until TSPI_lineCloseCall, so the call the PBX never set up
// stays IDLE under that handle (its slot is not reused while TAPI holds it);
// one TAPI never held is freed. A make call an offering already failed was
// completed then: its time-out completes nothing more.
TEST_F(Contract, TimedOutCallRequestsKeepTheCallsTapiHoldsUntilTheirClose) {
  struct Case {
    const char *what, *code;
    DWORD pbrq, state, old;
    LONGLONG ht;
    size_t completions;
    bool kept;
  } cases[] = {
      {"make call", "MC", PBRQMAKECALL, DRBTSP_MKCALL, 0, 0x901, 1, true},
      {"make call, no handle", "MC", PBRQMAKECALL, DRBTSP_MKCALL, 0, 0, 1, false},
      {"make call failed by an offering", "MC", PBRQMAKECALL, LINECALLSTATE_IDLE, LINECALLSTATE_IDLE, 0x903, 0, true},
      {"pickup", "PK", PBRQPICKUP, DRBTSP_PKUP, 0, 0x904, 1, true},
      {"unpark", "UP", PBRQUNPARK, DRBTSP_UPARK, 0, 0x905, 1, true},
  };
  DWORD id = 76;
  for (const Case &k : cases) {
    ++id;
    VTSP_CALLTBLENTRY *mk = Pending("T001", k.pbrq, id, k.state, k.ht, "000");
    mk->dwOldCallStates = k.old;
    const LONGLONG hd = mk->hdCall;
    ASSERT_EQ(Fire(H(mk), k.code, "T001"), 0) << k.what;
    EXPECT_EQ(Count(id), k.completions) << k.what;
    EXPECT_EQ(mk->hdCall, k.kept ? hd : 0) << k.what;
    if (k.kept) {
      EXPECT_EQ(mk->dwCallStates, (DWORD)LINECALLSTATE_IDLE) << k.what;
      EXPECT_EQ(mk->htCall, k.ht) << k.what;
      EXPECT_EQ(mk->dwRequestID, 0u) << k.what;
      com_callclear(trk[0].call.calltblp, (DWORD)(mk - trk[0].call.calltblp->entry));
    }
  }
}

// A call with a request waiting on a line TAPI has closed (the close let
// go of the call and of the request), which the PBX then releases by a
// transfer: kept DISCONNECTED for a drop TAPI can no longer send, it waits
// for the request's end, the last the provider hears of it. Its time-out
// frees it. A call still going on keeps its entry.
TEST_F(Contract, TimedOutRequestEndsTheCallKeptForADropTapiCannotSend) {
  struct Case {
    const char *port, *code;
    DWORD pbrq;
    bool released;
  } cases[] = {
      {"E001", "HL", PBRQHOLD, true},
      {"E005", "DR", PBRQDROP, true},
      {"T001", "UH", PBRQUNHOLD, true},
      {"E005", "HL", PBRQHOLD, false},
  };
  ext[0].line_state = vext[0].line_state = trk[0].line_state = 1;
  DWORD id = 0x90;
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.port) + " " + k.code);
    // As the line's close leaves it: no TAPI handle, the request marked.
    VTSP_CALLTBLENTRY *e = Pending(k.port, k.pbrq | VTSP_PBRQ_DONE, ++id, LINECALLSTATE_CONNECTED, 0, "000");
    const LONGLONG hd = e->hdCall;
    if (k.released) {
      ASSERT_EQ(Run(rcv_Event_Disconnect, Event(k.port, "000", "    ", {"E002", "1"})), 0);
      ASSERT_EQ(e->hdCall, hd) << "its request still waits";
      ASSERT_TRUE(com_CallKeptForDrop(e));
    }
    ASSERT_EQ(Fire(H(e), k.code, k.port), 0);
    EXPECT_EQ(Count(id), 0u);
    EXPECT_EQ(e->hdCall, k.released ? 0 : hd) << "left in use with nothing to end it";
    if (!k.released) com_callclear(vext[0].call.calltblp, (DWORD)(hd & 0x3FF));
  }
}

// A path-through whose answer timed out forgets the result that came early,
// so the next one waits for its own.
TEST_F(Contract, TimedOutPathThroughForgetsItsEarlyResult) {
  rcv_PathEarlySet(VTSP_EXTK_EXT, 0);
  ASSERT_EQ(Fire(0xA1, "PT", "E001"), 0);
  EXPECT_EQ(Count(0xA1), 1u);
  EXPECT_FALSE(rcv_PathEarlyTake(VTSP_EXTK_EXT, 0));
}

// Monitoring marks nothing on the call: its time-out leaves the request
// queued behind it on the same call alone.
TEST_F(Contract, TimedOutMonitorLeavesTheCallsOwnRequest) {
  ext[0].pbx_reqcntE = 1;
  VTSP_CALLTBLENTRY *e = Pending("E001", PBRQDROP, 0x55, LINECALLSTATE_CONNECTED, 0x7301);
  ASSERT_EQ(Fire(H(e), "MD", "E001"), 0);
  EXPECT_EQ(Count(0x55), 0u);
  EXPECT_EQ(e->dwRequestID, 0x55u);
  EXPECT_EQ(e->callreq_state, (DWORD)PBRQDROP);
  EXPECT_EQ(ext[0].pbx_reqcntE, 1);
}

// ---------------------------------------------------------------------------
// Events.

// Proceeding takes a make call's entry only when it is on the event's key
// (a make call that left the key to the PBX takes any): a call dialled at
// the telephone on another key is a new call.
TEST_F(Contract, ProceedingFindsOnlyTheMakeCallOfItsKey) {
  struct Case {
    const char *port, *callkey, *evkey;
    bool same;
  } cases[] = {
      {"E001", "002", "001", false},
      {"E002", "002", "002", true},
      {"E003", "000", "004", true},
  };
  DWORD id = 0x90;
  for (const Case &k : cases) {
    ++id;
    VTSP_CALLTBLENTRY *mk = Pending(k.port, PBRQMAKECALL, id, DRBTSP_MKCALL, 0x900 + id, k.callkey);
    HTAPILINE line = ExtLine(k.port[3] - '1');
    ASSERT_EQ(Proceeding(k.port, k.evkey, "T001"), 0) << k.port;
    EXPECT_EQ(Count(id), k.same ? 1u : 0u) << k.port;
    EXPECT_EQ(rec.Of(line, LINE_NEWCALL).size(), k.same ? 0u : 1u) << k.port;
    EXPECT_EQ(mk->dwCallStates, k.same ? (DWORD)LINECALLSTATE_PROCEEDING : (DWORD)DRBTSP_MKCALL) << k.port;
  }
}

// A call ended on a line that is open but waits for its new-call replay:
// TAPI holds the call, so it is told IDLE and keeps its entry for its
// close-call; a call TAPI never learnt of is freed.
TEST_F(Contract, CallEndedWhileTheReplayIsPendingIsToldIdleNotFreed) {
  OpenTrunk(1);
  struct Case {
    const char *what;
    const char *port;
    std::function<VTSP_CALLTBLENTRY *(LONGLONG)> call;
    std::function<int()> event;
  } cases[] = {
      {"stop offer, extension", "E001",
       [&](LONGLONG ht) { return Call("E001", "000", "T001", LINECALLSTATE_OFFERING, nullptr, nullptr, ht); },
       [] { return Run(rcv_Event_StopOffer, Event("E001", "000", "    ", {"T001", "2"})); }},
      {"stop offer, trunk", "T002",
       [&](LONGLONG ht) { return Call("T002", "000", "E001", LINECALLSTATE_OFFERING, nullptr, nullptr, ht); },
       [] { return Run(rcv_Event_StopOffer, Event("T002", "000", "    ", {"E001", "2"})); }},
      {"held call released", "E002",
       [&](LONGLONG ht) { return Call("E002", "000", "T002", LINECALLSTATE_ONHOLD, nullptr, nullptr, ht); },
       [] { return Run(rcv_Event_DisconnectHold, Event("E002", "000", "    ", {"T002"})); }},
      {"ACD call ended", "E003",
       [&](LONGLONG ht) {
         VTSP_CALLTBLENTRY *e = Call("E003", "005", "T002", LINECALLSTATE_OFFERING, nullptr, nullptr, ht);
         e->dwOrigin = VTSP_ACD_ORIGIN | 0x21;
         return e;
       },
       [] {
         VTSP_EVENTPART ev = Event("E003", "005", "    ", {"\x06", "\x00", "", "", "T002"});
         ev.item[1].len = 1;
         return Run(rcv_Event_ACDStatus, ev);
       }},
  };
  for (Case &k : cases) {
    DWORD kind = 0, row = 0;
    ASSERT_TRUE(rcv_evt_PortRow(k.port, &kind, &row));
    VTSP_EVLINE L;
    ASSERT_TRUE(rcv_evt_Line(kind, row, &L));
    *L.newcall_state = 1;
    rec.Clear();
    VTSP_CALLTBLENTRY *e = k.call(0x7400);
    const LONGLONG hd = e->hdCall;
    EXPECT_EQ(k.event(), 0) << k.what;
    EXPECT_EQ(e->hdCall, hd) << k.what << ": TAPI still holds it";
    EXPECT_EQ(e->dwCallStates, (DWORD)LINECALLSTATE_IDLE) << k.what;
    EXPECT_EQ(StatesOf(*L.htLine, 0x7400), std::vector<DWORD>{LINECALLSTATE_IDLE}) << k.what;
    com_callclear(L.call->calltblp, hd & 0x3FF);
    // The same end for a call TAPI never learnt of frees it.
    e = k.call(0);
    EXPECT_EQ(k.event(), 0) << k.what;
    EXPECT_EQ(e->hdCall, 0) << k.what;
    *L.newcall_state = 0;
  }
}

// A call whose new-call retry a close interrupted, the close freeing its
// entry: nothing is written into the freed entry afterwards.
TEST_F(Contract, CloseDuringTheAnnouncementOfAnAnsweredCallLeavesNoGhost) {
  std::thread closer = DuringRetry("E001", [this] { CloseLine(ext[0]); });
  // Answered on a key with no offering: a call TAPI does not know yet.
  EXPECT_EQ(Run(rcv_Event_Answering, Event("E001", "003", "    ", {"T001", "", ""})), 0);
  closer.join();
  rec.hook = nullptr;
  ASSERT_EQ(rec.Of(ExtLine(0), LINE_NEWCALL).size(), tries_before_.load()) << "a try after the close";
  EXPECT_TRUE(NoGhost(ext[0].call));
  // A later offering on that key is a new call.
  ext[0].line_state = 3;
  rec.refuse_newcall = false;
  rec.Clear();
  ASSERT_EQ(Offer("E001", "003", "T002"), 0);
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_NEWCALL).size(), 1u);
}

// The events that announce a call before they give it a state: while the
// receive thread sleeps between two tries, TAPI makes a call on the same
// line. The made call gets an entry of its own; the announced one is never
// given to it, nor is a LINE_NEWCALL sent under the made call's handle,
// which TAPI holds.
TEST_F(Contract, CallMadeDuringTheAnnouncementGetsAnEntryOfItsOwn) {
  struct Case {
    const char *what;
    std::function<int()> event;
  };
  const Case cases[] = {
      {"dial tone", [] { return Run(rcv_Event_Dialtone1, Event("E001", "000", "    ", {}), "DT"); }},
      {"answer never offered", [] { return Run(rcv_Event_Answering, Event("E001", "003", "    ", {"T001", "", ""})); }},
      {"connect nobody announced",
       [] {
         Run(rcv_Event_Connect1, Event("E001", "000", "    ", {"T001", "0311112222", "", "", "", ""}));
         Run(rcv_Event_Connect2, Event("E001", "   ", "    ", {"    ", "101", "DI", "", "EI", "101"}));
         return Run(rcv_Event_Connect3, Event("E001", "   ", "    ", {"NAME"}));
       }},
  };
  const LONGLONG made_ht = 0x7555;
  for (const Case &k : cases) {
    rec.Clear();
    VTSP_CALLTBLENTRY *made = nullptr;
    std::thread tapi = DuringRetry("E001", [&] {
      // As TSPI_lineMakeCall does under the line's lock.
      made = Pending("E001", PBRQMAKECALL, 0x61, DRBTSP_MKCALL, made_ht, "000");
      rec.refuse_newcall = false;
    });
    EXPECT_EQ(k.event(), 0) << k.what;
    tapi.join();
    rec.hook = nullptr;
    ASSERT_NE(made, nullptr) << k.what;
    EXPECT_EQ(made->htCall, made_ht) << k.what << ": TAPI's handle of the made call lost";
    EXPECT_EQ(made->dwCallStates, (DWORD)DRBTSP_MKCALL) << k.what;
    EXPECT_EQ(made->callreq_state, (DWORD)PBRQMAKECALL) << k.what;
    size_t in_use = 0;
    for (auto &e : ext[0].call.calltblp->entry) in_use += e.hdCall != 0;
    EXPECT_EQ(in_use, 2u) << k.what << ": the two calls share one entry";
    for (auto &m : rec.Of(ExtLine(0), LINE_NEWCALL))
      EXPECT_NE((DWORD)m.p1, (DWORD)made->hdCall) << k.what << ": announced under the made call's handle";
    for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) com_callclear(ext[0].call.calltblp, i);
  }
}

// The replay's own retry: a close and a reopen meanwhile ask for a replay
// of their own, which must still come.
TEST_F(Contract, ReopenDuringTheReplayKeepsItsReplay) {
  ext[0].newcall_state = 1;
  VTSP_CALLTBLENTRY *c = Call("E001", "000", "T001", LINECALLSTATE_CONNECTED);
  std::thread reopen = DuringRetry("E001", [this] {
    CloseLine(ext[0]);
    ext[0].line_state = 3;
    ext[0].newcall_state = 1;
  });
  ASSERT_EQ(rcv_Event_NewCall(), 0);
  reopen.join();
  rec.hook = nullptr;
  EXPECT_EQ(c->htCall, 0);
  EXPECT_EQ(ext[0].newcall_state, 1u) << "the reopen's replay is lost";
  rec.refuse_newcall = false;
  rec.Clear();
  ASSERT_EQ(rcv_Event_NewCall(), 0);
  EXPECT_NE(c->htCall, 0);
  EXPECT_EQ(StatesOf(ExtLine(0), c->htCall), std::vector<DWORD>{LINECALLSTATE_CONNECTED});
}

// A trunk call stopped with a reason waits DISCONNECTED for TAPI's drop; the
// next caller on that trunk and key is a new call, not that one continued.
TEST_F(Contract, OfferingNeverContinuesACallWaitingForTapisDrop) {
  OpenTrunk(0);
  HTAPILINE tl = trk[0].htLine;
  ASSERT_EQ(Offer("T001", "000", "E001"), 0);
  VTSP_CALLTBLENTRY *old = nullptr;
  for (auto &e : trk[0].call.calltblp->entry)
    if (e.hdCall != 0) old = &e;
  ASSERT_NE(old, nullptr);
  const LONGLONG oldht = old->htCall;
  ASSERT_EQ(Run(rcv_Event_StopOffer, Event("T001", "000", "    ", {"E001", "2"})), 0);
  ASSERT_EQ(old->dwCallStates, (DWORD)LINECALLSTATE_DISCONNECTED);
  rec.Clear();
  ASSERT_EQ(Offer("T001", "000", "E002"), 0);
  EXPECT_EQ(rec.Of(tl, LINE_NEWCALL).size(), 1u);
  EXPECT_TRUE(StatesOf(tl, oldht).empty()) << "the abandoned call was offered again";
  EXPECT_EQ(old->dwCallStates, (DWORD)LINECALLSTATE_DISCONNECTED);
  EXPECT_STREQ(old->dsportno, "E001");
}

}  // namespace
