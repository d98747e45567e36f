// Digits in the stand-in's call model: a gathering collects the digits the
// far party presses until its count or its terminator (a new gathering, or
// one of no digits, cancels the one before); a generation of digits or a
// tone ends at once with its end event; a monitored call reports each digit.
#include "pbx/call_model.h"
#include "pbx/ports.h"

namespace pbx {
namespace {

enum : std::uint8_t { kGather = 1, kDigits = 2, kTone = 3, kMonitor = 4 };
// The monitor command's cancel type that switches monitoring off.
constexpr std::uint8_t kMonitorOff = 0;

// Behind the command's head: the other party's port field (a length byte
// and the port), then the end-to-end ID.
std::size_t after_port(const Bytes& q) { return q.size() > 8 ? 9 + q[8] : 8; }

}  // namespace

std::vector<TimedEvent> CallModel::on_command(const Bytes& q) {
  std::vector<TimedEvent> out;
  const std::string port = port_name(get_u16(q, 2));
  std::string other;
  int key = 0;
  for (const auto& [id, c] : calls_)
    if (c.a == port || c.b == port) {
      other = c.a == port ? c.b : c.a;
      key = c.a == port ? c.akey : c.bkey;
      break;
    }
  const std::size_t at = after_port(q);
  const std::uint32_t e2e = at + 4 <= q.size() ? get_u32(q, at) : 0;
  switch (q[1]) {
    case kGather: {
      auto old = gathering_.find(port);
      if (old != gathering_.end()) {
        out.push_back(TimedEvent{{}, gathered(port, key, other, old->second.id, old->second.digits, GatherEnd::Cancel)});
        gathering_.erase(old);
      }
      // Count, first and inter-digit time-outs, then the terminator field.
      if (at + 13 > q.size() || q[at + 4] == 0) break;  // a cancel only
      Gathering g;
      g.id = e2e;
      g.count = q[at + 4];
      if (at + 14 < q.size() && q[at + 13] == 1) g.term = static_cast<char>(q[at + 14]);
      gathering_[port] = g;
      break;
    }
    case kDigits:
    case kTone:
      out.push_back(TimedEvent{{}, generated(port, key, other, e2e, 0)});
      break;
    case kMonitor:
      monitoring_[port] = q.size() > at && q[at] != kMonitorOff;
      break;
    default: break;
  }
  return out;
}

std::vector<Bytes> CallModel::press_digits(const std::string& port, const std::string& digits) {
  std::vector<Bytes> out;
  std::string other;
  int key = 0;
  for (const auto& [id, c] : calls_)
    if (c.a == port || c.b == port) {
      other = c.a == port ? c.b : c.a;
      key = c.a == port ? c.akey : c.bkey;
      break;
    }
  for (char d : digits) {
    if (monitoring_[port]) out.push_back(monitored_digit(port, key, other, d));
    auto g = gathering_.find(port);
    if (g == gathering_.end()) continue;
    g->second.digits += d;
    const bool term = g->second.term != 0 && d == g->second.term;
    if (term || g->second.digits.size() >= g->second.count) {
      out.push_back(gathered(port, key, other, g->second.id, g->second.digits,
                             term ? GatherEnd::TermDigit : GatherEnd::BufferFull));
      gathering_.erase(g);
    }
  }
  return out;
}

}  // namespace pbx
