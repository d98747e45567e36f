// The restart thread end to end: the provider loaded by the TAPI host, the
// real driver, the PBX stand-in. A provider started while the PBX refuses
// connections brings its devices in once the PBX is back; a provider that
// loses its link mid-run reconnects and runs again; neither leaves threads
// or handles behind; an open line hears of the loss and of the return.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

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
