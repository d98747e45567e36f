// Sending a start-up query of the later build steps and reading the link
// for its answers: the answer timer around each wait, the time-out and end
// pseudo events, and the event stock for the steps that keep events.
#include "vtsp_reqtbl_query.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vtsp_bastbl.h"
#include "vtsp_errlog.h"
#include "vtsp_event.h"
#include "vtsp_link.h"
#include "vtsp_port.h"
#include "vtsp_trace.h"

// The link routines come with the link component; bound weakly so that the
// library loads without it (every query then fails with a record).
#pragma weak com_dtspRecv
#pragma weak com_dtspSend
#pragma weak com_k7qxSendBuffConvert
#pragma weak com_dtspEventStock

void req_tblErrLog(VTSP_ERRCODE code, DWORD detail, const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  com_dtspErrLog(code, detail, text);
}

int req_tblTimerStart(const char *routine) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  // A time-out left from an answer that came just in time must not end the
  // wait that starts now.
  if (G_tsp_timeoute != nullptr) ResetEvent(G_tsp_timeoute);
  BOOL set = G_tsp_timstarte != nullptr && SetEvent(G_tsp_timstarte);
  DWORD err = GetLastError();
  BYTE rec[13];
  rec[0] = 'a';
  com_PutLE32(rec + 1, b != nullptr ? b->tspRequestID.load() : 0);
  com_PutLE32(rec + 5, (DWORD)set);
  com_PutLE32(rec + 9, b != nullptr ? b->socktimer.load() : 0);
  com_dtspTraceLog(VTSP_TRC_INTERNAL, rec, sizeof(rec));
  if (!set) {
    REQ_TBLLOG(VTSP_ERR_EVT_OPEN, err, "%s  %d  %s()==>SetEvent( G_tsp_timstarte )!", routine);
    return -1;
  }
  return 0;
}

int req_tblTimerStop(const char *routine) {
  if (G_tsp_timstope == nullptr || !SetEvent(G_tsp_timstope)) {
    REQ_TBLLOG(VTSP_ERR_EVT_SET, GetLastError(), "%s  %d  %s()==>SetEvent( G_tsp_timstope )!", routine);
    return -1;
  }
  return 0;
}

int req_tblSendRaw(const void *datagram, DWORD len, const char *routine) {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_dtspSend == nullptr) {
    REQ_TBLLOG(VTSP_ERR_SOCK_SEND, 0, "%s  %d  %s()==>com_dtspSend() missing!", routine);
    return -1;
  }
  if (com_dtspSend(len, datagram, &code, &detail) != 0) {
    REQ_TBLLOG(code, detail, "%s  %d  %s()==>com_dtspSend()!", routine);
    return -1;
  }
  return 0;
}

int req_tblSend(char letter, BYTE sub, const char *port, const char *routine) {
  BYTE q[VTSP_RCVMSG_MAX];
  memset(q, 0, sizeof(q));
  q[0] = VTSP_STX;
  q[1] = 6;
  q[2] = (BYTE)letter;
  q[3] = sub;
  if (port != nullptr) memcpy(q + 4, port, 4);
  q[8] = VTSP_ETX;
  if (com_k7qxSendBuffConvert == nullptr) {
    REQ_TBLLOG(VTSP_ERR_SOCK_SEND, 0, "%s  %d  %s()==>com_k7qxSendBuffConvert() missing!", routine);
    return -1;
  }
  com_k7qxSendBuffConvert(q);
  DWORD len = 8 + com_GetLE32(q + 4);
  if (len > sizeof(q)) return -1;
  return req_tblSendRaw(q, len, routine);
}

BOOL req_tblIsPseudo(const BYTE *m, DWORD len, const char *two) {
  return len >= 10 && m[0] == VTSP_STX && m[7] == 'e' && m[8] == (BYTE)two[0] && m[9] == (BYTE)two[1];
}

BOOL req_tblIsAnswer(const BYTE *m, DWORD len, char letter, int code) {
  if (len < 9 || m[0] != VTSP_STX || m[1] != 0xFF || m[2] != 0xFF || m[3] != 0xFF || m[4] != 0xFF) return FALSE;
  if (m[VTSP_MSG_KIND] != (BYTE)letter) return FALSE;
  return code < 0 || m[VTSP_MSG_CODE] == (BYTE)code;
}

BOOL req_tblIsTextEvent(const BYTE *m, DWORD len) {
  if (len <= VTSP_RCV_KIND || m[0] != VTSP_STX || m[VTSP_RCV_KIND] != 'e') return FALSE;
  // A binary message has 0xFF in bytes 1-4; the text form has its length there.
  return !(m[1] == 0xFF && m[2] == 0xFF && m[3] == 0xFF && m[4] == 0xFF);
}

int req_tblRecv(BYTE *msg, DWORD *len, DWORD others, const char *routine) {
  for (;;) {
    memset(msg, 0, VTSP_RCVMSG_MAX);
    DWORD n = VTSP_RCVMSG_MAX;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    if (com_dtspRecv == nullptr) {
      REQ_TBLLOG(VTSP_ERR_SOCK_RECV, 0, "%s  %d  %s()==>com_dtspRecv() missing!", routine);
      return -1;
    }
    if (com_dtspRecv(&n, msg, &c, &d) != 0) {
      REQ_TBLLOG(c, d, "%s  %d  %s()==>com_dtspRecv()!", routine);
      return -1;
    }
    if (n > VTSP_RCVMSG_MAX) n = VTSP_RCVMSG_MAX;
    // The answer timer expired or the provider is ending: no answer comes.
    if (req_tblIsPseudo(msg, n, "TO") || req_tblIsPseudo(msg, n, "ED")) return 1;
    if (req_tblIsPseudo(msg, n, "NC")) {
      if (others & VTSP_TBL_ONCE) return 2;
      continue;
    }
    if (req_tblIsTextEvent(msg, n)) {
      // A lost append costs that one event; the build goes on.
      if ((others & VTSP_TBL_STOCK) && com_dtspEventStock != nullptr) com_dtspEventStock(msg, n);
      if (others & VTSP_TBL_ONCE) return 2;
      continue;
    }
    *len = n;
    return 0;
  }
}

BOOL req_tblLinkPending() { return G_tsp_com_bufptr < G_tsp_com_buffill; }

BOOL req_tblPortIs(const BYTE *m, DWORD len, const char *port) {
  if (len < 11) return FALSE;
  WORD hex = 0;
  com_k7qxPortNoConvertToHex(port, &hex);
  return com_GetLE16(m + VTSP_MSG_PORT) == hex;
}

void req_tblPortText(const BYTE *p, char *out) {
  WORD hex = com_GetLE16(p);
  com_k7qxPortNoConvertToStr(hex, out);
  out[4] = '\0';
  // No port: an empty text, so that "set" tests see nothing.
  if (hex == VTSP_PORTHEX_NONE || out[0] == ' ') memset(out, 0, 5);
}

int req_tblBadAnswer(const char *routine, DWORD detail, const char *what) {
  REQ_TBLLOG(VTSP_ERR_TBL_BADANSWER, detail, "%s  %d  %s() %s!", routine, what);
  return -1;
}

BOOL req_tblPortSet(const char *port) { return port != nullptr && port[0] != '\0' && port[0] != ' '; }

BOOL req_tblPortNumber(const char *port, char letter, DWORD *number) {
  if (!req_tblPortSet(port) || port[0] != letter) return FALSE;
  DWORD n = 0;
  for (int i = 1; i <= 3; i++) {
    if (port[i] < '0' || port[i] > '9') return FALSE;
    n = n * 10 + (DWORD)(port[i] - '0');
  }
  *number = n;
  return TRUE;
}
