/*
 * Renders one link message as a log line of decoded text followed by a hex dump. The first byte
 * picks the layout and the second is read as its code, or as 0 when missing. Port words go through
 * a helper that gives a kind's all-ports value a readable name.
 */
#include "pbx/describe.h"

#include <cstdio>

#include "pbx/ports.h"

namespace pbx {

namespace {

std::string port_text(std::uint16_t p) {
  // An all-ports value with number bits 0xFFF is named from its top four bits alone, and the last
  // three characters then become 999. A four-character name such as E000 would thus print as E999.
  if (is_all_ports(p) && port_kind(p) != PortKind::CapKey && port_number(p) == 0xFFF) {
    std::string s = port_name(static_cast<std::uint16_t>(p & 0xF000));
    if (s.size() == 4) s.replace(1, 3, "999");
    return s;
  }
  return port_name(p);
}

}  // namespace

std::string describe(const Bytes& b) {
  if (b.empty()) return "(empty)";
  char buf[128];
  std::uint8_t kind = b[0];
  std::uint8_t code = b.size() > 1 ? b[1] : 0;
  std::string head;
  switch (kind) {
    case 'D': case 'd':
      std::snprintf(buf, sizeof buf, "%c kind %u", kind, code);
      head = buf;
      if (b.size() >= 4 && (code == 12 || code == 13 || code == 14)) head += " port " + port_text(get_u16(b, 2));
      break;
    case 'A': case 'a': case 'F': case 'f': case 'S': case 's': case 'T': case 't': case 'U': case 'u': case 'L': case 'l':
      std::snprintf(buf, sizeof buf, "%c sub %u", kind, code);
      head = buf;
      // For S and s with code 2, byte 2 is a group, so the port is skipped and three bytes are
      // enough for the next test.
      if (b.size() >= 4 && !((kind == 'S' || kind == 's') && code == 2)) head += " port " + port_text(get_u16(b, 2));
      if ((kind == 'S' || kind == 's') && code == 2 && b.size() >= 3) head += " group " + std::to_string(b[2]);
      break;
    case 'R': case 'r': case 'C': case 'c':
      std::snprintf(buf, sizeof buf, "%c code %u port %s id 0x%08X", kind, code, port_text(get_u16(b, 2)).c_str(), get_u32(b, 4));
      head = buf;
      if ((kind == 'r' || kind == 'c') && b.size() >= 10) {
        std::snprintf(buf, sizeof buf, " result %u error %u", b[8], b[9]);
        head += buf;
      }
      break;
    case 'P': {
      std::string number;
      // The number starts at byte 3; a shorter message prints empty quotes.
      if (b.size() > 3) number.assign(b.begin() + 3, b.end());
      head = "P log-in \"" + number + "\"";
      break;
    }
    case 'p':
      head = "p log-in result " + std::to_string(b.size() > 2 ? b[2] : 0);
      break;
    case 'k': head = "k keep-alive"; break;
    case 'e':
      std::snprintf(buf, sizeof buf, "e event 0x%02X", code);
      head = buf;
      if (b.size() >= 4) head += " port " + port_text(get_u16(b, 2));
      break;
    default:
      std::snprintf(buf, sizeof buf, "kind 0x%02X", kind);
      head = buf;
      break;
  }
  return head + "  [" + hex(b, 48) + "]";
}

}  // namespace pbx
