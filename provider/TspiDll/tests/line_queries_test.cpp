// Forwarding lists, call information and status, line and address status
// against the in-memory provider of line_fixture.h.
#include "line_fixture.h"

#include <chrono>
#include <future>
#include <thread>

#include "vtsp_park.h"
#include "vtsp_rcv.h"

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
  // A page the line does not have: the walk of its pages fails.
  EXPECT_EQ(TSPI_lineGetCallStatus(Call(CallHandle(2, 0, 2, 0)), cs), LINEERR_OPERATIONFAILED);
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

// The address status of a slot in use counts the parked call's image with
// its charging text, so a structure of exactly the needed size holds all of
// it, the key number at the image's end included.
TEST_F(LineQueries, ParkedCallImageFitsItsNeededSize) {
  Open(kLineBase);
  ASSERT_EQ(TSPI_lineSelectExtVersion(Line(1), 0x30000), 0);
  VTSP_PRKTBL &slot = prk[com_ParkSlotIndex(3, 5)];
  slot.park_state = 1;
  slot.call.dwCallStates = LINECALLSTATE_ONHOLD;
  slot.call.callerID.dwFlags = LINECALLPARTYID_ADDRESS | LINECALLPARTYID_NAME;
  memcpy(slot.call.callerID.number, "555", 3);
  memcpy(slot.call.callerID.name, "Sato", 4);
  slot.call.calledID.dwFlags = LINECALLPARTYID_ADDRESS;
  memcpy(slot.call.calledID.number, "201", 3);
  memcpy(slot.call.key_no, "250", 3);
  for (std::string charging : {std::string(), std::string("Y12"), std::string(16, '9')}) {
    memset(slot.call.charging, 0, sizeof(slot.call.charging));
    memcpy(slot.call.charging, charging.data(), charging.size());
    auto *s = Fresh<LINEADDRESSSTATUS>(4096);
    ASSERT_EQ(TSPI_lineGetAddressStatus(Line(1), 260, s), 0);
    const DWORD need = s->dwNeededSize;
    EXPECT_EQ(need, 64u + 29u + 692u + charging.size()) << charging;

    s = Fresh<LINEADDRESSSTATUS>(need);
    ASSERT_EQ(TSPI_lineGetAddressStatus(Line(1), 260, s), 0);
    EXPECT_EQ(s->dwNeededSize, need);
    EXPECT_LE(s->dwUsedSize, need) << charging;
    ASSERT_EQ(s->dwDevSpecificOffset, 64u);
    EXPECT_EQ(s->dwDevSpecificSize, s->dwUsedSize - 64u);
    LINECALLINFO image;
    memcpy(&image, buf + 64 + 29, sizeof(image));
    EXPECT_EQ(image.dwTotalSize, need - 64u - 29u);
    EXPECT_EQ(image.dwChargingInfoSize, charging.size());
    ASSERT_EQ(image.dwDevSpecificSize, 38u) << charging;
    EXPECT_EQ(memcmp(buf + 64 + 29 + image.dwDevSpecificOffset, "033", 3), 0);
    EXPECT_EQ(64u + 29u + image.dwUsedSize, s->dwUsedSize);

    // One byte less: the needed size and nothing of the slot.
    s = Fresh<LINEADDRESSSTATUS>(need - 1);
    ASSERT_EQ(TSPI_lineGetAddressStatus(Line(1), 260, s), 0);
    EXPECT_EQ(s->dwNeededSize, need);
    EXPECT_EQ(s->dwUsedSize, 64u);
    EXPECT_EQ(s->dwDevSpecificSize, 0u);
  }
}

// The park table is made for one group in first-party mode and for all 64
// otherwise; the address status and the park notice read it by the same
// rule whatever the mode word holds, so a table of exactly that size is
// never read past (the last slot of the line's group is read here).
TEST_F(LineQueries, ParkSlotsAreReadInsideTheTableAsMade) {
  Open(kLineBase);
  ASSERT_EQ(TSPI_lineSelectExtVersion(Line(1), 0x30000), 0);
  ext[0].dwAddressStates = LINEADDRESSSTATE_DEVSPECIFIC;
  for (DWORD mode : {0u, 1u, 2u}) {
    G_tsp_bastblp->tsp_mode = mode;
    const DWORD groups = mode == VTSP_MODE_1STPARTY ? 1 : VTSP_PARK_GROUPS;
    ASSERT_EQ(com_ParkGroups(), groups) << mode;  // what the table's maker asks for
    std::vector<VTSP_PRKTBL> table(groups * VTSP_PARK_SLOTS);
    DWORD at = 0;
    ASSERT_EQ(com_ParkSlotAt(3, 64, &at), 0);
    ASSERT_LT(at, table.size());
    table[at].park_state = 1;
    memcpy(table[at].holder, "209", 3);
    G_tsp_prktblp = table.data();
    auto *s = Fresh<LINEADDRESSSTATUS>(4096);
    EXPECT_EQ(TSPI_lineGetAddressStatus(Line(1), 319, s), 0) << mode;
    EXPECT_EQ(buf[s->dwDevSpecificOffset + 1], 64) << mode;
    EXPECT_EQ(buf[s->dwDevSpecificOffset + 2], 1) << mode;
    EXPECT_EQ(memcmp(buf + s->dwDevSpecificOffset + 4, "209", 3), 0) << mode;
    EXPECT_EQ(com_k7qxNotifyParkState(3, 64), 0) << mode;
    G_tsp_prktblp = prk;
  }
  EXPECT_EQ(com_ParkSlotAt(3, 65, nullptr), -1);
}

// TAPI's addresses 163 and 164 are the call and answer buttons, which the
// calls and the key rules know as keys 250 and 251.
TEST_F(LineQueries, CallAndAnswerButtonsReportTheirFeaturesAndCalls) {
  Open(kLineBase);  // third-party mode with bridged keys
  auto *s = Fresh<LINEADDRESSSTATUS>(4096);
  for (DWORD addr : {163u, 164u}) {
    ASSERT_EQ(TSPI_lineGetAddressStatus(Line(1), addr, s), 0);
    EXPECT_EQ(s->dwAddressFeatures, 0x3087u) << addr;
  }
  PutCall('E', 0, 0, LINECALLSTATE_CONNECTED).dwAddressID = 250;
  PutCall('E', 0, 1, LINECALLSTATE_ONHOLD).dwAddressID = 251;
  PutCall('E', 0, 2, LINECALLSTATE_ONHOLD).dwAddressID = 251;
  struct {
    DWORD addr, active, onhold;
  } want[] = {{163, 1, 0}, {164, 0, 2}, {3, 0, 0}};
  for (auto &w : want) {
    s = Fresh<LINEADDRESSSTATUS>(4096);
    ASSERT_EQ(TSPI_lineGetAddressStatus(Line(1), w.addr, s), 0);
    EXPECT_EQ(s->dwNumActiveCalls, w.active) << w.addr;
    EXPECT_EQ(s->dwNumOnHoldCalls, w.onhold) << w.addr;
  }
  // A talking call takes originating, pickup and unpark off the buttons.
  s = Fresh<LINEADDRESSSTATUS>(4096);
  ASSERT_EQ(TSPI_lineGetAddressStatus(Line(1), 164, s), 0);
  EXPECT_EQ(s->dwAddressFeatures, 0x3001u);
}

// What an event callback of the line asked, and what it got.
struct Reentry {
  HDRVCALL call = nullptr;
  int events = 0;
  LONG info = 1, status = 1, address = 1;
  DWORD state = 0, addressid = 0;
};
Reentry g_reentry;

void CALLBACK QueryingEvent(HTAPILINE, HTAPICALL, DWORD msg, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
  if (msg != LINE_LINEDEVSTATE) return;
  g_reentry.events++;
  alignas(8) BYTE info[2048] = {};
  ((LPLINECALLINFO)info)->dwTotalSize = sizeof(info);
  g_reentry.info = TSPI_lineGetCallInfo(g_reentry.call, (LPLINECALLINFO)info);
  LINECALLSTATUS status = {};
  status.dwTotalSize = sizeof(status);
  g_reentry.status = TSPI_lineGetCallStatus(g_reentry.call, &status);
  g_reentry.state = status.dwCallState;
  g_reentry.address = TSPI_lineGetCallAddressID(g_reentry.call, &g_reentry.addressid);
}

// The receive thread raises a line's events while it holds the line's lock;
// a telephony service that queries the same line from inside the callback
// gets its answer instead of waiting for itself.
TEST_F(LineQueries, QueriesFromAnEventCallbackOfTheSameLineDoNotWait) {
  HDRVLINE h = nullptr;
  ASSERT_EQ(TSPI_lineOpen(kLineBase, (HTAPILINE)(ULONG_PTR)0x5100, &h, 0x20001, QueryingEvent), 0);
  VTSP_CALLTBLENTRY &e = PutCall('E', 0, 4, LINECALLSTATE_CONNECTED);
  e.dwAddressID = 2;
  g_reentry = Reentry{};
  g_reentry.call = Call(e.hdCall);
  // The link-loss notice: raised on every open line under the line's lock.
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread receive([&done] {
    rcv_CalltoIdletoClose();
    done.set_value();
  });
  bool returned = finished.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!returned) {
    // Free the waiting query so the thread can end, then report.
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    com_ShiteiSemUnLock(VTSP_LOCK_LINE, ext[0].port, &c, &d);
  }
  receive.join();
  ASSERT_TRUE(returned) << "the query waited for the lock its own thread holds";
  EXPECT_EQ(g_reentry.events, 1);
  EXPECT_EQ(g_reentry.info, 0);
  EXPECT_EQ(g_reentry.status, 0);
  EXPECT_EQ(g_reentry.state, (DWORD)LINECALLSTATE_CONNECTED);
  EXPECT_EQ(g_reentry.address, 0);
  EXPECT_EQ(g_reentry.addressid, 2u);
  // The lock is free again once the event is over.
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_ShiteiSemLock(VTSP_LOCK_LINE, ext[0].port, 0, &c, &d), 0);
  EXPECT_FALSE(com_LineLockHeld("E002"));
  EXPECT_TRUE(com_LineLockHeld(ext[0].port));
  com_ShiteiSemUnLock(VTSP_LOCK_LINE, ext[0].port, &c, &d);
  EXPECT_FALSE(com_LineLockHeld(ext[0].port));
}

}  // namespace
