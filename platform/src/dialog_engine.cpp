// The dialog engine's shared state: the records of dialogs and controls, the
// change counter that waits and the renderer follow, the engine's window
// classes, and what the other engine files ask of the window layer.
#include "internal/dialogs.h"
#include "internal/handles.h"
#include "internal/user.h"
#include "win32/text.h"

#include <algorithm>
#include <cstring>

namespace plat {
namespace ui {

Engine &engine() {
  static Engine *e = new Engine; // never destroyed: threads may outlive statics
  return *e;
}

namespace {

// CS_GLOBALCLASS makes the class usable from every module of the process, so no instance handle is
// filled in.
void register_global(const char *name, WNDPROC proc, int extra, UINT style = 0) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_GLOBALCLASS | style;
  wc.lpfnWndProc = proc;
  wc.cbWndExtra = extra;
  wc.lpszClassName = name;
  RegisterClassExA(&wc);
}

} // namespace

// call_once lets the first caller register the classes; callers arriving meanwhile wait for it to
// finish, and later ones return at once.
void init_classes() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Three pointer-sized extra slots per dialog window: 24 bytes where LONG_PTR has 8.
    register_global("#32770", dialog_wndproc, 3 * sizeof(LONG_PTR), CS_DBLCLKS);
    register_global("BUTTON", button_wndproc, 0, CS_DBLCLKS);
    register_global("STATIC", static_wndproc, 0);
    register_global("EDIT", edit_wndproc, 0, CS_DBLCLKS);
    register_global(WC_TABCONTROLA, tab_wndproc, 0, CS_DBLCLKS);
    register_global(WC_LISTVIEWA, listview_wndproc, 0, CS_DBLCLKS);
    register_global(PROGRESS_CLASSA, progress_wndproc, 0);
  });
}

// The caller holds engine().m. The shared pointer keeps the record alive even if window_gone
// erases it from the map afterwards.
std::shared_ptr<Ctl> find_ctl_locked(HWND hwnd) {
  auto &m = engine().ctls;
  auto it = m.find(reinterpret_cast<uintptr_t>(hwnd));
  return it == m.end() ? nullptr : it->second;
}

// Adds an empty record when the window has none, so the result is not null. The caller holds
// engine().m.
std::shared_ptr<Ctl> ctl_locked(HWND hwnd) {
  auto c = find_ctl_locked(hwnd);
  if (!c) {
    c = std::make_shared<Ctl>();
    engine().ctls[reinterpret_cast<uintptr_t>(hwnd)] = c;
  }
  return c;
}

// Keeps a record that already exists and fills in its kind, where add_ctl replaces the record.
void ctl_created(HWND hwnd, PlatUiKind kind, LPARAM lParam) {
  auto *cs = reinterpret_cast<CREATESTRUCTA *>(lParam);
  {
    std::lock_guard<std::mutex> lock(engine().m);
    auto c = ctl_locked(hwnd);
    c->kind = kind;
    // The create data holds a position and a size, the record holds edges: x 10 with cx 50 gives
    // left 10, right 60.
    if (cs) c->rect = RECT{cs->x, cs->y, cs->x + cs->cx, cs->y + cs->cy};
  }
  // Called after the lock is released: changed() takes the same mutex, which is not recursive.
  changed(hwnd, PLAT_UI_CREATED);
}

std::shared_ptr<Ctl> find_ctl(HWND hwnd) {
  std::lock_guard<std::mutex> lock(engine().m);
  return find_ctl_locked(hwnd);
}

void add_ctl(HWND hwnd, std::shared_ptr<Ctl> c) {
  {
    std::lock_guard<std::mutex> lock(engine().m);
    engine().ctls[reinterpret_cast<uintptr_t>(hwnd)] = std::move(c);
  }
  changed(hwnd, PLAT_UI_CREATED);
}

// The count goes up under the lock, so a waiter testing it under that lock cannot miss the
// wake-up. A null window still bumps and wakes, but is not reported to the observer.
void changed(HWND hwnd, int what) {
  PlatUiObserver obs;
  void *ctx;
  {
    Engine &e = engine();
    std::lock_guard<std::mutex> lock(e.m);
    ++e.generation;
    // Copied as a pair under the lock and called without it, so the observer may call back into
    // the engine.
    obs = e.observer;
    ctx = e.observer_context;
  }
  engine().cv.notify_all();
  if (obs && hwnd) obs(hwnd, what, ctx);
}

// ---------------------------------------------------------------- syncs

namespace {

// One marker message posted to a thread's queue; done is set once it was retrieved or never can
// be.
struct SyncToken {
  DWORD tid;
  HWND hwnd;
  bool done = false;
};

// Guarded by engine().m, as is g_next_sync.
std::unordered_map<LPARAM, SyncToken> &syncs() {
  static auto *m = new std::unordered_map<LPARAM, SyncToken>;
  return *m;
}
LPARAM g_next_sync = 1;

} // namespace

// A token whose waiter gave up has been erased already and is ignored here.
void sync_done(LPARAM token) {
  {
    std::lock_guard<std::mutex> lock(engine().m);
    auto it = syncs().find(token);
    if (it != syncs().end()) it->second.done = true;
  }
  engine().cv.notify_all();
}

// With a window, drops its record and releases the markers aimed at it. With null, releases the
// markers of threads whose queue no longer exists.
void window_gone(HWND hwnd) {
  bool had = false;
  {
    Engine &e = engine();
    std::lock_guard<std::mutex> lock(e.m);
    if (hwnd) had = e.ctls.erase(reinterpret_cast<uintptr_t>(hwnd)) > 0;
    // Markers waiting on this window, or on a thread that no longer has a
    // queue, will never be retrieved.
    for (auto &kv : syncs()) {
      if (kv.second.hwnd == hwnd && hwnd) kv.second.done = true;
      if (!hwnd) {
        // Taken while the engine's lock is held, which fixes the order for any code that needs
        // both.
        std::lock_guard<std::mutex> wl(user::state().m);
        if (!user::find_queue(kv.second.tid)) kv.second.done = true;
      }
    }
    ++e.generation;
  }
  engine().cv.notify_all();
  // Only windows that had a record are reported as destroyed.
  if (had) {
    PlatUiObserver obs;
    void *ctx;
    {
      std::lock_guard<std::mutex> lock(engine().m);
      obs = engine().observer;
      ctx = engine().observer_context;
    }
    if (obs) obs(hwnd, PLAT_UI_DESTROYED, ctx);
  }
}

// Posts a marker to the window's thread, for wait_sync to wait on. Each lock is taken and released
// in turn, never one inside the other.
bool post_sync(HWND hwnd, LPARAM *token) {
  DWORD tid;
  {
    std::lock_guard<std::mutex> wl(user::state().m);
    auto w = user::find_window(hwnd);
    if (!w) return false;
    tid = w->tid;
  }
  {
    std::lock_guard<std::mutex> lock(engine().m);
    *token = g_next_sync++;
    // Entered before the message is posted; otherwise the thread could retrieve the marker and
    // call sync_done before there was an entry to mark.
    syncs()[*token] = SyncToken{tid, hwnd, false};
  }
  bool posted;
  {
    std::lock_guard<std::mutex> wl(user::state().m);
    // Looked up afresh, since the thread may have ended after its id was read.
    auto q = user::find_queue(tid);
    posted = q && user::queue_post(*q, nullptr, kSyncMessage, 0, *token);
  }
  // The engine's lock is never taken under the window layer's: window_gone
  // takes them the other way round.
  if (!posted) {
    std::lock_guard<std::mutex> lock(engine().m);
    syncs().erase(*token);
  }
  return posted;
}

bool wait_sync(LPARAM token, DWORD timeout_ms) {
  Engine &e = engine();
  std::unique_lock<std::mutex> lock(e.m);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // A missing entry counts as done, and a marker finished right at the deadline still returns
  // true.
  bool ok = e.cv.wait_until(lock, deadline, [&] {
    auto it = syncs().find(token);
    return it == syncs().end() || it->second.done;
  });
  // Erased after a timeout too, so a late sync_done finds nothing and the map does not grow.
  syncs().erase(token);
  return ok;
}

// ---------------------------------------------------------------- text

std::string to_acp(const char *utf8) {
  // Converts by way of UTF-16. Null gives an empty string, and text that cannot be converted is
  // returned unchanged.
  if (!utf8 || !*utf8) return "";
  // A length of -1 makes the counts include the terminator: "Hi" gives 3.
  int wn = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  if (wn <= 0) return utf8;
  std::u16string w(static_cast<size_t>(wn), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8, -1, w.data(), wn);
  int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return utf8;
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, out.data(), n, nullptr, nullptr);
  // Drops the terminator that was counted in, so size() is the text alone.
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// The reverse of to_acp, with the same fallback to the input.
std::string from_acp(const std::string &acp) {
  if (acp.empty()) return "";
  int wn = MultiByteToWideChar(CP_ACP, 0, acp.c_str(), -1, nullptr, 0);
  if (wn <= 0) return acp;
  std::u16string w(static_cast<size_t>(wn), u'\0');
  MultiByteToWideChar(CP_ACP, 0, acp.c_str(), -1, w.data(), wn);
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return acp;
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// ---------------------------------------------------------------- windows

WinInfo win_info(HWND hwnd) {
  // A copy taken under the window layer's lock, so callers can use it without holding anything.
  // They test exists first.
  WinInfo info;
  std::lock_guard<std::mutex> lock(user::state().m);
  auto w = user::find_window(hwnd);
  if (!w) return info;
  info.exists = true;
  // A message-only window counts as having no parent, so its notifications go nowhere.
  info.parent = w->parent == HWND_MESSAGE ? nullptr : w->parent;
  info.style = w->style;
  info.tid = w->tid;
  info.id = static_cast<int>(w->id);
  info.text = w->text;
  info.cls = w->cls->name;
  info.instance = w->instance;
  info.class_dblclks = (w->cls->wc.style & CS_DBLCLKS) != 0;
  return info;
}

std::vector<HWND> children_of(HWND hwnd) {
  // Holding the windows themselves keeps seq and hwnd readable after the lock is released.
  std::vector<std::shared_ptr<user::Window>> kids;
  {
    std::lock_guard<std::mutex> lock(user::state().m);
    for (auto &kv : user::state().windows)
      if (kv.second->parent == hwnd && hwnd && !kv.second->destroying) kids.push_back(kv.second);
  }
  // Sorting by seq makes the order independent of how the window map is arranged.
  std::sort(kids.begin(), kids.end(), [](const auto &a, const auto &b) { return a->seq < b->seq; });
  std::vector<HWND> out;
  for (auto &k : kids) out.push_back(k->hwnd);
  return out;
}

// Returns the style before the change, or 0 for an unknown window.
DWORD set_style_bits(HWND hwnd, DWORD set, DWORD clear) {
  DWORD old;
  {
    std::lock_guard<std::mutex> lock(user::state().m);
    auto w = user::find_window(hwnd);
    if (!w) return 0;
    old = w->style;
    // Clearing comes first, so a bit in both masks ends up set: style 6 with set 1 and clear 2
    // becomes 5.
    w->style = (w->style & ~clear) | set;
    // A window going from hidden to visible needs painting in full.
    if (!(old & WS_VISIBLE) && (w->style & WS_VISIBLE)) user::set_invalid_locked(*w, true);
    // Without a real change nobody is woken or notified.
    if (old == w->style) return old;
  }
  changed(hwnd);
  return old;
}

// Stores the text directly; no message is sent to the window.
void set_window_text_raw(HWND hwnd, const std::string &text) {
  {
    std::lock_guard<std::mutex> lock(user::state().m);
    auto w = user::find_window(hwnd);
    if (!w) return;
    w->text = text;
  }
  changed(hwnd);
}

// Sent with no lock held, since the parent's handler may call back into this layer.
void notify_command(HWND ctl, WORD code) {
  WinInfo info = win_info(ctl);
  if (!info.exists || !info.parent) return;
  // The id is the low word and the code the high word: id 5 with code 2 gives 0x00020005.
  SendMessageA(info.parent, WM_COMMAND, MAKEWPARAM(info.id, code), reinterpret_cast<LPARAM>(ctl));
}

// Fills in the common header of the caller's notification and returns the parent's answer, or 0
// when there is no parent.
LRESULT notify_parent(HWND ctl, NMHDR *hdr, UINT code) {
  WinInfo info = win_info(ctl);
  if (!info.exists || !info.parent) return 0;
  hdr->hwndFrom = ctl;
  hdr->idFrom = static_cast<UINT_PTR>(info.id);
  hdr->code = code;
  return SendMessageA(info.parent, WM_NOTIFY, static_cast<WPARAM>(info.id), reinterpret_cast<LPARAM>(hdr));
}

// A dialog without a record counts as ended, so a destroyed one does not look as if it were still
// running.
bool is_ended(HWND dlg) {
  std::lock_guard<std::mutex> lock(engine().m);
  auto c = find_ctl_locked(dlg);
  return !c || c->ended;
}

void painted_clear(HWND hwnd) {
  {
    std::lock_guard<std::mutex> lock(engine().m);
    if (auto c = find_ctl_locked(hwnd)) c->painted.clear();
  }
}

} // namespace ui
} // namespace plat

// Null turns reporting off. A call that has already copied the old pair may still run after this
// returns, so the old context has to stay valid for it.
void plat_UiSetObserver(PlatUiObserver observer, void *context) {
  plat::ui::Engine &e = plat::ui::engine();
  std::lock_guard<std::mutex> lock(e.m);
  e.observer = observer;
  e.observer_context = context;
}
