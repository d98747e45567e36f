// The receive side of the provider: the receive thread Vtsp_Rcv, its message
// buffer and error record, and the dispatch of the PBX's answers and events
// by their two-character codes through one table per code set.
#pragma once

#include <winsock2.h>

#include <tspi.h>

#include "vtsp_bastbl.h"
#include "vtsp_calltbl.h"
#include "vtsp_defs.h"
#include "vtsp_frames.h"

// ---------------------------------------------------------------------------
// Error codes of the receive side
// ---------------------------------------------------------------------------
#define VTSP_ERR_RCV_STX 0x6001      // a message that does not begin with 0x02
#define VTSP_ERR_RCV_CODE 0x6004     // a code no table holds, or no handler yet
#define VTSP_ERR_RCV_PORT 0x6005     // a port that does not exist or cannot take the event
#define VTSP_ERR_RCV_REQID 0x6008    // a request ID that is not the outstanding one
#define VTSP_ERR_RCV_RESULT 0x6009   // a result byte other than "0" and "1"
#define VTSP_ERR_RCV_PBXCODE 0x600A  // a PBX error code the request does not map

#define VTSP_RCVERRTEXT_SIZE 256

// Answer kinds of rcv_CommandOuto_rc.
#define VTSP_ANSKIND_R 1  // "r": answer to a request
#define VTSP_ANSKIND_C 2  // "c": answer to a command

// Port kinds (extk_flag) of the dispatch.
#define VTSP_EXTK_EXT 1
#define VTSP_EXTK_TRK 2
#define VTSP_EXTK_VEXT 3
#define VTSP_EXTK_TRKG 4
#define VTSP_EXTK_CAPKEY 5

// rcv_Event's result for the end request: the receive thread has been told
// to end (evtthread_state is left to the thread itself).
#define VTSP_RCV_ENDREQ 1

// ---------------------------------------------------------------------------
// Globals of the receive thread (no other thread writes them)
// ---------------------------------------------------------------------------
extern BYTE G_tsp_ercvbuff[VTSP_RCVMSG_SIZE];
extern DWORD G_tsp_ercvlen;  // bytes of the message in G_tsp_ercvbuff
extern VTSP_EVENTPART G_tsp_evt1stbuff;
extern VTSP_EVENTPART G_tsp_evt2ndbuff;
// The error of the message being handled, which the receive loop logs when
// a handler fails. Each thread has its own: the finders and the bridged-key
// routines that note it also run on TAPI's threads (a line's calls cleared
// on a request), where nothing logs it and it must not reach the loop's.
extern thread_local VTSP_ERRCODE G_tsp_rcverrcode;
extern thread_local DWORD G_tsp_rcverrdetail;
extern thread_local char G_tsp_rcverrtext[VTSP_RCVERRTEXT_SIZE];
extern DWORD G_tsp_relcallidcnt;
// Tick count at which the receive thread last ended a timed exchange (an
// answer matched, or a time-out served); 0 before the first.
extern DWORD G_tsp_rcvexchend;
// Milliseconds the link-loss road waits before it receives again (a test
// shortens it).
extern DWORD G_tsp_rcvlinklosswait;

// ---------------------------------------------------------------------------
// What the receive thread reaches of the provider entry points and the
// restart thread. They come with their own components; while one is missing
// its road is skipped and logged.
// ---------------------------------------------------------------------------
extern std::atomic<SOCKET> G_tsp_dohosendsock __attribute__((weak));
extern SOCKADDR_IN G_tsp_dohosendaddr __attribute__((weak));
extern DWORD Proc_flag __attribute__((weak));
DWORD WINAPI Vtsp_Rst(LPVOID arg) __attribute__((weak));

// ---------------------------------------------------------------------------
// Handlers and their tables
// ---------------------------------------------------------------------------
// Call-bound answer handler: line kind, row, entry index, call page.
typedef int (*VTSP_RCV_CALLFN)(DWORD extk_flag, DWORD extk_idx, DWORD cl_idx, VTSP_CALLTBL *calltblp);
// Request-ID answer handler.
typedef int (*VTSP_RCV_REQFN)(DWORD reqid);
// Per-port event handler: port kind, row, key number, event record.
typedef int (*VTSP_EVT_PORTFN)(DWORD extk_flag, DWORD extk_idx, DWORD key_no, VTSP_EVENTPART *event);
// Port-less event handler.
typedef int (*VTSP_EVT_SYSFN)(VTSP_EVENTPART *event);
// Handler of a pseudo event.
typedef int (*VTSP_EVT_LOCALFN)(void);

// One row of a code table. A handler that has not been built is a null
// pointer: its code is logged as unhandled and the message dropped.
typedef struct {
  char code[3];
  const char *name;
  VTSP_RCV_CALLFN fn;
} VTSP_RCODE_CALLROW;
typedef struct {
  char code[3];
  const char *name;
  VTSP_RCV_REQFN fn;
} VTSP_RCODE_REQROW;
typedef struct {
  char code[3];
  const char *name;
  VTSP_EVT_PORTFN fn;
} VTSP_ECODE_PORTROW;
typedef struct {
  char code[3];
  const char *name;
  VTSP_EVT_SYSFN fn;
} VTSP_ECODE_SYSROW;
typedef struct {
  char code[3];
  const char *name;
  VTSP_EVT_LOCALFN fn;
} VTSP_ECODE_LOCALROW;

// The code sets, in the order of their tests; each ends with a row whose
// code is empty.
extern VTSP_RCODE_REQROW VTSP_RCODE_REQ[];
extern VTSP_RCODE_CALLROW VTSP_RCODE_CALL[];
extern VTSP_RCODE_CALLROW VTSP_CCODE[];
extern VTSP_ECODE_LOCALROW VTSP_ECODE_LOCAL[];
extern VTSP_ECODE_SYSROW VTSP_ECODE_SYS[];
extern VTSP_ECODE_PORTROW VTSP_ECODE_PORT[];

// Handlers built with their own components; weak until they exist. C
// linkage, so that a definition with another signature does not compile
// (it would otherwise become an overload that the table never reaches).
extern "C" {
#define VTSP_RCV_CALLDECL(n) int n(DWORD, DWORD, DWORD, VTSP_CALLTBL *) __attribute__((weak))
#define VTSP_RCV_REQDECL(n) int n(DWORD) __attribute__((weak))
#define VTSP_EVT_PORTDECL(n) int n(DWORD, DWORD, DWORD, VTSP_EVENTPART *) __attribute__((weak))
#define VTSP_EVT_SYSDECL(n) int n(VTSP_EVENTPART *) __attribute__((weak))

VTSP_RCV_REQDECL(rcv_UncompleteCall);
VTSP_RCV_REQDECL(rcv_PathThrough);
VTSP_RCV_REQDECL(rcv_Forward);
VTSP_RCV_REQDECL(rcv_LineReset);
VTSP_RCV_REQDECL(rcv_TrunkStartControl);
VTSP_RCV_REQDECL(rcv_TrunkEndControl);
VTSP_RCV_REQDECL(rcv_TrunkOfferingTimer);
VTSP_RCV_REQDECL(rcv_BreakInNew);
VTSP_RCV_REQDECL(rcv_PhoneButtonCtl);
VTSP_RCV_REQDECL(rcv_PhoneSetLamp);
VTSP_RCV_REQDECL(rcv_PhoneSetDisplay);
VTSP_RCV_REQDECL(rcv_PhoneSetVolume);
VTSP_RCV_REQDECL(rcv_PhoneSetRing);
VTSP_RCV_REQDECL(rcv_PhoneStartEnd);
VTSP_RCV_REQDECL(rcv_PhoneFilter);
VTSP_RCV_REQDECL(rcv_ACDLogin);
VTSP_RCV_REQDECL(rcv_ACDSetStatus);
VTSP_RCV_REQDECL(rcv_ACDPasswdChange);
VTSP_RCV_REQDECL(rcv_LineStartEnd);
VTSP_RCV_REQDECL(rcv_MonitorExt);
VTSP_RCV_REQDECL(rcv_EmergencyCall);
VTSP_RCV_REQDECL(rcv_CallMonitor);
VTSP_RCV_REQDECL(rcv_FS2Paging);
VTSP_RCV_REQDECL(rcv_PhoneSetButtonInfo);
VTSP_RCV_REQDECL(rcv_PhoneDisplayControl);
VTSP_RCV_REQDECL(rcv_PhoneGenerateTone);
VTSP_RCV_REQDECL(rcv_PhoneLampControl);
VTSP_RCV_REQDECL(rcv_PhoneSetHookSwitch);
VTSP_RCV_REQDECL(rcv_ADARec);
VTSP_RCV_REQDECL(rcv_ADAPlay);
VTSP_RCV_REQDECL(rcv_MWLampControl);
VTSP_RCV_REQDECL(rcv_PickupEx);
VTSP_RCV_REQDECL(rcv_UnparkEx);

VTSP_RCV_CALLDECL(rcv_AddToConference);
VTSP_RCV_CALLDECL(rcv_Answer);
VTSP_RCV_CALLDECL(rcv_BlindTransfer);
VTSP_RCV_CALLDECL(rcv_CompleteCall);
VTSP_RCV_CALLDECL(rcv_CompleteTransfer);
VTSP_RCV_CALLDECL(rcv_Conference);
VTSP_RCV_CALLDECL(rcv_Dial);
VTSP_RCV_CALLDECL(rcv_Drop);
VTSP_RCV_CALLDECL(rcv_Hold);
VTSP_RCV_CALLDECL(rcv_MakeCall);
VTSP_RCV_CALLDECL(rcv_Park);
VTSP_RCV_CALLDECL(rcv_Pickup);
VTSP_RCV_CALLDECL(rcv_PrepareAddToConference);
VTSP_RCV_CALLDECL(rcv_Redirect);
VTSP_RCV_CALLDECL(rcv_RemoveFromConference);
VTSP_RCV_CALLDECL(rcv_SecureCall);
VTSP_RCV_CALLDECL(rcv_SendUserUserInfo);
VTSP_RCV_CALLDECL(rcv_SetupConference);
VTSP_RCV_CALLDECL(rcv_SetupTransfer);
VTSP_RCV_CALLDECL(rcv_SwapHold);
VTSP_RCV_CALLDECL(rcv_Unhold);
VTSP_RCV_CALLDECL(rcv_Unpark);
VTSP_RCV_CALLDECL(rcv_SetupTransferEX);
VTSP_RCV_CALLDECL(rcv_GMPlay);
VTSP_RCV_CALLDECL(rcv_GMStopPlay);
VTSP_RCV_CALLDECL(rcv_BreakIn);
VTSP_RCV_CALLDECL(rcv_SetCallTreatment);
VTSP_RCV_CALLDECL(rcv_SetTerminal);
VTSP_RCV_CALLDECL(rcv_GMRecord);
VTSP_RCV_CALLDECL(rcv_GMStopRec);
VTSP_RCV_CALLDECL(rcv_GatherDigits);
VTSP_RCV_CALLDECL(rcv_GenerateDigits);
VTSP_RCV_CALLDECL(rcv_GenerateTone);
VTSP_RCV_CALLDECL(rcv_MonitorDigits);
VTSP_RCV_CALLDECL(rcv_MonitorMedia);
VTSP_RCV_CALLDECL(rcv_MonitorTones);

int rcv_Event_TimeOut(void) __attribute__((weak));
int rcv_Event_NewCall(void) __attribute__((weak));

VTSP_EVT_SYSDECL(rcv_Event_Conference);
VTSP_EVT_SYSDECL(rcv_Event_ReleaseConference);
VTSP_EVT_SYSDECL(rcv_Event_DNMode);
VTSP_EVT_SYSDECL(rcv_Event_ParkState);
VTSP_EVT_SYSDECL(rcv_Event_SystemDataChange);
VTSP_EVT_SYSDECL(rcv_Event_SystemDataChangeEx);

VTSP_EVT_PORTDECL(rcv_Event_Nonactive);
VTSP_EVT_PORTDECL(rcv_Event_Active);
VTSP_EVT_PORTDECL(rcv_Event_Offering1);
VTSP_EVT_PORTDECL(rcv_Event_Offering2);
VTSP_EVT_PORTDECL(rcv_Event_Offering3);
VTSP_EVT_PORTDECL(rcv_Event_StopOffer);
VTSP_EVT_PORTDECL(rcv_Event_Answering);
VTSP_EVT_PORTDECL(rcv_Event_Dialtone1);
VTSP_EVT_PORTDECL(rcv_Event_Dialing);
VTSP_EVT_PORTDECL(rcv_Event_Ringback1);
VTSP_EVT_PORTDECL(rcv_Event_Ringback2);
VTSP_EVT_PORTDECL(rcv_Event_Busy1);
VTSP_EVT_PORTDECL(rcv_Event_Busy2);
VTSP_EVT_PORTDECL(rcv_Event_Connect1);
VTSP_EVT_PORTDECL(rcv_Event_Connect2);
VTSP_EVT_PORTDECL(rcv_Event_Connect3);
VTSP_EVT_PORTDECL(rcv_Event_Onhold);
VTSP_EVT_PORTDECL(rcv_Event_DisconnectHold);
VTSP_EVT_PORTDECL(rcv_Event_SetupConference);
VTSP_EVT_PORTDECL(rcv_Event_AddToConference);
VTSP_EVT_PORTDECL(rcv_Event_PrepareAddToConference);
VTSP_EVT_PORTDECL(rcv_Event_SetupTransfer);
VTSP_EVT_PORTDECL(rcv_Event_CompleteCall);
VTSP_EVT_PORTDECL(rcv_Event_UncompleteCall);
VTSP_EVT_PORTDECL(rcv_Event_Disconnect);
VTSP_EVT_PORTDECL(rcv_Event_GatherDigits);
VTSP_EVT_PORTDECL(rcv_Event_MonitorDigit);
VTSP_EVT_PORTDECL(rcv_Event_Generate);
VTSP_EVT_PORTDECL(rcv_Event_Forward1);
VTSP_EVT_PORTDECL(rcv_Event_Forward2);
VTSP_EVT_PORTDECL(rcv_Event_ReceiveUUI);
VTSP_EVT_PORTDECL(rcv_Event_ReceiveReason);
VTSP_EVT_PORTDECL(rcv_Event_MassageWaiting);
VTSP_EVT_PORTDECL(rcv_Event_Held);
VTSP_EVT_PORTDECL(rcv_Event_GMStopPlay);
VTSP_EVT_PORTDECL(rcv_Event_PathThrough);
VTSP_EVT_PORTDECL(rcv_Event_SpecialInfo);
VTSP_EVT_PORTDECL(rcv_Event_Proceeding1);
VTSP_EVT_PORTDECL(rcv_Event_Proceeding2);
VTSP_EVT_PORTDECL(rcv_Event_Charging);
VTSP_EVT_PORTDECL(rcv_Event_ACDStatus);
VTSP_EVT_PORTDECL(rcv_Event_ExtMonitor);
VTSP_EVT_PORTDECL(rcv_Event_Tone);
VTSP_EVT_PORTDECL(rcv_Event_Sound);
VTSP_EVT_PORTDECL(rcv_Event_Terminal);
VTSP_EVT_PORTDECL(rcv_Event_Button);
VTSP_EVT_PORTDECL(rcv_Event_Lamp);
VTSP_EVT_PORTDECL(rcv_Event_Ring);
VTSP_EVT_PORTDECL(rcv_Event_Display);
VTSP_EVT_PORTDECL(rcv_Event_Volume);
VTSP_EVT_PORTDECL(rcv_Event_HookSwitch);
VTSP_EVT_PORTDECL(rcv_Event_Unknown);
VTSP_EVT_PORTDECL(rcv_Event_PagingSystem);
VTSP_EVT_PORTDECL(rcv_Event_GMStopRec);
VTSP_EVT_PORTDECL(rcv_Event_ButtonInfo);

// Key states of an extension copied to the keys bridged to it; built with
// the bridged keys.
int rcv_KeyStateReflectFromCall_tbl(DWORD linekind, DWORD row) __attribute__((weak));
}

// ---------------------------------------------------------------------------
// Receive thread
// ---------------------------------------------------------------------------
DWORD WINAPI Vtsp_Rcv(LPVOID arg);

// Processes the message in G_tsp_ercvbuff: sorts it, matches an answer
// against the outstanding request and dispatches. 0, -1 (logged), or
// VTSP_RCV_ENDREQ when the thread is to end.
int rcv_ProcessMessage(void);

// Ends the exchange of a served time-out: nothing outstanding any more, then
// "PBXSDRV" released (0, or -1 with the error record filled).
int rcv_ExchangeEndByTimeOut(void);

// The link-loss road: tells TAPI, marks the system state, sends the restart
// record and may start the restart thread.
void rcv_LinkLoss(VTSP_ERRCODE code, DWORD detail);

// Fills the error record: code, detail and a text built from format.
void rcv_SetErr(VTSP_ERRCODE code, DWORD detail, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Writes one error-log record with a text built from format.
void rcv_ErrLog(VTSP_ERRCODE code, DWORD detail, const char *format, ...) __attribute__((format(printf, 3, 4)));

// ---------------------------------------------------------------------------
// Answers
// ---------------------------------------------------------------------------
int rcv_CommandOuto_rc(DWORD kind);
int rcv_CommandOuto_r_det(DWORD extk_flag, DWORD extk_idx, DWORD cl_idx, VTSP_CALLTBL *calltblp);
int rcv_CommandOuto_c_det(DWORD extk_flag, DWORD extk_idx, DWORD cl_idx, VTSP_CALLTBL *calltblp);

// No request outstanding any more: tspRequestID 99999, code and port zero.
void rcv_ClearOutstanding(void);

// The completion rule of the call-bound answer handlers, steps 1 to 4: the
// entry's pending kind must be pbrq (else 0x904 with a text naming opname,
// -1); takes and clears the entry's request ID and kind, lowers the line's
// count of unanswered requests and maps the answer's result to *lResult.
// *reqid: TAPI's request ID to complete. mapfn may map PBX error codes of
// its own (return nonzero with *lResult set). 0, or -1 when the state check
// failed (nothing taken, nothing to complete).
typedef int (*VTSP_RCV_MAPFN)(DWORD pbxcode, LONG *lResult);
int rcv_CallReqTake(DWORD extk_flag, DWORD extk_idx, DWORD cl_idx, VTSP_CALLTBL *calltblp, DWORD pbrq,
                    const char *opname, VTSP_RCV_MAPFN mapfn, DWORD *reqid, LONG *lResult);
// Maps the result byte and PBX error code of the answer in G_tsp_ercvbuff to
// TAPI's lResult (0x600A / 0x6009 in the error record where the rule says).
LONG rcv_AnswerResult(const char *opname, VTSP_RCV_MAPFN mapfn);
// The line's count of requests sent and not yet answered.
LONG *rcv_LineReqCount(DWORD extk_flag, DWORD extk_idx);
// An answer whose call waits for no request any more: TAPI's close of the
// call ended the request and left its count on the line, which the answer
// takes down as the request's time-out would.
void rcv_AnswerOfEndedRequest(DWORD extk_flag, DWORD extk_idx, const VTSP_CALLTBLENTRY *e);
// Whether TAPI still holds a request of the line: the line's close ends every
// request sent before it, which a late answer or time-out must not complete
// again (true where the row does not exist: nothing to judge by).
bool rcv_LineHoldsRequest(DWORD extk_flag, DWORD extk_idx, DWORD reqid);
// Port text of a line row (NULL when the row does not exist).
const char *rcv_LinePort(DWORD extk_flag, DWORD extk_idx);
// line_state of a line row (0 when the row does not exist).
DWORD rcv_LineState(DWORD extk_flag, DWORD extk_idx);

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------
int rcv_Event(void);
int rcv_Event_det(DWORD extk_flag, DWORD extk_idx, DWORD key_no, VTSP_EVENTPART *event);

// Whether the time-out pseudo event just received belongs to the request
// outstanding now (a time-out raised for an exchange that an answer ended
// is stale and must not touch the next one).
int rcv_TimeOutIsCurrent(void);

// ---------------------------------------------------------------------------
// Link loss notice to TAPI
// ---------------------------------------------------------------------------
int rcv_CalltoIdletoClose(void);
// Once a lost link is marked closed for good: frees the calls of the lines
// TAPI has closed, which nothing would end any more.
void rcv_LetGoClosedLines(void);

// ---------------------------------------------------------------------------
// Dispatch tables: rows end with an empty code; codes are two characters
// ---------------------------------------------------------------------------
inline bool rcv_SameCode(const char *code, const BYTE *two) {
  return code[0] == (char)two[0] && code[1] == (char)two[1];
}

template <typename Row> Row *rcv_FindRow(Row *table, const BYTE *two) {
  for (Row *r = table; r->code[0] != '\0'; r++)
    if (rcv_SameCode(r->code, two)) return r;
  return nullptr;
}

