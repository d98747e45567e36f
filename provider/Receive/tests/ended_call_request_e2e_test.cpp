// A request TAPI made on a call that ends before the PBX takes it up (its
// record waits behind other requests, or the PBX is slow): the call going
// IDLE ends it, once, at once -- an application waiting for it does not wait
// for the PBX's answer, nor for its own close of the call -- and neither the
// late answer nor TAPI's close completes it again.
#include <chrono>
#include <functional>

#include "features_e2e_fixture.h"

namespace {

using namespace features_e2e;

class EndedCallRequestE2E : public FeaturesE2E {
 protected:
  void SetUp() override {
    model.caller_progress = true;
    Start();
    for (DWORD id : {E001, E002, E003}) Open(id);
  }
};

// E001 rings E002. TAPI makes a request on E002's ringing call while the
// PBX is slow to take it up, and E001 gives up meanwhile: the request ends
// when the call goes IDLE (a drop has done what it asked, an answer can no
// longer succeed), not with the PBX's answer much later, which reported an
// answer to a call that had stopped ringing as done.
TEST_F(EndedCallRequestE2E, RequestOnACallThatStopsRingingEndsWithIt) {
  struct Case {
    const char *name;
    int func;
    std::function<LONG(HTAPICALL)> start;
    LONG result;
  };
  const Case cases[] = {
      {"answer", 1, [&](HTAPICALL c) { return H().answer(c); }, LINEERR_OPERATIONFAILED},
      {"drop", 7, [&](HTAPICALL c) { return H().drop(c); }, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::uint64_t from = H().log().last_seq();
    HTAPICALL caller = nullptr;
    ASSERT_GT(H().make_call(E001, config.extensions[E002].number, &caller), 0);
    HTAPICALL rung = NewCall(E002, from);
    ASSERT_NE(rung, nullptr);
    ASSERT_TRUE(WaitState(E002, LINECALLSTATE_OFFERING, from, rung));
    std::uint64_t seq = P().next_seq();
    // Taken up well after the call ended, within the answer timer.
    P().script('R', k.func, pbx::Reply::success().after(std::chrono::milliseconds(1500)).times(1));
    LONG req = k.start(rung);
    ASSERT_GT(req, 0);
    Request('R', k.func, seq);
    ASSERT_TRUE(P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("E001"); }));
    ASSERT_TRUE(WaitState(E002, LINECALLSTATE_IDLE, from, rung));
    // Once TAPI has heard IDLE the request has its result.
    EXPECT_EQ(Completions(req), 1u) << "not completed when its call went IDLE";
    EXPECT_EQ(Done(req), k.result);
    // The PBX's late answer ends the wait and completes nothing.
    EXPECT_TRUE(WaitFor([&] { return Pending(E002) == 0 && NothingOutstanding(); }));
    H().close_call(rung);
    H().close_call(caller);
    EXPECT_EQ(Completions(req), 1u);
    CheckLedger();
  }
}

}  // namespace
