// The device tables' globals and their freeing at shutdown.
#include "vtsp_errlog.h"
#include "vtsp_lock.h"
#include "vtsp_memory.h"
#include "vtsp_tables.h"

#include <cstdio>

#define VTSP_TABLE_DEFINE(type, name) \
  type *G_tsp_##name##p = nullptr;    \
  HANDLE G_tsp_##name##h = nullptr

VTSP_TABLE_DEFINE(VTSP_EXTTBL, exttbl);
VTSP_TABLE_DEFINE(VTSP_TRKTBL, trktbl);
VTSP_TABLE_DEFINE(VTSP_VOMLTBL, vomltbl);
VTSP_TABLE_DEFINE(VTSP_CONFTBL, conftbl);
VTSP_TABLE_DEFINE(VTSP_TRKGTBL, trkgtbl);
VTSP_TABLE_DEFINE(VTSP_VEXTTBL, vexttbl);
VTSP_TABLE_DEFINE(VTSP_CMPTBL, cmptbl);
VTSP_TABLE_DEFINE(VTSP_PHNTBL, phntbl);
VTSP_TABLE_DEFINE(VTSP_CAPKEYTBL, capkeytbl);
VTSP_TABLE_DEFINE(VTSP_PRKTBL, prktbl);

namespace {

// Frees one region; a failure adds its stage to the error code.
bool Free(LPVOID addr, HANDLE hnd, DWORD stage, VTSP_ERRCODE *code, DWORD *detail) {
  if (addr == nullptr && hnd == nullptr) return true;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_DelShereMem_AdrHnd(addr, hnd, &c, &d) != 0) {
    *code = c + stage;
    *detail = d;
    return false;
  }
  return true;
}

// Frees a chain of call pages and the areas of their entries. Each page is
// freed with the handle held by the link that leads to it.
bool FreeChain(VTSP_CALLCHAIN &chain, DWORD cdtstage, VTSP_ERRCODE *code, DWORD *detail) {
  bool ok = true;
  VTSP_CALLTBL *p = chain.calltblp;
  HANDLE h = chain.calltbl_handle;
  DWORD pages = chain.calltbl_num / VTSP_CALLTBL_ENTRIES;
  for (DWORD n = 0; p != nullptr && n < pages; n++) {
    for (auto &e : p->entry) {
      ok &= Free(e.uuitblp, e.uuitbl_handle, 0x130000, code, detail);
      e.uuitblp = nullptr;
      e.uuitbl_handle = nullptr;
      ok &= Free(e.cdttblp, e.cdttbl_handle, cdtstage, code, detail);
      e.cdttblp = nullptr;
      e.cdttbl_handle = nullptr;
    }
    VTSP_CALLTBL *next = p->next.addr;
    HANDLE nexth = p->next.handle;
    ok &= Free(p, h, 0x120000, code, detail);
    p = next;
    h = nexth;
  }
  chain.calltblp = nullptr;
  chain.calltbl_handle = nullptr;
  chain.calltbl_num = 0;
  return ok;
}

template <typename T> void FreeBridge(T &row, DWORD stage, VTSP_ERRCODE *code, DWORD *detail, bool &ok) {
  ok &= Free(row.brgtblp, row.brgtbl_handle, stage, code, detail);
  row.brgtblp = nullptr;
  row.brgtbl_handle = nullptr;
  row.brgentrysu = 0;
}

template <typename T> void FreePath(T &row, DWORD stage, VTSP_ERRCODE *code, DWORD *detail, bool &ok) {
  ok &= Free(row.pathtblp, row.pathtbl_handle, stage, code, detail);
  row.pathtblp = nullptr;
  row.pathtbl_handle = nullptr;
}

// A rebuild keeps a line's chain of call pages: TAPI holds the calls it was
// told IDLE until it closes them, by handles that name their positions, and
// a new chain would hand those positions to the next calls while TAPI still
// holds them. Only the entries TAPI holds stay (its close frees them); the
// rest go as with the chain. Under the line's lock, as TAPI's threads reach
// the entries.
void KeepHeldCalls(const char *port, VTSP_CALLCHAIN &chain) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  const bool locked = com_ShiteiSemLock(VTSP_LOCK_LINE, port, INFINITE, &c, &d) == 0;
  for (DWORD n = 1;; n++) {
    VTSP_CALLTBL *p = com_dtspCallPage(&chain, n);
    if (p == nullptr) break;
    for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++)
      if (p->entry[i].hdCall != 0 && p->entry[i].htCall == 0) com_callclear(p, i);
  }
  if (locked) com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d);
}

bool LineCalls(bool keep, const char *port, VTSP_CALLCHAIN &chain, DWORD cdtstage, VTSP_ERRCODE *code,
               DWORD *detail) {
  if (!keep) return FreeChain(chain, cdtstage, code, detail);
  KeepHeldCalls(port, chain);
  return true;
}

int DeleteAttached(bool keepcalls, VTSP_ERRCODE *code, DWORD *detail) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return 0;
  bool ok = true;
  bool monitor_ok = true;
  if (G_tsp_phntblp != nullptr) {
    // The phone entries run parallel to the extensions, and the build makes
    // a button-lamp table for the extension's own row (in first-party mode
    // the own extension's, wherever it sits): freed by the same rule, not
    // by the phone count TAPI was given.
    for (DWORD i = 0; i < b->ext_portnum; i++) {
      if (b->tsp_mode == VTSP_MODE_1STPARTY && i != G_tsp_1stMyExtIndex) continue;
      VTSP_PHNTBL &ph = G_tsp_phntblp[i];
      ok &= Free(ph.btnlamptblp, ph.btnlamptbl_handle, 0x1E0000, code, detail);
      ph.btnlamptblp = nullptr;
      ph.btnlamptbl_handle = nullptr;
      ph.btnlamp_flag = 0;
    }
  }
  if (G_tsp_exttblp != nullptr) {
    for (DWORD i = 0; i < b->ext_portnum; i++) {
      VTSP_EXTTBL &x = G_tsp_exttblp[i];
      ok &= Free(x.keytblp, x.keytbl_handle, 0x100000, code, detail);
      x.keytblp = nullptr;
      x.keytbl_handle = nullptr;
      ok &= LineCalls(keepcalls, x.port, x.call, 0x1C0000, code, detail);
      FreeBridge(x, 0x110000, code, detail, ok);
      FreePath(x, 0x140000, code, detail, ok);
      // A monitor table that cannot be freed is reported, but the tables
      // behind it are still freed.
      monitor_ok &= Free(x.montblp, x.montbl_handle, 0x1F0000, code, detail);
      x.montblp = nullptr;
      x.montbl_handle = nullptr;
    }
  }
  if (G_tsp_trktblp != nullptr) {
    for (DWORD i = 0; i < b->trk_portnum; i++) {
      VTSP_TRKTBL &t = G_tsp_trktblp[i];
      ok &= LineCalls(keepcalls, t.port, t.call, 0x1D0000, code, detail);
      FreeBridge(t, 0x150000, code, detail, ok);
      FreePath(t, 0x180000, code, detail, ok);
    }
  }
  if (G_tsp_vexttblp != nullptr) {
    for (DWORD i = 0; i < b->vext_portnum; i++) {
      VTSP_VEXTTBL &v = G_tsp_vexttblp[i];
      ok &= LineCalls(keepcalls, v.port, v.call, 0x1C0000, code, detail);
      FreeBridge(v, 0x190000, code, detail, ok);
      FreePath(v, 0x180000, code, detail, ok);
    }
  }
  if (G_tsp_trkgtblp != nullptr)
    for (DWORD i = 0; i < b->trkgrp_portnum; i++) FreeBridge(G_tsp_trkgtblp[i], 0x1A0000, code, detail, ok);
  if (G_tsp_capkeytblp != nullptr)
    for (DWORD i = 0; i < VTSP_PORTNUM_MAX; i++) FreeBridge(G_tsp_capkeytblp[i], 0x1B0000, code, detail, ok);
  (void)ok;
  return monitor_ok ? 0 : -1;
}

} // namespace

int com_dtspDeleteTbls_Fuzoku(VTSP_ERRCODE *code, DWORD *detail) { return DeleteAttached(false, code, detail); }

int com_dtspDeleteTbls_FuzokuKeepCalls(VTSP_ERRCODE *code, DWORD *detail) { return DeleteAttached(true, code, detail); }

int com_dtspDeleteTbls(DWORD progress, VTSP_ERRCODE *code, DWORD *detail) {
  if (progress > 0x90000) {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    if (com_dtspDeleteTbls_Fuzoku(&c, &d) != 0) {
      char text[256];
      snprintf(text, sizeof(text), "%s  %d  com_dtspDeleteTbls()==>com_dtspDeleteTbls_Fuzoku()!", __FILE__, __LINE__);
      com_dtspErrLog(c, d, text);
    }
  }
#define VTSP_FREE_TABLE(name, stage)                                                 \
  do {                                                                               \
    if (progress > (stage)) Free(G_tsp_##name##p, G_tsp_##name##h, stage, code, detail); \
    G_tsp_##name##p = nullptr;                                                       \
    G_tsp_##name##h = nullptr;                                                       \
  } while (0)
  VTSP_FREE_TABLE(exttbl, 0x20000);
  VTSP_FREE_TABLE(trktbl, 0x30000);
  VTSP_FREE_TABLE(vomltbl, 0x40000);
  VTSP_FREE_TABLE(conftbl, 0x50000);
  VTSP_FREE_TABLE(trkgtbl, 0x60000);
  VTSP_FREE_TABLE(vexttbl, 0x70000);
  VTSP_FREE_TABLE(cmptbl, 0x80000);
  VTSP_FREE_TABLE(phntbl, 0x90000);
  VTSP_FREE_TABLE(capkeytbl, 0xA0000);
  VTSP_FREE_TABLE(prktbl, 0xB0000);
#undef VTSP_FREE_TABLE
  return 0;
}
