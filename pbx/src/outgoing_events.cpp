// Binary events of an outgoing call. Layouts: after the kind letter, the
// code and the own port; key byte and far-end port for the events with a
// header; then the fields, each a length byte and its bytes (a port field
// is 0, or 2 and the port). Hold and a held party's release carry the other
// party as a bare port; hold's kind is one byte behind it. The last parts
// have a blank header and raw fields only.
#include "pbx/outgoing_events.h"

#include "pbx/answers.h"
#include "pbx/call_events.h"
#include "pbx/ports.h"

#include "event_bytes.h"

namespace pbx {
namespace {

using namespace event_bytes;

void field_text(Bytes& b, const std::string& s) { put_field(b, s); }

// A first part of the ringback form: other party, two raw fields, the
// reason, then what is code-specific, and a last raw field.
Bytes first_part(std::uint8_t code, const std::string& port, int key, const std::string& far,
                 const std::string& other, const std::string& reason, const Bytes& fifth) {
  Bytes b = head(code, port, key, far);
  put_port_field(b, other);
  field_text(b, "");
  field_text(b, "");
  put_code(b, reason_code(reason));
  put_field(b, fifth);
  field_text(b, "");
  return b;
}

Bytes last_part(std::uint8_t code, const std::string& port, int fields) {
  Bytes b = event_payload(code, port_of(port));
  for (int i = 0; i < fields; i++) field_text(b, "");
  return b;
}

}  // namespace

Bytes dial_tone(const std::string& port, int key, const std::string& far, const std::string& other,
                const Bytes& handle, const std::string& caller) {
  Bytes b = head(0x07, port, key, far);
  put_port_field(b, other);
  field_text(b, "");
  put_field(b, handle);
  put_code(b, 0);
  put_code(b, route_code(other.empty() ? "IO" : "EO"));
  field_text(b, caller);
  return b;
}

Bytes dialing(const std::string& port, int key, const std::string& far, const std::string& other,
              const std::string& number, int bearer) {
  Bytes b = head(0x08, port, key, far);
  put_port_field(b, other);
  if (bearer < 0) field_text(b, "");
  else put_field(b, Bytes{static_cast<std::uint8_t>(bearer)});
  field_text(b, number);
  field_text(b, "");
  return b;
}

std::vector<Bytes> ringback(const std::string& port, int key, const std::string& far, const std::string& other,
                            const std::string& reason) {
  return {first_part(0x09, port, key, far, other, reason, {}), last_part(0x0A, port, 4)};
}

std::vector<Bytes> busy(const std::string& port, int key, const std::string& far, const std::string& other,
                        char release) {
  Bytes disc;
  if (release != 0) disc.push_back(static_cast<std::uint8_t>(release - '0'));
  return {first_part(0x0B, port, key, far, other, "", disc), last_part(0x0C, port, 3)};
}

Bytes on_hold(const std::string& port, int key, const std::string& far, const std::string& other, int kind) {
  Bytes b = head(0x10, port, key, far);
  put_port(b, other);
  b.push_back(static_cast<std::uint8_t>(kind));
  return b;
}

Bytes held_released(const std::string& port, int key, const std::string& far, const std::string& other) {
  Bytes b = head(0x11, port, key, far);
  put_port(b, other);
  return b;
}

Bytes special_info(const std::string& port, int key, const std::string& far) { return head(0x26, port, key, far); }

std::vector<Bytes> proceeding(const std::string& port, int key, const std::string& far, const std::string& other) {
  return {first_part(0x27, port, key, far, other, "", {}), last_part(0x28, port, 3)};
}

std::vector<Bytes> script_dialled(const std::string& port, int key, const std::string& to, const std::string& number,
                                  const Bytes& handle) {
  const bool trunk = !to.empty() && to[0] == 'T';
  std::vector<Bytes> all = {dial_tone(port, key, "", trunk ? to : "", handle), dialing(port, key, "", to, number)};
  for (const Bytes& p : trunk ? proceeding(port, key, "", to) : ringback(port, key, "", to)) all.push_back(p);
  return all;
}

}  // namespace pbx
