// TLV_Help's decisions as tables: the command line's texts and font, the
// progress timer's ticks with TAPI opening early, late or never, and the
// double click's rectangle.
#include "help_logic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(HelpLogic, CommandLineChoosesTextsAndFont) {
  struct Case {
    const char *line;
    UINT message, title;
    std::string face;
    int height;
    DWORD charset;
  } cases[] = {
      {"JP Japanese", 105, 106, "ＭＳ Ｐゴシック", 12, SHIFTJIS_CHARSET},
      {"JP English", 104, 107, "Times New Roman", 14, ANSI_CHARSET},
      {"WMTQ Japanese", 110, 106, "ＭＳ Ｐゴシック", 12, SHIFTJIS_CHARSET},
      {"WMTQ", 108, 107, "Times New Roman", 14, ANSI_CHARSET},
      {"HRVQ Japanese", 112, 106, "ＭＳ Ｐゴシック", 12, SHIFTJIS_CHARSET},
      {"HRVQ x", 111, 107, "Times New Roman", 14, ANSI_CHARSET},
      {"QXV Japanese", 114, 106, "ＭＳ Ｐゴシック", 12, SHIFTJIS_CHARSET},
      {"  QXV    Japanese  ", 114, 106, "ＭＳ Ｐゴシック", 12, SHIFTJIS_CHARSET},
      {"QXV japanese", 113, 107, "Times New Roman", 14, ANSI_CHARSET},
      {"jp Japanese", 122, 106, "ＭＳ Ｐゴシック", 12, SHIFTJIS_CHARSET},
      {"Talvern English", 121, 107, "Times New Roman", 14, ANSI_CHARSET},
      {"", 121, 107, "Times New Roman", 14, ANSI_CHARSET},
      {"JPX Japanese", 122, 106, "ＭＳ Ｐゴシック", 12, SHIFTJIS_CHARSET},
  };
  for (const auto &c : cases) {
    HelpLook l = help_choose(c.line);
    EXPECT_EQ(l.message_id, c.message) << c.line;
    EXPECT_EQ(l.title_id, c.title) << c.line;
    EXPECT_EQ(l.face, c.face) << c.line;
    EXPECT_EQ(l.height, c.height) << c.line;
    EXPECT_EQ(l.charset, c.charset) << c.line;
  }
}

// Runs the ticks, TAPI opening before tick `opens` (never when negative),
// and tells what each tick did, run-length coded: "S2398 F1 ...".
std::string run(int opens, HelpTicks *end = nullptr) {
  HelpTicks t;
  std::string out;
  char last = 0;
  int count = 0;
  auto flush = [&] {
    if (count) out += (out.empty() ? "" : " ") + std::string(1, last) + std::to_string(count);
  };
  for (int tick = 0; tick < 10000; ++tick) {
    HelpTick r = help_tick(t, opens >= 0 && tick >= opens);
    char c = r == HelpTick::Step ? 'S' : r == HelpTick::StepFast ? 'F' : r == HelpTick::Finish ? 'E' : 'G';
    if (c != last) {
      flush();
      last = c;
      count = 0;
    }
    ++count;
    if (r == HelpTick::Finish || r == HelpTick::GiveUp) break;
  }
  flush();
  if (end) *end = t;
  return out;
}

TEST(HelpLogic, TicksWithTapiOpeningEarlyLateOrNever) {
  HelpTicks t;
  // Never: after 2399 steps the 2400th tick (the counter was 23,990) gives up: six minutes.
  EXPECT_EQ(run(-1, &t), "S2399 G1");
  EXPECT_EQ(t.counter, 24000);
  // At once: the cycle of 50 steps, one fast step, then every millisecond to the end.
  EXPECT_EQ(run(0, &t), "S50 F1 S2348 E1");
  EXPECT_EQ(t.counter, 24000);
  // Mid-cycle: the cycle is finished first.
  EXPECT_EQ(run(1010, &t), "S1050 F1 S1348 E1");
  // Late: the finishing steps take the counter past 24,000 and still end.
  EXPECT_EQ(run(2398, &t), "S2400 F1 E1");
  EXPECT_EQ(t.counter, 24020);
  EXPECT_GT(t.counter, 24000);
  // Open by the last tick of the wait: it finishes; one tick later it has given up.
  EXPECT_EQ(run(2399, &t), "S2400 F1 E1");
  EXPECT_EQ(run(2400), "S2399 G1");
}

TEST(HelpLogic, DoubleClickRectangle) {
  struct Case {
    int x, y;
    bool open, fills;
  } cases[] = {
      {116, 21, true, true},  {374, 71, true, true},  {200, 50, true, true},   {115, 50, true, false},
      {375, 50, true, false}, {200, 20, true, false}, {200, 72, true, false},  {200, 50, false, false},
  };
  for (const auto &c : cases) EXPECT_EQ(help_double_click_fills(c.x, c.y, c.open), c.fills) << c.x << "," << c.y;
}

} // namespace
