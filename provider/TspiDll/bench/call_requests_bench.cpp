// call_requests_bench: how long a call-control request takes from its entry
// point to TAPI's completion, and how many whole calls the provider carries
// per second. Runs the provider through the TAPI host, the real driver and
// the PBX stand-in's call model on 127.0.0.1.
//
//   call_requests_bench [--rounds N] [--calls N] [--lines N]
//
// Request: TSPI_lineSecureCall on a connected call, answered by the PBX
// without events; the time from the call into the provider to the host's
// record of the completion. Beside it the raw round trip of one framed
// answer over a loopback TCP connection, the floor of any link.
// Whole calls: make call to an outside number whose far end answers at once,
// CONNECTED, drop, IDLE, close; one line after another, then all lines at
// once (one TAPI thread per line).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/bench_latency.h"
#include "host/provider_run.h"
#include "pbx/answers.h"
#include "pbx/framing.h"

namespace {

using namespace host::bench;

pbx::Config Model(unsigned lines) {
  pbx::Counts n;
  n.extensions = lines;
  n.trunks = 8;
  n.virtual_extensions = 1;
  n.voice_mail = 1;
  n.conference = 1;
  n.trunk_groups = 1;
  pbx::Config c = pbx::make_config(n);
  for (auto &x : c.extensions) x.keys.clear();
  return c;
}

// One whole call on a line: 0 when every step arrived.
int WholeCall(host::Host &h, DWORD line, const std::string &number) {
  std::uint64_t from = h.log().last_seq();
  HTAPICALL c = nullptr;
  DRV_REQUESTID req = 0;
  if (h.make_call(line, number, &c, nullptr, &req) <= 0) return -1;
  auto r = h.wait_completion(req, 10000);
  if (!r || *r != 0 || !h.wait_for(host::call_state(line, LINECALLSTATE_CONNECTED, c), 10000, from)) return -1;
  DRV_REQUESTID dreq = 0;
  if (h.drop(c, &dreq) <= 0) return -1;
  auto d = h.wait_completion(dreq, 10000);
  bool idle = h.wait_for(host::call_state(line, LINECALLSTATE_IDLE, c), 10000, from).has_value();
  h.close_call(c);
  return d && *d == 0 && idle ? 0 : -1;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 500, calls = 200;
  unsigned lines = 8;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) rounds = atoi(argv[++i]);
    else if (a == "--calls" && i + 1 < argc) calls = atoi(argv[++i]);
    else if (a == "--lines" && i + 1 < argc) lines = (unsigned)atoi(argv[++i]);
    else {
      fprintf(stderr, "usage: call_requests_bench [--rounds N] [--calls N] [--lines N]\n");
      return 2;
    }
  }
  host::ProviderRun run(Model(lines));
  if (!run.start()) {
    printf("set-up failed: %s\n", run.error().c_str());
    return 1;
  }
  pbx::CallModelOptions o;
  o.far_end = pbx::FarEnd::Answers;
  run.pbx().enable_call_model(o);
  host::Host &h = run.host();
  if (h.enum_devices() != 0 || h.init() != 0) {
    printf("start-up failed\n");
    return 1;
  }
  for (DWORD id = 0; id < lines; id++) h.open_line(id);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the replay of new calls visits the opened lines

  // 1. Entry point to completion of a request the PBX answers without events.
  std::uint64_t from = h.log().last_seq();
  HTAPICALL c = nullptr;
  DRV_REQUESTID req = 0;
  if (h.make_call(0, "0311112222", &c, nullptr, &req) <= 0 || !h.wait_completion(req, 10000) ||
      !h.wait_for(host::call_state(0, LINECALLSTATE_CONNECTED, c), 10000, from)) {
    printf("the first call did not connect\n");
    return 1;
  }
  std::vector<double> request;
  for (int r = 0; r < rounds; r++) {
    DRV_REQUESTID sreq = 0;
    auto t0 = Clock::now();
    if (h.secure(c, &sreq) <= 0) break;
    auto e = h.wait_for(host::completion_of(sreq), 10000);
    if (!e || e->result != 0) break;
    request.push_back(Ms(e->at - t0));
  }
  h.drop(c);
  h.wait_for(host::call_state(0, LINECALLSTATE_IDLE, c), 10000, from);
  h.close_call(c);
  pbx::Bytes answer = pbx::encode_frame(pbx::result_payload({'R', 16, 1, 0, 1, 2, 3, 4}, 0, 0));
  Stats rq = Of(request), raw = Of(RawRoundTrips(rounds, answer));
  printf("entry point to completion, TSPI_lineSecureCall, %d rounds:\n", (int)request.size());
  printf("  request -> completion            median %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", rq.median, rq.p99, rq.max);
  printf("  raw loopback round trip          median %7.3f ms  p99 %7.3f ms\n", raw.median, raw.p99);

  // 2. Whole calls, one after another on one line.
  int ok = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < calls; i++) ok += WholeCall(h, 0, "0311112222") == 0;
  double seq_s = Ms(Clock::now() - t0) / 1000.0;
  printf("whole calls (make -> CONNECTED -> drop -> IDLE), one line:  %d of %d in %.2f s = %.1f calls/s\n", ok, calls,
         seq_s, ok / seq_s);

  // 3. Whole calls on every line at once, one TAPI thread per line.
  std::atomic<int> okp{0};
  std::vector<std::thread> threads;
  int each = std::max(1, calls / (int)lines);
  t0 = Clock::now();
  for (DWORD line = 0; line < lines; line++)
    threads.emplace_back([&, line] {
      for (int i = 0; i < each; i++) okp += WholeCall(h, line, "03999" + std::to_string(line)) == 0;
    });
  for (auto &t : threads) t.join();
  double par_s = Ms(Clock::now() - t0) / 1000.0;
  printf("whole calls, %u lines at once:                           %d of %d in %.2f s = %.1f calls/s\n", lines,
         okp.load(), each * (int)lines, par_s, okp.load() / par_s);
  return 0;
}
