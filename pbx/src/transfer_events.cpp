// Binary transfer, conference and completion events: after the head with key
// and far end, fixed ports (two bytes) and, for the setup of a conference,
// the initial call's party as a port field.
#include "pbx/transfer_events.h"

#include "event_bytes.h"

namespace pbx {

using namespace event_bytes;

namespace {

// The port in `other` follows the head, and the kind closes the payload as one byte. A digit
// character is stored as its value, so '2' goes out as 0x02; a kind outside '0' to '9' goes out
// unchanged.
Bytes port_and_kind(std::uint8_t code, const std::string& port, int key, const std::string& far,
                    const std::string& other, char kind) {
  Bytes b = head(code, port, key, far);
  put_port(b, other);
  b.push_back(static_cast<std::uint8_t>(kind >= '0' && kind <= '9' ? kind - '0' : kind));
  return b;
}

}  // namespace

// The kind arrives as an int and passes the same digit rule, so 2 and '2' (50) both end as the
// byte 0x02.
Bytes setup_transfer(const std::string& port, int key, const std::string& far, const std::string& other, int kind) {
  return port_and_kind(0x17, port, key, far, other, static_cast<char>(kind));
}

Bytes setup_conference(const std::string& port, int key, const std::string& far, const std::string& conf,
                       const std::string& party) {
  Bytes b = head(0x12, port, key, far);
  put_port(b, conf);
  put_port_field(b, party);
  return b;
}

// Here the party is written with put_port, as the conference is, and not as the port field that
// setup_conference writes.
Bytes add_to_conference(const std::string& port, int key, const std::string& far, const std::string& conf,
                        const std::string& party) {
  Bytes b = head(0x13, port, key, far);
  put_port(b, conf);
  put_port(b, party);
  return b;
}

Bytes prepare_add_to_conference(const std::string& port, int key, const std::string& far, const std::string& conf) {
  Bytes b = head(0x14, port, key, far);
  put_port(b, conf);
  return b;
}

// These two events belong to the conference port itself, so they skip the head and carry neither
// key nor far end.
Bytes conference_set(const std::string& conf) { return event_payload(0x15, port_of(conf)); }
Bytes conference_released(const std::string& conf) { return event_payload(0x16, port_of(conf)); }

// The head gets an empty far end; the target stands behind it, where setup_transfer puts its other
// port.
Bytes complete_call(const std::string& port, int key, const std::string& target, char kind) {
  return port_and_kind(0x18, port, key, "", target, kind);
}

Bytes uncomplete_call(const std::string& port, int key, const std::string& target, char kind) {
  return port_and_kind(0x19, port, key, "", target, kind);
}

}  // namespace pbx
