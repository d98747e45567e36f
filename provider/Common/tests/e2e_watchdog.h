// The end-to-end fixture's watch over a test that hangs: armed when a test's
// set-up begins, disarmed when its teardown has let the provider go. A TSPI
// call or a provider thread's lock wait blocked too long between the two
// prints the threads' stacks and fails the test (host/watchdog.h).
#pragma once

#include "host/watchdog.h"

namespace host {
class Host;
}

namespace tsp_e2e {

// test: "Suite.Name" of the test being set up. h: the host of its run, once
// there is one (null before the run starts; WatchRun is called when it does).
// The watchdog sees the host's calls and the provider's locks by itself.
inline void WatchArm(const char *test) {
  (void)test;
  host::watchdog_start();
}
inline void WatchRun(host::Host *h) { (void)h; }
inline void WatchDisarm() { host::watchdog_stop(); }

}  // namespace tsp_e2e
