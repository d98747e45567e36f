// Frames between the provider and the PBX: the request record, the text and
// binary request forms, the messages the PBX sends (binary as received, text
// after conversion), the decoded event record, and the routines that measure,
// separate and convert them.
//
// Every routine that reads bytes from the PBX is bounded by the bytes that
// are really there: a message whose length cannot be worked out inside its
// datagram is refused with 0x6002 and the rest of the datagram is dropped.
#pragma once

#include <windows.h>

#include "vtsp_port.h"

// ---------------------------------------------------------------------------
// Sizes.
#define VTSP_RCVBUFF_SIZE 8196 // one datagram from the driver
#define VTSP_RCVMSG_SIZE 1792  // one message handed to a reader
#define VTSP_REQREC_SIZE 1036
#define VTSP_FRAME_SIZE 1024   // frame part of a request record

// Error codes of the receive data (category 0x60) used here.
#define VTSP_ERR_STXCODE 0x6001 // no 0x02 where a message must begin
#define VTSP_ERR_ETXCODE 0x6002 // no 0x03 where the message must end

#define VTSP_STX 0x02
#define VTSP_ETX 0x03

// ---------------------------------------------------------------------------
// VTSP_REQREC: the record that travels by UDP to the request thread.
#define VTSP_REQKIND_END 1
#define VTSP_REQKIND_REQUEST 2
#define VTSP_REQKIND_RESTART 3

#define VTSP_REQ_PARKSTATE 97
#define VTSP_REQ_OUTOFSERVICE 98
#define VTSP_REQ_TSPREINIT 99
#define VTSP_REQ_FORWARD 13

typedef struct _VTSP_REQREC {
  LONG reqkind;  // VTSP_REQKIND_*
  LONG reqclass; // 0 for frames built in binary form; 97-99 handled inside
  LONG framelen; // bytes from the frame's 0x02 to its 0x03
  BYTE frame[VTSP_FRAME_SIZE]; // VTSP_TXTFRAME (text record) or VTSP_PBXFRAME
} VTSP_REQREC;
static_assert(sizeof(VTSP_REQREC) == VTSP_REQREC_SIZE);

// VTSP_TXTFRAME: text form of an "R" request or "C" command.
typedef struct _VTSP_TXTFRAME {
  BYTE stx;      // 0x02
  BYTE len;      // length byte
  char kind;     // "R" or "C"
  char code[2];  // two-letter code
  char port[4];  // VTSP_PORTID without NUL
  BYTE reqid[8]; // first four bytes: request ID or call handle
  BYTE fields[VTSP_FRAME_SIZE - 17]; // length byte + characters, repeated; then 0x03
} VTSP_TXTFRAME;
static_assert(sizeof(VTSP_TXTFRAME) == VTSP_FRAME_SIZE);
#define VTSP_TXT_KIND 2
#define VTSP_TXT_CODE 3
#define VTSP_TXT_PORT 5
#define VTSP_TXT_REQID 9
#define VTSP_TXT_FIELDS 17

// VTSP_PBXFRAME: binary form of a request.
typedef struct _VTSP_PBXFRAME {
  BYTE stx;      // 0x02
  BYTE len[2];   // bytes from the kind letter to the last parameter, LE
  char kind;     // "R" or "C"
  BYTE func;     // binary function code (VTSP_SHUBETSU)
  BYTE port[2];  // VTSP_PORTHEX, LE
  BYTE reqid[4]; // request ID or call handle
  BYTE param[VTSP_FRAME_SIZE - 11]; // parameters, then 0x03
} VTSP_PBXFRAME;
static_assert(sizeof(VTSP_PBXFRAME) == VTSP_FRAME_SIZE);
#define VTSP_PBX_LEN 1
#define VTSP_PBX_KIND 3
#define VTSP_PBX_FUNC 4
#define VTSP_PBX_PORT 5
#define VTSP_PBX_REQID 7
#define VTSP_PBX_PARAM 11

// ---------------------------------------------------------------------------
// Messages from the PBX in binary form, as held in the receive buffer
// (positions from the message's 0x02).
#define VTSP_MSG_LEN 5
#define VTSP_MSG_KIND 7
#define VTSP_MSG_CODE 8
#define VTSP_MSG_PORT 9

// VTSP_RCVMSG in text form ("r", "c", "e"): positions from the 0x02.
#define VTSP_RCV_LEN 1
#define VTSP_RCV_KIND 3
#define VTSP_RCV_CODE 4
#define VTSP_RCV_PORT 6
#define VTSP_RCV_REQID 10  // "r", "c"
#define VTSP_RCV_RESULT 14 // "r", "c"
#define VTSP_RCV_ERROR 15  // "r", "c": three digits
#define VTSP_RCV_DATA 18   // "r"
#define VTSP_RCV_KEY 10    // "e": three digits or blanks
#define VTSP_RCV_DSPORT 13 // "e": far-end port text or blanks
#define VTSP_RCV_FIELDS 17 // "e": six length-prefixed fields

// Pseudo events made from local events (kind at 7, code at 8-9).
#define VTSP_PSEUDO_LEN 27
#define VTSP_PSEUDO_TIMEOUT "eTO-time-out-"
#define VTSP_PSEUDO_NEWCALL "eNC-new-call-"
#define VTSP_PSEUDO_END "eED-end-rqst-"

// ---------------------------------------------------------------------------
// VTSP_EVENTPART: the decoded form of one text-form event.
#define VTSP_EVENTPART_ITEMS 7
#define VTSP_EVENTPART_ITEMDATA 128
typedef struct _VTSP_EVENTITEM {
  DWORD len;
  BYTE data[VTSP_EVENTPART_ITEMDATA];
} VTSP_EVENTITEM;
typedef struct _VTSP_EVENTPART {
  char kind;      // 0: "e"
  char code[2];   // 1-2
  char rsv1[2];   // 3-4
  char myport[4]; // 5-8
  char rsv2[4];   // 9-12
  char keyno[3];  // 13-15
  char rsv3[1];   // 16
  char dsport[4]; // 17-20
  char rsv4[7];   // 21-27
  VTSP_EVENTITEM item[VTSP_EVENTPART_ITEMS]; // 28 + 132 k
} VTSP_EVENTPART;
static_assert(sizeof(VTSP_EVENTPART) == 952);
static_assert(offsetof(VTSP_EVENTPART, item) == 28);

// ---------------------------------------------------------------------------
// The link receive buffer: one datagram, its fill and the read position.
// One spare byte stays 0 behind the largest datagram.
extern BYTE G_tsp_com_rcvbuff[VTSP_RCVBUFF_SIZE + 1];
extern DWORD G_tsp_com_buffill;
extern DWORD G_tsp_com_bufptr;

// Empties the receive buffer (zeroed, fill and position 0).
void com_dtspRcvBuffClear();
// Puts one datagram into the receive buffer (at most VTSP_RCVBUFF_SIZE bytes
// are kept) and sets the read position to 0.
void com_dtspRcvBuffLoad(const BYTE *data, DWORD len);

// ---------------------------------------------------------------------------
// Frame lengths (binary form; avail = bytes of the datagram from msg on).

// Length of a message by the rule "fields from pos, count" (for kind "e" the
// event table decides, for "u" the "u" rule). 0 with the length, or -1 with
// {0x6002, byte found in place of the 0x03} (detail 0 when the place lies
// beyond the datagram).
int com_dtspDenbunLen(const BYTE *msg, DWORD avail, DWORD pos, DWORD count, DWORD *len, DWORD *code,
                      DWORD *detail);

// Length of the message at msg by the rule of its kind letter; "r" results of
// fixed length and kinds outside the table (rest of the datagram) are taken
// without a 0x03 check. 0 or -1 as above.
int com_dtspMessageLen(const BYTE *msg, DWORD avail, DWORD *len, DWORD *code, DWORD *detail);

// Separates the message at the read position of the receive buffer into the
// caller's buffer: the start-up answers and "k" keep their binary form (the
// sub-code of "a", "f", "s", "u" becomes its digit), "r", "c" and "e" become
// the text form, any other kind is the rest of the datagram. len is in/out:
// in the capacity of msg, out the length written. On success the read
// position moves past the binary message. On failure: -1; a message whose
// length cannot be trusted empties the buffer, a message that is measured but
// does not fit the caller's buffer or whose fields contradict its length is
// skipped alone.
int com_dtspRecvSepaNext(DWORD *len, BYTE *msg, DWORD *code, DWORD *detail);

// The separators by kind (same contract; the message at the read position
// must be of their kind).
int com_dtspRecvSepa_a(DWORD *len, BYTE *msg, DWORD *code, DWORD *detail);
int com_dtspRecvSepa_d(DWORD *len, BYTE *msg, DWORD *code, DWORD *detail);
int com_dtspRecvSepa_f(DWORD *len, BYTE *msg, DWORD *code, DWORD *detail);
int com_dtspRecvSepa_s(DWORD *len, BYTE *msg, DWORD *code, DWORD *detail);
int com_dtspRecvSepa_k(DWORD *len, BYTE *msg, DWORD *code, DWORD *detail);
int com_k7qxtspRecvSepa_t(DWORD *len, BYTE *msg, DWORD *code, DWORD *detail);
int com_k7qxtspRecvSepa_l(DWORD *len, BYTE *msg, DWORD *code, DWORD *detail);
int com_k7qxtspRecvSepa_u(DWORD *len, BYTE *msg, DWORD *code, DWORD *detail);
int com_k7qxtspRecvSepa_p(DWORD *len, BYTE *msg, DWORD *code, DWORD *detail);
int com_dtspRecvSepa_e(DWORD *len, BYTE *msg, DWORD *binlen, DWORD *code, DWORD *detail);

// ---------------------------------------------------------------------------
// Conversions of what the PBX sends into the text form.

// One binary "e" event into its text form (built in a zero-filled area of
// VTSP_RCVMSG_SIZE bytes; textcap must be at least that). binlen tells how far
// the message reaches. -1 with {0x6002, byte} when it cannot be measured
// (binlen 0), or with {0x6002, 0} when its fields contradict its length
// (binlen set: the caller may step over it).
int com_k7qxtspSepa_e(const BYTE *bin, DWORD avail, DWORD *textlen, BYTE *text, DWORD textcap, DWORD *binlen,
                      DWORD *code, DWORD *detail);

// One binary "r" or "c" result into its text form; same contract.
int com_k7qxtspSepa_r(const BYTE *bin, DWORD avail, DWORD *textlen, BYTE *text, DWORD textcap, DWORD *binlen,
                      DWORD *code, DWORD *detail);
int com_k7qxtspSepa_c(const BYTE *bin, DWORD avail, DWORD *textlen, BYTE *text, DWORD textcap, DWORD *binlen,
                      DWORD *code, DWORD *detail);

// Two letters of an "r" answer's function code / a "c" answer's command /
// an "e" event's code; two zero bytes where there are none.
void com_k7qxRcodeName(BYTE func, char *two);
void com_k7qxCcodeName(BYTE func, char *two);
void com_k7qxEcodeName(BYTE code, char *two);

// Splits a text-form event (textlen bytes) into a VTSP_EVENTPART. Fields are
// cut at the end of the text, items at 128 bytes. Always 0.
int com_dtspEventPart(const BYTE *text, DWORD textlen, VTSP_EVENTPART *part);
