// A call that goes out on a trunk leaves no call entry of the trunk in use
// once every party has hung up and TAPI has let its calls go, whatever the
// PBX was slow to answer in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../../Common/tests/e2e_fixture.h"
#include "vtsp_lockorder.h"

namespace {

using tsp_e2e::kWait;

const DWORD E001 = 0, E002 = 1, E003 = 2, E004 = 3, T001 = 4;

class TrunkCallEndE2E : public tsp_e2e::ProviderE2E {
 protected:
  TrunkCallEndE2E() {
    call_model = true;
    model.caller_progress = true;
    model.far_end = pbx::FarEnd::NeverAnswers;
    settings.socktimer = 2;
    // T001's line stays closed: nobody at TAPI holds, or drops, its calls.
    lines = {E001};
  }
  void SetUp() override { Start(); }

  // T001's call entries in use, as "handle state far-party" texts.
  static std::vector<std::string> TrunkInUse() {
    return tsp_e2e::Locked("T001", [&] {
      std::vector<std::string> r;
      const VTSP_CALLCHAIN *chain = com_dtspLineChain('T', 0);
      for (DWORD page = 1; chain && page <= chain->calltbl_num / VTSP_CALLTBL_ENTRIES; ++page) {
        const VTSP_CALLTBL *p = com_dtspCallPage(chain, page);
        for (DWORD e = 0; p && e < VTSP_CALLTBL_ENTRIES; ++e) {
          const VTSP_CALLTBLENTRY &x = p->entry[e];
          if (x.hdCall == 0) continue;
          char b[80];
          snprintf(b, sizeof b, "%08lx state 0x%lx far %.4s", (unsigned long)x.hdCall, (unsigned long)x.dwCallStates,
                   x.dsportno);
          r.push_back(b);
        }
      }
      return r;
    });
  }

  // Every call ended as at the end of a working day: TAPI drops what it
  // holds, every party at the PBX hangs up, TAPI closes its calls.
  void EndEveryCall() {
    for (const host::CallRecord &c : H().calls()) H().drop(c.htCall);
    EXPECT_TRUE(tsp_e2e::WaitFor([&] { return H().ledger().pending().empty(); }, kWait));
    for (const pbx::ModelCall &c : P().model_calls())
      for (const std::string &port : {c.a, c.b})
        P().change_model([&](pbx::CallModel &m, const pbx::Config &) { return m.hang_up(port); });
    EXPECT_TRUE(P().model_calls().empty());
    for (const host::CallRecord &c : H().calls()) H().close_call(c.htCall);
  }

  // Every call ended: no entry of the trunk's is left in use.
  void ExpectNoTrunkEntryLeft() {
    EndEveryCall();
    std::vector<std::string> left;
    EXPECT_TRUE(tsp_e2e::WaitFor([&] { return (left = TrunkInUse()).empty(); }, kWait));
    for (const std::string &s : left) ADD_FAILURE() << "T001 entry " << s;
  }

  // A call from outside rings on T001 for E002: the call announced at the
  // trunk, and the one announced at the extension.
  void OfferedFromOutside(std::uint64_t from, HTAPICALL *at_trunk, HTAPICALL *there) {
    ASSERT_TRUE(P().change_model([&](pbx::CallModel &m, const pbx::Config &c) {
      return m.offer_from_outside(c, "T001", c.extensions[E002].number, "0311112222");
    }));
    *at_trunk = NewCall(T001, from);
    *there = NewCall(E002, from);
    ASSERT_NE(*at_trunk, nullptr);
    ASSERT_NE(*there, nullptr);
  }

  // The trunk's line calls an extension, which answers: the call at the
  // trunk, and the call at the extension.
  void TrunkCallAnswered(DWORD ext, std::uint64_t from, HTAPICALL *at_trunk, HTAPICALL *there) {
    ASSERT_EQ(Done(H().make_call(T001, config.extensions[ext].number, at_trunk)), 0);
    *there = NewCall(ext, from);
    ASSERT_NE(*there, nullptr);
    ASSERT_TRUE(WaitState(ext, LINECALLSTATE_OFFERING, from, *there));
    ASSERT_EQ(Done(H().answer(*there)), 0);
    ASSERT_TRUE(WaitState(T001, LINECALLSTATE_CONNECTED, from, *at_trunk));
  }
};

// The PBX answers a make call to an outside number late, and a party hangs
// up before it does: the trunk's seizure is never told after the party's
// release, or the trunk keeps an entry for a call the PBX does not have.
TEST_F(TrunkCallEndE2E, AHangUpBeforeALateAnswerLeavesNoTrunkEntry) {
  for (const char *hangs_up : {"E001", "T001"}) {
    SCOPED_TRACE(hangs_up);
    std::uint64_t from = P().next_seq();
    P().script('R', 10, pbx::Reply::success().after(std::chrono::milliseconds(500)).times(1));
    HTAPICALL a = nullptr;
    LONG req = H().make_call(E001, "0312345678", &a);
    ASSERT_GT(req, 0);
    Request('R', 10, from);
    P().change_model([&](pbx::CallModel &m, const pbx::Config &) { return m.hang_up(hangs_up); });
    EXPECT_EQ(Done(req), 0);
    // The answer's events are in once the PBX has seen the next request.
    host::TapiBuffer status;
    EXPECT_EQ(H().line_dev_status(E001, status), 0);
    ExpectNoTrunkEntryLeft();
  }
}

// A call from outside joins a conference at the extension that took it:
// the trunk is still in that call at the PBX, so a call made on the trunk's
// own line is refused. Taken, its dial tone would go to a new entry and its
// dialling to the trunk's call in the conference (the trunk's active call),
// leaving one entry at dial tone that no release ever finds.
TEST_F(TrunkCallEndE2E, ATrunkInAConferenceMakesNoCallOfItsOwn) {
  for (DWORD id : {E002, E003, T001}) ASSERT_NO_FATAL_FAILURE(Open(id));
  std::uint64_t from = H().log().last_seq();
  HTAPICALL b = nullptr, outside = nullptr;
  ASSERT_NO_FATAL_FAILURE(OfferedFromOutside(from, &outside, &b));
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_OFFERING, from, b));
  ASSERT_EQ(Done(H().answer(b)), 0);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_CONNECTED, from, b));
  HTAPICALL consult = nullptr, conf = nullptr;
  ASSERT_EQ(Done(H().setup_transfer(b, &consult)), 0);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_DIALTONE, from, consult));
  ASSERT_EQ(Done(H().dial(consult, config.extensions[E003].number)), 0);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_RINGBACK, from, consult));
  ASSERT_EQ(Done(H().complete_transfer(b, consult, LINETRANSFERMODE_CONFERENCE, &conf)), 0);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_CONFERENCED, from, b));
  // The application on the trunk's line lets its call go, as it may.
  EXPECT_EQ(H().close_call(outside), 0);
  HTAPICALL t = nullptr;
  LONG req = H().make_call(T001, config.extensions[E004].number, &t);
  ASSERT_GT(req, 0);
  H().wait_completion((DRV_REQUESTID)req, kWait);
  // The make call's entry past its request mark: refused (idle), or taken
  // and told its dial tone.
  EXPECT_TRUE(tsp_e2e::WaitFor([&] {
    for (const std::string &s : TrunkInUse())
      if (s.find(" state 0x20000000 ") != std::string::npos) return false;
    return true;
  }, kWait));
  host::TapiBuffer status;
  EXPECT_EQ(H().line_dev_status(T001, status), 0);
  // The trunk's one call is its call with E002, as it was (the refused
  // call's entry is idle until TAPI closes it).
  for (const std::string &s : TrunkInUse()) {
    if (s.find(" state 0x1 ") != std::string::npos) continue;
    EXPECT_NE(s.find("far E002"), std::string::npos) << s;
  }
  ExpectNoTrunkEntryLeft();
}


class TrunkCallAnsweredE2E : public TrunkCallEndE2E {
 protected:
  TrunkCallAnsweredE2E() { model.far_end = pbx::FarEnd::Answers; }
};

// A call from outside that stopped ringing leaves the trunk's entry waiting
// DISCONNECTED for TAPI; the trunk then carries an extension's call to the
// same party. That call's release is the live call's: an entry ended
// already is not the one it ends, or the live entry stays CONNECTED with
// no call at the PBX.
TEST_F(TrunkCallAnsweredE2E, ATrunksReleaseEndsItsLiveCallNotOneEndedAlready) {
  for (DWORD id : {E002, T001}) ASSERT_NO_FATAL_FAILURE(Open(id));
  std::uint64_t from = H().log().last_seq();
  ASSERT_TRUE(P().change_model([&](pbx::CallModel &m, const pbx::Config &c) {
    return m.offer_from_outside(c, "T001", c.extensions[E002].number, "0311112222");
  }));
  HTAPICALL stale = NewCall(T001, from);
  ASSERT_NE(stale, nullptr);
  ASSERT_TRUE(WaitState(T001, LINECALLSTATE_OFFERING, from, stale));
  // The caller outside gives up; TAPI keeps the trunk's call.
  P().change_model([&](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("T001"); });
  ASSERT_TRUE(WaitState(T001, LINECALLSTATE_DISCONNECTED, from, stale));
  // E002 calls outside on the trunk, and the far party answers.
  from = H().log().last_seq();
  HTAPICALL a = nullptr;
  ASSERT_EQ(Done(H().make_call(E002, "0312345678", &a)), 0);
  HTAPICALL live = NewCall(T001, from);
  ASSERT_NE(live, nullptr);
  ASSERT_TRUE(WaitState(T001, LINECALLSTATE_CONNECTED, from, live));
  // E002 hangs up: the trunk's live call ends.
  from = H().log().last_seq();
  P().change_model([&](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("E002"); });
  EXPECT_TRUE(WaitEnded(T001, from, live));
  for (const std::string &s : TrunkInUse()) EXPECT_EQ(s.find(" state 0x100 "), std::string::npos) << s;
  ExpectNoTrunkEntryLeft();
}


// A call from outside that stopped ringing waits DISCONNECTED on the trunk
// for TAPI; the next call from the same party rings the same extension, and
// the extension answers it. The connect the trunk hears names no call of
// its line: it is the ringing call's, not the one ended already, or the
// live call stays OFFERING for good (a release never ends an offering).
TEST_F(TrunkCallAnsweredE2E, ATrunksConnectTakesItsRingingCallNotOneEndedAlready) {
  for (DWORD id : {E002, T001}) ASSERT_NO_FATAL_FAILURE(Open(id));
  auto offer = [&] {
    return P().change_model([&](pbx::CallModel &m, const pbx::Config &c) {
      return m.offer_from_outside(c, "T001", c.extensions[E002].number, "0311112222");
    });
  };
  std::uint64_t from = H().log().last_seq();
  ASSERT_TRUE(offer());
  HTAPICALL stale = NewCall(T001, from);
  ASSERT_NE(stale, nullptr);
  ASSERT_TRUE(WaitState(T001, LINECALLSTATE_OFFERING, from, stale));
  // The extension refuses the call; TAPI keeps the trunk's call.
  HTAPICALL refused = NewCall(E002, from);
  ASSERT_NE(refused, nullptr);
  ASSERT_EQ(Done(H().drop(refused)), 0);
  ASSERT_TRUE(WaitState(T001, LINECALLSTATE_DISCONNECTED, from, stale));
  from = H().log().last_seq();
  ASSERT_TRUE(offer());
  HTAPICALL live = NewCall(T001, from), b = NewCall(E002, from);
  ASSERT_NE(live, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_OFFERING, from, b));
  ASSERT_EQ(Done(H().answer(b)), 0);
  EXPECT_TRUE(WaitState(T001, LINECALLSTATE_CONNECTED, from, live));
  EXPECT_EQ(tsp_e2e::Locked("T001", [&] { return Entry(stale)->dwCallStates; }), (DWORD)LINECALLSTATE_DISCONNECTED);
  // The outside caller hangs up: the trunk's live call ends.
  from = H().log().last_seq();
  P().change_model([&](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("T001"); });
  EXPECT_TRUE(WaitState(T001, LINECALLSTATE_DISCONNECTED, from, live));
  ExpectNoTrunkEntryLeft();
}

// The one conference port is in use: a conference set up from the trunk's
// call to E004 is refused, and the trunk's call goes on as it was. Its end
// at the PBX ends it at the trunk, and the trunk's next call from outside
// is a call of its own, ended with it, not the old call made OFFERING.
TEST_F(TrunkCallAnsweredE2E, ATrunksConferenceWithNoFreePortLeavesItsCallAsItWas) {
  for (DWORD id : {E002, E004, T001}) ASSERT_NO_FATAL_FAILURE(Open(id));
  std::uint64_t from = H().log().last_seq();
  HTAPICALL owner = nullptr, ownerc = nullptr;
  ASSERT_EQ(Done(H().setup_conference(nullptr, E002, &owner, &ownerc)), 0);
  ASSERT_EQ(P().model_conferences().size(), 1u);
  HTAPICALL t = nullptr, b = nullptr;
  ASSERT_NO_FATAL_FAILURE(TrunkCallAnswered(E004, from, &t, &b));
  HTAPICALL conf = nullptr, consult = nullptr;
  LONG req = H().setup_conference(t, T001, &conf, &consult);
  ASSERT_GT(req, 0);
  EXPECT_NE(Done(req), 0);
  EXPECT_EQ(P().model_conferences().size(), 1u);
  // E004 hangs up: the trunk's call ends; then a call from outside rings
  // E004 over the trunk and its caller gives up.
  from = H().log().last_seq();
  P().change_model([&](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("E004"); });
  EXPECT_TRUE(WaitState(T001, LINECALLSTATE_DISCONNECTED, from, t));
  from = H().log().last_seq();
  ASSERT_TRUE(P().change_model([&](pbx::CallModel &m, const pbx::Config &c) {
    return m.offer_from_outside(c, "T001", c.extensions[E004].number, "0311112222");
  }));
  HTAPICALL outside = NewCall(T001, from);
  EXPECT_NE(outside, nullptr);
  EXPECT_NE(outside, t);
  P().change_model([&](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("T001"); });
  EndEveryCall();
  P().change_model([&](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("E002"); });
  std::vector<std::string> left;
  EXPECT_TRUE(tsp_e2e::WaitFor([&] { return (left = TrunkInUse()).empty(); }, kWait));
  for (const std::string &s : left) ADD_FAILURE() << "T001 entry " << s;
}

class TrunkCallReleasedE2E : public TrunkCallEndE2E {
 protected:
  TrunkCallReleasedE2E() {
    model.far_end = pbx::FarEnd::Releases;
    model.release_delay = std::chrono::milliseconds(800);
  }
};

// An extension puts its call to an outside party on hold, and the party
// hangs up: the call ends on both lines (at the extension by the release
// of a held call), and the trunk keeps no entry of it.
TEST_F(TrunkCallReleasedE2E, AHeldCallsFarEndHangingUpEndsItAtTheHolderAndTheTrunk) {
  for (DWORD id : {E002, T001}) ASSERT_NO_FATAL_FAILURE(Open(id));
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a = nullptr;
  ASSERT_EQ(Done(H().make_call(E002, "0312345678", &a)), 0);
  HTAPICALL trunk = NewCall(T001, from);
  ASSERT_NE(trunk, nullptr);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_CONNECTED, from, a));
  ASSERT_EQ(Done(H().hold(a)), 0);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_ONHOLD, from, a));
  EXPECT_TRUE(WaitEnded(E002, from, a));
  EXPECT_TRUE(WaitEnded(T001, from, trunk));
  ExpectNoTrunkEntryLeft();
}

}  // namespace

namespace {

// An extension parks its call to an outside party: the trunk waits in the
// slot, in that call still. A conference the trunk's line sets up from its
// call is refused, and the call stays as it was: taken by the PBX as one
// set up from nothing, it gave the provider a conference with nobody in it
// for the parked call, whose dial tone and dialling went to the trunk's
// other entries, and a conference entry stayed ONHOLDPENDCONF after every
// line closed (seed 17).
TEST_F(TrunkCallAnsweredE2E, ATrunkWaitingParkedSetsUpNoConference) {
  for (DWORD id : {E004, T001}) ASSERT_NO_FATAL_FAILURE(Open(id));
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a = nullptr;
  ASSERT_EQ(Done(H().make_call(E004, "0312345678", &a)), 0);
  HTAPICALL t = NewCall(T001, from);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(WaitState(T001, LINECALLSTATE_CONNECTED, from, t));
  ASSERT_TRUE(WaitState(E004, LINECALLSTATE_CONNECTED, from, a));
  ASSERT_EQ(Done(H().park(a, "")), 0);
  ASSERT_EQ(P().model_parked_parties(), std::vector<std::string>{"T001"});
  HTAPICALL conf = nullptr, consult = nullptr;
  LONG req = H().setup_conference(t, T001, &conf, &consult);
  ASSERT_GT(req, 0);
  EXPECT_NE(Done(req), 0);
  EXPECT_TRUE(P().model_conferences().empty());
  // The answer's events are in once the PBX has seen the next request.
  host::TapiBuffer status;
  EXPECT_EQ(H().line_dev_status(T001, status), 0);
  // The trunk's one call is its call with E004, as it was (the calls the
  // refused set-up made are idle until TAPI closes them).
  std::vector<std::string> live;
  for (const std::string &s : TrunkInUse())
    if (s.find(" state 0x1 ") == std::string::npos) live.push_back(s);
  EXPECT_EQ(live, std::vector<std::string>{"40000400 state 0x100 far E004"});
  // The party outside hangs up in the slot: the trunk's call ends.
  from = H().log().last_seq();
  P().change_model([&](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("T001"); });
  EXPECT_TRUE(WaitEnded(T001, from, t));
  ExpectNoTrunkEntryLeft();
}

// An extension parks its outside call (its line keeps it ONHOLD while the
// trunk waits in the slot) and joins it with a consultation call in
// conference mode. The PBX holds no call of the port to join: the request
// is refused and the conference call it made ends. Accepted with nothing
// built, that call kept its mark for good, and the next set-up
// conference's dial tone and dialling went to it, leaving the set-up's
// consultation call at dial tone with nobody.
TEST_F(TrunkCallAnsweredE2E, AConferenceOfAParkedCallLeavesNoCallForTheNextDialTone) {
  for (DWORD id : {E003, E004, T001}) ASSERT_NO_FATAL_FAILURE(Open(id));
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a = nullptr;
  ASSERT_NO_FATAL_FAILURE(AnsweredFromOutside("T001", E004, from, &a));
  ASSERT_EQ(Done(H().park(a, "")), 0);
  ASSERT_EQ(P().model_parked_parties(), std::vector<std::string>{"T001"});
  ASSERT_TRUE(WaitState(E004, LINECALLSTATE_ONHOLD, from, a));

  // The consultation call, talking to E003.
  HTAPICALL c = nullptr, at3 = nullptr;
  ASSERT_NO_FATAL_FAILURE(Connect(E004, E003, &c, &at3));

  from = H().log().last_seq();
  HTAPICALL joined = nullptr;
  LONG cn = H().complete_transfer(a, c, LINETRANSFERMODE_CONFERENCE, &joined);
  ASSERT_GT(cn, 0);
  EXPECT_NE(Done(cn), 0);
  EXPECT_TRUE(P().model_conferences().empty());
  ASSERT_NE(joined, nullptr);
  EXPECT_TRUE(tsp_e2e::WaitFor(
      [&] { return tsp_e2e::Locked("E004", [&] { return Entry(joined)->dwCallStates; }) == (DWORD)LINECALLSTATE_IDLE; },
      kWait));

  // The consultation call ends; a call to E003 again sets up a conference
  // while TAPI still holds that conference call: the set-up's own calls
  // hear the dial tone, and its consultation call dials.
  from = H().log().last_seq();
  ASSERT_EQ(Done(H().drop(c)), 0);
  ASSERT_TRUE(WaitState(E004, LINECALLSTATE_IDLE, from, c));
  EXPECT_EQ(H().close_call(c), 0);
  HTAPICALL c2 = nullptr, again3 = nullptr;
  ASSERT_NO_FATAL_FAILURE(Connect(E004, E003, &c2, &again3));
  from = H().log().last_seq();
  HTAPICALL conf = nullptr, consult = nullptr;
  ASSERT_EQ(Done(H().setup_conference(c2, E004, &conf, &consult)), 0);
  ASSERT_TRUE(WaitState(E004, LINECALLSTATE_DIALTONE, from, consult));
  ASSERT_TRUE(WaitState(E004, LINECALLSTATE_ONHOLDPENDCONF, from, conf));
  ASSERT_EQ(Done(H().dial(consult, config.extensions[E001].number)), 0);
  EXPECT_TRUE(WaitState(E004, LINECALLSTATE_RINGBACK, from, consult)) << "the consultation call stays at dial tone";
  EXPECT_EQ(H().close_call(joined), 0);
}

}  // namespace

namespace {

// A trunk's line sets up a transfer of its call with E002 and dials an
// outside number while no trunk is free: the PBX gives the consultation
// call special information. It is the dialling call's, not the held one's
// (the first entry of the trunk on the key): taken for the held call, the
// consultation stayed DIALING after every line closed (seed 9 of a long run).
TEST_F(TrunkCallAnsweredE2E, SpecialInformationAtATrunkIsItsDiallingCalls) {
  for (DWORD id : {E002, T001}) ASSERT_NO_FATAL_FAILURE(Open(id));
  std::uint64_t from = H().log().last_seq();
  HTAPICALL t = nullptr, b = nullptr;
  ASSERT_NO_FATAL_FAILURE(TrunkCallAnswered(E002, from, &t, &b));
  // E003 calls outside at its telephone: it takes the other trunk.
  ASSERT_TRUE(P().change_model_timed([&](pbx::CallModel &m, const pbx::Config &c) {
    return m.call_from_telephone(c, "E003", "0312345678");
  }));
  HTAPICALL consult = nullptr;
  ASSERT_EQ(Done(H().setup_transfer(t, &consult)), 0);
  ASSERT_TRUE(WaitState(T001, LINECALLSTATE_DIALTONE, from, consult));
  ASSERT_EQ(Done(H().dial(consult, "0399998888")), 0);
  EXPECT_TRUE(WaitState(T001, LINECALLSTATE_SPECIALINFO, from, consult));
  // The answer's events are in once the PBX has seen the next request.
  host::TapiBuffer status;
  EXPECT_EQ(H().line_dev_status(T001, status), 0);
  EXPECT_EQ(tsp_e2e::Locked("T001", [&] { return Entry(consult)->dwCallStates; }), (DWORD)LINECALLSTATE_SPECIALINFO);
  EXPECT_EQ(tsp_e2e::Locked("T001", [&] { return Entry(t)->dwCallStates; }), (DWORD)LINECALLSTATE_ONHOLDPENDTRANSFER);
  ExpectNoTrunkEntryLeft();
}

}  // namespace

namespace {

// A call from outside rings E002 and T001's line is reset: the PBX takes
// the trunk away from its call, which stops ringing at E002, and tells the
// trunk nothing (its provider ends the line's calls itself). Whether TAPI
// still holds the trunk's call or let it go already, nothing of it is left
// at the trunk.
TEST_F(TrunkCallEndE2E, ATrunksResetEndsItsCallFromOutsideStillRinging) {
  for (DWORD id : {E002, T001}) ASSERT_NO_FATAL_FAILURE(Open(id));
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "TAPI let the trunk's call go" : "TAPI holds the trunk's call");
    std::uint64_t from = H().log().last_seq();
    HTAPICALL outside = nullptr, b = nullptr;
    ASSERT_NO_FATAL_FAILURE(OfferedFromOutside(from, &outside, &b));
    ASSERT_TRUE(WaitState(T001, LINECALLSTATE_OFFERING, from, outside));
    ASSERT_TRUE(WaitState(E002, LINECALLSTATE_OFFERING, from, b));
    if (closed) {
      EXPECT_EQ(H().close_call(outside), 0);
    }
    std::string command = "LR:";
    ASSERT_EQ(Done(H().call(&host::Entries::TSPI_lineDevSpecific, H().next_request_id(), H().line(T001)->hdLine,
                            DWORD{0}, HDRVCALL{nullptr}, static_cast<LPVOID>(command.data()),
                            static_cast<DWORD>(command.size()))),
              0);
    EXPECT_TRUE(P().model_calls().empty());
    host::TapiBuffer status;
    EXPECT_EQ(H().line_dev_status(T001, status), 0);
    ExpectNoTrunkEntryLeft();
  }
}

// A call from outside stops ringing before anybody answers it: the trunk's
// entry is kept DISCONNECTED for TAPI's drop, and the PBX says nothing more
// of it. TAPI closes it without a drop while the trunk already carries its
// next call: nobody is left to end the old entry, which stayed DISCONNECTED
// in use after every line closed (seed 32).
TEST_F(TrunkCallAnsweredE2E, ACallFromOutsideThatStoppedRingingClosedBesideTheNextCallLeavesNoEntry) {
  for (DWORD id : {E002, E004, T001}) ASSERT_NO_FATAL_FAILURE(Open(id));
  std::uint64_t from = H().log().last_seq();
  HTAPICALL b = nullptr, outside = nullptr;
  ASSERT_NO_FATAL_FAILURE(OfferedFromOutside(from, &outside, &b));
  ASSERT_TRUE(WaitState(T001, LINECALLSTATE_OFFERING, from, outside));
  from = H().log().last_seq();
  EXPECT_EQ(Done(H().drop(b)), 0);
  ASSERT_TRUE(WaitState(T001, LINECALLSTATE_DISCONNECTED, from, outside));
  // The trunk's next call: to E004, which answers.
  from = H().log().last_seq();
  HTAPICALL t = nullptr, d = nullptr;
  ASSERT_NO_FATAL_FAILURE(TrunkCallAnswered(E004, from, &t, &d));
  EXPECT_EQ(H().close_call(outside), 0);
  ExpectNoTrunkEntryLeft();
}

}  // namespace

namespace {

// A trunk's line ends its calls itself when it sends a reset; a call from
// outside the PBX offered on the trunk just before it took the reset is
// told to the trunk after that clean-up (its offering was on its way). The
// PBX's reset then ends the call: the trunk hears it end too, or its entry
// stays OFFERING for good, a call the PBX no longer has (seed 8 of a long
// run).
TEST_F(TrunkCallEndE2E, ACallOfferedToATrunkAsItsLineIsResetEndsThere) {
  for (DWORD id : {E002, T001}) ASSERT_NO_FATAL_FAILURE(Open(id));
  std::uint64_t from = H().log().last_seq();
  // The offering at E002 comes at once; the trunk's is on its way.
  std::vector<pbx::Bytes> on_its_way;
  ASSERT_TRUE(P().change_model([&](pbx::CallModel &m, const pbx::Config &c) {
    std::vector<pbx::Bytes> at_e002;
    for (pbx::Bytes &f : m.offer_from_outside(c, "T001", c.extensions[E002].number, "0311112222"))
      (pbx::port_name(pbx::get_u16(f, 2)) == "T001" ? on_its_way : at_e002).push_back(f);
    return at_e002;
  }));
  ASSERT_EQ(on_its_way.size(), 3u);
  HTAPICALL b = NewCall(E002, from);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_OFFERING, from, b));
  // The PBX takes the reset a while after the provider sent it.
  P().script('R', 27, pbx::Reply{}.after(std::chrono::milliseconds(300)));
  std::string command = "LR:";
  LONG req = H().call(&host::Entries::TSPI_lineDevSpecific, H().next_request_id(), H().line(T001)->hdLine, DWORD{0},
                      HDRVCALL{nullptr}, static_cast<LPVOID>(command.data()), static_cast<DWORD>(command.size()));
  ASSERT_GT(req, 0);
  Send(on_its_way);
  HTAPICALL outside = NewCall(T001, from);
  ASSERT_NE(outside, nullptr);
  EXPECT_EQ(Done(req), 0);
  EXPECT_TRUE(P().model_calls().empty());
  host::TapiBuffer status;
  EXPECT_EQ(H().line_dev_status(T001, status), 0);
  EXPECT_TRUE(WaitEnded(T001, from, outside));
  ExpectNoTrunkEntryLeft();
}

// Every extension's call entries in use on a key showing another port, as
// "port key state far-party" texts.
std::vector<std::string> BridgedInUse(DWORD extensions) {
  std::vector<std::string> r;
  for (DWORD x = 0; x < extensions; ++x) {
    char port[16];
    snprintf(port, sizeof port, "E%03lu", (unsigned long)(x + 1));
    for (const std::string &s : tsp_e2e::Locked(port, [&] {
           std::vector<std::string> mine;
           const VTSP_CALLCHAIN *chain = com_dtspLineChain('E', x);
           for (DWORD page = 1; chain && page <= chain->calltbl_num / VTSP_CALLTBL_ENTRIES; ++page) {
             const VTSP_CALLTBL *p = com_dtspCallPage(chain, page);
             for (DWORD e = 0; p && e < VTSP_CALLTBL_ENTRIES; ++e) {
               const VTSP_CALLTBLENTRY &c = p->entry[e];
               if (c.hdCall == 0 || strncmp(c.key_no, "000", 3) == 0) continue;
               char b[80];
               snprintf(b, sizeof b, "%s key %.3s state 0x%lx far %.4s", port, c.key_no,
                        (unsigned long)c.dwCallStates, c.dsportno);
               mine.push_back(b);
             }
           }
           return mine;
         }))
      r.push_back(s);
  }
  return r;
}

// A trunk's own call (one made on its line) shows on the keys other
// extensions have for the trunk; the trunk's line is reset while the call
// rings or meets busy: its provider ends the line's calls itself, and the
// PBX tells the trunk nothing (nor, a reset it never answered, the
// others). The copies on those keys end with the call, or they stay
// UNKNOWN after every line closed, with nothing left to end them.
TEST_F(TrunkCallEndE2E, ATrunksResetEndsTheCopiesOfItsCallOnOtherKeys) {
  for (DWORD id : {E002, E003, E004, T001}) ASSERT_NO_FATAL_FAILURE(Open(id));
  struct Case {
    const char *what;
    bool busy;      // E002 is calling E003, so the trunk's call meets busy
    bool answered;  // the PBX answers the reset
  } cases[] = {{"ringing, reset answered", false, true}, {"busy, reset never answered", true, false}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::uint64_t from = H().log().last_seq();
    if (k.busy) {
      HTAPICALL b = nullptr;
      ASSERT_EQ(Done(H().make_call(E002, config.extensions[E003].number, &b)), 0);
    }
    HTAPICALL t = nullptr;
    ASSERT_EQ(Done(H().make_call(T001, config.extensions[E002].number, &t)), 0);
    ASSERT_TRUE(WaitState(T001, k.busy ? LINECALLSTATE_BUSY : LINECALLSTATE_RINGBACK, from, t));
    ASSERT_TRUE(tsp_e2e::WaitFor([&] { return !BridgedInUse(4).empty(); }, kWait)) << "no copy of the trunk's call";
    if (!k.answered) P().script('R', 27, pbx::Reply::silent().times(1));
    std::string command = "LR:";
    LONG reset = H().call(&host::Entries::TSPI_lineDevSpecific, H().next_request_id(), H().line(T001)->hdLine,
                          DWORD{0}, HDRVCALL{nullptr}, static_cast<LPVOID>(command.data()),
                          static_cast<DWORD>(command.size()));
    ASSERT_GT(reset, 0);
    H().wait_completion((DRV_REQUESTID)reset, kWait);
    host::TapiBuffer status;
    EXPECT_EQ(H().line_dev_status(T001, status), 0);
    EndEveryCall();
    std::vector<std::string> left;
    EXPECT_TRUE(tsp_e2e::WaitFor([&] { return (left = BridgedInUse(4)).empty(); }, kWait));
    for (const std::string &s : left) ADD_FAILURE() << "bridged entry " << s;
  }
}


// The reset's clean-up of the keys takes the lock of each extension that
// shows the trunk, on TAPI's thread. The receive thread takes an
// extension's lock first and then the trunk's (a setup transfer at the
// extension reaches its far party, the trunk): the clean-up must not hold
// the trunk's lock while it waits for an extension's, or the two threads
// each hold one and wait for the other for good (a soak's round stopped so).
// The reset is never answered, and its time-out comes well after the look:
// the receive thread's own clean-up at the time-out takes the trunk's lock
// and then the extension's, which this test holds in its place.
class TrunkResetLockE2E : public TrunkCallEndE2E {
 protected:
  TrunkResetLockE2E() { settings.socktimer = 10; }
};

TEST_F(TrunkResetLockE2E, ATrunksResetReachesTheKeysWithoutHoldingTheTrunk) {
  for (DWORD id : {E002, E003, E004, T001}) ASSERT_NO_FATAL_FAILURE(Open(id));
  std::uint64_t from = H().log().last_seq();
  HTAPICALL t = nullptr;
  ASSERT_EQ(Done(H().make_call(T001, config.extensions[E002].number, &t)), 0);
  ASSERT_TRUE(WaitState(T001, LINECALLSTATE_RINGBACK, from, t));
  std::vector<std::string> copies;
  ASSERT_TRUE(tsp_e2e::WaitFor([&] { return !(copies = BridgedInUse(4)).empty(); }, kWait)) << "no copy of the trunk's call";
  const std::string shown = copies.front().substr(0, 4);
  // Every event of the call handled first: the receive thread, busy with
  // one of the trunk's, takes the trunk and then the extension as it may.
  host::TapiBuffer status;
  EXPECT_EQ(H().line_dev_status(T001, status), 0);
  P().script('R', 27, pbx::Reply::silent().times(1));
  std::atomic<LONG> reset{0};
  bool trunk_free = false;
  std::thread tapi;
  // The extension's lock is held here as the receive thread holds it while
  // it handles an event of the extension; then the trunk's is asked for.
  tsp_e2e::Locked(shown.c_str(), [&] {
    tapi = std::thread([&] {
      std::string command = "LR:";
      reset = H().call(&host::Entries::TSPI_lineDevSpecific, H().next_request_id(), H().line(T001)->hdLine, DWORD{0},
                       HDRVCALL{nullptr}, static_cast<LPVOID>(command.data()), static_cast<DWORD>(command.size()));
    });
    const std::string lock = std::string(VTSP_LOCK_LINE) + shown;
    EXPECT_TRUE(tsp_e2e::WaitFor([&] { return com_LockWaitedFor(lock.c_str()) != FALSE; }, kWait))
        << "the reset never came to the keys";
    VTSP_ERRCODE code = 0;
    DWORD detail = 0;
    trunk_free = com_ShiteiSemLock(VTSP_LOCK_LINE, "T001", 3000, &code, &detail) == 0;
    if (trunk_free) com_ShiteiSemUnLock(VTSP_LOCK_LINE, "T001", &code, &detail);
    else com_LockOrderDump();  // who holds the trunk, and what it waits for
    return 0;
  });
  // The extension given back, the reset goes on either way.
  tapi.join();
  EXPECT_TRUE(trunk_free) << "the reset held the trunk's lock while it waited for " << shown << "'s";
  ASSERT_GT(reset.load(), 0);
  H().wait_completion((DRV_REQUESTID)reset.load(), 40000);
  EndEveryCall();
  std::vector<std::string> left;
  EXPECT_TRUE(tsp_e2e::WaitFor([&] { return (left = BridgedInUse(4)).empty(); }, kWait));
  for (const std::string &s : left) ADD_FAILURE() << "bridged entry " << s;
}

}  // namespace

namespace {

// A trunk's line blind-transfers its call with E004: the trunk's call waits
// DISCONNECTED for TAPI. The line's next call, to E002, rings: the ringback
// names no call, and it is the call that dials, not the key's first call
// ended already. Taken for the ended one, that entry rang on beside the new
// call with E002's port, and when E002 parked the new call and the party in
// the slot hung up, the release ended the wrong entry: the new call stayed
// CONNECTED after every line closed (seed 7).
TEST_F(TrunkCallAnsweredE2E, ATrunksRingbackIsItsDiallingCallsNotOneTransferredAway) {
  for (DWORD id : {E002, E004, T001}) ASSERT_NO_FATAL_FAILURE(Open(id));
  std::uint64_t from = H().log().last_seq();
  HTAPICALL away = nullptr, d = nullptr;
  ASSERT_NO_FATAL_FAILURE(TrunkCallAnswered(E004, from, &away, &d));
  ASSERT_EQ(Done(H().blind_transfer(away, config.extensions[E001].number)), 0);
  ASSERT_TRUE(WaitState(T001, LINECALLSTATE_DISCONNECTED, from, away));
  from = H().log().last_seq();
  HTAPICALL t = nullptr;
  ASSERT_EQ(Done(H().make_call(T001, config.extensions[E002].number, &t)), 0);
  HTAPICALL b = NewCall(E002, from);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_OFFERING, from, b));
  EXPECT_TRUE(WaitState(T001, LINECALLSTATE_RINGBACK, from, t));
  EXPECT_EQ(tsp_e2e::Locked("T001", [&] { return Entry(away)->dwCallStates; }), (DWORD)LINECALLSTATE_DISCONNECTED);
  ASSERT_EQ(Done(H().answer(b)), 0);
  ASSERT_TRUE(WaitState(T001, LINECALLSTATE_CONNECTED, from, t));
  // E002 parks the call; TAPI lets the trunk's call go; the party waiting
  // in the slot hangs up.
  ASSERT_EQ(Done(H().park(b, "")), 0);
  ASSERT_EQ(P().model_parked_parties(), std::vector<std::string>{"T001"});
  host::TapiBuffer status;
  EXPECT_EQ(H().line_dev_status(T001, status), 0);
  EXPECT_EQ(H().close_call(t), 0);
  P().change_model([&](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("T001"); });
  EXPECT_TRUE(P().model_parked_parties().empty());
  EXPECT_EQ(H().line_dev_status(T001, status), 0);
  EXPECT_TRUE(tsp_e2e::WaitFor([&] {
    for (const std::string &s : TrunkInUse())
      if (s.find(" state 0x100 ") != std::string::npos) return false;
    return true;
  }, kWait));
  ExpectNoTrunkEntryLeft();
}

}  // namespace

namespace {

// A trunk's line sets up a transfer of its call with E002 and dials E004:
// the consultation call rings, not the held call (the key's first call).
// Rung in its place, the held call took E004's port, and the drop of the
// held call named E004: the PBX ended the consultation with it, its release
// ended the held entry, and the consultation stayed CONNECTED after every
// line closed (seed 43).
TEST_F(TrunkCallAnsweredE2E, ATrunksConsultationRingsNotItsHeldCall) {
  for (DWORD id : {E002, E004, T001}) ASSERT_NO_FATAL_FAILURE(Open(id));
  std::uint64_t from = H().log().last_seq();
  HTAPICALL t = nullptr, b = nullptr;
  ASSERT_NO_FATAL_FAILURE(TrunkCallAnswered(E002, from, &t, &b));
  HTAPICALL consult = nullptr;
  ASSERT_EQ(Done(H().setup_transfer(t, &consult)), 0);
  ASSERT_TRUE(WaitState(T001, LINECALLSTATE_DIALTONE, from, consult));
  ASSERT_EQ(Done(H().dial(consult, config.extensions[E004].number)), 0);
  EXPECT_TRUE(WaitState(T001, LINECALLSTATE_RINGBACK, from, consult));
  host::TapiBuffer status;
  EXPECT_EQ(H().line_dev_status(T001, status), 0);
  EXPECT_EQ(tsp_e2e::Locked("T001", [&] { return Entry(consult)->dwCallStates; }), (DWORD)LINECALLSTATE_RINGBACK);
  EXPECT_EQ(tsp_e2e::Locked("T001", [&] { return Entry(t)->dwCallStates; }), (DWORD)LINECALLSTATE_ONHOLDPENDTRANSFER);
  EXPECT_EQ(tsp_e2e::Locked("T001", [&] { return std::string(Entry(t)->dsportno, 4); }), "E002");
  ExpectNoTrunkEntryLeft();
}

}  // namespace

namespace {

// E002 sets up a transfer of a trunk's call, and the trunk's line holds the
// call too; E002 then joins it to E004 by a transfer or a conference. Told
// a connect by the transfer, the trunk talks; joined while E004 rings, or
// conferenced, it is told nothing and its call is still held at its end.
// Either way, once the joined call or the conference ends, it ends at the
// trunk as well: the trunk heard a plain release, which ends no held call,
// and its entry stayed ONHOLD after every line closed. E004's refusal of
// the call it was offered from E002 ended nothing at the PBX, which took
// the drop for one of a call with another party.
TEST_F(TrunkCallAnsweredE2E, ATrunkHoldingACallJoinedElsewhereSeesItEnd) {
  for (DWORD id : {E002, E004, T001}) ASSERT_NO_FATAL_FAILURE(Open(id));
  struct Case {
    const char *what;
    DWORD mode;
    bool answered;  // E004 answers before the completion
  } cases[] = {{"transferred to E004 talking, E004 hangs up", LINETRANSFERMODE_TRANSFER, true},
               {"transferred while E004 rings, E004 refuses", LINETRANSFERMODE_TRANSFER, false},
               {"conferenced, E002 ends the conference", LINETRANSFERMODE_CONFERENCE, true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::uint64_t from = H().log().last_seq();
    HTAPICALL t = nullptr, b = nullptr;
    ASSERT_NO_FATAL_FAILURE(TrunkCallAnswered(E002, from, &t, &b));
    HTAPICALL consult = nullptr;
    ASSERT_EQ(Done(H().setup_transfer(b, &consult)), 0);
    ASSERT_TRUE(WaitState(E002, LINECALLSTATE_DIALTONE, from, consult));
    ASSERT_EQ(Done(H().hold(t)), 0);
    ASSERT_TRUE(WaitState(T001, LINECALLSTATE_ONHOLD, from, t));
    from = H().log().last_seq();
    ASSERT_EQ(Done(H().dial(consult, config.extensions[E004].number)), 0);
    HTAPICALL d = NewCall(E004, from);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(WaitState(E002, LINECALLSTATE_RINGBACK, from, consult));
    if (k.answered) {
      ASSERT_EQ(Done(H().answer(d)), 0);
      ASSERT_TRUE(WaitState(E002, LINECALLSTATE_CONNECTED, from, consult));
    }
    HTAPICALL conf = nullptr;
    ASSERT_EQ(Done(H().complete_transfer(b, consult, k.mode, &conf)), 0);
    // The completion's events are in once the PBX has seen the next request.
    host::TapiBuffer status;
    EXPECT_EQ(H().line_dev_status(T001, status), 0);
    from = H().log().last_seq();
    if (k.mode == LINETRANSFERMODE_CONFERENCE) {
      P().change_model([&](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("E002"); });
    } else if (k.answered) {
      P().change_model([&](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("E004"); });
    } else {
      EXPECT_EQ(Done(H().drop(d)), 0);
    }
    EXPECT_TRUE(WaitEnded(T001, from, t));
    ExpectNoTrunkEntryLeft();
  }
}

}  // namespace

namespace {

// A trunk's line sets up a conference from nothing: the trunk's dial tone
// shows on the keys the other extensions have for the trunk, as a call of
// another line (UNKNOWN). TAPI may let the set-up's calls go before the
// PBX takes the request up: the dial tone then makes a call of its own,
// and the set-up's event makes that call the conference call. Its
// release, the trunk's last, names the conference port: the keys lose the
// trunk's call with it all the same, or the copies (dropped at the keys,
// kept for the trunk's end) stay UNKNOWN after every line closed (seed 1,
// phone-advanced).
TEST_F(TrunkCallEndE2E, ATrunksConferenceFromNothingEndsItsCopiesOnOtherKeys) {
  for (bool let_go : {false, true}) {
    SCOPED_TRACE(let_go ? "TAPI let the set-up's calls go while the PBX had the request" : "TAPI holds the set-up's calls");
    if (let_go) {
      ASSERT_NO_FATAL_FAILURE(Start());  // a run of its own
    }
    for (DWORD id : {E002, E003, E004, T001}) ASSERT_NO_FATAL_FAILURE(Open(id));
    std::uint64_t from = H().log().last_seq(), asked = P().next_seq();
    P().script('R', 18, pbx::Reply{}.after(std::chrono::milliseconds(300)).times(1));
    HTAPICALL conf = nullptr, consult = nullptr;
    LONG req = H().setup_conference(nullptr, T001, &conf, &consult);
    ASSERT_GT(req, 0);
    Request('R', 18, asked);
    if (let_go) {
      EXPECT_EQ(H().close_call(conf), 0);
      EXPECT_EQ(H().close_call(consult), 0);
    }
    // The set-up's events: a conference call at the trunk, its dial tone
    // on every other extension's key for the trunk.
    ASSERT_TRUE(WaitState(T001, LINECALLSTATE_ONHOLDPENDCONF, from));
    ASSERT_TRUE(tsp_e2e::WaitFor([&] { return BridgedInUse(4).size() == 4; }, kWait)) << "the dial tone lit no key";
    H().wait_completion((DRV_REQUESTID)req, kWait);
    EndEveryCall();
    std::vector<std::string> left;
    EXPECT_TRUE(tsp_e2e::WaitFor([&] { return (left = BridgedInUse(4)).empty(); }, kWait));
    for (const std::string &s : left) ADD_FAILURE() << "bridged entry " << s;
    EXPECT_TRUE(tsp_e2e::WaitFor([&] { return (left = TrunkInUse()).empty(); }, kWait));
    for (const std::string &s : left) ADD_FAILURE() << "T001 entry " << s;
  }
}

}  // namespace

namespace {

// A trunk's line sets up a conference from its call with E002. The PBX
// answers at once, its events just behind; between the two, TAPI prepares
// a further party on that call, still connected. Taken, the prepare moved
// the call's link to its own consultation call: the set-up's last dial
// tone, which names the call, went there, and that call stayed at dial
// tone with nobody, a call the PBX never had, after every line closed
// (seed 1, phone-advanced). The frames are the PBX's as logged for T002
// and its call 0x40100409, here on T001 and this call's handle.
TEST_F(TrunkCallAnsweredE2E, APrepareBeforeASetupsEventsLeavesNoCallAtDialTone) {
  for (DWORD id : {E002, T001}) ASSERT_NO_FATAL_FAILURE(Open(id));
  std::uint64_t from = H().log().last_seq();
  HTAPICALL t = nullptr, b = nullptr;
  ASSERT_NO_FATAL_FAILURE(TrunkCallAnswered(E002, from, &t, &b));
  const DWORD hd = (DWORD)(ULONG_PTR)Hd(t);
  auto logged = [&](pbx::Bytes f) {
    const pbx::Bytes was = {0x09, 0x04, 0x10, 0x40};
    if (f.size() >= 4 && f[2] == 0x02 && f[3] == 0x10) f[2] = 0x01;  // T002 -> T001
    for (std::size_t i = 0; i + 4 <= f.size(); i++)
      if (std::equal(was.begin(), was.end(), f.begin() + (long)i))
        for (int k = 0; k < 4; k++) f[i + k] = (std::uint8_t)(hd >> (8 * k));
    return f;
  };
  const pbx::Bytes answer = logged({0x72, 0x12, 0x02, 0x10, 0x09, 0x04, 0x10, 0x40, 0x00, 0x00, 0x00, 0x00});
  const std::vector<pbx::Bytes> events = {
      logged({0x65, 0x17, 0x02, 0x10, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01}),
      logged({0x65, 0x07, 0x02, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00}),
      logged({0x65, 0x12, 0x02, 0x10, 0x00, 0x00, 0x00, 0x01, 0x40, 0x02, 0x02, 0x00}),
      {0x65, 0x15, 0x01, 0x40},  // C001 set up (a port of its own, not in T002's log)
      logged({0x65, 0x07, 0x02, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x09, 0x04, 0x10, 0x40, 0x00, 0x01, 0x03,
              0x00}),
  };
  // The answer alone goes out; the PBX's model takes the set-up up as it
  // did there. The prepare is never answered (nor was it there).
  from = H().log().last_seq();
  std::uint64_t asked = P().next_seq();
  P().script('R', 18, pbx::Reply::with_frames({answer}).times(1));
  P().script('R', 13, pbx::Reply::silent().times(1));
  HTAPICALL conf = nullptr, consult = nullptr;
  ASSERT_EQ(Done(H().setup_conference(t, T001, &conf, &consult)), 0);
  const pbx::Received q = Request('R', 18, asked);
  ASSERT_TRUE(P().change_model([&](pbx::CallModel &m, const pbx::Config &c) {
    m.on_request(c, q.payload);
    m.take_answer();
    return std::vector<pbx::Bytes>{};
  }));
  ASSERT_EQ(P().model_conferences().size(), 1u);

  HTAPICALL more = nullptr;
  const LONG prepare = H().prepare_add_to_conference(t, &more);
  Send(events);
  ASSERT_TRUE(WaitState(T001, LINECALLSTATE_ONHOLDPENDCONF, from, conf));
  // The frames sent before it have been handled once a request answered
  // behind them completes.
  EXPECT_EQ(Done(H().forward(E001, LINEFORWARDMODE_BUSY, "301", 0)), 0);
  EXPECT_EQ(tsp_e2e::Locked("T001", [&] { return Entry(consult)->dwCallStates; }), (DWORD)LINECALLSTATE_DIALTONE);
  char mine[16];
  snprintf(mine, sizeof mine, "%08lx", (unsigned long)(ULONG_PTR)Hd(consult));
  for (const std::string &s : TrunkInUse()) {
    if (s.find(" state 0x8 ") == std::string::npos) continue;
    EXPECT_EQ(s.substr(0, 8), mine) << s;
  }
  if (prepare > 0) H().wait_completion((DRV_REQUESTID)prepare, kWait);
  // As the run ended: E002 hangs up, TAPI drops the set-up's calls and
  // lets every call go. Nothing of the trunk's is left in use.
  P().change_model([&](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("E002"); });
  EXPECT_TRUE(WaitState(T001, LINECALLSTATE_DISCONNECTED, from, t));
  for (HTAPICALL c : {conf, consult, more}) {
    const LONG drop = Hd(c) != nullptr ? H().drop(c) : 0;
    if (drop > 0) H().wait_completion((DRV_REQUESTID)drop, kWait);
  }
  for (const host::CallRecord &c : H().calls()) H().close_call(c.htCall);
  std::vector<std::string> left;
  EXPECT_TRUE(tsp_e2e::WaitFor([&] { return (left = TrunkInUse()).empty(); }, kWait));
  for (const std::string &s : left) ADD_FAILURE() << "T001 entry " << s;
}

}  // namespace

namespace {

// E005, a virtual extension, answers E002's call and holds it; E004 sends
// on to E005 the trunk's call ringing there, and E005 answers that too; the
// trunk's line then sends its call on to E003. E005 hears its talking call
// ring at E003, on the key its held call is on too, and E002 then hangs up:
// E005's held call ends. Taken for the held call, the ringback left it
// ringing with E003's port, the held party's release found no held call,
// and the entry stayed in use after every line closed (and, never told that
// E005's call ended, a key showing E005 kept the call's copy; key
// telephones seed 47).
TEST_F(TrunkCallEndE2E, AVirtualExtensionsHeldCallEndsAfterItsTalkingCallRangOn) {
  const DWORD E005 = 6;
  for (DWORD id : {E002, E003, E004, T001, E005}) ASSERT_NO_FATAL_FAILURE(Open(id));
  ASSERT_STREQ(Port(E005), "E005");
  const std::string vext = config.virtual_extensions[0].number;
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a = nullptr;
  ASSERT_EQ(Done(H().make_call(E002, vext, &a)), 0);
  HTAPICALL held = NewCall(E005, from);
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(WaitState(E005, LINECALLSTATE_OFFERING, from, held));
  ASSERT_EQ(Done(H().answer(held)), 0);
  ASSERT_TRUE(WaitState(E005, LINECALLSTATE_CONNECTED, from, held));
  ASSERT_EQ(Done(H().hold(held)), 0);
  ASSERT_TRUE(WaitState(E005, LINECALLSTATE_ONHOLD, from, held));
  from = H().log().last_seq();
  HTAPICALL t = nullptr;
  ASSERT_EQ(Done(H().make_call(T001, config.extensions[E004].number, &t)), 0);
  HTAPICALL d = NewCall(E004, from);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(WaitState(E004, LINECALLSTATE_OFFERING, from, d));
  ASSERT_EQ(Done(H().redirect(d, vext)), 0);
  HTAPICALL talking = NewCall(E005, from);
  ASSERT_NE(talking, nullptr);
  ASSERT_TRUE(WaitState(E005, LINECALLSTATE_OFFERING, from, talking));
  ASSERT_EQ(Done(H().answer(talking)), 0);
  ASSERT_TRUE(WaitState(E005, LINECALLSTATE_CONNECTED, from, talking));
  ASSERT_TRUE(WaitState(T001, LINECALLSTATE_CONNECTED, from, t));
  ASSERT_EQ(Done(H().blind_transfer(t, config.extensions[E003].number)), 0);
  EXPECT_TRUE(WaitState(E005, LINECALLSTATE_RINGBACK, from, talking));
  EXPECT_EQ(tsp_e2e::Locked("E005", [&] { return Entry(held)->dwCallStates; }), (DWORD)LINECALLSTATE_ONHOLD);
  from = H().log().last_seq();
  ASSERT_TRUE(P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("E002"); }));
  EXPECT_TRUE(WaitState(E005, LINECALLSTATE_IDLE, from, held));
  EndEveryCall();
  std::vector<std::string> left;
  EXPECT_TRUE(tsp_e2e::WaitFor([&] { return (left = tsp_e2e::EntriesInUse('V', 0, "E005")).empty(); }, kWait));
  for (const std::string &s : left) ADD_FAILURE() << "E005 entry " << s;
}

}  // namespace
