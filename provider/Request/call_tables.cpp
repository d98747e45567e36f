// First call pages and path-through areas of the lines, the initial values of
// the line and phone entries, and the call-data area of a call.
#include "vtsp_req.h"

#include <cstdio>

#include "vtsp_memory.h"

namespace {

// Every mode other than VTSP_MODE_3RDPARTY counts as first party. The base table must exist; the
// callers test it beforehand.
bool FirstParty() { return G_tsp_bastblp->tsp_mode != VTSP_MODE_3RDPARTY; }

// Makes the first call page of a line; errtext names the routine in the record.
// A rebuild finds the chain kept with the calls TAPI still holds: it goes
// on serving the line, so that their positions stay theirs.
int MakeFirstPage(const char *port, VTSP_CALLCHAIN *chain, const char *errtext) {
  if (chain->calltblp != nullptr && chain->calltbl_num != 0) return 0;
  // The region name is the first four characters of the port and a fixed ending, so port "ABCD"
  // gives "ABCDCall01". Two lines must therefore never share a port text.
  char name[VTSP_REGIONNAME_SIZE];
  snprintf(name, sizeof(name), "%.4sCall01", port);
  LPVOID a = nullptr;
  HANDLE h = nullptr;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_GetShereMem(name, sizeof(VTSP_CALLTBL), &a, &h, &code, &detail) != 0) {
    // errtext is used as the format and must take the file name and the line number, in that
    // order.
    req_ErrLogf(code, detail, errtext, __FILE__, __LINE__);
    return -1;
  }
  VTSP_CALLTBL *page = static_cast<VTSP_CALLTBL *>(a);
  // The chain is filled only once the region is mapped. After a failure it is as it was, and the
  // next build tries again.
  chain->calltbl_num = VTSP_CALLTBL_ENTRIES;
  chain->calltbl_handle = h;
  snprintf(chain->calltblmei, sizeof(chain->calltblmei), "%s", name);
  chain->calltblp = page;
  com_dtspInitCallPage(page, name);
  for (auto &e : page->entry) e.dwOldCallStates = 0;
  return 0;
}

// A template because the extension, trunk and virtual extension rows are different types that
// share the names of their pathtbl fields.
template <typename T>
int MakePath(const char *port, T &row, const char *errtext) {
  char name[VTSP_REGIONNAME_SIZE];
  snprintf(name, sizeof(name), "%.4sPath01", port);
  LPVOID a = nullptr;
  HANDLE h = nullptr;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_GetShereMem(name, VTSP_PATHTBL_NUM * sizeof(VTSP_PATHTBL), &a, &h, &code, &detail) != 0) {
    req_ErrLogf(code, detail, errtext, __FILE__, __LINE__);
    return -1;
  }
  row.pathtbl_num = VTSP_PATHTBL_NUM;
  row.pathtbl_handle = h;
  snprintf(row.pathtblmei, sizeof(row.pathtblmei), "%s", name);
  row.pathtblp = static_cast<VTSP_PATHTBL *>(a);
  return 0;
}

// The virtual extensions use the extension texts too, so a record that names an _Extension routine
// may concern either kind.
const char kExtPageErr[] = "%s  %d  req_dtspMakeCallTable_Extension()==>com_GetShereMem()!";
const char kTrkPageErr[] = "%s %d  req_dtspMakeCallTable_Trunk()==>com_GetShereMem()!";
const char kExtPathErr[] = "%s  %d  req_dtspMakePathThroughTable_Extension()==>com_GetShereMem()!";
const char kTrkPathErr[] = "%s  %d  req_dtspMakePathThroughTable_Trunk()==>com_GetShereMem()!";

} // namespace

int req_dtspMakeCallTable_Extension() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  for (DWORD i = 0; G_tsp_exttblp != nullptr && i < b->ext_portnum; i++) {
    VTSP_EXTTBL &x = G_tsp_exttblp[i];
    // In first-party mode the own extension gets its page whatever its flags say, and no other
    // extension gets one. In third-party mode a line must be mounted and in service.
    bool take = FirstParty() ? i == G_tsp_1stMyExtIndex : x.mount_flag == 1 && x.outofservice_flag == 0;
    if (take && MakeFirstPage(x.port, &x.call, kExtPageErr) != 0) return -1;
  }
  return 0;
}

int req_dtspMakeCallTable_Trunk() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  for (DWORD i = 0; G_tsp_trktblp != nullptr && i < b->trk_portnum; i++) {
    VTSP_TRKTBL &t = G_tsp_trktblp[i];
    bool take = t.mount_flag == 1 && t.outofservice_flag == 0;
    // In first-party mode a trunk matters only if brgentrysu is not 0. The others lose their mount
    // flag as well, so that later steps that test it pass them over.
    if (FirstParty()) {
      take = take && t.brgentrysu != 0;
      if (t.brgentrysu == 0) t.mount_flag = 0;
    }
    if (take && MakeFirstPage(t.port, &t.call, kTrkPageErr) != 0) return -1;
  }
  return 0;
}

int req_k7qxMakeCallTbl_Kasou() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  for (DWORD i = 0; G_tsp_vexttblp != nullptr && i < b->vext_portnum; i++) {
    VTSP_VEXTTBL &v = G_tsp_vexttblp[i];
    bool take = v.mount_flag == 1 && v.outofservice_flag == 0;
    // The same rule as for trunks: without a brgentrysu the row gets no page and counts as not
    // mounted from here on.
    if (FirstParty()) {
      take = take && v.brgentrysu != 0;
      if (v.brgentrysu == 0) v.mount_flag = 0;
    }
    if (take && MakeFirstPage(v.port, &v.call, kExtPageErr) != 0) return -1;
  }
  return 0;
}

// Tests the base table for the three routines below, which use it without a test of their own. A
// failure stops the rest, but pages already made stay.
int req_dtspMakeCallTable() {
  if (G_tsp_bastblp == nullptr) return -1;
  if (req_dtspMakeCallTable_Extension() != 0) return -1;
  if (req_dtspMakeCallTable_Trunk() != 0) return -1;
  return req_k7qxMakeCallTbl_Kasou();
}

// Chooses the extensions by the same test as their call pages, so a line has both or neither.
int req_dtspMakePathThroughTable_Extension() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  for (DWORD i = 0; G_tsp_exttblp != nullptr && i < b->ext_portnum; i++) {
    VTSP_EXTTBL &x = G_tsp_exttblp[i];
    bool take = FirstParty() ? i == G_tsp_1stMyExtIndex : x.mount_flag == 1 && x.outofservice_flag == 0;
    if (take && MakePath(x.port, x, kExtPathErr) != 0) return -1;
  }
  return 0;
}

int req_dtspMakePathThroughTable_Trunk() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  // First-party mode has path-through areas for the own extension only.
  if (FirstParty()) return 0;
  for (DWORD i = 0; G_tsp_trktblp != nullptr && i < b->trk_portnum; i++) {
    VTSP_TRKTBL &t = G_tsp_trktblp[i];
    if (t.mount_flag == 1 && t.outofservice_flag == 0 && MakePath(t.port, t, kTrkPathErr) != 0) return -1;
  }
  return 0;
}

int req_k7qxMakePathThrTbl_Kasou() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (FirstParty()) return 0;
  for (DWORD i = 0; G_tsp_vexttblp != nullptr && i < b->vext_portnum; i++) {
    VTSP_VEXTTBL &v = G_tsp_vexttblp[i];
    if (v.mount_flag == 1 && v.outofservice_flag == 0 && MakePath(v.port, v, kExtPathErr) != 0) return -1;
  }
  return 0;
}

// As with the call tables, the base table is tested here for all three routines.
int req_dtspMakePathThroughTable() {
  if (G_tsp_bastblp == nullptr) return -1;
  if (req_dtspMakePathThroughTable_Extension() != 0) return -1;
  if (req_dtspMakePathThroughTable_Trunk() != 0) return -1;
  return req_k7qxMakePathThrTbl_Kasou();
}

// Returns 0 in every case, also without a base table. The device IDs must be set before, since the
// line and phone IDs are derived from them.
int req_dtspSetTableInit() {
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return 0;
  // The instances are counted by the entry points from the first one on; a
  // build after a restart keeps those that came and went while the PBX was
  // away, or the first shutdown would tear the provider down under the rest.
  if (b->init_num == 0) {
    b->init_num = 1;
    b->down_num = 0;
  }
  b->tspRequestID = 0;
  b->DlltoReq_QueCount = 0;
  // The provider ID fills the upper 16 bits and the device ID is added below: provider 3 and
  // device 5 give 196613. IDs stay distinct only while device IDs are under 65536.
  const DWORD perm = b->dwPermanentProviderID * 65536;
  const bool first = FirstParty();
  for (DWORD i = 0; G_tsp_exttblp != nullptr && i < b->ext_portnum; i++) {
    VTSP_EXTTBL &x = G_tsp_exttblp[i];
    // The other first-party rows hold device ID 0xFFFFFFFF; added to perm it would wrap to perm -
    // 1, so they get no line ID.
    if (!first || i == G_tsp_1stMyExtIndex) {
      x.dwLineID = perm + x.dwDeviceID;
      x.devstatusflags = 5;
    }
    x.dwExtVersion = 0;
    x.line_state = 1;
    if (!first && G_tsp_phntblp != nullptr) {
      // Extension and phone are paired by index: row i of one table belongs to row i of the other.
      VTSP_PHNTBL &ph = G_tsp_phntblp[i];
      x.phntblp = &ph;
      snprintf(x.phonemei, sizeof(x.phonemei), "vtsp_m_phon");
      ph.dwPermanentPhoneID = perm + ph.dwDeviceID;
      ph.phoneState = 2;
    }
  }
  for (DWORD i = 0; G_tsp_trktblp != nullptr && i < b->trk_portnum; i++) {
    VTSP_TRKTBL &t = G_tsp_trktblp[i];
    // In first-party mode trunks are no line devices, so the ID is 0 and not a sum with
    // 0xFFFFFFFF.
    t.dwLineID = first ? 0 : perm + t.dwDeviceID;
    t.devstatusflags = 5;
    t.dwExtVersion = 0;
    t.line_state = 1;
  }
  for (DWORD i = 0; G_tsp_vexttblp != nullptr && i < b->vext_portnum; i++) {
    VTSP_VEXTTBL &v = G_tsp_vexttblp[i];
    v.dwLineID = first ? 0 : perm + v.dwDeviceID;
    v.devstatusflags = 5;
    v.dwExtVersion = 0;
    v.line_state = 1;
  }
  return 0;
}

// Makes the data area of one call when it is first needed; a second call for the same entry finds
// it and returns 0. The entry's cdttblmei must already hold the region name.
int req_dtspMakeCdtTbl(VTSP_CALLTBL *page, DWORD index) {
  if (page == nullptr || index >= VTSP_CALLTBL_ENTRIES) return -1;
  VTSP_CALLTBLENTRY &e = page->entry[index];
  if (e.cdttblp != nullptr) return 0;
  LPVOID a = nullptr;
  HANDLE h = nullptr;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_GetShereMem(e.cdttblmei, sizeof(VTSP_CDTTBL), &a, &h, &code, &detail) != 0) {
    REQ_ERRLOG(code, detail, "%s  %d  req_dtspMakeCallData()==>com_GetShereMem() uuitblmei(%s)!", e.cdttblmei);
    return -1;
  }
  // Set only on success, so after a failure cdttblp is still null and a later call tries again.
  e.cdttbl_handle = h;
  e.cdttblp = static_cast<VTSP_CDTTBL *>(a);
  return 0;
}
