// The stand-in's call model: the events each call-control request raises, at
// which ports, in which order, and what a far end outside does.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pbx/answers.h"
#include "pbx/call_events.h"
#include "pbx/call_model.h"
#include "pbx/outgoing_events.h"
#include "pbx/ports.h"

#include "model_requests.h"

namespace {

using pbx::Bytes;
using pbx_test::Request;

// A binary request: kind, function code, port, identifier, parameters.

using pbx_test::MakeCall;

// "code@port" of each event, for comparison.
std::vector<std::string> Names(const std::vector<pbx::TimedEvent>& events) {
  std::vector<std::string> r;
  for (const auto& e : events) {
    char code[8];
    std::snprintf(code, sizeof code, "%02X", e.payload[1]);
    r.push_back(std::string(code) + "@" + pbx::port_name(pbx::get_u16(e.payload, 2)));
  }
  return r;
}

// Runs f on a fresh model with the caller's set played and on one without,
// each under its trace: a refusal must not hang on what the caller hears.
template <typename F>
void WithAndWithoutProgress(F&& f) {
  for (const bool progress : {false, true}) {
    SCOPED_TRACE(progress ? "caller's set played" : "caller's set not played");
    pbx::CallModelOptions o;
    o.caller_progress = progress;
    pbx::CallModel m(o);
    f(m);
  }
}

class CallModel : public ::testing::Test {
 protected:
  pbx::Config config = pbx::small_config();
  std::string Num(int i) { return config.extensions[i].number; }
  static Bytes PortBytes(const std::string& p) {
    const std::uint16_t n = *pbx::parse_port(p);
    return Bytes{static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)};
  }
  // E002 answers a call from outside on T001, sets up a transfer of it and
  // dials E004 (the trunk holding the call at its end first, when asked);
  // E004 answers, or still rings, when E002 completes the transfer or
  // conference (its request code).
  void JoinOutsideCallAtE004(pbx::CallModel& m, std::uint8_t complete, bool trunk_holds, bool answered) {
    const std::uint8_t kAnswer = 1, kHold = 9, kSetupTransfer = 19, kDial = 6;
    ASSERT_FALSE(m.offer_from_outside(config, "T001", Num(1), "0311112222").empty());
    m.on_request(config, Request(kAnswer, "E002", 0x2, {0, 0, 0, 0}));
    m.on_request(config, Request(kSetupTransfer, "E002", 0x2, {0, 0, 0}));
    if (trunk_holds) {
      EXPECT_EQ(Names(m.on_request(config, Request(kHold, "T001", 0x7))), (std::vector<std::string>{"10@T001"}));
    }
    const std::string e004 = Num(3);
    Bytes dial = {static_cast<std::uint8_t>(e004.size())};
    dial.insert(dial.end(), e004.begin(), e004.end());
    m.on_request(config, Request(kDial, "E002", 0x3, dial));
    if (answered) m.on_request(config, Request(kAnswer, "E004", 0x4, {0, 0, 0, 0}));
    Bytes parties = PortBytes("E004");
    for (std::uint8_t b : PortBytes("T001")) parties.push_back(b);
    m.on_request(config, Request(complete, "E002", 0x2, parties));
    ASSERT_EQ(m.take_answer(), std::nullopt);
  }
};

TEST_F(CallModel, InternalCallFromMakeCallToDrop) {
  pbx::CallModel m;
  // Offered at the extension dialled (three parts).
  EXPECT_EQ(Names(m.on_request(config, Request(10, "E001", 0x111, MakeCall(Num(1))))),
            (std::vector<std::string>{"02@E002", "03@E002", "04@E002"}));
  ASSERT_EQ(m.calls().size(), 1u);
  // Answered at E002: AN there only (the caller answered nothing), then the
  // three connect parts at each; the caller's connect names the make call's
  // handle, the callee's the answer's.
  auto ev = m.on_request(config, Request(1, "E002", 0x222, {0, 0, 0, 0}));
  EXPECT_EQ(Names(ev), (std::vector<std::string>{"06@E002", "0D@E001", "0E@E001", "0F@E001", "0D@E002", "0E@E002",
                                                 "0F@E002"}));
  const Bytes& c1a = ev[1].payload;
  EXPECT_EQ(pbx::get_u32(c1a, c1a.size() - 4), 0x111u);
  const Bytes& c1b = ev[4].payload;
  EXPECT_EQ(pbx::get_u32(c1b, c1b.size() - 4), 0x222u);
  // Hold, unhold, secure, dial: state only.
  for (std::uint8_t f : {9, 22, 16, 6}) EXPECT_TRUE(m.on_request(config, Request(f, "E001", 0x111)).empty()) << (int)f;
  // Dropped at E001: the other party first.
  EXPECT_EQ(Names(m.on_request(config, Request(7, "E001", 0x111, {0, 0, 0, 0}))),
            (std::vector<std::string>{"1A@E002", "1A@E001"}));
  EXPECT_TRUE(m.calls().empty());
  // A drop of a call the PBX no longer has: its port is told once more.
  EXPECT_EQ(Names(m.on_request(config, Request(7, "E001", 0x111, {0, 0, 0, 0}))), (std::vector<std::string>{"1A@E001"}));
  // A drop naming the other party: the release names it too, so the port's
  // call can be found.
  const std::uint16_t e2 = *pbx::parse_port("E002");
  auto again = m.on_request(config, Request(7, "E001", 0x111, {0, 2, static_cast<std::uint8_t>(e2 & 0xFF),
                                                                static_cast<std::uint8_t>(e2 >> 8), 0, 0}));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].payload, pbx::disconnect("E001", 0, "", "E002"));
}

// A call started at the telephone was made by no request: its dial tone
// names no call handle (an empty field, not a handle of 0, which the
// provider refuses as naming no call of its own), to an extension as to a
// number outside.
TEST_F(CallModel, ACallFromTheTelephoneHasADialToneNamingNoCall) {
  for (const std::string& number : {Num(1), std::string("0399998888")}) {
    pbx::CallModel m;
    auto ev = m.call_from_telephone(config, "E001", number);
    ASSERT_FALSE(ev.empty()) << number;
    const bool outside = number != Num(1);
    EXPECT_EQ(ev[0].payload, pbx::dial_tone("E001", 0, "", outside ? "T001" : "")) << number;
  }
}

TEST_F(CallModel, RingingCallsAndRedirect) {
  pbx::CallModel m;
  m.on_request(config, Request(10, "E001", 0x1, MakeCall(Num(1))));
  // Redirected from E002 to E003: E002 stops ringing, E003 is offered it.
  std::string to = Num(2);
  Bytes rd = {0, 2, 0x01, 0x00, static_cast<std::uint8_t>(to.size())};
  rd.insert(rd.end(), to.begin(), to.end());
  EXPECT_EQ(Names(m.on_request(config, Request(14, "E002", 0x2, rd))),
            (std::vector<std::string>{"05@E002", "02@E003", "03@E003", "04@E003"}));
  // The caller gives up: the ringing party stops ringing, the caller is released.
  EXPECT_EQ(Names(m.on_request(config, Request(7, "E001", 0x1, {0, 0, 0, 0}))),
            (std::vector<std::string>{"05@E003", "1A@E001"}));
  // Nothing dialled, or a number nobody has with no trunk: no call.
  EXPECT_TRUE(m.on_request(config, Request(10, "E001", 0x3, MakeCall(""))).empty());
  // Too short, or not a request: nothing.
  EXPECT_TRUE(m.on_request(config, Bytes{'R', 10}).empty());
  EXPECT_TRUE(m.on_request(config, Bytes{'D', 0, 0, 0, 0, 0, 0, 0}).empty());
  EXPECT_TRUE(m.calls().empty());
}

TEST_F(CallModel, OutsideNumbersOnATrunk) {
  // The trunk is seized at once: its dial tone and the number dialled, each
  // naming the caller; what the far end does comes later.
  const std::vector<std::string> seized = {"07@T001", "08@T001"};
  struct Case {
    pbx::FarEnd far;
    std::vector<std::string> later;
    size_t calls_left;
  } cases[] = {
      {pbx::FarEnd::NeverAnswers, {}, 1},
      // The caller hears the outside answer by the connect alone; the trunk
      // by its own connect.
      {pbx::FarEnd::Answers, {"0D@E001", "0E@E001", "0F@E001", "0D@T001", "0E@T001", "0F@T001"}, 1},
      // Kept until its release is sent.
      {pbx::FarEnd::Busy, {"1A@E001", "1A@T001"}, 1},
      // Charged when it ends, before the release.
      // Kept until its release is sent.
      {pbx::FarEnd::Releases,
       {"0D@E001", "0E@E001", "0F@E001", "0D@T001", "0E@T001", "0F@T001", "29@E001", "1A@E001", "1A@T001"},
       1},
  };
  for (auto& k : cases) {
    pbx::CallModelOptions o;
    o.far_end = k.far;
    o.far_end_delay = std::chrono::milliseconds(30);
    o.release_delay = std::chrono::milliseconds(20);
    pbx::CallModel m(o);
    auto ev = m.on_request(config, Request(10, "E001", 0x9, MakeCall("0311112222")));
    std::vector<std::string> want = seized;
    want.insert(want.end(), k.later.begin(), k.later.end());
    EXPECT_EQ(Names(ev), want) << (int)k.far;
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[0].payload, pbx::dial_tone("T001", 0, "", "E001"));
    EXPECT_EQ(ev[1].payload, pbx::dialing("T001", 0, "", "E001", "0311112222"));
    for (size_t i = 0; i < ev.size(); i++) EXPECT_EQ(ev[i].delay.count() >= 30, i >= 2) << (int)k.far << " " << i;
    if (k.far == pbx::FarEnd::Releases) {
      EXPECT_EQ(ev.back().delay.count(), 50);
    }
    ASSERT_EQ(m.calls().size(), k.calls_left) << (int)k.far;
    if (k.calls_left == 1) {
      EXPECT_TRUE(m.calls()[0].outside);
    }
  }
}

// A drop the PBX cannot match by its handle ends the port's call with the
// party the drop names where the port learnt of that call from events alone
// (it never named the call by a handle); naming a party the port has no
// call with, it ends nothing but tells the port once more. A call the PBX
// knows by the port's own handle is not the one dropped: the drop is a late
// one of an earlier call with the same party, and ended the live call with
// it (a trunk's new call to E004, its entry left CONNECTED, seed 71). Nor is
// the port told of a release then: it would take it for that live call. Only
// a drop naming nobody takes any call of the port.
TEST_F(CallModel, ADropNamingAPartyEndsTheCallWithThatParty) {
  auto named = [](const std::string& p) {
    const std::uint16_t n = *pbx::parse_port(p);
    return Bytes{0, 2, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8), 0, 0};
  };
  struct Case {
    std::string party;  // the party the drop names
    std::vector<pbx::Bytes> want;
    std::string left;  // the far parties of E001's calls left, in order
  } cases[] = {
      // The call made at the telephone: the PBX knows no handle of E001's.
      {"E002", {pbx::disconnect("E002", 0, "", "E001"), pbx::disconnect("E001", 0, "", "E002")}, "E003"},
      // The call E001's make call 0x3 made: a drop by another handle is late.
      {"E003", {}, "E002E003"},
      {"E004", {pbx::disconnect("E001", 0, "", "E004")}, "E002E003"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("drop naming " + k.party);
    pbx::CallModel m;
    // E001 calls E002 at its telephone, holds it and makes a call to E003.
    ASSERT_FALSE(m.call_from_telephone(config, "E001", Num(1)).empty());
    m.on_request(config, Request(1, "E002", 0x2, {0, 0, 0, 0}));
    m.on_request(config, Request(9, "E001", 0x1));
    m.on_request(config, Request(10, "E001", 0x3, MakeCall(Num(2))));
    m.on_request(config, Request(1, "E003", 0x4, {0, 0, 0, 0}));
    ASSERT_EQ(m.calls().size(), 2u);
    std::vector<pbx::Bytes> got;
    for (auto& e : m.on_request(config, Request(7, "E001", 0x99, named(k.party)))) got.push_back(e.payload);
    EXPECT_EQ(got, k.want);
    std::string left;
    for (const auto& c : m.calls()) left += c.b;
    EXPECT_EQ(left, k.left);
  }
}

// A drop the PBX cannot match by its handle is of a call the port learnt of
// from events alone, or of one that ended already (its drop came late). It
// ends a call of the port only where the port shows one with the party and
// on the key the drop names, or, naming nobody, one that has no party there
// yet; never one the PBX knows by another handle. A call-back that just
// rang the port, a consultation call ringing or a caller hearing busy was
// not the one dropped and goes on. Naming the party of a call the port
// still shows, the drop is not answered with a release either: the port
// takes a release for its call with the party it names, on any key. A call
// from outside rang on the extension's own key beside the key that shows its
// trunk, was answered on the trunk's key, and the late drop of the copy on
// the own key ended the answered call at the provider while it talked on
// at the PBX.
TEST_F(CallModel, ALateDropEndsNoCallOfThePortItDoesNotName) {
  auto drop = [](int key, const std::string& p) {
    Bytes b = {static_cast<std::uint8_t>(key), 0, 0, 0};
    if (p.empty()) return b;
    const std::uint16_t n = *pbx::parse_port(p);
    return Bytes{static_cast<std::uint8_t>(key), 2, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8), 0, 0};
  };
  auto dial = [](const std::string& number) {
    Bytes b = {static_cast<std::uint8_t>(number.size())};
    b.insert(b.end(), number.begin(), number.end());
    return b;
  };
  // E001's call-back on E002 rings once E002's call with E003 ends.
  auto call_back = [&](pbx::CallModel& m) {
    m.on_request(config, Request(10, "E002", 0x20, MakeCall(Num(2))));
    m.on_request(config, Request(1, "E003", 0x30, {0, 0, 0, 0}));
    const std::uint16_t e2 = *pbx::parse_port("E002");
    m.on_request(config, Request(3, "E001", 0x10, {0, static_cast<std::uint8_t>(e2 & 0xFF), static_cast<std::uint8_t>(e2 >> 8), 0}));
    m.on_request(config, Request(7, "E003", 0x30, {0, 0, 0, 0}));
  };
  // E001 talks to E002 and sets up a transfer: dial tone, then (dialled)
  // its consultation call rings at E003.
  auto consultation = [&](bool dialled) {
    return [&, dialled](pbx::CallModel& m) {
      m.on_request(config, Request(10, "E001", 0x1, MakeCall(Num(1))));
      m.on_request(config, Request(1, "E002", 0x2, {0, 0, 0, 0}));
      m.on_request(config, Request(19, "E001", 0x1, {0, 0, 0}));
      if (dialled) m.on_request(config, Request(6, "E001", 0x5, dial(Num(2))));
    };
  };
  // E001 calls E002 while E002 talks to E003: E001 hears busy until it
  // hangs up, a call the PBX knows by the make call's handle.
  auto refused = [&](pbx::CallModel& m) {
    m.on_request(config, Request(10, "E002", 0x20, MakeCall(Num(2))));
    m.on_request(config, Request(1, "E003", 0x30, {0, 0, 0, 0}));
    m.on_request(config, Request(10, "E001", 0x1, MakeCall(Num(1))));
  };
  // E002 calls E001, which is rung: the port shows the call with E002.
  auto ringing = [&](pbx::CallModel& m) { m.on_request(config, Request(10, "E002", 0x20, MakeCall(Num(0)))); };
  // A call from outside on a trunk E001 shows on a key rings at E001, which
  // answers it on that key.
  const pbx::KeyDef* trunk_key = nullptr;
  for (const pbx::KeyDef& k : config.extensions[0].keys)
    if (trunk_key == nullptr && pbx::port_kind(k.port) == pbx::PortKind::Trunk) trunk_key = &k;
  ASSERT_NE(trunk_key, nullptr) << "E001 shows a trunk on a key";
  const std::string trunk = pbx::port_name(trunk_key->port);
  auto answered_on_trunk_key = [&](pbx::CallModel& m) {
    ASSERT_FALSE(m.offer_from_outside(config, trunk, Num(0), "0311112222").empty());
    m.on_request(config, Request(1, "E001", 0x10, {trunk_key->key, 2, static_cast<std::uint8_t>(trunk_key->port & 0xFF),
                                                   static_cast<std::uint8_t>(trunk_key->port >> 8)}));
    ASSERT_EQ(m.take_answer(), std::nullopt);
  };
  struct Case {
    const char* what;
    std::function<void(pbx::CallModel&)> setup;
    int key;
    std::string party;  // the party the drop names
    bool ends;          // the port's call it may be ends
    std::vector<pbx::Bytes> want;
  } cases[] = {
      {"call-back, drop naming nobody", call_back, 0, "", false, {pbx::disconnect("E001", 0, "", "")}},
      {"call-back, drop naming its party on another key", call_back, 7, "E002", false, {}},
      {"call-back, drop naming its party on its key", call_back, 0, "E002", true,
       {pbx::stop_offer("E002", 0, "", "E001", '1'), pbx::disconnect("E001", 0, "", "E002")}},
      {"busy heard, drop naming the busy party", refused, 0, "E002", false, {}},
      {"outside call answered on the trunk's key, drop naming the trunk on the own key", answered_on_trunk_key, 0,
       trunk, false, {}},
      {"consultation ringing, drop naming nobody", consultation(true), 0, "", false, {pbx::disconnect("E001", 0, "", "")}},
      {"consultation at dial tone, drop naming nobody", consultation(false), 0, "", true,
       {pbx::disconnect("E001", 0, "", "")}},
      {"ringing at the port, drop naming nobody", ringing, 0, "", false, {pbx::disconnect("E001", 0, "", "")}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModelOptions o;
    o.caller_progress = true;
    pbx::CallModel m(o);
    k.setup(m);
    const std::size_t before = m.calls().size();
    ASSERT_GE(before, 1u);
    std::vector<pbx::Bytes> got;
    for (auto& e : m.on_request(config, Request(7, "E001", 0x99, drop(k.key, k.party)))) got.push_back(e.payload);
    EXPECT_EQ(got, k.want);
    EXPECT_EQ(m.calls().size(), k.ends ? before - 1 : before);
  }
}

// A telephone is never offered its own call: a redirect back to the caller,
// a blind transfer to the far party itself and a port's call-back on itself
// are refused (their answers fail) and raise nothing; the call goes on as
// it was. Each left a provider's call on the port that nothing ended.
TEST_F(CallModel, NoRequestRingsAPartyWithItsOwnCall) {
  auto text = [](const std::string& number) {
    Bytes b = {static_cast<std::uint8_t>(number.size())};
    b.insert(b.end(), number.begin(), number.end());
    return b;
  };
  const std::uint16_t e1 = *pbx::parse_port("E001");
  Bytes redirect = {0, 2, static_cast<std::uint8_t>(e1 & 0xFF), static_cast<std::uint8_t>(e1 >> 8)};
  for (std::uint8_t c : text(Num(0))) redirect.push_back(c);
  struct Case {
    const char* what;
    bool answered;  // E002 answers E001's call first
    Bytes request;
  } cases[] = {
      {"redirect back to the caller", false, Request(14, "E002", 0x2, redirect)},
      {"blind transfer to the far party", true, Request(2, "E001", 0x1, text(Num(1)))},
      {"call-back on itself", true, Request(3, "E001", 0x1, {0, static_cast<std::uint8_t>(e1 & 0xFF), static_cast<std::uint8_t>(e1 >> 8), 0})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModelOptions o;
    o.caller_progress = true;
    pbx::CallModel m(o);
    m.on_request(config, Request(10, "E001", 0x1, MakeCall(Num(1))));
    if (k.answered) m.on_request(config, Request(1, "E002", 0x2, {0, 0, 0, 0}));
    EXPECT_TRUE(m.on_request(config, k.request).empty());
    auto answer = m.take_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, pbx::result_payload(k.request, 1, 0));
    ASSERT_EQ(m.calls().size(), 1u);
    EXPECT_EQ(m.calls()[0].a, "E001");
    EXPECT_EQ(m.calls()[0].b, "E002");
    // Its end rings nobody back.
    EXPECT_EQ(Names(m.on_request(config, Request(7, "E001", 0x1, {0, 0, 0, 0}))).size(), 2u);
    EXPECT_TRUE(m.calls().empty());
  }
}

// A call from outside that ends while it rings stops offering at the trunk as
// at the extension, whoever drops it: the trunk's offered call is ended by a
// stop offer, never by a release.
TEST_F(CallModel, ACallFromOutsideDroppedWhileItRingsStopsOfferingAtTheTrunk) {
  // The extension's drop names the caller it was offered the call by, as
  // the port shows it.
  const std::uint16_t t1 = *pbx::parse_port("T001");
  struct Case {
    std::string by;
    Bytes drop;
    std::vector<pbx::Bytes> want;
  } cases[] = {
      {"T001", {0, 0, 0, 0}, {pbx::stop_offer("E002", 0, "", "T001", '1'), pbx::stop_offer("T001", 0, "", "E002", '1')}},
      {"E002", {0, 2, static_cast<std::uint8_t>(t1 & 0xFF), static_cast<std::uint8_t>(t1 >> 8), 0, 0},
       {pbx::stop_offer("E002", 0, "", "T001", '2'), pbx::stop_offer("T001", 0, "", "E002", '2')}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("dropped at " + k.by);
    pbx::CallModel m;
    ASSERT_FALSE(m.offer_from_outside(config, "T001", Num(1), "0311112222").empty());
    std::vector<pbx::Bytes> got;
    for (auto& e : m.on_request(config, Request(7, k.by, 0x7, k.drop))) got.push_back(e.payload);
    EXPECT_EQ(got, k.want);
    EXPECT_TRUE(m.calls().empty());
  }
}

// A call from outside that the PBX sends on while it rings (forwarded on no
// answer, or redirected), here from the virtual extension it came to: the
// trunk is told nothing of the new party and knows the call by the party it
// was offered to. Its drop naming that party ends the call: the new party
// stops ringing and the trunk stops offering it. A plain release instead,
// with the call ringing on, reached a trunk whose call only rang, which its
// line takes for no release at all: the offering stayed for good.
TEST_F(CallModel, ACallFromOutsideSentOnWhileItRingsEndsAtTheTrunksDropNamingThePartyItWasOffered) {
  const std::string v = pbx::port_name(config.virtual_port(0));
  const std::string vnum = config.virtual_extensions[0].number;
  const std::uint16_t vp = *pbx::parse_port(v);
  struct Case {
    const char* how;
    bool redirect;
  } cases[] = {{"forwarded on no answer", false}, {"redirected", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.how);
    pbx::CallModel m;
    ASSERT_FALSE(m.offer_from_outside(config, "T001", vnum, "0311112222").empty());
    if (k.redirect) {
      Bytes rd = {0, 0};
      const Bytes to = pbx_test::Text(Num(2));
      rd.insert(rd.end(), to.begin(), to.end());
      ASSERT_FALSE(m.on_request(config, Request(14, v, 0x600, rd)).empty());
      ASSERT_FALSE(m.take_answer().has_value());
    } else {
      m.change_forwarding(v, 3, Num(2));
      ASSERT_FALSE(m.ring_out(config, v).empty());
    }
    std::vector<pbx::Bytes> got;
    const Bytes drop = {0, 2, static_cast<std::uint8_t>(vp & 0xFF), static_cast<std::uint8_t>(vp >> 8), 0, 0};
    for (auto& e : m.on_request(config, Request(7, "T001", 0x7, drop))) got.push_back(e.payload);
    EXPECT_EQ(got, (std::vector<pbx::Bytes>{pbx::stop_offer("E003", 0, "", "T001", '1'),
                                            pbx::stop_offer("T001", 0, "", v, '1')}));
    EXPECT_TRUE(m.calls().empty());
  }
}

// A call made on a trunk's own line dialled there: while it rings at the
// extension, its end releases the trunk's call (which heard dial tone and
// ringback, and was never offered), whoever ends it.
TEST_F(CallModel, ACallMadeOnATrunksLineEndedWhileItRingsReleasesTheTrunk) {
  struct Case {
    const char* what;
    bool hang_up;  // at the trunk's end; else a drop of the trunk's request
  } cases[] = {{"the trunk hangs up", true}, {"the trunk's call dropped", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModelOptions o;
    o.caller_progress = true;
    pbx::CallModel m(o);
    m.on_request(config, Request(10, "T002", 0x3, MakeCall(Num(1))));  // rings at E002
    ASSERT_EQ(m.calls().size(), 1u);
    std::vector<pbx::Bytes> got;
    if (k.hang_up) got = m.hang_up("T002");
    else
      for (auto& e : m.on_request(config, Request(7, "T002", 0x3, {0, 0, 0, 0}))) got.push_back(e.payload);
    EXPECT_EQ(got, (std::vector<pbx::Bytes>{pbx::stop_offer("E002", 0, "", "T002", k.hang_up ? '2' : '1'),
                                            pbx::disconnect("T002", 0, "", "E002")}));
    EXPECT_TRUE(m.calls().empty());
  }
}

// A telephone talks, dials or hears a tone on one call at a time, and a
// trunk carries one call: with the caller's progress on, a make call from a
// port already so engaged is refused (its answer fails) and raises nothing.
// A port in a conference is engaged in it, the conference's parties and the
// port that set it up alike, as is the party of a call the other party sets
// a conference up from. A held call, or one only offered to the port, leaves
// the port free to call. Nor does an extension so engaged go off-hook at its
// telephone and dial: the PBX would tell the port of dial tone while it
// talks, and the port's talking call would take it.
TEST_F(CallModel, AMakeCallFromAnEngagedPortIsRefused) {
  struct Case {
    const char* what;
    std::string port;  // the port that then makes a call
    bool refused;
  } cases[] = {
      {"caller of a ringing call", "E001", true},
      {"party of a connected call", "E003", true},
      {"port at dial tone", "E004", true},
      {"trunk with a call from outside", "T001", true},
      {"trunk whose call joined a conference", "T001-conference", true},
      {"extension whose call joined a conference", "E004-conference", true},
      {"extension that set a conference up and joined it", "E002-conference", true},
      {"party of a call the other party set a conference up from", "E003-setup", true},
      {"port whose call is held", "E003-held", false},
      {"port a call is offered to", "E002", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModelOptions o;
    o.caller_progress = true;
    pbx::CallModel m(o);
    const bool held = k.port == "E003-held";
    const bool setup = k.port == "E003-setup";
    const bool conference = k.port.size() > 4 && k.port.substr(4) == "-conference";
    const std::string port = k.port.substr(0, 4);
    m.on_request(config, Request(10, "E001", 0x1, MakeCall(Num(1))));  // rings at E002
    if (k.port == "E003" || held || setup) {
      m.hang_up("E001");
      m.on_request(config, Request(10, "E003", 0x3, MakeCall(Num(1))));
      m.on_request(config, Request(1, "E002", 0x2, {0, 0, 0, 0}));
      if (held) m.on_request(config, Request(9, "E003", 0x3));
    }
    if (setup) {
      // E002 sets a conference up from its call with E003 and dials aside.
      m.on_request(config, Request(18, "E002", 0x2, {0, 0, 0}));
      ASSERT_EQ(m.calls().size(), 1u) << "only E002's call aside";
    }
    if (k.port == "E004") m.on_request(config, Request(10, "E004", 0x4, MakeCall("")));
    if (k.port == "T001" || conference) {
      m.hang_up("E001");
      m.offer_from_outside(config, "T001", Num(1), "0311112222");
    }
    if (conference) {
      // E002 answers, calls E004 aside and joins both calls in a conference.
      m.on_request(config, Request(1, "E002", 0x2, {0, 0, 0, 0}));
      m.on_request(config, Request(19, "E002", 0x2, {0, 0, 0}));
      const std::string e004 = Num(3);
      Bytes dial = {static_cast<std::uint8_t>(e004.size())};
      dial.insert(dial.end(), e004.begin(), e004.end());
      m.on_request(config, Request(6, "E002", 0x5, dial));
      const std::uint16_t party = *pbx::parse_port("E004");
      m.on_request(config, Request(5, "E002", 0x2, {static_cast<std::uint8_t>(party & 0xFF), static_cast<std::uint8_t>(party >> 8)}));
      ASSERT_TRUE(m.calls().empty()) << "the conference holds both parties";
    }
    ASSERT_TRUE(m.take_answer() == std::nullopt);
    const std::size_t before = m.calls().size();
    if (k.refused) {
      pbx::CallModel telephone = m;
      EXPECT_TRUE(telephone.call_from_telephone(config, port, "0399998888").empty());
      EXPECT_EQ(telephone.calls().size(), before);
    }
    auto ev = m.on_request(config, Request(10, port, 0x9, MakeCall("0399998888")));
    auto answer = m.take_answer();
    EXPECT_EQ(answer.has_value(), k.refused);
    if (k.refused) {
      ASSERT_TRUE(answer.has_value());
      // Refused with the reason: the port is in a call.
      EXPECT_EQ(*answer, pbx::result_payload(Request(10, port, 0x9, MakeCall("0399998888")), 1, 5));
      EXPECT_TRUE(ev.empty());
      EXPECT_EQ(m.calls().size(), before);
    } else {
      EXPECT_FALSE(ev.empty());
      EXPECT_EQ(m.calls().size(), before + 1);
    }
  }
}

// A telephone in a call, ringing or talking, is not rung by a second caller,
// whether or not the caller's set is played: the caller hears busy (told
// only where its set is played) and is in that call alone until it drops.
// Rung beside its first call, on the key that call rang on, the second
// offering took the first call's place at the provider, and the first
// call's end found nothing to stop there.
TEST_F(CallModel, ATelephoneInACallIsNotRungByASecondCaller) {
  for (const bool progress : {false, true})
    for (const bool answered : {false, true}) {
      SCOPED_TRACE(std::string(progress ? "caller's set played, " : "caller's set not played, ") +
                   (answered ? "called party talking" : "called party ringing"));
      pbx::CallModelOptions o;
      o.caller_progress = progress;
      pbx::CallModel m(o);
      m.on_request(config, Request(10, "E001", 0x1, MakeCall(Num(1))));
      if (answered) m.on_request(config, Request(1, "E002", 0x2, {0, 0, 0, 0}));
      const std::vector<std::string> heard = Names(m.on_request(config, Request(10, "E003", 0x3, MakeCall(Num(1)))));
      EXPECT_FALSE(m.take_answer().has_value());
      for (const std::string& n : heard) EXPECT_NE(n.substr(3), "E002") << n;
      if (progress) {
        ASSERT_GE(heard.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(heard.end() - 2, heard.end()),
                  (std::vector<std::string>{"0B@E003", "0C@E003"}));
      } else {
        EXPECT_TRUE(heard.empty());
      }
      ASSERT_EQ(m.calls().size(), 2u);
      std::vector<pbx::Bytes> dropped;
      for (auto& e : m.on_request(config, Request(7, "E003", 0x3, {0, 0, 0, 0}))) dropped.push_back(e.payload);
      // The release names the party the caller's port was told of: none
      // where its set is not played.
      EXPECT_EQ(dropped, (std::vector<pbx::Bytes>{pbx::disconnect("E003", 0, "", progress ? "E002" : "")}));
      ASSERT_EQ(m.calls().size(), 1u);
      EXPECT_EQ(m.calls()[0].a, "E001");
      EXPECT_EQ(m.calls()[0].state, answered ? pbx::ModelCall::State::Connected : pbx::ModelCall::State::Ringing);
    }
}

// A trunk carries one call whether or not the model plays the callers'
// sets: a second make call on its line is refused, or the trunk would be in
// two calls with parties whose releases its line could not tell apart.
TEST_F(CallModel, ATrunkWithACallMakesNoOther) {
  struct Case {
    const char* what;
    bool progress;
    bool from_outside;  // the trunk's call came in, else its line made it
  } cases[] = {
      {"its own call ringing, callers' sets played", true, false},
      {"its own call ringing, callers' sets not played", false, false},
      {"a call from outside, callers' sets not played", false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModelOptions o;
    o.caller_progress = k.progress;
    pbx::CallModel m(o);
    if (k.from_outside) ASSERT_FALSE(m.offer_from_outside(config, "T001", Num(3), "0311112222").empty());
    else m.on_request(config, Request(10, "T001", 0x1, MakeCall(Num(3))));
    ASSERT_EQ(m.calls().size(), 1u);
    ASSERT_TRUE(m.take_answer() == std::nullopt);
    const Bytes second = Request(10, "T001", 0x2, MakeCall(Num(2)));
    EXPECT_TRUE(m.on_request(config, second).empty());
    const auto answer = m.take_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, pbx::result_payload(second, 1, 5));
    EXPECT_EQ(m.calls().size(), 1u);
  }
}

// An outside party that answers and later hangs up: the call goes on in the
// model until its release is sent, so its caller, told of it proceeding and
// talking all the while, starts no other call meanwhile (a second dial tone
// there leaves the progress that follows, which names no call, to the first
// call's entry). The far end's events are of that call alone: a caller that
// gave up first hears none of them. Without delays the call ends at once.
TEST_F(CallModel, AnOutsideCallThatTheFarEndEndsKeepsItsCallerUntilTheRelease) {
  struct Case {
    const char* what;
    int far_end_ms, release_ms;
  } cases[] = {{"answers later, hangs up later", 30, 20},
               {"answers at once, hangs up later", 0, 20},
               {"answers and hangs up at once", 0, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModelOptions o;
    o.caller_progress = true;
    o.far_end = pbx::FarEnd::Releases;
    o.far_end_delay = std::chrono::milliseconds(k.far_end_ms);
    o.release_delay = std::chrono::milliseconds(k.release_ms);
    pbx::CallModel m(o);
    auto ev = m.on_request(config, Request(10, "E001", 0x1, MakeCall("0311112222")));
    ASSERT_TRUE(m.take_answer() == std::nullopt);
    const bool later = k.far_end_ms + k.release_ms > 0;
    ASSERT_EQ(m.calls().size(), later ? 1u : 0u);
    // Every event of the far end names the call; the last release ends it.
    int id = 0;
    std::size_t ends = 0;
    for (const auto& e : ev) {
      if (e.payload[1] == 0x0D || e.payload[1] == 0x29 || e.payload[1] == 0x1A) {
        EXPECT_NE(e.call, 0) << Names({e})[0];
        id = e.call;
      }
      ends += e.ends_call ? 1 : 0;
    }
    EXPECT_EQ(ends, later ? 1u : 0u);
    if (later) {
      EXPECT_TRUE(ev.back().ends_call);
      EXPECT_TRUE(m.has_call(id));
    }
    // A second make call meanwhile is refused.
    auto second = m.on_request(config, Request(10, "E001", 0x2, MakeCall(Num(1))));
    EXPECT_EQ(m.take_answer().has_value(), later);
    EXPECT_EQ(second.empty(), later);
    if (!later) continue;
    // Once the release is sent the port is free again.
    m.end_call(id);
    EXPECT_TRUE(m.calls().empty());
    EXPECT_FALSE(m.on_request(config, Request(10, "E001", 0x3, MakeCall(Num(1)))).empty());
    EXPECT_TRUE(m.take_answer() == std::nullopt);
    // A caller that gives up before the far end answers or hangs up ends the
    // call: the far end's events still due are of a call that has ended.
    pbx::CallModel g(o);
    auto gev = g.on_request(config, Request(10, "E002", 0x4, MakeCall("0322223333")));
    g.on_request(config, Request(7, "E002", 0x4, {0, 0, 0, 0}));
    for (const auto& e : gev) {
      if (e.delay.count() > 0) {
        EXPECT_TRUE(e.call != 0 && !g.has_call(e.call)) << Names({e})[0];
      }
    }
  }
}

// A telephone answers a call ringing there only while it has no other call
// active, and takes a held call back only while no other call of it rings
// out or talks: else it is refused (its answer fails, nothing changes), as a
// make call there is. Accepted, the port had two active calls, and the
// progress of one, naming no call, reached the other's entry at the
// provider. A port whose other calls are held takes it.
// An answer at a telephone where nothing rings any more (its caller gave
// up while the request waited behind others) is refused: reported done, it told TAPI a call was answered that
// had ended, and nothing at the PBX changed.
TEST_F(CallModel, AnAnswerWhereNothingRingsIsRefused) {
  struct Case {
    const char* what;
    const char* ended_by;  // "" the call still rings
    bool refused;
  } cases[] = {
      {"still ringing", "", false},
      {"its caller hung up", "caller", true},
      {"nothing ever rang", "never", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModelOptions o;
    o.caller_progress = true;
    pbx::CallModel m(o);
    const std::string by = k.ended_by;
    if (by != "never") m.on_request(config, Request(10, "E003", 0x3, MakeCall(Num(0))));
    if (by == "caller") m.hang_up("E003");
    ASSERT_TRUE(m.take_answer() == std::nullopt);
    const std::size_t before = m.calls().size();
    auto ev = m.on_request(config, Request(1, "E001", 0x6, {0, 0, 0, 0}));
    auto answer = m.take_answer();
    EXPECT_EQ(answer.has_value(), k.refused);
    if (answer) {
      EXPECT_EQ((*answer)[8], 1) << "result";
    }
    EXPECT_EQ(ev.empty(), k.refused);
    if (k.refused) {
      EXPECT_EQ(m.calls().size(), before);
    }
  }
}

TEST_F(CallModel, AnAnswerOrUnholdAtAnEngagedPortIsRefused) {
  struct Case {
    const char* what;
    std::uint8_t func;     // unhold or answer at E001
    const char* aside;     // E001's other call: "" none
    bool refused;
  } cases[] = {
      {"unhold, nothing else", 22, "", false},
      {"unhold while ringing out", 22, "ringing out", true},
      {"unhold while another call is held too", 22, "held", false},
      {"unhold while the transfer's consultation is at dial tone", 22, "consultation", true},
      {"answer, nothing else", 1, "", false},
      {"answer while at dial tone", 1, "dial tone", true},
      {"answer while ringing out", 1, "ringing out", true},
      // Its call parked by the far party, the port waits in the slot, in
      // that call still. Answered, the call that rang there before talked
      // beside it, and the dial tone of a transfer set up from it then left
      // two calls active at the port: the consultation's dialling and
      // special information, naming no call, went to the parked one, and
      // the consultation stayed at dial tone for good (soak phone-advanced,
      // seed 1).
      {"answer while waiting in a park slot", 1, "parked", true},
      {"unhold while waiting in a park slot", 22, "parked", true},
  };
  auto dial = [&](const std::string& n) {
    Bytes mc = {0, static_cast<std::uint8_t>(n.size())};
    mc.insert(mc.end(), n.begin(), n.end());
    mc.insert(mc.end(), {0, 0, 0});
    return mc;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModelOptions o;
    o.caller_progress = true;
    pbx::CallModel m(o);
    const std::string aside = k.aside;
    if (k.func == 22) {
      // E001 talks with E002 and holds the call, or puts it aside for a
      // transfer and hears dial tone for the consultation.
      m.on_request(config, Request(10, "E001", 0x1, dial(Num(1))));
      m.on_request(config, Request(1, "E002", 0x2, {0, 0, 0, 0}));
      m.on_request(config, Request(aside == "consultation" ? 19 : 9, "E001", 0x1));
    } else {
      // E003's call rings at E001.
      m.on_request(config, Request(10, "E003", 0x3, dial(Num(0))));
    }
    if (aside == "dial tone") m.on_request(config, Request(10, "E001", 0x5, dial("")));
    if (aside == "ringing out") m.on_request(config, Request(10, "E001", 0x5, dial(Num(3))));
    if (aside == "held") {
      m.on_request(config, Request(10, "E001", 0x5, dial(Num(2))));
      m.on_request(config, Request(1, "E003", 0x7, {0, 0, 0, 0}));
      m.on_request(config, Request(9, "E001", 0x5));
      ASSERT_EQ(m.calls().size(), 2u);
    }
    if (aside == "parked") {
      // E001 talks with E004, which parks the call.
      m.on_request(config, Request(10, "E001", 0x5, dial(Num(3))));
      m.on_request(config, Request(1, "E004", 0x4, {0, 0, 0, 0}));
      m.on_request(config, Request(11, "E004", 0x4, {1, 7}));
      ASSERT_EQ(m.parked_parties(), (std::vector<std::string>{"E001"}));
    }
    ASSERT_TRUE(m.take_answer() == std::nullopt);
    const std::vector<pbx::ModelCall> before = m.calls();
    Bytes params = k.func == 1 ? Bytes{0, 0, 0, 0} : Bytes{};
    auto ev = m.on_request(config, Request(k.func, "E001", k.func == 1 ? 0x6 : 0x1, params));
    auto answer = m.take_answer();
    EXPECT_EQ(answer.has_value(), k.refused);
    EXPECT_EQ(ev.empty(), k.refused);
    if (!k.refused) continue;
    ASSERT_EQ(m.calls().size(), before.size());
    for (std::size_t i = 0; i < before.size(); i++) EXPECT_EQ(m.calls()[i].state, before[i].state) << i;
  }
}

// A far end that is busy, refuses or cannot be reached releases the trunk a
// while later: the trunk carries the call until its release goes out, so no
// other call seizes it meanwhile (the late release would reach the trunk's
// new call, whose entry then never hears its own). Each release the far end
// sends later names a call the model still holds, the last one ends it, and
// once it is sent the trunk is free again.
TEST_F(CallModel, AFarEndsLateReleaseKeepsItsTrunkUntilItIsSent) {
  ASSERT_EQ(config.trunks.size(), 2u);
  struct Case {
    pbx::FarEnd far;
    bool progress;
  } cases[] = {{pbx::FarEnd::Busy, false},
               {pbx::FarEnd::Rejects, false},
               {pbx::FarEnd::Unavailable, false},
               {pbx::FarEnd::Unavailable, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << (int)k.far << (k.progress ? " with the caller's progress" : ""));
    pbx::CallModelOptions o;
    o.far_end = k.far;
    o.caller_progress = k.progress;
    o.far_end_delay = std::chrono::milliseconds(30);
    pbx::CallModel m(o);
    auto ev = m.on_request(config, Request(10, "E001", 0x1, MakeCall("0311112222")));
    int ends = 0;
    std::size_t released = 0;
    for (const auto& e : ev) {
      if (e.delay.count() == 0 || e.payload[1] != 0x1A) continue;
      ++released;
      EXPECT_TRUE(e.call != 0 && m.has_call(e.call)) << Names({e})[0];
      if (e.ends_call) ends = e.call;
    }
    ASSERT_GE(released, 1u);
    ASSERT_NE(ends, 0);
    EXPECT_TRUE(ev.back().ends_call);
    // Meanwhile another outside call goes out on the other trunk.
    auto second = m.on_request(config, Request(10, "E002", 0x2, MakeCall("0322223333")));
    const std::vector<std::string> names = Names(second);
    EXPECT_NE(std::find(names.begin(), names.end(), "07@T002"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "07@T001"), names.end());
    EXPECT_TRUE(m.offer_from_outside(config, "T001", config.extensions[2].number, "0399998888").empty());
    // Once the release is sent, T001 takes calls again.
    m.end_call(ends);
    EXPECT_FALSE(m.offer_from_outside(config, "T001", config.extensions[2].number, "0399998888").empty());
  }
}

// A caller that gives up while its outside far end has yet to answer, be
// busy, refuse or be unreachable hears nothing of it later: whatever the far
// end does is of a call that has ended. A late busy reached the port's next
// call instead (answered meanwhile, it showed busy with the trunk as its far
// party), and that call's own release, naming its party, found it no more.
TEST_F(CallModel, ACallerThatGaveUpHearsNothingMoreOfItsFarEnd) {
  for (pbx::FarEnd far : {pbx::FarEnd::Answers, pbx::FarEnd::Busy, pbx::FarEnd::Rejects, pbx::FarEnd::Unavailable,
                          pbx::FarEnd::Releases}) {
    SCOPED_TRACE(testing::Message() << "far end " << (int)far);
    pbx::CallModelOptions o;
    o.far_end = far;
    o.caller_progress = true;
    o.far_end_delay = std::chrono::milliseconds(30);
    o.release_delay = std::chrono::milliseconds(20);
    pbx::CallModel m(o);
    auto ev = m.on_request(config, Request(10, "E001", 0x1, MakeCall("0311112222")));
    ASSERT_TRUE(m.take_answer() == std::nullopt);
    m.on_request(config, Request(7, "E001", 0x1, {0, 0, 0, 0}));
    std::size_t later = 0;
    for (const auto& e : ev) {
      if (e.delay.count() == 0 || pbx::port_name(pbx::get_u16(e.payload, 2)) != "E001") continue;
      ++later;
      EXPECT_TRUE(e.call != 0 && !m.has_call(e.call)) << Names({e})[0];
    }
    EXPECT_GE(later, 1u);
  }
}

// A caller whose outside party cannot be reached is released naming the
// party its port was told of by then: the trunk (seizure, proceeding) until
// the special information goes out, nobody after it, whatever the drop
// names or whether the caller hangs up at its telephone. A drop the
// provider built before the special information reached it names the
// trunk, yet its release comes behind that information, which took the
// trunk from the entry: named so, it found no call and left one (a soak's
// seed 5, SPECIALINFO).
TEST_F(CallModel, AnUnreachableCallersReleaseNamesThePartyItsPortKnowsWhenItGoesOut) {
  const std::uint16_t t1 = *pbx::parse_port("T001");
  const Bytes naming_trunk = {0, 2, static_cast<std::uint8_t>(t1 & 0xFF), static_cast<std::uint8_t>(t1 >> 8), 0, 0};
  struct Case {
    bool told;       // the special information was sent before the release
    bool hang_up;    // at the telephone, else a drop naming the trunk
    std::string far;  // the party the release names
  } cases[] = {{false, false, "T001"}, {false, true, "T001"}, {true, false, ""}, {true, true, ""}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << (k.told ? "after" : "before") << " the special information, "
                                    << (k.hang_up ? "hang-up" : "drop"));
    pbx::CallModelOptions o;
    o.far_end = pbx::FarEnd::Unavailable;
    o.caller_progress = true;
    o.far_end_delay = std::chrono::milliseconds(30);
    pbx::CallModel m(o);
    auto ev = m.on_request(config, Request(10, "E001", 0x1, MakeCall("0311112222")));
    auto info = std::find_if(ev.begin(), ev.end(), [](const pbx::TimedEvent& e) { return e.payload[1] == 0x26; });
    ASSERT_NE(info, ev.end());
    ASSERT_TRUE(info->heard.has_value());
    if (k.told) m.told(info->call, *info->heard);
    std::vector<pbx::Bytes> got;
    if (k.hang_up) got = m.hang_up("E001");
    else
      for (auto& e : m.on_request(config, Request(7, "E001", 0x1, naming_trunk))) got.push_back(e.payload);
    EXPECT_EQ(got, (std::vector<pbx::Bytes>{pbx::disconnect("E001", 0, "", k.far)}));
  }
}

// An outside call takes the trunk the options name while it is free, else
// the first free one; with every trunk in use nothing goes out. The caller's
// drop releases the trunk too (the other party first), which is then free.
TEST_F(CallModel, OutsideCallsTakeAFreeTrunk) {
  ASSERT_EQ(config.trunks.size(), 2u);
  pbx::CallModelOptions o;
  o.far_end = pbx::FarEnd::Answers;
  o.trunk = 2;
  pbx::CallModel m(o);
  auto first = [](const std::vector<pbx::TimedEvent>& ev) { return ev.empty() ? "" : Names(ev)[0]; };
  EXPECT_EQ(first(m.on_request(config, Request(10, "E001", 0x1, MakeCall("0311112222")))), "07@T002");
  EXPECT_EQ(first(m.on_request(config, Request(10, "E002", 0x2, MakeCall("0322223333")))), "07@T001");
  EXPECT_TRUE(m.on_request(config, Request(10, "E003", 0x3, MakeCall("0333334444"))).empty());
  EXPECT_EQ(m.calls().size(), 2u);
  EXPECT_EQ(Names(m.on_request(config, Request(7, "E001", 0x1, {0, 0, 0, 0}))),
            (std::vector<std::string>{"29@E001", "1A@T002", "1A@E001"}));
  EXPECT_EQ(first(m.on_request(config, Request(10, "E003", 0x4, MakeCall("0333334444")))), "07@T002");
  // A line reset takes E003 away from its call: the trunk is released, and
  // E003 hears its call end as well.
  EXPECT_EQ(Names(m.on_request(config, Request(27, "E003", 0x4))), (std::vector<std::string>{"1A@T002", "1A@E003"}));
  // With the caller's progress on, a trunk the PBX cannot reach past is
  // released with the special information.
  pbx::CallModelOptions u;
  u.far_end = pbx::FarEnd::Unavailable;
  u.caller_progress = true;
  pbx::CallModel n(u);
  auto ev = n.on_request(config, Request(10, "E001", 0x5, MakeCall("0311112222")));
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().payload, pbx::disconnect("T001", 0, "", "E001"));
  // The caller hears it until it hangs up; the trunk is free again.
  ASSERT_EQ(n.calls().size(), 1u);
  EXPECT_EQ(n.calls()[0].a, "E001");
  EXPECT_EQ(n.calls()[0].state, pbx::ModelCall::State::Refused);
  EXPECT_TRUE(n.calls()[0].b.empty());
}

}  // namespace

// A call released while it is held ends at the port told of the hold (by a
// hold, or by the setup of a transfer) with "DH", not "DC": a trunk's held
// call is found only by that, so a "DC" left it held for good. The other
// party hears the usual release, and so does the holder once it has taken
// the call back. A line reset at the other party releases the holder so too
// (and the reset port hears its own release, as a drop of its own).
TEST_F(CallModel, AHeldCallReleasedEndsAtItsHolderWithDisconnectHold) {
  const std::uint8_t kHold = 9, kSetupTransfer = 19, kLineReset = 27;
  auto drop_at_trunk = [&](pbx::CallModel& m) {
    std::vector<pbx::Bytes> r;
    for (auto& e : m.on_request(config, Request(7, "T001", 0x7, {0, 0, 0, 0}))) r.push_back(e.payload);
    return r;
  };
  auto reset_extension = [&](pbx::CallModel& m) {
    std::vector<pbx::Bytes> r;
    for (auto& e : m.on_request(config, Request(kLineReset, "E002", 0x2))) r.push_back(e.payload);
    return r;
  };
  struct Case {
    std::string what;
    std::uint8_t hold;
    std::function<std::vector<pbx::Bytes>(pbx::CallModel&)> release;
    bool unheld;
    std::vector<pbx::Bytes> want;
  } cases[] = {
      {"the outside party hangs up", kHold, [](pbx::CallModel& m) { return m.hang_up("T001"); }, false,
       {pbx::disconnect("E002", 0, "", "T001"), pbx::held_released("T001", 0, "", "E002")}},
      {"the extension hangs up", kHold, [](pbx::CallModel& m) { return m.hang_up("E002"); }, false,
       {pbx::held_released("T001", 0, "", "E002"), pbx::disconnect("E002", 0, "", "T001")}},
      {"the trunk's call is dropped", kHold, drop_at_trunk, false,
       {pbx::disconnect("E002", 0, "", "T001"), pbx::held_released("T001", 0, "", "E002")}},
      {"taken back, then the outside party hangs up", kHold, [](pbx::CallModel& m) { return m.hang_up("T001"); }, true,
       {pbx::disconnect("E002", 0, "", "T001"), pbx::disconnect("T001", 0, "", "E002")}},
      {"held for a transfer, the extension hangs up", kSetupTransfer, [](pbx::CallModel& m) { return m.hang_up("E002"); },
       false, {pbx::held_released("T001", 0, "", "E002"), pbx::disconnect("E002", 0, "", "T001")}},
      {"held for a transfer, the outside party hangs up", kSetupTransfer,
       [](pbx::CallModel& m) { return m.hang_up("T001"); }, false,
       {pbx::disconnect("E002", 0, "", "T001"), pbx::held_released("T001", 0, "", "E002")}},
      {"the extension's line is reset", kHold, reset_extension, false,
       {pbx::held_released("T001", 0, "", "E002"), pbx::disconnect("E002", 0, "", "T001")}},
      {"held for a transfer, the extension's line is reset", kSetupTransfer, reset_extension, false,
       {pbx::held_released("T001", 0, "", "E002"), pbx::disconnect("E002", 0, "", "T001")}},
      {"taken back, then the extension's line is reset", kHold, reset_extension, true,
       {pbx::disconnect("T001", 0, "", "E002"), pbx::disconnect("E002", 0, "", "T001")}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModelOptions o;
    o.caller_progress = true;
    pbx::CallModel m(o);
    ASSERT_FALSE(m.offer_from_outside(config, "T001", Num(1), "0311112222").empty());
    m.on_request(config, Request(1, "E002", 0x2, {0, 0, 0, 0}));
    EXPECT_EQ(Names(m.on_request(config, Request(k.hold, "T001", 0x7))),
              k.hold == kHold ? (std::vector<std::string>{"10@T001"}) : (std::vector<std::string>{"17@T001", "07@T001"}));
    if (k.unheld) m.on_request(config, Request(22, "T001", 0x7));
    EXPECT_EQ(k.release(m), k.want);
    // Only the consultation call the transfer's setup began is left.
    EXPECT_EQ(m.calls().size(), k.hold == kHold ? 0u : 1u);
  }
}

// A port told of its hold (by a hold, or by the setup of a transfer) hears
// the connect when it takes the call back, also once the model no longer
// plays the caller's set: a port left believing it holds the call would
// wait for the held-party release, while the call, talking again at the
// PBX, ends with a plain one.
TEST_F(CallModel, APortToldOfItsHoldHearsTheCallTakenBack) {
  const std::uint8_t kHold = 9, kSetupTransfer = 19, kSwapHold = 20, kUnhold = 22;
  const std::vector<std::string> connect_at_trunk{"0D@T001", "0E@T001", "0F@T001"};
  struct Case {
    std::string what;
    std::uint8_t hold, back;
    bool progress_after;
  } cases[] = {
      {"held, taken back", kHold, kUnhold, true},
      {"held, taken back with the caller's set no longer played", kHold, kUnhold, false},
      {"held, swapped back with the caller's set no longer played", kHold, kSwapHold, false},
      {"held for a transfer, taken back with the caller's set no longer played", kSetupTransfer, kUnhold, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModelOptions o;
    o.caller_progress = true;
    pbx::CallModel m(o);
    ASSERT_FALSE(m.offer_from_outside(config, "T001", Num(1), "0311112222").empty());
    m.on_request(config, Request(1, "E002", 0x2, {0, 0, 0, 0}));
    ASSERT_FALSE(m.on_request(config, Request(k.hold, "T001", 0x7)).empty());
    if (k.hold == kSetupTransfer) m.on_request(config, Request(7, "T001", 0x8, {0, 0, 0, 0}));  // the consultation
    o.caller_progress = k.progress_after;
    m.set_options(o);
    auto back = m.on_request(config, Request(k.back, "T001", 0x7));
    // A swap hold with no talking call takes the held call back alone.
    EXPECT_EQ(Names(back), connect_at_trunk);
    // Talking again: the release at the trunk is the plain one.
    std::vector<pbx::Bytes> released;
    for (auto& e : m.on_request(config, Request(7, "T001", 0x7, {0, 0, 0, 0}))) released.push_back(e.payload);
    EXPECT_EQ(released, (std::vector<pbx::Bytes>{pbx::disconnect("E002", 0, "", "T001"), pbx::disconnect("T001", 0, "", "E002")}));
    EXPECT_TRUE(m.calls().empty());
  }
}

// Both parties may hold one call, each on its own set: the call is aside at
// each holder until that holder takes it back, and each holder hears its end
// as the release of a held call. The model kept one holder, the last: the
// first was then told a plain release, which ends no held call, and a trunk
// whose far party had held the call too stayed ONHOLD after every line
// closed; or the last holder's unhold made the call talk for both, and the
// first holder's own unhold was refused from then on (seeds 4, 7, 13).
TEST_F(CallModel, ACallBothPartiesHoldIsAsideAtEachUntilItTakesItBack) {
  const std::uint8_t kHold = 9, kDrop = 7, kUnhold = 22;
  auto payloads = [](const std::vector<pbx::TimedEvent>& ev) {
    std::vector<Bytes> r;
    for (const auto& e : ev) r.push_back(e.payload);
    return r;
  };
  pbx::ConnectParts back;  // the trunk talks again on its call
  back.port = "T001";
  back.other = "E002";
  pbx::put_u32(back.handle, 0x7);
  struct Case {
    std::string what;
    std::string first, second;  // the holders, in order
    std::vector<std::pair<std::string, std::uint8_t>> then;  // requests after both holds
    std::vector<Bytes> last;  // the events of the last of them
  } cases[] = {
      {"the extension, holding it second, drops it",
       "T001", "E002", {{"E002", kDrop}},
       {pbx::held_released("T001", 0, "", "E002"), pbx::held_released("E002", 0, "", "T001")}},
      {"the trunk, holding it second, drops it",
       "E002", "T001", {{"T001", kDrop}},
       {pbx::held_released("E002", 0, "", "T001"), pbx::held_released("T001", 0, "", "E002")}},
      {"the extension takes it back, then the trunk does",
       "T001", "E002", {{"E002", kUnhold}, {"T001", kUnhold}}, pbx::connect(back)},
      {"the trunk takes it back, then the extension, still holding it, drops it",
       "E002", "T001", {{"T001", kUnhold}, {"E002", kDrop}},
       {pbx::disconnect("T001", 0, "", "E002"), pbx::held_released("E002", 0, "", "T001")}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModelOptions o;
    o.caller_progress = true;
    pbx::CallModel m(o);
    ASSERT_FALSE(m.offer_from_outside(config, "T001", Num(1), "0311112222").empty());
    m.on_request(config, Request(1, "E002", 0x2, {0, 0, 0, 0}));
    auto handle = [](const std::string& port) { return port == "T001" ? 0x7u : 0x2u; };
    for (const std::string& holder : {k.first, k.second})
      EXPECT_EQ(Names(m.on_request(config, Request(kHold, holder, handle(holder)))),
                (std::vector<std::string>{"10@" + holder}));
    std::vector<Bytes> got;
    for (const auto& [port, func] : k.then) {
      const Bytes q = Request(func, port, handle(port), func == kDrop ? Bytes{0, 0, 0, 0} : Bytes{});
      got = payloads(m.on_request(config, q));
      // Each takes its own hold back: nothing refuses it.
      EXPECT_EQ(m.take_answer(), std::nullopt) << port;
    }
    EXPECT_EQ(got, k.last);
    // Taken back by both, the call talks again; dropped, it is gone.
    const bool dropped = k.then.back().second == kDrop;
    ASSERT_EQ(m.calls().size(), dropped ? 0u : 1u);
    for (const pbx::ModelCall& c : m.calls()) EXPECT_EQ(c.state, pbx::ModelCall::State::Connected);
  }
}

// A far party that holds its call (a trunk told "OH") keeps it aside when
// the port it talks to joins that call to another in a transfer or a
// conference: told nothing of the join, its set still shows the call held,
// and only the release of a held call ends it there. Told a connect (the
// new party answered), it talks, and a plain release ends it. The joined
// call and the conference kept no holder: the trunk heard a plain release,
// which ends no held call, and its call stayed ONHOLD after every line
// closed.
TEST_F(CallModel, AFarPartyHoldingACallJoinedElsewhereKeepsItAside) {
  const std::uint8_t kAnswer = 1, kDrop = 7, kTransfer = 4, kConference = 5, kRemove = 15;
  auto at_trunk = [](const std::vector<Bytes>& frames) {
    std::vector<Bytes> r;
    for (const Bytes& f : frames)
      if (pbx::port_name(pbx::get_u16(f, 2)) == "T001") r.push_back(f);
    return r;
  };
  auto payloads = [](const std::vector<pbx::TimedEvent>& ev) {
    std::vector<Bytes> r;
    for (const auto& e : ev) r.push_back(e.payload);
    return r;
  };
  const Bytes held_end = pbx::held_released("T001", 0, "", "E002");
  struct Case {
    std::string what;
    std::uint8_t complete;
    bool answered;  // E004 answered the consultation before the completion
    std::function<std::vector<Bytes>(pbx::CallModel&)> end;
    std::vector<Bytes> want;  // what the trunk hears of the end
  } cases[] = {
      {"transferred while E004 rings, E004 refuses", kTransfer, false,
       [&](pbx::CallModel& m) { return payloads(m.on_request(config, Request(kDrop, "E004", 0, {0, 0, 0, 0}))); },
       {held_end}},
      // As the provider drops it: by E004's own handle, naming the party the
      // call was offered from. Matched against the caller instead, the drop
      // ended nothing and the call rang on.
      {"transferred while E004 rings, E004 refuses naming E002", kTransfer, false,
       [&](pbx::CallModel& m) {
         Bytes named = {0, 2};
         for (std::uint8_t b : PortBytes("E002")) named.push_back(b);
         named.insert(named.end(), {0, 0});
         return payloads(m.on_request(config, Request(kDrop, "E004", 0x4, named)));
       },
       {held_end}},
      {"transferred while E004 rings, the outside party hangs up", kTransfer, false,
       [](pbx::CallModel& m) { return m.hang_up("T001"); }, {held_end}},
      {"transferred while E004 rings, E004 answers and hangs up", kTransfer, false,
       [&](pbx::CallModel& m) {
         EXPECT_EQ(Names(m.on_request(config, Request(kAnswer, "E004", 0x4, {0, 0, 0, 0}))).size(), 7u);
         return m.hang_up("E004");
       },
       {pbx::disconnect("T001", 0, "", "E004")}},
      {"transferred to E004 talking, E004 hangs up", kTransfer, true, [](pbx::CallModel& m) { return m.hang_up("E004"); },
       {pbx::disconnect("T001", 0, "", "E004")}},
      {"conferenced, the conference ends", kConference, true, [](pbx::CallModel& m) { return m.hang_up("E002"); },
       {held_end}},
      {"conferenced, removed from the conference", kConference, true,
       [&](pbx::CallModel& m) { return payloads(m.on_request(config, Request(kRemove, "E002", 0x2, PortBytes("T001")))); },
       {held_end}},
      {"conferenced, the outside party hangs up", kConference, true, [](pbx::CallModel& m) { return m.hang_up("T001"); },
       {held_end}},
  };
  if (config.conference.empty()) config.conference.resize(1);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModelOptions o;
    o.caller_progress = true;
    pbx::CallModel m(o);
    // The trunk holds the call at its end as well.
    ASSERT_NO_FATAL_FAILURE(JoinOutsideCallAtE004(m, k.complete, true, k.answered));
    EXPECT_EQ(at_trunk(k.end(m)), k.want);
  }
}

// A call transferred to a party while it rang is known there by the party
// that transferred it. When the ringing stops because another set takes the
// call (a pickup, with call-back or not) or the party sends it on (a
// redirect), the stop names that party. Named by the caller, it finds the
// call only while no other call rings on that key (a redirect can make two
// ring there): else it stops the other, and the port's entry stays
// OFFERING with every later answer at it failed (a soak's seed 11 left
// such an entry, which this may explain).
TEST_F(CallModel, ACallTransferredWhileItRangStopsRingingNamingThePartyThatTransferredIt) {
  const std::uint8_t kTransfer = 4, kPickup = 12, kRedirect = 14;
  auto text = [](const std::string& s) {
    Bytes b = {static_cast<std::uint8_t>(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
  };
  auto at_e004 = [](const std::vector<pbx::TimedEvent>& ev) {
    std::vector<Bytes> r;
    for (const auto& e : ev)
      if (pbx::port_name(pbx::get_u16(e.payload, 2)) == "E004") r.push_back(e.payload);
    return r;
  };
  struct Case {
    std::string what;
    std::function<std::vector<pbx::TimedEvent>(pbx::CallModel&)> stop;
  } cases[] = {
      {"picked up at E003",
       [&](pbx::CallModel& m) {
         Bytes p = text(Num(3));
         p.insert(p.end(), {0, 0});
         return m.on_request(config, Request(kPickup, "E003", 0x3, p));
       }},
      {"picked up with call-back at E003",
       [&](pbx::CallModel& m) {
         Bytes p = {0};
         Bytes n = text(Num(3));
         p.insert(p.end(), n.begin(), n.end());
         p.push_back(0);
         return m.on_request(config, Request('@', "E003", 0x3, p));
       }},
      {"redirected by E004 to E001",
       [&](pbx::CallModel& m) {
         Bytes p = {0, 2};
         for (std::uint8_t b : PortBytes("E002")) p.push_back(b);
         Bytes n = text(Num(0));
         p.insert(p.end(), n.begin(), n.end());
         return m.on_request(config, Request(kRedirect, "E004", 0x4, p));
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModelOptions o;
    o.caller_progress = true;
    pbx::CallModel m(o);
    ASSERT_NO_FATAL_FAILURE(JoinOutsideCallAtE004(m, kTransfer, false, false));
    auto heard = at_e004(k.stop(m));
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard[0], pbx::stop_offer("E004", 0, "", "E002", '1'));
  }
}

// A hold puts on hold the call its request names, not the port's first call:
// a call that only rings at the port, or one the port already holds, took
// the hold and its "OH", which named that call's party; the port's entry of
// that party was then held while the call the hold named stayed talking.
TEST_F(CallModel, AHoldHoldsTheCallItsRequestNames) {
  const std::uint8_t kAnswer = 1, kHold = 9;
  struct Case {
    std::string what;
    bool first_held;  // the port's first call is one it holds, else one ringing there
  } cases[] = {{"a call rings at the port", false}, {"the port holds a call already", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModelOptions o;
    o.caller_progress = true;
    pbx::CallModel m(o);
    // E001's call to E003 comes first.
    m.on_request(config, Request(10, "E001", 0x1, MakeCall(Num(2))));
    if (k.first_held) {
      m.on_request(config, Request(kAnswer, "E003", 0x31, {0, 0, 0, 0}));
      ASSERT_EQ(Names(m.on_request(config, Request(kHold, "E003", 0x31))), (std::vector<std::string>{"10@E003"}));
    }
    // E003 talks to E002 on a call of its own, and holds that one.
    ASSERT_FALSE(m.on_request(config, Request(10, "E003", 0x32, MakeCall(Num(1)))).empty());
    m.on_request(config, Request(kAnswer, "E002", 0x21, {0, 0, 0, 0}));
    auto held = m.on_request(config, Request(kHold, "E003", 0x32));
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].payload, pbx::on_hold("E003", 0, "", "E002", 1));
    for (const pbx::ModelCall& c : m.calls()) {
      const bool with_e002 = c.a == "E003" && c.b == "E002";
      EXPECT_EQ(c.state, with_e002 || k.first_held ? pbx::ModelCall::State::Held : pbx::ModelCall::State::Ringing)
          << c.a << "-" << c.b;
    }
  }
}

// A hold at a port with no call to put on hold (nothing there, a call that
// only rings there, the call it holds already under another handle) is
// refused, as a telephone would refuse it: answered as done with no event,
// it let the provider hold a call the PBX never held, and that call's later
// progress went to it.
TEST_F(CallModel, AHoldFindingNoCallOfThePortIsRefused) {
  const std::uint8_t kAnswer = 1, kHold = 9;
  struct Case {
    const char* what;
    std::function<void(pbx::CallModel&)> before;  // what goes on at E001 first
  } cases[] = {
      {"no call at the port", [](pbx::CallModel&) {}},
      {"a call rings at the port",
       [&](pbx::CallModel& m) { m.on_request(config, Request(10, "E002", 0x21, MakeCall(Num(0)))); }},
      {"the port's only call is held by it already",
       [&](pbx::CallModel& m) {
         m.on_request(config, Request(10, "E001", 0x11, MakeCall(Num(1))));
         m.on_request(config, Request(kAnswer, "E002", 0x21, {0, 0, 0, 0}));
         m.on_request(config, Request(kHold, "E001", 0x11));
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    WithAndWithoutProgress([&](pbx::CallModel& m) {
      k.before(m);
      ASSERT_EQ(m.take_answer(), std::nullopt);
      const std::vector<pbx::ModelCall> before = m.calls();
      const Bytes hold = Request(kHold, "E001", 0x99);
      EXPECT_TRUE(m.on_request(config, hold).empty());
      EXPECT_EQ(m.take_answer(), std::optional<Bytes>(pbx::result_payload(hold, 1, 0)));
      ASSERT_EQ(m.calls().size(), before.size());
      for (std::size_t i = 0; i < before.size(); i++) EXPECT_EQ(m.calls()[i].state, before[i].state) << i;
    });
  }
}

// A hold whose handle names no call of the port (one the port parked, one
// the PBX never had) holds no call the port knows by another handle: the
// port's talking call took that hold, and its "OH", naming no call, held
// the port's other call at the provider. An outside call held so before its
// far end answered was then connected at the port while the PBX kept it
// held, and the release of a held call that ended it later found nothing
// held there: its entry outlived every line (soak phone-advanced, seed 1).
TEST_F(CallModel, AHoldNamingNoCallOfThePortHoldsNoCallKnownByAnotherHandle) {
  const std::uint8_t kAnswer = 1, kDrop = 7, kHold = 9, kPark = 11;
  struct Case {
    const char* what;
    bool outside;  // E001 talks to an outside party whose answer is still on its way, else with E002
    std::uint32_t handle;  // the hold's at E001
  } cases[] = {
      {"a call the port parked, an extension talking", false, 0x12},
      {"no call, an extension talking", false, 0x99},
      {"a call the port parked, an outside call not yet answered", true, 0x12},
      {"no call, an outside call not yet answered", true, 0x99},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    WithAndWithoutProgress([&](pbx::CallModel& m) {
      pbx::CallModelOptions o = m.options();
      o.far_end = pbx::FarEnd::Releases;
      o.far_end_delay = std::chrono::milliseconds(30);
      o.release_delay = std::chrono::milliseconds(500);
      m.set_options(o);
      // E001 parks its call with E003, then calls again.
      m.on_request(config, Request(10, "E001", 0x12, MakeCall(Num(2))));
      m.on_request(config, Request(kAnswer, "E003", 0x31, {0, 0, 0, 0}));
      m.on_request(config, Request(kPark, "E001", 0x12, {1, 7}));
      ASSERT_EQ(m.take_answer(), std::nullopt);
      ASSERT_EQ(m.parked_parties(), (std::vector<std::string>{"E003"}));
      ASSERT_FALSE(m.on_request(config, Request(10, "E001", 0x11, MakeCall(k.outside ? "0312345678" : Num(1)))).empty());
      if (!k.outside) m.on_request(config, Request(kAnswer, "E002", 0x21, {0, 0, 0, 0}));
      ASSERT_EQ(m.take_answer(), std::nullopt);
      ASSERT_EQ(m.calls().size(), 1u);
      const pbx::ModelCall before = m.calls()[0];
      const Bytes hold = Request(kHold, "E001", k.handle);
      EXPECT_TRUE(m.on_request(config, hold).empty());
      EXPECT_EQ(m.take_answer(), std::optional<Bytes>(pbx::result_payload(hold, 1, 0)));
      ASSERT_EQ(m.calls().size(), 1u);
      EXPECT_EQ(m.calls()[0].state, before.state);
      EXPECT_EQ(m.calls()[0].held_by, before.held_by);
      // The call goes on under its own handle: its drop ends it.
      m.on_request(config, Request(kDrop, "E001", 0x11, {0, 0, 0, 0}));
      EXPECT_TRUE(m.calls().empty());
    });
  }
}

// An answer connects the ringing call of the party its request names: with
// two calls ringing at the port, the first to ring was connected whichever
// was answered, and the one answered rang on at the PBX while the provider
// took it as talking; its entry outlived it, and the other caller's call
// ended as if it had never been answered.
TEST_F(CallModel, AnAnswerConnectsTheCallOfThePartyItNames) {
  pbx::CallModel m;
  m.on_request(config, Request(10, "E002", 0x2, MakeCall(Num(0))));
  // E003's call rings at E004, which sends it on to E001: both ring there.
  m.on_request(config, Request(10, "E003", 0x3, MakeCall(Num(3))));
  const std::uint16_t e3 = *pbx::parse_port("E003");
  Bytes rd = {0, 2, static_cast<std::uint8_t>(e3 & 0xFF), static_cast<std::uint8_t>(e3 >> 8),
              static_cast<std::uint8_t>(Num(0).size())};
  for (char ch : Num(0)) rd.push_back(static_cast<std::uint8_t>(ch));
  m.on_request(config, Request(14, "E004", 0x4, rd));
  ASSERT_EQ(m.calls().size(), 2u);
  for (const pbx::ModelCall& c : m.calls()) ASSERT_EQ(c.b, "E001");
  auto ev = m.on_request(config, Request(1, "E001", 0x1, {0, 2, static_cast<std::uint8_t>(e3 & 0xFF),
                                                          static_cast<std::uint8_t>(e3 >> 8), 2, 0}));
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].payload, pbx::answer("E001", 0, "", "E003"));
  for (const pbx::ModelCall& c : m.calls())
    EXPECT_EQ(c.state, c.a == "E003" ? pbx::ModelCall::State::Connected : pbx::ModelCall::State::Ringing) << c.a;
  // An answer naming nobody takes the first call ringing there.
  ev = m.on_request(config, Request(1, "E001", 0x4, {0, 0, 0, 0}));
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].payload, pbx::answer("E001", 0, "", "E002"));
}

// An answer naming a party whose call stopped ringing (its caller gave up
// while the request waited) is refused: another call ringing there now is
// not the one the provider answered. Connected under the answered call's
// handle, it left the provider two entries with that party, and the one
// offered stayed CONNECTED after its release had ended the other (seed 1).
TEST_F(CallModel, AnAnswerNamingACallThatStoppedRingingTakesNoOther) {
  pbx::CallModelOptions o;
  o.caller_progress = true;
  pbx::CallModel m(o);
  m.on_request(config, Request(10, "E002", 0x2, MakeCall(Num(0))));
  m.hang_up("E002");
  m.on_request(config, Request(10, "E003", 0x3, MakeCall(Num(0))));
  ASSERT_TRUE(m.take_answer() == std::nullopt);
  const std::uint16_t e2 = *pbx::parse_port("E002");
  const Bytes an = Request(1, "E001", 0x1, {0, 2, static_cast<std::uint8_t>(e2 & 0xFF), static_cast<std::uint8_t>(e2 >> 8), 2, 0});
  EXPECT_TRUE(m.on_request(config, an).empty());
  EXPECT_EQ(m.take_answer(), std::optional<Bytes>(pbx::result_payload(an, 1, 0)));
  ASSERT_EQ(m.calls().size(), 1u);
  EXPECT_EQ(m.calls()[0].a, "E003");
  EXPECT_EQ(m.calls()[0].state, pbx::ModelCall::State::Ringing);
}

// An answer takes the call ringing on the key it names: the key the call
// rings on, or, a trunk's call at an extension, the extension's own line key
// for that trunk. E004 calls E001 and, at once, the virtual extension that
// E001 shows on its key 5: an answer on key 5 naming E004 connected the call
// ringing on key 0, which rang on at the provider for good (soak
// phone-advanced, seed 21).
TEST_F(CallModel, AnAnswerTakesOnlyTheCallRingingOnTheKeyItNames) {
  const std::string vext = pbx::port_name(config.virtual_port(0));
  ASSERT_EQ(config.extensions[0].keys.at(4).port, config.virtual_port(0));
  ASSERT_EQ(pbx::port_name(config.extensions[0].keys.at(1).port), "T001");
  ASSERT_EQ(pbx::port_name(config.extensions[0].keys.at(2).port), "T002");
  struct Case {
    const char* what;
    const char* caller;  // whose call rings at E001
    std::uint8_t key;    // the answer's key
    bool names;          // the answer names the caller
    bool taken;
  } cases[] = {
      {"the key it rings on", "E004", 0, true, true},
      {"the virtual extension's key", "E004", 5, true, false},
      {"the virtual extension's key, naming nobody", "E004", 5, false, false},
      {"a trunk's call on the trunk's line key", "T001", 2, true, true},
      {"a trunk's call on another trunk's line key", "T001", 3, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModel m;
    const std::string caller = k.caller;
    if (caller == "T001") {
      ASSERT_FALSE(m.offer_from_outside(config, "T001", Num(0), "0311112222").empty());
    } else {
      m.on_request(config, Request(10, caller, 0x4, MakeCall(Num(0))));
      m.on_request(config, Request(10, caller, 0x5, MakeCall(config.virtual_extensions[0].number)));
    }
    ASSERT_TRUE(m.take_answer() == std::nullopt);
    const Bytes party = PortBytes(caller);
    const Bytes an = Request(1, "E001", 0x1, k.names ? Bytes{k.key, 2, party[0], party[1], 2, 0} : Bytes{k.key, 0, 0, 0});
    const auto ev = m.on_request(config, an);
    EXPECT_EQ(ev.empty(), !k.taken);
    EXPECT_EQ(m.take_answer().has_value(), !k.taken);
    for (const pbx::ModelCall& c : m.calls()) {
      if (c.b != "E001") continue;
      EXPECT_EQ(c.state, k.taken ? pbx::ModelCall::State::Connected : pbx::ModelCall::State::Ringing);
      if (k.taken) {
        EXPECT_EQ(c.bkey, k.key);
      }
    }
  }
}

// A port that takes its held call back hears the connect name the call by
// its handle: a trunk's line finds an unnamed connect's call by what is
// active there, so with a consultation call at dial tone the connect made
// that call talk and left the held one held (the call is taken back once
// that consultation has gone). A swap hold takes the held call back as
// well: its port hears that connect behind the hold of the call it talked
// on, or its entry stays held while the call talks.
TEST_F(CallModel, ACallTakenBackIsNamedByItsHandle) {
  pbx::CallModelOptions o;
  o.caller_progress = true;
  auto connect_naming = [](const std::string& port, const std::string& other, std::uint32_t handle) {
    pbx::ConnectParts p;
    p.port = port;
    p.other = other;
    pbx::put_u32(p.handle, handle);
    return pbx::connect(p);
  };
  auto payloads = [](const std::vector<pbx::TimedEvent>& ev) {
    std::vector<Bytes> r;
    for (const auto& e : ev) r.push_back(e.payload);
    return r;
  };
  {
    SCOPED_TRACE("unhold at a trunk whose consultation call at dial tone was dropped");
    pbx::CallModel m(o);
    ASSERT_FALSE(m.offer_from_outside(config, "T001", Num(1), "0311112222").empty());
    m.on_request(config, Request(1, "E002", 0x2, {0, 0, 0, 0}));
    ASSERT_FALSE(m.on_request(config, Request(19, "T001", 0x7)).empty());
    ASSERT_FALSE(m.on_request(config, Request(7, "T001", 0x8, {0, 0, 0, 0})).empty());
    EXPECT_EQ(payloads(m.on_request(config, Request(22, "T001", 0x7))), connect_naming("T001", "E002", 0x7));
  }
  {
    SCOPED_TRACE("swap hold");
    pbx::CallModel m(o);
    m.on_request(config, Request(10, "E001", 0x11, MakeCall(Num(1))));
    m.on_request(config, Request(1, "E002", 0x21, {0, 0, 0, 0}));
    m.on_request(config, Request(9, "E001", 0x11));
    m.on_request(config, Request(10, "E001", 0x12, MakeCall(Num(2))));
    m.on_request(config, Request(1, "E003", 0x31, {0, 0, 0, 0}));
    std::vector<Bytes> want{pbx::on_hold("E001", 0, "", "E003", 1)};
    for (const Bytes& b : connect_naming("E001", "E002", 0x11)) want.push_back(b);
    EXPECT_EQ(payloads(m.on_request(config, Request(20, "E001", 0x12))), want);
    for (const pbx::ModelCall& c : m.calls())
      EXPECT_EQ(c.state, c.b == "E002" ? pbx::ModelCall::State::Connected : pbx::ModelCall::State::Held) << c.b;
  }
}

// The provider gives a call's handle again once it has let go of the call
// that had it; the PBX may still have that call (its end not yet reached the
// provider, or never sent). A handle names one call of a port: a make call
// under it is the call the handle names from then on, and a request naming
// the handle reaches that call, not the one the PBX still has: held or
// ended in the new call's place, the earlier call would leave the provider's
// entry following the wrong call at the PBX.
TEST_F(CallModel, AHandleGivenAgainNamesTheNewCallNotTheOneThePbxStillHasUnderIt) {
  const std::uint8_t kMakeCall = 10, kAnswer = 1, kDrop = 7, kHold = 9;
  struct Case {
    const char* what;
    bool caller_progress;
    bool old_held;      // the earlier call held at the port before the make call
    std::uint8_t func;  // the request naming the handle after the make call
  } cases[] = {
      {"drop, third party", false, false, kDrop},
      {"hold, third party", false, false, kHold},
      {"drop, the caller's set played, earlier call held", true, true, kDrop},
  };
  const std::uint32_t kHandle = 0x33;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModelOptions o;
    o.caller_progress = k.caller_progress;
    pbx::CallModel m(o);
    // E002 calls E003, which answers under the handle.
    m.on_request(config, Request(kMakeCall, "E002", 0x2, MakeCall(Num(2))));
    m.on_request(config, Request(kAnswer, "E003", kHandle, {0, 0, 0, 0}));
    if (k.old_held) m.on_request(config, Request(kHold, "E003", kHandle));
    ASSERT_EQ(m.take_answer(), std::nullopt);
    // The provider let go of that call and makes E003's next under its handle.
    m.on_request(config, Request(kMakeCall, "E003", kHandle, MakeCall(Num(0))));
    ASSERT_EQ(m.take_answer(), std::nullopt);
    m.on_request(config, Request(kAnswer, "E001", 0x1, {0, 0, 0, 0}));
    ASSERT_EQ(m.calls().size(), 2u);
    const pbx::ModelCall::State earlier = k.old_held ? pbx::ModelCall::State::Held : pbx::ModelCall::State::Connected;
    m.on_request(config, Request(k.func, "E003", kHandle, {0, 0, 0, 0}));
    bool earlier_seen = false;
    for (const pbx::ModelCall& c : m.calls()) {
      if (c.a == "E002") {
        earlier_seen = true;
        EXPECT_EQ(c.state, earlier) << "the earlier call taken for the one the handle names";
      } else {
        EXPECT_EQ(c.a, "E003");
        EXPECT_EQ(c.state, pbx::ModelCall::State::Held) << "a drop ends the made call, a hold holds it";
        EXPECT_EQ(k.func, kHold);
      }
    }
    EXPECT_TRUE(earlier_seen) << "the earlier call ended in the made call's place";
  }
}

// A make call, a dial or a redirect the PBX will not carry out is refused
// (its answer fails) and raises nothing; one it carries out is not. A
// success for a request that then does nothing leaves the provider waiting
// on a call that never moves (a consultation call at dial tone for good, a
// call that rings on where TAPI was told it went, a made call the PBX never
// had, whose drop named no call the PBX knew and ended another of the port).
// With the caller's set played the PBX tells the port why instead (busy,
// special information), so the make call is carried out.
TEST_F(CallModel, AMakeCallDialOrRedirectItDoesNotCarryOutIsRefused) {
  auto text = [](const std::string& s) {
    Bytes b = {static_cast<std::uint8_t>(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
  };
  // The redirect names the key and the party of the call it is of: E001's,
  // ringing on key 0, unless told otherwise.
  auto redirect_to = [&](const std::string& number, const std::string& party = "E001", std::uint8_t key = 0) {
    Bytes r = {key};
    for (std::uint8_t c : text(std::string(2, '\0'))) r.push_back(c);
    const Bytes p = PortBytes(party);
    r[2] = p[0], r[3] = p[1];
    for (std::uint8_t c : text(number)) r.push_back(c);
    return r;
  };
  const std::uint8_t kDial = 6, kRedirect = 14, kMakeCall = 10;
  struct Case {
    const char* what;
    bool progress;
    // "dialtone": E001 at dial tone; "ringing": E001 rings at E002;
    // "talking": E001 talks with E002; "trunks": calls from outside on
    // every trunk; "outside": E001 calls out on T001; "": nothing
    const char* setup;
    Bytes request;
    bool refused;
  } cases[] = {
      {"dial at dial tone", true, "dialtone", Request(kDial, "E001", 0x1, text(Num(1))), false},
      {"digits dialled on a talking call go out on it", true, "talking", Request(kDial, "E001", 0x1, text("12#")), false},
      {"dial with no call at dial tone", true, "", Request(kDial, "E001", 0x1, text(Num(1))), true},
      // The port's call at dial tone is known by another handle: the dial is
      // of a call the PBX no longer has, and must not place that one.
      {"dial naming a call other than the one at dial tone", true, "dialtone",
       Request(kDial, "E001", 0x5, text(Num(1))), true},
      {"dial while the caller's set is not played", false, "dialtone", Request(kDial, "E001", 0x1, text(Num(1))), true},
      {"dial of no number", true, "dialtone", Request(kDial, "E001", 0x1, text("")), true},
      {"redirect of a ringing call", true, "ringing", Request(kRedirect, "E002", 0x2, redirect_to(Num(2))), false},
      {"redirect where nothing rings", true, "", Request(kRedirect, "E002", 0x2, redirect_to(Num(2))), true},
      {"redirect to a number nobody has", true, "ringing", Request(kRedirect, "E002", 0x2, redirect_to("99999")), true},
      // A redirect is of the call ringing on the key from the party it
      // names: another call ringing there is not sent on in its stead, nor
      // is a call sent on to the port it rings at. Sent on anyway, E001's
      // call stopped ringing at E002 and rang there again as a new call,
      // which an answer of the old one in flight took; the port's line kept
      // both, one talking for good (soak bridge-1, seed 46).
      {"redirect naming a party whose call does not ring there", true, "ringing",
       Request(kRedirect, "E002", 0x2, redirect_to(Num(2), "E003")), true},
      {"redirect naming a key the call does not ring on", true, "ringing",
       Request(kRedirect, "E002", 0x2, redirect_to(Num(2), "E001", 4)), true},
      {"redirect to the port it rings at", true, "ringing", Request(kRedirect, "E002", 0x2, redirect_to(Num(1))), true},
      {"make call of no number, the set not played", false, "", Request(kMakeCall, "E001", 0x1, MakeCall("")), true},
      {"make call of its own number, the set not played", false, "", Request(kMakeCall, "E001", 0x1, MakeCall(Num(0))),
       true},
      {"make call out with every trunk in use, the set not played", false, "trunks",
       Request(kMakeCall, "E001", 0x1, MakeCall("0312345678")), true},
      {"make call of its own number, the set played: busy", true, "", Request(kMakeCall, "E001", 0x1, MakeCall(Num(0))),
       false},
      {"make call out with every trunk in use, the set played: special information", true, "trunks",
       Request(kMakeCall, "E001", 0x1, MakeCall("0312345678")), false},
      // A call out on a trunk rings at the far end, not at the trunk's
      // port: sent on from there, the call kept its trunk's ending, and the
      // new party's drop released its ringing call plainly; its offering
      // stayed at the provider (soak phone-advanced, seed 21).
      {"redirect at the trunk of a call out", true, "outside", Request(kRedirect, "T001", 0x2, redirect_to(Num(3))), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModelOptions o;
    o.caller_progress = k.progress;
    o.far_end = pbx::FarEnd::NeverAnswers;
    pbx::CallModel m(o);
    const std::string setup = k.setup;
    if (setup == "dialtone") m.on_request(config, Request(10, "E001", 0x1, MakeCall("")));
    if (setup == "ringing" || setup == "talking") m.on_request(config, Request(10, "E001", 0x1, MakeCall(Num(1))));
    if (setup == "outside") m.on_request(config, Request(10, "E001", 0x1, MakeCall("0311112222")));
    if (setup == "talking") m.on_request(config, Request(1, "E002", 0x2, {0, 0, 0, 0}));
    if (setup == "trunks") {
      ASSERT_FALSE(m.offer_from_outside(config, "T001", Num(1), "0311112222").empty());
      ASSERT_FALSE(m.offer_from_outside(config, "T002", Num(2), "0311113333").empty());
    }
    // Without the set played there is no dial tone to go to: the make call
    // of no number is refused, and the port stays without a call.
    EXPECT_EQ(m.take_answer().has_value(), setup == "dialtone" && !k.progress);
    const std::vector<pbx::ModelCall> before = m.calls();
    const auto events = m.on_request(config, k.request);
    const auto answer = m.take_answer();
    EXPECT_EQ(answer.has_value(), k.refused);
    if (answer) {
      EXPECT_EQ(*answer, pbx::result_payload(k.request, 1, 0));
      EXPECT_TRUE(events.empty());
      // Nothing changed: the call waits as it was.
      ASSERT_EQ(m.calls().size(), before.size());
      for (std::size_t i = 0; i < before.size(); i++) {
        EXPECT_EQ(m.calls()[i].b, before[i].b);
        EXPECT_EQ(m.calls()[i].state, before[i].state);
      }
    } else {
      // A talking call dialled on changes nothing at the PBX's side.
      EXPECT_EQ(events.empty(), setup == "talking");
    }
  }
}

// A call sent on (redirected while it rings, blind-transferred while it
// talks) rings no telephone where a trunk's call rings: the request is
// refused and the call stays where it was, as a make call to that party
// meets busy and a forward on no answer rings on. Offered on the key where
// the call from outside rang, the second took that call's place at the
// provider: the first call's copy on its trunk's line key was left ringing
// when it ended (soak bridge-2, seed 21).
TEST_F(CallModel, ACallSentOnRingsNoTelephoneWhereATrunksCallRings) {
  const std::uint8_t kBlindTransfer = 2, kRedirect = 14;
  auto text = [](const std::string& s) {
    Bytes b = {static_cast<std::uint8_t>(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
  };
  auto redirect = [&](const std::string& number) {
    const Bytes from = PortBytes("T002");
    Bytes r = {0, 2, from[0], from[1]};
    const Bytes t = text(number);
    r.insert(r.end(), t.begin(), t.end());
    return Request(kRedirect, "E003", 0x3, r);
  };
  struct Case {
    const char* what;
    const char* at_e001;  // "": nothing; "ringing": T001's call rings there
    bool answered;        // E003 answered T002's call and sends it on by a blind transfer
    bool sent_on;
  } cases[] = {
      {"redirect to a free party", "", false, true},
      {"redirect to a party where a call rings", "ringing", false, false},
      {"blind transfer to a free party", "", true, true},
      {"blind transfer to a party where a call rings", "ringing", true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModel m;
    const std::string at = k.at_e001;
    ASSERT_FALSE(m.offer_from_outside(config, "T002", Num(2), "0322223333").empty());
    if (at == "ringing") {
      ASSERT_FALSE(m.offer_from_outside(config, "T001", Num(0), "0311112222").empty());
    }
    if (k.answered) m.on_request(config, Request(1, "E003", 0x3, {0, 0, 0, 0}));
    ASSERT_TRUE(m.take_answer() == std::nullopt);
    const Bytes q = k.answered ? Request(kBlindTransfer, "E003", 0x3, text(Num(0))) : redirect(Num(0));
    const auto events = m.on_request(config, q);
    const auto answer = m.take_answer();
    EXPECT_EQ(answer.has_value(), !k.sent_on);
    if (answer) {
      EXPECT_EQ(*answer, pbx::result_payload(q, 1, 0));
    }
    EXPECT_EQ(events.empty(), !k.sent_on);
    for (const pbx::ModelCall& c : m.calls()) {
      if (c.a != "T002") continue;
      EXPECT_EQ(c.b, k.sent_on ? "E001" : "E003");
      EXPECT_EQ(c.state, k.sent_on || !k.answered ? pbx::ModelCall::State::Ringing : pbx::ModelCall::State::Connected);
    }
  }
}

namespace {

// A caller whose set is not played is told nothing while its call rings,
// nor that the party it called is busy: its port knows the call at dial
// tone, with no party, until the connect. Given up before the answer, the
// release there names the party the port was told of, nobody, or the port's
// call could not be found by it and would stay in use. With the set played
// the ringback, or the busy, named the party.
TEST_F(CallModel, ACallerGivingUpIsReleasedNamingOnlyThePartyItsPortWasToldOf) {
  struct Case {
    bool progress;
    bool busy;          // E002 talks to E003 when E001 calls it
    const char* named;  // in the caller's release
  } cases[] = {{false, false, ""}, {true, false, "E002"}, {false, true, ""}, {true, true, "E002"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.progress ? "set played" : "set not played") + (k.busy ? ", busy" : ", ringing"));
    pbx::CallModelOptions o;
    o.caller_progress = k.progress;
    pbx::CallModel m(o);
    if (k.busy) {
      m.on_request(config, Request(10, "E002", 0x2, MakeCall(Num(2))));
      m.on_request(config, Request(1, "E003", 0x3, {0, 0, 0, 0}));
    }
    m.on_request(config, Request(10, "E001", 0x1, MakeCall(Num(1))));
    ASSERT_TRUE(m.take_answer() == std::nullopt);
    const auto events = m.on_request(config, Request(7, "E001", 0x1, {0, 0, 0, 0}));
    ASSERT_EQ(Names(events), k.busy ? (std::vector<std::string>{"1A@E001"})
                                    : (std::vector<std::string>{"05@E002", "1A@E001"}));
    EXPECT_EQ(events.back().payload, pbx::disconnect("E001", 0, "", k.named));
  }
}

// A call transferred while it rang is known at its caller's port by the
// party that transferred it: the port was told nothing of the join. Sent on
// from where it rang (redirected, forwarded on no answer), the caller's set
// played, the port hears nothing of the new party either, and the caller's
// release, whether it drops the call or hangs up, names the party it knows.
// Told a ringback naming the new party, the port's entry took that party,
// and the release naming the party that had transferred the call found no
// entry: it outlived the call (soak phone-advanced, seed 1).
TEST_F(CallModel, ACallerToldNothingOfItsTransferIsReleasedNamingTheTransferringPartyWhereverItRingsOn) {
  const std::uint8_t kAnswer = 1, kTransfer = 4, kDial = 6, kDrop = 7, kRedirect = 14, kSetupTransfer = 19;
  struct Case {
    const char* what;
    bool redirected;  // else forwarded on no answer
    bool dropped;     // else the caller hangs up at its set
  } cases[] = {{"redirected, then dropped", true, true}, {"forwarded on no answer, then hung up", false, false}};
  auto frames = [](const std::vector<pbx::TimedEvent>& ev) {
    std::vector<Bytes> r;
    for (const auto& e : ev) r.push_back(e.payload);
    return r;
  };
  auto at_e001 = [](const std::vector<Bytes>& all) {
    std::vector<Bytes> r;
    for (const Bytes& b : all)
      if (pbx::port_name(pbx::get_u16(b, 2)) == "E001") r.push_back(b);
    return r;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModelOptions o;
    o.caller_progress = true;
    pbx::CallModel m(o);
    // E001 calls E002, which transfers the call to E004 while E004 rings.
    m.on_request(config, Request(10, "E001", 0x1, MakeCall(Num(1))));
    m.on_request(config, Request(kAnswer, "E002", 0x2, {0, 0, 0, 0}));
    m.on_request(config, Request(kSetupTransfer, "E002", 0x2, {0, 0, 0}));
    m.on_request(config, Request(kDial, "E002", 0x3, pbx_test::Text(Num(3))));
    Bytes parties = PortBytes("E004");
    for (std::uint8_t b : PortBytes("E001")) parties.push_back(b);
    EXPECT_TRUE(at_e001(frames(m.on_request(config, Request(kTransfer, "E002", 0x2, parties)))).empty());
    ASSERT_EQ(m.take_answer(), std::nullopt);
    // E004 sends it on to E003: E001 hears nothing of it.
    std::vector<Bytes> sent;
    if (k.redirected) {
      Bytes p = {0, 2};
      for (std::uint8_t b : PortBytes("E002")) p.push_back(b);
      for (std::uint8_t b : pbx_test::Text(Num(2))) p.push_back(b);
      sent = frames(m.on_request(config, Request(kRedirect, "E004", 0x4, p)));
    } else {
      m.change_forwarding("E004", 3, Num(2));
      sent = m.ring_out(config, "E004");
    }
    EXPECT_TRUE(at_e001(sent).empty());
    const auto released =
        at_e001(k.dropped ? frames(m.on_request(config, Request(kDrop, "E001", 0x1, {0, 0, 0, 0}))) : m.hang_up("E001"));
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0], pbx::disconnect("E001", 0, "", "E002"));
    EXPECT_TRUE(m.calls().empty());
  }
}

}  // namespace

namespace {

// A caller's call that still rings at the far party has nothing talking to
// be held, whether the caller hears its ringback or was told nothing: the
// hold is refused and the call rings on. Held, it rang nowhere; taken back,
// it talked with a party that had never answered, whose set still showed
// it offered: its answer was refused, and its offered entry outlived the
// call (soak bridge-switch, seed 9).
TEST_F(CallModel, AHoldOfACallStillRingingAtTheFarPartyIsRefused) {
  const std::uint8_t kAnswer = 1, kHold = 9, kBlindTransfer = 2, kUnhold = 22;
  struct Case {
    const char* what;
    bool transferred;  // E002's call sent on to E003 by E001, else E002's own call to E003
  } cases[] = {{"the caller's own call", false}, {"a call sent on by a blind transfer", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModelOptions o;
    o.caller_progress = true;
    pbx::CallModel m(o);
    if (k.transferred) {
      m.on_request(config, Request(10, "E002", 0x2, MakeCall(Num(0))));
      m.on_request(config, Request(kAnswer, "E001", 0x1, {0, 0, 0, 0}));
      const std::string n = Num(2);
      Bytes dest = {static_cast<std::uint8_t>(n.size())};
      dest.insert(dest.end(), n.begin(), n.end());
      m.on_request(config, Request(kBlindTransfer, "E001", 0x1, dest));
      ASSERT_FALSE(m.take_answer().has_value());
    } else {
      m.on_request(config, Request(10, "E002", 0x2, MakeCall(Num(2))));
    }
    ASSERT_EQ(m.calls().size(), 1u);
    ASSERT_EQ(m.calls()[0].b, "E003");
    ASSERT_EQ(m.calls()[0].state, pbx::ModelCall::State::Ringing);
    const Bytes hold = Request(kHold, "E002", 0x2);
    EXPECT_TRUE(m.on_request(config, hold).empty());
    EXPECT_EQ(m.take_answer(), std::optional<Bytes>(pbx::result_payload(hold, 1, 0)));
    // Nothing is held to be taken back (its refusal is not weighed here).
    m.on_request(config, Request(kUnhold, "E002", 0x2, {0, 0, 0}));
    m.take_answer();
    ASSERT_EQ(m.calls().size(), 1u);
    EXPECT_EQ(m.calls()[0].state, pbx::ModelCall::State::Ringing) << "rings on at E003";
    m.on_request(config, Request(kAnswer, "E003", 0x3, {0, 0, 0, 0}));
    EXPECT_FALSE(m.take_answer().has_value()) << "E003 answers it";
    EXPECT_EQ(m.calls()[0].state, pbx::ModelCall::State::Connected);
  }
}

// An unhold takes back the held call its handle names at the port, and no
// other: one naming the port's talking call, or a handle the port knows of
// no call, took back the port's held call instead and gave it that handle,
// so two calls went on under one handle and a later drop by it ended the
// wrong one (the talking call's entry outlived every line).
TEST_F(CallModel, AnUnholdNamingNoHeldCallOfThePortTakesNoOtherBack) {
  const std::uint8_t kAnswer = 1, kDrop = 7, kHold = 9, kUnhold = 22;
  struct Case {
    const char* what;
    std::uint32_t handle;  // the unhold's at E001
  } cases[] = {
      {"the port's talking call", 0x12},
      {"a call of another port", 0x21},
      {"no call", 0x99},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    WithAndWithoutProgress([&](pbx::CallModel& m) {
      // E001 holds its call with E002, then talks with E003.
      m.on_request(config, Request(10, "E001", 0x11, MakeCall(Num(1))));
      m.on_request(config, Request(kAnswer, "E002", 0x21, {0, 0, 0, 0}));
      m.on_request(config, Request(kHold, "E001", 0x11));
      m.on_request(config, Request(10, "E001", 0x12, MakeCall(Num(2))));
      m.on_request(config, Request(kAnswer, "E003", 0x31, {0, 0, 0, 0}));
      ASSERT_EQ(m.take_answer(), std::nullopt);
      const Bytes uh = Request(kUnhold, "E001", k.handle);
      EXPECT_TRUE(m.on_request(config, uh).empty());
      EXPECT_EQ(m.take_answer(), std::optional<Bytes>(pbx::result_payload(uh, 1, 0)));
      for (const pbx::ModelCall& c : m.calls())
        EXPECT_EQ(c.state, c.b == "E002" ? pbx::ModelCall::State::Held : pbx::ModelCall::State::Connected) << c.b;
      // The talking call's drop ends that call, not the held one.
      m.on_request(config, Request(kDrop, "E001", 0x12, {0, 0, 0, 0}));
      ASSERT_EQ(m.calls().size(), 1u);
      EXPECT_EQ(m.calls()[0].b, "E002");
    });
  }
}

}  // namespace
