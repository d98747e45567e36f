// TAPI's provider list searched for a provider file: lineGetProviderList
// called directly with the caller's API version, every part of a listed
// name between backslashes compared ignoring case.
#pragma once

#include "tapi.h"
#include "windows.h"

// 0 with the entry's permanent ID; LINEERR_OPERATIONFAILED when the first
// buffer cannot be had, LINEERR_NOMEM for the second, lineGetProviderList's
// error, or LINEERR_NODRIVER when the file is not listed.
LONG tool_FindProvider(DWORD api_version, const char *name, DWORD *permanent_id);
