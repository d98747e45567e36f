// Start-up and teardown of the provider core with stand-in service threads
// (the real timer and receive threads come with their own components).
#include "common1_fixture.h"

#include "vtsp_core.h"
#include "vtsp_link.h"
#include "vtsp_socket.h"

#include <atomic>

namespace {

// How the stand-in receive thread behaves.
std::atomic<int> G_rcv_mode{0}; // 0 normal, 1 ends before it runs

} // namespace

DWORD WINAPI Vtsp_Tim(LPVOID) {
  G_tsp_bastblp->timthread_state = VTSP_THREAD_RUN;
  WaitForSingleObject(G_tsp_tspende, INFINITE);
  G_tsp_bastblp->timthread_state = VTSP_THREAD_END;
  return 0;
}

DWORD WINAPI Vtsp_Rcv(LPVOID) {
  if (G_rcv_mode == 1) return 1;
  G_tsp_bastblp->evtthread_state = VTSP_THREAD_RUN;
  HANDLE ends[2] = {G_tsp_tspende, G_tsp_rcvstopreqe};
  WaitForMultipleObjects(2, ends, FALSE, INFINITE);
  G_tsp_bastblp->evtthread_state = VTSP_THREAD_END;
  return 0;
}

namespace {

class CoreTest : public c1test::CommonTest {
protected:
  DWORD handles_before = 0;
  DWORD sockets_before = 0;
  VTSP_INITARG arg = {};

  void SetUp() override {
    CommonTest::SetUp();
    G_rcv_mode = 0;
    WSADATA wsa;
    WSAStartup(MAKEWORD(1, 1), &wsa);
    handles_before = plat_HandleCount();
    sockets_before = plat_SocketCount();
    arg.dwPermanentProviderID = 7;
    arg.dwNumLines = 3;
    arg.dwNumPhones = 1;
  }
  void TearDown() override {
    if (G_tsp_bastblp != nullptr) com_k7qxEndProc1();
    CommonTest::TearDown();
  }
  std::string RegText(const char *name) {
    std::string bytes;
    DWORD type = 0;
    if (!c1test::GetRaw(VTSP_REG_COMMON, name, &bytes, &type)) return "<none>";
    return bytes;
  }
};

} // namespace

TEST_F(CoreTest, StartsWithoutAPbxAndTearsDownCompletely) {
  SeedRequired(0);
  c1test::SetSz(VTSP_REG_COMMON, "myipaddress", "192.0.2.1");
  ASSERT_EQ(com_TSPInitialize(&arg), 0);
  VTSP_BASTBL *b = G_tsp_bastblp;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->system_state, (DWORD)VTSP_SYS_STARTING);
  EXPECT_EQ(b->reqthread_state, (DWORD)VTSP_THREAD_START);
  EXPECT_EQ(b->timthread_state, (DWORD)VTSP_THREAD_RUN);
  EXPECT_EQ(b->evtthread_state, (DWORD)VTSP_THREAD_RUN);
  EXPECT_EQ(b->dwPermanentProviderID, 7u);
  EXPECT_EQ(b->dwNumLines, 3u);
  // No driver: start-up goes on without a link socket, and says why.
  EXPECT_EQ(b->pbx_sock, INVALID_SOCKET);
  EXPECT_NE(TspLog().find("com_SocketSetPBX()==>com_k7qxDriverInit"), std::string::npos);
  // Third-party mode: the request socket is on 127.0.0.1 whatever the setting says.
  EXPECT_STREQ(b->myipaddress, "127.0.0.1");
  ASSERT_NE(b->req_sock, INVALID_SOCKET);
  std::string port = std::to_string(b->req_dohoport);
  EXPECT_EQ(RegText("reqdohojuportno"), port + std::string(1, '\0'));

  EXPECT_EQ(com_k7qxEndProc1(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(com_k7qxEndProc1(), -1); // twice: nothing left
  EXPECT_EQ(plat_HandleCount(), handles_before);
  EXPECT_EQ(plat_SocketCount(), sockets_before);
}

TEST_F(CoreTest, UnresolvableOwnAddressInFirstPartyModeFails) {
  SeedRequired(1);
  c1test::SetSz(VTSP_REG_COMMON, "myipaddress", "no-such-host.invalid");
  EXPECT_EQ(com_TSPInitialize(&arg), -1);
  std::string bytes;
  DWORD type = 0;
  ASSERT_TRUE(c1test::GetRaw(VTSP_REG_COMMON, "ConnectionState", &bytes, &type));
  ASSERT_EQ(bytes.size(), 4u);
  EXPECT_EQ(bytes[0], 8);
  // The caller removes what start-up left: the base table only. A core that
  // never got its sockets was never whole, and its teardown says so.
  EXPECT_NE(G_tsp_bastblp, nullptr);
  EXPECT_EQ(com_k7qxEndProc1(), -1);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles_before);
  EXPECT_EQ(plat_SocketCount(), sockets_before);
}

TEST_F(CoreTest, AStartUpThatFailedAtTheEventsIsRemovedAndReportedAsFailed) {
  SeedRequired(0);
  // A mutex holding an event's name makes the events step fail.
  HANDLE blocker = CreateMutexA(NULL, FALSE, (std::string(VTSP_EVENT_PREFIX) + "TIMEOUT").c_str());
  ASSERT_NE(blocker, nullptr);
  EXPECT_EQ(com_TSPInitialize(&arg), -1);
  ASSERT_NE(G_tsp_bastblp, nullptr);  // start-up leaves the base table to its caller
  EXPECT_EQ(G_tsp_bastblp->pbx_sock, INVALID_SOCKET);
  EXPECT_EQ(G_tsp_bastblp->req_sock, INVALID_SOCKET);
  EXPECT_EQ(com_k7qxEndProc1(), -1);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  CloseHandle(blocker);
  EXPECT_EQ(plat_HandleCount(), handles_before);
  EXPECT_EQ(plat_SocketCount(), sockets_before);
}

TEST_F(CoreTest, AReceiveThreadThatNeverRunsUndoesTheStart) {
  SeedRequired(0);
  G_rcv_mode = 1;
  EXPECT_EQ(com_TSPInitialize(&arg), -1);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
  EXPECT_EQ(com_k7qxEndProc1(), -1);
  // Timer thread ended, locks, events, both sockets and the base table gone.
  EXPECT_EQ(plat_HandleCount(), handles_before);
  EXPECT_EQ(plat_SocketCount(), sockets_before);
}

TEST_F(CoreTest, StopOfTheReceiveSideLeavesTheCore) {
  SeedRequired(0);
  arg.dwNumPhones = 0; // no tables were built, so no per-port locks exist
  ASSERT_EQ(com_TSPInitialize(&arg), 0);
  EXPECT_EQ(com_k7qxEndProc2(), 0);
  EXPECT_EQ(G_tsp_bastblp->reqthread_state, (DWORD)VTSP_THREAD_STOP);
  EXPECT_EQ(G_tsp_bastblp->evtthread_state, (DWORD)VTSP_THREAD_END);
  EXPECT_EQ(G_tsp_bastblp->timthread_state, (DWORD)VTSP_THREAD_RUN);
  EXPECT_EQ(com_k7qxEndProc1(), 0);
  EXPECT_EQ(plat_HandleCount(), handles_before);
}

TEST(CoreHelpers, PbxVersionNumber) {
  struct Case {
    const char *text;
    DWORD number;
  } cases[] = {{"6.05", 605}, {"2.05", 205}, {"6.5", 0}, {"10.01", 0}, {"", 0}, {" .00", 0}};
  for (const auto &c : cases) {
    DWORD n = 1;
    EXPECT_EQ(com_k7qxChangePbxVersion(c.text, &n), 0);
    EXPECT_EQ(n, c.number) << c.text;
  }
}

TEST_F(CoreTest, FirstPartyAnswerCheck) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_dtspMakeEvents(&c, &d), 0);
  BYTE answer[32] = {0x02, 0, 0, 0, 0, 0, 0, 'p', 0};
  EXPECT_EQ(com_k7qx1stRcvDenbun_ErrChk(answer), 0);
  BYTE timeout[32] = {0x02, 0, 0, 0, 0, '-', '-', 'e', 'T', 'O'};
  EXPECT_EQ(com_k7qx1stRcvDenbun_ErrChk(timeout), -1);
  SetEvent(G_tsp_DOWN);
  EXPECT_EQ(com_k7qx1stRcvDenbun_ErrChk(answer), -1);
  EXPECT_EQ(com_k7qx1stRcvDenbun_ErrChk(answer), 0); // the look consumed it
}

// The timer and receive threads cannot be started again (the start of a
// restart attempt or of a switch of the operation mode): neither runs
// afterwards, and their states say so, or a restart would wait for the end
// of a thread that does not exist. The next start goes through.
struct ThreadStartFault {
  const char *name;
  LPTHREAD_START_ROUTINE fails;  // the thread that cannot be created, or
  int rcv_mode;                  // 1: the receive thread ends before it runs
};

class ThreadStartFaultTest : public CoreTest, public ::testing::WithParamInterface<ThreadStartFault> {
protected:
  void TearDown() override {
    plat_ClearFaults();
    CoreTest::TearDown();
  }
};

TEST_P(ThreadStartFaultTest, AFailedStartLeavesBothThreadsEnded) {
  const ThreadStartFault &f = GetParam();
  SeedRequired(0);
  arg.dwNumPhones = 0;
  ASSERT_EQ(com_TSPInitialize(&arg), 0);
  VTSP_BASTBL *b = G_tsp_bastblp;
  // Both threads end, as before a restart attempt starts them again.
  SetEvent(G_tsp_rcvstopreqe);
  ASSERT_EQ(WaitForSingleObject(b->evtthread_hnd, 10000), WAIT_OBJECT_0);
  SetEvent(G_tsp_tspende);
  ASSERT_EQ(WaitForSingleObject(b->timthread_hnd, 10000), WAIT_OBJECT_0);
  CloseHandle(b->evtthread_hnd);
  CloseHandle(b->timthread_hnd);
  b->evtthread_hnd = nullptr;
  b->timthread_hnd = nullptr;

  if (f.fails != nullptr) plat_FailCalls(PLAT_CALL_CREATETHREAD, 1, 0, plat_Routine(f.fails));
  G_rcv_mode = f.rcv_mode;
  EXPECT_EQ(com_ThreadStart(), -1);
  EXPECT_EQ(b->timthread_state, (DWORD)VTSP_THREAD_END) << "the timer thread is not running";
  EXPECT_EQ(b->evtthread_state, (DWORD)VTSP_THREAD_END) << "the receive thread is not running";
  EXPECT_EQ(b->timthread_hnd, nullptr);
  EXPECT_EQ(b->evtthread_hnd, nullptr);

  plat_ClearFaults();
  G_rcv_mode = 0;
  ASSERT_EQ(com_ThreadStart(), 0);
  EXPECT_EQ(b->timthread_state, (DWORD)VTSP_THREAD_RUN);
  EXPECT_EQ(b->evtthread_state, (DWORD)VTSP_THREAD_RUN);
  EXPECT_EQ(com_k7qxEndProc1(), 0);
  EXPECT_EQ(plat_HandleCount(), handles_before);
}

INSTANTIATE_TEST_SUITE_P(ThreadStart, ThreadStartFaultTest,
                         ::testing::Values(ThreadStartFault{"TimerNotCreated", Vtsp_Tim, 0},
                                           ThreadStartFault{"ReceiveNotCreated", Vtsp_Rcv, 0},
                                           ThreadStartFault{"ReceiveEndsBeforeItRuns", nullptr, 1}),
                         [](const ::testing::TestParamInfo<ThreadStartFault> &i) { return std::string(i.param.name); });
