// WSAAsyncSelect: socket events become window messages in the window's
// thread, with Windows' re-enabling rules.
#include <winsock2.h>

#include "plat/faults.h"
#include "plat/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr UINT kSockMsg = WM_APP + 10;

struct Event {
  SOCKET s;
  WORD event;
  WORD error;
  DWORD tid;
  int total_read; // bytes the procedure had read when the message came
};

struct Log {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Event> events;
  bool wait_for(const std::function<bool()> &pred) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), pred);
  }
  int count(SOCKET s, WORD event) {
    int n = 0;
    for (auto &e : events) n += e.s == s && e.event == event;
    return n;
  }
};

// Steps two threads wait for each other to pass; each wait gives up after
// 10 s, so that a step never reached fails the test instead of hanging it.
struct Steps {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> passed;
  void pass(const std::string &step) {
    std::lock_guard<std::mutex> lock(m);
    passed.push_back(step);
    cv.notify_all();
  }
  bool has(const std::string &step) {
    std::lock_guard<std::mutex> lock(m);
    return std::find(passed.begin(), passed.end(), step) != passed.end();
  }
  bool wait(const std::string &step) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10),
                       [&] { return std::find(passed.begin(), passed.end(), step) != passed.end(); });
  }
};

Log *g_log = nullptr;
// Optional: what the procedure does on FD_READ (e.g. receive some bytes);
// returns the bytes read.
std::function<int(SOCKET)> g_on_read;
int g_total_read = 0;

LRESULT CALLBACK SocketProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kSockMsg && g_log) {
    SOCKET s = static_cast<SOCKET>(wp);
    if (WSAGETSELECTEVENT(lp) == FD_READ && g_on_read) g_total_read += g_on_read(s);
    std::lock_guard<std::mutex> lock(g_log->m);
    g_log->events.push_back(Event{s, WSAGETSELECTEVENT(lp), WSAGETSELECTERROR(lp), GetCurrentThreadId(),
                                  g_total_read});
    g_log->cv.notify_all();
    return 0;
  }
  if (msg == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcA(h, msg, wp, lp);
}

class AsyncSelect : public ::testing::Test {
protected:
  void SetUp() override {
    WSADATA d;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(1, 1), &d));
    g_log = &log;
    g_on_read = nullptr;
    g_total_read = 0;
    WNDCLASSA wc{};
    wc.lpfnWndProc = SocketProc;
    wc.lpszClassName = "PlatAsyncSelectTest";
    ASSERT_NE(0, RegisterClassA(&wc));
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    window_thread = std::thread([&] {
      HWND h = CreateWindowExA(0, "PlatAsyncSelectTest", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
      {
        std::lock_guard<std::mutex> lock(mu); // notified under the lock: mu and cv end with SetUp
        hwnd = h;
        window_tid = GetCurrentThreadId();
        ready = true;
        cv.notify_all();
      }
      MSG m;
      while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return ready; });
    ASSERT_NE(nullptr, hwnd);
    ASSERT_NE(GetCurrentThreadId(), window_tid);
  }
  void TearDown() override {
    plat_ClearFaults(); // no poller hook outlives its test
    PostMessageA(hwnd, WM_CLOSE, 0, 0);
    window_thread.join();
    for (SOCKET s : opened) closesocket(s);
    g_on_read = nullptr;
    g_log = nullptr;
    UnregisterClassA("PlatAsyncSelectTest", nullptr);
    WSACleanup();
  }
  SOCKET make(int type) {
    SOCKET s = socket(AF_INET, type, 0);
    EXPECT_NE(INVALID_SOCKET, s);
    opened.push_back(s);
    return s;
  }
  void forget(SOCKET s) { opened.erase(std::remove(opened.begin(), opened.end(), s), opened.end()); }
  static SOCKADDR_IN loopback(u_short port) {
    SOCKADDR_IN a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    a.sin_port = htons(port);
    return a;
  }
  SOCKET bound(int type, SOCKADDR_IN *addr) {
    SOCKET s = make(type);
    SOCKADDR_IN a = loopback(0);
    EXPECT_EQ(0, bind(s, (SOCKADDR *)&a, sizeof(a)));
    int len = sizeof(a);
    EXPECT_EQ(0, getsockname(s, (SOCKADDR *)&a, &len));
    *addr = a;
    return s;
  }
  void pair(SOCKET *client, SOCKET *server) {
    SOCKADDR_IN addr;
    SOCKET l = bound(SOCK_STREAM, &addr);
    ASSERT_EQ(0, listen(l, 5));
    *client = make(SOCK_STREAM);
    ASSERT_EQ(0, connect(*client, (SOCKADDR *)&addr, sizeof(addr)));
    *server = accept(l, nullptr, nullptr);
    ASSERT_NE(INVALID_SOCKET, *server);
    opened.push_back(*server);
  }
  bool wait_count(SOCKET s, WORD event, int n) {
    return log.wait_for([&] { return log.count(s, event) >= n; });
  }
  int count(SOCKET s, WORD event) {
    std::lock_guard<std::mutex> lock(log.m);
    return log.count(s, event);
  }
  // A point in the poller's work: a datagram to a second, selected socket
  // whose FD_READ has arrived. Whatever the poller would have posted for
  // data that was waiting before has arrived by then too.
  void settle() {
    if (marker == INVALID_SOCKET) {
      marker = bound(SOCK_DGRAM, &marker_addr);
      ASSERT_EQ(0, WSAAsyncSelect(marker, hwnd, kSockMsg, FD_READ));
    } else {
      char b[4];
      recvfrom(marker, b, sizeof(b), 0, nullptr, nullptr); // enables FD_READ again
    }
    int before = count(marker, FD_READ);
    SOCKET tx = make(SOCK_DGRAM);
    ASSERT_EQ(1, sendto(tx, "m", 1, 0, (SOCKADDR *)&marker_addr, sizeof(marker_addr)));
    ASSERT_TRUE(wait_count(marker, FD_READ, before + 1));
  }
  Log log;
  HWND hwnd = nullptr;
  DWORD window_tid = 0;
  std::thread window_thread;
  std::vector<SOCKET> opened;
  SOCKET marker = INVALID_SOCKET;
  SOCKADDR_IN marker_addr{};
};

// FD_READ comes to the window's thread again and again while data remains
// (the procedure reads 1000 of 5000 bytes each time); FD_CLOSE comes once,
// after the last byte was read.
TEST_F(AsyncSelect, ReadAndCloseArriveInTheWindowThreadUntilDataIsRead) {
  SOCKET c = INVALID_SOCKET, s = INVALID_SOCKET;
  pair(&c, &s);
  g_on_read = [](SOCKET sock) {
    char buf[1000];
    int n = recv(sock, buf, sizeof(buf), 0);
    return n > 0 ? n : 0;
  };
  ASSERT_EQ(0, WSAAsyncSelect(s, hwnd, kSockMsg, FD_READ | FD_CLOSE));
  std::string data(5000, 'd');
  ASSERT_EQ(5000, send(c, data.data(), 5000, 0));
  ASSERT_EQ(0, closesocket(c));
  forget(c);
  ASSERT_TRUE(wait_count(s, FD_CLOSE, 1));
  settle();
  std::lock_guard<std::mutex> lock(log.m);
  EXPECT_GE(log.count(s, FD_READ), 5);
  EXPECT_EQ(1, log.count(s, FD_CLOSE));
  for (auto &e : log.events) {
    if (e.s != s) continue;
    EXPECT_EQ(window_tid, e.tid);
    EXPECT_EQ(0, e.error);
    if (e.event == FD_CLOSE) {
      EXPECT_EQ(5000, e.total_read);
    }
  }
}

TEST_F(AsyncSelect, ReadIsPostedOnceUntilAReceiveEnablesItAgain) {
  SOCKADDR_IN addr;
  SOCKET rx = bound(SOCK_DGRAM, &addr);
  SOCKET tx = make(SOCK_DGRAM);
  ASSERT_EQ(0, WSAAsyncSelect(rx, hwnd, kSockMsg, FD_READ));
  ASSERT_EQ(3, sendto(tx, "one", 3, 0, (SOCKADDR *)&addr, sizeof(addr)));
  ASSERT_EQ(3, sendto(tx, "two", 3, 0, (SOCKADDR *)&addr, sizeof(addr)));
  ASSERT_TRUE(wait_count(rx, FD_READ, 1));
  settle();
  EXPECT_EQ(1, count(rx, FD_READ)); // nobody received: no second message

  char buf[8];
  ASSERT_EQ(3, recvfrom(rx, buf, sizeof(buf), 0, nullptr, nullptr));
  ASSERT_TRUE(wait_count(rx, FD_READ, 2)); // data remains: posted again
  ASSERT_EQ(3, recvfrom(rx, buf, sizeof(buf), 0, nullptr, nullptr));
  settle();
  EXPECT_EQ(2, count(rx, FD_READ)); // nothing left: no message
  ASSERT_EQ(5, sendto(tx, "three", 5, 0, (SOCKADDR *)&addr, sizeof(addr)));
  ASSERT_TRUE(wait_count(rx, FD_READ, 3));
}

TEST_F(AsyncSelect, ConnectCompletionAndRefusalArriveWithTheirErrors) {
  SOCKADDR_IN addr;
  SOCKET l = bound(SOCK_STREAM, &addr);
  ASSERT_EQ(0, listen(l, 5));
  SOCKET c = make(SOCK_STREAM);
  ASSERT_EQ(0, WSAAsyncSelect(c, hwnd, kSockMsg, FD_CONNECT | FD_WRITE));
  int r = connect(c, (SOCKADDR *)&addr, sizeof(addr));
  ASSERT_EQ(SOCKET_ERROR, r);
  EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
  ASSERT_TRUE(wait_count(c, FD_WRITE, 1));
  {
    std::lock_guard<std::mutex> lock(log.m);
    ASSERT_EQ(1, log.count(c, FD_CONNECT));
    for (auto &e : log.events) {
      if (e.s == c) {
        EXPECT_EQ(0, e.error);
        EXPECT_EQ(window_tid, e.tid);
      }
    }
  }

  SOCKADDR_IN gone = addr;
  ASSERT_EQ(0, closesocket(l)); // nobody listens there any more
  forget(l);
  SOCKET d = make(SOCK_STREAM);
  ASSERT_EQ(0, WSAAsyncSelect(d, hwnd, kSockMsg, FD_CONNECT));
  EXPECT_EQ(SOCKET_ERROR, connect(d, (SOCKADDR *)&gone, sizeof(gone)));
  ASSERT_TRUE(wait_count(d, FD_CONNECT, 1));
  std::lock_guard<std::mutex> lock(log.m);
  for (auto &e : log.events)
    if (e.s == d) {
      EXPECT_EQ(WSAECONNREFUSED, e.error);
    }
}

TEST_F(AsyncSelect, AcceptIsPostedAndAcceptedSocketsInheritTheEvents) {
  SOCKADDR_IN addr;
  SOCKET l = bound(SOCK_STREAM, &addr);
  ASSERT_EQ(0, listen(l, 5));
  ASSERT_EQ(0, WSAAsyncSelect(l, hwnd, kSockMsg, FD_ACCEPT | FD_READ | FD_CLOSE));
  SOCKET c = make(SOCK_STREAM);
  ASSERT_EQ(0, connect(c, (SOCKADDR *)&addr, sizeof(addr)));
  ASSERT_TRUE(wait_count(l, FD_ACCEPT, 1));
  SOCKET s = accept(l, nullptr, nullptr);
  ASSERT_NE(INVALID_SOCKET, s);
  opened.push_back(s);
  ASSERT_EQ(2, send(c, "hi", 2, 0));
  ASSERT_TRUE(wait_count(s, FD_READ, 1));
  char buf[4];
  EXPECT_EQ(2, recv(s, buf, sizeof(buf), 0));
  EXPECT_EQ(SOCKET_ERROR, recv(s, buf, sizeof(buf), 0)); // non-blocking like its listener
  EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
}

TEST_F(AsyncSelect, CancelledOrClosedSocketsPostNothing) {
  settle(); // its socket is made before b's number is free for reuse
  SOCKADDR_IN a_addr, b_addr;
  SOCKET a = bound(SOCK_DGRAM, &a_addr);
  SOCKET b = bound(SOCK_DGRAM, &b_addr);
  SOCKET tx = make(SOCK_DGRAM);
  ASSERT_EQ(0, WSAAsyncSelect(a, hwnd, kSockMsg, FD_READ));
  ASSERT_EQ(0, WSAAsyncSelect(b, hwnd, kSockMsg, FD_READ));
  u_long off = 0;
  EXPECT_EQ(SOCKET_ERROR, ioctlsocket(a, FIONBIO, &off)); // selected sockets stay non-blocking
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  ASSERT_EQ(0, WSAAsyncSelect(a, hwnd, 0, 0));
  EXPECT_EQ(0, ioctlsocket(a, FIONBIO, &off));
  ASSERT_EQ(0, closesocket(b));
  forget(b);
  ASSERT_EQ(1, sendto(tx, "x", 1, 0, (SOCKADDR *)&a_addr, sizeof(a_addr)));
  sendto(tx, "x", 1, 0, (SOCKADDR *)&b_addr, sizeof(b_addr));
  settle();
  EXPECT_EQ(0, count(a, FD_READ));
  EXPECT_EQ(0, count(b, FD_READ));
}

TEST_F(AsyncSelect, BadWindowIsRefused) {
  SOCKADDR_IN addr;
  SOCKET s = bound(SOCK_DGRAM, &addr);
  EXPECT_EQ(SOCKET_ERROR, WSAAsyncSelect(s, (HWND)0x4321, kSockMsg, FD_READ));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, WSAAsyncSelect(s, nullptr, kSockMsg, FD_READ));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
}

// The event-object form: the poller sets the event instead of posting, with
// the same rule (once, then again after a receive while data remains); the
// window form and the event form replace each other.
TEST_F(AsyncSelect, EventSelectSetsTheEventOnceUntilAReceiveEnablesItAgain) {
  SOCKADDR_IN addr;
  SOCKET rx = bound(SOCK_DGRAM, &addr);
  SOCKET tx = make(SOCK_DGRAM);
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, ev);
  EXPECT_EQ(SOCKET_ERROR, WSAEventSelect(rx, nullptr, FD_READ));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  ASSERT_EQ(0, WSAEventSelect(rx, ev, FD_READ));
  char buf[8];
  EXPECT_EQ(SOCKET_ERROR, recvfrom(rx, buf, sizeof(buf), 0, nullptr, nullptr)); // now non-blocking
  EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(ev, 0));

  ASSERT_EQ(3, sendto(tx, "one", 3, 0, (SOCKADDR *)&addr, sizeof(addr)));
  ASSERT_EQ(3, sendto(tx, "two", 3, 0, (SOCKADDR *)&addr, sizeof(addr)));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ev, 10000));
  ResetEvent(ev);
  settle();
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(ev, 0)); // nobody received: not set again
  ASSERT_EQ(3, recvfrom(rx, buf, sizeof(buf), 0, nullptr, nullptr));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ev, 10000)); // data remains: set again
  ResetEvent(ev);
  ASSERT_EQ(3, recvfrom(rx, buf, sizeof(buf), 0, nullptr, nullptr));
  settle();
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(ev, 0)); // nothing left
  EXPECT_EQ(0, count(rx, FD_READ));                    // and no message ever

  // A window selection replaces the event one.
  ASSERT_EQ(0, WSAAsyncSelect(rx, hwnd, kSockMsg, FD_READ));
  ASSERT_EQ(5, sendto(tx, "three", 5, 0, (SOCKADDR *)&addr, sizeof(addr)));
  ASSERT_TRUE(wait_count(rx, FD_READ, 1));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(ev, 0));
  ASSERT_EQ(5, recvfrom(rx, buf, sizeof(buf), 0, nullptr, nullptr));

  // Cancelled: nothing is set.
  ASSERT_EQ(0, WSAEventSelect(rx, ev, FD_READ));
  ASSERT_EQ(0, WSAEventSelect(rx, nullptr, 0));
  ASSERT_EQ(4, sendto(tx, "four", 4, 0, (SOCKADDR *)&addr, sizeof(addr)));
  settle();
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(ev, 0));
  CloseHandle(ev);
}

// The poll reports a connection readable, and before the poller looks at it
// the bytes are gone: read by another thread of the process, here in the
// poller's gap itself. Nothing was closed: no FD_CLOSE, and bytes sent
// later still come as FD_READ, until the peer really closes.
TEST_F(AsyncSelect, BytesTakenBetweenThePollAndTheLookAreNoClose) {
  SOCKET c = INVALID_SOCKET, s = INVALID_SOCKET;
  pair(&c, &s);
  struct Taker {
    SOCKET s;
    Steps steps;
  } taker{s, {}};
  plat_OnPollerLook(
      [](UINT_PTR sock, void *context) {
        auto *t = static_cast<Taker *>(context);
        char b[16];
        if (sock == t->s && recv(t->s, b, sizeof(b), 0) > 0) t->steps.pass("taken");
      },
      &taker);
  ASSERT_EQ(0, WSAAsyncSelect(s, hwnd, kSockMsg, FD_READ | FD_CLOSE));
  ASSERT_EQ(1, send(c, "x", 1, 0));
  ASSERT_TRUE(taker.steps.wait("taken"));
  plat_OnPollerLook(nullptr);
  settle();
  EXPECT_EQ(0, count(s, FD_CLOSE));
  EXPECT_EQ(0, count(s, FD_READ));

  ASSERT_EQ(1, send(c, "y", 1, 0));
  EXPECT_TRUE(wait_count(s, FD_READ, 1));
  char b[4];
  EXPECT_EQ(1, recv(s, b, sizeof(b), 0));
  ASSERT_EQ(0, closesocket(c));
  forget(c);
  ASSERT_TRUE(wait_count(s, FD_CLOSE, 1));
  std::lock_guard<std::mutex> lock(log.m);
  for (auto &e : log.events)
    if (e.s == s && e.event == FD_CLOSE) {
      EXPECT_EQ(0, e.error);
    }
}

// The window procedure reads on FD_READ until nothing is left, and the next
// bytes come while it still reads: the poll sees them, the procedure takes
// them before the poller looks. That is a live connection, not a close.
TEST_F(AsyncSelect, DataReadBeforeThePollerLooksIsNoClose) {
  SOCKET c = INVALID_SOCKET, s = INVALID_SOCKET;
  pair(&c, &s);
  static Steps steps; // reached from the hook and the window procedure
  steps.passed.clear();
  static SOCKET watched;
  watched = s;
  plat_OnPollerLook([](UINT_PTR sock, void *) {
    if (sock != watched || !steps.has("first read")) return;
    steps.pass("poll saw the second");
    steps.wait("second read");
  });
  g_on_read = [](SOCKET sock) {
    char b[16];
    int total = 0;
    int n = recv(sock, b, sizeof(b), 0);
    if (n <= 0 || steps.has("first read")) return n > 0 ? n : 0;
    total += n;
    steps.pass("first read");
    if (steps.wait("poll saw the second")) {
      n = recv(sock, b, sizeof(b), 0);
      if (n > 0) total += n;
    }
    steps.pass("second read");
    return total;
  };
  ASSERT_EQ(0, WSAAsyncSelect(s, hwnd, kSockMsg, FD_READ | FD_CLOSE));
  ASSERT_EQ(1, send(c, "1", 1, 0));
  ASSERT_TRUE(steps.wait("first read"));
  ASSERT_EQ(1, send(c, "2", 1, 0));
  ASSERT_TRUE(steps.wait("second read"));
  plat_OnPollerLook(nullptr);
  settle();
  {
    std::lock_guard<std::mutex> lock(log.m);
    EXPECT_EQ(0, log.count(s, FD_CLOSE));
    ASSERT_EQ(1, log.count(s, FD_READ));
    for (auto &e : log.events)
      if (e.s == s) {
        EXPECT_EQ(2, e.total_read); // the procedure took both bytes
      }
  }
  ASSERT_EQ(0, closesocket(c));
  forget(c);
  ASSERT_TRUE(wait_count(s, FD_CLOSE, 1));
}

} // namespace
