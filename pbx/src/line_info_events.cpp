// Binary layouts of the line information and digit events: after the kind
// letter, the code and the own port; key byte and far-end port for the
// events of a call; then their fields. A port behind the header is a bare
// port (two bytes) except in the reason and the generation's end, where it
// is a port field.
#include "pbx/line_info_events.h"

#include "pbx/answers.h"

#include "event_bytes.h"

namespace pbx {

using namespace event_bytes;

std::vector<Bytes> forwarding(const std::string& port, const ForwardReport& f) {
  Bytes first = event_payload(0x1E, port_of(port));
  first.push_back(f.dnd ? 1 : 0);
  put_field(first, f.slots[0]);
  first.push_back(f.rings);
  put_field(first, f.slots[2]);
  put_field(first, f.slots[3]);
  put_field(first, f.slots[1]);
  Bytes second = event_payload(0x1F, port_of(port));
  for (int i = 4; i < 8; i++) put_field(second, f.slots[static_cast<std::size_t>(i)]);
  return {first, second};
}

Bytes receive_uui(const std::string& port, int key, const std::string& other, const Bytes& uui) {
  Bytes b = head(0x20, port, key, "");
  put_port(b, other);
  put_field(b, uui);
  return b;
}

Bytes receive_reason(const std::string& port, int key, const std::string& other, const std::string& reason,
                     const std::string& moved_to) {
  Bytes b = head(0x21, port, key, "");
  put_port_field(b, other);
  for (std::size_t i = 0; i < 3; i++) b.push_back(i < reason.size() ? static_cast<std::uint8_t>(reason[i]) : 0);
  put_field(b, moved_to);
  return b;
}

Bytes charging(const std::string& port, int key, const std::string& other, const std::string& text) {
  Bytes b = head(0x29, port, key, "");
  put_port(b, other);
  put_field(b, text);
  return b;
}

Bytes gathered(const std::string& port, int key, const std::string& other, std::uint32_t id, const std::string& digits,
               GatherEnd end) {
  Bytes b = head(0x1B, port, key, "");
  put_port(b, other);
  put_u32(b, id);
  put_field(b, digits);
  b.push_back(static_cast<std::uint8_t>(end));
  return b;
}

Bytes monitored_digit(const std::string& port, int key, const std::string& other, char digit) {
  Bytes b = head(0x1C, port, key, "");
  put_port(b, other);
  b.push_back(static_cast<std::uint8_t>(digit));
  return b;
}

Bytes generated(const std::string& port, int key, const std::string& other, std::uint32_t id, std::uint8_t end) {
  Bytes b = head(0x1D, port, key, "");
  put_port_field(b, other);
  put_u32(b, id);
  b.push_back(end);
  return b;
}

}  // namespace pbx
