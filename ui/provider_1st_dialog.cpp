// The first-party provider dialog: the one extension this PC works with,
// the network settings, the line mode and the Outlook option. Saving asks
// first and ends with a request to restart the PC.
#include <win32/commctrl.h>

#include <cstring>

#include "config_state.h"
#include "ui_module.h"

namespace {

// Runs the settings dialog for a PC that works with a single extension. ui_FirstPartyProc fills
// the controls from G_tspui_blk, opens the line sheet and hands OK to ui_FirstPartyOk, which reads
// the fields, has ui_FirstPartyDecision judge them against the state at opening, asks the user,
// checks the input and only then sends the save. G_tspui_provdlg lets the line pages read this
// dialog's mode radios and extension field before anything is saved.
void ui_FirstPartyOk(HWND hDlg) {
  VTSP_DLGDATA *blk = G_tspui_blk;
  ui_Send(VTSP_DLGFUNC_REFRESH);
  ui_DlgRestoreAddresses(blk);
  std::string ext = ui_ItemText(hDlg, IDC_CFG1_EXT, 10);
  std::string pbx = ui_ItemText(hDlg, IDC_CFG_PBXADDR, 17);
  std::string port = ui_ItemText(hDlg, IDC_CFG_PBXPORT, 10);
  std::string my = ui_ItemText(hDlg, IDC_CFG_MYADDR, 34);
  // The struct only points into the four strings above, so they must live until the decision is
  // made.
  UI_FIRSTPARTY_IN in = {ui_Checked(hDlg, IDC_CFG_MULTI), ui_Checked(hDlg, IDC_CFG_SINGLE),
                         ui_Checked(hDlg, IDC_CFG1_OUTLOOK), ext.c_str(), pbx.c_str(), port.c_str(), my.c_str()};
  UI_FIRSTPARTY_OK ok;
  ui_FirstPartyDecision(&G_tspui_opened, &G_tspui_opened_rec0, &in, &ok);
  // With nothing to save, OK ends just like Cancel, without a question.
  if (!ok.save) {
    ui_Send(VTSP_DLGFUNC_CLOSECONFIG);
    ui_DlgRestoreAddresses(blk);
    EndDialog(hDlg, IDCANCEL);
    return;
  }
  // Cancel is the default button, so a hasty Enter saves nothing. The dialog then stays open and
  // the block's mode and Outlook fields are untouched.
  if (ui_Box(hDlg, UI_MSG_SAVE_ASK, UI_CAP_UPDATE, MB_OKCANCEL | MB_ICONQUESTION | MB_DEFBUTTON2) != IDOK) return;
  blk->brigeMode = ok.line_mode;
  blk->Outlook = ok.outlook;

  blk->MakeCallDlg = 0;
  // The checks run in order, each only if the one before passed, so the user sees one message at a
  // time and nothing is sent while one is pending.
  int msg = ui_ExtensionCheck(ui_Record0(), ext.c_str());
  if (msg == UI_MSG_NONE) {
    // The PBX address is left as it was when it does not pass.
    char before[sizeof blk->pbxipaddress];
    memcpy(before, blk->pbxipaddress, sizeof before);
    UI_NETINPUT net = {pbx.c_str(), port.c_str(), my.c_str()};
    msg = ui_NetworkCheck(blk, &net);
    // ui_NetworkCheck works on the block itself, hence the copy taken beforehand.
    if (msg == UI_MSG_BAD_PBXADDR) memcpy(blk->pbxipaddress, before, sizeof before);
  }
  if (msg == UI_MSG_NONE) {
    // The provider empties its line name at once: only an OK that is
    // saved may do that, not one its checks turn back.
    if (ok.clear_name) {
      ui_Send(VTSP_DLGFUNC_CLEARLINENAME);
      ui_DlgRestoreAddresses(blk);
    }
    LONG rc = ui_Send(VTSP_DLGFUNC_SAVE1STPARTY);
    ui_DlgRestoreAddresses(blk);
    if (rc != 0) msg = UI_MSG_REGISTRY;
  }
  // A failed check or save keeps the dialog open, so the input can be corrected.
  if (msg != UI_MSG_NONE) {
    ui_Box(hDlg, msg, UI_CAP_INPUT_ERROR, MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
    return;
  }
  ui_Box(hDlg, UI_MSG_REBOOT, UI_CAP_UPDATE, MB_OK | MB_ICONINFORMATION | MB_SYSTEMMODAL);
  EndDialog(hDlg, IDOK);
}

}  // namespace

INT_PTR CALLBACK ui_FirstPartyProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  (void)lParam;
  switch (uMsg) {
    case WM_INITDIALOG: {
      // Set before the line sheet can be opened, because its pages ask this window for the mode
      // and the extension number.
      G_tspui_provdlg = hDlg;
      std::string title = ui_SwitchName(G_tspui_blk) + " Telephony Service Provider";
      SetWindowTextA(hDlg, title.c_str());
      std::string name = ui_Acp(ui_Japanese(G_tspui_blk) ? "ﾃﾚﾌｫﾆｰｼｽﾃﾑ情報" : "Telephony System Information");
      TCITEMA item;
      memset(&item, 0, sizeof item);
      item.mask = TCIF_TEXT;
      item.pszText = (LPSTR)name.c_str();
      SendMessageA(GetDlgItem(hDlg, IDC_CFG_TAB), TCM_INSERTITEMA, 0, (LPARAM)&item);
      ui_FillStatus(hDlg);
      for (int id : {IDC_CFG_REFRESH, IDC_CFG_DETAILCFG}) {
        ui_Show(hDlg, id, false);
        ui_Enable(hDlg, id, false);
      }
      // The line sheet works on record 0, so it is offered only when the device list is valid.
      ui_Enable(hDlg, IDC_CFG1_LINECFG, G_tspui_blk->chListState == VTSP_DLGLIST_VALID);
      return 1;
    }
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDC_CFG_MULTI:
          // The Outlook option belongs to single-line mode. It is unticked as well as greyed,
          // since ui_FirstPartyOk reads the box even when it is disabled.
          CheckDlgButton(hDlg, IDC_CFG1_OUTLOOK, BST_UNCHECKED);
          ui_Enable(hDlg, IDC_CFG1_OUTLOOK, false);
          break;
        case IDC_CFG_SINGLE:
          ui_Enable(hDlg, IDC_CFG1_OUTLOOK, true);
          break;
        case IDC_CFG_LOGSET:
          ui_SubDialog(hDlg, IDD_LOGSET_JA, IDD_LOGSET_EN, ui_LogLevelProc, 0);
          break;
        case IDC_CFG_DETAILCFG:
          ui_SubDialog(hDlg, IDD_SECONDARY_JA, IDD_SECONDARY_EN, ui_SecondaryProc, 0);
          break;
        case IDC_CFG1_LINECFG:
          if (HIWORD(wParam) != BN_CLICKED) break;
          // Clears what an earlier sheet left behind; otherwise the next OK would close the line
          // without saving.
          G_tspui_applied = false;
          ui_DlgRestoreAddresses(G_tspui_blk);
          ui_LineSheet(hDlg, ui_Japanese(G_tspui_blk) ? "回線設定" : "Line Configuration",
                       ui_Checked(hDlg, IDC_CFG_MULTI) ? 1 : 0);
          break;
        case IDC_CFG_HELP:
          ui_Help(hDlg, UI_HELP_PROVIDER);
          break;
        case IDC_CFG_CANCEL:
          ui_Send(VTSP_DLGFUNC_CLOSECONFIG);
          ui_DlgRestoreAddresses(G_tspui_blk);
          EndDialog(hDlg, IDCANCEL);
          break;
        case IDC_CFG_OK:
          ui_FirstPartyOk(hDlg);
          break;
      }
      return 0;
  }
  return 0;
}
