/*
 * Converts ports between text such as E001 and a 16-bit number with the kind in its top four bits,
 * and tells which numbers mean all ports of a kind.
 */
#include "pbx/ports.h"

#include <cctype>
#include <cstdio>

namespace pbx {

namespace {

// The index is the kind's number, so the order must match PortKind.
constexpr char kLetters[] = {'E', 'T', 'G', 'V', 'C', 'D', 'S', 'N', 'A'};

}  // namespace

std::optional<std::uint16_t> parse_port(const std::string& text) {
  std::string t;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) t += c;
  if (t.empty() || t == "-" || t == "none") return kNoPort;
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
  int kind = -1;
  for (int i = 0; i < 9; ++i)
    if (kLetters[i] == letter) kind = i;
  if (kind < 0 || t.size() < 2 || t.size() > 4) return std::nullopt;
  unsigned number = 0;
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
    number = number * 10 + static_cast<unsigned>(t[i] - '0');
  }
  // Written 999, all ports become 0xFFF; kind 8 keeps 999 as an ordinary number.
  if (number == 999 && kind != 8) number = 0xFFF;
  return make_port(static_cast<PortKind>(kind), number);
}

std::string port_name(std::uint16_t port) {
  unsigned kind = port >> 12;
  unsigned number = port_number(port);
  // Numbers from 1000 up, 0xFFF included, have no three-digit form.
  if (port > 0x8FFF || number >= 1000 || kind > 8) return "----";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%c%03u", kLetters[kind], number);
  return buf;
}

bool is_all_ports(std::uint16_t port) {
  unsigned n = port_number(port);
  if (port_kind(port) == PortKind::CapKey) return n == 0;
  return n == 0 || n == 0xFFF;
}

}  // namespace pbx
