// The end-to-end tests' watchdog: a TSPI call made through the Host, or any
// thread's wait for one of the provider's locks (the receive and request
// threads' among them), that lasts longer than a bound is a deadlock. The
// watchdog then writes what it found, the locks each thread holds and waits
// for, and every thread's stack to standard error, and ends the process: the
// test fails saying where, instead of running into the CI time-out.
//
//   host::watchdog_start();   // a fixture's set-up (ProviderRun does it)
//   ...
//   host::watchdog_stop();    // its tear-down
//
// Starts nest: the watchdog runs from the first start to the last stop. The
// bound is 120 s unless the environment's TLV_WATCHDOG_MS says otherwise.
#pragma once

namespace host {

void watchdog_start();
void watchdog_stop();

// Marks a TSPI call in progress on the calling thread for its lifetime.
class WatchedCall {
 public:
  explicit WatchedCall(const char *name);
  ~WatchedCall();
  WatchedCall(const WatchedCall &) = delete;
  WatchedCall &operator=(const WatchedCall &) = delete;

 private:
  int slot_;
};

}  // namespace host
