// User-user information and charging in the stand-in's call model: an "SU"
// reaches the other party of the sender's call as "RU"; an answered outside
// call is charged at its end, before its release.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pbx/call_events.h"
#include "pbx/call_model.h"
#include "pbx/line_info_events.h"
#include "pbx/ports.h"

#include "model_requests.h"

namespace {

using pbx::Bytes;
using pbx_test::Request;


std::vector<std::string> Names(const std::vector<pbx::TimedEvent>& events) {
  std::vector<std::string> r;
  for (const auto& e : events) {
    char code[8];
    std::snprintf(code, sizeof code, "%02X", e.payload[1]);
    r.push_back(std::string(code) + "@" + pbx::port_name(pbx::get_u16(e.payload, 2)));
  }
  return r;
}

class ModelUuiCharging : public ::testing::Test {
 protected:
  pbx::Config config = pbx::small_config();
  pbx::CallModel m;
  // E001 (0x100) calls number; answered at `at` (0x200) unless empty.
  std::vector<pbx::TimedEvent> Call(const std::string& number, const std::string& at = "") {
    Bytes mc = {0, static_cast<std::uint8_t>(number.size())};
    mc.insert(mc.end(), number.begin(), number.end());
    mc.insert(mc.end(), {0, 0, 0});
    auto ev = m.on_request(config, Request(10, "E001", 0x100, mc));
    if (!at.empty()) m.on_request(config, Request(1, at, 0x200, {0, 0, 0, 0}));
    return ev;
  }
  // "SU": key, the far end's port (0xFFFF unknown), the information.
  std::vector<pbx::TimedEvent> Send(const std::string& port, std::uint32_t handle, const std::string& text) {
    Bytes p = {0, 0xFF, 0xFF, static_cast<std::uint8_t>(text.size())};
    p.insert(p.end(), text.begin(), text.end());
    return m.on_request(config, Request(17, port, handle, p));
  }
};

TEST_F(ModelUuiCharging, SentInformationReachesTheOtherPartyOfTheCall) {
  Call(config.extensions[1].number);  // E001 rings at E002
  const Bytes hi = {'h', 'i'};
  // While it rings: the ringing party gets it.
  auto ev = Send("E001", 0x100, "hi");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, pbx::receive_uui("E002", 0, "E001", hi));
  m.on_request(config, Request(1, "E002", 0x200, {0, 0, 0, 0}));
  const struct {
    const char* port;
    std::uint32_t handle;
    const char* to;
    const char* from;
  } cases[] = {
      {"E001", 0x100, "E002", "E001"},
      {"E002", 0x200, "E001", "E002"},
      {"E002", 0, "E001", "E002"},  // found by its port
  };
  for (const auto& k : cases) {
    ev = Send(k.port, k.handle, "hello");
    ASSERT_EQ(ev.size(), 1u) << k.port;
    EXPECT_EQ(ev[0].payload, pbx::receive_uui(k.to, 0, k.from, Bytes{'h', 'e', 'l', 'l', 'o'})) << k.port;
  }
  // The answer stays the default; nothing when there is no call, or the
  // other party is outside.
  EXPECT_FALSE(m.take_answer().has_value());
  EXPECT_TRUE(Send("E003", 0x300, "x").empty());
  m.clear();
  Call("0311112222");
  EXPECT_TRUE(Send("E001", 0x100, "x").empty());
}

TEST_F(ModelUuiCharging, AnAnsweredOutsideCallIsChargedAtItsEnd) {
  // Answered and dropped by the extension: the charge, then the release
  // (the trunk first).
  Call("0311112222");
  auto ev = m.on_request(config, Request(7, "E001", 0x100, {0, 0, 0, 0}));
  ASSERT_EQ(Names(ev), (std::vector<std::string>{"29@E001", "1A@T001", "1A@E001"}));
  EXPECT_EQ(ev[0].payload, pbx::charging("E001", 0, "T001", "1"));
  // Released by the far end after a while: the charge goes with it.
  pbx::CallModelOptions o;
  o.far_end = pbx::FarEnd::Releases;
  o.far_end_delay = std::chrono::milliseconds(5);
  o.release_delay = std::chrono::milliseconds(20);
  m.set_options(o);
  ev = Call("0311112222");
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[ev.size() - 3].payload, pbx::charging("E001", 0, "T001", "1"));
  EXPECT_EQ(ev[ev.size() - 3].delay, std::chrono::milliseconds(25));
  EXPECT_EQ(Names(ev).back(), "1A@T001");
  // Nothing is charged for a call never answered, a busy one, or an
  // internal call.
  for (pbx::FarEnd f : {pbx::FarEnd::NeverAnswers, pbx::FarEnd::Busy}) {
    m.clear();
    o.far_end = f;
    m.set_options(o);
    ev = Call("0311112222");
    auto drop = m.on_request(config, Request(7, "E001", 0x100, {0, 0, 0, 0}));
    ev.insert(ev.end(), drop.begin(), drop.end());
    for (const std::string& n : Names(ev)) EXPECT_NE(n.substr(0, 2), "29") << int(f);
  }
  m.clear();
  m.set_options({});
  Call(config.extensions[1].number, "E002");
  for (const std::string& n : Names(m.on_request(config, Request(7, "E001", 0x100, {0, 0, 0, 0}))))
    EXPECT_NE(n.substr(0, 2), "29");
}

}  // namespace
