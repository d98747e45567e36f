// User-user information and charging in the stand-in's call model. A port's
// "SU" reaches the other party of its call as received information ("RU"),
// naming the sender; an outside party gets nothing the model could show.
// An answered outside call is charged when it ends: the extension's port is
// told the charge ("CG") before the release, while its call is still there
// to hold the text.
#include "pbx/call_model.h"
#include "pbx/line_info_events.h"
#include "pbx/ports.h"

namespace pbx {
namespace {

enum : std::uint8_t { kSU = 17 };

// A flat charge of one unit for each answered outside call.
const char* const kChargeUnits = "1";

}  // namespace

bool CallModel::on_uui_request(const Bytes& q, std::vector<TimedEvent>& out) {
  if (q[1] != kSU) return false;
  const std::string port = port_name(get_u16(q, 2));
  const std::uint32_t handle = get_u32(q, 4);
  // Key, the far end's port (0xFFFF unknown), then the information.
  if (q.size() < 12) return true;
  const std::size_t n = std::min<std::size_t>(q[11], q.size() - 12);
  const Bytes uui(q.begin() + 12, q.begin() + 12 + static_cast<std::ptrdiff_t>(n));
  const ModelCall* call = nullptr;
  for (const auto& [id, c] : calls_)
    if (handle != 0 && (c.ahandle == handle || c.bhandle == handle)) call = &c;
  for (const auto& [id, c] : calls_)
    if (call == nullptr && (c.a == port || c.b == port)) call = &c;
  if (call == nullptr) return true;
  const bool from_a = call->a == port;
  const std::string& far = from_a ? call->b : call->a;
  auto p = parse_port(far);
  if (far.empty() || !p || port_kind(*p) == PortKind::Trunk) return true;
  out.push_back(TimedEvent{{}, receive_uui(far, from_a ? call->bkey : call->akey, port, uui)});
  return true;
}

void CallModel::charge_at_end(const ModelCall& c, std::chrono::milliseconds at, std::vector<TimedEvent>& out) {
  if (!c.outside || (c.state != ModelCall::State::Connected && c.state != ModelCall::State::Held)) return;
  out.push_back(TimedEvent{at, charging(c.a, c.akey, c.b, kChargeUnits)});
}

}  // namespace pbx
