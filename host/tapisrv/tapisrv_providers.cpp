// The providers TapiSrv hosts: TAPI's list in the registry, read afresh
// when the first line application opens; each listed provider is loaded
// from the system directory by its file name and initialised, and all are
// shut down and unloaded when the last line application closes.
#include "tapisrv.h"

#include <host/host.h>
#include <plat/platform.h>

#include <strings.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace tapisrv {

namespace {

const char kProvidersKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Telephony\\Providers";

struct Listed {
  DWORD id = 0;
  std::string file;
};

std::mutex g_mutex;
int g_apps = 0;
std::vector<std::unique_ptr<host::Host>> g_hosts;
DWORD g_devices = 0;

bool read_dword(HKEY k, const std::string &name, DWORD *v) {
  DWORD type = 0, size = sizeof(*v);
  return RegQueryValueExA(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(v), &size) == ERROR_SUCCESS &&
         type == REG_DWORD;
}

bool read_text(HKEY k, const std::string &name, std::string *out) {
  char buf[MAX_PATH + 1] = {};
  DWORD type = 0, size = MAX_PATH;
  if (RegQueryValueExA(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(buf), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return false;
  buf[size] = '\0';
  *out = buf;
  return !out->empty();
}

std::vector<Listed> listed_providers() {
  std::vector<Listed> out;
  HKEY k;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProvidersKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return out;
  DWORD count = 0;
  read_dword(k, "NumProviders", &count);
  for (DWORD i = 0; i < count && i < 256; ++i) {
    Listed p;
    const std::string n = std::to_string(i);
    if (!read_dword(k, "ProviderID" + n, &p.id)) continue;
    if (!read_text(k, "ProviderFilename" + n, &p.file) && !read_text(k, "ProviderFileName" + n, &p.file)) continue;
    out.push_back(p);
  }
  RegCloseKey(k);
  return out;
}

// The provider's file in the system directory, its name matched without
// regard to case; only a plain file name is taken.
std::string provider_path(const std::string &file) {
  if (file.find_first_of("\\/:") != std::string::npos || file == "." || file == "..") return std::string();
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(plat_SystemDir(), ec))
    if (strcasecmp(e.path().filename().c_str(), file.c_str()) == 0) return e.path().string();
  return std::string();
}

void load_all() {
  g_devices = 0;
  DWORD phones = 0;
  for (const Listed &p : listed_providers()) {
    // The host library carries one loaded provider per process.
    if (!g_hosts.empty()) {
      std::fprintf(stderr, "tapisrv: provider %s not loaded: one provider per service\n", p.file.c_str());
      continue;
    }
    const std::string path = provider_path(p.file);
    host::HostOptions options;
    options.permanent_provider_id = p.id;
    options.line_id_base = g_devices;
    options.phone_id_base = phones;
    auto h = std::make_unique<host::Host>(options);
    if (path.empty() || !h->load(path)) {
      std::fprintf(stderr, "tapisrv: provider %s cannot be loaded: %s\n", p.file.c_str(), h->last_error().c_str());
      continue;
    }
    DWORD version = 0;
    h->negotiate_init_version(&version);
    LONG rc = h->enum_devices();
    if (rc == 0) rc = h->init();
    if (rc != 0) {
      std::fprintf(stderr, "tapisrv: provider %s failed to start: 0x%lx\n", p.file.c_str(),
                   static_cast<unsigned long>(rc));
      h->unload();
      continue;
    }
    g_devices += h->num_lines();
    phones += h->num_phones();
    g_hosts.push_back(std::move(h));
  }
}

void unload_all() {
  for (auto &h : g_hosts) {
    h->shutdown();
    h->unload();
  }
  g_hosts.clear();
  g_devices = 0;
}

} // namespace

DWORD acquire_line_app() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_apps++ == 0) load_all();
  return g_devices;
}

void release_line_app() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_apps > 0 && --g_apps == 0) unload_all();
}

int line_app_count() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_apps;
}

} // namespace tapisrv
