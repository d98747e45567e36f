// The providers TapiSrv hosts: TAPI's list in the registry, read afresh
// when the first line application opens; each listed provider is loaded
// from the system directory by its file name and initialised, and all are
// shut down and unloaded when the last line application closes.
//
// A provider that has lost its link to the PBX and does not reconnect by
// itself asks to be initialised again (LINEDEVSTATE_REINIT on its open
// lines). The service's keeper thread then closes its lines and phones,
// shuts it down, and starts it again, retrying until the PBX answers, for
// as long as line applications hold the service. The keeper holds the
// provider's last line open itself, so that the request reaches the
// service even when no application has a line open (not with a single
// line, whose sheet could then not be edited).
#include "tapisrv.h"

#include <host/host.h>
#include <plat/platform.h>

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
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

// The keeper thread; its condition and flags are guarded by g_mutex.
constexpr auto kKeeperLook = std::chrono::milliseconds(200);  // how often it reads the providers' events
// Between starts while the PBX is away: the first retry soon, later ones
// further apart, so that a long outage does not fill the provider's log.
constexpr auto kRestartRetry = std::chrono::seconds(2);
constexpr auto kRestartRetryMost = std::chrono::seconds(60);
std::thread g_keeper;
std::condition_variable g_keeper_cv;
bool g_keeper_stop = false;
// The providers were shut down on their request and are to be started again.
bool g_restart_wanted = false;
// The last event of each hosted provider the keeper has read.
std::map<const host::Host *, std::uint64_t> g_seen;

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

// report: failures are written to the service's log (a start retried while
// the PBX is away is not).
void load_all(bool report = true) {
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
      if (report)
        std::fprintf(stderr, "tapisrv: provider %s cannot be loaded: %s\n", p.file.c_str(), h->last_error().c_str());
      continue;
    }
    DWORD version = 0;
    h->negotiate_init_version(&version);
    LONG rc = h->enum_devices();
    if (rc == 0) rc = h->init();
    if (rc != 0) {
      if (report)
        std::fprintf(stderr, "tapisrv: provider %s failed to start: 0x%lx\n", p.file.c_str(),
                     static_cast<unsigned long>(rc));
      h->unload();
      continue;
    }
    g_devices += h->num_lines();
    phones += h->num_phones();
    // The keeper's own line, the provider's last: its extensions come first,
    // and an extension's line sheet cannot be edited while its line is
    // open. A provider of one line (first-party mode) is left unwatched for
    // that reason, as is one whose line does not open.
    if (h->num_lines() > 1) h->open_line(options.line_id_base + h->num_lines() - 1);
    g_seen[h.get()] = h->log().last_seq();
    g_hosts.push_back(std::move(h));
  }
}

// As TAPI lets a provider go: its lines and phones closed, then shut down.
void unload_all() {
  for (auto &h : g_hosts) {
    for (const host::LineRecord &l : h->open_lines()) h->close_line(l.device_id);
    for (const host::PhoneRecord &p : h->open_phones()) h->close_phone(p.device_id);
    h->shutdown();
    h->unload();
  }
  g_hosts.clear();
  g_seen.clear();
  g_devices = 0;
}

// Whether a hosted provider has asked to be initialised again since the
// keeper last looked.
bool reinit_asked() {
  bool asked = false;
  for (auto &h : g_hosts) {
    std::uint64_t &seen = g_seen[h.get()];
    for (const host::Event &e : h->events(seen)) {
      seen = e.seq;
      if (e.kind == host::EventKind::LineEvent && e.msg == LINE_LINEDEVSTATE && (e.param1 & LINEDEVSTATE_REINIT))
        asked = true;
    }
  }
  return asked;
}

void keeper() {
  std::unique_lock<std::mutex> lock(g_mutex);
  auto retry = kRestartRetry;
  while (!g_keeper_stop) {
    if (g_restart_wanted && g_apps > 0 && g_hosts.empty()) {
      load_all(false);
      if (g_hosts.empty()) {
        g_keeper_cv.wait_for(lock, retry, [] { return g_keeper_stop; });
        retry = std::min<std::chrono::seconds>(retry * 2, kRestartRetryMost);
        continue;
      }
      std::fprintf(stderr, "tapisrv: the providers started again\n");
    }
    retry = kRestartRetry;
    g_restart_wanted = false;
    if (reinit_asked()) {
      std::fprintf(stderr, "tapisrv: a provider asks to be initialised again: shutting the providers down\n");
      unload_all();
      g_restart_wanted = g_apps > 0;
      continue;
    }
    // Nothing hosted: only a new start or the service's end wakes it.
    if (g_hosts.empty())
      g_keeper_cv.wait(lock);
    else
      g_keeper_cv.wait_for(lock, kKeeperLook);
  }
}

} // namespace

DWORD acquire_line_app() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_apps++ == 0) {
    g_restart_wanted = false;
    load_all();
    g_keeper_cv.notify_all();
  }
  return g_devices;
}

void release_line_app() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_apps > 0 && --g_apps == 0) {
    unload_all();
    g_restart_wanted = false;
  }
}

void start_keeper() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_keeper_stop = false;
  g_keeper = std::thread(keeper);
}

void stop_keeper() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_keeper_stop = true;
    g_keeper_cv.notify_all();
  }
  if (g_keeper.joinable()) g_keeper.join();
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
