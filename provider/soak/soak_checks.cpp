// The soak's judges that read the provider and the process (soak_checks.h).
#include "soak_checks.h"

#include <dirent.h>
#include <unistd.h>

#include <malloc.h>

#include <cstdio>
#include <fstream>

#include "e2e_waits.h"
#include "error_catalogue.h"
#include "vtsp_bastbl.h"
#include "vtsp_calltbl.h"
#include "vtsp_tables.h"

// The sanitizers' allocators answer this; without them it is not there.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace soak {

namespace {

// Points into the provider's tables rather than copying them, so the request count is read later,
// under the line's lock. The rows must not outlive the tables.
struct LineRow {
  char kind;
  DWORD index;
  const char *port;
  const LONG *reqcnt;
};

// Empty while the provider has no tables, in which case there is no line to judge.
std::vector<LineRow> line_rows() {
  std::vector<LineRow> rows;
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (!b) return rows;
  // The index starts at 0 for each kind, so a line is identified by kind and index together.
  for (DWORD i = 0; i < b->ext_portnum; ++i) rows.push_back({'E', i, G_tsp_exttblp[i].port, &G_tsp_exttblp[i].pbx_reqcntE});
  for (DWORD i = 0; i < b->trk_portnum; ++i) rows.push_back({'T', i, G_tsp_trktblp[i].port, &G_tsp_trktblp[i].pbx_reqcntT});
  for (DWORD i = 0; i < b->vext_portnum; ++i)
    rows.push_back({'V', i, G_tsp_vexttblp[i].port, &G_tsp_vexttblp[i].pbx_reqcntV});
  return rows;
}

// The findings of one look.
std::vector<std::string> look(const host::Host &h) {
  std::vector<std::string> found;
  // Each line is judged under its own lock, one after another; the findings are not a picture of
  // all lines at one instant.
  for (const LineRow &r : line_rows()) {
    tsp_e2e::Locked(r.port, [&] {
      if (*r.reqcnt != 0) found.push_back(std::string(r.port) + ": request count " + std::to_string(*r.reqcnt));
      const VTSP_CALLCHAIN *chain = com_dtspLineChain(r.kind, r.index);
      if (!chain) return 0;
      // Pages are numbered from 1, and calltbl_num counts entries: a chain with two pages' worth
      // gives pages 1 and 2.
      for (DWORD page = 1; page <= chain->calltbl_num / VTSP_CALLTBL_ENTRIES; ++page) {
        const VTSP_CALLTBL *p = com_dtspCallPage(chain, page);
        // A page that is not there is skipped, and the next one is still tried.
        for (DWORD e = 0; p && e < VTSP_CALLTBL_ENTRIES; ++e)
          if (p->entry[e].hdCall != 0)
            found.push_back(std::string(r.port) + ": call entry " + std::to_string(page) + "/" + std::to_string(e) +
                            " in use (state 0x" + [&] {
                              char b[160];
                              const VTSP_CALLTBLENTRY &x = p->entry[e];
                              // The precisions stop the reading of the key and far-party fields
                              // after 3 and 4 characters, even if no terminator follows.
                              snprintf(b, sizeof b, "%lx, htCall %llx, request %lu, key %.3s, far party %.4s, handle 0x%08lX",
                                       (unsigned long)x.dwCallStates, (unsigned long long)x.htCall,
                                       (unsigned long)x.dwRequestID, x.key_no, x.dsportno[0] ? x.dsportno : "none",
                                       (unsigned long)x.hdCall);
                              return std::string(b);
                            }() + ")");
      }
      return 0;
    });
  }
  // 0: nothing has gone to the PBX since the tables were built (a link cut
  // early in a round without restart).
  if (G_tsp_bastblp && G_tsp_bastblp->tspRequestID != VTSP_REQID_NONE && G_tsp_bastblp->tspRequestID != 0)
    found.push_back("request " + std::to_string(G_tsp_bastblp->tspRequestID.load()) + " still queued for the PBX");
  // TAPI's side is judged apart from the provider's queue, so one stuck request can appear in both
  // findings.
  for (DRV_REQUESTID id : h.ledger().pending()) found.push_back("request " + std::to_string(id) + " pending at TAPI");
  return found;
}

// Names starting with a dot are left out, which removes "." and "..". A directory that cannot be
// opened counts as 0. For /proc/self/fd the count includes the descriptor opendir() itself uses,
// the same in every measurement.
std::size_t entries_of(const char *dir) {
  std::size_t n = 0;
  if (DIR *d = opendir(dir)) {
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

std::size_t live_heap_bytes() {
  // A weak symbol that nothing defines has a null address, so it must be tested before the call.
  if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  struct mallinfo2 m = mallinfo2();
  // Large blocks are mapped on their own and are not part of uordblks; hblkhd adds them.
  return m.uordblks + m.hblkhd;
}

}  // namespace

std::vector<std::string> leftovers(const host::Host &h, int wait_ms) {
  std::vector<std::string> found;
  // Each try replaces the findings, so what is returned is the last look: empty once all has
  // settled, otherwise what was still left when the time ran out.
  tsp_e2e::WaitFor([&] { return (found = look(h)).empty(); }, wait_ms);
  return found;
}

Resources resources_now() {
  Resources r;
  r.handles = entries_of("/proc/self/fd");
  r.threads = entries_of("/proc/self/task");
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  // The second field of statm is in pages: 2560 pages of 4096 bytes give 10240 kB. If the read
  // fails, rss_kb stays 0.
  if (statm >> size >> resident) r.rss_kb = resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
  r.live_kb = live_heap_bytes() / 1024;
  return r;
}

std::vector<std::string> internal_faults(const host::LogWatch &watch) {
  std::vector<std::string> faults;
  // Both languages are searched, so the result does not depend on the one the provider logs in.
  const char *marks[] = {G_tsp_errtexts_en.lockerr, G_tsp_errtexts_en.locktimeout, G_tsp_errtexts_en.lockother,
                         G_tsp_errtexts_jp.lockerr, G_tsp_errtexts_jp.locktimeout, G_tsp_errtexts_jp.lockother};
  for (const host::LogRecord &rec : watch.fresh()) {
    if (!rec.error) continue;
    // A null or empty text is passed over, as an empty one would be found in every record.
    for (const char *m : marks)
      if (m && *m && rec.text.find(m) != std::string::npos) {
        faults.push_back(rec.where + ": " + rec.text);
        // One record gives one finding, even if several texts match it.
        break;
      }
  }
  return faults;
}

}  // namespace soak
