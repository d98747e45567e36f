// Finders over a line's chain of call pages. No locks here: the caller holds
// the line's "LINE" lock or runs before the receive thread starts. A miss is
// left in the receive error record for the caller to log if it cares.
//
// Every finder here walks the chain with the call table's own walkers, which
// pass over an entry that only waits for TAPI's drop (com_CallKeptForDrop):
// the PBX has ended that call, and whatever it reports for the port, key,
// party or a handle it was given is of another one. Only the finder by
// handle and the line's call of a handle reach it: TAPI's own requests and
// their answers name it.
#include "vtsp_calltables.h"
#include "vtsp_rcv.h"

#include <cstring>

namespace {

bool PortEq(const char *a, const char *b) { return strncmp(a, b, VTSP_PORTID_SIZE) == 0; }
bool KeyEq(const char *a, const char *b) { return memcmp(a, b, 3) == 0; }
bool Marker(DWORD s) {
  return s == DRBTSP_CONF || s == DRBTSP_CONSULT || s == DRBTSP_MKCALL || s == DRBTSP_PKUP || s == DRBTSP_UPARK;
}
bool Active(DWORD s) {
  switch (s) {
  case LINECALLSTATE_DIALTONE:
  case LINECALLSTATE_DIALING:
  case LINECALLSTATE_RINGBACK:
  case LINECALLSTATE_BUSY:
  case LINECALLSTATE_SPECIALINFO:
  case LINECALLSTATE_CONNECTED:
  case LINECALLSTATE_PROCEEDING: return true;
  default: return false;
  }
}

// How a finder reports a miss.
enum Report { REPORT_ERR, REPORT_NONE };

// Walks the chain from *pp; the first entry that passes hit() ends the walk.
template <typename Hit>
int Walk(VTSP_CALLTBL **pp, DWORD *idx, Report miss, Report nullpage, const char *what, Hit hit) {
  if (pp == nullptr) return -1;
  if (*pp == nullptr) {
    if (idx != nullptr) *idx = 0;
    if (nullpage == REPORT_ERR)
      rcv_SetErr(VTSP_ERR_CALLSEARCH, 0, "%s %d %s calltblp NULL Pointer", __FILE__, __LINE__, what);
    return -1;
  }
  if (com_SearchCalls(pp, idx, hit) == 0) return 0;
  if (miss == REPORT_ERR) rcv_SetErr(VTSP_ERR_CALLSEARCH, 0, "%s %d %s", __FILE__, __LINE__, what);
  return -1;
}

} // namespace

int rcv_calltbl_addrget(VTSP_CALLHNDL hdCall, VTSP_CALLTBL **page, DWORD *idx) {
  char kind = 0;
  DWORD portidx = 0, pageno = 0, index = 0;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  // A handle of a known kind whose page is 0 or past the end of its line's
  // chain names no call: that is this routine's own refusal (detail 0), not
  // a handle the decoder cannot take apart.
  DWORD k = hdCall >> 29;
  char letter = k == VTSP_CALLKIND_EXT ? 'E' : k == VTSP_CALLKIND_TRK ? 'T' : k == VTSP_CALLKIND_VEXT ? 'V' : 0;
  if (letter != 0) {
    DWORD pg = (hdCall >> 10) & 0x0F;
    const VTSP_CALLCHAIN *chain = com_dtspLineChain(letter, (hdCall >> 20) & 0x1FF);
    if (pg == 0 || (chain != nullptr && pg > chain->calltbl_num / VTSP_CALLTBL_ENTRIES)) {
      rcv_SetErr(VTSP_ERR_CALLHNDL, 0, "%s %d rcv_calltbl_addrget hdCall=0x%08x", __FILE__, __LINE__, hdCall);
      return -1;
    }
  }
  // The decoder checks the kind, the port index against its table, the page
  // against the chain and the entry against the page size.
  if (com_dtspDecompoCallHndl(hdCall, &kind, &portidx, &pageno, &index, &code, &detail) != 0) {
    rcv_ErrLog(code, detail, "%s %d rcv_calltbl_addrget==>com_dtspDecompoCallHndl hdCall=0x%08x", __FILE__, __LINE__,
               hdCall);
    rcv_SetErr(VTSP_ERR_CALLHNDL, hdCall, "%s %d rcv_calltbl_addrget hdCall=0x%08x", __FILE__, __LINE__, hdCall);
    return -1;
  }
  VTSP_CALLCHAIN *chain = (kind == 'E' || kind == 'T' || kind == 'V') ? com_dtspLineChain(kind, portidx) : nullptr;
  VTSP_CALLTBL *p = (chain != nullptr && pageno != 0 && index < VTSP_CALLTBL_ENTRIES) ? chain->calltblp : nullptr;
  for (DWORD n = 1; p != nullptr && n < pageno; n++) p = p->next.addr;
  if (p == nullptr) {
    rcv_SetErr(VTSP_ERR_CALLHNDL, 0, "%s %d rcv_calltbl_addrget hdCall=0x%08x", __FILE__, __LINE__, hdCall);
    return -1;
  }
  if (page != nullptr) *page = p;
  if (idx != nullptr) *idx = index;
  return 0;
}

namespace {

// The entry of a handle when it is a call of this line: on the line's own
// chain, holding that handle, with the line's port as its own.
int LineCall(const VTSP_CALLCHAIN *chain, const char *port, VTSP_CALLHNDL hd, VTSP_CALLTBL **p, DWORD *i,
             bool kept_too) {
  if (hd == 0 || chain == nullptr) {
    rcv_SetErr(VTSP_ERR_CALLHNDL, 0, "%s %d  call handle 0x%08x of port %s ", __FILE__, __LINE__, hd, port);
    return -1;
  }
  if (rcv_calltbl_addrget(hd, p, i) != 0) return -1;
  const VTSP_CALLTBLENTRY *e = &(*p)->entry[*i];
  bool mine = false;
  com_EveryEntry(chain->calltbl_num != 0 ? chain->calltblp : nullptr,
                 [&](VTSP_CALLTBL *q, DWORD, const VTSP_CALLTBLENTRY &) { return mine = q == *p; });
  if (!mine || (DWORD)e->hdCall != hd || strncmp(e->myportno, port, 4) != 0 || (!kept_too && com_CallKeptForDrop(e))) {
    rcv_SetErr(VTSP_ERR_CALLHNDL, hd, "%s %d  call handle 0x%08x names no call of port %s ", __FILE__, __LINE__, hd,
               port);
    return -1;
  }
  return 0;
}

} // namespace

int rcv_calltbl_linecall(const VTSP_CALLCHAIN *chain, const char *port, VTSP_CALLHNDL hd, VTSP_CALLTBL **p,
                         DWORD *i) {
  return LineCall(chain, port, hd, p, i, true);
}

int rcv_calltbl_eventcall(const VTSP_CALLCHAIN *chain, const char *port, VTSP_CALLHNDL hd, VTSP_CALLTBL **p,
                          DWORD *i) {
  return LineCall(chain, port, hd, p, i, false);
}

int rcv_calltbl_search(VTSP_CALLTBL **pp, const char *myportno, const char *key_no, DWORD *idx) {
  return Walk(pp, idx, REPORT_ERR, REPORT_ERR, "rcv_calltbl_search", [&](const VTSP_CALLTBLENTRY &e) {
    return PortEq(e.myportno, myportno) && KeyEq(e.key_no, key_no) && e.dwCallStates != LINECALLSTATE_IDLE;
  });
}

int rcv_calltbl_search2(VTSP_CALLTBL **pp, const char *myportno, const char *key_no, const char *dsportno,
                        DWORD *idx) {
  return Walk(pp, idx, REPORT_ERR, REPORT_ERR, "rcv_calltbl_search2", [&](const VTSP_CALLTBLENTRY &e) {
    return e.hdCall != 0 && PortEq(e.myportno, myportno) && KeyEq(e.key_no, key_no) &&
           PortEq(e.dsportno, dsportno) && e.dwCallStates != LINECALLSTATE_IDLE;
  });
}

int rcv_calltbl_search2_nonkey(VTSP_CALLTBL **pp, const char *myportno, char *key_no, const char *dsportno,
                               DWORD *idx) {
  // A call a request made that the PBX has not confirmed (its marker set)
  // has no party yet: it is nobody's call by party.
  int rc = Walk(pp, idx, REPORT_ERR, REPORT_ERR, "rcv_calltbl_search2_nonkey", [&](const VTSP_CALLTBLENTRY &e) {
    return PortEq(e.myportno, myportno) && PortEq(e.dsportno, dsportno) && e.dwCallStates != LINECALLSTATE_IDLE &&
           !Marker(e.dwCallStates);
  });
  if (rc == 0 && key_no != nullptr) memcpy(key_no, (*pp)->entry[*idx].key_no, 3);
  return rc;
}

int rcv_calltbl_search_exist_dest(VTSP_CALLTBL **pp, const char *myportno, const char *key_no, DWORD *idx) {
  return Walk(pp, idx, REPORT_ERR, REPORT_ERR, "rcv_calltbl_search_exist_dest", [&](const VTSP_CALLTBLENTRY &e) {
    return PortEq(e.myportno, myportno) && KeyEq(e.key_no, key_no) && e.dwCallStates != LINECALLSTATE_IDLE &&
           e.dsportno[0] != '\0';
  });
}

int rcv_calltbl_search2_port(VTSP_CALLTBL **pp, const char *myportno, const char *dsportno, DWORD *idx) {
  bool any = dsportno == nullptr || dsportno[0] == '\0';
  return Walk(pp, idx, REPORT_NONE, REPORT_NONE, "rcv_calltbl_search2_port", [&](const VTSP_CALLTBLENTRY &e) {
    return PortEq(e.myportno, myportno) && (any || PortEq(e.dsportno, dsportno));
  });
}

int rcv_calltbl_search3(VTSP_CALLTBL **pp, const char *myportno, const char *key_no, const char *dsportno,
                        DWORD *states, BYTE mode, DWORD *idx) {
  if (pp == nullptr || states == nullptr) return -1;
  if (*pp == nullptr) {
    if (idx != nullptr) *idx = 0;
    rcv_SetErr(VTSP_ERR_CALLSEARCH, 0, "%s %d rcv_calltbl_search3 calltblp NULL Pointer", __FILE__, __LINE__);
    return -1;
  }
  VTSP_CALLTBL *first = *pp;
  DWORD mask = *states, seen = 0;
  enum { GOING, HIT, BADMODE } end = GOING;
  com_EachCall(first, [&](VTSP_CALLTBL *p, DWORD i, const VTSP_CALLTBLENTRY &e) {
    if (e.hdCall == 0 || !PortEq(e.myportno, myportno) || !KeyEq(e.key_no, key_no) ||
        !PortEq(e.dsportno, dsportno) || Marker(e.dwCallStates))
      return false;
    if (mode != 0 && mode != 1) {
      end = BADMODE;
      return true;
    }
    bool hit = false;
    if (mode == 0)
      hit = (e.dwCallStates & mask) != 0;
    else if (e.dwCallStates != LINECALLSTATE_IDLE)
      hit = (e.dwCallStates & mask) == 0;
    if (idx != nullptr) *idx = i;
    if (hit) {
      *states = e.dwCallStates;
      *pp = p;
      end = HIT;
      return true;
    }
    seen |= e.dwCallStates;
    return false;
  });
  if (end == HIT) return 0;
  if (end == BADMODE) {
    rcv_SetErr(VTSP_ERR_CALLSEARCH, 0, "%s %d  rcv_calltbl_search3 bMode myportno=%s  dsportno=%s", __FILE__,
               __LINE__, myportno, dsportno);
    return -1;
  }
  *states = seen;
  rcv_SetErr(VTSP_ERR_CALLSEARCH, 0, "%s %d rcv_calltbl_search3 myportno=%s  key_no=%.3s", __FILE__, __LINE__,
             myportno, key_no);
  return -1;
}

int rcv_find_onholdcall(VTSP_CALLTBL **pp, const char *myportno, const char *key_no, DWORD *idx) {
  return Walk(pp, idx, REPORT_ERR, REPORT_ERR, "rcv_find_onholdcall", [&](const VTSP_CALLTBLENTRY &e) {
    return PortEq(e.myportno, myportno) && KeyEq(e.key_no, key_no) &&
           (e.dwCallStates == LINECALLSTATE_OFFERING || e.dwCallStates == LINECALLSTATE_ONHOLD ||
            e.dwCallStates == LINECALLSTATE_UNKNOWN);
  });
}

int rcv_find_offeringcall(VTSP_CALLTBL **pp, const char *myportno, const char *key_no, DWORD *idx) {
  return Walk(pp, idx, REPORT_ERR, REPORT_ERR, "rcv_find_offeringcall", [&](const VTSP_CALLTBLENTRY &e) {
    return PortEq(e.myportno, myportno) && KeyEq(e.key_no, key_no) && e.dwCallStates == LINECALLSTATE_OFFERING;
  });
}

int rcv_find_onholdpendcall(VTSP_CALLTBL **pp, const char *myportno, const char *, DWORD *idx) {
  return Walk(pp, idx, REPORT_ERR, REPORT_ERR, "rcv_find_onholdpendcall", [&](const VTSP_CALLTBLENTRY &e) {
    return PortEq(e.myportno, myportno) && (e.dwCallStates == LINECALLSTATE_ONHOLDPENDCONF ||
                                            e.dwCallStates == LINECALLSTATE_ONHOLDPENDTRANSFER);
  });
}

int rcv_find_onholdpendcall2(VTSP_CALLTBL **pp, DWORD *idx) {
  return Walk(pp, idx, REPORT_ERR, REPORT_ERR, "rcv_find_onholdpendcall2", [&](const VTSP_CALLTBLENTRY &e) {
    return e.dwCallStates == LINECALLSTATE_ONHOLDPENDCONF || e.dwCallStates == LINECALLSTATE_ONHOLDPENDTRANSFER;
  });
}

int rcv_find_onholdcall2(VTSP_CALLTBL **pp, const char *myportno, const char *dsportno, const char *code,
                         DWORD *idx) {
  bool rm = code != nullptr && code[0] == 'R' && code[1] == 'M';
  return Walk(pp, idx, REPORT_ERR, REPORT_ERR, "rcv_find_onholdcall2", [&](const VTSP_CALLTBLENTRY &e) {
    return PortEq(e.myportno, myportno) && PortEq(e.dsportno, dsportno) &&
           (e.dwCallStates == LINECALLSTATE_ONHOLD || e.dwCallStates == LINECALLSTATE_UNKNOWN ||
            (rm && e.dwCallStates == LINECALLSTATE_ONHOLDPENDTRANSFER));
  });
}

int rcv_find_ExceptIdlecall(VTSP_CALLTBL **pp, DWORD *idx) {
  return Walk(pp, idx, REPORT_ERR, REPORT_ERR, "rcv_find_ExceptIdlecall", [&](const VTSP_CALLTBLENTRY &e) {
    return e.dwCallStates != 0 && e.dwCallStates != LINECALLSTATE_IDLE;
  });
}

// A port places one call at a time, and a call it places (dial tone to
// proceeding) is the one it is on: a call talking beside it is one the PBX
// set aside for it (held for a set-up) or gave the port back talking while
// it was on another (a held call a transfer joined to a new party), and the
// progress the PBX reports, which names no call, is not that call's. Taken
// first because it came first in the table, the talking call heard the
// dialling and ringback of the consultation, left at dial tone for good.
// A call-back placeholder keeps its place among the talking calls: most
// handlers refuse it, and taken before a talking call it would leave that
// call's events nowhere to go.
int rcv_find_activecall(VTSP_CALLTBL **pp, DWORD *idx) {
  VTSP_CALLTBL *const from = pp != nullptr ? *pp : nullptr;
  if (Walk(pp, idx, REPORT_NONE, REPORT_NONE, "rcv_find_activecall", [&](const VTSP_CALLTBLENTRY &e) {
        return Active(e.dwCallStates) && e.dwCallStates != LINECALLSTATE_CONNECTED;
      }) == 0)
    return 0;
  if (pp != nullptr) *pp = from;
  return Walk(pp, idx, REPORT_ERR, REPORT_NONE, "rcv_find_activecall", [&](const VTSP_CALLTBLENTRY &e) {
    return e.dwCallStates == LINECALLSTATE_CONNECTED ||
           (e.dwCallStates == LINECALLSTATE_UNKNOWN && e.dwReason == LINECALLREASON_UNPARK && e.dsportno[0] == '\0');
  });
}

int rcv_find_activecall2(VTSP_CALLTBL **pp, DWORD *idx) {
  return Walk(pp, idx, REPORT_NONE, REPORT_NONE, "rcv_find_activecall2", [&](const VTSP_CALLTBLENTRY &e) {
    switch (e.dwCallStates) {
    case LINECALLSTATE_DIALING:
    case LINECALLSTATE_RINGBACK:
    case LINECALLSTATE_SPECIALINFO:
    case LINECALLSTATE_CONNECTED:
    case LINECALLSTATE_PROCEEDING: return true;
    case LINECALLSTATE_DIALTONE: return e.dwAddressID != 0 && e.dwAddressID != 250 && e.dwAddressID != 251;
    default: return false;
    }
  });
}

int rcv_find_act_and_disc_call(VTSP_CALLTBL **pp, DWORD *idx, DWORD kind) {
  return Walk(pp, idx, REPORT_ERR, REPORT_NONE, "rcv_find_act_and_disc_call", [&](const VTSP_CALLTBLENTRY &e) {
    if (!Active(e.dwCallStates) && e.dwCallStates != LINECALLSTATE_DISCONNECTED) return false;
    if (kind == 1) return e.dsportno[0] == '\0';
    if (kind == 2) return e.dsportno[0] != '\0';
    return true;
  });
}

int rcv_find_consultcall(VTSP_CALLTBL **pp, DWORD *idx) {
  return Walk(pp, idx, REPORT_ERR, REPORT_NONE, "rcv_find_consultcall",
              [&](const VTSP_CALLTBLENTRY &e) { return e.dwCallStates == DRBTSP_CONSULT; });
}

int rcv_find_confcall(VTSP_CALLTBL **pp, DWORD *idx) {
  return Walk(pp, idx, REPORT_ERR, REPORT_NONE, "rcv_find_confcall",
              [&](const VTSP_CALLTBLENTRY &e) { return e.dwCallStates == DRBTSP_CONF; });
}

int rcv_callGethConf(VTSP_CALLTBL **pp, DWORD *idx) {
  return Walk(pp, idx, REPORT_NONE, REPORT_NONE, "rcv_callGethConf",
              [&](const VTSP_CALLTBLENTRY &e) { return e.hdConfCall != 0 && e.hdConfCall == e.hdCall; });
}

int rcv_CheckSameCallstateOnDevice(VTSP_CALLTBL **pp, DWORD state, DWORD addr, DWORD *idx) {
  return Walk(pp, idx, REPORT_NONE, REPORT_NONE, "rcv_CheckSameCallstateOnDevice", [&](const VTSP_CALLTBLENTRY &e) {
    if (state == 0xFFFFFFFF && addr != 0xFFFFFFFF) return e.dwAddressID == addr;
    return e.dwCallStates == state && (addr == 0xFFFFFFFF || e.dwAddressID == addr);
  });
}

int rcv_count_ConferencedCall(VTSP_CALLTBL **pp, DWORD *count) {
  if (count != nullptr) *count = 0;
  if (pp == nullptr || *pp == nullptr) {
    rcv_SetErr(VTSP_ERR_CALLSEARCH, 0, "%s %d rcv_count_ConferencedCall calltblp NULL Pointer", __FILE__, __LINE__);
    return -1;
  }
  DWORD n = 0;
  com_EachCall(*pp, [&](VTSP_CALLTBL *, DWORD, const VTSP_CALLTBLENTRY &e) {
    n += e.dwCallStates == LINECALLSTATE_CONFERENCED;
  });
  if (count != nullptr) *count = n;
  return 0;
}

int rcv_AddrInUse_Count(VTSP_CALLTBL **pp, const char *myportno, const DWORD *addr, DWORD *count) {
  if (count != nullptr) *count = 0;
  if (pp == nullptr || *pp == nullptr || addr == nullptr) {
    rcv_SetErr(VTSP_ERR_CALLSEARCH, 0, "%s %d rcv_AddrInUse_Count calltblp NULL Pointer", __FILE__, __LINE__);
    return -1;
  }
  DWORD n = 0;
  com_EachCall(*pp, [&](VTSP_CALLTBL *, DWORD, const VTSP_CALLTBLENTRY &e) {
    n += e.hdCall != 0 && PortEq(e.myportno, myportno) && e.dwAddressID == *addr && e.dwCallStates != 0 &&
         e.dwCallStates != LINECALLSTATE_IDLE;
  });
  if (count != nullptr) *count = n;
  return 0;
}
