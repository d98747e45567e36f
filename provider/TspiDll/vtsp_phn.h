// The phone side of the TSPI entry points: the common entry checks of the
// phone exports, the phone's lock, the binary phone request and its
// bookkeeping in the phone entry, and the bounds every phone export shares.
#pragma once

#include <tspi.h>

#include "vtsp_dll.h"
#include "vtsp_frames.h"
#include "vtsp_tables.h"

// phoneState of a phone entry.
#define VTSP_PHONE_OPENED 1
#define VTSP_PHONE_CLOSED 2

// Pending kinds of a phone entry (what the last phone request was).
#define VTSP_PHRQ_NONE 1
#define VTSP_PHRQ_BUTTONCTL 42
#define VTSP_PHRQ_SETLAMPDS 43
#define VTSP_PHRQ_SET 44
#define VTSP_PHRQ_SETVOLUME 45
#define VTSP_PHRQ_FILTER 48
#define VTSP_PHRQ_TONE 56
#define VTSP_PHRQ_DISPLAYCTL 57
#define VTSP_PHRQ_LAMPCTL 58

// Function codes of the phone requests.
#define VTSP_PHFN_BUTTONCTL 0x22
#define VTSP_PHFN_SETLAMP 0x23
#define VTSP_PHFN_SETDISPLAY 0x24
#define VTSP_PHFN_SETVOLUME 0x25
#define VTSP_PHFN_SETRING 0x26
#define VTSP_PHFN_FILTER 0x28
#define VTSP_PHFN_SETBUTTONINFO 0x35
#define VTSP_PHFN_DISPLAYCTL 0x36
#define VTSP_PHFN_TONE 0x38
#define VTSP_PHFN_LAMPCTL 0x39
#define VTSP_PHFN_SETHOOKSWITCH 0x3A

// Masks TSPI_phoneSetStatusMessages accepts.
#define VTSP_PHONESTATES_OK 0x1B7E7
#define VTSP_BUTTONMODES_OK 0x3E
#define VTSP_BUTTONSTATES_LIMIT 4

// Fixed parts of the structures the queries fill.
#define VTSP_PHONECAPS_FIXED 196
#define VTSP_PHONESTATUS_FIXED 104
#define VTSP_PHONEBUTTONINFO_FIXED 40
#define VTSP_VARSTRING_FIXED 24

// Highest PBX volume level; the level tables have 16 rows.
#define VTSP_PHONE_LEVELMAX 15

// The checks an export makes before its own work (the check matrix).
typedef struct {
  const char *name;      // the export's name, for the log texts
  bool firstparty_first; // first-party refused before dll_Init
  bool firstparty;       // first-party refused after the state checks
  bool reinit_ok;        // system_state 6 accepted beside 2
  bool recovery;         // refused while the restart thread recovers the link
} VTSP_PHCHECK;

// dll_Init, system_state, link recovery and first-party mode, as the
// export's row of checks asks: 0 or the refusal.
LONG dll_PhoneChecks(const VTSP_PHCHECK *c);

// A phone handle checked and the phone's lock taken: 0 with the index and
// port (5 bytes), or the refusal (nothing held).
LONG dll_PhoneTake(const char *name, HDRVPHONE hdPhone, DWORD *index, char *port);
// Takes the lock of a known phone: 0 or PHONEERR_OPERATIONFAILED (logged).
LONG dll_PhoneLock(const char *name, const char *port);
// Releases it; a failure is logged and turns *result into
// PHONEERR_OPERATIONFAILED.
void dll_PhoneUnlock(const char *name, const char *port, LONG *result);
// Gives the phone's lock back after a query: the query's result, or
// PHONEERR_OPERATIONFAILED when the lock could not be given back.
LONG dll_PhoneGiveBack(const char *name, const char *port, LONG result);

// The number of buttons the phone has: its button table's rows, 0 when it
// has none (an extension out of service at start-up).
DWORD dll_PhoneButtons(const VTSP_PHNTBL *ph);

// A binary phone request being built in its record.
typedef struct {
  VTSP_REQREC rec;
  DWORD pos;  // next byte of the frame
} VTSP_PHBUILD;

// Zeroes the record and writes kind, class, STX, "R", the function code,
// the port and the identifier; parameters follow at position 11.
void dll_PhoneBegin(VTSP_PHBUILD *b, BYTE func, const char *port, DWORD id);
void dll_PhoneByte(VTSP_PHBUILD *b, BYTE v);
void dll_PhoneBytes(VTSP_PHBUILD *b, const void *data, DWORD len);
// ETX, frame length and the length field (frame length - 4 unless
// lenfield is given).
void dll_PhoneEnd(VTSP_PHBUILD *b, int lenfield = -1);

// Sends a built request for the phone entry (the phone's lock held): queue
// check, pending count, request and kind, the send; a failure restores the
// entry. filter: the identifier is the phone handle. 0 or the refusal.
LONG dll_PhoneSend(const char *name, VTSP_PHNTBL *ph, const char *port, VTSP_PHBUILD *b, DWORD kind,
                   bool filter);

// The filter request with the three masks.
LONG dll_PhoneSendFilter(const char *name, VTSP_PHNTBL *ph, const char *port, HDRVPHONE hdPhone);

// Volume level tables: A (ring, speaker) and B (handset, headset); levels
// above 15 read as 15.
DWORD dll_PhoneVolumeA(DWORD level);
DWORD dll_PhoneVolumeB(DWORD level);
