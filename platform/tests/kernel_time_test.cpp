// Clocks and calendar conversions.
#include <windows.h>

#include <gtest/gtest.h>

#include <ctime>

namespace {

// Checks tick counts, calendar conversions, the current time, the performance counter and the
// version call. Calendar tests build a SYSTEMTIME from plain numbers, convert it to a FILETIME and
// join its two halves into one count of 100-nanosecond units since 1601, which can be compared
// directly. The weekday is left at 0 on input, so a correct weekday after the way back must have
// been computed.
SYSTEMTIME st(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
  SYSTEMTIME t{};
  t.wYear = y;
  t.wMonth = mo;
  t.wDay = d;
  t.wHour = h;
  t.wMinute = mi;
  t.wSecond = s;
  t.wMilliseconds = ms;
  return t;
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// High 1 and low 0 give 4294967296.
uint64_t value(const FILETIME &ft) { return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

TEST(Time, TickCountsGoForwardTogether) {
  ULONGLONG before64 = GetTickCount64();
  DWORD before = GetTickCount();
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(ev, 20), WAIT_TIMEOUT);
  CloseHandle(ev);
  DWORD after = GetTickCount();
  ULONGLONG after64 = GetTickCount64();
  // Unsigned subtraction stays right if the count wraps during the wait: from 0xFFFFFFF0 to 0x10
  // gives 32.
  EXPECT_GE(after - before, 20u) << "a timed-out wait lasts at least its time";
  EXPECT_GE(after64, before64 + 20);
  // The 64-bit count is read last, so it may be one tick ahead. Subtracting the other way round
  // would wrap to a huge number.
  EXPECT_LE(DWORD(after64) - after, 1u) << "the 32-bit count is the low part of the 64-bit one";
}

TEST(Time, CalendarConversionsRoundTrip) {
  // Expected values are worked out independently: 1970 is 134774 days after 1601, times
  // 864000000000 units a day, and 134774 mod 7 = 3 moves Monday (1) to Thursday (4).
  struct Case {
    SYSTEMTIME t;
    uint64_t filetime;
    WORD day_of_week;
  } cases[] = {
      {st(1601, 1, 1), 0, 1},
      {st(1970, 1, 1), 116444736000000000ULL, 4},
      {st(2000, 2, 29, 12, 34, 56, 789), 125963012967890000ULL, 2},
      {st(2026, 12, 14, 23, 59, 59, 999), 134417663999990000ULL, 1},
  };
  for (const auto &c : cases) {
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.t, &ft)) << c.t.wYear;
    EXPECT_EQ(value(ft), c.filetime) << c.t.wYear;
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(back.wYear, c.t.wYear);
    EXPECT_EQ(back.wMonth, c.t.wMonth);
    EXPECT_EQ(back.wDay, c.t.wDay);
    EXPECT_EQ(back.wHour, c.t.wHour);
    EXPECT_EQ(back.wMinute, c.t.wMinute);
    EXPECT_EQ(back.wSecond, c.t.wSecond);
    EXPECT_EQ(back.wMilliseconds, c.t.wMilliseconds);
    EXPECT_EQ(back.wDayOfWeek, c.day_of_week) << c.t.wYear;
  }
}

TEST(Time, InvalidCalendarValuesAreRefused) {
  // One field is out of range in each entry. 1900 is no leap year, being divisible by 100 but not
  // by 400.
  const SYSTEMTIME bad[] = {st(1600, 12, 31), st(2001, 13, 1), st(1900, 2, 29), st(2024, 4, 31),
                            st(2024, 1, 0),   st(2024, 1, 1, 24), st(2024, 1, 1, 0, 60), st(2024, 1, 1, 0, 0, 0, 1000)};
  for (const auto &t : bad) {
    FILETIME ft{};
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&t, &ft)) << t.wYear << "-" << t.wMonth << "-" << t.wDay;
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  }
  FILETIME huge{0xFFFFFFFF, 0xFFFFFFFF};
  SYSTEMTIME out{};
  EXPECT_FALSE(FileTimeToSystemTime(&huge, &out));
  EXPECT_FALSE(SystemTimeToFileTime(nullptr, &huge));
}

TEST(Time, SystemAndLocalTimeAreNow) {
  SYSTEMTIME utc{}, local{};
  GetSystemTime(&utc);
  GetLocalTime(&local);
  const time_t now = time(nullptr);
  FILETIME ft{};
  ASSERT_TRUE(SystemTimeToFileTime(&utc, &ft));
  // 10000000 units make a second, and 11644473600 seconds lie between 1601 and 1970.
  const int64_t unix_seconds = int64_t(value(ft) / 10000000ULL) - 11644473600LL;
  EXPECT_LE(std::llabs(unix_seconds - int64_t(now)), 2);

  struct tm tm{};
  localtime_r(&now, &tm);
  EXPECT_EQ(local.wDayOfWeek, WORD(tm.tm_wday)) << "fails only across midnight";
  EXPECT_LE(local.wMilliseconds, 999);

  FILETIME sys{}, localft{};
  GetSystemTimeAsFileTime(&sys);
  ASSERT_TRUE(FileTimeToLocalFileTime(&sys, &localft));
  // The zone offset is in seconds: one hour east is 3600, or 36000000000 units.
  EXPECT_EQ(int64_t(value(localft)) - int64_t(value(sys)), int64_t(tm.tm_gmtoff) * 10000000LL);
}

TEST(Time, PerformanceCounterAdvances) {
  LARGE_INTEGER f{}, a{}, b{};
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  EXPECT_GT(f.QuadPart, 0);
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  ASSERT_TRUE(QueryPerformanceCounter(&b));
  // Equal readings are allowed, as two calls can fall within one count.
  EXPECT_GE(b.QuadPart, a.QuadPart);
}

TEST(Time, VersionNeedsTheStructureSize) {
  OSVERSIONINFOA vi{};
  SetLastError(0);
  // The size field is still zero here; the caller must fill it in before the call succeeds.
  EXPECT_FALSE(GetVersionExA(&vi));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  vi.dwOSVersionInfoSize = sizeof vi;
  ASSERT_TRUE(GetVersionExA(&vi));
  EXPECT_EQ(vi.dwPlatformId, (DWORD)VER_PLATFORM_WIN32_NT);
  EXPECT_GT(vi.dwMajorVersion, 0u);
  EXPECT_FALSE(GetVersionExA(nullptr));
}

} // namespace
