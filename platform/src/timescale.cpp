// The scaled clock of programs that opt in for tests. Process-wide: once a
// program has opted in, every wait of it is scaled, which is why only the
// service and installation programs do and never a process that hosts the
// provider.
#include "plat/services.h"
#include "win32/kernel.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<DWORD> g_divisor{1};
} // namespace

DWORD plat_UseTestTimescale() {
  const char *env = std::getenv("TLV_TEST_TIMESCALE");
  if (env && *env) {
    char *end = nullptr;
    unsigned long v = std::strtoul(env, &end, 10);
    if (end && *end == '\0' && v > 1 && v <= 1000000) g_divisor = static_cast<DWORD>(v);
  }
  return g_divisor;
}

DWORD plat_ScaledMs(DWORD ms) {
  const DWORD d = g_divisor.load(std::memory_order_relaxed);
  if (d <= 1 || ms == INFINITE || ms == 0) return ms;
  const DWORD scaled = ms / d;
  return scaled ? scaled : 1;
}
