// The gatekeepers of the entry points: provider initialised, device IDs and
// handles naming a usable device, digit texts, device-specific commands and
// the request-queue limit. None keeps state; all but dll_SockBuffChk read the
// tables without a lock (the line rows' state words whole: vtsp_rowword.h).
#include "vtsp_dll.h"

#include <cstdio>
#include <cstring>

#include "vtsp_calltbl.h"
#include "vtsp_errlog.h"
#include "vtsp_lock.h"
#include "vtsp_port.h"
#include "vtsp_rowword.h"
#include "vtsp_tables.h"

namespace {

// The result is cut at 159 characters plus the terminator. A long __FILE__ path therefore costs
// the end of the text, not memory beyond the buffer.
void ErrLog(VTSP_ERRCODE code, DWORD detail, int line, const char *what) {
  char text[160];
  snprintf(text, sizeof(text), "%s(%d) %s", __FILE__, line, what);
  com_dtspErrLog(code, detail, text);
}

// Row counts of the three line kinds.
struct LineCounts {
  DWORD e, t, v;
};

// Copies the counts, so that one check works with the same numbers from start to end. The caller
// must have tested b for null.
LineCounts Counts(const VTSP_BASTBL *b) { return {b->ext_portnum, b->trk_portnum, b->vext_portnum}; }

// Out-of-service flag and line state of a row; false when the row's table
// does not exist (tables may be missing while a restart is pending).
bool LineRow(char flag, DWORD index, DWORD *outofservice, DWORD *linestate) {
  // The index is not checked here; callers must compare it with the row count of the kind first. A
  // flag other than 'E', 'T' or 'V' ends in false, which ChkhdCall relies on for an unknown kind
  // letter.
  switch (flag) {
    case 'E':
      if (G_tsp_exttblp == nullptr) return false;
      *outofservice = com_RowWordLoad(G_tsp_exttblp[index].outofservice_flag);
      *linestate = com_RowWordLoad(G_tsp_exttblp[index].line_state);
      return true;
    case 'T':
      if (G_tsp_trktblp == nullptr) return false;
      *outofservice = com_RowWordLoad(G_tsp_trktblp[index].outofservice_flag);
      *linestate = com_RowWordLoad(G_tsp_trktblp[index].line_state);
      return true;
    case 'V':
      if (G_tsp_vexttblp == nullptr) return false;
      *outofservice = com_RowWordLoad(G_tsp_vexttblp[index].outofservice_flag);
      *linestate = com_RowWordLoad(G_tsp_vexttblp[index].line_state);
      return true;
    default:
      return false;
  }
}

// Lines and phones use different numbers for the open state, so the two constants cannot stand in
// for each other.
#define VTSP_LINE_OPEN 3
#define VTSP_PHONE_OPEN 1

// A line handle is a one-based position in the row order extensions, trunks, virtual extensions.
// With 4, 2 and 2 rows, handle 4 gives 'E' index 3, handle 5 gives 'T' index 0 and handle 7 gives
// 'V' index 0. The outputs are written only on success, and either pointer may be null.
LONG ChkhdLine(HDRVLINE hdLine, char *flag, DWORD *index, bool testservice) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return LINEERR_INVALLINEHANDLE;
  LineCounts n = Counts(b);
  ULONG_PTR pos = (ULONG_PTR)hdLine;
  ULONG_PTR last = b->tsp_mode == VTSP_MODE_3RDPARTY ? b->dwNumLines : n.e;
  // The range is tested at full pointer width. Narrowing to DWORD first could turn a large 64-bit
  // value into a valid position.
  if (pos < 1 || pos > last) return LINEERR_INVALLINEHANDLE;
  char f;
  DWORD i;
  if (pos <= n.e) {
    f = 'E';
    i = (DWORD)pos - 1;
  } else if (pos <= (ULONG_PTR)n.e + n.t) {
    f = 'T';
    i = (DWORD)pos - n.e - 1;
  } else {
    f = 'V';
    i = (DWORD)pos - n.e - n.t - 1;
    // dwNumLines comes from TAPI; a position beyond the virtual extensions
    // names no row.
    if (i >= n.v) return LINEERR_INVALLINEHANDLE;
  }
  DWORD oos = 0, state = 0;
  if (!LineRow(f, i, &oos, &state)) return LINEERR_INVALLINEHANDLE;
  // Service comes before the open state, so a line that is both out of service and closed reports
  // LINEERR_OPERATIONUNAVAIL.
  if (testservice && oos != 0) return LINEERR_OPERATIONUNAVAIL;
  if (state != VTSP_LINE_OPEN) return LINEERR_INVALLINESTATE;
  if (flag != nullptr) *flag = f;
  if (index != nullptr) *index = i;
  return 0;
}

// Splits the handle into kind, line index, page and entry, then puts the line through the same
// service and state tests as ChkhdLine. Page and entry are handed on as decoded; only the line is
// tested here.
LONG ChkhdCall(HDRVCALL hdCall, char *flag, DWORD *index, DWORD *page, DWORD *entry, bool testservice,
               const char *name) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return LINEERR_INVALCALLHANDLE;
  // A call handle is 32 bits wide; anything above names no call.
  ULONG_PTR raw = (ULONG_PTR)hdCall;
  if (raw > 0xFFFFFFFFu) return LINEERR_INVALCALLHANDLE;
  char k = 0;
  DWORD px = 0, pg = 0, ix = 0;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  // Only this refusal is logged, with the caller's name; the later ones just return their error
  // code.
  if (com_dtspDecompoCallHndl((VTSP_CALLHNDL)raw, &k, &px, &pg, &ix, &code, &detail) != 0) {
    ErrLog(code, detail, __LINE__, name);
    return LINEERR_INVALCALLHANDLE;
  }
  LineCounts n = Counts(b);
  DWORD limit = b->tsp_mode == VTSP_MODE_3RDPARTY ? b->dwNumLines : n.e;
  if (px >= limit) return LINEERR_INVALCALLHANDLE;
  // px counts within its own kind, so the limit above is only a coarse bound. With 4, 2 and 2 rows
  // and 8 lines, 'T' with px 3 passes that bound (3 < 8) but is refused here (3 >= 2).
  if ((k == 'E' && px >= n.e) || (k == 'T' && px >= n.t) || (k == 'V' && px >= n.v)) return LINEERR_INVALCALLHANDLE;
  DWORD oos = 0, state = 0;
  if (!LineRow(k, px, &oos, &state)) return LINEERR_INVALCALLHANDLE;
  if (testservice && oos != 0) return LINEERR_OPERATIONUNAVAIL;
  if (state != VTSP_LINE_OPEN) return LINEERR_INVALLINESTATE;
  if (flag != nullptr) *flag = k;
  if (index != nullptr) *index = px;
  if (page != nullptr) *page = pg;
  if (entry != nullptr) *entry = ix;
  return 0;
}

} // namespace

// Zero means the entry points may go on. During a restart or outside third-party mode the base
// table alone is enough. The virtual extension table is not required, so code that uses it must
// still test it for null.
int dll_Init() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return -1;
  if (b->restart_mode != 0 || b->tsp_mode != VTSP_MODE_3RDPARTY) return 0;
  if (G_tsp_exttblp == nullptr || G_tsp_trktblp == nullptr || G_tsp_cmptblp == nullptr || G_tsp_phntblp == nullptr ||
      G_tsp_prktblp == nullptr)
    return -1;
  return 0;
}

// Outside third-party mode a single ID is accepted and skipservice plays no part. In third-party
// mode the ID's distance from the base picks the table, and a search finds the row. A nonzero
// skipservice lets out-of-service lines pass, the reverse sense of testservice above.
LONG dll_ChkDevID(DWORD deviceid, char *flag, DWORD *index, DWORD skipservice) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return LINEERR_OPERATIONFAILED;
  LineCounts n = Counts(b);
  if (b->tsp_mode != VTSP_MODE_3RDPARTY) {
    if (b->dwNumLines == 0) return LINEERR_OPERATIONUNAVAIL;
    if (G_tsp_exttblp == nullptr) return LINEERR_OPERATIONFAILED;
    if (G_tsp_1stMyExtIndex >= n.e) return LINEERR_BADDEVICEID;
    const VTSP_EXTTBL *own = &G_tsp_exttblp[G_tsp_1stMyExtIndex];
    // The ID must match both the base and the ID stored in the own extension's row; if the two
    // differ, no ID passes.
    if (deviceid != b->dwLineDeviceIDBase || deviceid != own->dwDeviceID) return LINEERR_BADDEVICEID;
    WORD hex = 0;
    com_k7qxPortNoConvertToHex(own->port, &hex);
    DWORD number = hex & 0x0FFF;
    // The index comes from the port number, not from G_tsp_1stMyExtIndex: number 3 gives index 2.
    // Zero is refused first because number - 1 would wrap.
    if (number == 0 || number - 1 >= n.e) return LINEERR_BADDEVICEID;
    if (flag != nullptr) *flag = 'E';
    if (index != nullptr) *index = number - 1;
    return 0;
  }
  // Unsigned distance from the base: an ID below the base wraps far above.
  DWORD dist = deviceid - b->dwLineDeviceIDBase;
  if (deviceid < b->dwLineDeviceIDBase || dist >= b->dwNumLines) return LINEERR_BADDEVICEID;
  char f;
  DWORD rows;
  // With base 100 and 4, 2 and 2 rows, ID 105 has distance 5 and is looked up among the trunks.
  if (dist < n.e) {
    f = 'E';
    rows = n.e;
  } else if (dist < n.e + n.t) {
    f = 'T';
    rows = n.t;
  } else {
    f = 'V';
    rows = n.v;
  }
  // The distance chose only the table. The row is the first one storing this ID, so its index need
  // not equal the distance. A missing table ends the search as a bad ID.
  for (DWORD i = 0; i < rows; i++) {
    DWORD id, oos;
    if (f == 'E') {
      if (G_tsp_exttblp == nullptr) break;
      id = com_RowWordLoad(G_tsp_exttblp[i].dwDeviceID);
      oos = com_RowWordLoad(G_tsp_exttblp[i].outofservice_flag);
    } else if (f == 'T') {
      if (G_tsp_trktblp == nullptr) break;
      id = com_RowWordLoad(G_tsp_trktblp[i].dwDeviceID);
      oos = com_RowWordLoad(G_tsp_trktblp[i].outofservice_flag);
    } else {
      if (G_tsp_vexttblp == nullptr) break;
      id = com_RowWordLoad(G_tsp_vexttblp[i].dwDeviceID);
      oos = com_RowWordLoad(G_tsp_vexttblp[i].outofservice_flag);
    }
    if (id != deviceid) continue;
    if (skipservice == 0 && oos != 0) return LINEERR_OPERATIONUNAVAIL;
    if (flag != nullptr) *flag = f;
    if (index != nullptr) *index = i;
    return 0;
  }
  return LINEERR_BADDEVICEID;
}

LONG dll_ChkhdLine(HDRVLINE hdLine, char *flag, DWORD *index) { return ChkhdLine(hdLine, flag, index, true); }

// Accepts out-of-service lines too, but the line must still be open.
LONG dll_ChkhdLine2(HDRVLINE hdLine, char *flag, DWORD *index) { return ChkhdLine(hdLine, flag, index, false); }

LONG dll_ChkhdCall(HDRVCALL hdCall, char *flag, DWORD *index, DWORD *page, DWORD *entry) {
  return ChkhdCall(hdCall, flag, index, page, entry, true, "dll_ChkhdCall ");
}

// As dll_ChkhdCall, but without the service test.
LONG dll_ChkhdCall2(HDRVCALL hdCall, char *flag, DWORD *index, DWORD *page, DWORD *entry) {
  return ChkhdCall(hdCall, flag, index, page, entry, false, "dll_ChkhdCall2 ");
}

// size is in bytes and is halved for the conversion: 66 bytes hold 32 characters and the
// terminator. A null text fails but still leaves out cleared.
int dll_AsciiToUni(const char *text, LPWSTR out, DWORD size) {
  if (out == nullptr || size < sizeof(WCHAR)) return -1;
  memset(out, 0, size);
  if (text == nullptr) return -1;
  // Length -1 converts the terminator as well, so a text that does not fit with its terminator
  // fails instead of being cut.
  int n = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, -1, out, (int)(size / sizeof(WCHAR)));
  if (n == 0) {
    // Leave no half-converted text behind.
    memset(out, 0, size);
    return -1;
  }
  return 0;
}

int dll_ChkNumString(const char *text, int len) {
  // Tested before the null pointer, so an absent text of length zero passes. Within len a
  // terminator counts as a non-digit: "12" with len 3 fails.
  if (len <= 0) return 0;
  if (text == nullptr) return -1;
  for (int i = 0; i < len; i++)
    if (text[i] < '0' || text[i] > '9') return -1;
  return 0;
}

// Compares just the start of the text, case-sensitively. The caller must supply at least
// VTSP_DEVSPEC_CMDLEN readable bytes; no terminator is needed. "BI:", "PL:" and "PR:" share number
// 11, so the number alone does not tell them apart. An unknown command leaves cmd untouched.
int dll_ChkDevSpecCMD(const char *szDrbCmd, DWORD *cmd) {
  // In the order of comparison: "AS:" before "AP:", "RF:" before "DC:".
  static const struct {
    const char *text;
    DWORD number;
  } table[] = {
      {"GP:", 1},  {"GS:", 2},  {"SD:", 3},  {"RD:", 4},  {"SR:", 5},  {"LR:", 6},  {"PD:", 7},  {"TS:", 8},
      {"TE:", 9},  {"TO:", 10}, {"BI:", 11}, {"PL:", 11}, {"PR:", 11}, {"AL:", 12}, {"AO:", 13}, {"AS:", 15},
      {"AP:", 14}, {"AE:", 16}, {"AM:", 17}, {"PS:", 18}, {"GR:", 19}, {"GE:", 20}, {"DS:", 21}, {"DE:", 22},
      {"LS:", 23}, {"LE:", 24}, {"BC:", 25}, {"GT:", 26}, {"SL:", 28}, {"GL:", 29}, {"DR:", 30}, {"DP:", 31},
      {"MW:", 32}, {"PU:", 33}, {"UP:", 34}, {"RF:", 99}, {"DC:", 35},
  };
  if (szDrbCmd == nullptr) return -1;
  for (const auto &row : table) {
    if (memcmp(szDrbCmd, row.text, VTSP_DEVSPEC_CMDLEN) == 0) {
      if (cmd != nullptr) *cmd = row.number;
      return 0;
    }
  }
  return -1;
}

// Success also takes a place in the request queue by raising the count; dll_SockBuffGiveBack
// lowers it again. result is written only on failure.
int dll_SockBuffChk(LONG *result) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (b == nullptr || com_ShiteiSemLock(VTSP_LOCK_BASETBL, "", INFINITE, &code, &detail) != 0) {
    if (result != nullptr) *result = LINEERR_OPERATIONFAILED;
    ErrLog(code, detail, __LINE__, "dll_SockBuffChk [BASE-TBL]");
    return -1;
  }
  // Test and increment stay under one lock; otherwise two threads could both take the last place.
  if (b->DlltoReq_QueCount >= VTSP_QUEUE_LIMIT) {
    if (result != nullptr) *result = LINEERR_RESOURCEUNAVAIL;
    ErrLog(VTSP_ERR_SOCK_SEND, 0, __LINE__, "dll_SockBuffChk The socket buffer overflowed");
    // The lock must be released on this path too, since other callers wait for it without a time
    // limit.
    com_ShiteiSemUnLock(VTSP_LOCK_BASETBL, "", &code, &detail);
    return -1;
  }
  b->DlltoReq_QueCount++;
  if (com_ShiteiSemUnLock(VTSP_LOCK_BASETBL, "", &code, &detail) != 0) {
    if (result != nullptr) *result = LINEERR_OPERATIONFAILED;
    ErrLog(code, detail, __LINE__, "dll_SockBuffChk [BASE-TBL]");
    return -1;
  }
  return 0;
}

void dll_SockBuffGiveBack() {
  VTSP_BASTBL *b = G_tsp_bastblp;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (b == nullptr || com_ShiteiSemLock(VTSP_LOCK_BASETBL, "", INFINITE, &code, &detail) != 0) return;
  // A surplus call leaves the count at zero instead of taking it below.
  if (b->DlltoReq_QueCount > 0) b->DlltoReq_QueCount--;
  com_ShiteiSemUnLock(VTSP_LOCK_BASETBL, "", &code, &detail);
}

// Phones exist only for extensions, so the flag is always 'E'. Neither the provider mode nor the
// service state is considered.
LONG dll_ChkPhoneDevID(DWORD deviceid, char *flag, DWORD *index) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return PHONEERR_BADDEVICEID;
  DWORD e = b->ext_portnum;
  DWORD dist = deviceid - b->dwPhoneDeviceIDBase;
  // The distance must lie below both the phone count and the extension count. As with lines, the
  // row is then found by its stored ID.
  if (deviceid < b->dwPhoneDeviceIDBase || dist >= b->dwNumPhones || dist >= e) return PHONEERR_BADDEVICEID;
  if (G_tsp_phntblp == nullptr) return PHONEERR_BADDEVICEID;
  for (DWORD i = 0; i < e; i++) {
    if (G_tsp_phntblp[i].dwDeviceID != deviceid) continue;
    if (flag != nullptr) *flag = 'E';
    if (index != nullptr) *index = i;
    return 0;
  }
  return PHONEERR_BADDEVICEID;
}

// The handle is the one-based extension row: handle 1 is row 0. The same index serves the
// extension table for the port and the phone table for the state, so both must keep the same row
// order. A port buffer needs VTSP_PORTID_SIZE bytes.
LONG dll_ChkhdPhone(HDRVPHONE hdPhone, char *flag, DWORD *index, char *port) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return PHONEERR_INVALPHONEHANDLE;
  ULONG_PTR pos = (ULONG_PTR)hdPhone;
  if (pos < 1 || pos > b->ext_portnum) return PHONEERR_INVALPHONEHANDLE;
  if (G_tsp_exttblp == nullptr || G_tsp_phntblp == nullptr) return PHONEERR_INVALPHONEHANDLE;
  DWORD i = (DWORD)pos - 1;
  // The port text is handed out before the open state is tested.
  if (port != nullptr) {
    memcpy(port, G_tsp_exttblp[i].port, VTSP_PORTID_SIZE - 1);
    port[VTSP_PORTID_SIZE - 1] = '\0';
  }
  // A phone that is not open leaves flag and index unwritten, although port is already filled.
  if (G_tsp_phntblp[i].phoneState != VTSP_PHONE_OPEN) return PHONEERR_INVALPHONESTATE;
  if (flag != nullptr) *flag = 'E';
  if (index != nullptr) *index = i;
  return 0;
}
