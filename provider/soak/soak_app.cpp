// One application of the soak (soak_app.h).
#include "soak_app.h"

#include "soak_devspecific.h"

#include <tapi.h>

#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace soak {

namespace {

// Gives the text under which a call handle appears in the trace, so that the steps on one call can
// be matched by eye.
std::string hex(const void *p) {
  char b[32];
  snprintf(b, sizeof b, "%p", p);
  return b;
}

// One thread's application: its random generator, its requests still running and the parameter
// blocks it has lent are its own, while the host, the gate and the counters are shared through s_.
// The seed fixes the draws, but not the run: call_in() chooses among the calls the host has at
// that moment, and those depend on timing.
class App {
 public:
  App(AppShared &s, std::uint64_t seed, Trace &t) : s_(s), h_(*s.h), rng_(seed), trace_(t) {}

  // Closes a line or phone and opens it again, alone.
  void reopen() {
    // Cleared first, because the returns below leave early: each visit handles one device, then
    // the loop goes back to ordinary steps.
    gate_open_ = false;
    // Waits until no thread holds the gate shared. The calling thread must not hold it either,
    // since a shared_mutex cannot be upgraded.
    std::unique_lock<std::shared_mutex> alone(s_.gate);
    // A device whose opening failed (the link was down, say) is opened
    // again, as an application retries.
    for (DWORD id = 0; id < h_.num_lines(); ++id)
      if (!h_.line(id)) {
        op("open closed line " + std::to_string(id), [&] { return open_line_watched(h_, id); });
        return;
      }
    // Looked at only when no line was closed, and not at all where the provider gives no phones.
    for (DWORD id = 0; s_.phones && id < h_.num_phones(); ++id)
      if (!h_.phone(id)) {
        op("open closed phone " + std::to_string(id), [&] { return h_.open_phone(id); });
        return;
      }
    if (s_.phones && chance(3)) {
      DWORD id = phone_id();
      op("reopen phone " + std::to_string(id), [&] {
        h_.close_phone(id);
        return h_.open_phone(id);
      });
    } else {
      DWORD id = line_id();
      op("reopen line " + std::to_string(id), [&] {
        // The result of the close is dropped; the trace and the wait follow the opening alone.
        h_.close_line(id);
        return open_line_watched(h_, id);
      });
    }
    // Counts the close-and-open pairs only: the retries above return before it.
    ++s_.reopened;
  }

  bool some_closed() const {
    return h_.open_lines().size() < h_.num_lines() || (s_.phones && h_.open_phones().size() < h_.num_phones());
  }
  // True once in `in` draws on average. `in` must not be 0, as it is the divisor.
  bool chance(unsigned in) { return rng_() % in == 0; }
  // Gives 0 to n - 1. With n of 0 it gives 0 and uses no draw, so line_id() still names device 0
  // when there are no lines.
  unsigned below(unsigned n) { return n == 0 ? 0 : static_cast<unsigned>(rng_() % n); }
  DWORD line_id() { return below(h_.num_lines()); }
  DWORD phone_id() { return below(h_.num_phones()); }

  // A number to call: an extension mostly, a virtual extension (where the
  // PBX has them) or outside now and then, a bad one rarely.
  std::string number() {
    const auto &ext = s_.config.extensions;
    const auto &virt = s_.config.virtual_extensions;
    // Of 20 values, 0 gives a bad number, 1 to 5 an outside one, 6 to 8 a virtual extension and 9
    // to 19 an extension. Where virtual extensions are off or absent, 6 to 8 fall through to an
    // extension; without extensions, 1 to 19 all go outside.
    unsigned pick = below(20);
    if (pick == 0) {
      static const char *const bad[] = {"", "12a", "*#*#", "0123456789012345678901234567890123456789", " "};
      return bad[below(5)];
    }
    // Seven digits follow the prefix, from 1000000 to 9999998, so the length is the same each
    // time.
    if (pick < 6 || ext.empty()) return "03" + std::to_string(1000000 + below(8999999));
    if (pick < 9 && s_.virtual_calls && !virt.empty()) return virt[below(static_cast<unsigned>(virt.size()))].number;
    return ext[below(static_cast<unsigned>(ext.size()))].number;
  }
  // One slot in four is empty, the rest are "01" to "03"; so few values make it likely that an
  // unpark names a slot used by a park.
  std::string slot() { return chance(4) ? "" : "0" + std::to_string(1 + below(3)); }
  std::string digits() {
    static const char d[] = "0123456789*#ABCD";
    std::string r;
    // One to five characters. Nine in ten come from the first 12 of the table; one in ten comes
    // from all 16, so a letter turns up about once in 40 characters.
    for (unsigned n = 1 + below(5); n > 0; --n) r += d[below(chance(10) ? 16 : 12)];
    return r;
  }

  // A call the host holds, in one of these states (0: any).
  HTAPICALL call_in(std::initializer_list<DWORD> states, DWORD *line = nullptr) {
    // The list is a copy taken at one moment. Other threads hold the gate shared too, so the
    // chosen call may change state or end before the request reaches it.
    std::vector<host::CallRecord> all = h_.calls(), fit;
    for (const auto &c : all) {
      bool ok = states.size() == 0;
      for (DWORD st : states) ok = ok || c.state == st;
      // A call without a driver handle is passed over, even when any state will do.
      if (ok && c.hdCall) fit.push_back(c);
    }
    if (fit.empty()) return nullptr;
    const host::CallRecord &c = fit[below(static_cast<unsigned>(fit.size()))];
    // Written only when a call was found; otherwise the caller's line stays as it was.
    if (line) *line = c.device_id;
    return c.htCall;
  }

  // An application keeps a few requests outstanding, not a growing queue:
  // past kOutstanding it waits for its oldest to complete (a request that
  // never completes is found at the round's end, still pending).
  static constexpr std::size_t kOutstanding = 2;
  // Runs one entry point between two trace marks. By TAPI's convention a positive result is the id
  // of a request that completes later, 0 is success at once and a negative value is an error, so
  // only positive results are queued.
  void op(const std::string &what, const std::function<LONG()> &f) {
    trace_.begin(what);
    LONG r = f();
    trace_.end(r);
    if (r <= 0) return;
    outstanding_.push_back(static_cast<DRV_REQUESTID>(r));
    // With the limit at 2, a third id makes the queue 3 long; the oldest is waited for and
    // removed, which leaves 2.
    if (outstanding_.size() <= kOutstanding) return;
    trace_.begin("wait for request " + std::to_string(outstanding_.front()));
    // The wait runs with the caller's hold on the gate, so a reopen by another thread has to wait
    // as well.
    auto done = h_.wait_completion(outstanding_.front(), 10000);
    // Completions carry 0 or a negative error, so 1 in the trace marks a wait that ran out.
    trace_.end(done.value_or(1));
    // Removed whether it completed or not, so a lost request costs this thread one wait, not one
    // at every step.
    outstanding_.pop_front();
  }

  template <class F>
  void on_call(const char *what, std::initializer_list<DWORD> states, F f) {
    // Without a call in a fitting state the step does nothing and leaves no trace, though
    // run_application() still counts it as an operation.
    HTAPICALL c = call_in(states);
    if (!c) return;
    op(std::string(what) + " " + hex(c), [&] { return f(c); });
  }

  // TSPI_lineDevSpecific on a line, or on a call of it; TAPI keeps the block
  // until the request completes, the application past the round.
  void line_dev_specific() {
    DWORD line = line_id();
    // For a call, the line drawn above is replaced by the call's own line, so that the two handles
    // sent belong together.
    HTAPICALL call = chance(2) ? call_in({}, &line) : nullptr;
    HDRVCALL hd = call ? h_.hd_call(call) : nullptr;
    std::optional<host::LineRecord> rec = h_.line(line);
    // A line whose opening failed has no record and so no handle to send.
    if (!rec) return;
    DevSpecificBlock b = line_dev_specific_block(rng_, s_.config, hd != nullptr);
    // The generator may answer with a block meant for the line even when a call was offered; it
    // then goes out without the call handle.
    if (!b.on_call) hd = nullptr;
    // Adding at the end of a deque does not move its other elements, so pointers handed out for
    // earlier blocks stay valid. No block is removed while the App lives.
    blocks_.emplace_back(b.bytes.begin(), b.bytes.end());
    // Padded to at least 4 bytes, which gives even an empty block a real address. This comes
    // before data() is taken, because a resize may move the bytes. The size sent is b.size, not
    // this padded length.
    blocks_.back().resize(std::max<std::size_t>(blocks_.back().size(), 4), 0);
    LPVOID params = blocks_.back().data();
    op("line dev specific " + std::to_string(line) + (hd ? " call " + hex(call) : "") + " '" + printable(b.bytes, b.size) +
           "' size " + std::to_string(b.size),
       [&] {
         return h_.call(&host::Entries::TSPI_lineDevSpecific, h_.next_request_id(), rec->hdLine, DWORD{0}, hd, params,
                        DWORD{b.size});
       });
  }

  void step_once() {
    constexpr DWORD kOffering = LINECALLSTATE_OFFERING, kConnected = LINECALLSTATE_CONNECTED,
                    kHeld = LINECALLSTATE_ONHOLD, kIdle = LINECALLSTATE_IDLE, kDialtone = LINECALLSTATE_DIALTONE,
                    kPending = LINECALLSTATE_ONHOLDPENDTRANSFER, kConfHeld = LINECALLSTATE_ONHOLDPENDCONF,
                    kConf = LINECALLSTATE_CONFERENCED, kProceeding = LINECALLSTATE_PROCEEDING,
                    kRingback = LINECALLSTATE_RINGBACK;
    // The number of case labels is the weight of a step: making a call has 3 chances in 37,
    // answering 2, holding 1. The default case is the value 36 alone.
    switch (below(37)) {
      case 0: case 1: case 2: {
        DWORD line = line_id();
        std::string n = number();
        // The new handle is not kept; later steps find their calls through call_in().
        HTAPICALL c = nullptr;
        op("make call line " + std::to_string(line) + " to '" + n + "'", [&] { return h_.make_call(line, n, &c); });
        // Counts attempts, including those refused.
        ++s_.calls_made;
        break;
      }
      // The state lists are alternatives, so naming kOffering twice changes nothing. One time in
      // eight kConnected is allowed too, which lets a request reach a call in the wrong state;
      // close call and hold do the same.
      case 3: case 4: on_call("answer", {kOffering, chance(8) ? kConnected : kOffering}, [&](HTAPICALL c) { return h_.answer(c); }); break;
      case 5: case 6: on_call("drop", {}, [&](HTAPICALL c) { return h_.drop(c); }); break;
      case 7: case 8: on_call("close call", {kIdle, chance(6) ? kConnected : kIdle}, [&](HTAPICALL c) { return h_.close_call(c); }); break;
      case 9: on_call("hold", {kConnected, chance(8) ? kHeld : kConnected}, [&](HTAPICALL c) { return h_.hold(c); }); break;
      case 10: on_call("unhold", {kHeld, kPending, kConfHeld}, [&](HTAPICALL c) { return h_.unhold(c); }); break;
      case 11: {
        // The two calls are drawn separately and may be on different lines, so mismatched pairs
        // are tried as well.
        HTAPICALL a = call_in({kConnected}), b = call_in({kHeld});
        if (a && b) op("swap hold " + hex(a) + " " + hex(b), [&] { return h_.swap_hold(a, b); });
        break;
      }
      case 12: on_call("setup transfer", {kConnected}, [&](HTAPICALL c) {
                 HTAPICALL consult = nullptr;
                 return h_.setup_transfer(c, &consult);
               });
        break;
      case 13: {
        HTAPICALL held = call_in({kPending, kHeld}), consult = call_in({kConnected, kRingback, kProceeding, kDialtone});
        // Conference one time in three, 7 one time in 15, which is neither of the two modes, and a
        // plain transfer in the remaining three of five.
        DWORD mode = chance(3) ? LINETRANSFERMODE_CONFERENCE : chance(10) ? 7 : LINETRANSFERMODE_TRANSFER;
        if (held && consult)
          op("complete transfer " + hex(held) + " " + hex(consult) + " mode " + std::to_string(mode), [&] {
            HTAPICALL conf = nullptr;
            return h_.complete_transfer(held, consult, mode, &conf);
          });
        break;
      }
      // The number is drawn inside the request, after the trace text is built, so the trace names
      // only the call.
      case 14: on_call("dial", {kDialtone, kProceeding}, [&](HTAPICALL c) { return h_.dial(c, number()); }); break;
      case 15: on_call("blind transfer", {kConnected, kOffering}, [&](HTAPICALL c) { return h_.blind_transfer(c, number()); }); break;
      case 16: on_call("setup conference", {kConnected}, [&](HTAPICALL c) {
                 HTAPICALL conf = nullptr, consult = nullptr;
                 return h_.setup_conference(c, 0, &conf, &consult);
               });
        break;
      case 17: on_call("prepare add to conference", {kConnected, kConf}, [&](HTAPICALL c) {
                 HTAPICALL consult = nullptr;
                 return h_.prepare_add_to_conference(c, &consult);
               });
        break;
      case 18: {
        // Both lists allow kConnected, so the same call can be drawn twice; such a pair is skipped
        // below.
        HTAPICALL conf = call_in({kConnected, kConfHeld}), consult = call_in({kConnected, kRingback});
        if (conf && consult && conf != consult)
          op("add to conference " + hex(conf) + " " + hex(consult), [&] { return h_.add_to_conference(conf, consult); });
        break;
      }
      case 19: on_call("remove from conference", {kConf}, [&](HTAPICALL c) { return h_.remove_from_conference(c); }); break;
      case 20: on_call("park", {kConnected, kHeld}, [&](HTAPICALL c) { return h_.park(c, slot()); }); break;
      case 21: {
        DWORD line = line_id();
        std::string sl = slot();
        HTAPICALL c = nullptr;
        op("unpark line " + std::to_string(line) + " slot '" + sl + "'", [&] { return h_.unpark(line, sl, &c); });
        break;
      }
      case 22: {
        DWORD line = line_id();
        std::string dest = chance(2) ? number() : "";
        HTAPICALL c = nullptr;
        op("pickup line " + std::to_string(line) + " '" + dest + "'", [&] { return h_.pickup(line, dest, chance(2) ? "01" : "", &c); });
        break;
      }
      case 23: {
        DWORD line = line_id();
        DWORD mode = chance(3) ? 0 : chance(8) ? 0x40000000 : chance(2) ? LINEFORWARDMODE_UNCOND : LINEFORWARDMODE_BUSYNA;
        // Mode 0 goes with an empty destination.
        std::string dest = mode ? number() : "";
        op("forward line " + std::to_string(line) + " mode " + std::to_string(mode) + " '" + dest + "'",
           [&] { return h_.forward(line, mode, dest, 1 + below(5)); });
        break;
      }
      case 24: on_call("gather", {kConnected}, [&](HTAPICALL c) {
                 return h_.gather(c, 1 + below(1000), 1 + below(6), chance(2) ? "#" : "", 50 + below(2000), below(1000));
               });
        break;
      case 25: on_call("generate digits", {kConnected}, [&](HTAPICALL c) { return h_.generate_digits(c, 1 + below(1000), digits()); }); break;
      case 26: on_call("generate tone", {kConnected}, [&](HTAPICALL c) { return h_.generate_tone(c, 1 + below(1000), LINETONEMODE_BEEP, 10 + below(500)); }); break;
      case 27: on_call("monitor digits", {kConnected, kHeld}, [&](HTAPICALL c) { return h_.monitor_digits(c, chance(2)); }); break;
      case 28: on_call("call info", {}, [&](HTAPICALL c) {
                 // One buffer in ten has 16 bytes, less than the fixed part of LINECALLINFO, to
                 // reach the answer for a structure that is too small.
                 host::TapiBuffer b(chance(10) ? 16 : 4096);
                 return h_.call_info(c, b);
               });
        break;
      case 29: on_call("call status", {}, [&](HTAPICALL c) {
                 host::TapiBuffer b;
                 return h_.call_status(c, b);
               });
        break;
      case 30: {
        // One time in ten the id lies past the last line: with 4 lines, 4 to 6.
        DWORD line = chance(10) ? h_.num_lines() + below(3) : line_id();
        op("line status " + std::to_string(line), [&] {
          host::TapiBuffer b;
          // Errors are negative and OR keeps the sign bit, so a failure of either query shows as
          // negative, though two different errors blend into one value.
          return h_.line_dev_status(line, b) | h_.address_status(line, 0, b);
        });
        break;
      }
      case 31: on_call("secure / redirect", {kConnected, kOffering}, [&](HTAPICALL c) { return chance(2) ? h_.secure(c) : h_.redirect(c, number()); }); break;
      case 32: on_call("complete call", {kRingback, kProceeding, kConnected}, [&](HTAPICALL c) {
                 DWORD id = 0;
                 return h_.complete_call(c, chance(5) ? 99 : LINECALLCOMPLMODE_CALLBACK, &id);
               });
        break;
      case 33: {  // phone requests and queries
        if (!s_.phones) break;
        DWORD ph = phone_id();
        switch (below(7)) {
          case 0: op("phone lamp " + std::to_string(ph), [&] { return h_.phone_set_lamp(ph, below(40), chance(8) ? 0x12345 : PHONELAMPMODE_STEADY); }); break;
          case 1: op("phone display " + std::to_string(ph), [&] { return h_.phone_set_display(ph, below(3), below(40), digits()); }); break;
          case 2: op("phone hook switch " + std::to_string(ph), [&] { return h_.phone_set_hook_switch(ph, PHONEHOOKSWITCHDEV_HANDSET, chance(2) ? PHONEHOOKSWITCHMODE_ONHOOK : PHONEHOOKSWITCHMODE_MICSPEAKER); }); break;
          case 3: op("phone ring " + std::to_string(ph), [&] { return h_.phone_set_ring(ph, below(4), below(0x10000)); }); break;
          case 4: op("phone volume " + std::to_string(ph), [&] { return h_.phone_set_volume(ph, PHONEHOOKSWITCHDEV_HANDSET, below(0x10000)); }); break;
          case 5: op("phone status " + std::to_string(ph), [&] {
                    host::TapiBuffer b;
                    DWORD mode = 0;
                    return h_.phone_status(ph, b) | h_.phone_lamp(ph, below(40), &mode);
                  });
            break;
          default: {
            std::string params = phone_dev_specific_block(rng_);
            op("phone dev specific " + std::to_string(ph) + " '" + printable(params, params.size()) + "'",
               [&] { return h_.phone_dev_specific(ph, params); });
          }
        }
        break;
      }
      case 34: {
        DWORD line = line_id();
        // The completion id is a guess from 0 to 3, as the ids complete_call() returns are not
        // kept.
        op("uncomplete call line " + std::to_string(line), [&] { return h_.uncomplete_call(line, below(4)); });
        break;
      }
      case 35: line_dev_specific(); break;
      default:
        // With everything open, one in six of these steps asks for a reopen, about one step in 222
        // overall. With a device closed it is 1/6 + 5/6 x 1/2 = 7/12, so closed devices come back
        // sooner.
        if (chance(6) || (chance(2) && some_closed())) {
          gate_open_ = true;  // reopen() runs once the shared hold is given back
        } else {
          on_call("monitor off", {kConnected}, [&](HTAPICALL c) { return h_.monitor_digits(c, false); });
        }
    }
  }

 public:
  // Set by step_once() and read by run_application() on the same thread, so it needs no lock.
  bool gate_open_ = false;

 private:
  AppShared &s_;
  host::Host &h_;
  std::mt19937_64 rng_;
  Trace &trace_;
  // Ids of requests not yet waited for, oldest first.
  std::deque<DRV_REQUESTID> outstanding_;
  std::deque<std::vector<char>> blocks_;
};

}  // namespace

// Each step runs only if the one before gave 0, and the first other result is returned. A failure
// after the opening does not close the line again.
long open_line_watched(host::Host &h, DWORD id) {
  LONG r = h.open_line(id);
  if (r == 0) r = h.set_status_messages(id, 0x01FFFFFF, 0x1FF);
  // Two lines in three are opened by an application that uses the PBX's
  // own features (an extension version selected), the third by one that
  // does not: its device-specific commands are refused.
  static constexpr DWORD kExtVersions[] = {0x20000, 0x30000, 0};
  if (r == 0 && kExtVersions[id % 3] != 0) r = h.select_ext_version(id, kExtVersions[id % 3]);
  return r;
}

void run_application(AppShared &shared, std::uint64_t seed, Trace &trace) {
  App app(shared, seed, trace);
  // Stop is looked at between operations only, so a thread may first finish a wait in op().
  while (!shared.stop) {
    if (app.gate_open_) {
      // Called without the shared hold, because reopen() takes the gate alone itself.
      app.reopen();
    } else {
      // One operation at a time under the gate, so a thread waiting to hold
      // it alone gets its turn.
      std::shared_lock<std::shared_mutex> gate(shared.gate);
      app.step_once();
    }
    ++shared.operations;
  }
}

}  // namespace soak
