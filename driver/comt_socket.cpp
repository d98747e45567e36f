// Socket helpers of the link: closing, connecting to the PBX and sending a
// whole frame on a non-blocking connection.
#include "comt_ctlblk.h"

// A valid dotted IPv4 text has at most 15 characters; a longer one is left
// empty rather than cut into another address or copied past the field.
void comt_CopyPbxIp(char dst[16], const char src[24])
{
  size_t len = strnlen(src, 24);
  memset(dst, 0, 16);
  if (len <= 15)
    memcpy(dst, src, len);
}

// Failures of either step are of no use to anyone at this point.
void comt_CloseSocket(SOCKET s)
{
  if (s == INVALID_SOCKET)
    return;
  shutdown(s, SD_BOTH);
  closesocket(s);
}

// Connects a non-blocking TCP socket: one attempt that is left to run, then
// up to sock_timer checks one second apart. 0 connected; -1 with {0x0202, 0}.
int comt_ConnectPbx(SOCKET s, const char *ip, u_short port, LONG sock_timer, K7QXCOMM_ERR *err)
{
  SOCKADDR_IN sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = inet_addr(ip);

  connect(s, (SOCKADDR *)&sa, sizeof(sa));
  Sleep(20);
  for (LONG i = 0; i < sock_timer; i++) {
    if (connect(s, (SOCKADDR *)&sa, sizeof(sa)) == 0 || WSAGetLastError() == WSAEISCONN)
      return 0;
    err->code = K7QXCOMM_ERR_SOCKET;
    err->detail = WSAGetLastError();
    Sleep(1000);
  }
  err->code = K7QXCOMM_ERR_SOCKET;
  err->detail = 0;
  return -1;
}

// Sends all of data[] on a non-blocking socket. A send that takes only part
// of it is continued once the socket can take more, for at most sock_timer
// seconds in all: a frame cut short would leave the PBX reading the rest of
// the stream out of step. 0 sent; -1 with the socket error in
// WSAGetLastError (WSAETIMEDOUT when the PBX did not take the rest in time).
int comt_SendAll(SOCKET s, const BYTE *data, int len, LONG sock_timer)
{
  DWORD start = GetTickCount();
  DWORD limit = (DWORD)(sock_timer > 0 ? sock_timer : 1) * 1000;
  int sent = 0;
  while (sent < len) {
    int n = send(s, (const char *)data + sent, len - sent, 0);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK)
      return -1;
    if (GetTickCount() - start >= limit) {
      WSASetLastError(WSAETIMEDOUT);
      return -1;
    }
    fd_set wfds;
    FD_ZERO(&wfds);
    FD_SET(s, &wfds);
    struct timeval tv = {0, 50000};
    if (select(0, NULL, &wfds, NULL, &tv) == SOCKET_ERROR)
      return -1;
  }
  return 0;
}
