// The stand-in played at random: a PBX whose far parties answer, refuse,
// stay silent or hang up as a seeded generator picks, whose trunks bring
// calls in, whose telephones go off-hook and dial, press digits and set
// forwarding, whose agents and devices report their state, whose answers
// come late, twice or never, and whose link is cut and restored now and
// then; calls from outside come to virtual extensions too, and CAP key
// ports (where the model has them) report their calls. One step does one
// such thing; the same seed gives the same steps.
//
//   pbx::RandomPbx r(standin, seed);
//   while (running) { std::string what = r.step(); ... }
//   r.restore();   // the link open and every answer the model's again
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "pbx/ports.h"
#include "pbx/standin.h"

namespace pbx {

struct RandomPbxCounts {
  std::uint64_t steps = 0, link_cuts = 0, outside_calls = 0, hang_ups = 0, late_answers = 0, silences = 0,
                telephone_calls = 0, device_events = 0, doubled_answers = 0, cap_key_calls = 0,
                rung_out = 0;
};

// What one step does; step() picks one by its weight.
enum class PbxAction {
  FarEnd,         // the parties outside behave another way from now on
  OutsideCall,    // a call from outside on a trunk to an extension
  TelephoneCall,  // an extension goes off-hook and dials
  HangUp,         // a party hangs up at its end
  Digits,         // digits pressed at a telephone
  Forwarding,     // forwarding set or cleared at a telephone
  DeviceEvent,    // an ACD agent's state or a device event at an extension
  LateAnswer,     // the next answer comes late
  AnswerTwice,    // the next answer comes twice
  Silence,        // the next request is never answered
  ModelAnswers,   // the scripts above cleared: every answer the model's
  LinkCut,        // the link cut, and now and then refused for a step
  CapKeyCall,     // a CAP key port reports a call: offered, connected, released
  RingOut,        // a call rings unanswered: it goes where no-answer forwarding leads
};

class RandomPbx {
 public:
  RandomPbx(StandIn& standin, std::uint64_t seed);
  // One PBX-side action; returns what it did, for a person.
  std::string step();
  // One step of this kind (its details still from the seed).
  std::string act(PbxAction action);
  // Ends whatever a step left behind: the listener open again, no answer
  // scripted late or silent.
  void restore();
  const RandomPbxCounts& counts() const { return counts_; }
  // The extension most steps act at (two in three), as a PBX serving a PC
  // bound to it shows mostly its calls; "" (the default): any extension.
  void set_focus(const std::string& port) { focus_ = port; }
  // Off: calls go to extensions only and no call rings out (the PBX as it
  // was played before virtual extensions and no-answer forwarding were);
  // on by default.
  void set_virtual_and_ring_out(bool on) { extras_ = on; }
  // Runs at each link cut, after the connections are dropped (the PBX
  // brought back otherwise, say).
  void set_on_link_cut(std::function<void()> f) { on_link_cut_ = std::move(f); }

 private:
  std::string port_of_extension();
  std::string far_end();
  std::string outside_call();
  std::string telephone_call();
  std::string device_event();
  std::string link_cut();
  std::string cap_key_call();
  std::string ring_out();
  // The number of an extension mostly (never the caller's own), of a
  // virtual extension now and then.
  std::string called_number(const Config& c, const std::string& caller);
  StandIn& pbx_;
  std::mt19937_64 rng_;
  RandomPbxCounts counts_;
  bool refusing_ = false;
  std::string focus_;
  bool extras_ = true;
  std::function<void()> on_link_cut_;
};

}  // namespace pbx
