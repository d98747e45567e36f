// The link lost where no recovery follows: with `restart` 0 the provider
// tells the open lines to re-initialise, and TAPI lets its lines and calls
// go; and during the last shutdown, whatever the setting, nothing is
// started on the tables the shutdown is freeing. Also what the loss ends
// beside TAPI's close of a line: the requests still queued, failed by the
// request loop without restart or by the recovery's drain with it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../Common/tests/e2e_close_at_completion.h"
#include "../../Common/tests/e2e_fixture.h"
#include "plat/platform.h"
#include "vtsp_dlgcfg.h"
#include "vtsp_driver.h"
#include "vtsp_lockorder.h"
#include "vtsp_line.h"
#include "vtsp_req.h"
#include "vtsp_rst.h"

namespace {

using tsp_e2e::Locked;
using tsp_e2e::WaitFor;

class LinkLossEndsE2E : public tsp_e2e::ProviderE2E {
 protected:
  LinkLossEndsE2E() {
    settings.socktimer = 3;
    call_model = true;
    lines = {0, 1};
    after_settings = [this] { EXPECT_EQ(chdir(run->root().c_str()), 0); };
  }
  std::string ErrorLog() {
    std::ifstream in(run->root() + "/install/Log/Tsp.Log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// With `restart` 0 a lost link is the end of the provider's service: the
// lines hear LINEDEVSTATE_REINIT and TAPI closes them and their calls, as
// it must. Each close is taken and clears TAPI's side, so that nothing is
// completed or reported afterwards for what TAPI let go.
TEST_F(LinkLossEndsE2E, WithoutRestartTheClosesAfterTheLossAreTakenAndClearTapisSide) {
  settings.restart = 0;
  Start();
  HTAPICALL call = nullptr;
  const LONG made = H().make_call(0, "202", &call);
  ASSERT_GT(made, 0);
  Done(made);
  ASSERT_NE(call, nullptr);
  // A forwarding whose answer never comes: it is still waited for at the loss.
  P().script('R', 8, pbx::Reply::silent());
  const std::uint64_t pbxfrom = P().next_seq();
  const LONG fw = H().forward(1, LINEFORWARDMODE_UNCOND, "203", 0);
  ASSERT_GT(fw, 0);
  ASSERT_TRUE(P().wait_for(pbx::is_query('R', 8), std::chrono::milliseconds(tsp_e2e::kWait), pbxfrom).has_value());
  const std::uint64_t mark = H().log().last_seq();
  P().drop_connections();
  for (DWORD id : {0u, 1u}) {
    auto reinit = H().wait_for(
        [id](const host::Event &e) {
          DWORD dev = 0;
          return e.kind == host::EventKind::LineEvent && e.msg == LINE_LINEDEVSTATE &&
                 e.param1 == LINEDEVSTATE_REINIT && host::line_device_of(e.htLine, &dev) && dev == id;
        },
        tsp_e2e::kWait, mark);
    ASSERT_TRUE(reinit.has_value()) << id;
  }
  ASSERT_TRUE(WaitFor([] { return G_tsp_bastblp->system_state == VTSP_LINECLOSE; }, tsp_e2e::kWait));

  EXPECT_EQ(H().close_call(call), 0);
  for (DWORD id : {0u, 1u}) {
    EXPECT_EQ(H().close_line(id), 0) << id;
    VTSP_EVLINE L;
    ASSERT_TRUE(Line(id, &L));
    Locked(L.port, [&] {
      EXPECT_EQ(*L.line_state, (DWORD)VTSP_LINE_CLOSED) << id;
      EXPECT_EQ(*L.proc, nullptr) << id;
      EXPECT_EQ(*L.htLine, nullptr) << id;
      return 0;
    });
  }
  // The breaches of the contract, if any, are found by the teardown's
  // ledger: a completion of the forwarding or an event for a closed line.
}

// With `restart` 0 no recovery follows a lost link, and none gives the
// request loop its lock back: the loop does not wait for one, nor for the
// answer of an exchange the link took with it. A request that reaches it
// afterwards fails at once, no thread waits on "PBXSDRV" until the
// shutdown, and the shutdown ends the loop as before.
class LinkLossLoopE2E : public LinkLossEndsE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkLossLoopE2E, WithoutRestartTheRequestLoopFailsWhatComesAfterTheLossAtOnce) {
  const bool outstanding = GetParam();
  settings.restart = 0;
  lines = {0};
  Start();
  if (outstanding) {
    // A forwarding whose answer never comes: the link lock is the exchange's.
    P().script('R', 8, pbx::Reply::silent());
    const std::uint64_t pbxfrom = P().next_seq();
    const LONG fw = H().forward(0, LINEFORWARDMODE_UNCOND, "203", 0);
    ASSERT_GT(fw, 0);
    ASSERT_TRUE(P().wait_for(pbx::is_query('R', 8), std::chrono::milliseconds(tsp_e2e::kWait), pbxfrom).has_value());
  }
  P().drop_connections();
  ASSERT_TRUE(WaitFor([] { return G_tsp_bastblp->system_state == VTSP_LINECLOSE; }, tsp_e2e::kWait));
  const char list[1][VTSP_MONITORPHONE_SIZE] = {"E001"};
  // 4: not answered within the answer time; -1: failed.
  EXPECT_EQ(dll_SendMonitorExt(1, list, 0xFFF3), -1) << "the request was not served";
  // A thread may take the lock in passing (the loop's next record): what
  // must not be is a wait that never ends.
  char name[64] = "";
  DWORD tid = 0, ms = 0;
  const bool waits = !WaitFor(
      [&] { return !(com_LockWaitLongest(name, sizeof name, &tid, &ms) && strcmp(name, VTSP_LOCK_PBXSDRV) == 0); },
      tsp_e2e::kWait);
  EXPECT_FALSE(waits) << "thread " << tid << " waits " << ms << " ms for " << name;
  EXPECT_EQ(H().close_line(0), 0);
  const DWORD handles = plat_HandleCount();
  EXPECT_EQ(H().shutdown(), LINEERR_REINIT);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_LE(plat_HandleCount(), handles);
}

INSTANTIATE_TEST_SUITE_P(Restart0, LinkLossLoopE2E, ::testing::Bool(), [](const ::testing::TestParamInfo<bool> &i) {
  return std::string(i.param ? "AnExchangeOutAtTheLoss" : "NothingOutAtTheLoss");
});

// The records waiting in the request queue (counted under "BASETBL").
DWORD QueuedRecords() {
  return tsp_e2e::TableLocked(VTSP_LOCK_BASETBL, [] { return G_tsp_bastblp->DlltoReq_QueCount; });
}

// The stand-in completion procedure of the request that closes line 0
// (whose port is port) beside its completion.
class CloseAtCompletion : public tsp_e2e::CloseAtCompletion {
 public:
  CloseAtCompletion(host::Host &h, const char *port, DRV_REQUESTID id)
      : tsp_e2e::CloseAtCompletion(std::string(VTSP_LOCK_LINE) + std::string(port, 4), [&h] { return h.close_line(0); },
                                   id) {}
};

// With `restart` 0 the records still queued at the loss fail as the request
// loop reaches them, while TAPI closes the lines it was told to
// re-initialise. A request of a line taken by the loop before the loss (held
// here by the bridge-mode switch's hold of the loop) fails unsent; TAPI
// closing its line meanwhile ends the line's requests it still holds when
// the close returns: the request is either completed before that or is
// TAPI's to end, never completed after the close. A make call is failed
// with its call, a forwarding as a request of the line.
struct UnsentRequest {
  const char *name;
  LONG (*make)(host::Host &h);
};
void PrintTo(const UnsentRequest &k, std::ostream *os) { *os << k.name; }

class LinkLossUnsentE2E : public LinkLossEndsE2E, public ::testing::WithParamInterface<UnsentRequest> {};

TEST_P(LinkLossUnsentE2E, ARequestFailedUnsentIsNotCompletedAfterItsLinesClose) {
  settings.restart = 0;
  lines = {0};
  Start();
  if (!com_LockOrderChecked()) GTEST_SKIP() << "the lock waits are not recorded in this build";
  VTSP_EVLINE L;
  ASSERT_TRUE(Line(0, &L));
  ASSERT_EQ(req_dtspLoopPause(tsp_e2e::kWait), 0);
  tsp_e2e::LoopHold hold{true};
  const LONG made = GetParam().make(H());
  ASSERT_GT(made, 0);
  // The loop has taken the record once the queue is empty again.
  ASSERT_TRUE(WaitFor([] { return QueuedRecords() == 0; }, tsp_e2e::kWait));
  P().drop_connections();
  ASSERT_TRUE(WaitFor([] { return G_tsp_bastblp->system_state == VTSP_LINECLOSE; }, tsp_e2e::kWait));

  CloseAtCompletion close(H(), L.port, (DRV_REQUESTID)made);
  hold.resume();
  ASSERT_TRUE(close.Completed()) << "the request was not failed";
  EXPECT_EQ(close.result, 0);
  EXPECT_EQ(H().breach_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Restart0, LinkLossUnsentE2E,
                         ::testing::Values(UnsentRequest{"MakeCall",
                                                         [](host::Host &h) {
                                                           HTAPICALL call = nullptr;
                                                           return h.make_call(0, "202", &call);
                                                         }},
                                           UnsentRequest{"Forward",
                                                         [](host::Host &h) {
                                                           return h.forward(0, LINEFORWARDMODE_UNCOND, "203", 0);
                                                         }}),
                         [](const ::testing::TestParamInfo<UnsentRequest> &i) { return std::string(i.param.name); });

// With the restart on, the recovery fails the records still queued at the
// loss as it drains the queue, while TAPI may be closing their line (TAPI
// closes lines in every state). A forwarding queued behind one the request
// loop holds (the bridge-mode switch's hold of the loop) is drained: it is
// either completed before the close or is TAPI's to end, never completed
// after the close returned.
TEST_F(LinkLossEndsE2E, TheRecoverysDrainCompletesNoRequestAfterItsLinesClose) {
  settings.restart = 1;
  G_rst_RetryWait = 200;
  lines = {0};
  Start();
  ASSERT_TRUE(WaitFor([] { return G_tsp_TSPState == 2; }, 30000));
  if (!com_LockOrderChecked()) GTEST_SKIP() << "the lock waits are not recorded in this build";
  VTSP_EVLINE L;
  ASSERT_TRUE(Line(0, &L));
  ASSERT_EQ(req_dtspLoopPause(tsp_e2e::kWait), 0);
  tsp_e2e::LoopHold hold{true};
  ASSERT_GT(H().forward(0, LINEFORWARDMODE_UNCOND, "203", 0), 0);
  ASSERT_TRUE(WaitFor([] { return QueuedRecords() == 0; }, tsp_e2e::kWait));
  const LONG queued = H().forward(0, LINEFORWARDMODE_UNCOND, "204", 0);
  ASSERT_GT(queued, 0);

  CloseAtCompletion close(H(), L.port, (DRV_REQUESTID)queued);
  ASSERT_TRUE(P().refuse_connections());
  P().drop_connections();
  const bool completed = close.Completed();
  hold.resume();
  ASSERT_TRUE(P().accept_connections());
  ASSERT_TRUE(WaitFor([] { return G_tsp_bastblp->PnPthread_state == 4; }, 120000));
  G_rst_RetryWait = VTSP_RST_RETRY_MS;
  ASSERT_TRUE(completed) << "the queued request was not failed";
  EXPECT_EQ(close.result, 0);
  EXPECT_EQ(H().breach_count(), 0u);
}

// The link goes while the last shutdown is under way: the loss starts no
// restart thread on the tables the shutdown frees, and the shutdown ends
// with nothing left behind.
class LinkLossDuringShutdownE2E : public LinkLossEndsE2E, public ::testing::WithParamInterface<DWORD> {};

TEST_P(LinkLossDuringShutdownE2E, StartsNothingAndTheShutdownEnds) {
  settings.restart = GetParam();
  lines = {};
  G_rst_RetryWait = 200;
  Start();
  ASSERT_TRUE(WaitFor([] { return G_tsp_TSPState == 2; }, 30000));
  const DWORD handles = plat_HandleCount();
  LONG result = -1;
  std::thread down([&] { result = H().shutdown(); });
  // The last shutdown says the provider is down and marks its tables as
  // going, then waits a second before it ends the threads and frees them.
  ASSERT_TRUE(WaitFor([] { return G_tsp_TSPState == 0; }, tsp_e2e::kWait));
  P().drop_connections();
  down.join();
  G_rst_RetryWait = VTSP_RST_RETRY_MS;
  EXPECT_EQ(result, 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(ErrorLog().find("Vtsp_Rst"), std::string::npos) << "a restart thread was started:\n" << ErrorLog();
  EXPECT_LE(plat_HandleCount(), handles);
}

INSTANTIATE_TEST_SUITE_P(Restart, LinkLossDuringShutdownE2E, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<DWORD> &i) {
                           return std::string(i.param == 0 ? "Off" : "On");
                         });

// With `restart` 0 no word of the lost link's calls ever comes back, and no
// rebuild follows: what TAPI lets go after the loss, by closing the call or
// only its line, leaves no entry in use, or the entry would be held with
// no owner until the provider is shut down.
class LinkLossLetGoE2E : public LinkLossEndsE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkLossLetGoE2E, LeavesNoCallEntryInUse) {
  const bool close_call = GetParam();
  settings.restart = 0;
  lines = {0};
  Start();
  VTSP_EVLINE L;
  ASSERT_TRUE(Line(0, &L));
  const std::uint64_t from = H().log().last_seq();
  ASSERT_TRUE(P().change_model([](pbx::CallModel &m, const pbx::Config &c) {
    return m.offer_from_outside(c, "T001", c.extensions[0].number, "0311112222");
  }));
  auto offered = H().wait_for(
      [](const host::Event &e) {
        return e.kind == host::EventKind::LineEvent && e.msg == LINE_CALLSTATE && e.param1 == LINECALLSTATE_OFFERING;
      },
      tsp_e2e::kWait, from);
  ASSERT_TRUE(offered.has_value());
  const HTAPICALL call = offered->htCall;
  ASSERT_FALSE(tsp_e2e::EntriesInUse('E', 0, L.port).empty());
  const std::uint64_t mark = H().log().last_seq();
  P().drop_connections();
  auto reinit = H().wait_for(
      [](const host::Event &e) {
        return e.kind == host::EventKind::LineEvent && e.msg == LINE_LINEDEVSTATE && e.param1 == LINEDEVSTATE_REINIT;
      },
      tsp_e2e::kWait, mark);
  ASSERT_TRUE(reinit.has_value());
  ASSERT_TRUE(WaitFor([] { return G_tsp_bastblp->system_state == VTSP_LINECLOSE; }, tsp_e2e::kWait));
  if (close_call) {
    EXPECT_EQ(H().close_call(call), 0);
  }
  EXPECT_EQ(H().close_line(0), 0);
  const std::vector<std::string> left = tsp_e2e::EntriesInUse('E', 0, L.port);
  EXPECT_TRUE(left.empty()) << left.size() << " left, first " << (left.empty() ? std::string() : left.front());
}

INSTANTIATE_TEST_SUITE_P(Restart, LinkLossLetGoE2E, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "CallClosedFirst" : "WithTheLine");
                         });

// A line TAPI had closed already when the link went is never closed again:
// the calls the provider followed on it after the close (TAPI never knew
// them) go at the loss, as they would go at a close after it. So do those
// of a line TAPI closes on the notice of the loss before the provider has
// marked the link closed: that close kept them as a close while running
// does.
enum class ClosedWhen { BeforeTheLoss, OnTheNoticeBeforeTheMark };

class LinkLossClosedLineE2E : public LinkLossEndsE2E, public ::testing::WithParamInterface<ClosedWhen> {};

TEST_P(LinkLossClosedLineE2E, LeavesNoCallEntryInUse) {
  const ClosedWhen when = GetParam();
  settings.restart = 0;
  lines = {0};
  Start();
  VTSP_EVLINE L;
  ASSERT_TRUE(Line(0, &L));
  if (when == ClosedWhen::BeforeTheLoss) {
    ASSERT_EQ(H().close_line(0), 0);
  }
  ASSERT_TRUE(P().change_model([](pbx::CallModel &m, const pbx::Config &c) {
    return m.offer_from_outside(c, "T001", c.extensions[0].number, "0311112222");
  }));
  ASSERT_TRUE(WaitFor([&] { return !tsp_e2e::EntriesInUse('E', 0, L.port).empty(); }, tsp_e2e::kWait));
  // The provider marks the link closed under "BASETBL": held here, the
  // mark waits until the line is closed on the notice.
  std::promise<void> held, release;
  std::thread holder;
  if (when == ClosedWhen::OnTheNoticeBeforeTheMark) {
    holder = std::thread([&] {
      VTSP_ERRCODE c = 0;
      DWORD d = 0;
      const bool locked = com_ShiteiSemLock(VTSP_LOCK_BASETBL, "", VTSP_LOCKWAIT_INFINITE, &c, &d) == 0;
      held.set_value();
      release.get_future().wait();
      if (locked) com_ShiteiSemUnLock(VTSP_LOCK_BASETBL, "", &c, &d);
    });
    held.get_future().wait();
  }
  const std::uint64_t mark = H().log().last_seq();
  P().drop_connections();
  if (when == ClosedWhen::OnTheNoticeBeforeTheMark) {
    auto reinit = H().wait_for(
        [](const host::Event &e) {
          return e.kind == host::EventKind::LineEvent && e.msg == LINE_LINEDEVSTATE && e.param1 == LINEDEVSTATE_REINIT;
        },
        tsp_e2e::kWait, mark);
    EXPECT_TRUE(reinit.has_value());
    EXPECT_NE(G_tsp_bastblp->system_state, (DWORD)VTSP_LINECLOSE);
    EXPECT_EQ(H().close_line(0), 0);
    release.set_value();
    holder.join();
  }
  ASSERT_TRUE(WaitFor([] { return G_tsp_bastblp->system_state == VTSP_LINECLOSE; }, tsp_e2e::kWait));
  EXPECT_TRUE(WaitFor([&] { return tsp_e2e::EntriesInUse('E', 0, L.port).empty(); }, tsp_e2e::kWait));
  const std::vector<std::string> left = tsp_e2e::EntriesInUse('E', 0, L.port);
  EXPECT_TRUE(left.empty()) << left.size() << " left, first " << (left.empty() ? std::string() : left.front());
}

INSTANTIATE_TEST_SUITE_P(Restart0, LinkLossClosedLineE2E,
                         ::testing::Values(ClosedWhen::BeforeTheLoss, ClosedWhen::OnTheNoticeBeforeTheMark),
                         [](const ::testing::TestParamInfo<ClosedWhen> &i) {
                           return std::string(i.param == ClosedWhen::BeforeTheLoss ? "BeforeTheLoss"
                                                                                   : "OnTheNoticeBeforeTheMark");
                         });

}  // namespace
