// The transfer, conference and completion events the PBX sends on the link
// (binary form, payloads with the kind letter first; the caller frames
// them). Ports are texts ("E001", "C001"); key 0, 1-162, 250, 251.
//
//   standin.send_frame(pbx::setup_transfer("E001", 0, "", "T005"));
#pragma once

#include <string>

#include "pbx/framing.h"

namespace pbx {

// "ST": the port put its call with other aside and hears dial tone; kind 0
// or 1 as the PBX sends it.
Bytes setup_transfer(const std::string& port, int key, const std::string& far, const std::string& other, int kind = 1);
// "CF": the conference on conf set up at the port; party the far party of
// the initial call ("" when the conference was set up from nothing).
Bytes setup_conference(const std::string& port, int key, const std::string& far, const std::string& conf,
                       const std::string& party);
// "AC": party joined the conference on conf.
Bytes add_to_conference(const std::string& port, int key, const std::string& far, const std::string& conf,
                        const std::string& party);
// "PC": the conference on conf waits for a further party.
Bytes prepare_add_to_conference(const std::string& port, int key, const std::string& far, const std::string& conf);
// "CN" and "RC" of a conference port.
Bytes conference_set(const std::string& conf);
Bytes conference_released(const std::string& conf);
// "CC" and "UC": kind '0' call-back, '1' camp-on, '2' intrusion, '3' message.
Bytes complete_call(const std::string& port, int key, const std::string& target, char kind);
Bytes uncomplete_call(const std::string& port, int key, const std::string& target, char kind);

}  // namespace pbx
