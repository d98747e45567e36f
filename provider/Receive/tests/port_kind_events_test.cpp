// The far-end hold ("HD"), the transfer setup ("ST"), the special
// information ("SI") and the proceeding ("PR"/"28") over the kinds of port
// they reach: extension, trunk, virtual extension and CAP key, each a table
// of cases over the call-table fixture.
#include "calltables_fixture.h"

#include <string>

using namespace cttest;

namespace {

class PortKindEvents : public CtTest {
 protected:
  std::vector<VTSP_CAPKEYTBL> cap = std::vector<VTSP_CAPKEYTBL>(1);

  void SetUp() override {
    CtTest::SetUp();
    G_tsp_bastblp->brigeMode = 0;
    G_tsp_bastblp->TelType = 1;
    for (auto &x : ext) x.term_kind = 1;
    trk[0].line_state = 3;
    trk[0].htLine = (HTAPILINE)0x300;
    trk[0].lpfnEventProc = LineEvent;
    trk[0].dwLineStates = LINEDEVSTATE_NUMCALLS;
    vext[0].line_state = 3;
    vext[0].htLine = (HTAPILINE)0x400;
    vext[0].lpfnEventProc = LineEvent;
    vext[0].dwLineStates = LINEDEVSTATE_NUMCALLS;
    memset(cap.data(), 0, sizeof(VTSP_CAPKEYTBL));
    snprintf(cap[0].port, sizeof(cap[0].port), "A001");
    G_tsp_capkeytblp = cap.data();
    G_tsp_bastblp->capkey_portnum = 1;
  }
  void TearDown() override {
    G_tsp_capkeytblp = nullptr;
    G_tsp_bastblp->capkey_portnum = 0;
    CtTest::TearDown();
  }

  static VTSP_EVENTPART Ev(const char *code, const char *port, const char *key, const char *far,
                           std::initializer_list<const char *> items) {
    VTSP_EVENTPART e = Event(port, key, far, items);
    memcpy(e.code, code, 2);
    return e;
  }
  // As the dispatcher runs it: under the port's lock; CAP keys without one.
  int Run(VTSP_EVT_PORTFN fn, VTSP_EVENTPART ev) {
    if (ev.myport[0] == 'A') return fn(VTSP_EXTK_CAPKEY, 0, rcv_evt_KeyNum(ev.keyno), &ev);
    return RunOnPort(fn, &ev);
  }
  // LINE_CALLSTATE of a line as (state, mode, media).
  std::vector<std::array<DWORD_PTR, 3>> States(HTAPILINE l) {
    std::vector<std::array<DWORD_PTR, 3>> r;
    for (auto &m : rec.Of(l, LINE_CALLSTATE)) r.push_back({m.p1, m.p2, m.p3});
    return r;
  }
  void Reset() {
    for (auto *c : {&ext[0].call, &ext[1].call, &trk[0].call, &vext[0].call})
      for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) com_callclear(c->calltblp, i);
    rec.Clear();
  }
};

using St = std::vector<std::array<DWORD_PTR, 3>>;
const DWORD_PTR kVoice = LINEMEDIAMODE_INTERACTIVEVOICE;

// "HD": an extension notes the hold in its state only; a trunk and a
// virtual extension stay or become CONNECTED; a CAP key keeps its ports.
TEST_F(PortKindEvents, HeldByTheFarEnd) {
  struct Case {
    const char *what;
    const char *port, *callport, *callparty;  // the call set up first (callport null: none)
    DWORD callstate;
    VTSP_EVENTPART ev;
    bool vtl;
    int rc;
    St told;  // on the port's own line
  } cases[] = {
      {"extension held by a party that hangs up", "E001", "E001", "T001", LINECALLSTATE_CONNECTED,
       Ev("HD", "E001", "000", "    ", {"T001", "1"}), false, 0, {}},
      {"extension held", "E001", "E001", "T001", LINECALLSTATE_CONNECTED, Ev("HD", "E001", "000", "    ", {"T001"}),
       false, 0, {}},
      {"extension without the call", "E001", nullptr, nullptr, 0, Ev("HD", "E001", "000", "    ", {"T001"}), false, -1,
       {}},
      {"trunk call held again", "T001", "T001", "E001", LINECALLSTATE_ONHOLD,
       Ev("HD", "T001", "000", "    ", {"E001"}), false, 0, {{LINECALLSTATE_CONNECTED, 0, kVoice}}},
      {"trunk call already connected", "T001", "T001", "E001", LINECALLSTATE_CONNECTED,
       Ev("HD", "T001", "000", "    ", {"E001"}), false, 0, {}},
      {"trunk without the call", "T001", nullptr, nullptr, 0, Ev("HD", "T001", "000", "    ", {"E001"}), false, -1,
       {}},
      {"virtual extension's active call", "E005", "E005", "E002", LINECALLSTATE_DIALING,
       Ev("HD", "E005", "000", "    ", {"E002"}), false, 0, {{LINECALLSTATE_CONNECTED, 0, kVoice}}},
      {"virtual extension without a call", "E005", nullptr, nullptr, 0, Ev("HD", "E005", "000", "    ", {"E002"}),
       false, -1, {}},
      {"virtual extension without a call, virtual keys", "E005", nullptr, nullptr, 0,
       Ev("HD", "E005", "000", "    ", {"E002"}), true, 0, {}},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    Reset();
    G_tsp_bastblp->brigeMode = k.vtl ? 2 : 0;
    G_tsp_bastblp->tsp_mode = k.vtl ? VTSP_MODE_1STPARTY : VTSP_MODE_3RDPARTY;
    ext[0].ext_state = 0;
    trk[0].pkfd_flag = 0;
    VTSP_CALLTBLENTRY *c = k.callport ? Call(k.callport, "000", k.callparty, k.callstate, nullptr, nullptr, 0x901) : nullptr;
    EXPECT_EQ(Run(rcv_Event_Held, k.ev), k.rc);
    HTAPILINE l = k.port[0] == 'T' ? trk[0].htLine : k.port[0] == 'E' && k.port[3] == '5' ? vext[0].htLine : ExtLine(0);
    EXPECT_EQ(States(l), k.told);
    if (k.rc != 0 || c == nullptr) continue;
    if (k.port[0] == 'E' && k.port[3] == '1') {
      EXPECT_EQ(c->dwCallStates, k.callstate);
      EXPECT_EQ(ext[0].ext_state, k.ev.item[1].len != 0 ? 12u : 11u);
    } else {
      EXPECT_EQ(c->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
    }
    if (k.port[0] == 'T') {
      EXPECT_EQ(trk[0].trk_state, (DWORD)VTSP_CONNECTED);
      EXPECT_EQ(trk[0].pkfd_flag, 1u);
    }
    if (k.port[3] == '5') {
      EXPECT_EQ(vext[0].vext_state, (DWORD)VTSP_CONNECTED);
    }
  }
  // A CAP key: its ports; in first-party mode the trunk it is connected to
  // is marked.
  G_tsp_bastblp->brigeMode = 0;
  G_tsp_bastblp->tsp_mode = VTSP_MODE_1STPARTY;
  trk[0].pkfd_flag = 0;
  ASSERT_EQ(Run(rcv_Event_Held, Ev("HD", "A001", "000", "E003", {"T001"})), 0);
  EXPECT_EQ(cap[0].capkey_state, (DWORD)VTSP_CONNECTED);
  EXPECT_STREQ(cap[0].trk_port, "T001");
  EXPECT_STREQ(cap[0].use_port, "E003");
  EXPECT_EQ(trk[0].pkfd_flag, 1u);
  EXPECT_EQ(trk[1].pkfd_flag, 0u);
}

// "ST" on a trunk: the call waits for the transfer with hold kind 1 on an
// open line (told with mode 0); a CAP key takes the dial tone and its ports.
TEST_F(PortKindEvents, TransferSetupOnATrunkAndACapKey) {
  for (bool open : {true, false}) {
    SCOPED_TRACE(open ? "open trunk" : "closed trunk");
    Reset();
    trk[0].line_state = open ? 3 : 1;
    VTSP_CALLTBLENTRY *t = Call("T001", "000", "E001", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x911);
    ASSERT_EQ(Run(rcv_Event_SetupTransfer, Ev("ST", "T001", "000", "    ", {"E001", "0"})), 0);
    EXPECT_EQ(t->dwCallStates, (DWORD)LINECALLSTATE_ONHOLDPENDTRANSFER);
    EXPECT_EQ(t->dwHoldKind, open ? 1u : 0u);
    EXPECT_EQ(t->dwRelatedCallID, 0u) << "a trunk takes no related call ID here";
    EXPECT_EQ(trk[0].trk_state, (DWORD)VTSP_DIALTONE);
    const St told = open ? St{{LINECALLSTATE_ONHOLDPENDTRANSFER, 0, kVoice}} : St{};
    EXPECT_EQ(States(trk[0].htLine), told);
  }
  EXPECT_EQ(Run(rcv_Event_SetupTransfer, Ev("ST", "T001", "000", "    ", {"E004", "0"})), -1);
  ASSERT_EQ(Run(rcv_Event_SetupTransfer, Ev("ST", "A001", "000", "E003", {"T002"})), 0);
  EXPECT_EQ(cap[0].capkey_state, (DWORD)VTSP_DIALTONE);
  EXPECT_STREQ(cap[0].trk_port, "T002");
  EXPECT_STREQ(cap[0].use_port, "E003");
}

// "SI" and "28" on a virtual extension and a CAP key.
TEST_F(PortKindEvents, SpecialInformationAndProceedingOnVirtualExtensionsAndCapKeys) {
  // Special information needs the virtual extension's active call.
  EXPECT_EQ(Run(rcv_Event_SpecialInfo, Ev("SI", "E005", "000", "    ", {"T002"})), -1);
  EXPECT_EQ(vext[0].vext_state, (DWORD)VTSP_SPECIALINFO);
  VTSP_CALLTBLENTRY *v = Call("E005", "000", "", LINECALLSTATE_DIALING, nullptr, nullptr, 0x921);
  ASSERT_EQ(Run(rcv_Event_SpecialInfo, Ev("SI", "E005", "000", "    ", {"T002"})), 0);
  EXPECT_EQ(v->dwCallStates, (DWORD)LINECALLSTATE_SPECIALINFO);
  EXPECT_STREQ(v->dsportno, "T002");
  EXPECT_EQ(States(vext[0].htLine), (St{{LINECALLSTATE_SPECIALINFO, LINESPECIALINFO_UNAVAIL, kVoice}}));
  ASSERT_EQ(Run(rcv_Event_SpecialInfo, Ev("SI", "A001", "000", "    ", {"T002"})), 0);
  EXPECT_EQ(cap[0].capkey_state, (DWORD)LINECALLSTATE_SPECIALINFO);
  EXPECT_STREQ(cap[0].trk_port, "T002");

  // Proceeding of a call dialled at the virtual extension: announced with
  // NUMCALLS, then PROCEEDING.
  Reset();
  Run(rcv_Event_Proceeding1, Ev("PR", "E005", "000", "    ", {"T001"}));
  ASSERT_EQ(Run(rcv_Event_Proceeding2, Ev("28", "E005", "   ", "    ", {"    "})), 0);
  EXPECT_EQ(vext[0].vext_state, (DWORD)VTSP_PROCEEDING);
  std::vector<DWORD> kinds;
  for (auto &m : rec.msgs)
    if (m.line == vext[0].htLine) kinds.push_back(m.msg);
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds[0], (DWORD)LINE_NEWCALL);
  EXPECT_EQ(kinds[1], (DWORD)LINE_LINEDEVSTATE);
  EXPECT_EQ(kinds[2], (DWORD)LINE_CALLSTATE);
  // A CAP key: its state and ports.
  Run(rcv_Event_Proceeding1, Ev("PR", "A001", "000", "E003", {"T002"}));
  ASSERT_EQ(Run(rcv_Event_Proceeding2, Ev("28", "A001", "   ", "    ", {"    "})), 0);
  EXPECT_EQ(cap[0].capkey_state, (DWORD)VTSP_PROCEEDING);
  EXPECT_STREQ(cap[0].trk_port, "T002");
  EXPECT_STREQ(cap[0].use_port, "E003");
}

// "DC" on a trunk and a virtual extension: the stored state and what TAPI
// hears by the release kind (item 1) and the call's previous state; the
// trunk's partner extension gives up the related call ID.
TEST_F(PortKindEvents, ReleaseOnTrunksAndVirtualExtensions) {
  const DWORD_PTR D = LINECALLSTATE_DISCONNECTED, I = LINECALLSTATE_IDLE;
  struct Case {
    const char *port, *kind;
    DWORD before, stored;
    St told;
  } cases[] = {
      // Told DISCONNECTED only: kept DISCONNECTED, as TAPI sees it.
      {"T001", "1", LINECALLSTATE_CONNECTED, LINECALLSTATE_DISCONNECTED, {{D, 2, kVoice}}},
      {"T001", "6", LINECALLSTATE_CONNECTED, LINECALLSTATE_DISCONNECTED, {{D, 2, kVoice}}},
      {"T001", "1", LINECALLSTATE_ONHOLD, LINECALLSTATE_IDLE, {{D, 2, kVoice}, {I, 0, kVoice}}},
      {"T001", "", LINECALLSTATE_CONNECTED, LINECALLSTATE_IDLE, {{D, 2, kVoice}, {I, 0, kVoice}}},
      {"T001", "16", LINECALLSTATE_DISCONNECTED, LINECALLSTATE_IDLE, {{I, 0, kVoice}}},
      {"E005", "1", LINECALLSTATE_CONNECTED, LINECALLSTATE_DISCONNECTED, {{D, 2, kVoice}}},
      {"E005", "6", LINECALLSTATE_ONHOLDPENDTRANSFER, LINECALLSTATE_IDLE, {{D, 2, kVoice}, {I, 0, kVoice}}},
      {"E005", "2", LINECALLSTATE_CONNECTED, LINECALLSTATE_IDLE, {{D, 2, kVoice}, {I, 0, kVoice}}},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(std::string(k.port) + " kind '" + k.kind + "' from " + std::to_string(k.before));
    Reset();
    bool trunk = k.port[0] == 'T';
    VTSP_CALLTBL *pg = nullptr;
    DWORD ix = 0;
    VTSP_CALLTBLENTRY *c = Call(k.port, "000", "E001", k.before, &pg, &ix, 0x931);
    // The partner extension's call with the trunk shares a related call ID.
    const DWORD R = rcv_NewRelatedCallID();
    c->dwRelatedCallID = R;
    ASSERT_EQ(rcv_InsertRelatedCallIDTBL(pg, ix, R), 0);
    VTSP_CALLTBL *xp = nullptr;
    DWORD xi = 0;
    VTSP_CALLTBLENTRY *x = Call("E001", "000", k.port, LINECALLSTATE_CONNECTED, &xp, &xi, 0x932);
    x->dwRelatedCallID = R;
    ASSERT_EQ(rcv_InsertRelatedCallIDTBL(xp, xi, R), 0);
    ASSERT_EQ(Run(rcv_Event_Disconnect, Ev("DC", k.port, "000", "    ", {"E001", k.kind})), 0);
    EXPECT_EQ(c->dwCallStates, k.stored);
    EXPECT_EQ(States(trunk ? trk[0].htLine : vext[0].htLine), k.told);
    EXPECT_EQ(trunk ? trk[0].trk_state : vext[0].vext_state, (DWORD)VTSP_IDLE);
    // Only a trunk's partner gives up the ID.
    EXPECT_EQ(x->dwRelatedCallID, trunk ? 0u : R);
    EXPECT_EQ(rec.Of(ExtLine(0), LINE_CALLINFO).size(), trunk ? 1u : 0u);
  }
}

// "OH" on a multi-function telephone (TelType 2): the call is looked up on
// the virtual keys, then on the key that carries it through the event's far
// end; a key that shows no bridged port lets the call go for TAPI.
TEST_F(PortKindEvents, HoldOnAMultiFunctionTelephone) {
  const DWORD_PTR H = LINECALLSTATE_ONHOLD, D = LINECALLSTATE_DISCONNECTED, I = LINECALLSTATE_IDLE;
  struct Case {
    const char *what, *callkey, *kaso, *brg, *evkey;
    DWORD bridge;
    int rc;
    DWORD stored, addr;
    St told;
  } cases[] = {
      {"virtual key", "250", "    ", "", "250", 0, 0, LINECALLSTATE_ONHOLD, 0, {{H, 2, kVoice}}},
      {"key showing the trunk", "005", "    ", "T001", "005", 0, 0, LINECALLSTATE_ONHOLD, 0, {{H, 2, kVoice}}},
      {"key showing the trunk, bridge mode 1", "005", "    ", "T001", "005", 1, 0, LINECALLSTATE_ONHOLD, 5,
       {{H, 2, kVoice}}},
      {"key showing nothing", "005", "    ", "", "005", 0, 0, LINECALLSTATE_IDLE, 0, {{D, 2, kVoice}, {I, 0, kVoice}}},
      {"call through another far end", "005", "E005", "T001", "005", 0, -1, LINECALLSTATE_CONNECTED, 0, {}},
  };
  G_tsp_bastblp->TelType = 2;
  ext[0].term_kind = 2;
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    Reset();
    G_tsp_bastblp->brigeMode = k.bridge;
    memset(keys[0][4].brg_port, 0, sizeof(keys[0][4].brg_port));
    memcpy(keys[0][4].brg_port, k.brg, strlen(k.brg));
    ext[0].ext_state = VTSP_CONNECTED;
    VTSP_CALLTBLENTRY *c = Call("E001", k.callkey, "T001", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x941);
    memcpy(c->kaso_portnum, k.kaso, 4);
    EXPECT_EQ(Run(rcv_Event_Onhold, Ev("OH", "E001", k.evkey, "    ", {"T001", "0"})), k.rc);
    EXPECT_EQ(c->dwCallStates, k.stored);
    EXPECT_EQ(States(ExtLine(0)), k.told);
    if (k.rc != 0) continue;
    EXPECT_EQ(c->dwAddressID, k.addr);
    EXPECT_EQ(ext[0].ext_state, k.stored == LINECALLSTATE_IDLE ? (DWORD)VTSP_CONNECTED : (DWORD)VTSP_ONHOLD)
        << "a call let go leaves the port's state";
  }
}

}  // namespace
