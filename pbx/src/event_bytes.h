// Byte writers the event builders share: a port as its two link bytes, a
// length-prefixed field (cut at 255 bytes, what one length byte can say), a
// port field (0, or 2 and the port), a one-byte code field (0, or 1 and the
// code), and the head of an event with key and far-end port.
#pragma once

#include <cstdint>
#include <string>

#include "pbx/answers.h"
#include "pbx/ports.h"

namespace pbx::event_bytes {

inline std::uint16_t port_of(const std::string& text) {
  if (text.empty() || text == "-") return kNoPort;
  auto p = parse_port(text);
  return p ? *p : kNoPort;
}

inline void put_port(Bytes& b, const std::string& text) {
  std::uint16_t p = port_of(text);
  b.push_back(static_cast<std::uint8_t>(p & 0xFF));
  b.push_back(static_cast<std::uint8_t>(p >> 8));
}

inline void put_field(Bytes& b, const Bytes& s) {
  std::size_t n = s.size() > 255 ? 255 : s.size();
  b.push_back(static_cast<std::uint8_t>(n));
  b.insert(b.end(), s.begin(), s.begin() + static_cast<long>(n));
}

inline void put_field(Bytes& b, const std::string& s) { put_field(b, Bytes(s.begin(), s.end())); }

inline void put_port_field(Bytes& b, const std::string& text) {
  if (text.empty() || text == "-") {
    b.push_back(0);
    return;
  }
  b.push_back(2);
  put_port(b, text);
}

inline void put_code(Bytes& b, std::uint8_t code) {
  if (code == 0) {
    b.push_back(0);
    return;
  }
  b.push_back(1);
  b.push_back(code);
}

inline Bytes head(std::uint8_t code, const std::string& port, int key, const std::string& far) {
  Bytes b = event_payload(code, port_of(port));
  b.push_back(static_cast<std::uint8_t>(key));
  std::uint16_t f = far.empty() || far == "-" ? 0 : port_of(far);
  b.push_back(static_cast<std::uint8_t>(f & 0xFF));
  b.push_back(static_cast<std::uint8_t>(f >> 8));
  return b;
}

}  // namespace pbx::event_bytes
