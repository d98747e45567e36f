// Forwarding lists, call information and status, line and address status
// against the in-memory provider of line_fixture.h.
#include "line_fixture.h"

using namespace linetest;

namespace {

class LineQueries : public LineFixture {
 protected:
  alignas(8) BYTE buf[4096] = {};
  template <typename S>
  S *Fresh(DWORD total) {
    memset(buf, 0, sizeof(buf));
    S *s = (S *)buf;
    s->dwTotalSize = total;
    return s;
  }
  void Fwd(VTSP_FWDENTRY *fwd, DWORD slot, BYTE kind, const char *dest) {
    fwd[slot].used = 1;
    fwd[slot].fwd_kind = kind;
    snprintf(fwd[slot].dest, sizeof(fwd[slot].dest), "%s", dest);
  }
  // The converted list as (mode, destination) pairs.
  std::vector<std::pair<DWORD, std::string>> List(DWORD kind, DWORD row) {
    alignas(8) BYTE scratch[VTSP_FWDLIST_SCRATCH] = {};
    EXPECT_EQ(dll_ConvertForwardList(kind, row, (LPLINEFORWARDLIST)scratch), 0);
    auto *l = (LINEFORWARDLIST *)scratch;
    std::vector<std::pair<DWORD, std::string>> out;
    for (DWORD i = 0; i < l->dwNumEntries; i++) {
      const LINEFORWARD &f = l->ForwardList[i];
      EXPECT_EQ(f.dwDestAddressOffset >= 24 * l->dwNumEntries + 32, true);
      out.push_back({f.dwForwardMode, std::string((const char *)scratch + f.dwDestAddressOffset, f.dwDestAddressSize)});
    }
    return out;
  }
};

using Entries = std::vector<std::pair<DWORD, std::string>>;

TEST_F(LineQueries, ForwardSlotsMergeIntoTapiModes) {
  Fwd(ext[0].fwd, 0, 6, "301");
  Fwd(ext[0].fwd, 4, 11, "301");
  EXPECT_EQ(List(1, 0), (Entries{{LINEFORWARDMODE_UNCOND, "301"}}));
  Fwd(ext[0].fwd, 4, 11, "302");
  EXPECT_EQ(List(1, 0), (Entries{{LINEFORWARDMODE_UNCONDINTERNAL, "301"}, {LINEFORWARDMODE_UNCONDEXTERNAL, "302"}}));

  Fwd(ext[1].fwd, 1, 7, "400");
  Fwd(ext[1].fwd, 5, 12, "400");
  Fwd(ext[1].fwd, 6, 13, "400");
  EXPECT_EQ(List(1, 1), (Entries{{LINEFORWARDMODE_BUSY, "400"}, {LINEFORWARDMODE_NOANSWEXTERNAL, "400"}}));
  Fwd(trk[0].fwd, 1, 7, "400");
  Fwd(trk[0].fwd, 2, 8, "400");
  Fwd(trk[0].fwd, 5, 12, "400");
  Fwd(trk[0].fwd, 6, 13, "400");
  EXPECT_EQ(List(2, 0), (Entries{{LINEFORWARDMODE_BUSYNA, "400"}}));
  Fwd(ext[2].fwd, 5, 12, "500");
  Fwd(ext[2].fwd, 6, 13, "500");
  EXPECT_EQ(List(1, 2), (Entries{{LINEFORWARDMODE_BUSYNAEXTERNAL, "500"}}));
}

// Do not disturb hides unconditional forwarding from TAPI, but what the PBX
// reported stays: the query changes nothing.
TEST_F(LineQueries, DoNotDisturbOverridesWithoutChangingTheRow) {
  Fwd(ext[0].fwd, 0, 6, "301");
  ext[0].fwd_flag = 1;
  VTSP_EXTTBL before = ext[0];
  EXPECT_EQ(List(1, 0), (Entries{{LINEFORWARDMODE_UNCOND, ""}}));
  EXPECT_EQ(memcmp(&before, &ext[0], sizeof(before)), 0);
  ext[0].fwd_flag = 0;
  EXPECT_EQ(List(1, 0), (Entries{{LINEFORWARDMODE_UNCONDINTERNAL, "301"}}));
}

TEST_F(LineQueries, AddressStatusReportsForwardingOfLineAndKeys) {
  Open(kLineBase);
  auto *s = Fresh<LINEADDRESSSTATUS>(4096);
  ASSERT_EQ(TSPI_lineGetAddressStatus(Line(1), 0, s), 0);
  EXPECT_EQ(s->dwNeededSize, 64u);
  EXPECT_EQ(s->dwUsedSize, 64u);
  EXPECT_EQ(s->dwForwardNumEntries, 0u);
  EXPECT_EQ(s->dwNumRingsNoAnswer, 4u);

  Fwd(trk[0].fwd, 0, 6, "777");
  s = Fresh<LINEADDRESSSTATUS>(4096);
  ASSERT_EQ(TSPI_lineGetAddressStatus(Line(1), 2, s), 0);  // key 2 shows trunk 1
  ASSERT_EQ(s->dwForwardNumEntries, 1u);
  EXPECT_EQ(s->dwNeededSize, 64u + 90u);
  EXPECT_EQ(s->dwForwardOffset, 64u);
  LINEFORWARD f;
  memcpy(&f, buf + 64, sizeof(f));
  EXPECT_EQ(f.dwForwardMode, (DWORD)LINEFORWARDMODE_UNCONDINTERNAL);
  EXPECT_EQ(f.dwDestAddressSize, 66u);
  EXPECT_EQ(f.dwDestAddressOffset, 64u + 24u);
  EXPECT_EQ(Text(buf, f.dwDestAddressOffset, 66), "777");
  // Too small for the list: the needed size, no entries.
  s = Fresh<LINEADDRESSSTATUS>(100);
  ASSERT_EQ(TSPI_lineGetAddressStatus(Line(1), 2, s), 0);
  EXPECT_EQ(s->dwNeededSize, 154u);
  EXPECT_EQ(s->dwForwardNumEntries, 0u);
}

TEST_F(LineQueries, ParkSlotAddressesNeedExtensionVersion3) {
  Open(kLineBase);
  auto *s = Fresh<LINEADDRESSSTATUS>(4096);
  EXPECT_EQ(TSPI_lineGetAddressStatus(Line(1), 256, s), LINEERR_INVALADDRESSID);
  ASSERT_EQ(TSPI_lineSelectExtVersion(Line(1), 0x30000), 0);
  s = Fresh<LINEADDRESSSTATUS>(4096);
  ASSERT_EQ(TSPI_lineGetAddressStatus(Line(1), 256, s), 0);
  EXPECT_EQ(s->dwNeededSize, 93u);
  EXPECT_EQ(s->dwDevSpecificSize, 29u);
  EXPECT_EQ(buf[s->dwDevSpecificOffset], 3);      // park group
  EXPECT_EQ(buf[s->dwDevSpecificOffset + 1], 1);  // slot
  VTSP_PRKTBL &slot = prk[com_ParkSlotIndex(3, 2)];
  slot.park_state = 1;
  memcpy(slot.holder, "201", 3);
  slot.call.dwCallStates = LINECALLSTATE_ONHOLD;
  slot.call.callerID.dwFlags = LINECALLPARTYID_ADDRESS;
  memcpy(slot.call.callerID.number, "555", 3);
  s = Fresh<LINEADDRESSSTATUS>(4096);
  ASSERT_EQ(TSPI_lineGetAddressStatus(Line(1), 257, s), 0);
  EXPECT_EQ(s->dwNeededSize, 64u + 721u);
  EXPECT_EQ(buf[s->dwDevSpecificOffset + 2], 1);
  EXPECT_EQ(memcmp(buf + s->dwDevSpecificOffset + 4, "201", 3), 0);
  LINECALLINFO image;
  memcpy(&image, buf + s->dwDevSpecificOffset + 29, sizeof(image));
  EXPECT_EQ(image.dwNeededSize, 692u);
  EXPECT_EQ(image.dwLineDeviceID, 0u);
  EXPECT_EQ(image.dwCallerIDSize, 33u);
  EXPECT_EQ(memcmp(buf + s->dwDevSpecificOffset + 29 + image.dwCallerIDOffset, "555", 4), 0);
  EXPECT_EQ(s->dwDevSpecificSize, 29u + image.dwUsedSize);
}

TEST_F(LineQueries, CallCountsByStateAndAddress) {
  Open(kLineBase);
  PutCall('E', 0, 0, LINECALLSTATE_CONNECTED).dwAddressID = 3;
  PutCall('E', 0, 1, LINECALLSTATE_ONHOLD).dwAddressID = 3;
  PutCall('E', 0, 2, LINECALLSTATE_ONHOLDPENDTRANSFER).dwAddressID = 0;
  PutCall('E', 0, 3, DRBTSP_MKCALL).dwAddressID = 3;
  PutCall('E', 0, 4, LINECALLSTATE_IDLE).dwAddressID = 3;
  auto *s = Fresh<LINEADDRESSSTATUS>(4096);
  ASSERT_EQ(TSPI_lineGetAddressStatus(Line(1), 3, s), 0);
  EXPECT_EQ(s->dwNumActiveCalls, 1u);
  EXPECT_EQ(s->dwNumOnHoldCalls, 1u);
  EXPECT_EQ(s->dwNumOnHoldPendCalls, 0u);
  G_tsp_bastblp->brigeMode = 0;
  s = Fresh<LINEADDRESSSTATUS>(4096);
  ASSERT_EQ(TSPI_lineGetAddressStatus(Line(1), 0, s), 0);
  EXPECT_EQ(s->dwNumActiveCalls, 1u);
  EXPECT_EQ(s->dwNumOnHoldPendCalls, 1u);
  EXPECT_EQ(s->dwAddressFeatures, 0x3087u);

  cmp[0] = {5, 0, 0, 0, {}};
  cmp[1] = {6, 0, 2, 0, {}};
  auto *d = Fresh<LINEDEVSTATUS>(4096);
  ASSERT_EQ(TSPI_lineGetLineDevStatus(Line(1), d), 0);
  EXPECT_EQ(d->dwNumActiveCalls, 2u);  // the unanswered request counts here
  EXPECT_EQ(d->dwNumOnHoldCalls, 1u);
  EXPECT_EQ(d->dwNumOnHoldPendCalls, 1u);
  EXPECT_EQ(d->dwNumCallCompletions, 1u);
  EXPECT_EQ(d->dwLineFeatures, 0x18Du);
  EXPECT_EQ(d->dwRoamMode, (DWORD)LINEROAMMODE_UNAVAIL);
  EXPECT_EQ(d->dwDevStatusFlags, (DWORD)LINEDEVSTATUSFLAGS_INSERVICE);
  EXPECT_EQ(d->dwNeededSize, 88u);
  // The settable flags, as TAPI's asynchronous request.
  EXPECT_EQ(TSPI_lineSetLineDevStatus(12, Line(1), LINEDEVSTATUSFLAGS_CONNECTED, 1), 12);
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].id, 12u);
  EXPECT_EQ(done[0].result, 0);
  EXPECT_EQ(ext[0].devstatusflags, 5u);
  EXPECT_EQ(TSPI_lineSetLineDevStatus(13, Line(1), 0, 2), LINEERR_INVALPARAM);
  EXPECT_EQ(TSPI_lineSetLineDevStatus(13, Line(1), LINEDEVSTATUSFLAGS_MSGWAIT, 1), LINEERR_OPERATIONFAILED);
}

TEST_F(LineQueries, CallInfoFollowsTheEntry) {
  Open(kLineBase + 4);
  VTSP_CALLTBLENTRY &e = PutCall('T', 0, 7, LINECALLSTATE_CONNECTED);
  e.dwAddressID = 0;
  e.dwBearerMode = LINEBEARERMODE_VOICE;
  e.dwAppSpecific = 17;
  e.dwOrigin = LINECALLORIGIN_EXTERNAL;
  e.dwReason = LINECALLREASON_CALLCOMPLETION;
  e.dwCompletionID = 9;
  e.dwTrunk = 2;
  e.callerID.dwFlags = LINECALLPARTYID_ADDRESS | LINECALLPARTYID_NAME;
  snprintf(e.callerID.number, sizeof(e.callerID.number), "0312345678");
  snprintf(e.callerID.name, sizeof(e.callerID.name), "Tanaka");
  e.connectedID.dwFlags = LINECALLPARTYID_ADDRESS;
  memcpy(e.key_no, "250", 3);
  snprintf(e.charging, sizeof(e.charging), "Y120");
  auto *ci = Fresh<LINECALLINFO>(sizeof(LINECALLINFO));
  ASSERT_EQ(TSPI_lineGetCallInfo(Call(e.hdCall), ci), 0);
  EXPECT_EQ(ci->dwLineDeviceID, kLineBase + 4);
  EXPECT_EQ(ci->dwAppSpecific, 17u);
  EXPECT_EQ(ci->dwCompletionID, 9u);
  EXPECT_EQ(ci->dwTrunk, 2u);
  EXPECT_EQ(ci->dwRate, 64000u);
  EXPECT_EQ(ci->dwCallStates, 0xFFFBu);
  EXPECT_EQ(ci->dwCallerIDSize, 0u);  // no room for texts
  DWORD need = ci->dwNeededSize;
  EXPECT_GE(need, 1022u);
  ci = Fresh<LINECALLINFO>(need);
  ASSERT_EQ(TSPI_lineGetCallInfo(Call(e.hdCall), ci), 0);
  EXPECT_LE(ci->dwUsedSize, need);
  EXPECT_EQ(Text(buf, ci->dwCallerIDOffset, ci->dwCallerIDSize), "0312345678");
  EXPECT_EQ(Text(buf, ci->dwCallerIDNameOffset, ci->dwCallerIDNameSize), "Tanaka");
  EXPECT_EQ(ci->dwConnectedIDSize, 0u);  // an empty connected number is not written
  EXPECT_EQ(ci->dwDisplaySize, 11u);
  EXPECT_STREQ((const char *)buf + ci->dwDisplayOffset, "0312345678");
  EXPECT_EQ(std::string((const char *)buf + ci->dwChargingInfoOffset, ci->dwChargingInfoSize), "Y120");
  EXPECT_EQ(ci->dwDevSpecificSize, 38u);
  EXPECT_EQ(memcmp(buf + ci->dwDevSpecificOffset, "033", 3), 0);
  EXPECT_EQ(memcmp(e.key_no, "250", 3), 0);  // the entry keeps its own number

  // Call data set through TAPI comes back in the call information.
  BYTE data[128];
  for (int i = 0; i < 128; i++) data[i] = (BYTE)i;
  EXPECT_EQ(TSPI_lineSetCallData(21, Call(e.hdCall), data, 129), LINEERR_INVALPARAM);
  EXPECT_EQ(TSPI_lineSetCallData(21, Call(e.hdCall), data, 128), 21);
  EXPECT_EQ(TSPI_lineSetCallData(22, Call(e.hdCall), data, 4), 22);
  ci = Fresh<LINECALLINFO>(4096);
  ASSERT_EQ(TSPI_lineGetCallInfo(Call(e.hdCall), ci), 0);
  EXPECT_EQ(ci->dwCallDataSize, 4u);
  EXPECT_EQ(memcmp(buf + ci->dwCallDataOffset, data, 4), 0);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].msg, (DWORD)LINE_CALLINFO);
  EXPECT_EQ(ev[0].p1, (DWORD)LINECALLINFOSTATE_CALLDATA);
  EXPECT_EQ((ULONG_PTR)ev[0].htCall, 0x7707u);

  char key[4] = {};
  struct {
    const char *in, *out;
  } keys[] = {{"250", "033"}, {"251", "034"}, {"032", "032"}, {"100", "102"}, {"249", "251"}};
  for (auto &k : keys) {
    dll_RenumberKey(k.in, key);
    EXPECT_STREQ(key, k.out) << k.in;
  }
}

TEST_F(LineQueries, CallStatusFeaturesOfOwnLines) {
  Open(kLineBase + 6);
  VTSP_CALLTBLENTRY &offer = PutCall('V', 0, 0, LINECALLSTATE_OFFERING);
  memcpy(offer.dsportno, "E001", 5);
  offer.offering_attr = 1;
  auto *cs = Fresh<LINECALLSTATUS>(sizeof(LINECALLSTATUS));
  ASSERT_EQ(TSPI_lineGetCallStatus(Call(offer.hdCall), cs), 0);
  EXPECT_EQ(cs->dwCallState, (DWORD)LINECALLSTATE_OFFERING);
  EXPECT_EQ(cs->dwCallFeatures, 0x10120004u);
  EXPECT_EQ(cs->dwNeededSize, 56u);
  offer.offering_attr = 0;
  ASSERT_EQ(TSPI_lineGetCallStatus(Call(offer.hdCall), cs), 0);
  EXPECT_EQ(cs->dwCallFeatures, 0x10100004u);

  Open(kLineBase + 4);
  VTSP_CALLTBLENTRY &d = PutCall('T', 0, 0, LINECALLSTATE_CONNECTED);
  memcpy(d.dsportno, "D001", 5);
  ASSERT_EQ(TSPI_lineGetCallStatus(Call(d.hdCall), cs), 0);
  EXPECT_EQ(cs->dwCallFeatures, (DWORD)LINECALLFEATURE_DROP | LINECALLFEATURE_SETCALLDATA);
  // A read-only query changes nothing of the entry.
  VTSP_CALLTBLENTRY before = d;
  auto *ci = Fresh<LINECALLINFO>(4096);
  ASSERT_EQ(TSPI_lineGetCallInfo(Call(d.hdCall), ci), 0);
  ASSERT_EQ(TSPI_lineGetCallStatus(Call(d.hdCall), cs), 0);
  EXPECT_EQ(memcmp(&before, &d, sizeof(d)), 0);
  EXPECT_EQ(TSPI_lineGetCallStatus(Call(CallHandle(2, 0, 1, 9)), cs), LINEERR_INVALCALLHANDLE);
  EXPECT_EQ(TSPI_lineGetCallStatus(Call(CallHandle(2, 0, 2, 0)), cs), LINEERR_INVALCALLHANDLE);
}

TEST_F(LineQueries, AReusedCallEntryStartsWithoutThePreviousCallsStateMode) {
  Open(kLineBase + 4);
  // The previous call on the entry: gone idle, no longer known to TAPI.
  VTSP_CALLTBLENTRY &old = PutCall('T', 0, 0, LINECALLSTATE_DISCONNECTED);
  old.dwCallStateMode = LINEDISCONNECTMODE_BUSY;
  old.dwCallStates = LINECALLSTATE_IDLE;
  old.htCall = 0;
  char kind = 0;
  DWORD portidx = 0, page = 0, index = 0;
  VTSP_CALLHNDL h = 0;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_dtspMakeCallHndl("T001", &kind, &portidx, &page, &index, &h, &c, &d), 0);
  ASSERT_EQ(index, 0u);  // the same entry again
  // The caller announces the new call and sets its state, not its mode.
  old.htCall = 0x7799;
  old.dwCallStates = LINECALLSTATE_OFFERING;
  auto *cs = Fresh<LINECALLSTATUS>(sizeof(LINECALLSTATUS));
  ASSERT_EQ(TSPI_lineGetCallStatus(Call(h), cs), 0);
  EXPECT_EQ(cs->dwCallState, (DWORD)LINECALLSTATE_OFFERING);
  EXPECT_EQ(cs->dwCallStateMode, 0u);
}

// First-party single-line mode shows only the calls its notify settings ask
// for, and numbers trunks as its users know them.
TEST_F(LineQueries, FirstPartySingleLineHidesCallsByNotifyMode) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  b->tsp_mode = VTSP_MODE_1STPARTY;
  b->brigeMode = 0;
  b->dwNumLines = 1;
  Open(kLineBase);
  ext[0].CallNotify = 0;
  VTSP_CALLTBLENTRY &talk = PutCall('E', 0, 0, LINECALLSTATE_CONNECTED);
  VTSP_CALLTBLENTRY &offer = PutCall('E', 0, 1, LINECALLSTATE_OFFERING);
  offer.dwTrunk = 5;
  offer.dwOrigin = LINECALLORIGIN_EXTERNAL;
  auto *ci = Fresh<LINECALLINFO>(4096);
  ASSERT_EQ(TSPI_lineGetCallInfo(Call(talk.hdCall), ci), 0);
  EXPECT_EQ(ci->dwLineDeviceID, kLineBase);
  EXPECT_EQ(ci->dwCallStates, 0u);  // nothing more is filled
  EXPECT_EQ(ci->dwDevSpecificSize, 0u);
  ci = Fresh<LINECALLINFO>(4096);
  ASSERT_EQ(TSPI_lineGetCallInfo(Call(offer.hdCall), ci), 0);
  EXPECT_EQ(ci->dwCallStates, 0xFFFBu);
  EXPECT_EQ(ci->dwOrigin, (DWORD)LINECALLORIGIN_UNAVAIL);
  EXPECT_EQ(ci->dwTrunk, 4u);  // the value "ON" is not set
  EXPECT_EQ(ci->dwRedirectionIDFlags, (DWORD)LINECALLPARTYID_UNAVAIL);
  auto *cs = Fresh<LINECALLSTATUS>(sizeof(LINECALLSTATUS));
  ASSERT_EQ(TSPI_lineGetCallStatus(Call(offer.hdCall), cs), 0);
  EXPECT_EQ(cs->dwCallFeatures & (LINECALLFEATURE_SENDUSERUSER | LINECALLFEATURE_RELEASEUSERUSERINFO), 0u);
}

}  // namespace
