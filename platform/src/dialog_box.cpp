// Dialogs: made from a template, run modally on the calling thread, ended by
// EndDialog; the default dialog behaviour (Enter, Escape, the close box) and
// the calls on a dialog's controls.
#include "internal/dialogs.h"
#include "internal/handles.h"
#include "internal/user.h"
#include "win32/errors.h"
#include "win32/kernel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#ifndef ERROR_CONTROL_ID_NOT_FOUND
// Defined here just for headers that lack it; GetDlgItem reports it when no child has the id.
#define ERROR_CONTROL_ID_NOT_FOUND 1421L
#endif

namespace plat {
namespace ui {

namespace {

// Class names compare without regard to case, so "Button" and "BUTTON" are the same. A class not
// listed becomes PLAT_UI_OTHER, and its control is still created and recorded.
PlatUiKind kind_of_class(const std::string &cls) {
  auto eq = [&](const char *n) { return strcasecmp(cls.c_str(), n) == 0; };
  if (eq("BUTTON")) return PLAT_UI_BUTTON;
  if (eq("STATIC")) return PLAT_UI_STATIC;
  if (eq("EDIT")) return PLAT_UI_EDIT;
  if (eq(WC_TABCONTROLA)) return PLAT_UI_TAB;
  if (eq(WC_LISTVIEWA)) return PLAT_UI_LISTVIEW;
  if (eq(PROGRESS_CLASSA)) return PLAT_UI_PROGRESS;
  return PLAT_UI_OTHER;
}

// The first visible, enabled tab stop: where the focus goes first.
HWND first_tabstop(HWND dlg) {
  for (HWND h : children_of(dlg)) {
    WinInfo i = win_info(h);
    if ((i.style & WS_TABSTOP) && (i.style & WS_VISIBLE) && !(i.style & WS_DISABLED)) return h;
  }
  return nullptr;
}

} // namespace

// Builds the dialog hidden, then its controls in template order, then sends WM_INITDIALOG with
// param. owner goes into the record alone, while parent makes the dialog a real child window.
// Returns null if a window can't be made or if the dialog procedure destroyed the dialog while it
// was being set up.
HWND create_dialog(const DialogLayout &layout, HWND owner, HWND parent, DLGPROC proc, LPARAM param, bool modal,
                   PlatUiKind kind, DWORD box_flags) {
  init_classes();
  auto c = std::make_shared<Ctl>();
  c->kind = kind;
  c->dlgproc = proc;
  c->modal = modal;
  c->owner = owner;
  c->box_flags = box_flags;
  int ps = layout.point_size > 0 ? layout.point_size : 8;
  c->font = layout.font;
  c->point_size = ps;
  dialog_base_units(ps, &c->base_x, &c->base_y);
  // Dialog units depend on the font: a horizontal unit is a quarter of base_x, a vertical one an
  // eighth of base_y. Integer division cuts the rest: with base_x 6, 7 units give 42 / 4 = 10
  // pixels.
  auto px = [&](int v) { return v * c->base_x / 4; };
  auto py = [&](int v) { return v * c->base_y / 8; };
  // The far edges are scaled, not the width and height, so that neighbours sharing an edge in
  // units share it in pixels too. With base_x 6, x 1 and cx 1 give left 1 and right 3; scaling cx
  // alone would give a width of 1.
  c->rect = RECT{px(layout.x), py(layout.y), px(layout.x + layout.cx), py(layout.y + layout.cy)};
  // The window starts hidden whatever the template says, so it isn't seen half built. run_modal or
  // CreateDialogParamA shows it later.
  DWORD style = layout.style & ~static_cast<DWORD>(WS_VISIBLE);
  // WS_POPUP and WS_CHILD exclude each other, so a dialog with a parent loses the first.
  if (parent) style = (style & ~static_cast<DWORD>(WS_POPUP)) | WS_CHILD;
  HWND dlg = CreateWindowExA(0, "#32770", layout.caption.c_str(), style, c->rect.left, c->rect.top,
                             c->rect.right - c->rect.left, c->rect.bottom - c->rect.top, parent, nullptr,
                             layout.instance, nullptr);
  if (!dlg) return nullptr;
  SetWindowLongPtrA(dlg, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(proc));
  // The class has to be checked as well, since the same low style bits mean other things
  // elsewhere: the value 1 is BS_DEFPUSHBUTTON on a button but ES_CENTER on an edit. If several
  // buttons carry the style, the last one wins.
  for (const auto &it : layout.items)
    if ((it.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON && kind_of_class(it.cls) == PLAT_UI_BUTTON) c->defid = it.id;
  // From here dialog_wndproc can find the record, and through it proc, so it has to be in place
  // before the controls are made and WM_INITDIALOG is sent.
  add_ctl(dlg, c);
  for (const auto &it : layout.items) {
    auto k = std::make_shared<Ctl>();
    k->kind = kind_of_class(it.cls);
    k->rect = RECT{px(it.x), py(it.y), px(it.x + it.cx), py(it.y + it.cy)};
    // The id travels in the menu argument, cut to 16 bits, so an id of -1 is passed as 65535.
    // GetDlgItem allows for this when it compares.
    HWND h = CreateWindowExA(0, it.cls.c_str(), it.text.c_str(), it.style | WS_CHILD, k->rect.left, k->rect.top,
                             k->rect.right - k->rect.left, k->rect.bottom - k->rect.top, dlg,
                             reinterpret_cast<HMENU>(static_cast<ULONG_PTR>(static_cast<WORD>(it.id))),
                             layout.instance, nullptr);
    // One control that can't be made fails the whole dialog; destroying dlg takes the controls
    // made so far with it.
    if (!h) {
      DestroyWindow(dlg);
      return nullptr;
    }
    {
      std::lock_guard<std::mutex> lock(engine().m);
      auto existing = find_ctl_locked(h);
      if (existing) {
        // The control's own procedure made its record on WM_CREATE.
        existing->kind = k->kind;
        // Kind and rectangle are all that the template adds to such a record; the rest stays as
        // the control's procedure set it. Clearing k tells the code after the lock that no new
        // record is needed.
        existing->rect = k->rect;
        k = nullptr;
      }
    }
    if (k) add_ctl(h, k);
    else changed(h, PLAT_UI_CREATED);
  }
  // The procedure gets the proposed focus in wParam. A nonzero answer accepts it; zero means the
  // procedure chose the focus itself, for example with SetFocus, and the record must then be left
  // alone.
  HWND focus = first_tabstop(dlg);
  LRESULT r = SendMessageA(dlg, WM_INITDIALOG, reinterpret_cast<WPARAM>(focus), param);
  if (r && focus && IsWindow(dlg)) {
    std::lock_guard<std::mutex> lock(engine().m);
    if (auto d = find_ctl_locked(dlg)) d->focus = focus;
  }
  return IsWindow(dlg) ? dlg : nullptr;
}

// Owns dlg from here on: the window is destroyed before the return, so the caller must not use it
// afterwards. The result is the one EndDialog stored in the record.
INT_PTR run_modal(HWND dlg, HWND owner) {
  start_ui_once();
  // Read now because the last log line is written after the window is destroyed.
  std::string caption = from_acp(win_info(dlg).text);
  bool reenable = false;
  // The owner is enabled again at the end only if it was this call that disabled it. With nested
  // dialogs on one owner, the inner one finds it disabled and leaves it so for the outer one.
  if (owner && IsWindowEnabled(owner)) {
    EnableWindow(owner, FALSE);
    reenable = true;
  }
  // EndDialog may already have been called during WM_INITDIALOG. The dialog is then not shown, and
  // the loop below isn't entered.
  if (!is_ended(dlg)) {
    ShowWindow(dlg, SW_SHOW);
    ui_log("show \"" + caption + "\"");
  }
  bool quit = false;
  WPARAM quit_code = 0;
  MSG msg;
  while (!is_ended(dlg)) {
    // The null window filter takes the messages of every window of the thread, so the others keep
    // working while the dialog is up.
    BOOL r = GetMessageA(&msg, nullptr, 0, 0);
    // WM_QUIT is meant for the program's main loop, but taking it here removes it from the queue.
    // The code is kept so that it can be posted again once the dialog is gone.
    if (r == 0) {
      quit = true;
      quit_code = msg.wParam;
      break;
    }
    if (r < 0) break;
    // A message used as Enter or Escape must not be dispatched too, or the focused control would
    // get the same key.
    if (!IsDialogMessageA(dlg, &msg)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
  INT_PTR result = 0;
  // Has to be read before DestroyWindow, while the dialog still exists.
  if (auto c = find_ctl(dlg)) result = c->result;
  // The owner is enabled before the dialog is hidden. In Windows the order matters: a disabled
  // owner can't be activated, and another program's window might come to the front.
  if (reenable) EnableWindow(owner, TRUE);
  ShowWindow(dlg, SW_HIDE);
  DestroyWindow(dlg);
  if (quit) PostQuitMessage(static_cast<int>(quit_code));
  ui_log("end \"" + caption + "\" " + std::to_string(result));
  return result;
}

// Offers each message to the dialog procedure first and falls back to DefDlgProcA when it returns
// zero.
LRESULT CALLBACK dialog_wndproc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam) {
  DLGPROC proc = nullptr;
  {
    // The procedure is copied under the lock but called outside it. It may call EndDialog or
    // SetFocus, which take the same non-recursive mutex and would deadlock.
    std::lock_guard<std::mutex> lock(engine().m);
    if (auto c = find_ctl_locked(hDlg)) proc = c->dlgproc;
  }
  if (proc) {
    // Cleared so that a result left by an earlier message isn't returned for this one. A nested
    // message to the same dialog clears it too, so a procedure should set it just before
    // returning.
    SetWindowLongPtrA(hDlg, DWLP_MSGRESULT, 0);
    INT_PTR r = proc(hDlg, msg, wParam, lParam);
    if (r) {
      // For these two messages the return value is itself the answer. For the others nonzero
      // merely means handled, and the answer is in DWLP_MSGRESULT.
      switch (msg) {
      case WM_INITDIALOG:
      case WM_CTLCOLORSTATIC:
        return r;
      default:
        // The procedure may have destroyed the dialog, and then there is no slot left to read.
        return IsWindow(hDlg) ? GetWindowLongPtrA(hDlg, DWLP_MSGRESULT) : 0;
      }
    }
    if (msg == WM_INITDIALOG) return 0;
  }
  return DefDlgProcA(hDlg, msg, wParam, lParam);
}

} // namespace ui
} // namespace plat

using namespace plat::ui;

LRESULT DefDlgProcA(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam) {
  switch (Msg) {
  case WM_CLOSE: {
    // Closing a dialog is its Cancel, unless its Cancel button is disabled.
    HWND cancel = GetDlgItem(hDlg, IDCANCEL);
    if (cancel && !IsWindowEnabled(cancel)) return 0;
    // Sent even if the dialog has no Cancel button, with a zero lParam. The dialog stays open
    // unless its procedure answers IDCANCEL, usually with EndDialog.
    SendMessageA(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
    return 0;
  }
  case DM_GETDEFID: {
    auto c = find_ctl(hDlg);
    // The id is in the low word and the marker DC_HASDEFID in the high word; a plain 0 means there
    // is no default button, and IsDialogMessageA then uses IDOK.
    if (c && c->defid) return MAKELONG(c->defid, DC_HASDEFID);
    return 0;
  }
  case DM_SETDEFID: {
    std::lock_guard<std::mutex> lock(engine().m);
    if (auto c = find_ctl_locked(hDlg)) c->defid = static_cast<int>(wParam);
    return TRUE;
  }
  case WM_INITDIALOG:
    return 0;
  default:
    return DefWindowProcA(hDlg, Msg, wParam, lParam);
  }
}

namespace {

// Walks up the parents, h itself included. The depth limit keeps a looped parent chain from
// hanging the message loop.
bool belongs_to(HWND h, HWND top) {
  for (int depth = 0; h && depth < 64; ++depth) {
    if (h == top) return true;
    h = plat::ui::win_info(h).parent;
  }
  return false;
}

} // namespace

// TRUE means the message is used up and the caller must not translate or dispatch it. Enter and
// Escape are the keys handled; others, Tab among them, return FALSE and go on to the control.
BOOL IsDialogMessageA(HWND hDlg, LPMSG lpMsg) {
  if (!hDlg || !lpMsg || !lpMsg->hwnd || !belongs_to(lpMsg->hwnd, hDlg)) return FALSE;
  if (lpMsg->message != WM_KEYDOWN) return FALSE;
  WinInfo target = win_info(lpMsg->hwnd);
  switch (lpMsg->wParam) {
  case VK_RETURN: {
    if (target.cls == "EDIT" && (target.style & ES_WANTRETURN) && (target.style & ES_MULTILINE)) return FALSE;
    // A focused push button gives its own command; otherwise the default
    // button's, IDOK when the dialog has none.
    int id = IDOK;
    // BS_PUSHBUTTON is 0 and BS_DEFPUSHBUTTON is 1, so the comparison picks just the push buttons.
    // With the focus on a check box or radio button, Enter goes to the default button.
    if (strcasecmp(target.cls.c_str(), "BUTTON") == 0 && ((target.style & BS_TYPEMASK) <= BS_DEFPUSHBUTTON)) {
      id = target.id;
    } else {
      // Asked by message rather than read from the record, so that a dialog procedure can give its
      // own answer.
      LRESULT def = SendMessageA(hDlg, DM_GETDEFID, 0, 0);
      if (HIWORD(def) == DC_HASDEFID) id = LOWORD(def);
    }
    HWND btn = GetDlgItem(hDlg, id);
    if (btn && !IsWindowEnabled(btn)) return TRUE;  // a disabled default button does nothing
    // A missing button doesn't stop the command: btn is then null, and the procedure still gets
    // the id.
    SendMessageA(hDlg, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(btn));
    return TRUE;
  }
  case VK_ESCAPE: {
    HWND btn = GetDlgItem(hDlg, IDCANCEL);
    if (btn && !IsWindowEnabled(btn)) return TRUE;
    SendMessageA(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(btn));
    return TRUE;
  }
  default:
    return FALSE;
  }
}

// Returns -1 if the template can't be loaded, the owner isn't a window or the dialog can't be
// built; otherwise blocks until the dialog ends and returns its result. A null owner is allowed.
INT_PTR DialogBoxParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                        LPARAM dwInitParam) {
  DialogLayout layout;
  if (!layout_from_resource(hInstance, lpTemplateName, &layout)) return -1;
  if (hWndParent && !IsWindow(hWndParent)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  HWND dlg = create_dialog(layout, hWndParent, nullptr, lpDialogFunc, dwInitParam, true);
  if (!dlg) return -1;
  return run_modal(dlg, hWndParent);
}

HWND CreateDialogParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                        LPARAM dwInitParam) {
  DialogLayout layout;
  if (!layout_from_resource(hInstance, lpTemplateName, &layout)) return nullptr;
  // The template's WS_CHILD decides what hWndParent means: the parent window for a child dialog,
  // merely the owner for the rest.
  bool child = (layout.style & WS_CHILD) != 0;
  HWND dlg = create_dialog(layout, child ? nullptr : hWndParent, child ? hWndParent : nullptr, lpDialogFunc,
                           dwInitParam, false);
  // create_dialog removed WS_VISIBLE, so the template's wish is carried out here, after
  // WM_INITDIALOG.
  if (dlg && (layout.style & WS_VISIBLE)) ShowWindow(dlg, SW_SHOW);
  return dlg;
}

// Marks the dialog as ended and stores the result, but destroys nothing: run_modal does that once
// its loop sees the mark. The procedure can therefore go on using its controls after this call.
BOOL EndDialog(HWND hDlg, INT_PTR nResult) {
  {
    std::lock_guard<std::mutex> lock(engine().m);
    auto c = find_ctl_locked(hDlg);
    if (!c || (c->kind != PLAT_UI_DIALOG && c->kind != PLAT_UI_MESSAGEBOX && c->kind != PLAT_UI_SHEET)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    c->ended = true;
    c->result = nResult;
  }
  // Wakes the modal loop so that it sees the end.
  PostMessageA(hDlg, WM_NULL, 0, 0);
  changed(hDlg);
  return TRUE;
}

// ---------------------------------------------------------------- controls

HWND GetDlgItem(HWND hDlg, int nIDDlgItem) {
  if (!IsWindow(hDlg)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // Searches direct children, and the first match wins if ids repeat. Both forms are compared
  // because ids are cut to 16 bits at creation: a search for -1 matches 65535 as well as -1.
  for (HWND h : children_of(hDlg))
    if (win_info(h).id == static_cast<int>(static_cast<WORD>(nIDDlgItem)) || win_info(h).id == nIDDlgItem) return h;
  SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

int GetDlgCtrlID(HWND hWnd) {
  WinInfo i = win_info(hWnd);
  if (!i.exists) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return i.id;
}

HWND GetParent(HWND hWnd) {
  WinInfo i = win_info(hWnd);
  if (!i.exists) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (i.parent) return i.parent;
  // A top-level window's "parent" is its owner.
  auto c = find_ctl(hWnd);
  return c ? c->owner : nullptr;
}

// Goes through WM_SETTEXT so that the control's procedure can react; a single-line edit sends
// EN_CHANGE before this returns. A null string counts as empty.
BOOL SetWindowTextA(HWND hWnd, LPCSTR lpString) {
  if (!IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  SendMessageA(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString ? lpString : ""));
  changed(hWnd);
  return TRUE;
}

// nMaxCount includes the terminator. The buffer is emptied first, so it holds a valid string even
// if hWnd is no window.
int GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) {
  if (!lpString || nMaxCount <= 0) return 0;
  lpString[0] = '\0';
  if (!IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return static_cast<int>(SendMessageA(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(lpString)));
}

int GetWindowTextLengthA(HWND hWnd) { return static_cast<int>(SendMessageA(hWnd, WM_GETTEXTLENGTH, 0, 0)); }

BOOL SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString) {
  HWND h = GetDlgItem(hDlg, nIDDlgItem);
  return h ? SetWindowTextA(h, lpString) : FALSE;
}

UINT GetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPSTR lpString, int cchMax) {
  if (lpString && cchMax > 0) lpString[0] = '\0';
  HWND h = GetDlgItem(hDlg, nIDDlgItem);
  return h ? static_cast<UINT>(GetWindowTextA(h, lpString, cchMax)) : 0;
}

BOOL SetDlgItemInt(HWND hDlg, int nIDDlgItem, UINT uValue, BOOL bSigned) {
  // The longest text is "-2147483648", 11 characters and the terminator.
  char buf[16];
  if (bSigned) snprintf(buf, sizeof buf, "%d", static_cast<int>(uValue));
  else snprintf(buf, sizeof buf, "%u", uValue);
  return SetDlgItemTextA(hDlg, nIDDlgItem, buf);
}

// A return of 0 can be a real value or a failure; lpTranslated tells them apart.
UINT GetDlgItemInt(HWND hDlg, int nIDDlgItem, BOOL *lpTranslated, BOOL bSigned) {
  char buf[32];
  if (lpTranslated) *lpTranslated = FALSE;
  if (!GetDlgItemTextA(hDlg, nIDDlgItem, buf, sizeof buf)) return 0;
  char *end = nullptr;
  const char *p = buf;
  while (*p == ' ') ++p;
  long long v = bSigned ? strtoll(p, &end, 10) : static_cast<long long>(strtoull(p, &end, 10));
  // Refuses text without digits and text with something after them, such as "12a". The minus sign
  // needs its own test because strtoull accepts "-5" and wraps it around.
  if (end == p || *end != '\0' || (!bSigned && *p == '-')) return 0;
  if (lpTranslated) *lpTranslated = TRUE;
  // A negative number comes back in its unsigned form, -5 as 4294967291, and the caller casts it
  // to int.
  return static_cast<UINT>(v);
}

LRESULT SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam) {
  HWND h = GetDlgItem(hDlg, nIDDlgItem);
  return h ? SendMessageA(h, Msg, wParam, lParam) : 0;
}

// The return value is not success: it tells whether the window was disabled before the call.
BOOL EnableWindow(HWND hWnd, BOOL bEnable) {
  WinInfo i = win_info(hWnd);
  if (!i.exists) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  DWORD old = bEnable ? set_style_bits(hWnd, 0, WS_DISABLED) : set_style_bits(hWnd, WS_DISABLED, 0);
  bool was_disabled = (old & WS_DISABLED) != 0;
  // WM_ENABLE is sent on a real change only. Disabling a disabled window compares true with true
  // and stops here.
  if (was_disabled == !bEnable) return was_disabled;
  SendMessageA(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
  return was_disabled;
}

BOOL IsWindowEnabled(HWND hWnd) {
  WinInfo i = win_info(hWnd);
  return i.exists && !(i.style & WS_DISABLED);
}

// A window counts as visible if it and all its ancestors have WS_VISIBLE. A control in a dialog
// that is still hidden, as during WM_INITDIALOG, is therefore not visible.
BOOL IsWindowVisible(HWND hWnd) {
  WinInfo i = win_info(hWnd);
  while (i.exists) {
    if (!(i.style & WS_VISIBLE)) return FALSE;
    if (!i.parent) return TRUE;
    i = win_info(i.parent);
  }
  return FALSE;
}

BOOL CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck) {
  HWND h = GetDlgItem(hDlg, nIDButton);
  if (!h) return FALSE;
  SendMessageA(h, BM_SETCHECK, uCheck, 0);
  return TRUE;
}

UINT IsDlgButtonChecked(HWND hDlg, int nIDButton) {
  HWND h = GetDlgItem(hDlg, nIDButton);
  return h ? static_cast<UINT>(SendMessageA(h, BM_GETCHECK, 0, 0)) : 0;
}

// Both ends of the id range are included. If nIDCheckButton lies outside it, the whole range is
// unchecked. BM_SETCHECK sends no BN_CLICKED, so the dialog isn't notified.
BOOL CheckRadioButton(HWND hDlg, int nIDFirstButton, int nIDLastButton, int nIDCheckButton) {
  if (!IsWindow(hDlg)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  for (HWND h : children_of(hDlg)) {
    int id = win_info(h).id;
    if (id < nIDFirstButton || id > nIDLastButton) continue;
    SendMessageA(h, BM_SETCHECK, id == nIDCheckButton ? BST_CHECKED : BST_UNCHECKED, 0);
  }
  return TRUE;
}

// The focus is kept per top-level window, in the record at the root of the parent chain. The
// return value is the earlier focus within that same window.
HWND SetFocus(HWND hWnd) {
  WinInfo i = win_info(hWnd);
  if (!i.exists) return nullptr;
  HWND top = hWnd;
  while (win_info(top).parent) top = win_info(top).parent;
  HWND old = nullptr;
  {
    std::lock_guard<std::mutex> lock(engine().m);
    auto c = ctl_locked(top);
    old = c->focus;
    c->focus = hWnd;
  }
  return old;
}

HWND GetFocus() {
  // The focus of the active dialog of the calling thread: the newest.
  HWND best = nullptr;
  // There is no break on a match, so a later window replaces an earlier one. A window whose record
  // holds no focus stands for itself.
  for (HWND top : plat_UiTopWindows()) {
    if (win_info(top).tid != plat::current_thread_id()) continue;
    if (auto c = find_ctl(top)) best = c->focus ? c->focus : top;
  }
  return best;
}

BOOL GetClientRect(HWND hWnd, LPRECT lpRect) {
  if (!lpRect || !IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  RECT r{};
  if (auto c = find_ctl(hWnd)) r = c->rect;
  *lpRect = RECT{0, 0, r.right - r.left, r.bottom - r.top};
  return TRUE;
}

// Records hold positions relative to the parent. A control at 10,20 in a dialog at 100,50 is
// reported at 110,70. An owner's position isn't added, since an owner is not an ancestor.
BOOL GetWindowRect(HWND hWnd, LPRECT lpRect) {
  if (!lpRect || !IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  RECT r{};
  if (auto c = find_ctl(hWnd)) r = c->rect;
  // Screen coordinates: add the offsets of the ancestors.
  for (HWND p = win_info(hWnd).parent; p; p = win_info(p).parent) {
    if (auto pc = find_ctl(p)) {
      r.left += pc->rect.left;
      r.right += pc->rect.left;
      r.top += pc->rect.top;
      r.bottom += pc->rect.top;
    }
  }
  *lpRect = r;
  return TRUE;
}

// Uses the base units stored by create_dialog, so the pixels match the layout of the controls.
// With base_x 6, 4 units become 6 pixels.
BOOL MapDialogRect(HWND hDlg, LPRECT lpRect) {
  auto c = find_ctl(hDlg);
  if (!c || !lpRect) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  lpRect->left = lpRect->left * c->base_x / 4;
  lpRect->right = lpRect->right * c->base_x / 4;
  lpRect->top = lpRect->top * c->base_y / 8;
  lpRect->bottom = lpRect->bottom * c->base_y / 8;
  return TRUE;
}

BOOL SetWindowPos(HWND hWnd, HWND, int X, int Y, int cx, int cy, UINT uFlags) {
  if (!IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(engine().m);
    auto c = ctl_locked(hWnd);
    RECT r = c->rect;
    if (!(uFlags & SWP_NOMOVE)) {
      // The far edges must move first, while r.left and r.top still hold the old place. For left
      // 10, right 60 and X 30, right becomes 80 and the width stays 50.
      r.right += X - r.left;
      r.bottom += Y - r.top;
      r.left = X;
      r.top = Y;
    }
    // Done after the move, so that the new size is measured from the new corner.
    if (!(uFlags & SWP_NOSIZE)) {
      r.right = r.left + cx;
      r.bottom = r.top + cy;
    }
    c->rect = r;
  }
  changed(hWnd);
  return TRUE;
}

BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL) {
  return SetWindowPos(hWnd, nullptr, X, Y, nWidth, nHeight, SWP_NOZORDER);
}

HWND GetDesktopWindow() { return reinterpret_cast<HWND>(static_cast<ULONG_PTR>(0x10000)); }

int GetSystemMetrics(int nIndex) {
  switch (nIndex) {
  case SM_CXSCREEN: return 1024;
  case SM_CYSCREEN: return 768;
  default: return 0;
  }
}
