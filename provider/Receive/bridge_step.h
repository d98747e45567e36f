// What the key-state step of the bridged key propagation hands to the call
// step for one bridge row, and the call-step helpers both steps use.
#pragma once

#include "vtsp_calltables.h"

typedef struct {
  VTSP_EXTTBL *ext;          // the bridged extension
  DWORD extidx;              // its row in VTSP_EXTTBL
  VTSP_KEYTBL *key;          // the key of the bridge row
  DWORD keyno;               // the key number of the row
  char keytxt[4];            // the key number as "%03d"
  LONG code;                 // the port state code
  const VTSP_EVENTPART *ev;  // the current event
  bool locked;               // the row took the extension's lock
} VTSP_BRGROW;

// Event facts the two steps test.
bool rcv_brg_IsVextPort(const char *port);   // "E" n, n above the real extensions
bool rcv_brg_Blank(const char *port4);       // no port (first character blank or NUL)
bool rcv_brg_PortEqItem(const char *port, const VTSP_EVENTPART *ev, int item);  // port text equals item
bool rcv_brg_FirstBridge();                  // first-party mode with bridge mode 2
bool rcv_brg_ZenEmpty();                     // no continued call (G_zen_keyno "" or "00")

// Call-step helpers (the row's extension lock is held).
int rcv_brg_Find(VTSP_BRGROW *r, VTSP_CALLTBL **page, DWORD *idx);
int rcv_brg_Make(VTSP_BRGROW *r, VTSP_CALLTBL **page, DWORD *idx);
bool rcv_brg_LineOpen(const VTSP_BRGROW *r);
void rcv_brg_TrunkRule(VTSP_BRGROW *r, VTSP_CALLTBLENTRY *e);
void rcv_brg_SetState(VTSP_CALLTBLENTRY *e, DWORD state);
// Announces a call that TAPI does not know yet; 0, or -1 (nothing more to
// do for the row: the line closed or the announcement is left to the replay
// of new calls).
int rcv_brg_Announce(VTSP_BRGROW *r, VTSP_CALLTBL *page, DWORD idx);
void rcv_brg_Report(VTSP_BRGROW *r, VTSP_CALLTBL *page, DWORD idx, DWORD state, DWORD p2);

// The call step of one row: 0, or -1 when the whole propagation must end
// (r->locked tells whether the row's lock is still held).
int rcv_bridge_callstep(VTSP_BRGROW *r);
