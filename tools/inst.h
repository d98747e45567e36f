// The setup library TLV_INST: what its exports share.
#pragma once

#include "provider_lookup.h"
#include "tapi.h"
#include "windows.h"

#define INST_API extern "C" __attribute__((visibility("default")))

// Results of the service routines and of the worker.
enum : DWORD { INST_NOTHING = 0, INST_DONE = 1, INST_FAILED = 16, INST_BUSY = 32 };
// What the compaction reports when it changed the list.
const DWORD INST_COMPACTED = 0x100;

extern const char kInstProvider[];    // "TLV_TSP.TSP"
extern const char kInstOldProvider[]; // "K7QXTSP.TSP"
extern const char kInstProvidersKey[];

// TAPI's provider list searched for a file name (API version 0x10004): 0
// with the permanent ID, or a LINEERR_* code.
inline LONG inst_FindProvider(const char *name, DWORD *permanent_id) {
  return tool_FindProvider(0x10004, name, permanent_id);
}

// Removes a provider through TAPI on the library's worker thread; the
// worker's result (INST_*).
DWORD inst_RemoveOnWorker(const char *name);

// Drops a provider's entry from the registry's provider list and closes
// the gap; INST_COMPACTED when anything was written or deleted, else 0.
DWORD inst_CompactProviders(const char *name);

// The service routines (INST_*), and the state of a service (0 when it
// cannot be read).
DWORD inst_StopService(const char *name);
DWORD inst_StartService(const char *name);
DWORD inst_RepairKeelhold(const char *path);
DWORD inst_ServiceState(const char *name);
