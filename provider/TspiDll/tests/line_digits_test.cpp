// Digit and tone commands, the status-message records and media detection:
// the records the provider queues to the request thread are read from its
// socket and taken apart.
#include "line_fixture.h"

using namespace linetest;

namespace {

// Each test starts from a connected call on the first trunk whose far end is extension port E002,
// because the tests below show that the digit and tone commands look at both the call state and
// that port.
class LineDigits : public LineFixture {
 protected:
  // Points into the trunk's call page, which the base fixture frees in TearDown, so it is valid
  // only while a test runs.
  VTSP_CALLTBLENTRY *call = nullptr;
  void SetUp() override {
    LineFixture::SetUp();
    // Four extensions take devices 100 to 103, so this is device 104, the first trunk, which the
    // tests address as Line(5).
    Open(kLineBase + 4);
    call = &PutCall('T', 0, 3, LINECALLSTATE_CONNECTED);
    // Five bytes take the terminating NUL along. The 2 in E002 is the port byte the gathering test
    // finds at the start of the command's parameters.
    memcpy(call->dsportno, "E002", 5);
  }
  // Built from the entry at each use, so a test that changes the entry's handle gets the new one.
  HDRVCALL H() { return Call(call->hdCall); }
  // Parameters of the binary "C" command after port and handle.
  static const BYTE *Param(const VTSP_REQREC &r) { return r.frame + VTSP_PBX_PARAM; }
};

TEST_F(LineDigits, GatherMarksTheCallAndQueuesTheCommand) {
  WCHAR digits[8] = {};
  // The arguments are the end-to-end ID, digit mode, buffer, digit count, termination digits, and
  // the first-digit and inter-digit timeouts in milliseconds.
  ASSERT_EQ(TSPI_lineGatherDigits(H(), 0x1234, LINEDIGITMODE_DTMF, digits, 4, u"#", 2999, 500), 0);
  EXPECT_EQ(call->dwRequestID, (DWORD)VTSP_REQID_CMD);
  EXPECT_EQ(call->callreq_state, (DWORD)PBRQGATHERDIGITS);
  EXPECT_EQ(call->dwEndToEndID, 0x1234u);
  EXPECT_EQ(call->lpDigitBuf, digits);
  EXPECT_EQ(call->dwNumDigits, 4u);
  VTSP_REQREC r;
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(r.reqkind, VTSP_REQKIND_REQUEST);
  EXPECT_EQ(r.reqclass, PBRQGATHERDIGITS);
  EXPECT_EQ(r.frame[VTSP_PBX_KIND], 'C');
  // The command carries the call's handle as its request ID, while the entry itself is marked with
  // the constant VTSP_REQID_CMD.
  EXPECT_EQ(com_GetLE32(r.frame + VTSP_PBX_REQID), (DWORD)call->hdCall);
  // The parameters are packed without padding: port at 0, a 16-bit field at 1, the end-to-end ID
  // at 3, digit count at 7, the two timeouts at 8 and 12, then the termination digit. The
  // multi-byte fields are therefore read with the little-endian helpers and not through a struct.
  const BYTE *p = Param(r);
  EXPECT_EQ(p[0], 2);  // the far-end port
  EXPECT_EQ(com_GetLE16(p + 1), 0x0002);
  EXPECT_EQ(com_GetLE32(p + 3), 0x1234u);
  EXPECT_EQ(p[7], 4);                        // digits
  EXPECT_EQ(com_GetLE32(p + 8), 2000u);      // 2999 ms: 2 s
  // Dropping the fraction alone would turn 500 ms into 0, so short timeouts are expected to be
  // raised to one full second.
  EXPECT_EQ(com_GetLE32(p + 12), 1000u);     // 500 ms: 1 s
  EXPECT_EQ(p[16], 1);
  EXPECT_EQ(p[17], '#');

  // A second command before the PBX answered; monitoring runs beside it.
  EXPECT_EQ(TSPI_lineGenerateDigits(H(), 1, LINEDIGITMODE_DTMF, u"12", 0), LINEERR_CALLUNAVAIL);
  // Monitoring is accepted while the gathering waits, and it must not replace the pending
  // request's state, which is checked after its record is read.
  EXPECT_EQ(TSPI_lineMonitorDigits(H(), LINEDIGITMODE_DTMF), 0);
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(r.reqclass, PBRQMONITORDIGITS);
  EXPECT_EQ(call->callreq_state, (DWORD)PBRQGATHERDIGITS);
  // Cancelling gives up the old buffer at once.
  call->dwRequestID = 0;
  // A null buffer means cancel. The 99 digits, the termination string "xx" and the zero timeouts
  // would be refused for a real gathering, so success shows that they are ignored here, and the
  // frame goes out with a digit count of 0.
  ASSERT_EQ(TSPI_lineGatherDigits(H(), 0x99, LINEDIGITMODE_DTMF, nullptr, 99, u"xx", 0, 0), 0);
  EXPECT_EQ(call->lpDigitBuf, nullptr);
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(Param(r)[7], 0);
}

// The table cases use handle 0x12345, which names no call of the fixture. Getting the parameter's
// own error instead of a handle error proves that the parameters are checked first.
TEST_F(LineDigits, ParametersAreCheckedBeforeTheCall) {
  WCHAR digits[20] = {};
  struct {
    DWORD mode, num;
    const char16_t *term;
    DWORD first;
    LONG result;
  } cases[] = {
      {LINEDIGITMODE_PULSE, 4, nullptr, 1000, LINEERR_INVALDIGITMODE},
      {LINEDIGITMODE_DTMF, 0, nullptr, 1000, LINEERR_INVALPARAM},
      {LINEDIGITMODE_DTMF, 17, nullptr, 1000, LINEERR_INVALPARAM},
      {LINEDIGITMODE_DTMF, 4, u"##", 1000, LINEERR_INVALPARAM},
      {LINEDIGITMODE_DTMF, 4, u"", 1000, LINEERR_INVALPARAM},
      {LINEDIGITMODE_DTMF, 4, u"A", 1000, LINEERR_INVALPARAM},
      {LINEDIGITMODE_DTMF, 4, nullptr, 0, LINEERR_INVALTIMEOUT},
      {LINEDIGITMODE_DTMF, 4, nullptr, 61000, LINEERR_INVALTIMEOUT},
  };
  // The buffer and the second timeout are the same in every case, so each row differs from a valid
  // request in one value, such as 17 digits or a first timeout of 61000 ms.
  for (auto &c : cases)
    EXPECT_EQ(TSPI_lineGatherDigits(Call(0x12345), 1, c.mode, digits, c.num, c.term, c.first, 1000), c.result);
  // These two strings sit on either side of the length limit: 33 digits are refused here, and 32
  // are accepted at the end of the test.
  std::u16string d32(32, u'5'), d33(33, u'5');
  EXPECT_EQ(TSPI_lineGenerateDigits(H(), 1, LINEDIGITMODE_DTMF, d33.c_str(), 0), LINEERR_INVALPARAM);
  EXPECT_EQ(TSPI_lineGenerateDigits(H(), 1, LINEDIGITMODE_DTMF, u"12A", 0), LINEERR_INVALPARAM);
  EXPECT_EQ(TSPI_lineGenerateDigits(H(), 1, LINEDIGITMODE_DTMF, u"1", 100), LINEERR_INVALPARAM);
  EXPECT_EQ(TSPI_lineGenerateTone(H(), 1, 0x20, 0, 0, nullptr), LINEERR_INVALTONEMODE);
  EXPECT_EQ(TSPI_lineGenerateTone(H(), 1, LINETONEMODE_BUSY, 100000, 0, nullptr), LINEERR_INVALPARAM);
  EXPECT_EQ(TSPI_lineGenerateTone(H(), 1, LINETONEMODE_CUSTOM, 1000, 0, nullptr), LINEERR_INVALPARAM);
  EXPECT_EQ(TSPI_lineMonitorDigits(H(), LINEDIGITMODE_PULSE), LINEERR_INVALDIGITMODE);
  VTSP_REQREC r;
  // A refused request must queue nothing. The short wait is enough to notice a record without
  // slowing the test much.
  EXPECT_FALSE(NextRecord(&r, 100));
  // A marker left by one of the refusals would make the valid generation below fail as
  // unavailable.
  EXPECT_EQ(call->dwRequestID, 0u);
  EXPECT_EQ(TSPI_lineGenerateDigits(H(), 1, LINEDIGITMODE_DTMF, d32.c_str(), 0), 0);
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(r.reqclass, PBRQGENERATEDIGITS);
}

// The same tone request is tried with one condition changed at a time: first the call state, then
// the far-end port, then the kind of line.
TEST_F(LineDigits, CallStateAndLineKindDecide) {
  call->dwCallStates = LINECALLSTATE_OFFERING;
  EXPECT_EQ(TSPI_lineGenerateTone(H(), 1, LINETONEMODE_BEEP, 1000, 0, nullptr), LINEERR_INVALCALLSTATE);
  call->dwCallStates = LINECALLSTATE_CONNECTED;
  // The call is connected again, so this refusal can only come from the far end no longer being an
  // E port.
  memcpy(call->dsportno, "C001", 5);
  EXPECT_EQ(TSPI_lineGenerateTone(H(), 1, LINETONEMODE_BEEP, 1000, 0, nullptr), LINEERR_INVALCALLSTATE);
  // Device 106 is the first virtual extension, after four extensions and two trunks. Its call is
  // connected, yet monitoring is refused with a line error and not a call-state error.
  Open(kLineBase + 6);
  VTSP_CALLTBLENTRY &v = PutCall('V', 0, 0, LINECALLSTATE_CONNECTED);
  EXPECT_EQ(TSPI_lineMonitorDigits(Call(v.hdCall), 0), LINEERR_INVALLINEHANDLE);
  // With the extension port put back, the same call accepts a tone request again, and a tone mode
  // of 0 is let through to the PBX.
  memcpy(call->dsportno, "E002", 5);
  ASSERT_EQ(TSPI_lineGenerateTone(H(), 7, 0, 0, 0, nullptr), 0);
  VTSP_REQREC r;
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(r.reqclass, PBRQGENERATETONE);
}

// A command that cannot be sent leaves no marker behind: nothing would ever
// clear it, and the call would refuse every later request.
TEST_F(LineDigits, FailedSendLeavesNoMarker) {
  dll_CloseSendSock();  // the sender is gone
  // Taken before the attempt, so that the check at the end shows a failed send does not leave the
  // queue count raised.
  DWORD before = G_tsp_bastblp->DlltoReq_QueCount;
  WCHAR digits[4];
  EXPECT_EQ(TSPI_lineGatherDigits(H(), 5, LINEDIGITMODE_DTMF, digits, 2, nullptr, 1000, 1000), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(call->dwRequestID, 0u);
  EXPECT_EQ(call->callreq_state, (DWORD)PBRQNONE);
  EXPECT_EQ(call->lpDigitBuf, nullptr);
  EXPECT_EQ(G_tsp_bastblp->DlltoReq_QueCount, before);
}

// A generation while a gathering runs (its command answered) keeps apart
// from it: the gathering's ID and buffer stay for its end, whether the
// generation is sent or refused; the generation keeps its own ID.
TEST_F(LineDigits, GenerationDuringAGatheringLeavesTheGatheringAlone) {
  WCHAR digits[8] = {};
  ASSERT_EQ(TSPI_lineGatherDigits(H(), 0x1234, LINEDIGITMODE_DTMF, digits, 4, nullptr, 2000, 2000), 0);
  VTSP_REQREC r;
  ASSERT_TRUE(NextRecord(&r));
  // The PBX took the gathering: the call no longer waits for an answer.
  call->dwRequestID = 0;
  // Clearing both fields by hand plays the PBX's answer. With dwRequestID still set, the
  // generation below would be refused with LINEERR_CALLUNAVAIL.
  call->callreq_state = PBRQNONE;
  ASSERT_EQ(TSPI_lineGenerateDigits(H(), 0x77, LINEDIGITMODE_DTMF, u"12", 0), 0);
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(call->dwEndToEndID, 0x1234u);
  EXPECT_EQ(call->dwGenerateE2EID, 0x77u);
  EXPECT_EQ(call->lpDigitBuf, digits);
  call->dwRequestID = 0;
  call->callreq_state = PBRQNONE;
  ASSERT_EQ(TSPI_lineGenerateTone(H(), 0x78, LINETONEMODE_BEEP, 1000, 0, nullptr), 0);
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(call->dwEndToEndID, 0x1234u);
  // The second generation replaces the first one's ID, 0x77 by 0x78, while the gathering's 0x1234
  // is untouched.
  EXPECT_EQ(call->dwGenerateE2EID, 0x78u);
  call->dwRequestID = 0;
  call->callreq_state = PBRQNONE;
  dll_CloseSendSock();
  EXPECT_EQ(TSPI_lineGenerateDigits(H(), 0x79, LINEDIGITMODE_DTMF, u"3", 0), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(call->dwEndToEndID, 0x1234u);
  EXPECT_EQ(call->lpDigitBuf, digits);
  EXPECT_EQ(call->dwNumDigits, 4u);
  // The failed generation clears its own ID, leaving neither 0x78 nor 0x79 behind, so no later end
  // of a generation can be matched to it.
  EXPECT_EQ(call->dwGenerateE2EID, 0u);
}

TEST_F(LineDigits, StatusMessagesQueueParkStateAndOutOfService) {
  Open(kLineBase);
  ASSERT_EQ(TSPI_lineSetStatusMessages(Line(1), 0, LINEADDRESSSTATE_DEVSPECIFIC), 0);
  VTSP_REQREC r;
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(r.reqclass, VTSP_REQ_PARKSTATE);
  // STX and the two length bytes come first. The length of 9 then counts bytes 3 to 11, with ETX
  // included, which makes 12 in all.
  EXPECT_EQ(r.framelen, 12);
  EXPECT_EQ(r.frame[0], VTSP_STX);
  EXPECT_EQ(com_GetLE16(r.frame + 1), 9);
  EXPECT_EQ(r.frame[3], 'R');
  EXPECT_EQ(r.frame[4], 0xFF);
  EXPECT_EQ(com_GetLE16(r.frame + 5), 0x0001);
  EXPECT_EQ(com_GetLE32(r.frame + 7), 1u);
  EXPECT_EQ(r.frame[11], VTSP_ETX);
  EXPECT_EQ(ext[0].dwAddressStates, (DWORD)LINEADDRESSSTATE_DEVSPECIFIC);
  // A trunk queues none; an unmounted extension its out-of-service notice.
  ASSERT_EQ(TSPI_lineSetStatusMessages(Line(5), LINEDEVSTATE_OUTOFSERVICE, LINEADDRESSSTATE_DEVSPECIFIC), 0);
  EXPECT_FALSE(NextRecord(&r, 100));
  // The notice depends on the extension's mount state, so the row is changed directly before the
  // status messages are set again.
  ext[0].ext_state = VTSP_NOTMOUNTED;
  ASSERT_EQ(TSPI_lineSetStatusMessages(Line(1), LINEDEVSTATE_OUTOFSERVICE, 0), 0);
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(r.reqclass, VTSP_REQ_OUTOFSERVICE);

  EXPECT_EQ(TSPI_lineSetDefaultMediaDetection(Line(1), LINEMEDIAMODE_INTERACTIVEVOICE), 0);
  // One unsupported bit spoils the whole mask, even though interactive voice alone was accepted
  // just before.
  EXPECT_EQ(TSPI_lineSetDefaultMediaDetection(Line(1), LINEMEDIAMODE_INTERACTIVEVOICE | 8), LINEERR_INVALMEDIAMODE);
  EXPECT_EQ(TSPI_lineSetMediaMode(H(), 8), LINEERR_INVALMEDIAMODE);
  EXPECT_EQ(TSPI_lineSetMediaMode(H(), LINEMEDIAMODE_INTERACTIVEVOICE), 0);
  LINECALLPARAMS cp = {};
  cp.dwBearerMode = LINEBEARERMODE_VOICE;
  cp.dwMaxRate = 3100;
  cp.dwMediaMode = LINEMEDIAMODE_INTERACTIVEVOICE;
  cp.dwAddressMode = LINEADDRESSMODE_ADDRESSID;
  EXPECT_EQ(TSPI_lineConditionalMediaDetection(Line(1), LINEMEDIAMODE_INTERACTIVEVOICE, &cp), 0);
  // The highest accepted rate is 3100, so one more is enough to be refused.
  cp.dwMaxRate = 3101;
  EXPECT_EQ(TSPI_lineConditionalMediaDetection(Line(1), LINEMEDIAMODE_INTERACTIVEVOICE, &cp), LINEERR_INVALRATE);
  // The rate goes back to 0 so that the next refusal can only be due to the address mode.
  cp.dwMaxRate = 0;
  cp.dwAddressMode = LINEADDRESSMODE_DIALABLEADDR;
  EXPECT_EQ(TSPI_lineConditionalMediaDetection(Line(1), LINEMEDIAMODE_INTERACTIVEVOICE, &cp), LINEERR_INVALADDRESSMODE);

  ASSERT_EQ(TSPI_lineSetAppSpecific(H(), 0x42), 0);
  EXPECT_EQ(call->dwAppSpecific, 0x42u);
  // There is no wait here: the event has to reach the callback before TSPI_lineSetAppSpecific
  // returns, and it has to be the last one recorded.
  auto ev = Events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().msg, (DWORD)LINE_CALLINFO);
  EXPECT_EQ(ev.back().p1, (DWORD)LINECALLINFOSTATE_APPSPECIFIC);
}

}  // namespace
