// The soak's configurations: each is reached by the seeds, a PBX brought
// back with other counts keeps what the configuration needs, and the
// registry gets what a configuration names.
#include "soak_configs.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(SoakConfigs, NamesAreUniqueAndTheSeedsReachEveryOne) {
  std::set<std::string> names, reached;
  for (const soak::SoakConfig &c : soak::configs()) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_EQ(soak::find_config(c.name), &c);
    ASSERT_NE(c.model, nullptr) << c.name;
  }
  EXPECT_EQ(soak::find_config("no such configuration"), nullptr);
  // Ten seeds of ten rounds meet every configuration; a seed's rounds meet
  // more than one.
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    std::set<std::string> of_seed;
    for (int round = 1; round <= 10; ++round) {
      of_seed.insert(soak::config_for_round(seed, round).name);
      reached.insert(soak::config_for_round(seed, round).name);
    }
    EXPECT_GT(of_seed.size(), 1u) << seed;
  }
  EXPECT_EQ(reached, names);
}

// One port more or fewer of each kind, never fewer than the first party's
// own extension needs; the telephones keep their kinds and keys.
TEST(SoakConfigs, OtherCountsKeepWhatTheConfigurationNeeds) {
  struct Case {
    const char *config;
    bool more;
    std::size_t keep;
  };
  for (const Case &k : {Case{"third-party", true, 1}, Case{"third-party", false, 1}, Case{"single-line", false, 1},
                        Case{"key-telephones", true, 1}, Case{"cap-keys", false, 1}, Case{"first-party-multi", false, 2}}) {
    SCOPED_TRACE(std::string(k.config) + (k.more ? " more" : " fewer"));
    const soak::SoakConfig *c = soak::find_config(k.config);
    ASSERT_NE(c, nullptr);
    const pbx::Config before = c->model();
    pbx::Config after = soak::with_other_counts(before, k.more, k.keep);
    const int step = k.more ? 1 : -1;
    EXPECT_EQ((int)after.extensions.size(), (int)before.extensions.size() + step);
    EXPECT_GE(after.extensions.size(), std::max<std::size_t>(2, k.keep));
    EXPECT_EQ((int)after.trunks.size(), (int)before.trunks.size() + step);
    EXPECT_EQ(after.cap_keys.empty(), before.cap_keys.empty());
    EXPECT_EQ(after.system.destination, before.system.destination);
    for (std::size_t i = 0; i < after.extensions.size(); ++i) {
      const pbx::Extension &was = before.extensions[std::min(i, before.extensions.size() - 1)];
      EXPECT_EQ(after.extensions[i].tel_type, was.tel_type) << i;
      if (was.keys.size() == 1) {
        EXPECT_EQ(after.extensions[i].keys.size(), 1u) << i;
      }
    }
    // Fewer, then more again: back to the counts it had.
    pbx::Config back = soak::with_other_counts(after, !k.more, k.keep);
    EXPECT_EQ(back.counts().extensions, before.counts().extensions);
    EXPECT_EQ(back.counts().trunks, before.counts().trunks);
  }
}

// The settings a configuration names are written; those it leaves out are
// left to the provider's defaults.
TEST(SoakConfigs, SettingsCarryTheConfigurationsValues) {
  host::ProviderSettings s;
  soak::apply_settings(*soak::find_config("key-telephones"), s);
  EXPECT_EQ(s.dword_values.at("TelType"), 2u);
  EXPECT_EQ(s.dword_values.count("QRBExtMode"), 0u);
  EXPECT_EQ(s.restart, 1u);
  host::ProviderSettings r;
  soak::apply_settings(*soak::find_config("restart-0"), r);
  EXPECT_EQ(r.restart, 0u);
  host::ProviderSettings w;
  soak::apply_settings(*soak::find_config("new-call-wait"), w);
  EXPECT_EQ(w.text_values.at("newcallwaittime"), "20");
  host::ProviderSettings f;
  soak::apply_settings(*soak::find_config("first-party-virtual"), f);
  EXPECT_EQ(f.op_mode, 1u);
  EXPECT_EQ(f.dword_values.at("BrigeMode"), 2u);
}

}  // namespace
