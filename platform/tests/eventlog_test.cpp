// Event log records: one readable line each in <root>/eventlog/Application.log.
#include "plat/platform.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks how event log reports become text, by registering a source, reporting through it and
// reading back the file under a root folder made for that test. The fresh root means lines() sees
// records from the current test alone. The handle count taken in SetUp is compared again in
// TearDown, so a test must deregister each source it opens.
class EventLog : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tlv-evlog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    plat_SetRoot(root_);
    handles_before_ = plat_HandleCount();
  }
  void TearDown() override {
    EXPECT_EQ(plat_HandleCount(), handles_before_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // A log file that doesn't exist gives an empty vector, which is how a test can check that
  // nothing was written.
  std::vector<std::string> lines() {
    std::ifstream f(root_ + "/eventlog/Application.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  std::string root_;
  DWORD handles_before_ = 0;
};

TEST_F(EventLog, EachReportIsOneLineWithTimeSourceTypeIdAndStrings) {
  HANDLE h = RegisterEventSourceA(nullptr, "TLV_TSP");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before_ + 1);
  // The strings are chosen to strain the one-line format: the newline must come out as a backslash
  // and n, the quotes escaped, and the empty string kept as "".
  LPCSTR strings[5] = {"0x7001", "2", "line one\nline two", "say \"hi\"", ""};
  ASSERT_TRUE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 0x40000100, nullptr, 5, 0, strings, nullptr));
  ASSERT_TRUE(ReportEventA(h, EVENTLOG_WARNING_TYPE, 0, 0x80000101, nullptr, 0, 0, nullptr, nullptr));
  // The count of 1 takes only the first of the five strings, and the 2 data bytes print as 01fe.
  // The type comes from its own argument, not from the top bits of the id: INFORMATION goes with
  // 0xC0000102 here.
  ASSERT_TRUE(ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 3, 0xC0000102, nullptr, 1, 2, strings, (void *)"\x01\xfe"));
  ASSERT_TRUE(DeregisterEventSource(h));

  auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} .*)");
  for (const auto &line : l) EXPECT_TRUE(std::regex_match(line, stamp)) << line;
  EXPECT_NE(l[0].find(" source=\"TLV_TSP\" type=ERROR category=0 id=0x40000100 "
                      "strings=[\"0x7001\", \"2\", \"line one\\nline two\", \"say \\\"hi\\\"\", \"\"]"),
            std::string::npos)
      << l[0];
  EXPECT_NE(l[1].find(" type=WARNING category=0 id=0x80000101 strings=[]"), std::string::npos) << l[1];
  EXPECT_NE(l[2].find(" type=INFORMATION category=3 id=0xc0000102 strings=[\"0x7001\"] data=01fe"), std::string::npos)
      << l[2];
}

TEST_F(EventLog, BadInputFailsWithTheWindowsError) {
  EXPECT_EQ(RegisterEventSourceA(nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A named server is refused, while the empty name below is accepted like null.
  EXPECT_EQ(RegisterEventSourceA("\\\\elsewhere", "TLV_TSP"), nullptr);
  HANDLE h = RegisterEventSourceA("", "TLV_TSP");
  ASSERT_NE(h, nullptr);
  LPCSTR with_null[2] = {"a", nullptr};
  EXPECT_FALSE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 2, 0, with_null, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A count of 1 with no array at all must fail too, not only a null entry inside an array.
  EXPECT_FALSE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, nullptr, nullptr));
  EXPECT_TRUE(DeregisterEventSource(h));
  EXPECT_FALSE(DeregisterEventSource(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(ReportEventA(nullptr, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  // Each report above failed, so none may have left even a partial line.
  EXPECT_TRUE(lines().empty());
}

TEST_F(EventLog, ConcurrentReportsNeverInterleave) {
  constexpr int kThreads = 8, kEach = 50;
  std::string long_text(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      HANDLE h = RegisterEventSourceA(nullptr, ("src" + std::to_string(t)).c_str());
      LPCSTR s[1] = {long_text.c_str()};
      for (int i = 0; i < kEach; ++i) ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, static_cast<DWORD>(i), nullptr, 1, 0, s, nullptr);
      DeregisterEventSource(h);
    });
  for (auto &th : threads) th.join();
  auto l = lines();
  // 8 threads times 50 reports make 400 lines. The threads don't check results themselves, so a
  // lost report shows up here.
  ASSERT_EQ(l.size(), static_cast<size_t>(kThreads * kEach));
  // Text from another record inside the run of 3000 x's would break this match.
  for (const auto &line : l) EXPECT_NE(line.find("strings=[\"" + long_text + "\"]"), std::string::npos);
}

} // namespace
