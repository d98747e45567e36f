// Datagrams to and from the driver: sending, receiving one message at a
// time, keep-alive supervision, pseudo events from local events, and the
// event stock of the start-up queries.
#include "vtsp_link.h"

#include "vtsp_bastbl.h"
#include "vtsp_errlog.h"
#include "vtsp_event.h"
#include "vtsp_memory.h"
#include "vtsp_port.h"
#include "vtsp_socket.h"
#include "vtsp_trace.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <ctime>

struct sockaddr_in G_tsp_drvaddr;
std::atomic<LONGLONG> G_time_start{0};
std::atomic<LONGLONG> G_time_now{0};
std::atomic<LONG> G_time_change{0};
char G_tsp_stkevtfile[VTSP_PATH_MAX];
BYTE *G_tsp_stkevtp = nullptr;
HANDLE G_tsp_stkevth = nullptr;
DWORD G_tsp_stkevtsize = 0;
DWORD G_tsp_stkevtofs = 0;

namespace {

// Set by the platform while a datagram waits on the link socket, so that one
// wait covers the socket and the local events together: a pass blocks until
// a datagram, a local event or the keep-alive deadline, and no processor
// time is spent while the link is quiet. Closed with the sockets, by another
// thread than the receiving one.
std::atomic<HANDLE> g_linkready{nullptr};

// Ties the link socket to g_linkready and returns the event. Repeated every
// pass, since the link socket may be made anew under the same number; a
// repeat costs a lock. Null when the platform refuses: the pass then polls.
HANDLE LinkReady(SOCKET s) {
  if (s == INVALID_SOCKET) return nullptr;
  HANDLE h = g_linkready.load();
  if (h == nullptr) {
    HANDLE made = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (made == nullptr) return nullptr;
    if (g_linkready.compare_exchange_strong(h, made)) {
      h = made;
    } else {
      CloseHandle(made);
    }
  }
  return WSAEventSelect(s, h, FD_READ) != SOCKET_ERROR ? h : nullptr;
}

// Milliseconds until the keep-alive check is due: a little past the second
// in which the link counts as silent too long; INFINITE without a keep-alive.
DWORD KeepAliveWait() {
  LONGLONG interval = G_tsp_bastblp->keepalive_time;
  if (interval <= 0) return INFINITE;
  LONGLONG start = G_time_start;
  LONGLONG left = start + 3 * interval + 1 - (LONGLONG)time(nullptr);
  if (left <= 0) return 0;
  return left > 3600 ? 3600u * 1000u : (DWORD)left * 1000u;
}

// The driver's last report: its kind byte, code and detail as it sent them.
// Written and read by the thread that receives (com_dtspRecv's caller).
struct DriverReport {
  BYTE kind;
  DWORD code;
  DWORD detail;
  bool whole; // long enough to carry a code and a detail
};
DriverReport g_report = {0, 0, 0, false};

const char *ReportName(DWORD code) {
  switch (code) {
  case K7QXCOMM_ERR_TCPCLOSED: return "PBX closed the connection";
  case K7QXCOMM_ERR_RECV: return "read error on the PBX connection";
  case K7QXCOMM_ERR_JUNK: return "junk bytes before a frame";
  case K7QXCOMM_ERR_SEND: return "send error on the PBX connection";
  case K7QXCOMM_ERR_RCVSIDE:
  case K7QXCOMM_ERR_UDPSIDE:
  case K7QXCOMM_ERR_UDPCLOSED: return "datagram error between driver and provider";
  default: return "unknown report";
  }
}

LONGLONG Now() { return (LONGLONG)time(nullptr); }

int Fail(VTSP_ERRCODE *code, DWORD *detail, VTSP_ERRCODE c, DWORD d) {
  if (code != nullptr) *code = c;
  if (detail != nullptr) *detail = d;
  return -1;
}

int Pseudo(const char *thirteen, DWORD *len, BYTE *msg) {
  msg[0] = VTSP_STX;
  msg[5] = '-';
  msg[6] = '-';
  memcpy(msg + 7, thirteen, 13);
  memset(msg + 20, 0, 6);
  msg[26] = VTSP_ETX;
  *len = VTSP_PSEUDO_LEN;
  return 0;
}

bool FromDriver(const struct sockaddr_in &from) {
  return from.sin_family == AF_INET && from.sin_addr.s_addr == G_tsp_drvaddr.sin_addr.s_addr &&
         from.sin_port == G_tsp_drvaddr.sin_port;
}

void ReleaseStock() {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (G_tsp_stkevtp != nullptr || G_tsp_stkevth != nullptr) com_DelShereMem_AdrHnd(G_tsp_stkevtp, G_tsp_stkevth, &c, &d);
  G_tsp_stkevtp = nullptr;
  G_tsp_stkevth = nullptr;
  G_tsp_stkevtsize = 0;
  G_tsp_stkevtofs = 0;
}

} // namespace

int com_dtspSend(DWORD len, const void *datagram, VTSP_ERRCODE *code, DWORD *detail) {
  if (!ResetEvent(G_tsp_timstope) || !ResetEvent(G_tsp_timstarte)) return Fail(code, detail, 0x0402, GetLastError());
  SOCKET s = G_tsp_bastblp != nullptr ? G_tsp_bastblp->pbx_sock.load() : INVALID_SOCKET;
  if (s == INVALID_SOCKET || datagram == nullptr) return Fail(code, detail, 0x0206, 0);
  int rc = sendto(s, static_cast<const char *>(datagram), (int)len, 0, reinterpret_cast<const sockaddr *>(&G_tsp_drvaddr),
                  sizeof(G_tsp_drvaddr));
  if (rc == SOCKET_ERROR || (DWORD)rc != len) return Fail(code, detail, 0x0206, (DWORD)WSAGetLastError());
  com_dtspTraceLog(VTSP_TRC_DGSEND, datagram, len);
  return 0;
}

int com_dtspRecv(DWORD *len, BYTE *msg, VTSP_ERRCODE *code, DWORD *detail) {
  if (len == nullptr || msg == nullptr || *len < VTSP_PSEUDO_LEN || G_tsp_bastblp == nullptr)
    return Fail(code, detail, 0x0207, 0);
  const DWORD cap = *len;

  if (G_tsp_com_bufptr >= G_tsp_com_buffill) {
    com_dtspRcvBuffClear();
    if (G_time_start == 0) G_time_start = Now();
    for (;;) {
      SOCKET s = G_tsp_bastblp->pbx_sock;
      HANDLE linkready = G_tsp_bastblp->system_state != VTSP_LINECLOSE ? LinkReady(s) : nullptr;
      // The local events come first, in this order; the link socket after
      // them. The look waits only while nothing is pending.
      HANDLE looks[6] = {G_tsp_timeoute, G_tsp_newcalle, G_tsp_tspende, G_tsp_rcvstopreqe, G_tsp_lacancele,
                         linkready};
      DWORD w = WaitForMultipleObjects(5, looks, FALSE, 0);
      if (w == WAIT_TIMEOUT && linkready != nullptr) {
        // Poll first: the event is only set for data that came after the
        // last receive.
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(s, &rd);
        timeval tv = {0, 0};
        int ready = select((int)s + 1, &rd, nullptr, nullptr, &tv);
        if (ready == 0) {
          w = WaitForMultipleObjects(6, looks, FALSE, KeepAliveWait());
          // The sockets closed meanwhile took the event with them.
          if (w == WAIT_OBJECT_0 + 5 || (w == WAIT_FAILED && g_linkready.load() != linkready)) w = WAIT_TIMEOUT;
        }
      }
      if (linkready != nullptr) ResetEvent(linkready);
      if (w == WAIT_OBJECT_0) return Pseudo(VTSP_PSEUDO_TIMEOUT, len, msg);
      if (w == WAIT_OBJECT_0 + 1) return Pseudo(VTSP_PSEUDO_NEWCALL, len, msg);
      if (w >= WAIT_OBJECT_0 + 2 && w <= WAIT_OBJECT_0 + 4) {
        ResetEvent(G_tsp_tspende);
        return Pseudo(VTSP_PSEUDO_END, len, msg);
      }
      if (w != WAIT_TIMEOUT) return Fail(code, detail, 0x0404, GetLastError());

      if (G_tsp_bastblp->system_state == VTSP_LINECLOSE) {
        G_time_start = Now();
        Sleep(1000);
        continue;
      }

      fd_set rd;
      FD_ZERO(&rd);
      if (s != INVALID_SOCKET) FD_SET(s, &rd);
      timeval tv = {0, linkready != nullptr ? 0 : 10000};
      int ready = s != INVALID_SOCKET ? select((int)s + 1, &rd, nullptr, nullptr, &tv) : 0;
      if (s == INVALID_SOCKET) Sleep(10);
      if (ready == SOCKET_ERROR) return Fail(code, detail, 0x0207, (DWORD)WSAGetLastError());

      if (ready > 0 && FD_ISSET(s, &rd)) {
        struct sockaddr_in from = {};
        int fromlen = sizeof(from);
        int rc = recvfrom(s, reinterpret_cast<char *>(G_tsp_com_rcvbuff), VTSP_RCVBUFF_SIZE, 0,
                          reinterpret_cast<sockaddr *>(&from), &fromlen);
        DWORD err = rc == SOCKET_ERROR ? (DWORD)WSAGetLastError() : 0;
        // Only the driver speaks on this socket, and never in datagrams
        // larger than the buffer; anything else is dropped (the receive has
        // already taken it off the socket) and the link goes on. Only the
        // driver's own reports below mean that the link is lost.
        bool oversized = rc == SOCKET_ERROR && err == WSAEMSGSIZE;
        if (oversized || (rc > 0 && !FromDriver(from))) {
          char text[256];
          snprintf(text, sizeof(text), "%s  %d  com_dtspRecv()==>recvfrom() %s %08X:%u!", __FILE__, __LINE__,
                   oversized ? "datagram over the buffer from" : "foreign sender",
                   (unsigned)ntohl(from.sin_addr.s_addr), (unsigned)ntohs(from.sin_port));
          com_dtspErrLog(0x0207, err, text);
          com_dtspRcvBuffClear();
          continue;
        }
        if (rc > 0) com_dtspTraceLog(VTSP_TRC_DGRECV, G_tsp_com_rcvbuff, (DWORD)rc);
        if (rc > VTSP_MSG_KIND && G_tsp_com_rcvbuff[VTSP_MSG_KIND] >= 0xF0) {
          const BYTE *r = G_tsp_com_rcvbuff;
          bool whole = rc >= (int)offsetof(K7QXCOMM_STATUSDG, etx);
          g_report = DriverReport{r[VTSP_MSG_KIND], whole ? com_GetLE32(r + offsetof(K7QXCOMM_STATUSDG, code)) : 0,
                                  whole ? com_GetLE32(r + offsetof(K7QXCOMM_STATUSDG, detail)) : 0, whole};
          com_SetTSPConnectionState(VTSP_CONN_COMMERR);
          G_time_start = 0;
          com_dtspRcvBuffClear();
          return Fail(code, detail, 0x0210, 0);
        }
        G_time_start = Now();
        if (rc == SOCKET_ERROR || rc == 0) {
          com_dtspRcvBuffClear();
          return rc == 0 ? Fail(code, detail, 0x0207, err) : Fail(code, detail, 0x020F, 0);
        }
        G_tsp_com_buffill = (DWORD)rc;
        G_tsp_com_bufptr = 0;
        break;
      }

      G_time_now = Now();
      LONGLONG interval = G_tsp_bastblp->keepalive_time;
      if (interval > 0 && G_time_now - G_time_start > 3 * interval) {
        Sleep(500);
        if (G_time_change == 0 && Now() - G_time_start > 3 * interval && G_time_start != 0) {
          com_SetTSPConnectionState(VTSP_CONN_COMMERR);
          G_time_start = 0;
          com_dtspRcvBuffClear();
          return Fail(code, detail, 0x020F, 0);
        }
      }
    }
  }

  *len = cap;
  return com_dtspRecvSepaNext(len, msg, code, detail);
}

void com_dtspDriverReportText(char *text, size_t size) {
  DriverReport r = g_report;
  if (!r.whole)
    snprintf(text, size, "driver report kind 0x%02X (too short for a code)", (unsigned)r.kind);
  else
    snprintf(text, size, "driver report kind 0x%02X: %s (code 0x%08X, detail %u)", (unsigned)r.kind,
             ReportName(r.code), (unsigned)r.code, (unsigned)r.detail);
}

int com_dtspDelSockets(VTSP_ERRCODE *code, DWORD *detail) {
  if (G_tsp_bastblp == nullptr) return 0;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (G_tsp_bastblp->pbx_sock != INVALID_SOCKET) {
    if (com_EndSock(G_tsp_bastblp->pbx_sock, &c, &d) != 0) {
      if (code != nullptr) *code |= c | 0x20000;
      if (detail != nullptr) *detail = d;
    }
    G_tsp_bastblp->pbx_sock = INVALID_SOCKET;
  }
  if (HANDLE h = g_linkready.exchange(nullptr)) CloseHandle(h);
  if (G_tsp_bastblp->req_sock != INVALID_SOCKET) {
    if (com_EndSock(G_tsp_bastblp->req_sock, &c, &d) != 0) {
      if (code != nullptr) *code |= c | 0x10000;
      if (detail != nullptr) *detail = d;
    }
    G_tsp_bastblp->req_sock = INVALID_SOCKET;
  }
  return 0;
}

int com_dtspTextEventLen(const BYTE *msg, DWORD avail, DWORD *len, VTSP_ERRCODE *code, DWORD *detail) {
  DWORD pos = VTSP_RCV_FIELDS;
  for (int i = 0; i < 6; i++) {
    if (pos >= avail) return Fail(code, detail, VTSP_ERR_ETXCODE, 0);
    pos += 1 + msg[pos];
  }
  if (pos >= avail) return Fail(code, detail, VTSP_ERR_ETXCODE, 0);
  if (msg[pos] != VTSP_ETX) return Fail(code, detail, VTSP_ERR_ETXCODE, msg[pos]);
  *len = pos + 1;
  return 0;
}

int com_dtspStkEvtSepa(DWORD *len, BYTE *msg, VTSP_ERRCODE *code, DWORD *detail) {
  DWORD cap = len != nullptr ? *len : 0;
  if (len != nullptr) *len = 0;
  if (G_tsp_stkevtp == nullptr) return 0;
  DWORD ofs = G_tsp_stkevtofs;
  if (ofs >= G_tsp_stkevtsize || G_tsp_stkevtp[ofs] == 0) return 0;
  const BYTE *m = G_tsp_stkevtp + ofs;
  if (m[0] != VTSP_STX) {
    ReleaseStock();
    return Fail(code, detail, VTSP_ERR_STXCODE, 0);
  }
  DWORD l = 0;
  if (com_dtspTextEventLen(m, G_tsp_stkevtsize - ofs, &l, code, detail) != 0 || l > cap) {
    if (l > cap && code != nullptr) {
      *code = VTSP_ERR_ETXCODE;
      *detail = 0;
    }
    ReleaseStock();
    return -1;
  }
  memcpy(msg, m, l);
  *len = l;
  G_tsp_stkevtofs = ofs + l;
  return 0;
}

int com_dtspEventStock(const BYTE *msg, DWORD len) {
  DWORD l = 0;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (msg == nullptr || com_dtspTextEventLen(msg, len, &l, &c, &d) != 0) return -1;
  FILE *f = plat_fopen(G_tsp_stkevtfile, "ab");
  if (f == nullptr) return -1;
  int rc = 0;
  if (fwrite(msg, 1, l, f) != l) {
    char text[256];
    snprintf(text, sizeof(text), "%s  %d  com_dtspEventStock()!==>StockFileWite", __FILE__, __LINE__);
    com_dtspErrLog(0x0507, (DWORD)errno, text);
    rc = -1;
  }
  fclose(f);
  return rc;
}

int com_k7qxReqSendBuffConvert(const VTSP_REQREC *rec, K7QXCOMM_SENDDG *dg) {
  if (rec == nullptr || dg == nullptr) return -1;
  memset(dg, 0, sizeof(*dg));
  dg->command = K7QXCOMM_CMD_SEND;
  const BYTE *f = rec->frame;
  char kind = (char)f[VTSP_PBX_KIND];
  DWORD flen = com_GetLE16(f + VTSP_PBX_LEN);
  if (rec->framelen <= 0 || (kind != 'R' && kind != 'C') || flen == 0 || flen > K7QXCOMM_SENDDG_PAYLOAD ||
      flen + 3 >= VTSP_FRAME_SIZE)
    return -1;

  BYTE fc = f[VTSP_PBX_FUNC];
  if (G_tsp_bastblp != nullptr) {
    char two[2] = {0, 0};
    bool set = false;
    if (kind == 'C' && fc >= 1 && fc <= 6) {
      com_k7qxCcodeName(fc, two);
      set = true;
    } else if (kind == 'R' && fc <= 66) {
      com_k7qxRcodeName(fc, two);
      if (fc == 52) { // no letters in the answers, but a pending code all the same
        two[0] = '3';
        two[1] = '4';
      }
      set = true;
    }
    if (set) memcpy(G_tsp_bastblp->req_code, two, 2);
    char port[5];
    com_k7qxPortNoConvertToStr(com_GetLE16(f + VTSP_PBX_PORT), port);
    memcpy(G_tsp_bastblp->req_port, port, 4);
    G_tsp_bastblp->tspRequestID = com_GetLE32(f + VTSP_PBX_REQID);
  }
  dg->length = flen;
  memcpy(dg->payload, f + VTSP_PBX_KIND, flen);
  return 0;
}

int com_k7qxSendBuffConvert(BYTE *buf) {
  if (buf == nullptr) return 0;
  char letter = (char)buf[2];
  BYTE sub = buf[3];
  char port[5] = {(char)buf[4], (char)buf[5], (char)buf[6], (char)buf[7], 0};
  BYTE modebyte = buf[4];
  WORD hex = 0;
  com_k7qxPortNoConvertToHex(port, &hex);
  BYTE payload[4] = {};
  DWORD n = 0;
  switch (letter) {
  case 'A': case 'F': case 'L': case 'S': case 'T': case 'U':
    payload[0] = (BYTE)letter;
    payload[1] = (BYTE)(sub & 0x0F);
    com_PutLE16(payload + 2, hex);
    n = 4;
    break;
  case 'D':
    payload[0] = 'D';
    payload[1] = sub;
    if (sub == 0) {
      payload[2] = modebyte;
      payload[3] = 0;
      n = 4;
    } else if (sub == 12 || sub == 13 || sub == 14) {
      com_PutLE16(payload + 2, hex);
      n = 4;
    } else {
      n = 2;
    }
    break;
  default:
    n = 0;
    break;
  }
  memset(buf, 0, 8 + 4);
  com_PutLE32(buf, K7QXCOMM_CMD_SEND);
  com_PutLE32(buf + 4, n);
  memcpy(buf + 8, payload, n);
  return 0;
}
