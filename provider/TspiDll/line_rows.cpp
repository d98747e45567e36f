// One view over the three kinds of line rows, and the walk from a call
// handle's page and entry to the call entry.
#include <atomic>
#include <cstring>

#include "vtsp_line.h"
#include "vtsp_lock.h"

namespace {

// The fields every kind of line row has under the same names.
template <typename Row>
void dll_LineRefCommon(Row *r, VTSP_LINEREF *ref) {
  // What is filled in here are addresses inside the row itself, so a write through the reference
  // changes the shared table at once. A caller that stores through them does so under the line's
  // lock.
  ref->dwDeviceID = &r->dwDeviceID;
  ref->dwLineID = &r->dwLineID;
  ref->mount_flag = &r->mount_flag;
  ref->outofservice_flag = &r->outofservice_flag;
  ref->line_state = &r->line_state;
  ref->devstatusflags = &r->devstatusflags;
  ref->htLine = &r->htLine;
  ref->lpfnEventProc = &r->lpfnEventProc;
  ref->dwLineStates = &r->dwLineStates;
  ref->dwAddressStates = &r->dwAddressStates;
  ref->dwExtVersion = &r->dwExtVersion;
  ref->newcall_state = &r->newcall_state;
  ref->htDlgInst = &r->htDlgInst;
  ref->dlgInstNo = &r->dlgInstNo;
  ref->fwd_flag = &r->fwd_flag;
  ref->fwd = r->fwd;
  ref->call = &r->call;
}

} // namespace

// Takes no lock. Callers in line_settings.cpp resolve the reference first because the lock is
// chosen by its port. The index counts from 0 within its own kind and is checked against that
// kind's count in the base table. After a -1 the reference may hold only the flag and index, so it
// must not be used.
int dll_LineRef(char flag, DWORD index, VTSP_LINEREF *ref) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr || ref == nullptr) return -1;
  // Clearing first leaves the row pointers of the other two kinds null. dll_NumAddresses relies on
  // this when it takes a null ext to mean that the line is no extension row.
  memset(ref, 0, sizeof(*ref));
  ref->flag = flag;
  ref->index = index;
  switch (flag) {
    case 'E': {
      if (G_tsp_exttblp == nullptr || index >= b->ext_portnum) return -1;
      VTSP_EXTTBL *r = &G_tsp_exttblp[index];
      ref->kind = 1;
      ref->ext = r;
      ref->port = r->port;
      ref->number = r->ext_number;
      dll_LineRefCommon(r, ref);
      ref->port_state = &r->ext_state;
      ref->reqcnt = &r->pbx_reqcntE;
      ref->closed_reqid = &r->closed_reqidE;
      return 0;
    }
    case 'T': {
      if (G_tsp_trktblp == nullptr || index >= b->trk_portnum) return -1;
      VTSP_TRKTBL *r = &G_tsp_trktblp[index];
      ref->kind = 2;
      ref->trk = r;
      ref->port = r->port;
      ref->number = r->trk_number;
      dll_LineRefCommon(r, ref);
      ref->port_state = &r->trk_state;
      ref->reqcnt = &r->pbx_reqcntT;
      ref->closed_reqid = &r->closed_reqidT;
      return 0;
    }
    case 'V': {
      if (G_tsp_vexttblp == nullptr || index >= b->vext_portnum) return -1;
      VTSP_VEXTTBL *r = &G_tsp_vexttblp[index];
      ref->kind = 3;
      ref->vext = r;
      ref->port = r->port;
      ref->number = r->vext_number;
      dll_LineRefCommon(r, ref);
      ref->port_state = &r->vext_state;
      ref->reqcnt = &r->pbx_reqcntV;
      ref->closed_reqid = &r->closed_reqidV;
      return 0;
    }
    default:
      return -1;
  }
}

// Handles are positions counted from 1, with the 'E' rows first, then 'T', then 'V'. With 10 'E'
// rows and 4 'T' rows, index 0 gives 1 for 'E', 11 for 'T' and 15 for 'V'. The index isn't checked
// against the table sizes here.
HDRVLINE dll_LineHandle(char flag, DWORD index) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  ULONG_PTR pos = index + 1;
  if (b != nullptr && flag == 'T') pos += b->ext_portnum;
  if (b != nullptr && flag == 'V') pos += (ULONG_PTR)b->ext_portnum + b->trk_portnum;
  return (HDRVLINE)pos;
}

bool dll_1stSingleMode() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  return b != nullptr && b->tsp_mode == VTSP_MODE_1STPARTY && b->brigeMode == 0;
}

bool dll_SingleLineTerminal(const VTSP_EXTTBL *ext) {
  return ext != nullptr && (ext->term_kind == 1 || ext->term_kind == 3);
}

// Pages count from 1 and entries from 0, so page 0 is refused. The page is handed out only on
// success. Whether the entry still belongs to the caller's handle is not checked here; LocateCall
// does that.
VTSP_CALLTBLENTRY *dll_CallEntry(const VTSP_LINEREF *line, DWORD page, DWORD entry, VTSP_CALLTBL **pagep) {
  if (line == nullptr || line->call == nullptr) return nullptr;
  // A handle's entry field has room for 1023; a page holds 100.
  if (page == 0 || entry >= VTSP_CALLTBL_ENTRIES) return nullptr;
  VTSP_CALLTBL *p = com_dtspCallPage(line->call, page);
  if (p == nullptr) return nullptr;
  if (pagep != nullptr) *pagep = p;
  return &p->entry[entry];
}

namespace {
std::atomic<DWORD> highest_line_reqid{0};
} // namespace

void dll_LineReqSent(DWORD requestid) {
  // The provider's own markers are no IDs of TAPI's.
  if (requestid == VTSP_REQID_CMD || requestid == VTSP_REQID_NONE) return;
  DWORD seen = highest_line_reqid.load();
  // A failed exchange reloads seen, so the test is made again against the newer value and the
  // highest ID wins whatever the order. If 9 and 12 arrive together while 7 is stored and 12 gets
  // in first, the attempt with 9 fails, sees 12 and stops.
  while (requestid > seen && !highest_line_reqid.compare_exchange_weak(seen, requestid)) {
  }
}

DWORD dll_LineReqHighest() { return highest_line_reqid.load(); }

void dll_LineReqForget() { highest_line_reqid.store(0); }

void dll_CompleteRequest(DWORD requestid, LONG result) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  // Zero and the provider's own markers are dropped silently, so TAPI never gets a completion for
  // an ID it did not issue.
  if (requestid == 0 || requestid == VTSP_REQID_CMD || requestid == VTSP_REQID_NONE) return;
  if (b == nullptr || b->lpfnCompletionProc == nullptr) return;
  b->lpfnCompletionProc(requestid, result);
}

// The terminator takes part in the comparison, so a prefix is no match: "tapi" against "tapi/line"
// fails at index 4, where 0 meets '/'. Case folding covers only A to Z.
bool dll_ClassIs(LPCWSTR cls, const char *name, bool caseblind) {
  if (cls == nullptr || name == nullptr) return false;
  for (size_t i = 0;; i++) {
    WCHAR a = cls[i];
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into a
    // different wide character.
    WCHAR c = (WCHAR)(unsigned char)name[i];
    if (caseblind) {
      if (a >= u'A' && a <= u'Z') a = (WCHAR)(a - u'A' + u'a');
      if (c >= u'A' && c <= u'Z') c = (WCHAR)(c - u'A' + u'a');
    }
    if (a != c) return false;
    if (a == 0) return true;
  }
}

// Zero and the two known versions pass unchanged, and a value above version 2 up to 0x0002FFFF is
// lowered to version 2. Anything else passes unchanged only with brigeMode 2. On -1 the output is
// left untouched.
int dll_EffectiveExtVersion(DWORD requested, DWORD *effective) {
  DWORD v = requested;
  if (v == 0 || v == VTSP_EXT_VERSION_2 || v == VTSP_EXT_VERSION_3) {
    // taken as it is
  } else if (v > VTSP_EXT_VERSION_2 && v <= 0x0002FFFF) {
    v = VTSP_EXT_VERSION_2;
  } else if (G_tsp_bastblp == nullptr || G_tsp_bastblp->brigeMode != 2) {
    return -1;
  }
  *effective = v;
  return 0;
}

DWORD dll_NumAddresses(const VTSP_LINEREF *line) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr || line == nullptr || line->ext == nullptr || b->brigeMode == 0) return 1;
  if (dll_SingleLineTerminal(line->ext)) return 1;
  return b->tsp_mode == VTSP_MODE_1STPARTY ? VTSP_ADDR_1STMAX + 1 : VTSP_ADDR_3RDMAX + 1;
}

// Prepares a TAPI structure that begins with its total, needed and used sizes. With a fixed part
// of 40, a total of 24 gets needed 40 and used 12 along with the error, while a total of 8 has no
// room for the three sizes and nothing is written.
LONG dll_FixedPart(void *s, DWORD fixed) {
  if (s == nullptr) return LINEERR_INVALPOINTER;
  DWORD *w = (DWORD *)s;
  if (w[0] < fixed) {
    if (w[0] >= 3 * sizeof(DWORD)) {
      w[1] = fixed;
      w[2] = 3 * sizeof(DWORD);
    }
    return LINEERR_STRUCTURETOOSMALL;
  }
  // Clearing starts after the first DWORD because that holds the caller's total size, which must
  // survive.
  memset((BYTE *)s + sizeof(DWORD), 0, fixed - sizeof(DWORD));
  w[1] = fixed;
  w[2] = fixed;
  return 0;
}

// A full VTSP_REQREC_SIZE bytes are read from the record, whatever its frame length, so the buffer
// must be at least that large.
int dll_SendRecord(const void *rec) {
  int rc = sendto(G_tsp_dohosendsock, (const char *)rec, VTSP_REQREC_SIZE, 0, (const SOCKADDR *)&G_tsp_dohosendaddr,
                  sizeof(G_tsp_dohosendaddr));
  if (rc != SOCKET_ERROR) {
    com_dtspTraceLog(VTSP_TRC_REQSEND, rec, VTSP_REQREC_SIZE);
    return 0;
  }
  // The error is fetched before the buffer is given back, since that call could overwrite it.
  // Should it read 0, -1 is returned so that a failed send can't pass for success.
  int err = WSAGetLastError();
  dll_SockBuffGiveBack();
  return err != 0 ? err : -1;
}

// The size is in bytes, not characters, and is capped at the 1024 bytes of the local array; field
// bytes beyond that stay as they were. Converting locally and copying means the field needs no
// WCHAR alignment.
void dll_PutUni(BYTE *field, const char *text, DWORD size) {
  WCHAR local[512];
  if (size > sizeof(local)) size = sizeof(local);
  dll_AsciiToUni(text, local, size);
  memcpy(field, local, size);
}

LONG dll_LineRunning(bool reinit_too) {
  // This must come first: the base table is read below without a null check.
  if (dll_Init() != 0) return LINEERR_OPERATIONFAILED;
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b->PnPthread_state == VTSP_SERVICE) return LINEERR_OPERATIONFAILED;
  DWORD st = b->system_state;
  if (st == VTSP_SYS_RUNNING || (reinit_too && st == VTSP_REINIT)) return 0;
  return LINEERR_OPERATIONFAILED;
}
