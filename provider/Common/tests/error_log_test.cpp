// The error log: record texts in both languages, labels, event-log reports,
// the free text, rotation and the log folders.
#include "common1_fixture.h"

#include <regex>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace c1test;

namespace {

// Splits at CRLF and drops the terminators. Text after the last CRLF still counts as a line, while
// a closing CRLF adds no empty one: "a\r\nb" gives {"a", "b"}, "a\r\n" gives {"a"}, and empty text
// gives none. The line counts checked below rest on this.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// The rule that closes a record. With its CRLF it takes 82 bytes, the length the rotation test
// cuts from the end of the old file.
const std::string kDashes(80, '-');

class ErrorLog : public CommonTest {
protected:
  void SetUp() override {
    CommonTest::SetUp();
    SeedRequired();
    std::filesystem::create_directories(LogDir());
  }
  // Sets the registry value, then has the provider read it again, since the change counts only
  // after com_dtspSetErrLogLang. A failed ASSERT in here leaves just this helper, so the calling
  // test still runs on.
  void Language(const char *lang) {
    SetSz(VTSP_REG_COMMON, "language", lang);
    ASSERT_EQ(com_dtspSetErrLogLang(), 0);
  }
  std::string EventLog() { return ReadFile(root + "/eventlog/Application.log"); }
};

// The layout of a full English record: time, code, detail, free text, dashes. The "!" that ends
// the free text does not appear in the record.
TEST_F(ErrorLog, EnglishRecordReadsAsTheUserSeesIt) {
  Language("English");
  char text[] = "vtsp.cpp  12  com_X()==>com_Y()!";
  ASSERT_EQ(com_dtspErrLog(0x0201, 10060, text), 0);
  auto lines = Lines(TspLog());
  ASSERT_EQ(lines.size(), 5u);
  // The time has a fixed width: a day below 10 is padded with a blank, not a zero, and four blanks
  // follow the bracket.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d \d{4}\]    )")))
      << lines[0];
  EXPECT_EQ(lines[1], "[ErrorCode = 0201    Error / Windows Socket / Startup]    ");
  EXPECT_EQ(lines[2], "[DetailCode = 10060]    ");
  EXPECT_EQ(lines[3], "[AdditionalInformation = vtsp.cpp  12  com_X()==>com_Y()]    ");
  EXPECT_EQ(lines[4], kDashes);
  // com_dtspErrLog zeroes the caller's text once the record is written, here through to the
  // terminator. The argument must therefore be a writable array, never a literal, and has to be
  // filled again before the next call.
  EXPECT_EQ(std::string(text, sizeof(text)), std::string(sizeof(text), '\0'));
}

// Differs from English in two ways besides the wording: a "!" in the free text turns into a blank
// and what follows it is kept. The detail code is printed signed, so (DWORD)-2 reads -2.
TEST_F(ErrorLog, JapaneseRecordReadsAsTheUserSeesIt) {
  Language("Japanese");
  EXPECT_STREQ(G_tsp_speclang, "Japanese");
  char text[] = "abc!def";
  ASSERT_EQ(com_dtspErrLog(0x7001, (DWORD)-2, text), 0);
  auto lines = Lines(TspLog());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "[エラーコード=7001    レジストリ障害：キーオープン不正]    ");
  EXPECT_EQ(lines[2], "[詳細コード=-2]    ");
  EXPECT_EQ(lines[3], "[付加情報：abc def]    ");
  EXPECT_EQ(std::string(text, sizeof(text)), std::string(sizeof(text), '\0'));
}

// The match is on case and full length: a small first letter or a trailing blank already gives
// English. A missing value is no error either; the call returns 0 and English applies.
TEST_F(ErrorLog, LanguageIsJapaneseOnlyForTheExactWord) {
  for (const char *lang : {"japanese", "Japanese ", "English", "Deutsch"}) {
    Language(lang);
    EXPECT_STREQ(G_tsp_speclang, "English") << lang;
  }
  DeleteValue(VTSP_REG_COMMON, "language");
  ASSERT_EQ(com_dtspSetErrLogLang(), 0);
  EXPECT_STREQ(G_tsp_speclang, "English");
}

// "def" never reaches the log, yet it is wiped from the buffer along with the part that was
// written.
TEST_F(ErrorLog, EnglishFreeTextEndsAtItsFirstExclamationMark) {
  Language("English");
  char text[] = "abc!def";
  ASSERT_EQ(com_dtspErrLog(0x0301, 0, text), 0);
  EXPECT_EQ(Lines(TspLog())[3], "[AdditionalInformation = abc]    ");
  EXPECT_EQ(std::string(text, sizeof(text)), std::string(sizeof(text), '\0'));
}

// A NULL text leaves its line out altogether, so a record has four lines instead of five. Code
// that reads the log in steps of five must give each record a text.
TEST_F(ErrorLog, NoFreeTextNoFreeTextLine) {
  Language("English");
  ASSERT_EQ(com_dtspErrLog(0x0202, 0, NULL), 0);
  auto lines = Lines(TspLog());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], kDashes);
}

// The high byte of a code picks the group and the low byte the message in it. 0x6019 is message
// 0x19 = 25 of group 0x60, one above its maximum of 24, so the number error is printed. An unknown
// group prints with its low byte cleared: 0xA001 reads 0xa000. A gap inside a group, such as
// 0x8005 below the maximum of 7, prints the full code.
TEST_F(ErrorLog, TextsOfEveryKindOfCode) {
  Language("English");
  struct Case {
    VTSP_ERRCODE code;
    const char *text;
  } cases[] = {
      {0x0100, "Error / Shared Memory  MessageNumberError( Number = 00)"},
      {0x0107, "Error / Shared Memory  MessageNumberError( Number = 07  MaximamNumber = 06)"},
      {0x6019, "Error / PbxReceiveData  MessageNumberError( Number = 25  MaximamNumber = 24)"},
      {0x8010, "Error / SystemStatus  MessageNumberError( Number = 16  MaximamNumber = 07)"},
      {0xA001, "Error / ErrorCodeNonExist( Code = 0xa000)"},
      {0x100C, "Error / ErrorCodeNonExist( Code = 0x100c)"},
      {0x8005, "Error / ErrorCodeNonExist( Code = 0x8005)"},
      {0x8007, "Error / KVR Certification / PLQ/PLW is connected"},
      {0x020F, "Error / Windows Socket / Receive KeepArive"},
  };
  char buf[512];
  for (const Case &c : cases) {
    com_dtspErrText(c.code, buf, sizeof(buf));
    EXPECT_STREQ(buf, c.text) << std::hex << c.code;
  }
  // The Japanese table follows the same rules: 0x1010 is message 16 in a group that ends at 15.
  Language("Japanese");
  com_dtspErrText(0x0100, buf, sizeof(buf));
  EXPECT_STREQ(buf, "シェアード系障害：指定メッセージ番号エラー(指定番号=00)");
  com_dtspErrText(0x0209, buf, sizeof(buf));
  EXPECT_STREQ(buf, "メッセージ系障害：ソケットの使用終了");
  com_dtspErrText(0x1010, buf, sizeof(buf));
  EXPECT_STREQ(buf, "システムステータス障害：指定メッセージ番号エラー(指定番号=16  許容最大番号=15)");
  com_dtspErrText(0xA001, buf, sizeof(buf));
  EXPECT_STREQ(buf, "該当するエラー項目がありません(項目番号=0xa000)");
}

// The record prints just the low 16 bits of a code, but the bits above them still matter. 0x0501
// and 0x20501 both read 0501, yet only the first reaches the event log; 0x11001 is labelled an
// error where 0x1001 is information.
TEST_F(ErrorLog, LabelsAndEventLogReports) {
  Language("English");
  struct Case {
    VTSP_ERRCODE code;
    const char *line2_start;
    const char *event;  // NULL: not reported
  } cases[] = {
      {0x1001, "[InformationCode = 1001    SystemStatus / NormalInitiation Version 6.05.14]",
       "type=INFORMATION category=0 id=0xc0000102"},
      {0x6017, "[WarningCode = 6017    ", NULL},
      {0x1008, "[WarningCode = 1008    ", "type=WARNING category=0 id=0x80000101"},
      {0x20501, "[ErrorCode = 0501    Error / File / ErrorLogOpen]", NULL},
      {0x0501, "[ErrorCode = 0501    ", "type=ERROR category=0 id=0x40000100"},
      {0x30304, "[ErrorCode = 0304    ", "type=ERROR category=0 id=0x40000100"},
      {0x7002, "[ErrorCode = 7002    ", NULL},
      {0x7003, "[ErrorCode = 7003    ", "type=ERROR category=0 id=0x40000100"},
      {0x11001, "[ErrorCode = 1001    ", "type=ERROR category=0 id=0x40000100"},
  };
  for (const Case &c : cases) {
    // Both files go before each case, so that the five lines and the event text read back belong
    // to this code alone.
    std::filesystem::remove(LogDir() + "/Tsp.Log");
    std::filesystem::remove(root + "/eventlog/Application.log");
    // Declared inside the loop because the call before has zeroed its copy.
    char text[] = "free";
    ASSERT_EQ(com_dtspErrLog(c.code, 5, text), 0);
    auto lines = Lines(TspLog());
    ASSERT_EQ(lines.size(), 5u);
    // rfind with position 0 tests for a prefix, so a case may give just the start of the line.
    EXPECT_EQ(lines[1].rfind(c.line2_start, 0), 0u) << lines[1];
    std::string ev = EventLog();
    if (c.event == NULL) {
      EXPECT_EQ(ev, "") << std::hex << c.code;
    } else {
      EXPECT_NE(ev.find("source=\"TLV_TSP\" " + std::string(c.event)), std::string::npos) << ev;
      // The five insertion strings: the record's first four lines, then "".
      std::string strings = "strings=[\"" + lines[0] + "\", \"" + lines[1] + "\", \"" + lines[2] + "\", \"" +
                            lines[3] + "\", \"\"]";
      EXPECT_NE(ev.find(strings), std::string::npos) << ev;
    }
  }
}

// The skipped code still returns 0, and the caller's text is left as it was, unlike after a
// written record.
TEST_F(ErrorLog, SearchMissIsNeverWritten) {
  char text[] = "x";
  EXPECT_EQ(com_dtspErrLog(0x5001, 0, text), 0);
  EXPECT_FALSE(Exists(LogDir() + "/Tsp.Log"));
  EXPECT_STREQ(text, "x");
}

TEST_F(ErrorLog, LogLevelWithoutBitZeroWritesNothing) {
  MakeBase();
  // 0x7E is 0111 1110 in binary: bits 1 to 6 are set and bit 0 is clear, which shows that the
  // other bits do not switch the log on. Neither the file nor the event log gets anything, and the
  // text stays intact.
  G_tsp_bastblp->dwLoglvl = 0x7E;
  char text[] = "keep!me";
  EXPECT_EQ(com_dtspErrLog(0x0101, 0, text), 0);
  EXPECT_FALSE(Exists(LogDir() + "/Tsp.Log"));
  EXPECT_EQ(EventLog(), "");
  EXPECT_STREQ(text, "keep!me");
  G_tsp_bastblp->dwLoglvl = 1;
  EXPECT_EQ(com_dtspErrLog(0x0101, 0, text), 0);
  EXPECT_TRUE(Exists(LogDir() + "/Tsp.Log"));
}

TEST_F(ErrorLog, RenamedAboveTheLimitWithNothingLost) {
  Language("English");
  std::string old = LogDir() + "/TspOld.Log";
  {
    // A marker in the old generation. Once it is gone, TspOld.Log has been replaced by the renamed
    // Tsp.Log.
    std::ofstream o(old, std::ios::binary);
    o << "previous generation";
  }
  // Records of known numbers until the file has been renamed once.
  int n = 0;
  // Because of n++, n is the number of records written when the loop ends, and the last one
  // carries n - 1. A record here takes about 248 bytes, so some 202 of them pass 50000 bytes; the
  // bound of 1000 ends the loop if no rename ever comes.
  while (ReadFile(old).find("previous generation") != std::string::npos) {
    char text[64];
    snprintf(text, sizeof(text), "record %05d", n++);
    ASSERT_EQ(com_dtspErrLog(0x0202, 0, text), 0);
    ASSERT_LT(n, 1000);
  }
  std::string first = ReadFile(old);
  // The size is looked at after a record is written, so the old file ends up above the limit and
  // not just below it.
  EXPECT_GT(first.size(), 50000u);
  // The record that went past the limit is the last one of the old file.
  std::string last_text = "record " + std::string(5 - std::to_string(n - 1).size(), '0') + std::to_string(n - 1);
  EXPECT_NE(first.find(last_text), std::string::npos);
  // The old file ends in a full dash line, so the rename did not cut a record in two.
  EXPECT_EQ(first.substr(first.size() - 82), kDashes + "\r\n");
  EXPECT_FALSE(Exists(LogDir() + "/Tsp.Log"));
  // The next record starts a new Tsp.Log; together nothing is missing.
  char text[] = "after";
  ASSERT_EQ(com_dtspErrLog(0x0202, 0, text), 0);
  std::string all = first + TspLog();
  for (int i = 0; i < n; i++) {
    char want[64];
    snprintf(want, sizeof(want), "[AdditionalInformation = record %05d]", i);
    EXPECT_NE(all.find(want), std::string::npos) << i;
  }
  EXPECT_EQ(Lines(TspLog()).size(), 5u);
  // Below the limit nothing moves.
  EXPECT_EQ(com_dtspChangeFileBySize("C:\\TLV\\Log\\Tsp.Log", 50000, "C:\\TLV\\Log\\TspOld.Log"), 0);
  EXPECT_TRUE(Exists(LogDir() + "/Tsp.Log"));
  EXPECT_EQ(com_dtspChangeFileBySize("C:\\TLV\\Log\\Missing.Log", 0, "C:\\TLV\\Log\\Other.Log"), 0);
}

TEST_F(ErrorLog, LockFailureDoesNotLoseTheRecord) {
  Language("English");
  // A lock set whose ERRLOG handle is no longer valid.
  HANDLE stale = CreateSemaphoreA(NULL, 1, 1, NULL);
  CloseHandle(stale);
  // The lock call now gets a closed handle and fails. The record is written all the same, and the
  // failure shows as a suffix on its code line.
  G_tsp_semERRLOG = stale;
  char text[] = "t";
  EXPECT_EQ(com_dtspErrLog(0x0202, 0, text), 0);
  // The global is cleared so that nothing run later tries to lock through the closed handle.
  G_tsp_semERRLOG = NULL;
  EXPECT_EQ(Lines(TspLog())[1], "[ErrorCode = 0202    Error / Windows Socket / ( Make ) Socket + LogSemaphoreLockError]    ");
}

TEST_F(ErrorLog, HeldLockIsTakenAndGivenBack) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_dtspMakeSemaphores_1(&c, &d), 0);
  char text[] = "t";
  EXPECT_EQ(com_dtspErrLog(0x0202, 0, text), 0);
  // With a timeout of 0 the lock is not waited for, so success proves that com_dtspErrLog released
  // it. It is then given back at once.
  EXPECT_EQ(com_ShiteiSemLock("ERRLOG", NULL, 0, &c, &d), 0);  // free again
  com_ShiteiSemUnLock("ERRLOG", NULL, &c, &d);
  EXPECT_EQ(Lines(TspLog())[1].find("LogSemaphore"), std::string::npos);
}

// Without an install path the target depends on the free text. With one, the record goes to
// C:\Tsp.Log with a notice joined to the text, and G_tsp_logdir stays empty.
TEST_F(ErrorLog, UnreadableInstallPathWithFreeTextGoesToTheDriveRoot) {
  Language("English");
  DeleteValue(VTSP_REG_COMMON, "instpath");
  char text[] = "abc";
  ASSERT_EQ(com_dtspErrLog(0x0202, 0, text), 0);
  std::string rec = ReadFile(plat_NativePath("C:\\Tsp.Log"));
  EXPECT_NE(rec.find("[AdditionalInformation = abcエラーログでのレジストリからの読込(インストパス)失敗"
                     "：この時点のエラーログはカレントのルートに書かれます]    "),
            std::string::npos)
      << rec;
  EXPECT_STREQ(G_tsp_logdir, "");
  EXPECT_EQ(std::string(text, sizeof(text)), std::string(sizeof(text), '\0'));
  // Without a free text the folder becomes \Log of the drive root, and stays.
  std::filesystem::create_directories(plat_NativePath("C:\\Log"));
  ASSERT_EQ(com_dtspErrLog(0x0202, 0, NULL), 0);
  EXPECT_STREQ(G_tsp_logdir, "\\Log");
  EXPECT_EQ(Lines(ReadFile(plat_NativePath("C:\\Log\\Tsp.Log"))).size(), 4u);
}

// The notice added when the install path is missing is far longer than this 4-byte text, so it
// must not be joined in the caller's buffer. The members are char arrays, which need no padding,
// so an overrun would land in guard.
TEST_F(ErrorLog, CallersBufferIsNeverWrittenBeyondItsLength) {
  Language("English");
  DeleteValue(VTSP_REG_COMMON, "instpath");
  // A buffer exactly as long as its text, followed by a guard.
  struct {
    char text[4];
    char guard[8];
  } b;
  memcpy(b.text, "abc", 4);
  memcpy(b.guard, "GUARD!!", 8);
  ASSERT_EQ(com_dtspErrLog(0x0202, 0, b.text), 0);
  EXPECT_STREQ(b.guard, "GUARD!!");
}

TEST_F(ErrorLog, MakeLogDirMakesTheFoldersAndClearsTheStartupTrace) {
  // Undoes the folder made in SetUp, so that com_dtspMakeLogDir has to create it.
  std::filesystem::remove_all(LogDir());
  ASSERT_EQ(com_dtspMakeLogDir(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(instdir + "/Log"));
  EXPECT_TRUE(std::filesystem::is_directory(instdir + "/TspTrace"));
  EXPECT_STREQ(G_tsp_logdir, "C:\\TLV\\Log");
  EXPECT_STREQ(G_tsp_trcdir, "C:\\TLV\\TspTrace");
  {
    std::ofstream o(instdir + "/Log/TspInitialize.log");
    o << "last start";
  }
  // A second start must succeed with the folders in place, and removes the trace file the last
  // start left.
  ASSERT_EQ(com_dtspMakeLogDir(), 0);  // folders already there
  EXPECT_FALSE(Exists(instdir + "/Log/TspInitialize.log"));
}

TEST_F(ErrorLog, MakeLogDirWithoutInstallPathLeavesALineInTheFallbackFile) {
  DeleteValue(VTSP_REG_COMMON, "instpath");
  EXPECT_EQ(com_dtspMakeLogDir(), -1);
  std::string fb = ReadFile(root + "/ORVELATSPSHOKIERR.TXT");
  EXPECT_TRUE(std::regex_search(fb, std::regex(" レジストリからインストールパスを取得で失敗\r\n$"))) << fb;
  EXPECT_STREQ(G_tsp_logdir, "");
}

// The parent C:\Nowhere does not exist and is not created on the way, so making the folder fails
// with errno 2, ENOENT.
TEST_F(ErrorLog, MakeLogDirUnderAMissingFolderFailsWithErrno) {
  SetSz(VTSP_REG_COMMON, "instpath", "C:\\Nowhere\\TLV");
  EXPECT_EQ(com_dtspMakeLogDir(), -1);
  std::string fb = ReadFile(root + "/ORVELATSPSHOKIERR.TXT");
  EXPECT_NE(fb.find(" トレース用ディレクトリの作成で失敗 errno=2\r\n"), std::string::npos) << fb;
}

TEST_F(ErrorLog, RecordsOfManyThreadsStayWhole) {
  Language("English");
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  // The lock set is made before the threads start, so they share one ERRLOG lock; it keeps the
  // lines of their records from mixing.
  ASSERT_EQ(com_dtspMakeSemaphores_1(&c, &d), 0);
  // 4 x 60 = 240 records of about 254 bytes make some 61000 bytes: enough to pass 50000 once, too
  // little to do so twice.
  const int kThreads = 4, kEach = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; i++) {
        char text[64];
        snprintf(text, sizeof(text), "thread %d record %02d", t, i);
        EXPECT_EQ(com_dtspErrLog(0x0202, (DWORD)t, text), 0);
      }
    });
  }
  for (auto &th : threads) th.join();
  // Whatever was rotated plus what is left: every record once, each whole.
  std::string all = ReadFile(LogDir() + "/TspOld.Log") + TspLog();
  auto lines = Lines(all);
  ASSERT_EQ(lines.size() % 5, 0u);
  std::set<std::string> seen;
  for (size_t i = 0; i + 4 < lines.size(); i += 5) {
    EXPECT_EQ(lines[i + 1], "[ErrorCode = 0202    Error / Windows Socket / ( Make ) Socket]    ");
    EXPECT_EQ(lines[i + 4], kDashes);
    std::string who = lines[i + 3];
    EXPECT_EQ(who.substr(0, 31), "[AdditionalInformation = thread");
    // The detail code was the thread's number, so lines three and four of a record must name the
    // same thread. Character 32 of the text line is that digit; a mismatch means two records were
    // mixed.
    EXPECT_EQ("[DetailCode = " + who.substr(32, 1) + "]    ", lines[i + 2]);
    seen.insert(who);
  }
  // The set drops duplicates, so equal counts mean that no record was written twice.
  EXPECT_EQ(seen.size(), lines.size() / 5);
  // At most one rotation happened, so nothing is missing.
  EXPECT_EQ(seen.size(), (size_t)(kThreads * kEach));
}

// Two processes write the log at once, as the provider and a configuration
// session do. They write in rounds that together add less than one file's
// worth, so at most one rotation falls in a round, and once a round is over
// every record of it must be in Tsp.Log or TspOld.Log.
TEST_F(ErrorLog, TwoProcessesRotatingTheLogLoseNoRecord) {
  Language("English");
  // A round is 2 x 80 = 160 records of about 257 bytes, some 41000 bytes and so below the 50000 of
  // one file. Raising kRound much further could put two rotations in a round, and the first old
  // file would be overwritten before it is read.
  const int kWriters = 2, kEach = 4000, kRound = 80;
  struct Writer {
    pid_t pid = -1;
    int go = -1;    // parent -> child: write the next round
    int done = -1;  // child -> parent: the round's failed records (one byte)
  } writers[kWriters];
  for (int w = 0; w < kWriters; w++) {
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      close(done[0]);
      // Done after the fork, in the child.
      VTSP_ERRCODE c = 0;
      DWORD d = 0;
      com_dtspMakeSemaphores_1(&c, &d);  // each process has its own lock set
      for (int first = 0; first < kEach; first += kRound) {
        char b = 0;
        if (read(go[0], &b, 1) != 1) _exit(2);
        // The count stops at 255 because it travels as a single byte and must not wrap round to 0.
        BYTE failed = 0;
        for (int i = first; i < first + kRound; i++) {
          char text[64];
          snprintf(text, sizeof(text), "writer %d record %05d", w, i);
          if (com_dtspErrLog(0x0202, (DWORD)w, text) != 0 && failed < 255) failed++;
        }
        if (write(done[1], &failed, 1) != 1) _exit(2);
      }
      // _exit skips the exit handlers and stdio buffers inherited from the test process. A child
      // reports through its pipe and exit code, as a test failure recorded in it would not reach
      // the parent.
      _exit(0);
    }
    close(go[0]);
    close(done[1]);
    writers[w] = {pid, go[1], done[0]};
  }

  int failed = 0, missing = 0, rotations = 0;
  std::string last_old;
  for (int first = 0; first < kEach; first += kRound) {
    // Both writers are released before either is waited for, so that they really write at the same
    // time.
    for (auto &w : writers) ASSERT_EQ(write(w.go, "g", 1), 1);
    for (auto &w : writers) {
      BYTE n = 0;
      // Blocks until that writer has ended its round. After both reads nobody is writing, so the
      // two files can be read one after the other without a rename in between.
      ASSERT_EQ(read(w.done, &n, 1), 1);
      failed += n;
    }
    std::string old = ReadFile(LogDir() + "/TspOld.Log");
    std::string all = old + TspLog();
    // A rotation shows as changed content of TspOld.Log. Record numbers do not repeat, so two
    // generations cannot look alike.
    bool rotated = !old.empty() && old != last_old;
    last_old = old;
    for (int w = 0; w < kWriters; w++)
      for (int i = first; i < first + kRound; i++) {
        char want[96];
        snprintf(want, sizeof(want), "[AdditionalInformation = writer %d record %05d]", w, i);
        if (all.find(want) == std::string::npos) missing++;
      }
    // A rotated file is always a full one: nothing newer was renamed over it.
    if (rotated) {
      rotations++;
      EXPECT_GT(old.size(), 50000u) << "round from " << first;
    }
  }
  // The writers end by themselves after their last round; waiting for them also shows whether one
  // broke off with code 2.
  for (auto &w : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(w.pid, &status, 0), w.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(w.go);
    close(w.done);
  }
  EXPECT_EQ(failed, 0) << "records reported as not written";
  EXPECT_EQ(missing, 0) << "records lost";
  // 8000 records of about 257 bytes would fill a file some 41 times, so 10 is a loose floor. It
  // makes sure the test did exercise rotation.
  EXPECT_GE(rotations, 10);
}

}  // namespace
