// The send proxy: sets the link up, then turns each datagram of the provider
// into one frame on the TCP connection to the PBX.
#include "comt_ctlblk.h"

static void comt_SendPair(K7QXCOMM_CTLBLK *blk, LONG code, LONG detail)
{
  blk->snd_code = code;
  blk->snd_detail = detail;
}

// Reports a send-side error to the provider through the receive proxy.
static void comt_PostReport(K7QXCOMM_CTLBLK *blk)
{
  if (blk->hRecvWnd != NULL)
    PostMessageA(blk->hRecvWnd, K7QXCOMM_WM_REPORT, (WPARAM)(DWORD)blk->snd_code, (LPARAM)(DWORD)blk->snd_detail);
}

static DWORD comt_GetLE32(const BYTE *p)
{
  return (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16) | ((DWORD)p[3] << 24);
}

static bool comt_SameSender(const SOCKADDR_IN *a, const SOCKADDR_IN *b)
{
  return a->sin_family == b->sin_family && a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
}

// The UDP endpoint on 127.0.0.1; 0 or -1 with the send pair set.
static int comt_MakeUdpSocket(K7QXCOMM_CTLBLK *blk)
{
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) {
    comt_SendPair(blk, K7QXCOMM_ERR_SOCKET, WSAGetLastError());
    return -1;
  }
  SOCKADDR_IN sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons(0);
  sa.sin_addr.s_addr = inet_addr("127.0.0.1");
  int rcvbuf = 15240; // holds a burst of the provider's start-up requests
  int len = sizeof(blk->loop_addr);
  if (bind(s, (SOCKADDR *)&sa, sizeof(sa)) == SOCKET_ERROR) {
    comt_SendPair(blk, K7QXCOMM_ERR_BIND, WSAGetLastError());
  } else if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char *)&rcvbuf, sizeof(rcvbuf)) == SOCKET_ERROR ||
             getsockname(s, (SOCKADDR *)&blk->loop_addr, &len) == SOCKET_ERROR) {
    comt_SendPair(blk, K7QXCOMM_ERR_SOCKOPT, WSAGetLastError());
  } else {
    blk->udp_sock = s;
    return 0;
  }
  comt_CloseSocket(s);
  return -1;
}

// Starts the receive proxy and waits until its set-up has ended.
static int comt_StartRecvProxy(K7QXCOMM_CTLBLK *blk)
{
  blk->hRecvReady = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (blk->hRecvReady == NULL) {
    comt_SendPair(blk, K7QXCOMM_ERR_EVENT, (LONG)GetLastError());
    return -1;
  }
  blk->hRecvThread = CreateThread(NULL, 0, comt_RecvProxyThread, blk, 0, NULL);
  if (blk->hRecvThread == NULL) {
    comt_SendPair(blk, K7QXCOMM_ERR_THREAD, (LONG)GetLastError());
    CloseHandle(blk->hRecvReady);
    blk->hRecvReady = NULL;
    return -1;
  }
  int rc = 0;
  if (WaitForSingleObject(blk->hRecvReady, INFINITE) != WAIT_OBJECT_0) {
    comt_SendPair(blk, K7QXCOMM_ERR_RCVSIDE, 7);
    rc = -1;
  } else if (blk->hRecvWnd == NULL) {
    comt_SendPair(blk, K7QXCOMM_ERR_RCVSIDE, 7);
    WaitForSingleObject(blk->hRecvThread, INFINITE);
    CloseHandle(blk->hRecvThread);
    blk->hRecvThread = NULL;
    rc = -1;
  }
  CloseHandle(blk->hRecvReady);
  blk->hRecvReady = NULL;
  return rc;
}

static int comt_SendProxySetup(K7QXCOMM_CTLBLK *blk)
{
  K7QXCOMM_ERR err;

  blk->hSendWnd = comt_CreateProxyWindow(COMT_SNDPROXY_CLASS);
  if (blk->hSendWnd == NULL) {
    comt_SendPair(blk, (LONG)K7QXCOMM_ERR_UDPSIDE, (LONG)GetLastError());
    return -1;
  }

  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    comt_SendPair(blk, K7QXCOMM_ERR_SOCKET, WSAGetLastError());
    return -1;
  }
  u_long nonblocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonblocking) == SOCKET_ERROR) {
    comt_SendPair(blk, K7QXCOMM_ERR_SOCKET, WSAGetLastError());
    comt_CloseSocket(s);
    return -1;
  }
  blk->tcp_sock = s;

  if (comt_ConnectPbx(blk->tcp_sock, blk->pbx_ip, blk->pbx_port, blk->sock_timer, &err) != 0) {
    comt_SendPair(blk, err.code, err.detail);
    comt_CloseSocket(blk->tcp_sock);
    blk->tcp_sock = INVALID_SOCKET;
    return -1;
  }

  if (comt_MakeUdpSocket(blk) != 0) {
    comt_CloseSocket(blk->tcp_sock);
    blk->tcp_sock = INVALID_SOCKET;
    return -1;
  }

  int rc = 0;
  if (WSAAsyncSelect(blk->udp_sock, blk->hSendWnd, K7QXCOMM_WM_SOCKET, FD_READ | FD_CLOSE) == SOCKET_ERROR) {
    comt_SendPair(blk, (LONG)K7QXCOMM_ERR_UDPSIDE, WSAGetLastError());
    rc = -1;
  } else if (comt_StartRecvProxy(blk) != 0) {
    rc = -1;
  }
  if (rc != 0) {
    comt_CloseSocket(blk->udp_sock);
    comt_CloseSocket(blk->tcp_sock);
    blk->udp_sock = INVALID_SOCKET;
    blk->tcp_sock = INVALID_SOCKET;
    Sleep(200);
  }
  return rc;
}

// A datagram the driver does not relay, in the Application event log. It
// says nothing about the link, so it is never reported to the provider as
// the link's failure.
static void comt_LogDropped(const char *why, const SOCKADDR_IN *from, int size)
{
  char text[128];
  DWORD ip = ntohl(from->sin_addr.s_addr);
  snprintf(text, sizeof(text), "datagram dropped (%s, %d bytes) from %u.%u.%u.%u:%u", why, size,
           (unsigned)(ip >> 24), (unsigned)(ip >> 16) & 0xFF, (unsigned)(ip >> 8) & 0xFF, (unsigned)ip & 0xFF,
           (unsigned)ntohs(from->sin_port));
  HANDLE src = RegisterEventSourceA(NULL, COMT_EVENTSOURCE);
  if (src == NULL)
    return;
  LPCSTR strings[1] = {text};
  ReportEventA(src, EVENTLOG_WARNING_TYPE, 0, COMT_EVENTID_DROPPED, NULL, 1, 0, strings, NULL);
  DeregisterEventSource(src);
}

// One datagram of the provider. Only the sender of the link's first datagram
// is the provider; anything another local process sends to the endpoint is
// dropped, so no one else can put frames on the PBX link. A datagram larger
// than the buffer is no request of the provider's (its requests are far
// smaller) and is dropped, from whomever it came.
static void comt_HandleDatagram(K7QXCOMM_CTLBLK *blk, bool *sender_known)
{
  BYTE dg[K7QXCOMM_SENDDG_MAX];
  SOCKADDR_IN from;
  memset(&from, 0, sizeof(from));
  int fromlen = sizeof(from);
  int n = recvfrom(blk->udp_sock, (char *)dg, sizeof(dg), 0, (SOCKADDR *)&from, &fromlen);
  if (n == SOCKET_ERROR) {
    int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK) // the datagram announced was already taken
      return;
    if (e == WSAEMSGSIZE) {
      comt_LogDropped("larger than the buffer", &from, (int)sizeof(dg));
      return;
    }
    comt_SendPair(blk, (LONG)K7QXCOMM_ERR_UDPSIDE, e);
    comt_PostReport(blk);
    return;
  }

  if (!*sender_known) {
    comt_SetTspAddr(blk, &from, fromlen);
    *sender_known = true;
    PostMessageA(blk->hRecvWnd, K7QXCOMM_WM_FIRSTSENDER, 0, 0);
  } else if (!comt_SameSender(&from, &blk->tsp_addr)) {
    comt_LogDropped("not the provider's", &from, n);
    return;
  }

  if (n < 8 || comt_GetLE32(dg) != K7QXCOMM_CMD_SEND)
    return;
  int len = (int)(comt_GetLE32(dg + 4) & 0xFFFF);
  if (len > n - 8) {
    // The payload announced did not arrive: framing it would send bytes
    // the provider never wrote.
    comt_SendPair(blk, K7QXCOMM_ERR_SEND, WSAEMSGSIZE);
    comt_PostReport(blk);
    return;
  }

  BYTE frame[COMT_FRAME_MAX(K7QXCOMM_SENDDG_PAYLOAD)];
  int flen = comt_BuildFrame(dg + 8, len, frame, sizeof(frame));
  if (comt_SendAll(blk->tcp_sock, frame, flen, blk->sock_timer) != 0) {
    comt_SendPair(blk, K7QXCOMM_ERR_SEND, WSAGetLastError());
    comt_PostReport(blk);
  }
}

static void comt_SendProxyTeardown(K7QXCOMM_CTLBLK *blk)
{
  if (blk->hRecvWnd != NULL) {
    PostMessageA(blk->hRecvWnd, K7QXCOMM_WM_STOP, 0, 0);
    WaitForSingleObject(blk->hRecvThread, INFINITE);
    CloseHandle(blk->hRecvThread);
    blk->hRecvThread = NULL;
  }
  comt_CloseSocket(blk->udp_sock);
  comt_CloseSocket(blk->tcp_sock);
  blk->udp_sock = INVALID_SOCKET;
  blk->tcp_sock = INVALID_SOCKET;
  Sleep(100);
  comt_DestroyProxyWindow(blk->hSendWnd, COMT_SNDPROXY_CLASS);
}

// param: the exporting thread's view of the block, used only when this
// thread cannot map its own, so that K7QX_COMM_init does not wait forever.
DWORD WINAPI comt_SendProxyThread(LPVOID param)
{
  HANDLE mapping;
  K7QXCOMM_CTLBLK *blk;
  if (comt_OpenBlock(&mapping, &blk) != 0) {
    K7QXCOMM_CTLBLK *owner = (K7QXCOMM_CTLBLK *)param;
    comt_SendPair(owner, K7QXCOMM_ERR_CTLBLK, (LONG)GetLastError());
    owner->init_result = 1;
    SetEvent(owner->hInitDone);
    return COMT_SNDPROXY_EXIT_SETUP;
  }

  bool sender_known = false;
  int rc = comt_SendProxySetup(blk);
  blk->init_result = rc == 0 ? 0 : 1;
  SetEvent(blk->hInitDone);
  if (rc != 0) {
    if (blk->hSendWnd != NULL)
      comt_DestroyProxyWindow(blk->hSendWnd, COMT_SNDPROXY_CLASS);
    comt_ReleaseBlock(mapping, blk);
    return COMT_SNDPROXY_EXIT_SETUP;
  }

  MSG msg;
  for (;;) {
    BOOL got = GetMessageA(&msg, blk->hSendWnd, 0, 0);
    if (got == 0 || got == -1)
      break;
    if (msg.message == K7QXCOMM_WM_STOP)
      break;
    if (msg.message == K7QXCOMM_WM_SOCKET) {
      WORD event = WSAGETSELECTEVENT(msg.lParam);
      if (event & FD_READ)
        comt_HandleDatagram(blk, &sender_known);
      if (event & FD_CLOSE) {
        comt_SendPair(blk, (LONG)K7QXCOMM_ERR_UDPCLOSED, 3);
        break;
      }
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  comt_SendProxyTeardown(blk);
  comt_ReleaseBlock(mapping, blk);
  return COMT_SNDPROXY_EXIT_OK;
}
