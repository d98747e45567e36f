// The process-wide handle table. Handles are small multiples of 4, as on
// Windows, so a stale or made-up handle is found out instead of dereferenced.
#include "internal/handles.h"
#include "plat/platform.h"
#include "win32/errors.h"

#include <atomic>
#include <cctype>
#include <map>
#include <string>
#include <unordered_map>

namespace plat {
namespace {

// Each entry in objects holds a strong reference, so an object lives at least as long as a handle
// to it. m guards both maps and the counter.
struct Table {
  std::mutex m;
  std::unordered_map<uintptr_t, std::shared_ptr<KObject>> objects;
  uintptr_t next = 0x100;
  // Named objects are held weakly: the name lives as long as one handle does.
  std::map<std::string, std::weak_ptr<KObject>> names;
};

Table &table() {
  static Table *t = new Table; // never destroyed: threads may outlive statics
  return *t;
}

std::atomic<int> g_sockets{0};
std::atomic<int> g_windows{0};

} // namespace

// Never freed, for the same reason as the table: a thread may still be waiting while the process
// shuts down. The same holds for wait_cv().
std::mutex &wait_mutex() {
  static std::mutex *m = new std::mutex;
  return *m;
}

std::condition_variable &wait_cv() {
  static std::condition_variable *cv = new std::condition_variable;
  return *cv;
}

HANDLE handle_insert(std::shared_ptr<KObject> obj) {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.m);
  uintptr_t h;
  // After the counter wraps, old handles may still be open, so values in use are skipped. Counting
  // starts at 0x100 and returns there before 0x7FFFFFF0, so no handle is null or negative as a
  // 32-bit value.
  do {
    h = t.next;
    t.next += 4;
    if (t.next >= 0x7FFFFFF0) t.next = 0x100;
  } while (t.objects.count(h));
  t.objects.emplace(h, std::move(obj));
  return reinterpret_cast<HANDLE>(h);
}

// Hands out a shared reference, so the object survives even if another thread closes the handle
// while the caller is using it.
std::shared_ptr<KObject> handle_get(HANDLE h) {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.m);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.objects.end()) return nullptr;
  return it->second;
}

bool handle_remove(HANDLE h) {
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
  // released first. A destructor that came back into the table would otherwise deadlock, as
  // std::mutex is not recursive.
  std::shared_ptr<KObject> victim; // destroyed outside the table lock
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.m);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.objects.end()) return false;
  victim = std::move(it->second);
  t.objects.erase(it);
  return true;
}

// Kernel object names are case-sensitive on Windows.
static std::string fold(const char *name) { return std::string(name); }

namespace {
// Zero means that this thread has no id yet.
thread_local DWORD t_thread_id = 0;
}

// The atomic += returns the new value, so concurrent callers get different ids; the first is 1004.
DWORD new_thread_id() {
  static std::atomic<DWORD> next{1000};
  return next += 4;
}

void set_current_thread_id(DWORD id) { t_thread_id = id; }

// A thread that was never given an id through set_current_thread_id gets one on its first call and
// keeps it.
DWORD current_thread_id() {
  if (!t_thread_id) t_thread_id = new_thread_id();
  return t_thread_id;
}

std::shared_ptr<KObject> named_find(const char *name) {
  if (!name || !*name) return nullptr;
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.m);
  auto it = t.names.find(fold(name));
  if (it == t.names.end()) return nullptr;
  auto obj = it->second.lock();
  // The last reference is gone but the name is still listed, so the dead entry is cleared on the
  // way.
  if (!obj) t.names.erase(it);
  return obj;
}

// Stores only a weak reference, so the caller must keep obj alive through a handle or otherwise.
// An entry already under that name is replaced.
void named_add(const char *name, std::shared_ptr<KObject> obj) {
  if (!name || !*name) return;
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.m);
  t.names[fold(name)] = obj;
}

std::shared_ptr<KObject> named_find_or_make(const char *name,
                                            const std::function<std::shared_ptr<KObject>()> &make,
                                            bool *existed) {
  *existed = false;
  // Unnamed objects are never shared: each call makes a new one, and existed stays false.
  if (!name || !*name) return make();
  Table &t = table();
  // Held across both the lookup and make(), so two threads asking for the same name get one
  // object. make must therefore not call handle_insert, named_add or anything else that takes this
  // lock.
  std::lock_guard<std::mutex> lock(t.m);
  auto it = t.names.find(fold(name));
  if (it != t.names.end()) {
    if (auto obj = it->second.lock()) {
      *existed = true;
      return obj;
    }
  }
  auto obj = make();
  // Also overwrites an entry whose object has died. When make() returns null, nothing is
  // registered and the caller gets the null.
  if (obj) t.names[fold(name)] = obj;
  return obj;
}

void count_socket(int delta) { g_sockets += delta; }
void count_window(int delta) { g_windows += delta; }

} // namespace plat

DWORD plat_HandleCount() {
  // Counted without the table lock's help from outside callers: a snapshot.
  extern DWORD plat_handle_table_size();
  // The three counts are read one after another, not under a common lock, so the sum can be
  // slightly off while other threads open or close things.
  return plat_handle_table_size() + plat_SocketCount() + plat_WindowCount();
}

// Counts handles, not objects: an object inserted twice counts as two.
DWORD plat_handle_table_size() {
  auto &t = plat::table();
  std::lock_guard<std::mutex> lock(t.m);
  return static_cast<DWORD>(t.objects.size());
}

DWORD plat_SocketCount() { return static_cast<DWORD>(plat::g_sockets.load()); }
DWORD plat_WindowCount() { return static_cast<DWORD>(plat::g_windows.load()); }
