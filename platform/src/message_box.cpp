// Message boxes: a modal dialog built from the box's type, with its icon,
// buttons and default button; the flags stay readable by tests.
#include "internal/dialogs.h"
#include "win32/errors.h"

#include <algorithm>
#include <cstdio>

namespace plat {
namespace ui {

namespace {

struct BoxButtons {
  std::vector<int> ids;
  bool has_cancel;
};

BoxButtons buttons_of(UINT type) {
  switch (type & MB_TYPEMASK) {
  case MB_OKCANCEL: return {{IDOK, IDCANCEL}, true};
  case MB_ABORTRETRYIGNORE: return {{IDABORT, IDRETRY, IDIGNORE}, false};
  case MB_YESNOCANCEL: return {{IDYES, IDNO, IDCANCEL}, true};
  case MB_YESNO: return {{IDYES, IDNO}, false};
  case MB_RETRYCANCEL: return {{IDRETRY, IDCANCEL}, true};
  default: return {{IDOK}, false};
  }
}

const char *button_text(int id) {
  switch (id) {
  case IDOK: return "OK";
  case IDCANCEL: return "Cancel";
  case IDABORT: return "&Abort";
  case IDRETRY: return "&Retry";
  case IDIGNORE: return "&Ignore";
  case IDYES: return "&Yes";
  case IDNO: return "&No";
  default: return "";
  }
}

INT_PTR CALLBACK box_proc(HWND h, UINT msg, WPARAM wParam, LPARAM) {
  if (msg == WM_INITDIALOG) {
    // The box opens with the focus on its default button.
    LRESULT def = SendMessageA(h, DM_GETDEFID, 0, 0);
    if (HIWORD(def) == DC_HASDEFID) SetFocus(GetDlgItem(h, LOWORD(def)));
    return FALSE;
  }
  if (msg != WM_COMMAND) return FALSE;
  int id = LOWORD(wParam);
  DWORD flags = 0;
  if (auto c = find_ctl(h)) flags = c->box_flags;
  BoxButtons b = buttons_of(flags);
  if (id == IDCANCEL && !b.has_cancel) {
    // Escape or the close box: OK for a box with only OK, else nothing.
    if (b.ids.size() == 1 && b.ids[0] == IDOK) id = IDOK;
    else return TRUE;
  }
  if (std::find(b.ids.begin(), b.ids.end(), id) == b.ids.end()) return TRUE;
  EndDialog(h, id);
  return TRUE;
}

} // namespace

} // namespace ui
} // namespace plat

using namespace plat::ui;

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  if (hWnd && !IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  BoxButtons b = buttons_of(uType);
  std::string text = lpText ? lpText : "";
  int def = static_cast<int>((uType & MB_DEFMASK) >> 8);
  if (def >= static_cast<int>(b.ids.size())) def = 0;
  if (nobody_to_answer()) {
    // Nobody could click it: the box is told on standard error and
    // answered with its default button at once.
    std::string caption = lpCaption ? lpCaption : "Error";
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    ui_log("message box \"" + caption + "\" without a display: answered " + std::to_string(b.ids[def]));
    return b.ids[def];
  }
  // Size from the text: the longest line and the number of lines.
  int lines = 1, longest = 0, cur = 0;
  for (char ch : text) {
    if (ch == '\n') {
      ++lines;
      cur = 0;
    } else {
      longest = std::max(longest, ++cur);
    }
  }
  int text_w = std::clamp(longest * 4 + 8, 80, 300);
  int text_h = lines * 9 + 4;
  int btn_w = 50, gap = 6;
  int buttons_w = static_cast<int>(b.ids.size()) * (btn_w + gap) - gap;
  int icon_w = (uType & MB_ICONMASK) ? 28 : 0;
  int width = std::max(icon_w + text_w, buttons_w) + 20;
  int height = text_h + 14 + 14 + 20;
  DialogLayout layout;
  layout.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | ((uType & MB_SYSTEMMODAL) ? DS_SYSMODAL : 0);
  layout.caption = lpCaption ? lpCaption : "Error";
  layout.cx = width;
  layout.cy = height;
  if (uType & MB_ICONMASK)
    layout.items.push_back({"STATIC", 20, "", SS_ICON | WS_VISIBLE, 10, 10, 20, 20});
  layout.items.push_back({"STATIC", 0xFFFF, text, SS_LEFT | SS_NOPREFIX | WS_VISIBLE, 10 + icon_w, 10, text_w, text_h});
  int x = (width - buttons_w) / 2;
  for (size_t i = 0; i < b.ids.size(); ++i) {
    DWORD style = WS_VISIBLE | WS_TABSTOP | (static_cast<int>(i) == def ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
    if (i == 0) style |= WS_GROUP;
    layout.items.push_back({"BUTTON", b.ids[i], button_text(b.ids[i]), style, x, height - 20, btn_w, 14});
    x += btn_w + gap;
  }
  HWND box = create_dialog(layout, hWnd, nullptr, box_proc, 0, true, PLAT_UI_MESSAGEBOX, uType);
  if (!box) return 0;
  return static_cast<int>(run_modal(box, hWnd));
}
