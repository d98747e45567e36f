// The common controls: tab control, report list view and progress bar, their
// messages and notifications. A click is hit-tested against the same layout
// that scripts and the renderer use (tab_item_rect, kListHeader, kListRow).
#include "internal/dialogs.h"
#include "win32/errors.h"

#include <algorithm>
#include <cstring>

namespace plat {
namespace ui {

namespace {

// Copies text into a caller's buffer of cch bytes; returns the bytes copied.
int copy_text(const std::string &text, char *buf, int cch) {
  // A null buffer or a size of zero or less is left untouched, without even a terminator.
  if (!buf || cch <= 0) return 0;
  // One byte is kept back for the terminator: "hello" into a buffer of 4 copies "hel" and returns
  // 3.
  size_t n = std::min(text.size(), static_cast<size_t>(cch - 1));
  memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return static_cast<int>(n);
}

// ---------------------------------------------------------------- tab

void select_tab(HWND h, int index) {
  // The click path of the tab control. The values are read in a scope that ends before the parent
  // is notified, because the parent's handler may send messages back to this control, and their
  // handling takes engine().m, which is not recursive.
  int count, cur;
  {
    auto c = find_ctl(h);
    if (!c) return;
    count = static_cast<int>(c->tabs.size());
    cur = c->cursel;
  }
  // A click on the tab that is already current ends here, so the parent sees neither notification.
  if (index < 0 || index >= count || index == cur) return;
  NMHDR hdr{};
  if (notify_parent(h, &hdr, TCN_SELCHANGING)) return;  // the dialog refused
  {
    // The lock is taken again just for the write. A handler of TCN_SELCHANGING that asks for
    // TCM_GETCURSEL still gets the old tab, one of TCN_SELCHANGE the new one.
    std::lock_guard<std::mutex> lock(engine().m);
    ctl_locked(h)->cursel = index;
  }
  changed(h);
  NMHDR hdr2{};
  notify_parent(h, &hdr2, TCN_SELCHANGE);
}

// ---------------------------------------------------------------- list view

// Changes the state bits of one row as the list view does: LVN_ITEMCHANGING
// may refuse, LVN_ITEMCHANGED follows the change.
void set_row_state(HWND h, int row, UINT state, UINT mask) {
  UINT old;
  LPARAM param;
  {
    auto c = find_ctl(h);
    if (!c || row < 0 || row >= static_cast<int>(c->rows.size())) return;
    old = c->rows[static_cast<size_t>(row)].state;
    param = c->rows[static_cast<size_t>(row)].param;
  }
  // Bits outside mask keep their value: old 3 with state 0 and mask 1 gives 2.
  UINT now = (old & ~mask) | (state & mask);
  // Nothing to change means no notifications, so callers can sweep over all rows and the parent
  // hears only of those that differ.
  if (now == old) return;
  NMLISTVIEW nm{};
  nm.iItem = row;
  nm.uNewState = now;
  nm.uOldState = old;
  nm.uChanged = LVIF_STATE;
  nm.lParam = param;
  if (notify_parent(h, &nm.hdr, LVN_ITEMCHANGING)) return;
  {
    std::lock_guard<std::mutex> lock(engine().m);
    auto c = ctl_locked(h);
    // The lock was free while the parent handled LVN_ITEMCHANGING, and its handler may have
    // deleted rows, so the index is checked again before use.
    if (row >= static_cast<int>(c->rows.size())) return;
    c->rows[static_cast<size_t>(row)].state = now;
  }
  changed(h);
  NMLISTVIEW nm2 = nm;
  notify_parent(h, &nm2.hdr, LVN_ITEMCHANGED);
}

int row_count(HWND h) {
  auto c = find_ctl(h);
  return c ? static_cast<int>(c->rows.size()) : 0;
}

// Only the height counts, so a click anywhere along a row hits it. The result is -1 over the
// header and below the last row.
int hit_row(HWND h, int y) {
  // This test has to come before the division, which rounds toward zero and would turn a point
  // just inside the header into row 0.
  if (y < kListHeader) return -1;
  int row = (y - kListHeader) / kListRow;
  return row < row_count(h) ? row : -1;
}

// The row is a parameter because the two messages served here carry it in different places:
// LVM_GETITEMTEXTA in wParam, LVM_GETITEMA in iItem.
LRESULT lv_get_text(HWND h, int row, LVITEMA *it) {
  if (!it) return 0;
  auto c = find_ctl(h);
  // A row that does not exist yields an empty string, so the caller's buffer is still terminated.
  if (!c || row < 0 || row >= static_cast<int>(c->rows.size())) return copy_text("", it->pszText, it->cchTextMax);
  const auto &cells = c->rows[static_cast<size_t>(row)].cells;
  // A row can hold fewer cells than there are columns, since inserting a column does not extend
  // existing rows. A missing cell reads as empty text.
  std::string text = it->iSubItem >= 0 && static_cast<size_t>(it->iSubItem) < cells.size()
                         ? cells[static_cast<size_t>(it->iSubItem)]
                         : "";
  return copy_text(text, it->pszText, it->cchTextMax);
}

} // namespace

// Tabs lie side by side from x = 2, each 7 units per byte of text plus 16. A first tab with 7
// bytes is 65 wide and spans 2 to 67, and the second starts at 67.
RECT tab_item_rect(const Ctl &tab, int index) {
  int x = 2;
  for (int i = 0; i < static_cast<int>(tab.tabs.size()); ++i) {
    int w = static_cast<int>(tab.tabs[static_cast<size_t>(i)].text.size()) * 7 + 16;
    if (i == index) return RECT{x, 0, x + w, 20};
    x += w;
  }
  // An unknown index gets an empty rectangle, which no point can hit.
  return RECT{0, 0, 0, 0};
}

// Messages that change the tabs do so under engine().m and call changed once that scope has ended.
LRESULT CALLBACK tab_wndproc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
  case WM_CREATE:
    ctl_created(h, PLAT_UI_TAB, lParam);
    return 0;
  case TCM_INSERTITEMA: {
    auto *it = reinterpret_cast<const TCITEMA *>(lParam);
    if (!it) return -1;
    int at;
    {
      std::lock_guard<std::mutex> lock(engine().m);
      auto c = ctl_locked(h);
      // A position past the end appends and a negative one inserts at the front, so the insert
      // cannot fail on its index.
      at = std::clamp(static_cast<int>(wParam), 0, static_cast<int>(c->tabs.size()));
      TabItem t;
      if ((it->mask & TCIF_TEXT) && it->pszText) t.text = it->pszText;
      if (it->mask & TCIF_PARAM) t.param = it->lParam;
      c->tabs.insert(c->tabs.begin() + at, t);
      // With nothing selected, the new tab leads to tab 0 being selected, without a notification.
      // Otherwise the selection follows its tab: with tab 1 selected, an insert at 0 or 1 moves
      // cursel to 2, and an insert at 2 leaves it alone.
      if (c->cursel < 0) c->cursel = 0;
      else if (at <= c->cursel && c->tabs.size() > 1) ++c->cursel;
    }
    changed(h);
    return at;
  }
  case TCM_SETITEMA:
  case TCM_GETITEMA: {
    auto *it = reinterpret_cast<TCITEMA *>(lParam);
    int i = static_cast<int>(wParam);
    bool ok = false;
    {
      std::lock_guard<std::mutex> lock(engine().m);
      auto c = ctl_locked(h);
      if (it && i >= 0 && i < static_cast<int>(c->tabs.size())) {
        ok = true;
        TabItem &t = c->tabs[static_cast<size_t>(i)];
        if (msg == TCM_SETITEMA) {
          // A null text pointer leaves the old text in place, unlike in the list view, where it
          // empties the cell.
          if ((it->mask & TCIF_TEXT) && it->pszText) t.text = it->pszText;
          if (it->mask & TCIF_PARAM) t.param = it->lParam;
        } else {
          if (it->mask & TCIF_TEXT) copy_text(t.text, it->pszText, it->cchTextMax);
          if (it->mask & TCIF_PARAM) it->lParam = t.param;
        }
      }
    }
    if (ok && msg == TCM_SETITEMA) changed(h);
    return ok;
  }
  case TCM_GETITEMCOUNT: {
    auto c = find_ctl(h);
    return c ? static_cast<LRESULT>(c->tabs.size()) : 0;
  }
  case TCM_DELETEALLITEMS: {
    {
      std::lock_guard<std::mutex> lock(engine().m);
      auto c = ctl_locked(h);
      c->tabs.clear();
      // The negative value makes the next TCM_INSERTITEMA select a tab again.
      c->cursel = -1;
    }
    changed(h);
    return TRUE;
  }
  case TCM_GETCURSEL: {
    auto c = find_ctl(h);
    return c ? c->cursel : -1;
  }
  case TCM_SETCURSEL: {
    // The program's own choice: no notification, as on Windows.
    int old;
    {
      std::lock_guard<std::mutex> lock(engine().m);
      auto c = ctl_locked(h);
      old = c->cursel;
      if (static_cast<int>(wParam) < 0 || static_cast<int>(wParam) >= static_cast<int>(c->tabs.size())) return -1;
      c->cursel = static_cast<int>(wParam);
    }
    changed(h);
    return old;
  }
  case WM_LBUTTONDOWN: {
    // The halves are read as signed 16-bit numbers: 0xFFFF is -1, a point left of or above the
    // control, and not 65535.
    int x = static_cast<short>(LOWORD(lParam)), y = static_cast<short>(HIWORD(lParam));
    int hit = -1;
    if (auto c = find_ctl(h)) {
      for (int i = 0; i < static_cast<int>(c->tabs.size()); ++i) {
        RECT r = tab_item_rect(*c, i);
        // Right and bottom edges are exclusive, so a point on the border of two tabs belongs to
        // the right-hand one alone.
        if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) hit = i;
      }
    }
    if (hit >= 0) select_tab(h, hit);
    return 0;
  }
  case WM_LBUTTONUP: {
    NMHDR hdr{};
    notify_parent(h, &hdr, NM_CLICK);
    return 0;
  }
  default:
    return DefWindowProcA(h, msg, wParam, lParam);
  }
}

LRESULT CALLBACK listview_wndproc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
  case WM_CREATE:
    ctl_created(h, PLAT_UI_LISTVIEW, lParam);
    return 0;
  case LVM_INSERTCOLUMNA: {
    auto *col = reinterpret_cast<const LVCOLUMNA *>(lParam);
    if (!col) return -1;
    int at;
    {
      std::lock_guard<std::mutex> lock(engine().m);
      auto c = ctl_locked(h);
      at = std::clamp(static_cast<int>(wParam), 0, static_cast<int>(c->columns.size()));
      c->columns.insert(c->columns.begin() + at, (col->mask & LVCF_TEXT) && col->pszText ? col->pszText : "");
      // columns and widths run in parallel and must grow at the same index, or widths would belong
      // to the wrong columns. A column without LVCF_WIDTH gets 50.
      c->widths.insert(c->widths.begin() + at, (col->mask & LVCF_WIDTH) ? col->cx : 50);
    }
    changed(h);
    return at;
  }
  case LVM_GETCOLUMNWIDTH: {
    auto c = find_ctl(h);
    // A negative index becomes a huge unsigned number here and fails the bounds test like any
    // other bad index.
    size_t i = static_cast<size_t>(wParam);
    return c && i < c->widths.size() ? c->widths[i] : 0;
  }
  case LVM_SETCOLUMNWIDTH: {
    {
      std::lock_guard<std::mutex> lock(engine().m);
      auto c = ctl_locked(h);
      size_t i = static_cast<size_t>(wParam);
      if (i >= c->widths.size()) return FALSE;
      c->widths[i] = static_cast<int>(static_cast<short>(LOWORD(lParam)));
    }
    changed(h);
    return TRUE;
  }
  case LVM_INSERTITEMA: {
    auto *it = reinterpret_cast<const LVITEMA *>(lParam);
    // Only whole rows can be inserted; the texts of further columns are set afterwards with
    // LVM_SETITEMA or LVM_SETITEMTEXTA.
    if (!it || it->iSubItem != 0) return -1;
    int at;
    {
      std::lock_guard<std::mutex> lock(engine().m);
      auto c = ctl_locked(h);
      at = std::clamp(it->iItem, 0, static_cast<int>(c->rows.size()));
      ListRow row;
      // There is at least one cell even before any column exists, because the next line writes to
      // cells[0].
      row.cells.assign(std::max<size_t>(c->columns.size(), 1), "");
      if ((it->mask & LVIF_TEXT) && it->pszText) row.cells[0] = it->pszText;
      if (it->mask & LVIF_PARAM) row.param = it->lParam;
      // The initial state is stored directly, without the notifications that set_row_state sends.
      if (it->mask & LVIF_STATE) row.state = it->state & it->stateMask;
      c->rows.insert(c->rows.begin() + at, row);
    }
    changed(h);
    return at;
  }
  case LVM_SETITEMA:
  case LVM_SETITEMTEXTA: {
    auto *it = reinterpret_cast<const LVITEMA *>(lParam);
    if (!it) return FALSE;
    int row = msg == LVM_SETITEMTEXTA ? static_cast<int>(wParam) : it->iItem;
    bool state_change = msg == LVM_SETITEMA && (it->mask & LVIF_STATE);
    {
      std::lock_guard<std::mutex> lock(engine().m);
      auto c = ctl_locked(h);
      if (row < 0 || row >= static_cast<int>(c->rows.size()) || it->iSubItem < 0) return FALSE;
      ListRow &r = c->rows[static_cast<size_t>(row)];
      if (msg == LVM_SETITEMTEXTA || (it->mask & LVIF_TEXT)) {
        // The row grows on demand: writing subitem 3 of a row with one cell gives four cells, with
        // 1 and 2 empty.
        if (r.cells.size() <= static_cast<size_t>(it->iSubItem)) r.cells.resize(static_cast<size_t>(it->iSubItem) + 1);
        r.cells[static_cast<size_t>(it->iSubItem)] = it->pszText ? it->pszText : "";
      }
      if (msg == LVM_SETITEMA && (it->mask & LVIF_PARAM)) r.param = it->lParam;
    }
    // This must run after the lock is released, since set_row_state locks engine().m itself and
    // notifies the parent. If the parent refuses, the text and param written above stay and the
    // answer is still TRUE.
    if (state_change) set_row_state(h, row, it->state, it->stateMask);
    changed(h);
    return TRUE;
  }
  case LVM_GETITEMTEXTA:
    return lv_get_text(h, static_cast<int>(wParam), reinterpret_cast<LVITEMA *>(lParam));
  case LVM_GETITEMA: {
    auto *it = reinterpret_cast<LVITEMA *>(lParam);
    if (!it) return FALSE;
    auto c = find_ctl(h);
    if (!c || it->iItem < 0 || it->iItem >= static_cast<int>(c->rows.size())) return FALSE;
    const ListRow &r = c->rows[static_cast<size_t>(it->iItem)];
    if (it->mask & LVIF_TEXT) lv_get_text(h, it->iItem, it);
    if (it->mask & LVIF_PARAM) it->lParam = r.param;
    if (it->mask & LVIF_STATE) it->state = r.state & it->stateMask;
    return TRUE;
  }
  case LVM_SETITEMSTATE: {
    auto *it = reinterpret_cast<const LVITEMA *>(lParam);
    if (!it) return FALSE;
    int row = static_cast<int>(wParam);
    if (row == -1) {
      // Row -1 addresses every row. The count is read again on each pass because the parent's
      // handlers may add or delete rows meanwhile.
      for (int i = 0; i < row_count(h); ++i) set_row_state(h, i, it->state, it->stateMask);
    } else {
      set_row_state(h, row, it->state, it->stateMask);
    }
    return TRUE;
  }
  case LVM_GETITEMSTATE: {
    auto c = find_ctl(h);
    size_t i = static_cast<size_t>(wParam);
    return c && i < c->rows.size() ? static_cast<LRESULT>(c->rows[i].state & static_cast<UINT>(lParam)) : 0;
  }
  case LVM_GETNEXTITEM: {
    auto c = find_ctl(h);
    if (!c) return -1;
    UINT flags = LOWORD(lParam);
    // The search starts after the given row, so -1 begins at row 0. With both flags set a row must
    // be selected and focused; with neither, the next row is returned.
    for (int i = static_cast<int>(static_cast<LONG_PTR>(wParam)) + 1; i < static_cast<int>(c->rows.size()); ++i) {
      UINT st = c->rows[static_cast<size_t>(i)].state;
      if ((flags & LVNI_SELECTED) && !(st & LVIS_SELECTED)) continue;
      if ((flags & LVNI_FOCUSED) && !(st & LVIS_FOCUSED)) continue;
      return i;
    }
    return -1;
  }
  case LVM_GETSELECTEDCOUNT: {
    auto c = find_ctl(h);
    if (!c) return 0;
    return std::count_if(c->rows.begin(), c->rows.end(), [](const ListRow &r) { return r.state & LVIS_SELECTED; });
  }
  case LVM_GETITEMCOUNT:
    return row_count(h);
  case LVM_DELETEITEM: {
    {
      std::lock_guard<std::mutex> lock(engine().m);
      auto c = ctl_locked(h);
      size_t i = static_cast<size_t>(wParam);
      if (i >= c->rows.size()) return FALSE;
      c->rows.erase(c->rows.begin() + static_cast<long>(i));
    }
    changed(h);
    return TRUE;
  }
  case LVM_DELETEALLITEMS: {
    {
      std::lock_guard<std::mutex> lock(engine().m);
      ctl_locked(h)->rows.clear();
    }
    changed(h);
    return TRUE;
  }
  case LVM_SETEXTENDEDLISTVIEWSTYLE: {
    std::lock_guard<std::mutex> lock(engine().m);
    auto c = ctl_locked(h);
    DWORD old = c->lv_exstyle;
    // A zero mask means all bits, replacing the whole style. Otherwise only masked bits change:
    // old 0x21 with mask 0x20 and value 0 gives 0x01.
    DWORD mask = wParam ? static_cast<DWORD>(wParam) : 0xFFFFFFFF;
    c->lv_exstyle = (old & ~mask) | (static_cast<DWORD>(lParam) & mask);
    return old;
  }
  case LVM_GETEXTENDEDLISTVIEWSTYLE: {
    auto c = find_ctl(h);
    return c ? c->lv_exstyle : 0;
  }
  case WM_LBUTTONDOWN: {
    // A plain click makes the row under the mouse the one selected (and
    // focused) row, in a single- or multiple-selection list alike.
    int row = hit_row(h, static_cast<short>(HIWORD(lParam)));
    // When no row was hit, row is -1 and matches no index, so a click on the header or on empty
    // space clears every row the parent lets go.
    for (int i = 0; i < row_count(h); ++i)
      if (i != row) set_row_state(h, i, 0, LVIS_SELECTED | LVIS_FOCUSED);
    if (row >= 0) set_row_state(h, row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    return 0;
  }
  case WM_LBUTTONUP:
  case WM_LBUTTONDBLCLK: {
    // The parent is notified even when no row was hit, and then finds -1 in iItem.
    int row = hit_row(h, static_cast<short>(HIWORD(lParam)));
    NMITEMACTIVATE nm{};
    nm.iItem = row;
    nm.ptAction = POINT{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
    notify_parent(h, &nm.hdr, msg == WM_LBUTTONUP ? NM_CLICK : NM_DBLCLK);
    return 0;
  }
  default:
    return DefWindowProcA(h, msg, wParam, lParam);
  }
}

LRESULT CALLBACK progress_wndproc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_CREATE) {
    ctl_created(h, PLAT_UI_PROGRESS, lParam);
    return 0;
  }
  // Foreign messages leave before the lock is taken, so DefWindowProcA never runs with engine().m
  // held.
  if (msg < PBM_SETRANGE || (msg > PBM_SETBARCOLOR && msg != PBM_SETBKCOLOR)) return DefWindowProcA(h, msg, wParam, lParam);
  LRESULT r = 0;
  bool diff = false;
  {
    std::lock_guard<std::mutex> lock(engine().m);
    auto c = ctl_locked(h);
    int old = c->pos;
    switch (msg) {
    case PBM_SETRANGE:
      // The old range is packed for the answer before the new one overwrites it, low end in the
      // low word.
      r = MAKELONG(c->lo, c->hi);
      c->lo = LOWORD(lParam);
      c->hi = HIWORD(lParam);
      break;
    case PBM_SETRANGE32:
      r = MAKELONG(c->lo, c->hi);
      c->lo = static_cast<int>(wParam);
      c->hi = static_cast<int>(lParam);
      break;
    case PBM_SETPOS:
      r = old;
      c->pos = static_cast<int>(wParam);
      break;
    case PBM_DELTAPOS:
      r = old;
      c->pos += static_cast<int>(wParam);
      break;
    case PBM_SETSTEP:
      r = c->step;
      c->step = static_cast<int>(wParam);
      break;
    case PBM_STEPIT:
      r = old;
      // In a range of 0 to 100, a step of 10 from 95 gives 105 and wraps to 5. Landing exactly on
      // 100 stays there.
      c->pos += c->step;
      // Stepping past the end starts again from the bottom, as Windows does.
      if (c->pos > c->hi) c->pos = c->lo + (c->pos - c->hi);
      break;
    case PBM_GETPOS:
      r = c->pos;
      break;
    case PBM_GETRANGE:
      r = wParam ? c->lo : c->hi;
      break;
    default:
      r = static_cast<LRESULT>(CLR_INVALID);  // colours are the renderer's
      break;
    }
    // Set and relative moves stop at the ends instead of wrapping: 90 plus 20 in a range of 0 to
    // 100 ends at 100, while the answer is the old 90.
    if (msg == PBM_SETPOS || msg == PBM_DELTAPOS) c->pos = std::clamp(c->pos, c->lo, c->hi);
    // A new range counts as a change even when the position stays the same.
    diff = c->pos != old || msg == PBM_SETRANGE || msg == PBM_SETRANGE32;
  }
  if (diff) changed(h);
  return r;
}

} // namespace ui
} // namespace plat

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX *picce) {
  // The size must match exactly. Which classes the caller asks for is not looked at: init_classes
  // takes no selection.
  if (!picce || picce->dwSize != sizeof(INITCOMMONCONTROLSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  plat::ui::init_classes();
  return TRUE;
}

void InitCommonControls() { plat::ui::init_classes(); }
