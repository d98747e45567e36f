// Where the platform keeps what it persists.
#include "plat/platform.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace {
// Never destroyed: a program may return from main while one of its threads
// still asks for the root (Windows ends those threads with the process).
std::mutex &g_root_mutex = *new std::mutex;
std::string &g_root = *new std::string;
} // namespace

std::string plat_RootDir() {
  std::lock_guard<std::mutex> lock(g_root_mutex);
  if (g_root.empty()) {
    const char *env = std::getenv("TLV_ROOT");
    if (env && *env) {
      g_root = env;
    } else if (const char *home = std::getenv("HOME"); home && *home) {
      g_root = std::string(home) + "/.tlv-tsp";
    } else {
      g_root = "/tmp/tlv-tsp-" + std::to_string(getuid());
    }
    std::error_code ec;
    std::filesystem::create_directories(g_root, ec);
  }
  return g_root;
}

void plat_SetRoot(const std::string &dir) {
  std::lock_guard<std::mutex> lock(g_root_mutex);
  g_root = dir;
  std::error_code ec;
  std::filesystem::create_directories(g_root, ec);
}

std::string plat_SystemDir() {
  std::string dir = plat_RootDir() + "/system32";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::string plat_NativePath(const char *windows_path) {
  if (!windows_path) return std::string();
  std::string p(windows_path);
  for (char &c : p)
    if (c == '\\') c = '/';
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    std::string rest = p.substr(2);
    if (!rest.empty() && rest[0] != '/') rest = "/" + rest;
    char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(p[0])));
    return plat_RootDir() + "/drive_" + drive + rest;
  }
  // A Windows path rooted without a drive ("\\Log") means the current
  // drive, which is always C: here; it must not escape into the real "/".
  if (windows_path[0] == '\\') return plat_RootDir() + "/drive_c" + p;
  return p;
}
