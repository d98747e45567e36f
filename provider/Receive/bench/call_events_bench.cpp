// call_events_bench: how long a PBX event takes to reach TAPI as a call
// state, and how many line events the provider delivers when calls are
// offered to every line at once. Runs the provider through the TAPI host,
// the real driver and the PBX stand-in on 127.0.0.1.
//
//   call_events_bench [--rounds N] [--lines N]
//
// Latency: the stand-in sends the last part of an offering (or a stop
// offering); the time until the host records LINE_CALLSTATE OFFERING (or
// IDLE). Beside it the raw round trip of one framed event over a loopback
// TCP connection (write, read, write back, read), the floor of any link.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/bench_latency.h"
#include "host/provider_run.h"
#include "pbx/call_events.h"
#include "pbx/framing.h"
#include "pbx/ports.h"

namespace {

using namespace host::bench;

std::string Port(char kind, unsigned n) {
  return pbx::port_name(pbx::make_port(kind == 'T' ? pbx::PortKind::Trunk : pbx::PortKind::Extension, n));
}

pbx::Config Model(unsigned lines) {
  pbx::Counts n;
  n.extensions = lines;
  n.trunks = 8;
  n.virtual_extensions = 2;
  n.voice_mail = 1;
  n.conference = 1;
  n.trunk_groups = 1;
  pbx::Config c = pbx::make_config(n);
  for (auto &x : c.extensions) x.keys.clear();
  return c;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 200;
  unsigned lines = 64;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) rounds = atoi(argv[++i]);
    else if (a == "--lines" && i + 1 < argc) lines = (unsigned)atoi(argv[++i]);
    else {
      fprintf(stderr, "usage: call_events_bench [--rounds N] [--lines N]\n");
      return 2;
    }
  }
  host::ProviderRun run(Model(lines));
  if (!run.start()) {
    printf("set-up failed: %s\n", run.error().c_str());
    return 1;
  }
  host::Host &h = run.host();
  if (h.enum_devices() != 0 || h.init() != 0) {
    printf("start-up failed\n");
    return 1;
  }
  for (DWORD id = 0; id < lines; id++) {
    h.open_line(id);
    h.set_status_messages(id, 0x01FFFFFF, 0x1FF);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the replay of new calls visits the opened lines

  // 1. Latency of one event to its call state, on E001.
  std::vector<double> offer, stop;
  const std::string e1 = "E001", other = Port('E', 2);
  for (int r = 0; r < rounds; r++) {
    auto parts = pbx::script_internal_offered(other, e1, "102");
    std::uint64_t mark = h.log().last_seq();
    run.pbx().send_frame(parts[0]);
    run.pbx().send_frame(parts[1]);
    auto t0 = Clock::now();
    run.pbx().send_frame(parts[2]);
    auto got = h.wait_for(host::call_state(0, LINECALLSTATE_OFFERING), 10000, mark);
    if (!got) break;
    offer.push_back(Ms(got->at - t0));
    mark = h.log().last_seq();
    t0 = Clock::now();
    run.pbx().send_frame(pbx::stop_offer(e1, 0, "", other, '1'));
    got = h.wait_for(host::call_state(0, LINECALLSTATE_DISCONNECTED), 10000, mark);
    if (!got) break;
    stop.push_back(Ms(got->at - t0));
    h.wait_for(host::call_state(0, LINECALLSTATE_IDLE), 10000, mark);
    for (const host::CallRecord &c : h.calls()) h.close_call(c.htCall);
  }
  pbx::Bytes frame = pbx::encode_frame(pbx::stop_offer(e1, 0, "", other, '1'));
  Stats raw = Of(RawRoundTrips(rounds, frame)), so = Of(stop), of = Of(offer);
  printf("event to LINE_CALLSTATE, %d rounds:\n", (int)offer.size());
  printf("  offering (last part) -> OFFERING     median %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", of.median, of.p99,
         of.max);
  printf("  stop offering        -> DISCONNECTED median %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", so.median, so.p99,
         so.max);
  printf("  raw loopback round trip of one frame median %7.3f ms  p99 %7.3f ms\n", raw.median, raw.p99);

  // 2. Calls offered to every line at once: line events per second.
  int waves = std::max(1, rounds / 20);
  double total_ms = 0;
  size_t total_events = 0;
  for (int w = 0; w < waves; w++) {
    std::uint64_t mark = h.log().last_seq();
    std::vector<pbx::Bytes> all;
    for (unsigned i = 1; i <= lines; i++) {
      auto p = pbx::script_trunk_offered(Port('T', 1 + i % 8), Port('E', i), "0311112222");
      all.insert(all.end(), p.begin() + 3, p.end());  // the extensions' parts
    }
    auto t0 = Clock::now();
    for (auto &f : all) run.pbx().send_frame(f);
    unsigned seen = 0;
    Clock::time_point last = t0;
    while (seen < lines) {
      auto e = h.wait_for(host::line_message(LINE_CALLINFO), 10000, mark);
      if (!e) break;
      mark = e->seq;
      last = e->at;
      seen++;
    }
    size_t events = 0;
    for (const host::Event &e : h.log().snapshot(0))
      if (e.at >= t0 && e.at <= last && e.kind == host::EventKind::LineEvent) events++;
    total_ms += Ms(last - t0);
    total_events += events;
    // Every offering stops again before the next wave.
    for (unsigned i = 1; i <= lines; i++) run.pbx().send_frame(pbx::stop_offer(Port('E', i), 0, "", Port('T', 1 + i % 8), '1'));
    std::uint64_t m2 = h.log().last_seq();
    unsigned idle = 0;
    while (idle < lines) {
      auto e = h.wait_for(host::call_state(host::kAnyDevice, LINECALLSTATE_IDLE), 10000, m2);
      if (!e) break;
      m2 = e->seq;
      idle++;
    }
    for (const host::CallRecord &c : h.calls()) h.close_call(c.htCall);
  }
  printf("offered to %u lines at once, %d waves: %zu line events in %.1f ms: %.0f events/s, %.0f calls/s\n", lines,
         waves, total_events, total_ms, total_ms > 0 ? (double)total_events * 1000.0 / total_ms : 0.0,
         total_ms > 0 ? (double)lines * waves * 1000.0 / total_ms : 0.0);
  h.shutdown();
  return 0;
}
