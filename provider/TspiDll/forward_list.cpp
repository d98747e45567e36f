// Forwarding as TAPI sees it: the PBX reports a line's forwarding as up to
// eight slots of one PBX kind each plus a do-not-disturb flag; TAPI wants
// forward modes, some of which are two PBX kinds with the same destination.
#include <cstring>

#include "vtsp_line.h"

namespace {

// PBX forwarding kinds in the slot order the table build stores them.
enum : BYTE { K6 = 6, K7 = 7, K8 = 8, K10 = 10, K11 = 11, K12 = 12, K13 = 13, K15 = 15 };

struct Slots {
  bool used[VTSP_FWDENTRY_NUM];
  BYTE kind[VTSP_FWDENTRY_NUM];
  char dest[VTSP_FWDENTRY_NUM][sizeof(VTSP_FWDENTRY::dest) + 1];
  bool taken[VTSP_FWDENTRY_NUM];  // absorbed by a partner, or already an entry
};

bool Known(BYTE k) {
  return k == K6 || k == K7 || k == K8 || k == K10 || k == K11 || k == K12 || k == K13 || k == K15;
}

// The fixed partner slot holds the partner kind with the same destination.
bool Partner(const Slots &s, DWORD self, DWORD slot, BYTE kind) {
  return s.used[slot] && !s.taken[slot] && s.kind[slot] == kind && strcmp(s.dest[self], s.dest[slot]) == 0;
}

// The mode of the entry slot i gives, absorbing its partners; 0 = no entry.
DWORD ModeOf(Slots &s, DWORD i, bool trunk) {
  switch (s.kind[i]) {
    case K6:
      if (Partner(s, i, 4, K11)) return s.taken[4] = true, LINEFORWARDMODE_UNCOND;
      return LINEFORWARDMODE_UNCONDINTERNAL;
    case K7:
      if (trunk && Partner(s, i, 5, K12) && Partner(s, i, 2, K8) && Partner(s, i, 6, K13)) {
        s.taken[5] = s.taken[2] = s.taken[6] = true;
        return LINEFORWARDMODE_BUSYNA;
      }
      if (Partner(s, i, 5, K12)) return s.taken[5] = true, LINEFORWARDMODE_BUSY;
      if (Partner(s, i, 2, K8)) return s.taken[2] = true, LINEFORWARDMODE_BUSYNAINTERNAL;
      return LINEFORWARDMODE_BUSYINTERNAL;
    case K8:
      if (Partner(s, i, 6, K13)) return s.taken[6] = true, LINEFORWARDMODE_NOANSW;
      return LINEFORWARDMODE_NOANSWINTERNAL;
    case K10:
      if (Partner(s, i, 7, K15))
        return s.taken[7] = true, trunk ? LINEFORWARDMODE_UNCOND : LINEFORWARDMODE_BUSYNA;
      return trunk ? LINEFORWARDMODE_UNCONDINTERNAL : LINEFORWARDMODE_BUSYNAINTERNAL;
    case K11:
      return LINEFORWARDMODE_UNCONDEXTERNAL;
    case K12:
      if (Partner(s, i, 6, K13)) return s.taken[6] = true, LINEFORWARDMODE_BUSYNAEXTERNAL;
      return LINEFORWARDMODE_BUSYEXTERNAL;
    case K13:
      return LINEFORWARDMODE_NOANSWEXTERNAL;
    case K15:
      if (Partner(s, i, 3, K10))
        return s.taken[3] = true, trunk ? LINEFORWARDMODE_UNCOND : LINEFORWARDMODE_BUSYNA;
      return trunk ? LINEFORWARDMODE_UNCONDEXTERNAL : LINEFORWARDMODE_BUSYNAEXTERNAL;
    default:
      return 0;
  }
}

} // namespace

int dll_ConvertForwardList(DWORD kind, DWORD index, LPLINEFORWARDLIST list) {
  if (list == nullptr) return -1;
  char flag = kind == 1 ? 'E' : kind == 2 ? 'T' : 'V';
  VTSP_LINEREF line;
  BYTE *base = (BYTE *)list;
  list->dwNumEntries = 0;
  list->dwTotalSize = 8;
  if (dll_LineRef(flag, index, &line) != 0) return 0;
  // The slots are read into a copy: the do-not-disturb override below is
  // what TAPI sees, not a change of what the PBX reported.
  Slots s = {};
  for (DWORD i = 0; i < VTSP_FWDENTRY_NUM; i++) {
    s.used[i] = line.fwd[i].used == 1;
    s.kind[i] = line.fwd[i].fwd_kind;
    memcpy(s.dest[i], line.fwd[i].dest, sizeof(line.fwd[i].dest));
  }
  DWORD modes[VTSP_FWDENTRY_NUM + 1];
  int slotof[VTSP_FWDENTRY_NUM + 1];
  DWORD n = 0;
  if (*line.fwd_flag == 1) {
    // Do not disturb overrides unconditional forwarding.
    s.used[0] = s.used[4] = false;
    modes[n] = LINEFORWARDMODE_UNCOND;
    slotof[n++] = -1;
  }
  bool trunk = kind == 2;
  for (DWORD i = 0; i < VTSP_FWDENTRY_NUM; i++) {
    if (!s.used[i] || s.taken[i] || !Known(s.kind[i])) continue;
    s.taken[i] = true;
    DWORD m = ModeOf(s, i, trunk);
    if (m == 0) continue;
    modes[n] = m;
    slotof[n++] = (int)i;
  }
  list->dwNumEntries = n;
  DWORD pos = 24 * n + 32;
  for (DWORD k = 0; k < n; k++) {
    LINEFORWARD *f = (LINEFORWARD *)(base + 8 + 24 * k);
    memset(f, 0, sizeof(*f));
    f->dwForwardMode = modes[k];
    DWORD len = slotof[k] < 0 ? 0 : (DWORD)strlen(s.dest[slotof[k]]);
    f->dwDestAddressSize = len;
    f->dwDestAddressOffset = pos;
    if (len > 0) memcpy(base + pos, s.dest[slotof[k]], len);
    pos += len;
  }
  list->dwTotalSize = pos;
  return 0;
}

void dll_PutForwardList(const LINEFORWARDLIST *list, LPLINEADDRESSSTATUS status) {
  DWORD n = list->dwNumEntries;
  const BYTE *src = (const BYTE *)list;
  DWORD need = 64 + 90 * n;
  status->dwForwardNumEntries = n;
  status->dwNeededSize = need;
  if (status->dwTotalSize < need) {
    status->dwForwardNumEntries = 0;
    return;
  }
  BYTE *out = (BYTE *)status;
  status->dwForwardSize = 90 * n;
  status->dwForwardOffset = 64;
  for (DWORD i = 0; i < n; i++) {
    const LINEFORWARD *f = (const LINEFORWARD *)(src + 8 + 24 * i);
    LINEFORWARD *t = (LINEFORWARD *)(out + 64 + 24 * i);
    memset(t, 0, sizeof(*t));
    t->dwForwardMode = f->dwForwardMode;
    t->dwDestAddressSize = VTSP_UNITEXT_SIZE;
    t->dwDestAddressOffset = 64 + 24 * n + VTSP_UNITEXT_SIZE * i;
    // A 66-byte field holds 32 characters and the terminator; a longer
    // destination is cut rather than left out.
    char dest[33] = {};
    DWORD len = f->dwDestAddressSize < 32 ? f->dwDestAddressSize : 32;
    memcpy(dest, src + f->dwDestAddressOffset, len);
    dll_PutUni((BYTE *)out + t->dwDestAddressOffset, dest, VTSP_UNITEXT_SIZE);
  }
  status->dwUsedSize = need;
}

int dll_SetForwardList(const VTSP_EXTTBL *ext, DWORD dwAddressID, LPLINEADDRESSSTATUS status) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (ext == nullptr || status == nullptr || b == nullptr) return -1;
  if (dwAddressID == 0) return 0;
  if (dwAddressID <= VTSP_ADDR_KEYLAST) {
    if (ext->keytblp == nullptr) return -1;
    const VTSP_KEYTBL *key = &ext->keytblp[dwAddressID - 1];
    char mode = (char)key->port_discri;
    DWORD kind = 0, rows = 0;
    if (mode == 'E') kind = 1, rows = b->ext_portnum;
    else if (mode == 'T') kind = 2, rows = b->trk_portnum;
    else if (mode == 'V') kind = 3, rows = b->vext_portnum;
    if (kind != 0) {
      for (DWORD i = 0; i < rows; i++) {
        VTSP_LINEREF r;
        if (dll_LineRef(mode, i, &r) != 0) break;
        if (r.port[0] == '\0' || strncmp(r.port, key->brg_port, 4) != 0) continue;
        alignas(LINEFORWARDLIST) BYTE scratch[VTSP_FWDLIST_SCRATCH] = {};
        dll_ConvertForwardList(kind, i, (LPLINEFORWARDLIST)scratch);
        dll_PutForwardList((LPLINEFORWARDLIST)scratch, status);
        return 0;
      }
      return 0;
    }
    if (mode != 'G') return 0;
  }
  // No forwarding for trunk-group keys and the buttons from 163 on.
  status->dwNeededSize = 64;
  if (status->dwTotalSize < 64) status->dwForwardNumEntries = 0;
  return 0;
}
