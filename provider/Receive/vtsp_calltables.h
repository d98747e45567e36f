// Call tables and bridged keys: the finders over a line's call pages, the
// per-state setters of a call entry, the TAPI notices that follow a call's
// change, the propagation of a port's state to the keys (and calls) of the
// extensions that show the port, the related-call-ID table and the busy-lamp
// keys. All of it runs under the "LINE" lock of the line it works on; the
// callers hold it (see each routine).
#pragma once

#include <tspi.h>

#include "vtsp_bastbl.h"
#include "vtsp_calltbl.h"
#include "vtsp_frames.h"
#include "vtsp_tables.h"

// Error codes of this part (the receive error record of vtsp_rcv.h).
#define VTSP_ERR_CALLSEARCH 0x5001  // a finder missed; never logged by the finder
#define VTSP_ERR_CALLHNDL 0x6008    // a call handle that names no entry

// Line kinds of the notices (and of call handles).
#define VTSP_LINEKIND_EXT 1
#define VTSP_LINEKIND_TRK 2
#define VTSP_LINEKIND_VEXT 3

// Call-notify modes and types of a first-party extension.
#define VTSP_CALLNOTIFYMODE_INCOMING 0
#define VTSP_CALLNOTIFYMODE_CONNECTED 1
#define VTSP_CALLNOTIFYMODE_INCOM_CNCT 2
#define VTSP_CALLNOTIFYMODE_NOREDIRECT 3
#define VTSP_CALLNOTIFYTYPE_OUTGOING 1
#define VTSP_CALLNOTIFYTYPE_INCOMING 2
#define VTSP_CALLNOTIFYTYPE_EXTCALL 4

// Announcements of a new call tried at most this often before the call is
// kept in the table unannounced (TAPI refusing for good must not stall the
// receive thread).
#define VTSP_NEWCALL_TRIES 20

// ---------------------------------------------------------------------------
// Finders. pp: the caller's page reference, set to the line's first page. A
// hit leaves it on the page of the entry and the index in *idx (0..99); a
// miss puts it back on the first page and, for most finders, leaves 0x5001
// in the receive error record.
int rcv_calltbl_addrget(VTSP_CALLHNDL hdCall, VTSP_CALLTBL **page, DWORD *idx);
// The entry of a handle when it is a call of the line of chain and port (its
// pages, its own port, the handle it holds); -1 with 0x6008 otherwise. The
// line call reaches every entry: the answers to TAPI's own requests name
// calls by their handles. The event call is none for a call kept for TAPI's
// drop: an event the PBX sends by a handle it was given is never of a call
// it has ended.
int rcv_calltbl_linecall(const VTSP_CALLCHAIN *chain, const char *port, VTSP_CALLHNDL hd, VTSP_CALLTBL **p,
                         DWORD *i);
int rcv_calltbl_eventcall(const VTSP_CALLCHAIN *chain, const char *port, VTSP_CALLHNDL hd, VTSP_CALLTBL **p,
                          DWORD *i);
int rcv_calltbl_search(VTSP_CALLTBL **pp, const char *myportno, const char *key_no, DWORD *idx);
int rcv_calltbl_search2(VTSP_CALLTBL **pp, const char *myportno, const char *key_no, const char *dsportno,
                        DWORD *idx);
int rcv_calltbl_search2_nonkey(VTSP_CALLTBL **pp, const char *myportno, char *key_no, const char *dsportno,
                               DWORD *idx);
int rcv_calltbl_search_exist_dest(VTSP_CALLTBL **pp, const char *myportno, const char *key_no, DWORD *idx);
int rcv_calltbl_search2_port(VTSP_CALLTBL **pp, const char *myportno, const char *dsportno, DWORD *idx);
// mode 0: the first candidate whose state shares a bit with *states; mode 1:
// the first non-IDLE candidate whose state shares none. Hit: *states := its
// state. Miss: *states := the OR of the states passed over.
int rcv_calltbl_search3(VTSP_CALLTBL **pp, const char *myportno, const char *key_no, const char *dsportno,
                        DWORD *states, BYTE mode, DWORD *idx);
int rcv_find_onholdcall(VTSP_CALLTBL **pp, const char *myportno, const char *key_no, DWORD *idx);
int rcv_find_offeringcall(VTSP_CALLTBL **pp, const char *myportno, const char *key_no, DWORD *idx);
int rcv_find_onholdpendcall(VTSP_CALLTBL **pp, const char *myportno, const char *key_no, DWORD *idx);
int rcv_find_onholdpendcall2(VTSP_CALLTBL **pp, DWORD *idx);
int rcv_find_onholdcall2(VTSP_CALLTBL **pp, const char *myportno, const char *dsportno, const char *code,
                         DWORD *idx);
int rcv_find_ExceptIdlecall(VTSP_CALLTBL **pp, DWORD *idx);
int rcv_find_activecall(VTSP_CALLTBL **pp, DWORD *idx);
int rcv_find_activecall2(VTSP_CALLTBL **pp, DWORD *idx);
int rcv_find_act_and_disc_call(VTSP_CALLTBL **pp, DWORD *idx, DWORD kind);
int rcv_find_consultcall(VTSP_CALLTBL **pp, DWORD *idx);
int rcv_find_confcall(VTSP_CALLTBL **pp, DWORD *idx);
int rcv_callGethConf(VTSP_CALLTBL **pp, DWORD *idx);
// state 0xFFFFFFFF with an address: any call on that address; otherwise the
// state, on the address unless it is 0xFFFFFFFF.
int rcv_CheckSameCallstateOnDevice(VTSP_CALLTBL **pp, DWORD state, DWORD addr, DWORD *idx);
int rcv_count_ConferencedCall(VTSP_CALLTBL **pp, DWORD *count);
int rcv_AddrInUse_Count(VTSP_CALLTBL **pp, const char *myportno, const DWORD *addr, DWORD *count);

// ---------------------------------------------------------------------------
// Per-state setters of a call entry (the caller holds the line's lock and
// sets the call state itself, except for the setup-conference setter). key:
// the key number that becomes the address where the bridge mode asks for it.
// The event parts stored by the call event handlers are G_tsp_evt1stbuff and
// G_tsp_evt2ndbuff; event is the current (last) part.
int rcv_offering_calltblset(VTSP_CALLTBL *page, DWORD idx, VTSP_CALLHNDL hdCall, HTAPICALL htCall,
                            const VTSP_EVENTPART *event, DWORD key);
int rcv_dialtone_calltblset(VTSP_CALLTBL *page, DWORD idx, VTSP_CALLHNDL hdCall, HTAPICALL htCall,
                            const VTSP_EVENTPART *event, DWORD key);
int rcv_proceeding_calltblset(VTSP_CALLTBL *page, DWORD idx, VTSP_CALLHNDL hdCall, HTAPICALL htCall,
                              const VTSP_EVENTPART *event, DWORD key);
int rcv_ringback_calltblset(VTSP_CALLTBL *page, DWORD idx, const VTSP_EVENTPART *event, DWORD key);
int rcv_busy_calltblset(VTSP_CALLTBL *page, DWORD idx, const VTSP_EVENTPART *event, DWORD key);
int rcv_connect_calltblset(VTSP_CALLTBL *page, DWORD idx, const VTSP_EVENTPART *event, DWORD key);
int rcv_setupconference_calltblset(VTSP_CALLTBL *page, DWORD idx, VTSP_CALLHNDL hdCall, HTAPICALL htCall,
                                   const VTSP_EVENTPART *event, DWORD key);

// What the notices need of a line of any kind (copied; the pointers stay
// valid for the line's lifetime).
typedef struct {
  const char *port;
  VTSP_CALLCHAIN *call;
  HTAPILINE htLine;
  LINEEVENT proc;
  DWORD line_state;
  DWORD newcall_state;
  DWORD dwLineStates;
  DWORD dwAddressStates;
} VTSP_LINEVIEW;
// 0 with the view of line kind 1/2/3 and row; -1 for a kind or row that does
// not exist.
int rcv_GetLineView(DWORD linekind, DWORD lineidx, VTSP_LINEVIEW *v);
// The line is open and no announcement of new calls is pending on it.
inline bool rcv_LineOpen(const VTSP_LINEVIEW &v) { return v.line_state == 3 && v.newcall_state == 0; }

// ---------------------------------------------------------------------------
// Notices that follow a call's change (caller holds the line's lock).
int rcv_AddressState_Notify(VTSP_CALLTBL **pp, DWORD idx, DWORD linekind, DWORD lineidx);
void rcv_callNotifyandResendState(VTSP_EXTTBL *ext, HTAPICALL htCall, DWORD newstate, DWORD p2);
int rcv_Extension_CallInfo_check(DWORD linekind, DWORD lineidx, VTSP_CALLTBL *page, DWORD idx,
                                 const VTSP_EVENTPART *event);
DWORD GetAddrFeatures_New(const void *line, DWORD mask, DWORD addr, DWORD linekind);

// ---------------------------------------------------------------------------
// Bridged keys. Called on the receive thread with the event port's "LINE"
// lock held; takes the other bridged extensions' "LINE" locks one at a time.
int rcv_bridge_statechange(LONG rows, VTSP_BRGTBL *brg, LONG code, const VTSP_EVENTPART *event);
int rcv_bridge_RelatedIDChange(LONG rows, VTSP_BRGTBL *brg, const char *evport, const char *partner,
                               DWORD relid);
int rcv_bridge_monitor(LONG rows, VTSP_BRGTBL *brg, DWORD mode, DWORD extidx, const VTSP_EVENTPART *event);

// Key number of the call that a dial tone or proceeding continues ("" or
// "00" when none); set by the dial-tone and proceeding handlers.
extern char G_zen_keyno[4];

// ---------------------------------------------------------------------------
// Related-call-ID table (receive thread only, no lock). IDs 1..4095.
int rcv_InsertRelatedCallIDTBL(VTSP_CALLTBL *page, DWORD idx, DWORD relid);
int rcv_ChangeRelatedCallIDTBL(VTSP_CALLTBL *page, DWORD idx, DWORD relid, DWORD state);
int rcv_ChangeRelatedCallIDTBL_VExt(VTSP_CALLTBL *page, DWORD idx, const char *vport, DWORD relid, DWORD state);
int rcv_ChangeRelatedCallIDTBL_Pic(const char *port, const char *other, const char *newother, DWORD relid);
int rcv_DeleteRelatedCallIDTBL(VTSP_CALLTBL *page, DWORD idx, DWORD relid);
int rcv_DeleteRelatedCallIDTBL_PortNum(const char *port, DWORD relid);
int rcv_SearchRelatedCallIDTBL(VTSP_CALLTBL *page, DWORD idx, DWORD relid, char *other);
int rcv_SearchRelatedIDTable(VTSP_CALLTBL *page, DWORD idx, DWORD relid, DWORD state);
int rcv_SearchRelatedIDTable_Port(const char *port, DWORD relid);
// Allocates the next related call ID after the counter G_tsp_relcallidcnt
// (1..4095, then 1 again), passing over slots still in use; the slot is
// cleared and marked in use. 0 when every slot is in use.
DWORD rcv_NewRelatedCallID(void);
