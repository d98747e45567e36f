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
  if (G_tsp_exttblp == nullptr || count == b->ext_portnum) {
    b->ext_portnum = count;
  } else {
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
  DWORD v = 0, w = 0;

  if (req_dtspGetSystemDataNumber(0, &v, nullptr) != 0) return -1;
  // A rebuild into standing tables cannot take a count they do not hold
  // (kind 0 kept it out of the base table and said so).
  if (v != b->ext_portnum) return -1;
  if (b->TelType == 0) b->TelType = b->dwAhedFor == 2 ? 2 : 1;

  DWORD *counts[5] = {&b->trk_portnum, &b->voc_portnum, &b->cnf_portnum, &b->trkgrp_portnum, &b->vext_portnum};
  for (DWORD kind = 1; kind <= 5; kind++) {
    if (req_dtspGetSystemDataNumber(kind, &v, nullptr) != 0) return -1;
    *counts[kind - 1] = v;
  }
  if (CheckCount("ext_portnum", b->ext_portnum, VTSP_MAX_LINEPORTS) != 0 ||
      CheckCount("trk_portnum", b->trk_portnum, VTSP_MAX_LINEPORTS) != 0 ||
      CheckCount("vext_portnum", b->vext_portnum, VTSP_MAX_LINEPORTS) != 0 ||
      CheckCount("ext_portnum+vext_portnum", b->ext_portnum + b->vext_portnum, VTSP_MAX_EXTNUMBER) != 0 ||
      CheckCount("voc_portnum", b->voc_portnum, VTSP_PORTNUM_MAX) != 0 ||
      CheckCount("cnf_portnum", b->cnf_portnum, VTSP_PORTNUM_MAX) != 0 ||
      CheckCount("trkgrp_portnum", b->trkgrp_portnum, VTSP_PORTNUM_MAX) != 0)
    return -1;

  DWORD want = b->tsp_mode != VTSP_MODE_3RDPARTY ? 1 : b->ext_portnum + b->trk_portnum + b->vext_portnum;
  if (b->dwNumLines != want) {
    // TAPI's device count no longer matches the PBX: say so, or nobody can
    // tell why the start-up failed.
    REQ_ERRLOG(VTSP_ERR_STS_INFORMATION, b->dwNumLines,
               "%s  %d  req_dtspGetEachSystemData() dwNumLines[%u] ext[%u] trk[%u] vext[%u]!", (unsigned)b->dwNumLines,
               (unsigned)b->ext_portnum, (unsigned)b->trk_portnum, (unsigned)b->vext_portnum);
    return -1;
  }

  if (req_dtspGetSystemDataNumber(6, &v, nullptr) != 0) return -1;
  b->sysdata6 = v;
  if (req_dtspGetSystemDataNumber(7, &v, nullptr) != 0) return -1;
  b->sysdata7 = v;
  if (req_dtspGetSystemDataNumber(8, &v, nullptr) != 0) return -1;
  b->keepalive_time = v;
  if (req_dtspGetSystemDataNumber(9, &v, &w) != 0) return -1;
  b->dtmf_mintime = v;
  b->dtmf_maxtime = w;
  if (req_dtspGetSystemDataNumber(10, &v, nullptr) != 0) return -1;
  b->MessageWaitingMAX = v;
  if (req_dtspGetSystemDataNumber(11, &v, &w) != 0) return -1;
  b->sysdata11_1 = v;
  b->sysdata11_2 = w;
  if (b->dwAhedFor == 4) {
    if (req_dtspGetSystemDataNumber(16, &v, nullptr) != 0) return -1;
    b->capkey_portnum = v;
  }
  return 0;
}
