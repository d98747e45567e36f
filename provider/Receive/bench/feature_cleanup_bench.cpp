// feature_cleanup_bench: how long the device-specific features hold a
// line's "LINE" lock, in process over one extension with a full chain of
// call pages (15 pages of 100 entries, every call known to TAPI, every
// fifth waiting for a request, a key table of 164 keys in use):
//   - the clean-up a line reset and a paging answer share (the walk, the
//     failed requests, LINE_CALLSTATE to TAPI for each call, the keys);
//   - "RD:" draining 100 stored path-through records one read at a time;
//   - a burst of 100 path-through data events into the table, then a
//     result completing a waiting send.
// The figures are the time inside the lock (the lock operations
// themselves are the platform's and are not included).
//
//   feature_cleanup_bench [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "call_events.h"
#include "line_calls_clear.h"
#include "vtsp_device_specific.h"
#include "vtsp_tables.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr DWORD kPages = VTSP_CALLTBL_MAXPAGE;

long G_notices = 0, G_completions = 0;
void CALLBACK Count(HTAPILINE, HTAPICALL, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR) { G_notices++; }
void CALLBACK Done(DRV_REQUESTID, LONG) { G_completions++; }

struct Tables {
  std::unique_ptr<VTSP_BASTBL> base = std::make_unique<VTSP_BASTBL>();
  std::vector<VTSP_EXTTBL> ext = std::vector<VTSP_EXTTBL>(1);
  std::vector<std::unique_ptr<VTSP_CALLTBL>> pages;
  std::vector<VTSP_KEYTBL> keys = std::vector<VTSP_KEYTBL>(164);
  std::vector<VTSP_PATHTBL> path = std::vector<VTSP_PATHTBL>(101);

  Tables() {
    memset(static_cast<void *>(base.get()), 0, sizeof(VTSP_BASTBL));
    base->ext_portnum = 1;
    base->tsp_mode = VTSP_MODE_3RDPARTY;
    base->system_state = VTSP_SYS_RUNNING;
    base->lpfnCompletionProc = Done;
    G_tsp_bastblp = base.get();
    VTSP_EXTTBL &x = ext[0];
    memset(&x, 0, sizeof(x));
    snprintf(x.port, sizeof(x.port), "E001");
    x.mount_flag = 1;
    x.line_state = 3;
    x.htLine = (HTAPILINE)0x1000;
    x.lpfnEventProc = Count;
    x.keytblp = keys.data();
    x.keytbl_num = (DWORD)keys.size();
    x.pathtblp = path.data();
    x.pathtbl_num = (DWORD)path.size();
    for (DWORD p = 0; p < kPages; p++) {
      pages.push_back(std::make_unique<VTSP_CALLTBL>());
      char name[24];
      snprintf(name, sizeof(name), "calltbl_E001_%u", p + 1);
      com_dtspInitCallPage(pages.back().get(), name);
      if (p > 0) pages[p - 1]->next.addr = pages[p].get();
    }
    x.call.calltblp = pages[0].get();
    x.call.calltbl_num = kPages * VTSP_CALLTBL_ENTRIES;
    G_tsp_exttblp = ext.data();
  }

  void Fill() {
    DWORD id = 1;
    for (DWORD p = 0; p < kPages; p++)
      for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) {
        VTSP_CALLTBLENTRY &e = pages[p]->entry[i];
        e.hdCall = (LONGLONG)(0x20000000 | ((p + 1) << 10) | i);
        e.htCall = (LONGLONG)(0x8000 + id);
        e.dwCallStates = LINECALLSTATE_CONNECTED;
        memcpy(e.myportno, "E001", 4);
        e.callreq_state = id % 5 == 0 ? 11 : PBRQNONE;
        e.dwRequestID = id % 5 == 0 ? id : 0;
        id++;
      }
    for (DWORD k = 0; k < keys.size(); k++) keys[k].key_number = k + 1, keys[k].key_state = 6;
  }
  void FillPath() {
    for (DWORD r = 1; r < path.size(); r++) {
      path[r].path_flag = 1;
      path[r].path_len = 64;
      memset(path[r].path_data, 'a' + r % 26, 64);
    }
  }
};

struct Figure {
  double median_us, p99_us, max_us;
};

template <typename Prep, typename F>
Figure Time(int rounds, Prep prep, F f) {
  std::vector<double> us;
  for (int r = 0; r < rounds; r++) {
    prep();
    auto t0 = Clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, (size_t)(q * (double)(us.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.99), us.back()};
}

VTSP_EVENTPART Data(const char *text) {
  VTSP_EVENTPART e;
  memset(&e, 0, sizeof(e));
  memcpy(e.code, "PT", 2);
  memcpy(e.myport, "E001", 4);
  e.item[0].len = (DWORD)strlen(text);
  memcpy(e.item[0].data, text, e.item[0].len);
  return e;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 200;
  for (int i = 1; i + 1 < argc; i++)
    if (strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, atoi(argv[++i]));
  Tables t;

  long n0 = G_notices, c0 = G_completions;
  Figure clear = Time(rounds, [&] { t.Fill(); }, [&] { rcv_LineCallsClear(VTSP_EXTK_EXT, 0); });
  long notices = (G_notices - n0) / rounds, completions = (G_completions - c0) / rounds;
  printf("line reset / paging clean-up, %u pages of %u calls: median %8.1f us  p99 %8.1f us  max %8.1f us"
         "  (%ld call-state notices, %ld failed requests each)\n",
         kPages, VTSP_CALLTBL_ENTRIES, clear.median_us, clear.p99_us, clear.max_us, notices, completions);

  // One "RD:" read at a time, as TAPI's threads would: 100 reads empty the table.
  std::vector<BYTE> area(3 + 128);
  Figure read = Time(rounds, [&] { t.FillPath(); }, [&] {
    for (int k = 0; k < 100; k++) dll_PathRead(t.path.data(), 101, false, area.data() + 3, 128);
  });
  printf("RD: draining 100 records:                        median %8.1f us  p99 %8.1f us  max %8.1f us"
         "  (%.2f us a read)\n",
         read.median_us, read.p99_us, read.max_us, read.median_us / 100);

  VTSP_EVENTPART data = Data("0123456789012345678901234567890123456789");
  VTSP_EVENTPART ok = Data("OK");
  Figure burst = Time(rounds, [&] { memset(t.path.data(), 0, t.path.size() * sizeof(VTSP_PATHTBL)); t.ext[0].path_reqid = 7; },
                      [&] {
                        for (int k = 0; k < 100; k++) rcv_Event_PathThrough(VTSP_EXTK_EXT, 0, 0, &data);
                        rcv_Event_PathThrough(VTSP_EXTK_EXT, 0, 0, &ok);
                      });
  printf("PT burst, 100 data events and a result:          median %8.1f us  p99 %8.1f us  max %8.1f us"
         "  (%.2f us an event)\n",
         burst.median_us, burst.p99_us, burst.max_us, burst.median_us / 101);
  return 0;
}
