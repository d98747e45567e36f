// The providers TapiSrv hosts: TAPI's list in the registry, read afresh
// when the first line application opens; each listed provider is loaded
// from the system directory by its file name and initialised, and all are
// shut down and unloaded when the last line application closes.
#include "tapisrv.h"

#include <host/host.h>
#include <plat/platform.h>

#include <strings.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <functional>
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

namespace {

struct Entry {
  DWORD index = 0;
  DWORD id = 0;
  std::string file;
  std::string spelling; // the file-name value's own name
};

// Every listed entry with its index, read afresh.
std::vector<Entry> list_entries(HKEY k, DWORD *count, DWORD *next) {
  std::vector<Entry> out;
  *count = 0;
  *next = 1;
  read_dword(k, "NumProviders", count);
  read_dword(k, "NextProviderID", next);
  for (DWORD i = 0; i < 256 && out.size() < *count; ++i) {
    Entry e;
    e.index = i;
    const std::string n = std::to_string(i);
    if (!read_dword(k, "ProviderID" + n, &e.id)) continue;
    e.spelling = "ProviderFilename" + n;
    if (!read_text(k, e.spelling, &e.file)) {
      e.spelling = "ProviderFileName" + n;
      if (!read_text(k, e.spelling, &e.file)) continue;
    }
    out.push_back(e);
  }
  return out;
}

// Runs fn with a Host that has the provider loaded: the running one, or one
// loaded for the call without being initialised.
LONG with_provider(const std::string &file, DWORD id, const std::function<LONG(host::Host &)> &fn) {
  for (auto &h : g_hosts)
    if (h->options().permanent_provider_id == id) return fn(*h);
  if (!g_hosts.empty()) return LINEERR_OPERATIONFAILED; // one provider per service
  const std::string path = provider_path(file);
  if (path.empty()) return LINEERR_NODRIVER;
  host::HostOptions options;
  options.permanent_provider_id = id;
  host::Host h(options);
  if (!h.load(path)) return LINEERR_NODRIVER;
  LONG rc = fn(h);
  h.unload();
  return rc;
}

bool valid_file_name(const std::string &file) {
  return !file.empty() && file.size() < MAX_PATH && file.find_first_of("\\/:") == std::string::npos && file != "." &&
         file != "..";
}

} // namespace

LONG provider_ui(const std::string &file, DWORD id, std::string *ui_library, DWORD *next_id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  HKEY k;
  std::string name = file;
  DWORD count = 0, next = 1;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProvidersKey, 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr) ==
      ERROR_SUCCESS) {
    for (const Entry &e : list_entries(k, &count, &next))
      if (name.empty() && e.id == id) name = e.file;
    RegCloseKey(k);
  }
  if (name.empty()) return LINEERR_INVALPARAM;
  if (!valid_file_name(name)) return LINEERR_INVALPARAM;
  *next_id = next ? next : 1;
  return with_provider(name, file.empty() ? id : *next_id, [&](host::Host &h) {
    if (!h.exports("TSPI_providerUIIdentify")) return LINEERR_OPERATIONUNAVAIL;
    return h.ui_identify(ui_library);
  });
}

LONG line_ui(DWORD device_id, std::string *ui_library) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto &h : g_hosts) {
    const DWORD base = h->options().line_id_base;
    if (device_id >= base && device_id - base < h->num_lines()) return h->ui_identify(ui_library);
  }
  return LINEERR_BADDEVICEID;
}

LONG add_provider(const std::string &file, DWORD *id) {
  if (!valid_file_name(file)) return LINEERR_INVALPARAM;
  std::lock_guard<std::mutex> lock(g_mutex);
  HKEY k;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProvidersKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return LINEERR_INIFILECORRUPT;
  DWORD count = 0, next = 1;
  std::vector<Entry> entries = list_entries(k, &count, &next);
  if (next == 0) next = 1;
  for (const Entry &e : entries) next = std::max(next, e.id + 1);
  LONG rc = with_provider(file, next, [&](host::Host &h) -> LONG {
    if (!h.exports("TSPI_providerInstall")) return 0;
    return h.fn().TSPI_providerInstall(nullptr, next);
  });
  if (rc != 0) {
    RegCloseKey(k);
    return rc;
  }
  // The new entry goes after the last used index.
  DWORD index = entries.empty() ? 0 : entries.back().index + 1;
  const std::string n = std::to_string(index);
  RegSetValueExA(k, ("ProviderFilename" + n).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(file.c_str()),
                 static_cast<DWORD>(file.size() + 1));
  RegSetValueExA(k, ("ProviderID" + n).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&next), sizeof(next));
  const DWORD new_count = static_cast<DWORD>(entries.size() + 1), new_next = next + 1;
  RegSetValueExA(k, "NumProviders", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&new_count), sizeof(new_count));
  RegSetValueExA(k, "NextProviderID", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&new_next), sizeof(new_next));
  RegFlushKey(k);
  RegCloseKey(k);
  *id = next;
  return 0;
}

LONG remove_provider(DWORD id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  HKEY k;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProvidersKey, 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS)
    return LINEERR_INVALPARAM;
  DWORD count = 0, next = 1;
  std::vector<Entry> entries = list_entries(k, &count, &next);
  size_t at = entries.size();
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].id == id) at = i;
  if (at == entries.size()) {
    RegCloseKey(k);
    return LINEERR_INVALPARAM;
  }
  LONG rc = with_provider(entries[at].file, id, [&](host::Host &h) -> LONG {
    if (!h.exports("TSPI_providerRemove")) return 0;
    return h.fn().TSPI_providerRemove(nullptr, id);
  });
  if (rc != 0) {
    RegCloseKey(k);
    return rc;
  }
  // Every later entry moves down one place: the list keeps no gap.
  for (const Entry &e : entries) {
    const std::string n = std::to_string(e.index);
    RegDeleteValueA(k, ("ProviderID" + n).c_str());
    RegDeleteValueA(k, e.spelling.c_str());
  }
  entries.erase(entries.begin() + static_cast<long>(at));
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string n = std::to_string(i);
    RegSetValueExA(k, ("ProviderFilename" + n).c_str(), 0, REG_SZ,
                   reinterpret_cast<const BYTE *>(entries[i].file.c_str()),
                   static_cast<DWORD>(entries[i].file.size() + 1));
    RegSetValueExA(k, ("ProviderID" + n).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&entries[i].id),
                   sizeof(DWORD));
  }
  const DWORD new_count = static_cast<DWORD>(entries.size());
  RegSetValueExA(k, "NumProviders", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&new_count), sizeof(new_count));
  RegFlushKey(k);
  RegCloseKey(k);
  return 0;
}

LONG ui_request(DWORD_PTR object_id, DWORD object_type, std::vector<uint8_t> *block) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (object_type == TUISPIDLL_OBJECT_LINEID) {
    for (auto &h : g_hosts) {
      const DWORD base = h->options().line_id_base;
      if (object_id >= base && object_id - base < h->num_lines())
        return h->generic_dialog_data(object_id, object_type, block->data(), static_cast<DWORD>(block->size()));
    }
    return LINEERR_BADDEVICEID;
  }
  if (object_type != TUISPIDLL_OBJECT_PROVIDERID) return LINEERR_INVALPARAM;
  std::string file;
  HKEY k;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProvidersKey, 0, KEY_READ, &k) == ERROR_SUCCESS) {
    DWORD count = 0, next = 1;
    for (const Entry &e : list_entries(k, &count, &next))
      if (e.id == object_id) file = e.file;
    RegCloseKey(k);
  }
  if (file.empty()) return LINEERR_INVALPARAM;
  return with_provider(file, static_cast<DWORD>(object_id), [&](host::Host &h) {
    return h.generic_dialog_data(object_id, object_type, block->data(), static_cast<DWORD>(block->size()));
  });
}

int line_app_count() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_apps;
}

} // namespace tapisrv
