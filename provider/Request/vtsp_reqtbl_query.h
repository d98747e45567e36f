// The start-up query as the later build steps use it: send, then read the
// link message by message with the answer timer running.
#pragma once

#include "vtsp_defs.h"
#include "vtsp_frames.h"
#include "vtsp_reqtbl.h"

#define VTSP_TBL_DROP 0   // every message that is not the answer is dropped
#define VTSP_TBL_STOCK 1  // text-form events go to the event stock
#define VTSP_TBL_ONCE 2   // return after one message: 2 when it was an event

// An error record whose format takes the source file and line first.
void req_tblErrLog(VTSP_ERRCODE code, DWORD detail, const char *format, ...) __attribute__((format(printf, 3, 4)));
#define REQ_TBLLOG(code, detail, format, ...) \
  req_tblErrLog((code), (detail), (format), __FILE__, __LINE__, ##__VA_ARGS__)

int req_tblTimerStart(const char *routine);
int req_tblTimerStop(const char *routine);
// A short query (letter, sub-code byte, port text or NULL), converted and sent.
int req_tblSend(char letter, BYTE sub, const char *port, const char *routine);
int req_tblSendRaw(const void *datagram, DWORD len, const char *routine);
// The next message that is not an event (events are stocked or dropped by
// others): 0 with the message in msg (VTSP_RCVMSG_MAX bytes) and its length,
// 1 for the time-out or end pseudo event, -1 for a receive error (logged).
int req_tblRecv(BYTE *msg, DWORD *len, DWORD others, const char *routine);
// A binary answer of this kind letter and code byte (-1: any).
BOOL req_tblIsAnswer(const BYTE *m, DWORD len, char letter, int code);
BOOL req_tblIsPseudo(const BYTE *m, DWORD len, const char *two);
BOOL req_tblIsTextEvent(const BYTE *m, DWORD len);
// Whether the link receive buffer still holds unread messages.
BOOL req_tblLinkPending();
// The answer's port (bytes 9-10) is this port text.
BOOL req_tblPortIs(const BYTE *m, DWORD len, const char *port);
// Port text of a 16-bit port field; no port gives an empty text.
void req_tblPortText(const BYTE *p, char *out);
BOOL req_tblPortSet(const char *port);
// Letter and three digits of a port text.
BOOL req_tblPortNumber(const char *port, char letter, DWORD *number);
// Error record of an answer the tables cannot take; returns -1.
int req_tblBadAnswer(const char *routine, DWORD detail, const char *what);
