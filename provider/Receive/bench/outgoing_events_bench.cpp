// outgoing_events_bench: how long the events of an outgoing call take to
// reach TAPI as call states, and how many line events the provider delivers
// when every line of a mid-sized configuration (bridged keys kept) starts a
// call at once. Runs the provider through the TAPI host, the real driver and
// the PBX stand-in on 127.0.0.1.
//
//   outgoing_events_bench [--rounds N] [--lines N]
//
// Latency: the stand-in sends dial tone, the number dialled, ringback (its
// last part) and the release at E001, each after the previous state arrived;
// the time until the host records the LINE_CALLSTATE. Beside it the raw
// round trip of one framed event over a loopback TCP connection.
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
#include "pbx/outgoing_events.h"

namespace {

using namespace host::bench;

std::string Port(char kind, unsigned n) {
  return pbx::port_name(pbx::make_port(kind == 'T' ? pbx::PortKind::Trunk : pbx::PortKind::Extension, n));
}

// A mid-sized PBX: its extensions keep the keys the configuration gives
// them, so every event also runs the bridged keys.
pbx::Config Model(unsigned lines) {
  pbx::Counts n;
  n.extensions = lines;
  n.trunks = 16;
  n.virtual_extensions = 4;
  n.voice_mail = 1;
  n.conference = 2;
  n.trunk_groups = 2;
  return pbx::make_config(n);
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
      fprintf(stderr, "usage: outgoing_events_bench [--rounds N] [--lines N]\n");
      return 2;
    }
  }
  if (lines < 2) lines = 2;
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

  // 1. Latency of each event of a call to its call state, on E001.
  const std::string e1 = "E001", other = Port('E', 2);
  struct Step {
    const char *name;
    std::vector<pbx::Bytes> frames;  // all but the last are sent before the clock starts
    DWORD state;
    std::vector<double> ms;
  } steps[] = {
      {"dial tone          -> DIALTONE    ", {pbx::dial_tone(e1, 0, "", "")}, LINECALLSTATE_DIALTONE, {}},
      {"dialing            -> DIALING     ", {pbx::dialing(e1, 0, "", other, "102")}, LINECALLSTATE_DIALING, {}},
      {"ringback (0A)      -> RINGBACK    ", pbx::ringback(e1, 0, "", other), LINECALLSTATE_RINGBACK, {}},
      {"busy (0C)          -> BUSY        ", pbx::busy(e1, 0, "", other), LINECALLSTATE_BUSY, {}},
      {"release            -> IDLE        ", {pbx::disconnect(e1, 0, "", other)}, LINECALLSTATE_IDLE, {}},
  };
  bool ok = true;
  for (int r = 0; r < rounds && ok; r++) {
    for (Step &s : steps) {
      std::uint64_t mark = h.log().last_seq();
      for (size_t i = 0; i + 1 < s.frames.size(); i++) run.pbx().send_frame(s.frames[i]);
      auto t0 = Clock::now();
      run.pbx().send_frame(s.frames.back());
      auto got = h.wait_for(host::call_state(0, s.state), 10000, mark);
      if (!got) {
        ok = false;
        break;
      }
      s.ms.push_back(Ms(got->at - t0));
    }
    for (const host::CallRecord &c : h.calls()) h.close_call(c.htCall);
  }
  pbx::Bytes frame = pbx::encode_frame(pbx::dialing(e1, 0, "", other, "102"));
  Stats raw = Of(RawRoundTrips(rounds, frame));
  printf("event to LINE_CALLSTATE, %d extensions with their keys, %d rounds:\n", (int)lines, (int)steps[4].ms.size());
  for (Step &s : steps) {
    Stats st = Of(s.ms);
    printf("  %s median %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", s.name, st.median, st.p99, st.max);
  }
  printf("  raw loopback round trip of one frame median %7.3f ms  p99 %7.3f ms\n", raw.median, raw.p99);

  // 2. Every line starts a call at once: dial tone, dialling, ringback;
  // line events per second until every line heard ringback.
  int waves = std::max(1, rounds / 20);
  double total_ms = 0;
  size_t total_events = 0;
  for (int w = 0; w < waves; w++) {
    std::uint64_t mark = h.log().last_seq();
    std::vector<pbx::Bytes> all;
    for (unsigned i = 1; i <= lines; i++) {
      std::string p = Port('E', i), o = Port('T', 1 + i % 16);
      all.push_back(pbx::dial_tone(p, 0, "", o));
      all.push_back(pbx::dialing(p, 0, "", o, "0311112222"));
      for (auto &f : pbx::ringback(p, 0, "", o)) all.push_back(f);
    }
    auto t0 = Clock::now();
    for (auto &f : all) run.pbx().send_frame(f);
    unsigned seen = 0;
    Clock::time_point last = t0;
    while (seen < lines) {
      auto e = h.wait_for(host::call_state(host::kAnyDevice, LINECALLSTATE_RINGBACK), 10000, mark);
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
    for (unsigned i = 1; i <= lines; i++) run.pbx().send_frame(pbx::disconnect(Port('E', i), 0, "", Port('T', 1 + i % 16)));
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
  printf("every one of %u lines dialling out at once, %d waves: %zu line events in %.1f ms: %.0f events/s, "
         "%.0f calls/s\n",
         lines, waves, total_events, total_ms, total_ms > 0 ? (double)total_events * 1000.0 / total_ms : 0.0,
         total_ms > 0 ? (double)lines * waves * 1000.0 / total_ms : 0.0);
  h.shutdown();
  return ok ? 0 : 1;
}
