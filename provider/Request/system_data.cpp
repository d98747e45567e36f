// The system data of the PBX ("D" query): the port counts and system values
// read into the base table before any table is made.
#include "vtsp_req.h"

#include "req_link_weak.h"

#include "vtsp_core.h"
#include "vtsp_port.h"

namespace {

// Length of a "d" answer of a kind (from its 0x02 to its 0x03).
DWORD AnswerLen(DWORD kind) {
  switch (kind) {
  case 0: return 18;
  case 9: case 11: return 14;
  case 10: return 11;
  default: return 12;
  }
}

void StoreKind0(const BYTE *m) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  DWORD count = com_GetLE16(m + 9);
  if (G_tsp_exttblp == nullptr) {
    b->ext_portnum = count;
  } else if (count != b->ext_portnum) {
    // Asked again while the tables stand (mode change, reconnection): they
    // keep the count of their build, which every walk over the extensions
    // and their teardown go by, and the virtual extensions are numbered
    // after it. A different count is reported to the caller but never stored.
    REQ_ERRLOG(VTSP_ERR_PBX_PORT, count, "%s  %d  req_dtspGetSystemDataNumber() ext_portnum[%u] %s the tables' %u!",
               (unsigned)count, count > b->ext_portnum ? "above" : "below", (unsigned)b->ext_portnum);
  }
  b->dn_mode = m[11];
  if (m[12] != 0 && m[12] != ' ') {
    memcpy(b->pbxverstr, m + 12, 4);
    b->pbxverstr[4] = '\0';
    com_k7qxChangePbxVersion(b->pbxverstr, &b->pbxversion);
  } else {
    memset(b->pbxverstr, 0, sizeof(b->pbxverstr));
    b->pbxversion = 0;
  }
  if (m[16] <= 5) b->dwAhedFor = m[16];
}

// A count the tables cannot take fails the start-up instead of being used.
int CheckCount(const char *what, DWORD value, DWORD max) {
  if (value <= max) return 0;
  REQ_ERRLOG(VTSP_ERR_PBX_PORT, value, "%s  %d  req_dtspGetEachSystemData() %s[%u] above %u!", what, (unsigned)value,
             (unsigned)max);
  return -1;
}

// Tables that stand (a rebuild) are indexed by TAPI's threads with the
// counts of their build, without a lock: another count fails the rebuild
// before anything is stored, and is said.
int CheckStanding(const char *what, DWORD value, DWORD table) {
  if (value == table) return 0;
  REQ_ERRLOG(VTSP_ERR_PBX_PORT, value, "%s  %d  req_dtspGetEachSystemData() %s[%u] %s the tables' %u!", what,
             (unsigned)value, value > table ? "above" : "below", (unsigned)table);
  return -1;
}

// Only a value that changes is written: the readers of the base table read
// it without a lock.
void Put(DWORD &field, DWORD value) {
  if (field != value) field = value;
}

} // namespace

int req_dtspGetSystemDataNumber(DWORD kind, DWORD *first, DWORD *second) {
  static const char kName[] = "req_dtspGetSystemDataNumber";
  if (G_tsp_bastblp == nullptr) return -1;
  if (req_dtspQuery('D', (BYTE)kind, nullptr, 'd', (int)kind, nullptr, VTSP_QRY_DROP, kName) != 0) return -1;
  if (req_dtspAnswerLen(AnswerLen(kind), kName) != 0) return -1;
  const BYTE *m = G_tsp_reqrcvbuff;
  DWORD v1 = 0, v2 = 0;
  switch (kind) {
  case 0:
    StoreKind0(m);
    v1 = com_GetLE16(m + 9);
    break;
  case 9:
  case 11:
    v1 = com_GetLE16(m + 9);
    v2 = com_GetLE16(m + 11);
    break;
  case 10:
    v1 = m[9];
    break;
  default:
    v1 = com_GetLE16(m + 9);
    break;
  }
  if (first != nullptr) *first = v1;
  if (second != nullptr) *second = v2;
  return 0;
}

int req_dtspGetEachSystemData() {
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return -1;
  const bool standing = G_tsp_exttblp != nullptr;
  DWORD v = 0, w = 0;

  if (req_dtspGetSystemDataNumber(0, &v, nullptr) != 0) return -1;
  // A rebuild into standing tables cannot take a count they do not hold
  // (kind 0 kept it out of the base table and said so).
  if (v != b->ext_portnum) return -1;
  const DWORD ext = v;
  if (b->TelType == 0) b->TelType = b->dwAhedFor == 2 ? 2 : 1;

  // The port counts are read, then checked, then stored: until all of them
  // are known to fit, the base table keeps those its tables were made with.
  static const char *const kNames[6] = {"", "trk_portnum", "voc_portnum", "cnf_portnum", "trkgrp_portnum",
                                        "vext_portnum"};
  DWORD *const fields[6] = {nullptr, &b->trk_portnum, &b->voc_portnum, &b->cnf_portnum, &b->trkgrp_portnum,
                            &b->vext_portnum};
  DWORD n[6] = {ext, 0, 0, 0, 0, 0};
  for (DWORD kind = 1; kind <= 5; kind++)
    if (req_dtspGetSystemDataNumber(kind, &n[kind], nullptr) != 0) return -1;
  const DWORD trk = n[1], voc = n[2], cnf = n[3], trkgrp = n[4], vext = n[5];
  if (CheckCount("ext_portnum", ext, VTSP_MAX_LINEPORTS) != 0 ||
      CheckCount("trk_portnum", trk, VTSP_MAX_LINEPORTS) != 0 ||
      CheckCount("vext_portnum", vext, VTSP_MAX_LINEPORTS) != 0 ||
      CheckCount("ext_portnum+vext_portnum", ext + vext, VTSP_MAX_EXTNUMBER) != 0 ||
      CheckCount("voc_portnum", voc, VTSP_PORTNUM_MAX) != 0 || CheckCount("cnf_portnum", cnf, VTSP_PORTNUM_MAX) != 0 ||
      CheckCount("trkgrp_portnum", trkgrp, VTSP_PORTNUM_MAX) != 0)
    return -1;
  for (DWORD kind = 1; standing && kind <= 5; kind++)
    if (CheckStanding(kNames[kind], n[kind], *fields[kind]) != 0) return -1;

  DWORD want = b->tsp_mode != VTSP_MODE_3RDPARTY ? 1 : ext + trk + vext;
  if (b->dwNumLines != want) {
    // TAPI's device count no longer matches the PBX: say so, or nobody can
    // tell why the start-up failed.
    REQ_ERRLOG(VTSP_ERR_STS_INFORMATION, b->dwNumLines,
               "%s  %d  req_dtspGetEachSystemData() dwNumLines[%u] ext[%u] trk[%u] vext[%u]!", (unsigned)b->dwNumLines,
               (unsigned)ext, (unsigned)trk, (unsigned)vext);
    return -1;
  }
  for (DWORD kind = 1; kind <= 5; kind++) Put(*fields[kind], n[kind]);

  if (req_dtspGetSystemDataNumber(6, &v, nullptr) != 0) return -1;
  Put(b->sysdata6, v);
  if (req_dtspGetSystemDataNumber(7, &v, nullptr) != 0) return -1;
  Put(b->sysdata7, v);
  if (req_dtspGetSystemDataNumber(8, &v, nullptr) != 0) return -1;
  Put(b->keepalive_time, v);
  if (req_dtspGetSystemDataNumber(9, &v, &w) != 0) return -1;
  Put(b->dtmf_mintime, v);
  Put(b->dtmf_maxtime, w);
  if (req_dtspGetSystemDataNumber(10, &v, nullptr) != 0) return -1;
  // The completion area was made for the build's count, and its entries
  // above a smaller one could be neither found nor freed: standing tables
  // keep it, and a larger one fails the rebuild.
  if (!standing) {
    b->MessageWaitingMAX = v;
  } else if (v > b->MessageWaitingMAX) {
    return CheckStanding("MessageWaitingMAX", v, b->MessageWaitingMAX);
  } else if (v != b->MessageWaitingMAX) {
    REQ_ERRLOG(VTSP_ERR_PBX_PORT, v, "%s  %d  req_dtspGetEachSystemData() MessageWaitingMAX[%u] below the tables' %u!",
               (unsigned)v, (unsigned)b->MessageWaitingMAX);
  }
  if (req_dtspGetSystemDataNumber(11, &v, &w) != 0) return -1;
  Put(b->sysdata11_1, v);
  Put(b->sysdata11_2, w);
  if (b->dwAhedFor == 4) {
    if (req_dtspGetSystemDataNumber(16, &v, nullptr) != 0) return -1;
    // The CAP-key area, when it was made, holds its full count of ports.
    if (G_tsp_capkeytblp != nullptr && CheckCount("capkey_portnum", v, VTSP_PORTNUM_MAX) != 0) return -1;
    Put(b->capkey_portnum, v);
  }
  return 0;
}
