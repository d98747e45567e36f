// Datagram sockets, select, options, names and bad input, with Windows'
// results.
#include <winsock2.h>

#include "plat/platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Runs Winsock datagram calls on a POSIX host and compares both the return value and the
// WSAGetLastError code with Windows' results. The fixture brackets a test with WSAStartup and
// WSACleanup; udp() records its sockets so that TearDown can close them and compare the socket
// count with the one taken at the start. A socket made directly with socket() must be closed by
// the test itself. Sender and receiver share one thread, so the send has to come before the
// receive. The WinsockStartup tests stay outside the fixture because they count startups
// themselves and need none pending when they begin.
class Datagram : public ::testing::Test {
protected:
  void SetUp() override {
    WSADATA d;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(1, 1), &d));
    // The baseline is read rather than taken as 0, so the check in TearDown compares against what
    // was there before the test.
    base_sockets = plat_SocketCount();
  }
  void TearDown() override {
    for (SOCKET s : opened) closesocket(s);
    // This has to come before WSACleanup: the last cleanup ends the sockets still open, which
    // would hide a leak.
    EXPECT_EQ(base_sockets, plat_SocketCount());
    WSACleanup();
  }
  SOCKET udp() {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    // gtest's ASSERT macros need a function that returns void, so the helpers that return a socket
    // use EXPECT and carry on after a failure.
    EXPECT_NE(INVALID_SOCKET, s);
    opened.push_back(s);
    return s;
  }
  // A datagram socket bound to 127.0.0.1 on a port the system chooses.
  SOCKET bound_udp(SOCKADDR_IN *addr) {
    SOCKET s = udp();
    SOCKADDR_IN a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    a.sin_port = htons(0);
    EXPECT_EQ(0, bind(s, (SOCKADDR *)&a, sizeof(a)));
    int len = sizeof(a);
    // The bind asked for port 0, so the real port is known only from getsockname; callers need it
    // as the address to send to.
    EXPECT_EQ(0, getsockname(s, (SOCKADDR *)&a, &len));
    EXPECT_EQ(16, len);
    EXPECT_NE(0, a.sin_port);
    *addr = a;
    return s;
  }
  // Sends one datagram of n equal bytes. A failed ASSERT here leaves only this helper, not the
  // test that called it.
  void send_bytes(SOCKET from, const SOCKADDR_IN &to, int n, char fill) {
    std::string data(static_cast<size_t>(n), fill);
    ASSERT_EQ(n, sendto(from, data.data(), n, 0, (const SOCKADDR *)&to, sizeof(to)));
  }
  std::vector<SOCKET> opened;
  DWORD base_sockets = 0;
};

// Sends 300 bytes at a 264-byte buffer. The receive must fail, yet still fill the buffer, give the
// sender's address and remove the datagram, so that the following receive returns the 10 bytes of
// 'B'. A POSIX recvfrom would report the cut datagram as a success.
TEST_F(Datagram, OversizedDatagramFailsWithMsgSizeAndIsConsumed) {
  SOCKADDR_IN addr;
  SOCKET rx = bound_udp(&addr);
  SOCKET tx = udp();
  send_bytes(tx, addr, 300, 'A');
  send_bytes(tx, addr, 10, 'B');

  char buf[264];
  memset(buf, 0, sizeof(buf));
  SOCKADDR_IN from{};
  int fromlen = sizeof(from);
  EXPECT_EQ(SOCKET_ERROR, recvfrom(rx, buf, sizeof(buf), 0, (SOCKADDR *)&from, &fromlen));
  EXPECT_EQ(WSAEMSGSIZE, WSAGetLastError());
  EXPECT_EQ(std::string(264, 'A'), std::string(buf, 264)); // the part that fitted
  EXPECT_EQ(16, fromlen);
  EXPECT_EQ(inet_addr("127.0.0.1"), from.sin_addr.s_addr);

  // The long datagram is gone: the next one is the short one.
  EXPECT_EQ(10, recvfrom(rx, buf, sizeof(buf), 0, nullptr, nullptr));
  EXPECT_EQ('B', buf[0]);
}

// The same size error under MSG_PEEK must not consume anything: after 40 of 100 bytes were peeked,
// the plain receive still gets the full 100.
TEST_F(Datagram, PeekedOversizedDatagramStaysQueued) {
  SOCKADDR_IN addr;
  SOCKET rx = bound_udp(&addr);
  SOCKET tx = udp();
  send_bytes(tx, addr, 100, 'P');
  char small[40];
  EXPECT_EQ(SOCKET_ERROR, recv(rx, small, sizeof(small), MSG_PEEK));
  EXPECT_EQ(WSAEMSGSIZE, WSAGetLastError());
  char big[264];
  EXPECT_EQ(100, recv(rx, big, sizeof(big), 0));
}

// The boundary case: 264 bytes into 264 is no overflow. Taking a completely filled buffer as the
// sign of a cut datagram would fail here.
TEST_F(Datagram, DatagramOfExactlyTheBufferSizeIsReceived) {
  SOCKADDR_IN addr;
  SOCKET rx = bound_udp(&addr);
  SOCKET tx = udp();
  send_bytes(tx, addr, 264, 'E');
  char buf[264];
  EXPECT_EQ(264, recvfrom(rx, buf, sizeof(buf), 0, nullptr, nullptr));
}

TEST_F(Datagram, NonBlockingReceiveWithoutDataWouldBlock) {
  SOCKADDR_IN addr;
  SOCKET rx = bound_udp(&addr);
  u_long on = 1;
  ASSERT_EQ(0, ioctlsocket(rx, FIONBIO, &on));
  char buf[16];
  EXPECT_EQ(SOCKET_ERROR, recvfrom(rx, buf, sizeof(buf), 0, nullptr, nullptr));
  EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
}

// An unbound socket has no port on which data could arrive, so the receive must fail at once
// instead of blocking. getsockname has no name to give either, where a POSIX system would return
// the wildcard address.
TEST_F(Datagram, ReceiveOnUnboundSocketFails) {
  SOCKET s = udp();
  char buf[16];
  EXPECT_EQ(SOCKET_ERROR, recvfrom(s, buf, sizeof(buf), 0, nullptr, nullptr));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  SOCKADDR_IN a{};
  int len = sizeof(a);
  EXPECT_EQ(SOCKET_ERROR, getsockname(s, (SOCKADDR *)&a, &len));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
}

TEST_F(Datagram, FionreadGivesTheNextDatagramsSize) {
  SOCKADDR_IN addr;
  SOCKET rx = bound_udp(&addr);
  SOCKET tx = udp();
  // Starts at 99 so that the 0 read back shows that the call wrote the result. The two queries
  // pass a ULONG and a u_long, so both types must be accepted.
  ULONG n = 99;
  ASSERT_EQ(0, ioctlsocket(rx, FIONREAD, &n));
  EXPECT_EQ(0u, n);
  send_bytes(tx, addr, 77, 'x');
  u_long ln = 0;
  ASSERT_EQ(0, ioctlsocket(rx, FIONREAD, &ln));
  EXPECT_EQ(77u, ln);
}

// A buffer sized for Windows holds about as many small datagrams as Windows
// would: 4,098 payload bytes take a hundred 40-byte answers unread.
TEST_F(Datagram, ASmallReceiveBufferHoldsAsManySmallDatagramsAsOnWindows) {
  SOCKADDR_IN addr;
  SOCKET rx = bound_udp(&addr);
  // A hundred datagrams of 40 bytes are 4,000 bytes of payload, just under 4,098. A system that
  // also charges its own bookkeeping for each datagram against the limit would drop some of them.
  int asked = 4098;
  ASSERT_EQ(0, setsockopt(rx, SOL_SOCKET, SO_RCVBUF, (const char *)&asked, sizeof(asked)));
  SOCKET tx = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_NE(INVALID_SOCKET, tx);
  const int count = 100;
  for (int i = 0; i < count; i++) send_bytes(tx, addr, 40, static_cast<char>('a' + i % 26));
  // Without this the loop below would block after the last datagram instead of ending on an error.
  u_long nb = 1;
  ASSERT_EQ(0, ioctlsocket(rx, FIONBIO, &nb));
  int got = 0;
  char buf[64];
  while (recv(rx, buf, sizeof(buf), 0) == 40) got++;
  EXPECT_EQ(count, got);
  // tx did not come from udp(), so TearDown would count it as a leak if it stayed open.
  closesocket(tx);
}

TEST_F(Datagram, ReceiveBufferReadsBackAtTheSizeAsked) {
  SOCKADDR_IN addr;
  SOCKET rx = bound_udp(&addr);
  // A Linux kernel reports twice the size that was set, while a Windows program expects its own
  // number back. The largest size is above the limit tested below, so without privileges only the
  // success of the calls is checked for it.
  for (int asked : {4098, 15240, 1790208}) {
    ASSERT_EQ(0, setsockopt(rx, SOL_SOCKET, SO_RCVBUF, (const char *)&asked, sizeof(asked)));
    int got = 0;
    int len = sizeof(got);
    ASSERT_EQ(0, getsockopt(rx, SOL_SOCKET, SO_RCVBUF, (char *)&got, &len));
    if (asked <= 212992 || geteuid() == 0) { // only a privileged process may pass the system's limit
      EXPECT_EQ(asked, got);
    }
  }
  int bad = 0;
  // The option is an int, so a length of 2 is too short to hold it.
  EXPECT_EQ(SOCKET_ERROR, setsockopt(rx, SOL_SOCKET, SO_RCVBUF, (const char *)&bad, 2));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
}

TEST_F(Datagram, SelectReportsReadabilityWithinMicroseconds) {
  SOCKADDR_IN addr;
  SOCKET rx = bound_udp(&addr);
  SOCKET tx = udp();
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(rx, &rd);
  // Zero seconds and 50 microseconds: with nothing queued, select must time out, return 0 and
  // leave the set empty.
  timeval tv{0, 50};
  EXPECT_EQ(0, select(0, &rd, nullptr, nullptr, &tv));
  EXPECT_EQ(0u, rd.fd_count);

  send_bytes(tx, addr, 5, 'r');
  // select has overwritten the set with its result, so it must be filled again before the next
  // call.
  FD_ZERO(&rd);
  FD_SET(rx, &rd);
  FD_SET(tx, &rd);
  fd_set wr;
  FD_ZERO(&wr);
  FD_SET(tx, &wr);
  // The result counts ready entries over both sets: rx is readable and tx is writable, which makes
  // 2. Nothing was sent to tx, so it drops out of the read set. Winsock ignores the first
  // argument, hence the 0.
  EXPECT_EQ(2, select(0, &rd, &wr, nullptr, &tv));
  EXPECT_TRUE(FD_ISSET(rx, &rd));
  EXPECT_FALSE(FD_ISSET(tx, &rd));
  EXPECT_TRUE(FD_ISSET(tx, &wr));
}

TEST_F(Datagram, FdSetHoldsSixtyFourDistinctSockets) {
  fd_set set;
  FD_ZERO(&set);
  // The macros only edit an array, so the numbers need not be real sockets. Of 100 to 199 the
  // first 64 fit, 100 to 163, and the rest are dropped silently. Adding 100 again changes nothing,
  // and clearing 101 leaves 63 with 163 still present.
  for (SOCKET s = 100; s < 200; ++s) FD_SET(s, &set);
  FD_SET(100, &set);
  EXPECT_EQ(64u, set.fd_count);
  FD_CLR(101, &set);
  EXPECT_EQ(63u, set.fd_count);
  EXPECT_FALSE(FD_ISSET(101, &set));
  EXPECT_TRUE(FD_ISSET(163, &set));
}

TEST_F(Datagram, ShutdownWithoutPeerSucceedsAndStopsBothWays) {
  SOCKADDR_IN addr;
  SOCKET s = bound_udp(&addr);
  // POSIX names ENOTCONN for a socket without a peer; Windows returns success and shuts both
  // directions.
  ASSERT_EQ(0, shutdown(s, SD_BOTH));
  char buf[8] = {};
  EXPECT_EQ(SOCKET_ERROR, sendto(s, buf, 1, 0, (SOCKADDR *)&addr, sizeof(addr)));
  EXPECT_EQ(WSAESHUTDOWN, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, recvfrom(s, buf, sizeof(buf), 0, nullptr, nullptr));
  EXPECT_EQ(WSAESHUTDOWN, WSAGetLastError());
  // The direction must be SD_RECEIVE, SD_SEND or SD_BOTH, that is 0 to 2, even on a socket that is
  // already shut down.
  EXPECT_EQ(SOCKET_ERROR, shutdown(s, 7));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
}

TEST_F(Datagram, SocketsAreCountedUntilClosed) {
  DWORD before = plat_SocketCount();
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_NE(INVALID_SOCKET, s);
  EXPECT_EQ(before + 1, plat_SocketCount());
  EXPECT_EQ(0, closesocket(s));
  EXPECT_EQ(before, plat_SocketCount());
  // A second close of the same handle must fail.
  EXPECT_EQ(SOCKET_ERROR, closesocket(s));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
}

TEST_F(Datagram, NamesResolveWithoutTheNetwork) {
  hostent *h = gethostbyname("127.0.0.1");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(AF_INET, h->h_addrtype);
  EXPECT_EQ(4, h->h_length);
  EXPECT_STREQ("127.0.0.1", inet_ntoa(*(in_addr *)h->h_addr_list[0]));
  // Host names compare without regard to case.
  h = gethostbyname("LocalHost");
  ASSERT_NE(nullptr, h);
  EXPECT_STREQ("127.0.0.1", inet_ntoa(*(in_addr *)h->h_addr_list[0]));
  // The top-level name "invalid" is reserved and does not resolve, so this lookup fails wherever
  // the test runs.
  EXPECT_EQ(nullptr, gethostbyname("no-such-host.invalid"));
  EXPECT_EQ(WSAHOST_NOT_FOUND, WSAGetLastError());
  EXPECT_EQ(nullptr, gethostbyname(nullptr));
  EXPECT_EQ(INADDR_NONE, inet_addr("not an address"));
  EXPECT_EQ(htonl(0x7F000001), inet_addr("127.0.0.1"));
}

// Every call with a socket that is not one fails with WSAENOTSOCK: a made-up
// number, INVALID_SOCKET, a closed socket and a descriptor that is a file.
TEST_F(Datagram, CallsOnNonSocketsFailWithNotSock) {
  SOCKET closed_one = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(0, closesocket(closed_one));
  int file_fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(file_fd, 0);
  for (SOCKET bad : {(SOCKET)12345, INVALID_SOCKET, closed_one, (SOCKET)file_fd}) {
    SCOPED_TRACE(bad);
    char buf[8] = {};
    // The address stays zeroed, with a family of 0. The calls must still blame the socket, so the
    // handle has to be checked before the other arguments.
    SOCKADDR_IN a{};
    int len = sizeof(a);
    u_long arg = 1;
    int opt = 0, optlen = sizeof(opt);
    // Clears the code left by the previous round, so the first check cannot pass on a stale value.
    WSASetLastError(0);
    EXPECT_EQ(SOCKET_ERROR, bind(bad, (SOCKADDR *)&a, sizeof(a)));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
    EXPECT_EQ(SOCKET_ERROR, connect(bad, (SOCKADDR *)&a, sizeof(a)));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
    EXPECT_EQ(SOCKET_ERROR, send(bad, buf, 1, 0));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
    EXPECT_EQ(SOCKET_ERROR, recvfrom(bad, buf, 1, 0, (SOCKADDR *)&a, &len));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
    EXPECT_EQ(SOCKET_ERROR, ioctlsocket(bad, FIONBIO, &arg));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
    EXPECT_EQ(SOCKET_ERROR, getsockopt(bad, SOL_SOCKET, SO_RCVBUF, (char *)&opt, &optlen));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
    EXPECT_EQ(SOCKET_ERROR, shutdown(bad, SD_BOTH));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
    EXPECT_EQ(INVALID_SOCKET, accept(bad, nullptr, nullptr));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
    EXPECT_EQ(SOCKET_ERROR, WSAAsyncSelect(bad, nullptr, WM_USER, 0));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
    EXPECT_EQ(SOCKET_ERROR, closesocket(bad));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(bad, &rd);
    timeval tv{0, 0};
    // One bad member makes the whole select fail; it is not simply left out of the result.
    EXPECT_EQ(SOCKET_ERROR, select(0, &rd, nullptr, nullptr, &tv));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
  }
  // The file is still open: closesocket did not close it.
  EXPECT_EQ(0, close(file_fd));
}

TEST_F(Datagram, BadPointersAndLengthsFailWithFault) {
  SOCKADDR_IN addr;
  SOCKET s = bound_udp(&addr);
  char buf[8];
  // A SOCKADDR_IN takes 16 bytes, so a length of 4 here, and of 8 for sendto below, cannot hold
  // one.
  int shortlen = 4;
  EXPECT_EQ(SOCKET_ERROR, bind(s, nullptr, sizeof(addr)));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, getsockname(s, (SOCKADDR *)&addr, &shortlen));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, getsockname(s, (SOCKADDR *)&addr, nullptr));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, sendto(s, buf, 1, 0, (SOCKADDR *)&addr, 8));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  // Nothing is queued and the socket blocks, so the length must be checked before waiting for
  // data; otherwise this call would hang.
  EXPECT_EQ(SOCKET_ERROR, recvfrom(s, buf, sizeof(buf), 0, (SOCKADDR *)&addr, &shortlen));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, sendto(s, (const char *)nullptr, 4, 0, (SOCKADDR *)&addr, sizeof(addr)));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, ioctlsocket(s, FIONREAD, (u_long *)nullptr));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  u_long arg = 0;
  EXPECT_EQ(SOCKET_ERROR, ioctlsocket(s, 0x1234, &arg));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  // POSIX would wait forever with no sets and no timeout; Winsock rejects a select that names no
  // socket.
  EXPECT_EQ(SOCKET_ERROR, select(0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
}

TEST(WinsockStartup, VersionsAndCallsBeforeStartup) {
  // Nothing works before WSAStartup.
  EXPECT_EQ(INVALID_SOCKET, socket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, WSACleanup());
  EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());

  // The version asked for, the result, and the version granted. MAKEWORD puts the major number in
  // the low byte, so 3.1 is 0x0103. A version above 2.2 is granted as 2.2; 0.9 is refused, but
  // WSADATA is filled in all the same.
  struct Case {
    WORD asked;
    int result;
    WORD version;
  } cases[] = {
      {MAKEWORD(0, 9), WSAVERNOTSUPPORTED, MAKEWORD(2, 2)},
      {MAKEWORD(1, 1), 0, MAKEWORD(1, 1)},
      {MAKEWORD(2, 0), 0, MAKEWORD(2, 0)},
      {MAKEWORD(2, 2), 0, MAKEWORD(2, 2)},
      {MAKEWORD(3, 1), 0, MAKEWORD(2, 2)},
  };
  for (const Case &c : cases) {
    WSADATA d;
    EXPECT_EQ(c.result, WSAStartup(c.asked, &d)) << std::hex << c.asked;
    EXPECT_EQ(c.version, d.wVersion) << std::hex << c.asked;
    EXPECT_EQ(MAKEWORD(2, 2), d.wHighVersion);
    // A refused startup does not count as a user, so it must not be paired with a cleanup.
    if (c.result == 0) {
      EXPECT_EQ(0, WSACleanup());
    }
  }
  EXPECT_EQ(WSAEFAULT, WSAStartup(MAKEWORD(1, 1), nullptr));
}

TEST(WinsockStartup, LastCleanupEndsTheSocketsStillOpen) {
  WSADATA d;
  DWORD base = plat_SocketCount();
  ASSERT_EQ(0, WSAStartup(MAKEWORD(1, 1), &d));
  // Startups are counted: two of them need two cleanups before the library shuts down.
  ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &d));
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_NE(INVALID_SOCKET, s);
  ASSERT_EQ(0, WSACleanup()); // one user left: the socket lives on
  u_long on = 1;
  EXPECT_EQ(0, ioctlsocket(s, FIONBIO, &on));
  ASSERT_EQ(0, WSACleanup());
  EXPECT_EQ(base, plat_SocketCount());
  // With no startup pending, that error takes precedence over the dead handle. After the new
  // startup below, the old handle is still not a socket, so sockets do not come back.
  EXPECT_EQ(SOCKET_ERROR, ioctlsocket(s, FIONBIO, &on));
  EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());
  ASSERT_EQ(0, WSAStartup(MAKEWORD(1, 1), &d));
  EXPECT_EQ(SOCKET_ERROR, closesocket(s));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
  WSACleanup();
}

} // namespace
