// The waitable kernel objects of the kernel families, shared by the thread
// and the synchronisation sources. All state below is guarded by
// plat::wait_mutex().
#pragma once

#include "internal/handles.h"

#include <vector>

namespace plat {

struct EventObj : KObject {
  EventObj(bool manual, bool initial) : KObject(ObjKind::Event), manual_reset(manual), signalled(initial) {}
  bool manual_reset;
  bool signalled;
  bool waitable() const override { return true; }
  bool is_signalled(DWORD) const override { return signalled; }
  void consume(DWORD) override {
    if (!manual_reset) signalled = false;
  }
};

struct SemaphoreObj : KObject {
  SemaphoreObj(LONG initial, LONG maximum) : KObject(ObjKind::Semaphore), count(initial), max_count(maximum) {}
  LONG count;
  LONG max_count;
  bool waitable() const override { return true; }
  bool is_signalled(DWORD) const override { return count > 0; }
  void consume(DWORD) override { --count; }
};

struct MutexObj : KObject, std::enable_shared_from_this<MutexObj> {
  MutexObj() : KObject(ObjKind::Mutex) {}
  DWORD owner = 0;     // thread id, 0 when free
  DWORD recursion = 0; // times the owner holds it
  bool abandoned = false;
  bool waitable() const override { return true; }
  bool is_signalled(DWORD tid) const override { return owner == 0 || owner == tid; }
  void consume(DWORD tid) override {
    owner = tid;
    ++recursion;
  }
};

struct ThreadObj : KObject {
  ThreadObj() : KObject(ObjKind::Thread) {}
  DWORD thread_id = 0;
  bool finished = false;
  DWORD exit_code = 0;
  int priority = 0;
  bool waitable() const override { return true; }
  bool is_signalled(DWORD) const override { return finished; }
};

// Per-thread record, destroyed when the thread ends however it ends (return,
// ExitThread, or a thread the layer did not start): mutexes still owned are
// abandoned, and a thread started by CreateThread signals its handle.
struct ThreadRecord {
  DWORD id = 0;
  std::shared_ptr<ThreadObj> self; // set for threads of CreateThread
  DWORD exit_code = 0;
  std::vector<std::weak_ptr<MutexObj>> owned;
  ~ThreadRecord();
};

ThreadRecord &thread_record();

// Hands objects that just became signalled to the threads already waiting
// for them, oldest wait first, as Windows does: a wait satisfied this way
// keeps its result even if the object is reset or taken again before the
// waiting thread runs. Called with wait_mutex() held by whoever signalled;
// the caller then notifies wait_cv().
void grant_waiters();

// Records the mutexes among objs that thread tid now owns, so that they
// are abandoned if it ends holding them. Called by that thread with
// wait_mutex() held.
void note_owned(const std::vector<std::shared_ptr<KObject>> &objs, DWORD tid);

// Makes the calling thread's timed waits end at their deadline rather than
// up to the kernel's default timer slack later. Cheap after the first call.
void tight_timers();

} // namespace plat
