// The device, ACD, park-state and system-data events the PBX sends on the
// link (binary form, payloads with the kind letter first; the caller frames
// them): ACD status "2A", directory-number mode "2B", monitored extension
// "2C", tone "2D", sound "2E", terminal "2F", unknown state "36", paging
// "38", park state "3C", system data "3D" and "3F". Values are passed as
// they are, so that any value (also one the provider must refuse) can be
// sent; raw_event() sends any bytes at all.
//
//   pbx.send_frame(pbx::park_state(3, 5, 1, "T002", "E001", ""));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pbx/framing.h"

namespace pbx {

// "2A": status 0-4 agent state, 5 ACD call offered, 6 ended; value the
// agent or offering value; party the other party's port ("" none).
Bytes acd_status(const std::string& port, int key, std::uint8_t status, std::uint8_t value,
                 const std::string& caller = "", const Bytes& uui = {}, const std::string& party = "");
// "2B": the directory-number mode (1-4).
Bytes dn_mode(std::uint8_t mode);
// "2C" of a monitored extension: in use and forwarding (0 or 1).
Bytes ext_monitor(const std::string& port, std::uint8_t in_use, std::uint8_t forwarding);
// "2D": a tone detected on the call with party.
Bytes tone(const std::string& port, const std::string& party);
// "2E": a sound (code 0-9) played to the call with party on the key.
Bytes sound(const std::string& port, int key, const std::string& party, std::uint8_t code);
// "2F".
Bytes terminal(const std::string& port, std::uint8_t value = 0);
// "36": the call on the key is in an unknown state (a call-back after a
// pickup or unpark with call-back).
Bytes unknown_state(const std::string& port, int key, const std::string& far = "");
// "38": the paging system's status.
Bytes paging(const std::string& port, std::uint8_t status);
// "3C": slot of a park group taken (state 1) or freed (0); ports "" none.
Bytes park_state(std::uint8_t group, std::uint8_t slot, std::uint8_t state, const std::string& parked,
                 const std::string& parking, const std::string& retriever);
// "3D" (status 1: the system data changed) and "3F".
Bytes system_data_change(std::uint8_t status = 1);
Bytes system_data_change_ex(const std::string& port = "E001", std::uint8_t value = 0);
// Any event: the code and the bytes after it, as given.
Bytes raw_event(std::uint8_t code, const Bytes& rest);

class StandIn;
// One line of the program's standard input for these events:
//   agent E001 <status> [value]          acd E001 <key> <value> <party> [caller] [uui]
//   acdend E001 <key> <party>            monitor E002 <in-use 0|1> <forwarding 0|1>
//   tone E001 <party>                    sound E001 <key> <party> <code>
//   unknown E001 [key]                   paging E001 <status>
//   park <group> <slot> <0|1> [parked|-] [parking|-] [retriever|-]
//   dnmode <mode>   sysdata [status]   sysdataex   raw <code hex> [bytes hex ...]
// nullopt: not one of these commands; otherwise the frames to send (empty
// with *reply set when the line is one of them but malformed).
std::optional<std::vector<Bytes>> device_command(const std::vector<std::string>& words, std::string* reply);

}  // namespace pbx
