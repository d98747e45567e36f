// What the stand-in answers by default: the PBX's answers to the system-data,
// attribute, key, address, transfer, status, park, terminal and key-function
// queries, the log-in, and the success result of every request and command,
// built from the configured model. Payloads only (kind letter first); the
// caller frames them.
#pragma once

#include <cstdint>
#include <vector>

#include "pbx/config.h"
#include "pbx/framing.h"

namespace pbx {

// What one connection has told the PBX so far.
struct Session {
  int login_extension = -1;  // 0-based extension accepted by the log-in "P", -1 none
};

// The answers to one received payload, in the order they go out; empty when the
// PBX has nothing to say (unknown kinds, malformed queries).
std::vector<Bytes> default_answers(const Config& config, const Bytes& request, Session& session);

// Single answers, also used by scripted replies.
Bytes keepalive_payload();
// "r" for a request "R", "c" for a command "C": the identifier and port echoed,
// result 0 (done) or 1 (failed) with the PBX error code; the data that the
// request's function code carries in a result follows (empty defaults).
Bytes result_payload(const Bytes& request, std::uint8_t result, std::uint8_t error_code);
// "p": log-in accepted (0) or refused with a reason.
Bytes login_payload(std::uint8_t result);
// "e": an event of a port with the event's fields as they stand behind the port.
Bytes event_payload(std::uint8_t code, std::uint16_t port, const Bytes& fields = {});
// "d" of a plain 16-bit system value.
Bytes system_value_payload(std::uint8_t kind, std::uint16_t value);

}  // namespace pbx
