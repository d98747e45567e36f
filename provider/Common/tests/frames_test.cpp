// Lengths, separation and text conversion of what the PBX sends, checked
// against the exact bytes of the message layouts.
#include <gtest/gtest.h>

#include "vtsp_frames.h"

#include <string>
#include <vector>

using Bytes = std::vector<BYTE>;

namespace {

// A binary message: 0x02, four 0xFF, the payload length, kind, code, then
// body (port and fields as given), then 0x03.
Bytes Msg(char kind, BYTE code, const Bytes &body) {
  Bytes m = {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, (BYTE)kind, code};
  m.insert(m.end(), body.begin(), body.end());
  m.push_back(0x03);
  WORD payload = (WORD)(m.size() - 8);
  m[5] = (BYTE)(payload & 0xFF);
  m[6] = (BYTE)(payload >> 8);
  return m;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Str(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Separates the first message of a datagram.
struct Sepa {
  int rc;
  Bytes out;
  DWORD code, detail;
};
Sepa SepaOne(const Bytes &datagram) {
  com_dtspRcvBuffLoad(datagram.data(), (DWORD)datagram.size());
  BYTE buf[VTSP_RCVMSG_SIZE] = {};
  DWORD len = sizeof(buf), code = 0, detail = 0;
  int rc = com_dtspRecvSepaNext(&len, buf, &code, &detail);
  return Sepa{rc, Bytes(buf, buf + len), code, detail};
}

DWORD Len(const Bytes &m) {
  DWORD len = 0, code = 0, detail = 0;
  EXPECT_EQ(com_dtspMessageLen(m.data(), (DWORD)m.size(), &len, &code, &detail), 0);
  return len;
}

} // namespace

TEST(FrameLength, RulesByKind) {
  // "e" 0x00: 12 bytes with the port.
  EXPECT_EQ(Len(Msg('e', 0x00, {0x01, 0x00})), 12u);
  // "d" by sub-code.
  EXPECT_EQ(Len(Msg('d', 0, Bytes(8, 0))), 18u);
  EXPECT_EQ(Len(Msg('d', 10, Bytes(1, 0))), 11u);
  EXPECT_EQ(Len(Msg('d', 200, Bytes(12, 0))), 22u);
  // "u" with count 0: 15 bytes; with count 2 and lengths 3 and 5: 31 bytes.
  EXPECT_EQ(Len(Msg('u', 0, {0x01, 0x00, 0, 0, 0})), 15u);
  Bytes u2 = Msg('u', 0, Cat({{0x01, 0x00, 0, 0, 2, 0, 0, 0}, {3, 'a', 'b', 'c', 9, 9, 9}, {5, '1', '2', '3', '4', '5'}}));
  EXPECT_EQ(u2.size(), 31u);
  EXPECT_EQ(Len(u2), 31u);
  // An event code above 0x3F: 14 fixed bytes and six fields.
  Bytes e45 = Msg('e', 0x45, Cat({{1, 0, 7, 0, 0}, {1, 'x', 0, 2, 'a', 'b', 0, 0, 0}}));
  EXPECT_EQ(Len(e45), e45.size());
  // "s" sub-code 2: 6 x count + 14.
  EXPECT_EQ(Len(Msg('s', 2, Cat({{1, 0, 0, 2}, Bytes(12, 0)}))), 26u);
  // "r" with fields and fixed lengths.
  EXPECT_EQ(Len(Msg('r', 10, {1, 0, 0, 0, 0, 0, 0, 0, 1, 0})), 20u);
  EXPECT_EQ(Len(Msg('r', 16, {1, 0, 9, 0, 0, 0, 0, 0})), 18u);
}

// Every event code's length rule, each message built from the rule alone:
// n fixed bytes, c fields of two bytes each, then the 0x03; the codes whose
// layout reads a count byte get it set; codes without a rule of their own
// take the caller's 14 and 6.
TEST(FrameLength, EveryEventCodeByItsRule) {
  struct Rule {
    std::vector<BYTE> codes;
    DWORD n, c;
    DWORD at = 0;   // a count byte at this position (0: none) ...
    BYTE value = 0; // ... with this value
  };
  const Rule rules[] = {
      {{0x00, 0x15, 0x16}, 11, 0}, {{0x01}, 15, 0}, {{0x02, 0x09, 0x0B, 0x0D}, 14, 6}, {{0x03, 0x0E}, 11, 5},
      {{0x05, 0x12, 0x20, 0x29}, 16, 1}, {{0x06}, 16, 3}, {{0x08}, 14, 4}, {{0x0A, 0x1F}, 11, 4},
      {{0x0C, 0x28}, 11, 3}, {{0x0F}, 11, 6}, {{0x10, 0x17, 0x18, 0x19, 0x1C, 0x23, 0x2E}, 17, 0},
      {{0x11, 0x14, 0x39}, 16, 0}, {{0x13, 0x2D}, 18, 0}, {{0x1A}, 14, 2}, {{0x22, 0x2F}, 12, 0}, {{0x24}, 19, 0},
      {{0x25, 0x33}, 11, 1}, {{0x26, 0x31, 0x32, 0x36}, 14, 0}, {{0x2A}, 14, 3}, {{0x2B, 0x3D}, 10, 0},
      {{0x2C, 0x30, 0x34, 0x35}, 13, 0}, {{0x38, 0x3F}, 12, 1}, {{0x3B}, 14, 1}, {{0x3C}, 12, 3},
      {{0x07, 0x27, 0x37, 0x3A, 0x3E, 0x40, 0x7F, 0xFF}, 14, 6},
      // Count bytes: 0x1B ends at 22 + (byte 20), 0x1D at 20 + (byte 14),
      // 0x1E has three fields from 14 + (byte 12), 0x21 one from 18 + (byte 14).
      {{0x1B}, 25, 0, 20, 3}, {{0x1D}, 22, 0, 14, 2}, {{0x1E}, 16, 3, 12, 2}, {{0x21}, 19, 1, 14, 1},
  };
  std::vector<bool> seen(0x40, false);
  for (const Rule &r : rules) {
    for (BYTE code : r.codes) {
      Bytes m(r.n, 0);
      m[0] = 0x02;
      for (int i = 1; i <= 4; i++) m[i] = 0xFF;
      m[7] = 'e';
      m[8] = code;
      if (r.at != 0) m[r.at] = r.value;
      for (DWORD f = 0; f < r.c; f++) m.insert(m.end(), {2, 'a', 'b'});
      m.push_back(0x03);
      EXPECT_EQ(Len(m), (DWORD)m.size()) << std::hex << (int)code;
      if (code < 0x40) seen[code] = true;
    }
  }
  // 0x04: four fields from 11, one more byte, then the 0x03.
  Bytes e04 = Msg('e', 0x04, Cat({{1, 0}, {1, 'x', 2, 'a', 'b', 0, 3, 'p', 'q', 'r'}, {9}}));
  EXPECT_EQ(Len(e04), e04.size());
  seen[0x04] = true;
  for (int code = 0; code < 0x40; code++) EXPECT_TRUE(seen[code]) << "no rule tested for " << std::hex << code;
}

TEST(FrameLength, MissingEtxReportsTheByteFound) {
  Bytes m = Msg('a', '0', {0x01, 0x00, 2, 'a', 'b', 0});
  m.back() = 0x55;
  DWORD len = 0, code = 0, detail = 0;
  EXPECT_EQ(com_dtspMessageLen(m.data(), (DWORD)m.size(), &len, &code, &detail), -1);
  EXPECT_EQ(code, 0x6002u);
  EXPECT_EQ(detail, 0x55u);
  // A field length that points beyond the datagram is refused, not followed.
  Bytes f = Msg('f', '0', {0x01, 0x00, 0, 200});
  EXPECT_EQ(com_dtspMessageLen(f.data(), (DWORD)f.size(), &len, &code, &detail), -1);
  EXPECT_EQ(code, 0x6002u);
}

TEST(FrameSeparation, StartupAnswersKeepBinaryFormWithDigitSubCode) {
  Sepa d = SepaOne(Msg('d', 0, Bytes(8, 0)));
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(d.out.size(), 18u);
  EXPECT_EQ(d.out[8], 0x00);
  Sepa a = SepaOne(Msg('a', 0, {0x01, 0x00, 0, 0}));
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(a.out[8], 0x30);
  Sepa k = SepaOne(Msg('k', 0, {}));
  ASSERT_EQ(k.rc, 0);
  EXPECT_EQ(k.out.size(), 10u);
}

TEST(FrameSeparation, SeveralMessagesInOneDatagram) {
  Bytes dg = Cat({Msg('k', 0, {}), Msg('e', 0x00, {0x01, 0x00}), Msg('d', 10, {5})});
  com_dtspRcvBuffLoad(dg.data(), (DWORD)dg.size());
  BYTE buf[VTSP_RCVMSG_SIZE];
  DWORD len, code, detail;
  len = sizeof(buf);
  ASSERT_EQ(com_dtspRecvSepaNext(&len, buf, &code, &detail), 0);
  EXPECT_EQ(buf[7], 'k');
  len = sizeof(buf);
  ASSERT_EQ(com_dtspRecvSepaNext(&len, buf, &code, &detail), 0);
  EXPECT_EQ(len, 24u);
  EXPECT_EQ(buf[3], 'e');
  EXPECT_EQ(G_tsp_com_bufptr, 22u); // advanced by the binary length
  len = sizeof(buf);
  ASSERT_EQ(com_dtspRecvSepaNext(&len, buf, &code, &detail), 0);
  EXPECT_EQ(buf[7], 'd');
  EXPECT_EQ(len, 11u);
  EXPECT_EQ(G_tsp_com_buffill, 0u); // used up
}

TEST(FrameSeparation, UntrustedLengthDropsTheRestOfTheDatagram) {
  Bytes bad = Msg('a', 0, {0x01, 0x00, 250, 'x'}); // field runs past the datagram
  Bytes dg = Cat({Msg('k', 0, {}), bad, Msg('k', 0, {})});
  com_dtspRcvBuffLoad(dg.data(), (DWORD)dg.size());
  BYTE buf[VTSP_RCVMSG_SIZE];
  DWORD len = sizeof(buf), code = 0, detail = 0;
  ASSERT_EQ(com_dtspRecvSepaNext(&len, buf, &code, &detail), 0);
  len = sizeof(buf);
  EXPECT_EQ(com_dtspRecvSepaNext(&len, buf, &code, &detail), -1);
  EXPECT_EQ(code, 0x6002u);
  EXPECT_EQ(G_tsp_com_buffill, 0u);
  EXPECT_EQ(G_tsp_com_bufptr, 0u);
  // No 0x02 where a message must begin.
  Sepa s = SepaOne(Bytes{0x55, 1, 2, 3});
  EXPECT_EQ(s.rc, -1);
  EXPECT_EQ(s.code, 0x6001u);
}

TEST(FrameSeparation, MalformedFieldsInAMeasuredMessageSkipOnlyThatMessage) {
  // An "O1" whose port field has length 1: measured, but its fields are wrong.
  Bytes o1 = Msg('e', 0x02, Cat({{0x01, 0x00, 1, 0, 0}, {1, 7, 0, 0, 0, 0, 0}}));
  Bytes dg = Cat({o1, Msg('k', 0, {})});
  com_dtspRcvBuffLoad(dg.data(), (DWORD)dg.size());
  BYTE buf[VTSP_RCVMSG_SIZE];
  DWORD len = sizeof(buf), code = 0, detail = 0;
  EXPECT_EQ(com_dtspRecvSepaNext(&len, buf, &code, &detail), -1);
  EXPECT_EQ(code, 0x6002u);
  len = sizeof(buf);
  ASSERT_EQ(com_dtspRecvSepaNext(&len, buf, &code, &detail), 0);
  EXPECT_EQ(buf[7], 'k');
}

TEST(FrameSeparation, UnknownStatusSubCodeTakesTheRestAndMovesOn) {
  Bytes dg = Msg('s', 7, {1, 2, 3});
  Sepa s = SepaOne(dg);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(s.out.size(), dg.size());
  EXPECT_EQ(s.out[8], 0x37);
  EXPECT_EQ(G_tsp_com_buffill, 0u);
}

TEST(FrameSeparation, MessageLongerThanTheReaderBufferIsSkipped) {
  Bytes dg = Msg('z', 0, Bytes(3000, 0x41)); // other letter: the rest of the datagram
  com_dtspRcvBuffLoad(dg.data(), (DWORD)dg.size());
  BYTE buf[VTSP_RCVMSG_SIZE];
  DWORD len = sizeof(buf), code = 0, detail = 0;
  EXPECT_EQ(com_dtspRecvSepaNext(&len, buf, &code, &detail), -1);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(G_tsp_com_buffill, 0u);
}

// ---------------------------------------------------------------------------
// Event conversion.

namespace {

// An event with key, far-end port and the given fields after position 14.
Bytes Evt(BYTE code, WORD port, BYTE key, WORD far, const Bytes &rest) {
  return Msg('e', code, Cat({{(BYTE)(port & 0xFF), (BYTE)(port >> 8), key, (BYTE)(far & 0xFF), (BYTE)(far >> 8)}, rest}));
}

Bytes Text(const Bytes &bin) {
  BYTE text[VTSP_RCVMSG_SIZE];
  DWORD tl = 0, bl = 0, code = 0, detail = 0;
  int rc = com_k7qxtspSepa_e(bin.data(), (DWORD)bin.size(), &tl, text, sizeof(text), &bl, &code, &detail);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(bl, bin.size());
  return Bytes(text, text + tl);
}

// The fields from text position 17 up to the 0x03.
std::vector<Bytes> Fields(const Bytes &t) {
  std::vector<Bytes> f;
  size_t p = 17;
  while (p < t.size() - 1) {
    f.emplace_back(t.begin() + p + 1, t.begin() + p + 1 + t[p]);
    p += 1 + t[p];
  }
  EXPECT_EQ(p, t.size() - 1);
  EXPECT_EQ(t.back(), 0x03);
  return f;
}

} // namespace

TEST(EventConversion, NoAnswerEventIsTwentyFourBytes) {
  Bytes bin = Msg('e', 0x00, {0x01, 0x00});
  Bytes t = Text(bin);
  Bytes want = Cat({{0x02, bin[5], bin[6]}, Str("eNAE001"), Str("   "), Str("    "), Bytes(6, 0), {0x03}});
  EXPECT_EQ(t, want);
}

TEST(EventConversion, KeyAndFarEndRules) {
  struct Case {
    BYTE key;
    WORD far;
    const char *keytext;
    const char *fartext;
  } cases[] = {
      {164, 0x1002, "164", "T002"}, {165, 0x0000, "   ", "    "}, {250, 0xFFFF, "250", "    "},
      {251, 0x0003, "251", "E003"}, {0, 0x8001, "000", "A001"},
  };
  for (const auto &c : cases) {
    Bytes t = Text(Evt(0x11, 0x0001, c.key, c.far, {0x02, 0x00})); // DH
    EXPECT_EQ(std::string(t.begin() + 10, t.begin() + 13), c.keytext);
    EXPECT_EQ(std::string(t.begin() + 13, t.begin() + 17), c.fartext);
    auto f = Fields(t);
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[0], Str("E002"));
  }
}

TEST(EventConversion, OffHookStateDigit) {
  Bytes t12 = Text(Evt(0x10, 1, 1, 0, {0x02, 0x00, 12}));
  EXPECT_EQ(Fields(t12)[1], Str("0"));
  Bytes t3 = Text(Evt(0x10, 1, 1, 0, {0x02, 0x00, 3}));
  EXPECT_EQ(std::string(t3.begin() + 4, t3.begin() + 6), "OH");
  EXPECT_EQ(Fields(t3)[1], Str("3"));
}

TEST(EventConversion, DialToneLetterFields) {
  // Port field, two raw fields, origin field, route field, raw field.
  Bytes rest = Cat({{2, 0x05, 0x00}, {3, '2', '0', '1'}, {0}, {1, 1}, {1, 2}, {0}});
  auto f = Fields(Text(Evt(0x07, 1, 2, 0x1001, rest)));
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[0], Str("E005"));
  EXPECT_EQ(f[1], Str("201"));
  EXPECT_EQ(f[3], Str("DI"));
  EXPECT_EQ(f[4], Str("EO"));
  // Origin 13 is outside the table for DT: two zero bytes of length 2.
  Bytes rest13 = Cat({{0}, {0}, {0}, {1, 13}, {0}, {0}});
  auto g = Fields(Text(Evt(0x07, 1, 2, 0, rest13)));
  EXPECT_EQ(g[0], Bytes{});
  EXPECT_EQ(g[3], (Bytes{0, 0}));
  EXPECT_EQ(g[4], Bytes{});
}

TEST(EventConversion, ParkRelatedAndShortForms) {
  // 38 and 3F: byte at 11, raw field at 12; the 0x03 right behind field 6.
  for (BYTE c : {(BYTE)0x38, (BYTE)0x3F}) {
    Bytes t = Text(Msg('e', c, {0x01, 0x00, 9, 3, 0x03, 0x03, 0x03}));
    auto f = Fields(t);
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[0], Bytes{9});
    EXPECT_EQ(f[1], (Bytes{3, 3, 3}));
  }
  // 0x2B: 11 bytes, the mode byte at 9, no port.
  Bytes b2b = {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 'e', 0x2B, 2, 0x03};
  Bytes t = Text(b2b);
  ASSERT_EQ(t.size(), 25u);
  EXPECT_EQ(std::string(t.begin() + 4, t.begin() + 17), "2B           ");
  auto f = Fields(t);
  EXPECT_EQ(f[0], Bytes{2});
  for (int i = 1; i < 6; i++) EXPECT_TRUE(f[i].empty());
}

TEST(EventConversion, CodesWithoutFieldRuleKeepOnlyTheHead) {
  Bytes bin = Evt(0x45, 0x0001, 1, 0, {1, 'x', 0, 0, 0, 0, 0});
  Bytes t = Text(bin);
  ASSERT_EQ(t.size(), bin.size());
  EXPECT_EQ(t[4], 0);
  EXPECT_EQ(t[5], 0);
  EXPECT_EQ(std::string(t.begin() + 6, t.begin() + 10), "E001");
  for (size_t i = 10; i < t.size(); i++) EXPECT_EQ(t[i], 0) << i;
  Bytes t3a = Text(Evt(0x3A, 0x0001, 1, 0, {0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::string(t3a.begin() + 4, t3a.begin() + 6), "3A");
}

// Code 0x37 has no field rule of its own but is no head-only code either: it
// takes the common form (blank header, six empty fields, the 0x03), which a
// text-event reader measures and the start-up stock keeps.
TEST(EventConversion, Code37TakesTheCommonFormWithEmptyFields) {
  Bytes t = Text(Evt(0x37, 0x0001, 1, 0, {4, 'a', 'b', 'c', 'd', 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::string(t.begin() + 3, t.begin() + 10), "e37E001");
  EXPECT_EQ(std::string(t.begin() + 10, t.begin() + 17), "       ");
  auto f = Fields(t);
  ASSERT_EQ(f.size(), 6u);
  for (const Bytes &field : f) EXPECT_TRUE(field.empty());
}

TEST(EventConversion, CodeLettersTable) {
  struct Case {
    BYTE code;
    const char *two;
  } cases[] = {{0x00, "NA"}, {0x04, "04"}, {0x0A, "0A"}, {0x1E, "FR"}, {0x1F, "1F"}, {0x28, "28"},
               {0x29, "CG"}, {0x2A, "2A"}, {0x3D, "3D"}, {0x3F, "3F"}};
  for (const auto &c : cases) {
    char two[2];
    com_k7qxEcodeName(c.code, two);
    EXPECT_EQ(std::string(two, 2), c.two);
  }
  char two[2];
  com_k7qxEcodeName(0x3E, two);
  EXPECT_EQ(two[0], 0);
  com_k7qxEcodeName(0x40, two);
  EXPECT_EQ(two[1], 0);
}

TEST(EventConversion, ForwardAndGatherForms) {
  // GD: port at 14, 4 bytes, raw field at 20, forward-kind byte.
  Bytes gd = Evt(0x1B, 1, 1, 0, Cat({{0x02, 0x00}, {'a', 'b', 'c', 'd'}, {2, '1', '2'}, {3}}));
  auto f = Fields(Text(gd));
  EXPECT_EQ(f[0], Str("E002"));
  EXPECT_EQ(f[1], Str("abcd"));
  EXPECT_EQ(f[2], Str("12"));
  EXPECT_EQ(f[3], Str("IT"));
  // FR: byte, number field, byte as three digits, three raw fields.
  Bytes fr = Msg('e', 0x1E, Cat({{0x01, 0x00, 4}, {3, '3', '0', '1'}, {7}, {0}, {1, 'x'}, {0}}));
  auto g = Fields(Text(fr));
  EXPECT_EQ(g[0], Bytes{4});
  EXPECT_EQ(g[1], Str("301"));
  EXPECT_EQ(g[2], Str("007"));
  EXPECT_EQ(g[4], Str("x"));
  // CF with an empty field: four zero bytes.
  auto h = Fields(Text(Evt(0x12, 1, 1, 0, {0x02, 0x00, 0})));
  EXPECT_EQ(h[1], Bytes(4, 0));
}

// ---------------------------------------------------------------------------
// Request results and command results.

TEST(AnswerConversion, MakeCallResultWithEmptyField) {
  Bytes bin = Msg('r', 10, {0x03, 0x00, 0x78, 0x56, 0x34, 0x12, 0, 0, 5, 0});
  BYTE text[VTSP_RCVMSG_SIZE];
  DWORD tl = 0, bl = 0, code = 0, detail = 0;
  ASSERT_EQ(com_k7qxtspSepa_r(bin.data(), (DWORD)bin.size(), &tl, text, sizeof(text), &bl, &code, &detail), 0);
  Bytes want = Cat({{0x02, bin[5], bin[6]}, Str("rMCE003"), {0x78, 0x56, 0x34, 0x12}, Str("0000"), {2}, Str("005"), {0, 0x03}});
  EXPECT_EQ(Bytes(text, text + tl), want);
  EXPECT_EQ(tl, 24u);
  EXPECT_EQ(bl, bin.size());
}

TEST(AnswerConversion, ResultDataByFunctionCode) {
  struct Case {
    BYTE func;
    Bytes data; // binary from 17
    Bytes text; // text from 18, without the 0x03
  } cases[] = {
      {1, {7, 2, 0x02, 0x10}, Cat({{2}, Str("007"), {4}, Str("T002")})},
      {12, {9, 0x05, 0x00}, Cat({{2}, Str("009"), {4}, Str("E005")})},
      {5, {0x01, 0x20}, Cat({{4}, Str("G001")})},
      {6, {12}, Cat({{2}, Str("012")})},
      {9, {3}, {1, 0x33}},
      {11, {1, 42}, Cat({{2}, Str("42")})},
      {11, {0}, {0}},
      {26, {3, 'a', 'b', 'c'}, Cat({{3}, Str("abc")})},
      {68, {0xAA, 0xBB}, {2, 0xAA, 0xBB}},
      {8, {5, 2, 'x', 'y', 2, 7, 1}, Cat({{1, 5, 2}, Str("xy"), {3}, Str("007")})},
      {8, {5, 2, 'x', 'y', 2, 7, 0}, Cat({{1, 5, 2}, Str("xy"), {2}})},
      {16, {}, {}},
  };
  for (const auto &c : cases) {
    Bytes bin = Msg('r', c.func, Cat({{0x01, 0x00, 1, 0, 0, 0, 1, 254}, c.data}));
    BYTE text[VTSP_RCVMSG_SIZE];
    DWORD tl = 0, bl = 0, code = 0, detail = 0;
    ASSERT_EQ(com_k7qxtspSepa_r(bin.data(), (DWORD)bin.size(), &tl, text, sizeof(text), &bl, &code, &detail), 0)
        << (int)c.func;
    Bytes got(text + 18, text + tl);
    Bytes want = c.text;
    want.push_back(0x03);
    EXPECT_EQ(got, want) << (int)c.func;
    EXPECT_EQ(text[14], '1');
    EXPECT_EQ(std::string(text + 15, text + 18), "254");
  }
}

TEST(AnswerConversion, CodeNames) {
  char two[2];
  com_k7qxRcodeName(0x45, two);
  EXPECT_EQ(two[0], 0);
  com_k7qxRcodeName(0x3F, two);
  EXPECT_EQ(std::string(two, 2), "3F");
  com_k7qxRcodeName(52, two);
  EXPECT_EQ(two[0], 0);
  com_k7qxRcodeName(31, two);
  EXPECT_EQ(std::string(two, 2), "BI");
}

TEST(AnswerConversion, CommandResultIsEighteenBytesWithoutEtx) {
  Bytes bin = Msg('c', 3, {0x02, 0x00, 1, 2, 3, 4, 0, 0});
  ASSERT_EQ(bin.size(), 18u);
  Sepa s = SepaOne(bin);
  ASSERT_EQ(s.rc, 0);
  Bytes want = Cat({{0x02, bin[5], bin[6]}, Str("cGTE002"), {1, 2, 3, 4}, Str("0000")});
  EXPECT_EQ(s.out, want);
  Bytes bad = bin;
  bad[17] = 0x04;
  Sepa b = SepaOne(bad);
  EXPECT_EQ(b.rc, -1);
  EXPECT_EQ(b.code, 0x6002u);
  EXPECT_EQ(b.detail, 0u);
}

// ---------------------------------------------------------------------------
// Event record.

TEST(EventPart, HeaderAndItems) {
  Bytes rest = Cat({{2, 0x05, 0x00}, {3, '2', '0', '1'}, {0}, {1, 1}, {1, 2}, {0}});
  Bytes t = Text(Evt(0x07, 1, 2, 0x1001, rest));
  VTSP_EVENTPART part;
  memset(&part, 0x5A, sizeof(part));
  EXPECT_EQ(com_dtspEventPart(t.data(), (DWORD)t.size(), &part), 0);
  const BYTE *raw = reinterpret_cast<const BYTE *>(&part);
  EXPECT_EQ(raw[0], 'e');
  EXPECT_EQ(std::string((const char *)raw + 1, 2), "DT");
  EXPECT_EQ(std::string((const char *)raw + 5, 4), "E001");
  EXPECT_EQ(std::string((const char *)raw + 13, 3), "002");
  EXPECT_EQ(std::string((const char *)raw + 17, 4), "T001");
  for (int i : {3, 4, 9, 10, 11, 12, 16, 21, 27}) EXPECT_EQ(raw[i], 0) << i;
  EXPECT_EQ(part.item[0].len, 4u);
  EXPECT_EQ(std::string((const char *)part.item[0].data, 4), "E005");
  EXPECT_EQ(part.item[1].len, 3u);
  EXPECT_EQ(part.item[2].len, 0u);
  EXPECT_EQ(std::string((const char *)part.item[3].data, 2), "DI");
  EXPECT_EQ(part.item[6].len, 0u);
}

TEST(EventPart, LongFieldIsCutAtTheItemSize) {
  Bytes t = Cat({{0x02, 0, 0}, Str("e25E001       "), {200}, Bytes(200, 'z'), {1, 'q'}, Bytes(4, 0), {0x03}});
  VTSP_EVENTPART part;
  com_dtspEventPart(t.data(), (DWORD)t.size(), &part);
  EXPECT_EQ(part.item[0].len, 128u);
  EXPECT_EQ(part.item[1].len, 1u);
  EXPECT_EQ(part.item[1].data[0], 'q');
  // A text cut short ends the items there.
  com_dtspEventPart(t.data(), 30, &part);
  EXPECT_EQ(part.item[0].len, 12u);
  EXPECT_EQ(part.item[1].len, 0u);
}
