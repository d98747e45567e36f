// Events, semaphores, mutexes and waits: the semantics the system's locks and
// its start-up and shutdown handshakes rely on.
#include <windows.h>

#include "plat/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Checks events, semaphores, mutexes and the single and multiple waits on them, within one thread
// and between several. The cases put objects into a known state and read the outcome through
// waits, and a successful wait may itself change the object, so the order of the checks matters.
// signalled() is the form that does not block, and until_waiting() holds a case back until another
// thread is really inside a wait. Threads are joined before the handles they use are closed, and
// the Sync fixture compares the handle count before and after each case.
constexpr DWORD kShort = 30;    // a wait that is meant to time out
// A passing wait returns as soon as it is signalled, so this size costs time only in a failing
// run. kShort, in contrast, is spent in full whenever its check passes.
constexpr DWORD kLong = 10000;  // a wait that is meant to succeed

// No root of its own is set here, so a named object left open could be met by a later case. The
// cases that use names therefore each have their own.
class Sync : public ::testing::Test {
protected:
  void SetUp() override { start_ = plat_HandleCount(); }
  void TearDown() override { EXPECT_EQ(plat_HandleCount(), start_) << "a handle was left open"; }
  DWORD start_ = 0;
};

// Polls without blocking, but a true result also takes: an auto-reset event is reset, a semaphore
// loses one count and a mutex becomes owned by the caller. Failed waits and abandoned mutexes read
// as false, since only WAIT_OBJECT_0 counts.
bool signalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

TEST_F(Sync, AutoResetEventIsConsumedByOneWaitManualResetStays) {
  HANDLE autoev = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  HANDLE manual = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(autoev, nullptr);
  ASSERT_NE(manual, nullptr);
  EXPECT_TRUE(signalled(autoev));
  EXPECT_FALSE(signalled(autoev));
  EXPECT_TRUE(signalled(manual));
  EXPECT_TRUE(signalled(manual));
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, kShort), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(autoev));
  EXPECT_TRUE(SetEvent(autoev)); // setting twice is still one signal
  EXPECT_TRUE(signalled(autoev));
  EXPECT_FALSE(signalled(autoev));
  CloseHandle(autoev);
  CloseHandle(manual);
}

TEST_F(Sync, AutoResetEventReleasesExactlyOneOfTwoWaiters) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // Counts the threads that got through, so the main thread can block on it instead of polling the
  // atomic. The maximum is 2, one for each waiter.
  HANDLE woke = CreateSemaphoreA(nullptr, 0, 2, nullptr);
  std::atomic<int> released{0};
  auto waiter = [&] {
    ASSERT_EQ(WaitForSingleObject(ev, kLong), WAIT_OBJECT_0);
    // Raised before the semaphore is released, so the main thread finds the new value once its own
    // wait succeeds.
    ++released;
    ReleaseSemaphore(woke, 1, nullptr);
  };
  std::thread a(waiter), b(waiter);
  // No need to know whether a waiter has arrived: an auto-reset event stays set until one of them
  // takes it.
  EXPECT_TRUE(SetEvent(ev));
  EXPECT_EQ(WaitForSingleObject(woke, kLong), WAIT_OBJECT_0);
  // Gives a second thread woken by mistake 30 ms to show itself.
  EXPECT_EQ(WaitForSingleObject(woke, kShort), WAIT_TIMEOUT);
  EXPECT_EQ(released.load(), 1);
  // Must come after the first waiter is confirmed. Two sets with no wait between them merge into
  // one signal, and the other thread would then run into its time-out.
  EXPECT_TRUE(SetEvent(ev));
  EXPECT_EQ(WaitForSingleObject(woke, kLong), WAIT_OBJECT_0);
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_FALSE(signalled(ev));
  CloseHandle(ev);
  CloseHandle(woke);
}

// Blocks until n threads are inside a wait.
void until_waiting(DWORD n) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       plat_WaitingThreads() < n && std::chrono::steady_clock::now() < until;)
    Sleep(1);
  ASSERT_GE(plat_WaitingThreads(), n);
}

TEST_F(Sync, SignalGoesToTheThreadAlreadyWaiting) {
  // On Windows a signal satisfies a waiting thread at once: resetting the
  // event, or the signaller trying to take it back, comes too late.
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE autoev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::thread a([&] { EXPECT_EQ(WaitForSingleObject(manual, kLong), WAIT_OBJECT_0); });
  // Without this the set and reset could both be over before the thread starts to wait, and it
  // would find the event unset.
  until_waiting(1);
  SetEvent(manual);
  ResetEvent(manual);
  a.join();

  std::thread b([&] { EXPECT_EQ(WaitForSingleObject(autoev, kLong), WAIT_OBJECT_0); });
  until_waiting(1);
  SetEvent(autoev);
  // This wait may run before the woken thread is scheduled, so the signal must have been handed
  // over inside SetEvent and not when that thread resumes.
  EXPECT_EQ(WaitForSingleObject(autoev, 0), WAIT_TIMEOUT) << "the waiting thread had it already";
  b.join();
  CloseHandle(manual);
  CloseHandle(autoev);
}

TEST_F(Sync, NamedEventCreatedTwiceIsOneObject) {
  const char *name = "Varnok_Test_NamedEvent";
  HANDLE first = CreateEventA(nullptr, FALSE, FALSE, name);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  // The second creation's own arguments (manual, initially set) are ignored.
  HANDLE second = CreateEventA(nullptr, TRUE, TRUE, name);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  // Each open gives a handle value of its own, so sameness shows only in the state the handles
  // share.
  EXPECT_NE(first, second);
  // Still unset, although the second creation asked for a set event.
  EXPECT_FALSE(signalled(first));
  HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(SetEvent(opened));
  EXPECT_TRUE(signalled(second)); // set through one handle, taken through another
  EXPECT_FALSE(signalled(first)); // and it was auto-reset
  CloseHandle(first);
  CloseHandle(second);
  CloseHandle(opened);
  // With every handle closed the name is gone.
  SetLastError(0);
  EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, name), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(Sync, NamesAreOneNamespaceAcrossKinds) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "Varnok_Test_Shared");
  ASSERT_NE(mutex, nullptr);
  SetLastError(0);
  // A name held by another kind gives ERROR_INVALID_HANDLE for create and open alike, which keeps
  // it apart from a name that does not exist.
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "Varnok_Test_Shared"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  SetLastError(0);
  EXPECT_EQ(OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, "Varnok_Test_Shared"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  // Names are case-sensitive, as on Windows.
  SetLastError(0);
  EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "varnok_test_shared"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  SetLastError(0);
  // Opening needs a name, so null is a bad parameter and not a name that was not found.
  EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  CloseHandle(mutex);
}

TEST_F(Sync, ConcurrentCreatorsOfOneNameShareOneObject) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each one writes its own slot without a lock and the vector
  // never moves. The slots are read only after the joins.
  std::vector<HANDLE> handles(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { handles[i] = CreateSemaphoreA(nullptr, 0, kThreads, "Varnok_Test_Race"); });
  for (auto &t : threads) t.join();
  for (HANDLE h : handles) ASSERT_NE(h, nullptr);
  ASSERT_TRUE(ReleaseSemaphore(handles[0], 1, nullptr));
  int taken = 0;
  for (HANDLE h : handles) taken += signalled(h) ? 1 : 0;
  EXPECT_EQ(taken, 1);
  for (HANDLE h : handles) CloseHandle(h);
}

TEST_F(Sync, WaitAnyReturnsLowestSignalledIndexAndConsumesOnlyIt) {
  HANDLE ev[3];
  for (auto &h : ev) h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  SetEvent(ev[2]);
  SetEvent(ev[1]);
  // The event at index 2 was set first, but the place in the array decides and not the order of
  // signalling. That event stays set and is what the third-index result of the next wait takes.
  EXPECT_EQ(WaitForMultipleObjects(3, ev, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_FALSE(signalled(ev[1]));
  EXPECT_FALSE(signalled(ev[0]));
  EXPECT_EQ(WaitForMultipleObjects(3, ev, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, ev, FALSE, kShort), WAIT_TIMEOUT);
  for (auto h : ev) CloseHandle(h);
}

TEST_F(Sync, WaitAnyOverMixedKindsTakesOnlyTheWinner) {
  HANDLE sem = CreateSemaphoreA(nullptr, 1, 1, nullptr);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  // Manual-reset, so it stays set throughout and would win at index 2 if nothing before it were
  // available.
  HANDLE ev = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  HANDLE hs[] = {sem, mutex, ev};
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0);
  // The mutex was not taken by that wait: another thread can have it.
  std::thread([&] {
    // Has to be tried from another thread: a mutex is recursive, so the main thread could take it
    // even if it already owned it.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
  }).join();
  // The first wait used up the semaphore's only count, so the lowest available index is now the
  // mutex.
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_TRUE(ReleaseMutex(mutex));
  for (auto h : hs) CloseHandle(h);
}

TEST_F(Sync, WaitAllTakesEveryObjectAtOnceOrNone) {
  HANDLE a = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE b = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  HANDLE hs[] = {a, b};
  SetEvent(a);
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, kShort), WAIT_TIMEOUT);
  EXPECT_TRUE(signalled(a)) << "a failed wait-all must not consume anything";
  // The check above consumed the event, so it has to be set again before the pair can be complete.
  SetEvent(a);
  std::thread releaser([&] { ReleaseSemaphore(b, 1, nullptr); });
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, kLong), WAIT_OBJECT_0);
  releaser.join();
  EXPECT_FALSE(signalled(a));
  EXPECT_FALSE(signalled(b));

  // The same handle twice in a wait-all is refused as a bad parameter, even with a time-out of 0.
  HANDLE twice[] = {a, a};
  SetLastError(0);
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  CloseHandle(a);
  CloseHandle(b);
}

TEST_F(Sync, WaitEndsWhenAnotherThreadSignals) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE stop = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE hs[] = {ev, stop};
  std::thread t([&] { SetEvent(stop); });
  // The index in the result tells which object ended the wait: 1 is the stop event. With INFINITE
  // a lost signal would show as a hang and not as a failed check.
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  t.join();
  CloseHandle(ev);
  CloseHandle(stop);
}

TEST_F(Sync, SemaphoreMaximumIsEnforcedAndAnyThreadMayRelease) {
  HANDLE sem = CreateSemaphoreA(nullptr, 1, 1, nullptr);
  ASSERT_NE(sem, nullptr);
  // No count can be -1, so it shows whether the call wrote to the variable.
  LONG previous = -1;
  SetLastError(0);
  EXPECT_FALSE(ReleaseSemaphore(sem, 1, &previous));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(previous, -1) << "a refused release reports nothing";
  EXPECT_TRUE(signalled(sem));
  EXPECT_FALSE(signalled(sem)) << "the refused release must not have added a count";

  std::thread([&] {
    LONG prev = -1;
    // This thread never waited on the semaphore. Unlike a mutex it has no owner, so that does not
    // matter, and the previous count is 0 because the main thread took the only one.
    EXPECT_TRUE(ReleaseSemaphore(sem, 1, &prev));
    EXPECT_EQ(prev, 0);
  }).join();
  EXPECT_TRUE(signalled(sem));

  HANDLE big = CreateSemaphoreA(nullptr, 1, 3, nullptr);
  EXPECT_FALSE(ReleaseSemaphore(big, 3, nullptr)); // 1 + 3 > 3
  // The refused release added nothing, not even the part that would have fitted: the count is
  // still 1, and 1 + 2 just reaches the maximum of 3.
  EXPECT_TRUE(ReleaseSemaphore(big, 2, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_FALSE(ReleaseSemaphore(big, 0, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  CloseHandle(sem);
  CloseHandle(big);
}

TEST_F(Sync, SemaphoreCreationRejectsBadCounts) {
  // The maximum has to be at least 1 and the initial count between 0 and the maximum. The rows
  // break this with a zero maximum, a negative initial count, an initial count of 2 over a maximum
  // of 1, and a negative maximum.
  struct Case {
    LONG initial, maximum;
  } cases[] = {{0, 0}, {-1, 1}, {2, 1}, {0, -5}};
  for (const auto &c : cases) {
    SetLastError(0);
    EXPECT_EQ(CreateSemaphoreA(nullptr, c.initial, c.maximum, nullptr), nullptr) << c.initial << "/" << c.maximum;
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  }
}

TEST_F(Sync, MutexIsRecursiveAndOnlyItsOwnerReleasesIt) {
  // TRUE makes the creating thread the owner at once, which is the first of the two holds.
  HANDLE m = CreateMutexA(nullptr, TRUE, "Varnok_Test_Mutex");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); // recursion: held twice now
  std::thread([&] {
    // Ownership belongs to a thread, so exclusion can be seen only from a second one. Joining it
    // at once keeps the steps in order.
    EXPECT_EQ(WaitForSingleObject(m, kShort), WAIT_TIMEOUT);
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);
  }).join();
  // Goes from two holds to one, so the next thread still times out. The second release frees the
  // mutex, and a third fails because the main thread is no longer the owner.
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, kShort), WAIT_TIMEOUT); }).join();
  EXPECT_TRUE(ReleaseMutex(m));
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);
  std::thread([&] {
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
  }).join();

  // Opening the name again does not take ownership, even when asked to.
  std::thread([&] {
    HANDLE again = CreateMutexA(nullptr, TRUE, "Varnok_Test_Mutex");
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    // The mutex is free at this point, so a refusal here means that the request for initial
    // ownership was ignored.
    EXPECT_FALSE(ReleaseMutex(again));
    CloseHandle(again);
  }).join();
  CloseHandle(m);
}

TEST_F(Sync, MutexLeftByAnEndedThreadIsAbandoned) {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  HANDLE other = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // The thread takes the mutex and ends without releasing it, and the join puts that end before
  // the wait below.
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
  HANDLE hs[] = {other, m};
  // Abandoned results count from a base of their own, with the index added in the same way: 1 is
  // the mutex.
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, kLong), WAIT_ABANDONED_0 + 1);
  // The waiter now owns it, and the abandonment is reported only once.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
  CloseHandle(other);
}

TEST_F(Sync, BadHandlesFailWithoutHarm) {
  HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // The semaphore is created after this close, so the checks on the old value hold only if the
  // platform does not give that value straight out again.
  CloseHandle(closed);
  HANDLE sem = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  HANDLE bad[] = {nullptr, closed, INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x12345)};
  for (HANDLE h : bad) {
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED) << h;
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h)) << h;
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(h));
    EXPECT_FALSE(ResetEvent(h));
    EXPECT_FALSE(ReleaseSemaphore(h, 1, nullptr));
    EXPECT_FALSE(ReleaseMutex(h));
    // The valid semaphore comes first and is not signalled. One bad handle must fail the whole
    // wait, where skipping it would end in a time-out.
    HANDLE pair[] = {sem, h};
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  }
  // A handle of another kind is refused the same way.
  SetLastError(0);
  EXPECT_FALSE(SetEvent(sem));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReleaseMutex(sem));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);

  // One more than the limit, filled with a single valid handle, so that the count is the only
  // thing that can be refused.
  HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
  for (auto &h : many) h = sem;
  SetLastError(0);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(0, many, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(1, nullptr, FALSE, 0), WAIT_FAILED);
  CloseHandle(sem);
}

TEST_F(Sync, DuplicatedHandleRefersToTheSameObject) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), ev, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_NE(dup, ev);
  // The object lives on through the duplicate, which is why it can still be set and waited on
  // below.
  CloseHandle(ev);
  EXPECT_TRUE(SetEvent(dup));
  EXPECT_TRUE(signalled(dup));
  // The source was closed above, so this fails. It must also leave dup unchanged, because the
  // CloseHandle below still needs the earlier duplicate.
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), ev, GetCurrentProcess(), &dup, 0, FALSE, 0));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  CloseHandle(dup);
}

} // namespace
