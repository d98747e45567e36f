// The trunk an outside call of the model goes out on: the one the options
// name while it is free, else the first free one. A trunk is in use while a
// call of the model has it (ringing, talking, held, joined by a transfer,
// parked or in a conference).
#include "pbx/call_model.h"
#include "pbx/ports.h"

namespace pbx {

std::string CallModel::outgoing_trunk(const Config& config) const {
  auto in_use = [&](const std::string& port) {
    for (const auto& [id, c] : calls_)
      if (c.a == port || c.b == port) return true;
    for (const auto& [slot, p] : parked_)
      if (p.call.a == port || p.call.b == port) return true;
    return conferenced(port);
  };
  const int n = static_cast<int>(config.trunks.size());
  if (options_.trunk >= 1 && options_.trunk <= n) {
    std::string chosen = port_name(make_port(PortKind::Trunk, static_cast<unsigned>(options_.trunk)));
    if (!in_use(chosen)) return chosen;
  }
  for (int i = 1; i <= n; i++) {
    std::string t = port_name(make_port(PortKind::Trunk, static_cast<unsigned>(i)));
    if (!in_use(t)) return t;
  }
  return "";
}

}  // namespace pbx
