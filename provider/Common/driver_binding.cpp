// Loading, binding and unloading of the driver library, and the wrappers of
// its three exports that turn its error pairs into the provider's codes.
#include "vtsp_driver.h"

#include <winsock2.h>

#include <cstdio>
#include <mutex>

HMODULE G_tsp_hisDSP = nullptr;
HMODULE G_tsp_hisDSP_UI = nullptr;
K7QXCOMM_ENUMDEVICES_FN G_tsp_pfnEnumDevices = nullptr;
K7QXCOMM_INIT_FN G_tsp_pfnInit = nullptr;
K7QXCOMM_SHUTDOWN_FN G_tsp_pfnShutdown = nullptr;
std::atomic<DWORD> G_tsp_TSPState{0};

namespace {

// The binding's one rule: every open, close and stop, and every call of an
// export, runs under this lock, whichever user and thread makes it. A close
// then never unloads the library between the other user's test of the
// handles and its share of them, nor under one of its calls. Recursive for
// the steps that call each other; a leaf: nothing of the lock order is taken
// under it.
std::recursive_mutex s_binding;

int Fail(VTSP_ERRCODE *code, DWORD *detail, VTSP_ERRCODE c, DWORD d) {
  if (code != nullptr) *code = c;
  if (detail != nullptr) *detail = d;
  return -1;
}

// The address record: the IPv4 text (at most 23 characters) and the port.
void MakeAddr(const char *ip, DWORD port, K7QXCOMM_PBXADDR *addr) {
  memset(addr, 0, sizeof(*addr));
  if (ip != nullptr) {
    size_t n = strnlen(ip, sizeof(addr->pbx_ipaddr) - 1);
    memcpy(addr->pbx_ipaddr, ip, n);
  }
  addr->pbx_port = port;
}

} // namespace

int com_k7qxOpenDriver(DWORD use, VTSP_ERRCODE *code, DWORD *detail) {
  std::lock_guard<std::recursive_mutex> binding(s_binding);
  char dir[MAX_PATH + 1];
  UINT n = GetSystemDirectoryA(dir, sizeof(dir));
  if (n == 0 || n > MAX_PATH) return Fail(code, detail, (code ? *code : 0) | 0x20000, GetLastError());
  char path[MAX_PATH + 32];
  snprintf(path, sizeof(path), "%s\\%s", dir, VTSP_DRIVER_FILE);

  HMODULE h = nullptr;
  if (use == VTSP_DRIVER_USE_TSP) {
    if (G_tsp_hisDSP_UI != nullptr) return 4;
    if (G_tsp_hisDSP != nullptr) return 0; // already loaded for this use
    h = LoadLibraryA(path);
    if ((UINT_PTR)h < 32) return Fail(code, detail, (code ? *code : 0) | 0x20000, GetLastError());
    G_tsp_hisDSP = h;
  } else {
    if (G_tsp_hisDSP != nullptr) {
      if (G_tsp_TSPState == 0 || G_tsp_TSPState == 1) return 3;
      G_tsp_hisDSP_UI = G_tsp_hisDSP;
      return 0;
    }
    if (G_tsp_hisDSP_UI != nullptr) return 0;
    h = LoadLibraryA(path);
    if ((UINT_PTR)h < 32) return Fail(code, detail, (code ? *code : 0) | 0x20000, GetLastError());
    G_tsp_hisDSP_UI = h;
  }

  WSADATA wsa;
  WSAStartup(MAKEWORD(1, 1), &wsa);
  G_tsp_pfnEnumDevices = reinterpret_cast<K7QXCOMM_ENUMDEVICES_FN>(GetProcAddress(h, "K7QX_COMM_enumDevices"));
  G_tsp_pfnInit = reinterpret_cast<K7QXCOMM_INIT_FN>(GetProcAddress(h, "K7QX_COMM_init"));
  G_tsp_pfnShutdown = reinterpret_cast<K7QXCOMM_SHUTDOWN_FN>(GetProcAddress(h, "K7QX_COMM_shutdown"));
  return 0;
}

int com_k7qxCloseDriver(DWORD use, VTSP_ERRCODE *code, DWORD *detail) {
  std::lock_guard<std::recursive_mutex> binding(s_binding);
  HMODULE h = nullptr;
  if (use == VTSP_DRIVER_USE_TSP) {
    if (G_tsp_hisDSP == nullptr) return Fail(code, detail, (code ? *code : 0) | 0x60000, GetLastError());
    if (G_tsp_hisDSP_UI != nullptr) {
      G_tsp_hisDSP = nullptr;
      return 4;
    }
    h = G_tsp_hisDSP;
  } else {
    if (G_tsp_hisDSP_UI == nullptr) return Fail(code, detail, (code ? *code : 0) | 0x60000, GetLastError());
    if (G_tsp_hisDSP != nullptr) {
      G_tsp_hisDSP_UI = nullptr;
      return 3;
    }
    h = G_tsp_hisDSP_UI;
  }
  // Forget the bindings before the code behind them goes away.
  G_tsp_pfnEnumDevices = nullptr;
  G_tsp_pfnInit = nullptr;
  G_tsp_pfnShutdown = nullptr;
  G_tsp_hisDSP = nullptr;
  G_tsp_hisDSP_UI = nullptr;
  FreeLibrary(h);
  return 0;
}

int com_k7qxGetNumDevices(const char *pbxip, DWORD pbxport, DWORD *extvext, DWORD *vext, DWORD *trk,
                          VTSP_ERRCODE *code, DWORD *detail) {
  std::lock_guard<std::recursive_mutex> binding(s_binding);
  K7QXCOMM_PBXADDR addr;
  MakeAddr(pbxip, pbxport, &addr);
  K7QXCOMM_ENUMDEVICES_FN fn = G_tsp_pfnEnumDevices;
  if (fn == nullptr) return Fail(code, detail, 0x30000, 0);
  K7QXCOMM_DEVCOUNTS counts = {};
  K7QXCOMM_ERR err = {};
  if (fn(&addr, &counts, &err) != 0) return Fail(code, detail, (DWORD)err.code | 0x30000, (DWORD)err.detail);
  if (extvext != nullptr) *extvext = (DWORD)(counts.ext_count + counts.vext_count);
  if (vext != nullptr) *vext = (DWORD)counts.vext_count;
  if (trk != nullptr) *trk = (DWORD)counts.trunk_count;
  return 0;
}

int com_k7qxDriverInit(const char *pbxip, DWORD pbxport, struct sockaddr_in *endpoint, VTSP_ERRCODE *code,
                       DWORD *detail) {
  std::lock_guard<std::recursive_mutex> binding(s_binding);
  K7QXCOMM_PBXADDR addr;
  MakeAddr(pbxip, pbxport, &addr);
  K7QXCOMM_INIT_FN fn = G_tsp_pfnInit;
  if (fn == nullptr) return Fail(code, detail, 0x0202, 0);
  K7QXCOMM_ERR err = {};
  if (fn(&addr, endpoint, &err) != 0) return Fail(code, detail, (DWORD)err.code | 0x40000, (DWORD)err.detail);
  return 0;
}

int com_k7qxDriverStop(DWORD use, VTSP_ERRCODE *code, DWORD *detail) {
  std::lock_guard<std::recursive_mutex> binding(s_binding);
  if (use == VTSP_DRIVER_USE_TSP && G_tsp_hisDSP_UI != nullptr) return 4;
  if (use == VTSP_DRIVER_USE_UI && G_tsp_hisDSP != nullptr) return 3;
  K7QXCOMM_SHUTDOWN_FN fn = G_tsp_pfnShutdown;
  if (fn == nullptr) return Fail(code, detail, (code ? *code : 0) | 0x50000, 0);
  if (fn() != 0) return Fail(code, detail, (code ? *code : 0) | 0x50000, GetLastError());
  return 0;
}
