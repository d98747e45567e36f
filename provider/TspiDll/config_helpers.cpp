// Helpers of the configuration data exchange: versions of the deliverables,
// blocked trunks, monitored extensions, refresh date, the temporary driver
// session, the bridge-mode switch and the drop of the talk/drop dialog.
#include <windows.h>
#include <win32/version.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vtsp_bastbl.h"
#include "vtsp_calltbl.h"
#include "vtsp_config.h"
#include "vtsp_core.h"
#include "vtsp_rowword.h"
#include "vtsp_dlgcfg.h"
#include "vtsp_driver.h"
#include "vtsp_errlog.h"
#include "vtsp_event.h"
#include "vtsp_frames.h"
#include "vtsp_lock.h"
#include "vtsp_port.h"
#include "vtsp_reqconv.h"
#include "vtsp_reqtbl.h"
#include "vtsp_tables.h"
#include "vtsp_trace.h"

TLV_FILE_VERSION("1.0.0.1", "TLV-TSP");

// Parts of the provider built beside this file; until they are in the
// library the calls that need them fail.
extern VTSP_INITARG G_tsp_arg __attribute__((weak));
extern std::atomic<SOCKET> G_tsp_dohosendsock __attribute__((weak));
extern SOCKADDR_IN G_tsp_dohosendaddr __attribute__((weak));
int dll_SockBuffChk(LONG *result) __attribute__((weak));
int req_dtspGetSystemDataNumber(DWORD kind, DWORD *first, DWORD *second) __attribute__((weak));
int req_dtspLoopPause(DWORD ms) __attribute__((weak));
void req_dtspLoopResume() __attribute__((weak));
#pragma weak G_tsp_TSPState
#pragma weak com_TSPInitialize
#pragma weak com_k7qxEndProc1
#pragma weak com_ThreadStart
#pragma weak com_k7qxOpenDriver
#pragma weak com_k7qxCloseDriver
#pragma weak com_k7qxGetNumDevices

#define VTSP_ERR_SOCKSEND 0x206
#define VTSP_POLL_STEP_MS 100

static void cfg_ErrLogf(VTSP_ERRCODE code, DWORD detail, const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  com_dtspErrLog(code, detail, text);
}

// ---------------------------------------------------------------------------
// Version texts
// ---------------------------------------------------------------------------
static void cfg_CopyCut(char *out, DWORD size, const char *value, UINT len) {
  if (out == NULL || size == 0) return;
  DWORD n = len < size ? len : size - 1;
  if (n > 0 && value[n - 1] == '\0') n--;
  memcpy(out, value, n);
  out[n] = '\0';
}

// Reads FileVersion and (when wanted) PrivateBuild of one file.
static int cfg_GetVersion(const char *path, char *fv, DWORD fvsize, char *pb, DWORD pbsize) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &handle);
  if (size == 0) return 0;
  BYTE *block = new BYTE[size];
  if (!GetFileVersionInfoA(path, handle, size, block)) {
    delete[] block;
    return 0;
  }
  WORD *trans = NULL;
  UINT tlen = 0;
  if (!VerQueryValueA(block, "\\VarFileInfo\\Translation", (LPVOID *)&trans, &tlen) || tlen < 4) {
    delete[] block;
    return 0;
  }
  char sub[128];
  char *value = NULL;
  UINT vlen = 0;
  if (fv != NULL && fvsize > 0) {
    fv[0] = '\0';
    snprintf(sub, sizeof(sub), "\\StringFileInfo\\%04x%04x\\FileVersion", trans[0], trans[1]);
    if (VerQueryValueA(block, sub, (LPVOID *)&value, &vlen) && value != NULL) cfg_CopyCut(fv, fvsize, value, vlen);
  }
  if (pb != NULL && pbsize > 0) {
    pb[0] = '\0';
    snprintf(sub, sizeof(sub), "\\StringFileInfo\\%04x%04x\\PrivateBuild", trans[0], trans[1]);
    if (VerQueryValueA(block, sub, (LPVOID *)&value, &vlen) && value != NULL) cfg_CopyCut(pb, pbsize, value, vlen);
  }
  delete[] block;
  return 1;
}

static int cfg_GetSystemFileVersion(const char *file, char *fv, DWORD fvsize, char *pb, DWORD pbsize) {
  char sysdir[MAX_PATH];
  UINT n = GetSystemDirectoryA(sysdir, sizeof(sysdir));
  if (n == 0 || n >= sizeof(sysdir)) return 0;
  char path[MAX_PATH + 32];
  snprintf(path, sizeof(path), "%s\\%s", sysdir, file);
  return cfg_GetVersion(path, fv, fvsize, pb, pbsize);
}

int dll_GetTSPVersion(char *fileversion, DWORD fvsize, char *privatebuild, DWORD pbsize) {
  return cfg_GetSystemFileVersion("TLV_TSP.tsp", fileversion, fvsize, privatebuild, pbsize);
}

int dll_GetUIVersion(char *fileversion, DWORD fvsize, char *privatebuild, DWORD pbsize) {
  return cfg_GetSystemFileVersion("TLV_TSPUI.dll", fileversion, fvsize, privatebuild, pbsize);
}

int dll_GetDRIVERVersion(char *fileversion, DWORD fvsize, char *privatebuild, DWORD pbsize) {
  return cfg_GetSystemFileVersion("TLV_COMT.dll", fileversion, fvsize, privatebuild, pbsize);
}

int dll_GetKeelholdexeVersion(const char *folder, char *fileversion, DWORD fvsize) {
  if (folder == NULL) return 0;
  char path[VTSP_PATH_MAX + 32];
  snprintf(path, sizeof(path), "%s\\Keelhold.exe", folder);
  return cfg_GetVersion(path, fileversion, fvsize, NULL, 0);
}

// ---------------------------------------------------------------------------
// Blocked trunks
// ---------------------------------------------------------------------------
static void cfg_BlockRange(long first, long last) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == NULL || G_tsp_trktblp == NULL) return;
  if (first < 1) first = 1;
  if (last > (long)b->trk_portnum) last = (long)b->trk_portnum;
  for (long t = first; t <= last; t++) G_tsp_trktblp[t - 1].blocked = 1;
}

int dll_SetBlockTrunk(const char *blocktrunk) {
  if (blocktrunk == NULL) return 0;
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b != NULL && G_tsp_trktblp != NULL)
    for (DWORD t = 0; t < b->trk_portnum; t++) G_tsp_trktblp[t].blocked = 0;
  const char *p = blocktrunk;
  while (*p != '\0') {
    // One item: a number or a range, up to the next comma.
    long first = -1, last = -1;
    int digits = 0;
    long value = 0;
    bool range = false, valid = true;
    for (; *p != '\0' && *p != ','; p++) {
      if (*p >= '0' && *p <= '9') {
        // A number has at most three digits; a longer run is passed over
        // and never summed, however long it is.
        if (++digits > 3) valid = false;
        else value = value * 10 + (*p - '0');
      } else if (*p == '-') {
        if (range) valid = false;
        range = true;
        first = digits > 0 ? value : -1;
        digits = 0;
        value = 0;
      }
      // Anything else is not read: blanks typed after a comma or around a
      // dash ("1, 2, 3") must not take the trunk beside them away.
    }
    if (*p == ',') p++;
    if (digits == 0 || !valid) continue;
    if (range) {
      last = value;
      if (first < 1) continue;
    } else {
      first = last = value;
    }
    if (first <= last) cfg_BlockRange(first, last);
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Refresh date
// ---------------------------------------------------------------------------
int dll_SetRefleshDate(char *out) {
  SYSTEMTIME st;
  GetLocalTime(&st);
  char text[64];
  snprintf(text, sizeof(text), "%d-%d-%d %02d:%02d", st.wMonth, st.wDay, st.wYear, st.wHour, st.wMinute);
  char date[VTSP_REFLESHDATE_SIZE] = {0};
  memcpy(date, text, strnlen(text, VTSP_REFLESHDATE_READ - 1));
  VTSP_ERRPAIR err = {0, 0};
  int rc = com_RefleshDateRegRW(date, VTSP_REG_WRITE, &err);
  if (out != NULL) memcpy(out, date, VTSP_REFLESHDATE_READ);
  return rc == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Sending a request record to the request thread
// ---------------------------------------------------------------------------
static int cfg_SendRecord(const VTSP_REQREC *rec) {
  if (&G_tsp_dohosendsock == NULL || &G_tsp_dohosendaddr == NULL) return -1;
  if (G_tsp_dohosendsock == INVALID_SOCKET) return -1;
  int n = sendto(G_tsp_dohosendsock, (const char *)rec, (int)sizeof(*rec), 0, (const struct sockaddr *)&G_tsp_dohosendaddr,
                 (int)sizeof(G_tsp_dohosendaddr));
  return n == (int)sizeof(*rec) ? 0 : -1;
}

static int cfg_QueueCheck() {
  LONG result = 0;
  if (dll_SockBuffChk == NULL) return -1;
  return dll_SockBuffChk(&result);
}

// A record that cfg_QueueCheck counted but that never reaches the request
// thread (which counts down only what it receives) is taken off again, or
// enough of them would refuse every later request.
static void cfg_QueueGiveBack() {
  VTSP_BASTBL *b = G_tsp_bastblp;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (b == NULL || com_ShiteiSemLock(VTSP_LOCK_BASETBL, "", INFINITE, &code, &detail) != 0) return;
  if (b->DlltoReq_QueCount > 0) b->DlltoReq_QueCount--;
  com_ShiteiSemUnLock(VTSP_LOCK_BASETBL, "", &code, &detail);
}

// ---------------------------------------------------------------------------
// Monitored extensions
// ---------------------------------------------------------------------------
int dll_SendMonitorExt(DWORD count, const char list[][VTSP_MONITORPHONE_SIZE], DWORD requestid) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == NULL || b->PnPthread_state == VTSP_SERVICE) return -1;
  if (G_tsp_exttblp == NULL || G_tsp_1stMyExtIndex >= b->ext_portnum) return -1;
  if (count > VTSP_MONITOR_MAX || (count > 0 && list == NULL)) return -1;
  char okname[48], ngname[48];
  snprintf(okname, sizeof(okname), "MonitorExtOK%lu", (unsigned long)requestid);
  snprintf(ngname, sizeof(ngname), "MonitorExtNG%lu", (unsigned long)requestid);
  HANDLE ok = NULL, ng = NULL;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_CreateEvent(okname, &ok, &code, &detail) != 0) return -1;
  if (com_CreateEvent(ngname, &ng, &code, &detail) != 0) {
    CloseHandle(ok);
    return -1;
  }
  int result = -1;
  VTSP_REQREC rec;
  memset(&rec, 0, sizeof(rec));
  rec.reqkind = VTSP_REQKIND_REQUEST;
  rec.reqclass = 0;
  rec.framelen = (LONG)(13 + 2 * count);
  VTSP_PBXFRAME *f = (VTSP_PBXFRAME *)rec.frame;
  f->stx = VTSP_STX;
  WORD len = (WORD)(9 + 2 * count);
  f->len[0] = (BYTE)(len & 0xFF);
  f->len[1] = (BYTE)(len >> 8);
  f->kind = 'R';
  f->func = 0x2E;
  WORD own = 0;
  bool built = com_k7qxPortNoConvertToHex(G_tsp_exttblp[G_tsp_1stMyExtIndex].port, &own) == 0;
  f->port[0] = (BYTE)(own & 0xFF);
  f->port[1] = (BYTE)(own >> 8);
  memcpy(f->reqid, &requestid, 4);
  f->param[0] = (BYTE)(2 * count);
  for (DWORD i = 0; built && i < count; i++) {
    char port[VTSP_MONITORPHONE_SIZE];
    memcpy(port, list[i], VTSP_MONITORPHONE_SIZE);
    port[VTSP_MONITORPHONE_SIZE - 1] = '\0';
    WORD hex = 0;
    if (com_k7qxPortNoConvertToHex(port, &hex) != 0) built = false;
    f->param[1 + 2 * i] = (BYTE)(hex & 0xFF);
    f->param[2 + 2 * i] = (BYTE)(hex >> 8);
  }
  f->param[1 + 2 * count] = VTSP_ETX;
  if (built && cfg_QueueCheck() == 0) {
    if (cfg_SendRecord(&rec) != 0) {
      cfg_QueueGiveBack();
      CloseHandle(ok);
      CloseHandle(ng);
      return -1;
    }
    HANDLE both[2] = {ok, ng};
    DWORD w = WaitForMultipleObjects(2, both, FALSE, b->socktimer * 1000);
    if (w == WAIT_OBJECT_0) result = 0;
    else if (w == WAIT_TIMEOUT) result = 4;
    else result = -1;
  }
  CloseHandle(ok);
  CloseHandle(ng);
  return result;
}

// ---------------------------------------------------------------------------
// Temporary session of the provider dialog
// ---------------------------------------------------------------------------
int dll_3rdUI_Init(VTSP_DLGDATA *data) {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  // The session is a provider core of its own, which the caller ends again.
  // A core that exists is the running provider's: it is neither borrowed
  // nor touched.
  if (G_tsp_bastblp != NULL) return -1;
  com_dtspSetErrLogLang();
  if (com_k7qxOpenDriver == NULL || com_k7qxOpenDriver(2, &code, &detail) != 0) {
    data->chListState = VTSP_DLGLIST_ERROR;
    return -1;
  }
  DWORD extvext = 0, vext = 0, trk = 0;
  if (com_k7qxGetNumDevices == NULL ||
      com_k7qxGetNumDevices(data->pbxipaddress, data->pbxport, &extvext, &vext, &trk, &code, &detail) != 0 ||
      vext > extvext || &G_tsp_arg == NULL) {
    com_k7qxCloseDriver(2, &code, &detail);
    data->chListState = VTSP_DLGLIST_ERROR;
    return -1;
  }
  memset(&G_tsp_arg, 0, sizeof(G_tsp_arg));
  G_tsp_arg.dwNumLines = extvext + trk;
  if (com_TSPInitialize == NULL || com_TSPInitialize(&G_tsp_arg) != 0) {
    // A start-up that failed after making the base table leaves it to us.
    if (G_tsp_bastblp != NULL && com_k7qxEndProc1 != NULL) com_k7qxEndProc1();
    com_k7qxCloseDriver(2, &code, &detail);
    data->chListState = VTSP_DLGLIST_ERROR;
    return -1;
  }
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == NULL) {
    com_k7qxCloseDriver(2, &code, &detail);
    data->chListState = VTSP_DLGLIST_ERROR;
    return -1;
  }
  b->reqthread_state = 4;
  b->ext_portnum = extvext - vext;
  b->trk_portnum = trk;
  b->vext_portnum = vext;
  data->dwExtNum = b->ext_portnum;
  data->dwTrkNum = b->trk_portnum;
  data->dwVextNum = b->vext_portnum;
  data->evtthread_state = b->evtthread_state;
  data->chListState = VTSP_DLGLIST_REGISTRY;
  return 0;
}

// ---------------------------------------------------------------------------
// Bridge-mode switch of the first-party line while the provider runs
// ---------------------------------------------------------------------------
// Waits until a thread reports its end; a thread that ended without saying
// so (its handle is signalled) ends the wait too.
static void cfg_WaitEnd(const std::atomic<DWORD> *state, HANDLE thread) {
  while (*state != VTSP_THREAD_END) {
    if (thread != NULL && WaitForSingleObject(thread, 0) == WAIT_OBJECT_0) break;
    Sleep(VTSP_POLL_STEP_MS);
  }
}

static void cfg_ResetTimerEvents() {
  ResetEvent(G_tsp_timstope);
  ResetEvent(G_tsp_timstarte);
  ResetEvent(G_tsp_timeoute);
}

// Ends the timer thread so that both threads can be started afresh.
static void cfg_StopTimer(VTSP_BASTBL *b) {
  if (b->timthread_state == VTSP_THREAD_RUN) {
    SetEvent(G_tsp_timstope);
    SetEvent(G_tsp_tspende);
    cfg_WaitEnd(&b->timthread_state, b->timthread_hnd);
  }
  cfg_ResetTimerEvents();
  if (b->timthread_hnd != NULL) CloseHandle(b->timthread_hnd);
  b->timthread_hnd = NULL;
}

// Lets the new receive thread work: the events stocked while it was away
// first.
static void cfg_ReleaseReceiver() {
  req_dtspStcEvtToMem();
  SetEvent(G_tsp_rcvstarte);
}

// Neither thread runs and neither can be started: the provider says it is
// not running, and the line functions refuse as after a lost link, instead
// of queueing requests that no receive thread would ever answer.
static void cfg_NotRunning(VTSP_BASTBL *b) {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  bool locked = com_ShiteiSemLock(VTSP_LOCK_BASETBL, "", INFINITE, &code, &detail) == 0;
  b->system_state = VTSP_LINECLOSE;
  if (locked) com_ShiteiSemUnLock(VTSP_LOCK_BASETBL, "", &code, &detail);
  if (&G_tsp_TSPState != NULL) G_tsp_TSPState = 4;
  cfg_ErrLogf(VTSP_ERR_THREAD_CREATE, 0, "%s(%d) dll_TSPOpeModeChange com_ThreadStart", __FILE__, __LINE__);
}

static void cfg_LineDevState(VTSP_EXTTBL *e, DWORD state) {
  if (e->lpfnEventProc != NULL) e->lpfnEventProc(e->htLine, 0, LINE_LINEDEVSTATE, state, 0, 0);
}

// Clears the own line's calls (TAPI hears that those it knows went idle)
// under the line's lock: TAPI's threads read and clear them under it too.
static bool cfg_ClearOwnCalls(VTSP_EXTTBL *e) {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, e->port, INFINITE, &code, &detail) != 0) {
    cfg_ErrLogf(code, detail, "%s(%d) dll_TSPOpeModeChange PORT[%.4s]", __FILE__, __LINE__, e->port);
    return false;
  }
  com_CalltableClear(e->lpfnEventProc, e->htLine, e->call.calltbl_num, e->call.calltblp);
  com_ShiteiSemUnLock(VTSP_LOCK_LINE, e->port, &code, &detail);
  return true;
}

// The own line is in service again (when it asked to hear so), and its calls
// are replayed to TAPI.
static void cfg_BackInService(VTSP_EXTTBL *e, bool open) {
  if (open && (e->dwLineStates & LINEDEVSTATE_INSERVICE)) cfg_LineDevState(e, LINEDEVSTATE_INSERVICE);
  e->newcall_state = 1;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  com_SetEvent("NEWCALL", &code, &detail);
}

// After a failed switch: the old bridge mode and answer time, and both
// threads running and released; when they cannot be started, the provider
// is reported not running and the line stays out of service. Otherwise the
// line that heard it was out of service hears it is back; calls the switch
// told idle (cleared) are still at the PBX, so the old mode's status
// snapshot makes them again in place of those the new mode's snapshot may
// have made, before the receive thread goes on, and the replay tells TAPI.
// Always -1 (the switch failed).
static int cfg_SwitchFailed(VTSP_BASTBL *b, VTSP_EXTTBL *e, bool open, bool cleared, DWORD keep, DWORD oldmode) {
  b->brigeMode = oldmode;
  b->socktimer = keep;
  if (b->evtthread_state != VTSP_THREAD_RUN) {
    cfg_StopTimer(b);
    if (com_ThreadStart == NULL || com_ThreadStart() != 0) {
      cfg_NotRunning(b);
      return -1;
    }
  }
  if (cleared && cfg_ClearOwnCalls(e)) {
    b->socktimer = keep * 5;
    if (req_dtspSetPortStatus() != 0)
      cfg_ErrLogf(VTSP_ERR_STS_INFORMATION, 0, "%s(%d) dll_TSPOpeModeChange PORT[%.4s] status", __FILE__, __LINE__,
                  e->port);
    b->socktimer = keep;
  }
  cfg_ReleaseReceiver();
  cfg_BackInService(e, open);
  return -1;
}

static int cfg_Switch(VTSP_BASTBL *b, DWORD newmode) {
  VTSP_EXTTBL *e = &G_tsp_exttblp[G_tsp_1stMyExtIndex];
  DWORD keep = b->socktimer;
  DWORD oldmode = b->brigeMode;
  b->brigeMode = newmode;
  bool open = e->line_state != 1;
  if (open && (e->dwLineStates & LINEDEVSTATE_OUTOFSERVICE)) cfg_LineDevState(e, LINEDEVSTATE_OUTOFSERVICE);

  SetEvent(G_tsp_rcvstopreqe);
  cfg_WaitEnd(&b->evtthread_state, b->evtthread_hnd);
  if (b->evtthread_hnd != NULL) CloseHandle(b->evtthread_hnd);
  b->evtthread_hnd = NULL;
  b->socktimer = keep * 5;

  if (!cfg_ClearOwnCalls(e)) return cfg_SwitchFailed(b, e, open, false, keep, oldmode);

  if (e->montblp != NULL) {
    for (DWORD i = 0; i < VTSP_MONTBL_NUM; i++) {
      e->montblp[i].dwAddressID = 185 + i;
      if (e->line_state == 3 && e->newcall_state == 0 && e->lpfnEventProc != NULL)
        e->lpfnEventProc(e->htLine, 0, LINE_ADDRESSSTATE, 185 + i, LINEADDRESSSTATE_CAPSCHANGE, 0);
    }
  }

  cfg_ResetTimerEvents();
  if (req_dtspSetPortStatus() != 0) return cfg_SwitchFailed(b, e, open, true, keep, oldmode);
  cfg_StopTimer(b);
  com_RowWordStore(e->outofservice_flag, 0);
  if (com_ThreadStart == NULL || com_ThreadStart() != 0) return cfg_SwitchFailed(b, e, open, true, keep, oldmode);
  DWORD extnum = b->ext_portnum, second = 0;
  // The query keeps the extension count of the tables' build (it reports a
  // different one and does not store it).
  if (req_dtspGetSystemDataNumber == NULL || req_dtspGetSystemDataNumber(0, &extnum, &second) != 0)
    return cfg_SwitchFailed(b, e, open, true, keep, oldmode);
  b->socktimer = keep;
  cfg_ReleaseReceiver();

  cfg_BackInService(e, open);
  if (open && (e->dwLineStates & LINEDEVSTATE_CAPSCHANGE) && (oldmode == 0 || newmode == 0))
    cfg_LineDevState(e, LINEDEVSTATE_CAPSCHANGE);
  return 0;
}

int dll_TSPOpeModeChange(DWORD newmode) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == NULL || G_tsp_exttblp == NULL || G_tsp_1stMyExtIndex >= b->ext_portnum) return -1;
  // Without a receive thread to stop there is nothing to switch, and the
  // wait for its end would never return.
  if (b->evtthread_state != VTSP_THREAD_RUN) return -1;
  // The switch reads the link itself with the receive thread stopped: a
  // request the loop sent meanwhile would have its answer taken and thrown
  // away, and the loop would wait for it for good. The loop's exchange out
  // is answered (or timed out) first, and the loop sends nothing until the
  // switch has given the link back to the receive thread.
  if (req_dtspLoopPause == NULL || req_dtspLoopResume == NULL) return -1;
  if (req_dtspLoopPause(b->socktimer * 2000 + 1000) != 0) {
    cfg_ErrLogf(VTSP_ERR_STS_INFORMATION, b->tspRequestID, "%s(%d) dll_TSPOpeModeChange request out", __FILE__,
                __LINE__);
    return -1;
  }
  int rc = cfg_Switch(b, newmode);
  req_dtspLoopResume();
  return rc;
}

// ---------------------------------------------------------------------------
// Drop from the talk/drop dialog
// ---------------------------------------------------------------------------
void dll_CloseDrop(const char *port, const char *key, const char *otherport) {
  if (port == NULL || key == NULL) return;
  VTSP_REQREC text;
  memset(&text, 0, sizeof(text));
  text.reqkind = VTSP_REQKIND_REQUEST;
  text.reqclass = 12;
  VTSP_TXTFRAME *f = (VTSP_TXTFRAME *)text.frame;
  f->stx = VTSP_STX;
  f->kind = 'R';
  f->code[0] = 'D';
  f->code[1] = 'R';
  memcpy(f->port, port, strnlen(port, 4));
  BYTE *p = f->fields;
  *p++ = 3;
  memcpy(p, key, 3);
  p += 3;
  *p++ = 0;  // user-to-user information
  size_t olen = otherport != NULL ? strnlen(otherport, 4) : 0;
  if (olen == 4) {
    *p++ = 4;
    memcpy(p, otherport, 4);
    p += 4;
  } else {
    *p++ = 0;
  }
  *p++ = 0;
  *p++ = VTSP_ETX;
  LONG framelen = (LONG)(p - text.frame);
  text.framelen = framelen;
  f->len = (BYTE)(framelen - 3);
  if (cfg_QueueCheck() != 0) return;
  VTSP_REQREC rec;
  memset(&rec, 0, sizeof(rec));
  if (com_k7qxChangeSendFormat(&text, &rec) != 0) {
    cfg_QueueGiveBack();
    return;
  }
  if (cfg_SendRecord(&rec) != 0) {
    cfg_QueueGiveBack();
    char p4[5] = {0};
    memcpy(p4, port, strnlen(port, 4));
    cfg_ErrLogf(VTSP_ERR_SOCKSEND, (DWORD)WSAGetLastError(), "%s(%d) dll_CloseDrop PORT[%s] REQID[0] Key[%c%c] UUIsize[0]",
                __FILE__, __LINE__, p4, key[0], key[1]);
    return;
  }
  com_dtspTraceLog(VTSP_TRC_REQSEND, &rec, sizeof(rec));
}
