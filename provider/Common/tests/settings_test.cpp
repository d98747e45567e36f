// Registry access, the start-up settings with their defaults, the central
// record and the connection state.
#include "common1_fixture.h"

#include "vtsp_registry.h"

#include <filesystem>
#include <fstream>

using namespace c1test;

namespace {

class Registry : public CommonTest {};

TEST_F(Registry, ReadsTextsAndNumbers) {
  SetSz(VTSP_REG_COMMON, "txt", "hello");
  SetSz(VTSP_REG_COMMON, "bare", "abc", false);
  SetDw(VTSP_REG_COMMON, "num", 0x01020304);
  char buf[16];
  DWORD len = sizeof(buf);
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  // The length works both ways: it goes in as the buffer's size and comes back as the bytes
  // stored, 6 for "hello" with its NUL. It therefore has to be set again before the next call.
  ASSERT_EQ(com_QueryRegSZData(HKEY_LOCAL_MACHINE, VTSP_REG_COMMON, "txt", buf, &len, &c, &d), 0);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(len, 6u);
  // Filled with Z, so the NUL behind "abc" can't be left over from the first read.
  memset(buf, 'Z', sizeof(buf));
  len = sizeof(buf);
  ASSERT_EQ(com_QueryRegSZData(HKEY_LOCAL_MACHINE, VTSP_REG_COMMON, "bare", buf, &len, &c, &d), 0);
  EXPECT_STREQ(buf, "abc");  // terminated although stored without its NUL
  DWORD v = 0;
  len = sizeof(v);
  ASSERT_EQ(com_QueryRegDWData(HKEY_LOCAL_MACHINE, VTSP_REG_COMMON, "num", &v, &len, &c, &d), 0);
  EXPECT_EQ(v, 0x01020304u);
}

TEST_F(Registry, WrongTypeFailsAfterTheBytesWereCopied) {
  SetDw(VTSP_REG_COMMON, "num", 0x00414243);  // "CBA\0" in memory
  char buf[16];
  memset(buf, 0, sizeof(buf));
  DWORD len = sizeof(buf);
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  // The type is checked after the data was copied: 0x00414243 lies in memory as 43 42 41 00, which
  // reads as CBA. A caller must not take a changed buffer as a sign of success.
  EXPECT_EQ(com_QueryRegSZData(HKEY_LOCAL_MACHINE, VTSP_REG_COMMON, "num", buf, &len, &c, &d), -1);
  EXPECT_EQ(c, 0x7004u);
  EXPECT_STREQ(buf, "CBA");
  SetSz(VTSP_REG_COMMON, "txt", "1");
  DWORD v = 0;
  len = sizeof(v);
  EXPECT_EQ(com_QueryRegDWData(HKEY_LOCAL_MACHINE, VTSP_REG_COMMON, "txt", &v, &len, &c, &d), -1);
  EXPECT_EQ(c, 0x7004u);
}

// 0x7001 stands for a key that can't be opened and 0x7002 for a value that can't be read. The
// detail holds the Windows error, which tells a missing value from one that is too long.
TEST_F(Registry, MissingKeysAndValuesAndTextsTooLong) {
  char buf[8];
  DWORD len = sizeof(buf);
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  EXPECT_EQ(com_QueryRegSZData(HKEY_LOCAL_MACHINE, VTSP_REG_KEY "\\Nope", "x", buf, &len, &c, &d), -1);
  EXPECT_EQ(c, 0x7001u);
  EXPECT_EQ(d, (DWORD)ERROR_FILE_NOT_FOUND);
  len = sizeof(buf);
  EXPECT_EQ(com_QueryRegSZData(HKEY_LOCAL_MACHINE, VTSP_REG_COMMON, "x", buf, &len, &c, &d), -1);
  EXPECT_EQ(c, 0x7002u);
  EXPECT_EQ(d, (DWORD)ERROR_FILE_NOT_FOUND);
  // Eight characters need nine bytes with the NUL, one more than the buffer has.
  SetSz(VTSP_REG_COMMON, "long", "12345678");
  len = sizeof(buf);
  EXPECT_EQ(com_QueryRegSZData(HKEY_LOCAL_MACHINE, VTSP_REG_COMMON, "long", buf, &len, &c, &d), -1);
  EXPECT_EQ(c, 0x7002u);
  EXPECT_EQ(d, (DWORD)ERROR_MORE_DATA);
  // Writing under a missing key fails and creates nothing.
  EXPECT_EQ(com_SetRegSZData(HKEY_LOCAL_MACHINE, VTSP_REG_KEY "\\Nope", "x", "a", 2, &c, &d), -1);
  EXPECT_EQ(c, 0x7001u);
  EXPECT_EQ(com_SetRegDWData(HKEY_LOCAL_MACHINE, VTSP_REG_KEY "\\Nope", "x", 1, 4, &c, &d), -1);
  EXPECT_FALSE(KeyExists(VTSP_REG_KEY "\\Nope"));
}

TEST_F(Registry, WritesExactlyTheLengthGiven) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  // The length 6 counts the NUL, which is stored because of that. The number 77 is found below as
  // 0x4D, low byte first.
  ASSERT_EQ(com_SetRegSZData(HKEY_LOCAL_MACHINE, VTSP_REG_COMMON, "a", "12345", 6, &c, &d), 0);
  ASSERT_EQ(com_SetRegDWData(HKEY_LOCAL_MACHINE, VTSP_REG_COMMON, "b", 77, 4, &c, &d), 0);
  std::string bytes;
  DWORD type = 0;
  ASSERT_TRUE(GetRaw(VTSP_REG_COMMON, "a", &bytes, &type));
  EXPECT_EQ(type, (DWORD)REG_SZ);
  EXPECT_EQ(bytes, std::string("12345", 6));
  ASSERT_TRUE(GetRaw(VTSP_REG_COMMON, "b", &bytes, &type));
  EXPECT_EQ(type, (DWORD)REG_DWORD);
  EXPECT_EQ(bytes, std::string("\x4D\x00\x00\x00", 4));
}

// ---------------------------------------------------------------------------

struct Settings {
  char pbxip[256], myip[256], instpath[256], switchname[256];
  DWORD pbxport, loglvl, linedevnum, newcallwait, socktimer, opmode, restart, outlook, brigemode, teltype, qrb, adv;
  BYTE makecalldlg;
  VTSP_ERRCODE code;
  DWORD detail;
  int Read() {
    // The outputs get a pattern first, so one that the reader leaves unset shows up as 0x5A bytes
    // instead of passing as 0. This works because the members are plain data; a std::string member
    // would be ruined by it.
    memset(this, 0x5A, sizeof(*this));
    return com_dtspGetRegData(pbxip, &pbxport, myip, &loglvl, &linedevnum, instpath, &newcallwait, &makecalldlg,
                              &socktimer, &opmode, switchname, &restart, &outlook, &brigemode, &teltype, &qrb, &adv,
                              &code, &detail);
  }
};

class StartupSettings : public CommonTest {
protected:
  // "<missing>" separates a value that isn't there from one stored empty. The bytes come back with
  // their NUL, so stored lengths can be compared.
  std::string Raw(const char *name) {
    std::string bytes;
    DWORD type = 0;
    if (!GetRaw(VTSP_REG_COMMON, name, &bytes, &type)) return "<missing>";
    return bytes;
  }
};

TEST_F(StartupSettings, OnlyTheRequiredValuesDefaultsAreWrittenBack) {
  SeedRequired();
  Settings s;
  ASSERT_EQ(s.Read(), 0);
  EXPECT_STREQ(s.pbxip, "127.0.0.1");
  EXPECT_EQ(s.pbxport, 33333u);
  EXPECT_STREQ(s.myip, "127.0.0.1");
  EXPECT_STREQ(s.instpath, "C:\\TLV");
  EXPECT_EQ(s.opmode, 0u);
  EXPECT_EQ(s.loglvl, 1u);
  EXPECT_EQ(s.linedevnum, 0u);
  EXPECT_EQ(s.newcallwait, 500u);
  EXPECT_EQ(s.makecalldlg, 0);
  EXPECT_EQ(s.socktimer, 10u);
  EXPECT_STREQ(s.switchname, "Orvela");
  EXPECT_EQ(s.restart, 1u);
  EXPECT_EQ(s.outlook, 0u);
  EXPECT_EQ(s.brigemode, 1u);
  EXPECT_EQ(s.teltype, 0u);
  EXPECT_EQ(s.qrb, 0u);
  EXPECT_EQ(s.adv, 0u);
  // The texts with the lengths their defaults have, NUL included.
  EXPECT_EQ(Raw("loglevel"), std::string("0000001", 8));
  // The explicit length keeps the NUL, which a std::string made from the plain literal would lose.
  EXPECT_EQ(Raw("linedevnum"), std::string("0", 2));
  EXPECT_EQ(Raw("newcallwaittime"), std::string("500", 4));
  EXPECT_EQ(Raw("makecalldlgflg"), std::string("0", 2));
  EXPECT_EQ(Raw("socktimer"), std::string("10", 3));
  EXPECT_EQ(Raw("SwitchName"), std::string("Orvela", 7));
  // Numbers are not written back.
  EXPECT_EQ(Raw("restart"), "<missing>");
  EXPECT_EQ(Raw("BrigeMode"), "<missing>");
}

TEST_F(StartupSettings, ValuesAsStoredAndTheirConversions) {
  SeedRequired();
  SetSz(VTSP_REG_COMMON, "loglevel", "1000001");
  SetSz(VTSP_REG_COMMON, "makecalldlgflg", "1");
  SetSz(VTSP_REG_COMMON, "pbxport", "65535");
  SetSz(VTSP_REG_COMMON, "socktimer", "25");
  SetSz(VTSP_REG_COMMON, "newcallwaittime", "1500");
  SetSz(VTSP_REG_COMMON, "linedevnum", "12");
  SetDw(VTSP_REG_COMMON, "TelType", 3);
  SetDw(VTSP_REG_COMMON, "QRBExtMode", 2);
  SetDw(VTSP_REG_COMMON, "PhoneAdvancedMode", 7);
  SetDw(VTSP_REG_COMMON, "restart", 0);
  SetDw(VTSP_REG_COMMON, "BrigeMode", 2);
  Settings s;
  ASSERT_EQ(s.Read(), 0);
  // A character is one bit, the leftmost worth 64: "1000001" is 64 + 1.
  EXPECT_EQ(s.loglvl, 65u);
  EXPECT_EQ(s.makecalldlg, 1);
  EXPECT_EQ(s.pbxport, 65535u);
  EXPECT_EQ(s.socktimer, 25u);
  EXPECT_EQ(s.newcallwait, 1500u);
  EXPECT_EQ(s.linedevnum, 12u);
  // TelType 3 and QRBExtMode 2 are not accepted and become 0, while PhoneAdvancedMode passes its 7
  // through. The second read below shows that 2 and 1 are kept.
  EXPECT_EQ(s.teltype, 0u);
  EXPECT_EQ(s.qrb, 0u);
  EXPECT_EQ(s.adv, 7u);
  EXPECT_EQ(s.restart, 0u);
  EXPECT_EQ(s.brigemode, 2u);
  SetDw(VTSP_REG_COMMON, "TelType", 2);
  SetDw(VTSP_REG_COMMON, "QRBExtMode", 1);
  ASSERT_EQ(s.Read(), 0);
  EXPECT_EQ(s.teltype, 2u);
  EXPECT_EQ(s.qrb, 1u);
  // First-party mode: neither is read.
  SetDw(VTSP_REG_COMMON, "OPMode", 1);
  ASSERT_EQ(s.Read(), 0);
  EXPECT_EQ(s.qrb, 0u);
  EXPECT_EQ(s.adv, 0u);
}

// A number is decimal digits only and within its range: never read up to
// its first bad character, never wrapped. The port has no default and stops
// the reading; the others fall back to their default. Either way a record
// names the setting and its value.
TEST_F(StartupSettings, BadNumbersAreRefusedOrTakeTheirDefaultWithARecordNamingThem) {
  struct Case {
    const char *name;
    const char *value;
    int rc;
    // A pointer to member lets one table check different fields. It is null for the port, where
    // the reading fails and there is no value to compare.
    DWORD Settings::*field;  // the value used when the default applies
    // Some values would look plausible if they wrapped: 100767 less 65536 is 35231, and 4294967296
    // cut to 32 bits is 0, which is also the default of linedevnum. In that last case the log
    // record is what shows the refusal.
    DWORD used;
  } cases[] = {
      {"pbxport", "35231abc", -1, nullptr, 0},  {"pbxport", "100767", -1, nullptr, 0},
      {"pbxport", "", -1, nullptr, 0},          {"pbxport", "abc", -1, nullptr, 0},
      {"pbxport", "0", -1, nullptr, 0},         {"pbxport", "65536", -1, nullptr, 0},
      {"pbxport", "-1", -1, nullptr, 0},        {"pbxport", " 35231", -1, nullptr, 0},
      {"pbxport", "+35231", -1, nullptr, 0},    {"socktimer", "abc", 0, &Settings::socktimer, 10},
      {"socktimer", "0", 0, &Settings::socktimer, 10},
      {"socktimer", " +25x", 0, &Settings::socktimer, 10},
      {"socktimer", "858994", 0, &Settings::socktimer, 10},
      {"newcallwaittime", "99999999999999", 0, &Settings::newcallwait, 500},
      {"linedevnum", "4294967296", 0, &Settings::linedevnum, 0},
  };
  for (const Case &c : cases) {
    SeedRequired();
    std::filesystem::create_directories(LogDir());
    // The old log goes first, so a record found below belongs to this case.
    std::filesystem::remove(LogDir() + "/Tsp.Log");
    SetSz(VTSP_REG_COMMON, c.name, c.value);
    Settings s;
    ASSERT_EQ(s.Read(), c.rc) << c.name << " " << c.value;
    std::string log = TspLog();
    std::string named = std::string("setting ") + c.name + " \"" + c.value + "\"";
    EXPECT_NE(log.find(named), std::string::npos) << named << "\n" << log;
    if (c.rc != 0) {
      EXPECT_EQ(s.code, 0x37002u) << c.value;
      // The detail is 0 because no Windows call failed: the value was read and then its content
      // was refused.
      EXPECT_EQ(s.detail, 0u) << c.value;
      EXPECT_NE(log.find("refused: a TCP port is decimal digits only, 1 to 65535"), std::string::npos) << log;
    } else {
      EXPECT_EQ(s.*c.field, c.used) << c.name << " " << c.value;
      EXPECT_NE(log.find("the default"), std::string::npos) << log;
    }
    // The administrator's value stays as it was.
    EXPECT_EQ(Raw(c.name), std::string(c.value) + '\0');
  }
  SeedRequired();
  SetSz(VTSP_REG_COMMON, "makecalldlgflg", "256");  // kept as one byte: not cut to 0
  Settings s;
  ASSERT_EQ(s.Read(), 0);
  // 0 is the default, but also what 256 cut to one byte would give, so the record checked next is
  // the real proof.
  EXPECT_EQ(s.makecalldlg, 0);
  EXPECT_NE(TspLog().find("setting makecalldlgflg \"256\" is not a whole number from 0 to 255"), std::string::npos);
}

// The installation folder must exist: the logs go below it. Its record
// cannot go there, so it reaches the event log.
TEST_F(StartupSettings, AnInstallationFolderThatIsMissingOrAFileIsRefusedInTheEventLog) {
  struct Case {
    const char *path;
    const char *why;
  } cases[] = {{"C:\\NoSuchFolder", "no such folder"}, {"C:\\afile", "it is a file, not a folder"}};
  for (const Case &c : cases) {
    SeedRequired();
    // The temporary stream closes at the end of the statement, so the file is there before Read
    // looks at it. plat_NativePath turns the drive path into one that the stream can open.
    std::ofstream(plat_NativePath("C:\\afile")) << "x";
    SetSz(VTSP_REG_COMMON, "instpath", c.path);
    Settings s;
    EXPECT_EQ(s.Read(), -1) << c.path;
    EXPECT_EQ(s.code, 0x77002u) << c.path;
    std::string events = ReadFile(root + "/eventlog/Application.log");
    // The event log quotes backslashes.
    EXPECT_NE(events.find(std::string("setting instpath \\\"C:\\\\") + (c.path + 3)), std::string::npos) << events;
    EXPECT_NE(events.find(std::string(c.path + 3) + "\\\" refused: " + c.why), std::string::npos) << events;
  }
}

TEST_F(StartupSettings, RequiredValuesAndMalformedLogLevelStopWithTheirStage) {
  struct Case {
    const char *drop;        // value removed
    // The code joins a stage and a registry error: 0x27002 is 0x7002 in stage 2, the reading of
    // pbxipaddress. The reading stops at the first failure, so the stage tells which setting it
    // was.
    VTSP_ERRCODE code;
  } missing[] = {{"OPMode", 0x17002}, {"pbxipaddress", 0x27002}, {"pbxport", 0x37002},
                 {"myipaddress", 0x47002}, {"instpath", 0x77002}};
  for (const Case &m : missing) {
    // Also puts back the value that the previous round deleted.
    SeedRequired();
    DeleteValue(VTSP_REG_COMMON, m.drop);
    Settings s;
    EXPECT_EQ(s.Read(), -1) << m.drop;
    EXPECT_EQ(s.code, m.code) << m.drop;
  }
  SeedRequired();
  Settings s;
  // Too short, a digit other than 0 or 1, too long, and empty. A malformed log level stops the
  // reading at stage 5, although a missing one takes its default.
  for (const char *bad : {"000001", "0000002", "00000011", ""}) {
    SetSz(VTSP_REG_COMMON, "loglevel", bad);
    EXPECT_EQ(s.Read(), -1) << bad;
    EXPECT_EQ(s.code, 0x57002u) << bad;
    EXPECT_EQ(s.detail, 0u) << bad;
  }
  DeleteValue(VTSP_REG_COMMON, "loglevel");
  // OPMode has to be a DWORD. Stored as text it is present with the wrong type, so stage 1 ends in
  // 0x7004 and not 0x7002.
  SetSz(VTSP_REG_COMMON, "OPMode", "0");
  EXPECT_EQ(s.Read(), -1);
  EXPECT_EQ(s.code, 0x17004u);
}

// Only the two operation modes exist: any other value stops the start-up,
// with a record in the error log that names the setting and its value.
TEST_F(StartupSettings, OperationModeOutsideTheTwoModesStopsTheStartup) {
  std::filesystem::create_directories(LogDir());
  for (DWORD mode : {2u, 0xFFFFFFFFu}) {
    SeedRequired(mode);
    Settings s;
    EXPECT_EQ(s.Read(), -1) << mode;
    EXPECT_EQ(s.code, 0x17002u) << mode;
    EXPECT_NE(TspLog().find("com_dtspGetRegData OPMode[" + std::to_string(mode) + "] is neither 0 nor 1"),
              std::string::npos)
        << TspLog();
  }
  MakeBase();
  // The registry still holds 0xFFFFFFFF from the loop's last round, so filling the record fails as
  // well.
  EXPECT_EQ(com_GetDrbtspRegistryData(), -1);
  for (DWORD mode : {0u, 1u}) {
    SeedRequired(mode);
    EXPECT_EQ(com_GetDrbtspRegistryData(), 0) << mode;
    EXPECT_EQ(G_tsp_bastblp->tsp_mode, mode);
  }
}

TEST_F(StartupSettings, AValueThatIsThereButUnreadableIsNotOverwritten) {
  SeedRequired();
  SetDw(VTSP_REG_COMMON, "socktimer", 30);  // wrong type
  SetSz(VTSP_REG_COMMON, "SwitchName", std::string(300, 'N'));  // longer than any buffer
  Settings s;
  ASSERT_EQ(s.Read(), 0);
  EXPECT_EQ(s.socktimer, 10u);
  EXPECT_STREQ(s.switchname, "Orvela");
  // The default served for this read, but it is written back where a value is absent, not where
  // one can't be read. 0x1E is the 30 stored above, and the long name keeps its 300 characters and
  // NUL.
  EXPECT_EQ(Raw("socktimer"), std::string("\x1E\x00\x00\x00", 4));
  EXPECT_EQ(Raw("SwitchName").size(), 301u);
}

TEST_F(StartupSettings, LogLevelText) {
  struct Case {
    const char *text;
    int rc;
    DWORD bits;
  } cases[] = {{"0000001", 0, 1},  {"1111111", 0, 127}, {"1000000", 0, 64}, {"0000011", 0, 3},
               {"000001", -1, 0},  {"00000010", -1, 0}, {"000000a", -1, 0}, {"0000002", -1, 0}};
  for (const Case &c : cases) {
    // The starting values differ from the expected results, so the checks show real writes: the 9
    // in detail must become 0 on a refusal.
    DWORD bits = 0xFFFF;
    VTSP_ERRCODE code = 0;
    DWORD detail = 9;
    EXPECT_EQ(com_dtspAtoDwLoglvl(c.text, &bits, &code, &detail), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(bits, c.bits) << c.text;
    } else {
      EXPECT_EQ(code, 0x7002u);
      EXPECT_EQ(detail, 0u);
    }
  }
}

// Texts longer than their field in the record are refused (the required
// ones) or replaced by their default (the name of the PBX), never cut.
TEST_F(StartupSettings, TextsLongerThanTheirFieldAreNotCut) {
  SeedRequired(1);
  std::filesystem::create_directories(LogDir());
  SetSz(VTSP_REG_COMMON, "pbxipaddress", "192.168.100.200.7");  // 17 characters
  Settings s;
  EXPECT_EQ(s.Read(), -1);
  EXPECT_EQ(s.code, 0x27002u);
  EXPECT_NE(TspLog().find("setting pbxipaddress \"192.168.100.200.7\" refused"), std::string::npos) << TspLog();
  // Restores the good address, so that the next failure comes from instpath at stage 7 and not
  // from stage 2 again.
  SeedRequired(1);
  SetSz(VTSP_REG_COMMON, "instpath", "C:\\" + std::string(200, 'p'));
  EXPECT_EQ(s.Read(), -1);
  EXPECT_EQ(s.code, 0x77002u);
  SeedRequired(1);
  SetSz(VTSP_REG_COMMON, "SwitchName", std::string(40, 'S'));
  ASSERT_EQ(s.Read(), 0);
  EXPECT_STREQ(s.switchname, "Orvela");
  EXPECT_NE(TspLog().find("setting SwitchName \"" + std::string(40, 'S') + "\" has more than 23 characters"),
            std::string::npos);
}

// The PBX's address is a dotted IPv4 address: anything else is refused with
// a record naming it, before a socket is tried (which would say only
// "Socket"); leading zeros pass.
TEST_F(StartupSettings, APbxAddressThatIsNoIPv4AddressIsRefused) {
  std::filesystem::create_directories(LogDir());
  Settings s;
  // These break different rules: a part above 255, too few parts, a dot at the end, an empty part,
  // a host name, a sign, a leading blank and a part of four digits.
  for (const char *bad : {"999.1.1.1", "1.2.3", "1.2.3.4.", "1..2.3", "pbx.example", "1.2.3.-4", " 1.2.3.4", "1.2.3.1000"}) {
    SCOPED_TRACE(bad);
    SeedRequired(1);
    SetSz(VTSP_REG_COMMON, "pbxipaddress", bad);
    EXPECT_EQ(s.Read(), -1);
    EXPECT_EQ(s.code, 0x27002u);
    EXPECT_NE(TspLog().find(std::string("setting pbxipaddress \"") + bad + "\" refused: a dotted IPv4 address"),
              std::string::npos)
        << TspLog();
  }
  for (const char *good : {"127.0.0.1", "192.168.001.010", "255.255.255.255", "0.0.0.0"}) {
    SCOPED_TRACE(good);
    SeedRequired(1);
    SetSz(VTSP_REG_COMMON, "pbxipaddress", good);
    EXPECT_EQ(s.Read(), 0);
  }
}

TEST_F(StartupSettings, TheRecordHoldsTheSettings) {
  SeedRequired(1);
  SetSz(VTSP_REG_COMMON, "pbxipaddress", "192.168.100.200");
  SetSz(VTSP_REG_COMMON, "SwitchName", std::string(23, 'S'));
  SetSz(VTSP_REG_COMMON, "makecalldlgflg", "1");
  MakeBase();
  // Before the settings are read, both sockets are already marked as not open. A record that was
  // merely zeroed would hold 0 here, which is not INVALID_SOCKET.
  EXPECT_EQ(G_tsp_bastblp->pbx_sock, INVALID_SOCKET);
  EXPECT_EQ(G_tsp_bastblp->req_sock, INVALID_SOCKET);
  EXPECT_EQ(G_tsp_bastblp->dwLoglvl, 1u);  // error log on until the settings say otherwise
  ASSERT_EQ(com_GetDrbtspRegistryData(), 0);
  VTSP_BASTBL *b = G_tsp_bastblp;
  EXPECT_EQ(b->tsp_mode, 1u);
  // All bytes of the field are compared: 15 characters and the NUL fill it exactly, so this is the
  // longest address that fits.
  EXPECT_EQ(std::string(b->pbxipaddress, sizeof(b->pbxipaddress)), std::string("192.168.100.200") + '\0');
  EXPECT_EQ(std::string(b->SwitchName), std::string(23, 'S'));
  EXPECT_EQ(std::string(b->instpath), "C:\\TLV");
  EXPECT_STREQ(b->myipaddress, "127.0.0.1");
  EXPECT_EQ(b->pbxport, 33333u);
  EXPECT_EQ(b->makecalldlgflg, 1);
  EXPECT_EQ(b->socktimer, 10u);
  EXPECT_EQ(b->restart_mode, 1u);
  EXPECT_EQ(b->brigeMode, 1u);
  EXPECT_EQ(b->dwLoglvl, 1u);
  EXPECT_EQ(b->advmode_result, -1);
  EXPECT_EQ(b->advmode_value, 256u);
  EXPECT_EQ(b->ConnectionState, 0u);
  EXPECT_EQ(b->system_state, 0u);
  EXPECT_EQ(b->VTSP_RelatedCallID[4095].inuse, 0u);
}

TEST_F(StartupSettings, FailedReadIsLoggedAndLeavesTheRecord) {
  SeedRequired();
  std::filesystem::create_directories(LogDir());
  DeleteValue(VTSP_REG_COMMON, "myipaddress");
  MakeBase();
  EXPECT_EQ(com_GetDrbtspRegistryData(), -1);
  std::string log = TspLog();
  // The log leaves out the stage: 0x47002 appears as 7002. The detail 2 is ERROR_FILE_NOT_FOUND,
  // from the deleted value.
  EXPECT_NE(log.find("[ErrorCode = 7002    Error / Registry / QueryValue]"), std::string::npos) << log;
  EXPECT_NE(log.find("[DetailCode = 2]"), std::string::npos);
  EXPECT_NE(log.find("  com_dtspGetRegData]"), std::string::npos) << log;  // cut at its "!"
  // The port is read at stage 3, before myipaddress fails at stage 4, yet the record still holds
  // 0. The settings reach the record after the whole reading has succeeded, so a failure doesn't
  // leave it half filled.
  EXPECT_EQ(G_tsp_bastblp->pbxport, 0u);
}

TEST_F(StartupSettings, ConnectionStateInRecordAndRegistry) {
  // G_tsp_bastblp isn't set up yet at this point, and the state must still reach the registry.
  EXPECT_EQ(com_SetTSPConnectionState(8), 0);  // without a record
  std::string bytes;
  DWORD type = 0;
  ASSERT_TRUE(GetRaw(VTSP_REG_COMMON, "ConnectionState", &bytes, &type));
  EXPECT_EQ(bytes, std::string("\x08\x00\x00\x00", 4));
  MakeBase();
  EXPECT_EQ(com_SetTSPConnectionState(0), 0);
  EXPECT_EQ(G_tsp_bastblp->ConnectionState, 0u);
  ASSERT_TRUE(GetRaw(VTSP_REG_COMMON, "ConnectionState", &bytes, &type));
  EXPECT_EQ(bytes, std::string("\x00\x00\x00\x00", 4));
  // A failed write still leaves the new state in the record.
  HKEY key = NULL;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, VTSP_REG_KEY, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  // Removes the key itself, not just the value. Writing doesn't create a missing key, so the next
  // call has to fail.
  ASSERT_EQ(RegDeleteTreeA(key, "Common"), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(com_SetTSPConnectionState(3), -1);
  EXPECT_EQ(G_tsp_bastblp->ConnectionState, 3u);
}

TEST_F(StartupSettings, RecordRegionIsFreedWithoutLeftovers) {
  // The test compares against a starting count, since other handles may be open already. MakeBase
  // adds exactly one, and FreeBase must give it back.
  DWORD start = plat_HandleCount();
  MakeBase();
  EXPECT_EQ(plat_HandleCount(), start + 1);
  FreeBase();
  EXPECT_EQ(plat_HandleCount(), start);
}

TEST(UniToAscii, ConvertsWithItsNulAndRefusesSmallBuffers) {
  const WCHAR text[] = u"12#34";
  char out[8];
  memset(out, 'x', sizeof(out));
  EXPECT_EQ(com_UniToAscii(text, out, sizeof(out)), 0);
  EXPECT_STREQ(out, "12#34");
  char small[5];
  // The text needs six bytes with its NUL, one more than this buffer has, and it is refused
  // instead of being cut.
  EXPECT_EQ(com_UniToAscii(text, small, sizeof(small)), -1);
  EXPECT_EQ(com_UniToAscii(NULL, out, sizeof(out)), -1);
}

}  // namespace
