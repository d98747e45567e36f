// The entry points of TAPI's user-interface model. The dialogs themselves
// live in TLV_TSPUI and reach the provider through the generic dialog data,
// so most of these have nothing to do.
#include <windows.h>

#include <cstring>

#include "vtsp_bastbl.h"
#include "vtsp_callreq.h"
#include "vtsp_dll.h"
#include "vtsp_line.h"
#include "vtsp_tables.h"
#include "vtsp_trace.h"


#define VTSP_TRC_UI_INSTALL 1
#define VTSP_TRC_UI_REMOVE 3
#define VTSP_TRC_UI_CONFIG 26
#define VTSP_TRC_UI_LINECONFIG 33
#define VTSP_TRC_UI_FREEDIALOG 65
#define VTSP_TRC_UI_IDENTIFY 67

static void ui_TraceId(BYTE id) { com_dtspTraceLog(VTSP_TRC_INTERNAL, &id, 1); }

LONG TSPIAPI TSPI_providerUIIdentify(LPWSTR lpszUIDLLName) {
  ui_TraceId(VTSP_TRC_UI_IDENTIFY);
  static const char name[] = "TLV_TSPUI.dll";
  if (lpszUIDLLName == NULL) return 0;
  for (size_t i = 0; i < sizeof(name); i++) lpszUIDLLName[i] = (WCHAR)(unsigned char)name[i];
  return 0;
}

LONG TSPIAPI TSPI_providerInstall(HWND hwndOwner, DWORD dwPermanentProviderID) {
  (void)hwndOwner;
  (void)dwPermanentProviderID;
  ui_TraceId(VTSP_TRC_UI_INSTALL);
  return 0;
}

LONG TSPIAPI TSPI_providerRemove(HWND hwndOwner, DWORD dwPermanentProviderID) {
  (void)hwndOwner;
  (void)dwPermanentProviderID;
  ui_TraceId(VTSP_TRC_UI_REMOVE);
  return 0;
}

LONG TSPIAPI TSPI_providerConfig(HWND hwndOwner, DWORD dwPermanentProviderID) {
  (void)hwndOwner;
  (void)dwPermanentProviderID;
  ui_TraceId(VTSP_TRC_UI_CONFIG);
  return 0;
}

LONG TSPIAPI TSPI_lineConfigDialog(DWORD dwDeviceID, HWND hwndOwner, LPCWSTR lpszDeviceClass) {
  (void)dwDeviceID;
  (void)hwndOwner;
  (void)lpszDeviceClass;
  ui_TraceId(VTSP_TRC_UI_LINECONFIG);
  return 0;
}

LONG TSPIAPI TSPI_providerFreeDialogInstance(HDRVDIALOGINSTANCE hdDlgInst) {
  ui_TraceId(VTSP_TRC_UI_FREEDIALOG);
  char flag[2] = {0, 0};
  DWORD index = 0;
  if (dll_ChkhdLine(dll_DlgInstLine(hdDlgInst), flag, &index) != 0) return LINEERR_OPERATIONFAILED;
  VTSP_LINEREF line;
  if (dll_LineRef(flag[0], index, &line) != 0) return LINEERR_OPERATIONFAILED;
  // Under the line's lock: a make call on another thread reads the handle to
  // decide whether the line's dialog is still up, and the receive thread
  // sends the dialog its notices through it.
  if (!dll_LockLine(&line)) return LINEERR_OPERATIONFAILED;
  // An earlier dialog of the line, let go at the line's close, frees nothing
  // of the one a call placed since has: that one would hear no more notices
  // and never end, and the line would take a second make call beside it.
  if (dll_DlgInstNumber(hdDlgInst) == *line.dlgInstNo) *line.htDlgInst = nullptr;
  dll_UnlockLine(&line);
  return 0;
}
