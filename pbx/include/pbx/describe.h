// Readable one-line forms of link payloads, for logs and test messages.
#pragma once

#include <string>

#include "pbx/framing.h"

namespace pbx {

// "D kind 12 port E999", "R code 10 port E003 id 0x00000001", "p result 0" ...
// followed by the payload's bytes in hex.
std::string describe(const Bytes& payload);

}  // namespace pbx
