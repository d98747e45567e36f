// transfer_bench: what a completed transfer costs. Runs the provider through
// the TAPI host, the real driver and the PBX stand-in's call model on
// 127.0.0.1.
//
//   transfer_bench [--rounds N] [--transfers N]
//
// 1. The delay the complete-transfer answer's wait (bridge mode 0: the
//    receive thread waits before it reports both calls gone) adds to a
//    request on another line: TSPI_lineSecureCall on E005's connected call,
//    alone, and sent right behind TSPI_lineCompleteTransfer on E001.
// 2. Consult transfers per second on one line: E001 talking to E002 sets up
//    a transfer, dials E003, completes; both of E001's calls IDLE; the
//    joined call dropped at both ends.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/bench_latency.h"
#include "host/provider_run.h"

namespace {

using namespace host::bench;

const int WAIT = 10000;

pbx::Config Model() {
  pbx::Counts n;
  n.extensions = 6;
  n.trunks = 2;
  n.virtual_extensions = 1;
  n.voice_mail = 1;
  n.conference = 1;
  n.trunk_groups = 1;
  pbx::Config c = pbx::make_config(n);
  for (auto &x : c.extensions) x.keys.clear();
  return c;
}

struct Bench {
  host::ProviderRun &run;
  pbx::Config config;
  host::Host &h() { return run.host(); }
  std::string Num(int i) { return config.extensions[i].number; }

  bool Done(LONG req) {
    if (req <= 0) return false;
    auto r = h().wait_completion((DRV_REQUESTID)req, WAIT);
    return r && *r == 0;
  }
  bool State(DWORD line, DWORD state, HTAPICALL c, std::uint64_t from) {
    return h().wait_for(host::call_state(line, state, c), WAIT, from).has_value();
  }
  // from talking to to, answered; both calls returned.
  bool Talk(DWORD from_line, DWORD to_line, HTAPICALL *a, HTAPICALL *b) {
    std::uint64_t from = h().log().last_seq();
    if (!Done(h().make_call(from_line, Num((int)to_line), a))) return false;
    auto e = h().wait_for(host::line_message(LINE_NEWCALL, to_line), WAIT, from);
    if (!e) return false;
    *b = e->htCall;
    return Done(h().answer(*b)) && State(from_line, LINECALLSTATE_CONNECTED, *a, from);
  }
  // One consult transfer from E001; false when a step did not arrive.
  bool Transfer(HTAPICALL *out_ct = nullptr) {
    HTAPICALL a = nullptr, b = nullptr, c = nullptr;
    if (!Talk(0, 1, &a, &b)) return false;
    std::uint64_t from = h().log().last_seq();
    if (!Done(h().setup_transfer(a, &c)) || !State(0, LINECALLSTATE_DIALTONE, c, from)) return false;
    if (!Done(h().dial(c, Num(2))) || !State(0, LINECALLSTATE_RINGBACK, c, from)) return false;
    auto e3 = h().wait_for(host::line_message(LINE_NEWCALL, 2), WAIT, from);
    if (!e3) return false;
    std::uint64_t ct = h().log().last_seq();
    DRV_REQUESTID req = 0;
    if (h().complete_transfer(a, c, LINETRANSFERMODE_TRANSFER, nullptr, &req) <= 0) return false;
    if (out_ct) *out_ct = a;
    bool ok = Done((LONG)req) && State(0, LINECALLSTATE_IDLE, c, ct);
    // The joined call E002-E003 is released; TAPI lets go of all.
    Done(h().drop(b));
    Done(h().drop(e3->htCall));
    for (HTAPICALL x : {a, b, c, e3->htCall}) h().close_call(x);
    return ok;
  }
};

}  // namespace

int main(int argc, char **argv) {
  int rounds = 20, transfers = 20;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) rounds = atoi(argv[++i]);
    else if (a == "--transfers" && i + 1 < argc) transfers = atoi(argv[++i]);
    else {
      fprintf(stderr, "usage: transfer_bench [--rounds N] [--transfers N]\n");
      return 2;
    }
  }
  host::ProviderSettings s;
  s.restart = 0;
  s.text_values["newcallwaittime"] = "20";
  s.dword_values["BrigeMode"] = 0;
  pbx::Config config = Model();
  host::ProviderRun run(config, s);
  if (!run.start()) {
    printf("set-up failed: %s\n", run.error().c_str());
    return 1;
  }
  Bench b{run, config};
  if (b.h().enum_devices() != 0 || b.h().init() != 0) {
    printf("start-up failed\n");
    return 1;
  }
  pbx::CallModelOptions o;
  o.caller_progress = true;
  run.pbx().enable_call_model(o);
  for (DWORD id = 0; id < 6; id++) b.h().open_line(id);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the replay of new calls visits the opened lines

  // 1. A request on another line, alone and behind a completed transfer.
  HTAPICALL x = nullptr, y = nullptr;
  if (!b.Talk(4, 5, &x, &y)) {
    printf("E005 did not connect\n");
    return 1;
  }
  auto secure = [&](std::vector<double> &into) {
    DRV_REQUESTID req = 0;
    auto t0 = Clock::now();
    if (b.h().secure(x, &req) <= 0) return false;
    auto e = b.h().wait_for(host::completion_of(req), WAIT);
    if (!e || e->result != 0) return false;
    into.push_back(Ms(e->at - t0));
    return true;
  };
  std::vector<double> alone, behind;
  for (int r = 0; r < rounds; r++) secure(alone);
  for (int r = 0; r < rounds; r++) {
    // The transfer's steps up to the complete request, then the secure
    // request right behind it.
    HTAPICALL a = nullptr, bb = nullptr, c = nullptr;
    if (!b.Talk(0, 1, &a, &bb)) break;
    std::uint64_t from = b.h().log().last_seq();
    if (!b.Done(b.h().setup_transfer(a, &c)) || !b.State(0, LINECALLSTATE_DIALTONE, c, from)) break;
    if (!b.Done(b.h().dial(c, b.Num(2))) || !b.State(0, LINECALLSTATE_RINGBACK, c, from)) break;
    auto e3 = b.h().wait_for(host::line_message(LINE_NEWCALL, 2), WAIT, from);
    std::uint64_t ct = b.h().log().last_seq();
    DRV_REQUESTID req = 0;
    if (!e3 || b.h().complete_transfer(a, c, LINETRANSFERMODE_TRANSFER, nullptr, &req) <= 0) break;
    if (!secure(behind)) break;
    b.Done((LONG)req);
    b.State(0, LINECALLSTATE_IDLE, c, ct);
    b.Done(b.h().drop(bb));
    b.Done(b.h().drop(e3->htCall));
    for (HTAPICALL z : {a, bb, c, e3->htCall}) b.h().close_call(z);
  }
  Stats sa = Of(alone), sb = Of(behind);
  printf("TSPI_lineSecureCall on E005 -> completion:\n");
  printf("  alone                          %3d rounds  median %8.3f ms  p99 %8.3f ms  max %8.3f ms\n",
         (int)alone.size(), sa.median, sa.p99, sa.max);
  printf("  behind E001's complete transfer %3d rounds  median %8.3f ms  p99 %8.3f ms  max %8.3f ms\n",
         (int)behind.size(), sb.median, sb.p99, sb.max);

  // 2. Consult transfers one after another.
  int ok = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < transfers; i++) ok += b.Transfer();
  double secs = Ms(Clock::now() - t0) / 1000.0;
  printf("consult transfers (talk, setup, dial, complete, both IDLE, joined call dropped): %d of %d in %.2f s = %.2f/s\n",
         ok, transfers, secs, ok / secs);
  return 0;
}
