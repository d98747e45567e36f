// The service control manager's client calls. Every manager handle is a
// connection of its own to the root's daemon; service handles opened
// through it share that connection (and keep it open after the manager
// handle is closed, as on Windows). The daemon keeps the database, checks
// the rights of every handle, and answers with Windows' error codes.
#include "internal/services.h"
#include "plat/platform.h"
#include "plat/services.h"
#include "win32/errors.h"
#include "win32/services.h"

#include <dlfcn.h>
#include <strings.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

// Turns service calls into length-prefixed requests on a Unix socket and waits for each answer.
// lookup checks a handle against the set of open ones and yields its connection; call then holds
// that connection's mutex from request to answer, and the first word of the answer becomes the
// caller's error code. Opening a manager handle starts the daemon when none answers, while the
// process id and shutdown helpers only probe for one that is already running.
extern char **environ;

namespace plat::scm {

// Length and body go out from one buffer, the length as four bytes in the machine's own order,
// since a Unix socket's peer is on the same machine. An oversized frame is refused before a byte
// is sent, so the stream stays in step.
bool send_frame(int fd, const Out &frame) {
  if (frame.b.size() > kMaxFrame) return false;
  std::vector<uint8_t> all(4 + frame.b.size());
  uint32_t len = static_cast<uint32_t>(frame.b.size());
  std::memcpy(all.data(), &len, 4);
  if (!frame.b.empty()) std::memcpy(all.data() + 4, frame.b.data(), frame.b.size());
  size_t done = 0;
  while (done < all.size()) {
    // send may take only part of the buffer, so the loop goes on from done. MSG_NOSIGNAL turns a
    // closed peer into an error return, where SIGPIPE would by default end the caller's process.
    ssize_t r = ::send(fd, all.data() + done, all.size() - done, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

namespace {
bool recv_all(int fd, uint8_t *p, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::recv(fd, p + done, n - done, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means that the peer has closed, so a frame cut off halfway fails just as an error does.
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}
} // namespace

bool recv_frame(int fd, std::vector<uint8_t> *body) {
  uint32_t len = 0;
  if (!recv_all(fd, reinterpret_cast<uint8_t *>(&len), 4)) return false;
  // The length comes from the peer and is checked before it sizes the buffer.
  if (len > kMaxFrame) return false;
  body->assign(len, 0);
  return len == 0 || recv_all(fd, body->data(), len);
}

namespace {

int try_connect() {
  const std::string path = plat_ScmSocketPath();
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Equality is refused too, because the copy below takes the terminating NUL along.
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

// The scm program: TLV_SCM_PROGRAM, else beside this library.
std::string manager_program() {
  if (const char *env = std::getenv("TLV_SCM_PROGRAM"); env && *env) return env;
  Dl_info info{};
  // dladdr finds the file that holds this very function, which gives the library's directory
  // wherever it was loaded from.
  if (dladdr(reinterpret_cast<void *>(&try_connect), &info) && info.dli_fname)
    return (std::filesystem::path(info.dli_fname).parent_path() / "scm").string();
  return "scm";
}

// Starts the daemon detached from the caller (its own session, not the
// caller's child), with this process's root. False when the program cannot
// be run.
bool start_manager() {
  // The strings and arrays for the exec are built before the fork. In the child of a threaded
  // process, a heap lock held by another thread would never be released, so the child must not
  // allocate.
  const std::string prog = manager_program();
  const std::string root = "TLV_ROOT=" + plat_RootDir();
  std::vector<std::string> env_store;
  for (char **e = environ; e && *e; ++e)
    if (std::strncmp(*e, "TLV_ROOT=", 9) != 0 && std::strncmp(*e, "TLV_SCM_TOKEN=", 14) != 0)
      env_store.emplace_back(*e);
  env_store.push_back(root);
  std::vector<char *> envp;
  // envp points into the strings of env_store, which must not change from here on.
  for (auto &s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  char *argv[] = {const_cast<char *>(prog.c_str()), nullptr};
  // The exec's failure comes back through a pipe that a successful exec
  // closes.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  // The first child opens a new session, forks again and exits. That leaves the daemon without the
  // caller as its parent, and the waitpid below collects only the short-lived child.
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    pid_t inner = fork();
    if (inner == 0) {
      int devnull = open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
      }
      // Other descriptors of the caller must not be held open by the daemon.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != devnull && fd != report[1]) close(fd);
      if (devnull > 2) close(devnull);
      execve(argv[0], argv, envp.data());
      char failed = 1;
      if (write(report[1], &failed, 1) < 0) _exit(127);
      _exit(127);
    }
    _exit(inner > 0 ? 0 : 1);
  }
  // The parent's own write end has to go first, or the read below would never see end of file
  // after a successful exec.
  close(report[1]);
  bool ok = pid > 0;
  if (pid > 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit status 0 says only that the second fork worked. Whether the program ran is told by the
    // pipe: one byte for a failed exec, end of file for a good one.
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    char failed = 0;
    ssize_t r;
    while ((r = read(report[0], &failed, 1)) < 0 && errno == EINTR) {
    }
    if (r == 1) ok = false;
  }
  close(report[0]);
  return ok;
}

} // namespace

// Gives a connected descriptor that the caller must close, or -1. With start false it is a single
// attempt that launches nothing.
int connect_manager(bool start) {
  int fd = try_connect();
  if (fd >= 0 || !start) return fd;
  if (!start_manager()) return -1;
  // The daemon may be running but not yet listening, so the connect is retried about every 5 ms
  // for up to 20 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    fd = try_connect();
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

} // namespace plat::scm

using namespace plat::scm;

namespace {

// The last shared_ptr to go closes the socket. A call in progress holds one as well, so another
// thread closing the handle can't take the descriptor away in the middle of an exchange.
struct Conn {
  int fd = -1;
  std::mutex m;
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr uint32_t kMagic = 0x53434844; // "SCHD"

// An SC_HANDLE is the address of one of these. id is the number the daemon gave the handle in its
// answer, and it goes out with the requests made on it.
struct ScObj {
  uint32_t magic = kMagic;
  std::shared_ptr<Conn> conn;
  uint32_t id = 0;
  bool manager = false;
};

// Never destroyed: a thread may still close its handles while the program
// returns from main.
std::mutex &g_handles_mutex = *new std::mutex;
std::set<ScObj *> &g_handles = *new std::set<ScObj *>;

SC_HANDLE make_handle(std::shared_ptr<Conn> conn, uint32_t id, bool manager) {
  auto *o = new ScObj;
  o->conn = std::move(conn);
  o->id = id;
  o->manager = manager;
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  g_handles.insert(o);
  return reinterpret_cast<SC_HANDLE>(o);
}

// The handle's object while it stays open, or nullptr (ERROR_INVALID_HANDLE
// set). want_manager: 1 manager, 0 service, -1 either.
std::shared_ptr<Conn> lookup(SC_HANDLE h, int want_manager, uint32_t *id) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  auto *o = reinterpret_cast<ScObj *>(h);
  // Membership is tested before o is dereferenced, so a pointer that isn't in the set is never
  // read.
  if (!h || !g_handles.count(o) || o->magic != kMagic ||
      (want_manager >= 0 && o->manager != (want_manager == 1))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  *id = o->id;
  // The shared_ptr is copied while the lock is held. Afterwards CloseServiceHandle may delete o,
  // yet the connection lives on with the caller.
  return o->conn;
}

// One request and its answer. Returns the error code of the answer (the
// results follow in *reply), or RPC_S_SERVER_UNAVAILABLE when the manager
// cannot be reached.
DWORD call(Conn &c, const Out &req, std::vector<uint8_t> *reply) {
  // Held over both halves of the exchange, because nothing but their order ties an answer to its
  // request. Another thread on the same connection waits for the whole round trip.
  std::lock_guard<std::mutex> lock(c.m);
  if (!send_frame(c.fd, req) || !recv_frame(c.fd, reply) || reply->size() < 4) return RPC_S_SERVER_UNAVAILABLE;
  uint32_t err;
  std::memcpy(&err, reply->data(), 4);
  return err;
}

BOOL fail(DWORD err) {
  SetLastError(err);
  return FALSE;
}

// A call on a service handle whose answer carries a SERVICE_STATUS (or
// nothing when status is null).
BOOL status_call(SC_HANDLE h, Op op, DWORD arg, bool with_arg, LPSERVICE_STATUS status) {
  uint32_t id;
  auto conn = lookup(h, 0, &id);
  if (!conn) return FALSE;
  Out req;
  req.u32(op).u32(id);
  if (with_arg) req.u32(arg);
  std::vector<uint8_t> reply;
  DWORD err = call(*conn, req, &reply);
  // With these three errors the status is still copied out, if the answer carries one, before the
  // call fails. ControlService can thus return FALSE with ERROR_SERVICE_NOT_ACTIVE and still fill
  // the caller's record.
  if (err != ERROR_SUCCESS && err != ERROR_SERVICE_CANNOT_ACCEPT_CTRL && err != ERROR_SERVICE_NOT_ACTIVE &&
      err != ERROR_INVALID_SERVICE_CONTROL)
    return fail(err);
  In in(reply);
  in.u32();
  // Four bytes of error code, then 28 for the seven DWORDs of SERVICE_STATUS in order. A shorter
  // answer leaves the caller's record untouched.
  if (status && reply.size() >= 4 + 28) {
    DWORD *f = reinterpret_cast<DWORD *>(status);
    for (int i = 0; i < 7; ++i) f[i] = in.u32();
  }
  return err == ERROR_SUCCESS ? TRUE : fail(err);
}

} // namespace

std::string plat_ScmSocketPath() { return plat_RootDir() + "/run/scm.sock"; }

DWORD plat_ScHandleCount() {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  return static_cast<DWORD>(g_handles.size());
}

DWORD plat_ScmProcessId() {
  int fd = connect_manager(false);
  if (fd < 0) return 0;
  Conn c;
  // From here the destructor of c closes the descriptor on every way out.
  c.fd = fd;
  std::vector<uint8_t> reply;
  Out req;
  req.u32(OpProcessId);
  if (call(c, req, &reply) != ERROR_SUCCESS) return 0;
  In in(reply);
  in.u32();
  return in.u32();
}

BOOL plat_ScmShutdown(DWORD timeout_ms) {
  int fd = connect_manager(false);
  if (fd < 0) return TRUE;
  Conn c;
  c.fd = fd;
  Out req;
  req.u32(OpShutdownManager).u32(timeout_ms);
  std::vector<uint8_t> reply;
  // The daemon answers once its services are down, then closes every
  // connection as it ends; a closed connection is the sign it is gone.
  {
    std::lock_guard<std::mutex> lock(c.m);
    // A request that can't be sent is taken to mean that the manager is already gone, which counts
    // as success.
    if (!send_frame(c.fd, req)) return TRUE;
    while (recv_frame(c.fd, &reply)) {
    }
  }
  // The socket file goes with the daemon.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms) + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int probe = connect_manager(false);
    if (probe < 0) return TRUE;
    ::close(probe);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return FALSE;
}

SC_HANDLE OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess) {
  // An empty machine name means this machine, as null does.
  if (lpMachineName && *lpMachineName) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  if (lpDatabaseName && strcasecmp(lpDatabaseName, SERVICES_ACTIVE_DATABASEA) != 0) {
    SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
    return nullptr;
  }
  int fd = connect_manager(true);
  if (fd < 0) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  auto conn = std::make_shared<Conn>();
  conn->fd = fd;
  Out req;
  req.u32(OpOpenManager).u32(dwDesiredAccess);
  std::vector<uint8_t> reply;
  DWORD err = call(*conn, req, &reply);
  // No handle has been made yet, so returning here drops the only reference to conn and closes the
  // socket.
  if (err != ERROR_SUCCESS) {
    SetLastError(err);
    return nullptr;
  }
  In in(reply);
  // Steps over the error code that call has already read, so the next word is the new handle's id.
  in.u32();
  return make_handle(std::move(conn), in.u32(), true);
}

namespace {
// Opening and creating a service share this path. The operation and the manager's id go first,
// then the fields the caller packed into req_tail. The new handle takes over the reference that
// lookup returned, and in this way comes to share the manager's connection.
SC_HANDLE service_handle_call(SC_HANDLE mgr, const Out &req_tail, Op op) {
  uint32_t id;
  auto conn = lookup(mgr, 1, &id);
  if (!conn) return nullptr;
  Out req;
  req.u32(op).u32(id);
  req.b.insert(req.b.end(), req_tail.b.begin(), req_tail.b.end());
  std::vector<uint8_t> reply;
  DWORD err = call(*conn, req, &reply);
  if (err != ERROR_SUCCESS) {
    SetLastError(err);
    return nullptr;
  }
  In in(reply);
  in.u32();
  return make_handle(std::move(conn), in.u32(), false);
}
} // namespace

SC_HANDLE OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess) {
  if (!lpServiceName) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  Out tail;
  tail.str(lpServiceName).u32(dwDesiredAccess);
  return service_handle_call(hSCManager, tail, OpOpenService);
}

SC_HANDLE CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                         LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCSTR lpDependencies,
                         LPCSTR lpServiceStartName, LPCSTR /*lpPassword*/) {
  if (!lpServiceName || !lpBinaryPathName) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  // No tag is ever given out here, so a request for one is refused before anything is sent.
  if (lpdwTagId) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Out tail;
  tail.str(lpServiceName).str(lpDisplayName).u32(dwDesiredAccess).u32(dwServiceType).u32(dwStartType);
  tail.u32(dwErrorControl).str(lpBinaryPathName).str(lpLoadOrderGroup);
  // The dependency list is a double-NUL-terminated list; it is kept as one
  // string with '/' between names, the separator Windows' names never hold.
  std::string deps;
  // Each step passes one name and its NUL, and the empty string at the end stops the loop. The
  // names A and B become "A/B"; a null or empty list gives an empty string.
  for (const char *d = lpDependencies; d && *d; d += std::strlen(d) + 1) {
    if (!deps.empty()) deps += '/';
    deps += d;
  }
  tail.str(deps).str(lpServiceStartName);
  return service_handle_call(hSCManager, tail, OpCreateService);
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
  ScObj *o = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    auto *p = reinterpret_cast<ScObj *>(hSCObject);
    if (!hSCObject || !g_handles.count(p)) return fail(ERROR_INVALID_HANDLE);
    // Taken out of the set before the daemon is told, so a second close meanwhile fails and only
    // one thread gets to delete o. The lock is released before the round trip, which leaves other
    // handles usable while this one waits.
    g_handles.erase(p);
    o = p;
  }
  Out req;
  req.u32(OpClose).u32(o->id);
  std::vector<uint8_t> reply;
  // The answer is ignored: the handle is gone on this side even when the daemon can't be reached.
  call(*o->conn, req, &reply);
  delete o;
  return TRUE;
}

BOOL DeleteService(SC_HANDLE hService) { return status_call(hService, OpDeleteService, 0, false, nullptr); }

BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
  if (!lpServiceStatus) return fail(ERROR_INVALID_ADDRESS);
  return status_call(hService, OpQueryStatus, 0, false, lpServiceStatus);
}

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
  if (!lpServiceStatus) return fail(ERROR_INVALID_ADDRESS);
  return status_call(hService, OpControl, dwControl, true, lpServiceStatus);
}

BOOL StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR *lpServiceArgVectors) {
  uint32_t id;
  auto conn = lookup(hService, 0, &id);
  if (!conn) return FALSE;
  if (dwNumServiceArgs && !lpServiceArgVectors) return fail(ERROR_INVALID_PARAMETER);
  Out req;
  // The argument count precedes the strings, so the daemon can tell how many follow. A null entry
  // in the loop gives up before anything has been sent.
  req.u32(OpStart).u32(id).u32(dwNumServiceArgs);
  for (DWORD i = 0; i < dwNumServiceArgs; ++i) {
    if (!lpServiceArgVectors[i]) return fail(ERROR_INVALID_PARAMETER);
    req.str(lpServiceArgVectors[i]);
  }
  std::vector<uint8_t> reply;
  DWORD err = call(*conn, req, &reply);
  return err == ERROR_SUCCESS ? TRUE : fail(err);
}

BOOL QueryServiceConfigA(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGA lpServiceConfig, DWORD cbBufSize,
                         LPDWORD pcbBytesNeeded) {
  uint32_t id;
  auto conn = lookup(hService, 0, &id);
  if (!conn) return FALSE;
  if (!pcbBytesNeeded) return fail(ERROR_INVALID_ADDRESS);
  Out req;
  req.u32(OpQueryConfig).u32(id);
  std::vector<uint8_t> reply;
  DWORD err = call(*conn, req, &reply);
  if (err != ERROR_SUCCESS) return fail(err);
  In in(reply);
  in.u32();
  DWORD type = in.u32(), start = in.u32(), errctl = in.u32();
  std::string path, group, deps, account, display;
  in.str(&path);
  in.str(&group);
  in.str(&deps);
  in.str(&account);
  in.str(&display);
  // Checked once after the last field, before anything is written to the caller's memory.
  if (in.bad) return fail(RPC_S_SERVER_UNAVAILABLE);
  // The strings follow the record in the caller's buffer; the dependency
  // list is double-NUL-terminated.
  std::string dep_list = deps;
  // Splits the list without changing its length: "A/B" becomes A, NUL, B, still three bytes, and
  // the two NULs that put adds make five.
  for (char &ch : dep_list)
    if (ch == '/') ch = '\0';
  // Has to match what the put calls below write, byte for byte: one NUL after each plain string
  // and two after the dependency list. A string added there must be added here too.
  const DWORD need = static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIGA) + path.size() + 1 + group.size() + 1 +
                                        dep_list.size() + 2 + account.size() + 1 + display.size() + 1);
  *pcbBytesNeeded = need;
  // The needed size is already stored, so a caller can pass a null or small buffer first, read the
  // size and call again.
  if (!lpServiceConfig || cbBufSize < need) return fail(ERROR_INSUFFICIENT_BUFFER);
  char *out = reinterpret_cast<char *>(lpServiceConfig) + sizeof(QUERY_SERVICE_CONFIGA);
  // Copies s and its NULs to out, moves out past them and returns where the string begins. It goes
  // by s.size() because dep_list holds NULs inside, where strlen would stop at the first name.
  auto put = [&](const std::string &s, size_t nuls) {
    char *at = out;
    std::memcpy(out, s.data(), s.size());
    std::memset(out + s.size(), 0, nuls);
    out += s.size() + nuls;
    return at;
  };
  lpServiceConfig->dwServiceType = type;
  lpServiceConfig->dwStartType = start;
  lpServiceConfig->dwErrorControl = errctl;
  lpServiceConfig->dwTagId = 0;
  lpServiceConfig->lpBinaryPathName = put(path, 1);
  lpServiceConfig->lpLoadOrderGroup = put(group, 1);
  lpServiceConfig->lpDependencies = put(dep_list, 2);
  lpServiceConfig->lpServiceStartName = put(account, 1);
  lpServiceConfig->lpDisplayName = put(display, 1);
  return TRUE;
}

BOOL ChangeServiceConfigA(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                          LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                          LPCSTR lpDependencies, LPCSTR lpServiceStartName, LPCSTR /*lpPassword*/,
                          LPCSTR lpDisplayName) {
  uint32_t id;
  auto conn = lookup(hService, 0, &id);
  if (!conn) return FALSE;
  if (lpdwTagId) return fail(ERROR_INVALID_PARAMETER);
  Out req;
  req.u32(OpChangeConfig).u32(id).u32(dwServiceType).u32(dwStartType).u32(dwErrorControl);
  req.str(lpBinaryPathName).str(lpLoadOrderGroup);
  // Null and empty take different paths: an empty list is sent as an empty string, while null is
  // handed on as null.
  if (lpDependencies) {
    std::string deps;
    for (const char *d = lpDependencies; *d; d += std::strlen(d) + 1) {
      if (!deps.empty()) deps += '/';
      deps += d;
    }
    req.str(deps);
  } else {
    req.str(static_cast<const char *>(nullptr));
  }
  req.str(lpServiceStartName).str(lpDisplayName);
  std::vector<uint8_t> reply;
  DWORD err = call(*conn, req, &reply);
  return err == ERROR_SUCCESS ? TRUE : fail(err);
}
