// A call from outside in the stand-in's call model: it comes in on a trunk
// and rings at the extension of the number dialled, as the trunk's and the
// extension's offerings tell. From then on it is a call like any other: the
// extension answers it, a drop releases both ports, a pickup takes it over.
// A party may also hang up at its own end, parked, in a call or in a
// conference.
#include "pbx/call_events.h"
#include "pbx/call_model.h"
#include "pbx/ports.h"

namespace pbx {

namespace {

std::vector<Bytes> payloads(std::vector<TimedEvent>& out) {
  std::vector<Bytes> r;
  for (TimedEvent& e : out) r.push_back(std::move(e.payload));
  return r;
}

}  // namespace

std::vector<Bytes> CallModel::offer_from_outside(const Config& config, const std::string& trunk,
                                                 const std::string& number, const std::string& caller) {
  auto t = parse_port(trunk);
  if (!t || port_kind(*t) != PortKind::Trunk) return {};
  // An extension's number, or a virtual extension's: the call rings at that
  // port (the telephones showing it on a key see it there).
  std::string to;
  if (const int ext = config.find_extension(number); ext >= 0)
    to = port_name(config.extension_port(static_cast<std::size_t>(ext)));
  for (std::size_t i = 0; to.empty() && i < config.virtual_extensions.size(); ++i)
    if (config.virtual_extensions[i].number == number) to = port_name(config.virtual_port(i));
  if (to.empty()) return {};
  for (const auto& [id, c] : calls_)
    if (c.a == trunk || c.b == trunk || c.a == to || c.b == to) return {};
  if (conferenced(trunk) || conferenced(to) || waiting_parked(trunk) || waiting_parked(to)) return {};
  ModelCall c;
  c.a = trunk;
  c.b = to;
  c.from_outside = true;
  c.state = ModelCall::State::Ringing;
  calls_[next_id_++] = c;
  std::vector<Bytes> offered = script_trunk_offered(trunk, to, caller);
  // Rung, the extension is busy for a call-back waiting on it.
  std::vector<TimedEvent> backs;
  ring_free_call_backs(backs);
  for (TimedEvent& e : backs) offered.push_back(std::move(e.payload));
  return offered;
}

std::vector<Bytes> CallModel::hang_up(const std::string& port) {
  std::vector<TimedEvent> out;
  if (!port.empty() && !release_parked(port, 0, out)) {
    auto it = calls_.begin();
    while (it != calls_.end() && it->second.a != port && it->second.b != port) ++it;
    if (it == calls_.end()) {
      hang_up_in_conference(port, out);
      ring_free_call_backs(out);
      return payloads(out);
    }
    const ModelCall c = it->second;
    const bool caller = c.a == port;
    const std::string& other = caller ? c.b : c.a;
    const bool ringing = c.state == ModelCall::State::Ringing && !c.outside;
    // A ringing party does not hang up: it is not in the call yet.
    if (ringing && !caller) return {};
    calls_.erase(it);
    if (ringing) {
      // The caller gave up: the ringing stops; a call from outside stops
      // offering at its trunk as well, any other caller is released.
      for (Bytes& b : ringing_ended(c, '2')) out.push_back(TimedEvent{{}, std::move(b)});
    } else {
      charge_at_end(c, {}, out);
      // The other party is told first (a trunk too: its call ends with the
      // extension's).
      if (!other.empty()) out.push_back(TimedEvent{{}, released_at(c, other)});
      out.push_back(TimedEvent{{}, released_at(c, port)});
    }
  }
  ring_free_call_backs(out);
  return payloads(out);
}

}  // namespace pbx
