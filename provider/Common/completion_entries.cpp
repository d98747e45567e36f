// The completion entries of complete-call requests, freed with a request
// that fails: while the entry keeps the request's ID, the PBX's end of a
// completion to the same party would complete the request again, and the
// extension's reservation would refuse every later camp-on.
#include <cstring>

#include "vtsp_tables.h"

bool com_FreeCompletionOf(DWORD extrow, DWORD reqid) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr || G_tsp_cmptblp == nullptr || G_tsp_exttblp == nullptr || reqid == 0 || extrow >= b->ext_portnum)
    return false;
  for (DWORD i = 0; i < b->ext_portnum + b->MessageWaitingMAX; i++) {
    VTSP_CMPTBL *c = &G_tsp_cmptblp[i];
    if (c->dwCompletionID == 0 || c->dwRequestID != reqid || c->stbl_index != extrow) continue;
    if ((c->mode == '0' || c->mode == '1') && G_tsp_exttblp[extrow].cmp_reqid == c->dwCompletionID)
      G_tsp_exttblp[extrow].cmp_reqid = 0;
    memset(c, 0, sizeof(*c));
    return true;
  }
  return false;
}
