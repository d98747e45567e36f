// TLV_Help's decisions, apart from its window: the texts and font the
// command line chooses, the progress timer's ticks and the double click.
#pragma once

#include "windows.h"

#include <string>

// String IDs of the program's texts.
enum : UINT {
  HELP_IDS_TITLE = 103,
  HELP_IDS_TITLE_JP = 106,
  HELP_IDS_TITLE_EN = 107,
  HELP_IDS_CLASS = 109,
};

struct HelpLook {
  UINT message_id;  // the edition's message
  UINT title_id;    // the window's title
  const char *face; // font
  int height;
  DWORD charset;
};

// "<edition> <language>", blanks between; a missing word is empty.
HelpLook help_choose(const std::string &command_line);

const int HELP_RANGE = 24000;
const int HELP_STEP = 10;
const int HELP_CYCLE = 50;
const UINT HELP_TICK_MS = 150;

struct HelpTicks {
  int counter = 0; // grows by HELP_STEP every tick
  int cycle = 0;   // 1 to HELP_CYCLE while TAPI is not open
  bool fast = false;
};

enum class HelpTick {
  Step,     // advance the bar one step
  StepFast, // advance once more and tick every millisecond from now
  Finish,   // the bar is full: stop the timer, go to the end step
  GiveUp,   // TAPI never opened: hide and end
};

HelpTick help_tick(HelpTicks &t, bool tapi_open);

// A double click at (x, y) of the client area that fills the bar at once.
bool help_double_click_fills(int x, int y, bool tapi_open);
