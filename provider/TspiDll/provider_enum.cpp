// TSPI_providerEnumDevices: the settings, then the device counts from the
// PBX through the driver. A successful enumeration leaves the start-up mutex
// held for the initialisation that follows.
#include "vtsp_provider.h"

#include <cstdio>

#include "vtsp_driver.h"
#include "vtsp_errlog.h"
#include "vtsp_registry.h"

namespace {

// Bits of the driver's error code.
const DWORD kProgressBits = 0x30000;    // bits 16 and 17
const DWORD kCommError = 0x200;         // no connection to the PBX
const DWORD kLoginRefused = 0x8000;     // first-party log-in refused, reason below

// Records why the PBX could not be reached in the connection state.
void NoteConnectionState(VTSP_ERRCODE code) {
  DWORD c = code & ~kProgressBits;
  if (c & kCommError) {
    com_SetTSPConnectionState(VTSP_CONN_COMMERR);
  } else if (c & kLoginRefused) {
    DWORD reason = c & ~kLoginRefused;
    if (reason == VTSP_CONN_NOEXT || reason == VTSP_CONN_EXTINUSE || reason == VTSP_CONN_BADTERMINAL ||
        reason == VTSP_CONN_ADAPTER)
      com_SetTSPConnectionState(reason);
  }
}

// Leaves enumeration with a failure: state word 0, mutex given back.
LONG Fail() {
  G_tsp_TSPState = 0;
  dll_ReleaseStartMutex();
  return LINEERR_OPERATIONFAILED;
}

} // namespace

LONG TSPIAPI TSPI_providerEnumDevices(DWORD, LPDWORD lpdwNumLines, LPDWORD lpdwNumPhones, HPROVIDER hProvider,
                                      LINEEVENT lpfnLineCreateProc, PHONEEVENT lpfnPhoneCreateProc) {
  dll_TraceId(VTSP_TRC_providerEnumDevices);
  if (com_TspInfoLog != nullptr) com_TspInfoLog();
  if (lpdwNumLines == nullptr || lpdwNumPhones == nullptr || lpfnLineCreateProc == nullptr ||
      lpfnPhoneCreateProc == nullptr || hProvider == nullptr)
    return LINEERR_OPERATIONFAILED;

  com_dtspSetErrLogLang();
  VTSP_STARTSET set;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (dll_GetStartSettings(&set, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) <com_dtspGetRegData()>");
    return LINEERR_OPERATIONFAILED;
  }
  G_tsp_hProvider = hProvider;
  G_tsp_LineCreateProc = lpfnLineCreateProc;
  G_tsp_PhoneCreateProc = lpfnPhoneCreateProc;

  // A hold kept from an earlier enumeration is given back first, whichever
  // thread made it.
  if (dll_HoldStartMutex() != 0) {
    G_tsp_TSPState = 0;
    return LINEERR_OPERATIONFAILED;
  }

  // A running provider owns the driver, its link and (while a restart
  // thread reconnects) its loading and unloading: loading or unloading it
  // from here could pull the code from under those threads. Its device
  // counts are those of the running provider.
  if (G_tsp_bastblp != nullptr) {
    *lpdwNumLines = G_tsp_bastblp->dwNumLines;
    *lpdwNumPhones = G_tsp_bastblp->dwNumPhones;
    return 0;
  }

  G_tsp_TSPState = 1;
  bool loaded_here = G_tsp_hisDSP == nullptr;
  if (com_k7qxOpenDriver(VTSP_DRIVER_USE_TSP, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) <com_k7qxOpenDriver()>");
    return Fail();
  }

  DWORD extvext = 0, vext = 0, trk = 0;
  if (com_k7qxGetNumDevices(set.pbxip, set.pbxport, &extvext, &vext, &trk, &code, &detail) == 0) {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    if (loaded_here && com_k7qxCloseDriver(VTSP_DRIVER_USE_TSP, &c, &d) != 0)
      DLL_ERRLOG(c, d, "%s(%d) <com_k7qxCloseDriver()>");
    DWORD lines = set.opmode == VTSP_MODE_3RDPARTY ? extvext + trk : 1;
    DWORD phones = set.opmode == VTSP_MODE_3RDPARTY ? (extvext > vext ? extvext - vext : 0) : 1;
    char text[16];
    snprintf(text, sizeof(text), "%u", (unsigned)lines);
    if (com_SetRegSZData(VTSP_REG_ROOT, VTSP_REG_COMMON, "linedevnum", text, (DWORD)strlen(text) + 1, &c, &d) != 0)
      DLL_ERRLOG(c, d, "%s(%d) com_SetRegSZData() Val[%s][%d]", "linedevnum", (int)lines);
    *lpdwNumLines = lines;
    *lpdwNumPhones = phones;
    return 0;
  }

  NoteConnectionState(code);
  DLL_ERRLOG(code, detail, "%s(%d) <com_k7qxGetNumDevices()>");
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (loaded_here) com_k7qxCloseDriver(VTSP_DRIVER_USE_TSP, &c, &d);
  if (set.restart == VTSP_RESTART) {
    // The restart thread announces the devices once the PBX answers.
    *lpdwNumLines = 0;
    *lpdwNumPhones = 0;
    return 0;
  }
  return Fail();
}
