// The clean-up of a line's calls and keys that a line reset and a paging
// answer share: what the PBX ends on the port is ended in the tables and in
// TAPI, and every request still waiting on a call fails.
#pragma once

#include <tspi.h>

#include <array>
#include <vector>

#include "vtsp_tables.h"

// Walks every call page of the line (kind VTSP_EXTK_EXT, _TRK or _VEXT, row
// idx): calls a request made and the PBX never confirmed are freed and their
// request fails; other calls with a request pending fail it; calls TAPI
// knows go IDLE (every call when reset is set: the line is reset whole); an
// extension's used keys go idle; an extension's complete request that fails
// frees its completion entry. The caller holds "COMPTBL" (for an
// extension) and then the line's "LINE" lock; TAPI's procedures are called
// under them.
//
// later: where a thread that may hold no second line (one of TAPI's) takes
// the keys' clean-up along instead of doing it under the line's lock, to do
// it with rcv_EndCallsOnKeys once the lock is given back. Null: done here
// (the receive thread, which may hold a second line).
struct VTSP_KEYENDS {
  bool trunk = false;                        // the trunk's call, known by the trunk alone
  std::vector<std::array<char, 5>> parties;  // a virtual extension's calls, by their party
  char port[5] = {};                         // the line's port
  std::vector<VTSP_BRGTBL> rows;             // its bridge rows, copied under its lock
};
void rcv_LineCallsClear(DWORD kind, DWORD idx, bool reset = false, VTSP_KEYENDS *later = nullptr);
void rcv_EndCallsOnKeys(VTSP_KEYENDS &later);
// The keys of the extensions that show the trunk or virtual extension (kind
// VTSP_EXTK_TRK or _VEXT, row idx) lose its call, as the line's release
// would take it from them. A virtual extension's call is known there by its
// party; a trunk's by the trunk alone (party null).
void rcv_EndCallOnKeys(DWORD kind, DWORD idx, const char *party = nullptr);
