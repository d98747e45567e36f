// The process-wide kernel handle table and the one wait mechanism that every
// waitable object shares. Internal to the platform library.
#pragma once

#include "win32/types.h"

#include <condition_variable>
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

// The calling thread's identifier (GetCurrentThreadId), never 0; threads
// and message queues are keyed by it.
DWORD current_thread_id();

// Counters for plat_SocketCount/plat_WindowCount, kept by their families.
void count_socket(int delta);
void count_window(int delta);

} // namespace plat
