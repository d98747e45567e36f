// Digits in the stand-in's call model. A gathering collects the digits the
// other party of the port's call presses until its count, its terminator,
// its first-digit time-out (no digit yet) or its inter-digit time-out (the
// time since the last digit); a new gathering, or one of no digits, cancels
// the one before with what it had. A generation of digits or a tone plays
// for its time and then ends; a later generation at the port cancels it. A
// monitored call reports each digit its other party presses. What a port
// began on a call ends with the call, unreported.
#include <algorithm>

#include "pbx/call_model.h"
#include "pbx/ports.h"

namespace pbx {
namespace {

using std::chrono::milliseconds;

enum : std::uint8_t { kGather = 1, kDigits = 2, kTone = 3, kMonitor = 4 };
// The monitor command's cancel type that switches monitoring off.
constexpr std::uint8_t kMonitorOff = 0;
// The end of a generation ("GT"): played out, or cancelled.
constexpr std::uint8_t kGenerationDone = 0, kGenerationCancelled = 1;

// Behind the command's head: the other party's port field (a length byte
// and the port), then the end-to-end ID.
std::size_t after_port(const Bytes& q) { return q.size() > 8 ? 9 + q[8] : 8; }

// A port's side of its call: the other party and the port's own key. The
// talking call when the port has one, else its first call.
struct Side {
  int id = 0;
  const ModelCall* call = nullptr;
  std::string other;
  int key = 0;
};

Side side_of(const std::map<int, ModelCall>& calls, const std::string& port) {
  Side s;
  for (const auto& [id, c] : calls) {
    if (c.a != port && c.b != port) continue;
    if (s.call != nullptr && c.state != ModelCall::State::Connected) continue;
    s.id = id;
    s.call = &c;
    s.other = c.a == port ? c.b : c.a;
    s.key = c.a == port ? c.akey : c.bkey;
    if (c.state == ModelCall::State::Connected) break;
  }
  return s;
}

}  // namespace

void CallModel::forget_digits_of_ended_calls() {
  auto ended = [&](const std::string& port, int call) {
    if (call == 0) return false;
    auto it = calls_.find(call);
    return it == calls_.end() || (it->second.a != port && it->second.b != port);
  };
  std::erase_if(gathering_, [&](const auto& g) { return ended(g.first, g.second.call); });
  std::erase_if(generating_, [&](const auto& g) { return ended(g.first, g.second.call); });
  std::erase_if(monitoring_, [&](const auto& m) { return ended(m.first, m.second); });
}

std::vector<TimedEvent> CallModel::on_command(const Bytes& q) {
  std::vector<TimedEvent> out;
  forget_digits_of_ended_calls();
  const std::string port = port_name(get_u16(q, 2));
  const Side s = side_of(calls_, port);
  const std::size_t at = after_port(q);
  const std::uint32_t e2e = at + 4 <= q.size() ? get_u32(q, at) : 0;
  const Clock::time_point now = now_();
  switch (q[1]) {
    case kGather: {
      auto old = gathering_.find(port);
      if (old != gathering_.end()) {
        out.push_back(TimedEvent{{}, gathered(port, s.key, s.other, old->second.id, old->second.digits, GatherEnd::Cancel)});
        gathering_.erase(old);
      }
      // Count, first and inter-digit time-outs (ms), then the terminator field.
      if (at + 13 > q.size() || q[at + 4] == 0) break;  // a cancel only
      Gathering g;
      g.call = s.id;
      g.id = e2e;
      g.count = q[at + 4];
      g.first = milliseconds(get_u32(q, at + 5));
      g.inter = milliseconds(get_u32(q, at + 9));
      if (at + 14 < q.size() && q[at + 13] == 1) g.term = static_cast<char>(q[at + 14]);
      if (g.first.count() > 0) g.due = now + g.first;
      gathering_[port] = g;
      break;
    }
    case kDigits:
    case kTone: {
      // One generation at a time: a later one, digits or tone, ends the
      // running one as cancelled; one of no digits or tone code 0 only cancels.
      auto old = generating_.find(port);
      if (old != generating_.end()) {
        out.push_back(TimedEvent{{}, generated(port, s.key, s.other, old->second.id, kGenerationCancelled)});
        generating_.erase(old);
      }
      milliseconds length{0};
      if (q[1] == kDigits) {
        // The digits field: a length byte and the digits.
        const std::size_t n = at + 4 < q.size() ? std::min<std::size_t>(q[at + 4], q.size() - at - 5) : 0;
        if (n == 0) break;
        length = options_.digit_time * static_cast<int>(n);
      } else {
        if (get_u16(q, at + 4) == 0) break;  // tone code 0: cancel
        length = options_.tone_time;
      }
      if (length.count() <= 0) {
        out.push_back(TimedEvent{{}, generated(port, s.key, s.other, e2e, kGenerationDone)});
        break;
      }
      generating_[port] = Generation{s.id, e2e, now + length};
      break;
    }
    case kMonitor:
      if (q.size() > at && q[at] != kMonitorOff) monitoring_[port] = s.id;
      else monitoring_.erase(port);
      break;
    default: break;
  }
  return out;
}

std::vector<Bytes> CallModel::press_digits(const std::string& port, const std::string& digits) {
  std::vector<Bytes> out;
  forget_digits_of_ended_calls();
  const Side s = side_of(calls_, port);
  // Digits pass only on a talking call, to its other party; the outside
  // party behind a trunk hears nothing the model could report.
  if (s.call == nullptr || s.call->state != ModelCall::State::Connected) return out;
  if (s.call->outside && s.other == s.call->b) return out;
  const std::string hearer = s.other;
  const int key = s.call->a == hearer ? s.call->akey : s.call->bkey;
  const Clock::time_point now = now_();
  for (char d : digits) {
    // What the hearer began on this call, or on one the model does not hold.
    auto m = monitoring_.find(hearer);
    if (m != monitoring_.end() && (m->second == 0 || m->second == s.id))
      out.push_back(monitored_digit(hearer, key, port, d));
    auto g = gathering_.find(hearer);
    if (g == gathering_.end() || (g->second.call != 0 && g->second.call != s.id)) continue;
    Gathering& gt = g->second;
    gt.digits += d;
    const bool term = gt.term != 0 && d == gt.term;
    if (term || gt.digits.size() >= gt.count) {
      out.push_back(gathered(hearer, key, port, gt.id, gt.digits, term ? GatherEnd::TermDigit : GatherEnd::BufferFull));
      gathering_.erase(g);
      continue;
    }
    // From the first digit on, the time since the last one counts.
    gt.due = gt.inter.count() > 0 ? std::optional<Clock::time_point>(now + gt.inter) : std::nullopt;
  }
  return out;
}

std::vector<Bytes> CallModel::expire() {
  forget_digits_of_ended_calls();
  const Clock::time_point now = now_();
  std::vector<std::pair<Clock::time_point, Bytes>> due;
  for (auto it = gathering_.begin(); it != gathering_.end();) {
    const Gathering& g = it->second;
    if (!g.due || *g.due > now) {
      ++it;
      continue;
    }
    const Side s = side_of(calls_, it->first);
    due.emplace_back(*g.due, gathered(it->first, s.key, s.other, g.id, g.digits,
                                      g.digits.empty() ? GatherEnd::FirstTimeout : GatherEnd::InterTimeout));
    it = gathering_.erase(it);
  }
  for (auto it = generating_.begin(); it != generating_.end();) {
    if (it->second.due > now) {
      ++it;
      continue;
    }
    const Side s = side_of(calls_, it->first);
    due.emplace_back(it->second.due, generated(it->first, s.key, s.other, it->second.id, kGenerationDone));
    it = generating_.erase(it);
  }
  std::stable_sort(due.begin(), due.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<Bytes> out;
  for (auto& [when, payload] : due) out.push_back(std::move(payload));
  return out;
}

std::optional<CallModel::Clock::time_point> CallModel::next_deadline() const {
  std::optional<Clock::time_point> next;
  auto earlier = [&](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& [port, g] : gathering_)
    if (g.due) earlier(*g.due);
  for (const auto& [port, g] : generating_) earlier(g.due);
  return next;
}

}  // namespace pbx
