// Timers: WM_TIMER in the window's thread, thread timers with a timer
// procedure, low priority against posted messages, coalescing, killing.
#include <windows.h>

#include "plat/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<int> g_proc_calls{0};
std::atomic<DWORD> g_proc_thread{0};
UINT_PTR g_proc_id = 0;

LRESULT CALLBACK PlainProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcA(h, msg, wp, lp); }

void CALLBACK CountingTimerProc(HWND, UINT msg, UINT_PTR id, DWORD) {
  if (msg != WM_TIMER) return;
  g_proc_id = id;
  g_proc_thread = GetCurrentThreadId();
  g_proc_calls++;
}

class Timers : public ::testing::Test {
protected:
  void SetUp() override {
    WNDCLASSA wc{};
    wc.lpfnWndProc = PlainProc;
    wc.lpszClassName = "PlatTimerTestClass";
    ASSERT_NE(0, RegisterClassA(&wc));
    hwnd = CreateWindowExA(0, "PlatTimerTestClass", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, hwnd);
  }
  void TearDown() override {
    DestroyWindow(hwnd);
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
    UnregisterClassA("PlatTimerTestClass", nullptr);
  }
  // The next message, waiting for it with GetMessageA.
  MSG next() {
    MSG m{};
    EXPECT_EQ(1, GetMessageA(&m, nullptr, 0, 0));
    return m;
  }
  HWND hwnd = nullptr;
};

TEST_F(Timers, WindowTimerRepeatsUntilKilled) {
  ASSERT_EQ(5u, SetTimer(hwnd, 5, 10, nullptr));
  for (int i = 0; i < 3; ++i) {
    MSG m = next();
    EXPECT_EQ((UINT)WM_TIMER, m.message);
    EXPECT_EQ(hwnd, m.hwnd);
    EXPECT_EQ(5u, m.wParam);
    EXPECT_EQ(0, m.lParam);
  }
  ASSERT_TRUE(KillTimer(hwnd, 5));
  EXPECT_FALSE(KillTimer(hwnd, 5));
  // Nothing of the timer comes after the kill: a later posted message is
  // the next one retrieved.
  ASSERT_TRUE(PostMessageA(hwnd, WM_APP, 0, 0));
  EXPECT_EQ((UINT)WM_APP, next().message);
  MSG m;
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(Timers, PostedMessagesComeBeforeADueTimerAndExpiriesCoalesce) {
  ASSERT_TRUE(SetTimer(hwnd, 1, 100, nullptr));
  DWORD start = GetTickCount();
  while (GetTickCount() - start < 350) Sleep(20); // several periods pass unpumped
  ASSERT_TRUE(PostMessageA(hwnd, WM_APP + 1, 0, 0));
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ((UINT)(WM_APP + 1), m.message);
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ((UINT)WM_TIMER, m.message);
  // One message for all the missed periods: the next is a full period away.
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  ASSERT_TRUE(KillTimer(hwnd, 1));
}

TEST_F(Timers, ThreadTimerCallsItsProcedureThroughDispatch) {
  g_proc_calls = 0;
  UINT_PTR id = SetTimer(nullptr, 0, 10, CountingTimerProc);
  ASSERT_NE(0u, id);
  MSG m = next();
  EXPECT_EQ((UINT)WM_TIMER, m.message);
  EXPECT_EQ(nullptr, m.hwnd);
  EXPECT_EQ(id, m.wParam);
  DispatchMessageA(&m);
  EXPECT_EQ(1, g_proc_calls.load());
  EXPECT_EQ(id, g_proc_id);
  EXPECT_EQ(GetCurrentThreadId(), g_proc_thread.load());
  // Setting the same id again changes the timer instead of adding one.
  EXPECT_EQ(id, SetTimer(nullptr, id, 10, CountingTimerProc));
  EXPECT_TRUE(KillTimer(nullptr, id));
  EXPECT_FALSE(KillTimer(nullptr, id));
}

TEST_F(Timers, TimerMessagesGoToTheThreadThatOwnsTheWindow) {
  std::atomic<DWORD> seen_in{0};
  std::atomic<HWND> made{nullptr};
  DWORD worker = 0;
  std::thread t([&] {
    worker = GetCurrentThreadId();
    HWND h = CreateWindowExA(0, "PlatTimerTestClass", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    SetTimer(h, 9, 10, nullptr);
    made = h;
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
      if (m.message == WM_TIMER && m.hwnd == h) {
        seen_in = GetCurrentThreadId();
        DestroyWindow(h);
        break;
      }
    }
  });
  t.join();
  EXPECT_EQ(worker, seen_in.load());
  EXPECT_FALSE(IsWindow(made.load()));
  // The main thread saw nothing of it.
  MSG m;
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
}

} // namespace
