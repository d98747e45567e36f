// The configuration data exchange without a running provider: every
// function code against the registry, the checks of the block's size and of
// the mutexes, the helpers' version texts, blocked trunks and monitor
// request, and the information file.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plat/platform.h"
#include "vtsp_bastbl.h"
#include "vtsp_dlgcfg.h"
#include "vtsp_infolog.h"
#include "vtsp_tables.h"

namespace {

namespace fs = std::filesystem;

// Exercises the configuration exchange in process, inside a temporary root directory made for each
// test. The fixture seeds the registry and installation folder; a test then fills a Block, whose
// Call stamps the function code and size and passes the bytes to TSPI_providerGenericDialogData.
// Results are judged from the block or read straight from the registry with the Get helpers, and
// saves are mostly read back through a second, zeroed Block so that old bytes cannot pass for
// stored ones. The G_tsp_ table pointers are state shared with the provider code: tests aim them
// at local tables and TearDown clears them.
void MakeKey(const std::string &sub) {
  HKEY key = NULL;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL), ERROR_SUCCESS);
  RegCloseKey(key);
}

// Opens the key without creating it, so MakeKey must have run for it. The size counts the
// terminating NUL, as REG_SZ data should. A failed ASSERT leaves only this helper; the calling
// test goes on.
void SetSz(const std::string &sub, const char *name, const std::string &value) {
  HKEY key = NULL;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, (const BYTE *)value.c_str(), (DWORD)value.size() + 1), ERROR_SUCCESS);
  RegCloseKey(key);
}

void SetDw(const std::string &sub, const char *name, DWORD value) {
  HKEY key = NULL;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, (const BYTE *)&value, sizeof(value)), ERROR_SUCCESS);
  RegCloseKey(key);
}

// A missing key or value is passed over silently, so a test may ask for a value's absence without
// knowing whether it was stored.
void DeleteValue(const std::string &sub, const char *name) {
  HKEY key = NULL;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueA(key, name);
  RegCloseKey(key);
}

std::string GetSz(const std::string &sub, const char *name) {
  HKEY key = NULL;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return "<nokey>";
  char buf[1024] = {0};
  DWORD len = sizeof(buf) - 1, type = 0;
  LONG st = RegQueryValueExA(key, name, NULL, &type, (BYTE *)buf, &len);
  RegCloseKey(key);
  if (st != ERROR_SUCCESS) return "<none>";
  // The queried length may count the stored terminator, so strnlen stops at the first NUL;
  // otherwise a comparison with plain text would fail.
  return std::string(buf, strnlen(buf, len));
}

// Answers 0xDEAD for a missing key and equally for a missing value, because the query's status is
// not looked at and v keeps its preset. Tests compare with 0xDEAD to show that a refused save
// wrote nothing.
DWORD GetDw(const std::string &sub, const char *name) {
  HKEY key = NULL;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0xDEAD;
  DWORD v = 0xDEAD, len = sizeof(v), type = 0;
  RegQueryValueExA(key, name, NULL, &type, (BYTE *)&v, &len);
  RegCloseKey(key);
  return v;
}

std::string ExeDir() {
  char buf[4096] = {0};
  // readlink does not terminate its result, so the string is built from the returned length. On
  // failure the current directory stands in.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? fs::path(std::string(buf, (size_t)n)).parent_path().string() : ".";
}

// A block with room for the fixed part and some records, as the UI makes it.
struct Block {
  // Zero-filled, so a field the test leaves alone is 0 or an empty string when the call reads it.
  std::vector<BYTE> bytes;
  // The need grows by 224 bytes for a device and 72 for a monitor record, so the defaults add 224
  // + 4 x 72 = 512 bytes to the fixed part.
  explicit Block(DWORD devices = 1, DWORD monitors = 4) : bytes(VTSP_DlgDataNeed(devices, monitors), 0) {}
  VTSP_DLGDATA *d() { return (VTSP_DLGDATA *)bytes.data(); }
  VTSP_DLGDEVICE *rec() { return (VTSP_DLGDEVICE *)(bytes.data() + VTSP_DLGDATA_FIXED); }
  // The monitor list starts behind the first device record, so this pointer is right only for a
  // block laid out with exactly one device.
  VTSP_DLGMONITOR *mon() { return (VTSP_DLGMONITOR *)(rec() + 1); }
  DWORD size() const { return (DWORD)bytes.size(); }
  // Stamps the code and size anew on each call and leaves the other fields alone, so one block can
  // serve several codes but carries earlier contents along.
  LONG Call(WORD func, DWORD objtype = VTSP_DLGOBJ_PROVIDER, DWORD_PTR objid = 7) {
    d()->wFunc = func;
    d()->dwSize = size();
    return TSPI_providerGenericDialogData(objid, objtype, bytes.data(), size());
  }
};

class ConfigExchangeTest : public ::testing::Test {
protected:
  std::string root, instdir;
  static constexpr const char *kInstPath = "C:\\TLV";

  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, which therefore has to be a writable array
    // and not a literal.
    char tmpl[] = "/tmp/tlv-cfgx-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    // The root must be set before the paths and registry keys below are asked for, because they
    // are meant to lie in this test's own directory.
    plat_SetRoot(root);
    ASSERT_EQ(chdir(root.c_str()), 0);
    instdir = plat_NativePath(kInstPath);
    fs::create_directories(instdir + "/Log");
    // The keys are made up front because SetSz and SetDw only open them. The last entry joins two
    // literals into the key of device 5, which the call mode group saves to.
    for (const char *k : {VTSP_REG_COMMON, VTSP_REG_TALVERNLINK, VTSP_REG_1STPARTY, VTSP_REG_1STDEVICE,
                          VTSP_REG_1STSINGLE, VTSP_REG_1STMULTI, VTSP_REG_3RDDEVICE "5"})
      MakeKey(k);
    SetDw(VTSP_REG_COMMON, "OPMode", 0);
    SetSz(VTSP_REG_COMMON, "pbxipaddress", "127.0.0.1");
    SetSz(VTSP_REG_COMMON, "pbxport", "33333");
    SetSz(VTSP_REG_COMMON, "myipaddress", "127.0.0.1");
    SetSz(VTSP_REG_COMMON, "instpath", kInstPath);
    SetSz(VTSP_REG_COMMON, "language", "english");
    SetDw(VTSP_REG_COMMON, "ConnectionState", 0);
    // The deliverables in the system directory, where the versions are read.
    fs::create_directories(plat_SystemDir());
    std::error_code ec;
    // The error-code form does not throw if a link cannot be made; a missing library then shows up
    // in the version checks. No UI library is linked, and the tests expect its version to be
    // empty.
    fs::create_symlink(ExeDir() + "/TLV_TSP.so", plat_SystemDir() + "/TLV_TSP.so", ec);
    fs::create_symlink(ExeDir() + "/TLV_COMT.so", plat_SystemDir() + "/TLV_COMT.so", ec);
  }

  // Several tests aim these pointers at tables that die with the test, so they are cleared before
  // the next one can follow them.
  void TearDown() override {
    G_tsp_bastblp = NULL;
    G_tsp_trktblp = NULL;
    G_tsp_exttblp = NULL;
    G_tsp_1stMyExtIndex = 0;
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Switches the store from SetUp's operation mode 0 to first-party with bridge mode 0, where the
  // line's values lie under the single-line key. It needs the keys SetUp makes.
  void SeedFirstParty() {
    SetDw(VTSP_REG_COMMON, "OPMode", 1);
    SetDw(VTSP_REG_COMMON, "BrigeMode", 0);
    SetDw(VTSP_REG_1STDEVICE, "DeviceID", 4);
    SetDw(VTSP_REG_1STDEVICE, "CallMode", 3);
    SetDw(VTSP_REG_1STSINGLE, "CallNotify", 1);
    SetDw(VTSP_REG_1STSINGLE, "CallNotifyType", 2);
    SetSz(VTSP_REG_1STSINGLE, "BlockTrunk", "1,3");
    SetSz(VTSP_REG_1STSINGLE, "LineName", "desk");
    SetSz(VTSP_REG_1STSINGLE, "LineAddress", "201");
  }
};

TEST_F(ConfigExchangeTest, ReadAllWithoutProviderFillsSettingsVersionsAndReportsNoProvider) {
  SetSz(VTSP_REG_COMMON, "SwitchName", "Orvela X");
  SetSz(VTSP_REG_COMMON, "makecalldlgflg", "1");
  SetSz(VTSP_REG_COMMON, "loglevel", "1111111");
  Block b;
  ASSERT_EQ(b.Call(VTSP_DLGFUNC_READALL), 0);
  VTSP_DLGDATA *d = b.d();
  EXPECT_STREQ(d->pbxipaddress, "127.0.0.1");
  EXPECT_EQ(d->pbxport, 33333u);
  EXPECT_STREQ(d->SwitchName, "Orvela X");
  EXPECT_EQ(d->MakeCallDlg, 1);
  // The level is stored as seven binary digits: "1111111" is 64 + 32 + 16 + 8 + 4 + 2 + 1 = 127.
  EXPECT_EQ(d->dwlog_level, 127u);
  EXPECT_EQ(d->socktimer, 10u);
  // SetUp stores a ConnectionState of 0, yet 9 is expected: with no provider the stored state is
  // not what the dialog gets.
  EXPECT_EQ(d->dwConnectionState, 9u);
  EXPECT_EQ(d->dwAhedFor, -1);
  EXPECT_EQ(d->chListState, VTSP_DLGLIST_ERROR);
  EXPECT_EQ(d->advmode_result, -1);
  EXPECT_EQ(d->advmode_value, 256u);
  EXPECT_EQ(d->chLanguage, 0);
  EXPECT_STREQ(d->HelpFile, "K7QXHELPe.hlp");
  EXPECT_STREQ(d->TSPFileVersion, "1.0.0.1");
  EXPECT_STREQ(d->TSPPrivateBuild, "TLV-TSP");
  EXPECT_STREQ(d->DrvFileVersion, "1.0.0.1");
  EXPECT_STREQ(d->DrvPrivateBuild, "TLV-COMT");
  EXPECT_STREQ(d->UIFileVersion, "");
  EXPECT_STREQ(d->KeelholdVersion, "");
}

// The groups run in order on one registry, so a later group sees what an earlier one stored.
// Moving or removing a group can change what the following reads return.
TEST_F(ConfigExchangeTest, EachSaveGroupReadsBack) {
  // Network.
  {
    Block b;
    strcpy(b.d()->pbxipaddress, "127.0.0.9");
    b.d()->pbxport = 4100;
    strcpy(b.d()->myipaddress, "127.0.0.1");
    b.d()->MakeCallDlg = 1;
    ASSERT_EQ(b.Call(VTSP_DLGFUNC_SAVENETWORK), 0);
    Block r;
    ASSERT_EQ(r.Call(VTSP_DLGFUNC_READALL), 0);
    EXPECT_STREQ(r.d()->pbxipaddress, "127.0.0.9");
    EXPECT_EQ(r.d()->pbxport, 4100u);
    EXPECT_EQ(r.d()->MakeCallDlg, 1);
  }
  // Call mode of a third-party device, with no provider running.
  {
    Block b;
    // The device number selects the registry key. The reading block starts zeroed, so it has to
    // name device 5 again before READLINE.
    b.d()->dwCallModeDevID = 5;
    b.d()->dwCallMode = 3;
    ASSERT_EQ(b.Call(VTSP_DLGFUNC_SAVECALLMODE), 0);
    Block r;
    r.d()->dwCallModeDevID = 5;
    ASSERT_EQ(r.Call(VTSP_DLGFUNC_READLINE), 0);
    EXPECT_EQ(r.d()->dwCallMode, 3u);
  }
  // Secondary addresses: one set slot in the third place becomes number 1.
  {
    Block b;
    b.d()->SecondaryNum = 1;
    // Block slots count from 0 and registry names from 1. Saving closes the gaps, so slot [2], the
    // only one filled, is stored as SecondaryIPAddr1.
    strcpy(b.d()->SecondaryIPAddr[2], "127.0.0.7");
    ASSERT_EQ(b.Call(VTSP_DLGFUNC_SAVESECONDARY), 0);
    EXPECT_EQ(GetSz(VTSP_REG_TALVERNLINK, "SecondaryIPAddr1"), "127.0.0.7");
    for (int i = 2; i <= 8; i++)
      EXPECT_EQ(GetSz(VTSP_REG_TALVERNLINK, ("SecondaryIPAddr" + std::to_string(i)).c_str()), "");
    Block r;
    ASSERT_EQ(r.Call(VTSP_DLGFUNC_READALL), 0);
    EXPECT_EQ(r.d()->SecondaryNum, 1u);
    EXPECT_STREQ(r.d()->SecondaryIPAddr[0], "127.0.0.7");
    EXPECT_STREQ(r.d()->SecondaryIPAddr[1], "");
  }
  // Log level.
  {
    Block b;
    b.d()->dwlog_level = 127;
    ASSERT_EQ(b.Call(VTSP_DLGFUNC_SAVELOGLEVEL), 0);
    Block r;
    ASSERT_EQ(r.Call(VTSP_DLGFUNC_READALL), 0);
    EXPECT_EQ(r.d()->dwlog_level, 127u);
    b.d()->dwlog_level = 1;
    ASSERT_EQ(b.Call(VTSP_DLGFUNC_SAVELOGLEVEL), 0);
    // The last digit is the lowest bit, so level 1 becomes "0000001", padded to seven digits.
    EXPECT_EQ(GetSz(VTSP_REG_COMMON, "loglevel"), "0000001");
  }
  // Operation mode, bridge mode, line address and Outlook.
  {
    Block b;
    b.d()->tsp_mode = 1;
    b.d()->brigeMode = 0;
    b.d()->Outlook = 1;
    strcpy(b.rec()->chNumber, "305");
    ASSERT_EQ(b.Call(VTSP_DLGFUNC_SAVEOUTLOOK), 0);
    EXPECT_EQ(GetDw(VTSP_REG_COMMON, "OPMode"), 1u);
    EXPECT_EQ(GetDw(VTSP_REG_COMMON, "Outlook"), 1u);
    EXPECT_EQ(GetSz(VTSP_REG_1STSINGLE, "LineAddress"), "305");
  }
  // First-party line settings (single line, judged from the block).
  {
    Block b;
    b.d()->tsp_mode = 1;
    b.d()->brigeMode = 0;
    b.d()->dwCallMode = 2;
    b.d()->CallNotify = 1;
    b.d()->CallNotifyType = 3;
    strcpy(b.d()->BlockTrunk, "2,4-6");
    strcpy(b.rec()->LineName, "front desk");
    strcpy(b.rec()->chNumber, "305");
    ASSERT_EQ(b.Call(VTSP_DLGFUNC_SAVELINESET), 0);
    Block r;
    ASSERT_EQ(r.Call(VTSP_DLGFUNC_READALL), 0);
    // Operation mode 1 is already in the store from the Outlook group above.
    EXPECT_EQ(r.d()->tsp_mode, 1u);
    EXPECT_EQ(r.d()->dwCallMode, 2u);
    EXPECT_EQ(r.d()->CallNotify, 1u);
    EXPECT_EQ(r.d()->CallNotifyType, 3u);
    EXPECT_STREQ(r.d()->BlockTrunk, "2,4-6");
    EXPECT_STREQ(r.rec()->LineName, "front desk");
    EXPECT_STREQ(r.rec()->chNumber, "305");
    EXPECT_EQ(r.d()->chListState, VTSP_DLGLIST_REGISTRY);
  }
  // Clearing the line name.
  {
    Block b;
    ASSERT_EQ(b.Call(VTSP_DLGFUNC_CLEARLINENAME), 0);
    EXPECT_EQ(GetSz(VTSP_REG_1STSINGLE, "LineName"), "");
  }
  // First-party settings as one group.
  {
    Block b;
    b.d()->brigeMode = 1;
    b.d()->Outlook = 0;
    b.d()->pbxport = 4200;
    strcpy(b.d()->pbxipaddress, "127.0.0.1");
    strcpy(b.d()->myipaddress, "127.0.0.1");
    strcpy(b.rec()->chNumber, "410");
    b.d()->chListState = VTSP_DLGLIST_REGISTRY;
    ASSERT_EQ(b.Call(VTSP_DLGFUNC_SAVE1STPARTY), 0);
    EXPECT_EQ(GetDw(VTSP_REG_COMMON, "BrigeMode"), 1u);
    // The number in the device record goes to two places, the first-party key and the single-line
    // key, and both must agree.
    EXPECT_EQ(GetSz(VTSP_REG_1STPARTY, "MyExtNumber"), "410");
    EXPECT_EQ(GetSz(VTSP_REG_1STSINGLE, "LineAddress"), "410");
    EXPECT_EQ(GetSz(VTSP_REG_COMMON, "pbxport"), "4200");
  }
  // Monitored extensions: stored even though no provider can send them.
  {
    Block b(1, 3);
    // dwExtNum counts the records in the list, monitor_entry those selected. Selected records are
    // renumbered without gaps: records 0 and 2 become MonitorPhone0 and MonitorPhone1.
    b.d()->dwExtNum = 3;
    b.d()->monitor_entry = 2;
    strcpy(b.mon()[0].chExtPort, "E001");
    strcpy(b.mon()[1].chExtPort, "E002");
    strcpy(b.mon()[2].chExtPort, "E003");
    b.mon()[0].selected = 1;
    b.mon()[2].selected = 1;
    ASSERT_EQ(b.Call(VTSP_DLGFUNC_SAVEMONITOR), 0);
    EXPECT_EQ(GetDw(VTSP_REG_1STMULTI, "NumMonitorPhone"), 2u);
    EXPECT_EQ(GetSz(VTSP_REG_1STMULTI, "MonitorPhone0"), "E001");
    EXPECT_EQ(GetSz(VTSP_REG_1STMULTI, "MonitorPhone1"), "E003");
  }
  // Refresh.
  {
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the refresh is asked to remove it.
    std::ofstream(instdir + "/Info.dat") << "x";
    Block b;
    ASSERT_EQ(b.Call(VTSP_DLGFUNC_REFRESH), 0);
    // The refresh reports its own outcome in the block, where 1 is success, apart from the call's
    // return value of 0.
    EXPECT_EQ(b.d()->lRefreshResult, 1);
    EXPECT_FALSE(fs::exists(instdir + "/Info.dat"));
    EXPECT_NE(b.d()->RefleshDate[0], '\0');
    EXPECT_EQ(GetSz(VTSP_REG_1STPARTY, "RefleshDate"), std::string(b.d()->RefleshDate));
    Block r;
    ASSERT_EQ(r.Call(VTSP_DLGFUNC_READALL), 0);
    EXPECT_STREQ(r.d()->RefleshDate, b.d()->RefleshDate);
  }
  // The codes that only close a dialog.
  for (WORD f : {VTSP_DLGFUNC_NOTHING, VTSP_DLGFUNC_CLOSECONFIG, VTSP_DLGFUNC_CLOSELINE}) {
    Block b;
    EXPECT_EQ(b.Call(f), 0) << f;
  }
}

TEST_F(ConfigExchangeTest, ReadAllSecondaryPassesOverEmptyValues) {
  SetDw(VTSP_REG_TALVERNLINK, "SecondaryNum", 2);
  SetSz(VTSP_REG_TALVERNLINK, "SecondaryIPAddr1", "");
  SetSz(VTSP_REG_TALVERNLINK, "SecondaryIPAddr2", "127.0.0.2");
  SetSz(VTSP_REG_TALVERNLINK, "SecondaryIPAddr3", "127.0.0.3");
  Block b;
  ASSERT_EQ(b.Call(VTSP_DLGFUNC_READALL), 0);
  EXPECT_STREQ(b.d()->SecondaryIPAddr[0], "127.0.0.2");
  EXPECT_STREQ(b.d()->SecondaryIPAddr[1], "127.0.0.3");
  // A count the values cannot satisfy fails instead of reading on.
  SetDw(VTSP_REG_TALVERNLINK, "SecondaryNum", 5);
  // Only numbers 1 to 3 exist here and two of them are filled, so the search for five runs into a
  // missing value. When all eight exist, some empty, the same count is lowered to the filled ones
  // instead.
  Block c;
  EXPECT_EQ(c.Call(VTSP_DLGFUNC_READALL), LINEERR_OPERATIONFAILED);
}

TEST_F(ConfigExchangeTest, FirstPartyReadAllWithoutProviderComesFromRegistry) {
  SeedFirstParty();
  Block b;
  ASSERT_EQ(b.Call(VTSP_DLGFUNC_READALL), 0);
  EXPECT_EQ(b.d()->chListState, VTSP_DLGLIST_REGISTRY);
  EXPECT_EQ(b.rec()->dwDeviceID, 4u);
  EXPECT_EQ(b.d()->lPhoneDeviceIDBase, -1);
  EXPECT_EQ(b.d()->dwCallMode, 3u);
  EXPECT_STREQ(b.rec()->LineName, "desk");
  EXPECT_STREQ(b.rec()->chNumber, "201");
  EXPECT_STREQ(b.d()->BlockTrunk, "1,3");
  // The call sets both pointers to places inside the caller's own block: the device record behind
  // the fixed part, and the monitor list behind that record. A copy of the block would still point
  // into the first one.
  EXPECT_EQ(b.d()->LineInfo, b.rec());
  EXPECT_EQ((BYTE *)b.d()->Monitor, (BYTE *)b.rec() + sizeof(VTSP_DLGDEVICE));
}

TEST_F(ConfigExchangeTest, BlockSizeIsCheckedBeforeAnyRecord) {
  // Too small for the fixed part: nothing is read or written.
  std::vector<BYTE> small(VTSP_DLGDATA_FIXED - 1, 0);
  ((VTSP_DLGDATA *)small.data())->wFunc = VTSP_DLGFUNC_READALL;
  EXPECT_EQ(TSPI_providerGenericDialogData(1, VTSP_DLGOBJ_PROVIDER, small.data(), (DWORD)small.size()),
            LINEERR_OPERATIONFAILED);
  EXPECT_EQ(TSPI_providerGenericDialogData(1, VTSP_DLGOBJ_LINE, small.data(), (DWORD)small.size()),
            LINEERR_OPERATIONFAILED);
  EXPECT_EQ(TSPI_providerGenericDialogData(1, VTSP_DLGOBJ_PROVIDER, NULL, 2000), LINEERR_OPERATIONFAILED);
  // First-party needs room for its device record.
  SeedFirstParty();
  // With no records the block is exactly the fixed part, so it passes the first size check and
  // fails only at the one for the device record.
  Block fixed(0, 0);
  EXPECT_EQ(fixed.Call(VTSP_DLGFUNC_READALL), LINEERR_OPERATIONFAILED);
  // So do the saves that read it, before they store anything.
  fixed.d()->brigeMode = 0;
  for (WORD f : {VTSP_DLGFUNC_SAVEOUTLOOK, VTSP_DLGFUNC_SAVE1STPARTY, VTSP_DLGFUNC_SAVELINESET}) {
    EXPECT_EQ(fixed.Call(f), LINEERR_OPERATIONFAILED) << f;
    EXPECT_EQ(fixed.Call(f, VTSP_DLGOBJ_LINE), LINEERR_OPERATIONFAILED) << f;
  }
  EXPECT_EQ(GetDw(VTSP_REG_COMMON, "Outlook"), 0xDEADu);
  // The zeroed block carries call mode 0, so finding the seeded 3 shows that the refusal came
  // before the write.
  EXPECT_EQ(GetDw(VTSP_REG_1STDEVICE, "CallMode"), 3u);
  // A monitor count beyond the block is refused before the list is read.
  Block mon(1, 2);
  // Fifty records would take 50 x 72 = 3600 bytes, while this block has room for two, 144 bytes.
  mon.d()->dwExtNum = 50;
  EXPECT_EQ(mon.Call(VTSP_DLGFUNC_SAVEMONITOR), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(GetDw(VTSP_REG_1STMULTI, "NumMonitorPhone"), 0xDEADu);
}

TEST_F(ConfigExchangeTest, AMonitorCountThatWrapsThirtyTwoBitsIsRefused) {
  // 72 x 59,652,324 is 2^32 + 32: in 32 bits the block's need would be the
  // fixed part, one device record and 32 bytes.
  const DWORD wrapping = 59652324;
  for (DWORD objtype : {VTSP_DLGOBJ_PROVIDER, VTSP_DLGOBJ_LINE}) {
    Block b(1, 0);
    // Gives the block exactly the size that a need cut to 32 bits would ask for, so only a 64-bit
    // calculation finds it too small.
    b.bytes.resize(VTSP_DLGDATA_FIXED + sizeof(VTSP_DLGDEVICE) + 32);
    b.d()->dwExtNum = wrapping;
    b.d()->monitor_entry = 1;
    EXPECT_EQ(b.Call(VTSP_DLGFUNC_SAVEMONITOR, objtype), LINEERR_OPERATIONFAILED) << objtype;
    EXPECT_EQ(GetDw(VTSP_REG_1STMULTI, "NumMonitorPhone"), 0xDEADu) << objtype;
  }
  EXPECT_EQ(VTSP_DlgDataNeed(0, wrapping), (ULONGLONG)VTSP_DLGDATA_FIXED + 72ull * wrapping);
  // The largest counts for both kinds together: 224 + 72 = 296 bytes a pair, with no wrap in the
  // sum.
  EXPECT_EQ(VTSP_DlgDataNeed(0xFFFFFFFF, 0xFFFFFFFF), (ULONGLONG)VTSP_DLGDATA_FIXED + 296ull * 0xFFFFFFFFull);
}

TEST_F(ConfigExchangeTest, SecondaryCountIsStoredOnlyWithinTheSlotsAndABadStoreStillReads) {
  // A count is stored only if it is at most eight and no more than the filled slots: 2 with two
  // filled passes, 3 with two filled is refused, and so is 9 with all eight filled.
  struct Case {
    DWORD num;
    int filled;
    LONG result;
  } cases[] = {{0, 0, 0}, {2, 2, 0}, {8, 8, 0}, {3, 2, LINEERR_OPERATIONFAILED},
               {9, 8, LINEERR_OPERATIONFAILED}, {0xFFFFFFFF, 8, LINEERR_OPERATIONFAILED}};
  for (const Case &c : cases) {
    // 77 is no count the cases use, so finding it afterwards proves that a refused save left the
    // old value.
    SetDw(VTSP_REG_TALVERNLINK, "SecondaryNum", 77);
    Block b;
    b.d()->SecondaryNum = c.num;
    for (int i = 0; i < c.filled; i++) {
      std::string ip = "127.0.0." + std::to_string(i + 1);
      memcpy(b.d()->SecondaryIPAddr[i], ip.c_str(), ip.size() + 1);
    }
    EXPECT_EQ(b.Call(VTSP_DLGFUNC_SAVESECONDARY), c.result) << c.num;
    // A refused count changes nothing.
    EXPECT_EQ(GetDw(VTSP_REG_TALVERNLINK, "SecondaryNum"), c.result == 0 ? c.num : 77u) << c.num;
  }
  // A store an earlier version left with a count above its filled values
  // (every number written, the unused ones empty) reads the filled ones.
  for (DWORD bad : {5u, 9u, 0xFFFFFFFFu}) {
    // Values 2 and 4 are filled, so each of these counts reads back as 2 with the addresses packed
    // into slots 0 and 1.
    SetDw(VTSP_REG_TALVERNLINK, "SecondaryNum", bad);
    for (int i = 1; i <= 8; i++)
      SetSz(VTSP_REG_TALVERNLINK, ("SecondaryIPAddr" + std::to_string(i)).c_str(), i == 2 ? "127.0.0.2" : i == 4 ? "127.0.0.4" : "");
    Block r;
    ASSERT_EQ(r.Call(VTSP_DLGFUNC_READALL), 0) << bad;
    EXPECT_EQ(r.d()->SecondaryNum, 2u) << bad;
    EXPECT_STREQ(r.d()->SecondaryIPAddr[0], "127.0.0.2");
    EXPECT_STREQ(r.d()->SecondaryIPAddr[1], "127.0.0.4");
    EXPECT_STREQ(r.d()->SecondaryIPAddr[2], "");
  }
}

TEST_F(ConfigExchangeTest, ModesOutsideTheirRangesAreRefusedBeforeAnyWrite) {
  // Starts from a valid mode, so that a write made before the range check would show as a changed
  // value.
  SetDw(VTSP_REG_COMMON, "BrigeMode", 1);
  for (WORD f : {VTSP_DLGFUNC_SAVEOUTLOOK, VTSP_DLGFUNC_SAVE1STPARTY}) {
    // 3 is just past the highest mode; 0x80000000 is negative when taken as signed and would slip
    // under a signed upper limit.
    for (DWORD mode : {3u, 0x80000000u}) {
      Block b;
      b.d()->tsp_mode = 1;
      b.d()->brigeMode = mode;
      b.d()->Outlook = 1;
      strcpy(b.rec()->chNumber, "999");
      EXPECT_EQ(b.Call(f), LINEERR_OPERATIONFAILED) << f << " " << mode;
      EXPECT_EQ(GetDw(VTSP_REG_COMMON, "BrigeMode"), 1u);
      EXPECT_EQ(GetSz(VTSP_REG_1STSINGLE, "LineAddress"), "<none>");
      EXPECT_EQ(GetDw(VTSP_REG_COMMON, "Outlook"), 0xDEADu);
    }
  }
  // The operation mode that SAVEOUTLOOK stores is 0 or 1.
  Block b;
  b.d()->tsp_mode = 2;
  b.d()->brigeMode = 0;
  EXPECT_EQ(b.Call(VTSP_DLGFUNC_SAVEOUTLOOK), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(GetDw(VTSP_REG_COMMON, "OPMode"), 0u);
  // Bridge mode 2 is a bridged mode like 1.
  b.d()->tsp_mode = 1;
  b.d()->brigeMode = 2;
  EXPECT_EQ(b.Call(VTSP_DLGFUNC_SAVEOUTLOOK), 0);
  EXPECT_EQ(GetDw(VTSP_REG_COMMON, "BrigeMode"), 2u);
}

TEST_F(ConfigExchangeTest, UnknownCodesObjectsAndQueries) {
  Block b;
  for (WORD f : {0, 5, 6, 11, 14, 21, 32, 42, 999}) {
    // The snapshot proves that a refused code leaves the block untouched. Call itself stamps the
    // code and size, so these are cleared on both sides before the comparison.
    std::vector<BYTE> before = b.bytes;
    EXPECT_EQ(b.Call(f), LINEERR_OPERATIONFAILED) << f;
    b.d()->wFunc = 0;
    b.d()->dwSize = 0;
    before[0] = before[1] = 0;
    EXPECT_EQ(b.bytes, before) << f;
  }
  // Codes that are not for the line object.
  for (WORD f : {VTSP_DLGFUNC_READALL, VTSP_DLGFUNC_SAVENETWORK, VTSP_DLGFUNC_REFRESH, VTSP_DLGFUNC_SAVELOGLEVEL})
    EXPECT_EQ(b.Call(f, VTSP_DLGOBJ_LINE), LINEERR_OPERATIONFAILED) << f;
  // An object type outside 1, 3, 4 is answered with 0 and nothing else.
  EXPECT_EQ(b.Call(VTSP_DLGFUNC_READALL, 2), 0);
  // The count query of the provider object with no provider: four zeros.
  DWORD counts[4] = {9, 9, 9, 9};
  // Sixteen bytes are far less than the fixed part, yet this size is answered as four counters.
  // They start at 9 so that zeros must come from the call.
  EXPECT_EQ(TSPI_providerGenericDialogData(1, VTSP_DLGOBJ_PROVIDER, counts, 16), 0);
  for (DWORD c : counts) EXPECT_EQ(c, 0u);
  // The dialog object needs an initialised provider.
  VTSP_DLGINST inst = {0, 'E', 1, 0, VTSP_DLGBTN_TALK};
  EXPECT_EQ(TSPI_providerGenericDialogData(1, VTSP_DLGOBJ_DIALOG, &inst, sizeof(inst)), LINEERR_OPERATIONFAILED);
  // Log levels other than the two the UI offers are not stored.
  b.d()->dwlog_level = 5;
  EXPECT_EQ(b.Call(VTSP_DLGFUNC_SAVELOGLEVEL), LINEERR_OPERATIONFAILED);
}

TEST_F(ConfigExchangeTest, RestartMutexHeldElsewhereRefusesLineAndProviderObjects) {
  // Hand-over between the threads: 1 means the mutex is held, 2 asks the holder to let go, 3 that
  // it has.
  std::atomic<int> phase{0};
  // A second thread has to hold the mutex, because a Windows mutex lets its owning thread take it
  // again and the calls below would then not be refused. The owner must also be the one to release
  // it.
  std::thread holder([&] {
    HANDLE h = CreateMutexA(NULL, TRUE, VTSP_MUTEX_PNPSTOP);
    phase = 1;
    while (phase != 2) Sleep(5);
    ReleaseMutex(h);
    CloseHandle(h);
    phase = 3;
  });
  while (phase != 1) Sleep(5);
  Block b;
  EXPECT_EQ(b.Call(VTSP_DLGFUNC_CLOSECONFIG), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(b.Call(VTSP_DLGFUNC_CLOSELINE, VTSP_DLGOBJ_LINE), LINEERR_OPERATIONFAILED);
  phase = 2;
  holder.join();
  EXPECT_EQ(b.Call(VTSP_DLGFUNC_CLOSECONFIG), 0);
  EXPECT_EQ(b.Call(VTSP_DLGFUNC_CLOSELINE, VTSP_DLGOBJ_LINE), 0);
}

TEST_F(ConfigExchangeTest, MutexesAndHandlesAreGivenBack) {
  // One call before counting lets handles that are made once and kept exist already, so the loop
  // measures only what each call leaves behind.
  Block warm;
  warm.Call(VTSP_DLGFUNC_READALL);
  DWORD before = plat_HandleCount();
  for (int i = 0; i < 5; i++) {
    Block b;
    b.Call(VTSP_DLGFUNC_READALL);
    b.Call(VTSP_DLGFUNC_CLOSELINE, VTSP_DLGOBJ_LINE);
    // An unknown code takes the refusal path, which must give back its handles as well.
    b.Call(77);
  }
  EXPECT_EQ(plat_HandleCount(), before);
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------
class BlockTrunkTest : public ConfigExchangeTest {
protected:
  VTSP_BASTBL base{};
  VTSP_TRKTBL trunks[10]{};
  void SetUp() override {
    // The base SetUp goes first; its TearDown later clears the two pointers set here.
    ConfigExchangeTest::SetUp();
    // Must match the length of the trunks array, since it tells the code under test how many
    // entries there are.
    base.trk_portnum = 10;
    G_tsp_bastblp = &base;
    G_tsp_trktblp = trunks;
  }
  // One character per trunk, trunk 1 first: "1010111100" means that 1, 3, 5, 6, 7 and 8 are
  // blocked.
  std::string Blocked() {
    std::string s;
    for (auto &t : trunks) s += t.blocked ? '1' : '0';
    return s;
  }
};

TEST_F(BlockTrunkTest, ListsRangesAndBadItems) {
  // A range is cut at the last trunk, so "9-20" blocks 9 and 10, while a reversed one such as
  // "7-5" blocks nothing. An overlong run of digits spoils its whole item, even zeros ending in 7.
  // Blanks vanish before reading, so "1 0" is trunk 10.
  struct Case {
    const char *text;
    const char *blocked;
  } cases[] = {
      {"1,3,5-8", "1010111100"}, {"5-8,10", "0000111101"}, {"", "0000000000"},
      {"0,11,2", "0100000000"},  {"9-20", "0000000011"},   {",,4,,", "0001000000"},
      {"1234,2", "0100000000"},  {"7-5,1", "1000000000"},  {"x,3", "0010000000"},
      // Runs of digits far beyond any trunk number are passed over, never
      // summed into an overflow.
      {"1234567890123456789012345678901234567890,2", "0100000000"},
      {"3-1234567890123456789012345678901234567890,9", "0000000010"},
      {"1234567890123456789012345678901234567890-4,6", "0000010000"},
      {"00000000000000000000000000000000000000007", "0000000000"},
      // Only the digits, commas and the dash are read: the blanks typed
      // after a comma or around a dash take nothing away.
      {"1, 2, 3", "1110000000"},  {" 4 - 6 ,9", "0001110010"},  {"\t7,\t10 ", "0000001001"},
      {"1 0", "0000000001"},
  };
  for (const Case &c : cases) {
    // Every trunk starts out blocked, so the call must also clear those the text does not name.
    for (auto &t : trunks) t.blocked = 1;
    EXPECT_EQ(dll_SetBlockTrunk(c.text), 1) << c.text;
    EXPECT_EQ(Blocked(), c.blocked) << c.text;
  }
  // NULL is refused with 0, unlike the empty text, which returns 1 and unblocks every trunk.
  EXPECT_EQ(dll_SetBlockTrunk(NULL), 0);
}

// A provider that is loaded but does not run: the dialog still opens, with
// the settings and no device list, whatever the market and however many lines
// its tables hold beyond what the block made for a provider without lines
// can carry (312 records).
TEST_F(ConfigExchangeTest, ReadAllOnALoadedProviderThatDoesNotRunAnswersTheSettings) {
  struct Case {
    DWORD market, extensions;
  } cases[] = {{1, 2}, {0, 400}, {1, 400}};
  for (const Case &c : cases) {
    auto base = std::make_unique<VTSP_BASTBL>();
    base->dwAhedFor = c.market;
    base->tsp_mode = VTSP_MODE_3RDPARTY;
    base->ext_portnum = c.extensions;
    std::vector<VTSP_EXTTBL> ext(c.extensions);
    G_tsp_bastblp = base.get();
    G_tsp_exttblp = ext.data();
    // The block keeps this size in every case, so with 400 extensions the tables hold more lines
    // than it has room for.
    std::vector<BYTE> bytes(71280, 0);
    VTSP_DLGDATA *d = (VTSP_DLGDATA *)bytes.data();
    d->wFunc = VTSP_DLGFUNC_READALL;
    d->dwSize = (DWORD)bytes.size();
    d->chListState = VTSP_DLGLIST_REGISTRY;
    EXPECT_EQ(TSPI_providerGenericDialogData(7, VTSP_DLGOBJ_PROVIDER, bytes.data(), (DWORD)bytes.size()), 0)
        << c.market << " " << c.extensions;
    EXPECT_STREQ(d->pbxipaddress, "127.0.0.1");
    EXPECT_EQ(d->pbxport, 33333u);
    EXPECT_NE(d->chListState, VTSP_DLGLIST_VALID);
    EXPECT_STREQ(d->HelpFile, "K7QXHELPe.hlp");
    // Cleared inside the loop because both tables are freed at the end of each round.
    G_tsp_bastblp = NULL;
    G_tsp_exttblp = NULL;
  }
}

TEST_F(ConfigExchangeTest, MonitorRequestWhileRestartRunsCreatesNothing) {
  auto base = std::make_unique<VTSP_BASTBL>();
  // This is the state of the restart thread while it works; the request must be refused on seeing
  // it, before any handle is made.
  base->PnPthread_state = VTSP_SERVICE;
  base->ext_portnum = 1;
  auto ext = std::make_unique<VTSP_EXTTBL>();
  G_tsp_bastblp = base.get();
  G_tsp_exttblp = ext.get();
  char list[2][VTSP_MONITORPHONE_SIZE] = {"E001", "E002"};
  DWORD before = plat_HandleCount();
  EXPECT_EQ(dll_SendMonitorExt(2, list, VTSP_DLG_REQUESTID), -1);
  EXPECT_EQ(plat_HandleCount(), before);
}

TEST_F(ConfigExchangeTest, VersionTexts) {
  char fv[VTSP_DLGVER_SIZE], pb[VTSP_DLGVER_SIZE];
  EXPECT_EQ(dll_GetTSPVersion(fv, sizeof(fv), pb, sizeof(pb)), 1);
  EXPECT_STREQ(fv, "1.0.0.1");
  EXPECT_STREQ(pb, "TLV-TSP");
  // A short output keeps a terminated prefix.
  char tiny[4];
  EXPECT_EQ(dll_GetDRIVERVersion(tiny, sizeof(tiny), NULL, 0), 1);
  EXPECT_STREQ(tiny, "1.0");
  EXPECT_EQ(dll_GetUIVersion(fv, sizeof(fv), pb, sizeof(pb)), 0);
  char kv[VTSP_DLGKEELVER_SIZE] = "unchanged";
  // When no version is found the output keeps its old contents, so a caller has to look at the
  // return value first.
  EXPECT_EQ(dll_GetKeelholdexeVersion(kInstPath, kv, sizeof(kv)), 0);
  EXPECT_STREQ(kv, "unchanged");
}

TEST_F(ConfigExchangeTest, UIEntryPoints) {
  WCHAR name[32];
  // Filled with non-zero units so that the terminator can only come from the call.
  memset(name, 0xFF, sizeof(name));
  EXPECT_EQ(TSPI_providerUIIdentify(name), 0);
  std::string text;
  for (int i = 0; name[i] != 0 && i < 32; i++) text += (char)name[i];
  EXPECT_EQ(text, "TLV_TSPUI.dll");
  EXPECT_EQ(TSPI_providerInstall(NULL, 1), 0);
  EXPECT_EQ(TSPI_providerRemove(NULL, 1), 0);
  EXPECT_EQ(TSPI_providerConfig(NULL, 1), 0);
  EXPECT_EQ(TSPI_lineConfigDialog(0, NULL, NULL), 0);
  // No dialog instance was ever made, so any handle given here is unknown and has to be refused.
  EXPECT_EQ(TSPI_providerFreeDialogInstance((HDRVDIALOGINSTANCE)1), LINEERR_OPERATIONFAILED);
}

// ---------------------------------------------------------------------------
// Information file
// ---------------------------------------------------------------------------
std::vector<std::string> Fields(const std::string &line) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == ',') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last piece is added even if empty, so a line with n commas gives n + 1 fields: "a," gives
  // "a" and "".
  out.push_back(cur);
  return out;
}

TEST_F(ConfigExchangeTest, InformationFileHasEveryFieldInOrder) {
  SeedFirstParty();
  // Two values are taken out to show that a missing one leaves an empty field in its place and
  // does not shift the fields after it.
  DeleteValue(VTSP_REG_COMMON, "OPMode");
  DeleteValue(VTSP_REG_1STSINGLE, "LineName");
  SetSz(VTSP_REG_COMMON, "pbxport", "4400");
  SetSz(VTSP_REG_1STSINGLE, "BlockTrunk", "5-8");
  ASSERT_EQ(com_TspInfoLog(), 0);
  std::ifstream in(instdir + "/Log/TspInfo.log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string line = ss.str();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  std::vector<std::string> f = Fields(line);
  ASSERT_EQ(f.size(), 38u) << line;
  EXPECT_EQ(f[6], "1.0.0.1");
  EXPECT_EQ(f[7], "TLV-TSP");
  EXPECT_EQ(f[8], "");
  EXPECT_EQ(f[10], "1.0.0.1");
  EXPECT_EQ(f[13], "english");
  EXPECT_EQ(f[14], "");  // OPMode missing
  EXPECT_EQ(f[15], "0");
  EXPECT_EQ(f[16], kInstPath);
  EXPECT_EQ(f[23], "4400");
  EXPECT_EQ(f[31], "4");
  EXPECT_EQ(f[33], "5-8");
  EXPECT_EQ(f[36], "201");
  EXPECT_EQ(f[37], "");  // LineName missing: the line ends with a comma
  EXPECT_EQ(line.back(), ',');
  // Rewritten, not appended.
  ASSERT_EQ(com_TspInfoLog(), 0);
  std::ifstream again(instdir + "/Log/TspInfo.log", std::ios::binary);
  std::stringstream s2;
  s2 << again.rdbuf();
  // Appending would have joined two lines of 37 commas without a line break, giving 75 fields
  // instead of 38.
  EXPECT_EQ(Fields(s2.str()).size(), 38u);
  // Without the installation path nothing is written.
  DeleteValue(VTSP_REG_COMMON, "instpath");
  // The log's folder is found through instpath, so without that value the call fails with -1.
  EXPECT_EQ(com_TspInfoLog(), -1);
}

}  // namespace
