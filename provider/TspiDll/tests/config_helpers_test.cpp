// The configuration helpers that queue a record for the request thread: a
// record counted against the queue limit either reaches the request socket
// or is taken off the count again.
#include "line_fixture.h"

#include "vtsp_dlgcfg.h"

using namespace linetest;

namespace {

class QueueCountTest : public LineFixture {
 protected:
  DWORD Queued() { return G_tsp_bastblp->DlltoReq_QueCount; }
  void CloseSender() { dll_CloseSendSock(); }
};

TEST_F(QueueCountTest, MonitorRequestThatCannotBeSentIsTakenOffTheQueue) {
  G_tsp_bastblp->socktimer = 1;
  const char list[2][VTSP_MONITORPHONE_SIZE] = {"E002", "E003"};
  CloseSender();
  EXPECT_EQ(dll_SendMonitorExt(2, list, 0xFFF0), -1);
  EXPECT_EQ(Queued(), 0u);
  VTSP_REQREC rec;
  EXPECT_FALSE(NextRecord(&rec, 200));
}

TEST_F(QueueCountTest, DropThatIsNotSentIsTakenOffTheQueue) {
  VTSP_REQREC rec;
  // A key the converter refuses (above 255) and a sender that is gone: the
  // record never leaves, and the count is back where it was.
  dll_CloseDrop("E001", "999", "");
  EXPECT_EQ(Queued(), 0u);
  EXPECT_FALSE(NextRecord(&rec, 200));
  // One that is sent stays counted until the request thread takes it.
  dll_CloseDrop("E001", "003", "T001");
  ASSERT_TRUE(NextRecord(&rec));
  EXPECT_EQ(rec.reqclass, 12);
  EXPECT_EQ(Queued(), 1u);
  G_tsp_bastblp->DlltoReq_QueCount = 0;
  CloseSender();
  dll_CloseDrop("E001", "003", "T001");
  EXPECT_EQ(Queued(), 0u);
}

// Failures never fill the queue: after more failed drops than the queue
// takes, a request is still accepted.
TEST_F(QueueCountTest, ManyFailedDropsLeaveRoomForRequests) {
  for (int i = 0; i < VTSP_QUEUE_LIMIT + 5; i++) dll_CloseDrop("E001", "999", "");
  EXPECT_EQ(Queued(), 0u);
  dll_CloseDrop("E001", "003", "");
  VTSP_REQREC rec;
  EXPECT_TRUE(NextRecord(&rec));
}

} // namespace
