// The provider dialogs' value controls and status text, filled from the
// block as the provider read it.
#include <cstdio>

#include "config_state.h"
#include "ui_module.h"

// Fills the controls common to both modes first, then those of tsp_mode 0 or 1. For another mode
// only the common ones are set.
void ui_FillStatus(HWND hDlg) {
  VTSP_DLGDATA *blk = G_tspui_blk;
  SetDlgItemTextA(hDlg, IDC_CFG_VERSION, ui_VersionText(blk).c_str());
  SetDlgItemTextA(hDlg, IDC_CFG_STATUS, ui_StatusText(blk, ui_Record(0)).c_str());
  char number[16];
  SetDlgItemTextA(hDlg, IDC_CFG_PBXADDR, UI_FIELD(blk->pbxipaddress).c_str());
  // A port of 0 is shown as an empty field, not as "0".
  number[0] = '\0';
  if (blk->pbxport != 0) snprintf(number, sizeof number, "%d", (int)blk->pbxport);
  SetDlgItemTextA(hDlg, IDC_CFG_PBXPORT, number);
  SetDlgItemTextA(hDlg, IDC_CFG_MYADDR, UI_FIELD(blk->myipaddress).c_str());
  if (blk->tsp_mode == 0) {
    // The buffer still holds the port. Without this reset a socktimer of 0 would show, say, 40001
    // as the timeout.
    number[0] = '\0';
    if (blk->socktimer != 0) snprintf(number, sizeof number, "%d", (int)blk->socktimer);
    SetDlgItemTextA(hDlg, IDC_CFG_TIMEOUT, number);
    if (blk->brigeMode == 1) CheckDlgButton(hDlg, IDC_CFG_MULTI, BST_CHECKED);
    if (blk->brigeMode == 0) CheckDlgButton(hDlg, IDC_CFG_SINGLE, BST_CHECKED);
    // In this mode the flag is cleared in the block itself, so it agrees with the unchecked,
    // disabled box.
    blk->MakeCallDlg = 0;
    CheckDlgButton(hDlg, IDC_CFG_MAKECALL, BST_UNCHECKED);
    ui_Enable(hDlg, IDC_CFG_MAKECALL, false);
  } else if (blk->tsp_mode == 1) {
    const VTSP_DLGDEVICE *rec0 = ui_Record0();
    std::string ext = UI_FIELD(rec0->chNumber), name = UI_FIELD(rec0->chName);
    SetDlgItemTextA(hDlg, IDC_CFG1_EXT, ext.empty() ? "-" : ext.c_str());
    SetDlgItemTextA(hDlg, IDC_CFG1_EXTNAME, name.empty() ? "-" : name.c_str());
    // The Outlook box can be used only with brigeMode 0. Mode 2 disables it and checks neither the
    // multi nor the single button.
    switch (blk->brigeMode) {
      case 1:
        CheckDlgButton(hDlg, IDC_CFG_MULTI, BST_CHECKED);
        ui_Enable(hDlg, IDC_CFG1_OUTLOOK, false);
        break;
      case 0:
        CheckDlgButton(hDlg, IDC_CFG_SINGLE, BST_CHECKED);
        ui_Enable(hDlg, IDC_CFG1_OUTLOOK, true);
        if (blk->Outlook == 1) CheckDlgButton(hDlg, IDC_CFG1_OUTLOOK, BST_CHECKED);
        break;
      case 2:
        ui_Enable(hDlg, IDC_CFG1_OUTLOOK, false);
        break;
    }
  }
}
