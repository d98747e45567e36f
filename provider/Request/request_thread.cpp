// The request thread Vtsp_Req: builds every table from the PBX's system data
// while it holds the link to itself, lets the receive thread begin, tells the
// starter how the start-up went, and then forwards requests for good.
#include "vtsp_req.h"

#include "req_link_weak.h"

#include <cstdio>

#include "vtsp_core.h"
#include "vtsp_driver.h"
#include "vtsp_errlog.h"
#include "vtsp_event.h"
#include "vtsp_registry.h"

DWORD G_tsp_reqpause = 500;
DWORD G_tsp_reqendpause = 3000;

namespace {

// Set to 0 when the thread starts; the loop says 0 or 1 when it ends.
DWORD G_tsp_reqrestartflag = 0;

void StartRecord(const VTSP_BASTBL *b) {
  if (b->dwAhedFor == 1) {
    REQ_ERRLOG(VTSP_ERR_SYS_NORMALINIT, 0, "%s %d  Vtsp_Req!");
    return;
  }
  char mode[32];
  if (b->tsp_mode != VTSP_MODE_3RDPARTY)
    snprintf(mode, sizeof(mode), " ");
  else if (b->PhoneAdvancedMode == 0)
    snprintf(mode, sizeof(mode), "[NomalMode]");
  else if (b->advmode_result == 0)
    snprintf(mode, sizeof(mode), "[AdvancedMode]");
  else
    snprintf(mode, sizeof(mode), "[NomalMode(%d)]", (int)b->advmode_value);
  REQ_ERRLOG(VTSP_ERR_SYS_NORMALINIT, 0, "%s %d  Vtsp_Req%s", mode);
}

int BuildTables(VTSP_BASTBL *b) {
  if (b->tsp_mode == VTSP_MODE_3RDPARTY) return req_3rdMakeTable();
  char ext[VTSP_REG_TEXTMAX] = {};
  DWORD len = sizeof(ext);
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_QueryRegSZData(VTSP_REG_ROOT, VTSP_REG_1STPARTY, "MyExtNumber", ext, &len, &code, &detail) != 0)
    ext[0] = '\0';
  if (req_k7qx1stExtNumAttestation(ext) != 0) {
    char text[VTSP_REG_TEXTMAX + 32];
    snprintf(text, sizeof(text), "ExtensionNumber[%s]", ext);
    com_dtspErrLog(VTSP_ERR_EXTCHECK, 0, text);
    return -1;
  }
  if (req_k7qx1stPCConnectionStart() != 0) return -1;
  return req_1stMakeTable();
}

} // namespace

DWORD WINAPI Vtsp_Req(LPVOID) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return 0;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (!req_LinkReady()) {
    REQ_ERRLOG(VTSP_ERR_SYS_THREADEND, 0, "%s %d  Vtsp_Req() link routines missing!");
    com_SetEvent(VTSP_EVT_TSPSTRNG, &code, &detail);
    b->reqthread_state = VTSP_THREAD_END;
    return 0;
  }
  const DWORD kept = b->socktimer;
  G_tsp_reqrestartflag = 0;
  b->reqthread_state = VTSP_THREAD_START;
  b->socktimer = kept * 5;

  bool late = false;
  if (BuildTables(b) == 0) {
    b->socktimer = kept;
    b->system_state = VTSP_SYS_RUNNING;
    b->reqthread_state = VTSP_THREAD_RUN;
    G_tsp_TSPState = 2;
    Sleep(G_tsp_reqpause);
    ResetEvent(G_tsp_timstarte);
    ResetEvent(G_tsp_timstope);
    Sleep(G_tsp_reqpause);
    late = true;
    if (!SetEvent(G_tsp_rcvstarte)) {
      REQ_ERRLOG(VTSP_ERR_EVT_SET, GetLastError(), "%s %d  Vtsp_Req()==>SetEvent( G_tsp_rcvstarte ) !");
    } else {
      Sleep(G_tsp_reqpause);
      if (com_SetEvent(VTSP_EVT_TSPSTROK, &code, &detail) != 0) {
        REQ_ERRLOG(code, detail, "%s %d  Vtsp_Req()==>com_SetEvent( TSPSTROK ) !");
      } else {
        Sleep(G_tsp_reqpause);
        com_SetTSPConnectionState(VTSP_CONN_OK);
        StartRecord(b);
        req_fromTAPItoPBX(&G_tsp_reqrestartflag);
        b->reqthread_state = VTSP_THREAD_END;
        return 0;
      }
    }
  }

  // Failure end. Entry points must not pass the running check while the
  // tables they would read are freed.
  if (late) b->system_state = VTSP_SYS_STARTING;
  com_k7qxEndProc2();
  com_SetEvent(VTSP_EVT_TSPSTRNG, &code, &detail);
  REQ_ERRLOG(VTSP_ERR_SYS_THREADEND, 0, "%s %d  Vtsp_Req!");
  b->socktimer = kept;
  b->reqthread_state = VTSP_THREAD_END;
  return 0;
}
