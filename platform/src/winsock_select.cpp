// select over Windows' fd_set (a count and an array of sockets), with
// microsecond time-outs.
#include "internal/faults.h"
#include "internal/sockets.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <vector>

using namespace plat::sock;

namespace {

// Carries out a Windows select as a single ppoll. Sockets from the three sets are merged into one
// Entry each, so a socket named in several sets is acquired once and polled with the union of its
// events. References taken by acquire are held until the function returns, across the unlocked
// wait. Afterwards the poll results become read, write and except flags, and the caller's sets are
// cut down to the ready sockets.
struct Entry {
  SOCKET s;
  std::shared_ptr<Sock> sk;
  short events = 0;
  short revents = 0;
};

size_t count_of(const WSK_FD_SET *set) { return set ? set->fd_count : 0; }

} // namespace

int wsk_select(int nfds, WSK_FD_SET *readfds, WSK_FD_SET *writefds, WSK_FD_SET *exceptfds,
               const struct timeval *timeout) {
  (void)nfds; // ignored, as on Windows
  if (!started()) return fail(WSANOTINITIALISED);
  if (count_of(readfds) > FD_SETSIZE || count_of(writefds) > FD_SETSIZE || count_of(exceptfds) > FD_SETSIZE)
    return fail(WSAEINVAL);
  // Without a socket to wait on the call fails, even with a time-out, so it cannot serve as a
  // sleep.
  if (count_of(readfds) + count_of(writefds) + count_of(exceptfds) == 0) return fail(WSAEINVAL);
  if (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) return fail(WSAEINVAL);

  std::vector<Entry> entries;
  auto add = [&](WSK_FD_SET *set, short ev) -> bool {
    for (u_int i = 0; set && i < set->fd_count; ++i) {
      SOCKET s = set->fd_array[i];
      Entry *e = nullptr;
      for (auto &x : entries)
        if (x.s == s) e = &x;
      if (!e) {
        auto sk = acquire(s);
        if (!sk) return false;
        entries.push_back(Entry{s, sk});
        e = &entries.back();
      }
      e->events |= ev;
    }
    return true;
  };
  // Declared before the first acquire, so each return from here on, including one halfway through
  // add, gives back the references taken so far.
  struct Releaser {
    std::vector<Entry> &v;
    ~Releaser() {
      for (auto &e : v) release(e.sk);
    }
  } releaser{entries};
  // The size checks above bound the entries to this number, so push_back does not reallocate
  // between acquiring a socket and recording it for release.
  entries.reserve(3 * FD_SETSIZE);
  if (!add(readfds, POLLIN | POLLRDHUP) || !add(writefds, POLLOUT) || !add(exceptfds, POLLPRI))
    return SOCKET_ERROR;
  {
    std::vector<UINT_PTR> socks;
    for (auto &e : entries) socks.push_back(static_cast<UINT_PTR>(e.s));
    DWORD error = 0;
    if (plat::fault_hit_any(PLAT_CALL_SELECT, socks.data(), socks.size(), &error)) return fail(static_cast<int>(error));
  }

  std::vector<pollfd> pfds;
  {
    // The table lock covers reading the descriptors but not the wait, which would otherwise block
    // other threads that need the table.
    std::lock_guard<std::mutex> lock(table_mutex());
    for (auto &e : entries) pfds.push_back(pollfd{e.sk->fd, e.events, 0});
  }
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::time_point::max();
  if (timeout)
    deadline = Clock::now() + std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec);
  int r;
  for (;;) {
    timespec ts{};
    timespec *tsp = nullptr;
    if (timeout) {
      // Recomputed on each pass, so a signal that interrupts ppoll does not lengthen the wait.
      // With 1.5 s left, 1500000000 ns becomes 1 s and 500000000 ns.
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
      if (left < 0) left = 0;
      ts.tv_sec = left / 1000000000;
      ts.tv_nsec = left % 1000000000;
      tsp = &ts;
    }
    r = ppoll(pfds.data(), pfds.size(), tsp, nullptr);
    if (r >= 0 || errno != EINTR) break;
  }
  if (r < 0) return fail_errno();

  // Readiness as Windows reports it.
  std::vector<bool> rd(entries.size()), wr(entries.size()), ex(entries.size());
  {
    std::lock_guard<std::mutex> lock(table_mutex());
    for (size_t i = 0; i < entries.size(); ++i) {
      Sock &sk = *entries[i].sk;
      short rev = pfds[i].revents;
      if (sk.closed) continue;
      const bool stream = sk.type == SOCK_STREAM;
      if (stream && !sk.listening && !sk.connected) {
        if (!sk.connect_issued || sk.connect_error) continue; // nothing to wait for
        int e = 0;
        socklen_t l = sizeof(e);
        if (rev & (POLLERR | POLLHUP)) {
          ::getsockopt(sk.fd, SOL_SOCKET, SO_ERROR, &e, &l);
          // Reading SO_ERROR clears it in the kernel, so the code is stored in the socket here.
          sk.connect_error = wsa_from_errno(e ? e : ECONNREFUSED);
          ex[i] = true; // a failed connect shows in the except set
          continue;
        }
        if (!(rev & (POLLOUT | POLLIN))) continue; // still connecting
        sk.connected = true;
      }
      rd[i] = (rev & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
      wr[i] = (rev & POLLOUT) && !(rev & POLLERR);
      ex[i] = (rev & POLLPRI) != 0;
    }
  }
  int total = 0;
  auto keep = [&](WSK_FD_SET *set, const std::vector<bool> &ready) {
    if (!set) return;
    u_int out = 0;
    for (u_int i = 0; i < set->fd_count; ++i) {
      for (size_t j = 0; j < entries.size(); ++j) {
        if (entries[j].s == set->fd_array[i]) {
          // Compacts in place, as out never passes i: {5, 8, 9} with 8 not ready becomes {5, 9}.
          if (ready[j]) set->fd_array[out++] = set->fd_array[i];
          break;
        }
      }
    }
    set->fd_count = out;
    // A socket ready in two sets counts twice.
    total += static_cast<int>(out);
  };
  keep(readfds, rd);
  keep(writefds, wr);
  keep(exceptfds, ex);
  return total;
}
