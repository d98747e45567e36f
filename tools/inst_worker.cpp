// The library's worker thread: TAPI calls that may need a message queue
// run on a thread of the library's own, one at a time.
#include "inst.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

namespace {

const UINT kMsgRemove = 1224;
const UINT kMsgAdd = 1225;
const DWORD kWaitEnd = 90000;
const DWORD kWaitQuit = 10000;

// One worker's state. A worker that outlives its wait keeps writing only
// into its own record, never into the next worker's.
struct Worker {
  char name[260] = {};
  DWORD permanent_id = static_cast<DWORD>(-1);
  std::atomic<DWORD> result{INST_NOTHING};
  HANDLE ready = nullptr;
};

DWORD remove_provider(Worker &w) {
  for (int round = 0; round < 2; ++round) {
    if (inst_FindProvider(w.name, &w.permanent_id) != 0) return INST_DONE;
    if (lineRemoveProvider(w.permanent_id, nullptr) != 0) return INST_FAILED;
  }
  return INST_DONE;
}

DWORD add_provider(Worker &w) {
  if (inst_FindProvider(w.name, &w.permanent_id) == 0) return INST_DONE;
  RegFlushKey(HKEY_LOCAL_MACHINE);
  DWORD id = 0;
  return lineAddProvider(w.name, nullptr, &id) != 0 ? INST_FAILED : INST_DONE;
}

DWORD WINAPI worker_main(LPVOID param) {
  auto *hold = static_cast<std::shared_ptr<Worker> *>(param);
  std::shared_ptr<Worker> w = *hold;
  delete hold;
  MSG msg;
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE); // makes the thread's queue
  SetEvent(w->ready);
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    if (msg.message != kMsgRemove && msg.message != kMsgAdd) continue;
    w->result = INST_BUSY;
    DWORD result = msg.message == kMsgRemove ? remove_provider(*w) : add_provider(*w);
    w->result = result;
    PostThreadMessageA(GetCurrentThreadId(), WM_QUIT, 0, 0);
  }
  return 0;
}

} // namespace

DWORD inst_RemoveOnWorker(const char *name) {
  auto w = std::make_shared<Worker>();
  std::strncpy(w->name, name, sizeof w->name - 1);
  // The handshake event has no name: another process could otherwise set
  // it and send the request before this thread's queue exists.
  w->ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!w->ready) return INST_NOTHING;
  DWORD tid = 0;
  auto *param = new std::shared_ptr<Worker>(w);
  HANDLE thread = CreateThread(nullptr, 0, worker_main, param, 0, &tid);
  if (!thread) {
    delete param;
    CloseHandle(w->ready);
    return INST_NOTHING;
  }
  WaitForSingleObject(w->ready, INFINITE);
  CloseHandle(w->ready);
  PostThreadMessageA(tid, kMsgRemove, 0, 0);
  DWORD result = INST_BUSY;
  if (WaitForSingleObject(thread, kWaitEnd) == WAIT_OBJECT_0) {
    result = w->result;
  } else {
    PostThreadMessageA(tid, WM_QUIT, 0, 0);
    if (WaitForSingleObject(thread, kWaitQuit) == WAIT_OBJECT_0) result = w->result;
  }
  CloseHandle(thread);
  return result;
}
