// The provider's central record VTSP_BASTBL, the start-up record
// VTSP_INITARG, the start-up settings and the routines that make and fill
// the record.
#pragma once

#include <winsock2.h>

#include <tspi.h>

#include "vtsp_defs.h"

VTSP_SHARED_WORD_OK(SOCKET);

// ---------------------------------------------------------------------------
// Related-call-ID table (inside VTSP_BASTBL)
// ---------------------------------------------------------------------------
typedef struct {
  char port[VTSP_PORTID_SIZE];    // own port of the call
  char dsport[VTSP_PORTID_SIZE];  // far-end port, all zero when none
  DWORD dwCallStates;             // 0 marks a free row
} VTSP_RELCALLROW;

typedef struct {
  DWORD inuse;   // 1 while the ID is allocated
  DWORD rownum;  // rows in use
  VTSP_RELCALLROW row[VTSP_RELCALLID_ROWS];
} VTSP_RELCALLSLOT;

// ---------------------------------------------------------------------------
// VTSP_BASTBL: one per loaded provider, in a private memory region.
// Everything not set at start-up starts as zero, except the two sockets,
// which start as INVALID_SOCKET ("none"), and dwLoglvl, which keeps the error
// log on (1) until the settings are read.
// The words that threads poll or hand over without the "BASETBL" lock (thread
// and system states, thread handles, sockets, the pending request ID, and
// the settings that the restart thread or the configuration rewrites while
// other threads run) are atomics; the rest is behind the locks or written
// before the threads that read it start.
// ---------------------------------------------------------------------------
typedef struct {
  char pbxipaddress[16];           // pbxipaddress: dotted IPv4 text of the PBX
  DWORD pbxport;                   // pbxport: TCP port of the PBX
  char pbxverstr[5];               // PBX software version "d.dd"
  DWORD pbxversion;                // the version as a number (605)
  DWORD dwAhedFor;                 // destination (market) code 0..5
  char myipaddress[36];            // myipaddress; "127.0.0.1" in third-party mode
  std::atomic<DWORD> dwLoglvl;     // log-level bits
  std::atomic<DWORD> system_state; // VTSP_SYS_* / VTSP_LINECLOSE / VTSP_REINIT
  std::atomic<DWORD> dn_mode;      // number mode reported by the PBX
  DWORD tsp_mode;                  // OPMode: 0 third-party, 1 first-party
  std::atomic<DWORD> brigeMode;    // BrigeMode 0, 1 or 2
  DWORD restart_mode;              // restart: 1 = VTSP_RESTART
  DWORD outlook_mode;              // Outlook flag
  DWORD dwPermanentProviderID;
  DWORD dwLineDeviceIDBase;
  DWORD dwNumLines;
  DWORD dwPhoneDeviceIDBase;
  DWORD dwNumPhones;
  std::atomic<SOCKET> pbx_sock;    // link socket to the driver
  std::atomic<SOCKET> req_sock;    // request socket
  WORD req_dohoport;               // port of the request socket (host order)
  std::atomic<HANDLE> reqthread_hnd; // Vtsp_Req
  std::atomic<DWORD> reqthread_state;
  std::atomic<HANDLE> evtthread_hnd; // Vtsp_Rcv
  std::atomic<DWORD> evtthread_state;
  std::atomic<HANDLE> timthread_hnd; // Vtsp_Tim
  std::atomic<DWORD> timthread_state;
  ASYNC_COMPLETION lpfnCompletionProc;
  DWORD init_num;                  // TSPI_providerInit calls served
  DWORD down_num;                  // TSPI_providerShutdown calls served
  DWORD ext_portnum;               // extensions ('D' kind 0)
  DWORD trk_portnum;               // trunks ('D' kind 1)
  DWORD voc_portnum;               // voice-mail ports ('D' kind 2)
  DWORD cnf_portnum;               // conference ports ('D' kind 3)
  DWORD trkgrp_portnum;            // trunk groups ('D' kind 4)
  DWORD vext_portnum;              // virtual extensions ('D' kind 5)
  DWORD sysdata7;                  // answer of 'D' kind 7
  DWORD sysdata6;                  // answer of 'D' kind 6
  DWORD capkey_portnum;            // CAP-key ports ('D' kind 16)
  DWORD sysdata11_1;               // first answer of 'D' kind 11
  DWORD sysdata11_2;               // second answer of 'D' kind 11
  DWORD MessageWaitingMAX;         // extra call-completion entries ('D' kind 10)
  DWORD keepalive_time;            // keep-alive interval in seconds ('D' kind 8)
  DWORD dtmf_mintime;              // ('D' kind 9)
  DWORD dtmf_maxtime;              // ('D' kind 9)
  DWORD conf_num;                  // parties of a conference
  DWORD ext_attribute;             // extension attribute value
  char instpath[128];              // instpath: folder of the logs and files
  char req_code[2];                // two-letter code of the pending PBX request
  char req_port[4];                // VTSP_PORTID of that request (no NUL)
  std::atomic<DWORD> tspRequestID; // pending request ID; VTSP_REQID_NONE when none
  DWORD newcallwaittime;           // ms before a new-call announcement is retried
  BYTE makecalldlgflg;             // 1 = lineMakeCall opens the talk/drop dialog
  DWORD DlltoReq_QueCount;         // queued request records (under "BASETBL")
  std::atomic<DWORD> socktimer;    // answer time-out in seconds
  LINEEVENT lpfnLineCreateProc;
  PHONEEVENT lpfnPhoneCreateProc;
  char SwitchName[24];             // product name of the PBX shown to TAPI
  std::atomic<HANDLE> PnPthread_hnd; // Vtsp_Rst
  std::atomic<DWORD> PnPthread_state; // VTSP_SERVICE while it runs, 4 ended
  DWORD TelType;                   // terminal type 1 or 2, 0 = not set
  std::atomic<HANDLE> winthread_hnd; // Vtsp_Win
  DWORD QRBExtMode;                // extension mode for an outside application
  std::atomic<DWORD> PhoneAdvancedMode; // phone advanced mode setting
  std::atomic<LONG> advmode_result; // -1 until the PBX accepted advanced mode
  std::atomic<DWORD> advmode_value; // value the PBX returned; 256 before
  VTSP_RELCALLSLOT VTSP_RelatedCallID[VTSP_RELCALLID_SLOTS];
  std::atomic<DWORD> ConnectionState; // last connection state (VTSP_CONN_*)
} VTSP_BASTBL;
// The shared words are atomics of their plain type's size and alignment: the
// record keeps the layout it had with plain words (67,142,152 bytes).
static_assert(sizeof(VTSP_BASTBL) == 67142152 && alignof(VTSP_BASTBL) == 8);

// ---------------------------------------------------------------------------
// VTSP_INITARG: TAPI's start-up arguments (the global G_tsp_arg belongs to
// the provider entry points).
// ---------------------------------------------------------------------------
typedef struct {
  DWORD dwPermanentProviderID;
  DWORD dwLineDeviceIDBase;
  DWORD dwNumLines;
  DWORD dwPhoneDeviceIDBase;
  DWORD dwNumPhones;
  HPROVIDER hProvider;
  LINEEVENT lpfnLineCreateProc;
  PHONEEVENT lpfnPhoneCreateProc;
  ASYNC_COMPLETION lpfnCompletionProc;
} VTSP_INITARG;

// The record and its region's handle (none when the core is down).
extern VTSP_BASTBL *G_tsp_bastblp;
extern HANDLE G_tsp_bastblh;

// Row of the own extension in first-party mode (set by the first-party
// start-up; read by the lock table and the entry checks).
extern DWORD G_tsp_1stMyExtIndex;

// ---------------------------------------------------------------------------
// Start-up settings of the key Common
// ---------------------------------------------------------------------------
// Defaults of the optional settings.
#define VTSP_DEF_RESTART 1
#define VTSP_DEF_OUTLOOK 0
#define VTSP_DEF_LOGLEVEL "0000001"
#define VTSP_DEF_LINEDEVNUM "0"
#define VTSP_DEF_NEWCALLWAIT "500"
#define VTSP_DEF_MAKECALLDLG "0"
#define VTSP_DEF_SOCKTIMER "10"
#define VTSP_DEF_SWITCHNAME "Orvela"
#define VTSP_DEF_BRIGEMODE 1
#define VTSP_DEF_TELTYPE 0
#define VTSP_DEF_QRBEXTMODE 0
#define VTSP_DEF_PHONEADVMODE 0

// The 7-character log level text ("0000001") as bits (first character bit 6).
int com_dtspAtoDwLoglvl(const char *text, DWORD *bits, VTSP_ERRCODE *code, DWORD *detail);

// Reads the start-up settings; text buffers hold VTSP_REG_TEXTMAX bytes.
// Missing optional texts are written back with their defaults.
int com_dtspGetRegData(char *pbxip, DWORD *pbxport, char *myip, DWORD *loglvl, DWORD *linedevnum, char *instpath,
                       DWORD *newcallwait, BYTE *makecalldlg, DWORD *socktimer, DWORD *opmode, char *switchname,
                       DWORD *restart, DWORD *outlook, DWORD *brigemode, DWORD *teltype, DWORD *qrbextmode,
                       DWORD *phoneadvmode, VTSP_ERRCODE *code, DWORD *detail);

// Makes the record (region "vtsp_m_base"): G_tsp_bastblp, G_tsp_bastblh.
int com_dtspMakeBasicInfoTbl();

// Reads the settings and stores them in the record.
int com_GetDrbtspRegistryData();

// Stores the state in the record (when it exists) and in the registry.
int com_SetTSPConnectionState(DWORD state);

// NUL-terminated UTF-16 text to the ANSI code page, NUL included.
int com_UniToAscii(LPCWSTR wide, char *out, DWORD outsize);
