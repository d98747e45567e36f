// TSPI_providerGenericDialogData with arbitrary blocks: any size, any
// counts, texts without terminators, every function code and object type,
// against no provider, a running third-party provider, one whose core
// cannot serve, running first-party providers in both line modes, and one
// whose restart thread is at work. The block is a heap buffer of exactly the
// size handed over, so a read or write past it is caught.
//
// Input: byte 0 the provider's state, byte 1 the object type, byte 2 the
// function code, byte 3 the line object's device, the rest the block.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "plat/platform.h"
#include "vtsp_bastbl.h"
#include "vtsp_calltbl.h"
#include "vtsp_dlgcfg.h"
#include "vtsp_driver.h"
#include "vtsp_errlog.h"
#include "vtsp_tables.h"

namespace {

constexpr DWORD kE = 4, kT = 2, kV = 2;
constexpr DWORD kLineBase = 100;

// The function codes the UI sends, and a few it never does. The refresh
// waits 300 ms by design, so only one selector value in 256 picks it.
const WORD kCodes[] = {VTSP_DLGFUNC_READALL,    VTSP_DLGFUNC_READLINE,     VTSP_DLGFUNC_SAVENETWORK,
                       VTSP_DLGFUNC_SAVECALLMODE, VTSP_DLGFUNC_SAVEOUTLOOK, VTSP_DLGFUNC_SAVELINESET,
                       VTSP_DLGFUNC_NOTHING,    VTSP_DLGFUNC_SAVEMONITOR,  VTSP_DLGFUNC_CLOSECONFIG,
                       VTSP_DLGFUNC_CLOSELINE,  VTSP_DLGFUNC_SAVE1STPARTY, VTSP_DLGFUNC_CLEARLINENAME,
                       VTSP_DLGFUNC_SAVESECONDARY, VTSP_DLGFUNC_SAVELOGLEVEL, 0, 5, 0xFFFF};
constexpr DWORD kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);

enum Scene { kNone, kThirdParty, kThirdPartyUnusable, kFirstSingle, kFirstMulti, kRestarting, kScenes };

VTSP_EXTTBL G_ext[kE];
VTSP_TRKTBL G_trk[kT];
VTSP_VEXTTBL G_vext[kV];
VTSP_CMPTBL G_cmp[kE + 2];
VTSP_PHNTBL G_phn[kE];
VTSP_PRKTBL G_prk[1];
VTSP_MONTBL G_mon[VTSP_MONTBL_NUM];
VTSP_CALLTBL *G_pages[kE + kT + kV];
// The base table made once; a scene without a provider hides it.
VTSP_BASTBL *G_base = NULL;
HANDLE G_baseh = NULL;

void CALLBACK NoEvent(HTAPILINE, HTAPICALL, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

void Key(const std::string &sub) {
  HKEY key = NULL;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL) == ERROR_SUCCESS)
    RegCloseKey(key);
}

void Sz(const char *sub, const char *name, const char *value) {
  HKEY key = NULL;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegSetValueExA(key, name, 0, REG_SZ, (const BYTE *)value, (DWORD)strlen(value) + 1);
  RegCloseKey(key);
}

void Dw(const char *sub, const char *name, DWORD value) {
  HKEY key = NULL;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegSetValueExA(key, name, 0, REG_DWORD, (const BYTE *)&value, sizeof(value));
  RegCloseKey(key);
}

void Chain(VTSP_CALLCHAIN &chain, VTSP_CALLTBL *page, const char *port) {
  memset(page, 0, sizeof(*page));
  snprintf(chain.calltblmei, sizeof(chain.calltblmei), "%sCall01", port);
  com_dtspInitCallPage(page, chain.calltblmei);
  chain.calltblp = page;
  chain.calltbl_num = VTSP_CALLTBL_ENTRIES;
}

void Clear() {
  G_tsp_exttblp = NULL;
  G_tsp_trktblp = NULL;
  G_tsp_vexttblp = NULL;
  G_tsp_cmptblp = NULL;
  G_tsp_phntblp = NULL;
  G_tsp_prktblp = NULL;
  G_tsp_1stMyExtIndex = 0;
  G_tsp_TSPState = 0;
  G_tsp_bastblp = NULL;
  G_tsp_bastblh = NULL;
}

// The provider's tables as the scene has them, made afresh for every input
// so that what one block stored does not steer the next.
void Build(Scene scene) {
  Clear();
  if (scene == kNone) return;
  G_tsp_bastblp = G_base;
  G_tsp_bastblh = G_baseh;
  // The base table is large: only the fields the exchange reads or writes
  // are set again.
  VTSP_BASTBL *b = G_tsp_bastblp;
  bool first = scene == kFirstSingle || scene == kFirstMulti;
  b->tsp_mode = first ? VTSP_MODE_1STPARTY : VTSP_MODE_3RDPARTY;
  b->brigeMode = scene == kFirstSingle ? 0 : 1;
  b->ext_portnum = kE;
  b->trk_portnum = kT;
  b->vext_portnum = kV;
  b->init_num = 1;
  b->dwAhedFor = 1;
  b->dwLineDeviceIDBase = kLineBase;
  b->dwNumLines = first ? 1 : kE + kT + kV;
  b->dwNumPhones = kE;
  b->pbx_sock = INVALID_SOCKET;
  b->req_sock = INVALID_SOCKET;
  b->socktimer = 0;
  // The switch of a bridge mode stops and starts the provider's threads; the
  // fuzzer has none, and their states say the threads run.
  b->evtthread_state = VTSP_THREAD_RUN;
  b->timthread_state = VTSP_THREAD_RUN;
  b->reqthread_state = VTSP_THREAD_RUN;
  b->PnPthread_state = scene == kRestarting ? VTSP_SERVICE : 0;
  b->makecalldlgflg = 0;
  b->PhoneAdvancedMode = 0;
  b->advmode_result = -1;
  b->advmode_value = 256;
  b->outlook_mode = 0;
  b->dwPhoneDeviceIDBase = 0;
  snprintf(b->pbxverstr, sizeof(b->pbxverstr), "2.05");

  memset(G_ext, 0, sizeof(G_ext));
  memset(G_trk, 0, sizeof(G_trk));
  memset(G_vext, 0, sizeof(G_vext));
  memset(G_mon, 0, sizeof(G_mon));
  DWORD p = 0;
  for (DWORD i = 0; i < kE; i++) {
    VTSP_EXTTBL &x = G_ext[i];
    snprintf(x.port, sizeof(x.port), "E%03u", i + 1);
    snprintf(x.ext_number, sizeof(x.ext_number), "%u", 201 + i);
    snprintf(x.ext_name, sizeof(x.ext_name), "Extension %u", 201 + i);
    x.dwDeviceID = kLineBase + i;
    x.mount_flag = 1;
    x.line_state = i == 0 ? 3 : 1;
    x.htLine = (HTAPILINE)(uintptr_t)(0x100 + i);
    x.lpfnEventProc = NoEvent;
    x.CallMode = 2;
    Chain(x.call, G_pages[p++], x.port);
  }
  if (first) {
    G_ext[0].montblp = G_mon;
    snprintf(G_mon[0].port, sizeof(G_mon[0].port), "E002");
    G_mon[0].used = 1;
  }
  for (DWORD i = 0; i < kT; i++) {
    VTSP_TRKTBL &t = G_trk[i];
    snprintf(t.port, sizeof(t.port), "T%03u", i + 1);
    snprintf(t.trk_number, sizeof(t.trk_number), "%u", 801 + i);
    t.dwDeviceID = kLineBase + kE + i;
    t.mount_flag = 1;
    t.line_state = 1;
    t.lpfnEventProc = NoEvent;
    Chain(t.call, G_pages[p++], t.port);
  }
  for (DWORD i = 0; i < kV; i++) {
    VTSP_VEXTTBL &v = G_vext[i];
    snprintf(v.port, sizeof(v.port), "E%03u", kE + i + 1);
    snprintf(v.vext_number, sizeof(v.vext_number), "%u", 301 + i);
    v.dwDeviceID = kLineBase + kE + kT + i;
    v.mount_flag = 1;
    v.line_state = 1;
    v.lpfnEventProc = NoEvent;
    Chain(v.call, G_pages[p++], v.port);
  }
  G_tsp_exttblp = G_ext;
  G_tsp_trktblp = scene == kThirdPartyUnusable ? NULL : G_trk;
  G_tsp_vexttblp = G_vext;
  G_tsp_cmptblp = G_cmp;
  G_tsp_phntblp = G_phn;
  G_tsp_prktblp = G_prk;
  G_tsp_TSPState = scene == kRestarting ? 5 : 2;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The run's own folder (the runner starts every run in a fresh one).
  char cwd[4096];
  if (getcwd(cwd, sizeof(cwd)) == NULL) abort();
  std::string root = std::string(cwd) + "/root";
  plat_SetRoot(root);
  const std::string reg = "SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP";
  for (const char *k : {"\\Common", "\\Common\\TalvernLink", "\\1stParty", "\\1stParty\\Device",
                        "\\1stParty\\Device\\Single", "\\1stParty\\Device\\Multi", "\\3rdParty\\Device100"})
    Key(reg + k);
  std::string common = reg + "\\Common";
  Dw(common.c_str(), "OPMode", 0);
  Sz(common.c_str(), "pbxipaddress", "127.0.0.1");
  Sz(common.c_str(), "pbxport", "1");
  Sz(common.c_str(), "myipaddress", "127.0.0.1");
  Sz(common.c_str(), "instpath", "C:\\TLV");
  Sz(common.c_str(), "loglevel", "0000001");
  Dw(common.c_str(), "ConnectionState", 0);
  std::string talvern = reg + "\\Common\\TalvernLink";
  Dw(talvern.c_str(), "SecondaryNum", 2);
  Sz(talvern.c_str(), "SecondaryIPAddr1", "127.0.0.2");
  Sz(talvern.c_str(), "SecondaryIPAddr2", "");
  Sz(talvern.c_str(), "SecondaryIPAddr3", "127.0.0.3");
  for (VTSP_CALLTBL *&page : G_pages) page = static_cast<VTSP_CALLTBL *>(calloc(1, sizeof(VTSP_CALLTBL)));
  if (com_dtspMakeBasicInfoTbl() != 0) abort();
  G_base = G_tsp_bastblp;
  G_baseh = G_tsp_bastblh;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  Scene scene = static_cast<Scene>(data[0] % kScenes);
  DWORD objtype = data[1] % 4 == 0 ? VTSP_DLGOBJ_PROVIDER : data[1] % 4 == 1 ? VTSP_DLGOBJ_LINE
                : data[1] % 4 == 2 ? VTSP_DLGOBJ_DIALOG : data[1];
  BYTE selector = data[2];
  DWORD_PTR objid = kLineBase + data[3] % (kE + kT + kV + 2);
  std::vector<uint8_t> block(data + 4, data + size);
  Build(scene);

  if (block.size() >= sizeof(WORD)) {
    WORD func = 0;
    if (selector == 255) func = VTSP_DLGFUNC_REFRESH;
    else if (selector < 240) func = kCodes[selector % kCodeCount];
    else memcpy(&func, block.data(), sizeof(func));  // the block's own code
    memcpy(block.data(), &func, sizeof(func));
    // The bridge-mode switch of a running first-party provider stops and
    // starts its threads, which the fuzzer does not have: a block in range
    // asks for the mode the provider already has.
    if ((scene == kFirstSingle || scene == kFirstMulti) && block.size() >= VTSP_DLGDATA_FIXED &&
        (func == VTSP_DLGFUNC_SAVEOUTLOOK || func == VTSP_DLGFUNC_SAVE1STPARTY)) {
      VTSP_DLGDATA *d = reinterpret_cast<VTSP_DLGDATA *>(block.data());
      if (d->brigeMode <= 2) d->brigeMode = G_tsp_bastblp->brigeMode;
    }
  }
  // A heap block of exactly the size handed over (an empty one is no block).
  uint8_t *params = block.empty() ? NULL : static_cast<uint8_t *>(malloc(block.size()));
  if (params != NULL) memcpy(params, block.data(), block.size());
  TSPI_providerGenericDialogData(objid, objtype, params, (DWORD)block.size());
  free(params);
  // No block may take a provider's core away or put one in its place.
  if (G_tsp_bastblp != (scene == kNone ? NULL : G_base)) abort();
  return 0;
}
