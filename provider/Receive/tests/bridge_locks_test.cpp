// The lock order of the bridged key propagation under concurrent use: the
// receive thread propagates port states while TAPI's threads, each holding
// one "LINE" lock at a time, read calls and keys and close idle calls. The
// run must end (no lock cycle) and, built with ThreadSanitizer
// (-DTLV_TSAN=ON), report no race on the tables.
#include "calltables_fixture.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace cttest;

namespace {

class BridgeLocks : public CtTest {};

TEST_F(BridgeLocks, PropagationAndTapiThreadsShareTheLineLocksWithoutACycle) {
  // Every extension shows every other extension on key 10 + its index.
  std::vector<VTSP_BRGTBL *> rows(kExt);
  std::vector<DWORD> counts(kExt);
  for (int i = 0; i < kExt; i++) {
    brgs.emplace_back();
    for (int x = 0; x < kExt; x++) {
      VTSP_BRGTBL r{};
      memcpy(r.ext_port, ext[x].port, 5);
      r.ext_index = (DWORD)x;
      r.key_number = (DWORD)(10 + i);
      brgs.back().push_back(r);
    }
    rows[i] = brgs.back().data();
    counts[i] = (DWORD)brgs.back().size();
  }

  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  auto tapi = [&](int seed) {
    unsigned s = (unsigned)seed * 2654435761u;
    while (!stop) {
      s = s * 1103515245u + 12345u;
      int x = (int)((s >> 16) % kExt);
      VTSP_ERRCODE c = 0;
      DWORD d = 0;
      if (com_ShiteiSemLock(VTSP_LOCK_LINE, ext[x].port, INFINITE, &c, &d) != 0) continue;
      // lineGetCallStatus and lineCloseCall of one line, under its lock only.
      VTSP_CALLTBL *p = ext[x].call.calltblp;
      for (DWORD pg = 0; p != nullptr && pg < VTSP_CALLTBL_MAXPAGE; pg++, p = p->next.addr)
        for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) {
          VTSP_CALLTBLENTRY &e = p->entry[i];
          if (e.hdCall != 0 && e.dwCallStates == LINECALLSTATE_IDLE && e.htCall != 0) com_callclear(p, i);
          reads += e.dwCallStates != 0;
        }
      for (int k = 10; k < 10 + kExt; k++) reads += keys[x][k - 1].key_state;
      com_ShiteiSemUnLock(VTSP_LOCK_LINE, ext[x].port, &c, &d);
      std::this_thread::yield();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) threads.emplace_back(tapi, t + 1);

  auto receive = std::async(std::launch::async, [&] {
    const LONG codes[] = {VTSP_OFFERING, VTSP_CONNECTED, VTSP_ONHOLD, VTSP_IDLE};
    for (int n = 0; n < 200; n++) {
      int port = n % kExt;
      const char *partner = ext[(port + 1) % kExt].port;
      VTSP_EVENTPART ev = Event(ext[port].port, "010", "    ", {partner, "0"});
      for (LONG code : codes)
        if (Propagate(ext[port].port, (LONG)counts[port], rows[port], code, ev) != 0) return false;
    }
    return true;
  });
  bool ended = receive.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  stop = true;
  for (auto &t : threads) t.join();
  ASSERT_TRUE(ended) << "the propagation did not end: a lock cycle";
  EXPECT_TRUE(receive.get());
  for (int i = 0; i < kExt; i++) EXPECT_TRUE(LockFree(ext[i].port));
  EXPECT_GT(reads.load(), 0);
  // The bridged calls reached every line.
  for (int i = 0; i < kExt; i++) EXPECT_GT(rec.Of(ExtLine(i), LINE_NEWCALL).size(), 0u);
}

// A handler holding two lines (its event port's and another it works on)
// reaches bridge rows of either: such a row is updated under the lock the
// thread already holds, never by taking it a second time.
TEST_F(BridgeLocks, ARowOfALineTheThreadAlreadyHoldsIsUpdatedWithoutTakingItsLockAgain) {
  // E002 shows E001 and E002 on key 10; the event is E001's, worked on E002's line.
  brgs.emplace_back();
  for (int x : {0, 1}) {
    VTSP_BRGTBL r{};
    memcpy(r.ext_port, ext[x].port, 5);
    r.ext_index = (DWORD)x;
    r.key_number = 10;
    brgs.back().push_back(r);
  }
  VTSP_BRGTBL *rows = brgs.back().data();
  VTSP_EVENTPART ev = Event(ext[0].port, "010", "    ", {ext[1].port, "0"});
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> result = done->get_future();
  // Detached: a thread that waits for its own lock never ends.
  std::thread([this, rows, ev, done] {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    com_ShiteiSemLock(VTSP_LOCK_LINE, ext[0].port, INFINITE, &c, &d);  // the dispatcher's
    com_ShiteiSemLock(VTSP_LOCK_LINE, ext[1].port, INFINITE, &c, &d);  // the re-targeted call's
    int rc = rcv_bridge_monitor(2, rows, 0, 1, &ev);
    if (rc == 0) rc = rcv_bridge_statechange(2, rows, VTSP_OFFERING, &ev);
    com_ShiteiSemUnLock(VTSP_LOCK_LINE, ext[1].port, &c, &d);
    com_ShiteiSemUnLock(VTSP_LOCK_LINE, ext[0].port, &c, &d);
    done->set_value(rc);
  }).detach();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a lock taken twice";
  EXPECT_EQ(result.get(), 0);
  EXPECT_TRUE(LockFree(ext[0].port));
  EXPECT_TRUE(LockFree(ext[1].port));
}

} // namespace
