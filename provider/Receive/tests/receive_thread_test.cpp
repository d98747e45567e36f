// The receive thread against the real driver TLV_COMT and the PBX stand-in:
// the test plays the request thread (takes "PBXSDRV", sends) and the timer
// (signals the time-out); the thread matches, dispatches and ends each
// exchange, and survives link loss.
#include "rcv_fixture.h"

#include "pbx/standin.h"
#include "vtsp_driver.h"
#include "vtsp_link.h"
#include "vtsp_socket.h"

using namespace rcvtest;
using namespace std::chrono_literals;

namespace {

constexpr BYTE kFuncDR = 7;     // "DR"
constexpr BYTE kFunc27 = 0x27;  // phone start/end: a request-ID answer

std::string BinDir() {
  if (const char *d = getenv("TLV_BIN_DIR")) return d;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// What the test handlers saw (they run on the receive thread).
struct Calls {
  std::mutex mu;
  std::vector<DWORD> reqids;        // request-ID handler
  std::vector<bool> pbxsdrv_held;   // "PBXSDRV" still taken while it ran
  int timeouts = 0;
};
Calls *G_calls = nullptr;

bool PbxsdrvHeld() {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_PBXSDRV, "", 0, &c, &d) != 0) return true;
  com_ShiteiSemUnLock(VTSP_LOCK_PBXSDRV, "", &c, &d);
  return false;
}

// Request-ID handler: completes the request with the PBX's result.
int ReqHandler(DWORD id) {
  {
    std::lock_guard<std::mutex> g(G_calls->mu);
    G_calls->reqids.push_back(id);
    G_calls->pbxsdrv_held.push_back(PbxsdrvHeld());
  }
  G_tsp_bastblp->lpfnCompletionProc(id, rcv_AnswerResult("PhoneStartEnd", nullptr));
  return 0;
}

// Call-bound handler following the completion rule.
int DropHandler(DWORD flag, DWORD idx, DWORD cl, VTSP_CALLTBL *page) {
  DWORD id = 0;
  LONG result = 0;
  if (rcv_CallReqTake(flag, idx, cl, page, 7, "Drop", nullptr, &id, &result) != 0) return -1;
  G_tsp_bastblp->lpfnCompletionProc(id, result);
  return G_tsp_rcverrcode == 0 ? 0 : -1;
}

// Time-out of a request-ID request: fails it.
int TimeOutHandler() {
  {
    std::lock_guard<std::mutex> g(G_calls->mu);
    G_calls->timeouts++;
  }
  G_tsp_bastblp->lpfnCompletionProc(G_tsp_bastblp->tspRequestID, LINEERR_OPERATIONFAILED);
  rcv_ClearOutstanding();
  return 0;
}

std::vector<std::string> G_eventports;
int EventHandler(DWORD, DWORD, DWORD, VTSP_EVENTPART *ev) {
  std::lock_guard<std::mutex> g(G_calls->mu);
  G_eventports.emplace_back(ev->myport, 4);
  return 0;
}

class RcvThread : public RcvTest {
protected:
  pbx::StandIn pbx{pbx::small_config()};
  Calls calls;
  HANDLE thread = nullptr;

  void SetUp() override {
    RcvTest::SetUp();
    G_calls = &calls;
    std::filesystem::create_directories(plat_SystemDir());
    std::filesystem::create_symlink(BinDir() + "/TLV_COMT.so", plat_SystemDir() + "/TLV_COMT.so");
    G_tsp_TSPState = 0;
    ASSERT_GT(pbx.start(0), 0);
    pbx.set_keepalive_period(0ms);
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_k7qxOpenDriver(VTSP_DRIVER_USE_TSP, &c, &d), 0);
    ASSERT_EQ(com_k7qxDriverInit("127.0.0.1", pbx.port(), &G_tsp_drvaddr, &c, &d), 0) << std::hex << c;
    VTSP_BASTBL *b = G_tsp_bastblp;
    SOCKET s = INVALID_SOCKET;
    ASSERT_EQ(com_SetSendSock("127.0.0.1", ntohs(G_tsp_drvaddr.sin_port), &s, &c, &d), 0);
    b->pbx_sock = s;
    WORD port = 0;
    ASSERT_EQ(com_SetDohoRcvSock("127.0.0.1", &port, &s, &c, &d), 0);
    b->req_sock = s;
    b->req_dohoport = port;
    b->keepalive_time = 0;
    G_time_start = 0;
    com_dtspRcvBuffClear();
    Install(VTSP_RCODE_REQ, "27", ReqHandler);
    Install(VTSP_RCODE_CALL, "DR", DropHandler);
    Install(VTSP_ECODE_LOCAL, "TO", TimeOutHandler);
  }

  void Start() {
    thread = CreateThread(nullptr, 0, Vtsp_Rcv, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(WaitFor([] { return G_tsp_bastblp->evtthread_state == VTSP_THREAD_RUN; }));
    SetEvent(G_tsp_rcvstarte);
  }

  void TearDown() override {
    if (thread != nullptr) {
      SetEvent(G_tsp_tspende);
      EXPECT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
      EXPECT_EQ(G_tsp_bastblp->evtthread_state, (DWORD)VTSP_THREAD_END);
      CloseHandle(thread);
    }
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    com_k7qxDriverStop(VTSP_DRIVER_USE_TSP, &c, &d);
    while (com_k7qxCloseDriver(VTSP_DRIVER_USE_TSP, &c, &d) == 4) {
    }
    com_dtspDelSockets(&c, &d);
    pbx.stop();
    RcvTest::TearDown();
    G_calls = nullptr;
    G_eventports.clear();
  }

  // The request as the PBX receives it: kind, function, port, identifier.
  static Bytes Request(BYTE func, WORD porthex, DWORD id) {
    return {'R', func, (BYTE)(porthex & 0xFF), (BYTE)(porthex >> 8), (BYTE)id, (BYTE)(id >> 8), (BYTE)(id >> 16),
            (BYTE)(id >> 24)};
  }

  // Sends a request the way the request thread does: "PBXSDRV" taken, the
  // outstanding request recorded, the datagram sent.
  void Send(BYTE func, WORD porthex, DWORD id) {
    TakePbxsdrv();
    VTSP_REQREC rec = {};
    rec.reqkind = VTSP_REQKIND_REQUEST;
    Bytes payload = Request(func, porthex, id);
    rec.frame[0] = 0x02;
    com_PutLE16(rec.frame + 1, (WORD)payload.size());
    memcpy(rec.frame + 3, payload.data(), payload.size());
    rec.frame[3 + payload.size()] = 0x03;
    rec.framelen = (LONG)(payload.size() + 4);
    K7QXCOMM_SENDDG dg;
    ASSERT_EQ(com_k7qxReqSendBuffConvert(&rec, &dg), 0);
    ASSERT_EQ(G_tsp_bastblp->tspRequestID, id);
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_dtspSend(8 + dg.length, &dg, &c, &d), 0);
  }

  // An answer the PBX sends by itself (a repeated or late one).
  void Inject(BYTE func, WORD porthex, DWORD id, BYTE result = 0) {
    ASSERT_EQ(pbx.send_frame(pbx::result_payload(Request(func, porthex, id), result, 0)), 1);
  }

  size_t HandlerSaw(DWORD id) {
    std::lock_guard<std::mutex> g(calls.mu);
    size_t n = 0;
    for (DWORD r : calls.reqids) n += r == id;
    return n;
  }
  size_t HandlerCalls() {
    std::lock_guard<std::mutex> g(calls.mu);
    return calls.reqids.size();
  }

  // The restart record that reached the request socket, if one came.
  bool RestartRecord(DWORD ms) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(G_tsp_bastblp->req_sock, &rd);
    timeval tv = {(long)(ms / 1000), (long)(ms % 1000) * 1000};
    if (select((int)G_tsp_bastblp->req_sock + 1, &rd, nullptr, nullptr, &tv) <= 0) return false;
    VTSP_REQREC r;
    int n = recv(G_tsp_bastblp->req_sock, reinterpret_cast<char *>(&r), sizeof(r), 0);
    if (n != (int)sizeof(r) || r.reqkind != VTSP_REQKIND_RESTART || r.reqclass != 0 || r.framelen != 0) return false;
    for (BYTE x : r.frame)
      if (x != 0) return false;
    return true;
  }
};

} // namespace

TEST_F(RcvThread, AnswerWithThePendingIdCompletesItOnceAndReleasesPbxsdrv) {
  ext[0].line_state = 3;
  ext[0].pbx_reqcntE = 1;
  VTSP_CALLHNDL h = MakeCall("E001", 7, 0x55);
  Start();
  Send(kFuncDR, 0x0001, h);
  ASSERT_TRUE(WaitFor([&] { return rec.Count(0x55) == 1; }));
  ASSERT_TRUE(PbxsdrvFree(10000));
  EXPECT_EQ(rec.Result(0x55), 0);
  EXPECT_EQ(com_dtspCallEntry(h)->callreq_state, (DWORD)PBRQNONE);
  EXPECT_EQ(ext[0].pbx_reqcntE, 0);
  EXPECT_EQ(G_tsp_bastblp->tspRequestID, (DWORD)VTSP_REQID_NONE);

  // The PBX repeats that answer while the next request is out: it finds
  // nothing, and the next request's "PBXSDRV" stays taken until its own
  // answer has been handled.
  Inject(kFuncDR, 0x0001, h);
  Send(kFunc27, 0x0002, 0x4711);
  ASSERT_TRUE(WaitFor([&] { return rec.Count(0x4711) == 1; }));
  ASSERT_TRUE(PbxsdrvFree(10000));
  EXPECT_EQ(rec.Count(0x55), 1u);
  std::lock_guard<std::mutex> g(calls.mu);
  ASSERT_EQ(calls.pbxsdrv_held.size(), 1u);
  EXPECT_TRUE(calls.pbxsdrv_held[0]);
}

TEST_F(RcvThread, AnswerWithAnotherIdIsIgnored) {
  pbx.script('R', kFunc27, pbx::Reply::silent().times(1));
  Start();
  Send(kFunc27, 0x0001, 0x4711);
  ASSERT_TRUE(pbx.wait_for(pbx::is_query('R', kFunc27), 10s).has_value());
  Inject(kFunc27, 0x0001, 0x4712);
  Inject(kFunc27, 0x0001, 0x4711);
  ASSERT_TRUE(WaitFor([&] { return rec.Count(0x4711) == 1; }));
  ASSERT_TRUE(PbxsdrvFree(10000));
  EXPECT_EQ(HandlerCalls(), 1u);
  EXPECT_EQ(HandlerSaw(0x4712), 0u);
  EXPECT_EQ(rec.Count(0x4712), 0u);
  EXPECT_NE(TspLog().find("reqid(0x00004712) tspRequestID(0x00004711)"), std::string::npos);
}

TEST_F(RcvThread, TimeOutFailsThePendingRequestOnceAndALateAnswerFindsNothing) {
  pbx.script('R', kFunc27, pbx::Reply::silent().times(1));
  Start();
  Send(kFunc27, 0x0001, 0x4711);
  ASSERT_TRUE(pbx.wait_for(pbx::is_query('R', kFunc27), 10s).has_value());
  SetEvent(G_tsp_timeoute); // the timer ran out
  ASSERT_TRUE(WaitFor([&] { return rec.Count(0x4711) == 1; }));
  ASSERT_TRUE(PbxsdrvFree(10000));
  EXPECT_EQ(rec.Result(0x4711), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(G_tsp_bastblp->tspRequestID, (DWORD)VTSP_REQID_NONE);

  // The answer arrives after all; the next request goes on undisturbed.
  Inject(kFunc27, 0x0001, 0x4711);
  Send(kFunc27, 0x0001, 0x4800);
  ASSERT_TRUE(WaitFor([&] { return rec.Count(0x4800) == 1; }));
  ASSERT_TRUE(PbxsdrvFree(10000));
  EXPECT_EQ(rec.Count(0x4711), 1u);
  EXPECT_EQ(HandlerSaw(0x4711), 0u);
  std::lock_guard<std::mutex> g(calls.mu);
  EXPECT_EQ(calls.timeouts, 1);
}

TEST_F(RcvThread, StaleTimeOutNeverTouchesTheNextRequest) {
  G_tsp_bastblp->socktimer = 30;
  Start();
  Send(kFunc27, 0x0001, 0x10);
  ASSERT_TRUE(WaitFor([&] { return rec.Count(0x10) == 1; }));
  ASSERT_TRUE(PbxsdrvFree(10000));

  // The timer of the answered request ran out a moment too late; the next
  // request is already out when its time-out is seen.
  pbx.script('R', kFunc27, pbx::Reply::silent().times(1));
  Send(kFunc27, 0x0001, 0x11);
  ASSERT_TRUE(pbx.wait_for(pbx::is_query('R', kFunc27), 10s, 0).has_value());
  SetEvent(G_tsp_timeoute);
  // Served, the time-out would fail 0x11 and give its lock away; seen
  // before or after the answer, it must do neither.
  Inject(kFunc27, 0x0001, 0x11);
  ASSERT_TRUE(WaitFor([&] { return rec.Count(0x11) == 1; }));
  ASSERT_TRUE(PbxsdrvFree(10000));
  EXPECT_EQ(rec.Result(0x11), 0);
  std::lock_guard<std::mutex> g(calls.mu);
  EXPECT_EQ(calls.timeouts, 0);
}

TEST_F(RcvThread, HandlerFailureIsLoggedAndTheThreadGoesOn) {
  ext[0].line_state = 3;
  VTSP_CALLHNDL h = MakeCall("E001", 9, 0x55); // a state the drop does not expect
  Start();
  Send(kFuncDR, 0x0001, h);
  ASSERT_TRUE(WaitFor([&] { return TspLog().find("Drop STATE=9") != std::string::npos; }));
  ASSERT_TRUE(PbxsdrvFree(10000));
  EXPECT_EQ(rec.Count(0x55), 0u);
  Send(kFunc27, 0x0001, 0x20);
  ASSERT_TRUE(WaitFor([&] { return rec.Count(0x20) == 1; }));
  EXPECT_EQ(G_tsp_bastblp->evtthread_state, (DWORD)VTSP_THREAD_RUN);
}

TEST_F(RcvThread, LinkLossReportsTheLinesAndSendsTheRestartRecord) {
  ext[0].line_state = 3;
  trk[0].line_state = 3;
  G_tsp_bastblp->restart_mode = 0;
  Start();
  Send(kFunc27, 0x0001, 0x30); // the driver learns where the provider listens
  ASSERT_TRUE(WaitFor([&] { return rec.Count(0x30) == 1; }));
  pbx.drop_connections();
  ASSERT_TRUE(RestartRecord(15000));
  EXPECT_EQ(G_tsp_bastblp->system_state, (DWORD)VTSP_LINECLOSE);
  {
    std::lock_guard<std::mutex> g(rec.mu);
    std::vector<std::pair<HTAPILINE, DWORD>> want = {{ext[0].htLine, LINEDEVSTATE_REINIT},
                                                     {trk[0].htLine, LINEDEVSTATE_REINIT}};
    EXPECT_EQ(rec.linedev, want);
  }
  EXPECT_NE(TspLog().find("com_dtspRecv rc=528"), std::string::npos); // 0x210, the driver's report
  // and what the driver reported.
  EXPECT_NE(TspLog().find("rc=528 detail=0 driver report kind 0xF1: PBX closed the connection (code 0x0000F004, detail 3)"),
            std::string::npos)
      << TspLog();
  // The thread stays; an end request still ends it in order.
  EXPECT_EQ(G_tsp_bastblp->evtthread_state, (DWORD)VTSP_THREAD_RUN);
}

TEST_F(RcvThread, LinkLossWithRestartKeepsTheSystemRunning) {
  ext[0].line_state = 3;
  ext[0].dwLineStates = LINEDEVSTATE_OUTOFSERVICE;
  ext[1].line_state = 3; // did not ask for out of service
  phn[0].phoneState = 1;
  G_tsp_bastblp->restart_mode = VTSP_RESTART;
  G_tsp_bastblp->keepalive_time = 1;
  // A restart thread is at work already: no second one is started.
  G_tsp_bastblp->PnPthread_state = VTSP_SERVICE;
  Start();
  Send(kFunc27, 0x0001, 0x30);
  ASSERT_TRUE(WaitFor([&] { return rec.Count(0x30) == 1; }));
  // Silence for three keep-alive intervals is link loss as well.
  ASSERT_TRUE(RestartRecord(20000));
  EXPECT_EQ(G_tsp_bastblp->system_state, (DWORD)VTSP_SYS_RUNNING);
  EXPECT_EQ(G_tsp_bastblp->PnPthread_hnd, nullptr);
  std::lock_guard<std::mutex> g(rec.mu);
  ASSERT_FALSE(rec.linedev.empty());
  EXPECT_EQ(rec.linedev[0], std::make_pair(ext[0].htLine, (DWORD)LINEDEVSTATE_OUTOFSERVICE));
  for (auto &l : rec.linedev) EXPECT_NE(l.first, ext[1].htLine);
  ASSERT_FALSE(rec.phone.empty());
  EXPECT_EQ(rec.phone[0], std::make_pair(phn[0].htPhone, (DWORD)PHONESTATE_DISCONNECTED));
}

TEST_F(RcvThread, StockedEventsComeFirstAndABrokenStockDoesNotStopTheThread) {
  Install(VTSP_ECODE_PORT, "NA", EventHandler);
  // Two stocked events, then bytes that are no message.
  Bytes stock;
  for (const char *port : {"E002", "T001"}) {
    PutEvent("NA", port);
    stock.insert(stock.end(), G_tsp_ercvbuff, G_tsp_ercvbuff + G_tsp_ercvlen);
  }
  stock.insert(stock.end(), {0x05, 0x05, 0x05});
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  LPVOID area = nullptr;
  ASSERT_EQ(com_GetShereMem("vtsp_m_sev", (DWORD)stock.size(), &area, &G_tsp_stkevth, &c, &d), 0);
  memcpy(area, stock.data(), stock.size());
  G_tsp_stkevtp = static_cast<BYTE *>(area);
  G_tsp_stkevtsize = (DWORD)stock.size();
  G_tsp_stkevtofs = 0;
  Start();
  // The live link still works after the stock was given up.
  Send(kFunc27, 0x0001, 0x40);
  ASSERT_TRUE(WaitFor([&] { return rec.Count(0x40) == 1; }));
  {
    std::lock_guard<std::mutex> g(calls.mu);
    std::vector<std::string> want = {"E002", "T001"};
    EXPECT_EQ(G_eventports, want);
  }
  EXPECT_NE(TspLog().find("com_dtspStkEvtSepa rc=24577"), std::string::npos); // 0x6001
  EXPECT_EQ(G_tsp_stkevtp, nullptr);
  EXPECT_EQ(G_tsp_bastblp->evtthread_state, (DWORD)VTSP_THREAD_RUN);
}
