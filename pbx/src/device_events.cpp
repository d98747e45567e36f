// Binary layouts of the device, ACD, park-state and system-data events.
// After the kind letter: the code and the own port (for "2B", "3C" and "3D"
// those two bytes are data); then the fixed bytes and length-prefixed
// fields of each code, up to where the link's length rule puts the end.
#include "pbx/device_events.h"

#include <cstdlib>

#include "pbx/answers.h"
#include "pbx/ports.h"

#include "event_bytes.h"

namespace pbx {
namespace {

using namespace event_bytes;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Starts an event that carries its own port. Text that is empty, "-" or not parseable becomes
// kNoPort in port_of instead of failing, so the commands check the port first.
Bytes with_port(std::uint8_t code, const std::string& port) { return event_payload(code, port_of(port)); }

// Demands exactly four characters on top of a successful parse, so other lengths are refused even
// if parse_port accepts them.
bool is_port(const std::string& s) { return s.size() == 4 && parse_port(s).has_value(); }

// Accepts only a string that is a number to its last character and lies within lo to hi; on
// failure *v is left untouched. Base 0 lets the prefix choose the base: "43" and "0x2B" both give
// 43, while "010" gives 8. The empty string needs its own test because strtol would stop at its
// terminator and pass it as 0.
bool number(const std::string& s, long lo, long hi, long* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  long n = std::strtol(s.c_str(), &end, 0);
  if (*end != '\0' || n < lo || n > hi) return false;
  *v = n;
  return true;
}

// Takes two digits per byte, so "0A1B" gives 0x0A, 0x1B; an odd last digit is left out.
Bytes hex_bytes(const std::string& s) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::strtoul(s.substr(i, 2).c_str(), nullptr, 16)));
  return b;
}

}  // namespace

// Three fixed bytes come first, then three variable fields whose order the reader depends on. With
// caller, uui and party all empty, each field is a single 0 byte.
Bytes acd_status(const std::string& port, int key, std::uint8_t status, std::uint8_t value, const std::string& caller,
                 const Bytes& uui, const std::string& party) {
  Bytes b = with_port(0x2A, port);
  b.push_back(static_cast<std::uint8_t>(key));
  b.push_back(status);
  b.push_back(value);
  put_field(b, text(caller));
  put_field(b, uui);
  put_port_field(b, party);
  return b;
}

Bytes dn_mode(std::uint8_t mode) { return Bytes{'e', 0x2B, mode}; }

Bytes ext_monitor(const std::string& port, std::uint8_t in_use, std::uint8_t forwarding) {
  Bytes b = with_port(0x2C, port);
  b.push_back(in_use);
  b.push_back(forwarding);
  return b;
}

// The party's two bytes are written even when none is given, as kNoPort, so the bytes after them
// keep their place.
Bytes tone(const std::string& port, const std::string& party) {
  Bytes b = with_port(0x2D, port);
  put_port(b, party);
  b.insert(b.end(), {0, 0, 0, 0, 0});  // the tone's two bytes and three reserved
  return b;
}

Bytes sound(const std::string& port, int key, const std::string& party, std::uint8_t code) {
  Bytes b = with_port(0x2E, port);
  b.push_back(static_cast<std::uint8_t>(key));
  b.insert(b.end(), {0, 0});  // no far end
  put_port(b, party);
  b.push_back(code);
  return b;
}

Bytes terminal(const std::string& port, std::uint8_t value) {
  Bytes b = with_port(0x2F, port);
  b.push_back(value);
  return b;
}

// A missing far end is written as two zeros directly, because put_port would write kNoPort for it.
// Text that is given but does not parse still becomes kNoPort.
Bytes unknown_state(const std::string& port, int key, const std::string& far) {
  Bytes b = with_port(0x36, port);
  b.push_back(static_cast<std::uint8_t>(key));
  if (far.empty() || far == "-") b.insert(b.end(), {0, 0});
  else put_port(b, far);
  return b;
}

Bytes paging(const std::string& port, std::uint8_t status) {
  Bytes b = with_port(0x38, port);
  b.push_back(status);
  b.push_back(0);  // empty field
  return b;
}

// Group and slot take the two bytes where other events hold their port, so the head is built by
// hand. Each port field is one byte when absent and three when present, which makes the event 8 to
// 14 bytes long.
Bytes park_state(std::uint8_t group, std::uint8_t slot, std::uint8_t state, const std::string& parked,
                 const std::string& parking, const std::string& retriever) {
  Bytes b{'e', 0x3C, group, slot, state};
  put_port_field(b, parked);
  put_port_field(b, parking);
  put_port_field(b, retriever);
  return b;
}

Bytes system_data_change(std::uint8_t status) { return Bytes{'e', 0x3D, status}; }

Bytes system_data_change_ex(const std::string& port, std::uint8_t value) {
  Bytes b = with_port(0x3F, port);
  b.push_back(value);
  b.push_back(0);
  return b;
}

// Adds neither port nor length bytes; everything after the code must already be in rest.
Bytes raw_event(std::uint8_t code, const Bytes& rest) {
  Bytes b{'e', code};
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// Turns a split command line into events, with three outcomes: nullopt when the first word is not
// a command here, an empty vector with *reply set when the arguments are refused, and otherwise a
// vector holding one event. The reply pointer is written only on refusal, and must be valid then.
std::optional<std::vector<Bytes>> device_command(const std::vector<std::string>& w, std::string* reply) {
  if (w.empty()) return std::nullopt;
  const std::string& c = w[0];
  // A word past the end reads as empty, which is_port and number both refuse. That is why w[1] can
  // be indexed directly once is_port(arg(1)) has passed.
  auto arg = [&](std::size_t i) { return i < w.size() ? w[i] : std::string(); };
  auto bad = [&](const char* usage) {
    *reply = "not understood: " + c + " (" + usage + ")";
    return std::vector<Bytes>{};
  };
  long a = 0, b = 0, s = 0;
  if (c == "agent") {
    if (!is_port(arg(1)) || !number(arg(2), 0, 255, &a)) return bad("agent E001 <status> [value]");
    // The value is optional, and one that is missing or out of range is sent as 0: "agent E001 4
    // 300" gives status 4, value 0.
    if (!number(arg(3), 0, 255, &b)) b = 0;
    return std::vector<Bytes>{acd_status(w[1], 0, static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b))};
  }
  if (c == "acd") {
    if (!is_port(arg(1)) || !number(arg(2), 0, 255, &a) || !number(arg(3), 0, 255, &b))
      return bad("acd E001 <key> <value> <party> [caller] [uui]");
    // The status is fixed at 5 here and at 6 for acdend. The command names the party before the
    // caller, while the event puts it last, hence the swapped arguments. The uui word is sent as
    // its characters, not decoded as hex.
    return std::vector<Bytes>{acd_status(w[1], static_cast<int>(a), 5, static_cast<std::uint8_t>(b), arg(5),
                                         text(arg(6)), arg(4))};
  }
  if (c == "acdend") {
    if (!is_port(arg(1)) || !number(arg(2), 0, 255, &a)) return bad("acdend E001 <key> <party>");
    return std::vector<Bytes>{acd_status(w[1], static_cast<int>(a), 6, 0, "", {}, arg(3))};
  }
  if (c == "monitor") {
    if (!is_port(arg(1)) || !number(arg(2), 0, 255, &a) || !number(arg(3), 0, 255, &b))
      return bad("monitor E002 <in-use> <forwarding>");
    return std::vector<Bytes>{ext_monitor(w[1], static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b))};
  }
  if (c == "tone") {
    if (!is_port(arg(1))) return bad("tone E001 <party>");
    return std::vector<Bytes>{tone(w[1], arg(2))};
  }
  if (c == "sound") {
    // Words count by position, so the party needs a placeholder such as "-" for the code to be
    // found in word 4. The party itself is not checked.
    if (!is_port(arg(1)) || !number(arg(2), 0, 255, &a) || !number(arg(4), 0, 255, &b))
      return bad("sound E001 <key> <party> <code>");
    return std::vector<Bytes>{sound(w[1], static_cast<int>(a), arg(3), static_cast<std::uint8_t>(b))};
  }
  if (c == "unknown") {
    if (!is_port(arg(1))) return bad("unknown E001 [key]");
    if (!number(arg(2), 0, 255, &a)) a = 0;
    return std::vector<Bytes>{unknown_state(w[1], static_cast<int>(a))};
  }
  if (c == "paging") {
    if (!is_port(arg(1)) || !number(arg(2), 0, 255, &a)) return bad("paging E001 <status>");
    return std::vector<Bytes>{paging(w[1], static_cast<std::uint8_t>(a))};
  }
  if (c == "park") {
    if (!number(arg(1), 0, 255, &a) || !number(arg(2), 0, 255, &b) || !number(arg(3), 0, 255, &s))
      return bad("park <group> <slot> <state> [parked] [parking] [retriever]");
    // The three ports are optional, and "-" keeps a place open: "park 1 2 3 - E002" writes 0 for
    // parked, a length of 2 and the port for parking, and 0 for retriever.
    return std::vector<Bytes>{park_state(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                         static_cast<std::uint8_t>(s), arg(4), arg(5), arg(6))};
  }
  if (c == "dnmode") {
    if (!number(arg(1), 0, 255, &a)) return bad("dnmode <mode>");
    return std::vector<Bytes>{dn_mode(static_cast<std::uint8_t>(a))};
  }
  if (c == "sysdata") {
    // Without a usable status, 1 is sent.
    if (!number(arg(1), 0, 255, &a)) a = 1;
    return std::vector<Bytes>{system_data_change(static_cast<std::uint8_t>(a))};
  }
  if (c == "sysdataex") return std::vector<Bytes>{system_data_change_ex()};
  if (c == "raw") {
    if (!number(arg(1), 0, 255, &a)) return bad("raw <code> [hex bytes ...]");
    Bytes rest;
    // The remaining words are joined in order, each read as hex without a prefix, unlike the code,
    // which follows the rules of number. So "raw 0x2B 01 02" sends 'e', 0x2B, 0x01, 0x02.
    for (std::size_t i = 2; i < w.size(); i++) {
      Bytes h = hex_bytes(w[i]);
      rest.insert(rest.end(), h.begin(), h.end());
    }
    return std::vector<Bytes>{raw_event(static_cast<std::uint8_t>(a), rest)};
  }
  return std::nullopt;
}

}  // namespace pbx
