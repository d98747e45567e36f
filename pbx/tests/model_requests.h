// The frames the model's tests send as the provider would: a request to a
// port, a length-prefixed text parameter, and a make call's parameters.
#pragma once

#include <cstdint>
#include <string>

#include "pbx/framing.h"
#include "pbx/ports.h"

namespace pbx_test {

inline pbx::Bytes Request(std::uint8_t func, const std::string& port, std::uint32_t id,
                          const pbx::Bytes& params = {}) {
  pbx::Bytes b = {'R', func};
  pbx::put_u16(b, *pbx::parse_port(port));
  pbx::put_u32(b, id);
  b.insert(b.end(), params.begin(), params.end());
  return b;
}

inline pbx::Bytes Text(const std::string& s) {
  pbx::Bytes b = {static_cast<std::uint8_t>(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

// A make call's parameters: its number, then no account code, user data or
// caller progress flags.
inline pbx::Bytes MakeCall(const std::string& dest) {
  pbx::Bytes b = {0};
  const pbx::Bytes t = Text(dest);
  b.insert(b.end(), t.begin(), t.end());
  b.insert(b.end(), {0, 0, 0});
  return b;
}

}  // namespace pbx_test
