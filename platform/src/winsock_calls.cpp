// The socket calls with Windows' results: making, binding, connecting,
// sending, receiving, shutting down and closing.
#include "internal/faults.h"
#include "internal/sockets.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace plat::sock;

namespace {

bool is_stream(const Sock &sk) { return sk.type == SOCK_STREAM; }

// An AF_INET socket without a local port has not been bound.
bool bound(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof(a);
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l) != 0) return false;
  return a.sin_family != AF_INET || a.sin_port != 0;
}

int fd_of(const Sock &sk) {
  std::lock_guard<std::mutex> lock(table_mutex());
  return sk.fd;
}

// A call that returned after closesocket from another thread woke it.
bool closed_under(const Sock &sk) {
  std::lock_guard<std::mutex> lock(table_mutex());
  return sk.closed;
}

// The error of a failed send or receive, as Windows reports it.
int fail_io(const Sock &sk, int e) {
  if (closed_under(sk)) return fail(WSAEINTR);
  if (e == EAGAIN || e == EWOULDBLOCK) {
    std::lock_guard<std::mutex> lock(table_mutex());
    return fail(sk.nonblocking ? WSAEWOULDBLOCK : WSAETIMEDOUT); // blocking: SO_RCVTIMEO ran out
  }
  if (e == EPIPE) return fail(sk.shut_wr ? WSAESHUTDOWN : WSAECONNRESET);
  // A datagram socket learns of an unreachable peer as a reset on Windows.
  if (e == ECONNREFUSED && !is_stream(sk)) return fail(WSAECONNRESET);
  return fail(wsa_from_errno(e));
}

// A fault a test armed for this call on this socket: its error, or 0.
int injected(PLAT_CALL call, SOCKET s) {
  DWORD error = 0;
  return plat::fault_hit(call, static_cast<UINT_PTR>(s), &error) ? static_cast<int>(error) : 0;
}

int do_recv(SOCKET s, char *buf, int len, int flags, struct sockaddr *from, int *fromlen) {
  Use u(s);
  if (!u.sk) return SOCKET_ERROR;
  if (int e = injected(PLAT_CALL_RECV, s)) return fail(e);
  Sock &sk = *u.sk;
  if (len < 0) return fail(WSAEINVAL);
  if (!buf && len > 0) return fail(WSAEFAULT);
  const bool stream = is_stream(sk);
  if (!stream && from && (!fromlen || *fromlen < static_cast<int>(sizeof(sockaddr_in)))) return fail(WSAEFAULT);
  int fd;
  {
    std::lock_guard<std::mutex> lock(table_mutex());
    if (sk.shut_rd) return fail(WSAESHUTDOWN);
    fd = sk.fd;
  }
  if (!stream && !bound(fd)) return fail(WSAEINVAL);
  ssize_t n;
  socklen_t fl = (from && fromlen) ? static_cast<socklen_t>(*fromlen) : 0;
  if (stream) {
    n = ::recv(fd, static_cast<void *>(buf), static_cast<size_t>(len), flags);
  } else {
    // MSG_TRUNC makes the C library report the datagram's full length, so
    // that a datagram longer than the buffer fails as on Windows.
    n = ::recvfrom(fd, static_cast<void *>(buf), static_cast<size_t>(len), flags | MSG_TRUNC, from && fromlen ? from : nullptr,
                   from && fromlen ? &fl : nullptr);
  }
  int e = errno;
  {
    // Any receive enables FD_READ again; the poller posts it anew while
    // data remains.
    std::lock_guard<std::mutex> lock(table_mutex());
    if (sk.events & FD_READ && !sk.read_enabled) {
      sk.read_enabled = true;
      poller_wake();
    }
  }
  if (n < 0) return fail_io(sk, e);
  if (closed_under(sk)) return fail(WSAEINTR);
  if (!stream && from && fromlen) *fromlen = static_cast<int>(fl);
  if (!stream && n > len) return fail(WSAEMSGSIZE);
  return static_cast<int>(n);
}

int do_send(SOCKET s, const char *buf, int len, int flags, const struct sockaddr *to, int tolen) {
  Use u(s);
  if (!u.sk) return SOCKET_ERROR;
  if (int e = injected(PLAT_CALL_SEND, s)) return fail(e);
  Sock &sk = *u.sk;
  if (len < 0) return fail(WSAEINVAL);
  if (!buf && len > 0) return fail(WSAEFAULT);
  const bool stream = is_stream(sk);
  if (stream) to = nullptr; // ignored on a connection, as on Windows
  if (to && tolen < static_cast<int>(sizeof(sockaddr_in))) return fail(WSAEFAULT);
  int fd;
  {
    std::lock_guard<std::mutex> lock(table_mutex());
    if (sk.shut_wr) return fail(WSAESHUTDOWN);
    if (stream && !sk.connected && !sk.connect_issued) return fail(WSAENOTCONN);
    fd = sk.fd;
  }
  ssize_t n = ::sendto(fd, static_cast<const void *>(buf), static_cast<size_t>(len), flags | MSG_NOSIGNAL, to,
                       to ? static_cast<socklen_t>(tolen) : 0);
  int e = errno;
  if (n < 0) {
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // A send that would block enables FD_WRITE again.
      std::lock_guard<std::mutex> lock(table_mutex());
      if (sk.events & FD_WRITE && !sk.write_enabled) {
        sk.write_enabled = true;
        poller_wake();
      }
    }
    return fail_io(sk, e);
  }
  return static_cast<int>(n);
}

int name_of(SOCKET s, struct sockaddr *name, int *namelen, bool peer) {
  Use u(s);
  if (!u.sk) return SOCKET_ERROR;
  if (!name || !namelen || *namelen < static_cast<int>(sizeof(sockaddr_in))) return fail(WSAEFAULT);
  socklen_t l = static_cast<socklen_t>(*namelen);
  int fd = fd_of(*u.sk);
  int r = peer ? ::getpeername(fd, name, &l) : ::getsockname(fd, name, &l);
  if (r != 0) return fail_errno();
  if (!peer && name->sa_family == AF_INET && reinterpret_cast<sockaddr_in *>(name)->sin_port == 0)
    return fail(WSAEINVAL); // not bound yet
  *namelen = static_cast<int>(l);
  return 0;
}

} // namespace

SOCKET wsk_socket(int af, int type, int protocol) {
  if (!started()) {
    fail(WSANOTINITIALISED);
    return INVALID_SOCKET;
  }
  if (int e = injected(PLAT_CALL_SOCKET, 0)) {
    fail(e);
    return INVALID_SOCKET;
  }
  int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    fail(errno == EINVAL ? WSAESOCKTNOSUPPORT : wsa_from_errno(errno));
    return INVALID_SOCKET;
  }
  std::lock_guard<std::mutex> lock(table_mutex());
  add_socket(fd, type & 0xF);
  return static_cast<SOCKET>(fd);
}

int bind(SOCKET s, const struct sockaddr *name, int namelen) {
  Use u(s);
  if (!u.sk) return SOCKET_ERROR;
  if (!name || namelen < static_cast<int>(sizeof(sockaddr_in))) return fail(WSAEFAULT);
  if (int e = injected(PLAT_CALL_BIND, s)) return fail(e);
  if (::bind(fd_of(*u.sk), name, static_cast<socklen_t>(namelen)) != 0) return fail_errno();
  return 0;
}

int connect(SOCKET s, const struct sockaddr *name, int namelen) {
  Use u(s);
  if (!u.sk) return SOCKET_ERROR;
  Sock &sk = *u.sk;
  if (!name || namelen < static_cast<int>(sizeof(sockaddr_in))) return fail(WSAEFAULT);
  if (int e = injected(PLAT_CALL_CONNECT, s)) return fail(e);
  int r = ::connect(fd_of(sk), name, static_cast<socklen_t>(namelen));
  int e = errno;
  std::unique_lock<std::mutex> lock(table_mutex());
  if (sk.closed) return fail(WSAEINTR);
  if (!is_stream(sk)) return r == 0 ? 0 : fail(wsa_from_errno(e));
  if (r == 0) {
    bool was_issued = sk.connect_issued;
    sk.connected = true;
    sk.connect_error = 0;
    // Windows reports the end of a non-blocking connect to a repeated
    // connect as WSAEISCONN; the C library says 0 once.
    if (was_issued) return fail(WSAEISCONN);
    if (sk.events & FD_CONNECT) {
      sk.connect_wanted = true;
      poller_wake();
    }
    return 0;
  }
  switch (e) {
  case EINPROGRESS:
    sk.connect_issued = true;
    sk.connect_error = 0;
    if (sk.events & FD_CONNECT) sk.connect_wanted = true;
    poller_wake();
    return fail(WSAEWOULDBLOCK);
  case EALREADY: return fail(WSAEALREADY);
  case EISCONN:
    sk.connected = true;
    return fail(WSAEISCONN);
  case ECONNABORTED:
    if (sk.connect_error) {
      // The poller took the failed connect's error from the socket.
      int err = sk.connect_error;
      sk.connect_error = 0;
      sk.connect_issued = false;
      return fail(err);
    }
    [[fallthrough]];
  default:
    sk.connect_issued = false;
    sk.connect_error = 0;
    return fail(wsa_from_errno(e));
  }
}

int listen(SOCKET s, int backlog) {
  Use u(s);
  if (!u.sk) return SOCKET_ERROR;
  int fd = fd_of(*u.sk);
  if (!bound(fd)) return fail(WSAEINVAL);
  if (::listen(fd, backlog) != 0) return fail_errno();
  std::lock_guard<std::mutex> lock(table_mutex());
  u.sk->listening = true;
  return 0;
}

SOCKET accept(SOCKET s, struct sockaddr *addr, int *addrlen) {
  Use u(s);
  if (!u.sk) return INVALID_SOCKET;
  Sock &sk = *u.sk;
  if (addr && (!addrlen || *addrlen < static_cast<int>(sizeof(sockaddr_in)))) {
    fail(WSAEFAULT);
    return INVALID_SOCKET;
  }
  int fd;
  bool nonblocking;
  {
    std::lock_guard<std::mutex> lock(table_mutex());
    if (!sk.listening) {
      fail(WSAEINVAL);
      return INVALID_SOCKET;
    }
    fd = sk.fd;
    nonblocking = sk.nonblocking;
  }
  socklen_t l = addr ? static_cast<socklen_t>(*addrlen) : 0;
  int nfd = ::accept4(fd, addr, addr ? &l : nullptr, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
  int e = errno;
  std::lock_guard<std::mutex> lock(table_mutex());
  if (sk.events & FD_ACCEPT && !sk.accept_enabled) {
    sk.accept_enabled = true;
    poller_wake();
  }
  if (nfd < 0) {
    if (sk.closed) {
      fail(WSAEINTR);
    } else {
      fail(wsa_from_errno(e));
    }
    return INVALID_SOCKET;
  }
  // The new socket takes the listening socket's properties, its async
  // events included.
  auto nsk = add_socket(nfd, SOCK_STREAM);
  nsk->connected = true;
  nsk->nonblocking = nonblocking;
  nsk->hwnd = sk.hwnd;
  nsk->msg = sk.msg;
  nsk->events = sk.events;
  if (nsk->events) poller_wake();
  if (addr) *addrlen = static_cast<int>(l);
  return static_cast<SOCKET>(nfd);
}

int wsk_send(SOCKET s, const char *buf, int len, int flags) { return do_send(s, buf, len, flags, nullptr, 0); }

int wsk_sendto(SOCKET s, const char *buf, int len, int flags, const struct sockaddr *to, int tolen) {
  return do_send(s, buf, len, flags, to, tolen);
}

int wsk_recv(SOCKET s, char *buf, int len, int flags) { return do_recv(s, buf, len, flags, nullptr, nullptr); }

int wsk_recvfrom(SOCKET s, char *buf, int len, int flags, struct sockaddr *from, int *fromlen) {
  return do_recv(s, buf, len, flags, from, fromlen);
}

int getsockname(SOCKET s, struct sockaddr *name, int *namelen) { return name_of(s, name, namelen, false); }

int getpeername(SOCKET s, struct sockaddr *name, int *namelen) { return name_of(s, name, namelen, true); }

int shutdown(SOCKET s, int how) {
  Use u(s);
  if (!u.sk) return SOCKET_ERROR;
  Sock &sk = *u.sk;
  if (how != SD_RECEIVE && how != SD_SEND && how != SD_BOTH) return fail(WSAEINVAL);
  int r = ::shutdown(fd_of(sk), how);
  int e = errno;
  // The C library applies a datagram socket's shutdown but reports
  // ENOTCONN without a peer; Windows reports success.
  if (r != 0 && !(e == ENOTCONN && !is_stream(sk))) return fail(wsa_from_errno(e));
  std::lock_guard<std::mutex> lock(table_mutex());
  if (how != SD_SEND) sk.shut_rd = true;
  if (how != SD_RECEIVE) sk.shut_wr = true;
  poller_wake();
  return 0;
}

int closesocket(SOCKET s) {
  int to_close = -1;
  {
    std::lock_guard<std::mutex> lock(table_mutex());
    if (!started()) return fail(WSANOTINITIALISED);
    if (s > static_cast<SOCKET>(INT_MAX)) return fail(WSAENOTSOCK);
    auto sk = remove_locked(static_cast<int>(s));
    if (!sk) return fail(WSAENOTSOCK);
    sk->closed = true;
    async_cancel_locked(*sk);
    if (sk->in_calls > 0) {
      // Wake the calls blocked on it; the last one out closes it.
      ::shutdown(sk->fd, SHUT_RDWR);
    } else {
      to_close = sk->fd;
      sk->fd = -1;
    }
  }
  poller_wake();
  if (to_close >= 0) ::close(to_close);
  return 0;
}
