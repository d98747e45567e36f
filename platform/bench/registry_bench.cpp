// registry_bench: what setting a registry value costs as the store grows.
//
//   registry_bench [COUNT]
//
// Sets COUNT (100,000) values in one key of a fresh store under a temporary
// root, and prints the time of every tenth of them: with a constant cost per
// set, each tenth takes about as long as the first. Then the time of one
// RegFlushKey and of reading every value back.
#include "plat/platform.h"
#include "windows.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

} // namespace

int main(int argc, char **argv) {
  DWORD count = argc > 1 ? (DWORD)std::strtoul(argv[1], nullptr, 10) : 100000;
  if (count < 10) count = 10;
  char tmpl[] = "/tmp/tlv-regbench-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  plat_SetRoot(tmpl);
  HKEY k;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return 1;
  const DWORD tenth = count / 10;
  Clock::time_point start = Clock::now(), last = start;
  double first = 0;
  for (DWORD i = 0; i < count; i++) {
    std::string name = "value" + std::to_string(i);
    if (RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&i), 4) != ERROR_SUCCESS) {
      printf("set %u failed\n", (unsigned)i);
      return 1;
    }
    if ((i + 1) % tenth == 0) {
      Clock::time_point now = Clock::now();
      double ms = Ms(last, now);
      if (first == 0) first = ms;
      printf("values %7u..%7u  %8.1f ms  %6.2f us/set  (%.2f x the first tenth)\n", (unsigned)(i + 1 - tenth),
             (unsigned)i, ms, 1000.0 * ms / tenth, ms / first);
      last = now;
    }
  }
  Clock::time_point t0 = Clock::now();
  RegFlushKey(k);
  Clock::time_point t1 = Clock::now();
  DWORD sum = 0;
  for (DWORD i = 0; i < count; i++) {
    std::string name = "value" + std::to_string(i);
    DWORD v = 0, size = 4;
    RegQueryValueExA(k, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE *>(&v), &size);
    sum += v == i;
  }
  Clock::time_point t2 = Clock::now();
  RegCloseKey(k);
  printf("%u sets in %.1f ms (%.2f us/set); flush %.2f ms; %u of %u read back in %.1f ms\n", (unsigned)count,
         Ms(start, t0), 1000.0 * Ms(start, t0) / count, Ms(t0, t1), (unsigned)sum, (unsigned)count, Ms(t1, t2));
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return sum == count ? 0 : 1;
}
