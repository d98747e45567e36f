// The calls TAPI holds through a rebuild of the tables (a re-initialisation
// while calls go on): the provider, loaded by the TAPI host, the real driver
// and the PBX stand-in's call model. TAPI holds a call until it closes it,
// whatever the provider does meanwhile: no call announced after the rebuild
// carries a handle TAPI still holds, a call TAPI closes during the
// re-initialisation hears nothing more, and what TAPI lets go is freed.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "restart_e2e_fixture.h"
#include "vtsp_bastbl.h"
#include "vtsp_lock.h"

namespace {

using restart_e2e::RestartE2E;
using tsp_e2e::EntriesInUse;
using tsp_e2e::WaitFor;

class RebuildCallsE2E : public RestartE2E {
 protected:
  void Rebuilt(std::uint64_t mark) {
    VTSP_BASTBL *b = G_tsp_bastblp;
    ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == 4 && G_tsp_TSPState == 2; }, 120000));
    ASSERT_TRUE(P().wait_for(pbx::is_query('D', 5), std::chrono::milliseconds(1), mark).has_value())
        << "no rebuild ran";
    ASSERT_TRUE(WaitFor([] { return NewcallState(0) == 0 && NewcallState(1) == 0; }, tsp_e2e::kWait));
  }
  // The first two lines open, their extensions talking with each other.
  void TwoLinesTalking(HTAPICALL *a, HTAPICALL *b) {
    StartRunning();
    P().enable_call_model();
    ASSERT_NO_FATAL_FAILURE(Open(0));
    ASSERT_NO_FATAL_FAILURE(Open(1));
    ASSERT_NO_FATAL_FAILURE(Connect(0, 1, a, b));
  }
  // An entry TAPI holds on a line after `after` (its htCall), by the
  // handle TAPI knows it under.
  std::vector<HDRVCALL> Announced(DWORD id, std::uint64_t after) {
    std::vector<HDRVCALL> r;
    for (const LineHeard &l : Lines(id, after, LINE_NEWCALL)) r.push_back((HDRVCALL)l.p1);
    return r;
  }
};

// The two ends of a call are CONNECTED when the provider is told to rebuild
// its tables. TAPI heard them go IDLE but has not closed them yet; the PBX's
// call goes on and is announced again once the tables are rebuilt. The new
// announcement never names the handle of a call TAPI still holds, and the
// close of the old call, which comes later, leaves the new one alone.
TEST_F(RebuildCallsE2E, ACallAnnouncedAfterTheRebuildNeverTakesAHandleTapiHolds) {
  HTAPICALL a = nullptr, bb = nullptr;
  ASSERT_NO_FATAL_FAILURE(TwoLinesTalking(&a, &bb));
  const HDRVCALL old_a = Hd(a), old_b = Hd(bb);

  const std::uint64_t from = H().log().last_seq();
  const std::uint64_t mark = P().next_seq();
  AskReinitialisation(0x4721);
  ASSERT_TRUE(WaitState(0, LINECALLSTATE_IDLE, from, a));
  ASSERT_NO_FATAL_FAILURE(Rebuilt(mark));
  HTAPICALL again = NewCall(0, from);
  ASSERT_NE(again, nullptr) << "the PBX's call was not announced again";
  for (DWORD id : {0u, 1u})
    for (HDRVCALL hd : Announced(id, from)) {
      EXPECT_NE(hd, old_a) << "line " << id;
      EXPECT_NE(hd, old_b) << "line " << id;
    }

  EXPECT_EQ(H().close_call(a), 0);
  EXPECT_EQ(H().close_call(bb), 0);
  EXPECT_TRUE(tsp_e2e::Locked(Port(0), [&] {
    const VTSP_CALLTBLENTRY *e = Entry(Hd(again));
    return e != nullptr && e->htCall == (LONGLONG)(intptr_t)again && e->dwCallStates != LINECALLSTATE_IDLE;
  })) << "TAPI's close of the old call ended the one announced again";
}

// TAPI closes a call (and then a line with a call) after the
// re-initialisation began and before the restart thread tidied the calls:
// the close is taken, TAPI hears nothing more of the call, and no entry is
// left holding TAPI's handle once the tables are rebuilt.
TEST_F(RebuildCallsE2E, ACloseDuringTheReinitialisationIsTakenAndHeardNoMore) {
  HTAPICALL a = nullptr, bb = nullptr;
  ASSERT_NO_FATAL_FAILURE(TwoLinesTalking(&a, &bb));

  // The restart thread is held before its tidy-up by the park table's
  // lock, which another thread keeps until told.
  std::mutex m;
  std::condition_variable cv;
  bool held = false, go = false;
  std::thread park([&] {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_ShiteiSemLock(VTSP_LOCK_PARK, "", INFINITE, &c, &d), 0);
    std::unique_lock<std::mutex> l(m);
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return go; });
    com_ShiteiSemUnLock(VTSP_LOCK_PARK, "", &c, &d);
  });
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return held; });
  }
  VTSP_BASTBL *b = G_tsp_bastblp;
  const std::uint64_t mark = P().next_seq();
  AskReinitialisation(0x4722);
  const bool reinit = WaitFor([&] { return b->system_state == VTSP_REINIT; }, tsp_e2e::kWait);
  LONG closed_call = -1, closed_line = -1;
  if (reinit) {
    closed_call = H().close_call(a);
    closed_line = H().close_line(1);
  }
  {
    std::lock_guard<std::mutex> l(m);
    go = true;
  }
  cv.notify_all();
  park.join();
  ASSERT_TRUE(reinit);
  EXPECT_EQ(closed_call, 0);
  EXPECT_EQ(closed_line, 0);
  ASSERT_NO_FATAL_FAILURE(Rebuilt(mark));

  const std::string held_by_tapi = "/" + std::to_string((LONGLONG)(intptr_t)a);
  for (const std::string &e : EntriesInUse('E', 0, Port(0)))
    EXPECT_EQ(e.find(held_by_tapi), std::string::npos) << "an entry keeps the handle of the closed call: " << e;
  for (const std::string &e : EntriesInUse('E', 1, Port(1)))
    EXPECT_EQ(e.substr(e.find('/')), "/0") << "an entry of the closed line keeps TAPI's handle: " << e;
}

// A trunk's line holds its call from outside when the link goes; the
// recovery's snapshot learns the call from the trunk's status, which tells
// no hold, so the rebuilt call talks. The extension then hangs up and the
// PBX ends the call at the trunk by the release of a held call: it must
// end the rebuilt call. Finding no held call, it ended nothing, and the
// trunk's entry stayed in use after every line closed.
TEST_F(RebuildCallsE2E, ATrunkCallHeldThroughALinkCutEndsAtItsPartysRelease) {
  StartRunning();
  pbx::CallModelOptions o;
  o.caller_progress = true;  // the port that holds a call is told so
  P().enable_call_model(o);
  const DWORD trunk = G_tsp_bastblp->ext_portnum;  // T001
  ASSERT_NO_FATAL_FAILURE(Open(0));
  ASSERT_NO_FATAL_FAILURE(Open(trunk));
  std::uint64_t from = H().log().last_seq();
  ASSERT_TRUE(P().change_model([](pbx::CallModel &m, const pbx::Config &c) {
    return m.offer_from_outside(c, "T001", c.extensions[0].number, "0311112222");
  }));
  HTAPICALL at_trunk = NewCall(trunk, from), at_ext = NewCall(0, from);
  ASSERT_NE(at_trunk, nullptr);
  ASSERT_NE(at_ext, nullptr);
  ASSERT_TRUE(WaitState(0, LINECALLSTATE_OFFERING, from, at_ext));
  ASSERT_EQ(Done(H().answer(at_ext)), 0);
  ASSERT_TRUE(WaitState(trunk, LINECALLSTATE_CONNECTED, from, at_trunk));
  ASSERT_EQ(Done(H().hold(at_trunk)), 0);
  ASSERT_TRUE(WaitState(trunk, LINECALLSTATE_ONHOLD, from, at_trunk));

  ASSERT_NO_FATAL_FAILURE(LoseLinkAndRecover());
  ASSERT_TRUE(WaitFor([&] { return NewcallState(0) == 0 && NewcallState(trunk) == 0; }, tsp_e2e::kWait));
  ASSERT_FALSE(EntriesInUse('T', 0, Port(trunk)).empty()) << "the recovery did not rebuild the trunk's call";

  from = H().log().last_seq();
  ASSERT_TRUE(P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("E001"); }));
  // The trunk hears of the end before the extension that hung up does.
  ASSERT_TRUE(WaitState(0, LINECALLSTATE_IDLE, from));
  for (const std::string &e : EntriesInUse('T', 0, Port(trunk)))
    EXPECT_EQ(e.substr(0, e.find('/')), std::to_string(LINECALLSTATE_IDLE)) << "T001 keeps a call the PBX ended: " << e;
  for (const host::CallRecord &c : H().calls()) H().close_call(c.htCall);
  for (DWORD id : {0u, trunk}) EXPECT_EQ(H().close_line(id), 0) << id;
  for (const std::string &e : EntriesInUse('T', 0, Port(trunk))) ADD_FAILURE() << "T001 entry left in use: " << e;
}

// A trunk's line makes a call to an extension, and the link goes while it
// rings there, before the PBX has said more of the call than its answer.
// TAPI holds that call: the recovery tells it IDLE, as every call it holds,
// and announces the PBX's call again from the snapshot. The extension
// answers and TAPI drops the call announced again: it ends, the ended call
// hears nothing more, and once every call and line is closed no entry is
// left. Before, the recovery ended the made call without a word to TAPI, the
// connect named the handle of the lost link and took that call up again,
// and the drop's release went to it: the call announced again stayed
// CONNECTED.
TEST_F(RebuildCallsE2E, AMakeCallRingingThroughALinkCutStaysEndedWhenItsHandleConnects) {
  StartRunning();
  P().enable_call_model();
  const DWORD trunk = G_tsp_bastblp->ext_portnum;  // T001
  ASSERT_NO_FATAL_FAILURE(Open(0));
  ASSERT_NO_FATAL_FAILURE(Open(trunk));
  std::uint64_t from = H().log().last_seq();
  HTAPICALL made = nullptr;
  ASSERT_EQ(Done(H().make_call(trunk, config.extensions[0].number, &made)), 0);
  ASSERT_TRUE(WaitState(0, LINECALLSTATE_OFFERING, from));

  from = H().log().last_seq();
  ASSERT_NO_FATAL_FAILURE(LoseLinkAndRecover());
  ASSERT_TRUE(WaitFor([&] { return NewcallState(0) == 0 && NewcallState(trunk) == 0; }, tsp_e2e::kWait));
  ASSERT_TRUE(WaitState(trunk, LINECALLSTATE_IDLE, from, made));
  HTAPICALL again = NewCall(trunk, from);
  ASSERT_NE(again, nullptr) << "the trunk's call was not announced again";
  // The extension shows the trunk on a key as well: its ringing call is the
  // one OFFERING.
  auto offered = H().wait_for(host::call_state(0, LINECALLSTATE_OFFERING, nullptr), tsp_e2e::kWait, from);
  ASSERT_TRUE(offered.has_value()) << "the ringing call was not announced again";
  HTAPICALL ringing = offered->htCall;

  const std::uint64_t answered = H().log().last_seq();
  ASSERT_EQ(Done(H().answer(ringing)), 0);
  ASSERT_TRUE(WaitState(0, LINECALLSTATE_CONNECTED, answered, ringing));
  ASSERT_EQ(Done(H().drop(again)), 0);
  ASSERT_TRUE(WaitState(trunk, LINECALLSTATE_IDLE, answered, again));
  ASSERT_TRUE(WaitState(0, LINECALLSTATE_IDLE, answered, ringing));
  for (const LineHeard &l : Lines(trunk, answered, LINE_CALLSTATE))
    EXPECT_NE(l.call, made) << "the call TAPI heard go IDLE was told " << std::hex << l.p1;

  for (const host::CallRecord &c : H().calls()) H().close_call(c.htCall);
  for (DWORD id : {0u, trunk}) EXPECT_EQ(H().close_line(id), 0) << id;
  for (const std::string &e : EntriesInUse('T', 0, Port(trunk))) ADD_FAILURE() << "T001 entry left in use: " << e;
  for (const std::string &e : EntriesInUse('E', 0, Port(0))) ADD_FAILURE() << "E001 entry left in use: " << e;
}

// With BrigeMode 0 the keys that show a trunk hear only of its connection
// and its end, never that it stops ringing. A call from outside rings at
// the first extension when the tables are rebuilt, then the caller hangs up
// before anyone answers: no extension is left with a call entry for the
// trunk, as none would ever be ended.
class RebuildBridgeOffE2E : public RebuildCallsE2E {
 protected:
  RebuildBridgeOffE2E() { settings.dword_values["BrigeMode"] = 0; }
};

TEST_F(RebuildBridgeOffE2E, ATrunkRingingAtTheRebuildLeavesNoCallOnTheKeysThatShowIt) {
  StartRunning();
  P().enable_call_model();
  ASSERT_NO_FATAL_FAILURE(Open(0));
  const std::uint64_t from = H().log().last_seq();
  ASSERT_TRUE(P().change_model([](pbx::CallModel &m, const pbx::Config &c) {
    return m.offer_from_outside(c, "T001", c.extensions[0].number, "0311112222");
  }));
  ASSERT_TRUE(WaitState(0, LINECALLSTATE_OFFERING, from));

  const std::uint64_t rebuilt = H().log().last_seq();
  const std::uint64_t mark = P().next_seq();
  AskReinitialisation(0x4723);
  ASSERT_NO_FATAL_FAILURE(Rebuilt(mark));
  ASSERT_TRUE(WaitState(0, LINECALLSTATE_OFFERING, rebuilt)) << "the ringing call was not announced again";

  const std::uint64_t ended = H().log().last_seq();
  ASSERT_TRUE(P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("T001"); }));
  ASSERT_TRUE(WaitState(0, LINECALLSTATE_IDLE, ended));
  // TAPI still holds the calls of the open line, IDLE, until it closes them.
  for (DWORD e = 0; e < G_tsp_bastblp->ext_portnum; e++)
    for (const std::string &left : EntriesInUse('E', e, Port(e)))
      EXPECT_EQ(left.substr(0, left.find('/')), std::to_string(LINECALLSTATE_IDLE))
          << Port(e) << " keeps a call of the trunk: " << left;
}

}  // namespace
