// What every call-event handler shares: the line of an event with its
// fields, the open-line test, raising a call state in its order, the
// announcement of a new call with its bounded retry, line-device events by
// mask, dialog notices, completion of an overtaken request, the stored parts
// of the two- and three-part events, and the key row and port row that an
// event's texts name. Receive thread only.
#pragma once

#include <tspi.h>

#include "vtsp_calltables.h"
#include "vtsp_rcv.h"
#include "vtsp_tables.h"

// Pending request kind of a make-call (callreq_state).
#ifndef PBRQMAKECALL
#define PBRQMAKECALL 12
#endif

// The call of a request that failed after TAPI accepted it: kept for
// TAPI's close while TAPI holds it (com_callendfailed).
inline void rcv_EndFailedCall(VTSP_CALLTBL *page, DWORD idx) { com_callendfailed(page, idx); }

// Port rows that an event's text names (VTSP_EXTK_* kinds).
typedef struct {
  DWORD kind;  // VTSP_EXTK_EXT, _TRK or _VEXT
  DWORD idx;   // row in the table of that kind
  VTSP_EXTTBL *ext;
  VTSP_TRKTBL *trk;
  VTSP_VEXTTBL *vext;
  const char *port;
  VTSP_CALLCHAIN *call;
  DWORD *line_state;
  DWORD *newcall_state;
  HTAPILINE *htLine;
  LINEEVENT *proc;
  DWORD *dwLineStates;
  HTAPIDIALOGINSTANCE *htDlgInst;
  DWORD *state;  // ext_state, trk_state or vext_state
  DWORD *brgentrysu;
  VTSP_BRGTBL **brgtblp;
} VTSP_EVLINE;

// Mode tests and small lookups the call-event handlers share.
namespace rcv_evt {
inline const VTSP_BASTBL &B() { return *G_tsp_bastblp; }
inline bool FirstSingle() { return B().tsp_mode == VTSP_MODE_1STPARTY && B().brigeMode == 0; }
inline bool FirstMulti() { return B().tsp_mode == VTSP_MODE_1STPARTY && B().brigeMode == 1; }
inline bool Vtl() { return B().tsp_mode == VTSP_MODE_1STPARTY && B().brigeMode == 2; }
// A key telephone (not a single-line or wireless terminal).
inline bool KeyPhone(const VTSP_EXTTBL *x) { return B().TelType == 2 && x->term_kind != 1 && x->term_kind != 3; }
inline bool VirtualKeyOr0(DWORD K) { return K == 0 || K == 250 || K == 251; }
// The line's first call page, or none while it has no pages.
inline VTSP_CALLTBL *First(const VTSP_EVLINE &L) { return L.call->calltbl_num != 0 ? L.call->calltblp : nullptr; }
}  // namespace rcv_evt

// The line of kind and row; false for a kind or row that does not exist.
bool rcv_evt_Line(DWORD kind, DWORD idx, VTSP_EVLINE *L);
// The row of a port text ("E001", "T005"): "E" up to the real extensions is
// an extension, above them up to the virtual extensions a virtual extension,
// "T" a trunk. Range-checked: false for "E000", "T000", past the tables, or
// anything that is not a letter and three digits.
bool rcv_evt_PortRow(const char *port4, DWORD *kind, DWORD *idx);
// Line open for events: open in TAPI and no announcement pending.
bool rcv_evt_Open(const VTSP_EVLINE &L);
// A call the PBX ended on a line that is not open for events: a call TAPI
// holds (an open line waiting for its new-call replay) keeps its entry for
// TAPI's close-call and is told IDLE; any other is freed.
void rcv_evt_EndUnheard(const VTSP_EVLINE &L, VTSP_CALLTBL *page, DWORD idx);

// Takes / releases the "LINE" lock of another line than the one held; the
// error record is filled on failure.
bool rcv_evt_Lock(const char *port);
bool rcv_evt_Unlock(const char *port);
// The same for a line that PBX data names, which may be one this thread
// holds already (the event's own, or a re-targeted call's): that one is
// used under the lock held, *taken false, and not given back by the unlock.
bool rcv_evt_LockNamed(const char *port, bool *taken);
bool rcv_evt_UnlockNamed(const char *port, bool taken);

// A virtual extension named as far end: its state and the port it is
// connected to (up to 4 characters of conn), written under its line's lock,
// under which TAPI's threads read them.
void rcv_evt_VextState(VTSP_VEXTTBL *v, DWORD state, const char *conn);

// After an announcement, whose retry lets go of the line's lock: whether
// the entry is still the call announced (hd its handle). A close meanwhile
// may have freed it, and a request may have taken the slot again.
bool rcv_evt_StillCall(const VTSP_CALLTBLENTRY *e, LONGLONG hd);

// The line's call on the key (with the party, if one is given) that the PBX
// knows, for an event that names no call: a call a request made that the
// PBX has not confirmed yet (its marker set) is not the one the event is
// of; taken for it, its marker would be lost and the request it waits for
// never completed. 0: found; -1: none.
int rcv_evt_KnownOnKey(const VTSP_EVLINE &L, const char *key, const char *party, VTSP_CALLTBL **p, DWORD *i);

// A fresh call entry on the line (com_dtspMakeCallHndl and its page and
// index); -1 with the error record filled.
int rcv_evt_MakeCall(const VTSP_EVLINE &L, VTSP_CALLTBL **page, DWORD *idx);

// LINE_CALLSTATE for the entry when the line is open and TAPI knows the call.
void rcv_evt_CallState(const VTSP_EVLINE &L, const VTSP_CALLTBLENTRY *e, DWORD state, DWORD mode, DWORD media);
// A new state in the order of the conventions: old := state, state, mode;
// LINE_CALLSTATE (open line, known call); extensions: the resend; the
// address-state notice. The call-info check is the caller's, once, after all
// state changes of the event.
void rcv_evt_Raise(const VTSP_EVLINE &L, VTSP_CALLTBL *page, DWORD idx, DWORD state, DWORD mode,
                   DWORD media = LINEMEDIAMODE_INTERACTIVEVOICE);
// Only stores the state (old := state, state, mode).
void rcv_evt_SetState(VTSP_CALLTBLENTRY *e, DWORD state, DWORD mode);
// The call-info check of an entry when the line is open and TAPI knows it.
void rcv_evt_CallInfo(const VTSP_EVLINE &L, VTSP_CALLTBL *page, DWORD idx, const VTSP_EVENTPART *ev);

// Results of rcv_evt_Announce.
#define VTSP_ANNOUNCE_DONE 0     // TAPI took the call; NUMCALLS sent when asked
#define VTSP_ANNOUNCE_CLOSED 1   // the line closed during the retry: nothing more for the call
#define VTSP_ANNOUNCE_LEFT 2     // TAPI refused every try: left to the new-call replay
// LINE_NEWCALL for the entry, retried every newcallwaittime milliseconds
// with the line's lock released during the sleep, at most VTSP_NEWCALL_TRIES
// times. The caller holds the line's "LINE" lock. -1: taking the lock again
// failed (error record filled; the lock is not held any more).
// leave_to_replay: when TAPI refuses every try, mark the line for the replay
// (the replay itself does not, or it would run for ever). numcalls: a taken
// call is followed by NUMCALLS (a call the PBX reports as a step of another
// one, the conference call or the special information, is not).
int rcv_evt_Announce(const VTSP_EVLINE &L, VTSP_CALLTBLENTRY *e, bool leave_to_replay = true, bool numcalls = true);

// LINE_LINEDEVSTATE with this bit when the line's mask asks for it.
void rcv_evt_LineDevState(const VTSP_EVLINE &L, DWORD bit);
// The talk/drop dialog's notice, when the setting asks for it and the line
// has a dialog.
void rcv_evt_DialogNotice(const VTSP_EVLINE &L, DWORD notice);
// Completes TAPI's request through the completion procedure.
void rcv_evt_Complete(DWORD reqid, LONG result);

// Parts of the multi-part events.
void rcv_evt_StoreFirst(const VTSP_EVENTPART *ev);
void rcv_evt_StoreSecond(const VTSP_EVENTPART *ev);
// Key, far-end port and item 0 of the first part written over the event's
// (and over the second part's, for the three-part events).
void rcv_evt_Merge(VTSP_EVENTPART *ev, bool into_second);

// Key row of key number n on an extension (1..162, 250, 251); none for 0,
// numbers without a row, or no key table.
VTSP_KEYTBL *rcv_evt_KeyRow(VTSP_EXTTBL *x, DWORD n);
// Key number of a 3-digit key text (0 for anything else).
DWORD rcv_evt_KeyNum(const char *key3);
void rcv_evt_KeyText(DWORD n, char *key4);

// Item helpers. Item text as a NUL-ended copy of at most n - 1 bytes.
void rcv_evt_Item(const VTSP_EVENTPART *ev, int i, char *buf, size_t n);
// Item 0 (or any port text) names a trunk ("T" and 3 digits).
bool rcv_evt_IsTrunk(const char *p);
bool rcv_evt_ItemIsTrunk(const VTSP_EVENTPART *ev, int i);
// A blank port text: first character a space or NUL.
bool rcv_evt_Blank(const char *p4);
// dwTrunk from item 0 (its trunk number, or -1), with the TRUNK bit when it
// changes.
void rcv_evt_SetTrunk(VTSP_CALLTBLENTRY *e, const VTSP_EVENTPART *ev);
// The completion ID of the call-completion request this extension line made
// towards the party item0 (the call back rings for it); 0 when none.
DWORD rcv_evt_CompletionOf(const VTSP_EVLINE &L, const char *item0);
// The port number of a port text ("E012" -> 12; 0 when not 3 digits).
DWORD rcv_evt_PortNum(const char *p);
// Whether the entry is the call-back placeholder (UNKNOWN, reason UNPARK, no
// other party) that never counts as the active call.
bool rcv_evt_Placeholder(const VTSP_CALLTBLENTRY *e);
// The line's active call, the placeholder not counted (unless allowed).
int rcv_evt_Active(const VTSP_EVLINE &L, VTSP_CALLTBL **page, DWORD *idx, bool placeholder_ok = false);
// Of a trunk's or virtual extension's calls on the key, the one that dials
// or talks: the line's active call when it is on the key, else the key's
// first call. The key's first may be a call held (for a consultation, or
// while the port answered another), and an event of the active call given
// to it left the active call for good.
int rcv_evt_CallOnKey(const VTSP_EVLINE &L, const char *key, VTSP_CALLTBL **page, DWORD *idx);

// Global key of an answer for which no call was found (the connect uses and
// clears it).
extern char G_tsp_answerkey[4];

// Offering helpers. 0: nothing done, the offering goes on; -1: dealt with
// (or failed) here.
int rcv_VarnokOfferingCheck(VTSP_EVENTPART *event, DWORD kind, DWORD row, DWORD K);
// The offering parts built from an answer that was never offered: both
// part buffers and *out. -1 for a kind outside 1..3 or no table.
int rcv_ChangeAnswerIntoOffer(const VTSP_EVENTPART *answer, VTSP_EVENTPART *out, const VTSP_CALLCHAIN *table,
                              DWORD kind, DWORD row);
