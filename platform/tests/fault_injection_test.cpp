// Faults a test arms: the chosen call fails with Windows' result and error,
// only after the calls it lets pass and only as often as asked; the calls
// after it work again, and nothing is left behind by the failed call.
#include <winsock2.h>
#include <windows.h>

#include "plat/faults.h"
#include "plat/platform.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

DWORD WINAPI quick_thread(LPVOID) { return 7; }
DWORD WINAPI other_thread(LPVOID) { return 8; }

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA d;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &d));
    handles_ = plat_HandleCount();
    sockets_ = plat_SocketCount();
  }
  void TearDown() override {
    plat_ClearFaults();
    for (SOCKET s : opened_) closesocket(s);
    EXPECT_EQ(plat_SocketCount(), sockets_);
    EXPECT_EQ(plat_HandleCount(), handles_);
    WSACleanup();
  }
  SOCKET Udp() {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    if (s != INVALID_SOCKET) opened_.push_back(s);
    return s;
  }
  SOCKET BoundUdp(SOCKADDR_IN *addr) {
    SOCKET s = Udp();
    SOCKADDR_IN a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    EXPECT_EQ(0, bind(s, (SOCKADDR *)&a, sizeof(a)));
    int len = sizeof(a);
    EXPECT_EQ(0, getsockname(s, (SOCKADDR *)&a, &len));
    *addr = a;
    return s;
  }
  std::vector<SOCKET> opened_;
  DWORD handles_ = 0, sockets_ = 0;
};

// Starts a thread and waits for its end; true when it ran.
bool StartThread(LPTHREAD_START_ROUTINE routine) {
  HANDLE h = CreateThread(nullptr, 0, routine, nullptr, 0, nullptr);
  if (h == nullptr) return false;
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  CloseHandle(h);
  return true;
}

// One armed fault per call kind: the call fails once with the kind's usual
// error, and the same call works right after.
TEST_F(Faults, EachCallFailsOnceWithItsUsualErrorThenWorks) {
  SOCKADDR_IN to{};
  SOCKET rx = BoundUdp(&to);
  SOCKET tx = Udp();
  struct Case {
    const char *name;
    PLAT_CALL call;
    DWORD error;
    std::function<bool()> works;  // the call; true when it succeeded
  };
  const Case cases[] = {
      {"CreateThread", PLAT_CALL_CREATETHREAD, ERROR_NOT_ENOUGH_MEMORY, [] { return StartThread(quick_thread); }},
      {"socket", PLAT_CALL_SOCKET, WSAENOBUFS,
       [&] {
         SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
         if (s == INVALID_SOCKET) return false;
         closesocket(s);
         return true;
       }},
      {"bind", PLAT_CALL_BIND, WSAEADDRINUSE,
       [&] {
         SOCKADDR_IN a{};
         a.sin_family = AF_INET;
         a.sin_addr.s_addr = inet_addr("127.0.0.1");
         return bind(Udp(), (SOCKADDR *)&a, sizeof(a)) == 0;
       }},
      {"connect", PLAT_CALL_CONNECT, WSAECONNREFUSED,
       [&] { return connect(Udp(), (const SOCKADDR *)&to, sizeof(to)) == 0; }},
      {"sendto", PLAT_CALL_SEND, WSAENOBUFS,
       [&] { return sendto(tx, "x", 1, 0, (const SOCKADDR *)&to, sizeof(to)) == 1; }},
      {"recvfrom", PLAT_CALL_RECV, WSAENETDOWN,
       [&] {
         char c = 0;
         return recvfrom(rx, &c, 1, 0, nullptr, nullptr) == 1 && c == 'x';
       }},
      {"select", PLAT_CALL_SELECT, WSAENETDOWN,
       [&] {
         sendto(tx, "x", 1, 0, (const SOCKADDR *)&to, sizeof(to));
         fd_set rd;
         FD_ZERO(&rd);
         FD_SET(rx, &rd);
         timeval tv = {5, 0};
         if (select(0, &rd, nullptr, nullptr, &tv) != 1) return false;
         char c = 0;
         return recvfrom(rx, &c, 1, 0, nullptr, nullptr) == 1;
       }},
      {"CreateFileMappingA", PLAT_CALL_CREATEFILEMAPPING, ERROR_NOT_ENOUGH_MEMORY,
       [] {
         HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
         if (m == nullptr) return false;
         CloseHandle(m);
         return true;
       }},
      {"MapViewOfFile", PLAT_CALL_MAPVIEWOFFILE, ERROR_NOT_ENOUGH_MEMORY,
       [] {
         HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
         void *v = m != nullptr ? MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
         const DWORD error = GetLastError();
         if (v != nullptr) UnmapViewOfFile(v);
         if (m != nullptr) CloseHandle(m);
         SetLastError(error);
         return v != nullptr;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The send that the receive and select cases read.
    if (c.call == PLAT_CALL_RECV) {
      ASSERT_EQ(sendto(tx, "x", 1, 0, (const SOCKADDR *)&to, sizeof(to)), 1);
    }
    plat_FailCalls(c.call);
    SetLastError(0);
    WSASetLastError(0);
    EXPECT_FALSE(c.works());
    const bool socketcall = c.call != PLAT_CALL_CREATETHREAD && c.call != PLAT_CALL_CREATEFILEMAPPING &&
                            c.call != PLAT_CALL_MAPVIEWOFFILE;
    EXPECT_EQ(socketcall ? (DWORD)WSAGetLastError() : GetLastError(), c.error);
    EXPECT_EQ(plat_CallsFailed(c.call), 1u);
    // The failed receive took nothing: the datagram is still there.
    EXPECT_TRUE(c.works());
    EXPECT_EQ(plat_CallsFailed(c.call), 1u);
  }
}

// The calls let pass come first; then as many fail as asked; the error may
// be chosen; the counts go back to 0 when the faults are cleared.
TEST_F(Faults, SkipCountAndErrorAreKept) {
  plat_FailCalls(PLAT_CALL_CREATETHREAD, 2, 1, 0, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(StartThread(quick_thread));
  for (int i = 0; i < 2; i++) {
    SetLastError(0);
    EXPECT_FALSE(StartThread(quick_thread)) << i;
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  }
  EXPECT_TRUE(StartThread(quick_thread));
  EXPECT_EQ(plat_CallsFailed(PLAT_CALL_CREATETHREAD), 2u);
  plat_FailCalls(PLAT_CALL_CREATETHREAD, 5);
  plat_ClearFaults();
  EXPECT_EQ(plat_CallsFailed(PLAT_CALL_CREATETHREAD), 0u);
  EXPECT_TRUE(StartThread(quick_thread));
}

// A fault for one start routine or one socket leaves the others alone, and
// is not used up by them.
TEST_F(Faults, AMatchNarrowsTheFaultToItsRoutineOrSocket) {
  plat_FailCalls(PLAT_CALL_CREATETHREAD, 1, 0, plat_Routine(other_thread));
  EXPECT_TRUE(StartThread(quick_thread));
  EXPECT_FALSE(StartThread(other_thread));
  EXPECT_TRUE(StartThread(other_thread));

  SOCKADDR_IN a{}, b{};
  SOCKET ra = BoundUdp(&a);
  SOCKET rb = BoundUdp(&b);
  SOCKET tx = Udp();
  plat_FailCalls(PLAT_CALL_SEND, 1, 0, (UINT_PTR)tx);
  plat_FailCalls(PLAT_CALL_RECV, 1, 0, (UINT_PTR)rb);
  EXPECT_EQ(sendto(ra, "a", 1, 0, (const SOCKADDR *)&b, sizeof(b)), 1) << "another socket's send failed";
  EXPECT_EQ(sendto(tx, "b", 1, 0, (const SOCKADDR *)&a, sizeof(a)), SOCKET_ERROR);
  EXPECT_EQ(sendto(tx, "b", 1, 0, (const SOCKADDR *)&a, sizeof(a)), 1);
  char c = 0;
  EXPECT_EQ(recvfrom(ra, &c, 1, 0, nullptr, nullptr), 1) << "another socket's receive failed";
  EXPECT_EQ(recvfrom(rb, &c, 1, 0, nullptr, nullptr), SOCKET_ERROR);
  EXPECT_EQ(recvfrom(rb, &c, 1, 0, nullptr, nullptr), 1);
  EXPECT_EQ(c, 'a');
  EXPECT_EQ(plat_CallsFailed(PLAT_CALL_SEND), 1u);
  EXPECT_EQ(plat_CallsFailed(PLAT_CALL_RECV), 1u);
}

}  // namespace
