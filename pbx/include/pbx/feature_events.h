// The events of the device-specific features the PBX sends on the link
// (binary form, payloads with the kind letter first): path-through data
// ("PT"), the end of a guidance message's playback ("GS") and recording
// ("39"), the far end holding the call ("HD") and the message-waiting lamp
// ("MW"). And a person's lines for them on the program's standard input:
//   pt P TEXT          (the text as path-through data; \s a blank)
//   gsend P [0|1|2]    gmrecend P [0|1|2]    held P OTHER [key] [0|1]    mw P DIGIT
//
//   pbx.send_frame(pbx::path_through("E001", "OK 0"));
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pbx/framing.h"

namespace pbx {

Bytes path_through(const std::string& port, const std::string& data);
// ending '0' finished, '1' stopped, anything else sent as it is.
Bytes guidance_play_end(const std::string& port, const std::string& other, char ending);
Bytes guidance_record_end(const std::string& port, const std::string& other, char ending);
// The far end other put the port's call on key on hold; mark 1 tells the
// port's own hold of the call (item 1 "1").
Bytes far_held(const std::string& port, int key, const std::string& other, int mark = 0);
Bytes message_waiting(const std::string& port, int lamp);

// One of the lines above as its frames; nullopt when it is none of them
// (empty with *reply set when malformed).
std::optional<std::vector<Bytes>> feature_command(const std::vector<std::string>& words, std::string* reply);

}  // namespace pbx
