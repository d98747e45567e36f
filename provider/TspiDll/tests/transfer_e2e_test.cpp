// Transfer, conference and completion end to end: the TAPI host loads the
// provider, the provider loads the driver, the driver talks to the PBX
// stand-in, whose call model answers the requests and raises their events.
// Each step is checked in what TAPI hears, in what the PBX receives and in
// the provider's tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pbx/call_events.h"
#include "pbx/feature_events.h"
#include "pbx/transfer_events.h"
#include "vtsp_calltbl.h"
#include "vtsp_defs.h"
#include "vtsp_lock.h"
#include "vtsp_tables.h"
#include "../../Common/tests/e2e_fixture.h"

namespace {

const DWORD E001 = 0, E002 = 1, E003 = 2, E004 = 3;  // device IDs: 4 extensions, then the trunks
const DWORD T005 = 8;
const int WAIT = tsp_e2e::kWait;

template <typename F> bool WaitFor(F cond, int ms = WAIT) { return tsp_e2e::WaitFor(cond, ms); }

using tsp_e2e::TableLocked;

using tsp_e2e::Locked;

pbx::Config Config() {
  pbx::Counts n;
  n.extensions = 4;
  n.trunks = 6;
  n.virtual_extensions = 1;
  n.voice_mail = 1;
  n.conference = 2;
  n.trunk_groups = 1;
  pbx::Config c = pbx::make_config(n);
  for (auto &x : c.extensions) x.keys.clear();
  c.system.version = "5.00";
  return c;
}

class TransferE2E : public tsp_e2e::ProviderE2E {
 protected:
  TransferE2E() {
    config = Config();
    settings.socktimer = 3;
    settings.text_values["newcallwaittime"] = "20";
    settings.dword_values["BrigeMode"] = 0;
    call_model = true;
    lines = {E001, E002, E003, E004};
  }
  void Start(pbx::CallModelOptions o = {}, DWORD restart = 0) {
    settings.restart = restart;
    model = o;
    model.caller_progress = true;
    ProviderE2E::Start();
  }
  // A device's port, call pages and replay state: an extension's, or a
  // trunk's (the device IDs after the four extensions).
  struct LineRow {
    const char *port;
    VTSP_CALLCHAIN *call;
    DWORD *newcall_state;
  };
  static LineRow Line(DWORD id) {
    if (id >= 4) return {G_tsp_trktblp[id - 4].port, &G_tsp_trktblp[id - 4].call, &G_tsp_trktblp[id - 4].newcall_state};
    return {G_tsp_exttblp[id].port, &G_tsp_exttblp[id].call, &G_tsp_exttblp[id].newcall_state};
  }
  std::vector<DWORD> States(HTAPICALL call, std::uint64_t after = 0) {
    std::vector<DWORD> r;
    for (const host::Event &e : H().events())
      if (e.seq > after && e.kind == host::EventKind::LineEvent && e.msg == LINE_CALLSTATE && e.htCall == call)
        r.push_back((DWORD)e.param1);
    return r;
  }
  // Rows are device IDs (an extension's row, or a trunk's device ID).
  template <typename F> auto Entry(DWORD row, HTAPICALL call, F f) {
    LineRow l = Line(row);
    return Locked(l.port, [&] {
      for (VTSP_CALLTBL *p = l.call->calltblp; p != nullptr; p = p->next.addr)
        for (auto &e : p->entry)
          if (e.hdCall != 0 && e.htCall == (LONGLONG)(intptr_t)call) return f(e);
      VTSP_CALLTBLENTRY none{};
      return f(none);
    });
  }
  DWORD Related(DWORD row, HTAPICALL call) {
    return Entry(row, call, [](VTSP_CALLTBLENTRY &e) { return e.dwRelatedCallID; });
  }
  std::string Other(DWORD row, HTAPICALL call) {
    return Entry(row, call, [](VTSP_CALLTBLENTRY &e) { return std::string(e.dsportno, strnlen(e.dsportno, 4)); });
  }
  int Entries(DWORD row) {
    LineRow l = Line(row);
    return Locked(l.port, [&] {
      int n = 0;
      for (VTSP_CALLTBL *p = l.call->calltblp; p != nullptr; p = p->next.addr)
        for (auto &e : p->entry) n += e.hdCall != 0;
      return n;
    });
  }
  std::string Number(int ext) { return config.extensions[ext].number; }

  // E001 (or `by`) talking to E002, answered there.
  std::pair<HTAPICALL, HTAPICALL> TalkingInside(DWORD to = E002, DWORD by = E001) {
    std::uint64_t from = H().log().last_seq();
    HTAPICALL a = nullptr;
    EXPECT_EQ(Done(H().make_call(by, Number(to), &a)), 0);
    HTAPICALL b = NewCall(to, from);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(Done(H().answer(b)), 0);
    EXPECT_TRUE(WaitState(by, LINECALLSTATE_CONNECTED, from, a));
    EXPECT_TRUE(WaitState(to, LINECALLSTATE_CONNECTED, from, b));
    return {a, b};
  }
  // `held`, on `line`, put aside for a consultation call, at dial tone.
  HTAPICALL ConsultationAtDialTone(DWORD line, HTAPICALL held) {
    std::uint64_t from = H().log().last_seq();
    HTAPICALL c = nullptr;
    EXPECT_EQ(Done(H().setup_transfer(held, &c)), 0);
    EXPECT_TRUE(WaitState(line, LINECALLSTATE_DIALTONE, from, c));
    return c;
  }
  // `held`, on `line`, put aside for a consultation call to `to`, which
  // answers: the consultation call, talking; the call that rang at `to` in *far.
  HTAPICALL ConsultationAnswered(DWORD line, HTAPICALL held, DWORD to, HTAPICALL *far) {
    std::uint64_t from = H().log().last_seq();
    HTAPICALL c = ConsultationAtDialTone(line, held);
    EXPECT_EQ(Done(H().dial(c, Number(to))), 0);
    *far = NewCall(to, from);
    EXPECT_NE(*far, nullptr);
    EXPECT_EQ(Done(H().answer(*far)), 0);
    EXPECT_TRUE(WaitState(line, LINECALLSTATE_CONNECTED, from, c));
    EXPECT_TRUE(WaitState(to, LINECALLSTATE_CONNECTED, from, *far));
    return c;
  }
  // E003 talking to E002 holds that call while E002 consults E004, which
  // answers: E003's held call, E002's call with E003, and its consultation.
  std::tuple<HTAPICALL, HTAPICALL, HTAPICALL> HeldWhileItsFarPartyConsults() {
    auto [a, b] = TalkingInside(E002, E003);
    HTAPICALL e4 = nullptr;
    HTAPICALL c = ConsultationAnswered(E002, b, E004, &e4);
    std::uint64_t from = H().log().last_seq();
    EXPECT_EQ(Done(H().hold(a)), 0);
    EXPECT_TRUE(WaitState(E003, LINECALLSTATE_ONHOLD, from, a));
    return {a, b, c};
  }
  // The line's calls a set-up made that still wait for the PBX.
  int Waiting(DWORD row) {
    LineRow l = Line(row);
    return Locked(l.port, [&] {
      int n = 0;
      for (VTSP_CALLTBL *p = l.call->calltblp; p != nullptr; p = p->next.addr)
        for (auto &e : p->entry)
          n += e.hdCall != 0 && (e.dwCallStates == DRBTSP_CONF || e.dwCallStates == DRBTSP_CONSULT);
      return n;
    });
  }
  // After a set-up of E001's call with E002 failed with the calls it made
  // (`made` of them): E002 hangs up (the failed set-up's calls stay, TAPI's
  // to close). The next set-up from a call of the line: the call joins the
  // conference call TAPI was given, and its consultation call hears its
  // dial tone.
  void NextSetupTakesItsOwnCalls(int made = 2) {
    ASSERT_TRUE(P().change_model([&](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("E002"); }));
    ASSERT_TRUE(WaitFor([&] { return Entries(E001) == made; })) << Entries(E001);
    HTAPICALL b = TalkingInside(E003).first;
    ASSERT_NO_FATAL_FAILURE(SetupConferenceJoins(b));
  }
  // A conference set up from E001's call: the call joins the conference
  // call TAPI was given, and the consultation call hears its dial tone.
  void SetupConferenceJoins(HTAPICALL call) {
    std::uint64_t from = H().log().last_seq();
    HTAPICALL conf = nullptr, d = nullptr;
    ASSERT_EQ(Done(H().setup_conference(call, E001, &conf, &d)), 0);
    auto joined = H().wait_for(host::call_state(E001, LINECALLSTATE_CONFERENCED, call), WAIT, from);
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ((HTAPICALL)joined->param2, conf);
    ASSERT_TRUE(WaitState(E001, LINECALLSTATE_DIALTONE, from, d));
  }
};

TEST_F(TransferE2E, ConsultTransferFromHoldToBothCallsGone) {
  Start();
  HTAPICALL a = TalkingInside().first;
  std::uint64_t from = H().log().last_seq();
  HTAPICALL c = nullptr;
  LONG st = H().setup_transfer(a, &c);
  ASSERT_EQ(Done(st), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_ONHOLDPENDTRANSFER, from, a));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_DIALTONE, from, c));
  const DWORD R = Related(0, a);
  EXPECT_NE(R, 0u);
  EXPECT_EQ(Related(0, c), R);  // the consultation call joins it at dial tone
  ASSERT_TRUE(WaitFor([&] { return Pending(0) == 0; }));
  EXPECT_EQ(Completions(st), 1u);

  // The consultation call rings E003.
  std::uint64_t dialled = H().log().last_seq();
  ASSERT_EQ(Done(H().dial(c, Number(2))), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_RINGBACK, dialled, c));
  HTAPICALL e3 = NewCall(E003, dialled);
  ASSERT_NE(e3, nullptr);
  ASSERT_TRUE(WaitFor([&] { return Related(2, e3) == R; })) << Related(2, e3);

  // Complete: both of E001's calls are reported gone, the held call first.
  std::uint64_t done = H().log().last_seq();
  LONG ct = H().complete_transfer(a, c, LINETRANSFERMODE_TRANSFER);
  ASSERT_EQ(Done(ct), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, done, c));
  // (The ringing's last part may still re-send the held call's state first.)
  auto tail = [](std::vector<DWORD> v) { return v.size() < 2 ? v : std::vector<DWORD>(v.end() - 2, v.end()); };
  EXPECT_EQ(tail(States(a, done)), (std::vector<DWORD>{LINECALLSTATE_DISCONNECTED, LINECALLSTATE_IDLE}));
  EXPECT_EQ(tail(States(c, done)), (std::vector<DWORD>{LINECALLSTATE_DISCONNECTED, LINECALLSTATE_IDLE}));
  EXPECT_EQ(Pending(0), 0);
  EXPECT_EQ(Completions(ct), 1u);
  EXPECT_EQ(H().close_call(a), 0);
  EXPECT_EQ(H().close_call(c), 0);
}

// E001 talking to an outside party (out on trunk T005, answered there),
// consults E003 and transfers the outside call to it. An application with
// the trunk's line open sees the trunk's own call: seized, dialling,
// connected; it shares the transfer's related call ID with E001's held call,
// and once E003 answers it talks to E003. The outside call stays one call
// at E001 from its answer to its transfer, and one at the trunk throughout.
TEST_F(TransferE2E, ConsultTransferOfAnOutsideCall) {
  pbx::CallModelOptions o;  // the outside party answers
  o.trunk = 5;
  Start(o);
  Open(T005);
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a = nullptr;
  ASSERT_EQ(Done(H().make_call(E001, "0312345678", &a)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONNECTED, from, a));
  HTAPICALL t = NewCall(T005, from);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(WaitState(T005, LINECALLSTATE_CONNECTED, from, t));
  EXPECT_EQ(States(t, from),
            (std::vector<DWORD>{LINECALLSTATE_DIALTONE, LINECALLSTATE_DIALING, LINECALLSTATE_CONNECTED}));
  auto newcalls = [&](DWORD id, std::uint64_t after) {
    size_t n = 0;
    for (const host::Event &e : H().events()) n += e.seq > after && host::line_message(LINE_NEWCALL, id)(e);
    return n;
  };
  EXPECT_EQ(newcalls(E001, from), 0u);
  EXPECT_EQ(Entries(E001), 1);
  EXPECT_EQ(Entries(T005), 1);
  EXPECT_EQ(Other(E001, a), "T005");
  EXPECT_EQ(Other(T005, t), "E001");
  host::TapiBuffer info(4096);
  ASSERT_EQ(H().call_info(t, info), 0);
  const LINECALLINFO *ci = info.as<LINECALLINFO>();
  EXPECT_EQ(info.wide_text(ci->dwCallerIDSize, ci->dwCallerIDOffset), Number(0));  // seized for E001
  EXPECT_EQ(info.wide_text(ci->dwCalledIDSize, ci->dwCalledIDOffset), "0312345678");

  // Setup transfer: the held call and the trunk's call share one new
  // related call ID, which the trunk's application is told of.
  std::uint64_t setup = H().log().last_seq();
  HTAPICALL c = nullptr;
  LONG st = H().setup_transfer(a, &c);
  ASSERT_EQ(Done(st), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_ONHOLDPENDTRANSFER, from, a));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_DIALTONE, from, c));
  const DWORD R = Related(E001, a);
  EXPECT_NE(R, 0u);
  EXPECT_EQ(Related(E001, c), R);
  ASSERT_TRUE(WaitFor([&] { return Related(T005, t) == R; })) << Related(T005, t);
  EXPECT_TRUE(H().wait_for(
                     [&](const host::Event &e) {
                       return host::line_message(LINE_CALLINFO, T005)(e) && e.htCall == t &&
                              (e.param1 & LINECALLINFOSTATE_RELATEDCALLID) != 0;
                     },
                     WAIT, setup)
                  .has_value());
  EXPECT_EQ(States(t, setup), std::vector<DWORD>{});  // the trunk's call still talks

  std::uint64_t dialled = H().log().last_seq();
  ASSERT_EQ(Done(H().dial(c, Number(2))), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_RINGBACK, dialled, c));
  HTAPICALL e3 = NewCall(E003, dialled);
  ASSERT_NE(e3, nullptr);
  ASSERT_TRUE(WaitFor([&] { return Related(E003, e3) == R; })) << Related(E003, e3);
  EXPECT_EQ(Entries(E001), 2);

  std::uint64_t done = H().log().last_seq();
  LONG ct = H().complete_transfer(a, c, LINETRANSFERMODE_TRANSFER);
  ASSERT_EQ(Done(ct), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, done, c));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, done, a));
  auto tail = [](std::vector<DWORD> v) { return v.size() < 2 ? v : std::vector<DWORD>(v.end() - 2, v.end()); };
  EXPECT_EQ(tail(States(a, done)), (std::vector<DWORD>{LINECALLSTATE_DISCONNECTED, LINECALLSTATE_IDLE}));
  EXPECT_EQ(tail(States(c, done)), (std::vector<DWORD>{LINECALLSTATE_DISCONNECTED, LINECALLSTATE_IDLE}));
  EXPECT_EQ(newcalls(E001, from), 0u);  // never a second call at E001
  EXPECT_EQ(Pending(0), 0);
  EXPECT_EQ(Completions(ct), 1u);
  EXPECT_EQ(H().close_call(a), 0);
  EXPECT_EQ(H().close_call(c), 0);
  EXPECT_EQ(Entries(E001), 0);

  // E003 answers the transferred call: it and the trunk's call now name
  // each other; the trunk's call stayed CONNECTED all along.
  std::uint64_t answered = H().log().last_seq();
  ASSERT_EQ(Done(H().answer(e3)), 0);
  ASSERT_TRUE(WaitState(E003, LINECALLSTATE_CONNECTED, answered, e3));
  ASSERT_TRUE(WaitFor([&] { return Other(T005, t) == "E003" && Other(E003, e3) == "T005"; }))
      << Other(T005, t) << " " << Other(E003, e3);
  EXPECT_EQ(States(t, done), std::vector<DWORD>{});
  EXPECT_EQ(Entry(T005, t, [](VTSP_CALLTBLENTRY &e) { return e.dwCallStates; }), (DWORD)LINECALLSTATE_CONNECTED);
  EXPECT_EQ(newcalls(T005, from), 1u);
  EXPECT_EQ(Entries(T005), 1);

  // E003 hangs up: the trunk's call and E003's end, each IDLE once.
  std::uint64_t gone = H().log().last_seq();
  ASSERT_EQ(Done(H().drop(e3)), 0);
  ASSERT_TRUE(WaitState(E003, LINECALLSTATE_IDLE, gone, e3));
  ASSERT_TRUE(WaitState(T005, LINECALLSTATE_IDLE, gone, t));
  for (HTAPICALL x : {a, c, e3, t}) {
    auto v = States(x, from);
    EXPECT_EQ(std::count(v.begin(), v.end(), (DWORD)LINECALLSTATE_IDLE), 1) << x;
  }
  EXPECT_EQ(H().close_call(e3), 0);
  EXPECT_EQ(H().close_call(t), 0);
  EXPECT_EQ(Entries(E003), 0);
  EXPECT_EQ(Entries(T005), 0);
}

// A transfer completed once the consultation party answered: E001's calls
// end, and E002 and E003 each keep their one call, now talking to each other.
TEST_F(TransferE2E, CompletedTransferTellsBothFarParties) {
  Start();
  auto [a, b] = TalkingInside();
  HTAPICALL e3 = nullptr;
  HTAPICALL c = ConsultationAnswered(E001, a, E003, &e3);
  ASSERT_FALSE(HasFailure());

  std::uint64_t done = H().log().last_seq();
  ASSERT_EQ(Done(H().complete_transfer(a, c, LINETRANSFERMODE_TRANSFER)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, done, a));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, done, c));
  auto port = [&](DWORD row, HTAPICALL call) {
    return Entry(row, call, [](VTSP_CALLTBLENTRY &e) { return std::string(e.dsportno, strnlen(e.dsportno, 4)); });
  };
  ASSERT_TRUE(WaitFor([&] { return port(1, b) == "E003" && port(2, e3) == "E002"; }))
      << port(1, b) << " " << port(2, e3);
  // Each far party's call information changed; neither call changed state
  // nor was a second call made.
  for (auto [id, call] : {std::pair{E002, b}, std::pair{E003, e3}}) {
    EXPECT_TRUE(H().wait_for(
                       [&, id = id, call = call](const host::Event &e) {
                         return host::line_message(LINE_CALLINFO, id)(e) && e.htCall == call;
                       },
                       WAIT, done)
                    .has_value())
        << id;
    EXPECT_EQ(States(call, done), std::vector<DWORD>{}) << id;
    EXPECT_FALSE(H().wait_for(host::line_message(LINE_NEWCALL, id), 0, done).has_value()) << id;
  }
  EXPECT_EQ(Entries(1), 1);
  EXPECT_EQ(Entries(2), 1);
  EXPECT_EQ(Entry(1, b, [](VTSP_CALLTBLENTRY &e) { return e.dwCallStates; }), (DWORD)LINECALLSTATE_CONNECTED);
  EXPECT_EQ(Entry(2, e3, [](VTSP_CALLTBLENTRY &e) { return e.dwCallStates; }), (DWORD)LINECALLSTATE_CONNECTED);
}

// E003 called E002 and holds that call while E002 consults E004; E003 then
// calls E004 and meets it busy. E002's transfer joins E003's held call to
// E004: E003's connect is of its held call, which talks to E004 now, and the
// busy call is left as it is. Taken for the busy call (the one E003 had with
// E004), the connect left the held call ONHOLD with E002, and its drop's
// release, naming E004, ended the busy call instead: the held call stayed in
// use for good.
TEST_F(TransferE2E, ATransferredHeldCallConnectsBesideABusyCallToTheNewParty) {
  Start();
  auto [a, b, c] = HeldWhileItsFarPartyConsults();
  ASSERT_FALSE(HasFailure());
  std::uint64_t from = H().log().last_seq();
  HTAPICALL busy = nullptr;
  ASSERT_EQ(Done(H().make_call(E003, Number(E004), &busy)), 0);
  ASSERT_TRUE(WaitState(E003, LINECALLSTATE_BUSY, from, busy));

  std::uint64_t done = H().log().last_seq();
  ASSERT_EQ(Done(H().complete_transfer(b, c, LINETRANSFERMODE_TRANSFER)), 0);
  ASSERT_TRUE(WaitState(E003, LINECALLSTATE_CONNECTED, done, a));
  EXPECT_EQ(Other(E003, a), "E004");
  EXPECT_EQ(States(busy, done), std::vector<DWORD>{});

  std::uint64_t dropped = H().log().last_seq();
  ASSERT_EQ(Done(H().drop(a)), 0);
  ASSERT_TRUE(WaitState(E003, LINECALLSTATE_IDLE, dropped, a));
  EXPECT_EQ(Entry(E003, busy, [](VTSP_CALLTBLENTRY &e) { return e.dwCallStates; }), (DWORD)LINECALLSTATE_BUSY);
  ASSERT_EQ(Done(H().drop(busy)), 0);
  ASSERT_TRUE(WaitState(E003, LINECALLSTATE_IDLE, dropped, busy));
  EXPECT_EQ(H().close_call(a), 0);
  EXPECT_EQ(H().close_call(busy), 0);
  EXPECT_EQ(Entries(E003), 0);
}

// E003 holds its call with E002 and calls E001 meanwhile; E002 transfers the
// held call to E004, which talks to E003 on it again: E003 has two calls
// talking at the PBX. E003 then consults from its call with E001 and
// dials: the dialling and ringback name no call, and are the consultation
// call's, the one at dial tone, not the talking call first in the line's
// table. Taken for that call, they left the consultation at dial tone for
// good, and the talking call ringing back with nobody it talked to.
TEST_F(TransferE2E, TheDiallingOfAConsultationGoesToItBesideAnotherTalkingCall) {
  Start();
  auto [a, b, c] = HeldWhileItsFarPartyConsults();
  ASSERT_FALSE(HasFailure());
  HTAPICALL d = TalkingInside(E001, E003).first;
  ASSERT_FALSE(HasFailure());
  std::uint64_t done = H().log().last_seq();
  ASSERT_EQ(Done(H().complete_transfer(b, c, LINETRANSFERMODE_TRANSFER)), 0);
  ASSERT_TRUE(WaitState(E003, LINECALLSTATE_CONNECTED, done, a));
  ASSERT_EQ(Other(E003, a), "E004");

  HTAPICALL consult = ConsultationAtDialTone(E003, d);
  ASSERT_NE(consult, nullptr);
  std::uint64_t dialled = H().log().last_seq();
  ASSERT_EQ(Done(H().dial(consult, Number(E002))), 0);
  EXPECT_TRUE(WaitState(E003, LINECALLSTATE_RINGBACK, dialled, consult));
  EXPECT_EQ(Other(E003, consult), "E002");
  EXPECT_EQ(States(a, dialled), std::vector<DWORD>{});
  EXPECT_EQ(Other(E003, a), "E004");
}

TEST_F(TransferE2E, ReleasedConsultationPutsTheHeldCallBackOnHold) {
  Start();
  HTAPICALL a = TalkingInside().first;
  std::uint64_t from = H().log().last_seq();
  HTAPICALL c = ConsultationAtDialTone(E001, a);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(Done(H().dial(c, Number(2))), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_RINGBACK, from, c));
  std::uint64_t dropped = H().log().last_seq();
  ASSERT_EQ(Done(H().drop(c)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_ONHOLD, dropped, a));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, dropped, c));
  EXPECT_EQ(Related(0, a), 0u);
}

// The held call of a transfer set up is not taken back while the
// consultation call is at dial tone: the PBX refuses the unhold, and the
// consultation dialled then rings out as its own call. Taken back, the
// telephone had two active calls, a talking one and one at dial tone, and
// the dialling and ringback that followed, which name no call, went to the
// talking call: the consultation call stayed at dial tone, a call the PBX no
// longer had, for good.
TEST_F(TransferE2E, NoHeldCallTakenBackBesideAConsultationAtDialTone) {
  Start();
  HTAPICALL a = TalkingInside().first;
  std::uint64_t from = H().log().last_seq();
  HTAPICALL c = ConsultationAtDialTone(E001, a);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_ONHOLDPENDTRANSFER, from, a));
  EXPECT_EQ(Done(H().unhold(a)), LINEERR_OPERATIONFAILED);
  std::uint64_t dialled = H().log().last_seq();
  ASSERT_EQ(Done(H().dial(c, Number(2))), 0);
  EXPECT_TRUE(WaitState(E001, LINECALLSTATE_RINGBACK, dialled, c));
  EXPECT_EQ(Other(E001, c), "E003");
  EXPECT_EQ(Entry(E001, a, [](VTSP_CALLTBLENTRY &e) { return e.dwCallStates; }),
            (DWORD)LINECALLSTATE_ONHOLDPENDTRANSFER);
  EXPECT_EQ(Other(E001, a), "E002");
}

// E001 calls E002 at its telephone (the PBX knows E001's call by no handle
// of the provider's), E002 answers and holds the call: E001, listening to it
// held, is in that call still, and a conference set up from it is refused.
// Set up from nothing at the PBX while the provider set it up from the call,
// its events made the call itself the conference's and left the conference
// call at dial tone with no party, beside the consultation: two calls at
// dial tone where the PBX had one.
TEST_F(TransferE2E, NoConferenceFromNothingForACallItsFarPartyHolds) {
  Start();
  std::uint64_t from = H().log().last_seq();
  ASSERT_TRUE(P().change_model_timed(
      [&](pbx::CallModel &m, const pbx::Config &c) { return m.call_from_telephone(c, "E001", Number(1)); }));
  HTAPICALL b = NewCall(E002, from);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(Done(H().answer(b)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONNECTED, from));
  HTAPICALL a = NewCall(E001, from);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(Done(H().hold(b)), 0);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_ONHOLD, from, b));
  HTAPICALL x = nullptr, c = nullptr;
  EXPECT_EQ(Done(H().setup_conference(a, E001, &x, &c)), LINEERR_OPERATIONFAILED);
  // The conference and consultation calls the set-up made end IDLE, for
  // TAPI's close; the call goes on talking to E002.
  auto state = [&](HTAPICALL h) { return Entry(E001, h, [](VTSP_CALLTBLENTRY &e) { return e.dwCallStates; }); };
  for (HTAPICALL h : {x, c}) {
    EXPECT_TRUE(WaitFor([&] { return state(h) == (DWORD)LINECALLSTATE_IDLE; })) << state(h);
    EXPECT_EQ(H().close_call(h), 0);
  }
  EXPECT_EQ(Entries(E001), 1);
  EXPECT_EQ(state(a), (DWORD)LINECALLSTATE_CONNECTED);
  EXPECT_EQ(Other(E001, a), "E002");
}

TEST_F(TransferE2E, BlindTransferAndItsRefusal) {
  Start();
  auto [a, b] = TalkingInside();
  std::uint64_t from = H().log().last_seq();
  LONG bt = H().blind_transfer(a, Number(2));
  ASSERT_EQ(Done(bt), 0);
  // The transferring party is released (told DISCONNECTED only); the new
  // party rings, offered by the far party.
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_DISCONNECTED, from, a));
  HTAPICALL e3 = NewCall(E003, from);
  ASSERT_NE(e3, nullptr);
  ASSERT_TRUE(WaitState(E003, LINECALLSTATE_OFFERING, from, e3));
  EXPECT_EQ(States(a, from), std::vector<DWORD>{LINECALLSTATE_DISCONNECTED});
  // The application drops it: the PBX, which released it already, tells the
  // port once more, and the call ends IDLE.
  std::uint64_t dropped = H().log().last_seq();
  ASSERT_EQ(Done(H().drop(a)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, dropped, a));
  EXPECT_EQ(States(a, from), (std::vector<DWORD>{LINECALLSTATE_DISCONNECTED, LINECALLSTATE_IDLE}));
  EXPECT_EQ(H().close_call(a), 0);
  EXPECT_EQ(Entries(0), 0);

  // Refused by the PBX with code 1: the address is blocked.
  auto [a2, b2] = TalkingInside(E004);
  P().script('R', 2, pbx::Reply::failure(1));
  std::uint64_t refused = H().log().last_seq();
  LONG bt2 = H().blind_transfer(a2, Number(2));
  EXPECT_EQ(Done(bt2), LINEERR_ADDRESSBLOCKED);
  EXPECT_EQ(States(a2, refused), std::vector<DWORD>{});
  EXPECT_EQ(Pending(0), 0);
  (void)b;
  (void)b2;
}

TEST_F(TransferE2E, ThreePartyConferenceFromACall) {
  Start();
  auto [a, b] = TalkingInside();
  std::uint64_t from = H().log().last_seq();
  HTAPICALL conf = nullptr, c = nullptr;
  LONG cf = H().setup_conference(a, E001, &conf, &c);
  ASSERT_EQ(Done(cf), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONFERENCED, from, a));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_ONHOLDPENDCONF, from, conf));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_DIALTONE, from, c));
  ASSERT_TRUE(WaitFor([&] { return Pending(0) == 0; }));
  EXPECT_EQ(Completions(cf), 1u);

  // The third party is rung and joins.
  std::uint64_t dialled = H().log().last_seq();
  ASSERT_EQ(Done(H().dial(c, Number(2))), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_RINGBACK, dialled, c));
  std::uint64_t added = H().log().last_seq();
  LONG ac = H().add_to_conference(conf, c);
  ASSERT_EQ(Done(ac), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONFERENCED, added, c));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONNECTED, added, conf));
  auto joined = H().wait_for(host::call_state(E001, LINECALLSTATE_CONFERENCED, c), WAIT, added);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ((HTAPICALL)joined->param2, conf);

  // A fourth: prepare, dial, add.
  std::uint64_t prep = H().log().last_seq();
  HTAPICALL d = nullptr;
  ASSERT_EQ(Done(H().prepare_add_to_conference(conf, &d)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_ONHOLDPENDCONF, prep, conf));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_DIALTONE, prep, d));
  ASSERT_EQ(Done(H().dial(d, Number(3))), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_RINGBACK, prep, d));
  ASSERT_EQ(Done(H().add_to_conference(conf, d)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONFERENCED, prep, d));

  // One leaves.
  std::uint64_t removed = H().log().last_seq();
  ASSERT_EQ(Done(H().remove_from_conference(d)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_DISCONNECTED, removed, d));

  // The PBX releases the conference port.
  ASSERT_GT(P().send_frame(pbx::conference_released("C001")), 0);
  // The receive thread alone keeps the conference port's state, with no
  // lock: a frame sent after the release and heard by TAPI shows the
  // release was taken, and orders this thread's read after its write.
  std::uint64_t released = H().log().last_seq();
  ASSERT_GT(P().send_frame(pbx::message_waiting("E001", 1)), 0);
  ASSERT_TRUE(WaitHeard(E001, LINE_LINEDEVSTATE, released).has_value());
  EXPECT_EQ(G_tsp_conftblp[0].conf_state, 0u);
  EXPECT_EQ(Pending(0), 0);
  (void)b;
}

TEST_F(TransferE2E, ConferenceFromNothingAndFromACompleteTransfer) {
  Start();
  std::uint64_t from = H().log().last_seq();
  HTAPICALL conf = nullptr, c = nullptr;
  LONG cf = H().setup_conference(nullptr, E001, &conf, &c);
  ASSERT_EQ(Done(cf), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_ONHOLDPENDCONF, from, conf));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_DIALTONE, from, c));
  EXPECT_EQ(Completions(cf), 1u);
  ASSERT_TRUE(WaitFor([&] { return TableLocked(VTSP_LOCK_CONFTBL, [&] { return G_tsp_conftblp[0].conf_state == VTSP_CONNECTED; }); }));

  // On E002: a consultation call joined in conference mode.
  HTAPICALL a = nullptr;
  std::uint64_t two = H().log().last_seq();
  ASSERT_EQ(Done(H().make_call(E002, Number(2), &a)), 0);
  HTAPICALL b = NewCall(E003, two);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(Done(H().answer(b)), 0);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_CONNECTED, two, a));
  HTAPICALL c2 = nullptr;
  ASSERT_EQ(Done(H().setup_transfer(a, &c2)), 0);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_DIALTONE, two, c2));
  ASSERT_EQ(Done(H().dial(c2, Number(3))), 0);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_RINGBACK, two, c2));
  std::uint64_t cn = H().log().last_seq();
  HTAPICALL conf2 = nullptr;
  LONG req = H().complete_transfer(a, c2, LINETRANSFERMODE_CONFERENCE, &conf2);
  ASSERT_EQ(Done(req), 0);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_CONFERENCED, cn, a));
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_CONFERENCED, cn, c2));
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_CONNECTED, cn, conf2));
  ASSERT_TRUE(WaitFor([&] { return Pending(1) == 0; }));
  EXPECT_EQ(Completions(req), 1u);
}

// The called party joins its caller and a third in a conference (complete
// transfer in conference mode) and drops it: every call of the conference
// on its line ends with it, so its next conference starts clean, the
// conference call waiting for its party and not left at dial tone.
TEST_F(TransferE2E, ADroppedConferenceEndsItsPartiesAndTheNextStartsClean) {
  Start();
  auto [caller, a] = TalkingInside(E002, E001);
  std::uint64_t from = H().log().last_seq();
  HTAPICALL third = nullptr;
  HTAPICALL c = ConsultationAnswered(E002, a, E003, &third);
  ASSERT_FALSE(HasFailure());
  HTAPICALL conf = nullptr;
  ASSERT_EQ(Done(H().complete_transfer(a, c, LINETRANSFERMODE_CONFERENCE, &conf)), 0);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_CONNECTED, from, conf));

  std::uint64_t dropped = H().log().last_seq();
  ASSERT_EQ(Done(H().drop(conf)), 0);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_IDLE, dropped, conf));
  for (HTAPICALL party : {a, c}) EXPECT_TRUE(WaitState(E002, LINECALLSTATE_IDLE, dropped, party));
  EXPECT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, dropped, caller));
  EXPECT_TRUE(WaitState(E003, LINECALLSTATE_IDLE, dropped, third));

  auto [caller2, a2] = TalkingInside(E002, E001);
  std::uint64_t again = H().log().last_seq();
  HTAPICALL conf2 = nullptr, c2 = nullptr;
  ASSERT_EQ(Done(H().setup_conference(a2, E002, &conf2, &c2)), 0);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_DIALTONE, again, c2));
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_CONFERENCED, again, a2));
  ASSERT_TRUE(WaitFor([&] { return Pending(1) == 0; }));
  const std::vector<DWORD> states = States(conf2, again);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), static_cast<DWORD>(LINECALLSTATE_ONHOLDPENDCONF)) << "the conference call stays at dial tone";
  (void)caller2;
}

TEST_F(TransferE2E, CallBackOnBusyFiresAndFreesItsId) {
  Start();
  auto [x, y] = TalkingInside(E003);  // E003 is busy with E001
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a = nullptr;
  ASSERT_EQ(Done(H().make_call(E002, Number(2), &a)), 0);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_BUSY, from, a));
  DWORD id = 0;
  LONG cc = H().complete_call(a, LINECALLCOMPLMODE_CALLBACK, &id);
  ASSERT_EQ(Done(cc), 0);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(G_tsp_cmptblp[0].dwCompletionID, 1u);
  EXPECT_EQ(G_tsp_exttblp[1].cmp_reqid, 1u);
  ASSERT_EQ(Done(H().drop(a)), 0);

  // E003 hangs up: the call-back comes; the completion ends and its ID is
  // free again.
  std::uint64_t fired = H().log().last_seq();
  ASSERT_EQ(Done(H().drop(x)), 0);
  HTAPICALL back = NewCall(E002, fired);
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(WaitFor([&] { return TableLocked(VTSP_LOCK_COMPTBL, [&] { return G_tsp_cmptblp[0].dwCompletionID == 0; }); }));
  EXPECT_EQ(G_tsp_exttblp[1].cmp_reqid, 0u);
  // The call-back's ringback named the completion it fulfils: the
  // application finds ID 1 in the call's information, with the reason.
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_RINGBACK, fired, back));
  host::TapiBuffer info(4096);
  ASSERT_EQ(H().call_info(back, info), 0);
  const LINECALLINFO *ci = info.as<LINECALLINFO>();
  EXPECT_EQ(ci->dwReason, (DWORD)LINECALLREASON_CALLCOMPLETION);
  EXPECT_EQ(ci->dwCompletionID, 1u);
  ASSERT_EQ(Done(H().drop(back)), 0);

  // Camp-on, message, intrusion; a second camp-on is refused.
  std::uint64_t more = H().log().last_seq();
  HTAPICALL a2 = nullptr;
  auto [x2, y2] = TalkingInside(E003);
  ASSERT_EQ(Done(H().make_call(E002, Number(2), &a2)), 0);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_BUSY, more, a2));
  DWORD camp = 0, msg = 0, intr = 0, again = 0;
  ASSERT_EQ(Done(H().complete_call(a2, LINECALLCOMPLMODE_CAMPON, &camp)), 0);
  EXPECT_EQ(camp, 1u);
  EXPECT_EQ(H().complete_call(a2, LINECALLCOMPLMODE_CAMPON, &again), LINEERR_COMPLETIONOVERRUN);
  ASSERT_EQ(Done(H().complete_call(a2, LINECALLCOMPLMODE_MESSAGE, &msg)), 0);
  EXPECT_EQ(msg, 2u);
  ASSERT_EQ(Done(H().complete_call(a2, LINECALLCOMPLMODE_INTRUDE, &intr)), 0);
  EXPECT_EQ(intr, 99999u);

  // Cancel the camp-on: the answer completes, the event frees the entry.
  LONG uc = H().uncomplete_call(E002, camp);
  ASSERT_EQ(Done(uc), 0);
  ASSERT_TRUE(WaitFor([&] { return TableLocked(VTSP_LOCK_COMPTBL, [&] { return G_tsp_cmptblp[0].dwCompletionID == 0; }); }));
  EXPECT_EQ(G_tsp_exttblp[1].cmp_reqid, 0u);
  EXPECT_EQ(Completions(uc), 1u);
  ASSERT_TRUE(WaitFor([&] { return Pending(1) == 0; }));
  (void)y;
  (void)y2;
}

// The PBX reports before it answers: the setup transfer's dial tone comes
// before its answer, the setup conference's "ST" completes the request before
// the "CF" answer, and a "CN" answer behind its events: one completion each,
// counts back to 0.
TEST_F(TransferE2E, EventsBeforeTheAnswersCompleteEachRequestOnce) {
  pbx::CallModelOptions o;
  o.events_before_answer = true;
  Start(o);
  auto [a, b] = TalkingInside();
  std::uint64_t from = H().log().last_seq();
  HTAPICALL c = nullptr;
  LONG st = H().setup_transfer(a, &c);
  ASSERT_EQ(Done(st), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_DIALTONE, from, c));
  ASSERT_TRUE(WaitFor([&] { return Pending(0) == 0; }));
  EXPECT_EQ(Completions(st), 1u);
  ASSERT_EQ(Done(H().drop(c)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_ONHOLD, from, a));
  std::uint64_t gone = H().log().last_seq();
  ASSERT_EQ(Done(H().drop(a)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, gone, a));

  auto [a2, b2] = TalkingInside(E003);
  std::uint64_t conf = H().log().last_seq();
  HTAPICALL x = nullptr, n = nullptr;
  LONG cf = H().setup_conference(a2, E001, &x, &n);
  ASSERT_EQ(Done(cf), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_DIALTONE, conf, n));
  ASSERT_TRUE(WaitFor([&] { return Pending(0) == 0; }));
  EXPECT_EQ(Completions(cf), 1u);
  (void)b;
  (void)b2;
}

// Two setup requests of one kind sent back to back on two lines, the PBX
// reporting each before its answer ("ST" first: for a setup conference it
// completes the request before the answer does): each request completes
// once, both counts drop to 0, and no call is left as a bare request.
TEST_F(TransferE2E, TwoSetupsBackToBackEachCompleteOnce) {
  for (bool conference : {false, true}) {
    SCOPED_TRACE(conference ? "setup conference" : "setup transfer");
    pbx::CallModelOptions o;
    o.events_before_answer = true;
    Start(o);
    HTAPICALL a1 = TalkingInside(E002, E001).first;
    HTAPICALL a3 = TalkingInside(E004, E003).first;
    std::uint64_t from = H().log().last_seq();
    HTAPICALL x1 = nullptr, x3 = nullptr, c1 = nullptr, c3 = nullptr;
    LONG r1 = conference ? H().setup_conference(a1, E001, &x1, &c1) : H().setup_transfer(a1, &c1);
    LONG r3 = conference ? H().setup_conference(a3, E003, &x3, &c3) : H().setup_transfer(a3, &c3);
    ASSERT_EQ(Done(r1), 0);
    ASSERT_EQ(Done(r3), 0);
    const DWORD held = conference ? LINECALLSTATE_CONFERENCED : LINECALLSTATE_ONHOLDPENDTRANSFER;
    for (auto [id, a, c] : {std::tuple{E001, a1, c1}, std::tuple{E003, a3, c3}}) {
      ASSERT_TRUE(WaitState(id, held, from, a)) << id;
      ASSERT_TRUE(WaitState(id, LINECALLSTATE_DIALTONE, from, c)) << id;
    }
    if (conference) {
      ASSERT_TRUE(WaitState(E001, LINECALLSTATE_ONHOLDPENDCONF, from, x1));
      ASSERT_TRUE(WaitState(E003, LINECALLSTATE_ONHOLDPENDCONF, from, x3));
    }
    ASSERT_TRUE(WaitFor([&] { return Pending(0) == 0 && Pending(2) == 0; })) << Pending(0) << " " << Pending(2);
    EXPECT_EQ(Completions(r1), 1u);
    EXPECT_EQ(Completions(r3), 1u);
    for (DWORD id : {E001, E003}) {
      EXPECT_EQ(Entries(id), conference ? 3 : 2) << id;
      LineRow l = Line(id);
      Locked(l.port, [&] {
        for (VTSP_CALLTBL *p = l.call->calltblp; p != nullptr; p = p->next.addr)
          for (auto &e : p->entry)
            if (e.hdCall != 0) {
              EXPECT_LT(e.dwCallStates, (DWORD)DRBTSP_CONF) << id;
            }
        return 0;
      });
    }
    Finish();
  }
}

// A "UC" for a camp-on reaches the provider before the "CC" answer, or right
// behind it; or the application cancels while the answer is on its way.
// Nothing stalls (the receive side takes "COMPTBL" before "LINE", as the
// requests do), each request completes once, and the entry ends free: the
// next completion takes ID 1 again.
TEST_F(TransferE2E, UncompleteRacingTheCompleteAnswer) {
  Start();
  auto [x, y] = TalkingInside(E003);  // E003 is busy with E001
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a = nullptr;
  ASSERT_EQ(Done(H().make_call(E002, Number(2), &a)), 0);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_BUSY, from, a));
  auto entry_free = [] {
    return TableLocked(VTSP_LOCK_COMPTBL, [] { return G_tsp_cmptblp[0].dwCompletionID == 0; });
  };
  enum class Race { EventBeforeAnswer, EventBehindAnswer, CancelAtOnce };
  for (Race race : {Race::EventBeforeAnswer, Race::EventBehindAnswer, Race::CancelAtOnce}) {
    SCOPED_TRACE((int)race);
    if (race != Race::CancelAtOnce) {
      // Index 0: before the answer; 1: right behind it.
      std::size_t at = race == Race::EventBeforeAnswer ? 0 : 1;
      P().script('R', 3, pbx::Reply::with_insert(at, pbx::uncomplete_call("E002", 0, "E003", '1')).times(1));
    }
    DWORD id = 0;
    LONG cc = H().complete_call(a, LINECALLCOMPLMODE_CAMPON, &id);
    ASSERT_GT(cc, 0);
    EXPECT_EQ(id, 1u);
    LONG uc = 0;
    if (race == Race::CancelAtOnce) {
      // While its request waits, the entry cannot be cancelled; once the
      // answer is in, it can: either is right here.
      uc = H().uncomplete_call(E002, id);
      EXPECT_TRUE(uc > 0 || uc == LINEERR_OPERATIONFAILED) << uc;
    }
    EXPECT_EQ(Done(cc), 0);
    if (uc == LINEERR_OPERATIONFAILED) uc = H().uncomplete_call(E002, id);
    if (uc != 0) {
      EXPECT_EQ(Done(uc), 0);
    }
    ASSERT_TRUE(WaitFor(entry_free));
    ASSERT_TRUE(WaitFor([&] { return Pending(1) == 0; }));
    EXPECT_EQ(Locked("E002", [] { return G_tsp_exttblp[1].cmp_reqid; }), 0u);
    EXPECT_EQ(Completions(cc), 1u);
    if (uc != 0) {
      EXPECT_EQ(Completions(uc), 1u);
    }
  }
  // The entry is free for the next completion.
  DWORD again = 0;
  ASSERT_EQ(Done(H().complete_call(a, LINECALLCOMPLMODE_CAMPON, &again)), 0);
  EXPECT_EQ(again, 1u);
  (void)y;
}

// Complete and uncomplete requests fill and free the completion table while
// another of TAPI's threads asks the line status, which counts the
// extension's completions from the same table: the race detector fails the
// test when the count reads an entry being written. Every request still
// completes once.
TEST_F(TransferE2E, CompletionTableReadBesideCompleteRequests) {
  Start();
  auto [x, y] = TalkingInside(E003);  // E003 is busy with E001
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a = nullptr;
  ASSERT_EQ(Done(H().make_call(E002, Number(2), &a)), 0);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_BUSY, from, a));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  struct Join {
    std::atomic<bool> &stop;
    std::vector<std::thread> &threads;
    ~Join() {
      stop = true;
      for (std::thread &t : threads) t.join();
    }
  } join{stop, readers};
  readers.emplace_back([&] {
    while (!stop) {
      host::TapiBuffer b;
      H().line_dev_status(E002, b);
      H().line_dev_status(E004, b);
    }
  });
  for (int i = 0; i < 10; i++) {
    DWORD id = 0;
    LONG cc = H().complete_call(a, LINECALLCOMPLMODE_CAMPON, &id);
    ASSERT_EQ(Done(cc), 0) << i;
    EXPECT_EQ(Completions(cc), 1u) << i;
    LONG uc = H().uncomplete_call(E002, id);
    ASSERT_EQ(Done(uc), 0) << i;
    ASSERT_TRUE(WaitFor([] {
      return TableLocked(VTSP_LOCK_COMPTBL, [] { return G_tsp_cmptblp[0].dwCompletionID == 0; });
    })) << i;
  }
  (void)x;
  (void)y;
}

// The link is lost in the middle of a conference: each of E001's calls ends
// IDLE once; after the rebuild a transfer and a conference work again.
TEST_F(TransferE2E, LinkLossMidConferenceThenTransferAndConferenceAgain) {
  Start({}, 1);
  auto [a, b] = TalkingInside();
  std::uint64_t from = H().log().last_seq();
  HTAPICALL x = nullptr, n = nullptr;
  ASSERT_EQ(Done(H().setup_conference(a, E001, &x, &n)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_DIALTONE, from, n));
  ASSERT_EQ(Done(H().dial(n, Number(2))), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_RINGBACK, from, n));
  ASSERT_EQ(Done(H().add_to_conference(x, n)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONNECTED, from, x));

  std::uint64_t mark = H().log().last_seq();
  ASSERT_TRUE(P().refuse_connections());
  P().drop_connections();
  auto oos = H().wait_for(
      [](const host::Event &e) {
        return e.msg == LINE_LINEDEVSTATE && e.param1 == LINEDEVSTATE_OUTOFSERVICE && e.htLine == host::line_handle(0);
      },
      30000, mark);
  ASSERT_TRUE(oos.has_value());
  for (HTAPICALL c : {a, x, n}) ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, mark, c));
  P().disable_call_model();
  pbx::CallModelOptions o;
  o.caller_progress = true;
  P().enable_call_model(o);
  ASSERT_TRUE(P().accept_connections());
  HTAPICALL t = nullptr, bb = nullptr;
  std::uint64_t f2 = 0;
  ASSERT_TRUE(WaitFor([&] {
    f2 = H().log().last_seq();
    LONG mc = H().make_call(E001, Number(1), &t);
    if (mc < 0) return false;
    auto r = H().wait_completion((DRV_REQUESTID)mc, WAIT);
    bb = r && *r == 0 ? NewCall(E002, f2) : nullptr;
    return bb != nullptr;
  }, 120000));
  // In service again: a transfer is set up, and a conference.
  ASSERT_EQ(Done(H().answer(bb)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONNECTED, f2, t));
  HTAPICALL c2 = nullptr;
  ASSERT_EQ(Done(H().setup_transfer(t, &c2)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_ONHOLDPENDTRANSFER, f2, t));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_DIALTONE, f2, c2));
  HTAPICALL x2 = nullptr, n2 = nullptr;
  ASSERT_EQ(Done(H().setup_conference(nullptr, E003, &x2, &n2)), 0);
  ASSERT_TRUE(WaitState(E003, LINECALLSTATE_DIALTONE, f2, n2));
  // Each of the lost calls went IDLE once.
  for (HTAPICALL c : {a, x, n}) {
    auto st = States(c, mark);
    EXPECT_EQ(std::count(st.begin(), st.end(), (DWORD)LINECALLSTATE_IDLE), 1) << c;
  }
  (void)b;
}

// A setup transfer the PBX accepts puts the call aside whatever the sets
// are: on key telephones too (the PBX names neither a key the call shows
// nor a far end), the call waits ONHOLDPENDTRANSFER while the consultation
// call hears dial tone, and TAPI hears so.
TEST_F(TransferE2E, SetupTransferHoldsTheCallOnEveryKindOfSet) {
  struct Case {
    const char *what;
    DWORD teltype;
  } cases[] = {
      {"telephones of the default kind", 1},
      {"key telephones", 2},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    settings.dword_values["TelType"] = k.teltype;
    ASSERT_NO_FATAL_FAILURE(Start());
    HTAPICALL a = TalkingInside().first;
    std::uint64_t from = H().log().last_seq();
    HTAPICALL c = nullptr;
    ASSERT_EQ(Done(H().setup_transfer(a, &c)), 0);
    EXPECT_TRUE(WaitState(E001, LINECALLSTATE_DIALTONE, from, c));
    EXPECT_TRUE(WaitState(E001, LINECALLSTATE_ONHOLDPENDTRANSFER, from, a));
    EXPECT_EQ(Entry(E001, a, [](VTSP_CALLTBLENTRY &e) { return e.dwCallStates; }),
              (DWORD)LINECALLSTATE_ONHOLDPENDTRANSFER);
  }
}

// A transfer completed in conference mode onto a consultation that met
// busy joins nobody: the PBX refuses it, TAPI hears the failure and the
// conference call it made is freed. Answered as done with no event, that
// call stayed marked as waiting for the PBX, and the next conference
// set-up's first dial tone went to it: the talking call was told it joined
// the leftover, not the new conference call.
TEST_F(TransferE2E, AConferenceCompletionOntoABusyConsultationIsRefusedAndLeavesNothing) {
  Start();
  HTAPICALL c3 = nullptr, c4 = nullptr;
  Connect(E003, E004, &c3, &c4);  // E003 is busy
  HTAPICALL a = TalkingInside().first;
  HTAPICALL c = ConsultationAtDialTone(E001, a);
  std::uint64_t dialled = H().log().last_seq();
  ASSERT_EQ(Done(H().dial(c, Number(2))), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_BUSY, dialled, c));
  HTAPICALL conf = nullptr;
  const LONG cn = Done(H().complete_transfer(a, c, LINETRANSFERMODE_CONFERENCE, &conf));
  EXPECT_NE(cn, 0) << "complete transfer in conference mode";
  auto marked = [&] {
    return Locked(Line(E001).port, [&] {
      int n = 0;
      for (VTSP_CALLTBL *p = Line(E001).call->calltblp; p != nullptr; p = p->next.addr)
        for (auto &e : p->entry) n += e.hdCall != 0 && e.dwCallStates == DRBTSP_CONF;
      return n;
    });
  };
  EXPECT_EQ(marked(), 0);
  // The consultation let go, the held call taken back, a conference set up
  // from it: the call joins the conference call TAPI was given.
  ASSERT_EQ(Done(H().drop(c)), 0);
  std::uint64_t back = H().log().last_seq();
  ASSERT_EQ(Done(H().unhold(a)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONNECTED, back, a));
  ASSERT_NO_FATAL_FAILURE(SetupConferenceJoins(a));
}

}  // namespace

namespace {

// E001 holds E002, then E003, and talks to E004: a conference completed
// from E003's call joins E003, the call it names. The PBX joined E002, its
// first held call, in its place: the line found no conference call by
// E002's, and the one TAPI was given stayed marked as waiting for the PBX,
// where the next set-up's first dial tone would go.
TEST_F(TransferE2E, AConferenceCompletionJoinsTheHeldCallItNames) {
  Start();
  HTAPICALL a = TalkingInside(E002).first;
  std::uint64_t from = H().log().last_seq();
  ASSERT_EQ(Done(H().hold(a)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_ONHOLD, from, a));
  HTAPICALL c = TalkingInside(E003).first;
  from = H().log().last_seq();
  ASSERT_EQ(Done(H().hold(c)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_ONHOLD, from, c));
  HTAPICALL d = TalkingInside(E004).first;
  from = H().log().last_seq();
  HTAPICALL conf = nullptr;
  ASSERT_EQ(Done(H().complete_transfer(c, d, LINETRANSFERMODE_CONFERENCE, &conf)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONNECTED, from, conf));
  EXPECT_TRUE(WaitState(E001, LINECALLSTATE_CONFERENCED, from, c));
  EXPECT_TRUE(WaitState(E001, LINECALLSTATE_CONFERENCED, from, d));
  EXPECT_EQ(States(a, from), std::vector<DWORD>{}) << "E002's call stays held";
  EXPECT_EQ(Entry(E001, conf, [](VTSP_CALLTBLENTRY &e) { return e.dwCallStates; }), (DWORD)LINECALLSTATE_CONNECTED);
}

}  // namespace

namespace {

// TAPI closes the call a conference set-up was made on while the set-up's
// record still waits behind a slow answer: the set-up fails, its record is
// dropped unsent, and the conference and consultation calls it made end
// with it. Left marked as waiting for the PBX, the conference call took the
// next set-up's first dial tone, and then, at dial tone ahead of that
// set-up's own consultation call, the dialling and busy of its number,
// which name no call (cap-keys seed 1).
TEST_F(TransferE2E, ASetupFailedByTheCloseOfItsCallLeavesNoCallWaiting) {
  Start();
  HTAPICALL a = TalkingInside(E002).first;
  // A request of another line is answered late: the set-up waits behind it.
  P().script('R', 8, pbx::Reply::success().after(std::chrono::milliseconds(800)).times(1));
  const LONG slow = H().forward(E004, LINEFORWARDMODE_BUSY, "301", 0);
  ASSERT_GT(slow, 0);
  HTAPICALL conf = nullptr, consult = nullptr;
  const LONG cf = H().setup_conference(a, E001, &conf, &consult);
  ASSERT_GT(cf, 0);
  EXPECT_EQ(H().close_call(a), 0);
  EXPECT_EQ(H().wait_completion((DRV_REQUESTID)slow, WAIT).value_or(1), 0);
  EXPECT_EQ(Done(cf), LINEERR_OPERATIONFAILED);
  // A request behind the dropped record has been answered: it was read.
  EXPECT_EQ(Done(H().forward(E004, LINEFORWARDMODE_BUSY, "302", 0)), 0);
  EXPECT_EQ(Waiting(E001), 0);
  ASSERT_NO_FATAL_FAILURE(NextSetupTakesItsOwnCalls());
}

// A set-up whose call TAPI closed before the PBX's last word on it: TAPI
// had its failure from the close, and the calls the set-up made end with
// it, whether the PBX then refuses the set-up, says nothing until the
// time-out, or had ended the call already (its far party hung up while the
// set-up waited).
// Left waiting for the PBX, they took the next set-up's dial tone as the
// calls of a set-up dropped unsent did; and a conference call taken so,
// at dial tone ahead of that set-up's own consultation call, took the
// dialling and busy of the number the consultation dialled, which name no
// call, and left the consultation at dial tone for good.
enum class SetupEnd { Refused, TimedOut };
struct ClosedSetup {
  const char *name;
  int code;       // the set-up's request
  int made;       // the calls it made
  bool far_end;   // the call's far party hangs up before TAPI closes it
  SetupEnd end;   // the PBX's last word on the set-up
};

class ClosedSetupE2E : public TransferE2E, public ::testing::WithParamInterface<ClosedSetup> {};

TEST_P(ClosedSetupE2E, LeavesNoCallWaiting) {
  const ClosedSetup &k = GetParam();
  Start();
  HTAPICALL a = TalkingInside(E002).first;
  // The PBX answers the set-up only once its call is closed, if at all.
  P().script('R', k.code, pbx::Reply::silent().times(1));
  const std::uint64_t sent = P().next_seq();
  HTAPICALL conf = nullptr, consult = nullptr;
  const LONG req = k.made == 2 ? H().setup_conference(a, E001, &conf, &consult) : H().setup_transfer(a, &consult);
  ASSERT_GT(req, 0);
  auto q = P().wait_for(pbx::is_query('R', k.code), std::chrono::milliseconds(WAIT), sent);
  ASSERT_TRUE(q.has_value());
  if (k.far_end) {
    const std::uint64_t from = H().log().last_seq();
    ASSERT_TRUE(P().change_model([&](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("E002"); }));
    ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, from, a));
  }
  EXPECT_EQ(H().close_call(a), 0);
  EXPECT_EQ(Done(req), LINEERR_OPERATIONFAILED);
  if (k.end == SetupEnd::Refused) {
    ASSERT_GT(P().send_frame(pbx::result_payload(q->payload, 1, 0)), 0);
  }
  // Refused: a request behind the set-up goes out once its answer has been
  // dealt with. Timed out: the made calls end with the time-out.
  EXPECT_EQ(Done(H().forward(E004, LINEFORWARDMODE_BUSY, "302", 0)), 0);
  EXPECT_TRUE(WaitFor([&] { return Waiting(E001) == 0; })) << Waiting(E001);
  if (k.far_end) {
    HTAPICALL b = TalkingInside(E003).first;
    ASSERT_NO_FATAL_FAILURE(SetupConferenceJoins(b));
  } else {
    ASSERT_NO_FATAL_FAILURE(NextSetupTakesItsOwnCalls(k.made));
  }
}

INSTANTIATE_TEST_SUITE_P(
    TransferE2E, ClosedSetupE2E,
    ::testing::Values(ClosedSetup{"ConferenceRefused", 18, 2, false, SetupEnd::Refused},
                      ClosedSetup{"TransferRefused", 19, 1, false, SetupEnd::Refused},
                      ClosedSetup{"ConferenceTimedOut", 18, 2, false, SetupEnd::TimedOut},
                      ClosedSetup{"ConferenceOfACallEndedAtThePbxRefused", 18, 2, true, SetupEnd::Refused},
                      ClosedSetup{"TransferOfACallEndedAtThePbxTimedOut", 19, 1, true, SetupEnd::TimedOut}),
    [](const ::testing::TestParamInfo<ClosedSetup> &i) { return std::string(i.param.name); });


// A set-up whose call TAPI closed while the PBX had it, which the PBX then
// carries out after all. TAPI had the set-up's failure from the close and
// let the conference and consultation calls it was given go with it: the
// PBX's events of the set-up reach no call of TAPI's, and the calls they
// made at the port end when its party hangs up, as any call TAPI let go
// (ci soak, seed 3).
TEST_F(TransferE2E, ASetupCarriedOutAfterItsCallClosedReachesNoCallOfTapi) {
  Start();
  HTAPICALL a = TalkingInside(E002).first;
  P().script('R', 18, pbx::Reply::silent().times(1));
  const std::uint64_t sent = P().next_seq();
  HTAPICALL conf = nullptr, consult = nullptr;
  const LONG req = H().setup_conference(a, E001, &conf, &consult);
  ASSERT_GT(req, 0);
  auto q = P().wait_for(pbx::is_query('R', 18), std::chrono::milliseconds(WAIT), sent);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(H().close_call(a), 0);
  EXPECT_EQ(Done(req), LINEERR_OPERATIONFAILED);
  const std::uint64_t failed = H().log().last_seq();
  // Its events, then its answer, as the PBX sends them.
  ASSERT_TRUE(
      P().change_model_timed([&](pbx::CallModel &m, const pbx::Config &c) { return m.on_request(c, q->payload); }));
  ASSERT_GT(P().send_frame(pbx::result_payload(q->payload, 0, 0)), 0);
  // A request behind the set-up is answered once the set-up's answer was read.
  EXPECT_EQ(Done(H().forward(E004, LINEFORWARDMODE_BUSY, "302", 0)), 0);
  // Every party hangs up; TAPI closes what it holds (a call the PBX's set-up
  // showed it as new among them).
  for (int k = 0; k < 10 && (!P().model_calls().empty() || !P().model_conferences().empty()); k++)
    for (const char *port : {"E001", "E002"})
      P().change_model([&](pbx::CallModel &m, const pbx::Config &) { return m.hang_up(port); });
  EXPECT_TRUE(P().model_calls().empty() && P().model_conferences().empty());
  EXPECT_TRUE(WaitFor([&] {
    for (const host::CallRecord &c : H().calls())
      if (c.device_id == E001 && c.htCall != conf && c.htCall != consult && c.state != LINECALLSTATE_IDLE) return false;
    return true;
  }));
  for (const host::Event &e : H().log().snapshot(failed)) {
    EXPECT_FALSE(e.kind == host::EventKind::LineEvent && (e.htCall == conf || e.htCall == consult))
        << "message " << e.msg << " of a call TAPI had the failure of";
  }
  for (const host::CallRecord &c : H().calls()) {
    if (c.device_id == E001) {
      EXPECT_EQ(H().close_call(c.htCall), 0);
    }
  }
  EXPECT_TRUE(WaitFor([&] { return Entries(E001) == 0; })) << Entries(E001);
  HTAPICALL b = TalkingInside(E003).first;
  ASSERT_NO_FATAL_FAILURE(SetupConferenceJoins(b));
}

}  // namespace
