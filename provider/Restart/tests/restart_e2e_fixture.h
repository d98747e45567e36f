// The fixture of the restart thread's end-to-end tests: the provider loaded
// by the TAPI host with `restart` 1, the real driver, the PBX stand-in; the
// tests start the provider their own way, and the teardown prints what the
// threads and the error log show when a test failed.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "../../Common/tests/e2e_fixture.h"
#include "plat/platform.h"
#include "vtsp_bastbl.h"
#include "vtsp_dlgcfg.h"
#include "vtsp_driver.h"
#include "vtsp_frames.h"
#include "vtsp_rst.h"

namespace restart_e2e {

using namespace std::chrono_literals;
using tsp_e2e::WaitFor;

inline int ThreadCount() {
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

class RestartE2E : public tsp_e2e::ProviderE2E {
 protected:
  std::string root;
  DWORD handles_before = 0;
  int threads_before = 0;

  RestartE2E() {
    settings.socktimer = 3;
    settings.restart = 1;
    initialise = false;  // each test starts the provider its own way
    // The provider runs in its root folder, as it would in its service.
    after_settings = [this] { EXPECT_EQ(chdir(run->root().c_str()), 0); };
  }

  void SetUp() override {
    threads_before = ThreadCount();  // before the stand-in's own threads
    Start();
    root = run->root();
    handles_before = plat_HandleCount();
    G_rst_RetryWait = 200;
  }
  // With the stand-in stopped, no thread of the provider or the driver is
  // left; the platform's poller of asynchronous sockets, started by the
  // driver's first use and kept for the life of the process, may be.
  bool ThreadsBack() {
    P().stop();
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
    while (G_tsp_bastblp != nullptr && H().shutdown() == 0) {
    }
    ProviderE2E::TearDown();
    G_rst_RetryWait = VTSP_RST_RETRY_MS;
  }

  // Starts the provider against the stand-in and waits until it runs.
  void StartRunning() {
    ASSERT_EQ(H().enum_devices(), 0);
    ASSERT_GT(H().num_lines(), 0u);
    ASSERT_EQ(H().init(), 0);
    ASSERT_NE(G_tsp_bastblp, nullptr);
    ASSERT_TRUE(WaitFor([] { return G_tsp_TSPState == 2; }, 30000));
  }

  // The re-initialisation request, as the entry points send it (TAPI holds
  // it as a request the provider accepted).
  void AskReinitialisation(DWORD requestid) {
    H().note_request(requestid, 0);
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
    P().drop_connections();
    ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == VTSP_SERVICE; }, 30000));
    ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == 4; }, 120000));
    ASSERT_EQ(G_tsp_TSPState, 2u);
  }

  // Two requests whose answers come late: the second goes to the PBX only
  // once the first is answered, and each is completed with its answer.
  void ExpectRequestsOneAtATime() {
    const auto late = std::chrono::milliseconds(700);
    P().script('R', 0x2E, pbx::Reply::success().after(late));
    const std::uint64_t mark = P().next_seq();
    const char list[1][VTSP_MONITORPHONE_SIZE] = {"E001"};
    std::atomic<int> first{99}, second{99};
    std::thread one([&] { first = dll_SendMonitorExt(1, list, 0xFFF1); });
    std::thread two([&] { second = dll_SendMonitorExt(1, list, 0xFFF2); });
    auto sent = P().wait_for_count(pbx::is_query('R', 0x2E), 2, std::chrono::milliseconds(15000), mark);
    one.join();
    two.join();
    P().clear_scripts();
    EXPECT_EQ(first, 0) << "a request was never answered";
    EXPECT_EQ(second, 0) << "a request was never answered";
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_GE(sent[1].at - sent[0].at, late - std::chrono::milliseconds(100))
        << "the second request went out before the first was answered";
    EXPECT_EQ(P().wait_for_count(pbx::is_query('R', 0x2E), 3, std::chrono::milliseconds(0), mark).size(), 2u);
  }

  size_t Count(DWORD msg) {
    size_t n = 0;
    for (const auto &e : H().events())
      if (e.msg == msg) n++;
    return n;
  }

  // The error log so far.
  std::string ErrorLog() {
    std::ifstream in(root + "/install/Log/Tsp.Log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

}  // namespace restart_e2e
