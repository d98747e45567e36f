// The rules of the configuration dialogs (see config_rules.h).
#include "config_rules.h"

#include <win32/text.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// ------------------------------------------------------------ the block

#define UI_NOLINES_PROVIDER 71280
// Block sizes in bytes for counts without lines; a line request gets by with a far smaller block
// than a provider request.
#define UI_NOLINES_LINE 1656
// The offset allows for the fixed part and one device record, whatever the number of lines.
#define UI_MONITOR_OFFSET (VTSP_DLGDATA_FIXED + sizeof(VTSP_DLGDEVICE))
// No block is made larger than this: a count this high is not a PBX's.
#define UI_DLGDATA_MAX (64UL * 1024 * 1024)

// The line count decides first: with 0 lines the fixed sizes apply even if extensions are counted,
// and with lines but no extensions the size is worked out for one extension. A result of 0 means
// too large, which ui_NewBlock treats as no block.
DWORD ui_DlgDataSize(const UI_DLGCOUNTS *counts, DWORD object_type) {
  // Held in 64 bits so that it is compared with the maximum before it is narrowed to a DWORD.
  ULONGLONG need;
  if (counts->dwLines > 0 && counts->dwExt > 0)
    need = VTSP_DlgDataNeed(counts->dwLines, counts->dwExt);
  else if (counts->dwLines > 0)
    need = VTSP_DlgDataNeed(counts->dwLines, 1);
  else
    need = object_type == VTSP_DLGOBJ_PROVIDER ? UI_NOLINES_PROVIDER : UI_NOLINES_LINE;
  return need > UI_DLGDATA_MAX ? 0 : (DWORD)need;
}

// Pointers that come back in a reply need not be valid for this block, so both are worked out
// again from its own start. Call it after each read that fills the block and before LineInfo or
// Monitor is used.
void ui_DlgRestoreAddresses(VTSP_DLGDATA *blk) {
  BYTE *base = (BYTE *)blk;
  blk->LineInfo = (VTSP_DLGDEVICE *)(base + VTSP_DLGDATA_FIXED);
  blk->Monitor = (VTSP_DLGMONITOR *)(base + UI_MONITOR_OFFSET);
}

DWORD ui_DlgDeviceCount(const VTSP_DLGDATA *blk, DWORD size) {
  // Without this check the unsigned subtraction below would wrap for a small block and yield a
  // huge room.
  if (size <= VTSP_DLGDATA_FIXED) return 0;
  // The division rounds down, so a record that fits only in part is not counted. With room for 3
  // records and 2 + 1 + 1 lines the result is 3.
  DWORD room = (size - VTSP_DLGDATA_FIXED) / (DWORD)sizeof(VTSP_DLGDEVICE);
  // One record a line the provider has; the saved line device count is what
  // the last enumeration that reached the PBX wrote, stale or 0 when the
  // lines came later.
  ULONGLONG lines = blk->tsp_mode == VTSP_MODE_1STPARTY
                        ? 1
                        : (ULONGLONG)blk->dwExtNum + blk->dwTrkNum + blk->dwVextNum;
  return lines < room ? (DWORD)lines : room;
}

// A field that is filled to its width has no terminating zero, so the search stops at the width:
// with width 4, "ab" and a zero give "ab", while "abcd" gives all four characters.
std::string ui_Field(const char *field, size_t width) {
  const void *nul = memchr(field, '\0', width);
  return std::string(field, nul ? (const char *)nul - field : width);
}

// Supplies the default name for display and leaves the block as it is.
std::string ui_SwitchName(const VTSP_DLGDATA *blk) {
  std::string name = UI_FIELD(blk->SwitchName);
  return name.empty() ? "Varnok Quelvary" : name;
}

// ------------------------------------------------------------ texts

std::string ui_Acp(const char *utf8) {
  // With UTF-8 as the ANSI code page the text already has the right form.
  if (GetACP() == CP_UTF8) return utf8;
  // The length -1 makes both conversions count the terminating zero. In code page 932, two kanji
  // are 6 bytes of UTF-8, then 3 wide characters, then 5 bytes, zeros included in the last two.
  int wide = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, NULL, 0);
  if (wide <= 0) return utf8;
  std::vector<WCHAR> w((size_t)wide);
  MultiByteToWideChar(CP_UTF8, 0, utf8, -1, w.data(), wide);
  int bytes = WideCharToMultiByte(CP_ACP, 0, w.data(), -1, NULL, 0, NULL, NULL);
  // If a conversion fails, the UTF-8 text is returned unchanged, so a message may look garbled but
  // does not vanish.
  if (bytes <= 0) return utf8;
  std::vector<char> a((size_t)bytes);
  WideCharToMultiByte(CP_ACP, 0, w.data(), -1, a.data(), bytes, NULL, NULL);
  return std::string(a.data());
}

namespace {

// Both texts are UTF-8 and pass through ui_Acp before they reach a window.
struct MessagePair {
  const char *english;
  const char *japanese;
};

// The message number is the index, so the rows must keep the order of the UI_MSG_ and UI_CAP_
// constants; the names in front are comments that the compiler does not check. A row left out at
// the end would leave null pointers.
const MessagePair kMessages[UI_MSG_COUNT] = {
    /* UI_MSG_NONE */ {"", ""},
    /* UI_MSG_BAD_PBXADDR */ {"PBX IP Address is invalid !", "PBX IPｱﾄﾞﾚｽが不正です。"},
    /* UI_MSG_NO_PORT */ {"Input an TCP Port !", "ﾎﾟｰﾄ番号が入力されていません"},
    /* UI_MSG_BAD_PORT */ {"PBX TCP Port is invalid ! (1 to 65535)", "ﾎﾟｰﾄ番号が不正です。(1～65535)"},
    /* UI_MSG_NO_MYADDR */ {"Input an IP address or a host name !", "PC ﾎｽﾄ名 / IPｱﾄﾞﾚｽが入力されていません。"},
    /* UI_MSG_LONG_MYADDR */ {"Host name or IP address is invalid digit !", "PC ﾎｽﾄ名 / IPｱﾄﾞﾚｽの桁数が不正です。"},
    /* UI_MSG_REGISTRY */ {"Fail in updating registry !", "ﾚｼﾞｽﾄﾘの更新に失敗しました。"},
    /* UI_MSG_NO_EXTENSION */ {"Please Input an Extension number !", "内線番号が入力されていません。"},
    /* UI_MSG_BAD_EXTENSION */ {"Extension number is Invalid !", "内線番号が不正です。"},
    /* UI_MSG_REBOOT */
    {"Please reboot a PC order to reflect the change.",
     "変更した内容を反映させるには再起動が必要です。\nﾊﾟｿｺﾝを再起動してください。"},
    /* UI_MSG_SAVE_ASK */ {"Save the change?", "設定内容を保存します。よろしいですか？"},
    /* UI_MSG_TRACE_ASK */
    {"Please keep in mind that by change into a Trace Mode your HDD space may became full.",
     "ﾄﾚｰｽﾓｰﾄﾞに変更するとﾃﾞｨｽｸ容量を圧迫する可能性があります。\n本当に設定を変更してもよろしいですか?"},
    /* UI_MSG_BAD_SECONDARY */ {"IP Address(%d) is invalid !", "IPｱﾄﾞﾚｽ(%d)が不正です。"},
    /* UI_MSG_NO_LINENAME */
    {"Because a line name isn't input,\r\nit returns to the previous name.",
     "回線名称が入力されていないので\r\n以前の名称に戻します"},
    /* UI_MSG_HELP_MISSING */
    {"HELP file (C:\\WINDOWS\\system32\\TLV_HELP.chm) is not found.",
     "ヘルプファイル(C:\\WINDOWS\\system32\\TLV_HELP.chm)を開くことができません。"},
    /* UI_CAP_INPUT_ERROR */ {"Input Error", "入力エラー"},
    /* UI_CAP_UPDATE */ {"Checking for New Update", "更新確認"},
    /* UI_CAP_ERROR */ {"Error", "エラー"},
    /* UI_CAP_LINENAME_ERROR */ {"The input error", "入力ｴﾗｰ"},
    /* UI_CAP_HELP_ERROR */ {"ERROR", "ｴﾗｰ"},
};

}  // namespace

const char *ui_MessageUtf8(int msg, bool japanese) {
  // A number outside the table gives an empty text, never NULL, so that ui_Acp can use the result
  // without a check.
  if (msg < 0 || msg >= UI_MSG_COUNT) return "";
  return japanese ? kMessages[msg].japanese : kMessages[msg].english;
}

std::string ui_Message(int msg, bool japanese) { return ui_Acp(ui_MessageUtf8(msg, japanese)); }

// ------------------------------------------------------------ checks

bool ui_IsIPv4(const char *text) {
  const char *p = text;
  for (int group = 0; group < 4; group++) {
    if (group > 0) {
      if (*p != '.') return false;
      p++;
    }
    int digits = 0, value = 0;
    while (*p >= '0' && *p <= '9') {
      // Stopping at the fourth digit keeps value at 999 or less, and bounds an accepted text to 15
      // characters.
      if (++digits > 3) return false;
      value = value * 10 + (*p - '0');
      p++;
    }
    if (digits == 0 || value > 255) return false;
  }
  return *p == '\0';
}

int ui_CheckExtension(const char *text) {
  size_t n = strlen(text);
  if (n == 0) return UI_EXT_EMPTY;
  // At most 8 characters are allowed, so "12345678" passes and a ninth digit makes the number
  // invalid.
  if (n >= 9) return UI_EXT_INVALID;
  for (size_t i = 0; i < n; i++) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || c == '*' || c == '#')) return UI_EXT_INVALID;
  }
  return UI_EXT_OK;
}

namespace {

// Clears the whole field first, so no bytes of a longer old text remain, then cuts the new text to
// leave room for a zero: 20 characters in a 16-byte field keep 15. The width must be at least 1.
void ui_Store(char *field, size_t width, const char *text) {
  memset(field, 0, width);
  size_t n = strlen(text);
  if (n >= width) n = width - 1;
  memcpy(field, text, n);
}

}  // namespace

// Returns the first problem found, in the order PBX address, port, own address, or UI_MSG_NONE.
// Fields are stored as the checks go along, so after an error the block is already partly changed:
// a bad PBX address leaves that field empty, and a bad port leaves the new address in place.
int ui_NetworkCheck(VTSP_DLGDATA *blk, const UI_NETINPUT *in) {
  blk->MakeCallDlg = 0;
  memset(blk->pbxipaddress, 0, sizeof blk->pbxipaddress);
  // A valid address is at most 15 characters, so the 16-byte field holds
  // every text that passes.
  if (!ui_IsIPv4(in->pbxaddr)) return UI_MSG_BAD_PBXADDR;
  ui_Store(blk->pbxipaddress, sizeof blk->pbxipaddress, in->pbxaddr);
  if (in->port[0] == '\0') return UI_MSG_NO_PORT;
  // The provider takes decimal digits only, 1 to 65535: anything else would
  // be saved as a number it refuses at its start.
  unsigned long port = 0;
  for (const char *c = in->port; *c; ++c) {
    if (*c < '0' || *c > '9') return UI_MSG_BAD_PORT;
    port = port * 10 + static_cast<unsigned long>(*c - '0');
    // Checked after each digit, so port never exceeds 655359 and cannot overflow however long the
    // text is. "65536" fails at its last digit; "00080" passes as 80.
    if (port > 65535) return UI_MSG_BAD_PORT;
  }
  // Catches "0" and "000", which pass the digit loop.
  if (port == 0) return UI_MSG_BAD_PORT;
  blk->pbxport = (DWORD)port;
  size_t mylen = strlen(in->myaddr);
  if (mylen == 0) return UI_MSG_NO_MYADDR;
  if (mylen > 32) return UI_MSG_LONG_MYADDR;
  ui_Store(blk->myipaddress, sizeof blk->myipaddress, in->myaddr);
  return UI_MSG_NONE;
}

// Translates the result of the check into a message number. The record is written after the check
// has passed, so a rejected number leaves the old one in place.
int ui_ExtensionCheck(VTSP_DLGDEVICE *rec0, const char *ext) {
  switch (ui_CheckExtension(ext)) {
    case UI_EXT_EMPTY: return UI_MSG_NO_EXTENSION;
    case UI_EXT_INVALID: return UI_MSG_BAD_EXTENSION;
  }
  ui_Store(rec0->chNumber, sizeof rec0->chNumber, ext);
  return UI_MSG_NONE;
}

// ------------------------------------------------------------ device list

const char *const G_ui_column_headers[UI_COLUMNS] = {"Type",         "Port",          "Extension",
                                                      "Terminal",     "Mount",         "TAPI",
                                                      "LineDeviceID", "PhoneDeviceID", "AdditionalInfo"};

// Matches one bit at a time: 0 or a combination such as 3 gives the dashes.
const char *ui_ModelName(DWORD bit) {
  switch (bit) {
    case 1: return "ModelA";
    case 2: return "ModelB";
    case 4: return "ModelC";
    case 8: return "Value";
    case 16: return "Vertical";
    case 32: return "Economy";
    case 64: return "KT915";
  }
  return "---";
}

namespace {

// Declared apart from its definition because GCC takes the attribute on a declaration; it lets the
// compiler check the arguments against the format.
std::string ui_Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string ui_Format(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  // The first vsnprintf, which measures, uses up its argument list, so the second one needs a copy
  // of its own.
  va_copy(ap2, ap);
  int n = vsnprintf(NULL, 0, format, ap);
  va_end(ap);
  std::string out;
  // An error or an empty result yields an empty string. The buffer has one byte more for the zero,
  // which is left out of the result.
  if (n > 0) {
    std::vector<char> buf((size_t)n + 1);
    vsnprintf(buf.data(), buf.size(), format, ap2);
    out.assign(buf.data(), (size_t)n);
  }
  va_end(ap2);
  return out;
}

// An unknown code gives an empty word, so the caller's text just has nothing in that place.
const char *ui_TerminalWord(BYTE terminal) {
  switch (terminal) {
    case 1: return "Ordinary";
    case 2: return "Keyset";
    case 3: return "Wireless";
    case 4: return "Analog";
    case 5: return "Digital";
    case 6: return "S0-Bus";
  }
  return "";
}

}  // namespace

// The kind of line follows from the position in the list: extensions first, then trunks, then
// virtual ones. With 8 extensions and 4 trunks, index 7 is an extension, 8 to 11 are trunks and 12
// is virtual. An unknown column gives an empty cell.
std::string ui_DeviceCell(const VTSP_DLGDATA *blk, const VTSP_DLGDEVICE *dev, DWORD index, int column) {
  bool extension = index < blk->dwExtNum;
  bool mounted = dev->chMount != 0;
  switch (column) {
    case 0:
      if (extension) return "Extension";
      // The sum is made in 64 bits so that large counts cannot wrap and turn a trunk into a
      // virtual line.
      return (ULONGLONG)index < (ULONGLONG)blk->dwExtNum + blk->dwTrkNum ? "Trunk" : "Virtual";
    // Shows the low 12 bits of the port, so 4097 appears as 001.
    case 1: return ui_Format("%03d", dev->wPort & 0x0FFF);
    case 2: return UI_FIELD(dev->chExtention);
    case 3:
      if (mounted) return ui_TerminalWord(dev->chTerminal);
      // An S0-Bus is named even when it is not mounted; other terminals then stay blank.
      return dev->chTerminal == 6 ? "S0-Bus" : "";
    case 4: return mounted ? "Mount" : "";
    case 5:
      // This comes before the mount test, so an S0-Bus shows Disable whether mounted or not. For
      // the others a service value of 0 means Enable, and any other value leaves the cell blank.
      if (dev->chTerminal == 6) return "Disable";
      return mounted && dev->chTAPIservice == 0 ? "Enable" : "";
    // Printed as a signed number, so an ID with all bits set shows as -1.
    case 6: return ui_Format("%d", (int)dev->dwDeviceID);
    // Device IDs are DWORDs: the sum wraps as TAPI's own numbering would,
    // where a signed sum near the top of the range would be undefined.
    case 7: return extension ? ui_Format("%u", (unsigned)((DWORD)blk->lPhoneDeviceIDBase + index)) : "";
    case 8:
      // The details apply to mounted extensions: type and both key counts for terminal 2, LK alone
      // for terminal 3, nothing for the rest.
      if (!extension || !mounted) return "";
      if (dev->chTerminal == 2)
        return ui_Format("TEL: TT=%s, BK=%02d, LK=%03d", ui_ModelName(dev->dwPhoneType), (int)dev->dwTermBK,
                         (int)dev->dwTermLK);
      if (dev->chTerminal == 3) return ui_Format("LK=%03d", (int)dev->dwTermLK);
      return "";
  }
  return "";
}

// ------------------------------------------------------------ lines

int ui_LineKind(const VTSP_DLGDATA *blk, const VTSP_DLGDEVICE *dev) {
  // Goes by the port number, not by the list position that ui_DeviceCell uses. With 8 extensions,
  // port 8 is an extension, 9 is virtual and 4097 a trunk. The order of the tests matters, as the
  // second one would also accept the extension ports.
  if (dev->wPort <= blk->dwExtNum) return UI_LINE_EXTENSION;
  if (dev->wPort < 4096) return UI_LINE_VIRTUAL;
  return UI_LINE_TRUNK;
}

std::string ui_BuiltLineName(const VTSP_DLGDATA *blk, const VTSP_DLGDEVICE *dev) {
  int kind = ui_LineKind(blk, dev);
  const char *word = kind == UI_LINE_EXTENSION ? "EXTENSION" : kind == UI_LINE_TRUNK ? "TRUNK" : "Virtual Ext";
  const char *terminal = "";
  if (kind == UI_LINE_EXTENSION) {
    // Analog and Digital are named for trunks, the other words for extensions. A terminal outside
    // its group leaves the word empty, and the name then ends in a blank, as it does for every
    // virtual line.
    if (dev->chTerminal == 1 || dev->chTerminal == 2 || dev->chTerminal == 3 || dev->chTerminal == 6)
      terminal = ui_TerminalWord(dev->chTerminal);
  } else if (kind == UI_LINE_TRUNK) {
    if (dev->chTerminal == 4 || dev->chTerminal == 5) terminal = ui_TerminalWord(dev->chTerminal);
  }
  return ui_Format("%s %s %s", word, UI_FIELD(dev->chNumber).c_str(), terminal);
}

// ------------------------------------------------------------ OK decisions

bool ui_NetworkChanged(const VTSP_DLGDATA *opened, const VTSP_DLGDATA *now) {
  // Compares the texts up to their zero, so leftover bytes behind it do not count as a change.
  return UI_FIELD(opened->pbxipaddress) != UI_FIELD(now->pbxipaddress) ||
         UI_FIELD(opened->myipaddress) != UI_FIELD(now->myipaddress) || opened->pbxport != now->pbxport;
}

void ui_FirstPartyDecision(const VTSP_DLGDATA *opened, const VTSP_DLGDEVICE *rec0, const UI_FIRSTPARTY_IN *in,
                           UI_FIRSTPARTY_OK *out) {
  // The first rule that applies decides: a switch to multi, a switch to single, a changed Outlook
  // setting, a changed extension, and last no change at all. The values set here are the answer
  // when no rule replaces them: save, and keep the mode and Outlook setting from opening.
  out->save = true;
  out->clear_name = false;
  out->line_mode = opened->brigeMode;
  out->outlook = opened->Outlook;
  if (in->multi && opened->brigeMode != 1) {
    // A switch to multi drops the stored name and turns the Outlook setting off, whatever its box
    // says.
    out->clear_name = true;
    out->line_mode = 1;
    out->outlook = 0;
    return;
  }
  if (in->single) {
    if (opened->brigeMode != 0) {
      out->line_mode = 0;
      out->outlook = in->outlook ? 1 : 0;
      return;
    }
    if ((in->outlook ? 1u : 0u) != opened->Outlook) {
      out->outlook = in->outlook ? 1 : 0;
      return;
    }
  }
  if (UI_FIELD(rec0->chNumber) != in->ext) {
    out->clear_name = true;
    return;
  }
  // Ports are compared as numbers, so "08080" equals 8080. Saving is skipped when both addresses
  // and the port are as they were at opening.
  if (UI_FIELD(opened->pbxipaddress) == in->pbxaddr && (DWORD)strtoul(in->port, NULL, 10) == opened->pbxport &&
      UI_FIELD(opened->myipaddress) == in->myaddr)
    out->save = false;
}

void ui_LogLevelDecision(DWORD current, bool trace_checked, UI_LOGLEVEL_OK *out) {
  // The checkbox knows two levels, so any other current level counts as a change: 3 with the box
  // clear becomes 1.
  out->level = trace_checked ? 127 : 1;
  out->changed = out->level != current;
  // The question comes up when tracing is being turned on, not when it is turned off or was
  // already on.
  out->ask = out->changed && out->level == 127;
}

// Closes gaps between the entries: an address, a blank and another address fill slots 0 and 1 and
// give a count of 2. The result is 0, or the position of the first invalid text counted from 1, as
// a message for the user would number it.
int ui_PackSecondary(VTSP_DLGDATA *blk, const char *const texts[VTSP_DLGSECONDARY_MAX]) {
  DWORD count = 0;
  for (int position = 1; position <= VTSP_DLGSECONDARY_MAX; position++) {
    // count grows by at most one in each pass, so it stays below the position and inside the
    // array. Slots further on may keep old text, so readers must go by SecondaryNum.
    memset(blk->SecondaryIPAddr[count], 0, VTSP_DLGSECONDARY_SIZE);
    const char *text = texts[position - 1];
    if (text[0] == '\0') continue;
    // SecondaryNum is not updated on this path, though slots filled so far already hold new text.
    if (!ui_IsIPv4(text)) return position;
    ui_Store(blk->SecondaryIPAddr[count], VTSP_DLGSECONDARY_SIZE, text);
    count++;
  }
  blk->SecondaryNum = count;
  return 0;
}

// ------------------------------------------------------------ status

std::string ui_VersionText(const VTSP_DLGDATA *blk) { return UI_FIELD(blk->TSPFileVersion); }

namespace {

// Indexed by dwAhedFor, so the order is part of its meaning.
const char *const kMarkets[] = {"OLD", "JP", "NA", "GE", "WZN", "QXV"};

// Each text holds one %s, which ui_Fill replaces with the version details.
struct StatusPair {
  DWORD state;
  const char *english;
  const char *japanese;
};

// Searched by state, so the rows may stand in any order; a state without a row gives an empty
// status text.
const StatusPair kStatus[] = {
    {3,
     "[Communication Error]\r\n This extension number doesn't exist.\r\n Please check the extension number.%s",
     "[接続ｴﾗｰ]\r\n  実在しない内線番号が指定された。\r\n  内線番号を確認してください。%s"},
    {4,
     "[Communication Error]\r\n This extension number has already been used. \r\n Please check the extension "
     "number.%s",
     "[接続ｴﾗｰ]\r\n  既にその内線番号を使用しているｸﾗｲｱﾝﾄがいる。\r\n  内線番号を確認してください。%s"},
    {6, "[Communication Error]\r\n This terminal type is not supported.Please check the extension number.%s",
     "[接続ｴﾗｰ]\r\n  制御対象外の端末が指定された。\r\n  内線番号を確認してください。%s"},
    {7, "[Communication Error]\r\n PLQ/PLW is connected.Please remove the PLQ/PLW, and reset a PBX.%s",
     "[接続ｴﾗｰ]\r\n  PLQ/PLWｱﾀﾞﾌﾟﾀが接続されている。\r\n  PLQ/PLWｱﾀﾞﾌﾟﾀを外して、主装置をﾘｾｯﾄしてください。%s"},
    {8,
     "[Communication Error]\r\n Connection Error. \r\n Please check IP address, TCP port number, and LAN cable.%s",
     "[接続ｴﾗｰ]\r\n  通信ｴﾗｰ。\r\n  LANｹｰﾌﾞﾙの接続、IPｱﾄﾞﾚｽ、TCPﾎﾟｰﾄの設定を確認してください。%s"},
    {9,
     "[Not Connected to PBX.]\r\n The telephony driver is not starting.\r\n When the CTI application or Telephony "
     "Service is started,\r\n the telephony driver starts.%s",
     "[未接続]\r\n  テレフォニードライバは起動していません。\r\n  CTIアプリケーションもしくはテレフォニーサービスを起動"
     "すると\r\n  テレフォニードライバが起動します。%s"},
};

std::string ui_PbxLine(const VTSP_DLGDATA *blk) {
  LONG market = blk->dwAhedFor;
  // The number is signed and comes from the block, so both ends are tested before it is used as an
  // index. Outside the table the version and address are shown as dashes too.
  if (market < 0 || market >= (LONG)(sizeof kMarkets / sizeof kMarkets[0]))
    return "\r\nPBX : MK=---, VER=---, IP=---";
  return ui_Format("\r\nPBX : MK=%s, VER=%s, IP=%s", kMarkets[market], UI_FIELD(blk->pbxverstr).c_str(),
                   UI_FIELD(blk->pbxipaddress).c_str());
}

std::string ui_TerminalLine(const VTSP_DLGDATA *blk, const VTSP_DLGDEVICE *rec0) {
  // The terminal's values are shown in state 0, the connected one; in any other state, or without
  // a record, dashes take their place.
  if (blk->dwConnectionState != 0 || rec0 == NULL) return "\r\nTEL : TT=---, BK=---, LK=---";
  return ui_Format("\r\nTEL : TT=%s, BK=%02d, LK=%03d", ui_ModelName(rec0->dwPhoneType), (int)rec0->dwTermBK,
                   (int)rec0->dwTermLK);
}

// Each line brings its own line break in front, so the parts can be joined without separators.
std::string ui_VersionLines(const VTSP_DLGDATA *blk) {
  return ui_Format("\r\nTLV_TSP.TSP  : FileVer=%s, PrivateVer=%s", UI_FIELD(blk->TSPFileVersion).c_str(),
                   UI_FIELD(blk->TSPPrivateBuild).c_str()) +
         ui_Format("\r\nTLV_COMT.DLL : FileVer=%s, PrivateVer=%s", UI_FIELD(blk->DrvFileVersion).c_str(),
                   UI_FIELD(blk->DrvPrivateBuild).c_str()) +
         ui_Format("\r\nTLV_TSPUI.DLL: FileVer=%s, PrivateVer=%s", UI_FIELD(blk->UIFileVersion).c_str(),
                   UI_FIELD(blk->UIPrivateBuild).c_str()) +
         ui_Format("\r\nKeelhold.exe : FileVer=%s", UI_FIELD(blk->KeelholdVersion).c_str());
}

std::string ui_ModeLine(const VTSP_DLGDATA *blk) {
  // For market 1 and for first-party mode the mode is not shown; a single blank fills the place in
  // the status text.
  if (blk->dwAhedFor == 1 || blk->tsp_mode == 1) return " ";
  if (blk->PhoneAdvancedMode == 0) return "\r\n NomalMode";
  // The advanced mode was asked for but has a nonzero result, so the normal mode is shown together
  // with the value.
  if (blk->advmode_result != 0) return ui_Format("\r\n NomalMode(%d)", (int)blk->advmode_value);
  return "\r\n AdvancedMode";
}

// Fills the one "%s" of a status text (or three for state 0) without
// letting the block's fields act as a format.
std::string ui_Fill(const std::string &format, const std::string *fields, int count) {
  // One pass over the format: inserted text is not scanned again, so a field containing "%s" or
  // "%d" appears as it is. Once the fields are used up, a further "%s" stays in the text. Going
  // byte by byte also works in code page 932, where the percent sign is never the second byte of a
  // character.
  std::string out;
  int used = 0;
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && used < count) {
      out += fields[used++];
      i++;
    } else {
      out += format[i];
    }
  }
  return out;
}

}  // namespace

std::string ui_StatusText(const VTSP_DLGDATA *blk, const VTSP_DLGDEVICE *rec0) {
  // Stays empty for a mode other than 0 or 1. Elsewhere the extra line break in front of a part
  // that starts with its own makes a blank line.
  std::string info;
  if (blk->tsp_mode == 0)
    info = "\r\n" + ui_PbxLine(blk) + "\r\n" + ui_VersionLines(blk);
  else if (blk->tsp_mode == 1)
    info = "\r\n" + ui_PbxLine(blk) + ui_TerminalLine(blk, rec0) + "\r\n" + ui_VersionLines(blk);
  bool japanese = ui_Japanese(blk);
  if (blk->dwConnectionState == 0) {
    // The three fields follow the order of the %s marks: mode, a blank for market 1, then the
    // details. The fixed text is converted before filling, so the fields go in with their bytes
    // unchanged.
    std::string fields[3] = {ui_ModeLine(blk), blk->dwAhedFor == 1 ? " " : "", info};
    return ui_Fill(ui_Acp(japanese ? "[正常]%s%s%s" : "[Connected to PBX]%s%s%s"), fields, 3);
  }
  for (const StatusPair &s : kStatus)
    if (s.state == blk->dwConnectionState) return ui_Fill(ui_Acp(japanese ? s.japanese : s.english), &info, 1);
  return "";
}
