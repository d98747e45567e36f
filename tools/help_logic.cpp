// TLV_Help's decisions: texts and font by command line, the progress
// timer's ticks, the double click that finishes at once.
#include "help_logic.h"

#include <sstream>

namespace {

struct Edition {
  const char *code;
  UINT japanese, english;
};
// Edition codes are exact and case-sensitive; any other takes the last row.
const Edition kEditions[] = {
    {"JP", 105, 104}, {"WMTQ", 110, 108}, {"HRVQ", 112, 111}, {"QXV", 114, 113}, {nullptr, 122, 121},
};

} // namespace

HelpLook help_choose(const std::string &command_line) {
  std::istringstream words(command_line);
  std::string edition, language;
  words >> edition >> language;
  const bool japanese = language == "Japanese";
  const Edition *e = kEditions;
  while (e->code && edition != e->code) ++e;
  if (japanese) return {e->japanese, HELP_IDS_TITLE_JP, "ＭＳ Ｐゴシック", 12, SHIFTJIS_CHARSET};
  return {e->english, HELP_IDS_TITLE_EN, "Times New Roman", 14, ANSI_CHARSET};
}

HelpTick help_tick(HelpTicks &t, bool tapi_open) {
  const int before = t.counter;
  t.counter += HELP_STEP;
  if (!tapi_open) {
    // About six minutes at 150 ms a tick.
    if (before == HELP_RANGE - HELP_STEP) return HelpTick::GiveUp;
    t.cycle = t.cycle >= HELP_CYCLE ? 1 : t.cycle + 1;
    return HelpTick::Step;
  }
  if (!t.fast) {
    if (t.cycle < HELP_CYCLE) {
      ++t.cycle;
      return HelpTick::Step;
    }
    t.fast = true;
    return HelpTick::StepFast;
  }
  return t.counter >= HELP_RANGE ? HelpTick::Finish : HelpTick::Step;
}

bool help_double_click_fills(int x, int y, bool tapi_open) {
  return tapi_open && x >= 116 && x <= 374 && y >= 21 && y <= 71;
}
