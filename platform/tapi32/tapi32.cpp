// TAPI's client functions: the library tapi32, loaded by the name
// "tapi32.dll" from the system directory or linked by programs. Each call
// is a request to the telephony service TapiSrv over one connection per
// process; lineInitialize starts the service through the service control
// manager when it is stopped. Its waits use the real clock: a program that
// scales its own time must not make the telephony service look slow.
#include "internal/tapi_wire.h"
#include "plat/platform.h"
#include "tapi.h"
#include "tspi.h"
#include "windows.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

using namespace plat::scm;

namespace {

const char kServiceName[] = "TapiSrv";
const auto kStartWait = std::chrono::seconds(30);

std::mutex g_conn_mutex;
int g_fd = -1;
pid_t g_fd_owner = 0; // a child made by fork must not talk on its parent's connection

int connect_service() {
  const std::string path = plat::tapi::socket_path();
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) return -1;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Starts TapiSrv when it is stopped and waits until it runs.
bool ensure_service_running() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return false;
  SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_START | SERVICE_QUERY_STATUS);
  bool running = false;
  if (service) {
    SERVICE_STATUS st{};
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (QueryServiceStatus(service, &st)) {
      if (st.dwCurrentState == SERVICE_RUNNING) {
        running = true;
        break;
      }
      if (st.dwCurrentState == SERVICE_STOPPED && !StartServiceA(service, 0, nullptr) &&
          GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
        break;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return running;
}

// One request and its answer on the process's connection, made when
// missing. Returns the answer's error code, LINEERR_OPERATIONFAILED when
// the service cannot be reached.
LONG request(const Out &req, std::vector<uint8_t> *reply, bool start_service) {
  std::lock_guard<std::mutex> lock(g_conn_mutex);
  if (g_fd >= 0 && g_fd_owner != getpid()) {
    ::close(g_fd);
    g_fd = -1;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (g_fd < 0) {
      if (start_service && !ensure_service_running()) return LINEERR_OPERATIONFAILED;
      g_fd = connect_service();
      if (g_fd < 0) return LINEERR_OPERATIONFAILED;
      g_fd_owner = getpid();
    }
    if (!send_frame(g_fd, req)) {
      // The service went away since the last request (stopped, restarted):
      // its line applications went with it. A new connection is tried once.
      ::close(g_fd);
      g_fd = -1;
      continue;
    }
    if (recv_frame(g_fd, reply) && reply->size() >= 4) {
      uint32_t err;
      std::memcpy(&err, reply->data(), 4);
      return static_cast<LONG>(err);
    }
    // The service ended while it had the request: the request failed, and
    // the service is not started again behind the caller's back.
    ::close(g_fd);
    g_fd = -1;
    return LINEERR_OPERATIONFAILED;
  }
  return LINEERR_OPERATIONFAILED;
}

} // namespace

extern "C" LONG WINAPI lineInitialize(LPHLINEAPP lphLineApp, HINSTANCE, LINECALLBACK lpfnCallback,
                                      LPCSTR lpszAppName, LPDWORD lpdwNumDevs) {
  if (!lphLineApp || !lpdwNumDevs) return LINEERR_INVALPOINTER;
  if (!lpfnCallback) return LINEERR_INVALPOINTER;
  std::string app = lpszAppName ? lpszAppName : "";
  if (app.empty()) {
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, sizeof(self));
    app = self;
  }
  Out req;
  req.u32(plat::tapi::OpInitialize).str(app);
  std::vector<uint8_t> reply;
  LONG rc = request(req, &reply, true);
  if (rc != 0) return rc;
  In in(reply);
  in.u32();
  const uint32_t app_handle = in.u32();
  const uint32_t devices = in.u32();
  if (in.bad) return LINEERR_OPERATIONFAILED;
  *lphLineApp = app_handle;
  *lpdwNumDevs = devices;
  return 0;
}

extern "C" LONG WINAPI lineShutdown(HLINEAPP hLineApp) {
  Out req;
  req.u32(plat::tapi::OpShutdown).u32(hLineApp);
  std::vector<uint8_t> reply;
  {
    std::lock_guard<std::mutex> lock(g_conn_mutex);
    if (g_fd < 0 || g_fd_owner != getpid()) return LINEERR_INVALAPPHANDLE;
  }
  LONG rc = request(req, &reply, false);
  return rc == LINEERR_OPERATIONFAILED ? LINEERR_INVALAPPHANDLE : rc;
}

namespace {

const char kProvidersKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Telephony\\Providers";
const DWORD kLowestApi = 0x00010003;
const DWORD kHighestApi = 0x00020002;

// What a UI library calls to reach its provider: the block is copied to
// the service, handed to the provider there, and its copy comes back.
LONG TSPIAPI ui_callback(DWORD_PTR dwObjectID, DWORD dwObjectType, LPVOID lpParams, DWORD dwSize) {
  if (!lpParams) return LINEERR_INVALPOINTER;
  if (dwSize == 0 || dwSize > plat::tapi::kMaxUiBlock) return LINEERR_INVALPARAM;
  if (dwObjectID > 0xFFFFFFFFu) return LINEERR_INVALPARAM;
  Out req;
  req.u32(plat::tapi::OpUiRequest).u32(static_cast<uint32_t>(dwObjectID)).u32(dwObjectType).bytes(lpParams, dwSize);
  std::vector<uint8_t> reply;
  LONG rc = request(req, &reply, false);
  if (rc != 0) return rc;
  In in(reply);
  in.u32();
  std::vector<uint8_t> block;
  if (!read_bytes(in, &block) || block.size() != dwSize) return LINEERR_OPERATIONFAILED;
  std::memcpy(lpParams, block.data(), dwSize);
  return 0;
}

// The UI library's name for a provider (by file name, or by ID when file
// is null) and the ID an added provider gets.
LONG provider_ui(LPCSTR file, DWORD id, std::string *ui, DWORD *next_id) {
  Out req;
  req.u32(plat::tapi::OpProviderUI).str(file).u32(id);
  std::vector<uint8_t> reply;
  LONG rc = request(req, &reply, true);
  if (rc != 0) return rc;
  In in(reply);
  in.u32();
  in.str(ui);
  *next_id = in.u32();
  return in.bad ? LINEERR_OPERATIONFAILED : 0;
}

// Loads a UI library by name in this process and runs fn with one of its
// entries; a missing entry is skipped (result 0) when optional.
template <class F, class Call>
LONG with_ui_entry(const std::string &ui, const char *entry, bool optional, Call call) {
  HMODULE lib = LoadLibraryA(ui.c_str());
  if (!lib) return LINEERR_OPERATIONFAILED;
  auto fn = reinterpret_cast<F>(GetProcAddress(lib, entry));
  LONG rc = fn ? call(fn) : (optional ? 0 : LINEERR_OPERATIONUNAVAIL);
  FreeLibrary(lib);
  return rc;
}

} // namespace

extern "C" LONG WINAPI lineGetProviderList(DWORD dwAPIVersion, LPLINEPROVIDERLIST lpProviderList) {
  if (dwAPIVersion < kLowestApi || dwAPIVersion > kHighestApi) return LINEERR_INCOMPATIBLEAPIVERSION;
  if (!lpProviderList) return LINEERR_INVALPOINTER;
  const DWORD total = lpProviderList->dwTotalSize;
  if (total < sizeof(LINEPROVIDERLIST)) return LINEERR_STRUCTURETOOSMALL;
  // The list is read afresh from the registry on every call.
  struct Entry {
    DWORD id;
    std::string file;
  };
  std::vector<Entry> entries;
  HKEY k;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProvidersKey, 0, KEY_READ, &k) == ERROR_SUCCESS) {
    DWORD count = 0, type = 0, size = sizeof(count);
    RegQueryValueExA(k, "NumProviders", nullptr, &type, reinterpret_cast<BYTE *>(&count), &size);
    for (DWORD i = 0; i < 256 && entries.size() < count; ++i) {
      const std::string n = std::to_string(i);
      DWORD id = 0;
      size = sizeof(id);
      if (RegQueryValueExA(k, ("ProviderID" + n).c_str(), nullptr, &type, reinterpret_cast<BYTE *>(&id), &size) !=
              ERROR_SUCCESS ||
          type != REG_DWORD)
        continue;
      char name[MAX_PATH + 1] = {};
      size = MAX_PATH;
      if (RegQueryValueExA(k, ("ProviderFilename" + n).c_str(), nullptr, &type, reinterpret_cast<BYTE *>(name),
                           &size) != ERROR_SUCCESS) {
        size = MAX_PATH;
        if (RegQueryValueExA(k, ("ProviderFileName" + n).c_str(), nullptr, &type, reinterpret_cast<BYTE *>(name),
                             &size) != ERROR_SUCCESS)
          continue;
      }
      name[size] = '\0';
      entries.push_back({id, name});
    }
    RegCloseKey(k);
  }
  DWORD needed = sizeof(LINEPROVIDERLIST) + static_cast<DWORD>(entries.size() * sizeof(LINEPROVIDERENTRY));
  for (const Entry &e : entries) needed += static_cast<DWORD>(e.file.size() + 1);
  auto *base = reinterpret_cast<uint8_t *>(lpProviderList);
  std::memset(base + sizeof(DWORD), 0, sizeof(LINEPROVIDERLIST) - sizeof(DWORD));
  lpProviderList->dwNeededSize = needed;
  lpProviderList->dwUsedSize = sizeof(LINEPROVIDERLIST);
  if (total < needed) return 0;
  lpProviderList->dwNumProviders = static_cast<DWORD>(entries.size());
  lpProviderList->dwProviderListSize = static_cast<DWORD>(entries.size() * sizeof(LINEPROVIDERENTRY));
  lpProviderList->dwProviderListOffset = sizeof(LINEPROVIDERLIST);
  DWORD text = sizeof(LINEPROVIDERLIST) + lpProviderList->dwProviderListSize;
  for (size_t i = 0; i < entries.size(); ++i) {
    LINEPROVIDERENTRY entry{entries[i].id, static_cast<DWORD>(entries[i].file.size() + 1), text};
    std::memcpy(base + sizeof(LINEPROVIDERLIST) + i * sizeof(LINEPROVIDERENTRY), &entry, sizeof(entry));
    std::memcpy(base + text, entries[i].file.c_str(), entries[i].file.size() + 1);
    text += entry.dwProviderFilenameSize;
  }
  lpProviderList->dwUsedSize = needed;
  return 0;
}

extern "C" LONG WINAPI lineAddProvider(LPCSTR lpszProviderFilename, HWND hwndOwner, LPDWORD lpdwPermanentProviderID) {
  if (!lpszProviderFilename || !lpdwPermanentProviderID) return LINEERR_INVALPOINTER;
  if (!*lpszProviderFilename || std::strpbrk(lpszProviderFilename, "\\/:")) return LINEERR_INVALPARAM;
  std::string ui;
  DWORD next = 0;
  LONG rc = provider_ui(lpszProviderFilename, 0, &ui, &next);
  // A provider without a UI library installs without asking.
  if (rc == LINEERR_OPERATIONUNAVAIL) rc = 0;
  else if (rc == 0)
    rc = with_ui_entry<decltype(&TUISPI_providerInstall)>(ui, "TUISPI_providerInstall", true, [&](auto fn) {
      return fn(ui_callback, hwndOwner, next);
    });
  if (rc != 0) return rc;
  Out req;
  req.u32(plat::tapi::OpAddProvider).str(lpszProviderFilename);
  std::vector<uint8_t> reply;
  rc = request(req, &reply, true);
  if (rc != 0) return rc;
  In in(reply);
  in.u32();
  *lpdwPermanentProviderID = in.u32();
  return 0;
}

extern "C" LONG WINAPI lineRemoveProvider(DWORD dwPermanentProviderID, HWND hwndOwner) {
  std::string ui;
  DWORD next = 0;
  LONG rc = provider_ui(nullptr, dwPermanentProviderID, &ui, &next);
  if (rc == LINEERR_OPERATIONUNAVAIL) rc = 0;
  else if (rc == 0)
    rc = with_ui_entry<decltype(&TUISPI_providerRemove)>(ui, "TUISPI_providerRemove", true, [&](auto fn) {
      return fn(ui_callback, hwndOwner, dwPermanentProviderID);
    });
  if (rc != 0) return rc;
  Out req;
  req.u32(plat::tapi::OpRemoveProvider).u32(dwPermanentProviderID);
  std::vector<uint8_t> reply;
  return request(req, &reply, true);
}

extern "C" LONG WINAPI lineConfigProvider(HWND hwndOwner, DWORD dwPermanentProviderID) {
  std::string ui;
  DWORD next = 0;
  LONG rc = provider_ui(nullptr, dwPermanentProviderID, &ui, &next);
  // A listed provider whose file cannot be loaded names no UI library: for
  // a configuration that is a failed operation, not a missing driver
  // (LINEERR_NODRIVER belongs to adding a provider).
  if (rc == LINEERR_NODRIVER) return LINEERR_OPERATIONFAILED;
  if (rc != 0) return rc;
  return with_ui_entry<decltype(&TUISPI_providerConfig)>(ui, "TUISPI_providerConfig", false, [&](auto fn) {
    return fn(ui_callback, hwndOwner, dwPermanentProviderID);
  });
}

extern "C" LONG WINAPI lineConfigDialog(DWORD dwDeviceID, HWND hwndOwner, LPCSTR lpszDeviceClass) {
  Out req;
  req.u32(plat::tapi::OpLineUI).u32(dwDeviceID);
  std::vector<uint8_t> reply;
  LONG rc = request(req, &reply, true);
  if (rc != 0) return rc;
  In in(reply);
  in.u32();
  std::string ui;
  in.str(&ui);
  if (in.bad) return LINEERR_OPERATIONFAILED;
  std::vector<WCHAR> wide;
  if (lpszDeviceClass) {
    const int n = MultiByteToWideChar(CP_ACP, 0, lpszDeviceClass, -1, nullptr, 0);
    if (n <= 0) return LINEERR_INVALPARAM;
    wide.resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_ACP, 0, lpszDeviceClass, -1, wide.data(), n);
  }
  return with_ui_entry<decltype(&TUISPI_lineConfigDialog)>(ui, "TUISPI_lineConfigDialog", false, [&](auto fn) {
    return fn(ui_callback, dwDeviceID, hwndOwner, wide.empty() ? nullptr : wide.data());
  });
}
