// The stand-in played at random: a PBX whose far parties answer, refuse,
// stay silent or hang up as a seeded generator picks, whose trunks bring
// calls in, whose telephones press digits and set forwarding, whose answers
// come late or never, and whose link is cut and restored now and then.
// One step does one such thing; the same seed gives the same steps.
//
//   pbx::RandomPbx r(standin, seed);
//   while (running) { std::string what = r.step(); ... }
//   r.restore();   // the link open and every answer the model's again
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "pbx/ports.h"
#include "pbx/standin.h"

namespace pbx {

struct RandomPbxCounts {
  std::uint64_t steps = 0, link_cuts = 0, outside_calls = 0, hang_ups = 0, late_answers = 0, silences = 0;
};

class RandomPbx {
 public:
  RandomPbx(StandIn& standin, std::uint64_t seed);
  // One PBX-side action; returns what it did, for a person.
  std::string step();
  // Ends whatever a step left behind: the listener open again, no answer
  // scripted late or silent.
  void restore();
  const RandomPbxCounts& counts() const { return counts_; }

 private:
  std::string port_of_extension();
  std::string far_end();
  StandIn& pbx_;
  std::mt19937_64 rng_;
  RandomPbxCounts counts_;
  bool refusing_ = false;
};

}  // namespace pbx
