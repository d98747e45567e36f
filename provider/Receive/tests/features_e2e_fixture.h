// What the end-to-end tests of the line features share: the TAPI host loads
// the provider, the provider loads the driver, the driver talks to the PBX
// stand-in, whose call model answers unless a test scripts otherwise. A
// short answer time lets a test wait for the request time-out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "host/provider_run.h"
#include "pbx/answers.h"
#include "vtsp_calltbl.h"
#include "vtsp_defs.h"
#include "vtsp_lock.h"
#include "vtsp_tables.h"
#include "../../Common/tests/e2e_waits.h"

namespace features_e2e {

const DWORD E001 = 0, E002 = 1, E003 = 2, E004 = 3, T001 = 4;  // device IDs: the extensions, then the trunks
const int WAIT = 10000;

template <typename F> bool WaitFor(F cond, int ms = WAIT) { return tsp_e2e::WaitFor(cond, ms); }
using tsp_e2e::Locked;
using tsp_e2e::TableLocked;

inline pbx::Config Config() {
  pbx::Counts n;
  n.extensions = 4;
  n.trunks = 2;
  n.virtual_extensions = 1;
  n.voice_mail = 1;
  n.conference = 1;
  n.trunk_groups = 1;
  pbx::Config c = pbx::make_config(n);
  for (auto &x : c.extensions) x.keys.clear();
  c.system.version = "5.00";
  c.system.dtmf_min = 1;
  c.system.dtmf_max = 60;
  return c;
}

class FeaturesE2E : public ::testing::Test {
 protected:
  std::unique_ptr<host::ProviderRun> run;
  pbx::Config config = Config();
  host::ProviderSettings settings;
  pbx::CallModelOptions model;
  HTAPICALL a = nullptr, b = nullptr;  // E001 -> E002 once Connect() ran
  DRV_REQUESTID next_id = 0x7000;

  FeaturesE2E() {
    // Long enough for a loaded machine, short enough to wait for a time-out.
    settings.socktimer = 2;
    settings.text_values["newcallwaittime"] = "20";
  }
  void Start() {
    run = std::make_unique<host::ProviderRun>(config, settings);
    ASSERT_TRUE(run->start()) << run->error();
    ASSERT_EQ(H().enum_devices(), 0);
    ASSERT_EQ(H().init(), 0);
    P().enable_call_model(model);
  }
  void TearDown() override { run.reset(); }
  host::Host &H() { return run->host(); }
  pbx::StandIn &P() { return run->pbx(); }

  static const char *Port(DWORD id) { return id < 4 ? G_tsp_exttblp[id].port : G_tsp_trktblp[id - 4].port; }
  void Open(DWORD id) {
    ASSERT_EQ(H().open_line(id), 0) << id;
    ASSERT_EQ(H().set_status_messages(id, 0x01FFFFFF, 0x1FF), 0);
    ASSERT_TRUE(WaitFor([&] {
      return Locked(Port(id), [&] {
        return id < 4 ? G_tsp_exttblp[id].newcall_state == 0 : G_tsp_trktblp[id - 4].newcall_state == 0;
      });
    }));
  }
  LONG Done(LONG req) {
    EXPECT_GT(req, 0);
    auto r = H().wait_completion((DRV_REQUESTID)req, WAIT);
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
    return H().wait_for(host::line_message(msg, id), WAIT, after);
  }
  pbx::Received Request(char kind, int func, std::uint64_t from) {
    auto r = P().wait_for(pbx::is_query(kind, func), std::chrono::milliseconds(WAIT), from);
    EXPECT_TRUE(r.has_value()) << kind << func;
    return r.value_or(pbx::Received{});
  }
  LONG Pending(DWORD id) {
    return Locked(Port(id), [&] { return id < 4 ? G_tsp_exttblp[id].pbx_reqcntE : G_tsp_trktblp[id - 4].pbx_reqcntT; });
  }
  static bool NothingOutstanding() { return G_tsp_bastblp->tspRequestID == VTSP_REQID_NONE; }
  HDRVCALL Hd(HTAPICALL c) { return H().hd_call(c); }
  static VTSP_CALLTBLENTRY *Entry(HDRVCALL hd) { return com_dtspCallEntry((VTSP_CALLHNDL)(ULONG_PTR)hd); }
  VTSP_CALLTBLENTRY *Entry(HTAPICALL c) { return Entry(Hd(c)); }
  // A request the stand-in answers at once: once it has completed, every
  // frame the stand-in sent before its answer has been handled.
  void Roundtrip() {
    ASSERT_EQ(Done(H().call(&host::Entries::TSPI_lineSendUserUserInfo, ++next_id, Hd(a), "x", (DWORD)1)),
              0);
  }
  bool WaitState(DWORD id, DWORD state, std::uint64_t after, HTAPICALL call = nullptr) {
    return H().wait_for(host::call_state(id, state, call), WAIT, after).has_value();
  }

  void Connect() {
    std::uint64_t from = H().log().last_seq();
    ASSERT_EQ(Done(H().make_call(E001, config.extensions[1].number, &a)), 0);
    auto nc = H().wait_for(host::line_message(LINE_NEWCALL, E002), WAIT, from);
    ASSERT_TRUE(nc.has_value());
    b = nc->htCall;
    ASSERT_TRUE(WaitState(E002, LINECALLSTATE_OFFERING, from, b));
    ASSERT_EQ(Done(H().answer(b)), 0);
    ASSERT_TRUE(WaitState(E001, LINECALLSTATE_CONNECTED, from, a));
    ASSERT_TRUE(WaitState(E002, LINECALLSTATE_CONNECTED, from, b));
  }
};

}  // namespace features_e2e
