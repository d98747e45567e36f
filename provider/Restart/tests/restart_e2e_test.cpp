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

#include "host/host.h"
#include "host/setup.h"
#include "pbx/standin.h"
#include "plat/platform.h"
#include "vtsp_bastbl.h"
#include "vtsp_dlgcfg.h"
#include "vtsp_driver.h"
#include "vtsp_frames.h"
#include "vtsp_rst.h"

// The entry points' standing sender of request records.
extern SOCKET G_tsp_dohosendsock;
extern SOCKADDR_IN G_tsp_dohosendaddr;

namespace {

using namespace std::chrono_literals;

int ThreadCount() {
  // ThreadSanitizer adds a thread of its own when the process makes its
  // first one: make one before counting, so that it is counted every time.
  static const bool sanitizer_thread = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)sanitizer_thread;
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

template <typename F>
bool WaitFor(F cond, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    Sleep(20);
  }
  return true;
}

class RestartE2E : public ::testing::Test {
 protected:
  std::string root, bin;
  std::unique_ptr<pbx::StandIn> pbx;
  std::unique_ptr<host::Host> h;
  host::ProviderSettings settings;
  DWORD handles_before = 0;
  int threads_before = 0;

  void SetUp() override {
    root = host::make_temp_root("tsp-restart");
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(chdir(root.c_str()), 0);
    bin = host::bin_dir();
    std::string err;
    ASSERT_EQ(host::install_driver(bin, &err), 0) << err;
    threads_before = ThreadCount();  // before the stand-in's own threads
    pbx = std::make_unique<pbx::StandIn>(pbx::small_config());
    int port = pbx->start();
    ASSERT_GT(port, 0);
    settings.pbx_port = port;
    settings.socktimer = 3;
    settings.restart = 1;
    ASSERT_EQ(host::seed_registry(settings, &err), 0) << err;
    h = std::make_unique<host::Host>();
    ASSERT_TRUE(h->load(bin + "/TLV_TSP.so")) << h->last_error();
    handles_before = plat_HandleCount();
    G_rst_RetryWait = 200;
  }

  // With the stand-in stopped, no thread of the provider or the driver is
  // left; the platform's poller of asynchronous sockets, started by the
  // driver's first use and kept for the life of the process, may be.
  bool ThreadsBack() {
    pbx->stop();
    return WaitFor([&] { return ThreadCount() <= threads_before + 1; }, 10000);
  }



  void TearDown() override {
    if (HasFailure()) {
      if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
          if (e->d_name[0] == '.') continue;
          std::ifstream c(std::string("/proc/self/task/") + e->d_name + "/comm");
          std::string name;
          std::getline(c, name);
          std::ifstream st(std::string("/proc/self/task/") + e->d_name + "/wchan");
          std::string w;
          std::getline(st, w);
          std::cerr << "thread " << e->d_name << " " << name << " " << w << "\n";
        }
        closedir(d);
      }
      std::ifstream in(root + "/install/Log/Tsp.Log", std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::cerr << "Tsp.Log:\n" << ss.str() << "\n";
      if (G_tsp_bastblp != nullptr)
        std::cerr << "TSPState " << G_tsp_TSPState << " evt " << G_tsp_bastblp->evtthread_state << " tim "
                  << G_tsp_bastblp->timthread_state << " req " << G_tsp_bastblp->reqthread_state << " pnp "
                  << G_tsp_bastblp->PnPthread_state << "\n";
    }
    while (G_tsp_bastblp != nullptr && h->shutdown() == 0) {
    }
    h->unload();
    h.reset();
    G_rst_RetryWait = VTSP_RST_RETRY_MS;
    if (pbx) pbx->stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Starts the provider against the stand-in and waits until it runs.
  void StartRunning() {
    ASSERT_EQ(h->enum_devices(), 0);
    ASSERT_GT(h->num_lines(), 0u);
    ASSERT_EQ(h->init(), 0);
    ASSERT_NE(G_tsp_bastblp, nullptr);
    ASSERT_TRUE(WaitFor([] { return G_tsp_TSPState == 2; }, 30000));
  }

  // The re-initialisation request, as the entry points send it.
  void AskReinitialisation(DWORD requestid) {
    VTSP_REQREC rec;
    memset(&rec, 0, sizeof(rec));
    rec.reqkind = VTSP_REQKIND_REQUEST;
    rec.reqclass = VTSP_REQ_TSPREINIT;
    memcpy(rec.frame + VTSP_PBX_REQID, &requestid, sizeof(requestid));
    ASSERT_NE(G_tsp_dohosendsock, INVALID_SOCKET);
    ASSERT_EQ(sendto(G_tsp_dohosendsock, (const char *)&rec, (int)sizeof(rec), 0,
                     (const struct sockaddr *)&G_tsp_dohosendaddr, (int)sizeof(G_tsp_dohosendaddr)),
              (int)sizeof(rec));
  }

  // The PBX drops the link; the restart thread brings the provider back.
  void LoseLinkAndRecover() {
    VTSP_BASTBL *b = G_tsp_bastblp;
    pbx->drop_connections();
    ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == VTSP_SERVICE; }, 30000));
    ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == 4; }, 120000));
    ASSERT_EQ(G_tsp_TSPState, 2u);
  }

  // Two requests whose answers come late: the second goes to the PBX only
  // once the first is answered, and each is completed with its answer.
  void ExpectRequestsOneAtATime() {
    const auto late = std::chrono::milliseconds(700);
    pbx->script('R', 0x2E, pbx::Reply::success().after(late));
    const std::uint64_t mark = pbx->next_seq();
    const char list[1][VTSP_MONITORPHONE_SIZE] = {"E001"};
    std::atomic<int> first{99}, second{99};
    std::thread one([&] { first = dll_SendMonitorExt(1, list, 0xFFF1); });
    std::thread two([&] { second = dll_SendMonitorExt(1, list, 0xFFF2); });
    auto sent = pbx->wait_for_count(pbx::is_query('R', 0x2E), 2, std::chrono::milliseconds(15000), mark);
    one.join();
    two.join();
    pbx->clear_scripts();
    EXPECT_EQ(first, 0) << "a request was never answered";
    EXPECT_EQ(second, 0) << "a request was never answered";
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_GE(sent[1].at - sent[0].at, late - std::chrono::milliseconds(100))
        << "the second request went out before the first was answered";
    EXPECT_EQ(pbx->wait_for_count(pbx::is_query('R', 0x2E), 3, std::chrono::milliseconds(0), mark).size(), 2u);
  }

  size_t Count(DWORD msg) {
    size_t n = 0;
    for (const auto &e : h->events())
      if (e.msg == msg) n++;
    return n;
  }
};

TEST_F(RestartE2E, StartedWithoutPbxTheDevicesComeInLater) {
  ASSERT_TRUE(pbx->refuse_connections());
  ASSERT_EQ(h->enum_devices(), 0);
  EXPECT_EQ(h->num_lines(), 0u);
  ASSERT_EQ(h->init(), 0);
  ASSERT_NE(G_tsp_bastblp, nullptr);
  // The restart thread works and keeps trying.
  ASSERT_TRUE(WaitFor([] { return G_tsp_TSPState == 5; }, 20000));
  EXPECT_EQ(G_tsp_bastblp->PnPthread_state, (DWORD)VTSP_SERVICE);
  EXPECT_EQ(Count(LINE_CREATE), 0u);

  ASSERT_TRUE(pbx->accept_connections());
  ASSERT_TRUE(WaitFor([] { return G_tsp_bastblp->PnPthread_state == 4; }, 120000));
  EXPECT_EQ(G_tsp_TSPState, 2u);
  VTSP_BASTBL *b = G_tsp_bastblp;
  DWORD lines = b->ext_portnum + b->trk_portnum + b->vext_portnum;
  EXPECT_GT(lines, 0u);
  EXPECT_EQ(Count(LINE_CREATE), lines);
  EXPECT_EQ(Count(PHONE_CREATE), b->dwNumPhones);

  ASSERT_EQ(h->shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before);
  EXPECT_TRUE(ThreadsBack());
}

TEST_F(RestartE2E, LinkLostMidRunReconnectsAndRunsAgain) {
  ASSERT_EQ(h->enum_devices(), 0);
  ASSERT_GT(h->num_lines(), 0u);
  ASSERT_EQ(h->init(), 0);
  ASSERT_NE(G_tsp_bastblp, nullptr);
  ASSERT_TRUE(WaitFor([] { return G_tsp_TSPState == 2; }, 30000));
  VTSP_BASTBL *b = G_tsp_bastblp;
  DWORD ext = b->ext_portnum;

  ASSERT_TRUE(pbx->refuse_connections());
  pbx->drop_connections();
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == VTSP_SERVICE; }, 30000));
  ASSERT_TRUE(WaitFor([] { return G_tsp_TSPState == 5; }, 30000));
  // The configuration's provider requests are served between attempts.
  DWORD counts[4] = {0, 0, 0, 0};
  EXPECT_EQ(h->generic_dialog_data(1, VTSP_DLGOBJ_PROVIDER, counts, sizeof(counts)), 0);

  ASSERT_TRUE(pbx->accept_connections());
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == 4; }, 120000));
  EXPECT_EQ(G_tsp_TSPState, 2u);
  EXPECT_EQ(b->system_state, (DWORD)VTSP_SYS_RUNNING);
  EXPECT_EQ(b->ext_portnum, ext);
  EXPECT_EQ(b->evtthread_state, 2u);
  // No new devices after a link loss.
  EXPECT_EQ(Count(LINE_CREATE), 0u);

  ASSERT_EQ(h->shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before);
  EXPECT_TRUE(ThreadsBack());
}

// An application's open line through a link loss: it hears that the line is
// out of service, opening another line is refused while the restart thread
// works, and once the PBX is back the same entry points serve again.
TEST_F(RestartE2E, OpenLineThroughLinkLossIsRefusedThenServedAgain) {
  ASSERT_EQ(h->enum_devices(), 0);
  ASSERT_GT(h->num_lines(), 1u);
  ASSERT_EQ(h->init(), 0);
  ASSERT_NE(G_tsp_bastblp, nullptr);
  ASSERT_TRUE(WaitFor([] { return G_tsp_TSPState == 2; }, 30000));
  VTSP_BASTBL *b = G_tsp_bastblp;
  ASSERT_EQ(h->open_line(0), 0);
  ASSERT_EQ(h->set_status_messages(0, LINEDEVSTATE_OUTOFSERVICE | LINEDEVSTATE_INSERVICE, 0), 0);
  host::TapiBuffer status(8192), caps(8192);
  ASSERT_EQ(h->line_dev_status(0, status), 0);
  ASSERT_EQ(h->line_dev_caps(1, caps), 0);
  const std::uint64_t mark = h->events().empty() ? 0 : h->events().back().seq;

  ASSERT_TRUE(pbx->refuse_connections());
  pbx->drop_connections();
  auto oos = h->wait_for(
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
  EXPECT_EQ(h->open_line(1), LINEERR_OPERATIONFAILED);
  EXPECT_FALSE(h->line(1).has_value());
  EXPECT_EQ(h->line_dev_status(0, status), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(h->line_dev_caps(1, caps), LINEERR_OPERATIONFAILED);

  ASSERT_TRUE(pbx->accept_connections());
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == 4; }, 120000));
  EXPECT_EQ(b->system_state, (DWORD)VTSP_SYS_RUNNING);
  auto ins = h->wait_for(
      [](const host::Event &e) {
        return e.kind == host::EventKind::LineEvent && e.msg == LINE_LINEDEVSTATE &&
               e.param1 == LINEDEVSTATE_INSERVICE && e.htLine == host::line_handle(0);
      },
      30000, oos->seq);
  EXPECT_TRUE(ins.has_value());
  EXPECT_EQ(h->line_dev_caps(1, caps), 0);
  EXPECT_EQ(h->line_dev_status(0, status), 0);
  EXPECT_EQ(h->open_line(1), 0);
  EXPECT_EQ(Count(LINE_CREATE), 0u);

  EXPECT_EQ(h->close_line(1), 0);
  EXPECT_EQ(h->close_line(0), 0);
  ASSERT_EQ(h->shutdown(), 0);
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
  ASSERT_EQ(h->shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before);
}

// The link goes while a request waits for its answer (the recovery takes the
// restart record out of the queue before the loop reads it), then again
// with the loop idle.
TEST_F(RestartE2E, ALossWithARequestOutThenAnIdleOneLeaveOneRequestOutstanding) {
  StartRunning();
  pbx->script('R', 0x2E, pbx::Reply::silent().times(1));
  const std::uint64_t mark = pbx->next_seq();
  std::atomic<int> lost{99};
  const char list[1][VTSP_MONITORPHONE_SIZE] = {"E001"};
  std::thread out([&] { lost = dll_SendMonitorExt(1, list, 0xFFF0); });
  ASSERT_TRUE(pbx->wait_for(pbx::is_query('R', 0x2E), std::chrono::milliseconds(10000), mark).has_value());
  LoseLinkAndRecover();
  out.join();
  EXPECT_NE(lost, 0);
  LoseLinkAndRecover();
  ExpectRequestsOneAtATime();
  ASSERT_EQ(h->shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before);
}

INSTANTIATE_TEST_SUITE_P(LossesInARow, RestartLossesE2E, ::testing::Values(2, 3));

// After a link loss the PBX reports more conference ports than the table
// made at start-up holds: the re-query keeps the table's size, and the
// status sweep stays inside it.
TEST_F(RestartE2E, ALargerCountAfterALinkLossStaysWithinTheTable) {
  StartRunning();
  VTSP_BASTBL *b = G_tsp_bastblp;
  const DWORD cnf = b->cnf_portnum, ext = b->ext_portnum;
  ASSERT_GT(cnf, 0u);
  pbx::Config bigger = pbx->config();
  bigger.conference.resize(cnf + 200);
  for (auto &c : bigger.conference) c.parties = 8;
  pbx->set_config(bigger);

  const std::uint64_t mark = pbx->next_seq();
  pbx->drop_connections();
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == VTSP_SERVICE; }, 30000));
  ASSERT_TRUE(pbx->wait_for(pbx::is_query('S', 1), std::chrono::milliseconds(60000), mark).has_value());
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == 4; }, 120000));
  EXPECT_EQ(G_tsp_TSPState, 2u);
  EXPECT_EQ(b->cnf_portnum, cnf);
  EXPECT_EQ(b->ext_portnum, ext);

  ASSERT_EQ(h->shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before);
  EXPECT_TRUE(ThreadsBack());
}

// The PBX comes back from a link loss with one extension less, so its
// virtual extensions have moved down one number, and the re-query fails.
// The provider keeps the tables and counts it was built with (the lines
// TAPI holds keep their ports) and says why; its recovery goes through once
// the PBX is as it was, and its shutdown frees every row.
TEST_F(RestartE2E, FewerExtensionsAfterALinkLossLeaveTheTablesAsBuilt) {
  // A short keep-alive: after the failed re-query the driver is stopped, and
  // the silence of the link starts the next recovery.
  pbx::Config before = pbx->config();
  before.system.keepalive_seconds = 2;
  pbx->set_config(before);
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
  pbx->set_config(smaller);
  // The re-query against the smaller PBX fails at the step after the count
  // (an answer of the wrong length).
  pbx->script('D', 3, pbx::Reply::with_frames({pbx::Bytes{'d', 3}}).times(1));

  const std::uint64_t mark = pbx->next_seq();
  pbx->drop_connections();
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == VTSP_SERVICE; }, 30000));
  ASSERT_TRUE(pbx->wait_for(pbx::is_query('D', 3), std::chrono::milliseconds(60000), mark).has_value());
  ASSERT_TRUE(WaitFor([&] { return G_tsp_TSPState == 4; }, 60000));
  EXPECT_EQ(b->ext_portnum, ext);
  EXPECT_EQ(b->dwNumLines, lines);
  EXPECT_EQ(b->dwNumPhones, phones);
  pbx->set_config(before);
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

  ASSERT_EQ(h->shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before) << "rows of the tables were left behind";
  EXPECT_TRUE(ThreadsBack());
}

// A re-initialisation finds a PBX with more conference ports than the table
// areas hold (the rebuild makes no new ones): the attempts fail with the
// counts as they were, until the PBX fits again.
TEST_F(RestartE2E, ARebuildForALargerPbxWaitsUntilItFitsTheTables) {
  StartRunning();
  VTSP_BASTBL *b = G_tsp_bastblp;
  const DWORD cnf = b->cnf_portnum;
  const pbx::Config before = pbx->config();
  pbx::Config bigger = before;
  bigger.conference.resize(cnf + 200);
  for (auto &c : bigger.conference) c.parties = 8;
  pbx->set_config(bigger);
  const std::uint64_t mark = pbx->next_seq();
  AskReinitialisation(0x4712);
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == VTSP_SERVICE; }, 30000));
  // Three attempts read the larger count; none takes it.
  EXPECT_EQ(pbx->wait_for_count(pbx::is_query('D', 3), 3, std::chrono::milliseconds(120000), mark).size(), 3u);
  // Read between two attempts: an attempt writes the counts it reads, and
  // puts them back, under the restart thread's mutex.
  HANDLE attempts = CreateMutexA(NULL, FALSE, VTSP_RST_MUTEX);
  ASSERT_NE(attempts, nullptr);
  ASSERT_EQ(WaitForSingleObject(attempts, 120000), WAIT_OBJECT_0);
  const DWORD between = b->cnf_portnum;
  ReleaseMutex(attempts);
  CloseHandle(attempts);
  EXPECT_EQ(between, cnf);
  EXPECT_EQ(b->PnPthread_state, (DWORD)VTSP_SERVICE);
  pbx->set_config(before);
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == 4; }, 120000));
  EXPECT_EQ(G_tsp_TSPState, 2u);
  EXPECT_EQ(b->cnf_portnum, cnf);
  std::ifstream in(root + "/install/Log/Tsp.Log", std::ios::binary);
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("cnf_portnum"), std::string::npos);

  ASSERT_EQ(h->shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before);
  EXPECT_TRUE(ThreadsBack());
}

// Shutdown while the restart thread re-queries the PBX after a link loss:
// the restart thread finishes with the tables (it tells the open line that
// it is back) before the request thread frees them.
TEST_F(RestartE2E, ShutdownDuringTheReQueryWaitsForTheRestartThread) {
  StartRunning();
  VTSP_BASTBL *b = G_tsp_bastblp;
  ASSERT_EQ(h->open_line(0), 0);
  ASSERT_EQ(h->set_status_messages(0, LINEDEVSTATE_OUTOFSERVICE | LINEDEVSTATE_INSERVICE, 0), 0);
  const std::uint64_t events = h->events().empty() ? 0 : h->events().back().seq;
  // The conference count of the re-query comes late.
  pbx->script('D', 3, pbx::Reply::success().after(std::chrono::milliseconds(3000)));
  const std::uint64_t mark = pbx->next_seq();
  pbx->drop_connections();
  ASSERT_TRUE(pbx->wait_for(pbx::is_query('D', 3), std::chrono::milliseconds(60000), mark).has_value());
  ASSERT_EQ(b->PnPthread_state, (DWORD)VTSP_SERVICE);

  ASSERT_EQ(h->shutdown(), 0);
  auto ins = h->wait_for(
      [](const host::Event &e) {
        return e.kind == host::EventKind::LineEvent && e.msg == LINE_LINEDEVSTATE &&
               e.param1 == LINEDEVSTATE_INSERVICE && e.htLine == host::line_handle(0);
      },
      0, events);
  EXPECT_TRUE(ins.has_value()) << "the tables were freed under the restart thread";
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_TRUE(ThreadsBack());
}

// A second instance comes while the provider waits for the PBX; the table
// build after the reconnection keeps both counted.
TEST_F(RestartE2E, InstancesCountedWhileThePbxWasAwayOutliveTheBuild) {
  ASSERT_TRUE(pbx->refuse_connections());
  ASSERT_EQ(h->enum_devices(), 0);
  ASSERT_EQ(h->init(), 0);
  ASSERT_NE(G_tsp_bastblp, nullptr);
  ASSERT_TRUE(WaitFor([] { return G_tsp_TSPState == 5; }, 20000));
  ASSERT_EQ(h->enum_devices(), 0);
  ASSERT_EQ(h->init(), 0);
  EXPECT_EQ(G_tsp_bastblp->init_num, 2u);

  ASSERT_TRUE(pbx->accept_connections());
  ASSERT_TRUE(WaitFor([] { return G_tsp_bastblp->PnPthread_state == 4; }, 120000));
  EXPECT_EQ(G_tsp_TSPState, 2u);
  EXPECT_EQ(G_tsp_bastblp->init_num, 2u);

  ASSERT_EQ(h->shutdown(), 0);
  ASSERT_NE(G_tsp_bastblp, nullptr) << "the first shutdown tore the provider down under the other instance";
  EXPECT_EQ(G_tsp_bastblp->reqthread_state, 2u);
  ASSERT_EQ(h->shutdown(), 0);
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
  pbx->script('D', 6, pbx::Reply::with_frames({pbx::Bytes{'d', 6}}));
  const std::uint64_t mark = pbx->next_seq();
  AskReinitialisation(0x4711);
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == VTSP_SERVICE; }, 30000));
  EXPECT_EQ(pbx->wait_for_count(pbx::is_query('D', 6), 11, std::chrono::milliseconds(180000), mark).size(), 11u);
  pbx->clear_scripts();
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == 4; }, 120000));
  EXPECT_EQ(G_tsp_TSPState, 2u);
  EXPECT_EQ(b->system_state, (DWORD)VTSP_SYS_RUNNING);
  EXPECT_EQ(plat_SocketCount(), sockets);
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threads; }, 60000)) << ThreadCount() << " " << threads;

  ASSERT_EQ(h->shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before);
  EXPECT_TRUE(ThreadsBack());
}

}  // namespace
