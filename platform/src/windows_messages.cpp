// Per-thread message queues: posting, sending across threads, retrieval
// and dispatch. One lock guards every queue, window and class; window and
// timer procedures always run without it.
#include "internal/dialogs.h"
#include "internal/handles.h"
#include "internal/user.h"
#include "win32/kernel.h"

#include <algorithm>

namespace plat {
namespace user {

// Carries messages from senders to window procedures. Posting puts a message in the queue of the
// thread that owns the window and wakes it; retrieval on that thread picks the next message in a
// fixed order, and dispatch calls the procedure. A send to another thread instead parks a shared
// record in that thread's queue and waits until the owner runs it. The queues, windows and classes
// hang off one shared State with a non-recursive mutex, so the small lookup helpers expect the
// caller to hold it, and it is released before a procedure is called.
State &state() {
  static State *s = new State; // never destroyed: threads may outlive statics
  return *s;
}

namespace {

void thread_gone(DWORD tid);
void thread_gone_locked(DWORD tid, std::vector<HWND> *gone);

// Gives a thread's queue back when the thread ends, with its windows, as
// Windows does for a thread that ends without destroying them.
struct QueueGuard {
  // Zero means this thread never asked for a queue, so the destructor has nothing to give back.
  // my_queue() fills it in.
  DWORD tid = 0;
  ~QueueGuard() {
    if (tid) thread_gone(tid);
  }
};
thread_local QueueGuard t_guard;

// The window handles are collected under the lock and reported to the UI side only after it is
// released.
void thread_gone(DWORD tid) {
  std::vector<HWND> gone;
  thread_gone_locked(tid, &gone);
  for (HWND h : gone) plat::ui::window_gone(h);
  plat::ui::window_gone(nullptr); // the thread's synchronisations
}

// Takes the lock itself, despite the name, so it must not be called with it held. The windows go
// without WM_DESTROY or WM_NCDESTROY, because the thread that would run their procedures is
// ending.
void thread_gone_locked(DWORD tid, std::vector<HWND> *gone) {
  State &st = state();
  std::lock_guard<std::mutex> lock(st.m);
  auto it = st.queues.find(tid);
  if (it == st.queues.end()) return;
  std::shared_ptr<Queue> q = it->second;
  st.queues.erase(it);
  q->gone = true;
  // Senders blocked in send_message() wait for done. Without this they would wait for a thread
  // that can no longer answer; they get 0 as the result.
  for (auto &sm : q->sent) {
    sm->done = true;
    sm->result = 0;
    if (sm->sender) sm->sender->cv.notify_all();
  }
  q->sent.clear();
  q->posted.clear();
  q->timers.clear();
  for (auto w = st.windows.begin(); w != st.windows.end();) {
    if (w->second->tid == tid) {
      gone->push_back(w->second->hwnd);
      w->second->cls->windows--;
      count_window(-1);
      w = st.windows.erase(w);
    } else {
      ++w;
    }
  }
}

// A filter of -1 accepts only messages without a window, null accepts any, and a handle accepts
// that window and its descendants. WM_QUIT must pass the window test but skips the range test:
// with a range of 0x100 to 0x108 it still matches, though its number is 0x12. A range of 0 to 0
// means no range.
bool filter_matches(const MSG &m, HWND filter, UINT mn, UINT mx) {
  if (filter == (HWND)(LONG_PTR)-1) {
    if (m.hwnd != nullptr) return false;
  } else if (filter != nullptr) {
    if (m.hwnd != filter && !is_child_of(m.hwnd, filter)) return false;
  }
  if (m.message == WM_QUIT) return true;
  if (mn == 0 && mx == 0) return true;
  return m.message >= mn && m.message <= mx;
}

// Runs a message sent by another thread, in the owner thread of its window.
void run_sent(const std::shared_ptr<SentMsg> &sm) {
  State &st = state();
  WNDPROC proc = nullptr;
  {
    std::lock_guard<std::mutex> lock(st.m);
    // The window may have been destroyed while the message waited. The procedure then stays null,
    // and the sender is still released, with 0.
    auto w = find_window(sm->hwnd);
    if (w && w->tid == current_thread_id()) proc = w->proc;
  }
  LRESULT r = proc ? proc(sm->hwnd, sm->msg, sm->wParam, sm->lParam) : 0;
  std::lock_guard<std::mutex> lock(st.m);
  sm->result = r;
  sm->done = true;
  // The sender is null once send_message() has given up on its timeout; the result is then
  // dropped.
  if (sm->sender) sm->sender->cv.notify_all();
}

// GetMessageA/PeekMessageA: -1 error, 0 nothing (peek only), 1 a message.
int retrieve(LPMSG out, HWND filter, UINT mn, UINT mx, UINT remove, bool wait) {
  if (!out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  State &st = state();
  std::unique_lock<std::mutex> lk(st.m);
  std::shared_ptr<Queue> q = my_queue();
  if (filter && filter != (HWND)(LONG_PTR)-1) {
    auto w = find_window(filter);
    if (!w || w->tid != q->tid) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return -1;
    }
  }
  const bool take = (remove & PM_REMOVE) != 0;
  for (;;) {
    // Sent messages run first, whatever the filter and even for a peek that removes nothing. The
    // lock is open while the procedure runs, so anything may have changed and the search starts
    // over.
    if (!q->sent.empty()) {
      auto sm = q->sent.front();
      q->sent.pop_front();
      lk.unlock();
      run_sent(sm);
      lk.lock();
      continue;
    }
    for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
      if (filter_matches(*it, filter, mn, mx)) {
        *out = *it;
        if (take) q->posted.erase(it);
        return 1;
      }
    }
    // The quit flag is looked at only when no posted message matches, so what was posted before
    // quitting is still delivered. The filters do not apply to it.
    if (q->quit) {
      *out = MSG{};
      out->message = WM_QUIT;
      out->wParam = static_cast<WPARAM>(q->quit_code);
      out->time = tick_now();
      if (take) q->quit = false;
      return 1;
    }
    if ((mn == 0 && mx == 0) || (WM_PAINT >= mn && WM_PAINT <= mx)) {
      // A window to paint comes after every posted message, before timers.
      std::shared_ptr<Window> paint;
      for (auto &kv : st.windows) {
        Window &w = *kv.second;
        if (!w.invalid || w.tid != q->tid || !(w.style & WS_VISIBLE) || w.destroying) continue;
        if (filter && filter != (HWND)(LONG_PTR)-1 && w.hwnd != filter && !is_child_of(w.hwnd, filter)) continue;
        if (filter == (HWND)(LONG_PTR)-1) continue;
        // The lowest sequence number wins, so of several windows to paint the one created first
        // comes first. Nothing is cleared here: the same WM_PAINT is made again until
        // set_invalid_locked() resets the flag.
        if (!paint || w.seq < paint->seq) paint = kv.second;
      }
      if (paint) {
        *out = MSG{};
        out->hwnd = paint->hwnd;
        out->message = WM_PAINT;
        out->time = tick_now();
        return 1;
      }
    }
    if ((mn == 0 && mx == 0) || (WM_TIMER >= mn && WM_TIMER <= mx)) {
      auto now = Clock::now();
      if (Timer *t = due_timer(*q, filter, now)) {
        *out = MSG{};
        out->hwnd = t->hwnd;
        out->message = WM_TIMER;
        out->wParam = t->id;
        out->lParam = reinterpret_cast<LPARAM>(t->proc);
        out->time = tick_now();
        // The next expiry counts from now, not from the old due time. A 100 ms timer due at 100
        // but taken at 250 is next due at 350, so the missed expiries are not made up.
        if (take) t->due = now + std::chrono::milliseconds(t->elapse);
        return 1;
      }
    }
    if (!wait) return 0;
    // With no timers this is the maximum time point and the wait has no limit. Any wake-up, even
    // one for nothing, just runs the search again.
    auto due = next_timer_due(*q);
    if (due == Clock::time_point::max())
      q->cv.wait(lk);
    else
      q->cv.wait_until(lk, due);
  }
}

} // namespace

// Finds or creates the calling thread's queue; the caller holds the lock. Setting the guard's tid
// is what makes thread_gone() run when the thread ends.
std::shared_ptr<Queue> my_queue() {
  State &st = state();
  DWORD tid = current_thread_id();
  auto it = st.queues.find(tid);
  if (it != st.queues.end()) return it->second;
  auto q = std::make_shared<Queue>();
  q->tid = tid;
  st.queues.emplace(tid, q);
  t_guard.tid = tid;
  return q;
}

// Needs the lock held. Only a change to invalid wakes the owner, which may be blocked in
// GetMessageA with a WM_PAINT now to be made.
void set_invalid_locked(Window &w, bool invalid) {
  if (w.invalid == invalid) return;
  w.invalid = invalid;
  if (invalid)
    if (auto q = find_queue(w.tid)) q->cv.notify_all();
}

std::shared_ptr<Queue> find_queue(DWORD tid) {
  State &st = state();
  auto it = st.queues.find(tid);
  return it == st.queues.end() ? nullptr : it->second;
}

std::shared_ptr<Window> find_window(HWND hWnd) {
  State &st = state();
  auto it = st.windows.find(reinterpret_cast<uintptr_t>(hWnd));
  return it == st.windows.end() ? nullptr : it->second;
}

// Needs the lock held. Message-only windows are left out because their parent is HWND_MESSAGE, not
// null. The map's order means nothing to callers, so the result is sorted by creation.
std::vector<std::shared_ptr<Window>> top_level_windows() {
  State &st = state();
  std::vector<std::shared_ptr<Window>> out;
  for (auto &kv : st.windows)
    if (kv.second->parent == nullptr && !kv.second->destroying) out.push_back(kv.second);
  std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a->seq < b->seq; });
  return out;
}

bool is_child_of(HWND child, HWND parent) {
  // Walks up the parents, at most 64 levels, so a loop in the parent chain cannot hang the caller
  // while it holds the lock.
  for (int depth = 0; child && depth < 64; ++depth) {
    auto w = find_window(child);
    if (!w) return false;
    if (w->parent == parent) return true;
    child = w->parent;
  }
  return false;
}

DWORD tick_now() { return GetTickCount(); }

// Refuses a message once 10000 wait and sets no error code; callers that report one set it
// themselves. The caller holds the lock.
bool queue_post(Queue &q, HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (q.posted.size() >= 10000) return false;
  MSG m{};
  m.hwnd = hWnd;
  m.message = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = tick_now();
  q.posted.push_back(m);
  q.cv.notify_all();
  return true;
}

bool send_message(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam, DWORD timeout_ms, LRESULT *result) {
  State &st = state();
  std::unique_lock<std::mutex> lk(st.m);
  auto w = find_window(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  std::shared_ptr<Queue> me = my_queue();
  // Within one thread the procedure is called directly, ahead of anything queued, and the timeout
  // plays no part.
  if (w->tid == me->tid) {
    WNDPROC proc = w->proc;
    lk.unlock();
    LRESULT r = proc ? proc(hWnd, msg, wParam, lParam) : 0;
    if (result) *result = r;
    return true;
  }
  std::shared_ptr<Queue> target = find_queue(w->tid);
  if (!target) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  auto sm = std::make_shared<SentMsg>();
  sm->hwnd = hWnd;
  sm->msg = msg;
  sm->wParam = wParam;
  sm->lParam = lParam;
  sm->sender = me;
  target->sent.push_back(sm);
  target->cv.notify_all();
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!sm->done) {
    // Serve what others send to this thread meanwhile, so that two threads
    // sending to each other do not deadlock.
    if (!me->sent.empty()) {
      auto other = me->sent.front();
      me->sent.pop_front();
      lk.unlock();
      run_sent(other);
      lk.lock();
      continue;
    }
    if (timeout_ms == kInfinite) {
      me->cv.wait(lk);
    } else if (me->cv.wait_until(lk, deadline) == std::cv_status::timeout && !sm->done) {
      // The record stays in the target's queue and may still run later. It is shared, so it
      // outlives this call, and without a sender nobody is notified.
      sm->sender = nullptr;
      SetLastError(ERROR_TIMEOUT);
      return false;
    }
  }
  if (result) *result = sm->result;
  return true;
}

} // namespace user

// Unlike PostMessageA, this creates no queue for the calling thread and sets no error code.
bool post_window_message(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  using namespace user;
  State &st = state();
  std::lock_guard<std::mutex> lock(st.m);
  auto w = find_window(hWnd);
  if (!w) return false;
  auto q = find_queue(w->tid);
  return q && queue_post(*q, hWnd, msg, wParam, lParam);
}

bool window_exists(HWND hWnd) {
  using namespace user;
  std::lock_guard<std::mutex> lock(state().m);
  return find_window(hWnd) != nullptr;
}

} // namespace plat

using namespace plat::user;

// Returns -1 on an error, which is not zero, so a loop that tests only for non-zero goes on.
// WM_QUIT gives 0 whether it came from PostQuitMessage or was posted.
BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  int r = retrieve(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, PM_REMOVE, true);
  if (r < 0) return -1;
  return lpMsg->message == WM_QUIT ? 0 : 1;
}

// An error and an empty queue both come back as FALSE. WM_QUIT counts as a message and gives TRUE.
BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  return retrieve(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, wRemoveMsg, false) > 0 ? TRUE : FALSE;
}

BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  State &st = state();
  std::lock_guard<std::mutex> lock(st.m);
  auto me = my_queue();
  if (hWnd == nullptr) {
    if (!queue_post(*me, nullptr, Msg, wParam, lParam)) {
      SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      return FALSE;
    }
    return TRUE;
  }
  if (hWnd == HWND_BROADCAST) {
    // A full queue among the targets is passed over, and the broadcast still reports TRUE.
    for (auto &w : top_level_windows())
      if (auto q = find_queue(w->tid)) queue_post(*q, w->hwnd, Msg, wParam, lParam);
    return TRUE;
  }
  auto w = find_window(hWnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  auto q = find_queue(w->tid);
  if (!q) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (!queue_post(*q, hWnd, Msg, wParam, lParam)) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  return TRUE;
}

BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  State &st = state();
  std::lock_guard<std::mutex> lock(st.m);
  // Makes sure the caller has a queue, so that a thread can post to its own id before it has
  // retrieved anything.
  my_queue();
  auto q = find_queue(idThread);
  if (!q) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  if (!queue_post(*q, nullptr, Msg, wParam, lParam)) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  return TRUE;
}

LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (hWnd == HWND_BROADCAST) {
    // Handles are copied under the lock and sent to without it. A window destroyed in between only
    // makes its own send fail.
    std::vector<HWND> targets;
    {
      std::lock_guard<std::mutex> lock(state().m);
      for (auto &w : top_level_windows()) targets.push_back(w->hwnd);
    }
    for (HWND h : targets) send_message(h, Msg, wParam, lParam, kInfinite, nullptr);
    return 0;
  }
  LRESULT r = 0;
  send_message(hWnd, Msg, wParam, lParam, kInfinite, &r);
  return r;
}

BOOL TranslateMessage(const MSG *lpMsg) {
  (void)lpMsg; // no keyboard: nothing to translate
  return FALSE;
}

LRESULT DispatchMessageA(const MSG *lpMsg) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  State &st = state();
  std::unique_lock<std::mutex> lk(st.m);
  if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) {
    // Only a procedure that belongs to a live timer of this thread is
    // called: a posted WM_TIMER must not make us jump to any address.
    auto proc = reinterpret_cast<TIMERPROC>(lpMsg->lParam);
    auto me = my_queue();
    // A timer killed after its message was retrieved no longer matches, so its procedure is not
    // called.
    if (!timer_has_proc(*me, lpMsg->hwnd, lpMsg->wParam, proc)) return 0;
    lk.unlock();
    proc(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, tick_now());
    return 0;
  }
  if (lpMsg->hwnd == nullptr) {
    if (lpMsg->message == plat::ui::kSyncMessage) {
      lk.unlock();
      plat::ui::sync_done(lpMsg->lParam);
    }
    return 0;
  }
  auto w = find_window(lpMsg->hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (w->tid != plat::current_thread_id()) {
    SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
    return 0;
  }
  WNDPROC proc = w->proc;
  lk.unlock();
  return proc ? proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam) : 0;
}

// Sets a flag instead of posting, so a full queue cannot lose it. A second call before retrieval
// replaces the exit code.
void PostQuitMessage(int nExitCode) {
  State &st = state();
  std::lock_guard<std::mutex> lock(st.m);
  auto me = my_queue();
  me->quit = true;
  me->quit_code = nExitCode;
  me->cv.notify_all();
}
