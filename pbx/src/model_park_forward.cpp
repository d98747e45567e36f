// Park, pickup and unpark in the stand-in's call model. A park puts the
// parker's call in a slot of the parker's park group (the one asked, or the
// first free one, whose number the answer carries), tells the group with
// "3C" and releases the parker; an unpark by an extension of the group
// connects the parked party with it and frees the slot, naming the
// retriever; a pickup takes a call ringing at a number, or at any extension
// of a group, and connects it with the one who picked it up. A forwarding
// request applies its mode bytes to the port's eight slots and the PBX
// reports the result in its two parts.
#include "pbx/answers.h"
#include "pbx/call_events.h"
#include "pbx/call_model.h"
#include "pbx/device_events.h"
#include "pbx/ports.h"

namespace pbx {
namespace {

enum : std::uint8_t { kFR = 8, kPR = 11, kPK = 12, kUP = 23 };
// Error codes of the refusals as the provider reads them.
enum : std::uint8_t { kParkNoSlot = 1, kParkNoCall = 2, kPickupNothingRings = 3, kUnparkEmpty = 1 };
constexpr int kSlots = 64;

// A length byte and that many bytes: text, or a little-endian number.
Bytes field_at(const Bytes& q, std::size_t at, std::size_t* next) {
  if (at >= q.size()) {
    *next = at;
    return {};
  }
  std::size_t end = std::min(q.size(), at + 1 + q[at]);
  *next = end;
  return Bytes(q.begin() + static_cast<std::ptrdiff_t>(at + 1), q.begin() + static_cast<std::ptrdiff_t>(end));
}

long number_of_field(const Bytes& f) {
  if (f.empty() || f.size() > 4) return -1;
  long v = 0;
  for (std::size_t i = f.size(); i-- > 0;) v = (v << 8) | f[i];
  return v;
}

std::string extension_of_number(const Config& c, const std::string& number) {
  for (std::size_t i = 0; i < c.extensions.size(); i++)
    if (!number.empty() && c.extensions[i].number == number) return port_name(c.extension_port(i));
  return "";
}

// Both parties of c connected, the connect of each naming the provider's
// call of its request where known (as the model's answer does). A port
// takes an answer for the call offered to it, so only a trunk whose call
// from outside rang hears one: its connect alone, naming a party it never
// offered the call to, finds none of its calls. The port that took the
// call, a caller hearing ringback and a parked party were offered nothing:
// an answer there would connect another call ringing at the port.
void join(const Config& config, const ModelCall& c, const std::string& taker, std::vector<TimedEvent>& out) {
  auto party = [&](const std::string& port, int key, const std::string& other, std::uint32_t handle) {
    if (port != taker && port == c.a && c.from_outside) out.push_back(TimedEvent{{}, answer(port, key, "", other)});
    ConnectParts p;
    p.port = port;
    p.other = other;
    p.key = key;
    if (handle != 0) put_u32(p.handle, handle);
    for (Bytes& f : connect_at(config, p)) out.push_back(TimedEvent{{}, std::move(f)});
  };
  party(c.a, c.akey, c.b, c.ahandle);
  if (!c.outside) party(c.b, c.bkey, c.a, c.bhandle);
}

// The slots (0-7: unconditional, busy, no answer, busy or no answer, inside
// then outside) a mode byte sets, chosen so the provider reads the mode
// back as it was asked. The low bits name what forwards (2 busy, 4 no
// answer, 8 busy or no answer, 14 always), 16 inside only, 32 outside only.
std::vector<int> slots_of_mode(std::uint8_t m) {
  const int what = m & 0x0E, scope = m & 0x30;
  auto both = [&](int in, int out) {
    if (scope == 16) return std::vector<int>{in};
    if (scope == 32) return std::vector<int>{out};
    return std::vector<int>{in, out};
  };
  switch (what) {
    case 14: return both(0, 4);
    case 2: return both(1, 5);
    case 4: return both(2, 6);
    case 8:
      if (scope == 16) return {1, 2};
      if (scope == 32) return {5, 6};
      return {3, 7};
    default: return {};
  }
}

// The slots a cancel byte may free: its scope is not carried, so every
// slot of what it names (busy or no answer: every busy and no-answer slot).
std::vector<int> slots_of_cancel(std::uint8_t m) {
  if ((m & 0x01) != 0) {  // an entry without a destination
    switch (m & 0x7F) {
      case 1: return {0, 4};
      case 17: return {1, 5};
      case 33: return {2, 6};
      case 65: return {3, 7};
      default: return {};
    }
  }
  switch (m & 0x0E) {
    case 14: return {0, 4};
    case 2: return {1, 5};
    case 4: return {2, 6};
    case 8: return {1, 2, 3, 5, 6, 7};
    default: return {};
  }
}

}  // namespace

int park_group_of(const Config& c, const std::string& port) {
  auto p = parse_port(port);
  if (!p || port_kind(*p) != PortKind::Extension) return 0;
  std::size_t i = (*p & 0xFFF) - 1u;
  return i < c.extensions.size() ? c.extensions[i].park_group : 0;
}

ForwardReport CallModel::forwarding_of(const std::string& port) const {
  auto it = forwards_.find(port);
  return it == forwards_.end() ? ForwardReport{} : it->second;
}

std::vector<Bytes> CallModel::change_forwarding(const std::string& port, int slot, const std::string& dest) {
  ForwardReport& f = forwards_[port];
  if (slot == 0) f.dnd = !dest.empty();
  else if (slot >= 1 && slot <= 8) f.slots[static_cast<std::size_t>(slot - 1)] = dest;
  return forwarding(port, f);
}

bool CallModel::on_park_request(const Config& config, const Bytes& q, std::vector<TimedEvent>& out) {
  const std::uint8_t func = q[1];
  if (func != kPR && func != kPK && func != kUP && func != kFR) return false;
  const std::string port = port_name(get_u16(q, 2));
  if (func == kFR) {
    // Entries: count, their length, then mode, destination length and
    // destination each; after them the ring count when its flag is 1.
    ForwardReport f = forwarding_of(port);
    const std::size_t n = q.size() > 8 ? q[8] : 0;
    std::size_t at = 10;
    for (std::size_t i = 0; i < n && at + 1 < q.size(); i++) {
      const std::uint8_t m = q[at];
      std::size_t next = 0;
      Bytes d = field_at(q, at + 1, &next);
      at = next;
      const std::string dest(d.begin(), d.end());
      if (m & 0x80) {
        for (int s : slots_of_cancel(m))
          if (dest.empty() || f.slots[static_cast<std::size_t>(s)] == dest) f.slots[static_cast<std::size_t>(s)].clear();
      } else if (!dest.empty()) {
        for (int s : slots_of_mode(m)) f.slots[static_cast<std::size_t>(s)] = dest;
      }
    }
    if (at + 1 < q.size() && q[at] == 1) f.rings = q[at + 1];
    forwards_[port] = f;
    for (Bytes& p : forwarding(port, f)) out.push_back(TimedEvent{{}, std::move(p)});
    return true;
  }
  const std::uint32_t handle = get_u32(q, 4);
  const int group = park_group_of(config, port);
  auto taken = [&](int slot) {
    if (parked_.count({group, slot})) return true;
    for (const ParkSlot& p : config.parks)
      if (p.group == group && p.slot == slot && p.state == 1) return true;
    return false;
  };
  auto refuse = [&](std::uint8_t error) { answer_ = result_payload(q, 1, error); };

  if (func == kPR) {
    std::size_t next = 0;
    Bytes f = field_at(q, 8, &next);
    // The call the request names by its handle, else the one the port talks
    // on, else one it holds: with a call held and another talking, the first
    // call of the port was not always the one parked.
    auto first = [&](auto pred) {
      auto i = calls_.begin();
      while (i != calls_.end() && !((i->second.a == port || i->second.b == port) && pred(i->second))) ++i;
      return i;
    };
    // A call its far party holds aside is not the port's to park: its
    // holder alone takes it back.
    auto parkable = [&](const ModelCall& c) {
      return c.state == ModelCall::State::Connected ||
             (c.state == ModelCall::State::Held && (c.held_by.empty() || c.holds(port)));
    };
    auto it = first([&](const ModelCall& c) {
      return handle != 0 && parkable(c) && (c.a == port ? c.ahandle : c.bhandle) == handle;
    });
    if (it == calls_.end()) it = first([](const ModelCall& c) { return c.state == ModelCall::State::Connected; });
    if (it == calls_.end()) it = first(parkable);
    if (it == calls_.end() || group == 0) return refuse(kParkNoCall), true;
    int slot = 0;
    if (f.empty()) {
      for (int s = 1; s <= kSlots && slot == 0; s++)
        if (!taken(s)) slot = s;
      if (slot == 0) return refuse(kParkNoSlot), true;
      // Non-directed: the slot the PBX chose follows the result.
      Bytes a = result_payload(q, 0, 0);
      a.back() = 1;
      a.push_back(static_cast<std::uint8_t>(slot));
      answer_ = a;
    } else {
      long s = number_of_field(f);
      if (s < 1 || s > kSlots || taken(static_cast<int>(s))) return refuse(kParkNoSlot), true;
      slot = static_cast<int>(s);
    }
    ModelCall c = it->second;
    const int id = it->first;
    calls_.erase(it);
    const bool by_a = c.a == port;
    Parked p{c, by_a ? c.b : c.a, port, id};
    parked_[{group, slot}] = p;
    // The slot's call is copied from the parker's call: the state first, the
    // parker's release after it.
    out.push_back(TimedEvent{{}, park_state(static_cast<std::uint8_t>(group), static_cast<std::uint8_t>(slot), 1, p.parked,
                                            port, "")});
    hold_parked(p.parked, out);
    // A call the parker was told it holds leaves its set as a held call.
    out.push_back(TimedEvent{{}, released_at(c, port)});
    return true;
  }

  // The call taken would be a second active call at an engaged port.
  if ((func == kUP || func == kPK) && engaged_port(port)) return refuse(0), true;
  if (func == kUP) {
    const int slot = q.size() > 8 ? q[8] : 0;
    std::optional<ModelCall> c = group == 0 ? std::nullopt : unpark_to(group, slot, port, handle, out);
    if (!c) return refuse(kUnparkEmpty), true;
    join(config, *c, port, out);
    return true;
  }

  // Pickup: by the destination's number, else by a park group.
  std::size_t next = 0;
  Bytes dest = field_at(q, 8, &next);
  long by_group = number_of_field(field_at(q, next, &next));
  std::string at = extension_of_number(config, std::string(dest.begin(), dest.end()));
  auto it = calls_.begin();
  for (; it != calls_.end(); ++it) {
    const ModelCall& c = it->second;
    // Nor a call rings for its own caller: that port is in it already.
    if (c.state != ModelCall::State::Ringing || c.b == port || c.a == port) continue;
    if (!dest.empty() ? c.b == at : (by_group > 0 && park_group_of(config, c.b) == by_group)) break;
  }
  if (it == calls_.end()) return refuse(kPickupNothingRings), true;
  ModelCall& c = it->second;
  // The ringing set knows the call by the party it was offered from.
  out.push_back(TimedEvent{{}, stop_offer(c.b, c.bkey, "", c.callee_knows(), '1')});
  replaced(it->first, c.b, port);
  c.offered_from.clear();
  c.heard.clear();  // the caller hears the connect with the one who took it
  c.b = port;
  c.bkey = 0;
  c.bhandle = handle;
  c.state = ModelCall::State::Connected;
  join(config, c, port, out);
  return true;
}

}  // namespace pbx
