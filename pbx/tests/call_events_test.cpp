// The call events' binary layouts and the far end's command lines.
#include <gtest/gtest.h>

#include "pbx/call_events.h"
#include "pbx/standin.h"

namespace {

using pbx::Bytes;

// Ports are expected low byte first, so T005 (0x1005) reads 0x05, 0x10, and an empty far end reads
// as two zero bytes. An optional reason is a length and a value: '2' gives 1, 2, while none gives
// a single 0.
TEST(CallEvents, LayoutsOfTheSingleEvents) {
  struct Case {
    const char *what;
    Bytes got, want;
  } cases[] = {
      // kind, code, own port (LE), key, far-end port, fields
      {"SO reject", pbx::stop_offer("E001", 0, "", "T005", '2'),
       Bytes{'e', 0x05, 0x01, 0x00, 0, 0x00, 0x00, 0x05, 0x10, 1, 2}},
      {"SO none", pbx::stop_offer("E001", 3, "E012", "T005"),
       Bytes{'e', 0x05, 0x01, 0x00, 3, 0x0C, 0x00, 0x05, 0x10, 0}},
      {"DC ordinary", pbx::disconnect("T005", 0, "", "E001"),
       Bytes{'e', 0x1A, 0x05, 0x10, 0, 0x00, 0x00, 2, 0x01, 0x00, 0}},
      {"DC transfer", pbx::disconnect("E001", 250, "", "", '1'), Bytes{'e', 0x1A, 0x01, 0x00, 250, 0, 0, 0, 1, 1}},
      {"AN", pbx::answer("E001", 0, "", "T005", "12"),
       Bytes{'e', 0x06, 0x01, 0x00, 0, 0, 0, 0x05, 0x10, 0, 2, '1', '2', 0}},
      {"NA", pbx::out_of_service("T002"), Bytes{'e', 0x00, 0x02, 0x10}},
      {"AT", pbx::in_service("E002"), Bytes{'e', 0x01, 0x02, 0x00, 0, 0, 0, 0}},
  };
  for (auto &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// The order of the parts matters as much as their number: offering gives codes 0x02, 0x03, 0x04
// for one port, and connect starts at 0x0D.
TEST(CallEvents, MultiPartEventsComeBackToBackWithTheirCodes) {
  pbx::OfferingParts o;
  o.port = "E001";
  o.other = "T005";
  o.caller = "0311";
  o.reason = "FN";
  o.origin = "II";
  auto parts = pbx::offering(o);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0][1], 0x02);
  EXPECT_EQ(parts[1][1], 0x03);
  EXPECT_EQ(parts[2][1], 0x04);
  // O2: called number (empty), reason FN (3), caller kind (empty), origin
  // II (5), bearer voice.
  EXPECT_EQ(parts[1], (Bytes{'e', 0x03, 0x01, 0x00, 0, 1, 3, 0, 1, 5, 1, 0x10}));
  pbx::ConnectParts c;
  c.port = "E001";
  c.other = "T005";
  c.handle = Bytes{1, 2, 3, 4};
  auto cp = pbx::connect(c);
  ASSERT_EQ(cp.size(), 3u);
  EXPECT_EQ(cp[0][1], 0x0D);
  // The handle closes the first connect part as a counted field, the length 4 and then its bytes
  // in the order given.
  EXPECT_EQ(Bytes(cp[0].end() - 5, cp[0].end()), (Bytes{4, 1, 2, 3, 4}));
  // Scripts: both ports of a trunk call get their parts.
  EXPECT_EQ(pbx::script_trunk_offered("T005", "E001", "1").size(), 6u);
  EXPECT_EQ(pbx::script_answered("T005", "E001").size(), 8u);
  auto rel = pbx::script_released("T005", "E001", "E001");
  ASSERT_EQ(rel.size(), 2u);
  // Byte 2 is the low half of the event's own port, so 0x01 means E001, where T005 would show
  // 0x05.
  EXPECT_EQ(rel[1][2], 0x01);  // the releasing side last
}

TEST(CallEvents, CommandLinesOfTheFarEnd) {
  pbx::StandIn s;
  ASSERT_GT(s.start(), 0);
  std::string reply;
  struct Case {
    const char *line;
    bool ok;
  } cases[] = {{"offer T005 E001 0311", true}, {"call E002 E001", true},   {"answer T005 E001", true},
               {"release T005 E001 T005 6", true}, {"abandon T005 E001 2", true}, {"out E001", true},
               {"in E001", true},                  {"", true},                    {"offer T005", false},
               {"release T005 E001", false},       {"ring E001", false},          {"out X01", false}};
  for (auto &c : cases) {
    EXPECT_EQ(pbx::run_call_command(s, c.line, &reply), c.ok) << c.line << ": " << reply;
  }
  s.stop();
}

} // namespace
