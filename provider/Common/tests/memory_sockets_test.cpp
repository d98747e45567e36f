// Memory regions and the provider's UDP sockets.
#include "common1_fixture.h"

#include "vtsp_socket.h"

#include <sys/mman.h>
#include <unistd.h>

#include <vector>

using namespace c1test;

namespace {

// Groups the region tests on top of CommonTest without adding state. Several of them read
// plat_HandleCount() before the first call and compare it afterwards, which shows that the
// region's handle was really closed.
class Regions : public CommonTest {};

TEST_F(Regions, NewRegionIsZeroOverItsWholeSizeAndFreesCompletely) {
  DWORD start = plat_HandleCount();
  // The sizes sit around a 4096-byte page: one byte, one below a page, exactly a page, and 70000,
  // which is 17 pages and 368 bytes. A region rounded down to whole pages would fail at the
  // memset.
  for (DWORD size : {1u, 4095u, 4096u, 70000u}) {
    LPVOID addr = NULL;
    HANDLE hnd = NULL;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_GetShereMem("vtsp_test", size, &addr, &hnd, &c, &d), 0);
    ASSERT_NE(addr, nullptr);
    ASSERT_NE(hnd, nullptr);
    const BYTE *p = (const BYTE *)addr;
    DWORD nonzero = 0;
    for (DWORD i = 0; i < size; i++) nonzero += p[i] != 0;
    EXPECT_EQ(nonzero, 0u) << size;
    memset(addr, 0xAB, size);  // the whole size is writable
    EXPECT_EQ(com_DelShereMem_AdrHnd(addr, hnd, &c, &d), 0);
    // The count is checked inside the loop, so a leak is tied to the size that caused it.
    EXPECT_EQ(plat_HandleCount(), start);
  }
}

// A region is zero without being filled: a large one takes no memory until
// its pages are used, and then only those pages.
TEST_F(Regions, ALargeRegionTakesMemoryOnlyWhereUsed) {
  // 64 MiB, which is 16384 pages of 4096 bytes. It is a multiple of the page size, so the division
  // below gives exactly one entry for each page.
  const DWORD size = 64u << 20;
  LPVOID addr = NULL;
  HANDLE hnd = NULL;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_GetShereMem("vtsp_m_base", size, &addr, &hnd, &c, &d), 0);
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> resident(size / page);
  // mincore fills one byte per page, and its lowest bit says whether the page is in memory. The
  // count therefore covers the whole region without touching it.
  auto count = [&] {
    EXPECT_EQ(mincore(addr, size, resident.data()), 0);
    size_t n = 0;
    for (unsigned char r : resident) n += r & 1;
    return n;
  };
  // This has to come before any access, since touching a page could bring it in.
  EXPECT_EQ(count(), 0u);
  BYTE *p = (BYTE *)addr;
  p[0] = 1;
  // size / 2 is the first byte of a page, so the three writes fall in three different pages:
  // first, middle and last.
  p[size / 2] = 2;
  p[size - 1] = 3;
  EXPECT_EQ(count(), 3u);
  // These reads come after the count on purpose: p[size / 2 - 1] lies in the page before the
  // middle one, which nothing has touched yet, and reading it could raise the count to four.
  EXPECT_EQ(p[1] | p[size / 2 - 1] | p[size - 2], 0);
  EXPECT_EQ(com_DelShereMem_AdrHnd(addr, hnd, &c, &d), 0);
}

TEST_F(Regions, FailedRegionLeavesBothMembersNone) {
  // Both members start as a non-null value, so the nullptr checks below hold only if the failing
  // call clears them itself.
  LPVOID addr = (LPVOID)1;
  HANDLE hnd = (HANDLE)1;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  DWORD start = plat_HandleCount();
  // A size of zero makes the call fail. The step goes into the code, and the detail is only
  // required to be something other than zero.
  EXPECT_EQ(com_GetShereMem("empty", 0, &addr, &hnd, &c, &d), -1);
  EXPECT_EQ(c, 0x0101u);
  EXPECT_NE(d, 0u);
  EXPECT_EQ(addr, nullptr);
  EXPECT_EQ(hnd, nullptr);
  EXPECT_EQ(plat_HandleCount(), start);
}

TEST_F(Regions, FreeingSkipsMissingMembers) {
  // Arbitrary start values make it visible that a successful call with nothing to free writes
  // neither output.
  VTSP_ERRCODE c = 0x1234;
  DWORD d = 99;
  EXPECT_EQ(com_DelShereMem_AdrHnd(NULL, NULL, &c, &d), 0);
  EXPECT_EQ(c, 0x1234u);  // untouched on success
  EXPECT_EQ(d, 99u);

  LPVOID addr = NULL;
  HANDLE hnd = NULL;
  DWORD start = plat_HandleCount();
  ASSERT_EQ(com_GetShereMem("r", 100, &addr, &hnd, &c, &d), 0);
  // An address without a handle: only the view goes.
  EXPECT_EQ(com_DelShereMem_AdrHnd(addr, NULL, &c, &d), 0);
  // The handle still counts after its view is gone, and the next call, with no address, releases
  // it. The two halves can thus be freed separately.
  EXPECT_EQ(plat_HandleCount(), start + 1);
  EXPECT_EQ(com_DelShereMem_AdrHnd(NULL, hnd, &c, &d), 0);
  EXPECT_EQ(plat_HandleCount(), start);

  ASSERT_EQ(com_GetShereMem("r", 100, &addr, &hnd, &c, &d), 0);
  EXPECT_EQ(com_FreeShereMem_Addr(addr, &c, &d), 0);
  EXPECT_EQ(plat_HandleCount(), start + 1);  // the handle is its owner's to close
  EXPECT_EQ(com_FreeShereMem_Addr(addr, &c, &d), -1);  // already unmapped
  EXPECT_EQ(c, 0x0104u);
  EXPECT_TRUE(CloseHandle(hnd));
}

class Sockets : public CommonTest {
protected:
  // The base class is set up first and torn down last, so Winsock is up for the whole test body
  // and CommonTest is still in place when WSACleanup runs.
  void SetUp() override {
    CommonTest::SetUp();
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &wsa), 0);
  }
  void TearDown() override {
    WSACleanup();
    CommonTest::TearDown();
  }
};

TEST_F(Sockets, SenderReachesTheRequestSocket) {
  DWORD start = plat_SocketCount();
  SOCKET rcv = INVALID_SOCKET, snd = INVALID_SOCKET;
  // Port 0 lets the system pick a free port, which the call writes back in host order. The
  // comparison with ntohs(bound.sin_port) depends on that.
  WORD port = 0;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_SetDohoRcvSock("127.0.0.1", &port, &rcv, &c, &d), 0);
  EXPECT_NE(port, 0);

  SOCKADDR_IN bound;
  int blen = sizeof(bound);
  ASSERT_EQ(getsockname(rcv, (struct sockaddr *)&bound, &blen), 0);
  EXPECT_EQ(bound.sin_addr.s_addr, inet_addr("127.0.0.1"));
  EXPECT_EQ(ntohs(bound.sin_port), port);
  int rcvbuf = 0;
  int olen = sizeof(rcvbuf);
  ASSERT_EQ(getsockopt(rcv, SOL_SOCKET, SO_RCVBUF, (char *)&rcvbuf, &olen), 0);
  // The kernel may grant more than was asked (Linux doubles the value for its own bookkeeping), so
  // the size is checked as a lower bound.
  EXPECT_GE(rcvbuf, VTSP_REQSOCK_RCVBUF);

  SOCKADDR_IN to;
  // Filling the address with 0xEE first proves that the call writes the whole structure, including
  // the eight bytes of sin_zero checked below.
  memset(&to, 0xEE, sizeof(to));
  ASSERT_EQ(com_SetDohoSendSock("127.0.0.1", port, &snd, &to, &c, &d), 0);
  EXPECT_EQ(to.sin_family, AF_INET);
  EXPECT_EQ(to.sin_port, htons(port));
  EXPECT_EQ(to.sin_addr.s_addr, inet_addr("127.0.0.1"));
  EXPECT_EQ(std::string((const char *)to.sin_zero, 8), std::string(8, '\0'));
  BOOL bc = FALSE;
  olen = sizeof(bc);
  ASSERT_EQ(getsockopt(snd, SOL_SOCKET, SO_BROADCAST, (char *)&bc, &olen), 0);
  EXPECT_TRUE(bc);

  char rec[VTSP_REQREC_SIZE];
  memset(rec, 0x5A, sizeof(rec));
  ASSERT_EQ(sendto(snd, rec, (int)sizeof(rec), 0, (const struct sockaddr *)&to, (int)sizeof(to)), (int)sizeof(rec));
  fd_set fds;
  FD_ZERO(&fds);
  FD_SET(rcv, &fds);
  timeval tv{10, 0};
  // Waiting at most ten seconds turns a lost datagram into a failure instead of a hang in
  // recvfrom. Winsock ignores the first argument of select, hence the 0.
  ASSERT_EQ(select(0, &fds, NULL, NULL, &tv), 1);
  char got[2048];
  ASSERT_EQ(recvfrom(rcv, got, (int)sizeof(got), 0, (struct sockaddr *)NULL, (int *)NULL), (int)sizeof(rec));
  EXPECT_EQ(memcmp(got, rec, sizeof(rec)), 0);

  EXPECT_EQ(com_EndSock(snd, &c, &d), 0);
  EXPECT_EQ(com_EndSock(rcv, &c, &d), 0);
  EXPECT_EQ(plat_SocketCount(), start);
}

TEST_F(Sockets, LinkSocketIsNonBlockingWithItsSmallBuffer) {
  DWORD start = plat_SocketCount();
  SOCKET s = INVALID_SOCKET;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_SetSendSock("127.0.0.1", 4000, &s, &c, &d), 0);
  int rcvbuf = 0;
  int olen = sizeof(rcvbuf);
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, (char *)&rcvbuf, &olen), 0);
  EXPECT_GE(rcvbuf, VTSP_LINKSOCK_RCVBUF);
  // The upper bound tells the link socket's buffer from that of the request socket, which a lower
  // bound alone would not.
  EXPECT_LT(rcvbuf, VTSP_REQSOCK_RCVBUF);
  // Not bound yet, and a receive does not wait.
  SOCKADDR_IN name;
  int nlen = sizeof(name);
  // The result of getsockname is not checked, because Winsock fails it for an unbound socket while
  // other systems report port 0. Clearing the name first makes the port read 0 either way.
  memset(&name, 0, sizeof(name));
  getsockname(s, (struct sockaddr *)&name, &nlen);
  EXPECT_EQ(name.sin_port, 0);
  // The first send binds it; a receive then does not wait.
  SOCKET peer = INVALID_SOCKET;
  WORD port = 0;
  ASSERT_EQ(com_SetDohoRcvSock("127.0.0.1", &port, &peer, &c, &d), 0);
  SOCKADDR_IN to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = inet_addr("127.0.0.1");
  // Winsock refuses a receive on a socket that was never bound with WSAEINVAL, so this send has to
  // come first for the error to be WSAEWOULDBLOCK. The peer sends nothing back, so there is
  // nothing to read.
  ASSERT_EQ(sendto(s, "x", 1, 0, (const struct sockaddr *)&to, (int)sizeof(to)), 1);
  char buf[16];
  EXPECT_EQ(recvfrom(s, buf, (int)sizeof(buf), 0, (struct sockaddr *)NULL, (int *)NULL), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_EQ(com_EndSock(peer, &c, &d), 0);
  EXPECT_EQ(com_EndSock(s, &c, &d), 0);
  EXPECT_EQ(plat_SocketCount(), start);
}

TEST_F(Sockets, UnresolvableHostLeavesNoSocket) {
  DWORD start = plat_SocketCount();
  SOCKET s = INVALID_SOCKET;
  WORD port = 0;
  SOCKADDR_IN to;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  // The .invalid domain is reserved and does not resolve, so the failure does not depend on the
  // network the test runs in. The resolver's error comes back as the detail.
  EXPECT_EQ(com_SetDohoRcvSock("no-such-host.invalid", &port, &s, &c, &d), -1);
  EXPECT_EQ(c, 0x100Eu);
  EXPECT_EQ(d, (DWORD)WSAHOST_NOT_FOUND);
  // Cleared so that the second call has to set the code itself.
  c = 0;
  EXPECT_EQ(com_SetDohoSendSock("no-such-host.invalid", 1, &s, &to, &c, &d), -1);
  EXPECT_EQ(c, 0x100Eu);
  EXPECT_EQ(s, INVALID_SOCKET);
  EXPECT_EQ(plat_SocketCount(), start);
}

TEST_F(Sockets, ClosingAClosedSocketFails) {
  SOCKET s = INVALID_SOCKET;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_SetSendSock("127.0.0.1", 1, &s, &c, &d), 0);
  ASSERT_EQ(com_EndSock(s, &c, &d), 0);
  // No socket is opened between the two calls, since a new one could take over the closed number
  // and the second close would then succeed.
  EXPECT_EQ(com_EndSock(s, &c, &d), -1);
  EXPECT_EQ(c, 0x020Eu);
  EXPECT_EQ(d, (DWORD)WSAENOTSOCK);
}

}  // namespace
