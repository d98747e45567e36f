// A call from outside ends -- the outside party hangs up while it rings or
// after the answer, or TAPI drops it -- and once TAPI has closed its calls
// no call entry of the trunk or the extension is left in use: the next call
// on the trunk finds the trunk's table as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "../../Common/tests/e2e_fixture.h"
#include "pbx/call_events.h"

namespace {

using tsp_e2e::kWait;

const DWORD E002 = 1, E003 = 2, E004 = 3, T001 = 4, T002 = 5;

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

// The outside caller gives up while E004 rings, on its own key and on its
// line key for T002, and E003 has called E004 meanwhile: the PBX gives E003
// busy, as it would at a telephone, and gives up. Rung at E004 beside the
// outside call, on the same key, E003's offering took over the entry of the
// outside call there and E003's end ended it, so the outside caller's end
// found no call on that key to stop, and the ringing copy on the trunk's
// line key was left OFFERING for good.
TEST_F(OutsideCallEndE2E, ACallToAnExtensionThatRingsLeavesNoCopyOfTheOutsideCallRinging) {
  for (DWORD id : {E003, E004, T002}) ASSERT_NO_FATAL_FAILURE(Open(id));
  std::uint64_t from = H().log().last_seq();
  ASSERT_TRUE(P().change_model([&](pbx::CallModel &m, const pbx::Config &c) {
    return m.offer_from_outside(c, "T002", c.extensions[E004].number, "0390745695");
  }));
  // The extension rings on its own key and on the key that shows T002.
  ASSERT_TRUE(tsp_e2e::WaitFor([&] { return InUse('E', E004, "E004").size() == 2; }, kWait));
  ASSERT_TRUE(WaitState(E004, LINECALLSTATE_OFFERING, from));
  HTAPICALL c = nullptr;
  ASSERT_EQ(Done(H().make_call(E003, config.extensions[E004].number, &c)), 0);
  EXPECT_EQ(Done(H().drop(c)), 0);
  ASSERT_TRUE(P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("T002"); }));
  // Every call E004 was told of goes IDLE: none rings on at the provider.
  std::vector<host::CallRecord> rung;
  for (const host::CallRecord &r : H().calls())
    if (r.device_id == E004) rung.push_back(r);
  EXPECT_EQ(rung.size(), 2u);
  for (const host::CallRecord &r : rung) {
    bool idle = WaitState(E004, LINECALLSTATE_IDLE, from, r.htCall);
    std::string seen;
    for (DWORD st : States(r.htCall)) seen += std::to_string(st) + " ";
    EXPECT_TRUE(idle) << seen;
  }
  for (const host::CallRecord &r : H().calls()) H().drop(r.htCall);
  EXPECT_TRUE(tsp_e2e::WaitFor([&] { return H().ledger().pending().empty(); }, kWait));
  for (const host::CallRecord &r : H().calls()) H().close_call(r.htCall);
  // Nor is anything left of E003's call, which reached nobody.
  for (const auto &[id, port] : {std::pair{E004, "E004"}, std::pair{E003, "E003"}}) {
    std::vector<std::string> left;
    EXPECT_TRUE(tsp_e2e::WaitFor([&] { return (left = InUse('E', id, port)).empty(); }, kWait));
    for (const std::string &s : left) ADD_FAILURE() << port << " entry state/htCall " << s;
  }
}

// A call from outside rings at E002 twice: on the key that shows the trunk
// and on the extension's own key. TAPI answers it on the trunk's key and
// drops the copy on the own key while the PBX takes its time over the
// answer; the answer's connect ends that copy before the drop reaches the
// PBX, which has no such call and tells the port nothing of it. A release
// naming the trunk there, with no call of that party on the own key, is
// taken for the answered call: it ended at the provider while it talked on
// at the PBX, and a conference set up from it later found no call to join
// and left its conference call at dial tone for good.
TEST_F(OutsideCallEndE2E, ALateDropOfTheCopyOnTheOwnKeyLeavesTheAnsweredCallTalking) {
  ASSERT_NO_FATAL_FAILURE(Open(E004));
  std::uint64_t from = H().log().last_seq();
  ASSERT_TRUE(P().change_model([&](pbx::CallModel &m, const pbx::Config &c) {
    return m.offer_from_outside(c, "T001", c.extensions[E002].number, "0311112222");
  }));
  HTAPICALL on_trunk_key = nullptr, own_key = nullptr;
  ASSERT_TRUE(tsp_e2e::WaitFor([&] {
    on_trunk_key = own_key = nullptr;
    for (const host::CallRecord &r : H().calls()) {
      if (r.device_id != E002 || r.state != LINECALLSTATE_OFFERING) continue;
      const bool own = tsp_e2e::Locked("E002", [&] { return memcmp(Entry(r.htCall)->key_no, "000", 3) == 0; });
      (own ? own_key : on_trunk_key) = r.htCall;
    }
    return on_trunk_key != nullptr && own_key != nullptr;
  }, kWait)) << "E002 rings on its own key and on the trunk's";

  // One request at a time goes to the PBX: the drop waits behind the answer.
  P().script('R', 1, pbx::Reply::success().after(std::chrono::milliseconds(1000)).times(1));
  const LONG answer = H().answer(on_trunk_key);
  const LONG drop = H().drop(own_key);
  ASSERT_GT(drop, 0) << "the copy still rang when TAPI dropped it";
  EXPECT_EQ(Done(answer), 0);
  EXPECT_EQ(Done(drop), 0);
  EXPECT_TRUE(WaitState(E002, LINECALLSTATE_IDLE, from, own_key));
  // A frame the PBX sends after the drop's answer comes after whatever the
  // drop raised.
  const std::uint64_t mark = H().log().last_seq();
  Send({pbx::in_service("E004")});
  const host::EventPredicate devstate = host::line_message(LINE_LINEDEVSTATE, E004);
  ASSERT_TRUE(H().wait_for(
      [&](const host::Event &e) { return devstate(e) && e.param1 == (DWORD_PTR)LINEDEVSTATE_INSERVICE; }, kWait, mark));

  std::string seen;
  for (DWORD st : States(on_trunk_key)) seen += std::to_string(st) + " ";
  EXPECT_EQ(tsp_e2e::Locked("E002", [&] { return Entry(on_trunk_key)->dwCallStates; }), (DWORD)LINECALLSTATE_CONNECTED)
      << seen;
  EXPECT_EQ(P().model_calls().size(), 1u) << "the PBX goes on with the call";

  // The outside party hangs up: the answered call ends, and nothing is left.
  from = H().log().last_seq();
  ASSERT_TRUE(P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("T001"); }));
  EXPECT_TRUE(WaitState(E002, LINECALLSTATE_IDLE, from, on_trunk_key));
  for (const host::CallRecord &c : H().calls()) H().close_call(c.htCall);
  EXPECT_TRUE(tsp_e2e::WaitFor([&] { return NoneInUse(); }, kWait))
      << "E002: " << InUse('E', E002, "E002").size() << " in use, T001: " << InUse('T', 0, "T001").size();
}

// With QRBExtMode an extension answers a call from outside on the key that
// shows its trunk (T001 on key 9 of E002). The virtual extension E005, on
// key 4 of E002, talks to T002 and is released naming a party that key never
// showed: the copy on key 4 ends, and E002's own call stays on key 9, where
// the outside party's release finds it. Moved onto key 4, that call missed
// both releases and its entry was left CONNECTED for good.
class QrbOutsideCallEndE2E : public OutsideCallEndE2E {
 protected:
  QrbOutsideCallEndE2E() { settings.dword_values["QRBExtMode"] = 1; }
};

TEST_F(QrbOutsideCallEndE2E, AVirtualExtensionsReleaseLeavesTheOutsideCallOnItsTrunksKey) {
  std::uint64_t from = H().log().last_seq();
  HTAPICALL b = nullptr;
  ASSERT_NO_FATAL_FAILURE(AnsweredFromOutside("T001", E002, from, &b));
  const std::string key = tsp_e2e::Locked("E002", [&] { return std::string(Entry(b)->key_no, 3); });
  ASSERT_NE(key, "000") << "answered on the trunk's key, which a virtual extension's key may take from it";

  std::uint64_t mark = H().log().last_seq();
  pbx::OfferingParts o;
  o.port = "E005";
  o.other = "T002";
  o.caller = "0322223333";
  Send(pbx::offering(o));
  pbx::ConnectParts c;
  c.port = "E005";
  c.other = "T002";
  Send(pbx::connect_at(config, c));
  HTAPICALL shown = NewCall(E002, mark);
  ASSERT_NE(shown, nullptr) << "key 4 shows the virtual extension's call";
  Send({pbx::disconnect("E005", 0, "", "E003")});
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_IDLE, mark, shown));
  EXPECT_EQ(tsp_e2e::Locked("E002", [&] { return std::string(Entry(b)->key_no, 3); }), key);

  ASSERT_TRUE(P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("T001"); }));
  bool idle = WaitState(E002, LINECALLSTATE_IDLE, from, b);
  std::string seen;
  for (DWORD st : States(b)) seen += std::to_string(st) + " ";
  EXPECT_TRUE(idle) << seen;
  for (const host::CallRecord &r : H().calls()) H().close_call(r.htCall);
  EXPECT_TRUE(tsp_e2e::WaitFor([&] { return NoneInUse(); }, kWait))
      << "E002: " << InUse('E', E002, "E002").size() << " in use, T001: " << InUse('T', 0, "T001").size();
}

}  // namespace
