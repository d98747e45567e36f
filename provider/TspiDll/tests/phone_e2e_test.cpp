// Phone devices end to end: the TAPI host loads the provider, the provider
// loads the driver, the driver talks to the PBX stand-in, whose key
// telephones answer the phone requests and report their changes. Open, caps
// and the filter; the stand-in's controls heard as PHONE_BUTTON and
// PHONE_STATE and seen in the queries; every set request and device-specific
// command from the frame the PBX receives to the change after its event;
// the PBX's refusals; the phone advanced mode; close; a link loss with the
// restart on.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "pbx/answers.h"
#include "pbx/phones.h"
#include "vtsp_bastbl.h"
#include "vtsp_driver.h"
#include "vtsp_lockorder.h"
#include "vtsp_rcv.h"
#include "vtsp_req.h"
#include "vtsp_rst.h"
#include "vtsp_tables.h"
#include "../../Common/tests/e2e_close_at_completion.h"
#include "../../Common/tests/e2e_fixture.h"

namespace {

const DWORD P1 = 0;  // phone device ID of E001
const int WAIT = tsp_e2e::kWait;

template <typename F> bool WaitFor(F cond, int ms = WAIT) { return tsp_e2e::WaitFor(cond, ms); }

pbx::Config Config() {
  pbx::Config c = pbx::small_config();
  return c;
}

class PhoneE2E : public tsp_e2e::ProviderE2E {
 protected:
  std::uint64_t mark = 0;

  PhoneE2E() { config = Config(); }
  void Start(host::ProviderSettings s = {}) {
    s.socktimer = 3;
    settings = s;
    ProviderE2E::Start();
    ASSERT_GT(H().num_phones(), 0u);
  }
  pbx::StandIn &PBX() { return P(); }

  void Mark() { mark = H().log().last_seq(); }
  // The next phone message of P1 after the mark.
  std::optional<host::Event> Heard(DWORD msg, DWORD p1 = 0) {
    auto e = H().wait_for(
        [&](const host::Event &e) {
          return e.kind == host::EventKind::PhoneEvent && e.msg == msg && e.htPhone == host::phone_handle(P1) &&
                 (p1 == 0 || e.param1 == p1);
        },
        WAIT, mark);
    if (e) mark = e->seq;
    return e;
  }
  LONG Done(DRV_REQUESTID req) {
    auto r = H().wait_completion(req, WAIT);
    return r ? *r : 12345;
  }
  // The next phone request of this code the stand-in received, after from.
  pbx::Bytes Got(int code, std::uint64_t from) {
    auto f = PBX().wait_for(pbx::is_query('R', code), std::chrono::milliseconds(WAIT), from);
    return f ? f->payload : pbx::Bytes{};
  }
  void Watch() {
    std::uint64_t from = PBX().next_seq();
    ASSERT_EQ(H().phone_set_status_messages(P1, 0x1B7E7, 0x3E, 3), 0);
    ASSERT_FALSE(Got(0x28, from).empty());
  }
};

pbx::Bytes Req(std::uint8_t code, DRV_REQUESTID id, pbx::Bytes params) {
  pbx::Bytes q = {'R', code, 0x01, 0x00};
  pbx::put_u32(q, (std::uint32_t)id);
  q.insert(q.end(), params.begin(), params.end());
  return q;
}

TEST_F(PhoneE2E, OpenCapsWatchAndTheStandInsControls) {
  Start();
  ASSERT_EQ(H().open_phone(P1), 0);
  // Caps: a 196-byte structure says how much the whole needs.
  PHONECAPS small = {};
  small.dwTotalSize = 196;
  ASSERT_EQ(H().fn().TSPI_phoneGetDevCaps(P1, 0x20001, 0, &small), 0);
  EXPECT_EQ(small.dwUsedSize, 196u);
  EXPECT_GT(small.dwNeededSize, 196u);
  host::TapiBuffer caps(196);
  ASSERT_EQ(H().phone_dev_caps(P1, caps), 0);
  const PHONECAPS *c = caps.as<PHONECAPS>();
  EXPECT_EQ(caps.total_size(), small.dwNeededSize);
  EXPECT_EQ(caps.wide_text(c->dwPhoneNameSize, c->dwPhoneNameOffset), "EXTENSION 201 Keyset");
  EXPECT_NE(caps.wide_text(c->dwProviderInfoSize, c->dwProviderInfoOffset).find("Telephony Service Provider"),
            std::string::npos);
  EXPECT_EQ(caps.wide_text(22, c->dwDeviceClassesOffset + 20), "tapi/phone");

  // Watch: the stand-in sees the 26-byte filter frame.
  std::uint64_t from = PBX().next_seq();
  ASSERT_EQ(H().phone_set_status_messages(P1, 0x1B7E7, 0x3E, 3), 0);
  auto f = PBX().wait_for(pbx::is_query('R', 0x28), std::chrono::milliseconds(WAIT), from);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload.size() + 4, 26u);
  EXPECT_TRUE(f->length_ok);
  EXPECT_EQ(pbx::get_u32(f->payload, 10), 0x1B7E7u);
  EXPECT_EQ(pbx::get_u32(f->payload, 14), 0x3Eu);
  EXPECT_EQ(pbx::get_u32(f->payload, 18), 3u);
  ASSERT_TRUE(WaitFor([&] { return PBX().phones().state("E001")->filters == 1; }));

  // Each control reaches TAPI and the queries show it.
  pbx::Phones &ph = PBX().phones();
  Mark();
  PBX().send_frame(ph.press("E001", 30));
  auto b = Heard(PHONE_BUTTON);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->param1, 30u);
  EXPECT_EQ(b->param3, (DWORD_PTR)PHONEBUTTONSTATE_DOWN);
  PBX().send_frame(ph.release("E001", 30));
  b = Heard(PHONE_BUTTON);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->param3, (DWORD_PTR)PHONEBUTTONSTATE_UP);

  PBX().send_frame(ph.set_lamp("E001", 7, 7, 2));
  ASSERT_TRUE(Heard(PHONE_STATE, PHONESTATE_LAMP));
  DWORD mode = 0;
  EXPECT_EQ(H().phone_lamp(P1, 7, &mode), 0);
  EXPECT_EQ(mode, (DWORD)PHONELAMPMODE_STEADY);
  EXPECT_EQ(H().phone_lamp(P1, 8, &mode), PHONEERR_NOMEM) << "a lamp never reported";

  PBX().send_frame(ph.set_display("E001", 2, "SECOND ROW"));
  ASSERT_TRUE(Heard(PHONE_STATE, PHONESTATE_DISPLAY));
  host::TapiBuffer d(64);
  ASSERT_EQ(H().phone_display(P1, d), 0);
  const VARSTRING *v = d.as<VARSTRING>();
  std::string text = d.ascii_text(v->dwStringSize, v->dwStringOffset);
  ASSERT_EQ(text.size(), 85u);
  EXPECT_EQ(text[0], 1);
  EXPECT_EQ(text.substr(1 + 28, 10), "SECOND ROW");
  PBX().send_frame(ph.set_width("E001", 28));
  ASSERT_TRUE(Heard(PHONE_STATE, PHONESTATE_DISPLAY));
  ASSERT_EQ(H().phone_display(P1, d), 0);
  EXPECT_EQ(d.ascii_text(d.as<VARSTRING>()->dwStringSize, d.as<VARSTRING>()->dwStringOffset)[0], 2);

  PBX().send_frame(ph.set_ring("E001", 4, 15));
  ASSERT_TRUE(Heard(PHONE_STATE, PHONESTATE_RINGMODE));
  auto rv = Heard(PHONE_STATE, PHONESTATE_RINGVOLUME);
  ASSERT_TRUE(rv);
  EXPECT_EQ(rv->param2, 0xFFFFu);

  PBX().send_frame(ph.set_volume("E001", 1, 7));
  ASSERT_TRUE(Heard(PHONE_STATE, PHONESTATE_HANDSETVOLUME));
  DWORD vol = 0;
  EXPECT_EQ(H().phone_volume(P1, PHONEHOOKSWITCHDEV_HANDSET, &vol), 0);
  EXPECT_EQ(vol, 0xFFFFu);

  PBX().send_frame(ph.set_hook("E001", 2, 0x1C));
  auto hk = Heard(PHONE_STATE, PHONESTATE_SPEAKERHOOKSWITCH);
  ASSERT_TRUE(hk);
  EXPECT_EQ(hk->param2, 0x0Cu);
  DWORD devs = 0;
  EXPECT_EQ(H().phone_hook_switch(P1, &devs), 0);
  EXPECT_EQ(devs, (DWORD)PHONEHOOKSWITCHDEV_SPEAKER);

  PBX().send_frame(ph.program("E001", 40, 905, "PROG"));
  ASSERT_TRUE(Heard(PHONE_STATE, PHONESTATE_OTHER));
  host::TapiBuffer bi(40);
  ASSERT_EQ(H().phone_button_info(P1, 40, bi), 0) << "grown from 40 bytes";
  const PHONEBUTTONINFO *p = bi.as<PHONEBUTTONINFO>();
  EXPECT_EQ(bi.wide_text(p->dwButtonTextSize, p->dwButtonTextOffset), "LOOPKEY");
  EXPECT_EQ(bi.wide_text(p->dwDevSpecificSize, p->dwDevSpecificOffset), "PROG");
  EXPECT_EQ(p->dwButtonMode, (DWORD)PHONEBUTTONMODE_CALL);

  // Raw events with IDs past the table: logged, nothing heard.
  const std::uint64_t quiet = H().log().last_seq();
  PBX().send_frame(pbx::phone_lamp_event("E001", 227, 1, 1));
  PBX().send_frame(pbx::phone_button_event("E001", 255, 0));
  PBX().send_frame(pbx::phone_buttoninfo_event("E001", 227, 1, "X"));
  PBX().send_frame(pbx::phone_display_event("E001", 1, std::string(30, 'W')));
  ASSERT_TRUE(Heard(PHONE_STATE, PHONESTATE_DISPLAY)) << "a bad width still reports the display";
  auto after = H().events(quiet);
  int phone_msgs = 0;
  for (auto &e : after) phone_msgs += e.kind == host::EventKind::PhoneEvent;
  EXPECT_EQ(phone_msgs, 1);

  // Close after masks: the zero filter goes out.
  from = PBX().next_seq();
  ASSERT_EQ(H().close_phone(P1), 0);
  f = PBX().wait_for(pbx::is_query('R', 0x28), std::chrono::milliseconds(WAIT), from);
  ASSERT_TRUE(f);
  EXPECT_EQ(pbx::get_u32(f->payload, 10), 0u);
  // Reopened and closed without masks: nothing goes out.
  ASSERT_EQ(H().open_phone(P1), 0);
  from = PBX().next_seq();
  ASSERT_EQ(H().close_phone(P1), 0);
  EXPECT_FALSE(PBX().wait_for(pbx::is_query('R', 0x28), std::chrono::milliseconds(300), from));
}

TEST_F(PhoneE2E, SetRequestsAndCommandsFromFrameToChange) {
  Start();
  ASSERT_EQ(H().open_phone(P1), 0);
  Watch();
  struct Case {
    const char *name;
    std::function<LONG(DRV_REQUESTID *)> call;
    std::uint8_t code;
    pbx::Bytes params;
    DWORD state;  // the PHONE_STATE reported after (0: PHONE_BUTTON; ~0: none)
  };
  std::string disp = std::string(1, '\x01') + "HELLO";
  const std::vector<Case> cases = {
      {"lamp", [&](DRV_REQUESTID *r) { return H().phone_set_lamp(P1, 5, PHONELAMPMODE_FLASH, r); }, 0x23,
       {5, 1, 0, 1}, PHONESTATE_LAMP},
      {"display", [&](DRV_REQUESTID *r) { return H().phone_set_display(P1, 1, 2, disp, r); }, 0x24,
       {1, 2, 8, 1, ' ', ' ', 'H', 'E', 'L', 'L', 'O', 0}, PHONESTATE_DISPLAY},
      {"hook", [&](DRV_REQUESTID *r) { return H().phone_set_hook_switch(P1, 4, 8, r); }, 0x3A, {4, 8},
       PHONESTATE_HEADSETHOOKSWITCH},
      {"volume", [&](DRV_REQUESTID *r) { return H().phone_set_volume(P1, 2, 0xFFFF, r); }, 0x25, {2, 15},
       PHONESTATE_SPEAKERVOLUME},
      {"ring", [&](DRV_REQUESTID *r) { return H().phone_set_ring(P1, 3, 0x2222, r); }, 0x26, {3, 0, 2, 1},
       PHONESTATE_RINGMODE},
      {"button info", [&](DRV_REQUESTID *r) { return H().phone_set_button_info(P1, 41, 0x80000201, "MINE", "Z", r); },
       0x35, {41, 0xE9, 0x03, 1, 'Z', 0}, PHONESTATE_OTHER},
      {"BC:", [&](DRV_REQUESTID *r) { std::string s = "BC:1E=1"; return H().phone_dev_specific(P1, s, r); }, 0x22,
       {0x1E, 1}, 0},
      {"SL:", [&](DRV_REQUESTID *r) { std::string s = "SL:9=4,2"; return H().phone_dev_specific(P1, s, r); }, 0x23,
       {9, 4, 0, 2}, PHONESTATE_LAMP},
      {"DS:", [&](DRV_REQUESTID *r) { std::string s = "DS:2"; return H().phone_dev_specific(P1, s, r); }, 0x36,
       {0x01, 0x00, 1, 2}, ~0u},
      {"LS:", [&](DRV_REQUESTID *r) { std::string s = "LS:1,1A"; return H().phone_dev_specific(P1, s, r); }, 0x39,
       {1, 2, 1, 0x1A}, ~0u},
      {"GT:", [&](DRV_REQUESTID *r) { std::string s = "GT:4,250"; return H().phone_dev_specific(P1, s, r); }, 0x38,
       {4, 0, 250, 0, 0, 0, 0, 0x03}, ~0u},  // its length field 16 takes the ETX in
  };
  for (const Case &c : cases) {
    std::uint64_t from = PBX().next_seq();
    Mark();
    DRV_REQUESTID req = 0;
    LONG r = c.call(&req);
    ASSERT_EQ(r, (LONG)req) << c.name;
    EXPECT_EQ(Got(c.code, from), Req(c.code, req, c.params)) << c.name;
    EXPECT_EQ(Done(req), 0) << c.name;
    if (c.state == 0) {
      EXPECT_TRUE(Heard(PHONE_BUTTON)) << c.name;
    } else if (c.state != ~0u) {
      EXPECT_TRUE(Heard(PHONE_STATE, c.state)) << c.name;
    }
  }
  // The changes as the queries show them after their events.
  DWORD v = 0;
  EXPECT_EQ(H().phone_lamp(P1, 5, &v), 0);
  EXPECT_EQ(v, (DWORD)PHONELAMPMODE_FLASH);
  EXPECT_EQ(H().phone_hook_switch(P1, &v), 0);
  EXPECT_EQ(v, (DWORD)PHONEHOOKSWITCHDEV_HEADSET);
  EXPECT_EQ(H().phone_volume(P1, PHONEHOOKSWITCHDEV_SPEAKER, &v), 0);
  EXPECT_EQ(v, 0xFFFFu);
  host::TapiBuffer d(256);
  ASSERT_EQ(H().phone_display(P1, d), 0);
  const VARSTRING *vs = d.as<VARSTRING>();
  EXPECT_EQ(d.ascii_text(vs->dwStringSize, vs->dwStringOffset).substr(1, 7), "  HELLO");
  host::TapiBuffer st(512);
  ASSERT_EQ(H().phone_status(P1, st), 0);
  EXPECT_EQ(st.as<PHONESTATUS>()->dwRingMode, 3u);
  host::TapiBuffer bi(512);
  ASSERT_EQ(H().phone_button_info(P1, 41, bi), 0);
  EXPECT_EQ(bi.as<PHONEBUTTONINFO>()->dwButtonFunction, 0x80000201u);
  // "GL:" answers from the phone entry at once.
  std::string gl = std::string("GL:9=") + std::string(2, '\0');
  DRV_REQUESTID req = 0;
  {
    LONG sent = H().phone_dev_specific(P1, gl, &req);
    ASSERT_EQ(sent, (LONG)req);
  }
  EXPECT_EQ(gl[5], 4);
  EXPECT_EQ(gl[6], 2);
  EXPECT_EQ(Done(req), 0);
}

TEST_F(PhoneE2E, PbxRefusalsAndTheAdvancedMode) {
  Start();
  ASSERT_EQ(H().open_phone(P1), 0);
  struct Case {
    std::uint8_t code, pbxerror;
    std::function<LONG(DRV_REQUESTID *)> call;
    LONG want;
  };
  const std::vector<Case> cases = {
      {0x23, 1, [&](DRV_REQUESTID *r) { return H().phone_set_lamp(P1, 5, PHONELAMPMODE_OFF, r); }, PHONEERR_INVALBUTTONLAMPID},
      {0x23, 2, [&](DRV_REQUESTID *r) { return H().phone_set_lamp(P1, 5, PHONELAMPMODE_OFF, r); }, PHONEERR_INVALLAMPMODE},
      {0x23, 7, [&](DRV_REQUESTID *r) { return H().phone_set_lamp(P1, 5, PHONELAMPMODE_OFF, r); }, PHONEERR_OPERATIONFAILED},
      {0x26, 2, [&](DRV_REQUESTID *r) { return H().phone_set_ring(P1, 1, 0, r); }, PHONEERR_INVALRINGMODE},
      {0x25, 255, [&](DRV_REQUESTID *r) { return H().phone_set_volume(P1, 1, 0, r); }, PHONEERR_RESOURCEUNAVAIL},
      {0x3A, 2, [&](DRV_REQUESTID *r) { return H().phone_set_hook_switch(P1, 2, 8, r); }, PHONEERR_INVALHOOKSWITCHMODE},
  };
  for (const Case &c : cases) {
    PBX().script('R', c.code, pbx::Reply::failure(c.pbxerror).times(1));
    DRV_REQUESTID req = 0;
    {
    LONG sent = c.call(&req);
    ASSERT_EQ(sent, (LONG)req);
  }
    EXPECT_EQ(Done(req), c.want) << std::hex << int(c.code) << " " << std::dec << int(c.pbxerror);
  }
}

// A PBX that never answers: the request time-out ends the request once with
// PHONEERR_OPERATIONFAILED (runs where the time-out handler is built).
TEST_F(PhoneE2E, SilentPbxFailsTheRequestOnce) {
  if (rcv_Event_TimeOut == nullptr) GTEST_SKIP() << "no request time-out handler in this build";
  Start();
  ASSERT_EQ(H().open_phone(P1), 0);
  PBX().script('R', 0x23, pbx::Reply::silent().times(1));
  DRV_REQUESTID req = 0;
  {
    LONG sent = H().phone_set_lamp(P1, 5, PHONELAMPMODE_OFF, &req);
    ASSERT_EQ(sent, (LONG)req);
  }
  EXPECT_EQ(H().wait_completion(req, 30000).value_or(12345), PHONEERR_OPERATIONFAILED);
  DRV_REQUESTID next = 0;
  {
    LONG sent = H().phone_set_lamp(P1, 6, PHONELAMPMODE_OFF, &next);
    ASSERT_EQ(sent, (LONG)next);
  }
  EXPECT_EQ(Done(next), 0) << "the link serves the next request";
  int n = 0;
  for (auto &e : H().events()) n += e.kind == host::EventKind::Completion && e.request_id == req;
  EXPECT_EQ(n, 1);
}

// The answer the PBX sends after the time-out failed the request: TAPI has
// its one completion already, so the late success completes nothing, and
// the phone's next request is served as usual.
TEST_F(PhoneE2E, ALateAnswerAfterTheTimeOutCompletesNothing) {
  if (rcv_Event_TimeOut == nullptr) GTEST_SKIP() << "no request time-out handler in this build";
  Start();
  ASSERT_EQ(H().open_phone(P1), 0);
  PBX().script('R', 0x26, pbx::Reply::silent().times(1));
  const std::uint64_t from = PBX().next_seq();
  DRV_REQUESTID req = 0;
  {
    LONG sent = H().phone_set_ring(P1, 1, 0, &req);
    ASSERT_EQ(sent, (LONG)req);
  }
  const pbx::Bytes q = Got(0x26, from);
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(H().wait_completion(req, 30000).value_or(12345), PHONEERR_OPERATIONFAILED);
  PBX().send_frame(pbx::result_payload(q, 0, 0));
  // The answers come in order: once the next request is answered, the late
  // one has been handled.
  DRV_REQUESTID next = 0;
  {
    LONG sent = H().phone_set_ring(P1, 2, 0, &next);
    ASSERT_EQ(sent, (LONG)next);
  }
  EXPECT_EQ(Done(next), 0);
  int n = 0;
  for (auto &e : H().events()) n += e.kind == host::EventKind::Completion && e.request_id == req;
  EXPECT_EQ(n, 1);
  EXPECT_EQ(H().breach_count(), 0u);
}

// TAPI ends the phone's pending requests itself when the phone closes: an
// answer the PBX sends after the close completes nothing, and the phone
// opened again still hears its own requests.
TEST_F(PhoneE2E, AnAnswerAfterTheCloseCompletesNothing) {
  Start();
  ASSERT_EQ(H().open_phone(P1), 0);
  PBX().script('R', 0x23, pbx::Reply::silent().times(1));
  const std::uint64_t from = PBX().next_seq();
  DRV_REQUESTID req = 0;
  {
    LONG sent = H().phone_set_lamp(P1, 5, PHONELAMPMODE_OFF, &req);
    ASSERT_EQ(sent, (LONG)req);
  }
  const pbx::Bytes q = Got(0x23, from);
  ASSERT_FALSE(q.empty());
  ASSERT_EQ(H().close_phone(P1), 0);
  PBX().send_frame(pbx::result_payload(q, 0, 0));
  // The answers come in order: once the next request is answered, the late
  // one has been handled.
  ASSERT_EQ(H().open_phone(P1), 0);
  DRV_REQUESTID next = 0;
  {
    LONG sent = H().phone_set_lamp(P1, 6, PHONELAMPMODE_OFF, &next);
    ASSERT_EQ(sent, (LONG)next);
  }
  EXPECT_EQ(Done(next), 0);
  EXPECT_EQ(H().breach_count(), 0u);
}

// A phone request the request loop has taken but not yet sent when the link
// goes (held here by the bridge-mode switch's hold of the loop): the
// recovery's tidy-up fails it, as the phone entry waits for it. The record
// then either meets the recovery still owning the link, or goes out once the
// link is back and the PBX answers it: TAPI has its result already, so
// neither completes it again, and the phone's next request is served.
struct HeldRecord {
  const char *name;
  bool after_recovery;  // the loop let go once the recovery has given the link back
};
void PrintTo(const HeldRecord &k, std::ostream *os) { *os << k.name; }

class PhoneHeldRecordE2E : public PhoneE2E, public ::testing::WithParamInterface<HeldRecord> {};

TEST_P(PhoneHeldRecordE2E, ARequestTheRecoveryFailedIsNotCompletedAgain) {
  const HeldRecord &k = GetParam();
  host::ProviderSettings s;
  s.restart = 1;
  G_rst_RetryWait = 200;
  Start(s);
  ASSERT_TRUE(WaitFor([] { return G_tsp_TSPState == 2; }, 30000));
  ASSERT_EQ(H().open_phone(P1), 0);
  VTSP_BASTBL *b = G_tsp_bastblp;
  ASSERT_EQ(req_dtspLoopPause(10000), 0);
  tsp_e2e::LoopHold hold{true};
  auto resume = [&] { hold.resume(); };
  const std::uint64_t from = PBX().next_seq();
  DRV_REQUESTID req = 0;
  {
    LONG sent = H().phone_set_ring(P1, 1, 0, &req);
    ASSERT_EQ(sent, (LONG)req);
  }
  // The loop has taken the record once the queue is empty again.
  auto queued = [] { return tsp_e2e::TableLocked(VTSP_LOCK_BASETBL, [] { return G_tsp_bastblp->DlltoReq_QueCount; }); };
  ASSERT_TRUE(WaitFor([&] { return queued() == 0; }));
  Mark();
  ASSERT_TRUE(PBX().refuse_connections());
  PBX().drop_connections();
  EXPECT_EQ(H().wait_completion(req, WAIT).value_or(12345), PHONEERR_OPERATIONFAILED) << "the tidy-up fails it";
  if (!k.after_recovery) resume();
  ASSERT_TRUE(PBX().accept_connections());
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == 4; }, 120000));
  if (k.after_recovery) {
    resume();
    const pbx::Bytes q = Got(0x26, from);
    EXPECT_FALSE(q.empty()) << "the held record goes out on the link back";
  }
  // The records go out in order: once the next request is answered, the held
  // one has been dealt with.
  DRV_REQUESTID next = 0;
  {
    LONG sent = H().phone_set_ring(P1, 2, 0, &next);
    EXPECT_EQ(sent, (LONG)next);
  }
  EXPECT_EQ(Done(next), 0);
  int n = 0;
  for (auto &e : H().events()) n += e.kind == host::EventKind::Completion && e.request_id == req;
  EXPECT_EQ(n, 1);
  EXPECT_EQ(H().breach_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Recovery, PhoneHeldRecordE2E,
                         ::testing::Values(HeldRecord{"UnsentWhileTheRecoveryOwnsTheLink", false},
                                           HeldRecord{"SentAndAnsweredOnTheLinkBack", true}),
                         [](const ::testing::TestParamInfo<HeldRecord> &i) { return std::string(i.param.name); });

// TAPI closes a phone while the provider finishes one of its requests: on
// the PBX's answer, on the time-out of a PBX that stays silent, as a record
// the request loop took before the link went (restart 0, the loop held by
// the bridge-mode switch's hold) and fails unsent, at its send in the phone
// advanced mode, or as a record still queued that a link recovery drains
// (the loop held with the record before it). TAPI ends the requests the
// phone still has when the close returns: the request is either completed
// before that or is TAPI's to end, never completed after.
enum class PhoneEnd { Answer, TimeOut, Unsent, AtSend, Drained };
struct PhoneFinish {
  const char *name;
  PhoneEnd how;
};
void PrintTo(const PhoneFinish &k, std::ostream *os) { *os << k.name; }

class PhoneCloseAtCompletionE2E : public PhoneE2E, public ::testing::WithParamInterface<PhoneFinish> {};

TEST_P(PhoneCloseAtCompletionE2E, ARequestIsNotCompletedAfterItsPhoneCloses) {
  const PhoneEnd how = GetParam().how;
  if (how == PhoneEnd::TimeOut && rcv_Event_TimeOut == nullptr) GTEST_SKIP() << "no request time-out handler";
  host::ProviderSettings s;
  if (how == PhoneEnd::AtSend) s.dword_values["PhoneAdvancedMode"] = 1;
  if (how == PhoneEnd::Drained) {
    s.restart = 1;
    G_rst_RetryWait = 200;
  }
  Start(s);
  if (!com_LockOrderChecked()) GTEST_SKIP() << "the lock waits are not recorded in this build";
  if (how == PhoneEnd::Drained) {
    ASSERT_TRUE(WaitFor([] { return G_tsp_TSPState == 2; }, 30000));
  }
  ASSERT_EQ(H().open_phone(P1), 0);
  const HDRVPHONE hd = H().phone(P1)->hdPhone;
  const std::string lock = std::string(VTSP_LOCK_PHONE) + "E001";  // P1's port
  if (how == PhoneEnd::Answer || how == PhoneEnd::TimeOut) PBX().script('R', 0x23, pbx::Reply::silent().times(1));
  tsp_e2e::LoopHold hold;
  if (how == PhoneEnd::Unsent || how == PhoneEnd::Drained) {
    ASSERT_EQ(req_dtspLoopPause(WAIT), 0);
    hold.paused = true;
  }
  auto queued = [] { return tsp_e2e::TableLocked(VTSP_LOCK_BASETBL, [] { return G_tsp_bastblp->DlltoReq_QueCount; }); };
  if (how == PhoneEnd::Drained) {
    // The record the held loop takes, so that the watched one stays queued.
    DRV_REQUESTID first = 0;
    LONG sent = H().phone_set_lamp(P1, 6, PHONELAMPMODE_OFF, &first);
    ASSERT_EQ(sent, (LONG)first);
    ASSERT_TRUE(WaitFor([&] { return queued() == 0; }));
  }
  const std::uint64_t from = PBX().next_seq();
  // Numbered first: the completion at the send may come before the entry
  // point returns.
  const DRV_REQUESTID req = H().next_request_id();
  tsp_e2e::CloseAtCompletion close(lock, [this] { return H().close_phone(P1); }, req);
  ASSERT_EQ(H().call(&host::Entries::TSPI_phoneSetLamp, req, hd, DWORD{5}, DWORD{PHONELAMPMODE_OFF}), (LONG)req);
  pbx::Bytes q;
  if (how == PhoneEnd::Unsent) {
    // The loop has taken the record once the queue is empty again.
    ASSERT_TRUE(WaitFor([&] { return queued() == 0; }));
    PBX().drop_connections();
    ASSERT_TRUE(WaitFor([] { return G_tsp_bastblp->system_state == VTSP_LINECLOSE; }));
  } else if (how == PhoneEnd::Drained) {
    ASSERT_EQ(queued(), 1);
    ASSERT_TRUE(PBX().refuse_connections());
    PBX().drop_connections();
  } else if (how != PhoneEnd::AtSend) {
    q = Got(0x23, from);
    ASSERT_FALSE(q.empty());
  }

  if (how == PhoneEnd::Answer) PBX().send_frame(pbx::result_payload(q, 0, 0));
  if (how != PhoneEnd::Drained) hold.resume();
  ASSERT_TRUE(close.Completed(30000)) << "the request was not finished";
  EXPECT_EQ(close.result, 0);
  EXPECT_EQ(H().breach_count(), 0u);
  if (how == PhoneEnd::Drained) {
    hold.resume();
    ASSERT_TRUE(PBX().accept_connections());
    ASSERT_TRUE(WaitFor([] { return G_tsp_bastblp->PnPthread_state == 4; }, 120000));
  }
}

INSTANTIATE_TEST_SUITE_P(Restart0, PhoneCloseAtCompletionE2E,
                         ::testing::Values(PhoneFinish{"Answer", PhoneEnd::Answer},
                                           PhoneFinish{"TimeOut", PhoneEnd::TimeOut},
                                           PhoneFinish{"Unsent", PhoneEnd::Unsent},
                                           PhoneFinish{"AtSendInAdvancedMode", PhoneEnd::AtSend}),
                         [](const ::testing::TestParamInfo<PhoneFinish> &i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(Restart1, PhoneCloseAtCompletionE2E,
                         ::testing::Values(PhoneFinish{"Drained", PhoneEnd::Drained}),
                         [](const ::testing::TestParamInfo<PhoneFinish> &i) { return std::string(i.param.name); });

TEST_F(PhoneE2E, AdvancedModeCompletesAtTheSend) {
  host::ProviderSettings s;
  s.dword_values["PhoneAdvancedMode"] = 1;
  Start(s);
  ASSERT_EQ(G_tsp_bastblp->advmode_result, 0);
  ASSERT_EQ(H().open_phone(P1), 0);
  // The PBX would refuse: the application hears success all the same.
  PBX().script('R', 0x23, pbx::Reply::failure(2));
  DRV_REQUESTID req = 0;
  {
    LONG sent = H().phone_set_lamp(P1, 5, PHONELAMPMODE_OFF, &req);
    ASSERT_EQ(sent, (LONG)req);
  }
  EXPECT_EQ(Done(req), 0);
  // The filter is never completed to TAPI.
  const std::uint64_t before = H().log().last_seq();
  ASSERT_EQ(H().phone_set_status_messages(P1, PHONESTATE_LAMP, 0, 0), 0);
  DRV_REQUESTID req2 = 0;
  {
    LONG sent = H().phone_set_volume(P1, 2, 0, &req2);
    ASSERT_EQ(sent, (LONG)req2);
  }
  EXPECT_EQ(Done(req2), 0);
  int completions = 0;
  for (auto &e : H().events(before)) completions += e.kind == host::EventKind::Completion;
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(G_tsp_phntblp[0].pending_request, 0u) << "finished at the send";
}

// TAPI hands out its request IDs before it calls the provider, so two
// threads may bring a phone's requests in the other order: the later ID
// first. The close ends both on TAPI's side, and the answer of the one with
// the higher ID (or its time-out) completes nothing either.
TEST_F(PhoneE2E, TheCloseEndsARequestWhoseIdCameBeforeALowerOne) {
  Start();
  ASSERT_EQ(H().open_phone(P1), 0);
  const HDRVPHONE hd = H().phone(P1)->hdPhone;
  PBX().script('R', 0x23, pbx::Reply::silent().times(1));
  const std::uint64_t from = PBX().next_seq();
  const DRV_REQUESTID lower = H().next_request_id(), higher = H().next_request_id();
  ASSERT_EQ(H().call(&host::Entries::TSPI_phoneSetLamp, higher, hd, DWORD{5}, DWORD{PHONELAMPMODE_OFF}), (LONG)higher);
  ASSERT_EQ(H().call(&host::Entries::TSPI_phoneSetLamp, lower, hd, DWORD{6}, DWORD{PHONELAMPMODE_OFF}), (LONG)lower);
  // The higher one waits unanswered at the PBX, the lower one queued behind it.
  const pbx::Bytes q = Got(0x23, from);
  ASSERT_FALSE(q.empty());
  ASSERT_EQ(pbx::get_u32(q, 4), (std::uint32_t)higher);
  ASSERT_EQ(H().close_phone(P1), 0);
  PBX().send_frame(pbx::result_payload(q, 0, 0));
  // The answers come in order: once the next request is answered, both
  // ended ones have been handled.
  ASSERT_EQ(H().open_phone(P1), 0);
  DRV_REQUESTID next = 0;
  {
    LONG sent = H().phone_set_lamp(P1, 7, PHONELAMPMODE_OFF, &next);
    ASSERT_EQ(sent, (LONG)next);
  }
  EXPECT_EQ(Done(next), 0);
  EXPECT_EQ(H().breach_count(), 0u);
}

// The other way round: TAPI numbers a request before a close of the phone
// but brings it only once the phone is open again, after a request with a
// higher ID went out before the close. TAPI holds it (the reopened phone's
// request, taken after the close returned): its answer completes it.
TEST_F(PhoneE2E, ARequestNumberedBeforeTheCloseAndMadeAfterTheReopenIsCompleted) {
  Start();
  ASSERT_EQ(H().open_phone(P1), 0);
  const DRV_REQUESTID lower = H().next_request_id(), higher = H().next_request_id();
  ASSERT_EQ(H().call(&host::Entries::TSPI_phoneSetLamp, higher, H().phone(P1)->hdPhone, DWORD{5},
                     DWORD{PHONELAMPMODE_OFF}),
            (LONG)higher);
  EXPECT_EQ(Done(higher), 0);
  ASSERT_EQ(H().close_phone(P1), 0);
  ASSERT_EQ(H().open_phone(P1), 0);
  ASSERT_EQ(H().call(&host::Entries::TSPI_phoneSetLamp, lower, H().phone(P1)->hdPhone, DWORD{6},
                     DWORD{PHONELAMPMODE_OFF}),
            (LONG)lower);
  EXPECT_EQ(Done(lower), 0) << "its answer was dropped";
  EXPECT_EQ(H().breach_count(), 0u);
}

TEST_F(PhoneE2E, FirstPartyOffersNoPhone) {
  settings.op_mode = 1;
  std::string err;
  LONG seeded = -1;
  after_settings = [&] { seeded = host::seed_first_party("201", &err); };
  ProviderE2E::Start();
  ASSERT_EQ(seeded, 0) << err;
  EXPECT_EQ(H().open_phone(P1, 0x20001), PHONEERR_OPERATIONUNAVAIL);
  host::TapiBuffer caps(512);
  EXPECT_EQ(H().phone_dev_caps(P1, caps), PHONEERR_OPERATIONUNAVAIL);
  DWORD v = 0;
  EXPECT_EQ(H().fn().TSPI_phoneNegotiateTSPIVersion(P1, 0x10004, 0x20001, &v), PHONEERR_OPERATIONUNAVAIL);
  EXPECT_EQ(H().fn().TSPI_phoneGetHookSwitch((HDRVPHONE)1, &v), PHONEERR_INVALPHONESTATE);
}

TEST_F(PhoneE2E, LinkLossWithRestart) {
  host::ProviderSettings s;
  s.restart = 1;
  G_rst_RetryWait = 200;
  Start(s);
  ASSERT_TRUE(WaitFor([] { return G_tsp_TSPState == 2; }, 30000));
  ASSERT_EQ(H().open_phone(P1), 0);
  ASSERT_EQ(H().open_phone(P1 + 1), 0);
  Watch();
  VTSP_BASTBL *b = G_tsp_bastblp;
  // A filter the PBX never answers is still pending at the link loss: it
  // carries the phone handle, so the recovery completes nothing for it.
  PBX().script('R', 0x28, pbx::Reply::silent().times(1));
  std::uint64_t from = PBX().next_seq();
  ASSERT_EQ(H().phone_set_status_messages(P1, 0x1B7E7, 0x3E, 3), 0);
  ASSERT_FALSE(Got(0x28, from).empty());
  const std::uint64_t before = H().log().last_seq();
  Mark();
  ASSERT_TRUE(PBX().refuse_connections());
  PBX().drop_connections();
  ASSERT_TRUE(Heard(PHONE_STATE, PHONESTATE_DISCONNECTED));
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == VTSP_SERVICE; }, 30000));
  DRV_REQUESTID req = 0;
  EXPECT_EQ(H().phone_set_lamp(P1, 5, PHONELAMPMODE_OFF, &req), PHONEERR_OPERATIONFAILED);
  host::TapiBuffer st(512);
  EXPECT_EQ(H().phone_status(P1, st), PHONEERR_OPERATIONFAILED);
  std::string ds = "DE:";
  EXPECT_EQ(H().phone_dev_specific(P1, ds, &req), PHONEERR_OPERATIONFAILED);
  // Close during recovery: forgotten without a word to the PBX.
  EXPECT_EQ(H().close_phone(P1 + 1), 0);
  ASSERT_TRUE(PBX().accept_connections());
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == 4; }, 120000));
  ASSERT_TRUE(Heard(PHONE_STATE, PHONESTATE_CONNECTED));
  for (auto &e : H().events(before)) EXPECT_NE(e.kind, host::EventKind::Completion) << "request " << e.request_id;
  EXPECT_EQ(H().phone_status(P1, st), 0);
  EXPECT_EQ(H().open_phone(P1 + 1), 0) << "reopened";
  DRV_REQUESTID r2 = 0;
  {
    LONG sent = H().phone_set_lamp(P1, 5, PHONELAMPMODE_OFF, &r2);
    ASSERT_EQ(sent, (LONG)r2);
  }
  EXPECT_EQ(Done(r2), 0);
}

}  // namespace
