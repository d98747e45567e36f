// The process's threads as the soak judges them: which are there, which
// came after a look and are still there once they had time to end, and
// their stacks, so that a thread left behind by a round is named with
// where it waits, not only counted.
#pragma once

#include <string>
#include <vector>

namespace soak {

struct ThreadInfo {
  long tid = 0;
  std::string name;   // the kernel's name of the thread (comm)
  std::string wchan;  // what it sleeps in, when the kernel says
};

std::vector<ThreadInfo> threads_now();

// The threads there now that were not in before; a thread that is still
// leaving is given up to wait_ms to be gone. Empty when none is left.
std::vector<ThreadInfo> threads_beyond(const std::vector<ThreadInfo> &before, int wait_ms);

// "thread 1234 (name) in wchan", one line.
std::string describe(const ThreadInfo &t);

// Every thread's stack as the debugger prints it (empty when it cannot
// attach), and the part of that text that is the given thread's.
std::string all_stacks();
std::string stack_of(const std::string &stacks, long tid);

}  // namespace soak
