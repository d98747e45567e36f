// The library entry point and the globals that enumeration, initialisation
// and shutdown share.
#include "vtsp_dll.h"

VTSP_INITARG G_tsp_arg = {};
HPROVIDER G_tsp_hProvider = nullptr;
LINEEVENT G_tsp_LineCreateProc = nullptr;
PHONEEVENT G_tsp_PhoneCreateProc = nullptr;
HANDLE G_tsp_hUIWaitMutex = nullptr;
std::atomic<SOCKET> G_tsp_dohosendsock{INVALID_SOCKET};
SOCKADDR_IN G_tsp_dohosendaddr = {};
DWORD Proc_flag = VTSP_RST_STARTNG;
HINSTANCE G_tsp_hInstance = nullptr;
DWORD G_tsp_StartupWait = VTSP_STARTUP_WAIT;

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID) {
  if (fdwReason == DLL_PROCESS_ATTACH) G_tsp_hInstance = hinstDLL;
  return TRUE;
}
