// The rules of the configuration dialogs, kept apart from the windows so
// that each can be checked on its own: the block's size and addresses, the
// address and extension-number checks, the device list's texts, the built
// line name and kind, the OK decisions and the status text.
//
// Texts are written here in UTF-8 and handed to the dialogs in the
// process's ANSI code page (Shift-JIS under code page 932), so byte limits
// count the bytes a Windows program would see.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

#include "vtsp_dlgdata.h"

// ------------------------------------------------------------ the block

// The size query's answer.
typedef struct _UI_DLGCOUNTS {
  DWORD dwLines;
  DWORD dwExt;
  DWORD dwTrk;
  DWORD dwVext;
} UI_DLGCOUNTS;

// Bytes of the block for these counts under object type 1 or 3; 0 when the
// counts ask for more than a block may take.
DWORD ui_DlgDataSize(const UI_DLGCOUNTS *counts, DWORD object_type);
// The block's own addresses: the device records right after the fixed part,
// the monitor records after one device record.
void ui_DlgRestoreAddresses(VTSP_DLGDATA *blk);
// How many device records the block really holds: one a line of the
// provider (the own line alone in first-party mode), cut to what fits in
// size bytes.
DWORD ui_DlgDeviceCount(const VTSP_DLGDATA *blk, DWORD size);
// A text field of the block, read no further than its width.
std::string ui_Field(const char *field, size_t width);
#define UI_FIELD(f) ui_Field((f), sizeof(f))
// The switch name for titles: "Varnok Quelvary" when the block has none.
std::string ui_SwitchName(const VTSP_DLGDATA *blk);

// ------------------------------------------------------------ texts

// UTF-8 text in the process's ANSI code page.
std::string ui_Acp(const char *utf8);
// Language of the block: 1 Japanese, anything else English.
inline bool ui_Japanese(const VTSP_DLGDATA *blk) { return blk->chLanguage == 1; }

// Message texts of the configuration dialogs.
enum UI_MSG {
  UI_MSG_NONE = 0,
  UI_MSG_BAD_PBXADDR,       // "PBX IP Address is invalid !"
  UI_MSG_NO_PORT,           // "Input an TCP Port !"
  UI_MSG_BAD_PORT,          // "PBX TCP Port is invalid ! (1 to 65535)"
  UI_MSG_NO_MYADDR,         // "Input an IP address or a host name !"
  UI_MSG_LONG_MYADDR,       // "Host name or IP address is invalid digit !"
  UI_MSG_REGISTRY,          // "Fail in updating registry !"
  UI_MSG_NO_EXTENSION,      // "Please Input an Extension number !"
  UI_MSG_BAD_EXTENSION,     // "Extension number is Invalid !"
  UI_MSG_REBOOT,            // "Please reboot a PC order to reflect the change."
  UI_MSG_SAVE_ASK,          // "Save the change?"
  UI_MSG_TRACE_ASK,         // trace-mode warning
  UI_MSG_BAD_SECONDARY,     // "IP Address(%d) is invalid !"
  UI_MSG_NO_LINENAME,       // "Because a line name isn't input, ..."
  UI_MSG_HELP_MISSING,      // help file not found
  UI_CAP_INPUT_ERROR,       // "Input Error"
  UI_CAP_UPDATE,            // "Checking for New Update"
  UI_CAP_ERROR,             // "Error" of the log-setting dialog
  UI_CAP_LINENAME_ERROR,    // "The input error"
  UI_CAP_HELP_ERROR,        // "ERROR" of the help box
  UI_MSG_COUNT
};
// The text in UTF-8 (as written in the source).
const char *ui_MessageUtf8(int msg, bool japanese);
// The text in the ANSI code page.
std::string ui_Message(int msg, bool japanese);

// ------------------------------------------------------------ checks

// Exactly four groups of one to three decimal digits separated by single
// dots, each 0 to 255; leading zeros allowed.
bool ui_IsIPv4(const char *text);

#define UI_EXT_OK 0
#define UI_EXT_EMPTY 1
#define UI_EXT_INVALID 2
// The own extension number as read from its edit (at most 9 bytes read):
// fewer than 9 characters, each a digit, "*" or "#".
int ui_CheckExtension(const char *text);

// What the network fields hold when OK is pressed.
typedef struct _UI_NETINPUT {
  const char *pbxaddr;  // read with room for one character more than an address
  const char *port;
  const char *myaddr;   // read with room for 33 characters
} UI_NETINPUT;
// Network check into the block: the make-call flag cleared, then the PBX
// address, port (decimal digits, 1 to 65535) and own address checked and
// stored in that order; the fields that passed stay in the block. Returns
// UI_MSG_NONE or the failure's text.
int ui_NetworkCheck(VTSP_DLGDATA *blk, const UI_NETINPUT *in);
// The extension-number step of the first-party check; a valid number goes
// into record 0's line address.
int ui_ExtensionCheck(VTSP_DLGDEVICE *rec0, const char *ext);

// ------------------------------------------------------------ device list

#define UI_COLUMNS 9
extern const char *const G_ui_column_headers[UI_COLUMNS];
// Model name of a terminal model bit, "---" for any other value.
const char *ui_ModelName(DWORD bit);
// The text of column `column` for device record `index` of the block.
std::string ui_DeviceCell(const VTSP_DLGDATA *blk, const VTSP_DLGDEVICE *dev, DWORD index, int column);

// ------------------------------------------------------------ lines

#define UI_LINE_EXTENSION 0
#define UI_LINE_VIRTUAL 1
#define UI_LINE_TRUNK 2
int ui_LineKind(const VTSP_DLGDATA *blk, const VTSP_DLGDEVICE *dev);
// "%s %s %s": kind word, line address, terminal word.
std::string ui_BuiltLineName(const VTSP_DLGDATA *blk, const VTSP_DLGDEVICE *dev);

// ------------------------------------------------------------ OK decisions

// Third-party OK: a reboot notice is due when the PBX address, port or own
// address differ from the block as read when the dialog opened.
bool ui_NetworkChanged(const VTSP_DLGDATA *opened, const VTSP_DLGDATA *now);

// First-party OK, decided against the block as read when the dialog opened.
typedef struct _UI_FIRSTPARTY_IN {
  bool multi;         // "Multi Line" checked
  bool single;        // "Single Line" checked
  bool outlook;       // "Outlook" checked
  const char *ext;    // extension number edit
  const char *pbxaddr;
  const char *port;
  const char *myaddr;
} UI_FIRSTPARTY_IN;
typedef struct _UI_FIRSTPARTY_OK {
  bool save;          // ask, then check and save; false: nothing changed
  bool clear_name;    // CLEARLINENAME once the OK has passed its checks
  DWORD line_mode;    // what the block's line mode and Outlook flag become
  DWORD outlook;
} UI_FIRSTPARTY_OK;
// rec0: device record 0 as read when the dialog opened (every block has
// room for it).
void ui_FirstPartyDecision(const VTSP_DLGDATA *opened, const VTSP_DLGDEVICE *rec0, const UI_FIRSTPARTY_IN *in,
                           UI_FIRSTPARTY_OK *out);

// Log setting OK.
typedef struct _UI_LOGLEVEL_OK {
  DWORD level;   // 127 with "Trace mode" checked, else 1
  bool ask;      // the trace warning comes first
  bool changed;  // the reboot notice follows a good save
} UI_LOGLEVEL_OK;
void ui_LogLevelDecision(DWORD current, bool trace_checked, UI_LOGLEVEL_OK *out);

// Secondary addresses: the eight edits in position order, packed into the
// block. Returns 0, or the position (1 to 8) of the first invalid text.
int ui_PackSecondary(VTSP_DLGDATA *blk, const char *const texts[VTSP_DLGSECONDARY_MAX]);

// ------------------------------------------------------------ status

// The provider file version for text 1110.
std::string ui_VersionText(const VTSP_DLGDATA *blk);
// The status and information text of edit 1149, in the ANSI code page.
// rec0 is device record 0, or NULL when the block holds none.
std::string ui_StatusText(const VTSP_DLGDATA *blk, const VTSP_DLGDEVICE *rec0);
