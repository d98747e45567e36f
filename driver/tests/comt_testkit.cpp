/*
 * Builds the link's frames and datagrams by hand and runs the peers that the driver talks to in
 * its tests. A RawPbx has one thread that polls its sockets, stores what arrives, cuts it into
 * payloads and sends the responder's answers. Test calls share that state under one mutex, and the
 * waiting calls sleep on a condition variable that the thread signals after a change. Connections
 * are numbered in order of acceptance and keep their slot after closing, so an index stays valid.
 * The probes at the end search this process's own descriptors, since driver and PBX both live in
 * it.
 */
#include "comt_testkit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace comt_test {

// Tokens are split at white space and read in base 16; stoul throws on one that does not start as
// a hex number.
Bytes Hex(const std::string &text)
{
  Bytes out;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok)
    out.push_back((std::uint8_t)std::stoul(tok, nullptr, 16));
  return out;
}

std::string ToHex(const Bytes &b)
{
  std::string s;
  // Two digits, a blank and the NUL fill the four bytes exactly; the last blank is removed after
  // the loop.
  char buf[4];
  for (auto x : b) {
    std::snprintf(buf, sizeof buf, "%02X ", x);
    s += buf;
  }
  if (!s.empty())
    s.pop_back();
  return s;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The length counts the payload before doubling: payload 41 10 gives 10 02 02 00 41 10 10 10 03. A
// payload of 16 bytes has its length byte 0x10 doubled as well.
Bytes Frame(const Bytes &payload)
{
  Bytes out = {0x10, 0x02};
  auto put = [&](std::uint8_t b) {
    out.push_back(b);
    if (b == 0x10)
      out.push_back(0x10);
  };
  put((std::uint8_t)(payload.size() & 0xFF));
  put((std::uint8_t)(payload.size() >> 8));
  for (auto b : payload)
    put(b);
  out.push_back(0x10);
  out.push_back(0x03);
  return out;
}

// Nothing is doubled here: payload 41 10 gives 02 FF FF FF FF 02 00 41 10 03.
Bytes RecvDg(const Bytes &payload)
{
  Bytes out = {0x02, 0xFF, 0xFF, 0xFF, 0xFF, (std::uint8_t)(payload.size() & 0xFF),
               (std::uint8_t)(payload.size() >> 8)};
  out.insert(out.end(), payload.begin(), payload.end());
  out.push_back(0x03);
  return out;
}

static void PutLE32(Bytes &out, std::uint32_t v)
{
  for (int i = 0; i < 4; i++)
    out.push_back((std::uint8_t)(v >> (8 * i)));
}

Bytes StatusDg(std::uint32_t code, std::uint32_t detail)
{
  // Length 0x0A covers kind, sub-code and two four-byte words: 1 + 1 + 4 + 4 = 10.
  Bytes out = {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0A, 0x00, 0xF1, 0x01};
  PutLE32(out, code);
  PutLE32(out, detail);
  out.push_back(0x03);
  return out;
}

// The payload size is not limited here, so a test can also build a datagram longer than
// K7QXCOMM_SENDDG_MAX.
Bytes SendDg(const Bytes &payload, std::uint32_t command)
{
  Bytes out;
  PutLE32(out, command);
  PutLE32(out, (std::uint32_t)payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

static sockaddr_in Loopback(std::uint16_t port)
{
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// Tells which port the system chose after a bind to port 0; 0 if the query fails, because the
// address starts zeroed.
static std::uint16_t BoundPort(int fd)
{
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, (sockaddr *)&sa, &len);
  return ntohs(sa.sin_port);
}

// ------------------------------------------------------------------ RawPbx

struct RawPbx::Impl {
  // The slot outlives its connection: fd returns to -1, while raw and payloads stay readable.
  struct Conn {
    int fd = -1;
    bool peer_closed = false;
    Bytes raw;
    Bytes pending; // not yet cut into frames
    std::vector<Bytes> payloads;
  };
  int listen_fd = -1;
  std::uint16_t port = 0;
  // Guards conns, responder, stop and paused. listen_fd and port are set before the thread starts
  // and do not change while it runs, so they are read without it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Conn> conns;
  Responder responder;
  bool stop = false;
  bool paused = false;
  std::thread thread;

  // Cuts complete frames off the front of pending; returns their payloads.
  static std::vector<Bytes> Cut(Bytes &pending)
  {
    std::vector<Bytes> out;
    for (;;) {
      std::size_t start = 0;
      while (start + 1 < pending.size() && !(pending[start] == 0x10 && pending[start + 1] == 0x02))
        start++;
      if (start + 1 >= pending.size())
        return out;
      // Counts the 0x10 bytes just before the current one. Doubled data comes in pairs, so 0x03
      // closes the frame only after an odd run: 10 10 03 is data, 10 10 10 03 is a data byte 0x10
      // and then the end.
      int run = 0;
      std::size_t end = 0;
      for (std::size_t i = start + 2; i < pending.size(); i++) {
        if (pending[i] == 0x03 && (run & 1)) {
          end = i;
          break;
        }
        run = pending[i] == 0x10 ? run + 1 : 0;
      }
      // A real end lies at index 3 or higher, so 0 can mean that the frame is still incomplete;
      // its bytes wait for the next read.
      if (end == 0)
        return out;
      Bytes content;
      // The bound leaves out the closing 0x10 at end - 1; of each doubled pair one byte is kept.
      for (std::size_t i = start + 2; i + 1 < end; i++) {
        content.push_back(pending[i]);
        if (pending[i] == 0x10 && i + 2 < end && pending[i + 1] == 0x10)
          i++;
      }
      // Drops the two length bytes without comparing them with the payload; shorter content counts
      // as an empty payload.
      out.push_back(content.size() >= 2 ? Bytes(content.begin() + 2, content.end()) : Bytes());
      // Also removes any bytes that stood before the frame start.
      pending.erase(pending.begin(), pending.begin() + (long)end + 1);
    }
  }

  void Run()
  {
    while (true) {
      std::vector<pollfd> fds;
      std::vector<std::size_t> idx;
      {
        std::lock_guard<std::mutex> lk(mu);
        if (stop)
          return;
        fds.push_back({listen_fd, POLLIN, 0});
        // Marks the listening socket, which has no entry in conns.
        idx.push_back((std::size_t)-1);
        // Pausing leaves out the connections only; new ones are still accepted.
        for (std::size_t i = 0; i < conns.size() && !paused; i++) {
          if (conns[i].fd >= 0) {
            fds.push_back({conns[i].fd, POLLIN, 0});
            idx.push_back(i);
          }
        }
      }
      // Polls without the lock so that test calls can get in. The 10 ms limit bounds how long a
      // change of stop or paused goes unnoticed on idle sockets.
      if (poll(fds.data(), fds.size(), 10) <= 0)
        continue;
      for (std::size_t k = 0; k < fds.size(); k++) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
          continue;
        if (idx[k] == (std::size_t)-1) {
          int c = accept(listen_fd, nullptr, nullptr);
          if (c >= 0) {
            std::lock_guard<std::mutex> lk(mu);
            Conn conn;
            conn.fd = c;
            conns.push_back(std::move(conn));
            cv.notify_all();
          }
          continue;
        }
        std::uint8_t buf[8192];
        ssize_t n = read(fds[k].fd, buf, sizeof buf);
        std::vector<Bytes> answers;
        int fd = fds[k].fd;
        {
          std::lock_guard<std::mutex> lk(mu);
          // The reference holds only inside this block: a later push_back may move the elements of
          // conns.
          Conn &c = conns[idx[k]];
          // End of stream and a read error both count as closed by the peer.
          if (n <= 0) {
            c.peer_closed = true;
            close(c.fd);
            c.fd = -1;
          } else {
            c.raw.insert(c.raw.end(), buf, buf + n);
            c.pending.insert(c.pending.end(), buf, buf + n);
            for (auto &p : Cut(c.pending)) {
              c.payloads.push_back(p);
              // Runs with mu held, so a responder must not call methods of the same RawPbx that
              // take the lock; it would deadlock.
              if (responder)
                answers.push_back(responder(p));
            }
          }
          cv.notify_all();
        }
        // Sent after unlocking, since send may block while the driver is not reading. WaitPayloads
        // can therefore return before the answer has gone out.
        for (auto &a : answers)
          if (!a.empty())
            (void)::send(fd, a.data(), a.size(), MSG_NOSIGNAL);
      }
    }
  }

  // The predicate is tested under mu and before the first sleep, so a condition already met
  // returns at once.
  template <class Pred> bool WaitFor(int timeout_ms, Pred pred)
  {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), pred);
  }
};

RawPbx::RawPbx(int rcvbuf) : impl_(new Impl)
{
  impl_->listen_fd = socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) // inherited by the accepted connections
    setsockopt(impl_->listen_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa = Loopback(0);
  if (impl_->listen_fd < 0 || bind(impl_->listen_fd, (sockaddr *)&sa, sizeof sa) != 0 ||
      listen(impl_->listen_fd, 8) != 0)
    throw std::runtime_error("RawPbx: cannot listen");
  impl_->port = BoundPort(impl_->listen_fd);
  // Started last, because the thread uses listen_fd straight away.
  impl_->thread = std::thread([this] { impl_->Run(); });
}

RawPbx::~RawPbx()
{
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->stop = true;
  }
  // After the join nothing else touches the connections, so they are closed without the lock.
  impl_->thread.join();
  for (auto &c : impl_->conns)
    if (c.fd >= 0)
      close(c.fd);
  close(impl_->listen_fd);
}

std::uint16_t RawPbx::Port() const { return impl_->port; }

void RawPbx::SetResponder(Responder r)
{
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->responder = std::move(r);
}

bool RawPbx::WaitConnections(std::size_t n, int timeout_ms)
{
  // Counts connections accepted so far, including those closed since.
  return impl_->WaitFor(timeout_ms, [&] { return impl_->conns.size() >= n; });
}

std::size_t RawPbx::Connections()
{
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->conns.size();
}

void RawPbx::Send(std::size_t conn, const Bytes &raw)
{
  int fd;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // at() throws for a connection not accepted yet, so wait with WaitConnections first. A closed
    // one has fd -1 and the bytes are dropped.
    fd = impl_->conns.at(conn).fd;
  }
  if (fd >= 0)
    (void)::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
}

void RawPbx::Pause(bool paused)
{
  std::lock_guard<std::mutex> lk(impl_->mu);
  // The thread may still finish one read from a poll list made before the change.
  impl_->paused = paused;
}

void RawPbx::Close(std::size_t conn)
{
  // The reading thread sees the end and closes the descriptor itself.
  std::lock_guard<std::mutex> lk(impl_->mu);
  // While paused the thread does not poll this descriptor, so the end is noticed only after
  // resuming.
  if (impl_->conns.at(conn).fd >= 0)
    shutdown(impl_->conns.at(conn).fd, SHUT_RDWR);
}

// Also becomes true after the test's own Close, as the thread then reads the end of the stream.
bool RawPbx::WaitPeerClosed(std::size_t conn, int timeout_ms)
{
  return impl_->WaitFor(timeout_ms,
                        [&] { return impl_->conns.size() > conn && impl_->conns[conn].peer_closed; });
}

std::vector<Bytes> RawPbx::Payloads(std::size_t conn)
{
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->conns.at(conn).payloads;
}

bool RawPbx::WaitPayloads(std::size_t conn, std::size_t n, int timeout_ms)
{
  return impl_->WaitFor(timeout_ms,
                        [&] { return impl_->conns.size() > conn && impl_->conns[conn].payloads.size() >= n; });
}

Bytes RawPbx::Raw(std::size_t conn)
{
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->conns.at(conn).raw;
}

bool RawPbx::WaitRaw(std::size_t conn, std::size_t n, int timeout_ms)
{
  return impl_->WaitFor(timeout_ms,
                        [&] { return impl_->conns.size() > conn && impl_->conns[conn].raw.size() >= n; });
}

// ----------------------------------------------------------------- UdpPeer

UdpPeer::UdpPeer()
{
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa = Loopback(0);
  if (fd_ < 0 || bind(fd_, (sockaddr *)&sa, sizeof sa) != 0)
    throw std::runtime_error("UdpPeer: cannot bind");
  port_ = BoundPort(fd_);
}

UdpPeer::~UdpPeer() { close(fd_); }

std::uint16_t UdpPeer::Port() const { return port_; }

void UdpPeer::SendTo(std::uint16_t port, const Bytes &dg)
{
  sockaddr_in sa = Loopback(port);
  (void)sendto(fd_, dg.data(), dg.size(), 0, (sockaddr *)&sa, sizeof sa);
}

bool UdpPeer::Recv(Bytes &dg, int timeout_ms)
{
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0)
    return false;
  // Larger than any UDP payload over IPv4, so a datagram is not cut. An empty one returns true
  // with dg empty.
  std::uint8_t buf[65536];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n < 0)
    return false;
  dg.assign(buf, buf + n);
  return true;
}

// -------------------------------------------------------------- ClosedPort

ClosedPort::ClosedPort()
{
  // Bound but not listening: a connection attempt is refused, and no one
  // else can take the port while this object lives.
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = Loopback(0);
  if (fd_ < 0 || bind(fd_, (sockaddr *)&sa, sizeof sa) != 0)
    throw std::runtime_error("ClosedPort: cannot bind");
  port_ = BoundPort(fd_);
}

ClosedPort::~ClosedPort() { close(fd_); }

// This process's own stream socket whose far end is at far_port and, unless
// 0, whose own end is at own_port; -1 when there is none.
static int OwnConnection(std::uint16_t far_port, std::uint16_t own_port = 0)
{
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    int type = 0;
    socklen_t len = sizeof type;
    // Fails for descriptors that are not sockets; listening sockets drop out below, as they have
    // no peer.
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
      continue;
    sockaddr_in peer{};
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != far_port)
      continue;
    if (own_port != 0 && BoundPort(fd) != own_port)
      continue;
    return fd;
  }
  return -1;
}

bool ConnectionIsFull(std::uint16_t pbx_port)
{
  int fd = OwnConnection(pbx_port); // the driver's
  if (fd < 0)
    return false;
  pollfd p{fd, POLLOUT, 0};
  // 0 means not writable right now. An error or hang-up counts as an event, so a broken connection
  // is not reported as full.
  return poll(&p, 1, 0) == 0;
}

bool WaitConnectionRead(std::uint16_t pbx_port, int timeout_ms)
{
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    int driver = OwnConnection(pbx_port);
    if (driver < 0)
      return true;
    // Taken in by the driver's socket (the PBX's end has nothing unacknowledged),
    // then read out of it: a busy machine may be slow at either.
    int pbx = OwnConnection(BoundPort(driver), pbx_port);
    int unacked = 0, unread = 0;
    // The order matters: bytes still on their way could arrive after an unread count of 0, so the
    // PBX's end is checked first. A failed query counts as nothing outstanding.
    if ((pbx < 0 || ioctl(pbx, SIOCOUTQ, &unacked) != 0 || unacked == 0) &&
        (ioctl(driver, FIONREAD, &unread) != 0 || unread == 0))
      return true;
    // Tested after the probe, so even a timeout of 0 checks once.
    if (std::chrono::steady_clock::now() > until)
      return false;
  }
}

} // namespace comt_test
