/*
 * Builds complete configurations from a set of counts and answers lookups on them. make_config
 * fills the port lists with generated numbers and names, then make_keys derives the keys and
 * buttons of the extensions from those lists, so the lists have to be complete before it runs.
 * small_config and large_config choose the counts, and the large one adds park slots and a few
 * settings afterwards. Port numbers start at 1 while the lists are indexed from 0, hence the many
 * steps of one.
 */
#include "pbx/config.h"

#include <algorithm>
#include <cstdio>

namespace pbx {

namespace {

std::string numbered(const char* fmt, unsigned n) {
  char buf[48];
  std::snprintf(buf, sizeof buf, fmt, n);
  return buf;
}

// The button function that goes with a key showing this port.
ButtonDef button_for(const Config& c, std::uint8_t key, std::uint16_t shown, std::uint16_t own) {
  ButtonDef b;
  b.key = key;
  // The own port is tested first because it is an extension port too and would otherwise get a
  // button dialling its own number.
  if (shown == own) {
    b.function = 903;  // ICM
    return b;
  }
  switch (port_kind(shown)) {
    case PortKind::Extension:
      b.function = 1;  // DSS/ONETOUCH, dialling the shown number
      b.data = c.number_of(shown);
      break;
    case PortKind::Trunk: b.function = 901; break;       // LINEPORT
    case PortKind::TrunkGroup: b.function = 902; break;  // LINEGROUPACCESS
    case PortKind::CapKey: b.function = 908; break;      // CAPKEY
    default: b.function = 0; break;
  }
  return b;
}

// Keys of every extension: key 1 shows the extension itself, the others show
// the trunks, trunk groups, virtual extensions, CAP key ports and the other
// extensions, each extension starting at another place of that list so that
// the appearances spread over the ports.
void make_keys(Config& c, unsigned max_keys) {
  // max_keys must be at least 1, because max_keys - 1 is unsigned, and at most 164, because
  // buttons 165 and 166 are added below.
  std::vector<std::uint16_t> shown;
  for (std::size_t i = 0; i < c.trunks.size(); ++i) shown.push_back(make_port(PortKind::Trunk, static_cast<unsigned>(i + 1)));
  for (std::size_t i = 0; i < c.trunk_groups.size(); ++i) shown.push_back(make_port(PortKind::TrunkGroup, static_cast<unsigned>(i + 1)));
  for (std::size_t i = 0; i < c.virtual_extensions.size(); ++i) shown.push_back(c.virtual_port(i));
  for (std::size_t i = 0; i < c.cap_keys.size(); ++i) shown.push_back(make_port(PortKind::CapKey, static_cast<unsigned>(i + 1)));
  for (std::size_t i = 0; i < c.extensions.size(); ++i) shown.push_back(c.extension_port(i));
  for (std::size_t e = 0; e < c.extensions.size(); ++e) {
    Extension& x = c.extensions[e];
    std::uint16_t own = c.extension_port(e);
    x.keys.clear();
    x.buttons.clear();
    x.keys.push_back(KeyDef{1, own, 0, 1});
    std::size_t others = shown.size() > 0 ? shown.size() - 1 : 0;  // all but itself
    std::size_t want = std::min<std::size_t>(max_keys - 1, others);
    // With max_keys at 164, 163 is the number of keys left after key 1. The large configuration
    // has 3507 ports here, so extension 1 takes indexes 0 to 162 and extension 2 goes on at 163.
    // The 9 ports of the small one give the starts 0, 1, 2 and 3.
    std::size_t start = shown.empty() ? 0 : (e * 163) % shown.size();
    // k limits the walk to one lap of the list, so no port is taken twice even when i wraps to the
    // front.
    for (std::size_t k = 0, i = start; x.keys.size() < want + 1 && k < shown.size(); ++k, i = (i + 1) % shown.size()) {
      if (shown[i] == own) continue;
      x.keys.push_back(KeyDef{static_cast<std::uint8_t>(x.keys.size() + 1), shown[i], 0, 0});
    }
    for (const KeyDef& k : x.keys) x.buttons.push_back(button_for(c, k.key, k.port, own));
    x.buttons.push_back(ButtonDef{165, 44, ""});  // HOLD
    x.buttons.push_back(ButtonDef{166, 7, ""});   // CONFERENCE
    x.line_key_count = static_cast<std::uint8_t>(x.keys.size());
    x.terminal.line_keys = static_cast<std::uint8_t>(x.keys.size());
  }
}

}  // namespace

Counts Config::counts() const {
  Counts n;
  n.extensions = static_cast<unsigned>(extensions.size());
  n.trunks = static_cast<unsigned>(trunks.size());
  n.virtual_extensions = static_cast<unsigned>(virtual_extensions.size());
  n.voice_mail = static_cast<unsigned>(voice_mail.size());
  n.conference = static_cast<unsigned>(conference.size());
  n.trunk_groups = static_cast<unsigned>(trunk_groups.size());
  n.cap_keys = static_cast<unsigned>(cap_keys.size());
  return n;
}

std::string Config::number_of(std::uint16_t port) const {
  unsigned n = port_number(port);
  if (n == 0 || port == kNoPort) return {};
  switch (port_kind(port)) {
    case PortKind::Extension:
      // Virtual extensions continue the numbering of the real ones. With 4 extensions, port number
      // 5 is virtual_extensions[0], generated as 3001. Adding an extension therefore shifts the
      // port of each virtual one.
      if (n <= extensions.size()) return extensions[n - 1].number;
      if (n - extensions.size() <= virtual_extensions.size()) return virtual_extensions[n - extensions.size() - 1].number;
      return {};
    case PortKind::Trunk: return n <= trunks.size() ? trunks[n - 1].number : std::string();
    case PortKind::TrunkGroup: return n <= trunk_groups.size() ? trunk_groups[n - 1].number : std::string();
    default: return {};
  }
}

// Returns the 0-based index of the first match, or -1; duplicates further down are not reported.
int Config::find_extension(const std::string& number) const {
  for (std::size_t i = 0; i < extensions.size(); ++i)
    if (extensions[i].number == number) return static_cast<int>(i);
  return -1;
}

Config make_config(const Counts& n) {
  Config c;
  for (unsigned i = 1; i <= n.extensions; ++i) {
    Extension x;
    x.number = std::to_string(200 + i);
    x.name = "Extension " + x.number;
    // Wraps after 64 groups: extension 64 gets group 64 and extension 65 gets group 1 again.
    x.park_group = static_cast<std::uint8_t>((i - 1) % 64 + 1);
    c.extensions.push_back(x);
  }
  for (unsigned i = 1; i <= n.virtual_extensions; ++i) {
    VirtualExtension v;
    v.number = std::to_string(3000 + i);
    v.name = "Virtual " + v.number;
    c.virtual_extensions.push_back(v);
  }
  for (unsigned i = 1; i <= n.trunks; ++i) {
    Trunk t;
    t.number = std::to_string(9000 + i);
    t.name = numbered("Trunk %u", i);
    // Trunks are dealt out to the groups in turn. Without groups the value is 0, which also avoids
    // a modulo by zero.
    t.group = n.trunk_groups ? (i - 1) % n.trunk_groups + 1 : 0;
    c.trunks.push_back(t);
  }
  for (unsigned i = 1; i <= n.trunk_groups; ++i) {
    TrunkGroup g;
    g.number = std::to_string(7000 + i);
    g.name = numbered("Group %u", i);
    c.trunk_groups.push_back(g);
  }
  c.voice_mail.resize(n.voice_mail);
  c.conference.resize(n.conference);
  for (PlainPort& p : c.conference) p.parties = 8;
  c.cap_keys.resize(n.cap_keys);
  // Has to come last, since the button data is looked up in the lists filled above.
  make_keys(c, 164);
  return c;
}

Config small_config() {
  Counts n;
  n.extensions = 4;
  n.trunks = 2;
  n.virtual_extensions = 2;
  n.voice_mail = 1;
  n.conference = 1;
  n.trunk_groups = 1;
  n.cap_keys = 0;
  return make_config(n);
}

Config large_config() {
  Counts n;
  n.extensions = 512;
  n.trunks = 512;
  // Together with the 512 extensions this makes 998 port numbers in the range both kinds share.
  n.virtual_extensions = 486;
  n.voice_mail = 998;
  n.conference = 998;
  n.trunk_groups = 998;
  n.cap_keys = 999;
  Config c = make_config(n);
  c.system.destination = 4;  // the market whose provider asks the CAP key ports
  c.system.message_waiting_max = 255;
  for (PlainPort& p : c.conference) p.parties = 32;
  for (unsigned g = 1; g <= 64; ++g)
    for (unsigned s = 1; s <= 64; ++s) {
      ParkSlot p;
      p.group = static_cast<std::uint8_t>(g);
      p.slot = static_cast<std::uint8_t>(s);
      p.state = 1;
      // The running slot index goes from 0 to 4095 and wraps at 512, so group 9 slot 1 gives 512 %
      // 512 + 1 = 1, the same trunk as group 1 slot 1.
      p.partner = make_port(PortKind::Trunk, ((g - 1) * 64 + s - 1) % n.trunks + 1);
      p.holder = make_port(PortKind::Extension, ((g - 1) * 64 + s - 1) % n.extensions + 1);
      c.parks.push_back(p);
    }
  return c;
}

}  // namespace pbx
