// Key tables of the extensions, the bridge tables of the ports their keys
// show, and the button-lamp tables of the phones.
#include <cstdio>
#include <cstring>

#include "vtsp_bastbl.h"
#include "vtsp_memory.h"
#include "vtsp_reqtbl_query.h"

namespace {

// Reads the keys of the extensions from the PBX and builds, for each port, the list of keys that
// show it. The steps share the brgentrysu counts and must run in order: the key tables are made,
// each stored key adds one to the count of its port, the bridge areas are sized from these counts,
// and the rows are filled by a second pass over the stored keys. In first-party mode only the own
// extension takes part, else the mounted ones do. The button-lamp tables are made apart from this,
// for the extensions whose keys are read.
const VTSP_BASTBL &Base() { return *G_tsp_bastblp; }
bool FirstParty() { return Base().tsp_mode != 0; }

bool IsOwn(DWORD i) { return i == G_tsp_1stMyExtIndex; }

// An extension that gets a key table.
bool KeyTableOwner(DWORD i) {
  // The bounds test comes before the mode test, so an own index that lies outside the table is
  // refused too.
  if (G_tsp_exttblp == nullptr || i >= Base().ext_portnum) return false;
  if (FirstParty()) return IsOwn(i);
  return G_tsp_exttblp[i].mount_flag == 1;
}

// An extension whose keys are read, bridged and given buttons.
bool KeyReader(DWORD i) {
  if (!KeyTableOwner(i)) return false;
  // In first-party mode the own extension is read even when it is out of service; in third-party
  // mode such an extension is passed over.
  if (FirstParty()) return true;
  return G_tsp_exttblp[i].outofservice_flag == 0;
}

bool CapTable() { return G_tsp_capkeytblp != nullptr && Base().capkey_portnum != 0; }

void ExtPort(DWORD i, char *out) { snprintf(out, 16, "E%03u", (unsigned)(i + 1)); }

// The brgentrysu of the port a key shows; none when the port lies outside
// its table (such a key gets no bridge row).
DWORD *RowCount(DWORD discri, DWORD index) {
  // Returns the counter's address so that callers can raise and lower it. Null doubles as the
  // bounds test for every kind of port.
  const VTSP_BASTBL &b = Base();
  switch (discri) {
  case 'E':
    return G_tsp_exttblp != nullptr && index < b.ext_portnum ? &G_tsp_exttblp[index].brgentrysu : nullptr;
  case 'V':
    return G_tsp_vexttblp != nullptr && index < b.vext_portnum ? &G_tsp_vexttblp[index].brgentrysu : nullptr;
  case 'T':
    return G_tsp_trktblp != nullptr && index < b.trk_portnum ? &G_tsp_trktblp[index].brgentrysu : nullptr;
  case 'G':
    return G_tsp_trkgtblp != nullptr && index < b.trkgrp_portnum ? &G_tsp_trkgtblp[index].brgentrysu : nullptr;
  case 'A':
    return CapTable() && index < VTSP_PORTNUM_MAX ? &G_tsp_capkeytblp[index].brgentrysu : nullptr;
  default:
    return nullptr;
  }
}

// The rows of the port a key shows.
VTSP_BRGTBL *Rows(DWORD discri, DWORD index) {
  // Does no bounds test of its own; call it only after RowCount has returned a counter for the
  // same port.
  switch (discri) {
  case 'E': return G_tsp_exttblp[index].brgtblp;
  case 'V': return G_tsp_vexttblp[index].brgtblp;
  case 'T': return G_tsp_trktblp[index].brgtblp;
  case 'G': return G_tsp_trkgtblp[index].brgtblp;
  case 'A': return G_tsp_capkeytblp[index].brgtblp;
  default: return nullptr;
  }
}

// Counts must start from zero before keys are read, because req_dtspSetKeyEntry only adds to them.
// With capkeys false the CAP key counts stay as they are.
void ClearRowCounts(bool capkeys) {
  const VTSP_BASTBL &b = Base();
  if (G_tsp_exttblp != nullptr)
    for (DWORD i = 0; i < b.ext_portnum; i++) G_tsp_exttblp[i].brgentrysu = 0;
  if (G_tsp_trktblp != nullptr)
    for (DWORD i = 0; i < b.trk_portnum; i++) G_tsp_trktblp[i].brgentrysu = 0;
  if (G_tsp_vexttblp != nullptr)
    for (DWORD i = 0; i < b.vext_portnum; i++) G_tsp_vexttblp[i].brgentrysu = 0;
  if (G_tsp_trkgtblp != nullptr)
    for (DWORD i = 0; i < b.trkgrp_portnum; i++) G_tsp_trkgtblp[i].brgentrysu = 0;
  if (capkeys && CapTable())
    for (DWORD i = 0; i < VTSP_PORTNUM_MAX; i++) G_tsp_capkeytblp[i].brgentrysu = 0;
}

// A key the tables have no place for: the PBX should never report one, and
// one key of one extension is not worth the start-up. It is left out of the
// key table, and so of the bridge rows, with a record.
int LeftOut(DWORD ext, DWORD key, const char *what) {
  // Returns 0, so the caller goes on with the next key, whereas a malformed answer stops the read.
  REQ_TBLLOG(VTSP_ERR_STS_INFORMATION, key, "%s  %d  req_dtspSetKeyEntry() E%03u %s: left out!", (unsigned)(ext + 1),
             what);
  return 0;
}

// Key 0xFF (with no port in the third-party read) ends an extension's keys.
bool NoMoreKeys(const BYTE *m) { return m[11] == 0xFF; }

} // namespace

// Stores one key answer and counts it on the port it shows. req_k7qxMakeKeyTbl must have made the
// extension's key table first, or the answer is refused.
int req_dtspSetKeyEntry(DWORD ext, const BYTE *m, DWORD len) {
  static const char *routine = "req_dtspSetKeyEntry";
  if (!KeyTableOwner(ext) || G_tsp_exttblp[ext].keytblp == nullptr)
    return req_tblBadAnswer(routine, ext, "keys of an extension without a key table");
  // Byte 17 is the last one used, by the callers, to see whether this was the final key.
  if (len < 18) return req_tblBadAnswer(routine, len, "short key answer");
  DWORD k = m[11];
  if (k < 1 || k > VTSP_KEYTBL_NUM) return LeftOut(ext, k, "key number outside 1-164");

  char port[16] = {0};
  com_k7qxPortNoConvertToStr(com_GetLE16(m + 12), port);
  DWORD n = 0;
  if (port[0] < 'A' || port[0] > 'Z' || !req_tblPortNumber(port, port[0], &n))
    return req_tblBadAnswer(routine, com_GetLE16(m + 12), "key shows no port");
  DWORD discri = 0, index = 0;
  const VTSP_BASTBL &b = Base();
  switch (port[0]) {
  case 'E':
    // E numbers above the real extensions are virtual ones. With 100 extensions E100 is entry 99
    // of the extension table and E101 is entry 0 of the virtual table. A number 0 makes the index
    // wrap and is caught by the test below.
    if (n <= b.ext_portnum) {
      discri = 'E';
      index = n - 1;
    } else {
      discri = 'V';
      index = n - b.ext_portnum - 1;
    }
    break;
  case 'T':
  case 'G':
  case 'A':
    discri = (DWORD)port[0];
    index = n - 1;
    break;
  default:
    return req_tblBadAnswer(routine, com_GetLE16(m + 12), "key shows a port of an unknown kind");
  }

  // A CAP key port with no CAP key table is kept with no row; any other
  // port the tables do not hold would name a row that is not there.
  if (n == 0 || (RowCount(discri, index) == nullptr && !(discri == 'A' && !CapTable())))
    return LeftOut(ext, k, "key shows a port beyond its table");

  // Entries are placed by key number, not by order of arrival, so key 1 is entry 0 and unused keys
  // leave gaps.
  VTSP_KEYTBL &e = G_tsp_exttblp[ext].keytblp[k - 1];
  // A key reported twice is counted once, on the port it shows last.
  if (e.key_number != 0) {
    // If key 5 shows T003 first and T004 later, the count of T003 goes back down and that of T004
    // goes up. This must happen before the entry is cleared, since its old port is read from it.
    DWORD *old = RowCount(e.port_discri, e.tbl_index);
    if (old != nullptr && *old > 0) (*old)--;
  }
  memset(&e, 0, sizeof(e));
  e.key_number = k;
  memcpy(e.brg_port, port, 4);
  // Values 0 to 7 are kept as 1 to 8; anything larger becomes 1.
  e.accmap = m[15] <= 7 ? (DWORD)m[15] + 1 : 1;
  e.ring_mode = m[16];
  e.port_discri = discri;
  e.tbl_index = index;
  e.key_state = 0;
  e.busy_flag = 0;
  DWORD *count = RowCount(discri, index);
  // Only a CAP key port without a CAP key table has no counter here; the key is still kept in the
  // table.
  if (count != nullptr) (*count)++;
  return 0;
}

// Gives each extension that owns a key table a named region with room for all 164 keys, for
// example E001key. The row is filled in only after its region was obtained, and the first failure
// ends the loop.
int req_k7qxMakeKeyTbl() {
  const VTSP_BASTBL &b = Base();
  for (DWORD i = 0; i < b.ext_portnum; i++) {
    if (!KeyTableOwner(i)) continue;
    VTSP_EXTTBL &x = G_tsp_exttblp[i];
    char port[16];
    ExtPort(i, port);
    char name[VTSP_REGIONNAME_SIZE];
    snprintf(name, sizeof(name), "%.4skey", port);
    LPVOID addr = nullptr;
    HANDLE hnd = nullptr;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    if (com_GetShereMem(name, sizeof(VTSP_KEYTBL) * VTSP_KEYTBL_NUM, &addr, &hnd, &c, &d) != 0) {
      REQ_TBLLOG(c, d, "%s  %d  req_dtspKeyTblShutoku()==>com_GetShereMem()!");
      return -1;
    }
    x.keytbl_handle = hnd;
    snprintf(x.keytblmei, sizeof(x.keytblmei), "%s", name);
    x.keytblp = (VTSP_KEYTBL *)addr;
    x.keytbl_num = VTSP_KEYTBL_NUM;
  }
  return 0;
}

int req_dtspGetKeyTableAll() {
  static const char *routine = "req_dtspGetKeyTableAll";
  const VTSP_BASTBL &b = Base();
  ClearRowCounts(b.dwAhedFor == 4);
  // One request for E000 brings the keys of all extensions, which are then read in the order of
  // the extension table.
  if (req_tblSend('D', 13, "E000", routine) != 0) return -1;
  BYTE m[VTSP_RCVMSG_MAX];
  for (DWORD i = 0; i < b.ext_portnum; i++) {
    if (!KeyReader(i)) continue;
    char port[16];
    ExtPort(i, port);
    // Only key answers count towards the limit. Other messages are passed over, and the timer is
    // started anew for the next wait.
    for (DWORD answers = 0; answers < VTSP_KEYTBL_NUM;) {
      if (req_tblTimerStart(routine) != 0) return -1;
      DWORD len = 0;
      int r = req_tblRecv(m, &len, VTSP_TBL_DROP, routine);
      if (r != 0) return -1;
      if (!req_tblIsAnswer(m, len, 'd', 13)) continue;
      answers++;
      // The answers must come in the same order as the loop. One from another extension means the
      // two are out of step, and storing it would put the key on the wrong extension.
      if (!req_tblPortIs(m, len, port)) return req_tblBadAnswer(routine, i + 1, "key answer of another extension");
      if (req_tblTimerStop(routine) != 0) return -1;
      if (len < 18) return req_tblBadAnswer(routine, len, "short key answer");
      // The end marker carries no key, so it must be caught before req_dtspSetKeyEntry, which
      // would record it as a key left out.
      if (NoMoreKeys(m)) break;
      if (req_dtspSetKeyEntry(i, m, len) != 0) return -1;
      if (req_tblTimerStop(routine) != 0) return -1;
      // The last key is flagged in its own answer, so this test comes after the key has been
      // stored.
      if (m[17] == 1) break;
    }
  }
  return 0;
}

// answer must hold VTSP_RCVMSG_MAX bytes. On success the timer is still running, and stopping it
// is left to the caller.
int req_dtspGetPortBridgeData_Pbx(const char *port, BYTE *answer) {
  static const char *routine = "req_dtspGetPortBridgeData_Pbx";
  // Every wait is bounded by the answer timer, so a PBX that stops between
  // two keys ends the read instead of holding it.
  if (req_tblTimerStart(routine) != 0) return -1;
  for (;;) {
    DWORD len = 0;
    int r = req_tblRecv(answer, &len, VTSP_TBL_DROP, routine);
    if (r != 0) return -1;
    // Answers for other ports are skipped here, not treated as an error. The timer is not
    // restarted for them, so a stream of foreign messages cannot prolong the wait.
    if (!req_tblIsAnswer(answer, len, 'd', 13) || !req_tblPortIs(answer, len, port)) continue;
    if (len < 18) return req_tblBadAnswer(routine, len, "short key answer");
    return 0;
  }
}

int req_dtspGetKeyTable() {
  static const char *routine = "req_dtspGetKeyTable";
  DWORD own = G_tsp_1stMyExtIndex;
  if (!KeyTableOwner(own)) return req_tblBadAnswer(routine, own, "own extension without a key table");
  char port[16];
  ExtPort(own, port);
  if (req_tblSend('D', 13, port, routine) != 0) return -1;
  BYTE m[VTSP_RCVMSG_MAX];
  for (DWORD answers = 0; answers < VTSP_KEYTBL_NUM; answers++) {
    if (req_dtspGetPortBridgeData_Pbx(port, m) != 0) return -1;
    if (NoMoreKeys(m)) return req_tblTimerStop(routine);
    // The buffer size can stand in for the length, because the reader above has already refused
    // answers shorter than 18 bytes.
    if (req_dtspSetKeyEntry(own, m, VTSP_RCVMSG_MAX) != 0) return -1;
    if (m[17] == 1) return req_tblTimerStop(routine);
  }
  return req_tblTimerStop(routine);
}

// Makes the region for one port's rows, for example T003brg. name needs VTSP_REGIONNAME_SIZE bytes
// and stays empty unless the region was obtained.
int req_dtspGetBridgeTableArea(const char *port, DWORD rows, char *name, HANDLE *hnd, VTSP_BRGTBL **rowsp) {
  *hnd = nullptr;
  *rowsp = nullptr;
  name[0] = '\0';
  // A port that no key shows needs no region. This is a success with null rows, so users of the
  // rows must test the pointer.
  if (rows == 0) return 0;
  char rname[VTSP_REGIONNAME_SIZE];
  snprintf(rname, sizeof(rname), "%.4sbrg", port);
  LPVOID addr = nullptr;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_GetShereMem(rname, sizeof(VTSP_BRGTBL) * rows, &addr, hnd, &c, &d) != 0) {
    REQ_TBLLOG(c, d, "%s  %d  req_dtspGetBridgeTableArea()==>com_GetShereMem()!");
    return -1;
  }
  snprintf(name, VTSP_REGIONNAME_SIZE, "%s", rname);
  *rowsp = (VTSP_BRGTBL *)addr;
  return 0;
}

int req_dtspGetBridgeTable() {
  const VTSP_BASTBL &b = Base();
  char port[16];
// The return inside leaves req_dtspGetBridgeTable itself, so the first area that fails ends the
// whole step.
#define VTSP_BRGAREA(row, fmt, number)                                                                     \
  do {                                                                                                     \
    snprintf(port, sizeof(port), fmt, (unsigned)(number));                                                 \
    if (req_dtspGetBridgeTableArea(port, (row).brgentrysu, (row).brgtblmei, &(row).brgtbl_handle,          \
                                   &(row).brgtblp) != 0)                                                   \
      return -1;                                                                                           \
  } while (0)
  if (G_tsp_exttblp != nullptr)
    for (DWORD i = 0; i < b.ext_portnum; i++) VTSP_BRGAREA(G_tsp_exttblp[i], "E%03u", i + 1);
  if (G_tsp_trktblp != nullptr)
    for (DWORD i = 0; i < b.trk_portnum; i++) VTSP_BRGAREA(G_tsp_trktblp[i], "T%03u", i + 1);
  // Numbering goes on after the real extensions, matching the way req_dtspSetKeyEntry splits E
  // numbers.
  if (G_tsp_vexttblp != nullptr)
    for (DWORD i = 0; i < b.vext_portnum; i++) VTSP_BRGAREA(G_tsp_vexttblp[i], "E%03u", b.ext_portnum + i + 1);
  if (G_tsp_trkgtblp != nullptr)
    for (DWORD i = 0; i < b.trkgrp_portnum; i++) VTSP_BRGAREA(G_tsp_trkgtblp[i], "G%03u", i + 1);
  if (CapTable())
    for (DWORD i = 0; i < VTSP_PORTNUM_MAX; i++) VTSP_BRGAREA(G_tsp_capkeytblp[i], "A%03u", i + 1);
#undef VTSP_BRGAREA
  return 0;
}

// Goes through extensions and then keys, so a port's rows come out in that order. If key 5 of E001
// and key 7 of E002 show T003, its row 0 is E001 with key 5 and row 1 is E002 with key 7.
int req_dtspSetBridgeTable() {
  const VTSP_BASTBL &b = Base();
  for (DWORD i = 0; i < b.ext_portnum; i++) {
    if (!KeyReader(i) || G_tsp_exttblp[i].keytblp == nullptr) continue;
    char port[16];
    ExtPort(i, port);
    for (DWORD k = 0; k < VTSP_KEYTBL_NUM; k++) {
      const VTSP_KEYTBL &e = G_tsp_exttblp[i].keytblp[k];
      if (e.key_number == 0) continue;
      if (e.port_discri != 'E' && e.port_discri != 'V' && e.port_discri != 'T' && e.port_discri != 'G' &&
          e.port_discri != 'A')
        return req_tblBadAnswer("req_dtspSetBridgeTable", e.port_discri, "key of an unknown port kind");
      DWORD *count = RowCount(e.port_discri, e.tbl_index);
      // A CAP key port without a table has no counter and gets no row.
      if (count == nullptr || *count == 0) continue;
      VTSP_BRGTBL *rows = Rows(e.port_discri, e.tbl_index);
      if (rows == nullptr) continue;
      for (DWORD r = 0; r < *count; r++) {
        // A key number of 0 marks a free row. Each key takes the first free one and stops there.
        if (rows[r].key_number != 0) continue;
        memcpy(rows[r].ext_port, port, 4);
        rows[r].ext_index = i;
        rows[r].key_number = e.key_number;
        break;
      }
    }
  }
  return 0;
}

int req_dtspMakeBridgeDataAll() {
  // The order is fixed: the counts from the key read size the areas, and the areas must exist
  // before rows are written.
  if (req_dtspGetKeyTableAll() != 0) return -1;
  if (req_dtspGetBridgeTable() != 0) return -1;
  return req_dtspSetBridgeTable();
}

int req_dtspMakeBridgeData() {
  ClearRowCounts(true);
  // Without bridged keys no key is read, but the counts have been cleared, so walks over the rows
  // find nothing.
  if (Base().brigeMode == 0) return 0;
  if (req_dtspGetKeyTable() != 0) return -1;
  if (req_dtspGetBridgeTable() != 0) return -1;
  return req_dtspSetBridgeTable();
}

int req_k7qxMakebuttonLampTbl() {
  const VTSP_BASTBL &b = Base();
  // Without a phone table there is nowhere to attach the buttons, which is not an error.
  if (G_tsp_phntblp == nullptr) return 0;
  for (DWORD i = 0; i < b.ext_portnum; i++) {
    if (!KeyReader(i)) continue;
    char port[16];
    ExtPort(i, port);
    char name[VTSP_REGIONNAME_SIZE];
    snprintf(name, sizeof(name), "%.4s_ButtonLamp", port);
    LPVOID addr = nullptr;
    HANDLE hnd = nullptr;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    if (com_GetShereMem(name, sizeof(VTSP_BTNLAMPTBL) * VTSP_BTNLAMP_NUM, &addr, &hnd, &c, &d) != 0) {
      REQ_TBLLOG(c, d, "%s  %d  req_k7qxMakebuttonLampTbl()==>com_GetShereMem()!");
      return -1;
    }
    VTSP_PHNTBL &ph = G_tsp_phntblp[i];
    ph.dwNumButtonLamps = VTSP_BTNLAMP_NUM;
    ph.btnlamp_num = VTSP_BTNLAMP_NUM;
    snprintf(ph.btnlamptblmei, sizeof(ph.btnlamptblmei), "%s", name);
    ph.btnlamptbl_handle = hnd;
    ph.btnlamptblp = (VTSP_BTNLAMPTBL *)addr;
    // Set last, once the pointer and handle of the region are in place.
    ph.btnlamp_flag = 1;
  }
  return 0;
}

int req_k7qxMakeButtonTbl() { return req_k7qxMakebuttonLampTbl(); }
