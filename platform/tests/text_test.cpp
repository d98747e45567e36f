// Code-page conversions: UTF-8 as the ANSI code page by default, Shift-JIS
// (932) on request, Windows' size and error rules.
#include "windows.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Exercises conversion between byte strings and UTF-16 under several code pages. The helpers widen
// and narrow convert in the two Windows steps, first asking for the size and then filling a buffer
// of exactly that size, and expect both answers to agree. The tests change one process-wide
// setting, the code page that CP_ACP stands for, so the fixture resets it after each test.
class Text : public ::testing::Test {
protected:
  // 0 withdraws the process's own choice. A 932 left behind would change what CP_ACP means in the
  // next test.
  void TearDown() override { plat_SetACP(0); }
};

std::u16string widen(UINT cp, const std::string &in) {
  int n = MultiByteToWideChar(cp, 0, in.data(), static_cast<int>(in.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(n), u'\0');
  EXPECT_EQ(MultiByteToWideChar(cp, 0, in.data(), static_cast<int>(in.size()), out.data(), n), n);
  return out;
}

// The default of null for used matters: Windows accepts that pointer for code pages such as 932
// but not for UTF-8.
std::string narrow(UINT cp, const std::u16string &in, BOOL *used = nullptr) {
  int n = WideCharToMultiByte(cp, 0, in.data(), static_cast<int>(in.size()), nullptr, 0, nullptr, used);
  std::string out(static_cast<size_t>(n), '\0');
  EXPECT_EQ(WideCharToMultiByte(cp, 0, in.data(), static_cast<int>(in.size()), out.data(), n, nullptr, used), n);
  return out;
}

TEST_F(Text, AnsiIsUtf8ByDefault) {
  EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
  EXPECT_EQ(widen(CP_ACP, "\xe6\x9c\xaa\xe4\xbd\xbf\xe7\x94\xa8 A"), u"未使用 A");
  // U+1F600 is a surrogate pair in UTF-16 and has to come out as one sequence of four bytes, not
  // as two of three.
  EXPECT_EQ(narrow(CP_ACP, u"会議PORT \U0001F600"), "\xe4\xbc\x9a\xe8\xad\xb0PORT \xf0\x9f\x98\x80");
}

TEST_F(Text, Cp932ConvertsJapaneseBothWays) {
  plat_SetACP(932);
  EXPECT_EQ(GetACP(), 932u);
  const std::string sjis = "\x96\xa2\x8e\x67\x97\x70"; // 未使用
  EXPECT_EQ(widen(CP_ACP, sjis), u"未使用");
  EXPECT_EQ(narrow(CP_ACP, u"未使用"), sjis);
  EXPECT_EQ(widen(932, "\xb1"), u"ｱ"); // half-width katakana, one byte
  BOOL used = FALSE;
  EXPECT_EQ(narrow(CP_ACP, u"aé", &used), "a?") << "no é in Shift-JIS";
  EXPECT_TRUE(used);
  char out[4] = {};
  BOOL used2 = FALSE;
  EXPECT_EQ(WideCharToMultiByte(932, 0, u"é", 1, out, sizeof out, "*", &used2), 1);
  EXPECT_EQ(out[0], '*');
}

TEST_F(Text, TheEnvironmentChoosesTheAnsiCodePage) {
  // The steps climb in precedence: the variable beats the UTF-8 default, plat_SetACP beats the
  // variable, and with both taken away the default returns.
  setenv("TLV_ACP", "932", 1);
  EXPECT_EQ(GetACP(), 932u);
  EXPECT_EQ(widen(CP_ACP, "\x82\xa0"), u"あ");
  plat_SetACP(CP_UTF8);
  EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8)) << "the process's own choice wins";
  plat_SetACP(0);
  unsetenv("TLV_ACP");
  EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
}

TEST_F(Text, NulTerminatedInputCountsItsNul) {
  char16_t w[8];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, w, 8), 4);
  EXPECT_EQ(std::u16string(w), u"abc");
  char n[8];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"abc", -1, n, 8, nullptr, nullptr), 4);
  EXPECT_STREQ(n, "abc");
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0), 4);
}

TEST_F(Text, ErrorsFollowWindows) {
  // Two elements are too few for "abc" and for the three UTF-8 bytes of 日, yet enough for the
  // one-character cases, so those fail for their own reason.
  char16_t w[2];
  char n[2];
  struct Case {
    const char *what;
    std::function<int()> call;
    DWORD error;
  } cases[] = {
      {"output too small", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 3, w, 2); }, ERROR_INSUFFICIENT_BUFFER},
      {"null input", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, 3, w, 2); }, ERROR_INVALID_PARAMETER},
      {"zero-length input", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 0, w, 2); }, ERROR_INVALID_PARAMETER},
      {"unknown code page", [&] { return MultiByteToWideChar(4242, 0, "a", 1, w, 2); }, ERROR_INVALID_PARAMETER},
      {"strict invalid UTF-8", [&] { return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xff", 1, w, 2); },
       ERROR_NO_UNICODE_TRANSLATION},
      {"narrow too small", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"日", 1, n, 2, nullptr, nullptr); },
       ERROR_INSUFFICIENT_BUFFER},
      {"default char with UTF-8", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, n, 2, "?", nullptr); },
       ERROR_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so an error left by the one before cannot pass for this one's.
    SetLastError(0);
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(Text, BrokenInputIsReplacedNotDropped) {
  // \xff cannot occur in UTF-8 and gives one U+FFFD; the cut-off \xe6\x9c gives one for each byte.
  // The literal is split after \xff because the b would otherwise be read as a hex digit of the
  // escape.
  EXPECT_EQ(widen(CP_UTF8, "a\xff" "b\xe6\x9c"), u"a\uFFFDb\uFFFD\uFFFD");
  plat_SetACP(932);
  EXPECT_EQ(widen(CP_ACP, "a\x81"), u"a\uFFFD") << "a lead byte with nothing after it";
  std::u16string lone = u"x";
  lone += static_cast<char16_t>(0xD800);
  EXPECT_EQ(narrow(CP_UTF8, lone), "x\xef\xbf\xbd");
}

} // namespace
