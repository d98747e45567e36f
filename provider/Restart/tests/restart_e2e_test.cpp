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
#include "vtsp_rst.h"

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
    if (pbx) pbx->stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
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

}  // namespace
