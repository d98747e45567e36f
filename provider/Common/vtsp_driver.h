// Binding of the PBX link driver TLV_COMT: loaded at run time from the
// system directory by two users (1 the provider, 2 the configuration), its
// three exports bound by name.
#pragma once

#include "k7qxcomm.h"
#include "vtsp_defs.h"

#define VTSP_DRIVER_USE_TSP 1
#define VTSP_DRIVER_USE_UI 2

#define VTSP_DRIVER_FILE "TLV_COMT.dll"

extern HMODULE G_tsp_hisDSP;    // use 1
extern HMODULE G_tsp_hisDSP_UI; // use 2 (equal to G_tsp_hisDSP while shared)
extern K7QXCOMM_ENUMDEVICES_FN G_tsp_pfnEnumDevices;
extern K7QXCOMM_INIT_FN G_tsp_pfnInit;
extern K7QXCOMM_SHUTDOWN_FN G_tsp_pfnShutdown;

// The provider state that decides whether use 2 may share use 1's load
// (0 none or failed, 1 starting, 2 running, 4 start failed with a restart
// pending, 5 restart thread reconnecting). Written by the provider entry
// points.
extern std::atomic<DWORD> G_tsp_TSPState;

// 0 loaded and bound (or shared); 3 use 2 refused while the provider starts
// or is not started; 4 use 1 refused while the configuration holds it; -1.
int com_k7qxOpenDriver(DWORD use, VTSP_ERRCODE *code, DWORD *detail);
// 0 unloaded; 3 use 2 only forgot its share; 4 use 1 only forgot its
// handle; -1 nothing to close.
int com_k7qxCloseDriver(DWORD use, VTSP_ERRCODE *code, DWORD *detail);
// Device counts over the driver's own short connection.
int com_k7qxGetNumDevices(const char *pbxip, DWORD pbxport, DWORD *extvext, DWORD *vext, DWORD *trk,
                          VTSP_ERRCODE *code, DWORD *detail);
// Starts the lasting link; endpoint receives the driver's UDP endpoint.
int com_k7qxDriverInit(const char *pbxip, DWORD pbxport, struct sockaddr_in *endpoint, VTSP_ERRCODE *code,
                       DWORD *detail);
// Stops the link. 3 / 4 as for the close when the other user holds it.
int com_k7qxDriverStop(DWORD use, VTSP_ERRCODE *code, DWORD *detail);
