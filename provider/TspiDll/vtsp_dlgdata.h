// The configuration data block that the configuration UI TLV_TSPUI and the
// provider exchange through TAPI's generic dialog data. Both sides share the
// layout byte for byte, so every offset is pinned below.
#pragma once

#include <cstddef>

#include "vtsp_defs.h"

// Object types (dwObjectType).
#define VTSP_DLGOBJ_LINE 1
#define VTSP_DLGOBJ_PROVIDER 3
#define VTSP_DLGOBJ_DIALOG 4

// A call of this size is the count query, not a function call.
#define VTSP_DLGSIZE_QUERY 16
// Object type 4 with this size is the language query.
#define VTSP_DLGSIZE_LANGUAGE 4

// Function codes (wFunc).
#define VTSP_DLGFUNC_READALL 1
#define VTSP_DLGFUNC_READLINE 2
#define VTSP_DLGFUNC_SAVENETWORK 3
#define VTSP_DLGFUNC_SAVECALLMODE 4
#define VTSP_DLGFUNC_SAVEOUTLOOK 7
#define VTSP_DLGFUNC_SAVELINESET 8
#define VTSP_DLGFUNC_NOTHING 9
#define VTSP_DLGFUNC_SAVEMONITOR 10
#define VTSP_DLGFUNC_CLOSECONFIG 12
#define VTSP_DLGFUNC_CLOSELINE 13
#define VTSP_DLGFUNC_REFRESH 20
#define VTSP_DLGFUNC_SAVE1STPARTY 30
#define VTSP_DLGFUNC_CLEARLINENAME 31
#define VTSP_DLGFUNC_SAVESECONDARY 40
#define VTSP_DLGFUNC_SAVELOGLEVEL 41

// List states (chListState).
#define VTSP_DLGLIST_VALID 0
#define VTSP_DLGLIST_REGISTRY 1
#define VTSP_DLGLIST_ERROR 2

// Buttons of the talk/drop dialog.
#define VTSP_DLGBTN_HANGUP 1018
#define VTSP_DLGBTN_TALK 1019

#define VTSP_DLGVER_SIZE 20        // a version text of the block
#define VTSP_DLGKEELVER_SIZE 23    // the service's version text
#define VTSP_DLGSECONDARY_MAX 8
#define VTSP_DLGSECONDARY_SIZE 16
#define VTSP_DLG_REQUESTID 0xFFF0  // request ID of the configuration exchange

typedef struct _VTSP_DLGDEVICE {
  DWORD dwDeviceID;
  WORD wPort;              // VTSP_PORTHEX
  BYTE chMount;
  BYTE chTAPIservice;      // the entry's non-active flag
  BYTE chTerminal;
  char chExtention[33];
  char LineName[100];
  char chNumber[33];       // first address text (first-party single line: LineAddress)
  char chName[33];         // second address text
  DWORD dwLineState;
  DWORD dwPhoneType;
  DWORD dwTermBK;
  DWORD dwTermLK;
} VTSP_DLGDEVICE;

typedef struct _VTSP_DLGMONITOR {
  DWORD selected;
  char chExtPort[33];
  char chExtNumber[35];
} VTSP_DLGMONITOR;

typedef struct _VTSP_DLGDATA {
  WORD wFunc;
  BYTE rsv0[2];
  DWORD dwSize;
  BYTE chListState;
  BYTE rsv1[7];
  DWORD dwExtNum;
  DWORD dwTrkNum;
  DWORD dwVextNum;
  DWORD dwLineDeviceIDBase;
  LONG lPhoneDeviceIDBase;
  DWORD dwPermanentProviderID;
  DWORD tsp_mode;
  DWORD brigeMode;
  BYTE rsv2[32];
  BYTE chLanguage;
  char HelpFile[128];
  char LangFile[128];
  BYTE rsv3[3];
  DWORD evtthread_state;
  LONG lRefreshResult;
  BYTE rsv4[4];
  BYTE UICallback[8];
  DWORD Outlook;
  BYTE rsv5[4];
  char pbxipaddress[16];
  DWORD pbxport;
  char myipaddress[33];
  BYTE rsv6[3];
  DWORD dwNumLines;
  BYTE MakeCallDlg;
  BYTE rsv7[27];
  DWORD dwCallModeDevID;
  char TSPFileVersion[VTSP_DLGVER_SIZE];
  DWORD dwCallMode;
  DWORD CallNotify;
  DWORD CallNotifyType;
  char BlockTrunk[404];
  DWORD monitor_entry;
  DWORD Possible_monitor;
  char SwitchName[128];
  char RefleshDate[20];
  DWORD PhoneAdvancedMode;
  LONG advmode_result;
  DWORD advmode_value;
  BYTE rsv8[4];
  DWORD SecondaryNum;
  char SecondaryIPAddr[VTSP_DLGSECONDARY_MAX][VTSP_DLGSECONDARY_SIZE];
  DWORD dwConnectionState;
  DWORD dwlog_level;
  DWORD socktimer;
  LONG dwAhedFor;
  char pbxverstr[5];
  char TSPPrivateBuild[VTSP_DLGVER_SIZE];
  char UIFileVersion[VTSP_DLGVER_SIZE];
  char UIPrivateBuild[VTSP_DLGVER_SIZE];
  char DrvFileVersion[VTSP_DLGVER_SIZE];
  char DrvPrivateBuild[VTSP_DLGVER_SIZE];
  char KeelholdVersion[VTSP_DLGKEELVER_SIZE];
  VTSP_DLGDEVICE *LineInfo;
  VTSP_DLGMONITOR *Monitor;
} VTSP_DLGDATA;

// The talk/drop dialog instance's block as TSPI_lineMakeCall writes it.
typedef struct _VTSP_DLGINST {
  LONG Tblidx;
  LONG Tblflg;       // first byte: "E", "T" or "V"
  LONG Calltbl_no;   // call page from 1
  LONG Calltbl_idx;  // entry in the page
  LONG Btn;
} VTSP_DLGINST;

static_assert(sizeof(VTSP_DLGDEVICE) == 224);
static_assert(offsetof(VTSP_DLGDEVICE, LineName) == 42);
static_assert(offsetof(VTSP_DLGDEVICE, chNumber) == 142);
static_assert(offsetof(VTSP_DLGDEVICE, chName) == 175);
static_assert(offsetof(VTSP_DLGDEVICE, dwLineState) == 208);
static_assert(offsetof(VTSP_DLGDEVICE, dwTermLK) == 220);
static_assert(sizeof(VTSP_DLGMONITOR) == 72);
static_assert(sizeof(VTSP_DLGINST) == 20);
static_assert(offsetof(VTSP_DLGDATA, dwSize) == 4);
static_assert(offsetof(VTSP_DLGDATA, chListState) == 8);
static_assert(offsetof(VTSP_DLGDATA, dwExtNum) == 16);
static_assert(offsetof(VTSP_DLGDATA, lPhoneDeviceIDBase) == 32);
static_assert(offsetof(VTSP_DLGDATA, brigeMode) == 44);
static_assert(offsetof(VTSP_DLGDATA, chLanguage) == 80);
static_assert(offsetof(VTSP_DLGDATA, HelpFile) == 81);
static_assert(offsetof(VTSP_DLGDATA, LangFile) == 209);
static_assert(offsetof(VTSP_DLGDATA, evtthread_state) == 340);
static_assert(offsetof(VTSP_DLGDATA, lRefreshResult) == 344);
static_assert(offsetof(VTSP_DLGDATA, UICallback) == 352);
static_assert(offsetof(VTSP_DLGDATA, Outlook) == 360);
static_assert(offsetof(VTSP_DLGDATA, pbxipaddress) == 368);
static_assert(offsetof(VTSP_DLGDATA, pbxport) == 384);
static_assert(offsetof(VTSP_DLGDATA, myipaddress) == 388);
static_assert(offsetof(VTSP_DLGDATA, dwNumLines) == 424);
static_assert(offsetof(VTSP_DLGDATA, MakeCallDlg) == 428);
static_assert(offsetof(VTSP_DLGDATA, dwCallModeDevID) == 456);
static_assert(offsetof(VTSP_DLGDATA, TSPFileVersion) == 460);
static_assert(offsetof(VTSP_DLGDATA, dwCallMode) == 480);
static_assert(offsetof(VTSP_DLGDATA, BlockTrunk) == 492);
static_assert(offsetof(VTSP_DLGDATA, monitor_entry) == 896);
static_assert(offsetof(VTSP_DLGDATA, Possible_monitor) == 900);
static_assert(offsetof(VTSP_DLGDATA, SwitchName) == 904);
static_assert(offsetof(VTSP_DLGDATA, RefleshDate) == 1032);
static_assert(offsetof(VTSP_DLGDATA, PhoneAdvancedMode) == 1052);
static_assert(offsetof(VTSP_DLGDATA, advmode_value) == 1060);
static_assert(offsetof(VTSP_DLGDATA, SecondaryNum) == 1068);
static_assert(offsetof(VTSP_DLGDATA, SecondaryIPAddr) == 1072);
static_assert(offsetof(VTSP_DLGDATA, dwConnectionState) == 1200);
static_assert(offsetof(VTSP_DLGDATA, dwlog_level) == 1204);
static_assert(offsetof(VTSP_DLGDATA, socktimer) == 1208);
static_assert(offsetof(VTSP_DLGDATA, dwAhedFor) == 1212);
static_assert(offsetof(VTSP_DLGDATA, pbxverstr) == 1216);
static_assert(offsetof(VTSP_DLGDATA, TSPPrivateBuild) == 1221);
static_assert(offsetof(VTSP_DLGDATA, UIFileVersion) == 1241);
static_assert(offsetof(VTSP_DLGDATA, UIPrivateBuild) == 1261);
static_assert(offsetof(VTSP_DLGDATA, DrvFileVersion) == 1281);
static_assert(offsetof(VTSP_DLGDATA, DrvPrivateBuild) == 1301);
static_assert(offsetof(VTSP_DLGDATA, KeelholdVersion) == 1321);
static_assert(offsetof(VTSP_DLGDATA, LineInfo) == 1344);
static_assert(offsetof(VTSP_DLGDATA, Monitor) == 1352);
static_assert(sizeof(VTSP_DLGDATA) == 1360);

// The records follow the fixed part; the UI sizes the block from the counts.
#define VTSP_DLGDATA_FIXED ((DWORD)sizeof(VTSP_DLGDATA))
// Bytes a block needs for n device records and m monitor records. The
// counts come from the block, so the sum is taken in 64 bits, where no pair
// of 32-bit counts can wrap it below the block's real size.
inline ULONGLONG VTSP_DlgDataNeed(DWORD devices, DWORD monitors) {
  return (ULONGLONG)VTSP_DLGDATA_FIXED + (ULONGLONG)devices * sizeof(VTSP_DLGDEVICE) +
         (ULONGLONG)monitors * sizeof(VTSP_DLGMONITOR);
}
