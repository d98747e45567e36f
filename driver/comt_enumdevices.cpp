// K7QX_COMM_enumDevices: counts the PBX's extensions, trunks and virtual
// extensions over a short connection of its own, logging the PC in first
// when it runs as a first-party station.
#include "comt_ctlblk.h"

#define COMT_ANSWER_AREA 4096
#define COMT_COUNT_AREA 128

enum comt_Answer { COMT_ANSWER_COUNT, COMT_ANSWER_LOGIN, COMT_ANSWER_PCCONN };

// Result of one poll.
#define COMT_POLL_NOTHING 0
#define COMT_POLL_ACCEPTED 1
#define COMT_POLL_FAILED -1

static void comt_EnumError(K7QXCOMM_ERR *err, LONG code, LONG detail)
{
  err->code = code;
  err->detail = detail;
}

// Every failure after the connection was made closes it and waits a second.
static int comt_EnumFail(SOCKET s, K7QXCOMM_ERR *err, LONG code, LONG detail)
{
  comt_EnumError(err, code, detail);
  comt_CloseSocket(s);
  Sleep(1000);
  return COMT_POLL_FAILED;
}

static int comt_EnumSend(SOCKET s, const BYTE *payload, int len, LONG sock_timer, K7QXCOMM_ERR *err)
{
  BYTE frame[COMT_FRAME_MAX(3 + COMT_MYEXT_SIZE)];
  int flen = comt_BuildFrame(payload, len, frame, sizeof(frame));
  if (comt_SendAll(s, frame, flen, sock_timer) != 0) {
    comt_EnumFail(s, err, K7QXCOMM_ERR_SEND, WSAGetLastError());
    return -1;
  }
  return 0;
}

// Looks for the count answer "d" of the kind asked among the frames read. A
// DLE STX inside a frame (an odd run of DLEs before the 0x02) starts the
// frame anew; frames that do not fit the undoubling area are passed over.
static int comt_FindCount(const BYTE *buf, int len, BYTE kind, LONG *count)
{
  int i = 0;
  while (i + 1 < len) {
    if (buf[i] != 0x10 || buf[i + 1] != 0x02) {
      i++;
      continue;
    }
    int start = i;
    int end = -1;
    int run = 0;
    for (int j = start + 2; j < len; j++) {
      if ((run & 1) && buf[j] == 0x03) {
        end = j;
        break;
      }
      if ((run & 1) && buf[j] == 0x02) {
        start = j - 1;
        run = 0;
        continue;
      }
      run = buf[j] == 0x10 ? run + 1 : 0;
    }
    if (end < 0)
      return 0;
    BYTE content[COMT_COUNT_AREA];
    int n = comt_Undouble(buf + start + 2, end - 1 - (start + 2), content, sizeof(content));
    if (n >= 6 && content[2] == 0x64 && content[3] == kind) {
      *count = (LONG)((DWORD)content[4] | ((DWORD)content[5] << 8));
      return 1;
    }
    i = end + 1;
  }
  return 0;
}

// The log-in and PC-connection answers are read at fixed places: the answer
// is expected to begin what was read.
static int comt_CheckFixedAnswer(SOCKET s, const BYTE *buf, int len, comt_Answer what, K7QXCOMM_ERR *err)
{
  int need = what == COMT_ANSWER_LOGIN ? 7 : 6;
  if (len < need)
    return COMT_POLL_NOTHING;
  BYTE kind = buf[4];
  BYTE sub = buf[5];
  if (what == COMT_ANSWER_LOGIN) {
    if (kind != 0x70)
      return comt_EnumFail(s, err, K7QXCOMM_ERR_ANSWERKIND, kind);
    if (sub != 0x00)
      return comt_EnumFail(s, err, K7QXCOMM_ERR_ANSWERSUB, sub);
    if (buf[6] != 0)
      return comt_EnumFail(s, err, K7QXCOMM_ERR_LOGIN + buf[6], 0);
    return COMT_POLL_ACCEPTED;
  }
  if (kind != 0x64)
    return comt_EnumFail(s, err, K7QXCOMM_ERR_ANSWERKIND, kind);
  if (sub != 0x0F)
    return comt_EnumFail(s, err, K7QXCOMM_ERR_ANSWERSUB, sub);
  return COMT_POLL_ACCEPTED;
}

// One poll: a short wait for readability, then everything waiting is read
// and examined. Nothing is kept from one poll to the next.
static int comt_Poll(SOCKET s, comt_Answer what, BYTE kind, LONG *count, K7QXCOMM_ERR *err)
{
  fd_set rfds;
  FD_ZERO(&rfds);
  FD_SET(s, &rfds);
  struct timeval tv = {0, 10000};
  int ready = select(0, &rfds, NULL, NULL, &tv);
  if (ready == SOCKET_ERROR)
    return comt_EnumFail(s, err, K7QXCOMM_ERR_RECV, WSAGetLastError());
  if (ready == 0)
    return COMT_POLL_NOTHING;

  u_long waiting = 0;
  if (ioctlsocket(s, FIONREAD, &waiting) == SOCKET_ERROR)
    return comt_EnumFail(s, err, K7QXCOMM_ERR_RECV, WSAGetLastError());
  if (waiting > COMT_ANSWER_AREA)
    return comt_EnumFail(s, err, K7QXCOMM_ERR_RECV, (LONG)0xFFFFFFFF);

  BYTE area[COMT_ANSWER_AREA];
  int got = recv(s, (char *)area, waiting > 0 ? (int)waiting : (int)sizeof(area), 0);
  if (got == 0 || got == SOCKET_ERROR)
    return comt_EnumFail(s, err, K7QXCOMM_ERR_RECV, WSAGetLastError());

  if (what == COMT_ANSWER_COUNT)
    return comt_FindCount(area, got, kind, count) ? COMT_POLL_ACCEPTED : COMT_POLL_NOTHING;
  return comt_CheckFixedAnswer(s, area, got, what, err);
}

// Waits for an answer for sock_timer seconds by the clock, in polls of up to
// 10 ms. Counting polls instead would stretch the wait on a busy machine and
// shorten it when partial data makes polls return early.
// 0 accepted; -1 failed, the connection closed.
static int comt_WaitAnswer(SOCKET s, comt_Answer what, BYTE kind, LONG sock_timer, LONG *count,
                           K7QXCOMM_ERR *err)
{
  const DWORD start = GetTickCount();
  const DWORD limit = (DWORD)sock_timer * 1000;
  while (GetTickCount() - start < limit) {
    int rc = comt_Poll(s, what, kind, count, err);
    if (rc == COMT_POLL_ACCEPTED)
      return 0;
    if (rc == COMT_POLL_FAILED)
      return -1;
  }
  comt_EnumFail(s, err, K7QXCOMM_ERR_RECV, WSAGetLastError());
  return -1;
}

// First-party mode: the PC logs in as MyExtNumber and announces itself.
static int comt_LogIn(SOCKET s, LONG sock_timer, K7QXCOMM_ERR *err)
{
  char ext[COMT_MYEXT_SIZE];
  if (comt_ReadMyExtNumber(ext) != 0) {
    comt_EnumFail(s, err, K7QXCOMM_ERR_SEND, 1);
    return -1;
  }
  // "P", sub-code 0, the number with its length byte. The frame is escaped
  // like any other, so a length of 0x10 or a 0x10 in the number cannot end
  // it early.
  BYTE payload[3 + COMT_MYEXT_SIZE];
  int n = (int)strlen(ext);
  payload[0] = 'P';
  payload[1] = 0x00;
  payload[2] = (BYTE)n;
  memcpy(payload + 3, ext, (size_t)n);
  if (comt_EnumSend(s, payload, n + 3, sock_timer, err) != 0)
    return -1;
  if (comt_WaitAnswer(s, COMT_ANSWER_LOGIN, 0, sock_timer, NULL, err) != 0) {
    err->detail = 0;
    return -1;
  }

  const BYTE pcconn[2] = {'D', 0x0F};
  if (comt_EnumSend(s, pcconn, sizeof(pcconn), sock_timer, err) != 0)
    return -1;
  return comt_WaitAnswer(s, COMT_ANSWER_PCCONN, 0x0F, sock_timer, NULL, err);
}

int WINAPI K7QX_COMM_enumDevices(const K7QXCOMM_PBXADDR *addr, K7QXCOMM_DEVCOUNTS *counts, K7QXCOMM_ERR *err)
{
  LONG sock_timer = comt_ReadSockTimer();

  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    comt_EnumError(err, K7QXCOMM_ERR_SOCKET, WSAGetLastError());
    return 1;
  }
  u_long nonblocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonblocking) == SOCKET_ERROR) {
    comt_EnumError(err, K7QXCOMM_ERR_SOCKET, WSAGetLastError());
    comt_CloseSocket(s);
    return 1;
  }
  char ip[16];
  comt_CopyPbxIp(ip, addr->pbx_ipaddr);
  if (comt_ConnectPbx(s, ip, (u_short)(addr->pbx_port & 0xFFFF), sock_timer, err) != 0) {
    comt_CloseSocket(s);
    return 1;
  }

  if (comt_ReadOpMode() == 1 && comt_LogIn(s, sock_timer, err) != 0)
    return 1;

  static const BYTE kinds[3] = {0, 1, 5};
  LONG found[3] = {0, 0, 0};
  for (int i = 0; i < 3; i++) {
    const BYTE query[2] = {'D', kinds[i]};
    if (comt_EnumSend(s, query, sizeof(query), sock_timer, err) != 0)
      return 1;
    if (comt_WaitAnswer(s, COMT_ANSWER_COUNT, kinds[i], sock_timer, &found[i], err) != 0)
      return 1;
  }
  counts->ext_count = found[0];
  counts->trunk_count = found[1];
  counts->vext_count = found[2];
  comt_CloseSocket(s);
  Sleep(200);
  return 0;
}
