#include "soak_pbx_end.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace soak {

namespace {

std::size_t at_pbx(const pbx::StandIn &pbx) {
  return pbx.model_calls().size() + pbx.model_conferences().size() + pbx.model_parked_parties().size();
}

}  // namespace

std::size_t hang_up_at_pbx(pbx::StandIn &pbx, int wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // A request the stand-in answers late is taken up only when its answer
  // goes out: a make call so kept back makes its call after a hang-up that
  // found nobody, and the call would go on into the next round with its
  // entry at the provider. What is held back goes out first; the far ends'
  // releases a hang-up sends later are waited for the same way.
  auto held_back = [&] {
    while (!pbx.pending_due().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !pbx.pending_due().empty();
  };
  // A conference's parties are in no call of the model: its owner hangs up
  // too, once it has no call of its own left. A party waiting parked is in
  // none either, yet its set shows the call until it hangs up.
  for (int pass = 0; pass < 5 && (held_back() || at_pbx(pbx) != 0); ++pass) {
    std::vector<std::string> ports;
    for (const pbx::ModelCall &c : pbx.model_calls()) ports.insert(ports.end(), {c.a, c.b});
    for (const pbx::ModelConference &c : pbx.model_conferences()) ports.push_back(c.owner);
    for (const std::string &p : pbx.model_parked_parties()) ports.push_back(p);
    for (const std::string &port : ports)
      pbx.change_model([&](pbx::CallModel &m, const pbx::Config &) { return m.hang_up(port); });
  }
  held_back();
  return at_pbx(pbx);
}

}  // namespace soak
