// Park, unpark, pickup and forwarding in the stand-in's call model: which
// events each raises at which ports, the slot the answer carries, the
// refusals, and the forwarding slots the mode bytes set and free.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "pbx/answers.h"
#include "pbx/call_events.h"
#include "pbx/call_model.h"
#include "pbx/device_events.h"
#include "pbx/feature_events.h"
#include "pbx/outgoing_events.h"
#include "pbx/ports.h"
#include "pbx/standin.h"

#include "model_requests.h"

namespace {

using pbx::Bytes;
using pbx_test::Request;


std::vector<std::string> Names(const std::vector<pbx::TimedEvent>& events) {
  std::vector<std::string> r;
  for (const auto& e : events) {
    char code[8];
    std::snprintf(code, sizeof code, "%02X", e.payload[1]);
    r.push_back(e.payload[1] == 0x3C ? "3C" : std::string(code) + "@" + pbx::port_name(pbx::get_u16(e.payload, 2)));
  }
  return r;
}

class ModelPark : public ::testing::Test {
 protected:
  pbx::Config config = pbx::small_config();
  pbx::CallModel m;
  void SetUp() override {
    config.parks.clear();
    for (std::size_t i = 0; i < config.extensions.size(); i++) config.extensions[i].park_group = i < 3 ? 2 : 5;
  }
  std::string Num(int i) { return config.extensions[i].number; }
  // E001 calls the extension `to` (0-based); answered when `answer`.
  void Call(int to, bool answer = true) {
    const std::string n = Num(to);
    Bytes mc = {0, static_cast<std::uint8_t>(n.size())};
    mc.insert(mc.end(), n.begin(), n.end());
    mc.insert(mc.end(), {0, 0, 0});
    m.on_request(config, Request(10, "E001", 0x100, mc));
    if (answer) m.on_request(config, Request(1, pbx::port_name(config.extension_port(to)), 0x200, {0, 0, 0, 0}));
  }
  // The answer the model chose: result, error code.
  std::pair<int, int> Answer() {
    auto a = m.take_answer();
    if (!a) return {-1, -1};
    return {(*a)[8], (*a)[9]};
  }
};

TEST_F(ModelPark, DirectedParkLeavesTheParkerAndUnparkByAnotherOfTheGroupJoins) {
  Call(1);
  auto ev = m.on_request(config, Request(11, "E002", 0x200, {1, 7}));
  EXPECT_FALSE(m.take_answer().has_value()) << "the default success answer";
  ASSERT_EQ(Names(ev), (std::vector<std::string>{"3C", "23@E001", "1A@E002"}));
  EXPECT_EQ(ev[0].payload, pbx::park_state(2, 7, 1, "E001", "E002", ""));
  EXPECT_EQ(ev[1].payload, pbx::far_held("E001", 0, "E002")) << "the parked party is held by the PBX";
  EXPECT_TRUE(m.calls().empty()) << "the call left the parker";
  // The slot is taken now.
  Call(2);
  m.on_request(config, Request(11, "E003", 0x300, {1, 7}));
  EXPECT_EQ(Answer(), (std::pair<int, int>{1, 1}));
  // Another group's extension finds the slot empty; E003 of the group takes it.
  m.on_request(config, Request(23, "E004", 0x400, {7, 0}));
  EXPECT_EQ(Answer(), (std::pair<int, int>{1, 1}));
  std::size_t before = m.calls().size();
  ev = m.on_request(config, Request(23, "E003", 0x401, {7, 0}));
  EXPECT_FALSE(m.take_answer().has_value());
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[0].payload, pbx::park_state(2, 7, 0, "", "", "E003"));
  EXPECT_EQ(Names(ev)[1], "0D@E003");
  ASSERT_EQ(m.calls().size(), before + 1);
  const pbx::ModelCall c = m.calls().back();
  EXPECT_EQ(c.a, "E003");
  EXPECT_EQ(c.b, "E001");
  EXPECT_EQ(c.ahandle, 0x401u);
  EXPECT_EQ(c.state, pbx::ModelCall::State::Connected);
  // Freed: unparked again it is empty, parked again it is free.
  m.on_request(config, Request(23, "E002", 0x402, {7, 0}));
  EXPECT_EQ(Answer(), (std::pair<int, int>{1, 1}));
}

// The answer of an unpark names the key the call came to at the port, the
// key its connect there names: the slot the request asked for is no key.
// The provider keeps the answer's key for the call, and the release that
// ends the call later names the connect's key.
TEST_F(ModelPark, AnUnparksAnswerNamesTheKeyOfItsConnect) {
  Call(1);
  m.on_request(config, Request(11, "E002", 0x200, {1, 7}));  // E001 waits in slot 7
  const Bytes q = Request(23, "E002", 0x201, {7, 0});        // the parker takes it back
  auto ev = m.on_request(config, q);
  const Bytes answer = m.take_answer().value_or(pbx::result_payload(q, 0, 0));
  ASSERT_EQ(answer[8], 0) << "the unpark succeeds";
  std::optional<int> key;
  for (const auto& e : ev)
    if (e.payload[1] == 0x0D && pbx::port_name(pbx::get_u16(e.payload, 2)) == "E002") key = e.payload[4];
  ASSERT_TRUE(key.has_value()) << "the parker is connected";
  ASSERT_GT(answer.size(), 10u);
  EXPECT_EQ(answer[10], *key) << "the answer's key is the connect's, not the slot";
}

// Every port still in a call at the PBX, as a test bench that ends every
// call by hanging its parties up sees them: a party waiting parked is in no
// call of the model nor in a conference, yet its set still shows the call.
std::vector<std::string> PortsInCalls(const pbx::CallModel& m) {
  std::vector<std::string> ports;
  for (const pbx::ModelCall& c : m.calls()) ports.insert(ports.end(), {c.a, c.b});
  for (const pbx::ModelConference& c : m.conferences()) ports.push_back(c.owner);
  for (const std::string& p : m.parked_parties()) ports.push_back(p);
  return ports;
}

// Hanging up every port in a call ends the parked party's call too: its set
// hears the release and the slot is free for another call.
TEST_F(ModelPark, HangingUpEveryPortInACallReleasesAPartyWaitingParked) {
  Call(1);
  m.on_request(config, Request(11, "E002", 0x200, {1, 7}));  // E001 waits in slot 7
  std::vector<std::string> heard;
  for (const std::string& port : PortsInCalls(m)) {
    std::vector<pbx::TimedEvent> ev;
    for (const Bytes& b : m.hang_up(port)) ev.push_back(pbx::TimedEvent{{}, b});
    for (const std::string& n : Names(ev)) heard.push_back(n);
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"3C", "1A@E001"})) << "the slot freed, then the parked party released";
  EXPECT_TRUE(PortsInCalls(m).empty());
  Call(2);
  m.on_request(config, Request(11, "E003", 0x300, {1, 7}));
  EXPECT_FALSE(m.take_answer().has_value()) << "slot 7 is free again";
}

// The parked party is in the slot's call: its own unpark finds the slot
// empty, rather than joining it with itself, and the slot keeps the call.
TEST_F(ModelPark, TheParkedPartysOwnUnparkFindsTheSlotEmpty) {
  Call(1);
  m.on_request(config, Request(11, "E002", 0x200, {1, 7}));  // E001 waits in slot 7
  EXPECT_TRUE(m.on_request(config, Request(23, "E001", 0x101, {7, 0})).empty());
  EXPECT_EQ(Answer(), (std::pair<int, int>{1, 1}));
  EXPECT_TRUE(m.calls().empty());
  m.on_request(config, Request(23, "E003", 0x300, {7, 0}));
  EXPECT_FALSE(m.take_answer().has_value());
  ASSERT_EQ(m.calls().size(), 1u);
  EXPECT_EQ(m.calls()[0].b, "E001");
}

TEST_F(ModelPark, NonDirectedParkPicksTheFirstFreeSlotAndTheAnswerCarriesIt) {
  pbx::ParkSlot busy;
  busy.group = 2;
  busy.slot = 1;
  config.parks.push_back(busy);  // taken at start
  Call(1);
  m.on_request(config, Request(11, "E001", 0x100, {0}));
  auto a = m.take_answer();
  ASSERT_TRUE(a.has_value());
  Bytes want = pbx::result_payload(Request(11, "E001", 0x100, {0}), 0, 0);
  want.back() = 1;
  want.push_back(2);
  EXPECT_EQ(*a, want);
  // Refusals: no call to park, slot 0 / 65, a trunk parks nothing of a group.
  // E002 waits parked and is rung by no call: E003 of the group parks.
  for (Bytes p : {Bytes{0}, Bytes{1, 0}, Bytes{1, 65}}) {
    Call(2);
    m.on_request(config, Request(11, "E003", 0x200, p));
    if (p.size() == 1) continue;
    EXPECT_EQ(Answer(), (std::pair<int, int>{1, 1})) << int(p[1]);
  }
  pbx::CallModel empty;
  empty.on_request(config, Request(11, "E001", 0x1, {1, 3}));
  auto r = empty.take_answer();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[9], 2) << "no call to park";
}

TEST_F(ModelPark, PickupByDestinationAndByGroup) {
  // Ringing at E002: picked up at E004 by E002's number.
  Call(1, false);
  const std::string n = Num(1);
  Bytes by_dest = {static_cast<std::uint8_t>(n.size())};
  by_dest.insert(by_dest.end(), n.begin(), n.end());
  by_dest.insert(by_dest.end(), {0, 0});
  auto ev = m.on_request(config, Request(12, "E004", 0x500, by_dest));
  EXPECT_FALSE(m.take_answer().has_value());
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(Names(ev)[0], "05@E002") << "the ringing stops";
  ASSERT_EQ(m.calls().size(), 1u);
  EXPECT_EQ(m.calls()[0].b, "E004");
  EXPECT_EQ(m.calls()[0].bhandle, 0x500u);
  EXPECT_EQ(m.calls()[0].state, pbx::ModelCall::State::Connected);
  // Nothing rings now: refused.
  m.on_request(config, Request(12, "E004", 0x501, by_dest));
  EXPECT_EQ(Answer(), (std::pair<int, int>{1, 3}));
  // By group: E003 (group 2) rings; group 5 finds nothing, group 2 takes it.
  m.clear();
  Call(2, false);
  m.on_request(config, Request(12, "E005", 0x502, {0, 1, 5, 0}));
  EXPECT_EQ(Answer(), (std::pair<int, int>{1, 3}));
  ev = m.on_request(config, Request(12, "E005", 0x503, {0, 1, 2, 0}));
  EXPECT_FALSE(m.take_answer().has_value());
  ASSERT_EQ(m.calls().size(), 1u);
  EXPECT_EQ(m.calls()[0].b, "E005");
}

// A call picked up or unparked is no call offered to the port that takes
// it: that port hears the connect alone, naming the call of its request. An
// answer there would be taken for a call offered to it, as one from outside
// ringing there meanwhile. So for the other party: a trunk bringing a call
// from outside hears its call answered (it takes the answer for the call it
// offered); a caller hearing ringback or a parked extension hears the
// connect alone, or the answer would connect a call ringing there.
TEST_F(ModelPark, APickupOrUnparkAnswersOnlyATrunksCallFromOutside) {
  const std::string n = Num(1);
  Bytes by_number = {static_cast<std::uint8_t>(n.size())};
  by_number.insert(by_number.end(), n.begin(), n.end());
  by_number.insert(by_number.end(), {0, 0});
  struct Case {
    const char* what;
    std::uint8_t func;
    Bytes params;
    std::string other;  // the taker's other party
    long answers;       // the answers it hears
  } cases[] = {
      {"pickup of E002's ringing call from E001", 12, by_number, "E001", 0},
      {"pickup of E002's ringing call from outside", 12, by_number, "T002", 1},
      {"unpark of E001 parked by E002", 23, {7, 0}, "E001", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    m.clear();
    if (k.other == "T002") ASSERT_FALSE(m.offer_from_outside(config, "T002", Num(1), "0311112222").empty());
    else Call(1, k.func != 12);
    if (k.func == 23) m.on_request(config, Request(11, "E002", 0x200, {1, 7}));
    // A call from outside rings at E003, which takes the other call.
    ASSERT_FALSE(m.offer_from_outside(config, "T001", Num(2), "0311113333").empty());
    auto ev = m.on_request(config, Request(k.func, "E003", 0x500, k.params));
    ASSERT_FALSE(m.take_answer().has_value());
    const std::vector<std::string> names = Names(ev);
    EXPECT_EQ(std::count(names.begin(), names.end(), "06@E003"), 0) << "E003 told of an answered call";
    EXPECT_EQ(std::count(names.begin(), names.end(), "06@" + k.other), k.answers);
    // The taker's connect names its request's call.
    pbx::ConnectParts taker;
    taker.port = "E003";
    taker.other = k.other;
    pbx::put_u32(taker.handle, 0x500);
    const Bytes first = pbx::connect(taker)[0];
    EXPECT_NE(std::find_if(ev.begin(), ev.end(), [&](const pbx::TimedEvent& e) { return e.payload == first; }), ev.end());
    ASSERT_EQ(m.calls().size(), 2u) << "the taken call and the one still ringing";
  }
}

// The caller cannot take up its own call where it rings, by the number or by
// the ringing party's group (E001 and E002 share group 2), plain or with
// call-back: nothing rings for it, the pickup is refused and the call rings on.
TEST_F(ModelPark, TheCallerCannotPickUpItsOwnCall) {
  const std::string n = Num(1);
  Bytes by_number = {static_cast<std::uint8_t>(n.size())};
  by_number.insert(by_number.end(), n.begin(), n.end());
  by_number.insert(by_number.end(), {0, 0});
  Bytes back_by_number = {0, static_cast<std::uint8_t>(n.size())};
  back_by_number.insert(back_by_number.end(), n.begin(), n.end());
  back_by_number.push_back(0);
  struct Case {
    const char* what;
    std::uint8_t func;
    Bytes params;
  } cases[] = {
      {"by number", 12, by_number},
      {"by group", 12, {0, 1, 2, 0}},
      {"with call-back by number", '@', back_by_number},
      {"with call-back by group", '@', {2, 0, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    m.clear();
    Call(1, false);
    EXPECT_TRUE(m.on_request(config, Request(k.func, "E001", 0x300, k.params)).empty());
    EXPECT_EQ(Answer(), (std::pair<int, int>{1, 3}));
    ASSERT_EQ(m.calls().size(), 1u);
    EXPECT_EQ(m.calls()[0].b, "E002");
    EXPECT_EQ(m.calls()[0].state, pbx::ModelCall::State::Ringing);
  }
}

// A parked party that hangs up leaves its slot free without a retriever
// and its own call ends; the drop names the parked call by its handle, so a
// live call of the same port stays, and a drop naming no call takes the live
// one first.
TEST_F(ModelPark, ParkedPartyHangingUpFreesTheSlotWithoutARetriever) {
  Call(1);  // E001 (0x100) with E002 (0x200)
  m.on_request(config, Request(11, "E002", 0x200, {1, 7}));
  // E001, waiting in the slot, talks with E003 meanwhile (0x150, 0x250).
  const std::string n = Num(2);
  Bytes mc = {0, static_cast<std::uint8_t>(n.size())};
  mc.insert(mc.end(), n.begin(), n.end());
  mc.insert(mc.end(), {0, 0, 0});
  m.on_request(config, Request(10, "E001", 0x150, mc));
  m.on_request(config, Request(1, "E003", 0x250, {0, 0, 0, 0}));
  ASSERT_EQ(m.calls().size(), 1u);
  // The parked party's drop names the parked call: the slot is freed, the
  // live call stays.
  auto ev = m.on_request(config, Request(7, "E001", 0x100, {0, 0, 0, 0}));
  ASSERT_EQ(Names(ev), (std::vector<std::string>{"3C", "1A@E001"}));
  EXPECT_EQ(ev[0].payload, pbx::park_state(2, 7, 0, "", "", "")) << "freed, nobody retrieved it";
  EXPECT_EQ(ev[1].payload, pbx::disconnect("E001", 0, "", "E002"));
  ASSERT_EQ(m.calls().size(), 1u);
  EXPECT_EQ(m.calls()[0].b, "E003");
  // The slot is empty: an unpark finds nothing.
  m.on_request(config, Request(23, "E003", 0x401, {7, 0}));
  EXPECT_EQ(Answer(), (std::pair<int, int>{1, 1}));

  // A drop naming no call takes the port's live call before its parked one.
  m.clear();
  Call(1);
  m.on_request(config, Request(11, "E002", 0x200, {1, 7}));
  Call(2);
  ev = m.on_request(config, Request(7, "E001", 0, {0, 0, 0, 0}));
  EXPECT_EQ(Names(ev), (std::vector<std::string>{"1A@E003", "1A@E001"})) << "the live call";
  ev = m.on_request(config, Request(7, "E001", 0, {0, 0, 0, 0}));
  EXPECT_EQ(Names(ev), (std::vector<std::string>{"3C", "1A@E001"})) << "then the parked one";

  // The provider let go of the parked call (its line was reset, say) and
  // gave its handle to a new call: a drop naming that handle ends the call
  // the port now knows by it, and the slot stays taken.
  m.clear();
  Call(1);
  m.on_request(config, Request(11, "E002", 0x200, {1, 7}));
  m.on_request(config, Request(10, "E001", 0x100, mc));  // E003 again, the parked call's handle
  m.on_request(config, Request(1, "E003", 0x250, {0, 0, 0, 0}));
  ev = m.on_request(config, Request(7, "E001", 0x100, {0, 0, 0, 0}));
  EXPECT_EQ(Names(ev), (std::vector<std::string>{"1A@E003", "1A@E001"})) << "the live call";
  EXPECT_TRUE(m.calls().empty());
  m.on_request(config, Request(23, "E003", 0x402, {7, 0}));
  EXPECT_FALSE(m.take_answer().has_value()) << "the parked call is still in its slot";
}

// Pickup and unpark with call-back: the ringing or parked call comes back to
// the asker as a call of unknown state, then both ends connect, the asker's
// connect with the unpark reason (the provider's call-back call takes it).
TEST_F(ModelPark, PickupAndUnparkWithCallBack) {
  auto connects = [](const std::string& port, const std::string& other, int key, std::uint32_t handle,
                     const std::string& reason) {
    pbx::ConnectParts c;
    c.port = port;
    c.other = other;
    c.key = key;
    if (handle != 0) pbx::put_u32(c.handle, handle);
    if (!reason.empty()) c.reason = reason;
    return pbx::connect(c);
  };
  auto payloads = [](const std::vector<pbx::TimedEvent>& ev, std::size_t from, std::size_t n) {
    std::vector<Bytes> r;
    for (std::size_t i = from; i < from + n && i < ev.size(); i++) r.push_back(ev[i].payload);
    return r;
  };
  auto join = [](std::vector<Bytes> a, const std::vector<Bytes>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // "@": group, number's length, number, call mode.
  auto pickup = [&](const std::string& at, std::uint32_t id, int group, const std::string& number) {
    Bytes p = {static_cast<std::uint8_t>(group), static_cast<std::uint8_t>(number.size())};
    p.insert(p.end(), number.begin(), number.end());
    p.push_back(0);
    return m.on_request(config, Request('@', at, id, p));
  };

  // By number: E001 rings at E002; E004 (another group) takes it back.
  Call(1, false);
  auto ev = pickup("E004", 0x900, 0, Num(1));
  EXPECT_FALSE(m.take_answer().has_value()) << "the default success answer";
  ASSERT_EQ(ev.size(), 8u);
  EXPECT_EQ(ev[0].payload, pbx::stop_offer("E002", 0, "", "E001", '1'));
  EXPECT_EQ(ev[1].payload, pbx::unknown_state("E004", 0, "E001"));
  EXPECT_EQ(payloads(ev, 2, 6), join(connects("E004", "E001", 0, 0, "UP"), connects("E001", "E004", 0, 0x100, "")));
  ASSERT_EQ(m.calls().size(), 1u);
  EXPECT_EQ(m.calls()[0].a, "E001");
  EXPECT_EQ(m.calls()[0].b, "E004");
  EXPECT_EQ(m.calls()[0].state, pbx::ModelCall::State::Connected);
  // Nothing rings there now; by group: E003 (group 2) rings, group 5 has
  // nothing ringing, group 2 takes it.
  pickup("E004", 0x901, 0, Num(1));
  EXPECT_EQ(Answer(), (std::pair<int, int>{1, 3}));
  m.clear();
  Call(2, false);
  pickup("E005", 0x902, 5, "");
  EXPECT_EQ(Answer(), (std::pair<int, int>{1, 3}));
  ev = pickup("E005", 0x903, 2, "");
  EXPECT_FALSE(m.take_answer().has_value());
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[1].payload, pbx::unknown_state("E005", 0, "E001"));
  ASSERT_EQ(m.calls().size(), 1u);
  EXPECT_EQ(m.calls()[0].b, "E005");

  // Unpark ("A": slot, call mode): E002 parks E001 in slot 7 of group 2;
  // E004 (group 5) finds it empty; E003 takes it back with a call-back.
  m.clear();
  Call(1);
  m.on_request(config, Request(11, "E002", 0x200, {1, 7}));
  m.on_request(config, Request('A', "E004", 0x904, {7, 0}));
  EXPECT_EQ(Answer(), (std::pair<int, int>{1, 2}));
  ev = m.on_request(config, Request('A', "E003", 0x905, {7, 0}));
  EXPECT_FALSE(m.take_answer().has_value());
  ASSERT_EQ(ev.size(), 8u);
  EXPECT_EQ(ev[0].payload, pbx::park_state(2, 7, 0, "", "", "E003")) << "freed, naming the retriever";
  EXPECT_EQ(ev[1].payload, pbx::unknown_state("E003", 0, "E001"));
  EXPECT_EQ(payloads(ev, 2, 6), join(connects("E003", "E001", 0, 0, "UP"), connects("E001", "E003", 0, 0x100, "")));
  m.on_request(config, Request('A', "E003", 0x906, {7, 0}));
  EXPECT_EQ(Answer(), (std::pair<int, int>{1, 2})) << "empty now";
}

// The set rung back takes its call a while later; a call whose other party
// hung up by then connects nobody: each connect still due is of a call that
// has ended, or it would give both ports a talking call the PBX no longer has.
TEST_F(ModelPark, ACallBackTheOtherPartyLeftConnectsNobody) {
  pbx::CallModelOptions o;
  o.far_end_delay = std::chrono::milliseconds(30);
  for (const char kind : {'@', 'A'}) {
    SCOPED_TRACE(kind == '@' ? "pickup with call-back" : "unpark with call-back");
    m = pbx::CallModel(o);
    std::vector<pbx::TimedEvent> ev;
    if (kind == '@') {
      Call(1, false);
      const std::string n = Num(1);
      Bytes p = {0, static_cast<std::uint8_t>(n.size())};
      p.insert(p.end(), n.begin(), n.end());
      p.push_back(0);
      ev = m.on_request(config, Request('@', "E004", 0x900, p));
    } else {
      Call(1);
      m.on_request(config, Request(11, "E002", 0x200, {1, 7}));
      ev = m.on_request(config, Request('A', "E003", 0x905, {7, 0}));
    }
    ASSERT_FALSE(m.take_answer().has_value());
    ASSERT_EQ(m.calls().size(), 1u);
    EXPECT_FALSE(m.hang_up("E001").empty());
    std::size_t later = 0;
    for (const auto& e : ev) {
      if (e.delay.count() == 0) continue;
      ++later;
      EXPECT_TRUE(e.call != 0 && !m.has_call(e.call)) << Names({e})[0];
    }
    EXPECT_EQ(later, 6u);
  }
}

// A call from outside rings at an extension and is picked up there by its
// number: the trunk's call joins the one who picked it up; nothing is
// charged for it at its end.
TEST_F(ModelPark, PickupOfACallFromOutside) {
  EXPECT_EQ(m.offer_from_outside(config, "T002", Num(1), "0311112222"),
            pbx::script_trunk_offered("T002", "E002", "0311112222"));
  ASSERT_EQ(m.calls().size(), 1u);
  EXPECT_EQ(m.calls()[0].a, "T002");
  EXPECT_EQ(m.calls()[0].state, pbx::ModelCall::State::Ringing);
  // Nobody else rings while the trunk or the extension is in the call, nor
  // at a number nobody has, nor from a port that is no trunk.
  EXPECT_TRUE(m.offer_from_outside(config, "T002", Num(2), "").empty());
  EXPECT_TRUE(m.offer_from_outside(config, "T003", Num(1), "").empty());
  EXPECT_TRUE(m.offer_from_outside(config, "T003", "0999", "").empty());
  EXPECT_TRUE(m.offer_from_outside(config, "E004", Num(2), "").empty());
  ASSERT_EQ(m.calls().size(), 1u);

  const std::string n = Num(1);
  Bytes by_dest = {static_cast<std::uint8_t>(n.size())};
  by_dest.insert(by_dest.end(), n.begin(), n.end());
  by_dest.insert(by_dest.end(), {0, 0});
  auto ev = m.on_request(config, Request(12, "E004", 0x500, by_dest));
  EXPECT_FALSE(m.take_answer().has_value());
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].payload, pbx::stop_offer("E002", 0, "", "T002", '1'));
  std::vector<std::string> names = Names(ev);
  EXPECT_NE(std::find(names.begin(), names.end(), "0D@T002"), names.end()) << "the trunk's call connects";
  EXPECT_NE(std::find(names.begin(), names.end(), "0D@E004"), names.end());
  ASSERT_EQ(m.calls().size(), 1u);
  EXPECT_EQ(m.calls()[0].b, "E004");
  EXPECT_EQ(m.calls()[0].state, pbx::ModelCall::State::Connected);
  ev = m.on_request(config, Request(7, "E004", 0x500, {0, 0, 0, 0}));
  EXPECT_EQ(Names(ev), (std::vector<std::string>{"1A@T002", "1A@E004"})) << "released, not charged";
}

// A party hanging up at its own end: parked, its slot is freed without a
// retriever; talking, the other party is released first (an outside call
// charged); a caller giving up stops the ringing; a ringing party or a port
// in no call changes nothing.
TEST_F(ModelPark, APartyHangingUpAtItsEnd) {
  auto names = [](const std::vector<Bytes>& frames) {
    std::vector<pbx::TimedEvent> ev;
    for (const Bytes& f : frames) ev.push_back(pbx::TimedEvent{{}, f});
    return Names(ev);
  };
  // An outside caller parked by E002 (group 2, slot 7) hangs up.
  m.offer_from_outside(config, "T002", Num(1), "");
  m.on_request(config, Request(1, "E002", 0x200, {0, 0, 0, 0}));
  auto ev = m.on_request(config, Request(11, "E002", 0x200, {1, 7}));
  EXPECT_EQ(Names(ev), (std::vector<std::string>{"3C", "23@T002", "1A@E002"})) << "the trunk's call held";
  auto f = m.hang_up("T002");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], pbx::park_state(2, 7, 0, "", "", ""));
  EXPECT_EQ(f[1], pbx::disconnect("T002", 0, "", "E002"));
  m.on_request(config, Request(23, "E003", 0x401, {7, 0}));
  EXPECT_EQ(Answer(), (std::pair<int, int>{1, 1})) << "the slot is empty";

  // Talking: internal, and outside (the far end on the trunk hangs up).
  Call(1);
  EXPECT_EQ(names(m.hang_up("E002")), (std::vector<std::string>{"1A@E001", "1A@E002"}));
  Bytes mc = {0, 4, '0', '3', '1', '1', 0, 0, 0};
  m.on_request(config, Request(10, "E001", 0x100, mc));
  EXPECT_EQ(names(m.hang_up("T001")), (std::vector<std::string>{"29@E001", "1A@E001", "1A@T001"}));
  EXPECT_TRUE(m.calls().empty());

  // Ringing: the ringing party cannot hang up; the trunk's caller gives up.
  m.offer_from_outside(config, "T002", Num(1), "");
  EXPECT_TRUE(m.hang_up("E002").empty());
  ASSERT_EQ(m.calls().size(), 1u);
  f = m.hang_up("T002");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], pbx::stop_offer("E002", 0, "", "T002", '2'));
  EXPECT_EQ(f[1], pbx::stop_offer("T002", 0, "", "E002", '2'));
  EXPECT_TRUE(m.calls().empty());
  EXPECT_TRUE(m.hang_up("E004").empty()) << "in no call";
}

// The forwarding request's parameters: entries of mode and destination,
// then the ring count (0: none).
Bytes Forward(const std::vector<std::pair<std::uint8_t, std::string>>& entries, std::uint8_t rings = 0) {
  Bytes e;
  for (const auto& [m, d] : entries) {
    e.push_back(m);
    e.push_back(static_cast<std::uint8_t>(d.size()));
    e.insert(e.end(), d.begin(), d.end());
  }
  Bytes p = {static_cast<std::uint8_t>(entries.size()), static_cast<std::uint8_t>(e.size())};
  p.insert(p.end(), e.begin(), e.end());
  if (rings > 0) p.insert(p.end(), {1, rings});
  else p.push_back(0);
  p.push_back(0);
  return p;
}

TEST(ModelForward, ModeBytesSetTheSlotsAndTheReportFollows) {
  pbx::Config config = pbx::small_config();
  const struct {
    std::uint8_t mode;
    std::vector<int> slots;
  } cases[] = {
      {14, {0, 4}}, {30, {0}}, {46, {4}}, {2, {1, 5}}, {18, {1}}, {34, {5}},
      {4, {2, 6}},  {20, {2}}, {36, {6}}, {8, {3, 7}}, {24, {1, 2}}, {40, {5, 6}},
  };
  for (const auto& c : cases) {
    pbx::CallModel m;
    auto ev = m.on_request(config, Request(8, "E002", 1, Forward({{c.mode, "301"}}, 5)));
    pbx::ForwardReport want;
    want.rings = 5;
    for (int s : c.slots) want.slots[static_cast<std::size_t>(s)] = "301";
    ASSERT_EQ(ev.size(), 2u) << int(c.mode);
    EXPECT_EQ(ev[0].payload, pbx::forwarding("E002", want)[0]) << int(c.mode);
    EXPECT_EQ(ev[1].payload, pbx::forwarding("E002", want)[1]) << int(c.mode);
    EXPECT_EQ(m.forwarding_of("E002").slots, want.slots) << int(c.mode);
    EXPECT_FALSE(m.take_answer().has_value()) << "the default answer";
  }
}

TEST(ModelForward, CancelFreesItsSlotsAndThePbxSideChangesAreKept) {
  pbx::Config config = pbx::small_config();
  pbx::CallModel m;
  m.on_request(config, Request(8, "E001", 1, Forward({{14, "2003"}, {2, "301"}})));
  EXPECT_EQ(m.forwarding_of("E001").slots[0], "2003");
  EXPECT_EQ(m.forwarding_of("E001").slots[5], "301");
  EXPECT_EQ(m.forwarding_of("E001").rings, 3) << "the ring count as it was";
  // A cancel with a destination frees only the slots holding it.
  m.on_request(config, Request(8, "E001", 2, Forward({{0x82, "999"}})));
  EXPECT_EQ(m.forwarding_of("E001").slots[1], "301");
  m.on_request(config, Request(8, "E001", 2, Forward({{0x82, "301"}, {0x81, ""}})));
  EXPECT_EQ(m.forwarding_of("E001").slots, (std::array<std::string, 8>{}));
  EXPECT_TRUE(m.forwarding_of("E002").slots[0].empty()) << "another port untouched";
  // At the PBX: do not disturb, then slot 3; each change reported in full.
  auto f = m.change_forwarding("E001", 0, "on");
  pbx::ForwardReport want;
  want.dnd = true;
  EXPECT_EQ(f, pbx::forwarding("E001", want));
  f = m.change_forwarding("E001", 3, "444");
  want.slots[2] = "444";
  EXPECT_EQ(f, pbx::forwarding("E001", want));
  m.change_forwarding("E001", 0, "");
  EXPECT_FALSE(m.forwarding_of("E001").dnd);
  EXPECT_EQ(m.forwarding_of("E001").slots[2], "444");
}

// A call the model routes goes where the called extension's forwarding
// sends it: always, or while the extension is in a call; a chain is
// followed, a loop ends where it closes.
TEST(ModelForward, CallsRingWhereTheForwardingSendsThem) {
  pbx::Config config = pbx::small_config();
  const std::string n2 = config.extensions[1].number, n3 = config.extensions[2].number,
                    n4 = config.extensions[3].number;
  auto rung = [&](pbx::CallModel& m, const std::string& from, const std::string& number) {
    Bytes mc = {0, static_cast<std::uint8_t>(number.size())};
    mc.insert(mc.end(), number.begin(), number.end());
    mc.insert(mc.end(), {0, 0, 0});
    m.on_request(config, Request(10, from, 0x100, mc));
    for (const pbx::ModelCall& c : m.calls())
      if (c.a == from) return c.b;
    return std::string("(none)");
  };
  {
    pbx::CallModel m;
    m.on_request(config, Request(8, "E002", 1, Forward({{14, n3}})));  // always, to 203
    EXPECT_EQ(rung(m, "E001", n2), "E003");
  }
  {
    pbx::CallModel m;
    m.on_request(config, Request(8, "E002", 1, Forward({{14, n3}})));
    m.on_request(config, Request(8, "E003", 1, Forward({{14, n4}})));
    EXPECT_EQ(rung(m, "E001", n2), "E004") << "a chain";
  }
  {
    pbx::CallModel m;
    m.on_request(config, Request(8, "E002", 1, Forward({{14, n3}})));
    m.on_request(config, Request(8, "E003", 1, Forward({{14, n2}})));
    EXPECT_EQ(rung(m, "E001", n2), "E002") << "a loop: it rings where it was dialled";
  }
  {
    pbx::CallModel m;
    m.on_request(config, Request(8, "E002", 1, Forward({{2, n4}})));  // when busy, to 204
    EXPECT_EQ(rung(m, "E001", n2), "E002") << "free: it rings";
    EXPECT_EQ(rung(m, "E003", n2), "E004") << "busy: forwarded";
  }
}

TEST(ModelForward, StandardInputSetsForwardingAndDoNotDisturbAtThePbx) {
  pbx::StandIn s;
  ASSERT_GT(s.start(), 0);
  std::string reply;
  EXPECT_FALSE(pbx::run_call_command(s, "fwd E001 1 2003", &reply)) << "no model";
  EXPECT_NE(reply.find("model is off"), std::string::npos) << reply;
  s.enable_call_model();
  const struct {
    const char* line;
    bool ok;
  } cases[] = {{"fwd E001 1 2003", true}, {"fwd E001 8 0311", true}, {"dnd E001 on", true},
               {"fwd E001 8 -", true},    {"fwd E001 9 1", false},   {"fwd E001 0 1", false},
               {"fwd X1 1 1", false},     {"fwd E001 1", false},     {"dnd E001 maybe", false},
               {"fwd E001 2 " "123456789012345678901234567890123", false}};
  for (const auto& c : cases) EXPECT_EQ(pbx::run_call_command(s, c.line, &reply), c.ok) << c.line << ": " << reply;
  pbx::ForwardReport f = s.model_forwarding("E001");
  EXPECT_TRUE(f.dnd);
  EXPECT_EQ(f.slots[0], "2003");
  EXPECT_EQ(f.slots[7], "");
  EXPECT_TRUE(pbx::run_call_command(s, "dnd E001 off", &reply));
  EXPECT_FALSE(s.model_forwarding("E001").dnd);
  // A call from outside rung through the model.
  const std::string n = s.config().extensions[1].number;
  const struct {
    std::string line;
    bool ok;
  } calls[] = {{"incoming T005 " + n + " 0311112222", true}, {"incoming T006 " + n, false},  // busy now
               {"incoming E001 " + n, false}, {"incoming T005", false}, {"incoming T007 0999", false}};
  for (const auto& c : calls) EXPECT_EQ(pbx::run_call_command(s, c.line, &reply), c.ok) << c.line << ": " << reply;
  auto now = s.model_calls();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].a, "T005");
  EXPECT_EQ(now[0].b, "E002");
  // The caller hangs up; then nothing is left to hang up.
  EXPECT_FALSE(pbx::run_call_command(s, "hangup T5", &reply)) << reply;
  EXPECT_TRUE(pbx::run_call_command(s, "hangup T005", &reply)) << reply;
  EXPECT_TRUE(s.model_calls().empty());
  EXPECT_FALSE(pbx::run_call_command(s, "hangup T005", &reply)) << reply;
  s.stop();
}


// A port with a call held and another talking parks the call its request
// names (else the talking one), and a held call leaves the parker's set as
// a held call: the port's first call was parked whatever the request named,
// and its plain release left the held call at the port.
TEST_F(ModelPark, AParkTakesTheCallItsRequestNames) {
  struct Case {
    std::uint32_t handle;  // the park names
    std::string parked;
    Bytes release;  // at the parker
  } cases[] = {
      {0x101, "E003", pbx::disconnect("E001", 0, "", "E003")},
      {0x999, "E003", pbx::disconnect("E001", 0, "", "E003")},
      {0x100, "E002", pbx::held_released("E001", 0, "", "E002")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.parked);
    pbx::CallModelOptions o;
    o.caller_progress = true;
    pbx::CallModel pm(o);
    auto make = [&](std::uint32_t h, int to) {
      const std::string n = Num(to);
      Bytes mc = {0, static_cast<std::uint8_t>(n.size())};
      mc.insert(mc.end(), n.begin(), n.end());
      mc.insert(mc.end(), {0, 0, 0});
      pm.on_request(config, Request(10, "E001", h, mc));
      pm.on_request(config, Request(1, pbx::port_name(config.extension_port(to)), 0x200 + h, {0, 0, 0, 0}));
    };
    make(0x100, 1);
    pm.on_request(config, Request(9, "E001", 0x100));
    make(0x101, 2);
    ASSERT_EQ(pm.calls().size(), 2u);
    auto ev = pm.on_request(config, Request(11, "E001", k.handle, {1, 7}));
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].payload, pbx::park_state(2, 7, 1, k.parked, "E001", ""));
    EXPECT_EQ(ev[2].payload, k.release);
    ASSERT_EQ(pm.calls().size(), 1u);
  }
}

// A park of a call its far party holds aside (by a hold, or the setup of a
// transfer) is refused: the call is not the parker's to put aside. Parked,
// the slot took the holder for its waiting party, which heard nothing of it;
// its entry stayed ONHOLD, and its drop, naming a call the PBX no longer had
// with it, was told a plain release, which ends no held call (seed 4).
TEST_F(ModelPark, AParkOfACallItsFarPartyHoldsIsRefused) {
  const std::uint8_t kHold = 9, kSetupTransfer = 19, kPark = 11, kDrop = 7;
  for (const std::uint8_t aside : {kHold, kSetupTransfer}) {
    SCOPED_TRACE(aside == kHold ? "held" : "held for a transfer");
    pbx::CallModelOptions o;
    o.caller_progress = true;
    pbx::CallModel pm(o);
    ASSERT_FALSE(pm.offer_from_outside(config, "T001", Num(1), "0311112222").empty());
    pm.on_request(config, Request(1, "E002", 0x2, {0, 0, 0, 0}));
    ASSERT_FALSE(pm.on_request(config, Request(aside, "T001", 0x7)).empty());
    const Bytes park = Request(kPark, "E002", 0x2, {1, '7'});
    EXPECT_TRUE(pm.on_request(config, park).empty());
    EXPECT_EQ(pm.take_answer(), std::optional<Bytes>(pbx::result_payload(park, 1, 2)));  // no call to park
    EXPECT_TRUE(pm.parked_parties().empty());
    // The holder's drop (naming the party: the PBX never learnt the trunk's
    // handle) ends its held call as one.
    Bytes drop = {0, 2};
    pbx::put_u16(drop, *pbx::parse_port("E002"));
    drop.insert(drop.end(), {0, 0});
    std::vector<Bytes> dropped;
    for (const auto& e : pm.on_request(config, Request(kDrop, "T001", 0x7, drop))) dropped.push_back(e.payload);
    EXPECT_EQ(dropped, (std::vector<Bytes>{pbx::disconnect("E002", 0, "", "T001"), pbx::held_released("T001", 0, "", "E002")}));
  }
}

}  // namespace

// With the caller's set played too, a telephone talks, dials or hears a tone
// on one call at a time: a pickup or unpark at a port so engaged is refused
// and changes nothing (the call taken would be a second active call there,
// and the progress of the first, which names no call, would reach the new
// call's entry at the provider). A port whose only call is held takes it.
TEST_F(ModelPark, APickupOrUnparkAtAnEngagedPortIsRefused) {
  pbx::CallModelOptions o;
  o.caller_progress = true;
  const std::string e2 = Num(1);
  Bytes by_number = {static_cast<std::uint8_t>(e2.size())};
  by_number.insert(by_number.end(), e2.begin(), e2.end());
  by_number.insert(by_number.end(), {0, 0});
  Bytes back_by_number = {0, static_cast<std::uint8_t>(e2.size())};
  back_by_number.insert(back_by_number.end(), e2.begin(), e2.end());
  back_by_number.push_back(0);
  struct Request_ {
    const char* what;
    std::uint8_t func;
    Bytes params;
    bool parked;  // takes a parked call; else a ringing one
  } requests[] = {
      {"pickup", 12, by_number, false},
      {"pickup with call-back", '@', back_by_number, false},
      {"unpark", 23, {7, 0}, true},
      {"unpark with call-back", 'A', {7, 0}, true},
  };
  const char* engagements[] = {"at dial tone", "talking", "holding its call"};
  for (const Request_& r : requests) {
    for (const char* how : engagements) {
      SCOPED_TRACE(std::string(r.what) + ", E003 " + how);
      m.clear();
      m.set_options(o);
      // E003 (of E002's park group) is engaged first.
      if (std::string(how) == "at dial tone") {
        m.on_request(config, Request(10, "E003", 0x300, {0, 0, 0, 0, 0}));
      } else {
        const std::string e3 = Num(2);
        Bytes mc = {0, static_cast<std::uint8_t>(e3.size())};
        mc.insert(mc.end(), e3.begin(), e3.end());
        mc.insert(mc.end(), {0, 0, 0});
        m.on_request(config, Request(10, "E004", 0x400, mc));
        m.on_request(config, Request(1, "E003", 0x300, {0, 0, 0, 0}));
        if (std::string(how) == "holding its call") m.on_request(config, Request(9, "E003", 0x300));
      }
      // E001's call rings at E002, or waits in E002's slot 7.
      Call(1, r.parked);
      if (r.parked) m.on_request(config, Request(11, "E002", 0x200, {1, 7}));
      (void)m.take_answer();
      const std::vector<pbx::ModelCall> before = m.calls();
      auto ev = m.on_request(config, Request(r.func, "E003", 0x301, r.params));
      const bool free = std::string(how) == "holding its call";
      auto answer = m.take_answer();
      EXPECT_EQ(answer.has_value(), !free);
      if (free) {
        EXPECT_FALSE(ev.empty());
        continue;
      }
      if (answer) {
        EXPECT_EQ((*answer)[8], 1) << "refused";
      }
      EXPECT_TRUE(ev.empty());
      if (m.calls().size() != before.size()) {
        ADD_FAILURE() << m.calls().size() << " calls, " << before.size() << " before";
        continue;
      }
      for (std::size_t i = 0; i < before.size(); i++) {
        EXPECT_EQ(m.calls()[i].a, before[i].a);
        EXPECT_EQ(m.calls()[i].b, before[i].b);
        EXPECT_EQ(m.calls()[i].state, before[i].state);
      }
    }
  }
}

// A party whose call the other party parked waits in the slot, held by the
// PBX: with the caller's set played too it is in that call still, so a make
// call from it is refused (a trunk carries the parked call; a telephone
// would start a second call beside it, whose progress names no call). Once
// the slot's call is taken back, the port is free to call again.
TEST_F(ModelPark, AMakeCallFromAPartyWaitingInAParkSlotIsRefused) {
  pbx::CallModelOptions o;
  o.caller_progress = true;
  for (const std::string parked : {"T001", "E001"}) {
    SCOPED_TRACE(parked);
    m.clear();
    m.set_options(o);
    if (parked == "T001") {
      ASSERT_FALSE(m.offer_from_outside(config, "T001", Num(1), "0311112222").empty());
      m.on_request(config, Request(1, "E002", 0x200, {0, 0, 0, 0}));
    } else {
      Call(1);
    }
    m.on_request(config, Request(11, "E002", 0x200, {1, 7}));
    ASSERT_FALSE(m.take_answer().has_value()) << "parked in slot 7";
    ASSERT_TRUE(m.calls().empty());
    const std::string n = Num(2);
    Bytes mc = {0, static_cast<std::uint8_t>(n.size())};
    mc.insert(mc.end(), n.begin(), n.end());
    mc.insert(mc.end(), {0, 0, 0});
    auto ev = m.on_request(config, Request(10, parked, 0x900, mc));
    auto answer = m.take_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)[8], 1) << "refused";
    EXPECT_TRUE(ev.empty());
    EXPECT_TRUE(m.calls().empty());
    // E003 of the group takes the call back: the party talks with E003.
    m.on_request(config, Request(23, "E003", 0x300, {7, 0}));
    ASSERT_FALSE(m.take_answer().has_value());
    ASSERT_EQ(m.calls().size(), 1u);
  }
}

// A party whose call the other party put aside (on hold, or for a transfer's
// consultation) listens to it held: it has no talking call to park, and the
// park is refused. Parked in its place, the call's holder would be told that
// its far end holds a call it holds itself: the provider takes that for the
// call talking again, and the holder's consultation then has two talking
// calls beside it, so its dialling goes to the held one.
TEST_F(ModelPark, APartyWhoseCallTheOtherPartyPutAsideParksNothing) {
  pbx::CallModelOptions o;
  o.caller_progress = true;
  struct Case {
    const char* how;
    std::uint8_t func;  // the holder's request on the call
    std::uint32_t named;  // the handle the park names
  } cases[] = {
      {"held", 9, 0x200},
      {"held, the park naming no call", 9, 0},
      {"put aside for a transfer", 19, 0x200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.how);
    m.clear();
    m.set_options(o);
    Call(1);  // E001 talks with E002, the call known at E002 as 0x200
    m.on_request(config, Request(k.func, "E001", 0x100));
    (void)m.take_answer();
    const std::vector<pbx::ModelCall> before = m.calls();
    auto ev = m.on_request(config, Request(11, "E002", k.named, {1, 7}));
    EXPECT_EQ(Answer(), (std::pair<int, int>{1, 2})) << "refused: no call to park";
    EXPECT_TRUE(ev.empty());
    EXPECT_TRUE(m.parked_parties().empty());
    if (m.calls().size() != before.size()) {
      ADD_FAILURE() << m.calls().size() << " calls, " << before.size() << " before";
      continue;
    }
    for (std::size_t i = 0; i < before.size(); i++) {
      EXPECT_EQ(m.calls()[i].state, before[i].state);
      EXPECT_EQ(m.calls()[i].held_by, before[i].held_by);
    }
  }
  // The holder itself parks the call it holds: the party waits in the slot.
  m.clear();
  m.set_options(o);
  Call(1);
  m.on_request(config, Request(9, "E001", 0x100));
  m.on_request(config, Request(11, "E001", 0x100, {1, 7}));
  EXPECT_FALSE(m.take_answer().has_value());
  EXPECT_EQ(m.parked_parties(), (std::vector<std::string>{"E002"}));
}

// A party waiting in a park slot is in that call still, whether the caller's
// set is played or not: no other call rings it, from outside or from another
// extension (that caller meets busy). Rung and answered there, the port had
// two talking calls at the provider, the parked one and the new one, and the
// unnamed progress of its next call went to the first.
TEST_F(ModelPark, APartyWaitingParkedIsNotRung) {
  for (bool progress : {true, false}) {
    for (bool outside : {true, false}) {
      SCOPED_TRACE(std::string(progress ? "the caller's set played" : "the caller's set not played") +
                   (outside ? ", a call from outside" : ", a call from E003"));
      pbx::CallModelOptions o;
      o.caller_progress = progress;
      m.clear();
      m.set_options(o);
      Call(1);  // E001 talks with E002, which parks the call: E001 waits
      m.on_request(config, Request(11, "E002", 0x200, {1, 7}));
      ASSERT_FALSE(m.take_answer().has_value());
      ASSERT_EQ(m.parked_parties(), (std::vector<std::string>{"E001"}));
      std::vector<Bytes> told;
      if (outside) {
        told = m.offer_from_outside(config, "T001", Num(0), "0311112222");
      } else {
        const std::string n = Num(0);
        Bytes mc = {0, static_cast<std::uint8_t>(n.size())};
        mc.insert(mc.end(), n.begin(), n.end());
        mc.insert(mc.end(), {0, 0, 0});
        for (const auto& e : m.on_request(config, Request(10, "E003", 0x300, mc))) told.push_back(e.payload);
        (void)m.take_answer();
      }
      for (const Bytes& e : told) EXPECT_NE(pbx::port_name(pbx::get_u16(e, 2)), "E001") << "nothing told at E001";
      for (const pbx::ModelCall& c : m.calls()) EXPECT_NE(c.b, "E001") << "nothing rings at E001";
    }
  }
}

namespace {

// A party that held its call before the other party parked it (both held
// it; the parker may park a call it holds) shows the call held on its set
// while it waits: its call's end there is the release of a held call, which
// alone takes a held call away, whether the party drops it or hangs up.
// Released as a talking call, the parked party's held entry stayed ONHOLD
// at the provider after every line closed.
TEST_F(ModelPark, AParkedPartyThatHeldItsCallHearsTheReleaseOfAHeldCall) {
  struct Case {
    const char* what;
    bool by_drop;  // else it hangs up
  } cases[] = {{"its drop", true}, {"its hang-up", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    m.clear();
    pbx::CallModelOptions o;
    o.caller_progress = true;  // each hold is told to its port
    m.set_options(o);
    Call(1);  // E001 (0x100) with E002 (0x200)
    m.on_request(config, Request(9, "E001", 0x100, {0}));  // E001 holds the call
    m.on_request(config, Request(9, "E002", 0x200, {0}));  // and E002 too
    ASSERT_EQ(m.calls().size(), 1u);
    ASSERT_TRUE(m.calls()[0].holds("E001") && m.calls()[0].holds("E002"));
    m.on_request(config, Request(11, "E002", 0x200, {1, 7}));  // E001 waits in slot 7
    ASSERT_FALSE(m.take_answer().has_value());
    ASSERT_EQ(m.parked_parties(), std::vector<std::string>{"E001"});
    std::vector<Bytes> heard;
    if (k.by_drop) {
      for (auto& e : m.on_request(config, Request(7, "E001", 0x100, {0, 0, 0, 0}))) heard.push_back(e.payload);
    } else {
      heard = m.hang_up("E001");
    }
    EXPECT_EQ(heard, (std::vector<Bytes>{pbx::park_state(2, 7, 0, "", "", ""), pbx::held_released("E001", 0, "", "E002")}));
    EXPECT_TRUE(m.parked_parties().empty());
  }
}

}  // namespace
