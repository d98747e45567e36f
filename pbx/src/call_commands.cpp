// The far end typed by a person: one line of the stand-in program's
// standard input becomes the events of a call script.
#include <sstream>
#include <vector>

#include "pbx/call_events.h"
#include "pbx/device_events.h"
#include "pbx/feature_events.h"
#include "pbx/model_commands.h"
#include "pbx/outgoing_events.h"
#include "pbx/phones.h"
#include "pbx/ports.h"
#include "pbx/standin.h"

namespace pbx {
namespace {

// The length test holds a port to exactly four characters, whatever other spellings parse_port may
// accept.
bool is_port(const std::string& s) { return parse_port(s).has_value() && s.size() == 4; }

}  // namespace

// The first handler that takes the line decides it, so the order below matters: model_command, the
// fixed words, then phone_command, feature_command and device_command. A fixed word with too few
// valid ports matches no branch here and falls on to the later handlers. A true result doesn't
// promise that an event went out; the count in the reply tells that.
bool run_call_command(StandIn& standin, const std::string& line, std::string* reply) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  if (w.empty()) {
    *reply = "";
    return true;
  }
  const std::string& cmd = w[0];
  // A missing word reads as empty, so an optional caller may be left out and a missing port fails
  // is_port.
  auto arg = [&](std::size_t i) { return i < w.size() ? w[i] : std::string(); };
  auto ports = [&](std::size_t n) {
    for (std::size_t i = 1; i <= n; i++)
      if (!is_port(arg(i))) return false;
    return true;
  };
  std::vector<Bytes> frames;
  if (bool ok = false; model_command(standin, w, reply, &ok)) return ok;
  if (cmd == "offer" && ports(2)) {
    frames = script_trunk_offered(w[1], w[2], arg(3));
  } else if (cmd == "call" && ports(2)) {
    frames = script_internal_offered(w[1], w[2], arg(3));
  } else if (cmd == "answer" && ports(2)) {
    // A key that is not a number becomes 0, the same as none given.
    frames = script_answered(w[1], w[2], w.size() > 3 ? std::atoi(w[3].c_str()) : 0);
  } else if (cmd == "release" && ports(3)) {
    // Only 1 and 6 pass as a kind; any other word counts as none, which disconnect writes as an
    // empty field.
    char kind = w.size() > 4 && (w[4] == "1" || w[4] == "6") ? w[4][0] : 0;
    frames = script_released(w[1], w[2], w[3], kind);
  } else if (cmd == "abandon" && ports(2)) {
    // A missing or out-of-range reason falls back to '2', where busy below falls back to 0.
    char reason = w.size() > 3 && w[3].size() == 1 && w[3][0] >= '1' && w[3][0] <= '3' ? w[3][0] : '2';
    frames = script_abandoned(w[1], w[2], reason);
  } else if (cmd == "offhook" && ports(1)) {
    frames = {dial_tone(w[1], 0, "", "")};
  } else if (cmd == "dial" && ports(2) && w.size() > 3) {
    frames = {dialing(w[1], 0, "", w[2], w[3])};
  } else if (cmd == "ringback" && ports(2)) {
    frames = ringback(w[1], 0, "", w[2]);
  } else if (cmd == "busy" && ports(2)) {
    char reason = w.size() > 3 && w[3].size() == 1 && w[3][0] >= '1' && w[3][0] <= '9' ? w[3][0] : 0;
    frames = busy(w[1], 0, "", w[2], reason);
  } else if (cmd == "unavailable" && ports(1)) {
    frames = {special_info(w[1], 0)};
  } else if (cmd == "proceeding" && ports(2)) {
    frames = proceeding(w[1], 0, "", w[2]);
  } else if (cmd == "hold" && ports(2)) {
    frames = {on_hold(w[1], 0, "", w[2], w.size() > 3 && w[3] == "0" ? 0 : 1)};
  } else if (cmd == "heldgone" && ports(2)) {
    frames = {held_released(w[1], 0, "", w[2])};
  } else if (cmd == "out" && ports(1)) {
    frames = {out_of_service(w[1])};
  } else if (cmd == "in" && ports(1)) {
    frames = {in_service(w[1])};
  } else if (auto phone = phone_command(standin, w, reply)) {
    // An empty list means there are no events to send, so the reply tells success from failure:
    // one starting with "usage" fails.
    if (phone->empty()) return reply->rfind("usage", 0) != 0;
    frames = *phone;
  } else if (auto feature = feature_command(w, reply)) {
    // Unlike phone_command, an empty list here is a failure whatever the reply says.
    if (feature->empty()) return false;
    frames = *feature;
  } else if (auto device = device_command(w, reply)) {
    if (device->empty()) return false;
    frames = *device;
  } else {
    *reply = "not understood: " + line +
             " (offer T E [caller] | call E E | answer A B [key] | release A B BY [1|6] | abandon T E [1|2|3] | "
             "offhook P | dial P OTHER NUMBER | ringback P OTHER | busy P OTHER [1-9] | unavailable P | proceeding P OTHER | "
             "hold P OTHER [0|1] | heldgone P OTHER | out P | in P | agent | acd | acdend | monitor | tone | sound | unknown | "
             "paging | park | dnmode | sysdata | sysdataex | raw | pt | gsend | gmrecend | held | mw | phone | fwd | dnd | press | incoming | hangup)";
    return false;
  }
  int sent = 0;
  // A frame that is not sent doesn't stop the rest: with two of six failing, the reply reads "4 of
  // 6".
  for (const Bytes& f : frames) sent += standin.send_frame(f) > 0;
  *reply = cmd + ": " + std::to_string(sent) + " of " + std::to_string(frames.size()) + " events sent";
  return true;
}

}  // namespace pbx
