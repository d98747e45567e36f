// The events of an outgoing call the PBX sends on the link (binary form,
// payloads with the kind letter first; the caller frames them): dial tone,
// dialling, ringback and busy in two parts each, hold and a held party
// hanging up, special information, proceeding in two parts.
//
//   for (auto& p : pbx::ringback("E001", 0, "", "E002")) pbx.send_frame(p);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pbx/framing.h"

namespace pbx {

// "DT": other "" for an internal dial tone, a trunk for an outside one;
// handle: the 4 bytes of the provider's call handle of the request that
// made the call, or empty for a call picked up at the telephone.
Bytes dial_tone(const std::string& port, int key, const std::string& far, const std::string& other,
                const Bytes& handle = {}, const std::string& caller = "");
// "DL": bearer byte (0x00 speech, 0x08 data, 0x10 voice; -1 none) and the
// number dialled.
Bytes dialing(const std::string& port, int key, const std::string& far, const std::string& other,
              const std::string& number, int bearer = 0x00);
// "RB" and "0A"; reason "" or the reason letters ("FN", "CC").
std::vector<Bytes> ringback(const std::string& port, int key, const std::string& far, const std::string& other,
                            const std::string& reason = "");
// "BS" and "0C"; release 0 busy, else the release reason digit '1'..'9'.
std::vector<Bytes> busy(const std::string& port, int key, const std::string& far, const std::string& other,
                        char release = 0);
// "OH": kind 0 or 1 as the PBX sends it (the provider reads 0 as kind 2).
Bytes on_hold(const std::string& port, int key, const std::string& far, const std::string& other, int kind = 1);
// "DH": the held party hung up.
Bytes held_released(const std::string& port, int key, const std::string& far, const std::string& other);
// "SI": the destination is unavailable.
Bytes special_info(const std::string& port, int key, const std::string& far = "");
// "PR" and "28".
std::vector<Bytes> proceeding(const std::string& port, int key, const std::string& far, const std::string& other);

// A whole outgoing call's start at a port, as the PBX reports it: dial tone
// (with the request's handle when a request made it), the number dialled,
// and ringback at an extension or proceeding on a trunk.
std::vector<Bytes> script_dialled(const std::string& port, int key, const std::string& to, const std::string& number,
                                  const Bytes& handle = {});

}  // namespace pbx
