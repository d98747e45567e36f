// The request loop after a start-up against the PBX stand-in: records go to
// the PBX one at a time, records that are not the provider's are refused,
// stale requests are dropped, and every request that cannot be sent is
// completed by the request thread once.
#define STARTUP_STUB_TABLE_STEPS
#include "startup_fixture.h"

#include "../../Common/tests/e2e_waits.h"
#include "pbx/answers.h"
#include "vtsp_callreq.h"
#include "vtsp_calltbl.h"
#include "vtsp_lockorder.h"
#include "vtsp_rcv.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

// The restart thread's mode word.
extern DWORD Proc_flag;

using namespace sttest;
using namespace std::chrono_literals;

namespace {

// Bounds a wait for what must come; never reached when things work, so it
// can be long enough for a loaded machine under a sanitizer.
constexpr DWORD kWaitMs = 60000;
constexpr std::chrono::milliseconds kWait{kWaitMs};

// T001's call in entry 4 of its first page: a make call the PBX's offering
// on the trunk failed (IDLE, its request's kind and ID kept), TAPI's call
// ht, its record counted on the line.
const DWORD kFailedMakeCall = (2u << 29) | (0u << 20) | (1u << 10) | 4u;
const DWORD kFailedMakeCallId = 93;
VTSP_CALLTBLENTRY &MakeCallAnOfferingFailed(VTSP_TRKTBL &t, LONGLONG ht) {
  VTSP_CALLTBLENTRY &e = t.call.calltblp->entry[4];
  tsp_e2e::Locked(t.port, [&] {
    e.hdCall = (LONG)kFailedMakeCall;
    e.htCall = ht;
    e.dwRequestID = kFailedMakeCallId;
    e.callreq_state = 12;  // a make call
    e.dwOldCallStates = 0;
    e.dwCallStates = LINECALLSTATE_IDLE;
    return 0;
  });
  t.pbx_reqcntT = 1;
  return e;
}

class RequestLoop : public StartupTest {
protected:
  void SetUp() override {
    StartupTest::SetUp();
    ASSERT_EQ(Start(), Outcome::Ok) << TspLog();
  }
  static auto IsR() { return pbx::is_query('R'); }
  size_t RFrames() { return pbx.wait_for_count(IsR(), 100, 0ms).size(); }
  // The handle of E001's call in the given entry of its first page.
  static DWORD CallOfE001(DWORD entry) { return (1u << 29) | (0u << 20) | (1u << 10) | entry; }
};

TEST_F(RequestLoop, ARequestGoesToThePbxAndIsCompletedOnce) {
  G_tsp_bastblp->DlltoReq_QueCount = 5;
  SendRecord(Request('R', 2, 0x0001, 4711));
  auto c = WaitCompletions(1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], std::make_pair(4711u, (LONG)0));
  auto f = pbx.wait_for(IsR(), kWait);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->code(), 2);
  EXPECT_EQ(G_tsp_bastblp->DlltoReq_QueCount, 4u);
  Sleep(300);
  EXPECT_EQ(Completions().size(), 1u);
}

TEST_F(RequestLoop, OnlyOneRequestIsOutstandingAtATime) {
  // Each answer comes late, but well within the answer timer: the first
  // request is released by its answer, not by its time-out.
  G_tsp_bastblp->socktimer = 10;
  pbx.script('R', 2, pbx::Reply::success().after(1500ms));
  SendRecord(Request('R', 2, 0x0001, 1));
  SendRecord(Request('R', 2, 0x0002, 2));
  auto c = WaitCompletions(2, kWaitMs);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], std::make_pair(1u, (LONG)0));
  EXPECT_EQ(c[1], std::make_pair(2u, (LONG)0));
  // The PBX sends its first answer 1.5 s after the first request came; the
  // second, which may go only once that answer was read, came no sooner.
  // Judged by when the PBX got each, not by a look after a fixed time, which
  // a busy machine can make come after the answer.
  auto r = pbx.wait_for_count(IsR(), 100, 0ms);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_GE(r[1].at - r[0].at, 1500ms) << "the second request went out before the first was answered";
}

TEST_F(RequestLoop, RecordsFromOtherSocketsOrOfAnotherLengthAreRefused) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  SOCKET stranger = INVALID_SOCKET;
  SOCKADDR_IN dummy = {};
  ASSERT_EQ(com_SetDohoSendSock("127.0.0.1", G_tsp_bastblp->req_dohoport, &stranger, &dummy, &c, &d), 0);
  VTSP_REQREC end = {};
  end.reqkind = VTSP_REQKIND_END;
  SendRecord(end, stranger);
  SendRecord(Request('R', 2, 0x0001, 9), stranger);
  SendRecord(Request('R', 2, 0x0001, 10), INVALID_SOCKET, 200);
  EXPECT_TRUE(LogHas("foreign record"));
  // The loop goes on: the next record of the provider is served.
  SendRecord(Request('R', 2, 0x0001, 11));
  auto got = WaitCompletions(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 11u);
  EXPECT_EQ(RFrames(), 1u);
  EXPECT_EQ(G_tsp_bastblp->reqthread_state, (DWORD)VTSP_THREAD_RUN);
  com_EndSock(stranger, &c, &d);
}

TEST_F(RequestLoop, ADatagramLongerThanAnyRecordIsDroppedAndTheLoopGoesOn) {
  SOCKET stranger = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(stranger, INVALID_SOCKET);
  std::vector<char> big(2000, 'x');
  ASSERT_EQ(sendto(stranger, big.data(), (int)big.size(), 0, (const sockaddr *)&to, sizeof(to)), (int)big.size());
  EXPECT_TRUE(LogHas("longer than"));
  SendRecord(Request('R', 2, 0x0001, 41));
  auto got = WaitCompletions(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_pair(41u, (LONG)0));
  EXPECT_EQ(G_tsp_bastblp->reqthread_state, (DWORD)VTSP_THREAD_RUN);
  EXPECT_NE(G_tsp_exttblp, nullptr);
  closesocket(stranger);
}

TEST_F(RequestLoop, UnsendableRequestsAreFailedOnceByTheRequestThread) {
  VTSP_REQREC bad = Request('Q', 2, 0x0001, 21);
  SendRecord(bad);
  // A phone request ("27") whose frame is longer than the driver takes.
  VTSP_REQREC phone = Request('R', 0x27, 0x0001, 22);
  com_PutLE16(phone.frame + VTSP_PBX_LEN, 900);
  SendRecord(phone);
  SendRecord(Request('R', 2, 0x0001, 23));
  auto c = WaitCompletions(3);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], std::make_pair(21u, (LONG)LINEERR_OPERATIONFAILED));
  EXPECT_EQ(c[1], std::make_pair(22u, (LONG)PHONEERR_OPERATIONFAILED));
  EXPECT_EQ(c[2], std::make_pair(23u, (LONG)0));
  EXPECT_EQ(RFrames(), 1u);
  Sleep(300);
  EXPECT_EQ(Completions().size(), 3u);
}

TEST_F(RequestLoop, ARequestForACallThatNoLongerWaitsIsDropped) {
  VTSP_EXTTBL &x = G_tsp_exttblp[0];
  ASSERT_NE(x.call.calltblp, nullptr);
  const DWORD handle = CallOfE001(5);
  x.call.calltblp->entry[5].dwRequestID = 0;
  x.pbx_reqcntE = 2;
  SendRecord(Request('R', 2, 0x0001, handle));
  EXPECT_TRUE(LogHas("req_fromTAPItoPBX() dwRequestID[0x0]"));
  EXPECT_EQ(x.pbx_reqcntE, 1);
  // The call waits again: the same request goes out.
  x.call.calltblp->entry[5].dwRequestID = 77;
  SendRecord(Request('R', 2, 0x0001, handle));
  ASSERT_TRUE(pbx.wait_for(IsR(), kWait).has_value());
  EXPECT_EQ(WaitCompletions(1).size(), 1u);
  EXPECT_EQ(RFrames(), 1u);
}

// The PBX offered a trunk's call while the line's make call still waited in
// the queue: the offering failed the request and left its call IDLE, the
// request's kind and ID still on it (for an answer that could still be due
// had it been sent). The record then does not go out: sent, the PBX made a
// call TAPI had been told failed, and its dial tone named a call that was
// no more while its ringback went to the next make call waiting on the
// trunk's key. Nothing is completed again; TAPI's close ends the call.
TEST_F(RequestLoop, AMakeCallAnOfferingFailedBeforeItsRecordWentIsNotSent) {
  ASSERT_NE(G_tsp_trktblp, nullptr);
  VTSP_TRKTBL &t = G_tsp_trktblp[0];
  ASSERT_NE(t.call.calltblp, nullptr);
  VTSP_CALLTBLENTRY &e = MakeCallAnOfferingFailed(t, 0x77);
  SendRecord(Request('R', 10, 0x1001, kFailedMakeCall));  // "MC"
  ASSERT_TRUE(tsp_e2e::WaitFor([&] { return tsp_e2e::Locked(t.port, [&] { return t.pbx_reqcntT; }) == 0; }, kWaitMs));
  EXPECT_EQ(RFrames(), 0u) << "the make call went to the PBX";
  EXPECT_TRUE(Completions().empty());
  EXPECT_EQ(tsp_e2e::Locked(t.port, [&] { return e.dwRequestID; }), 0u);
  EXPECT_EQ(tsp_e2e::Locked(t.port, [&] { return e.hdCall; }), (LONGLONG)(LONG)kFailedMakeCall)
      << "TAPI still holds the call";
}

// The call is freed by TAPI's thread while the loop waits for its line: the
// loop gives back the lock it took, not one named by what the entry says now.
TEST_F(RequestLoop, ACallFreedWhileTheLoopWaitsForItsLineLeavesTheLineFree) {
  if (!com_LockOrderChecked()) GTEST_SKIP() << "the build does not record lock waits";
  VTSP_EXTTBL &x = G_tsp_exttblp[0];
  ASSERT_NE(x.call.calltblp, nullptr);
  const DWORD handle = CallOfE001(5);
  VTSP_CALLTBLENTRY &e = x.call.calltblp->entry[5];
  const std::string line = std::string(VTSP_LOCK_LINE) + x.port;
  tsp_e2e::Locked(x.port, [&] {
    snprintf(e.myportno, sizeof(e.myportno), "%s", x.port);
    e.dwRequestID = 0;
    SendRecord(Request('R', 2, 0x0001, handle));
    char waiting[64] = "";
    bool waits = false;
    for (auto until = std::chrono::steady_clock::now() + kWait; !waits && std::chrono::steady_clock::now() < until;) {
      waits = com_LockWaitLongest(waiting, sizeof(waiting), nullptr, nullptr) && line == waiting;
      if (!waits) Sleep(5);
    }
    EXPECT_TRUE(waits) << "the loop never waited for " << line;
    memset(&e, 0, sizeof(e));
    return 0;
  });
  EXPECT_TRUE(LogHas("req_fromTAPItoPBX() dwRequestID[0x0]"));
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_ShiteiSemLock(VTSP_LOCK_LINE, x.port, kWaitMs, &c, &d), 0) << "the loop kept the line's lock";
  com_ShiteiSemUnLock(VTSP_LOCK_LINE, x.port, &c, &d);
}

// A record of E002 that carries a call of E001 no longer waiting: the
// count lowered is E002's, under E002's own lock (TAPI's threads raise it
// under that lock), not under the lock of the call's line.
TEST_F(RequestLoop, AStaleRecordLowersItsPortsCountUnderThatPortsLock) {
  if (!com_LockOrderChecked()) GTEST_SKIP() << "the build does not record lock waits";
  ASSERT_GE(G_tsp_bastblp->ext_portnum, 2u);
  VTSP_EXTTBL &x = G_tsp_exttblp[0];
  VTSP_EXTTBL &y = G_tsp_exttblp[1];
  ASSERT_NE(x.call.calltblp, nullptr);
  x.call.calltblp->entry[5].dwRequestID = 0;
  y.pbx_reqcntE = 2;
  const std::string line = std::string(VTSP_LOCK_LINE) + y.port;
  tsp_e2e::Locked(y.port, [&] {
    SendRecord(Request('R', 2, 0x0002, CallOfE001(5)));
    char waiting[64] = "";
    bool waits = false;
    for (auto until = std::chrono::steady_clock::now() + kWait; !waits && std::chrono::steady_clock::now() < until;) {
      waits = com_LockWaitLongest(waiting, sizeof(waiting), nullptr, nullptr) && line == waiting;
      if (!waits) Sleep(5);
    }
    EXPECT_TRUE(waits) << "the loop never waited for " << line;
    EXPECT_EQ(y.pbx_reqcntE, 2) << "E002's count was lowered while E002's lock was held elsewhere";
    return 0;
  });
  EXPECT_TRUE(LogHas("req_fromTAPItoPBX() dwRequestID[0x0]"));
  EXPECT_EQ(tsp_e2e::Locked(y.port, [&] { return y.pbx_reqcntE; }), 1);
}

// TAPI's drop waited in the queue behind another exchange while the PBX
// released its call: the release left it IDLE, or kept it DISCONNECTED for
// that drop. The PBX has the call no more, and the drop frame names only
// its party and key, which the port's next call may have: sent, the drop
// would end that call. It ends here instead, as TAPI's drop of a call
// already kept does: the call IDLE, the drop completed (unless TAPI's close
// of the line ended it meanwhile), the line's count lowered, and a call
// TAPI let go of freed. A live call's drop still goes to the PBX.
struct DropOfACall {
  const char *name;
  DWORD state;       // the call's state when the loop reads the drop
  BYTE released;     // a release kept it for TAPI's drop
  bool tapi_holds;   // TAPI has not let the call go
  bool line_closed;  // TAPI's close of the line ended the drop meanwhile
  bool sent;
};
void PrintTo(const DropOfACall &k, std::ostream *os) { *os << k.name; }

class RequestLoopDropOfACall : public RequestLoop, public ::testing::WithParamInterface<DropOfACall> {};

TEST_P(RequestLoopDropOfACall, GoesToThePbxOnlyWhileThePbxHasTheCall) {
  const DropOfACall &k = GetParam();
  VTSP_EXTTBL &x = G_tsp_exttblp[0];
  const DWORD call = CallOfE001(5), id = 4701;
  VTSP_CALLTBLENTRY &e = x.call.calltblp->entry[5];
  tsp_e2e::Locked(x.port, [&] {
    e.hdCall = (LONG)call;
    e.htCall = k.tapi_holds ? 0x55 : 0;
    memcpy(e.myportno, x.port, 4);
    memcpy(e.dsportno, "T001", 4);
    e.dwCallStates = k.state;
    e.released_at_pbx = k.released;
    e.dwRequestID = id;
    e.callreq_state = PBRQDROP | (k.line_closed ? VTSP_PBRQ_DONE : 0);
    return x.pbx_reqcntE = k.line_closed ? 0 : 1;
  });
  SendRecord(Request('R', 7, 0x0001, call));
  // A request behind it: once it is answered, the loop has dealt with the drop.
  SendRecord(Request('R', 2, 0x0002, 4711));
  ASSERT_TRUE(tsp_e2e::WaitFor(
      [] {
        auto c = Completions();
        return std::any_of(c.begin(), c.end(), [](const auto &done) { return done.first == 4711u; });
      },
      kWaitMs));
  const bool sent = pbx.wait_for(pbx::is_query('R', 7), 0ms).has_value();
  EXPECT_EQ(sent, k.sent);
  if (k.sent) return;
  auto c = Completions();
  const long times = std::count(c.begin(), c.end(), std::make_pair(id, (LONG)0));
  EXPECT_EQ(times, k.line_closed ? 0 : 1) << "the drop's completion";
  EXPECT_EQ(std::count_if(c.begin(), c.end(), [&](const auto &done) { return done.first == id; }), times);
  tsp_e2e::Locked(x.port, [&] {
    EXPECT_EQ(e.dwRequestID, 0u);
    EXPECT_EQ(e.callreq_state, (DWORD)PBRQNONE);
    EXPECT_EQ(e.dwCallStates, (DWORD)LINECALLSTATE_IDLE);
    EXPECT_EQ(e.released_at_pbx, 0);
    EXPECT_EQ(e.hdCall != 0, k.tapi_holds) << "a call TAPI let go of stays in use, or one TAPI holds went";
    EXPECT_EQ(x.pbx_reqcntE, 0);
    return 0;
  });
}

INSTANTIATE_TEST_SUITE_P(
    Calls, RequestLoopDropOfACall,
    ::testing::Values(DropOfACall{"Live", LINECALLSTATE_CONNECTED, 0, true, false, true},
                      DropOfACall{"KeptForTheDrop", LINECALLSTATE_DISCONNECTED, 1, true, false, false},
                      DropOfACall{"Idle", LINECALLSTATE_IDLE, 0, true, false, false},
                      DropOfACall{"KeptAndLetGo", LINECALLSTATE_DISCONNECTED, 1, false, false, false},
                      DropOfACall{"KeptAndTheLineClosed", LINECALLSTATE_DISCONNECTED, 1, false, true, false}),
    [](const ::testing::TestParamInfo<DropOfACall> &i) { return std::string(i.param.name); });

TEST_F(RequestLoop, ANoticeForALineThatIsNotThereIsDroppedAndTheLoopGoesOn) {
  SendRecord(Request('R', 0xFF, 0x0001, 0x7FFF, VTSP_REQ_OUTOFSERVICE));
  SendRecord(Request('R', 0xFF, 0x0001, 0x7FFF, VTSP_REQ_PARKSTATE));
  SendRecord(Request('R', 2, 0x0001, 31));
  auto c = WaitCompletions(1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].first, 31u);
}

// The loop starts some time after the start-up has told TAPI it may go on,
// and TAPI's threads do not wait for it: a make call's record can wait in
// the request socket, and its call be closed and its entry taken by the
// next make call, before the loop has read anything. The close's mark on
// that record must hold for the loop that starts afterwards: the record is
// dropped, not sent for the call that took its entry (its answer would end
// that call's request, whose own record the loop then drops as stale).
class RequestLoopNotYetStarted : public RequestLoop {
protected:
  void SetUp() override { StartupTest::SetUp(); }
};

TEST_F(RequestLoopNotYetStarted, ACallClosedBeforeTheLoopStartsHasItsQueuedRecordDropped) {
  // The start-up waits at its transfer query, one of its last, until the
  // test answers it: the tables and the request socket are there, the loop
  // is not.
  pbx.script('F', -1, pbx::Reply::silent().times(1));
  Outcome started = Outcome::None;
  std::thread start([&] { started = Start(); });
  auto held = pbx.wait_for(pbx::is_query('F'), 30s);
  const DWORD handle = CallOfE001(3);
  const DWORD closed_request = 76, next_request = 77;
  auto make_call = [&](DWORD request) {
    VTSP_CALLTBLENTRY &e = G_tsp_exttblp[0].call.calltblp->entry[3];
    e.hdCall = (LONGLONG)(LONG)handle;
    e.dwRequestID = request;
    e.callreq_state = PBRQMAKECALL;
    e.dwCallStates = DRBTSP_MKCALL;
    return 0;
  };
  if (held.has_value()) {
    tsp_e2e::Locked("E001", [&] { return make_call(closed_request); });
    SendRecord(Request('R', 10, 0x0001, handle));
    // The close marks the waiting record, as TAPI's close of the call does;
    // the next make call takes the entry.
    tsp_e2e::Locked("E001", [&] {
      com_CallRecordDead(handle);
      return make_call(next_request);
    });
    pbx::Session session;
    for (const pbx::Bytes &a : pbx::default_answers(pbx.config(), held->payload, session)) pbx.send_frame(a);
  }
  start.join();
  ASSERT_TRUE(held.has_value()) << "the start-up never asked for the transfers";
  ASSERT_EQ(started, Outcome::Ok);

  // A request behind the closed call's record: once it is at the PBX, the
  // loop has dealt with the record.
  SendRecord(Request('R', 2, 0x0001, 4711));
  ASSERT_TRUE(pbx.wait_for(pbx::is_query('R', 2), 10s).has_value());
  EXPECT_FALSE(pbx.wait_for(pbx::is_query('R', 10), 0ms).has_value())
      << "the closed call's record went to the PBX under the handle of the call that took its entry";
}

// Link loss while the loop is idle, the recovery already at work when the
// loop reads the restart record: the loop's hold is the one the recovery
// gives back, so afterwards one request is outstanding at a time again.
// After a lost link, with automatic reconnection: both words are set before
// the request thread starts, as the provider's start-up and the receive
// thread set them before the threads that read them exist.
class RequestLoopAfterLinkLoss : public RequestLoop {
protected:
  void SetUp() override {
    restart_setting = VTSP_RESTART;
    Proc_flag = VTSP_RST_LINKLOST;
    RequestLoop::SetUp();
  }
  // One request answered (its ID given): the loop is idle with its hold
  // when the link goes and the recovery takes the link over.
  void IdleLoopThenRecoveryStarts(DWORD first) {
    SendRecord(Request('R', 2, 0x0001, first));
    ASSERT_EQ(WaitCompletions(1).size(), 1u);
    G_tsp_bastblp->PnPthread_state = VTSP_SERVICE;
    req_dtspRecoveryStarts();
  }
  void RecoveryEnds() {
    ASSERT_EQ(req_dtspRecoveryRelease(TRUE), 0);
    G_tsp_bastblp->PnPthread_state = VTSP_THREAD_END;
  }
  // E001's completion on E002 in its entry, holding request id.
  void CompletionEntry(DWORD completion, DWORD id) {
    VTSP_CMPTBL &slot = G_tsp_cmptblp[completion - 1];
    tsp_e2e::TableLocked(VTSP_LOCK_COMPTBL, [&] {
      slot.dwCompletionID = completion;
      slot.dwRequestID = id;
      slot.stbl_index = 0;
      slot.mode = '1';
      memcpy(slot.cmp_dest, "E002", 4);
      return 0;
    });
  }
  // E001's camp-on on E002 waiting for the PBX: the completion entry holds
  // the complete request id, and so does the busy call (entry) it was made
  // on. The line counts that request.
  void CompleteRequestWaiting(DWORD completion, DWORD id, DWORD entry) {
    VTSP_EXTTBL &x = G_tsp_exttblp[0];
    VTSP_CALLTBLENTRY &own = x.call.calltblp->entry[entry];
    CompletionEntry(completion, id);
    tsp_e2e::Locked(x.port, [&] {
      own.hdCall = (LONG)CallOfE001(entry);
      own.dwCallStates = LINECALLSTATE_BUSY;
      own.dwRequestID = id;
      own.callreq_state = 5;  // a complete request
      x.cmp_reqid = completion;
      return x.pbx_reqcntE = 1;
    });
  }
};

TEST_F(RequestLoopAfterLinkLoss, ARestartRecordReadDuringRecoveryLeavesNoSpareHold) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  ASSERT_EQ(b->restart_mode, (DWORD)VTSP_RESTART);
  ASSERT_EQ(Proc_flag, (DWORD)VTSP_RST_LINKLOST);
  b->PnPthread_state = VTSP_SERVICE;
  const DWORD waiting = plat_WaitingThreads();
  VTSP_REQREC restart = {};
  restart.reqkind = VTSP_REQKIND_RESTART;
  SendRecord(restart);
  // The loop parks on the lock (it did not before: it went back to its
  // receive with the lock held).
  for (auto until = std::chrono::steady_clock::now() + kWait;
       plat_WaitingThreads() <= waiting && std::chrono::steady_clock::now() < until;)
    Sleep(20);
  // The recovery ends: the lock is given back, the restart thread is gone.
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_ShiteiSemUnLock(VTSP_LOCK_PBXSDRV, "", &c, &d), 0);
  b->PnPthread_state = VTSP_THREAD_END;

  // Answers come late, but well within the answer timer.
  b->socktimer = 10;
  pbx.script('R', 2, pbx::Reply::success().after(400ms));
  SendRecord(Request('R', 2, 0x0001, 51));
  SendRecord(Request('R', 2, 0x0002, 52));
  auto got = WaitCompletions(2, kWaitMs);
  std::vector<std::pair<DWORD, LONG>> want = {{51u, 0}, {52u, 0}};
  EXPECT_EQ(got, want) << "a second request went out before the first was answered";
}

// The other order: a request outstanding at the link loss, the restart
// record read only after the recovery gave the lock back. That release is
// the loop's hold; it does not wait for another one.
TEST_F(RequestLoopAfterLinkLoss, ARestartRecordReadAfterTheRecoveryKeepsTheHoldItGave) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  b->socktimer = 10;  // the recovery stops the timer long before it runs out
  pbx.script('R', 2, pbx::Reply::silent().times(1));
  SendRecord(Request('R', 2, 0x0001, 61));
  ASSERT_TRUE(pbx.wait_for(IsR(), kWait).has_value());
  // The recovery stops the answer timer and fails the request itself.
  SetEvent(G_tsp_timstope);
  b->PnPthread_state = VTSP_SERVICE;
  VTSP_REQREC restart = {};
  restart.reqkind = VTSP_REQKIND_RESTART;
  SendRecord(restart);
  b->PnPthread_state = VTSP_THREAD_END;
  ASSERT_EQ(req_dtspRecoveryRelease(TRUE), 0);

  SendRecord(Request('R', 2, 0x0002, 62));
  auto got = WaitCompletions(1, kWaitMs);
  ASSERT_EQ(got.size(), 1u) << "the loop waits for a release that never comes";
  EXPECT_EQ(got[0], std::make_pair(62u, (LONG)0));
}

// A request TAPI makes while a recovery owns the link (it re-queries the PBX
// on the new link before it gives it to the loop) is failed at once and not
// sent: the recovery forgets the exchange in progress when it gives the link
// back, so an answer to a request sent meanwhile would find nothing waiting
// for it, and the request would stay pending for ever.
TEST_F(RequestLoopAfterLinkLoss, ARequestWhileTheRecoveryOwnsTheLinkFailsAtOnce) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  b->socktimer = 10;
  IdleLoopThenRecoveryStarts(70);
  pbx.script('R', 2, pbx::Reply::success().after(1000ms).times(1));
  SendRecord(Request('R', 2, 0x0001, 71));
  // The loop either fails the request or sends it.
  for (auto until = std::chrono::steady_clock::now() + kWait;
       Completions().size() == 1 && RFrames() == 1 && std::chrono::steady_clock::now() < until;)
    Sleep(10);
  // Nor does it become the outstanding request: that belongs to the
  // recovery's queries while it owns the link.
  EXPECT_NE(b->tspRequestID.load(), 71u);
  // The recovery gives the link back, forgetting the exchange it ended.
  b->tspRequestID = VTSP_REQID_NONE;
  RecoveryEnds();
  auto early = WaitCompletions(2, kWaitMs);
  ASSERT_EQ(early.size(), 2u) << "the request is still pending";
  EXPECT_EQ(early[1], std::make_pair(71u, (LONG)LINEERR_OPERATIONFAILED));
  EXPECT_EQ(RFrames(), 1u);
  // The loop has its one hold back: the next request goes out and is answered.
  SendRecord(Request('R', 2, 0x0002, 72));
  auto got = WaitCompletions(3, kWaitMs);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], std::make_pair(72u, (LONG)0));
  EXPECT_EQ(RFrames(), 2u);
}

// A conference set-up refused that way marks the call it was made on and
// the consultation call it made: neither waits for it afterwards, so the
// recovery's clear of the call table does not fail it a second time.
TEST_F(RequestLoopAfterLinkLoss, ARefusedRequestLeavesNoCallMarkedWithIt) {
  VTSP_EXTTBL &x = G_tsp_exttblp[0];
  const DWORD conf = CallOfE001(6);
  VTSP_CALLTBLENTRY &own = x.call.calltblp->entry[6], &consult = x.call.calltblp->entry[7];
  tsp_e2e::Locked(x.port, [&] {
    own.hdCall = (LONG)conf;
    consult.hdCall = (LONG)(conf + 1);
    own.dwRequestID = consult.dwRequestID = 81;
    own.callreq_state = consult.callreq_state = 15;
    consult.dwCallStates = DRBTSP_CONSULT;
    return 0;
  });
  IdleLoopThenRecoveryStarts(80);
  SendRecord(Request('R', 2, 0x0001, conf));
  auto c = WaitCompletions(2, kWaitMs);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1], std::make_pair(81u, (LONG)LINEERR_OPERATIONFAILED));
  EXPECT_EQ(tsp_e2e::Locked(x.port, [&] { return consult.dwRequestID; }), 0u);
  tsp_e2e::Locked(x.port, [&] { return com_CalltableClear(nullptr, nullptr, x.call.calltbl_num, x.call.calltblp); });
  EXPECT_EQ(Completions().size(), 2u) << "the request was failed again";
  RecoveryEnds();
}

// TAPI closed a call a transfer or conference request made (or the whole
// line) while the request's record still waited in the queue: the close
// failed the request and marked the call it was made on as completed. The
// record then cannot be sent (the recovery owns the link): TAPI does not hold
// the request any more, so nothing is completed again, and no call keeps
// waiting for it.
struct MadeCallClosed {
  const char *name;
  DWORD pbrq;      // the kind the request marked the call it was made on with
  DWORD made;      // the made call TAPI did not close, 0 when there is none
  DWORD made_pbrq; // the kind on that made call
};
void PrintTo(const MadeCallClosed &k, std::ostream *os) { *os << k.name; }

class RequestLoopMadeCallClosed : public RequestLoopAfterLinkLoss,
                                  public ::testing::WithParamInterface<MadeCallClosed> {};

TEST_P(RequestLoopMadeCallClosed, TheUnsentRecordCompletesNothingAgain) {
  const MadeCallClosed &k = GetParam();
  VTSP_EXTTBL &x = G_tsp_exttblp[0];
  const DWORD call = CallOfE001(6);
  const DWORD id = 91;
  VTSP_CALLTBLENTRY &own = x.call.calltblp->entry[6], &left = x.call.calltblp->entry[7];
  tsp_e2e::Locked(x.port, [&] {
    own.hdCall = (LONG)call;
    own.dwCallStates = LINECALLSTATE_CONNECTED;
    own.dwRequestID = id;
    own.callreq_state = k.pbrq | VTSP_PBRQ_DONE;
    if (k.made != 0) {
      left.hdCall = (LONG)(call + 1);
      left.dwCallStates = k.made;
      left.dwRequestID = id;
      left.callreq_state = k.made_pbrq | VTSP_PBRQ_DONE;
    }
    return 0;
  });
  x.pbx_reqcntE = 1;
  IdleLoopThenRecoveryStarts(90);
  SendRecord(Request('R', 2, 0x0001, call));
  // The unsent record leaves the line's count; a completion, if any, comes
  // before it.
  ASSERT_TRUE(tsp_e2e::WaitFor([&] { return tsp_e2e::Locked(x.port, [&] { return x.pbx_reqcntE; }) == 0; }, kWaitMs));
  auto times = [&] {
    auto c = Completions();
    return std::count_if(c.begin(), c.end(), [&](const auto &done) { return done.first == id; });
  };
  EXPECT_EQ(times(), 0) << "TAPI's close had completed it already";
  EXPECT_EQ(tsp_e2e::Locked(x.port, [&] { return own.dwRequestID; }), 0u);
  EXPECT_EQ(tsp_e2e::Locked(x.port, [&] { return own.callreq_state; }), (DWORD)PBRQNONE);
  EXPECT_EQ(tsp_e2e::Locked(x.port, [&] { return left.dwRequestID; }), 0u);
  // Nor does the recovery's clear of the call table fail it.
  tsp_e2e::Locked(x.port, [&] { return com_CalltableClear(nullptr, nullptr, x.call.calltbl_num, x.call.calltblp); });
  EXPECT_EQ(times(), 0) << "the table's clear completed it";
  RecoveryEnds();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestLoopMadeCallClosed,
    ::testing::Values(MadeCallClosed{"SetupTransferConsultClosed", 22, 0, 0},
                      MadeCallClosed{"SetupTransferExConsultClosed", 59, 0, 0},
                      MadeCallClosed{"PrepareAddConsultClosed", 15, 0, 0},
                      MadeCallClosed{"SetupConferenceConsultClosed", 21, DRBTSP_CONF, 21},
                      MadeCallClosed{"SetupConferenceConfClosed", 21, DRBTSP_CONSULT, 21},
                      MadeCallClosed{"CompleteTransferAsConferenceConfClosed", 7, 0, 0}),
    [](const ::testing::TestParamInfo<MadeCallClosed> &i) { return std::string(i.param.name); });

// A re-initialisation asked for while a link-loss recovery is at work
// fails: the restart thread keeps the driver, and the loop keeps its hold
// for that thread's release. One whose record waited in the queue while
// TAPI closed its line was ended by the close: nothing is completed. One
// made after the close is failed.
struct ReinitialisationDuringRecovery {
  const char *name;
  DWORD closed;  // the mark of the line's last close
  bool failed;   // TAPI still holds request 95
};
void PrintTo(const ReinitialisationDuringRecovery &k, std::ostream *os) { *os << k.name; }

class RequestLoopReinitialisationDuringRecovery
    : public RequestLoopAfterLinkLoss,
      public ::testing::WithParamInterface<ReinitialisationDuringRecovery> {};

TEST_P(RequestLoopReinitialisationDuringRecovery, FailsOnlyARequestTheLineStillHolds) {
  const ReinitialisationDuringRecovery &k = GetParam();
  VTSP_EXTTBL &x = G_tsp_exttblp[0];
  tsp_e2e::Locked(x.port, [&] { return x.closed_reqidE = k.closed; });
  IdleLoopThenRecoveryStarts(90);
  VTSP_BASTBL *b = G_tsp_bastblp;
  tsp_e2e::TableLocked(VTSP_LOCK_BASETBL, [&] { return b->DlltoReq_QueCount = 2; });
  SendRecord(Request('R', 0xFF, 0x0001, 95, VTSP_REQ_TSPREINIT));
  SendRecord(Request('R', 2, 0x0001, 96));
  // The loop took the record (its count went down) and parks on its hold
  // at its head once it is served; the recovery's release lets it go on to
  // the next request.
  ASSERT_TRUE(tsp_e2e::WaitFor(
      [&] {
        return tsp_e2e::TableLocked(VTSP_LOCK_BASETBL, [&] { return b->DlltoReq_QueCount; }) == 1 &&
               com_LockWaitedFor(VTSP_LOCK_PBXSDRV) != FALSE;
      },
      kWaitMs));
  RecoveryEnds();
  auto has96 = [] {
    auto c = Completions();
    return std::any_of(c.begin(), c.end(), [](const auto &done) { return done.first == 96u; });
  };
  ASSERT_TRUE(tsp_e2e::WaitFor(has96, kWaitMs)) << "the loop did not go on after the recovery";
  std::vector<std::pair<DWORD, LONG>> want = {{90u, 0}};
  if (k.failed) want.emplace_back(95u, (LONG)LINEERR_OPERATIONFAILED);
  want.emplace_back(96u, 0);
  EXPECT_EQ(Completions(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RequestLoopReinitialisationDuringRecovery,
    ::testing::Values(ReinitialisationDuringRecovery{"LineClosedWhileItWaited", 95, false},
                      ReinitialisationDuringRecovery{"MadeAfterTheLastClose", 94, true}),
    [](const ::testing::TestParamInfo<ReinitialisationDuringRecovery> &i) { return std::string(i.param.name); });

// The PBX offered a trunk's call before it was sent the line's make call
// waiting in the queue: the offering failed the request and left its call
// IDLE, the request's kind and ID still on it. The record then cannot be
// sent: TAPI has the request's result already, so nothing is completed
// again, and the call waits for no answer any more.
TEST_F(RequestLoopAfterLinkLoss, AnUnsentMakeCallAnOfferingFailedCompletesNothingAgain) {
  ASSERT_NE(G_tsp_trktblp, nullptr);
  VTSP_TRKTBL &t = G_tsp_trktblp[0];
  ASSERT_NE(t.call.calltblp, nullptr);
  const WORD t001 = 0x1001;
  VTSP_CALLTBLENTRY &e = MakeCallAnOfferingFailed(t, 0);
  IdleLoopThenRecoveryStarts(90);
  SendRecord(Request('R', 10, t001, kFailedMakeCall));  // "MC"
  // The unsent record leaves the line's count; a completion, if any, comes
  // before it.
  ASSERT_TRUE(tsp_e2e::WaitFor([&] { return tsp_e2e::Locked(t.port, [&] { return t.pbx_reqcntT; }) == 0; }, kWaitMs));
  for (const auto &done : Completions())
    EXPECT_NE(done.first, kFailedMakeCallId) << "the offering had failed it already";
  EXPECT_EQ(tsp_e2e::Locked(t.port, [&] { return e.dwRequestID; }), 0u);
  RecoveryEnds();
}

// A camp-on whose record cannot be sent (the recovery owns the link) is
// failed once, and its completion entry and the line's reservation go with
// it: kept, the entry held the request's ID, which the PBX's end of a
// completion to the same party would complete again, and the line could
// register no other completion.
TEST_F(RequestLoopAfterLinkLoss, AnUnsentCompleteCallFreesItsCompletionEntry) {
  ASSERT_NE(G_tsp_cmptblp, nullptr);
  VTSP_EXTTBL &x = G_tsp_exttblp[0];
  const DWORD call = CallOfE001(6);
  const DWORD id = 97;
  VTSP_CMPTBL &slot = G_tsp_cmptblp[0];
  CompleteRequestWaiting(1, id, 6);
  IdleLoopThenRecoveryStarts(90);
  SendRecord(Request('R', 3, 0x0001, call));
  auto c = WaitCompletions(2, kWaitMs);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1], std::make_pair(id, (LONG)LINEERR_OPERATIONFAILED));
  EXPECT_EQ(tsp_e2e::TableLocked(VTSP_LOCK_COMPTBL, [&] { return slot.dwCompletionID; }), 0u);
  EXPECT_EQ(tsp_e2e::Locked(x.port, [&] { return x.cmp_reqid; }), 0u);
  RecoveryEnds();
}

// A line's request that names no call (a forwarding, a device-specific
// command) still waited in the queue when TAPI closed the line, which ended
// it. Its record cannot be sent: TAPI holds it no more, so nothing is
// completed; a request made after the close, on the line opened again, is.
TEST_F(RequestLoopAfterLinkLoss, AnUnsentRecordOfARequestTheLineClosedCompletesNothing) {
  VTSP_EXTTBL &x = G_tsp_exttblp[0];
  tsp_e2e::Locked(x.port, [&] { return x.closed_reqidE = 95; });
  IdleLoopThenRecoveryStarts(90);
  SendRecord(Request('R', 2, 0x0001, 95));
  SendRecord(Request('R', 2, 0x0001, 96));
  auto c = WaitCompletions(2, kWaitMs);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1], std::make_pair(96u, (LONG)LINEERR_OPERATIONFAILED));
  for (const auto &done : Completions()) EXPECT_NE(done.first, 95u) << "TAPI ended it at the line's close";
  RecoveryEnds();
}

// The agent's requests (log-in, status, password) are a line's too, and
// fail with the phone's error when they cannot be sent: those TAPI ended at
// the line's close complete nothing, those made after it fail.
TEST_F(RequestLoopAfterLinkLoss, AnUnsentAgentRequestTheLineClosedCompletesNothing) {
  VTSP_EXTTBL &x = G_tsp_exttblp[0];
  tsp_e2e::Locked(x.port, [&] { return x.closed_reqidE = 95; });
  IdleLoopThenRecoveryStarts(90);
  const int codes[] = {0x29, 0x2A, 0x2B};
  for (DWORD k = 0; k < 3; k++) {
    SendRecord(Request('R', codes[k], 0x0001, 93 + k));
    SendRecord(Request('R', codes[k], 0x0001, 96 + k));
  }
  auto c = WaitCompletions(4, kWaitMs);
  ASSERT_EQ(c.size(), 4u);
  for (DWORD k = 0; k < 3; k++) EXPECT_EQ(c[1 + k], std::make_pair(96u + k, (LONG)PHONEERR_OPERATIONFAILED)) << k;
  for (const auto &done : Completions()) {
    EXPECT_FALSE(done.first >= 93u && done.first <= 95u) << done.first << ": TAPI ended it at the line's close";
  }
  RecoveryEnds();
}

// A command the provider sent on its own (a digit, a hook change) carries
// the provider's command ID, never one TAPI gave: failing it tells TAPI
// nothing, whichever way the loop finds the ID.
TEST_F(RequestLoopAfterLinkLoss, ARefusedCommandOfTheProviderCompletesNothingToTapi) {
  VTSP_EXTTBL &x = G_tsp_exttblp[0];
  const DWORD call = CallOfE001(6);
  VTSP_CALLTBLENTRY &e = x.call.calltblp->entry[6];
  tsp_e2e::Locked(x.port, [&] {
    e.hdCall = (LONG)call;
    e.dwRequestID = VTSP_REQID_CMD;
    e.callreq_state = 15;
    e.dwCallStates = LINECALLSTATE_CONNECTED;
    return 0;
  });
  IdleLoopThenRecoveryStarts(80);
  SendRecord(Request('C', 1, 0x0001, call));              // by the call it was sent for
  SendRecord(Request('R', 2, 0x0001, VTSP_REQID_CMD));    // by the ID it carries
  SendRecord(Request('R', 2, 0x0001, 82));                // one of TAPI's, failed after them
  auto c = WaitCompletions(2, kWaitMs);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1], std::make_pair(82u, (LONG)LINEERR_OPERATIONFAILED));
  for (const auto &done : Completions()) EXPECT_NE(done.first, (DWORD)VTSP_REQID_CMD) << "TAPI never made this request";
  EXPECT_EQ(tsp_e2e::Locked(x.port, [&] { return e.dwRequestID; }), 0u);
  RecoveryEnds();
}

// An uncomplete-call record carries the completion ID, not TAPI's request:
// unsent, it fails the request its completion entry holds, as its time-out
// does, and leaves the entry free for the next uncomplete request. A
// completion ID read as a request ID would fail some other request of TAPI
// (maybe another application's) and leave this one open for good.
TEST_F(RequestLoopAfterLinkLoss, AnUnsentUncompleteCallFailsTheRequestItsCompletionHolds) {
  ASSERT_NE(G_tsp_cmptblp, nullptr);
  VTSP_EXTTBL &x = G_tsp_exttblp[0];
  const DWORD completion = 3, id = 98;
  VTSP_CMPTBL &slot = G_tsp_cmptblp[completion - 1];
  CompletionEntry(completion, id);
  tsp_e2e::Locked(x.port, [&] { return x.pbx_reqcntE = 1; });
  IdleLoopThenRecoveryStarts(90);
  SendRecord(Request('R', 21, 0x0001, completion));
  ASSERT_TRUE(tsp_e2e::WaitFor([&] { return tsp_e2e::Locked(x.port, [&] { return x.pbx_reqcntE; }) == 0; }, kWaitMs));
  auto c = Completions();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1], std::make_pair(id, (LONG)LINEERR_OPERATIONFAILED));
  EXPECT_EQ(tsp_e2e::TableLocked(VTSP_LOCK_COMPTBL, [&] { return slot.dwRequestID; }), 0u)
      << "every later uncomplete request on the completion would be refused";
  RecoveryEnds();
}

// The PBX ended the completion while its cancel waited in the queue (its
// end freed the entry and ended the cancel), and the next complete request
// took the entry: the entry holds that request's ID while its call waits
// for its answer. The cancel, unsent, fails nothing of it: failed here, the
// complete request's own answer would complete it a second time.
TEST_F(RequestLoopAfterLinkLoss, AnUnsentUncompleteCallLeavesTheCompleteRequestOfAReusedEntry) {
  ASSERT_NE(G_tsp_cmptblp, nullptr);
  VTSP_EXTTBL &x = G_tsp_exttblp[0];
  const DWORD completion = 3, id = 98;
  VTSP_CMPTBL &slot = G_tsp_cmptblp[completion - 1];
  VTSP_CALLTBLENTRY &own = x.call.calltblp->entry[7];
  CompleteRequestWaiting(completion, id, 7);
  IdleLoopThenRecoveryStarts(90);
  SendRecord(Request('R', 21, 0x0001, completion));
  // A request of TAPI's behind it: once it is failed, the cancel is done.
  // (No early return before the recovery ends: the fixture's stop waits
  // for it.)
  SendRecord(Request('R', 2, 0x0002, 99));
  EXPECT_TRUE(tsp_e2e::WaitFor(
      [&] {
        auto c = Completions();
        return std::any_of(c.begin(), c.end(), [](const auto &done) { return done.first == 99u; });
      },
      kWaitMs));
  for (const auto &done : Completions()) EXPECT_NE(done.first, id) << "the cancel failed the complete request";
  EXPECT_EQ(tsp_e2e::TableLocked(VTSP_LOCK_COMPTBL, [&] { return slot.dwRequestID; }), id);
  EXPECT_EQ(tsp_e2e::Locked(x.port, [&] { return x.pbx_reqcntE; }), 1) << "the complete request's count went";
  EXPECT_EQ(tsp_e2e::Locked(x.port, [&] { return own.dwRequestID; }), id);
  RecoveryEnds();
}

// The monitored-extension request of the configuration dialog carries the
// dialog's own ID and counts nothing on the line: unsent, it tells the
// dialog at once, as its time-out does, and TAPI nothing.
TEST_F(RequestLoopAfterLinkLoss, AnUnsentMonitorRequestTellsTheDialogAndTapiNothing) {
  VTSP_EXTTBL &x = G_tsp_exttblp[0];
  const DWORD dialog = 0xFFF0;
  char name[40];
  snprintf(name, sizeof(name), VTSP_EVT_MONITOREXTNG, (int)dialog);
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  HANDLE ng = nullptr;
  ASSERT_EQ(com_CreateEvent(name, &ng, &c, &d), 0);
  tsp_e2e::Locked(x.port, [&] { return x.pbx_reqcntE = 1; });
  IdleLoopThenRecoveryStarts(90);
  SendRecord(Request('R', 0x2E, 0x0001, dialog));
  // A request of TAPI's behind it: once it is failed, the monitor record is done.
  SendRecord(Request('R', 2, 0x0002, 99));
  EXPECT_EQ(WaitForSingleObject(ng, 5000), WAIT_OBJECT_0) << "the dialog waits for its whole timer";
  auto got = WaitCompletions(2, kWaitMs);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], std::make_pair(99u, (LONG)LINEERR_OPERATIONFAILED));
  EXPECT_EQ(tsp_e2e::Locked(x.port, [&] { return x.pbx_reqcntE; }), 1) << "another request's count went down";
  CloseHandle(ng);
  RecoveryEnds();
}

// In phone advanced mode the lamp command is completed at its send and its
// answer dropped, and it raised no line count: it is not outstanding any
// more, so a link loss before the next request (which ends the outstanding
// request as its time-out would) fails nothing again and lowers no count.
TEST_F(RequestLoop, AnAdvancedModeLampCommandCompletedAtItsSendIsNoLongerOutstanding) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  VTSP_EXTTBL &x = G_tsp_exttblp[0];
  b->PhoneAdvancedMode = 1;
  b->advmode_result = 0;
  tsp_e2e::Locked(x.port, [&] { return x.pbx_reqcntE = 1; });
  // The receive thread drops the answer in this mode; this fixture's
  // stand-in of it would take it for the outstanding request's.
  pbx.script('R', 0x3E, pbx::Reply::silent());
  SendRecord(Request('R', 0x3E, 0x0001, 4713));
  auto c = WaitCompletions(1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], std::make_pair(4713u, (LONG)0));
  ASSERT_TRUE(tsp_e2e::WaitFor([&] { return b->tspRequestID.load() == (DWORD)VTSP_REQID_NONE; }, kWaitMs))
      << "still outstanding: 0x" << std::hex << b->tspRequestID.load();
  rcv_Event_TimeOut();
  EXPECT_EQ(Completions().size(), 1u) << "completed a second time";
  EXPECT_EQ(tsp_e2e::Locked(x.port, [&] { return x.pbx_reqcntE; }), 1);
}

// The lamp command waited in the queue while TAPI closed its line, which
// ended it. Sent after the close it still goes to the PBX, but its
// completion at the send would reach a request TAPI holds no more; one made
// after the close, on the line opened again, is completed.
TEST_F(RequestLoop, AnAdvancedModeLampCommandTheLineClosedCompletesNothingAtItsSend) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  VTSP_EXTTBL &x = G_tsp_exttblp[0];
  b->PhoneAdvancedMode = 1;
  b->advmode_result = 0;
  tsp_e2e::Locked(x.port, [&] { return x.closed_reqidE = 4716; });
  pbx.script('R', 0x3E, pbx::Reply::silent());
  SendRecord(Request('R', 0x3E, 0x0001, 4716));
  SendRecord(Request('R', 0x3E, 0x0001, 4717));
  auto c = WaitCompletions(1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], std::make_pair(4717u, (LONG)0)) << "TAPI ended request 4716 at the line's close";
  EXPECT_EQ(pbx.wait_for_count(pbx::is_query('R', 0x3E), 2, kWait).size(), 2u) << "the lamp was not set at the PBX";
}

// Unsent in advanced mode, the same command fails once and leaves the count
// of the line, which it never raised.
TEST_F(RequestLoopAfterLinkLoss, AnUnsentAdvancedModeLampCommandLeavesTheLineCount) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  VTSP_EXTTBL &x = G_tsp_exttblp[0];
  b->PhoneAdvancedMode = 1;
  b->advmode_result = 0;
  tsp_e2e::Locked(x.port, [&] { return x.pbx_reqcntE = 1; });
  IdleLoopThenRecoveryStarts(90);
  SendRecord(Request('R', 0x3E, 0x0001, 4714));
  SendRecord(Request('R', 2, 0x0002, 4715));
  auto got = WaitCompletions(3, kWaitMs);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], std::make_pair(4714u, (LONG)LINEERR_OPERATIONFAILED));
  EXPECT_EQ(got[2], std::make_pair(4715u, (LONG)LINEERR_OPERATIONFAILED));
  EXPECT_EQ(tsp_e2e::Locked(x.port, [&] { return x.pbx_reqcntE; }), 1) << "another request's count went down";
  RecoveryEnds();
}

TEST_F(RequestLoop, AnEndRecordEndsTheLoopWithTspendok) {
  VTSP_REQREC end = {};
  end.reqkind = VTSP_REQKIND_END;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  HANDLE ok = nullptr;
  ASSERT_EQ(com_OpenEvent(VTSP_EVT_TSPENDOK, &ok, &c, &d), 0);
  SendRecord(end);
  EXPECT_EQ(WaitForSingleObject(ok, 20000), WAIT_OBJECT_0);
  CloseHandle(ok);
  ASSERT_EQ(WaitForSingleObject(reqthread, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(G_tsp_bastblp->reqthread_state, (DWORD)VTSP_THREAD_END);
  EXPECT_EQ(G_tsp_exttblp, nullptr);
  EXPECT_TRUE(LogHas("InformationCode = 1002"));
}

}  // namespace
