// WSAAsyncSelect and WSAEventSelect: one poller thread per process watches
// the sockets that have events selected and posts their window messages or
// sets their event objects, with Windows' re-enabling rules (each event is
// reported once, then waits for the call that enables it again).
#include <sys/ioctl.h>
namespace {
// The C library's FIONREAD, before winsock.h gives the name Windows' value.
constexpr unsigned long kSysFionread = FIONREAD;
} // namespace

#include "internal/faults.h"
#include "internal/sockets.h"
#include "internal/user.h"
#include "win32/kernel.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace plat::sock;

namespace {

int g_wake_fd = -1;
std::once_flag g_poller_once;

struct Post {
  HANDLE signal; // set instead of posting when not null
  HWND hwnd;
  UINT msg;
  SOCKET s;
  WORD event;
  WORD error;
};

bool is_stream(const Sock &sk) { return sk.type == SOCK_STREAM; }

// What to watch for a socket now; 0 leaves it out of the poll.
short interest(const Sock &sk) {
  if (sk.closed || sk.events == 0 || sk.fd < 0) return 0;
  short ev = 0;
  if (sk.listening) return (sk.events & FD_ACCEPT && sk.accept_enabled) ? POLLIN : 0;
  if (is_stream(sk) && !sk.connected) {
    // Watch a pending connect to its end, even when FD_CONNECT is not
    // selected: the other events start from there.
    return (sk.connect_issued && sk.connect_error == 0) ? POLLOUT : 0;
  }
  if (!sk.shut_rd && !sk.close_posted) {
    if (sk.events & FD_READ && sk.read_enabled)
      ev |= is_stream(sk) ? (POLLIN | POLLRDHUP) : POLLIN;
    else if (is_stream(sk) && sk.events & FD_CLOSE && !(sk.events & FD_READ))
      ev |= POLLRDHUP;
  }
  if (sk.events & FD_WRITE && sk.write_enabled) ev |= POLLOUT;
  if (sk.connect_wanted) ev |= POLLOUT;
  return ev;
}

int bytes_waiting(int fd) {
  int n = 0;
  if (::ioctl(fd, kSysFionread, &n) != 0) return 0;
  return n;
}

// Whether the peer of a stream socket has closed, now that its waiting bytes
// are 0. A readable poll alone does not say so: another thread may have read
// the bytes the poll saw before the poller looked. Only the kernel's word
// counts: a hang-up or error the poll reported, or a receive that finds the
// end of the stream. *reset receives WSAECONNRESET for a reset.
bool peer_closed(int fd, short rev, int *reset) {
  *reset = 0;
  if (rev & POLLERR) {
    *reset = WSAECONNRESET;
    return true;
  }
  if (rev & (POLLRDHUP | POLLHUP)) return true;
  char c;
  ssize_t n = ::recv(fd, static_cast<void *>(&c), size_t{1}, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n > 0) return false; // bytes came after the count
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
  *reset = WSAECONNRESET;
  return true;
}

// Turns what poll saw into messages and the state that stops a level
// condition from being posted twice. Table lock held.
void evaluate(SOCKET s, Sock &sk, short rev, std::vector<Post> &posts) {
  auto post = [&](WORD event, int error) {
    if (sk.events & event) posts.push_back(Post{sk.event, sk.hwnd, sk.msg, s, event, static_cast<WORD>(error)});
  };
  if (sk.listening) {
    if (rev & POLLIN && sk.accept_enabled) {
      post(FD_ACCEPT, 0);
      sk.accept_enabled = false;
    } else if (rev & (POLLERR | POLLHUP | POLLNVAL)) {
      sk.accept_enabled = false;
    }
    return;
  }
  if (is_stream(sk) && !sk.connected) {
    int e = 0;
    socklen_t l = sizeof(e);
    ::getsockopt(sk.fd, SOL_SOCKET, SO_ERROR, &e, &l);
    if (e == 0 && (rev & POLLOUT) && !(rev & POLLERR)) {
      sk.connected = true;
      if (sk.connect_wanted) post(FD_CONNECT, 0);
    } else {
      sk.connect_error = wsa_from_errno(e ? e : ECONNREFUSED);
      if (sk.connect_wanted) post(FD_CONNECT, sk.connect_error);
    }
    sk.connect_wanted = false;
    return;
  }
  if (sk.connect_wanted && (rev & POLLOUT)) {
    post(FD_CONNECT, 0);
    sk.connect_wanted = false;
  }
  if (is_stream(sk)) {
    if ((rev & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) && !sk.shut_rd && !sk.close_posted) {
      int avail = bytes_waiting(sk.fd);
      int reset = 0;
      if (avail > 0 && sk.events & FD_READ) {
        if (sk.read_enabled) {
          post(FD_READ, 0);
          sk.read_enabled = false;
        }
      } else if (peer_closed(sk.fd, rev, &reset)) {
        // The peer closed (and, with FD_READ selected, its data has been
        // read): FD_CLOSE once.
        post(FD_CLOSE, reset);
        sk.close_posted = true;
      }
    }
  } else {
    if (rev & POLLIN && sk.events & FD_READ && sk.read_enabled) {
      post(FD_READ, 0);
      sk.read_enabled = false;
    }
    if (rev & POLLERR) {
      int e = 0; // an ICMP error of a connected datagram socket: drop it
      socklen_t l = sizeof(e);
      ::getsockopt(sk.fd, SOL_SOCKET, SO_ERROR, &e, &l);
    }
  }
  if (rev & POLLOUT && sk.events & FD_WRITE && sk.write_enabled) {
    post(FD_WRITE, 0);
    sk.write_enabled = false;
  }
}

void poller_main() {
  std::vector<pollfd> pfds;
  std::vector<std::pair<SOCKET, std::shared_ptr<Sock>>> watched;
  for (;;) {
    pfds.clear();
    watched.clear();
    pfds.push_back(pollfd{g_wake_fd, POLLIN, 0});
    {
      std::lock_guard<std::mutex> lock(table_mutex());
      for (auto &sk : all_locked()) {
        short ev = interest(*sk);
        if (!ev) continue;
        pfds.push_back(pollfd{sk->fd, ev, 0});
        watched.emplace_back(static_cast<SOCKET>(sk->fd), sk);
      }
    }
    int r = ::poll(pfds.data(), pfds.size(), -1);
    if (r < 0) continue; // EINTR
    if (pfds[0].revents) {
      uint64_t v;
      while (::read(g_wake_fd, &v, sizeof(v)) > 0) {
      }
    }
    for (size_t i = 1; i < pfds.size(); ++i)
      if (pfds[i].revents) plat::poller_look(watched[i - 1].first);
    std::vector<Post> posts;
    {
      std::lock_guard<std::mutex> lock(table_mutex());
      for (size_t i = 1; i < pfds.size(); ++i) {
        if (!pfds[i].revents) continue;
        auto &[s, sk] = watched[i - 1];
        // The socket may have been closed, or its events changed, while
        // the poll ran: only a live, unchanged interest counts.
        if (sk->closed || sk->fd != pfds[i].fd || interest(*sk) == 0) continue;
        evaluate(s, *sk, pfds[i].revents, posts);
      }
    }
    for (auto &p : posts) {
      if (p.signal) {
        SetEvent(p.signal);
        continue;
      }
      plat::post_window_message(p.hwnd, p.msg, static_cast<WPARAM>(p.s),
                                static_cast<LPARAM>(static_cast<DWORD>(WSAMAKESELECTREPLY(p.event, p.error))));
    }
  }
}

void poller_start() {
  std::call_once(g_poller_once, [] {
    g_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread(poller_main).detach();
  });
}

} // namespace

namespace plat::sock {

void poller_wake() {
  if (g_wake_fd < 0) return;
  uint64_t one = 1;
  ssize_t n = ::write(g_wake_fd, &one, sizeof(one));
  (void)n;
}

void async_cancel_locked(Sock &sk) {
  sk.events = 0;
  sk.hwnd = nullptr;
  sk.event = nullptr;
  sk.msg = 0;
  sk.connect_wanted = false;
}

} // namespace plat::sock

int WSAAsyncSelect(SOCKET s, HWND hWnd, unsigned int wMsg, LONG lEvent) {
  Use u(s);
  if (!u.sk) return SOCKET_ERROR;
  Sock &sk = *u.sk;
  if (lEvent != 0 && !plat::window_exists(hWnd)) return fail(WSAEINVAL);
  poller_start();
  {
    std::lock_guard<std::mutex> lock(table_mutex());
    if (lEvent == 0) {
      // The socket stays non-blocking; messages already posted stay queued.
      async_cancel_locked(sk);
    } else {
      int flags = fcntl(sk.fd, F_GETFL);
      if (flags < 0 || fcntl(sk.fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail_errno();
      sk.nonblocking = true;
      sk.hwnd = hWnd;
      sk.event = nullptr;
      sk.msg = wMsg;
      sk.events = lEvent & FD_ALL_EVENTS;
      // A new selection starts afresh: conditions that already hold are
      // posted again.
      sk.read_enabled = sk.write_enabled = sk.accept_enabled = true;
      sk.close_posted = false;
      sk.connect_wanted = (sk.events & FD_CONNECT) && sk.connect_issued && !sk.connected && !sk.connect_error;
    }
  }
  poller_wake();
  return 0;
}

int WSAEventSelect(SOCKET s, HANDLE hEventObject, LONG lNetworkEvents) {
  Use u(s);
  if (!u.sk) return SOCKET_ERROR;
  Sock &sk = *u.sk;
  if (lNetworkEvents != 0 && !hEventObject) return fail(WSAEINVAL);
  poller_start();
  {
    std::lock_guard<std::mutex> lock(table_mutex());
    const LONG events = lNetworkEvents & FD_ALL_EVENTS;
    // The same selection again, with nothing reported and waiting for a
    // re-enabling call, changes nothing: callers may repeat it every pass
    // at the cost of a lock.
    if (events != 0 && sk.event == hEventObject && sk.events == events && sk.nonblocking && sk.read_enabled &&
        sk.write_enabled && sk.accept_enabled && !sk.close_posted)
      return 0;
    if (events == 0) {
      async_cancel_locked(sk);
    } else {
      if (!sk.nonblocking) {
        int flags = fcntl(sk.fd, F_GETFL);
        if (flags < 0 || fcntl(sk.fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail_errno();
        sk.nonblocking = true;
      }
      sk.hwnd = nullptr;
      sk.msg = 0;
      sk.event = hEventObject;
      sk.events = events;
      sk.read_enabled = sk.write_enabled = sk.accept_enabled = true;
      sk.close_posted = false;
      sk.connect_wanted = (sk.events & FD_CONNECT) && sk.connect_issued && !sk.connected && !sk.connect_error;
    }
  }
  poller_wake();
  return 0;
}
