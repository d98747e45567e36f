// ioctlsocket, setsockopt and getsockopt with Windows' meanings.
#include <sys/ioctl.h>
namespace {

// The C library's FIONREAD, before winsock.h gives the name Windows' value.
constexpr unsigned long kSysFionread = FIONREAD;
} // namespace

#include "internal/sockets.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>

using namespace plat::sock;

namespace {

// Windows counts only payload bytes against a datagram socket's receive
// buffer; Linux charges each datagram's full kernel footprint (about a
// kilobyte for a small one). A buffer sized for Windows would hold a fraction
// of the datagrams here and drop the rest, so receive buffers of datagram
// sockets are given to the kernel sixteen times larger: a 4,098-byte buffer then
// holds about as many small answers as on Windows.
constexpr int kDgramRcvScale = 16;
constexpr int kMaxKernelBuffer = 64 * 1024 * 1024;

int buffer_scale(int fd, int optname) {
  if (optname != SO_RCVBUF) return 1;
  int type = 0;
  socklen_t l = sizeof(type);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &l) != 0) return 1;
  return type == SOCK_DGRAM ? kDgramRcvScale : 1;
}

int fd_of(const Sock &sk) {
  std::lock_guard<std::mutex> lock(table_mutex());
  return sk.fd;
}

int ioctl_value(SOCKET s, LONG cmd, unsigned long *argp) {
  Use u(s);
  if (!u.sk) return SOCKET_ERROR;
  Sock &sk = *u.sk;
  if (!argp) return fail(WSAEFAULT);
  if (cmd == FIONBIO) {
    std::lock_guard<std::mutex> lock(table_mutex());
    // WSAAsyncSelect needs the socket non-blocking until its events are
    // cleared.
    if (*argp == 0 && sk.events != 0) return fail(WSAEINVAL);
    int flags = fcntl(sk.fd, F_GETFL);
    if (flags < 0) return fail_errno();
    flags = *argp ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(sk.fd, F_SETFL, flags) != 0) return fail_errno();
    sk.nonblocking = *argp != 0;
    return 0;
  }
  if (cmd == FIONREAD) {
    int n = 0;
    if (::ioctl(fd_of(sk), kSysFionread, &n) != 0) return fail_errno();
    *argp = static_cast<unsigned long>(n < 0 ? 0 : n);
    return 0;
  }
  return fail(WSAEINVAL);
}

// An int option's value: Windows takes a BOOL or int, or a single byte.
bool int_value(const char *optval, int optlen, int *out) {
  if (!optval || optlen < 1) return false;
  if (optlen >= static_cast<int>(sizeof(int)))
    memcpy(out, optval, sizeof(int));
  else
    *out = static_cast<unsigned char>(optval[0]);
  return true;
}

} // namespace

int ioctlsocket(SOCKET s, LONG cmd, unsigned long *argp) { return ioctl_value(s, cmd, argp); }

int ioctlsocket(SOCKET s, LONG cmd, ULONG *argp) {
  if (!argp) return ioctl_value(s, cmd, nullptr);
  unsigned long v = *argp;
  int r = ioctl_value(s, cmd, &v);
  if (r == 0) *argp = static_cast<ULONG>(v);
  return r;
}

int setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen) {
  Use u(s);
  if (!u.sk) return SOCKET_ERROR;
  int fd = fd_of(*u.sk);
  if (level == SOL_SOCKET && (optname == SO_RCVBUF || optname == SO_SNDBUF)) {
    int v;
    if (!int_value(optval, optlen, &v) || optlen < static_cast<int>(sizeof(int))) return fail(WSAEFAULT);
    if (v < 0) return fail(WSAEINVAL);
    // Windows gives the size asked; the C library caps it at the system's
    // limit unless forced (allowed to a privileged process). Linux doubles
    // the value for its bookkeeping, which roughly matches Windows' count
    // of payload bytes for streams; for datagrams see dgram_scale.
    const int scale = buffer_scale(fd, optname);
    const int kernel = v > kMaxKernelBuffer / scale ? kMaxKernelBuffer : v * scale;
    int force = optname == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    if (::setsockopt(fd, SOL_SOCKET, force, &kernel, sizeof(kernel)) == 0) return 0;
    if (::setsockopt(fd, SOL_SOCKET, optname, &kernel, sizeof(kernel)) != 0) return fail_errno();
    return 0;
  }
  if (level == SOL_SOCKET && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO)) {
    // Windows: a DWORD of milliseconds.
    if (!optval || optlen < static_cast<int>(sizeof(DWORD))) return fail(WSAEFAULT);
    DWORD ms;
    memcpy(&ms, optval, sizeof(ms));
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    if (::setsockopt(fd, SOL_SOCKET, optname, &tv, sizeof(tv)) != 0) return fail_errno();
    return 0;
  }
  if (level == SOL_SOCKET && optname == SO_LINGER) {
    if (!optval || optlen < static_cast<int>(sizeof(struct linger))) return fail(WSAEFAULT);
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, static_cast<const void *>(optval), sizeof(struct linger)) != 0) return fail_errno();
    return 0;
  }
  if ((level == SOL_SOCKET && (optname == SO_REUSEADDR || optname == SO_KEEPALIVE || optname == SO_BROADCAST ||
                               optname == SO_DONTROUTE || optname == SO_OOBINLINE)) ||
      (level == IPPROTO_TCP && optname == TCP_NODELAY)) {
    int v;
    if (!int_value(optval, optlen, &v)) return fail(WSAEFAULT);
    v = v != 0;
    if (::setsockopt(fd, level, optname, &v, sizeof(v)) != 0) return fail_errno();
    return 0;
  }
  if (!optval || optlen < 0) return fail(WSAEFAULT);
  if (::setsockopt(fd, level, optname, static_cast<const void *>(optval), static_cast<socklen_t>(optlen)) != 0) return fail_errno();
  return 0;
}

int getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen) {
  Use u(s);
  if (!u.sk) return SOCKET_ERROR;
  Sock &sk = *u.sk;
  if (!optval || !optlen || *optlen < 1) return fail(WSAEFAULT);
  int fd = fd_of(sk);
  if (level == SOL_SOCKET && optname == SO_ERROR) {
    if (*optlen < static_cast<int>(sizeof(int))) return fail(WSAEFAULT);
    int e = 0;
    socklen_t l = sizeof(e);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &l) != 0) return fail_errno();
    int v = wsa_from_errno(e);
    {
      std::lock_guard<std::mutex> lock(table_mutex());
      if (v == 0 && sk.connect_error) v = sk.connect_error; // taken by the poller
    }
    memcpy(optval, &v, sizeof(v));
    *optlen = sizeof(int);
    return 0;
  }
  if (level == SOL_SOCKET && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO)) {
    if (*optlen < static_cast<int>(sizeof(DWORD))) return fail(WSAEFAULT);
    timeval tv{};
    socklen_t l = sizeof(tv);
    if (::getsockopt(fd, SOL_SOCKET, optname, &tv, &l) != 0) return fail_errno();
    DWORD ms = static_cast<DWORD>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    memcpy(optval, &ms, sizeof(ms));
    *optlen = sizeof(DWORD);
    return 0;
  }
  if (level == SOL_SOCKET && optname == SO_LINGER) {
    if (*optlen < static_cast<int>(sizeof(struct linger))) return fail(WSAEFAULT);
    socklen_t l = sizeof(struct linger);
    if (::getsockopt(fd, SOL_SOCKET, SO_LINGER, static_cast<void *>(optval), &l) != 0) return fail_errno();
    *optlen = static_cast<int>(l);
    return 0;
  }
  // Everything else is an int.
  if (*optlen < static_cast<int>(sizeof(int))) return fail(WSAEFAULT);
  int v = 0;
  socklen_t l = sizeof(v);
  if (::getsockopt(fd, level, optname, &v, &l) != 0) return fail_errno();
  // The C library reports double the buffer size that was set; report the
  // size the caller asked for.
  if (level == SOL_SOCKET && (optname == SO_RCVBUF || optname == SO_SNDBUF)) v = v / 2 / buffer_scale(fd, optname);
  memcpy(optval, &v, sizeof(v));
  *optlen = sizeof(int);
  return 0;
}
