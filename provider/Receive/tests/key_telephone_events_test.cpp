// A multi-function telephone (TelType 2, an extension that is not a
// single-line telephone) over the call-table fixture: the transfer setup
// ("ST") looks for its call on the virtual keys and then, with a far-end
// port, on keys 000 to 164; a conference setup ("CF") and an add ("AC") move
// the joining call onto the event's key with the address of the key that
// shows its trunk or virtual extension; the add and a prepare ("PC") find
// the conference call under the event's key, as trunks and virtual
// extensions do under TelType 2; a release ("DC") looks for a conference call on the event's key
// and never on other keys when keys 250 and 251 hold nothing. Each is set
// beside the other extensions' rule.
#include "calltables_fixture.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using namespace cttest;

namespace {

const DWORD C = LINECALLSTATE_CONNECTED, I = LINECALLSTATE_IDLE;

class KeyTelephoneEvents : public CtTest {
 protected:
  void SetUp() override {
    CtTest::SetUp();
    G_tsp_bastblp->brigeMode = 0;
    G_tsp_bastblp->TelType = 2;
    for (auto &x : ext) x.term_kind = 2;
  }
  void Reset() {
    for (auto &p : pages)
      for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) com_callclear(p.get(), i);
    for (auto &k : keys) for (auto &r : k) r.key_state = 0;
    rec.Clear();
  }
  VTSP_EVENTPART ev;
};

// Index of a key number in an extension's key rows.
size_t KeyRow(const char *key) {
  const int n = atoi(key);
  return n == 250 ? 162 : n == 251 ? 163 : (size_t)(n - 1);
}

// "ST": on a multi-function telephone the call put aside is the one with
// the party on key 250, then 251, then on keys 000 to 164: any call there
// when the event names a far-end port, else the one talking with the party
// (the PBX accepted the setup transfer: the call it put aside must not be
// left talking); it moves to the event's key. Other extensions take
// the event's key, key 250 for 251, or the active call talking to the party
// on whatever key; the call keeps its key.
TEST_F(KeyTelephoneEvents, TransferSetupLooksOnTheVirtualKeysThenOnAnyKey) {
  struct Case {
    const char *what;
    DWORD teltype, state;
    const char *callkey, *evkey, *far;
    int rc;
  } cases[] = {
      {"key 250", 2, C, "250", "007", "    ", 0},
      {"key 251", 2, C, "251", "007", "    ", 0},
      {"line key, far-end port given", 2, C, "005", "007", "E002", 0},
      {"key 000, far-end port given", 2, C, "000", "007", "E002", 0},
      {"key 164, far-end port given", 2, C, "164", "007", "E002", 0},
      {"key 200 lies past the swept keys", 2, C, "200", "007", "E002", -1},
      {"line key, no far-end port: the call talking with the party", 2, C, "005", "007", "    ", 0},
      {"key 000, no far-end port: the call talking with the party", 2, C, "000", "007", "    ", 0},
      {"line key, no far-end port: a held call is not the one put aside", 2, LINECALLSTATE_ONHOLD, "005", "007",
       "    ", -1},
      {"other extension: the event's key", 1, C, "007", "007", "    ", 0},
      {"other extension: key 251 takes key 250", 1, LINECALLSTATE_ONHOLD, "250", "251", "    ", 0},
      {"other extension: the active call on another key", 1, C, "005", "007", "    ", 0},
      {"other extension: a held call on another key", 1, LINECALLSTATE_ONHOLD, "005", "007", "    ", -1},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    Reset();
    G_tsp_bastblp->TelType = k.teltype;
    VTSP_CALLTBLENTRY *t = Call("E001", k.callkey, "T001", k.state, nullptr, nullptr, 0x501);
    EXPECT_EQ(RunOnPort(rcv_Event_SetupTransfer, &(ev = Event("E001", k.evkey, k.far, {"T001", "0"}))), k.rc);
    EXPECT_EQ(t->dwCallStates, k.rc == 0 ? (DWORD)LINECALLSTATE_ONHOLDPENDTRANSFER : k.state);
    EXPECT_EQ(std::string(t->key_no, 3), k.rc == 0 && k.teltype == 2 ? k.evkey : k.callkey);
    EXPECT_EQ(keys[0][KeyRow(k.evkey)].key_state, k.rc == 0 ? (DWORD)VTSP_ONHOLDPENDTRANSFER : 0u);
  }
}

// "CF" and "AC": the joining call (the initial call, the added call) takes
// the event's key when a trunk or a virtual extension shows it (address 0
// under bridge mode 0, else the key of the port's bridge row for this
// extension), and is left where it is when neither does; another
// extension's joining call on key 250 moves to 251, where "CF" under bridge
// mode 0 leaves it on 250 and "AC" moves the key all the same.
TEST_F(KeyTelephoneEvents, ConferenceJoinGivesTheJoiningCallTheKeyThatShowsIt) {
  struct Case {
    const char *what;
    DWORD teltype, bridge;
    const char *port, *party, *kaso, *callkey, *evkey;
    const char *key_after, *ac_key_after;
    DWORD addr_after;
  } cases[] = {
      {"trunk party, bridge mode 0", 2, 0, "E001", "T001", "    ", "003", "007", "007", "007", 0},
      {"trunk party, bridge mode 1", 2, 1, "E001", "T001", "    ", "003", "007", "007", "007", 1},
      {"through a virtual extension, bridge mode 1", 2, 1, "E002", "E004", "E005", "003", "007", "007", "007", 2},
      {"an extension party shows on no key", 2, 1, "E001", "E002", "    ", "003", "007", "003", "003", 99},
      {"other extension, key 250, bridge mode 1", 1, 1, "E001", "E002", "    ", "250", "250", "251", "251", 251},
      {"other extension, key 250, bridge mode 0", 1, 0, "E001", "E002", "    ", "250", "250", "250", "251", 0},
  };
  for (bool add : {false, true}) {
    for (auto &k : cases) {
      SCOPED_TRACE(std::string(add ? "AC, " : "CF, ") + k.what);
      Reset();
      G_tsp_bastblp->TelType = k.teltype;
      G_tsp_bastblp->brigeMode = k.bridge;
      VTSP_CALLTBLENTRY *o = Call(k.port, k.callkey, k.party, LINECALLSTATE_ONHOLD, nullptr, nullptr, 0x501);
      memcpy(o->kaso_portnum, k.kaso, 4);
      o->dwAddressID = 99;
      Call(k.port, k.evkey, "E003", C, nullptr, nullptr, 0x502);  // the consultation call, active
      // The conference call waiting for the party, on the conference key.
      VTSP_CALLTBLENTRY *x = Call(k.port, k.teltype == 2 ? k.evkey : "000", "C001", LINECALLSTATE_ONHOLDPENDCONF,
                                  nullptr, nullptr, 0x503);
      ASSERT_EQ(RunOnPort(add ? rcv_Event_AddToConference : rcv_Event_SetupConference,
                          &(ev = Event(k.port, k.evkey, "    ", {"C001", k.party}))),
                0);
      EXPECT_EQ(o->dwCallStates, (DWORD)LINECALLSTATE_CONFERENCED);
      EXPECT_EQ(std::string(o->key_no, 3), add ? k.ac_key_after : k.key_after);
      EXPECT_EQ(o->dwAddressID, k.addr_after);
      EXPECT_EQ(x->dwCallStates, add ? C : LINECALLSTATE_ONHOLDPENDCONF);
    }
  }
}

// The conference key: the event's on a multi-function telephone, and on a
// trunk or a virtual extension under TelType 2; key 000 on a single-line
// telephone and on trunks and virtual extensions under another telephone
// type. "AC" and "PC" find the conference call under it; a conference call
// on the other key is not theirs.
TEST_F(KeyTelephoneEvents, AddAndPrepareFindTheConferenceCallUnderTheConferenceKey) {
  struct Case {
    const char *what, *port;
    DWORD teltype, term_kind;
    const char *confkey;
    int rc;
  } cases[] = {
      {"multi-function telephone: the event's key", "E001", 2, 2, "007", 0},
      {"multi-function telephone: not key 000", "E001", 2, 2, "000", -1},
      {"single-line telephone under TelType 2: key 000", "E001", 2, 1, "000", 0},
      {"single-line telephone under TelType 2: not the event's key", "E001", 2, 1, "007", -1},
      {"trunk under TelType 2: the event's key", "T001", 2, 2, "007", 0},
      {"trunk under TelType 2: not key 000", "T001", 2, 2, "000", -1},
      {"trunk under TelType 1: key 000", "T001", 1, 2, "000", 0},
      {"trunk under TelType 1: not the event's key", "T001", 1, 2, "007", -1},
      {"virtual extension under TelType 2: the event's key", "E005", 2, 2, "007", 0},
      {"virtual extension under TelType 2: not key 000", "E005", 2, 2, "000", -1},
      {"virtual extension under TelType 1: key 000", "E005", 1, 2, "000", 0},
      {"virtual extension under TelType 1: not the event's key", "E005", 1, 2, "007", -1},
  };
  const DWORD PCONF = LINECALLSTATE_ONHOLDPENDCONF, CONF = LINECALLSTATE_CONFERENCED;
  OpenTrunk(0);
  OpenVext();
  for (auto &k : cases) {
    const HTAPILINE line = k.port[0] == 'T' ? trk[0].htLine : k.port[3] == '5' ? vext[0].htLine : ExtLine(0);
    G_tsp_bastblp->TelType = k.teltype;
    ext[0].term_kind = k.term_kind;
    {
      SCOPED_TRACE(std::string("AC, ") + k.what);
      Reset();
      VTSP_CALLTBLENTRY *p = Call(k.port, "007", "E003", C, nullptr, nullptr, 0x501);
      VTSP_CALLTBLENTRY *x = Call(k.port, k.confkey, "C001", PCONF, nullptr, nullptr, 0x502);
      EXPECT_EQ(RunOnPort(rcv_Event_AddToConference, &(ev = Event(k.port, "007", "    ", {"C001", "E003"}))), k.rc);
      EXPECT_EQ(p->dwCallStates, CONF);  // the added call joins before the search
      EXPECT_EQ(x->dwCallStates, k.rc == 0 ? C : PCONF);
      // TAPI hears of the join, with the conference call, only once that is found.
      std::vector<std::pair<DWORD_PTR, DWORD_PTR>> joined;
      for (auto &m : rec.Of(line, LINE_CALLSTATE))
        if (m.call == (HTAPICALL)0x501) joined.emplace_back(m.p1, m.p2);
      EXPECT_EQ(joined.empty(), k.rc != 0);
      for (auto &j : joined) EXPECT_EQ(j, (std::pair<DWORD_PTR, DWORD_PTR>{CONF, 0x502}));
    }
    {
      // Held, so that a trunk or a virtual extension has no active call to
      // take first.
      SCOPED_TRACE(std::string("PC, ") + k.what);
      Reset();
      VTSP_CALLTBLENTRY *x = Call(k.port, k.confkey, "C001", LINECALLSTATE_ONHOLD, nullptr, nullptr, 0x502);
      EXPECT_EQ(RunOnPort(rcv_Event_PrepareAddToConference, &(ev = Event(k.port, "007", "    ", {"C001"}))), k.rc);
      EXPECT_EQ(x->dwCallStates, k.rc == 0 ? PCONF : (DWORD)LINECALLSTATE_ONHOLD);
    }
  }
}

// "CF" on a trunk or a virtual extension: the initial call is found on the
// event's key, the conference call is the line's active call, and it moves
// to the conference key.
TEST_F(KeyTelephoneEvents, ConferenceSetupOnATrunkOrVirtualExtensionMovesTheConferenceCallToTheConferenceKey) {
  struct Case {
    const char *what, *port;
    DWORD teltype;
    const char *confkey;
  } cases[] = {
      {"trunk under TelType 2", "T001", 2, "007"},
      {"trunk under TelType 1", "T001", 1, "000"},
      {"virtual extension under TelType 2", "E005", 2, "007"},
      {"virtual extension under TelType 1", "E005", 1, "000"},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    Reset();
    G_tsp_bastblp->TelType = k.teltype;
    VTSP_CALLTBLENTRY *o = Call(k.port, "007", "E002", LINECALLSTATE_ONHOLD, nullptr, nullptr, 0x501);
    VTSP_CALLTBLENTRY *x = Call(k.port, "003", "E003", C, nullptr, nullptr, 0x502);
    ASSERT_EQ(RunOnPort(rcv_Event_SetupConference, &(ev = Event(k.port, "007", "    ", {"C001", "E002"}))), 0);
    EXPECT_EQ(o->dwCallStates, (DWORD)LINECALLSTATE_CONFERENCED);
    EXPECT_EQ(x->dwCallStates, (DWORD)LINECALLSTATE_ONHOLDPENDCONF);
    EXPECT_STREQ(x->dsportno, "C001");
    EXPECT_EQ(std::string(x->key_no, 3), k.confkey);
  }
}

// "DC" with a conference port as the party: the call is looked up on the
// event's key on a multi-function telephone, on key 000 elsewhere. From key
// 000 with nothing on keys 250 and 251 every extension takes the party's
// call on any key: a multi-function telephone's call moves to the key that
// shows its trunk (a consultation's release, a hold), while the PBX goes on
// releasing it on the key it came to.
TEST_F(KeyTelephoneEvents, ReleaseLooksForTheCallOnTheKeysOfItsKind) {
  struct Case {
    const char *what;
    DWORD teltype;
    const char *callkey, *party, *evkey;
    int rc;
  } cases[] = {
      {"conference, multi-function: the event's key", 2, "005", "C001", "005", 0},
      {"conference, multi-function: not key 000", 2, "000", "C001", "005", -1},
      {"conference, other extension: key 000", 1, "000", "C001", "005", 0},
      {"key 000, multi-function: any key", 2, "007", "T002", "000", 0},
      {"key 000, other extension: any key", 1, "007", "T002", "000", 0},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    Reset();
    G_tsp_bastblp->TelType = k.teltype;
    VTSP_CALLTBLENTRY *c = Call("E001", k.callkey, k.party, C, nullptr, nullptr, 0x501);
    EXPECT_EQ(RunOnPort(rcv_Event_Disconnect, &(ev = Event("E001", k.evkey, "    ", {k.party}))), k.rc);
    EXPECT_EQ(c->dwCallStates, k.rc == 0 ? I : C);
  }
}

// A release ("DC") or a held-party release ("DH") names no call, only a
// key and a party. A multi-function telephone's call moves to the key that
// shows its trunk, while the PBX goes on naming the key the call came to:
// the party's call on another key is the one released, or it would stay in
// use for good. A call with another party, or a talking call for "DH", is
// not.
TEST_F(KeyTelephoneEvents, ReleaseOnAKeyTheCallLeftFindsItByTheParty) {
  const DWORD H = LINECALLSTATE_ONHOLD;
  struct Case {
    const char *what;
    bool held_release;
    DWORD teltype, state;
    const char *callkey, *evkey, *party;
    int rc;
  } cases[] = {
      {"DC key 000, multi-function: the party's call on a line key", false, 2, C, "005", "000", "T002", 0},
      {"DC key 250, multi-function: the party's call on a line key", false, 2, C, "005", "250", "T002", 0},
      {"DC key 000, multi-function: another party's call stays", false, 2, C, "005", "000", "T003", -1},
      {"DH key 000, multi-function: the party's held call on a line key", true, 2, H, "005", "000", "T002", 0},
      {"DH key 000, other extension: the party's held call on another key", true, 1, H, "005", "000", "T002", 0},
      {"DH key 000: another party's held call on another key stays", true, 2, H, "005", "000", "T003", -1},
      {"DH key 000: the party's talking call on another key stays", true, 2, C, "005", "000", "T002", -1},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    Reset();
    G_tsp_bastblp->TelType = k.teltype;
    VTSP_CALLTBLENTRY *c = Call("E001", k.callkey, "T002", k.state, nullptr, nullptr, 0x501);
    ev = Event("E001", k.evkey, "    ", {k.party});
    EXPECT_EQ(RunOnPort(k.held_release ? rcv_Event_DisconnectHold : rcv_Event_Disconnect, &ev), k.rc);
    EXPECT_EQ(c->dwCallStates, k.rc == 0 ? I : k.state);
  }
}

}  // namespace
