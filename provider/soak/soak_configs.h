// The soak's configurations: each a named PBX model for the stand-in with
// the provider's registry values, and what may befall the running system in
// a round of it. A round runs one; which one comes from the seed and the
// round's number unless a name is given, and the name replays it.
//
//   const soak::SoakConfig *c = soak::find_config("bridge-1");
//   host::ProviderSettings s;  soak::apply_settings(*c, s);
//   host::ProviderRun run(c->model(), s);  run.start(true, [&] { soak::seed_registry_extras(*c, run.pbx().config()); });
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/setup.h"
#include "pbx/config.h"

namespace soak {

struct SoakConfig {
  std::string name;
  std::string what;  // for a person: what the configuration is
  pbx::Config (*model)() = nullptr;
  DWORD op_mode = 0;  // 0 third party, 1 first party
  DWORD restart = 1;
  // Registry values; nullopt: left out, the provider's default applies.
  std::optional<DWORD> brige_mode, tel_type, qrb_ext_mode, phone_advanced_mode, outlook;
  std::optional<std::string> new_call_wait_time, make_call_dialog;
  // First party: the own extension (index into the model's extensions) and
  // its line settings.
  std::size_t own_extension = 0;
  std::optional<DWORD> call_notify, call_notify_type;
  // What the running system meets in a round of it.
  bool rebuild = false;          // the provider told to rebuild from the PBX's system data ("RF:")
  bool bridge_mode_switch = false;  // BrigeMode changed in the registry, then a rebuild
  bool counts_change = false;    // the PBX back after a cut with more or fewer ports
  bool cut_at_shutdown = false;  // the link cut while the round shuts down
  bool busy_tapi = false;
  // The link cut about once in this many PBX steps besides the random
  // PBX's own rare cuts (0: only those).
  unsigned cut_every = 0;
  // Calls to virtual extensions and calls ringing out to a no-answer
  // forwarding, from the PBX and the applications.
  bool virtual_calls = true;        // TAPI refuses a new call now and then, as a busy TAPI does
};

// Every configuration, in a fixed order (the seed picks by index).
const std::vector<SoakConfig> &configs();
// The configuration of that name, or nullptr.
const SoakConfig *find_config(const std::string &name);
// The configuration a round runs when none is named.
const SoakConfig &config_for_round(std::uint64_t seed, int round);

// The provider's settings of c: the mode, restart and the values above.
void apply_settings(const SoakConfig &c, host::ProviderSettings &settings);
// What the settings do not cover, written once they are: the first party's
// own extension and line settings. 0, or -1 with *error set.
int seed_registry_extras(const SoakConfig &c, const pbx::Config &model, std::string *error = nullptr);

// The model with its ports' counts changed as a PBX brought back after a
// cut may have them: one port more or fewer of each kind the model has
// (never fewer than one extension, nor below the first party's own).
pbx::Config with_other_counts(const pbx::Config &model, bool more, std::size_t keep_extensions);

}  // namespace soak
