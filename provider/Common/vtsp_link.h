// The link to the driver: sending datagrams to its endpoint, receiving one
// message at a time with keep-alive supervision and pseudo events, the
// event stock, and the wrapping of requests into driver datagrams.
#pragma once

#include <winsock2.h>

#include "k7qxcomm.h"
#include "vtsp_defs.h"
#include "vtsp_frames.h"

// The driver's UDP endpoint from K7QX_COMM_init; the link socket accepts
// datagrams from this endpoint only.
extern struct sockaddr_in G_tsp_drvaddr;

// Keep-alive clock (seconds since 1970; G_time_start 0 = not running) and
// the flag the window thread raises while it rewrites both after a change
// of the system clock.
extern std::atomic<LONGLONG> G_time_start;
extern std::atomic<LONGLONG> G_time_now;
extern std::atomic<LONG> G_time_change;

// Path of the event stock file ("<log folder>\reqevtstk").
extern char G_tsp_stkevtfile[VTSP_PATH_MAX];

// The in-memory copy of the stock file (region "vtsp_m_sev", filled by the
// request thread), its size in bytes and the read offset.
extern BYTE *G_tsp_stkevtp;
extern HANDLE G_tsp_stkevth;
extern DWORD G_tsp_stkevtsize;
extern DWORD G_tsp_stkevtofs;

// Sends a datagram to the driver's endpoint (resets "TIMEND" and "TIMSTR").
int com_dtspSend(DWORD len, const void *datagram, VTSP_ERRCODE *code, DWORD *detail);

// One message: len in/out (in the capacity of msg, at least VTSP_PSEUDO_LEN).
// Link loss: -1 with 0x0207 (socket), 0x020F (keep-alive silence or a
// receive error) or 0x0210 (driver report).
int com_dtspRecv(DWORD *len, BYTE *msg, VTSP_ERRCODE *code, DWORD *detail);

// What the driver's last report (the cause of a 0x0210) said, as text for
// the error record: its kind, what its code means, the code and its detail.
void com_dtspDriverReportText(char *text, size_t size);

// Closes the link socket and the request socket; always 0 (failures are
// ORed into the code: 0x20000 link socket, 0x10000 request socket).
int com_dtspDelSockets(VTSP_ERRCODE *code, DWORD *detail);

// The next stocked event (len in/out as for com_dtspRecv); length 0 when
// there is none left.
int com_dtspStkEvtSepa(DWORD *len, BYTE *msg, VTSP_ERRCODE *code, DWORD *detail);

// Appends one text-form event (len bytes at msg) to the stock file.
int com_dtspEventStock(const BYTE *msg, DWORD len);

// Length of a text-form event (six fields from 17, then 0x03) within avail
// bytes; 0 or -1 with {0x6002, byte found}.
int com_dtspTextEventLen(const BYTE *msg, DWORD avail, DWORD *len, VTSP_ERRCODE *code, DWORD *detail);

// Wraps the binary request of a record into a driver datagram and records
// the pending request (code, port, tspRequestID). -1 for a record that holds
// no sendable frame (failed conversion, or longer than the driver takes):
// nothing is recorded and the request must be failed, not sent.
int com_k7qxReqSendBuffConvert(const VTSP_REQREC *rec, K7QXCOMM_SENDDG *dg);

// Converts a start-up query (query letter at 2, sub-code at 3, port text at
// 4-7) in place into a driver datagram; its size is 8 + the length word.
int com_k7qxSendBuffConvert(BYTE *buf);
