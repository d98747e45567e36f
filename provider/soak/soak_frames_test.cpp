// The round's frames a finding shows for a port: up to a call's first
// naming, and from it on.
#include "soak_frames.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Lines of two ports; E006's call 0x61 is first named by a request, its
// answer and the events after it come between that and its last requests.
void Round(soak::FrameLog &f) {
  for (const char *line : {"-> e event 0x02 port E006", "-> e event 0x02 port E004", "<- R code 14 port E006 id 0x61",
                           "-> r code 14 port E006 id 0x61 result 1", "-> e event 0x06 port E006",
                           "-> e event 0x10 port E006", "<- R code 22 port E006 id 0x61", "-> e event 0x05 port E004"})
    f.add(line);
}

TEST(SoakFrames, AWindowFromTheFirstNamingShowsWhatCameAfterIt) {
  soak::FrameLog f;
  Round(f);
  const std::string after = f.naming_from("port E006", "id 0x61", 60, "  ");
  EXPECT_EQ(after.find("event 0x02"), std::string::npos) << "what came before the first naming\n" << after;
  EXPECT_EQ(after.find("E004"), std::string::npos) << "another port's\n" << after;
  for (const char *want : {"R code 14", "result 1", "event 0x06", "event 0x10", "R code 22"})
    EXPECT_NE(after.find(want), std::string::npos) << want << "\n" << after;
  // Bounded from its start: the lines right after the first naming, not
  // the last ones.
  const std::string two = f.naming_from("port E006", "id 0x61", 2, "");
  EXPECT_NE(two.find("R code 14"), std::string::npos) << two;
  EXPECT_NE(two.find("result 1"), std::string::npos) << two;
  EXPECT_EQ(two.find("event 0x06"), std::string::npos) << two;
  EXPECT_EQ(f.naming_from("port E006", "id 0x99", 60, ""), "") << "a handle never named";
}

// An entry's port's frames that name its far party (the port field's bytes),
// the latest ones only, and nothing of the port's other frames or another
// port's that name the party.
TEST(SoakFrames, APortsFramesNamingItsFarPartyAreTheLastThatHoldOneOfTheTexts) {
  soak::FrameLog f;
  for (const char *line :
       {"-> e event 0x0D port E003  [65 0D 03 00 04 02 04 00]", "-> e event 0x1A port E003  [65 1A 03 00 00 00 00 00 00]",
        "-> e event 0x1A port E004  [65 1A 04 00 00 02 03 00]", "-> e event 0x17 port E003  [65 17 03 00 04 02 04 00]",
        "-> e event 0x1A port E003  [65 1A 03 00 04 02 05 00]"})
    f.add(line);
  const std::string named = f.naming_any("port E003", {" 02 04 00"}, 20, "");
  EXPECT_NE(named.find("event 0x0D"), std::string::npos) << named;
  EXPECT_NE(named.find("event 0x17"), std::string::npos) << named;
  EXPECT_EQ(named.find("event 0x1A"), std::string::npos) << "a frame naming nobody or another party\n" << named;
  const std::string last = f.naming_any("port E003", {" 02 04 00", " 02 05 00"}, 2, "");
  EXPECT_EQ(last.find("event 0x0D"), std::string::npos) << "the last two only\n" << last;
  EXPECT_LT(last.find("event 0x17"), last.find("event 0x1A")) << "oldest first\n" << last;
  EXPECT_EQ(f.naming_any("port E003", {}, 20, ""), "") << "no text to hold";
}

}  // namespace
