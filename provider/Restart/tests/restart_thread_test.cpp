// The restart thread with the PBX out of reach: it keeps trying, reports the
// provider as reconnecting, fails the waiting phone requests, ends on a
// shutdown request within one attempt without claiming the provider runs,
// and leaves no handle behind. The table rebuild stops on a shutdown request
// and leaves it set for the caller.
#include <gtest/gtest.h>

#include <windows.h>
#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plat/platform.h"
#include "vtsp_bastbl.h"
#include "vtsp_driver.h"
#include "vtsp_errlog.h"
#include "vtsp_event.h"
#include "vtsp_frames.h"
#include "vtsp_lock.h"
#include "vtsp_memory.h"
#include "vtsp_port.h"
#include "vtsp_req.h"
#include "vtsp_rst.h"
#include "vtsp_tables.h"

// The entry points' standing sender of request records.
extern std::atomic<SOCKET> G_tsp_dohosendsock;

namespace {

namespace fs = std::filesystem;

// Completions the restart thread reported, read by the test's thread.
std::mutex g_completions_lock;
std::vector<std::pair<DWORD, LONG>> g_completions;

void CALLBACK Completion(DRV_REQUESTID id, LONG result) {
  std::lock_guard<std::mutex> g(g_completions_lock);
  g_completions.push_back({(DWORD)id, result});
}

std::vector<std::pair<DWORD, LONG>> Completions() {
  std::lock_guard<std::mutex> g(g_completions_lock);
  return g_completions;
}

template <typename F>
bool WaitFor(F cond, int ms = 20000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    Sleep(10);
  }
  return true;
}

class RestartTest : public ::testing::Test {
protected:
  std::string root;
  std::unique_ptr<VTSP_EXTTBL> ext;
  std::unique_ptr<VTSP_PHNTBL> phone;

  void SetUp() override {
    char tmpl[] = "/tmp/tlv-rst-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    plat_SetRoot(root);
    ASSERT_EQ(chdir(root.c_str()), 0);
    ASSERT_EQ(com_dtspMakeBasicInfoTbl(), 0);
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_dtspMakeEvents(&c, &d), 0);
    std::lock_guard<std::mutex> g(g_completions_lock);
    g_completions.clear();
    G_rst_RetryWait = 50;
  }

  void TearDown() override {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    G_tsp_exttblp = NULL;
    G_tsp_phntblp = NULL;
    com_dtspDeleteEvents(VTSP_PROGRESS_ALL, &c, &d);
    if (G_tsp_bastblp != NULL) com_DelShereMem_AdrHnd(G_tsp_bastblp, G_tsp_bastblh, &c, &d);
    G_tsp_bastblp = NULL;
    G_tsp_bastblh = NULL;
    G_rst_RetryWait = VTSP_RST_RETRY_MS;
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // One extension with its phone open, a phone request pending.
  void OneExtensionWithPendingPhone(DWORD reqid) {
    ext = std::make_unique<VTSP_EXTTBL>();
    phone = std::make_unique<VTSP_PHNTBL>();
    memcpy(ext->port, "E001", 5);
    ext->line_state = 1;
    phone->phoneState = 1;
    phone->pending_kind = 3;
    phone->pending_request = reqid;
    phone->pending_count = 1;
    G_tsp_exttblp = ext.get();
    G_tsp_phntblp = phone.get();
    G_tsp_bastblp->ext_portnum = 1;
    G_tsp_bastblp->dwNumPhones = 1;
    G_tsp_bastblp->lpfnCompletionProc = Completion;
  }
};

TEST_F(RestartTest, UnreachablePbxKeepsTryingAndShutdownEndsWithoutClaimingRunning) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  b->restart_mode = 1;
  b->evtthread_state = 4;
  b->timthread_state = 4;
  strcpy(b->pbxipaddress, "127.0.0.1");
  b->pbxport = 1;
  b->socktimer = 10;
  b->pbx_sock = INVALID_SOCKET;
  b->req_sock = INVALID_SOCKET;
  OneExtensionWithPendingPhone(4711);
  DWORD before = plat_HandleCount();

  static DWORD mode = VTSP_RST_LINKLOST;
  HANDLE h = CreateThread(NULL, 0, Vtsp_Rst, &mode, 0, NULL);
  ASSERT_NE(h, nullptr);
  // While it works the entry points see it, and the provider is reconnecting.
  ASSERT_TRUE(WaitFor([&] { return G_tsp_TSPState == 5; }));
  EXPECT_EQ(b->PnPthread_state, (DWORD)VTSP_SERVICE);
  // The pending phone request failed once; the entry keeps it marked done,
  // so that its record, were it still out, completes nothing when it comes
  // back, and the clearing after the link is back does not fail it again.
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].first, 4711u);
  EXPECT_EQ(done[0].second, PHONEERR_OPERATIONFAILED);
  EXPECT_EQ(phone->pending_kind, 3u | VTSP_PBRQ_DONE);
  EXPECT_EQ(phone->pending_request, 4711u);
  EXPECT_EQ(phone->pending_count, 0u);
  // Several attempts go by; the state word stays at reconnecting.
  Sleep(300);
  EXPECT_EQ(G_tsp_TSPState, 5u);
  EXPECT_EQ(b->PnPthread_state, (DWORD)VTSP_SERVICE);

  SetEvent(G_tsp_DOWN);
  ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  CloseHandle(h);
  EXPECT_EQ(b->PnPthread_state, 4u);
  EXPECT_NE(G_tsp_TSPState, 2u);  // the link never came back
  EXPECT_EQ(b->socktimer, 10u);
  EXPECT_EQ(plat_HandleCount(), before);
  EXPECT_EQ(Completions().size(), 1u);
}

// The restart thread's tidy-up over a request socket of its own: bound on
// loopback, its address kept for the senders.
class RestartDrainTest : public RestartTest {
protected:
  SOCKET rs = INVALID_SOCKET;
  SOCKADDR_IN a = {};

  void SetUp() override {
    RestartTest::SetUp();
    VTSP_BASTBL *b = G_tsp_bastblp;
    b->lpfnCompletionProc = Completion;
    b->evtthread_state = 4;
    b->pbx_sock = INVALID_SOCKET;
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    rs = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    a.sin_port = 0;
    ASSERT_EQ(bind(rs, (struct sockaddr *)&a, sizeof(a)), 0);
    int alen = sizeof(a);
    ASSERT_EQ(getsockname(rs, (struct sockaddr *)&a, &alen), 0);
    b->req_sock = rs;
  }

  void TearDown() override {
    G_tsp_dohosendsock = INVALID_SOCKET;
    G_tsp_bastblp->req_sock = INVALID_SOCKET;
    closesocket(rs);
    WSACleanup();
    RestartTest::TearDown();
  }

  static VTSP_REQREC PhoneRecord(BYTE code, DWORD id) {
    VTSP_REQREC rec;
    memset(&rec, 0, sizeof(rec));
    rec.reqkind = VTSP_REQKIND_REQUEST;
    rec.frame[VTSP_PBX_FUNC] = code;
    memcpy(&rec.frame[VTSP_PBX_REQID], &id, 4);
    return rec;
  }

  // A socket standing for the provider's own sender of requests.
  SOCKET OwnSender() {
    SOCKET own = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    SOCKADDR_IN o = {};
    o.sin_family = AF_INET;
    o.sin_addr.s_addr = inet_addr("127.0.0.1");
    EXPECT_EQ(bind(own, (struct sockaddr *)&o, sizeof(o)), 0);
    G_tsp_dohosendsock = own;
    return own;
  }

  void Send(SOCKET from, const void *data, int len) {
    ASSERT_EQ(sendto(from, (const char *)data, len, 0, (struct sockaddr *)&a, sizeof(a)), len);
  }

  // Records of E001's phone in the queue, from the provider's own sender;
  // the phone's lock made, as the drain takes it. EndOfThePhone undoes both.
  SOCKET QueueOfThePhone(std::vector<VTSP_REQREC> records) {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    EXPECT_EQ(com_SetSemaph("PHONEE001", &c, &d), 0);
    SOCKET own = OwnSender();
    WORD port = 0;
    EXPECT_EQ(com_k7qxPortNoConvertToHex("E001", &port), 0);
    for (VTSP_REQREC &r : records) {
      com_PutLE16(r.frame + VTSP_PBX_PORT, port);
      Send(own, &r, sizeof(r));
    }
    return own;
  }

  void EndOfThePhone(SOCKET own) {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    com_DelSemaph("PHONEE001", &c, &d);
    closesocket(own);
  }

  // Phase 1 of a recovery after a lost link; a shutdown asked beforehand
  // ends the thread at its first attempt.
  void RunUntilShutdown() {
    static DWORD mode = VTSP_RST_LINKLOST;
    SetEvent(G_tsp_DOWN);
    HANDLE h = CreateThread(NULL, 0, Vtsp_Rst, &mode, 0, NULL);
    ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    CloseHandle(h);
  }

  bool QueueEmpty() {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(rs, &rd);
    struct timeval tv = {0, 0};
    return select(0, &rd, NULL, NULL, &tv) == 0;
  }
};

TEST_F(RestartDrainTest, DrainCompletesNothingFromAForeignSender) {
  SOCKET other = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  VTSP_REQREC rec = PhoneRecord(0x23, 99);
  Send(other, &rec, sizeof(rec));
  RunUntilShutdown();
  EXPECT_TRUE(Completions().empty());
  // The record was taken out of the queue all the same.
  EXPECT_TRUE(QueueEmpty());
  closesocket(other);
}

// The records the drain takes leave the queue's count, as those the request
// loop takes do; a foreign datagram was never counted.
TEST_F(RestartDrainTest, DrainedRecordsLeaveTheQueueCount) {
  G_tsp_bastblp->DlltoReq_QueCount = 3;
  SOCKET own = OwnSender();
  SOCKET other = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  VTSP_REQREC rec = PhoneRecord(0x2C, 0);
  Send(own, &rec, sizeof(rec));
  Send(other, &rec, sizeof(rec));
  Send(own, &rec, sizeof(rec));
  RunUntilShutdown();
  EXPECT_TRUE(QueueEmpty());
  EXPECT_EQ(G_tsp_bastblp->DlltoReq_QueCount, 1u);
  closesocket(other);
  closesocket(own);
}

// The request loop is still reading the queue when the drain begins, as
// after a lost link: whichever of the two takes a record, the drain never
// waits for one the other took, and each record is taken once.
TEST_F(RestartDrainTest, TheDrainNeverWaitsForARecordTheLoopTook) {
  // Rounds of as many records as the socket's buffer surely holds.
  const int kRounds = 8, kRecords = 50;
  std::atomic<int> loop_took{0};
  std::thread loop([&] {
    VTSP_REQREC rec;
    for (;;) {
      SOCKADDR_IN from;
      int fromlen = sizeof(from);
      if (req_dtspReadRecord(rs, (char *)&rec, sizeof(rec), &from, &fromlen, TRUE) != (int)sizeof(rec)) return;
      loop_took++;
    }
  });
  SOCKET own = OwnSender();
  VTSP_REQREC rec = PhoneRecord(0x2C, 0);
  LONG drained = 0;
  for (int round = 0; round < kRounds; round++) {
    G_tsp_bastblp->DlltoReq_QueCount = kRecords;
    for (int i = 0; i < kRecords; i++) Send(own, &rec, sizeof(rec));
    // Ends within its bound, or the drain waited for a record the loop took.
    ASSERT_NO_FATAL_FAILURE(RunUntilShutdown()) << round;
    drained += kRecords - (LONG)G_tsp_bastblp->DlltoReq_QueCount;
    ASSERT_TRUE(WaitFor([&] { return QueueEmpty(); }, 10000)) << round;
  }
  shutdown(rs, SD_RECEIVE);
  loop.join();
  // No record was taken twice.
  EXPECT_LE(loop_took + drained, kRounds * kRecords);
  closesocket(own);
}

// A datagram longer than a record in the queue: it is dropped, and the
// provider's phone requests behind it fail with the rest instead of being
// served after the recovery.
TEST_F(RestartDrainTest, DrainGoesOnPastADatagramTooLongForARecord) {
  SOCKET own = OwnSender();
  VTSP_REQREC first = PhoneRecord(0x23, 71), second = PhoneRecord(0x38, 72);
  Send(own, &first, sizeof(first));
  std::vector<char> big(sizeof(VTSP_REQREC) + 500, 'x');
  Send(own, big.data(), (int)big.size());
  Send(own, &second, sizeof(second));
  RunUntilShutdown();
  std::vector<std::pair<DWORD, LONG>> want = {{71u, PHONEERR_OPERATIONFAILED}, {72u, PHONEERR_OPERATIONFAILED}};
  EXPECT_EQ(Completions(), want);
  EXPECT_TRUE(QueueEmpty());
  closesocket(own);
}

// Phone requests still queued when the link is lost, the last of them the
// one the phone entry waits for: each fails once, not again as the
// phone's pending request.
TEST_F(RestartDrainTest, QueuedPhoneRequestTheEntryWaitsForFailsOnce) {
  OneExtensionWithPendingPhone(82);
  phone->pending_count = 2;
  SOCKET own = QueueOfThePhone({PhoneRecord(0x23, 81), PhoneRecord(0x38, 82)});
  RunUntilShutdown();
  std::vector<std::pair<DWORD, LONG>> want = {{81u, PHONEERR_OPERATIONFAILED}, {82u, PHONEERR_OPERATIONFAILED}};
  EXPECT_EQ(Completions(), want);
  EXPECT_EQ(phone->pending_request, 0u);
  EndOfThePhone(own);
}

// Phone records still queued when the link is lost that TAPI holds no
// request for: those of a phone closed since (TAPI ended them at the close;
// a soak's seed 10 saw one completed again) and the filter, which carries
// the phone's handle in place of a request ID.
TEST_F(RestartDrainTest, QueuedPhoneRecordsTapiHoldsNoRequestForCompleteNothing) {
  OneExtensionWithPendingPhone(0);
  phone->pending_count = 0;
  // 91 was sent before the phone closed; the phone opened again and sent its
  // filter (handle 1) and 92.
  phone->closed_through = 91;
  phone->last_request = 92;
  SOCKET own = QueueOfThePhone({PhoneRecord(0x23, 91), PhoneRecord(0x28, 1), PhoneRecord(0x38, 92)});
  RunUntilShutdown();
  std::vector<std::pair<DWORD, LONG>> want = {{92u, PHONEERR_OPERATIONFAILED}};
  EXPECT_EQ(Completions(), want);
  EndOfThePhone(own);
}

// Line requests still queued when the link is lost never reach the PBX.
// One that carries TAPI's request ID (a device-specific command, a
// forwarding) has nobody else to fail it; one that carries a call's handle
// was failed with its call, a notice carries the line's handle and the
// cancel of a call completion the completion's ID, not a request's.
TEST_F(RestartDrainTest, QueuedLineRequestsFailByTheRequestIdTheyCarry) {
  SOCKET own = OwnSender();
  const DWORD call = (VTSP_CALLKIND_EXT << 29) | (1 << 10) | 2;
  const struct {
    const char *what;
    LONG reqclass;
    BYTE code;
    DWORD handle;
  } records[] = {{"device-specific command", 41, 0x07, 93}, {"forwarding", 33, 0x17, 94},
                 {"call request", 22, 0x0C, call},          {"out-of-service notice", VTSP_REQ_OUTOFSERVICE, 0, 0x51},
                 {"completion cancelled by its ID", 27, 0x1B, 95}};
  for (const auto &r : records) {
    VTSP_REQREC rec = PhoneRecord(r.code, r.handle);
    rec.reqclass = r.reqclass;
    rec.frame[VTSP_PBX_KIND] = 'R';
    Send(own, &rec, sizeof(rec));
  }
  RunUntilShutdown();
  std::vector<std::pair<DWORD, LONG>> want = {{93u, LINEERR_OPERATIONFAILED}, {94u, LINEERR_OPERATIONFAILED}};
  EXPECT_EQ(Completions(), want);
  EXPECT_TRUE(QueueEmpty());
  closesocket(own);
}

// A line's request still queued when TAPI closed the line was ended by
// that close: the drain fails only the one made after it, on the line
// opened again.
TEST_F(RestartDrainTest, QueuedLineRequestOfAClosedLineFailsOnlyWhenMadeAfterTheClose) {
  OneExtensionWithPendingPhone(0);
  ext->closed_reqidE = 96;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_SetSemaph("LINEE001", &c, &d), 0);
  SOCKET own = OwnSender();
  WORD port = 0;
  ASSERT_EQ(com_k7qxPortNoConvertToHex("E001", &port), 0);
  for (DWORD id : {96u, 97u}) {
    VTSP_REQREC rec = PhoneRecord(0x17, id);
    rec.reqclass = 33;
    rec.frame[VTSP_PBX_KIND] = 'R';
    com_PutLE16(rec.frame + VTSP_PBX_PORT, port);
    Send(own, &rec, sizeof(rec));
  }
  RunUntilShutdown();
  std::vector<std::pair<DWORD, LONG>> want = {{97u, LINEERR_OPERATIONFAILED}};
  EXPECT_EQ(Completions(), want);
  EXPECT_TRUE(QueueEmpty());
  com_DelSemaph("LINEE001", &c, &d);
  closesocket(own);
}

// The agent requests a line sends (log-in, status, password: codes beside
// the phone's own) end with the line's close as well: one queued before
// TAPI closed the line is not completed again, one made after the line
// opened again fails as before.
TEST_F(RestartDrainTest, QueuedAgentRequestOfAClosedLineFailsOnlyWhenMadeAfterTheClose) {
  for (BYTE code : {0x29, 0x2A, 0x2B}) {
    SCOPED_TRACE((int)code);
    {
      std::lock_guard<std::mutex> g(g_completions_lock);
      g_completions.clear();
    }
    OneExtensionWithPendingPhone(0);
    ext->closed_reqidE = 96;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_SetSemaph("LINEE001", &c, &d), 0);
    SOCKET own = OwnSender();
    WORD port = 0;
    ASSERT_EQ(com_k7qxPortNoConvertToHex("E001", &port), 0);
    for (DWORD id : {96u, 97u}) {
      VTSP_REQREC rec = PhoneRecord(code, id);
      com_PutLE16(rec.frame + VTSP_PBX_PORT, port);
      Send(own, &rec, sizeof(rec));
    }
    RunUntilShutdown();
    std::vector<std::pair<DWORD, LONG>> want = {{97u, PHONEERR_OPERATIONFAILED}};
    EXPECT_EQ(Completions(), want);
    EXPECT_TRUE(QueueEmpty());
    com_DelSemaph("LINEE001", &c, &d);
    closesocket(own);
  }
}

// The cancel of a call completion still queued when the link is lost never
// reaches the PBX either. It carries the completion's ID; the request ID TAPI
// waits on is kept in the completion's entry, and fails once. An entry whose
// cancel was answered already, a freed entry and an ID outside the table
// have no request waiting.
TEST_F(RestartDrainTest, QueuedCancelOfACompletionFailsTheRequestItsEntryKeeps) {
  SOCKET own = OwnSender();
  VTSP_CMPTBL table[4] = {};
  table[0] = {1, 96, 0, '1', "E002"};
  table[1] = {2, 0xFFFFFFFF, 0, '1', "E003"};  // cancel answered, its end awaited
  table[3] = {4, 97, 0, '3', "E004"};
  G_tsp_cmptblp = table;
  G_tsp_bastblp->ext_portnum = 0;
  G_tsp_bastblp->MessageWaitingMAX = 4;
  for (DWORD cid : {1u, 2u, 3u, 9u}) {
    VTSP_REQREC rec = PhoneRecord(0x1B, cid);
    rec.reqclass = 27;
    rec.frame[VTSP_PBX_KIND] = 'R';
    Send(own, &rec, sizeof(rec));
  }
  RunUntilShutdown();
  G_tsp_cmptblp = NULL;
  std::vector<std::pair<DWORD, LONG>> want = {{96u, LINEERR_OPERATIONFAILED}};
  EXPECT_EQ(Completions(), want);
  // The completion stands and may be cancelled again; the one that was
  // never cancelled still waits for its own cancel.
  EXPECT_EQ(table[0].dwCompletionID, 1u);
  EXPECT_EQ(table[0].dwRequestID, 0u);
  EXPECT_EQ(table[1].dwRequestID, 0xFFFFFFFFu);
  EXPECT_EQ(table[3].dwRequestID, 97u);
  EXPECT_TRUE(QueueEmpty());
  closesocket(own);
}

// The receive thread is still dispatching an answer for a call (it holds
// the line's lock) when a re-initialisation clears the call tables: the
// request is completed once, by whoever has the lock first.
std::mutex g_lockedmu;
std::vector<std::pair<DWORD, LONG>> g_locked;
void CALLBACK LockedCompletion(DRV_REQUESTID id, LONG result) {
  std::lock_guard<std::mutex> l(g_lockedmu);
  g_locked.push_back({(DWORD)id, result});
}
size_t LockedCount() {
  std::lock_guard<std::mutex> l(g_lockedmu);
  return g_locked.size();
}

TEST_F(RestartTest, CallsAreClearedUnderTheirLineLock) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  b->evtthread_state = 4;
  b->pbx_sock = INVALID_SOCKET;
  b->req_sock = INVALID_SOCKET;
  b->lpfnCompletionProc = LockedCompletion;
  g_locked.clear();
  ext = std::make_unique<VTSP_EXTTBL>();
  memcpy(ext->port, "E001", 5);
  ext->line_state = 1;
  auto page = std::make_unique<VTSP_CALLTBL>();
  memset(page.get(), 0, sizeof(VTSP_CALLTBL));
  VTSP_CALLTBLENTRY &call = page->entry[0];
  call.dwCallStates = LINECALLSTATE_CONNECTED;
  call.callreq_state = 2;
  call.dwRequestID = 55;
  ext->call.calltblp = page.get();
  ext->call.calltbl_num = VTSP_CALLTBL_ENTRIES;
  G_tsp_exttblp = ext.get();
  b->ext_portnum = 1;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_SetSemaph("LINEE001", &c, &d), 0);

  // The receive thread's dispatch, part one: the line's lock.
  ASSERT_EQ(com_ShiteiSemLock(VTSP_LOCK_LINE, "E001", INFINITE, &c, &d), 0);
  const DWORD waiting = plat_WaitingThreads();
  SetEvent(G_tsp_DOWN);
  static DWORD mode = VTSP_RST_REINIT;
  HANDLE h = CreateThread(NULL, 0, Vtsp_Rst, &mode, 0, NULL);
  ASSERT_NE(h, nullptr);
  // The restart thread comes to the line: it waits for the lock (or, without
  // it, fails the request at once).
  EXPECT_TRUE(WaitFor([&] { return plat_WaitingThreads() > waiting || LockedCount() > 0; }, 10000));
  // Part two: the answer completes the request and the call waits no more.
  LockedCompletion(55, 0);
  call.dwRequestID = 0;
  call.callreq_state = PBRQNONE;
  ASSERT_EQ(com_ShiteiSemUnLock(VTSP_LOCK_LINE, "E001", &c, &d), 0);

  ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  CloseHandle(h);
  std::vector<std::pair<DWORD, LONG>> want = {{55u, 0}};
  EXPECT_EQ(g_locked, want);
  EXPECT_EQ(call.dwCallStates, (DWORD)LINECALLSTATE_IDLE);
  com_DelSemaph("LINEE001", &c, &d);
  G_tsp_exttblp = NULL;
}

TEST_F(RestartTest, RebuildStopsOnShutdownAndLeavesItSet) {
  SetEvent(G_tsp_DOWN);
  EXPECT_EQ(rst_3rdMakeTable(), -1);
  EXPECT_EQ(WaitForSingleObject(G_tsp_DOWN, 0), WAIT_OBJECT_0);
}

}  // namespace
