// Looking at the engine's windows and acting on them as a person would: the
// reads and the input actions of plat/ui.h.
#include "internal/dialogs.h"
#include "internal/handles.h"
#include "internal/user.h"
#include "win32/errors.h"
#include "win32/text.h"

#include <chrono>

namespace plat {
namespace ui {

// Lets another thread watch windows and drive them by posting input messages. Reads copy a
// window's record under the engine's lock and convert its text from the ANSI code page to UTF-8.
// An action first checks that the window is visible and enabled and logs the attempt, then posts
// its messages and waits with plat_UiSync for them to be handled. Waiting for a condition goes
// through plat_UiWaitUntil, which sleeps on the engine's generation counter.
void ui_log(const std::string &line);

namespace {

// Visibility and enabled state of a window as a person meets them: a
// control of a hidden or disabled window is hidden or disabled too.
void effective_state(HWND h, bool *visible, bool *enabled) {
  *visible = true;
  *enabled = true;
  WinInfo i = win_info(h);
  if (!i.exists) {
    *visible = *enabled = false;
    return;
  }
  // Walks up through the parents, so one hidden or disabled ancestor settles the answer. The bound
  // of 64 levels ends the walk even if the parent links form a loop.
  for (int depth = 0; i.exists && depth < 64; ++depth) {
    if (!(i.style & WS_VISIBLE)) *visible = false;
    if (i.style & WS_DISABLED) *enabled = false;
    if (!i.parent) break;
    i = win_info(i.parent);
  }
}

HWND top_of(HWND h) {
  for (int depth = 0; h && depth < 64; ++depth) {
    HWND p = win_info(h).parent;
    if (!p) return h;
    h = p;
  }
  return h;
}

std::string describe(HWND h) {
  WinInfo i = win_info(h);
  WinInfo t = win_info(top_of(h));
  return std::to_string(i.id) + " in \"" + from_acp(t.text) + "\"";
}

// Gate for the input actions: logs the attempt either way and refuses a window that a person could
// not use. A window that exists but is hidden or disabled gives ERROR_ACCESS_DENIED, one that is
// gone ERROR_INVALID_WINDOW_HANDLE.
bool actionable(HWND h, const char *what) {
  bool visible, enabled;
  effective_state(h, &visible, &enabled);
  if (!visible || !enabled) {
    ui_log(std::string(what) + " " + describe(h) + ": refused (" + (visible ? "disabled" : "hidden") + ")");
    SetLastError(visible || IsWindow(h) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  ui_log(std::string(what) + " " + describe(h));
  return true;
}

bool post(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return PostMessageA(h, msg, wp, lp) != FALSE; }

// The actions ignore this result, so their TRUE means that the input was posted, not that it was
// handled within the timeout.
BOOL finish(HWND h, DWORD timeout_ms) { return plat_UiSync(h, timeout_ms); }

BOOL click_at(HWND h, int x, int y, DWORD timeout_ms) {
  LPARAM at = MAKELPARAM(x, y);
  // What the first message starts may end the window before the rest
  // arrive; only the first one decides whether the input was taken.
  if (!post(h, WM_LBUTTONDOWN, MK_LBUTTON, at)) return FALSE;
  post(h, WM_LBUTTONUP, 0, at);
  finish(h, timeout_ms);
  return TRUE;
}

// A copy of a window's record taken under the engine's lock: the window's
// own thread goes on painting and changing it while another thread reads it.
bool snapshot_of(HWND h, Ctl *out) {
  auto c = find_ctl(h);
  if (!c) return false;
  std::lock_guard<std::mutex> lock(engine().m);
  *out = *c;
  return true;
}

// A window without a record gives an all-zero rectangle, so a click computed from it lands at 0,
// 0.
RECT rect_of(HWND h) {
  auto c = find_ctl(h);
  if (!c) return RECT{};
  std::lock_guard<std::mutex> lock(engine().m);
  return c->rect;
}

// The characters of UTF-8 text, each in the ANSI code page packed as WM_CHAR
// carries it (the first byte highest).
std::vector<WPARAM> chars_of(const char *utf8) {
  std::vector<WPARAM> out;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(utf8);
  while (*p) {
    size_t n = 1;
    if (*p >= 0xF0) n = 4;
    else if (*p >= 0xE0) n = 3;
    else if (*p >= 0xC0) n = 2;
    std::string one(reinterpret_cast<const char *>(p), n);
    p += n;
    if (one == "\b") {
      out.push_back(VK_BACK);
      continue;
    }
    std::string acp = to_acp(one.c_str());
    WPARAM packed = 0;
    // A double-byte character with bytes 0x82 0xA0 becomes 0x82A0; a single byte stays as it is.
    for (unsigned char b : acp) packed = (packed << 8) | b;
    if (!acp.empty()) out.push_back(packed);
  }
  return out;
}

} // namespace

} // namespace ui
} // namespace plat

using namespace plat::ui;

// The handles are gathered under the lock, but a window may end as soon as it is released, so
// callers must expect dead handles.
std::vector<HWND> plat_UiTopWindows() {
  std::vector<HWND> out;
  std::lock_guard<std::mutex> lock(plat::user::state().m);
  for (auto &w : plat::user::top_level_windows())
    if ((w->style & WS_VISIBLE) && w->parent != HWND_MESSAGE) out.push_back(w->hwnd);
  return out;
}

// The generation is read before pred runs, so a change made while pred is looking ends the wait at
// once instead of being missed. pred runs with the lock released because it may call functions
// that take it. The deadline is tested after pred, so a timeout of 0 still looks once.
BOOL plat_UiWaitUntil(const std::function<bool()> &pred, DWORD timeout_ms) {
  Engine &e = engine();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    unsigned long long gen;
    {
      std::lock_guard<std::mutex> lock(e.m);
      gen = e.generation;
    }
    if (pred()) return TRUE;
    std::unique_lock<std::mutex> lock(e.m);
    if (std::chrono::steady_clock::now() >= deadline) return FALSE;
    // A change made by code the engine does not see (a window of the
    // program's own class shown) is caught by looking again now and then.
    auto next = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    e.cv.wait_until(lock, next, [&] { return e.generation != gen; });
  }
}

// The caption must match exactly, in UTF-8; null counts as an empty caption. The first match wins,
// and null is returned on timeout.
HWND plat_UiWaitWindow(const char *caption, DWORD timeout_ms) {
  HWND found = nullptr;
  std::string want = caption ? caption : "";
  plat_UiWaitUntil(
      [&] {
        for (HWND h : plat_UiTopWindows()) {
          if (from_acp(win_info(h).text) == want) {
            found = h;
            return true;
          }
        }
        return false;
      },
      timeout_ms);
  return found;
}

BOOL plat_UiWaitGone(HWND hwnd, DWORD timeout_ms) {
  return plat_UiWaitUntil([&] { return !IsWindow(hwnd); }, timeout_ms);
}

BOOL plat_UiSync(HWND hwnd, DWORD timeout_ms) {
  LPARAM token;
  // If the marker cannot be posted because the window has ended, nothing is left to wait for and
  // that counts as success; if the window still exists, it is a failure.
  if (!post_sync(hwnd, &token)) return !IsWindow(hwnd);
  return wait_sync(token, timeout_ms) ? TRUE : FALSE;
}

BOOL plat_UiRead(HWND hwnd, PlatUiWindow *out) {
  WinInfo i = win_info(hwnd);
  if (!i.exists || !out) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  PlatUiWindow w;
  w.hwnd = hwnd;
  w.parent = i.parent;
  w.id = i.id;
  w.cls = i.cls;
  w.text = from_acp(i.text);
  w.style = i.style;
  effective_state(hwnd, &w.visible, &w.enabled);
  Ctl snapshot;
  // A window without a record keeps the default values in the fields below.
  if (snapshot_of(hwnd, &snapshot)) {
    const Ctl *c = &snapshot;
    w.kind = c->kind;
    w.checked = c->check;
    RECT r = c->rect;
    // Positions are relative to the top window, whose own rectangle is therefore moved to 0, 0.
    if (!i.parent) r = RECT{0, 0, r.right - r.left, r.bottom - r.top};
    // Adds the position of each ancestor except the top window: a control at 10, 20 in a panel at
    // 5, 30 ends up at 15, 50.
    for (HWND p = i.parent; p && win_info(p).parent; p = win_info(p).parent) {
      RECT pr = rect_of(p);
      r.left += pr.left;
      r.right += pr.left;
      r.top += pr.top;
      r.bottom += pr.top;
    }
    w.rect = r;
    for (auto &t : c->tabs) w.items.push_back(from_acp(t.text));
    if (c->kind == PLAT_UI_TAB && c->cursel >= 0) w.selected.push_back(c->cursel);
    for (auto &col : c->columns) w.items.push_back(from_acp(col));
    for (size_t r2 = 0; r2 < c->rows.size(); ++r2) {
      std::vector<std::string> cells;
      for (auto &cell : c->rows[r2].cells) cells.push_back(from_acp(cell));
      w.rows.push_back(cells);
      if (c->rows[r2].state & LVIS_SELECTED) w.selected.push_back(static_cast<int>(r2));
    }
    w.position = c->pos;
    w.range_low = c->lo;
    w.range_high = c->hi;
    w.box_flags = c->box_flags;
    w.font = c->font;
    w.point_size = c->point_size;
    w.painted = c->painted;
    for (auto &p : w.painted) {
      p.text = from_acp(p.text);
      p.font = from_acp(p.font);
    }
  }
  *out = w;
  return TRUE;
}

// Children go to the front of the list, which gives each window before its children and those
// before its next sibling: top, A, A's children, B. A window that ended meanwhile is left out.
std::vector<PlatUiWindow> plat_UiTree(HWND top) {
  std::vector<PlatUiWindow> out;
  std::vector<HWND> stack{top};
  while (!stack.empty()) {
    HWND h = stack.front();
    stack.erase(stack.begin());
    PlatUiWindow w;
    if (plat_UiRead(h, &w)) out.push_back(w);
    auto kids = children_of(h);
    stack.insert(stack.begin(), kids.begin(), kids.end());
  }
  return out;
}

// The first match in tree order wins, so with duplicate ids the later control is not found. The
// top window itself is never returned.
HWND plat_UiControl(HWND top, int id) {
  for (auto &w : plat_UiTree(top))
    if (w.hwnd != top && w.id == id) return w.hwnd;
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return nullptr;
}

BOOL plat_UiClick(HWND ctl, DWORD timeout_ms) {
  if (!actionable(ctl, "click")) return FALSE;
  RECT r = rect_of(ctl);
  // Mouse messages carry coordinates relative to the window, so only its size counts: an 80 by 24
  // button is hit at 40, 12.
  return click_at(ctl, (r.right - r.left) / 2, (r.bottom - r.top) / 2, timeout_ms);
}

BOOL plat_UiDoubleClick(HWND wnd, DWORD timeout_ms) {
  if (!actionable(wnd, "double-click")) return FALSE;
  RECT r = rect_of(wnd);
  LPARAM at = MAKELPARAM((r.right - r.left) / 2, (r.bottom - r.top) / 2);
  // Only a class that asks for double clicks hears of them.
  UINT second = win_info(wnd).class_dblclks ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN;
  if (!post(wnd, WM_LBUTTONDOWN, MK_LBUTTON, at)) return FALSE;
  post(wnd, WM_LBUTTONUP, 0, at);
  post(wnd, second, MK_LBUTTON, at);
  post(wnd, WM_LBUTTONUP, 0, at);
  finish(wnd, timeout_ms);
  return TRUE;
}

BOOL plat_UiType(HWND edit, const char *text, DWORD timeout_ms) {
  if (!text || !actionable(edit, ("type \"" + std::string(text) + "\" into").c_str())) return FALSE;
  bool first = true;
  for (WPARAM ch : chars_of(text)) {
    // Only a failure of the first character fails the call, since that character may itself end
    // the window. Empty text posts nothing and succeeds.
    if (!post(edit, WM_CHAR, ch, 1) && first) return FALSE;
    first = false;
  }
  finish(edit, timeout_ms);
  return TRUE;
}

BOOL plat_UiReplaceText(HWND edit, const char *text, DWORD timeout_ms) {
  if (!text || !actionable(edit, ("replace with \"" + std::string(text) + "\" in").c_str())) return FALSE;
  // Selecting everything must come first, so that the key press and the characters after it act on
  // the whole old text.
  if (!post(edit, EM_SETSEL, 0, -1)) return FALSE;
  post(edit, WM_KEYDOWN, 0x2E, 1);
  for (WPARAM ch : chars_of(text)) post(edit, WM_CHAR, ch, 1);
  finish(edit, timeout_ms);
  return TRUE;
}

BOOL plat_UiKey(HWND top, UINT vk, DWORD timeout_ms) {
  if (!actionable(top, ("key " + std::to_string(vk) + " in").c_str())) return FALSE;
  HWND target = top;
  Ctl c;
  // A key goes to the control that the top window's record names as focused, provided it still
  // exists and is visible and enabled; otherwise to the top window.
  if (snapshot_of(top, &c))
    if (c.focus && IsWindow(c.focus) && IsWindowVisible(c.focus) && IsWindowEnabled(c.focus)) target = c.focus;
  if (!post(target, WM_KEYDOWN, vk, 1)) return FALSE;
  post(target, WM_KEYUP, vk, static_cast<LPARAM>(0xC0000001));
  finish(top, timeout_ms);
  return TRUE;
}

BOOL plat_UiClose(HWND top, DWORD timeout_ms) {
  if (!actionable(top, "close")) return FALSE;
  // Only asks the window to close. Its own code may refuse or show a question, so use
  // plat_UiWaitGone to learn whether it ended.
  if (!post(top, WM_SYSCOMMAND, SC_CLOSE, 0)) return FALSE;
  finish(top, timeout_ms);
  return TRUE;
}

BOOL plat_UiPickTab(HWND tab, int index, DWORD timeout_ms) {
  Ctl c;
  // The index is checked against the snapshot before anything is logged or posted.
  if (!snapshot_of(tab, &c) || index < 0 || index >= static_cast<int>(c.tabs.size())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!actionable(tab, ("pick tab " + std::to_string(index) + " of").c_str())) return FALSE;
  // This rectangle lies within the tab control, so its middle comes from the sum of the edges, not
  // from the width and height.
  RECT r = tab_item_rect(c, index);
  return click_at(tab, (r.left + r.right) / 2, (r.top + r.bottom) / 2, timeout_ms);
}

BOOL plat_UiPickRow(HWND list, int row, DWORD timeout_ms) {
  Ctl c;
  if (!snapshot_of(list, &c) || row < 0 || row >= static_cast<int>(c.rows.size())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!actionable(list, ("pick row " + std::to_string(row) + " of").c_str())) return FALSE;
  // Hits the middle of the row below the header: row 2 lies two and a half row heights under it.
  return click_at(list, 5, kListHeader + row * kListRow + kListRow / 2, timeout_ms);
}

// Presses the box's real button, so the checks and logging of plat_UiClick apply.
BOOL plat_UiAnswer(HWND box, int id, DWORD timeout_ms) {
  HWND b = GetDlgItem(box, id);
  if (!b) return FALSE;
  return plat_UiClick(b, timeout_ms);
}
