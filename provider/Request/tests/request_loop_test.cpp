// The request loop after a start-up against the PBX stand-in: records go to
// the PBX one at a time, records that are not the provider's are refused,
// stale requests are dropped, and every request that cannot be sent is
// completed by the request thread once.
#define STARTUP_STUB_TABLE_STEPS
#include "startup_fixture.h"

using namespace sttest;
using namespace std::chrono_literals;

namespace {

class RequestLoop : public StartupTest {
protected:
  void SetUp() override {
    StartupTest::SetUp();
    ASSERT_EQ(Start(), Outcome::Ok) << TspLog();
  }
  static auto IsR() { return pbx::is_query('R'); }
  size_t RFrames() { return pbx.wait_for_count(IsR(), 100, 0ms).size(); }
};

TEST_F(RequestLoop, ARequestGoesToThePbxAndIsCompletedOnce) {
  G_tsp_bastblp->DlltoReq_QueCount = 5;
  SendRecord(Request('R', 2, 0x0001, 4711));
  auto c = WaitCompletions(1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], std::make_pair(4711u, (LONG)0));
  auto f = pbx.wait_for(IsR(), 5s);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->code(), 2);
  EXPECT_EQ(G_tsp_bastblp->DlltoReq_QueCount, 4u);
  Sleep(300);
  EXPECT_EQ(Completions().size(), 1u);
}

TEST_F(RequestLoop, OnlyOneRequestIsOutstandingAtATime) {
  pbx.script('R', 2, pbx::Reply::success().after(1500ms));
  SendRecord(Request('R', 2, 0x0001, 1));
  SendRecord(Request('R', 2, 0x0002, 2));
  ASSERT_TRUE(pbx.wait_for(IsR(), 5s).has_value());
  Sleep(800);
  EXPECT_EQ(RFrames(), 1u) << "the second request went out before the first was answered";
  auto c = WaitCompletions(2);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].first, 1u);
  EXPECT_EQ(c[1].first, 2u);
  EXPECT_EQ(RFrames(), 2u);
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
  const DWORD handle = (1u << 29) | (0u << 20) | (1u << 10) | 5u;
  x.call.calltblp->entry[5].dwRequestID = 0;
  x.pbx_reqcntE = 2;
  SendRecord(Request('R', 2, 0x0001, handle));
  EXPECT_TRUE(LogHas("req_fromTAPItoPBX() dwRequestID[0x0]"));
  EXPECT_EQ(x.pbx_reqcntE, 1);
  // The call waits again: the same request goes out.
  x.call.calltblp->entry[5].dwRequestID = 77;
  SendRecord(Request('R', 2, 0x0001, handle));
  ASSERT_TRUE(pbx.wait_for(IsR(), 5s).has_value());
  EXPECT_EQ(WaitCompletions(1).size(), 1u);
  EXPECT_EQ(RFrames(), 1u);
}

TEST_F(RequestLoop, ANoticeForALineThatIsNotThereIsDroppedAndTheLoopGoesOn) {
  SendRecord(Request('R', 0xFF, 0x0001, 0x7FFF, VTSP_REQ_OUTOFSERVICE));
  SendRecord(Request('R', 0xFF, 0x0001, 0x7FFF, VTSP_REQ_PARKSTATE));
  SendRecord(Request('R', 2, 0x0001, 31));
  auto c = WaitCompletions(1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].first, 31u);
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
