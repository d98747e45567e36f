// Call pages, call entries and call handles. Every line keeps its calls in a
// chain of pages of 100 entries; a call is known to TAPI by its handle,
// which encodes line kind, port index, page and entry.
#pragma once

#include "vtsp_bastbl.h"
#include "vtsp_defs.h"
#include "vtsp_port.h"

#include <type_traits>

#define VTSP_CALLTBL_ENTRIES 100
#define VTSP_CALLTBL_MAXPAGE 15     // pages a handle can name (4 bits)
#define VTSP_CALLHNDL_MAXPORT 512   // port indexes a handle can name (9 bits)
#define VTSP_REGIONNAME_SIZE 24

// Line kinds of a call handle.
#define VTSP_CALLKIND_EXT 1
#define VTSP_CALLKIND_TRK 2
#define VTSP_CALLKIND_VEXT 3

// Request markers held in dwCallStates while a call exists only as a request.
#define DRBTSP_CONF 0x08000000
#define DRBTSP_CONSULT 0x10000000
#define DRBTSP_MKCALL 0x20000000
#define DRBTSP_PKUP 0x40000000
#define DRBTSP_UPARK 0x80000000

// Set in callreq_state beside the kind when an event overtook the answer and
// completed the request: the answer still finds its kind, drops the count
// and completes nothing.
#define VTSP_PBRQ_DONE 0x40000000u

#define PBRQNONE 1 // callreq_state: no request pending

typedef DWORD VTSP_CALLHNDL;

// One caller, called, connected, redirection or redirecting party.
typedef struct _VTSP_PARTYID {
  DWORD dwFlags;   // LINECALLPARTYID_*
  char number[33];
  char name[33];
} VTSP_PARTYID;

// User-to-user information of one call (a region of 144 bytes).
typedef struct _VTSP_UUITBL {
  LONGLONG received;  // seconds since 1970
  DWORD len;
  BYTE data[132];
} VTSP_UUITBL;
static_assert(sizeof(VTSP_UUITBL) == 144);

// Call data of one call.
typedef struct _VTSP_CDTTBL {
  DWORD len;
  BYTE data[128];
} VTSP_CDTTBL;

typedef struct _VTSP_CALLTBLENTRY {
  LONGLONG hdCall;              // the entry's VTSP_CALLHNDL, sign-extended; 0 = free
  LONGLONG htCall;              // TAPI's call handle; 0 = not announced
  DWORD dwRequestID;            // request waiting for the PBX; 0 = none
  DWORD dwAddressID;
  DWORD dwOldAddressID;         // address before the last change
  DWORD dwBearerMode;
  DWORD dwCallWord;             // written by the call event handlers
  DWORD dwAppSpecific;
  DWORD dwCallParamFlags;
  DWORD callreq_state;          // PBRQNONE or the kind of the pending request
  DWORD dwCallStates;           // LINECALLSTATE_* or a DRBTSP_ request marker
  DWORD dwCallStateMode;
  DWORD dwOldCallStates;
  char myportno[5];
  char kaso_portnum[5];
  char dsportno[5];
  char secondport[5];
  DWORD dwOrigin;
  DWORD dwReason;
  DWORD dwCompletionID;
  DWORD dwCountryCode;
  DWORD dwTrunk;
  VTSP_PARTYID callerID;
  VTSP_PARTYID calledID;
  VTSP_PARTYID connectedID;
  VTSP_PARTYID redirectionID;
  VTSP_PARTYID redirectingID;
  DWORD uui_flag;
  HANDLE uuitbl_handle;
  char uuitblmei[VTSP_REGIONNAME_SIZE];
  VTSP_UUITBL *uuitblp;
  DWORD dwEndToEndID;            // of a pending gather
  DWORD dwGenerateE2EID;        // of a pending digit or tone generation, apart: both may run at once
  LPVOID lpDigitBuf;            // application buffer of a pending gather
  DWORD dwNumDigits;
  DWORD dwHoldKind;             // 1 or 2 as last given by the PBX; 0 never held. Outlives other states
  LONGLONG hdConsultCall;
  LONGLONG hdConfCall;
  DWORD dwChangeMask;           // LINECALLINFOSTATE_* still to report
  char key_no[3];               // device-specific record: key of the call
  BYTE devspec_rsv[3];
  char devspec_text[32];
  HANDLE cdttbl_handle;
  char cdttblmei[VTSP_REGIONNAME_SIZE];
  VTSP_CDTTBL *cdttblp;
  char charging[16];
  DWORD dwCallTreatment;
  BYTE offering_attr;           // bit 0 redirect allowed, bit 1 answer allowed
  BYTE released_at_pbx;         // 1: a release ended it at the PBX and left it DISCONNECTED for TAPI alone
  DWORD dwRelatedCallID;
  LPVARSTRING lpNonDirAddress;  // TAPI's buffer for a non-directed park's address, filled by the answer
} VTSP_CALLTBLENTRY;
static_assert(sizeof(VTSP_CALLTBLENTRY) == 672);

// A call a release ended at the PBX and left DISCONNECTED for TAPI's drop
// alone. It is no call of its party any more: the PBX says nothing more of
// it, and its port, key and party may already carry the next call. Only
// TAPI's own requests, which name its handle, and the clean-up that frees
// it still reach it; no search by port, key, party, state or an event's
// handle returns it (the walkers below keep that rule).
inline bool com_CallKeptForDrop(const VTSP_CALLTBLENTRY *e) {
  return e->released_at_pbx != 0 && e->dwCallStates == LINECALLSTATE_DISCONNECTED;
}

// A call kept for TAPI's drop that TAPI has let go of (its close, or the
// line's) and that waits for no answer: no drop, close or event will ever
// come for it, so whatever ends its last wait frees it.
inline bool com_KeptCallLetGo(const VTSP_CALLTBLENTRY *e) {
  return e->hdCall != 0 && com_CallKeptForDrop(e) && e->htCall == 0 && e->callreq_state == PBRQNONE;
}

// A call still marked as waiting for the PBX's first word of it whose
// request the PBX has taken (the answer cleared the request): TAPI holds it
// as its call, so a clean-up that ends it tells TAPI, as for any other call.
// A marked call whose request is still waited for goes with that request.
inline bool com_MarkedCallHeldByTapi(const VTSP_CALLTBLENTRY *e) {
  return e->hdCall != 0 && e->htCall != 0 && e->callreq_state == PBRQNONE;
}

// Link of a page to its neighbour.
typedef struct _VTSP_CALLLINK {
  HANDLE handle;
  char name[VTSP_REGIONNAME_SIZE];
  struct _VTSP_CALLTBL *addr;
} VTSP_CALLLINK;

typedef struct _VTSP_CALLTBL {
  VTSP_CALLLINK prev; // none on the first page
  VTSP_CALLLINK next; // none on the last page
  VTSP_CALLTBLENTRY entry[VTSP_CALLTBL_ENTRIES];
} VTSP_CALLTBL;

// Chain fields of a line entry.
typedef struct _VTSP_CALLCHAIN {
  HANDLE calltbl_handle;               // mapping of the first page
  char calltblmei[VTSP_REGIONNAME_SIZE];
  VTSP_CALLTBL *calltblp;              // first page
  DWORD calltbl_num;                   // 100 x pages; 0 = no call table
} VTSP_CALLCHAIN;

// ---------------------------------------------------------------------------
// Walkers over a line's chain of pages, from its first page, in chain order
// and entries 0 to 99 of each page. A chain never holds more pages than a
// handle can name; the bound also keeps a corrupted link from looping
// forever. fn(page, index, entry) may return bool: true ends the walk.
// A walker returns true when fn ended it.
template <typename Page, typename Fn>
bool com_VisitEntry(Fn &fn, Page *p, DWORD i) {
  if constexpr (std::is_void_v<decltype(fn(p, i, p->entry[i]))>) {
    fn(p, i, p->entry[i]);
    return false;
  } else {
    return static_cast<bool>(fn(p, i, p->entry[i]));
  }
}

// Every entry of the chain, the calls kept for TAPI's drop among them: for
// what must see all the line holds (its clean-up at a close or a lost link,
// the rebuild of the tables, the snapshot of its calls, what TAPI's own
// requests reach).
template <typename Page, typename Fn>
bool com_EveryEntry(Page *first, Fn fn) {
  static_assert(std::is_same_v<std::remove_const_t<Page>, VTSP_CALLTBL>);
  Page *p = first;
  for (DWORD n = 0; p != nullptr && n < VTSP_CALLTBL_MAXPAGE; n++, p = p->next.addr)
    for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++)
      if (com_VisitEntry(fn, p, i)) return true;
  return false;
}

// Every entry of the chain but the calls kept for TAPI's drop: for what the
// PBX reports of the line's calls, which is never of such a call.
template <typename Page, typename Fn>
bool com_EachCall(Page *first, Fn fn) {
  return com_EveryEntry(first, [&](Page *p, DWORD i, const VTSP_CALLTBLENTRY &e) {
    return !com_CallKeptForDrop(&e) && com_VisitEntry(fn, p, i);
  });
}

// The first entry from *pp on, not kept for TAPI's drop, that passes
// hit(entry): 0 with *pp on its page and its index in *idx (when given);
// -1 with *pp left as it was. *pp must hold a page.
template <typename Hit>
int com_SearchCalls(VTSP_CALLTBL **pp, DWORD *idx, Hit hit) {
  VTSP_CALLTBL *hp = nullptr;
  DWORD hi = 0;
  if (!com_EachCall(*pp, [&](VTSP_CALLTBL *p, DWORD i, const VTSP_CALLTBLENTRY &e) {
        if (!hit(e)) return false;
        hp = p, hi = i;
        return true;
      }))
    return -1;
  *pp = hp;
  if (idx != nullptr) *idx = hi;
  return 0;
}

// ---------------------------------------------------------------------------
// Call pages and handles.

// Free entry of the line of a port text ("E001", "T003"); chains a page when
// the line's pages are full. Page numbers count from 1.
int com_dtspGetEmpCallTbl(const char *port, DWORD *page, DWORD *index, VTSP_ERRCODE *code, DWORD *detail);

// Makes a call entry and its handle for a port text. kind: the port text's
// letter. Caller holds the port's "LINE" lock.
int com_dtspMakeCallHndl(const char *port, char *kind, DWORD *portidx, DWORD *page, DWORD *index,
                         VTSP_CALLHNDL *handle, VTSP_ERRCODE *code, DWORD *detail);

// A call made by its own record (make call, pickup, unpark) that goes while
// the record still waits in the request socket: its handle may name the next
// call on the line before the record is read. The close of such a call marks
// the handle (under the line's lock); the request loop drops the first such
// record it reads for a marked handle, under the same lock, and clears the
// mark (TRUE).
void com_CallRecordDead(VTSP_CALLHNDL handle);
BOOL com_CallRecordDeadTaken(VTSP_CALLHNDL handle);
// A request socket made anew holds no record of the old one: their marks,
// and the record out, go with it.
void com_CallRecordsForget();
// The record the request loop let through (under its call's line lock) is
// out of the socket: its answer, not the socket, is still to come, and goes
// by the handle. Until the loop holds the link again no new call is given
// that handle (TRUE from com_CallRecordOut), or the answer would be taken
// for the new call's.
void com_CallRecordPassed(VTSP_CALLHNDL handle);
void com_CallRecordExchangeOver();
BOOL com_CallRecordOut(VTSP_CALLHNDL handle);

// Takes a handle apart: kind "E", "T" or "V", port index, page and entry.
// Fails (0x0701) for an unknown kind, a port index beyond the table of its
// kind, a page beyond the line's chain or an entry beyond 99.
int com_dtspDecompoCallHndl(VTSP_CALLHNDL handle, char *kind, DWORD *portidx, DWORD *page, DWORD *index,
                            VTSP_ERRCODE *code, DWORD *detail);

// The entry a handle names (none when the handle does not decompose or the
// page is not in the chain).
VTSP_CALLTBLENTRY *com_dtspCallEntry(VTSP_CALLHNDL handle);

// The chain fields of a line: kind letter "E", "T" or "V" and 0-based index
// within its own table (none when out of range or the table is missing).
VTSP_CALLCHAIN *com_dtspLineChain(char kind, DWORD index);

// The port text of the line a call handle names, from the line's own table
// (none when the handle does not decompose or the line is out of range). It
// names the line's lock: an entry's own port is rewritten under that lock.
const char *com_dtspHandleLinePort(VTSP_CALLHNDL handle);

// Prepares a fresh page (region named pagename): the names of its entries'
// future areas and the idle state. The table build uses it for first pages.
void com_dtspInitCallPage(VTSP_CALLTBL *page, const char *pagename);

// Page number n (from 1) of a chain; none beyond its end.
VTSP_CALLTBL *com_dtspCallPage(const VTSP_CALLCHAIN *chain, DWORD page);

// Frees device tables whose build stage lies below progress (0xFF0000 all).
int com_dtspDeleteTbls(DWORD progress, VTSP_ERRCODE *code, DWORD *detail);
// Frees everything attached to the entries of the device tables.
int com_dtspDeleteTbls_Fuzoku(VTSP_ERRCODE *code, DWORD *detail);
// The same for a rebuild of the tables while TAPI runs: the lines' call
// pages stay, with only the calls TAPI still holds in them.
int com_dtspDeleteTbls_FuzokuKeepCalls(VTSP_ERRCODE *code, DWORD *detail);

// ---------------------------------------------------------------------------
// Call-entry helpers.
int com_dtspMakeUuiTable(VTSP_CALLTBL *page, DWORD index);
int com_callclear(VTSP_CALLTBL *page, DWORD index);
// The call of a request that failed after TAPI accepted it (make call,
// pickup, unpark, the consultation and conference calls of transfer and
// conference set-up). TAPI keeps the handle it gave the request until it
// closes the call: the entry stays, IDLE and no longer waiting for the
// request, until then, so that its handle is never given to the next call
// on the line while TAPI holds it. An entry TAPI never held is freed now.
void com_callendfailed(VTSP_CALLTBL *page, DWORD index);
// TAPI's drop of a call the PBX no longer has: one a release kept
// DISCONNECTED for that drop, or left IDLE. Such a drop is never sent: the
// PBX could know the call only by its party and key, which the port's next
// call may have, and that call would be the one ended. TRUE when e is such
// a call: a kept one is ended here (IDLE, and TAPI told on its open line);
// an IDLE one TAPI was told of already. The request's marks and its
// completion are the caller's. Caller holds the line's lock.
BOOL com_DropEndsHere(VTSP_CALLTBLENTRY *e);
// A make call an offering on its trunk failed before the PBX answered it:
// TAPI has the request's failure and the call is IDLE, the request's kind
// and ID kept for the answer that may still be due. TRUE for such a call;
// asked of a call known to be a make call (its record names it, or the
// request's kind was read before the request was taken off it). TAPI still
// holds the handle it gave the request (it closes a call whose request
// failed after it was accepted), so whoever ends the wait for the answer
// leaves the call to TAPI's close.
BOOL com_MakeCallFailedByOffering(const VTSP_CALLTBLENTRY *e);
// The line's calls (chain from first) let go of call hd as their consultation
// or conference call, so that no link names the next call made in its slot.
// Caller holds the line's lock.
void com_UnlinkCall(VTSP_CALLTBL *first, LONGLONG hd);
// A transfer or conference set-up on call e that TAPI has the end of (it
// closed e meanwhile) and that the PBX will never take (its record was
// dropped unsent, or the PBX refused it): no answer or event names the
// consultation and conference calls it made any more. Those its links name
// that still wait for the PBX, with TAPI's result given, end as a refused
// answer ends them, and no link names them. A call whose request TAPI still
// waits for is left to that request. Caller holds the line's lock.
void com_EndSetupCalls(VTSP_CALLTBL *first, const VTSP_CALLTBLENTRY *e);
// TAPI call features of one entry of a line. index counts over the chain
// (page - 1) x 100 + entry; line is the VTSP_EXTTBL, VTSP_TRKTBL or
// VTSP_VEXTTBL row by linekind (1, 2, 3).
DWORD com_GetCallFeatures_New(const void *line, DWORD mask, DWORD index, DWORD linekind, const char *ownnumber);
int com_CalltableClear(LINEEVENT proc, HTAPILINE htLine, DWORD capacity, VTSP_CALLTBL *first);

// The requests a clearing of a line's calls has failed so far.
typedef struct {
  DWORD ids[VTSP_CALLTBL_ENTRIES * VTSP_CALLTBL_MAXPAGE];
  DWORD n;
} VTSP_FAILEDREQS;
// TRUE when the clearing is to fail the request an entry waits for (its ID,
// pending kind and call state as they were before the clearing): TAPI still
// waits for it and no other entry of the walk named it. An event may have
// completed it already: a transfer or conference marked done, a make call
// whose dial tone or proceeding took it out of its marker. A digit or tone
// command and the provider's own drop carry no TAPI request. A phone entry's
// pending request is asked the same way (its kind, call state 0).
BOOL com_RequestToFail(VTSP_FAILEDREQS *seen, DWORD reqid, DWORD callreq_state, DWORD call_state);
