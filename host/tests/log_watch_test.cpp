// The records the console and the demonstration show: only what was written
// since the mark, whole records of the error log with their kind, and the
// event log's records only where the error log has none.
#include <gtest/gtest.h>

#include <plat/platform.h>
#include <win32/eventlog.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/log_watch.h"
#include "host/setup.h"

namespace {

namespace fs = std::filesystem;

// Record() ends each record with this separator line, and the first test checks that none of it is
// left in a record's text.
const char kDashes[] = "--------------------------------------------------------------------------------";

void Append(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::app) << text; }

// The label decides the kind: "ErrorCode = " comes back with error set, "InformationCode = " with
// it clear. The blanks before each line end and the CRLF pairs matter, since the test checks that
// both are gone from the text.
std::string Record(const char *label, const char *free) {
  return std::string("[Mon Dec 14 10:00:00 2026]    \r\n[") + label + "7002    Error / Registry / QueryValue]    \r\n" +
         "[DetailCode = 0]    \r\n[AdditionalInformation = " + free + "]    \r\n" + kDashes + "\r\n";
}

void Report(const char *text) {
  HANDLE src = RegisterEventSourceA(nullptr, "TLV_TSP");
  LPCSTR strings[1] = {text};
  ReportEventA(src, EVENTLOG_ERROR_TYPE, 0, 0x40000100, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(src);
}

class LogWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = host::make_temp_root("log-watch");
    ASSERT_FALSE(root.empty());
    host::ProviderSettings s;
    s.pbx_port = 9;
    // Seeding sets instpath to the root's install folder, so the log path below lies under it. No
    // provider is loaded here, so the port is just a stored value.
    ASSERT_EQ(host::seed_registry(s), 0);
    fs::create_directories(root + "/install/Log");
    log = root + "/install/Log/Tsp.Log";
  }
  void TearDown() override {
    // With an error_code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string root, log;
};

TEST_F(LogWatchTest, OnlyTheRecordsSinceTheMarkWithTheirKind) {
  Append(log, Record("ErrorCode = ", "before the mark"));
  host::LogWatch watch;
  watch.mark();
  EXPECT_TRUE(watch.fresh().empty());
  Append(log, Record("ErrorCode = ", "first") + Record("InformationCode = ", "second"));
  // Also written after the mark, yet the count of two below shows it is left out, because the
  // error log has fresh records of its own.
  Report("repeats the first");
  auto records = watch.fresh();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].text.find("first"), std::string::npos);
  EXPECT_TRUE(records[0].error);
  EXPECT_NE(records[1].text.find("second"), std::string::npos);
  EXPECT_FALSE(records[1].error);
  EXPECT_EQ(records[0].text.find("before the mark"), std::string::npos);
  EXPECT_EQ(records[0].text.find(kDashes), std::string::npos);
  EXPECT_EQ(records[0].text.find(" \n"), std::string::npos);  // trailing blanks removed
  EXPECT_EQ(records[0].text.find('\r'), std::string::npos);
  std::string shown = host::format_records(records, "  ");
  // The given indent goes before the file's heading, and the record's first line stands two
  // columns further in behind a star.
  EXPECT_NE(shown.find("  Tsp.Log (" + log + "):\n    * [Mon Dec 14 10:00:00 2026]\n"), std::string::npos) << shown;
}

TEST_F(LogWatchTest, TheEventLogSpeaksWhenTheErrorLogCannot) {
  host::LogWatch watch;
  watch.mark();
  // Nothing has written Tsp.Log in this test, so this entry is the only fresh one.
  Report("setting instpath \"C:\\nowhere\" refused: no such folder");
  auto records = watch.fresh();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].where, "event log");
  EXPECT_TRUE(records[0].error);
  // The strings come back as they were reported, not quoted.
  EXPECT_NE(records[0].text.find("ERROR\nsetting instpath \"C:\\nowhere\" refused: no such folder"), std::string::npos)
      << records[0].text;
}

}  // namespace
