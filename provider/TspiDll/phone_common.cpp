// What every phone export shares: the entry checks, the phone's lock, the
// button bound, the binary phone request and its bookkeeping in the phone
// entry, and the two volume-level tables.
#include <cstring>

#include "vtsp_calltbl.h"
#include "vtsp_lock.h"
#include "vtsp_phn.h"
#include "vtsp_phone.h"
#include "vtsp_port.h"
#include "vtsp_provider.h"

// Defined with the line rows; the phone requests use the same sender.
int dll_SendRecord(const void *rec);

LONG dll_PhoneChecks(const VTSP_PHCHECK *c) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (c->firstparty_first && b != nullptr && b->tsp_mode != VTSP_MODE_3RDPARTY) return PHONEERR_OPERATIONUNAVAIL;
  if (dll_Init() != 0) return PHONEERR_OPERATIONFAILED;
  b = G_tsp_bastblp;
  DWORD st = b->system_state;
  if (st != VTSP_SYS_RUNNING && !(c->reinit_ok && st == VTSP_REINIT)) return PHONEERR_OPERATIONFAILED;
  if (c->recovery && b->PnPthread_state == VTSP_SERVICE) return PHONEERR_OPERATIONFAILED;
  if (c->firstparty && b->tsp_mode != VTSP_MODE_3RDPARTY) return PHONEERR_OPERATIONUNAVAIL;
  return 0;
}

LONG dll_PhoneLock(const char *name, const char *port) {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_PHONE, port, INFINITE, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", port);
    (void)name;
    return PHONEERR_OPERATIONFAILED;
  }
  return 0;
}

void dll_PhoneUnlock(const char *name, const char *port, LONG *result) {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  (void)name;
  if (com_ShiteiSemUnLock(VTSP_LOCK_PHONE, port, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) PORT[%s]", port);
    if (result != nullptr) *result = PHONEERR_OPERATIONFAILED;
  }
}

LONG dll_PhoneGiveBack(const char *name, const char *port, LONG result) {
  LONG unlocked = 0;
  dll_PhoneUnlock(name, port, &unlocked);
  return unlocked == 0 ? result : unlocked;
}

LONG dll_PhoneTake(const char *name, HDRVPHONE hdPhone, DWORD *index, char *port) {
  char flag = 0;
  LONG rc = dll_ChkhdPhone(hdPhone, &flag, index, port);
  if (rc != 0) return rc;
  rc = dll_PhoneLock(name, port);
  if (rc != 0) return rc;
  // The phone may have been closed between the check and the lock.
  if (G_tsp_phntblp[*index].phoneState != VTSP_PHONE_OPENED) {
    dll_PhoneUnlock(name, port, nullptr);
    return PHONEERR_INVALPHONESTATE;
  }
  return 0;
}

DWORD dll_PhoneButtons(const VTSP_PHNTBL *ph) {
  if (ph == nullptr || ph->btnlamptblp == nullptr) return 0;
  return ph->btnlamp_num < VTSP_BTNLAMP_NUM ? ph->btnlamp_num : VTSP_BTNLAMP_NUM;
}

void dll_PhoneBegin(VTSP_PHBUILD *b, BYTE func, const char *port, DWORD id) {
  memset(&b->rec, 0, sizeof(b->rec));
  b->rec.reqkind = VTSP_REQKIND_REQUEST;
  b->rec.reqclass = 0;
  BYTE *f = b->rec.frame;
  f[0] = VTSP_STX;
  f[VTSP_PBX_KIND] = 'R';
  f[VTSP_PBX_FUNC] = func;
  WORD hex = 0;
  com_k7qxPortNoConvertToHex(port, &hex);
  com_PutLE16(f + VTSP_PBX_PORT, hex);
  com_PutLE32(f + VTSP_PBX_REQID, id);
  b->pos = VTSP_PBX_PARAM;
}

void dll_PhoneByte(VTSP_PHBUILD *b, BYTE v) {
  if (b->pos < VTSP_FRAME_SIZE - 1) b->rec.frame[b->pos++] = v;
}

void dll_PhoneBytes(VTSP_PHBUILD *b, const void *data, DWORD len) {
  const BYTE *p = (const BYTE *)data;
  for (DWORD i = 0; i < len; i++) dll_PhoneByte(b, p[i]);
}

void dll_PhoneEnd(VTSP_PHBUILD *b, int lenfield) {
  b->rec.frame[b->pos++] = VTSP_ETX;
  b->rec.framelen = (LONG)b->pos;
  com_PutLE16(b->rec.frame + VTSP_PBX_LEN, (WORD)(lenfield >= 0 ? (DWORD)lenfield : b->pos - 4));
}

LONG dll_PhoneSend(const char *name, VTSP_PHNTBL *ph, const char *port, VTSP_PHBUILD *b, DWORD kind, bool filter) {
  LONG result = 0;
  if (dll_SockBuffChk(&result) != 0) {
    // The queue check speaks in line terms; a phone export answers in its own.
    return result == LINEERR_RESOURCEUNAVAIL ? PHONEERR_RESOURCEUNAVAIL : PHONEERR_OPERATIONFAILED;
  }
  DWORD id = com_GetLE32(b->rec.frame + VTSP_PBX_REQID);
  ph->pending_count++;
  // A request a recovery failed while its record was still out keeps the
  // entry, marked done, until its answer or failure comes back and is
  // dropped; the new request is then ended by its own answer.
  const bool track = (ph->pending_kind & VTSP_PBRQ_DONE) == 0;
  if (track) {
    ph->pending_request = id;
    ph->pending_kind = kind;
  }
  // TAPI numbers its requests before it calls us, so threads may bring them
  // out of order: the close's mark is the highest one sent, not the latest.
  if (!filter && id > ph->last_request) ph->last_request = id;
  // One numbered before the last close but made on the phone opened since
  // is this open's all the same: TAPI holds it.
  DWORD *late = nullptr;
  if (!filter && id <= ph->closed_through) late = com_PhoneLateRequest(ph, id);
  int err = dll_SendRecord(&b->rec);
  if (err == 0) return 0;
  if (late != nullptr) *late = 0;
  if (ph->pending_count > 0) ph->pending_count--;
  if (track) {
    ph->pending_request = 0;
    ph->pending_kind = VTSP_PHRQ_NONE;
  }
  if (filter)
    DLL_ERRLOG(VTSP_ERR_SOCK_SEND, (DWORD)err, "%s(%d) PORT[%s] REQID[0x%lx] ", port, (unsigned long)id);
  else
    DLL_ERRLOG(VTSP_ERR_SOCK_SEND, (DWORD)err, "%s(%d) PORT[%s] REQID[0x%x] ", port, (unsigned)id);
  (void)name;
  return PHONEERR_OPERATIONFAILED;
}

LONG dll_PhoneSendFilter(const char *name, VTSP_PHNTBL *ph, const char *port, HDRVPHONE hdPhone) {
  VTSP_PHBUILD b;
  dll_PhoneBegin(&b, VTSP_PHFN_FILTER, port, (DWORD)(ULONG_PTR)hdPhone);
  WORD hex = 0;
  com_k7qxPortNoConvertToHex(port, &hex);
  BYTE w[4];
  com_PutLE16(w, hex);
  dll_PhoneBytes(&b, w, 2);
  com_PutLE32(w, ph->dwPhoneStates);
  dll_PhoneBytes(&b, w, 4);
  com_PutLE32(w, ph->dwButtonModes);
  dll_PhoneBytes(&b, w, 4);
  com_PutLE32(w, ph->dwButtonStates);
  dll_PhoneBytes(&b, w, 4);
  dll_PhoneEnd(&b);
  return dll_PhoneSend(name, ph, port, &b, VTSP_PHRQ_FILTER, true);
}

DWORD dll_PhoneVolumeA(DWORD level) {
  if (level > VTSP_PHONE_LEVELMAX) level = VTSP_PHONE_LEVELMAX;
  return level * 0x1111;
}

DWORD dll_PhoneVolumeB(DWORD level) {
  if (level > VTSP_PHONE_LEVELMAX) level = VTSP_PHONE_LEVELMAX;
  return level <= 7 ? 0x8888 + level * 0x1111 : 0x7777 - (level - 8) * 0x1111;
}
