// The end-to-end fixture's watch over a test that hangs: armed when a test's
// set-up begins, disarmed when its teardown has let the provider go. A TSPI
// call or a provider thread blocked too long between the two is to print the
// threads' stacks and fail the test. Empty until that watch is built; the
// fixture (e2e_fixture.h) already calls it at both ends.
#pragma once

namespace host {
class Host;
}

namespace tsp_e2e {

// test: "Suite.Name" of the test being set up. h: the host of its run, once
// there is one (null before the run starts; WatchRun is called when it does).
inline void WatchArm(const char *test) { (void)test; }
inline void WatchRun(host::Host *h) { (void)h; }
inline void WatchDisarm() {}

}  // namespace tsp_e2e
