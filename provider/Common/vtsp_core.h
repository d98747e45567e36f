// Start-up and shutdown of the provider core: log folders, fixed locks, base
// table and settings, named events, link and request sockets, and the timer
// and receive threads.
#pragma once

#include "vtsp_bastbl.h"

// Thread entries started by the core. They are built with their own
// components; the core reaches them only through these declarations, and a
// start-up without them fails.
DWORD WINAPI Vtsp_Tim(LPVOID arg);
DWORD WINAPI Vtsp_Rcv(LPVOID arg);

// The hidden window of the window thread (stored by that thread); the full
// teardown posts it a close message.
extern std::atomic<HWND> G_tsp_hwnd;

int com_TSPInitialize(const VTSP_INITARG *arg);
int com_Initialize(const VTSP_INITARG *arg);
int com_SocketSetPBX();
int com_SockSetTAPI();
int com_ThreadStart();
int com_k7qxEndProc1();
int com_k7qxEndProc2();
// -1 when the provider is going down ("TSP_DOWN", consumed) or msg (an
// answer just read with com_dtspRecv) is the time-out pseudo event.
int com_k7qx1stRcvDenbun_ErrChk(const BYTE *msg);
// "6.05" -> 605; a text not of the form digit, point, two digits gives 0.
int com_k7qxChangePbxVersion(const char *text, DWORD *number);
int com_DebugTrace(int level, const char *file, int line, const char *format, ...);
