// What TAPI does while the provider completes one request: a completion hook
// of the host that, for that one request, first starts TAPI's close
// of the request's line or phone and goes on once the close has returned or
// waits for the device's lock. A completion the provider gives after a look
// it made outside that lock then reaches a request the close ended.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "host/host.h"
#include "vtsp_bastbl.h"
#include "vtsp_lockorder.h"
#include "vtsp_req.h"
#include "e2e_waits.h"

namespace tsp_e2e {

// The request loop held by the bridge-mode switch's hold (paused: the test
// took it), let go at the latest when the test ends, however it ends.
struct LoopHold {
  bool paused = false;
  void resume() {
    if (paused) req_dtspLoopResume();
    paused = false;
  }
  ~LoopHold() { resume(); }
};

namespace close_at {
inline std::atomic<DRV_REQUESTID> g_id{0};
inline std::atomic<DRV_REQUESTID> g_beside{0};
inline std::function<void()> g_close;
inline std::atomic<bool> g_completed{false};

inline void Hook(DRV_REQUESTID id, LONG, bool recorded) {
  if (id == 0) return;
  if (!recorded) {
    if (g_id.exchange(0) != id) return;
    g_beside = id;
    g_close();
  } else if (g_beside.load() == id) {
    g_beside = 0;
    g_completed = true;
  }
}
}  // namespace close_at

// Arms the host's completion hook for request id: close() is TAPI's close of
// the device whose lock is lockname ("LINEE001", "PHONEE001"). The hook stays
// set (the provider's threads may be in it at any time) and does nothing for
// other completions or once its request has come.
class CloseAtCompletion {
 public:
  CloseAtCompletion(const std::string &lockname, std::function<LONG()> close, DRV_REQUESTID id)
      : lock_(lockname), close_(std::move(close)) {
    close_at::g_close = [this] {
      closer_ = std::thread([this] {
        result = close_();
        closed_ = true;
      });
      WaitFor([&] { return closed_ || com_LockWaitedFor(lock_.c_str()); }, 10000);
    };
    close_at::g_completed = false;
    close_at::g_id = id;
    host::set_completion_hook(close_at::Hook);
  }
  ~CloseAtCompletion() { Completed(); }
  // The request's completion and the close's end; false when no completion
  // came.
  bool Completed(int ms = 10000) {
    const bool done = WaitFor([] { return close_at::g_completed.load(); }, ms);
    close_at::g_id = 0;
    if (closer_.joinable()) closer_.join();
    return done;
  }
  LONG result = -1;  // the close's

 private:
  std::string lock_;
  std::function<LONG()> close_;
  std::atomic<bool> closed_{false};
  std::thread closer_;
};

}  // namespace tsp_e2e
