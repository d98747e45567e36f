// TLV_INST's exports, as the installer's script calls them: each answers
// 1 (true) or 0 (false) and shows nothing.
#include "inst.h"

// Turns the results of the library's routines into yes or no. Provider questions go to TAPI's
// list, a removal runs the worker first and the registry compaction after it, and for service
// requests "nothing to do" counts as success.
const char kInstProvider[] = "TLV_TSP.TSP";
const char kInstOldProvider[] = "K7QXTSP.TSP";

namespace {

BOOL remove_provider(const char *name) {
  DWORD worker = inst_RemoveOnWorker(name);
  DWORD compaction = inst_CompactProviders(name);
  // INST_COMPACTED is a bit of its own, so a worker's 1 with a changed list gives 0x101, which
  // answers FALSE.
  DWORD both = worker | compaction;
  return both == INST_NOTHING || both == INST_DONE;
}

BOOL below_two(DWORD result) { return result < 2; }

} // namespace

// A provider TAPI already lists is not added again, so a repeated call answers TRUE.
INST_API BOOL WINAPI AddTsp32() {
  DWORD id = 0;
  if (inst_FindProvider(kInstProvider, &id) == 0) return TRUE;
  RegFlushKey(HKEY_LOCAL_MACHINE);
  return lineAddProvider(kInstProvider, nullptr, &id) == 0;
}

INST_API BOOL WINAPI RemoveTsp() { return remove_provider(kInstProvider); }
INST_API BOOL WINAPI RemoveOldTsp() { return remove_provider(kInstOldProvider); }

INST_API BOOL WINAPI CheckTspInstalled() {
  DWORD id = 0;
  return inst_FindProvider(kInstProvider, &id) == 0;
}

// No service state is 0, so even a stopped service counts as registered.
INST_API BOOL WINAPI CheckSvcRegisted() { return inst_ServiceState("Keelhold") != 0; }
INST_API BOOL WINAPI CheckSvcRunning() { return inst_ServiceState("Keelhold") == SERVICE_RUNNING; }
INST_API BOOL WINAPI StopKeelholdSvc() { return below_two(inst_StopService("Keelhold")); }
INST_API BOOL WINAPI StartKeelholdSvc() { return below_two(inst_StartService("Keelhold")); }
INST_API BOOL WINAPI RepairKeelholdSvc(const char *path) { return below_two(inst_RepairKeelhold(path)); }
INST_API BOOL WINAPI StopTapiSrvSvc() { return below_two(inst_StopService("TapiSrv")); }
INST_API BOOL WINAPI StartTapiSrvSvc() { return below_two(inst_StartService("TapiSrv")); }
