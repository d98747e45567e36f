// The port status snapshot: what every port of the PBX is doing when the
// provider starts, stored in the port entries and key tables, with the calls
// in progress made in the call tables; the events that arrive meanwhile go
// to the event stock, which is loaded for the receive thread at the end.
#include <cstdio>
#include <cstring>

#include <plat/platform.h>
#include <tapi/line_consts.h>

#include "vtsp_bastbl.h"
#include "vtsp_link.h"
#include "vtsp_memory.h"
#include "vtsp_reqtbl_query.h"
#include "vtsp_rowword.h"

// The event stock's globals come with the link component.
#pragma weak G_tsp_stkevtfile
#pragma weak G_tsp_stkevtp
#pragma weak G_tsp_stkevth
#pragma weak G_tsp_stkevtsize
#pragma weak G_tsp_stkevtofs

namespace {

// The weak globals have null addresses when no link component is linked in. The addresses are
// tested here, not the values, and this must come before a read of the file name.
bool StockThere() { return &G_tsp_stkevtfile != nullptr && &G_tsp_stkevtofs != nullptr; }

// Dereferences without a test, so callers must know the base table exists; the two snapshot entry
// points check it first.
const VTSP_BASTBL &Base() { return *G_tsp_bastblp; }

// An idle port and one that is not mounted have no call to make; other states lead to call
// creation.
bool Busy(DWORD s) { return s != VTSP_IDLE && s != VTSP_NOTMOUNTED; }

// A line row whose port the PBX no longer has: nothing answers for it, and
// what answers at its number is another device.
template <typename T> bool Absent(const T &row) { return com_RowWordLoad(row.outofservice_flag) == VTSP_PORT_ABSENT; }

// Runs before the first query of a snapshot, so the stock file holds only events that arrive from
// then on and not those of an earlier snapshot.
void DeleteStock() {
  if (StockThere() && G_tsp_stkevtfile[0] != '\0') DeleteFileA(G_tsp_stkevtfile);
}

// Waits for the status answer of port: kind "s", code (or alt, -1 none).
// Events go to the stock. The answer stays in m.
int AwaitStatus(const char *port, int code, int alt, BYTE *m, DWORD *len, const char *routine) {
  // The timer is started once, ahead of the loop, so answers for other ports and stocked events do
  // not restart it. Callers have already sent the request.
  if (req_tblTimerStart(routine) != 0) return -1;
  for (;;) {
    if (req_tblRecv(m, len, VTSP_TBL_STOCK, routine) != 0) return -1;
    bool kind = req_tblIsAnswer(m, *len, 's', code) || (alt >= 0 && req_tblIsAnswer(m, *len, 's', alt));
    // An answer of the right kind for another port is passed over and overwritten by the next
    // receive. It is not kept for a later wait, so callers must wait for ports in the order the
    // PBX reports them.
    if (kind && req_tblPortIs(m, *len, port)) break;
  }
  return req_tblTimerStop(routine);
}

// Fields of a short ("1") answer.
struct Short {
  DWORD status;
  // Signed: ReadShort turns byte 0xFF into -1, not 255.
  LONG sub;
  // Port text, four characters and a terminator, which is why the stores copy 5 bytes from it.
  char a[8];
  char b[8];
};

// Takes the status from byte 11, the sub-status from 12 and two binary port numbers from 13 and
// 15. The last byte used is 16, so the 18-byte minimum covers the reads.
int ReadShort(const BYTE *m, DWORD len, Short *s, const char *routine) {
  if (len < 18) return req_tblBadAnswer(routine, len, "short status answer");
  memset(s, 0, sizeof(*s));
  s->status = m[11];
  s->sub = (LONG)(signed char)m[12];
  req_tblPortText(m + 13, s->a);
  req_tblPortText(m + 15, s->b);
  return 0;
}

// The port letter and three digits must name a line with its tables before
// the out-of-service flag is cleared: a port that was out of service at the
// build has no call table, and users of the flag rely on it.
template <typename T> void ClearOutOfService(T &row, DWORD status) {
  // TAPI's threads read the flag without a lock while a rebuild runs.
  if (status != VTSP_NOTMOUNTED && row.call.calltblp != nullptr && com_RowWordLoad(row.outofservice_flag) != 0)
    com_RowWordStore(row.outofservice_flag, 0);
}

// Without bridged keys a key hears of the port it shows only when the port
// connects or ends, and a connection ends what the key showed: a call made
// here for a ringing or held port would never end.
int BridgedCalls(const VTSP_BRGTBL *rows, DWORD num, DWORD status, const char *port) {
  if (rows == nullptr || Base().brigeMode == 0) return 0;
  for (DWORD r = 0; r < num; r++) {
    // Key number 0 names no key on the extension, so such a row gets no call.
    if (rows[r].key_number == 0) continue;
    // ext_port is taken as four characters without relying on a terminator; the zeroed buffer
    // supplies it.
    char ext[8] = {0};
    memcpy(ext, rows[r].ext_port, 4);
    if (req_dtspSetBrgCallStat(ext, status, rows[r].key_number, port, nullptr) != 0) return -1;
  }
  return 0;
}

int StoreTrunk(DWORD i, const char *port, const BYTE *m, DWORD len, const char *routine) {
  Short s;
  if (ReadShort(m, len, &s, routine) != 0) return -1;
  VTSP_TRKTBL &t = G_tsp_trktblp[i];
  ClearOutOfService(t, s.status);
  t.trk_state = s.status;
  // The keys take the state even when the trunk is idle, so a key does not go on showing an
  // earlier state. Only the call creation below is limited to busy ports.
  req_dtspSetKeyStatus(t.brgtblp, t.brgentrysu, s.status);
  if (Busy(s.status)) req_InitialCallCreate_Trunk(i, port, s.status, s.sub, s.a, s.b);
  return 0;
}

// clear_oos is true in the full sweep and false when only the ports shown on keys are queried; in
// the second case the out-of-service flag is left as it was.
int StoreVirtual(DWORD i, const char *port, const BYTE *m, DWORD len, bool clear_oos, const char *routine) {
  Short s;
  if (ReadShort(m, len, &s, routine) != 0) return -1;
  VTSP_VEXTTBL &v = G_tsp_vexttblp[i];
  if (clear_oos) ClearOutOfService(v, s.status);
  v.vext_state = s.status;
  memcpy(v.connportno, s.a, 5);
  memset(v.port2, 0, sizeof(v.port2));
  req_dtspSetKeyStatus(v.brgtblp, v.brgentrysu, s.status);
  if (Busy(s.status)) req_InitialCallCreate_VirtualExt(i, port, s.status, s.sub, s.a, s.b);
  return 0;
}

// Unlike a trunk or virtual extension, a CAP key gets no call of its own here. Its calls are made
// on the extensions whose keys show it, and a failure there ends the snapshot.
int StoreCapKey(DWORD i, const char *port, const BYTE *m, DWORD len, const char *routine) {
  Short s;
  if (ReadShort(m, len, &s, routine) != 0) return -1;
  VTSP_CAPKEYTBL &c = G_tsp_capkeytblp[i];
  c.capkey_state = s.status;
  req_dtspSetKeyStatus(c.brgtblp, c.brgentrysu, s.status);
  if (Busy(s.status)) return BridgedCalls(c.brgtblp, c.brgentrysu, s.status, port);
  return 0;
}

// Handles both answer forms, told apart by byte 8: "1" is the short one, and the rest are read as
// the detailed one. The detailed form is asked for, but AwaitStatus accepts either.
int StoreExtension(DWORD i, const BYTE *m, DWORD len, const char *routine) {
  VTSP_EXTTBL &x = G_tsp_exttblp[i];
  if (m[8] == '1') {
    // The short form carries no call details: the state and the keys only.
    Short s;
    if (ReadShort(m, len, &s, routine) != 0) return -1;
    ClearOutOfService(x, s.status);
    x.ext_state = s.status;
    memcpy(x.ext_disport, s.a, 5);
    memset(x.held_port, 0, sizeof(x.held_port));
    if (s.status != VTSP_NOTMOUNTED) req_dtspSetKeyStatus(x.brgtblp, x.brgentrysu, s.status);
    return 0;
  }
  VTSP_STATPARAM p;
  if (req_InitialCallCreate_SetParam(m, len, &p) != 0)
    return req_tblBadAnswer(routine, len, "extension status answer shorter than its lists");
  // Going through BYTE keeps the status within 0 to 255, so a high value is not sign-extended into
  // a huge DWORD.
  DWORD status = (DWORD)(BYTE)p.status;
  ClearOutOfService(x, status);
  x.ext_state = status;
  memcpy(x.ext_disport, p.active_portno, 5);
  x.ext_disport[4] = '\0';
  memset(x.held_port, 0, sizeof(x.held_port));
  // An idle extension is passed on too; only a port that is not mounted is left out. This differs
  // from trunks, where Busy also excludes idle.
  if (status != VTSP_NOTMOUNTED) req_InitialCallCreate_Extension(i, &p);
  return 0;
}

bool CapSweep() {
  return Base().dwAhedFor == 4 && Base().capkey_portnum != 0 && G_tsp_capkeytblp != nullptr;
}

} // namespace

// Maps a PBX port status to a TAPI call state. 9999 marks a status with no mapping: it is still
// stored in callstate and the result is -1, so the caller must test the result before using the
// state. Statuses 11 and 12 both give CONNECTED, so a caller that must tell them apart needs the
// raw status.
int req_dtspStatDrbtoTapi(DWORD status, DWORD *callstate) {
  DWORD s = 9999;
  switch (status) {
  case VTSP_IDLE:
  case VTSP_NOTMOUNTED: s = LINECALLSTATE_IDLE; break;
  case VTSP_OFFERING: s = LINECALLSTATE_OFFERING; break;
  case VTSP_DIALTONE: s = LINECALLSTATE_DIALTONE; break;
  case VTSP_DIALING: s = LINECALLSTATE_DIALING; break;
  case VTSP_RINGBACK: s = LINECALLSTATE_RINGBACK; break;
  case VTSP_BUSY: s = LINECALLSTATE_BUSY; break;
  case VTSP_CONNECTED:
  case 11:
  case 12: s = LINECALLSTATE_CONNECTED; break;
  case VTSP_ONHOLD: s = LINECALLSTATE_ONHOLD; break;
  case VTSP_CONFERENCED: s = LINECALLSTATE_CONFERENCED; break;
  case VTSP_ONHOLDPENDCONF: s = LINECALLSTATE_ONHOLDPENDCONF; break;
  case VTSP_ONHOLDPENDTRANSFER: s = LINECALLSTATE_ONHOLDPENDTRANSFER; break;
  case VTSP_SPECIALINFO: s = LINECALLSTATE_SPECIALINFO; break;
  case VTSP_PROCEEDING: s = LINECALLSTATE_PROCEEDING; break;
  case VTSP_DISCONNECTED: s = LINECALLSTATE_DISCONNECTED; break;
  case VTSP_UNKNOWN: s = LINECALLSTATE_UNKNOWN; break;
  default: break;
  }
  if (callstate != nullptr) *callstate = s;
  return s == 9999 ? -1 : 0;
}

// Writes the raw PBX status, not the TAPI state, into the keys named by the rows. ext_index counts
// from 0 but key_number from 1, so key 1 is keys[0]. Rows out of range or without a key table are
// skipped and do not count as an error.
int req_dtspSetKeyStatus(VTSP_BRGTBL *rows, DWORD num, DWORD status) {
  if (rows == nullptr || G_tsp_exttblp == nullptr || G_tsp_bastblp == nullptr) return 0;
  for (DWORD r = 0; r < num; r++) {
    DWORD x = rows[r].ext_index, k = rows[r].key_number;
    if (k < 1 || k > VTSP_KEYTBL_NUM || x >= G_tsp_bastblp->ext_portnum) continue;
    VTSP_KEYTBL *keys = G_tsp_exttblp[x].keytblp;
    if (keys != nullptr) keys[k - 1].key_state = status;
  }
  return 0;
}

// Brings the call of one extension for one shown port up to date, or makes it when there is none.
// An unmapped status is refused before a table is touched.
int req_dtspSetBrgCallStat(const char *extport, DWORD status, DWORD key, const char *shownport, const char *vport) {
  DWORD mapped = 0;
  if (req_dtspStatDrbtoTapi(status, &mapped) != 0) {
    REQ_TBLLOG(VTSP_ERR_TBL_BRGCALL, status, "%s  %d  req_dtspSetBrgCallStat()==>req_dtspStatDrbtoTapi()!");
    return -1;
  }
  DWORD n = 0;
  const VTSP_BASTBL &b = Base();
  // The port number counts from 1 and the table from 0: "E005" gives n = 5 and entry 4. Numbers
  // above ext_portnum belong to virtual extensions and are refused.
  if (!req_tblPortNumber(extport, 'E', &n) || n < 1 || n > b.ext_portnum || G_tsp_exttblp == nullptr ||
      G_tsp_exttblp[n - 1].call.calltblp == nullptr) {
    REQ_TBLLOG(VTSP_ERR_TBL_BRGCALL, n, "%s  %d  req_dtspSetBrgCallStat()!");
    return -1;
  }
  VTSP_EXTTBL &x = G_tsp_exttblp[n - 1];
  VTSP_CALLTBLENTRY *e = nullptr;
  // An IDLE call has ended: a rebuild keeps it only for TAPI's close, and
  // the key's call now is another.
  VTSP_CALLTBL *page = com_dtspCallPage(&x.call, 1);
  DWORD i = 0;
  // The page pointer is passed by address because the search may move it on; index i belongs to
  // the page it leaves there, not necessarily to page 1.
  if (page != nullptr && com_SearchCalls(&page, &i, [&](const VTSP_CALLTBLENTRY &c) {
        return c.myportno[0] != '\0' && c.dsportno[0] != '\0' && c.dwCallStates != LINECALLSTATE_IDLE &&
               strncmp(c.myportno, extport, 4) == 0 && strncmp(c.dsportno, shownport, 4) == 0;
      }) == 0)
    e = &page->entry[i];
  if (e != nullptr) {
    // A call already known takes the mapped state as it is. The special choices below apply only
    // to a new call.
    e->dwOldCallStates = e->dwCallStates;
    e->dwCallStates = mapped;
  } else {
    char kind = 0;
    DWORD px = 0, pg = 0, ix = 0;
    VTSP_CALLHNDL h = 0;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    if (com_dtspMakeCallHndl(extport, &kind, &px, &pg, &ix, &h, &c, &d) != 0) {
      REQ_TBLLOG(c, d, "%s  %d  req_dtspSetBrgCallStat()==>com_dtspMakeCallHndl()!");
      return -1;
    }
    e = com_dtspCallEntry(h);
    if (e == nullptr) return -1;
    e->dwOldCallStates = e->dwCallStates;
    // The state of a new call depends on the raw status and on vport. Ringback without vport
    // becomes OFFERING, status 11 becomes ONHOLD although it maps to CONNECTED, and OFFERING is
    // kept only with a vport. The rest become UNKNOWN: BridgedCalls passes no vport, so a
    // connected CAP key port starts as UNKNOWN.
    if (mapped == LINECALLSTATE_RINGBACK && vport == nullptr)
      e->dwCallStates = LINECALLSTATE_OFFERING;
    else if (status == 11)
      e->dwCallStates = LINECALLSTATE_ONHOLD;
    else if (mapped == LINECALLSTATE_OFFERING && vport != nullptr)
      e->dwCallStates = LINECALLSTATE_OFFERING;
    else
      e->dwCallStates = LINECALLSTATE_UNKNOWN;
    memcpy(e->myportno, extport, 4);
    memcpy(e->dsportno, shownport, 4);
  }
  if (key != 0) {
    char text[16];
    // Three digits, stored without the terminator: key 7 becomes "007". The modulo keeps the text
    // at three characters.
    snprintf(text, sizeof(text), "%03u", (unsigned)(key % 1000));
    memcpy(e->key_no, text, 3);
    if (key <= VTSP_KEYTBL_NUM && x.keytblp != nullptr) x.keytblp[key - 1].key_state = status;
  }
  // 0xFFFFFFFF is TAPI's value for an unknown trunk and stays when the shown port is not a trunk.
  // The change bit is set only if the value differs, so repeating the same port reports no trunk
  // change.
  DWORD trunk = 0xFFFFFFFF, tn = 0;
  if (req_tblPortNumber(shownport, 'T', &tn)) trunk = tn;
  if (e->dwTrunk != trunk) {
    e->dwTrunk = trunk;
    e->dwChangeMask |= LINECALLINFOSTATE_TRUNK;
  }
  if (vport != nullptr) memcpy(e->kaso_portnum, vport, 4);
  return 0;
}

// Queries one port. With extflag 1 the detailed form is asked for and the short one is accepted as
// well; otherwise only the short form is asked for and accepted.
int req_dtspGetPortStatus_Pbx(DWORD extflag, const char *port, BYTE *answer, DWORD *len) {
  static const char *routine = "req_dtspGetPortStatus_Pbx";
  char code = extflag == 1 ? '0' : '1';
  if (req_tblSend('S', (BYTE)code, port, routine) != 0) return -1;
  if (AwaitStatus(port, code, extflag == 1 ? '1' : -1, answer, len, routine) != 0) return -1;
  // Whatever followed in the same datagram is read now; the last answer of
  // the port is the one kept.
  BYTE m[VTSP_RCVMSG_MAX];
  while (req_tblLinkPending()) {
    DWORD n = 0;
    int r = req_tblRecv(m, &n, VTSP_TBL_STOCK | VTSP_TBL_ONCE, routine);
    if (r < 0) return -1;
    // Only the form that was asked for replaces the kept answer, so a short answer that follows a
    // detailed one is dropped here.
    if (r == 0 && req_tblIsAnswer(m, n, 's', code) && req_tblPortIs(m, n, port)) {
      memcpy(answer, m, n);
      *len = n;
    }
  }
  return 0;
}

int req_dtspSetPortStatusAll_Trunk() {
  static const char *routine = "req_dtspSetPortStatusAll_Trunk";
  // One request with number 000 covers the trunks; the loop then waits for the answers in
  // ascending port order. Sending again inside the loop would bring a second series of answers.
  if (req_tblSend('S', '1', "T000", routine) != 0) return -1;
  BYTE m[VTSP_RCVMSG_MAX];
  for (DWORD i = 0; G_tsp_trktblp != nullptr && i < Base().trk_portnum; i++) {
    // A trunk that will not answer must be skipped, since waiting for it would run into the
    // time-out and fail the whole snapshot.
    if (G_tsp_trktblp[i].mount_flag != 1 || Absent(G_tsp_trktblp[i])) continue;
    char port[16];
    snprintf(port, sizeof(port), "T%03u", (unsigned)(i + 1));
    DWORD len = 0;
    if (AwaitStatus(port, '1', -1, m, &len, routine) != 0) return -1;
    if (StoreTrunk(i, port, m, len, routine) != 0) return -1;
  }
  return 0;
}

int req_dtspSetPortStatusAll_TrunkGroup() {
  static const char *routine = "req_dtspSetPortStatusAll_TrunkGroup";
  if (req_tblSend('S', '1', "G000", routine) != 0) return -1;
  BYTE m[VTSP_RCVMSG_MAX];
  for (DWORD i = 0; G_tsp_trkgtblp != nullptr && i < Base().trkgrp_portnum; i++) {
    VTSP_TRKGTBL &g = G_tsp_trkgtblp[i];
    if (g.mount_flag != 1) continue;
    char port[16];
    snprintf(port, sizeof(port), "G%03u", (unsigned)(i + 1));
    DWORD len = 0;
    Short s;
    if (AwaitStatus(port, '1', -1, m, &len, routine) != 0 || ReadShort(m, len, &s, routine) != 0) return -1;
    g.trkg_state = s.status;
    req_dtspSetKeyStatus(g.brgtblp, g.brgentrysu, s.status);
    // A trunk group has no call creation of its own; a busy one shows up only as bridged calls on
    // the extensions with a key for it.
    if (Busy(s.status) && BridgedCalls(g.brgtblp, g.brgentrysu, s.status, port) != 0) return -1;
  }
  return 0;
}

int req_dtspSetPortStatusAll_Extension() {
  static const char *routine = "req_dtspSetPortStatusAll_Extension";
  const VTSP_BASTBL &b = Base();
  if (req_tblSend('S', '0', "E999", routine) != 0) return -1;
  BYTE m[VTSP_RCVMSG_MAX];
  for (DWORD i = 0; G_tsp_exttblp != nullptr && i < b.ext_portnum; i++) {
    if (G_tsp_exttblp[i].mount_flag != 1 || Absent(G_tsp_exttblp[i])) continue;
    char port[16];
    snprintf(port, sizeof(port), "E%03u", (unsigned)(i + 1));
    DWORD len = 0;
    // The detailed form is expected, but a short answer is accepted too; StoreExtension sorts out
    // which one came.
    if (AwaitStatus(port, '0', '1', m, &len, routine) != 0) return -1;
    if (StoreExtension(i, m, len, routine) != 0) return -1;
  }
  for (DWORD i = 0; G_tsp_vexttblp != nullptr && i < b.vext_portnum; i++) {
    if (G_tsp_vexttblp[i].mount_flag != 1 || Absent(G_tsp_vexttblp[i])) continue;
    char port[16];
    // Virtual extensions are numbered on from the real ones: with 128 real extensions the first
    // virtual one is "E129". Their answers belong to the same E999 request, so nothing is sent
    // before this loop.
    snprintf(port, sizeof(port), "E%03u", (unsigned)(b.ext_portnum + i + 1));
    DWORD len = 0;
    if (AwaitStatus(port, '1', -1, m, &len, routine) != 0) return -1;
    if (StoreVirtual(i, port, m, len, true, routine) != 0) return -1;
  }
  return 0;
}

int req_dtspSetPortStatusAll_VoiceMail() {
  static const char *routine = "req_dtspSetPortStatusAll_VoiceMail";
  if (req_tblSend('S', '1', "V000", routine) != 0) return -1;
  BYTE m[VTSP_RCVMSG_MAX];
  for (DWORD i = 0; G_tsp_vomltblp != nullptr && i < Base().voc_portnum; i++) {
    if (G_tsp_vomltblp[i].mount_flag != 1) continue;
    char port[16];
    snprintf(port, sizeof(port), "V%03u", (unsigned)(i + 1));
    DWORD len = 0;
    Short s;
    if (AwaitStatus(port, '1', -1, m, &len, routine) != 0 || ReadShort(m, len, &s, routine) != 0) return -1;
    // Only the state is kept for a voice mail port; no keys are set and no calls are made.
    G_tsp_vomltblp[i].voml_state = s.status;
  }
  return 0;
}

int req_dtspSetPortStatusAll_Conference() {
  static const char *routine = "req_dtspSetPortStatusAll_Conference";
  if (req_tblSend('S', '1', "C000", routine) != 0) return -1;
  BYTE m[VTSP_RCVMSG_MAX];
  for (DWORD i = 0; G_tsp_conftblp != nullptr && i < Base().cnf_portnum; i++) {
    if (G_tsp_conftblp[i].mount_flag != 1) continue;
    char port[16];
    snprintf(port, sizeof(port), "C%03u", (unsigned)(i + 1));
    DWORD len = 0;
    Short s;
    if (AwaitStatus(port, '1', -1, m, &len, routine) != 0 || ReadShort(m, len, &s, routine) != 0) return -1;
    // As with voice mail, the state alone is stored.
    G_tsp_conftblp[i].conf_state = s.status;
  }
  return 0;
}

int req_dtspSetPortStatusAll_CapKey() {
  static const char *routine = "req_dtspSetPortStatusAll_CapKey";
  if (req_tblSend('S', '1', "A000", routine) != 0) return -1;
  BYTE m[VTSP_RCVMSG_MAX];
  // There is no mount test here: the loop waits for the whole port range, and one port that stays
  // silent fails the sweep by time-out.
  for (DWORD i = 0; i < VTSP_PORTNUM_MAX; i++) {
    char port[16];
    snprintf(port, sizeof(port), "A%03u", (unsigned)(i + 1));
    DWORD len = 0;
    if (AwaitStatus(port, '1', -1, m, &len, routine) != 0) return -1;
    if (StoreCapKey(i, port, m, len, routine) != 0) return -1;
  }
  return 0;
}

// Full snapshot. The first failing sweep ends it with -1, and what earlier sweeps stored stays in
// the tables.
int req_dtspSetPortStatusAll() {
  if (G_tsp_bastblp == nullptr) return -1;
  DeleteStock();
  if (req_dtspSetPortStatusAll_Trunk() != 0) return -1;
  if (req_dtspSetPortStatusAll_TrunkGroup() != 0) return -1;
  if (req_dtspSetPortStatusAll_Extension() != 0) return -1;
  // Placed after the trunk and extension sweeps, which make the calls in progress.
  if (Base().tsp_mode == 0) req_InitialCallCreate_ConferenceMember();
  if (req_dtspSetPortStatusAll_VoiceMail() != 0) return -1;
  if (req_dtspSetPortStatusAll_Conference() != 0) return -1;
  // The CAP key table exists only for a PBX that reports all 999 ports.
  if (CapSweep() && req_dtspSetPortStatusAll_CapKey() != 0) return -1;
  return 0;
}

int req_dtspSetPortStatus_CapKey() {
  BYTE m[VTSP_RCVMSG_MAX];
  // When CapSweep is false the loop does not run at all, and the result is success.
  for (DWORD i = 0; CapSweep() && i < VTSP_PORTNUM_MAX; i++) {
    // Only the CAP key ports the own extension's keys show concern it.
    if (G_tsp_capkeytblp[i].brgentrysu == 0) continue;
    char port[16];
    snprintf(port, sizeof(port), "A%03u", (unsigned)(i + 1));
    DWORD len = 0;
    if (req_dtspGetPortStatus_Pbx(0, port, m, &len) != 0) return -1;
    if (StoreCapKey(i, port, m, len, "req_dtspGetPortStatus_Pbx") != 0) return -1;
  }
  return 0;
}

int req_dtspSetPortStatus_VirtualExtension() {
  BYTE m[VTSP_RCVMSG_MAX];
  const VTSP_BASTBL &b = Base();
  for (DWORD i = 0; G_tsp_vexttblp != nullptr && i < b.vext_portnum; i++) {
    const VTSP_VEXTTBL &v = G_tsp_vexttblp[i];
    // brgentrysu 0 means no key shows this port, so it is not queried.
    if (v.mount_flag != 1 || v.brgentrysu == 0 || Absent(v)) continue;
    char port[16];
    snprintf(port, sizeof(port), "E%03u", (unsigned)(b.ext_portnum + i + 1));
    DWORD len = 0;
    if (req_dtspGetPortStatus_Pbx(0, port, m, &len) != 0) return -1;
    if (StoreVirtual(i, port, m, len, false, "req_dtspGetPortStatus_Pbx") != 0) return -1;
  }
  return 0;
}

int req_dtspSetPortStatus_Trunk() {
  BYTE m[VTSP_RCVMSG_MAX];
  for (DWORD i = 0; G_tsp_trktblp != nullptr && i < Base().trk_portnum; i++) {
    const VTSP_TRKTBL &t = G_tsp_trktblp[i];
    if (t.mount_flag != 1 || t.brgentrysu == 0 || Absent(t)) continue;
    char port[16];
    snprintf(port, sizeof(port), "T%03u", (unsigned)(i + 1));
    DWORD len = 0;
    if (req_dtspGetPortStatus_Pbx(0, port, m, &len) != 0) return -1;
    if (StoreTrunk(i, port, m, len, "req_dtspGetPortStatus_Pbx") != 0) return -1;
  }
  return 0;
}

// The own extension is indispensable: a missing table, an index out of range or an absent port is
// an error here, whereas the sweeps just skip such ports.
int req_dtspSetPortStatus_Extension() {
  DWORD own = G_tsp_1stMyExtIndex;
  if (G_tsp_exttblp == nullptr || own >= Base().ext_portnum || Absent(G_tsp_exttblp[own])) return -1;
  char port[16];
  snprintf(port, sizeof(port), "E%03u", (unsigned)(own + 1));
  BYTE m[VTSP_RCVMSG_MAX];
  DWORD len = 0;
  if (req_dtspGetPortStatus_Pbx(1, port, m, &len) != 0) return -1;
  return StoreExtension(own, m, len, "req_dtspGetPortStatus_Pbx");
}

// Snapshot for the own extension, with a separate query for each port instead of one sweep. The
// ports its keys show are read only in bridge modes 1 and 2, and before the extension itself.
int req_dtspSetPortStatus() {
  if (G_tsp_bastblp == nullptr) return -1;
  DeleteStock();
  if (Base().brigeMode == 1 || Base().brigeMode == 2) {
    if (req_dtspSetPortStatus_CapKey() != 0) return -1;
    if (req_dtspSetPortStatus_VirtualExtension() != 0) return -1;
    if (req_dtspSetPortStatus_Trunk() != 0) return -1;
  }
  return req_dtspSetPortStatus_Extension();
}

int req_dtspStcEvtToMem() {
  if (!StockThere()) return 0;
  // A rebuild loads the stock again: the region of the previous load goes
  // first, or every re-initialisation would keep one more mapping.
  if (&G_tsp_stkevtp != nullptr && &G_tsp_stkevth != nullptr && (G_tsp_stkevtp != nullptr || G_tsp_stkevth != nullptr)) {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    com_DelShereMem_AdrHnd(G_tsp_stkevtp, G_tsp_stkevth, &c, &d);
  }
  // Cleared before the file is opened, so a missing file or a failed load leaves an empty stock
  // and no pointer to the released region.
  G_tsp_stkevtp = nullptr;
  G_tsp_stkevth = nullptr;
  G_tsp_stkevtsize = 0;
  G_tsp_stkevtofs = 0;
  FILE *f = plat_fopen(G_tsp_stkevtfile, "rb");
  // No file means no event was stocked during the snapshot, which is a success.
  if (f == nullptr) return 0;
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return -1;
  }
  LPVOID addr = nullptr;
  HANDLE hnd = nullptr;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  // The 10 extra bytes keep the region from having size zero when the file is empty.
  // G_tsp_stkevtsize later holds the file's own size, without them.
  if (com_GetShereMem("vtsp_m_sev", (DWORD)size + 10, &addr, &hnd, &c, &d) != 0) {
    fclose(f);
    REQ_TBLLOG(c, d, "%s  %d  req_dtspStcEvtToMem()==>com_GetShereMem()!");
    return -1;
  }
  size_t got = size > 0 ? fread(addr, 1, (size_t)size, f) : 0;
  fclose(f);
  // After a short read the region is released and the globals stay cleared, so the reader never
  // gets a partly filled stock.
  if (got != (size_t)size) {
    com_DelShereMem_AdrHnd(addr, hnd, &c, &d);
    return -1;
  }
  G_tsp_stkevtp = (BYTE *)addr;
  G_tsp_stkevth = hnd;
  G_tsp_stkevtsize = (DWORD)size;
  G_tsp_stkevtofs = 0;
  return 0;
}

// Asks the PBX for advanced mode and records its reply. A refusal still returns 0 and is seen in
// advmode_result; -1 means the mode is not configured or the exchange failed.
int req_dtspPhoneAdvancedMode() {
  static const char *routine = "req_dtspPhoneAdvancedMode";
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr || b->PhoneAdvancedMode != 1) return -1;
  BYTE dg[17] = {0};
  // The length field counts what follows the 8-byte header: 9 bytes here, 17 in total.
  com_PutLE32(dg + 4, 9);
  dg[8] = 'R';
  dg[9] = 'B';
  WORD e000 = 0;
  com_k7qxPortNoConvertToHex("E000", &e000);
  com_PutLE16(dg + 10, e000);
  com_PutLE32(dg + 12, 0);
  dg[16] = (BYTE)b->PhoneAdvancedMode;
  if (req_tblSendRaw(dg, 17, routine) != 0) return -1;
  if (req_tblTimerStart(routine) != 0) return -1;
  BYTE m[VTSP_RCVMSG_MAX];
  DWORD len = 0;
  for (;;) {
    int r = req_tblRecv(m, &len, VTSP_TBL_STOCK | VTSP_TBL_ONCE, routine);
    // Result 2 means read on; 1 or a negative result ends the wait without a reply.
    if (r < 0 || r == 1) return -1;
    if (r == 2) continue;
    // The result comes in its text form: "r", function code "42".
    if (len > 17 && m[VTSP_RCV_KIND] == 'r' && m[VTSP_RCV_CODE] == '4' && m[VTSP_RCV_CODE + 1] == '2') break;
  }
  if (req_tblTimerStop(routine) != 0) return -1;
  if (m[VTSP_RCV_RESULT] == '0') {
    b->advmode_result = 0;
  } else {
    b->advmode_result = -1;
    // Three digit characters give the refusal value: "205" becomes 2 * 100 + 0 * 10 + 5 = 205. The
    // length test in the loop guarantees that byte 17 was received.
    b->advmode_value = (DWORD)((m[15] - '0') * 100 + (m[16] - '0') * 10 + (m[17] - '0'));
  }
  return 0;
}
