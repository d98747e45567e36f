// A digit or tone command whose conversion to the PBX's form fails. No
// input of an application makes it fail, so this program puts its own
// conversion in front of the provider's (the provider's calls bind to the
// program's definition first) and has it refuse every record.
#include "line_fixture.h"

#include "vtsp_reqconv.h"

using namespace linetest;

int com_k7qxChangeCommandSF(DWORD, DWORD, const VTSP_REQREC *, VTSP_REQREC *rec) {
  memset(rec, 0, sizeof(*rec));
  return -1;
}

namespace {

class UnconvertedCommand : public LineFixture {};

// Every command takes its place in the request queue before it is converted;
// one that is never sent gives the place back and leaves the call unmarked,
// so refused commands cannot fill the queue.
TEST_F(UnconvertedCommand, GivesItsQueuePlaceBackAndLeavesTheCallUnmarked) {
  Open(kLineBase + 4);
  VTSP_CALLTBLENTRY &call = PutCall('T', 0, 3, LINECALLSTATE_CONNECTED);
  HDRVCALL h = Call(call.hdCall);
  const DWORD before = G_tsp_bastblp->DlltoReq_QueCount;
  WCHAR digits[8] = {};
  LINEGENERATETONE tone = {440, 0, 0, 0};
  EXPECT_EQ(TSPI_lineGatherDigits(h, 1, LINEDIGITMODE_DTMF, digits, 4, u"#", 2000, 2000), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(TSPI_lineGenerateDigits(h, 2, LINEDIGITMODE_DTMF, u"12", 0), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(TSPI_lineGenerateTone(h, 3, LINETONEMODE_CUSTOM, 1000, 1, &tone), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(TSPI_lineMonitorDigits(h, LINEDIGITMODE_DTMF), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(G_tsp_bastblp->DlltoReq_QueCount, before);
  EXPECT_EQ(call.dwRequestID, 0u);
  EXPECT_EQ(call.callreq_state, (DWORD)PBRQNONE);
  EXPECT_EQ(call.lpDigitBuf, nullptr);
}

}  // namespace
