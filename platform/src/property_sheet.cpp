// Property sheets: a dialog with a tab control, OK, Cancel, Apply and Help;
// each page is a child dialog made when it is first shown.
#include "internal/dialogs.h"
#include "win32/errors.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace plat {
namespace ui {

struct Sheet {
  PROPSHEETHEADERA header{};
  std::vector<PROPSHEETPAGEA> pages;
  std::vector<HWND> made;  // NULL until a page is first shown
  int current = -1;
  std::string caption;
};

namespace {

constexpr int kPageLeft = 7;  // dialog units right of the sheet's left edge
constexpr int kPageTop = 24;  // dialog units below the sheet's top

std::shared_ptr<Sheet> sheet_of(HWND h) {
  auto c = find_ctl(h);
  return c ? c->sheet : nullptr;
}

// A page's answer to a notification, as it set it with DWLP_MSGRESULT.
LRESULT notify_page(HWND sheet, HWND page, UINT code, LPARAM lParam = 0) {
  PSHNOTIFY n{};
  n.hdr.hwndFrom = sheet;
  n.hdr.idFrom = 0;
  n.hdr.code = code;
  n.lParam = lParam;
  return SendMessageA(page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
}

bool make_page(HWND sheet, Sheet &s, int i) {
  if (s.made[static_cast<size_t>(i)]) return true;
  PROPSHEETPAGEA &p = s.pages[static_cast<size_t>(i)];
  DialogLayout layout;
  if (!layout_from_resource(p.hInstance, p.pszTemplate, &layout)) return false;
  layout.style = (layout.style & ~static_cast<DWORD>(WS_POPUP | WS_CAPTION | WS_VISIBLE)) | WS_CHILD | DS_CONTROL;
  // The page's place is given in the sheet's dialog units; the page counts
  // in its own font's.
  int sheet_bx = 0, sheet_by = 0, page_bx = 0, page_by = 0;
  dialog_base_units(0, &sheet_bx, &sheet_by);
  if (auto c = find_ctl(sheet)) {
    sheet_bx = c->base_x;
    sheet_by = c->base_y;
  }
  dialog_base_units(layout.point_size, &page_bx, &page_by);
  layout.x = kPageLeft * sheet_bx / page_bx;
  layout.y = kPageTop * sheet_by / page_by;
  HWND page = create_dialog(layout, nullptr, sheet, p.pfnDlgProc, reinterpret_cast<LPARAM>(&p), false);
  if (!page) return false;
  s.made[static_cast<size_t>(i)] = page;
  return true;
}

void show_page(HWND sheet, Sheet &s, int i) {
  if (!make_page(sheet, s, i)) return;
  if (s.current >= 0 && s.current != i && s.made[static_cast<size_t>(s.current)])
    ShowWindow(s.made[static_cast<size_t>(s.current)], SW_HIDE);
  s.current = i;
  HWND page = s.made[static_cast<size_t>(i)];
  notify_page(sheet, page, PSN_SETACTIVE);
  ShowWindow(page, SW_SHOW);
  SendMessageA(GetDlgItem(sheet, IDC_PROPSHEET_TAB), TCM_SETCURSEL, static_cast<WPARAM>(i), 0);
  if (HWND help = GetDlgItem(sheet, IDHELP))
    EnableWindow(help, (s.pages[static_cast<size_t>(i)].dwFlags & PSP_HASHELP) ? TRUE : FALSE);
}

// OK and Apply: PSN_KILLACTIVE to the current page, then PSN_APPLY to every
// page made so far in order. false: a page kept the sheet open.
bool apply_all(HWND sheet, Sheet &s, bool closing) {
  HWND cur = s.current >= 0 ? s.made[static_cast<size_t>(s.current)] : nullptr;
  if (cur && notify_page(sheet, cur, PSN_KILLACTIVE)) return false;
  for (size_t i = 0; i < s.made.size(); ++i) {
    if (!s.made[i]) continue;
    LRESULT r = notify_page(sheet, s.made[i], PSN_APPLY, closing ? TRUE : FALSE);
    if (r == PSNRET_INVALID_NOCHANGEPAGE) return false;
    if (r == PSNRET_INVALID) {
      show_page(sheet, s, static_cast<int>(i));
      return false;
    }
  }
  return true;
}

INT_PTR CALLBACK sheet_proc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto s = sheet_of(h);
  if (!s) return FALSE;
  switch (msg) {
  case WM_INITDIALOG: {
    HWND tab = GetDlgItem(h, IDC_PROPSHEET_TAB);
    for (size_t i = 0; i < s->pages.size(); ++i) {
      const PROPSHEETPAGEA &p = s->pages[i];
      std::string title;
      if ((p.dwFlags & PSP_USETITLE) && p.pszTitle && !IS_INTRESOURCE(p.pszTitle)) {
        title = p.pszTitle;
      } else {
        DialogLayout layout;
        if (layout_from_resource(p.hInstance, p.pszTemplate, &layout)) title = layout.caption;
      }
      TCITEMA item{};
      item.mask = TCIF_TEXT;
      item.pszText = title.data();
      SendMessageA(tab, TCM_INSERTITEMA, i, reinterpret_cast<LPARAM>(&item));
    }
    UINT start = s->header.nStartPage < s->pages.size() ? s->header.nStartPage : 0;
    show_page(h, *s, static_cast<int>(start));
    return TRUE;
  }
  case WM_NOTIFY: {
    auto *hdr = reinterpret_cast<NMHDR *>(lParam);
    if (!hdr || hdr->idFrom != IDC_PROPSHEET_TAB) return FALSE;
    if (hdr->code == TCN_SELCHANGING) {
      // The page being left may refuse.
      HWND cur = s->current >= 0 ? s->made[static_cast<size_t>(s->current)] : nullptr;
      LRESULT refuse = cur ? notify_page(h, cur, PSN_KILLACTIVE) : 0;
      SetWindowLongPtrA(h, DWLP_MSGRESULT, refuse ? TRUE : FALSE);
      return TRUE;
    }
    if (hdr->code == TCN_SELCHANGE) {
      int sel = static_cast<int>(SendMessageA(hdr->hwndFrom, TCM_GETCURSEL, 0, 0));
      if (sel >= 0) show_page(h, *s, sel);
      return TRUE;
    }
    return FALSE;
  }
  case WM_COMMAND:
    switch (LOWORD(wParam)) {
    case IDOK:
      if (apply_all(h, *s, true)) EndDialog(h, 1);
      return TRUE;
    case ID_APPLY_NOW:
      if (apply_all(h, *s, false)) EnableWindow(GetDlgItem(h, ID_APPLY_NOW), FALSE);
      return TRUE;
    case IDCANCEL: {
      HWND cur = s->current >= 0 ? s->made[static_cast<size_t>(s->current)] : nullptr;
      if (cur && notify_page(h, cur, PSN_QUERYCANCEL)) return TRUE;
      for (HWND p : s->made)
        if (p) notify_page(h, p, PSN_RESET);
      EndDialog(h, 0);
      return TRUE;
    }
    case IDHELP: {
      HWND cur = s->current >= 0 ? s->made[static_cast<size_t>(s->current)] : nullptr;
      if (cur) notify_page(h, cur, PSN_HELP);
      return TRUE;
    }
    default:
      return FALSE;
    }
  case PSM_CHANGED:
    EnableWindow(GetDlgItem(h, ID_APPLY_NOW), TRUE);
    return TRUE;
  case PSM_UNCHANGED:
    EnableWindow(GetDlgItem(h, ID_APPLY_NOW), FALSE);
    return TRUE;
  case PSM_SETCURSEL:
    if (wParam < s->pages.size()) show_page(h, *s, static_cast<int>(wParam));
    return TRUE;
  case PSM_GETCURRENTPAGEHWND:
    SetWindowLongPtrA(h, DWLP_MSGRESULT,
                      reinterpret_cast<LONG_PTR>(s->current >= 0 ? s->made[static_cast<size_t>(s->current)] : nullptr));
    return TRUE;
  default:
    return FALSE;
  }
}

} // namespace

} // namespace ui
} // namespace plat

using namespace plat::ui;

INT_PTR PropertySheetA(LPCPROPSHEETHEADERA lppsph) {
  if (!lppsph || lppsph->dwSize < sizeof(PROPSHEETHEADERA) - 3 * sizeof(HANDLE) || lppsph->nPages == 0 ||
      !(lppsph->dwFlags & PSH_PROPSHEETPAGE) || !lppsph->ppsp || (lppsph->dwFlags & PSH_MODELESS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  auto s = std::make_shared<Sheet>();
  s->header = *lppsph;
  // Pages may be smaller than today's structure; copy what the caller gave.
  const char *p = reinterpret_cast<const char *>(lppsph->ppsp);
  for (UINT i = 0; i < lppsph->nPages; ++i) {
    const auto *page = reinterpret_cast<const PROPSHEETPAGEA *>(p);
    PROPSHEETPAGEA copy{};
    DWORD size = page->dwSize;
    if (size < offsetof(PROPSHEETPAGEA, pfnCallback) || size > 4096) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return -1;
    }
    memcpy(&copy, page, std::min<size_t>(size, sizeof copy));
    s->pages.push_back(copy);
    p += size;
  }
  s->made.assign(s->pages.size(), nullptr);
  // The sheet's size: the largest page plus the tab and the buttons, in the
  // pages' font (the largest, when they differ), so that every page fits.
  int w = 100, hgt = 60;
  std::string font;
  int points = 0;
  for (auto &pg : s->pages) {
    DialogLayout layout;
    if (!layout_from_resource(pg.hInstance, pg.pszTemplate, &layout)) return -1;
    w = std::max(w, layout.cx);
    hgt = std::max(hgt, layout.cy);
    if (layout.point_size > points) {
      points = layout.point_size;
      font = layout.font;
    }
  }
  DialogLayout layout;
  layout.font = font;
  layout.point_size = points;
  layout.instance = lppsph->hInstance;
  layout.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  if (lppsph->pszCaption && !IS_INTRESOURCE(lppsph->pszCaption)) layout.caption = lppsph->pszCaption;
  layout.cx = w + 14;
  layout.cy = hgt + 24 + 24;
  layout.items.push_back({WC_TABCONTROLA, IDC_PROPSHEET_TAB, "", WS_VISIBLE | WS_TABSTOP, 4, 4, w + 6, hgt + 22});
  int by = layout.cy - 18;
  int x = layout.cx - 4;
  std::vector<std::pair<int, const char *>> buttons;
  if (lppsph->dwFlags & PSH_HASHELP) buttons.push_back({IDHELP, "Help"});
  if (!(lppsph->dwFlags & PSH_NOAPPLYNOW)) buttons.push_back({ID_APPLY_NOW, "&Apply"});
  buttons.push_back({IDCANCEL, "Cancel"});
  buttons.push_back({IDOK, "OK"});
  for (auto &b : buttons) {
    x -= 54;
    DWORD style = WS_VISIBLE | WS_TABSTOP | (b.first == IDOK ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
    if (b.first == ID_APPLY_NOW) style |= WS_DISABLED;
    layout.items.push_back({"BUTTON", b.first, b.second, style, x, by, 50, 14});
  }
  // The record carries the sheet before the sheet's first message.
  HWND owner = lppsph->hwndParent && IsWindow(lppsph->hwndParent) ? lppsph->hwndParent : nullptr;
  HWND sheet = nullptr;
  {
    // create_dialog sends WM_INITDIALOG, which needs the sheet record: made
    // through a procedure that finds it on first use.
    struct Pending {
      static INT_PTR CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_INITDIALOG) {
          auto *sp = reinterpret_cast<std::shared_ptr<Sheet> *>(lp);
          {
            std::lock_guard<std::mutex> lock(engine().m);
            auto c = ctl_locked(h);
            c->sheet = *sp;
            c->dlgproc = sheet_proc;
          }
          return sheet_proc(h, msg, wp, 0);
        }
        return FALSE;
      }
    };
    sheet = create_dialog(layout, owner, nullptr, Pending::proc, reinterpret_cast<LPARAM>(&s), true, PLAT_UI_SHEET);
  }
  if (!sheet) return -1;
  INT_PTR r = run_modal(sheet, owner);
  return r;
}
