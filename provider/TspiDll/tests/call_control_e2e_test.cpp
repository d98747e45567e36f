// Call control end to end: the TAPI host loads the provider, the provider
// loads the driver, the driver talks to the PBX stand-in, whose call model
// answers the requests and raises the events of the calls they change.
// Each step is checked in what TAPI hears on every line, in what the PBX
// receives, and in the provider's tables.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/provider_run.h"
#include "pbx/call_events.h"
#include "vtsp_calltbl.h"
#include "vtsp_lock.h"
#include "vtsp_tables.h"

namespace {

const DWORD E001 = 0, E002 = 1, E003 = 2, T001 = 4;  // device IDs: 4 extensions, then the trunks
const int WAIT = 10000;

template <typename F>
bool WaitFor(F cond, int ms = WAIT) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    Sleep(5);
  }
  return true;
}

template <typename F>
auto Locked(const char *port, F f) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  com_ShiteiSemLock(VTSP_LOCK_LINE, port, INFINITE, &c, &d);
  auto r = f();
  com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d);
  return r;
}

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
  return c;
}

class CallControlE2E : public ::testing::Test {
 protected:
  std::unique_ptr<host::ProviderRun> run;
  pbx::Config config = Config();

  void Start(bool dialog = false, std::optional<DWORD> restart = 0) {
    host::ProviderSettings s;
    s.restart = restart;
    s.socktimer = 3;
    s.text_values["newcallwaittime"] = "20";
    if (dialog) s.text_values["makecalldlgflg"] = "1";
    run = std::make_unique<host::ProviderRun>(config, s);
    ASSERT_TRUE(run->start()) << run->error();
    ASSERT_EQ(H().enum_devices(), 0);
    ASSERT_EQ(H().init(), 0);
    P().enable_call_model();
  }
  void SetUp() override {}
  void TearDown() override { run.reset(); }
  host::Host &H() { return run->host(); }
  pbx::StandIn &P() { return run->pbx(); }

  void Open(DWORD id) {
    ASSERT_EQ(H().open_line(id), 0) << id;
    ASSERT_EQ(H().set_status_messages(id, 0x01FFFFFF, 0x1FF), 0);
    // The new-call replay has visited the line.
    ASSERT_TRUE(WaitFor([&] {
      return Locked(G_tsp_exttblp[0].port, [&] {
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
  bool WaitState(DWORD id, DWORD state, std::uint64_t after = 0, HTAPICALL call = nullptr) {
    return H().wait_for(host::call_state(id, state, call), WAIT, after).has_value();
  }
  // The LINE_CALLSTATE values of one call, in order.
  std::vector<DWORD> States(HTAPICALL call) {
    std::vector<DWORD> r;
    for (const host::Event &e : H().events())
      if (e.kind == host::EventKind::LineEvent && e.msg == LINE_CALLSTATE && e.htCall == call) r.push_back((DWORD)e.param1);
    return r;
  }
  // The call TAPI was told of on a line by LINE_NEWCALL after `after`.
  HTAPICALL NewCall(DWORD id, std::uint64_t after) {
    auto e = H().wait_for(host::line_message(LINE_NEWCALL, id), WAIT, after);
    return e ? e->htCall : nullptr;
  }
  LONG Pending(DWORD row) {
    return Locked(G_tsp_exttblp[row].port, [&] { return G_tsp_exttblp[row].pbx_reqcntE; });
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
  pbx::Received Request(int func, std::uint64_t from) {
    auto r = P().wait_for(pbx::is_query('R', func), std::chrono::milliseconds(WAIT), from);
    EXPECT_TRUE(r.has_value()) << "request " << func;
    return r.value_or(pbx::Received{});
  }
  std::string Number(int ext) { return config.extensions[ext].number; }
  // The call mode an extension's requests carry (from the start-up's tables).
  static std::uint8_t CallMode(DWORD row) {
    DWORD m = G_tsp_exttblp[row].CallMode;
    return (std::uint8_t)(m >= 1 && m <= 3 ? m : 0);
  }
};

TEST_F(CallControlE2E, MakeAnswerHoldDropBetweenTwoExtensions) {
  Start();
  Open(E001);
  Open(E002);
  std::uint64_t pbxfrom = P().next_seq();
  std::uint64_t from = H().log().size();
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

} // namespace
