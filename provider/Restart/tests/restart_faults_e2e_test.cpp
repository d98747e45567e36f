// The restart thread when a call of the platform fails under it: a thread
// that cannot be started in the middle of an attempt. The failed attempt
// ends what it started and says why, the next one brings the provider back,
// and a later link loss is recovered from as before.
#include <gtest/gtest.h>

#include <string>

#include "restart_e2e_fixture.h"
#include "plat/faults.h"
#include "vtsp_core.h"
#include "vtsp_req.h"

namespace {

using restart_e2e::RestartE2E;
using restart_e2e::ThreadCount;
using tsp_e2e::WaitFor;

// How the restart thread comes to run.
enum class Cause {
  NoPbxAtStart,     // enumeration found no PBX: no lines until it is back
  FailedStartUp,    // the request thread's start-up failed on an answer
  LinkLost,         // the link went while the provider ran
};

struct ThreadFault {
  const char *name;
  Cause cause;
  LPTHREAD_START_ROUTINE routine;  // the thread that cannot be started once
  DWORD skip;                      // its starts that go through first
  const char *record;              // the error log's word for it
};

void PrintTo(const ThreadFault &c, std::ostream *os) { *os << c.name; }

class RestartThreadFaultE2E : public RestartE2E, public ::testing::WithParamInterface<ThreadFault> {};

TEST_P(RestartThreadFaultE2E, AFailedAttemptEndsWhatItStartedAndTheNextBringsTheProviderBack) {
  const ThreadFault &c = GetParam();
  // Armed before the start: the start-up's own threads are let through.
  plat_FailCalls(PLAT_CALL_CREATETHREAD, 1, c.skip, plat_Routine(c.routine));
  switch (c.cause) {
    case Cause::NoPbxAtStart:
      ASSERT_TRUE(P().refuse_connections());
      ASSERT_EQ(H().enum_devices(), 0);
      ASSERT_EQ(H().num_lines(), 0u);
      ASSERT_EQ(H().init(), 0);
      ASSERT_TRUE(WaitFor([] { return G_tsp_TSPState == 5; }, 20000));
      ASSERT_TRUE(P().accept_connections());
      break;
    case Cause::FailedStartUp:
      // A system value answered with a wrong length: the start-up fails once.
      P().script('D', 6, pbx::Reply::with_frames({pbx::Bytes{'d', 6}}).times(1));
      ASSERT_EQ(H().enum_devices(), 0);
      ASSERT_EQ(H().init(), 0);
      break;
    case Cause::LinkLost:
      StartRunning();
      P().drop_connections();
      break;
  }
  ASSERT_NE(G_tsp_bastblp, nullptr);
  VTSP_BASTBL *b = G_tsp_bastblp;
  ASSERT_TRUE(WaitFor([] { return plat_CallsFailed(PLAT_CALL_CREATETHREAD) == 1; }, 60000))
      << "the thread start was never tried";
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == 4 && G_tsp_TSPState == 2; }, 60000))
      << "no attempt after the failed one brought the provider back: TSPState " << G_tsp_TSPState << " pnp "
      << b->PnPthread_state;
  EXPECT_EQ(b->system_state, (DWORD)VTSP_SYS_RUNNING);
  EXPECT_EQ(b->evtthread_state, 2u);
  EXPECT_EQ(b->timthread_state, 2u);
  EXPECT_NE(ErrorLog().find(c.record), std::string::npos) << "no record says why the attempt failed";
  if (c.cause == Cause::NoPbxAtStart) {
    EXPECT_EQ(Count(LINE_CREATE), b->ext_portnum + b->trk_portnum + b->vext_portnum);
  }

  // The provider serves, and a later loss starts a recovery that succeeds.
  ASSERT_EQ(H().open_line(0), 0);
  ASSERT_NO_FATAL_FAILURE(LoseLinkAndRecover());
  ExpectRequestsOneAtATime();
  EXPECT_EQ(H().close_line(0), 0);
  ASSERT_EQ(H().shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before);
  EXPECT_TRUE(ThreadsBack());
}

INSTANTIATE_TEST_SUITE_P(
    Threads, RestartThreadFaultE2E,
    ::testing::Values(
        ThreadFault{"RequestThreadAfterNoPbxAtStart", Cause::NoPbxAtStart, Vtsp_Req, 0, "Thread[Vtsp_Req]"},
        // The start-up's own request thread goes through; the restart's fails.
        ThreadFault{"RequestThreadAfterAFailedStartUp", Cause::FailedStartUp, Vtsp_Req, 1, "Thread[Vtsp_Req]"},
        ThreadFault{"TimerThreadAfterALinkLoss", Cause::LinkLost, Vtsp_Tim, 1, "com_ThreadStart"},
        ThreadFault{"ReceiveThreadAfterALinkLoss", Cause::LinkLost, Vtsp_Rcv, 1, "com_ThreadStart"},
        ThreadFault{"TimerThreadAfterNoPbxAtStart", Cause::NoPbxAtStart, Vtsp_Tim, 1, "com_ThreadStart"}),
    [](const ::testing::TestParamInfo<ThreadFault> &i) { return std::string(i.param.name); });

}  // namespace
