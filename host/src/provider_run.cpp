// End-to-end set-up of one provider run for tests.
#include "host/provider_run.h"

#include "host/watchdog.h"

#include <unistd.h>

#include <filesystem>

namespace host {

ProviderRun::ProviderRun(pbx::Config config, ProviderSettings settings, HostOptions options)
    : pbx_(std::move(config)), settings_(std::move(settings)), host_(options) {
  watchdog_start();
}

void ProviderRun::stop() {
  if (!host_.loaded()) return;
  for (const LineRecord &l : host_.open_lines()) host_.close_line(l.device_id);
  for (const PhoneRecord &p : host_.open_phones()) host_.close_phone(p.device_id);
  // The provider's threads must end before its code is unmapped.
  for (int n = host_.init_count(); n > 0; --n)
    if (host_.shutdown() != 0) break;
}

ProviderRun::~ProviderRun() {
  stop();
  // The watchdog looks into the provider: it stops before the code goes.
  watchdog_stop();
  if (host_.loaded()) host_.unload();
  pbx_.stop();
  if (refused_fd_ >= 0) close(refused_fd_);
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

bool ProviderRun::fail(const std::string &why) {
  error_ = why;
  return false;
}

std::string ProviderRun::provider_path() const { return bin_dir() + "/TLV_TSP.so"; }

bool ProviderRun::make_root() {
  root_ = make_temp_root("provider-run");
  return root_.empty() ? fail("cannot make a temporary root folder") : true;
}

bool ProviderRun::start_standin() {
  int port = pbx_.start(0);
  if (port <= 0) return fail("the PBX stand-in did not start: " + pbx_.last_error());
  settings_.pbx_port = port;
  return true;
}

bool ProviderRun::write_settings() {
  std::string why;
  return seed_registry(settings_, &why) == 0 ? true : fail(why);
}

bool ProviderRun::place_driver() {
  std::string why;
  return install_driver(bin_dir(), &why) == 0 ? true : fail(why);
}

bool ProviderRun::load_provider() {
  return host_.load(provider_path()) ? true : fail(host_.last_error());
}

bool ProviderRun::start(bool start_pbx, const std::function<void()> &after_settings) {
  if (!make_root()) return false;
  if (start_pbx) {
    if (!start_standin()) return false;
  } else {
    // Kept bound while the provider runs: a port merely closed again could
    // be taken by another test's PBX, which the retrying provider would reach.
    settings_.pbx_port = refused_port(&refused_fd_);
    if (settings_.pbx_port < 0) return fail("no port to refuse the provider's connections");
  }
  if (!write_settings()) return false;
  if (after_settings) after_settings();
  return place_driver() && load_provider();
}

}  // namespace host
