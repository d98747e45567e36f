// The later steps of the table build: key, button and bridge tables, line and
// DSS keys, the port status snapshot with the event stock and the initial
// calls, the park table, terminal information and trunk-group data. Every
// routine runs on the request thread (or the restart thread) while nothing
// else reads the PBX link, and returns 0 on success, -1 on failure (logged).
#pragma once

#include <tspi.h>

#include "vtsp_calltbl.h"
#include "vtsp_defs.h"
#include "vtsp_tables.h"

// Error code of a PBX answer whose count, port or index lies outside the
// tables or whose length does not hold its fields.
#define VTSP_ERR_TBL_BADANSWER 0x6005
#define VTSP_ERR_TBL_SHORT 0x6002
#define VTSP_ERR_TBL_BRGCALL 0x0701

// ---------------------------------------------------------------------------
// Key, button and bridge tables
// ---------------------------------------------------------------------------
int req_k7qxMakeKeyTbl();
int req_dtspMakeBridgeDataAll();
int req_dtspMakeBridgeData();
int req_dtspGetKeyTableAll();
int req_dtspGetKeyTable();
// The next "d" 13 answer of port (copied to answer, VTSP_RCVMSG_MAX bytes).
int req_dtspGetPortBridgeData_Pbx(const char *port, BYTE *answer);
// One bridge table of rows rows (none for 0): its name, handle and rows.
int req_dtspGetBridgeTableArea(const char *port, DWORD rows, char *name, HANDLE *hnd, VTSP_BRGTBL **rowsp);
int req_dtspGetBridgeTable();
int req_dtspSetBridgeTable();
int req_k7qxMakeButtonTbl();
int req_k7qxMakebuttonLampTbl();
// Stores one "d" 13 answer (len bytes) of extension index ext in its key
// table and counts the row on the shown port. -1 for an answer the tables
// cannot take (logged).
int req_dtspSetKeyEntry(DWORD ext, const BYTE *answer, DWORD len);

// ---------------------------------------------------------------------------
// Line and DSS keys
// ---------------------------------------------------------------------------
typedef struct _VTSP_KEYFUNC {
  DWORD func;        // PBX function number
  DWORD code;        // button function reported for it
  const char *name;  // "" for rows without a name
} VTSP_KEYFUNC;
#define VTSP_KEYFUNC_ROWS 300
extern const VTSP_KEYFUNC G_tsp_keyfunctbl[VTSP_KEYFUNC_ROWS];
// The row of a function number; none for 100-899 and above 1099.
const VTSP_KEYFUNC *req_KeyFuncRow(DWORD func);

int req_dtspSetLineDSSKey();
int req_dtspSetLineDSSKey_Extension();
int req_dtspGetLineDSSKey_Pbx(const char *port, DWORD extindex);
// Stores the key records of one "u" block (len bytes) in the button table.
int req_dtspSetLineDSSKeyBlock(DWORD extindex, const BYTE *answer, DWORD len);

// ---------------------------------------------------------------------------
// Port status snapshot and event stock
// ---------------------------------------------------------------------------
int req_dtspSetPortStatusAll();
int req_dtspSetPortStatusAll_Trunk();
int req_dtspSetPortStatusAll_TrunkGroup();
int req_dtspSetPortStatusAll_Extension();
int req_dtspSetPortStatusAll_VoiceMail();
int req_dtspSetPortStatusAll_Conference();
int req_dtspSetPortStatusAll_CapKey();
int req_dtspSetPortStatus();
int req_dtspSetPortStatus_Extension();
int req_dtspSetPortStatus_Trunk();
int req_dtspSetPortStatus_VirtualExtension();
int req_dtspSetPortStatus_CapKey();
// extflag 1: sub-code "0", else "1". The answer (VTSP_RCVMSG_MAX bytes) and
// its length.
int req_dtspGetPortStatus_Pbx(DWORD extflag, const char *port, BYTE *answer, DWORD *len);
int req_dtspSetKeyStatus(VTSP_BRGTBL *rows, DWORD num, DWORD status);
int req_dtspStatDrbtoTapi(DWORD status, DWORD *callstate);
// vport: the virtual port or NULL.
int req_dtspSetBrgCallStat(const char *extport, DWORD status, DWORD key, const char *shownport, const char *vport);
int req_dtspStcEvtToMem();
int req_dtspPhoneAdvancedMode();

// ---------------------------------------------------------------------------
// Initial calls
// ---------------------------------------------------------------------------
#define VTSP_STATMEMBER_MAX 32
typedef struct _VTSP_STATPARAM {
  char own_port[8];
  LONG agent_state;
  LONG agent_value;
  LONG message_waiting;
  LONG status;
  LONG active_key;
  char active_portno[8];
  LONG callwait_key;
  char callwait_portno[8];
  LONG hold_key;
  char int_hold_portno[8];
  LONG cnf_hold_key;
  char cnf_hold_portno[8];
  LONG call_hold_kind;
  char call_hold_portno[8];
  LONG ans_hold_kind;
  char ans_hold_portno[8];
  LONG last_hold_key;
  LONG cnf_mem_num1;
  char cnf_mem1[VTSP_STATMEMBER_MAX][8];
  LONG cnf_mem_num2;
  struct {
    LONG key;
    char port[8];
  } cnf_mem2[VTSP_STATMEMBER_MAX];
} VTSP_STATPARAM;

VTSP_CALLHNDL req_createNewCall(DWORD kind, DWORD portidx, const char *ownport, LONG key, const char *otherport,
                                DWORD status, DWORD reason, VTSP_CALLHNDL link);
// Decodes an "s" "0" answer of len bytes; -1 without a record or for an
// answer shorter than its counts say.
int req_InitialCallCreate_SetParam(const BYTE *answer, DWORD len, VTSP_STATPARAM *param);
int req_InitialCallCreate_Extension(DWORD extindex, const VTSP_STATPARAM *param);
int req_InitialCallCreate_Trunk(DWORD trkindex, const char *port, DWORD status, LONG subkind, const char *porta,
                                const char *portb);
int req_InitialCallCreate_VirtualExt(DWORD vextindex, const char *port, DWORD status, LONG subkind,
                                     const char *porta, const char *portb);
int req_InitialCallCreate_ConferenceMember();
int req_calltbl_search2_key(VTSP_CALLTBL **page, const char *ownport, const char *key, char *otherport,
                            DWORD *index);
int req_calltbl_search2_TRF_RCL(VTSP_CALLTBL **page, const char *ownport, char *key, char *otherport, DWORD *index);
VTSP_CALLHNDL req_Get_hdConfCall(DWORD kind, DWORD portidx, VTSP_CALLTBL **page, DWORD *index);

// ---------------------------------------------------------------------------
// Park table
// ---------------------------------------------------------------------------
int req_dtspInitParkTbl(DWORD notify);
int req_dtspNotifyParkStateExt(VTSP_EXTTBL *ext);
int req_dtspSetParkStatusAll();
int req_dtspSetParkStatus();
// group: two-digit text "%02d".
int req_dtspGetParkStatus_Pbx(const char *group);
int req_dtspSetParkGroupTable(DWORD group, const BYTE *answer, DWORD len);

// ---------------------------------------------------------------------------
// Terminal information and trunk-group data
// ---------------------------------------------------------------------------
int req_k7qxtspSetTerminalInfoAll();
int req_k7qxTrgAll();
