// A bridged call shown on another extension's key, for the state codes of
// the shown port that follow a call already there: conferenced, held
// pending a transfer, and answered. What the call becomes and what TAPI
// hears on the bridged extension's line, case by case.
#include "calltables_fixture.h"

#include <cstring>
#include <vector>

using namespace cttest;

namespace {

class BridgeCallCodes : public CtTest {};

// The other call E001 holds besides the bridged one, if any.
struct Other {
  DWORD state;  // 0: none
  DWORD reason;
  const char *far;
};

TEST_F(BridgeCallCodes, TheCodeAndTheCallsOfTheLineDecideWhatIsReported) {
  struct Case {
    const char *name;
    LONG code;
    DWORD former;
    const char *far;                    // the bridged call's far end
    std::vector<const char *> items;    // the event's items
    Other other;
    DWORD state_after;
    std::vector<DWORD> reported;        // LINE_CALLSTATE states on E001's line, in order
    DWORD p2;                           // the last report's second parameter
  };
  const Case cases[] = {
      {"conferenced beside an active call", VTSP_CONFERENCED, LINECALLSTATE_CONNECTED, "E004", {"E004"},
       {LINECALLSTATE_CONNECTED, 0, "E003"}, LINECALLSTATE_CONFERENCED, {LINECALLSTATE_CONFERENCED}, 0x66},
      {"conferenced with no active call", VTSP_CONFERENCED, LINECALLSTATE_CONNECTED, "E004", {"E004"},
       {0, 0, ""}, LINECALLSTATE_CONFERENCED, {}, 0},
      {"conferenced beside a call-back left unknown", VTSP_CONFERENCED, LINECALLSTATE_CONNECTED, "E004", {"E004"},
       {LINECALLSTATE_UNKNOWN, LINECALLREASON_UNPARK, ""}, LINECALLSTATE_CONFERENCED, {}, 0},
      {"pending transfer, common hold", VTSP_ONHOLDPENDTRANSFER, LINECALLSTATE_CONNECTED, "E004", {"E004", "0"},
       {0, 0, ""}, LINECALLSTATE_ONHOLD, {LINECALLSTATE_ONHOLD}, 2},
      {"pending transfer, common hold, held already", VTSP_ONHOLDPENDTRANSFER, LINECALLSTATE_ONHOLD, "E004",
       {"E004", "0"}, {0, 0, ""}, LINECALLSTATE_ONHOLD, {}, 0},
      {"pending transfer, exclusive hold", VTSP_ONHOLDPENDTRANSFER, LINECALLSTATE_CONNECTED, "E004", {"E004", "1"},
       {0, 0, ""}, LINECALLSTATE_UNKNOWN, {LINECALLSTATE_UNKNOWN}, 0},
      {"pending transfer, exclusive hold, unknown already", VTSP_ONHOLDPENDTRANSFER, LINECALLSTATE_UNKNOWN, "E004",
       {"E004", "1"}, {0, 0, ""}, LINECALLSTATE_UNKNOWN, {}, 0},
      {"answered by the far end", DRBTSP_ANSWER, LINECALLSTATE_OFFERING, "E004", {"E004"}, {0, 0, ""},
       LINECALLSTATE_UNKNOWN, {LINECALLSTATE_UNKNOWN}, 0},
      {"answered with no far end named", DRBTSP_ANSWER, LINECALLSTATE_OFFERING, "E004", {""}, {0, 0, ""},
       LINECALLSTATE_UNKNOWN, {LINECALLSTATE_UNKNOWN}, 0},
      {"answered by another party", DRBTSP_ANSWER, LINECALLSTATE_OFFERING, "E004", {"E003"}, {0, 0, ""},
       LINECALLSTATE_OFFERING, {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    rec.Clear();
    VTSP_CALLTBLENTRY *e = Call("E001", "001", c.far, c.former, nullptr, nullptr, 0x55);
    if (c.other.state != 0) {
      VTSP_CALLTBLENTRY *o = Call("E001", "002", c.other.far, c.other.state, nullptr, nullptr, 0x66);
      o->dwReason = c.other.reason;
    }
    VTSP_EVENTPART ev = Event("T001");
    for (size_t k = 0; k < c.items.size(); k++) {
      size_t n = strlen(c.items[k]);
      ev.item[k].len = (DWORD)n;
      memcpy(ev.item[k].data, c.items[k], n);
    }
    VTSP_BRGTBL row = trk[0].brgtblp[0];  // E001's key 1
    Propagate("T001", 1, &row, c.code, ev);
    EXPECT_EQ(e->dwCallStates, c.state_after);
    std::vector<DWORD> got;
    DWORD p2 = 0;
    for (const LineMsg &m : rec.Of(ExtLine(0), LINE_CALLSTATE)) {
      if (m.call != (HTAPICALL)0x55) continue;
      got.push_back((DWORD)m.p1);
      p2 = (DWORD)m.p2;
    }
    EXPECT_EQ(got, c.reported);
    if (!c.reported.empty()) {
      EXPECT_EQ(p2, c.p2);
    }
    if (c.code == DRBTSP_ANSWER && !c.reported.empty()) {
      EXPECT_EQ(keys[0][0].key_state, (DWORD)VTSP_UNKNOWN);
    }
  }
}

} // namespace

// The shown port goes idle while the bridged extension's line is not open
// to TAPI's events: closed, or open and waiting for the replay of its calls
// (after a rebuild). Closed, TAPI let go of the line's calls and ended their
// requests: the entry is freed. Waiting for the replay, TAPI still holds
// its calls and their requests: it hears the call go IDLE and closes it; a
// call freed there would take TAPI's request with it, which then never
// completes, and the next call made in its place would answer to the
// handle TAPI still holds.
TEST_F(BridgeCallCodes, AnIdleCodeFreesNoCallTapiStillHoldsOrWaitsOn) {
  constexpr DWORD kPark = 13;  // the call waits for a park's answer
  struct Case {
    const char *name;
    DWORD line_state;
    DWORD newcall_state;
    LONGLONG ht;
    DWORD request;
    bool freed;
  };
  const Case cases[] = {
      {"line closed", 1, 0, 0, 0, true},
      {"replay pending, call unheld", 3, 1, 0, 0, true},
      {"replay pending, TAPI holds the call", 3, 1, 0x55, 0, false},
      {"replay pending, TAPI waits on the call's park", 3, 1, 0x55, 277, false},
  };
  auto heard_idle = [&] {
    for (const LineMsg &m : rec.Of(ExtLine(0), LINE_CALLSTATE))
      if (m.call == (HTAPICALL)0x55 && m.p1 == LINECALLSTATE_IDLE) return true;
    return false;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    rec.Clear();
    ext[0].line_state = c.line_state;
    ext[0].newcall_state = c.newcall_state;
    VTSP_CALLTBLENTRY *e = Call("E001", "001", "T001", LINECALLSTATE_CONNECTED, nullptr, nullptr, c.ht);
    const LONGLONG hd = e->hdCall;
    if (c.request != 0) {
      e->dwRequestID = c.request;
      e->callreq_state = kPark;
    }
    VTSP_BRGTBL row = trk[0].brgtblp[0];  // E001's key 1
    Propagate("T001", 1, &row, VTSP_IDLE, Event("T001"));
    EXPECT_EQ(e->hdCall == 0, c.freed) << "handle " << hd;
    EXPECT_EQ(heard_idle(), c.ht != 0);
    if (c.request != 0) {
      // Still waited for (its answer or time-out ends it), or ended now:
      // never both, never neither.
      const bool waits = e->hdCall == hd && e->dwRequestID == c.request && e->callreq_state == kPark;
      EXPECT_EQ(rec.DoneCount(c.request) + (waits ? 1u : 0u), 1u);
    }
  }
}
