// The choice of renderer for the dialogs of this process, and starting it
// (with the script of TLV_UI_SCRIPT) when the process first shows a window.
#include "internal/dialogs.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace plat {
namespace ui {

void start_script_once();

namespace {

std::atomic<bool> g_headless{false};

void load_renderer() {
  // The renderer lives beside the platform library.
  Dl_info info;
  std::string dir = ".";
  if (dladdr(reinterpret_cast<void *>(&load_renderer), &info) && info.dli_fname) {
    dir = info.dli_fname;
    auto slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  }
  std::string path = dir + "/libtlvui_gtk.so";
  void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char *why = dlerror();
    fprintf(stderr, "TLV_UI=gtk: %s; the interface stays headless\n", why ? why : path.c_str());
    return;
  }
  using Start = int (*)();
  auto start = reinterpret_cast<Start>(dlsym(lib, "tlvui_gtk_start"));
  if (!start || start() != 0) fprintf(stderr, "TLV_UI=gtk: the renderer did not start; headless\n");
  // The library stays loaded for the life of the process: its thread runs on.
}

} // namespace

bool nobody_to_answer() {
  if (g_headless) return false;
  const char *script = std::getenv("TLV_UI_SCRIPT");
  if (script && *script) return false;
  return strcmp(plat_UiRenderer(), "headless") == 0;
}

void start_ui_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (strcmp(plat_UiRenderer(), "gtk") == 0) load_renderer();
  });
  start_script_once();
}

} // namespace ui
} // namespace plat

const char *plat_UiRenderer() {
  if (plat::ui::g_headless) return "headless";
  const char *ui = std::getenv("TLV_UI");
  if (ui && *ui) return strcmp(ui, "gtk") == 0 ? "gtk" : "headless";
  const char *display = std::getenv("DISPLAY");
  return display && *display ? "gtk" : "headless";
}

void plat_UiHeadless() { plat::ui::g_headless = true; }
