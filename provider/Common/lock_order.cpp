// The check of the lock order (vtsp_lockorder.h): which locks each thread
// holds and waits for, and the test of every take against the order. Built
// into every build but Release; there only the empty answers remain.
#include "vtsp_lockorder.h"

#include <cstdio>
#include <cstring>

#ifdef VTSP_LOCK_CHECK
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

// Symbolised stacks where a sanitizer runtime is linked in.
extern "C" void __sanitizer_print_stack_trace(void) __attribute__((weak));

namespace {

// The order: rank of each lock kind, first taken lowest.
struct Rank {
  const char *prefix;
  int rank;
};
constexpr int kRankPbx = 3;
constexpr int kRankLine = 5;
const Rank kRanks[] = {
    {"UIWAITTSP", 1}, {"PNPSTOP", 2},   {VTSP_LOCK_PBXSDRV, kRankPbx}, {VTSP_LOCK_COMPTBL, 4},
    {VTSP_LOCK_LINE, kRankLine},        {VTSP_LOCK_PHONE, 6},          {VTSP_LOCK_PARK, 7},
    {VTSP_LOCK_CONFTBL, 8},             {VTSP_LOCK_BASETBL, 9},        {VTSP_LOCK_TSPSTR, 10},
    {VTSP_LOCK_DLLDBG, 10},             {VTSP_LOCK_TRCLOG, 11},        {VTSP_LOCK_ERRLOG, 12},
};

int RankOf(const char *name) {
  for (const Rank &r : kRanks)
    if (strncmp(name, r.prefix, strlen(r.prefix)) == 0) return r.rank;
  return 0;
}

constexpr size_t kNameMax = 16;
constexpr int kHeldMax = 16;
constexpr int kThreadsMax = 256;

// One thread's locks. The table is shared so that the watchdog can tell
// what each thread holds and waits for; each thread writes only its own
// slot, under the table's mutex.
struct ThreadLocks {
  DWORD tid;
  int held;
  char names[kHeldMax][kNameMax];
  char waiting[kNameMax];
  std::chrono::steady_clock::time_point since;
};
std::mutex s_mu;
ThreadLocks s_threads[kThreadsMax];
std::atomic<VTSP_LOCKFAULT_FN> s_onfault{nullptr};

// Each thread finds its slot through a thread key, not a thread_local: this
// library is loaded and unloaded at run time, and a thread_local with a
// destructor there pins the library and leaves the threads' dynamic TLS
// pointing at freed blocks after the unload. The key goes with the library,
// so a thread that ends after the unload runs none of its code.
void FreeSlot(void *slot) {
  std::lock_guard<std::mutex> g(s_mu);
  *static_cast<ThreadLocks *>(slot) = ThreadLocks{};
}

struct SlotKey {
  pthread_key_t key{};
  bool made = false;
  SlotKey() { made = pthread_key_create(&key, FreeSlot) == 0; }
  ~SlotKey() {
    if (made) pthread_key_delete(key);
  }
};
SlotKey s_key;

// The calling thread's slot (s_mu held); NULL when the table is full.
ThreadLocks *Mine() {
  if (!s_key.made) return nullptr;
  if (void *slot = pthread_getspecific(s_key.key)) return static_cast<ThreadLocks *>(slot);
  for (ThreadLocks &t : s_threads)
    if (t.tid == 0) {
      if (pthread_setspecific(s_key.key, &t) != 0) return nullptr;
      t.tid = GetCurrentThreadId();
      return &t;
    }
  return nullptr;
}

void Fault(const char *taking, const char *held, const char *why) {
  if (VTSP_LOCKFAULT_FN fn = s_onfault.load()) {
    fn(taking, held);
    return;
  }
  fprintf(stderr, "LOCK ORDER FAULT: thread %u takes \"%s\" while it holds \"%s\": %s\n",
          (unsigned)GetCurrentThreadId(), taking, held, why);
  if (__sanitizer_print_stack_trace != nullptr) {
    __sanitizer_print_stack_trace();
  } else {
    void *frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
  }
  fflush(stderr);
  abort();
}

} // namespace

BOOL com_LockOrderChecked(void) { return TRUE; }

VTSP_LOCKFAULT_FN com_LockOrderOnFault(VTSP_LOCKFAULT_FN fn) { return s_onfault.exchange(fn); }

void com_LockOrderTaking(const char *name) {
  const int rank = RankOf(name);
  char taking[kNameMax] = {}, bad[kNameMax] = {};
  const char *why = nullptr;
  {
    std::lock_guard<std::mutex> g(s_mu);
    ThreadLocks *me = Mine();
    if (me == nullptr) return;
    snprintf(me->waiting, kNameMax, "%s", name);
    me->since = std::chrono::steady_clock::now();
    int lines = 0;
    for (int i = 0; i < me->held && why == nullptr; i++) {
      const char *h = me->names[i];
      const int hr = RankOf(h);
      if (strcmp(h, name) == 0) why = "a lock this thread holds already";
      else if (rank == kRankPbx) why = "the exchange is taken only with no lock held";
      else if (hr == kRankLine && rank == kRankLine && ++lines > 1) why = "a third line while two are held";
      else if (hr > rank || (hr == rank && rank != kRankLine)) why = "out of order";
      if (why != nullptr) snprintf(bad, kNameMax, "%s", h);
    }
    snprintf(taking, kNameMax, "%s", name);
  }
  if (why != nullptr) Fault(taking, bad, why);
}

void com_LockOrderTaken(const char *name, BOOL taken) {
  std::lock_guard<std::mutex> g(s_mu);
  ThreadLocks *me = Mine();
  if (me == nullptr) return;
  me->waiting[0] = '\0';
  // The exchange belongs to no thread: another one gives it back.
  if (!taken || RankOf(name) == kRankPbx || me->held >= kHeldMax) return;
  snprintf(me->names[me->held++], kNameMax, "%s", name);
}

namespace {

// Drops a name from a thread's held locks; false when it holds none of it.
bool Drop(ThreadLocks *t, const char *name) {
  for (int i = t->held - 1; i >= 0; i--) {
    if (strcmp(t->names[i], name) != 0) continue;
    for (int j = i; j + 1 < t->held; j++) memcpy(t->names[j], t->names[j + 1], kNameMax);
    t->held--;
    return true;
  }
  return false;
}

} // namespace

void com_LockOrderGiven(const char *name) {
  std::lock_guard<std::mutex> g(s_mu);
  ThreadLocks *me = Mine();
  if (me != nullptr && Drop(me, name)) return;
  // A lock is a semaphore that any thread may give back: then the thread
  // that took it holds it no more.
  for (ThreadLocks &t : s_threads)
    if (t.tid != 0 && &t != me && Drop(&t, name)) return;
}

BOOL com_LockWaitLongest(char *name, size_t size, DWORD *tid, DWORD *ms) {
  std::lock_guard<std::mutex> g(s_mu);
  const auto now = std::chrono::steady_clock::now();
  const ThreadLocks *longest = nullptr;
  for (const ThreadLocks &t : s_threads)
    if (t.tid != 0 && t.waiting[0] != '\0' && (longest == nullptr || t.since < longest->since)) longest = &t;
  if (longest == nullptr) return FALSE;
  if (name != nullptr && size > 0) snprintf(name, size, "%s", longest->waiting);
  if (tid != nullptr) *tid = longest->tid;
  if (ms != nullptr)
    *ms = (DWORD)std::chrono::duration_cast<std::chrono::milliseconds>(now - longest->since).count();
  return TRUE;
}

BOOL com_LockWaitedFor(const char *name) {
  std::lock_guard<std::mutex> g(s_mu);
  for (const ThreadLocks &t : s_threads)
    if (t.tid != 0 && strcmp(t.waiting, name) == 0) return TRUE;
  return FALSE;
}

void com_LockOrderDump(void) {
  std::lock_guard<std::mutex> g(s_mu);
  const auto now = std::chrono::steady_clock::now();
  for (const ThreadLocks &t : s_threads) {
    if (t.tid == 0 || (t.held == 0 && t.waiting[0] == '\0')) continue;
    fprintf(stderr, "thread %u holds", (unsigned)t.tid);
    for (int i = 0; i < t.held; i++) fprintf(stderr, " \"%s\"", t.names[i]);
    if (t.held == 0) fprintf(stderr, " nothing");
    if (t.waiting[0] != '\0')
      fprintf(stderr, "; waits for \"%s\" since %lld ms", t.waiting,
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(now - t.since).count());
    fprintf(stderr, "\n");
  }
  fflush(stderr);
}

#else

BOOL com_LockOrderChecked(void) { return FALSE; }
VTSP_LOCKFAULT_FN com_LockOrderOnFault(VTSP_LOCKFAULT_FN) { return nullptr; }
void com_LockOrderTaking(const char *) {}
void com_LockOrderTaken(const char *, BOOL) {}
void com_LockOrderGiven(const char *) {}
BOOL com_LockWaitLongest(char *, size_t, DWORD *, DWORD *) { return FALSE; }
BOOL com_LockWaitedFor(const char *) { return FALSE; }
void com_LockOrderDump(void) {}

#endif
