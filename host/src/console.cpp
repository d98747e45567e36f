// The interactive console on the host: one command per line, readable event
// lines printed by a printer thread as they arrive.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <plat/platform.h>
#include <win32/registry.h>

#include "console.h"
#include "console_phone.h"
#include "console_transfer.h"
#include "feature_commands.h"
#include "host/feature_requests.h"
#include "host/host.h"
#include "host/log_watch.h"
#include "host/setup.h"

namespace host {
namespace {

// Runs a command loop on the calling thread with a printer thread beside it, both working on one
// Host. The loop in run reads a line, splits it into words and hands them to execute, whose
// command methods call the Host and report through say, error or result. Events from the provider
// land in the Host's log, and either thread may print them through flush_events, with printed_
// marking how far the printing has got. A lost link is only noted there; the command loop closes
// the lines and shuts the provider down. Where both locks are needed, print_mutex_ is taken before
// out_mutex_.
const char *const kHelp =
    "commands:\n"
    "  help                     this text\n"
    "  setup <port> [first-party <ext>]\n"
    "                           write every setting the provider needs (PBX on 127.0.0.1:<port>;\n"
    "                           first-party: log in as extension <ext>), make the installation\n"
    "                           folder and place the driver, all in the root folder (TLV_ROOT)\n"
    "  load [path]              load a provider (default: TLV_TSP.so beside this program)\n"
    "  unload                   shut down what is running and free the provider library\n"
    "  exports                  which TSPI_* entry points the provider exports\n"
    "  enum                     TSPI_providerEnumDevices: how many lines and phones\n"
    "  init                     TSPI_providerInit\n"
    "  shutdown                 TSPI_providerShutdown\n"
    "  devices                  list the lines and phones with what the provider reports\n"
    "  open <line>              open a line (its events then print as they arrive)\n"
    "  close <line>             close a line\n"
    "  open phone <phone>       open a phone; close phone <phone>, status phone <phone>\n"
    "%PHONE%"
    "  caps <line> [all]        the line's device and address capabilities (all: every address)\n"
    "  status <line> [address]  the status of an open line, and of one of its addresses\n"
    "  ext <line> <version>     select the extension version of an open line (0x30000 for park notices)\n"
    "  notify <line> <line states> <address states>  the state messages an open line wants\n"
    "                           (default address 0): calls, features and forwarding\n"
    "  call <line> <number> [address=N] [key=TEXT] [uui=TEXT]\n"
    "                           make a call from a line; with call parameters: the\n"
    "                           address ID, the device-specific key area, user-user info\n"
    "  calls                    the calls the host knows\n"
    "  answer [call]            answer a call (default: the latest offered one)\n"
    "  drop [call]              drop a call (default: the latest one)\n"
    "  hold [call], unhold [call], secure [call]\n"
    "                           hold, take back from hold, secure a call\n"
    "  swaphold <active> <held> swap an active and a held call\n"
    "  dial <number> [call]     dial further digits on a call\n"
    "  redirect <number> [call] send a ringing call on to another number\n"
    "  devspec <line> [call] <text> [size n]\n"
    "                           TSPI_lineDevSpecific with the text's bytes (\\xNN \\0 \\s \\\\ escape any byte):\n"
    "                           the result, the completion and the block in hex\n"
    "  treatment <call> <value> TSPI_lineSetCallTreatment (3 busy, 0x101.. the PBX's own)\n"
    "  closecall [call]         TSPI_lineCloseCall: TAPI lets go of a call (default: the latest one)\n"
    "  refuse <n>               refuse the next n LINE_NEWCALLs as a busy TAPI does (0: stop)\n"
    "  events [all]             list the events not shown yet (all: every one again)\n"
    "  wait <ms> [MSG [STATE [call]]]\n"
    "                           wait, or wait for an event: wait 5000 LINE_CALLSTATE CONNECTED\n"
    "                           (MSG 'completion': the next asynchronous completion; with a call:\n"
    "                           until that call is in the state, at once when it is already)\n"
    "  quit                     shut down what is running and leave (so do Ctrl-C and end of input)\n"
    "Lines and phones are device IDs; calls are the numbers 'calls' shows. After a call into the\n"
    "provider, the records it wrote to its logs meanwhile are shown.\n";

// Addresses 'caps' lists before it says how many more there are.
constexpr DWORD kCapsAddresses = 16;

// The line states the console asks every open line to report: the link to
// the PBX lost and back.
constexpr DWORD kWatchedLineStates = LINEDEVSTATE_INSERVICE | LINEDEVSTATE_OUTOFSERVICE | LINEDEVSTATE_REINIT;

// How often the command loop looks for a REINIT while it waits for input.
constexpr int kReinitCheckMs = 200;

// Ctrl-C and SIGTERM reach the command loop through this pipe.
int g_signal_pipe[2] = {-1, -1};

// Runs in signal context, so it limits itself to write, which may be called there, and puts errno
// back: the interrupted code may be about to read its own errno after a failed call.
void on_signal(int) {
  int saved = errno;
  char b = 1;
  // A failed write needs no answer. The write end does not block, and a pipe too full for one more
  // byte already holds bytes that wake the poll in read_line.
  if (g_signal_pipe[1] >= 0 && write(g_signal_pipe[1], &b, 1) < 0) {
  }
  errno = saved;
}

// Decimal digits only, within [min, max].
bool parse_decimal(const std::string &s, unsigned long min, unsigned long max, unsigned long *out) {
  // Ten characters keep v below 10^10, so the sum cannot overflow before the range check. The
  // length counts leading zeros too: eleven digits are refused even when their value is small.
  if (s.empty() || s.size() > 10) return false;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // The range is judged on the wide value, before it is narrowed. For a port with limits 1 and
  // 65535, "65536" gives v = 65536 and is refused, and so is "0".
  if (v < min || v > max) return false;
  *out = static_cast<unsigned long>(v);
  return true;
}

// What a change of a line's device state means to a person.
std::string link_note(DWORD state) {
  // The bits are tested in order of consequence, because one message may carry several: REINIT
  // wins over OUTOFSERVICE, and that over INSERVICE. A state with none of the three gives "",
  // which the caller takes as nothing to add.
  if (state & LINEDEVSTATE_REINIT)
    return "the link to the PBX is lost; the lines are closed and the provider shut down, as the telephony\n"
           "      service does: 'enum' and 'init' start it again";
  if (state & LINEDEVSTATE_OUTOFSERVICE) return "out of service: the link to the PBX is lost; the provider reconnects by itself";
  if (state & LINEDEVSTATE_INSERVICE) return "in service again: the link to the PBX is back";
  return "";
}

// Reads a whole word as decimal or, after 0x, as hex: "0x30000" gives 196608. *out is written only
// on success, so a default the caller put there survives a bad word.
bool parse_dword(const std::string &s, DWORD *out) {
  if (s.empty()) return false;
  unsigned long long v = 0;
  const char *b = s.data(), *e = s.data() + s.size();
  int base = 10;
  // The length test wants a digit after the prefix. A bare "0x" therefore stays in base 10, where
  // the parse stops at the x and the word is refused.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) b += 2, base = 16;
  auto [p, ec] = std::from_chars(b, e, v, base);
  // p != e refuses trailing characters, as in "12a", where the parse stops after 12. The last test
  // refuses values beyond 32 bits, so 4294967296 is an error and does not wrap to 0.
  if (ec != std::errc() || p != e || v > 0xFFFFFFFFull) return false;
  *out = static_cast<DWORD>(v);
  return true;
}

// Expects exactly one mode, compared for equality and not bit by bit. A value with several bits
// set, or one not in the table, comes back in hex.
std::string forward_mode_name(DWORD mode) {
  static const struct {
    DWORD bit;
    const char *name;
  } names[] = {{LINEFORWARDMODE_UNCOND, "UNCOND"},
               {LINEFORWARDMODE_UNCONDINTERNAL, "UNCONDINTERNAL"},
               {LINEFORWARDMODE_UNCONDEXTERNAL, "UNCONDEXTERNAL"},
               {LINEFORWARDMODE_UNCONDSPECIFIC, "UNCONDSPECIFIC"},
               {LINEFORWARDMODE_BUSY, "BUSY"},
               {LINEFORWARDMODE_BUSYINTERNAL, "BUSYINTERNAL"},
               {LINEFORWARDMODE_BUSYEXTERNAL, "BUSYEXTERNAL"},
               {LINEFORWARDMODE_NOANSW, "NOANSW"},
               {LINEFORWARDMODE_NOANSWINTERNAL, "NOANSWINTERNAL"},
               {LINEFORWARDMODE_NOANSWEXTERNAL, "NOANSWEXTERNAL"},
               {LINEFORWARDMODE_BUSYNA, "BUSYNA"},
               {LINEFORWARDMODE_BUSYNAINTERNAL, "BUSYNAINTERNAL"},
               {LINEFORWARDMODE_BUSYNAEXTERNAL, "BUSYNAEXTERNAL"}};
  for (const auto &n : names)
    if (n.bit == mode) return n.name;
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", mode);
  return b;
}

std::string call_name(HTAPICALL h) {
  DWORD n = 0;
  return call_number_of(h, &n) ? std::to_string(n) : "?";
}

class Console {
 public:
  // The printer starts in the constructor's body and not in the initialiser list. By then every
  // member is built, including stop_ and printed_, which are declared after printer_ and which the
  // thread reads at once.
  Console(bool interactive, std::string provider_path)
      : interactive_(interactive), default_path_(std::move(provider_path)) {
    printer_ = std::thread([this] { print_events(); });
  }

  // The order matters: stop_ is set before the wake, so that the woken wait finds it true, and the
  // join comes before any member is destroyed, because the thread uses the log and both mutexes.
  // Destroying a thread that is still joinable would end the program.
  ~Console() {
    stop_ = true;
    host_.log().wake();
    printer_.join();
  }

  // Serves commands until quit, the end of the input or a signal, then lets finish shut everything
  // down. Each turn prints late log records, runs the command, prints the events it caused and
  // acts on a REINIT, so the output of one command is out before the next prompt. The return value
  // is 0 however the loop ends.
  int run(int fd) {
    if (interactive_) say("TAPI host console. Type 'help' for the commands.");
    // What the logs held before this run is not news.
    watch_.mark();
    std::string line;
    for (;;) {
      prompt();
      if (!read_line(fd, &line)) break;
      // Input from a file or a pipe is not echoed by a terminal, so the command is printed here to
      // show what the following output belongs to.
      if (!interactive_ && !line.empty()) say("> " + line);
      std::vector<std::string> args;
      std::istringstream words(line);
      for (std::string w; words >> w;) args.push_back(w);
      // Blank lines and lines whose first word starts with # are skipped, which lets a script
      // carry remarks. Looking at args[0][0] is sound because the extraction into w never yields
      // an empty word.
      if (args.empty() || args[0][0] == '#') continue;
      if (args[0] == "quit" || args[0] == "exit") break;
      // This must come before the command: many commands move the log mark when they start, and
      // records written by the provider's threads since the last output would then never be shown.
      show_meanwhile();
      execute(args);
      flush_events();
      // The flush just above may be what found the REINIT. exchange reads and clears the flag in
      // one step, so one notice leads to one shutdown even if the printer thread sets the flag at
      // that moment.
      if (reinit_seen_.exchange(false)) reinitialise();
    }
    if (interrupted_) say("interrupted: shutting down");
    finish();
    return 0;
  }

 private:
  // One line from fd; false at its end or when a signal asked to leave.
  bool read_line(int fd, std::string *line) {
    for (;;) {
      // pending_ keeps what was read past the first newline. When "enum\ninit\n" arrives in one
      // read, this call returns "enum" and the next one returns "init" without polling.
      std::size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        *line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        // Drops the carriage return that a file with CRLF line ends leaves at the end of the line.
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return true;
      }
      // The last line may lack its newline. It is still returned once, and the call after that
      // finds pending_ empty and reports the end.
      if (input_ended_) {
        if (pending_.empty()) return false;
        *line = pending_;
        pending_.clear();
        return true;
      }
      // A REINIT is acted on while the console waits for a command: the
      // printer thread only notes it, the provider is called from here.
      if (reinit_seen_.exchange(false)) reinitialise();
      struct pollfd p[2] = {{fd, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
      // The timeout of 200 ms bounds how long a REINIT can go unnoticed while nobody types. When
      // the signal pipe could not be made, only the first entry is polled.
      int n = poll(p, g_signal_pipe[0] >= 0 ? 2 : 1, kReinitCheckMs);
      // SA_RESTART does not cover poll, so a signal ends it with EINTR. Going round again finds
      // the byte that on_signal wrote.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) continue;
      // The signal pipe is looked at before the input, so when both are ready the request to leave
      // wins and the newly arrived input is not read.
      if (g_signal_pipe[0] >= 0 && (p[1].revents & POLLIN)) {
        interrupted_ = true;
        return false;
      }
      char buf[4096];
      ssize_t got = read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // End of file and a read error are treated alike. The flag, rather than a return, sends the
      // loop round once more so that text left in pending_ is still served.
      if (got <= 0) input_ended_ = true;
      else pending_.append(buf, static_cast<std::size_t>(got));
    }
  }

  // Takes out_mutex_, which is not recursive, so it must not be called with that lock held.
  // Calling it under print_mutex_ is allowed, as await_call and note_failure do.
  void say(const std::string &text) {
    std::lock_guard<std::mutex> lock(out_mutex_);
    std::cout << text << "\n" << std::flush;
  }

  void prompt() {
    if (!interactive_) return;
    std::lock_guard<std::mutex> lock(out_mutex_);
    std::cout << "tsphost> " << std::flush;
    prompt_shown_ = true;
  }

  // Puts the time since the log's start in front, in seconds: 12345 ms prints as "[   12.345] ".
  // The fixed width keeps the events lined up in a column.
  std::string event_line(const Event &e) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%9.3f] ", host_.log().ms_since_start(e.at) / 1000.0);
    return std::string(stamp) + format_event(e);
  }

  // Prints the events that arrived since the last print, under the output
  // lock so that lines never interleave. false: there were none.
  bool flush_events() {
    // Held from the snapshot to the last line printed. The printer thread and the command thread
    // both come here, and without the lock both could take the same events and print them twice.
    std::lock_guard<std::mutex> lock(print_mutex_);
    auto fresh = host_.log().snapshot(printed_);
    if (fresh.empty()) return false;
    // Moved on before the lines are written, which is sound because whoever compares a sequence
    // number with printed_ does so under the same lock. await_call and note_failure rely on it to
    // tell whether a completion has been dealt with.
    printed_ = fresh.back().seq;
    std::lock_guard<std::mutex> out(out_mutex_);
    // The prompt is wiped only on a terminal; written to a file or a pipe
    // the events start on a line of their own.
    if (prompt_shown_) std::cout << (terminal_out_ ? "\r\033[K" : "\n");
    for (const Event &e : fresh) {
      std::cout << "  event " << event_line(e) << "\n";
      // The notes come back as text and are not printed by the helpers, because out_mutex_ is held
      // here and say would lock it again. The lookups in settle_call and failure_note also remove
      // their entries, so each runs once per event.
      if (std::string gone = settle_call(e); !gone.empty()) std::cout << "  *** " << gone << "\n";
      if (std::string why = failure_note(e); !why.empty()) std::cout << "  *** " << why << "\n";
      if (std::string note = line_feature_note(host_, e); !note.empty()) std::cout << "  *** " << note << "\n";
      if (e.kind == EventKind::LineEvent && e.msg == LINE_LINEDEVSTATE) {
        DWORD id = 0;
        if (e.param1 & LINEDEVSTATE_REINIT) reinit_seen_ = true;
        std::string note = link_note(static_cast<DWORD>(e.param1));
        if (!note.empty())
          std::cout << "  *** line " << (line_device_of(e.htLine, &id) ? std::to_string(id) : "?") << ": " << note
                    << "\n";
      }
    }
    if (prompt_shown_) std::cout << "tsphost> ";
    std::cout << std::flush;
    return true;
  }

  // Waits for events newer than the last printed one. An event that arrives between reading
  // printed_ and starting to wait is still newer than seen, so it is not missed. flush_events
  // takes its own snapshot, so events the command thread printed meanwhile are not repeated.
  void print_events() {
    while (!stop_) {
      std::uint64_t seen;
      {
        std::lock_guard<std::mutex> lock(print_mutex_);
        seen = printed_;
      }
      if (!host_.log().wait_new(seen, [this] { return stop_.load(); }).empty()) flush_events();
    }
  }

  void error(const std::string &text) { say("error: " + text); }

  // Reports the outcome of a call in one of three ways. The host's own two codes come first: they
  // are negative as well, and would otherwise be shown as an error of the provider. A positive
  // value is a request ID, which error_name renders as "request <n>".
  void result(const char *what, LONG r) {
    if (r == kNotExported || r == kHostRefused) error(host_.last_error());
    else if (r < 0) error(std::string(what) + " failed: " + error_name(r));
    else say(std::string(what) + ": " + (r == 0 ? "ok" : error_name(r)));
    // The remark that the logs are empty is wanted only when the provider itself failed the call.
    // With the host's own codes the provider was never reached, so silence in its logs says
    // nothing.
    show_log(r < 0 && r != kNotExported && r != kHostRefused);
  }

  // The records the provider wrote to its logs since watch_.mark(): after a
  // failure they say why; after a success they are the provider's warnings.
  void show_log(bool failed) {
    auto records = watch_.fresh();
    // The mark moves even when nothing is printed, so records read here are not shown again by the
    // next command.
    watch_.mark();
    if (records.empty()) {
      if (failed) say("  (the provider wrote nothing to its logs)");
      return;
    }
    std::string text = format_records(records, "  ");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    say("  the provider's logs say:\n" + text + record_notes(records));
  }

  // A setting of the provider as text ("" when it cannot be read).
  static std::string setting_text(const char *name) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
    char value[256] = "";
    // One byte is kept back for the terminator, because a registry string need not be stored with
    // one. A value longer than the 255 bytes offered makes the query fail, and the result is then
    // "".
    DWORD type = 0, size = sizeof value - 1;
    LONG r = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(value), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_SZ) return "";
    value[size < sizeof value ? size : sizeof value - 1] = '\0';
    return value;
  }

  // What a record leaves out that a person needs: a connection the PBX
  // did not take is recorded with neither the address nor the reason.
  static std::string record_notes(const std::vector<LogRecord> &records) {
    // Stops at the first record that matches, so several failed attempts in one batch get a single
    // explanation. The address, port and time are read from the registry at this moment.
    for (const LogRecord &r : records) {
      if (r.text.find("[ErrorCode = 0202 ") == std::string::npos) continue;
      std::string secs = setting_text("socktimer");
      return "\n  *** no connection to the PBX at " + setting_text("pbxipaddress") + " port " + setting_text("pbxport") +
             " (pbxipaddress, pbxport): nothing there took it within " + (secs.empty() ? "the" : secs) +
             " seconds (socktimer); is the PBX, or the stand-in, listening on that port?";
    }
    return "";
  }

  // Records the provider's own threads wrote since the last ones shown
  // (the reason of a failure they completed), before the next command's.
  void show_meanwhile() {
    auto records = watch_.fresh();
    if (records.empty()) return;
    // The mark moves only when there was something to show. Otherwise the old one stays and goes
    // on covering whatever is written next.
    watch_.mark();
    std::string text = format_records(records, "  ");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    say("  meanwhile the provider's logs say:\n" + text);
  }

  bool need_initialised() {
    if (initialised_ > 0) return true;
    error(enumerated_ ? "not initialised yet (use 'init')" : "not initialised yet (use 'enum', then 'init')");
    return false;
  }

  // What the transfer commands (console_transfer.cpp) use.
  ConsoleTools transfer_tools() {
    // The functions hold this console's address, so the tools must not outlive it; they are built
    // afresh for each command. The list given to the call lookup must start with a command word,
    // since call_arg reads the number from the second place.
    return ConsoleTools{[this](const std::string &s) { say(s); }, [this](const std::string &s) { error(s); },
                        [this](const char *w, LONG r) { result(w, r); },
                        [this](const std::vector<std::string> &v, HTAPICALL *c) { return call_arg(v, false, c); },
                        [](HTAPICALL c) { return call_name(c); },
                        [this](const std::string &s, DWORD *id) { return line_arg(s, id); }};
  }

  bool need_loaded() {
    if (host_.loaded()) return true;
    error("no provider loaded (use 'load')");
    return false;
  }

  bool need_args(const std::vector<std::string> &a, std::size_t min, std::size_t max, const char *usage) {
    // The command word is part of the list, so "caps 3 all" has size 3 and counts as two
    // arguments. The list must not be empty, or the subtraction would wrap; run skips such lines.
    if (a.size() - 1 >= min && a.size() - 1 <= max) return true;
    error(std::string("usage: ") + usage);
    return false;
  }

  // Turns a word into a line's device ID and prints the reason when it cannot. Until an
  // enumeration has succeeded the range is not known, and any number that parses is let through
  // for the Host to judge.
  bool line_arg(const std::string &s, DWORD *id) {
    if (!parse_dword(s, id)) {
      error("bad line number '" + s + "'");
      return false;
    }
    if (enumerated_) {
      DWORD base = host_.options().line_id_base, n = host_.num_lines();
      // The comparison with base comes first so that the subtraction cannot wrap, and subtracting
      // avoids a sum that could overflow. With base 10 and 3 lines, 12 gives 2 and passes, while
      // 13 gives 3 and is refused.
      if (*id < base || *id - base >= n) {
        error(n ? "no line " + s + " (lines are " + std::to_string(base) + ".." + std::to_string(base + n - 1) + ")"
                : "no line " + s + " (the provider reported no lines)");
        return false;
      }
    }
    return true;
  }

  // The counterpart of line_arg, with the phones' own base and count: the two ID ranges are
  // independent, so the same number may be valid for one and not for the other.
  bool phone_arg(const std::string &s, DWORD *id) {
    if (!parse_dword(s, id)) {
      error("bad phone number '" + s + "'");
      return false;
    }
    if (enumerated_) {
      DWORD base = host_.options().phone_id_base, n = host_.num_phones();
      if (*id < base || *id - base >= n) {
        error(n ? "no phone " + s + " (phones are " + std::to_string(base) + ".." + std::to_string(base + n - 1) + ")"
                : "no phone " + s + " (the provider reported no phones)");
        return false;
      }
    }
    return true;
  }

  // Serves open, close and status, told apart by the first word; execute sends no other word here.
  // Only open insists on an initialised provider, while the other two leave the decision to the
  // Host.
  void phone_command(const std::vector<std::string> &a) {
    DWORD id;
    std::string usage = a[0] + " phone <phone>";
    if (a.size() != 3) return error("usage: " + usage);
    if (!need_loaded() || !phone_arg(a[2], &id)) return;
    if (a[0] == "open") {
      if (!need_initialised()) return;
      if (host_.phone(id)) return error("phone " + a[2] + " is already open");
      watch_.mark();
      LONG r = host_.open_phone(id);
      if (r == 0) say("phone " + a[2] + " open");
      else result("TSPI_phoneOpen", r);
    } else if (a[0] == "close") {
      result("TSPI_phoneClose", host_.close_phone(id));
    } else {
      TapiBuffer st;
      LONG r = host_.phone_status(id, st);
      if (r != 0) return result("TSPI_phoneGetStatus", r);
      const PHONESTATUS *p = st.as<PHONESTATUS>();
      char buf[256];
      std::snprintf(buf, sizeof buf, "phone %s: status flags 0x%x, ring mode %u, features 0x%x, display ",
                    a[2].c_str(), p->dwStatusFlags, p->dwRingMode, p->dwPhoneFeatures);
      // The display text is appended to the string and not formatted into buf, so its length is
      // not limited by the fixed buffer.
      say(buf + ("\"" + display_rows(st.wide_text(p->dwDisplaySize, p->dwDisplayOffset)) + "\""));
    }
  }

  // A phone's display as a person reads it: the rows the PBX fills with
  // blanks to their width, without them ("|" between rows; none after the
  // last written one).
  static std::string display_rows(const std::string &text) {
    constexpr std::size_t kWidth = 28;
    std::vector<std::string> rows;
    for (std::size_t at = 0; at < text.size(); at += kWidth) {
      std::string row = text.substr(at, kWidth);
      // For a row of blanks find_last_not_of returns npos, and adding 1 wraps it to 0, so the
      // whole row is erased. That makes it empty for the trimming after the loop.
      row.erase(row.find_last_not_of(' ') + 1);
      rows.push_back(row);
    }
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    std::string out;
    for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "|" : "") + rows[i];
    return out;
  }

  void phone_console_command(const std::vector<std::string> &a) {
    DWORD id;
    if (a.size() < 3) return error(std::string("usage:\n") + kPhoneConsoleHelp);
    if (!need_loaded() || !phone_arg(a[1], &id)) return;
    watch_.mark();
    phone_console(host_, id, std::vector<std::string>(a.begin() + 2, a.end()),
                  {[this](const std::string &t) { say(t); }, [this](const std::string &t) { error(t); },
                   [this](const char *w, LONG r) { result(w, r); }});
  }

  // Finds the call a command means: the number in a[1] when there is one, otherwise a default. A
  // call named by number is taken whatever its state; want_offering only steers the default. On
  // failure the reason has been printed and *out is untouched.
  bool call_arg(const std::vector<std::string> &a, bool want_offering, HTAPICALL *out) {
    auto calls = host_.calls();
    if (a.size() > 1) {
      DWORD n;
      if (!parse_dword(a[1], &n)) {
        error("bad call number '" + a[1] + "'");
        return false;
      }
      for (const CallRecord &c : calls)
        if (c.htCall == call_handle(n)) {
          *out = c.htCall;
          return true;
        }
      error("no call " + a[1] + " (see 'calls')");
      return false;
    }
    const CallRecord *pick = nullptr;
    for (const CallRecord &c : calls) {
      if (want_offering && c.state != LINECALLSTATE_OFFERING) continue;
      if (!want_offering && c.state == LINECALLSTATE_IDLE) continue;
      DWORD n1 = 0, n2 = 0;
      // The highest number stands for the latest call. With call 1 connected, 2 idle and 3
      // offering, both answer and drop pick 3; once 3 is idle, drop picks 1 and answer finds none.
      // pick points into the local list, so only the handle leaves this method.
      if (!pick || (call_number_of(c.htCall, &n1) && call_number_of(pick->htCall, &n2) && n1 > n2)) pick = &c;
    }
    if (!pick) {
      error(want_offering ? "no offered call to " + a[0] : "no call to " + a[0]);
      return false;
    }
    *out = pick->htCall;
    return true;
  }

  // The first matching branch wins, so the order carries meaning: open, close and status followed
  // by "phone" are tested before their line forms, which would try to read "phone" as a line
  // number. Words not claimed by the named commands go to feature and then to the transfer
  // commands, and the error is printed only when these decline too.
  void execute(const std::vector<std::string> &a) {
    const std::string &cmd = a[0];
    if (cmd == "help") {
      std::string h = kHelp;
      // The phone commands' help is spliced in where the placeholder stands; 7 is the
      // placeholder's length. Removing it from kHelp would make find return npos and replace
      // throw.
      h.replace(h.find("%PHONE%"), 7, kPhoneConsoleHelp);
      say(h + kLineFeatureHelp + "transfer, conference and completion:\n" + kTransferHelp);
    }
    else if (cmd == "setup") setup(a);
    else if (cmd == "load") load(a);
    else if (cmd == "unload") unload();
    else if (cmd == "exports") exports();
    else if (cmd == "enum") enumerate(a);
    else if (cmd == "init") init(a);
    else if (cmd == "shutdown") shutdown(a);
    else if (cmd == "devices") devices(a);
    else if ((cmd == "open" || cmd == "close" || cmd == "status") && a.size() > 1 && a[1] == "phone") phone_command(a);
    else if (cmd == "phone") phone_console_command(a);
    else if (cmd == "open") open(a);
    else if (cmd == "close") close(a);
    else if (cmd == "caps") caps(a);
    else if (cmd == "status") status(a);
    else if (cmd == "ext") ext_version(a);
    else if (cmd == "notify") notify(a);
    else if (cmd == "call") make_call(a);
    else if (cmd == "calls") list_calls(a);
    else if (cmd == "answer") answer(a);
    else if (cmd == "drop") drop(a);
    else if (cmd == "hold" || cmd == "unhold" || cmd == "secure") call_request(a);
    else if (cmd == "swaphold") swap_hold(a);
    else if (cmd == "dial" || cmd == "redirect") number_request(a);
    else if (cmd == "closecall") close_call(a);
    else if (auto text = run_feature_command(host_, a)) say(*text);
    else if (cmd == "refuse") refuse(a);
    else if (cmd == "events") events(a);
    else if (cmd == "wait") wait(a);
    else if (feature(a)) return;
    else if (transfer_command(host_, a, transfer_tools())) {}
    else error("unknown command '" + cmd + "' (type 'help')");
  }

  // A request that made a call: when it fails the provider has freed the
  // call, and the telephony service forgets it too.
  void await_call(LONG request, HTAPICALL call) {
    // The lock spans both the search and the insertion. Without it the printer thread could print
    // the completion in between, find nothing registered, and leave an entry that no later event
    // settles.
    std::lock_guard<std::mutex> lock(print_mutex_);
    // Its completion may have been printed already.
    for (const Event &e : host_.log().snapshot(0))
      if (e.kind == EventKind::Completion && e.request_id == static_cast<DRV_REQUESTID>(request) && e.seq <= printed_) {
        if (e.result != 0) say("  *** " + forget_call(call));
        return;
      }
    // Reached when the completion has not arrived or not been printed yet. flush_events will meet
    // it later and settle the call through this entry.
    awaited_calls_[static_cast<DRV_REQUESTID>(request)] = call;
  }
  // Under print_mutex_: the note for a completion that ended a call's making.
  std::string settle_call(const Event &e) {
    if (e.kind != EventKind::Completion) return "";
    auto it = awaited_calls_.find(e.request_id);
    if (it == awaited_calls_.end()) return "";
    HTAPICALL call = it->second;
    // The entry goes whatever the result: a completion ends the request, and the call lives on
    // only when the result is 0.
    awaited_calls_.erase(it);
    return e.result == 0 ? "" : forget_call(call);
  }
  // Returns the note as text because flush_events calls it, through settle_call, with the output
  // lock held. The caller decides how to print it.
  std::string forget_call(HTAPICALL call) {
    std::string name = call_name(call);
    host_.bind_call_record(call, nullptr, false);
    return "call " + name + " is gone: its request failed";
  }

  // Park, pickup, forwarding, UUI, digits and tones (feature_commands.cpp).
  bool feature(const std::vector<std::string> &a) {
    // Returns false only for a word that is not one of these commands, and execute then tries the
    // next group. A command that was recognised but failed counts as handled, so no "unknown
    // command" follows its error.
    LineFeatureOutcome o = run_line_feature_command(host_, a);
    if (!o.handled) return false;
    if (!o.error.empty()) error(o.error);
    else if (o.result > 0) say(o.text);
    else result(o.entry.c_str(), o.result);
    if (o.result > 0 && o.call) await_call(o.result, o.call);
    // The hint is registered only once the request is under way and a slot was named. It is shown
    // only if the completion brings exactly this error code, so other failures are not given a
    // wrong explanation.
    if (o.result > 0 && a[0] == "unpark" && a.size() > 2)
      note_failure(o.result, LINEERR_INVALADDRESSID,
                   "slot " + a[2] + " holds no call in the park group of line " + a[1] +
                       ": the PBX unparks from the retriever's own group (the stand-in's small model gives each "
                       "extension a group of its own: unpark from the line that parked the call, or give the "
                       "extensions the same park_group in a configuration file)");
    return true;
  }

  // What a request's failure with `code` means, told when its completion
  // says so (at once when it has been printed already).
  void note_failure(LONG request, LONG code, const std::string &text) {
    // Works like await_call: under the lock it first looks for a completion already printed and
    // otherwise leaves the note for flush_events. A completion with a different result ends the
    // search without a word.
    std::lock_guard<std::mutex> lock(print_mutex_);
    for (const Event &e : host_.log().snapshot(0))
      if (e.kind == EventKind::Completion && e.request_id == static_cast<DRV_REQUESTID>(request) && e.seq <= printed_) {
        if (e.result == code) say("  *** " + text);
        return;
      }
    failure_notes_[static_cast<DRV_REQUESTID>(request)] = {code, text};
  }
  // Under print_mutex_: the note for a completion that failed as foreseen.
  std::string failure_note(const Event &e) {
    if (e.kind != EventKind::Completion) return "";
    auto it = failure_notes_.find(e.request_id);
    if (it == failure_notes_.end()) return "";
    auto [code, text] = it->second;
    // Removed even when the code differs, so the note cannot attach itself to a later completion
    // with the same request ID.
    failure_notes_.erase(it);
    return e.result == code ? text : "";
  }

  void load(const std::vector<std::string> &a) {
    if (!need_args(a, 0, 1, "load [path]")) return;
    if (host_.loaded()) {
      error("a provider is already loaded (" + host_.path() + "); 'unload' first");
      return;
    }
    std::string path = a.size() > 1 ? a[1] : default_path_;
    // The path comes from the command, else from the one the console was started with, else from
    // the folder of the built programs.
    if (path.empty()) path = (std::filesystem::path(bin_dir()) / "TLV_TSP.so").string();
    if (!host_.load(path)) {
      error(host_.last_error());
      return;
    }
    // The device counts of an earlier provider say nothing about this one. Until the next enum,
    // line_arg and phone_arg skip their range checks.
    enumerated_ = false;
    auto bound = host_.exported_names();
    say("loaded " + host_.path() + " (" + std::to_string(bound.size()) + " of " +
        std::to_string(Host::entry_names().size()) + " TSPI entry points exported)");
  }

  // The provider's threads run its code: it is shut down before the code
  // is unmapped.
  void unload() {
    if (!need_loaded()) return;
    stop_provider();
    host_.unload();
    enumerated_ = false;
    say("unloaded");
  }

  // The provider's restart setting as it reads it (on when missing).
  static bool restart_on() {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return true;
    DWORD value = 1, type = 0, size = sizeof value;
    LONG r = RegQueryValueExA(key, "restart", nullptr, &type, reinterpret_cast<BYTE *>(&value), &size);
    RegCloseKey(key);
    // A key or value that is missing or of another type counts as on. Of the stored numbers only 1
    // means on: the 0 that setup writes gives false, and so would 2.
    return r != ERROR_SUCCESS || type != REG_DWORD || value == 1;
  }

  // The provider's operation mode as it reads it: first-party (1) or not.
  static bool first_party() {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD value = 0, type = 0, size = sizeof value;
    LONG r = RegQueryValueExA(key, "OPMode", nullptr, &type, reinterpret_cast<BYTE *>(&value), &size);
    RegCloseKey(key);
    // Here a missing value means no, the opposite of restart_on: only a DWORD of exactly 1 counts
    // as first-party.
    return r == ERROR_SUCCESS && type == REG_DWORD && value == 1;
  }

  // Closes the open lines and phones and shuts down every initialisation.
  // why: what made the telephony service close them ("" when asked to).
  void stop_provider(const std::string &why = "") {
    for (const LineRecord &l : host_.open_lines()) {
      LONG r = host_.close_line(l.device_id);
      std::string line = "line " + std::to_string(l.device_id) + " closed";
      if (!why.empty()) line += " by the telephony service: " + why;
      if (r != 0) {
        line += (why.empty() ? ": " : "\n  (the provider answered the close with ") + error_name(r);
        // A provider that lost its link may refuse the close; the service
        // forgets the line all the same.
        if (!why.empty()) line += "; the line is closed for TAPI all the same)";
      }
      say(line);
    }
    for (DWORD i = 0; i < host_.num_phones(); ++i) {
      DWORD id = host_.options().phone_id_base + i;
      if (host_.phone(id)) host_.close_phone(id);
    }
    // No new mark: what the provider's threads wrote since the last records
    // shown (a failure they logged after its completion) comes with the
    // shutdown's own.
    while (initialised_ > 0) {
      // Counted down before the call and whatever it returns, so a provider that refuses to shut
      // down cannot keep this loop going. After two successful inits the provider gets two
      // shutdowns.
      --initialised_;
      shutdown_result(host_.shutdown());
    }
  }

  void setup(const std::vector<std::string> &a) {
    const char *usage = "setup <port> [first-party <ext>]";
    // Counts the command word: "setup 5000" has two words and "setup 5000 first-party 201" has
    // four. Three words would be a mode without its extension, hence the usage text.
    if (a.size() != 2 && a.size() != 4) return error(std::string("usage: ") + usage);
    if (initialised_ > 0) return error("the provider is running: 'shutdown' first (it reads its settings when it starts)");
    unsigned long port = 0;
    if (!parse_decimal(a[1], 1, 65535, &port))
      return error("bad port '" + a[1] + "' (decimal digits only, 1 to 65535)");
    std::string ext;
    if (a.size() == 4) {
      unsigned long n = 0;
      if (a[2] != "first-party") return error(std::string("usage: ") + usage);
      if (a[3].size() > 8 || !parse_decimal(a[3], 0, 99999999, &n))
        return error("bad extension '" + a[3] + "' (decimal digits, at most 8)");
      // The extension stays text; n served only to check the digits. Leading zeros thus survive:
      // "0201" is written as "0201" and not as 201.
      ext = a[3];
    }
    ProviderSettings s;
    s.pbx_port = static_cast<int>(port);
    s.op_mode = ext.empty() ? 0 : 1;
    std::string why;
    // The steps run in order and stop at the first failure, with its reason printed. What earlier
    // steps wrote stays in place, and running setup again goes through all of them anew.
    if (seed_registry(s, &why) != 0) return error(why);
    if (!ext.empty() && seed_first_party(ext, &why) != 0) return error(why);
    if (install_driver(bin_dir(), &why) != 0) return error(why);
    std::string install = plat_RootDir() + "/install";
    // The provider makes its log folder when it starts; made here, the
    // records of an enumeration before that have a place too.
    std::error_code ec;
    std::filesystem::create_directories(install + "/Log", ec);
    // restart and socktimer are optional values, but s is built here and keeps their defaults of 0
    // and 10, so dereferencing them is sound. Leaving them unset above would break that.
    say("root folder " + plat_RootDir() + " (TLV_ROOT)\nsettings under HKLM\\" + kSettingsKey + ":\n  OPMode " +
        std::to_string(s.op_mode) + ", pbxipaddress " + s.pbx_address + ", pbxport " + a[1] + ", myipaddress " +
        s.my_address + ", restart " + std::to_string(*s.restart) + ", socktimer " + std::to_string(*s.socktimer) +
        ", instpath " + install +
        (ext.empty() ? std::string() : "\n  1stParty: MyExtNumber " + ext) + "\ninstallation folder " + install +
        " (its logs: " + install + "/Log/Tsp.Log)\ndriver " + plat_SystemDir() + "/TLV_COMT.so");
  }

  void exports() {
    if (!need_loaded()) return;
    auto bound = host_.exported_names();
    auto missing = host_.missing_names();
    std::string s = "exported (" + std::to_string(bound.size()) + "):";
    for (auto &n : bound) s += " " + n;
    s += "\nmissing (" + std::to_string(missing.size()) + "):";
    for (auto &n : missing) s += " " + n;
    say(s);
  }

  void enumerate(const std::vector<std::string> &a) {
    if (!need_args(a, 0, 0, "enum") || !need_loaded()) return;
    watch_.mark();
    LONG r = host_.enum_devices();
    if (r != 0) return result("TSPI_providerEnumDevices", r);
    // Set only after success: from here on line_arg and phone_arg check numbers against the
    // counts, and devices agrees to list them.
    enumerated_ = true;
    say("TSPI_providerEnumDevices: " + std::to_string(host_.num_lines()) + " lines, " +
        std::to_string(host_.num_phones()) + " phones");
    if (host_.num_lines() == 0 && host_.num_phones() == 0)
      say(restart_on() ? "  note: no devices: the PBX was not reached. The provider's restart setting is on: after 'init' it\n"
                         "  keeps trying and announces the devices (LINE_CREATE) once the PBX answers."
                       : "  note: no devices: the PBX was not reached, and the provider's restart setting is off:\n"
                         "  it will not try again by itself ('shutdown', then 'enum' and 'init' once the PBX is there)");
    show_log(false);
  }

  void init(const std::vector<std::string> &a) {
    if (!need_args(a, 0, 0, "init") || !need_loaded()) return;
    if (!enumerated_) say("note: not enumerated yet; the provider gets 0 lines and 0 phones");
    watch_.mark();
    LONG r = host_.init();
    // A count and not a flag, because init may succeed more than once. Each success is owed one
    // shutdown, which the shutdown command pays one at a time and stop_provider all at once.
    if (r == 0) ++initialised_;
    result("TSPI_providerInit", r);
    if (r == 0 && host_.num_lines() == 0)
      say(restart_on() ? "  note: no lines: the PBX has not been reached yet; the provider reconnects by itself and\n"
                         "  announces its devices as they come (LINE_CREATE events)"
                       : "  note: no lines: the PBX has not been reached and the provider's restart setting is off:\n"
                         "  it will not reconnect by itself ('shutdown', then 'enum' and 'init' once the PBX is there)");
  }

  void shutdown(const std::vector<std::string> &a) {
    if (!need_args(a, 0, 0, "shutdown") || !need_loaded()) return;
    if (initialised_ == 0) return error("not initialised: nothing to shut down");
    for (const LineRecord &l : host_.open_lines()) {
      LONG r = host_.close_line(l.device_id);
      say("line " + std::to_string(l.device_id) + " closed" + (r == 0 ? "" : ": " + error_name(r)));
    }
    LONG r = host_.shutdown();
    // LINEERR_REINIT counts as done, since the provider has shut down in that case too. After any
    // other error the count stays, so the command can be given again.
    if ((r == 0 || r == LINEERR_REINIT) && initialised_ > 0) --initialised_;
    shutdown_result(r);
  }

  // LINEERR_REINIT from a shutdown is no failure: the provider has shut
  // down after a lost link and wants to be initialised again.
  void shutdown_result(LONG r) {
    if (r != LINEERR_REINIT) return result("TSPI_providerShutdown", r);
    say("TSPI_providerShutdown: shut down (LINEERR_REINIT: 'enum' and 'init' start it again)");
    show_log(false);
  }

  // After LINEDEVSTATE_REINIT the telephony service closes the provider's
  // lines and shuts it down, so that it can be initialised again.
  void reinitialise() {
    // A REINIT can be noted when nothing is initialised any more, for instance when a shutdown
    // command came first. There is nothing left to close then.
    if (initialised_ == 0) return;
    say("the provider asks to be initialised again: closing its lines and shutting it down");
    // The records of the loss were written by the provider's own threads,
    // after the last command's records were shown: they say what happened.
    show_log(false);
    stop_provider("the link to the PBX is lost");
    // The counts are treated as stale after a lost link, so devices asks for a new enum before it
    // lists anything.
    enumerated_ = false;
  }

  std::string line_summary(DWORD id) {
    TapiBuffer caps;
    LONG r = host_.line_dev_caps(id, caps);
    std::string s = "  line " + std::to_string(id);
    if (r != 0) return s + ": " + (r == kNotExported ? std::string("no capabilities (not exported)") : error_name(r));
    const LINEDEVCAPS *c = caps.as<LINEDEVCAPS>();
    // The device says in dwStringFormat how its name is stored. Reading an ASCII name as wide
    // characters would pair up its bytes into wrong ones, so the two cases use different readers.
    std::string name = c->dwStringFormat == STRINGFORMAT_ASCII ? caps.ascii_text(c->dwLineNameSize, c->dwLineNameOffset)
                                                               : caps.wide_text(c->dwLineNameSize, c->dwLineNameOffset);
    s += ": \"" + name + "\" permanent ID " + std::to_string(c->dwPermanentLineID) + ", " +
         std::to_string(c->dwNumAddresses) + " address(es)";
    TapiBuffer addr;
    // The address is an extra: if the line reports none, or the query fails, the summary is simply
    // printed without it.
    if (c->dwNumAddresses > 0 && host_.address_caps(id, 0, addr) == 0) {
      const LINEADDRESSCAPS *ac = addr.as<LINEADDRESSCAPS>();
      s += ", address \"" + addr.wide_text(ac->dwAddressSize, ac->dwAddressOffset) + "\"";
    }
    if (host_.line(id)) s += " (open)";
    return s;
  }

  void devices(const std::vector<std::string> &a) {
    if (!need_args(a, 0, 0, "devices") || !need_loaded()) return;
    if (!enumerated_) {
      error("enumerate first ('enum')");
      return;
    }
    DWORD lines = host_.num_lines(), phones = host_.num_phones();
    std::string s = std::to_string(lines) + " lines:";
    // Device IDs run on from the base the Host was given: with base 10 and 3 lines, the loop asks
    // for 10, 11 and 12.
    for (DWORD i = 0; i < lines; ++i) s += "\n" + line_summary(host_.options().line_id_base + i);
    s += "\n" + std::to_string(phones) + " phones:";
    for (DWORD i = 0; i < phones; ++i) {
      DWORD id = host_.options().phone_id_base + i;
      TapiBuffer caps;
      LONG r = host_.phone_dev_caps(id, caps);
      s += "\n  phone " + std::to_string(id);
      if (r != 0) {
        s += ": " + (r == kNotExported ? std::string("no capabilities (not exported)") : error_name(r));
        // First-party mode counts the extension's telephone but serves no
        // phone request: the refusal is the mode's, not a fault.
        if (r == PHONEERR_OPERATIONUNAVAIL && first_party())
          s += "\n    (first-party mode: the provider counts the telephone but refuses every phone request)";
        // After a failed query the buffer holds no PHONECAPS to read, so the loop goes on with the
        // next phone; one refusal does not end the list.
        continue;
      }
      const PHONECAPS *c = caps.as<PHONECAPS>();
      s += ": \"" + caps.wide_text(c->dwPhoneNameSize, c->dwPhoneNameOffset) + "\" permanent ID " +
           std::to_string(c->dwPermanentPhoneID);
    }
    say(s);
  }

  void open(const std::vector<std::string> &a) {
    DWORD id;
    // The checks run left to right and stop at the first failure, each printing its own reason, so
    // the user sees a single message. id is set by line_arg and must not be read before that check
    // has passed.
    if (!need_args(a, 1, 1, "open <line>") || !need_loaded() || !line_arg(a[1], &id) || !need_initialised()) return;
    if (host_.line(id)) return error("line " + a[1] + " is already open");
    watch_.mark();
    LONG r = host_.open_line(id);
    if (r != 0) return result("TSPI_lineOpen", r);
    char b[16];
    // The record looked up here exists because the open has just succeeded. In the other commands
    // host_.line may give null, which is how they tell a closed line.
    std::snprintf(b, sizeof b, "%x", host_.line(id)->version);
    say("line " + a[1] + " open (version 0x" + b + ")");
    // As a telephony application would, the console asks to hear of the
    // link's loss and return.
    if (host_.exports("TSPI_lineSetStatusMessages")) {
      // A failure is only mentioned and the line stays open: calls do not depend on it, but the
      // console might then not hear of a lost link. No address states are asked for; notify can do
      // that later.
      LONG sr = host_.set_status_messages(id, kWatchedLineStates, 0);
      if (sr != 0) say("  note: TSPI_lineSetStatusMessages: " + error_name(sr) + "; link changes may go unreported");
    }
  }

  void close(const std::vector<std::string> &a) {
    DWORD id;
    if (!need_args(a, 1, 1, "close <line>") || !need_loaded() || !line_arg(a[1], &id)) return;
    if (!host_.line(id)) return error("line " + a[1] + " is not open");
    watch_.mark();
    result("TSPI_lineClose", host_.close_line(id));
  }

  void caps(const std::vector<std::string> &a) {
    DWORD id;
    if (!need_args(a, 1, 2, "caps <line> [all]") || !need_loaded() || !line_arg(a[1], &id)) return;
    bool all = a.size() > 2;
    if (all && a[2] != "all") return error("usage: caps <line> [all]");
    TapiBuffer caps;
    LONG r = host_.line_dev_caps(id, caps);
    if (r != 0) return result("TSPI_lineGetDevCaps", r);
    const LINEDEVCAPS *c = caps.as<LINEDEVCAPS>();
    char buf[512];
    // The names come from the provider and may be of any length. snprintf cuts the text at the
    // buffer's size, while the lists of names that follow are added to the string and are not cut.
    std::snprintf(buf, sizeof buf,
                  "line %s: \"%s\"\n  provider info \"%s\", switch info \"%s\"\n  permanent ID %u, addresses %u, "
                  "max active calls %u",
                  a[1].c_str(), caps.wide_text(c->dwLineNameSize, c->dwLineNameOffset).c_str(),
                  caps.wide_text(c->dwProviderInfoSize, c->dwProviderInfoOffset).c_str(),
                  caps.wide_text(c->dwSwitchInfoSize, c->dwSwitchInfoOffset).c_str(), c->dwPermanentLineID,
                  c->dwNumAddresses, c->dwMaxNumActiveCalls);
    std::string s = buf;
    s += "\n  bearer modes " + bearer_mode_names(c->dwBearerModes) + "\n  media modes " +
         media_mode_names(c->dwMediaModes) + "\n  line states " + line_dev_state_names(c->dwLineStates) +
         "\n  dev cap flags " + dev_cap_flag_names(c->dwDevCapFlags) + "\n  line features " +
         line_feature_names(c->dwLineFeatures);
    // Without "all" at most 16 addresses are listed. For a line with 40 the loop shows 16, and the
    // text after it says that 24 more exist and how to see them.
    DWORD shown = all ? c->dwNumAddresses : std::min<DWORD>(c->dwNumAddresses, kCapsAddresses);
    for (DWORD i = 0; i < shown; ++i) {
      TapiBuffer addr;
      LONG ar = host_.address_caps(id, i, addr);
      if (ar != 0) {
        s += "\n  address " + std::to_string(i) + ": " + error_name(ar);
        continue;
      }
      const LINEADDRESSCAPS *ac = addr.as<LINEADDRESSCAPS>();
      std::snprintf(buf, sizeof buf, "\n  address %u: \"%s\" max calls %u", i,
                    addr.wide_text(ac->dwAddressSize, ac->dwAddressOffset).c_str(), ac->dwMaxNumActiveCalls);
      s += buf;
      s += "\n    call features " + call_feature_names(ac->dwCallFeatures) + "\n    address features " +
           address_feature_names(ac->dwAddressFeatures);
    }
    if (shown < c->dwNumAddresses)
      s += "\n  ... " + std::to_string(c->dwNumAddresses - shown) + " more (caps " + a[1] + " all)";
    say(s);
  }

  void ext_version(const std::vector<std::string> &a) {
    DWORD id, version = 0;
    if (!need_args(a, 2, 2, "ext <line> <version>") || !need_loaded() || !line_arg(a[1], &id)) return;
    if (!parse_dword(a[2], &version)) return error("bad version '" + a[2] + "'");
    result("TSPI_lineSelectExtVersion", host_.select_ext_version(id, version));
  }

  // Passes both masks on exactly as typed. The link states that open asked for are not added, so a
  // user who still wants them must include their bits in the first mask.
  void notify(const std::vector<std::string> &a) {
    DWORD id, line_states = 0, address_states = 0;
    if (!need_args(a, 3, 3, "notify <line> <line states> <address states>") || !need_loaded() || !line_arg(a[1], &id))
      return;
    if (!parse_dword(a[2], &line_states)) return error("bad line states '" + a[2] + "'");
    if (!parse_dword(a[3], &address_states)) return error("bad address states '" + a[3] + "'");
    result("TSPI_lineSetStatusMessages", host_.set_status_messages(id, line_states, address_states));
  }

  void status(const std::vector<std::string> &a) {
    DWORD id, address = 0;
    if (!need_args(a, 1, 2, "status <line> [address]") || !need_loaded() || !line_arg(a[1], &id)) return;
    if (a.size() > 2 && !parse_dword(a[2], &address)) return error("bad address '" + a[2] + "'");
    TapiBuffer st;
    LONG r = host_.line_dev_status(id, st);
    if (r != 0) return result("TSPI_lineGetLineDevStatus", r);
    const LINEDEVSTATUS *s = st.as<LINEDEVSTATUS>();
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "line %s: active calls %u, on hold %u, open media modes 0x%x, status flags 0x%x, features 0x%x",
                  a[1].c_str(), s->dwNumActiveCalls, s->dwNumOnHoldCalls, s->dwOpenMediaModes, s->dwDevStatusFlags,
                  s->dwLineFeatures);
    std::string out = buf;
    // The address part is added only when the provider exports the entry point. Its failure is put
    // into the text and does not hide the line's status, which has been read already.
    if (host_.exports("TSPI_lineGetAddressStatus")) {
      TapiBuffer as;
      r = host_.address_status(id, address, as);
      if (r != 0) {
        out += "\n  address " + std::to_string(address) + ": " + error_name(r);
      } else {
        const LINEADDRESSSTATUS *x = as.as<LINEADDRESSSTATUS>();
        std::snprintf(buf, sizeof buf,
                      "\n  address %u: active calls %u, on hold %u, pending %u, features 0x%x, rings before no "
                      "answer %u, forwarding entries %u",
                      address, x->dwNumActiveCalls, x->dwNumOnHoldCalls, x->dwNumOnHoldPendCalls, x->dwAddressFeatures,
                      x->dwNumRingsNoAnswer, x->dwForwardNumEntries);
        out += buf;
        for (DWORD i = 0; i < x->dwForwardNumEntries; ++i) {
          LINEFORWARD f;
          DWORD at = x->dwForwardOffset + i * sizeof(LINEFORWARD);
          // Guards against a count larger than what the buffer really holds: the listing ends at
          // the first entry that would reach past the used part.
          if (at + sizeof(f) > as.used_size()) break;
          // Copied out and not read in place, because the offset comes from the provider and need
          // not be aligned for the structure.
          std::memcpy(&f, static_cast<const BYTE *>(as.data()) + at, sizeof(f));
          out += "\n    " + forward_mode_name(f.dwForwardMode) + " -> \"" +
                 as.wide_text(f.dwDestAddressSize, f.dwDestAddressOffset) + "\"";
        }
      }
    }
    say(out);
  }

  void make_call(const std::vector<std::string> &a) {
    DWORD id;
    if (!need_args(a, 2, 5, "call <line> <number> [address=N] [key=TEXT] [uui=TEXT]") || !need_loaded() ||
        !line_arg(a[1], &id))
      return;
    // Refuses control characters. The cast matters where char is signed: a UTF-8 byte such as 0xC3
    // would be negative, compare below 0x20 and be refused wrongly.
    for (char c : a[2])
      if (static_cast<unsigned char>(c) < 0x20) return error("bad number '" + a[2] + "'");
    // Call parameters only when an option asks for them: TAPI's defaults
    // (voice, interactive voice, address ID mode) and the options' areas.
    std::vector<std::uint64_t> params;
    DWORD address = 0;
    std::string key, uui;
    for (std::size_t i = 3; i < a.size(); ++i) {
      const std::string &o = a[i];
      // rfind with position 0 tests only the start of the word, and 8 is the length of "address=".
      // Options may come in any order; if one is repeated, the last one counts.
      if (o.rfind("address=", 0) == 0) {
        if (!parse_dword(o.substr(8), &address)) return error("bad address '" + o.substr(8) + "'");
      } else if (o.rfind("key=", 0) == 0) {
        key = o.substr(4);
      } else if (o.rfind("uui=", 0) == 0) {
        uui = o.substr(4);
      } else {
        return error("bad option '" + o + "' (address=N, key=TEXT, uui=TEXT)");
      }
    }
    // Stays null when no option was given, so a plain call passes no parameters at all rather than
    // a block of defaults.
    LPLINECALLPARAMS cp = nullptr;
    if (a.size() > 3) {
      const DWORD fixed = sizeof(LINECALLPARAMS);
      DWORD total = fixed + static_cast<DWORD>(key.size() + uui.size());
      // Elements of 64 bits give the block the alignment the structure needs. The size is rounded
      // up: a total of 237 bytes takes (237 + 7) / 8 = 30 elements, or 240 bytes, while
      // dwTotalSize keeps 237. The zero fill leaves every field not set below empty.
      params.assign((total + 7) / 8, 0);
      cp = reinterpret_cast<LPLINECALLPARAMS>(params.data());
      cp->dwTotalSize = total;
      cp->dwBearerMode = LINEBEARERMODE_VOICE;
      cp->dwMediaMode = LINEMEDIAMODE_INTERACTIVEVOICE;
      cp->dwAddressMode = LINEADDRESSMODE_ADDRESSID;
      cp->dwAddressID = address;
      BYTE *base = reinterpret_cast<BYTE *>(params.data());
      if (!key.empty()) {
        cp->dwDevSpecificSize = static_cast<DWORD>(key.size());
        cp->dwDevSpecificOffset = fixed;
        std::memcpy(base + fixed, key.data(), key.size());
      }
      if (!uui.empty()) {
        cp->dwUserUserInfoSize = static_cast<DWORD>(uui.size());
        // The two areas lie back to back after the fixed part. With a key of 3 bytes the user-user
        // info starts at fixed + 3; with no key it starts at fixed. Neither text gets a
        // terminator, as the sizes say where they end.
        cp->dwUserUserInfoOffset = fixed + static_cast<DWORD>(key.size());
        std::memcpy(base + cp->dwUserUserInfoOffset, uui.data(), uui.size());
      }
    }
    HTAPICALL call = nullptr;
    LONG r = host_.make_call(id, a[2], &call, cp);
    if (r > 0) say("call " + call_name(call) + ": TSPI_lineMakeCall sent as request " + std::to_string(r));
    else result("TSPI_lineMakeCall", r);
    // Only an accepted request can fail later, so only then is the call registered. If its
    // completion has been printed already, await_call deals with it at once.
    if (r > 0) await_call(r, call);
  }

  void list_calls(const std::vector<std::string> &a) {
    if (!need_args(a, 0, 0, "calls")) return;
    auto calls = host_.calls();
    if (calls.empty()) return say("no calls");
    std::string s;
    for (const CallRecord &c : calls) {
      char hd[32];
      std::snprintf(hd, sizeof hd, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(c.hdCall)));
      if (!s.empty()) s += "\n";
      s += "  call " + call_name(c.htCall) + " on line " + std::to_string(c.device_id) + " hdCall " + hd + " " +
           (c.state ? call_state_name(c.state) : std::string("(no state yet)")) + (c.incoming ? " incoming" : "");
    }
    say(s);
  }

  void answer(const std::vector<std::string> &a) {
    HTAPICALL call;
    if (!need_args(a, 0, 1, "answer [call]") || !need_loaded() || !call_arg(a, true, &call)) return;
    LONG r = host_.answer(call);
    if (r > 0) say("call " + call_name(call) + ": TSPI_lineAnswer sent as request " + std::to_string(r));
    else result("TSPI_lineAnswer", r);
  }

  void drop(const std::vector<std::string> &a) {
    HTAPICALL call;
    if (!need_args(a, 0, 1, "drop [call]") || !need_loaded() || !call_arg(a, false, &call)) return;
    LONG r = host_.drop(call);
    if (r > 0) say("call " + call_name(call) + ": TSPI_lineDrop sent as request " + std::to_string(r));
    else result("TSPI_lineDrop", r);
    pending_note(call, r);
  }

  // LINEERR_CALLUNAVAIL on a call's request: another of its requests waits
  // for the PBX's answer, and the provider takes one at a time.
  void pending_note(HTAPICALL call, LONG r) {
    if (r != LINEERR_CALLUNAVAIL) return;
    say("  *** call " + call_name(call) +
        " has a request of its own still waiting for the PBX's answer: the provider takes one request per call "
        "at a time; wait for its completion ('wait <ms> completion'), then ask again");
  }

  // hold, unhold, secure [call]: the default is the latest call not idle.
  void call_request(const std::vector<std::string> &a) {
    const std::string &cmd = a[0];
    HTAPICALL call;
    if (!need_args(a, 0, 1, (cmd + " [call]").c_str()) || !need_loaded() || !call_arg(a, false, &call)) return;
    // execute sends only hold, unhold and secure here, so the last case needs no test. Another
    // word added there without a case here would be treated as secure.
    LONG r = cmd == "hold" ? host_.hold(call) : cmd == "unhold" ? host_.unhold(call) : host_.secure(call);
    const char *name = cmd == "hold" ? "TSPI_lineHold" : cmd == "unhold" ? "TSPI_lineUnhold" : "TSPI_lineSecureCall";
    if (r > 0) say("call " + call_name(call) + ": " + name + " sent as request " + std::to_string(r));
    else result(name, r);
    pending_note(call, r);
  }

  void swap_hold(const std::vector<std::string> &a) {
    HTAPICALL active, held;
    if (!need_args(a, 2, 2, "swaphold <active> <held>") || !need_loaded()) return;
    // call_arg reads the number from the second place, so each call gets a list of its own:
    // "swaphold 2 5" is looked up as "swaphold 2" and then "swaphold 5". Both must exist before
    // anything is sent.
    if (!call_arg({a[0], a[1]}, false, &active) || !call_arg({a[0], a[2]}, false, &held)) return;
    LONG r = host_.swap_hold(active, held);
    if (r > 0) say("call " + call_name(active) + ": TSPI_lineSwapHold sent as request " + std::to_string(r));
    else result("TSPI_lineSwapHold", r);
  }

  // dial, redirect <number> [call]: redirect defaults to the latest offered call.
  void number_request(const std::vector<std::string> &a) {
    const std::string &cmd = a[0];
    HTAPICALL call;
    if (!need_args(a, 1, 2, (cmd + " <number> [call]").c_str()) || !need_loaded()) return;
    for (char c : a[1])
      if (static_cast<unsigned char>(c) < 0x20) return error("bad number '" + a[1] + "'");
    // Takes the number out so that the optional call moves to where call_arg looks for it. "dial
    // 123 4" becomes "dial 4" and picks call 4; "dial 123" becomes "dial" and gets the default
    // call.
    std::vector<std::string> rest = {cmd};
    if (a.size() > 2) rest.push_back(a[2]);
    if (!call_arg(rest, cmd == "redirect", &call)) return;
    LONG r = cmd == "dial" ? host_.dial(call, a[1]) : host_.redirect(call, a[1]);
    const char *name = cmd == "dial" ? "TSPI_lineDial" : "TSPI_lineRedirect";
    if (r > 0) say("call " + call_name(call) + ": " + name + " sent as request " + std::to_string(r));
    else result(name, r);
  }

  void close_call(const std::vector<std::string> &a) {
    HTAPICALL call;
    if (!need_args(a, 0, 1, "closecall [call]") || !need_loaded() || !call_arg(a, false, &call)) return;
    // Taken before the close, so the message does not depend on what the Host still knows about
    // the call afterwards.
    std::string name = call_name(call);
    LONG r = host_.close_call(call);
    if (r == 0) say("call " + name + " closed");
    else result("TSPI_lineCloseCall", r);
  }

  void refuse(const std::vector<std::string> &a) {
    DWORD n;
    if (!need_args(a, 1, 1, "refuse <n>")) return;
    // The upper limit also keeps the value well inside int, to which it is converted below.
    if (!parse_dword(a[1], &n) || n > 100000) return error("bad count '" + a[1] + "'");
    host_.refuse_newcall(static_cast<int>(n));
    say(n == 0 ? "LINE_NEWCALL taken again" : "the next " + std::to_string(n) + " LINE_NEWCALLs are refused");
  }

  void events(const std::vector<std::string> &a) {
    if (!need_args(a, 0, 1, "events [all]")) return;
    if (a.size() > 1 && a[1] != "all") return error("usage: events [all]");
    // Events print as they arrive: the new ones are those the printer has
    // not reached yet.
    if (a.size() == 1) {
      if (!flush_events()) say("no new events");
      return;
    }
    // Reads the whole log without moving printed_ and without the notes: listing events again must
    // not settle calls or use up failure notes a second time.
    auto list = host_.log().snapshot(0);
    if (list.empty()) return say("no events");
    std::string s;
    for (const Event &e : list) s += (s.empty() ? "" : "\n") + std::string("  ") + event_line(e);
    say(s);
  }

  void wait(const std::vector<std::string> &a) {
    if (!need_args(a, 1, 4, "wait <ms> [MSG [STATE [call]]]")) return;
    DWORD ms;
    if (!parse_dword(a[1], &ms) || ms > 600000) return error("bad time '" + a[1] + "' (milliseconds, at most 600000)");
    if (a.size() == 2) {
      // The condition matches no event, so this is a plain pause of the given length. Events go on
      // being printed by the other thread meanwhile.
      host_.log().wait_for([](const Event &) { return false; }, static_cast<int>(ms), host_.log().last_seq());
      return;
    }
    if (a[2] == "completion") {
      if (a.size() > 3) return error("usage: wait <ms> completion");
      // The search starts after waited_, the last event a wait has matched, so an event that
      // arrived before the command still counts and each is matched once. With completions at 5
      // and 8, two waits in a row return 5 and then 8. Waits for messages share this position.
      auto e = host_.log().wait_for(kind_is(EventKind::Completion), static_cast<int>(ms), waited_);
      if (!e) return say("nothing matched within " + a[1] + " ms");
      waited_ = e->seq;
      // Prints what is still outstanding first, so the event's own line stands above the "arrived"
      // line that refers to it.
      flush_events();
      return say("arrived: " + format_event(*e));
    }
    DWORD msg, state = 0;
    if (!parse_message(a[2], &msg)) return error("unknown message '" + a[2] + "'");
    if (a.size() >= 4 && !parse_call_state(a[3], &state)) return error("unknown call state '" + a[3] + "'");
    if (a.size() >= 4 && msg != LINE_CALLSTATE) return error("a state goes with LINE_CALLSTATE only");
    if (a.size() == 5) return wait_call_state(a, ms, state);
    auto pred = [=](const Event &e) {
      bool is_msg = (e.kind == EventKind::LineEvent || e.kind == EventKind::PhoneEvent ||
                     e.kind == EventKind::LineCreate || e.kind == EventKind::PhoneCreate) && e.msg == msg;
      // A state of 0 means none was asked for, and then any event with this message matches.
      return is_msg && (!state || e.param1 == state);
    };
    auto e = host_.log().wait_for(pred, static_cast<int>(ms), waited_);
    if (!e) return say("nothing matched within " + a[1] + " ms");
    waited_ = e->seq;
    flush_events();
    say("arrived: " + format_event(*e));
  }

  // wait <ms> LINE_CALLSTATE <state> <call>: the call's state as it is now,
  // or the event that brings it (a call not announced yet: the number it
  // will have); the events before the command count only through the state
  // they left.
  void wait_call_state(const std::vector<std::string> &a, DWORD ms, DWORD state) {
    DWORD n;
    if (!parse_dword(a[4], &n) || n == 0) return error("bad call number '" + a[4] + "'");
    HTAPICALL call = call_handle(n);
    // Taken before the calls are looked at. If the state changes between the two steps, its event
    // has a higher number and the wait below finds it; in the other order it could slip through
    // unseen.
    std::uint64_t after = host_.log().last_seq();
    for (const CallRecord &c : host_.calls())
      if (c.htCall == call && c.state == state) return say("call " + a[4] + " is " + a[3]);
    auto e = host_.log().wait_for(
        [=](const Event &x) {
          return x.kind == EventKind::LineEvent && x.msg == LINE_CALLSTATE && x.htCall == call && x.param1 == state;
        },
        static_cast<int>(ms), after);
    if (!e) return say("nothing matched within " + a[1] + " ms");
    // The wait began at the log's end and not at waited_, so the larger value is kept: the
    // position for later waits must not move backwards and match old events again.
    waited_ = std::max(waited_, e->seq);
    flush_events();
    say("arrived: " + format_event(*e));
  }

  // Leaving: what is running is shut down and the library freed, so that no
  // provider thread outlives the program's own.
  void finish() {
    if (host_.loaded()) {
      stop_provider();
      host_.unload();
    }
    // Shows the events that the closing and shutting down caused, which would otherwise depend on
    // the printer thread getting to them before it is stopped.
    flush_events();
  }

  Host host_;
  bool interactive_;
  std::string default_path_;
  // Guards standard output and prompt_shown_, so that a line, or a whole batch of events with the
  // prompt redrawn, is written in one piece.
  std::mutex out_mutex_;
  // Guards printed_ and the two maps below. Taken before out_mutex_ when both are needed; the
  // reverse order could deadlock with flush_events.
  std::mutex print_mutex_;
  std::thread printer_;
  std::atomic<bool> stop_{false};
  // The sequence number of the last event printed; 0 means none yet, so a snapshot from it takes
  // in everything.
  std::uint64_t printed_ = 0;
  std::uint64_t waited_ = 0;
  bool prompt_shown_ = false;
  std::map<DRV_REQUESTID, HTAPICALL> awaited_calls_;  // under print_mutex_
  std::map<DRV_REQUESTID, std::pair<LONG, std::string>> failure_notes_;  // under print_mutex_
  // A REINIT arrived (printer thread); the command loop acts on it.
  std::atomic<bool> reinit_seen_{false};
  // Concerns the output only, and is separate from interactive_: commands may be typed at a
  // terminal while the output goes to a file, where the codes that wipe the prompt would be
  // clutter.
  const bool terminal_out_ = isatty(STDOUT_FILENO) != 0;
  LogWatch watch_;
  // Input read but not yet handed out as lines. Used by the command loop alone, so it needs no
  // lock.
  std::string pending_;
  bool input_ended_ = false;
  bool interrupted_ = false;
  bool enumerated_ = false;
  int initialised_ = 0;
};

}  // namespace

// If the pipe cannot be made, no handlers are installed and the signals keep the actions they had.
// read_line sees the descriptor at -1 and polls only the input, so the console still works.
int run_console(int fd, bool interactive, const std::string &provider_path) {
  // Before any thread starts, so that every thread of the provider shares
  // the handlers.
  if (pipe(g_signal_pipe) == 0) {
    // Programs started from this process must not inherit the pipe, hence the flag on both ends.
    fcntl(g_signal_pipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(g_signal_pipe[1], F_SETFD, FD_CLOEXEC);
    // The signal handler writes here and must never block: a full pipe would otherwise stop
    // whichever thread the signal interrupted.
    fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // The signal may be delivered on any thread, the provider's included. With this flag the
    // system calls that can be restarted carry on there instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }
  Console console(interactive, provider_path);
  return console.run(fd);
}

}  // namespace host
