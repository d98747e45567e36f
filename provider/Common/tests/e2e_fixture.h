// The one fixture of the provider's end-to-end tests: the TAPI host loads the
// real provider, the provider loads the real driver, the driver talks TCP to
// the PBX stand-in on 127.0.0.1. A test sets its options (the PBX's
// configuration, the provider's settings, the call model, which lines to
// open) before Start(), in its constructor or SetUp.
//
// The teardown lets the provider go as TAPI does (lines and phones closed,
// shut down) and fails the test when the host's ledger found a breach of the
// provider's contract on the way (a request completed twice or never made,
// an event for a call, line or phone TAPI does not hold). A test that shows a
// breach still being mended says so with KnownBreach("why"): its breaches
// are printed, not failed.
//
//   class MyE2E : public tsp_e2e::ProviderE2E {
//    protected:
//     MyE2E() { settings.socktimer = 2; call_model = true; lines = {0, 1}; }
//     void SetUp() override { Start(); }
//   };
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/provider_run.h"
#include "pbx/answers.h"
#include "pbx/call_model.h"
#include "plat/faults.h"
#include "call_events.h"
#include "vtsp_bastbl.h"
#include "vtsp_calltbl.h"
#include "vtsp_defs.h"
#include "vtsp_lock.h"
#include "vtsp_tables.h"
#include "e2e_waits.h"
#include "e2e_watchdog.h"

namespace tsp_e2e {

// Bound of every wait; never reached when things work, so it can be long
// enough for a loaded machine running the provider under a sanitizer.
inline constexpr int kWait = 60000;

class ProviderE2E : public ::testing::Test {
 protected:
  // ---- options, read by Start()
  pbx::Config config = pbx::small_config();
  host::ProviderSettings settings;
  host::HostOptions host_options;
  // The stand-in's call model, enabled at start with these options when asked.
  bool call_model = false;
  pbx::CallModelOptions model;
  bool start_pbx = true;  // false: the settings name a closed port
  bool initialise = true;  // enumerate and initialise the provider
  // Runs once the provider's settings are written, before it is loaded
  // (registry values the settings do not cover).
  std::function<void()> after_settings;
  std::vector<DWORD> lines;  // opened at start, asking for these status messages (0, 0: none asked)
  DWORD line_states = 0x01FFFFFF, address_states = 0x1FF;

  std::unique_ptr<host::ProviderRun> run;

  ProviderE2E() {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    WatchArm(info ? (std::string(info->test_suite_name()) + "." + info->name()).c_str() : "");
  }
  ~ProviderE2E() override { WatchDisarm(); }

  // The run with the options as they are now. A test may start again with
  // other options: the run before is stopped and checked first.
  void Start() {
    if (run) Finish();
    run = std::make_unique<host::ProviderRun>(config, settings, host_options);
    WatchRun(&run->host());
    ASSERT_TRUE(run->start(start_pbx, after_settings)) << run->error();
    if (!initialise) return;
    ASSERT_EQ(H().enum_devices(), 0);
    ASSERT_EQ(H().init(), 0);
    if (call_model) P().enable_call_model(model);
    for (DWORD id : lines) ASSERT_NO_FATAL_FAILURE(Open(id, line_states, address_states));
  }

  // No fault a test armed in the platform outlives it.
  void TearDown() override {
    Finish();
    plat_ClearFaults();
  }

  // Lets the provider go as TAPI does, then fails the test for each breach
  // the ledger found in the run, and ends the run.
  void Finish() {
    if (!run) return;
    run->stop();
    CheckLedger();
    run.reset();
  }

  // The breaches so far fail the test (or are printed, for a known breach).
  void CheckLedger() {
    if (!run) return;
    for (const host::Breach &b : H().breaches()) {
      if (!known_breach_.empty())
        std::cout << "[ known breach: " << known_breach_ << " ] " << b.text << std::endl;
      else
        ADD_FAILURE() << "the provider broke its contract with TAPI: " << b.text;
    }
  }
  // This test shows a breach of the contract that is still being mended.
  void KnownBreach(const std::string &why) { known_breach_ = why; }

  host::Host &H() { return run->host(); }
  pbx::StandIn &P() { return run->pbx(); }

  // ---- the provider's tables: device IDs are the extensions, then the
  // trunks, then the virtual extensions
  static bool Line(DWORD id, VTSP_EVLINE *L) {
    const VTSP_BASTBL *b = G_tsp_bastblp;
    DWORD kind = VTSP_EXTK_EXT, idx = id;
    if (id >= b->ext_portnum + b->trk_portnum) kind = VTSP_EXTK_VEXT, idx = id - b->ext_portnum - b->trk_portnum;
    else if (id >= b->ext_portnum) kind = VTSP_EXTK_TRK, idx = id - b->ext_portnum;
    return rcv_evt_Line(kind, idx, L);
  }
  static const char *Port(DWORD id) {
    VTSP_EVLINE L;
    return Line(id, &L) ? L.port : "";
  }
  // The line's new-call replay mark (0 once the replay visited it).
  static DWORD NewcallState(DWORD id) {
    VTSP_EVLINE L;
    if (!Line(id, &L)) return 0xFFFFFFFF;
    return Locked(L.port, [&] { return *L.newcall_state; });
  }
  // Opens a line, asks for the line-device and address states (every one
  // unless told), and waits for the new-call replay to have visited it.
  void Open(DWORD id, DWORD line_bits = 0x01FFFFFF, DWORD address_bits = 0x1FF) {
    ASSERT_EQ(H().open_line(id), 0) << id;
    if (line_bits | address_bits) {
      ASSERT_EQ(H().set_status_messages(id, line_bits, address_bits), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return NewcallState(id) == 0; }, kWait)) << id;
  }
  // Requests the PBX still owes an answer on an extension or trunk.
  static LONG Pending(DWORD id) {
    const DWORD n = G_tsp_bastblp->ext_portnum;
    return Locked(Port(id), [&] { return id < n ? G_tsp_exttblp[id].pbx_reqcntE : G_tsp_trktblp[id - n].pbx_reqcntT; });
  }
  static bool NothingOutstanding() { return G_tsp_bastblp->tspRequestID == VTSP_REQID_NONE; }

  // Frames from the PBX, in order.
  void Send(const std::vector<pbx::Bytes> &frames) {
    for (const auto &f : frames) ASSERT_GT(P().send_frame(f), 0);
  }

  // ---- requests and what came back
  // What TAPI heard on one line (of one message, when msg is not 0).
  struct LineHeard {
    DWORD msg;
    DWORD_PTR p1, p2, p3;
    HTAPICALL call;
  };
  std::vector<LineHeard> Lines(DWORD id, std::uint64_t after, DWORD msg = 0) {
    std::vector<LineHeard> r;
    for (const host::Event &e : H().events(after)) {
      DWORD dev = 0;
      if (e.kind != host::EventKind::LineEvent || !host::line_device_of(e.htLine, &dev) || dev != id) continue;
      if (msg != 0 && e.msg != msg) continue;
      r.push_back({e.msg, e.param1, e.param2, e.param3, e.htCall});
    }
    return r;
  }
  // The result of an accepted request.
  LONG Done(LONG req) {
    EXPECT_GT(req, 0);
    auto r = H().wait_completion((DRV_REQUESTID)req, kWait);
    EXPECT_TRUE(r.has_value()) << "request " << req;
    return r.value_or(12345);
  }
  size_t Completions(LONG req) {
    size_t n = 0;
    for (const host::Event &e : H().events())
      n += e.kind == host::EventKind::Completion && e.request_id == (DRV_REQUESTID)req;
    return n;
  }
  size_t Heard(DWORD id, DWORD msg, std::uint64_t after) {
    size_t n = 0;
    for (const host::Event &e : H().events(after)) n += host::line_message(msg, id)(e);
    return n;
  }
  std::optional<host::Event> WaitHeard(DWORD id, DWORD msg, std::uint64_t after) {
    return H().wait_for(host::line_message(msg, id), kWait, after);
  }
  bool WaitState(DWORD id, DWORD state, std::uint64_t after = 0, HTAPICALL call = nullptr) {
    return H().wait_for(host::call_state(id, state, call), kWait, after).has_value();
  }
  // The call's end as TAPI is told of it, DISCONNECTED or IDLE, whichever
  // comes: one wait, so a call that skips the one is not waited for in vain.
  bool WaitEnded(DWORD id, std::uint64_t after, HTAPICALL call) {
    auto disconnected = host::call_state(id, LINECALLSTATE_DISCONNECTED, call);
    auto idle = host::call_state(id, LINECALLSTATE_IDLE, call);
    return H()
        .wait_for([&](const host::Event &e) { return disconnected(e) || idle(e); }, kWait, after)
        .has_value();
  }
  // The LINE_CALLSTATE values of one call, in order.
  std::vector<DWORD> States(HTAPICALL call) {
    std::vector<DWORD> r;
    for (const host::Event &e : H().events())
      if (e.kind == host::EventKind::LineEvent && e.msg == LINE_CALLSTATE && e.htCall == call)
        r.push_back((DWORD)e.param1);
    return r;
  }
  // The call TAPI was told of on a line by LINE_NEWCALL after `after`.
  HTAPICALL NewCall(DWORD id, std::uint64_t after) {
    auto e = H().wait_for(host::line_message(LINE_NEWCALL, id), kWait, after);
    return e ? e->htCall : nullptr;
  }
  // The next query of a kind and function code the PBX receives from `from`.
  pbx::Received Request(char kind, int func, std::uint64_t from) {
    auto r = P().wait_for(pbx::is_query(kind, func), std::chrono::milliseconds(kWait), from);
    EXPECT_TRUE(r.has_value()) << kind << func;
    return r.value_or(pbx::Received{});
  }
  // A call from outside on `trunk` to the extension of device `ext`,
  // offered after `from` and answered there: its call at the extension,
  // CONNECTED.
  void AnsweredFromOutside(const char *trunk, DWORD ext, std::uint64_t from, HTAPICALL *call) {
    ASSERT_TRUE(P().change_model([&](pbx::CallModel &m, const pbx::Config &c) {
      return m.offer_from_outside(c, trunk, c.extensions[ext].number, "0311112222");
    }));
    *call = NewCall(ext, from);
    ASSERT_NE(*call, nullptr);
    ASSERT_TRUE(WaitState(ext, LINECALLSTATE_OFFERING, from, *call));
    ASSERT_EQ(Done(H().answer(*call)), 0);
    ASSERT_TRUE(WaitState(ext, LINECALLSTATE_CONNECTED, from, *call));
  }
  // The extension of device `callee` (an extension's device ID is its row)
  // rung from line `caller` and answered: both calls CONNECTED.
  void Connect(DWORD caller, DWORD callee, HTAPICALL *a, HTAPICALL *b) {
    std::uint64_t from = H().log().last_seq();
    ASSERT_EQ(Done(H().make_call(caller, config.extensions[callee].number, a)), 0);
    *b = NewCall(callee, from);
    ASSERT_NE(*b, nullptr);
    ASSERT_TRUE(WaitState(callee, LINECALLSTATE_OFFERING, from, *b));
    ASSERT_EQ(Done(H().answer(*b)), 0);
    ASSERT_TRUE(WaitState(caller, LINECALLSTATE_CONNECTED, from, *a));
    ASSERT_TRUE(WaitState(callee, LINECALLSTATE_CONNECTED, from, *b));
  }
  HDRVCALL Hd(HTAPICALL c) { return H().hd_call(c); }
  static VTSP_CALLTBLENTRY *Entry(HDRVCALL hd) { return com_dtspCallEntry((VTSP_CALLHNDL)(ULONG_PTR)hd); }
  VTSP_CALLTBLENTRY *Entry(HTAPICALL c) { return Entry(Hd(c)); }

 private:
  std::string known_breach_;
};

// The call entries of a line still in use, as "state/htCall" texts, read
// under the line's lock as the provider's threads write them.
inline std::vector<std::string> EntriesInUse(char kind, DWORD index, const char *port) {
  return Locked(port, [&] {
    std::vector<std::string> r;
    const VTSP_CALLCHAIN *chain = com_dtspLineChain(kind, index);
    for (DWORD page = 1; chain && page <= chain->calltbl_num / VTSP_CALLTBL_ENTRIES; ++page) {
      const VTSP_CALLTBL *p = com_dtspCallPage(chain, page);
      for (DWORD e = 0; p && e < VTSP_CALLTBL_ENTRIES; ++e)
        if (p->entry[e].hdCall != 0)
          r.push_back(std::to_string(p->entry[e].dwCallStates) + "/" + std::to_string(p->entry[e].htCall));
    }
    return r;
  });
}

}  // namespace tsp_e2e
