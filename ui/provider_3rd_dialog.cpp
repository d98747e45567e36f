// The third-party provider dialog: system information, connection status
// and network settings on the first tab, the provider's line devices on the
// second.
#include <win32/commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config_state.h"
#include "ui_module.h"

// Shows the system status, the network settings and a device list, and saves the network settings.
// Both tabs are controls of one window, which ui_Layout shows or hides. ui_FillList writes the
// block's records into the list once at start. ui_Detail reads the chosen device's ID back out of
// the list text and opens the call-setting dialog for it, while OK goes through ui_ThirdPartyOk.
// The procedure is exported under its plain C name.
extern "C" __attribute__((visibility("default"))) INT_PTR CALLBACK ConfigMain3rdDlgProc(HWND hDlg, UINT uMsg,
                                                                                         WPARAM wParam, LPARAM lParam);

namespace {

// Shown on the first tab and hidden on the second. A control added to the first tab must be listed
// here, or it stays visible over the device list.
const int kFirstTab[] = {IDC_CFG_GRP_SYSTEM,   IDC_CFG_GRP_STATUS,   IDC_CFG_GRP_NETWORK, IDC_CFG_GRP_MODE,
                         IDC_CFG_GRP_LOG,      IDC_CFG_LBL_COMPANY,  IDC_CFG_LBL_VERSION, IDC_CFG_COMPANY,
                         IDC_CFG_VERSION,      IDC_CFG_LBL_PBXADDR,  IDC_CFG_LBL_PBXPORT, IDC_CFG_LBL_MYADDR,
                         IDC_CFG_LBL_TIMEOUT,  IDC_CFG_PBXADDR,      IDC_CFG_PBXPORT,     IDC_CFG_MYADDR,
                         IDC_CFG_TIMEOUT,      IDC_CFG_LOGSET,       IDC_CFG_MULTI,       IDC_CFG_SINGLE,
                         IDC_CFG_STATUS};

// Both the line count and the list state must agree before the records are read or the list is
// enabled.
bool ui_ListUsable() { return G_tspui_counts.dwLines > 0 && G_tspui_blk->chListState == VTSP_DLGLIST_VALID; }

// Sets the controls for one tab: 0 is the system page, any other value the device page. It must
// run after each change of tab, since the tab control itself hides nothing here.
void ui_Layout(HWND hDlg, int tab) {
  if (tab == 0) {
    for (int id : {IDC_CFG_OK, IDC_CFG_CANCEL, IDC_CFG_HELP}) ui_Enable(hDlg, id, true);
    ui_Show(hDlg, IDC_CFG_LIST, false);
    ui_Show(hDlg, IDC_CFG_DETAIL, false);
    for (int id : kFirstTab) {
      ui_Show(hDlg, id, true);
      ui_Enable(hDlg, id, true);
    }
    for (int id : {IDC_CFG_MAKECALL, IDC_CFG_REFRESH, IDC_CFG_DETAILCFG}) ui_Show(hDlg, id, false);
    CheckDlgButton(hDlg, IDC_CFG_MAKECALL, BST_UNCHECKED);
    // The loop above has just enabled these two, so this must come after it. The line mode can be
    // seen here but not changed.
    ui_Enable(hDlg, IDC_CFG_MULTI, false);
    ui_Enable(hDlg, IDC_CFG_SINGLE, false);
  } else {
    for (int id : kFirstTab) ui_Show(hDlg, id, false);
    for (int id : {IDC_CFG_MAKECALL, IDC_CFG_REFRESH, IDC_CFG_DETAILCFG}) ui_Show(hDlg, id, false);
    ui_Show(hDlg, IDC_CFG_LIST, true);
    ui_Enable(hDlg, IDC_CFG_LIST, ui_ListUsable());
    ui_Show(hDlg, IDC_CFG_DETAIL, true);
    // Starts greyed even if a row is still selected from before; the next list notification in
    // ConfigMain3rdDlgProc enables it again.
    ui_Enable(hDlg, IDC_CFG_DETAIL, false);
  }
}

void ui_FillList(HWND hDlg) {
  HWND list = GetDlgItem(hDlg, IDC_CFG_LIST);
  RECT rc;
  GetClientRect(list, &rc);
  // Each column but the last takes a ninth of the list's width, the last a fixed 210: a list 900
  // wide gets columns of 100.
  int ninth = (rc.right - rc.left) / 9;
  for (int col = 0; col < UI_COLUMNS; col++) {
    LVCOLUMNA c;
    memset(&c, 0, sizeof c);
    c.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
    c.fmt = LVCFMT_LEFT;
    c.cx = col < UI_COLUMNS - 1 ? ninth : 210;
    c.pszText = (LPSTR)G_ui_column_headers[col];
    c.iSubItem = col;
    SendMessageA(list, LVM_INSERTCOLUMNA, (WPARAM)col, (LPARAM)&c);
  }
  // The headers are already in place, so an unusable list appears empty but with its columns.
  if (!ui_ListUsable()) return;
  DWORD n = ui_DlgDeviceCount(G_tspui_blk, G_tspui_blksize);
  for (DWORD i = 0; i < n; i++) {
    const VTSP_DLGDEVICE *dev = ui_Record(i);
    for (int col = 0; col < UI_COLUMNS; col++) {
      std::string text = ui_DeviceCell(G_tspui_blk, dev, i, col);
      LVITEMA item;
      memset(&item, 0, sizeof item);
      item.iItem = (int)i;
      item.iSubItem = col;
      item.pszText = (LPSTR)text.c_str();
      // Column 0 creates the row and the other columns only fill it in, so it has to come first.
      // The text pointer is needed only during the call, because the list keeps its own copy.
      if (col == 0) {
        item.mask = LVIF_TEXT | LVIF_PARAM;
        item.lParam = (LPARAM)dev->dwDeviceID;
        SendMessageA(list, LVM_INSERTITEMA, 0, (LPARAM)&item);
      } else {
        item.mask = LVIF_TEXT;
        SendMessageA(list, LVM_SETITEMTEXTA, (WPARAM)i, (LPARAM)&item);
      }
    }
  }
}

void ui_Detail(HWND hDlg) {
  HWND list = GetDlgItem(hDlg, IDC_CFG_LIST);
  // Starting from -1 searches from the first row; a negative answer means nothing is selected, and
  // no dialog opens.
  int row = (int)SendMessageA(list, LVM_GETNEXTITEM, (WPARAM)-1, LVNI_SELECTED);
  if (row < 0) return;
  // The whole ID: a 32-bit number has at most ten digits.
  char text[16] = {0};
  LVITEMA item;
  memset(&item, 0, sizeof item);
  // Column 6 must hold the device ID in decimal, as text. Whoever reorders the columns in
  // ui_DeviceCell has to change this index too.
  item.iSubItem = 6;
  item.pszText = text;
  item.cchTextMax = sizeof text;
  SendMessageA(list, LVM_GETITEMTEXTA, (WPARAM)row, (LPARAM)&item);
  // A cell reading "12" gives 12, which ui_CallSettingInit then looks up among the records by
  // dwDeviceID. A text without digits gives 0.
  DWORD id = (DWORD)strtoul(text, NULL, 10);
  ui_SubDialog(hDlg, IDD_CALLSET_JA, IDD_CALLSET_EN, ui_CallSettingProc, (LPARAM)id);
}

// Saves only the network settings, and without asking first. The dialog closes only when both the
// check and the save succeed.
void ui_ThirdPartyOk(HWND hDlg) {
  VTSP_DLGDATA *blk = G_tspui_blk;
  // One byte more than the longest address, so that a longer text is seen
  // whole and refused rather than cut to a valid one.
  std::string pbx = ui_ItemText(hDlg, IDC_CFG_PBXADDR, 17);
  std::string port = ui_ItemText(hDlg, IDC_CFG_PBXPORT, 10);
  std::string my = ui_ItemText(hDlg, IDC_CFG_MYADDR, 34);
  UI_NETINPUT in = {pbx.c_str(), port.c_str(), my.c_str()};
  int msg = ui_NetworkCheck(blk, &in);
  if (msg == UI_MSG_NONE) {
    LONG rc = ui_Send(VTSP_DLGFUNC_SAVENETWORK);
    // Runs whether or not the save succeeded, since the block is used again in either case: by the
    // comparison below or by the next OK.
    ui_DlgRestoreAddresses(blk);
    if (rc != 0) msg = UI_MSG_REGISTRY;
  }
  if (msg != UI_MSG_NONE) {
    ui_Box(hDlg, msg, UI_CAP_INPUT_ERROR, MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
    return;
  }
  // The restart notice depends on a real difference between the state at opening and the block, so
  // OK without a change closes silently.
  if (ui_NetworkChanged(&G_tspui_opened, blk))
    ui_Box(hDlg, UI_MSG_REBOOT, UI_CAP_UPDATE, MB_OK | MB_ICONINFORMATION);
  EndDialog(hDlg, IDOK);
}

}  // namespace

INT_PTR CALLBACK ConfigMain3rdDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  switch (uMsg) {
    case WM_INITDIALOG: {
      std::string title = ui_SwitchName(G_tspui_blk) + " Telephony Service Provider";
      SetWindowTextA(hDlg, title.c_str());
      HWND tab = GetDlgItem(hDlg, IDC_CFG_TAB);
      bool ja = ui_Japanese(G_tspui_blk);
      const char *names[2] = {ja ? "ﾃﾚﾌｫﾆｰｼｽﾃﾑ情報" : "Telephony System Information", ja ? "ﾃﾞﾊﾞｲｽ情報" : "Device"};
      for (int i = 0; i < 2; i++) {
        std::string text = ui_Acp(names[i]);
        TCITEMA item;
        memset(&item, 0, sizeof item);
        item.mask = TCIF_TEXT;
        item.pszText = (LPSTR)text.c_str();
        SendMessageA(tab, TCM_INSERTITEMA, (WPARAM)i, (LPARAM)&item);
      }
      G_tspui_provdlg = hDlg;
      ui_FillStatus(hDlg);
      ui_FillList(hDlg);
      // Comes after both fills, so the layout has the last word on what is visible and enabled.
      ui_Layout(hDlg, 0);
      return 1;
    }
    case WM_NOTIFY: {
      const NMHDR *hdr = (const NMHDR *)lParam;
      if (hdr->idFrom == IDC_CFG_TAB && hdr->code == TCN_SELCHANGE) {
        // TCN_SELCHANGE arrives once the selection has moved, so the query returns the new tab.
        ui_Layout(hDlg, (int)SendMessageA(GetDlgItem(hDlg, IDC_CFG_TAB), TCM_GETCURSEL, 0, 0));
      } else if (hdr->idFrom == IDC_CFG_LIST && (hdr->code == LVN_ITEMCHANGED || hdr->code == NM_CLICK)) {
        HWND list = GetDlgItem(hDlg, IDC_CFG_LIST);
        // The list also reports rows losing their selection, so the current state is asked for
        // instead of being taken from the notification.
        bool selected = SendMessageA(list, LVM_GETNEXTITEM, (WPARAM)-1, LVNI_SELECTED) >= 0;
        ui_Enable(hDlg, IDC_CFG_DETAIL, selected);
      }
      return 0;
    }
    case WM_COMMAND:
      // Edit fields and other controls send WM_COMMAND too, for instance on each change of text;
      // only clicks are acted on.
      if (HIWORD(wParam) != BN_CLICKED) return 0;
      switch (LOWORD(wParam)) {
        case IDC_CFG_LOGSET:
          ui_SubDialog(hDlg, IDD_LOGSET_JA, IDD_LOGSET_EN, ui_LogLevelProc, 0);
          break;
        case IDC_CFG_DETAILCFG:
          ui_SubDialog(hDlg, IDD_SECONDARY_JA, IDD_SECONDARY_EN, ui_SecondaryProc, 0);
          break;
        case IDC_CFG_DETAIL:
          ui_Detail(hDlg);
          break;
        case IDC_CFG_HELP: {
          int tab = (int)SendMessageA(GetDlgItem(hDlg, IDC_CFG_TAB), TCM_GETCURSEL, 0, 0);
          // The second tab has index 1 and its own help topic.
          ui_Help(hDlg, tab == 1 ? UI_HELP_DEVICES : UI_HELP_PROVIDER);
          break;
        }
        case IDC_CFG_CANCEL:
          ui_Send(VTSP_DLGFUNC_CLOSECONFIG);
          ui_DlgRestoreAddresses(G_tspui_blk);
          EndDialog(hDlg, IDCANCEL);
          break;
        case IDC_CFG_OK:
          ui_ThirdPartyOk(hDlg);
          break;
      }
      return 0;
  }
  return 0;
}
