// TAPI's client functions, as applications and tools call them. They live in
// the library tapi32 (found by the name "tapi32.dll"), which reaches the
// telephony service TapiSrv of the root over a Unix socket; lineInitialize
// starts that service through the service control manager when it is
// stopped. Only the functions the system calls are here.
#pragma once

#include "../win32/types.h"
#include "errors.h"
#include "line_structs.h"
#include "types.h"

typedef void(CALLBACK *LINECALLBACK)(DWORD hDevice, DWORD dwMessage, DWORD_PTR dwInstance, DWORD_PTR dwParam1,
                                     DWORD_PTR dwParam2, DWORD_PTR dwParam3);

extern "C" {
LONG WINAPI lineInitialize(LPHLINEAPP lphLineApp, HINSTANCE hInstance, LINECALLBACK lpfnCallback,
                           LPCSTR lpszAppName, LPDWORD lpdwNumDevs);
LONG WINAPI lineShutdown(HLINEAPP hLineApp);
LONG WINAPI lineGetProviderList(DWORD dwAPIVersion, LPLINEPROVIDERLIST lpProviderList);
LONG WINAPI lineAddProvider(LPCSTR lpszProviderFilename, HWND hwndOwner, LPDWORD lpdwPermanentProviderID);
LONG WINAPI lineRemoveProvider(DWORD dwPermanentProviderID, HWND hwndOwner);
LONG WINAPI lineConfigProvider(HWND hwndOwner, DWORD dwPermanentProviderID);
LONG WINAPI lineConfigDialog(DWORD dwDeviceID, HWND hwndOwner, LPCSTR lpszDeviceClass);
}

#ifndef UNICODE
#define lineGetProviderListA lineGetProviderList
#define lineAddProviderA lineAddProvider
#define lineConfigDialogA lineConfigDialog
#endif
