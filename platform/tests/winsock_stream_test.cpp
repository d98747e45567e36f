// Stream sockets over 127.0.0.1: connecting (WSAEISCONN, refused, non-
// blocking), transfer, peer close and reset, shutdown, and closing a socket
// that another thread is blocked on.
#include <winsock2.h>

#include "plat/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Checks the stream calls against Windows' results with both ends of a connection in one process.
// tcp(), listener() and pair() build sockets on loopback and note them in a list that TearDown
// closes before it compares the socket count. A test that closes a noted socket itself must call
// forget() afterwards, and an accepted socket has to be added by hand. Where an event may take a
// moment to arrive, wait_ready() waits for it through select with a time limit, so a failure does
// not hang the run.
class Stream : public ::testing::Test {
protected:
  void SetUp() override {
    WSADATA d;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &d));
    base_sockets = plat_SocketCount();
  }
  void TearDown() override {
    for (SOCKET s : opened) closesocket(s);
    EXPECT_EQ(base_sockets, plat_SocketCount());
    WSACleanup();
  }
  SOCKET tcp() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(INVALID_SOCKET, s);
    opened.push_back(s);
    return s;
  }
  // Takes a socket that the test has closed off the list. Otherwise TearDown would close the same
  // number again, and by then it could belong to another socket.
  void forget(SOCKET s) { opened.erase(std::remove(opened.begin(), opened.end(), s), opened.end()); }
  static SOCKADDR_IN loopback(u_short port) {
    SOCKADDR_IN a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    // Takes the port in host order, so a sin_port read back from getsockname needs ntohs before it
    // is passed here.
    a.sin_port = htons(port);
    return a;
  }
  // A listening socket on 127.0.0.1 and a port the system chose.
  SOCKET listener(SOCKADDR_IN *addr) {
    SOCKET s = tcp();
    SOCKADDR_IN a = loopback(0);
    EXPECT_EQ(0, bind(s, (SOCKADDR *)&a, sizeof(a)));
    EXPECT_EQ(0, listen(s, 5));
    int len = sizeof(a);
    // Replaces the 0 in the address with the port that the system assigned, so clients can connect
    // to it.
    EXPECT_EQ(0, getsockname(s, (SOCKADDR *)&a, &len));
    *addr = a;
    return s;
  }
  // A port where nobody listens.
  u_short closed_port() {
    // Binding first lets the system pick a port that was free; the socket never listens, and once
    // it is closed a connect to that port is refused. It is closed here, so it is not put on the
    // list.
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    SOCKADDR_IN a = loopback(0);
    EXPECT_EQ(0, bind(s, (SOCKADDR *)&a, sizeof(a)));
    int len = sizeof(a);
    EXPECT_EQ(0, getsockname(s, (SOCKADDR *)&a, &len));
    closesocket(s);
    return ntohs(a.sin_port);
  }
  // A connected pair: client and the accepted server side.
  void pair(SOCKET *client, SOCKET *server) {
    SOCKADDR_IN addr;
    SOCKET l = listener(&addr);
    *client = tcp();
    // This finishes before accept is called, because the system completes the handshake for a
    // listening socket and queues the connection. That is why one thread can play both sides.
    ASSERT_EQ(0, connect(*client, (SOCKADDR *)&addr, sizeof(addr)));
    SOCKADDR_IN peer{};
    int len = sizeof(peer);
    *server = accept(l, (SOCKADDR *)&peer, &len);
    ASSERT_NE(INVALID_SOCKET, *server);
    // accept made this socket, not tcp(), so it must be noted here to be closed in TearDown.
    opened.push_back(*server);
    EXPECT_EQ(16, len);
    EXPECT_EQ(inet_addr("127.0.0.1"), peer.sin_addr.s_addr);
  }
  // Waits (bounded) until select reports the socket in the given set.
  static bool wait_ready(SOCKET s, bool read, bool write, bool except) {
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    if (read) FD_SET(s, &rd);
    if (write) FD_SET(s, &wr);
    if (except) FD_SET(s, &ex);
    // Up to ten seconds. A timeout gives 0 and an error gives SOCKET_ERROR, and both come back as
    // false.
    timeval tv{10, 0};
    return select(0, &rd, &wr, &ex, &tv) > 0;
  }
  std::vector<SOCKET> opened;
  DWORD base_sockets = 0;
};

TEST_F(Stream, SecondConnectOnConnectedSocketGivesIsConn) {
  SOCKADDR_IN addr;
  listener(&addr);
  SOCKET c = tcp();
  ASSERT_EQ(0, connect(c, (SOCKADDR *)&addr, sizeof(addr)));
  EXPECT_EQ(SOCKET_ERROR, connect(c, (SOCKADDR *)&addr, sizeof(addr)));
  EXPECT_EQ(WSAEISCONN, WSAGetLastError());
}

// The connect loop of a non-blocking socket: WSAEWOULDBLOCK first, then the
// repeated connect reports the finished connection as WSAEISCONN (never 0).
TEST_F(Stream, NonBlockingConnectEndsInIsConn) {
  SOCKADDR_IN addr;
  listener(&addr);
  SOCKET c = tcp();
  u_long on = 1;
  ASSERT_EQ(0, ioctlsocket(c, FIONBIO, &on));
  int r = connect(c, (SOCKADDR *)&addr, sizeof(addr));
  // On loopback the connection may be complete at once, so a return of 0 is accepted too; only a
  // failure has to be WSAEWOULDBLOCK.
  if (r == SOCKET_ERROR) {
    EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
  }
  // A non-blocking connect that succeeds shows up in the write set.
  ASSERT_TRUE(wait_ready(c, false, true, false));
  EXPECT_EQ(SOCKET_ERROR, connect(c, (SOCKADDR *)&addr, sizeof(addr)));
  EXPECT_EQ(WSAEISCONN, WSAGetLastError());
  // Asked again to show that WSAEISCONN is a lasting state and not a result delivered once.
  EXPECT_EQ(SOCKET_ERROR, connect(c, (SOCKADDR *)&addr, sizeof(addr)));
  EXPECT_EQ(WSAEISCONN, WSAGetLastError());
}

TEST_F(Stream, ConnectToClosedPortIsRefused) {
  SOCKADDR_IN to = loopback(closed_port());
  SOCKET c = tcp();
  EXPECT_EQ(SOCKET_ERROR, connect(c, (SOCKADDR *)&to, sizeof(to)));
  EXPECT_EQ(WSAECONNREFUSED, WSAGetLastError());
}

TEST_F(Stream, RefusedNonBlockingConnectShowsInExceptSet) {
  SOCKADDR_IN to = loopback(closed_port());
  SOCKET c = tcp();
  u_long on = 1;
  ASSERT_EQ(0, ioctlsocket(c, FIONBIO, &on));
  int r = connect(c, (SOCKADDR *)&to, sizeof(to));
  ASSERT_EQ(SOCKET_ERROR, r);
  if (WSAGetLastError() == WSAECONNREFUSED) return; // refused at once: also Windows-valid
  ASSERT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
  fd_set wr, ex;
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  FD_SET(c, &wr);
  FD_SET(c, &ex);
  timeval tv{10, 0};
  // Exactly 1: a refused connect belongs in the except set alone. A POSIX select marks such a
  // socket writable, so passing that result through would fail the two checks below.
  ASSERT_EQ(1, select(0, nullptr, &wr, &ex, &tv));
  EXPECT_TRUE(FD_ISSET(c, &ex));
  EXPECT_FALSE(FD_ISSET(c, &wr));
  int err = 0, len = sizeof(err);
  // SO_ERROR must hold the Winsock code, not the host's errno value.
  ASSERT_EQ(0, getsockopt(c, SOL_SOCKET, SO_ERROR, (char *)&err, &len));
  EXPECT_EQ(WSAECONNREFUSED, err);
  // The socket is still non-blocking and SO_ERROR has been read, yet the repeated connect must
  // report the refusal rather than WSAEWOULDBLOCK.
  EXPECT_EQ(SOCKET_ERROR, connect(c, (SOCKADDR *)&to, sizeof(to)));
  EXPECT_EQ(WSAECONNREFUSED, WSAGetLastError());
}

TEST_F(Stream, DataFlowsBothWaysAndFionreadCountsIt) {
  SOCKET c = INVALID_SOCKET, s = INVALID_SOCKET;
  pair(&c, &s);
  const char msg[] = "hello, exchange";
  // sizeof counts the closing NUL, so 16 bytes travel for 15 characters. That is the number
  // FIONREAD must give, and it lets the received buffer be compared as a string.
  ASSERT_EQ((int)sizeof(msg), send(c, msg, sizeof(msg), 0));
  ASSERT_TRUE(wait_ready(s, true, false, false));
  u_long n = 0;
  ASSERT_EQ(0, ioctlsocket(s, FIONREAD, &n));
  EXPECT_EQ(sizeof(msg), n);
  char buf[64];
  ASSERT_EQ((int)sizeof(msg), recv(s, buf, sizeof(buf), 0));
  EXPECT_STREQ(msg, buf);
  ASSERT_EQ(3, send(s, "abc", 3, 0));
  ASSERT_EQ(3, recv(c, buf, sizeof(buf), 0));

  SOCKADDR_IN peer{};
  int len = sizeof(peer);
  ASSERT_EQ(0, getpeername(s, (SOCKADDR *)&peer, &len));
  EXPECT_EQ(inet_addr("127.0.0.1"), peer.sin_addr.s_addr);
  int nodelay = 1;
  EXPECT_EQ(0, setsockopt(c, IPPROTO_TCP, TCP_NODELAY, (const char *)&nodelay, sizeof(nodelay)));
  int keep = 1;
  EXPECT_EQ(0, setsockopt(c, SOL_SOCKET, SO_KEEPALIVE, (const char *)&keep, sizeof(keep)));
}

TEST_F(Stream, PeerCloseReadsAsZeroAndSendAfterwardsFailsWithoutSignal) {
  SOCKET c = INVALID_SOCKET, s = INVALID_SOCKET;
  pair(&c, &s);
  ASSERT_EQ(0, closesocket(s));
  forget(s);
  char buf[8];
  // An orderly close by the peer reads as 0 bytes, not as an error.
  EXPECT_EQ(0, recv(c, buf, sizeof(buf), 0));
  // The first send may still be accepted; the peer answers it with a reset.
  int r = 0;
  // c is at the end of its stream and so stays readable, which makes the wait return quickly. The
  // loop sends until the reset has arrived, at most 100 times.
  for (int i = 0; i < 100 && r != SOCKET_ERROR; ++i) {
    r = send(c, "x", 1, 0);
    if (r != SOCKET_ERROR) wait_ready(c, true, false, false);
  }
  EXPECT_EQ(SOCKET_ERROR, r);
  // On a POSIX host such a send gives EPIPE and by default raises SIGPIPE, which would end the
  // test program. Here it must come back as an ordinary error.
  EXPECT_EQ(WSAECONNRESET, WSAGetLastError());
}

TEST_F(Stream, AbortiveCloseResetsThePeer) {
  SOCKET c = INVALID_SOCKET, s = INVALID_SOCKET;
  pair(&c, &s);
  // Linger on with a time of 0 makes closesocket drop the connection with a reset, so the peer
  // sees an error instead of the 0 of an orderly close.
  LINGER lg{1, 0};
  ASSERT_EQ(0, setsockopt(s, SOL_SOCKET, SO_LINGER, (const char *)&lg, sizeof(lg)));
  ASSERT_EQ(0, closesocket(s));
  forget(s);
  ASSERT_TRUE(wait_ready(c, true, false, false));
  char buf[8];
  EXPECT_EQ(SOCKET_ERROR, recv(c, buf, sizeof(buf), 0));
  EXPECT_EQ(WSAECONNRESET, WSAGetLastError());
}

TEST_F(Stream, ShutdownSendStopsSendsAndEndsPeersStream) {
  SOCKET c = INVALID_SOCKET, s = INVALID_SOCKET;
  pair(&c, &s);
  // Closes only the sending half of c: its own sends fail, s reads the end of the stream, and data
  // from s to c still gets through.
  ASSERT_EQ(0, shutdown(c, SD_SEND));
  EXPECT_EQ(SOCKET_ERROR, send(c, "x", 1, 0));
  EXPECT_EQ(WSAESHUTDOWN, WSAGetLastError());
  char buf[8];
  EXPECT_EQ(0, recv(s, buf, sizeof(buf), 0));
  // The other direction still works.
  ASSERT_EQ(2, send(s, "ok", 2, 0));
  EXPECT_EQ(2, recv(c, buf, sizeof(buf), 0));
}

TEST_F(Stream, MisusedCallsGiveWindowsErrors) {
  SOCKET c = tcp();
  EXPECT_EQ(SOCKET_ERROR, listen(c, 5)); // not bound
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  EXPECT_EQ(INVALID_SOCKET, accept(c, nullptr, nullptr)); // not listening
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, send(c, "x", 1, 0));
  EXPECT_EQ(WSAENOTCONN, WSAGetLastError());
  SOCKADDR_IN a{};
  int len = sizeof(a);
  EXPECT_EQ(SOCKET_ERROR, getpeername(c, (SOCKADDR *)&a, &len));
  EXPECT_EQ(WSAENOTCONN, WSAGetLastError());
  SOCKADDR_IN addr;
  SOCKET l = listener(&addr);
  int small = 4;
  // No client is connecting and the listener blocks, so the short length must be refused before
  // accept starts to wait.
  EXPECT_EQ(INVALID_SOCKET, accept(l, (SOCKADDR *)&a, &small));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  SOCKET other = tcp();
  SOCKADDR_IN same = addr;
  // The listener still holds this address and port.
  EXPECT_EQ(SOCKET_ERROR, bind(other, (SOCKADDR *)&same, sizeof(same)));
  EXPECT_EQ(WSAEADDRINUSE, WSAGetLastError());
}

TEST_F(Stream, NonBlockingAcceptAndReceiveWouldBlock) {
  SOCKADDR_IN addr;
  SOCKET l = listener(&addr);
  u_long on = 1;
  ASSERT_EQ(0, ioctlsocket(l, FIONBIO, &on));
  EXPECT_EQ(INVALID_SOCKET, accept(l, nullptr, nullptr));
  EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
  SOCKET c = tcp();
  ASSERT_EQ(0, connect(c, (SOCKADDR *)&addr, sizeof(addr)));
  // The client's connect may return slightly before the listener has the connection ready, and a
  // non-blocking accept would then fail.
  ASSERT_TRUE(wait_ready(l, true, false, false));
  SOCKET s = accept(l, nullptr, nullptr);
  ASSERT_NE(INVALID_SOCKET, s);
  opened.push_back(s);
  // The accepted socket is non-blocking like its listener.
  char buf[4];
  // Linux's accept does not pass the non-blocking mode on. Without that inheritance this receive
  // would hang, since the client sends nothing.
  EXPECT_EQ(SOCKET_ERROR, recv(s, buf, sizeof(buf), 0));
  EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
}

// closesocket from another thread wakes a receive blocked on the socket;
// the descriptor is not reused under the waking call.
TEST_F(Stream, ClosingWakesBlockedReceive) {
  SOCKET c = INVALID_SOCKET, s = INVALID_SOCKET;
  pair(&c, &s);
  int result = 0, error = 0;
  // Atomic because both threads use it while they run. The plain result and error are read only
  // after join, which orders the accesses.
  std::atomic<bool> entered{false};
  std::thread t([&] {
    char buf[8];
    entered = true;
    result = recv(c, buf, sizeof(buf), 0);
    // The last error belongs to the thread that made the call, so it must be read here and not in
    // the main thread.
    error = WSAGetLastError();
  });
  while (!entered) std::this_thread::yield();
  // Give the thread time to block; the result is the same if it has not yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(0, closesocket(c));
  forget(c);
  t.join();
  EXPECT_EQ(SOCKET_ERROR, result);
  // WSAEINTR when the close interrupted a waiting recv, WSAENOTSOCK when the socket was already
  // gone as recv began. Which one appears depends on timing.
  EXPECT_TRUE(error == WSAEINTR || error == WSAENOTSOCK) << error;
}

} // namespace
