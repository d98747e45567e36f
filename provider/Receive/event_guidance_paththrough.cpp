// The end of a guidance message's recording ("39") or playback ("GS"),
// told to the application as LINE_DEVSPECIFIC, and path-through data from
// the PBX ("PT"): the result of the line's pending send, which completes
// it, or data the PBX sends by itself, kept for the application to read.
#include "call_events.h"
#include "event_outgoing.h"
#include "path_through.h"

#include <cstring>
#include <ctime>

namespace {

constexpr DWORD kUnsolicited = 0x80000000;
constexpr DWORD kTableFull = 0x40000000;
constexpr DWORD kPathRecords = 101;

// LINE_DEVSPECIFIC without a call, after the line-device notice the
// application asked for; only an open line hears either.
void DevSpecific(const VTSP_EVLINE &L, DWORD p1, DWORD p2) {
  if (!rcv_evt_Open(L)) return;
  rcv_evt_LineDevState(L, LINEDEVSTATE_DEVSPECIFIC);
  (*L.proc)(*L.htLine, nullptr, LINE_DEVSPECIFIC, p1, p2, 0);
}

// A CAP-key port keeps the step; item 0 names the trunk it is connected to
// when trunk is set, and the keys bridged to the port follow with bridge
// (-1: they are left alone).
int CapKey(DWORD idx, const VTSP_EVENTPART *ev, DWORD state, bool trunk, LONG bridge) {
  if (G_tsp_capkeytblp == nullptr || idx >= rcv_evt::B().capkey_portnum) return 0;
  VTSP_CAPKEYTBL *c = &G_tsp_capkeytblp[idx];
  c->capkey_state = state;
  if (trunk) {
    memset(c->trk_port, 0, sizeof(c->trk_port));
    rcv_evt_Item(ev, 0, c->trk_port, sizeof(c->trk_port));
  }
  if (bridge < 0) return 0;
  return rcv_out_Bridges(c->brgentrysu, c->brgtblp, bridge, ev) != 0 ? -1 : 0;
}

// The end of a guidance message by item 1's first character.
int GuidanceEnd(DWORD extk_flag, DWORD extk_idx, const VTSP_EVENTPART *ev, bool trunk_only, DWORD ok, DWORD stopped,
                LONG capbridge) {
  if (extk_flag == VTSP_EXTK_CAPKEY) return CapKey(extk_idx, ev, VTSP_CONFERENCED, true, capbridge);
  VTSP_EVLINE L;
  if (!rcv_evt_Line(extk_flag, extk_idx, &L)) return 0;
  if (extk_flag == VTSP_EXTK_VEXT || (trunk_only && extk_flag != VTSP_EXTK_TRK)) return 0;
  BYTE c = ev->item[1].len != 0 ? ev->item[1].data[0] : 0;
  DevSpecific(L, c == '0' ? ok : c == '1' ? stopped : 0, 0);
  return 0;
}

void Store(VTSP_PATHTBL *r, const VTSP_EVENTITEM &it) {
  DWORD len = it.len < VTSP_EVENTPART_ITEMDATA ? it.len : VTSP_EVENTPART_ITEMDATA;
  memset(r, 0, sizeof(*r));
  r->path_flag = 1;
  r->path_time = (LONGLONG)time(nullptr);
  r->path_len = len;
  memcpy(r->path_data, it.data, len);
}

bool Begins(const VTSP_EVENTITEM &it, const char *text) {
  size_t n = strlen(text);
  return it.len >= n && memcmp(it.data, text, n) == 0;
}

// The line's path-through request is the outstanding request: its answer
// is still on the way.
bool AnswerPending(const VTSP_EVLINE &L) {
  const VTSP_BASTBL &b = rcv_evt::B();
  return b.req_code[0] == 'P' && b.req_code[1] == 'T' && memcmp(b.req_port, L.port, 4) == 0;
}

int PathThrough(const VTSP_EVLINE &L, const VTSP_EVENTPART *ev) {
  VTSP_PATHTBL *tbl = L.ext != nullptr ? L.ext->pathtblp : L.trk->pathtblp;
  DWORD count = L.ext != nullptr ? L.ext->pathtbl_num : L.trk->pathtbl_num;
  if (count > kPathRecords) count = kPathRecords;
  if (tbl == nullptr || count == 0) return 0;
  const VTSP_EVENTITEM &it = ev->item[0];
  if (Begins(it, "OK") || Begins(it, "ERROR")) {
    Store(&tbl[0], it);
    DWORD *slot = rcv_PathReqId(L.kind, L.idx);
    if (slot != nullptr && *slot != 0) {
      DWORD id = *slot;
      *slot = 0;
      rcv_evt_Complete(id, 0);
    } else if (AnswerPending(L)) {
      rcv_PathEarlySet(L.kind, L.idx);
    }
    return 0;
  }
  for (DWORD r = 1; r < count; r++) {
    if (tbl[r].path_flag == 1) continue;
    Store(&tbl[r], it);
    DevSpecific(L, kUnsolicited, tbl[r].path_len);
    return 0;
  }
  DevSpecific(L, kTableFull, 0);
  return 0;
}

}  // namespace

extern "C" int rcv_Event_GMStopRec(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  return GuidanceEnd(extk_flag, extk_idx, event, true, 0x20000001, 0x10000001, VTSP_CONFERENCED);
}

extern "C" int rcv_Event_GMStopPlay(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  return GuidanceEnd(extk_flag, extk_idx, event, false, 0x20000000, 0x10000000, VTSP_RINGBACK);
}

extern "C" int rcv_Event_PathThrough(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *event) {
  // Item 0 is the PBX's data, not a port: a CAP-key port takes only the
  // step, as neither its trunk nor its bridged keys can be read from it.
  if (extk_flag == VTSP_EXTK_CAPKEY) return CapKey(extk_idx, event, VTSP_OFFERING, false, -1);
  VTSP_EVLINE L;
  if (extk_flag != VTSP_EXTK_EXT && extk_flag != VTSP_EXTK_TRK) return 0;
  if (!rcv_evt_Line(extk_flag, extk_idx, &L)) return 0;
  return PathThrough(L, event);
}
