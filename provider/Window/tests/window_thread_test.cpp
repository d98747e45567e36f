// The window thread on its own: its hidden window answers the system's
// clock-change and power broadcasts and goes away on a close message.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "plat/platform.h"
#include "vtsp_core.h"
#include "vtsp_dll.h"
#include "vtsp_link.h"

namespace {

// Runs Vtsp_Win on a thread of its own for each test and talks to it only through window messages.
// The shared state is G_tsp_hwnd, which the thread sets once its window exists and clears on
// WM_DESTROY; SetUp waits for the first, and TearDown checks the second and that the window and
// handle counts are back where they began.
class WindowThread : public ::testing::Test {
 protected:
  std::string root;
  HANDLE thread = nullptr;
  DWORD handles_before = 0, windows_before = 0;

  void SetUp() override {
    char tmpl[] = "/tmp/tlv-window-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    plat_SetRoot(root);
    handles_before = plat_HandleCount();
    windows_before = plat_WindowCount();
    thread = CreateThread(nullptr, 0, Vtsp_Win, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // If registration or creation fails, the thread returns with G_tsp_hwnd still null, so the
    // wait needs a limit.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         G_tsp_hwnd == nullptr && std::chrono::steady_clock::now() < until;)
      Sleep(10);
    ASSERT_NE(G_tsp_hwnd, nullptr);
  }

  void TearDown() override {
    if (thread != nullptr) {
      // DefWindowProcA answers WM_CLOSE by destroying the window; WM_DESTROY then posts the quit
      // message that ends the thread's loop.
      if (G_tsp_hwnd != nullptr) PostMessageA(G_tsp_hwnd, WM_CLOSE, 0, 0);
      EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
      CloseHandle(thread);
    }
    EXPECT_EQ(G_tsp_hwnd, nullptr);
    EXPECT_EQ(plat_WindowCount(), windows_before);
    EXPECT_EQ(plat_HandleCount(), handles_before);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  LRESULT Broadcast(UINT msg, WPARAM wParam) {
    // No test expects 12345, so an answer never filled in cannot pass for 0 or TRUE.
    LRESULT answer = 12345;
    EXPECT_EQ(plat_BroadcastSystemMessage(msg, wParam, 0, 5000, &answer, 1), 1);
    return answer;
  }
};

TEST_F(WindowThread, SuspendQueriesAreRefusedAndResumeNoticesAccepted) {
  EXPECT_EQ(Broadcast(WM_POWERBROADCAST, PBT_APMQUERYSUSPEND), (LRESULT)BROADCAST_QUERY_DENY);
  for (WPARAM w : {PBT_APMQUERYSUSPENDFAILED, PBT_APMRESUMECRITICAL, PBT_APMRESUMESUSPEND, PBT_APMRESUMEAUTOMATIC})
    EXPECT_EQ(Broadcast(WM_POWERBROADCAST, w), (LRESULT)TRUE) << w;
  for (WPARAM w : {PBT_APMQUERYSTANDBY, PBT_APMSUSPEND, PBT_APMBATTERYLOW, PBT_APMPOWERSTATUSCHANGE})
    EXPECT_EQ(Broadcast(WM_POWERBROADCAST, w), 0) << w;
}

TEST_F(WindowThread, AClockChangeRestartsTheKeepAliveMeasure) {
  // Old, unequal values show that the handler sets both: 1000 left alone would fall below before.
  G_time_start = 1000;
  G_time_now = 2000;
  LONGLONG before = (LONGLONG)time(nullptr);
  EXPECT_EQ(Broadcast(WM_TIMECHANGE, 0), 0);
  LONGLONG after = (LONGLONG)time(nullptr);
  EXPECT_GE(G_time_start, before);
  EXPECT_LE(G_time_start, after);
  EXPECT_EQ(G_time_now, G_time_start);  // silence measured from zero again
  EXPECT_EQ(G_time_change, 0);
  G_time_start = 0;
  G_time_now = 0;
}

TEST_F(WindowThread, TheWindowIsHiddenAndOfItsOwnClass) {
  EXPECT_EQ(IsWindow(G_tsp_hwnd), TRUE);
  // ShowWindow returns the earlier visibility, not success.
  EXPECT_EQ(ShowWindow(G_tsp_hwnd, SW_HIDE), FALSE);  // was not visible
  // The class exists while the window does; a second registration fails.
  WNDCLASSA wc = {};
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "VarnokQuelvary TSP Class";
  wc.hInstance = G_tsp_hInstance;
  EXPECT_EQ(RegisterClassA(&wc), 0);
}

TEST_F(WindowThread, ACloseMessageEndsTheThreadAndUnregistersTheClass) {
  PostMessageA(G_tsp_hwnd, WM_CLOSE, 0, 0);
  // The class is unregistered after the message loop, so only the thread's end shows that the name
  // is free.
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  CloseHandle(thread);
  // Keeps TearDown from waiting on the closed handle.
  thread = nullptr;
  EXPECT_EQ(G_tsp_hwnd, nullptr);
  WNDCLASSA wc = {};
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "VarnokQuelvary TSP Class";
  wc.hInstance = G_tsp_hInstance;
  EXPECT_NE(RegisterClassA(&wc), 0);
  // A class left registered here would make Vtsp_Win fail in a later test of the same process.
  EXPECT_TRUE(UnregisterClassA("VarnokQuelvary TSP Class", G_tsp_hInstance));
}

}  // namespace
