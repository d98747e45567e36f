// One end-to-end run of the provider for a test: a fresh root folder, the PBX
// stand-in in this process, the provider's settings pointing at it, the
// driver in the system directory, and a Host with TLV_TSP.so loaded.
//
//   host::ProviderRun run;                  // small PBX, default settings
//   ASSERT_TRUE(run.start()) << run.error();
//   ASSERT_EQ(run.host().enum_devices(), 0);
//   ASSERT_EQ(run.host().init(), 0);
//   run.pbx().script('R', 10, pbx::Reply::failure(22));
//   ...
// Library target: tsphost_e2e (links tsphost, the stand-in and the platform).
#pragma once

#include <pbx/standin.h>

#include <functional>
#include <string>

#include "host/host.h"
#include "host/setup.h"

namespace host {

class ProviderRun {
 public:
  explicit ProviderRun(pbx::Config config = pbx::small_config(), ProviderSettings settings = {},
                       HostOptions options = {});
  // stop(), then unloads, stops the stand-in and removes the root folder.
  ~ProviderRun();
  ProviderRun(const ProviderRun &) = delete;
  ProviderRun &operator=(const ProviderRun &) = delete;

  // The whole set-up; false with error() saying which part failed. Settings
  // are written after the stand-in has its port (settings().pbx_port).
  // start_pbx false: no stand-in runs (the settings name a closed port), for
  // the cases where the PBX cannot be reached.
  // after_settings runs once the settings are written, before the provider
  // is loaded (registry values the settings do not cover).
  bool start(bool start_pbx = true, const std::function<void()> &after_settings = {});
  // The steps one by one, for tests that change something in between.
  bool make_root();
  bool start_standin();
  bool write_settings();
  bool place_driver();
  bool load_provider();
  // What TAPI does before it lets a provider go: closes the open lines (their
  // calls first) and phones, and shuts down what init started. The provider
  // stays loaded, so what it did meanwhile can still be read (its breaches).
  void stop();

  Host &host() { return host_; }
  pbx::StandIn &pbx() { return pbx_; }
  ProviderSettings &settings() { return settings_; }
  const std::string &root() const { return root_; }
  const std::string &error() const { return error_; }
  // Path of the provider library loaded (bin_dir()/TLV_TSP.so).
  std::string provider_path() const;

 private:
  bool fail(const std::string &why);
  pbx::StandIn pbx_;
  ProviderSettings settings_;
  Host host_;
  std::string root_;
  int refused_fd_ = -1;  // holds the PBX port of a start without the stand-in
  std::string error_;
};

}  // namespace host
