// The line information and digit events the PBX sends on the link (binary
// form, payloads with the kind letter first; the caller frames them):
// forwarding in two parts, received user-user information, a call's reason
// and moved-to number, charging, the end of a
// digit gathering, a monitored digit and the end of a generation.
//
//   for (auto& p : pbx::forwarding("E001", fwd)) pbx.send_frame(p);
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pbx/framing.h"

namespace pbx {

// A port's forwarding as the PBX reports it: do-not-disturb and the
// destinations of the eight slots ("" free), in slot order (kinds 6, 7, 8,
// 10, 11, 12, 13, 15).
struct ForwardReport {
  bool dnd = false;
  std::array<std::string, 8> slots;
  std::uint8_t rings = 3;  // the no-answer ring count the first part carries
};

// "FR" and "1F": the first part carries DND, slot 1, the ring count, slots 3
// and 4 and slot 2; the second slots 5 to 8.
std::vector<Bytes> forwarding(const std::string& port, const ForwardReport& f);
// "RU": UUI received on the call of port and key from other.
Bytes receive_uui(const std::string& port, int key, const std::string& other, const Bytes& uui);
// "RR": reason (3 characters) and moved-to number of a call.
Bytes receive_reason(const std::string& port, int key, const std::string& other, const std::string& reason,
                     const std::string& moved_to);
// "MW" is pbx::message_waiting of pbx/feature_events.h.
// "CG": charging text of a call.
Bytes charging(const std::string& port, int key, const std::string& other, const std::string& text);
// How a gathering ended ("GD" termination byte).
enum class GatherEnd : std::uint8_t { BufferFull = 0, TermDigit = 1, FirstTimeout = 2, InterTimeout = 3, Cancel = 4 };
// "GD": the digits gathered for end-to-end ID id.
Bytes gathered(const std::string& port, int key, const std::string& other, std::uint32_t id, const std::string& digits,
               GatherEnd end);
// "MD": one digit heard on the call.
Bytes monitored_digit(const std::string& port, int key, const std::string& other, char digit);
// "GT": a generation of end-to-end ID id ended (0 done, 1 cancelled).
Bytes generated(const std::string& port, int key, const std::string& other, std::uint32_t id, std::uint8_t end);

}  // namespace pbx
