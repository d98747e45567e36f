// A call-back waiting on a busy party rings as soon as that party is free,
// however it became free: its call dropped or hung up, sent on, parked,
// ended while it waited parked, or the conference it talked in left or
// ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pbx/call_model.h"
#include "pbx/ports.h"
#include "pbx/transfer_events.h"

#include "model_requests.h"

namespace {

using pbx::Bytes;
using pbx_test::MakeCall;
using pbx_test::Request;
using pbx_test::Text;

Bytes Port(const std::string& port) {
  Bytes b;
  pbx::put_u16(b, *pbx::parse_port(port));
  return b;
}

std::vector<Bytes> Payloads(const std::vector<pbx::TimedEvent>& events) {
  std::vector<Bytes> r;
  for (const auto& e : events) r.push_back(e.payload);
  return r;
}

class CallBack : public ::testing::Test {
 protected:
  pbx::Config config = pbx::small_config();
  pbx::CallModel m{[] {
    pbx::CallModelOptions o;
    o.caller_progress = true;
    return o;
  }()};
  void SetUp() override {
    if (config.conference.empty()) config.conference.resize(2);
    config.parks.clear();
    for (auto& x : config.extensions) x.park_group = 2;
  }
  std::string Num(int i) { return config.extensions[i].number; }
  std::vector<Bytes> Send(const Bytes& q) { return Payloads(m.on_request(config, q)); }
  // E001 (0x100) talks to E002 (0x200).
  void Talking() {
    Send(Request(10, "E001", 0x100, MakeCall(Num(1))));
    Send(Request(1, "E002", 0x200, {0, 0, 0, 0}));
  }
  // E003 meets E002 busy, asks to be called back, and hangs up.
  void CallBackOnE002() {
    Send(Request(10, "E003", 0x300, MakeCall(Num(1))));
    Bytes cc = {0};
    for (std::uint8_t b : Port("E002")) cc.push_back(b);
    cc.push_back(0);
    Send(Request(3, "E003", 0x300, cc));
    Send(Request(7, "E003", 0x300, {0, 0, 0, 0}));
  }
  bool E003RingsE002() const {
    for (const pbx::ModelCall& c : m.calls())
      if (c.a == "E003" && c.b == "E002" && c.state == pbx::ModelCall::State::Ringing) return true;
    return false;
  }
};

TEST_F(CallBack, RingsOnceItsTargetIsFreeHoweverItBecameFree) {
  auto send = [&](Bytes q) { return [this, q] { return Send(q); }; };
  auto hang_up = [&](std::string port) { return [this, port] { return m.hang_up(port); }; };
  auto parked_by = [&](std::string port, std::uint32_t handle) {
    return [this, port, handle] {
      Talking();
      Send(Request(11, port, handle, {1, 7}));
    };
  };
  // E002 calls outside; the far end answers and is to hang up later.
  std::vector<pbx::TimedEvent> far;
  auto outside = [&] {
    pbx::CallModelOptions o = m.options();
    o.far_end = pbx::FarEnd::Releases;
    o.far_end_delay = std::chrono::milliseconds(10);
    o.release_delay = std::chrono::milliseconds(20);
    m.set_options(o);
    far = m.on_request(config, Request(10, "E002", 0x200, MakeCall("0311112222")));
  };
  auto far_end_hangs_up = [&] {
    std::vector<Bytes> got;
    for (const auto& e : far)
      if (e.ends_call) got = m.end_call(e.call);
    return got;
  };
  // E001 sets a conference up from its call: E002 talks there.
  auto conference = [&] {
    Talking();
    Send(Request(18, "E001", 0x100, {0, 0, 0}));
  };
  struct Case {
    const char* what;
    std::function<void()> busy;
    std::function<std::vector<Bytes>()> free;
  } cases[] = {
      {"its far party drops the call", [&] { Talking(); }, send(Request(7, "E001", 0x100, {0, 0, 0, 0}))},
      {"it drops the call", [&] { Talking(); }, send(Request(7, "E002", 0x200, {0, 0, 0, 0}))},
      {"it hangs up", [&] { Talking(); }, hang_up("E002")},
      {"its far party hangs up", [&] { Talking(); }, hang_up("E001")},
      {"its outside far end hangs up", outside, far_end_hangs_up},
      {"it sends its call on by a blind transfer", [&] { Talking(); }, send(Request(2, "E002", 0x200, Text(Num(3))))},
      {"it parks its call", [&] { Talking(); }, send(Request(11, "E002", 0x200, {1, 7}))},
      {"parked by its far party, its call is dropped", parked_by("E001", 0x100),
       send(Request(7, "E002", 0x200, {0, 0, 0, 0}))},
      {"parked by its far party, it hangs up", parked_by("E001", 0x100), hang_up("E002")},
      {"it hangs up in a conference", conference, hang_up("E002")},
      {"the conference's owner removes it", conference, send(Request(15, "E001", 0x100, Port("E002")))},
      {"the conference ends",
       conference,
       [&] {
         // The owner lets its consultation go, then hangs up.
         Send(Request(7, "E001", 0, {0, 0, 0, 0}));
         return m.hang_up("E001");
       }},
  };
  const Bytes rang = pbx::uncomplete_call("E003", 0, "E002", '0');
  const pbx::CallModelOptions options = m.options();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    m.clear();
    m.set_options(options);
    k.busy();
    CallBackOnE002();
    ASSERT_FALSE(E003RingsE002()) << "rang while E002 was busy";
    const std::vector<Bytes> got = k.free();
    EXPECT_TRUE(std::find(got.begin(), got.end(), rang) != got.end()) << "the call-back did not end";
    EXPECT_TRUE(E003RingsE002());
    // Nothing is left waiting to be cancelled.
    Bytes uc = {0};
    for (std::uint8_t b : Port("E002")) uc.push_back(b);
    EXPECT_TRUE(Send(Request(21, "E003", 1, uc)).empty());
  }
}

// A call-back asked for on a call that rang on unanswered waits for its
// target's next call to end: the target was free all along, and the end of
// the caller's own call to it, dropped or hung up, frees nobody it waited
// for.
TEST_F(CallBack, OnACallLeftUnansweredWaitsForTheTargetsNextCall) {
  struct Case {
    const char* what;
    std::function<std::vector<Bytes>()> gives_up;
  } cases[] = {
      {"the caller drops its call", [&] { return Send(Request(7, "E003", 0x300, {0, 0, 0, 0})); }},
      {"the caller hangs up", [&] { return m.hang_up("E003"); }},
  };
  const Bytes rang = pbx::uncomplete_call("E003", 0, "E002", '0');
  auto rings = [&](const std::vector<Bytes>& got) { return std::find(got.begin(), got.end(), rang) != got.end(); };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    m.clear();
    Send(Request(10, "E003", 0x300, MakeCall(Num(1))));
    Bytes cc = {0};
    for (std::uint8_t b : Port("E002")) cc.push_back(b);
    cc.push_back(0);
    EXPECT_FALSE(rings(Send(Request(3, "E003", 0x300, cc))));
    EXPECT_FALSE(rings(k.gives_up()));
    EXPECT_FALSE(E003RingsE002());
    // E002 talks to E001, then that call ends.
    EXPECT_FALSE(rings(Send(Request(10, "E001", 0x100, MakeCall(Num(1))))));
    EXPECT_FALSE(rings(Send(Request(1, "E002", 0x200, {0, 0, 0, 0}))));
    EXPECT_TRUE(rings(Send(Request(7, "E001", 0x100, {0, 0, 0, 0}))));
    EXPECT_TRUE(E003RingsE002());
  }
}

}  // namespace
