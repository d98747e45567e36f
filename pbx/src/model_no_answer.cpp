// A call left unanswered where it rings: the PBX sends it on where the
// port's no-answer forwarding leads (slot 3, else slot 4: busy or no
// answer), as the port's ring count runs out.
#include "pbx/call_events.h"
#include "pbx/call_model.h"
#include "pbx/outgoing_events.h"
#include "pbx/ports.h"

namespace pbx {

std::vector<Bytes> CallModel::ring_out(const Config& config, const std::string& port) {
  auto it = calls_.begin();
  while (it != calls_.end() && !(it->second.b == port && it->second.state == ModelCall::State::Ringing)) ++it;
  if (it == calls_.end()) return {};
  ModelCall& c = it->second;
  auto fw = forwards_.find(port);
  if (fw == forwards_.end()) return {};
  const std::string& dest = !fw->second.slots[2].empty() ? fw->second.slots[2] : fw->second.slots[3];
  std::string to;
  for (std::size_t i = 0; to.empty() && i < config.extensions.size(); ++i)
    if (config.extensions[i].number == dest) to = port_name(config.extension_port(i));
  for (std::size_t i = 0; to.empty() && i < config.virtual_extensions.size(); ++i)
    if (config.virtual_extensions[i].number == dest) to = port_name(config.virtual_port(i));
  // Nowhere to go, or back to the caller, or to a port in a call of its
  // own: the call rings on where it is.
  if (to.empty() || to == port || to == c.a || engaged_port(to) || waiting_parked(to)) return {};
  for (const auto& [id, other] : calls_)
    if (other.a == to || other.b == to) return {};
  std::vector<Bytes> out;
  // The port stops ringing; the new party is offered the call from the
  // caller, redirected by the port.
  out.push_back(stop_offer(port, c.bkey, "", c.callee_knows(), '1'));
  const auto from = parse_port(c.a);
  const bool told =
      options_.caller_progress && from && port_kind(*from) == PortKind::Extension && c.caller_follows_ringing();
  // A caller told nothing of it (a trunk bringing the call from outside, a
  // set not played, a party a transfer joined to the call) knows the call
  // by the party it knew until the new one answers: its drop names that
  // party.
  replaced(it->first, port, to);
  c.rings_on_at(to, told);
  OfferingParts o;
  o.port = to;
  o.other = c.a;
  o.caller = from ? config.number_of(*from) : std::string();
  o.redirecting = config.number_of(*parse_port(port));
  o.reason = "FN";
  o.origin = c.from_outside ? "EI" : "II";
  for (Bytes& b : offering(o)) out.push_back(std::move(b));
  // A caller at an extension hears where the call rings now.
  if (told)
    for (Bytes& b : ringback(c.a, c.akey, "", to, "FN")) out.push_back(std::move(b));
  // The port it rang at is free again, the one it rings at now busy.
  std::vector<TimedEvent> backs;
  ring_free_call_backs(backs);
  for (TimedEvent& e : backs) out.push_back(std::move(e.payload));
  return out;
}

}  // namespace pbx
