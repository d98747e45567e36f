// The stop of an offering ("SO") and the answer ("AN") on an extension over
// the call-table fixture, in the branches the other tests do not reach: the
// stop's sweep of the line keys (a recall found on its own key, a
// transferred call made unknown), the extension's state from the calls left
// on keys 000, 250 and 251, and a key telephone's answer of a call it shows
// on two keys.
#include "calltables_fixture.h"

#include <string>

using namespace cttest;

namespace {

const DWORD O = LINECALLSTATE_OFFERING, H = LINECALLSTATE_ONHOLD, C = LINECALLSTATE_CONNECTED,
            I = LINECALLSTATE_IDLE, D = LINECALLSTATE_DISCONNECTED, U = LINECALLSTATE_UNKNOWN;

class StopAnswerEvents : public CtTest {
 protected:
  void SetUp() override {
    CtTest::SetUp();
    G_tsp_bastblp->brigeMode = 0;
    G_tsp_bastblp->TelType = 1;
  }
  void Reset() {
    for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) com_callclear(ext[0].call.calltblp, i);
    for (auto &k : keys[0]) k.key_state = 0;
    rec.Clear();
  }
  int On(VTSP_EVT_PORTFN fn, const char *key, std::initializer_list<const char *> items) {
    VTSP_EVENTPART ev = Event("E001", key, "    ", items);
    return RunOnPort(fn, &ev);
  }
  // LINE_CALLSTATE of E001, without the resends of the ringing calls'
  // OFFERING.
  std::vector<std::pair<uintptr_t, DWORD>> Told() {
    return rec.CallStates(ExtLine(0), [](DWORD s) { return s != O; });
  }
  struct Seed {
    const char *key, *other;
    DWORD state, reason;
  };
  std::vector<VTSP_CALLTBLENTRY *> Seeds(const std::vector<Seed> &s) {
    std::vector<VTSP_CALLTBLENTRY *> r;
    for (size_t n = 0; n < s.size(); n++) {
      r.push_back(Call("E001", s[n].key, s[n].other, s[n].state, nullptr, nullptr, 0x501 + (LONGLONG)n));
      r.back()->dwReason = s[n].reason;
    }
    return r;
  }
};

// The stop's key sweep: a recall of the stopping party on a line key (bridge
// mode 0) is the call stopped whatever the event's key; a transferred call
// of that party becomes UNKNOWN (in VTL mode it is the call stopped); calls
// of other parties and other reasons are passed over.
TEST_F(StopAnswerEvents, StopSweepsTheLineKeysForARecallOrATransferredCall) {
  const DWORD RM = LINECALLREASON_REMINDER, TF = LINECALLREASON_TRANSFER, DI = LINECALLREASON_DIRECT;
  struct Case {
    const char *what;
    DWORD bridge, mode;
    std::vector<Seed> calls;
    int rc;
    std::vector<DWORD> after;
    std::vector<std::pair<uintptr_t, DWORD>> told;
  } cases[] = {
      {"recall on key 003", 0, VTSP_MODE_3RDPARTY, {{"003", "T001", O, RM}}, 0, {I}, {{0x501, D}, {0x501, I}}},
      {"recall under bridge mode 1 is not looked for", 1, VTSP_MODE_3RDPARTY, {{"003", "T001", O, RM}}, -1, {O}, {}},
      {"recall of another party", 0, VTSP_MODE_3RDPARTY, {{"003", "T002", O, RM}}, -1, {O}, {}},
      {"other reason", 0, VTSP_MODE_3RDPARTY, {{"003", "T001", O, DI}}, -1, {O}, {}},
      {"transferred call becomes UNKNOWN, the key's call stops",
       0,
       VTSP_MODE_3RDPARTY,
       {{"003", "T001", O, TF}, {"000", "T001", O, DI}},
       0,
       {U, I},
       {{0x501, U}, {0x502, D}, {0x502, I}}},
      {"transferred call in VTL mode", 2, VTSP_MODE_1STPARTY, {{"003", "T001", O, TF}}, 0, {I}, {{0x501, D}, {0x501, I}}},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    Reset();
    G_tsp_bastblp->brigeMode = k.bridge;
    G_tsp_bastblp->tsp_mode = k.mode;
    auto c = Seeds(k.calls);
    EXPECT_EQ(On(rcv_Event_StopOffer, "000", {"T001"}), k.rc);
    for (size_t n = 0; n < c.size(); n++) EXPECT_EQ(c[n]->dwCallStates, k.after[n]) << n;
    EXPECT_EQ(Told(), k.told);
    if (k.rc == 0 && c[0]->dwCallStates == I) {
      EXPECT_EQ(keys[0][2].key_state, (DWORD)VTSP_IDLE);
    }
  }
}

// The extension's state after a stop, from the calls left on the other two
// of keys 000, 250 and 251: offering first, then held, else idle; a talking
// call left, or a stop on a line key, leaves it alone.
TEST_F(StopAnswerEvents, StopDerivesTheExtensionStateFromTheVirtualKeys) {
  struct Case {
    const char *what, *evkey;
    std::vector<Seed> left;
    DWORD want;
  } cases[] = {
      {"000, nothing left", "000", {}, VTSP_IDLE},
      {"000, offering on 250", "000", {{"250", "E002", O, 0}}, VTSP_OFFERING},
      {"000, held on 251", "000", {{"251", "E002", H, 0}}, VTSP_ONHOLD},
      {"000, held on 250 before offering on 251", "000", {{"251", "E002", O, 0}, {"250", "E003", H, 0}}, VTSP_ONHOLD},
      {"250, offering on 000", "250", {{"000", "E002", O, 0}}, VTSP_OFFERING},
      {"250, held on 000 before offering on 251", "250", {{"251", "E002", O, 0}, {"000", "E003", H, 0}}, VTSP_ONHOLD},
      {"251, held on 250", "251", {{"250", "E002", H, 0}}, VTSP_ONHOLD},
      {"000, a talking call left", "000", {{"005", "E002", C, 0}}, VTSP_CONNECTED},
      {"line key", "005", {{"250", "E002", O, 0}}, VTSP_CONNECTED},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    Reset();
    ext[0].ext_state = VTSP_CONNECTED;
    VTSP_CALLTBLENTRY *stopped = Call("E001", k.evkey, "T001", O, nullptr, nullptr, 0x5FF);
    Seeds(k.left);
    ASSERT_EQ(On(rcv_Event_StopOffer, k.evkey, {"T001"}), 0);
    EXPECT_EQ(stopped->dwCallStates, I);
    EXPECT_EQ(ext[0].ext_state, k.want);
  }
}

// A key telephone (TelType 2) finds the answered call on any key: shown on
// two keys, the copy on the event's key is answered and the other ended;
// the answered call moves to the event's key, with address 0 under bridge
// mode 0 and the key's number otherwise.
TEST_F(StopAnswerEvents, KeyTelephoneAnswersOneOfTwoCopiesAndEndsTheOther) {
  struct Case {
    const char *what;
    std::vector<Seed> calls;
    const char *evkey;
    DWORD bridge;
    int answered;  // index of the answered call
    DWORD addr;
    std::vector<std::pair<uintptr_t, DWORD>> told;
  } cases[] = {
      {"one copy, another key", {{"005", "T001", O, 0}}, "007", 0, 0, 0, {{0x501, C}}},
      {"one copy, bridge mode 1", {{"005", "T001", O, 0}}, "007", 1, 0, 7, {{0x501, C}}},
      {"two copies, the second on the event's key",
       {{"003", "T001", O, 0}, {"005", "T001", O, 0}},
       "005",
       0,
       1,
       0,
       {{0x501, D}, {0x501, I}, {0x502, C}}},
      {"two copies, the first on the event's key",
       {{"003", "T001", O, 0}, {"005", "T001", O, 0}},
       "003",
       0,
       0,
       0,
       {{0x502, D}, {0x502, I}, {0x501, C}}},
  };
  G_tsp_bastblp->TelType = 2;
  ext[0].term_kind = 2;
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    Reset();
    G_tsp_bastblp->brigeMode = k.bridge;
    auto c = Seeds(k.calls);
    for (auto *e : c) e->dwAddressID = 99;
    ASSERT_EQ(On(rcv_Event_Answering, k.evkey, {"T001", "", ""}), 0);
    VTSP_CALLTBLENTRY *a = c[k.answered];
    EXPECT_EQ(a->dwCallStates, C);
    EXPECT_EQ(std::string(a->key_no, 3), k.evkey);
    EXPECT_EQ(a->dwAddressID, k.addr);
    EXPECT_EQ(a->dwOldAddressID, 99u);
    if (c.size() == 2) {
      EXPECT_EQ(c[1 - k.answered]->dwCallStates, I);
    }
    EXPECT_EQ(Told(), k.told);
  }
}

}  // namespace

namespace {

// A trunk's or virtual extension's stop ends the call that stopped ringing
// (OFFERING, with the party the event names), not whichever call comes first
// on the key: the one taken was some other call of the port, and the ringing
// one stayed OFFERING for good. With no such call, the key's call as before.
TEST_F(StopAnswerEvents, ATrunkOrVirtualExtensionsStopEndsTheCallThatRang) {
  struct Case {
    const char *port;
    bool other_first;  // another call of the port ahead of the ringing one
  } cases[] = {{"T001", true}, {"E005", true}, {"T001", false}};
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.port) + (k.other_first ? " behind another call" : " alone"));
    VTSP_CALLTBLENTRY *other = k.other_first ? Call(k.port, "000", "E002", C, nullptr, nullptr, 0x601) : nullptr;
    VTSP_CALLTBLENTRY *ringing = Call(k.port, "000", "E004", O, nullptr, nullptr, 0x602);
    VTSP_EVENTPART stop = Event(k.port, "000", "    ", {"E004", "2"});
    EXPECT_EQ(RunOnPort(rcv_Event_StopOffer, &stop), 0);
    EXPECT_NE(ringing->dwCallStates, O) << std::hex << ringing->dwCallStates;
    if (other != nullptr) {
      EXPECT_EQ(other->dwCallStates, C);
    }
    for (VTSP_CALLTBL *p : {k.port[0] == 'T' ? trk[0].call.calltblp : vext[0].call.calltblp})
      for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) com_callclear(p, i);
  }
}

}  // namespace
