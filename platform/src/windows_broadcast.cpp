// The system's broadcasts (time change, power events) raised on request:
// a test hook, since nothing on Linux sends them to our windows.
#include "internal/user.h"
#include "plat/platform.h"

using namespace plat::user;

int plat_BroadcastSystemMessage(UINT msg, WPARAM wParam, LPARAM lParam, DWORD timeout_ms, LRESULT *answers,
                                int max_answers) {
  std::vector<HWND> targets;
  {
    std::lock_guard<std::mutex> lock(state().m);
    for (auto &w : top_level_windows()) targets.push_back(w->hwnd);
  }
  int answered = 0;
  int i = 0;
  for (HWND h : targets) {
    LRESULT r = 0;
    bool ok = send_message(h, msg, wParam, lParam, timeout_ms, &r);
    if (ok) ++answered;
    if (answers && i < max_answers) answers[i] = ok ? r : 0;
    ++i;
  }
  return answered;
}
