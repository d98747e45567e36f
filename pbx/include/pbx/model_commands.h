// Standard-input lines that change what the stand-in's call model holds at
// the PBX's side (a person at the set or the PBX's console):
//   fwd E001 <slot 1-8> <destination|->   dnd E001 on|off
//   press E002 <digits>   (pressed at E002: the other party of its call hears them)
#pragma once

#include <string>
#include <vector>

namespace pbx {

class StandIn;
// false: not one of these lines. Otherwise *ok tells whether it was carried
// out and *reply says what was done or how to write it.
bool model_command(StandIn& standin, const std::vector<std::string>& words, std::string* reply, bool* ok);

}  // namespace pbx
