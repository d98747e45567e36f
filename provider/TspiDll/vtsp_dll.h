// The provider's TSPI side: the start-up record and state word, the globals
// that TSPI_providerEnumDevices, TSPI_providerInit and TSPI_providerShutdown
// share, and the dll_ checks every entry point runs before it touches a
// table.
#pragma once

#include <winsock2.h>

#include <tspi.h>

#include "vtsp_bastbl.h"
#include "vtsp_defs.h"
#include "vtsp_traceid.h"

// ---------------------------------------------------------------------------
// Start-up and shutdown
// ---------------------------------------------------------------------------
// Accepted TSPI versions of initialisation and shutdown.
#define VTSP_TSPI_VERSION_MIN 0x00010004
#define VTSP_TSPI_VERSION_MAX 0x00020001

// The start-up mutex: held from a successful enumeration to the end of the
// initialisation that follows it; shutdown and the configuration exchange
// take it too.
#define VTSP_MUTEX_UIWAITTSP VTSP_EVENT_PREFIX "UIWAITTSP"

// Waits of the start-up and shutdown roads (ms).
#define VTSP_STARTUP_WAIT 600000   // the request thread's table build
#define VTSP_SHUTDOWN_WAIT 60000   // the request thread's end events
#define VTSP_REQSTART_DELAY 500    // before the request thread starts
#define VTSP_COMMONEND_DELAY 1000  // before initialisation and shutdown return
#define VTSP_POLL_STEP 100         // thread-state polls

// TAPI's start-up arguments, filled by the first TSPI_providerInit.
extern VTSP_INITARG G_tsp_arg;
// Kept by TSPI_providerEnumDevices for TSPI_providerInit.
extern HPROVIDER G_tsp_hProvider;
extern LINEEVENT G_tsp_LineCreateProc;
extern PHONEEVENT G_tsp_PhoneCreateProc;
// The thread that keeps the start-up mutex from the enumeration to the
// initialisation (TAPI may call them on different threads).
extern HANDLE G_tsp_hUIWaitMutex;
// The sender towards the request thread's socket, and its destination.
extern std::atomic<SOCKET> G_tsp_dohosendsock;
extern SOCKADDR_IN G_tsp_dohosendaddr;
// Mode word handed to the restart thread (VTSP_RST_*).
extern DWORD Proc_flag;
// The module instance handle kept by the library entry point.
extern HINSTANCE G_tsp_hInstance;
// Longest wait of initialisation for the request thread's table build (ms);
// VTSP_STARTUP_WAIT unless a test shortens it.
extern DWORD G_tsp_StartupWait;

// Thread entries started by the provider entry points. The request and
// restart threads come with their own components; while one is missing the
// road that needs it fails (or, for the restart thread, is skipped).
DWORD WINAPI Vtsp_Win(LPVOID arg);
DWORD WINAPI Vtsp_Req(LPVOID arg) __attribute__((weak));
DWORD WINAPI Vtsp_Rst(LPVOID arg) __attribute__((weak));
// Information file written at each enumeration (when built).
int com_TspInfoLog() __attribute__((weak));

// ---------------------------------------------------------------------------
// Entry checks
// ---------------------------------------------------------------------------
// Device-specific command numbers (szDrbCmd, three bytes).
#define VTSP_DEVSPEC_CMDLEN 3

// 0 when the provider is initialised (base table and, in third-party mode
// without a pending restart, the device tables); else -1.
int dll_Init();
// A line device ID: table flag "E"/"T"/"V" and 0-based index. skipservice:
// non-zero passes a line that is out of service.
LONG dll_ChkDevID(DWORD deviceid, char *flag, DWORD *index, DWORD skipservice);
// A line handle (1-based position: extensions, trunks, virtual extensions).
LONG dll_ChkhdLine(HDRVLINE hdLine, char *flag, DWORD *index);
// As dll_ChkhdLine, but an out-of-service line passes.
LONG dll_ChkhdLine2(HDRVLINE hdLine, char *flag, DWORD *index);
// A call handle: flag, port index, call page (from 1) and entry.
LONG dll_ChkhdCall(HDRVCALL hdCall, char *flag, DWORD *index, DWORD *page, DWORD *entry);
LONG dll_ChkhdCall2(HDRVCALL hdCall, char *flag, DWORD *index, DWORD *page, DWORD *entry);
// ANSI text to UTF-16 in a buffer of size bytes (zero-filled first).
int dll_AsciiToUni(const char *text, LPWSTR out, DWORD size);
// The first len bytes are decimal digits (len 0 or less passes).
int dll_ChkNumString(const char *text, int len);
// The number of a device-specific command, or -1 when it is unknown.
int dll_ChkDevSpecCMD(const char *szDrbCmd, DWORD *cmd);
// Counts one request record against the queue limit of 999; on -1 *result
// holds the TAPI value the caller returns.
int dll_SockBuffChk(LONG *result);
// Gives back a record counted by dll_SockBuffChk that never reaches the
// request thread, which would otherwise count it down.
void dll_SockBuffGiveBack();
// A phone device ID: flag "E" and the phone row.
LONG dll_ChkPhoneDevID(DWORD deviceid, char *flag, DWORD *index);
// A phone handle (the extension's position); port: 4 characters and a NUL
// of the extension's port text, may be null.
LONG dll_ChkhdPhone(HDRVPHONE hdPhone, char *flag, DWORD *index, char *port);
