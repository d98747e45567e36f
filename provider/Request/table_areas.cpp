// The table areas: one zero-filled region per port kind, sized from the
// system data. A kind the PBX has none of gets no region; every reader tests
// the table's pointer before it looks at a row.
#include "vtsp_req.h"

#include <cstdio>

#include "vtsp_memory.h"
#include "vtsp_park.h"

namespace {

// Both outputs are cleared first and set only after com_GetShereMem() succeeds, so a zero count or
// a failed call leaves a null pointer and handle. Zero entries still return 0, because a missing
// port kind is no error. The conference flag changes nothing but the spacing of the log text.
template <typename T>
int MakeArea(const char *name, DWORD entries, T **addr, HANDLE *hnd, bool conference = false) {
  *addr = nullptr;
  *hnd = nullptr;
  if (entries == 0) return 0;
  LPVOID a = nullptr;
  HANDLE h = nullptr;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_GetShereMem(name, entries * (DWORD)sizeof(T), &a, &h, &code, &detail) != 0) {
    if (conference)
      REQ_ERRLOG(code, detail, "%s %d  req_dtspGetEachTableArea()==>com_GetShereMem()!");
    else
      REQ_ERRLOG(code, detail, "%s  %d  req_dtspGetEachTableArea()==>com_GetShereMem()!");
    return -1;
  }
  *addr = static_cast<T *>(a);
  *hnd = h;
  return 0;
}

} // namespace

// Runs on the counts already stored in the base table. The first failure ends it with -1, and the
// areas made before it stay in their globals.
int req_dtspGetEachTableArea() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return -1;
  if (MakeArea("vtsp_m_term", b->ext_portnum, &G_tsp_exttblp, &G_tsp_exttblh) != 0) return -1;
  if (MakeArea("vtsp_m_trnk", b->trk_portnum, &G_tsp_trktblp, &G_tsp_trktblh) != 0) return -1;
  if (MakeArea("vtsp_m_voml", b->voc_portnum, &G_tsp_vomltblp, &G_tsp_vomltblh) != 0) return -1;
  if (MakeArea("vtsp_m_conf", b->cnf_portnum, &G_tsp_conftblp, &G_tsp_conftblh, true) != 0) return -1;
  if (MakeArea("vtps_m_trkg", b->trkgrp_portnum, &G_tsp_trkgtblp, &G_tsp_trkgtblh) != 0) return -1;
  if (MakeArea("vtsp_m_vtrm", b->vext_portnum, &G_tsp_vexttblp, &G_tsp_vexttblh) != 0) return -1;
  // One entry per extension plus MessageWaitingMAX more: 48 extensions and a maximum of 16 make 64
  // entries.
  if (MakeArea("vtsp_m_comp", b->ext_portnum + b->MessageWaitingMAX, &G_tsp_cmptblp, &G_tsp_cmptblh) != 0) return -1;
  if (MakeArea("vtsp_m_phon", b->ext_portnum, &G_tsp_phntblp, &G_tsp_phntblh) != 0) return -1;
  // All or nothing: any count other than VTSP_PORTNUM_MAX makes no area.
  DWORD capkeys = b->capkey_portnum == VTSP_PORTNUM_MAX ? VTSP_PORTNUM_MAX : 0;
  if (MakeArea("vtps_m_capkey", capkeys, &G_tsp_capkeytblp, &G_tsp_capkeytblh) != 0) return -1;
  // Rows count from 0 and ports from 1, so row 0 gets number 1.
  for (DWORD i = 0; G_tsp_capkeytblp != nullptr && i < capkeys; i++)
    req_PortText('A', i + 1, G_tsp_capkeytblp[i].port);
  if (MakeArea("vtps_m_park", com_ParkGroups() * VTSP_PARK_SLOTS, &G_tsp_prktblp, &G_tsp_prktblh) != 0) return -1;
  return 0;
}
