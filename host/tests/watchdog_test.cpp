// The end-to-end tests' watchdog: a TSPI call that does not return within
// the bound ends the process naming the call, with every thread's stack.
#include "host/watchdog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

namespace {

TEST(Watchdog, ACallBlockedPastTheBoundEndsTheProcessWithTheStacks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("TLV_WATCHDOG_MS", "300", 1);
  EXPECT_DEATH(
      {
        host::watchdog_start();
        host::WatchedCall call("TSPI_lineClose");
        // Blocked as a deadlocked call would be, up to a bound the watchdog
        // must beat.
        std::promise<void> never;
        never.get_future().wait_for(std::chrono::seconds(30));
      },
      "WATCHDOG: TSPI_lineClose on thread [0-9]+ has not returned for [0-9]+ ms(.|\n)*--- thread");
}

}  // namespace
