// What the provider's end-to-end tests share: waiting for what the
// provider's own threads make true, and reading the tables those threads
// write under the locks they write them under.
#pragma once

#include <chrono>

#include <windows.h>

#include "vtsp_lock.h"

namespace tsp_e2e {

// true once cond() holds; false when ms milliseconds pass first.
template <typename F>
bool WaitFor(F cond, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    Sleep(5);
  }
  return true;
}

// f() under a line's "LINE" lock (port "E001", "T002" ...).
template <typename F>
auto Locked(const char *port, F f) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  com_ShiteiSemLock(VTSP_LOCK_LINE, port, INFINITE, &c, &d);
  auto r = f();
  com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d);
  return r;
}

// f() under a whole table's lock ("CONFTBL", "COMPTBL" ...).
template <typename F>
auto TableLocked(const char *name, F f) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  com_ShiteiSemLock(name, "", INFINITE, &c, &d);
  auto r = f();
  com_ShiteiSemUnLock(name, "", &c, &d);
  return r;
}

}  // namespace tsp_e2e
