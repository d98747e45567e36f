// The notices after a call's change: address in use or idle, the re-sent
// states of sibling calls whose features changed, and the call-info report.
#include "calltables_fixture.h"

using namespace cttest;

namespace {

class CallNotify : public CtTest {
protected:
  VTSP_EXTTBL &X() { return ext[0]; }
};

TEST_F(CallNotify, AddressGoesIdleOrInUseByTheCallsOnIt) {
  X().dwAddressStates |= LINEADDRESSSTATE_NUMCALLS;
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  VTSP_CALLTBLENTRY *e = Call("E001", "001", "E002", LINECALLSTATE_IDLE, &p, &i, 0x10);
  e->dwOldCallStates = LINECALLSTATE_OFFERING;
  ASSERT_EQ(rcv_AddressState_Notify(&p, i, VTSP_LINEKIND_EXT, 0), 0);
  auto as = rec.Of(ExtLine(0), LINE_ADDRESSSTATE);
  ASSERT_EQ(as.size(), 1u);
  EXPECT_EQ(as[0].p2, (DWORD_PTR)(LINEADDRESSSTATE_INUSEZERO | LINEADDRESSSTATE_NUMCALLS));

  // Nothing for an idle call that was idle, nor for a move within the
  // in-use group.
  e->dwOldCallStates = LINECALLSTATE_IDLE;
  EXPECT_EQ(rcv_AddressState_Notify(&p, i, VTSP_LINEKIND_EXT, 0), -1);
  e->dwCallStates = LINECALLSTATE_CONNECTED;
  e->dwOldCallStates = LINECALLSTATE_RINGBACK;
  EXPECT_EQ(rcv_AddressState_Notify(&p, i, VTSP_LINEKIND_EXT, 0), -1);

  // First call on the address: INUSEONE; a second one: no INUSEONE.
  rec.Clear();
  e->dwOldCallStates = LINECALLSTATE_IDLE;
  ASSERT_EQ(rcv_AddressState_Notify(&p, i, VTSP_LINEKIND_EXT, 0), 0);
  ASSERT_EQ(rec.Of(ExtLine(0), LINE_ADDRESSSTATE).size(), 1u);
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_ADDRESSSTATE)[0].p2,
            (DWORD_PTR)(LINEADDRESSSTATE_INUSEONE | LINEADDRESSSTATE_NUMCALLS));
  X().dwAddressStates &= ~(DWORD)LINEADDRESSSTATE_NUMCALLS;
  rec.Clear();
  VTSP_CALLTBL *p2 = nullptr;
  DWORD i2 = 0;
  VTSP_CALLTBLENTRY *e2 = Call("E001", "002", "E003", LINECALLSTATE_CONNECTED, &p2, &i2, 0x11);
  e2->dwOldCallStates = LINECALLSTATE_IDLE;
  ASSERT_EQ(rcv_AddressState_Notify(&p2, i2, VTSP_LINEKIND_EXT, 0), 0);
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_ADDRESSSTATE).size(), 0u);
  EXPECT_EQ(rcv_AddressState_Notify(&p2, i2, 4, 0), -1);
  EXPECT_EQ(rcv_AddressState_Notify(&p2, i2, VTSP_LINEKIND_EXT, 99), -1);
}

TEST_F(CallNotify, DisconnectFromDialToneResendsEveryOfferingSibling) {
  VTSP_CALLTBLENTRY *off = Call("E001", "002", "E003", LINECALLSTATE_OFFERING, nullptr, nullptr, 0x21);
  off->dwCallWord = com_GetCallFeatures_New(&X(), 0, 0, VTSP_LINEKIND_EXT, nullptr);
  VTSP_CALLTBLENTRY *dt = Call("E001", "001", "", LINECALLSTATE_DISCONNECTED, nullptr, nullptr, 0x22);
  dt->dwOldCallStates = LINECALLSTATE_DIALTONE;
  rcv_callNotifyandResendState(&X(), (HTAPICALL)0x22, LINECALLSTATE_DISCONNECTED, 0);
  auto cs = rec.Of(ExtLine(0), LINE_CALLSTATE);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].call, (HTAPICALL)0x21);
  EXPECT_EQ(cs[0].p1, (DWORD_PTR)LINECALLSTATE_OFFERING);

  // A closed line, or first-party single-line mode, hears nothing.
  rec.Clear();
  X().line_state = 1;
  rcv_callNotifyandResendState(&X(), (HTAPICALL)0x22, LINECALLSTATE_DISCONNECTED, 0);
  X().line_state = 3;
  G_tsp_bastblp->tsp_mode = VTSP_MODE_1STPARTY;
  G_tsp_bastblp->brigeMode = 0;
  rcv_callNotifyandResendState(&X(), (HTAPICALL)0x22, LINECALLSTATE_DISCONNECTED, 0);
  EXPECT_EQ(rec.Count(ExtLine(0)), 0u);
}

TEST_F(CallNotify, SiblingsOnAnEarlierPageAreResentToo) {
  // A held call on page 1 whose features change when its sibling on page 2
  // connects from ONHOLDPENDTRANSFER.
  VTSP_CALLTBLENTRY *held = Call("E001", "002", "E003", LINECALLSTATE_ONHOLD, nullptr, nullptr, 0x31);
  held->dwCallWord = 0x12345678;  // stale stored features
  for (int n = 0; n < VTSP_CALLTBL_ENTRIES - 1; n++) Call("E001", "099", "", LINECALLSTATE_ONHOLD);
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  VTSP_CALLTBLENTRY *c = Call("E001", "001", "T001", LINECALLSTATE_CONNECTED, &p, &i, 0x32);
  ASSERT_NE(p, X().call.calltblp);
  c->dwOldCallStates = LINECALLSTATE_ONHOLDPENDTRANSFER;
  rcv_callNotifyandResendState(&X(), (HTAPICALL)0x32, LINECALLSTATE_CONNECTED, 0);
  auto cs = rec.Of(ExtLine(0), LINE_CALLSTATE);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].call, (HTAPICALL)0x31);
  EXPECT_EQ(held->dwCallWord, (DWORD)0xB8000000);
}

TEST_F(CallNotify, CallInfoFollowsTheMaskAndTheNotifySettings) {
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  VTSP_CALLTBLENTRY *e = Call("E001", "001", "T001", LINECALLSTATE_CONNECTED, &p, &i, 0x41);
  VTSP_EVENTPART ev = Event("E001", "001", "    ", {"T001"});
  e->dwChangeMask = 0;
  ASSERT_EQ(rcv_Extension_CallInfo_check(VTSP_LINEKIND_EXT, 0, p, i, &ev), 0);
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_CALLINFO).size(), 0u);
  e->dwChangeMask = LINECALLINFOSTATE_CALLERID | LINECALLINFOSTATE_REDIRECTINGID;
  ASSERT_EQ(rcv_Extension_CallInfo_check(VTSP_LINEKIND_EXT, 0, p, i, &ev), 0);
  ASSERT_EQ(rec.Of(ExtLine(0), LINE_CALLINFO).size(), 1u);
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_CALLINFO)[0].p1, (DWORD_PTR)e->dwChangeMask);

  // First-party single line, notify mode 3: the redirection IDs are held back.
  rec.Clear();
  G_tsp_bastblp->tsp_mode = VTSP_MODE_1STPARTY;
  G_tsp_bastblp->brigeMode = 0;
  X().CallNotify = VTSP_CALLNOTIFYMODE_NOREDIRECT;
  ASSERT_EQ(rcv_Extension_CallInfo_check(VTSP_LINEKIND_EXT, 0, p, i, &ev), 0);
  ASSERT_EQ(rec.Of(ExtLine(0), LINE_CALLINFO).size(), 1u);
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_CALLINFO)[0].p1, (DWORD_PTR)LINECALLINFOSTATE_CALLERID);
  // Mode 0: a connected call is not reported.
  rec.Clear();
  X().CallNotify = VTSP_CALLNOTIFYMODE_INCOMING;
  ASSERT_EQ(rcv_Extension_CallInfo_check(VTSP_LINEKIND_EXT, 0, p, i, &ev), 0);
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_CALLINFO).size(), 0u);
  EXPECT_EQ(rcv_Extension_CallInfo_check(5, 0, p, i, &ev), -1);
}

TEST_F(CallNotify, AddressFeaturesByAddressAndCalls) {
  EXPECT_EQ(GetAddrFeatures_New(&X(), 0, 0, VTSP_LINEKIND_EXT), 0x3087u);
  keys[0][2].port_discri = 'T';
  EXPECT_EQ(GetAddrFeatures_New(&X(), 0, 3, VTSP_LINEKIND_EXT), (DWORD)LINEADDRFEATURE_MAKECALL);
  keys[0][3].port_discri = 'E';
  EXPECT_EQ(GetAddrFeatures_New(&X(), 0, 4, VTSP_LINEKIND_EXT), 0u);
  // Addresses past the key table (the monitored extensions) have no key.
  EXPECT_EQ(GetAddrFeatures_New(&X(), 0, 200, VTSP_LINEKIND_EXT), 0u);
  EXPECT_EQ(GetAddrFeatures_New(&trk[0], 0, 3, VTSP_LINEKIND_TRK), 0u);
  Call("E001", "001", "T001", LINECALLSTATE_CONNECTED);
  EXPECT_EQ(GetAddrFeatures_New(&X(), 0, 0, VTSP_LINEKIND_EXT), 0x3001u);
  EXPECT_EQ(GetAddrFeatures_New(&X(), LINEADDRFEATURE_FORWARD, 0, VTSP_LINEKIND_EXT), 1u);
}

// The uncomplete feature is offered on the extension's own addresses while
// one of its completions waits at the PBX and a call is offered to it.
TEST_F(CallNotify, UncompleteIsOfferedWhileACompletionWaitsAndACallIsOffered) {
  struct Case {
    const char *what;
    DWORD completion;  // the extension's pending completion ID
    DWORD state;       // the one call's state, 0 for no call
    DWORD addr;
    bool uncomplete;
  };
  const Case cases[] = {
      {"waiting, offered, address 0", 1, LINECALLSTATE_OFFERING, 0, true},
      {"waiting, offered, address 250", 1, LINECALLSTATE_OFFERING, 250, true},
      {"waiting, offered, address 251", 1, LINECALLSTATE_OFFERING, 251, true},
      {"waiting, nothing offered", 1, 0, 0, false},
      {"waiting, a call connected", 1, LINECALLSTATE_CONNECTED, 0, false},
      {"none waiting, offered", 0, LINECALLSTATE_OFFERING, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (c.state != 0) Call("E001", "001", "E002", c.state);
    // The other features follow the calls alone.
    const DWORD others = GetAddrFeatures_New(&X(), 0, c.addr, VTSP_LINEKIND_EXT);
    EXPECT_EQ(others & LINEADDRFEATURE_UNCOMPLETECALL, 0u);
    X().cmp_reqid = c.completion;
    const DWORD f = GetAddrFeatures_New(&X(), 0, c.addr, VTSP_LINEKIND_EXT);
    EXPECT_EQ(f, others | (c.uncomplete ? (DWORD)LINEADDRFEATURE_UNCOMPLETECALL : 0u));
  }
  // A trunk has no completions of its own.
  TearDown();
  SetUp();
  Call("T001", "001", "E002", LINECALLSTATE_OFFERING);
  EXPECT_EQ(GetAddrFeatures_New(&trk[0], 0, 0, VTSP_LINEKIND_TRK) & LINEADDRFEATURE_UNCOMPLETECALL, 0u);
}

} // namespace
