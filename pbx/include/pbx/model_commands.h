// Standard-input lines that change what the stand-in's call model holds at
// the PBX's side (a person at the set or the PBX's console):
//   fwd E001 <slot 1-8> <destination|->   dnd E001 on|off
//   press E002 <digits>   (pressed at E002: the other party of its call hears them)
//   incoming T005 <number> [caller]   (a call from outside rings at number)
//   hangup T005   (the party at the port hangs up at its end, parked or not)
#pragma once

#include <string>
#include <vector>

namespace pbx {

class StandIn;
// false: not one of these lines. Otherwise *ok tells whether it was carried
// out and *reply says what was done or how to write it.
bool model_command(StandIn& standin, const std::vector<std::string>& words, std::string* reply, bool* ok);
// The "incoming" and "hangup" lines (model_outside_calls_command.cpp).
bool incoming_command(StandIn& standin, const std::vector<std::string>& words, std::string* reply, bool* ok);

}  // namespace pbx
