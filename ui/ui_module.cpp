// The library entry: keeps the module handle, from which the dialog
// templates and texts are loaded.
#include "ui_module.h"

HINSTANCE G_tspui_hinst = NULL;

BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID) {
  if (fdwReason == DLL_PROCESS_ATTACH) G_tspui_hinst = hinstDLL;
  return TRUE;
}
