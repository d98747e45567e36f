// Values the device, ACD, park-state and system-data events give to
// applications, and what their handlers share.
#pragma once

#include <tspi.h>

#include "vtsp_calltables.h"
#include "vtsp_rcv.h"

// dwParam1 of the device-specific line events.
#define VTSP_DEVSPEC_ACD 22              // agent state and value
#define VTSP_DEVSPEC_PAGING 30           // paging status
#define VTSP_DEVSPEC_SYSDATA 0x2000000u  // the PBX's system data changed

// dwOrigin (and the offering mode) of a call made for an ACD offering.
#define VTSP_ACD_ORIGIN 0x80000000u

// The key rows of a call's key number, in the order the ACD end searches
// them: the line keys first, then key 0 and the two virtual keys.
DWORD rcv_acd_KeyRank(DWORD key);
