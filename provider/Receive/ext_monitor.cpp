// The in-use and forwarding state of an extension that the own extension of
// a first-party provider monitors ("2C"). The dispatcher holds the monitored
// port's "LINE" lock; the own line and its monitor rows are used under the
// own extension's "LINE" lock, taken after it (the configuration exchange
// writes the rows under that lock too).
#include "call_events.h"
#include "device_events.h"

#include <cstring>

namespace {

// A changed stored state (0 or 1) from a flag item: +1 it became set, -1 it
// became clear, 0 no change (an absent item and values other than 0 and 1
// change nothing).
int Flip(const VTSP_EVENTPART *ev, int item, DWORD *state) {
  if (ev->item[item].len == 0) return 0;
  BYTE v = ev->item[item].data[0];
  if (v == 0 && *state == 1) {
    *state = 0;
    return -1;
  }
  if (v == 1 && *state == 0) {
    *state = 1;
    return 1;
  }
  return 0;
}

void Rows(VTSP_EXTTBL *own, const char *port, const VTSP_EVENTPART *ev) {
  const bool open = own->line_state == 3 && own->newcall_state == 0 && own->lpfnEventProc != nullptr;
  DWORD n = own->montbl_num < VTSP_MONTBL_NUM ? own->montbl_num : VTSP_MONTBL_NUM;
  for (DWORD r = 0; r < n; r++) {
    VTSP_MONTBL &m = own->montblp[r];
    if (m.used != 1 || strncmp(m.port, port, 4) != 0) continue;
    int inuse = Flip(ev, 0, &m.state1);
    int fwd = Flip(ev, 1, &m.state2);
    if (!open) continue;
    if (inuse > 0)
      own->lpfnEventProc(own->htLine, nullptr, LINE_ADDRESSSTATE, m.dwAddressID, LINEADDRESSSTATE_INUSEONE, 0);
    else if (inuse < 0)
      own->lpfnEventProc(own->htLine, nullptr, LINE_ADDRESSSTATE, m.dwAddressID, LINEADDRESSSTATE_INUSEZERO, 0);
    if (fwd != 0)
      own->lpfnEventProc(own->htLine, nullptr, LINE_ADDRESSSTATE, m.dwAddressID, LINEADDRESSSTATE_FORWARD, 0);
  }
}

} // namespace

extern "C" int rcv_Event_ExtMonitor(DWORD, DWORD, DWORD, VTSP_EVENTPART *event) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  const char *port = event->myport;
  DWORD n = rcv_evt_PortNum(port);
  if (port[0] != 'E' || n == 0 || n - 1 >= b->ext_portnum + b->vext_portnum) {
    rcv_SetErr(VTSP_ERR_RCV_PORT, 0, "%s %d  port=%.4s ", __FILE__, __LINE__, port);
    return -1;
  }
  // Only a first-party provider keeps a monitor list.
  if (b->tsp_mode != VTSP_MODE_1STPARTY || G_tsp_exttblp == nullptr || G_tsp_1stMyExtIndex >= b->ext_portnum)
    return 0;
  VTSP_EXTTBL *own = &G_tsp_exttblp[G_tsp_1stMyExtIndex];
  if (own->montblp == nullptr) return 0;
  const bool same = strncmp(own->port, port, 4) == 0;
  if (!same && !rcv_evt_Lock(own->port)) return -1;
  Rows(own, port, event);
  if (!same && !rcv_evt_Unlock(own->port)) return -1;
  return 0;
}
