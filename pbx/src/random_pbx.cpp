// The stand-in played at random (pbx/random_pbx.h).
#include "pbx/random_pbx.h"

#include "pbx/call_events.h"
#include "pbx/device_events.h"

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
  if (!focus_.empty() && rng_() % 3 != 0) return focus_;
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
  // Whether the callers' sets hear their calls' progress is the PBX's way,
  // not the far parties': it stays as the round began. Switched on with
  // calls made while it was off still going, a telephone had two, and the
  // progress of the next one, which names no call, went to the other.
  pbx_.change_model([&](CallModel& m, const Config&) {
    o.caller_progress = m.options().caller_progress;
    return std::vector<Bytes>{};
  });
  o.digit_time = milliseconds(std::uniform_int_distribution<int>(5, 60)(rng_));
  o.tone_time = milliseconds(std::uniform_int_distribution<int>(20, 400)(rng_));
  pbx_.enable_call_model(o);
  return std::string("far parties ") + k.second;
}

std::string RandomPbx::called_number(const Config& c, const std::string& caller) {
  if (extras_ && !c.virtual_extensions.empty() && rng_() % 4 == 0)
    return c.virtual_extensions[rng_() % c.virtual_extensions.size()].number;
  if (!focus_.empty() && focus_ != caller && rng_() % 3 != 0) {
    const auto p = parse_port(focus_);
    if (p) return c.number_of(*p);
  }
  // Any extension but the caller's own.
  const auto own = parse_port(caller);
  const std::size_t skip = own && port_kind(*own) == PortKind::Extension ? port_number(*own) - 1 : c.extensions.size();
  const std::size_t others = c.extensions.size() - (skip < c.extensions.size() ? 1 : 0);
  if (others == 0) return c.extensions.front().number;
  std::size_t i = rng_() % others;
  if (i >= skip) ++i;
  return c.extensions[i].number;
}

std::string RandomPbx::outside_call() {
  const Config c = pbx_.config();
  if (c.trunks.empty() || c.extensions.empty()) return "no trunk";
  const std::string trunk = port_name(make_port(PortKind::Trunk, static_cast<unsigned>(1 + rng_() % c.trunks.size())));
  const std::string number = called_number(c, trunk);
  const std::string caller = "03" + std::to_string(10000000 + rng_() % 89999999);
  ++counts_.outside_calls;
  pbx_.change_model([&](CallModel& m, const Config& cfg) { return m.offer_from_outside(cfg, trunk, number, caller); });
  return "call from outside on " + trunk + " to " + number;
}

// An extension goes off-hook and dials another extension mostly, an outside
// number now and then.
std::string RandomPbx::telephone_call() {
  const Config c = pbx_.config();
  if (c.extensions.empty()) return "no extension";
  const std::string port = port_of_extension();
  std::string number;
  if (rng_() % 5 < 3 && c.extensions.size() > 1)
    number = called_number(c, port);
  else
    number = "03" + std::to_string(10000000 + rng_() % 89999999);
  ++counts_.telephone_calls;
  pbx_.change_model_timed([&](CallModel& m, const Config& cfg) { return m.call_from_telephone(cfg, port, number); });
  return port + " off-hook, dials " + number;
}

// An ACD agent's state at an extension, or one of its device events: the
// values a PBX sends mostly, one out of range now and then.
std::string RandomPbx::device_event() {
  const std::string port = port_of_extension();
  // The port's call, for the events that name the other party.
  std::string party;
  int key = 0;
  for (const ModelCall& m : pbx_.model_calls()) {
    if (m.a == port || m.b == port) {
      party = m.a == port ? m.b : m.a;
      key = m.a == port ? m.akey : m.bkey;
      break;
    }
  }
  const bool odd = rng_() % 10 == 0;
  const auto n = static_cast<std::uint8_t>(rng_() % 10);
  std::string what;
  Bytes frame;
  switch (rng_() % 9) {
    case 0:
    case 1: {
      const std::uint8_t status = odd ? 7 : n % 5;
      frame = acd_status(port, 0, status, n);
      what = "ACD agent state " + std::to_string(status) + " value " + std::to_string(n);
      break;
    }
    case 2:
      frame = ext_monitor(port, n % 2, (n / 2) % 2);
      what = "monitored extension in use " + std::to_string(n % 2) + " forwarding " + std::to_string((n / 2) % 2);
      break;
    case 3:
      frame = tone(port, party);
      what = "tone detected with '" + party + "'";
      break;
    case 4:
      frame = sound(port, key, party, n);
      what = "sound " + std::to_string(n) + " with '" + party + "'";
      break;
    case 5:
      frame = terminal(port, n % 4);
      what = "terminal " + std::to_string(n % 4);
      break;
    case 6:
      frame = paging(port, n % 4);
      what = "paging status " + std::to_string(n % 4);
      break;
    case 7: {
      const std::uint8_t mode = odd ? 5 : 1 + n % 4;
      frame = dn_mode(mode);
      ++counts_.device_events;
      pbx_.send_frame(frame);
      return "directory-number mode " + std::to_string(mode);
    }
    default:
      frame = n < 5 ? system_data_change(odd ? 2 : 1) : system_data_change_ex(port, 0);
      what = n < 5 ? "system data changed" : "system data changed (ex)";
  }
  ++counts_.device_events;
  pbx_.send_frame(frame);
  return what + " at " + port;
}

std::string RandomPbx::link_cut() {
  ++counts_.link_cuts;
  pbx_.drop_connections();
  if (on_link_cut_) on_link_cut_();
  if (rng_() % 2 == 0) {  // and refused for a while: the provider's reconnection waits
    refusing_ = pbx_.refuse_connections();
    return "link cut, connections refused";
  }
  return "link cut";
}

// A call on a CAP key port: a trunk's call offered there, answered at an
// extension and released, or only its first part, or a release alone.
std::string RandomPbx::cap_key_call() {
  const Config c = pbx_.config();
  if (c.cap_keys.empty() || c.trunks.empty() || c.extensions.empty()) return "no CAP key";
  const std::string cap = port_name(make_port(PortKind::CapKey, static_cast<unsigned>(1 + rng_() % c.cap_keys.size())));
  const std::string trunk = port_name(make_port(PortKind::Trunk, static_cast<unsigned>(1 + rng_() % c.trunks.size())));
  const std::string ext = port_of_extension();
  const unsigned stages = static_cast<unsigned>(rng_() % 4);  // 0: the release only
  std::vector<Bytes> frames;
  if (stages >= 1) {
    OfferingParts o;
    o.port = cap;
    o.other = trunk;
    o.caller = "03" + std::to_string(10000000 + rng_() % 89999999);
    for (Bytes& b : offering(o)) frames.push_back(std::move(b));
  }
  if (stages >= 2) {
    ConnectParts k;
    k.port = cap;
    k.other = trunk;
    for (Bytes& b : connect(k)) frames.push_back(std::move(b));
  }
  if (stages != 1 && stages != 2) frames.push_back(disconnect(cap, 0, "", trunk));
  ++counts_.cap_key_calls;
  for (const Bytes& b : frames) pbx_.send_frame(b);
  static const char* const kWhat[] = {"released", "offered", "offered and connected", "offered, connected, released"};
  return "CAP key " + cap + " with " + trunk + " at " + ext + ": " + kWhat[stages];
}

// A call ringing at a port that forwards on no answer rings out there and
// goes on; now and then the port is given such a forwarding first (to
// another extension or a virtual one), so that the calls meet it.
std::string RandomPbx::ring_out() {
  const Config c = pbx_.config();
  std::vector<std::string> ringing;
  for (const ModelCall& m : pbx_.model_calls())
    if (m.state == ModelCall::State::Ringing && !m.outside) ringing.push_back(m.b);
  if (ringing.empty()) return "no call rings";
  const std::string port = ringing[rng_() % ringing.size()];
  const ForwardReport f = pbx_.model_forwarding(port);
  if (f.slots[2].empty() && f.slots[3].empty()) {
    if (rng_() % 2 != 0) return "no call rings at a port forwarded on no answer";
    const std::string dest = called_number(c, port);
    pbx_.change_forwarding(port, 3, dest);
    return "forwarding on no answer at " + port + " -> '" + dest + "'";
  }
  bool moved = false;
  pbx_.change_model([&](CallModel& m, const Config& cfg) {
    std::vector<Bytes> out = m.ring_out(cfg, port);
    moved = !out.empty();
    return out;
  });
  if (!moved) return "the call at " + port + " rings on";
  ++counts_.rung_out;
  return "the call at " + port + " rings out, forwarded on no answer";
}

std::string RandomPbx::act(PbxAction action) {
  const Config c = pbx_.config();
  switch (action) {
    case PbxAction::FarEnd: return far_end();
    case PbxAction::OutsideCall: return outside_call();
    case PbxAction::TelephoneCall: return telephone_call();
    case PbxAction::HangUp: {  // a party hangs up at its end
      const std::string port = rng_() % 3 == 0 ? "T00" + std::to_string(1 + rng_() % std::max<std::size_t>(1, c.trunks.size()))
                                               : port_of_extension();
      ++counts_.hang_ups;
      pbx_.change_model([&](CallModel& m, const Config&) { return m.hang_up(port); });
      return port + " hangs up";
    }
    case PbxAction::Digits: {
      static const char kDigits[] = "0123456789*#";
      std::string digits;
      for (unsigned n = 1 + rng_() % 4; n > 0; --n) digits += kDigits[rng_() % 12];
      const std::string port = port_of_extension();
      pbx_.press_digits(port, digits);
      return "digits " + digits + " pressed at " + port;
    }
    case PbxAction::Forwarding: {
      const std::string port = port_of_extension();
      const int slot = static_cast<int>(rng_() % 9);
      const std::string dest = rng_() % 2 == 0 || c.extensions.empty() ? "" : c.extensions[rng_() % c.extensions.size()].number;
      pbx_.change_forwarding(port, slot, dest);
      return "forwarding " + std::to_string(slot) + " at " + port + " -> '" + dest + "'";
    }
    case PbxAction::DeviceEvent: return device_event();
    case PbxAction::LateAnswer: {
      const int ms = std::uniform_int_distribution<int>(50, 1500)(rng_);
      ++counts_.late_answers;
      pbx_.script('\0', -1, Reply::success().after(milliseconds(ms)).times(1));
      return "next answer " + std::to_string(ms) + " ms late";
    }
    case PbxAction::AnswerTwice:
      ++counts_.doubled_answers;
      pbx_.script('\0', -1, Reply::success().doubled().times(1));
      return "next answer sent twice";
    case PbxAction::Silence:  // the provider's time-out
      ++counts_.silences;
      pbx_.script('\0', -1, Reply::silent().times(1));
      return "next request not answered";
    case PbxAction::ModelAnswers:
      pbx_.clear_scripts();
      return "answers back to the model's";
    case PbxAction::LinkCut: return link_cut();
    case PbxAction::CapKeyCall: return cap_key_call();
    case PbxAction::RingOut: return ring_out();
  }
  return "";
}

std::string RandomPbx::step() {
  ++counts_.steps;
  if (refusing_) {  // a cut link is restored at the next step
    refusing_ = false;
    pbx_.accept_connections();
    return "link restored";
  }
  // Weights in 200: a cut about every 200 steps, as the provider's recovery
  // takes seconds.
  static constexpr std::array<std::pair<unsigned, PbxAction>, 14> kWeights{{{20, PbxAction::FarEnd},
                                                                          {32, PbxAction::OutsideCall},
                                                                          {20, PbxAction::TelephoneCall},
                                                                          {28, PbxAction::HangUp},
                                                                          {20, PbxAction::Digits},
                                                                          {12, PbxAction::Forwarding},
                                                                          {20, PbxAction::DeviceEvent},
                                                                          {18, PbxAction::LateAnswer},
                                                                          {8, PbxAction::AnswerTwice},
                                                                          {10, PbxAction::Silence},
                                                                          {11, PbxAction::ModelAnswers},
                                                                          {1, PbxAction::LinkCut},
                                                                          {10, PbxAction::RingOut},
                                                                          {10, PbxAction::CapKeyCall}}};
  // A model without CAP key ports takes no CAP key step, one played as
  // before no-answer forwarding no ring-out step.
  const bool caps = !pbx_.config().cap_keys.empty();
  unsigned pick = std::uniform_int_distribution<unsigned>(0, 199 + (extras_ ? 10 : 0) + (caps ? 10 : 0))(rng_);
  if (!extras_ && pick >= 200) pick += 10;
  for (const auto& [weight, action] : kWeights) {
    if (pick < weight) return act(action);
    pick -= weight;
  }
  return act(PbxAction::ModelAnswers);
}

void RandomPbx::restore() {
  if (refusing_) pbx_.accept_connections();
  refusing_ = false;
  pbx_.clear_scripts();
}

}  // namespace pbx
