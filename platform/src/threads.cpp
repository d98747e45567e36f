// Threads over POSIX threads. Every thread runs detached: its handle is a
// kernel object that the thread itself keeps alive until it ends, so
// closing the handle early neither stops nor leaks the thread, and the
// handle, while open, is signalled when the thread ends.
#include "internal/faults.h"
#include "internal/handles.h"
#include "plat/services.h"
#include "internal/kernel_objects.h"
#include "win32/errors.h"
#include "win32/kernel.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <thread>

using namespace plat;

namespace plat {

ThreadRecord &thread_record() {
  thread_local ThreadRecord rec;
  if (!rec.id) rec.id = current_thread_id();
  return rec;
}

ThreadRecord::~ThreadRecord() {
  std::shared_ptr<ThreadObj> me = std::move(self);
  {
    std::lock_guard<std::mutex> lock(wait_mutex());
    for (auto &w : owned) {
      auto m = w.lock();
      if (m && m->owner == id) {
        m->owner = 0;
        m->recursion = 0;
        m->abandoned = true;
      }
    }
    if (me) {
      me->exit_code = exit_code;
      me->finished = true;
    }
    grant_waiters();
  }
  wait_cv().notify_all();
}

} // namespace plat

namespace {

struct StartBlock {
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
  std::shared_ptr<ThreadObj> obj;
};

void *thread_main(void *arg) {
  StartBlock *start = static_cast<StartBlock *>(arg);
  set_current_thread_id(start->obj->thread_id);
  ThreadRecord &rec = thread_record();
  rec.self = std::move(start->obj);
  LPTHREAD_START_ROUTINE routine = start->routine;
  LPVOID parameter = start->parameter;
  delete start;
  // ExitThread leaves through pthread_exit; either way the record's
  // destructor signals the handle.
  rec.exit_code = routine(parameter);
  return nullptr;
}

// The object behind a thread handle or the calling thread's pseudo handle.
std::shared_ptr<ThreadObj> thread_of(HANDLE h) {
  if (h == GetCurrentThread()) return thread_record().self;
  auto obj = handle_get(h);
  if (!obj || obj->kind != ObjKind::Thread) return nullptr;
  return std::static_pointer_cast<ThreadObj>(obj);
}

thread_local int t_priority = THREAD_PRIORITY_NORMAL; // threads not made by CreateThread

} // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (!lpStartAddress) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (dwCreationFlags & CREATE_SUSPENDED) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  DWORD injected = 0;
  if (plat::fault_hit(PLAT_CALL_CREATETHREAD, reinterpret_cast<UINT_PTR>(lpStartAddress), &injected)) {
    SetLastError(injected);
    return nullptr;
  }
  auto obj = std::make_shared<ThreadObj>();
  obj->thread_id = new_thread_id();
  const DWORD id = obj->thread_id;
  HANDLE h = handle_insert(obj);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Windows stack sizes are small; only a request above the native default
  // is honoured, so that a thread never gets less than a native one.
  size_t native = 0;
  pthread_attr_getstacksize(&attr, &native);
  if (dwStackSize > native) pthread_attr_setstacksize(&attr, dwStackSize);

  auto *start = new StartBlock{lpStartAddress, lpParameter, obj};
  obj.reset();
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    handle_remove(h);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (lpThreadId) *lpThreadId = id;
  return h;
}

void ExitThread(DWORD dwExitCode) {
  thread_record().exit_code = dwExitCode;
  pthread_exit(nullptr);
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto t = thread_of(hThread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(wait_mutex());
  *lpExitCode = t->finished ? t->exit_code : static_cast<DWORD>(STILL_ACTIVE);
  return TRUE;
}

DWORD GetCurrentThreadId() { return current_thread_id(); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }

DWORD GetThreadId(HANDLE hThread) {
  if (hThread == GetCurrentThread()) return current_thread_id();
  auto t = thread_of(hThread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return t->thread_id;
}

static bool valid_priority(int p) {
  return (p >= THREAD_PRIORITY_LOWEST && p <= THREAD_PRIORITY_HIGHEST) || p == THREAD_PRIORITY_IDLE ||
         p == THREAD_PRIORITY_TIME_CRITICAL;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  if (!valid_priority(nPriority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto t = thread_of(hThread);
  if (!t && hThread == GetCurrentThread()) {
    t_priority = nPriority;
    return TRUE;
  }
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(wait_mutex());
  t->priority = nPriority;
  return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
  auto t = thread_of(hThread);
  if (!t && hThread == GetCurrentThread()) return t_priority;
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  std::lock_guard<std::mutex> lock(wait_mutex());
  return t->priority;
}

namespace plat {

// Linux lets a timed wait end up to the thread's timer slack (50 us by
// default) late, so that wake-ups can be batched. Callers pace a link with
// sleeps of a few milliseconds each, thousands of times over; the slack would
// add up to seconds. One nanosecond asks for the deadline itself.
void tight_timers() {
  thread_local bool done = false;
  if (done) return;
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  done = true;
}

} // namespace plat

void Sleep(DWORD dwMilliseconds) {
  dwMilliseconds = plat_ScaledMs(dwMilliseconds);
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  if (dwMilliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  plat::tight_timers();
  // An absolute deadline: a signal that interrupts the sleep does not restart
  // the whole interval, and the sleep never ends before its time.
  struct timespec due;
  clock_gettime(CLOCK_MONOTONIC, &due);
  due.tv_sec += static_cast<time_t>(dwMilliseconds / 1000);
  due.tv_nsec += static_cast<long>(dwMilliseconds % 1000) * 1000000L;
  if (due.tv_nsec >= 1000000000L) {
    due.tv_nsec -= 1000000000L;
    ++due.tv_sec;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
  }
}
