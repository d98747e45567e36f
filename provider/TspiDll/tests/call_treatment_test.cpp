// TSPI_lineSetCallTreatment as the request thread receives it: the frame of
// the busy and device-specific treatments, the call states accepted, the
// refusals that leave nothing marked, and a virtual extension's own count.
#include "line_fixture.h"

#include "vtsp_port.h"

using namespace linetest;

namespace {

// Each test writes a call entry straight into the provider's table, calls
// TSPI_lineSetCallTreatment on it, and then checks three results: the request record, the pending
// mark on the entry and the request counter of the extension that owns the call.
class CallTreatment : public LineFixture {
 protected:
  void SetUp() override {
    LineFixture::SetUp();
    Open(kLineBase + 0);
    Open(kLineBase + 6);
  }
  static HDRVCALL H(const VTSP_CALLTBLENTRY &e) { return Call((ULONG_PTR)e.hdCall); }
  // A record that does turn up is read into a local and lost, so a false result also consumes it.
  bool NoRecord() {
    VTSP_REQREC r;
    return !NextRecord(&r, 50);
  }
};

TEST_F(CallTreatment, FramesOfTheTreatmentsThatHaveACode) {
  struct Case {
    DWORD treatment;
    // Treatments above 0x100 carry their low byte as the code: 0x1FF gives 0xFF and 0x200 wraps to
    // 0x00. Busy doesn't follow this; its constant is 3 but the code sent is 1.
    BYTE code;
  } cases[] = {{LINECALLTREATMENT_BUSY, 1}, {0x101, 0x01}, {0x1FF, 0xFF}, {0x200, 0x00}};
  DWORD id = 0x10;
  for (const auto &k : cases) {
    VTSP_CALLTBLENTRY &e = PutCall('E', 0, 5, LINECALLSTATE_OFFERING);
    memcpy(e.dsportno, "T002", 4);
    id++;
    ASSERT_EQ(TSPI_lineSetCallTreatment(id, H(e), k.treatment), (LONG)id);
    VTSP_REQREC r;
    ASSERT_TRUE(NextRecord(&r));
    EXPECT_EQ(r.reqclass, 0);
    EXPECT_EQ(r.framelen, 15);
    EXPECT_EQ(r.frame[0], VTSP_STX);
    // The length counts bytes 3 to 13, leaving out the STX, the two length bytes themselves and
    // the ETX: 15 - 4 = 11.
    EXPECT_EQ(com_GetLE16(r.frame + 1), 11u);
    EXPECT_EQ(r.frame[3], 'R');
    EXPECT_EQ(r.frame[4], 0x20);
    WORD own = 0, far = 0;
    com_k7qxPortNoConvertToHex("E001", &own);
    com_k7qxPortNoConvertToHex("T002", &far);
    EXPECT_EQ(com_GetLE16(r.frame + 5), own);
    // The frame has four bytes for the call handle, so only its low 32 bits are compared.
    EXPECT_EQ(com_GetLE32(r.frame + 7), (DWORD)e.hdCall);
    EXPECT_EQ(com_GetLE16(r.frame + 11), far);
    EXPECT_EQ(r.frame[13], k.code) << k.treatment;
    EXPECT_EQ(r.frame[14], VTSP_ETX);
    EXPECT_EQ(e.dwRequestID, id);
    EXPECT_EQ(e.callreq_state, 40u);
    // The mark is taken off by hand because an entry with a request ID still set is refused with
    // LINEERR_CALLUNAVAIL.
    e.dwRequestID = 0;
    e.callreq_state = PBRQNONE;
  }
  // Clearing the marks doesn't lower the counter, so the four accepted requests still show.
  EXPECT_EQ(ext[0].pbx_reqcntE, 4);
}

TEST_F(CallTreatment, StatesAndRefusalsBeforeAnyMark) {
  VTSP_CALLTBLENTRY &e = PutCall('E', 0, 5, LINECALLSTATE_OFFERING);
  memcpy(e.dsportno, "T002", 4);
  for (DWORD st : {LINECALLSTATE_ONHOLD, LINECALLSTATE_ONHOLDPENDCONF, LINECALLSTATE_ONHOLDPENDTRANSFER}) {
    e.dwCallStates = st;
    EXPECT_EQ(TSPI_lineSetCallTreatment(0x21, H(e), LINECALLTREATMENT_BUSY), 0x21) << st;
    VTSP_REQREC r;
    EXPECT_TRUE(NextRecord(&r));
    e.dwRequestID = 0;
    e.callreq_state = PBRQNONE;
  }
  // The three accepted hold requests raised this counter; starting again from zero lets the check
  // after the loop show that refusals add nothing.
  ext[0].pbx_reqcntE = 0;
  // The last row also has a wrong state and a wrong treatment, so its result shows that the
  // pending check comes before both.
  struct Case {
    DWORD state;
    DWORD treatment;
    bool far;
    DWORD pending;
    LONG want;
  } cases[] = {
      {LINECALLSTATE_CONNECTED, LINECALLTREATMENT_BUSY, true, 0, LINEERR_INVALCALLSTATE},
      {LINECALLSTATE_IDLE, LINECALLTREATMENT_BUSY, true, 0, LINEERR_INVALCALLSTATE},
      {LINECALLSTATE_OFFERING, LINECALLTREATMENT_SILENCE, true, 0, LINEERR_INVALPARAM},
      {LINECALLSTATE_OFFERING, LINECALLTREATMENT_RINGBACK, true, 0, LINEERR_INVALPARAM},
      {LINECALLSTATE_OFFERING, LINECALLTREATMENT_MUSIC, true, 0, LINEERR_INVALPARAM},
      {LINECALLSTATE_OFFERING, 0, true, 0, LINEERR_INVALPARAM},
      {LINECALLSTATE_OFFERING, 0x100, true, 0, LINEERR_INVALPARAM},
      {LINECALLSTATE_OFFERING, LINECALLTREATMENT_BUSY, false, 0, LINEERR_OPERATIONFAILED},
      // A pending request is refused before the treatment is looked at.
      {LINECALLSTATE_CONNECTED, 0, true, 0x99, LINEERR_CALLUNAVAIL},
  };
  for (const auto &k : cases) {
    e.dwCallStates = k.state;
    e.dwRequestID = k.pending;
    // Four zero bytes stand for a call without a far-end number, which fails even when state and
    // treatment are acceptable.
    memcpy(e.dsportno, k.far ? "T002" : "\0\0\0\0", 4);
    EXPECT_EQ(TSPI_lineSetCallTreatment(0x30, H(e), k.treatment), k.want) << k.state << " " << k.treatment;
    EXPECT_TRUE(NoRecord());
    // A refusal must keep the earlier request's ID, 0x99 in the last row, rather than overwrite or
    // clear it.
    EXPECT_EQ(e.dwRequestID, k.pending);
  }
  EXPECT_EQ(ext[0].pbx_reqcntE, 0);
  EXPECT_TRUE(Completions().empty());
  EXPECT_EQ(TSPI_lineSetCallTreatment(0x31, Call(0x12345), LINECALLTREATMENT_BUSY), LINEERR_INVALCALLHANDLE);
}

TEST_F(CallTreatment, VirtualExtensionCallRaisesItsOwnCount) {
  VTSP_CALLTBLENTRY &v = PutCall('V', 0, 2, LINECALLSTATE_OFFERING);
  memcpy(v.dsportno, "E002", 4);
  ASSERT_EQ(TSPI_lineSetCallTreatment(0x41, H(v), LINECALLTREATMENT_BUSY), 0x41);
  EXPECT_EQ(vext[0].pbx_reqcntV, 1);
  EXPECT_EQ(ext[0].pbx_reqcntE, 0);
  // A failed send undoes the mark and the count.
  v.dwRequestID = 0;
  v.callreq_state = PBRQNONE;
  dll_CloseSendSock();
  EXPECT_EQ(TSPI_lineSetCallTreatment(0x42, H(v), LINECALLTREATMENT_BUSY), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(v.dwRequestID, 0u);
  EXPECT_EQ(v.callreq_state, (DWORD)PBRQNONE);
  // The 1 is left from the first, successful request; a failed send that kept its count would give
  // 2.
  EXPECT_EQ(vext[0].pbx_reqcntV, 1);
}

}  // namespace
