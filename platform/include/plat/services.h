// Functions of the service control stand-in that have no Windows
// counterpart: stopping a root's manager, and the scaled clock that the
// service and installation programs may opt into for tests.
#pragma once

#include "../win32/types.h"

#include <string>

// Native path of the manager's socket (<root>/run/scm.sock).
std::string plat_ScmSocketPath();

// Shuts the manager of this root down as a machine shutdown does: every
// running service that accepts it gets the shutdown control, services that
// have not stopped after timeout_ms are killed, then the daemon ends. TRUE
// once the daemon is gone (also when none was running).
BOOL plat_ScmShutdown(DWORD timeout_ms);

// Process id of the root's manager daemon, 0 when none runs.
DWORD plat_ScmProcessId();

// Service control handles open in this process.
DWORD plat_ScHandleCount();

// A program that opts in calls this first: when TLV_TEST_TIMESCALE is a
// number N > 1, its Sleep, timed waits and timers last 1/N of the time
// asked (at least 1 ms). Returns the divisor in force (1 without it).
DWORD plat_UseTestTimescale();
// The time a wait of ms lasts in this process (INFINITE stays INFINITE).
DWORD plat_ScaledMs(DWORD ms);
