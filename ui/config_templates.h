// The configuration dialogs' templates, each in a Japanese and an English
// form that share one layout: an item list is written once with both texts
// and taken twice. Included only by the resource table.
#pragma once

#include <win32/commctrl.h>
#include <plat/resources.h>
#include <win32/dialogs.h>

#include "ui_module.h"

// Selects the English text of a pair. An item-list macro takes UI_EN or UI_JA as its argument L;
// the bare name stays unexpanded until L("Help", "ﾍﾙﾌﾟ") is rescanned, which then yields "Help".
// The comma between the two texts is shielded by L's own parentheses, so the pair still counts as
// one argument of UI_LABEL or UI_BUTTON.
#define UI_EN(en, ja) en
// Takes the same argument order as UI_EN, English first. A pair written the other way round would
// still compile and simply show each language in the wrong dialog.
#define UI_JA(en, ja) ja

// Every item below carries this style, since a dialog leaves a control without WS_VISIBLE hidden
// until code shows it.
#define UI_V WS_VISIBLE
// Fields run class, id, text, style, then x, y, width and height in dialog units. The box is only
// a frame: the controls drawn inside it are its siblings, placed relative to the dialog, so moving
// or hiding the box leaves them where they are.
#define UI_GROUP(id, t, x, y, w, h) {"BUTTON", id, t, BS_GROUPBOX | UI_V, x, y, w, h}
// SS_LEFT wraps at the width and also breaks at "\n", but whatever falls below the height is cut
// off. One line gets 9 units; the two-line host name label gets 18.
#define UI_LABEL(id, t, x, y, w, h) {"STATIC", id, t, SS_LEFT | UI_V, x, y, w, h}
// Takes no text, so the field starts empty and is filled at run time. ES_AUTOHSCROLL lets typing
// run past the visible width; without it input would stop at the edge. The width therefore limits
// nothing, and length has to be checked when the text is read.
#define UI_EDIT(id, x, y, w, h) {"EDIT", id, "", ES_LEFT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP | UI_V, x, y, w, h}
// Checking one button clears the other automatic radio buttons of its group. No list here sets
// WS_GROUP, which works because each dialog has a single set of radio buttons; a second set in one
// dialog would need WS_GROUP to keep the two apart. A template can't preset a check, so the
// initial choice has to be made at run time.
#define UI_RADIO(id, t, x, y, w, h) {"BUTTON", id, t, BS_AUTORADIOBUTTON | WS_TABSTOP | UI_V, x, y, w, h}
// The box toggles itself on a click, so a handler only needs to read its state. Unlike the radio
// buttons it is independent of its neighbours.
#define UI_CHECK(id, t, x, y, w, h) {"BUTTON", id, t, BS_AUTOCHECKBOX | WS_TABSTOP | UI_V, x, y, w, h}
// No button is marked as the default here; a list that wants one needs BS_DEFPUSHBUTTON in its own
// entry.
#define UI_BUTTON(id, t, x, y, w, h) {"BUTTON", id, t, BS_PUSHBUTTON | WS_TABSTOP | UI_V, x, y, w, h}

// DS_CENTER places the window, so the 0, 0 position in the template rows has no effect. DS_SETFONT
// says that the template carries a font name and size, which also set the scale of the dialog
// units. WS_VISIBLE is absent: the modal DialogBox calls show the window anyway, while
// CreateDialog would leave it hidden.
#define UI_DLGSTYLE (WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT)
// A property page is a child window that the sheet positions itself, hence WS_CHILD and no popup
// or centring style. The template's caption becomes the text of the page's tab unless the page
// overrides it.
#define UI_PAGESTYLE (WS_CHILD | WS_CAPTION | DS_SETFONT)

// Third-party provider dialog.
#define UI_CONFIG3RD_ITEMS(L)                                                                                       \
  {                                                                                                                 \
    {WC_TABCONTROLA, IDC_CFG_TAB, "", UI_V | WS_TABSTOP, 5, 5, 330, 232},                                          \
    UI_GROUP(IDC_CFG_GRP_SYSTEM, L("Telephony System Information", "ﾃﾚﾌｫﾆｰｼｽﾃﾑ情報"), 12, 22, 316, 38),            \
    UI_LABEL(IDC_CFG_LBL_COMPANY, L("Company Name", "会社名"), 20, 33, 70, 9),                                        \
    UI_LABEL(IDC_CFG_COMPANY, "Varnok Quelvary", 95, 33, 220, 9),                                                  \
    UI_LABEL(IDC_CFG_LBL_VERSION, L("Product Version", "製品ﾊﾞｰｼﾞｮﾝ"), 20, 45, 70, 9),                               \
    UI_LABEL(IDC_CFG_VERSION, "", 95, 45, 220, 9),                                                                 \
    UI_GROUP(IDC_CFG_GRP_STATUS, L("Communication Status", "通信状態"), 12, 62, 316, 66),                             \
    {"EDIT", IDC_CFG_STATUS, "", ES_MULTILINE | ES_READONLY | WS_VSCROLL | WS_BORDER | UI_V, 20, 73, 300, 50},       \
    UI_GROUP(IDC_CFG_GRP_NETWORK, L("Network Information", "ﾈｯﾄﾜｰｸ情報"), 12, 130, 206, 80),                         \
    UI_LABEL(IDC_CFG_LBL_PBXADDR, L("PBX IP Address", "PBX IPｱﾄﾞﾚｽ"), 20, 143, 74, 9),                              \
    UI_EDIT(IDC_CFG_PBXADDR, 98, 141, 110, 12),                                                                    \
    UI_LABEL(IDC_CFG_LBL_PBXPORT, L("PBX TCP Port", "PBX TCPﾎﾟｰﾄ"), 20, 158, 74, 9),                                \
    UI_EDIT(IDC_CFG_PBXPORT, 98, 156, 50, 12),                                                                     \
    UI_LABEL(IDC_CFG_LBL_MYADDR, L("my host name /\n IP Address", "PC ﾎｽﾄ名 /\n IPｱﾄﾞﾚｽ"), 20, 171, 74, 18),         \
    UI_EDIT(IDC_CFG_MYADDR, 98, 173, 110, 12),                                                                     \
    UI_LABEL(IDC_CFG_LBL_TIMEOUT, L("Communication timeout", "通信ﾀｲﾑｱｳﾄ"), 20, 189, 74, 18),                        \
    UI_EDIT(IDC_CFG_TIMEOUT, 98, 191, 40, 12),                                                                     \
    UI_GROUP(IDC_CFG_GRP_MODE, L("Operation Mode", "動作ﾓｰﾄﾞ"), 224, 130, 104, 40),                                  \
    UI_RADIO(IDC_CFG_MULTI, L("Multi Line", "ﾏﾙﾁﾗｲﾝ"), 232, 142, 88, 10),                                            \
    UI_RADIO(IDC_CFG_SINGLE, L("Single Line", "ｼﾝｸﾞﾙﾗｲﾝ"), 232, 155, 88, 10),                                        \
    UI_GROUP(IDC_CFG_GRP_LOG, L("Log Setting", "ﾛｸﾞ出力設定"), 224, 172, 104, 38),                                    \
    UI_BUTTON(IDC_CFG_LOGSET, L("Log Setting", "ﾛｸﾞ出力設定"), 236, 186, 80, 14),                                    \
    UI_BUTTON(IDC_CFG_DETAILCFG, L("Detail Configuration", "詳細設定"), 12, 214, 90, 14),                            \
    UI_BUTTON(IDC_CFG_REFRESH, L("Refresh", "更新"), 106, 214, 60, 14),                                               \
    UI_CHECK(IDC_CFG_MAKECALL, "", 172, 216, 12, 10),                                                              \
    {WC_LISTVIEWA, IDC_CFG_LIST, "", LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP | UI_V, \
     12, 22, 316, 190},                                                                                            \
    UI_BUTTON(IDC_CFG_DETAIL, L("Detail", "詳細"), 268, 216, 60, 14),                                                \
    UI_BUTTON(IDC_CFG_OK, "OK", 160, 242, 55, 14),                                                                 \
    UI_BUTTON(IDC_CFG_CANCEL, L("Cancel", "ｷｬﾝｾﾙ"), 220, 242, 55, 14),                                               \
    UI_BUTTON(IDC_CFG_HELP, L("Help", "ﾍﾙﾌﾟ"), 280, 242, 55, 14),                                                    \
  }
// Two tab views share one area: the list view at 12, 22 lies over the information groups, and both
// start visible, so code has to show one set and hide the other as the tab changes. The tab
// control ends at 5 + 232 = 237 and the OK, Cancel and Help row starts at 242, outside it, so that
// row belongs to every tab. Item order is also the Tab key order, which puts the tab control
// first.
static const TLV_DLGITEM kConfig3rdEn[] = UI_CONFIG3RD_ITEMS(UI_EN);
// Ids, order and rectangles match the English array, so one dialog procedure can serve both. A new
// text must fit the same rectangle in either language; the timeout label has 18 units of height so
// that it can wrap to a second line.
static const TLV_DLGITEM kConfig3rdJa[] = UI_CONFIG3RD_ITEMS(UI_JA);

// First-party provider dialog.
#define UI_CONFIG1ST_ITEMS(L)                                                                                       \
  {                                                                                                                 \
    {WC_TABCONTROLA, IDC_CFG_TAB, "", UI_V | WS_TABSTOP, 5, 5, 330, 272},                                          \
    UI_GROUP(IDC_CFG_GRP_SYSTEM, L("Telephony System Information", "ﾃﾚﾌｫﾆｰｼｽﾃﾑ情報"), 12, 22, 316, 38),            \
    UI_LABEL(IDC_CFG_LBL_COMPANY, L("Company Name", "会社名"), 20, 33, 70, 9),                                        \
    UI_LABEL(IDC_CFG_COMPANY, "Varnok Quelvary", 95, 33, 220, 9),                                                  \
    UI_LABEL(IDC_CFG_LBL_VERSION, L("Product Version", "製品ﾊﾞｰｼﾞｮﾝ"), 20, 45, 70, 9),                               \
    UI_LABEL(IDC_CFG_VERSION, "", 95, 45, 220, 9),                                                                 \
    UI_GROUP(IDC_CFG1_GRP_LINE, L("Line Information", "回線情報"), 12, 62, 316, 36),                                  \
    UI_LABEL(IDC_CFG1_LBL_EXT, L("Extension Number", "内線番号"), 20, 75, 70, 9),                                     \
    UI_EDIT(IDC_CFG1_EXT, 95, 73, 60, 12),                                                                         \
    UI_LABEL(IDC_CFG1_LBL_EXTNAME, L("Extension Name", "内線名称"), 165, 75, 60, 9),                                  \
    {"EDIT", IDC_CFG1_EXTNAME, "", ES_LEFT | ES_READONLY | WS_BORDER | UI_V, 228, 73, 92, 12},                      \
    UI_GROUP(IDC_CFG_GRP_STATUS, L("Communication Status", "通信状態"), 12, 100, 316, 66),                            \
    {"EDIT", IDC_CFG_STATUS, "", ES_MULTILINE | ES_READONLY | WS_VSCROLL | WS_BORDER | UI_V, 20, 111, 300, 50},      \
    UI_GROUP(IDC_CFG_GRP_NETWORK, L("Network Information", "ﾈｯﾄﾜｰｸ情報"), 12, 168, 206, 66),                         \
    UI_LABEL(IDC_CFG_LBL_PBXADDR, L("PBX IP Address", "PBX IPｱﾄﾞﾚｽ"), 20, 181, 74, 9),                              \
    UI_EDIT(IDC_CFG_PBXADDR, 98, 179, 110, 12),                                                                    \
    UI_LABEL(IDC_CFG_LBL_PBXPORT, L("PBX TCP Port", "PBX TCPﾎﾟｰﾄ"), 20, 196, 74, 9),                                \
    UI_EDIT(IDC_CFG_PBXPORT, 98, 194, 50, 12),                                                                     \
    UI_LABEL(IDC_CFG_LBL_MYADDR, L("my host name /\n  IP Address", "PC ﾎｽﾄ名 /\n  IPｱﾄﾞﾚｽ"), 20, 209, 74, 18),       \
    UI_EDIT(IDC_CFG_MYADDR, 98, 211, 110, 12),                                                                     \
    UI_GROUP(IDC_CFG_GRP_MODE, L("Operation Mode", "動作ﾓｰﾄﾞ"), 224, 168, 104, 52),                                  \
    UI_RADIO(IDC_CFG_MULTI, L("Multi Line", "ﾏﾙﾁﾗｲﾝ"), 232, 180, 88, 10),                                            \
    UI_RADIO(IDC_CFG_SINGLE, L("Single Line", "ｼﾝｸﾞﾙﾗｲﾝ"), 232, 192, 88, 10),                                        \
    UI_CHECK(IDC_CFG1_OUTLOOK, "Outlook", 244, 204, 76, 10),                                                       \
    UI_BUTTON(IDC_CFG1_LINECFG, L("Line Configuration", "回線設定"), 224, 222, 104, 14),                              \
    UI_GROUP(IDC_CFG_GRP_LOG, L("Log Setting", "ﾛｸﾞ出力設定"), 12, 236, 206, 36),                                     \
    UI_BUTTON(IDC_CFG_LOGSET, L("Log Setting", "ﾛｸﾞ出力設定"), 20, 250, 80, 14),                                     \
    UI_BUTTON(IDC_CFG_DETAILCFG, L("Detail Configuration", "詳細設定"), 104, 250, 90, 14),                           \
    UI_BUTTON(IDC_CFG_REFRESH, L("Refresh", "更新"), 224, 250, 60, 14),                                               \
    UI_BUTTON(IDC_CFG_OK, "OK", 160, 282, 55, 14),                                                                 \
    UI_BUTTON(IDC_CFG_CANCEL, L("Cancel", "ｷｬﾝｾﾙ"), 220, 282, 55, 14),                                               \
    UI_BUTTON(IDC_CFG_HELP, L("Help", "ﾍﾙﾌﾟ"), 280, 282, 55, 14),                                                    \
  }
// The line group at y 62, 36 high plus a gap of 2, pushes the status and network groups down by 38
// compared with the third-party dialog: 62 becomes 100 and 130 becomes 168. Controls found in both
// dialogs keep their IDC_CFG_ ids, so shared code can fill either. The extension name is read-only
// and has no WS_TABSTOP, so the Tab key passes over it.
static const TLV_DLGITEM kConfig1stEn[] = UI_CONFIG1ST_ITEMS(UI_EN);
// The first-party list is separate from the third-party one and has no timeout edit, make-call box
// or device list. A change to a control that both dialogs have must be made in both lists.
static const TLV_DLGITEM kConfig1stJa[] = UI_CONFIG1ST_ITEMS(UI_JA);

// Secondary-address dialog.
#define UI_SEC_ROW(L, n, lbl, edit, y) \
  UI_LABEL(lbl, L("IP Address " #n, "IP ｱﾄﾞﾚｽ " #n), 18, y + 2, 60, 9), UI_EDIT(edit, 82, y, 100, 12)
// UI_SEC_ROW gives two items, a label and an edit. Row 1 with y 20 puts the edit at 20 and its
// label at 22, to line up the text, and #n joins "IP Address " and "1" into one literal. Rows step
// by 16, so row 8 ends at 132 + 12 = 144, inside the group that ends at 152. The edit ids don't
// follow the row order (1146, 1134, 1136 and so on), so code needs a table from position to id and
// can't compute one from the other.
#define UI_SECONDARY_ITEMS(L)                                                                            \
  {                                                                                                      \
    UI_GROUP(IDC_SEC_GROUP, L("PBX Secondary IP Address list", "PBX ｾｶﾝﾀﾞﾘIPｱﾄﾞﾚｽﾘｽﾄ"), 8, 6, 184, 146), \
    UI_SEC_ROW(L, 1, 1131, 1146, 20), UI_SEC_ROW(L, 2, 1133, 1134, 36), UI_SEC_ROW(L, 3, 1135, 1136, 52),        \
    UI_SEC_ROW(L, 4, 1137, 1138, 68), UI_SEC_ROW(L, 5, 1140, 1141, 84), UI_SEC_ROW(L, 6, 1142, 1143, 100),       \
    UI_SEC_ROW(L, 7, 1129, 1130, 116), UI_SEC_ROW(L, 8, 1144, 1145, 132),                                     \
    UI_BUTTON(IDOK, "OK", 20, 160, 50, 14), UI_BUTTON(IDCANCEL, L("Cancel", "ｷｬﾝｾﾙ"), 76, 160, 50, 14),    \
    UI_BUTTON(IDHELP, L("Help", "ﾍﾙﾌﾟ"), 132, 160, 50, 14),                                               \
  }
// The buttons use the standard IDOK and IDCANCEL. The dialog manager also sends IDCANCEL for Esc
// and for the close box, so both arrive in the procedure as if Cancel had been pressed.
static const TLV_DLGITEM kSecondaryEn[] = UI_SECONDARY_ITEMS(UI_EN);
// The row numbers come from the same #n as in the English array, so the numbering can't drift
// between the two languages.
static const TLV_DLGITEM kSecondaryJa[] = UI_SECONDARY_ITEMS(UI_JA);

// Log-setting dialog.
#define UI_LOGSET_ITEMS(L)                                                                             \
  {                                                                                                    \
    UI_GROUP(IDC_LOG_GROUP, L("Log Mode", "ﾛｸﾞ出力ﾓｰﾄﾞ"), 8, 6, 164, 44),                                \
    UI_RADIO(IDC_LOG_NORMAL, L("Normal mode", "通常ﾓｰﾄﾞ"), 18, 18, 140, 10),                            \
    UI_RADIO(IDC_LOG_TRACE, L("Trace mode", "ﾄﾚｰｽﾓｰﾄﾞ"), 18, 32, 140, 10),                              \
    UI_BUTTON(IDOK, "OK", 8, 58, 50, 14), UI_BUTTON(IDCANCEL, L("Cancel ", "ｷｬﾝｾﾙ"), 65, 58, 50, 14), \
    UI_BUTTON(IDHELP, L("Help", "ﾍﾙﾌﾟ"), 122, 58, 50, 14),                                              \
  }
// Both radio buttons start unchecked, so the current mode must be set when the dialog opens. The
// three 50-unit buttons at x 8, 65 and 122 end at 172, level with the group's right edge at 8 +
// 164.
static const TLV_DLGITEM kLogSetEn[] = UI_LOGSET_ITEMS(UI_EN);
// Only the texts differ from the English array; the ids that the procedure tests are the same.
static const TLV_DLGITEM kLogSetJa[] = UI_LOGSET_ITEMS(UI_JA);

// Call-setting dialog.
#define UI_CALLSET_ITEMS(L)                                                                                  \
  {                                                                                                          \
    UI_GROUP(IDC_LINE_GRP_NAME, L("Line Name", "回線名称"), 8, 6, 204, 26),                                     \
    UI_LABEL(IDC_LINE_NAME, "", 16, 18, 190, 9),                                                             \
    UI_GROUP(IDC_LINE_GRP_ID, L("Device ID", "ﾃﾞﾊﾞｲｽID"), 8, 36, 204, 36),                                     \
    UI_LABEL(0xFFFF, "Line  :", 16, 48, 40, 9), UI_LABEL(IDC_LINE_LINEID, "", 60, 48, 80, 9),                     \
    UI_LABEL(0xFFFF, "Phone :", 16, 60, 40, 9), UI_LABEL(IDC_LINE_PHONEID, "", 60, 60, 80, 9),                    \
    UI_GROUP(IDC_LINE_GRP_MODE, L("Call mode", "通話ﾓｰﾄﾞ"), 8, 76, 204, 50),                                    \
    UI_RADIO(IDC_LINE_SPEAKER, L("Auto Speaker Mode", "ｵｰﾄｽﾋﾟｰｶｰﾓｰﾄﾞ"), 16, 88, 150, 10),                      \
    UI_RADIO(IDC_LINE_HEADSET, L("Auto Headset Mode", "ｵｰﾄﾍｯﾄﾞｾｯﾄﾓｰﾄﾞ"), 16, 100, 150, 10),                    \
    UI_RADIO(IDC_LINE_PC, "PC", 16, 112, 150, 10),                                                           \
    UI_BUTTON(IDC_LINE_OK, "OK", 40, 134, 50, 14), UI_BUTTON(IDC_LINE_CANCEL, L("Cancel", "ｷｬﾝｾﾙ"), 96, 134, 50, 14), \
    UI_BUTTON(IDC_LINE_HELP, L("Help", "ﾍﾙﾌﾟ"), 152, 134, 50, 14),                                              \
  }
// The fixed "Line" and "Phone" captions share the id 0xFFFF, so GetDlgItem can't tell them apart
// and code shouldn't address them. The name and the two device ids are empty labels filled at run
// time. The name label is one line high, so a name that wraps shows only its first line.
static const TLV_DLGITEM kCallSetEn[] = UI_CALLSET_ITEMS(UI_EN);
// "Line  :", "Phone :" and "PC" are written without a text pair, so they read the same in both
// languages.
static const TLV_DLGITEM kCallSetJa[] = UI_CALLSET_ITEMS(UI_JA);

// Call-setting page of the line sheet.
#define UI_CALLPAGE_ITEMS(L)                                                                \
  {                                                                                         \
    UI_GROUP(IDC_LINE_GRP_NAME, L("Line Name", "回線名称"), 8, 6, 204, 26),                    \
    UI_LABEL(IDC_LINE_NAME, "", 16, 18, 190, 9),                                            \
    UI_GROUP(IDC_LINE_GRP_ID, L("Device ID", "ﾃﾞﾊﾞｲｽID"), 8, 36, 204, 36),                    \
    UI_LABEL(0xFFFF, "Line  :", 16, 48, 40, 9), UI_LABEL(IDC_LINE_LINEID, "", 60, 48, 80, 9),    \
    UI_LABEL(IDC_LINE_LBL_PAGEPHONE, "Phone :", 16, 60, 40, 9),                              \
    UI_LABEL(IDC_LINE_PAGEPHONE, "", 60, 60, 80, 9),                                         \
    UI_GROUP(IDC_LINE_GRP_MODE, L("Call mode", "通話ﾓｰﾄﾞ"), 8, 76, 204, 50),                   \
    UI_RADIO(IDC_LINE_SPEAKER, L("Auto Speaker Mode", "ｵｰﾄｽﾋﾟｰｶｰﾓｰﾄﾞ"), 16, 88, 150, 10),     \
    UI_RADIO(IDC_LINE_HEADSET, L("Auto Headset Mode", "ｵｰﾄﾍｯﾄﾞｾｯﾄﾓｰﾄﾞ"), 16, 100, 150, 10),   \
    UI_RADIO(IDC_LINE_PC, "PC", 16, 112, 150, 10),                                          \
  }
// Nearly the same layout as the call-setting dialog, with three differences that matter to shared
// code. The phone value has its own id, IDC_LINE_PAGEPHONE instead of IDC_LINE_PHONEID; its
// caption has a real id, so it can be addressed, for instance to hide it; and there are no
// buttons, because the property sheet supplies OK, Cancel and Help.
static const TLV_DLGITEM kCallPageEn[] = UI_CALLPAGE_ITEMS(UI_EN);
// This list and the one for the call-setting dialog are written out separately, so a change to the
// call modes has to be made in both.
static const TLV_DLGITEM kCallPageJa[] = UI_CALLPAGE_ITEMS(UI_JA);

// Basic-setting page of the line sheet.
#define UI_BASICPAGE_ITEMS(L)                                                                                     \
  {                                                                                                               \
    UI_LABEL(1106, L("Line Name", "回線名称"), 8, 10, 60, 9), UI_EDIT(IDC_BASIC_NAME, 72, 8, 140, 12),               \
    UI_LABEL(1082, L("Phone Number", "電話番号"), 8, 26, 60, 9), UI_EDIT(IDC_BASIC_NUMBER, 72, 24, 140, 12),         \
    UI_GROUP(1085, L("Notify Call Information", "通話情報の通知方法の選択"), 8, 42, 204, 60),                          \
    UI_RADIO(IDC_BASIC_MODE0, L("Mode 0 : When Called", "ﾓｰﾄﾞ 0：着信時のみ"), 16, 54, 180, 10),                      \
    UI_RADIO(IDC_BASIC_MODE1, L("Mode 1 : When Connected", "ﾓｰﾄﾞ 1：接続時のみ"), 16, 66, 180, 10),                   \
    UI_RADIO(IDC_BASIC_MODE2, L("Mode 2 : Both", "ﾓｰﾄﾞ 2：着信と接続時"), 16, 78, 180, 10),                            \
    UI_RADIO(IDC_BASIC_MODE3, L("Mode 3 : Normal Mode", "ﾓｰﾄﾞ 3：ﾉｰﾏﾙﾓｰﾄﾞ"), 16, 90, 180, 10),                        \
    UI_GROUP(1083, L("Block Call Information", "通話情報の通知種別"), 8, 106, 204, 90),                                \
    UI_CHECK(IDC_BASIC_HIDEOUT, L("Outgoing Call", "発信を非通知"), 16, 118, 180, 10),                                \
    UI_CHECK(IDC_BASIC_HIDEIN, L("Incoming Call", "着信を非通知"), 16, 130, 180, 10),                                 \
    UI_CHECK(IDC_BASIC_HIDEINT, L("Internal Call", "内線を非通知"), 16, 142, 180, 10),                                \
    UI_LABEL(236, L("Trunk Numbers", "通知しないﾄﾗﾝｸ番号"), 16, 156, 80, 9), UI_EDIT(IDC_BASIC_TRUNKS, 100, 154, 106, 12), \
    UI_LABEL(237,                                                                                                 \
             L("Specify using comma as 1,2,3, or hyphen as 1-128.",                                               \
               "1,2,3のようにｶﾝﾏで区切って指定するか、1-128のように範囲を指定してください。"),                             \
             16, 170, 190, 20),                                                                                   \
  }
// The four modes exclude one another, while the three call kinds to hide can be combined freely.
// The trunk edit can't use ES_NUMBER, since its text needs commas and hyphens, as in "1,2,3" or
// "1-128"; the template accepts any characters there. Captions that code doesn't fill have plain
// numbers as ids, which must stay unique within the page.
static const TLV_DLGITEM kBasicPageEn[] = UI_BASICPAGE_ITEMS(UI_EN);
// The hint under the trunk numbers has no line break of its own and relies on the label wrapping
// within 190 by 20 units, so a longer text would lose its end.
static const TLV_DLGITEM kBasicPageJa[] = UI_BASICPAGE_ITEMS(UI_JA);

// Counts the elements at compile time; kLogSetEn, with a group, two radio buttons and three
// buttons, gives 6. It works only on the array itself: on a pointer the division would give a
// meaningless number. The result is a WORD because a dialog template stores its item count in one.
#define UI_N(a) (WORD)(sizeof(a) / sizeof((a)[0]))
// Expands to two initializers, face name and point size, so it fills two neighbouring fields of a
// template row.
#define UI_JAFONT "MS UI Gothic", 9
// Dialog units scale with the font, so the same rectangles come out at a different pixel size here
// than with the 9-point Japanese font.
#define UI_ENFONT "MS Sans Serif", 8

// Rows for the resource table: id, style, caption, font name and size, x, y, width, height, items
// and item count. The array and the UI_N argument in a row must name the same array, or the count
// could run past the end of the items. The provider dialogs have empty captions, leaving the title
// to run time. Both property pages are 220 by 200, so neither forces the sheet to be larger than
// the other needs. There are no outer braces and no final comma, so the macro goes inside an
// initializer, and rows added after it need a comma first.
#define UI_CONFIG_TEMPLATES                                                                                       \
  {IDD_CONFIG3RD_EN, UI_DLGSTYLE, "", UI_ENFONT, 0, 0, 340, 262, kConfig3rdEn, UI_N(kConfig3rdEn)},                \
      {IDD_CONFIG3RD_JA, UI_DLGSTYLE, "", UI_JAFONT, 0, 0, 340, 262, kConfig3rdJa, UI_N(kConfig3rdJa)},            \
      {IDD_CONFIG1ST_EN, UI_DLGSTYLE, "", UI_ENFONT, 0, 0, 340, 302, kConfig1stEn, UI_N(kConfig1stEn)},            \
      {IDD_CONFIG1ST_JA, UI_DLGSTYLE, "", UI_JAFONT, 0, 0, 340, 302, kConfig1stJa, UI_N(kConfig1stJa)},            \
      {IDD_SECONDARY_EN, UI_DLGSTYLE, "Network Configuration", UI_ENFONT, 0, 0, 200, 180, kSecondaryEn,           \
       UI_N(kSecondaryEn)},                                                                                       \
      {IDD_SECONDARY_JA, UI_DLGSTYLE, "ﾈｯﾄﾜｰｸ詳細設定", UI_JAFONT, 0, 0, 200, 180, kSecondaryJa, UI_N(kSecondaryJa)}, \
      {IDD_LOGSET_EN, UI_DLGSTYLE, "Log Setting", UI_ENFONT, 0, 0, 180, 78, kLogSetEn, UI_N(kLogSetEn)},          \
      {IDD_LOGSET_JA, UI_DLGSTYLE, "ﾛｸﾞ出力設定", UI_JAFONT, 0, 0, 180, 78, kLogSetJa, UI_N(kLogSetJa)},            \
      {IDD_CALLSET_EN, UI_DLGSTYLE, "Call Setting", UI_ENFONT, 0, 0, 220, 154, kCallSetEn, UI_N(kCallSetEn)},     \
      {IDD_CALLSET_JA, UI_DLGSTYLE, "通話設定", UI_JAFONT, 0, 0, 220, 154, kCallSetJa, UI_N(kCallSetJa)},           \
      {IDD_CALLPAGE_EN, UI_PAGESTYLE, "Call Setting", UI_ENFONT, 0, 0, 220, 200, kCallPageEn, UI_N(kCallPageEn)}, \
      {IDD_CALLPAGE_JA, UI_PAGESTYLE, "通話設定", UI_JAFONT, 0, 0, 220, 200, kCallPageJa, UI_N(kCallPageJa)},       \
      {IDD_BASICPAGE_EN, UI_PAGESTYLE, "Basic Setting", UI_ENFONT, 0, 0, 220, 200, kBasicPageEn,                  \
       UI_N(kBasicPageEn)},                                                                                       \
      {IDD_BASICPAGE_JA, UI_PAGESTYLE, "基本設定", UI_JAFONT, 0, 0, 220, 200, kBasicPageJa, UI_N(kBasicPageJa)}
