// TAPI's client functions: the library tapi32, loaded by the name
// "tapi32.dll" from the system directory or linked by programs. Each call
// is a request to the telephony service TapiSrv over one connection per
// process; lineInitialize starts the service through the service control
// manager when it is stopped. Its waits use the real clock: a program that
// scales its own time must not make the telephony service look slow.
#include "internal/tapi_wire.h"
#include "plat/platform.h"
#include "tapi.h"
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
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (g_fd < 0) {
      if (start_service && !ensure_service_running()) return LINEERR_OPERATIONFAILED;
      g_fd = connect_service();
      if (g_fd < 0) return LINEERR_OPERATIONFAILED;
    }
    if (send_frame(g_fd, req) && recv_frame(g_fd, reply) && reply->size() >= 4) {
      uint32_t err;
      std::memcpy(&err, reply->data(), 4);
      return static_cast<LONG>(err);
    }
    // The service went away (stopped, restarted): its line applications
    // went with it. A new connection is tried once.
    ::close(g_fd);
    g_fd = -1;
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
    if (g_fd < 0) return LINEERR_INVALAPPHANDLE;
  }
  LONG rc = request(req, &reply, false);
  return rc == LINEERR_OPERATIONFAILED ? LINEERR_INVALAPPHANDLE : rc;
}
