// The random PBX's actions: each reaches the link as a PBX would send it,
// and the same seed plays the same steps.
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "loopback.h"
#include "pbx/answers.h"
#include "pbx/call_events.h"
#include "pbx/describe.h"
#include "pbx/device_events.h"
#include "pbx/outgoing_events.h"
#include "pbx/ports.h"
#include "pbx/random_pbx.h"
#include "pbx/standin.h"

using namespace std::chrono_literals;
using pbx::Bytes;
using pbx::PbxAction;

namespace {

// The provider's end of the link, reduced to what these tests need: it sends
// requests and takes the frames the stand-in sends, keep-alives left out.
class Link {
 public:
  explicit Link(std::uint16_t port) : fd_(connect_loopback(port)) {}
  ~Link() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  void send(const Bytes& payload) {
    Bytes wire = pbx::encode_frame(payload);
    ASSERT_EQ(::send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
  }
  // The next payload, waiting up to timeout.
  std::optional<Bytes> next(std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got_.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      std::uint8_t buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      std::vector<pbx::FrameItem> items;
      reader_.feed(buf, static_cast<std::size_t>(n), items);
      for (pbx::FrameItem& it : items)
        if (it.type == pbx::FrameItem::Type::Frame && it.payload != pbx::keepalive_payload()) got_.push_back(it.payload);
    }
    Bytes b = got_.front();
    got_.pop_front();
    return b;
  }
  // The first payload that matches, the others before it passed over.
  std::optional<Bytes> next_that(const std::function<bool(const Bytes&)>& pred) {
    while (auto b = next())
      if (pred(*b)) return b;
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  pbx::FrameReader reader_;
  std::deque<Bytes> got_;
};

// An event's kind letter and code.
bool same_event(const Bytes& a, const Bytes& b) { return a.size() > 1 && b.size() > 1 && a[0] == b[0] && a[1] == b[1]; }

class RandomPbxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = standin_.start();
    ASSERT_GT(port_, 0) << standin_.last_error();
    standin_.enable_call_model();
    link_ = std::make_unique<Link>(static_cast<std::uint16_t>(port_));
    ASSERT_TRUE(link_->connected());
    ASSERT_TRUE(standin_.wait_for_open(1, 5000ms));
  }
  // Every party of the model hangs up: the ports free for the next call.
  void hang_up_all() {
    for (const pbx::ModelCall& c : standin_.model_calls())
      for (const std::string& port : {c.a, c.b})
        standin_.change_model([&](pbx::CallModel& m, const pbx::Config&) { return m.hang_up(port); });
  }
  pbx::StandIn standin_{pbx::small_config()};
  int port_ = 0;
  std::unique_ptr<Link> link_;
};

}  // namespace

// A telephone's own call: its port hears dial tone without a call handle and
// its dialling, and the call is the model's (handle 0) until it ends.
TEST_F(RandomPbxTest, TelephoneGoesOffHookAndDials) {
  pbx::RandomPbx r(standin_, 11);
  const Bytes dt = pbx::dial_tone("E001", 0, "", ""), dl = pbx::dialing("E001", 0, "", "", "1");
  int kept = 0;
  for (int i = 0; i < 12; ++i) {
    hang_up_all();
    const std::string what = r.act(PbxAction::TelephoneCall);
    SCOPED_TRACE(what);
    const std::string port = what.substr(0, 4);
    const std::uint16_t p = *pbx::parse_port(port);
    ASSERT_EQ(what.substr(4, 17), " off-hook, dials ");
    auto tone = link_->next_that([&](const Bytes& b) { return same_event(b, dt) && pbx::get_u16(b, 2) == p; });
    ASSERT_TRUE(tone.has_value());
    auto dialled = link_->next_that([&](const Bytes& b) { return same_event(b, dl); });
    ASSERT_TRUE(dialled.has_value());
    EXPECT_EQ(pbx::get_u16(*dialled, 2), p);
    for (const pbx::ModelCall& c : standin_.model_calls())
      if (c.a == port) {
        EXPECT_EQ(c.ahandle, 0u);
        ++kept;
      }
  }
  EXPECT_GT(kept, 0);
  EXPECT_EQ(r.counts().telephone_calls, 12u);
}

// ACD agent states and device events at the extensions, the values spread.
TEST_F(RandomPbxTest, DeviceEventsReachTheLink) {
  const std::vector<Bytes> kinds = {pbx::acd_status("E001", 0, 0, 0), pbx::dn_mode(1), pbx::ext_monitor("E001", 0, 0),
                                    pbx::tone("E001", ""), pbx::sound("E001", 0, "", 0), pbx::terminal("E001"),
                                    pbx::paging("E001", 0), pbx::system_data_change(), pbx::system_data_change_ex()};
  pbx::RandomPbx r(standin_, 5);
  std::set<int> seen;
  for (int i = 0; i < 60; ++i) {
    const std::string what = r.act(PbxAction::DeviceEvent);
    SCOPED_TRACE(what);
    auto e = link_->next();
    ASSERT_TRUE(e.has_value());
    int kind = -1;
    for (std::size_t k = 0; k < kinds.size(); ++k)
      if (same_event(*e, kinds[k])) kind = static_cast<int>(k);
    ASSERT_GE(kind, 0) << pbx::describe(*e);
    seen.insert(kind);
    if (kind == 0) {
      EXPECT_EQ(what.rfind("ACD agent state ", 0), 0u);
    }
  }
  EXPECT_EQ(seen.size(), kinds.size());
  EXPECT_EQ(r.counts().device_events, 60u);
}

// How the parties outside behave changes now and then; whether the PBX tells
// a caller's set of its call's progress does not: a PBX does one or the
// other. Switched within a round, calls made while it was off (two at one
// telephone, which a played set never has) were still going once it was on,
// and the dialling of the next call, which names no call, went to another.
TEST_F(RandomPbxTest, FarPartiesChangeLeavesTheCallersProgressAsItWas) {
  for (bool progress : {true, false}) {
    SCOPED_TRACE(progress ? "played" : "not played");
    pbx::CallModelOptions o;
    o.caller_progress = progress;
    standin_.enable_call_model(o);
    pbx::RandomPbx r(standin_, 21);
    for (int i = 0; i < 40; ++i) {
      const std::string what = r.act(PbxAction::FarEnd);
      bool now = !progress;
      standin_.change_model([&](pbx::CallModel& m, const pbx::Config&) {
        now = m.options().caller_progress;
        return std::vector<Bytes>{};
      });
      ASSERT_EQ(now, progress) << what;
    }
  }
}

// The next answer comes twice, the events of the request once; the answer
// after it once again.
TEST_F(RandomPbxTest, AnswerSentTwice) {
  pbx::RandomPbx r(standin_, 3);
  EXPECT_EQ(r.act(PbxAction::AnswerTwice), "next answer sent twice");
  Bytes sc = {'R', 16, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00};
  link_->send(sc);
  auto first = link_->next(), second = link_->next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ((*first)[0], 'r');
  EXPECT_EQ(pbx::get_u32(*first, 4), 7u);
  // The answers of the next two requests follow each other: no copy between.
  for (std::uint8_t id : {8, 9}) {
    sc[4] = id;
    link_->send(sc);
  }
  for (std::uint32_t id : {8u, 9u}) {
    auto once = link_->next();
    ASSERT_TRUE(once.has_value());
    EXPECT_EQ(pbx::get_u32(*once, 4), id);
  }
  EXPECT_EQ(r.counts().doubled_answers, 1u);
}

// The same seed plays the same steps, new actions among them; another seed
// plays others.
TEST(RandomPbxSeed, SameSeedSameSteps) {
  auto play = [](std::uint64_t seed, pbx::RandomPbxCounts* counts) {
    pbx::StandIn s(pbx::small_config());
    EXPECT_GT(s.start(), 0);
    s.enable_call_model();
    pbx::RandomPbx r(s, seed);
    std::vector<std::string> steps;
    for (int i = 0; i < 400; ++i) steps.push_back(r.step());
    r.restore();
    for (const pbx::ModelCall& c : s.model_calls()) steps.push_back("left: " + c.a + " " + c.b);
    *counts = r.counts();
    return steps;
  };
  pbx::RandomPbxCounts a, b, c;
  const auto first = play(42, &a);
  EXPECT_EQ(play(42, &b), first);
  EXPECT_NE(play(43, &c), first);
  EXPECT_GT(a.telephone_calls, 0u);
  EXPECT_GT(a.device_events, 0u);
  EXPECT_GT(a.doubled_answers, 0u);
  EXPECT_EQ(a.telephone_calls, b.telephone_calls);
  EXPECT_EQ(a.device_events, b.device_events);
  EXPECT_EQ(a.doubled_answers, b.doubled_answers);
}

// A telephone that dials its own number, or one forwarded back to it, rings
// nobody: the model keeps no call that joins a port to itself.
TEST(TelephoneCall, NeverRingsItself) {
  const pbx::Config config = pbx::small_config();
  pbx::CallModel m;
  EXPECT_TRUE(m.call_from_telephone(config, "E001", config.extensions[0].number).empty());
  m.change_forwarding("E002", 1, config.extensions[0].number);
  EXPECT_TRUE(m.call_from_telephone(config, "E001", config.extensions[1].number).empty());
  EXPECT_TRUE(m.calls().empty());
  // Another extension is rung.
  EXPECT_FALSE(m.call_from_telephone(config, "E001", config.extensions[2].number).empty());
  ASSERT_EQ(m.calls().size(), 1u);
  EXPECT_EQ(m.calls()[0].b, "E003");
}

// A call from outside to a virtual extension's number rings at the virtual
// extension's port, and the trunk offers it.
TEST_F(RandomPbxTest, OutsideCallToAVirtualExtensionRingsThere) {
  const pbx::Config c = standin_.config();
  const std::string virt = pbx::port_name(c.virtual_port(0));
  ASSERT_TRUE(standin_.change_model([&](pbx::CallModel& m, const pbx::Config& cfg) {
    return m.offer_from_outside(cfg, "T001", c.virtual_extensions[0].number, "0311112222");
  }));
  const auto calls = standin_.model_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].a, "T001");
  EXPECT_EQ(calls[0].b, virt);
  for (const std::string port : {"T001", virt.c_str()}) {
    auto got = link_->next_that([&](const Bytes& b) {
      return b.size() > 3 && b[0] == 'e' && pbx::port_name(pbx::get_u16(b, 2)) == port;
    });
    EXPECT_TRUE(got) << "no offering at " << port;
  }
}

// A CAP key port reports its calls when the model has CAP key ports; a
// model without them is told none.
TEST_F(RandomPbxTest, CapKeyCallsReachTheLinkWhereTheModelHasCapKeys) {
  pbx::RandomPbx r(standin_, 11);
  EXPECT_EQ(r.act(PbxAction::CapKeyCall), "no CAP key");
  pbx::Counts n = standin_.config().counts();
  n.cap_keys = 2;
  standin_.set_config(pbx::make_config(n));
  std::set<std::string> ports;
  for (int i = 0; i < 8; ++i) {
    const std::string what = r.act(PbxAction::CapKeyCall);
    ASSERT_EQ(what.rfind("CAP key A00", 0), 0u) << what;
    auto got = link_->next_that([](const Bytes& b) { return b.size() > 3 && b[0] == 'e'; });
    ASSERT_TRUE(got) << what;
    ports.insert(pbx::port_name(pbx::get_u16(*got, 2)));
  }
  for (const std::string& p : ports) EXPECT_EQ(p.substr(0, 1), "A") << p;
  EXPECT_EQ(r.counts().cap_key_calls, 8u);
}

// A cut runs what the owner asked for after the connections are gone; with a
// focus most calls and events are at that extension.
TEST_F(RandomPbxTest, ACutRunsItsHookAndTheFocusDrawsTheSteps) {
  pbx::RandomPbx r(standin_, 5);
  int cuts = 0;
  r.set_on_link_cut([&] {
    EXPECT_EQ(standin_.open_connections(), 0);
    ++cuts;
  });
  r.act(PbxAction::LinkCut);
  EXPECT_EQ(cuts, 1);
  r.restore();
  r.set_focus("E003");
  int at_focus = 0;
  for (int i = 0; i < 30; ++i) at_focus += r.act(PbxAction::Forwarding).find(" at E003 ") != std::string::npos;
  EXPECT_GE(at_focus, 15);
}

// A call from outside left ringing at an extension forwarded on no answer
// goes on to the forwarding's destination: the extension stops ringing, the
// destination is offered the call; without such a forwarding it rings on.
TEST_F(RandomPbxTest, AnUnansweredCallGoesWhereNoAnswerForwardingLeads) {
  const pbx::Config c = standin_.config();
  pbx::RandomPbx r(standin_, 3);
  ASSERT_TRUE(standin_.change_model([&](pbx::CallModel& m, const pbx::Config& cfg) {
    return m.offer_from_outside(cfg, "T001", c.extensions[1].number, "0311112222");
  }));
  EXPECT_TRUE(standin_.change_model([&](pbx::CallModel& m, const pbx::Config& cfg) {
    EXPECT_TRUE(m.ring_out(cfg, "E002").empty());
    return std::vector<Bytes>{};
  }));
  ASSERT_TRUE(standin_.change_forwarding("E002", 3, c.extensions[2].number));
  EXPECT_EQ(r.act(PbxAction::RingOut), "the call at E002 rings out, forwarded on no answer");
  const auto calls = standin_.model_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].a, "T001");
  EXPECT_EQ(calls[0].b, "E003");
  EXPECT_EQ(calls[0].state, pbx::ModelCall::State::Ringing);
  const Bytes so = pbx::stop_offer("E002", 0, "", "");
  EXPECT_TRUE(link_->next_that([&](const Bytes& b) { return same_event(b, so) && pbx::get_u16(b, 2) == 0x0002; }));
  EXPECT_TRUE(link_->next_that([&](const Bytes& b) { return b[0] == 'e' && pbx::get_u16(b, 2) == 0x0003; }));
  EXPECT_EQ(r.counts().rung_out, 1u);
}
