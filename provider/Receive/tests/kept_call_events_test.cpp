// A call the PBX has ended and left DISCONNECTED for TAPI's drop alone is
// no call of its port, key or party any more: the events that name them,
// without a call handle, are of the line's other calls. Over the call-table
// fixture, each event with such a kept call on the line beside the call the
// event is of.
#include "calltables_fixture.h"

#include "call_events.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace cttest;

namespace {

const DWORD D = LINECALLSTATE_DISCONNECTED;
const LONGLONG KEPT_HT = 0x501, LIVE_HT = 0x502;

class KeptCallEvents : public CtTest {
 protected:
  void SetUp() override {
    CtTest::SetUp();
    G_tsp_bastblp->brigeMode = 0;
    G_tsp_bastblp->TelType = 1;
    for (auto &x : ext) x.term_kind = 1;
    OpenTrunk(0);
    vext[0].line_state = 3;
    vext[0].htLine = (HTAPILINE)0x400;
    vext[0].lpfnEventProc = LineEvent;
    memset(G_tsp_answerkey, 0, sizeof(G_tsp_answerkey));
  }
  void TearDown() override {
    G_tsp_bastblp->dwAhedFor = 0;
    CtTest::TearDown();
  }

  int Run(VTSP_EVT_PORTFN fn, VTSP_EVENTPART ev) { return RunOnPort(fn, &ev); }
  // The three offering parts.
  int Offer(const char *port, const char *key, const char *other, const char *reason, const char *prev) {
    Run(rcv_Event_Offering1, Event(port, key, "    ", {other, "0311112222", "", "", prev, ""}));
    VTSP_EVENTPART p2 = Event(port, "   ", "    ", {"    ", "101", reason, "", "II"});
    p2.item[5].len = 1;
    p2.item[5].data[0] = 0x10;
    Run(rcv_Event_Offering2, p2);
    return Run(rcv_Event_Offering3, Event(port, "   ", "    ", {"    ", "CALLER"}));
  }
  // The three connect parts, naming no call handle.
  int Connect(const char *port, const char *key, const char *other) {
    Run(rcv_Event_Connect1, Event(port, key, "    ", {other, "0311112222", "", "", "", ""}));
    Run(rcv_Event_Connect2, Event(port, "   ", "    ", {"    ", "101", "DI", "", "II", "101"}));
    return Run(rcv_Event_Connect3, Event(port, "   ", "    ", {"NAME"}));
  }
  // The kept call: ended at the PBX, DISCONNECTED for TAPI's drop.
  VTSP_CALLTBLENTRY *Kept(const char *port, const char *key, const char *party) {
    VTSP_CALLTBLENTRY *e = Call(port, key, party, D, nullptr, nullptr, KEPT_HT);
    e->released_at_pbx = 1;
    return e;
  }
  // The entries of a line in use other than the given ones.
  std::vector<VTSP_CALLTBLENTRY *> Others(VTSP_CALLCHAIN &c, std::initializer_list<const VTSP_CALLTBLENTRY *> known) {
    std::vector<VTSP_CALLTBLENTRY *> r;
    for (auto &e : c.calltblp->entry) {
      bool k = false;
      for (auto *x : known) k = k || x == &e;
      if (e.hdCall != 0 && !k) r.push_back(&e);
    }
    return r;
  }
  size_t HeardOn(LONGLONG ht) {
    std::lock_guard<std::mutex> g(rec.mu);
    size_t n = 0;
    for (auto &m : rec.msgs) n += m.msg == LINE_CALLSTATE && m.call == (HTAPICALL)ht;
    return n;
  }
  void Reset() {
    for (auto *c : {&ext[0].call, &ext[1].call, &trk[0].call, &vext[0].call})
      for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) com_callclear(c->calltblp, i);
    rec.Clear();
    G_tsp_bastblp->TelType = 1;
    G_tsp_bastblp->dwAhedFor = 0;
    ext[0].term_kind = 1;
  }
};

// Each event, with the kept call on the line first and the call the event
// is of (when there is one) behind it: the event takes that call, or makes
// a new one, and the kept call hears nothing and stays as it was.
TEST_F(KeptCallEvents, EventsNamingThePortKeyOrPartyPassOverACallKeptForTapisDrop) {
  struct Case {
    const char *what;
    VTSP_CALLCHAIN *line;
    std::function<VTSP_CALLTBLENTRY *()> setup;  // makes the kept call and returns the live one (or none)
    std::function<int()> event;
    DWORD live_after;  // the live call's state after the event
    bool fresh;        // a new call was made for the event
  };
  VTSP_CALLTBLENTRY *kept = nullptr;
  std::vector<Case> cases = {
      {"extension's connect without a handle", &ext[0].call,
       [&] {
         kept = Kept("E001", "000", "E002");
         return Call("E001", "000", "E002", LINECALLSTATE_RINGBACK, nullptr, nullptr, LIVE_HT);
       },
       [&] { return Connect("E001", "000", "E002"); }, LINECALLSTATE_CONNECTED, false},
      {"extension's offering by its previous port", &ext[0].call,
       [&] {
         kept = Kept("E001", "000", "E003");
         return nullptr;
       },
       [&] { return Offer("E001", "000", "E002", "DI", "E003"); }, 0, true},
      {"extension's offering by a previous port, the key alone", &ext[0].call,
       [&] {
         kept = Kept("E001", "251", "E004");
         return nullptr;
       },
       [&] { return Offer("E001", "251", "E002", "DI", "E003"); }, 0, true},
      {"extension's offering by the transfer reason", &ext[0].call,
       [&] {
         kept = Kept("E001", "000", "E003");
         return nullptr;
       },
       [&] { return Offer("E001", "000", "E002", "TF", "E003"); }, 0, true},
      {"virtual extension's offering by its previous port", &vext[0].call,
       [&] {
         kept = Kept("E005", "000", "E003");
         return nullptr;
       },
       [&] { return Offer("E005", "000", "E002", "DI", "E003"); }, 0, true},
      {"virtual extension's offering held and coming back", &vext[0].call,
       [&] {
         G_tsp_bastblp->dwAhedFor = 4;
         kept = Kept("E005", "000", "E003");
         return nullptr;
       },
       [&] { return Offer("E005", "000", "E002", "TF", ""); }, 0, true},
      {"trunk's release by a transfer", &trk[0].call,
       [&] {
         kept = Kept("T001", "000", "E002");
         return Call("T001", "000", "E002", LINECALLSTATE_CONNECTED, nullptr, nullptr, LIVE_HT);
       },
       [&] { return Run(rcv_Event_Disconnect, Event("T001", "000", "    ", {"E002", "1"})); }, D, false},
      {"virtual extension's release by a blind transfer", &vext[0].call,
       [&] {
         kept = Kept("E005", "000", "E002");
         return Call("E005", "000", "E002", LINECALLSTATE_CONNECTED, nullptr, nullptr, LIVE_HT);
       },
       [&] { return Run(rcv_Event_Disconnect, Event("E005", "000", "    ", {"E002", "6"})); }, D, false},
      {"key telephone's answer on the kept call's key", &ext[0].call,
       [&] {
         G_tsp_bastblp->TelType = 2;
         ext[0].term_kind = 2;
         kept = Kept("E001", "001", "T001");
         return Call("E001", "002", "T001", LINECALLSTATE_OFFERING, nullptr, nullptr, LIVE_HT);
       },
       [&] { return Run(rcv_Event_Answering, Event("E001", "001", "    ", {"T001", "", ""})); },
       LINECALLSTATE_CONNECTED, false},
      {"conference set up around the party's call", &ext[0].call,
       [&] {
         kept = Kept("E001", "000", "E002");
         VTSP_CALLTBLENTRY *live = Call("E001", "000", "E002", LINECALLSTATE_CONNECTED, nullptr, nullptr, LIVE_HT);
         Call("E001", "000", "", LINECALLSTATE_DIALTONE, nullptr, nullptr, 0x503);
         return live;
       },
       [&] { return Run(rcv_Event_SetupConference, Event("E001", "000", "    ", {"C001", "E002"})); },
       LINECALLSTATE_CONFERENCED, false},
      {"party added to the conference", &ext[0].call,
       [&] {
         kept = Kept("E001", "000", "E003");
         VTSP_CALLTBLENTRY *live = Call("E001", "000", "E003", LINECALLSTATE_CONNECTED, nullptr, nullptr, LIVE_HT);
         Call("E001", "000", "C001", LINECALLSTATE_ONHOLDPENDCONF, nullptr, nullptr, 0x503);
         return live;
       },
       [&] { return Run(rcv_Event_AddToConference, Event("E001", "000", "    ", {"C001", "E003"})); },
       LINECALLSTATE_CONFERENCED, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    VTSP_CALLTBLENTRY *live = c.setup();
    std::vector<VTSP_CALLTBLENTRY *> before = Others(*c.line, {kept, live});
    EXPECT_EQ(c.event(), 0);
    EXPECT_EQ(kept->dwCallStates, D);
    EXPECT_EQ(kept->released_at_pbx, 1);
    EXPECT_EQ(HeardOn(KEPT_HT), 0u);
    if (live != nullptr) {
      EXPECT_EQ(live->dwCallStates, c.live_after);
    }
    std::vector<VTSP_CALLTBLENTRY *> made = Others(*c.line, {kept, live});
    made.erase(std::remove_if(made.begin(), made.end(),
                              [&](VTSP_CALLTBLENTRY *e) {
                                return std::find(before.begin(), before.end(), e) != before.end();
                              }),
               made.end());
    EXPECT_EQ(made.size(), c.fresh ? 1u : 0u);
    if (c.fresh && made.size() == 1) {
      EXPECT_EQ(made[0]->dwCallStates, (DWORD)LINECALLSTATE_OFFERING);
    }
  }
}

// Every event the receive thread finds a call for, delivered for the port,
// key, party or call handle of a call the PBX has ended and that only waits
// for TAPI's drop: nothing of the event is of that call. Whatever the event
// does to the line (a new call, a refusal), the kept entry stays as it was
// and TAPI hears nothing of it.
TEST_F(KeptCallEvents, EveryEventKindLeavesACallKeptForTapisDrop) {
  auto handle = [](VTSP_EVENTPART ev, int item, LONGLONG hd) {
    VTSP_CALLHNDL h = (VTSP_CALLHNDL)hd;
    ev.item[item].len = sizeof(h);
    memcpy(ev.item[item].data, &h, sizeof(h));
    return ev;
  };
  // The connect's three parts, the first naming a call handle.
  auto connect_by = [&](const char *port, const char *key, const char *other, LONGLONG hd) {
    Run(rcv_Event_Connect1, handle(Event(port, key, "    ", {other, "0311112222", "", "", "", ""}), 5, hd));
    Run(rcv_Event_Connect2, Event(port, "   ", "    ", {"    ", "101", "DI", "", "II", "101"}));
    return Run(rcv_Event_Connect3, Event(port, "   ", "    ", {"NAME"}));
  };
  struct Case {
    const char *what;
    std::function<void()> setup;  // the kept call, and any other call the event needs
    std::function<int()> event;
  };
  VTSP_CALLTBLENTRY *kept = nullptr;
  auto kept_on = [&](const char *port, const char *key, const char *party) {
    return [&, port, key, party] { kept = Kept(port, key, party); };
  };
  std::vector<Case> cases = {
      {"extension's release", kept_on("E001", "000", "E002"),
       [&] { return Run(rcv_Event_Disconnect, Event("E001", "000", "    ", {"E002"})); }},
      {"extension's release by a transfer", kept_on("E001", "000", "E002"),
       [&] { return Run(rcv_Event_Disconnect, Event("E001", "000", "    ", {"E002", "1"})); }},
      {"trunk's release", kept_on("T001", "000", "E002"),
       [&] { return Run(rcv_Event_Disconnect, Event("T001", "000", "    ", {"E002"})); }},
      {"virtual extension's release", kept_on("E005", "000", "E002"),
       [&] { return Run(rcv_Event_Disconnect, Event("E005", "000", "    ", {"E002"})); }},
      {"held release", kept_on("E001", "000", "E002"),
       [&] { return Run(rcv_Event_DisconnectHold, Event("E001", "000", "    ", {"E002"})); }},
      {"trunk's held release", kept_on("T001", "000", "E002"),
       [&] { return Run(rcv_Event_DisconnectHold, Event("T001", "000", "    ", {"E002"})); }},
      {"hold", kept_on("E001", "000", "E002"),
       [&] { return Run(rcv_Event_Onhold, Event("E001", "000", "    ", {"E002", "1"})); }},
      {"trunk's hold", kept_on("T001", "000", "E002"),
       [&] { return Run(rcv_Event_Onhold, Event("T001", "000", "    ", {"E002", "1"})); }},
      {"held by the far end", kept_on("T001", "000", "E002"),
       [&] { return Run(rcv_Event_Held, Event("T001", "000", "    ", {"E002"})); }},
      {"extension's connect by the party", kept_on("E001", "000", "E002"),
       [&] { return Connect("E001", "000", "E002"); }},
      {"extension's connect naming the kept call's handle", kept_on("E001", "000", "E002"),
       [&] { return connect_by("E001", "000", "E002", kept->hdCall); }},
      {"trunk's connect naming the kept call's handle", kept_on("T001", "000", "E002"),
       [&] { return connect_by("T001", "000", "E002", kept->hdCall); }},
      {"virtual extension's connect naming the kept call's handle", kept_on("E005", "000", "E002"),
       [&] { return connect_by("E005", "000", "E002", kept->hdCall); }},
      {"dial tone naming the kept call's handle", kept_on("E001", "000", "E002"),
       [&] { return Run(rcv_Event_Dialtone1, handle(Event("E001", "000", "    ", {""}), 2, kept->hdCall)); }},
      {"dial tone of a call whose consultation link names the kept call",
       [&] {
         kept = Kept("E001", "000", "E002");
         Call("E001", "000", "E003", LINECALLSTATE_ONHOLDPENDTRANSFER, nullptr, nullptr, 0x503)->hdConsultCall =
             kept->hdCall;
       },
       [&] {
         VTSP_CALLTBL *p = ext[0].call.calltblp;
         DWORD i = 0;
         rcv_calltbl_search2(&p, "E001", "000", "E003", &i);
         return Run(rcv_Event_Dialtone1, handle(Event("E001", "000", "    ", {""}), 2, p->entry[i].hdCall));
       }},
      {"conference set up around a party whose conference link names the kept call",
       [&] {
         kept = Kept("E001", "000", "E002");
         Call("E001", "000", "E003", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x503)->hdConfCall = kept->hdCall;
         Call("E001", "000", "", LINECALLSTATE_DIALTONE, nullptr, nullptr, 0x504);
       },
       [&] { return Run(rcv_Event_SetupConference, Event("E001", "000", "    ", {"C001", "E003"})); }},
      {"conference set up around the party", kept_on("E001", "000", "E002"),
       [&] { return Run(rcv_Event_SetupConference, Event("E001", "000", "    ", {"C001", "E002"})); }},
      {"party added to the conference", kept_on("E001", "000", "E002"),
       [&] { return Run(rcv_Event_AddToConference, Event("E001", "000", "    ", {"C001", "E002"})); }},
      {"conference prepared", kept_on("E001", "000", "C001"),
       [&] { return Run(rcv_Event_PrepareAddToConference, Event("E001", "000", "    ", {"C001"})); }},
      {"transfer set up", kept_on("E001", "000", "E002"),
       [&] { return Run(rcv_Event_SetupTransfer, Event("E001", "000", "    ", {"E002", "1"})); }},
      {"trunk's transfer set up", kept_on("T001", "000", "E002"),
       [&] { return Run(rcv_Event_SetupTransfer, Event("T001", "000", "    ", {"E002", "1"})); }},
      {"offering stopped", kept_on("E001", "000", "E002"),
       [&] { return Run(rcv_Event_StopOffer, Event("E001", "000", "    ", {"E002", "2"})); }},
      {"answer", kept_on("E001", "000", "E002"),
       [&] { return Run(rcv_Event_Answering, Event("E001", "000", "    ", {"E002", "", ""})); }},
      {"offering redirected from the kept call's party", kept_on("E001", "000", "E003"),
       [&] { return Offer("E001", "000", "E002", "RD", "E003"); }},
      {"call completion given up", kept_on("E001", "000", "E002"),
       [&] { return Run(rcv_Event_UncompleteCall, Event("E001", "000", "    ", {"E002", "0"})); }},
      {"dialling", kept_on("E001", "000", "E002"),
       [&] { return Run(rcv_Event_Dialing, Event("E001", "000", "    ", {"E002"})); }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    c.setup();
    const VTSP_CALLTBLENTRY before = *kept;
    c.event();
    EXPECT_EQ(kept->dwCallStates, D);
    EXPECT_EQ(kept->htCall, KEPT_HT);
    EXPECT_EQ(memcmp(kept, &before, sizeof(before)), 0);
    EXPECT_EQ(HeardOn(KEPT_HT), 0u);
  }
}

// A conference set up with no initial call ("CF" naming no party): a call a
// request made that the PBX has not confirmed has no party yet, and is not
// the empty party the event names. Taken for it, the conference was set up
// around the call the line talks on, which the PBX never put in it.
TEST_F(KeptCallEvents, ConferenceNamingNoPartyIsNotSetUpAroundARequestsCall) {
  for (DWORD marker : {(DWORD)DRBTSP_MKCALL, (DWORD)DRBTSP_PKUP, (DWORD)DRBTSP_UPARK}) {
    SCOPED_TRACE(marker);
    Reset();
    VTSP_CALLTBLENTRY *made = Call("E001", "000", "", marker, nullptr, nullptr, 0x601);
    VTSP_CALLTBLENTRY *talking = Call("E001", "000", "E002", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x602);
    EXPECT_EQ(Run(rcv_Event_SetupConference, Event("E001", "000", "    ", {"C001", ""})), -1);
    EXPECT_EQ(made->dwCallStates, marker);
    EXPECT_EQ(talking->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
    EXPECT_EQ(HeardOn(0x602), 0u);
  }
}

// A trunk's or virtual extension's call transferred away while TAPI no
// longer held it (it closed the call, or the line): the PBX says nothing
// more of it and no drop or close will come, so its entry goes with the
// release. Kept DISCONNECTED, it stayed in use for good.
TEST_F(KeptCallEvents, CallTransferredAwayThatTapiLetGoOfIsFreedByItsRelease) {
  struct Case {
    const char *port, *kind;
    VTSP_CALLCHAIN *line;
  } cases[] = {{"T001", "1", &trk[0].call}, {"E005", "6", &vext[0].call}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.port);
    Reset();
    VTSP_CALLTBLENTRY *e = Call(c.port, "000", "E002", LINECALLSTATE_CONNECTED);
    EXPECT_EQ(Run(rcv_Event_Disconnect, Event(c.port, "000", "    ", {"E002", c.kind})), 0);
    EXPECT_EQ(e->hdCall, 0) << e->dwCallStates;
    EXPECT_TRUE(Others(*c.line, {}).empty());
  }
}

}  // namespace
