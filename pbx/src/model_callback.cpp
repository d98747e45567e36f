// Pickup and unpark with call-back in the stand-in's call model. The PBX
// takes the call (ringing at a number or in a group, or waiting in a slot of
// the asker's park group), tells the asker's port that a call of unknown
// state comes back to it ("36"), rings the asker's set back and connects the
// call when the set takes it. The connect at the asker carries the unpark
// reason, the one under which the provider takes its call-back call for the
// connected call, for both kinds of call-back.
#include "pbx/answers.h"
#include "pbx/call_events.h"
#include "pbx/call_model.h"
#include "pbx/device_events.h"
#include "pbx/ports.h"

namespace pbx {
namespace {

enum : std::uint8_t { kPickupCallBack = '@', kUnparkCallBack = 'A' };
// Error codes of the refusals as the provider reads them.
enum : std::uint8_t { kNothingRings = 3, kSlotEmpty = 2 };

// The call-back reaches the asker (port) and connects it with other, whose
// provider call is other_handle: the unknown state, then, once the set took
// it, the connect at both (no "AN": the asker's call is no ringing one). The
// connects are of the model's call `call`: one the other party left before
// the set took it connects nobody.
void call_back(const Config& config, const std::string& port, const std::string& other, int okey, std::uint32_t other_handle, bool outside,
               std::chrono::milliseconds answered_after, int call, std::vector<TimedEvent>& out) {
  out.push_back(TimedEvent{{}, unknown_state(port, 0, other)});
  ConnectParts a;
  a.port = port;
  a.other = other;
  a.reason = "UP";
  for (Bytes& f : connect_at(config, a)) out.push_back(TimedEvent{answered_after, std::move(f), call});
  if (outside) return;
  ConnectParts b;
  b.port = other;
  b.other = port;
  b.key = okey;
  if (other_handle != 0) put_u32(b.handle, other_handle);
  for (Bytes& f : connect_at(config, b)) out.push_back(TimedEvent{answered_after, std::move(f), call});
}

}  // namespace

bool CallModel::on_callback_request(const Config& config, const Bytes& q, std::vector<TimedEvent>& out) {
  const std::uint8_t func = q[1];
  if (func != kPickupCallBack && func != kUnparkCallBack) return false;
  const std::string port = port_name(get_u16(q, 2));
  const int group = park_group_of(config, port);
  auto refuse = [&](std::uint8_t error) { answer_ = result_payload(q, 1, error); };
  // The call taken would be a second active call at an engaged port.
  if (engaged_port(port)) return refuse(0), true;

  if (func == kUnparkCallBack) {
    // The park number, then the call mode.
    const int slot = q.size() > 8 ? q[8] : 0;
    // The call-back call has no handle of the asker's yet: the set takes it.
    int id = 0;
    std::optional<ModelCall> c = group == 0 ? std::nullopt : unpark_to(group, slot, port, 0, out, &id);
    if (!c) return refuse(kSlotEmpty), true;
    call_back(config, port, c->b, c->bkey, c->bhandle, c->outside, options_.far_end_delay, id, out);
    return true;
  }

  // The group (two digits as a number), the number's length and the number,
  // then the call mode; a number names the ringing set, else the group.
  const int by_group = q.size() > 8 ? q[8] : 0;
  const std::size_t n = q.size() > 9 ? std::min<std::size_t>(q[9], q.size() - 10) : 0;
  const std::string number(q.begin() + 10, q.begin() + 10 + static_cast<std::ptrdiff_t>(n));
  const int at = number.empty() ? -1 : config.find_extension(number);
  auto it = calls_.begin();
  for (; it != calls_.end(); ++it) {
    const ModelCall& c = it->second;
    if (c.state != ModelCall::State::Ringing || c.b == port || c.a == port || c.outside) continue;
    if (!number.empty() ? at >= 0 && c.b == port_name(config.extension_port(static_cast<std::size_t>(at)))
                        : by_group > 0 && park_group_of(config, c.b) == by_group)
      break;
  }
  if (it == calls_.end()) return refuse(kNothingRings), true;
  ModelCall& c = it->second;
  // The ringing set knows the call by the party it was offered from.
  out.push_back(TimedEvent{{}, stop_offer(c.b, c.bkey, "", c.callee_knows(), '1')});
  replaced(it->first, c.b, port);
  c.offered_from.clear();
  c.heard.clear();  // the caller hears the connect with the one who took it
  c.b = port;
  c.bkey = 0;
  c.bhandle = 0;
  c.state = ModelCall::State::Connected;
  call_back(config, port, c.a, c.akey, c.ahandle, false, options_.far_end_delay, it->first, out);
  return true;
}

}  // namespace pbx
