// The configuration dialogs' rules on their own: the block's size and
// addresses, the checks, the device list's cells, the built line name, the
// OK decisions and the status text, in both languages.
#include <win32/text.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config_rules.h"

namespace {

// Zeroes every byte, so counts are 0, text fields are empty strings and the mode is 0 until a test
// sets them. It returns only the fixed part of a block; tests that need device records behind it
// lay the type over a 71280-byte buffer instead.
VTSP_DLGDATA Block() {
  VTSP_DLGDATA b;
  memset(&b, 0, sizeof b);
  return b;
}

// Zeroed like the block, so a case that sets only a few fields gets empty text and code 0 in the
// rest.
VTSP_DLGDEVICE Device() {
  VTSP_DLGDEVICE d;
  memset(&d, 0, sizeof d);
  return d;
}

// ------------------------------------------------------------ the block

TEST(ConfigBlock, SizeRule) {
  // Expected sizes are written as sums to show their parts: 1360 fixed bytes, 224 for each line
  // and 72 for each unit of the second count, with at least one 72 included. So {3, 0, 3, 0} gives
  // 3 * 224 + 1360 + 72 = 2104. A line count of 0 selects a fixed size instead: 71280 for the
  // provider, and 1360 + 224 + 72 = 1656 for a line, whatever the second count says. A result of 0
  // means refused: 20000000 * 224 is 4480000000, past what a DWORD holds.
  struct Case {
    UI_DLGCOUNTS counts;
    DWORD type;
    DWORD size;
  } cases[] = {
      {{10, 4, 4, 2}, VTSP_DLGOBJ_PROVIDER, 10 * 224 + 4 * 72 + 1360},
      {{10, 4, 4, 2}, VTSP_DLGOBJ_LINE, 10 * 224 + 4 * 72 + 1360},
      {{3, 0, 3, 0}, VTSP_DLGOBJ_PROVIDER, 3 * 224 + 1432},
      {{0, 0, 0, 0}, VTSP_DLGOBJ_PROVIDER, 71280},
      {{0, 0, 0, 0}, VTSP_DLGOBJ_LINE, 1656},
      {{0, 5, 0, 0}, VTSP_DLGOBJ_LINE, 1656},
      // Counts no PBX has would wrap a 32-bit sum: refused.
      {{0xFFFFFFFF, 0xFFFFFFFF, 0, 0}, VTSP_DLGOBJ_PROVIDER, 0},
      {{20000000, 1, 0, 0}, VTSP_DLGOBJ_PROVIDER, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(ui_DlgDataSize(&c.counts, c.type), c.size) << c.counts.dwLines;
}

TEST(ConfigBlock, AddressesPointIntoTheBlockAndCountsAreBoundByItsSize) {
  // 71280 is the size the provider object gets when no lines are counted. The vector starts
  // zeroed, so the counts and the mode are 0 until they are set below.
  std::vector<unsigned char> mem(71280);
  VTSP_DLGDATA *b = (VTSP_DLGDATA *)mem.data();
  b->LineInfo = (VTSP_DLGDEVICE *)0x1234;  // the provider's own addresses
  b->Monitor = (VTSP_DLGMONITOR *)0x5678;
  // The addresses already in the block mean nothing in this process, so they are not adjusted but
  // replaced, worked out from where the block itself lies.
  ui_DlgRestoreAddresses(b);
  EXPECT_EQ((unsigned char *)b->LineInfo, mem.data() + 1360);
  // 1584 is 1360 + 224: the monitor address lies one device record past the first.
  EXPECT_EQ((unsigned char *)b->Monitor, mem.data() + 1584);
  b->dwExtNum = 3;
  b->dwTrkNum = 1;
  b->dwVextNum = 1;
  // 3 + 1 + 1 records need 1360 + 5 * 224 = 2480 bytes, which the block has, so the sum stands.
  EXPECT_EQ(ui_DlgDeviceCount(b, 71280), 5u);
  b->dwExtNum = 100000;
  // 69920 bytes follow the fixed part, room for 312 whole records; the 32 bytes left over do not
  // count as one.
  EXPECT_EQ(ui_DlgDeviceCount(b, 71280), (71280u - 1360u) / 224u);
  // One byte short of a single record gives none.
  EXPECT_EQ(ui_DlgDeviceCount(b, 1360 + 223), 0u);
  // A size below 1360 must be caught before the subtraction, because 100 - 1360 in unsigned
  // arithmetic is a huge number and would let through any count.
  EXPECT_EQ(ui_DlgDeviceCount(b, 100), 0u);
}

// The records are the provider's lines: extensions, trunks and virtual
// extensions in third-party mode, the own line alone in first-party mode.
// The line device count of the settings is only what the last enumeration
// that reached the PBX wrote, and says nothing of the records.
TEST(ConfigBlock, TheDeviceRecordsAreCountedByTheLinesNotByTheSavedLineCount) {
  // The field saved goes into dwNumLines and varies while records stays put, which shows it has no
  // part in the result. In the last case the three counts add up to exactly 0 in 32 bits, so a
  // wrapped sum would report no records where the block's limit of 312 is expected.
  struct Case {
    DWORD mode, ext, trk, vext, saved;
    DWORD records;
  } cases[] = {
      {VTSP_MODE_3RDPARTY, 3, 2, 1, 0, 6},  // never enumerated with the PBX up
      {VTSP_MODE_3RDPARTY, 3, 2, 1, 2, 6},  // a smaller count left from before
      {VTSP_MODE_3RDPARTY, 3, 2, 1, 40, 6}, // a larger one
      {VTSP_MODE_3RDPARTY, 0, 0, 0, 9, 0},
      {VTSP_MODE_1STPARTY, 0, 0, 0, 0, 1},
      {VTSP_MODE_1STPARTY, 8, 2, 1, 11, 1},
      // Counts no PBX has would wrap a 32-bit sum: the block bounds them.
      {VTSP_MODE_3RDPARTY, 0xFFFFFFFF, 0xFFFFFFFF, 2, 0, (71280u - 1360u) / 224u},
  };
  std::vector<unsigned char> mem(71280);
  VTSP_DLGDATA *b = (VTSP_DLGDATA *)mem.data();
  // One buffer serves all the cases, so each case writes all five fields and nothing carries over
  // from the one before.
  for (const Case &c : cases) {
    b->tsp_mode = c.mode;
    b->dwExtNum = c.ext;
    b->dwTrkNum = c.trk;
    b->dwVextNum = c.vext;
    b->dwNumLines = c.saved;
    EXPECT_EQ(ui_DlgDeviceCount(b, 71280), c.records) << c.mode << " " << c.ext << " " << c.saved;
  }
}

TEST(ConfigBlock, TextFieldsAreReadNoFurtherThanTheirWidth) {
  VTSP_DLGDATA b = Block();
  // With all 128 bytes filled, only the array's width can end the read; a plain string read would
  // run on into the fields behind it.
  memset(b.SwitchName, 'S', sizeof b.SwitchName);  // no NUL
  EXPECT_EQ(ui_SwitchName(&b), std::string(128, 'S'));
  memset(b.SwitchName, 0, sizeof b.SwitchName);
  // An empty name is replaced by a built-in one, so the caller gets text to show.
  EXPECT_EQ(ui_SwitchName(&b), "Varnok Quelvary");
  strcpy(b.SwitchName, "Harbour PBX");
  EXPECT_EQ(ui_SwitchName(&b), "Harbour PBX");
  // The field is five bytes wide, so a version that fills it has no terminator and all five
  // characters count.
  memset(b.pbxverstr, '7', sizeof b.pbxverstr);
  EXPECT_EQ(UI_FIELD(b.pbxverstr), "77777");
}

// ------------------------------------------------------------ checks

TEST(ConfigChecks, PbxAddress) {
  // An address is four parts separated by dots, each of one to three digits with a value from 0 to
  // 255. Leading zeros pass within the three digits, so 001 is good and 0001 is not, although both
  // mean 1. Signs, blanks and trailing characters are refused, not skipped.
  struct Case {
    const char *text;
    bool ok;
  } cases[] = {
      {"192.168.1.10", true},     {"192.168.001.010", true}, {"0.0.0.0", true},
      {"255.255.255.255", true},  {"1.2.3", false},          {"1.2.3.4.5", false},
      {"256.1.1.1", false},       {"1.1.1.300", false},      {"1..1.1", false},
      {".1.1.1", false},          {"1.1.1.", false},         {"a.b.c.d", false},
      {"1.1.1.1a", false},        {" 1.1.1.1", false},       {"1.1.1.1 ", false},
      {"+1.1.1.1", false},        {"-1.1.1.1", false},       {"1.1.1.0001", false},
      {"192.168.100.1000", false}, {"", false},              {"1,1.1.1", false},
  };
  // The quotes in the failure text make leading and trailing blanks visible.
  for (const Case &c : cases) EXPECT_EQ(ui_IsIPv4(c.text), c.ok) << "'" << c.text << "'";
}

TEST(ConfigChecks, ExtensionNumber) {
  // A number is one to eight characters out of the digits, * and #. "1*3#5*7#" has just eight and
  // passes, while nine digits fail. Empty input has a result of its own, so that the caller can
  // ask for a number instead of calling it wrong.
  struct Case {
    const char *text;
    int result;
  } cases[] = {
      {"", UI_EXT_EMPTY},           {"101", UI_EXT_OK},          {"*#12", UI_EXT_OK},
      {"12345678", UI_EXT_OK},      {"1*3#5*7#", UI_EXT_OK},     {"123456789", UI_EXT_INVALID},
      {"12a", UI_EXT_INVALID},      {"1 2", UI_EXT_INVALID},     {"-1", UI_EXT_INVALID},
      {"\xef\xbc\x91", UI_EXT_INVALID},  // a full-width digit is not a digit
  };
  for (const Case &c : cases) EXPECT_EQ(ui_CheckExtension(c.text), c.result) << "'" << c.text << "'";
}

TEST(ConfigChecks, NetworkCheckStoresInOrderAndKeepsWhatPassed) {
  // The stored_ members are what the block holds after the check. The check goes address, port,
  // own address, and stops at the first failure: with port "80" and an empty own address, the
  // block has the new address and port 80 but still "old". A bad PBX address leaves its field
  // empty, not at the former value. The port is read as decimal, so "000000080" is 80, and an own
  // address may have 32 characters but not 33.
  struct Case {
    const char *pbx, *port, *my;
    int msg;
    const char *stored_pbx;
    DWORD stored_port;
    const char *stored_my;
  } cases[] = {
      {"10.0.0.1", "33333", "pc01", UI_MSG_NONE, "10.0.0.1", 33333, "pc01"},
      {"10.0.0.1", "65535", "pc01", UI_MSG_NONE, "10.0.0.1", 65535, "pc01"},
      {"10.0.0.1", "1", "pc01", UI_MSG_NONE, "10.0.0.1", 1, "pc01"},
      // A port the provider would refuse is refused here, the field named,
      // as a bad address is: nothing of it is stored.
      {"10.0.0.1", "abc", "pc01", UI_MSG_BAD_PORT, "10.0.0.1", 7, "old"},
      {"10.0.0.1", "70000", "pc01", UI_MSG_BAD_PORT, "10.0.0.1", 7, "old"},
      {"10.0.0.1", "0", "pc01", UI_MSG_BAD_PORT, "10.0.0.1", 7, "old"},
      {"10.0.0.1", "12x", "pc01", UI_MSG_BAD_PORT, "10.0.0.1", 7, "old"},
      {"10.0.0.1", "-80", "pc01", UI_MSG_BAD_PORT, "10.0.0.1", 7, "old"},
      {"10.0.0.1", "000000080", "pc01", UI_MSG_NONE, "10.0.0.1", 80, "pc01"},
      {"192.168.100.1000", "1", "pc01", UI_MSG_BAD_PBXADDR, "", 7, "old"},
      {"10.0.0.1", "", "pc01", UI_MSG_NO_PORT, "10.0.0.1", 7, "old"},
      {"10.0.0.1", "80", "", UI_MSG_NO_MYADDR, "10.0.0.1", 80, "old"},
      {"10.0.0.1", "80", "123456789012345678901234567890123", UI_MSG_LONG_MYADDR, "10.0.0.1", 80, "old"},
      {"10.0.0.1", "80", "12345678901234567890123456789012", UI_MSG_NONE, "10.0.0.1", 80,
       "12345678901234567890123456789012"},
  };
  for (const Case &c : cases) {
    VTSP_DLGDATA b = Block();
    // Set to 1 so that clearing it shows; the check does so in failing cases too.
    b.MakeCallDlg = 1;
    strcpy(b.pbxipaddress, "1.1.1.1");
    // 7 and "old" are markers that no input uses, so finding them afterwards proves that the check
    // did not get as far as storing that field.
    b.pbxport = 7;
    strcpy(b.myipaddress, "old");
    UI_NETINPUT in = {c.pbx, c.port, c.my};
    EXPECT_EQ(ui_NetworkCheck(&b, &in), c.msg) << c.pbx << " " << c.port << " " << c.my;
    EXPECT_EQ(b.MakeCallDlg, 0);
    EXPECT_STREQ(b.pbxipaddress, c.stored_pbx);
    EXPECT_EQ(b.pbxport, c.stored_port);
    EXPECT_STREQ(b.myipaddress, c.stored_my);
  }
}

TEST(ConfigChecks, ExtensionGoesIntoRecordZero) {
  VTSP_DLGDEVICE rec = Device();
  strcpy(rec.chNumber, "100");
  EXPECT_EQ(ui_ExtensionCheck(&rec, ""), UI_MSG_NO_EXTENSION);
  EXPECT_EQ(ui_ExtensionCheck(&rec, "1x"), UI_MSG_BAD_EXTENSION);
  // Both refusals leave the record's former number in place; only an accepted number is copied
  // over it.
  EXPECT_STREQ(rec.chNumber, "100");
  EXPECT_EQ(ui_ExtensionCheck(&rec, "205#"), UI_MSG_NONE);
  EXPECT_STREQ(rec.chNumber, "205#");
}

// ------------------------------------------------------------ device list

TEST(ConfigDeviceList, CellTexts) {
  // With these counts the list runs extensions at index 0 and 1, the trunk at 2 and the virtual
  // extension at 3. The phone ID is the base plus the index, 40 and 41, and is shown for
  // extensions only.
  VTSP_DLGDATA b = Block();
  b.dwExtNum = 2;
  b.dwTrkNum = 1;
  b.dwVextNum = 1;
  b.lPhoneDeviceIDBase = 40;
  // The port cell is the low 12 bits in decimal with at least three digits: 0x1003 gives 003 and
  // 0x3101 gives 257, which is 0x101. An extension that is not mounted loses its terminal, TAPI
  // and additional texts, except that terminal 6 keeps its name and always shows Disable. A
  // nonzero tapi_off leaves the TAPI cell blank. The additional text has model, BK and LK for
  // terminal 2 but LK alone for terminal 3.
  struct Case {
    DWORD index;
    WORD port;
    const char *ext;
    BYTE mount, tapi_off, terminal;
    DWORD model, bk, lk, id;
    const char *cells[UI_COLUMNS];
  } cases[] = {
      {0, 0x0001, "101", 1, 0, 2, 4, 3, 12, 7,
       {"Extension", "001", "101", "Keyset", "Mount", "Enable", "7", "40", "TEL: TT=ModelC, BK=03, LK=012"}},
      {0, 0x0001, "101", 1, 0, 2, 5, 3, 12, 7,
       {"Extension", "001", "101", "Keyset", "Mount", "Enable", "7", "40", "TEL: TT=---, BK=03, LK=012"}},
      {1, 0x0002, "102", 1, 1, 3, 0, 0, 4, 8,
       {"Extension", "002", "102", "Wireless", "Mount", "", "8", "41", "LK=004"}},
      {1, 0x0002, "", 0, 0, 6, 0, 0, 0, 8, {"Extension", "002", "", "S0-Bus", "", "Disable", "8", "41", ""}},
      {1, 0x0002, "", 1, 0, 6, 0, 0, 0, 8, {"Extension", "002", "", "S0-Bus", "Mount", "Disable", "8", "41", ""}},
      {1, 0x0002, "102", 0, 0, 2, 1, 1, 1, 8, {"Extension", "002", "102", "", "", "", "8", "41", ""}},
      {1, 0x0002, "102", 1, 0, 1, 0, 0, 0, 8, {"Extension", "002", "102", "Ordinary", "Mount", "Enable", "8", "41", ""}},
      {1, 0x0002, "102", 1, 0, 9, 0, 0, 0, 8, {"Extension", "002", "102", "", "Mount", "Enable", "8", "41", ""}},
      {2, 0x1003, "", 1, 0, 5, 0, 0, 0, 12345, {"Trunk", "003", "", "Digital", "Mount", "Enable", "12345", "", ""}},
      {2, 0x1003, "", 1, 0, 4, 0, 0, 0, 9, {"Trunk", "003", "", "Analog", "Mount", "Enable", "9", "", ""}},
      {3, 0x3101, "", 1, 0, 0, 0, 0, 0, 10, {"Virtual", "257", "", "", "Mount", "Enable", "10", "", ""}},
  };
  for (const Case &c : cases) {
    VTSP_DLGDEVICE d = Device();
    d.dwDeviceID = c.id;
    d.wPort = c.port;
    strcpy(d.chExtention, c.ext);
    d.chMount = c.mount;
    d.chTAPIservice = c.tapi_off;
    d.chTerminal = c.terminal;
    d.dwPhoneType = c.model;
    d.dwTermBK = c.bk;
    d.dwTermLK = c.lk;
    // Each case checks the whole row, so a rule changed for one column can't alter another
    // unnoticed.
    for (int col = 0; col < UI_COLUMNS; col++)
      EXPECT_EQ(ui_DeviceCell(&b, &d, c.index, col), c.cells[col]) << "index " << c.index << " column " << col;
  }
}

// A device ID is a DWORD: a base TAPI gave near the top of the signed range
// still numbers the phones upwards.
TEST(ConfigDeviceList, PhoneDeviceIdPastTheSignedRangeCountsOn) {
  VTSP_DLGDATA b = Block();
  b.dwExtNum = 2;
  b.lPhoneDeviceIDBase = 0x7FFFFFFF;
  VTSP_DLGDEVICE d = Device();
  EXPECT_EQ(ui_DeviceCell(&b, &d, 0, 7), "2147483647");
  // 0x7FFFFFFF + 1 is 0x80000000; the same bits read as a signed number would show as -2147483648.
  EXPECT_EQ(ui_DeviceCell(&b, &d, 1, 7), "2147483648");
}

TEST(ConfigDeviceList, HeadersAndModelNames) {
  const char *headers[] = {"Type",  "Port",         "Extension",     "Terminal",      "Mount",
                           "TAPI",  "LineDeviceID", "PhoneDeviceID", "AdditionalInfo"};
  // The order is part of the rules: ui_DeviceCell takes the same column numbers, with 2 for the
  // extension and 7 for the phone ID, so headers and cells must move together.
  for (int i = 0; i < UI_COLUMNS; i++) EXPECT_STREQ(G_ui_column_headers[i], headers[i]);
  const char *names[] = {"ModelA", "ModelB", "ModelC", "Value", "Vertical", "Economy", "KT915"};
  // A model is one set bit, from 1 for the first name to 64 for the seventh.
  for (int i = 0; i < 7; i++) EXPECT_STREQ(ui_ModelName(1u << i), names[i]);
  // The value has to match a bit exactly. 3 has the first two bits set yet names neither model,
  // and 128 is the first bit past the table.
  for (DWORD other : {0u, 3u, 128u, 0xFFFFFFFFu}) EXPECT_STREQ(ui_ModelName(other), "---");
}

TEST(ConfigDeviceList, CellsOfAnUnterminatedExtensionStayInTheField) {
  VTSP_DLGDATA b = Block();
  b.dwExtNum = 1;
  VTSP_DLGDEVICE d = Device();
  // Fills all 33 bytes, so nothing ends the text but the field's own width.
  memset(d.chExtention, '5', sizeof d.chExtention);
  EXPECT_EQ(ui_DeviceCell(&b, &d, 0, 2), std::string(33, '5'));
}

// ------------------------------------------------------------ lines

TEST(ConfigLines, KindAndBuiltName) {
  VTSP_DLGDATA b = Block();
  b.dwExtNum = 8;
  // The kind comes from the port against the block's 8 extensions: 1 to 8 are extensions, 9 to
  // 4095 virtual ones, and 0x1001 (4097) and up are trunks. The name is a prefix, the number, a
  // blank and the terminal's word. The blanks stay when a part is missing, so an empty number with
  // no matching word gives "TRUNK" and two blanks. Which words apply depends on the kind: 4 is
  // Analog on a trunk only, and a virtual extension gets no word at all.
  struct Case {
    WORD port;
    BYTE terminal;
    const char *number;
    int kind;
    const char *name;
  } cases[] = {
      {1, 2, "101", UI_LINE_EXTENSION, "EXTENSION 101 Keyset"},
      {8, 1, "108", UI_LINE_EXTENSION, "EXTENSION 108 Ordinary"},
      {2, 3, "102", UI_LINE_EXTENSION, "EXTENSION 102 Wireless"},
      {3, 6, "103", UI_LINE_EXTENSION, "EXTENSION 103 S0-Bus"},
      {4, 4, "104", UI_LINE_EXTENSION, "EXTENSION 104 "},  // a trunk's word on an extension: none
      {9, 2, "900", UI_LINE_VIRTUAL, "Virtual Ext 900 "},
      {4095, 1, "901", UI_LINE_VIRTUAL, "Virtual Ext 901 "},
      {0x1001, 4, "0311", UI_LINE_TRUNK, "TRUNK 0311 Analog"},
      {0x1002, 5, "0312", UI_LINE_TRUNK, "TRUNK 0312 Digital"},
      {0x1003, 2, "", UI_LINE_TRUNK, "TRUNK  "},
      // The rule goes by the port's value: the PBX's virtual-extension
      // ports (kind 3 in the high bits) come out as trunks.
      {0x3001, 0, "950", UI_LINE_TRUNK, "TRUNK 950 "},
  };
  for (const Case &c : cases) {
    VTSP_DLGDEVICE d = Device();
    d.wPort = c.port;
    d.chTerminal = c.terminal;
    // The built name takes chNumber, whereas the device list's extension cell takes chExtention.
    strcpy(d.chNumber, c.number);
    EXPECT_EQ(ui_LineKind(&b, &d), c.kind) << c.port;
    EXPECT_EQ(ui_BuiltLineName(&b, &d), c.name) << c.port;
  }
}

// ------------------------------------------------------------ OK decisions

TEST(ConfigDecisions, ThirdPartyRebootNoticeComparesWithTheOpenedBlock) {
  VTSP_DLGDATA opened = Block();
  strcpy(opened.pbxipaddress, "10.0.0.1");
  opened.pbxport = 33333;
  strcpy(opened.myipaddress, "pc01");
  // A copy by value, so editing it leaves the opened block alone. It is copied afresh before each
  // further edit, so that every expectation rests on a single changed field.
  VTSP_DLGDATA now = opened;
  EXPECT_FALSE(ui_NetworkChanged(&opened, &now));
  now.pbxport = 33334;
  EXPECT_TRUE(ui_NetworkChanged(&opened, &now));
  now = opened;
  strcpy(now.pbxipaddress, "10.0.0.2");
  EXPECT_TRUE(ui_NetworkChanged(&opened, &now));
  now = opened;
  strcpy(now.myipaddress, "pc02");
  EXPECT_TRUE(ui_NetworkChanged(&opened, &now));
  // A first OK that failed on the port has already put the new address in
  // the block; the second OK still sees the change.
  VTSP_DLGDATA work = opened;
  UI_NETINPUT bad = {"10.0.0.9", "", "pc01"};
  EXPECT_EQ(ui_NetworkCheck(&work, &bad), UI_MSG_NO_PORT);
  UI_NETINPUT good = {"10.0.0.9", "33333", "pc01"};
  EXPECT_EQ(ui_NetworkCheck(&work, &good), UI_MSG_NONE);
  EXPECT_TRUE(ui_NetworkChanged(&opened, &work));
}

TEST(ConfigDecisions, FirstPartyOk) {
  // The result asks for a save when any value differs from the opened one. The name is cleared
  // only when the extension number changes or the mode moves to multi, not on the way back to
  // single. Ports are compared as numbers, so "033333" equals 33333 and saves nothing. With
  // neither radio button set, the opened mode is kept, which is how mode 2 survives an OK.
  struct Case {
    const char *what;
    DWORD mode, outlook;  // the block as opened
    bool multi, single, outlook_box;
    const char *ext, *pbx, *port, *my;
    bool save, clear;
    DWORD new_mode, new_outlook;
  } cases[] = {
      {"nothing changed", 0, 1, false, true, true, "101", "10.0.0.1", "33333", "pc01", false, false, 0, 1},
      {"nothing changed, multi", 1, 0, true, false, false, "101", "10.0.0.1", "33333", "pc01", false, false, 1, 0},
      {"single to multi", 0, 1, true, false, false, "101", "10.0.0.1", "33333", "pc01", true, true, 1, 0},
      {"multi to single", 1, 0, false, true, true, "101", "10.0.0.1", "33333", "pc01", true, false, 0, 1},
      {"outlook only", 0, 0, false, true, true, "101", "10.0.0.1", "33333", "pc01", true, false, 0, 1},
      {"outlook off", 0, 1, false, true, false, "101", "10.0.0.1", "33333", "pc01", true, false, 0, 0},
      {"extension", 0, 0, false, true, false, "102", "10.0.0.1", "33333", "pc01", true, true, 0, 0},
      {"port", 0, 0, false, true, false, "101", "10.0.0.1", "33334", "pc01", true, false, 0, 0},
      {"port as a number", 0, 0, false, true, false, "101", "10.0.0.1", "033333", "pc01", false, false, 0, 0},
      {"pbx address", 0, 0, false, true, false, "101", "10.0.0.2", "33333", "pc01", true, false, 0, 0},
      {"own address", 0, 0, false, true, false, "101", "10.0.0.1", "33333", "pc02", true, false, 0, 0},
      {"mode 2, neither radio", 2, 0, false, false, false, "101", "10.0.0.1", "33333", "pc01", false, false, 2, 0},
      {"mode 2, extension", 2, 0, false, false, false, "103", "10.0.0.1", "33333", "pc01", true, true, 2, 0},
      {"mode 2 to multi", 2, 0, true, false, false, "101", "10.0.0.1", "33333", "pc01", true, true, 1, 0},
      {"mode 2 to single", 2, 0, false, true, true, "101", "10.0.0.1", "33333", "pc01", true, false, 0, 1},
  };
  for (const Case &c : cases) {
    VTSP_DLGDATA opened = Block();
    opened.brigeMode = c.mode;
    opened.Outlook = c.outlook;
    strcpy(opened.pbxipaddress, "10.0.0.1");
    opened.pbxport = 33333;
    strcpy(opened.myipaddress, "pc01");
    // Record zero holds the opened extension, 101, against which the typed one is compared.
    VTSP_DLGDEVICE rec0 = Device();
    strcpy(rec0.chNumber, "101");
    UI_FIRSTPARTY_IN in = {c.multi, c.single, c.outlook_box, c.ext, c.pbx, c.port, c.my};
    // Left unset on purpose of the check: the decision must write all four members read below,
    // also when there is nothing to save.
    UI_FIRSTPARTY_OK out;
    ui_FirstPartyDecision(&opened, &rec0, &in, &out);
    EXPECT_EQ(out.save, c.save) << c.what;
    EXPECT_EQ(out.clear_name, c.clear) << c.what;
    EXPECT_EQ(out.line_mode, c.new_mode) << c.what;
    EXPECT_EQ(out.outlook, c.new_outlook) << c.what;
  }
}

TEST(ConfigDecisions, LogLevel) {
  // The box maps to two levels, 127 when ticked and 1 when not. changed compares that level with
  // the current one, so 0 with the box clear still becomes 1 and counts as a change. ask is set
  // only for a change up to 127; going down, as from 127 to 1, asks nothing.
  struct Case {
    DWORD current;
    bool trace;
    DWORD level;
    bool ask, changed;
  } cases[] = {
      {1, true, 127, true, true},    {1, false, 1, false, false}, {127, false, 1, false, true},
      {127, true, 127, false, false}, {0, false, 1, false, true},  {0, true, 127, true, true},
  };
  for (const Case &c : cases) {
    UI_LOGLEVEL_OK out;
    ui_LogLevelDecision(c.current, c.trace, &out);
    EXPECT_EQ(out.level, c.level);
    EXPECT_EQ(out.ask, c.ask) << c.current << c.trace;
    EXPECT_EQ(out.changed, c.changed) << c.current << c.trace;
  }
}

TEST(ConfigDecisions, SecondaryAddressesArePacked) {
  VTSP_DLGDATA b = Block();
  // Three old addresses are put in first, so that the shorter list stored next has something to
  // clear away.
  b.SecondaryNum = 3;
  strcpy(b.SecondaryIPAddr[0], "9.9.9.1");
  strcpy(b.SecondaryIPAddr[1], "9.9.9.2");
  strcpy(b.SecondaryIPAddr[2], "9.9.9.3");
  const char *two_and_five[8] = {"", "10.0.0.2", "", "", "10.0.0.5", "", "", ""};
  // Empty edits are skipped and the rest move up in order: edits 2 and 5 land in slots 0 and 1.
  // The result 0 means that all filled edits were good.
  EXPECT_EQ(ui_PackSecondary(&b, two_and_five), 0);
  EXPECT_EQ(b.SecondaryNum, 2u);
  EXPECT_STREQ(b.SecondaryIPAddr[0], "10.0.0.2");
  EXPECT_STREQ(b.SecondaryIPAddr[1], "10.0.0.5");
  EXPECT_STREQ(b.SecondaryIPAddr[2], "");

  const char *all[8] = {"1.1.1.1", "1.1.1.2", "1.1.1.3", "1.1.1.4", "1.1.1.5", "1.1.1.6", "1.1.1.7", "1.1.1.8"};
  EXPECT_EQ(ui_PackSecondary(&b, all), 0);
  EXPECT_EQ(b.SecondaryNum, 8u);
  EXPECT_STREQ(b.SecondaryIPAddr[7], "1.1.1.8");

  const char *none[8] = {"", "", "", "", "", "", "", ""};
  EXPECT_EQ(ui_PackSecondary(&b, none), 0);
  EXPECT_EQ(b.SecondaryNum, 0u);

  // The position reported is the edit's, whatever the ones before hold; the
  // count is left as it was and nothing is sent.
  b.SecondaryNum = 5;
  const char *bad_third[8] = {"", "", "1.2.3", "4.4.4.4", "", "", "", ""};
  // Positions count from 1 and include empty edits: the bad text is the first one filled in but is
  // reported as 3, so the dialog can find the edit it belongs to.
  EXPECT_EQ(ui_PackSecondary(&b, bad_third), 3);
  EXPECT_EQ(b.SecondaryNum, 5u);
  const char *bad_third_after[8] = {"1.1.1.1", "2.2.2.2", "192.168.100.1000", "", "", "", "", ""};
  EXPECT_EQ(ui_PackSecondary(&b, bad_third_after), 3);
}

// ------------------------------------------------------------ messages

TEST(ConfigTexts, MessagesInBothLanguages) {
  struct Case {
    int msg;
    const char *en, *ja;
  } cases[] = {
      {UI_MSG_BAD_PBXADDR, "PBX IP Address is invalid !", "PBX IPｱﾄﾞﾚｽが不正です。"},
      {UI_MSG_NO_PORT, "Input an TCP Port !", "ﾎﾟｰﾄ番号が入力されていません"},
      {UI_MSG_BAD_PORT, "PBX TCP Port is invalid ! (1 to 65535)", "ﾎﾟｰﾄ番号が不正です。(1～65535)"},
      {UI_MSG_REBOOT, "Please reboot a PC order to reflect the change.",
       "変更した内容を反映させるには再起動が必要です。\nﾊﾟｿｺﾝを再起動してください。"},
      {UI_MSG_HELP_MISSING, "HELP file (C:\\WINDOWS\\system32\\TLV_HELP.chm) is not found.",
       "ヘルプファイル(C:\\WINDOWS\\system32\\TLV_HELP.chm)を開くことができません。"},
      {UI_CAP_HELP_ERROR, "ERROR", "ｴﾗｰ"},
      {UI_CAP_ERROR, "Error", "エラー"},
      {UI_CAP_INPUT_ERROR, "Input Error", "入力エラー"},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(ui_MessageUtf8(c.msg, false), c.en);
    EXPECT_STREQ(ui_MessageUtf8(c.msg, true), c.ja);
  }
  // Goes through every message number from 1 up, so a message added without a text in either
  // language fails here.
  for (int m = 1; m < UI_MSG_COUNT; m++) {
    EXPECT_STRNE(ui_MessageUtf8(m, false), "") << m;
    EXPECT_STRNE(ui_MessageUtf8(m, true), "") << m;
  }
  // A number past the last message gives an empty string, not a null pointer.
  EXPECT_STREQ(ui_MessageUtf8(UI_MSG_COUNT, true), "");
}

TEST(ConfigTexts, ShiftJisUnderCodePage932) {
  // ui_Message returns text in the active code page, so this has to come before the calls. It is
  // set back at the end because the status tests that follow compare with the literals as written
  // in this source.
  plat_SetACP(932);
  // Half-width katakana are one byte each in Shift-JIS, kanji two.
  std::string caption = ui_Message(UI_CAP_HELP_ERROR, true);
  EXPECT_EQ(caption, "\xB4\xD7\xB0");
  std::string input = ui_Message(UI_CAP_INPUT_ERROR, true);
  // All five characters here are full-width, katakana included, so they take two bytes each.
  EXPECT_EQ(input.size(), 10u);
  EXPECT_EQ(ui_Message(UI_MSG_NO_PORT, false), "Input an TCP Port !");
  plat_SetACP(0);
}

// ------------------------------------------------------------ status text

VTSP_DLGDATA StatusBlock() {
  // The fields not set here stay 0, which makes the starting point a connected, English,
  // third-party block; the cases change only what they are about.
  VTSP_DLGDATA b = Block();
  strcpy(b.pbxipaddress, "192.168.0.101");
  strcpy(b.pbxverstr, "2.10");
  strcpy(b.TSPFileVersion, "1.0.0.7");
  strcpy(b.TSPPrivateBuild, "P7");
  strcpy(b.DrvFileVersion, "1.0.0.5");
  strcpy(b.DrvPrivateBuild, "P5");
  strcpy(b.UIFileVersion, "1.0.0.3");
  strcpy(b.UIPrivateBuild, "P3");
  strcpy(b.KeelholdVersion, "1.0.0.1");
  b.dwAhedFor = 2;
  return b;
}

// Must agree with the versions set in StatusBlock. Each line begins with its own line break, so
// the text can be appended directly to what comes before.
const std::string kVersions =
    "\r\nTLV_TSP.TSP  : FileVer=1.0.0.7, PrivateVer=P7"
    "\r\nTLV_COMT.DLL : FileVer=1.0.0.5, PrivateVer=P5"
    "\r\nTLV_TSPUI.DLL: FileVer=1.0.0.3, PrivateVer=P3"
    "\r\nKeelhold.exe : FileVer=1.0.0.1";

TEST(ConfigStatus, Texts) {
  const std::string pbx = "\r\nPBX : MK=NA, VER=2.10, IP=192.168.0.101";
  const std::string third = "\r\n" + pbx + "\r\n" + kVersions;
  // A text is the state's message, the PBX line and the versions. States 1, 2, 5 and 10 give no
  // text at all, not even the versions, and mode 2 keeps the message alone. Advanced mode is shown
  // only when it was asked for and the result is 0; result 5 with value 3 gives "NomalMode(3)".
  // Market 1 has no mode line, even with advanced mode set. A market outside the table, such as -1
  // or 6, blanks the version and address along with the market.
  struct Case {
    const char *what;
    DWORD state;
    BYTE language;
    DWORD mode;
    LONG market;
    DWORD adv, adv_result, adv_value;
    std::string text;
  } cases[] = {
      {"connected, normal", 0, 0, 0, 2, 0, 0, 0, "[Connected to PBX]\r\n NomalMode" + third},
      {"connected, advanced refused", 0, 0, 0, 2, 1, 5, 3, "[Connected to PBX]\r\n NomalMode(3)" + third},
      {"connected, advanced", 0, 0, 0, 2, 1, 0, 3, "[Connected to PBX]\r\n AdvancedMode" + third},
      {"connected, Japan market", 0, 0, 0, 1, 1, 0, 0,
       "[Connected to PBX]  \r\n\r\nPBX : MK=JP, VER=2.10, IP=192.168.0.101\r\n" + kVersions},
      {"connected, Japanese", 0, 1, 0, 2, 0, 0, 0, "[正常]\r\n NomalMode" + third},
      {"unknown extension", 3, 0, 0, 2, 0, 0, 0,
       "[Communication Error]\r\n This extension number doesn't exist.\r\n Please check the extension number." +
           third},
      {"unknown extension, Japanese", 3, 1, 0, 2, 0, 0, 0,
       "[接続ｴﾗｰ]\r\n  実在しない内線番号が指定された。\r\n  内線番号を確認してください。" + third},
      {"in use", 4, 0, 0, 2, 0, 0, 0,
       "[Communication Error]\r\n This extension number has already been used. \r\n Please check the extension "
       "number." +
           third},
      {"in use, Japanese", 4, 1, 0, 2, 0, 0, 0,
       "[接続ｴﾗｰ]\r\n  既にその内線番号を使用しているｸﾗｲｱﾝﾄがいる。\r\n  内線番号を確認してください。" + third},
      {"terminal", 6, 0, 0, 2, 0, 0, 0,
       "[Communication Error]\r\n This terminal type is not supported.Please check the extension number." + third},
      {"terminal, Japanese", 6, 1, 0, 2, 0, 0, 0,
       "[接続ｴﾗｰ]\r\n  制御対象外の端末が指定された。\r\n  内線番号を確認してください。" + third},
      {"adapter", 7, 0, 0, 2, 0, 0, 0,
       "[Communication Error]\r\n PLQ/PLW is connected.Please remove the PLQ/PLW, and reset a PBX." + third},
      {"adapter, Japanese", 7, 1, 0, 2, 0, 0, 0,
       "[接続ｴﾗｰ]\r\n  PLQ/PLWｱﾀﾞﾌﾟﾀが接続されている。\r\n  PLQ/PLWｱﾀﾞﾌﾟﾀを外して、主装置をﾘｾｯﾄしてください。" +
           third},
      {"link", 8, 0, 0, 2, 0, 0, 0,
       "[Communication Error]\r\n Connection Error. \r\n Please check IP address, TCP port number, and LAN cable." +
           third},
      {"link, Japanese", 8, 1, 0, 2, 0, 0, 0,
       "[接続ｴﾗｰ]\r\n  通信ｴﾗｰ。\r\n  LANｹｰﾌﾞﾙの接続、IPｱﾄﾞﾚｽ、TCPﾎﾟｰﾄの設定を確認してください。" + third},
      {"not started", 9, 0, 0, 2, 0, 0, 0,
       "[Not Connected to PBX.]\r\n The telephony driver is not starting.\r\n When the CTI application or Telephony "
       "Service is started,\r\n the telephony driver starts." +
           third},
      {"not started, Japanese", 9, 1, 0, 2, 0, 0, 0,
       "[未接続]\r\n  テレフォニードライバは起動していません。\r\n  CTIアプリケーションもしくはテレフォニーサービスを起動"
       "すると\r\n  テレフォニードライバが起動します。" +
           third},
      {"state 1", 1, 0, 0, 2, 0, 0, 0, ""},
      {"state 2", 2, 1, 0, 2, 0, 0, 0, ""},
      {"state 5", 5, 0, 0, 2, 0, 0, 0, ""},
      {"state 10", 10, 0, 0, 2, 0, 0, 0, ""},
      {"market -1", 8, 0, 0, -1, 0, 0, 0,
       "[Communication Error]\r\n Connection Error. \r\n Please check IP address, TCP port number, and LAN cable."
       "\r\n\r\nPBX : MK=---, VER=---, IP=---\r\n" +
           kVersions},
      {"market 6", 9, 1, 0, 6, 0, 0, 0,
       "[未接続]\r\n  テレフォニードライバは起動していません。\r\n  CTIアプリケーションもしくはテレフォニーサービスを起動"
       "すると\r\n  テレフォニードライバが起動します。\r\n\r\nPBX : MK=---, VER=---, IP=---\r\n" +
           kVersions},
      {"market 5", 0, 0, 0, 5, 0, 0, 0,
       "[Connected to PBX]\r\n NomalMode\r\n\r\nPBX : MK=QXV, VER=2.10, IP=192.168.0.101\r\n" + kVersions},
      {"other operating mode", 0, 0, 2, 2, 0, 0, 0, "[Connected to PBX]\r\n NomalMode"},
      {"other operating mode, error", 8, 0, 2, 2, 0, 0, 0,
       "[Communication Error]\r\n Connection Error. \r\n Please check IP address, TCP port number, and LAN cable."},
  };
  for (const Case &c : cases) {
    VTSP_DLGDATA b = StatusBlock();
    b.dwConnectionState = c.state;
    b.chLanguage = c.language;
    b.tsp_mode = c.mode;
    b.dwAhedFor = c.market;
    b.PhoneAdvancedMode = c.adv;
    b.advmode_result = (LONG)c.adv_result;
    b.advmode_value = c.adv_value;
    // No device record is needed, because none of these modes prints a terminal line.
    EXPECT_EQ(ui_StatusText(&b, NULL), c.text) << c.what;
  }
}

TEST(ConfigStatus, FirstPartyTerminalLine) {
  VTSP_DLGDATA b = StatusBlock();
  b.tsp_mode = 1;
  b.PhoneAdvancedMode = 1;  // no mode line in first-party mode
  VTSP_DLGDEVICE rec0 = Device();
  // 16 is 1 << 4, the fifth model name. BK is padded to two digits and LK to three.
  rec0.dwPhoneType = 16;
  rec0.dwTermBK = 2;
  rec0.dwTermLK = 24;
  const std::string pbx = "\r\nPBX : MK=NA, VER=2.10, IP=192.168.0.101";
  EXPECT_EQ(ui_StatusText(&b, &rec0),
            "[Connected to PBX] \r\n" + pbx + "\r\nTEL : TT=Vertical, BK=02, LK=024\r\n" + kVersions);
  // Two bits set match no model, so only the name turns to dashes; BK and LK are still shown.
  rec0.dwPhoneType = 3;
  EXPECT_EQ(ui_StatusText(&b, &rec0),
            "[Connected to PBX] \r\n" + pbx + "\r\nTEL : TT=---, BK=02, LK=024\r\n" + kVersions);
  // Without a connection the record is not used: all three terminal values become dashes, while
  // the PBX line stays as it was.
  b.dwConnectionState = 8;
  EXPECT_EQ(ui_StatusText(&b, &rec0),
            "[Communication Error]\r\n Connection Error. \r\n Please check IP address, TCP port number, and LAN "
            "cable.\r\n" +
                pbx + "\r\nTEL : TT=---, BK=---, LK=---\r\n" + kVersions);
}

TEST(ConfigStatus, UnterminatedFieldsAndFormatCharactersInTheBlock) {
  VTSP_DLGDATA b = StatusBlock();
  memset(b.pbxverstr, '9', sizeof b.pbxverstr);
  memset(b.TSPFileVersion, 'F', sizeof b.TSPFileVersion);
  memset(b.KeelholdVersion, 'K', sizeof b.KeelholdVersion);
  // Text from the block may only be an argument to formatting, never the format itself. Taken as a
  // format, each %s would read an argument that isn't there and %n would write through one.
  strcpy(b.pbxipaddress, "%s%n%s");
  b.dwConnectionState = 9;
  std::string text = ui_StatusText(&b, NULL);
  EXPECT_NE(text.find("VER=99999, IP=%s%n%s"), std::string::npos);
  // The field is 20 bytes wide, and the separator has to follow the twentieth F directly; reading
  // further would pull in bytes of a neighbouring field.
  EXPECT_NE(text.find("TLV_TSP.TSP  : FileVer=" + std::string(20, 'F') + ", PrivateVer=P7"), std::string::npos);
  EXPECT_NE(text.find("Keelhold.exe : FileVer=" + std::string(23, 'K')), std::string::npos);
  EXPECT_EQ(ui_VersionText(&b), std::string(20, 'F'));
}

TEST(ConfigStatus, ShiftJisUnderCodePage932) {
  plat_SetACP(932);
  VTSP_DLGDATA b = StatusBlock();
  b.chLanguage = 1;
  b.dwConnectionState = 0;
  std::string text = ui_StatusText(&b, NULL);
  // "[正常]" is two kanji of two bytes each in Shift-JIS.
  EXPECT_EQ(text.substr(0, 6), "[\x90\xB3\x8F\xED]");
  // Six bytes are the bracketed word: two brackets and four bytes of kanji. The rest is plain
  // ASCII, the same in both encodings, so it can be compared with kVersions as it is.
  EXPECT_EQ(text.substr(6), "\r\n NomalMode\r\n\r\nPBX : MK=NA, VER=2.10, IP=192.168.0.101\r\n" + kVersions);
  plat_SetACP(0);
}

}  // namespace
