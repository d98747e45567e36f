// The service process's side of the manager: the dispatcher connects back
// to the manager that started the process (which proves itself with the
// token the manager put in the process's environment), runs each service's
// main on a thread of its own when the manager says so, and runs the
// control handlers on the dispatcher's thread, as Windows does.
#include "internal/services.h"
#include "win32/errors.h"
#include "win32/services.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace plat::scm;

namespace {

// One entry of the process's service table. Its address doubles as the SERVICE_STATUS_HANDLE,
// which is why g_services holds pointers: a growing vector moves those but leaves the entries in
// place.
struct Svc {
  std::string name;
  LPSERVICE_MAIN_FUNCTIONA main = nullptr;
  LPHANDLER_FUNCTION handler = nullptr;
  bool started = false;
  DWORD state = SERVICE_STOPPED;
};

std::mutex g_mutex; // guards everything below
bool g_running = false;
int g_fd = -1;
// Keeps frames from service threads and from the dispatcher's thread from mixing on the socket,
// and guards g_fd. No thread here holds it together with g_mutex, so the two need no locking
// order.
std::mutex g_write_mutex;
std::vector<std::unique_ptr<Svc>> g_services;
// Guarded by g_write_mutex: a handler is running, and the last service
// stopped meanwhile (the connection then ends after the handler's answer).
bool g_in_handler = false;
bool g_end_after_handler = false;

// Names match without regard to case. Call it with g_mutex held.
Svc *find_service(const char *name) {
  for (auto &s : g_services)
    if (strcasecmp(s->name.c_str(), name) == 0) return s.get();
  return nullptr;
}

struct MainStart {
  LPSERVICE_MAIN_FUNCTIONA main;
  std::vector<std::string> args;
};

// Takes start by value because argv points into its strings, which must live until the service's
// main returns. The closing null is not counted in argc.
void run_main(MainStart start) {
  std::vector<char *> argv;
  for (auto &a : start.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  start.main(static_cast<DWORD>(start.args.size()), argv.data());
}

} // namespace

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA *lpServiceStartTable) {
  if (!lpServiceStartTable) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const char *token = std::getenv("TLV_SCM_TOKEN");
  if (!token || !*token) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_running) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
    // The table ends at the first entry with a null name.
    for (const SERVICE_TABLE_ENTRYA *e = lpServiceStartTable; e->lpServiceName; ++e) {
      auto s = std::make_unique<Svc>();
      s->name = e->lpServiceName;
      s->main = e->lpServiceProc;
      g_services.push_back(std::move(s));
    }
    g_running = true;
  }
  // Refused by the manager, the dispatcher never ran: the process may try
  // again, and no service of it is known.
  auto refused = [](int fd) {
    if (fd >= 0) ::close(fd);
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_services.clear();
      g_running = false;
    }
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  };
  int fd = connect_manager(false);
  if (fd < 0) return refused(fd);
  Out hello;
  hello.u32(OpDispatch).str(token).u32(static_cast<uint32_t>(getpid()));
  std::vector<uint8_t> body;
  if (!send_frame(fd, hello) || !recv_frame(fd, &body) || body.size() < 4 || In(body).u32() != 0) return refused(fd);
  {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    // Set before the first request is read, so a service's main can report its status as soon as
    // it runs.
    g_fd = fd;
  }
  bool all_stopped = false;
  while (recv_frame(fd, &body)) {
    In in(body);
    const uint32_t op = in.u32();
    std::string name;
    in.str(&name);
    if (op == OpRunService) {
      uint32_t argc = in.u32();
      MainStart start;
      // The service's own name comes first, as on Windows: a run request with two arguments calls
      // main with a count of 3.
      start.args.push_back(name);
      for (uint32_t i = 0; i < argc && !in.bad; ++i) {
        std::string a;
        in.str(&a);
        start.args.push_back(a);
      }
      std::lock_guard<std::mutex> lock(g_mutex);
      Svc *s = in.bad ? nullptr : find_service(name.c_str());
      // A second run request for a service already started is passed over, as is one for an
      // unknown name.
      if (s && s->main && !s->started) {
        s->started = true;
        s->state = SERVICE_START_PENDING;
        start.main = s->main;
        std::thread(run_main, std::move(start)).detach();
      }
    } else if (op == OpSendControl) {
      const uint32_t control = in.u32();
      LPHANDLER_FUNCTION handler = nullptr;
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Only the pointer is fetched under the lock. The handler must run with neither mutex
        // held, because it may call SetServiceStatus, which takes both in turn, and a std::mutex
        // can't be locked twice by one thread.
        if (Svc *s = find_service(name.c_str())) handler = s->handler;
      }
      {
        std::lock_guard<std::mutex> lock(g_write_mutex);
        g_in_handler = true;
      }
      if (handler && !in.bad) handler(control);
      Out done;
      done.u32(OpControlDone).u32(handler ? ERROR_SUCCESS : ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
      std::lock_guard<std::mutex> lock(g_write_mutex);
      send_frame(fd, done);
      g_in_handler = false;
      // shutdown makes the next recv_frame fail and so ends the loop, while the descriptor stays
      // open until the code after the loop closes it.
      if (g_end_after_handler) ::shutdown(fd, SHUT_RDWR);
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    all_stopped = true;
    // A service that was never started doesn't count. If the connection is lost while a started
    // one still runs, the dispatcher returns FALSE.
    for (auto &s : g_services)
      if (s->started && s->state != SERVICE_STOPPED) all_stopped = false;
  }
  {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    ::close(g_fd);
    g_fd = -1;
  }
  if (!all_stopped) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_running) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return nullptr;
  }
  if (!lpServiceName || !lpHandlerProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Svc *s = find_service(lpServiceName);
  if (!s) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  // From here on controls reach the service, and SetServiceStatus accepts its handle, which it
  // refuses while handler is null.
  s->handler = lpHandlerProc;
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(s);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
  Svc *s = nullptr;
  bool last_stop = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The handle is compared with the known addresses and not followed, so an unknown value is
    // refused without being read.
    for (auto &p : g_services)
      if (reinterpret_cast<SERVICE_STATUS_HANDLE>(p.get()) == hServiceStatus) s = p.get();
    if (!s || !s->handler) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (!lpServiceStatus || lpServiceStatus->dwCurrentState < SERVICE_STOPPED ||
        lpServiceStatus->dwCurrentState > SERVICE_PAUSED) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
    s->state = lpServiceStatus->dwCurrentState;
    // With A and B both started, A's stop leaves last_stop false while B runs, and B's stop then
    // makes it true.
    if (s->state == SERVICE_STOPPED) {
      last_stop = true;
      for (auto &p : g_services)
        if (p->started && p->state != SERVICE_STOPPED) last_stop = false;
    }
  }
  Out f;
  f.u32(OpStatus).str(s->name);
  const DWORD *v = reinterpret_cast<const DWORD *>(lpServiceStatus);
  for (int i = 0; i < 7; ++i) f.u32(v[i]);
  std::lock_guard<std::mutex> lock(g_write_mutex);
  if (g_fd < 0 || !send_frame(g_fd, f)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Once every service of the process has stopped, the dispatcher returns.
  if (last_stop) {
    // The final status has been sent by now, so ending the connection doesn't lose it. While a
    // handler runs, the dispatcher's thread does the shutdown instead, after its OpControlDone
    // frame.
    if (g_in_handler) g_end_after_handler = true;
    else ::shutdown(g_fd, SHUT_RDWR);
  }
  return TRUE;
}
