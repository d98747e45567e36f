// Binary call events of the link and scripts of whole calls. Layouts: after
// the kind letter, the code and the own port; key byte and far-end port for
// the events with a header; then the fields, each a length byte and its
// bytes (a port field is 0, or 2 and the port).
#include "pbx/call_events.h"

#include <cstring>

#include "pbx/answers.h"
#include "pbx/ports.h"

#include "event_bytes.h"

namespace pbx {
namespace {

using namespace event_bytes;

// The length goes out as one byte, so s must stay within 255 bytes; an empty s writes a single 0.
void put_raw(Bytes& b, const Bytes& s) {
  b.push_back(static_cast<std::uint8_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

Bytes blank(std::uint8_t code, const std::string& port) { return event_payload(code, port_of(port)); }

}  // namespace

// The code is the label's place in the table counted from 1, so "DI" gives 1 and "CC" gives 7.
// Reordering the table changes what goes out on the link. An empty or unknown label gives 0.
std::uint8_t reason_code(const std::string& l) {
  static const char* table[] = {"DI", "FB", "FN", "FU", "PU", "UP", "CC", "TF",
                                "RM", "RD", "BI", "MT", "EB", "EM", "EW", "AM"};
  for (std::uint8_t i = 0; i < 16; i++)
    if (l == table[i]) return static_cast<std::uint8_t>(i + 1);
  return 0;
}

// Counted from 1 like reason_code: "II", the origin script_internal_offered sets, gives 5.
std::uint8_t route_code(const std::string& l) {
  static const char* table[] = {"OB", "EO", "IO", "EI", "II", "CF", "AE"};
  for (std::uint8_t i = 0; i < 7; i++)
    if (l == table[i]) return static_cast<std::uint8_t>(i + 1);
  return 0;
}

// One offer takes three payloads, and only the first carries the key and the far end. The other
// two name just the port, so they must follow it in this order.
std::vector<Bytes> offering(const OfferingParts& o) {
  Bytes p1 = head(0x02, o.port, o.key, o.far);
  put_port_field(p1, o.other);
  put_field(p1, o.caller);
  put_field(p1, o.redirecting);
  put_field(p1, o.uui);
  put_port_field(p1, o.previous);
  put_field(p1, o.redirection);
  Bytes p2 = blank(0x03, o.port);
  put_field(p2, o.called);
  put_code(p2, reason_code(o.reason));
  put_field(p2, o.caller_kind);
  put_code(p2, route_code(o.origin));
  // The bearer is written with length 1 even when it is 0, so it never turns into an empty field.
  put_raw(p2, Bytes{o.bearer});
  Bytes p3 = blank(0x04, o.port);
  put_field(p3, o.caller_name);
  put_field(p3, o.redirecting_name);
  put_field(p3, o.redirection_name);
  put_field(p3, o.called_name);
  p3.push_back(0);
  return {p1, p2, p3};
}

std::vector<Bytes> connect(const ConnectParts& c) {
  Bytes p1 = head(0x0D, c.port, c.key, c.far);
  put_port_field(p1, c.other);
  put_field(p1, c.caller);
  put_field(p1, c.caller_name);
  put_field(p1, c.uui);
  // This port field stays empty but must be written, or the handle behind it would move up into
  // its place.
  put_port_field(p1, "");
  put_raw(p1, c.handle);
  Bytes p2 = blank(0x0E, c.port);
  put_field(p2, c.called);
  put_code(p2, reason_code(c.reason));
  put_field(p2, c.caller_kind);
  put_code(p2, route_code(c.origin));
  put_field(p2, c.connected);
  Bytes p3 = blank(0x0F, c.port);
  // The order of this list is the order of the fields in the payload.
  for (const std::string* s : {&c.called_name, &c.connected_name, &c.redirecting, &c.redirecting_name,
                               &c.redirection, &c.redirection_name})
    put_field(p3, *s);
  return {p1, p2, p3};
}

// The other port goes out bare here, without the length byte disconnect gives it. The reason is a
// digit character: '2' becomes the bytes 1 and 2, while 0 becomes an empty field.
Bytes stop_offer(const std::string& port, int key, const std::string& far, const std::string& other, char reason) {
  Bytes b = head(0x05, port, key, far);
  put_port(b, other);
  if (reason == 0) b.push_back(0);
  else put_raw(b, Bytes{static_cast<std::uint8_t>(reason - '0')});
  return b;
}

Bytes answer(const std::string& port, int key, const std::string& far, const std::string& other,
             const std::string& number) {
  Bytes b = head(0x06, port, key, far);
  put_port(b, other);
  // The empty fields on both sides keep the number in its position.
  put_field(b, "");
  put_field(b, number);
  put_field(b, "");
  return b;
}

Bytes disconnect(const std::string& port, int key, const std::string& far, const std::string& other, char kind) {
  Bytes b = head(0x1A, port, key, far);
  put_port_field(b, other);
  if (kind == 0) b.push_back(0);
  else put_raw(b, Bytes{static_cast<std::uint8_t>(kind - '0')});
  return b;
}

Bytes out_of_service(const std::string& port) { return blank(0x00, port); }

Bytes in_service(const std::string& port) {
  Bytes b = blank(0x01, port);
  b.insert(b.end(), {0, 0, 0, 0});
  return b;
}

// Both ports are offered the call, the trunk first, each naming the other as its party: six
// payloads in all. The key applies to the extension alone.
std::vector<Bytes> script_trunk_offered(const std::string& trunk, const std::string& ext, const std::string& caller,
                                        int key) {
  OfferingParts t;
  t.port = trunk;
  t.other = ext;
  t.caller = caller;
  OfferingParts e = t;
  e.port = ext;
  e.other = trunk;
  e.key = key;
  std::vector<Bytes> all = offering(t);
  for (auto& p : offering(e)) all.push_back(p);
  return all;
}

// Only the called port gets events; the caller's port is told nothing.
std::vector<Bytes> script_internal_offered(const std::string& from, const std::string& to, const std::string& caller) {
  OfferingParts o;
  o.port = to;
  o.other = from;
  o.caller = caller;
  o.origin = "II";
  return offering(o);
}

// Both answers come before either connect, which makes eight payloads: two answers and three for
// each connect. Only b's events carry the key.
std::vector<Bytes> script_answered(const std::string& a, const std::string& b, int key) {
  std::vector<Bytes> all = {answer(a, 0, "", b), answer(b, key, "", a)};
  ConnectParts ca;
  ca.port = a;
  ca.other = b;
  ConnectParts cb = ca;
  cb.port = b;
  cb.other = a;
  cb.key = key;
  for (auto& p : connect(ca)) all.push_back(p);
  for (auto& p : connect(cb)) all.push_back(p);
  return all;
}

// The party that did not hang up is told first. With a 0101, b 0201 and by 0201, the first event
// goes to 0101 naming 0201, the second to 0201 naming 0101.
std::vector<Bytes> script_released(const std::string& a, const std::string& b, const std::string& by, char kind) {
  const std::string& other = by == a ? b : a;
  return {disconnect(other, 0, "", by, kind), disconnect(by, 0, "", other, kind)};
}

// Both ports stop being offered the call for the same reason, the trunk first, as in
// script_trunk_offered.
std::vector<Bytes> script_abandoned(const std::string& trunk, const std::string& ext, char reason) {
  return {stop_offer(trunk, 0, "", ext, reason), stop_offer(ext, 0, "", trunk, reason)};
}

}  // namespace pbx
