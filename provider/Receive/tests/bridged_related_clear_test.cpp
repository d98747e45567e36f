// A call of a trunk or a virtual extension that loses its related call ID
// takes it from the bridged calls that show it on other extensions' keys
// too, and their applications are told. The connect, release and
// ringback/busy handlers reach the bridged lines while they hold the event's
// line; none of them may take a third line or a line it holds already, and
// every lock is given back.
#include "calltables_fixture.h"

#include "vtsp_lockorder.h"

#include <atomic>
#include <functional>
#include <string>

using namespace cttest;

namespace {

const DWORD O = LINECALLSTATE_OFFERING, C = LINECALLSTATE_CONNECTED, H = LINECALLSTATE_ONHOLD,
            PT = LINECALLSTATE_ONHOLDPENDTRANSFER, CF = LINECALLSTATE_CONFERENCED, RB = LINECALLSTATE_RINGBACK;

std::atomic<int> g_faults{0};

class BridgedRelatedClear : public CtTest {
 protected:
  // One case: how the calls stand, the event that runs, and the port
  // (T001 or E005) whose bridged calls must lose their ID.
  struct Case {
    const char *what;
    DWORD mode, bridge;
    std::function<void()> arrange;
    std::function<int()> act;
    const char *via;
  };

  void SetUp() override {
    CtTest::SetUp();
    G_tsp_bastblp->TelType = 1;
    OpenTrunk(0);
    OpenVext();
    g_faults = 0;
    com_LockOrderOnFault([](const char *, const char *) { g_faults++; });
  }
  void TearDown() override {
    com_LockOrderOnFault(nullptr);
    CtTest::TearDown();
  }

  void Reset() {
    for (auto *c : {&ext[0].call, &ext[1].call, &ext[2].call, &ext[3].call, &trk[0].call, &vext[0].call})
      for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) com_callclear(c->calltblp, i);
    for (auto &k : keys)
      for (auto &r : k) r.key_state = 0;
    for (auto &x : ext) x.ext_state = VTSP_IDLE;
    trk[0].trk_state = VTSP_IDLE;
    vext[0].vext_state = VTSP_IDLE;
    rec.Clear();
  }

  int Connect(const char *port, const char *key, const char *far, const char *other, const char *reason) {
    VTSP_EVENTPART p1 = Event(port, key, far, {other, "0311112222", "", "", "", ""});
    RunOnPort(rcv_Event_Connect1, &p1);
    VTSP_EVENTPART p2 = Event(port, "   ", "    ", {"    ", "101", reason, "", "EI", "101"});
    RunOnPort(rcv_Event_Connect2, &p2);
    VTSP_EVENTPART p3 = Event(port, "   ", "    ", {"NAME"});
    return RunOnPort(rcv_Event_Connect3, &p3);
  }
  int Release(const char *port, const char *key, const char *far, const char *other) {
    VTSP_EVENTPART ev = Event(port, key, far, {other});
    return RunOnPort(rcv_Event_Disconnect, &ev);
  }
  // A busy tone that ends a call (its disconnect item given).
  int BusyReleased(const char *port, const char *key, const char *other) {
    VTSP_EVENTPART p1 = Event(port, key, "    ", {other, "", "", "", "1"});
    memcpy(p1.code, "BS", 2);
    RunOnPort(rcv_Event_Busy1, &p1);
    VTSP_EVENTPART p2 = Event(port, "   ", "    ", {"    "});
    memcpy(p2.code, "0C", 2);
    return RunOnPort(rcv_Event_Busy2, &p2);
  }

  // Every case: the bridged calls that show `via` on the other extensions
  // (E004 key 1 for the trunk, E002 and E003 key 2 for the virtual
  // extension) lose a stale ID, each told once.
  void Check(const Case &k) {
    SCOPED_TRACE(k.what);
    Reset();
    G_tsp_bastblp->tsp_mode = k.mode;
    G_tsp_bastblp->brigeMode = k.bridge;
    k.arrange();
    const DWORD stale = rcv_NewRelatedCallID();
    const bool trunk = k.via[0] == 'T';
    std::vector<std::pair<int, VTSP_CALLTBLENTRY *>> copies;
    for (int x : trunk ? std::vector<int>{3} : std::vector<int>{1, 2}) {
      VTSP_CALLTBLENTRY *b = Call(ext[x].port, trunk ? "001" : "002", k.via, trunk ? H : O, nullptr, nullptr,
                                  0x900 + x);
      b->dwRelatedCallID = stale;
      copies.emplace_back(x, b);
    }
    EXPECT_EQ(k.act(), 0);
    EXPECT_EQ(g_faults.load(), 0) << "a line taken out of order";
    for (auto [x, b] : copies) {
      SCOPED_TRACE(ext[x].port);
      EXPECT_EQ(b->dwRelatedCallID, 0u);
      size_t told = 0;
      for (auto &m : rec.Of(ExtLine(x), LINE_CALLINFO))
        told += m.call == (HTAPICALL)(uintptr_t)(0x900 + x) && m.p1 == LINECALLINFOSTATE_RELATEDCALLID;
      EXPECT_EQ(told, 1u);
    }
    for (const char *p : {"E001", "E002", "E003", "E004", "E005", "T001", "T002"}) EXPECT_TRUE(LockFree(p)) << p;
    g_faults = 0;
  }
};

// The connect: a trunk's recall, a completed trunk transfer whose ID only
// the trunk's call with us carried, and a virtual extension's call
// answered here that gives its ID up under its own line's lock.
TEST_F(BridgedRelatedClear, ConnectTakesTheIdFromTheBridgedCalls) {
  const Case cases[] = {
      {"trunk recall", VTSP_MODE_3RDPARTY, 0,
       [this] {
         const DWORD R = rcv_NewRelatedCallID();
         CallWithId("E001", "000", "T001", H, 0x501, R);
         CallWithId("T001", "000", "E001", H, 0x601, R);
       },
       [this] { return Connect("E001", "000", "    ", "T001", "RM"); }, "T001"},
      {"completed trunk transfer", VTSP_MODE_3RDPARTY, 0,
       [this] {
         const DWORD R = rcv_NewRelatedCallID();
         CallWithId("E001", "000", "T001", PT, 0x501, R);
         CallWithId("E001", "000", "E002", C, 0x502, R);
         CallWithId("T001", "000", "E001", H, 0x601, R);
         CallWithId("E002", "000", "E001", C, 0x701, R);
       },
       [this] { return Connect("E001", "000", "    ", "T001", "TF"); }, "T001"},
      {"virtual extension answered here", VTSP_MODE_3RDPARTY, 0,
       [this] {
         Call("E001", "000", "T001", O, nullptr, nullptr, 0x501);
         CallWithId("E005", "000", "E001", O, 0x601, rcv_NewRelatedCallID());
       },
       [this] { return Connect("E001", "000", "E005", "T001", "DI"); }, "E005"},
  };
  for (const Case &k : cases) Check(k);
}

// The release: the trunk partner of a released call (third party), the
// trunk's other call of a conference, a virtual extension released in
// first-party mode, the virtual extension whose call with us ends (under
// its own line's lock), and a trunk's key of a multi-function telephone.
TEST_F(BridgedRelatedClear, ReleaseTakesTheIdFromTheBridgedCalls) {
  const Case cases[] = {
      {"trunk partner", VTSP_MODE_3RDPARTY, 0,
       [this] {
         const DWORD R = rcv_NewRelatedCallID();
         CallWithId("E001", "000", "T001", C, 0x501, R);
         CallWithId("T001", "000", "E001", C, 0x601, R);
       },
       [this] { return Release("E001", "000", "    ", "T001"); }, "T001"},
      {"trunk in a conference", VTSP_MODE_3RDPARTY, 0,
       [this] {
         CallWithId("T001", "000", "C001", CF, 0x601, rcv_NewRelatedCallID());
         CallWithId("T001", "000", "E002", CF, 0x602, rcv_NewRelatedCallID());
       },
       [this] { return Release("T001", "000", "    ", "C001"); }, "T001"},
      {"virtual extension, first party", VTSP_MODE_1STPARTY, 1,
       [this] { CallWithId("E001", "000", "E005", C, 0x501, rcv_NewRelatedCallID()); },
       [this] { return Release("E001", "000", "    ", "E005"); }, "E005"},
      {"virtual extension's call with us", VTSP_MODE_3RDPARTY, 0,
       [this] {
         Call("E001", "000", "T001", C, nullptr, nullptr, 0x501);
         CallWithId("E005", "000", "E001", C, 0x601, rcv_NewRelatedCallID());
       },
       [this] { return Release("E001", "000", "E005", "T001"); }, "E005"},
      {"trunk key of a multi-function telephone", VTSP_MODE_1STPARTY, 1,
       [this] {
         ext[0].term_kind = 2;
         trk[0].trk_state = VTSP_CONNECTED;
         CallWithId("E001", "001", "T001", C, 0x501, rcv_NewRelatedCallID());
       },
       [this] { return Release("E001", "001", "    ", "T001"); }, "T001"},
  };
  for (const Case &k : cases) Check(k);
}

// The busy tone that ends a call: the transfer that waited on the key is
// given up, or another call offers on the line; the trunk the ID was shared
// with loses it.
TEST_F(BridgedRelatedClear, BusyTakesTheIdFromTheBridgedCalls) {
  const Case cases[] = {
      {"transfer given up", VTSP_MODE_3RDPARTY, 0,
       [this] {
         const DWORD R = rcv_NewRelatedCallID();
         Call("E001", "000", "E003", RB, nullptr, nullptr, 0x501);
         CallWithId("E001", "000", "T001", PT, 0x502, R);
         CallWithId("T001", "000", "E001", H, 0x601, R);
       },
       [this] { return BusyReleased("E001", "000", "E003"); }, "T001"},
      {"another call offers", VTSP_MODE_3RDPARTY, 0,
       [this] {
         const DWORD R = rcv_NewRelatedCallID();
         CallWithId("E001", "000", "T001", RB, 0x501, R);
         Call("E001", "250", "E003", O, nullptr, nullptr, 0x502);
         CallWithId("T001", "000", "E001", C, 0x601, R);
       },
       [this] { return BusyReleased("E001", "000", "T001"); }, "T001"},
  };
  for (const Case &k : cases) Check(k);
}

}  // namespace
