// The device tables the request thread builds from the PBX's system data:
// line entries of extensions, trunks and virtual extensions, the smaller
// port tables, phones, keys, bridges, park slots and the per-line areas.
// Each table is a private memory region; the globals point at its rows.
#pragma once

#include "vtsp_calltbl.h"

#define VTSP_FWDENTRY_NUM 8
#define VTSP_KEYTBL_NUM 164
#define VTSP_BTNLAMP_NUM 227
#define VTSP_PATHTBL_NUM 101
#define VTSP_MONTBL_NUM 24
// Requests of a reopened phone that TAPI numbered before the phone's last
// close: kept by ID, as the close's mark would take them for ended ones.
#define VTSP_PHONE_LATE_MAX 4
#define VTSP_PARK_GROUPS 64
#define VTSP_PARK_SLOTS 64

// Region link held by an entry: mapping handle, region name, address.
#define VTSP_REGION_FIELDS(prefix, type) \
  HANDLE prefix##_handle;                \
  char prefix##mei[VTSP_REGIONNAME_SIZE]; \
  type *prefix##p

// One forwarding destination of a line.
typedef struct _VTSP_FWDENTRY {
  DWORD used;       // 1 once set
  BYTE fwd_kind;    // 6, 7, 8, 10, 11, 12, 13, 15
  char dest[35];
} VTSP_FWDENTRY;

// One key of an extension (entry of key n at n - 1; 250 at 162, 251 at 163).
typedef struct _VTSP_KEYTBL {
  DWORD key_number;
  char brg_port[8];
  DWORD accmap;
  DWORD ring_mode;
  DWORD port_discri;   // letter of the shown port's kind
  DWORD tbl_index;
  DWORD key_state;
  DWORD busy_flag;
  BYTE rsv[8];
} VTSP_KEYTBL;
static_assert(sizeof(VTSP_KEYTBL) == 44);

// One extension key that shows a port.
typedef struct _VTSP_BRGTBL {
  char ext_port[8];
  DWORD ext_index;
  DWORD key_number; // 0 = row not filled
} VTSP_BRGTBL;
static_assert(sizeof(VTSP_BRGTBL) == 16);

// One button (and lamp) of a phone.
typedef struct _VTSP_BTNLAMPTBL {
  DWORD dwButtonID;
  DWORD dwButtonState;
  char ButtonText[256];
  DWORD dwLampMode;
  DWORD dwLampColor;
  WORD FunctionNum;
  BYTE fn_rsv[8];
  char AddText[34];
  BYTE rsv[4];
} VTSP_BTNLAMPTBL;
static_assert(sizeof(VTSP_BTNLAMPTBL) == 320);

// One pass-through record of a line.
typedef struct _VTSP_PATHTBL {
  DWORD path_flag;
  LONGLONG path_time;
  DWORD path_len;
  BYTE path_data[132];
} VTSP_PATHTBL;

// One monitored phone of the first-party extension.
typedef struct _VTSP_MONTBL {
  DWORD used;
  char port[5];
  DWORD dwAddressID;
  char ext_number[33];
  DWORD mounted;
  char ext_name[33];
  DWORD state1;
  DWORD state2;
} VTSP_MONTBL;

typedef struct _VTSP_PHNTBL {
  DWORD dwDeviceID;
  DWORD phoneState;              // 1 open, 2 closed
  HTAPIPHONE htPhone;
  PHONEEVENT lpfnEventProc;
  DWORD dwNumButtonLamps;        // 227
  char display[85];
  DWORD ring_mode;
  DWORD ring_volume;
  DWORD ring2_mode;
  DWORD ring2_volume;
  DWORD dwHandsetHookSwitchMode;
  DWORD dwHandsetVolume;
  DWORD dwSpeakerHookSwitchMode;
  DWORD dwSpeakerVolume;
  DWORD dwHeadsetHookSwitchMode;
  DWORD dwHeadsetVolume;
  DWORD dwPermanentPhoneID;
  DWORD linekey_num;             // line keys of the terminal
  DWORD dsskey_num;              // DSS keys of the terminal
  char tone_mode[3];
  DWORD internal_value[2];
  DWORD external_value[2];
  BYTE labelless_type;
  DWORD btnlamp_flag;            // 1 while the button-lamp table exists
  VTSP_REGION_FIELDS(btnlamptbl, VTSP_BTNLAMPTBL);
  DWORD btnlamp_num;             // 227
  DWORD pending_count;
  DWORD pending_request;
  DWORD pending_kind;
  DWORD last_request;            // the highest request ID sent for TAPI
  DWORD closed_through;          // requests up to this one TAPI ended at a close
  DWORD late_request[VTSP_PHONE_LATE_MAX];  // sent since that close, numbered before it
  DWORD dwPhoneStates;
  DWORD dwButtonModes;
  DWORD dwButtonStates;
  DWORD display_mode;
  DWORD bShiftJIS;
  HANDLE phone_lock;             // "PHONE" + port
} VTSP_PHNTBL;

typedef struct _VTSP_EXTTBL {
  DWORD dwDeviceID;
  char port[5];
  DWORD mount_flag;
  DWORD outofservice_flag;
  DWORD term_kind;               // 1 "A", 2 "D", 3 "P", 6 "S"
  DWORD fwd_flag;
  VTSP_FWDENTRY fwd[VTSP_FWDENTRY_NUM];
  char ext_number[33];
  char ext_name[33];
  DWORD line_state;              // 1 closed, 3 open
  DWORD ext_state;
  DWORD agent_state;
  DWORD agent_value;
  char ext_disport[5];
  char held_port[5];
  HTAPILINE htLine;
  LINEEVENT lpfnEventProc;
  VTSP_REGION_FIELDS(keytbl, VTSP_KEYTBL);
  DWORD keytbl_num;              // 164
  VTSP_CALLCHAIN call;
  VTSP_REGION_FIELDS(brgtbl, VTSP_BRGTBL);
  DWORD brgentrysu;
  VTSP_REGION_FIELDS(pathtbl, VTSP_PATHTBL);
  DWORD pathtbl_num;             // 101
  VTSP_REGION_FIELDS(montbl, VTSP_MONTBL);
  DWORD montbl_num;              // 24
  char phonemei[20];
  VTSP_PHNTBL *phntblp;
  LONG pbx_reqcntE;
  DWORD closed_reqidE;         // the line's requests up to this ID TAPI ended at its close
  DWORD dwLineID;
  DWORD dwLineStates;
  DWORD dwAddressStates;
  DWORD cmp_reqid;
  DWORD devstatusflags;
  DWORD dwExtVersion;
  HANDLE line_lock;              // "LINE" + port
  DWORD newcall_state;
  HTAPIDIALOGINSTANCE htDlgInst;  // TAPI's handle of the open talk/drop dialog; null = none
  DWORD dlgInstNo;               // the line's dialogs so far; the last one's number is in its handle
  DWORD headset_mode;
  DWORD path_reqid;
  DWORD CallMode;                // 1 headset, 2 speaker, 3 PC
  DWORD CallNotify;
  DWORD CallNotifyType;
  char BlockTrunk[401];
  char LineName[40];
  char LineAddress[40];
  DWORD ParkGNo;                 // park group 1-64
  DWORD TelType;                 // telephone type bits
  DWORD KitNo;                   // button kit number
  DWORD MaxLineKeys;
  DWORD dwCB_Unknown_flg;
} VTSP_EXTTBL;

typedef struct _VTSP_TRKTBL {
  DWORD dwDeviceID;
  char port[5];
  DWORD mount_flag;
  DWORD outofservice_flag;
  DWORD trk_kind;                // 4 "A", 5 "D"
  char trk_number[33];
  char trk_name[33];
  DWORD line_state;
  DWORD trk_state;
  DWORD pkfd_flag;
  HTAPILINE htLine;
  LINEEVENT lpfnEventProc;
  VTSP_CALLCHAIN call;
  VTSP_REGION_FIELDS(brgtbl, VTSP_BRGTBL);
  DWORD brgentrysu;
  VTSP_REGION_FIELDS(pathtbl, VTSP_PATHTBL);
  DWORD pathtbl_num;
  LONG pbx_reqcntT;
  DWORD closed_reqidT;         // the line's requests up to this ID TAPI ended at its close
  DWORD dwLineID;
  DWORD dwLineStates;
  DWORD dwAddressStates;
  DWORD devstatusflags;
  DWORD dwExtVersion;
  HANDLE line_lock;
  DWORD newcall_state;
  HTAPIDIALOGINSTANCE htDlgInst;  // TAPI's handle of the open talk/drop dialog; null = none
  DWORD dlgInstNo;               // the line's dialogs so far; the last one's number is in its handle
  DWORD path_reqid;
  char group_port[5];
  DWORD CallMode;
  DWORD fwd_flag;
  VTSP_FWDENTRY fwd[VTSP_FWDENTRY_NUM];
  WORD blocked;
} VTSP_TRKTBL;

typedef struct _VTSP_VEXTTBL {
  char port[5];
  char vext_number[33];
  DWORD dwDeviceID;
  char vext_name[33];
  VTSP_CALLCHAIN call;
  DWORD line_state;
  HTAPILINE htLine;
  LINEEVENT lpfnEventProc;
  LONG pbx_reqcntV;
  DWORD closed_reqidV;         // the line's requests up to this ID TAPI ended at its close
  DWORD dwLineID;
  DWORD dwLineStates;
  DWORD dwAddressStates;
  DWORD devstatusflags;
  DWORD dwExtVersion;
  HANDLE line_lock;
  DWORD newcall_state;
  VTSP_REGION_FIELDS(pathtbl, VTSP_PATHTBL);
  DWORD pathtbl_num;
  DWORD outofservice_flag;
  HTAPIDIALOGINSTANCE htDlgInst;  // TAPI's handle of the open talk/drop dialog; null = none
  DWORD dlgInstNo;               // the line's dialogs so far; the last one's number is in its handle
  DWORD CallMode;
  DWORD fwd_flag;
  VTSP_FWDENTRY fwd[VTSP_FWDENTRY_NUM];
  DWORD mount_flag;
  DWORD vext_state;
  char connportno[5];
  char port2[5];
  VTSP_REGION_FIELDS(brgtbl, VTSP_BRGTBL);
  DWORD brgentrysu;
} VTSP_VEXTTBL;

typedef struct _VTSP_TRKGTBL {
  char port[5];
  char trkg_number[33];
  DWORD mount_flag;
  DWORD trkg_state;
  char connportno[5];
  VTSP_REGION_FIELDS(brgtbl, VTSP_BRGTBL);
  DWORD brgentrysu;
} VTSP_TRKGTBL;

typedef struct _VTSP_CAPKEYTBL {
  char port[5];
  DWORD status_value;
  DWORD capkey_state;
  char trk_port[5];
  char use_port[5];
  char ext_port[5];
  VTSP_REGION_FIELDS(brgtbl, VTSP_BRGTBL);
  DWORD brgentrysu;
} VTSP_CAPKEYTBL;

typedef struct _VTSP_CONFTBL {
  char port[5];
  DWORD mount_flag;
  DWORD conf_state;
  DWORD dwRelatedCallID;
} VTSP_CONFTBL;

typedef struct _VTSP_VOMLTBL {
  char port[5];
  DWORD mount_flag;
  DWORD voml_state;
} VTSP_VOMLTBL;

typedef struct _VTSP_CMPTBL {
  DWORD dwCompletionID;
  DWORD dwRequestID;
  DWORD stbl_index;
  char mode;
  char cmp_dest[7];
} VTSP_CMPTBL;
static_assert(sizeof(VTSP_CMPTBL) == 20);
// dwRequestID of an entry whose cancel the PBX took: no request waits, and
// the entry waits for the completion's end.
#define VTSP_CMP_CANCELLED 0xFFFFFFFFu

// One park slot (group g, slot s at (g - 1) x 64 + (s - 1)).
typedef struct _VTSP_PRKTBL {
  BYTE park_state;     // 0 free, 1 parked
  BYTE park_substate;
  char holder[8];
  char partner[8];
  char third[8];
  DWORD callcopy_flag;
  VTSP_CALLTBLENTRY call;
} VTSP_PRKTBL;
static_assert(sizeof(VTSP_PRKTBL) == 704);

// Index of a park slot in the park table (group and number from 1).
inline DWORD com_ParkSlotIndex(DWORD group, DWORD number) {
  return (group - 1) * VTSP_PARK_SLOTS + (number - 1);
}

// A table and the region that holds it.
#define VTSP_TABLE_GLOBALS(type, name) \
  extern type *G_tsp_##name##p;        \
  extern HANDLE G_tsp_##name##h

VTSP_TABLE_GLOBALS(VTSP_EXTTBL, exttbl);
VTSP_TABLE_GLOBALS(VTSP_TRKTBL, trktbl);
VTSP_TABLE_GLOBALS(VTSP_VOMLTBL, vomltbl);
VTSP_TABLE_GLOBALS(VTSP_CONFTBL, conftbl);
VTSP_TABLE_GLOBALS(VTSP_TRKGTBL, trkgtbl);
VTSP_TABLE_GLOBALS(VTSP_VEXTTBL, vexttbl);
VTSP_TABLE_GLOBALS(VTSP_CMPTBL, cmptbl);

// Frees the completion entry a complete-call request of an extension (its
// row) keeps, with the extension's reservation when the entry holds it; the
// caller holds "COMPTBL". false: the request keeps no entry.
bool com_FreeCompletionOf(DWORD extrow, DWORD reqid);

// The cancel request a completion entry waits for, 0 for none. The entry's
// request ID is a complete request's while that request's call waits for its
// answer: an entry the PBX's end of the completion freed while a cancel of it
// was out is taken again by the next complete request, whose own answer (or
// failure) ends it, never the old cancel's time-out, failure or answer. The
// caller holds "COMPTBL"; the extension's "LINE" lock is taken here.
DWORD com_CompletionCancelWaiting(const VTSP_CMPTBL *c);

// An event looks an extension's completion up by the party it names while
// it holds that extension's lock, and cannot take "COMPTBL" behind it; the
// other threads fill and free entries under "COMPTBL". So the words that
// lookup reads (the ID, the extension's row, the party) are read and written
// whole, through these alone: a fill stores the ID last and a free clears
// it first, so an entry the lookup sees in use is whole.
void com_CompletionFill(VTSP_CMPTBL *c, DWORD cid, DWORD reqid, DWORD extrow, char mode, const char *party);
void com_CompletionFree(VTSP_CMPTBL *c);
// The ID of the extension's (its row's) completion to the party (four
// characters, a port), 0 for none.
DWORD com_CompletionToParty(DWORD extrow, const char *party);
VTSP_TABLE_GLOBALS(VTSP_PHNTBL, phntbl);
VTSP_TABLE_GLOBALS(VTSP_CAPKEYTBL, capkeytbl);
VTSP_TABLE_GLOBALS(VTSP_PRKTBL, prktbl);
