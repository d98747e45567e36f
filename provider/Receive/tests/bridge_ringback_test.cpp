// Ringback of a trunk on a bridged key, for a call the extension already
// shows: what TAPI hears by the call's former state, the reason of the first
// event part and the bridge mode.
#include "calltables_fixture.h"

using namespace cttest;

namespace {

class BridgeRingback : public CtTest {};

TEST_F(BridgeRingback, TheFormerStateDecidesWhatIsReported) {
  struct Case {
    const char *name;
    DWORD former;
    const char *reason;
    const char *number;  // item 2 of the first part: E001's number is "101"
    bool first_party_bridge;
    DWORD state_after;
    std::vector<DWORD> reported;  // LINE_CALLSTATE states on E001's line, in order
  };
  const Case cases[] = {
      {"held, blind transfer", LINECALLSTATE_ONHOLD, "TF", "999", false, LINECALLSTATE_UNKNOWN, {LINECALLSTATE_UNKNOWN}},
      {"unknown, blind transfer", LINECALLSTATE_UNKNOWN, "TF", "999", false, LINECALLSTATE_UNKNOWN, {LINECALLSTATE_UNKNOWN}},
      {"unknown, other reason", LINECALLSTATE_UNKNOWN, "XX", "999", false, LINECALLSTATE_UNKNOWN, {}},
      {"unknown, other reason, first-party bridge", LINECALLSTATE_UNKNOWN, "XX", "999", true, LINECALLSTATE_UNKNOWN, {}},
      {"held, other reason", LINECALLSTATE_ONHOLD, "XX", "999", false, LINECALLSTATE_ONHOLD, {}},
      {"connected", LINECALLSTATE_CONNECTED, "XX", "999", false, LINECALLSTATE_UNKNOWN, {LINECALLSTATE_UNKNOWN}},
      {"offering, redirect to this extension", LINECALLSTATE_OFFERING, "RD", "101", false, LINECALLSTATE_UNKNOWN,
       {LINECALLSTATE_UNKNOWN}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rec.Clear();
    VTSP_BASTBL *b = G_tsp_bastblp;
    b->tsp_mode = c.first_party_bridge ? VTSP_MODE_1STPARTY : VTSP_MODE_3RDPARTY;
    b->brigeMode = c.first_party_bridge ? 2 : 1;
    VTSP_CALLTBL *page = nullptr;
    DWORD idx = 0;
    VTSP_CALLTBLENTRY *e = Call("E001", "001", "E004", c.former, &page, &idx, 0x55);
    e->hdCall = 0x1234;
    // The first part: E004's own event, the far end E004, a number and the
    // reason.
    G_tsp_evt1stbuff = Event("E004", "001", "    ", {"E004", "", c.number, c.reason});
    VTSP_EVENTPART ev = Event("T001", "001", "    ", {"E004"});
    VTSP_BRGTBL row = trk[0].brgtblp[0];  // E001's key 1
    ASSERT_EQ(Propagate("T001", 1, &row, VTSP_RINGBACK, ev), 0);
    EXPECT_EQ(e->dwCallStates, c.state_after);
    std::vector<DWORD> got;
    for (const LineMsg &m : rec.Of(ExtLine(0), LINE_CALLSTATE)) got.push_back((DWORD)m.p1);
    EXPECT_EQ(got, c.reported);
    com_callclear(page, idx);
  }
}

} // namespace
