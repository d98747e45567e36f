// The connect ("C1", "C2", "0F") on an extension over the call-table
// fixture, in the branches the other tests do not reach: a virtual
// extension's call answered here (its state, its keys, and the related call
// ID it gives up), the leftover copies of the call on the extension that
// the connect ends, and the VTL mode's call information told before the
// CONNECTED state.
#include "calltables_fixture.h"

#include <string>

using namespace cttest;

namespace {

const DWORD O = LINECALLSTATE_OFFERING, H = LINECALLSTATE_ONHOLD, C = LINECALLSTATE_CONNECTED,
            I = LINECALLSTATE_IDLE, D = LINECALLSTATE_DISCONNECTED, U = LINECALLSTATE_UNKNOWN;

class ConnectEvents : public CtTest {
 protected:
  void SetUp() override {
    CtTest::SetUp();
    G_tsp_bastblp->brigeMode = 0;
    G_tsp_bastblp->TelType = 1;
    OpenVext();
  }
  void Reset() {
    for (auto *c : {&ext[0].call, &ext[1].call, &ext[2].call, &vext[0].call})
      for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) com_callclear(c->calltblp, i);
    for (auto &k : keys) for (auto &r : k) r.key_state = 0;
    rec.Clear();
  }
  int Connect(const char *key, const char *far, const char *other) {
    VTSP_EVENTPART p1 = Event("E001", key, far, {other, "0311112222", "", "", "", ""});
    RunOnPort(rcv_Event_Connect1, &p1);
    VTSP_EVENTPART p2 = Event("E001", "   ", "    ", {"    ", "101", "DI", "", "EI", "101"});
    RunOnPort(rcv_Event_Connect2, &p2);
    VTSP_EVENTPART p3 = Event("E001", "   ", "    ", {"NAME"});
    return RunOnPort(rcv_Event_Connect3, &p3);
  }
  // DISCONNECTED and IDLE told on E001.
  std::vector<std::pair<uintptr_t, DWORD>> Ended() {
    return rec.CallStates(ExtLine(0), [](DWORD s) { return s == D || s == I; });
  }
};

// Step 4: the far-end port names a virtual extension whose call was
// answered here: the virtual extension becomes CONNECTED and the copies
// ringing on the keys that show it (E002 and E003, key 2) end; when the
// connected call has no related call ID, the virtual extension's call with
// us gives its ID up (its row, TAPI told).
TEST_F(ConnectEvents, VirtualExtensionAnsweredHereGivesUpItsIdUnlessTheCallHasOne) {
  for (bool has : {false, true}) {
    SCOPED_TRACE(has ? "the connected call has an ID" : "no ID");
    Reset();
    VTSP_CALLTBL *xp = nullptr, *vp = nullptr;
    DWORD xi = 0, vi = 0;
    VTSP_CALLTBLENTRY *x = Call("E001", "000", "T001", O, &xp, &xi, 0x501);
    VTSP_CALLTBLENTRY *v = Call("E005", "000", "E001", O, &vp, &vi, 0x601);
    const DWORD R = rcv_NewRelatedCallID();
    v->dwRelatedCallID = R;
    ASSERT_EQ(rcv_InsertRelatedCallIDTBL(vp, vi, R), 0);
    if (has) {
      x->dwRelatedCallID = R;
      ASSERT_EQ(rcv_InsertRelatedCallIDTBL(xp, xi, R), 0);
    }
    VTSP_CALLTBLENTRY *copies[] = {Call("E002", "002", "T001", O, nullptr, nullptr, 0x801),
                                   Call("E003", "002", "T001", O, nullptr, nullptr, 0x802)};
    keys[1][1].key_state = keys[2][1].key_state = VTSP_OFFERING;
    ASSERT_EQ(Connect("000", "E005", "T001"), 0);
    EXPECT_EQ(x->dwCallStates, C);
    EXPECT_EQ(vext[0].vext_state, (DWORD)VTSP_CONNECTED);
    for (int n : {1, 2}) {
      SCOPED_TRACE(ext[n].port);
      EXPECT_EQ(copies[n - 1]->dwCallStates, I);
      EXPECT_EQ(keys[n][1].key_state, (DWORD)VTSP_IDLE);
      EXPECT_EQ(rec.CallStates(ExtLine(n), [](DWORD) { return true; }),
                (std::vector<std::pair<uintptr_t, DWORD>>{{0x801u + n - 1, I}}));
      EXPECT_TRUE(LockFree(ext[n].port));
    }
    EXPECT_STREQ(vext[0].connportno, "T001");
    EXPECT_EQ(v->dwRelatedCallID, has ? R : 0u);
    EXPECT_EQ(rcv_SearchRelatedIDTable_Port("E005", R) == 0, has);
    EXPECT_EQ(rec.Of(vext[0].htLine, LINE_CALLINFO).size(), has ? 0u : 1u);
    EXPECT_TRUE(LockFree("E005"));
  }
}

// Step 5: a trunk connect on a line key ends the call still held or
// ringing on that key; a connect without a far-end port, or with a party
// that is not a trunk, ends a ringing copy from the same party on another
// key and frees that key. In VTL mode an UNKNOWN copy ends unheard, and
// nothing more is done.
TEST_F(ConnectEvents, ConnectEndsTheLeftoverCopiesOfTheCall) {
  struct Copy {
    const char *key, *other;
    DWORD state;
  };
  struct Case {
    const char *what, *evkey, *far, *item0;
    bool vtl;
    std::vector<Copy> copies;  // each with its htCall 0x502, 0x503, ...
    std::vector<DWORD> after;
    std::vector<std::pair<uintptr_t, DWORD>> told;  // DISCONNECTED and IDLE of E001
    int freed_key;  // a key whose state the connect frees (0: none)
  } cases[] = {
      {"held copy on the trunk's key", "005", "    ", "T001", false, {{"005", "T002", H}}, {I},
       {{0x502, D}, {0x502, I}}, 0},
      {"ringing copy from another party on the trunk's key", "005", "    ", "T001", false, {{"005", "T002", O}}, {I},
       {{0x502, D}, {0x502, I}}, 0},
      {"virtual key: no held copy looked for", "250", "    ", "T001", false, {{"250", "T002", H}}, {H}, {}, 0},
      {"ringing copy on another key", "000", "    ", "E002", false, {{"003", "E002", O}}, {I},
       {{0x502, D}, {0x502, I}}, 3},
      {"ringing copy from a trunk, no far-end port", "000", "    ", "T001", false, {{"003", "T001", O}}, {I},
       {{0x502, D}, {0x502, I}}, 3},
      {"ringing copy from a trunk, far-end port set", "000", "E002", "T001", false, {{"003", "T001", O}}, {O}, {},
       0},
      {"ringing copy from another party", "000", "    ", "E002", false, {{"003", "E003", O}}, {O}, {}, 0},
      {"VTL: UNKNOWN copy ends unheard, the ringing copy stays", "005", "    ", "T001", true,
       {{"005", "T002", U}, {"003", "T001", O}}, {I, O}, {}, 0},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    Reset();
    G_tsp_bastblp->tsp_mode = k.vtl ? VTSP_MODE_1STPARTY : VTSP_MODE_3RDPARTY;
    G_tsp_bastblp->brigeMode = k.vtl ? 2 : 0;
    // The call that connects: already CONNECTED, so that the VTL pause
    // does not apply.
    VTSP_CALLTBLENTRY *x = Call("E001", k.evkey, k.item0, C, nullptr, nullptr, 0x501);
    std::vector<VTSP_CALLTBLENTRY *> copies;
    for (size_t n = 0; n < k.copies.size(); n++)
      copies.push_back(Call("E001", k.copies[n].key, k.copies[n].other, k.copies[n].state, nullptr, nullptr,
                            0x502 + (LONGLONG)n));
    if (k.freed_key != 0) keys[0][k.freed_key - 1].key_state = VTSP_OFFERING;
    ASSERT_EQ(Connect(k.evkey, k.far, k.item0), 0);
    EXPECT_EQ(x->dwCallStates, C);
    for (size_t n = 0; n < copies.size(); n++) EXPECT_EQ(copies[n]->dwCallStates, k.after[n]) << n;
    EXPECT_EQ(Ended(), k.told);
    if (k.freed_key != 0) {
      EXPECT_EQ(keys[0][k.freed_key - 1].key_state, (DWORD)VTSP_IDLE);
    }
  }
}

// A connect that names no other party matches, by its party, a make call on
// the key that still waits for the PBX (its marker set, no party yet). The
// PBX connects only calls it knows: taken for the connected call, the make
// call would be told CONNECTED, and the PBX's answer to it, finding the call
// moved on, would leave its request to an event that never comes.
TEST_F(ConnectEvents, ConnectNamingNoPartyLeavesAMakeCallWaitingForThePbxAlone) {
  Reset();
  G_tsp_bastblp->tsp_mode = VTSP_MODE_3RDPARTY;
  VTSP_CALLTBLENTRY *talking = Call("E001", "000", "T001", C, nullptr, nullptr, 0x501);
  VTSP_CALLTBLENTRY *made = Call("E001", "000", "", DRBTSP_MKCALL, nullptr, nullptr, 0x502);
  made->callreq_state = PBRQMAKECALL;
  made->dwRequestID = 77;
  for (bool active : {true, false}) {
    SCOPED_TRACE(active ? "the talking call is the line's active call" : "no active call: the keys are searched");
    rec.Clear();
    talking->dwCallStates = active ? C : H;
    ASSERT_EQ(Connect("000", "    ", ""), 0);
    EXPECT_EQ(made->dwCallStates, (DWORD)DRBTSP_MKCALL);
    EXPECT_EQ(made->callreq_state, (DWORD)PBRQMAKECALL);
    for (const auto &s : rec.CallStates(ExtLine(0), [](DWORD) { return true; })) EXPECT_NE(s.first, 0x502u);
  }
}

// In VTL mode the call information is told before the CONNECTED state (the
// application reads it first); otherwise CONNECTED comes first and the
// information after it.
TEST_F(ConnectEvents, VtlTellsTheCallInformationBeforeConnected) {
  for (bool vtl : {false, true}) {
    SCOPED_TRACE(vtl ? "VTL" : "third party");
    Reset();
    G_tsp_bastblp->tsp_mode = vtl ? VTSP_MODE_1STPARTY : VTSP_MODE_3RDPARTY;
    G_tsp_bastblp->brigeMode = vtl ? 2 : 0;
    Call("E001", "000", "T001", O, nullptr, nullptr, 0x501);
    ASSERT_EQ(Connect("000", "    ", "T001"), 0);
    std::vector<DWORD> kinds;
    {
      std::lock_guard<std::mutex> g(rec.mu);
      for (auto &m : rec.msgs)
        if (m.line == ExtLine(0) && (m.msg == LINE_CALLINFO || (m.msg == LINE_CALLSTATE && m.p1 == C)))
          kinds.push_back(m.msg);
    }
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds.front(), vtl ? (DWORD)LINE_CALLINFO : (DWORD)LINE_CALLSTATE);
  }
}

}  // namespace
