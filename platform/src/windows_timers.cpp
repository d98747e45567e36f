// Window and thread timers. A timer lives in its thread's queue and is not
// a posted message: retrieval makes a WM_TIMER when nothing else waits and
// the timer is due, so expiries that pile up give one message, as on
// Windows.
#include "plat/services.h"
#include "internal/handles.h"
#include "internal/user.h"

#include <algorithm>

using namespace plat::user;

namespace plat::user {

Timer *due_timer(Queue &q, HWND filter, Clock::time_point now) {
  Timer *best = nullptr;
  for (auto &t : q.timers) {
    if (t.due > now) continue;
    if (filter == (HWND)(LONG_PTR)-1) {
      if (t.hwnd) continue;
    } else if (filter && t.hwnd != filter && !is_child_of(t.hwnd, filter)) {
      continue;
    }
    if (!best || t.due < best->due) best = &t;
  }
  return best;
}

Clock::time_point next_timer_due(const Queue &q) {
  auto due = Clock::time_point::max();
  for (auto &t : q.timers) due = std::min(due, t.due);
  return due;
}

void drop_timers(Queue &q, HWND hWnd) {
  std::erase_if(q.timers, [hWnd](const Timer &t) { return t.hwnd == hWnd; });
}

bool timer_has_proc(const Queue &q, HWND hWnd, UINT_PTR id, TIMERPROC proc) {
  for (auto &t : q.timers)
    if (t.hwnd == hWnd && t.id == id && t.proc == proc) return true;
  return false;
}

} // namespace plat::user

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
  uElapse = plat_ScaledMs(uElapse);
  State &st = state();
  std::lock_guard<std::mutex> lock(st.m);
  auto me = my_queue();
  if (hWnd) {
    auto w = find_window(hWnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (w->tid != me->tid) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
  }
  DWORD elapse = uElapse < USER_TIMER_MINIMUM   ? USER_TIMER_MINIMUM
                 : uElapse > USER_TIMER_MAXIMUM ? USER_TIMER_MAXIMUM
                                                : uElapse;
  auto due = Clock::now() + std::chrono::milliseconds(elapse);
  // A window timer is named by the caller; a thread timer keeps the id it
  // was given when nIDEvent names one of the thread's timers, else gets a
  // new one.
  for (auto &t : me->timers) {
    if (t.hwnd == hWnd && t.id == nIDEvent && (hWnd || nIDEvent)) {
      t.elapse = elapse;
      t.proc = lpTimerFunc;
      t.due = due;
      me->cv.notify_all();
      return hWnd ? (nIDEvent ? nIDEvent : 1) : nIDEvent;
    }
  }
  UINT_PTR id = nIDEvent;
  if (!hWnd) {
    id = st.next_timer++; // process-wide, so never one of this thread's
  }
  me->timers.push_back(Timer{hWnd, id, elapse, lpTimerFunc, due});
  me->cv.notify_all();
  return hWnd ? (id ? id : 1) : id;
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
  State &st = state();
  std::lock_guard<std::mutex> lock(st.m);
  std::shared_ptr<Queue> q;
  if (hWnd) {
    auto w = find_window(hWnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    q = find_queue(w->tid);
  } else {
    q = my_queue();
  }
  if (!q) return FALSE;
  auto before = q->timers.size();
  std::erase_if(q->timers, [&](const Timer &t) { return t.hwnd == hWnd && t.id == uIDEvent; });
  if (q->timers.size() == before) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}
