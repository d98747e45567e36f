// The related-call-ID table: per related call ID the port pairs that carry
// it. Only the receive thread touches it, so it has no lock. Every ID is
// checked against the table's size before a slot is touched.
#include "vtsp_calltables.h"
#include "vtsp_rcv.h"

#include <cstring>

namespace {

// The slot of an ID that is allocated; none for 0, an ID beyond the table or
// a free slot.
VTSP_RELCALLSLOT *Slot(DWORD relid) {
  if (G_tsp_bastblp == nullptr || relid == 0 || relid >= VTSP_RELCALLID_SLOTS) return nullptr;
  VTSP_RELCALLSLOT *s = &G_tsp_bastblp->VTSP_RelatedCallID[relid];
  return s->inuse == 1 ? s : nullptr;
}

const VTSP_CALLTBLENTRY *Entry(const VTSP_CALLTBL *page, DWORD idx) {
  if (page == nullptr || idx >= VTSP_CALLTBL_ENTRIES) return nullptr;
  return &page->entry[idx];
}

bool PortEq(const char *a, const char *b) { return memcmp(a, b, VTSP_PORTID_SIZE) == 0; }

bool Empty(const char *port) {
  static const char zero[VTSP_PORTID_SIZE] = {};
  return memcmp(port, zero, VTSP_PORTID_SIZE) == 0;
}

// A port text of an entry as the five bytes a row holds (NUL-padded).
void Port5(char *out, const char *in) {
  memset(out, 0, VTSP_PORTID_SIZE);
  if (in != nullptr) memcpy(out, in, strnlen(in, VTSP_PORTID_SIZE - 1));
}

void FreeRow(VTSP_RELCALLSLOT *s, VTSP_RELCALLROW *r) {
  memset(r, 0, sizeof(*r));
  if (s->rownum > 0) s->rownum--;
  if (s->rownum == 0) s->inuse = 0;
}

// Rewrites the first row of the entry's port whose other port is want, or is
// empty with call state S.
int Change(const VTSP_CALLTBLENTRY *e, const char *want, DWORD relid, DWORD state) {
  VTSP_RELCALLSLOT *s = Slot(relid);
  if (s == nullptr || e == nullptr) return -1;
  char my[VTSP_PORTID_SIZE], other[VTSP_PORTID_SIZE];
  Port5(my, e->myportno);
  for (auto &r : s->row) {
    if (r.dwCallStates == 0 || !PortEq(r.port, my)) continue;
    if (PortEq(r.dsport, want) || (Empty(r.dsport) && r.dwCallStates == state)) {
      Port5(other, e->dsportno);
      memcpy(r.port, my, VTSP_PORTID_SIZE);
      memcpy(r.dsport, other, VTSP_PORTID_SIZE);
      r.dwCallStates = e->dwCallStates;
      return 0;
    }
  }
  return -1;
}

} // namespace

int rcv_InsertRelatedCallIDTBL(VTSP_CALLTBL *page, DWORD idx, DWORD relid) {
  VTSP_RELCALLSLOT *s = Slot(relid);
  const VTSP_CALLTBLENTRY *e = Entry(page, idx);
  if (s == nullptr || e == nullptr) return -1;
  for (auto &r : s->row) {
    if (r.dwCallStates != 0) continue;
    Port5(r.port, e->myportno);
    Port5(r.dsport, e->dsportno);
    // A free row is one whose state is 0; a call entry never holds 0 once
    // made, but keep the row taken even if it did.
    r.dwCallStates = e->dwCallStates != 0 ? e->dwCallStates : LINECALLSTATE_IDLE;
    s->rownum++;
    return 0;
  }
  return -1;
}

int rcv_ChangeRelatedCallIDTBL(VTSP_CALLTBL *page, DWORD idx, DWORD relid, DWORD state) {
  const VTSP_CALLTBLENTRY *e = Entry(page, idx);
  if (e == nullptr) return -1;
  char want[VTSP_PORTID_SIZE];
  Port5(want, e->dsportno);
  return Change(e, want, relid, state);
}

int rcv_ChangeRelatedCallIDTBL_VExt(VTSP_CALLTBL *page, DWORD idx, const char *vport, DWORD relid, DWORD state) {
  char want[VTSP_PORTID_SIZE];
  Port5(want, vport);
  return Change(Entry(page, idx), want, relid, state);
}

int rcv_ChangeRelatedCallIDTBL_Pic(const char *port, const char *other, const char *newother, DWORD relid) {
  VTSP_RELCALLSLOT *s = Slot(relid);
  if (s == nullptr) return -1;
  char p[VTSP_PORTID_SIZE], q[VTSP_PORTID_SIZE];
  Port5(p, port);
  Port5(q, other);
  for (auto &r : s->row)
    if (r.dwCallStates != 0 && PortEq(r.port, p) && PortEq(r.dsport, q)) {
      Port5(r.dsport, newother);
      return 0;
    }
  return -1;
}

int rcv_DeleteRelatedCallIDTBL(VTSP_CALLTBL *page, DWORD idx, DWORD relid) {
  VTSP_RELCALLSLOT *s = Slot(relid);
  const VTSP_CALLTBLENTRY *e = Entry(page, idx);
  if (s == nullptr || e == nullptr) return -1;
  char my[VTSP_PORTID_SIZE], other[VTSP_PORTID_SIZE];
  Port5(my, e->myportno);
  Port5(other, e->dsportno);
  for (auto &r : s->row)
    if (r.dwCallStates != 0 && PortEq(r.port, my) && PortEq(r.dsport, other)) {
      FreeRow(s, &r);
      return 0;
    }
  return -1;
}

int rcv_DeleteRelatedCallIDTBL_PortNum(const char *port, DWORD relid) {
  VTSP_RELCALLSLOT *s = Slot(relid);
  if (s == nullptr) return -1;
  char p[VTSP_PORTID_SIZE];
  Port5(p, port);
  for (auto &r : s->row)
    if (r.dwCallStates != 0 && PortEq(r.port, p)) {
      FreeRow(s, &r);
      return 0;
    }
  return -1;
}

int rcv_SearchRelatedCallIDTBL(VTSP_CALLTBL *page, DWORD idx, DWORD relid, char *other) {
  VTSP_RELCALLSLOT *s = Slot(relid);
  const VTSP_CALLTBLENTRY *e = Entry(page, idx);
  if (s == nullptr || e == nullptr) return -1;
  char my[VTSP_PORTID_SIZE];
  Port5(my, e->myportno);
  for (auto &r : s->row)
    if (r.dwCallStates != 0 && PortEq(r.port, my)) {
      if (other != nullptr) memcpy(other, r.dsport, VTSP_PORTID_SIZE);
      return 0;
    }
  return -1;
}

int rcv_SearchRelatedIDTable(VTSP_CALLTBL *page, DWORD idx, DWORD relid, DWORD state) {
  VTSP_RELCALLSLOT *s = Slot(relid);
  const VTSP_CALLTBLENTRY *e = Entry(page, idx);
  if (s == nullptr || e == nullptr) return -1;
  char my[VTSP_PORTID_SIZE], other[VTSP_PORTID_SIZE];
  Port5(my, e->myportno);
  Port5(other, e->dsportno);
  for (auto &r : s->row)
    if (r.dwCallStates != 0 && PortEq(r.port, my) && PortEq(r.dsport, other) && r.dwCallStates == state) return 0;
  return -1;
}

int rcv_SearchRelatedIDTable_Port(const char *port, DWORD relid) {
  VTSP_RELCALLSLOT *s = Slot(relid);
  if (s == nullptr) return -1;
  char p[VTSP_PORTID_SIZE];
  Port5(p, port);
  for (auto &r : s->row)
    if (r.dwCallStates != 0 && PortEq(r.port, p)) return 0;
  return -1;
}

DWORD rcv_NewRelatedCallID() {
  if (G_tsp_bastblp == nullptr) return 0;
  // The counter runs 1..4095 and wraps to 1; a slot whose calls are still
  // related is passed over instead of being cleared under them.
  DWORD id = G_tsp_relcallidcnt;
  for (DWORD tries = 0; tries < VTSP_RELCALLID_SLOTS - 1; tries++) {
    id = (id >= VTSP_RELCALLID_SLOTS - 1 || id == 0) ? 1 : id + 1;
    VTSP_RELCALLSLOT &s = G_tsp_bastblp->VTSP_RelatedCallID[id];
    if (s.inuse == 1) continue;
    memset(&s, 0, sizeof(s));
    s.inuse = 1;
    G_tsp_relcallidcnt = id;
    return id;
  }
  return 0;
}
