// What the events of an outgoing call share (dial tone, dialling, ringback,
// busy, hold, special information, proceeding): the call a request handle
// names, the codes the PBX's bytes map to, the bridged keys of a port and of
// a virtual extension named as far end, and the check of a kept first part.
// Receive thread only, under the event port's "LINE" lock.
#pragma once

#include "call_events.h"

// Pending request kind of a swap hold (callreq_state).
#ifndef PBRQSWAPHOLD
#define PBRQSWAPHOLD 23
#endif

// The entry of a call handle the PBX sent back; only a call of this line
// (its pages, its port, the handle it holds). -1 with the error record
// filled otherwise.
int rcv_out_CallOfHandle(const VTSP_EVLINE &L, VTSP_CALLHNDL hd, VTSP_CALLTBL **p, DWORD *i, const char *what);

// LINEBEARERMODE_ of a bearer byte; false for a byte without one.
bool rcv_out_Bearer(BYTE code, DWORD *mode);
// Hold kind of an item ("0" 2, "1" 1); false leaves the kind as it was.
bool rcv_out_HoldKind(const VTSP_EVENTITEM &it, DWORD *kind);
// LINEBUSYMODE_ of the other party's port text.
DWORD rcv_out_BusyMode(const char *item0);
// LINEDISCONNECTMODE_ of a release reason.
DWORD rcv_out_DisconnectMode(const VTSP_EVENTITEM &reason);

// rcv_bridge_statechange over a port's rows when it has any.
int rcv_out_Bridges(DWORD rows, VTSP_BRGTBL *brg, LONG code, const VTSP_EVENTPART *ev);
// A virtual extension named as the event's far end takes the state, item 0
// as its connected port and the code on its bridged keys. 0, or -1 when its
// bridged keys failed.
int rcv_out_FarVirtual(const VTSP_EVENTPART *ev, DWORD state, LONG code);
// A CAP-key port's state, connected trunk and port in use, and its keys.
int rcv_out_CapKey(DWORD idx, const VTSP_EVENTPART *ev, DWORD code);

// The first part kept for a last part is the one of code (and of the same
// port): a last part must never merge another event's part. false is
// logged through the error record.
bool rcv_out_FirstPartOf(const char *code, const VTSP_EVENTPART *last, bool same_port);
