// The line side of the TSPI entry points: one view of a line row whatever
// its kind, the walk to a call entry, address names and capabilities of an
// extension's keys, forwarding lists, and the translation of a call entry
// into LINECALLINFO that the call and address queries share.
#pragma once

#include <tspi.h>

#include "vtsp_calltbl.h"
#include "vtsp_dll.h"
#include "vtsp_tables.h"

// Versions this provider speaks.
#define VTSP_TSPI_VERSION 0x00020001
#define VTSP_TSPI_VERSION_2 0x00020000  // from here the TAPI 2.x fields exist
#define VTSP_EXT_VERSION_2 0x00020000
#define VTSP_EXT_VERSION_3 0x00030000   // adds the park-slot addresses

// line_state of a row.
#define VTSP_LINE_CLOSED 1
#define VTSP_LINE_CLOSING 2
#define VTSP_LINE_OPENED 3

// Address IDs of an extension line.
#define VTSP_ADDR_KEYLAST 162
#define VTSP_ADDR_CALL 163
#define VTSP_ADDR_ANSWER 164
#define VTSP_ADDR_MONFIRST 165
#define VTSP_ADDR_MONLAST 208
#define VTSP_ADDR_PARKFIRST 256
#define VTSP_ADDR_PARKLAST 319
#define VTSP_ADDR_3RDMAX 164   // highest address ID in third-party mode
#define VTSP_ADDR_1STMAX 208   // highest address ID in first-party mode

// Request kinds of the digit and tone commands (callreq_state).
#define PBRQGATHERDIGITS 30
#define PBRQGENERATEDIGITS 31
#define PBRQGENERATETONE 32
#define PBRQMONITORDIGITS 33

// The request markers of a call made by a request that the PBX has not
// confirmed yet.
#define VTSP_CALLMARKERS (DRBTSP_CONF | DRBTSP_CONSULT | DRBTSP_MKCALL | DRBTSP_PKUP | DRBTSP_UPARK)

// Size of a 33-character UTF-16 text field (a number or name).
#define VTSP_UNITEXT_SIZE 66
// Scratch block of dll_ConvertForwardList: nine entries and their texts.
#define VTSP_FWDLIST_SCRATCH 1024

// The fields of a line row that the line entry points use, whatever the
// table; pointers into the row itself. Fields a kind does not have are null.
typedef struct {
  char flag;             // 'E', 'T' or 'V'
  DWORD index;           // row in its own table
  DWORD kind;            // 1 extension, 2 trunk, 3 virtual extension
  const char *port;      // VTSP_PORTID of the row
  const char *number;    // the line's number text
  DWORD *dwDeviceID;
  DWORD *dwLineID;       // permanent line ID
  DWORD *mount_flag;
  DWORD *outofservice_flag;
  DWORD *line_state;
  DWORD *port_state;     // ext_state, trk_state or vext_state
  DWORD *devstatusflags;
  HTAPILINE *htLine;
  LINEEVENT *lpfnEventProc;
  DWORD *dwLineStates;
  DWORD *dwAddressStates;
  DWORD *dwExtVersion;
  DWORD *newcall_state;
  HTAPIDIALOGINSTANCE *htDlgInst;
  DWORD *dlgInstNo;      // the number of the line's last dialog
  LONG *reqcnt;          // pending requests towards the PBX
  DWORD *closed_reqid;   // requests up to this ID TAPI ended at the close
  DWORD *fwd_flag;       // do not disturb
  VTSP_FWDENTRY *fwd;    // VTSP_FWDENTRY_NUM slots
  VTSP_CALLCHAIN *call;
  VTSP_EXTTBL *ext;      // the row when it is an extension
  VTSP_TRKTBL *trk;      // the row when it is a trunk
  VTSP_VEXTTBL *vext;    // the row when it is a virtual extension
} VTSP_LINEREF;

// The handle of a line's talk/drop dialog instance: the line's handle, and
// in the upper half the dialog's number on the line. TAPI frees an instance
// by this handle once its dialog has returned, which may be after the line
// was closed, opened again and has the dialog of a new call: the number
// tells that free from the new dialog's.
inline HDRVDIALOGINSTANCE dll_DlgInstHandle(HDRVLINE hdLine, DWORD number) {
  return (HDRVDIALOGINSTANCE)(((ULONG_PTR)number << 32) | ((ULONG_PTR)hdLine & 0xFFFFFFFFu));
}
inline HDRVLINE dll_DlgInstLine(HDRVDIALOGINSTANCE hd) { return (HDRVLINE)((ULONG_PTR)hd & 0xFFFFFFFFu); }
inline DWORD dll_DlgInstNumber(HDRVDIALOGINSTANCE hd) { return (DWORD)((ULONG_PTR)hd >> 32); }

// The view of row index of table flag; -1 when the table or row is missing.
int dll_LineRef(char flag, DWORD index, VTSP_LINEREF *ref);
// The line handle TAPI knows the row by (its position in the line order).
HDRVLINE dll_LineHandle(char flag, DWORD index);
// First-party mode with brigeMode 0: the single-line mode.
bool dll_1stSingleMode();
// A single-line terminal (terminal kinds 1 and 3).
bool dll_SingleLineTerminal(const VTSP_EXTTBL *ext);

// A UTF-16 device class equals an ASCII name (case-blind: ASCII letters
// compared without regard to case); a null class equals nothing.
bool dll_ClassIs(LPCWSTR cls, const char *name, bool caseblind);

// The extension version a query works with: 0, 0x20000 and 0x30000 as they
// are, 0x20001-0x2FFFF as 0x20000, any other value only with brigeMode 2.
// -1 when it is refused.
int dll_EffectiveExtVersion(DWORD requested, DWORD *effective);
// The number of address IDs of a line (IDs 0 to the number - 1); the line
// capabilities report it and the address functions accept exactly these.
DWORD dll_NumAddresses(const VTSP_LINEREF *line);

// Entry convention of the line functions: the provider is initialised, its
// system state is running (or, where reinit_too, re-initialising), and no
// recovery is under way: the restart thread clears and rebuilds the tables
// these functions read. 0 or LINEERR_OPERATIONFAILED.
LONG dll_LineRunning(bool reinit_too);
// A caller's structure must hold the fixed part the provider fills; else
// LINEERR_STRUCTURETOOSMALL with the fixed size as the needed size (never a
// byte written beyond dwTotalSize). On success the fixed part after
// dwTotalSize is cleared and needed and used sizes are the fixed size.
LONG dll_FixedPart(void *s, DWORD fixed);

// The entry of page (from 1) and entry index of a line; null when the page
// is not in the chain or the index lies beyond a page.
VTSP_CALLTBLENTRY *dll_CallEntry(const VTSP_LINEREF *line, DWORD page, DWORD entry, VTSP_CALLTBL **pagep);

// Completes a request TAPI issued; the provider's own markers (no request,
// a digit or tone command) never reach TAPI.
void dll_CompleteRequest(DWORD requestid, LONG result);
// TAPI's request IDs rise: the highest a line's command was sent with, over
// all lines, bounds the requests any line has out when it closes.
void dll_LineReqSent(DWORD requestid);
DWORD dll_LineReqHighest();
// A provider started anew has sent no line's command yet.
void dll_LineReqForget();

// A text as UTF-16 into a field of size bytes of a caller's structure (the
// field need not be aligned); NUL-padded like dll_AsciiToUni.
void dll_PutUni(BYTE *field, const char *text, DWORD size);

// Sends a request record to the request thread (after dll_SockBuffChk
// counted it). 0, or the socket error; a record that was not sent is taken
// off the queue count again.
int dll_SendRecord(const void *rec);

// Address names and capabilities of an extension line's addresses.
int dll_GetAddressName(const VTSP_EXTTBL *ext, DWORD dwAddressID, char *name);
int dll_SetAddressCaps(const VTSP_EXTTBL *ext, DWORD dwAddressID, LPLINEADDRESSCAPS caps);

// Forwarding: the list of a line (kind 1, 2, 3) in a scratch block of
// VTSP_FWDLIST_SCRATCH zero-filled bytes, and the forwarding of a key's port
// in a LINEADDRESSSTATUS.
int dll_ConvertForwardList(DWORD kind, DWORD index, LPLINEFORWARDLIST list);
int dll_SetForwardList(const VTSP_EXTTBL *ext, DWORD dwAddressID, LPLINEADDRESSSTATUS status);
// Writes a converted list into a LINEADDRESSSTATUS (entries of 24 bytes and
// 66-byte UTF-16 destinations from offset 64).
void dll_PutForwardList(const LINEFORWARDLIST *list, LPLINEADDRESSSTATUS status);

// LINECALLINFO of a call entry. image: the parked-call image of a park-slot
// address (no hiding, party texts as raw ANSI bytes, no UUI or call data).
// Returns the outcome code of the call-info end record (0 filled).
DWORD dll_FillCallInfo(const VTSP_LINEREF *line, const VTSP_CALLTBLENTRY *entry, LPLINECALLINFO info, bool image);
// The four-byte key-number renumbering of the device-specific record.
void dll_RenumberKey(const char *in, char *out);
