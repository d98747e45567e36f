// The standard-input lines of a call from outside: "incoming T005 <number>
// [caller]" rings the extension of the number through the call model,
// "hangup T005" is its party hanging up (any port's party may).
#include "pbx/model_commands.h"

#include "pbx/ports.h"
#include "pbx/standin.h"

namespace pbx {

bool incoming_command(StandIn& standin, const std::vector<std::string>& w, std::string* reply, bool* ok) {
  *ok = false;
  if (w[0] == "hangup") {
    if (w.size() != 2 || w[1].size() != 4 || !parse_port(w[1])) {
      *reply = "usage: hangup T005";
      return true;
    }
    bool gone = false;
    if (!standin.change_model([&](CallModel& m, const Config&) {
          std::vector<Bytes> frames = m.hang_up(w[1]);
          gone = !frames.empty();
          return frames;
        })) {
      *reply = "hangup: the call model is off";
      return true;
    }
    *ok = gone;
    *reply = gone ? "hangup " + w[1] + ": released" : "hangup: " + w[1] + " is in no call";
    return true;
  }
  auto t = w.size() > 1 && w[1].size() == 4 ? parse_port(w[1]) : std::nullopt;
  if (!t || port_kind(*t) != PortKind::Trunk || w.size() < 3 || w.size() > 4 || w[2].size() > 32 ||
      (w.size() == 4 && w[3].size() > 32)) {
    *reply = "usage: incoming T005 <number> [caller]";
    return true;
  }
  bool rung = false;
  const std::string caller = w.size() == 4 ? w[3] : "";
  if (!standin.change_model([&](CallModel& m, const Config& c) {
        std::vector<Bytes> frames = m.offer_from_outside(c, w[1], w[2], caller);
        rung = !frames.empty();
        return frames;
      })) {
    *reply = "incoming: the call model is off";
    return true;
  }
  if (!rung) {
    *reply = "incoming: nobody free has " + w[2] + ", or " + w[1] + " is in a call";
    return true;
  }
  *ok = true;
  *reply = "incoming " + w[1] + ": ringing at " + w[2];
  return true;
}

}  // namespace pbx
