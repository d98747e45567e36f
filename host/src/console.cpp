// The interactive console on the host: one command per line, readable event
// lines printed by a printer thread as they arrive.
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "host/host.h"
#include "host/setup.h"

namespace host {
namespace {

const char *const kHelp =
    "commands:\n"
    "  help                     this text\n"
    "  load [path]              load a provider (default: TLV_TSP.so beside this program)\n"
    "  unload                   free the provider library\n"
    "  exports                  which TSPI_* entry points the provider exports\n"
    "  enum                     TSPI_providerEnumDevices: how many lines and phones\n"
    "  init                     TSPI_providerInit\n"
    "  shutdown                 TSPI_providerShutdown\n"
    "  devices                  list the lines and phones with what the provider reports\n"
    "  open <line>              open a line (its events then print as they arrive)\n"
    "  close <line>             close a line\n"
    "  open phone <phone>       open a phone; close phone <phone>, status phone <phone>\n"
    "  caps <line>              the line's device and address capabilities\n"
    "  status <line> [address]  the status of an open line, and of one of its addresses\n"
    "                           (default address 0): calls, features and forwarding\n"
    "  call <line> <number>     make a call from a line\n"
    "  calls                    the calls the host knows\n"
    "  answer [call]            answer a call (default: the latest offered one)\n"
    "  drop [call]              drop a call (default: the latest one)\n"
    "  events [all]             list the events not listed yet (all: every one)\n"
    "  wait <ms> [MSG [STATE]]  wait, or wait for an event: wait 5000 LINE_CALLSTATE CONNECTED\n"
    "                           (MSG 'completion': the next asynchronous completion)\n"
    "  quit                     shut down what is running and leave\n"
    "Lines and phones are device IDs; calls are the numbers 'calls' shows.\n";

bool parse_dword(const std::string &s, DWORD *out) {
  if (s.empty()) return false;
  unsigned long long v = 0;
  const char *b = s.data(), *e = s.data() + s.size();
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) b += 2, base = 16;
  auto [p, ec] = std::from_chars(b, e, v, base);
  if (ec != std::errc() || p != e || v > 0xFFFFFFFFull) return false;
  *out = static_cast<DWORD>(v);
  return true;
}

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
  Console(bool interactive, std::string provider_path)
      : interactive_(interactive), default_path_(std::move(provider_path)) {
    printer_ = std::thread([this] { print_events(); });
  }

  ~Console() {
    stop_ = true;
    host_.log().wake();
    printer_.join();
  }

  int run(std::istream &in) {
    if (interactive_) say("TAPI host console. Type 'help' for the commands.");
    std::string line;
    for (;;) {
      prompt();
      if (!std::getline(in, line)) break;
      if (!interactive_ && !line.empty()) say("> " + line);
      std::vector<std::string> args;
      std::istringstream words(line);
      for (std::string w; words >> w;) args.push_back(w);
      if (args.empty() || args[0][0] == '#') continue;
      if (args[0] == "quit" || args[0] == "exit") break;
      execute(args);
      flush_events();
    }
    finish();
    return 0;
  }

 private:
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

  std::string event_line(const Event &e) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%9.3f] ", host_.log().ms_since_start(e.at) / 1000.0);
    return std::string(stamp) + format_event(e);
  }

  // Prints the events that arrived since the last print, under the output
  // lock so that lines never interleave.
  void flush_events() {
    std::lock_guard<std::mutex> lock(print_mutex_);
    auto fresh = host_.log().snapshot(printed_);
    if (fresh.empty()) return;
    printed_ = fresh.back().seq;
    std::lock_guard<std::mutex> out(out_mutex_);
    if (prompt_shown_) std::cout << "\r\033[K";
    for (const Event &e : fresh) std::cout << "  event " << event_line(e) << "\n";
    if (prompt_shown_) std::cout << "tsphost> ";
    std::cout << std::flush;
  }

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

  void result(const char *what, LONG r) {
    if (r == kNotExported || r == kHostRefused) error(host_.last_error());
    else if (r < 0) error(std::string(what) + " failed: " + error_name(r));
    else say(std::string(what) + ": " + (r == 0 ? "ok" : error_name(r)));
  }

  bool need_loaded() {
    if (host_.loaded()) return true;
    error("no provider loaded (use 'load')");
    return false;
  }

  bool need_args(const std::vector<std::string> &a, std::size_t min, std::size_t max, const char *usage) {
    if (a.size() - 1 >= min && a.size() - 1 <= max) return true;
    error(std::string("usage: ") + usage);
    return false;
  }

  bool line_arg(const std::string &s, DWORD *id) {
    if (!parse_dword(s, id)) {
      error("bad line number '" + s + "'");
      return false;
    }
    if (enumerated_) {
      DWORD base = host_.options().line_id_base, n = host_.num_lines();
      if (*id < base || *id - base >= n) {
        error(n ? "no line " + s + " (lines are " + std::to_string(base) + ".." + std::to_string(base + n - 1) + ")"
                : "no line " + s + " (the provider reported no lines)");
        return false;
      }
    }
    return true;
  }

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

  void phone_command(const std::vector<std::string> &a) {
    DWORD id;
    std::string usage = a[0] + " phone <phone>";
    if (a.size() != 3) return error("usage: " + usage);
    if (!need_loaded() || !phone_arg(a[2], &id)) return;
    if (a[0] == "open") {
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
      std::snprintf(buf, sizeof buf, "phone %s: status flags 0x%x, ring mode %u, features 0x%x, display \"%s\"",
                    a[2].c_str(), p->dwStatusFlags, p->dwRingMode, p->dwPhoneFeatures,
                    st.wide_text(p->dwDisplaySize, p->dwDisplayOffset).c_str());
      say(buf);
    }
  }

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
      if (!pick || (call_number_of(c.htCall, &n1) && call_number_of(pick->htCall, &n2) && n1 > n2)) pick = &c;
    }
    if (!pick) {
      error(want_offering ? "no offered call to answer" : "no call to drop");
      return false;
    }
    *out = pick->htCall;
    return true;
  }

  void execute(const std::vector<std::string> &a) {
    const std::string &cmd = a[0];
    if (cmd == "help") say(kHelp);
    else if (cmd == "load") load(a);
    else if (cmd == "unload") unload();
    else if (cmd == "exports") exports();
    else if (cmd == "enum") enumerate(a);
    else if (cmd == "init") init(a);
    else if (cmd == "shutdown") shutdown(a);
    else if (cmd == "devices") devices(a);
    else if ((cmd == "open" || cmd == "close" || cmd == "status") && a.size() > 1 && a[1] == "phone") phone_command(a);
    else if (cmd == "open") open(a);
    else if (cmd == "close") close(a);
    else if (cmd == "caps") caps(a);
    else if (cmd == "status") status(a);
    else if (cmd == "call") make_call(a);
    else if (cmd == "calls") list_calls(a);
    else if (cmd == "answer") answer(a);
    else if (cmd == "drop") drop(a);
    else if (cmd == "events") events(a);
    else if (cmd == "wait") wait(a);
    else error("unknown command '" + cmd + "' (type 'help')");
  }

  void load(const std::vector<std::string> &a) {
    if (!need_args(a, 0, 1, "load [path]")) return;
    if (host_.loaded()) {
      error("a provider is already loaded (" + host_.path() + "); 'unload' first");
      return;
    }
    std::string path = a.size() > 1 ? a[1] : default_path_;
    if (path.empty()) path = (std::filesystem::path(bin_dir()) / "TLV_TSP.so").string();
    if (!host_.load(path)) {
      error(host_.last_error());
      return;
    }
    enumerated_ = false;
    auto bound = host_.exported_names();
    say("loaded " + host_.path() + " (" + std::to_string(bound.size()) + " of " +
        std::to_string(Host::entry_names().size()) + " TSPI entry points exported)");
  }

  void unload() {
    if (!need_loaded()) return;
    host_.unload();
    enumerated_ = false;
    initialised_ = 0;
    say("unloaded");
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
    LONG r = host_.enum_devices();
    if (r != 0) return result("TSPI_providerEnumDevices", r);
    enumerated_ = true;
    say("TSPI_providerEnumDevices: " + std::to_string(host_.num_lines()) + " lines, " +
        std::to_string(host_.num_phones()) + " phones");
  }

  void init(const std::vector<std::string> &a) {
    if (!need_args(a, 0, 0, "init") || !need_loaded()) return;
    if (!enumerated_) say("note: not enumerated yet; the provider gets 0 lines and 0 phones");
    LONG r = host_.init();
    result("TSPI_providerInit", r);
    if (r == 0) ++initialised_;
  }

  void shutdown(const std::vector<std::string> &a) {
    if (!need_args(a, 0, 0, "shutdown") || !need_loaded()) return;
    LONG r = host_.shutdown();
    result("TSPI_providerShutdown", r);
    if (r == 0 && initialised_ > 0) --initialised_;
  }

  std::string line_summary(DWORD id) {
    TapiBuffer caps;
    LONG r = host_.line_dev_caps(id, caps);
    std::string s = "  line " + std::to_string(id);
    if (r != 0) return s + ": " + (r == kNotExported ? std::string("no capabilities (not exported)") : error_name(r));
    const LINEDEVCAPS *c = caps.as<LINEDEVCAPS>();
    std::string name = c->dwStringFormat == STRINGFORMAT_ASCII ? caps.ascii_text(c->dwLineNameSize, c->dwLineNameOffset)
                                                               : caps.wide_text(c->dwLineNameSize, c->dwLineNameOffset);
    s += ": \"" + name + "\" permanent ID " + std::to_string(c->dwPermanentLineID) + ", " +
         std::to_string(c->dwNumAddresses) + " address(es)";
    TapiBuffer addr;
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
    for (DWORD i = 0; i < lines; ++i) s += "\n" + line_summary(host_.options().line_id_base + i);
    s += "\n" + std::to_string(phones) + " phones:";
    for (DWORD i = 0; i < phones; ++i) {
      DWORD id = host_.options().phone_id_base + i;
      TapiBuffer caps;
      LONG r = host_.phone_dev_caps(id, caps);
      s += "\n  phone " + std::to_string(id);
      if (r != 0) {
        s += ": " + (r == kNotExported ? std::string("no capabilities (not exported)") : error_name(r));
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
    if (!need_args(a, 1, 1, "open <line>") || !need_loaded() || !line_arg(a[1], &id)) return;
    LONG r = host_.open_line(id);
    if (r == 0) say("line " + a[1] + " open (version 0x" + [&] {
                      char b[16];
                      std::snprintf(b, sizeof b, "%x", host_.line(id)->version);
                      return std::string(b);
                    }() + ")");
    else result("TSPI_lineOpen", r);
  }

  void close(const std::vector<std::string> &a) {
    DWORD id;
    if (!need_args(a, 1, 1, "close <line>") || !need_loaded() || !line_arg(a[1], &id)) return;
    result("TSPI_lineClose", host_.close_line(id));
  }

  void caps(const std::vector<std::string> &a) {
    DWORD id;
    if (!need_args(a, 1, 1, "caps <line>") || !need_loaded() || !line_arg(a[1], &id)) return;
    TapiBuffer caps;
    LONG r = host_.line_dev_caps(id, caps);
    if (r != 0) return result("TSPI_lineGetDevCaps", r);
    const LINEDEVCAPS *c = caps.as<LINEDEVCAPS>();
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "line %s: \"%s\"\n  provider info \"%s\", switch info \"%s\"\n  permanent ID %u, addresses %u, "
                  "max active calls %u\n  bearer modes 0x%x, media modes 0x%x, line states 0x%x, dev cap flags 0x%x, "
                  "line features 0x%x",
                  a[1].c_str(), caps.wide_text(c->dwLineNameSize, c->dwLineNameOffset).c_str(),
                  caps.wide_text(c->dwProviderInfoSize, c->dwProviderInfoOffset).c_str(),
                  caps.wide_text(c->dwSwitchInfoSize, c->dwSwitchInfoOffset).c_str(), c->dwPermanentLineID,
                  c->dwNumAddresses, c->dwMaxNumActiveCalls, c->dwBearerModes, c->dwMediaModes, c->dwLineStates,
                  c->dwDevCapFlags, c->dwLineFeatures);
    std::string s = buf;
    for (DWORD i = 0; i < c->dwNumAddresses && i < 16; ++i) {
      TapiBuffer addr;
      LONG ar = host_.address_caps(id, i, addr);
      if (ar != 0) {
        s += "\n  address " + std::to_string(i) + ": " + error_name(ar);
        continue;
      }
      const LINEADDRESSCAPS *ac = addr.as<LINEADDRESSCAPS>();
      std::snprintf(buf, sizeof buf, "\n  address %u: \"%s\" max calls %u, call features 0x%x, address features 0x%x",
                    i, addr.wide_text(ac->dwAddressSize, ac->dwAddressOffset).c_str(), ac->dwMaxNumActiveCalls,
                    ac->dwCallFeatures, ac->dwAddressFeatures);
      s += buf;
    }
    say(s);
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
          if (at + sizeof(f) > as.used_size()) break;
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
    if (!need_args(a, 2, 2, "call <line> <number>") || !need_loaded() || !line_arg(a[1], &id)) return;
    for (char c : a[2])
      if (static_cast<unsigned char>(c) < 0x20) return error("bad number '" + a[2] + "'");
    HTAPICALL call = nullptr;
    LONG r = host_.make_call(id, a[2], &call);
    if (r > 0) say("call " + call_name(call) + ": TSPI_lineMakeCall sent as request " + std::to_string(r));
    else result("TSPI_lineMakeCall", r);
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
  }

  void events(const std::vector<std::string> &a) {
    if (!need_args(a, 0, 1, "events [all]")) return;
    if (a.size() > 1 && a[1] != "all") return error("usage: events [all]");
    auto list = host_.log().snapshot(a.size() > 1 ? 0 : listed_);
    if (!list.empty()) listed_ = list.back().seq;
    if (list.empty()) return say("no new events");
    std::string s;
    for (const Event &e : list) s += (s.empty() ? "" : "\n") + std::string("  ") + event_line(e);
    say(s);
  }

  void wait(const std::vector<std::string> &a) {
    if (!need_args(a, 1, 3, "wait <ms> [MSG [STATE]]")) return;
    DWORD ms;
    if (!parse_dword(a[1], &ms) || ms > 600000) return error("bad time '" + a[1] + "' (milliseconds, at most 600000)");
    if (a.size() == 2) {
      host_.log().wait_for([](const Event &) { return false; }, static_cast<int>(ms), host_.log().last_seq());
      return;
    }
    if (a[2] == "completion") {
      if (a.size() > 3) return error("usage: wait <ms> completion");
      auto e = host_.log().wait_for(kind_is(EventKind::Completion), static_cast<int>(ms), waited_);
      if (!e) return say("nothing matched within " + a[1] + " ms");
      waited_ = e->seq;
      flush_events();
      return say("arrived: " + format_event(*e));
    }
    DWORD msg, state = 0;
    if (!parse_message(a[2], &msg)) return error("unknown message '" + a[2] + "'");
    if (a.size() == 4 && !parse_call_state(a[3], &state)) return error("unknown call state '" + a[3] + "'");
    if (a.size() == 4 && msg != LINE_CALLSTATE) return error("a state goes with LINE_CALLSTATE only");
    auto pred = [=](const Event &e) {
      bool is_msg = (e.kind == EventKind::LineEvent || e.kind == EventKind::PhoneEvent ||
                     e.kind == EventKind::LineCreate || e.kind == EventKind::PhoneCreate) && e.msg == msg;
      return is_msg && (!state || e.param1 == state);
    };
    auto e = host_.log().wait_for(pred, static_cast<int>(ms), waited_);
    if (!e) return say("nothing matched within " + a[1] + " ms");
    waited_ = e->seq;
    flush_events();
    say("arrived: " + format_event(*e));
  }

  // Leaving: what is running is shut down and the library freed, so that no
  // provider thread outlives the program's own.
  void finish() {
    if (host_.loaded()) {
      for (const LineRecord &l : host_.open_lines()) host_.close_line(l.device_id);
      while (initialised_ > 0) {
        --initialised_;
        result("TSPI_providerShutdown", host_.shutdown());
      }
      host_.unload();
    }
    flush_events();
  }

  Host host_;
  bool interactive_;
  std::string default_path_;
  std::mutex out_mutex_;
  std::mutex print_mutex_;
  std::thread printer_;
  std::atomic<bool> stop_{false};
  std::uint64_t printed_ = 0;
  std::uint64_t listed_ = 0;
  std::uint64_t waited_ = 0;
  bool prompt_shown_ = false;
  bool enumerated_ = false;
  int initialised_ = 0;
};

}  // namespace

int run_console(std::istream &in, bool interactive, const std::string &provider_path) {
  Console console(interactive, provider_path);
  return console.run(in);
}

}  // namespace host
