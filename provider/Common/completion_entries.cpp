// The completion entries of complete-call requests, freed with a request
// that fails: while the entry keeps the request's ID, the PBX's end of a
// completion to the same party would complete the request again, and the
// extension's reservation would refuse every later camp-on.
#include <atomic>
#include <cstddef>
#include <cstring>

#include "vtsp_lock.h"
#include "vtsp_tables.h"

static_assert(std::atomic_ref<DWORD>::is_always_lock_free && std::atomic_ref<char>::is_always_lock_free);
static_assert(offsetof(VTSP_CMPTBL, dwCompletionID) % alignof(DWORD) == 0 &&
              offsetof(VTSP_CMPTBL, stbl_index) % alignof(DWORD) == 0);

namespace {

// A complete request's kind on its call.
constexpr DWORD kCompleteCall = 5;

void StoreWord(DWORD &w, DWORD v) { std::atomic_ref<DWORD>(w).store(v); }
DWORD LoadWord(const DWORD &w) { return std::atomic_ref<DWORD>(const_cast<DWORD &>(w)).load(); }

} // namespace

void com_CompletionFill(VTSP_CMPTBL *c, DWORD cid, DWORD reqid, DWORD extrow, char mode, const char *party) {
  c->dwRequestID = reqid;
  c->mode = mode;
  for (size_t i = 0; i < sizeof(c->cmp_dest); i++)
    std::atomic_ref<char>(c->cmp_dest[i]).store(i < 4 && party != nullptr ? party[i] : '\0');
  StoreWord(c->stbl_index, extrow);
  StoreWord(c->dwCompletionID, cid);
}

void com_CompletionFree(VTSP_CMPTBL *c) {
  StoreWord(c->dwCompletionID, 0);
  StoreWord(c->stbl_index, 0);
  c->dwRequestID = 0;
  c->mode = 0;
  for (char &d : c->cmp_dest) std::atomic_ref<char>(d).store('\0');
}

DWORD com_CompletionToParty(DWORD extrow, const char *party) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr || G_tsp_cmptblp == nullptr) return 0;
  for (DWORD n = 0; n < b->ext_portnum + b->MessageWaitingMAX; n++) {
    VTSP_CMPTBL &r = G_tsp_cmptblp[n];
    const DWORD cid = LoadWord(r.dwCompletionID);
    if (cid == 0 || LoadWord(r.stbl_index) != extrow) continue;
    // The party as strncmp(cmp_dest, party, 4) == 0 would compare it.
    bool same = true;
    for (size_t i = 0; i < 4 && same; i++) {
      const char d = std::atomic_ref<char>(r.cmp_dest[i]).load();
      same = d == party[i];
      if (same && d == '\0') break;
    }
    if (same) return cid;
  }
  return 0;
}

bool com_FreeCompletionOf(DWORD extrow, DWORD reqid) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr || G_tsp_cmptblp == nullptr || G_tsp_exttblp == nullptr || reqid == 0 || extrow >= b->ext_portnum)
    return false;
  for (DWORD i = 0; i < b->ext_portnum + b->MessageWaitingMAX; i++) {
    VTSP_CMPTBL *c = &G_tsp_cmptblp[i];
    if (c->dwCompletionID == 0 || c->dwRequestID != reqid || c->stbl_index != extrow) continue;
    if ((c->mode == '0' || c->mode == '1') && G_tsp_exttblp[extrow].cmp_reqid == c->dwCompletionID)
      G_tsp_exttblp[extrow].cmp_reqid = 0;
    com_CompletionFree(c);
    return true;
  }
  return false;
}

DWORD com_CompletionCancelWaiting(const VTSP_CMPTBL *c) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  const DWORD reqid = c->dwRequestID;
  if (c->dwCompletionID == 0 || reqid == 0 || reqid == VTSP_CMP_CANCELLED) return 0;
  if (b == nullptr || G_tsp_exttblp == nullptr || c->stbl_index >= b->ext_portnum) return reqid;
  VTSP_EXTTBL *x = &G_tsp_exttblp[c->stbl_index];
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  const bool locked = com_ShiteiSemLock(VTSP_LOCK_LINE, x->port, VTSP_LOCKWAIT_INFINITE, &code, &detail) == 0;
  // A request TAPI ended at the line's close still waits for its answer,
  // marked done: the ID is a complete request's all the same.
  const bool complete = com_EveryEntry(x->call.calltbl_num != 0 ? x->call.calltblp : nullptr,
                                       [&](const VTSP_CALLTBL *, DWORD, const VTSP_CALLTBLENTRY &e) {
                                         return e.hdCall != 0 && e.dwRequestID == reqid &&
                                                (e.callreq_state & ~VTSP_PBRQ_DONE) == kCompleteCall;
                                       });
  if (locked) com_ShiteiSemUnLock(VTSP_LOCK_LINE, x->port, &code, &detail);
  return complete ? 0 : reqid;
}
