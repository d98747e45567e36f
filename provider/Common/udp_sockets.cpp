// UDP sockets of the provider. A socket whose set-up fails part-way is closed
// again, never returned.
#include "vtsp_socket.h"

// Takes the Winsock error before closesocket can overwrite it, then puts it back so that a caller
// may still ask WSAGetLastError. INVALID_SOCKET means there is nothing to close. The result is
// always VTSP_NG, so callers return it directly.
static int sock_fail(SOCKET s, VTSP_ERRCODE c, VTSP_ERRCODE *code, DWORD *detail) {
  DWORD err = (DWORD)WSAGetLastError();
  if (s != INVALID_SOCKET) closesocket(s);
  *code = c;
  *detail = err;
  WSASetLastError((int)err);
  return VTSP_NG;
}

// The first IPv4 address of a host name or dotted address.
static int resolve_first(const char *host, struct in_addr *out, VTSP_ERRCODE *code, DWORD *detail) {
  struct hostent *he = host ? gethostbyname(host) : NULL;
  if (he == NULL || he->h_addr_list == NULL || he->h_addr_list[0] == NULL) {
    // A null host never reaches gethostbyname, so no error has been set for it; without this,
    // sock_fail would report a stale code from some earlier call.
    if (host == NULL) WSASetLastError(WSAEINVAL);
    return sock_fail(INVALID_SOCKET, VTSP_ERR_SYS_HOSTADDR, code, detail);
  }
  struct in_addr first;
  // The hostent belongs to Winsock and a later lookup on this thread may overwrite it, so the
  // address is copied out.
  memcpy(&first, he->h_addr_list[0], sizeof(first));
  out->s_addr = inet_addr(inet_ntoa(first));
  return VTSP_OK;
}

// The socket is neither bound nor connected here. *sock is written only on success.
int com_SetSendSock(const char *ip, WORD port, SOCKET *sock, VTSP_ERRCODE *code, DWORD *detail) {
  (void)ip;
  (void)port;
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return sock_fail(s, VTSP_ERR_SOCK_MAKE, code, detail);

  int rcvbuf = VTSP_LINKSOCK_RCVBUF;
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char *)&rcvbuf, sizeof(rcvbuf)) == SOCKET_ERROR)
    return sock_fail(s, VTSP_ERR_SOCK_OPTION, code, detail);

  // With no datagram waiting, a receive returns at once with WSAEWOULDBLOCK instead of blocking
  // the thread.
  u_long nonblocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonblocking) == SOCKET_ERROR)
    return sock_fail(s, VTSP_ERR_SOCK_CONNECT, code, detail);

  *sock = s;
  return VTSP_OK;
}

// port is output only: its incoming value is never read, and it is set together with *sock once
// every step has succeeded.
int com_SetDohoRcvSock(const char *host, WORD *port, SOCKET *sock, VTSP_ERRCODE *code, DWORD *detail) {
  struct in_addr local;
  if (resolve_first(host, &local, code, detail) != VTSP_OK) return VTSP_NG;

  SOCKADDR_IN addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  // Port 0 lets the system pick a free port at bind.
  addr.sin_port = 0;
  addr.sin_addr = local;

  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return sock_fail(s, VTSP_ERR_SOCK_MAKE, code, detail);
  if (bind(s, (const struct sockaddr *)&addr, sizeof(addr)) == SOCKET_ERROR)
    return sock_fail(s, VTSP_ERR_SOCK_BIND, code, detail);

  int rcvbuf = VTSP_REQSOCK_RCVBUF;
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char *)&rcvbuf, sizeof(rcvbuf)) == SOCKET_ERROR)
    return sock_fail(s, VTSP_ERR_SOCK_OPTION, code, detail);

  SOCKADDR_IN bound;
  int blen = sizeof(bound);
  memset(&bound, 0, sizeof(bound));
  // Only the bound socket knows the port picked. It comes in network order: port 50000 is the
  // bytes C3 50, which a little-endian machine would read as 20675 without ntohs.
  if (getsockname(s, (struct sockaddr *)&bound, &blen) == SOCKET_ERROR)
    return sock_fail(s, VTSP_ERR_SOCK_GETNAME, code, detail);

  *port = ntohs(bound.sin_port);
  *sock = s;
  return VTSP_OK;
}

// Does not connect the socket; the destination goes back in *addr for the caller to name when
// sending.
int com_SetDohoSendSock(const char *host, WORD port, SOCKET *sock, SOCKADDR_IN *addr, VTSP_ERRCODE *code,
                        DWORD *detail) {
  struct in_addr dest;
  if (resolve_first(host, &dest, code, detail) != VTSP_OK) return VTSP_NG;

  SOCKADDR_IN to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr = dest;

  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return sock_fail(s, VTSP_ERR_SOCK_MAKE, code, detail);
  // Winsock refuses a send to a broadcast address with WSAEACCES unless this option is set.
  BOOL broadcast = TRUE;
  if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, (const char *)&broadcast, sizeof(broadcast)) == SOCKET_ERROR)
    return sock_fail(s, VTSP_ERR_SOCK_OPTION, code, detail);

  *sock = s;
  *addr = to;
  return VTSP_OK;
}

int com_EndSock(SOCKET sock, VTSP_ERRCODE *code, DWORD *detail) {
  int rc = VTSP_OK;
  if (shutdown(sock, SD_BOTH) == SOCKET_ERROR) {
    *code = VTSP_ERR_SOCK_SHUTDOWN;
    *detail = (DWORD)WSAGetLastError();
    rc = VTSP_NG;
  }
  // Closed in any case: a socket that could not be shut down is of no further
  // use, and keeping it open would leak it.
  if (closesocket(sock) == SOCKET_ERROR) {
    // When both calls fail, the shutdown error is kept, as the earlier one.
    if (rc == VTSP_OK) {
      *code = VTSP_ERR_SOCK_CLOSE;
      *detail = (DWORD)WSAGetLastError();
    }
    rc = VTSP_NG;
  }
  return rc;
}
