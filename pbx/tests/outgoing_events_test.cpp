// The caller's side of an outgoing call in the stand-in: the events' binary
// layouts the provider converts, and what the call model sends with the
// caller's progress on, for each destination and far end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pbx/call_events.h"
#include "pbx/call_model.h"
#include "pbx/outgoing_events.h"
#include "pbx/ports.h"

#include "model_requests.h"

namespace {

using pbx::Bytes;
using pbx_test::Request;


Bytes MakeCall(const std::string& dest) {
  Bytes p = {0, static_cast<std::uint8_t>(dest.size())};
  p.insert(p.end(), dest.begin(), dest.end());
  p.insert(p.end(), {0, 0, 0});
  return p;
}

std::vector<std::string> Names(const std::vector<pbx::TimedEvent>& events) {
  std::vector<std::string> r;
  for (const auto& e : events) {
    char code[8];
    std::snprintf(code, sizeof code, "%02X", e.payload[1]);
    r.push_back(std::string(code) + "@" + pbx::port_name(pbx::get_u16(e.payload, 2)));
  }
  return r;
}

TEST(OutgoingEventLayouts, FieldsWhereTheProviderReadsThem) {
  // Dial tone: header, other party as a port field, a raw field, the handle.
  Bytes dt = pbx::dial_tone("E001", 3, "", "T002", Bytes{1, 2, 3, 4});
  EXPECT_EQ(dt[1], 0x07);
  EXPECT_EQ(dt[4], 3);
  EXPECT_EQ(dt[7], 2);  // port field of T002
  EXPECT_EQ(dt[10], 0);
  EXPECT_EQ(dt[11], 4);
  EXPECT_EQ(pbx::get_u32(dt, 12), 0x04030201u);
  // Hold: a bare port and the kind byte.
  Bytes oh = pbx::on_hold("E001", 0, "", "T005", 0);
  EXPECT_EQ(oh.size(), 10u);
  EXPECT_EQ(oh.back(), 0);
  // Busy released: the reason digit as a byte in the fifth field.
  auto bs = pbx::busy("E001", 0, "", "E002", '3');
  ASSERT_EQ(bs.size(), 2u);
  EXPECT_EQ(bs[0][bs[0].size() - 3], 1);
  EXPECT_EQ(bs[0][bs[0].size() - 2], 3);
  EXPECT_EQ(bs[1][1], 0x0C);
  EXPECT_EQ(pbx::special_info("E001", 0).size(), 7u);
}

class CallerProgress : public ::testing::Test {
 protected:
  pbx::Config config = pbx::small_config();
  std::string Num(int i) { return config.extensions[i].number; }
  pbx::CallModel Model(pbx::FarEnd far = pbx::FarEnd::Answers) {
    pbx::CallModelOptions o;
    o.caller_progress = true;
    o.far_end = far;
    return pbx::CallModel(o);
  }
};

TEST_F(CallerProgress, InternalCallRingsBackOrMeetsABusyParty) {
  pbx::CallModel m = Model();
  auto ev = m.on_request(config, Request(10, "E001", 0x111, MakeCall(Num(1))));
  EXPECT_EQ(Names(ev), (std::vector<std::string>{"07@E001", "08@E001", "02@E002", "03@E002", "04@E002", "09@E001",
                                                 "0A@E001"}));
  EXPECT_EQ(pbx::get_u32(ev[0].payload, 10), 0x111u) << "the dial tone names the request's call";
  // E002 talks to E001 already: a third party meets busy.
  auto busy = m.on_request(config, Request(10, "E003", 0x333, MakeCall(Num(1))));
  EXPECT_EQ(Names(busy), (std::vector<std::string>{"07@E003", "08@E003", "0B@E003", "0C@E003"}));
  EXPECT_EQ(m.calls().size(), 2u) << "the busy caller's call is kept until it hangs up";
  // Hold at the caller, once the call talks.
  m.on_request(config, Request(1, "E002", 0x222, {0, 0, 0, 0}));
  EXPECT_EQ(Names(m.on_request(config, Request(9, "E001", 0x111))), (std::vector<std::string>{"10@E001"}));
}

TEST_F(CallerProgress, OutsideNumbersByFarEnd) {
  struct Case {
    pbx::FarEnd far;
    std::vector<std::string> after;  // behind DT, DL, the trunk's seizure, PR, 28
  } cases[] = {
      {pbx::FarEnd::NeverAnswers, {}},
      // No answer at the caller; the trunk hears the connect too.
      {pbx::FarEnd::Answers, {"0D@E001", "0E@E001", "0F@E001", "0D@T001", "0E@T001", "0F@T001"}},
      {pbx::FarEnd::Busy, {"0B@E001", "0C@E001"}},
      {pbx::FarEnd::Rejects, {"0B@E001", "0C@E001"}},
      {pbx::FarEnd::Unavailable, {"26@E001", "1A@T001"}},  // the trunk is given up
  };
  for (auto& k : cases) {
    pbx::CallModel m = Model(k.far);
    std::vector<std::string> want = {"07@E001", "08@E001", "07@T001", "08@T001", "27@E001", "28@E001"};
    want.insert(want.end(), k.after.begin(), k.after.end());
    EXPECT_EQ(Names(m.on_request(config, Request(10, "E001", 0x9, MakeCall("0311112222")))), want) << (int)k.far;
  }
}

// A caller who meets busy, special information or its own number stays in
// the call (hearing it) until it hangs up or drops: the PBX keeps the call and
// its release names the party the caller's port last heard of.
TEST_F(CallerProgress, ACallerThatGetsNowhereIsReleasedWhenItHangsUp) {
  struct Case {
    const char* what;
    pbx::FarEnd far;
    bool busy_callee;      // E003 talks to E002 first
    bool both_trunks_used;  // no way out for an outside number
    std::string dest;
    std::vector<std::string> heard;  // the caller's progress, last events
    std::string named;               // the party the caller's release names
  } cases[] = {
      {"busy extension", pbx::FarEnd::Answers, true, false, "", {"0B@E001", "0C@E001"}, "E003"},
      {"own number", pbx::FarEnd::Answers, false, false, "own", {"0B@E001", "0C@E001"}, "E001"},
      {"outside party unreachable", pbx::FarEnd::Unavailable, false, false, "0311112222", {"26@E001", "1A@T001"}, ""},
      {"no way out", pbx::FarEnd::NeverAnswers, false, true, "0399998888", {"08@E001", "26@E001"}, ""},
  };
  for (const Case& k : cases) {
    for (const bool by_drop : {false, true}) {
      SCOPED_TRACE(std::string(k.what) + (by_drop ? ", dropped" : ", hung up"));
      pbx::CallModel m = Model(k.far);
      if (k.busy_callee) {
        m.on_request(config, Request(10, "E002", 0x2, MakeCall(Num(2))));
        m.on_request(config, Request(1, "E003", 0x3, {0, 0, 0, 0}));
      }
      if (k.both_trunks_used) {
        m.on_request(config, Request(10, "E002", 0x2, MakeCall("0311112222")));
        m.on_request(config, Request(10, "E003", 0x3, MakeCall("0322223333")));
      }
      const std::size_t before = m.calls().size();
      const std::string dest = k.dest == "own" ? Num(0) : k.dest.empty() ? Num(2) : k.dest;
      auto ev = Names(m.on_request(config, Request(10, "E001", 0x1, MakeCall(dest))));
      ASSERT_GE(ev.size(), k.heard.size());
      EXPECT_EQ(std::vector<std::string>(ev.end() - static_cast<std::ptrdiff_t>(k.heard.size()), ev.end()), k.heard);
      // Nobody is offered the call, the caller least of all.
      for (const std::string& e : ev) EXPECT_NE(e.substr(0, 3), "02@") << e;
      ASSERT_EQ(m.calls().size(), before + 1) << "the caller's call is kept";
      auto released = by_drop ? m.on_request(config, Request(7, "E001", 0x1, {0, 0, 0, 0}))
                              : [&] {
                                  std::vector<pbx::TimedEvent> r;
                                  for (auto& b : m.hang_up("E001")) r.push_back(pbx::TimedEvent{{}, b});
                                  return r;
                                }();
      ASSERT_EQ(released.size(), 1u);
      EXPECT_EQ(released[0].payload, pbx::disconnect("E001", 0, "", k.named));
      EXPECT_EQ(m.calls().size(), before);
    }
  }
}

TEST_F(CallerProgress, DialToneFirstThenTheNumberWithADialRequest) {
  pbx::CallModel m = Model();
  EXPECT_EQ(Names(m.on_request(config, Request(10, "E001", 0x5, MakeCall("")))), (std::vector<std::string>{"07@E001"}));
  std::string n = Num(2);
  Bytes dial = {static_cast<std::uint8_t>(n.size())};
  dial.insert(dial.end(), n.begin(), n.end());
  EXPECT_EQ(Names(m.on_request(config, Request(6, "E001", 0x5, dial))),
            (std::vector<std::string>{"08@E001", "02@E003", "03@E003", "04@E003", "09@E001", "0A@E001"}));
  // Without the caller's progress nothing is dialled by a make call without a number.
  pbx::CallModel plain;
  EXPECT_TRUE(plain.on_request(config, Request(10, "E001", 0x5, MakeCall(""))).empty());
}

}  // namespace
