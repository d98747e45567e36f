// Windows, classes, per-thread message queues and timers: the state shared
// by the windows_*.cpp files, and the entry used by the socket poller.
// Internal to the platform library.
#pragma once

#include "win32/winuser.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace plat {

// Posts to a window's owner thread without giving the calling thread a
// message queue (the socket poller is no GUI thread). False when hWnd is not
// a window or its queue is full.
bool post_window_message(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
bool window_exists(HWND hWnd);

namespace user {

using Clock = std::chrono::steady_clock;

struct Queue;

// A message sent to another thread's window; the sender waits for done.
struct SentMsg {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  LRESULT result = 0;
  bool done = false;
  std::shared_ptr<Queue> sender; // notified when done; null when nobody waits
};

struct Timer {
  HWND hwnd;
  UINT_PTR id;
  DWORD elapse;
  TIMERPROC proc;
  Clock::time_point due;
};

struct Queue {
  DWORD tid = 0;
  std::condition_variable cv; // used with State::m
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMsg>> sent;
  bool quit = false;
  int quit_code = 0;
  std::vector<Timer> timers;
  bool gone = false; // the thread has ended
};

struct Class {
  std::string key; // folded name
  std::string name;
  ATOM atom;
  WNDCLASSEXA wc;
  int windows = 0;
};

struct Window {
  HWND hwnd;
  std::shared_ptr<Class> cls;
  DWORD tid;
  HWND parent; // NULL, HWND_MESSAGE or a window
  WNDPROC proc;
  HINSTANCE instance;
  LONG_PTR id = 0;
  LONG_PTR userdata = 0;
  DWORD style = 0;
  DWORD exstyle = 0;
  std::string text;
  std::vector<unsigned char> extra;
  unsigned long long seq = 0; // creation order
  bool destroying = false;
  bool invalid = false; // needs WM_PAINT
};

struct State {
  std::mutex m;
  std::unordered_map<DWORD, std::shared_ptr<Queue>> queues;
  std::unordered_map<uintptr_t, std::shared_ptr<Window>> windows;
  std::vector<std::shared_ptr<Class>> classes;
  uintptr_t next_hwnd = 0x10010;
  ATOM next_atom = 0xC100;
  UINT_PTR next_timer = 0x7FF0;
  unsigned long long next_seq = 1;
};

State &state();

// All of the following are called with state().m held.

// The calling thread's queue, made on first use (and dropped, with the
// thread's windows, when the thread ends).
std::shared_ptr<Queue> my_queue();
std::shared_ptr<Queue> find_queue(DWORD tid);
std::shared_ptr<Window> find_window(HWND hWnd);
// Windows without a parent, in creation order (message-only ones excepted).
std::vector<std::shared_ptr<Window>> top_level_windows();
bool is_child_of(HWND child, HWND parent);
DWORD tick_now();
// Appends a posted message; false (ERROR_NOT_ENOUGH_QUOTA) when full.
bool queue_post(Queue &q, HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);

// The earliest due timer matching the filter, or null.
Timer *due_timer(Queue &q, HWND filter, Clock::time_point now);
// The time the next timer falls due, or time_point::max().
Clock::time_point next_timer_due(const Queue &q);
// Drops the timers of a window (its destruction).
void drop_timers(Queue &q, HWND hWnd);
bool timer_has_proc(const Queue &q, HWND hWnd, UINT_PTR id, TIMERPROC proc);

// Sends a message to a window and waits up to timeout_ms (INFINITE_WAIT for
// ever). Called WITHOUT the lock. Returns false when the window is gone or
// the wait ran out.
constexpr DWORD kInfinite = 0xFFFFFFFF;
bool send_message(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam, DWORD timeout_ms, LRESULT *result);

// Marks a window as needing WM_PAINT (or not), with the lock held.
void set_invalid_locked(Window &w, bool invalid);

} // namespace user
} // namespace plat
