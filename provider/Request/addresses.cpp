// Directory data of the ports: number and name ("A" "0") and the forwarding
// state with its destinations ("F" "0"). Third party: sweeps over all ports
// of a kind; first party: the own extension.
#include "vtsp_req.h"

#include <cstdio>

#include "vtsp_rowword.h"

namespace {

// Offset 11 is the length byte of the first text, and each text starts right after the one before
// it, so there is no fixed offset for the second.
#define ANS_TEXTS 11  // first length byte of an "a" or "f" answer
// One further on than ANS_TEXTS, because byte 11 of a forwarding answer is the on/off flag that
// req_k7qxtspSetTensoSettei reads by itself.
#define FWD_TEXTS 12

// Reads one length-prefixed text at *pos of an answer of len bytes (the last
// byte is the 0x03) into out (size bytes, cut and terminated).
bool ReadText(const BYTE *m, DWORD len, DWORD *pos, char *out, DWORD size) {
  // len must be at least 1, or len - 1 below wraps round. On failure neither *pos nor out is
  // changed.
  if (*pos >= len) return false;
  DWORD n = m[*pos];
  // The text must end before the closing 0x03. With *pos 11 and a length byte of 3 the text fills
  // bytes 12 to 14, so 15 must not exceed len - 1 and the answer needs at least 16 bytes.
  if (*pos + 1 + n > len - 1) return false;
  // A text too long for out is cut, yet *pos still moves on by the full n, so the next text is
  // found where it begins.
  DWORD keep = n < size - 1 ? n : size - 1;
  memcpy(out, m + *pos + 1, keep);
  out[keep] = '\0';
  *pos += 1 + n;
  return true;
}

// Always gives -1, so that a parser can log and fail in one return statement. The length logged is
// that of the last message received, not the caller's len.
int BadAnswer(const char *routine, const char *port) {
  REQ_ERRLOG(VTSP_ERR_PBX_LENGTH, G_tsp_reqrcvlen, "%s  %d  %s() port[%.4s] texts beyond the answer!", routine, port);
  return -1;
}

// Number and name of an "a" answer.
int ParseAddress(const BYTE *m, DWORD len, char *number, char *name, const char *routine, const char *port) {
  // Both texts are read into locals first, so an answer that breaks off in the second leaves the
  // stored number and name as they were.
  DWORD pos = ANS_TEXTS;
  char num[33], nam[33];
  if (!ReadText(m, len, &pos, num, sizeof(num)) || !ReadText(m, len, &pos, nam, sizeof(nam)))
    return BadAnswer(routine, port);
  // Copies all 33 bytes whatever the text's length, so number, and name if given, must have room
  // for 33.
  memcpy(number, num, sizeof(num));
  if (name != nullptr) memcpy(name, nam, sizeof(nam));
  return 0;
}

bool Mounted(DWORD mount, DWORD oos) { return mount == 1 && oos == 0; }

// One address sweep: the query, then the answers of the chosen ports in order.
template <typename Store>
int AddrSweep(const char *routine, const char *queryport, DWORD count, bool (*take)(DWORD), const char *(*portof)(DWORD),
              Store store) {
  // One query brings an answer for each port, awaited in row order. take must therefore choose
  // just the ports the PBX answers for, or the sweep waits for an answer that does not come.
  if (req_dtspQuerySend('A', '0', queryport, routine) != 0) return -1;
  bool first = true;
  for (DWORD i = 0; i < count; i++) {
    if (!take(i)) continue;
    const char *port = portof(i);
    // The first wait runs on the timer of the query itself; each later one needs its own start.
    if (!first && req_dtspTimerStart(routine) != 0) return -1;
    first = false;
    if (req_dtspQueryAwait('a', '0', port, VTSP_QRY_DROP, routine) != 0) return -1;
    // Must run before the next wait, since store reads the shared receive buffer. Rows stored
    // before a failure keep their new values.
    if (store(i, port) != 0) return -1;
  }
  // With no port chosen nothing was awaited, so the query's timer is still to be stopped here.
  return first ? req_dtspTimerStop(routine) : 0;
}

DWORD ExtCount() { return G_tsp_bastblp->ext_portnum; }

// One index runs over both tables, extensions first: with ext_portnum 100, index 100 is row 0 of
// the virtual extension table.
bool TakeExtOrVext(DWORD i) {
  if (i < ExtCount()) return Mounted(G_tsp_exttblp[i].mount_flag, G_tsp_exttblp[i].outofservice_flag);
  const VTSP_VEXTTBL &v = G_tsp_vexttblp[i - ExtCount()];
  return Mounted(v.mount_flag, v.outofservice_flag);
}
// Mounted, and a port the PBX has (none answers for a port it lacks).
bool MountedExtOrVext(DWORD i) {
  // Wider than TakeExtOrVext: a port that is out of service but not VTSP_PORT_ABSENT is still
  // taken.
  if (i < ExtCount())
    return G_tsp_exttblp[i].mount_flag == 1 && com_RowWordLoad(G_tsp_exttblp[i].outofservice_flag) != VTSP_PORT_ABSENT;
  const VTSP_VEXTTBL &v = G_tsp_vexttblp[i - ExtCount()];
  return v.mount_flag == 1 && com_RowWordLoad(v.outofservice_flag) != VTSP_PORT_ABSENT;
}
const char *PortExtOrVext(DWORD i) {
  return i < ExtCount() ? G_tsp_exttblp[i].port : G_tsp_vexttblp[i - ExtCount()].port;
}

} // namespace

int req_dtspGetPortAddr_Pbx(const char *port, BYTE *answer, DWORD *len) {
  static const char kName[] = "req_dtspGetPortAddr_Pbx";
  if (req_dtspQuery('A', '0', port, 'a', '0', port, VTSP_QRY_DROP, kName) != 0) return -1;
  // No buffer size is passed, so answer must hold the whole message. *len is set only on success.
  memcpy(answer, G_tsp_reqrcvbuff, G_tsp_reqrcvlen);
  *len = G_tsp_reqrcvlen;
  return 0;
}

int req_dtspSetPortAddr_Extension() {
  static const char kName[] = "req_dtspSetPortAddr_Extension";
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return -1;
  static BYTE answer[VTSP_RCVMSG_MAX];
  // Asks port by port instead of sweeping, and also asks extensions that are out of service.
  // Without an extension table it does nothing and returns 0.
  for (DWORD i = 0; G_tsp_exttblp != nullptr && i < b->ext_portnum; i++) {
    VTSP_EXTTBL &x = G_tsp_exttblp[i];
    if (x.mount_flag != 1) continue;
    DWORD len = 0;
    if (req_dtspGetPortAddr_Pbx(x.port, answer, &len) != 0) return -1;
    if (ParseAddress(answer, len, x.ext_number, x.ext_name, kName, x.port) != 0) return -1;
  }
  return 0;
}

// Relies on G_tsp_bastblp being set, which req_dtspSetPortAddrAll checks before it calls the
// sweeps.
int req_dtspSetPortAddrAll_Extension() {
  static const char kName[] = "req_dtspSetPortAddrAll_Extension";
  const VTSP_BASTBL *b = G_tsp_bastblp;
  return AddrSweep(kName, "E999", b->ext_portnum + b->vext_portnum, TakeExtOrVext, PortExtOrVext,
                   [](DWORD i, const char *port) {
                     if (i < ExtCount())
                       return ParseAddress(G_tsp_reqrcvbuff, G_tsp_reqrcvlen, G_tsp_exttblp[i].ext_number,
                                           G_tsp_exttblp[i].ext_name, kName, port);
                     VTSP_VEXTTBL &v = G_tsp_vexttblp[i - ExtCount()];
                     return ParseAddress(G_tsp_reqrcvbuff, G_tsp_reqrcvlen, v.vext_number, v.vext_name, kName, port);
                   });
}

int req_dtspSetPortAddrAll_Trunk() {
  static const char kName[] = "req_dtspSetPortAddrAll_Trunk";
  return AddrSweep(
      kName, "T000", G_tsp_bastblp->trk_portnum,
      [](DWORD i) { return Mounted(G_tsp_trktblp[i].mount_flag, G_tsp_trktblp[i].outofservice_flag); },
      [](DWORD i) -> const char * { return G_tsp_trktblp[i].port; },
      [](DWORD i, const char *port) {
        return ParseAddress(G_tsp_reqrcvbuff, G_tsp_reqrcvlen, G_tsp_trktblp[i].trk_number, G_tsp_trktblp[i].trk_name,
                            kName, port);
      });
}

int req_dtspSetPortAddrAll_TrunkGroup() {
  static const char kName[] = "req_dtspSetPortAddrAll_TrunkGroup";
  return AddrSweep(
      kName, "G000", G_tsp_bastblp->trkgrp_portnum, [](DWORD i) { return G_tsp_trkgtblp[i].mount_flag == 1; },
      [](DWORD i) -> const char * { return G_tsp_trkgtblp[i].port; },
      [](DWORD i, const char *port) {
        // Only the number is kept for a trunk group, but the answer must still carry a well-formed
        // second text.
        return ParseAddress(G_tsp_reqrcvbuff, G_tsp_reqrcvlen, G_tsp_trkgtblp[i].trkg_number, nullptr, kName, port);
      });
}

// The sweeps run one after another, and the first failure skips the rest while keeping what is
// already stored.
int req_dtspSetPortAddrAll() {
  if (G_tsp_bastblp == nullptr) return -1;
  if (req_dtspSetPortAddrAll_Extension() != 0) return -1;
  if (req_dtspSetPortAddrAll_Trunk() != 0) return -1;
  return req_dtspSetPortAddrAll_TrunkGroup();
}

int req_dtspGetTransfer_Pbx(const char *port, BYTE *answer, DWORD *len) {
  static const char kName[] = "req_dtspGetTransfer_Pbx";
  if (req_dtspQuery('F', '0', port, 'f', '0', port, VTSP_QRY_STOCK, kName) != 0) return -1;
  memcpy(answer, G_tsp_reqrcvbuff, G_tsp_reqrcvlen);
  *len = G_tsp_reqrcvlen;
  return 0;
}

// kind is 1 for an extension, 2 for a trunk, 3 for a virtual extension, and index is the row in
// that kind's own table. A row that does not exist gives 0 with nothing stored.
int req_k7qxtspSetTensoSettei(DWORD kind, DWORD index, const BYTE *m, DWORD len) {
  static const BYTE kExt[8] = {6, 7, 8, 10, 11, 12, 13, 15};
  // Differs from kExt only at position 4, where the fifth text is stored as kind 8 instead of 11.
  static const BYTE kOther[8] = {6, 7, 8, 10, 8, 12, 13, 15};
  const VTSP_BASTBL *b = G_tsp_bastblp;
  DWORD *flag = nullptr;
  VTSP_FWDENTRY *fwd = nullptr;
  const char *port = "";
  if (kind == 1 && G_tsp_exttblp != nullptr && index < b->ext_portnum) {
    flag = &G_tsp_exttblp[index].fwd_flag;
    fwd = G_tsp_exttblp[index].fwd;
    port = G_tsp_exttblp[index].port;
  } else if (kind == 2 && G_tsp_trktblp != nullptr && index < b->trk_portnum) {
    flag = &G_tsp_trktblp[index].fwd_flag;
    fwd = G_tsp_trktblp[index].fwd;
    port = G_tsp_trktblp[index].port;
  } else if (kind == 3 && G_tsp_vexttblp != nullptr && index < b->vext_portnum) {
    flag = &G_tsp_vexttblp[index].fwd_flag;
    fwd = G_tsp_vexttblp[index].fwd;
    port = G_tsp_vexttblp[index].port;
  } else {
    return 0;
  }
  // sizeof takes only the type, so fwd is not read here. The sizes match dest, which lets the copy
  // below move whole buffers.
  char text[8][sizeof(fwd[0].dest)];
  DWORD lens[8];
  DWORD pos = FWD_TEXTS;
  if (len <= FWD_TEXTS) return BadAnswer("req_k7qxtspSetTensoSettei", port);
  for (int k = 0; k < 8; k++) {
    // The length is noted before ReadText moves pos on; it later decides whether the entry is
    // written. All eight texts are read before the row is touched, so a broken answer changes
    // nothing.
    lens[k] = pos < len ? m[pos] : 0;
    if (!ReadText(m, len, &pos, text[k], sizeof(text[k]))) return BadAnswer("req_k7qxtspSetTensoSettei", port);
  }
  *flag = m[11] != 0 ? 1 : 0;
  const BYTE *kinds = kind == 1 ? kExt : kOther;
  for (int k = 0; k < 8; k++) {
    if (lens[k] == 0) continue;
    fwd[k].used = 1;
    fwd[k].fwd_kind = kinds[k];
    memcpy(fwd[k].dest, text[k], sizeof(fwd[k].dest));
  }
  return 0;
}

int req_dtspSetTransferAll() {
  static const char kName[] = "req_dtspSetTransferAll";
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return -1;
  // Same course as AddrSweep, with the wider choice of ports made by MountedExtOrVext.
  if (req_dtspQuerySend('F', '0', "E999", kName) != 0) return -1;
  bool first = true;
  for (DWORD i = 0; i < b->ext_portnum + b->vext_portnum; i++) {
    if (!MountedExtOrVext(i)) continue;
    if (!first && req_dtspTimerStart(kName) != 0) return -1;
    first = false;
    if (req_dtspQueryAwait('f', '0', PortExtOrVext(i), VTSP_QRY_STOCK, kName) != 0) return -1;
    // Splits the common index again: with ext_portnum 100, i = 103 becomes kind 3, index 3.
    DWORD kind = i < b->ext_portnum ? 1 : 3;
    DWORD index = i < b->ext_portnum ? i : i - b->ext_portnum;
    if (req_k7qxtspSetTensoSettei(kind, index, G_tsp_reqrcvbuff, G_tsp_reqrcvlen) != 0) return -1;
  }
  return first ? req_dtspTimerStop(kName) : 0;
}

int req_dtspSetTransfer() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  // The own extension's index must lie within the table before its port text is used for the
  // query.
  if (b == nullptr || G_tsp_exttblp == nullptr || G_tsp_1stMyExtIndex >= b->ext_portnum) return -1;
  static BYTE answer[VTSP_TRANSFER_BUFF];
  DWORD len = 0;
  if (req_dtspGetTransfer_Pbx(G_tsp_exttblp[G_tsp_1stMyExtIndex].port, answer, &len) != 0) return -1;
  return req_k7qxtspSetTensoSettei(1, G_tsp_1stMyExtIndex, answer, len);
}
