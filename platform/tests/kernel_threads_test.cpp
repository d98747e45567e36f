// Threads: start, identity, exit codes and the handle that is signalled when
// the thread ends.
#include <windows.h>

#include "plat/platform.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/prctl.h>
#include <chrono>
#include <thread>

namespace {

// Runs real threads through the Win32 calls and checks their handles, ids, exit codes, priorities
// and sleeps. Most tests park a thread on an event, look at it while it is certainly alive, set
// the event and then wait on the thread handle before reading results. The fixture compares the
// platform's handle count before and after a test, so a test has to close what it opened. kShort
// bounds a wait that is meant to time out, while kLong is an upper limit for waits that should
// succeed.
constexpr DWORD kShort = 30;
constexpr DWORD kLong = 10000;

// The count is compared with its value at the start of the same test, so handles already open
// before the test do not matter.
class Threads : public ::testing::Test {
protected:
  void SetUp() override { start_ = plat_HandleCount(); }
  void TearDown() override { EXPECT_EQ(plat_HandleCount(), start_) << "a handle was left open"; }
  DWORD start_ = 0;
};

struct Block {
  HANDLE go = nullptr;   // the thread waits for this before it ends
  HANDLE done = nullptr; // set by the thread just before it returns
  DWORD seen_id = 0;
  DWORD exit_code = 0;
};

// The id is stored before the wait, so it is in place by the time the thread handle is signalled.
// The exit code is read after the wait.
DWORD WINAPI blocking_thread(LPVOID p) {
  auto *b = static_cast<Block *>(p);
  b->seen_id = GetCurrentThreadId();
  WaitForSingleObject(b->go, INFINITE);
  if (b->done) SetEvent(b->done);
  return b->exit_code;
}

// The exit code travels in the parameter's pointer value, so no Block is needed. ExitThread does
// not return, hence no return statement.
DWORD WINAPI exiting_thread(LPVOID p) {
  ExitThread(static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)));
}

TEST_F(Threads, HandleIsSignalledWhenTheThreadEndsWithItsExitCode) {
  Block b;
  // Manual reset and initially unset: the thread stays parked until SetEvent, whenever it reaches
  // its wait.
  b.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  b.exit_code = 33;
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, blocking_thread, &b, 0, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(GetThreadId(t), id);

  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  // The go event is still unset, so the thread cannot have ended and the code must be the running
  // marker.
  EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, kShort), WAIT_TIMEOUT);

  SetEvent(b.go);
  EXPECT_EQ(WaitForSingleObject(t, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0) << "an ended thread stays signalled";
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 33u);
  EXPECT_EQ(b.seen_id, id) << "the id reported by CreateThread is the thread's own";
  CloseHandle(t);
  CloseHandle(b.go);
}

TEST_F(Threads, ExitThreadEndsTheThreadWithItsCode) {
  HANDLE t = CreateThread(nullptr, 0, exiting_thread, reinterpret_cast<LPVOID>(uintptr_t{17}), 0, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, kLong), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 17u);
  CloseHandle(t);
}

TEST_F(Threads, ClosingTheHandleOfARunningThreadLeavesItRunning) {
  Block b;
  b.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  b.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE t = CreateThread(nullptr, 0, blocking_thread, &b, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(CloseHandle(t));
  // The two left are the go and done events. The thread itself is still blocked, so the count
  // follows open handles and not live threads.
  EXPECT_EQ(plat_HandleCount(), start_ + 2) << "the closed thread handle is no longer counted";
  SetEvent(b.go);
  // With its handle closed the thread cannot be waited on directly, so the done event shows that
  // it got past go.
  EXPECT_EQ(WaitForSingleObject(b.done, kLong), WAIT_OBJECT_0) << "the thread went on after its handle was closed";
  CloseHandle(b.go);
  CloseHandle(b.done);
}

TEST_F(Threads, DuplicatedThreadHandleOutlivesTheOriginal) {
  Block b;
  b.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  b.exit_code = 16;
  HANDLE t = CreateThread(nullptr, 0, blocking_thread, &b, 0, nullptr);
  HANDLE dup = nullptr;
  // The duplicate is taken while the original is open; after that the thread's end and exit code
  // are reached through the duplicate alone.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), t, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  CloseHandle(t);
  SetEvent(b.go);
  EXPECT_EQ(WaitForSingleObject(dup, kLong), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(dup, &code));
  EXPECT_EQ(code, 16u);
  CloseHandle(dup);
  CloseHandle(b.go);
}

TEST_F(Threads, WaitAnyOnSeveralThreadsReportsTheOneThatEnded) {
  Block first, second;
  first.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  second.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE ts[] = {CreateThread(nullptr, 0, blocking_thread, &first, 0, nullptr),
                 CreateThread(nullptr, 0, blocking_thread, &second, 0, nullptr)};
  SetEvent(second.go);
  // Just the second thread was released, so the wait reports index 1, its place in the array.
  EXPECT_EQ(WaitForMultipleObjects(2, ts, FALSE, kLong), WAIT_OBJECT_0 + 1);
  SetEvent(first.go);
  // Waiting for all succeeds although the second thread ended earlier, because its handle stays
  // signalled.
  EXPECT_EQ(WaitForMultipleObjects(2, ts, TRUE, kLong), WAIT_OBJECT_0);
  for (HANDLE h : ts) CloseHandle(h);
  CloseHandle(first.go);
  CloseHandle(second.go);
}

TEST_F(Threads, EveryThreadHasItsOwnStableId) {
  std::set<DWORD> ids;
  ids.insert(GetCurrentThreadId());
  EXPECT_EQ(GetCurrentThreadId(), *ids.begin());
  // Joining inside the loop means one thread at a time touches the set, so it needs no lock. It
  // also means an ended thread's id must not be handed out again: 1 + 4 ids have to give 5
  // distinct entries.
  for (int i = 0; i < 4; ++i) std::thread([&] { ids.insert(GetCurrentThreadId()); }).join();
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids.count(0), 0u);
  EXPECT_NE(GetCurrentProcessId(), 0u);
}

TEST_F(Threads, BadArgumentsFailWithoutHarm) {
  SetLastError(0);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  DWORD code = 0;
  SetLastError(0);
  // The event is a valid handle of the wrong kind, and gets the invalid-handle error.
  EXPECT_FALSE(GetExitCodeThread(ev, &code));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_FALSE(GetExitCodeThread(nullptr, &code));
  EXPECT_FALSE(GetExitCodeThread(reinterpret_cast<HANDLE>(0x4242), &code));
  EXPECT_EQ(GetThreadId(ev), 0u);
  EXPECT_FALSE(SetThreadPriority(ev, THREAD_PRIORITY_NORMAL));
  // Here the handle is good and the priority value is not, so the error is about the parameter.
  EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 7));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  CloseHandle(ev);

  // The calling thread's pseudo handle needs no closing and is never in the table.
  EXPECT_TRUE(CloseHandle(GetCurrentThread()));
  EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL));
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_ABOVE_NORMAL);
}

// A sleep never ends before its time, and the sleeping thread asks the
// kernel for no slack after the deadline (how late it wakes under load is a
// benchmark figure, not a pass/fail one).
TEST_F(Threads, SleepLastsItsTimeWithNoTimerSlack) {
  Sleep(0);
  std::thread([] {
    for (DWORD ms : {1u, 5u, 5u, 5u, 12u, 1000u}) {
      auto t0 = std::chrono::steady_clock::now();
      Sleep(ms);
      EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(ms)) << ms;
    }
    // Timer slack belongs to a thread, so it is read on the thread that slept. The value is in
    // nanoseconds; 1 is the least that can be set, as setting 0 restores the default.
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1);
  }).join();
}

} // namespace
