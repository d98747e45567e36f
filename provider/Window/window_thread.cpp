// The window thread Vtsp_Win: a hidden window through which the provider
// sees changes of the system clock and is asked before the system suspends.
#include <ctime>

#include "vtsp_core.h"
#include "vtsp_dll.h"
#include "vtsp_link.h"

namespace {

const char kClassName[] = "VarnokQuelvary TSP Class";
const char kWindowName[] = "VarnokQuelvary TSP Window";

LRESULT CALLBACK Vtsp_WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_DESTROY:
      G_tsp_hwnd = nullptr;
      PostQuitMessage(0);
      return 0;
    case WM_TIMECHANGE: {
      // The keep-alive check measures silence from G_time_start; after a
      // clock change it starts again from now.
      G_time_change = 1;
      LONGLONG now = (LONGLONG)time(nullptr);
      G_time_start = now;
      G_time_now = now;
      G_time_change = 0;
      return 0;
    }
    case WM_POWERBROADCAST:
      switch (wParam) {
        case PBT_APMQUERYSUSPEND:
          return BROADCAST_QUERY_DENY;
        case PBT_APMQUERYSUSPENDFAILED:
        case PBT_APMRESUMECRITICAL:
        case PBT_APMRESUMESUSPEND:
        case PBT_APMRESUMEAUTOMATIC:
          return TRUE;
        default:
          return 0;
      }
    default:
      return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

} // namespace

DWORD WINAPI Vtsp_Win(LPVOID) {
  HINSTANCE inst = G_tsp_hInstance;
  WNDCLASSA wc = {};
  wc.style = 0;
  wc.lpfnWndProc = Vtsp_WndProc;
  wc.cbClsExtra = 0;
  wc.cbWndExtra = 0;
  wc.hInstance = inst;
  wc.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
  wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  wc.hbrBackground = (HBRUSH)GetStockObject(WHITE_BRUSH);
  wc.lpszMenuName = nullptr;
  wc.lpszClassName = kClassName;
  if (RegisterClassA(&wc) == 0) return 0;

  HWND hwnd = CreateWindowExA(0, kClassName, kWindowName, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, inst, nullptr);
  if (hwnd == nullptr) {
    UnregisterClassA(kClassName, inst);
    return 0;
  }
  G_tsp_hwnd = hwnd;
  ShowWindow(hwnd, SW_HIDE);
  UpdateWindow(hwnd);

  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
  UnregisterClassA(kClassName, inst);
  return 0;
}
