// One application of the soak: a thread that picks, at random, among the
// line and phone entry points that apply to the calls and devices it sees
// through the host, with valid arguments mostly and bad ones now and then.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "host/host.h"
#include "pbx/config.h"
#include "soak_trace.h"

namespace soak {

struct AppShared {
  host::Host *h = nullptr;
  pbx::Config config;
  // The provider gives phones to TAPI (not in first-party mode).
  bool phones = true;
  // Virtual extensions are called too.
  bool virtual_calls = true;
  // Shared by each operation; held alone while a line or phone is closed
  // and opened again, as TAPI makes no other call on a device it is closing.
  std::shared_mutex gate;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> operations{0};
  std::atomic<std::uint64_t> calls_made{0}, calls_connected{0}, reopened{0};
};

// Runs until shared.stop; seed: this thread's own.
void run_application(AppShared &shared, std::uint64_t seed, Trace &trace);

// Opens a line and asks for every line and address state.
long open_line_watched(host::Host &h, DWORD id);

}  // namespace soak
