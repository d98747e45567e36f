// TLV_Help: registers the provider file with TAPI, waits (showing its
// progress) until TAPI can be opened, which makes the telephony service
// start the provider, then opens the provider's configuration dialog. Its
// exit code tells the installer how it went:
//   0 the configuration dialog was shown, 1 it could not be, 253 the
//   provider was registered but is no longer listed, 254 TAPI never
//   opened within the wait, 255 the provider could not be registered.
#include "command_line.h"
#include "help_logic.h"
#include "plat/services.h"
#include "provider_lookup.h"
#include "tapi.h"
#include "windows.h"
#include "win32/commctrl.h"

#include <atomic>
#include <string>

namespace {

// Shows a small progress window while a second thread registers the provider and opens TAPI. The
// thread reports through atomic values, and the window's timer passes them to help_tick, which
// decides whether to step the bar, speed up, finish or give up. Finishing, or a double click once
// TAPI is open, leads to end_step, which shows the configuration dialog. The exit code travels
// from g_exit through PostQuitMessage to the message loop and out of main.
const char kProvider[] = "TLV_TSP.TSP";
const DWORD kApiVersion = 0x20000;
const UINT_PTR kTimer = 1;
const int kExitShown = 0, kExitConfigFailed = 1, kExitUnlisted = 253, kExitNoTapi = 254, kExitUnregistered = 255;

HINSTANCE g_instance = nullptr;
HelpLook g_look;
std::string g_message;
HFONT g_font = nullptr;
HWND g_bar = nullptr;
HelpTicks g_ticks;
int g_exit = kExitShown;

// Shared with the registration thread.
std::atomic<bool> g_registered{false};
std::atomic<bool> g_tapi_open{false};
std::atomic<HLINEAPP> g_line_app{0};

std::string load(UINT id) {
  char buf[512] = {};
  LoadStringA(g_instance, id, buf, sizeof buf);
  return buf;
}

// lineInitialize needs a callback, but the program only has to hold TAPI open, so events are
// ignored.
void CALLBACK tapi_callback(DWORD, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

// Runs apart from the window because the wait and the TAPI calls block, and the bar must go on
// moving. A provider already listed counts as registered and is not added a second time.
DWORD WINAPI registration(LPVOID param) {
  HWND owner = static_cast<HWND>(param);
  DWORD id = 0;
  if (tool_FindProvider(kApiVersion, kProvider, &id) == 0 || lineAddProvider(kProvider, owner, &id) == 0)
    g_registered = true;
  // The telephony service takes its time to load and start the provider.
  Sleep(30000);
  HLINEAPP app = 0;
  DWORD devices = 0;
  if (lineInitialize(&app, g_instance, tapi_callback, nullptr, &devices) == 0) {
    // The handle is stored before the flag is set: WM_DESTROY passes it to lineShutdown as soon as
    // it sees the flag.
    g_line_app = app;
    g_tapi_open = true;
  }
  return 0;
}

// Hides the window, looks the provider up again and shows its
// configuration; the exit code follows from what happened.
void end_step(HWND hwnd) {
  ShowWindow(hwnd, SW_HIDE);
  DWORD id = 0;
  if (tool_FindProvider(kApiVersion, kProvider, &id) != 0) {
    Sleep(1000);
    // Both cases find no provider in the list; g_registered tells one that vanished after
    // registration from one that never got in.
    g_exit = g_registered ? kExitUnlisted : kExitUnregistered;
  } else if (lineConfigProvider(nullptr, id) == 0) {
    g_exit = kExitShown;
  } else {
    Sleep(1000);
    g_exit = kExitConfigFailed;
  }
  DestroyWindow(hwnd);
}

void on_timer(HWND hwnd) {
  switch (help_tick(g_ticks, g_tapi_open)) {
  case HelpTick::Step: SendMessageA(g_bar, PBM_STEPIT, 0, 0); break;
  case HelpTick::StepFast:
    SendMessageA(g_bar, PBM_STEPIT, 0, 0);
    // Setting a timer with the same ID replaces its interval. If TAPI opens after 200 ticks, the
    // counter stands near 2000, and the roughly 2150 ticks left would take over five minutes at
    // 150 ms.
    SetTimer(hwnd, kTimer, 1, nullptr);
    break;
  case HelpTick::Finish:
    SendMessageA(g_bar, PBM_STEPIT, 0, 0);
    // The timer stops first, since a dialog's message loop would go on dispatching ticks and could
    // enter end_step again.
    KillTimer(hwnd, kTimer);
    end_step(hwnd);
    break;
  case HelpTick::GiveUp:
    KillTimer(hwnd, kTimer);
    ShowWindow(hwnd, SW_HIDE);
    g_exit = kExitNoTapi;
    DestroyWindow(hwnd);
    break;
  }
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
  case WM_CREATE: {
    HANDLE thread = CreateThread(nullptr, 0, registration, hwnd, 0, nullptr);
    // Closing the handle does not end the thread; nothing waits for it.
    if (thread) CloseHandle(thread);
    g_bar = CreateWindowExA(0, PROGRESS_CLASSA, nullptr, WS_CHILD | WS_VISIBLE | PBS_SMOOTH, 50, 45, 300, 20, hwnd,
                            nullptr, g_instance, nullptr);
    SendMessageA(g_bar, PBM_SETRANGE32, 0, HELP_RANGE);
    // The bar's step equals what help_tick adds to the counter, so 2400 steps cover the range of
    // 24000.
    SendMessageA(g_bar, PBM_SETSTEP, HELP_STEP, 0);
    SendMessageA(g_bar, PBM_SETPOS, 0, 0);
    SendMessageA(g_bar, PBM_SETBKCOLOR, 0, RGB(0xC8, 0xC8, 0xFF));
    SendMessageA(g_bar, PBM_SETBARCOLOR, 0, RGB(0x46, 0x46, 0xFF));
    SetTimer(hwnd, kTimer, HELP_TICK_MS, nullptr);
    return 0;
  }
  case WM_PAINT: {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    HGDIOBJ old = SelectObject(dc, g_font);
    SetTextColor(dc, RGB(0, 0, 0));
    SetBkMode(dc, TRANSPARENT);
    RECT r{50, 15, 350, 50};
    DrawTextA(dc, g_message.c_str(), -1, &r, DT_WORDBREAK);
    // The font must not be selected in a device context when main deletes it.
    SelectObject(dc, old);
    EndPaint(hwnd, &ps);
    return 0;
  }
  case WM_TIMER:
    if (wParam == kTimer) on_timer(hwnd);
    return 0;
  case WM_LBUTTONDBLCLK:
    if (help_double_click_fills(LOWORD(lParam), HIWORD(lParam), g_tapi_open)) {
      while (g_ticks.counter <= HELP_RANGE) {
        g_ticks.counter += HELP_STEP;
        SendMessageA(g_bar, PBM_STEPIT, 0, 0);
      }
      KillTimer(hwnd, kTimer);
      end_step(hwnd);
    }
    return 0;
  case WM_DESTROY:
    if (g_tapi_open) lineShutdown(g_line_app);
    PostQuitMessage(g_exit);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

} // namespace

int main(int argc, char **argv) {
  plat_UseTestTimescale();
  g_instance = GetModuleHandleA(nullptr);
  g_look = help_choose(tool_command_line(argc, argv));
  g_message = load(g_look.message_id);
  g_font = CreateFontA(g_look.height, 0, 0, 0, FW_MEDIUM, FALSE, FALSE, FALSE, g_look.charset, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DRAFT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, g_look.face);
  const std::string cls = load(HELP_IDS_CLASS), title = load(g_look.title_id);
  WNDCLASSA wc{};
  // Without this style the window would get no WM_LBUTTONDBLCLK.
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = g_instance;
  wc.hIcon = LoadIconA(g_instance, MAKEINTRESOURCEA(107));
  wc.lpszClassName = cls.c_str();
  if (!RegisterClassA(&wc)) return kExitUnregistered;
  const int width = 400, height = 100;
  const int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  HWND hwnd = CreateWindowExA(WS_EX_TOPMOST, cls.c_str(), title.c_str(), WS_POPUP | WS_CAPTION, x, y, width, height,
                              nullptr, nullptr, g_instance, nullptr);
  if (!hwnd) return kExitUnregistered;
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);
  MSG msg;
  int code = g_exit;
  for (;;) {
    BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    if (got <= 0) {
      // GetMessage returns 0 for WM_QUIT, whose wParam is the code given to PostQuitMessage; on an
      // error, -1, the initial code stays.
      if (got == 0) code = static_cast<int>(msg.wParam);
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  DeleteObject(g_font);
  return code;
}
