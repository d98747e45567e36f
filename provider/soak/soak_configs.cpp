// The soak's configurations (soak_configs.h).
#include "soak_configs.h"

#include <win32/registry.h>

#include "pbx/ports.h"

namespace soak {

namespace {

// Every port of the small PBX shows on keys of every extension: the trunks,
// the trunk group, the virtual extensions and the other extensions (their
// far-end lines), each on two or more telephones.
pbx::Config small() { return pbx::small_config(); }

// Key telephones beside single-line sets: the first two extensions are
// multi-function key telephones, the third a single-line set, the fourth a
// single-line set of the other kind.
pbx::Config key_telephones() {
  pbx::Config c = pbx::small_config();
  static constexpr std::uint8_t kKinds[] = {2, 2, 1, 3};
  for (std::size_t i = 0; i < c.extensions.size(); ++i) c.extensions[i].tel_type = kKinds[i % 4];
  return c;
}

// Single-line sets only: one key, the set's own line, and no other.
pbx::Config single_line() {
  pbx::Config c = pbx::small_config();
  for (pbx::Extension &x : c.extensions) {
    x.tel_type = 1;
    x.keys.resize(1);
    x.buttons.resize(1);
    x.line_key_count = 1;
    x.terminal.line_keys = 1;
  }
  return c;
}

// The market whose provider asks the CAP key ports: three of them, on the
// keys of every extension.
pbx::Config cap_keys() {
  pbx::Counts n = pbx::small_config().counts();
  n.cap_keys = 3;
  pbx::Config c = pbx::make_config(n);
  c.system.destination = 4;
  return c;
}

// The market code of the PBX's system data: the market whose own rules the
// provider keeps (no rebuild on request, its forwarding values, the log of
// the start), and the market whose telephones are key telephones unless
// the registry says otherwise (TelType left out).
pbx::Config market(std::uint8_t code) {
  pbx::Config c = pbx::small_config();
  c.system.destination = code;
  return c;
}
pbx::Config market_1() { return market(1); }
pbx::Config market_2() { return market(2); }

SoakConfig third_party(const std::string &name, const std::string &what) {
  SoakConfig c;
  c.name = name;
  c.what = what;
  c.model = small;
  return c;
}

SoakConfig first_party(const std::string &name, const std::string &what, DWORD bridge) {
  SoakConfig c = third_party(name, what);
  c.op_mode = 1;
  c.brige_mode = bridge;
  c.own_extension = 1;
  // A cut makes the first party log in and start its PC connection again.
  c.cut_every = 100;
  return c;
}

std::vector<SoakConfig> make_configs() {
  std::vector<SoakConfig> all;
  // What the soak ran before the matrix: every value at its default, calls
  // to extensions only.
  {
    SoakConfig c = third_party("third-party", "third party, every value at its default, calls to extensions only");
    c.virtual_calls = false;
    all.push_back(c);
  }
  for (DWORD mode : {0u, 1u, 2u}) {
    SoakConfig c = third_party("bridge-" + std::to_string(mode),
                               "third party, BrigeMode " + std::to_string(mode) +
                                   "; trunks, virtual extensions and extensions on the keys of every extension");
    c.brige_mode = mode;
    all.push_back(c);
  }
  {
    SoakConfig c = third_party("key-telephones", "TelType 2: two key telephones, two single-line sets");
    c.model = key_telephones;
    c.tel_type = 2;
    c.brige_mode = 1;
    all.push_back(c);
  }
  {
    SoakConfig c = third_party("single-line", "TelType 1: single-line sets with their own line key only");
    c.model = single_line;
    c.tel_type = 1;
    all.push_back(c);
  }
  {
    SoakConfig c = third_party("cap-keys", "market code 4: three CAP key ports on every extension's keys");
    c.model = cap_keys;
    c.brige_mode = 1;
    all.push_back(c);
  }
  {
    SoakConfig c = third_party("market-1", "market code 1: no rebuild on request, the market's forwarding values");
    c.model = market_1;
    c.rebuild = true;
    all.push_back(c);
  }
  {
    SoakConfig c = third_party("market-2", "market code 2, TelType left out: key telephones by the market");
    c.model = market_2;
    c.brige_mode = 2;
    all.push_back(c);
  }
  // First party: the single line in each of the modes in which the
  // call-notify setting decides what is reported, then the multi-line and
  // the virtual-line modes.
  for (DWORD notify : {0u, 1u, 2u, 3u}) {
    SoakConfig c = first_party("first-party-notify-" + std::to_string(notify),
                               "first party, single line (BrigeMode 0), CallNotify " + std::to_string(notify), 0);
    c.call_notify = notify;
    c.call_notify_type = notify == 3 ? 7 : 0;
    all.push_back(c);
  }
  all.push_back(first_party("first-party-multi", "first party, multi-line (BrigeMode 1)", 1));
  all.push_back(first_party("first-party-virtual", "first party, virtual lines (BrigeMode 2)", 2));
  {
    SoakConfig c = third_party("qrb-ext", "QRBExtMode 1");
    c.qrb_ext_mode = 1;
    all.push_back(c);
  }
  {
    SoakConfig c = third_party("phone-advanced", "PhoneAdvancedMode 1");
    c.phone_advanced_mode = 1;
    all.push_back(c);
  }
  {
    SoakConfig c = third_party("new-call-wait", "newcallwaittime 20, TAPI refusing new calls now and then");
    c.new_call_wait_time = "20";
    c.busy_tapi = true;
    all.push_back(c);
  }
  {
    SoakConfig c = third_party("make-call-dialog", "makecalldlgflg 1");
    c.make_call_dialog = "1";
    all.push_back(c);
  }
  {
    SoakConfig c = third_party("outlook", "Outlook 1");
    c.outlook = 1;
    all.push_back(c);
  }
  {
    SoakConfig c = third_party("restart-0", "restart 0: a cut link ends the provider's service until TAPI starts it again");
    c.restart = 0;
    c.cut_every = 150;
    all.push_back(c);
  }
  {
    SoakConfig c = third_party("rebuild", "the provider told to rebuild from the PBX's system data while calls go on");
    c.rebuild = true;
    c.brige_mode = 1;
    all.push_back(c);
  }
  {
    SoakConfig c = third_party("bridge-switch", "BrigeMode changed in the registry, then a rebuild, while calls go on");
    c.bridge_mode_switch = true;
    c.brige_mode = 0;
    all.push_back(c);
  }
  {
    SoakConfig c = third_party("other-counts", "the PBX back after a cut with more or fewer ports than before");
    c.counts_change = true;
    c.cut_every = 40;
    all.push_back(c);
  }
  {
    SoakConfig c = third_party("cut-at-shutdown", "the link cut while the provider shuts down");
    c.cut_at_shutdown = true;
    all.push_back(c);
  }
  return all;
}

int set_dword(HKEY key, const char *name, DWORD value, std::string *error) {
  if (RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value) == ERROR_SUCCESS)
    return 0;
  if (error) *error = std::string("cannot write ") + name;
  return -1;
}

}  // namespace

const std::vector<SoakConfig> &configs() {
  static const std::vector<SoakConfig> all = make_configs();
  return all;
}

const SoakConfig *find_config(const std::string &name) {
  for (const SoakConfig &c : configs())
    if (c.name == name) return &c;
  return nullptr;
}

const SoakConfig &config_for_round(std::uint64_t seed, int round) {
  const std::vector<SoakConfig> &all = configs();
  // Each round moves on by a step the seed chooses from a place the seed
  // chooses, so that a seed's rounds meet several configurations and a few
  // seeds together meet every one.
  const std::uint64_t n = all.size();
  const std::uint64_t step = 1 + (seed * 7) % (n - 1);
  return all[(seed * 3 + step * static_cast<std::uint64_t>(round - 1)) % n];
}

void apply_settings(const SoakConfig &c, host::ProviderSettings &s) {
  s.op_mode = c.op_mode;
  s.restart = c.restart;
  if (c.brige_mode) s.dword_values["BrigeMode"] = *c.brige_mode;
  if (c.tel_type) s.dword_values["TelType"] = *c.tel_type;
  if (c.qrb_ext_mode) s.dword_values["QRBExtMode"] = *c.qrb_ext_mode;
  if (c.phone_advanced_mode) s.dword_values["PhoneAdvancedMode"] = *c.phone_advanced_mode;
  if (c.outlook) s.dword_values["Outlook"] = *c.outlook;
  if (c.new_call_wait_time) s.text_values["newcallwaittime"] = *c.new_call_wait_time;
  if (c.make_call_dialog) s.text_values["makecalldlgflg"] = *c.make_call_dialog;
}

int seed_registry_extras(const SoakConfig &c, const pbx::Config &model, std::string *error) {
  if (c.op_mode != 1) return 0;
  if (c.own_extension >= model.extensions.size()) {
    if (error) *error = "the model has no extension " + std::to_string(c.own_extension + 1);
    return -1;
  }
  if (host::seed_first_party(model.extensions[c.own_extension].number, error) != 0) return -1;
  if (!c.call_notify && !c.call_notify_type) return 0;
  const std::string single = std::string(host::kFirstPartyKey) + "\\Device\\Single";
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, single.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    if (error) *error = "cannot create " + single;
    return -1;
  }
  int r = 0;
  if (c.call_notify && set_dword(key, "CallNotify", *c.call_notify, error) != 0) r = -1;
  if (r == 0 && c.call_notify_type && set_dword(key, "CallNotifyType", *c.call_notify_type, error) != 0) r = -1;
  RegCloseKey(key);
  return r;
}

pbx::Config with_other_counts(const pbx::Config &model, bool more, std::size_t keep_extensions) {
  pbx::Counts n = model.counts();
  auto change = [more](unsigned &count, unsigned least) {
    if (more) {
      ++count;
    } else if (count > least) {
      --count;
    }
  };
  change(n.extensions, static_cast<unsigned>(std::max<std::size_t>(2, keep_extensions)));
  change(n.trunks, 1);
  if (n.virtual_extensions > 0 || more) change(n.virtual_extensions, 0);
  if (n.cap_keys > 0) change(n.cap_keys, 1);
  pbx::Config c = pbx::make_config(n);
  c.system = model.system;
  // The telephones keep the kinds they had; one that is new is the kind of
  // the first.
  for (std::size_t i = 0; i < c.extensions.size(); ++i) {
    const pbx::Extension &was = model.extensions[std::min(i, model.extensions.size() - 1)];
    c.extensions[i].tel_type = was.tel_type;
    if (was.keys.size() == 1) {
      c.extensions[i].keys.resize(1);
      c.extensions[i].buttons.resize(1);
      c.extensions[i].line_key_count = 1;
      c.extensions[i].terminal.line_keys = 1;
    }
  }
  return c;
}

}  // namespace soak
