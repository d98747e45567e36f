// The first-party start-up: the PBX accepts the extension number ("P") and
// starts the PC connection ("D" 15), then the tables of that one extension
// and the ports it shares keys with are built, and its line settings and
// monitored phones are read from the registry.
#include "vtsp_req.h"

#include "req_link_weak.h"
#include "vtsp_reqtbl.h"

#include <cstdio>
#include <cstdlib>

#include "vtsp_core.h"
#include "vtsp_event.h"
#include "vtsp_link.h"
#include "vtsp_lock.h"
#include "vtsp_memory.h"
#include "vtsp_port.h"

namespace {

// Waits for the answer of "P" or "D" 15: letter at 7, code at 8.
int AwaitLogin(char letter, BYTE code, DWORD minlen, const char *routine) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  // The time runs from entry, however many other messages come in between. socktimer counts in
  // seconds, so 30 gives a bound of 30,000 ms plus VTSP_QRY_GRACE_MS.
  const DWORD started = GetTickCount();
  const DWORD bound = b->socktimer * 1000 + VTSP_QRY_GRACE_MS;
  for (;;) {
    // A timeout of 0 only looks at the event. A failed wait ends the login just as a shutdown
    // does.
    DWORD w = WaitForSingleObject(G_tsp_DOWN, 0);
    if (w == WAIT_OBJECT_0 || w == WAIT_FAILED) return -1;
    // The buffer is shared and is cleared each turn, so that the bytes tested below cannot be left
    // over from an earlier, longer message. len is set again because it comes back as the received
    // length.
    memset(G_tsp_reqrcvbuff, 0, sizeof(G_tsp_reqrcvbuff));
    DWORD len = sizeof(G_tsp_reqrcvbuff);
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    if (com_dtspRecv(&len, G_tsp_reqrcvbuff, &c, &d) != 0) {
      REQ_ERRLOG(c, d, "%s  %d  %s()==>com_dtspRecv()!", routine);
      return -1;
    }
    const BYTE *m = G_tsp_reqrcvbuff;
    if (com_k7qx1stRcvDenbun_ErrChk(m) != 0) return -1;
    // The provider is going down: nothing is awaited any more.
    if (len >= 10 && m[7] == 'e' && m[8] == 'E' && m[9] == 'D') return -1;
    // Bytes 7 and 8 count only when the length covers them. A message that does not match is
    // dropped and the loop goes on.
    if (len >= 9 && m[0] == VTSP_STX && m[7] == (BYTE)letter && m[8] == code) {
      // req_dtspAnswerLen is handed the minimum but not the received length, so that is stored
      // first. On success the answer stays in G_tsp_reqrcvbuff, where the callers read their
      // result.
      G_tsp_reqrcvlen = len;
      if (req_dtspAnswerLen(minlen, routine) != 0) return -1;
      return 0;
    }
    // Tested after the match, so an answer that comes late is still taken. The unsigned difference
    // stays right when the tick count wraps to 0.
    if (GetTickCount() - started > bound) {
      REQ_ERRLOG(VTSP_ERR_EVT_TIMEOUT, 0, "%s  %d  %s()==>no answer [%c]!", routine, letter);
      return -1;
    }
  }
}

// Any value but 0 counts here, while the extension loop of req_1stMakeTable asks for 1 or 2. The
// base table must exist.
bool BridgeMode() { return G_tsp_bastblp->brigeMode != 0; }

// Leaves dwAddressID alone: req_k7qx1stGetRegData numbers the entries before it clears them.
void ClearMonitor(VTSP_MONTBL &m) {
  m.used = 0;
  memset(m.port, 0, sizeof(m.port));
  memset(m.ext_number, 0, sizeof(m.ext_number));
  memset(m.ext_name, 0, sizeof(m.ext_name));
  m.mounted = 0;
  m.state1 = 0;
  m.state2 = 0;
}

// The limit of 22 characters fits the caller's buffer of 40: 10 for the first word and its blank,
// 22, 7 for the last word and the final zero.
void DefaultLineName(const VTSP_EXTTBL *own, char *out, size_t size) {
  snprintf(out, size, "EXTENSION %.22s Keyset", own->ext_number);
}

// The key Device\Multi with no monitored phone.
int MakeMulti(HKEY key) {
  // The results are gathered with OR, so one failed write does not keep the remaining values from
  // being written.
  int rc = req_RegSetDW(key, "NumMonitorPhone", 0);
  for (int n = 0; n < VTSP_MONTBL_NUM; n++) {
    char name[32];
    snprintf(name, sizeof(name), "MonitorPhone%d", n);
    rc |= req_RegSetSZ(key, name, "");
  }
  return rc;
}

// Cuts a text that is too long and ends it with a zero in either case. size must not be 0, or size
// - 1 would wrap.
void CopyText(char *dst, size_t size, const char *src) {
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

int OpenSub(const char *sub, HKEY *key, BOOL *created) { return req_RegOpenOrCreate(sub, key, created); }

} // namespace

// Returns 0 when the PBX accepts the number, 1 when it refuses it and -1 when the exchange itself
// fails. A null number is sent as an empty one, and the length is held to 255 because it travels
// in one byte. For "205" the payload length is 6 and 14 bytes are sent.
int req_k7qx1stExtNumAttestation(const char *extnumber) {
  static const char kName[] = "req_k7qx1stExtNumAttestation";
  size_t n = extnumber != nullptr ? strlen(extnumber) : 0;
  if (n > 255) n = 255;
  BYTE dg[8 + 3 + 255] = {};
  com_PutLE32(dg, 0);
  com_PutLE32(dg + 4, (DWORD)n + 3);
  dg[8] = 'P';
  dg[9] = 0;
  dg[10] = (BYTE)n;
  if (n > 0) memcpy(dg + 11, extnumber, n);
  if (req_dtspQuerySendRaw(dg, 8 + 3 + (DWORD)n, kName) != 0) return -1;
  // The minimum of 10 makes sure that byte 9, the PBX's verdict, was really received.
  if (AwaitLogin('p', 0, 10, kName) != 0) return -1;
  // The PBX's own refusal, told from an answer that never came.
  if (G_tsp_reqrcvbuff[9] != 0) return 1;
  return req_dtspTimerStop(kName);
}

int req_k7qx1stPCConnectionStart() {
  static const char kName[] = "req_k7qx1stPCConnectionStart";
  BYTE dg[8 + 2] = {};
  com_PutLE32(dg, 0);
  com_PutLE32(dg + 4, 2);
  dg[8] = 'D';
  dg[9] = 15;
  if (req_dtspQuerySendRaw(dg, sizeof(dg), kName) != 0) return -1;
  if (AwaitLogin('d', 15, 11, kName) != 0) return -1;
  // The number is 16 bits wide at offset 9, hence the minimum of 11 above. It counts from 1 and
  // the table index from 0, so 0 has to be refused before 1 is taken off, or the index would wrap.
  DWORD number = com_GetLE16(G_tsp_reqrcvbuff + 9);
  if (number == 0) {
    REQ_ERRLOG(VTSP_ERR_PBX_PORT, number, "%s  %d  %s() own extension number 0!", kName);
    return -1;
  }
  // After a lost link the tables stand for the extension the provider
  // logged in as: an answer naming another one is not taken (the one line
  // TAPI holds would move to a row built for no device).
  if (G_tsp_exttblp != nullptr && number - 1 != G_tsp_1stMyExtIndex) {
    REQ_ERRLOG(VTSP_ERR_PBX_PORT, number, "%s  %d  %s() own extension number %u, not %u!", kName, (unsigned)number,
               (unsigned)G_tsp_1stMyExtIndex + 1);
    req_dtspTimerStop(kName);
    return -1;
  }
  // The index is stored only while no extension table exists; later logins have already been
  // checked against it.
  if (G_tsp_exttblp == nullptr) G_tsp_1stMyExtIndex = number - 1;
  return req_dtspTimerStop(kName);
}

// Sets the blocked flag of the trunks in a list such as "3,10-12", which marks rows 2 and 9 to 11.
// It only sets flags and clears none. A null list or a trunk table that does not exist is no
// error.
int req_k7qx1stBlockTrunk(const char *list) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr || G_tsp_trktblp == nullptr || list == nullptr) return 0;
  const char *p = list;
  while (*p != '\0') {
    const char *end = strchr(p, ',');
    size_t n = end != nullptr ? (size_t)(end - p) : strlen(p);
    char item[402];
    // A longer item is cut to what the buffer holds; p still moves on by the comma found in the
    // full list.
    if (n >= sizeof(item)) n = sizeof(item) - 1;
    memcpy(item, p, n);
    item[n] = '\0';
    DWORD from = 0, to = 0;
    char *dash = strchr(item, '-');
    if (dash != nullptr) {
      *dash = '\0';
      from = (DWORD)atoi(item);
      // A range without its end marks nothing.
      to = dash[1] != '\0' ? (DWORD)atoi(dash + 1) : 0;
    } else {
      from = to = (DWORD)atoi(item);
    }
    // Numbers the PBX has no trunk for are left out.
    if (from >= 1 && to >= from) {
      // With 8 trunks "6-20" marks 6 to 8, and "10-12" marks nothing because the loop then starts
      // above its end. Empty items and words give 0 from atoi and fail the test above.
      if (to > b->trk_portnum) to = b->trk_portnum;
      for (DWORD t = from; t <= to; t++) G_tsp_trktblp[t - 1].blocked = 1;
    }
    if (end == nullptr) break;
    p = end + 1;
  }
  return 0;
}

// Maps the monitor table and fills the own row from three registry keys. A value that cannot be
// read is replaced by its default, which is also written back. The region is named after the port
// text, so own->port must be set before the call.
int req_k7qx1stGetRegData(VTSP_EXTTBL *own) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr || own == nullptr) return -1;

  char name[VTSP_REGIONNAME_SIZE];
  snprintf(name, sizeof(name), "%.4sMonitor", own->port);
  LPVOID a = nullptr;
  HANDLE h = nullptr;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_GetShereMem(name, VTSP_MONTBL_NUM * sizeof(VTSP_MONTBL), &a, &h, &code, &detail) != 0) {
    REQ_ERRLOG(code, detail, "%s  %d  req_k7qx1stGetRegData()==>com_GetShereMem()!");
    // Pointer and count are emptied together, so that nobody walks a table that was not mapped.
    own->montbl_handle = nullptr;
    memset(own->montblmei, 0, sizeof(own->montblmei));
    own->montblp = nullptr;
    own->montbl_num = 0;
    return -1;
  }
  own->montbl_handle = h;
  snprintf(own->montblmei, sizeof(own->montblmei), "%s", name);
  own->montblp = static_cast<VTSP_MONTBL *>(a);
  own->montbl_num = VTSP_MONTBL_NUM;
  // The entries get consecutive numbers: with 24 of them, 185 to 208.
  for (DWORD i = 0; i < VTSP_MONTBL_NUM; i++) own->montblp[i].dwAddressID = 185 + i;

  char linename[40];
  DefaultLineName(own, linename, sizeof(linename));

  HKEY dev = nullptr;
  BOOL created = FALSE;
  if (OpenSub(VTSP_REG_1STDEVICE, &dev, &created) != 0) return -1;
  req_RegSetDW(dev, "DeviceID", own->dwDeviceID);
  DWORD mode = 2;
  // A new key and a missing value end alike: mode is set again, so it does not depend on what the
  // failed read left in it.
  if (created || req_RegGetDW(dev, "CallMode", &mode) != 0) {
    mode = 2;
    req_RegSetDW(dev, "CallMode", 2);
  }
  own->CallMode = mode;
  RegCloseKey(dev);

  HKEY key = nullptr;
  if (OpenSub(VTSP_REG_1STSINGLE, &key, &created) != 0) return -1;
  // The defaults go into the registry first and are then read back below, so a new key and an old
  // one take the same path.
  if (created) {
    req_RegSetSZ(key, "LineName", linename);
    req_RegSetSZ(key, "LineAddress", own->ext_number);
    req_RegSetSZ(key, "BlockTrunk", "");
    req_RegSetDW(key, "CallNotifyType", 0);
    req_RegSetDW(key, "CallNotify", 3);
  }
  char text[VTSP_REG_TEXTMAX];
  // The read is limited to the size of own->LineAddress, not of text, because the value is copied
  // there. An empty address takes the other branch even if ext_number is empty too, and the line
  // name then ends up empty.
  if (req_RegGetSZ(key, "LineAddress", text, sizeof(own->LineAddress)) == 0 && text[0] != '\0' &&
      strcmp(text, own->ext_number) == 0) {
    CopyText(own->LineAddress, sizeof(own->LineAddress), text);
    req_RegGetSZ(key, "LineName", own->LineName, sizeof(own->LineName));
  } else {
    // The PC now serves another extension: its old line name does not fit.
    req_RegSetSZ(key, "LineAddress", own->ext_number);
    req_RegSetSZ(key, "LineName", "");
    CopyText(own->LineAddress, sizeof(own->LineAddress), own->ext_number);
    own->LineName[0] = '\0';
  }
  if (req_RegGetSZ(key, "BlockTrunk", own->BlockTrunk, sizeof(own->BlockTrunk)) != 0) {
    req_RegSetSZ(key, "BlockTrunk", "");
    own->BlockTrunk[0] = '\0';
  }
  if (req_RegGetDW(key, "CallNotifyType", &own->CallNotifyType) != 0) {
    req_RegSetDW(key, "CallNotifyType", 0);
    own->CallNotifyType = 0;
  }
  if (req_RegGetDW(key, "CallNotify", &own->CallNotify) != 0) {
    req_RegSetDW(key, "CallNotify", 3);
    own->CallNotify = 3;
  }
  RegCloseKey(key);

  if (OpenSub(VTSP_REG_1STMULTI, &key, &created) != 0) return -1;
  if (created) MakeMulti(key);
  DWORD count = 0;
  if (req_RegGetDW(key, "NumMonitorPhone", &count) != 0) {
    req_RegSetDW(key, "NumMonitorPhone", 0);
    count = 0;
  }
  // The monitor table has 24 entries; a larger count reads no further.
  if (count > VTSP_MONTBL_NUM) count = VTSP_MONTBL_NUM;
  for (DWORD n = 0; n < count; n++) {
    char vname[32];
    snprintf(vname, sizeof(vname), "MonitorPhone%u", (unsigned)n);
    VTSP_MONTBL &m = own->montblp[n];
    if (req_RegGetSZ(key, vname, text, sizeof(text)) != 0) {
      req_RegSetSZ(key, vname, "");
      ClearMonitor(m);
      continue;
    }
    // Cleared before the new port goes in, so an empty text leaves the entry unused. Only the port
    // is known here; req_1stMakeTable adds number, name and mount state from the extension table.
    ClearMonitor(m);
    if (text[0] != '\0') {
      m.used = 1;
      memcpy(m.port, text, 4);
      m.port[4] = '\0';
    }
  }
  RegCloseKey(key);
  return req_k7qx1stBlockTrunk(own->BlockTrunk);
}

// Builds the tables in a fixed order and gives up at the first step that fails, leaving what is
// already built in place. The system data must come first, since the counts in the base table
// bound the loops below.
int req_1stMakeTable() {
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return -1;
  if (req_dtspGetEachSystemData() != 0) return -1;
  // The PBX named the own extension before it told how many there are.
  if (G_tsp_1stMyExtIndex >= b->ext_portnum) {
    REQ_ERRLOG(VTSP_ERR_PBX_PORT, G_tsp_1stMyExtIndex + 1, "%s  %d  req_1stMakeTable() own extension %u of %u!",
               (unsigned)(G_tsp_1stMyExtIndex + 1), (unsigned)b->ext_portnum);
    return -1;
  }
  if (req_dtspGetEachTableArea() != 0) return -1;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_dtspMakeSemaphores_2(&code, &detail) != 0) {
    REQ_ERRLOG(code, detail, "%s  %d  req_k7qx1stMakeTbls()==>com_dtspMakeSemaphores_2!");
    return -1;
  }

  for (DWORD i = 0; i < b->ext_portnum; i++) {
    VTSP_EXTTBL &x = G_tsp_exttblp[i];
    // 0xFFFFFFFF stands for no line device. The own extension is the one row that gets a real ID,
    // the first of the provider's range.
    x.dwDeviceID = 0xFFFFFFFF;
    if (i == G_tsp_1stMyExtIndex) {
      x.dwDeviceID = b->dwLineDeviceIDBase;
      if (req_dtspSetPortAttribute_Extension() != 0) return -1;
      if (b->brigeMode == 0) break;
    } else if (b->brigeMode == 1 || b->brigeMode == 2) {
      req_PortText('E', i + 1, x.port);
      x.mount_flag = 0;
      x.term_kind = 2;
      x.outofservice_flag = 0;
    }
  }
  for (DWORD i = 0; i < b->vext_portnum; i++) {
    VTSP_VEXTTBL &v = G_tsp_vexttblp[i];
    v.dwDeviceID = 0xFFFFFFFF;
    if (BridgeMode()) {
      // Virtual extensions continue the numbering of the real ones: with 100 extensions the first
      // virtual one is number 101.
      req_PortText('E', b->ext_portnum + i + 1, v.port);
      v.mount_flag = 1;
    }
  }
  for (DWORD i = 0; i < b->trk_portnum; i++) {
    VTSP_TRKTBL &t = G_tsp_trktblp[i];
    t.dwDeviceID = 0xFFFFFFFF;
    if (BridgeMode()) {
      req_PortText('T', i + 1, t.port);
      // Trunks start as not mounted, unlike the virtual extensions above. req_dtspMakeCallTable
      // gives a call page only to a trunk whose flag is 1 by then.
      t.mount_flag = 0;
      t.trk_kind = 5;
      t.outofservice_flag = 0;
    }
  }
  if (BridgeMode()) {
    for (DWORD i = 0; i < b->voc_portnum; i++) {
      req_PortText('V', i + 1, G_tsp_vomltblp[i].port);
      G_tsp_vomltblp[i].mount_flag = 1;
    }
    for (DWORD i = 0; i < b->cnf_portnum; i++) {
      req_PortText('C', i + 1, G_tsp_conftblp[i].port);
      G_tsp_conftblp[i].mount_flag = 1;
    }
    b->conf_num = 32;
    for (DWORD i = 0; i < b->trkgrp_portnum; i++) {
      req_PortText('G', i + 1, G_tsp_trkgtblp[i].port);
      G_tsp_trkgtblp[i].mount_flag = 1;
    }
  }

  // The bridge step must stay ahead of the call tables: in this mode they take a trunk or virtual
  // extension only if its brgentrysu is not 0, and unmount the others.
  if (req_k7qxMakeKeyTbl() != 0) return -1;
  if (req_dtspMakeBridgeData() != 0) return -1;
  if (BridgeMode() && req_dtspSetPortAttributeKVR_Trunk() != 0) return -1;
  if (req_dtspMakeCallTable() != 0) return -1;
  if (req_dtspMakePathThroughTable() != 0) return -1;
  if (req_k7qxMakeButtonTbl() != 0) return -1;
  if (req_dtspInitParkTbl(0) != 0) return -1;
  // Its result is not tested because it returns 0 in every case.
  req_dtspSetTableInit();
  if (req_dtspSetPortAddr_Extension() != 0) return -1;
  VTSP_EXTTBL *own = &G_tsp_exttblp[G_tsp_1stMyExtIndex];
  if (req_k7qx1stGetRegData(own) != 0) return -1;
  // Looks up each monitored port in the extension table and copies what the registry does not
  // hold. A port that matches no row keeps its empty name and mounted 0.
  for (DWORD n = 0; own->montblp != nullptr && n < own->montbl_num; n++) {
    VTSP_MONTBL &m = own->montblp[n];
    if (m.used == 0) continue;
    for (DWORD i = 0; i < b->ext_portnum; i++) {
      const VTSP_EXTTBL &x = G_tsp_exttblp[i];
      if (strncmp(x.port, m.port, 4) != 0 || x.port[0] == '\0') continue;
      memcpy(m.ext_number, x.ext_number, sizeof(m.ext_number));
      memcpy(m.ext_name, x.ext_name, sizeof(m.ext_name));
      m.mounted = x.mount_flag;
      break;
    }
  }
  if (req_dtspSetPortStatus() != 0) return -1;
  if (req_dtspSetTransfer() != 0) return -1;
  if (req_dtspSetParkStatus() != 0) return -1;
  // Leaves the timer's stop event set and its start event reset before the event step below.
  req_dtspTimerIdle();
  if (req_dtspStcEvtToMem() != 0) return -1;
  return 0;
}
