// Port numbers on the link: 16 bits, the high 4 bits the kind, the low 12 bits
// the 1-based number. A number of 0, or 0xFFF (999 in text) for all kinds but
// the CAP key ports, addresses every port of the kind in a query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pbx {

enum class PortKind : std::uint8_t {
  Extension = 0x0,  // virtual extensions are numbered after the extensions
  Trunk = 0x1,
  TrunkGroup = 0x2,
  VoiceMail = 0x3,
  Conference = 0x4,
  KindD = 0x5,
  KindS = 0x6,
  KindN = 0x7,
  CapKey = 0x8,
};

inline constexpr std::uint16_t kNoPort = 0xFFFF;

constexpr std::uint16_t make_port(PortKind kind, unsigned number) {
  return static_cast<std::uint16_t>((static_cast<unsigned>(kind) << 12) | (number & 0xFFF));
}
constexpr PortKind port_kind(std::uint16_t port) { return static_cast<PortKind>(port >> 12); }
constexpr unsigned port_number(std::uint16_t port) { return port & 0xFFFu; }

// "E001" -> 0x0001, "A999" -> 0x83E7, "E999" -> 0x0FFF; "-", "" or blanks -> kNoPort.
// Unknown letters or malformed text give nullopt.
std::optional<std::uint16_t> parse_port(const std::string& text);
// 0x100C -> "T012"; kNoPort and values that name no port -> "----".
std::string port_name(std::uint16_t port);

// True when the query port addresses every port of its kind.
bool is_all_ports(std::uint16_t port);

}  // namespace pbx
