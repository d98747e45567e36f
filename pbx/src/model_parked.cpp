// A parked party in the stand-in's call model. While its call waits in a
// slot the PBX holds it, and tells the party's port as it tells a port whose
// far end put the call on hold; a party that hangs up while parked leaves
// the slot free without a retriever, and its own call ends.
#include "pbx/call_events.h"
#include "pbx/call_model.h"
#include "pbx/device_events.h"
#include "pbx/feature_events.h"
#include "pbx/outgoing_events.h"
#include "pbx/ports.h"

namespace pbx {
namespace {

int key_of(const ModelCall& c, const std::string& port) { return c.a == port ? c.akey : c.bkey; }
std::uint32_t handle_of(const ModelCall& c, const std::string& port) { return c.a == port ? c.ahandle : c.bhandle; }

}  // namespace

void CallModel::hold_parked(const std::string& parked, std::vector<TimedEvent>& out) const {
  for (const auto& [slot, p] : parked_) {
    if (p.parked != parked) continue;
    // The model raises nothing on the trunk of an outside call.
    if (p.call.outside && p.call.b == parked) return;
    out.push_back(TimedEvent{{}, far_held(parked, key_of(p.call, parked), p.parker)});
    return;
  }
}

std::vector<Bytes> CallModel::parked_release(const std::pair<int, int>& slot, const Parked& p, const std::string& port) {
  if (port != p.parked) return {};
  // A party that held the call before it was parked shows it held: only the
  // release of a held call takes it away there.
  const int key = key_of(p.call, port);
  return {park_state(static_cast<std::uint8_t>(slot.first), static_cast<std::uint8_t>(slot.second), 0, "", "", ""),
          p.call.holds(port) ? held_released(port, key, "", p.parker) : disconnect(port, key, "", p.parker)};
}

bool CallModel::release_parked(const std::string& port, std::uint32_t handle, std::vector<TimedEvent>& out) {
  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    const Parked& p = it->second;
    if (p.parked != port || (handle != 0 && handle_of(p.call, port) != handle)) continue;
    for (Bytes& b : parked_release(it->first, p, port)) out.push_back(TimedEvent{{}, std::move(b)});
    parked_.erase(it);
    return true;
  }
  return false;
}

std::optional<ModelCall> CallModel::unpark_to(int group, int slot, const std::string& port, std::uint32_t handle,
                                              std::vector<TimedEvent>& out, int* made) {
  auto it = parked_.find({group, slot});
  // The parked party itself finds no call there to take: it is in it.
  if (it == parked_.end() || it->second.parked == port) return std::nullopt;
  Parked p = it->second;
  parked_.erase(it);
  const bool by_a = p.call.a == p.parked;
  ModelCall c;
  c.a = port;
  c.ahandle = handle;
  c.b = p.parked;
  c.bkey = by_a ? p.call.akey : p.call.bkey;
  c.bhandle = by_a ? p.call.ahandle : p.call.bhandle;
  c.outside = port_kind(*parse_port(p.parked)) == PortKind::Trunk;
  c.state = ModelCall::State::Connected;
  if (made != nullptr) *made = next_id_;
  calls_[next_id_] = c;
  // The retriever takes the parker's place in the call.
  moved(p.id, next_id_++, p.parker, port);
  out.push_back(TimedEvent{{}, park_state(static_cast<std::uint8_t>(group), static_cast<std::uint8_t>(slot), 0, "", "",
                                          port)});
  // A trunk told it was held while it waited (a call from outside) talks
  // again, now with the retriever: its port hears so, and with it the keys
  // that show the trunk. The trunk of a call made outside was told nothing.
  if (c.outside && !(p.call.outside && p.call.b == p.parked)) {
    ConnectParts talk;
    talk.port = c.b;
    talk.other = c.a;
    talk.key = c.bkey;
    if (c.bhandle != 0) put_u32(talk.handle, c.bhandle);
    for (Bytes& f : connect(talk)) out.push_back(TimedEvent{{}, std::move(f)});
  }
  return c;
}

}  // namespace pbx
