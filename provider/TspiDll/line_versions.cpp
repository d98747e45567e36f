// Version negotiation of a line device: the TSPI version, the extension
// version (0x20000, or 0x30000 with the park-slot addresses) and its
// selection on an open line.
#include "vtsp_line.h"
#include "vtsp_lock.h"
#include "vtsp_provider.h"

LONG TSPIAPI TSPI_lineNegotiateTSPIVersion(DWORD dwDeviceID, DWORD dwLowVersion, DWORD dwHighVersion,
                                           LPDWORD lpdwTSPIVersion) {
  dll_TraceId(VTSP_TRC_lineNegotiateTSPIVersion);
  // A null pointer is refused even for the provider-wide query, since both ways of succeeding
  // write through it.
  if (lpdwTSPIVersion == nullptr) return LINEERR_INVALPOINTER;
  // TAPI negotiates for the provider as a whole before it initialises it.
  if (dwDeviceID == 0xFFFFFFFF) {
    *lpdwTSPIVersion = VTSP_TSPI_VERSION;
    return 0;
  }
  // One version is offered, so the caller's range has to contain exactly VTSP_TSPI_VERSION.
  if (dwLowVersion > VTSP_TSPI_VERSION || dwHighVersion < VTSP_TSPI_VERSION) return LINEERR_INCOMPATIBLEAPIVERSION;
  *lpdwTSPIVersion = VTSP_TSPI_VERSION;
  if (dll_Init() != 0) return LINEERR_OPERATIONFAILED;
  const VTSP_BASTBL *b = G_tsp_bastblp;
  // Third-party mode adds a condition: the system must be running, unless restart_mode is
  // VTSP_RESTART. Other modes skip this check.
  if (b->tsp_mode == VTSP_MODE_3RDPARTY && b->restart_mode != VTSP_RESTART && b->system_state != VTSP_SYS_RUNNING)
    return LINEERR_OPERATIONFAILED;
  return 0;
}

LONG TSPIAPI TSPI_lineNegotiateExtVersion(DWORD, DWORD dwTSPIVersion, DWORD dwLowVersion, DWORD dwHighVersion,
                                          LPDWORD lpdwExtVersion) {
  dll_TraceId(VTSP_TRC_lineNegotiateExtVersion);
  if (dwTSPIVersion < VTSP_TSPI_VERSION_MIN || dwTSPIVersion > VTSP_TSPI_VERSION_MAX)
    return LINEERR_INCOMPATIBLEAPIVERSION;
  DWORD v;
  // The higher version is tried first: a range of 0x20000 to 0x30000 gives 0x30000, while 0x20000
  // to 0x2FFFF gives 0x20000.
  if (dwLowVersion <= VTSP_EXT_VERSION_3 && VTSP_EXT_VERSION_3 <= dwHighVersion)
    v = VTSP_EXT_VERSION_3;
  else if (dwLowVersion <= VTSP_EXT_VERSION_2 && VTSP_EXT_VERSION_2 <= dwHighVersion)
    v = VTSP_EXT_VERSION_2;
  else
    return LINEERR_INCOMPATIBLEEXTVERSION;
  if (lpdwExtVersion == nullptr) return LINEERR_INVALPOINTER;
  *lpdwExtVersion = v;
  return 0;
}

LONG TSPIAPI TSPI_lineSelectExtVersion(HDRVLINE hdLine, DWORD dwExtVersion) {
  dll_TraceId(VTSP_TRC_lineSelectExtVersion);
  DWORD v = dwExtVersion;
  if (v == 0 || v == VTSP_EXT_VERSION_2 || v == VTSP_EXT_VERSION_3) {
    // taken as it is
  } else if (v > VTSP_EXT_VERSION_2 && v <= 0x0002FFFF) {
    // Anything in between is stored as the plain version: 0x20005 becomes 0x20000.
    v = VTSP_EXT_VERSION_2;
  } else if (G_tsp_bastblp == nullptr || G_tsp_bastblp->brigeMode != 2) {
    // Other values pass unchanged only with brigeMode 2. The table pointer is tested because
    // dll_Init has not run yet at this point.
    return LINEERR_INCOMPATIBLEEXTVERSION;
  }
  if (dll_Init() != 0) return LINEERR_OPERATIONFAILED;
  DWORD st = G_tsp_bastblp->system_state;
  if (st != VTSP_SYS_RUNNING && st != VTSP_REINIT) return LINEERR_OPERATIONFAILED;
  char flag = 0;
  DWORD index = 0;
  LONG rc = dll_ChkhdLine2(hdLine, &flag, &index);
  if (rc != 0) return rc;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  // The version is shared by users of the line, and TSPI_lineGetAddressStatus reads it to decide
  // whether park-slot addresses exist. Without the lock nothing is stored.
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, line.port, INFINITE, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) TSPI_lineSelectExtVersion PORT[%s]", line.port);
    return LINEERR_OPERATIONFAILED;
  }
  *line.dwExtVersion = v;
  // The version is already stored here, so a failed unlock is logged and the call still succeeds.
  if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail) != 0)
    DLL_ERRLOG(code, detail, "%s(%d) TSPI_lineSelectExtVersion PORT[%s]", line.port);
  return 0;
}
