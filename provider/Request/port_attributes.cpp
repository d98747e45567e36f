// Port attributes ("D" 12): mounted, in service, port kind and, for
// extensions, park group, telephone type, button kit and line keys. Third
// party: one sweep per port kind; first party: the own extension and the
// trunks on its keys, one by one.
#include "vtsp_req.h"
#include "vtsp_rowword.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Asks the PBX for port attributes and writes them into the rows of the port tables. A full build
// sends one query per port kind and parses the answers in port order; otherwise single ports are
// queried and their answers copied out first. Both ways end in the same setters, which check the
// bytes they use and refuse unknown values, and a refusal ends the whole step. The port counts in
// G_tsp_bastblp must be known before, since they decide how many answers are awaited.
#define ATTR_LEN 22
// These are byte offsets into the answer. The highest, 20, lies within ATTR_LEN, so the setters
// index without a test of their own and rely on the length check made before they are called.
#define ATTR_MOUNTED 11
#define ATTR_KIND 12
#define ATTR_PARTIES 13
#define ATTR_TRANSFER 14
#define ATTR_RINGS 15
#define ATTR_OOS 16
#define ATTR_PARKG 17
#define ATTR_TELTYPE 18
#define ATTR_KIT 19
#define ATTR_LINEKEYS 20

// Any mode other than third party counts as first party. The base table is read unchecked, so
// callers must have made sure that it exists.
bool FirstParty() { return G_tsp_bastblp->tsp_mode != VTSP_MODE_3RDPARTY; }

// A rebuild writes the rows TAPI's threads read without a lock: only what
// changes is written, and the state words whole.
void StorePort(char *field, const char *port) {
  // The terminator is compared too, so a field with the right four characters but more text behind
  // them is still rewritten.
  if (memcmp(field, port, 4) == 0 && field[4] == '\0') return;
  memcpy(field, port, 4);
  field[4] = '\0';
}

// A value the field does not allow: refused, and said why.
int Refuse(const char *routine, const char *port, const char *field, BYTE value) {
  REQ_ERRLOG(VTSP_ERR_PBX_KIND, value, "%s  %d  %s() port[%.4s] %s[%u]!", routine, port, field, (unsigned)value);
  return -1;
}

// Mounted byte: 0 not mounted (state 99), 1 mounted, else refused.
int Mounted(const BYTE *a, DWORD *mount, DWORD *state, const char *routine, const char *port) {
  if (a[ATTR_MOUNTED] == 0) {
    *mount = 0;
    *state = VTSP_NOTMOUNTED;
    return 0;
  }
  // A mounted port gets just its flag; the state word keeps what it held. A refused value changes
  // neither of the two.
  if (a[ATTR_MOUNTED] == 1) {
    *mount = 1;
    return 0;
  }
  return Refuse(routine, port, "mounted", a[ATTR_MOUNTED]);
}

// Accepts 0 or 1 and leaves the word alone if it already holds that value.
int OutOfService(const BYTE *a, DWORD *flag, const char *routine, const char *port) {
  if (a[ATTR_OOS] > 1) return Refuse(routine, port, "outofservice", a[ATTR_OOS]);
  if (com_RowWordLoad(*flag) != a[ATTR_OOS]) com_RowWordStore(*flag, a[ATTR_OOS]);
  return 0;
}

// One sweep: one query for all ports of a kind, then each port's answer in
// order, each with a fresh answer timer.
template <typename Parse>
int Sweep(const char *routine, const char *queryport, char letter, DWORD first, DWORD count, Parse parse) {
  if (req_dtspQuerySend('D', 12, queryport, routine) != 0) return -1;
  // With no ports there is no answer to wait for, so the timer begun with the query is stopped
  // here.
  if (count == 0) return req_dtspTimerStop(routine);
  for (DWORD i = 0; i < count; i++) {
    char port[VTSP_PORTID_SIZE];
    req_PortText(letter, first + i, port);
    // The first answer runs under the timer begun with the query, so a new one is started from the
    // second answer on.
    if (i > 0 && req_dtspTimerStart(routine) != 0) return -1;
    if (req_dtspQueryAwait('d', 12, port, VTSP_QRY_DROP, routine) != 0) return -1;
    if (req_dtspAnswerLen(ATTR_LEN, routine) != 0) return -1;
    if (parse(i, G_tsp_reqrcvbuff, port) != 0) return -1;
  }
  return 0;
}

} // namespace

// Fields are checked and stored in turn, so a refusal midway leaves the earlier ones already
// written.
int req_k7qxSetPortAttributeAllData_Extension(VTSP_EXTTBL *e, const BYTE *a, const char *port) {
  static const char kName[] = "req_k7qxSetPortAttributeAllData_Extension";
  StorePort(e->port, port);
  if (Mounted(a, &e->mount_flag, &e->ext_state, kName, port) != 0) return -1;
  // The kind is checked for unmounted ports as well, so an unknown letter is refused even when the
  // mounted byte is 0.
  switch (a[ATTR_KIND]) {
  case 'A': e->term_kind = 1; break;
  case 'D': e->term_kind = 2; break;
  case 'P': e->term_kind = 3; break;
  case 'S': e->term_kind = 6; break;
  default: return Refuse(kName, port, "kind", a[ATTR_KIND]);
  }
  if (a[ATTR_TRANSFER] > 1) return Refuse(kName, port, "transfer", a[ATTR_TRANSFER]);
  if (OutOfService(a, &e->outofservice_flag, kName, port) != 0) return -1;
  // The park group indexes the park table: one beyond its 64 groups is refused.
  if (a[ATTR_PARKG] > VTSP_PARK_GROUPS) return Refuse(kName, port, "ParkGNo", a[ATTR_PARKG]);
  // Zero passes the check and stands for an extension outside every park group, which the park
  // status query then skips.
  e->ParkGNo = a[ATTR_PARKG];
  // The type number becomes a single bit: 0 gives 1, 3 gives 8 and 6 gives 64. A number above 6 is
  // not refused and leaves the previous value.
  if (a[ATTR_TELTYPE] <= 6) e->TelType = 1u << a[ATTR_TELTYPE];
  e->KitNo = a[ATTR_KIT];
  e->MaxLineKeys = a[ATTR_LINEKEYS];
  G_tsp_bastblp->ext_attribute = a[ATTR_RINGS];
  return 0;
}

// In first-party mode the entry counts as mounted whatever the answer says; the mounted byte is
// used in third-party mode alone.
int req_k7qxSetPortAttributeAllData_VirtualExt(VTSP_VEXTTBL *e, const BYTE *a, const char *port) {
  StorePort(e->port, port);
  if (FirstParty()) {
    e->mount_flag = 1;
    return 0;
  }
  return Mounted(a, &e->mount_flag, &e->vext_state, "req_k7qxSetPortAttributeAllData_VirtualExt", port);
}

int req_k7qxSetPortAttributeAllData_Trunk(VTSP_TRKTBL *e, const BYTE *a, const char *port) {
  static const char kName[] = "req_k7qxSetPortAttributeAllData_Trunk";
  StorePort(e->port, port);
  if (Mounted(a, &e->mount_flag, &e->trk_state, kName, port) != 0) return -1;
  // The letters are shared with extensions but the numbers are not: A is 1 for an extension and 4
  // for a trunk.
  switch (a[ATTR_KIND]) {
  case 'A': e->trk_kind = 4; break;
  case 'D': e->trk_kind = 5; break;
  default: return Refuse(kName, port, "kind", a[ATTR_KIND]);
  }
  return OutOfService(a, &e->outofservice_flag, kName, port);
}

int req_k7qxSetPortAttributeAllData_VoiceMail(VTSP_VOMLTBL *e, const BYTE *a, const char *port) {
  StorePort(e->port, port);
  if (FirstParty()) {
    e->mount_flag = 1;
    return 0;
  }
  return Mounted(a, &e->mount_flag, &e->voml_state, "req_k7qxSetPortAttributeAllData_VoiceMail", port);
}

int req_k7qxSetPortAttributeAllData_Conf(VTSP_CONFTBL *e, const BYTE *a, const char *port) {
  StorePort(e->port, port);
  if (FirstParty()) {
    e->mount_flag = 1;
    G_tsp_bastblp->conf_num = 32;
    return 0;
  }
  if (Mounted(a, &e->mount_flag, &e->conf_state, "req_k7qxSetPortAttributeAllData_Conf", port) != 0) return -1;
  // Keeps the largest party count seen: answers of 8, 32 and 16 leave 32. The value is not reset
  // here, so a smaller count never lowers it.
  if (a[ATTR_PARTIES] > G_tsp_bastblp->conf_num) G_tsp_bastblp->conf_num = a[ATTR_PARTIES];
  return 0;
}

int req_k7qxSetPortAttributeAllData_TrnkG(VTSP_TRKGTBL *e, const BYTE *a, const char *port) {
  StorePort(e->port, port);
  if (FirstParty()) {
    e->mount_flag = 1;
    return 0;
  }
  return Mounted(a, &e->mount_flag, &e->trkg_state, "req_k7qxSetPortAttributeAllData_TrnkG", port);
}

// Copies the answer out of the shared receive buffer, so the caller's bytes outlast the next
// query. The caller must supply room for ATTR_LEN bytes.
int req_dtspGetPortAttribute_Pbx(const char *port, BYTE *answer) {
  static const char kName[] = "req_dtspGetPortAttribute_Pbx";
  if (req_dtspQuery('D', 12, port, 'd', 12, port, VTSP_QRY_DROP, kName) != 0) return -1;
  if (req_dtspAnswerLen(ATTR_LEN, kName) != 0) return -1;
  memcpy(answer, G_tsp_reqrcvbuff, ATTR_LEN);
  return 0;
}

int req_dtspSetPortAttribute_Extension() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr || G_tsp_exttblp == nullptr || G_tsp_1stMyExtIndex >= b->ext_portnum) return -1;
  char port[VTSP_PORTID_SIZE];
  req_PortText('E', G_tsp_1stMyExtIndex + 1, port);
  BYTE answer[ATTR_LEN];
  if (req_dtspGetPortAttribute_Pbx(port, answer) != 0) return -1;
  return req_k7qxSetPortAttributeAllData_Extension(&G_tsp_exttblp[G_tsp_1stMyExtIndex], answer, port);
}

int req_dtspSetPortAttributeAll_Extension() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  DWORD ext = b->ext_portnum;
  // Extensions and virtual extensions share one run of E numbers and therefore one sweep. With 40
  // extensions and 8 virtual ones, E001 to E040 fill the extension rows, and E041, at i = 40, goes
  // to virtual row 0.
  return Sweep("req_dtspSetPortAttributeAll_Extension", "E999", 'E', 1, ext + b->vext_portnum,
               [ext](DWORD i, const BYTE *a, const char *port) {
                 if (i < ext) return req_k7qxSetPortAttributeAllData_Extension(&G_tsp_exttblp[i], a, port);
                 return req_k7qxSetPortAttributeAllData_VirtualExt(&G_tsp_vexttblp[i - ext], a, port);
               });
}

int req_dtspSetPortAttributeAll_Trunk() {
  return Sweep("req_dtspSetPortAttributeAll_Trunk", "T000", 'T', 1, G_tsp_bastblp->trk_portnum,
               [](DWORD i, const BYTE *a, const char *port) {
                 return req_k7qxSetPortAttributeAllData_Trunk(&G_tsp_trktblp[i], a, port);
               });
}

int req_dtspSetPortAttributeAll_VoiceMail() {
  return Sweep("req_dtspSetPortAttributeAll_VoiceMail", "V000", 'V', 1, G_tsp_bastblp->voc_portnum,
               [](DWORD i, const BYTE *a, const char *port) {
                 return req_k7qxSetPortAttributeAllData_VoiceMail(&G_tsp_vomltblp[i], a, port);
               });
}

int req_dtspSetPortAttributeAll_Conference() {
  return Sweep("req_dtspSetPortAttributeAll_Conference", "C000", 'C', 1, G_tsp_bastblp->cnf_portnum,
               [](DWORD i, const BYTE *a, const char *port) {
                 return req_k7qxSetPortAttributeAllData_Conf(&G_tsp_conftblp[i], a, port);
               });
}

int req_dtspSetPortAttributeAll_TrunkGroup() {
  return Sweep("req_dtspSetPortAttributeAll_TrunkGroup", "G000", 'G', 1, G_tsp_bastblp->trkgrp_portnum,
               [](DWORD i, const BYTE *a, const char *port) {
                 return req_k7qxSetPortAttributeAllData_TrnkG(&G_tsp_trkgtblp[i], a, port);
               });
}

int req_dtspSetPortAttributeAll() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return -1;
  // A bridge mode of 1 or 2 takes the full sweeps even in first-party mode, which is why the
  // setters for virtual extensions, voice mail, conferences and trunk groups still test the mode.
  if (b->tsp_mode != VTSP_MODE_3RDPARTY && b->brigeMode != 1 && b->brigeMode != 2)
    return req_dtspSetPortAttribute_Extension();
  if (req_dtspSetPortAttributeAll_Extension() != 0) return -1;
  if (req_dtspSetPortAttributeAll_Trunk() != 0) return -1;
  if (req_dtspSetPortAttributeAll_VoiceMail() != 0) return -1;
  if (req_dtspSetPortAttributeAll_Conference() != 0) return -1;
  return req_dtspSetPortAttributeAll_TrunkGroup();
}

// Queries the trunks found on the own extension's keys, so the key table must be filled first;
// without one there is nothing to do. A trunk that sits on two keys is queried twice.
int req_dtspSetPortAttributeKVR_Trunk() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr || G_tsp_exttblp == nullptr || G_tsp_1stMyExtIndex >= b->ext_portnum) return -1;
  const VTSP_KEYTBL *keys = G_tsp_exttblp[G_tsp_1stMyExtIndex].keytblp;
  if (keys == nullptr) return 0;
  for (DWORD k = 0; k < VTSP_KEYTBL_NUM; k++) {
    if (keys[k].key_number == 0 || keys[k].brg_port[0] != 'T') continue;
    char port[VTSP_PORTID_SIZE];
    memcpy(port, keys[k].brg_port, 4);
    port[4] = '\0';
    // The digits after the letter give the row: T012 is 12 and fills row 11. Text without digits
    // gives 0 and is skipped below.
    DWORD n = (DWORD)strtoul(port + 1, nullptr, 10);
    // A key naming a trunk the PBX does not have names no entry.
    if (n == 0 || n > b->trk_portnum || G_tsp_trktblp == nullptr) continue;
    BYTE answer[ATTR_LEN];
    if (req_dtspGetPortAttribute_Pbx(port, answer) != 0) return -1;
    if (req_k7qxSetPortAttributeAllData_Trunk(&G_tsp_trktblp[n - 1], answer, port) != 0) return -1;
  }
  return 0;
}
