// forward_events_bench: forwarding set and cleared on every extension of
// the largest configuration, and a burst of forwarding reports, received
// UUI and charging, through the TAPI host, the real provider and driver and
// the PBX stand-in on 127.0.0.1. A program, not a test.
//
//   forward_events_bench [--lines N] [--burst N]
//
// Forwarding: per extension TSPI_lineForward (all calls to a number) until
// its completion, the PBX's report (FR and 1F) until LINE_ADDRESSSTATE, then
// the cancel and its report. Burst: the stand-in sends N rounds of 1F (with
// its FR), RU and CG at once; the time until TAPI heard the last event.
// Beside both, the raw round trip of one framed event over loopback TCP.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/bench_latency.h"
#include "host/provider_run.h"
#include "pbx/framing.h"
#include "pbx/line_info_events.h"

namespace {

using namespace host::bench;

std::string Port(unsigned n) {
  char b[8];
  snprintf(b, sizeof(b), "E%03u", n);
  return b;
}

size_t Count(host::Host &h, DWORD msg, std::uint64_t after) {
  size_t n = 0;
  for (const host::Event &e : h.events(after)) n += e.kind == host::EventKind::LineEvent && e.msg == msg;
  return n;
}

bool WaitCount(host::Host &h, DWORD msg, std::uint64_t after, size_t want, int ms = 60000) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (Count(h, msg, after) < want) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  unsigned lines = 512;
  int burst = 500;
  bool small = false;  // a small PBX, to try the program out
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--lines" && i + 1 < argc) lines = (unsigned)atoi(argv[++i]);
    else if (a == "--burst" && i + 1 < argc) burst = atoi(argv[++i]);
    else if (a == "--small") small = true;
    else {
      fprintf(stderr, "usage: forward_events_bench [--lines N] [--burst N] [--small]\n");
      return 2;
    }
  }
  pbx::Config config = small ? pbx::small_config() : pbx::large_config();
  if (lines > config.extensions.size()) lines = (unsigned)config.extensions.size();
  host::ProviderSettings s;
  s.socktimer = 30;
  host::ProviderRun run(config, s);
  if (!run.start()) {
    printf("set-up failed: %s\n", run.error().c_str());
    return 1;
  }
  host::Host &h = run.host();
  if (h.enum_devices() != 0 || h.init() != 0) {
    printf("start-up failed\n");
    return 1;
  }
  run.pbx().enable_call_model();
  for (unsigned i = 0; i < lines; i++) {
    if (h.open_line(i) != 0 || h.set_status_messages(i, 0x01FFFFFF, 0x1FF) != 0) {
      printf("open of line %u failed\n", i);
      return 1;
    }
  }

  // The requests the opens queued (status queries of every line) go first:
  // the first line's forward set and cancel, untimed, wait for them.
  {
    DRV_REQUESTID req = 0;
    if (h.forward(0, LINEFORWARDMODE_UNCOND, "2999", 0, &req) <= 0 || h.wait_completion(req, 600000).value_or(1) != 0) {
      printf("the first forward did not complete\n");
      return 1;
    }
    pbx::ForwardReport f;
    f.slots[0] = f.slots[4] = "2999";
    std::uint64_t m0 = h.log().last_seq();
    for (auto &p : pbx::forwarding(Port(1), f)) run.pbx().send_frame(p);
    h.wait_for(host::line_message(LINE_ADDRESSSTATE, 0), 60000, m0);
    if (h.forward(0, 0, "", 0, &req) <= 0 || h.wait_completion(req, 600000).value_or(1) != 0) {
      printf("the first cancel did not complete\n");
      return 1;
    }
    m0 = h.log().last_seq();
    for (auto &p : pbx::forwarding(Port(1), pbx::ForwardReport{})) run.pbx().send_frame(p);
    h.wait_for(host::line_message(LINE_ADDRESSSTATE, 0), 60000, m0);
  }

  // Forwarding set and cleared, one extension after the other.
  std::vector<double> set_ms, clear_ms;
  auto t_all = Clock::now();
  for (unsigned i = 0; i < lines; i++) {
    std::string port = Port(i + 1);
    for (int round = 0; round < 2; round++) {
      bool set = round == 0;
      auto t0 = Clock::now();
      std::uint64_t mark = h.log().last_seq();
      DRV_REQUESTID req = 0;
      LONG r = h.forward(i, set ? LINEFORWARDMODE_UNCOND : 0, "2999", 0, &req);
      LONG done = r > 0 ? h.wait_completion(req, 300000).value_or(1) : r;
      if (done != 0) {
        printf("forward %s on line %u failed (request %ld, result 0x%lx)\n", set ? "set" : "clear", i, (long)r,
               (unsigned long)done);
        return 1;
      }
      pbx::ForwardReport f;
      if (set) f.slots[0] = f.slots[4] = "2999";
      for (auto &p : pbx::forwarding(port, f)) run.pbx().send_frame(p);
      // The line's own notice (address 0), not a watching key's of another line.
      auto own = [i](const host::Event &e) {
        DWORD dev = 0;
        return e.kind == host::EventKind::LineEvent && e.msg == LINE_ADDRESSSTATE && e.param1 == 0 &&
               host::line_device_of(e.htLine, &dev) && dev == i;
      };
      if (!h.wait_for(own, 30000, mark)) {
        printf("no forwarding report on line %u\n", i);
        return 1;
      }
      (set ? set_ms : clear_ms).push_back(Ms(Clock::now() - t0));
    }
  }
  double all = Ms(Clock::now() - t_all);

  // A call E001 -> E002 for the UUI and charging of the burst.
  HTAPICALL a = nullptr;
  std::uint64_t mark = h.log().last_seq();
  LONG mc = h.make_call(0, config.extensions[1].number, &a);
  if (mc <= 0 || h.wait_completion((DRV_REQUESTID)mc, 30000).value_or(1) != 0) {
    printf("make call failed\n");
    return 1;
  }
  auto nc = h.wait_for(host::line_message(LINE_NEWCALL, 1), 30000, mark);
  if (!nc || h.answer(nc->htCall) <= 0 || !h.wait_for(host::call_state(0, LINECALLSTATE_CONNECTED, a), 30000, mark)) {
    printf("the call was not connected\n");
    return 1;
  }
  mark = h.log().last_seq();
  std::vector<pbx::Bytes> frames;
  for (int i = 0; i < burst; i++) {
    pbx::ForwardReport f;
    f.slots[0] = (i % 2) != 0 ? "2999" : "";
    for (auto &p : pbx::forwarding("E003", f)) frames.push_back(p);
    frames.push_back(pbx::receive_uui("E001", 0, "E002", pbx::Bytes{'u', 'u', 'i'}));
    frames.push_back(pbx::charging("E001", 0, "E002", std::to_string(i)));
  }
  auto t_burst = Clock::now();
  for (auto &p : frames) run.pbx().send_frame(p);
  bool heard = WaitCount(h, LINE_ADDRESSSTATE, mark, (size_t)burst) && WaitCount(h, LINE_CALLINFO, mark, (size_t)burst * 2);
  double burst_ms = Ms(Clock::now() - t_burst);

  std::vector<double> raw = RawRoundTrips(1000, pbx::encode_frame(pbx::charging("E001", 0, "E002", "12")));
  Stats ss = Of(set_ms), cs = Of(clear_ms), rs = Of(raw);
  printf("forwarding on %u extensions of the %s configuration\n", lines, small ? "small" : "largest");
  printf("  set   (request, completion, report, LINE_ADDRESSSTATE): median %.3f ms  p99 %.3f ms  max %.3f ms\n",
         ss.median, ss.p99, ss.max);
  printf("  clear (the same):                                      median %.3f ms  p99 %.3f ms  max %.3f ms\n",
         cs.median, cs.p99, cs.max);
  printf("  all %u set and cleared in %.1f ms: %.1f changes/s\n", lines, all, 2.0 * lines * 1000.0 / all);
  printf("burst of %d x (FR+1F, RU, CG): %s in %.1f ms: %.0f events/s\n", burst, heard ? "all heard" : "NOT all heard",
         burst_ms, 4.0 * burst * 1000.0 / burst_ms);
  printf("raw loopback round trip of one framed event: median %.4f ms  p99 %.4f ms\n", rs.median, rs.p99);
  return heard ? 0 : 1;
}
