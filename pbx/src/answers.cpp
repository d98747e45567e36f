/*
 * Turns one request payload into the payloads that answer it, reading a Config as the state of the
 * PBX. default_answers picks a builder by the upper-case kind letter, and the answers carry the
 * same letter in lower case. Most builders take either one port or an all-ports value; the latter
 * starts a sweep that yields one or more answers for each port that qualifies. Requests that are
 * too short, of an unknown kind or for a port the model lacks mostly give an empty list, which
 * means no answer. The Config is only read, while a log-in writes the Session that a later "D"
 * kind 15 query reads.
 */
#include "pbx/answers.h"

#include <algorithm>
#include <string>

namespace pbx {

namespace {

// Undoubled frame content (length field and payload) that the provider's
// driver takes at most; a block answer never grows past it.
constexpr std::size_t kMaxPayload = 510;

Bytes head(char kind, std::uint8_t code) { return Bytes{static_cast<std::uint8_t>(kind), code}; }

// The port lands in bytes 2 and 3, the same place where the port queries carry it, so query and
// answer line up.
Bytes head_port(char kind, std::uint8_t code, std::uint16_t port) {
  Bytes b = head(kind, code);
  put_u16(b, port);
  return b;
}

// ---- system data "D" ------------------------------------------------------

Bytes system_data_kind0(const Config& c) {
  Bytes b = head('d', 0);
  put_u16(b, static_cast<std::uint16_t>(c.extensions.size()));
  b.push_back(c.system.number_mode);
  // Four version bytes go out whatever the length of the text, since the destination byte must
  // stay at its offset: "1.2" is filled up with a 0, and "12.34" is cut to "12.3".
  for (std::size_t i = 0; i < 4; ++i) b.push_back(i < c.system.version.size() ? static_cast<std::uint8_t>(c.system.version[i]) : 0);
  b.push_back(c.system.destination);
  return b;
}

Bytes two_values(std::uint8_t kind, std::uint16_t a, std::uint16_t v) {
  Bytes b = head('d', kind);
  put_u16(b, a);
  put_u16(b, v);
  return b;
}

// One layout of 14 bytes serves every port kind: the 4-byte head and ten single bytes. Values that
// a kind does not have are passed as 0 by attribute_of, so the offsets never move.
Bytes attribute(std::uint16_t port, bool mounted, char kind, std::uint8_t parties, std::uint8_t transfer, std::uint8_t rings,
                bool oos, std::uint8_t park, std::uint8_t tel, std::uint8_t kit, std::uint8_t line_keys) {
  Bytes b = head_port('d', 12, port);
  b.push_back(mounted ? 1 : 0);
  b.push_back(static_cast<std::uint8_t>(kind));
  b.push_back(parties);
  b.push_back(transfer);
  b.push_back(rings);
  b.push_back(oos ? 1 : 0);
  b.push_back(park);
  b.push_back(tel);
  b.push_back(kit);
  b.push_back(line_keys);
  return b;
}

// The attributes of one port, or nothing when the model has no such port.
bool attribute_of(const Config& c, std::uint16_t port, Bytes& out) {
  // Port numbers count from 1 and the lists from 0. Number 0 has to go here, because n - 1 below
  // would wrap around to a huge index.
  unsigned n = port_number(port);
  if (n == 0) return false;
  switch (port_kind(port)) {
    case PortKind::Extension:
      if (n <= c.extensions.size()) {
        const Extension& x = c.extensions[n - 1];
        out = attribute(port, x.mounted, x.kind, 0, x.transfer_id, x.rings, x.out_of_service, x.park_group, x.tel_type, x.kit,
                        x.line_key_count);
        return true;
      }
      // Virtual extensions are numbered on from the real ones. With 10 extensions, port 12 gives
      // 12 - 10 = 2 and so virtual_extensions[1]. The subtraction can't wrap, as n is above the
      // extension count once the test before has failed.
      if (n - c.extensions.size() <= c.virtual_extensions.size()) {
        out = attribute(port, c.virtual_extensions[n - c.extensions.size() - 1].mounted, 'D', 0, 0, 0, false, 0, 0, 0, 0);
        return true;
      }
      return false;
    case PortKind::Trunk:
      if (n > c.trunks.size()) return false;
      out = attribute(port, c.trunks[n - 1].mounted, c.trunks[n - 1].kind, 0, 0, 0, c.trunks[n - 1].out_of_service, 0, 0, 0, 0);
      return true;
    case PortKind::VoiceMail:
      if (n > c.voice_mail.size()) return false;
      out = attribute(port, c.voice_mail[n - 1].mounted, 0, c.voice_mail[n - 1].parties, 0, 0, false, 0, 0, 0, 0);
      return true;
    case PortKind::Conference:
      if (n > c.conference.size()) return false;
      out = attribute(port, c.conference[n - 1].mounted, 0, c.conference[n - 1].parties, 0, 0, false, 0, 0, 0, 0);
      return true;
    case PortKind::TrunkGroup:
      if (n > c.trunk_groups.size()) return false;
      out = attribute(port, c.trunk_groups[n - 1].mounted, 0, 0, 0, 0, false, 0, 0, 0, 0);
      return true;
    case PortKind::CapKey:
      if (n > c.cap_keys.size()) return false;
      // A CAP key port has no mounted flag in the model, so each one within the list is reported
      // as mounted.
      out = attribute(port, true, 0, 0, 0, 0, false, 0, 0, 0, 0);
      return true;
    default: return false;
  }
}

// Every port of a kind, in port order (extensions then virtual extensions for "E").
std::vector<std::uint16_t> all_ports(const Config& c, PortKind kind) {
  // Stays 0 for kinds that have no list in the model, so a sweep over such a kind gives no
  // answers.
  std::size_t n = 0;
  switch (kind) {
    case PortKind::Extension: n = c.extensions.size() + c.virtual_extensions.size(); break;
    case PortKind::Trunk: n = c.trunks.size(); break;
    case PortKind::TrunkGroup: n = c.trunk_groups.size(); break;
    case PortKind::VoiceMail: n = c.voice_mail.size(); break;
    case PortKind::Conference: n = c.conference.size(); break;
    case PortKind::CapKey: n = c.cap_keys.size(); break;
    default: break;
  }
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 1; i <= n; ++i) ports.push_back(make_port(kind, static_cast<unsigned>(i)));
  return ports;
}

// Null for another port kind, for number 0 and for the numbers of virtual extensions. The pointer
// leads into c.extensions, so it is good only as long as that list is unchanged.
const Extension* extension_at(const Config& c, std::uint16_t port) {
  unsigned n = port_number(port);
  if (port_kind(port) != PortKind::Extension || n == 0 || n > c.extensions.size()) return nullptr;
  return &c.extensions[n - 1];
}

const VirtualExtension* virtual_at(const Config& c, std::uint16_t port) {
  unsigned n = port_number(port);
  // The lower bound is tested first: it throws out number 0 and all real extensions, and keeps the
  // unsigned subtraction behind it from wrapping.
  if (port_kind(port) != PortKind::Extension || n <= c.extensions.size() || n - c.extensions.size() > c.virtual_extensions.size())
    return nullptr;
  return &c.virtual_extensions[n - c.extensions.size() - 1];
}

// Stricter than mounted alone. The sweeps for key tables, addresses and terminal data use this
// test for real extensions, while those for forwarding, status and key functions ask only for
// mounted. A query for a single port applies neither.
bool in_service(const Extension& x) { return x.mounted && !x.out_of_service; }

// Key table of one extension: one answer per programmed key, the last marked.
void key_answers(const Config& c, std::uint16_t port, std::vector<Bytes>& out) {
  const Extension* x = extension_at(c, port);
  if (!x) return;
  // Sorted as a copy, because the Config is const here and keeps its own order. The stable sort
  // leaves two entries for the same key in the order they were configured.
  std::vector<KeyDef> keys = x->keys;
  std::stable_sort(keys.begin(), keys.end(), [](const KeyDef& a, const KeyDef& b) { return a.key < b.key; });
  // An extension without keys still gets one answer, with key 0xFF, no port and the last mark set.
  // Without it, whoever waits for the mark would never see the table end.
  if (keys.empty()) {
    Bytes b = head_port('d', 13, port);
    b.push_back(0xFF);
    put_u16(b, kNoPort);
    b.insert(b.end(), {0, 0, 0, 1});
    out.push_back(b);
    return;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Bytes b = head_port('d', 13, port);
    b.push_back(keys[i].key);
    put_u16(b, keys[i].port);
    b.push_back(0);
    b.push_back(keys[i].access);
    b.push_back(keys[i].ring_mode);
    b.push_back(i + 1 == keys.size() ? 1 : 0);
    out.push_back(b);
  }
}

// Trunks of one trunk group, the last marked.
void group_answers(const Config& c, std::uint16_t port, std::vector<Bytes>& out) {
  unsigned g = port_number(port);
  if (port_kind(port) != PortKind::TrunkGroup || g == 0 || g > c.trunk_groups.size()) return;
  std::vector<std::uint16_t> members;
  for (std::size_t i = 0; i < c.trunks.size(); ++i)
    if (c.trunks[i].group == g) members.push_back(make_port(PortKind::Trunk, static_cast<unsigned>(i + 1)));
  // An empty group is answered by a single entry with kNoPort, so that the loop below still sends
  // one answer with the last mark.
  if (members.empty()) members.push_back(kNoPort);
  for (std::size_t i = 0; i < members.size(); ++i) {
    Bytes b = head_port('d', 14, port);
    put_u16(b, members[i]);
    b.push_back(i + 1 == members.size() ? 1 : 0);
    out.push_back(b);
  }
}

void system_data(const Config& c, const Bytes& q, Session& s, std::vector<Bytes>& out) {
  if (q.size() < 2) return;
  std::uint8_t kind = q[1];
  // Kinds without a port may come as two bytes, so a missing port is no error at this point. The
  // kinds that do need it, 12 to 14, test the length again themselves.
  std::uint16_t port = q.size() >= 4 ? get_u16(q, 2) : kNoPort;
  const SystemData& sys = c.system;
  switch (kind) {
    case 0: out.push_back(system_data_kind0(c)); return;
    case 1: out.push_back(system_value_payload(1, static_cast<std::uint16_t>(c.trunks.size()))); return;
    case 2: out.push_back(system_value_payload(2, static_cast<std::uint16_t>(c.voice_mail.size()))); return;
    case 3: out.push_back(system_value_payload(3, static_cast<std::uint16_t>(c.conference.size()))); return;
    case 4: out.push_back(system_value_payload(4, static_cast<std::uint16_t>(c.trunk_groups.size()))); return;
    case 5: out.push_back(system_value_payload(5, static_cast<std::uint16_t>(c.virtual_extensions.size()))); return;
    case 6: out.push_back(system_value_payload(6, sys.value6)); return;
    case 7: out.push_back(system_value_payload(7, sys.value7)); return;
    case 8: out.push_back(system_value_payload(8, sys.keepalive_seconds)); return;
    case 9: out.push_back(two_values(9, sys.dtmf_min, sys.dtmf_max)); return;
    case 10: {
      Bytes b = head('d', 10);
      b.push_back(sys.message_waiting_max);
      out.push_back(b);
      return;
    }
    case 11: out.push_back(two_values(11, sys.value11a, sys.value11b)); return;
    case 12: {
      if (q.size() < 4) return;
      if (is_all_ports(port)) {
        // This sweep leaves out nothing: unmounted ports are answered too, with their mounted byte
        // at 0. For "E" it runs through the real extensions and then the virtual ones.
        for (std::uint16_t p : all_ports(c, port_kind(port))) {
          Bytes b;
          if (attribute_of(c, p, b)) out.push_back(b);
        }
      } else {
        Bytes b;
        if (attribute_of(c, port, b)) out.push_back(b);
      }
      return;
    }
    case 13:
      if (q.size() < 4 || port_kind(port) != PortKind::Extension) return;
      if (is_all_ports(port)) {
        // Each extension's table ends with its own last mark, so a sweep over three extensions in
        // service carries three marks, not one at the very end.
        for (std::size_t i = 0; i < c.extensions.size(); ++i)
          if (in_service(c.extensions[i])) key_answers(c, c.extension_port(i), out);
      } else {
        key_answers(c, port, out);
      }
      return;
    case 14:
      if (q.size() < 4 || port_kind(port) != PortKind::TrunkGroup) return;
      if (is_all_ports(port)) {
        for (std::size_t i = 0; i < c.trunk_groups.size(); ++i)
          if (c.trunk_groups[i].mounted) group_answers(c, make_port(PortKind::TrunkGroup, static_cast<unsigned>(i + 1)), out);
      } else {
        group_answers(c, port, out);
      }
      return;
    case 15: {
      // The answer is the number of the extension this session logged in as, counted from 1: index
      // 4 is sent as 5. A session without a log-in is answered as if it were the first extension.
      int idx = s.login_extension >= 0 ? s.login_extension : 0;
      out.push_back(system_value_payload(15, static_cast<std::uint16_t>(idx + 1)));
      return;
    }
    case 16: out.push_back(system_value_payload(16, static_cast<std::uint16_t>(c.cap_keys.size()))); return;
    default: return;
  }
}

// ---- addresses "A" and transfer settings "F" --------------------------------

Bytes address(std::uint16_t port, const std::string& number, const std::string& name) {
  Bytes b = head_port('a', 0, port);
  put_text(b, number);
  put_text(b, name);
  return b;
}

// Fills out and returns true only for extensions, virtual extensions, trunks and trunk groups.
// Other kinds have no address here, and the caller then sends nothing. Since out is replaced as a
// whole, a sweep can use one buffer again for every port.
bool address_of(const Config& c, std::uint16_t port, Bytes& out) {
  if (const Extension* x = extension_at(c, port)) {
    out = address(port, x->number, x->name);
    return true;
  }
  if (const VirtualExtension* v = virtual_at(c, port)) {
    out = address(port, v->number, v->name);
    return true;
  }
  unsigned n = port_number(port);
  if (port_kind(port) == PortKind::Trunk && n >= 1 && n <= c.trunks.size()) {
    out = address(port, c.trunks[n - 1].number, c.trunks[n - 1].name);
    return true;
  }
  if (port_kind(port) == PortKind::TrunkGroup && n >= 1 && n <= c.trunk_groups.size()) {
    out = address(port, c.trunk_groups[n - 1].number, c.trunk_groups[n - 1].name);
    return true;
  }
  return false;
}

void addresses(const Config& c, const Bytes& q, std::vector<Bytes>& out) {
  if (q.size() < 4) return;
  std::uint16_t port = get_u16(q, 2);
  Bytes b;
  // A port asked for by itself is answered even when it is unmounted or out of service; only the
  // sweep below filters.
  if (!is_all_ports(port)) {
    if (address_of(c, port, b)) out.push_back(b);
    return;
  }
  // A sweep answers the ports the provider waits for: the ones in service.
  switch (port_kind(port)) {
    case PortKind::Extension:
      for (std::size_t i = 0; i < c.extensions.size(); ++i)
        if (in_service(c.extensions[i]) && address_of(c, c.extension_port(i), b)) out.push_back(b);
      for (std::size_t i = 0; i < c.virtual_extensions.size(); ++i)
        if (c.virtual_extensions[i].mounted && address_of(c, c.virtual_port(i), b)) out.push_back(b);
      return;
    case PortKind::Trunk:
      for (std::size_t i = 0; i < c.trunks.size(); ++i)
        if (c.trunks[i].mounted && !c.trunks[i].out_of_service &&
            address_of(c, make_port(PortKind::Trunk, static_cast<unsigned>(i + 1)), b))
          out.push_back(b);
      return;
    case PortKind::TrunkGroup:
      for (std::size_t i = 0; i < c.trunk_groups.size(); ++i)
        if (c.trunk_groups[i].mounted && address_of(c, make_port(PortKind::TrunkGroup, static_cast<unsigned>(i + 1)), b))
          out.push_back(b);
      return;
    default: return;
  }
}

Bytes transfer(std::uint16_t port, const Forwarding& f) {
  Bytes b = head_port('f', 0, port);
  b.push_back(f.flag);
  for (const std::string& d : f.destinations) put_text(b, d);
  return b;
}

void transfers(const Config& c, const Bytes& q, std::vector<Bytes>& out) {
  if (q.size() < 4) return;
  std::uint16_t port = get_u16(q, 2);
  if (!is_all_ports(port)) {
    // Extensions answer with their configured forwarding. A trunk has none in the model, so it
    // gets a default Forwarding rather than silence.
    if (const Extension* x = extension_at(c, port)) out.push_back(transfer(port, x->forwarding));
    else if (const VirtualExtension* v = virtual_at(c, port)) out.push_back(transfer(port, v->forwarding));
    else if (port_kind(port) == PortKind::Trunk && port_number(port) <= c.trunks.size()) out.push_back(transfer(port, Forwarding{}));
    return;
  }
  if (port_kind(port) != PortKind::Extension) return;
  // Mounted is enough here: an extension that is out of service still reports its forwarding,
  // though the address sweep leaves it out.
  for (std::size_t i = 0; i < c.extensions.size(); ++i)
    if (c.extensions[i].mounted) out.push_back(transfer(c.extension_port(i), c.extensions[i].forwarding));
  for (std::size_t i = 0; i < c.virtual_extensions.size(); ++i)
    if (c.virtual_extensions[i].mounted) out.push_back(transfer(c.virtual_port(i), c.virtual_extensions[i].forwarding));
}

// ---- status "S" --------------------------------------------------------------

Bytes short_status(std::uint16_t port, const PortStatus& s) {
  Bytes b = head_port('s', 1, port);
  b.push_back(s.status);
  b.push_back(s.sub_kind);
  put_u16(b, s.port_a);
  put_u16(b, s.port_b);
  return b;
}

// The fields have no tags, so their order is the format and a field moved here shifts all that
// follow. Only the two member lists at the end vary in length, each led by its count.
Bytes long_status(std::uint16_t port, const ExtensionStatus& s) {
  Bytes b = head_port('s', 0, port);
  b.push_back(s.agent);
  b.push_back(s.agent2);
  b.push_back(s.message_waiting);
  b.push_back(s.status);
  b.push_back(s.active_key);
  put_u16(b, s.active_port);
  b.push_back(s.wait_key);
  put_u16(b, s.wait_port);
  b.push_back(s.held_key);
  put_u16(b, s.held_port);
  b.push_back(s.conf_hold_key);
  put_u16(b, s.conf_hold_port);
  b.push_back(s.call_hold_kind);
  put_u16(b, s.call_hold_port);
  b.push_back(s.answer_hold_kind);
  put_u16(b, s.answer_hold_port);
  b.push_back(s.last_hold_key);
  // The count travels in one byte. The same clipped value bounds the loop, so count and entries
  // agree even with more than 255 members; the rest is left out.
  std::size_t c1 = std::min<std::size_t>(s.members.size(), 255);
  b.push_back(static_cast<std::uint8_t>(c1));
  for (std::size_t i = 0; i < c1; ++i) put_u16(b, s.members[i]);
  std::size_t c2 = std::min<std::size_t>(s.members2.size(), 255);
  b.push_back(static_cast<std::uint8_t>(c2));
  for (std::size_t i = 0; i < c2; ++i) {
    b.push_back(s.members2[i].first);
    put_u16(b, s.members2[i].second);
  }
  return b;
}

// Status of one port; `long_form` asks the extension form of an extension.
bool status_of(const Config& c, std::uint16_t port, bool long_form, Bytes& out) {
  unsigned n = port_number(port);
  if (n == 0) return false;
  if (const Extension* x = extension_at(c, port)) {
    // Real extensions alone have the long form. Their short form is drawn from the same status
    // record, with the active port as first port and the other fields at their defaults, so both
    // forms agree.
    if (long_form) {
      out = long_status(port, x->status);
    } else {
      PortStatus s;
      s.status = x->status.status;
      s.port_a = x->status.active_port;
      out = short_status(port, s);
    }
    return true;
  }
  if (const VirtualExtension* v = virtual_at(c, port)) {
    // Virtual extensions, like the port kinds below, answer in the short form (sub-code 1) even
    // when the long one was asked for.
    out = short_status(port, v->status);
    return true;
  }
  const PortStatus* s = nullptr;
  switch (port_kind(port)) {
    case PortKind::Trunk: s = n <= c.trunks.size() ? &c.trunks[n - 1].status : nullptr; break;
    case PortKind::TrunkGroup: s = n <= c.trunk_groups.size() ? &c.trunk_groups[n - 1].status : nullptr; break;
    case PortKind::VoiceMail: s = n <= c.voice_mail.size() ? &c.voice_mail[n - 1].status : nullptr; break;
    case PortKind::Conference: s = n <= c.conference.size() ? &c.conference[n - 1].status : nullptr; break;
    case PortKind::CapKey: s = n <= c.cap_keys.size() ? &c.cap_keys[n - 1] : nullptr; break;
    default: break;
  }
  if (!s) return false;
  out = short_status(port, *s);
  return true;
}

// Expects a port number of 1 or more, as all_ports delivers: the branches below test only the
// upper end before they index with n - 1.
bool mounted(const Config& c, std::uint16_t port) {
  unsigned n = port_number(port);
  if (const Extension* x = extension_at(c, port)) return x->mounted;
  if (const VirtualExtension* v = virtual_at(c, port)) return v->mounted;
  switch (port_kind(port)) {
    case PortKind::Trunk: return n <= c.trunks.size() && c.trunks[n - 1].mounted;
    case PortKind::TrunkGroup: return n <= c.trunk_groups.size() && c.trunk_groups[n - 1].mounted;
    case PortKind::VoiceMail: return n <= c.voice_mail.size() && c.voice_mail[n - 1].mounted;
    case PortKind::Conference: return n <= c.conference.size() && c.conference[n - 1].mounted;
    case PortKind::CapKey: return n <= c.cap_keys.size();  // CAP key ports are always asked
    default: return false;
  }
}

// Park status of one group, in blocks numbered from 1.
void park_answers(const Config& c, std::uint8_t group, std::vector<Bytes>& out) {
  std::vector<ParkSlot> slots;
  for (const ParkSlot& p : c.parks)
    if (p.group == group) slots.push_back(p);
  std::stable_sort(slots.begin(), slots.end(), [](const ParkSlot& a, const ParkSlot& b) { return a.slot < b.slot; });
  // At least 1, so that the division below is never by zero. The upper limit comes from 6 head
  // bytes and 6 bytes per slot: (510 - 6) / 6 = 84 slots in a block.
  std::size_t per_block = std::clamp<std::size_t>(c.records_per_block, 1, (kMaxPayload - 6) / 6);
  // Rounds up: 45 slots at 20 per block give (45 + 19) / 20 = 3 blocks, the last with 5 slots. A
  // group without parked calls still gets one block, with a count of 0.
  std::size_t blocks = slots.empty() ? 1 : (slots.size() + per_block - 1) / per_block;
  // Block number and total are single bytes, so slots beyond the 255th block are not sent.
  blocks = std::min<std::size_t>(blocks, 255);
  for (std::size_t k = 0; k < blocks; ++k) {
    std::size_t first = k * per_block, last = std::min(slots.size(), first + per_block);
    Bytes b = head('s', 2);
    b.push_back(group);
    b.push_back(static_cast<std::uint8_t>(blocks));
    b.push_back(static_cast<std::uint8_t>(k + 1));
    b.push_back(static_cast<std::uint8_t>(last - first));
    for (std::size_t i = first; i < last; ++i) {
      b.push_back(slots[i].slot);
      b.push_back(slots[i].state);
      put_u16(b, slots[i].partner);
      put_u16(b, slots[i].holder);
    }
    out.push_back(b);
  }
}

void statuses(const Config& c, const Bytes& q, std::vector<Bytes>& out) {
  if (q.size() < 3) return;
  std::uint8_t sub = q[1];
  // Sub-code 2 must be handled before the length test below: it carries a one-byte park group in
  // byte 2, not a two-byte port, so three bytes make a full query.
  if (sub == 2) {
    park_answers(c, q[2], out);
    return;
  }
  if (q.size() < 4 || sub > 1) return;
  std::uint16_t port = get_u16(q, 2);
  bool long_form = sub == 0;
  Bytes b;
  if (!is_all_ports(port)) {
    if (status_of(c, port, long_form, b)) out.push_back(b);
    return;
  }
  // Every mounted port answers, also one that is out of service. CAP keys, which have no mounted
  // flag, all count as mounted.
  for (std::uint16_t p : all_ports(c, port_kind(port)))
    if (mounted(c, p) && status_of(c, p, long_form, b)) out.push_back(b);
}

// ---- terminal information "T" and key functions "U" ---------------------------

Bytes terminal(const Config& c, std::uint16_t port, const TerminalInfo& t) {
  // The sub-code comes from the Config instead of being fixed, so a test can choose which one the
  // terminal answers carry.
  Bytes b = head_port('t', c.terminal_subcode, port);
  b.push_back(t.line_keys);
  b.push_back(t.dss_keys);
  b.push_back(static_cast<std::uint8_t>(t.tone_mode[0]));
  b.push_back(static_cast<std::uint8_t>(t.tone_mode[1]));
  b.push_back(t.internal1);
  b.push_back(t.internal2);
  b.push_back(t.external1);
  b.push_back(t.external2);
  b.push_back(t.hook_bits);
  b.push_back(t.hook_mode);
  b.push_back(t.volume_handset);
  b.push_back(t.volume_headset);
  b.push_back(t.volume_speaker);
  b.push_back(t.label_type);
  return b;
}

void terminals(const Config& c, const Bytes& q, std::vector<Bytes>& out) {
  if (q.size() < 4) return;
  std::uint16_t port = get_u16(q, 2);
  if (!is_all_ports(port)) {
    // Only real extensions have terminal data; a virtual extension or any other port gets no
    // answer.
    if (const Extension* x = extension_at(c, port)) out.push_back(terminal(c, port, x->terminal));
    return;
  }
  if (port_kind(port) != PortKind::Extension) return;
  for (std::size_t i = 0; i < c.extensions.size(); ++i)
    if (in_service(c.extensions[i])) out.push_back(terminal(c, c.extension_port(i), c.extensions[i].terminal));
}

void button_answers(const Config& c, std::uint16_t port, std::vector<Bytes>& out) {
  const Extension* x = extension_at(c, port);
  if (!x) return;
  // Records grouped into blocks by count and by size.
  std::vector<std::vector<const ButtonDef*>> blocks(1);
  // Running size of the current block, started at 6 for its head and set back to that whenever a
  // new block opens.
  std::size_t size = 6;
  for (const ButtonDef& b : x->buttons) {
    // A record is counted as 4 bytes besides its data, and the data as 255 bytes at most.
    std::size_t rec = 4 + std::min<std::size_t>(b.data.size(), 255);
    // A block is closed when it has its number of records or when the next one would pass the size
    // limit. Two records with 255 data bytes show the second case: 6 + 259 + 259 = 524 is over
    // 510, so they go into separate blocks. The test for a non-empty block makes sure each block
    // gets at least one record, even if records_per_block is 0.
    if (!blocks.back().empty() && (blocks.back().size() >= c.records_per_block || size + rec > kMaxPayload)) {
      blocks.emplace_back();
      size = 6;
    }
    blocks.back().push_back(&b);
    size += rec;
  }
  // An extension without buttons still sends one block with no records, since the list starts out
  // with one. The cap at 255 keeps the number and total within their bytes.
  std::size_t total = std::min<std::size_t>(blocks.size(), 255);
  for (std::size_t k = 0; k < total; ++k) {
    Bytes b = head_port('u', 0, port);
    b.push_back(static_cast<std::uint8_t>(k + 1));
    b.push_back(static_cast<std::uint8_t>(total));
    b.push_back(static_cast<std::uint8_t>(blocks[k].size()));
    for (const ButtonDef* r : blocks[k]) {
      b.push_back(r->key);
      put_u16(b, r->function);
      put_text(b, r->data);
    }
    out.push_back(b);
  }
}

void key_functions(const Config& c, const Bytes& q, std::vector<Bytes>& out) {
  if (q.size() < 4) return;
  std::uint16_t port = get_u16(q, 2);
  if (!is_all_ports(port)) {
    button_answers(c, port, out);
    return;
  }
  if (port_kind(port) != PortKind::Extension) return;
  for (std::size_t i = 0; i < c.extensions.size(); ++i)
    if (c.extensions[i].mounted) button_answers(c, c.extension_port(i), out);
}

// ---- log-in "P" ---------------------------------------------------------------

void login(const Config& c, const Bytes& q, Session& s, std::vector<Bytes>& out) {
  if (q.size() < 3) return;
  // Byte 2 gives the length of the number, but no more is taken than really arrived: with a length
  // of 5 and only 3 bytes behind it, the number is those 3 bytes.
  std::size_t n = std::min<std::size_t>(q[2], q.size() - 3);
  std::string number(q.begin() + 3, q.begin() + 3 + static_cast<std::ptrdiff_t>(n));
  int idx = c.find_extension(number);
  // An unknown number is refused or let in by the Config's common reason; a known one gets the
  // result set for that extension, so a test can refuse one extension alone.
  std::uint8_t result = idx < 0 ? c.login_unknown_reason : c.extensions[static_cast<std::size_t>(idx)].login_result;
  // Only result 0 changes the session, so a refused log-in leaves an earlier one in force. If the
  // Config lets unknown numbers in, -1 is stored here, which "D" kind 15 treats like no log-in.
  if (result == 0) s.login_extension = idx;
  out.push_back(login_payload(result));
}

// Function codes whose first parameter is a key number. An unpark's first
// parameter is the park slot: its call comes to the port on key 0, as its
// connect there says, and its answer names that key.
std::uint8_t request_key(const Bytes& r) {
  // A request is kind, code, port (2 bytes) and a 32-bit value (4 bytes), so its parameters start
  // at byte 8. A request too short to hold the key gives key 0, as does any code not listed, such
  // as 12 or 23.
  if (r.size() < 2) return 0;
  switch (r[1]) {
    case 1: case 7: case 10: case 14: case 17: case 18: case 19: case 20: case 22: case 61:
      return r.size() > 8 ? r[8] : 0;
    case 13: return r.size() > 10 ? r[10] : 0;  // after the port of the first field
    default: return 0;
  }
}

}  // namespace

Bytes keepalive_payload() { return head('k', 0); }

Bytes login_payload(std::uint8_t result) {
  Bytes b = head('p', 0);
  b.push_back(result);
  return b;
}

// The fields are added just as they come; the caller has to encode them in the layout that the
// event code calls for.
Bytes event_payload(std::uint8_t code, std::uint16_t port, const Bytes& fields) {
  Bytes b = head_port('e', code, port);
  b.insert(b.end(), fields.begin(), fields.end());
  return b;
}

Bytes system_value_payload(std::uint8_t kind, std::uint16_t value) {
  Bytes b = head('d', kind);
  put_u16(b, value);
  return b;
}

// Answers an "R" or "C" request with the given result. Port and 32-bit value are copied from the
// request, so the answer shows what it belongs to. The request should have at least 8 bytes, which
// default_answers checks before calling.
Bytes result_payload(const Bytes& r, std::uint8_t result, std::uint8_t error_code) {
  bool command = !r.empty() && r[0] == 'C';
  std::uint8_t code = r.size() > 1 ? r[1] : 0;
  std::uint16_t port = get_u16(r, 2);
  Bytes b = head(command ? 'c' : 'r', code);
  put_u16(b, port);
  put_u32(b, get_u32(r, 4));
  b.push_back(result);
  b.push_back(error_code);
  // A command answer ends after the 10 common bytes. Only "r" answers go on with fields that
  // depend on the code, and they have them on failure as well as on success.
  if (command) return b;
  std::uint8_t key = request_key(r);
  // For example, code 1 with 5 in byte 8 of the request adds 5 and 0, making 12 bytes in all. An
  // empty field here is a single 0 byte, whereas codes 12, 23, 64 and 65 add a port of two bytes
  // after the key.
  switch (code) {
    case 1: case 10: case 18: case 63:  // key, then an empty port field
      b.push_back(key);
      b.push_back(0);
      break;
    case 12: case 23: case 64: case 65:  // key, port
      b.push_back(key);
      put_u16(b, port);
      break;
    case 5: put_u16(b, port); break;
    case 6: case 13: b.push_back(key); break;
    case 8: b.insert(b.end(), {0, 0, 0}); break;  // byte, two empty fields
    case 9: b.push_back(0); break;
    case 11: case 26: b.push_back(0); break;  // one empty field
    case 68: b.insert(b.end(), {0, 0}); break;
    default: break;
  }
  return b;
}

// Returns the answers in the order they are to be sent. The session must be the one of the asking
// connection and be kept between calls, because a log-in is remembered there.
std::vector<Bytes> default_answers(const Config& c, const Bytes& q, Session& s) {
  std::vector<Bytes> out;
  if (q.empty()) return out;
  switch (q[0]) {
    case 'D': system_data(c, q, s, out); break;
    case 'P': login(c, q, s, out); break;
    case 'A': addresses(c, q, out); break;
    case 'F': transfers(c, q, out); break;
    case 'S': statuses(c, q, out); break;
    case 'T': terminals(c, q, out); break;
    case 'U': key_functions(c, q, out); break;
    case 'L':
      // The answer repeats sub-code and port and adds two zero bytes, without asking whether the
      // model has that port.
      if (q.size() >= 4) {
        Bytes b = head_port('l', q[1], get_u16(q, 2));
        b.insert(b.end(), {0, 0});
        out.push_back(b);
      }
      break;
    case 'R':
    case 'C':
      // Eight bytes cover kind, code, port and the 32-bit value that the answer copies; anything
      // shorter stays unanswered. Here every complete request succeeds, as neither port nor code
      // is checked against the model.
      if (q.size() >= 8) out.push_back(result_payload(q, 0, 0));
      break;
    default: break;
  }
  return out;
}

}  // namespace pbx
