// Companions of the bridged key propagation: a new related call ID given to
// the bridged calls of a port, the busy-lamp (monitor) keys that show an
// extension, and the key states copied from an extension's calls.
#include "vtsp_calltables.h"
#include "vtsp_lock.h"
#include "vtsp_rcv.h"

#include <cstdio>
#include <cstring>

namespace {

// Does no null check of its own: a caller must have tested G_tsp_bastblp before it, or anything
// that uses it, runs.
const VTSP_BASTBL &B() { return *G_tsp_bastblp; }

// Waits without limit, so false means the lock call itself failed. The error is only stored
// through rcv_SetErr; it gets logged when the caller's -1 reaches rcv_ProcessMessage.
bool Lock(const char *port) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, port, VTSP_LOCKWAIT_INFINITE, &c, &d) == 0) return true;
  rcv_SetErr(c, d, "%s %d  com_ShiteiSemLock TABLE NAME=%s%s ", __FILE__, __LINE__, VTSP_LOCK_LINE, port);
  return false;
}
bool Unlock(const char *port) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d) == 0) return true;
  rcv_SetErr(c, d, "%s %d  com_ShiteiSemUnLock TABLE NAME=%s%s ", __FILE__, __LINE__, VTSP_LOCK_LINE, port);
  return false;
}

// Null for a row whose extension index lies outside the table; callers skip such a row and go on
// with the next.
VTSP_EXTTBL *RowExt(const VTSP_BRGTBL &row) {
  if (G_tsp_exttblp == nullptr || row.ext_index >= B().ext_portnum) return nullptr;
  return &G_tsp_exttblp[row.ext_index];
}

// Keys count from 1 and slots from 0, so key 5 is slot 4. Numbers 250 and 251 are mapped to slots
// 162 and 163, which plain numbers 163 and 164 reach as well. Key 0 has no slot, and the result
// must lie within both the fixed limit and this extension's own keytbl_num.
VTSP_KEYTBL *KeyEntry(VTSP_EXTTBL *x, DWORD n) {
  if (x->keytblp == nullptr) return nullptr;
  DWORD i = n == 250 ? 162 : n == 251 ? 163 : n - 1;
  if (n == 0 || i >= VTSP_KEYTBL_NUM || i >= x->keytbl_num) return nullptr;
  return &x->keytblp[i];
}

bool Open(const VTSP_EXTTBL *x) { return x->line_state == 3 && x->newcall_state == 0; }

// Reads the three digits after the port's letter: "E012" gives 12. A short or non-numeric text
// gives 0, which callers can treat as no port because valid numbers start at 1.
DWORD PortNum(const char *p) {
  DWORD n = 0;
  for (int k = 1; k < 4; k++) {
    if (p[k] < '0' || p[k] > '9') return 0;
    n = n * 10 + (p[k] - '0');
  }
  return n;
}

} // namespace

// Walks the bridge rows and sets the new ID on the call each row's key carries, one line lock at a
// time. A lock failure returns -1 at once, and rows already handled keep the new ID.
int rcv_bridge_RelatedIDChange(LONG rows, VTSP_BRGTBL *brg, const char *evport, const char *partner,
                               DWORD relid) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  // ID 0 takes the related ID from the bridged calls: their call lost it.
  if (b == nullptr || relid >= VTSP_RELCALLID_SLOTS || (relid != 0 && b->VTSP_RelatedCallID[relid].inuse != 1))
    return -1;
  if (rows > 0 && brg == nullptr) return -1;
  char ev5[VTSP_PORTID_SIZE] = {};
  if (evport != nullptr) memcpy(ev5, evport, strnlen(evport, 4));
  for (LONG i = 0; i < rows; i++) {
    VTSP_EXTTBL *x = RowExt(brg[i]);
    if (x == nullptr || brg[i].key_number == 0) continue;
    // The event's own line is not locked here, so the caller must already hold it. Both texts are
    // compared as five NUL-padded bytes, which is why evport was first copied into a zeroed
    // buffer.
    bool locked = memcmp(x->port, ev5, VTSP_PORTID_SIZE) != 0;
    if (locked && !Lock(x->port)) return -1;
    char key[4];
    // Calls are searched by a three-digit key text, so key 7 becomes "007"; the modulo keeps the
    // text within the four bytes of the buffer.
    snprintf(key, sizeof(key), "%03u", (unsigned)(brg[i].key_number % 1000));
    VTSP_CALLTBL *page = x->call.calltblp;
    DWORD idx = 0;
    if (page != nullptr && rcv_calltbl_search(&page, x->port, key, &idx) == 0) {
      VTSP_CALLTBLENTRY &e = page->entry[idx];
      // A call that already has this ID is left alone, so repeating the change raises no second
      // notice.
      if (e.dwRelatedCallID != relid) {
        e.dwRelatedCallID = relid;
        e.dwChangeMask = LINECALLINFOSTATE_RELATEDCALLID;
        if (Open(x) && e.htCall != 0) {
          VTSP_EVENTPART ev;
          memset(&ev, 0, sizeof(ev));
          // The partner's port travels as the first item of a made-up event, cut to four
          // characters; without a partner the item stays empty with length 0.
          if (partner != nullptr) {
            DWORD n = (DWORD)strnlen(partner, VTSP_PORTID_SIZE - 1);
            ev.item[0].len = n;
            memcpy(ev.item[0].data, partner, n);
          }
          rcv_Extension_CallInfo_check(VTSP_LINEKIND_EXT, brg[i].ext_index, page, idx, &ev);
          e.dwChangeMask = 0;
        }
      }
    }
    if (locked && !Unlock(x->port)) return -1;
  }
  return 0;
}

// Mode 0 works out once whether the extension is busy and copies that to each row's lamp key; mode
// 1 only reports a forwarding change. Any other mode does nothing and returns 0.
int rcv_bridge_monitor(LONG rows, VTSP_BRGTBL *brg, DWORD mode, DWORD extidx, const VTSP_EVENTPART *event) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr || G_tsp_exttblp == nullptr || extidx >= b->ext_portnum || (rows > 0 && brg == nullptr)) return -1;
  if (mode != 0 && mode != 1) return 0;
  VTSP_EXTTBL *mon = &G_tsp_exttblp[extidx];
  bool busy = false;
  if (mode == 0) {
    VTSP_CALLTBL *p = mon->call.calltblp;
    DWORD idx = 0;
    if (p != nullptr && rcv_find_activecall(&p, &idx) == 0) {
      const VTSP_CALLTBLENTRY &a = p->entry[idx];
      // An active call lights the lamp unless it is in state UNKNOWN with reason UNPARK and has no
      // partner port.
      busy = !(a.dwCallStates == LINECALLSTATE_UNKNOWN && a.dwReason == LINECALLREASON_UNPARK &&
               a.dsportno[0] == '\0');
    }
    if (!busy && event != nullptr) {
      // The search starts again from the first page, since the one before was given the address of
      // p and may have moved it.
      p = mon->call.calltblp;
      char key[4] = {};
      memcpy(key, event->keyno, 3);
      busy = p != nullptr && rcv_find_offeringcall(&p, mon->port, key, &idx) == 0;
    }
  }
  for (LONG i = 0; i < rows; i++) {
    VTSP_EXTTBL *x = RowExt(brg[i]);
    if (x == nullptr) continue;
    VTSP_KEYTBL *k = KeyEntry(x, brg[i].key_number);
    if (k == nullptr) continue;
    // A line this thread holds already (the event's port, or the port an
    // offering was re-targeted to) is updated under that hold.
    bool locked = !com_LineLockHeld(x->port);
    if (locked && !Lock(x->port)) return -1;
    if (mode == 0) {
      DWORD flag = busy ? 1 : 0;
      // Only a change of the flag is reported. The flag is stored even when the line is not open,
      // so the key stays current without an application listening.
      if (k->busy_flag != flag) {
        k->busy_flag = flag;
        // The INUSEONE bit gates both notices, the one for busy and the one for idle.
        if (Open(x) && (x->dwAddressStates & LINEADDRESSSTATE_INUSEONE) && x->lpfnEventProc != nullptr)
          x->lpfnEventProc(x->htLine, nullptr, LINE_ADDRESSSTATE, brg[i].key_number,
                           busy ? LINEADDRESSSTATE_INUSEONE : LINEADDRESSSTATE_INUSEZERO, 0);
      }
    } else if (Open(x) && x->lpfnEventProc != nullptr) {
      x->lpfnEventProc(x->htLine, nullptr, LINE_ADDRESSSTATE, brg[i].key_number, LINEADDRESSSTATE_FORWARD, 0);
    }
    if (locked && !Unlock(x->port)) return -1;
  }
  return 0;
}

namespace {

// Key state of a call state; -1 for a state no key shows.
LONG KeyOf(DWORD s) {
  switch (s) {
  case LINECALLSTATE_IDLE: return VTSP_IDLE;
  case LINECALLSTATE_OFFERING: return VTSP_OFFERING;
  case LINECALLSTATE_DIALTONE: return VTSP_DIALTONE;
  case LINECALLSTATE_DIALING: return VTSP_DIALING;
  case LINECALLSTATE_RINGBACK: return VTSP_RINGBACK;
  case LINECALLSTATE_BUSY: return VTSP_BUSY;
  case LINECALLSTATE_SPECIALINFO: return VTSP_SPECIALINFO;
  case LINECALLSTATE_CONNECTED: return VTSP_CONNECTED;
  case LINECALLSTATE_PROCEEDING: return VTSP_PROCEEDING;
  case LINECALLSTATE_ONHOLD: return VTSP_ONHOLD;
  case LINECALLSTATE_CONFERENCED: return VTSP_CONFERENCED;
  case LINECALLSTATE_ONHOLDPENDCONF: return VTSP_ONHOLDPENDCONF;
  case LINECALLSTATE_ONHOLDPENDTRANSFER: return VTSP_ONHOLDPENDTRANSFER;
  case LINECALLSTATE_DISCONNECTED: return VTSP_DISCONNECTED;
  case LINECALLSTATE_UNKNOWN: return VTSP_UNKNOWN;
  default: return -1;
  }
}

// A key marked not mounted keeps that mark whatever the calls say, and the -1 of KeyOf is dropped
// here, so callers need not test for either.
void Write(VTSP_KEYTBL *k, LONG s) {
  if (k == nullptr || s < 0 || k->key_state == VTSP_NOTMOUNTED) return;
  if (k->key_state != (DWORD)s) k->key_state = (DWORD)s;
}

// Bridge rows of a trunk or virtual-extension port text.
bool RowsOf(const char *port, VTSP_BRGTBL **rows, DWORD *n) {
  DWORD num = PortNum(port);
  const VTSP_BASTBL &b = B();
  if (port[0] == 'T' && G_tsp_trktblp != nullptr && num >= 1 && num <= b.trk_portnum) {
    *rows = G_tsp_trktblp[num - 1].brgtblp;
    *n = G_tsp_trktblp[num - 1].brgentrysu;
    return *rows != nullptr;
  }
  // Virtual extensions are numbered on from the real ones: with 100 extensions, E101 is row 0 of
  // their table. A real extension's port therefore finds no rows here.
  if (port[0] == 'E' && G_tsp_vexttblp != nullptr && num > b.ext_portnum && num <= b.ext_portnum + b.vext_portnum) {
    *rows = G_tsp_vexttblp[num - 1 - b.ext_portnum].brgtblp;
    *n = G_tsp_vexttblp[num - 1 - b.ext_portnum].brgentrysu;
    return *rows != nullptr;
  }
  return false;
}

bool VextPort(const char *p) { return p[0] == 'E' && PortNum(p) > B().ext_portnum; }

} // namespace

// Takes no lock itself. It writes only keys that a present call leads to, so a key whose call is
// gone is not reset here; when two calls lead to one key, the later one visited decides.
extern "C" int rcv_KeyStateReflectFromCall_tbl(DWORD linekind, DWORD row) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (linekind != VTSP_LINEKIND_EXT || b == nullptr || G_tsp_exttblp == nullptr || row >= b->ext_portnum) return 0;
  VTSP_EXTTBL *x = &G_tsp_exttblp[row];
  com_EachCall(x->call.calltblp, [&](VTSP_CALLTBL *, DWORD, const VTSP_CALLTBLENTRY &e) {
      // An extension with an empty port text is passed over, as it would otherwise match entries
      // whose own port is empty.
      if (strncmp(e.myportno, x->port, VTSP_PORTID_SIZE) != 0 || x->port[0] == '\0') return;
      LONG s = KeyOf(e.dwCallStates);
      const char *via = nullptr;
      // The virtual extension in kaso_portnum goes before the partner port. A call with neither a
      // trunk nor a virtual extension shows on no bridged key.
      if (VextPort(e.kaso_portnum))
        via = e.kaso_portnum;
      else if (e.dsportno[0] == 'T' || VextPort(e.dsportno))
        via = e.dsportno;
      VTSP_BRGTBL *rows = nullptr;
      DWORD n = 0;
      if (via != nullptr && RowsOf(via, &rows, &n)) {
        for (DWORD i = 0; i < n; i++) {
          // The rows belong to the trunk or virtual extension and list several extensions' keys;
          // the first usable row of this extension is taken.
          if (rows[i].ext_index != row || x->keytblp == nullptr || rows[i].key_number == 0) continue;
          Write(KeyEntry(x, rows[i].key_number), s);
          break;
        }
      }
      // Key numbers 163 and 164 give the same slots, 162 and 163, that KeyEntry gives for 250 and
      // 251. State UNKNOWN is kept off these two keys, though a bridged key does take it.
      if ((e.dwAddressID == 250 || e.dwAddressID == 251) && s != VTSP_UNKNOWN)
        Write(KeyEntry(x, e.dwAddressID == 250 ? 163 : 164), s);
  });
  return 0;
}
