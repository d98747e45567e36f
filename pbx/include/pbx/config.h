// The PBX model the stand-in plays: its ports with their numbers, names,
// attributes, keys, status and forwarding, its park slots and its system data.
// Built from counts (with generated defaults) and changed entry by entry by a
// configuration file (config_file.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pbx/ports.h"

namespace pbx {

// What the status query reports for a port in its short form (all kinds).
struct PortStatus {
  std::uint8_t status = 0;      // the PBX's status code (0 idle ... 99 not mounted)
  std::uint8_t sub_kind = 0;
  std::uint16_t port_a = kNoPort;
  std::uint16_t port_b = kNoPort;
};

// An extension's long status form.
struct ExtensionStatus {
  std::uint8_t agent = 0;            // 0-3
  std::uint8_t agent2 = 0;
  std::uint8_t message_waiting = 0;  // 1 = a message is waiting
  std::uint8_t status = 0;
  std::uint8_t active_key = 0xFF;    // 0xFF: no active call
  std::uint16_t active_port = kNoPort;
  std::uint8_t wait_key = 0xFF;
  std::uint16_t wait_port = kNoPort;
  std::uint8_t held_key = 0xFF;
  std::uint16_t held_port = kNoPort;
  std::uint8_t conf_hold_key = 0xFF;
  std::uint16_t conf_hold_port = kNoPort;
  std::uint8_t call_hold_kind = 0;   // call on key 250
  std::uint16_t call_hold_port = kNoPort;
  std::uint8_t answer_hold_kind = 0; // call on key 251
  std::uint16_t answer_hold_port = kNoPort;
  std::uint8_t last_hold_key = 0xFF;
  std::vector<std::uint16_t> members;                             // first member list
  std::vector<std::pair<std::uint8_t, std::uint16_t>> members2;  // key, port
};

// One programmed key of a key telephone.
struct KeyDef {
  std::uint8_t key = 0;             // 1-164
  std::uint16_t port = kNoPort;     // the port the key shows
  std::uint8_t access = 0;          // 0-7
  std::uint8_t ring_mode = 0;
};

// One line or DSS key's function (the button programming).
struct ButtonDef {
  std::uint8_t key = 0;             // 1-226
  std::uint16_t function = 0;       // PBX function number
  std::string data;                 // additional data (up to 32 bytes)
};

struct TerminalInfo {
  std::uint8_t line_keys = 24;
  std::uint8_t dss_keys = 0;
  std::array<char, 2> tone_mode = {'0', '0'};
  std::uint8_t internal1 = 0, internal2 = 0;
  std::uint8_t external1 = 0, external2 = 0;
  std::uint8_t hook_bits = 0;       // 0x1 handset, 0x2 speaker, 0x4 headset
  std::uint8_t hook_mode = 1;
  std::uint8_t volume_handset = 4, volume_headset = 4, volume_speaker = 4;
  std::uint8_t label_type = 0;
};

struct Forwarding {
  std::uint8_t flag = 0;                    // non-zero: do not disturb (it overrides slot 1)
  std::array<std::string, 8> destinations;  // empty: not set
};

struct Extension {
  std::string number;
  std::string name;
  bool mounted = true;
  bool out_of_service = false;
  char kind = 'D';                  // "A", "D", "P" or "S"
  std::uint8_t transfer_id = 0;     // 0 or 1
  std::uint8_t rings = 3;           // rings before no-answer forwarding
  std::uint8_t park_group = 1;      // 1-64
  std::uint8_t tel_type = 0;        // 0-6
  std::uint8_t kit = 0;
  std::uint8_t line_key_count = 0;  // attribute "number of line keys"
  std::uint8_t login_result = 0;    // first-party log-in: 0 accepted, else the refusal reason
  std::vector<KeyDef> keys;
  std::vector<ButtonDef> buttons;
  TerminalInfo terminal;
  ExtensionStatus status;
  Forwarding forwarding;
};

struct VirtualExtension {
  std::string number;
  std::string name;
  bool mounted = true;
  PortStatus status;
  Forwarding forwarding;
};

struct Trunk {
  std::string number;
  std::string name;
  bool mounted = true;
  bool out_of_service = false;
  char kind = 'D';                  // "A" or "D"
  unsigned group = 0;               // 1-based trunk group, 0 none
  PortStatus status;
};

struct TrunkGroup {
  std::string number;
  std::string name;
  bool mounted = true;
  PortStatus status;
};

// Voice-mail and conference ports.
struct PlainPort {
  bool mounted = true;
  std::uint8_t parties = 0;         // conference ports: parties the port allows
  PortStatus status;
};

struct ParkSlot {
  std::uint8_t group = 1;           // 1-64
  std::uint8_t slot = 1;            // 1-64
  std::uint8_t state = 1;           // 0 free, 1 a call is parked
  std::uint16_t partner = kNoPort;
  std::uint16_t holder = kNoPort;
};

struct Counts {
  unsigned extensions = 0;
  unsigned trunks = 0;
  unsigned virtual_extensions = 0;
  unsigned voice_mail = 0;
  unsigned conference = 0;
  unsigned trunk_groups = 0;
  unsigned cap_keys = 0;
};

struct SystemData {
  std::string version = "2.05";     // four characters: digit, point, two digits
  std::uint8_t number_mode = 1;
  std::uint8_t destination = 0;     // market code; 4 makes the provider ask the CAP keys
  std::uint16_t value6 = 0;
  std::uint16_t value7 = 0;
  std::uint16_t keepalive_seconds = 30;
  std::uint16_t dtmf_min = 80;
  std::uint16_t dtmf_max = 200;
  std::uint8_t message_waiting_max = 16;
  std::uint16_t value11a = 0;
  std::uint16_t value11b = 0;
};

struct Config {
  SystemData system;
  std::vector<Extension> extensions;
  std::vector<VirtualExtension> virtual_extensions;
  std::vector<Trunk> trunks;
  std::vector<TrunkGroup> trunk_groups;
  std::vector<PlainPort> voice_mail;
  std::vector<PlainPort> conference;
  std::vector<PortStatus> cap_keys;   // CAP key ports A001...
  std::vector<ParkSlot> parks;

  // How often a keep-alive goes out, in milliseconds; 0: every
  // system.keepalive_seconds; negative: never.
  int keepalive_send_ms = 0;
  // Refusal reason for a log-in with a number that no extension has.
  std::uint8_t login_unknown_reason = 1;
  // Most records in one block of the multi-block answers (keys "u", parks "s" 2).
  unsigned records_per_block = 32;
  // Sub-code byte of the terminal-information answer "t" (copied unchanged by
  // the provider, which looks for the character "0").
  std::uint8_t terminal_subcode = '0';

  Counts counts() const;
  // Port of extension i (0-based), of virtual extension i (numbered after the
  // extensions), of trunk i, ...
  std::uint16_t extension_port(std::size_t i) const { return make_port(PortKind::Extension, static_cast<unsigned>(i + 1)); }
  std::uint16_t virtual_port(std::size_t i) const {
    return make_port(PortKind::Extension, static_cast<unsigned>(extensions.size() + i + 1));
  }
  // The dial number of a port, empty when the model has none.
  std::string number_of(std::uint16_t port) const;
  // Index of the extension with this dial number, or -1.
  int find_extension(const std::string& number) const;
};

// Counts with every entry generated: numbers, names, keys, buttons.
Config make_config(const Counts& counts);
// A small PBX for tests and the demonstration.
Config small_config();
// The largest PBX the provider can take: 512 extensions and 512 trunks (the
// call handle holds a 9-bit port index), 486 virtual extensions (extension
// numbers end at 998, 999 addresses all), 998 trunk groups, voice-mail and
// conference ports, 999 CAP key ports, every extension with 164 keys, and a
// call parked in every slot of the 64 park groups.
Config large_config();

}  // namespace pbx
