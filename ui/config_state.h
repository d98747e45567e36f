// Process-wide state of the configuration dialogs: one dialog tree per
// process at a time, working on one block.
#pragma once

#include <tspi.h>
#include <windows.h>

#include <atomic>

#include "config_rules.h"
#include "vtsp_dlgdata.h"

// The open block, its size and the object it is exchanged under.
extern VTSP_DLGDATA *G_tspui_blk;
extern DWORD G_tspui_blksize;
extern DWORD_PTR G_tspui_objid;
extern DWORD G_tspui_objtype;
extern TUISPIDLLCALLBACK G_tspui_callback;
// The size query's answer.
extern UI_DLGCOUNTS G_tspui_counts;
// The block's network and mode fields and record 0 as read when the
// provider dialog opened: the OK decisions compare with these.
extern VTSP_DLGDATA G_tspui_opened;
extern VTSP_DLGDEVICE G_tspui_opened_rec0;
// The open provider dialog and the basic-setting page.
extern HWND G_tspui_provdlg;
extern HWND G_tspui_page2;
// The line sheet: a page has saved; the basic-setting page was shown and
// its values not yet taken.
extern bool G_tspui_applied;
extern bool G_tspui_page2flag;
// Set while a configuration entry point of this process holds the block.
extern std::atomic<bool> G_tspui_busy;

// Sends the block with this function code under the block's object.
// Non-zero: the provider's refusal.
LONG ui_Send(WORD func);
// Device record i of the block (NULL beyond the records it holds).
VTSP_DLGDEVICE *ui_Record(DWORD i);
// Record 0, which every block has room for.
VTSP_DLGDEVICE *ui_Record0();
// Opens the help file at this context, or says it is missing.
void ui_Help(HWND owner, DWORD context);
// A message box with one of the dialogs' texts.
int ui_Box(HWND owner, int text, int caption, UINT flags);
// Text of a control in the ANSI code page, read as GetDlgItemTextA does
// with a buffer of `room` bytes.
std::string ui_ItemText(HWND dlg, int id, int room);
// Sets a control's text from UTF-8.
void ui_SetItemUtf8(HWND dlg, int id, const char *utf8);
void ui_Show(HWND dlg, int id, bool show);
void ui_Enable(HWND dlg, int id, bool enable);
bool ui_Checked(HWND dlg, int id);

// Dialog procedures.
INT_PTR CALLBACK ui_FirstPartyProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK ui_SecondaryProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK ui_LogLevelProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK ui_CallSettingProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
// Runs the line property sheet; the line mode decides whether the
// basic-setting page is there.
INT_PTR ui_LineSheet(HWND owner, const char *caption_utf8, DWORD line_mode);
// Fills the provider dialogs' value controls and status text.
void ui_FillStatus(HWND hDlg);
// Runs a sub-dialog of the block's language.
INT_PTR ui_SubDialog(HWND owner, int japanese_template, int english_template, DLGPROC proc, LPARAM param);
