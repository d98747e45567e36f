// What each extension's key telephone looks like (terminal information) and
// which trunks belong to which trunk group.
#include <cstdio>
#include <cstring>

#include <tapi/phone_consts.h>

#include "vtsp_bastbl.h"
#include "vtsp_reqtbl_query.h"

namespace {

// The row linked from the extension wins over the one at the same index. The caller must have
// tested G_tsp_exttblp and kept i below ext_portnum.
VTSP_PHNTBL *PhoneOf(DWORD i) {
  VTSP_EXTTBL &x = G_tsp_exttblp[i];
  if (x.phntblp != nullptr) return x.phntblp;
  return G_tsp_phntblp != nullptr ? &G_tsp_phntblp[i] : nullptr;
}

// Reads up to m[24], so the caller checks the length first.
void StoreTerminal(VTSP_PHNTBL &ph, const BYTE *m) {
  ph.linekey_num = m[11];
  ph.dsskey_num = m[12];
  ph.tone_mode[0] = (char)m[13];
  ph.tone_mode[1] = (char)m[14];
  ph.tone_mode[2] = '\0';
  ph.internal_value[0] = m[15];
  ph.internal_value[1] = m[16];
  ph.external_value[0] = m[17];
  ph.external_value[1] = m[18];
  ph.dwHandsetHookSwitchMode = PHONEHOOKSWITCHMODE_ONHOOK;
  ph.dwSpeakerHookSwitchMode = PHONEHOOKSWITCHMODE_ONHOOK;
  ph.dwHeadsetHookSwitchMode = PHONEHOOKSWITCHMODE_ONHOOK;
  // The bits of m[19] choose which devices take the mode in m[20]; the others keep the on-hook
  // value set above. With m[19] = 5, handset and headset take it and the speaker stays on-hook.
  if (m[19] & 0x1) ph.dwHandsetHookSwitchMode = m[20];
  if (m[19] & 0x2) ph.dwSpeakerHookSwitchMode = m[20];
  if (m[19] & 0x4) ph.dwHeadsetHookSwitchMode = m[20];
  ph.dwHandsetVolume = m[21];
  ph.dwHeadsetVolume = m[22];
  ph.dwSpeakerVolume = m[23];
  ph.labelless_type = m[24];
}

} // namespace

// A single query for "E000" is followed by one awaited answer per extension in service, in table
// order. Answers for other ports are dropped while waiting, so one that arrives ahead of its turn
// is lost.
int req_k7qxtspSetTerminalInfoAll() {
  static const char *routine = "req_k7qxtspSetTerminalInfoAll";
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return -1;
  if (req_tblSend('T', '0', "E000", routine) != 0) return -1;
  BYTE m[VTSP_RCVMSG_MAX];
  for (DWORD i = 0; G_tsp_exttblp != nullptr && i < b->ext_portnum; i++) {
    const VTSP_EXTTBL &x = G_tsp_exttblp[i];
    if (x.mount_flag != 1 || x.outofservice_flag != 0) continue;
    char port[16];
    snprintf(port, sizeof(port), "E%03u", (unsigned)(i + 1));
    // Started once per extension, so dropped messages do not lengthen the wait. On expiry
    // req_tblRecv() returns 1, which fails the whole step.
    if (req_tblTimerStart(routine) != 0) return -1;
    DWORD len = 0;
    for (;;) {
      if (req_tblRecv(m, &len, VTSP_TBL_DROP, routine) != 0) return -1;
      // The sub-code comes back as the character "0" (a PBX that echoes the
      // query's binary 0 is taken too).
      if ((req_tblIsAnswer(m, len, 't', '0') || req_tblIsAnswer(m, len, 't', 0)) && req_tblPortIs(m, len, port))
        break;
    }
    if (req_tblTimerStop(routine) != 0) return -1;
    if (len < 26) return req_tblBadAnswer(routine, len, "short terminal answer");
    VTSP_PHNTBL *ph = PhoneOf(i);
    if (ph != nullptr) StoreTerminal(*ph, m);
  }
  return 0;
}

// One query covers all groups; each mounted group then sends one trunk per answer until a "none"
// or a last mark.
int req_k7qxTrgAll() {
  static const char *routine = "req_k7qxTrgAll";
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return -1;
  if (req_tblSend('D', 14, "G000", routine) != 0) return -1;
  BYTE m[VTSP_RCVMSG_MAX];
  for (DWORD g = 0; G_tsp_trkgtblp != nullptr && g < b->trkgrp_portnum; g++) {
    if (G_tsp_trkgtblp[g].mount_flag != 1) continue;
    char gport[16];
    snprintf(gport, sizeof(gport), "G%03u", (unsigned)(g + 1));
    // A group holds at most every trunk once, and one "none" answer.
    for (DWORD answers = 0;; answers++) {
      // Keeps a group that never ends from looping forever: with 2 trunks, the fifth pass fails
      // before it waits.
      if (answers > b->trk_portnum + 1) return req_tblBadAnswer(routine, g + 1, "trunk group answer without end");
      if (req_tblTimerStart(routine) != 0) return -1;
      DWORD len = 0;
      for (;;) {
        if (req_tblRecv(m, &len, VTSP_TBL_DROP, routine) != 0) return -1;
        if (req_tblIsAnswer(m, len, 'd', 14)) break;
      }
      // Unlike the terminal answers, one for another group is an error, so groups must answer in
      // table order.
      if (!req_tblPortIs(m, len, gport)) return req_tblBadAnswer(routine, g + 1, "answer of another trunk group");
      if (req_tblTimerStop(routine) != 0) return -1;
      if (len < 14) return req_tblBadAnswer(routine, len, "short trunk group answer");
      WORD trunk = com_GetLE16(m + 11);
      if (trunk == VTSP_PORTHEX_NONE) break;
      // A trunk outside the table is ignored.
      DWORD n = trunk & 0x0FFF;
      // The top four bits hold the port kind and the low twelve the number from 1, so trunk 3
      // fills row 2. The five bytes copied include the terminating zero.
      if ((trunk >> 12) == VTSP_PORTKIND_T && n >= 1 && n <= b->trk_portnum && G_tsp_trktblp != nullptr)
        memcpy(G_tsp_trktblp[n - 1].group_port, gport, 5);
      // A 1 here marks the group's last trunk, already stored above, so no "none" answer is
      // awaited.
      if (m[13] == 1) {
        if (req_tblTimerStop(routine) != 0) return -1;
        break;
      }
    }
  }
  return 0;
}
