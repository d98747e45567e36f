// The stand-in played at random (pbx/random_pbx.h).
#include "pbx/random_pbx.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

namespace pbx {

using std::chrono::milliseconds;

RandomPbx::RandomPbx(StandIn& standin, std::uint64_t seed) : pbx_(standin), rng_(seed) {}

std::string RandomPbx::port_of_extension() {
  const Config c = pbx_.config();
  if (c.extensions.empty()) return "E001";
  return port_name(c.extension_port(std::uniform_int_distribution<std::size_t>(0, c.extensions.size() - 1)(rng_)));
}

// How the parties outside behave from now on, with their delays.
std::string RandomPbx::far_end() {
  static constexpr std::array<std::pair<FarEnd, const char*>, 6> kinds{{{FarEnd::Answers, "answer"},
                                                                       {FarEnd::NeverAnswers, "stay silent"},
                                                                       {FarEnd::Busy, "are busy"},
                                                                       {FarEnd::Releases, "answer, then hang up"},
                                                                       {FarEnd::Unavailable, "cannot be reached"},
                                                                       {FarEnd::Rejects, "refuse"}}};
  const auto& k = kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(rng_)];
  CallModelOptions o;
  o.far_end = k.first;
  o.far_end_delay = milliseconds(std::uniform_int_distribution<int>(0, 300)(rng_));
  o.release_delay = milliseconds(std::uniform_int_distribution<int>(0, 1500)(rng_));
  o.events_before_answer = rng_() % 2 == 0;
  o.caller_progress = rng_() % 4 != 0;
  o.digit_time = milliseconds(std::uniform_int_distribution<int>(5, 60)(rng_));
  o.tone_time = milliseconds(std::uniform_int_distribution<int>(20, 400)(rng_));
  pbx_.enable_call_model(o);
  return std::string("far parties ") + k.second;
}

std::string RandomPbx::step() {
  ++counts_.steps;
  if (refusing_) {  // a cut link is restored at the next step
    refusing_ = false;
    pbx_.accept_connections();
    return "link restored";
  }
  const unsigned pick = std::uniform_int_distribution<unsigned>(0, 99)(rng_);
  const Config c = pbx_.config();
  if (pick < 12) return far_end();
  if (pick < 32) {  // a call from outside on a trunk to an extension
    if (c.trunks.empty() || c.extensions.empty()) return "no trunk";
    const std::string trunk = "T00" + std::to_string(1 + rng_() % c.trunks.size());
    const std::string number = c.extensions[rng_() % c.extensions.size()].number;
    const std::string caller = "03" + std::to_string(10000000 + rng_() % 89999999);
    ++counts_.outside_calls;
    pbx_.change_model(
        [&](CallModel& m, const Config& cfg) { return m.offer_from_outside(cfg, trunk, number, caller); });
    return "call from outside on " + trunk + " to " + number;
  }
  if (pick < 47) {  // a party hangs up at its end
    const std::string port = rng_() % 3 == 0 ? "T00" + std::to_string(1 + rng_() % std::max<std::size_t>(1, c.trunks.size()))
                                             : port_of_extension();
    ++counts_.hang_ups;
    pbx_.change_model([&](CallModel& m, const Config&) { return m.hang_up(port); });
    return port + " hangs up";
  }
  if (pick < 60) {  // digits pressed at a telephone
    static const char kDigits[] = "0123456789*#";
    std::string digits;
    for (unsigned n = 1 + rng_() % 4; n > 0; --n) digits += kDigits[rng_() % 12];
    const std::string port = port_of_extension();
    pbx_.press_digits(port, digits);
    return "digits " + digits + " pressed at " + port;
  }
  if (pick < 68) {  // forwarding set or cleared at a telephone
    const std::string port = port_of_extension();
    const int slot = static_cast<int>(rng_() % 9);
    const std::string dest = rng_() % 2 == 0 || c.extensions.empty() ? "" : c.extensions[rng_() % c.extensions.size()].number;
    pbx_.change_forwarding(port, slot, dest);
    return "forwarding " + std::to_string(slot) + " at " + port + " -> '" + dest + "'";
  }
  if (pick < 80) {  // the next answer comes late
    const int ms = std::uniform_int_distribution<int>(50, 1500)(rng_);
    ++counts_.late_answers;
    pbx_.script('\0', -1, Reply::success().after(milliseconds(ms)).times(1));
    return "next answer " + std::to_string(ms) + " ms late";
  }
  if (pick < 86) {  // the next request is never answered: the provider's time-out
    ++counts_.silences;
    pbx_.script('\0', -1, Reply::silent().times(1));
    return "next request not answered";
  }
  if (pick < 99 || rng_() % 2 == 0) {  // a cut about every 200 steps: the provider's recovery takes seconds
    pbx_.clear_scripts();
    return "answers back to the model's";
  }
  ++counts_.link_cuts;
  pbx_.drop_connections();
  if (rng_() % 2 == 0) {  // and refused for a while: the provider's reconnection waits
    refusing_ = pbx_.refuse_connections();
    return "link cut, connections refused";
  }
  return "link cut";
}

void RandomPbx::restore() {
  if (refusing_) pbx_.accept_connections();
  refusing_ = false;
  pbx_.clear_scripts();
}

}  // namespace pbx
