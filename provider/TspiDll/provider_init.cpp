// TSPI_providerInit: the first instance starts the provider core, the window
// thread and the request thread and waits for the table build; every later
// instance only counts itself.
#include "vtsp_line.h"
#include "vtsp_provider.h"

#include "vtsp_core.h"
#include "vtsp_driver.h"
#include "vtsp_errlog.h"
#include "vtsp_event.h"
#include "vtsp_lock.h"

namespace {

// Start-up failed in the request thread.
const VTSP_ERRCODE kErrStartNG = 0x0603;

bool VersionOk(DWORD v) { return v >= VTSP_TSPI_VERSION_MIN && v <= VTSP_TSPI_VERSION_MAX; }

// Returns that skip the common end: give the start-up mutex back at once.
LONG ReturnAtOnce(LONG result) {
  dll_ReleaseStartMutex();
  return result;
}

void UnloadDriverIfLoaded() {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (G_tsp_hisDSP != nullptr) com_k7qxCloseDriver(VTSP_DRIVER_USE_TSP, &code, &detail);
}

LONG LaterInstance() {
  dll_TraceId(VTSP_TRC_providerInit);
  // A restart thread at work keeps its own state word (4 or 5) until it
  // has brought the provider back.
  if (G_tsp_TSPState != 4 && G_tsp_TSPState != 5) G_tsp_TSPState = 2;
  bool made = false;
  if (G_tsp_dohosendsock == INVALID_SOCKET) {
    if (dll_MakeSendSock() != 0) {
      DLL_ERRLOG(VTSP_ERR_SOCK_MAKE, 0, "%s(%d) req_dohoport[%d]", (int)G_tsp_bastblp->req_dohoport);
      return ReturnAtOnce(LINEERR_OPERATIONFAILED);
    }
    made = true;
  }
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_BASETBL, "", INFINITE, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) [BASE-TBL]");
    if (made) dll_CloseSendSock();
    return ReturnAtOnce(LINEERR_OPERATIONFAILED);
  }
  G_tsp_bastblp->init_num++;
  if (com_ShiteiSemUnLock(VTSP_LOCK_BASETBL, "", &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) BASTBL");
    if (made) dll_CloseSendSock();
    return ReturnAtOnce(LINEERR_OPERATIONFAILED);
  }
  return ReturnAtOnce(0);
}

// Starts the restart thread in a mode; its handle, or none when the thread
// could not be started (logged).
HANDLE StartRestartThread(DWORD mode) {
  Proc_flag = mode;
  HANDLE h = Vtsp_Rst != nullptr ? CreateThread(nullptr, 0, Vtsp_Rst, &Proc_flag, 0, nullptr) : nullptr;
  if (h == nullptr) DLL_ERRLOG(VTSP_ERR_THREAD_CREATE, GetLastError(), "%s(%d) Thread[Vtsp_Rst]");
  return h;
}

// The first instance up to the table build; LINEERR_OPERATIONFAILED after a
// full teardown when a step fails.
LONG FirstInstance(DWORD permid, DWORD linebase, DWORD phonebase, DWORD lines, DWORD phones,
                   ASYNC_COMPLETION completion, HANDLE events[2]) {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  memset(&G_tsp_arg, 0, sizeof(G_tsp_arg));
  const char *names[2] = {VTSP_EVT_TSPSTROK, VTSP_EVT_TSPSTRNG};
  for (int i = 0; i < 2; i++) {
    if (com_CreateEvent(names[i], &events[i], &code, &detail) != 0) {
      DLL_ERRLOG(code, detail, "%s(%d) Name[%s]", names[i]);
      UnloadDriverIfLoaded();
      return LINEERR_OPERATIONFAILED;
    }
  }

  G_tsp_arg.dwPermanentProviderID = permid;
  G_tsp_arg.dwLineDeviceIDBase = linebase;
  G_tsp_arg.dwNumLines = lines;
  G_tsp_arg.dwPhoneDeviceIDBase = phonebase;
  G_tsp_arg.dwNumPhones = phones;
  G_tsp_arg.hProvider = G_tsp_hProvider;
  G_tsp_arg.lpfnLineCreateProc = G_tsp_LineCreateProc;
  G_tsp_arg.lpfnPhoneCreateProc = G_tsp_PhoneCreateProc;
  G_tsp_arg.lpfnCompletionProc = completion;
  G_tsp_TSPState = 1;
  // The line tables start anew, and with them the request IDs TAPI gives.
  dll_LineReqForget();

  if (com_k7qxOpenDriver(VTSP_DRIVER_USE_TSP, &code, &detail) != 0) return LINEERR_OPERATIONFAILED;
  if (com_TSPInitialize(&G_tsp_arg) != 0) {
    dll_TearDown();
    return LINEERR_OPERATIONFAILED;
  }
  dll_TraceId(VTSP_TRC_providerInit);

  VTSP_BASTBL *b = G_tsp_bastblp;
  // This instance counts too, whether or not a table build follows (the
  // build sets the same value): otherwise a provider started without lines
  // would be torn down one shutdown early.
  b->init_num = 1;
  b->down_num = 0;
  HANDLE win = CreateThread(nullptr, 0, Vtsp_Win, nullptr, 0, nullptr);
  if (win == nullptr) {
    DLL_ERRLOG(VTSP_ERR_THREAD_CREATE, GetLastError(), "%s(%d) Thread[Vtsp_Win]");
    dll_TearDown();
    return LINEERR_OPERATIONFAILED;
  }
  b->winthread_hnd = win;

  if (lines == 0) {
    if (b->restart_mode == VTSP_RESTART) {
      b->reqthread_state = VTSP_THREAD_END;
      // Nothing waits on this thread by its handle; shutdown follows its
      // state word.
      HANDLE rst = StartRestartThread(VTSP_RST_NOLINES);
      if (rst != nullptr) CloseHandle(rst);
    }
    return 0;
  }

  Sleep(VTSP_REQSTART_DELAY);
  HANDLE req = Vtsp_Req != nullptr ? CreateThread(nullptr, 0, Vtsp_Req, &G_tsp_arg, 0, nullptr) : nullptr;
  if (req == nullptr) {
    DLL_ERRLOG(VTSP_ERR_THREAD_CREATE, GetLastError(), "%s(%d) Thread[Vtsp_Req]");
    b->reqthread_hnd = nullptr;
    dll_TearDown();
    return LINEERR_OPERATIONFAILED;
  }
  b->reqthread_hnd = req;

  // A request thread that ends without a word ends the wait as a failed
  // start-up (the events come first, so a word given just before the end
  // still counts).
  HANDLE waits[3] = {events[0], events[1], req};
  DWORD w = WaitForMultipleObjects(3, waits, FALSE, G_tsp_StartupWait);
  if (w == WAIT_OBJECT_0) {
    // tables built
  } else if (w == WAIT_OBJECT_0 + 1 || w == WAIT_OBJECT_0 + 2) {
    DLL_ERRLOG(kErrStartNG, 0, "%s(%d)");
    if (b->restart_mode != VTSP_RESTART) {
      dll_TearDown();
      return LINEERR_OPERATIONFAILED;
    }
    G_tsp_TSPState = 4;
    // Kept in the restart thread's own field: the request thread's handle
    // stays where the teardown looks for it.
    b->PnPthread_hnd = StartRestartThread(VTSP_RST_STARTNG);
  } else if (w == WAIT_TIMEOUT) {
    DLL_ERRLOG(VTSP_ERR_THREAD_TIMEOUT, 0, "%s(%d)");
    dll_TearDown();
    return LINEERR_OPERATIONFAILED;
  } else {
    DLL_ERRLOG(VTSP_ERR_EVT_RECEIVE, GetLastError(), "%s(%d)");
    dll_TearDown();
    return LINEERR_OPERATIONFAILED;
  }

  if (dll_Init() != 0) {
    dll_TearDown();
    return LINEERR_OPERATIONFAILED;
  }
  return 0;
}

} // namespace

LONG TSPIAPI TSPI_providerInit(DWORD dwTSPIVersion, DWORD dwPermanentProviderID, DWORD dwLineDeviceIDBase,
                               DWORD dwPhoneDeviceIDBase, DWORD_PTR dwNumLines, DWORD_PTR dwNumPhones,
                               ASYNC_COMPLETION lpfnCompletionProc, LPDWORD) {
  LONG result = 0;
  HANDLE events[2] = {nullptr, nullptr};

  if (!VersionOk(dwTSPIVersion)) {
    if (G_tsp_bastblp != nullptr) return ReturnAtOnce(LINEERR_INCOMPATIBLEAPIVERSION);
    result = LINEERR_INCOMPATIBLEAPIVERSION;
  } else {
    VTSP_STARTSET set;
    VTSP_ERRCODE code = 0;
    DWORD detail = 0;
    if (dll_GetStartSettings(&set, &code, &detail) != 0) {
      DLL_ERRLOG(code, detail, "%s(%d) <com_dtspGetRegData()>");
      if (G_tsp_bastblp != nullptr) return ReturnAtOnce(LINEERR_OPERATIONFAILED);
      UnloadDriverIfLoaded();
      result = LINEERR_OPERATIONFAILED;
    } else if (G_tsp_bastblp != nullptr) {
      return LaterInstance();
    } else {
      result = FirstInstance(dwPermanentProviderID, dwLineDeviceIDBase, dwPhoneDeviceIDBase, (DWORD)dwNumLines,
                             (DWORD)dwNumPhones, lpfnCompletionProc, events);
      if (result == 0 && dll_MakeSendSock() != 0) {
        int port = G_tsp_bastblp != nullptr ? (int)G_tsp_bastblp->req_dohoport : 0;
        dll_TearDown();
        DLL_ERRLOG(VTSP_ERR_SOCK_MAKE, 0, "%s(%d) portno[%d]", port);
        result = LINEERR_OPERATIONFAILED;
      }
    }
  }

  // Common end.
  for (HANDLE &e : events) {
    if (e != nullptr) CloseHandle(e);
    e = nullptr;
  }
  if (result != 0) G_tsp_TSPState = 0;
  dll_ReleaseStartMutex();
  Sleep(VTSP_COMMONEND_DELAY);
  return result;
}
