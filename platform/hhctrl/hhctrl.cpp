// A stand-in for the HTML Help control (hhctrl.ocx). There is no help
// content and no viewer here: HtmlHelpA writes each call as one line to
// <root>/run/htmlhelp.log, and "opens" a help window (a hidden window
// named by the file) only when the help file exists, so that callers see
// the same success or failure as with the real control.
#include <windows.h>

#include "plat/platform.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace {

const char kWindowClass[] = "HH Parent";

std::mutex g_mutex;

void record(LPCSTR file, UINT command, DWORD_PTR data, bool opened) {
  const std::string path = plat_RootDir() + "/run/htmlhelp.log";
  FILE *f = std::fopen(path.c_str(), "a");
  if (!f) return;
  std::fprintf(f, "HtmlHelpA file=%s command=0x%04X data=0x%llX %s\n", file ? file : "(null)", command,
               static_cast<unsigned long long>(data), opened ? "opened" : "not-found");
  std::fclose(f);
}

bool register_class() {
  static bool registered = false;
  if (registered) return true;
  WNDCLASSA wc = {};
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = kWindowClass;
  registered = RegisterClassA(&wc) != 0;
  return registered;
}

} // namespace

extern "C" __attribute__((visibility("default"))) HWND WINAPI HtmlHelpA(HWND hwndCaller, LPCSTR pszFile, UINT uCommand,
                                                                      DWORD_PTR dwData) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const bool exists = pszFile && GetFileAttributesA(pszFile) != INVALID_FILE_ATTRIBUTES;
  HWND window = NULL;
  if (exists && register_class())
    window = CreateWindowExA(0, kWindowClass, pszFile, 0, 0, 0, 0, 0, hwndCaller, NULL, NULL, NULL);
  record(pszFile, uCommand, dwData, window != NULL);
  return window;
}
