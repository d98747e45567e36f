// The restart thread when something fails under it: a thread that cannot be
// started in the middle of an attempt, a log-in the PBX does not answer.
// The failed attempt ends what it started and says why, the next one brings
// the provider back, and a later link loss is recovered from as before.
#include <gtest/gtest.h>

#include <string>

#include "restart_e2e_fixture.h"
#include "host/setup.h"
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

// First-party mode: the link goes and the PBX keeps the answer of the
// restart's log-in back, answers it unreadably, or refuses it (it may still
// hold the extension of the lost link). Only the refusal is said as the
// extension's fault; each is tried again by the next attempt, the provider
// runs again and the request loop gets the link back, so requests go out.
struct LoginCase {
  const char *name;
  pbx::Reply reply;
  bool refusal;
};

void PrintTo(const LoginCase &c, std::ostream *os) { *os << c.name; }

class RestartFirstPartyLoginE2E : public RestartE2E, public ::testing::WithParamInterface<LoginCase> {
 protected:
  RestartFirstPartyLoginE2E() {
    settings.op_mode = 1;
    after_settings = [this] {
      EXPECT_EQ(chdir(run->root().c_str()), 0);
      std::string err;
      EXPECT_EQ(host::seed_first_party("201", &err), 0) << err;
    };
  }
};

TEST_P(RestartFirstPartyLoginE2E, AFailedLogInIsTriedAgainAndTheProviderComesBack) {
  const LoginCase &c = GetParam();
  StartRunning();
  VTSP_BASTBL *b = G_tsp_bastblp;
  ASSERT_EQ(H().open_line(0), 0);
  P().drop_connections();
  // The driver logs in to count the devices; the restart's own log-in comes
  // once the threads are started again (the state word reads 1 meanwhile).
  ASSERT_TRUE(WaitFor([] { return G_tsp_TSPState == 1; }, 30000));
  P().script('P', 0, c.reply.times(1));
  const std::uint64_t restarted = P().next_seq();
  ASSERT_TRUE(P().wait_for(pbx::is_query('P'), std::chrono::milliseconds(30000), restarted).has_value());
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == 4 && G_tsp_TSPState == 2; }, 60000))
      << "not back in service: TSPState " << G_tsp_TSPState << " pnp " << b->PnPthread_state;
  // The log-in was tried again, with the driver's count before it.
  EXPECT_EQ(P().wait_for_count(pbx::is_query('P'), 3, std::chrono::milliseconds(0), restarted).size(), 3u);
  EXPECT_EQ(ErrorLog().find("ExtensionNumber[201]") != std::string::npos, c.refusal) << ErrorLog();
  ExpectRequestsOneAtATime();
  EXPECT_EQ(H().close_line(0), 0);
  ASSERT_EQ(H().shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before);
  EXPECT_TRUE(ThreadsBack());
}

INSTANTIATE_TEST_SUITE_P(Login, RestartFirstPartyLoginE2E,
                         ::testing::Values(LoginCase{"Unanswered", pbx::Reply::silent(), false},
                                           LoginCase{"UnreadableAnswer", pbx::Reply::with_frames({pbx::Bytes{'p'}}), false},
                                           LoginCase{"Refused", pbx::Reply::failure(3), true}),
                         [](const ::testing::TestParamInfo<LoginCase> &i) { return std::string(i.param.name); });

}  // namespace
