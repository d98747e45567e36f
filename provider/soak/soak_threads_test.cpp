// The soak's view of the process's threads: a thread started after a look
// and still there is named, with what it waits in; one that has ended by
// the time the wait is over is not.
#include "soak_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>

namespace {

TEST(SoakThreads, AThreadThatOutlivesTheLookIsNamedAndOneThatEndsIsNot) {
  // A sanitizer starts a thread of its own at the program's first thread:
  // it is there before the look, as the soak's are after its first round.
  std::thread([] {}).join();
  const std::vector<soak::ThreadInfo> before = soak::threads_now();
  ASSERT_FALSE(before.empty());
  std::atomic<bool> go{false}, named{false};
  std::thread lingering([&] {
    pthread_setname_np(pthread_self(), "lingering");
    named = true;
    while (!go) std::this_thread::yield();
  });
  while (!named) std::this_thread::yield();
  std::vector<soak::ThreadInfo> beyond = soak::threads_beyond(before, 200);
  ASSERT_EQ(beyond.size(), 1u);
  EXPECT_EQ(beyond[0].name, "lingering");
  EXPECT_GT(beyond[0].tid, 0);
  EXPECT_NE(soak::describe(beyond[0]).find("lingering"), std::string::npos) << soak::describe(beyond[0]);
  // Its stack is told apart from the others' (when a debugger can attach).
  const std::string stacks = soak::all_stacks();
  if (!stacks.empty()) {
    const std::string own = soak::stack_of(stacks, beyond[0].tid);
    EXPECT_NE(own.find("lingering"), std::string::npos) << own;
    EXPECT_EQ(own.find("LWP " + std::to_string(before[0].tid) + ")"), std::string::npos) << own;
  }
  go = true;
  lingering.join();
  EXPECT_TRUE(soak::threads_beyond(before, 5000).empty());
}

}  // namespace
