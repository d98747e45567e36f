// Helpers shared by TSPI_providerEnumDevices, TSPI_providerInit and
// TSPI_providerShutdown.
#pragma once

#include "vtsp_dll.h"

// The start-up settings of the key Common, read into locals.
typedef struct {
  char pbxip[VTSP_REG_TEXTMAX];
  DWORD pbxport;
  char myip[VTSP_REG_TEXTMAX];
  DWORD loglvl;
  DWORD linedevnum;
  char instpath[VTSP_REG_TEXTMAX];
  DWORD newcallwait;
  BYTE makecalldlg;
  DWORD socktimer;
  DWORD opmode;
  char switchname[VTSP_REG_TEXTMAX];
  DWORD restart;
  DWORD outlook;
  DWORD brigemode;
  DWORD teltype;
  DWORD qrbextmode;
  DWORD phoneadvmode;
} VTSP_STARTSET;

int dll_GetStartSettings(VTSP_STARTSET *s, VTSP_ERRCODE *code, DWORD *detail);

// An error-log record whose text is the format with the source file and line
// in front ("%s(%d) ..." formats take them as their first two arguments).
void dll_ErrLogf(VTSP_ERRCODE code, DWORD detail, const char *format, ...) __attribute__((format(printf, 3, 4)));
#define DLL_ERRLOG(code, detail, format, ...) dll_ErrLogf((code), (detail), (format), __FILE__, __LINE__, ##__VA_ARGS__)

// Opens (or creates) the start-up mutex and waits until this thread owns it.
// 0 with the handle in *mutex, or -1 (nothing held).
int dll_TakeStartMutex(HANDLE *mutex);
// Releases and closes the hold of *mutex when there is one, and forgets it.
void dll_GiveStartMutex(HANDLE *mutex);
// The same for the hold that enumeration leaves for initialisation.
void dll_ReleaseStartMutex();
// The start-up hold of the enumeration, kept until dll_ReleaseStartMutex on
// whatever thread (an earlier hold is given back first); 0 or -1.
int dll_HoldStartMutex();

// Closes the sender socket towards the request thread, if there is one.
// 0, or -1 when its shutdown failed (the socket is closed and forgotten in
// any case).
int dll_CloseSendSock();
// Makes the sender socket when it is missing. 0 or -1.
int dll_MakeSendSock();

// The teardown of a failed start-up or a shutdown: the core end procedure,
// then the driver stopped and unloaded. The threads it cannot reach through
// the base table (window, request) are awaited here, so that nothing of the
// library runs once it returns.
void dll_TearDown();
