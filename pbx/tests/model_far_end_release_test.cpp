// An outside party that answers and hangs up later does so whatever became
// of its call at the PBX meanwhile: parked, taken out of the slot again,
// joined to a conference, sent on by a blind transfer, picked up where it
// rang. Its release, scheduled when the call was placed, reaches the ports
// of the call as it is when due, and ends the trunk's part in it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pbx/call_events.h"
#include "pbx/call_model.h"
#include "pbx/device_events.h"
#include "pbx/ports.h"

#include "model_requests.h"

namespace {

using pbx::Bytes;
using pbx_test::Text;
using pbx_test::Request;



Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class FarEndRelease : public ::testing::Test {
 protected:
  pbx::Config config = pbx::small_config();
  pbx::CallModel m{[] {
    pbx::CallModelOptions o;
    o.caller_progress = true;
    o.far_end = pbx::FarEnd::Releases;
    o.far_end_delay = std::chrono::milliseconds(10);
    o.release_delay = std::chrono::milliseconds(20);
    return o;
  }()};
  // The releases the outside call's placing scheduled.
  std::vector<pbx::TimedEvent> far;
  void SetUp() override {
    if (config.conference.empty()) config.conference.resize(2);
    config.parks.clear();
    for (auto& x : config.extensions) x.park_group = 2;
    // E001 (0x100) calls outside on T001; the far end answers and is to
    // hang up later.
    for (auto& e : m.on_request(config, Request(10, "E001", 0x100, Cat(Cat({0}, Text("0311112222")), {0, 0, 0}))))
      if (!e.release_at.empty()) far.push_back(e);
  }
  std::string Num(int i) { return config.extensions[i].number; }
  // What each scheduled release carries when due, in order; then the call
  // ends as the last one marks it.
  std::vector<Bytes> Due() {
    std::vector<Bytes> got;
    int ends = 0;
    for (const auto& e : far) {
      for (const Bytes& b : m.release_of(e.call, e.release_at)) got.push_back(b);
      if (e.ends_call) ends = e.call;
    }
    if (ends != 0) m.end_call(ends);
    return got;
  }
  bool TrunkInAnyCall() {
    for (const auto& c : m.calls())
      if (c.a == "T001" || c.b == "T001") return true;
    for (const auto& c : m.conferences())
      for (const auto& p : c.parties)
        if (p == "T001") return true;
    for (const auto& p : m.parked_parties())
      if (p == "T001") return true;
    return false;
  }
};

TEST_F(FarEndRelease, FollowsTheCallWhereverItWent) {
  ASSERT_EQ(far.size(), 2u);
  struct Case {
    const char* what;
    std::vector<Bytes> requests;
    std::vector<Bytes> heard;
  } cases[] = {
      {"parked: the slot is freed, the parker hears nothing more",
       {Request(11, "E001", 0x100, {1, 7})},
       {pbx::park_state(2, 7, 0, "", "", ""), pbx::disconnect("T001", 0, "", "E001")}},
      {"parked, then taken out by another of the group",
       {Request(11, "E001", 0x100, {1, 7}), Request(23, "E002", 0x200, {7, 0})},
       {pbx::disconnect("E002", 0, "", "T001"), pbx::disconnect("T001", 0, "", "E002")}},
      {"parked, then taken out with call-back",
       {Request(11, "E001", 0x100, {1, 7}), Request('A', "E003", 0x300, {7, 0})},
       {pbx::disconnect("E003", 0, "", "T001"), pbx::disconnect("T001", 0, "", "E003")}},
      {"joined to a conference set up from the call: it leaves the conference",
       {Request(18, "E001", 0x100, {0, 0, 0})},
       {pbx::disconnect("E001", 0, "", "T001"), pbx::disconnect("T001", 0, "", "E001")}},
      {"sent on by a blind transfer, ringing there: the ringing stops",
       {Request(2, "E001", 0x100, Text(Num(1)))},
       {pbx::stop_offer("E002", 0, "", "T001", '1'), pbx::disconnect("T001", 0, "", "E001")}},
      {"sent on by a blind transfer, answered there",
       {Request(2, "E001", 0x100, Text(Num(1))), Request(1, "E002", 0x200, {0, 0, 0, 0})},
       {pbx::disconnect("E002", 0, "", "T001"), pbx::disconnect("T001", 0, "", "E002")}},
      {"sent on by a blind transfer, picked up by another",
       {Request(2, "E001", 0x100, Text(Num(1))), Request(12, "E003", 0x300, Cat(Text(Num(1)), {0}))},
       {pbx::disconnect("E003", 0, "", "T001"), pbx::disconnect("T001", 0, "", "E003")}},
      {"sent on by a blind transfer, redirected where it rang",
       {Request(2, "E001", 0x100, Text(Num(1))), Request(14, "E002", 0x200, Cat({0, 0}, Text(Num(3))))},
       {pbx::stop_offer("E004", 0, "", "T001", '1'), pbx::disconnect("T001", 0, "", "E001")}},
      {"sent on by a blind transfer, picked up with call-back",
       {Request(2, "E001", 0x100, Text(Num(1))), Request('@', "E003", 0, Cat({0}, Cat(Text(Num(1)), {0})))},
       {pbx::disconnect("E003", 0, "", "T001"), pbx::disconnect("T001", 0, "", "E003")}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    m.clear();
    far.clear();
    SetUp();
    for (const Bytes& q : k.requests) {
      // Sent as they come: what a port was told of its call is known then.
      for (const auto& e : m.on_request(config, q))
        if (e.heard) m.told(e.call, *e.heard);
      ASSERT_FALSE(m.take_answer().has_value()) << "refused: " << pbx::hex(q);
    }
    EXPECT_EQ(Due(), k.heard);
    EXPECT_FALSE(TrunkInAnyCall());
  }
}

// Sent on by a blind transfer to a set that forwards on no answer, the call
// rings on there: the far end's release stops that ringing.
TEST_F(FarEndRelease, FollowsAForwardOnNoAnswer) {
  m.change_forwarding("E002", 3, Num(3));
  m.on_request(config, Request(2, "E001", 0x100, Text(Num(1))));
  ASSERT_FALSE(m.ring_out(config, "E002").empty());
  EXPECT_EQ(Due(), (std::vector<Bytes>{pbx::stop_offer("E004", 0, "", "T001", '1'), pbx::disconnect("T001", 0, "", "E001")}));
  EXPECT_FALSE(TrunkInAnyCall());
}

}  // namespace
