// TapiSrv's clients: one Unix socket under the root, a thread per
// connection. Every frame is length-checked and read with bounds; a peer
// of another user is refused. A connection's line applications are
// released when it ends, however the client ended.
#include "tapisrv.h"

#include "internal/tapi_wire.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <tapi.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

using namespace plat::scm;

namespace tapisrv {

namespace {

// Serves TAPI clients over a Unix socket. The accept thread checks each peer and gives it a
// detached thread, which reads a frame, acts on its operation code and sends one reply until the
// connection ends. Every open line application is one acquire_line_app that must be matched by one
// release_line_app, by request or at the connection's end. g_mutex guards the shared state, and
// stop_clients relies on the thread count to know when all are gone.
std::mutex g_mutex;
int g_listener = -1;
std::thread g_accept_thread;
std::set<int> g_connections;
// Detached threads cannot be joined, so they are counted; stop_clients waits for 0.
int g_threads = 0;
std::condition_variable g_threads_cv;
DWORD g_next_app = 1;

// The kernel supplies the peer's user ID, so the client cannot state its own. Root is admitted
// too, and a failed query refuses the peer.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid() || cred.uid == 0;
}

void serve(int fd) {
  // The handles belong to this connection, so a client cannot shut down an application opened over
  // another one.
  std::set<DWORD> apps;
  std::vector<uint8_t> body;
  while (recv_frame(fd, &body)) {
    In in(body);
    const uint32_t op = in.u32();
    Out reply;
    if (op == plat::tapi::OpInitialize) {
      std::string app;
      in.str(&app);
      if (in.bad) {
        reply.u32(static_cast<uint32_t>(LINEERR_INVALPARAM));
      } else {
        // Called without g_mutex, since the first application loads the providers and other
        // connections should not wait for that.
        const DWORD devices = acquire_line_app();
        DWORD handle;
        {
          std::lock_guard<std::mutex> lock(g_mutex);
          handle = g_next_app++;
        }
        apps.insert(handle);
        reply.u32(0).u32(handle).u32(devices);
      }
    } else if (op == plat::tapi::OpShutdown) {
      const DWORD handle = in.u32();
      // erase returns 0 for an unknown handle, so shutting the same one down twice gives an error
      // and not a second release.
      if (in.bad || !apps.erase(handle)) {
        reply.u32(static_cast<uint32_t>(LINEERR_INVALAPPHANDLE));
      } else {
        release_line_app();
        reply.u32(0);
      }
    } else if (op == plat::tapi::OpProviderUI) {
      std::string file, ui;
      const bool by_file = in.str(&file);
      const DWORD id = in.u32();
      DWORD next = 0;
      LONG rc = in.bad ? LINEERR_INVALPARAM : provider_ui(by_file ? file : std::string(), id, &ui, &next);
      // provider_ui takes an empty name to mean a lookup by ID, so a name that was sent but is
      // empty is answered with an error whatever the lookup gave.
      if (by_file && file.empty()) rc = LINEERR_INVALPARAM;
      reply.u32(static_cast<uint32_t>(rc)).str(ui).u32(next);
    } else if (op == plat::tapi::OpLineUI) {
      const DWORD device = in.u32();
      std::string ui;
      LONG rc = in.bad ? LINEERR_INVALPARAM : line_ui(device, &ui);
      reply.u32(static_cast<uint32_t>(rc)).str(ui);
    } else if (op == plat::tapi::OpAddProvider) {
      std::string file;
      DWORD id = 0;
      LONG rc = (!in.str(&file) || in.bad) ? LINEERR_INVALPARAM : add_provider(file, &id);
      reply.u32(static_cast<uint32_t>(rc)).u32(id);
    } else if (op == plat::tapi::OpRemoveProvider) {
      const DWORD id = in.u32();
      reply.u32(static_cast<uint32_t>(in.bad ? LINEERR_INVALPARAM : remove_provider(id)));
    } else if (op == plat::tapi::OpUiRequest) {
      // The two reads run from left to right, so the object comes before the type in the frame.
      const DWORD object = in.u32(), type = in.u32();
      std::vector<uint8_t> block;
      LONG rc;
      if (!read_bytes(in, &block) || in.bad || block.empty() || block.size() > plat::tapi::kMaxUiBlock)
        rc = LINEERR_INVALPARAM;
      else
        rc = ui_request(object, type, &block);
      reply.u32(static_cast<uint32_t>(rc));
      // The block follows only on success; a client has to look at the result code before reading
      // on.
      if (rc == 0) reply.bytes(block.data(), static_cast<uint32_t>(block.size()));
    } else {
      reply.u32(static_cast<uint32_t>(LINEERR_OPERATIONUNAVAIL));
    }
    if (!send_frame(fd, reply)) break;
  }
  // Releases what the client left open, one call per handle. It comes before the thread count
  // drops, so stop_clients does not return while providers are still being released.
  for (size_t i = 0; i < apps.size(); ++i) release_line_app();
  std::lock_guard<std::mutex> lock(g_mutex);
  // The descriptor leaves the set under the same lock that covers its closing. Otherwise its
  // number could be reused by a new connection, whose entry would then be erased here.
  g_connections.erase(fd);
  ::close(fd);
  --g_threads;
  g_threads_cv.notify_all();
}

void accept_loop(int listener) {
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up early is no reason to stop; other errors,
      // such as the one after the listener is shut down, end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (!same_user(fd)) {
      ::close(fd);
      continue;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // stop_clients may have run between accept4 and this lock. It has then already gone through
    // g_connections and would miss this connection, so it is dropped.
    if (g_listener < 0) {
      ::close(fd);
      return;
    }
    g_connections.insert(fd);
    // Counted before the thread exists, so a stop that follows at once still waits for it.
    ++g_threads;
    std::thread(serve, fd).detach();
  }
}

} // namespace

bool start_clients() {
  const std::string path = plat::tapi::socket_path();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  ::unlink(path.c_str());
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must fit with its terminating zero: sun_path holds 108 bytes on Linux, so 107
  // characters are the limit.
  if (path.size() >= sizeof(sa.sun_path)) return false;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return false;
  }
  // Held while the thread starts, so accept_loop cannot test g_listener before it is set.
  std::lock_guard<std::mutex> lock(g_mutex);
  g_listener = fd;
  g_accept_thread = std::thread(accept_loop, fd);
  return true;
}

void stop_clients() {
  int listener;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    listener = g_listener;
    g_listener = -1;
    // Shutting down wakes threads blocked in a read, while closing stays with the thread that owns
    // the descriptor.
    for (int fd : g_connections) ::shutdown(fd, SHUT_RDWR);
  }
  ::unlink(plat::tapi::socket_path().c_str());
  if (listener >= 0) {
    ::shutdown(listener, SHUT_RDWR);
    // The listener is closed after the join, so its number cannot be reused while accept4 still
    // works on it. g_mutex is free by now because the accept thread may need it to finish.
    if (g_accept_thread.joinable()) g_accept_thread.join();
    ::close(listener);
  }
  // Each connection's thread releases its line applications as it ends;
  // the last release shuts the providers down.
  std::unique_lock<std::mutex> lock(g_mutex);
  g_threads_cv.wait(lock, [] { return g_threads == 0; });
}

} // namespace tapisrv
