// A multi-function telephone (TelType 2, an extension that is not a
// single-line telephone) over the call-table fixture: the transfer setup
// ("ST") looks for its call on the virtual keys and then, with a far-end
// port, on every key; a conference setup ("CF") moves the initial call onto
// the event's key with the address of the key that shows its trunk or
// virtual extension; a release ("DC") looks for a conference call on the
// event's key and never on other keys when keys 250 and 251 hold nothing.
// Each is set beside the other extensions' rule.
#include "calltables_fixture.h"

#include <string>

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
    for (auto *c : {&ext[0].call, &ext[1].call})
      for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) com_callclear(c->calltblp, i);
    rec.Clear();
  }
  VTSP_EVENTPART ev;
};

// "ST": the call put aside is the one with the party on key 250, then 251;
// on another key only when the event names a far-end port. It moves to the
// event's key.
TEST_F(KeyTelephoneEvents, TransferSetupLooksOnTheVirtualKeysThenOnAnyKeyWithAFarEnd) {
  struct Case {
    const char *what, *callkey, *far;
    int rc;
  } cases[] = {
      {"key 250", "250", "    ", 0},
      {"key 251", "251", "    ", 0},
      {"line key, far-end port given", "005", "E002", 0},
      {"line key, no far-end port", "005", "    ", -1},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    Reset();
    VTSP_CALLTBLENTRY *t = Call("E001", k.callkey, "T001", C, nullptr, nullptr, 0x501);
    EXPECT_EQ(RunOnPort(rcv_Event_SetupTransfer, &(ev = Event("E001", "007", k.far, {"T001", "0"}))), k.rc);
    EXPECT_EQ(t->dwCallStates, k.rc == 0 ? (DWORD)LINECALLSTATE_ONHOLDPENDTRANSFER : C);
    EXPECT_EQ(std::string(t->key_no, 3), k.rc == 0 ? "007" : k.callkey);
    if (k.rc == 0) {
      EXPECT_EQ(keys[0][6].key_state, (DWORD)VTSP_ONHOLDPENDTRANSFER);
    }
    keys[0][6].key_state = 0;
  }
}

// "CF": the initial call takes the event's key when a trunk or a virtual
// extension shows it (address 0 under bridge mode 0, else the key of the
// port's bridge row for this extension), and is left where it is when
// neither does; another extension's initial call on key 250 moves to 251.
TEST_F(KeyTelephoneEvents, ConferenceSetupGivesTheInitialCallTheKeyThatShowsIt) {
  struct Case {
    const char *what;
    DWORD teltype, bridge;
    const char *port, *party, *kaso, *callkey, *evkey;
    const char *key_after;
    DWORD addr_after;
  } cases[] = {
      {"trunk party, bridge mode 0", 2, 0, "E001", "T001", "    ", "003", "007", "007", 0},
      {"trunk party, bridge mode 1", 2, 1, "E001", "T001", "    ", "003", "007", "007", 1},
      {"through a virtual extension, bridge mode 1", 2, 1, "E002", "E004", "E005", "003", "007", "007", 2},
      {"an extension party shows on no key", 2, 1, "E001", "E002", "    ", "003", "007", "003", 99},
      {"other extension, key 250, bridge mode 1", 1, 1, "E001", "E002", "    ", "250", "250", "251", 251},
      {"other extension, key 250, bridge mode 0", 1, 0, "E001", "E002", "    ", "250", "250", "250", 0},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    Reset();
    G_tsp_bastblp->TelType = k.teltype;
    G_tsp_bastblp->brigeMode = k.bridge;
    VTSP_CALLTBLENTRY *o = Call(k.port, k.callkey, k.party, LINECALLSTATE_ONHOLD, nullptr, nullptr, 0x501);
    memcpy(o->kaso_portnum, k.kaso, 4);
    o->dwAddressID = 99;
    Call(k.port, k.evkey, "E003", C, nullptr, nullptr, 0x502);  // the consultation call, active
    ASSERT_EQ(RunOnPort(rcv_Event_SetupConference, &(ev = Event(k.port, k.evkey, "    ", {"C001", k.party}))), 0);
    EXPECT_EQ(o->dwCallStates, (DWORD)LINECALLSTATE_CONFERENCED);
    EXPECT_EQ(std::string(o->key_no, 3), k.key_after);
    EXPECT_EQ(o->dwAddressID, k.addr_after);
  }
}

// "DC" with a conference port as the party: the call is looked up on the
// event's key on a multi-function telephone, on key 000 elsewhere. From key
// 000 with nothing on keys 250 and 251 a multi-function telephone finds no
// call, where another extension takes the party's call on any key.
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
      {"key 000, multi-function: no other key", 2, "007", "T002", "000", -1},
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

}  // namespace
