// The events of an outgoing call end to end: the TAPI host loads the
// provider, the provider loads the driver, the driver talks to the PBX
// stand-in, whose call model reports the caller's side of each call (dial
// tone, dialling, ringback or proceeding, busy, special information, hold).
// Checked in what TAPI hears on the caller's line, in order, and in the
// provider's tables.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pbx/call_events.h"
#include "pbx/outgoing_events.h"
#include "vtsp_calltbl.h"
#include "vtsp_defs.h"
#include "vtsp_lock.h"
#include "vtsp_tables.h"
#include "../../Common/tests/e2e_fixture.h"

namespace {

const DWORD E001 = 0, E002 = 1, E003 = 2, E004 = 3;  // device IDs: 4 extensions, then the trunks
const int WAIT = tsp_e2e::kWait;

template <typename F> bool WaitFor(F cond, int ms = WAIT) { return tsp_e2e::WaitFor(cond, ms); }

using tsp_e2e::Locked;

pbx::Config Config() {
  pbx::Counts n;
  n.extensions = 4;
  n.trunks = 4;
  n.virtual_extensions = 1;
  n.voice_mail = 1;
  n.conference = 1;
  n.trunk_groups = 1;
  pbx::Config c = pbx::make_config(n);
  for (auto &x : c.extensions) x.keys.clear();
  c.system.version = "5.00";
  return c;
}

class OutgoingEventsE2E : public tsp_e2e::ProviderE2E {
protected:
  OutgoingEventsE2E() { config = Config(); }
  void Start(pbx::CallModelOptions o, bool dialog = false) {
    settings.restart = 0;
    settings.socktimer = 3;
    settings.text_values["newcallwaittime"] = "20";
    if (dialog) settings.text_values["makecalldlgflg"] = "1";
    call_model = true;
    model = o;
    model.caller_progress = true;
    ProviderE2E::Start();
  }
  bool WaitState(DWORD id, DWORD state, std::uint64_t after, HTAPICALL call = nullptr) {
    return ProviderE2E::WaitState(id, state, after, call);
  }
  // (state, mode) of each LINE_CALLSTATE of one call, in order.
  std::vector<std::pair<DWORD, DWORD>> States(HTAPICALL call, std::uint64_t after = 0) {
    std::vector<std::pair<DWORD, DWORD>> r;
    for (const host::Event &e : H().events())
      if (e.seq > after && e.kind == host::EventKind::LineEvent && e.msg == LINE_CALLSTATE && e.htCall == call)
        r.push_back({(DWORD)e.param1, (DWORD)e.param2});
    return r;
  }
  // What one line heard, and the completions, as short texts in order:
  // "done 0", "NEWCALL", "NUMCALLS", "CS 0x8/0x4" ... (address and call
  // information left out).
  std::vector<std::string> Heard(DWORD id, std::uint64_t after, HTAPICALL call = nullptr) {
    std::vector<std::string> r;
    for (const host::Event &e : H().events()) {
      if (e.seq <= after) continue;
      if (e.kind == host::EventKind::Completion) {
        r.push_back("done " + std::to_string(e.result));
        continue;
      }
      DWORD d = 0;
      if (e.kind != host::EventKind::LineEvent || !host::line_device_of(e.htLine, &d) || d != id) continue;
      if (call != nullptr && e.htCall != nullptr && e.htCall != call) continue;
      char t[48];
      if (e.msg == LINE_NEWCALL) r.push_back("NEWCALL");
      else if (e.msg == LINE_LINEDEVSTATE && e.param1 == LINEDEVSTATE_NUMCALLS) r.push_back("NUMCALLS");
      else if (e.msg == LINE_CALLSTATE) {
        snprintf(t, sizeof(t), "CS 0x%lx/0x%lx", (unsigned long)e.param1, (unsigned long)e.param2);
        r.push_back(t);
      }
    }
    return r;
  }
  std::string CS(DWORD s, DWORD m) {
    char t[48];
    snprintf(t, sizeof(t), "CS 0x%lx/0x%lx", (unsigned long)s, (unsigned long)m);
    return t;
  }
  // A field of the call entry TAPI's call names.
  template <typename F> auto Entry(DWORD row, HTAPICALL call, F f) {
    return Locked(G_tsp_exttblp[row].port, [&] {
      for (VTSP_CALLTBL *p = G_tsp_exttblp[row].call.calltblp; p != nullptr; p = p->next.addr)
        for (auto &e : p->entry)
          if (e.hdCall != 0 && e.htCall == (LONGLONG)(intptr_t)call) return f(e);
      VTSP_CALLTBLENTRY none{};
      return f(none);
    });
  }
  std::string Number(int ext) { return config.extensions[ext].number; }
};

TEST_F(OutgoingEventsE2E, MakeCallHeardFromDialToneToRingbackAndAHeldPartyHangingUp) {
  pbx::CallModelOptions o;
  o.events_before_answer = true;  // the dial tone overtakes the make call's answer
  Start(o);
  Open(E001);
  Open(E002);
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a = nullptr;
  LONG mc = H().make_call(E001, Number(1), &a);
  ASSERT_GT(mc, 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_RINGBACK, from, a));
  // The answer arrives behind the events: it completes nothing more.
  ASSERT_TRUE(WaitFor([&] { return Pending(0) == 0; }));
  EXPECT_EQ(Completions(mc), 1u);
  EXPECT_EQ(Heard(E001, from, a),
            (std::vector<std::string>{"done 0", "NUMCALLS", CS(LINECALLSTATE_DIALTONE, LINEDIALTONEMODE_INTERNAL),
                                      CS(LINECALLSTATE_DIALING, 0), CS(LINECALLSTATE_RINGBACK, 0)}));
  EXPECT_EQ(Entry(0, a, [](VTSP_CALLTBLENTRY &e) { return std::string(e.dsportno); }), "E002");

  // Answered at E002, then held at E001.
  HTAPICALL b = NewCall(E002, from);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(Done(H().answer(b)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONNECTED, from, a));
  std::uint64_t held = H().log().last_seq();
  ASSERT_EQ(Done(H().hold(a)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_ONHOLD, held, a));
  EXPECT_EQ(States(a, held).front(), std::make_pair((DWORD)LINECALLSTATE_ONHOLD, 1u));

  // The held party hangs up.
  std::uint64_t gone = H().log().last_seq();
  Send({pbx::disconnect("E002", 0, "", "E001"), pbx::held_released("E001", 0, "", "E002")});
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, gone, a));
  EXPECT_EQ(States(a, gone), (std::vector<std::pair<DWORD, DWORD>>{
                                 {LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN}, {LINECALLSTATE_IDLE, 0}}));
  EXPECT_EQ(H().close_call(a), 0);
  EXPECT_EQ(H().close_call(b), 0);
}

TEST_F(OutgoingEventsE2E, OutsideNumbersByWhatTheFarEndDoes) {
  struct Case {
    pbx::FarEnd far;
    DWORD state, mode;
  } cases[] = {
      {pbx::FarEnd::Answers, LINECALLSTATE_CONNECTED, 0},
      {pbx::FarEnd::Busy, LINECALLSTATE_BUSY, LINEBUSYMODE_TRUNK},
      {pbx::FarEnd::Unavailable, LINECALLSTATE_SPECIALINFO, LINESPECIALINFO_UNAVAIL},
      {pbx::FarEnd::Rejects, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_REJECT},
  };
  pbx::CallModelOptions o;
  o.far_end_delay = std::chrono::milliseconds(20);
  Start(o);
  Open(E001);
  for (const Case &k : cases) {
    o.far_end = k.far;
    o.caller_progress = true;
    P().enable_call_model(o);
    std::uint64_t from = H().log().last_seq();
    HTAPICALL a = nullptr;
    ASSERT_EQ(Done(H().make_call(E001, "0311112222", &a)), 0) << (int)k.far;
    ASSERT_TRUE(WaitState(E001, k.state, from, a)) << (int)k.far;
    EXPECT_EQ(States(a, from), (std::vector<std::pair<DWORD, DWORD>>{{LINECALLSTATE_DIALTONE, LINEDIALTONEMODE_EXTERNAL},
                                                                    {LINECALLSTATE_DIALING, 0},
                                                                    {LINECALLSTATE_PROCEEDING, 0},
                                                                    {k.state, k.mode}}))
        << (int)k.far;
    EXPECT_EQ(Entry(0, a, [](VTSP_CALLTBLENTRY &e) { return e.dwTrunk; }), 1u);
    std::uint64_t drop = H().log().last_seq();
    ASSERT_EQ(Done(H().drop(a)), 0);
    ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, drop, a)) << (int)k.far;
    EXPECT_EQ(H().close_call(a), 0);
  }
}

TEST_F(OutgoingEventsE2E, BusyExtensionIsAStationAndDialToneFirstThenDial) {
  Start(pbx::CallModelOptions{});
  Open(E001);
  Open(E002);
  Open(E003);
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a = nullptr, c = nullptr;
  ASSERT_EQ(Done(H().make_call(E001, Number(1), &a)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_RINGBACK, from, a));
  ASSERT_EQ(Done(H().make_call(E003, Number(1), &c)), 0);
  ASSERT_TRUE(WaitState(E003, LINECALLSTATE_BUSY, from, c));
  EXPECT_EQ(States(c, from).back(), std::make_pair((DWORD)LINECALLSTATE_BUSY, (DWORD)LINEBUSYMODE_STATION));

  // A make call without a number hears dial tone; the dial request dials.
  Open(E004);
  from = H().log().last_seq();
  HTAPICALL d = nullptr;
  ASSERT_EQ(Done(H().make_call(E004, "", &d)), 0);
  ASSERT_TRUE(WaitState(E004, LINECALLSTATE_DIALTONE, from, d));
  ASSERT_EQ(Done(H().dial(d, "0311112222")), 0);
  ASSERT_TRUE(WaitState(E004, LINECALLSTATE_PROCEEDING, from, d));
  auto sd = States(d, from);
  ASSERT_GE(sd.size(), 3u);
  using Pairs = std::vector<std::pair<DWORD, DWORD>>;
  EXPECT_EQ(Pairs(sd.begin(), sd.begin() + 3),
            (std::vector<std::pair<DWORD, DWORD>>{{LINECALLSTATE_DIALTONE, LINEDIALTONEMODE_INTERNAL},
                                                  {LINECALLSTATE_DIALING, 0},
                                                  {LINECALLSTATE_PROCEEDING, 0}}));
}

TEST_F(OutgoingEventsE2E, CallMadeAtTheTelephoneIsAnnouncedAndDialled) {
  Start(pbx::CallModelOptions{});
  Open(E002);
  std::uint64_t from = H().log().last_seq();
  Send({pbx::dial_tone("E002", 0, "", ""), pbx::dialing("E002", 0, "", "T003", "0312345")});
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_DIALING, from));
  HTAPICALL b = NewCall(E002, from);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Heard(E002, from, b),
            (std::vector<std::string>{"NEWCALL", "NUMCALLS", CS(LINECALLSTATE_DIALTONE, LINEDIALTONEMODE_INTERNAL),
                                      CS(LINECALLSTATE_DIALING, 0)}));
  EXPECT_EQ(Entry(1, b, [](VTSP_CALLTBLENTRY &e) { return std::string(e.calledID.number); }), "0312345");
  EXPECT_EQ(Entry(1, b, [](VTSP_CALLTBLENTRY &e) { return e.dwTrunk; }), 3u);
}

TEST_F(OutgoingEventsE2E, HoldWithASwapHoldPendingWaitsForTheTransfer) {
  pbx::CallModelOptions o;
  o.events_before_answer = true;
  Start(o);
  Open(E001);
  Open(E002);
  Open(E003);
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a = nullptr, c = nullptr;
  ASSERT_EQ(Done(H().make_call(E001, Number(1), &a)), 0);
  HTAPICALL b = NewCall(E002, from);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(Done(H().answer(b)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONNECTED, from, a));
  ASSERT_EQ(Done(H().hold(a)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_ONHOLD, from, a));
  ASSERT_EQ(Done(H().make_call(E001, Number(2), &c)), 0);
  HTAPICALL d = NewCall(E003, from);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(Done(H().answer(d)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONNECTED, from, c));
  // The talking call goes on hold while the swap hold waits for its answer.
  std::uint64_t swap = H().log().last_seq();
  LONG sh = H().swap_hold(c, a);
  ASSERT_GT(sh, 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_ONHOLDPENDTRANSFER, swap, c));
  EXPECT_EQ(States(c, swap).front(), std::make_pair((DWORD)LINECALLSTATE_ONHOLDPENDTRANSFER, 1u));
  Done(sh);
}

TEST_F(OutgoingEventsE2E, CallsMadeWhileTheLineWasClosedAreReplayedInTheirStates) {
  Start(pbx::CallModelOptions{});
  // E003 dials out and proceeds, E004 talks and holds, both closed.
  Send({pbx::dial_tone("E003", 0, "", "T001"), pbx::dialing("E003", 0, "", "T001", "0312345")});
  Send(pbx::proceeding("E003", 0, "", "T001"));
  Send({pbx::dial_tone("E004", 0, "", ""), pbx::dialing("E004", 0, "", "E001", "101")});
  Send(pbx::ringback("E004", 0, "", "E001"));
  ASSERT_TRUE(WaitFor([&] {
    return Locked("E004", [&] {
      for (auto &e : G_tsp_exttblp[3].call.calltblp->entry)
        if (e.hdCall != 0 && e.dwCallStates == LINECALLSTATE_RINGBACK) return true;
      return false;
    });
  }));
  Send({pbx::on_hold("E004", 0, "", "E001", 0)});
  ASSERT_TRUE(WaitFor([&] { return Locked("E004", [&] { return G_tsp_exttblp[3].ext_state == VTSP_ONHOLD; }); }));
  ASSERT_TRUE(WaitFor([&] { return Locked("E003", [&] { return G_tsp_exttblp[2].ext_state == VTSP_PROCEEDING; }); }));

  std::uint64_t from = H().log().last_seq();
  Open(E003);
  Open(E004);
  HTAPICALL p = NewCall(E003, from), h = NewCall(E004, from);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(WaitState(E003, LINECALLSTATE_PROCEEDING, from, p));
  // The hold kind "0" of the PBX is kind 2.
  ASSERT_TRUE(WaitState(E004, LINECALLSTATE_ONHOLD, from, h));
  EXPECT_EQ(States(h, from).front(), std::make_pair((DWORD)LINECALLSTATE_ONHOLD, 2u));
}


// The call entries of an extension's row still in use.
size_t InUse(DWORD row) {
  return tsp_e2e::Locked(G_tsp_exttblp[row].port, [&] {
    size_t n = 0;
    for (VTSP_CALLTBL *p = G_tsp_exttblp[row].call.calltblp; p != nullptr; p = p->next.addr)
      for (auto &e : p->entry) n += e.hdCall != 0;
    return n;
  });
}

// A call E001 made rings on at another extension (redirected by the called
// party); the caller then gives up, by its application's drop or by hanging
// up at its telephone: its ringback call ends and its entry goes.
TEST_F(OutgoingEventsE2E, RingbackCallRedirectedOnEndsWhenTheCallerGivesUp) {
  for (bool drop : {true, false}) {
    Start(pbx::CallModelOptions{});
    Open(E001);
    Open(E002);
    std::uint64_t from = H().log().last_seq();
    HTAPICALL a = nullptr;
    ASSERT_EQ(Done(H().make_call(E001, Number(1), &a)), 0);
    ASSERT_TRUE(WaitState(E001, LINECALLSTATE_RINGBACK, from, a));
    HTAPICALL b = NewCall(E002, from);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(WaitState(E002, LINECALLSTATE_OFFERING, from, b));
    ASSERT_EQ(Done(H().redirect(b, Number(2))), 0);
    ASSERT_TRUE(WaitFor([&] {
      auto calls = P().model_calls();
      return calls.size() == 1 && calls[0].b == "E003";
    }));
    std::uint64_t end = H().log().last_seq();
    if (drop) ASSERT_EQ(Done(H().drop(a)), 0) << "drop";
    else P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("E001"); });
    EXPECT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, end, a)) << "drop " << drop;
    EXPECT_EQ(H().close_call(a), 0);
    EXPECT_TRUE(WaitFor([&] { return InUse(0) == 0; })) << "drop " << drop;
  }
}


// The far party's answer to an outside call is still on its way when the
// caller gives up, by its application's drop or by hanging up at its
// telephone: what the PBX reports late of the call the caller left must not
// leave its entry behind, and the hang-up's release names the trunk the
// port was told of (named nobody, it ended no call: a soak's seed 1 left
// the entry PROCEEDING).
TEST_F(OutgoingEventsE2E, CallerGivesUpBeforeTheFarEndIsHeardFrom) {
  for (bool drop : {true, false}) {
    pbx::CallModelOptions o;
    o.far_end = pbx::FarEnd::Unavailable;
    o.far_end_delay = std::chrono::milliseconds(1000);
    Start(o);
    // The trunk's release goes out with the special information.
    auto trunk_released = std::make_shared<std::atomic<int>>(0);
    P().set_logger([trunk_released](const std::string &line) {
      if (line.find("-> e event 0x1A port T001") != std::string::npos) ++*trunk_released;
    });
    Open(E001);
    std::uint64_t from = H().log().last_seq();
    HTAPICALL a = nullptr;
    ASSERT_EQ(Done(H().make_call(E001, "0311112222", &a)), 0);
    ASSERT_TRUE(WaitState(E001, LINECALLSTATE_PROCEEDING, from, a));
    ASSERT_EQ(*trunk_released, 0);
    if (drop) ASSERT_EQ(Done(H().drop(a)), 0);
    else P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("E001"); });
    EXPECT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, from, a)) << "drop " << drop;
    EXPECT_EQ(H().close_call(a), 0);
    ASSERT_TRUE(WaitFor([&] { return *trunk_released > 0; }));
    EXPECT_TRUE(WaitFor([&] { return InUse(0) == 0; })) << "drop " << drop;
  }
}


// E002 blind-transfers its call with E001 to E003, where it rings; E001
// then hangs up at its telephone before E003 answers: its call ends.
TEST_F(OutgoingEventsE2E, CallBlindTransferredAwayEndsWhenItsPartyHangsUp) {
  Start(pbx::CallModelOptions{});
  Open(E001);
  Open(E002);
  Open(E003);
  HTAPICALL a = nullptr, b = nullptr;
  Connect(E001, E002, &a, &b);
  std::uint64_t from = H().log().last_seq();
  ASSERT_EQ(Done(H().blind_transfer(b, Number(2))), 0);
  HTAPICALL c = NewCall(E003, from);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(WaitState(E003, LINECALLSTATE_OFFERING, from, c));
  std::uint64_t end = H().log().last_seq();
  P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("E001"); });
  EXPECT_TRUE(WaitState(E003, LINECALLSTATE_IDLE, end, c));
  EXPECT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, end, a));
  for (HTAPICALL call : {a, b, c}) EXPECT_EQ(H().close_call(call), 0);
  EXPECT_TRUE(WaitFor([&] { return InUse(0) == 0; }));
}


// E003 asks for a call-back from E004, which rings on without answering;
// E003 gives up and talks to E001 instead. When E004 is freed, E003 is
// still talking: its call-back waits until it is free too, and its talk
// ends as any other.
TEST_F(OutgoingEventsE2E, CallBackWaitsWhileItsCallerTalksOnAnotherCall) {
  Start(pbx::CallModelOptions{});
  for (DWORD id : {E001, E002, E003, E004}) Open(id);
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a1 = nullptr;
  ASSERT_EQ(Done(H().make_call(E003, Number(3), &a1)), 0);
  ASSERT_TRUE(WaitState(E003, LINECALLSTATE_RINGBACK, from, a1));
  DWORD completion = 0;
  ASSERT_EQ(Done(H().complete_call(a1, LINECALLCOMPLMODE_CALLBACK, &completion)), 0);
  P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("E003"); });
  ASSERT_TRUE(WaitState(E003, LINECALLSTATE_IDLE, from, a1));
  HTAPICALL a2 = nullptr, b2 = nullptr, a3 = nullptr, b3 = nullptr;
  Connect(E003, E001, &a2, &b2);
  Connect(E002, E004, &a3, &b3);
  // E004 is freed while E003 talks.
  std::uint64_t freed = H().log().last_seq();
  ASSERT_EQ(Done(H().drop(a3)), 0);
  ASSERT_TRUE(WaitState(E004, LINECALLSTATE_IDLE, freed, b3));
  std::uint64_t end = H().log().last_seq();
  ASSERT_EQ(Done(H().drop(a2)), 0);
  EXPECT_TRUE(WaitState(E003, LINECALLSTATE_IDLE, end, a2));
  // Now free, E003 hears its call-back ring.
  EXPECT_TRUE(WaitState(E003, LINECALLSTATE_RINGBACK, end));
}

// A call-back rings at an extension with another call going that the PBX
// does not count (a dial tone the extension's set went off-hook for): the
// ringback of the call-back is the call-back call's, and the other call
// stays at its dial tone. Taken by the call at dial tone, the ringback left
// the call-back call OFFERING, and the end of the completion then settled
// it PROCEEDING for good.
TEST_F(OutgoingEventsE2E, CallBackRingsBackOnItsOwnCallBesideACallAtDialTone) {
  Start(pbx::CallModelOptions{});
  for (DWORD id : {E001, E002, E003, E004}) Open(id);
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a1 = nullptr;
  ASSERT_EQ(Done(H().make_call(E003, Number(3), &a1)), 0);
  ASSERT_TRUE(WaitState(E003, LINECALLSTATE_RINGBACK, from, a1));
  DWORD completion = 0;
  ASSERT_EQ(Done(H().complete_call(a1, LINECALLCOMPLMODE_CALLBACK, &completion)), 0);
  P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("E003"); });
  ASSERT_TRUE(WaitState(E003, LINECALLSTATE_IDLE, from, a1));
  HTAPICALL a2 = nullptr, b2 = nullptr;
  Connect(E001, E004, &a2, &b2);
  std::uint64_t offhook = H().log().last_seq();
  Send({pbx::dial_tone("E003", 0, "", "")});
  ASSERT_TRUE(WaitState(E003, LINECALLSTATE_DIALTONE, offhook));
  HTAPICALL tone = NewCall(E003, offhook);
  ASSERT_NE(tone, nullptr);

  // E004 is freed: the call-back comes to E003.
  std::uint64_t end = H().log().last_seq();
  ASSERT_EQ(Done(H().drop(a2)), 0);
  HTAPICALL back = NewCall(E003, end);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(WaitState(E003, LINECALLSTATE_RINGBACK, end, back)) << "the call-back call rings back";
  ASSERT_TRUE(WaitFor([&] { return Entry(2, back, [](VTSP_CALLTBLENTRY &e) { return e.dwCompletionID; }) == 0 ||
                                   Entry(2, back, [](VTSP_CALLTBLENTRY &e) { return e.dwCallStates; }) != LINECALLSTATE_OFFERING; }));
  EXPECT_EQ(Entry(2, back, [](VTSP_CALLTBLENTRY &e) { return e.dwCallStates; }), (DWORD)LINECALLSTATE_RINGBACK);
  EXPECT_EQ(Entry(2, back, [](VTSP_CALLTBLENTRY &e) { return e.dwCompletionID; }), completion);
  EXPECT_EQ(Entry(2, tone, [](VTSP_CALLTBLENTRY &e) { return e.dwCallStates; }), (DWORD)LINECALLSTATE_DIALTONE)
      << "the call at dial tone is not the call-back";
}

} // namespace

namespace {

// A trunk's call held at the trunk ends when its party hangs up while it is
// held: TAPI hears it end, and once TAPI lets it go and the line closes, the
// trunk keeps no call entry. Either party may be the one that hangs up.
TEST_F(OutgoingEventsE2E, ATrunksHeldCallEndsWhenAPartyHangsUp) {
  const DWORD T001 = 4;
  Start(pbx::CallModelOptions{});
  Open(E002);
  for (const char *gone : {"E002", "T001"}) {
    SCOPED_TRACE(std::string(gone) + " hangs up");
    Open(T001);
    std::uint64_t from = H().log().last_seq();
    HTAPICALL t = nullptr;
    ASSERT_EQ(Done(H().make_call(T001, config.extensions[1].number, &t)), 0);
    HTAPICALL b = NewCall(E002, from);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(Done(H().answer(b)), 0);
    ASSERT_TRUE(WaitState(T001, LINECALLSTATE_CONNECTED, from, t));
    std::uint64_t held = H().log().last_seq();
    ASSERT_EQ(Done(H().hold(t)), 0);
    ASSERT_TRUE(WaitState(T001, LINECALLSTATE_ONHOLD, held, t));

    std::uint64_t end = H().log().last_seq();
    P().change_model([&](pbx::CallModel &m, const pbx::Config &) { return m.hang_up(gone); });
    ASSERT_TRUE(WaitState(T001, LINECALLSTATE_IDLE, end, t));
    ASSERT_TRUE(WaitState(E002, LINECALLSTATE_IDLE, end, b));
    EXPECT_EQ(States(t, end), (std::vector<std::pair<DWORD, DWORD>>{
                                  {LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN}, {LINECALLSTATE_IDLE, 0}}));
    EXPECT_EQ(H().close_call(t), 0);
    EXPECT_EQ(H().close_call(b), 0);
    H().close_line(T001);
    EXPECT_EQ(Locked(G_tsp_trktblp[0].port, [&] {
                int n = 0;
                for (VTSP_CALLTBL *p = G_tsp_trktblp[0].call.calltblp; p != nullptr; p = p->next.addr)
                  for (auto &e : p->entry) n += e.hdCall != 0;
                return n;
              }),
              0);
  }
}

// Each extension shows every trunk and every other extension on a key.
class BridgedKeysE2E : public OutgoingEventsE2E {
protected:
  BridgedKeysE2E() { config = pbx::small_config(); }
};

const DWORD T001 = 4;  // the first trunk's line, behind the 4 extensions

// The entries of an extension's row still in use: key, party, state.
std::string Left(DWORD row) {
  return tsp_e2e::Locked(G_tsp_exttblp[row].port, [&] {
    std::string s;
    char t[96];
    for (VTSP_CALLTBL *p = G_tsp_exttblp[row].call.calltblp; p != nullptr; p = p->next.addr)
      for (auto &e : p->entry)
        if (e.hdCall != 0) {
          snprintf(t, sizeof t, " key %.3s party %.4s state 0x%lx htCall 0x%llx;", e.key_no, e.dsportno,
                   (unsigned long)e.dwCallStates, (unsigned long long)e.htCall);
          s += t;
        }
    return s;
  });
}

// A call made from T001 meets a busy E003 and is dropped: the keys of the
// extensions that show T001 see it go, and no entry of theirs stays.
TEST_F(BridgedKeysE2E, ATrunksCallThatMeetsBusyLeavesNoCallOnTheKeysShowingTheTrunk) {
  Start(pbx::CallModelOptions{});
  for (DWORD id : {E001, E002, E003, E004, T001}) Open(id);
  HTAPICALL x = nullptr, y = nullptr;
  Connect(E003, E004, &x, &y);
  std::uint64_t from = H().log().last_seq();
  HTAPICALL t = nullptr;
  ASSERT_EQ(Done(H().make_call(T001, Number(2), &t)), 0);
  ASSERT_TRUE(WaitState(T001, LINECALLSTATE_BUSY, from, t));
  std::uint64_t end = H().log().last_seq();
  ASSERT_EQ(Done(H().drop(t)), 0);
  ASSERT_TRUE(WaitState(T001, LINECALLSTATE_IDLE, end, t));
  EXPECT_EQ(H().close_call(t), 0);
  std::uint64_t talk = H().log().last_seq();
  ASSERT_EQ(Done(H().drop(x)), 0);
  ASSERT_TRUE(WaitState(E003, LINECALLSTATE_IDLE, talk, x));
  ASSERT_TRUE(WaitState(E004, LINECALLSTATE_IDLE, talk, y));
  EXPECT_EQ(H().close_call(x), 0);
  // Every call TAPI was told of on the extensions is closed.
  for (const host::Event &e : H().events())
    if (e.kind == host::EventKind::LineEvent && e.msg == LINE_NEWCALL) H().close_call(e.htCall);
  for (DWORD row : {E001, E002, E003, E004})
    EXPECT_TRUE(WaitFor([&] { return InUse(row) == 0; })) << "row " << row << ": " << Left(row);
}

}  // namespace

namespace {

class BridgedCopiesE2E : public BridgedKeysE2E {
 protected:
  // Every call TAPI was told of on the lines is closed: no extension keeps
  // a call entry, a copy of the trunk's call or its own.
  void CloseEveryCallThenNoEntryIsLeft() {
    for (const host::Event &e : H().events())
      if (e.kind == host::EventKind::LineEvent && e.msg == LINE_NEWCALL) H().close_call(e.htCall);
    for (DWORD row : {E001, E002, E003, E004})
      EXPECT_TRUE(WaitFor([&] { return InUse(row) == 0; })) << "row " << row << ": " << Left(row);
  }
  // The entries of a row that are not IDLE.
  static int Live(DWORD row) {
    return Locked(G_tsp_exttblp[row].port, [&] {
      int n = 0;
      for (VTSP_CALLTBL *p = G_tsp_exttblp[row].call.calltblp; p != nullptr; p = p->next.addr)
        for (const auto &e : p->entry) n += e.hdCall != 0 && e.dwCallStates != LINECALLSTATE_IDLE;
      return n;
    });
  }
  // The line's device-specific command, as TAPI passes it on.
  LONG DevSpecific(DWORD id, std::string command) {
    return H().call(&host::Entries::TSPI_lineDevSpecific, H().next_request_id(), H().line(id)->hdLine, DWORD{0},
                    HDRVCALL{nullptr}, static_cast<LPVOID>(command.data()), static_cast<DWORD>(command.size()));
  }
};

// A call made on T001's line while no extension's line is open, ended at the
// trunk: the copies the extensions' keys made of it were never announced,
// so no close of TAPI's frees them; the trunk's release does.
TEST_F(BridgedCopiesE2E, ATrunksCallEndedWhileTheExtensionsLinesAreClosedLeavesNoCopy) {
  Start(pbx::CallModelOptions{});
  Open(T001);
  std::uint64_t from = H().log().last_seq();
  HTAPICALL t = nullptr;
  ASSERT_EQ(Done(H().make_call(T001, "0312345678", &t)), 0);
  ASSERT_TRUE(WaitState(T001, LINECALLSTATE_DIALING, from, t));
  std::uint64_t end = H().log().last_seq();
  ASSERT_EQ(Done(H().drop(t)), 0);
  ASSERT_TRUE(WaitState(T001, LINECALLSTATE_IDLE, end, t));
  EXPECT_EQ(H().close_call(t), 0);
  for (DWORD row : {E001, E002, E003, E004})
    EXPECT_TRUE(WaitFor([&] { return InUse(row) == 0; })) << "row " << row << ": " << Left(row);
}

// A call from outside on T001 rings at E003; TAPI lets go of the copies
// the extensions' keys show of it, then the call ends unanswered: the
// caller gives up, or E003 turns it away. T001 stops offering it, and the
// copies, held by nobody, go with it.
TEST_F(BridgedCopiesE2E, ACallFromOutsideThatStopsRingingFreesTheCopiesTapiLetGoOf) {
  for (bool caller_gives_up : {true, false}) {
    SCOPED_TRACE(caller_gives_up ? "the caller gives up" : "E003 drops it");
    Start(pbx::CallModelOptions{});
    for (DWORD id : {E001, E002, E003, E004, T001}) Open(id);
    std::uint64_t from = H().log().last_seq();
    ASSERT_TRUE(P().change_model([&](pbx::CallModel &m, const pbx::Config &c) {
      return m.offer_from_outside(c, "T001", c.extensions[E003].number, "0311112222");
    }));
    HTAPICALL b = NewCall(E003, from);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(WaitState(E003, LINECALLSTATE_OFFERING, from, b));
    for (const host::Event &e : H().events(from))
      if (e.kind == host::EventKind::LineEvent && e.msg == LINE_NEWCALL && e.htCall != b) {
        EXPECT_EQ(H().close_call(e.htCall), 0);
      }
    std::uint64_t end = H().log().last_seq();
    if (caller_gives_up)
      ASSERT_TRUE(P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("T001"); }));
    else
      ASSERT_EQ(Done(H().drop(b)), 0);
    ASSERT_TRUE(WaitFor([&] { return P().model_calls().empty(); }));
    ASSERT_TRUE(WaitEnded(E003, end, b));
    CloseEveryCallThenNoEntryIsLeft();
  }
}

// T001 is offered a call from E003 (the trunk's line is called) that E003
// gives up: T001's stop names E003, whose own key for T001 showed the call
// as every other extension's did; the copy there goes too.
TEST_F(BridgedCopiesE2E, ATrunksStopNamingAnExtensionFreesThatExtensionsCopyOfTheTrunk) {
  Start(pbx::CallModelOptions{});
  for (DWORD id : {E001, E002, E003, E004, T001}) Open(id);
  std::uint64_t from = H().log().last_seq();
  ASSERT_NO_FATAL_FAILURE(Send(pbx::script_internal_offered("E003", "T001", Number(2))));
  HTAPICALL t = NewCall(T001, from);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(WaitState(T001, LINECALLSTATE_OFFERING, from, t));
  ASSERT_TRUE(WaitFor([&] { return InUse(E003) == 1; })) << Left(E003);
  std::uint64_t end = H().log().last_seq();
  ASSERT_NO_FATAL_FAILURE(Send({pbx::stop_offer("T001", 0, "", "E003", '1')}));
  ASSERT_TRUE(WaitState(T001, LINECALLSTATE_DISCONNECTED, end, t));
  ASSERT_EQ(Done(H().drop(t)), 0);
  CloseEveryCallThenNoEntryIsLeft();
}

// A call from outside on T001 rings at E003, which shows T001 on a key of
// its own as well: TAPI is offered the call on both. It lets go of one of
// them while it rings, then the caller gives up. The stop ends the call
// still ringing and the copy ringing with it; a copy TAPI does not hold is
// freed, or, left IDLE, nobody would ever close it.
TEST_F(BridgedCopiesE2E, ACallFromOutsideThatStopsRingingAfterTapiLetGoOfItLeavesNoCopy) {
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "TAPI lets go of the call offered first" : "TAPI lets go of the call offered second");
    Start(pbx::CallModelOptions{});
    for (DWORD id : {E001, E002, E003, E004, T001}) Open(id);
    std::uint64_t from = H().log().last_seq();
    ASSERT_TRUE(P().change_model([&](pbx::CallModel &m, const pbx::Config &c) {
      return m.offer_from_outside(c, "T001", c.extensions[E003].number, "0311112222");
    }));
    HTAPICALL b = NewCall(E003, from);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(WaitState(E003, LINECALLSTATE_OFFERING, from, b));
    HTAPICALL k = nullptr;
    ASSERT_TRUE(WaitFor([&] {
      for (const host::Event &e : H().events(from))
        if (e.kind == host::EventKind::LineEvent && e.msg == LINE_CALLSTATE && e.htCall != b &&
            e.param1 == LINECALLSTATE_OFFERING && e.htLine == host::line_handle(E003))
          k = e.htCall;
      return k != nullptr;
    })) << Left(E003);
    HTAPICALL gone = first ? b : k, kept = first ? k : b;
    EXPECT_EQ(H().close_call(gone), 0);
    std::uint64_t end = H().log().last_seq();
    ASSERT_TRUE(P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("T001"); }));
    ASSERT_TRUE(WaitFor([&] { return P().model_calls().empty(); }));
    EXPECT_TRUE(WaitState(E003, LINECALLSTATE_IDLE, end, kept)) << Left(E003);
    CloseEveryCallThenNoEntryIsLeft();
  }
}

// T001's line calls E002, which answers; then T001's line pages, or is
// reset. The PBX takes the trunk away from its call and releases E002
// alone: the trunk's line ends its call itself, and the copies the other
// extensions' keys show of it end with it. Left UNKNOWN, no later event of
// the trunk's ever found them, and TAPI's drop of one was taken for a party
// leaving a call the trunk still carried.
TEST_F(BridgedCopiesE2E, ATrunksPagingOrResetEndsTheCopiesOfItsCallOnTheKeysShowingIt) {
  for (std::string command : {"PS:1", "LR:"}) {
    SCOPED_TRACE(command);
    Start(pbx::CallModelOptions{});
    for (DWORD id : {E001, E002, E003, E004, T001}) Open(id);
    ASSERT_EQ(H().select_ext_version(T001, 0x20000), 0);
    std::uint64_t from = H().log().last_seq();
    HTAPICALL t = nullptr;
    ASSERT_EQ(Done(H().make_call(T001, Number(1), &t)), 0);
    HTAPICALL b = NewCall(E002, from);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(WaitState(E002, LINECALLSTATE_OFFERING, from, b));
    ASSERT_EQ(Done(H().answer(b)), 0);
    ASSERT_TRUE(WaitState(T001, LINECALLSTATE_CONNECTED, from, t));
    for (DWORD row : {E001, E003, E004}) ASSERT_TRUE(WaitFor([&] { return Live(row) == 1; })) << row << Left(row);
    std::uint64_t ended = H().log().last_seq();
    ASSERT_EQ(Done(DevSpecific(T001, command)), 0);
    ASSERT_TRUE(WaitState(T001, LINECALLSTATE_IDLE, ended, t));
    ASSERT_TRUE(WaitState(E002, LINECALLSTATE_IDLE, ended, b));
    EXPECT_TRUE(P().model_calls().empty());
    for (DWORD row : {E001, E003, E004}) EXPECT_TRUE(WaitFor([&] { return Live(row) == 0; })) << row << Left(row);
    for (const host::Event &e : H().events())
      if (e.kind == host::EventKind::LineEvent && e.msg == LINE_NEWCALL) H().close_call(e.htCall);
    EXPECT_EQ(H().close_call(t), 0);
    for (DWORD row : {E001, E002, E003, E004})
      EXPECT_TRUE(WaitFor([&] { return InUse(row) == 0; })) << "row " << row << ": " << Left(row);
  }
}

// E001 calls the virtual extension, whose line rings or answers; the keys
// of the other extensions that show the virtual extension show the call.
// Then the virtual extension's line is reset: its provider ends the line's
// calls itself when it sends the reset, so the virtual extension's own
// release, when the PBX sends it, finds no call of the line, and nothing
// else ends the copies. Left OFFERING or UNKNOWN, they stay in use after
// every line closed.
TEST_F(BridgedCopiesE2E, AVirtualExtensionsResetEndsTheCopiesOfItsCallOnTheKeysShowingIt) {
  const DWORD V001 = 6;  // behind the 4 extensions and the 2 trunks
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "answered" : "ringing");
    Start(pbx::CallModelOptions{});
    for (DWORD id : {E001, E002, E003, E004, V001}) Open(id);
    ASSERT_EQ(H().select_ext_version(V001, 0x20000), 0);
    std::uint64_t from = H().log().last_seq();
    HTAPICALL a = nullptr;
    ASSERT_EQ(Done(H().make_call(E001, config.number_of(config.virtual_port(0)), &a)), 0);
    HTAPICALL v = NewCall(V001, from);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(WaitState(V001, LINECALLSTATE_OFFERING, from, v));
    if (answered) {
      ASSERT_EQ(Done(H().answer(v)), 0);
      ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONNECTED, from, a));
    }
    for (DWORD row : {E002, E003, E004}) ASSERT_TRUE(WaitFor([&] { return Live(row) == 1; })) << row << Left(row);
    std::uint64_t ended = H().log().last_seq();
    ASSERT_EQ(Done(DevSpecific(V001, "LR:")), 0);
    ASSERT_TRUE(WaitState(V001, LINECALLSTATE_IDLE, ended, v));
    ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, ended, a));
    EXPECT_TRUE(P().model_calls().empty());
    for (DWORD row : {E002, E003, E004}) EXPECT_TRUE(WaitFor([&] { return Live(row) == 0; })) << row << Left(row);
    EXPECT_EQ(H().close_call(a), 0);
    CloseEveryCallThenNoEntryIsLeft();
  }
}

}  // namespace

// E001 blind-transfers its call with E004 to E002, so that the call stays
// DISCONNECTED for its application, then calls E004, now ringing E002,
// and hears busy. Its application drops the busy call: that call ends,
// not the transferred one with the same far party, and both entries go
// once closed.
TEST_F(OutgoingEventsE2E, BusyCallDroppedBesideATransferredCallToTheSamePartyEnds) {
  Start(pbx::CallModelOptions{});
  Open(E001);
  Open(E002);
  Open(E004);
  HTAPICALL t = nullptr, d = nullptr, a = nullptr;
  Connect(E004, E001, &d, &t);
  std::uint64_t from = H().log().last_seq();
  ASSERT_EQ(Done(H().blind_transfer(t, Number(1))), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_DISCONNECTED, from, t));
  ASSERT_EQ(Done(H().make_call(E001, Number(3), &a)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_BUSY, from, a));
  std::uint64_t end = H().log().last_seq();
  ASSERT_EQ(Done(H().drop(a)), 0);
  EXPECT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, end, a));
  // The release was the busy call's: the transferred call heard nothing.
  EXPECT_TRUE(States(t, end).empty());
  end = H().log().last_seq();
  EXPECT_EQ(Done(H().drop(t)), 0);
  EXPECT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, end, t));
  for (HTAPICALL call : {a, t}) EXPECT_EQ(H().close_call(call), 0);
  EXPECT_TRUE(WaitFor([&] { return InUse(0) == 0; }))
      << testing::PrintToString(tsp_e2e::EntriesInUse('E', E001, G_tsp_exttblp[E001].port));
}

// E001's call with E004 is transferred away (E001's release names E004
// with the blind-transfer kind): the call stays DISCONNECTED for its
// application, and the PBX sends nothing more for it. The application
// closes it without a drop, as most do once a call is DISCONNECTED, or had
// closed it before the release came: either way nobody would ever end it,
// and its entry goes.
TEST_F(OutgoingEventsE2E, CallTransferredAwayIsFreedOnceTapiLetsGoWithoutADrop) {
  for (bool closed_first : {false, true}) {
    Start(pbx::CallModelOptions{});
    Open(E001);
    Open(E002);
    Open(E004);
    HTAPICALL t = nullptr, d = nullptr;
    Connect(E004, E001, &d, &t);
    std::uint64_t from = H().log().last_seq();
    if (closed_first) {
      EXPECT_EQ(H().close_call(t), 0);
      ASSERT_TRUE(WaitFor([&] { return InUse(0) == 1; }));
      ASSERT_NO_FATAL_FAILURE(Send({pbx::disconnect("E001", 0, "", "E004", '6')}));
    } else {
      ASSERT_EQ(Done(H().blind_transfer(t, Number(1))), 0);
      ASSERT_TRUE(WaitState(E001, LINECALLSTATE_DISCONNECTED, from, t));
      EXPECT_EQ(H().close_call(t), 0);
    }
    EXPECT_TRUE(WaitFor([&] { return InUse(0) == 0; }))
        << "closed first " << closed_first << ": "
        << testing::PrintToString(tsp_e2e::EntriesInUse('E', E001, G_tsp_exttblp[E001].port));
  }
}

// E001 calls E002 and they talk; the PBX releases E001's side with a
// release kind, so E001's call is told DISCONNECTED and waits for its
// application's drop. Before that drop E001 calls E002 again from the set
// (the PBX names no call handle), and E002 answers: the connect without a
// handle is the new call's. Taken for the ended call, it would tell that
// call CONNECTED and leave the new one in RINGBACK for good.
TEST_F(OutgoingEventsE2E, ConnectWithoutAHandleIsTheNewCallNotOneEndedThatWaitsForTapisDrop) {
  for (char kind : {'1', '6'}) {
    SCOPED_TRACE(std::string("release kind ") + kind);
    Start(pbx::CallModelOptions{});
    Open(E001);
    Open(E002);
    HTAPICALL a = nullptr, b = nullptr;
    Connect(E001, E002, &a, &b);
    std::uint64_t from = H().log().last_seq();
    ASSERT_TRUE(P().change_model([&](pbx::CallModel &m, const pbx::Config &) {
      m.clear();
      return std::vector<pbx::Bytes>{pbx::disconnect("E002", 0, "", "E001"),
                                     pbx::disconnect("E001", 0, "", "E002", kind)};
    }));
    ASSERT_TRUE(WaitState(E001, LINECALLSTATE_DISCONNECTED, from, a));
    ASSERT_TRUE(WaitState(E002, LINECALLSTATE_IDLE, from, b));
    std::uint64_t again = H().log().last_seq();
    ASSERT_TRUE(P().change_model_timed([&](pbx::CallModel &m, const pbx::Config &c) {
      return m.call_from_telephone(c, "E001", Number(1));
    }));
    HTAPICALL a2 = NewCall(E001, again);
    ASSERT_NE(a2, nullptr);
    ASSERT_TRUE(WaitState(E001, LINECALLSTATE_RINGBACK, again, a2));
    HTAPICALL b2 = NewCall(E002, again);
    ASSERT_NE(b2, nullptr);
    ASSERT_TRUE(WaitState(E002, LINECALLSTATE_OFFERING, again, b2));
    ASSERT_EQ(Done(H().answer(b2)), 0);
    EXPECT_TRUE(WaitState(E001, LINECALLSTATE_CONNECTED, again, a2));
    EXPECT_EQ(States(a, from), (std::vector<std::pair<DWORD, DWORD>>{
                                   {LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN}}));
    EXPECT_EQ(Entry(E001, a, [](VTSP_CALLTBLENTRY &e) { return e.dwCallStates; }),
              (DWORD)LINECALLSTATE_DISCONNECTED);
    // The ended call's drop is TAPI's alone: the PBX has nothing of it, and
    // a drop sent there, naming only the party, would end the new call.
    std::uint64_t dropped = H().log().last_seq();
    EXPECT_EQ(Done(H().drop(a)), 0);
    EXPECT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, dropped, a));
    EXPECT_EQ(Done(H().drop(a2)), 0);
    EXPECT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, dropped, a2));
    for (HTAPICALL c : {a, a2, b, b2}) EXPECT_EQ(H().close_call(c), 0);
    EXPECT_TRUE(WaitFor([&] { return InUse(0) == 0; }))
        << testing::PrintToString(tsp_e2e::EntriesInUse('E', E001, G_tsp_exttblp[E001].port));
  }
}
