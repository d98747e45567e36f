// The key telephones of the stand-in: one per real extension, with its
// display (3 rows of 24 characters in the 24-character terminals' set, or
// 28 in Shift-JIS), 227 lamps and buttons (function number and text), the
// ringer, three volumes, three hook switches and the last filter masks the
// provider sent. The phone requests are answered here (success, or the
// PBX's refusal of a value it cannot take) and, on success, raise the event
// that reports the change when the phone's masks ask for it. Controls play
// a person at the telephone: every one sends its event whatever the masks.
//
//   pbx::Phones& p = standin.phones();
//   standin.send_frame(p.press("E001", 30));          // PHONE_BUTTON down
//   standin.send_frame(p.set_display("E001", 1, "HELLO"));
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pbx/config.h"
#include "pbx/framing.h"

namespace pbx {

constexpr int kPhoneButtons = 227;

struct PhoneButton {
  std::uint8_t state = 1;        // PBX button state: 0 down, 1 up, 2 both
  std::uint16_t function = 0;    // PBX key-function number
  std::string text;              // the additional text (at most 33 characters)
  std::uint8_t led = 0;          // LED pattern 0-7
  std::uint8_t colour = 0;
};

struct PhoneState {
  std::string port;              // "E001"
  int width = 24;                // display row width: 24 or 28
  std::uint8_t charset = 1;      // 1: 24-character terminals' set, 2: Shift-JIS
  std::array<std::string, 3> rows;
  std::array<PhoneButton, kPhoneButtons> buttons;
  std::uint8_t ring_pattern = 0, ring_level = 0, ring_kind = 1;
  std::uint8_t hook[3] = {1, 1, 1};    // handset, speaker, headset
  std::uint8_t volume[3] = {4, 4, 4};  // handset, speaker, headset
  std::uint32_t phone_states = 0, button_modes = 0, button_states = 0;  // the last filter
  int filters = 0;               // filter requests received
  bool display_control = false, lamp_control = false;
  std::vector<std::uint8_t> lamp_ids;  // of the last lamp control
  std::uint8_t tone_mode = 0;
  std::uint32_t tone_ms = 0;
};

// The link payloads of the phone events ("e", code, port, fields).
Bytes phone_button_event(const std::string& port, std::uint8_t id, std::uint8_t state);
Bytes phone_lamp_event(const std::string& port, std::uint8_t id, std::uint8_t led, std::uint8_t colour);
Bytes phone_ring_event(const std::string& port, std::uint8_t pattern, std::uint8_t level, std::uint8_t kind);
// charset, then the rows as they stand (any length: a bad width is sent as given).
Bytes phone_display_event(const std::string& port, std::uint8_t charset, const std::string& image);
Bytes phone_volume_event(const std::string& port, std::uint8_t devices, std::uint8_t level);
Bytes phone_hook_event(const std::string& port, std::uint8_t devices, std::uint8_t mode);
Bytes phone_buttoninfo_event(const std::string& port, std::uint8_t key, std::uint16_t function, const std::string& text);

class Phones {
 public:
  // The phones of the model's real extensions (made on first use).
  void set_config(const Config& config);

  // The answer of a phone request (nullopt: not a phone request, the default
  // answer stands) and, on success, the events it raises.
  std::optional<Bytes> answer(const Bytes& request, std::vector<Bytes>* events);

  // A copy of a phone's state; nullopt for a port without a phone.
  std::optional<PhoneState> state(const std::string& port) const;

  // Controls: the phone changes and the event to send is returned (empty
  // for a port without a phone). Values are taken as they are.
  Bytes press(const std::string& port, std::uint8_t id);
  Bytes release(const std::string& port, std::uint8_t id);
  Bytes set_lamp(const std::string& port, std::uint8_t id, std::uint8_t led, std::uint8_t colour = 1);
  // Row 1-3 of the display; the image sent holds all three rows.
  Bytes set_display(const std::string& port, int row, const std::string& text);
  Bytes set_width(const std::string& port, int width);  // 24 or 28; sends the display
  Bytes set_ring(const std::string& port, std::uint8_t pattern, std::uint8_t level, std::uint8_t kind = 1);
  Bytes set_volume(const std::string& port, std::uint8_t devices, std::uint8_t level);
  Bytes set_hook(const std::string& port, std::uint8_t devices, std::uint8_t mode);
  Bytes program(const std::string& port, std::uint8_t id, std::uint16_t function, const std::string& text);

 private:
  PhoneState* find(const std::string& port);
  Bytes display_image(const PhoneState& p) const;
  mutable std::mutex mu_;
  Config config_;
  bool configured_ = false;
  std::map<std::string, PhoneState> phones_;
};

class StandIn;
// One line of the program's standard input for a phone:
//   phone E001 press|release <id>          phone E001 lamp <id> <led> [colour]
//   phone E001 display <row> <text ...>    phone E001 width 24|28
//   phone E001 ring <pattern> <level> [kind]
//   phone E001 volume <devices> <level>    phone E001 hook <devices> <mode>
//   phone E001 program <id> <function> [text]
//   phone E001 event <code hex> [bytes hex ...]   (any phone event, any bytes)
//   phone E001 show
// nullopt: not a phone line; otherwise the frames to send (empty with *reply
// set for a malformed line or "show").
std::optional<std::vector<Bytes>> phone_command(StandIn& standin, const std::vector<std::string>& words,
                                                std::string* reply);

}  // namespace pbx
