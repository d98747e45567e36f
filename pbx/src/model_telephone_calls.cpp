// A call started at an extension's telephone in the stand-in's call model:
// nobody asked the provider for it, so the PBX tells of it from the
// off-hook on (dial tone with no call handle, the number dialled), and it
// goes on as a call made by request would: ringback and an offering at an
// extension, proceeding and the far party's behaviour on a trunk.
#include "pbx/call_model.h"
#include "pbx/ports.h"

namespace pbx {

std::vector<TimedEvent> CallModel::call_from_telephone(const Config& config, const std::string& port,
                                                       const std::string& number) {
  std::vector<TimedEvent> out;
  auto p = parse_port(port);
  if (!p || port_kind(*p) != PortKind::Extension) return out;
  for (const auto& [id, c] : calls_)
    if (c.a == port || c.b == port) return out;
  if (waiting_parked(port)) return out;
  // A port in a conference talks there: it dials no call beside it.
  if (conferenced(port)) return out;
  // Its own number, or one forwarded back to it, rings nobody.
  const int ext = config.find_extension(number);
  if (ext >= 0 && forwarded(config, port_name(config.extension_port(static_cast<std::size_t>(ext)))) == port) return out;
  ModelCall c;
  c.a = port;
  // The provider learns of the call only from its own port's events, so the
  // caller's progress is told even when the requests' calls leave it out.
  const CallModelOptions kept = options_;
  options_.caller_progress = true;
  place(config, c, number, std::chrono::milliseconds(0), out);
  options_ = kept;
  // Off-hook, the port is busy for a call-back waiting on it.
  ring_free_call_backs(out);
  return out;
}

}  // namespace pbx
