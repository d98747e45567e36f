// soak: applications and the PBX at random against the real provider, for a
// given time and seed, with the host's contract ledger, the lock-order
// check, a watchdog and the error log as judges.
//
//   soak --seed N --seconds S [--threads T] [--round S] [--stall-ms MS] [--keep-going] [--config NAME]
//   soak --list-configs
//
// Each round runs one configuration of soak_configs.h: the PBX's model and
// the provider's registry values, and what the running system meets. The
// seed and the round's number choose it; --config NAME runs that one in
// every round.
//
// The run is cut into rounds. Each round loads the provider through the TAPI
// host against a fresh PBX stand-in, opens every line and phone, and lets T
// application threads and the random PBX (the same seed) loose on them; then
// it closes every line and phone and checks that nothing is left: no call
// entry in use, no request pending or queued, every request count 0, no
// breach of the contract, no internal-fault record. The handle and thread
// counts and the heap the program holds after each later round are compared with
// those after the first. A failure prints the seed, why, and each thread's
// last operations, and exits 1; the same seed and seconds replay the run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_waits.h"
#include "host/log_watch.h"
#include "host/provider_run.h"
#include "pbx/ports.h"
#include "pbx/random_pbx.h"
#include "soak_app.h"
#include "soak_checks.h"
#include "soak_configs.h"
#include <win32/registry.h>
#include "soak_frames.h"
#include "soak_pbx_end.h"
#include "soak_threads.h"
#include "soak_trace.h"
#include "vtsp_bastbl.h"
#include "vtsp_driver.h"
#include "vtsp_lockorder.h"
#include "vtsp_rst.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::uint64_t seed = 1;
  int seconds = 30;
  int threads = 4;
  int round_seconds = 10;
  int stall_ms = 20000;
  // Heap a later round may hold above the first once every line and phone is
  // closed and the provider unloaded: the allocator's own bookkeeping, not a
  // round's worth of calls (a round leaves nothing of its own behind).
  std::size_t live_slack_kb = 256;
  // A finding at a round's end is printed and counted and the run goes on
  // (a long run lists every fault it meets); the exit code is still 1.
  bool keep_going = false;
  std::string config;  // empty: chosen per round
};

Options g_opt;
std::mutex g_fail_mutex;
std::atomic<std::int64_t> g_longest_stall_ms{0};
// What the longest stall waited in; written by the watchdog only, read once
// it has stopped.
std::string g_longest_stall_what;
int g_findings = 0;
// The configuration of the round running, for the replay line.
std::string g_round_config;
int g_round = 0;

void print_threads_stacks() {
  const std::string stacks = soak::all_stacks();
  fputs(stacks.empty() ? "(no stacks: gdb could not attach)\n" : stacks.c_str(), stderr);
}

[[noreturn]] void fail(const std::string &why, bool stacks = false) {
  std::lock_guard<std::mutex> lock(g_fail_mutex);
  fprintf(stderr,
          "\nSOAK FAILED (seed %llu, %d s, round %d, configuration %s): %s\nreplay: soak --seed %llu --seconds %d "
          "--threads %d --round %d%s%s\n",
          (unsigned long long)g_opt.seed, g_opt.seconds, g_round, g_round_config.c_str(), why.c_str(),
          (unsigned long long)g_opt.seed, g_opt.seconds, g_opt.threads, g_opt.round_seconds,
          g_opt.config.empty() ? "" : " --config ", g_opt.config.c_str());
  fprintf(stderr, "last operations of each thread:\n");
  for (const soak::Trace *t : soak::traces()) fprintf(stderr, "  %s", t->last_operations().c_str());
  com_LockOrderDump();
  if (stacks) print_threads_stacks();
  fflush(stderr);
  _exit(1);
}

// The last n lines, joined; "nothing" when there are none.
std::string last_lines(const std::vector<std::string> &lines, std::size_t n, const std::string &indent) {
  std::string out;
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += lines[i];
  return out.empty() ? indent + "nothing\n" : out;
}

// What the provider told TAPI of one call (its last events, up to n), one a
// line behind indent: how a call left in use or announced twice got there.
std::string told_tapi(const host::Host &h, HTAPICALL call, std::size_t n, const std::string &indent) {
  std::vector<std::string> lines;
  for (const host::Event &e : h.events())
    if (e.htCall == call) lines.push_back(indent + host::format_event(e) + "\n");
  return last_lines(lines, n, indent);
}

// The last n call states the provider told on the line of a call, each
// with the provider handle of its call.
std::string line_states(const host::Host &h, HTAPICALL call, std::size_t n, const std::string &indent) {
  HTAPILINE line = nullptr;
  for (const host::Event &e : h.events())
    if (e.htCall == call && e.kind == host::EventKind::LineEvent) line = e.htLine;
  if (line == nullptr) return indent + "nothing\n";
  std::vector<std::string> lines;
  for (const host::Event &e : h.events())
    if (e.kind == host::EventKind::LineEvent && e.htLine == line && e.msg == LINE_CALLSTATE) {
      char hd[24];
      snprintf(hd, sizeof hd, " (0x%08lX)", (unsigned long)(uintptr_t)h.ledger().handle_of(e.htCall));
      lines.push_back(indent + host::format_event(e) + hd + "\n");
    }
  return last_lines(lines, n, indent);
}

std::string call_name(HTAPICALL call) {
  char name[32];
  snprintf(name, sizeof name, "%p", (void *)call);
  return name;
}

// A finding of a round's end judges: fatal unless --keep-going.
void finding(int round, const std::string &why) {
  if (!g_opt.keep_going) fail(why);
  ++g_findings;
  fprintf(stderr, "FINDING (seed %llu, round %d, configuration %s): %s\n", (unsigned long long)g_opt.seed, round,
          g_round_config.c_str(), why.c_str());
  for (const soak::Trace *t : soak::traces()) fprintf(stderr, "  %s", t->last_operations().c_str());
  fflush(stderr);
}

void lock_fault(const char *taking, const char *held) {
  fail(std::string("lock order broken: took ") + taking + " while holding " + held, true);
}

// A link recovery owns "PBXSDRV" from its start to its release and may
// meet a re-query the random PBX leaves unanswered more than once (five
// answer times each, then the next attempt): waiting for it is judged against
// a bound of its own. A recovery that never ends still fails the run.
bool recovering() { return G_tsp_bastblp != nullptr && G_tsp_bastblp->PnPthread_state == VTSP_SERVICE; }
int recovery_bound_ms() { return 3 * g_opt.stall_ms; }

// No operation and no lock wait beyond the bound.
void watchdog(const std::atomic<bool> &stop) {
  while (!stop) {
    for (const soak::Trace *t : soak::traces()) {
      std::int64_t ms = t->busy_ms();
      const std::string what = t->current();
      if (ms > g_longest_stall_ms) {
        g_longest_stall_ms = ms;
        g_longest_stall_what = t->name() + ": " + what;
      }
      const bool on_recovery = what.find("back in service") != std::string::npos;
      if (ms > (on_recovery ? recovery_bound_ms() : g_opt.stall_ms))
        fail(t->name() + " blocked " + std::to_string(ms) + " ms in " + what, true);
    }
    char name[64] = "";
    DWORD tid = 0, ms = 0;
    if (com_LockWaitLongest(name, sizeof name, &tid, &ms)) {
      if ((std::int64_t)ms > g_longest_stall_ms) {
        g_longest_stall_ms = ms;
        g_longest_stall_what = std::string("lock ") + name;
      }
      const bool on_recovery = recovering() && strcmp(name, "PBXSDRV") == 0;
      if ((int)ms > (on_recovery ? recovery_bound_ms() : g_opt.stall_ms))
        fail("thread " + std::to_string(tid) + " waits " + std::to_string(ms) + " ms for lock " + name, true);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

struct Totals {
  std::uint64_t operations = 0, calls_made = 0, reopened = 0, pbx_steps = 0, link_cuts = 0, outside_calls = 0,
                connected = 0, breaches = 0, rebuilds = 0, mode_switches = 0, count_changes = 0;
};

// The registry's BrigeMode, changed as the provider's configuration dialog
// does while the provider runs.
void write_bridge_mode(DWORD mode) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, host::kSettingsKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, &key, nullptr) != ERROR_SUCCESS)
    fail("cannot open the provider's settings to change BrigeMode");
  RegSetValueExA(key, "BrigeMode", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&mode), sizeof mode);
  RegCloseKey(key);
}

// The provider told to rebuild its tables from the PBX's system data, as
// an application asks on a line ("RF:"); the request completes as TAPI's
// do, judged by the ledger. true when the provider took it up (its restart
// thread rebuilds).
bool ask_rebuild(host::Host &h) {
  std::vector<host::LineRecord> open = h.open_lines();
  if (open.empty()) return false;
  static char params[] = "RF:";
  const LONG id = h.call(&host::Entries::TSPI_lineDevSpecific, h.next_request_id(), open.front().hdLine, DWORD{0},
                         HDRVCALL{nullptr}, static_cast<LPVOID>(params), DWORD{3});
  if (id <= 0) return false;
  const auto done = h.wait_completion(static_cast<DRV_REQUESTID>(id), 10000);
  return done && *done == 0;
}

// One round; its findings fail the run.
void round(int number, std::uint64_t seed, int seconds, Totals &totals) {
  const soak::SoakConfig &cfg =
      g_opt.config.empty() ? soak::config_for_round(seed, number) : *soak::find_config(g_opt.config);
  g_round = number;
  g_round_config = cfg.name;
  printf("round %d: configuration %s (%s)\n", number, cfg.name.c_str(), cfg.what.c_str());
  fflush(stdout);
  host::ProviderSettings settings;
  soak::apply_settings(cfg, settings);
  settings.socktimer = 2;  // an answer the PBX keeps back times out soon
  soak::FrameLog frames;  // outlives the stand-in, which writes to it
  const pbx::Config model = cfg.model();
  // The round ends with the provider unloaded, once what TAPI ran for it has
  // ended (its dialogs among them): the watchdog sees that wait as it sees
  // the round's own, from the last step below to the end of this guard.
  soak::Trace &unload_trace = *soak::traces()[g_opt.threads];
  struct UnloadTimed {
    soak::Trace &t;
    ~UnloadTimed() { t.end(0); }
  } unload_timed{unload_trace};
  host::ProviderRun run(model, settings);
  // A PC bound to one extension hears that extension's events only.
  run.pbx().set_own_events_only(true);
  run.pbx().set_logger([&frames](const std::string &line) { frames.add(line); });
  // The set-up is watched as the round is: a start-up that never ends
  // fails the run with every thread's stack.
  soak::Trace &setup_trace = *soak::traces()[g_opt.threads];
  setup_trace.begin("round " + std::to_string(number) + ": set-up (" + cfg.name + ")");
  std::string why;
  if (!run.start(true, [&] {
        if (soak::seed_registry_extras(cfg, model, &why) != 0) fail("set-up: " + why);
      }))
    fail("set-up: " + run.error());
  host::Host &h = run.host();
  if (h.enum_devices() != 0 || h.init() != 0) fail("the provider did not start");
  pbx::CallModelOptions o;
  // Whether the sets hear their calls' progress is the PBX's way for a whole
  // round (changed under calls still going, a telephone would hold calls a
  // played set never has); one round in four runs without it.
  o.caller_progress = (seed + number) % 4 != 0;
  run.pbx().enable_call_model(o);
  for (DWORD id = 0; id < h.num_lines(); ++id)
    if (soak::open_line_watched(h, id) != 0) fail("line " + std::to_string(id) + " did not open");
  // A first-party provider gives TAPI no phone to open.
  const bool phones = cfg.op_mode != 1;
  for (DWORD id = 0; phones && id < h.num_phones(); ++id)
    if (h.open_phone(id) != 0) fail("phone " + std::to_string(id) + " did not open");
  setup_trace.end(0);
  host::LogWatch watch;
  watch.mark();

  soak::AppShared shared;
  shared.h = &h;
  shared.config = run.pbx().config();
  shared.phones = phones;
  shared.virtual_calls = cfg.virtual_calls;
  std::vector<std::thread> apps;
  for (int t = 0; t < g_opt.threads; ++t)
    apps.emplace_back([&, t] { soak::run_application(shared, seed * 1000003u + number * 101u + t, *soak::traces()[t]); });
  pbx::RandomPbx pbx(run.pbx(), seed * 7919u + number);
  pbx.set_virtual_and_ring_out(cfg.virtual_calls);
  if (cfg.op_mode == 1) pbx.set_focus(pbx::port_name(model.extension_port(cfg.own_extension)));
  // The PBX back after a cut with other counts: one port more or fewer of
  // each kind, the other way at the next cut.
  bool more = (seed + number) % 2 == 0;
  if (cfg.counts_change)
    pbx.set_on_link_cut([&] {
      run.pbx().set_config(soak::with_other_counts(run.pbx().config(), more, cfg.own_extension + 1));
      more = !more;
      ++totals.count_changes;
    });
  DWORD bridge_mode = cfg.brige_mode.value_or(0);
  // The connections the PBX had accepted when the last rebuild was taken
  // up: the rebuild has ended once the provider connected again and is
  // back in service (its restart thread marks the service only once it
  // runs, after the request completed).
  int accepted_at_rebuild = -1;
  soak::Trace &pbx_trace = *soak::traces()[g_opt.threads], &main_trace = pbx_trace;
  // The watchdog sees a wait that does not end.
  auto main_wait = [&](const std::string &what, const std::function<bool()> &cond) {
    main_trace.begin(what);
    while (!cond()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    main_trace.end(0);
  };
  std::mt19937_64 pace(seed + number);
  auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + pace() % 180));
    // Now and then the provider rebuilds from the PBX's system data, after
    // a change of the bridge mode in the registry when the configuration
    // says so, while the applications go on.
    if ((cfg.rebuild || cfg.bridge_mode_switch) && pace() % 60 == 0) {
      std::string what = "rebuild";
      if (cfg.bridge_mode_switch) {
        bridge_mode = (bridge_mode + 1 + pace() % 2) % 3;
        write_bridge_mode(bridge_mode);
        what = "BrigeMode " + std::to_string(bridge_mode) + " in the registry, then a rebuild";
        ++totals.mode_switches;
      }
      pbx_trace.begin(what);
      const int accepted = run.pbx().accepted_connections();
      if (ask_rebuild(h)) accepted_at_rebuild = accepted;
      pbx_trace.end(0, what);
      frames.add("soak: " + what);
      ++totals.rebuilds;
      continue;
    }
    if (cfg.busy_tapi && pace() % 40 == 0) {
      const int refused = 1 + static_cast<int>(pace() % 3);
      pbx_trace.begin("TAPI busy");
      h.refuse_newcall(refused);
      pbx_trace.end(0, "TAPI refuses the next " + std::to_string(refused) + " new call(s)");
      continue;
    }
    pbx_trace.begin("pbx step");
    std::string what =
        cfg.cut_every != 0 && pace() % cfg.cut_every == 0 ? pbx.act(pbx::PbxAction::LinkCut) : pbx.step();
    pbx_trace.end(0, "pbx: " + what);
    frames.add("soak: pbx: " + what);
  }
  shared.stop = true;
  for (auto &t : apps) t.join();
  h.refuse_newcall(0);
  pbx.restore();
  // A cut late in the round is recovered from before the round is judged
  // (without restart the provider stays out of service until TAPI starts
  // it again: nothing is waited for).
  if (cfg.restart == 1)
    main_wait("round " + std::to_string(number) + ": the provider back in service",
              [&] {
                return G_tsp_TSPState == 2 && G_tsp_bastblp && G_tsp_bastblp->PnPthread_state != VTSP_SERVICE &&
                       run.pbx().accepted_connections() > accepted_at_rebuild;
              });

  // Every call ended: the applications drop theirs and the parties at the
  // PBX hang up the rest (a call at the PBX keeps its entry while its line
  // is closed, for the line's next opening), then TAPI lets the calls go.
  const std::string r = "round " + std::to_string(number) + ": ";
  main_trace.begin(r + "drop every call TAPI holds");
  for (const host::CallRecord &c : h.calls()) h.drop(c.htCall);
  main_trace.end(0);
  main_trace.begin(r + "wait for the drops to complete");
  tsp_e2e::WaitFor([&] { return h.ledger().pending().empty(); }, 8000);
  main_trace.end((long)h.ledger().pending().size());
  main_trace.begin(r + "hang up every party at the PBX");
  main_trace.end((long)soak::hang_up_at_pbx(run.pbx(), 8000));
  main_trace.begin(r + "wait for the requests to complete");
  tsp_e2e::WaitFor([&] { return h.ledger().pending().empty(); }, 8000);
  main_trace.end((long)h.ledger().pending().size());
  // A request the provider kept queued went out after the hang-up (or its
  // time-out ended it at TAPI while the PBX still held it): the call it made
  // at the PBX has nobody to end it but another hang-up.
  main_trace.begin(r + "hang up the parties of the calls the last requests made");
  main_trace.end((long)soak::hang_up_at_pbx(run.pbx(), 8000));
  main_trace.begin(r + "close every call");
  for (const host::CallRecord &c : h.calls()) h.close_call(c.htCall);
  main_trace.end(0);
  // Every line and phone closed, as TAPI does before the shutdown.
  main_trace.begin(r + "close every line and phone");
  for (const host::LineRecord &l : h.open_lines()) h.close_line(l.device_id);
  for (const host::PhoneRecord &p : h.open_phones()) h.close_phone(p.device_id);
  main_trace.end(0);
  std::vector<std::string> left = soak::leftovers(h, 10000);
  if (!left.empty()) {
    std::string all;
    for (const auto &s : left) all += "\n    " + s;
    // What each port concerned last heard and asked, and what the provider
    // logged about it.
    std::vector<std::string> ports;
    for (const auto &s : left)
      if (s.size() > 4 && s[4] == ':' && std::find(ports.begin(), ports.end(), s.substr(0, 4)) == ports.end())
        ports.push_back(s.substr(0, 4));
    // An entry is ended by its far party's events as well as its own port's
    // (a trunk's, a virtual extension's or another extension's call on a
    // bridged key, a call-back, a parked call): the far party's frames are
    // shown too, whatever the entry is. Where the far party went: the
    // events of the entry's port that name it (its port field's bytes), and
    // the PBX's actions about either, the rebuilds and the link's cuts.
    for (const auto &s : left) {
      const std::size_t at = s.find("far party ");
      if (at == std::string::npos || s.compare(at + 10, 4, "none") == 0) continue;
      const std::string port = s.substr(0, 4), far = s.substr(at + 10, 4);
      if (far.size() == 4 && std::find(ports.begin(), ports.end(), far) == ports.end()) ports.push_back(far);
      const std::optional<std::uint16_t> p = pbx::parse_port(far);
      if (!p || *p == pbx::kNoPort) continue;
      char field[16];
      snprintf(field, sizeof field, " 02 %02X %02X", *p & 0xFF, *p >> 8);
      all += "\n  " + port + ", its frames naming " + far + ":\n" +
             frames.naming_any("port " + port, {field}, 20, "      ");
      all += "  the PBX's actions naming " + port + " or " + far + ", the rebuilds and the link's cuts:\n" +
             frames.naming_any("soak: ", {port, far, "rebuild", "link"}, 30, "      ");
    }
    const std::vector<host::LogRecord> records = watch.fresh();
    for (const std::string &port : ports) {
      all += "\n  " + port + ", its last frames:\n" + frames.of_port(port, 30, "      ");
      for (const auto &s : left) {
        const std::size_t at = s.find("handle 0x");
        if (s.compare(0, 4, port) != 0 || at == std::string::npos) continue;
        const std::string handle = s.substr(at + 7, 10);
        all += "  the requests naming " + handle + ":\n" + frames.naming("id " + handle, 20, "      ");
        all += "  " + port + ", its frames up to the first naming " + handle + ":\n" +
               frames.naming("port " + port, 30, "      ", "id " + handle);
        all += "  " + port + ", its frames from the first naming " + handle + " on:\n" +
               frames.naming_from("port " + port, "id " + handle, 60, "      ");
        // The entry's calls as TAPI saw them (the last three that held its
        // handle): the states the provider gave the entry while TAPI held it.
        const std::vector<HTAPICALL> named =
            h.ledger().calls_named(reinterpret_cast<HDRVCALL>(static_cast<uintptr_t>(strtoul(handle.c_str(), nullptr, 16))));
        for (std::size_t k = named.size() > 3 ? named.size() - 3 : 0; k < named.size(); ++k)
          all += "  what the provider told TAPI of " + call_name(named[k]) + ", a call under " + handle + ":\n" +
                 told_tapi(h, named[k], 20, "      ");
        // The other calls of the line meanwhile: an event the entry missed
        // went to one of them.
        if (!named.empty()) all += "  the line's last call states:\n" + line_states(h, named.back(), 40, "      ");
      }
      for (const host::LogRecord &rec : records)
        if (rec.error && rec.text.find(port) != std::string::npos) all += "      log: " + rec.text + "\n";
    }
    finding(number, "left after every line and phone closed:" + all);
  }
  std::size_t connected = 0;
  for (const host::Event &e : h.events())
    connected += e.kind == host::EventKind::LineEvent && e.msg == LINE_CALLSTATE && e.param1 == LINECALLSTATE_CONNECTED;
  run.pbx().set_logger(nullptr);
  main_trace.begin("round " + std::to_string(number) + ": shutdown");
  if (cfg.cut_at_shutdown) {
    // The link cut while the provider shuts down: at a point of the
    // shutdown the seed chooses.
    const auto after = std::chrono::microseconds(pace() % 20000);
    std::thread cut([&] {
      std::this_thread::sleep_for(after);
      run.pbx().drop_connections();
    });
    run.stop();
    cut.join();
  } else {
    run.stop();
  }
  main_trace.end(0);
  totals.breaches += h.breach_count();
  if (h.breach_count() != 0) {
    std::string all;
    for (const host::Breach &b : h.breaches()) all += "\n    " + b.text;
    // How the call TAPI held came to be announced again: what the provider
    // told TAPI of it, and the frames naming the handle the new call took.
    for (const host::Breach &b : h.breaches()) {
      if (b.htCall != nullptr)
        all += "\n  what the provider told TAPI of its call " + call_name(b.htCall) + ":\n" +
               told_tapi(h, b.htCall, 30, "      ");
      const std::size_t at = b.text.find("provider handle 0x");
      if (at != std::string::npos) {
        const std::string handle = b.text.substr(at + 16, 10);
        all += "  the frames naming " + handle + ":\n" + frames.naming("id " + handle, 40, "      ");
      }
    }
    finding(number, std::to_string(h.breach_count()) + " breach(es) of the contract:" + all);
  }
  std::vector<std::string> faults = soak::internal_faults(watch);
  if (!faults.empty()) finding(number, "internal fault recorded: " + faults.front());
  totals.operations += shared.operations;
  totals.calls_made += shared.calls_made;
  totals.reopened += shared.reopened;
  totals.pbx_steps += pbx.counts().steps;
  totals.link_cuts += pbx.counts().link_cuts;
  totals.outside_calls += pbx.counts().outside_calls;
  totals.connected += connected;
  unload_trace.begin("round " + std::to_string(number) + ": unload");
}

int list_configs() {
  for (const soak::SoakConfig &c : soak::configs()) printf("%s\n", c.name.c_str());
  return 0;
}

int usage() {
  fprintf(stderr,
          "usage: soak [--seed N] [--seconds S] [--threads T] [--round S] [--stall-ms MS] [--keep-going] [--config NAME]\n"
          "       soak --list-configs\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--list-configs") return list_configs();
    if (a != "--keep-going" && i + 1 >= argc) return usage();
    const char *v = a == "--keep-going" ? "" : argv[++i];
    if (a == "--seed") g_opt.seed = strtoull(v, nullptr, 10);
    else if (a == "--seconds") g_opt.seconds = atoi(v);
    else if (a == "--threads") g_opt.threads = atoi(v);
    else if (a == "--round") g_opt.round_seconds = atoi(v);
    else if (a == "--stall-ms") g_opt.stall_ms = atoi(v);
    else if (a == "--keep-going") g_opt.keep_going = true;
    else if (a == "--config") g_opt.config = v;
    else return usage();
  }
  if (g_opt.seconds <= 0 || g_opt.threads <= 0 || g_opt.round_seconds <= 0) return usage();
  if (!g_opt.config.empty() && soak::find_config(g_opt.config) == nullptr) {
    fprintf(stderr, "no configuration %s; soak --list-configs names them\n", g_opt.config.c_str());
    return 2;
  }
  std::vector<std::unique_ptr<soak::Trace>> owned;
  for (int t = 0; t < g_opt.threads; ++t) owned.push_back(std::make_unique<soak::Trace>("application " + std::to_string(t)));
  owned.push_back(std::make_unique<soak::Trace>("pbx and rounds"));
  for (auto &t : owned) soak::traces().push_back(t.get());
  com_LockOrderOnFault(lock_fault);
  G_rst_RetryWait = 200;  // reconnect attempts close together: more recoveries per minute
  std::atomic<bool> stop{false};
  std::thread dog(watchdog, std::cref(stop));

  printf("soak: seed %llu, %d s, %d application threads, rounds of %d s, configuration %s\n",
         (unsigned long long)g_opt.seed, g_opt.seconds, g_opt.threads, g_opt.round_seconds,
         g_opt.config.empty() ? "chosen per round" : g_opt.config.c_str());
  fflush(stdout);
  Totals totals;
  soak::Resources first{}, last{};
  // The threads after the first round: its threads that stay for good (the
  // sanitizer's, the platform's socket poller) are started by then.
  std::vector<soak::ThreadInfo> kept;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(g_opt.seconds);
  int rounds = 0;
  while (rounds == 0 || Clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(end - Clock::now()).count();
    int secs = (int)std::max<long long>(1, std::min<long long>(g_opt.round_seconds, left));
    round(++rounds, g_opt.seed, secs, totals);
    last = soak::resources_now();
    if (rounds == 1) {
      first = last;
      kept = soak::threads_now();
    }
    printf("round %d: %llu operations, %llu link cuts so far; handles %zu threads %zu rss %zu kB live heap %zu kB\n",
           rounds, (unsigned long long)totals.operations, (unsigned long long)totals.link_cuts, last.handles,
           last.threads, last.rss_kb, last.live_kb);
    fflush(stdout);
    if (rounds > 1) {
      if (last.handles > first.handles) fail("handles grew: " + std::to_string(first.handles) + " after round 1, " + std::to_string(last.handles) + " now");
      // A thread the round started and did not end, named with its stack.
      const std::vector<soak::ThreadInfo> left = soak::threads_beyond(kept, 5000);
      if (!left.empty()) {
        std::string all = "threads grew: " + std::to_string(kept.size()) + " after round 1, " +
                          std::to_string(kept.size() + left.size()) + " now; outlived round " + std::to_string(rounds) + ":";
        const std::string stacks = soak::all_stacks();
        for (const soak::ThreadInfo &t : left) {
          const std::string stack = soak::stack_of(stacks, t.tid);
          all += "\n  " + soak::describe(t) + "\n" + (stack.empty() ? "  (no stack: gdb could not attach)" : stack);
        }
        fail(all);
      }
      // The heap the program holds, not the resident memory: under ASan the
      // resident memory grows with the quarantine of freed blocks and the
      // allocator's caches, round after round, while nothing is leaked.
      if (last.live_kb > first.live_kb + g_opt.live_slack_kb)
        fail("heap grew: " + std::to_string(first.live_kb) + " kB held after round 1, " + std::to_string(last.live_kb) +
             " kB now");
    }
  }
  stop = true;
  dog.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (g_findings != 0) {
    printf("soak FAILED: seed %llu, %d finding(s) at rounds' ends (listed above); ", (unsigned long long)g_opt.seed,
           g_findings);
  } else {
    printf("soak passed: ");
  }
  printf("seed %llu, %d rounds in %.0f s; %llu operations (%.0f/s); %llu calls made, %llu calls from "
         "outside, %llu CONNECTED states; %llu lines/phones reopened; %llu PBX actions, %llu link cuts survived; "
         "%llu rebuilds, %llu bridge mode changes, %llu changes of the counts; "
         "breaches %llu; longest stall %lld ms (%s); rss %zu kB after round 1, %zu kB at the end; heap held %zu kB after "
         "round 1, %zu kB at the end\n",
         (unsigned long long)g_opt.seed, rounds, secs, (unsigned long long)totals.operations, totals.operations / secs,
         (unsigned long long)totals.calls_made, (unsigned long long)totals.outside_calls,
         (unsigned long long)totals.connected, (unsigned long long)totals.reopened, (unsigned long long)totals.pbx_steps,
         (unsigned long long)totals.link_cuts, (unsigned long long)totals.rebuilds,
         (unsigned long long)totals.mode_switches, (unsigned long long)totals.count_changes,
         (unsigned long long)totals.breaches, (long long)g_longest_stall_ms.load(), g_longest_stall_what.c_str(), first.rss_kb, last.rss_kb, first.live_kb, last.live_kb);
  return g_findings == 0 ? 0 : 1;
}
