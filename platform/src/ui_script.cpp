// Scripting the user interface of another process, and its transcript.
//
// TLV_UI_SCRIPT names a file of actions, one per line, carried out by a
// thread of the process once it first shows a window:
//   wait "<caption>" [ms]      the window to act on from now, once it takes
//                              input (default 10000 ms)
//   click <id>                 dblclick <id>
//   type <id> "<text>"         replace <id> "<text>"
//   key enter|escape|space|tab close
//   tab <id> <index>           row <id> <index>
//   answer <id>                (a message box's button: 1 OK, 2 Cancel, 6 Yes, 7 No)
//   gone [ms]                  waits until the window has ended
//   expect <id> text "<text>" | enabled 0|1 | visible 0|1 | checked 0|1
// Lines starting with # and empty lines are skipped. A failed step is
// written to the transcript and ends the script.
//
// TLV_UI_LOG names a file that receives one line per window shown or ended
// and per action, with the time.
#include "internal/dialogs.h"
#include "internal/user.h"
#include "win32/kernel.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace plat {
namespace ui {

void ui_log(const std::string &line) {
  static std::mutex m;
  const char *path = std::getenv("TLV_UI_LOG");
  if (!path || !*path) return;
  std::lock_guard<std::mutex> lock(m);
  FILE *f = fopen(path, "a");
  if (!f) return;
  SYSTEMTIME t;
  GetLocalTime(&t);
  fprintf(f, "%02u:%02u:%02u.%03u %s\n", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, line.c_str());
  fclose(f);
}

namespace {

// Splits a script line into words; "quoted text" is one word, with \" and
// \\ inside it.
std::vector<std::string> words_of(const std::string &line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string w;
    if (line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\' && i + 1 < line.size()) {
          char n = line[++i];
          w += n == 'n' ? '\n' : n;
        } else {
          w += line[i];
        }
        ++i;
      }
      ++i;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') w += line[i++];
    }
    out.push_back(w);
  }
  return out;
}

int to_int(const std::string &s, int dflt) {
  char *end = nullptr;
  long v = strtol(s.c_str(), &end, 10);
  return end && *end == '\0' && !s.empty() ? static_cast<int>(v) : dflt;
}

bool step(const std::vector<std::string> &w, HWND *cur) {
  const std::string &op = w[0];
  auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
  if (op == "wait") {
    // A person waits until the window takes input: a window shown again
    // after a box or sub-dialog over it ended is disabled until that one's
    // owner is given back, a moment later on the dialog's own thread.
    HWND found = nullptr;
    bool usable = plat_UiWaitUntil(
                      [&] {
                        found = plat_UiWaitWindow(arg(1).c_str(), 0);
                        return found != nullptr && IsWindowEnabled(found) != FALSE;
                      },
                      static_cast<DWORD>(to_int(arg(2), 10000))) != FALSE;
    ui_log("wait \"" + arg(1) + "\": " + (usable ? "found" : found ? "FAILED (disabled)" : "FAILED"));
    *cur = usable ? found : nullptr;
    return usable;
  }
  if (!*cur) return false;
  if (op == "gone") {
    bool ok = plat_UiWaitGone(*cur, static_cast<DWORD>(to_int(arg(1), 10000)));
    ui_log(std::string("gone: ") + (ok ? "ok" : "FAILED"));
    return ok;
  }
  if (op == "close") return plat_UiClose(*cur);
  if (op == "key") {
    std::string k = arg(1);
    UINT vk = k == "enter" ? VK_RETURN : k == "escape" ? VK_ESCAPE : k == "space" ? VK_SPACE : k == "tab" ? VK_TAB : 0;
    return vk && plat_UiKey(*cur, vk);
  }
  HWND ctl = plat_UiControl(*cur, to_int(arg(1), -1));
  if (!ctl) {
    ui_log(op + " " + arg(1) + ": no such control");
    return false;
  }
  if (op == "click") return plat_UiClick(ctl);
  if (op == "dblclick") return plat_UiDoubleClick(ctl);
  if (op == "answer") return plat_UiClick(ctl);
  if (op == "type") return plat_UiType(ctl, arg(2).c_str());
  if (op == "replace") return plat_UiReplaceText(ctl, arg(2).c_str());
  if (op == "tab") return plat_UiPickTab(ctl, to_int(arg(2), -1));
  if (op == "row") return plat_UiPickRow(ctl, to_int(arg(2), -1));
  if (op == "expect") {
    plat_UiSync(ctl, 10000);
    PlatUiWindow r;
    plat_UiRead(ctl, &r);
    std::string what = arg(2), want = arg(3), got;
    if (what == "text") got = r.text;
    else if (what == "enabled") got = r.enabled ? "1" : "0";
    else if (what == "visible") got = r.visible ? "1" : "0";
    else if (what == "checked") got = std::to_string(r.checked);
    bool ok = got == want;
    ui_log("expect " + arg(1) + " " + what + " \"" + want + "\": " + (ok ? "ok" : "FAILED (\"" + got + "\")"));
    return ok;
  }
  ui_log("unknown action: " + op);
  return false;
}

// Whether the script thread still runs: the process waits a moment for it at
// exit, so that the transcript ends with how the script ended.
std::mutex g_run_m;
std::condition_variable g_run_cv;
bool g_running = false;

void script_ended() {
  std::lock_guard<std::mutex> lock(g_run_m);
  g_running = false;
  g_run_cv.notify_all();
}

void wait_script_at_exit() {
  std::unique_lock<std::mutex> lock(g_run_m);
  g_run_cv.wait_for(lock, std::chrono::seconds(3), [] { return !g_running; });
}

void run_steps(const std::string &path) {
  std::ifstream in(path);
  if (!in) {
    ui_log("script " + path + ": cannot be read");
    return;
  }
  HWND cur = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto w = words_of(line);
    if (w.empty() || w[0][0] == '#') continue;
    if (!step(w, &cur)) {
      ui_log("script stopped at: " + line);
      return;
    }
  }
  ui_log("script done");
}

void run_script(std::string path) {
  run_steps(path);
  script_ended();
}

} // namespace

void start_script_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char *script = std::getenv("TLV_UI_SCRIPT");
    if (!script || !*script) return;
    {
      std::lock_guard<std::mutex> lock(g_run_m);
      g_running = true;
    }
    std::atexit(wait_script_at_exit);
    std::thread(run_script, std::string(script)).detach();
  });
}

} // namespace ui
} // namespace plat
