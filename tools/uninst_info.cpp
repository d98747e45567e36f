// TLV_UninstInfo: after an installation, waits until the product's 64-bit
// uninstall entry carries a display version and copies it, the install
// date, the publisher and the version numbers into the installer's own
// entry in the 32-bit view, where the 32-bit installer looks for them.
// A hidden window runs the copy from its message loop.
#include "command_line.h"
#include "plat/resources.h"
#include "plat/services.h"
#include "windows.h"

#include <cstring>
#include <string>

namespace {

const char kSourceBase[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const char kDestBase[] = "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\InstallShield_";
const UINT kIdAbout = 104;
const UINT kIdCopy = 105;
const DWORD kTextMax = 260;
const int kAttempts = 180;

const TLV_DLGITEM kAboutItems[] = {
    {"STATIC", 0xFFFF, "TLV_UninstInfo Version 1.0", SS_LEFT | WS_VISIBLE, 40, 10, 119, 8},
    {"BUTTON", IDOK, "OK", BS_DEFPUSHBUTTON | WS_VISIBLE | WS_TABSTOP, 113, 41, 50, 14},
};
const TLV_DLGTEMPLATE kDialogs[] = {
    {103, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU, "バージョン情報", "MS Shell Dlg", 8, 22, 17, 170, 62,
     kAboutItems, 2},
};
const TLV_STRINGRES kStrings[] = {
    {103, "TLV_UninstInfo"},
    {109, "TLV_UNINSTINFO"},
};

std::string g_name;
bool g_version_copied = false;

// A REG_SZ value of at most kTextMax bytes as read; false for any other
// type, a longer value or none. Every access names the 64-bit view: the
// destination's path names Wow6432Node itself.
bool read_text(const std::string &key, const char *value, std::string *out) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &k) != ERROR_SUCCESS)
    return false;
  char buf[kTextMax + 1] = {};
  DWORD size = kTextMax, type = 0;
  LONG rc = RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
  buf[size < sizeof buf ? size : kTextMax] = '\0';
  *out = buf;
  return true;
}

bool read_dword(const std::string &key, const char *value, DWORD *out) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &k) != ERROR_SUCCESS)
    return false;
  DWORD size = sizeof *out, type = 0;
  LONG rc = RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<BYTE *>(out), &size);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof *out;
}

// Texts are written with their terminating zero, as readers of the value
// expect of a REG_SZ.
bool write(const std::string &key, const char *value, DWORD type, const BYTE *data, DWORD size) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &k) != ERROR_SUCCESS)
    return false;
  LONG rc = RegSetValueExA(k, value, 0, type, data, size);
  RegFlushKey(k);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS;
}

bool write_text(const std::string &key, const char *value, const std::string &text) {
  return write(key, value, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()), static_cast<DWORD>(text.size() + 1));
}

void copy_entry() {
  const std::string source = kSourceBase + g_name;
  const std::string dest = kDestBase + g_name;
  Sleep(9000);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Sleep(1000);
    std::string version;
    if (!read_text(source, "DisplayVersion", &version) || version.empty()) continue;
    if (!write_text(dest, "DisplayVersion", version)) continue;
    std::string back;
    if (read_text(dest, "DisplayVersion", &back) && !back.empty()) {
      g_version_copied = true;
      break;
    }
  }
  for (const char *value : {"InstallDate", "Publisher"}) {
    std::string text;
    if (read_text(source, value, &text)) write_text(dest, value, text);
  }
  for (const char *value : {"Version", "VersionMajor", "VersionMinor"}) {
    DWORD d = 0;
    if (read_dword(source, value, &d)) write(dest, value, REG_DWORD, reinterpret_cast<const BYTE *>(&d), sizeof d);
  }
}

INT_PTR CALLBACK about_proc(HWND dlg, UINT msg, WPARAM wParam, LPARAM) {
  if (msg == WM_INITDIALOG) return TRUE;
  if (msg == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    EndDialog(dlg, LOWORD(wParam));
    return TRUE;
  }
  return FALSE;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
  case WM_CREATE: PostMessageA(hwnd, WM_COMMAND, kIdCopy, 0); return 0;
  case WM_COMMAND:
    if (LOWORD(wParam) == kIdCopy) {
      copy_entry();
      DestroyWindow(hwnd);
      return 0;
    }
    if (LOWORD(wParam) == kIdAbout) {
      DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(103), hwnd, about_proc, 0);
      return 0;
    }
    break;
  case WM_DESTROY: PostQuitMessage(0); return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

} // namespace

TLV_RESOURCE_TABLE(kDialogs, 1, kStrings, 2, nullptr, 0);

int main(int argc, char **argv) {
  plat_UseTestTimescale();
  g_name = tool_command_line(argc, argv);
  if (g_name.empty()) return 0;
  // The name becomes one key name in two paths: a backslash would reach
  // another key, and a longer name than Windows allows another entry.
  if (g_name.size() > 255 || g_name.find('\\') != std::string::npos) return 1;
  HINSTANCE self = GetModuleHandleA(nullptr);
  char title[100] = {}, cls[100] = {};
  LoadStringA(self, 103, title, sizeof title);
  LoadStringA(self, 109, cls, sizeof cls);
  WNDCLASSA wc{};
  wc.lpfnWndProc = window_proc;
  wc.hInstance = self;
  wc.lpszClassName = cls;
  if (!RegisterClassA(&wc)) return 1;
  HWND hwnd = CreateWindowExA(0, cls, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0, nullptr, nullptr,
                              self, nullptr);
  if (!hwnd) return 1;
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  // The installer learns that the display version never arrived.
  return g_version_copied ? 0 : 1;
}
