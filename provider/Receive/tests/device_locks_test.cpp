// The locks of the park-state, system-data and monitored-extension notices
// under concurrent use: the receive thread sends them while TAPI's threads,
// each holding one lock at a time, close and open the lines and read the
// park table under "PARK". Every notice must reach an open line (the test
// and the notice are made under the line's lock) and the run must end (no
// lock cycle).
#include "calltables_fixture.h"

#include "device_events.h"
#include "vtsp_park.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

using namespace cttest;

namespace {

class DeviceLocks : public CtTest {
protected:
  std::vector<VTSP_PRKTBL> park;
  std::vector<VTSP_MONTBL> mon;
};

TEST_F(DeviceLocks, NoticesReachOnlyOpenLinesAndNeverWaitOnACycle) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  b->tsp_mode = VTSP_MODE_1STPARTY;
  G_tsp_1stMyExtIndex = 0;
  park.assign(VTSP_PARK_SLOTS, VTSP_PRKTBL{});
  G_tsp_prktblp = park.data();
  mon.assign(VTSP_MONTBL_NUM, VTSP_MONTBL{});
  for (int r = 0; r < 3; r++) {
    mon[r].used = 1;
    memcpy(mon[r].port, ext[r + 1].port, 4);
    mon[r].dwAddressID = 185 + r;
  }
  ext[0].montblp = mon.data();
  ext[0].montbl_num = VTSP_MONTBL_NUM;
  for (auto &x : ext) {
    x.ParkGNo = 1;
    x.dwExtVersion = 0x00030000;
    x.dwAddressStates = LINEADDRESSSTATE_DEVSPECIFIC;
    x.dwLineStates = LINEDEVSTATE_DEVSPECIFIC;
  }

  std::atomic<long> bad{0}, notices{0};
  rec.hook = [&](const LineMsg &m) {
    int i = (int)((uintptr_t)m.line - 0x100);
    if (i < 0 || i >= kExt) return;
    notices++;
    // TAPI closes a line under its lock: a notice made under it sees the
    // line open.
    if (!com_LineLockHeld(ext[i].port) || ext[i].line_state != 3) bad++;
  };

  std::atomic<bool> stop{false};
  auto tapi = [&](int seed) {
    unsigned s = (unsigned)seed * 2654435761u;
    while (!stop) {
      s = s * 1103515245u + 12345u;
      int x = (int)((s >> 16) % kExt);
      VTSP_ERRCODE c = 0;
      DWORD d = 0;
      if ((s >> 8) % 3 == 0) {
        // lineGetAddressStatus of a park address: "PARK" alone.
        if (com_ShiteiSemLock(VTSP_LOCK_PARK, "", INFINITE, &c, &d) != 0) continue;
        volatile BYTE st = park[(s >> 4) % VTSP_PARK_SLOTS].park_state;
        (void)st;
        com_ShiteiSemUnLock(VTSP_LOCK_PARK, "", &c, &d);
        continue;
      }
      if (com_ShiteiSemLock(VTSP_LOCK_LINE, ext[x].port, INFINITE, &c, &d) != 0) continue;
      // lineClose, then lineOpen, each under the line's lock only.
      if (ext[x].line_state == 3) {
        ext[x].line_state = 1;
        ext[x].lpfnEventProc = nullptr;
      } else {
        ext[x].line_state = 3;
        ext[x].lpfnEventProc = LineEvent;
      }
      com_ShiteiSemUnLock(VTSP_LOCK_LINE, ext[x].port, &c, &d);
      std::this_thread::yield();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) threads.emplace_back(tapi, t + 1);

  auto one = [](const char *port, std::vector<std::string> items) {
    VTSP_EVENTPART e = CtTest::Event(port, "   ", "    ");
    for (size_t k = 0; k < items.size(); k++) {
      e.item[k].len = (DWORD)items[k].size();
      memcpy(e.item[k].data, items[k].data(), items[k].size());
    }
    return e;
  };
  auto receive = std::async(std::launch::async, [&] {
    for (int n = 0; n < 300; n++) {
      std::string slot(1, (char)(n % 64 + 1)), state(1, (char)(n % 2));
      VTSP_EVENTPART p = one("    ", {std::string(1, '\x01'), slot, state, "", "E001", ""});
      if (rcv_Event_ParkState(&p) != 0) return false;
      VTSP_EVENTPART s = one("    ", {std::string(1, '\x01')});
      if (rcv_Event_SystemDataChange(&s) != 0) return false;
      // "2C" as the dispatcher runs it: under the monitored port's lock.
      const char *port = ext[n % 3 + 1].port;
      VTSP_EVENTPART m = one(port, {std::string(1, (char)(n % 2)), std::string(1, (char)((n / 2) % 2))});
      VTSP_ERRCODE c = 0;
      DWORD d = 0;
      if (com_ShiteiSemLock(VTSP_LOCK_LINE, port, INFINITE, &c, &d) != 0) return false;
      int rc = rcv_Event_ExtMonitor(VTSP_EXTK_EXT, (DWORD)(n % 3 + 1), 0, &m);
      com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d);
      if (rc != 0) return false;
    }
    return true;
  });
  bool ended = receive.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  stop = true;
  for (auto &t : threads) t.join();
  rec.hook = nullptr;
  ASSERT_TRUE(ended) << "the notices did not end: a lock cycle";
  EXPECT_TRUE(receive.get());
  EXPECT_GT(notices.load(), 0);
  EXPECT_EQ(bad.load(), 0) << "a notice reached a line outside its lock or after it closed";
  for (int i = 0; i < kExt; i++) EXPECT_TRUE(LockFree(ext[i].port));
  G_tsp_prktblp = nullptr;
  G_tsp_1stMyExtIndex = 0;
}

} // namespace
