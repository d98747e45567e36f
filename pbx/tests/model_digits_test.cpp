// Digits in the stand-in's call model: a gathering ended by its count, its
// terminator or a new gathering; each digit of a monitored call; the end of
// a generation; digits pressed from standard input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pbx/call_events.h"
#include "pbx/call_model.h"
#include "pbx/line_info_events.h"
#include "pbx/ports.h"
#include "pbx/standin.h"

namespace {

using pbx::Bytes;

// A digit command: kind 'C', function, port, request ID, the other party's
// empty port field, the end-to-end ID, then the parameters.
Bytes Command(std::uint8_t func, const std::string& port, std::uint32_t e2e, const Bytes& params) {
  Bytes b = {'C', func};
  pbx::put_u16(b, *pbx::parse_port(port));
  pbx::put_u32(b, 99998);
  b.push_back(0);
  pbx::put_u32(b, e2e);
  b.insert(b.end(), params.begin(), params.end());
  return b;
}

// Count, first and inter-digit time-outs (ms), terminator field.
Bytes Gather(std::uint8_t count, char term) {
  Bytes p = {count, 0xD0, 0x07, 0, 0, 0xB8, 0x0B, 0, 0};
  if (term != 0) p.insert(p.end(), {1, static_cast<std::uint8_t>(term)});
  else p.push_back(0);
  return p;
}

TEST(ModelDigits, GatheringEndsByCountTerminatorOrANewGathering) {
  pbx::Config config = pbx::small_config();
  pbx::CallModel m;
  // By count: three digits of "12345".
  EXPECT_TRUE(m.on_request(config, Command(1, "E001", 5, Gather(3, 0))).empty());
  EXPECT_EQ(m.press_digits("E001", "12345"),
            (std::vector<Bytes>{pbx::gathered("E001", 0, "", 5, "123", pbx::GatherEnd::BufferFull)}));
  EXPECT_TRUE(m.press_digits("E001", "9").empty()) << "nothing gathers now";
  // By terminator, which is kept with the digits.
  m.on_request(config, Command(1, "E001", 6, Gather(8, '#')));
  EXPECT_TRUE(m.press_digits("E001", "12").empty());
  EXPECT_EQ(m.press_digits("E001", "#7"),
            (std::vector<Bytes>{pbx::gathered("E001", 0, "", 6, "12#", pbx::GatherEnd::TermDigit)}));
  // A new gathering cancels the one before with what it had; a gathering
  // of no digits only cancels.
  m.on_request(config, Command(1, "E001", 7, Gather(8, '#')));
  m.press_digits("E001", "4");
  auto cancelled = m.on_request(config, Command(1, "E001", 8, Gather(4, 0)));
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].payload, pbx::gathered("E001", 0, "", 7, "4", pbx::GatherEnd::Cancel));
  auto ev = m.on_request(config, Command(1, "E001", 9, Gather(0, 0)));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, pbx::gathered("E001", 0, "", 8, "", pbx::GatherEnd::Cancel));
  EXPECT_TRUE(m.press_digits("E001", "1234").empty());
  // Another port's gathering is its own.
  m.on_request(config, Command(1, "E002", 10, Gather(1, 0)));
  EXPECT_TRUE(m.press_digits("E001", "1").empty());
  EXPECT_EQ(m.press_digits("E002", "1").size(), 1u);
}

TEST(ModelDigits, MonitoredDigitsAndTheEndOfAGeneration) {
  pbx::Config config = pbx::small_config();
  pbx::CallModel m;
  m.on_request(config, Command(4, "E001", 0, {}));  // no mode byte: off
  EXPECT_TRUE(m.press_digits("E001", "1").empty());
  Bytes on = {'C', 4};
  pbx::put_u16(on, *pbx::parse_port("E001"));
  pbx::put_u32(on, 1);
  on.insert(on.end(), {0, 2});
  m.on_request(config, on);
  // Monitored and gathered alike.
  m.on_request(config, Command(1, "E001", 3, Gather(2, 0)));
  EXPECT_EQ(m.press_digits("E001", "9*"),
            (std::vector<Bytes>{pbx::monitored_digit("E001", 0, "", '9'), pbx::monitored_digit("E001", 0, "", '*'),
                                pbx::gathered("E001", 0, "", 3, "9*", pbx::GatherEnd::BufferFull)}));
  on.back() = 0;
  m.on_request(config, on);
  EXPECT_TRUE(m.press_digits("E001", "1").empty());
  // Digits and a tone generated: ended at once, done.
  for (std::uint8_t f : {2, 3}) {
    auto ev = m.on_request(config, Command(f, "E001", 0x44, {1, '5'}));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].payload, pbx::generated("E001", 0, "", 0x44, 0));
  }
}

TEST(ModelDigits, PressedFromStandardInput) {
  pbx::StandIn s;
  ASSERT_GT(s.start(), 0);
  std::string reply;
  EXPECT_FALSE(pbx::run_call_command(s, "press E001 12", &reply)) << "no model";
  s.enable_call_model();
  EXPECT_TRUE(pbx::run_call_command(s, "press E001 12#*AD", &reply)) << reply;
  EXPECT_FALSE(pbx::run_call_command(s, "press E001 12x", &reply));
  EXPECT_FALSE(pbx::run_call_command(s, "press E001", &reply));
  EXPECT_FALSE(pbx::run_call_command(s, "press X 1", &reply));
  s.stop();
}

}  // namespace
