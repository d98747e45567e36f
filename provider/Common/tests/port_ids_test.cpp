/*
 * Checks the port number conversion in both directions. As text a port is a letter and three
 * digits; as a 16-bit value its top four bits give the kind and the rest the number, so T012 is
 * 0x100C. Both converters return 0 even for bad input, and the output shows the refusal: 0xFFFF or
 * four blanks.
 */
#include <gtest/gtest.h>

#include "vtsp_port.h"

#include <string>

TEST(PortIds, TextToNumber) {
  struct Case {
    const char *text;
    WORD hex;
  } cases[] = {
      {"E001", 0x0001}, {"T012", 0x100C}, {"G003", 0x2003}, {"A005", 0x8005}, {"V002", 0x3002},
      {"C010", 0x400A}, {"D001", 0x5001}, {"S001", 0x6001}, {"N001", 0x7001}, {"E999", 0x0FFF},
      {"T999", 0x1FFF}, {"A999", 0x83E7}, {"X001", 0xFFFF}, {"E", 0x0000},    {"E1x3", 0x0001},
      {"", 0xFFFF},     {"    ", 0xFFFF},
  };
  for (const auto &c : cases) {
    WORD hex = 0x1234;
    EXPECT_EQ(com_k7qxPortNoConvertToHex(c.text, &hex), 0);
    EXPECT_EQ(hex, c.hex) << c.text;
  }
}

TEST(PortIds, NumberToText) {
  struct Case {
    WORD hex;
    const char *text;
  } cases[] = {
      {0x0001, "E001"}, {0x100C, "T012"}, {0x2003, "G003"}, {0x8005, "A005"}, {0x83E7, "A999"},
      {0x0000, "E000"}, {0x0FFF, "    "}, {0x9001, "    "}, {0xFFFF, "    "}, {0x13E8, "    "},
      {0x13E7, "T999"}, {0x7001, "N001"},
  };
  for (const auto &c : cases) {
    // Filled with x, so the comparison shows that the closing NUL is written too.
    char text[5] = {'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(com_k7qxPortNoConvertToStr(c.hex, text), 0);
    EXPECT_EQ(std::string(text, 5), std::string(c.text, 4) + '\0') << std::hex << c.hex;
  }
}

TEST(PortIds, RoundTripOfEveryValidPort) {
  const char letters[] = "ETGVCDSNA";
  for (int k = 0; k < 9; k++) {
    // Stops at 998, because E999 becomes 0x0FFF, which converts back to four blanks.
    for (int n = 0; n < 999; n++) {
      char text[5];
      snprintf(text, sizeof(text), "%c%03d", letters[k], n);
      WORD hex = 0;
      com_k7qxPortNoConvertToHex(text, &hex);
      char back[5];
      com_k7qxPortNoConvertToStr(hex, back);
      ASSERT_STREQ(back, text);
    }
  }
}
