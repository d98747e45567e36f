// The link receive buffer and the separation of one datagram into its
// messages: each call hands out the message at the read position and moves
// past it.
#include "vtsp_frames.h"

BYTE G_tsp_com_rcvbuff[VTSP_RCVBUFF_SIZE + 1];
// A fill of 0 means nothing is left to separate; the read position is an offset below the fill
// while messages remain.
DWORD G_tsp_com_buffill;
DWORD G_tsp_com_bufptr;

void com_dtspRcvBuffClear() {
  memset(G_tsp_com_rcvbuff, 0, sizeof(G_tsp_com_rcvbuff));
  G_tsp_com_buffill = 0;
  G_tsp_com_bufptr = 0;
}

// Replaces whatever was still unread, and drops bytes beyond VTSP_RCVBUFF_SIZE.
void com_dtspRcvBuffLoad(const BYTE *data, DWORD len) {
  com_dtspRcvBuffClear();
  if (len > VTSP_RCVBUFF_SIZE) len = VTSP_RCVBUFF_SIZE;
  if (data != nullptr && len > 0) memcpy(G_tsp_com_rcvbuff, data, len);
  G_tsp_com_buffill = len;
}

namespace {

// Kind letters whose sub-code is handed on as its digit.
bool SubToDigit(BYTE kind) { return kind == 'a' || kind == 'f' || kind == 's' || kind == 'u'; }

// The message at the read position, by kind. want: the kind a named
// separator expects (0 = any).
int SepaAt(BYTE want, DWORD *len, BYTE *out, DWORD *binlen_out, DWORD *code, DWORD *detail) {
  // On entry *len is the room in out; from here on it is the result, 0 on failure, so callers must
  // set it again before each call.
  DWORD cap = *len;
  *len = 0;
  DWORD pos = G_tsp_com_bufptr;
  if (pos >= G_tsp_com_buffill || G_tsp_com_buffill > VTSP_RCVBUFF_SIZE) {
    com_dtspRcvBuffClear();
    *code = VTSP_ERR_STXCODE;
    *detail = 0;
    return -1;
  }
  const BYTE *msg = G_tsp_com_rcvbuff + pos;
  DWORD avail = G_tsp_com_buffill - pos;
  // Without a start byte here no later message can be located, so the whole datagram is dropped.
  if (msg[0] != VTSP_STX) {
    com_dtspRcvBuffClear();
    *code = VTSP_ERR_STXCODE;
    *detail = 0;
    return -1;
  }
  BYTE kind = avail > VTSP_MSG_KIND ? msg[VTSP_MSG_KIND] : 0;
  // A mismatch also discards the messages behind this one; the kind is 0 when the datagram ends
  // before the kind byte.
  if (want != 0 && kind != want) {
    com_dtspRcvBuffClear();
    *code = VTSP_ERR_ETXCODE;
    *detail = 0;
    return -1;
  }

  DWORD binlen = 0;
  int rc = 0;
  // These kinds are converted to text, whose length can differ from the binary one. It goes to a
  // local buffer first, so out stays untouched if the text exceeds the caller's room.
  if (kind == 'r' || kind == 'c' || kind == 'e') {
    BYTE text[VTSP_RCVMSG_SIZE];
    DWORD textlen = 0;
    if (kind == 'r') {
      rc = com_k7qxtspSepa_r(msg, avail, &textlen, text, sizeof(text), &binlen, code, detail);
    } else if (kind == 'c') {
      rc = com_k7qxtspSepa_c(msg, avail, &textlen, text, sizeof(text), &binlen, code, detail);
    } else {
      rc = com_k7qxtspSepa_e(msg, avail, &textlen, text, sizeof(text), &binlen, code, detail);
    }
    if (rc == 0 && textlen > cap) {
      *code = VTSP_ERR_ETXCODE;
      *detail = 0;
      rc = -1;
    }
    if (rc == 0) {
      memcpy(out, text, textlen);
      *len = textlen;
    }
  } else {
    rc = com_dtspMessageLen(msg, avail, &binlen, code, detail);
    // binlen stays set here, so a message too big for the caller is reported as an error yet still
    // stepped over below.
    if (rc == 0 && binlen > cap) {
      *code = VTSP_ERR_ETXCODE;
      *detail = 0;
      rc = -1;
    }
    if (rc == 0) {
      memcpy(out, msg, binlen);
      // Sub-code 2 becomes 0x32, the character '2'; only the copy in out changes.
      if (SubToDigit(kind) && binlen > VTSP_MSG_CODE) out[VTSP_MSG_CODE] |= 0x30;
      *len = binlen;
    }
  }

  if (binlen == 0 || binlen > avail) {
    // The length cannot be trusted: nothing behind it can be found either.
    com_dtspRcvBuffClear();
    // A failed conversion or length rule has already set its own code and detail, which are kept.
    if (rc == 0) {
      *code = VTSP_ERR_ETXCODE;
      *detail = 0;
    }
    *len = 0;
    return -1;
  }
  // Measured: step over it, whether it could be handed out or not.
  G_tsp_com_bufptr = pos + binlen;
  // Taking the last message resets the fill to 0, which is how a reading loop knows to stop.
  if (G_tsp_com_bufptr >= G_tsp_com_buffill) com_dtspRcvBuffClear();
  // Written only once a message is measured; the earlier failure returns leave the caller's value
  // as it was.
  if (binlen_out != nullptr) *binlen_out = binlen;
  return rc;
}

} // namespace

// A return of -1 doesn't mean the buffer is finished: after a measured but failed message the next
// call continues behind it.
int com_dtspRecvSepaNext(DWORD *len, BYTE *msg, DWORD *code, DWORD *detail) {
  return SepaAt(0, len, msg, nullptr, code, detail);
}

int com_dtspRecvSepa_a(DWORD *len, BYTE *msg, DWORD *code, DWORD *detail) { return SepaAt('a', len, msg, nullptr, code, detail); }
int com_dtspRecvSepa_d(DWORD *len, BYTE *msg, DWORD *code, DWORD *detail) { return SepaAt('d', len, msg, nullptr, code, detail); }
int com_dtspRecvSepa_f(DWORD *len, BYTE *msg, DWORD *code, DWORD *detail) { return SepaAt('f', len, msg, nullptr, code, detail); }
int com_dtspRecvSepa_s(DWORD *len, BYTE *msg, DWORD *code, DWORD *detail) { return SepaAt('s', len, msg, nullptr, code, detail); }
int com_dtspRecvSepa_k(DWORD *len, BYTE *msg, DWORD *code, DWORD *detail) { return SepaAt('k', len, msg, nullptr, code, detail); }
int com_k7qxtspRecvSepa_t(DWORD *len, BYTE *msg, DWORD *code, DWORD *detail) { return SepaAt('t', len, msg, nullptr, code, detail); }
int com_k7qxtspRecvSepa_l(DWORD *len, BYTE *msg, DWORD *code, DWORD *detail) { return SepaAt('l', len, msg, nullptr, code, detail); }
int com_k7qxtspRecvSepa_u(DWORD *len, BYTE *msg, DWORD *code, DWORD *detail) { return SepaAt('u', len, msg, nullptr, code, detail); }
int com_k7qxtspRecvSepa_p(DWORD *len, BYTE *msg, DWORD *code, DWORD *detail) { return SepaAt('p', len, msg, nullptr, code, detail); }
// binlen receives the bytes consumed from the buffer, while *len is the length of the converted
// text.
int com_dtspRecvSepa_e(DWORD *len, BYTE *msg, DWORD *binlen, DWORD *code, DWORD *detail) {
  return SepaAt('e', len, msg, binlen, code, detail);
}
