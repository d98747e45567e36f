// The process-wide kernel handle table and the one wait mechanism that every
// waitable object shares. Internal to the platform library.
#pragma once

#include "win32/types.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace plat {

enum class ObjKind { Event, Semaphore, Mutex, Thread, Mapping, File, FindFile, Other };

// A kernel object. Waitable objects override is_signalled/consume; both are
// called with wait_mutex() held. Any change that may signal an object must be
// made under wait_mutex() and followed by wait_cv().notify_all().
struct KObject {
  explicit KObject(ObjKind k) : kind(k) {}
  virtual ~KObject() = default;
  ObjKind kind;
  virtual bool waitable() const { return false; }
  virtual bool is_signalled(DWORD /*waiting_thread_id*/) const { return false; }
  // Called when a wait is satisfied by this object (auto-reset events reset,
  // semaphores count down, mutexes take ownership).
  virtual void consume(DWORD /*waiting_thread_id*/) {}
};

std::mutex &wait_mutex();
std::condition_variable &wait_cv();

// Inserts an object and returns its new handle (never NULL, never
// INVALID_HANDLE_VALUE).
HANDLE handle_insert(std::shared_ptr<KObject> obj);
// Returns the object of a handle, or nullptr for a closed or unknown handle.
std::shared_ptr<KObject> handle_get(HANDLE h);
// Removes a handle; false if it was not open.
bool handle_remove(HANDLE h);

// Named kernel objects share one namespace, as on Windows: a name refers to
// one object while any handle to it stays open.
std::shared_ptr<KObject> named_find(const char *name);
void named_add(const char *name, std::shared_ptr<KObject> obj);
// Finds the object of a name or, when there is none, makes one with make()
// and names it, in one step so that two threads creating the same name get
// one object. *existed tells which happened. An empty or null name makes an
// unnamed object. make() runs under the table's lock: it must not use the
// handle table or the names itself.
std::shared_ptr<KObject> named_find_or_make(const char *name,
                                            const std::function<std::shared_ptr<KObject>()> &make,
                                            bool *existed);

// The calling thread's identifier (GetCurrentThreadId), never 0; threads
// and message queues are keyed by it.
DWORD current_thread_id();
// A fresh thread identifier, and the call by which a new thread takes the
// one its creator already reported (CreateThread's lpThreadId).
DWORD new_thread_id();
void set_current_thread_id(DWORD id);

// The one wait of the kernel families (WaitForMultipleObjects), open to the
// other families: with extra set, extra() is tested under wait_mutex()
// like an object after the last handle, and a true result ends a wait-any
// with WAIT_OBJECT_0 + n (used for message-queue input; whoever makes it
// true must do so under wait_mutex() and notify wait_cv()). In a wait-all,
// extra() must hold together with every object.
DWORD wait_handles(DWORD n, const HANDLE *handles, bool wait_all, DWORD ms,
                   const std::function<bool()> &extra = nullptr);

// Counters for plat_SocketCount/plat_WindowCount, kept by their families.
void count_socket(int delta);
void count_window(int delta);

} // namespace plat
