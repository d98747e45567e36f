// Configuration values of the dialogs in the registry.
#include "common1_fixture.h"

#include "vtsp_config.h"

using namespace c1test;

namespace {

// Drives the registry read/write functions in both directions against the temporary registry of
// the fixture. A test usually writes values, spoils its own buffers, reads back and compares, and
// looks at the stored bytes through GetRaw where their form matters. Failures are provoked by
// seeding or deleting single values. In these cases a missing key gives 0x7001, and a value that
// is missing or does not fit gives 0x7002.
const std::string kSingle = VTSP_REG_1STSINGLE;
const std::string kMulti = VTSP_REG_1STMULTI;

// Adds the device, single-line and multi-line keys to the common key. The base SetUp must run
// first, because it sets the root folder in which the registry lives.
class Config : public CommonTest {
protected:
  void SetUp() override {
    CommonTest::SetUp();
    MakeKey(VTSP_REG_1STDEVICE);
    MakeKey(kSingle);
    MakeKey(kMulti);
  }
  // Reused by the calls of a test, so a code is only meaningful right after the call that is
  // expected to set it.
  VTSP_ERRPAIR err{0, 0};
};

TEST_F(Config, CallModePerDeviceKey) {
  DWORD mode = 7;
  EXPECT_EQ(com_CallMode_RegRW(&mode, 12, 0, VTSP_REG_READ, &err), -1);
  EXPECT_EQ(err.code, 0x7001u);
  EXPECT_EQ(mode, 7u);  // left for the caller's default
  // The device ID is part of the key name in decimal: ID 12 opens the key ending in "12". With the
  // key there but no value in it, the code changes to 0x7002 and the mode becomes 1.
  MakeKey(VTSP_REG_3RDDEVICE "12");
  EXPECT_EQ(com_CallMode_RegRW(&mode, 12, 0, VTSP_REG_READ, &err), -1);
  EXPECT_EQ(err.code, 0x7002u);
  EXPECT_EQ(mode, 1u);
  mode = 3;
  ASSERT_EQ(com_CallMode_RegRW(&mode, 12, 0, VTSP_REG_WRITE, &err), 0);
  mode = 0;
  ASSERT_EQ(com_CallMode_RegRW(&mode, 12, 0, VTSP_REG_READ, &err), 0);
  EXPECT_EQ(mode, 3u);
  // First-party mode: the key 1stParty\Device, whatever the device ID.
  mode = 2;
  ASSERT_EQ(com_CallMode_RegRW(&mode, 12, 1, VTSP_REG_WRITE, &err), 0);
  std::string bytes;
  DWORD type = 0;
  ASSERT_TRUE(GetRaw(VTSP_REG_1STDEVICE, "CallMode", &bytes, &type));
  EXPECT_EQ(type, (DWORD)REG_DWORD);
  // The DWORD 2 is stored low byte first. The explicit length 4 is needed, as the string would
  // otherwise end at the first zero byte.
  EXPECT_EQ(bytes, std::string("\x02\x00\x00\x00", 4));
  // Another direction only opens and closes the key.
  mode = 9;
  EXPECT_EQ(com_CallMode_RegRW(&mode, 12, 1, 5, &err), 0);
  EXPECT_EQ(mode, 9u);
}

TEST_F(Config, LineSettingsAreStoredWithoutTheirNulAndReadBackTerminated) {
  DWORD notify = 1, ntype = 2;
  char trunks[VTSP_BLOCKTRUNK_SIZE] = "T001,T002";
  char name[VTSP_LINENAME_SIZE] = "Front desk";
  char addr[VTSP_LINEADDRESS_SIZE] = "201";
  ASSERT_EQ(com_LineSet_RegRW(&notify, &ntype, trunks, name, addr, VTSP_REG_WRITE, &err), 0);
  std::string bytes;
  DWORD type = 0;
  ASSERT_TRUE(GetRaw(kSingle, "BlockTrunk", &bytes, &type));
  // The comparison covers the length too: 9 bytes, so a stored NUL would make it fail.
  EXPECT_EQ(bytes, "T001,T002");
  // With no NUL left in the buffers, the string comparisons below hold only if the read terminates
  // the texts itself.
  memset(trunks, 'x', sizeof(trunks));
  memset(name, 'x', sizeof(name));
  memset(addr, 'x', sizeof(addr));
  notify = ntype = 0;
  ASSERT_EQ(com_LineSet_RegRW(&notify, &ntype, trunks, name, addr, VTSP_REG_READ, &err), 0);
  EXPECT_EQ(notify, 1u);
  EXPECT_EQ(ntype, 2u);
  EXPECT_STREQ(trunks, "T001,T002");
  EXPECT_STREQ(name, "Front desk");
  EXPECT_STREQ(addr, "201");
  // A text that fills its field to the last byte does not fit.
  SetSz(kSingle, "LineAddress", std::string(33, '9'), false);
  EXPECT_EQ(com_LineSet_RegRW(&notify, &ntype, trunks, name, addr, VTSP_REG_READ, &err), -1);
  EXPECT_EQ(err.code, 0x7002u);
  EXPECT_EQ(std::string(addr, sizeof(addr)), std::string(sizeof(addr), '\0'));
  DeleteValue(kSingle, "CallNotifyType");
  // The oversized LineAddress is still stored and fails the call by itself, so the change of ntype
  // from 5 to 0 is what shows the effect of the deleted value.
  ntype = 5;
  EXPECT_EQ(com_LineSet_RegRW(&notify, &ntype, trunks, name, addr, VTSP_REG_READ, &err), -1);
  EXPECT_EQ(ntype, 0u);
}

TEST_F(Config, ModesInCommonAndTheLineAddressInItsOwnKey) {
  DWORD op = 1, br = 2;
  char addr[VTSP_LINEADDRESS_SIZE] = "300";
  ASSERT_EQ(com_TelSrvPro_RegRW(&op, &br, addr, VTSP_REG_WRITE, &err), 0);
  op = br = 9;
  memset(addr, 'x', sizeof(addr));
  // A NULL pointer leaves that mode out of the transfer, while the other mode and the address are
  // still read.
  ASSERT_EQ(com_TelSrvPro_RegRW(&op, NULL, addr, VTSP_REG_READ, &err), 0);
  EXPECT_EQ(op, 1u);
  EXPECT_EQ(br, 9u);  // skipped
  EXPECT_STREQ(addr, "300");
  ASSERT_EQ(com_TelSrvPro_RegRW(NULL, &br, addr, VTSP_REG_READ, &err), 0);
  EXPECT_EQ(br, 2u);
  DeleteValue(VTSP_REG_COMMON, "BrigeMode");
  EXPECT_EQ(com_TelSrvPro_RegRW(&op, &br, addr, VTSP_REG_READ, &err), -1);
  EXPECT_EQ(br, 0u);
  EXPECT_EQ(err.code, 0x7002u);
}

TEST_F(Config, LanguageOfNineOrMoreCharactersFails) {
  char lang[VTSP_LANGUAGE_SIZE], help[VTSP_HELPFILE_SIZE], langf[VTSP_LANGFILE_SIZE];
  SetSz(VTSP_REG_COMMON, "language", "Japanese");
  ASSERT_EQ(com_LanguageRegRW(lang, help, langf, VTSP_REG_READ, &err), 0);  // file names missing: not fatal
  EXPECT_STREQ(lang, "Japanese");
  // The code is set although the call returned 0, so the return value alone decides between
  // success and failure here.
  EXPECT_EQ(err.code, 0x7002u);
  EXPECT_STREQ(help, "");
  SetSz(VTSP_REG_COMMON, "helpfilename", "K7QXHELPj.hlp");
  ASSERT_EQ(com_LanguageRegRW(lang, help, langf, VTSP_REG_READ, &err), 0);
  EXPECT_STREQ(help, "K7QXHELPj.hlp");
  // Nine characters are refused in both stored forms, 10 bytes with the NUL and 9 without; the
  // eight of "Japanese" passed above.
  for (bool with_nul : {true, false}) {
    SetSz(VTSP_REG_COMMON, "language", "Japanese1", with_nul);
    EXPECT_EQ(com_LanguageRegRW(lang, help, langf, VTSP_REG_READ, &err), -1);
    EXPECT_EQ(err.code, 0x7002u);
  }
}

TEST_F(Config, MonitoredExtensions) {
  char list[VTSP_MONITOR_MAX][VTSP_MONITORPHONE_SIZE];
  memset(list, 0, sizeof(list));
  for (int i = 0; i < 3; i++) snprintf(list[i], sizeof(list[i]), "E%03d", i + 10);
  DWORD count = 3;
  ASSERT_EQ(com_Monitor_RegRW(&count, list, VTSP_REG_WRITE, &err), 0);
  std::string bytes;
  DWORD type = 0;
  // Value names count from 0, so MonitorPhone2 holds list[2], which is "E" plus 2 + 10 as three
  // digits.
  ASSERT_TRUE(GetRaw(kMulti, "MonitorPhone2", &bytes, &type));
  EXPECT_EQ(bytes, "E012");
  char back[VTSP_MONITOR_MAX][VTSP_MONITORPHONE_SIZE];
  memset(back, 'x', sizeof(back));
  count = 0;
  ASSERT_EQ(com_Monitor_RegRW(&count, back, VTSP_REG_READ, &err), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_STREQ(back[0], "E010");
  EXPECT_STREQ(back[2], "E012");
  // The buffer was full of 'x', so the read also clears entries beyond the count.
  EXPECT_STREQ(back[3], "");
  // A count of 0 leaves the older entries in the key.
  count = 0;
  ASSERT_EQ(com_Monitor_RegRW(&count, list, VTSP_REG_WRITE, &err), 0);
  ASSERT_TRUE(GetRaw(kMulti, "MonitorPhone1", &bytes, &type));
  ASSERT_TRUE(GetRaw(kMulti, "NumMonitorPhone", &bytes, &type));
  EXPECT_EQ(bytes, std::string(4, '\0'));
}

TEST_F(Config, MonitorCountAboveTheTableIsCapped) {
  for (int i = 0; i < 30; i++) {
    char name[32], val[8];
    snprintf(name, sizeof(name), "MonitorPhone%d", i);
    snprintf(val, sizeof(val), "E%03d", i + 1);
    SetSz(kMulti, name, val, false);
  }
  SetDw(kMulti, "NumMonitorPhone", 30);
  // The guard directly follows the list, so an entry written past the table would overwrite it.
  struct {
    char list[VTSP_MONITOR_MAX][VTSP_MONITORPHONE_SIZE];
    char guard[16];
  } b;
  memset(&b, 0, sizeof(b));
  memcpy(b.guard, "GUARD", 6);
  DWORD count = 0;
  ASSERT_EQ(com_Monitor_RegRW(&count, b.list, VTSP_REG_READ, &err), 0);
  EXPECT_EQ(count, 24u);
  // Index 23 is the last of the 24 entries kept; it was seeded from i = 23 as "E024".
  EXPECT_STREQ(b.list[23], "E024");
  EXPECT_STREQ(b.guard, "GUARD");
  // A write of more than the table holds takes the table's entries only.
  count = 40;
  ASSERT_EQ(com_Monitor_RegRW(&count, b.list, VTSP_REG_WRITE, &err), 0);
  std::string bytes;
  DWORD type = 0;
  ASSERT_TRUE(GetRaw(kMulti, "NumMonitorPhone", &bytes, &type));
  // 0x18 is 24: the stored count is the capped one, not the 40 passed in.
  EXPECT_EQ(bytes, std::string("\x18\x00\x00\x00", 4));
  // A failed entry leaves the caller's list as it was.
  DeleteValue(kMulti, "MonitorPhone5");
  // Entries 0 to 4 can be read before number 5 fails, yet even list[0] must keep its 'q'. A read
  // that filled the list entry by entry would break this; the count, in contrast, goes to 0.
  SetDw(kMulti, "NumMonitorPhone", 8);
  memset(b.list, 'q', sizeof(b.list));
  EXPECT_EQ(com_Monitor_RegRW(&count, b.list, VTSP_REG_READ, &err), -1);
  EXPECT_EQ(err.code, 0x7002u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(b.list[0][0], 'q');
}

TEST_F(Config, RefreshDate) {
  MakeKey(VTSP_REG_1STPARTY);
  char date[VTSP_REFLESHDATE_SIZE] = "2026/12/14 15:04:05";
  ASSERT_EQ(com_RefleshDateRegRW(date, VTSP_REG_WRITE, &err), 0);
  memset(date, 'x', sizeof(date));
  ASSERT_EQ(com_RefleshDateRegRW(date, VTSP_REG_READ, &err), 0);
  EXPECT_STREQ(date, "2026/12/14 15:04:05");
  // The text takes 19 characters, so bytes 19 to 23 are the terminator and the rest, which the
  // read must clear of the 'x' filling.
  EXPECT_EQ(std::string(date + 19, 5), std::string(5, '\0'));
}

}  // namespace
