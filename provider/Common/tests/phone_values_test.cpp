/*
 * Checks the conversions between the phone's own codes and TAPI values: lamps, volumes, hex text
 * and the button tables. The tests feed fixed inputs to the converters and compare exact results.
 * The button lookups also take an extension record, whose TelType and KitNo choose the table, so
 * the same ID can stand for different keys.
 */
#include <gtest/gtest.h>

#include "vtsp_phone.h"

#include <string>

namespace {
VTSP_EXTTBL Ext(DWORD type, DWORD kit) {
  VTSP_EXTTBL x = {};
  x.TelType = type;
  x.KitNo = kit;
  return x;
}
// A null text becomes "<null>": a std::string can't be built from a null pointer, and the tests
// must tell null from an empty text.
std::string Text(DWORD id, const VTSP_EXTTBL &x) {
  const char *t = com_convertGetBtnText(id, &x);
  return t != nullptr ? t : "<null>";
}
} // namespace

TEST(PhoneValues, LampCodesBothWays) {
  const DWORD modes[8] = {PHONELAMPMODE_OFF,      PHONELAMPMODE_FLASH,   PHONELAMPMODE_WINK,
                          PHONELAMPMODE_FLUTTER,  PHONELAMPMODE_BROKENFLUTTER, PHONELAMPMODE_UNKNOWN,
                          PHONELAMPMODE_DUMMY,    PHONELAMPMODE_STEADY};
  for (DWORD code = 0; code < 8; code++) {
    EXPECT_EQ(com_convertGetLampTAPI(code), modes[code]);
    EXPECT_EQ(com_convertGetLampPhone(modes[code]), code);
  }
  // 0x0F is outside the codes 0 to 7 and reads as steady, like code 7.
  EXPECT_EQ(com_convertGetLampTAPI(0x0F), (DWORD)PHONELAMPMODE_STEADY);
  // 0x100 matches none of the modes above, and the result can't be mistaken for a lamp code.
  EXPECT_EQ(com_convertGetLampPhone(0x100), 0x90000011u);
  EXPECT_EQ(com_convertGetLampColor(2), 2u);
  EXPECT_EQ(com_convertGetLampColor(4), 0u);
}

// The speaker step is the TAPI volume divided by 4369, rounded down: 34951 gives 7, 34952 gives 8.
// The handset value is 15 minus the step up to step 7, then the step minus 8, so it drops from 8
// to 0 between those two inputs.
TEST(PhoneValues, Volumes) {
  struct Case {
    DWORD tapi, speaker, handset;
  } cases[] = {{0, 0, 15}, {4368, 0, 15}, {4369, 1, 14}, {34951, 7, 8}, {34952, 8, 0}, {65535, 15, 7}};
  for (const auto &c : cases) {
    EXPECT_EQ(com_convertSpeakerVolTAPItoPBX(c.tapi), c.speaker) << c.tapi;
    EXPECT_EQ(com_convertHandHeadVolTAPItoPBX(c.tapi), c.handset) << c.tapi;
  }
}

TEST(PhoneValues, HexText) {
  // Z is no hex digit but still takes a place, as a 0.
  EXPECT_EQ(com_convertStringToHex("1aZ", 3), 0x1A0u);
  EXPECT_EQ(com_convertStringToHex("", 0), 0u);
  EXPECT_EQ(com_convertStringToHex("FF", 2), 0xFFu);
}

// Numbered keys count from the start of their block: with type 1, line keys start at 28, so 75 is
// key 48, and DSS keys start at 101, so 214 is key 114. An unassigned ID inside a table has mode 0
// and a text, unlike an invalid ID.
TEST(PhoneValues, ButtonTables) {
  VTSP_EXTTBL a = Ext(1, 0), b = Ext(2, 0), c = Ext(4, 0);
  VTSP_EXTTBL k1 = Ext(8, 1), k2 = Ext(8, 2), k3 = Ext(0x10, 3), k9 = Ext(8, 9), k10 = Ext(8, 10), k11 = Ext(8, 11);
  struct Case {
    const VTSP_EXTTBL *x;
    DWORD id;
    DWORD mode, function;
    const char *text;
  } cases[] = {
      {&a, 0, PHONEBUTTONMODE_KEYPAD, 0, "0"},
      {&a, 11, PHONEBUTTONMODE_KEYPAD, 0, "#"},
      {&a, 12, 0, 0, "No Feature"},
      {&a, 13, PHONEBUTTONMODE_FEATURE, 35, "LND"},
      {&a, 26, PHONEBUTTONMODE_FEATURE, 20, "Volume Down"},
      {&a, 28, PHONEBUTTONMODE_LOCAL, 0, "Line Key 1"},
      {&a, 75, PHONEBUTTONMODE_LOCAL, 0, "Line Key 48"},
      {&a, 76, PHONEBUTTONMODE_DISPLAY, 0, "Soft Key 1"},
      {&a, 80, PHONEBUTTONMODE_FEATURE, 0, "Big"},
      {&a, 92, PHONEBUTTONMODE_FEATURE, 0, "One Touch Keys 12"},
      {&a, 93, 0, 0, "No Feature"},
      {&a, 101, PHONEBUTTONMODE_LOCAL, 0, "DSS Key 1"},
      {&a, 214, PHONEBUTTONMODE_LOCAL, 0, "DSS Key 114"},
      {&a, 226, PHONEBUTTONMODE_LOCAL, 0, "DSS Control Key 12"},
      {&b, 23, PHONEBUTTONMODE_FEATURE, 32, "Directry"},
      {&b, 79, PHONEBUTTONMODE_DISPLAY, 0, "SoftKeys 4"},
      {&b, 81, 0, 0, "No Feature"},
      {&c, 13, PHONEBUTTONMODE_FEATURE, 35, "再／短"},
      {&c, 59, PHONEBUTTONMODE_LOCAL, 0, "Line Key 32"},
      {&c, 60, 0, 0, "未使用"},
      {&c, 80, PHONEBUTTONMODE_FEATURE, 0, "大型"},
      {&k1, 94, PHONEBUTTONMODE_FEATURE, 0, "メニュー"},
      {&k1, 97, PHONEBUTTONMODE_FEATURE, 19, "△"},
      {&k2, 95, 0, 0, "No Feature"},
      {&k2, 100, PHONEBUTTONMODE_FEATURE, 0, "|> Dic"},
      {&k3, 81, PHONEBUTTONMODE_FEATURE, 0, "One Touch Keys 1"},
      {&k3, 76, PHONEBUTTONMODE_DISPLAY, 0, "Soft Key 1"},
      {&k3, 99, PHONEBUTTONMODE_FEATURE, 0, "<| LND"},
      {&k9, 13, PHONEBUTTONMODE_FEATURE, 35, "再/短"},
      {&k9, 75, PHONEBUTTONMODE_LOCAL, 0, "Line Key 48"},
      {&k10, 23, PHONEBUTTONMODE_FEATURE, 32, "Directory"},
      {&k11, 81, 0, 0, "No Feature"},
      {&k11, 27, PHONEBUTTONMODE_FEATURE, 19, "Volume Up"},
  };
  for (const auto &cs : cases) {
    EXPECT_EQ(com_convertGetBtnMode(cs.id, cs.x), cs.mode) << cs.id << " " << cs.text;
    EXPECT_EQ(com_convertGetBtnFunction(cs.id, cs.x), cs.function) << cs.id << " " << cs.text;
    EXPECT_EQ(Text(cs.id, *cs.x), cs.text) << cs.id;
  }
}

TEST(PhoneValues, InvalidTypesAndKits) {
  VTSP_EXTTBL a = Ext(1, 0);
  EXPECT_EQ(com_convertGetBtnMode(227, &a), (DWORD)PHONEBUTTONMODE_DUMMY);
  EXPECT_EQ(com_convertGetBtnFunction(227, &a), 0u);
  EXPECT_EQ(com_convertGetBtnText(227, &a), nullptr);
  VTSP_EXTTBL unknown_kit = Ext(8, 4);
  EXPECT_EQ(com_convertGetBtnMode(13, &unknown_kit), (DWORD)PHONEBUTTONMODE_DUMMY);
  EXPECT_EQ(com_convertGetBtnFunction(13, &unknown_kit), 0u);
  // A known type with an unknown kit gives an empty text, where an unknown type gives null.
  EXPECT_EQ(Text(13, unknown_kit), "");
  // 3 and 5 are sums of valid types (1 + 2, 1 + 4): TelType is compared as a whole, not as bit
  // flags.
  for (DWORD type : {3u, 5u, 0u, 0x80u}) {
    VTSP_EXTTBL bad = Ext(type, 1);
    EXPECT_EQ(com_convertGetBtnMode(0, &bad), (DWORD)PHONEBUTTONMODE_DUMMY) << type;
    EXPECT_EQ(com_convertGetBtnText(0, &bad), nullptr) << type;
  }
}
