// The lock table: named binary locks (unnamed semaphores of count 1/1, so
// any thread may release a lock another thread took). Nine fixed locks for
// provider-wide resources, and per-port locks "LINE" + port and
// "PHONE" + port made once the device tables exist.
#pragma once

#include "vtsp_defs.h"

// Detail of a refused take of a line the thread holds (the system's
// "possible deadlock" error number).
#define VTSP_LOCK_HELD_DETAIL 1131

// Progress stages of the fixed locks, in the order they are made.
#define VTSP_STG_ERRLOG 0x10000
#define VTSP_STG_TSPSTR 0x20000
#define VTSP_STG_TRCLOG 0x30000
#define VTSP_STG_BASETBL 0x40000
#define VTSP_STG_CONFTBL 0x50000
#define VTSP_STG_COMPTBL 0x60000
#define VTSP_STG_PARK 0x68000
#define VTSP_STG_DLLDBG 0x70000
#define VTSP_STG_PBXSDRV 0x80000
// Stages of the per-port locks.
#define VTSP_STG_LINEEXT 0x90000   // "LINE" E001 .. E<ext_portnum>
#define VTSP_STG_LINETRK 0xA0000   // "LINE" T001 .. T<trk_portnum>
#define VTSP_STG_LINEVEXT 0xB0000  // "LINE" E<ext+1> .. E<ext+vext>
#define VTSP_STG_PHONE 0xC0000     // "PHONE" E001 .. E<dwNumPhones>
// 0x90000 with count 0 removes exactly the nine fixed locks.
#define VTSP_STG_FIXEDLOCKS VTSP_STG_LINEEXT

// Handles of the fixed locks (NULL while a lock does not exist). The error
// log writes without its lock while G_tsp_semERRLOG is NULL.
extern HANDLE G_tsp_semERRLOG;
extern HANDLE G_tsp_semTSPSTR;
extern HANDLE G_tsp_semTRCLOG;
extern HANDLE G_tsp_semBASETBL;
extern HANDLE G_tsp_semCONFTBL;
extern HANDLE G_tsp_semCOMPTBL;
extern HANDLE G_tsp_semPARK;
extern HANDLE G_tsp_semDLLDBG;
extern HANDLE G_tsp_semPBXSDRV;

// Validates a full lock name ("BASETBL", "LINEE001", "PHONEE001") against the
// port counts of VTSP_BASTBL; *index is the 0-based port index of a per-port
// lock (number - 1), -2 for a fixed lock.
int com_SemLineNamChk(const char *name, int *index);

// The handle of a full lock name (NULL, with result 0, for a per-port lock
// that has not been made).
int com_SemHndGetFromName(const char *name, HANDLE *hnd);

// Makes the lock of a full name; a lock that exists already fails (0x0307).
int com_SetSemaph(const char *name, VTSP_ERRCODE *code, DWORD *detail);

// Closes the lock of a full name (a missing lock counts as closed).
int com_DelSemaph(const char *name, VTSP_ERRCODE *code, DWORD *detail);

// Takes a lock: name "LINE"/"PHONE" with a port text, or a fixed name (the
// port is then ignored). ms: wait in milliseconds or INFINITE.
// Returns 0 taken, VTSP_TIMEOUT (4) timed out, -1 failed. A "LINE" lock that
// the calling thread holds already is refused at once: -1, code 0x0303,
// detail VTSP_LOCK_HELD_DETAIL, and an error-log record. Every take is
// checked against the lock order (vtsp_lockorder.h) in the test builds.
int com_ShiteiSemLock(const char *name, const char *port, DWORD ms, VTSP_ERRCODE *code, DWORD *detail);

// Releases a lock taken with com_ShiteiSemLock.
int com_ShiteiSemUnLock(const char *name, const char *port, VTSP_ERRCODE *code, DWORD *detail);

// TRUE when the calling thread holds the "LINE" lock of the port.
BOOL com_LineLockHeld(const char *port);

// The nine fixed locks; on failure those made are removed again.
int com_dtspMakeSemaphores_1(VTSP_ERRCODE *code, DWORD *detail);

// All per-port locks from the counts of VTSP_BASTBL; on failure the per-port
// locks made are removed again (the fixed locks stay).
int com_dtspMakeSemaphores_2(VTSP_ERRCODE *code, DWORD *detail);

// Deletes the locks made before the progress value (count: the failing port
// number when the progress is a per-port stage). VTSP_PROGRESS_ALL deletes
// everything and goes on past failures.
int com_dtspDeleteSemaphores(DWORD progress, DWORD count, VTSP_ERRCODE *code, DWORD *detail);
