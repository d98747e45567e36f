// Calls in progress as the PBX's status answers give them: those the
// configuration starts with and those the call model has made since. A
// provider that starts (again) while calls are up learns them from the
// status snapshot; a key telephone that starts a call on another key while
// it talks puts the talking call on hold first, so that the new call is the
// only one active at the port.
#include "pbx/call_model.h"
#include "pbx/outgoing_events.h"
#include "pbx/ports.h"

namespace pbx {
namespace {

constexpr std::uint8_t kTalking = 6, kHeld = 7, kRinging = 1;
constexpr std::uint8_t kNoKey = 0xFF;

ExtensionStatus *extension_status(Config &c, const std::string &port) {
  auto p = parse_port(port);
  if (!p || port_kind(*p) != PortKind::Extension) return nullptr;
  const unsigned n = port_number(*p);
  return n >= 1 && n <= c.extensions.size() ? &c.extensions[n - 1].status : nullptr;
}

PortStatus *trunk_status(Config &c, const std::string &port) {
  auto p = parse_port(port);
  if (!p || port_kind(*p) != PortKind::Trunk) return nullptr;
  const unsigned n = port_number(*p);
  return n >= 1 && n <= c.trunks.size() ? &c.trunks[n - 1].status : nullptr;
}

// One party of a model call in the status it answers with.
void show_party(Config &c, const ModelCall &call, const std::string &port) {
  const bool caller = call.a == port;
  const std::string &other = caller ? call.b : call.a;
  const int key = caller ? call.akey : call.bkey;
  const auto other_port = parse_port(other);
  if (!other_port) return;
  if (PortStatus *t = trunk_status(c, port)) {
    t->status = call.state == ModelCall::State::Ringing ? kRinging : kTalking;
    t->port_a = *other_port;
    return;
  }
  ExtensionStatus *x = extension_status(c, port);
  if (x == nullptr) return;
  if (call.state == ModelCall::State::Held && call.holds(port)) {
    if (x->active_key == kNoKey) x->status = kHeld;
    x->held_key = static_cast<std::uint8_t>(key);
    x->held_port = *other_port;
    x->last_hold_key = static_cast<std::uint8_t>(key);
    return;
  }
  if (call.state == ModelCall::State::Ringing && !caller) {
    if (x->active_key != kNoKey) return;
    x->status = kRinging;
  } else if (call.state == ModelCall::State::Connected || call.state == ModelCall::State::Held) {
    x->status = kTalking;
  } else {
    return;
  }
  x->active_key = static_cast<std::uint8_t>(key);
  x->active_port = *other_port;
}

}  // namespace

Config status_with_calls(const Config &config, const CallModel &model) {
  Config view = config;
  for (const ModelCall &call : model.calls()) {
    if (call.b.empty()) continue;  // refused: nobody else is in it
    show_party(view, call, call.a);
    show_party(view, call, call.b);
  }
  return view;
}

std::vector<Bytes> hold_talking_configured_call(Config &config, const CallModel &model, const std::string &port,
                                                int key) {
  ExtensionStatus *x = extension_status(config, port);
  if (x == nullptr || x->status != kTalking || x->active_key == kNoKey || x->active_key == key ||
      x->active_port == kNoPort)
    return {};
  // A call of the model at the port is the model's to judge.
  for (const ModelCall &c : model.calls())
    if (c.a == port || c.b == port) return {};
  const std::string other = port_name(x->active_port);
  std::vector<Bytes> out = {on_hold(port, x->active_key, "", other, 1)};
  x->held_key = x->active_key;
  x->held_port = x->active_port;
  x->last_hold_key = x->active_key;
  x->active_key = kNoKey;
  x->active_port = kNoPort;
  x->status = kHeld;
  return out;
}

}  // namespace pbx
