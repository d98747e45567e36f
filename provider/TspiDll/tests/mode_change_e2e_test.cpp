// The bridge-mode switch of a first-party provider while it runs, end to
// end: the provider loaded by the TAPI host, the real driver, the PBX
// stand-in. The switch is made to fail at each step that can fail; after
// each the provider is either back in its old mode with both its threads
// running and answering, or says it is not running with its threads ended.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "../../Common/tests/e2e_fixture.h"
#include "plat/platform.h"
#include "vtsp_bastbl.h"
#include "vtsp_core.h"
#include "vtsp_dlgcfg.h"
#include "vtsp_driver.h"
#include "vtsp_link.h"
#include "vtsp_lock.h"
#include "vtsp_tables.h"

// Faults the tests switch on, in the provider's own start of its threads
// and in its locks (these definitions stand before the library's; they pass
// every other call on to it).
namespace {

std::atomic<int> G_failThreadStarts{0};
std::atomic<bool> G_failOwnLineLock{false};
char G_ownLinePort[8] = "";

template <typename F> F Next(F self) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(self), &info) == 0 || info.dli_sname == nullptr) return nullptr;
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, info.dli_sname));
}

} // namespace

int com_ThreadStart() {
  static auto real = Next(&com_ThreadStart);
  if (G_failThreadStarts > 0) {
    G_failThreadStarts--;
    // As when the timer thread cannot be made.
    G_tsp_bastblp->evtthread_state = VTSP_THREAD_START;
    G_tsp_bastblp->timthread_state = VTSP_THREAD_START;
    return -1;
  }
  return real();
}

int com_ShiteiSemLock(const char *name, const char *port, DWORD ms, VTSP_ERRCODE *code, DWORD *detail) {
  static auto real = Next(&com_ShiteiSemLock);
  if (G_failOwnLineLock && strcmp(name, VTSP_LOCK_LINE) == 0 && port != nullptr && strcmp(port, G_ownLinePort) == 0) {
    G_failOwnLineLock = false;
    *code = 0x0302;
    *detail = 0;
    return -1;
  }
  return real(name, port, ms, code, detail);
}

namespace {

using namespace std::chrono_literals;

int ThreadCount() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

template <typename F> bool WaitFor(F cond, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    Sleep(20);
  }
  return true;
}

// Counts are waited for, not read once: a thread whose handle is signalled
// may still be leaving the process for a moment, and the receive thread
// closes the event it opened to wake a waiter only after waking it.
bool ThreadCountBecomes(int want) {
  return WaitFor([want] { return ThreadCount() == want; }, 10000);
}

bool HandleCountBecomes(DWORD want) {
  return WaitFor([want] { return plat_HandleCount() == want; }, 10000);
}

// The count to come back to, taken once it has held still for a while: just
// after the start the receive thread may still hold the event it opened to
// wake the last answer's waiter, and a count taken then is one too high.
DWORD SettledHandleCount() {
  DWORD last = plat_HandleCount();
  int same = 0;
  for (int n = 0; n < 1000 && same < 10; n++) {
    Sleep(10);
    DWORD now = plat_HandleCount();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

constexpr DWORD kOwn = 2; // the own extension is E003, not the first row

class ModeChangeE2E : public tsp_e2e::ProviderE2E {
 protected:
  pbx::Config &cfg = config;
  DWORD handles_loaded = 0, handles_running = 0;
  int threads_running = 0;

  ModeChangeE2E() {
    settings.op_mode = 1;
    settings.socktimer = 2;
    settings.dword_values["BrigeMode"] = 1;
    after_settings = [this] {
      HKEY key = nullptr;
      EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, VTSP_REG_1STPARTY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr),
                ERROR_SUCCESS);
      const std::string &number = cfg.extensions[kOwn].number;
      RegSetValueExA(key, "MyExtNumber", 0, REG_SZ, (const BYTE *)number.c_str(), (DWORD)number.size() + 1);
      RegCloseKey(key);
    };
    initialise = false;  // the handles of the loaded provider are counted first
  }

  void SetUp() override {
    G_failThreadStarts = 0;
    G_failOwnLineLock = false;
    Start();
    handles_loaded = plat_HandleCount();
    ASSERT_EQ(H().enum_devices(), 0);
    ASSERT_EQ(H().init(), 0) << TspLog();
    ASSERT_TRUE(WaitFor([] { return G_tsp_TSPState == 2; }, 30000));
    ASSERT_EQ(G_tsp_1stMyExtIndex, kOwn);
    snprintf(G_ownLinePort, sizeof(G_ownLinePort), "%.4s", Own().port);
    handles_running = SettledHandleCount() - (G_tsp_stkevth != nullptr ? 1 : 0);
    threads_running = ThreadCount();
  }

  void TearDown() override {
    G_failThreadStarts = 0;
    G_failOwnLineLock = false;
    if (HasFailure()) std::cerr << "Tsp.Log:\n" << TspLog() << "\n";
    for (int n = 0; G_tsp_bastblp != nullptr && n < 4; n++) H().shutdown();
    ProviderE2E::TearDown();
  }

  pbx::StandIn &Pbx() { return P(); }
  VTSP_BASTBL &B() { return *G_tsp_bastblp; }
  VTSP_EXTTBL &Own() { return G_tsp_exttblp[kOwn]; }

  std::string TspLog() {
    std::ifstream in(run->root() + "/install/Log/Tsp.Log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Two requests to the PBX one after the other: the second goes out only
  // once the receive thread has taken the first one's answer and freed the
  // PBX for the next request.
  bool RequestsAreAnswered() {
    std::uint64_t from = Pbx().next_seq();
    const char list[1][VTSP_MONITORPHONE_SIZE] = {"E001"};
    std::thread a([&] { dll_SendMonitorExt(1, list, 0xFFF1); });
    std::thread b([&] { dll_SendMonitorExt(1, list, 0xFFF2); });
    size_t n = Pbx().wait_for_count(pbx::is_query('R', 0x2E), 2, 15s, from).size();
    a.join();
    b.join();
    return n == 2;
  }

  // The running provider's handles: those after its start, and the region
  // of the events stocked during the last status snapshot while it is kept.
  DWORD RunningHandles() { return handles_running + (G_tsp_stkevth != nullptr ? 1 : 0); }

  // Back in the old mode, both threads running, released and answering,
  // nothing left behind.
  void ExpectRunningInOldMode() {
    EXPECT_EQ(B().brigeMode, 1u);
    EXPECT_EQ(B().socktimer, 2u);
    EXPECT_EQ(G_tsp_TSPState, 2u);
    EXPECT_EQ(B().system_state, (DWORD)VTSP_SYS_RUNNING);
    EXPECT_EQ(B().evtthread_state, (DWORD)VTSP_THREAD_RUN);
    EXPECT_EQ(B().timthread_state, (DWORD)VTSP_THREAD_RUN);
    EXPECT_TRUE(RequestsAreAnswered());
    EXPECT_TRUE(HandleCountBecomes(RunningHandles())) << plat_HandleCount() << " handles, not " << RunningHandles();
    EXPECT_TRUE(ThreadCountBecomes(threads_running)) << ThreadCount() << " threads, not " << threads_running;
  }

  // The own line open with its state messages; the call it carries (see
  // ModeChangeWithCallE2E) announced to TAPI.
  HTAPICALL OpenWithACall() {
    std::uint64_t from = H().log().last_seq();
    EXPECT_EQ(H().open_line(0), 0);
    EXPECT_EQ(H().set_status_messages(0, LINEDEVSTATE_OUTOFSERVICE | LINEDEVSTATE_INSERVICE, 0), 0);
    auto known = H().wait_for(host::line_message(LINE_NEWCALL, 0), 10000, from);
    EXPECT_TRUE(known.has_value()) << TspLog();
    return known.has_value() ? known->htCall : nullptr;
  }

  static host::EventPredicate DevState(DWORD state) {
    return [state](const host::Event &e) {
      return e.kind == host::EventKind::LineEvent && e.msg == LINE_LINEDEVSTATE && e.param1 == state &&
             e.htLine == host::line_handle(0);
    };
  }

  // After a failed switch the line that heard it was out of service hears it
  // is in service again. A call the switch told idle comes back from the
  // old mode's status as a new call in its state; one the switch never
  // reached was never told idle.
  void ExpectLineBackWithItsCall(std::uint64_t from, HTAPICALL call, bool cleared) {
    auto oos = H().wait_for(DevState(LINEDEVSTATE_OUTOFSERVICE), 0, from);
    ASSERT_TRUE(oos.has_value());
    EXPECT_TRUE(H().wait_for(DevState(LINEDEVSTATE_INSERVICE), 10000, oos->seq).has_value())
        << "the line is left out of service";
    auto idle = H().wait_for(host::call_state(0, LINECALLSTATE_IDLE, call), 0, from);
    EXPECT_EQ(idle.has_value(), cleared);
    if (!cleared) return;
    auto again = H().wait_for(host::line_message(LINE_NEWCALL, 0), 10000, idle->seq);
    ASSERT_TRUE(again.has_value()) << "TAPI does not learn of the call that is there";
    auto connected = H().wait_for(host::call_state(0, LINECALLSTATE_CONNECTED, again->htCall), 10000, again->seq);
    EXPECT_TRUE(connected.has_value());
    size_t announced = 0;
    for (const host::Event &ev : H().log().snapshot(idle->seq))
      if (ev.msg == LINE_NEWCALL) announced++;
    EXPECT_EQ(announced, 1u) << "the one call is announced more than once";
    CloseIdleCalls(from);
  }

  // TAPI closes the calls it was told went idle (their entries and areas go).
  void CloseIdleCalls(std::uint64_t from) {
    for (const host::Event &e : H().log().snapshot(from))
      if (e.msg == LINE_CALLSTATE && e.param1 == LINECALLSTATE_IDLE) {
        EXPECT_EQ(H().close_call(e.htCall), 0);
      }
  }

  void ShutDownCompletely() {
    for (int n = 0; G_tsp_bastblp != nullptr && n < 4; n++) H().shutdown();
    EXPECT_EQ(G_tsp_bastblp, nullptr);
    EXPECT_TRUE(HandleCountBecomes(handles_loaded)) << plat_HandleCount() << " handles, not " << handles_loaded;
  }
};

// The own extension talks with a trunk from the start.
class ModeChangeWithCallE2E : public ModeChangeE2E {
 protected:
  ModeChangeWithCallE2E() {
    cfg.extensions[kOwn].status.status = 6;
    cfg.extensions[kOwn].status.active_key = 0;
    cfg.extensions[kOwn].status.active_port = pbx::make_port(pbx::PortKind::Trunk, 1);
    cfg.trunks[0].status.status = 6;
    cfg.trunks[0].status.port_a = cfg.extension_port(kOwn);
  }
};

TEST_F(ModeChangeE2E, SwitchGoesThroughAndTheProviderAnswers) {
  ASSERT_EQ(H().open_line(0), 0);
  ASSERT_EQ(H().set_status_messages(0, LINEDEVSTATE_CAPSCHANGE, 0), 0);
  std::uint64_t events = H().log().last_seq();
  EXPECT_EQ(dll_TSPOpeModeChange(0), 0) << TspLog();
  EXPECT_EQ(B().brigeMode, 0u);
  EXPECT_EQ(B().socktimer, 2u);
  EXPECT_EQ(B().evtthread_state, (DWORD)VTSP_THREAD_RUN);
  EXPECT_EQ(B().timthread_state, (DWORD)VTSP_THREAD_RUN);
  EXPECT_TRUE(RequestsAreAnswered());
  EXPECT_TRUE(H().log().wait_for(
      [](const host::Event &e) { return e.msg == LINE_LINEDEVSTATE && e.param1 == LINEDEVSTATE_CAPSCHANGE; }, 5000,
      events));
  EXPECT_TRUE(HandleCountBecomes(RunningHandles())) << plat_HandleCount() << " handles, not " << RunningHandles();
  EXPECT_TRUE(ThreadCountBecomes(threads_running)) << ThreadCount() << " threads, not " << threads_running;
  ASSERT_EQ(H().close_line(0), 0);
  ShutDownCompletely();
}

// Each step that can fail, in turn.
TEST_F(ModeChangeWithCallE2E, OwnLineLockRefusedLeavesTheOldModeRunning) {
  HTAPICALL call = OpenWithACall();
  std::uint64_t from = H().log().last_seq();
  G_failOwnLineLock = true;
  EXPECT_EQ(dll_TSPOpeModeChange(0), -1);
  EXPECT_FALSE(G_failOwnLineLock);
  ExpectLineBackWithItsCall(from, call, false);
  ExpectRunningInOldMode();
  ShutDownCompletely();
}

TEST_F(ModeChangeWithCallE2E, FailedStatusSnapshotLeavesTheOldModeRunning) {
  // The own extension's long status answer, cut short.
  HTAPICALL call = OpenWithACall();
  std::uint64_t from = H().log().last_seq();
  Pbx().script('S', 0, pbx::Reply::with_frames({{'s', 0, (BYTE)(kOwn + 1), 0x00, 6}}).times(1));
  EXPECT_EQ(dll_TSPOpeModeChange(0), -1);
  EXPECT_NE(TspLog().find("req_dtspGetPortStatus_Pbx"), std::string::npos);
  ExpectLineBackWithItsCall(from, call, true);
  ExpectRunningInOldMode();
  ShutDownCompletely();
}

TEST_F(ModeChangeWithCallE2E, ThreadsThatStartOnlyTheSecondTimeLeaveTheOldModeRunning) {
  HTAPICALL call = OpenWithACall();
  std::uint64_t from = H().log().last_seq();
  G_failThreadStarts = 1;
  EXPECT_EQ(dll_TSPOpeModeChange(0), -1);
  EXPECT_EQ(G_failThreadStarts, 0);
  ExpectLineBackWithItsCall(from, call, true);
  ExpectRunningInOldMode();
  // And a retry of the switch goes through.
  from = H().log().last_seq();
  EXPECT_EQ(dll_TSPOpeModeChange(0), 0) << TspLog();
  ASSERT_TRUE(H().wait_for(host::line_message(LINE_NEWCALL, 0), 10000, from).has_value());
  CloseIdleCalls(from);
  EXPECT_EQ(B().brigeMode, 0u);
  EXPECT_TRUE(RequestsAreAnswered());
  EXPECT_TRUE(HandleCountBecomes(RunningHandles())) << plat_HandleCount() << " handles, not " << RunningHandles();
  ShutDownCompletely();
}

TEST_F(ModeChangeE2E, ThreadsThatCannotStartLeaveTheProviderNotRunning) {
  G_failThreadStarts = 2;
  EXPECT_EQ(dll_TSPOpeModeChange(0), -1);
  EXPECT_EQ(G_failThreadStarts, 0);
  EXPECT_EQ(G_tsp_TSPState, 4u);
  EXPECT_NE(B().evtthread_state, (DWORD)VTSP_THREAD_RUN);
  EXPECT_NE(B().timthread_state, (DWORD)VTSP_THREAD_RUN);
  // The timer and receive threads have ended, and their handles are closed.
  EXPECT_TRUE(ThreadCountBecomes(threads_running - 2)) << ThreadCount() << " threads, not " << threads_running - 2;
  EXPECT_TRUE(HandleCountBecomes(RunningHandles() - 2))
      << plat_HandleCount() << " handles, not " << RunningHandles() - 2;
  // Nothing is taken that no thread would ever answer.
  EXPECT_EQ(H().open_line(0), LINEERR_OPERATIONFAILED);
  // As after a lost link: TAPI is told to initialise the provider again.
  EXPECT_EQ(H().shutdown(), LINEERR_REINIT);
  ShutDownCompletely();
}

TEST_F(ModeChangeWithCallE2E, FailedCountQueryLeavesTheOldModeRunning) {
  HTAPICALL call = OpenWithACall();
  std::uint64_t from = H().log().last_seq();
  Pbx().script('D', 0, pbx::Reply::with_frames({{'d', 0, 4}}).times(1));
  EXPECT_EQ(dll_TSPOpeModeChange(0), -1);
  ExpectLineBackWithItsCall(from, call, true);
  ExpectRunningInOldMode();
  ShutDownCompletely();
}

// A PBX that now reports more extensions than the tables hold: the switch
// is made, the count is reported and not taken.
TEST_F(ModeChangeE2E, LargerExtensionCountIsNotTaken) {
  pbx::Config more = cfg;
  more.extensions.push_back(cfg.extensions.back());
  more.extensions.back().number = "299";
  Pbx().set_config(more);
  DWORD ext = B().ext_portnum;
  EXPECT_EQ(dll_TSPOpeModeChange(0), 0) << TspLog();
  EXPECT_EQ(B().ext_portnum, ext);
  EXPECT_NE(TspLog().find("above the tables"), std::string::npos);
  EXPECT_TRUE(RequestsAreAnswered());
  ShutDownCompletely();
}

// A request TAPI sends while the switch talks to the PBX itself: the switch
// goes through, the request goes out once it is done and is answered, and
// the requests after it go out and are answered too.
TEST_F(ModeChangeE2E, ARequestSentDuringTheSwitchGoesOutAfterIt) {
  // The own status comes late: the switch waits for it.
  Pbx().script('S', 0, pbx::Reply::success().after(1500ms).times(1));
  std::uint64_t from = Pbx().next_seq();
  std::atomic<int> rc{99};
  std::thread change([&] { rc = dll_TSPOpeModeChange(0); });
  ASSERT_TRUE(Pbx().wait_for(pbx::is_query('S', 0), 10s, from).has_value());
  const char list[1][VTSP_MONITORPHONE_SIZE] = {"E001"};
  std::thread during([&] { dll_SendMonitorExt(1, list, 0xFFE1); });
  change.join();
  during.join();
  EXPECT_EQ(rc, 0) << TspLog();
  EXPECT_TRUE(Pbx().wait_for(pbx::is_query('R', 0x2E), 10s, from).has_value());
  EXPECT_TRUE(WaitFor([&] { return B().tspRequestID == VTSP_REQID_NONE; }, 10000))
      << "an exchange is left waiting for an answer the switch took";
  EXPECT_TRUE(RequestsAreAnswered()) << TspLog();
  ShutDownCompletely();
}

// The own line's calls are cleared under its "LINE" lock: while another
// thread holds it, the switch waits there and has neither cleared the calls
// nor gone on to the status snapshot.
TEST_F(ModeChangeE2E, OwnCallsAreClearedUnderTheLineLock) {
  ASSERT_EQ(H().open_line(0), 0);
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  // The replay of new calls that the open asked for takes the line's lock
  // on the receive thread: it is done before the test holds the lock.
  ASSERT_TRUE(WaitFor(
      [&] {
        com_ShiteiSemLock(VTSP_LOCK_LINE, Own().port, INFINITE, &code, &detail);
        DWORD pending = Own().newcall_state;
        com_ShiteiSemUnLock(VTSP_LOCK_LINE, Own().port, &code, &detail);
        return pending == 0;
      },
      10000));
  ASSERT_EQ(com_ShiteiSemLock(VTSP_LOCK_LINE, Own().port, INFINITE, &code, &detail), 0);
  VTSP_CALLTBLENTRY &call = Own().call.calltblp->entry[5];
  call.hdCall = (1u << 29) | (kOwn << 20) | (1u << 10) | 5;
  call.htCall = 0x7705;
  call.dwCallStates = LINECALLSTATE_CONNECTED;
  H().note_call((HTAPICALL)(ULONG_PTR)0x7705, (HDRVCALL)(ULONG_PTR)call.hdCall, 0);
  std::uint64_t from = Pbx().next_seq();
  std::atomic<int> rc{99};
  std::thread change([&] { rc = dll_TSPOpeModeChange(0); });
  EXPECT_TRUE(WaitFor([&] { return B().evtthread_state == VTSP_THREAD_END; }, 10000));
  EXPECT_FALSE(Pbx().wait_for(pbx::is_query('S'), 1500ms, from).has_value());
  EXPECT_EQ(call.dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
  EXPECT_EQ(rc, 99);
  com_ShiteiSemUnLock(VTSP_LOCK_LINE, Own().port, &code, &detail);
  change.join();
  EXPECT_EQ(rc, 0) << TspLog();
  EXPECT_EQ(call.dwCallStates, (DWORD)LINECALLSTATE_IDLE);
  bool idle = false;
  for (const host::Event &e : H().events())
    if (e.msg == LINE_CALLSTATE && (ULONG_PTR)e.htCall == 0x7705 && e.param1 == LINECALLSTATE_IDLE) idle = true;
  EXPECT_TRUE(idle);
  ASSERT_EQ(H().close_line(0), 0);
  ShutDownCompletely();
}

} // namespace
