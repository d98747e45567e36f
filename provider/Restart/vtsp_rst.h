// The restart thread: brings the provider back to a working link with the
// PBX without TAPI reloading it (link lost, start-up failed, no devices at
// enumeration, re-initialisation asked by the PBX).
#pragma once

#include <windows.h>

#include "vtsp_defs.h"

#define VTSP_RST_RETRY_MS 3000        // between two reconnection attempts
#define VTSP_RST_REQSTART_WAIT 600000 // the new request thread's table build
#define VTSP_RST_DRAIN_MAX 1000       // request records drained at the start
#define VTSP_RST_THREADEND_WAIT 10000 // the old timer thread's end before new threads start
#define VTSP_RST_MUTEX VTSP_EVENT_PREFIX "PNPSTOP"

// Thread entry; arg points at the mode word (VTSP_RST_*). Result 0.
DWORD WINAPI Vtsp_Rst(LPVOID arg);

// Rebuilds the third-party tables: 0, or -1 (also when "TSP_DOWN" came).
int rst_3rdMakeTable();

// Milliseconds between two attempts; tests shorten it.
extern DWORD G_rst_RetryWait;
