// The two small dialogs opened from the provider dialogs: further PBX
// addresses the driver may try, and the provider's log level.
#include <string>

#include "config_state.h"
#include "ui_module.h"

namespace {

// The edits of positions 1 to 8.
const int kSecondaryEdits[VTSP_DLGSECONDARY_MAX] = {1146, 1134, 1136, 1138, 1141, 1143, 1130, 1145};

// Nothing is sent until ui_PackSecondary returns 0 for the eight texts. Any other result goes into
// the warning as a number, and the dialog stays open with the user's entries.
void ui_SecondaryOk(HWND hDlg) {
  VTSP_DLGDATA *blk = G_tspui_blk;
  std::string texts[VTSP_DLGSECONDARY_MAX];
  const char *ptrs[VTSP_DLGSECONDARY_MAX];
  for (int i = 0; i < VTSP_DLGSECONDARY_MAX; i++) {
    texts[i] = ui_ItemText(hDlg, kSecondaryEdits[i], 17);
    // The pointers lead into texts, so those strings must stay unchanged and alive until
    // ui_PackSecondary has returned.
    ptrs[i] = texts[i].c_str();
  }
  int bad = ui_PackSecondary(blk, ptrs);
  if (bad != 0) {
    bool ja = ui_Japanese(blk);
    std::string text = ui_Message(UI_MSG_BAD_SECONDARY, ja);
    size_t at = text.find("%d");
    // Only the first %d is replaced: a result of 3 puts "3" in its place. A message without %d is
    // shown as it stands.
    if (at != std::string::npos) text.replace(at, 2, std::to_string(bad));
    MessageBoxA(hDlg, text.c_str(), ui_Message(UI_CAP_INPUT_ERROR, ja).c_str(), MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
    return;
  }
  LONG rc = ui_Send(VTSP_DLGFUNC_SAVESECONDARY);
  // Runs after a failed save as well; only the closing of the dialog depends on rc.
  ui_DlgRestoreAddresses(blk);
  if (rc == 0) EndDialog(hDlg, IDOK);
}

void ui_LogLevelOk(HWND hDlg) {
  VTSP_DLGDATA *blk = G_tspui_blk;
  UI_LOGLEVEL_OK ok;
  ui_LogLevelDecision(blk->dwlog_level, ui_Checked(hDlg, IDC_LOG_TRACE), &ok);
  // MB_DEFBUTTON2 makes Cancel the default, so pressing Enter at once declines. Any answer but OK
  // leaves before the block's level is touched.
  if (ok.ask && ui_Box(hDlg, UI_MSG_TRACE_ASK, UI_CAP_UPDATE, MB_OKCANCEL | MB_ICONWARNING | MB_DEFBUTTON2) != IDOK) {
    EndDialog(hDlg, IDCANCEL);
    return;
  }
  // ui_Send is given only a function code, so the new level has to be in the block before the
  // call.
  blk->dwlog_level = ok.level;
  LONG rc = ui_Send(VTSP_DLGFUNC_SAVELOGLEVEL);
  ui_DlgRestoreAddresses(blk);
  if (rc != 0) {
    ui_Box(hDlg, UI_MSG_REGISTRY, UI_CAP_ERROR, MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
    return;
  }
  if (ok.changed) ui_Box(hDlg, UI_MSG_REBOOT, UI_CAP_UPDATE, MB_OK | MB_ICONINFORMATION);
  EndDialog(hDlg, IDOK);
}

}  // namespace

INT_PTR CALLBACK ui_SecondaryProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  (void)lParam;
  switch (uMsg) {
    case WM_INITDIALOG: {
      DWORD n = G_tspui_blk->SecondaryNum;
      // Both bounds are needed: a SecondaryNum of 10 still fills only the eight edits that exist.
      for (DWORD i = 0; i < n && i < VTSP_DLGSECONDARY_MAX; i++)
        SetDlgItemTextA(hDlg, kSecondaryEdits[i], UI_FIELD(G_tspui_blk->SecondaryIPAddr[i]).c_str());
      return 1;
    }
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDOK: ui_SecondaryOk(hDlg); break;
        case IDCANCEL: EndDialog(hDlg, IDCANCEL); break;
        case IDHELP: ui_Help(hDlg, UI_HELP_SECONDARY); break;
      }
      return 0;
  }
  return 0;
}

INT_PTR CALLBACK ui_LogLevelProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  (void)lParam;
  switch (uMsg) {
    case WM_INITDIALOG:
      // A level other than 1 or 127 checks neither button here.
      if (G_tspui_blk->dwlog_level == 1) CheckDlgButton(hDlg, IDC_LOG_NORMAL, BST_CHECKED);
      if (G_tspui_blk->dwlog_level == 127) CheckDlgButton(hDlg, IDC_LOG_TRACE, BST_CHECKED);
      return 1;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDOK: ui_LogLevelOk(hDlg); break;
        case IDCANCEL: EndDialog(hDlg, IDCANCEL); break;
        case IDHELP: ui_Help(hDlg, UI_HELP_LOGSET); break;
      }
      return 0;
  }
  return 0;
}
