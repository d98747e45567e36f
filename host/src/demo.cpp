// The demonstration: the main job of the system run end to end against the
// PBX stand-in, step by step, saying what each step does and how it went.
// Pieces that are not built yet (the stand-in, the driver, the provider or
// some of its entry points) are named, and the run stops there cleanly.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <plat/platform.h>

#include "console.h"
#include "host/host.h"
#include "host/log_watch.h"
#include "host/setup.h"

// Takes a telephony provider through one complete call: set up a root folder and a PBX process,
// load the provider, place, answer and drop a call, then undo it all. A step opens with begin(),
// which marks the logs, and closes with done(), which records the outcome and prints new events;
// need() closes it early when entry points are absent. The set-up steps form a short-circuit
// chain, so a later one can rely on root_, port_ and the loaded provider. tear_down() and
// summary() run however far the chain got, and summary() turns the recorded steps into the exit
// code.
extern char **environ;

namespace host {
namespace {

// Messages that say "within 10 s" spell this value out and have to change with it.
constexpr int kWaitMs = 10000;  // bound of every wait for the provider or the PBX

// Unavailable covers a piece not built, an entry point not exported and a step not reached. It is
// counted apart from Failed and does not affect the exit code.
enum class Outcome { Ok, Failed, Unavailable };

// summary() compares these names by exact text with those given to done() and need(). A step
// renamed in one place only would be listed twice: once with its result and once as not reached.
const char *const kPlan[] = {"root folder", "PBX stand-in", "settings",   "driver",      "load provider",
                             "enumerate",   "initialise",   "list lines", "open lines",  "make call",
                             "answer",      "drop",         "close lines", "shut down"};

struct Step {
  std::string name;
  Outcome outcome;
  std::string note;
};

class Demo {
 public:
  int run() {
    bin_ = bin_dir();
    std::printf("TAPI host demonstration (programs and libraries from %s)\n", bin_.c_str());
    bool ok = make_root() && start_pbx() && seed();
    // Held apart from ok so that the chain below can test it after load() instead of before.
    bool have_driver = ok && driver();
    // The provider is loaded even without the driver, to show what it exports.
    ok = ok && load() && have_driver && enumerate() && init();
    // The call depends on open_lines(), while a failed listing stops nothing: it only costs the
    // call the address read from the provider.
    if (ok) {
      list_lines();
      if (open_lines()) call_and_answer();
    }
    // Comes before summary() so that the closing and shutdown steps, and what the provider logs
    // during them, are still counted.
    tear_down();
    return summary();
  }

 private:
  void begin(const std::string &what) {
    std::printf("\n== %s\n", what.c_str());
    std::fflush(stdout);
    // Starts the step's log window here, so show_logs() prints only what was written since. Until
    // make_root() has set root_ there are no logs to mark.
    if (!root_.empty()) step_watch_.mark();
  }

  // Returns true only for Ok, so a step can end with "return done(...)" and pass its verdict
  // straight to the chain in run().
  bool done(const std::string &name, Outcome outcome, const std::string &note = "") {
    steps_.push_back({name, outcome, note});
    const char *word = outcome == Outcome::Ok ? "ok" : outcome == Outcome::Failed ? "FAILED" : "not available yet";
    std::printf("   -> %s%s%s\n", word, note.empty() ? "" : ": ", note.c_str());
    if (outcome == Outcome::Failed) show_logs();
    print_events();
    return outcome == Outcome::Ok;
  }

  // What the provider wrote to its logs during the failed step: the reason a
  // person wants to see next to the failure.
  void show_logs() {
    if (root_.empty()) return;
    auto records = step_watch_.fresh();
    if (records.empty()) return;
    std::printf("   the provider's logs say:\n%s", format_records(records, "     ").c_str());
  }

  void print_events() {
    for (const Event &e : h_.events(printed_)) {
      std::printf("   event: %s\n", format_event(e).c_str());
      // Remembers how far printing got; the next call asks only for events after this number.
      printed_ = e.seq;
    }
    std::fflush(stdout);
  }

  // A step that needs entry points the provider does not export yet.
  bool need(const std::string &step, std::initializer_list<const char *> names) {
    // All absent names are gathered before the step is closed, so one run shows the full list, for
    // example "TSPI_lineOpen, TSPI_lineClose".
    std::string missing;
    for (const char *n : names)
      if (!h_.exports(n)) missing += (missing.empty() ? "" : ", ") + std::string(n);
    if (missing.empty()) return true;
    // The step is recorded here, so a caller that gets false must not call done() for it again.
    done(step, Outcome::Unavailable, "the provider does not export " + missing + " yet");
    return false;
  }

  bool make_root() {
    begin("A fresh root folder for the registry, the system directory and the logs");
    // A TLV_ROOT given by the caller is used when it is fresh (absent or
    // empty); the demonstration never runs on a root that holds state.
    const char *given = std::getenv("TLV_ROOT");
    std::error_code ec;
    // An unset or blank TLV_ROOT leads to a new temporary folder. So does a folder that cannot be
    // listed, because is_empty() then yields false.
    bool fresh = given && *given && (!std::filesystem::exists(given, ec) || std::filesystem::is_empty(given, ec));
    if (fresh) {
      root_ = given;
      plat_SetRoot(root_);
    } else {
      root_ = make_temp_root("tsphost-demo");
      if (given && *given && !root_.empty())
        std::printf("   TLV_ROOT=%s holds state already: the demonstration uses a fresh folder instead\n", given);
    }
    if (root_.empty()) return done("root folder", Outcome::Failed, std::strerror(errno));
    std::printf("   root folder (TLV_ROOT): %s\n", root_.c_str());
    // Marked as soon as the root exists, so that records from every later step fall within the
    // summary.
    watch_.mark();
    return done("root folder", Outcome::Ok);
  }

  bool start_pbx() {
    begin("Start the PBX stand-in on 127.0.0.1 (a free port)");
    std::string prog = bin_ + "/pbxstandin";
    if (access(prog.c_str(), X_OK) != 0) return done("PBX stand-in", Outcome::Unavailable, prog + " is not built");
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return done("PBX stand-in", Outcome::Failed, std::strerror(errno));
    std::string log = root_ + "/pbxstandin.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child must not keep the parent's ends: holding the write end of its own standard input,
    // it would never see end of file when tear_down() closes that pipe.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const char *argv[] = {prog.c_str(), "--port", "0", "--print-port", "--until-stdin-eof", nullptr};
    int rc = posix_spawn(&pbx_pid_, prog.c_str(), &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends. With out[1] still open here, read() below could not
    // return 0 if the child died before printing its port.
    close(in[0]);
    close(out[1]);
    pbx_stdin_ = in[1];
    fcntl(pbx_stdin_, F_SETFD, FD_CLOEXEC);
    // posix_spawn() returns the error number itself, so rc goes to strerror() and not errno.
    // Resetting the pid keeps tear_down() from waiting for a process that never started.
    if (rc != 0) {
      close(out[0]);
      pbx_pid_ = -1;
      return done("PBX stand-in", Outcome::Failed, std::string("cannot start: ") + std::strerror(rc));
    }
    // Its first line is the port it bound.
    std::string line;
    // One deadline covers the whole loop, and the time left is worked out again before each
    // poll(). If the first bytes take 4 s, the rest have at most 6 s, so slow output cannot
    // stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (line.find('\n') == std::string::npos) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      struct pollfd p = {out[0], POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) break;
      char buf[64];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    // atoi() gives 0 for empty or non-numeric text, so a timeout or an early exit without output
    // ends in the failure branch below.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) return done("PBX stand-in", Outcome::Failed, "it did not report its port (see " + log + ")");
    std::printf("   pbxstandin listens on 127.0.0.1:%d (its frame log: %s)\n", port_, log.c_str());
    return done("PBX stand-in", Outcome::Ok);
  }

  bool seed() {
    begin("Provider settings in the registry");
    ProviderSettings s;
    s.pbx_port = port_;
    std::string error;
    if (seed_registry(s, &error) != 0) return done("settings", Outcome::Failed, error);
    std::printf("   HKLM\\%s: pbxipaddress=%s pbxport=%d myipaddress=%s OPMode=%u restart=%u socktimer=%d\n",
                kSettingsKey, s.pbx_address.c_str(), s.pbx_port, s.my_address.c_str(), s.op_mode, *s.restart,
                *s.socktimer);
    return done("settings", Outcome::Ok);
  }

  bool driver() {
    begin("The PBX link driver TLV_COMT in the system directory");
    std::string error;
    if (!std::filesystem::exists(bin_ + "/TLV_COMT.so"))
      return done("driver", Outcome::Unavailable, bin_ + "/TLV_COMT.so is not built");
    if (install_driver(bin_, &error) != 0) return done("driver", Outcome::Failed, error);
    return done("driver", Outcome::Ok);
  }

  bool load() {
    begin("Load the provider TLV_TSP.so and bind its entry points by name");
    std::string path = bin_ + "/TLV_TSP.so";
    if (!std::filesystem::exists(path)) return done("load provider", Outcome::Unavailable, path + " is not built");
    if (!h_.load(path)) return done("load provider", Outcome::Failed, h_.last_error());
    // A partial set of exports is no failure here: later steps check the names they use through
    // need().
    std::printf("   %zu of %zu TSPI entry points exported\n", h_.exported_names().size(), Host::entry_names().size());
    return done("load provider", Outcome::Ok);
  }

  bool enumerate() {
    begin("TSPI_providerEnumDevices: the provider asks the PBX how many devices it has");
    if (!need("enumerate", {"TSPI_providerEnumDevices"})) return false;
    LONG r = h_.enum_devices();
    if (r != 0) return done("enumerate", Outcome::Failed, error_name(r));
    std::printf("   %u lines, %u phones\n", h_.num_lines(), h_.num_phones());
    // The provider answered, but without a line there is nothing to open or call, so the chain
    // ends here.
    if (h_.num_lines() == 0) return done("enumerate", Outcome::Failed, "no lines");
    return done("enumerate", Outcome::Ok);
  }

  bool init() {
    begin("TSPI_providerInit: the provider connects to the PBX and builds its tables");
    // Shutdown is asked for up front, because tear_down() has to be able to undo a successful
    // initialisation.
    if (!need("initialise", {"TSPI_providerInit", "TSPI_providerShutdown"})) return false;
    // Negotiation is optional: when it is not exported, fails or yields 0, options() keeps the
    // version it already had.
    if (h_.exports("TSPI_lineNegotiateTSPIVersion")) {
      DWORD v = 0;
      if (h_.negotiate_init_version(&v) == 0 && v) h_.options().tspi_version = v;
    }
    LONG r = h_.init();
    if (r != 0) return done("initialise", Outcome::Failed, error_name(r));
    // Set only after success, so tear_down() does not shut down a provider that was never
    // initialised.
    initialised_ = true;
    return done("initialise", Outcome::Ok);
  }

  void list_lines() {
    begin("The line devices");
    if (!need("list lines", {"TSPI_lineGetDevCaps"})) return;
    bool ok = true;
    for (DWORD i = 0; i < h_.num_lines(); ++i) {
      // Device ids run on from line_id_base without gaps: with a base of 10, the first three lines
      // are 10, 11 and 12.
      DWORD id = h_.options().line_id_base + i;
      TapiBuffer caps;
      LONG r = h_.line_dev_caps(id, caps);
      if (r != 0) {
        std::printf("   line %u: %s\n", id, error_name(r).c_str());
        // One bad line fails the step, but the remaining lines are still listed.
        ok = false;
        continue;
      }
      const LINEDEVCAPS *c = caps.as<LINEDEVCAPS>();
      std::string address;
      TapiBuffer addr;
      if (h_.exports("TSPI_lineGetAddressCaps") && h_.address_caps(id, 0, addr) == 0) {
        const LINEADDRESSCAPS *a = addr.as<LINEADDRESSCAPS>();
        address = addr.wide_text(a->dwAddressSize, a->dwAddressOffset);
      }
      // An address that could not be read is stored as empty text, which keeps the second line at
      // index 1. A line whose capabilities failed adds nothing; fewer than two entries then remain
      // and call_and_answer() uses its fixed number.
      if (i < 2) numbers_.push_back(address);
      std::printf("   line %u: \"%s\" address \"%s\"\n", id, caps.wide_text(c->dwLineNameSize, c->dwLineNameOffset).c_str(),
                  address.c_str());
    }
    done("list lines", ok ? Outcome::Ok : Outcome::Failed);
  }

  bool open_lines() {
    begin("Open the first two lines");
    if (!need("open lines", {"TSPI_lineOpen", "TSPI_lineClose"})) return false;
    // With a single line the step still succeeds, with just that line open.
    for (DWORD i = 0; i < 2 && i < h_.num_lines(); ++i) {
      DWORD id = h_.options().line_id_base + i;
      LONG r = h_.open_line(id);
      // A line opened before the failure stays open here; tear_down() closes whatever open_lines()
      // still lists.
      if (r != 0) return done("open lines", Outcome::Failed, "line " + std::to_string(id) + ": " + error_name(r));
      std::printf("   line %u open\n", id);
    }
    return done("open lines", Outcome::Ok);
  }

  void call_and_answer() {
    DWORD from = h_.options().line_id_base, to = from + 1;
    std::string number = numbers_.size() > 1 && !numbers_[1].empty() ? numbers_[1] : "202";
    begin("Make a call from line " + std::to_string(from) + " to " + number);
    if (!need("make call", {"TSPI_lineMakeCall"})) return;
    HTAPICALL call = nullptr;
    DRV_REQUESTID req = 0;
    LONG r = h_.make_call(from, number, &call, nullptr, &req);
    // A negative value means the request was refused at once. Otherwise the verdict comes with the
    // completion for req.
    if (r < 0) {
      done("make call", Outcome::Failed, error_name(r));
      return;
    }
    auto result = h_.wait_completion(req, kWaitMs);
    if (!result || *result != 0) {
      done("make call", Outcome::Failed, result ? error_name(*result) : "no completion within 10 s");
      return;
    }
    done("make call", Outcome::Ok);

    begin("Answer the call where it rings (line " + std::to_string(to) + ")");
    std::optional<Event> offering;
    // need() has already recorded the step when it returns false; the empty branch lets the run go
    // on to the drop. The condition of the next branch is what fills offering.
    if (!need("answer", {"TSPI_lineAnswer"})) {
    } else if (!(offering = h_.wait_for(call_state(to, LINECALLSTATE_OFFERING), kWaitMs))) {
      done("answer", Outcome::Failed, "no LINE_CALLSTATE OFFERING on line " + std::to_string(to) + " within 10 s");
    } else {
      DRV_REQUESTID areq = 0;
      LONG ar = h_.answer(offering->htCall, &areq);
      // A positive return is a request still under way, whose verdict arrives as a completion.
      // Zero or a negative value is already the final result, so there is nothing to wait for.
      auto aresult = ar > 0 ? h_.wait_completion(areq, kWaitMs) : std::optional<LONG>(ar);
      // The answer is given on the called line but judged on the calling one, by the handle that
      // make_call() filled in.
      auto connected = h_.wait_for(call_state(from, LINECALLSTATE_CONNECTED, call), kWaitMs);
      if (!aresult || *aresult != 0) done("answer", Outcome::Failed, aresult ? error_name(*aresult) : "no completion");
      else if (!connected) done("answer", Outcome::Failed, "the calling line did not report CONNECTED within 10 s");
      else done("answer", Outcome::Ok);
    }

    // Reached even when answering failed, since the outgoing call was made before that.
    begin("Drop the call");
    if (!need("drop", {"TSPI_lineDrop"})) return;
    DRV_REQUESTID dreq = 0;
    LONG dr = h_.drop(call, &dreq);
    auto dresult = dr > 0 ? h_.wait_completion(dreq, kWaitMs) : std::optional<LONG>(dr);
    // Success takes both a good completion and the IDLE state; IDLE is awaited only after the
    // completion was good.
    if (!dresult || *dresult != 0) done("drop", Outcome::Failed, dresult ? error_name(*dresult) : "no completion");
    else if (!h_.wait_for(call_state(from, LINECALLSTATE_IDLE, call), kWaitMs))
      done("drop", Outcome::Failed, "the line did not report the call IDLE within 10 s");
    else done("drop", Outcome::Ok);
  }

  // Undoes the set-up in reverse: lines, provider, library, then the PBX process, so the provider
  // still has its peer while it closes down. Each part checks its own state, so this works after a
  // chain that stopped anywhere.
  void tear_down() {
    if (h_.loaded()) {
      if (!h_.open_lines().empty()) {
        begin("Close the lines");
        bool ok = true;
        // close_line() stands to the left of && so that it is called for every line, even after
        // one has failed.
        for (const LineRecord &l : h_.open_lines()) ok = h_.close_line(l.device_id) == 0 && ok;
        done("close lines", ok ? Outcome::Ok : Outcome::Failed);
      }
      if (initialised_) {
        begin("TSPI_providerShutdown");
        LONG r = h_.shutdown();
        done("shut down", r == 0 ? Outcome::Ok : Outcome::Failed, r == 0 ? "" : error_name(r));
      }
      h_.unload();
    }
    if (pbx_pid_ > 0) {
      // The stand-in ends when its standard input closes.
      close(pbx_stdin_);
      int status = 0;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
      // Polling keeps the wait bounded. Past the deadline the process gets SIGTERM, and the
      // blocking waitpid() then collects it so that no zombie is left.
      while (waitpid(pbx_pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pbx_pid_, SIGTERM);
          waitpid(pbx_pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      pbx_pid_ = -1;
    }
  }

  int summary() {
    std::printf("\n== Summary\n");
    int failed = 0, unavailable = 0;
    for (const char *planned : kPlan) {
      bool seen = false;
      for (const Step &s : steps_) seen = seen || s.name == planned;
      // Added at the end, so the table shows the steps taken in their order and after them the
      // ones not reached.
      if (!seen) steps_.push_back({planned, Outcome::Unavailable, "not reached"});
    }
    for (const Step &s : steps_) {
      const char *word = s.outcome == Outcome::Ok ? "ok" : s.outcome == Outcome::Failed ? "FAILED" : "not available";
      std::printf("   %-14s %s%s%s\n", s.name.c_str(), word, s.note.empty() ? "" : ": ", s.note.c_str());
      failed += s.outcome == Outcome::Failed;
      unavailable += s.outcome == Outcome::Unavailable;
    }
    if (failed) std::printf("%d step(s) failed.\n", failed);
    if (unavailable) std::printf("%d step(s) not available yet.\n", unavailable);
    // What the provider logged as errors in this run, whether or not a step
    // failed for it: a person should not have to look for it.
    std::vector<LogRecord> errors;
    if (!root_.empty())
      for (const LogRecord &r : watch_.fresh())
        if (r.error) errors.push_back(r);
    if (errors.empty()) {
      std::printf("The provider's logs hold no error records from this run.\n");
    } else {
      std::printf("The provider's logs hold %zu error record(s) from this run:\n%s", errors.size(),
                  format_records(errors, "   ").c_str());
    }
    // What the host's ledger found the provider doing against TAPI's side of
    // the contract (each was printed as it happened).
    std::vector<Breach> breaches = h_.breaches();
    std::printf("Contract breaches by the provider in this run: %zu\n", breaches.size());
    for (const Breach &b : breaches) std::printf("   %s\n", b.text.c_str());
    const char *logged = errors.empty() ? "" : ", but the provider logged the errors above";
    // The number of failed steps was printed above, so this case adds no closing sentence.
    if (failed) {
    } else if (unavailable) std::printf("Every step attempted worked%s; the rest waits for pieces not built yet.\n", logged);
    else std::printf("Every step worked%s.\n", logged);
    std::printf("Root folder kept for inspection: %s\n", root_.c_str());
    return failed ? 1 : 0;
  }

  Host h_;
  LogWatch watch_;       // the whole run, for the summary
  LogWatch step_watch_;  // the current step
  std::string bin_, root_;
  std::vector<Step> steps_;
  std::vector<std::string> numbers_;
  std::uint64_t printed_ = 0;
  pid_t pbx_pid_ = -1;
  int pbx_stdin_ = -1;
  int port_ = 0;
  bool initialised_ = false;
};

}  // namespace

// Returns 0 when no step failed, even if some were unavailable, and 1 otherwise.
int run_demo() {
  Demo demo;
  return demo.run();
}

}  // namespace host
