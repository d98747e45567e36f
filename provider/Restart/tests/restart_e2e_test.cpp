// The restart thread end to end: the provider loaded by the TAPI host, the
// real driver, the PBX stand-in. A provider started while the PBX refuses
// connections brings its devices in once the PBX is back; a provider that
// loses its link mid-run reconnects and runs again; neither leaves threads
// or handles behind; an open line hears of the loss and of the return.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "restart_e2e_fixture.h"
#include "host/setup.h"
#include "pbx/standin.h"
#include "plat/platform.h"
#include "vtsp_bastbl.h"
#include "vtsp_dlgcfg.h"
#include "vtsp_driver.h"
#include "vtsp_frames.h"
#include "vtsp_rowword.h"
#include "vtsp_rst.h"


namespace {

using namespace std::chrono_literals;
using restart_e2e::RestartE2E;
using restart_e2e::ThreadCount;
using tsp_e2e::WaitFor;

TEST_F(RestartE2E, StartedWithoutPbxTheDevicesComeInLater) {
  ASSERT_TRUE(P().refuse_connections());
  ASSERT_EQ(H().enum_devices(), 0);
  EXPECT_EQ(H().num_lines(), 0u);
  ASSERT_EQ(H().init(), 0);
  ASSERT_NE(G_tsp_bastblp, nullptr);
  // The restart thread works and keeps trying.
  ASSERT_TRUE(WaitFor([] { return G_tsp_TSPState == 5; }, 20000));
  EXPECT_EQ(G_tsp_bastblp->PnPthread_state, (DWORD)VTSP_SERVICE);
  EXPECT_EQ(Count(LINE_CREATE), 0u);

  ASSERT_TRUE(P().accept_connections());
  ASSERT_TRUE(WaitFor([] { return G_tsp_bastblp->PnPthread_state == 4; }, 120000));
  EXPECT_EQ(G_tsp_TSPState, 2u);
  VTSP_BASTBL *b = G_tsp_bastblp;
  DWORD lines = b->ext_portnum + b->trk_portnum + b->vext_portnum;
  EXPECT_GT(lines, 0u);
  EXPECT_EQ(Count(LINE_CREATE), lines);
  EXPECT_EQ(Count(PHONE_CREATE), b->dwNumPhones);

  ASSERT_EQ(H().shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before);
  EXPECT_TRUE(ThreadsBack());
}

TEST_F(RestartE2E, LinkLostMidRunReconnectsAndRunsAgain) {
  ASSERT_EQ(H().enum_devices(), 0);
  ASSERT_GT(H().num_lines(), 0u);
  ASSERT_EQ(H().init(), 0);
  ASSERT_NE(G_tsp_bastblp, nullptr);
  ASSERT_TRUE(WaitFor([] { return G_tsp_TSPState == 2; }, 30000));
  VTSP_BASTBL *b = G_tsp_bastblp;
  DWORD ext = b->ext_portnum;

  ASSERT_TRUE(P().refuse_connections());
  P().drop_connections();
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == VTSP_SERVICE; }, 30000));
  ASSERT_TRUE(WaitFor([] { return G_tsp_TSPState == 5; }, 30000));
  // The configuration's provider requests are served between attempts.
  DWORD counts[4] = {0, 0, 0, 0};
  EXPECT_EQ(H().generic_dialog_data(1, VTSP_DLGOBJ_PROVIDER, counts, sizeof(counts)), 0);

  ASSERT_TRUE(P().accept_connections());
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == 4; }, 120000));
  EXPECT_EQ(G_tsp_TSPState, 2u);
  EXPECT_EQ(b->system_state, (DWORD)VTSP_SYS_RUNNING);
  EXPECT_EQ(b->ext_portnum, ext);
  EXPECT_EQ(b->evtthread_state, 2u);
  // No new devices after a link loss.
  EXPECT_EQ(Count(LINE_CREATE), 0u);

  ASSERT_EQ(H().shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before);
  EXPECT_TRUE(ThreadsBack());
}

// An application's open line through a link loss: it hears that the line is
// out of service, opening another line is refused while the restart thread
// works, and once the PBX is back the same entry points serve again.
TEST_F(RestartE2E, OpenLineThroughLinkLossIsRefusedThenServedAgain) {
  ASSERT_EQ(H().enum_devices(), 0);
  ASSERT_GT(H().num_lines(), 1u);
  ASSERT_EQ(H().init(), 0);
  ASSERT_NE(G_tsp_bastblp, nullptr);
  ASSERT_TRUE(WaitFor([] { return G_tsp_TSPState == 2; }, 30000));
  VTSP_BASTBL *b = G_tsp_bastblp;
  ASSERT_EQ(H().open_line(0), 0);
  ASSERT_EQ(H().set_status_messages(0, LINEDEVSTATE_OUTOFSERVICE | LINEDEVSTATE_INSERVICE, 0), 0);
  host::TapiBuffer status(8192), caps(8192);
  ASSERT_EQ(H().line_dev_status(0, status), 0);
  ASSERT_EQ(H().line_dev_caps(1, caps), 0);
  const std::uint64_t mark = H().events().empty() ? 0 : H().events().back().seq;

  ASSERT_TRUE(P().refuse_connections());
  P().drop_connections();
  auto oos = H().wait_for(
      [](const host::Event &e) {
        return e.kind == host::EventKind::LineEvent && e.msg == LINE_LINEDEVSTATE &&
               e.param1 == LINEDEVSTATE_OUTOFSERVICE && e.htLine == host::line_handle(0);
      },
      30000, mark);
  ASSERT_TRUE(oos.has_value());
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == VTSP_SERVICE; }, 30000));
  ASSERT_TRUE(WaitFor([] { return G_tsp_TSPState == 5; }, 30000));
  // While the restart thread works it clears and rebuilds the tables, so no
  // line may be opened and the queries refuse instead of reading them.
  EXPECT_EQ(H().open_line(1), LINEERR_OPERATIONFAILED);
  EXPECT_FALSE(H().line(1).has_value());
  EXPECT_EQ(H().line_dev_status(0, status), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(H().line_dev_caps(1, caps), LINEERR_OPERATIONFAILED);

  ASSERT_TRUE(P().accept_connections());
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == 4; }, 120000));
  EXPECT_EQ(b->system_state, (DWORD)VTSP_SYS_RUNNING);
  auto ins = H().wait_for(
      [](const host::Event &e) {
        return e.kind == host::EventKind::LineEvent && e.msg == LINE_LINEDEVSTATE &&
               e.param1 == LINEDEVSTATE_INSERVICE && e.htLine == host::line_handle(0);
      },
      30000, oos->seq);
  EXPECT_TRUE(ins.has_value());
  EXPECT_EQ(H().line_dev_caps(1, caps), 0);
  EXPECT_EQ(H().line_dev_status(0, status), 0);
  EXPECT_EQ(H().open_line(1), 0);
  EXPECT_EQ(Count(LINE_CREATE), 0u);

  EXPECT_EQ(H().close_line(1), 0);
  EXPECT_EQ(H().close_line(0), 0);
  ASSERT_EQ(H().shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before);
  EXPECT_TRUE(ThreadsBack());
}

// Link losses one after another while the request loop waits idle for its
// next record: each recovery leaves the loop with the one hold on the PBX
// link, so two requests whose answers come late still go out one at a time
// and each is answered and completed.
class RestartLossesE2E : public RestartE2E, public ::testing::WithParamInterface<int> {};

TEST_P(RestartLossesE2E, RecoveriesOfAnIdleProviderLeaveOneRequestOutstanding) {
  StartRunning();
  for (int n = 0; n < GetParam(); n++) {
    SCOPED_TRACE(n);
    LoseLinkAndRecover();
  }
  ExpectRequestsOneAtATime();
  ASSERT_EQ(H().shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before);
}

// The link goes while a request waits for its answer (the recovery takes the
// restart record out of the queue before the loop reads it), then again
// with the loop idle.
TEST_F(RestartE2E, ALossWithARequestOutThenAnIdleOneLeaveOneRequestOutstanding) {
  StartRunning();
  P().script('R', 0x2E, pbx::Reply::silent().times(1));
  const std::uint64_t mark = P().next_seq();
  std::atomic<int> lost{99};
  const char list[1][VTSP_MONITORPHONE_SIZE] = {"E001"};
  std::thread out([&] { lost = dll_SendMonitorExt(1, list, 0xFFF0); });
  ASSERT_TRUE(P().wait_for(pbx::is_query('R', 0x2E), std::chrono::milliseconds(10000), mark).has_value());
  LoseLinkAndRecover();
  out.join();
  EXPECT_NE(lost, 0);
  // The exchange went with the link: nothing is waited for any more.
  EXPECT_EQ(G_tsp_bastblp->tspRequestID.load(), (DWORD)VTSP_REQID_NONE);
  LoseLinkAndRecover();
  ExpectRequestsOneAtATime();
  ASSERT_EQ(H().shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before);
}

INSTANTIATE_TEST_SUITE_P(LossesInARow, RestartLossesE2E, ::testing::Values(2, 3));

// The link goes while a device-specific command on a line waits for its
// answer. It names no call, so no call's clean-up fails it, and no answer
// or time-out comes for an exchange the link took with it: the recovery
// fails it, once.
TEST_F(RestartE2E, ALineRequestOutWhenTheLinkGoesFails) {
  StartRunning();
  ASSERT_NO_FATAL_FAILURE(Open(0));
  ASSERT_EQ(H().select_ext_version(0, 0x20000), 0);
  P().script('R', '<', pbx::Reply::silent().times(1));
  const std::uint64_t mark = P().next_seq();
  std::string block = "DP:0";
  const LONG dp = H().call(&host::Entries::TSPI_lineDevSpecific, H().next_request_id(), H().line(0)->hdLine, DWORD{0},
                           HDRVCALL{nullptr}, static_cast<LPVOID>(block.data()), static_cast<DWORD>(block.size()));
  ASSERT_GT(dp, 0);
  Request('R', '<', mark);
  LoseLinkAndRecover();
  EXPECT_EQ(Done(dp), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(Completions(dp), 1u);
}

// The link goes while a make call waits for its answer: the recovery fails
// the request, but TAPI holds the call it gave the request until it closes
// it. The next call on that line gets a handle of its own, and TAPI's close
// of the failed call leaves the new one alone.
TEST_F(RestartE2E, ACallWhoseRequestTheRecoveryFailedKeepsItsHandleUntilTapiClosesIt) {
  StartRunning();
  P().enable_call_model();
  ASSERT_NO_FATAL_FAILURE(Open(0));
  ASSERT_NO_FATAL_FAILURE(Open(1));
  P().script('R', 10, pbx::Reply::silent().times(1));
  const std::uint64_t pf = P().next_seq();
  HTAPICALL failed = nullptr;
  const LONG mc = H().make_call(0, config.extensions[1].number, &failed);
  ASSERT_GT(mc, 0);
  Request('R', 10, pf);
  LoseLinkAndRecover();
  EXPECT_EQ(Done(mc), LINEERR_OPERATIONFAILED);
  const HDRVCALL kept = Hd(failed);
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(WaitFor([] { return NewcallState(0) == 0 && NewcallState(1) == 0; }, tsp_e2e::kWait));

  const std::uint64_t from = H().log().last_seq();
  HTAPICALL out = nullptr;
  ASSERT_EQ(Done(H().make_call(1, config.extensions[0].number, &out)), 0);
  HTAPICALL in = NewCall(0, from);
  ASSERT_NE(in, nullptr);
  EXPECT_NE(Hd(in), kept);
  ASSERT_TRUE(WaitState(0, LINECALLSTATE_OFFERING, from, in));

  EXPECT_EQ(H().close_call(failed), 0);
  EXPECT_TRUE(tsp_e2e::Locked(Port(0), [&] {
    const VTSP_CALLTBLENTRY *e = Entry(Hd(in));
    return e != nullptr && e->htCall == (LONGLONG)(intptr_t)in && e->dwCallStates == LINECALLSTATE_OFFERING;
  })) << "TAPI's close of the failed call ended the call that rings";
  EXPECT_EQ(Done(H().answer(in)), 0);
  EXPECT_TRUE(WaitState(0, LINECALLSTATE_CONNECTED, from, in));
}

// After a link loss the PBX reports more conference ports than the table
// made at start-up holds: the re-query keeps the table's size, and the
// status sweep stays inside it.
TEST_F(RestartE2E, ALargerCountAfterALinkLossStaysWithinTheTable) {
  StartRunning();
  VTSP_BASTBL *b = G_tsp_bastblp;
  const DWORD cnf = b->cnf_portnum, ext = b->ext_portnum;
  ASSERT_GT(cnf, 0u);
  pbx::Config bigger = P().config();
  bigger.conference.resize(cnf + 200);
  for (auto &c : bigger.conference) c.parties = 8;
  P().set_config(bigger);

  const std::uint64_t mark = P().next_seq();
  P().drop_connections();
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == VTSP_SERVICE; }, 30000));
  ASSERT_TRUE(P().wait_for(pbx::is_query('S', 1), std::chrono::milliseconds(60000), mark).has_value());
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == 4; }, 120000));
  EXPECT_EQ(G_tsp_TSPState, 2u);
  EXPECT_EQ(b->cnf_portnum, cnf);
  EXPECT_EQ(b->ext_portnum, ext);

  ASSERT_EQ(H().shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before);
  EXPECT_TRUE(ThreadsBack());
}

// The PBX comes back from a link loss with one extension less, so its
// virtual extensions have moved down one number, and the first re-query
// fails on a wrong answer. The provider keeps the tables and counts it was
// built with (the lines TAPI holds keep their ports) and says why, through
// the failed attempt and the recovery after it; its shutdown frees every
// row.
TEST_F(RestartE2E, FewerExtensionsAfterALinkLossLeaveTheTablesAsBuilt) {
  // A short keep-alive: after the failed re-query the driver is stopped, and
  // the silence of the link starts the next recovery.
  pbx::Config before = P().config();
  before.system.keepalive_seconds = 2;
  P().set_config(before);
  StartRunning();
  VTSP_BASTBL *b = G_tsp_bastblp;
  const DWORD ext = b->ext_portnum, vext = b->vext_portnum, lines = b->dwNumLines, phones = b->dwNumPhones;
  pbx::Counts n;
  n.extensions = (unsigned)ext - 1;
  n.trunks = (unsigned)b->trk_portnum;
  n.virtual_extensions = (unsigned)vext;
  n.voice_mail = (unsigned)b->voc_portnum;
  n.conference = (unsigned)b->cnf_portnum;
  n.trunk_groups = (unsigned)b->trkgrp_portnum;
  pbx::Config smaller = pbx::make_config(n);
  smaller.system.keepalive_seconds = before.system.keepalive_seconds;
  P().set_config(smaller);
  // The re-query against the smaller PBX fails at the step after the count
  // (an answer of the wrong length).
  P().script('D', 3, pbx::Reply::with_frames({pbx::Bytes{'d', 3}}).times(1));

  const std::uint64_t mark = P().next_seq();
  P().drop_connections();
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == VTSP_SERVICE; }, 30000));
  ASSERT_TRUE(P().wait_for(pbx::is_query('D', 3), std::chrono::milliseconds(60000), mark).has_value());
  ASSERT_TRUE(WaitFor([&] { return G_tsp_TSPState == 4; }, 60000));
  EXPECT_EQ(b->ext_portnum, ext);
  EXPECT_EQ(b->dwNumLines, lines);
  EXPECT_EQ(b->dwNumPhones, phones);
  P().set_config(before);
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == 4 && G_tsp_TSPState == 2; }, 120000));
  EXPECT_EQ(b->ext_portnum, ext);
  EXPECT_EQ(b->vext_portnum, vext);
  EXPECT_EQ(b->dwNumLines, lines);
  EXPECT_EQ(b->dwNumPhones, phones);
  std::ifstream in(root + "/install/Log/Tsp.Log", std::ios::binary);
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("ext_portnum"), std::string::npos);
  // The failed attempts settled their restart records too.
  ExpectRequestsOneAtATime();

  ASSERT_EQ(H().shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before) << "rows of the tables were left behind";
  EXPECT_TRUE(ThreadsBack());
}

// The PBX comes back from a link loss with other line counts. The provider
// comes back with the tables as built: the lines of the ports the PBX lacks
// now (and, with another extension count, the virtual extensions, whose
// numbers then name other devices) are out of service and refused, the
// others are served, and nothing waits for an answer for a port the PBX no
// longer has. Once the PBX has them again, after the next loss, they are
// back in service.
struct LineCountsBack {
  const char *name;
  int extensions, trunks, virtual_extensions;  // added to the built counts
};

class RestartLineCountsE2E : public RestartE2E, public ::testing::WithParamInterface<LineCountsBack> {
 protected:
  bool Heard(DWORD id, DWORD state, std::uint64_t from) {
    return H()
        .wait_for(
            [&](const host::Event &e) {
              return e.kind == host::EventKind::LineEvent && e.msg == LINE_LINEDEVSTATE && e.param1 == state &&
                     e.htLine == host::line_handle(id);
            },
            30000, from)
        .has_value();
  }
};

TEST_P(RestartLineCountsE2E, ThePortsBothHaveAreServedAndTheOthersAreOutOfService) {
  const LineCountsBack &c = GetParam();
  StartRunning();
  P().enable_call_model();
  VTSP_BASTBL *b = G_tsp_bastblp;
  const DWORD ext = b->ext_portnum, trk = b->trk_portnum, vext = b->vext_portnum;
  ASSERT_GE(ext, 3u);
  ASSERT_GE(trk, 1u);
  ASSERT_GE(vext, 1u);
  const DWORD lastext = ext - 1, lasttrk = ext + trk - 1, firstvext = ext + trk, lastvext = ext + trk + vext - 1;
  for (DWORD id : {0u, 1u, lastext, lasttrk, firstvext, lastvext}) ASSERT_NO_FATAL_FAILURE(Open(id));
  const pbx::Config before = P().config();
  pbx::Counts n = before.counts();
  n.extensions = (unsigned)((int)ext + c.extensions);
  n.trunks = (unsigned)((int)trk + c.trunks);
  n.virtual_extensions = (unsigned)((int)vext + c.virtual_extensions);
  pbx::Config other = pbx::make_config(n);
  other.system = before.system;
  P().set_config(other);

  std::uint64_t from = H().log().last_seq();
  P().drop_connections();
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == VTSP_SERVICE; }, 30000));
  // Back well within the answer time of one sweep.
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == 4; }, 20000)) << "the provider did not come back";
  EXPECT_EQ(G_tsp_TSPState, 2u);
  EXPECT_EQ(b->ext_portnum, ext);
  EXPECT_EQ(b->trk_portnum, trk);
  EXPECT_EQ(b->vext_portnum, vext);

  const bool extgone = c.extensions < 0, trkgone = c.trunks < 0;
  const bool vextsgone = c.extensions != 0, lastvextgone = vextsgone || c.virtual_extensions < 0;
  auto absent = [](DWORD flag) { return flag == VTSP_PORT_ABSENT; };
  EXPECT_FALSE(absent(com_RowWordLoad(G_tsp_exttblp[0].outofservice_flag)));
  EXPECT_EQ(absent(com_RowWordLoad(G_tsp_exttblp[lastext].outofservice_flag)), extgone);
  EXPECT_EQ(absent(com_RowWordLoad(G_tsp_trktblp[trk - 1].outofservice_flag)), trkgone);
  EXPECT_EQ(absent(com_RowWordLoad(G_tsp_vexttblp[0].outofservice_flag)), vextsgone);
  EXPECT_EQ(absent(com_RowWordLoad(G_tsp_vexttblp[vext - 1].outofservice_flag)), lastvextgone);
  EXPECT_TRUE(Heard(0, LINEDEVSTATE_INSERVICE, from));
  struct Line {
    DWORD id;
    bool gone;
  };
  const Line lines[] = {{lastext, extgone}, {lasttrk, trkgone}, {firstvext, vextsgone}, {lastvext, lastvextgone}};
  for (const Line &l : lines) {
    EXPECT_TRUE(Heard(l.id, l.gone ? LINEDEVSTATE_OUTOFSERVICE : LINEDEVSTATE_INSERVICE, from)) << l.id;
    if (!l.gone) continue;
    // Refused at once, not queued for a port nothing answers.
    HTAPICALL refused = nullptr;
    EXPECT_EQ(H().make_call(l.id, config.extensions[0].number, &refused), LINEERR_OPERATIONUNAVAIL) << l.id;
  }
  // The lines of the ports both have are served, one request at a time.
  HTAPICALL out = nullptr;
  EXPECT_EQ(Done(H().make_call(1, config.extensions[0].number, &out)), 0);
  ExpectRequestsOneAtATime();

  // The PBX as it was: after the next loss every line is back.
  P().set_config(before);
  from = H().log().last_seq();
  P().drop_connections();
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == VTSP_SERVICE; }, 30000));
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == 4 && G_tsp_TSPState == 2; }, 20000));
  for (const Line &l : lines) {
    EXPECT_TRUE(Heard(l.id, LINEDEVSTATE_INSERVICE, from)) << l.id;
    EXPECT_TRUE(WaitFor([&] { return NewcallState(l.id) == 0; }, tsp_e2e::kWait)) << l.id;
  }
  for (DWORD i = 0; i < vext; i++) EXPECT_EQ(com_RowWordLoad(G_tsp_vexttblp[i].outofservice_flag), 0u) << i;
  EXPECT_EQ(com_RowWordLoad(G_tsp_exttblp[lastext].outofservice_flag), 0u);
  EXPECT_EQ(com_RowWordLoad(G_tsp_trktblp[trk - 1].outofservice_flag), 0u);
  HTAPICALL again = nullptr;
  EXPECT_EQ(Done(H().make_call(lastext, config.extensions[0].number, &again)), 0);

  for (const host::CallRecord &call : H().calls()) H().close_call(call.htCall);
  for (const host::LineRecord &l : H().open_lines()) EXPECT_EQ(H().close_line(l.device_id), 0);
  ASSERT_EQ(H().shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before);
  EXPECT_TRUE(ThreadsBack());
}

INSTANTIATE_TEST_SUITE_P(PbxComesBack, RestartLineCountsE2E,
                         ::testing::Values(LineCountsBack{"OneFewerOfEachLine", -1, -1, -1},
                                           LineCountsBack{"OneMoreOfEachLine", 1, 1, 1},
                                           LineCountsBack{"FewerTrunksOnly", 0, -1, 0},
                                           LineCountsBack{"FewerVirtualExtensionsOnly", 0, 0, -1},
                                           LineCountsBack{"MoreExtensionsOnly", 1, 0, 0}),
                         [](const ::testing::TestParamInfo<LineCountsBack> &i) { return std::string(i.param.name); });

// A re-initialisation finds a PBX with more conference ports than the table
// areas hold (the rebuild makes no new ones): the attempts fail with the
// counts as they were, until the PBX fits again.
TEST_F(RestartE2E, ARebuildForALargerPbxWaitsUntilItFitsTheTables) {
  StartRunning();
  VTSP_BASTBL *b = G_tsp_bastblp;
  const DWORD cnf = b->cnf_portnum;
  const pbx::Config before = P().config();
  pbx::Config bigger = before;
  bigger.conference.resize(cnf + 200);
  for (auto &c : bigger.conference) c.parties = 8;
  P().set_config(bigger);
  const std::uint64_t mark = P().next_seq();
  AskReinitialisation(0x4712);
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == VTSP_SERVICE; }, 30000));
  // Three attempts read the larger count; none takes it.
  EXPECT_EQ(P().wait_for_count(pbx::is_query('D', 3), 3, std::chrono::milliseconds(120000), mark).size(), 3u);
  // Read between two attempts, under the restart thread's mutex.
  HANDLE attempts = CreateMutexA(NULL, FALSE, VTSP_RST_MUTEX);
  ASSERT_NE(attempts, nullptr);
  ASSERT_EQ(WaitForSingleObject(attempts, 120000), WAIT_OBJECT_0);
  const DWORD between = b->cnf_portnum;
  ReleaseMutex(attempts);
  CloseHandle(attempts);
  EXPECT_EQ(between, cnf);
  EXPECT_EQ(b->PnPthread_state, (DWORD)VTSP_SERVICE);
  P().set_config(before);
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == 4; }, 120000));
  EXPECT_EQ(G_tsp_TSPState, 2u);
  EXPECT_EQ(b->cnf_portnum, cnf);
  std::ifstream in(root + "/install/Log/Tsp.Log", std::ios::binary);
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("cnf_portnum"), std::string::npos);

  ASSERT_EQ(H().shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before);
  EXPECT_TRUE(ThreadsBack());
}

// The PBX comes back with other port counts, by a re-initialisation (the
// rebuild) or a link cut (the re-query), while TAPI's threads keep calling
// the entry points of an open trunk and virtual-extension line. No entry
// point ever sees a count the tables were not built with: the counts stay
// those of the build throughout the attempts, the lines stay what they
// were, and the virtual extension's line closes and opens again.
struct OtherCounts {
  const char *name;
  bool linkcut;  // a link cut, else a re-initialisation
  int trunks, virtual_extensions, voice_mail, conference, trunk_groups;  // added to the built counts
};

class RestartOtherCountsE2E : public RestartE2E, public ::testing::WithParamInterface<OtherCounts> {};

TEST_P(RestartOtherCountsE2E, NoEntryPointSeesACountTheTablesDoNotHold) {
  const OtherCounts &c = GetParam();
  StartRunning();
  VTSP_BASTBL *b = G_tsp_bastblp;
  const DWORD built[7] = {b->ext_portnum,    b->trk_portnum,   b->voc_portnum,      b->cnf_portnum,
                          b->trkgrp_portnum, b->vext_portnum, b->MessageWaitingMAX};
  const DWORD trunk = b->ext_portnum, vext = b->ext_portnum + b->trk_portnum;
  ASSERT_EQ(H().open_line(trunk), 0);
  ASSERT_EQ(H().open_line(vext), 0);
  const pbx::Config before = P().config();
  pbx::Counts n;
  n.extensions = (unsigned)built[0];
  n.trunks = (unsigned)((int)built[1] + c.trunks);
  n.voice_mail = (unsigned)((int)built[2] + c.voice_mail);
  n.conference = (unsigned)((int)built[3] + c.conference);
  n.trunk_groups = (unsigned)((int)built[4] + c.trunk_groups);
  n.virtual_extensions = (unsigned)((int)built[5] + c.virtual_extensions);
  pbx::Config other = pbx::make_config(n);
  other.system = before.system;

  // TAPI's threads: one reads the counts as every entry point's check does,
  // the others call the entry points that take a line handle.
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0}, selected{0};
  std::thread counts([&] {
    while (!stop) {
      const DWORD now[7] = {b->ext_portnum,    b->trk_portnum,   b->voc_portnum,      b->cnf_portnum,
                            b->trkgrp_portnum, b->vext_portnum, b->MessageWaitingMAX};
      for (int i = 0; i < 7; i++)
        if (now[i] != built[i]) seen = i + 1;
    }
  });
  std::vector<std::thread> callers;
  for (DWORD dev : {trunk, vext})
    callers.emplace_back([&, dev] {
      while (!stop) {
        if (H().select_ext_version(dev, 0) == 0) selected++;
        host::TapiBuffer status;
        H().line_dev_status(dev, status);
      }
    });

  P().set_config(other);
  const std::uint64_t mark = P().next_seq();
  if (c.linkcut) {
    P().drop_connections();
    ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == VTSP_SERVICE; }, 30000));
    // The re-query has read the other conference count.
    EXPECT_TRUE(P().wait_for(pbx::is_query('D', 3), std::chrono::milliseconds(60000), mark).has_value());
  } else {
    AskReinitialisation(0x4713);
    ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == VTSP_SERVICE; }, 30000));
    // Two attempts have read the other counts.
    EXPECT_EQ(P().wait_for_count(pbx::is_query('D', 5), 2, std::chrono::milliseconds(120000), mark).size(), 2u);
    // TAPI closes the line meanwhile: it is closed, whatever the rebuild does.
    EXPECT_EQ(H().close_line(vext), 0);
    EXPECT_EQ(com_RowWordLoad(G_tsp_vexttblp[0].line_state), 1u) << "the closed line stays open at the provider";
  }
  P().set_config(before);
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == 4 && G_tsp_TSPState == 2; }, 120000));
  stop = true;
  counts.join();
  for (auto &t : callers) t.join();
  EXPECT_EQ(seen, 0) << "count " << seen << " (ext, trk, voc, cnf, trkgrp, vext, MessageWaitingMAX) left the tables'";
  EXPECT_GT(selected, 0);
  EXPECT_EQ(b->trk_portnum, built[1]);
  EXPECT_EQ(b->vext_portnum, built[5]);

  if (c.linkcut) {
    ASSERT_EQ(H().close_line(vext), 0);
  }
  EXPECT_EQ(G_tsp_vexttblp[0].line_state, 1u) << "the closed line stays open at the provider";
  ASSERT_EQ(H().open_line(vext), 0);
  EXPECT_EQ(H().select_ext_version(vext, 0), 0);
  EXPECT_EQ(H().close_line(vext), 0);
  EXPECT_EQ(H().close_line(trunk), 0);
  ASSERT_EQ(H().shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before);
}

INSTANTIATE_TEST_SUITE_P(
    PbxComesBack, RestartOtherCountsE2E,
    ::testing::Values(OtherCounts{"MoreTrunks", false, 8, 0, 0, 0, 0}, OtherCounts{"FewerTrunks", false, -1, 0, 0, 0, 0},
                      OtherCounts{"MoreVirtualExtensions", false, 0, 3, 0, 0, 0},
                      OtherCounts{"FewerVirtualExtensions", false, 0, -1, 0, 0, 0},
                      OtherCounts{"OtherVoiceMailConferenceAndTrunkGroups", false, 0, 0, 4, -1, 2},
                      OtherCounts{"MorePortsAfterALinkCut", true, 8, 3, 4, 5, 2},
                      OtherCounts{"FewerPortsAfterALinkCut", true, -1, -1, 0, -1, 0}),
    [](const ::testing::TestParamInfo<OtherCounts> &i) { return std::string(i.param.name); });

// A first-party provider logged in as the third extension.
class RestartFirstPartyE2E : public RestartE2E {
 protected:
  static constexpr DWORD kOwn = 2;
  RestartFirstPartyE2E() {
    settings.op_mode = 1;
    after_settings = [this] {
      EXPECT_EQ(chdir(run->root().c_str()), 0);
      HKEY key = nullptr;
      EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, VTSP_REG_1STPARTY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr),
                ERROR_SUCCESS);
      const std::string &number = config.extensions[kOwn].number;
      RegSetValueExA(key, "MyExtNumber", 0, REG_SZ, (const BYTE *)number.c_str(), (DWORD)number.size() + 1);
      RegCloseKey(key);
    };
  }
};

// After a lost link the PBX's answer to the PC connection names another
// extension than the one the provider logged in as and built its line for:
// the answer is not taken (the line stays on its extension) and the next
// attempt, answered rightly, brings the provider back.
TEST_F(RestartFirstPartyE2E, APcConnectionNamingAnotherExtensionIsNotTaken) {
  StartRunning();
  VTSP_BASTBL *b = G_tsp_bastblp;
  ASSERT_EQ(G_tsp_1stMyExtIndex, kOwn);
  std::atomic<bool> stop{false};
  std::atomic<DWORD> other{kOwn};
  std::thread watch([&] {
    while (!stop)
      if (G_tsp_1stMyExtIndex != kOwn) other = G_tsp_1stMyExtIndex;
  });
  // The answers name the first extension (number 1): the driver's, as it
  // comes back, and the provider's.
  P().script('D', 15, pbx::Reply::with_frames({pbx::Bytes{'d', 15, 1, 0}}).times(2));
  const std::uint64_t mark = P().next_seq();
  P().drop_connections();
  EXPECT_EQ(P().wait_for_count(pbx::is_query('D', 15), 3, std::chrono::milliseconds(60000), mark).size(), 3u);
  ASSERT_TRUE(WaitFor([&] { return G_tsp_TSPState == 2 && b->PnPthread_state == 4; }, 60000));
  stop = true;
  watch.join();
  EXPECT_EQ(other, kOwn) << "the own extension moved to another row";
  EXPECT_EQ(G_tsp_1stMyExtIndex, kOwn);
  EXPECT_EQ(H().open_line(0), 0);
  EXPECT_EQ(H().close_line(0), 0);
  ASSERT_EQ(H().shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
}

// Shutdown while the restart thread re-queries the PBX after a link loss:
// the restart thread finishes with the tables (it tells the open line that
// it is back) before the request thread frees them.
TEST_F(RestartE2E, ShutdownDuringTheReQueryWaitsForTheRestartThread) {
  StartRunning();
  VTSP_BASTBL *b = G_tsp_bastblp;
  ASSERT_EQ(H().open_line(0), 0);
  ASSERT_EQ(H().set_status_messages(0, LINEDEVSTATE_OUTOFSERVICE | LINEDEVSTATE_INSERVICE, 0), 0);
  const std::uint64_t events = H().events().empty() ? 0 : H().events().back().seq;
  // The conference count of the re-query comes late.
  P().script('D', 3, pbx::Reply::success().after(std::chrono::milliseconds(3000)));
  const std::uint64_t mark = P().next_seq();
  P().drop_connections();
  ASSERT_TRUE(P().wait_for(pbx::is_query('D', 3), std::chrono::milliseconds(60000), mark).has_value());
  ASSERT_EQ(b->PnPthread_state, (DWORD)VTSP_SERVICE);

  ASSERT_EQ(H().shutdown(), 0);
  auto ins = H().wait_for(
      [](const host::Event &e) {
        return e.kind == host::EventKind::LineEvent && e.msg == LINE_LINEDEVSTATE &&
               e.param1 == LINEDEVSTATE_INSERVICE && e.htLine == host::line_handle(0);
      },
      0, events);
  EXPECT_TRUE(ins.has_value()) << "the tables were freed under the restart thread";
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_TRUE(ThreadsBack());
}

// The link comes back but the re-query after it fails (an answer that
// cannot be read, or no answer): the recovery does not leave the provider
// without a link until the keep-alive notices, it tries again at once, and
// the request loop gets its hold back with the link, so requests go out.
class RestartRequeryE2E : public RestartE2E, public ::testing::WithParamInterface<pbx::Reply> {};

TEST_P(RestartRequeryE2E, AFailedReQueryIsTriedAgainAndRequestsGoOut) {
  StartRunning();
  VTSP_BASTBL *b = G_tsp_bastblp;
  ASSERT_EQ(H().open_line(0), 0);
  P().script('D', 3, GetParam().times(1));
  const std::uint64_t mark = P().next_seq();
  P().drop_connections();
  ASSERT_TRUE(P().wait_for(pbx::is_query('D', 3), std::chrono::milliseconds(30000), mark).has_value());
  // A second re-query reads the count again and the provider runs.
  EXPECT_EQ(P().wait_for_count(pbx::is_query('D', 3), 2, std::chrono::milliseconds(30000), mark).size(), 2u)
      << "the failed re-query was not tried again";
  ASSERT_TRUE(WaitFor([&] { return G_tsp_TSPState == 2 && b->PnPthread_state == 4; }, 20000))
      << "not back in service: TSPState " << G_tsp_TSPState;
  EXPECT_EQ(b->system_state, (DWORD)VTSP_SYS_RUNNING);
  ExpectRequestsOneAtATime();
  EXPECT_EQ(H().close_line(0), 0);
  ASSERT_EQ(H().shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before);
  EXPECT_TRUE(ThreadsBack());
}

INSTANTIATE_TEST_SUITE_P(ReQueryFails, RestartRequeryE2E,
                         ::testing::Values(pbx::Reply::with_frames({pbx::Bytes{'d', 3}}), pbx::Reply::silent()),
                         [](const ::testing::TestParamInfo<pbx::Reply> &i) {
                           return std::string(i.index == 0 ? "UnreadableAnswer" : "NoAnswer");
                         });

// A second instance comes while the provider waits for the PBX; the table
// build after the reconnection keeps both counted.
TEST_F(RestartE2E, InstancesCountedWhileThePbxWasAwayOutliveTheBuild) {
  ASSERT_TRUE(P().refuse_connections());
  ASSERT_EQ(H().enum_devices(), 0);
  ASSERT_EQ(H().init(), 0);
  ASSERT_NE(G_tsp_bastblp, nullptr);
  ASSERT_TRUE(WaitFor([] { return G_tsp_TSPState == 5; }, 20000));
  ASSERT_EQ(H().enum_devices(), 0);
  ASSERT_EQ(H().init(), 0);
  EXPECT_EQ(G_tsp_bastblp->init_num, 2u);

  ASSERT_TRUE(P().accept_connections());
  ASSERT_TRUE(WaitFor([] { return G_tsp_bastblp->PnPthread_state == 4; }, 120000));
  EXPECT_EQ(G_tsp_TSPState, 2u);
  EXPECT_EQ(G_tsp_bastblp->init_num, 2u);

  ASSERT_EQ(H().shutdown(), 0);
  ASSERT_NE(G_tsp_bastblp, nullptr) << "the first shutdown tore the provider down under the other instance";
  EXPECT_EQ(G_tsp_bastblp->reqthread_state, 2u);
  ASSERT_EQ(H().shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before);
  EXPECT_TRUE(ThreadsBack());
}

// A re-initialisation whose rebuild fails ten times before it succeeds
// leaves no socket, handle or thread of the failed attempts behind.
TEST_F(RestartE2E, FailedRebuildsLeaveNoSocketHandleOrThread) {
  StartRunning();
  VTSP_BASTBL *b = G_tsp_bastblp;
  const DWORD sockets = plat_SocketCount();
  const int threads = ThreadCount();
  // A system value answered with a wrong length: the rebuild fails at once.
  P().script('D', 6, pbx::Reply::with_frames({pbx::Bytes{'d', 6}}));
  const std::uint64_t mark = P().next_seq();
  AskReinitialisation(0x4711);
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == VTSP_SERVICE; }, 30000));
  EXPECT_EQ(P().wait_for_count(pbx::is_query('D', 6), 11, std::chrono::milliseconds(180000), mark).size(), 11u);
  P().clear_scripts();
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == 4; }, 120000));
  EXPECT_EQ(G_tsp_TSPState, 2u);
  EXPECT_EQ(b->system_state, (DWORD)VTSP_SYS_RUNNING);
  EXPECT_EQ(plat_SocketCount(), sockets);
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threads; }, 60000)) << ThreadCount() << " " << threads;

  ASSERT_EQ(H().shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before);
  EXPECT_TRUE(ThreadsBack());
}

}  // namespace
