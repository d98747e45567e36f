// Park, pickup, forwarding, user-user information, line information events,
// digits and tones and the request time-out end to end: the TAPI host loads
// the provider, the provider loads the driver, the driver talks to the PBX
// stand-in. Requests are checked as the PBX receives them and by their
// completion; the PBX's events by what TAPI hears and what the tables hold.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pbx/answers.h"
#include "pbx/call_model.h"
#include "pbx/feature_events.h"
#include "pbx/line_info_events.h"
#include "vtsp_calltbl.h"
#include "vtsp_defs.h"
#include "vtsp_lock.h"
#include "vtsp_tables.h"
#include "features_e2e_fixture.h"

namespace {

const DWORD E001 = 0, E002 = 1, E003 = 2;
const int WAIT = tsp_e2e::kWait;

template <typename F> bool WaitFor(F cond, int ms = WAIT) { return tsp_e2e::WaitFor(cond, ms); }

using tsp_e2e::Locked;

using features_e2e::Config;

class LineFeaturesE2E : public features_e2e::FeaturesE2E {
 protected:
  LineFeaturesE2E() { lines = {E001, E002}; }
  void SetUp() override { Start(); }

  std::optional<host::Event> Heard(DWORD id, DWORD msg, std::uint64_t after) { return WaitHeard(id, msg, after); }
  static pbx::Bytes Params(const pbx::Received &r) { return pbx::Bytes(r.payload.begin() + 8, r.payload.end()); }
};

TEST_F(LineFeaturesE2E, ParkDirectedAndNonDirectedPickupAndUnpark) {
  Connect();
  // Directed: the two digits as the slot number.
  std::uint64_t pf = P().next_seq();
  ASSERT_EQ(Done(H().call(&host::Entries::TSPI_linePark, (DRV_REQUESTID)0x501, Hd(a), (DWORD)LINEPARKMODE_DIRECTED,
                          (LPCWSTR)u"07", (LPVARSTRING) nullptr)),
            0);
  EXPECT_EQ(Params(Request('R', 11, pf)), (pbx::Bytes{1, 7}));
  EXPECT_EQ(Pending(E001), 0);

  // Non-directed: the PBX picks the slot and the answer carries it into
  // TAPI's buffer.
  P().script('R', 11, pbx::Reply::silent().times(1));
  pf = P().next_seq();
  std::vector<BYTE> vs(64, 0);
  reinterpret_cast<VARSTRING *>(vs.data())->dwTotalSize = 30;
  LONG req = H().call(&host::Entries::TSPI_linePark, (DRV_REQUESTID)0x502, Hd(a), (DWORD)LINEPARKMODE_NONDIRECTED,
                      (LPCWSTR) nullptr, (LPVARSTRING)vs.data());
  ASSERT_EQ(req, 0x502);
  pbx::Received pr = Request('R', 11, pf);
  EXPECT_EQ(Params(pr), (pbx::Bytes{0}));
  pbx::Bytes ans = pbx::result_payload(pr.payload, 0, 0);
  ans.back() = 1;  // the slot number behind its length
  ans.push_back(12);
  ASSERT_GT(P().send_frame(ans), 0);
  ASSERT_EQ(Done(req), 0);
  const VARSTRING *v = reinterpret_cast<const VARSTRING *>(vs.data());
  EXPECT_EQ(v->dwUsedSize, 30u);
  const char16_t *text = reinterpret_cast<const char16_t *>(vs.data() + v->dwStringOffset);
  EXPECT_EQ(std::u16string(text), u"12");

  // Pickup by destination and by group, unpark: each makes a call entry
  // marked until the PBX's events come; the answer completes it.
  Open(E003);
  struct {
    int func;
    std::function<LONG(HDRVCALL *)> call;
    pbx::Bytes params;
    DWORD marker;
  } cases[] = {
      {12, [&](HDRVCALL *h) { return H().call(&host::Entries::TSPI_linePickup, (DRV_REQUESTID)0x511, H().line(E003)->hdLine, (DWORD)0,
                                              (HTAPICALL)0x3001, h, (LPCWSTR)u"204", (LPCWSTR) nullptr); },
       {3, '2', '0', '4', 0}, DRBTSP_PKUP},
      {12, [&](HDRVCALL *h) { return H().call(&host::Entries::TSPI_linePickup, (DRV_REQUESTID)0x512, H().line(E003)->hdLine, (DWORD)0,
                                              (HTAPICALL)0x3002, h, (LPCWSTR)u"", (LPCWSTR)u"04"); },
       {0, 1, 4}, DRBTSP_PKUP},
      {23, [&](HDRVCALL *h) { return H().call(&host::Entries::TSPI_lineUnpark, (DRV_REQUESTID)0x513, H().line(E003)->hdLine, (DWORD)0,
                                              (HTAPICALL)0x3003, h, (LPCWSTR)u"12"); },
       {12}, DRBTSP_UPARK},
  };
  for (auto &k : cases) {
    pf = P().next_seq();
    HDRVCALL hd = nullptr;
    P().script('R', k.func, pbx::Reply::silent().times(1));
    LONG r = k.call(&hd);
    ASSERT_GT(r, 0);
    pbx::Received q = Request('R', k.func, pf);
    pbx::Bytes p = Params(q);
    p.pop_back();  // the call mode
    EXPECT_EQ(p, k.params);
    VTSP_CALLTBLENTRY *e = com_dtspCallEntry((VTSP_CALLHNDL)(ULONG_PTR)hd);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Locked("E003", [&] { return e->dwCallStates; }), k.marker);
    ASSERT_GT(P().send_frame(pbx::result_payload(q.payload, 0, 0)), 0);
    EXPECT_EQ(Done(r), 0);
    EXPECT_EQ(Pending(E003), 0);
  }
}

// The stand-in's model parks the call in the slot asked: the park group's
// lines hear of slot 7 at address 255+7 and read the parked party there;
// the parker's call leaves it; another extension of the group unparks it,
// the slot is freed naming the retriever and the retriever's call goes live.
class ParkGroupE2E : public LineFeaturesE2E {
 protected:
  ParkGroupE2E() {
    for (auto &x : config.extensions) x.park_group = 1;
  }
};

TEST_F(ParkGroupE2E, ParkedInASlotReadThereAndUnparkedByAnotherOfTheGroup) {
  Connect();
  Open(E003);
  // One park group: the PBX's slots are told to the first extension's line.
  ASSERT_EQ(H().select_ext_version(E001, 0x00030000), 0);
  auto slot_state = [&](DWORD state, std::uint64_t after) {
    return H().wait_for(
        [&, state](const host::Event &e) {
          return host::line_message(LINE_ADDRESSSTATE, E001)(e) && e.param1 == 255 + 7 &&
                 e.param2 == (DWORD_PTR)LINEADDRESSSTATE_DEVSPECIFIC && e.param3 == state;
        },
        WAIT, after);
  };
  std::uint64_t from = H().log().last_seq();
  ASSERT_EQ(Done(H().call(&host::Entries::TSPI_linePark, (DRV_REQUESTID)0x521, Hd(a), (DWORD)LINEPARKMODE_DIRECTED,
                          (LPCWSTR)u"07", (LPVARSTRING) nullptr)),
            0);
  ASSERT_TRUE(slot_state(0x10, from).has_value()) << "slot 7 taken, told to the group";
  ASSERT_TRUE(H().wait_for(host::call_state(E001, LINECALLSTATE_DISCONNECTED, a), WAIT, from).has_value())
      << "the parked call left the parker";
  host::TapiBuffer st(4096);
  ASSERT_EQ(H().address_status(E001, 255 + 7, st), 0);
  const LINEADDRESSSTATUS *as = st.as<LINEADDRESSSTATUS>();
  ASSERT_GE(as->dwDevSpecificSize, 29u);
  const BYTE *rec = reinterpret_cast<const BYTE *>(as) + as->dwDevSpecificOffset;
  EXPECT_EQ(rec[0], 1) << "group";
  EXPECT_EQ(rec[1], 7) << "slot";
  EXPECT_EQ(rec[2], 1) << "parked";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec + 12)), config.extensions[1].number) << "the parked party";
  // The parked party has no call of its own left to park: refused.
  EXPECT_EQ(Done(H().call(&host::Entries::TSPI_linePark, (DRV_REQUESTID)0x522, Hd(b), (DWORD)LINEPARKMODE_DIRECTED,
                          (LPCWSTR)u"07", (LPVARSTRING) nullptr)),
            LINEERR_OPERATIONFAILED);

  from = H().log().last_seq();
  HDRVCALL hd = nullptr;
  ASSERT_EQ(Done(H().call(&host::Entries::TSPI_lineUnpark, (DRV_REQUESTID)0x523, H().line(E003)->hdLine, (DWORD)0,
                          (HTAPICALL)0x3007, &hd, (LPCWSTR)u"07")),
            0);
  ASSERT_TRUE(slot_state(0x01, from).has_value()) << "freed with the retriever";
  ASSERT_EQ(H().address_status(E001, 255 + 7, st), 0);
  as = st.as<LINEADDRESSSTATUS>();
  ASSERT_GE(as->dwDevSpecificSize, 3u);
  EXPECT_EQ((reinterpret_cast<const BYTE *>(as) + as->dwDevSpecificOffset)[2], 0) << "free";
  EXPECT_TRUE(H().wait_for(host::call_state(E003, LINECALLSTATE_CONNECTED, (HTAPICALL)0x3007), WAIT, from).has_value())
      << "the retriever talks with the parked party";
  EXPECT_EQ(Pending(E003), 0);
  // At the PBX the retriever and the parked party share one call.
  auto calls = P().model_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].a, "E003");
  EXPECT_EQ(calls[0].b, "E002");
  EXPECT_EQ(calls[0].state, pbx::ModelCall::State::Connected);
}

// The call an unpark made is the one its connect names: it keeps the key
// the connect put it on (the answer names that key, not the slot), and the
// parked party's release on that key ends it.
// The stand-in's connect overtakes the unpark's answer, as a PBX's may.
class ParkGroupEventsFirstE2E : public ParkGroupE2E {
 protected:
  ParkGroupEventsFirstE2E() { model.events_before_answer = true; }
};

TEST_F(ParkGroupEventsFirstE2E, AnUnparkedCallKeepsItsConnectsKeyAndItsReleaseEndsIt) {
  Connect();
  Open(E003);
  ASSERT_EQ(Done(H().call(&host::Entries::TSPI_linePark, (DRV_REQUESTID)0x531, Hd(a), (DWORD)LINEPARKMODE_DIRECTED,
                          (LPCWSTR)u"07", (LPVARSTRING) nullptr)),
            0);
  std::uint64_t from = H().log().last_seq();
  const HTAPICALL c = (HTAPICALL)0x3107;
  HDRVCALL hd = nullptr;
  ASSERT_EQ(Done(H().call(&host::Entries::TSPI_lineUnpark, (DRV_REQUESTID)0x532, H().line(E003)->hdLine, (DWORD)0, c,
                          &hd, (LPCWSTR)u"07")),
            0);
  ASSERT_TRUE(H().wait_for(host::call_state(E003, LINECALLSTATE_CONNECTED, c), WAIT, from).has_value());
  EXPECT_EQ(Locked("E003", [&] { return std::string(Entry(hd)->key_no, 3); }), "000")
      << "the key the connect named, not the slot";
  from = H().log().last_seq();
  ASSERT_EQ(Done(H().drop(b)), 0);
  EXPECT_TRUE(H().wait_for(host::call_state(E003, LINECALLSTATE_IDLE, c), WAIT, from).has_value())
      << "the parked party's release ends the unparked call";
}

// A call-information change of one kind at a line after `after`.
std::optional<host::Event> CallInfoOf(host::Host &h, DWORD id, DWORD bit, std::uint64_t after) {
  return h.wait_for(
      [&](const host::Event &e) { return host::line_message(LINE_CALLINFO, id)(e) && (e.param1 & bit) != 0; }, WAIT,
      after);
}

// Non-directed: the model picks the first free slot and the answer carries
// it; the parked party is held by the PBX (no TAPI event: the far end holds)
// and, hanging up while parked, frees the slot without a retriever.
TEST_F(ParkGroupE2E, NonDirectedParkPicksTheSlotAndTheParkedPartyHangingUpFreesIt) {
  Connect();
  ASSERT_EQ(H().select_ext_version(E001, 0x00030000), 0);
  int slot = 0;
  for (int s = 1; s <= 64 && slot == 0; s++) {
    bool taken = false;
    for (const pbx::ParkSlot &k : config.parks) taken |= k.group == 1 && k.slot == s && k.state == 1;
    if (!taken) slot = s;
  }
  ASSERT_GT(slot, 0);
  auto slot_state = [&](DWORD state, std::uint64_t after) {
    return H().wait_for(
        [&, state](const host::Event &e) {
          return host::line_message(LINE_ADDRESSSTATE, E001)(e) && e.param1 == (DWORD_PTR)(255 + slot) &&
                 e.param2 == (DWORD_PTR)LINEADDRESSSTATE_DEVSPECIFIC && e.param3 == state;
        },
        WAIT, after);
  };
  std::uint64_t from = H().log().last_seq();
  DRV_REQUESTID req = 0;
  ASSERT_EQ(Done(H().park(a, "", &req)), 0);
  char want[3];
  std::snprintf(want, sizeof want, "%02d", slot);
  EXPECT_EQ(H().parked_slot(req), want) << "the slot the PBX chose";
  ASSERT_TRUE(slot_state(0x10, from).has_value());
  // Held by the PBX: the far end holds, the call stays connected.
  ASSERT_TRUE(WaitFor([&] { return Locked("E002", [&] { return G_tsp_exttblp[E002].ext_state; }) == 11u; }));
  EXPECT_EQ(Locked("E002", [&] { return Entry(b)->dwCallStates; }), (DWORD)LINECALLSTATE_CONNECTED);

  // The parked party hangs up: the slot is free, nobody retrieved it.
  from = H().log().last_seq();
  ASSERT_EQ(Done(H().drop(b)), 0);
  ASSERT_TRUE(slot_state(0x02, from).has_value()) << "freed without a retriever";
  EXPECT_TRUE(WaitEnded(E002, from, b));
  host::TapiBuffer st(4096);
  ASSERT_EQ(H().address_status(E001, 255 + slot, st), 0);
  const LINEADDRESSSTATUS *as = st.as<LINEADDRESSSTATUS>();
  ASSERT_GE(as->dwDevSpecificSize, 4u);
  const BYTE *rec = reinterpret_cast<const BYTE *>(as) + as->dwDevSpecificOffset;
  EXPECT_EQ(rec[2], 0) << "free";
  EXPECT_EQ(rec[3], 2) << "freed without a retrieving party";
  EXPECT_TRUE(P().model_calls().empty());
  // Nothing is left to unpark.
  Open(E003);
  HTAPICALL none = nullptr;
  EXPECT_EQ(Done(H().unpark(E003, want, &none)), LINEERR_INVALADDRESSID);
}

// An outside caller that E002 parked hangs up: the slot is freed without a
// retriever; nobody is left in a call at the PBX.
TEST_F(ParkGroupE2E, ParkedOutsideCallerHangingUpFreesTheSlot) {
  ASSERT_EQ(H().select_ext_version(E001, 0x00030000), 0);
  std::uint64_t from = H().log().last_seq();
  ASSERT_TRUE(P().change_model([&](pbx::CallModel &m, const pbx::Config &c) {
    return m.offer_from_outside(c, "T002", c.extensions[1].number, "0311112222");
  }));
  auto nc = H().wait_for(host::line_message(LINE_NEWCALL, E002), WAIT, from);
  ASSERT_TRUE(nc.has_value());
  b = nc->htCall;
  ASSERT_TRUE(H().wait_for(host::call_state(E002, LINECALLSTATE_OFFERING, b), WAIT, from).has_value());
  ASSERT_EQ(Done(H().answer(b)), 0);
  ASSERT_TRUE(H().wait_for(host::call_state(E002, LINECALLSTATE_CONNECTED, b), WAIT, from).has_value());
  auto slot5 = [&](DWORD state, std::uint64_t after) {
    return H().wait_for(
        [&, state](const host::Event &e) {
          return host::line_message(LINE_ADDRESSSTATE, E001)(e) && e.param1 == 255 + 5 &&
                 e.param2 == (DWORD_PTR)LINEADDRESSSTATE_DEVSPECIFIC && e.param3 == state;
        },
        WAIT, after);
  };
  from = H().log().last_seq();
  ASSERT_EQ(Done(H().park(b, "05")), 0);
  ASSERT_TRUE(slot5(0x10, from).has_value());
  host::TapiBuffer st(4096);
  ASSERT_EQ(H().address_status(E001, 255 + 5, st), 0);
  const LINEADDRESSSTATUS *as = st.as<LINEADDRESSSTATUS>();
  ASSERT_GE(as->dwDevSpecificSize, 29u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(as) + as->dwDevSpecificOffset + 12), "T002")
      << "the parked party: the trunk";
  from = H().log().last_seq();
  ASSERT_TRUE(P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("T002"); }));
  ASSERT_TRUE(slot5(0x02, from).has_value()) << "freed without a retriever";
  ASSERT_EQ(H().address_status(E001, 255 + 5, st), 0);
  as = st.as<LINEADDRESSSTATUS>();
  EXPECT_EQ((reinterpret_cast<const BYTE *>(as) + as->dwDevSpecificOffset)[2], 0) << "free";
  EXPECT_TRUE(P().model_calls().empty());
}

// Pickup by number and unpark with call-back (device-specific "PU:" and
// "UP:"): the answer marks the line, the PBX's unknown-state event makes the
// one call-back call, which the PBX then connects: no second call.
TEST_F(ParkGroupE2E, PickupAndUnparkWithCallBackComeBackAsOneCall) {
  Open(E003);
  ASSERT_EQ(H().select_ext_version(E003, 0x00020000), 0);
  std::vector<BYTE> block;
  auto dev = [&](const std::string &text) {
    block.assign(text.begin(), text.end());
    return H().call(&host::Entries::TSPI_lineDevSpecific, H().next_request_id(), H().line(E003)->hdLine, DWORD{0},
                    (HDRVCALL) nullptr, static_cast<LPVOID>(block.data()), static_cast<DWORD>(block.size()));
  };
  // The call-back call: new at E003, UNKNOWN with the unpark reason, then
  // connected; the one call of the line.
  auto comes_back = [&](std::uint64_t from) -> HTAPICALL {
    auto nc = H().wait_for(host::line_message(LINE_NEWCALL, E003), WAIT, from);
    EXPECT_TRUE(nc.has_value());
    if (!nc) return nullptr;
    HTAPICALL cb = nc->htCall;
    EXPECT_TRUE(H().wait_for(host::call_state(E003, LINECALLSTATE_UNKNOWN, cb), WAIT, from).has_value());
    EXPECT_TRUE(H().wait_for(host::call_state(E003, LINECALLSTATE_CONNECTED, cb), WAIT, from).has_value());
    host::TapiBuffer info(4096);
    EXPECT_EQ(H().call_info(cb, info), 0);
    EXPECT_EQ(info.as<LINECALLINFO>()->dwReason, (DWORD)LINECALLREASON_UNPARK);
    int calls = Locked("E003", [] {
      int n = 0;
      for (auto &e : G_tsp_exttblp[E003].call.calltblp->entry) n += e.hdCall != 0 && e.dwCallStates != LINECALLSTATE_IDLE;
      return n;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(H().wait_for(host::line_message(LINE_NEWCALL, E003), 0, nc->seq).has_value()) << "no second call";
    EXPECT_EQ(Locked("E003", [] { return G_tsp_exttblp[E003].dwCB_Unknown_flg; }), 0u);
    return cb;
  };

  // E001 rings at E002; E003 picks it up by E002's number.
  std::uint64_t from = H().log().last_seq();
  ASSERT_EQ(Done(H().make_call(E001, config.extensions[1].number, &a)), 0);
  auto nc = H().wait_for(host::line_message(LINE_NEWCALL, E002), WAIT, from);
  ASSERT_TRUE(nc.has_value());
  b = nc->htCall;
  ASSERT_TRUE(H().wait_for(host::call_state(E002, LINECALLSTATE_OFFERING, b), WAIT, from).has_value());
  from = H().log().last_seq();
  EXPECT_EQ(Done(dev("PU:00" + config.extensions[1].number)), 0);
  HTAPICALL cb = comes_back(from);
  ASSERT_NE(cb, nullptr);
  EXPECT_TRUE(H().wait_for(host::call_state(E001, LINECALLSTATE_CONNECTED, a), WAIT, from).has_value());
  EXPECT_TRUE(H().wait_for(host::call_state(E002, LINECALLSTATE_IDLE, b), WAIT, from).has_value()) << "stopped ringing";
  auto calls = P().model_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].a, "E001");
  EXPECT_EQ(calls[0].b, "E003");
  // Nothing rings now: refused with the PBX's failure.
  EXPECT_EQ(Done(dev("PU:00" + config.extensions[1].number)), LINEERR_OPERATIONFAILED);

  // E003 parks the call in slot 9 and takes it back with a call-back; the
  // call it parked is gone first.
  from = H().log().last_seq();
  ASSERT_EQ(Done(H().park(cb, "09")), 0);
  ASSERT_TRUE(H().wait_for(host::call_state(E003, LINECALLSTATE_DISCONNECTED, cb), WAIT, from).has_value());
  ASSERT_EQ(H().close_call(cb), 0);
  EXPECT_TRUE(P().model_calls().empty());
  from = H().log().last_seq();
  EXPECT_EQ(Done(dev("UP:09")), 0);
  HTAPICALL back = comes_back(from);
  ASSERT_NE(back, nullptr);
  calls = P().model_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].a, "E003");
  EXPECT_EQ(calls[0].b, "E001");
  EXPECT_EQ(Done(dev("UP:09")), LINEERR_OPERATIONFAILED) << "the slot is empty now";
}

// A call-back comes to a line with a call of its own going (a call that met
// busy): the connect with the unpark reason is the call-back call's, which
// the provider made for it; taken by the other call, the call-back call was
// left UNKNOWN with no party, and the other call talked with the picked-up
// caller in its place.
class ParkGroupProgressE2E : public ParkGroupE2E {
 protected:
  ParkGroupProgressE2E() { model.caller_progress = true; }  // the caller hears busy
};

TEST_F(ParkGroupProgressE2E, ACallBackConnectsItsOwnCallBesideAnotherCallOfTheLine) {
  Open(E003);
  ASSERT_EQ(H().select_ext_version(E003, 0x00020000), 0);
  std::uint64_t from = H().log().last_seq();
  HTAPICALL own = nullptr;
  ASSERT_EQ(Done(H().make_call(E003, config.extensions[2].number, &own)), 0);
  ASSERT_TRUE(H().wait_for(host::call_state(E003, LINECALLSTATE_BUSY, own), WAIT, from).has_value());

  from = H().log().last_seq();
  ASSERT_EQ(Done(H().make_call(E001, config.extensions[1].number, &a)), 0);
  auto nc = H().wait_for(host::line_message(LINE_NEWCALL, E002), WAIT, from);
  ASSERT_TRUE(nc.has_value());
  b = nc->htCall;
  ASSERT_TRUE(H().wait_for(host::call_state(E002, LINECALLSTATE_OFFERING, b), WAIT, from).has_value());
  // A PBX that does not play the caller's set lets the telephone hearing
  // busy pick up; ours would refuse it there.
  ASSERT_TRUE(P().change_model([](pbx::CallModel &m, const pbx::Config &) {
    pbx::CallModelOptions o = m.options();
    o.caller_progress = false;
    m.set_options(o);
    return std::vector<pbx::Bytes>{};
  }));
  from = H().log().last_seq();
  const std::string text = "PU:00" + config.extensions[1].number;
  std::vector<BYTE> block(text.begin(), text.end());
  ASSERT_EQ(Done(H().call(&host::Entries::TSPI_lineDevSpecific, H().next_request_id(), H().line(E003)->hdLine,
                          DWORD{0}, (HDRVCALL) nullptr, static_cast<LPVOID>(block.data()),
                          static_cast<DWORD>(block.size()))),
            0);
  nc = H().wait_for(host::line_message(LINE_NEWCALL, E003), WAIT, from);
  ASSERT_TRUE(nc.has_value());
  const HTAPICALL cb = nc->htCall;
  EXPECT_TRUE(H().wait_for(host::call_state(E003, LINECALLSTATE_CONNECTED, cb), WAIT, from).has_value())
      << "the call-back call talks";
  EXPECT_TRUE(H().wait_for(host::call_state(E001, LINECALLSTATE_CONNECTED, a), WAIT, from).has_value());
  EXPECT_FALSE(H().wait_for(host::call_state(E003, LINECALLSTATE_CONNECTED, own), 0, from).has_value())
      << "the call that met busy is not the one connected";

  // Both calls end: the call-back call with the caller's release, the busy
  // one with its drop; no entry of the line stays in use.
  from = H().log().last_seq();
  ASSERT_EQ(Done(H().drop(a)), 0);
  EXPECT_TRUE(H().wait_for(host::call_state(E003, LINECALLSTATE_IDLE, cb), WAIT, from).has_value());
  ASSERT_EQ(Done(H().drop(own)), 0);
  EXPECT_TRUE(H().wait_for(host::call_state(E003, LINECALLSTATE_IDLE, own), WAIT, from).has_value());
}

// A call from outside rings at E002 and E003 picks it up by E002's number:
// E002 stops ringing, E003's pickup call talks with the trunk's caller.
TEST_F(LineFeaturesE2E, PickupOfACallFromOutsideByItsDestination) {
  Open(E003);
  std::uint64_t from = H().log().last_seq();
  ASSERT_TRUE(P().change_model([&](pbx::CallModel &m, const pbx::Config &c) {
    return m.offer_from_outside(c, "T002", c.extensions[1].number, "0311112222");
  }));
  auto nc = H().wait_for(host::line_message(LINE_NEWCALL, E002), WAIT, from);
  ASSERT_TRUE(nc.has_value());
  b = nc->htCall;
  ASSERT_TRUE(H().wait_for(host::call_state(E002, LINECALLSTATE_OFFERING, b), WAIT, from).has_value());
  from = H().log().last_seq();
  HTAPICALL pc = nullptr;
  ASSERT_EQ(Done(H().pickup(E003, config.extensions[1].number, "", &pc)), 0);
  ASSERT_TRUE(H().wait_for(host::call_state(E003, LINECALLSTATE_CONNECTED, pc), WAIT, from).has_value());
  EXPECT_TRUE(H().wait_for(host::call_state(E002, LINECALLSTATE_IDLE, b), WAIT, from).has_value()) << "stopped ringing";
  EXPECT_EQ(Pending(E003), 0);
  EXPECT_EQ(Locked("E003", [&] { return std::string(Entry(pc)->dsportno, 4); }), "T002");
  auto calls = P().model_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].a, "T002");
  EXPECT_EQ(calls[0].b, "E003");
  // Hung up at E003: the trunk's call ends too.
  from = H().log().last_seq();
  ASSERT_EQ(Done(H().drop(pc)), 0);
  EXPECT_TRUE(WaitFor([&] { return P().model_calls().empty(); }));
}

// E001 rings at E002 while a call from outside rings at E001 itself; E003
// picks up E001's call. E001's own call connects by its connect; the call
// ringing there is still offered and ends when its caller gives up. Taken
// for the answered call, it stayed CONNECTED with nobody left to end it.
TEST_F(LineFeaturesE2E, PickupOfACallersCallLeavesTheCallRingingAtTheCallerOffered) {
  Open(E003);
  std::uint64_t from = H().log().last_seq();
  ASSERT_TRUE(P().change_model([&](pbx::CallModel &m, const pbx::Config &c) {
    return m.offer_from_outside(c, "T001", c.extensions[0].number, "0311112222");
  }));
  auto nc = H().wait_for(host::line_message(LINE_NEWCALL, E001), WAIT, from);
  ASSERT_TRUE(nc.has_value());
  const HTAPICALL ringing = nc->htCall;
  ASSERT_TRUE(H().wait_for(host::call_state(E001, LINECALLSTATE_OFFERING, ringing), WAIT, from).has_value());
  from = H().log().last_seq();
  ASSERT_EQ(Done(H().make_call(E001, config.extensions[1].number, &a)), 0);
  nc = H().wait_for(host::line_message(LINE_NEWCALL, E002), WAIT, from);
  ASSERT_TRUE(nc.has_value());
  b = nc->htCall;
  ASSERT_TRUE(H().wait_for(host::call_state(E002, LINECALLSTATE_OFFERING, b), WAIT, from).has_value());

  from = H().log().last_seq();
  HTAPICALL pc = nullptr;
  ASSERT_EQ(Done(H().pickup(E003, config.extensions[1].number, "", &pc)), 0);
  ASSERT_TRUE(H().wait_for(host::call_state(E003, LINECALLSTATE_CONNECTED, pc), WAIT, from).has_value());
  ASSERT_TRUE(H().wait_for(host::call_state(E001, LINECALLSTATE_CONNECTED, a), WAIT, from).has_value());
  EXPECT_FALSE(H().wait_for(host::call_state(E001, LINECALLSTATE_CONNECTED, ringing), 0, from).has_value())
      << "the call ringing at the caller taken for the one answered";
  EXPECT_EQ(Locked("E001", [&] { return Entry(ringing)->dwCallStates; }), (DWORD)LINECALLSTATE_OFFERING);

  // The outside caller gives up: its call ends at E001.
  from = H().log().last_seq();
  ASSERT_TRUE(P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("T001"); }));
  EXPECT_TRUE(H().wait_for(host::call_state(E001, LINECALLSTATE_IDLE, ringing), WAIT, from).has_value());
  ASSERT_EQ(Done(H().drop(pc)), 0);
  EXPECT_TRUE(WaitFor([&] { return P().model_calls().empty(); }));
}

// User-user information sent by one party reaches the other through the
// model; released, released again (refused), received again.
TEST_F(LineFeaturesE2E, UuiReachesTheFarPartyThroughThePbx) {
  Connect();
  std::uint64_t from = H().log().last_seq();
  ASSERT_EQ(Done(H().send_uui(a, "hello")), 0);
  ASSERT_TRUE(CallInfoOf(H(), E002, LINECALLINFOSTATE_USERUSERINFO, from).has_value());
  host::TapiBuffer info(4096);
  ASSERT_EQ(H().call_info(b, info), 0);
  const LINECALLINFO *ci = info.as<LINECALLINFO>();
  ASSERT_EQ(ci->dwUserUserInfoSize, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(ci) + ci->dwUserUserInfoOffset, 5), "hello");
  EXPECT_EQ(Done(H().release_uui(b)), 0);
  EXPECT_EQ(H().release_uui(b), LINEERR_OPERATIONFAILED) << "nothing held";
  from = H().log().last_seq();
  ASSERT_EQ(Done(H().send_uui(a, "again!")), 0);
  ASSERT_TRUE(CallInfoOf(H(), E002, LINECALLINFOSTATE_USERUSERINFO, from).has_value());
  EXPECT_EQ(Locked("E002", [&] { return Entry(b)->uui_flag; }), 1u);
  ASSERT_EQ(H().call_info(b, info), 0);
  EXPECT_EQ(info.as<LINECALLINFO>()->dwUserUserInfoSize, 6u);
  // The other way: E002 to E001.
  from = H().log().last_seq();
  ASSERT_EQ(Done(H().send_uui(b, "back")), 0);
  ASSERT_TRUE(CallInfoOf(H(), E001, LINECALLINFOSTATE_USERUSERINFO, from).has_value());
  ASSERT_EQ(H().call_info(a, info), 0);
  EXPECT_EQ(info.as<LINECALLINFO>()->dwUserUserInfoSize, 4u);
}

// An answered outside call is charged when it ends: the charge reaches the
// call before its release and the call information keeps it.
TEST_F(LineFeaturesE2E, OutsideCallChargedAtItsEnd) {
  std::uint64_t from = H().log().last_seq();
  ASSERT_EQ(Done(H().make_call(E001, "0311112222", &a)), 0);
  ASSERT_TRUE(H().wait_for(host::call_state(E001, LINECALLSTATE_CONNECTED, a), WAIT, from).has_value());
  from = H().log().last_seq();
  ASSERT_EQ(Done(H().drop(a)), 0);
  auto cg = CallInfoOf(H(), E001, LINECALLINFOSTATE_CHARGINGINFO, from);
  ASSERT_TRUE(cg.has_value());
  EXPECT_EQ(cg->htCall, a);
  auto end = H().wait_for(host::call_state(E001, LINECALLSTATE_IDLE, a), WAIT, from);
  if (!end) end = H().wait_for(host::call_state(E001, LINECALLSTATE_DISCONNECTED, a), WAIT, from);
  ASSERT_TRUE(end.has_value());
  EXPECT_LT(cg->seq, end->seq) << "charged before the release";
  host::TapiBuffer info(4096);
  ASSERT_EQ(H().call_info(a, info), 0);
  const LINECALLINFO *ci = info.as<LINECALLINFO>();
  ASSERT_EQ(ci->dwChargingInfoSize, 1u);
  EXPECT_EQ(*(reinterpret_cast<const char *>(ci) + ci->dwChargingInfoOffset), '1');
  // An internal call is not charged.
  Connect();
  from = H().log().last_seq();
  ASSERT_EQ(Done(H().drop(a)), 0);
  // A charge would come before the far party's release.
  ASSERT_TRUE(H().wait_for(host::call_state(E002, LINECALLSTATE_DISCONNECTED, b), WAIT, from).has_value());
  for (const host::Event &e : H().log().snapshot(from))
    EXPECT_FALSE(e.msg == LINE_CALLINFO && (e.param1 & LINECALLINFOSTATE_CHARGINGINFO) != 0) << host::format_event(e);
}

// The model applies the forwarding asked and reports it; address status
// reads it back; cleared, nothing is left.
TEST_F(LineFeaturesE2E, ForwardingAppliedByThePbxReadBackAndCleared) {
  std::vector<BYTE> list(512, 0);
  auto *l = reinterpret_cast<LINEFORWARDLIST *>(list.data());
  l->dwTotalSize = 512;
  l->dwNumEntries = 1;
  l->ForwardList[0].dwForwardMode = LINEFORWARDMODE_BUSY;
  l->ForwardList[0].dwDestAddressSize = 8;
  l->ForwardList[0].dwDestAddressOffset = 256;
  memcpy(list.data() + 256, u"301", 8);
  std::uint64_t from = H().log().last_seq();
  ASSERT_EQ(Done(H().call(&host::Entries::TSPI_lineForward, (DRV_REQUESTID)0x621, H().line(E001)->hdLine, (DWORD)1, (DWORD)0,
                          (LPLINEFORWARDLIST)l, (DWORD)4, (HTAPICALL) nullptr, (LPHDRVCALL) nullptr,
                          (LPLINECALLPARAMS) nullptr)),
            0);
  ASSERT_TRUE(Heard(E001, LINE_ADDRESSSTATE, from).has_value());
  host::TapiBuffer st(4096);
  ASSERT_TRUE(WaitFor([&] {
    return H().address_status(E001, 0, st) == 0 && st.as<LINEADDRESSSTATUS>()->dwForwardNumEntries == 1;
  }));
  const auto *as = st.as<LINEADDRESSSTATUS>();
  const auto *fe = reinterpret_cast<const LINEFORWARD *>((const BYTE *)as + as->dwForwardOffset);
  EXPECT_EQ(fe->dwForwardMode, (DWORD)LINEFORWARDMODE_BUSY);
  EXPECT_EQ(P().model_forwarding("E001").slots[1], "301");
  EXPECT_EQ(P().model_forwarding("E001").rings, 4);

  from = H().log().last_seq();
  ASSERT_EQ(Done(H().call(&host::Entries::TSPI_lineForward, (DRV_REQUESTID)0x622, H().line(E001)->hdLine, (DWORD)1, (DWORD)0,
                          (LPLINEFORWARDLIST) nullptr, (DWORD)0, (HTAPICALL) nullptr, (LPHDRVCALL) nullptr,
                          (LPLINECALLPARAMS) nullptr)),
            0);
  ASSERT_TRUE(Heard(E001, LINE_ADDRESSSTATE, from).has_value());
  ASSERT_TRUE(WaitFor([&] {
    return H().address_status(E001, 0, st) == 0 && st.as<LINEADDRESSSTATUS>()->dwForwardNumEntries == 0;
  }));
  EXPECT_EQ(P().model_forwarding("E001").slots, (std::array<std::string, 8>{}));
  // Do not disturb and a slot set at the PBX's side reach the line too.
  ASSERT_TRUE(P().change_forwarding("E001", 0, "on"));
  ASSERT_TRUE(WaitFor([] { return Locked("E001", [] { return G_tsp_exttblp[0].fwd_flag; }) == 1u; }));
  ASSERT_TRUE(P().change_forwarding("E001", 0, ""));
  ASSERT_TRUE(P().change_forwarding("E001", 3, "444"));
  ASSERT_TRUE(WaitFor([&] {
    if (H().address_status(E001, 0, st) != 0 || st.as<LINEADDRESSSTATUS>()->dwForwardNumEntries != 1) return false;
    const auto *a = st.as<LINEADDRESSSTATUS>();
    return reinterpret_cast<const LINEFORWARD *>((const BYTE *)a + a->dwForwardOffset)->dwForwardMode ==
           (DWORD)LINEFORWARDMODE_NOANSWINTERNAL;
  }));
}

TEST_F(LineFeaturesE2E, ForwardSetReadBackAndCleared) {
  // The reports here are sent by hand: the model would send its own too.
  P().disable_call_model();
  std::vector<BYTE> list(512, 0);
  auto *l = reinterpret_cast<LINEFORWARDLIST *>(list.data());
  l->dwTotalSize = 512;
  l->dwNumEntries = 1;
  l->ForwardList[0].dwForwardMode = LINEFORWARDMODE_UNCOND;
  l->ForwardList[0].dwDestAddressSize = 10;
  l->ForwardList[0].dwDestAddressOffset = 256;
  memcpy(list.data() + 256, u"2003", 10);
  std::uint64_t pf = P().next_seq();
  std::uint64_t from = H().log().last_seq();
  ASSERT_EQ(Done(H().call(&host::Entries::TSPI_lineForward, (DRV_REQUESTID)0x601, H().line(E001)->hdLine, (DWORD)1, (DWORD)0,
                          (LPLINEFORWARDLIST)l, (DWORD)3, (HTAPICALL) nullptr, (LPHDRVCALL) nullptr,
                          (LPLINECALLPARAMS) nullptr)),
            0);
  Request('R', 8, pf);
  EXPECT_EQ(Pending(E001), 0);
  // The PBX reports the forwarding it applied: unconditional inside and out.
  pbx::ForwardReport f;
  f.slots[0] = "2003";
  f.slots[4] = "2003";
  for (auto &p : pbx::forwarding("E001", f)) ASSERT_GT(P().send_frame(p), 0);
  auto fw = Heard(E001, LINE_ADDRESSSTATE, from);
  ASSERT_TRUE(fw.has_value());
  EXPECT_EQ(fw->param2, (DWORD_PTR)LINEADDRESSSTATE_FORWARD);
  host::TapiBuffer st(4096);
  ASSERT_EQ(H().address_status(E001, 0, st), 0);
  const auto *as = st.as<LINEADDRESSSTATUS>();
  ASSERT_EQ(as->dwForwardNumEntries, 1u);
  const auto *fe = reinterpret_cast<const LINEFORWARD *>((const BYTE *)as + as->dwForwardOffset);
  EXPECT_EQ(fe->dwForwardMode, (DWORD)LINEFORWARDMODE_UNCOND);

  // Cleared: a null list; the PBX reports every slot free.
  from = H().log().last_seq();
  ASSERT_EQ(Done(H().call(&host::Entries::TSPI_lineForward, (DRV_REQUESTID)0x602, H().line(E001)->hdLine, (DWORD)1, (DWORD)0,
                          (LPLINEFORWARDLIST) nullptr, (DWORD)0, (HTAPICALL) nullptr, (LPHDRVCALL) nullptr,
                          (LPLINECALLPARAMS) nullptr)),
            0);
  for (auto &p : pbx::forwarding("E001", pbx::ForwardReport{})) ASSERT_GT(P().send_frame(p), 0);
  ASSERT_TRUE(Heard(E001, LINE_ADDRESSSTATE, from).has_value());
  ASSERT_EQ(H().address_status(E001, 0, st), 0);
  EXPECT_EQ(st.as<LINEADDRESSSTATUS>()->dwForwardNumEntries, 0u);
  // Do not disturb set at the PBX reads as unconditional forwarding.
  from = H().log().last_seq();
  pbx::ForwardReport dnd;
  dnd.dnd = true;
  for (auto &p : pbx::forwarding("E001", dnd)) ASSERT_GT(P().send_frame(p), 0);
  ASSERT_TRUE(Heard(E001, LINE_ADDRESSSTATE, from).has_value());
  EXPECT_EQ(Locked("E001", [] { return G_tsp_exttblp[0].fwd_flag; }), 1u);
}

TEST_F(LineFeaturesE2E, UuiSentReceivedReleasedAndTheInformationEvents) {
  Connect();
  // The PBX's events here are sent by hand: the model would send its own too.
  P().disable_call_model();
  std::uint64_t pf = P().next_seq();
  ASSERT_EQ(Done(H().call(&host::Entries::TSPI_lineSendUserUserInfo, (DRV_REQUESTID)0x701, Hd(a), "hello", (DWORD)5)), 0);
  pbx::Bytes p = Params(Request('R', 17, pf));
  EXPECT_EQ(pbx::Bytes(p.end() - 6, p.end()), (pbx::Bytes{5, 'h', 'e', 'l', 'l', 'o'}));
  // Received at the far end.
  std::uint64_t from = H().log().last_seq();
  ASSERT_GT(P().send_frame(pbx::receive_uui("E002", 0, "E001", pbx::Bytes{'h', 'e', 'l', 'l', 'o'})), 0);
  auto ci = Heard(E002, LINE_CALLINFO, from);
  ASSERT_TRUE(ci.has_value());
  EXPECT_EQ(ci->param1, (DWORD_PTR)LINECALLINFOSTATE_USERUSERINFO);
  host::TapiBuffer info(4096);
  ASSERT_EQ(H().call_info(b, info), 0);
  EXPECT_EQ(info.as<LINECALLINFO>()->dwUserUserInfoSize, 5u);
  // Released; again refused; received again.
  EXPECT_EQ(Done(H().call(&host::Entries::TSPI_lineReleaseUserUserInfo, (DRV_REQUESTID)0x702, Hd(b))), 0);
  EXPECT_EQ(H().call(&host::Entries::TSPI_lineReleaseUserUserInfo, (DRV_REQUESTID)0x703, Hd(b)), LINEERR_OPERATIONFAILED);
  from = H().log().last_seq();
  ASSERT_GT(P().send_frame(pbx::receive_uui("E002", 0, "E001", pbx::Bytes{'x'})), 0);
  ASSERT_TRUE(Heard(E002, LINE_CALLINFO, from).has_value());
  EXPECT_EQ(Locked("E002", [&] { return Entry(b)->uui_flag; }), 1u);

  // Reason, message waiting, charging.
  from = H().log().last_seq();
  ASSERT_GT(P().send_frame(pbx::receive_reason("E001", 0, "", "R01", "2004")), 0);
  ci = Heard(E001, LINE_CALLINFO, from);
  ASSERT_TRUE(ci.has_value());
  EXPECT_EQ(ci->param1, (DWORD_PTR)LINECALLINFOSTATE_DEVSPECIFIC);
  EXPECT_EQ(Locked("E001", [&] { return std::string(Entry(a)->devspec_text); }), "2004");
  from = H().log().last_seq();
  ASSERT_GT(P().send_frame(pbx::message_waiting("E001", 1)), 0);
  auto mw = Heard(E001, LINE_LINEDEVSTATE, from);
  ASSERT_TRUE(mw.has_value());
  EXPECT_EQ(mw->param1, (DWORD_PTR)LINEDEVSTATE_MSGWAITON);
  host::TapiBuffer ds(4096);
  ASSERT_EQ(H().line_dev_status(E001, ds), 0);
  EXPECT_NE(ds.as<LINEDEVSTATUS>()->dwDevStatusFlags & LINEDEVSTATUSFLAGS_MSGWAIT, 0u);
  from = H().log().last_seq();
  ASSERT_GT(P().send_frame(pbx::message_waiting("E001", 0)), 0);
  mw = Heard(E001, LINE_LINEDEVSTATE, from);
  ASSERT_TRUE(mw.has_value());
  EXPECT_EQ(mw->param1, (DWORD_PTR)LINEDEVSTATE_MSGWAITOFF);
  from = H().log().last_seq();
  ASSERT_GT(P().send_frame(pbx::charging("E001", 0, "E002", "30YEN")), 0);
  ci = Heard(E001, LINE_CALLINFO, from);
  ASSERT_TRUE(ci.has_value());
  EXPECT_EQ(ci->param1, (DWORD_PTR)LINECALLINFOSTATE_CHARGINGINFO);
  ASSERT_EQ(H().call_info(a, info), 0);
  const auto *lci = info.as<LINECALLINFO>();
  ASSERT_EQ(lci->dwChargingInfoSize, 5u);
  EXPECT_EQ(std::string((const char *)lci + lci->dwChargingInfoOffset, 5), "30YEN");
}

TEST_F(LineFeaturesE2E, DigitsGatheredGeneratedAndMonitored) {
  Connect();
  // The PBX's events here are sent by hand: the model would send its own too.
  P().disable_call_model();
  WCHAR buf[8] = {};
  std::uint64_t from = H().log().last_seq();
  std::uint64_t pf = P().next_seq();
  ASSERT_EQ(H().call(&host::Entries::TSPI_lineGatherDigits, Hd(a), (DWORD)5, (DWORD)LINEDIGITMODE_DTMF, (LPWSTR)buf,
                     (DWORD)4, (LPCWSTR)u"#", (DWORD)5000, (DWORD)5000),
            0);
  Request('C', 1, pf);
  ASSERT_TRUE(WaitFor([&] { return Locked("E001", [&] { return Entry(a)->callreq_state; }) == PBRQNONE; }));
  // A new gathering cancels the old: the PBX ends the old one.
  WCHAR buf2[8] = {};
  ASSERT_EQ(H().call(&host::Entries::TSPI_lineGatherDigits, Hd(a), (DWORD)6, (DWORD)LINEDIGITMODE_DTMF, (LPWSTR)buf2,
                     (DWORD)4, (LPCWSTR)u"#", (DWORD)5000, (DWORD)5000),
            0);
  ASSERT_TRUE(WaitFor([&] { return Locked("E001", [&] { return Entry(a)->dwEndToEndID; }) == 6u; }));
  ASSERT_TRUE(WaitFor([&] { return Locked("E001", [&] { return Entry(a)->callreq_state; }) == PBRQNONE; }));
  ASSERT_GT(P().send_frame(pbx::gathered("E001", 0, "E002", 5, "", pbx::GatherEnd::Cancel)), 0);
  ASSERT_GT(P().send_frame(pbx::gathered("E001", 0, "E002", 6, "12#", pbx::GatherEnd::TermDigit)), 0);
  ASSERT_TRUE(WaitFor([&] {
    size_t n = 0;
    for (auto &e : H().events(from)) n += e.kind == host::EventKind::LineEvent && e.msg == LINE_GATHERDIGITS;
    return n == 2;
  }));
  std::vector<std::pair<DWORD_PTR, DWORD_PTR>> ends;
  for (auto &e : H().events(from))
    if (e.kind == host::EventKind::LineEvent && e.msg == LINE_GATHERDIGITS) ends.push_back({e.param1, e.param2});
  EXPECT_EQ(ends, (std::vector<std::pair<DWORD_PTR, DWORD_PTR>>{{LINEGATHERTERM_CANCEL, 5}, {LINEGATHERTERM_TERMDIGIT, 6}}));
  EXPECT_EQ(std::u16string((const char16_t *)buf2, 3), u"12#");
  EXPECT_EQ(buf[0], 0);  // the cancelled gathering's buffer is untouched

  // Generate digits and a tone; monitor digits.
  from = H().log().last_seq();
  ASSERT_EQ(H().call(&host::Entries::TSPI_lineGenerateDigits, Hd(a), (DWORD)7, (DWORD)LINEDIGITMODE_DTMF, (LPCWSTR)u"123",
                     (DWORD)0),
            0);
  ASSERT_TRUE(WaitFor([&] { return Locked("E001", [&] { return Entry(a)->callreq_state; }) == PBRQNONE; }));
  ASSERT_GT(P().send_frame(pbx::generated("E001", 0, "E002", 7, 0)), 0);
  auto g = Heard(E001, LINE_GENERATE, from);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->param1, (DWORD_PTR)LINEGENERATETERM_DONE);
  EXPECT_EQ(g->param2, 7u);
  from = H().log().last_seq();
  ASSERT_EQ(H().call(&host::Entries::TSPI_lineGenerateTone, Hd(a), (DWORD)8, (DWORD)LINETONEMODE_BEEP, (DWORD)1000,
                     (DWORD)0, (LPLINEGENERATETONE) nullptr),
            0);
  ASSERT_TRUE(WaitFor([&] { return Locked("E001", [&] { return Entry(a)->callreq_state; }) == PBRQNONE; }));
  ASSERT_GT(P().send_frame(pbx::generated("E001", 0, "E002", 8, 1)), 0);
  g = Heard(E001, LINE_GENERATE, from);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->param1, (DWORD_PTR)LINEGENERATETERM_CANCEL);
  from = H().log().last_seq();
  ASSERT_EQ(H().call(&host::Entries::TSPI_lineMonitorDigits, Hd(a), (DWORD)LINEDIGITMODE_DTMF), 0);
  ASSERT_GT(P().send_frame(pbx::monitored_digit("E001", 0, "E002", '9')), 0);
  auto md = Heard(E001, LINE_MONITORDIGITS, from);
  ASSERT_TRUE(md.has_value());
  EXPECT_EQ(md->param1, (DWORD_PTR)'9');
}

// The model ends the digit requests: a gathering by its terminator or its
// count as the other party (E002) presses digits, a generation once played,
// and each digit of a monitored call.
TEST_F(LineFeaturesE2E, DigitsPressedAtThePbxEndTheGatheringAndAreMonitored) {
  Connect();
  auto gathers = [&](std::uint64_t from) {
    std::vector<std::pair<DWORD_PTR, DWORD_PTR>> r;
    for (auto &e : H().events(from))
      if (e.kind == host::EventKind::LineEvent && e.msg == LINE_GATHERDIGITS) r.push_back({e.param1, e.param2});
    return r;
  };
  WCHAR buf[8] = {};
  std::uint64_t from = H().log().last_seq();
  ASSERT_EQ(H().call(&host::Entries::TSPI_lineGatherDigits, Hd(a), (DWORD)21, (DWORD)LINEDIGITMODE_DTMF, (LPWSTR)buf,
                     (DWORD)6, (LPCWSTR)u"#", (DWORD)5000, (DWORD)5000),
            0);
  ASSERT_TRUE(WaitFor([&] { return Locked("E001", [&] { return Entry(a)->callreq_state; }) == PBRQNONE; }));
  ASSERT_TRUE(P().press_digits("E002", "47#"));
  ASSERT_TRUE(WaitFor([&] { return gathers(from).size() == 1; }));
  EXPECT_EQ(gathers(from), (std::vector<std::pair<DWORD_PTR, DWORD_PTR>>{{LINEGATHERTERM_TERMDIGIT, 21}}));
  EXPECT_EQ(std::u16string((const char16_t *)buf, 3), u"47#");
  // By count, with the digit monitored as well.
  ASSERT_EQ(H().call(&host::Entries::TSPI_lineMonitorDigits, Hd(a), (DWORD)LINEDIGITMODE_DTMF), 0);
  WCHAR buf2[8] = {};
  from = H().log().last_seq();
  ASSERT_EQ(H().call(&host::Entries::TSPI_lineGatherDigits, Hd(a), (DWORD)22, (DWORD)LINEDIGITMODE_DTMF, (LPWSTR)buf2,
                     (DWORD)2, (LPCWSTR) nullptr, (DWORD)5000, (DWORD)5000),
            0);
  ASSERT_TRUE(WaitFor([&] { return Locked("E001", [&] { return Entry(a)->callreq_state; }) == PBRQNONE; }));
  ASSERT_TRUE(P().press_digits("E002", "93"));
  ASSERT_TRUE(WaitFor([&] { return gathers(from).size() == 1; }));
  EXPECT_EQ(gathers(from), (std::vector<std::pair<DWORD_PTR, DWORD_PTR>>{{LINEGATHERTERM_BUFFERFULL, 22}}));
  EXPECT_EQ(std::u16string((const char16_t *)buf2, 2), u"93");
  auto md = Heard(E001, LINE_MONITORDIGITS, from);
  ASSERT_TRUE(md.has_value());
  EXPECT_EQ(md->param1, (DWORD_PTR)'9');
  // A gathering cancelled by a new one of no digits.
  WCHAR buf3[8] = {};
  ASSERT_EQ(H().call(&host::Entries::TSPI_lineGatherDigits, Hd(a), (DWORD)23, (DWORD)LINEDIGITMODE_DTMF, (LPWSTR)buf3,
                     (DWORD)4, (LPCWSTR) nullptr, (DWORD)5000, (DWORD)5000),
            0);
  ASSERT_TRUE(WaitFor([&] { return Locked("E001", [&] { return Entry(a)->callreq_state; }) == PBRQNONE; }));
  from = H().log().last_seq();
  ASSERT_EQ(H().call(&host::Entries::TSPI_lineGatherDigits, Hd(a), (DWORD)24, (DWORD)LINEDIGITMODE_DTMF, (LPWSTR) nullptr,
                     (DWORD)0, (LPCWSTR) nullptr, (DWORD)0, (DWORD)0),
            0);
  ASSERT_TRUE(WaitFor([&] { return gathers(from).size() == 1; }));
  EXPECT_EQ(gathers(from), (std::vector<std::pair<DWORD_PTR, DWORD_PTR>>{{LINEGATHERTERM_CANCEL, 23}}));
  // A generation ends with the PBX's end event.
  from = H().log().last_seq();
  ASSERT_EQ(H().call(&host::Entries::TSPI_lineGenerateDigits, Hd(a), (DWORD)25, (DWORD)LINEDIGITMODE_DTMF, (LPCWSTR)u"12",
                     (DWORD)0),
            0);
  auto g = Heard(E001, LINE_GENERATE, from);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->param1, (DWORD_PTR)LINEGENERATETERM_DONE);
  EXPECT_EQ(g->param2, 25u);
}

TEST_F(LineFeaturesE2E, TimeOutsEndTheRequestOnceAndTheLateAnswerChangesNothing) {
  Connect();
  Open(E003);
  // Forwarding: failed once, the count back at 0.
  std::vector<BYTE> list(512, 0);
  auto *l = reinterpret_cast<LINEFORWARDLIST *>(list.data());
  l->dwTotalSize = 512;
  l->dwNumEntries = 1;
  l->ForwardList[0].dwForwardMode = LINEFORWARDMODE_UNCOND;
  l->ForwardList[0].dwDestAddressSize = 10;
  l->ForwardList[0].dwDestAddressOffset = 256;
  memcpy(list.data() + 256, u"2003", 10);
  P().script('R', 8, pbx::Reply::silent().times(1));
  std::uint64_t pf = P().next_seq();
  LONG fr = H().call(&host::Entries::TSPI_lineForward, (DRV_REQUESTID)0x801, H().line(E001)->hdLine, (DWORD)1, (DWORD)0,
                     (LPLINEFORWARDLIST)l, (DWORD)0, (HTAPICALL) nullptr, (LPHDRVCALL) nullptr,
                     (LPLINECALLPARAMS) nullptr);
  pbx::Received q = Request('R', 8, pf);
  EXPECT_EQ(Done(fr), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(Pending(E001), 0);
  ASSERT_TRUE(WaitFor(NothingOutstanding));
  ASSERT_GT(P().send_frame(pbx::result_payload(q.payload, 0, 0)), 0);

  // Pickup: the entry it made ends, IDLE, and goes with TAPI's close of the
  // handle it gave the request.
  P().script('R', 12, pbx::Reply::silent().times(1));
  HDRVCALL hd = nullptr;
  pf = P().next_seq();
  LONG pk = H().call(&host::Entries::TSPI_linePickup, (DRV_REQUESTID)0x802, H().line(E003)->hdLine, (DWORD)0,
                     (HTAPICALL)0x3001, &hd, (LPCWSTR)u"204", (LPCWSTR) nullptr);
  pbx::Received qk = Request('R', 12, pf);
  EXPECT_EQ(Done(pk), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(Locked("E003", [&] { return com_dtspCallEntry((VTSP_CALLHNDL)(ULONG_PTR)hd)->dwCallStates; }),
            (DWORD)LINECALLSTATE_IDLE);
  EXPECT_EQ(H().call(&host::Entries::TSPI_lineCloseCall, hd), 0);
  EXPECT_EQ(Locked("E003", [&] { return com_dtspCallEntry((VTSP_CALLHNDL)(ULONG_PTR)hd)->hdCall; }), 0);
  EXPECT_EQ(Pending(E003), 0);
  ASSERT_TRUE(WaitFor(NothingOutstanding));
  ASSERT_GT(P().send_frame(pbx::result_payload(qk.payload, 0, 0)), 0);

  // A gathering ends with its event and the provider's termination value.
  P().script('C', 1, pbx::Reply::silent().times(1));
  WCHAR buf[4] = {};
  std::uint64_t from = H().log().last_seq();
  pf = P().next_seq();
  ASSERT_EQ(H().call(&host::Entries::TSPI_lineGatherDigits, Hd(a), (DWORD)9, (DWORD)LINEDIGITMODE_DTMF, (LPWSTR)buf,
                     (DWORD)4, (LPCWSTR) nullptr, (DWORD)5000, (DWORD)5000),
            0);
  pbx::Received qg = Request('C', 1, pf);
  auto gd = Heard(E001, LINE_GATHERDIGITS, from);
  ASSERT_TRUE(gd.has_value());
  EXPECT_EQ(gd->param1, 0x80000000u);
  EXPECT_EQ(gd->param2, 9u);
  ASSERT_TRUE(WaitFor(NothingOutstanding));
  EXPECT_EQ(Locked("E001", [&] { return Entry(a)->callreq_state; }), (DWORD)PBRQNONE);
  // The late answers: no second completion, no second event; the link
  // goes on. The late answer of the gathering comes while the next request
  // on the same call (which carries the same call handle) waits: it is not
  // taken for that request's answer.
  P().script('R', 17, pbx::Reply::success().after(std::chrono::milliseconds(300)).times(1));
  pf = P().next_seq();
  LONG su = H().call(&host::Entries::TSPI_lineSendUserUserInfo, (DRV_REQUESTID)0x803, Hd(a), "x", (DWORD)1);
  Request('R', 17, pf);
  ASSERT_GT(P().send_frame(pbx::result_payload(qg.payload, 1, 0)), 0);
  EXPECT_EQ(Done(su), 0);
  EXPECT_EQ(Completions(fr), 1u);
  EXPECT_EQ(Completions(pk), 1u);
  size_t gathers = 0;
  for (auto &e : H().events(from)) gathers += e.kind == host::EventKind::LineEvent && e.msg == LINE_GATHERDIGITS;
  EXPECT_EQ(gathers, 1u);
  EXPECT_EQ(Pending(E001), 0);
}

} // namespace

// E004 picks up E003's call ringing at E001, watches its digits and lets go
// of it (TAPI closes it, the call going on at the PBX). When E003's side
// ends it, by a drop or by hanging up, E004's entry is ended too: nothing
// else would ever free it.
TEST_F(LineFeaturesE2E, APickedUpCallLetGoOfIsEndedByItsFarParty) {
  const DWORD E004 = features_e2e::E004;
  struct Case {
    const char *what;
    bool drop;  // else E003 hangs up at its set
  } cases[] = {
      {"E003 drops its call", true},
      {"E003 hangs up", false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Start();
    Open(E003);
    Open(E004);
    std::uint64_t from = H().log().last_seq();
    ASSERT_EQ(Done(H().make_call(E003, config.extensions[0].number, &a)), 0);
    ASSERT_TRUE(H().wait_for(host::line_message(LINE_NEWCALL, E001), WAIT, from).has_value());
    from = H().log().last_seq();
    HTAPICALL pc = nullptr;
    ASSERT_EQ(Done(H().pickup(E004, config.extensions[0].number, "", &pc)), 0);
    ASSERT_TRUE(H().wait_for(host::call_state(E004, LINECALLSTATE_CONNECTED, pc), WAIT, from).has_value());
    EXPECT_EQ(H().monitor_digits(pc, true), 0);
    EXPECT_EQ(H().close_call(pc), 0);
    if (k.drop) {
      ASSERT_EQ(Done(H().drop(a)), 0);
    } else {
      P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("E003"); });
    }
    EXPECT_TRUE(WaitFor([&] { return P().model_calls().empty(); }));
    EXPECT_TRUE(WaitFor([&] { return tsp_e2e::EntriesInUse('E', E004, "E004").empty(); }))
        << ::testing::PrintToString(tsp_e2e::EntriesInUse('E', E004, "E004"));
  }
}
