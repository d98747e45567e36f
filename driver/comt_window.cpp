// The hidden windows of the two proxy threads: they only give the socket
// layer and the other proxy a target for their messages.
#include "comt_ctlblk.h"

static LRESULT CALLBACK comt_ProxyWndProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam)
{
  switch (msg) {
  case WM_CREATE:
  case WM_CLOSE:
    return 0;
  case WM_DESTROY:
    PostQuitMessage(0);
    return 0;
  default:
    return DefWindowProcA(hwnd, msg, wparam, lparam);
  }
}

// Registers the class (a class left from an earlier link is reused) and
// makes the never-shown window. NULL on failure, with the system error.
HWND comt_CreateProxyWindow(const char *class_name)
{
  HINSTANCE inst = GetModuleHandleA(K7QXCOMM_DLLNAME);
  WNDCLASSA wc;
  memset(&wc, 0, sizeof(wc));
  wc.lpfnWndProc = comt_ProxyWndProc;
  wc.hInstance = inst;
  wc.hbrBackground = (HBRUSH)(INT_PTR)5;
  wc.lpszClassName = class_name;
  RegisterClassA(&wc);
  return CreateWindowExA(0, class_name, COMT_PROXY_TITLE, WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, NULL, NULL, inst,
                         NULL);
}

// The class goes with the window: the library may be unloaded and loaded
// again before the next link, and a class left behind would still point at
// the window procedure of the unloaded copy.
void comt_DestroyProxyWindow(HWND hwnd, const char *class_name)
{
  DestroyWindow(hwnd);
  UnregisterClassA(class_name, GetModuleHandleA(K7QXCOMM_DLLNAME));
}
