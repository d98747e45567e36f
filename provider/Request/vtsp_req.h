// The request thread Vtsp_Req and the table build of the start-up: the
// start-up query that every builder uses, the system data and table areas,
// the third-party and first-party builds, port attributes, call and
// path-through tables, addresses and transfer settings, and the request loop.
#pragma once

#include <winsock2.h>

#include <tspi.h>

#include "vtsp_bastbl.h"
#include "vtsp_calltbl.h"
#include "vtsp_defs.h"
#include "vtsp_frames.h"
#include "vtsp_tables.h"

// ---------------------------------------------------------------------------
// Error codes of the table build and the request loop
// ---------------------------------------------------------------------------
#define VTSP_ERR_PBX_LENGTH 0x6002  // an answer shorter or longer than its fields
#define VTSP_ERR_PBX_KIND 0x6004    // a value outside what the field allows
#define VTSP_ERR_PBX_PORT 0x6005    // a count, port or index outside the tables
#define VTSP_ERR_REQTHREAD 0x4001   // a record the request socket does not take
#define VTSP_ERR_EXTCHECK 0x100D    // extension-number check refused
#define VTSP_ERR_TSPREINIT 0x100F   // re-initialisation requested

// Largest counts the tables take: a call handle holds a 9-bit port index, the
// extension numbers (virtual extensions after the real ones) end at 998 and
// every other port number at 999.
#define VTSP_MAX_LINEPORTS 512
#define VTSP_MAX_EXTNUMBER 998

// ---------------------------------------------------------------------------
// The start-up query
// ---------------------------------------------------------------------------
// The query buffer and the answer buffer, shared by every start-up query
// (only one runs at a time); the answer's length in bytes.
extern BYTE G_tsp_reqsendbuff[VTSP_RCVMSG_MAX];
extern BYTE G_tsp_reqrcvbuff[VTSP_RCVMSG_MAX];
extern DWORD G_tsp_reqrcvlen;

// What a wait does with a message that is not its answer.
#define VTSP_QRY_DROP 0   // dropped, events included
#define VTSP_QRY_STOCK 1  // text-form events go to the event stock, the rest is dropped

// Extra time a wait allows beyond the answer time before it gives up by
// itself (the timer thread normally ends it first).
#define VTSP_QRY_GRACE_MS 5000

// Writes an error record whose text is format with the source file and line
// in front ("%s  %d  ..." formats take them as their first two arguments).
void req_ErrLogf(VTSP_ERRCODE code, DWORD detail, const char *format, ...) __attribute__((format(printf, 3, 4)));
#define REQ_ERRLOG(code, detail, format, ...) req_ErrLogf((code), (detail), (format), __FILE__, __LINE__, ##__VA_ARGS__)

// Whether TAPI still holds a request made on the port's line: the line's
// close ended every request made before it. Takes the line's lock.
bool req_LineHoldsRequest(WORD porthex, DWORD requestid);
// Completes a request made on the port's line with result when TAPI still
// holds it, under the line's lock: TAPI's close of the line ends the
// requests it holds when the close returns, so a close between the look and
// the completion would leave the completion to a request TAPI has ended.
void req_LineCompleteHeld(WORD porthex, DWORD requestid, LONG result);

// Builds the query (letter, kind or sub-code, port text; for "D" kind 0 the
// mode byte from brigeMode), sends it and starts the answer timer.
// routine: the caller's name for the error records. 0 or -1 (logged).
int req_dtspQuerySend(char letter, BYTE sub, const char *port, const char *routine);
// Sends a datagram built by the caller and starts the answer timer.
int req_dtspQuerySendRaw(const void *datagram, DWORD len, const char *routine);
// Starts the answer timer ("TIMSTR" and its trace record); 0 or -1 (0x402).
int req_dtspTimerStart(const char *routine);
// Stops it ("TIMEND"); 0 or -1 (0x406).
int req_dtspTimerStop(const char *routine);
// Reads messages until the answer: letter at 7, code at 8 (-1: any) and, when
// port is not null, that port at 9-10. On 0 the answer is in G_tsp_reqrcvbuff
// (G_tsp_reqrcvlen bytes) and the timer is stopped. -1 on a receive error
// (logged), the time-out, the provider going down, or a wait past its bound.
int req_dtspQueryAwait(char letter, int code, const char *port, int others, const char *routine);
// Send and await in one.
int req_dtspQuery(char letter, BYTE sub, const char *port, char answer, int code, const char *awaitport, int others,
                  const char *routine);
// The port text of a kind letter and number 1-999 ("E001"), in out[5].
void req_PortText(char letter, DWORD number, char *out);
// An answer must hold at least len bytes; else -1 with a record (0x6002).
int req_dtspAnswerLen(DWORD len, const char *routine);

// ---------------------------------------------------------------------------
// System data and table areas
// ---------------------------------------------------------------------------
int req_dtspGetSystemDataNumber(DWORD kind, DWORD *first, DWORD *second);
int req_dtspGetEachSystemData();
int req_dtspGetEachTableArea();

// ---------------------------------------------------------------------------
// Port attributes
// ---------------------------------------------------------------------------
int req_dtspGetPortAttribute_Pbx(const char *port, BYTE *answer);
int req_dtspSetPortAttribute_Extension();
int req_dtspSetPortAttributeAll();
int req_dtspSetPortAttributeAll_Extension();
int req_dtspSetPortAttributeAll_Trunk();
int req_dtspSetPortAttributeAll_VoiceMail();
int req_dtspSetPortAttributeAll_Conference();
int req_dtspSetPortAttributeAll_TrunkGroup();
int req_dtspSetPortAttributeKVR_Trunk();
int req_k7qxSetPortAttributeAllData_Extension(VTSP_EXTTBL *entry, const BYTE *answer, const char *port);
int req_k7qxSetPortAttributeAllData_VirtualExt(VTSP_VEXTTBL *entry, const BYTE *answer, const char *port);
int req_k7qxSetPortAttributeAllData_Trunk(VTSP_TRKTBL *entry, const BYTE *answer, const char *port);
int req_k7qxSetPortAttributeAllData_VoiceMail(VTSP_VOMLTBL *entry, const BYTE *answer, const char *port);
int req_k7qxSetPortAttributeAllData_Conf(VTSP_CONFTBL *entry, const BYTE *answer, const char *port);
int req_k7qxSetPortAttributeAllData_TrnkG(VTSP_TRKGTBL *entry, const BYTE *answer, const char *port);

// ---------------------------------------------------------------------------
// Call, path-through and call-data tables
// ---------------------------------------------------------------------------
int req_dtspMakeCallTable();
int req_dtspMakeCallTable_Extension();
int req_dtspMakeCallTable_Trunk();
int req_k7qxMakeCallTbl_Kasou();
int req_dtspMakePathThroughTable();
int req_dtspMakePathThroughTable_Extension();
int req_dtspMakePathThroughTable_Trunk();
int req_k7qxMakePathThrTbl_Kasou();
int req_dtspSetTableInit();
int req_dtspMakeCdtTbl(VTSP_CALLTBL *page, DWORD index);

// ---------------------------------------------------------------------------
// Addresses and transfer settings
// ---------------------------------------------------------------------------
// A transfer answer with eight destinations of 32 characters is longer than
// 256 bytes: the buffer takes the longest message.
#define VTSP_TRANSFER_BUFF VTSP_RCVMSG_MAX
// answer: VTSP_RCVMSG_MAX bytes; *len the answer's length.
int req_dtspGetPortAddr_Pbx(const char *port, BYTE *answer, DWORD *len);
int req_dtspSetPortAddr_Extension();
int req_dtspSetPortAddrAll();
int req_dtspSetPortAddrAll_Extension();
int req_dtspSetPortAddrAll_Trunk();
int req_dtspSetPortAddrAll_TrunkGroup();
int req_dtspGetTransfer_Pbx(const char *port, BYTE *answer, DWORD *len);
int req_dtspSetTransfer();
int req_dtspSetTransferAll();
// kind: 1 extension, 2 trunk, 3 virtual extension; answer of len bytes.
int req_k7qxtspSetTensoSettei(DWORD kind, DWORD index, const BYTE *answer, DWORD len);

// ---------------------------------------------------------------------------
// Device keys of the registry (under HKEY_LOCAL_MACHINE)
// ---------------------------------------------------------------------------
// Opens a key with full access, or creates it when it is missing (*created
// then TRUE). 0 or -1.
int req_RegOpenOrCreate(const char *subkey, HKEY *key, BOOL *created);
// A DWORD value; -1 when missing or not a DWORD.
int req_RegGetDW(HKEY key, const char *name, DWORD *value);
int req_RegSetDW(HKEY key, const char *name, DWORD value);
// A text value into size bytes, always terminated; -1 when missing, not a
// text, or longer than the buffer.
int req_RegGetSZ(HKEY key, const char *name, char *buf, DWORD size);
int req_RegSetSZ(HKEY key, const char *name, const char *text);

// ---------------------------------------------------------------------------
// The builds and the thread
// ---------------------------------------------------------------------------
// Leaves the answer timer idle: "TIMSTR" and "TIMEND" reset, then "TIMEND" set.
void req_dtspTimerIdle();
int req_3rdMakeTable();
// 0 logged in, 1 refused by the PBX, -1 not sent or not answered.
int req_k7qx1stExtNumAttestation(const char *extnumber);
int req_k7qx1stPCConnectionStart();
int req_1stMakeTable();
int req_k7qx1stGetRegData(VTSP_EXTTBL *own);
// The BlockTrunk list ("1,3,5-7") marked into the trunk table.
int req_k7qx1stBlockTrunk(const char *list);

// Milliseconds of the pauses of the thread's start and of the loop's end
// processing (tests shorten them).
extern DWORD G_tsp_reqpause;
extern DWORD G_tsp_reqendpause;

DWORD WINAPI Vtsp_Req(LPVOID arg);

// The loop; restartflag receives 0 after an end record, 1 after a restart
// record that ends it.
int req_fromTAPItoPBX(DWORD *restartflag);
// A call handle to its page and entry index.
int req_calltbl_addrget(DWORD hdCall, VTSP_CALLTBL **page, DWORD *index);
// Whether a datagram of len bytes from this sender is a record the request
// socket takes: the provider's own senders only, exactly one record long.
BOOL req_dtspOwnRecord(const struct sockaddr_in *from, int len);
// Takes one datagram from the request socket, as recvfrom does. The loop and
// the restart thread's drain read it one at a time, so a datagram either saw
// is still there when it reads: wait FALSE never waits (WSAEWOULDBLOCK when
// the socket holds none), wait TRUE waits for one.
int req_dtspReadRecord(SOCKET s, char *buf, int len, struct sockaddr_in *from, int *fromlen, BOOL wait);
// Adds (add TRUE) or removes a sender socket of the provider whose records
// the request socket takes besides the standing sender of the entry points.
int req_dtspOwnSender(SOCKET sock, BOOL add);
// The start of a recovery (the restart thread): it owns the PBX link until
// it gives "PBXSDRV" back or ends; the loop fails the requests it reads
// meanwhile instead of sending them.
void req_dtspRecoveryStarts();
// The bridge-mode switch's hold of the link: the loop's exchange out is
// waited for (up to ms; -1 when it is still out, or a recovery or another
// switch holds the link), then the loop sends nothing until the resume.
int req_dtspLoopPause(DWORD ms);
void req_dtspLoopResume();
// The end of a recovery (the restart thread): "PBXSDRV" goes back to the
// loop when it waits for it; linkloss TRUE for a link-loss recovery, which
// settles its restart record.
int req_dtspRecoveryRelease(BOOL linkloss);
// A link-loss recovery that ended without giving "PBXSDRV" back, or that
// could not start: its restart record is settled, the loop keeps waiting.
void req_dtspRecoveryEnded();
// Restart records that the recovery's drain took out of the request socket.
void req_dtspRestartRecordsTaken(DWORD count);
