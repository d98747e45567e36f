// The third-party table build: every table of the mode in which one PC
// watches all extensions, virtual extensions and trunks. The order of the
// steps matters: attributes decide the call tables, key tables the bridges,
// and the status snapshot needs the call tables.
#include "vtsp_req.h"
#include "vtsp_reqtbl.h"

#include <cstdio>

#include "vtsp_event.h"
#include "vtsp_lock.h"

namespace {

// The call mode of one line device from its key 3rdParty\Device<n>.
int DeviceCallMode(DWORD deviceid, DWORD *callmode) {
  char sub[128];
  snprintf(sub, sizeof(sub), "%s%u", VTSP_REG_3RDDEVICE, (unsigned)deviceid);
  HKEY key = nullptr;
  BOOL created = FALSE;
  if (req_RegOpenOrCreate(sub, &key, &created) != 0) return -1;
  DWORD mode = 2;
  if (created || req_RegGetDW(key, "CallMode", &mode) != 0) {
    mode = 2;
    req_RegSetDW(key, "CallMode", mode);
  }
  RegCloseKey(key);
  *callmode = mode;
  return 0;
}

int SetDeviceIds() {
  VTSP_BASTBL *b = G_tsp_bastblp;
  for (DWORD i = 0; G_tsp_phntblp != nullptr && i < b->dwNumPhones && i < b->ext_portnum; i++)
    G_tsp_phntblp[i].dwDeviceID = b->dwPhoneDeviceIDBase + i;
  DWORD id = b->dwLineDeviceIDBase;
  for (DWORD i = 0; i < b->ext_portnum; i++) G_tsp_exttblp[i].dwDeviceID = id++;
  for (DWORD i = 0; i < b->trk_portnum; i++) G_tsp_trktblp[i].dwDeviceID = id++;
  for (DWORD i = 0; i < b->vext_portnum; i++) G_tsp_vexttblp[i].dwDeviceID = id++;
  return 0;
}

int ReadCallModes() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  for (DWORD i = 0; i < b->ext_portnum; i++)
    if (DeviceCallMode(G_tsp_exttblp[i].dwDeviceID, &G_tsp_exttblp[i].CallMode) != 0) return -1;
  for (DWORD i = 0; i < b->trk_portnum; i++)
    if (DeviceCallMode(G_tsp_trktblp[i].dwDeviceID, &G_tsp_trktblp[i].CallMode) != 0) return -1;
  for (DWORD i = 0; i < b->vext_portnum; i++)
    if (DeviceCallMode(G_tsp_vexttblp[i].dwDeviceID, &G_tsp_vexttblp[i].CallMode) != 0) return -1;
  return 0;
}

} // namespace

void req_dtspTimerIdle() {
  ResetEvent(G_tsp_timstarte);
  ResetEvent(G_tsp_timstope);
  SetEvent(G_tsp_timstope);
}

int req_3rdMakeTable() {
  if (G_tsp_bastblp == nullptr) return -1;
  if (req_dtspGetEachSystemData() != 0) return -1;
  if (req_dtspGetEachTableArea() != 0) return -1;
  SetDeviceIds();
  if (ReadCallModes() != 0) {
    REQ_ERRLOG(VTSP_ERR_REG_OPEN, 0, "%s  %d  req_3rdMakeTable()==>3rdParty\\Device key!");
    return -1;
  }
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_dtspMakeSemaphores_2(&code, &detail) != 0) {
    REQ_ERRLOG(code, detail, "%s  %d  req_3rdMakeTable()==>com_dtspMakeSemaphores_2!");
    return -1;
  }
  if (req_dtspSetPortAttributeAll() != 0) return -1;
  if (req_k7qxMakeKeyTbl() != 0) return -1;
  if (req_dtspMakeBridgeDataAll() != 0) return -1;
  if (req_dtspMakeCallTable() != 0) return -1;
  if (req_dtspMakePathThroughTable() != 0) return -1;
  if (req_k7qxMakeButtonTbl() != 0) return -1;
  if (req_dtspInitParkTbl(0) != 0) return -1;
  req_dtspSetTableInit();
  if (req_k7qxtspSetTerminalInfoAll() != 0) return -1;
  if (req_k7qxTrgAll() != 0) return -1;
  if (req_dtspSetPortAddrAll() != 0) return -1;
  // Its result does not matter: the PBX may refuse the advanced mode.
  req_dtspPhoneAdvancedMode();
  if (req_dtspSetLineDSSKey() != 0) return -1;
  if (req_dtspSetPortStatusAll() != 0) return -1;
  if (req_dtspSetTransferAll() != 0) return -1;
  if (req_dtspSetParkStatusAll() != 0) return -1;
  req_dtspTimerIdle();
  if (req_dtspStcEvtToMem() != 0) return -1;
  req_dtspTimerIdle();
  return 0;
}
