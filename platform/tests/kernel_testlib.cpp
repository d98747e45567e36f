// A tiny library that the loading tests load by a Windows name.
#include <windows.h>

#include <cstdlib>

namespace {
int g_attached = 0;
int *g_detach_counter = nullptr;
} // namespace

extern "C" int kernel_testlib_answer() { return 42; }
extern "C" int kernel_testlib_attached() { return g_attached; }
// The counter lives in the test program, so it can be read after the
// library is gone.
extern "C" void kernel_testlib_watch(int *detach_counter) { g_detach_counter = detach_counter; }

BOOL WINAPI DllMain(HINSTANCE, DWORD fdwReason, LPVOID) {
  if (fdwReason == DLL_PROCESS_ATTACH) {
    if (std::getenv("KERNEL_TESTLIB_REFUSE")) return FALSE;
    ++g_attached;
  } else if (fdwReason == DLL_PROCESS_DETACH && g_detach_counter) {
    ++*g_detach_counter;
  }
  return TRUE;
}
