// Test-only fault injection: a test makes chosen calls of the platform layer
// fail, as Windows fails them, so that the failure paths of the code above
// (a thread that cannot start, a socket call that fails, a mapping that
// cannot be made) are walked by tests instead of read. Nothing is armed
// unless a test arms it; an unarmed call costs one atomic load.
//
// Arm a fault with plat_FailCalls: after `skip` matching calls have passed,
// the next `count` matching calls fail. `match` narrows the calls:
//   - PLAT_CALL_CREATETHREAD: the thread's start routine (0: any thread);
//   - the calls that take a socket: that SOCKET (0: any socket);
//   - PLAT_CALL_SOCKET, PLAT_CALL_CREATEFILEMAPPING, PLAT_CALL_MAPVIEWOFFILE:
//     0 only.
// `error` is the last error the failed call leaves (0: the call's usual one,
// listed at PLAT_CALL). Several faults may be armed at once, also for the
// same call; a call takes the first armed fault that matches it.
//
//   plat_FailCalls(PLAT_CALL_CREATETHREAD, 1, 0, plat_Routine(Vtsp_Req));
//   ... the code under test tries to start Vtsp_Req and sees NULL ...
//   EXPECT_TRUE(WaitFor([] { return plat_CallsFailed(PLAT_CALL_CREATETHREAD) == 1; }, 10000));
//   plat_ClearFaults();  // in TearDown: no fault outlives its test
//
// The calls failed are counted per kind until plat_ClearFaults, so a test can
// wait until its fault was met and show that the failure path ran.
#pragma once

#include "../win32/types.h"

enum PLAT_CALL {
  PLAT_CALL_CREATETHREAD,       // CreateThread: NULL, ERROR_NOT_ENOUGH_MEMORY
  PLAT_CALL_SOCKET,             // socket: INVALID_SOCKET, WSAENOBUFS
  PLAT_CALL_BIND,               // bind: SOCKET_ERROR, WSAEADDRINUSE
  PLAT_CALL_CONNECT,            // connect: SOCKET_ERROR, WSAECONNREFUSED
  PLAT_CALL_SEND,               // send and sendto: SOCKET_ERROR, WSAENOBUFS
  PLAT_CALL_RECV,               // recv and recvfrom: SOCKET_ERROR, WSAENETDOWN; nothing is taken
  PLAT_CALL_SELECT,             // select (any socket of its sets matches): SOCKET_ERROR, WSAENETDOWN
  PLAT_CALL_CREATEFILEMAPPING,  // CreateFileMappingA: NULL, ERROR_NOT_ENOUGH_MEMORY
  PLAT_CALL_MAPVIEWOFFILE,      // MapViewOfFile: NULL, ERROR_NOT_ENOUGH_MEMORY
  PLAT_CALL_COUNT
};

void plat_FailCalls(PLAT_CALL call, DWORD count = 1, DWORD skip = 0, UINT_PTR match = 0, DWORD error = 0);
// Calls failed by an armed fault since the last plat_ClearFaults.
DWORD plat_CallsFailed(PLAT_CALL call);
// Disarms every fault, removes the poller hook and sets the counts back to 0.
void plat_ClearFaults();

// Code a test runs in the socket poller's thread after a poll reported a
// socket ready and before the poller looks at that socket: what another
// thread of the process may do in that gap (read the bytes the poll saw),
// done when the test wants it. Called once per socket reported, with its
// number, outside every lock of the socket table. A null hook removes it;
// once this returns, an earlier hook is no longer running.
typedef void (*PLAT_POLLER_LOOK)(UINT_PTR s, void *context);
void plat_OnPollerLook(PLAT_POLLER_LOOK hook, void *context = nullptr);

// The match value of a thread start routine.
template <typename R>
inline UINT_PTR plat_Routine(R *routine) {
  return reinterpret_cast<UINT_PTR>(routine);
}
