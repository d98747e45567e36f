// Events, semaphores, mutexes and the waits on every waitable object. One
// mutex and one condition variable (plat::wait_mutex/wait_cv) guard the
// state of all of them, so a wait on several objects sees and takes them
// in one step.
#include "internal/handles.h"
#include "plat/services.h"
#include "internal/kernel_objects.h"
#include "plat/platform.h"
#include "win32/errors.h"
#include "win32/kernel.h"

#include <chrono>
#include <list>
#include <vector>

using namespace plat;

namespace {

// Runs the Win32 wait, event, semaphore and mutex calls over one shared list of waiting threads. A
// wait turns its handles into object references, tries to take them under wait_mutex and, if it
// can't, lists a Waiter and sleeps on wait_cv. A signaller changes an object's state and calls
// grant_waiters in the same locked step, which takes objects on the sleepers' behalf and stores
// their results; wait_cv is notified after that. The woken thread then records the mutexes it now
// owns, which must happen on that thread because the record is thread-local.
std::shared_ptr<KObject> waitable_of(HANDLE h) {
  if (h == GetCurrentThread()) return thread_record().self;
  return handle_get(h);
}

// The kind test is what makes the static cast valid. On null the last error is already set, so
// callers just return FALSE.
template <class T> std::shared_ptr<T> object_of(HANDLE h, ObjKind kind) {
  auto obj = handle_get(h);
  if (!obj || obj->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return std::static_pointer_cast<T>(obj);
}

// Takes a signalled object for the calling thread; true when it was an
// abandoned mutex.
bool take(KObject &obj, DWORD tid) {
  // Runs under wait_mutex. The flag is read and cleared in one step, so one taker alone is told
  // that the mutex was abandoned.
  bool abandoned = false;
  if (obj.kind == ObjKind::Mutex) {
    auto &m = static_cast<MutexObj &>(obj);
    abandoned = m.abandoned;
    m.abandoned = false;
  }
  obj.consume(tid);
  return abandoned;
}

// Creates or opens a named object of one kind and returns a new handle.
HANDLE create_named(LPCSTR name, ObjKind kind, const std::function<std::shared_ptr<KObject>()> &make) {
  bool existed = false;
  auto obj = named_find_or_make(name, make, &existed);
  if (!obj) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // All kinds share one set of names: asking for a semaphore under a name that an event holds
  // fails here instead of returning a handle of the wrong kind.
  if (existed && obj->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  HANDLE h = handle_insert(obj);
  // Set on success too, since the last error is how a caller tells a new object from one that was
  // already there.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE open_named(LPCSTR name, ObjKind kind) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto obj = named_find(name);
  if (!obj) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (obj->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return handle_insert(obj);
}

} // namespace

namespace {

// Differs from every real wait result, including WAIT_FAILED (0xFFFFFFFF), so it can stand for "no
// result yet".
constexpr DWORD kPending = 0xFFFFFFFE;

// One thread's wait in progress, listed while it waits so that a signal can
// be handed to it directly.
struct Waiter {
  DWORD tid;
  // Points at the waiting thread's own vector, which stays valid because the Waiter is unlisted
  // before wait_handles returns.
  const std::vector<std::shared_ptr<KObject>> *objs;
  bool all;
  bool has_extra;
  DWORD result = kPending;
};

// The list is never destroyed, so threads that still wait or end while the process exits don't
// meet a dead object. All access needs wait_mutex.
std::list<Waiter *> &waiters() {
  static auto *list = new std::list<Waiter *>;
  return *list;
}

// Takes what the wait asks for when it can be had now; kPending otherwise.
DWORD try_take(const std::vector<std::shared_ptr<KObject>> &objs, bool all, DWORD tid,
               const std::function<bool()> *extra) {
  const DWORD n = static_cast<DWORD>(objs.size());
  if (!all) {
    // The lowest signalled index wins and the rest stay untouched: with 1 and 2 signalled, only 1
    // is taken and the result is WAIT_OBJECT_0 + 1.
    for (DWORD i = 0; i < n; ++i)
      if (objs[i]->is_signalled(tid)) return (take(*objs[i], tid) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
    if (extra && *extra && (*extra)()) return WAIT_OBJECT_0 + n;
    return kPending;
  }
  if (extra && *extra && !(*extra)()) return kPending;
  // Tests all objects before taking one, so a wait-all that can't finish consumes nothing.
  for (DWORD i = 0; i < n; ++i)
    if (!objs[i]->is_signalled(tid)) return kPending;
  bool abandoned = false;
  // take stands left of the || so that it still runs for later objects once an abandoned mutex has
  // been found.
  for (DWORD i = 0; i < n; ++i) abandoned = take(*objs[i], tid) || abandoned;
  return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
}

} // namespace

void plat::grant_waiters() {
  // The caller holds wait_mutex. Waiters are served in the order they were listed, and what one
  // takes is gone before the next is tested.
  for (Waiter *w : waiters()) {
    // Granted but not yet awake: a second try would take another object and lose the first.
    if (w->result != kPending) continue;
    // A wait-all that also needs the extra condition is left to its own
    // thread, which alone can test that condition.
    if (w->all && w->has_extra) continue;
    w->result = try_take(*w->objs, w->all, w->tid, nullptr);
  }
}

void plat::note_owned(const std::vector<std::shared_ptr<KObject>> &objs, DWORD tid) {
  ThreadRecord &rec = thread_record();
  for (const auto &obj : objs) {
    if (obj->kind != ObjKind::Mutex) continue;
    auto m = std::static_pointer_cast<MutexObj>(obj);
    // A wait for any object may list mutexes it did not take, so ownership decides, not presence
    // in the list.
    if (m->owner != tid) continue;
    // Drop records of mutexes that died or moved on, then remember this one.
    std::erase_if(rec.owned, [&](const std::weak_ptr<MutexObj> &w) {
      auto held = w.lock();
      return !held || held->owner != tid || held == m;
    });
    // An older entry for the same mutex was just erased, so repeated acquisition leaves one. The
    // thread record's destructor uses this list to mark mutexes abandoned.
    rec.owned.push_back(m);
  }
}

DWORD plat::wait_handles(DWORD n, const HANDLE *handles, bool wait_all, DWORD ms,
                         const std::function<bool()> &extra) {
  // Zero handles are accepted only with an extra condition, which is then the sole thing waited
  // for.
  if (n > MAXIMUM_WAIT_OBJECTS || (n == 0 && !extra) || (n > 0 && !handles)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<KObject>> objs(n);
  for (DWORD i = 0; i < n; ++i) {
    objs[i] = waitable_of(handles[i]);
    if (!objs[i] || !objs[i]->waitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  if (wait_all) {
    // Compares objects, not handles, so two handles to one object count as a duplicate. try_take
    // would otherwise test that object twice before taking it once.
    for (DWORD i = 0; i < n; ++i)
      for (DWORD j = i + 1; j < n; ++j)
        if (objs[i] == objs[j]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
  }

  const DWORD tid = current_thread_id();
  // Fixed before the lock is taken, so time spent getting the lock counts towards the timeout.
  // INFINITE never reads it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> lock(wait_mutex());
  // With ms 0 this is the whole wait. The extra condition runs under wait_mutex, so it must not
  // lock it, and is tested again only on a wake-up, so whatever makes it true has to notify
  // wait_cv.
  DWORD result = try_take(objs, wait_all, tid, &extra);
  if (result == kPending && ms != 0) {
    if (ms != INFINITE) tight_timers();
    Waiter self{tid, &objs, wait_all, static_cast<bool>(extra)};
    auto &list = waiters();
    // The list holds a pointer into this stack frame, hence the erase after the loop. Other
    // threads' inserts and erases leave pos valid.
    auto pos = list.insert(list.end(), &self);
    for (;;) {
      if (ms == INFINITE)
        wait_cv().wait(lock);
      else
        wait_cv().wait_until(lock, deadline);
      // A result handed over by a signaller stands, even past the deadline.
      if (self.result == kPending) self.result = try_take(objs, wait_all, tid, &extra);
      if (self.result != kPending) break;
      // Checked after the last try, so an object signalled right at the deadline is still taken.
      if (ms != INFINITE && std::chrono::steady_clock::now() >= deadline) break;
    }
    list.erase(pos);
    result = self.result;
  }
  if (result == kPending) return WAIT_TIMEOUT;
  note_owned(objs, tid);
  return result;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return wait_handles(1, &hHandle, false, plat_ScaledMs(dwMilliseconds));
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  if (nCount == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return wait_handles(nCount, lpHandles, bWaitAll != FALSE, plat_ScaledMs(dwMilliseconds));
}

BOOL CloseHandle(HANDLE hObject) {
  if (hObject == GetCurrentThread()) return TRUE; // pseudo handle: nothing to close
  if (!handle_remove(hObject)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     LPHANDLE lpTargetHandle, DWORD, BOOL, DWORD dwOptions) {
  if (hSourceProcessHandle != GetCurrentProcess() || hTargetProcessHandle != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Resolves the pseudo handle to the calling thread's own object, so the duplicate keeps meaning
  // this thread when another one uses it.
  auto obj = waitable_of(hSourceHandle);
  if (!obj) obj = handle_get(hSourceHandle);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lpTargetHandle) *lpTargetHandle = handle_insert(obj);
  if (dwOptions & DUPLICATE_CLOSE_SOURCE) handle_remove(hSourceHandle);
  return TRUE;
}

// ------------------------------------------------------------------ events

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
  return create_named(lpName, ObjKind::Event, [&]() -> std::shared_ptr<KObject> {
    return std::make_shared<EventObj>(bManualReset != FALSE, bInitialState != FALSE);
  });
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR lpName) { return open_named(lpName, ObjKind::Event); }

static BOOL set_event_state(HANDLE hEvent, bool state) {
  auto ev = object_of<EventObj>(hEvent, ObjKind::Event);
  if (!ev) return FALSE;
  {
    std::lock_guard<std::mutex> lock(wait_mutex());
    ev->signalled = state;
    // Granting before the lock is released means a ResetEvent straight after SetEvent can't take
    // the event away from threads already waiting.
    if (state) grant_waiters();
  }
  // All are woken because every kind of wait shares this condition variable; waking one could pick
  // a thread waiting for something else.
  if (state) wait_cv().notify_all();
  return TRUE;
}

BOOL SetEvent(HANDLE hEvent) { return set_event_state(hEvent, true); }
BOOL ResetEvent(HANDLE hEvent) { return set_event_state(hEvent, false); }

// -------------------------------------------------------------- semaphores

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCSTR lpName) {
  if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return create_named(lpName, ObjKind::Semaphore, [&]() -> std::shared_ptr<KObject> {
    return std::make_shared<SemaphoreObj>(lInitialCount, lMaximumCount);
  });
}

HANDLE OpenSemaphoreA(DWORD, BOOL, LPCSTR lpName) { return open_named(lpName, ObjKind::Semaphore); }

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
  auto sem = object_of<SemaphoreObj>(hSemaphore, ObjKind::Semaphore);
  if (!sem) return FALSE;
  if (lReleaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(wait_mutex());
    // Subtracting avoids overflow in count + release. With a maximum of 10 and a count of 8,
    // releasing 3 fails (3 > 2) and adds nothing.
    if (lReleaseCount > sem->max_count - sem->count) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return FALSE;
    }
    if (lpPreviousCount) *lpPreviousCount = sem->count;
    sem->count += lReleaseCount;
    grant_waiters();
  }
  wait_cv().notify_all();
  return TRUE;
}

// ----------------------------------------------------------------- mutexes

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName) {
  bool made = false;
  HANDLE h = create_named(lpName, ObjKind::Mutex, [&]() -> std::shared_ptr<KObject> {
    made = true;
    return std::make_shared<MutexObj>();
  });
  // The creator owns a new mutex when it asks to; an existing one is only
  // opened, as on Windows.
  if (h && made && bInitialOwner) {
    // Keeps the result that create_named left for the caller across the calls below.
    DWORD err = GetLastError();
    std::vector<std::shared_ptr<KObject>> objs{handle_get(h)};
    std::lock_guard<std::mutex> lock(wait_mutex());
    objs[0]->consume(current_thread_id());
    // Must follow consume, as note_owned skips a mutex whose owner is not this thread.
    note_owned(objs, current_thread_id());
    SetLastError(err);
  }
  return h;
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR lpName) { return open_named(lpName, ObjKind::Mutex); }

BOOL ReleaseMutex(HANDLE hMutex) {
  auto m = object_of<MutexObj>(hMutex, ObjKind::Mutex);
  if (!m) return FALSE;
  {
    std::lock_guard<std::mutex> lock(wait_mutex());
    if (m->owner == 0 || m->owner != current_thread_id()) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    // A mutex taken twice needs two releases; the first leaves owner set and grants nothing. The
    // thread's record of it stays until note_owned prunes it.
    if (--m->recursion == 0) {
      m->owner = 0;
      grant_waiters();
    }
  }
  wait_cv().notify_all();
  return TRUE;
}

DWORD plat_WaitingThreads() {
  // Counts waits that could not be met at once, including threads that have a result but have not
  // yet woken to unlist themselves.
  std::lock_guard<std::mutex> lock(wait_mutex());
  return static_cast<DWORD>(waiters().size());
}
