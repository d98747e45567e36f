// The talk/drop dialog: shown for each call that the provider places while
// its make-call dialog flag is on, steered by the provider's four notices,
// and reporting Talk or Hang Up back to the provider.
//
// Each dialog instance keeps its own record (TAPI's instance handle, the
// event TAPI waits on, the language and the window), so that a notice
// reaches the dialog of its own instance and never a window that has ended.
#include <tapi.h>
#include <tspi.h>

#include <cstring>
#include <list>
#include <mutex>

#include "ui_module.h"
#include "vtsp_defs.h"
#include "vtsp_dlgdata.h"

extern "C" __attribute__((visibility("default"))) INT_PTR CALLBACK TalkDropProc(HWND hDlg, UINT uMsg, WPARAM wParam,
                                                                                 LPARAM lParam);

namespace {

struct TalkDropInst {
  HTAPIDIALOGINSTANCE htDlgInst;
  HANDLE hEvent;
  DWORD language;  // 0 English, 1 Japanese
  HWND hwnd;       // NULL until the dialog is made
  bool ended;      // the window is gone
};

std::mutex G_tspui_talkdrop_mutex;
std::list<TalkDropInst> G_tspui_talkdrop;

// The instance whose dialog is being made with this event.
bool td_FindByEvent(HANDLE hEvent, TalkDropInst **out) {
  for (TalkDropInst &i : G_tspui_talkdrop)
    if (i.hEvent == hEvent && i.hwnd == NULL) {
      *out = &i;
      return true;
    }
  return false;
}

void td_LoadText(DWORD language, int index, char *buf, int size) {
  UINT id = IDS_TALKDROP_BASE + (language == 1 ? IDS_TALKDROP_JAPANESE : 0) + index;
  if (LoadStringA(G_tspui_hinst, id, buf, size) == 0) buf[0] = '\0';
}

void td_SetText(HWND hDlg, int control, DWORD language, int index) {
  char text[256];
  td_LoadText(language, index, text, sizeof text);
  SetDlgItemTextA(hDlg, control, text);
}

DWORD td_Language(HWND hDlg) {
  std::lock_guard<std::mutex> lock(G_tspui_talkdrop_mutex);
  for (TalkDropInst &i : G_tspui_talkdrop)
    if (i.hwnd == hDlg) return i.language;
  return 0;
}

}  // namespace

LONG TSPIAPI TUISPI_providerGenericDialog(TUISPIDLLCALLBACK lpfnUIDLLCallback, HTAPIDIALOGINSTANCE htDlgInst,
                                          LPVOID lpParams, DWORD dwSize, HANDLE hEvent) {
  // A record shorter than the instance record cannot name a call: no dialog.
  // TAPI still waits on the event, so it is signalled all the same.
  if (lpfnUIDLLCallback == NULL || lpParams == NULL || dwSize < sizeof(VTSP_DLGINST)) {
    if (hEvent) SetEvent(hEvent);
    return LINEERR_INVALPARAM;
  }
  DWORD language = 0;
  lpfnUIDLLCallback((DWORD_PTR)htDlgInst, TUISPIDLL_OBJECT_DIALOGINSTANCE, &language, sizeof language);
  // Any other code than Japanese shows the English texts.
  if (language != 1) language = 0;

  VTSP_DLGINST inst;
  memcpy(&inst, lpParams, sizeof inst);

  std::list<TalkDropInst>::iterator me;
  {
    std::lock_guard<std::mutex> lock(G_tspui_talkdrop_mutex);
    me = G_tspui_talkdrop.insert(G_tspui_talkdrop.end(), TalkDropInst{htDlgInst, hEvent, language, NULL, false});
  }
  INT_PTR result = DialogBoxParamA(G_tspui_hinst, MAKEINTRESOURCEA(IDD_TALKDROP), NULL, TalkDropProc, (LPARAM)hEvent);
  {
    std::lock_guard<std::mutex> lock(G_tspui_talkdrop_mutex);
    G_tspui_talkdrop.erase(me);
  }
  // A dialog that could not be made never signalled the event.
  if (result == -1 && hEvent) SetEvent(hEvent);

  if (result == VTSP_DLGBTN_HANGUP || result == VTSP_DLGBTN_TALK) {
    inst.Btn = (LONG)result;
    lpfnUIDLLCallback((DWORD_PTR)htDlgInst, TUISPIDLL_OBJECT_DIALOGINSTANCE, &inst, sizeof inst);
  }
  return 0;
}

LONG TSPIAPI TUISPI_providerGenericDialogData(HTAPIDIALOGINSTANCE htDlgInst, LPVOID lpParams, DWORD dwSize) {
  // Only the provider's four notices are window messages of this dialog;
  // anything else (WM_CLOSE, WM_DESTROY ...) is refused.
  if (lpParams == NULL || dwSize < sizeof(DWORD)) return LINEERR_INVALPARAM;
  DWORD notice;
  memcpy(&notice, lpParams, sizeof notice);
  if (notice < VTSP_UIMSG_DIALTONE || notice > VTSP_UIMSG_CALLFAIL) return LINEERR_INVALPARAM;
  HWND hwnd = NULL;
  {
    std::lock_guard<std::mutex> lock(G_tspui_talkdrop_mutex);
    for (TalkDropInst &i : G_tspui_talkdrop)
      if (i.htDlgInst == htDlgInst && i.hwnd != NULL && !i.ended) hwnd = i.hwnd;
  }
  // A notice after the dialog has ended has nothing to reach.
  if (hwnd != NULL) SendMessageA(hwnd, notice, 0, 0);
  return 0;
}

INT_PTR CALLBACK TalkDropProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  switch (uMsg) {
    case WM_INITDIALOG: {
      HANDLE hEvent = (HANDLE)lParam;
      DWORD language = 0;
      {
        std::lock_guard<std::mutex> lock(G_tspui_talkdrop_mutex);
        TalkDropInst *inst;
        if (td_FindByEvent(hEvent, &inst)) {
          language = inst->language;
          // Known before TAPI hears of the dialog, so no notice is lost.
          inst->hwnd = hDlg;
        }
      }
      EnableWindow(GetDlgItem(hDlg, IDC_TALKDROP_HANGUP), FALSE);
      td_SetText(hDlg, IDC_TALKDROP_PROMPT, language, IDS_TALKDROP_PROMPT);
      td_SetText(hDlg, IDC_TALKDROP_GUIDE, language, IDS_TALKDROP_GUIDE);
      td_SetText(hDlg, IDC_TALKDROP_HANGUP, language, IDS_TALKDROP_HANGUP);
      td_SetText(hDlg, IDC_TALKDROP_TALK, language, IDS_TALKDROP_TALK);
      if (hEvent) SetEvent(hEvent);
      return 1;
    }
    case WM_COMMAND:
      if (wParam == IDOK || wParam == IDCANCEL || wParam == IDC_TALKDROP_HANGUP || wParam == IDC_TALKDROP_TALK)
        EndDialog(hDlg, (INT_PTR)wParam);
      return 0;
    case VTSP_UIMSG_DIALTONE:
      EnableWindow(GetDlgItem(hDlg, IDC_TALKDROP_HANGUP), TRUE);
      return 0;
    case VTSP_UIMSG_RINGBACK: {
      td_SetText(hDlg, IDC_TALKDROP_PROMPT, td_Language(hDlg), IDS_TALKDROP_RINGBACK);
      EnableWindow(GetDlgItem(hDlg, IDC_TALKDROP_HANGUP), TRUE);
      HWND talk = GetDlgItem(hDlg, IDC_TALKDROP_TALK);
      EnableWindow(talk, TRUE);
      ShowWindow(talk, SW_SHOW);
      return 0;
    }
    case VTSP_UIMSG_CALLEND:
    case VTSP_UIMSG_CALLFAIL:
      EndDialog(hDlg, 0);
      return 0;
    case WM_DESTROY: {
      // The window is forgotten with its dialog: no notice reaches it later.
      std::lock_guard<std::mutex> lock(G_tspui_talkdrop_mutex);
      for (TalkDropInst &i : G_tspui_talkdrop)
        if (i.hwnd == hDlg) i.ended = true;
      return 0;
    }
    default:
      return 0;
  }
}
