// The binary trace log: exact record bytes, the log-level gate, the
// start-up file and its limit.
#include "common1_fixture.h"

#include "vtsp_trace.h"

#include <regex>
#include <vector>

using namespace c1test;

namespace {

std::string Bytes(const BYTE *p, DWORD n) { return std::string((const char *)p, n); }

SYSTEMTIME At(WORD h, WORD m, WORD s, WORD ms) {
  SYSTEMTIME st;
  memset(&st, 0, sizeof(st));
  st.wYear = 2026;
  st.wMonth = 12;
  st.wDay = 14;
  st.wHour = h;
  st.wMinute = m;
  st.wSecond = s;
  st.wMilliseconds = ms;
  return st;
}

TEST(TraceRecord, OneInternalByteIsTwentyFiveBytes) {
  BYTE out[VTSP_TRACE_RECMAX];
  BYTE id = 0x2A;
  SYSTEMTIME st = At(9, 5, 3, 7);
  BOOL init = TRUE;
  DWORD n = com_dtspTraceRecord(16, &id, 1, &st, out, &init);
  ASSERT_EQ(n, 25u);
  EXPECT_EQ(Bytes(out, n), std::string("<16>[09:05:03.007]\x10\x02\x01\x00\x2A\x10\x03", 25));
  EXPECT_FALSE(init);
}

TEST(TraceRecord, DataIsCutAt512Bytes) {
  BYTE data[600];
  for (int i = 0; i < 600; i++) data[i] = (BYTE)i;
  BYTE out[VTSP_TRACE_RECMAX];
  SYSTEMTIME st = At(23, 59, 59, 999);
  DWORD n = com_dtspTraceRecord(16, data, sizeof(data), &st, out, NULL);
  ASSERT_EQ(n, 536u);
  EXPECT_EQ(Bytes(out, 18), "<16>[23:59:59.999]");
  EXPECT_EQ(out[20], 0x00);
  EXPECT_EQ(out[21], 0x02);  // 512, little-endian
  EXPECT_EQ(Bytes(out + 22, 512), Bytes(data, 512));
  EXPECT_EQ(Bytes(out + 534, 2), "\x10\x03");
}

TEST(TraceRecord, EachRecordTypeTakesItsDataFromItsOwnPlace) {
  SYSTEMTIME st = At(1, 2, 3, 4);
  BYTE out[VTSP_TRACE_RECMAX];
  BOOL init = FALSE;

  // A request record: frame length at 8-11, the frame's own 16-bit length at
  // 13-14, the frame (kind, function code ...) from 15.
  BYTE req[VTSP_REQREC_SIZE];
  memset(req, 0, sizeof(req));
  req[8] = 12;
  req[12] = 0x02;
  req[13] = 6;
  memcpy(req + 15, "R\x42\x01\x00\xAA\x03", 6);
  DWORD n = com_dtspTraceRecord(2, req, 0, &st, out, &init);
  EXPECT_EQ(Bytes(out, n), std::string("<02>[01:02:03.004]\x10\x02\x06\x00R\x42\x01\x00\xAA\x03\x10\x03", 30));
  EXPECT_TRUE(init);  // the advanced-mode query
  req[16] = 0x10;
  com_dtspTraceRecord(64, req, 0, &st, out, &init);
  EXPECT_FALSE(init);
  EXPECT_EQ(Bytes(out, 4), "<64>");

  // A record without a frame carries no data, and its length says so.
  req[8] = 2;
  n = com_dtspTraceRecord(2, req, 0, &st, out, &init);
  EXPECT_EQ(Bytes(out, n), std::string("<02>[01:02:03.004]\x10\x02\x00\x00\x10\x03", 24));
  EXPECT_FALSE(init);

  // A datagram to the driver: 32-bit length at 4-7, frame from 8.
  BYTE snd[32];
  memset(snd, 0, sizeof(snd));
  snd[4] = 5;
  memcpy(snd + 8, "\x44\x00\xFF\x0F\x03", 5);  // 'D' system-data query
  n = com_dtspTraceRecord(4, snd, 0, &st, out, &init);
  EXPECT_EQ(Bytes(out, n), std::string("<04>[01:02:03.004]\x10\x02\x05\x00\x44\x00\xFF\x0F\x03\x10\x03", 29));
  EXPECT_TRUE(init);

  // A datagram from the driver: 16-bit length at 5-6, payload from 7.
  BYTE rcv[16] = {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 'e', 0x3F, 0x01, 0x03};
  n = com_dtspTraceRecord(8, rcv, 0, &st, out, &init);
  EXPECT_EQ(Bytes(out, n), std::string("<08>[01:02:03.004]\x10\x02\x04\x00\x65\x3F\x01\x03\x10\x03", 28));
  EXPECT_TRUE(init);
  rcv[8] = 0x10;
  com_dtspTraceRecord(8, rcv, 0, &st, out, &init);
  EXPECT_FALSE(init);
  // A length field from the PBX larger than the datagram is held to the
  // bytes the receiver has.
  rcv[5] = 0xFF;
  rcv[6] = 0x01;
  n = com_dtspTraceRecord(8, rcv, 11, &st, out, &init);
  EXPECT_EQ(n, 24u + 4);
  EXPECT_EQ(out[20], 4);

  EXPECT_EQ(com_dtspTraceRecord(32, req, 0, &st, out, &init), 0u);
}

TEST(TraceRecord, RecordsShorterThanTheirHeaderAreNotReadPastTheirEnd) {
  // Exactly sized heap copies, so a read past the end is caught.
  SYSTEMTIME st = At(1, 2, 3, 4);
  BYTE out[VTSP_TRACE_RECMAX];
  const struct {
    DWORD type, length;
  } cases[] = {{2, 16}, {64, 3}, {4, 8}, {4, 1}, {8, 8}, {8, 2}};
  for (const auto &c : cases) {
    std::vector<BYTE> rec(c.length, 0x10);
    DWORD n = com_dtspTraceRecord(c.type, rec.data(), c.length, &st, out, NULL);
    // Header, DLE STX, a zero length, DLE ETX: traced, without data.
    EXPECT_EQ(n, 24u) << c.type << " " << c.length;
    EXPECT_EQ(out[20], 0) << c.type << " " << c.length;
  }
}

TEST(TraceRecord, StartupSelectionByKind) {
  SYSTEMTIME st = At(0, 0, 0, 0);
  BYTE out[VTSP_TRACE_RECMAX];
  struct Case {
    BYTE kind, sub;
    bool init;
  } cases[] = {{'C', 0x42, false}, {'c', 1, false}, {'k', 0, false}, {'Z', 0, false}, {'R', 0x42, true},
               {'r', 0x42, true},  {'r', 0x41, false}, {'e', 0x3F, true}, {'e', 0x3E, false}, {'d', 0, true},
               {'a', 1, true},     {'u', 0, true},   {0xF1, 0, true}};
  for (const Case &c : cases) {
    BYTE snd[16] = {0};
    snd[4] = 2;
    snd[8] = c.kind;
    snd[9] = c.sub;
    BOOL init = !c.init;
    com_dtspTraceRecord(4, snd, 0, &st, out, &init);
    EXPECT_EQ(init != FALSE, c.init) << c.kind << " " << (int)c.sub;
  }
}

class TraceLog : public CommonTest {
protected:
  void SetUp() override {
    CommonTest::SetUp();
    SeedRequired();
    ASSERT_EQ(com_dtspMakeLogDir(), 0);
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_dtspMakeSemaphores_1(&c, &d), 0);
    MakeBase();
  }
  std::string Daily() {
    std::string all;
    for (auto &e : std::filesystem::directory_iterator(instdir + "/TspTrace")) {
      EXPECT_TRUE(std::regex_match(e.path().filename().string(), std::regex(R"(TspTrace_\d{8}\.Log)")))
          << e.path();
      all += ReadFile(e.path().string());
    }
    return all;
  }
  std::string Init() { return ReadFile(LogDir() + "/TspInitialize.log"); }
};

TEST_F(TraceLog, LogLevelSelectsTheDailyFile) {
  BYTE req[VTSP_REQREC_SIZE];
  memset(req, 0, sizeof(req));
  req[8] = 4;
  req[13] = 4;
  memcpy(req + 15, "R\x10\x00\x03", 4);
  G_tsp_bastblp->dwLoglvl = 0x01;  // "0000001"
  EXPECT_EQ(com_dtspTraceLog(2, req, 0), 0);
  EXPECT_EQ(Daily(), "");
  EXPECT_FALSE(Exists(LogDir() + "/TspInitialize.log"));
  G_tsp_bastblp->dwLoglvl = 0x03;  // "0000011"
  EXPECT_EQ(com_dtspTraceLog(2, req, 0), 0);
  std::string d = Daily();
  ASSERT_EQ(d.size(), 28u);
  EXPECT_TRUE(std::regex_match(d.substr(0, 18), std::regex(R"(<02>\[\d\d:\d\d:\d\d\.\d\d\d\])")));
  EXPECT_EQ(d.substr(18), std::string("\x10\x02\x04\x00R\x10\x00\x03\x10\x03", 10));
  EXPECT_FALSE(Exists(LogDir() + "/TspInitialize.log"));
  // Bit 0 is the error log's, not a trace type's; unknown types write nothing.
  EXPECT_EQ(com_dtspTraceLog(1, req, 0), 0);
  EXPECT_EQ(com_dtspTraceLog(32, req, 0), 0);
  EXPECT_EQ(Daily().size(), 28u);
}

TEST_F(TraceLog, StartupTrafficAlwaysGoesToTheStartupFile) {
  G_tsp_bastblp->dwLoglvl = 0x01;
  BYTE snd[16] = {0};
  snd[4] = 3;
  memcpy(snd + 8, "D\x00\x03", 3);
  EXPECT_EQ(com_dtspTraceLog(4, snd, 0), 0);
  BYTE rcv[16] = {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 'd', 0x00, 0x03};
  EXPECT_EQ(com_dtspTraceLog(8, rcv, 0), 0);
  rcv[7] = 'e';
  rcv[8] = 0x3F;
  EXPECT_EQ(com_dtspTraceLog(8, rcv, 0), 0);
  rcv[8] = 0x20;  // another event: not start-up traffic
  EXPECT_EQ(com_dtspTraceLog(8, rcv, 0), 0);
  EXPECT_EQ(Daily(), "");
  std::string init = Init();
  ASSERT_EQ(init.size(), 3u * 27);
  EXPECT_EQ(init.substr(18, 9), std::string("\x10\x02\x03\x00" "D\x00\x03\x10\x03", 9));
  EXPECT_EQ(init.substr(27 + 18, 9), std::string("\x10\x02\x03\x00" "d\x00\x03\x10\x03", 9));
  EXPECT_EQ(init.substr(54 + 18, 9), std::string("\x10\x02\x03\x00" "e\x3F\x03\x10\x03", 9));
  // With its type selected, start-up traffic goes to both files.
  G_tsp_bastblp->dwLoglvl = 0x01 | 0x04;
  EXPECT_EQ(com_dtspTraceLog(4, snd, 0), 0);
  EXPECT_EQ(Daily().size(), 27u);
  EXPECT_EQ(Init().size(), 4u * 27);
}

TEST_F(TraceLog, StartupFileStopsAboveItsLimit) {
  G_tsp_bastblp->dwLoglvl = 0x01 | 0x04;
  {
    std::ofstream o(LogDir() + "/TspInitialize.log", std::ios::binary);
    o << std::string(5000000, 'x');
  }
  BYTE snd[16] = {0};
  snd[4] = 3;
  memcpy(snd + 8, "D\x00\x03", 3);
  EXPECT_EQ(com_dtspTraceLog(4, snd, 0), 0);  // exactly at the limit: appended
  EXPECT_EQ(std::filesystem::file_size(LogDir() + "/TspInitialize.log"), 5000027u);
  EXPECT_EQ(com_dtspTraceLog(4, snd, 0), 0);  // above it: daily file only
  EXPECT_EQ(std::filesystem::file_size(LogDir() + "/TspInitialize.log"), 5000027u);
  EXPECT_EQ(Daily().size(), 2u * 27);
}

TEST_F(TraceLog, NoBaseTableNoTrace) {
  FreeBase();
  BYTE b = 1;
  EXPECT_EQ(com_dtspTraceLog(16, &b, 1), -1);
}

}  // namespace
