// Enumeration, initialisation and shutdown of the provider as the telephony
// service drives them: through the TAPI host, against the real driver and
// the PBX stand-in, each test in its own root folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/host.h"
#include "host/setup.h"
#include "pbx/standin.h"
#include "plat/platform.h"
#include "vtsp_bastbl.h"
#include "vtsp_core.h"
#include "vtsp_dll.h"
#include "vtsp_driver.h"
#include "vtsp_provider.h"

// The receive thread comes with its own component; the tests that need a
// running provider core wait for it.
DWORD WINAPI Vtsp_Rcv(LPVOID arg) __attribute__((weak));

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string RegText(const char *name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, VTSP_REG_COMMON, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
  char buf[256] = "";
  DWORD size = sizeof(buf) - 1;
  LONG rc = RegQueryValueExA(key, name, nullptr, nullptr, (BYTE *)buf, &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? std::string(buf) : "<missing>";
}

DWORD RegDword(const char *name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, VTSP_REG_COMMON, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0xDEAD;
  DWORD v = 0xDEAD, size = sizeof(v);
  RegQueryValueExA(key, name, nullptr, nullptr, (BYTE *)&v, &size);
  RegCloseKey(key);
  return v;
}

// Whether another thread can take the start-up mutex right now.
bool StartMutexFree() {
  bool free = false;
  std::thread t([&] {
    HANDLE m = CreateMutexA(nullptr, FALSE, VTSP_MUTEX_UIWAITTSP);
    DWORD w = WaitForSingleObject(m, 200);
    free = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
    if (free) ReleaseMutex(m);
    CloseHandle(m);
  });
  t.join();
  return free;
}

class ProviderLifecycle : public ::testing::Test {
 protected:
  std::string root, bin;
  std::unique_ptr<pbx::StandIn> pbx;
  std::unique_ptr<host::Host> h;
  host::ProviderSettings settings;
  DWORD handles_before = 0;
  int threads_before = 0;

  void SetUp() override {
    root = host::make_temp_root("tsp-lifecycle");
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(chdir(root.c_str()), 0);
    bin = host::bin_dir();
    std::string err;
    ASSERT_EQ(host::install_driver(bin, &err), 0) << err;
    settings.pbx_port = 1;  // nothing listens there unless a test starts the stand-in
    settings.socktimer = 2;
    settings.text_values["loglevel"] = "0010001";  // error log and internal trace records
    h = std::make_unique<host::Host>();
    ASSERT_TRUE(h->load(bin + "/TLV_TSP.so")) << h->last_error();
    handles_before = plat_HandleCount();
    threads_before = ThreadCount();
  }

  void TearDown() override {
    if (G_tsp_bastblp != nullptr) {
      // Shut down whatever a failed test left running.
      while (G_tsp_bastblp != nullptr && h->shutdown() == 0) {
      }
    }
    // An enumeration without initialisation keeps its hold of the mutex.
    dll_ReleaseStartMutex();
    h->unload();
    h.reset();
    if (pbx) pbx->stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  void StartPbx(pbx::Config config = pbx::small_config()) {
    pbx = std::make_unique<pbx::StandIn>(std::move(config));
    int port = pbx->start();
    ASSERT_GT(port, 0) << pbx->last_error();
    settings.pbx_port = port;
    threads_before = ThreadCount();  // the stand-in's own thread is not the provider's
  }

  // Whether the link ever ran in this process (the driver's proxies watch
  // the PBX socket through the platform's poller thread).
  bool poller_started() { return pbx != nullptr && pbx->accepted_connections() > 0; }

  bool CoreCanRun() { return Vtsp_Rcv != nullptr; }

  void Seed() {
    std::string err;
    ASSERT_EQ(host::seed_registry(settings, &err), 0) << err;
  }

  // Everything the provider made is gone again: handles, threads, window,
  // base table, the driver.
  void ExpectNothingLeft() {
    EXPECT_EQ(G_tsp_bastblp, nullptr);
    EXPECT_EQ(G_tsp_hisDSP, nullptr);
    EXPECT_EQ(G_tsp_hwnd, nullptr);
    EXPECT_EQ(G_tsp_dohosendsock, INVALID_SOCKET);
    EXPECT_EQ(G_tsp_TSPState, 0u);
    EXPECT_EQ(plat_WindowCount(), 0u);
    // The platform's socket poller, once started by the driver, stays for
    // the process; every thread of the provider and the driver is gone.
    // A thread whose end was waited for may still be listed for a moment
    // on a loaded machine: the count is given a bounded time to come down.
    const int most = threads_before + (poller_started() ? 1 : 0);
    for (auto until = Clock::now() + 10s; ThreadCount() > most && Clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    EXPECT_LE(ThreadCount(), most);
    EXPECT_EQ(plat_HandleCount(), handles_before);
  }

  // Runs an entry point that must return; one that hangs ends the program,
  // since nothing can be torn down behind it.
  template <class F>
  LONG Bounded(const char *what, F call) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto result = std::make_shared<std::atomic<LONG>>(0);
    std::thread([call, done, result] {
      *result = call();
      *done = true;
    }).detach();
    auto until = Clock::now() + 120s;
    while (!*done && Clock::now() < until) Sleep(50);
    if (!*done) {
      fprintf(stderr, "%s did not return within the bound\n", what);
      fflush(stderr);
      std::_Exit(1);
    }
    return *result;
  }

  std::string TraceFiles() {
    std::string all;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(root + "/install/TspTrace", ec))
      all += ReadFile(e.path().string());
    return all;
  }
};

// ------------------------------------------------------------ enumeration

TEST_F(ProviderLifecycle, EnumerationGivesTheDeviceCountsOfTheStandIn) {
  StartPbx();  // 4 extensions, 2 trunks, 2 virtual extensions
  Seed();
  ASSERT_EQ(h->enum_devices(), 0);
  EXPECT_EQ(h->num_lines(), 8u);   // extensions, virtual extensions and trunks
  EXPECT_EQ(h->num_phones(), 4u);  // the real extensions
  EXPECT_EQ(RegText("linedevnum"), "8");
  EXPECT_EQ(G_tsp_TSPState, 1u);
  EXPECT_EQ(G_tsp_hisDSP, nullptr);  // the driver is unloaded again
  // The start-up mutex stays held for the initialisation.
  EXPECT_FALSE(StartMutexFree());
  // A second enumeration on the same thread takes it over, not twice.
  ASSERT_EQ(h->enum_devices(), 0);
  EXPECT_EQ(h->shutdown(), 0);  // nothing initialised: nothing to end
  EXPECT_FALSE(StartMutexFree());
}

TEST_F(ProviderLifecycle, FirstPartyEnumerationIsOneLineAndOnePhone) {
  StartPbx();
  settings.op_mode = 1;
  Seed();
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, VTSP_REG_1STPARTY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  const char ext[] = "201";
  RegSetValueExA(key, "MyExtNumber", 0, REG_SZ, (const BYTE *)ext, sizeof(ext));
  RegCloseKey(key);
  ASSERT_EQ(h->enum_devices(), 0);
  EXPECT_EQ(h->num_lines(), 1u);
  EXPECT_EQ(h->num_phones(), 1u);
  EXPECT_EQ(RegText("linedevnum"), "1");
}

TEST_F(ProviderLifecycle, EnumerationWithoutPbxAndWithoutRestartFailsAndGivesTheMutexBack) {
  Seed();
  EXPECT_EQ(h->enum_devices(), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(RegDword("ConnectionState"), (DWORD)VTSP_CONN_COMMERR);
  EXPECT_TRUE(StartMutexFree());
  ExpectNothingLeft();
}

TEST_F(ProviderLifecycle, ARefusedFirstPartyLogInIsKeptAsTheConnectionState) {
  pbx::Config config = pbx::small_config();
  config.extensions[0].login_result = 4;  // already in use
  StartPbx(config);
  settings.op_mode = 1;
  Seed();
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, VTSP_REG_1STPARTY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  const char ext[] = "201";
  RegSetValueExA(key, "MyExtNumber", 0, REG_SZ, (const BYTE *)ext, sizeof(ext));
  RegCloseKey(key);
  EXPECT_EQ(h->enum_devices(), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(RegDword("ConnectionState"), (DWORD)VTSP_CONN_EXTINUSE);
  EXPECT_TRUE(StartMutexFree());
}

// ------------------------------------------------------------ initialisation

TEST_F(ProviderLifecycle, InitWithLinesButNoPbxAndNoRestartFailsCleanly) {
  StartPbx();
  Seed();
  ASSERT_EQ(h->enum_devices(), 0);
  pbx->stop();  // gone before the initialisation
  auto t0 = Clock::now();
  EXPECT_EQ(h->init(), LINEERR_OPERATIONFAILED);
  // Bounded: the start-up never waits for a table build that cannot come.
  EXPECT_LT(Clock::now() - t0, 30s);
  EXPECT_TRUE(StartMutexFree());
  ExpectNothingLeft();
  EXPECT_NE(ReadFile(root + "/install/Log/Tsp.Log").size(), 0u);
}

TEST_F(ProviderLifecycle, WithThePbxTheTablesAreBuiltAndTheShutdownEndsTheRequestThread) {
  if (!CoreCanRun()) GTEST_SKIP() << "no receive thread in this build";
  StartPbx();
  Seed();
  ASSERT_EQ(h->enum_devices(), 0);
  ASSERT_EQ(h->num_lines(), 8u);
  ASSERT_EQ(h->init(), 0);
  ASSERT_NE(G_tsp_bastblp, nullptr);
  EXPECT_EQ(G_tsp_TSPState, 2u);  // set by the request thread once the tables are built
  EXPECT_EQ(G_tsp_bastblp->reqthread_state, (DWORD)VTSP_THREAD_RUN);
  EXPECT_EQ(G_tsp_bastblp->init_num, 1u);
  EXPECT_EQ(dll_Init(), 0);
  EXPECT_TRUE(StartMutexFree());
  // A second instance only counts.
  ASSERT_EQ(h->enum_devices(), 0);
  ASSERT_EQ(h->init(), 0);
  EXPECT_EQ(G_tsp_bastblp->init_num, 2u);
  EXPECT_EQ(h->shutdown(), 0);
  ASSERT_NE(G_tsp_bastblp, nullptr);
  EXPECT_EQ(G_tsp_bastblp->reqthread_state, (DWORD)VTSP_THREAD_RUN);

  auto t0 = Clock::now();
  EXPECT_EQ(h->shutdown(), 0);
  // The request thread took the end record: no 60-second wait.
  EXPECT_LT(Clock::now() - t0, 20s);
  ExpectNothingLeft();
  EXPECT_TRUE(StartMutexFree());
}

// TAPI may enumerate on one of its threads and initialise on another, which
// lives on: the start-up mutex the enumeration took is given back by the
// initialisation all the same, and the shutdown on a third thread takes it.
TEST_F(ProviderLifecycle, EnumerationAndInitOnDifferentThreadsGiveTheMutexBack) {
  if (!CoreCanRun()) GTEST_SKIP() << "no receive thread in this build";
  StartPbx();
  Seed();
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;  // 1 enumerated, 2 initialised, 3 the enumerating thread may end
  LONG enumerated = -1, shut = -1;
  bool shut_here = false;  // where the mutex stayed held, its holder shuts down
  std::thread tapi_a([&] {
    enumerated = h->enum_devices();
    std::unique_lock<std::mutex> g(mu);
    step = 1;
    cv.notify_all();
    cv.wait(g, [&] { return step == 3; });
    if (shut_here) shut = h->shutdown();
  });
  {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return step == 1; });
  }
  ASSERT_EQ(enumerated, 0);
  // A configuration request waits for the start-up meanwhile: its handle
  // keeps the mutex in being while the initialisation gives its own up.
  HANDLE waiting = CreateMutexA(nullptr, FALSE, VTSP_MUTEX_UIWAITTSP);
  ASSERT_NE(waiting, nullptr);
  LONG initialised = -1;
  std::thread([&] { initialised = h->init(); }).join();
  EXPECT_EQ(initialised, 0);
  const bool free = StartMutexFree();
  EXPECT_TRUE(free) << "the enumerating thread still holds the start-up mutex";
  if (free) std::thread([&] { shut = h->shutdown(); }).join();
  {
    std::lock_guard<std::mutex> g(mu);
    shut_here = !free;
    step = 3;
  }
  cv.notify_all();
  tapi_a.join();
  CloseHandle(waiting);
  EXPECT_EQ(shut, 0);
  ExpectNothingLeft();
  EXPECT_TRUE(StartMutexFree());
}

TEST_F(ProviderLifecycle, AStartUpTheRequestThreadReportsFailedTearsDownWithoutRestart) {
  if (!CoreCanRun()) GTEST_SKIP() << "no receive thread in this build";
  StartPbx();
  settings.socktimer = 1;
  Seed();
  ASSERT_EQ(h->enum_devices(), 0);
  pbx->script('D', -1, pbx::Reply::silent());  // the system data never comes
  auto t0 = Clock::now();
  EXPECT_EQ(h->init(), LINEERR_OPERATIONFAILED);
  EXPECT_LT(Clock::now() - t0, 60s);
  ExpectNothingLeft();
  EXPECT_TRUE(StartMutexFree());
}

// The tables are built and "TSPSTROK" given, then the provider's own check
// fails (a third-party PBX without trunks has no trunk table): the teardown
// must end the request thread that waits in its loop for a record that
// nobody sends, and TSPI_providerInit must return.
TEST_F(ProviderLifecycle, AStartUpThatFailsAfterTheTablesWereBuiltReturnsAndTearsDown) {
  if (!CoreCanRun()) GTEST_SKIP() << "no receive thread in this build";
  pbx::Config config = pbx::small_config();
  config.trunks.clear();
  config.trunk_groups.clear();
  for (auto &x : config.extensions) x.keys.clear();
  StartPbx(config);
  settings.restart = 0;
  Seed();
  ASSERT_EQ(h->enum_devices(), 0);
  ASSERT_GT(h->num_lines(), 0u);
  host::Host *host = h.get();
  EXPECT_EQ(Bounded("TSPI_providerInit", [host] { return host->init(); }), LINEERR_OPERATIONFAILED);
  ExpectNothingLeft();
  EXPECT_TRUE(StartMutexFree());
}

// The last shutdown cannot send its end record to a request thread that
// waits in its loop: the teardown still ends the thread and returns.
TEST_F(ProviderLifecycle, AShutdownWhoseEndRecordCannotGoOutEndsARunningRequestThread) {
  if (!CoreCanRun()) GTEST_SKIP() << "no receive thread in this build";
  StartPbx();
  Seed();
  ASSERT_EQ(h->enum_devices(), 0);
  ASSERT_EQ(h->init(), 0);
  ASSERT_EQ(G_tsp_bastblp->reqthread_state, (DWORD)VTSP_THREAD_RUN);
  closesocket(G_tsp_dohosendsock);
  G_tsp_dohosendsock = INVALID_SOCKET;
  host::Host *host = h.get();
  EXPECT_EQ(Bounded("TSPI_providerShutdown", [host] { return host->shutdown(); }), LINEERR_OPERATIONFAILED);
  ExpectNothingLeft();
}

TEST_F(ProviderLifecycle, InitRefusesTspiVersionsOutsideItsRange) {
  settings.restart = 1;
  Seed();
  ASSERT_EQ(h->enum_devices(), 0);
  EXPECT_EQ(h->init(0x00010003), LINEERR_INCOMPATIBLEAPIVERSION);
  EXPECT_EQ(h->init(0x00020002), LINEERR_INCOMPATIBLEAPIVERSION);
  EXPECT_TRUE(StartMutexFree());
  EXPECT_EQ(h->shutdown(0x00010003), LINEERR_INCOMPATIBLEAPIVERSION);
  ExpectNothingLeft();
}

TEST_F(ProviderLifecycle, WithoutPbxAndWithRestartTheProviderStartsWithoutDevicesAndShutsDown) {
  if (!CoreCanRun()) GTEST_SKIP() << "no receive thread in this build";
  settings.restart = 1;
  Seed();
  ASSERT_EQ(h->enum_devices(), 0);
  EXPECT_EQ(h->num_lines(), 0u);
  EXPECT_EQ(h->num_phones(), 0u);
  auto t0 = Clock::now();
  ASSERT_EQ(h->init(0x00010004), 0);
  EXPECT_GE(Clock::now() - t0, 1000ms);  // the common end's wait
  EXPECT_TRUE(StartMutexFree());
  ASSERT_NE(G_tsp_bastblp, nullptr);
  // Devices come later, through the restart thread (state 5 while it
  // reconnects).
  EXPECT_TRUE(G_tsp_TSPState == 1u || G_tsp_TSPState == 5u) << G_tsp_TSPState;
  EXPECT_EQ(G_tsp_bastblp->init_num, 1u);
  for (auto until = Clock::now() + 60s; G_tsp_hwnd == nullptr && Clock::now() < until;) Sleep(20);
  EXPECT_NE(G_tsp_hwnd, nullptr);
  EXPECT_NE(G_tsp_dohosendsock, INVALID_SOCKET);
  EXPECT_GT(ThreadCount(), threads_before);

  EXPECT_EQ(h->shutdown(0x00020001), 0);
  ExpectNothingLeft();
  EXPECT_TRUE(StartMutexFree());
  // Initialisation and shutdown left their identifiers in the trace.
  std::string trace = TraceFiles();
  std::string init_id = std::string("\x10\x02\x01\x00\x02\x10\x03", 7);
  std::string down_id = std::string("\x10\x02\x01\x00\x05\x10\x03", 7);
  size_t i = trace.find(init_id), d = trace.find(down_id);
  EXPECT_NE(i, std::string::npos);
  EXPECT_NE(d, std::string::npos);
  EXPECT_LT(i, d);
}

TEST_F(ProviderLifecycle, NestedInstancesOnlyCountAndOnlyTheLastShutdownTearsDown) {
  if (!CoreCanRun()) GTEST_SKIP() << "no receive thread in this build";
  settings.restart = 1;
  Seed();
  ASSERT_EQ(h->enum_devices(), 0);
  ASSERT_EQ(h->init(), 0);
  ASSERT_EQ(h->enum_devices(), 0);
  ASSERT_EQ(h->init(), 0);
  ASSERT_EQ(h->enum_devices(), 0);
  ASSERT_EQ(h->init(), 0);
  EXPECT_EQ(G_tsp_bastblp->init_num, 3u);
  EXPECT_TRUE(StartMutexFree());

  auto t0 = Clock::now();
  EXPECT_EQ(h->shutdown(), 0);
  EXPECT_LT(Clock::now() - t0, 1000ms);  // a counted shutdown returns at once
  EXPECT_EQ(h->shutdown(), 0);
  ASSERT_NE(G_tsp_bastblp, nullptr);
  EXPECT_EQ(G_tsp_bastblp->down_num, 2u);
  EXPECT_EQ(G_tsp_bastblp->DlltoReq_QueCount, 0u);  // counted shutdowns leave no queue count behind

  EXPECT_EQ(h->shutdown(), 0);
  ExpectNothingLeft();

  // After the last shutdown the next initialisation is a first instance again.
  ASSERT_EQ(h->enum_devices(), 0);
  ASSERT_EQ(h->init(), 0);
  EXPECT_EQ(G_tsp_bastblp->init_num, 1u);
  EXPECT_EQ(h->shutdown(), 0);
  ExpectNothingLeft();
}

TEST_F(ProviderLifecycle, ShutdownWithoutInitEndsWithNothingToDo) {
  Seed();
  EXPECT_EQ(h->shutdown(), 0);
  EXPECT_EQ(h->shutdown(), 0);
  ExpectNothingLeft();
  EXPECT_TRUE(StartMutexFree());
}

// ------------------------------------------------------------ sound forms

TEST_F(ProviderLifecycle, AShutdownThatCannotSendItsEndRecordStillTearsEverythingDown) {
  if (!CoreCanRun()) GTEST_SKIP() << "no receive thread in this build";
  settings.restart = 1;
  Seed();
  ASSERT_EQ(h->enum_devices(), 0);
  ASSERT_EQ(h->init(), 0);
  // A running request thread whose socket has gone: the record cannot go out.
  G_tsp_bastblp->reqthread_state = VTSP_THREAD_RUN;
  closesocket(G_tsp_dohosendsock);
  G_tsp_dohosendsock = INVALID_SOCKET;
  EXPECT_EQ(h->shutdown(), LINEERR_OPERATIONFAILED);
  ExpectNothingLeft();
  EXPECT_NE(ReadFile(root + "/install/Log/Tsp.Log").find("TspiDll"), std::string::npos);
}

TEST_F(ProviderLifecycle, AFullQueueDoesNotKeepTheLastShutdownFromTearingDown) {
  if (!CoreCanRun()) GTEST_SKIP() << "no receive thread in this build";
  settings.restart = 1;
  Seed();
  ASSERT_EQ(h->enum_devices(), 0);
  ASSERT_EQ(h->init(), 0);
  ASSERT_EQ(h->enum_devices(), 0);
  ASSERT_EQ(h->init(), 0);
  G_tsp_bastblp->DlltoReq_QueCount = VTSP_QUEUE_LIMIT;
  // Not the last instance: refused, nothing counted, nothing torn down.
  EXPECT_EQ(h->shutdown(), LINEERR_RESOURCEUNAVAIL);
  ASSERT_NE(G_tsp_bastblp, nullptr);
  EXPECT_EQ(G_tsp_bastblp->down_num, 0u);
  EXPECT_EQ(h->shutdown(), LINEERR_RESOURCEUNAVAIL);
  // The last one reports the refusal but leaves nothing running.
  G_tsp_bastblp->down_num = 1;
  EXPECT_EQ(h->shutdown(), LINEERR_RESOURCEUNAVAIL);
  ExpectNothingLeft();
}

}  // namespace
