// A call that TAPI no longer holds -- it closed the call, or the whole line,
// while the call went on at the PBX -- ends at the PBX, or with the link to
// it: nobody is left to close it, so its call entry must not stay in use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../Common/tests/e2e_fixture.h"

namespace {

const DWORD E001 = 0, E002 = 1;

enum class LetGo { CloseCall, CloseLine };

class UnheldCallEndE2E : public tsp_e2e::ProviderE2E {
 protected:
  UnheldCallEndE2E() {
    call_model = true;
    model.caller_progress = true;  // the caller's port hears its call's progress and end
    settings.socktimer = 2;
    settings.restart = 1;  // the provider reconnects after a link loss by itself
    lines = {E001, E002};
  }
  void SetUp() override { Start(); }

  static std::vector<std::string> InUse(DWORD ext) { return tsp_e2e::EntriesInUse('E', ext, Port(ext)); }
};

// E001 calls E002, which answers; TAPI lets go of E002's call one way or the
// other, then E001 hangs up at its telephone. The PBX tells E002 first, so
// once E001's call is IDLE the release of E002's has been handled.
TEST_F(UnheldCallEndE2E, ReleaseOfACallTapiLetGoFreesItsEntry) {
  for (LetGo how : {LetGo::CloseCall, LetGo::CloseLine}) {
    SCOPED_TRACE(how == LetGo::CloseCall ? "call closed" : "line closed");
    if (how == LetGo::CloseLine && !H().line(E002)) Open(E002);
    HTAPICALL a = nullptr, b = nullptr;
    Connect(E001, E002, &a, &b);
    if (HasFatalFailure()) return;
    if (how == LetGo::CloseCall)
      H().close_call(b);
    else
      H().close_line(E002);
    ASSERT_EQ(InUse(E002).size(), 1u) << "the call goes on at the PBX: its entry stays";
    std::uint64_t from = H().log().last_seq();
    ASSERT_TRUE(P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("E001"); }));
    ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, from, a));
    EXPECT_TRUE(P().model_calls().empty());
    for (const std::string &s : InUse(E002)) ADD_FAILURE() << "E002 entry state/htCall " << s;
    H().close_call(a);
  }
}

// E001 calls E002, whose call TAPI closes while it rings; then E001 gives
// up: the ringing stops at E002 first, so once E001's call is IDLE the stop
// has been handled.
TEST_F(UnheldCallEndE2E, RingingCallTapiLetGoThatStopsRingingFreesItsEntry) {
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a = nullptr;
  ASSERT_GT(H().make_call(E001, config.extensions[E002].number, &a), 0);
  HTAPICALL b = NewCall(E002, from);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_OFFERING, from, b));
  H().close_call(b);
  ASSERT_EQ(InUse(E002).size(), 1u) << "the call still rings at the PBX: its entry stays";
  ASSERT_TRUE(P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("E001"); }));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, from, a));
  for (const std::string &s : InUse(E002)) ADD_FAILURE() << "E002 entry state/htCall " << s;
  H().close_call(a);
}

// The line of an answered call is closed, then the link is lost and the
// call ends at the PBX meanwhile: the clean-up of the lost link tells TAPI
// nothing of that call, and nobody closes it after.
TEST_F(UnheldCallEndE2E, CallOfAClosedLineEndedByALinkLossLeavesNoEntry) {
  HTAPICALL a = nullptr, b = nullptr;
  Connect(E001, E002, &a, &b);
  if (HasFatalFailure()) return;
  H().close_line(E002);
  ASSERT_EQ(InUse(E002).size(), 1u);
  VTSP_BASTBL *base = G_tsp_bastblp;
  ASSERT_TRUE(P().refuse_connections());
  P().drop_connections();
  ASSERT_TRUE(tsp_e2e::WaitFor([&] { return base->PnPthread_state == VTSP_SERVICE; }, 30000));
  ASSERT_TRUE(P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("E001"); }));
  ASSERT_TRUE(P().accept_connections());
  ASSERT_TRUE(tsp_e2e::WaitFor([&] { return base->PnPthread_state == 4; }, 120000));
  for (const std::string &s : InUse(E002)) ADD_FAILURE() << "E002 entry state/htCall " << s;
  H().close_call(a);
}

// E002 holds its answered call and TAPI lets go of it one way or the other;
// then E001 hangs up. The PBX ends the held call at E002 with the
// held-party release, which E002 hears first, so once E001's call is IDLE
// that release has been handled and the entry must be free.
TEST_F(UnheldCallEndE2E, HeldPartyReleaseOfAHeldCallTapiLetGoFreesItsEntry) {
  for (LetGo how : {LetGo::CloseCall, LetGo::CloseLine}) {
    SCOPED_TRACE(how == LetGo::CloseCall ? "call closed" : "line closed");
    if (how == LetGo::CloseLine && !H().line(E002)) Open(E002);
    HTAPICALL a = nullptr, b = nullptr;
    Connect(E001, E002, &a, &b);
    if (HasFatalFailure()) return;
    std::uint64_t held = H().log().last_seq();
    ASSERT_EQ(Done(H().hold(b)), 0);
    ASSERT_TRUE(WaitState(E002, LINECALLSTATE_ONHOLD, held, b));
    if (how == LetGo::CloseCall)
      H().close_call(b);
    else
      H().close_line(E002);
    ASSERT_EQ(InUse(E002).size(), 1u) << "the call goes on at the PBX: its entry stays";
    std::uint64_t from = H().log().last_seq();
    ASSERT_TRUE(P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("E001"); }));
    ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, from, a));
    EXPECT_TRUE(P().model_calls().empty());
    for (const std::string &s : InUse(E002)) ADD_FAILURE() << "E002 entry state/htCall " << s;
    H().close_call(a);
  }
}

}  // namespace
