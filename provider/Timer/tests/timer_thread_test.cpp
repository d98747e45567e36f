// The timer thread on its own: started, timed and ended through its events
// as the request and receive threads and the shutdown drive it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "plat/platform.h"
#include "vtsp_bastbl.h"
#include "vtsp_core.h"
#include "vtsp_event.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Each test gets its own temporary directory, base table and set of events. The thread is not
// started in SetUp, so a test can set events before it exists.
class TimerThread : public ::testing::Test {
 protected:
  std::string root;
  HANDLE thread = nullptr;
  DWORD handles_before = 0;

  void SetUp() override {
    char tmpl[] = "/tmp/tlv-timer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    plat_SetRoot(root);
    ASSERT_EQ(chdir(root.c_str()), 0);
    // Counted before the events are made, so TearDown's comparison covers both the events and the
    // thread handle.
    handles_before = plat_HandleCount();
    G_tsp_bastblp = static_cast<VTSP_BASTBL *>(calloc(1, sizeof(VTSP_BASTBL)));
    G_tsp_bastblp->socktimer = 1;
    G_tsp_bastblp->tspRequestID = 4711;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_dtspMakeEvents(&c, &d), 0);
  }

  // The thread must have ended before the table is freed, because it keeps the table's pointer and
  // writes its state there. If a test has already ended it, the wait returns at once.
  void TearDown() override {
    if (thread != nullptr) {
      SetEvent(G_tsp_tspende);
      EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
      CloseHandle(thread);
    }
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    com_dtspDeleteEvents(VTSP_PROGRESS_ALL, &c, &d);
    EXPECT_EQ(plat_HandleCount(), handles_before);
    free(G_tsp_bastblp);
    G_tsp_bastblp = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Returns while the thread may still be in its 500 ms sleep. An event set during that time stays
  // set until the thread waits for it.
  void Start() {
    thread = CreateThread(nullptr, 0, Vtsp_Tim, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // The thread reports itself running at once, then settles for 500 ms.
    for (auto until = Clock::now() + std::chrono::seconds(60);
         G_tsp_bastblp->timthread_state != VTSP_THREAD_RUN && Clock::now() < until;)
      Sleep(10);
    ASSERT_EQ(G_tsp_bastblp->timthread_state, (DWORD)VTSP_THREAD_RUN);
  }

  bool Ended(DWORD ms) { return WaitForSingleObject(thread, ms) == WAIT_OBJECT_0; }
};

TEST_F(TimerThread, ARequestWithoutAnswerTimesOutAfterSocktimerSeconds) {
  Start();
  auto t0 = Clock::now();
  SetEvent(G_tsp_timstarte);
  ASSERT_EQ(WaitForSingleObject(G_tsp_timeoute, 10000), WAIT_OBJECT_0);
  // One second less a 50 ms margin. The upper bound leaves room for the settling time, which can
  // come on top.
  EXPECT_GE(MsSince(t0), 950);
  EXPECT_LT(MsSince(t0), 5000);
}

TEST_F(TimerThread, TheAnswerTimeIsReadAtEachStart) {
  Start();
  // Changed after the thread runs: had the thread kept the 1 it started with, the time-out would
  // come after about 1500 ms at most, below the 1950 expected.
  G_tsp_bastblp->socktimer = 2;  // as the start-up queries lengthen it
  auto t0 = Clock::now();
  SetEvent(G_tsp_timstarte);
  ASSERT_EQ(WaitForSingleObject(G_tsp_timeoute, 10000), WAIT_OBJECT_0);
  EXPECT_GE(MsSince(t0), 1950);
}

TEST_F(TimerThread, AnAnswerInTimeStopsTheTimerAndNothingIsLeftSignalled) {
  Start();
  SetEvent(G_tsp_timstarte);
  Sleep(100);
  // Start and stop may both be set before the thread first waits, so the stop must survive the
  // beginning of the timing. The 1800 ms below outlast the rest of the settling time plus the one
  // second.
  SetEvent(G_tsp_timstope);
  // The answer time passes without a time-out.
  EXPECT_EQ(WaitForSingleObject(G_tsp_timeoute, 1800), (DWORD)WAIT_TIMEOUT);
  // A stop left set would end the next timing at once, without a time-out.
  EXPECT_EQ(WaitForSingleObject(G_tsp_timstope, 0), (DWORD)WAIT_TIMEOUT);
  // The next request is timed afresh.
  auto t0 = Clock::now();
  SetEvent(G_tsp_timstarte);
  ASSERT_EQ(WaitForSingleObject(G_tsp_timeoute, 10000), WAIT_OBJECT_0);
  EXPECT_GE(MsSince(t0), 950);
}

TEST_F(TimerThread, EndRequestEndsTheIdleThread) {
  Start();
  SetEvent(G_tsp_tspende);
  ASSERT_TRUE(Ended(60000));
  EXPECT_EQ(G_tsp_bastblp->timthread_state, (DWORD)VTSP_THREAD_END);
}

TEST_F(TimerThread, AnEndRequestDuringATimingIsServedAfterIt) {
  Start();
  Sleep(600);  // past the thread's settling time: it waits for its events
  SetEvent(G_tsp_timstarte);
  Sleep(100);
  SetEvent(G_tsp_tspende);
  // While timing, the thread waits for the stop event alone. About 400 ms of the 1000 have passed
  // here, so it must still be running.
  EXPECT_FALSE(Ended(300));
  ASSERT_EQ(WaitForSingleObject(G_tsp_timeoute, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(Ended(60000));
  EXPECT_EQ(G_tsp_bastblp->timthread_state, (DWORD)VTSP_THREAD_END);
}

// With both events set, the wait reports the lower index, which is the start. In the reverse order
// the thread would end and no time-out would come.
TEST_F(TimerThread, AStartSetTogetherWithTheEndIsTimedFirst) {
  SetEvent(G_tsp_timstarte);
  SetEvent(G_tsp_tspende);
  Start();
  ASSERT_EQ(WaitForSingleObject(G_tsp_timeoute, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(Ended(60000));
}

}  // namespace
