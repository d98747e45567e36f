// The device-specific line commands of TSPI_lineDevSpecific: their numbers,
// the checks of each parameter text, the request each builds (a text frame
// converted to the PBX's form, or a binary frame built directly), the paging
// text's parser and the hand-over of stored path-through data.
#pragma once

#include <tspi.h>

#include "vtsp_calltbl.h"
#include "vtsp_frames.h"
#include "vtsp_line.h"

// Command numbers of dll_ChkDevSpecCMD.
enum : DWORD {
  VTSP_DS_GP = 1, VTSP_DS_GS = 2, VTSP_DS_SD = 3, VTSP_DS_RD = 4, VTSP_DS_SR = 5, VTSP_DS_LR = 6,
  VTSP_DS_PD = 7, VTSP_DS_TS = 8, VTSP_DS_TE = 9, VTSP_DS_TO = 10, VTSP_DS_BI = 11, VTSP_DS_AL = 12,
  VTSP_DS_AO = 13, VTSP_DS_AP = 14, VTSP_DS_AS = 15, VTSP_DS_AE = 16, VTSP_DS_AM = 17, VTSP_DS_PS = 18,
  VTSP_DS_GR = 19, VTSP_DS_GE = 20, VTSP_DS_PHONEFIRST = 21, VTSP_DS_PHONELAST = 29, VTSP_DS_DR = 30,
  VTSP_DS_DP = 31, VTSP_DS_MW = 32, VTSP_DS_PU = 33, VTSP_DS_UP = 34, VTSP_DS_DC = 35, VTSP_DS_RF = 99,
};

// Pending-request kinds the call-bound commands mark.
#define PBRQGMPLAY 27
#define PBRQGMSTOPPLAY 28
#define PBRQBREAKIN 34
#define PBRQGMRECORD 54
#define PBRQGMSTOPREC 55

// Longest parameter texts.
#define VTSP_PATHDATA_MAX 128   // path-through data and drop parameters
#define VTSP_PAGING_SIZEMAX 178 // dwSize of a paging text

// One command as TAPI gave it.
typedef struct {
  DWORD cmd;            // VTSP_DS_*
  const BYTE *data;     // the parameter text (after the three command bytes)
  DWORD n;              // its length: dwSize - 3
  HDRVCALL hdCall;      // 0 for the line-bound commands
  DRV_REQUESTID reqid;  // TAPI's request ID
} VTSP_DEVSPEC;

// Whether the command acts on the call hdCall (else on the line).
bool dll_DevSpecOnCall(DWORD cmd, HDRVCALL hdCall);
// The kind of pending request a call-bound command marks.
DWORD dll_DevSpecPbrq(DWORD cmd);
// Checks the parameter text of the command (and, for the call-bound ones,
// the call entry e) and builds its request record, not yet converted or
// counted: *text says whether it is a text frame to convert. 0, or the
// refusal.
LONG dll_DevSpecBuild(const VTSP_DEVSPEC *d, const VTSP_LINEREF *line, const VTSP_CALLTBLENTRY *e, VTSP_REQREC *rec,
                      bool *text);

// The paging text parsed.
typedef struct {
  BYTE flag;         // 1, 2 or 3
  char timer[5];     // flag 3: the timer digits
  DWORD timerlen;
  const BYTE *disp;  // flag 3: the display text
  DWORD displen;
  char addr[33];     // flag 3: the address digits, may be empty
  DWORD addrlen;
} VTSP_PAGING;
// Parses the paging text of n bytes; never reads past them. 0 or
// LINEERR_INVALPARAM.
LONG dll_PagingParse(const BYTE *data, DWORD n, VTSP_PAGING *out);

// "RD:" (record 0 false) and "SR:" (record 0 true): hands the first stored
// record to the caller's text area of n bytes and empties it. 0, or
// LINEERR_STRUCTURETOOSMALL with the record kept.
LONG dll_PathRead(VTSP_PATHTBL *tbl, DWORD count, bool result, BYTE *data, DWORD n);
