// Call pages of a line and the call handles that name their entries.
#include "vtsp_errlog.h"
#include "vtsp_memory.h"
#include "vtsp_tables.h"
#include "vtsp_trace.h"

#include <atomic>
#include <cstdio>

namespace {

int Fail(VTSP_ERRCODE *code, DWORD *detail, VTSP_ERRCODE c, DWORD d) {
  if (code != nullptr) *code = c;
  if (detail != nullptr) *detail = d;
  return -1;
}

// The line of a port text: kind letter "E", "T" or "V" and the index in its
// own table.
bool LineOfPort(const char *port, char *kind, DWORD *index) {
  if (port == nullptr || G_tsp_bastblp == nullptr) return false;
  WORD hex = 0;
  com_k7qxPortNoConvertToHex(port, &hex);
  if (hex == 0xFFFF) return false;
  DWORD n = hex & 0x0FFF;
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (port[0] == 'E') {
    if (n >= 1 && n <= b->ext_portnum) {
      *kind = 'E';
      *index = n - 1;
      return true;
    }
    if (n > b->ext_portnum && n <= b->ext_portnum + b->vext_portnum) {
      *kind = 'V';
      *index = n - 1 - b->ext_portnum;
      return true;
    }
  } else if (port[0] == 'T' && n >= 1 && n <= b->trk_portnum) {
    *kind = 'T';
    *index = n - 1;
    return true;
  }
  return false;
}

} // namespace

void com_dtspInitCallPage(VTSP_CALLTBL *page, const char *pagename) {
  for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) {
    VTSP_CALLTBLENTRY &e = page->entry[i];
    snprintf(e.uuitblmei, sizeof(e.uuitblmei), "%s%03uUUI", pagename, i + 1);
    snprintf(e.cdttblmei, sizeof(e.cdttblmei), "%s%03uCDT", pagename, i + 1);
    e.uuitbl_handle = nullptr;
    e.uuitblp = nullptr;
    e.cdttbl_handle = nullptr;
    e.cdttblp = nullptr;
    e.callreq_state = PBRQNONE;
    e.dwCallStates = 1;
    e.dwOldCallStates = 1;
  }
}

namespace {

// An entry may be given to a new call: never used, or an idle call TAPI
// does not know that waits for no request.
bool EntryFree(const VTSP_CALLTBLENTRY &e) {
  if (e.hdCall == 0) return true;
  return e.htCall == 0 && e.dwCallStates == 1 && e.callreq_state == PBRQNONE;
}

} // namespace

VTSP_CALLCHAIN *com_dtspLineChain(char kind, DWORD index) {
  if (G_tsp_bastblp == nullptr) return nullptr;
  switch (kind) {
  case 'E':
    return G_tsp_exttblp != nullptr && index < G_tsp_bastblp->ext_portnum ? &G_tsp_exttblp[index].call : nullptr;
  case 'T':
    return G_tsp_trktblp != nullptr && index < G_tsp_bastblp->trk_portnum ? &G_tsp_trktblp[index].call : nullptr;
  case 'V':
    return G_tsp_vexttblp != nullptr && index < G_tsp_bastblp->vext_portnum ? &G_tsp_vexttblp[index].call
                                                                              : nullptr;
  default:
    return nullptr;
  }
}

const char *com_dtspHandleLinePort(VTSP_CALLHNDL handle) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  char kind = 0;
  DWORD row = 0, pg = 0, ix = 0;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (b == nullptr || com_dtspDecompoCallHndl(handle, &kind, &row, &pg, &ix, &c, &d) != 0) return nullptr;
  if (kind == 'E' && G_tsp_exttblp != nullptr && row < b->ext_portnum) return G_tsp_exttblp[row].port;
  if (kind == 'T' && G_tsp_trktblp != nullptr && row < b->trk_portnum) return G_tsp_trktblp[row].port;
  if (kind == 'V' && G_tsp_vexttblp != nullptr && row < b->vext_portnum) return G_tsp_vexttblp[row].port;
  return nullptr;
}

// A call handle names its page, and the request, receive and timer threads
// find the page from the handle before they take the line's lock, while
// TAPI's make call adds a page under it. A page is linked and made ready
// before the line's count of entries grows to take it in, and the count is
// stored and read whole (acquire/release): a reader walks only the links
// the count it read covers.
VTSP_CALLTBL *com_dtspCallPage(const VTSP_CALLCHAIN *chain, DWORD page) {
  if (chain == nullptr || page == 0) return nullptr;
  VTSP_CALLTBL *p = chain->calltblp;
  const DWORD pages =
      std::atomic_ref<DWORD>(const_cast<DWORD &>(chain->calltbl_num)).load(std::memory_order_acquire) /
      VTSP_CALLTBL_ENTRIES;
  for (DWORD n = 1; p != nullptr && n <= pages; n++) {
    if (n == page) return p;
    if (n == pages) break;
    p = p->next.addr;
  }
  return nullptr;
}

// A call's handle: the kind of its line, the line, the page and the entry.
static VTSP_CALLHNDL CallHandle(char kind, DWORD line, DWORD page, DWORD index) {
  const DWORD hkind = kind == 'E' ? VTSP_CALLKIND_EXT : kind == 'T' ? VTSP_CALLKIND_TRK : VTSP_CALLKIND_VEXT;
  return (hkind << 29) | (line << 20) | (page << 10) | index;
}

int com_dtspGetEmpCallTbl(const char *port, DWORD *page, DWORD *index, VTSP_ERRCODE *code, DWORD *detail) {
  char kind = 0;
  DWORD line = 0;
  if (!LineOfPort(port, &kind, &line)) return Fail(code, detail, 0x0701, 0);
  VTSP_CALLCHAIN *chain = com_dtspLineChain(kind, line);
  if (chain == nullptr || chain->calltbl_num == 0 || chain->calltblp == nullptr) return Fail(code, detail, 0x0701, 0);

  VTSP_CALLTBL *p = chain->calltblp;
  DWORD n = 1;
  DWORD pages = chain->calltbl_num / VTSP_CALLTBL_ENTRIES;
  for (;;) {
    for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) {
      // A handle whose request is out to the PBX waits for its answer: a
      // new call under it would take that answer for its own.
      if (EntryFree(p->entry[i]) && !com_CallRecordOut(CallHandle(kind, line, n, i))) {
        *page = n;
        *index = i;
        return 0;
      }
    }
    if (p->next.addr == nullptr || n >= pages) break;
    p = p->next.addr;
    n++;
  }

  // Every page is full. A handle names at most 15 pages.
  if (n >= VTSP_CALLTBL_MAXPAGE) return Fail(code, detail, 0x0701, 0);
  char name[VTSP_REGIONNAME_SIZE];
  snprintf(name, sizeof(name), "%.4sCall%02u", port, n + 1);
  LPVOID addr = nullptr;
  HANDLE hnd = nullptr;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_GetShereMem(name, sizeof(VTSP_CALLTBL), &addr, &hnd, &c, &d) != 0) return Fail(code, detail, c, d);
  VTSP_CALLTBL *np = static_cast<VTSP_CALLTBL *>(addr);
  p->next.handle = hnd;
  snprintf(p->next.name, sizeof(p->next.name), "%s", name);
  p->next.addr = np;
  np->prev.handle = n == 1 ? chain->calltbl_handle : nullptr;
  np->prev.addr = p;
  if (n == 1) {
    snprintf(np->prev.name, sizeof(np->prev.name), "%s", chain->calltblmei);
  } else {
    VTSP_CALLTBL *pp = p->prev.addr;
    np->prev.handle = pp != nullptr ? pp->next.handle : nullptr;
    snprintf(np->prev.name, sizeof(np->prev.name), "%s", pp != nullptr ? pp->next.name : "");
  }
  com_dtspInitCallPage(np, name);
  std::atomic_ref<DWORD>(chain->calltbl_num).store(chain->calltbl_num + VTSP_CALLTBL_ENTRIES, std::memory_order_release);
  *page = n + 1;
  *index = 0;
  return 0;
}

int com_dtspMakeCallHndl(const char *port, char *kind, DWORD *portidx, DWORD *page, DWORD *index,
                         VTSP_CALLHNDL *handle, VTSP_ERRCODE *code, DWORD *detail) {
  char lk = 0;
  DWORD line = 0;
  if (!LineOfPort(port, &lk, &line)) return Fail(code, detail, 0x0701, 0);
  if (line >= VTSP_CALLHNDL_MAXPORT) return Fail(code, detail, 0x0701, 0);

  DWORD pg = 0, ix = 0;
  if (com_dtspGetEmpCallTbl(port, &pg, &ix, code, detail) != 0) return -1;
  VTSP_CALLTBL *p = com_dtspCallPage(com_dtspLineChain(lk, line), pg);
  if (p == nullptr) return Fail(code, detail, 0x0701, 0);

  VTSP_CALLHNDL h = CallHandle(lk, line, pg, ix);
  VTSP_CALLTBLENTRY &e = p->entry[ix];
  e.hdCall = (LONGLONG)(LONG)h;

  if (e.uuitblp == nullptr) {
    if (com_dtspMakeUuiTable(p, ix) != 0) {
      DWORD err = GetLastError();
      e.hdCall = 0;
      return Fail(code, detail, 0x0102, err);
    }
  }
  if (e.cdttblp != nullptr) memset(e.cdttblp, 0, sizeof(VTSP_CDTTBL));

  VTSP_PARTYID *ids[5] = {&e.callerID, &e.calledID, &e.connectedID, &e.redirectionID, &e.redirectingID};
  for (VTSP_PARTYID *id : ids) {
    memset(id, 0, sizeof(*id));
    id->dwFlags = 0x20; // LINECALLPARTYID_UNKNOWN
  }
  e.dwOrigin = 0x10;    // LINECALLORIGIN_UNKNOWN
  e.dwReason = 0x400;   // LINECALLREASON_UNKNOWN
  e.dwBearerMode = 1;   // LINEBEARERMODE_VOICE
  e.dwAddressID = 0;
  e.dwTrunk = 0;
  memset(e.myportno, 0, sizeof(e.myportno));
  memset(e.kaso_portnum, 0, sizeof(e.kaso_portnum));
  memset(e.dsportno, 0, sizeof(e.dsportno));
  memset(e.secondport, 0, sizeof(e.secondport));
  memcpy(e.key_no, "000", 3);
  memset(e.devspec_rsv, 0, sizeof(e.devspec_rsv));
  memset(e.devspec_text, 0, sizeof(e.devspec_text));
  e.dwChangeMask = 0;
  e.callreq_state = PBRQNONE;
  e.dwCallStateMode = 0;
  e.dwHoldKind = 0;  // a new call was never held

  BYTE trace[17] = {'_'};
  for (int i = 0; i < 4 && port[i] != '\0'; i++) trace[1 + i] = (BYTE)port[i];
  memcpy(trace + 9, &e.hdCall, 8);
  com_dtspTraceLog(VTSP_TRC_INTERNAL, trace, sizeof(trace));

  if (kind != nullptr) *kind = port[0];
  if (portidx != nullptr) *portidx = line;
  if (page != nullptr) *page = pg;
  if (index != nullptr) *index = ix;
  if (handle != nullptr) *handle = h;
  return 0;
}

int com_dtspDecompoCallHndl(VTSP_CALLHNDL handle, char *kind, DWORD *portidx, DWORD *page, DWORD *index,
                            VTSP_ERRCODE *code, DWORD *detail) {
  DWORD k = handle >> 29;
  char letter = k == VTSP_CALLKIND_EXT ? 'E' : k == VTSP_CALLKIND_TRK ? 'T' : k == VTSP_CALLKIND_VEXT ? 'V' : 0;
  if (letter == 0) return Fail(code, detail, 0x0701, k);
  DWORD px = (handle >> 20) & 0x1FF;
  DWORD pg = (handle >> 10) & 0x0F;
  DWORD ix = handle & 0x3FF;
  // A handle must name a line of the tables and an entry a page can hold.
  // Whether the line has the page is the callers' to find as they walk its
  // chain: they report a missing page in their own way.
  if ((handle & 0x000FC000) != 0 || ix >= VTSP_CALLTBL_ENTRIES) return Fail(code, detail, 0x0701, handle);
  if (com_dtspLineChain(letter, px) == nullptr) return Fail(code, detail, 0x0701, handle);
  if (kind != nullptr) *kind = letter;
  if (portidx != nullptr) *portidx = px;
  if (page != nullptr) *page = pg;
  if (index != nullptr) *index = ix;
  return 0;
}

VTSP_CALLTBLENTRY *com_dtspCallEntry(VTSP_CALLHNDL handle) {
  char kind = 0;
  DWORD px = 0, pg = 0, ix = 0;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_dtspDecompoCallHndl(handle, &kind, &px, &pg, &ix, &code, &detail) != 0) return nullptr;
  VTSP_CALLTBL *p = com_dtspCallPage(com_dtspLineChain(kind, px), pg);
  return p != nullptr ? &p->entry[ix] : nullptr;
}
