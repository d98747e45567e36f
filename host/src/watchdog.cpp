// The end-to-end tests' watchdog (host/watchdog.h): a thread that looks every
// 200 ms at the TSPI calls in progress and at the provider's longest lock
// wait, and ends the process with every thread's stack when one has lasted
// longer than the bound.
#include "host/watchdog.h"

#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

// Symbolised stacks where a sanitizer runtime is linked in.
extern "C" void __sanitizer_print_stack_trace(void) __attribute__((weak));

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

// Guards against calls that hang. A WatchedCall enters itself in a fixed table for its lifetime;
// the Watch thread scans that table on each tick, then asks the provider for its longest lock
// wait, and Fire reports and aborts when either exceeds the bound. Starts and stops are counted,
// so several users share one thread.
constexpr int kCallSlots = 128;
constexpr auto kTick = std::chrono::milliseconds(200);
constexpr long kDefaultBoundMs = 120000;
constexpr auto kStackWait = std::chrono::seconds(2);

// The name is kept as a pointer and not copied, so the text must outlive the WatchedCall.
struct Call {
  bool used = false;
  const char *name = nullptr;
  long tid = 0;
  Clock::time_point since;
};

// Guards the call table, the start count, the stop flag and the thread object. g_stack_done is
// atomic instead, because a signal handler sets it.
std::mutex g_mu;
std::condition_variable g_cv;
Call g_calls[kCallSlots];
int g_starts = 0;
bool g_stop = false;
std::thread g_thread;
std::atomic<int> g_stack_done{0};

long Tid() { return (long)syscall(SYS_gettid); }

// A missing, non-numeric, zero or negative TLV_WATCHDOG_MS gives the default of two minutes.
long BoundMs() {
  const char *env = getenv("TLV_WATCHDOG_MS");
  long v = env != nullptr ? atol(env) : 0;
  return v > 0 ? v : kDefaultBoundMs;
}

void PrintStack() {
  // The symbol is weak, so its address is null when no sanitizer runtime is linked in.
  if (__sanitizer_print_stack_trace != nullptr) {
    __sanitizer_print_stack_trace();
    return;
  }
  void *frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

void OnStackSignal(int) {
  char head[64];
  int n = snprintf(head, sizeof(head), "--- thread %ld\n", Tid());
  // Written straight to the descriptor, because the interrupted thread may be holding the lock of
  // the stderr stream.
  if (n > 0) (void)!write(STDERR_FILENO, head, (size_t)n);
  PrintStack();
  // Set last, so the next thread is not signalled while this stack is still printing.
  g_stack_done = 1;
}

// Every thread of the process prints its own stack, one after the other.
void PrintEveryStack() {
  const int sig = SIGRTMIN + 6;
  struct sigaction sa = {};
  sa.sa_handler = OnStackSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  const long self = Tid();
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return;
  while (dirent *e = readdir(d)) {
    long tid = atol(e->d_name);
    // The entries "." and ".." convert to 0 and are skipped here.
    if (tid <= 0) continue;
    if (tid == self) {
      OnStackSignal(sig);
      continue;
    }
    g_stack_done = 0;
    // A thread may have ended since the folder was read; the signal then fails and there is
    // nothing to wait for.
    if (syscall(SYS_tgkill, getpid(), tid, sig) != 0) continue;
    // The wait is bounded, so a thread that blocks the signal cannot keep the process from
    // aborting.
    const auto until = Clock::now() + kStackWait;
    while (g_stack_done == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (g_stack_done == 0) fprintf(stderr, "--- thread %ld did not answer\n", tid);
  }
  closedir(d);
}

[[noreturn]] void Fire(const char *what) {
  fprintf(stderr, "WATCHDOG: %s\n", what);
  // The provider's own account of its locks, where it keeps one.
  if (auto dump = reinterpret_cast<void (*)(void)>(dlsym(RTLD_DEFAULT, "com_LockOrderDump"))) dump();
  fflush(stderr);
  PrintEveryStack();
  fflush(stderr);
  abort();
}

// What has lasted longer than the bound; false when nothing has.
bool Overdue(long bound, char *what, size_t size) {
  const auto now = Clock::now();
  {
    std::lock_guard<std::mutex> g(g_mu);
    for (const Call &c : g_calls) {
      if (!c.used) continue;
      long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(now - c.since).count();
      // A call that has lasted exactly the bound still passes; with 120000 ms it is reported from
      // 120001.
      if (ms <= bound) continue;
      snprintf(what, size, "%s on thread %ld has not returned for %ld ms", c.name, c.tid, ms);
      return true;
    }
  }
  using LongestFn = int (*)(char *, size_t, unsigned *, unsigned *);
  // Looked up on each check, as the provider can come and go; null means no library in view offers
  // the function.
  auto longest = reinterpret_cast<LongestFn>(dlsym(RTLD_DEFAULT, "com_LockWaitLongest"));
  char lock[32] = {};
  unsigned tid = 0, ms = 0;
  if (longest != nullptr && longest(lock, sizeof(lock), &tid, &ms) != 0 && (long)ms > bound) {
    snprintf(what, size, "provider thread %u has waited for lock \"%s\" for %u ms", tid, lock, ms);
    return true;
  }
  return false;
}

void Watch() {
  const long bound = BoundMs();
  std::unique_lock<std::mutex> l(g_mu);
  while (!g_stop) {
    g_cv.wait_for(l, kTick);
    if (g_stop) break;
    // Overdue locks g_mu itself, and the mutex is not recursive, so holding it here would
    // deadlock.
    l.unlock();
    char what[256];
    if (Overdue(bound, what, sizeof(what))) Fire(what);
    l.lock();
  }
}

}  // namespace

void watchdog_start() {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_starts++ > 0) return;
  g_stop = false;
  g_thread = std::thread(Watch);
}

// Only the stop that matches the first start ends the thread: after two starts, the first stop
// just lowers the count to 1. A stop without a start does nothing.
void watchdog_stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_starts == 0 || --g_starts > 0) return;
    g_stop = true;
    // The thread is joined outside the lock, because Watch needs g_mu to see g_stop and leave.
    t = std::move(g_thread);
  }
  g_cv.notify_all();
  if (t.joinable()) t.join();
}

// When all slots are taken, slot_ stays -1 and the call runs unwatched.
WatchedCall::WatchedCall(const char *name) : slot_(-1) {
  std::lock_guard<std::mutex> g(g_mu);
  for (int i = 0; i < kCallSlots; i++) {
    if (g_calls[i].used) continue;
    g_calls[i] = Call{true, name, Tid(), Clock::now()};
    slot_ = i;
    return;
  }
}

WatchedCall::~WatchedCall() {
  if (slot_ < 0) return;
  std::lock_guard<std::mutex> g(g_mu);
  g_calls[slot_].used = false;
}

}  // namespace host
