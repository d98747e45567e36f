// The settings of one line: the call-setting dialog (third-party mode) and
// the line property sheet with its call-setting and basic-setting pages
// (first-party mode).
#include <win32/commctrl.h>

#include <cstdio>
#include <cstring>

#include "config_state.h"
#include "ui_module.h"

namespace {

// Edits the settings of one line directly in the shared block G_tspui_blk and its records, and
// asks the provider to read, save or close the line through ui_Send. There are two ways in:
// ui_CallSettingProc runs a dialog for a line picked by ID, and ui_LineSheet runs a property sheet
// whose two page procedures work on record 0. After a request that succeeds,
// ui_DlgRestoreAddresses runs before the block is used again. The pages share G_tspui_applied,
// G_tspui_page2 and G_tspui_page2flag, so that one OK saves once and picks up the basic page only
// if it was opened.
const int kBasicControls[] = {IDC_BASIC_NAME,    IDC_BASIC_NUMBER,  IDC_BASIC_MODE0,  IDC_BASIC_MODE1,
                              IDC_BASIC_MODE2,   IDC_BASIC_MODE3,   IDC_BASIC_HIDEOUT, IDC_BASIC_HIDEIN,
                              IDC_BASIC_HIDEINT, IDC_BASIC_TRUNKS};
// The part of the basic page that has no meaning in mode 3; ui_BasicHideControls switches these as
// one group.
const int kHideControls[] = {IDC_BASIC_HIDEOUT, IDC_BASIC_HIDEIN, IDC_BASIC_HIDEINT, IDC_BASIC_TRUNKS};

// A NULL record counts as no extension, so callers need no check of their own.
bool ui_IsExtension(const VTSP_DLGDEVICE *rec) {
  return rec != NULL && ui_LineKind(G_tspui_blk, rec) == UI_LINE_EXTENSION;
}

// The line name shown for a record: its own, or the built one.
std::string ui_ShownName(const VTSP_DLGDEVICE *rec) {
  std::string name = UI_FIELD(rec->LineName);
  return name.empty() ? ui_BuiltLineName(G_tspui_blk, rec) : name;
}

// The call-mode radios of an extension. A mode no radio stands for (PC in
// the call-setting dialog) shows as Auto Speaker but stays the block's
// until the user picks one.
void ui_CallModeRadios(HWND hDlg, const VTSP_DLGDEVICE *rec, bool with_pc) {
  // Example: with dwCallMode 3 and with_pc false, Auto Speaker is checked but the block still
  // holds 3, and 3 is what it carries when OK is pressed without a click on a radio.
  VTSP_DLGDATA *blk = G_tspui_blk;
  if (!ui_IsExtension(rec)) {
    // A line that is no extension has no call mode: the radios are greyed and none is checked.
    for (int id : {IDC_LINE_SPEAKER, IDC_LINE_HEADSET, IDC_LINE_PC}) ui_Enable(hDlg, id, false);
    return;
  }
  ui_Enable(hDlg, IDC_LINE_SPEAKER, true);
  ui_Enable(hDlg, IDC_LINE_HEADSET, true);
  if (with_pc) ui_Enable(hDlg, IDC_LINE_PC, true);
  if (blk->dwCallMode == 1) {
    CheckDlgButton(hDlg, IDC_LINE_HEADSET, BST_CHECKED);
  } else if (with_pc && blk->dwCallMode == 3) {
    CheckDlgButton(hDlg, IDC_LINE_PC, BST_CHECKED);
  } else {
    CheckDlgButton(hDlg, IDC_LINE_SPEAKER, BST_CHECKED);
  }
}

// Writes a click straight into the block, with the same numbers ui_CallModeRadios reads. Other IDs
// change nothing, so ui_CallPageProc may pass on the ID of whatever was clicked.
void ui_CallModeCommand(int id) {
  if (id == IDC_LINE_SPEAKER) G_tspui_blk->dwCallMode = 2;
  if (id == IDC_LINE_HEADSET) G_tspui_blk->dwCallMode = 1;
  if (id == IDC_LINE_PC) G_tspui_blk->dwCallMode = 3;
}

// While a provider dialog is open its radio wins over brigeMode, because the user may have
// switched it without having saved yet.
bool ui_ProviderSingleLine() {
  if (G_tspui_provdlg != NULL) return ui_Checked(G_tspui_provdlg, IDC_CFG_SINGLE);
  return G_tspui_blk->brigeMode == 0;
}

// Not simply the opposite of ui_ProviderSingleLine: a brigeMode other than 0 and 1 makes both
// false.
bool ui_ProviderMultiLine() {
  if (G_tspui_provdlg != NULL) return ui_Checked(G_tspui_provdlg, IDC_CFG_MULTI);
  return G_tspui_blk->brigeMode == 1;
}

// Fills the dialog for one line. False means the line could not be read or found, and
// ui_CallSettingProc then closes the dialog as cancelled.
bool ui_CallSettingInit(HWND hDlg, DWORD id) {
  VTSP_DLGDATA *blk = G_tspui_blk;
  // Set before VTSP_DLGFUNC_READLINE is sent, so the block already names the line when the request
  // goes out.
  blk->dwCallModeDevID = id;
  if (G_tspui_objtype == VTSP_DLGOBJ_PROVIDER) {
    if (ui_Send(VTSP_DLGFUNC_READLINE) != 0) return false;
    ui_DlgRestoreAddresses(blk);
  }
  ui_Enable(hDlg, IDC_LINE_OK, true);
  ui_Enable(hDlg, IDC_LINE_CANCEL, true);
  VTSP_DLGDEVICE *rec = NULL;
  char phone[16] = "";
  if (G_tspui_objtype == VTSP_DLGOBJ_PROVIDER) {
    // Counted only after the read above, which may have changed the block.
    DWORD n = ui_DlgDeviceCount(blk, G_tspui_blksize);
    for (DWORD i = 0; i < n && rec == NULL; i++) {
      if (ui_Record(i)->dwDeviceID != id) continue;
      rec = ui_Record(i);
      // The first dwExtNum records have a phone device, numbered in record order from the base:
      // with base 10, record 3 shows 13. Records after them show dashes.
      if (i < blk->dwExtNum)
        snprintf(phone, sizeof phone, "%d", (int)(blk->lPhoneDeviceIDBase + (LONG)i));
      else
        strcpy(phone, "---");
    }
    if (rec == NULL) return false;
  } else {
    rec = ui_Record0();
  }
  char title[64];
  // Only the low 12 bits are the port shown: a wPort of 0x1005 gives "Port005 ".
  snprintf(title, sizeof title, "Port%03d ", rec->wPort & 0x0FFF);
  std::string caption = title;
  if (G_tspui_objtype == VTSP_DLGOBJ_LINE) {
    char dir[MAX_PATH + 1];
    UINT n = GetSystemDirectoryA(dir, sizeof dir);
    WIN32_FIND_DATAA found;
    HANDLE h = INVALID_HANDLE_VALUE;
    // GetSystemDirectoryA returns 0 on failure and the needed size when the buffer is too small.
    // In both cases no search is made and the handle stays invalid, which counts as file not
    // found.
    if (n > 0 && n <= MAX_PATH) h = FindFirstFileA((std::string(dir) + "\\TLV_TSP.tsp").c_str(), &found);
    // Only whether the file exists matters. The version joins the caption when it does not.
    if (h != INVALID_HANDLE_VALUE)
      FindClose(h);
    else
      caption += " TSPVer." + ui_VersionText(blk);
  }
  SetWindowTextA(hDlg, caption.c_str());
  SetDlgItemTextA(hDlg, IDC_LINE_NAME, ui_ShownName(rec).c_str());
  char number[16];
  snprintf(number, sizeof number, "%d", (int)id);
  SetDlgItemTextA(hDlg, IDC_LINE_LINEID, number);
  SetDlgItemTextA(hDlg, IDC_LINE_PHONEID, phone);
  // This dialog does not offer PC, hence also the false passed to ui_CallModeRadios.
  ui_Enable(hDlg, IDC_LINE_PC, false);
  ui_Show(hDlg, IDC_LINE_PC, false);
  ui_CallModeRadios(hDlg, rec, false);
  return true;
}

// OK of either page. Returns the page's answer to PSN_APPLY.
LONG_PTR ui_SheetApply(bool basic_page) {
  VTSP_DLGDATA *blk = G_tspui_blk;
  VTSP_DLGDEVICE *rec = ui_Record0();
  // The same test by which ui_BasicPageProc greys its controls; the call page has no such limit.
  bool usable = !basic_page || (rec->dwLineState != 3 && rec->chMount != 0);
  if (G_tspui_applied || !ui_IsExtension(rec) || !usable) {
    ui_Send(VTSP_DLGFUNC_CLOSELINE);
    ui_DlgRestoreAddresses(blk);
    return PSNRET_NOERROR;
  }
  // Read whichever page is being applied: the call page comes first, and its pass must already
  // include what was typed on the basic page. In multi-line mode these fields are left out.
  if (!ui_ProviderMultiLine() && G_tspui_page2flag && G_tspui_page2 != NULL) {
    HWND page = G_tspui_page2;
    std::string name = ui_ItemText(page, IDC_BASIC_NAME, 100);
    if (name.empty()) {
      // An empty name is reported, but the record keeps its old name and the other fields are
      // still taken over.
      ui_Box(page, UI_MSG_NO_LINENAME, UI_CAP_LINENAME_ERROR, MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
    } else {
      // Cleared first, so that a shorter name leaves no tail of the longer one behind.
      memset(rec->LineName, 0, sizeof rec->LineName);
      memcpy(rec->LineName, name.data(), name.size());
    }
    std::string trunks = ui_ItemText(page, IDC_BASIC_TRUNKS, 402);
    memset(blk->BlockTrunk, 0, sizeof blk->BlockTrunk);
    memcpy(blk->BlockTrunk, trunks.data(), trunks.size());
    // Only the three low bits belong to the check boxes, the rest is kept: 0x1A with HIDEOUT and
    // HIDEINT ticked becomes 0x18 | 1 | 4 = 0x1D.
    DWORD bits = blk->CallNotifyType & ~7u;
    if (ui_Checked(page, IDC_BASIC_HIDEOUT)) bits |= 1;
    if (ui_Checked(page, IDC_BASIC_HIDEIN)) bits |= 2;
    if (ui_Checked(page, IDC_BASIC_HIDEINT)) bits |= 4;
    blk->CallNotifyType = bits;
  }
  // Refused, the sheet stays open: the retry reads the basic page again,
  // with what the user changed after the refusal.
  if (ui_Send(VTSP_DLGFUNC_SAVELINESET) != 0) return PSNRET_INVALID_NOCHANGEPAGE;
  G_tspui_page2flag = false;
  ui_DlgRestoreAddresses(blk);
  // Set only after a successful save, so a refused one can be tried again.
  G_tspui_applied = true;
  return PSNRET_NOERROR;
}

// PSN_* of both pages; TRUE when handled.
bool ui_SheetNotify(HWND hDlg, const NMHDR *hdr, bool basic_page) {
  switch (hdr->code) {
    case PSN_HELP:
      ui_Help(hDlg, basic_page ? UI_HELP_BASIC : UI_HELP_CALLSET);
      return true;
    case PSN_RESET:
      ui_Send(VTSP_DLGFUNC_CLOSELINE);
      ui_DlgRestoreAddresses(G_tspui_blk);
      return true;
    case PSN_APPLY:
      // A dialog procedure cannot return this answer itself: it goes into DWLP_MSGRESULT, and the
      // TRUE that follows makes the sheet look there.
      SetWindowLongPtrA(hDlg, DWLP_MSGRESULT, ui_SheetApply(basic_page));
      return true;
  }
  return false;
}

void ui_BasicHideControls(HWND hDlg, bool enable) {
  for (int id : kHideControls) ui_Enable(hDlg, id, enable);
}

INT_PTR CALLBACK ui_CallPageProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  switch (uMsg) {
    case WM_INITDIALOG: {
      VTSP_DLGDATA *blk = G_tspui_blk;
      G_tspui_applied = false;
      // The sheet starts on this page, so the flags of an earlier sheet are cleared here before
      // the basic page can set its own.
      G_tspui_page2flag = false;
      VTSP_DLGDEVICE *rec = ui_Record0();
      char number[16];
      snprintf(number, sizeof number, "%d",
               (int)(G_tspui_objtype == VTSP_DLGOBJ_LINE ? (DWORD)G_tspui_objid : rec->dwDeviceID));
      SetDlgItemTextA(hDlg, IDC_LINE_LINEID, number);
      snprintf(number, sizeof number, "%d", (int)blk->lPhoneDeviceIDBase);
      SetDlgItemTextA(hDlg, IDC_LINE_PAGEPHONE, number);
      for (int id : {IDC_LINE_PAGEPHONE, IDC_LINE_LBL_PAGEPHONE}) {
        ui_Show(hDlg, id, false);
        ui_Enable(hDlg, id, false);
      }
      // Outside single-line mode a stored name is dropped, so the built one below takes its place.
      if (!ui_ProviderSingleLine()) memset(rec->LineName, 0, sizeof rec->LineName);
      std::string name = UI_FIELD(rec->LineName);
      if (name.empty()) {
        name = ui_BuiltLineName(blk, rec);
        memset(rec->LineName, 0, sizeof rec->LineName);
        // The built name goes into the record, where the basic page and the save find it. It is
        // cut to leave a closing zero byte.
        memcpy(rec->LineName, name.data(), name.size() < sizeof rec->LineName ? name.size() : sizeof rec->LineName - 1);
      }
      SetDlgItemTextA(hDlg, IDC_LINE_NAME, UI_FIELD(rec->LineName).c_str());
      ui_CallModeRadios(hDlg, rec, true);
      // Mode 3 checks the PC radio, which is hidden here, so neither visible radio is marked then.
      ui_Show(hDlg, IDC_LINE_PC, false);
      return 1;
    }
    case WM_COMMAND:
      if (HIWORD(wParam) == BN_CLICKED) ui_CallModeCommand(LOWORD(wParam));
      return 0;
    case WM_NOTIFY:
      return ui_SheetNotify(hDlg, (const NMHDR *)lParam, false) ? 1 : 0;
  }
  return 0;
}

INT_PTR CALLBACK ui_BasicPageProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  switch (uMsg) {
    case WM_INITDIALOG: {
      VTSP_DLGDATA *blk = G_tspui_blk;
      VTSP_DLGDEVICE *rec = ui_Record0();
      G_tspui_page2 = hDlg;
      G_tspui_applied = false;
      // A page is created when the user first opens its tab, so this flag tells ui_SheetApply that
      // there are fields to read.
      G_tspui_page2flag = true;
      std::string name = UI_FIELD(rec->LineName);
      if (!name.empty()) SetDlgItemTextA(hDlg, IDC_BASIC_NAME, name.c_str());
      std::string number;
      // The number comes from the provider dialog's extension field as it stands, saved or not,
      // and is for display only.
      if (G_tspui_provdlg != NULL) number = ui_ItemText(G_tspui_provdlg, IDC_CFG1_EXT, 33);
      SetDlgItemTextA(hDlg, IDC_BASIC_NUMBER, number.c_str());
      ui_Enable(hDlg, IDC_BASIC_NUMBER, false);
      if (blk->CallNotify <= 2) {
        // Relies on the IDs of modes 0 to 2 being consecutive: CallNotify 2 checks IDC_BASIC_MODE0
        // + 2.
        CheckDlgButton(hDlg, IDC_BASIC_MODE0 + (int)blk->CallNotify, BST_CHECKED);
      } else {
        CheckDlgButton(hDlg, IDC_BASIC_MODE3, BST_CHECKED);
        ui_BasicHideControls(hDlg, false);
      }
      if (blk->CallNotifyType & 1) CheckDlgButton(hDlg, IDC_BASIC_HIDEOUT, BST_CHECKED);
      if (blk->CallNotifyType & 2) CheckDlgButton(hDlg, IDC_BASIC_HIDEIN, BST_CHECKED);
      if (blk->CallNotifyType & 4) CheckDlgButton(hDlg, IDC_BASIC_HIDEINT, BST_CHECKED);
      std::string trunks = UI_FIELD(blk->BlockTrunk);
      if (!trunks.empty()) SetDlgItemTextA(hDlg, IDC_BASIC_TRUNKS, trunks.c_str());
      // Must stay after the mode handling, so that nothing enables a control again on a line that
      // cannot be edited.
      if (!ui_IsExtension(rec) || rec->dwLineState == 3 || rec->chMount == 0)
        for (int id : kBasicControls) ui_Enable(hDlg, id, false);
      return 1;
    }
    case WM_COMMAND:
      if (HIWORD(wParam) != BN_CLICKED) return 0;
      switch (LOWORD(wParam)) {
        case IDC_BASIC_MODE0:
        case IDC_BASIC_MODE1:
        case IDC_BASIC_MODE2:
          G_tspui_blk->CallNotify = (DWORD)(LOWORD(wParam) - IDC_BASIC_MODE0);
          ui_BasicHideControls(hDlg, true);
          break;
        case IDC_BASIC_MODE3:
          G_tspui_blk->CallNotify = 3;
          ui_BasicHideControls(hDlg, false);
          // Only the controls are emptied here; CallNotifyType and BlockTrunk follow when
          // ui_SheetApply reads them back.
          for (int id : {IDC_BASIC_HIDEOUT, IDC_BASIC_HIDEIN, IDC_BASIC_HIDEINT})
            CheckDlgButton(hDlg, id, BST_UNCHECKED);
          SetDlgItemTextA(hDlg, IDC_BASIC_TRUNKS, "");
          break;
      }
      return 0;
    case WM_NOTIFY:
      return ui_SheetNotify(hDlg, (const NMHDR *)lParam, true) ? 1 : 0;
    case WM_DESTROY:
      // ui_SheetApply checks this handle, so it must not outlive the page.
      G_tspui_page2 = NULL;
      return 0;
  }
  return 0;
}

}  // namespace

INT_PTR CALLBACK ui_CallSettingProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  switch (uMsg) {
    case WM_INITDIALOG:
      // The line's device ID arrives as the dialog's creation parameter, passed by ui_Detail.
      if (!ui_CallSettingInit(hDlg, (DWORD)lParam)) EndDialog(hDlg, IDCANCEL);
      return 1;
    case WM_COMMAND:
      if (HIWORD(wParam) != BN_CLICKED) return 0;
      switch (LOWORD(wParam)) {
        case IDC_LINE_SPEAKER:
        case IDC_LINE_HEADSET:
          ui_CallModeCommand(LOWORD(wParam));
          break;
        case IDC_LINE_OK:
          // A refused save leaves the dialog open with the choice intact.
          if (ui_Send(VTSP_DLGFUNC_SAVECALLMODE) != 0) break;
          ui_DlgRestoreAddresses(G_tspui_blk);
          EndDialog(hDlg, IDOK);
          break;
        case IDC_LINE_CANCEL:
          ui_Send(VTSP_DLGFUNC_CLOSELINE);
          ui_DlgRestoreAddresses(G_tspui_blk);
          EndDialog(hDlg, IDCANCEL);
          break;
        case IDC_LINE_HELP:
          ui_Help(hDlg, UI_HELP_CALLSET);
          break;
        case IDCANCEL:  // the window's close box: nothing told to the provider
          EndDialog(hDlg, IDCANCEL);
          break;
      }
      return 0;
  }
  return 0;
}

// Runs the sheet until it is closed, so the caption and page array may live on the stack. Line
// mode 0 gets both pages, any other only the call page.
INT_PTR ui_LineSheet(HWND owner, const char *caption_utf8, DWORD line_mode) {
  bool ja = ui_Japanese(G_tspui_blk);
  std::string caption = ui_Acp(caption_utf8);
  PROPSHEETPAGEA pages[2];
  memset(pages, 0, sizeof pages);
  pages[0].dwSize = sizeof pages[0];
  pages[0].dwFlags = PSP_HASHELP;
  pages[0].hInstance = G_tspui_hinst;
  pages[0].pszTemplate = MAKEINTRESOURCEA(ja ? IDD_CALLPAGE_JA : IDD_CALLPAGE_EN);
  pages[0].pfnDlgProc = ui_CallPageProc;
  pages[1] = pages[0];
  pages[1].pszTemplate = MAKEINTRESOURCEA(ja ? IDD_BASICPAGE_JA : IDD_BASICPAGE_EN);
  pages[1].pfnDlgProc = ui_BasicPageProc;
  PROPSHEETHEADERA sheet;
  memset(&sheet, 0, sizeof sheet);
  sheet.dwSize = sizeof sheet;
  // Without an Apply button, PSN_APPLY comes from OK alone.
  sheet.dwFlags = PSH_PROPSHEETPAGE | PSH_NOAPPLYNOW | PSH_HASHELP;
  sheet.hwndParent = owner;
  sheet.hInstance = G_tspui_hinst;
  sheet.pszCaption = caption.c_str();
  sheet.nPages = line_mode == 0 ? 2 : 1;
  sheet.nStartPage = 0;
  sheet.ppsp = pages;
  INT_PTR rc = PropertySheetA(&sheet);
  G_tspui_page2 = NULL;
  return rc;
}
