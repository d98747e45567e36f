// The configuration side of the provider: the generic dialog data exchange
// with TLV_TSPUI and the helpers it calls (versions of the deliverables,
// blocked trunks, monitored extensions, refresh date, the temporary driver
// session, the first-party bridge-mode switch, the drop of the talk/drop
// dialog).
#pragma once

#include <tspi.h>

#include "vtsp_defs.h"
#include "vtsp_config.h"
#include "vtsp_dlgdata.h"

// The restart mutex: held by the restart thread while it brings the threads
// back; the configuration exchange refuses while it is held.
#define VTSP_MUTEX_PNPSTOP VTSP_EVENT_PREFIX "PNPSTOP"
#ifndef VTSP_MUTEX_UIWAITTSP
#define VTSP_MUTEX_UIWAITTSP VTSP_EVENT_PREFIX "UIWAITTSP"
#endif

// Version texts: 1 read, 0 the file has no version information. Each output
// holds size bytes (0 or a null pointer skips it); a value is cut to fit.
int dll_GetTSPVersion(char *fileversion, DWORD fvsize, char *privatebuild, DWORD pbsize);
int dll_GetUIVersion(char *fileversion, DWORD fvsize, char *privatebuild, DWORD pbsize);
int dll_GetDRIVERVersion(char *fileversion, DWORD fvsize, char *privatebuild, DWORD pbsize);
int dll_GetKeelholdexeVersion(const char *folder, char *fileversion, DWORD fvsize);

// Sets the trunks' blocked flags from a list like "1,3,5-8". 1 done, 0 no text.
int dll_SetBlockTrunk(const char *blocktrunk);

// Sends the monitored extensions of the own extension to the PBX and waits
// for its answer: 0 confirmed, -1 refused or not sent, 4 no answer in time.
int dll_SendMonitorExt(DWORD count, const char list[][VTSP_MONITORPHONE_SIZE], DWORD requestid);

// Stamps the refresh date (20 bytes) in the registry and in out.
int dll_SetRefleshDate(char *out);

// Temporary provider session for the provider dialog: 0 up, -1 failed.
int dll_3rdUI_Init(VTSP_DLGDATA *data);

// Switches the first-party bridge mode while the provider runs: 0 or -1.
int dll_TSPOpeModeChange(DWORD newmode);

// Queues the drop request of the talk/drop dialog.
void dll_CloseDrop(const char *port, const char *key, const char *otherport);
