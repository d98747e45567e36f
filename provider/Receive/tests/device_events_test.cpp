// The device, ACD, park-state and system-data events over the call-table
// fixture: agent state, the ACD call from offering to its end, monitored
// extensions, tone, sound, unknown state and the call-back call, paging,
// park slots, DN mode and system data; bad PBX input as one table; the
// locks each notice is made under.
#include "calltables_fixture.h"

#include "call_events.h"
#include "device_events.h"
#include "vtsp_park.h"

#include <string>

using namespace cttest;

namespace {

// The media modes a newly offered call carries in p3 of its first LINE_CALLSTATE message; the ACD
// offering test compares against the three bits together.
const DWORD MEDIA_NEW = LINEMEDIAMODE_UNKNOWN | LINEMEDIAMODE_INTERACTIVEVOICE | LINEMEDIAMODE_AUTOMATEDVOICE;

// One raw byte as an item. B1(0) is a string of length one holding a zero byte, which is not the
// same as "": the first gives an item of length 1, the second an item of length 0, and the
// handlers treat an empty item differently from a zero value.
std::string B1(int v) { return std::string(1, (char)v); }

// Common base of the tests here. A test builds an event with Ev or Acd, passes it through Run to
// the handler, then checks three things: the return code, the messages recorded in rec, and the
// call, key and extension tables the handler wrote to.
class DeviceEvents : public CtTest {
protected:
  std::vector<VTSP_PRKTBL> park;
  std::vector<VTSP_MONTBL> mon;

  void SetUp() override {
    CtTest::SetUp();
    // With brigeMode 0 in third-party mode an ACD call gets address 0, which the offering test
    // relies on; the bridge-mode test sets its own values.
    G_tsp_bastblp->brigeMode = 0;
    G_tsp_bastblp->TelType = 1;
    for (auto &x : ext) x.term_kind = 1;
    // One zeroed row for each slot of each group. The global points into this vector, so it must
    // not be resized while a test runs.
    park.assign(VTSP_PARK_GROUPS * VTSP_PARK_SLOTS, VTSP_PRKTBL{});
    G_tsp_prktblp = park.data();
  }
  void TearDown() override {
    // The global is cleared before the base teardown so that it does not outlive the vector it
    // points into. The own-extension index is reset too, because the first-party tests set it.
    G_tsp_prktblp = nullptr;
    G_tsp_1stMyExtIndex = 0;
    CtTest::TearDown();
  }

  // An event whose items may hold any bytes.
  static VTSP_EVENTPART Ev(const char *port, const char *key, const char *far, std::vector<std::string> items) {
    // Items are copied by their length and not as C strings, so zero bytes inside them survive.
    // Items past the sixth are dropped, and each one must fit the data array of its slot.
    VTSP_EVENTPART e = Event(port, key, far);
    for (size_t k = 0; k < items.size() && k < 6; k++) {
      e.item[k].len = (DWORD)items[k].size();
      memcpy(e.item[k].data, items[k].data(), items[k].size());
    }
    return e;
  }

  // Runs a handler as the dispatcher does: under the event port's lock.
  int Run(VTSP_EVT_PORTFN fn, VTSP_EVENTPART *ev, DWORD kind = 0, DWORD idx = 0) {
    // The port in the event is four bytes without a terminator, while the lookup and lock
    // functions are given a C string, so it is copied into a zeroed buffer of five.
    char port[5] = {};
    memcpy(port, ev->myport, 4);
    // Kind 0 asks for the row to be looked up from the port and the port's lock to be taken. This
    // is remembered here because the lookup overwrites kind. A caller that passes another kind,
    // such as a trunk group or CAP key, gets its kind and index handed on unchanged and no lock.
    bool line = kind == 0;
    if (line) {
      EXPECT_TRUE(rcv_evt_PortRow(port, &kind, &idx)) << port;
    }
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    if (line) {
      // EXPECT is used because the ASSERT macros return without a value, which a function
      // returning int cannot do.
      EXPECT_EQ(com_ShiteiSemLock(VTSP_LOCK_LINE, port, INFINITE, &c, &d), 0);
    }
    int rc = fn(kind, idx, rcv_evt_KeyNum(ev->keyno), ev);
    if (line) {
      // The unlock mirrors the condition of the lock, so a port's lock is free again before the
      // test looks at the tables or raises the next event.
      EXPECT_EQ(com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d), 0);
    }
    return rc;
  }
  // Takes the event by value so that a temporary can be passed. Changes the handler makes to the
  // record are lost with the copy; a test that inspects the record afterwards uses the pointer
  // form.
  int Run(VTSP_EVT_PORTFN fn, VTSP_EVENTPART ev) { return Run(fn, &ev); }

  // Copies out the messages of one line in the order they were recorded, under the recorder's
  // mutex, so that the caller can index them without holding it.
  std::vector<LineMsg> All(HTAPILINE l) {
    std::lock_guard<std::mutex> g(rec.mu);
    std::vector<LineMsg> r;
    for (auto &m : rec.msgs)
      if (m.line == l) r.push_back(m);
    return r;
  }
  // An entry counts as in use while hdCall is not 0, whatever its call state. A call that has gone
  // IDLE but still waits for TAPI to close it is therefore counted.
  int Calls(VTSP_CALLCHAIN &c) {
    int n = 0;
    for (auto &e : c.calltblp->entry) n += e.hdCall != 0;
    return n;
  }
  // Returns the used entry with the highest index, or null when there is none. That is the newest
  // call only as long as no lower slot was freed and filled again, so tests use it where calls are
  // added one after another.
  VTSP_CALLTBLENTRY *Last(VTSP_CALLCHAIN &c) {
    VTSP_CALLTBLENTRY *f = nullptr;
    for (auto &e : c.calltblp->entry)
      if (e.hdCall != 0) f = &e;
    return f;
  }
  void OpenTrunk(int i) {
    // State 3 is an open line in these tests and 1 a closed one. An open line also needs a handle
    // and an event procedure for its messages to reach the recorder.
    trk[i].line_state = 3;
    // The handle differs for each trunk, so that All and rec.Of can tell the lines apart: trunk
    // row 0 gets 0x200, row 1 gets 0x201. The virtual extension uses 0x300.
    trk[i].htLine = (HTAPILINE)(uintptr_t)(0x200 + i);
    trk[i].lpfnEventProc = LineEvent;
  }
  void OpenVext() {
    vext[0].line_state = 3;
    vext[0].htLine = (HTAPILINE)(uintptr_t)0x300;
    vext[0].lpfnEventProc = LineEvent;
  }

  // "2A" as the PBX sends it: status, value, caller, UUI, party.
  static VTSP_EVENTPART Acd(const char *port, const char *key, int status, int value, const char *caller = "",
                            const std::string &uui = "", const char *party = "T002") {
    // A negative status or value becomes an empty item, while 0 becomes one zero byte. The uui is
    // a std::string so that it can hold zero bytes. The party goes in as the fifth item and the
    // far port stays blank.
    std::vector<std::string> items{status < 0 ? "" : B1(status), value < 0 ? "" : B1(value), caller, uui, party};
    return Ev(port, key, "    ", items);
  }
};

// ---------------------------------------------------------------------------
// "2A"

TEST_F(DeviceEvents, AgentStateAndValueAreReportedWithTheLineDeviceStateOnlyWhenAsked) {
  // With this bit in the mask the handler sends a LINE_LINEDEVSTATE ahead of the LINE_DEVSPECIFIC.
  // Status 0 is reported as READY in p2 and the value 7 unchanged in p3.
  ext[0].dwLineStates = LINEDEVSTATE_DEVSPECIFIC;
  ASSERT_EQ(Run(rcv_Event_ACDStatus, Acd("E001", "000", 0, 7)), 0);
  auto m = All(ExtLine(0));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].msg, (DWORD)LINE_LINEDEVSTATE);
  EXPECT_EQ(m[0].p1, (DWORD_PTR)LINEDEVSTATE_DEVSPECIFIC);
  EXPECT_EQ(m[1].msg, (DWORD)LINE_DEVSPECIFIC);
  EXPECT_EQ(m[1].call, nullptr);
  EXPECT_EQ(m[1].p1, 22u);
  EXPECT_EQ(m[1].p2, (DWORD_PTR)LINEAGENTSTATE_READY);
  EXPECT_EQ(m[1].p3, 7u);

  struct Case {
    int status, value;
    DWORD state, reported_value;
  } cases[] = {
      {1, 0, LINEAGENTSTATE_LOGGEDOFF, 0},
      {2, 3, LINEAGENTSTATE_NOTREADY, 3},
      {3, 0, LINEAGENTSTATE_WORKINGAFTERCALL, 0},
      {4, 0, LINEAGENTSTATE_BUSYACD, 0},
      {9, 1, LINEAGENTSTATE_UNKNOWN, 1},
      {-1, 5, LINEAGENTSTATE_UNKNOWN, 5},  // empty status keeps the state
      {-1, -1, LINEAGENTSTATE_UNKNOWN, 0}, // both empty: the value becomes 0
  };
  // With an empty mask the first of the two messages falls away, so each case below expects
  // exactly one.
  ext[1].dwLineStates = 0;
  // The cases run in order on the same extension, and the last two depend on that. After {9, 1}
  // the state is UNKNOWN; {-1, 5} leaves it and stores 5; {-1, -1} leaves it again but sets the
  // value back to 0 and does not keep the 5.
  for (const Case &c : cases) {
    rec.Clear();
    ASSERT_EQ(Run(rcv_Event_ACDStatus, Acd("E002", "000", c.status, c.value)), 0) << c.status;
    auto n = All(ExtLine(1));
    ASSERT_EQ(n.size(), 1u) << c.status << ": no line-device state without the mask";
    EXPECT_EQ(n[0].msg, (DWORD)LINE_DEVSPECIFIC);
    EXPECT_EQ(n[0].p2, (DWORD_PTR)c.state) << c.status;
    EXPECT_EQ(n[0].p3, (DWORD_PTR)c.reported_value) << c.status;
    EXPECT_EQ(ext[1].agent_state, c.state);
  }
  // A closed line keeps the state quietly.
  rec.Clear();
  ext[2].line_state = 1;
  // Status 4 on a closed line returns 0 and still stores BUSYACD and 2 in the row, so the agent
  // state is current when the line is opened later.
  ASSERT_EQ(Run(rcv_Event_ACDStatus, Acd("E003", "000", 4, 2)), 0);
  EXPECT_EQ(ext[2].agent_state, (DWORD)LINEAGENTSTATE_BUSYACD);
  EXPECT_EQ(ext[2].agent_value, 2u);
  EXPECT_EQ(rec.Count(ExtLine(2)), 0u);
}

TEST_F(DeviceEvents, AcdCallOfferedOnAKeyThenEnded) {
  // Status 5 offers an ACD call on line key 5. The length is given explicitly because the third
  // byte of the user data is 0 and a C string would end there. The event is kept in a variable so
  // that its reordered items can be read afterwards.
  VTSP_EVENTPART ev = Acd("E001", "005", 5, 0x21, "0312345678", std::string("\x01\x02\x00\x03", 4), "T002");
  memcpy(ev.dsport, "T002", 4);
  ASSERT_EQ(Run(rcv_Event_ACDStatus, &ev), 0);
  // The record was reordered in place: the other party first.
  EXPECT_EQ(std::string((char *)ev.item[0].data, ev.item[0].len), "T002");
  // The party moved from index 4 to index 0, which pushed the status from index 0 to index 1. Code
  // that reads the record after the handler has run must use the new positions.
  EXPECT_EQ(ev.item[1].data[0], 5);
  EXPECT_EQ(ev.item[6].len, 0u);

  auto m = All(ExtLine(0));
  // The first four messages have a fixed order and LINE_CALLINFO comes last. The count is a lower
  // bound, so further messages may stand between them.
  ASSERT_GE(m.size(), 5u);
  EXPECT_EQ(m[0].msg, (DWORD)LINE_NEWCALL);
  EXPECT_EQ(m[1].msg, (DWORD)LINE_LINEDEVSTATE);
  EXPECT_EQ(m[1].p1, (DWORD_PTR)LINEDEVSTATE_NUMCALLS);
  EXPECT_EQ(m[2].msg, (DWORD)LINE_CALLSTATE);
  EXPECT_EQ(m[2].p1, (DWORD_PTR)LINECALLSTATE_OFFERING);
  // The value byte comes back with the top bit set: 0x80000000 | 0x21 is 0x80000021, the same
  // number that is stored in dwOrigin.
  EXPECT_EQ(m[2].p2, (DWORD_PTR)(0x80000000u | 0x21));
  EXPECT_EQ(m[2].p3, (DWORD_PTR)MEDIA_NEW);
  EXPECT_EQ(m[3].msg, (DWORD)LINE_ADDRESSSTATE);
  EXPECT_EQ(m.back().msg, (DWORD)LINE_CALLINFO);
  VTSP_CALLTBLENTRY *e = Last(ext[0].call);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->dwCallStates, (DWORD)LINECALLSTATE_OFFERING);
  EXPECT_EQ(e->dwOrigin, 0x80000021u);
  EXPECT_EQ(e->dwReason, (DWORD)LINECALLREASON_DIRECT);
  EXPECT_STREQ(e->callerID.number, "0312345678");
  EXPECT_EQ(e->callerID.dwFlags, (DWORD)LINECALLPARTYID_ADDRESS);
  // The called party is the dial number of the extension, 101 for E001, and not its port name.
  EXPECT_STREQ(e->calledID.number, "101");
  EXPECT_EQ(e->connectedID.dwFlags, (DWORD)LINECALLPARTYID_UNKNOWN);
  EXPECT_STREQ(e->dsportno, "T002");
  EXPECT_STREQ(e->kaso_portnum, "T002");
  // The trunk number is taken from the digits of the party's port: T002 gives 2.
  EXPECT_EQ(e->dwTrunk, 2u);
  EXPECT_EQ(e->dwAddressID, 0u);
  ASSERT_EQ(e->uui_flag, 1u);
  ASSERT_NE(e->uuitblp, nullptr);
  // All four bytes must arrive, including the zero in the third place, which shows that the user
  // data is handled by length.
  EXPECT_EQ(e->uuitblp->len, 4u);
  EXPECT_EQ(memcmp(e->uuitblp->data, "\x01\x02\x00\x03", 4), 0);
  // A line key's row is its number less one, so key 005 is row 4. The virtual keys 250 and 251 do
  // not follow this; key 251 is row 163.
  EXPECT_EQ(keys[0][4].key_state, (DWORD)VTSP_OFFERING);
  EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_IDLE) << "a line key's offering leaves the port state";

  // An ordinary OFFERING call with the same party is not an ACD call.
  VTSP_CALLTBLENTRY *plain = Call("E001", "003", "T002", LINECALLSTATE_OFFERING);
  rec.Clear();
  // Status 6 ends the ACD call. Two calls with party T002 are now being offered on this extension,
  // and the end has to pick the one made by status 5 on key 5 and leave the one on key 3 alone.
  ASSERT_EQ(Run(rcv_Event_ACDStatus, Acd("E001", "005", 6, 0, "", "", "T002")), 0);
  auto cs = rec.Of(ExtLine(0), LINE_CALLSTATE);
  // TAPI is told DISCONNECTED first and IDLE second. Both messages must carry the handle of the
  // ACD call, which is how the test knows that the right one was ended.
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].p1, (DWORD_PTR)LINECALLSTATE_DISCONNECTED);
  EXPECT_EQ(cs[0].p2, (DWORD_PTR)LINEDISCONNECTMODE_UNKNOWN);
  EXPECT_EQ(cs[1].p1, (DWORD_PTR)LINECALLSTATE_IDLE);
  EXPECT_EQ(cs[0].call, (HTAPICALL)(intptr_t)e->htCall);
  EXPECT_EQ(e->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
  // The entry has a TAPI handle, so it goes to IDLE and keeps its slot. An entry without a handle
  // is freed at once, as the closed-line test below shows.
  EXPECT_NE(e->hdCall, 0) << "stays until TAPI closes the call";
  EXPECT_EQ(keys[0][4].key_state, (DWORD)VTSP_IDLE);
  EXPECT_EQ(plain->dwCallStates, (DWORD)LINECALLSTATE_OFFERING);
  // Nothing left to end.
  EXPECT_EQ(Run(rcv_Event_ACDStatus, Acd("E001", "005", 6, 0, "", "", "T002")), -1);
}

TEST_F(DeviceEvents, AcdCallsOnKeyZeroAndTheVirtualKeysAreEndedAndSetThePortState) {
  // Key 0: the port state follows the offering.
  ASSERT_EQ(Run(rcv_Event_ACDStatus, Acd("E001", "000", 5, 1, "", "", "T001")), 0);
  // Key 0 is the port itself, so its offering sets ext_state. The same event on line key 5 in the
  // test above left ext_state at IDLE.
  EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_OFFERING);
  // A held call on key 250 is what is left after the end on key 0.
  Call("E001", "250", "E003", LINECALLSTATE_ONHOLD);
  ASSERT_EQ(Run(rcv_Event_ACDStatus, Acd("E001", "000", 6, 0, "", "", "T001")), 0);
  // The end does not simply write IDLE. It derives the port state from the calls that are left,
  // here the held one on key 250.
  EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_ONHOLD);

  // Key 251 with nothing else: IDLE; key 162 found as well.
  ASSERT_EQ(Run(rcv_Event_ACDStatus, Acd("E002", "251", 5, 1, "", "", "T001")), 0);
  ASSERT_EQ(Run(rcv_Event_ACDStatus, Acd("E002", "162", 5, 1, "", "", "T002")), 0);
  EXPECT_EQ(keys[1][163].key_state, (DWORD)VTSP_OFFERING);
  EXPECT_EQ(keys[1][161].key_state, (DWORD)VTSP_OFFERING);
  // The call on key 162 is still being offered when the one on 251 ends, yet the port state
  // becomes IDLE: a call on a line key does not count towards it. Key 162 keeps its own OFFERING
  // until its own end arrives.
  ASSERT_EQ(Run(rcv_Event_ACDStatus, Acd("E002", "251", 6, 0, "", "", "T001")), 0);
  EXPECT_EQ(keys[1][163].key_state, (DWORD)VTSP_IDLE);
  EXPECT_EQ(ext[1].ext_state, (DWORD)VTSP_IDLE);
  ASSERT_EQ(Run(rcv_Event_ACDStatus, Acd("E002", "162", 6, 0, "", "", "T002")), 0);
  EXPECT_EQ(keys[1][161].key_state, (DWORD)VTSP_IDLE);
}

// A call-back left UNKNOWN (no other party yet) is no active call: an ACD
// call offered on key 0 or a virtual key still sets the port state, and
// its end sets it from the calls left on the other keys.
TEST_F(DeviceEvents, AcdCallsBesideACallBackLeftUnknownSetThePortState) {
  struct Case {
    const char *key;
    const char *other;  // the key of a held call left beside it
  };
  const Case cases[] = {{"000", "250"}, {"250", "251"}, {"251", "000"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    // Rebuilds the whole fixture for each case, so that no call or port state carries over from
    // the case before. The framework's own teardown then closes the last round.
    TearDown();
    SetUp();
    // Stands for a call-back whose other party is not known yet: it sits on key 0 with an empty
    // party in state UNKNOWN, and the port state is UNKNOWN to match.
    VTSP_CALLTBLENTRY *cb = Call("E001", "000", "", LINECALLSTATE_UNKNOWN);
    cb->dwReason = LINECALLREASON_UNPARK;
    ext[0].ext_state = VTSP_UNKNOWN;
    ASSERT_EQ(Run(rcv_Event_ACDStatus, Acd("E001", c.key, 5, 1, "", "", "T001")), 0);
    EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_OFFERING);
    Call("E001", c.other, "E003", LINECALLSTATE_ONHOLD);
    // For the key 250 case, the end leaves two calls: the UNKNOWN one on key 0 and the held one on
    // key 251. The held one decides, so the port state becomes ONHOLD and does not fall back to
    // UNKNOWN.
    ASSERT_EQ(Run(rcv_Event_ACDStatus, Acd("E001", c.key, 6, 0, "", "", "T001")), 0);
    EXPECT_EQ(ext[0].ext_state, (DWORD)VTSP_ONHOLD);
  }
}

TEST_F(DeviceEvents, AcdEndComparesTheWholePartyAndFreesTheEntryOfAClosedLine) {
  ext[0].line_state = 1;
  // The line is closed, so no message goes out, but the call is still entered in the table. Its
  // htCall stays 0 because TAPI was never told about it.
  ASSERT_EQ(Run(rcv_Event_ACDStatus, Acd("E001", "007", 5, 1, "", "", "T001")), 0);
  EXPECT_EQ(rec.Count(ExtLine(0)), 0u);
  ASSERT_EQ(Calls(ext[0].call), 1);
  EXPECT_EQ(Last(ext[0].call)->htCall, 0);
  // An empty party or a prefix of the party matches nothing.
  EXPECT_EQ(Run(rcv_Event_ACDStatus, Acd("E001", "007", 6, 0, "", "", "")), -1);
  // "T" is the start of T001 and "T0012" begins with it. Neither may end the call, so both the
  // text and its length must agree.
  EXPECT_EQ(Run(rcv_Event_ACDStatus, Acd("E001", "007", 6, 0, "", "", "T")), -1);
  EXPECT_EQ(Run(rcv_Event_ACDStatus, Acd("E001", "007", 6, 0, "", "", "T0012")), -1);
  ASSERT_EQ(Calls(ext[0].call), 1);
  // With no TAPI handle there is nobody to wait for, so the entry is cleared straight away and the
  // count drops from 1 to 0.
  ASSERT_EQ(Run(rcv_Event_ACDStatus, Acd("E001", "007", 6, 0, "", "", "T001")), 0);
  EXPECT_EQ(Calls(ext[0].call), 0);
  EXPECT_EQ(keys[0][6].key_state, (DWORD)VTSP_IDLE);
}

TEST_F(DeviceEvents, AcdOfferingAddressFollowsTheBridgeMode) {
  struct Case {
    DWORD tsp_mode, brigeMode;
    const char *key;
    DWORD address;
  } cases[] = {
      {VTSP_MODE_1STPARTY, 2, "251", 275},
      {VTSP_MODE_1STPARTY, 2, "005", 5},
      {VTSP_MODE_3RDPARTY, 1, "005", 5},
      {VTSP_MODE_3RDPARTY, 0, "005", 0},
      {VTSP_MODE_3RDPARTY, 2, "005", 0},
  };
  // The offerings pile up on one extension and are not ended, so each new call takes a higher slot
  // and Last finds the one just made. In third-party mode brigeMode 1 gives the key number as the
  // address, while 0 and 2 give 0.
  for (const Case &c : cases) {
    G_tsp_bastblp->tsp_mode = c.tsp_mode;
    G_tsp_bastblp->brigeMode = c.brigeMode;
    ASSERT_EQ(Run(rcv_Event_ACDStatus, Acd("E003", c.key, 5, 1, "", "", "T001")), 0);
    EXPECT_EQ(Last(ext[2].call)->dwAddressID, c.address) << c.tsp_mode << "/" << c.brigeMode << " key " << c.key;
  }
}

// ---------------------------------------------------------------------------
// "2C"

class MonitorEvents : public DeviceEvents {
protected:
  void SetUp() override {
    DeviceEvents::SetUp();
    // Monitoring is told on one line, the own extension, which exists only in first-party mode.
    // Index 0 makes E001 that extension.
    G_tsp_bastblp->tsp_mode = VTSP_MODE_1STPARTY;
    G_tsp_1stMyExtIndex = 0;
    mon.assign(VTSP_MONTBL_NUM, VTSP_MONTBL{});
    // E002 shown at address 185, E005 (the virtual extension) at 186.
    const char *ports[] = {"E002", "E005"};
    // Row 0 is E002 at address 185 and row 1 is E005 at address 186. The remaining rows stay
    // unused.
    for (int r = 0; r < 2; r++) {
      mon[r].used = 1;
      memcpy(mon[r].port, ports[r], 4);
      mon[r].dwAddressID = 185 + r;
    }
    // The extension row points into the vector, so the rows have to be allocated before this, and
    // tests may change them in place but not resize the vector.
    ext[0].montblp = mon.data();
    ext[0].montbl_num = VTSP_MONTBL_NUM;
  }
  int Monitor(const char *port, std::vector<std::string> items) {
    // The first item is kept in state1 and reported as in use or not; the second is kept in state2
    // and reported as a forwarding change. An item may be left out.
    VTSP_EVENTPART ev = Ev(port, "   ", "    ", items);
    return Run(rcv_Event_ExtMonitor, &ev);
  }
  std::vector<std::pair<DWORD, DWORD>> Notices() {
    std::vector<std::pair<DWORD, DWORD>> r;
    // Reduces each LINE_ADDRESSSTATE on the own line to its address and its state bits, in the
    // order sent.
    for (auto &m : rec.Of(ExtLine(0), LINE_ADDRESSSTATE)) r.push_back({(DWORD)m.p1, (DWORD)m.p2});
    return r;
  }
};

TEST_F(MonitorEvents, ChangesOfTheMonitoredExtensionsAreToldOnTheOwnLineOnce) {
  using N = std::vector<std::pair<DWORD, DWORD>>;
  ASSERT_EQ(Monitor("E002", {B1(1), B1(0)}), 0);
  // One notice and not two: state1 went from 0 to 1, while state2 was already 0 and so did not
  // change.
  EXPECT_EQ(Notices(), (N{{185, LINEADDRESSSTATE_INUSEONE}}));
  rec.Clear();
  ASSERT_EQ(Monitor("E002", {B1(1), B1(0)}), 0);
  EXPECT_TRUE(Notices().empty()) << "already busy";
  ASSERT_EQ(Monitor("E002", {B1(0), B1(1)}), 0);
  // Here both states change in a single event, state1 from 1 to 0 and state2 from 0 to 1. Each
  // gets its own notice, the in-use one first.
  EXPECT_EQ(Notices(), (N{{185, LINEADDRESSSTATE_INUSEZERO}, {185, LINEADDRESSSTATE_FORWARD}}));
  rec.Clear();
  ASSERT_EQ(Monitor("E002", {B1(2), B1(2)}), 0);
  // The value 2 and a missing item are both passed over with return code 0. The rows must still
  // hold 0 and 1 from the event before.
  ASSERT_EQ(Monitor("E002", {}), 0);
  EXPECT_TRUE(Notices().empty());
  EXPECT_EQ(mon[0].state1, 0u);
  EXPECT_EQ(mon[0].state2, 1u);
  // The virtual extension's row; the own extension's lock is taken after
  // the monitored port's and the notice is made under it.
  rec.hook = [&](const LineMsg &m) {
    if (m.msg == LINE_ADDRESSSTATE) {
      // The hook runs while the message is being delivered, so it sees the locks as they are at
      // that moment. After the handler has returned it would be too late to check.
      EXPECT_TRUE(com_LineLockHeld("E001"));
      EXPECT_TRUE(com_LineLockHeld("E005"));
    }
  };
  ASSERT_EQ(Monitor("E005", {B1(1)}), 0);
  EXPECT_EQ(Notices(), (N{{186, LINEADDRESSSTATE_INUSEONE}}));
  rec.hook = nullptr;
  // Run frees the lock of the monitored port. The own extension's lock is taken inside the
  // handler, so the handler has to give it back itself.
  EXPECT_TRUE(LockFree("E001"));
  // The own extension watched by itself: its lock is not taken twice.
  mon[2].used = 1;
  memcpy(mon[2].port, "E001", 4);
  mon[2].dwAddressID = 187;
  rec.Clear();
  // Run already holds E001's lock as the event port, and the notice goes out on E001 as well. The
  // handler must notice that the two are the same port.
  ASSERT_EQ(Monitor("E001", {B1(1)}), 0);
  EXPECT_EQ(Notices(), (N{{187, LINEADDRESSSTATE_INUSEONE}}));
  // A closed own line is not told; the state is kept all the same.
  rec.Clear();
  ext[0].line_state = 1;
  ASSERT_EQ(Monitor("E002", {B1(1), B1(0)}), 0);
  EXPECT_EQ(rec.Count(ExtLine(0)), 0u);
  EXPECT_EQ(mon[0].state1, 1u);
  EXPECT_EQ(mon[0].state2, 0u);
}

TEST_F(MonitorEvents, UnmonitoredAndThirdPartyChangeNothing) {
  // Three ways to be ignored, each with return code 0: no row for the port, a row whose used is 0,
  // and third-party mode. The last one has a valid row again, so the mode alone decides.
  ASSERT_EQ(Monitor("E003", {B1(1), B1(1)}), 0);
  mon[0].used = 0;
  ASSERT_EQ(Monitor("E002", {B1(1), B1(1)}), 0);
  G_tsp_bastblp->tsp_mode = VTSP_MODE_3RDPARTY;
  mon[0].used = 1;
  ASSERT_EQ(Monitor("E002", {B1(1), B1(1)}), 0);
  EXPECT_EQ(rec.Count(ExtLine(0)), 0u);
  EXPECT_EQ(mon[0].state1, 0u);
  EXPECT_EQ(mon[0].state2, 0u);
}

// ---------------------------------------------------------------------------
// "2D", "2E", "36"

TEST_F(DeviceEvents, ToneOnAnExtensionCallSetsTheTrunkAndIsReportedWithTheTick) {
  VTSP_CALLTBLENTRY *c = Call("E001", "003", "T005", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x5555);
  // Starts from a value that T005 cannot produce, so that the change to 5 and the TRUNK bit in the
  // change mask can be seen.
  c->dwTrunk = 0xFFFFFFFF;
  // The tick is read before and after the call, because the time in p3 cannot be known exactly but
  // must lie between the two.
  DWORD before = GetTickCount();
  ASSERT_EQ(Run(rcv_Event_Tone, Ev("E001", "003", "    ", {"T005"})), 0);
  DWORD after = GetTickCount();
  auto t = rec.Of(ExtLine(0), LINE_MONITORTONE);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].call, (HTAPICALL)0x5555);
  EXPECT_EQ(t[0].p1, 0u);
  EXPECT_EQ(t[0].p2, 0u);
  EXPECT_GE((DWORD)t[0].p3, before);
  EXPECT_LE((DWORD)t[0].p3, after);
  EXPECT_EQ(c->dwTrunk, 5u);
  EXPECT_TRUE(c->dwChangeMask & LINECALLINFOSTATE_TRUNK);
  // The same party again: no change, no bit.
  c->dwChangeMask = 0;
  ASSERT_EQ(Run(rcv_Event_Tone, Ev("E001", "003", "    ", {"T005"})), 0);
  EXPECT_EQ(c->dwChangeMask, 0u);
  // The PBX's own form carries no key: the call is found by its party.
  rec.Clear();
  ASSERT_EQ(Run(rcv_Event_Tone, Ev("E001", "   ", "    ", {"T005"})), 0);
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_MONITORTONE).size(), 1u);
  // Without a key the party is the only thing to search by, so a party that no call has, or no
  // party at all, ends in -1.
  EXPECT_EQ(Run(rcv_Event_Tone, Ev("E001", "   ", "    ", {"T004"})), -1);
  EXPECT_EQ(Run(rcv_Event_Tone, Ev("E001", "   ", "    ", {})), -1);
  // A trunk: no trunk rule.
  OpenTrunk(0);
  VTSP_CALLTBLENTRY *tc = Call("T001", "000", "E001", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x6666);
  tc->dwTrunk = 77;
  // The event names T002 while the call's party is E001, and the call is still found. On an
  // extension T002 would have set the trunk number to 2; here the 77 must stay.
  ASSERT_EQ(Run(rcv_Event_Tone, Ev("T001", "000", "    ", {"T002"})), 0);
  EXPECT_EQ(tc->dwTrunk, 77u);
  EXPECT_EQ(rec.Of(trk[0].htLine, LINE_MONITORTONE).size(), 1u);
}

TEST_F(DeviceEvents, SoundSetsTheTreatmentOfAHeldOrOfferedCallOnAnyKey) {
  struct Case {
    const char *key;
    DWORD state;
    const char *code;
    DWORD treatment;  // 0: the call is not found
  } cases[] = {
      {"000", LINECALLSTATE_ONHOLD, "1", LINECALLTREATMENT_BUSY},
      {"005", LINECALLSTATE_ONHOLD, "2", 0x132},
      {"250", LINECALLSTATE_OFFERING, "3", 0x133},
      {"251", LINECALLSTATE_ONHOLDPENDTRANSFER, "1", LINECALLTREATMENT_BUSY},
      {"162", LINECALLSTATE_ONHOLDPENDCONF, "1", LINECALLTREATMENT_BUSY},
      {"005", LINECALLSTATE_CONNECTED, "1", 0},
      {"005", DRBTSP_MKCALL, "1", 0},
  };
  for (const Case &c : cases) {
    // Clears every entry left by the case before. All cases use the same party, so an older held
    // call could otherwise be matched in place of the new one. The index is worked out from the
    // entry's position in the table.
    for (auto &e : ext[0].call.calltblp->entry) com_callclear(ext[0].call.calltblp, (DWORD)(&e - ext[0].call.calltblp->entry));
    rec.Clear();
    VTSP_CALLTBLENTRY *e = Call("E001", c.key, "T002", c.state, nullptr, nullptr, 0x4444);
    // The event names key 000 although the call sits on c.key: the search goes by party and call
    // state. It returns 0 even when no call qualifies, so the outcome is read from the messages
    // and the entry.
    ASSERT_EQ(Run(rcv_Event_Sound, Ev("E001", "000", "    ", {"T002", c.code})), 0) << c.key;
    auto ci = rec.Of(ExtLine(0), LINE_CALLINFO);
    if (c.treatment == 0) {
      EXPECT_TRUE(ci.empty()) << c.key << " " << c.state;
      EXPECT_EQ(e->dwCallTreatment, 0u);
      continue;
    }
    ASSERT_EQ(ci.size(), 1u) << c.key;
    EXPECT_EQ(ci[0].p1, (DWORD_PTR)LINECALLINFOSTATE_TREATMENT);
    EXPECT_EQ(ci[0].call, (HTAPICALL)0x4444);
    // Code 1 is the TAPI busy treatment. Codes 2 and 3 are added to 0x130, giving 0x132 and 0x133.
    EXPECT_EQ(e->dwCallTreatment, c.treatment) << c.key;
    EXPECT_TRUE(e->dwChangeMask & LINECALLINFOSTATE_TRUNK) << "pending for the next call info";
  }
  // An entry TAPI was never given gets its treatment but no event.
  rec.Clear();
  OpenVext();
  VTSP_CALLTBLENTRY *v = Call("E005", "000", "T001", LINECALLSTATE_ONHOLD);
  ASSERT_EQ(Run(rcv_Event_Sound, Ev("E005", "000", "    ", {"T001", "1"})), 0);
  EXPECT_EQ(v->dwCallTreatment, (DWORD)LINECALLTREATMENT_BUSY);
  EXPECT_EQ(rec.Count(vext[0].htLine), 0u);
}

TEST_F(DeviceEvents, UnknownOnAnExtensionSetsTheTrunkOnAndOnATrunkKeepsTheState) {
  VTSP_CALLTBLENTRY *c = Call("E001", "004", "T002", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x3333);
  // On an extension this event only brings the trunk number up to date: T002 gives 2. The call
  // state stays CONNECTED and TAPI is told nothing.
  ASSERT_EQ(Run(rcv_Event_Unknown, Ev("E001", "004", "    ", {"T002"})), 0);
  EXPECT_EQ(c->dwTrunk, 2u);
  EXPECT_EQ(c->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
  EXPECT_EQ(rec.Count(ExtLine(0)), 0u);

  OpenTrunk(1);
  VTSP_CALLTBLENTRY *t = Call("T002", "000", "E001", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x3334);
  ASSERT_EQ(Run(rcv_Event_Unknown, Ev("T002", "000", "    ", {"E001"})), 0);
  auto m = All(trk[1].htLine);
  ASSERT_GE(m.size(), 1u);
  EXPECT_EQ(m[0].msg, (DWORD)LINE_CALLSTATE);
  // On a trunk TAPI is told UNKNOWN, but the entry itself keeps CONNECTED. The state last reported
  // and the state in the table therefore differ after this event.
  EXPECT_EQ(m[0].p1, (DWORD_PTR)LINECALLSTATE_UNKNOWN);
  EXPECT_EQ(m[0].p3, (DWORD_PTR)LINEMEDIAMODE_INTERACTIVEVOICE);
  EXPECT_EQ(t->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
}

TEST_F(DeviceEvents, CallBackMakesExactlyOneUnknownCallAndTheNextUnknownSearches) {
  snprintf(ext[0].ext_name, sizeof(ext[0].ext_name), "FRONT DESK");
  // The flag works once: the next unknown-state event makes a call instead of searching for one,
  // and clears the flag.
  ext[0].dwCB_Unknown_flg = 1;
  // The far port and the party differ on purpose, so the test can tell where each ends up: the
  // party E003 in dsportno, the far port T002 in kaso_portnum.
  VTSP_EVENTPART ev = Ev("E001", "000", "T002", {"E003"});
  ASSERT_EQ(Run(rcv_Event_Unknown, &ev), 0);
  EXPECT_EQ(ext[0].dwCB_Unknown_flg, 0u);
  ASSERT_EQ(Calls(ext[0].call), 1);
  VTSP_CALLTBLENTRY *e = Last(ext[0].call);
  EXPECT_EQ(e->dwCallStates, (DWORD)LINECALLSTATE_UNKNOWN);
  EXPECT_EQ(e->dwCallStateMode, 4u);
  EXPECT_EQ(e->dwReason, (DWORD)LINECALLREASON_UNPARK);
  EXPECT_EQ(e->dwTrunk, 0xFFFFFFFFu);
  EXPECT_STREQ(e->dsportno, "E003");
  EXPECT_STREQ(e->kaso_portnum, "T002");
  // The caller of a call-back is the extension's own number and name, not those of the other
  // party.
  EXPECT_STREQ(e->callerID.number, "101");
  EXPECT_STREQ(e->callerID.name, "FRONT DESK");
  EXPECT_EQ(e->callerID.dwFlags, (DWORD)LINECALLPARTYID_ADDRESS);
  auto m = All(ExtLine(0));
  ASSERT_GE(m.size(), 4u);
  EXPECT_EQ(m[0].msg, (DWORD)LINE_NEWCALL);
  EXPECT_EQ(m[1].msg, (DWORD)LINE_LINEDEVSTATE);
  EXPECT_EQ(m[2].msg, (DWORD)LINE_CALLSTATE);
  EXPECT_EQ(m[2].p1, (DWORD_PTR)LINECALLSTATE_UNKNOWN);
  // The message carries 0 as its mode although the entry holds 4 in dwCallStateMode.
  EXPECT_EQ(m[2].p2, 0u);
  EXPECT_EQ(m[3].msg, (DWORD)LINE_ADDRESSSTATE);
  // The next one looks for the call of its key and makes none.
  rec.Clear();
  ASSERT_EQ(Run(rcv_Event_Unknown, Ev("E001", "000", "    ", {"T001"})), 0);
  EXPECT_EQ(Calls(ext[0].call), 1);
  // The flag is clear now, so the call made above is found by its key although its party was E003.
  // T001 changes the trunk number from 0xFFFFFFFF to 1, and nothing is reported.
  EXPECT_EQ(e->dwTrunk, 1u);
  EXPECT_EQ(rec.Count(ExtLine(0)), 0u);
}

TEST_F(DeviceEvents, CallBackRefusedByTapiIsLeftForTheReplay) {
  ext[0].dwCB_Unknown_flg = 1;
  rec.refuse_newcall = true;
  // The handler returns 0 although TAPI turned the new call down. The entry stays with htCall 0,
  // no call state is sent for a call TAPI does not have, and newcall_state becomes 1.
  ASSERT_EQ(Run(rcv_Event_Unknown, Ev("E001", "000", "    ", {"E003"})), 0);
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_CALLSTATE).size(), 0u);
  VTSP_CALLTBLENTRY *e = Last(ext[0].call);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->htCall, 0);
  EXPECT_EQ(e->dwCallStates, (DWORD)LINECALLSTATE_UNKNOWN);
  EXPECT_EQ(ext[0].newcall_state, 1u);
}

// ---------------------------------------------------------------------------
// "38", "2F"

// The texts the device and ACD events leave in the error log where they
// change nothing or change less than usual: closed lines, a missing status
// or value, an unknown agent status, the ports these events never name, and
// the CAP keys whose bridged keys are told.
TEST_F(DeviceEvents, QuietPathsLeaveTheirTextInTheLog) {
  std::vector<VTSP_CAPKEYTBL> cap(1);
  memset(cap.data(), 0, sizeof(VTSP_CAPKEYTBL));
  cap[0].brgtblp = Rows({{1, 7}}, &cap[0].brgentrysu);
  G_tsp_capkeytblp = cap.data();
  G_tsp_bastblp->capkey_portnum = 1;
  char rows[32];
  // The expected text holds the table's address cut to 32 bits, so it can only be built at run
  // time, after the rows exist.
  snprintf(rows, sizeof(rows), "brgtblp[0x%08x]", (unsigned)(uintptr_t)cap[0].brgtblp);
  struct Case {
    const char *what;
    VTSP_EVT_PORTFN fn;
    VTSP_EVENTPART ev;
    DWORD kind;
    std::string text;
  } cases[] = {
      {"38 closed extension", rcv_Event_PagingSystem, Ev("E002", "   ", "    ", {B1(1)}), 0,
       "rcv_Event_PagingSystem ラインオープン状態でない exno=E002"},
      {"38 closed trunk", rcv_Event_PagingSystem, Ev("T001", "   ", "    ", {B1(1)}), 0,
       "rcv_Event_PagingSystem ラインオープン状態でない trkno=T001"},
      {"38 virtual extension", rcv_Event_PagingSystem, Ev("E005", "   ", "    ", {B1(1)}), 0,
       "rcv_Event_PagingSystem 仮想内線 ここに来るのか"},
      {"38 trunk group", rcv_Event_PagingSystem, Ev("G001", "   ", "    ", {B1(1)}), VTSP_EXTK_TRKG,
       "rcv_Event_PagingSystem トランクグループ ここに来るのか"},
      {"38 CAP key", rcv_Event_PagingSystem, Ev("A001", "   ", "    ", {"T001"}), VTSP_EXTK_CAPKEY,
       std::string("CapKey rcv_Event_PagingSystem ") + rows},
      {"2A no status", rcv_Event_ACDStatus, Acd("E001", "000", -1, 3), 0, "rcv_Event_ACDStatus 桁数0"},
      {"2A no value", rcv_Event_ACDStatus, Acd("E001", "000", 1, -1), 0, "rcv_Event_ACDStatus 桁数0"},
      {"2A unknown status", rcv_Event_ACDStatus, Acd("E001", "000", 9, 1), 0, "rcv_Event_ACDStatus UNKNOWN"},
      {"2A offering on a closed line", rcv_Event_ACDStatus, Acd("E002", "003", 5, 1), 0,
       "rcv_Event_Offering2 ラインオープン状態でない exno=E002"},
      {"2D closed extension", rcv_Event_Tone, Ev("E002", "000", "    ", {"T001"}), 0,
       "rcv_Event_Tone ラインオープン状態でない exno=E002"},
      {"2D virtual extension", rcv_Event_Tone, Ev("E005", "000", "    ", {"E001"}), 0,
       "rcv_Event_Tone 仮想内線 ここに来るのか"},
      {"2D trunk group", rcv_Event_Tone, Ev("G001", "000", "    ", {"E001"}), VTSP_EXTK_TRKG,
       "rcv_Event_Tone トランクグループ ここに来るのか"},
      {"2E closed extension", rcv_Event_Sound, Ev("E002", "000", "    ", {"T001", "1"}), 0,
       "rcv_Event_Sound ラインオープン状態でない exno=E002"},
      {"36 closed extension", rcv_Event_Unknown, Ev("E002", "000", "    ", {"T001"}), 0,
       "rcv_Event_Unknown ラインオープン状態でない exno=E002"},
      {"36 CAP key", rcv_Event_Unknown, Ev("A001", "000", "    ", {"T001"}), VTSP_EXTK_CAPKEY,
       std::string("CapKey rcv_Event_Unknown ") + rows},
  };
  // Closes E002 for the cases below. The trunks need nothing, because they are closed unless a
  // test opens them.
  ext[1].line_state = 1;
  for (auto &c : cases) {
    // The log grows across cases, so its length is noted first and just the part added by this
    // case is searched. Otherwise a text left by an earlier case could satisfy a later one.
    size_t before = TspLog().size();
    // Works on a copy because a handler may rearrange the record it is given.
    VTSP_EVENTPART ev = c.ev;
    Run(c.fn, &ev, c.kind, 0);
    std::string added = TspLog().substr(before);
    EXPECT_NE(added.find(c.text), std::string::npos) << c.what << ": " << added;
  }
  // ACD calls offered to the closed line (one above, one here) end on it,
  // and once it is open without TAPI's handle.
  ASSERT_EQ(Run(rcv_Event_ACDStatus, Acd("E002", "003", 5, 1)), 0);
  size_t before = TspLog().size();
  // Two ACD calls now wait on key 3 of E002, one from the table above and one just made, and each
  // end removes one. The first end meets a closed line; the second meets an open line whose call
  // never got a handle, which leaves a different text.
  ASSERT_EQ(Run(rcv_Event_ACDStatus, Acd("E002", "003", 6, 0)), 0);
  EXPECT_NE(TspLog().substr(before).find("rcv_Event_ACDStatus ラインオープン状態でない exno=E002"), std::string::npos);
  ext[1].line_state = 3;
  before = TspLog().size();
  ASSERT_EQ(Run(rcv_Event_ACDStatus, Acd("E002", "003", 6, 0)), 0);
  EXPECT_NE(TspLog().substr(before).find("rcv_Event_ACDStatus TAPIコールハンドルが0 exno=E002"), std::string::npos);
  // The CAP key table is a local vector, so the global must let go of it before the test returns
  // and the vector is destroyed.
  G_tsp_capkeytblp = nullptr;
  G_tsp_bastblp->capkey_portnum = 0;
}

TEST_F(DeviceEvents, PagingStatusGoesToOpenExtensionAndTrunkLines) {
  ext[0].dwLineStates = LINEDEVSTATE_DEVSPECIFIC;
  ASSERT_EQ(Run(rcv_Event_PagingSystem, Ev("E001", "   ", "    ", {B1(3)})), 0);
  auto m = All(ExtLine(0));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].msg, (DWORD)LINE_LINEDEVSTATE);
  EXPECT_EQ(m[1].msg, (DWORD)LINE_DEVSPECIFIC);
  // The paging status byte travels in p3, here 3, under the code 30 in p1. The mask adds a
  // LINE_LINEDEVSTATE before it, as for the agent state.
  EXPECT_EQ(m[1].p1, 30u);
  EXPECT_EQ(m[1].p2, 0u);
  EXPECT_EQ(m[1].p3, 3u);
  OpenTrunk(0);
  ASSERT_EQ(Run(rcv_Event_PagingSystem, Ev("T001", "   ", "    ", {B1(1)})), 0);
  ASSERT_EQ(rec.Of(trk[0].htLine, LINE_DEVSPECIFIC).size(), 1u);
  // Closed lines and virtual extensions: nothing.
  rec.Clear();
  ext[1].line_state = 1;
  // The virtual extension is opened so that its silence comes from the kind of port and not from a
  // closed line.
  OpenVext();
  ASSERT_EQ(Run(rcv_Event_PagingSystem, Ev("E002", "   ", "    ", {B1(1)})), 0);
  ASSERT_EQ(Run(rcv_Event_PagingSystem, Ev("E005", "   ", "    ", {B1(1)})), 0);
  ASSERT_EQ(Run(rcv_Event_Terminal, Ev("E001", "   ", "    ", {B1(1)})), 0);
  EXPECT_EQ(rec.msgs.size(), 0u);
}

// ---------------------------------------------------------------------------
// "3C"

class ParkEvents : public DeviceEvents {
protected:
  void SetUp() override {
    DeviceEvents::SetUp();
    // Puts E001 to E003 in park group 3 and the rest in group 4, all with a recent enough
    // extension version and the address-state bit set. Every open extension would be told about
    // its group unless a test takes one of these away.
    for (int i = 0; i < kExt; i++) {
      ext[i].ParkGNo = i < 3 ? 3 : 4;
      ext[i].dwExtVersion = 0x00030000;
      ext[i].dwAddressStates = LINEADDRESSSTATE_DEVSPECIFIC;
    }
  }
  // The items are group, slot, state, the parked party, the port that parked it and the port that
  // took it back. Group and slot count from 1. Port and key are blank because the event belongs to
  // the whole system.
  static VTSP_EVENTPART Park(int group, int slot, int state, const char *parked = "", const char *parking = "",
                             const char *retriever = "") {
    return Ev("    ", "   ", "    ", {B1(group), B1(slot), B1(state), parked, parking, retriever});
  }
  // System events have no port, so no line lock is taken for them here; the handler takes the
  // locks it needs itself.
  int RunSys(VTSP_EVT_SYSFN fn, VTSP_EVENTPART ev) { return fn(&ev); }
};

TEST_F(ParkEvents, ParkedCallIsCopiedAndToldToTheOpenLinesOfItsGroup) {
  // Leaves one receiver in group 3. E001 qualifies, E002 has too old a version, E003 did not ask,
  // and E004 is in group 4.
  ext[1].dwExtVersion = 0x00020000;  // too old
  ext[2].dwAddressStates = 0;         // did not ask
  VTSP_CALLTBL *pg;
  DWORD ix;
  VTSP_CALLTBLENTRY *live = Call("E001", "000", "T002", LINECALLSTATE_CONNECTED, &pg, &ix, 0x1234);
  snprintf(live->connectedID.number, sizeof(live->connectedID.number), "0399998888");
  live->uui_flag = 1;
  // Gives the live call a user-data table of its own, so that the test can see that the parked
  // copy does not share the pointer.
  com_dtspMakeUuiTable(pg, ix);
  ASSERT_NE(live->uuitblp, nullptr);
  // TAPI's buffers of the live call stay out of the copy.
  WCHAR digits[4];
  VARSTRING nondir;
  live->lpDigitBuf = digits;
  live->dwNumDigits = 4;
  live->lpNonDirAddress = &nondir;
  rec.hook = [&](const LineMsg &m) {
    if (m.msg != LINE_ADDRESSSTATE) return;
    // The notice is made under the line's lock, and never with "PARK" held.
    EXPECT_TRUE(com_LineLockHeld("E001"));
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    // A timeout of 0 makes the attempt return at once. If the handler still held the park lock,
    // the test would fail here and not hang.
    EXPECT_EQ(com_ShiteiSemLock(VTSP_LOCK_PARK, "", 0, &c, &d), 0);
    com_ShiteiSemUnLock(VTSP_LOCK_PARK, "", &c, &d);
  };
  ASSERT_EQ(RunSys(rcv_Event_ParkState, Park(3, 5, 1, "T002", "E001")), 0);
  rec.hook = nullptr;
  // Rows run group by group with 64 slots each, both numbers counted from 1: (3 - 1) * 64 + (5 -
  // 1) = 132.
  const VTSP_PRKTBL &s = park[132];
  EXPECT_EQ(s.park_state, 1);
  // E001 is stored by its dial number 101, while T002 has none and is stored by its port name. The
  // length is limited to 8 because a full field has no terminator.
  EXPECT_EQ(std::string(s.holder, strnlen(s.holder, 8)), "101");
  EXPECT_EQ(std::string(s.partner, strnlen(s.partner, 8)), "T002");
  ASSERT_EQ(s.callcopy_flag, 1u);
  EXPECT_EQ(s.call.hdCall, live->hdCall);
  // The copy takes plain values such as hdCall but drops the pointers with their counts and flags.
  // That memory belongs to the live call and may be gone while the slot is still in use.
  EXPECT_EQ(s.call.uuitblp, nullptr);
  EXPECT_EQ(s.call.uui_flag, 0u);
  EXPECT_EQ(s.call.cdttblp, nullptr);
  EXPECT_EQ(s.call.lpDigitBuf, nullptr);
  EXPECT_EQ(s.call.dwNumDigits, 0u);
  EXPECT_EQ(s.call.lpNonDirAddress, nullptr);
  EXPECT_EQ(live->lpNonDirAddress, &nondir) << "the live call keeps its own";
  auto n = rec.Of(ExtLine(0), LINE_ADDRESSSTATE);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].p1, 260u);
  EXPECT_EQ(n[0].p2, (DWORD_PTR)LINEADDRESSSTATE_DEVSPECIFIC);
  EXPECT_EQ(n[0].p3, 0x10u);
  EXPECT_EQ(rec.msgs.size(), 1u) << "only the line of group 3 that asked";

  // Freed: by a retriever, then without one; the parking data stays.
  rec.Clear();
  ASSERT_EQ(RunSys(rcv_Event_ParkState, Park(3, 5, 0, "", "", "E002")), 0);
  // Freeing a slot is told as 0x01 when the event names a retriever and as 0x02 when it names
  // none.
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_ADDRESSSTATE).at(0).p3, 0x01u);
  EXPECT_EQ(std::string(s.third, strnlen(s.third, 8)), "102");
  // The copy outlives the parking: a free slot may still hold the data of the last parked call, so
  // callcopy_flag alone does not mean that the slot is occupied.
  EXPECT_EQ(s.callcopy_flag, 1u);
  rec.Clear();
  ASSERT_EQ(RunSys(rcv_Event_ParkState, Park(3, 5, 0)), 0);
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_ADDRESSSTATE).at(0).p3, 0x02u);
  EXPECT_TRUE(LockFree("E001"));
}

TEST_F(ParkEvents, ParkedCallNotFoundOrParkedByATrunkLeavesNoCopy) {
  ASSERT_EQ(RunSys(rcv_Event_ParkState, Park(3, 6, 1, "T002", "E001")), 0);
  // The slot is marked as parked even when no live call matches. A reader must therefore check
  // callcopy_flag before using the copy.
  EXPECT_EQ(park[133].park_state, 1);
  EXPECT_EQ(park[133].callcopy_flag, 0u);
  Call("E001", "000", "E002", LINECALLSTATE_CONNECTED);
  ASSERT_EQ(RunSys(rcv_Event_ParkState, Park(3, 7, 1, "E002", "T001")), 0);
  EXPECT_EQ(park[134].callcopy_flag, 0u);
  // E001 does have a call with party E002, but the parking port is the trunk T001, so nothing is
  // copied from it. The trunk is stored by its port name.
  EXPECT_EQ(std::string(park[134].holder, 4), "T001");
}

TEST_F(ParkEvents, FirstPartyTakesOnlyTheOwnGroupAndFillsThePartyFromTheCopy) {
  G_tsp_bastblp->tsp_mode = VTSP_MODE_1STPARTY;
  G_tsp_1stMyExtIndex = 0;
  // In first-party mode the own group is 3, taken from E001, and an event for group 4 is refused
  // before anything is told.
  EXPECT_EQ(RunSys(rcv_Event_ParkState, Park(4, 5, 1)), -1);
  EXPECT_EQ(rec.msgs.size(), 0u);
  VTSP_CALLTBLENTRY *live = Call("E001", "000", "E009", LINECALLSTATE_CONNECTED);
  snprintf(live->connectedID.number, sizeof(live->connectedID.number), "0399998888");
  // A parked party without a dial number: the copy's connected number
  // fills it.
  ASSERT_EQ(RunSys(rcv_Event_ParkState, Park(3, 5, 1, "E009", "E001")), 0);
  // In first-party mode the table is indexed by the slot alone, so slot 5 is row 4 and not row
  // 132.
  EXPECT_EQ(park[4].park_state, 1);
  EXPECT_EQ(park[4].callcopy_flag, 1u);
  // The field takes 8 bytes, so 0399998888 is stored as 03999988 with no room for a terminator.
  // The length is given for that reason.
  EXPECT_EQ(std::string(park[4].partner, 8), "03999988");
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_ADDRESSSTATE).size(), 1u);
}

// ---------------------------------------------------------------------------
// "3D", "2B", "3F"

TEST_F(ParkEvents, SystemDataChangeGoesToEveryOpenLineThatAskedInTableOrder) {
  // E001 and E004 are open and ask. E003 asks but is closed, and E002 does not ask, so neither may
  // appear in the order below.
  ext[0].dwLineStates = LINEDEVSTATE_DEVSPECIFIC;
  ext[3].dwLineStates = LINEDEVSTATE_DEVSPECIFIC;
  ext[2].dwLineStates = LINEDEVSTATE_DEVSPECIFIC;
  ext[2].line_state = 1;
  OpenTrunk(1);
  trk[1].dwLineStates = LINEDEVSTATE_DEVSPECIFIC;
  OpenVext();
  vext[0].dwLineStates = LINEDEVSTATE_DEVSPECIFIC;
  std::vector<std::string> held;
  // Notes at each message which of the four locks are held. Four messages must leave exactly four
  // names: a lock kept from one line to the next would show up as an extra entry.
  rec.hook = [&](const LineMsg &m) {
    for (const char *p : {"E001", "E004", "T002", "E005"})
      if (com_LineLockHeld(p)) held.push_back(p);
    (void)m;
  };
  EXPECT_EQ(RunSys(rcv_Event_SystemDataChange, Ev("    ", "   ", "    ", {B1(2)})), -1);
  EXPECT_EQ(rec.msgs.size(), 0u);
  ASSERT_EQ(RunSys(rcv_Event_SystemDataChange, Ev("    ", "   ", "    ", {B1(1)})), 0);
  rec.hook = nullptr;
  std::vector<HTAPILINE> order;
  for (auto &m : rec.msgs) {
    EXPECT_EQ(m.msg, (DWORD)LINE_DEVSPECIFIC);
    EXPECT_EQ(m.p1, 0x2000000u);
    EXPECT_EQ(m.p2, (DWORD_PTR)VTSP_MODE_3RDPARTY);
    EXPECT_EQ(m.p3, 1u);
    order.push_back(m.line);
  }
  // The order is that of the tables: extensions by row, then trunks, then virtual extensions.
  EXPECT_EQ(order, (std::vector<HTAPILINE>{ExtLine(0), ExtLine(3), trk[1].htLine, vext[0].htLine}));
  EXPECT_EQ(held, (std::vector<std::string>{"E001", "E004", "T002", "E005"}));
  EXPECT_EQ(RunSys(rcv_Event_SystemDataChangeEx, Ev("    ", "   ", "    ", {})), 0);
}

TEST_F(ParkEvents, DirectoryNumberMode) {
  struct Case {
    std::vector<std::string> items;
    DWORD mode;
  } cases[] = {{{B1(3)}, 2}, {{B1(1)}, 0}, {{B1(4)}, 3}, {{B1(0)}, 3}, {{B1(5)}, 3}, {{}, 3}, {{B1(2)}, 1}};
  for (const Case &c : cases) {
    ASSERT_EQ(RunSys(rcv_Event_DNMode, Ev("    ", "   ", "    ", c.items)), 0);
    // The mode is the byte less one for 1 to 3, so 3 gives 2. The byte 4, an empty event and
    // values outside the range all give 3, and the return code is 0 in each case.
    EXPECT_EQ(G_tsp_bastblp->dn_mode.load(), c.mode);
  }
}

// ---------------------------------------------------------------------------
// Bad PBX input and the failure tables: every case refused (or ignored) with
// its result and nothing changed.

TEST_F(ParkEvents, BadInputIsRefusedOrIgnoredAndChangesNothing) {
  // Opens the trunk so that the trunk cases below are silent because of the event itself and not
  // because of a closed line.
  OpenTrunk(0);
  G_tsp_bastblp->trkgrp_portnum = 0;
  // A byte copy of the whole park table. Comparing it afterwards also catches a write to the wrong
  // slot, which checking single fields would miss.
  std::vector<BYTE> before(reinterpret_cast<BYTE *>(park.data()), reinterpret_cast<BYTE *>(park.data() + park.size()));
  struct SysCase {
    const char *what;
    VTSP_EVT_SYSFN fn;
    VTSP_EVENTPART ev;
    int rc;
  } sys[] = {
      {"park group 0", rcv_Event_ParkState, Park(0, 5, 1), -1},
      {"park group 65", rcv_Event_ParkState, Park(65, 5, 1), -1},
      {"park slot 0", rcv_Event_ParkState, Park(3, 0, 1), -1},
      {"park slot 65", rcv_Event_ParkState, Park(3, 65, 1), -1},
      {"park state 2", rcv_Event_ParkState, Park(3, 5, 2), -1},
      {"park empty", rcv_Event_ParkState, Ev("    ", "   ", "    ", {}), -1},
      {"system data 2", rcv_Event_SystemDataChange, Ev("    ", "   ", "    ", {B1(2)}), -1},
      {"system data empty", rcv_Event_SystemDataChange, Ev("    ", "   ", "    ", {}), -1},
  };
  // The limits are tested on both sides: 0 and 65 for group and slot, and 2 for the state, where 0
  // and 1 are valid.
  for (auto &c : sys) EXPECT_EQ(c.fn(&c.ev), c.rc) << c.what;
  EXPECT_EQ(memcmp(before.data(), park.data(), before.size()), 0);

  struct PortCase {
    const char *what;
    VTSP_EVT_PORTFN fn;
    VTSP_EVENTPART ev;
    DWORD kind, idx;  // 0: from the port
    int rc;
  } port[] = {
      {"2A on a trunk", rcv_Event_ACDStatus, Acd("T001", "000", 5, 1), 0, 0, 0},
      {"2A end without a call", rcv_Event_ACDStatus, Acd("E001", "005", 6, 0), 0, 0, -1},
      {"2A end with an empty party", rcv_Event_ACDStatus, Acd("E001", "005", 6, 0, "", "", ""), 0, 0, -1},
      {"2C on a trunk", rcv_Event_ExtMonitor, Ev("T001", "   ", "    ", {B1(1)}), 0, 0, -1},
      {"2C beyond the virtual extensions", rcv_Event_ExtMonitor, Ev("E006", "   ", "    ", {B1(1)}), VTSP_EXTK_EXT, 0, -1},
      {"2D without a call", rcv_Event_Tone, Ev("E001", "003", "    ", {"T001"}), 0, 0, -1},
      {"2D on a trunk without a call", rcv_Event_Tone, Ev("T001", "000", "    ", {"E001"}), 0, 0, -1},
      {"2D on a virtual extension", rcv_Event_Tone, Ev("E005", "000", "    ", {"E001"}), 0, 0, 0},
      {"2E without a call", rcv_Event_Sound, Ev("E001", "000", "    ", {"T001", "1"}), 0, 0, 0},
      {"2E on a trunk group", rcv_Event_Sound, Ev("G001", "000", "    ", {"T001", "1"}), VTSP_EXTK_TRKG, 0, -1},
      {"2E on a CAP key", rcv_Event_Sound, Ev("A001", "000", "    ", {"T001", "1"}), VTSP_EXTK_CAPKEY, 0, -1},
      {"36 without a call", rcv_Event_Unknown, Ev("E001", "000", "    ", {"T001"}), 0, 0, -1},
      {"36 on a trunk group", rcv_Event_Unknown, Ev("G001", "000", "    ", {"T001"}), VTSP_EXTK_TRKG, 0, -1},
      {"36 on a CAP key without its table", rcv_Event_Unknown, Ev("A001", "000", "    ", {"T001"}), VTSP_EXTK_CAPKEY, 0, 0},
      {"36 on a closed virtual extension", rcv_Event_Unknown, Ev("E005", "000", "    ", {"T001"}), 0, 0, 0},
      {"38 on a trunk group", rcv_Event_PagingSystem, Ev("G001", "   ", "    ", {B1(1)}), VTSP_EXTK_TRKG, 0, 0},
  };
  // The return codes differ on purpose. Some events are ignored with 0 and others refused with -1,
  // but in both cases there must be no message and no call left on any extension.
  for (auto &c : port) {
    rec.Clear();
    VTSP_EVENTPART ev = c.ev;
    EXPECT_EQ(Run(c.fn, &ev, c.kind, c.idx), c.rc) << c.what;
    EXPECT_EQ(rec.msgs.size(), 0u) << c.what;
    for (auto &x : ext) EXPECT_EQ(Calls(x.call), 0) << c.what;
  }
  // "2A" status 5 on keys without a row: the call is made, no key touched.
  std::vector<std::vector<VTSP_KEYTBL>> keys_before = keys;
  // Key 000 is the port itself, and 163 and 999 have no key row. The call must still be entered
  // with its key, while every key state stays as it was.
  for (const char *k : {"000", "163", "999"}) {
    ASSERT_EQ(Run(rcv_Event_ACDStatus, Acd("E002", k, 5, 1)), 0) << k;
  }
  for (int i = 0; i < kExt; i++)
    for (size_t k = 0; k < keys[i].size(); k++) EXPECT_EQ(keys[i][k].key_state, keys_before[i][k].key_state);
  // Three offerings with the same party give three entries: an offering does not reuse the entry
  // of an earlier call.
  EXPECT_EQ(Calls(ext[1].call), 3);
  // A caller number beyond 32 bytes is cut to the entry's text.
  std::string longcaller(100, '7');
  // Of the 100 digits 32 are kept, while the 128 bytes of user data fit and keep their full
  // length.
  ASSERT_EQ(Run(rcv_Event_ACDStatus, Acd("E002", "001", 5, 1, longcaller.c_str(), std::string(128, 'u'))), 0);
  VTSP_CALLTBLENTRY *e = Last(ext[1].call);
  EXPECT_EQ(strlen(e->callerID.number), 32u);
  ASSERT_NE(e->uuitblp, nullptr);
  EXPECT_EQ(e->uuitblp->len, 128u);
}

} // namespace
