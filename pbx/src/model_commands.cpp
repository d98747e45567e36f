// The model's standard-input lines: forwarding and do-not-disturb set at
// the PBX's side, reported to the provider as the PBX reports them; digits
// pressed at a port, heard by the other party of its call.
#include "pbx/model_commands.h"

#include "pbx/ports.h"
#include "pbx/standin.h"

namespace pbx {

bool model_command(StandIn& standin, const std::vector<std::string>& w, std::string* reply, bool* ok) {
  if (w.empty() || (w[0] != "fwd" && w[0] != "dnd" && w[0] != "press" && w[0] != "incoming" && w[0] != "hangup"))
    return false;
  *ok = false;
  const bool port_ok = w.size() > 1 && w[1].size() == 4 && parse_port(w[1]).has_value();
  if (w[0] == "incoming" || w[0] == "hangup") return incoming_command(standin, w, reply, ok);
  if (w[0] == "press") {
    if (!port_ok || w.size() != 3 || w[2].size() > 64 ||
        w[2].find_first_not_of("0123456789*#ABCD") != std::string::npos) {
      *reply = "usage: press E001 <digits 0-9 * # A-D>";
      return true;
    }
    if (!standin.press_digits(w[1], w[2])) {
      *reply = "press: the call model is off";
      return true;
    }
    *ok = true;
    *reply = "press " + w[1] + ": " + w[2];
    return true;
  }
  int slot = 0;
  std::string dest;
  if (w[0] == "fwd") {
    if (!port_ok || w.size() != 4 || w[2].size() != 1 || w[2][0] < '1' || w[2][0] > '8' ||
        (w[3] != "-" && w[3].size() > 32)) {
      *reply = "usage: fwd E001 <slot 1-8> <destination|->";
      return true;
    }
    slot = w[2][0] - '0';
    dest = w[3] == "-" ? "" : w[3];
  } else {
    if (!port_ok || w.size() != 3 || (w[2] != "on" && w[2] != "off")) {
      *reply = "usage: dnd E001 on|off";
      return true;
    }
    dest = w[2] == "on" ? "on" : "";
  }
  if (!standin.change_forwarding(w[1], slot, dest)) {
    *reply = w[0] + ": the call model is off";
    return true;
  }
  *ok = true;
  *reply = w[0] + " " + w[1] + ": reported";
  return true;
}

}  // namespace pbx
