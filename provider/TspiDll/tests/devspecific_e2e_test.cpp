// Device-specific line commands and the call treatment end to end: the TAPI
// host loads the provider, the provider the driver, the driver talks to the
// PBX stand-in, whose call model answers and sends the features' events.
// Each command is checked in the bytes the PBX decodes, in its completion,
// in the LINE_DEVSPECIFIC codes TAPI hears and in the PBX's error numbers
// mapped to their values.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "host/feature_requests.h"
#include "pbx/answers.h"
#include "pbx/call_events.h"
#include "pbx/feature_events.h"
#include "vtsp_calltbl.h"
#include "vtsp_dlgcfg.h"
#include "vtsp_defs.h"
#include "vtsp_lock.h"
#include "vtsp_tables.h"
#include "../../Common/tests/e2e_fixture.h"

namespace {

const DWORD E001 = 0, E002 = 1;
const int WAIT = tsp_e2e::kWait;

template <typename F> bool WaitFor(F cond, int ms = WAIT) { return tsp_e2e::WaitFor(cond, ms); }

using tsp_e2e::Locked;

pbx::Config Config() {
  pbx::Counts n;
  n.extensions = 4;
  n.trunks = 2;
  n.virtual_extensions = 1;
  n.trunk_groups = 1;
  pbx::Config c = pbx::make_config(n);
  for (auto &x : c.extensions) x.keys.clear();
  c.extensions[2].kind = 'P';  // a port that may page
  return c;
}

class DevSpecificE2E : public tsp_e2e::ProviderE2E {
 protected:
  DevSpecificE2E() {
    config = Config();
    settings.socktimer = 3;
    settings.text_values["newcallwaittime"] = "20";
    call_model = true;
  }
  void SetUp() override {
    Start();
    Open(E001);
    Open(E002);
  }
  // Open with the extension version the commands need.
  void Open(DWORD id) {
    ProviderE2E::Open(id);
    ASSERT_EQ(H().select_ext_version(id, 0x20000), 0);
  }
  // A command on a line (and call); its parameter block stays in `block`.
  LONG Dev(DWORD id, HTAPICALL call, const std::string &text, DWORD size = 0) {
    block.assign(text.begin(), text.end());
    if (size > block.size()) block.resize(size, 0);
    HDRVCALL hd = call != nullptr ? H().hd_call(call) : nullptr;
    return H().call(&host::Entries::TSPI_lineDevSpecific, H().next_request_id(), H().line(id)->hdLine, DWORD{0}, hd,
                    static_cast<LPVOID>(block.data()), static_cast<DWORD>(block.size()));
  }
  // The next LINE_DEVSPECIFIC on a line after `after`: its dwParam1 and 2.
  std::optional<std::pair<DWORD, DWORD>> DevEvent(DWORD id, std::uint64_t after) {
    auto e = H().wait_for(host::line_message(LINE_DEVSPECIFIC, id), WAIT, after);
    if (!e) return std::nullopt;
    return std::make_pair((DWORD)e->param1, (DWORD)e->param2);
  }
  pbx::Received Request(int func, std::uint64_t from) { return ProviderE2E::Request('R', func, from); }
  // A connected call from E001 to E002: E001's and E002's handles.
  void Connect(HTAPICALL *a, HTAPICALL *b) { ProviderE2E::Connect(E001, E002, a, b); }
  std::vector<BYTE> block;
};

TEST_F(DevSpecificE2E, GuidancePlaybackEndsWithItsCodeAndStopIsHeardAsStopped) {
  HTAPICALL a = nullptr, b = nullptr;
  Connect(&a, &b);
  std::uint64_t pbxfrom = P().next_seq();
  std::uint64_t from = H().log().last_seq();
  LONG gp = Dev(E001, a, "GP:1=0123");
  ASSERT_EQ(Done(gp), 0);
  // As the PBX decoded it: the call's handle, stop mode 0, phrase "123", unit "1".
  pbx::Received f = Request(24, pbxfrom);
  EXPECT_EQ(pbx::get_u32(f.payload, 4), (std::uint32_t)(ULONG_PTR)H().hd_call(a));
  EXPECT_EQ(pbx::Bytes(f.payload.begin() + 8, f.payload.end()), (pbx::Bytes{0, 3, '1', '2', '3', 1}));
  auto end = DevEvent(E001, from);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->first, 0x20000000u);

  from = H().log().last_seq();
  ASSERT_EQ(Done(Dev(E001, a, "GS:")), 0);
  auto stop = DevEvent(E001, from);
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->first, 0x10000000u);
  // The call is free for the next request.
  EXPECT_EQ(Locked("E001", [&] { return G_tsp_exttblp[0].pbx_reqcntE; }), 0);
}

// TAPI ends a line's pending requests itself when the line closes: the
// answer the PBX sends after the close to a command of the line completes
// nothing, also once the line is open again.
TEST_F(DevSpecificE2E, AnAnswerAfterTheLineClosedCompletesNothing) {
  P().script('R', '0', pbx::Reply::silent().times(1));
  const std::uint64_t sent = P().next_seq();
  LONG am = Dev(E001, nullptr, "AM:202");
  ASSERT_GT(am, 0);
  const pbx::Received q = Request('0', sent);
  ASSERT_FALSE(q.payload.empty());
  ASSERT_EQ(H().close_line(E001), 0);
  P().send_frame(pbx::result_payload(q.payload, 0, 0));
  Open(E001);
  // The answers come in order: once the next command is answered, the late
  // one has been handled.
  EXPECT_EQ(Done(Dev(E001, nullptr, "MW:1")), 0);
  EXPECT_EQ(Completions(am), 1u) << "TAPI's own at the close only";
  EXPECT_EQ(H().breach_count(), 0u);
  EXPECT_EQ(Locked("E001", [&] { return G_tsp_exttblp[0].pbx_reqcntE; }), 0);
}

// A command on a call whose close ran on another of TAPI's threads while
// the command's entry point was already under way: the call stays known to
// the provider (it is still talking), and takes the request. TAPI then
// closes the line, which ends the request, and opens it again. The PBX's
// answer to the command (or its time-out) comes only then: it completes
// nothing, and the call waits for no request any more. A break-in's answer
// is a feature's, a drop's (by the call-drop command) a call request's.
struct CommandOfAClosedCall {
  const char *name;
  const char *text;
  int func;       // the PBX's function code of the request
  bool answered;  // answered, or left to its time-out
};
void PrintTo(const CommandOfAClosedCall &k, std::ostream *os) { *os << k.name; }

class DevSpecificClosedCallE2E : public DevSpecificE2E, public ::testing::WithParamInterface<CommandOfAClosedCall> {};

TEST_P(DevSpecificClosedCallE2E, ItsEndAfterTheReopenCompletesNothing) {
  const CommandOfAClosedCall &k = GetParam();
  HTAPICALL a = nullptr, b = nullptr;
  Connect(&a, &b);
  const HDRVCALL hd = Hd(a);
  ASSERT_EQ(H().close_call(a), 0);
  P().script('R', k.func, pbx::Reply::silent().times(1));
  const std::uint64_t sent = P().next_seq();
  block.assign(k.text, k.text + strlen(k.text));
  const LONG r = H().call(&host::Entries::TSPI_lineDevSpecific, H().next_request_id(), H().line(E001)->hdLine,
                          DWORD{0}, hd, static_cast<LPVOID>(block.data()), static_cast<DWORD>(block.size()));
  ASSERT_GT(r, 0);
  const pbx::Received q = Request(k.func, sent);
  ASSERT_FALSE(q.payload.empty());
  ASSERT_EQ(H().close_line(E001), 0);
  Open(E001);
  if (k.answered) P().send_frame(pbx::result_payload(q.payload, 0, 0));
  // Answers and time-outs come in order: once the next command is answered,
  // the first one's end has been handled.
  EXPECT_EQ(Done(Dev(E001, nullptr, "MW:1")), 0);
  EXPECT_EQ(Completions(r), 1u) << "TAPI's own at the close only";
  EXPECT_EQ(H().breach_count(), 0u);
  EXPECT_EQ(Locked("E001", [&] { return Entry(hd)->dwRequestID; }), 0u);
}

INSTANTIATE_TEST_SUITE_P(Commands, DevSpecificClosedCallE2E,
                         ::testing::Values(CommandOfAClosedCall{"BreakInAnswered", "BI:1", 31, true},
                                           CommandOfAClosedCall{"BreakInTimedOut", "BI:1", 31, false},
                                           CommandOfAClosedCall{"CallDropAnswered", "DC:", 7, true},
                                           CommandOfAClosedCall{"CallDropTimedOut", "DC:", 7, false}),
                         [](const ::testing::TestParamInfo<CommandOfAClosedCall> &i) {
                           return std::string(i.param.name);
                         });

// Each PBX error number to its value, through the real answers.
TEST_F(DevSpecificE2E, PbxErrorsMapToTheirValues) {
  HTAPICALL a = nullptr, b = nullptr;
  Connect(&a, &b);
  struct Case {
    int func;
    std::uint8_t pbx;
    bool call;
    std::string text;
    DWORD line;
    LONG want;
  } cases[] = {
      {24, 1, true, "GP:1=0123", E001, (LONG)0x81000001},
      {24, 2, true, "GP:1=0123", E001, (LONG)0x81000002},
      {24, 255, true, "GP:1=0123", E001, LINEERR_OPERATIONUNAVAIL},
      {24, 7, true, "GP:1=0123", E001, LINEERR_OPERATIONFAILED},
      {0x29, 2, false, "AL:1=A1=B", E001, LINEERR_OPERATIONFAILED},
      {';', 1, false, "DR:1", E001, LINEERR_NODEVICE},
      {'<', 255, false, "DP:0", E001, LINEERR_OPERATIONUNAVAIL},
      {'0', 1, false, "AM:202", E001, LINEERR_INVALPARAM},
      {'@', 2, false, "PU:01202", E001, LINEERR_INVALGROUPID},
      {'A', 1, false, "UP:07", E001, LINEERR_INVALADDRESSID},
      {30, 255, false, "TO:030", E001, LINEERR_OPERATIONUNAVAIL},
  };
  for (const auto &k : cases) {
    P().script('R', k.func, pbx::Reply::failure(k.pbx).times(1));
    LONG r = Dev(k.line, k.call ? a : nullptr, k.text);
    EXPECT_EQ(Done(r), k.want) << k.text << " " << (int)k.pbx;
    EXPECT_EQ(Completions(r), 1u) << k.text;
  }
  // Successes of the line-bound commands; every count back at zero.
  for (const char *text : {"MW:1", "AS:2", "AE:1,info", "TE:", "BI:1202", "AP:old=new"})
    EXPECT_EQ(Done(Dev(E001, nullptr, text)), 0) << text;
  EXPECT_EQ(Locked("E001", [&] { return G_tsp_exttblp[0].pbx_reqcntE; }), 0);
}

TEST_F(DevSpecificE2E, PathThroughSendCompletesAtItsResultAndReadsGiveTheData) {
  std::uint64_t pbxfrom = P().next_seq();
  LONG sd = Dev(E001, nullptr, "SD:hello");
  ASSERT_EQ(Done(sd), 0);
  pbx::Received f = Request(26, pbxfrom);
  EXPECT_EQ(pbx::Bytes(f.payload.begin() + 8, f.payload.end()), (pbx::Bytes{5, 'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(Locked("E001", [&] { return G_tsp_exttblp[0].path_reqid; }), 0u);
  // "SR:" reads the PBX's result text.
  LONG sr = Dev(E001, nullptr, "SR:", 3 + 8);
  ASSERT_EQ(Done(sr), 0);
  EXPECT_EQ(std::string((char *)block.data() + 3, 2), "OK");

  // Data the PBX sends by itself, read in order; a block too small keeps it.
  std::uint64_t from = H().log().last_seq();
  P().send_frame(pbx::path_through("E001", "first"));
  P().send_frame(pbx::path_through("E001", "second!"));
  ASSERT_TRUE(H().wait_for(
      [&](const host::Event &e) { return e.msg == LINE_DEVSPECIFIC && e.param1 == 0x80000000 && e.param2 == 7; }, WAIT,
      from));
  ASSERT_EQ(Done(Dev(E001, nullptr, "RD:", 3 + 5)), 0);
  EXPECT_EQ(std::string((char *)block.data() + 3, 5), "first");
  EXPECT_EQ(Done(Dev(E001, nullptr, "RD:", 3 + 5)), LINEERR_STRUCTURETOOSMALL);
  ASSERT_EQ(Done(Dev(E001, nullptr, "RD:", 3 + 7)), 0);
  EXPECT_EQ(std::string((char *)block.data() + 3, 7), "second!");
  ASSERT_EQ(Done(Dev(E001, nullptr, "RD:", 4)), 0);
  EXPECT_EQ(block[3], '0');
}

TEST_F(DevSpecificE2E, LineResetEndsTheLinesCallsAndThePbxReleasesTheOtherParty) {
  HTAPICALL a = nullptr, b = nullptr;
  Connect(&a, &b);
  std::uint64_t from = H().log().last_seq();
  std::uint64_t pbxfrom = P().next_seq();
  LONG lr = Dev(E001, nullptr, "LR:");
  // The reset's clean-up runs when the command is sent, before the answer.
  ASSERT_TRUE(H().wait_for(host::call_state(E001, LINECALLSTATE_IDLE, a), WAIT, from).has_value());
  ASSERT_EQ(Done(lr), 0);
  Request(27, pbxfrom);
  ASSERT_TRUE(H().wait_for(host::call_state(E002, LINECALLSTATE_IDLE, b), WAIT, from).has_value());
  EXPECT_TRUE(P().model_calls().empty());
  EXPECT_EQ(Locked("E001", [&] { return G_tsp_exttblp[0].pbx_reqcntE; }), 0);
}

// A reset of the caller while the called extension still rings: the PBX
// stops the ringing there; a release, which ends no ringing call, left that
// call OFFERING for good.
TEST_F(DevSpecificE2E, LineResetOfTheCallerStopsTheRingingAtTheCalledExtension) {
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a = nullptr;
  ASSERT_EQ(Done(H().make_call(E001, config.extensions[E002].number, &a)), 0);
  HTAPICALL b = NewCall(E002, from);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_OFFERING, from, b));
  ASSERT_EQ(Done(Dev(E001, nullptr, "LR:")), 0);
  EXPECT_TRUE(WaitState(E002, LINECALLSTATE_IDLE, from, b));
  EXPECT_TRUE(P().model_calls().empty());
}

TEST_F(DevSpecificE2E, BusyTreatmentOnAnOfferingCall) {
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a = nullptr;
  ASSERT_EQ(Done(H().make_call(E001, config.extensions[1].number, &a)), 0);
  auto nc = H().wait_for(host::line_message(LINE_NEWCALL, E002), WAIT, from);
  ASSERT_TRUE(nc.has_value());
  HTAPICALL b = nc->htCall;
  ASSERT_TRUE(H().wait_for(host::call_state(E002, LINECALLSTATE_OFFERING, b), WAIT, from).has_value());
  std::uint64_t pbxfrom = P().next_seq();
  LONG t = H().call(&host::Entries::TSPI_lineSetCallTreatment, H().next_request_id(), H().hd_call(b),
                    DWORD{LINECALLTREATMENT_BUSY});
  ASSERT_EQ(Done(t), 0);
  pbx::Received f = Request(0x20, pbxfrom);
  EXPECT_EQ(pbx::get_u32(f.payload, 4), (std::uint32_t)(ULONG_PTR)H().hd_call(b));
  // The far end E001 and the busy code.
  EXPECT_EQ(pbx::Bytes(f.payload.begin() + 8, f.payload.end()), (pbx::Bytes{0x01, 0x00, 1}));
  // A PBX-specific treatment the PBX refuses with 255.
  P().script('R', 0x20, pbx::Reply::failure(255).times(1));
  LONG t2 = H().call(&host::Entries::TSPI_lineSetCallTreatment, H().next_request_id(), H().hd_call(b), DWORD{0x1FF});
  EXPECT_EQ(Done(t2), LINEERR_RESOURCEUNAVAIL);
  // The console's command does the same.
  auto text = host::run_feature_command(H(), {"treatment", "99", "3"});
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("no call 99"), std::string::npos);
}

TEST_F(DevSpecificE2E, ConsoleDevspecShowsResultCompletionAndBlock) {
  P().send_frame(pbx::path_through("E001", "xyz"));
  ASSERT_TRUE(H().wait_for(host::line_message(LINE_DEVSPECIFIC, E001), WAIT).has_value());
  auto text = host::run_feature_command(H(), {"devspec", std::to_string(E001), "RD:\\0\\0\\0"});
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("completion: 0"), std::string::npos) << *text;
  EXPECT_NE(text->find("block: 52 44 3a 78 79 7a"), std::string::npos) << *text;
  text = host::run_feature_command(H(), {"devspec", std::to_string(E001), "XX:"});
  EXPECT_NE(text->find("LINEERR_INVALPARAM"), std::string::npos) << *text;
}

// "RF:": the request thread completes it with 0 and the restart thread
// re-initialises the provider; while it works every command is refused, a
// second "RF:" too; afterwards the lines serve commands again.
TEST_F(DevSpecificE2E, ReinitialisationByCommand) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  std::uint64_t from = H().log().last_seq();
  LONG rf = Dev(E001, nullptr, "RF:");
  ASSERT_GT(rf, 0);
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == VTSP_SERVICE; }, 30000));
  EXPECT_EQ(Dev(E001, nullptr, "RF:"), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(Dev(E001, nullptr, "TS:"), LINEERR_OPERATIONFAILED);
  ASSERT_EQ(Done(rf), 0);
  EXPECT_EQ(Completions(rf), 1u);
  // TAPI hears that the line must be opened again.
  EXPECT_TRUE(H().wait_for(
      [](const host::Event &e) { return e.msg == LINE_LINEDEVSTATE && (e.param1 & LINEDEVSTATE_REINIT) != 0; }, WAIT,
      from));
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state != VTSP_SERVICE && b->system_state == VTSP_SYS_RUNNING; },
                      60000));
  ASSERT_EQ(H().close_line(E001), 0);
  Open(E001);
  LONG ts = Dev(E001, nullptr, "TS:");
  EXPECT_EQ(Done(ts), 0);
  EXPECT_EQ(Locked("E001", [&] { return G_tsp_exttblp[0].pbx_reqcntE; }), 0);
}

// "RF:" waited in the queue behind another line's unanswered command while
// TAPI closed its line, which ended it. The re-initialisation still runs
// when the loop reaches it, but completes nothing: TAPI holds it no more.
TEST_F(DevSpecificE2E, AReinitialisationItsLineClosedWhileItWaitedCompletesNothing) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  P().script('R', '0', pbx::Reply::silent().times(1));
  const std::uint64_t sent = P().next_seq();
  LONG am = Dev(E002, nullptr, "AM:202");
  ASSERT_GT(am, 0);
  const pbx::Received q = Request('0', sent);
  ASSERT_FALSE(q.payload.empty());
  LONG rf = Dev(E001, nullptr, "RF:");
  ASSERT_GT(rf, 0);
  ASSERT_EQ(H().close_line(E001), 0);
  P().send_frame(pbx::result_payload(q.payload, 0, 0));
  EXPECT_EQ(Done(am), 0);
  // The rebuild ends by giving the loop its hold back: the loop has passed
  // the record by then.
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state == VTSP_SERVICE; }, 30000));
  ASSERT_TRUE(WaitFor([&] { return b->PnPthread_state != VTSP_SERVICE && b->system_state == VTSP_SYS_RUNNING; },
                      60000));
  EXPECT_EQ(Done(Dev(E002, nullptr, "MW:1")), 0);
  EXPECT_EQ(Completions(rf), 1u) << "TAPI's own at the close only";
  EXPECT_EQ(H().breach_count(), 0u);
}

// The configuration exchange's monitored-extension request ends at its
// answer: "MonitorExtOK" for a success, "MonitorExtNG" for a failure, so
// the requester waits no longer than the PBX takes.
TEST_F(DevSpecificE2E, MonitoredExtensionRequestEndsOkAndNg) {
  const char list[1][VTSP_MONITORPHONE_SIZE] = {"E002"};
  EXPECT_EQ(dll_SendMonitorExt(1, list, 0x5151), 0);
  P().script('R', 0x2E, pbx::Reply::failure(1).times(1));
  EXPECT_EQ(dll_SendMonitorExt(1, list, 0x5152), -1);
  P().script('R', 0x2E, pbx::Reply::failure(77).times(1));
  EXPECT_EQ(dll_SendMonitorExt(1, list, 0x5153), -1);
}

// Paging from a port that may page: its calls end for TAPI, the PBX
// releases the other party, and the paging completes with 0.
TEST_F(DevSpecificE2E, PagingClearsTheLine) {
  ASSERT_EQ(G_tsp_exttblp[2].term_kind, 3u);  // "P"
  Open(2);
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a = nullptr;
  ASSERT_EQ(Done(H().make_call(2, config.extensions[1].number, &a)), 0);
  auto nc = H().wait_for(host::line_message(LINE_NEWCALL, E002), WAIT, from);
  ASSERT_TRUE(nc.has_value());
  HTAPICALL b = nc->htCall;
  ASSERT_TRUE(H().wait_for(host::call_state(E002, LINECALLSTATE_OFFERING, b), WAIT, from).has_value());
  ASSERT_EQ(Done(H().answer(b)), 0);
  ASSERT_TRUE(H().wait_for(host::call_state(2, LINECALLSTATE_CONNECTED, a), WAIT, from).has_value());
  // An extension of kind "D" may not page.
  EXPECT_EQ(Dev(E001, nullptr, "PS:1"), LINEERR_OPERATIONUNAVAIL);
  std::uint64_t pbxfrom = P().next_seq();
  LONG ps = Dev(2, nullptr, "PS:3,10,5,hello,201");
  ASSERT_EQ(Done(ps), 0);
  pbx::Received f = Request('1', pbxfrom);
  pbx::Bytes want = {3, 2, '1', '0', 5, 'h', 'e', 'l', 'l', 'o', 3, '2', '0', '1'};
  EXPECT_EQ(pbx::Bytes(f.payload.begin() + 8, f.payload.end()), want);
  ASSERT_TRUE(H().wait_for(host::call_state(2, LINECALLSTATE_IDLE, a), WAIT, from).has_value());
  ASSERT_TRUE(H().wait_for(host::call_state(E002, LINECALLSTATE_IDLE, b), WAIT, from).has_value());
  EXPECT_TRUE(P().model_calls().empty());
}

// A call at the paging port that TAPI closed while it still rang (so the
// paging's clean-up, which ends only the calls TAPI holds, leaves it) ends
// with the port's own release from the PBX, and its entry is freed: left
// OFFERING, it stayed in use for good. The caller hears its release too.
TEST_F(DevSpecificE2E, PagingEndsACallTapiNoLongerHoldsAtThePagingPort) {
  Open(2);
  std::uint64_t from = H().log().last_seq();
  HTAPICALL a = nullptr;
  ASSERT_EQ(Done(H().make_call(E001, config.extensions[2].number, &a)), 0);
  HTAPICALL c = NewCall(2, from);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(WaitState(2, LINECALLSTATE_OFFERING, from, c));
  ASSERT_EQ(H().close_call(c), 0);
  ASSERT_EQ(tsp_e2e::EntriesInUse('E', 2, "E003").size(), 1u);
  ASSERT_EQ(Done(Dev(2, nullptr, "PS:1")), 0);
  EXPECT_TRUE(WaitFor([] { return tsp_e2e::EntriesInUse('E', 2, "E003").empty(); }))
      << testing::PrintToString(tsp_e2e::EntriesInUse('E', 2, "E003"));
  EXPECT_TRUE(P().model_calls().empty());
}

// The same at a trunk paged while a call from outside still rings at an
// extension: the trunk's call TAPI closed goes, and the extension's call
// stops ringing (a release of a ringing call finds no call to end).
TEST_F(DevSpecificE2E, PagingAtATrunkEndsItsRingingCallThereAndAtTheExtension) {
  const DWORD T001 = 4;
  Open(T001);
  std::uint64_t from = H().log().last_seq();
  ASSERT_TRUE(P().change_model([&](pbx::CallModel &m, const pbx::Config &c) {
    return m.offer_from_outside(c, "T001", c.extensions[E002].number, "0311112222");
  }));
  HTAPICALL t = NewCall(T001, from), b = NewCall(E002, from);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(WaitState(E002, LINECALLSTATE_OFFERING, from, b));
  ASSERT_EQ(H().close_call(t), 0);
  ASSERT_EQ(Done(Dev(T001, nullptr, "PS:1")), 0);
  EXPECT_TRUE(WaitState(E002, LINECALLSTATE_IDLE, from, b));
  EXPECT_TRUE(WaitFor([] { return tsp_e2e::EntriesInUse('T', 0, "T001").empty(); }))
      << testing::PrintToString(tsp_e2e::EntriesInUse('T', 0, "T001"));
  EXPECT_TRUE(P().model_calls().empty());
}

// The far end holds: an extension notes it in its state only.
TEST_F(DevSpecificE2E, FarEndHoldOnAnExtension) {
  HTAPICALL a = nullptr, b = nullptr;
  Connect(&a, &b);
  ASSERT_EQ(P().send_frame(pbx::far_held("E001", 0, "E002", 1)), 1);
  ASSERT_TRUE(WaitFor([] { return Locked("E001", [] { return G_tsp_exttblp[0].ext_state; }) == 12u; }));
  auto st = H().call_record(a);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->state, (DWORD)LINECALLSTATE_CONNECTED);
}

// The far end holds a trunk's call: the trunk stays CONNECTED and marks
// its talk state; the line hears no second CONNECTED.
TEST_F(DevSpecificE2E, FarEndHoldOnATrunk) {
  const DWORD T001 = 4;
  ASSERT_EQ(H().open_line(T001), 0);
  ASSERT_EQ(H().set_status_messages(T001, 0x01FFFFFF, 0x1FF), 0);
  std::uint64_t from = H().log().last_seq();
  for (const auto &f : pbx::script_trunk_offered("T001", "E001", "0311112222")) P().send_frame(f);
  for (const auto &f : pbx::script_answered("T001", "E001")) P().send_frame(f);
  ASSERT_TRUE(H().wait_for(host::call_state(T001, LINECALLSTATE_CONNECTED), WAIT, from).has_value());
  std::uint64_t held = H().log().last_seq();
  P().send_frame(pbx::far_held("T001", 0, "E001"));
  ASSERT_TRUE(WaitFor([] { return Locked("T001", [] { return G_tsp_trktblp[0].pkfd_flag; }) == 1u; }));
  EXPECT_EQ(Locked("T001", [] { return G_tsp_trktblp[0].trk_state; }), (DWORD)VTSP_CONNECTED);
  // A marker behind it: everything before it is in.
  P().send_frame(pbx::path_through("E001", "mark"));
  ASSERT_TRUE(H().wait_for(host::line_message(LINE_DEVSPECIFIC, E001), WAIT, held).has_value());
  EXPECT_FALSE(H().wait_for(host::call_state(T001, LINECALLSTATE_CONNECTED), 0, held).has_value());
}

// Recording a guidance message from a trunk's call, stopped: "GR:" and
// "GE:" as binary requests naming the call, the stop heard as 0x10000001.
TEST_F(DevSpecificE2E, RecordingOnATrunkCallEndedByItsCode) {
  const DWORD T001 = 4;
  ASSERT_EQ(H().open_line(T001), 0);
  ASSERT_EQ(H().set_status_messages(T001, 0x01FFFFFF, 0x1FF), 0);
  ASSERT_EQ(H().select_ext_version(T001, 0x20000), 0);
  std::uint64_t from = H().log().last_seq();
  for (const auto &f : pbx::script_trunk_offered("T001", "E001", "0311112222")) P().send_frame(f);
  for (const auto &f : pbx::script_answered("T001", "E001")) P().send_frame(f);
  auto c = H().wait_for(host::call_state(T001, LINECALLSTATE_CONNECTED), WAIT, from);
  ASSERT_TRUE(c.has_value());
  HTAPICALL t = c->htCall;
  std::uint64_t pbxfrom = P().next_seq();
  ASSERT_EQ(Done(Dev(T001, t, "GR:042")), 0);
  pbx::Received gr = Request('2', pbxfrom);
  EXPECT_EQ(pbx::get_u32(gr.payload, 4), (std::uint32_t)(ULONG_PTR)H().hd_call(t));
  EXPECT_EQ(pbx::Bytes(gr.payload.begin() + 8, gr.payload.end()), (pbx::Bytes{'0', '4', '2'}));
  // Recording is for trunk calls only.
  HTAPICALL a = nullptr, b = nullptr;
  Connect(&a, &b);
  EXPECT_EQ(Dev(E001, a, "GR:042"), LINEERR_OPERATIONUNAVAIL);
  from = H().log().last_seq();
  ASSERT_EQ(Done(Dev(T001, t, "GE:")), 0);
  auto end = DevEvent(T001, from);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->first, 0x10000001u);
  EXPECT_EQ(Locked("T001", [] { return G_tsp_trktblp[0].pbx_reqcntT; }), 0);
}

class DevSpecificAdvancedE2E : public DevSpecificE2E {
 protected:
  DevSpecificAdvancedE2E() { settings.dword_values["PhoneAdvancedMode"] = 1; }
};

// In phone advanced mode the request thread completes the lamp request as
// it sends it; the PBX's answer, even a failure, is dropped.
TEST_F(DevSpecificAdvancedE2E, MessageLampCompletedAtSendItsAnswerDropped) {
  ASSERT_EQ(G_tsp_bastblp->advmode_result, 0);
  std::uint64_t pbxfrom = P().next_seq();
  P().script('R', '>', pbx::Reply::failure(1).times(1));
  LONG mw = Dev(E001, nullptr, "MW:3");
  EXPECT_EQ(Done(mw), 0);
  pbx::Received f = Request('>', pbxfrom);
  EXPECT_EQ(pbx::Bytes(f.payload.begin() + 8, f.payload.end()), (pbx::Bytes{3}));
  // A later request goes out and is answered: the dropped answer held nothing up.
  LONG ts = Dev(E001, nullptr, "TS:");
  EXPECT_EQ(Done(ts), 0);
  EXPECT_EQ(Completions(mw), 1u);
  // No count is left raised by the answer that never reaches its handler.
  EXPECT_EQ(Locked("E001", [&] { return G_tsp_exttblp[0].pbx_reqcntE; }), 0);
}

}  // namespace
