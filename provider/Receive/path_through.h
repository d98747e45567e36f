// The one path-through request a line may have waiting for its result, and
// the result that the PBX reported before its answer to the request came.
// Receive thread only (answers and events); the line's "LINE" lock is held.
#pragma once

#include <tspi.h>

// path_reqid of an extension or trunk row; null for other kinds and rows.
DWORD *rcv_PathReqId(DWORD kind, DWORD idx);
// A request ID taking the line's slot: the one still waiting there fails
// first, so that no request is left without its completion.
void rcv_PathWait(DWORD kind, DWORD idx, DWORD reqid);
// The result event came while nothing waited: remembered for the answer
// that is still on its way.
void rcv_PathEarlySet(DWORD kind, DWORD idx);
// Whether such a result came (and forgets it).
bool rcv_PathEarlyTake(DWORD kind, DWORD idx);
// The line's waiting request fails and the slot empties: the line closes.
// The caller holds the line's "LINE" lock.
void rcv_PathFail(DWORD kind, DWORD idx);
// Every line's waiting request fails: the link to the PBX is lost and no
// result will come. Takes each line's "LINE" lock.
void rcv_PathFailAll();
