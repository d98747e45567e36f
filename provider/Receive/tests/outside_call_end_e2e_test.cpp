// A call from outside ends -- the outside party hangs up while it rings or
// after the answer, or TAPI drops it -- and once TAPI has closed its calls
// no call entry of the trunk or the extension is left in use: the next call
// on the trunk finds the trunk's table as it was.
#include <gtest/gtest.h>

#include <string>

#include "../../Common/tests/e2e_fixture.h"

namespace {

using tsp_e2e::kWait;

const DWORD E002 = 1, T001 = 4;

enum class End { HangsUpRinging, HangsUpAnswered, DroppedByTapi };

class OutsideCallEndE2E : public tsp_e2e::ProviderE2E {
 protected:
  OutsideCallEndE2E() {
    call_model = true;
    settings.socktimer = 2;
    lines = {E002, T001};
  }
  void SetUp() override { Start(); }

  static std::vector<std::string> InUse(char kind, DWORD index, const char *port) {
    return tsp_e2e::EntriesInUse(kind, index, port);
  }
  bool NoneInUse() { return InUse('E', E002, "E002").empty() && InUse('T', 0, "T001").empty(); }

  // One call from outside on T001 to E002, ended the given way; then TAPI
  // lets go of every call it was told of, on both lines.
  void EndsWithNoEntryLeft(End end) {
    std::uint64_t from = H().log().last_seq();
    ASSERT_TRUE(P().change_model([&](pbx::CallModel &m, const pbx::Config &c) {
      return m.offer_from_outside(c, "T001", c.extensions[E002].number, "0311112222");
    }));
    HTAPICALL b = NewCall(E002, from);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(WaitState(E002, LINECALLSTATE_OFFERING, from, b));
    if (end != End::HangsUpRinging) {
      ASSERT_EQ(Done(H().answer(b)), 0);
      ASSERT_TRUE(WaitState(E002, LINECALLSTATE_CONNECTED, from, b));
    }
    if (end == End::DroppedByTapi)
      ASSERT_EQ(Done(H().drop(b)), 0);
    else
      ASSERT_TRUE(P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("T001"); }));
    bool idle = WaitState(E002, LINECALLSTATE_IDLE, from, b);
    std::string seen;
    for (DWORD st : States(b)) seen += std::to_string(st) + " ";
    EXPECT_TRUE(idle) << seen;
    EXPECT_TRUE(P().model_calls().empty());
    for (const host::CallRecord &c : H().calls()) H().close_call(c.htCall);
    EXPECT_TRUE(tsp_e2e::WaitFor([&] { return NoneInUse(); }, kWait))
        << "E002: " << InUse('E', E002, "E002").size() << " in use, T001: " << InUse('T', 0, "T001").size();
    for (const std::string &s : InUse('T', 0, "T001")) ADD_FAILURE() << "T001 entry state/htCall " << s;
  }
};

TEST_F(OutsideCallEndE2E, AnsweredThenEndedLeavesNoCallEntryOnTheTrunkOrTheExtension) {
  for (End end : {End::HangsUpAnswered, End::DroppedByTapi}) {
    SCOPED_TRACE(static_cast<int>(end));
    EndsWithNoEntryLeft(end);
  }
}

// The outside caller gives up while the extension rings: every copy of the
// call the extension's keys show ends IDLE, and the trunk's call, which the
// PBX has ended, goes once TAPI closes it.
TEST_F(OutsideCallEndE2E, CallerGivingUpWhileRingingEndsTheExtensionsCall) {
  EndsWithNoEntryLeft(End::HangsUpRinging);
}

}  // namespace
