// The stand-in's key telephones: the phone requests' answers and the events
// they raise, the controls that play a person at the telephone, and their
// lines on the program's standard input.
#include "pbx/phones.h"

#include <cstdlib>
#include <sstream>

#include "pbx/answers.h"
#include "pbx/ports.h"
#include "pbx/standin.h"

#include "event_bytes.h"

namespace pbx {
namespace {

using event_bytes::port_of;

// Function codes of the phone requests.
enum : std::uint8_t {
  // The codes answer() takes as phone requests; it names them in two switches, so a new code has
  // to be added to both.
  kButtonCtl = 0x22, kSetLamp = 0x23, kSetDisplay = 0x24, kSetVolume = 0x25, kSetRing = 0x26,
  kFilter = 0x28, kButtonInfo = 0x35, kDisplayCtl = 0x36, kTone = 0x38, kLampCtl = 0x39, kSetHook = 0x3A,
};

// Masks of the filter that let an event through.
constexpr std::uint32_t kOther = 0x1, kDisplay = 0x20, kLamp = 0x40, kRingMode = 0x80, kRingVolume = 0x100;
// Both tables are indexed by device position, 0 handset, 1 speaker, 2 headset, the order the hook
// and volume arrays of PhoneState use too.
constexpr std::uint32_t kHookBits[3] = {0x200, 0x1000, 0x8000};
constexpr std::uint32_t kVolumeBits[3] = {0x400, 0x2000, 0x10000};

// Takes the port by name and turns it into its number; the event builders below share it and give
// their fields in the order they are sent.
Bytes ev(std::uint8_t code, const std::string& port, const Bytes& fields) {
  return event_payload(code, port_of(port), fields);
}

// Takes exactly one device bit: 1, 2 and 4 give 0, 1 and 2. No bit, or a mask such as 3, gives -1,
// which must be refused before it is used as an index.
int device_index(std::uint8_t dev) { return dev == 1 ? 0 : dev == 2 ? 1 : dev == 4 ? 2 : -1; }

// A byte past the end reads as 0, so a short request behaves as if its missing parameters were
// zero. Copies of variable length need their own length check.
std::uint8_t at(const Bytes& q, std::size_t i) { return i < q.size() ? q[i] : 0; }

}  // namespace

// State 0 is pressed, 1 released and 2 pressed and released at once, as answer() derives it from
// the command.
Bytes phone_button_event(const std::string& port, std::uint8_t id, std::uint8_t state) {
  return ev(0x30, port, {id, state});
}
Bytes phone_lamp_event(const std::string& port, std::uint8_t id, std::uint8_t led, std::uint8_t colour) {
  return ev(0x31, port, {id, led, colour});
}
Bytes phone_ring_event(const std::string& port, std::uint8_t pattern, std::uint8_t level, std::uint8_t kind) {
  return ev(0x32, port, {pattern, level, kind});
}
// The character set byte and the row text together form one field, so the character set must come
// first in the body.
Bytes phone_display_event(const std::string& port, std::uint8_t charset, const std::string& image) {
  Bytes f;
  Bytes body{charset};
  body.insert(body.end(), image.begin(), image.end());
  event_bytes::put_field(f, body);
  return ev(0x33, port, f);
}
Bytes phone_volume_event(const std::string& port, std::uint8_t devices, std::uint8_t level) {
  return ev(0x34, port, {devices, level});
}
// The devices byte is sent as a mask with bits 1, 2 and 4; unlike device_index(), it may name
// several devices at once.
Bytes phone_hook_event(const std::string& port, std::uint8_t devices, std::uint8_t mode) {
  return ev(0x35, port, {devices, mode});
}
Bytes phone_buttoninfo_event(const std::string& port, std::uint8_t key, std::uint16_t function,
                             const std::string& text) {
  Bytes f{key};
  put_u16(f, function);
  event_bytes::put_field(f, text);
  return ev(0x3B, port, f);
}

// Rebuilds the telephones from the configuration under one lock, so no request meets a half-filled
// table. What requests and controls had changed is dropped, the event filters included, and a
// program has to set its filter again.
void Phones::set_config(const Config& config) {
  std::lock_guard<std::mutex> g(mu_);
  config_ = config;
  configured_ = true;
  phones_.clear();
  for (std::size_t i = 0; i < config.extensions.size(); i++) {
    const Extension& x = config.extensions[i];
    PhoneState p;
    p.port = port_name(config.extension_port(i));
    // Odd telephone types have the wide Shift-JIS display.
    if (x.tel_type & 1) {
      // Width 28 goes with character set 2; set_width() keeps the same pairing.
      p.width = 28;
      p.charset = 2;
    }
    // Bit d of the mask stands for device d: with hook_bits 6 the speaker and the headset take
    // hook_mode and the handset keeps its default.
    for (int d = 0; d < 3; d++)
      if (x.terminal.hook_bits & (1 << d)) p.hook[d] = x.terminal.hook_mode;
    p.volume[0] = x.terminal.volume_handset;
    p.volume[1] = x.terminal.volume_speaker;
    p.volume[2] = x.terminal.volume_headset;
    for (const ButtonDef& b : x.buttons)
      if (b.key < kPhoneButtons) {
        // The key is an index into a fixed number of buttons, hence the check above. When two
        // definitions have the same key, the later one stays.
        p.buttons[b.key].function = b.function;
        p.buttons[b.key].text = b.data.substr(0, 33);
      }
    // The key is the name as port_name() writes it, such as E001, which is also how answer() looks
    // up the port of a request.
    phones_[p.port] = p;
  }
}

// Takes no lock itself: the caller must hold mu_ and may use the pointer only while holding it,
// because set_config() empties the map.
PhoneState* Phones::find(const std::string& port) {
  auto it = phones_.find(port);
  return it == phones_.end() ? nullptr : &it->second;
}

// Gives a copy, so the caller can read it after the lock is released while requests go on changing
// the telephone.
std::optional<PhoneState> Phones::state(const std::string& port) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = phones_.find(port);
  if (it == phones_.end()) return std::nullopt;
  return it->second;
}

// Cuts or pads each row to exactly the width, in bytes, and joins them without separators, so at
// width 24 the second row starts at byte 24. The stored rows stay as they are. The callers hold
// mu_.
Bytes Phones::display_image(const PhoneState& p) const {
  std::string image;
  for (const std::string& r : p.rows) {
    std::string row = r.substr(0, static_cast<std::size_t>(p.width));
    row.resize(static_cast<std::size_t>(p.width), ' ');
    image += row;
  }
  return phone_display_event(p.port, p.charset, image);
}

// No value means that this is not a phone request and the caller may try elsewhere; otherwise the
// result is the answer. A request that succeeds changes the state first, then appends an event if
// the filter set for that telephone lets it through. A refused one changes nothing.
std::optional<Bytes> Phones::answer(const Bytes& q, std::vector<Bytes>* events) {
  // Eight bytes come before the parameters: 'R' first, the function code at 1 and the port number
  // at 2.
  if (q.size() < 8 || q[0] != 'R') return std::nullopt;
  std::uint8_t code = q[1];
  // The code is checked before the port, or a request of another kind at a port without a
  // telephone would get the 255 refusal below.
  switch (code) {
    case kButtonCtl: case kSetLamp: case kSetDisplay: case kSetVolume: case kSetRing: case kFilter:
    case kButtonInfo: case kDisplayCtl: case kTone: case kLampCtl: case kSetHook: break;
    default: return std::nullopt;
  }
  // Held to the end, because p points into the map.
  std::lock_guard<std::mutex> g(mu_);
  PhoneState* p = find(port_name(get_u16(q, 2)));
  // A port without a key telephone cannot take any phone request.
  if (p == nullptr) return result_payload(q, 1, 255);
  auto fail = [&](std::uint8_t e) { return result_payload(q, 1, e); };
  auto ok = [&] { return result_payload(q, 0, 0); };
  const std::size_t P = 8;  // parameters
  switch (code) {
    case kFilter:
      // These masks decide which events later requests raise: phone_states for lamp, display,
      // ring, volume, hook and button information, button_states for buttons.
      p->phone_states = get_u32(q, P + 2);
      p->button_modes = get_u32(q, P + 6);
      p->button_states = get_u32(q, P + 10);
      p->filters++;
      return ok();
    case kSetLamp: {
      std::uint8_t id = at(q, P), led = at(q, P + 1), colour = at(q, P + 3);
      // Checked before the id is used as an index.
      if (id >= kPhoneButtons) return fail(1);
      if (led > 7) return fail(2);
      p->buttons[id].led = led;
      p->buttons[id].colour = colour;
      if (p->phone_states & kLamp) events->push_back(phone_lamp_event(p->port, id, led, colour));
      return ok();
    }
    case kSetDisplay: {
      std::uint8_t row = at(q, P), k = at(q, P + 2);
      // The count k includes the mode byte, so it is at least 1. With k = 5 the text is the four
      // bytes from P + 4 to P + 7, and the request must hold P + 8 bytes; without this check the
      // copy would run past its end.
      if (row < 1 || row > 3 || k == 0 || q.size() < P + 3 + k) return fail(1);
      // The row image: the column's blanks and the text after the mode byte.
      p->rows[row - 1] = std::string(q.begin() + P + 4, q.begin() + P + 3 + k);
      // The event carries the whole display, not just the row that changed.
      if (p->phone_states & kDisplay) events->push_back(display_image(*p));
      return ok();
    }
    case kSetHook: {
      int d = device_index(at(q, P));
      std::uint8_t mode = at(q, P + 1);
      // Refuses the handset, index 0, as well as an unknown device, -1: a request can set only the
      // speaker's and the headset's hook.
      if (d < 1) return fail(1);
      if (mode != 1 && mode != 8) return fail(2);
      p->hook[d] = mode;
      if (p->phone_states & kHookBits[d]) events->push_back(phone_hook_event(p->port, at(q, P), mode));
      return ok();
    }
    case kSetVolume: {
      int d = device_index(at(q, P));
      std::uint8_t level = at(q, P + 1);
      // Here the handset is allowed, and any level byte is stored as it comes.
      if (d < 0) return fail(1);
      p->volume[d] = level;
      if (p->phone_states & kVolumeBits[d]) events->push_back(phone_volume_event(p->port, at(q, P), level));
      return ok();
    }
    case kSetRing: {
      std::uint16_t pattern = get_u16(q, P);
      std::uint8_t level = at(q, P + 2), bank = at(q, P + 3);
      // The limit of 9 also makes the narrowing of the pattern to one byte below lossless.
      if (pattern > 9 || (bank != 1 && bank != 2)) return fail(2);
      // Must be worked out before the new values are stored. Setting the same ring again is
      // answered with success but raises no event.
      bool changed = p->ring_pattern != pattern || p->ring_level != level || p->ring_kind != bank;
      p->ring_pattern = static_cast<std::uint8_t>(pattern);
      p->ring_level = level;
      p->ring_kind = bank;
      // One event carries both pattern and level, so either mask bit is enough.
      if (changed && (p->phone_states & (kRingMode | kRingVolume)))
        events->push_back(phone_ring_event(p->port, p->ring_pattern, level, bank));
      return ok();
    }
    case kButtonInfo: {
      std::uint8_t id = at(q, P), n = at(q, P + 3);
      if (id >= kPhoneButtons) return fail(1);
      // The text is n bytes after four bytes of parameters; with n = 10 the request must hold P +
      // 14 bytes. The check keeps the copy below inside the request.
      if (n > 32 || q.size() < P + 4 + n) return fail(2);
      p->buttons[id].function = get_u16(q, P + 1);
      p->buttons[id].text = std::string(q.begin() + P + 4, q.begin() + P + 4 + n);
      if (p->phone_states & kOther)
        events->push_back(phone_buttoninfo_event(p->port, id, p->buttons[id].function, p->buttons[id].text));
      return ok();
    }
    case kButtonCtl: {
      std::uint8_t id = at(q, P), cmd = at(q, P + 1);
      if (id >= kPhoneButtons) return fail(1);
      if (cmd < 1 || cmd > 3) return fail(2);
      // 1 presses, 2 releases, 3 presses and releases at once.
      std::uint8_t state = cmd == 1 ? 0 : cmd == 2 ? 1 : 2;
      p->buttons[id].state = state;
      // Any bit in button_states lets every button event through; the single bits are not compared
      // with the state.
      if (p->button_states != 0) events->push_back(phone_button_event(p->port, id, state));
      return ok();
    }
    case kDisplayCtl:
      p->display_control = at(q, P + 2) == 1;
      return ok();
    case kLampCtl: {
      std::uint8_t on = at(q, P), m = at(q, P + 1);
      // All ids are checked before anything is stored, so a refused request leaves the earlier
      // lamp control as it was.
      for (std::size_t k = 0; k < m; k++)
        if (at(q, P + 2 + k) >= kPhoneButtons) return fail(1);
      p->lamp_control = on == 1;
      // Both ends are limited to the request's size. A request of 12 bytes that announces five ids
      // gives the range from 10 to 12, so two ids are kept.
      p->lamp_ids.assign(q.begin() + static_cast<std::ptrdiff_t>(std::min(q.size(), P + 2)),
                         q.begin() + static_cast<std::ptrdiff_t>(std::min(q.size(), P + 2 + m)));
      return ok();
    }
    case kTone: {
      std::uint8_t mode = at(q, P);
      if (mode != 0 && mode != 1 && mode != 2 && mode != 4) return fail(1);
      // The tone is only recorded, with its duration; no event follows.
      p->tone_mode = mode;
      p->tone_ms = get_u32(q, P + 2);
      return ok();
    }
    default: return std::nullopt;
  }
}

// Like the controls below, returns the event for the caller to send and does not look at the
// filter. An empty result means that the port has no telephone.
Bytes Phones::press(const std::string& port, std::uint8_t id) {
  std::lock_guard<std::mutex> g(mu_);
  PhoneState* p = find(port);
  if (p == nullptr) return {};
  if (id < kPhoneButtons) p->buttons[id].state = 0;
  return phone_button_event(port, id, 0);
}

Bytes Phones::release(const std::string& port, std::uint8_t id) {
  std::lock_guard<std::mutex> g(mu_);
  PhoneState* p = find(port);
  if (p == nullptr) return {};
  if (id < kPhoneButtons) p->buttons[id].state = 1;
  return phone_button_event(port, id, 1);
}

Bytes Phones::set_lamp(const std::string& port, std::uint8_t id, std::uint8_t led, std::uint8_t colour) {
  std::lock_guard<std::mutex> g(mu_);
  PhoneState* p = find(port);
  if (p == nullptr) return {};
  // An id out of range changes no button, but its event is still returned, so a program can be
  // tried with such values.
  if (id < kPhoneButtons) {
    p->buttons[id].led = led;
    p->buttons[id].colour = colour;
  }
  return phone_lamp_event(port, id, led, colour);
}

Bytes Phones::set_display(const std::string& port, int row, const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  PhoneState* p = find(port);
  if (p == nullptr || row < 1 || row > 3) return {};
  // Kept at full length; display_image() fits it to the width, so text cut at 24 shows again after
  // a change to 28.
  p->rows[static_cast<std::size_t>(row - 1)] = text;
  return display_image(*p);
}

Bytes Phones::set_width(const std::string& port, int width) {
  std::lock_guard<std::mutex> g(mu_);
  PhoneState* p = find(port);
  if (p == nullptr || (width != 24 && width != 28)) return {};
  p->width = width;
  p->charset = width == 28 ? 2 : 1;
  return display_image(*p);
}

// Returns an event even when nothing changes, unlike the ring request.
Bytes Phones::set_ring(const std::string& port, std::uint8_t pattern, std::uint8_t level, std::uint8_t kind) {
  std::lock_guard<std::mutex> g(mu_);
  PhoneState* p = find(port);
  if (p == nullptr) return {};
  p->ring_pattern = pattern;
  p->ring_level = level;
  p->ring_kind = kind;
  return phone_ring_event(port, pattern, level, kind);
}

Bytes Phones::set_volume(const std::string& port, std::uint8_t devices, std::uint8_t level) {
  std::lock_guard<std::mutex> g(mu_);
  PhoneState* p = find(port);
  if (p == nullptr) return {};
  // Devices 5 sets the handset and the headset. Higher bits match no device here but still go out
  // in the event.
  for (int d = 0; d < 3; d++)
    if (devices & (1 << d)) p->volume[d] = level;
  return phone_volume_event(port, devices, level);
}

Bytes Phones::set_hook(const std::string& port, std::uint8_t devices, std::uint8_t mode) {
  std::lock_guard<std::mutex> g(mu_);
  PhoneState* p = find(port);
  if (p == nullptr) return {};
  // The handset can be set here too, which the hook request refuses.
  for (int d = 0; d < 3; d++)
    if (devices & (1 << d)) p->hook[d] = mode;
  return phone_hook_event(port, devices, mode);
}

Bytes Phones::program(const std::string& port, std::uint8_t id, std::uint16_t function, const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  PhoneState* p = find(port);
  if (p == nullptr) return {};
  if (id < kPhoneButtons) {
    p->buttons[id].function = function;
    // Only the stored text is cut; the event below takes the text as given.
    p->buttons[id].text = text.substr(0, 33);
  }
  return phone_buttoninfo_event(port, id, function, text);
}

namespace {

// The whole word must be a number within lo and hi, or *v stays untouched. Base 0 takes decimal,
// 0x for hexadecimal and a leading 0 for octal, so "010" is 8.
bool num(const std::string& s, long lo, long hi, long* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  long n = std::strtol(s.c_str(), &end, 0);
  if (*end != '\0' || n < lo || n > hi) return false;
  *v = n;
  return true;
}

std::string describe(const PhoneState& p) {
  std::ostringstream o;
  o << p.port << " display(" << p.width << "):";
  for (const std::string& r : p.rows) o << " [" << r << "]";
  // The casts print the bytes as numbers rather than characters. std::hex stays in force once set,
  // so it comes after the decimal values.
  o << " hook " << int(p.hook[0]) << "/" << int(p.hook[1]) << "/" << int(p.hook[2]) << " volume " << int(p.volume[0])
    << "/" << int(p.volume[1]) << "/" << int(p.volume[2]) << " ring " << int(p.ring_pattern) << "," << int(p.ring_level)
    << "," << int(p.ring_kind) << std::hex << " filter 0x" << p.phone_states << " 0x" << p.button_modes << " 0x"
    << p.button_states;
  return o.str();
}

}  // namespace

// No value means that the line is not a phone command. Otherwise the vector holds the one event to
// send, or is empty and *reply holds the text to show.
std::optional<std::vector<Bytes>> phone_command(StandIn& standin, const std::vector<std::string>& w,
                                                std::string* reply) {
  if (w.empty() || w[0] != "phone") return std::nullopt;
  const char* usage =
      "phone P press|release ID | lamp ID LED [COLOUR] | display ROW TEXT | width 24|28 | ring PATTERN LEVEL [KIND] | "
      "volume DEVICES LEVEL | hook DEVICES MODE | program ID FUNCTION [TEXT] | event CODE [HEX ...] | show";
  auto bad = [&]() -> std::optional<std::vector<Bytes>> {
    *reply = std::string("usage: ") + usage;
    return std::vector<Bytes>{};
  };
  if (w.size() < 3 || !parse_port(w[1])) return bad();
  Phones& ph = standin.phones();
  const std::string& port = w[1];
  const std::string& cmd = w[2];
  // A missing word becomes an empty string, which num() refuses, so an incomplete command ends at
  // the usage text.
  auto arg = [&](std::size_t i) { return i < w.size() ? w[i] : std::string(); };
  auto rest = [&](std::size_t from) {
    std::string s;
    for (std::size_t i = from; i < w.size(); i++) s += (i > from ? " " : "") + w[i];
    return s;
  };
  // c is the colour or the ring kind and stays 1 when the optional word is left out.
  long a = 0, b = 0, c = 1;
  Bytes f;
  if (cmd == "show") {
    auto s = ph.state(port);
    *reply = s ? describe(*s) : port + ": no phone";
    return std::vector<Bytes>{};
  } else if ((cmd == "press" || cmd == "release") && num(arg(3), 0, 255, &a)) {
    f = cmd == "press" ? ph.press(port, (std::uint8_t)a) : ph.release(port, (std::uint8_t)a);
  } else if (cmd == "lamp" && num(arg(3), 0, 255, &a) && num(arg(4), 0, 255, &b) &&
             (w.size() < 6 || num(arg(5), 0, 255, &c))) {
    f = ph.set_lamp(port, (std::uint8_t)a, (std::uint8_t)b, (std::uint8_t)c);
  } else if (cmd == "display" && num(arg(3), 1, 3, &a)) {
    // Without text the row is set empty and shows as blanks.
    f = ph.set_display(port, (int)a, rest(4));
  } else if (cmd == "width" && num(arg(3), 24, 28, &a)) {
    f = ph.set_width(port, (int)a);
  } else if (cmd == "ring" && num(arg(3), 0, 255, &a) && num(arg(4), 0, 255, &b) &&
             (w.size() < 6 || num(arg(5), 0, 255, &c))) {
    f = ph.set_ring(port, (std::uint8_t)a, (std::uint8_t)b, (std::uint8_t)c);
  } else if ((cmd == "volume" || cmd == "hook") && num(arg(3), 0, 255, &a) && num(arg(4), 0, 255, &b)) {
    f = cmd == "volume" ? ph.set_volume(port, (std::uint8_t)a, (std::uint8_t)b)
                        : ph.set_hook(port, (std::uint8_t)a, (std::uint8_t)b);
  } else if (cmd == "program" && num(arg(3), 0, 255, &a) && num(arg(4), 0, 65535, &b)) {
    f = ph.program(port, (std::uint8_t)a, (std::uint16_t)b, rest(5));
  } else if (cmd == "event" && num("0x" + arg(3), 0, 255, &a)) {
    // Code and fields are hexadecimal without a prefix: "30" is 0x30. The event is built without
    // looking up a telephone or changing its state.
    Bytes fields;
    for (std::size_t i = 4; i < w.size(); i++) {
      long v = 0;
      // One bad byte drops the whole event.
      if (!num("0x" + w[i], 0, 255, &v)) return bad();
      fields.push_back((std::uint8_t)v);
    }
    f = event_payload((std::uint8_t)a, port_of(port), fields);
  } else {
    return bad();
  }
  if (f.empty()) {
    *reply = port + ": no phone";
    return std::vector<Bytes>{};
  }
  return std::vector<Bytes>{f};
}

}  // namespace pbx
