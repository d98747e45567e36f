// The receive proxy: cuts the PBX's TCP stream into frames and forwards each
// one to the provider as a datagram; every link error leaves as a status
// datagram, which the provider takes as the loss of the link.
#include "comt_ctlblk.h"

static void comt_RecvPair(K7QXCOMM_CTLBLK *blk, LONG code, LONG detail)
{
  blk->rcv_code = code;
  blk->rcv_detail = detail;
}

static void comt_PutLE32(BYTE *p, DWORD v)
{
  p[0] = (BYTE)v;
  p[1] = (BYTE)(v >> 8);
  p[2] = (BYTE)(v >> 16);
  p[3] = (BYTE)(v >> 24);
}

// Until the provider's first datagram there is no one to send to.
static int comt_SendToTsp(K7QXCOMM_CTLBLK *blk, const BYTE *dg, int len)
{
  int addrlen = comt_TspAddrLen(blk);
  if (addrlen == 0) {
    WSASetLastError(WSAEDESTADDRREQ);
    return SOCKET_ERROR;
  }
  return sendto(blk->udp_sock, (const char *)dg, len, 0, (SOCKADDR *)&blk->tsp_addr, addrlen);
}

static void comt_SendStatus(K7QXCOMM_CTLBLK *blk, DWORD code, DWORD detail)
{
  K7QXCOMM_STATUSDG dg;
  dg.stx = K7QXCOMM_DG_STX;
  memset(dg.marker, 0xFF, sizeof(dg.marker));
  dg.length[0] = 0x0A;
  dg.length[1] = 0x00;
  dg.kind = K7QXCOMM_STATUS_KIND;
  dg.subcode = K7QXCOMM_STATUS_SUBCODE;
  comt_PutLE32(dg.code, code);
  comt_PutLE32(dg.detail, detail);
  dg.etx = K7QXCOMM_DG_ETX;
  if (comt_SendToTsp(blk, (const BYTE *)&dg, sizeof(dg)) == SOCKET_ERROR)
    comt_RecvPair(blk, (LONG)K7QXCOMM_ERR_RCVSIDE, WSAGetLastError());
}

static void comt_ReportRecv(K7QXCOMM_CTLBLK *blk, LONG code, LONG detail)
{
  comt_RecvPair(blk, code, detail);
  comt_SendStatus(blk, (DWORD)code, (DWORD)detail);
}

// Undoubles one frame's content (length field and payload) and forwards it.
// A content beyond 512 bytes is dropped.
static void comt_ForwardFrame(K7QXCOMM_CTLBLK *blk, const BYTE *content, int len)
{
  BYTE dg[K7QXCOMM_RECVDG_MAX];
  int n = comt_Undouble(content, len, dg + 5, K7QXCOMM_RECV_CONTENT_MAX);
  if (n < 0)
    return;
  dg[0] = K7QXCOMM_DG_STX;
  memset(dg + 1, 0xFF, 4);
  dg[5 + n] = K7QXCOMM_DG_ETX;
  int total = n + 6;

  int sent = comt_SendToTsp(blk, dg, total);
  if (sent == total) {
    Sleep(5);
    return;
  }
  for (LONG i = 0; sent != SOCKET_ERROR && i < blk->sock_timer * 20; i++) {
    Sleep(50);
    sent = comt_SendToTsp(blk, dg, total);
    if (sent == total)
      return;
  }
  comt_RecvPair(blk, (LONG)K7QXCOMM_ERR_RCVSIDE, WSAGetLastError());
}

// Cuts the fill bytes of rx_buf into frames, forwards the complete ones and
// keeps what may still become a frame. Returns the new fill.
static DWORD comt_ScanFrames(K7QXCOMM_CTLBLK *blk, int fill)
{
  BYTE *buf = blk->rx_buf;
  int pos = 0;       // where the current search began
  int keep_from = 0; // first byte kept for the next read
  for (;;) {
    int start = -1;
    for (int i = pos; i + 1 < fill; i++) {
      if (buf[i] == 0x10 && buf[i + 1] == 0x02) {
        start = i;
        break;
      }
    }
    if (start < 0) {
      keep_from = pos;
      break;
    }
    if (start > pos)
      comt_SendStatus(blk, K7QXCOMM_ERR_JUNK, (DWORD)(start - pos));
    int end = comt_FindFrameEnd(buf, start, fill);
    if (end < 0) {
      // The bytes before the open frame were skipped and reported already.
      keep_from = start;
      break;
    }
    comt_ForwardFrame(blk, buf + start + 2, end - 1 - (start + 2));
    pos = end + 1;
  }
  int keep = fill - keep_from;
  if (keep >= COMT_RX_READ_MAX)
    keep = 0;
  memmove(buf, buf + keep_from, (size_t)keep);
  return (DWORD)keep;
}

static void comt_ReadPbx(K7QXCOMM_CTLBLK *blk)
{
  u_long waiting = 0;
  if (ioctlsocket(blk->tcp_sock, FIONREAD, &waiting) == SOCKET_ERROR) {
    comt_ReportRecv(blk, K7QXCOMM_ERR_RECV, WSAGetLastError());
    return;
  }
  DWORD fill = blk->rx_fill;
  while (waiting > 0) {
    int want = waiting > COMT_RX_READ_MAX ? COMT_RX_READ_MAX : (int)waiting;
    int got = recv(blk->tcp_sock, (char *)blk->rx_buf + fill, want, 0);
    if (got == SOCKET_ERROR) {
      comt_ReportRecv(blk, K7QXCOMM_ERR_RECV, WSAGetLastError());
      blk->rx_fill = 0;
      return;
    }
    if (got == 0)
      break;
    fill = comt_ScanFrames(blk, (int)fill + got);
    waiting -= (u_long)got;
  }
  blk->rx_fill = fill;
}

// param: the send proxy's view of the block, used only when this thread
// cannot map its own, so that the send proxy does not wait forever.
DWORD WINAPI comt_RecvProxyThread(LPVOID param)
{
  HANDLE mapping;
  K7QXCOMM_CTLBLK *blk;
  if (comt_OpenBlock(&mapping, &blk) != 0) {
    K7QXCOMM_CTLBLK *owner = (K7QXCOMM_CTLBLK *)param;
    comt_RecvPair(owner, K7QXCOMM_ERR_CTLBLK, (LONG)GetLastError());
    owner->hRecvWnd = NULL;
    SetEvent(owner->hRecvReady);
    return COMT_RCVPROXY_EXIT_SETUP;
  }

  HWND hwnd = comt_CreateProxyWindow(COMT_RCVPROXY_CLASS);
  if (hwnd == NULL) {
    comt_RecvPair(blk, (LONG)K7QXCOMM_ERR_RCVSIDE, (LONG)GetLastError());
  } else if (WSAAsyncSelect(blk->tcp_sock, hwnd, K7QXCOMM_WM_SOCKET, FD_READ | FD_CLOSE) == SOCKET_ERROR) {
    comt_RecvPair(blk, (LONG)K7QXCOMM_ERR_RCVSIDE, WSAGetLastError());
    comt_DestroyProxyWindow(hwnd, COMT_RCVPROXY_CLASS);
    hwnd = NULL;
  }
  blk->hRecvWnd = hwnd;
  SetEvent(blk->hRecvReady);
  if (hwnd == NULL) {
    comt_ReleaseBlock(mapping, blk);
    return COMT_RCVPROXY_EXIT_SETUP;
  }

  MSG msg;
  for (;;) {
    BOOL got = GetMessageA(&msg, hwnd, 0, 0);
    if (got == 0 || got == -1 || msg.message == K7QXCOMM_WM_STOP)
      break;
    if (msg.message == K7QXCOMM_WM_REPORT) {
      comt_SendStatus(blk, (DWORD)msg.wParam, (DWORD)msg.lParam);
    } else if (msg.message == K7QXCOMM_WM_SOCKET) {
      WORD event = WSAGETSELECTEVENT(msg.lParam);
      if (event & (FD_READ | FD_CLOSE))
        comt_ReadPbx(blk); // what the PBX sent before closing still counts
      if (event & FD_CLOSE)
        comt_ReportRecv(blk, (LONG)K7QXCOMM_ERR_TCPCLOSED, 3);
    } else {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
  comt_DestroyProxyWindow(hwnd, COMT_RCVPROXY_CLASS);
  blk->hRecvWnd = NULL;
  comt_ReleaseBlock(mapping, blk);
  return COMT_RCVPROXY_EXIT_OK;
}
