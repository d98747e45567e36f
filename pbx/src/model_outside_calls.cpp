// A call from outside in the stand-in's call model: it comes in on a trunk
// and rings at the extension of the number dialled, as the trunk's and the
// extension's offerings tell. From then on it is a call like any other: the
// extension answers it, a drop releases both ports, a pickup takes it over.
#include "pbx/call_events.h"
#include "pbx/call_model.h"
#include "pbx/ports.h"

namespace pbx {

std::vector<Bytes> CallModel::offer_from_outside(const Config& config, const std::string& trunk,
                                                 const std::string& number, const std::string& caller) {
  auto t = parse_port(trunk);
  const int ext = config.find_extension(number);
  if (!t || port_kind(*t) != PortKind::Trunk || ext < 0) return {};
  const std::string to = port_name(config.extension_port(static_cast<std::size_t>(ext)));
  for (const auto& [id, c] : calls_)
    if (c.a == trunk || c.b == trunk || c.a == to || c.b == to) return {};
  ModelCall c;
  c.a = trunk;
  c.b = to;
  c.state = ModelCall::State::Ringing;
  calls_[next_id_++] = c;
  return script_trunk_offered(trunk, to, caller);
}

}  // namespace pbx
