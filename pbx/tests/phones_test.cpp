// The stand-in's key telephones: the phone requests' answers and the events
// their masks let through, the refusals of values a PBX cannot take, the
// controls and their command lines.
#include <gtest/gtest.h>

#include "pbx/answers.h"
#include "pbx/phones.h"
#include "pbx/standin.h"

namespace {

using pbx::Bytes;

// A phone request on E001 (port 0x0001) with identifier 7.
Bytes Req(std::uint8_t code, Bytes params) {
  // Port and identifier go low byte first, so E001 is 01 00 and the parameters start at offset 8.
  Bytes q = {'R', code, 0x01, 0x00, 7, 0, 0, 0};
  q.insert(q.end(), params.begin(), params.end());
  return q;
}
// The parameters repeat E001's port bytes from the header; three 32-bit masks follow them.
Bytes Filter(std::uint32_t states, std::uint32_t modes, std::uint32_t bstates) {
  Bytes p = {0x01, 0x00};
  pbx::put_u32(p, states);
  pbx::put_u32(p, modes);
  pbx::put_u32(p, bstates);
  return Req(0x28, p);
}

struct Answered {
  Bytes answer;
  std::vector<Bytes> events;
};
// Each call starts with an empty event list, so a test sees what this one request raised. A
// missing answer fails the check but does not stop the test, and leaves the answer empty.
Answered Ask(pbx::Phones &p, const Bytes &q) {
  Answered a;
  auto r = p.answer(q, &a.events);
  EXPECT_TRUE(r.has_value());
  if (r) a.answer = *r;
  return a;
}
// 0xFF marks an answer too short to hold the byte; the tests expect 0, 1 or 2, so it cannot pass
// for a real result.
std::uint8_t Result(const Answered &a) { return a.answer.size() > 8 ? a.answer[8] : 0xFF; }
std::uint8_t Error(const Answered &a) { return a.answer.size() > 9 ? a.answer[9] : 0xFF; }

TEST(Phones, RequestsRaiseTheirEventsOnlyWhenTheMasksAskForThem) {
  pbx::Phones p;
  p.set_config(pbx::small_config());
  std::string row = "  HI";
  // The 5 counts the text's four characters and its closing zero. Row 1 on the wire is rows[0] in
  // the state checked below.
  Bytes disp = {1, 2, 5, 1};
  disp.insert(disp.end(), row.begin(), row.end());
  disp.push_back(0);
  struct Case {
    const char *name;
    Bytes q;
    std::uint32_t mask;
    Bytes event;
  };
  // An empty event, as for the display, means that the loop checks the count of events but not the
  // payload. In the button info, 0x89 0x03 is 0x0389, or 905.
  const Case cases[] = {
      {"$ display", Req(0x24, disp), 0x20, {}},
      {"# lamp", Req(0x23, {5, 3, 0, 1}), 0x40, pbx::phone_lamp_event("E001", 5, 3, 1)},
      {": hook", Req(0x3A, {2, 8}), 0x1000, pbx::phone_hook_event("E001", 2, 8)},
      {"% volume", Req(0x25, {4, 9}), 0x10000, pbx::phone_volume_event("E001", 4, 9)},
      {"& ring", Req(0x26, {3, 0, 7, 1}), 0x80, pbx::phone_ring_event("E001", 3, 7, 1)},
      {"5 button info", Req(0x35, {40, 0x89, 0x03, 2, 'A', 'B', 0}), 0x1, pbx::phone_buttoninfo_event("E001", 40, 905, "AB")},
  };
  // All cases share one Phones, so the masks are cleared first: the previous case left its own
  // set. The values also stay, for the state checks after the loop.
  for (const Case &c : cases) {
    Answered a = Ask(p, Filter(0, 0, 0));
    EXPECT_EQ(Result(a), 0) << c.name;
    a = Ask(p, c.q);
    EXPECT_EQ(a.answer, pbx::result_payload(c.q, 0, 0)) << c.name;
    EXPECT_TRUE(a.events.empty()) << c.name << ": no mask, no event";
    Ask(p, Filter(c.mask, 0, 0));
    // The same value again after a ring: the ring only reports a change.
    if (c.q[1] == 0x26) Ask(p, Req(0x26, {0, 0, 0, 1}));
    // An event raised by the ring's reset went into that call's own list and is not counted here.
    a = Ask(p, c.q);
    ASSERT_EQ(a.events.size(), 1u) << c.name;
    if (!c.event.empty()) {
      EXPECT_EQ(a.events[0], c.event) << c.name;
    }
  }
  auto s = p.state("E001");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rows[0], "  HI");
  EXPECT_EQ(s->buttons[5].led, 3);
  // Device codes are single bits and the index is the bit's position: hook device 2 is slot 1,
  // volume device 4 is slot 2.
  EXPECT_EQ(s->hook[1], 8);
  EXPECT_EQ(s->volume[2], 9);
  EXPECT_EQ(s->buttons[40].function, 905);
  EXPECT_EQ(s->buttons[40].text, "AB");
  // The display event carries all three rows at the phone's width.
  Ask(p, Filter(0x20, 0, 0));
  Answered a = Ask(p, Req(0x24, disp));
  ASSERT_EQ(a.events.size(), 1u);
  // The 72 is three rows of 24 characters, after a 4-byte header, a length byte and a width byte.
  EXPECT_EQ(a.events[0].size(), 4u + 1 + 1 + 72);
  // Button control: an event only when button states were asked for.
  a = Ask(p, Req(0x22, {5, 1}));
  EXPECT_TRUE(a.events.empty());
  Ask(p, Filter(0, 0x4, 3));
  a = Ask(p, Req(0x22, {5, 1}));
  ASSERT_EQ(a.events.size(), 1u);
  // Control code 1 is reported as state 0, the same event a press gives.
  EXPECT_EQ(a.events[0], pbx::phone_button_event("E001", 5, 0));
  EXPECT_EQ(p.state("E001")->button_states, 3u);
  // Two filter requests for each of the six cases, then two more: 12 + 2 = 14. A new case in the
  // table raises this by two.
  EXPECT_EQ(p.state("E001")->filters, 14);
}

TEST(Phones, RefusalsAndOtherRequests) {
  pbx::Phones p;
  p.set_config(pbx::small_config());
  struct Case {
    const char *name;
    Bytes q;
    std::uint8_t result, error;
  } cases[] = {
      {"lamp 227", Req(0x23, {227, 1, 0, 1}), 1, 1},
      {"lamp LED 8", Req(0x23, {5, 8, 0, 1}), 1, 2},
      {"display row 4", Req(0x24, {4, 0, 1, 1, 0}), 1, 1},
      {"display short", Req(0x24, {1, 0, 9, 1}), 1, 1},
      {"hook handset", Req(0x3A, {1, 8}), 1, 1},
      {"hook mode 2", Req(0x3A, {2, 2}), 1, 2},
      {"volume device 8", Req(0x25, {8, 1}), 1, 1},
      {"ring pattern 10", Req(0x26, {10, 0, 1, 1}), 1, 2},
      {"button info 227", Req(0x35, {227, 0, 0, 0, 0}), 1, 1},
      {"button control code 4", Req(0x22, {5, 4}), 1, 2},
      {"lamp control 227", Req(0x39, {1, 2, 3, 227}), 1, 1},
      {"tone mode 3", Req(0x38, {3, 0, 0, 0, 0, 0, 0}), 1, 1},
      {"display control", Req(0x36, {1, 0, 1, 2}), 0, 0},
      {"lamp control", Req(0x39, {1, 2, 3, 4}), 0, 0},
      {"tone", Req(0x38, {1, 0, 0xDC, 0x05, 0, 0, 0}), 0, 0},
  };
  // No filter request is sent in this test, so the accepted requests at the table's end must raise
  // no event either.
  for (auto &c : cases) {
    Answered a = Ask(p, c.q);
    EXPECT_EQ(Result(a), c.result) << c.name;
    EXPECT_EQ(Error(a), c.error) << c.name;
    EXPECT_TRUE(a.events.empty()) << c.name;
  }
  auto s = p.state("E001");
  EXPECT_TRUE(s->display_control);
  EXPECT_EQ(s->lamp_ids, (std::vector<std::uint8_t>{3, 4}));
  // 0xDC 0x05 is 0x05DC, or 1500.
  EXPECT_EQ(s->tone_ms, 1500u);
  // A trunk has no phone; other requests are not the phones'.
  std::vector<Bytes> ev;
  // Port bytes 01 10 are 0x1001, a trunk: the request is still answered, with result 1. Code 10
  // below gets no value at all, which tells a refusal from a request that belongs elsewhere.
  auto r = p.answer({'R', 0x23, 0x01, 0x10, 7, 0, 0, 0, 5, 1, 0, 1}, &ev);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[8], 1);
  EXPECT_FALSE(p.answer({'R', 10, 0x01, 0x00, 7, 0, 0, 0}, &ev).has_value());
}

TEST(Phones, ControlsAndCommandLines) {
  pbx::StandIn s;
  pbx::Phones &p = s.phones();
  EXPECT_EQ(p.press("E001", 30), pbx::phone_button_event("E001", 30, 0));
  EXPECT_EQ(p.release("E001", 30), pbx::phone_button_event("E001", 30, 1));
  Bytes d = p.set_display("E002", 1, "HELLO");
  ASSERT_GT(d.size(), 5u);
  // The length byte counts the width byte too: 1 + 3 x 24. At width 28 it becomes 1 + 3 x 28, and
  // the width byte changes from 1 to 2.
  EXPECT_EQ(d[4], 1 + 72);
  EXPECT_EQ(d[5], 1);
  d = p.set_width("E002", 28);
  EXPECT_EQ(d[4], 1 + 84);
  EXPECT_EQ(d[5], 2);
  EXPECT_TRUE(p.press("T001", 1).empty());
  std::string reply;
  // The result has three forms: frames to send, an empty list when there is just a reply, and no
  // value when the line is not a phone command.
  auto f = pbx::phone_command(s, {"phone", "E001", "lamp", "7", "6", "2"}, &reply);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, std::vector<Bytes>{pbx::phone_lamp_event("E001", 7, 6, 2)});
  f = pbx::phone_command(s, {"phone", "E001", "event", "31", "E3", "01", "01"}, &reply);
  ASSERT_TRUE(f);
  // The event's code and data are read as hexadecimal, unlike the decimal numbers of lamp and
  // program.
  EXPECT_EQ(*f, std::vector<Bytes>{Bytes({'e', 0x31, 0x01, 0x00, 0xE3, 1, 1})});
  f = pbx::phone_command(s, {"phone", "E001", "program", "40", "905", "MY", "KEY"}, &reply);
  ASSERT_TRUE(f);
  // The words after the function number are joined again with a space.
  EXPECT_EQ(*f, std::vector<Bytes>{pbx::phone_buttoninfo_event("E001", 40, 905, "MY KEY")});
  f = pbx::phone_command(s, {"phone", "E001", "show"}, &reply);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->empty());
  EXPECT_NE(reply.find("E001 display(24)"), std::string::npos) << reply;
  f = pbx::phone_command(s, {"phone", "E001", "lamp", "x"}, &reply);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->empty());
  // Finding the word at position 0 means that the reply starts with it.
  EXPECT_EQ(reply.rfind("usage", 0), 0u);
  EXPECT_FALSE(pbx::phone_command(s, {"offer", "T001", "E001"}, &reply));
}

}  // namespace
