// The start-up query: one request in the shared query buffer, the answer
// timer started, then the link read until the expected answer or the
// time-out. The request thread (or the restart thread) is the only reader of
// the link while it runs.
#include "vtsp_req.h"

#include "req_link_weak.h"

#include <cstdarg>
#include <cstdio>

#include "vtsp_core.h"
#include "vtsp_errlog.h"
#include "vtsp_event.h"
#include "vtsp_link.h"
#include "vtsp_port.h"
#include "vtsp_trace.h"

BYTE G_tsp_reqsendbuff[VTSP_RCVMSG_MAX];
BYTE G_tsp_reqrcvbuff[VTSP_RCVMSG_MAX];
DWORD G_tsp_reqrcvlen = 0;

void req_ErrLogf(VTSP_ERRCODE code, DWORD detail, const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  com_dtspErrLog(code, detail, text);
}

int req_dtspTimerStart(const char *routine) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  // A time-out left over from an answer that came just in time must not end
  // this wait.
  ResetEvent(G_tsp_timeoute);
  BOOL set = SetEvent(G_tsp_timstarte);
  DWORD err = GetLastError();
  BYTE rec[13];
  rec[0] = 'a';
  com_PutLE32(rec + 1, b != nullptr ? b->tspRequestID.load() : 0);
  com_PutLE32(rec + 5, (DWORD)set);
  com_PutLE32(rec + 9, b != nullptr ? b->socktimer.load() : 0);
  com_dtspTraceLog(VTSP_TRC_INTERNAL, rec, sizeof(rec));
  if (!set) {
    REQ_ERRLOG(VTSP_ERR_EVT_OPEN, err, "%s  %d  %s()==>SetEvent( G_tsp_timstarte )!", routine);
    return -1;
  }
  return 0;
}

int req_dtspTimerStop(const char *routine) {
  if (!SetEvent(G_tsp_timstope)) {
    REQ_ERRLOG(VTSP_ERR_EVT_SET, GetLastError(), "%s  %d  %s()==>SetEvent( G_tsp_timstope )!", routine);
    return -1;
  }
  return 0;
}

int req_dtspQuerySendRaw(const void *datagram, DWORD len, const char *routine) {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_dtspSend(len, datagram, &code, &detail) != 0) {
    REQ_ERRLOG(code, detail, "%s  %d  %s()==>com_dtspSend()!", routine);
    return -1;
  }
  return req_dtspTimerStart(routine);
}

int req_dtspQuerySend(char letter, BYTE sub, const char *port, const char *routine) {
  BYTE *q = G_tsp_reqsendbuff;
  memset(q, 0, sizeof(G_tsp_reqsendbuff));
  q[0] = VTSP_STX;
  q[1] = 6;
  q[2] = (BYTE)letter;
  q[3] = sub;
  if (letter == 'D' && sub == 0) {
    q[4] = (G_tsp_bastblp != nullptr && G_tsp_bastblp->brigeMode != 0) ? 2 : 1;
  } else if (port != nullptr) {
    memcpy(q + 4, port, 4);
  }
  q[8] = VTSP_ETX;
  com_k7qxSendBuffConvert(q);
  DWORD len = 8 + com_GetLE32(q + 4);
  return req_dtspQuerySendRaw(q, len, routine);
}

namespace {

bool IsPseudo(const BYTE *m, DWORD len, const char *code) {
  return len >= 10 && m[0] == VTSP_STX && m[7] == 'e' && m[8] == (BYTE)code[0] && m[9] == (BYTE)code[1];
}

bool IsAnswer(const BYTE *m, DWORD len, char letter, int code, const char *port) {
  if (len < 9 || m[0] != VTSP_STX || m[7] != (BYTE)letter) return false;
  if (code >= 0 && m[8] != (BYTE)code) return false;
  if (port != nullptr) {
    if (len < 11) return false;
    WORD hex = 0;
    com_k7qxPortNoConvertToHex(port, &hex);
    if (com_GetLE16(m + 9) != hex) return false;
  }
  return true;
}

} // namespace

int req_dtspQueryAwait(char letter, int code, const char *port, int others, const char *routine) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return -1;
  const DWORD started = GetTickCount();
  const DWORD bound = b->socktimer * 1000 + VTSP_QRY_GRACE_MS;
  for (;;) {
    memset(G_tsp_reqrcvbuff, 0, sizeof(G_tsp_reqrcvbuff));
    DWORD len = sizeof(G_tsp_reqrcvbuff);
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    if (com_dtspRecv(&len, G_tsp_reqrcvbuff, &c, &d) != 0) {
      REQ_ERRLOG(c, d, "%s  %d  %s()==>com_dtspRecv()!", routine);
      return -1;
    }
    const BYTE *m = G_tsp_reqrcvbuff;
    if (IsPseudo(m, len, "TO")) {
      // Said here, so that a start-up that fails for want of an answer says why.
      REQ_ERRLOG(VTSP_ERR_EVT_TIMEOUT, 0, "%s  %d  %s() no answer [%c] in time!", routine, letter);
      return -1;
    }
    if (IsPseudo(m, len, "ED")) {
      // The provider is going down: no answer is awaited any more.
      REQ_ERRLOG(VTSP_ERR_STS_INFORMATION, 0, "%s  %d  %s()==>com_dtspRecv() end request!", routine);
      return -1;
    }
    if (IsAnswer(m, len, letter, code, port)) {
      G_tsp_reqrcvlen = len;
      return req_dtspTimerStop(routine);
    }
    if (others == VTSP_QRY_STOCK && len > VTSP_RCV_KIND && m[0] == VTSP_STX && m[VTSP_RCV_KIND] == 'e' &&
        !IsPseudo(m, len, "NC"))
      com_dtspEventStock(m, len);
    // A link that keeps talking without the answer must not hold the build
    // beyond the answer time, even without the timer thread.
    if (GetTickCount() - started > bound) {
      REQ_ERRLOG(VTSP_ERR_EVT_TIMEOUT, 0, "%s  %d  %s()==>no answer [%c]!", routine, letter);
      return -1;
    }
  }
}

int req_dtspQuery(char letter, BYTE sub, const char *port, char answer, int code, const char *awaitport, int others,
                  const char *routine) {
  if (req_dtspQuerySend(letter, sub, port, routine) != 0) return -1;
  return req_dtspQueryAwait(answer, code, awaitport, others, routine);
}

int req_dtspAnswerLen(DWORD len, const char *routine) {
  if (G_tsp_reqrcvlen >= len) return 0;
  REQ_ERRLOG(VTSP_ERR_PBX_LENGTH, G_tsp_reqrcvlen, "%s  %d  %s() answer of %u bytes, %u expected!", routine,
             (unsigned)G_tsp_reqrcvlen, (unsigned)len);
  return -1;
}

void req_PortText(char letter, DWORD number, char *out) {
  number %= 1000;
  out[0] = letter;
  out[1] = (char)('0' + number / 100);
  out[2] = (char)('0' + number / 10 % 10);
  out[3] = (char)('0' + number % 10);
  out[4] = '\0';
}
