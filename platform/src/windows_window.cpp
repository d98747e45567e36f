// Window classes and windows: registration, creation, destruction, the
// default procedure and the per-window values. Windows are never drawn.
#include "internal/dialogs.h"
#include "internal/handles.h"
#include "internal/user.h"
#include "plat/platform.h"

#include <algorithm>
#include <cctype>
#include <unistd.h>

#ifndef ERROR_TLW_WITH_WSCHILD
// Keeps window classes and windows as plain records in the shared State and runs the message
// sequences that programs expect around them. A class must be registered before a window can be
// created from it; creation enters the record first and then sends WM_NCCREATE and WM_CREATE, and
// destruction sends WM_DESTROY, destroys the children, sends WM_NCDESTROY and removes the record.
// Each class counts its windows, which blocks unregistering while one lives. The lock is held only
// to read or change records and is released before a procedure or the UI side is called, since
// both may come back into these functions.
#define ERROR_TLW_WITH_WSCHILD 1406L
#endif

using namespace plat::user;

namespace {

// Class names are compared without regard to case through this key. The cast to unsigned char is
// needed because tolower is undefined for negative values.
std::string fold(const char *s) {
  std::string out(s);
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Application classes belong to the module that registered them; a
// CS_GLOBALCLASS class serves every module.
std::shared_ptr<Class> find_class(LPCSTR name, HINSTANCE inst, bool exact_module) {
  // The caller holds the lock. An atom finds its class whatever the module or exact_module says.
  State &st = state();
  if (IS_INTRESOURCE(name)) {
    ATOM atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
    for (auto &c : st.classes)
      if (c->atom == atom) return c;
    return nullptr;
  }
  std::string key = fold(name);
  std::shared_ptr<Class> global;
  for (auto &c : st.classes) {
    if (c->key != key) continue;
    if (c->wc.hInstance == inst) return c;
    // Remembered but not returned yet, because the module's own class of the same name may come
    // later in the list and takes precedence.
    if (!exact_module && (c->wc.style & CS_GLOBALCLASS)) global = c;
  }
  return global;
}

// Looks the procedure up anew for each message, so one replaced during WM_NCCREATE already
// receives WM_CREATE. A window that has gone answers 0.
LRESULT call_proc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  WNDPROC proc = nullptr;
  {
    std::lock_guard<std::mutex> lock(state().m);
    if (auto w = find_window(hWnd)) proc = w->proc;
  }
  return proc ? proc(hWnd, msg, wParam, lParam) : 0;
}

// Removes a window whose procedure has had its last message.
void forget_locked(HWND hWnd) {
  State &st = state();
  std::lock_guard<std::mutex> lock(st.m);
  auto w = find_window(hWnd);
  if (!w) return;
  st.windows.erase(reinterpret_cast<uintptr_t>(hWnd));
  w->cls->windows--;
  plat::count_window(-1);
  if (auto q = find_queue(w->tid)) {
    q->posted.erase(std::remove_if(q->posted.begin(), q->posted.end(),
                                   [hWnd](const MSG &m) { return m.hwnd == hWnd; }),
                    q->posted.end());
    drop_timers(*q, hWnd);
  }
}

// The UI side is told after the record is gone and the lock is free.
void forget_window(HWND hWnd) {
  forget_locked(hWnd);
  plat::ui::window_gone(hWnd);
}

// Negative indexes name the built-in fields; the rest are byte offsets into the extra bytes of the
// window. The caller holds the lock.
bool window_value(const Window &w, int index, size_t width, LONG_PTR *out) {
  switch (index) {
  case GWLP_WNDPROC: *out = reinterpret_cast<LONG_PTR>(w.proc); return true;
  case GWLP_HINSTANCE: *out = reinterpret_cast<LONG_PTR>(w.instance); return true;
  // A message-only window reports no parent, so the HWND_MESSAGE marker is not handed out as a
  // handle.
  case GWLP_HWNDPARENT: *out = w.parent == HWND_MESSAGE ? 0 : reinterpret_cast<LONG_PTR>(w.parent); return true;
  case GWLP_ID: *out = w.id; return true;
  case GWL_STYLE: *out = static_cast<LONG>(w.style); return true;
  case GWL_EXSTYLE: *out = static_cast<LONG>(w.exstyle); return true;
  case GWLP_USERDATA: *out = w.userdata; return true;
  default: break;
  }
  // The whole value must fit. With 16 extra bytes and a width of 8, index 8 passes (8 + 8 = 16)
  // and index 9 fails.
  if (index < 0 || static_cast<size_t>(index) + width > w.extra.size()) return false;
  if (width == 8) {
    // Copied with memcpy because the offset need not be aligned for the type.
    LONG_PTR v;
    memcpy(&v, w.extra.data() + index, 8);
    *out = v;
  } else {
    LONG v;
    memcpy(&v, w.extra.data() + index, 4);
    *out = v;
  }
  return true;
}

// The parent has no case here, so its negative index falls through to the range test and is
// refused.
bool set_window_value(Window &w, int index, size_t width, LONG_PTR value) {
  switch (index) {
  case GWLP_WNDPROC: w.proc = reinterpret_cast<WNDPROC>(value); return true;
  case GWLP_HINSTANCE: w.instance = reinterpret_cast<HINSTANCE>(value); return true;
  case GWLP_ID: w.id = value; return true;
  case GWL_STYLE: w.style = static_cast<DWORD>(value); return true;
  case GWL_EXSTYLE: w.exstyle = static_cast<DWORD>(value); return true;
  case GWLP_USERDATA: w.userdata = value; return true;
  default: break;
  }
  if (index < 0 || static_cast<size_t>(index) + width > w.extra.size()) return false;
  if (width == 8) {
    memcpy(w.extra.data() + index, &value, 8);
  } else {
    LONG v = static_cast<LONG>(value);
    memcpy(w.extra.data() + index, &v, 4);
  }
  return true;
}

// A result of 0 may be a stored value or a failure. The last error is set on failure but not
// cleared on success.
LONG_PTR get_long(HWND hWnd, int index, size_t width) {
  std::lock_guard<std::mutex> lock(state().m);
  auto w = find_window(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (width == 4 && (index == GWLP_WNDPROC || index == GWLP_HINSTANCE || index == GWLP_HWNDPARENT)) {
    SetLastError(ERROR_INVALID_INDEX); // pointers do not fit: the Ptr calls only
    return 0;
  }
  LONG_PTR v = 0;
  if (!window_value(*w, index, width, &v)) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  return v;
}

LONG_PTR set_long(HWND hWnd, int index, size_t width, LONG_PTR value) {
  std::lock_guard<std::mutex> lock(state().m);
  auto w = find_window(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if ((width == 4 && (index == GWLP_WNDPROC || index == GWLP_HINSTANCE)) || index == GWLP_HWNDPARENT) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  LONG_PTR old = 0;
  // The old value is read before the write, since it is what the caller gets back. An index that
  // fails the read never reaches the write.
  if (!window_value(*w, index, width, &old) || !set_window_value(*w, index, width, value)) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  return old;
}

} // namespace

ATOM RegisterClassExA(const WNDCLASSEXA *lpWndClass) {
  // The limit on cbWndExtra matters later: CreateWindowExA allocates and zeroes that many bytes
  // for every window of the class.
  if (!lpWndClass || lpWndClass->cbSize != sizeof(WNDCLASSEXA) || !lpWndClass->lpszClassName ||
      IS_INTRESOURCE(lpWndClass->lpszClassName) || !*lpWndClass->lpszClassName || !lpWndClass->lpfnWndProc ||
      lpWndClass->cbWndExtra < 0 || lpWndClass->cbWndExtra > 40000 || lpWndClass->cbClsExtra < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  State &st = state();
  std::lock_guard<std::mutex> lock(st.m);
  my_queue();
  // The exact search lets two modules register the same name, and a global class of another module
  // does not stand in the way.
  if (find_class(lpWndClass->lpszClassName, lpWndClass->hInstance, true)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto c = std::make_shared<Class>();
  c->name = lpWndClass->lpszClassName;
  c->key = fold(c->name.c_str());
  c->wc = *lpWndClass;
  c->wc.lpszClassName = nullptr; // the caller's text may go away
  c->wc.lpszMenuName = nullptr;
  c->atom = st.next_atom++;
  st.classes.push_back(c);
  return c->atom;
}

ATOM RegisterClassA(const WNDCLASSA *lpWndClass) {
  if (!lpWndClass) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Zeroed first, so the small icon, which the older structure lacks, stays null. RegisterClassExA
  // does the remaining checks.
  WNDCLASSEXA ex{};
  ex.cbSize = sizeof(ex);
  ex.style = lpWndClass->style;
  ex.lpfnWndProc = lpWndClass->lpfnWndProc;
  ex.cbClsExtra = lpWndClass->cbClsExtra;
  ex.cbWndExtra = lpWndClass->cbWndExtra;
  ex.hInstance = lpWndClass->hInstance;
  ex.hIcon = lpWndClass->hIcon;
  ex.hCursor = lpWndClass->hCursor;
  ex.hbrBackground = lpWndClass->hbrBackground;
  ex.lpszMenuName = lpWndClass->lpszMenuName;
  ex.lpszClassName = lpWndClass->lpszClassName;
  return RegisterClassExA(&ex);
}

BOOL UnregisterClassA(LPCSTR lpClassName, HINSTANCE hInstance) {
  if (!lpClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  State &st = state();
  std::lock_guard<std::mutex> lock(st.m);
  // By name, only the module that registered the class finds it here, even when the class is
  // global.
  auto c = find_class(lpClassName, hInstance, true);
  if (!c) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (c->windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  st.classes.erase(std::find(st.classes.begin(), st.classes.end(), c));
  return TRUE;
}

HWND CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
  plat::ui::init_classes(); // the system's classes exist in every process
  State &st = state();
  HWND hwnd;
  {
    std::lock_guard<std::mutex> lock(st.m);
    auto me = my_queue();
    auto cls = lpClassName ? find_class(lpClassName, hInstance, false) : nullptr;
    if (!cls) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    // HWND_MESSAGE is a marker and not a window, so it must skip the lookup.
    if (hWndParent && hWndParent != HWND_MESSAGE && !find_window(hWndParent)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    if ((dwStyle & WS_CHILD) && !hWndParent) {
      SetLastError(ERROR_TLW_WITH_WSCHILD);
      return nullptr;
    }
    auto w = std::make_shared<Window>();
    hwnd = reinterpret_cast<HWND>(st.next_hwnd);
    st.next_hwnd += 2; // never reused, so a stale handle is found out
    w->hwnd = hwnd;
    w->cls = cls;
    w->tid = me->tid;
    w->parent = hWndParent;
    w->proc = cls->wc.lpfnWndProc;
    w->instance = hInstance;
    // For a child window the menu argument carries the control id; for others the id starts at 0.
    w->id = (dwStyle & WS_CHILD) ? reinterpret_cast<LONG_PTR>(hMenu) : 0;
    w->style = dwStyle;
    w->exstyle = dwExStyle;
    w->text = lpWindowName ? lpWindowName : "";
    w->extra.assign(static_cast<size_t>(cls->wc.cbWndExtra), 0);
    w->seq = st.next_seq++;
    // A window created visible owes its first WM_PAINT, which retrieve() makes from this flag.
    // Message-only windows start without one.
    w->invalid = (dwStyle & WS_VISIBLE) && hWndParent != HWND_MESSAGE;
    // The record must be in the map before WM_NCCREATE, because call_proc() finds the procedure
    // there and the procedure may use the handle.
    st.windows.emplace(reinterpret_cast<uintptr_t>(hwnd), w);
    cls->windows++;
    plat::count_window(1);
  }
  CREATESTRUCTA cs{};
  cs.lpCreateParams = lpParam;
  cs.hInstance = hInstance;
  cs.hMenu = hMenu;
  cs.hwndParent = hWndParent;
  cs.cy = nHeight;
  cs.cx = nWidth;
  cs.y = Y;
  cs.x = X;
  cs.style = static_cast<LONG>(dwStyle);
  cs.lpszName = lpWindowName;
  cs.lpszClass = lpClassName;
  cs.dwExStyle = dwExStyle;
  // A zero answer refuses the window. It then gets WM_NCDESTROY but no WM_DESTROY, as it never got
  // as far as WM_CREATE.
  if (!call_proc(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
    call_proc(hwnd, WM_NCDESTROY, 0, 0);
    forget_window(hwnd);
    return nullptr;
  }
  // Only -1 refuses here, and the window goes through the full destruction, children included.
  if (call_proc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(hwnd);
    return nullptr;
  }
  // A program's own top-level window keeps its place and size for the
  // renderer and scripts, as the engine's dialogs and controls do.
  if (!hWndParent && IsWindow(hwnd)) {
    auto c = plat::ui::find_ctl(hwnd);
    // An entry of kind PLAT_UI_OTHER with no width counts as not placed yet and is filled in; any
    // other entry is left as it is.
    if (!c || (c->kind == PLAT_UI_OTHER && c->rect.right == c->rect.left)) {
      CREATESTRUCTA at = cs;
      // A default x makes y meaningless as well, so both become 0; width and height are treated
      // alike. The copy leaves the structure the procedure saw unchanged.
      if (at.x == CW_USEDEFAULT) at.x = at.y = 0;
      if (at.cx == CW_USEDEFAULT) at.cx = at.cy = 0;
      plat::ui::ctl_created(hwnd, PLAT_UI_OTHER, reinterpret_cast<LPARAM>(&at));
    }
  }
  // The procedure may have destroyed the window during creation, so the handle is checked again
  // before it is returned.
  return IsWindow(hwnd) ? hwnd : nullptr;
}

BOOL DestroyWindow(HWND hWnd) {
  State &st = state();
  {
    std::lock_guard<std::mutex> lock(st.m);
    auto w = find_window(hWnd);
    if (!w || w->destroying) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    if (w->tid != plat::current_thread_id()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    // Set before any message goes out, so a DestroyWindow call from within WM_DESTROY fails
    // instead of starting over. It also takes the window out of painting and broadcasts.
    w->destroying = true;
  }
  call_proc(hWnd, WM_DESTROY, 0, 0);
  std::vector<std::shared_ptr<Window>> children;
  {
    std::lock_guard<std::mutex> lock(st.m);
    // Collected after WM_DESTROY, so children the handler destroyed itself are not in the list.
    // They are then destroyed in order of creation, before the parent's WM_NCDESTROY.
    for (auto &kv : st.windows)
      if (kv.second->parent == hWnd) children.push_back(kv.second);
    std::sort(children.begin(), children.end(), [](const auto &a, const auto &b) { return a->seq < b->seq; });
  }
  for (auto &c : children) DestroyWindow(c->hwnd);
  call_proc(hWnd, WM_NCDESTROY, 0, 0);
  forget_window(hWnd);
  return TRUE;
}

// Stays TRUE while the window is being destroyed, until forget_window() has removed the record.
BOOL IsWindow(HWND hWnd) { return plat::window_exists(hWnd) ? TRUE : FALSE; }

BOOL ShowWindow(HWND hWnd, int nCmdShow) {
  BOOL was;
  bool top = false;
  {
    std::lock_guard<std::mutex> lock(state().m);
    auto w = find_window(hWnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    was = (w->style & WS_VISIBLE) ? TRUE : FALSE;
    // Child and message-only windows both have a non-null parent, so neither starts the UI.
    top = !w->parent;
    if (nCmdShow == SW_HIDE) {
      w->style &= ~static_cast<DWORD>(WS_VISIBLE);
    } else {
      w->style |= WS_VISIBLE;
      // Only a step from hidden to shown asks for a paint; showing a visible window again does
      // not.
      if (!was) set_invalid_locked(*w, true);
    }
  }
  // A program's own top-level window, shown, needs the renderer (and the
  // script) as much as a dialog does.
  if (top && nCmdShow != SW_HIDE && !was) plat::ui::start_ui_once();
  // Compares old and new visibility. Hiding a visible window gives 1 against 0 and is reported;
  // hiding a hidden one gives 0 against 0 and is not.
  if (was != (nCmdShow != SW_HIDE)) plat::ui::changed(hWnd);
  return was;
}

// Sends no WM_PAINT: an invalid window gets it through the thread's message retrieval.
BOOL UpdateWindow(HWND hWnd) {
  if (!IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;
}

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  std::lock_guard<std::mutex> lock(state().m);
  auto w = find_window(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Windows in State belong to this process, so its own id is the answer for any of them.
  if (lpdwProcessId) *lpdwProcessId = static_cast<DWORD>(getpid());
  return w->tid;
}

LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  switch (Msg) {
  case WM_CLOSE: DestroyWindow(hWnd); return 0;
  // The low four bits of wParam are masked off before the comparison: 0xF063 becomes 0xF060, which
  // is SC_CLOSE.
  case WM_SYSCOMMAND:
    // The close box of the frame.
    if ((wParam & 0xFFF0) == SC_CLOSE) SendMessageA(hWnd, WM_CLOSE, 0, 0);
    return 0;
  // Clearing the flag ends the painting. While it stays set, retrieval keeps producing WM_PAINT
  // for the window.
  case WM_PAINT: {
    std::lock_guard<std::mutex> lock(state().m);
    if (auto w = find_window(hWnd)) set_invalid_locked(*w, false);
    return 0;
  }
  // CreateWindowExA gives up on a zero answer, so a procedure that passes this message on needs
  // TRUE from here.
  case WM_NCCREATE: return TRUE;
  case WM_QUERYENDSESSION: return TRUE;
  case WM_SETTEXT: {
    std::lock_guard<std::mutex> lock(state().m);
    auto w = find_window(hWnd);
    if (!w) return FALSE;
    w->text = lParam ? reinterpret_cast<const char *>(lParam) : "";
    return TRUE;
  }
  case WM_GETTEXT: {
    std::lock_guard<std::mutex> lock(state().m);
    auto w = find_window(hWnd);
    char *buf = reinterpret_cast<char *>(lParam);
    if (!w || !buf || wParam == 0) return 0;
    // The size in wParam includes the terminator. For the text "hello" and a size of 4, three
    // characters and the terminator are written and 3 is returned.
    size_t n = std::min(w->text.size(), static_cast<size_t>(wParam) - 1);
    memcpy(buf, w->text.data(), n);
    buf[n] = '\0';
    return static_cast<LRESULT>(n);
  }
  case WM_GETTEXTLENGTH: {
    std::lock_guard<std::mutex> lock(state().m);
    auto w = find_window(hWnd);
    return w ? static_cast<LRESULT>(w->text.size()) : 0;
  }
  default: return 0;
  }
}

LONG_PTR GetWindowLongPtrA(HWND hWnd, int nIndex) { return get_long(hWnd, nIndex, 8); }
LONG_PTR SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong) { return set_long(hWnd, nIndex, 8, dwNewLong); }
// The 4-byte calls refuse the procedure, instance and parent indexes. Others, such as the user
// data, are cut to 32 bits.
LONG GetWindowLongA(HWND hWnd, int nIndex) { return static_cast<LONG>(get_long(hWnd, nIndex, 4)); }
LONG SetWindowLongA(HWND hWnd, int nIndex, LONG dwNewLong) {
  return static_cast<LONG>(set_long(hWnd, nIndex, 4, dwNewLong));
}

// Icons, cursors and brushes are never drawn; distinct non-null handles
// let the code that stores them run as written.
HICON LoadIconA(HINSTANCE, LPCSTR lpIconName) {
  // The resource id goes into the low 16 bits: id 0x7F00 gives the handle 0x7E007F00. Icons loaded
  // by name all share 0xFFFF.
  ULONG_PTR id = IS_INTRESOURCE(lpIconName) ? reinterpret_cast<ULONG_PTR>(lpIconName) : 0xFFFF;
  return reinterpret_cast<HICON>(0x7E000000 | id);
}

HCURSOR LoadCursorA(HINSTANCE, LPCSTR lpCursorName) {
  // A different high byte keeps a cursor's handle from equalling an icon's with the same id.
  ULONG_PTR id = IS_INTRESOURCE(lpCursorName) ? reinterpret_cast<ULONG_PTR>(lpCursorName) : 0xFFFF;
  return reinterpret_cast<HCURSOR>(0x7D000000 | id);
}

// The handles are plain numbers with nothing behind them to free, so only null is refused.
BOOL DestroyIcon(HICON hIcon) { return hIcon ? TRUE : FALSE; }

HANDLE GetStockObject(int i) {
  // Outside 0 to 19 the answer is null. Within it, index 0 still gives a non-null handle because
  // of the high bits.
  if (i < 0 || i > 19) return nullptr;
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7C000000 | i));
}
