// Call control end to end: the TAPI host loads the provider, the provider
// loads the driver, the driver talks to the PBX stand-in, whose call model
// answers the requests and raises the events of the calls they change.
// Each step is checked in what TAPI hears on every line, in what the PBX
// receives, and in the provider's tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <ostream>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "plat/ui.h"
#include "pbx/call_events.h"
#include "vtsp_calltbl.h"
#include "vtsp_defs.h"
#include "vtsp_lock.h"
#include "vtsp_tables.h"
#include "../../Common/tests/e2e_dialogs.h"
#include "../../Common/tests/e2e_fixture.h"

namespace {

const DWORD E001 = 0, E002 = 1, E003 = 2, T001 = 4;  // device IDs: 4 extensions, then the trunks
const int WAIT = tsp_e2e::kWait;

template <typename F> bool WaitFor(F cond, int ms = WAIT) { return tsp_e2e::WaitFor(cond, ms); }

using tsp_e2e::Locked;

pbx::Config Config() {
  pbx::Counts n;
  n.extensions = 4;
  n.trunks = 4;
  n.virtual_extensions = 1;
  n.voice_mail = 1;
  n.conference = 1;
  n.trunk_groups = 1;
  pbx::Config c = pbx::make_config(n);
  for (auto &x : c.extensions) x.keys.clear();
  c.system.version = "5.00";  // new enough for a caller number
  return c;
}

class CallControlE2E : public tsp_e2e::ProviderE2E {
 protected:
  CallControlE2E() { config = Config(); }
  void Start(bool dialog = false, std::optional<DWORD> restart = 0, int socktimer = 3) {
    settings.restart = restart;
    settings.socktimer = socktimer;
    settings.text_values["newcallwaittime"] = "20";
    if (dialog) settings.text_values["makecalldlgflg"] = "1";
    call_model = true;
    ProviderE2E::Start();
  }

  int Entries(DWORD row) {
    return Locked(G_tsp_exttblp[row].port, [&] {
      int n = 0;
      for (VTSP_CALLTBL *p = G_tsp_exttblp[row].call.calltblp; p != nullptr; p = p->next.addr)
        for (auto &e : p->entry) n += e.hdCall != 0;
      return n;
    });
  }
  // The next request of a function code the PBX receives from `from`.
  pbx::Received Request(int func, std::uint64_t from) { return ProviderE2E::Request('R', func, from); }
  std::string Number(int ext) { return config.extensions[ext].number; }
  // The call mode an extension's requests carry (from the start-up's tables).
  static std::uint8_t CallMode(DWORD row) {
    DWORD m = G_tsp_exttblp[row].CallMode;
    return (std::uint8_t)(m >= 1 && m <= 3 ? m : 0);
  }
  // A call from outside on T001 to E001, offered on `line` after `from`.
  HTAPICALL RingFromOutside(DWORD line, std::uint64_t from) {
    EXPECT_TRUE(P().change_model([&](pbx::CallModel &m, const pbx::Config &c) {
      return m.offer_from_outside(c, "T001", c.extensions[0].number, "0311112222");
    }));
    HTAPICALL r = NewCall(line, from);
    EXPECT_TRUE(WaitState(line, LINECALLSTATE_OFFERING, from, r));
    return r;
  }
  // TAPI's request on call (made by request) waits behind E002's
  // forwarding, which the PBX leaves unanswered; meanwhile T001 hangs up,
  // the call goes to state ended, and T001 calls line again. Then the PBX
  // answers the forwarding and the request has its turn.
  struct Behind {
    LONG fw = 0, req = 0;
    std::uint64_t pbxfrom = 0;  // the PBX's mark before the forwarding
    std::uint64_t from = 0;     // TAPI's log mark before the hang-up
    HTAPICALL second = nullptr; // the new call
  };
  void CallerCallsAgainWhileARequestWaits(DWORD line, HTAPICALL call, DWORD ended,
                                          const std::function<LONG(HTAPICALL)> &request, Behind *b) {
    P().script('R', 8, pbx::Reply::silent().times(1));
    b->pbxfrom = P().next_seq();
    b->fw = H().forward(E002, LINEFORWARDMODE_UNCOND, Number(2), 0);
    ASSERT_GT(b->fw, 0);
    const auto forwarding = P().wait_for([](const pbx::Received &r) { return r.kind() == 'R' && r.payload[1] == 8; },
                                         std::chrono::milliseconds(tsp_e2e::kWait), b->pbxfrom);
    ASSERT_TRUE(forwarding.has_value());
    b->req = request(call);
    ASSERT_GT(b->req, 0);
    b->from = H().log().last_seq();
    ASSERT_TRUE(P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("T001"); }));
    ASSERT_TRUE(WaitState(line, ended, b->from, call));
    b->second = RingFromOutside(line, b->from);
    ASSERT_NE(b->second, nullptr);
    Send(std::vector<pbx::Bytes>{pbx::result_payload(forwarding->payload, 0, 0)});
  }
};

TEST_F(CallControlE2E, MakeAnswerHoldDropBetweenTwoExtensions) {
  Start();
  Open(E001);
  Open(E002);
  std::uint64_t pbxfrom = P().next_seq();
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a = nullptr;
  LONG mc = H().make_call(E001, Number(1), &a);
  ASSERT_EQ(Done(mc), 0);
  HTAPICALL b = NewCall(E002, from);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_OFFERING, from, b));

  // The make call as the PBX received it: port, the call's handle, key 0,
  // the destination, the call mode, empty UUI and device-specific byte.
  pbx::Received f = Request(10, pbxfrom);
  std::uint32_t hd = (std::uint32_t)(ULONG_PTR)H().hd_call(a);
  EXPECT_EQ(pbx::get_u16(f.payload, 2), 0x0001);
  EXPECT_EQ(pbx::get_u32(f.payload, 4), hd);
  std::string dest = Number(1);
  pbx::Bytes want = {0, (std::uint8_t)dest.size()};
  want.insert(want.end(), dest.begin(), dest.end());
  want.insert(want.end(), {CallMode(0), 0, 0});
  EXPECT_EQ(pbx::Bytes(f.payload.begin() + 8, f.payload.end()), want);

  // Answer at E002: both parties connected.
  pbxfrom = P().next_seq();
  LONG an = H().answer(b);
  ASSERT_EQ(Done(an), 0);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_CONNECTED, from, b));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONNECTED, from, a));
  pbx::Received fa = Request(1, pbxfrom);
  EXPECT_EQ(pbx::get_u16(fa.payload, 2), 0x0002);
  EXPECT_EQ(pbx::get_u32(fa.payload, 4), (std::uint32_t)(ULONG_PTR)H().hd_call(b));
  // key 0, the calling port E001, call mode, no UUI
  EXPECT_EQ(pbx::Bytes(fa.payload.begin() + 8, fa.payload.end()), (pbx::Bytes{0, 2, 0x01, 0x00, CallMode(1), 0}));

  // Hold completes (its state comes with the hold events).
  pbxfrom = P().next_seq();
  ASSERT_EQ(Done(H().hold(a)), 0);
  pbx::Received fh = Request(9, pbxfrom);
  EXPECT_EQ(pbx::Bytes(fh.payload.begin() + 8, fh.payload.end()), (pbx::Bytes{0}));

  // Drop at E001: both released.
  pbxfrom = P().next_seq();
  ASSERT_EQ(Done(H().drop(a)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, from, a));
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_IDLE, from, b));
  pbx::Received fd = Request(7, pbxfrom);
  EXPECT_EQ(pbx::Bytes(fd.payload.begin() + 8, fd.payload.end()), (pbx::Bytes{0, 2, 0x02, 0x00, 0, 0}));

  EXPECT_EQ(States(a), (std::vector<DWORD>{LINECALLSTATE_CONNECTED, LINECALLSTATE_DISCONNECTED, LINECALLSTATE_IDLE}));
  EXPECT_EQ(States(b), (std::vector<DWORD>{LINECALLSTATE_OFFERING, LINECALLSTATE_CONNECTED,
                                           LINECALLSTATE_DISCONNECTED, LINECALLSTATE_IDLE}));
  for (LONG r : {mc, an}) EXPECT_EQ(Completions(r), 1u);
  EXPECT_EQ(H().close_call(a), 0);
  EXPECT_EQ(H().close_call(b), 0);
  EXPECT_EQ(Pending(0), 0);
  EXPECT_EQ(Pending(1), 0);
  EXPECT_EQ(Entries(0), 0);
  EXPECT_EQ(Entries(1), 0);
  EXPECT_TRUE(P().model_calls().empty());
}

TEST_F(CallControlE2E, OutsideNumberRedirectSecureAndDial) {
  Start();
  pbx::CallModelOptions o;
  o.far_end = pbx::FarEnd::Answers;
  o.far_end_delay = std::chrono::milliseconds(50);
  P().enable_call_model(o);
  Open(E001);
  Open(E002);
  Open(E003);
  std::uint64_t from = H().log().last_seq();
  std::uint64_t pbxfrom = P().next_seq();
  HTAPICALL a = nullptr;
  ASSERT_EQ(Done(H().make_call(E001, "0311112222:5550", &a)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONNECTED, from, a));
  // The caller number rides behind the other fields.
  pbx::Received f = Request(10, pbxfrom);
  pbx::Bytes tail4(f.payload.end() - 5, f.payload.end());
  EXPECT_EQ(tail4, (pbx::Bytes{4, '5', '5', '5', '0'}));

  pbxfrom = P().next_seq();
  ASSERT_EQ(Done(H().secure(a)), 0);
  EXPECT_EQ(Request(16, pbxfrom).payload.size(), 8u);  // no parameters
  pbxfrom = P().next_seq();
  ASSERT_EQ(Done(H().dial(a, "12#")), 0);
  pbx::Received fd = Request(6, pbxfrom);
  EXPECT_EQ(pbx::Bytes(fd.payload.begin() + 8, fd.payload.end()), (pbx::Bytes{3, '1', '2', '#'}));
  // Unhold and swap hold want a held call; hold events come later.
  EXPECT_EQ(H().unhold(a), LINEERR_INVALCALLSTATE);
  ASSERT_EQ(Done(H().drop(a)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, from, a));
  EXPECT_EQ(H().close_call(a), 0);

  // Redirect of a call ringing at E002 to E003.
  from = H().log().last_seq();
  HTAPICALL c = nullptr;
  ASSERT_EQ(Done(H().make_call(E001, Number(1), &c)), 0);
  HTAPICALL b = NewCall(E002, from);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_OFFERING, from, b));
  pbxfrom = P().next_seq();
  ASSERT_EQ(Done(H().redirect(b, Number(2))), 0);
  pbx::Received fr = Request(14, pbxfrom);
  std::string n2 = Number(2);
  pbx::Bytes want = {0, 2, 0x01, 0x00, (std::uint8_t)n2.size()};
  want.insert(want.end(), n2.begin(), n2.end());
  EXPECT_EQ(pbx::Bytes(fr.payload.begin() + 8, fr.payload.end()), want);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_IDLE, from, b));
  HTAPICALL r = NewCall(E003, from);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(WaitState(E003, LINECALLSTATE_OFFERING, from, r));
  // The caller gives up: the ringing party stops ringing. (The caller's own
  // call learns its far end only from the dial-tone and ringback events, so
  // its release is not matched to it yet; TAPI's close frees it.)
  ASSERT_EQ(Done(H().drop(c)), 0);
  ASSERT_TRUE(WaitState(E003, LINECALLSTATE_IDLE, from, r));
  for (HTAPICALL x : {b, c, r}) EXPECT_EQ(H().close_call(x), 0);
  for (DWORD row : {0u, 1u, 2u}) {
    EXPECT_EQ(Pending(row), 0) << row;
    EXPECT_EQ(Entries(row), 0) << row;
  }
}

// A redirect of a ringing call to the port it rings at is refused: the
// call rings on, the one call of the port, and its answer connects it.
// Carried out, the call stopped ringing and rang the port again as a new
// call, which an answer of the old one still in flight took: the line kept
// two calls for the one at the PBX, one talking for good (soak bridge-1,
// seed 46).
TEST_F(CallControlE2E, ARedirectToThePortItRingsAtIsRefusedAndTheCallRingsOn) {
  Start();
  Open(E001);
  Open(E002);
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a = nullptr;
  ASSERT_EQ(Done(H().make_call(E001, Number(1), &a)), 0);
  HTAPICALL b = NewCall(E002, from);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_OFFERING, from, b));
  EXPECT_NE(Done(H().redirect(b, Number(1))), 0);
  ASSERT_EQ(Done(H().answer(b)), 0);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_CONNECTED, from, b));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONNECTED, from, a));
  EXPECT_EQ(States(b), (std::vector<DWORD>{LINECALLSTATE_OFFERING, LINECALLSTATE_CONNECTED}));
  EXPECT_EQ(Entries(1), 1);
  ASSERT_EQ(Done(H().drop(a)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, from, a));
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_IDLE, from, b));
  for (HTAPICALL x : {a, b}) EXPECT_EQ(H().close_call(x), 0);
  for (DWORD row : {0u, 1u}) {
    EXPECT_EQ(Pending(row), 0) << row;
    EXPECT_EQ(Entries(row), 0) << row;
  }
}

TEST_F(CallControlE2E, TalkDropDialogOfMakeCalls) {
  Start(true);
  Open(E001);
  Open(E002);
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a = nullptr;
  ASSERT_EQ(Done(H().make_call(E001, Number(1), &a)), 0);
  auto created = H().wait_for(host::line_message(LINE_CREATEDIALOGINSTANCE), WAIT, from);
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->data.size(), 20u);
  std::uint32_t hd = (std::uint32_t)(ULONG_PTR)H().hd_call(a);
  EXPECT_EQ(pbx::get_u32(created->data, 0), 0u);     // line row
  EXPECT_EQ(created->data[4], 'E');                  // line table
  EXPECT_EQ(pbx::get_u32(created->data, 8), (hd >> 10) & 0xF);  // page
  EXPECT_EQ(pbx::get_u32(created->data, 12), hd & 0x3FF);       // entry
  EXPECT_EQ(pbx::get_u32(created->data, 16), 0u);
  EXPECT_EQ(created->text, "TLV_TSPUI.dll");
  const std::vector<host::DialogRecord> dialogs = H().dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  // The dialog is open: a second make call on the line is refused.
  HTAPICALL x = nullptr;
  EXPECT_EQ(H().make_call(E001, Number(1), &x), LINEERR_OPERATIONFAILED);

  // Connected: the dialog is told the call ended.
  HTAPICALL b = NewCall(E002, from);
  ASSERT_EQ(Done(H().answer(b)), 0);
  auto notice = [&](DWORD value) {
    return H().wait_for(
        [value](const host::Event &e) {
          return e.kind == host::EventKind::LineEvent && e.msg == LINE_SENDDIALOGINSTANCEDATA && e.data.size() == 4 &&
                 pbx::get_u32(e.data, 0) == value;
        },
        WAIT, from);
  };
  ASSERT_TRUE(notice(VTSP_UIMSG_CALLEND).has_value());
  ASSERT_EQ(Done(H().drop(a)), 0);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_IDLE, from, b));
  // The caller's release ends its dialog too: it must be past before the
  // next call's dialog opens, or the notice would reach that one.
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, from, a));

  // TAPI frees the dialog; a make call the PBX refuses fails the new dialog.
  ASSERT_EQ(H().free_dialog_instance(dialogs.front().hdDlgInst), 0);
  P().script('R', 10, pbx::Reply::failure(1).times(1));
  from = H().log().last_seq();
  HTAPICALL f = nullptr;
  ASSERT_EQ(Done(H().make_call(E001, Number(1), &f)), LINEERR_INVALADDRESS);
  ASSERT_TRUE(notice(VTSP_UIMSG_CALLFAIL).has_value());
  // TAPI closes the refused call too: its entry waited for that.
  for (HTAPICALL y : {a, b, f}) EXPECT_EQ(H().close_call(y), 0);
  EXPECT_EQ(Entries(0), 0);
  EXPECT_EQ(Pending(0), 0);
}

// The talk/drop dialog itself, as a person uses it: once the caller's
// telephone rings back, Talk reports the call connected; Hang Up sends the
// PBX its drop.
class TalkDropE2E : public CallControlE2E {
 protected:
  void StartWithDialog() {
    Start(true);
    pbx::CallModelOptions o;
    o.caller_progress = true;
    P().enable_call_model(o);
    Open(E001);
    Open(E002);
  }
  static HWND Dialog() { return tsp_e2e::TalkDropDialog(WAIT); }
  static bool Usable(HWND dlg, int id) { return tsp_e2e::DialogControlUsable(dlg, id, WAIT); }
};

TEST_F(TalkDropE2E, TalkReportsTheCallConnected) {
  StartWithDialog();
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a = nullptr;
  ASSERT_EQ(Done(H().make_call(E001, Number(1), &a)), 0);
  HWND dlg = Dialog();
  ASSERT_NE(dlg, nullptr);
  HTAPICALL b = NewCall(E002, from);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_OFFERING, from, b));
  ASSERT_TRUE(Usable(dlg, 1019)) << "Talk is offered once the telephone rings back";
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1019)));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONNECTED, from, a));
  ASSERT_TRUE(plat_UiWaitGone(dlg, WAIT));
  ASSERT_EQ(Done(H().drop(a)), 0);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_IDLE, from, b));
  for (HTAPICALL y : {a, b}) EXPECT_EQ(H().close_call(y), 0);
}

TEST_F(TalkDropE2E, HangUpSendsTheDrop) {
  StartWithDialog();
  std::uint64_t from = H().log().last_seq();
  std::uint64_t mark = P().next_seq();
  HTAPICALL c = nullptr;
  ASSERT_EQ(Done(H().make_call(E001, Number(1), &c)), 0);
  HWND dlg = Dialog();
  ASSERT_NE(dlg, nullptr);
  ASSERT_TRUE(Usable(dlg, 1018));
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1018)));
  ASSERT_TRUE(P().wait_for(pbx::is_query('R', 7), std::chrono::milliseconds(WAIT), mark).has_value())
      << "Hang Up sent no drop";
  ASSERT_TRUE(plat_UiWaitGone(dlg, WAIT));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, from, c));
  EXPECT_EQ(H().close_call(c), 0);
}

TEST_F(CallControlE2E, EventsAndAnswersInEitherOrder) {
  Start();
  Open(E001);
  Open(E002);
  Open(T001);
  // A trunk's offering overtakes the answer to a make call on that trunk:
  // the request fails once, the offered call is TAPI's, the made one is
  // gone once its answer has come and TAPI has closed it.
  P().disable_call_model();
  pbx::OfferingParts o;
  o.port = "T001";
  o.other = "E003";
  o.caller = "0311112222";
  pbx::Reply rep;
  for (auto &part : pbx::offering(o)) rep = rep.and_insert(0, part);
  P().script('R', 10, rep.times(1));
  std::uint64_t from = H().log().last_seq();
  HTAPICALL t = nullptr;
  LONG mc = H().make_call(T001, "0311112222", &t);
  EXPECT_EQ(Done(mc), LINEERR_OPERATIONFAILED);
  HTAPICALL offered = NewCall(T001, from);
  ASSERT_NE(offered, nullptr);
  ASSERT_TRUE(WaitState(T001, LINECALLSTATE_OFFERING, from, offered));
  EXPECT_TRUE(WaitFor([] { return Locked("T001", [] { return G_tsp_trktblp[0].pbx_reqcntT; }) == 0; }));
  EXPECT_EQ(H().close_call(t), 0);
  auto trunkEntries = [] {
    return Locked("T001", [] {
      int n = 0;
      for (auto &e : G_tsp_trktblp[0].call.calltblp->entry) n += e.hdCall != 0;
      return n;
    });
  };
  EXPECT_TRUE(WaitFor([&] { return trunkEntries() == 1; }));
  EXPECT_EQ(Completions(mc), 1u);
  EXPECT_EQ(Locked("T001", [] { return G_tsp_trktblp[0].pbx_reqcntT; }), 0);

  // A PBX that reports the connect before it answers the answer request.
  pbx::CallModelOptions first;
  first.events_before_answer = true;
  P().enable_call_model(first);
  from = H().log().last_seq();
  HTAPICALL a = nullptr;
  ASSERT_EQ(Done(H().make_call(E001, Number(1), &a)), 0);
  HTAPICALL b = NewCall(E002, from);
  LONG an = H().answer(b);
  EXPECT_EQ(Done(an), 0);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_CONNECTED, from, b));
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONNECTED, from, a));
  EXPECT_EQ(Completions(an), 1u);

  // The far end hangs up while the drop is still unanswered: the drop
  // completes once, each call goes idle once.
  P().script('R', 7, pbx::Reply::success().after(std::chrono::milliseconds(300)).times(1));
  LONG dr = H().drop(a);
  ASSERT_GT(dr, 0);
  for (auto &e : pbx::script_released("E001", "E002", "E002")) P().send_frame(e);
  EXPECT_EQ(Done(dr), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, from, a));
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_IDLE, from, b));
  // The model's own release of the call followed the answer; a marker
  // behind it (E004 out of service) shows it has been handled.
  ASSERT_GT(P().send_frame(pbx::out_of_service("E004")), 0);
  ASSERT_TRUE(WaitFor([] { return Locked("E004", [] { return G_tsp_exttblp[3].ext_state == VTSP_NOTMOUNTED; }); }));
  EXPECT_EQ(Completions(dr), 1u);
  auto idles = [&](HTAPICALL c) {
    auto s = States(c);
    return std::count(s.begin(), s.end(), (DWORD)LINECALLSTATE_IDLE);
  };
  EXPECT_EQ(idles(a), 1);
  EXPECT_EQ(idles(b), 1);
  for (HTAPICALL y : {a, b, offered}) EXPECT_EQ(H().close_call(y), 0);
  EXPECT_EQ(Pending(0), 0);
  EXPECT_EQ(Pending(1), 0);
}

// A call stops ringing while TAPI's answer of it waits behind another
// request, and its caller's next call rings before the answer's turn. The
// PBX knows no handle of a call it offers: an answer naming that caller
// takes whatever of its calls rings there, so the answer sent late connected
// the new call, which nobody answered, beside the old one. It fails unsent,
// on an extension (its stopped call IDLE) as on the trunk the call comes in
// on (its stopped call kept DISCONNECTED for TAPI's drop).
class StoppedRingingE2E : public CallControlE2E, public ::testing::WithParamInterface<DWORD> {};

TEST_P(StoppedRingingE2E, AnAnswerOfACallThatStoppedRingingIsNotSent) {
  const DWORD line = GetParam();
  const DWORD stopped = line == T001 ? LINECALLSTATE_DISCONNECTED : LINECALLSTATE_IDLE;
  // The forwarding below is answered by the test; the answer timer stays
  // out of the way however slow the machine.
  Start(false, 0, 10);
  Open(line);
  Open(E002);
  std::uint64_t from = H().log().last_seq();
  const HTAPICALL first = RingFromOutside(line, from);
  ASSERT_NE(first, nullptr);

  // The answer waits behind a request the PBX holds; the caller gives up
  // and calls again before its turn.
  Behind b;
  ASSERT_NO_FATAL_FAILURE(
      CallerCallsAgainWhileARequestWaits(line, first, stopped, [&](HTAPICALL c) { return H().answer(c); }, &b));
  const LONG fw = b.fw, an = b.req;
  const std::uint64_t pbxfrom = b.pbxfrom;
  from = b.from;
  const HTAPICALL second = b.second;

  EXPECT_EQ(Done(fw), 0);
  EXPECT_EQ(Done(an), LINEERR_OPERATIONFAILED);
  EXPECT_FALSE(P().wait_for([](const pbx::Received &r) { return r.kind() == 'R' && r.payload[1] == 1; },
                            std::chrono::milliseconds(0), pbxfrom)
                   .has_value())
      << "the answer reached the PBX";
  EXPECT_FALSE(H().wait_for(host::call_state(line, LINECALLSTATE_CONNECTED, second), 0, from).has_value())
      << "the new call connected unanswered";
  EXPECT_EQ(Locked(Port(line), [&] { return Entry(Hd(second))->dwCallStates; }), (DWORD)LINECALLSTATE_OFFERING);
  // The line's count goes down just after the failure is completed.
  EXPECT_TRUE(WaitFor([&] { return Pending(line) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(AtTheExtensionAndTheTrunk, StoppedRingingE2E, ::testing::Values(E001, T001));

// TAPI drops a call while the drop waits behind another request, the far
// party hangs up before the drop's turn, and calls the extension again. The
// drop, built while the call was live, names that party: sent late, it ended
// the new call, which rang at the extension. The call the PBX ended is
// ended here and the drop completes, never sent.
TEST_F(CallControlE2E, ADropOfACallThePbxEndedMeanwhileIsNotSent) {
  // The forwarding below is answered by the test; the answer timer stays
  // out of the way however slow the machine.
  Start(false, 0, 10);
  Open(E001);
  Open(E002);
  std::uint64_t from = H().log().last_seq();
  const HTAPICALL first = RingFromOutside(E001, from);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(Done(H().answer(first)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONNECTED, from, first));

  // The drop waits behind a request the PBX holds; the caller hangs up and
  // calls again before its turn.
  Behind b;
  ASSERT_NO_FATAL_FAILURE(CallerCallsAgainWhileARequestWaits(
      E001, first, LINECALLSTATE_IDLE, [&](HTAPICALL c) { return H().drop(c); }, &b));
  const LONG fw = b.fw, dr = b.req;
  const std::uint64_t pbxfrom = b.pbxfrom;
  from = b.from;
  const HTAPICALL second = b.second;

  EXPECT_EQ(Done(fw), 0);
  EXPECT_EQ(Done(dr), 0);
  EXPECT_EQ(Completions(dr), 1u);
  // The line's count goes down just after the drop is completed.
  EXPECT_TRUE(WaitFor([&] { return Pending(E001) == 0; }));
  // A request behind the drop: once it is at the PBX, the loop has dealt
  // with the drop.
  const std::uint64_t behind = P().next_seq();
  ASSERT_EQ(Done(H().forward(E002, LINEFORWARDMODE_UNCOND, Number(2), 0)), 0);
  EXPECT_FALSE(P().wait_for(pbx::is_query('R', 7), std::chrono::milliseconds(0), pbxfrom).has_value())
      << "the drop reached the PBX";
  EXPECT_TRUE(P().wait_for(pbx::is_query('R', 8), std::chrono::milliseconds(0), behind).has_value());
  EXPECT_FALSE(H().wait_for(host::call_state(E001, LINECALLSTATE_IDLE, second), 0, from).has_value())
      << "the new call ended";
  EXPECT_EQ(Locked(Port(E001), [&] { return Entry(Hd(second))->dwCallStates; }), (DWORD)LINECALLSTATE_OFFERING);
  auto idles = [&](HTAPICALL c) {
    auto st = States(c);
    return std::count(st.begin(), st.end(), (DWORD)LINECALLSTATE_IDLE);
  };
  EXPECT_EQ(idles(first), 1) << "TAPI was told the call's end again";
}

// TAPI's threads race: one closes a call while another, holding its handle
// from before, asks for a request on it. The call goes on at the PBX, so its
// entry stays, but TAPI no longer holds it: a request taken on it belongs to
// no line TAPI has open, so closing the line would not end it, and the
// answer coming after that close (or never, as here) completes nothing. The
// request is refused as on any handle TAPI has let go.
TEST_F(CallControlE2E, RequestsOnACallTapiClosedAreRefused) {
  Start();
  Open(E001);
  Open(E002);
  HTAPICALL a = nullptr, b = nullptr;
  ASSERT_NO_FATAL_FAILURE(Connect(E001, E002, &a, &b));
  const HDRVCALL hd = Hd(a);
  ASSERT_NE(hd, nullptr);
  ASSERT_EQ(H().close_call(a), 0);
  ASSERT_EQ(Locked(Port(E001), [&] { return Entry(hd)->dwCallStates; }), (DWORD)LINECALLSTATE_CONNECTED);

  // The PBX would leave each request unanswered.
  for (int func : {9, 7, 22}) P().script('R', func, pbx::Reply::silent().times(1));
  const std::uint64_t pbxfrom = P().next_seq();
  struct Case {
    const char *what;
    std::function<LONG(DRV_REQUESTID)> request;
  };
  const std::vector<Case> cases = {
      {"hold", [&](DRV_REQUESTID id) { return H().call(&host::Entries::TSPI_lineHold, id, hd); }},
      {"drop", [&](DRV_REQUESTID id) { return H().call(&host::Entries::TSPI_lineDrop, id, hd, (LPCSTR) nullptr, DWORD{0}); }},
      {"secure", [&](DRV_REQUESTID id) { return H().call(&host::Entries::TSPI_lineSecureCall, id, hd); }},
  };
  DRV_REQUESTID id = 900001;
  for (const Case &c : cases) EXPECT_EQ(c.request(id++), LINEERR_INVALCALLHANDLE) << c.what;
  EXPECT_EQ(Pending(E001), 0);
  EXPECT_EQ(Locked(Port(E001), [&] { return Entry(hd)->dwRequestID; }), 0u);
  for (int func : {9, 7, 22}) EXPECT_FALSE(P().wait_for(pbx::is_query('R', func), std::chrono::milliseconds(0), pbxfrom)) << func;

  // Every line closed: nothing is left pending at TAPI.
  ASSERT_EQ(H().close_call(b), 0);
  ASSERT_EQ(H().close_line(E001), 0);
  ASSERT_EQ(H().close_line(E002), 0);
  EXPECT_TRUE(H().ledger().pending().empty());
}

// Many TAPI threads at once on several lines while the PBX streams the
// events of their calls: every request completes once, nothing is left.
TEST_F(CallControlE2E, ManyThreadsWhileEventsStream) {
  Start();
  pbx::CallModelOptions o;
  o.far_end = pbx::FarEnd::Answers;
  P().enable_call_model(o);
  for (DWORD id : {E001, E002, E003, (DWORD)3}) Open(id);
  constexpr int kThreads = 4, kCalls = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; i++) {
        std::uint64_t from = H().log().last_seq();
        HTAPICALL c = nullptr;
        // Two threads share E001, the others have a line each.
        DWORD line = t < 2 ? E001 : (DWORD)t;
        LONG mc = H().make_call(line, "0399" + std::to_string(t * 100 + i), &c);
        auto r = mc > 0 ? H().wait_completion((DRV_REQUESTID)mc, WAIT) : std::nullopt;
        if (!r || *r != 0 || !WaitState(line, LINECALLSTATE_CONNECTED, from, c)) {
          failures++;
          continue;
        }
        LONG dr = H().drop(c);
        auto d = dr > 0 ? H().wait_completion((DRV_REQUESTID)dr, WAIT) : std::nullopt;
        if (!d || *d != 0 || !WaitState(line, LINECALLSTATE_IDLE, from, c)) failures++;
        H().close_call(c);
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::map<DRV_REQUESTID, int> done;
  for (const host::Event &e : H().events())
    if (e.kind == host::EventKind::Completion) done[e.request_id]++;
  for (auto &[id, n] : done) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(done.size(), (size_t)(2 * kThreads * kCalls));
  for (DWORD row = 0; row < 4; row++) {
    EXPECT_EQ(Pending(row), 0) << row;
    EXPECT_EQ(Entries(row), 0) << row;
  }
}

// The link lost mid-call with a request unanswered: the open lines hear it,
// the unanswered request is completed once when the tables are rebuilt, and
// a new call works once the provider is back.
TEST_F(CallControlE2E, LinkLossMidCallThenANewCall) {
  Start(false, 1);
  Open(E001);
  Open(E002);
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a = nullptr;
  ASSERT_EQ(Done(H().make_call(E001, Number(1), &a)), 0);
  HTAPICALL b = NewCall(E002, from);
  ASSERT_EQ(Done(H().answer(b)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONNECTED, from, a));
  // The PBX answers the hold only after the link is gone.
  P().script('R', 9, pbx::Reply::success().after(std::chrono::milliseconds(60000)).times(1));
  LONG hl = H().hold(a);
  ASSERT_GT(hl, 0);
  ASSERT_TRUE(P().wait_for(pbx::is_query('R', 9), std::chrono::milliseconds(WAIT)).has_value());
  std::uint64_t mark = H().log().last_seq();
  ASSERT_TRUE(P().refuse_connections());
  P().drop_connections();
  auto oos = H().wait_for(
      [](const host::Event &e) {
        return e.msg == LINE_LINEDEVSTATE && e.param1 == LINEDEVSTATE_OUTOFSERVICE && e.htLine == host::line_handle(0);
      },
      30000, mark);
  ASSERT_TRUE(oos.has_value());
  P().clear_scripts();
  ASSERT_TRUE(P().accept_connections());
  auto done = H().wait_completion((DRV_REQUESTID)hl, 120000);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, LINEERR_OPERATIONFAILED);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, mark, a));
  // The PBX kept the call through the loss of the link: its parties hang
  // up, or E002 would be busy for the new call.
  P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("E001"); });
  // In service again: a new call goes through.
  ASSERT_TRUE(WaitFor([&] {
    HTAPICALL x = nullptr;
    std::uint64_t f2 = H().log().last_seq();
    LONG mc = H().make_call(E001, Number(1), &x);
    if (mc < 0) return false;
    auto r = H().wait_completion((DRV_REQUESTID)mc, WAIT);
    return r && *r == 0 && NewCall(E002, f2) != nullptr;
  }, 120000));
  EXPECT_EQ(Completions(hl), 1u);
}

// A call placed with the dialog and let go by TAPI before its end reached
// the dialog: the dialog is told the call ended and goes, or it waits for a
// notice that can no longer come and TAPI's side of it never ends.
class TalkDropLetGoE2E : public TalkDropE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(TalkDropLetGoE2E, TheDialogEnds) {
  const bool close_call = GetParam();
  StartWithDialog();
  const std::uint64_t from = H().log().last_seq();
  HTAPICALL a = nullptr;
  ASSERT_EQ(Done(H().make_call(E001, Number(1), &a)), 0);
  ASSERT_NE(Dialog(), nullptr);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_RINGBACK, from, a));
  if (close_call) {
    EXPECT_EQ(H().close_call(a), 0);
  }
  EXPECT_EQ(H().close_line(E001), 0);
  auto end = H().wait_for([](const host::Event &e) { return e.kind == host::EventKind::DialogEnd; }, WAIT, from);
  EXPECT_TRUE(end.has_value()) << "the dialog still runs";
  if (!end.has_value()) std::_Exit(1);  // the host's unload would wait for it for ever  // the host's unload would wait for it for ever
}

// The dialog let go at the line's close is freed by TAPI only once the line
// is open again and a new call's dialog is up: that free must leave the new
// dialog, which ends with its call as any other.
TEST_F(TalkDropE2E, ALateFreeOfTheDialogLetGoAtTheCloseLeavesTheNextOne) {
  StartWithDialog();
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a = nullptr;
  ASSERT_EQ(Done(H().make_call(E001, Number(1), &a)), 0);
  ASSERT_NE(Dialog(), nullptr);
  const std::vector<host::DialogRecord> first = H().dialogs();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_RINGBACK, from, a));
  EXPECT_EQ(H().close_call(a), 0);
  EXPECT_EQ(H().close_line(E001), 0);
  ASSERT_TRUE(H().wait_for([](const host::Event &e) { return e.kind == host::EventKind::DialogEnd; }, WAIT, from));
  P().change_model([](pbx::CallModel &m, const pbx::Config &) { return m.hang_up("E001"); });
  // The PBX's end of the first call reaches the line no more: a notice of
  // it would end the next dialog.
  ASSERT_TRUE(WaitFor([&] { return P().model_calls().empty() && Entries(0) == 0; }));

  Open(E001);
  from = H().log().last_seq();
  HTAPICALL b = nullptr;
  ASSERT_EQ(Done(H().make_call(E001, Number(1), &b)), 0);
  auto created = H().wait_for(host::line_message(LINE_CREATEDIALOGINSTANCE), WAIT, from);
  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_RINGBACK, from, b));
  // TAPI's free of the first dialog, late.
  H().free_dialog_instance(first.front().hdDlgInst);
  ASSERT_EQ(Done(H().drop(b)), 0);
  auto end = H().wait_for([](const host::Event &e) { return e.kind == host::EventKind::DialogEnd; }, WAIT, from);
  EXPECT_TRUE(end.has_value()) << "the new call's dialog still runs";
  if (!end.has_value()) std::_Exit(1);  // the host's unload would wait for it for ever
  EXPECT_EQ(H().close_call(b), 0);
}

INSTANTIATE_TEST_SUITE_P(MakeCallDialog, TalkDropLetGoE2E, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "CallClosedFirst" : "WithTheLine");
                         });

} // namespace

namespace {

// A make call request from a port to a number, as the PBX receives it.
std::function<bool(const pbx::Received &)> MakeCallTo(const char *port, const std::string &number) {
  return [port, number](const pbx::Received &r) {
    const pbx::Bytes &q = r.payload;
    if (q.size() < 10 || q[0] != 'R' || q[1] != 10 || pbx::get_u16(q, 2) != *pbx::parse_port(port)) return false;
    return std::string(q.begin() + 10, q.begin() + 10 + std::min<std::size_t>(q[9], q.size() - 10)) == number;
  };
}

// A call TAPI makes with a request of its own (a make call, a pickup, an
// unpark) and closes while that record still waits behind an answer the PBX
// holds back frees its entry, and the next make call on the line takes the
// same entry and so the same handle. The first record, read after that,
// must not go to the PBX as the second call's, nor its answer complete the
// second call's request: the PBX is asked for the second call's own
// destination, and the second call's request ends with that call's answer.
struct FirstCall {
  const char *name;
  int func;  // the first record's function code
};
void PrintTo(const FirstCall &k, std::ostream *os) { *os << k.name; }

class ClosedCallRecordE2E : public CallControlE2E, public ::testing::WithParamInterface<FirstCall> {};

TEST_P(ClosedCallRecordE2E, AClosedCallsRecordIsNotSentForTheCallThatTookItsEntry) {
  const FirstCall &k = GetParam();
  Start();
  Open(E001);
  Open(E002);
  const std::string first = Number(1), second = Number(3);
  // A make call before them keeps the PBX busy: its answer comes when the
  // test sends it, once TAPI has closed the first call and made the second.
  P().script('R', 10, pbx::Reply::silent().times(1));
  std::uint64_t from = P().next_seq();
  HTAPICALL held = nullptr;
  LONG hold_back = H().make_call(1, config.extensions[2].number, &held);
  ASSERT_GT(hold_back, 0);
  const auto busy = P().wait_for(MakeCallTo(Port(1), config.extensions[2].number),
                                 std::chrono::milliseconds(tsp_e2e::kWait), from);
  ASSERT_TRUE(busy.has_value());
  HTAPICALL a = nullptr, b = nullptr;
  LONG ra = 0;
  if (k.func == 10) ra = H().make_call(0, first, &a);
  else if (k.func == 12) ra = H().pickup(0, first, "", &a);
  else ra = H().unpark(0, "01", &a);
  ASSERT_GT(ra, 0);
  const HDRVCALL ha = Hd(a);
  ASSERT_EQ(H().close_call(a), 0);
  LONG rb = H().make_call(0, second, &b);
  ASSERT_GT(rb, 0);
  ASSERT_EQ(Hd(b), ha) << "the second call took the first call's entry";
  Send(std::vector<pbx::Bytes>{pbx::result_payload(busy->payload, 0, 0)});
  EXPECT_TRUE(P().wait_for(MakeCallTo(Port(0), second), std::chrono::milliseconds(tsp_e2e::kWait), from).has_value())
      << "the PBX never heard the second call's make call";
  auto first_record = [&](const pbx::Received &r) {
    if (k.func == 10) return MakeCallTo(Port(0), first)(r);
    const pbx::Bytes &q = r.payload;
    return q.size() >= 4 && q[0] == 'R' && q[1] == k.func && pbx::get_u16(q, 2) == *pbx::parse_port(Port(0));
  };
  EXPECT_FALSE(P().wait_for(first_record, std::chrono::milliseconds(0), from).has_value())
      << "the closed call's " << k.name << " went to the PBX under the second call's handle";
  Done(rb);
  (void)Done(hold_back);
}

INSTANTIATE_TEST_SUITE_P(Queued, ClosedCallRecordE2E,
                         ::testing::Values(FirstCall{"MakeCall", 10}, FirstCall{"Pickup", 12},
                                           FirstCall{"Unpark", 23}),
                         [](const ::testing::TestParamInfo<FirstCall> &i) { return std::string(i.param.name); });

// The same once the first record is out: the PBX holds back its answer
// while TAPI closes the call and makes the next one. That answer is the
// closed call's; the second call's request ends with its own, and the PBX
// hears the second call's make call.
TEST_F(CallControlE2E, AClosedMakeCallsAnswerDoesNotCompleteTheCallMadeAfterIt) {
  Start();
  Open(E001);
  const std::string first = Number(1), second = Number(3);
  P().script('R', 10, pbx::Reply::silent().times(1));
  std::uint64_t from = P().next_seq();
  HTAPICALL a = nullptr, b = nullptr;
  ASSERT_GT(H().make_call(0, first, &a), 0);
  const auto out = P().wait_for(MakeCallTo(Port(0), first), std::chrono::milliseconds(tsp_e2e::kWait), from);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(H().close_call(a), 0);
  LONG rb = H().make_call(0, second, &b);
  ASSERT_GT(rb, 0);
  Send(std::vector<pbx::Bytes>{pbx::result_payload(out->payload, 0, 0)});
  EXPECT_TRUE(P().wait_for(MakeCallTo(Port(0), second), std::chrono::milliseconds(tsp_e2e::kWait), from).has_value())
      << "the PBX never heard the second call's make call";
  EXPECT_EQ(Done(rb), 0);
}

}  // namespace
