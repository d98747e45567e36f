// Windows Sockets over POSIX sockets: start-up, the socket table and the
// mapping of the C library's errors onto Windows' numbers.
#include "internal/handles.h"
#include "internal/sockets.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {
// Keeps the process-wide map from socket number to its shared Sock record, and the start-up count
// that decides whether lookups succeed. A single mutex guards the map and the state in the
// records. A call pins its record with acquire and unpins it with release, so a close in another
// thread can't free the descriptor under it. Whoever finds a closed record with no calls left, the
// closer or the last release, closes the descriptor.
std::atomic<int> g_startups{0};
}

namespace plat::sock {
namespace {

std::unordered_map<int, std::shared_ptr<Sock>> &table() {
  static auto *t = new std::unordered_map<int, std::shared_ptr<Sock>>; // outlives statics
  return *t;
}

} // namespace

std::mutex &table_mutex() {
  // Never deleted, like the table, so code running during static destruction can still lock it.
  static auto *m = new std::mutex;
  return *m;
}

bool started() { return g_startups.load() > 0; }

// Several errors share one result, and any unlisted one becomes WSAEINVAL, so the mapping can't be
// reversed.
int wsa_from_errno(int e) {
  switch (e) {
  case 0: return 0;
  case EINTR: return WSAEINTR;
  case EBADF:
  case ENOTSOCK: return WSAENOTSOCK;
  case EACCES:
  case EPERM: return WSAEACCES;
  case EFAULT: return WSAEFAULT;
  case EINVAL: return WSAEINVAL;
  case EMFILE:
  case ENFILE: return WSAEMFILE;
  case EAGAIN: return WSAEWOULDBLOCK;
  // Winsock reports a non-blocking connect that has begun as WSAEWOULDBLOCK, not as in progress.
  case EINPROGRESS: return WSAEWOULDBLOCK;
  case EALREADY: return WSAEALREADY;
  case EDESTADDRREQ: return WSAEDESTADDRREQ;
  case EMSGSIZE: return WSAEMSGSIZE;
  case EPROTOTYPE: return WSAEPROTOTYPE;
  case ENOPROTOOPT: return WSAENOPROTOOPT;
  case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
  case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
  case EOPNOTSUPP: return WSAEOPNOTSUPP;
  case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
  case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
  case EADDRINUSE: return WSAEADDRINUSE;
  case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
  case ENETDOWN: return WSAENETDOWN;
  case ENETUNREACH: return WSAENETUNREACH;
  case ENETRESET: return WSAENETRESET;
  case ECONNABORTED: return WSAECONNABORTED;
  case ECONNRESET:
  case EPIPE: return WSAECONNRESET;
  case ENOBUFS:
  case ENOMEM: return WSAENOBUFS;
  case EISCONN: return WSAEISCONN;
  case ENOTCONN: return WSAENOTCONN;
  case ESHUTDOWN: return WSAESHUTDOWN;
  case ETOOMANYREFS: return WSAETOOMANYREFS;
  case ETIMEDOUT: return WSAETIMEDOUT;
  case ECONNREFUSED: return WSAECONNREFUSED;
  case EHOSTDOWN: return WSAEHOSTDOWN;
  case EHOSTUNREACH: return WSAEHOSTUNREACH;
  default: return WSAEINVAL;
  }
}

int fail(int wsa_error) {
  WSASetLastError(wsa_error);
  return SOCKET_ERROR;
}

// Call it straight after the failed call, before anything else can overwrite errno.
int fail_errno() { return fail(wsa_from_errno(errno)); }

// The lookup and the in_calls increment share one lock, so a concurrent close either removes the
// entry first or sees this call. Each non-null result needs one release.
std::shared_ptr<Sock> acquire(UINT_PTR s) {
  std::lock_guard<std::mutex> lock(table_mutex());
  if (!started()) {
    WSASetLastError(WSANOTINITIALISED);
    return nullptr;
  }
  // Checked before the cast, which would cut a 64-bit value such as 0x100000005 down to socket 5.
  if (s > static_cast<UINT_PTR>(INT_MAX)) {
    WSASetLastError(WSAENOTSOCK);
    return nullptr;
  }
  auto it = table().find(static_cast<int>(s));
  if (it == table().end()) {
    WSASetLastError(WSAENOTSOCK);
    return nullptr;
  }
  it->second->in_calls++;
  return it->second;
}

// With two calls inside a closed socket, the first release takes in_calls from 2 to 1 and the
// second closes it. Until then the kernel can't reuse the number.
void release(const std::shared_ptr<Sock> &sk) {
  int to_close = -1;
  {
    std::lock_guard<std::mutex> lock(table_mutex());
    if (--sk->in_calls == 0 && sk->closed && sk->fd >= 0) {
      to_close = sk->fd;
      sk->fd = -1;
    }
  }
  if (to_close >= 0) ::close(to_close);
}

// The caller holds table_mutex. The descriptor doubles as the table key.
std::shared_ptr<Sock> add_socket(int fd, int type) {
  auto sk = std::make_shared<Sock>();
  sk->fd = fd;
  sk->type = type;
  table()[fd] = sk;
  plat::count_socket(1);
  return sk;
}

// The caller holds table_mutex and must still close the descriptor; this only drops the entry.
std::shared_ptr<Sock> remove_locked(int fd) {
  auto it = table().find(fd);
  if (it == table().end()) return nullptr;
  auto sk = it->second;
  table().erase(it);
  plat::count_socket(-1);
  return sk;
}

// Returns a copy, so WSACleanup can erase entries while it loops.
std::vector<std::shared_ptr<Sock>> all_locked() {
  std::vector<std::shared_ptr<Sock>> out;
  out.reserve(table().size());
  for (auto &kv : table()) out.push_back(kv.second);
  return out;
}

// Unlike acquire, it neither pins the record nor sets an error.
std::shared_ptr<Sock> find_locked(int fd) {
  auto it = table().find(fd);
  return it == table().end() ? nullptr : it->second;
}

} // namespace plat::sock

using namespace plat::sock;


// Returns its error directly instead of through WSASetLastError. The low byte is the major
// version: a request for 1.5 gets 1.1, 3.0 gets 2.2, and 0.x fails without being counted.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
  if (!lpWSAData) return WSAEFAULT;
  BYTE major = LOBYTE(wVersionRequested);
  BYTE minor = HIBYTE(wVersionRequested);
  memset(lpWSAData, 0, sizeof(*lpWSAData));
  lpWSAData->wHighVersion = MAKEWORD(2, 2);
  if (major < 1) {
    lpWSAData->wVersion = MAKEWORD(2, 2);
    return WSAVERNOTSUPPORTED;
  }
  WORD version;
  if (major == 1)
    version = minor == 0 ? MAKEWORD(1, 0) : MAKEWORD(1, 1);
  else if (major == 2 && minor <= 2)
    version = wVersionRequested;
  else
    version = MAKEWORD(2, 2);
  lpWSAData->wVersion = version;
  if (major == 1) {
    lpWSAData->iMaxSockets = 32767;
    lpWSAData->iMaxUdpDg = 65467;
  }
  snprintf(lpWSAData->szDescription, sizeof(lpWSAData->szDescription), "WinSock 2.0");
  snprintf(lpWSAData->szSystemStatus, sizeof(lpWSAData->szSystemStatus), "Running");
  std::lock_guard<std::mutex> lock(table_mutex());
  g_startups++;
  return 0;
}

// Only the call that takes the count from 1 to 0 closes sockets; earlier ones just decrement.
int WSACleanup() {
  std::vector<int> to_close;
  {
    std::lock_guard<std::mutex> lock(table_mutex());
    int n = g_startups.load();
    if (n <= 0) return fail(WSANOTINITIALISED);
    g_startups = n - 1;
    if (n > 1) return 0;
    // The last cleanup ends every socket still open, as on Windows.
    for (auto &sk : all_locked()) {
      remove_locked(sk->fd);
      sk->closed = true;
      async_cancel_locked(*sk);
      // Shutdown wakes calls blocked on the socket; the last release then closes it.
      if (sk->in_calls > 0) {
        ::shutdown(sk->fd, SHUT_RDWR);
      } else {
        to_close.push_back(sk->fd);
        sk->fd = -1;
      }
    }
  }
  poller_wake();
  for (int fd : to_close) ::close(fd);
  return 0;
}

// A Windows fd_set is a counted array, not a bitmap, hence the search. The FD_SETSIZE bound stops
// an oversized count from reading past the array.
int __WSAFDIsSet(SOCKET s, WSK_FD_SET *set) {
  if (!set) return 0;
  for (u_int i = 0; i < set->fd_count && i < FD_SETSIZE; ++i)
    if (set->fd_array[i] == s) return 1;
  return 0;
}
