// Faults armed by tests: the calls of the platform layer they make fail.
#include "internal/faults.h"

#include "win32/errors.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace {

struct Fault {
  PLAT_CALL call;
  DWORD skip, count;
  UINT_PTR match;
  DWORD error;
};

struct FaultTable {
  std::mutex m;
  std::vector<Fault> armed;
  DWORD failed[PLAT_CALL_COUNT] = {};
};

FaultTable &faults() {
  static FaultTable *t = new FaultTable;  // never destroyed: threads may call in at exit
  return *t;
}

// Faults armed and not used up: the calls test it without the lock.
std::atomic<int> g_armed{0};

// The poller hook. Its mutex is held while it runs, so that removing it
// waits for a running call to end.
struct PollerHook {
  std::mutex m;
  PLAT_POLLER_LOOK hook = nullptr;
  void *context = nullptr;
};

PollerHook &poller_hook() {
  static PollerHook *h = new PollerHook;  // never destroyed: the poller runs until exit
  return *h;
}

std::atomic<bool> g_hooked{false};

void set_poller_hook(PLAT_POLLER_LOOK hook, void *context) {
  PollerHook &h = poller_hook();
  std::lock_guard<std::mutex> lock(h.m);
  h.hook = hook;
  h.context = context;
  g_hooked.store(hook != nullptr);
}

DWORD usual_error(PLAT_CALL call) {
  switch (call) {
    case PLAT_CALL_SOCKET:
    case PLAT_CALL_SEND:
      return WSAENOBUFS;
    case PLAT_CALL_BIND:
      return WSAEADDRINUSE;
    case PLAT_CALL_CONNECT:
      return WSAECONNREFUSED;
    case PLAT_CALL_RECV:
    case PLAT_CALL_SELECT:
      return WSAENETDOWN;
    default:
      return ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace

void plat_FailCalls(PLAT_CALL call, DWORD count, DWORD skip, UINT_PTR match, DWORD error) {
  if (static_cast<int>(call) < 0 || call >= PLAT_CALL_COUNT || count == 0) return;
  FaultTable &t = faults();
  std::lock_guard<std::mutex> lock(t.m);
  t.armed.push_back(Fault{call, skip, count, match, error != 0 ? error : usual_error(call)});
  g_armed.store(static_cast<int>(t.armed.size()));
}

DWORD plat_CallsFailed(PLAT_CALL call) {
  if (static_cast<int>(call) < 0 || call >= PLAT_CALL_COUNT) return 0;
  FaultTable &t = faults();
  std::lock_guard<std::mutex> lock(t.m);
  return t.failed[call];
}

void plat_ClearFaults() {
  FaultTable &t = faults();
  std::lock_guard<std::mutex> lock(t.m);
  t.armed.clear();
  for (DWORD &n : t.failed) n = 0;
  g_armed.store(0);
  set_poller_hook(nullptr, nullptr);
}

void plat_OnPollerLook(PLAT_POLLER_LOOK hook, void *context) { set_poller_hook(hook, context); }

namespace plat {

bool fault_hit_any(PLAT_CALL call, const UINT_PTR *matches, size_t n, DWORD *error) {
  if (g_armed.load(std::memory_order_relaxed) == 0) return false;
  FaultTable &t = faults();
  std::lock_guard<std::mutex> lock(t.m);
  for (auto f = t.armed.begin(); f != t.armed.end(); ++f) {
    bool matched = f->match == 0;
    for (size_t i = 0; i < n && !matched; i++) matched = matches[i] == f->match;
    if (f->call != call || !matched) continue;
    if (f->skip != 0) {
      f->skip--;
      return false;
    }
    *error = f->error;
    t.failed[call]++;
    if (--f->count == 0) {
      t.armed.erase(f);
      g_armed.store(static_cast<int>(t.armed.size()));
    }
    return true;
  }
  return false;
}

bool fault_hit(PLAT_CALL call, UINT_PTR match, DWORD *error) { return fault_hit_any(call, &match, 1, error); }

void poller_look(UINT_PTR s) {
  if (!g_hooked.load(std::memory_order_relaxed)) return;
  PollerHook &h = poller_hook();
  std::lock_guard<std::mutex> lock(h.m);
  if (h.hook) h.hook(s, h.context);
}

}  // namespace plat
