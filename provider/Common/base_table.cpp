// The central record VTSP_BASTBL: made, filled with the start-up settings,
// and the connection state published.
#include "vtsp_bastbl.h"

#include "vtsp_errlog.h"
#include "vtsp_memory.h"
#include "vtsp_registry.h"

#include <cstdio>
#include <cstring>

// Stays NULL until com_dtspMakeBasicInfoTbl succeeds; the functions below test for that before
// writing to the record.
VTSP_BASTBL *G_tsp_bastblp = NULL;
HANDLE G_tsp_bastblh = NULL;
DWORD G_tsp_1stMyExtIndex = 0;

// A text into a fixed field: cut to the field, always terminated.
static void copy_field(char *dst, size_t size, const char *src) {
  // Stopping at size - 1 leaves room for at least one zero: a 4-byte field given "abcdef" holds
  // "abc". Size must be at least 1, or the subtraction wraps. Zeroing the rest also removes what
  // is left of a longer earlier text.
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  memset(dst + n, 0, size - n);
}

// Must succeed before com_GetDrbtspRegistryData can store anything. Each successful call resets
// both socket fields and the log level, so calling it after the settings are loaded would lose the
// configured level. On failure the globals are left as they were.
int com_dtspMakeBasicInfoTbl() {
  LPVOID addr = NULL;
  HANDLE hnd = NULL;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_GetShereMem("vtsp_m_base", (DWORD)sizeof(VTSP_BASTBL), &addr, &hnd, &code, &detail) != VTSP_OK) {
    char text[256];
    snprintf(text, sizeof(text), "%s  %d  com_dtspMakeBasicInfoTbl()==>com_GetShereMem!", __FILE_NAME__, __LINE__);
    com_dtspErrLog(code, detail, text);
    return VTSP_NG;
  }
  G_tsp_bastblp = (VTSP_BASTBL *)addr;
  G_tsp_bastblh = hnd;
  // A zero-filled socket field would look like a real socket.
  G_tsp_bastblp->pbx_sock = INVALID_SOCKET;
  G_tsp_bastblp->req_sock = INVALID_SOCKET;
  // Until the settings are read the error log writes, as it does before the
  // record exists: a failure to read them must not go unrecorded.
  G_tsp_bastblp->dwLoglvl = VTSP_LOGLVL_ERRLOG;
  return VTSP_OK;
}

// Everything is read into locals first, so a failed read leaves the record unchanged. VTSP_NG
// means either that the read failed or that the record does not exist yet.
int com_GetDrbtspRegistryData() {
  char pbxip[VTSP_REG_TEXTMAX] = "";
  char myip[VTSP_REG_TEXTMAX] = "";
  char instpath[VTSP_REG_TEXTMAX] = "";
  char switchname[VTSP_REG_TEXTMAX] = "";
  DWORD pbxport = 0, loglvl = 0, linedevnum = 0, newcallwait = 0, socktimer = 0, opmode = 0, restart = 0;
  DWORD outlook = 0, brigemode = 0, teltype = 0, qrbext = 0, phoneadv = 0;
  BYTE makecalldlg = 0;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;

  if (com_dtspGetRegData(pbxip, &pbxport, myip, &loglvl, &linedevnum, instpath, &newcallwait, &makecalldlg,
                         &socktimer, &opmode, switchname, &restart, &outlook, &brigemode, &teltype, &qrbext,
                         &phoneadv, &code, &detail) != VTSP_OK) {
    char text[256];
    snprintf(text, sizeof(text), "%s  %d  com_dtspGetRegData!", __FILE_NAME__, __LINE__);
    com_dtspErrLog(code, detail, text);
    return VTSP_NG;
  }
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == NULL) return VTSP_NG;
  b->tsp_mode = opmode;
  b->brigeMode = brigemode;
  copy_field(b->pbxipaddress, sizeof(b->pbxipaddress), pbxip);
  b->pbxport = pbxport;
  copy_field(b->myipaddress, sizeof(b->myipaddress), myip);
  // Replaces the provisional level set when the record was made.
  b->dwLoglvl = loglvl;
  copy_field(b->instpath, sizeof(b->instpath), instpath);
  b->newcallwaittime = newcallwait;
  b->makecalldlgflg = makecalldlg;
  b->socktimer = socktimer;
  copy_field(b->SwitchName, sizeof(b->SwitchName), switchname);
  b->restart_mode = restart;
  b->outlook_mode = outlook;
  b->TelType = teltype;
  b->QRBExtMode = qrbext;
  b->PhoneAdvancedMode = phoneadv;
  // These two do not come from the registry; each successful load puts them back to their start
  // values.
  b->advmode_result = -1;
  b->advmode_value = 256;
  return VTSP_OK;
}

// The state goes to the record, if there is one, and then to the registry. The return value
// reports only the registry write, so the record may already hold the new state when this fails.
int com_SetTSPConnectionState(DWORD state) {
  if (G_tsp_bastblp != NULL) G_tsp_bastblp->ConnectionState = state;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  return com_SetRegDWData(VTSP_REG_ROOT, VTSP_REG_COMMON, "ConnectionState", state, sizeof(DWORD), &code, &detail);
}

int com_UniToAscii(LPCWSTR wide, char *out, DWORD outsize) {
  if (wide == NULL || out == NULL || outsize == 0) return VTSP_NG;
  // The -1 means the input must be null-terminated, and the terminator is converted and counted
  // too: "Line" needs an outsize of 5. With 4 the call returns 0, which becomes VTSP_NG. The size
  // is in bytes, and a character can take two in a double-byte code page.
  int n = WideCharToMultiByte(CP_ACP, 0, wide, -1, out, (int)outsize, NULL, NULL);
  return n > 0 ? VTSP_OK : VTSP_NG;
}
