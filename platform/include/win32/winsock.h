// Windows Sockets 1.1/2 as the system's code uses them, over the POSIX
// sockets of Linux.
//
// How the names fit together with the C library. The system's code calls
// socket(...), send(...), select(...) unqualified, while glibc declares
// functions of the same names. So:
//  1. The POSIX headers are included first, and their structures are reused:
//     struct sockaddr, sockaddr_in (16 bytes, as on Windows), in_addr (use
//     s_addr; there is no S_un), hostent, timeval and linger.
//  2. Functions whose parameter lists differ from POSIX's are C++ overloads
//     taking a SOCKET (UINT_PTR) and char buffers, as Windows declares them:
//     bind, connect, listen, accept, send, recv, sendto, recvfrom,
//     setsockopt, getsockopt, getsockname, getpeername, shutdown (send,
//     recv, sendto and recvfrom are inline templates over their length, so
//     that sizeof(buf) does not make the call ambiguous; they forward to
//     wsk_send ...). With a SOCKET argument overload resolution picks ours;
//     a void or unsigned char buffer, or a socklen_t length, picks a deleted
//     overload or is ambiguous, and fails to compile as it would on Windows
//     instead of reaching the C library. Keep sockets in SOCKET variables:
//     an int socket may still pick the C library's function.
//  3. Names whose parameter lists equal POSIX's are renamed with macros to
//     wsk_* functions: socket(a,b,c), select(...), gethostbyname(n); fd_set
//     is renamed to the Windows layout (fd_count, fd_array) and FD_SET,
//     FD_CLR, FD_ISSET, FD_ZERO, FD_SETSIZE (64) are redefined. FIONBIO and
//     FIONREAD carry the Windows values.
//  4. The implementation's translation units include this header, #undef the
//     renaming macros and call the C library as ::name with its own argument
//     types (an int descriptor, void buffers, size_t and socklen_t), so the
//     C function is the exact match and nothing recurses.
//  Option names (SOL_SOCKET, SO_RCVBUF, IPPROTO_TCP, TCP_NODELAY ...) and
//  MSG_* flags keep the C library's values; only their meaning is Windows'.
//
// Results and errors are Windows': SOCKET_ERROR / INVALID_SOCKET with the
// WSAE* number in the thread's last-error slot (WSAGetLastError). Every call
// but WSAStartup fails with WSANOTINITIALISED before WSAStartup.
#pragma once

// clang-format off
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/select.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <netdb.h>
// clang-format on

#include "errors.h"
#include "types.h"

#include <type_traits>

typedef UINT_PTR SOCKET;
#define INVALID_SOCKET ((SOCKET)(~0))
#define SOCKET_ERROR (-1)

typedef struct sockaddr SOCKADDR, *PSOCKADDR, *LPSOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN, *PSOCKADDR_IN, *LPSOCKADDR_IN;
typedef struct in_addr IN_ADDR, *PIN_ADDR, *LPIN_ADDR;
typedef struct hostent HOSTENT, *PHOSTENT, *LPHOSTENT;
typedef struct timeval TIMEVAL, *PTIMEVAL, *LPTIMEVAL;
typedef struct linger LINGER, *PLINGER, *LPLINGER;
static_assert(sizeof(SOCKADDR_IN) == 16 && sizeof(SOCKADDR) == 16 && sizeof(IN_ADDR) == 4);

// Error numbers of this family that errors.h does not carry.
#ifndef WSAETOOMANYREFS
#define WSAETOOMANYREFS 10059
#endif
#ifndef WSAEHOSTDOWN
#define WSAEHOSTDOWN 10064
#endif
#ifndef WSAEDISCON
#define WSAEDISCON 10101
#endif
#ifndef WSATRY_AGAIN
#define WSATRY_AGAIN 11002
#endif
#ifndef WSANO_RECOVERY
#define WSANO_RECOVERY 11003
#endif
#ifndef WSANO_DATA
#define WSANO_DATA 11004
#endif

// ------------------------------------------------------------ start-up

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char *lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;
static_assert(sizeof(WSADATA) == 408);

// Versions 1.0 to 2.2; a higher request is answered with 2.2, a request
// below 1.0 fails with WSAVERNOTSUPPORTED. Returns the error number itself.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
// The last WSACleanup closes every socket still open, as on Windows.
int WSACleanup();

// ------------------------------------------------------------- sockets

SOCKET wsk_socket(int af, int type, int protocol);
#define socket(af, type, protocol) wsk_socket(af, type, protocol)

int bind(SOCKET s, const struct sockaddr *name, int namelen);
int connect(SOCKET s, const struct sockaddr *name, int namelen);
int listen(SOCKET s, int backlog);
// An accepted socket takes the listening socket's non-blocking mode and
// WSAAsyncSelect events, as on Windows.
SOCKET accept(SOCKET s, struct sockaddr *addr, int *addrlen);
// Sends never raise SIGPIPE; a send to a closed peer fails with
// WSAECONNRESET, after own shutdown with WSAESHUTDOWN.
int wsk_send(SOCKET s, const char *buf, int len, int flags);
int wsk_sendto(SOCKET s, const char *buf, int len, int flags, const struct sockaddr *to, int tolen);
// A datagram longer than len fails with WSAEMSGSIZE after filling buf with
// its first len bytes; the datagram is gone (unless MSG_PEEK).
int wsk_recv(SOCKET s, char *buf, int len, int flags);
int wsk_recvfrom(SOCKET s, char *buf, int len, int flags, struct sockaddr *from, int *fromlen);
// The lengths are templates so that sizeof(buf) (a size_t) still prefers
// these over the C library's functions.
template <class L>
  requires std::is_integral_v<L>
inline int send(SOCKET s, const char *buf, L len, int flags) {
  return wsk_send(s, buf, static_cast<int>(len), flags);
}
template <class L>
  requires std::is_integral_v<L>
inline int sendto(SOCKET s, const char *buf, L len, int flags, const struct sockaddr *to, int tolen) {
  return wsk_sendto(s, buf, static_cast<int>(len), flags, to, tolen);
}
template <class L>
  requires std::is_integral_v<L>
inline int recv(SOCKET s, char *buf, L len, int flags) {
  return wsk_recv(s, buf, static_cast<int>(len), flags);
}
template <class L>
  requires std::is_integral_v<L>
inline int recvfrom(SOCKET s, char *buf, L len, int flags, struct sockaddr *from, int *fromlen) {
  return wsk_recvfrom(s, buf, static_cast<int>(len), flags, from, fromlen);
}
// SO_RCVBUF and SO_SNDBUF are honoured at the size asked (forced beyond the
// system's limit when the process may), and read back as set. Linux counts
// its bookkeeping per datagram in that size (it doubles the value to make
// room): 1,790,208 bytes hold about 1,550 datagrams of 1,036 bytes where
// Windows holds 1,728; small datagrams fit fewer still.
int setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen);
int getsockname(SOCKET s, struct sockaddr *name, int *namelen);
int getpeername(SOCKET s, struct sockaddr *name, int *namelen);
#define SD_RECEIVE 0x00
#define SD_SEND 0x01
#define SD_BOTH 0x02
// A datagram socket may be shut down without a peer, as on Windows.
int shutdown(SOCKET s, int how);
// Also wakes a call blocked on the socket in another thread (it fails with
// WSAEINTR) and cancels the socket's WSAAsyncSelect.
int closesocket(SOCKET s);

// Guards: a call that would not compile on Windows (a void or unsigned char
// buffer, a socklen_t length) must not quietly reach the C library's
// function of the same name.
int send(SOCKET, const void *, int, int) = delete;
int sendto(SOCKET, const void *, int, int, const struct sockaddr *, int) = delete;
int recv(SOCKET, void *, int, int) = delete;
int recvfrom(SOCKET, void *, int, int, struct sockaddr *, int *) = delete;
int setsockopt(SOCKET, int, int, const void *, int) = delete;
int getsockopt(SOCKET, int, int, void *, int *) = delete;
template <class T>
  requires std::is_same_v<T, socklen_t>
SOCKET accept(SOCKET, struct sockaddr *, T *) = delete;
template <class T>
  requires std::is_same_v<T, socklen_t>
int getsockname(SOCKET, struct sockaddr *, T *) = delete;
template <class T>
  requires std::is_same_v<T, socklen_t>
int getpeername(SOCKET, struct sockaddr *, T *) = delete;
template <class L, class T>
  requires std::is_same_v<T, socklen_t>
int recvfrom(SOCKET, char *, L, int, struct sockaddr *, T *) = delete;
template <class T>
  requires std::is_same_v<T, socklen_t>
int getsockopt(SOCKET, int, int, char *, T *) = delete;

// ------------------------------------------------------------ ioctls

#undef FIONBIO
#undef FIONREAD
#undef FIOASYNC
#define FIONREAD ((LONG)0x4004667F)
#define FIONBIO ((LONG)0x8004667E)
#define FIOASYNC ((LONG)0x8004667D)
// FIONBIO: *argp != 0 makes the socket non-blocking (refused with WSAEINVAL
// while WSAAsyncSelect events are set); FIONREAD: bytes waiting (a stream)
// or the size of the next datagram. Both 32-bit and long arguments work.
int ioctlsocket(SOCKET s, LONG cmd, ULONG *argp);
int ioctlsocket(SOCKET s, LONG cmd, unsigned long *argp);

// ------------------------------------------------------------- select

#undef FD_SETSIZE
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#undef FD_ZERO
#define FD_SETSIZE 64
typedef struct WSK_FD_SET {
  u_int fd_count;
  SOCKET fd_array[FD_SETSIZE];
} WSK_FD_SET;
#define fd_set WSK_FD_SET
typedef WSK_FD_SET *PFD_SET, *LPFD_SET;

inline void wsk_fd_set(SOCKET s, WSK_FD_SET *set) {
  for (u_int i = 0; i < set->fd_count; ++i)
    if (set->fd_array[i] == s) return;
  if (set->fd_count < FD_SETSIZE) set->fd_array[set->fd_count++] = s;
}
inline void wsk_fd_clr(SOCKET s, WSK_FD_SET *set) {
  for (u_int i = 0; i < set->fd_count; ++i) {
    if (set->fd_array[i] == s) {
      for (u_int j = i + 1; j < set->fd_count; ++j) set->fd_array[j - 1] = set->fd_array[j];
      --set->fd_count;
      return;
    }
  }
}
int __WSAFDIsSet(SOCKET s, WSK_FD_SET *set);
#define FD_SET(fd, set) wsk_fd_set((SOCKET)(fd), (set))
#define FD_CLR(fd, set) wsk_fd_clr((SOCKET)(fd), (set))
#define FD_ISSET(fd, set) __WSAFDIsSet((SOCKET)(fd), (set))
#define FD_ZERO(set) (((WSK_FD_SET *)(set))->fd_count = 0)

// nfds is ignored. Null sets are allowed, but not all three (WSAEINVAL). A
// null timeout blocks; {0, 50} waits 50 microseconds. Read-ready: data, a
// pending connection, or a closed/reset peer; write-ready: connected and
// room to send; except: a failed non-blocking connect.
int wsk_select(int nfds, WSK_FD_SET *readfds, WSK_FD_SET *writefds, WSK_FD_SET *exceptfds,
               const struct timeval *timeout);
#define select(nfds, readfds, writefds, exceptfds, timeout) wsk_select(nfds, readfds, writefds, exceptfds, timeout)

// ------------------------------------------------------------ names

// Dotted IPv4 text, "localhost" and the names of /etc/hosts resolve; there
// is no DNS (the system talks over the loopback only). An unknown name
// fails with WSAHOST_NOT_FOUND. The result lives in the calling thread.
struct hostent *wsk_gethostbyname(const char *name);
#define gethostbyname(name) wsk_gethostbyname(name)
// inet_addr, inet_ntoa, htons, ntohs, htonl and ntohl are the C library's:
// they behave as Windows' do (inet_ntoa's buffer is per thread).

// ------------------------------------------------------- async select

#define FD_READ 0x01
#define FD_WRITE 0x02
#define FD_OOB 0x04
#define FD_ACCEPT 0x08
#define FD_CONNECT 0x10
#define FD_CLOSE 0x20
#define FD_ALL_EVENTS (FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE)

#define WSAMAKEASYNCREPLY(buflen, error) MAKELONG(buflen, error)
#define WSAMAKESELECTREPLY(event, error) MAKELONG(event, error)
#define WSAGETASYNCBUFLEN(lParam) LOWORD(lParam)
#define WSAGETASYNCERROR(lParam) HIWORD(lParam)
#define WSAGETSELECTEVENT(lParam) LOWORD(lParam)
#define WSAGETSELECTERROR(lParam) HIWORD(lParam)

// Makes the socket non-blocking and posts wMsg (wParam = socket, lParam =
// WSAMAKESELECTREPLY(event, error)) to hWnd's thread as the events happen;
// one poller thread serves the process. FD_READ / FD_ACCEPT / FD_WRITE are
// posted once and enabled again by recv/recvfrom, accept, and a send that
// failed with WSAEWOULDBLOCK; FD_READ comes again while data remains.
// FD_CLOSE comes once, after the peer closed and its data was read (error 0,
// or WSAECONNRESET). FD_CONNECT comes when a connect completes (with its
// error on failure). lEvent 0 cancels; closesocket cancels too.
int WSAAsyncSelect(SOCKET s, HWND hWnd, unsigned int wMsg, LONG lEvent);

// The same events, signalled on an event object instead of posted: the
// poller sets hEventObject when one happens, with the same re-enabling
// rules; the caller resets it. Replaces a WSAAsyncSelect of the socket and
// the other way round; lNetworkEvents 0 cancels; closesocket cancels too.
int WSAEventSelect(SOCKET s, HANDLE hEventObject, LONG lNetworkEvents);
