// device_events_bench: the cost of the port-less events that visit many
// lines, over tables of the largest counts (512 extensions, 512 trunks, 486
// virtual extensions), every line open and asking for every notice, a call
// on every extension: one park-state event ("3C": the search of the parked
// call over the extensions' call pages, the slot, the notice to the group),
// one system-data change ("3D": a notice to every line), and one sound event
// ("2E": the search over every key of an extension with many calls). Each is
// timed with the "LINE" locks the handlers take and again with no per-port
// lock made (the handlers then pass them over), so that their share shows.
//
//   device_events_bench [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plat/platform.h"
#include "call_events.h"
#include "device_events.h"
#include "vtsp_lock.h"
#include "vtsp_park.h"
#include "vtsp_tables.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kExt = 512, kTrk = 512, kVext = 486;

long G_notices = 0;
void CALLBACK Count(HTAPILINE, HTAPICALL, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR) { G_notices++; }

struct Tables {
  std::unique_ptr<VTSP_BASTBL> base = std::make_unique<VTSP_BASTBL>();
  std::vector<VTSP_EXTTBL> ext = std::vector<VTSP_EXTTBL>(kExt);
  std::vector<VTSP_TRKTBL> trk = std::vector<VTSP_TRKTBL>(kTrk);
  std::vector<VTSP_VEXTTBL> vext = std::vector<VTSP_VEXTTBL>(kVext);
  std::vector<std::unique_ptr<VTSP_CALLTBL>> pages;
  std::vector<VTSP_PRKTBL> park = std::vector<VTSP_PRKTBL>(VTSP_PARK_GROUPS * VTSP_PARK_SLOTS);

  void Chain(VTSP_CALLCHAIN &c, const char *port) {
    pages.push_back(std::make_unique<VTSP_CALLTBL>());
    char name[24];
    snprintf(name, sizeof(name), "calltbl_%s_1", port);
    com_dtspInitCallPage(pages.back().get(), name);
    c.calltblp = pages.back().get();
    c.calltbl_num = VTSP_CALLTBL_ENTRIES;
  }

  Tables() {
    memset(static_cast<void *>(base.get()), 0, sizeof(VTSP_BASTBL));
    base->ext_portnum = kExt;
    base->trk_portnum = kTrk;
    base->vext_portnum = kVext;
    base->tsp_mode = VTSP_MODE_3RDPARTY;
    base->system_state = VTSP_SYS_RUNNING;
    G_tsp_bastblp = base.get();
    for (DWORD i = 0; i < kExt; i++) {
      VTSP_EXTTBL &x = ext[i];
      memset(&x, 0, sizeof(x));
      snprintf(x.port, sizeof(x.port), "E%03u", i + 1);
      snprintf(x.ext_number, sizeof(x.ext_number), "%u", 2000 + i);
      x.mount_flag = 1;
      x.line_state = 3;
      x.htLine = (HTAPILINE)(uintptr_t)(0x1000 + i);
      x.lpfnEventProc = Count;
      x.dwLineStates = LINEDEVSTATE_DEVSPECIFIC;
      x.dwAddressStates = LINEADDRESSSTATE_DEVSPECIFIC;
      x.dwExtVersion = 0x00030000;
      x.ParkGNo = 1;  // every extension in the group told
      Chain(x.call, x.port);
    }
    for (DWORD i = 0; i < kTrk; i++) {
      VTSP_TRKTBL &t = trk[i];
      memset(&t, 0, sizeof(t));
      snprintf(t.port, sizeof(t.port), "T%03u", i + 1);
      t.line_state = 3;
      t.htLine = (HTAPILINE)(uintptr_t)(0x3000 + i);
      t.lpfnEventProc = Count;
      t.dwLineStates = LINEDEVSTATE_DEVSPECIFIC;
      Chain(t.call, t.port);
    }
    for (DWORD i = 0; i < kVext; i++) {
      VTSP_VEXTTBL &v = vext[i];
      memset(&v, 0, sizeof(v));
      snprintf(v.port, sizeof(v.port), "E%03u", kExt + i + 1);
      v.line_state = 3;
      v.htLine = (HTAPILINE)(uintptr_t)(0x5000 + i);
      v.lpfnEventProc = Count;
      v.dwLineStates = LINEDEVSTATE_DEVSPECIFIC;
      Chain(v.call, v.port);
    }
    G_tsp_exttblp = ext.data();
    G_tsp_trktblp = trk.data();
    G_tsp_vexttblp = vext.data();
    G_tsp_prktblp = park.data();
  }

  // A call on every extension; the last extension full of calls on its keys.
  void Calls() {
    auto make = [](const char *port, const char *key, const char *other, DWORD state) {
      char kind = 0;
      DWORD px = 0, pg = 0, ix = 0;
      VTSP_CALLHNDL h = 0;
      VTSP_ERRCODE c = 0;
      DWORD d = 0;
      if (com_dtspMakeCallHndl(port, &kind, &px, &pg, &ix, &h, &c, &d) != 0) return;
      VTSP_CALLTBL *page = nullptr;
      DWORD idx = 0;
      if (rcv_calltbl_addrget(h, &page, &idx) != 0) return;
      VTSP_CALLTBLENTRY &e = page->entry[idx];
      memcpy(e.myportno, port, 4);
      memcpy(e.key_no, key, 3);
      memcpy(e.dsportno, other, 4);
      e.dwCallStates = state;
      e.htCall = 0x7000;
    };
    for (DWORD i = 0; i < kExt; i++) {
      char other[8];
      snprintf(other, sizeof(other), "T%03u", i + 1);
      make(ext[i].port, "000", other, LINECALLSTATE_CONNECTED);
    }
    // 99 calls on the keys of the last extension, none with the sound's party.
    for (int k = 1; k < VTSP_CALLTBL_ENTRIES; k++) {
      char key[4], other[8];
      snprintf(key, sizeof(key), "%03d", k);
      snprintf(other, sizeof(other), "T%03d", k % 500 + 1);
      make(ext[kExt - 1].port, key, other, LINECALLSTATE_CONNECTED);
    }
  }
};

VTSP_EVENTPART Event(const char *port, std::vector<std::string> items) {
  VTSP_EVENTPART e;
  memset(&e, 0, sizeof(e));
  e.kind = 'e';
  memcpy(e.myport, port, 4);
  memcpy(e.keyno, "000", 3);
  memcpy(e.dsport, "    ", 4);
  for (size_t k = 0; k < items.size(); k++) {
    e.item[k].len = (DWORD)items[k].size();
    memcpy(e.item[k].data, items[k].data(), items[k].size());
  }
  return e;
}

struct Figure {
  double median_us, p99_us;
};

template <typename F>
Figure Time(int rounds, F f) {
  std::vector<double> v;
  for (int r = 0; r < rounds; r++) {
    auto t0 = Clock::now();
    f();
    v.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, (size_t)((double)v.size() * 0.99))]};
}

void Run(const char *label, int rounds, Tables &t) {
  // "3C": the parked call is T512's on E512 (the last extension searched).
  std::string g(1, '\x01'), s(1, '\x05'), on(1, '\x01');
  long before = G_notices;
  Figure park = Time(rounds, [&] {
    VTSP_EVENTPART e = Event("    ", {g, s, on, "T512", "E512", ""});
    rcv_Event_ParkState(&e);
  });
  long park_notices = (G_notices - before) / rounds;
  before = G_notices;
  Figure sys = Time(rounds, [&] {
    VTSP_EVENTPART e = Event("    ", {std::string(1, '\x01')});
    rcv_Event_SystemDataChange(&e);
  });
  long sys_notices = (G_notices - before) / rounds;
  // "2E" for a party with no call on the busiest extension: every key searched.
  Figure sound = Time(rounds, [&] {
    VTSP_EVENTPART e = Event(t.ext[kExt - 1].port, {"E999", "1"});
    rcv_Event_Sound(VTSP_EXTK_EXT, kExt - 1, 0, &e);
  });
  printf("%-10s 3C search+notice: median %8.1f us  p99 %8.1f us  (%ld notices)\n", label, park.median_us, park.p99_us,
         park_notices);
  printf("%-10s 3D every line:    median %8.1f us  p99 %8.1f us  (%ld notices)\n", label, sys.median_us, sys.p99_us,
         sys_notices);
  printf("%-10s 2E search:        median %8.1f us  p99 %8.1f us\n", label, sound.median_us, sound.p99_us);
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 200;
  for (int i = 1; i + 1 < argc; i++)
    if (strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, atoi(argv[++i]));
  char tmpl[] = "/tmp/tlv-devbench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  plat_SetRoot(tmpl);
  Tables t;
  t.Calls();
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_dtspMakeSemaphores_1(&c, &d) != 0 || com_dtspMakeSemaphores_2(&c, &d) != 0) {
    fprintf(stderr, "locks not made: 0x%x %u\n", (unsigned)c, (unsigned)d);
    return 1;
  }
  printf("tables: %u extensions, %u trunks, %u virtual extensions, every line open; %d rounds\n", kExt, kTrk, kVext,
         rounds);
  Run("locks", rounds, t);
  // The per-port locks gone, the fixed ones ("PARK") made again.
  com_dtspDeleteSemaphores(VTSP_PROGRESS_ALL, 0, &c, &d);
  if (com_dtspMakeSemaphores_1(&c, &d) != 0) return 1;
  Run("no locks", rounds, t);
  com_dtspDeleteSemaphores(VTSP_PROGRESS_ALL, 0, &c, &d);
  std::string rm = std::string("rm -rf ") + tmpl;
  return system(rm.c_str()) == 0 ? 0 : 0;
}
