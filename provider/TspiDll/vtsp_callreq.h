// The call-control requests: the pending-request kinds written to a call
// entry, the text request frame and its builder, the steps every request on
// one or two existing calls shares, and the parsing of a destination text
// and of LINECALLPARAMS that make call, transfer and conference share.
#pragma once

#include <tspi.h>

#include "vtsp_calltbl.h"
#include "vtsp_frames.h"
#include "vtsp_line.h"

// Pending-request kinds (callreq_state) of the call-control requests.
#define PBRQADDTOCONFERENCE 2
#define PBRQANSWER 3
#define PBRQBLINDTRANSFER 4
#define PBRQCOMPLETECALL 5
#define PBRQCOMPLETETRANSFER 6
#define PBRQCONFERENCE 7
#define PBRQDIAL 8
#define PBRQDROP 9
#define PBRQHOLD 11
#ifndef PBRQMAKECALL
#define PBRQMAKECALL 12
#endif
#define PBRQPARK 13
#define PBRQPICKUP 14
#define PBRQPREPAREADDTOCONFERENCE 15
#define PBRQREDIRECT 16
#define PBRQREMOVEFROMCONFERENCE 18
#define PBRQSECURECALL 19
#define PBRQSENDUSERUSERINFO 20
#define PBRQSETUPCONFERENCE 21
#define PBRQSETUPTRANSFER 22
#define PBRQSWAPHOLD 23
#define PBRQUNHOLD 25
#define PBRQUNPARK 26
#define PBRQSETUPTRANSFEREX 59

// Limits of the text fields.
#define VTSP_DEST_MAX 32       // destination characters
#define VTSP_CALLER_MAX 16     // caller-number characters
#define VTSP_DESTTEXT_MAX 49   // a whole destination text
#define VTSP_UUI_MAX 128       // user-user information bytes
#define VTSP_DEVTEXT_MAX 33    // device-specific text bytes
#define VTSP_DEVAREA_MAX 35    // device-specific area of the call parameters

// The UI library that runs the talk/drop dialog.
#define VTSP_UIDLL_NAME "TLV_TSPUI.dll"

// A text request frame being built in its record.
typedef struct {
  VTSP_REQREC rec;
  DWORD pos;  // next byte of the frame
} VTSP_TXTBUILD;

// Zeroes the record and writes kind, class, STX, "R", code, port and the
// 64-bit identifier.
// A complete request failed before its answer (the close of its call, a
// reset of its line): its completion entry keeps the request's ID while the
// answer is due, and the PBX's end of the completion would complete that ID
// again; the answer, late, finds no request on the call. The entry goes with
// the request, as at its time-out. "COMPTBL" is held (taken before "LINE").
void dll_FreeCompletionOf(const VTSP_LINEREF *line, DWORD reqid);

void dll_TxtBegin(VTSP_TXTBUILD *t, LONG reqclass, const char *code, const char *port, ULONGLONG id);
// One field: a length byte and len bytes (len 0: an empty field).
void dll_TxtField(VTSP_TXTBUILD *t, const void *data, DWORD len);
// A key as three digits.
void dll_TxtKey(VTSP_TXTBUILD *t, const char *key3);
// The far-end port when the entry has one, else an empty field.
void dll_TxtPortIfKnown(VTSP_TXTBUILD *t, const VTSP_CALLTBLENTRY *e);
// ETX, length byte and frame length.
void dll_TxtEnd(VTSP_TXTBUILD *t);

// The binary record of a finished text frame, counted against the queue:
// 0, or the refusal (the conversion's refusal is LINEERR_OPERATIONFAILED:
// a record the PBX could not read is never sent; nothing is counted then).
LONG dll_CallReqPrepare(const VTSP_TXTBUILD *t, VTSP_REQREC *bin);
// Takes back the queue count of a prepared record that is not sent.
void dll_CallReqUncount();
// The line's "LINE" lock taken (true) or given back; a failure is logged.
bool dll_LockLine(const VTSP_LINEREF *line);
void dll_UnlockLine(const VTSP_LINEREF *line);
// Whether a call of the line other than except is in an active state, on
// any page: one on a page before except's is as much in the way as one after
// it. A dial tone counts only on an address of its own (not 0, 250, 251).
bool dll_OtherCallActive(const VTSP_LINEREF &line, const VTSP_CALLTBLENTRY *except);

// A request on one existing call (and, for swap hold, a second one on the
// same line). The entry checks run under the line's lock; fill writes the
// fields; extra may refuse after the state check (0 passes).
typedef struct _VTSP_CALLREQ {
  const char *code;      // "AN", "DR" ...
  LONG reqclass;
  DWORD pbrq;            // PBRQ* kind marked on the call
  const DWORD *states;   // accepted LINECALLSTATE_ values, 0 ends; null: any but IDLE
  bool vline;            // a virtual-extension line is accepted
  void *ctx;             // the request's own data for fill and extra
  LONG (*extra)(struct _VTSP_CALLREQ *r, const VTSP_LINEREF *line, VTSP_CALLTBLENTRY *e);
  void (*fill)(struct _VTSP_CALLREQ *r, const VTSP_LINEREF *line, VTSP_CALLTBLENTRY *e, VTSP_TXTBUILD *t);
  // Text of the error-log record after a failed send (after "PORT[%s] ").
  void (*logtext)(struct _VTSP_CALLREQ *r, const VTSP_CALLTBLENTRY *e, char *out, size_t size);
  // Swap hold: the held call, checked like the first on the same line.
  HDRVCALL second;
  const DWORD *second_states;
  VTSP_CALLTBLENTRY *second_entry;  // found by the checks
  // Set by extra when the request was TAPI's alone and is done already:
  // nothing goes to the PBX, and the request completes at once.
  bool ended_here;
} VTSP_CALLREQ;

// The entry checks of one call: the entry must still be the call TAPI
// named, free of requests and in an accepted state (null states: any but
// IDLE). 0 or the refusal.
LONG dll_CheckCallEntry(const VTSP_CALLTBLENTRY *e, HDRVCALL hd, const DWORD *states);

// Steps from the handle to the return of a request on existing calls; the
// running, first-party and argument checks are the caller's. Returns
// dwRequestID or the refusal.
LONG dll_CallRequest(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, VTSP_CALLREQ *r);

// A destination text split into destination and caller number (ANSI).
typedef struct {
  char dest[VTSP_DEST_MAX + 1];
  char caller[VTSP_CALLER_MAX + 1];
  DWORD destlen;
  DWORD callerlen;
} VTSP_DESTADDR;
// Parses TAPI's destination text; 0 or LINEERR_INVALADDRESS, or
// LINEERR_OPERATIONFAILED for a caller number the PBX is too old for.
LONG dll_ParseDestAddress(LPCWSTR text, VTSP_DESTADDR *out);
// A text that must be one destination without caller number (redirect,
// blind transfer): 0 or LINEERR_INVALADDRESS.
LONG dll_OneDestination(LPCWSTR text, char *dest, DWORD *len);

// What the call parameters give a request that creates a call.
typedef struct {
  bool keyfromarea;      // the device-specific area named the key
  DWORD key;             // the mapped key number when keyfromarea
  BYTE uui[VTSP_UUI_MAX];
  DWORD uuilen;
  char devtext[VTSP_DEVTEXT_MAX];
  DWORD devtextlen;
} VTSP_CALLPARAMS;
// Checks LINECALLPARAMS in the order of the make-call rules (bearer, rates,
// media, address mode, address ID, UUI, device-specific key and text). Null
// params give an empty result. 0 or the refusal.
LONG dll_CheckCallParams(LPLINECALLPARAMS const params, VTSP_CALLPARAMS *out);

// The key a new call is made on, as three digits; LINEERR_INVALADDRESSID
// for an address ID no key byte can carry.
LONG dll_NewCallKey(const VTSP_LINEREF *line, LPLINECALLPARAMS const params, const VTSP_CALLPARAMS *cp, char *key3);
