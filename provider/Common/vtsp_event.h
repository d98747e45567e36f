// Named events of the provider: auto-reset, created non-signalled, full name
// VTSP_EVENT_PREFIX + short name, openable by name.
#pragma once

#include "vtsp_defs.h"

// Stages of the event set, in the order it is made.
#define VTSP_STG_EVT_RCVSTR 0x10000
#define VTSP_STG_EVT_TIMSTR 0x20000
#define VTSP_STG_EVT_TIMEND 0x30000
#define VTSP_STG_EVT_TSPEND 0x40000
#define VTSP_STG_EVT_TSPENDOK 0x50000
#define VTSP_STG_EVT_TSPENDNG 0x60000
#define VTSP_STG_EVT_TIMEOUT 0x70000
#define VTSP_STG_EVT_NEWCALL 0x80000
#define VTSP_STG_EVT_TSP_DOWN 0x600000
#define VTSP_STG_EVT_RCVSTOPREQ 0x900000
#define VTSP_STG_EVT_LACANCEL 0xA00000

// Handles of the event set (NULL while not made).
extern HANDLE G_tsp_rcvstarte;    // "RCVSTR"
extern HANDLE G_tsp_timstarte;    // "TIMSTR"
extern HANDLE G_tsp_timstope;     // "TIMEND"
extern HANDLE G_tsp_tspende;      // "TSPEND"
extern HANDLE G_tsp_stpendoke;    // "TSPENDOK"
extern HANDLE G_tsp_stpendnge;    // "TSPENDNG"
extern HANDLE G_tsp_timeoute;     // "TIMEOUT"
extern HANDLE G_tsp_newcalle;     // "NEWCALL"
extern HANDLE G_tsp_DOWN;         // "TSP_DOWN"
extern HANDLE G_tsp_rcvstopreqe;  // "TSPRCVSTOPREQ"
extern HANDLE G_tsp_lacancele;    // "TSPLACANCEL"

// Creates the event of a short name. An event that existed already is
// logged (0x0407) and returned with result 0.
int com_CreateEvent(const char *name, HANDLE *hnd, VTSP_ERRCODE *code, DWORD *detail);

// Opens the event of a short name with full access.
int com_OpenEvent(const char *name, HANDLE *hnd, VTSP_ERRCODE *code, DWORD *detail);

// Opens, signals and closes the event of a short name.
int com_SetEvent(const char *name, VTSP_ERRCODE *code, DWORD *detail);

// The eleven events of the set; on failure those made are closed again.
int com_dtspMakeEvents(VTSP_ERRCODE *code, DWORD *detail);

// Closes the events of the set whose stage is below the progress value;
// VTSP_PROGRESS_ALL closes all and goes on past failures.
int com_dtspDeleteEvents(DWORD progress, VTSP_ERRCODE *code, DWORD *detail);
