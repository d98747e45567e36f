// Call events end to end: the TAPI host loads the provider, the provider
// loads the driver, the driver talks to the PBX stand-in, which sends the
// events of whole calls. Each step is compared with the events TAPI must
// hear on each line, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call_events.h"
#include "pbx/call_events.h"
#include "vtsp_calltables.h"
#include "vtsp_lock.h"
#include "vtsp_tables.h"
#include "../../Common/tests/e2e_fixture.h"

namespace {

const DWORD E001 = 0, E002 = 1, T005 = 8, V005 = 10;  // device IDs: 4 extensions, 6 trunks, 2 virtual
const DWORD MEDIA_NEW = LINEMEDIAMODE_UNKNOWN | LINEMEDIAMODE_INTERACTIVEVOICE | LINEMEDIAMODE_AUTOMATEDVOICE;
const int WAIT = tsp_e2e::kWait;

template <typename F> bool WaitFor(F cond, int ms = WAIT) { return tsp_e2e::WaitFor(cond, ms); }

// Reads provider tables as TAPI's threads do: under the line's lock.
using tsp_e2e::Locked;

// E004 out of service: a marker event behind those sent before it.
bool MarkerSeen() {
  return WaitFor([] { return Locked("E004", [] { return G_tsp_exttblp[3].ext_state == VTSP_NOTMOUNTED; }); }, 60000);
}

pbx::Config Config(bool keys = false) {
  pbx::Counts n;
  n.extensions = 4;
  n.trunks = 6;
  n.virtual_extensions = 2;
  n.voice_mail = 1;
  n.conference = 1;
  n.trunk_groups = 1;
  pbx::Config c = pbx::make_config(n);
  // No key shows a port (not even the extension's own): a line hears only
  // its own calls, without the busy-lamp and bridged-key notices.
  if (!keys)
    for (auto &x : c.extensions) x.keys.clear();
  return c;
}

class CallEventsE2E : public tsp_e2e::ProviderE2E {
 protected:
  // restart: the provider reconnects by itself after a link loss.
  void Start(std::optional<DWORD> restart = 0, bool keys = false) {
    config = Config(keys);
    settings.restart = restart;
    settings.socktimer = 3;
    settings.text_values["newcallwaittime"] = "20";
    ProviderE2E::Start();
  }
  void SetUp() override { Start(); }

  VTSP_EXTTBL &Ext(DWORD i) { return G_tsp_exttblp[i]; }

  static std::vector<DWORD> Msgs(const std::vector<LineHeard> &h) {
    std::vector<DWORD> r;
    for (auto &x : h) r.push_back(x.msg);
    return r;
  }

  int Entries(const char *port, VTSP_CALLCHAIN &c) {
    return Locked(port, [&] {
      int n = 0;
      for (auto &e : c.calltblp->entry) n += e.hdCall != 0;
      return n;
    });
  }
};

TEST_F(CallEventsE2E, TrunkCallOfferedAnsweredAndReleasedByTheFarEnd) {
  Open(E001);
  Open(T005);
  std::uint64_t mark = H().log().last_seq();
  Send(pbx::script_trunk_offered("T005", "E001", "0311112222"));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_OFFERING, mark));
  ASSERT_TRUE(H().wait_for(host::line_message(LINE_CALLINFO, E001), WAIT, mark));
  auto t = Lines(T005, mark);
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t[0].msg, (DWORD)LINE_NEWCALL);
  EXPECT_EQ(t[1].msg, (DWORD)LINE_LINEDEVSTATE);
  EXPECT_EQ(t[2].msg, (DWORD)LINE_CALLSTATE);
  EXPECT_EQ(t[2].p1, (DWORD_PTR)LINECALLSTATE_OFFERING);
  EXPECT_EQ(t[2].p3, (DWORD_PTR)LINEMEDIAMODE_INTERACTIVEVOICE);
  auto e = Lines(E001, mark);
  ASSERT_EQ(Msgs(e), (std::vector<DWORD>{LINE_NEWCALL, LINE_LINEDEVSTATE, LINE_CALLSTATE, LINE_ADDRESSSTATE,
                                         LINE_CALLINFO}));
  EXPECT_EQ(e[1].p1, (DWORD_PTR)LINEDEVSTATE_NUMCALLS);
  EXPECT_EQ(e[2].p1, (DWORD_PTR)LINECALLSTATE_OFFERING);
  EXPECT_EQ(e[2].p3, (DWORD_PTR)MEDIA_NEW);
  HTAPICALL ecall = nullptr;
  for (auto &ev : H().events(mark)) {
    DWORD dev = 0;
    if (ev.msg == LINE_NEWCALL && host::line_device_of(ev.htLine, &dev) && dev == E001) ecall = ev.htCall;
  }
  ASSERT_NE(ecall, nullptr);
  host::TapiBuffer info(4096);
  ASSERT_EQ(H().call_info(ecall, info), 0);
  const LINECALLINFO *ci = info.as<LINECALLINFO>();
  EXPECT_EQ(info.wide_text(ci->dwCallerIDSize, ci->dwCallerIDOffset), "0311112222");

  // Answered at the telephone: CONNECTED once on each line.
  mark = H().log().last_seq();
  Send(pbx::script_answered("T005", "E001"));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONNECTED, mark));
  ASSERT_TRUE(WaitState(T005, LINECALLSTATE_CONNECTED, mark));
  // A marker event behind the connect parts: everything before it is in.
  Send({pbx::out_of_service("E004")});
  ASSERT_TRUE(MarkerSeen());
  for (DWORD id : {E001, T005}) {
    int connected = 0;
    for (auto &h : Lines(id, mark)) connected += h.msg == LINE_CALLSTATE && h.p1 == LINECALLSTATE_CONNECTED;
    EXPECT_EQ(connected, 1) << id;
  }

  // The far end releases: DISCONNECTED (unknown), IDLE on both.
  mark = H().log().last_seq();
  Send(pbx::script_released("T005", "E001", "T005"));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, mark));
  ASSERT_TRUE(WaitState(T005, LINECALLSTATE_IDLE, mark));
  for (DWORD id : {E001, T005}) {
    std::vector<LineHeard> cs;
    for (auto &h : Lines(id, mark))
      if (h.msg == LINE_CALLSTATE) cs.push_back(h);
    ASSERT_EQ(cs.size(), 2u) << id;
    EXPECT_EQ(cs[0].p1, (DWORD_PTR)LINECALLSTATE_DISCONNECTED);
    EXPECT_EQ(cs[0].p2, (DWORD_PTR)LINEDISCONNECTMODE_UNKNOWN);
    EXPECT_EQ(cs[1].p1, (DWORD_PTR)LINECALLSTATE_IDLE);
  }
  // Closing the calls frees the entries.
  EXPECT_EQ(Entries("E001", Ext(0).call), 1);
  for (const host::CallRecord &c : H().calls()) EXPECT_EQ(H().close_call(c.htCall), 0);
  EXPECT_EQ(Entries("E001", Ext(0).call), 0);
  EXPECT_EQ(Entries("T005", G_tsp_trktblp[4].call), 0);
}

TEST_F(CallEventsE2E, AbandonedOfferingAndAClosedLinesEntryFreed) {
  Open(E001);
  std::uint64_t mark = H().log().last_seq();
  Send(pbx::script_trunk_offered("T005", "E001", "0311112222"));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_OFFERING, mark));
  mark = H().log().last_seq();
  Send(pbx::script_abandoned("T005", "E001", '2'));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, mark));
  std::vector<LineHeard> cs;
  for (auto &h : Lines(E001, mark))
    if (h.msg == LINE_CALLSTATE) cs.push_back(h);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].p1, (DWORD_PTR)LINECALLSTATE_DISCONNECTED);
  EXPECT_EQ(cs[0].p2, (DWORD_PTR)LINEDISCONNECTMODE_REJECT);
  // T005 is closed: its entry is freed at once.
  EXPECT_EQ(Entries("T005", G_tsp_trktblp[4].call), 0);
}

TEST_F(CallEventsE2E, OfferingToAClosedLineIsAnnouncedWhenTheLineOpens) {
  Send(pbx::script_internal_offered("E002", "E001", "102"));
  ASSERT_TRUE(WaitFor([&] { return Entries("E001", Ext(0).call) == 1; }));
  std::uint64_t mark = H().log().last_seq();
  Open(E001);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_OFFERING, mark));
  // The announcement is the new call and its offering state; the line's
  // own notices come besides only when the status messages, enabled after
  // the open, were on before the receive thread made it.
  auto e = Lines(E001, mark);
  ASSERT_GE(e.size(), 2u);
  EXPECT_EQ(e[0].msg, (DWORD)LINE_NEWCALL);
  LineHeard off{};
  for (auto &h : e)
    if (h.msg == LINE_CALLSTATE) off = h;
  EXPECT_EQ(off.p3, (DWORD_PTR)MEDIA_NEW);
}

TEST_F(CallEventsE2E, OutOfServiceRefusesThePortsEventsUntilBackInService) {
  Open(E001);
  std::uint64_t mark = H().log().last_seq();
  Send({pbx::out_of_service("E001")});
  auto out = H().wait_for(host::line_message(LINE_LINEDEVSTATE, E001), WAIT, mark);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->param1, (DWORD_PTR)LINEDEVSTATE_OUTOFSERVICE);
  mark = out->seq;
  Send(pbx::script_internal_offered("E002", "E001", "102"));
  Send({pbx::in_service("E001")});
  auto in = H().wait_for(host::line_message(LINE_LINEDEVSTATE, E001), WAIT, mark);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->param1, (DWORD_PTR)LINEDEVSTATE_INSERVICE);
  EXPECT_EQ(Lines(E001, mark).size(), 1u);
  EXPECT_EQ(Entries("E001", Ext(0).call), 0);  // the offering was refused meanwhile
  mark = H().log().last_seq();
  Send(pbx::script_trunk_offered("T005", "E001", "0311112222"));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_OFFERING, mark));
}

TEST_F(CallEventsE2E, OfferingNamingAVirtualExtensionLandsOnItsLine) {
  Open(V005);
  std::uint64_t mark = H().log().last_seq();
  pbx::OfferingParts o;
  o.port = "E001";
  o.far = "E005";
  o.other = "T005";
  o.caller = "0311112222";
  Send(pbx::offering(o));
  ASSERT_TRUE(WaitState(V005, LINECALLSTATE_OFFERING, mark));
  EXPECT_EQ(Entries("E001", Ext(0).call), 0);
}

TEST_F(CallEventsE2E, RefusedNewCallIsAnnouncedAgainUntilTakenOrLeftToTheReplay) {
  Open(E001);
  std::uint64_t mark = H().log().last_seq();
  H().refuse_newcall(3);
  Send(pbx::script_internal_offered("E002", "E001", "102"));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_OFFERING, mark));
  int nc = 0;
  for (auto &h : Lines(E001, mark)) nc += h.msg == LINE_NEWCALL;
  EXPECT_EQ(nc, 4);

  // More refusals than the bound: the replay takes over and announces it.
  const DWORD E003 = 2;
  Open(E003);
  mark = H().log().last_seq();
  H().refuse_newcall(VTSP_NEWCALL_TRIES + 2);
  Send(pbx::script_internal_offered("E004", "E003", "104"));
  ASSERT_TRUE(WaitState(E003, LINECALLSTATE_OFFERING, mark));
  nc = 0;
  LineHeard off{};
  for (auto &h : Lines(E003, mark)) {
    nc += h.msg == LINE_NEWCALL;
    if (h.msg == LINE_CALLSTATE) off = h;
  }
  EXPECT_EQ(nc, VTSP_NEWCALL_TRIES + 3);
  EXPECT_EQ(off.p3, (DWORD_PTR)MEDIA_NEW);  // the replay's media mode
}

TEST_F(CallEventsE2E, LineClosedDuringTheRetryGetsNothingMoreAndTheCallWaitsForTheNextOpen) {
  Open(E001);
  std::uint64_t mark = H().log().last_seq();
  H().refuse_newcall(1000);
  Send(pbx::script_internal_offered("E002", "E001", "102"));
  ASSERT_TRUE(H().wait_for(host::line_message(LINE_NEWCALL, E001), WAIT, mark));
  ASSERT_EQ(H().close_line(E001), 0);
  // A marker behind the offering: the handler has given up by then.
  Send({pbx::out_of_service("E004")});
  ASSERT_TRUE(MarkerSeen());
  std::uint64_t closed = H().log().last_seq();
  EXPECT_TRUE(Lines(E001, closed).empty());
  EXPECT_EQ(Entries("E001", Ext(0).call), 1);
  H().refuse_newcall(0);
  mark = H().log().last_seq();
  Open(E001);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_OFFERING, mark));
}

TEST_F(CallEventsE2E, TapiThreadsWorkOnTheLineWhileItsEventsStream) {
  Open(E001);
  Open(E002);
  std::atomic<bool> stop{false};
  // TAPI's side: opens, closes and closes calls of E001 all the time.
  std::thread tapi([&] {
    while (!stop) {
      H().close_line(E001);
      for (const host::CallRecord &c : H().calls())
        if (c.device_id == E001) H().close_call(c.htCall);
      H().open_line(E001);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int k = 0; k < 30; k++) {
    H().refuse_newcall(k % 3);
    Send(pbx::script_internal_offered("E002", "E001", "102"));
    Send(pbx::script_answered("E002", "E001"));
    Send(pbx::script_released("E002", "E001", k % 2 ? "E001" : "E002"));
  }
  Send({pbx::out_of_service("E004")});
  bool seen = MarkerSeen();
  stop = true;
  tapi.join();
  ASSERT_TRUE(seen);
  // The receive thread is still in step: E002, left alone, hears a call.
  H().refuse_newcall(0);
  std::uint64_t mark = H().log().last_seq();
  Send(pbx::script_internal_offered("E001", "E002", "101"));
  EXPECT_TRUE(WaitState(E002, LINECALLSTATE_OFFERING, mark));
}

// TAPI's thread held inside TSPI_lineCloseCall once the provider has let
// the call's entry go: E001's events pass through this procedure, which
// keeps that thread in the line-state notice the close sends until E001
// hears a new call.
struct CloseCallHold {
  host::Host *host = nullptr;
  LINEEVENT host_proc = nullptr;
  std::uint64_t after = 0;
  std::atomic<std::thread::id> tapi{};
  std::atomic<bool> held{false};
  std::atomic<bool> saw_new_call{false};
};
CloseCallHold *g_hold = nullptr;

void CALLBACK HoldingProc(HTAPILINE htLine, HTAPICALL htCall, DWORD msg, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR p3) {
  CloseCallHold &h = *g_hold;
  if (std::this_thread::get_id() == h.tapi.load() && msg == LINE_LINEDEVSTATE && !h.held.exchange(true))
    h.saw_new_call = h.host->log().wait_for(host::line_message(LINE_NEWCALL, E001), WAIT, h.after).has_value();
  h.host_proc(htLine, htCall, msg, p1, p2, p3);
}

// The entry TAPI's close frees may carry the next offered call before
// TSPI_lineCloseCall returns, under the same provider handle: TAPI let the
// old call go when it called the close, so the announcement is no breach,
// and the new call stays TAPI's once the close returns.
TEST_F(CallEventsE2E, CallOfferedWhileTapiClosesTheOldOneTakesItsHandle) {
  Open(E001);
  Open(E002);
  std::uint64_t mark = H().log().last_seq();
  Send(pbx::script_internal_offered("E002", "E001", "102"));
  Send(pbx::script_answered("E002", "E001"));
  Send(pbx::script_released("E002", "E001", "E002"));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, mark));
  HTAPICALL old = nullptr;
  for (const host::CallRecord &c : H().calls())
    if (c.device_id == E001) old = c.htCall;
  ASSERT_NE(old, nullptr);
  HDRVCALL hd = H().call_record(old)->hdCall;

  CloseCallHold hold;
  hold.host = &H();
  hold.after = H().log().last_seq();
  g_hold = &hold;
  Locked("E001", [&] {
    hold.host_proc = Ext(E001).lpfnEventProc;
    Ext(E001).lpfnEventProc = &HoldingProc;
    return 0;
  });
  LONG closed = -1;
  std::thread tapi([&] {
    hold.tapi = std::this_thread::get_id();
    closed = H().close_call(old);
  });
  const bool held = WaitFor([&] { return hold.held.load(); });
  if (held) Send(pbx::script_internal_offered("E002", "E001", "102"));
  tapi.join();
  Locked("E001", [&] {
    Ext(E001).lpfnEventProc = hold.host_proc;
    return 0;
  });
  ASSERT_TRUE(held);
  EXPECT_EQ(closed, 0);
  ASSERT_TRUE(hold.saw_new_call);
  auto nc = H().wait_for(host::line_message(LINE_NEWCALL, E001), WAIT, hold.after);
  ASSERT_TRUE(nc.has_value());
  EXPECT_EQ(reinterpret_cast<HDRVCALL>(nc->param1), hd);  // the old call's handle again
  EXPECT_TRUE(H().ledger().holds_call(nc->htCall));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_OFFERING, hold.after, nc->htCall));
}

// A link loss mid-call: the open line hears that it is out of service, no
// call is told IDLE or freed by the notice; after the reconnection the
// rebuilt tables' calls reach TAPI through the replay.
TEST_F(CallEventsE2E, LinkLossMidCallThenTheReplayAfterRecovery) {
  Start(1);
  Open(E001);
  std::uint64_t mark = H().log().last_seq();
  Send(pbx::script_trunk_offered("T005", "E001", "0311112222"));
  Send(pbx::script_answered("T005", "E001"));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONNECTED, mark));
  ASSERT_EQ(Entries("E001", Ext(0).call), 1);
  // The PBX keeps the call: its status snapshot after the reconnection
  // reports it.
  pbx::Config c = P().config();
  c.extensions[0].status.status = 6;
  c.extensions[0].status.active_key = 0;
  c.extensions[0].status.active_port = pbx::make_port(pbx::PortKind::Trunk, 5);
  P().set_config(c);

  mark = H().log().last_seq();
  ASSERT_TRUE(P().refuse_connections());
  P().drop_connections();
  auto oos = H().wait_for(
      [](const host::Event &e) {
        return e.msg == LINE_LINEDEVSTATE && e.param1 == LINEDEVSTATE_OUTOFSERVICE && e.htLine == host::line_handle(0);
      },
      30000, mark);
  ASSERT_TRUE(oos.has_value());
  for (auto &h : Lines(E001, mark)) EXPECT_NE(h.msg, (DWORD)LINE_CALLSTATE);
  ASSERT_TRUE(P().accept_connections());
  auto nc = H().wait_for(host::line_message(LINE_NEWCALL, E001), 120000, oos->seq);
  ASSERT_TRUE(nc.has_value());
  auto cs = H().wait_for(host::call_state(E001, LINECALLSTATE_CONNECTED), 30000, nc->seq);
  ASSERT_TRUE(cs.has_value());
  EXPECT_EQ(cs->param3, (DWORD_PTR)MEDIA_NEW);
}

// With the PBX's key layouts: T005 shows on a key of E001, so the trunk's
// offering also makes the key's call there; E001's own offering continues
// it, the connect ends the leftover copy, and the release ends the call.
TEST_F(CallEventsE2E, TrunkCallThroughBridgedKeys) {
  Start(0, true);
  Open(E001);
  Open(T005);
  std::uint64_t mark = H().log().last_seq();
  Send(pbx::script_trunk_offered("T005", "E001", "0311112222"));
  Send(pbx::script_answered("T005", "E001"));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONNECTED, mark));
  ASSERT_TRUE(WaitState(T005, LINECALLSTATE_CONNECTED, mark));
  mark = H().log().last_seq();
  Send(pbx::script_released("T005", "E001", "T005"));
  ASSERT_TRUE(WaitState(T005, LINECALLSTATE_IDLE, mark));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, mark));
}


// A line whose pages of calls are all in use takes another page for the
// next call TAPI makes, while the request thread sends the calls made before
// and the PBX's answers reach them, each finding its call's page from the
// handle (the race detector fails the test when a page is found while one
// is being added). Every request completes.
TEST_F(CallEventsE2E, AnswersFindTheirCallsWhileTheLineTakesAPage) {
  Open(E001);
  std::vector<LONG> requests;
  int refused = 0;
  for (int i = 0; i < (VTSP_CALLTBL_MAXPAGE - 1) * VTSP_CALLTBL_ENTRIES; i++) {
    HTAPICALL c = nullptr;
    LONG r = H().make_call(E001, "102", &c);
    if (r > 0) requests.push_back(r);
    else refused++;
  }
  // Some are refused while the link's buffer is full; enough go for pages
  // to be added as answers come back.
  ASSERT_GT(Locked("E001", [&] { return Ext(0).call.calltbl_num; }), (DWORD)(2 * VTSP_CALLTBL_ENTRIES)) << refused;
  for (LONG r : requests) {
    EXPECT_TRUE(H().wait_completion((DRV_REQUESTID)r, WAIT).has_value()) << r;
  }
}

} // namespace
