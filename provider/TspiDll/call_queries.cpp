// One call as TAPI sees it: TSPI_lineGetCallAddressID, TSPI_lineGetCallInfo
// and TSPI_lineGetCallStatus read a call entry and translate it. The entry
// is read under the line's lock: the receive thread frees a call's
// user-user and call-data areas when the call goes, and a half-updated
// entry would mix two events.
#include <cstdio>
#include <cstring>

#include "vtsp_line.h"
#include "vtsp_lock.h"
#include "vtsp_provider.h"
#include "vtsp_registry.h"

namespace {

#define VTSP_CALLINFO_NEEDED 1022  // fixed part, ten party texts, device-specific record
#define VTSP_CALLINFO_IMAGE 692    // the parked-call image: party texts as 33 ANSI bytes
#define VTSP_DEVSPEC_SIZE 38
#define VTSP_PARTY_RAW 33

// Entry conventions: initialised and running.
LONG Running() { return dll_LineRunning(false); }

// The line's lock for a read. TAPI may query a line from inside an event
// that the receive thread raises while it holds that line's lock; the entry
// is then already safe from that thread's changes, and waiting would never
// end. *taken tells ReadUnlock whether there is a lock to give back.
int ReadLock(const VTSP_LINEREF &line, bool *taken, VTSP_ERRCODE *code, DWORD *detail) {
  *taken = false;
  // The early return leaves *taken false, so the matching ReadUnlock leaves the lock alone and the
  // thread that is raising the event still holds it afterwards.
  if (com_LineLockHeld(line.port)) return 0;
  // The wait has no time limit. On failure *taken stays false and code and detail carry the reason
  // for the caller's log; the caller must then not touch the entry.
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, line.port, INFINITE, code, detail) != 0) return -1;
  *taken = true;
  return 0;
}

// Must be called once after each successful ReadLock, with the same line and the taken value it
// gave. A failed unlock is not reported, because the caller's result has been settled by then.
void ReadUnlock(const VTSP_LINEREF &line, bool taken) {
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (taken) com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail);
}

// A trunk row marked blocked (calls over it are hidden in first-party mode).
bool BlockedTrunk(const char *port) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  // Only ports whose name begins with 'T' are looked up, so an extension port such as "E001" is
  // reported as not blocked without touching the trunk table.
  if (port == nullptr || port[0] != 'T' || G_tsp_trktblp == nullptr) return false;
  // The first row whose four-character port matches decides; a trunk that has no row counts as not
  // blocked.
  for (DWORD i = 0; i < b->trk_portnum; i++)
    if (strncmp(G_tsp_trktblp[i].port, port, 4) == 0) return G_tsp_trktblp[i].blocked != 0;
  return false;
}

// The first-party single-line rules that hide a call; 0 when it is shown,
// else the outcome code of the end record (5-12).
DWORD Hidden(const VTSP_EXTTBL *ext, const VTSP_CALLTBLENTRY *e) {
  // The rules run in order and the first that applies gives the code, so a call hidden for several
  // reasons is traced under the lowest one. Nothing is written to the caller's structure here.
  DWORD st = e->dwCallStates;
  DWORD mode = ext->CallNotify;
  if (mode == 0 && st != LINECALLSTATE_OFFERING) return 5;
  if (mode == 1 && (st & 0x3D00) == 0) return 6;
  // This mask is the one of mode 1 with bit 0x2 added, so the two modes differ in that one state
  // only.
  if (mode == 2 && (st & 0x3D02) == 0) return 7;
  // Mode 3 leaves before the type bits and the trunk test, so neither CallNotifyType nor a blocked
  // trunk can hide a call in this mode.
  if (mode == 3) return 0;
  DWORD type = ext->CallNotifyType;
  if ((type & 1) != 0 && (e->dwOrigin & LINECALLORIGIN_OUTBOUND) != 0) return 8;
  if ((type & 2) != 0 && (e->dwOrigin & 0x86) != 0) return 9;
  // Either sign is enough: the internal origin, or an extension port at one of the call's two
  // ends.
  if ((type & 4) != 0 &&
      ((e->dwOrigin & LINECALLORIGIN_INTERNAL) != 0 || e->dsportno[0] == 'E' || e->secondport[0] == 'E'))
    return 10;
  // Blocked trunks are tested even when CallNotifyType is 0. Both ports are looked at because the
  // trunk may be at either end of the call.
  if (BlockedTrunk(e->dsportno)) return 11;
  if (BlockedTrunk(e->secondport)) return 12;
  return 0;
}

// The value "ON" of the single-line settings can be read.
bool SingleOnReadable() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(VTSP_REG_ROOT, VTSP_REG_1STSINGLE, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  BYTE data[64];
  DWORD type = 0, size = sizeof(data);
  // Only the success of the read counts; the value's type and content are ignored. A missing value
  // gives false, and so does one longer than the 64-byte buffer, since the query then returns an
  // error.
  LONG rc = RegQueryValueExA(key, "ON", nullptr, &type, data, &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

// Appends variable fields behind the fixed part of a LINECALLINFO, with info->dwUsedSize as the
// write position. dwTotalSize and dwUsedSize must both be set before the first Put. Fields are
// packed one after another without padding.
struct Writer {
  LPLINECALLINFO info;
  // A variable field at dwUsedSize when it fits completely.
  bool Put(const void *data, DWORD size, DWORD *sizefield, DWORD *offsetfield) {
    // A field goes in whole or not at all. With 1000 bytes in total and 980 used, a 30-byte field
    // is refused and its size and offset stay as they were, while a later 20-byte field still fits
    // exactly. The caller learns of the shortage from dwNeededSize.
    if (info->dwUsedSize + size > info->dwTotalSize) return false;
    memcpy((BYTE *)info + info->dwUsedSize, data, size);
    *sizefield = size;
    *offsetfield = info->dwUsedSize;
    info->dwUsedSize += size;
    return true;
  }
  // The size written does not depend on the text's length, which is what lets dwNeededSize count
  // the party texts as a constant.
  bool Text(const char *text, DWORD *sizefield, DWORD *offsetfield, bool image) {
    if (image) {
      char raw[VTSP_PARTY_RAW];
      // Copies all 33 bytes, whatever follows the terminator included, so text must point to at
      // least that many readable bytes.
      memcpy(raw, text, VTSP_PARTY_RAW);
      return Put(raw, VTSP_PARTY_RAW, sizefield, offsetfield);
    }
    WCHAR wide[VTSP_UNITEXT_SIZE / 2];
    char cut[VTSP_UNITEXT_SIZE / 2];
    // The precision limits how far text is read as well as how much is kept: the copy ends with a
    // terminator even when the source fills its field without one.
    snprintf(cut, sizeof(cut), "%.*s", (int)sizeof(cut) - 1, text);
    dll_AsciiToUni(cut, wide, sizeof(wide));
    return Put(wide, sizeof(wide), sizefield, offsetfield);
  }
};

// The call features of a call on a trunk or virtual-extension line, and on
// the extension line of first-party modes without keys.
DWORD OwnFeatures(const VTSP_LINEREF *line, const VTSP_CALLTBLENTRY *e) {
  // The mask is built in layers: a base from the state, a look at the line's other calls, the
  // state's own rules, and the call-data bit. Some rules assign F instead of adding to it and so
  // drop what was gathered before, which makes their order matter. The line's lock must be held,
  // since all the call pages are walked.
  DWORD st = e->dwCallStates;
  char far = e->dsportno[0];
  bool vext = line->kind == 3;
  bool ext = line->kind == 1;
  DWORD F;
  if (st == LINECALLSTATE_UNKNOWN) F = 0;
  else if (st == LINECALLSTATE_ONHOLD || st == LINECALLSTATE_ONHOLDPENDCONF || st == LINECALLSTATE_ONHOLDPENDTRANSFER)
    F = LINECALLFEATURE_RELEASEUSERUSERINFO;
  else F = LINECALLFEATURE_RELEASEUSERUSERINFO | LINECALLFEATURE_DROP;

  // States of the other calls of the line.
  bool pendconf = false, pendxfer = false, held = false, active = false;
  // Pages are numbered from 1 and the walk ends at the first one that does not exist.
  for (DWORD p = 1;; p++) {
    VTSP_CALLTBL *page = com_dtspCallPage(line->call, p);
    if (page == nullptr) break;
    for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) {
      const VTSP_CALLTBLENTRY *o = &page->entry[i];
      // A zero handle marks a free slot. The call itself is not left out of the walk, but this
      // does no harm: the held and pending flags are used only for a connected call, and active
      // only for a held one.
      if (o->hdCall == 0) continue;
      pendconf |= o->dwCallStates == LINECALLSTATE_ONHOLDPENDCONF;
      pendxfer |= o->dwCallStates == LINECALLSTATE_ONHOLDPENDTRANSFER;
      held |= o->dwCallStates == LINECALLSTATE_ONHOLD;
      active |= o->dwCallStates == LINECALLSTATE_CONNECTED || o->dwCallStates == LINECALLSTATE_RINGBACK;
    }
  }
  bool notrunk = e->dwTrunk == 0xFFFFFFFF;
  // An entry whose own handle is also its conference handle is treated as the conference itself
  // and not as one of its members. It is offered neither transfer nor a new conference below.
  bool conf = e->hdCall == e->hdConfCall;
  switch (st) {
    case LINECALLSTATE_OFFERING: {
      if (ext) {
        F = 0x10020004;
        if (dll_SingleLineTerminal(line->ext)) F = line->ext->CallMode == 1 ? 0x10020004 : 0x10020000;
        // The else belongs to this test alone: for any other far port it replaces the whole mask,
        // the CallMode choice above included, with ANSWER.
        if (far == 'E' || far == 'N' || far == 'T') F |= LINECALLFEATURE_SENDUSERUSER;
        else F = LINECALLFEATURE_ANSWER;
        if ((e->dwOrigin & 0x80000000) != 0) F = LINECALLFEATURE_ANSWER;
        F |= LINECALLFEATURE_SETTREATMENT;
      } else if (vext) {
        // This branch replaces F outright as well, so the base bits set from the state do not
        // survive for an offering call on a virtual extension.
        F = (far == 'E' || far == 'T') ? 0x10120004 : 0x10020004;
      } else {
        F = line->trk->trk_kind == 5 ? 0x10020084 : 0x10020004;
        F |= LINECALLFEATURE_SETTREATMENT;
        if (far == 'E' || far == 'T') F |= LINECALLFEATURE_SENDUSERUSER;
      }
      // The entry's attribute has the last word on REDIRECT, in both directions, so this must stay
      // after the assignments above, which may have set the bit or left it out.
      if ((e->offering_attr & 1) != 0) F |= LINECALLFEATURE_REDIRECT;
      else F &= ~(DWORD)LINECALLFEATURE_REDIRECT;
      if (ext && line->ext->term_kind == 3) F &= ~(DWORD)LINECALLFEATURE_ANSWER;
      // For terminal kind 1 the attribute bit 2 decides whether ANSWER is offered, whatever was
      // set before; kind 3 has just lost it. Other kinds keep what the masks above gave them.
      if (ext && line->ext->term_kind == 1) {
        if ((e->offering_attr & 2) != 0) F |= LINECALLFEATURE_ANSWER;
        else F &= ~(DWORD)LINECALLFEATURE_ANSWER;
      }
      break;
    }
    case LINECALLSTATE_RINGBACK:
      if (vext) F |= LINECALLFEATURE_DIAL;
      else {
        F |= notrunk ? 0x50 : LINECALLFEATURE_DIAL;
        if (far == 'E' || far == 'T') F |= LINECALLFEATURE_SENDUSERUSER;
      }
      break;
    case LINECALLSTATE_BUSY:
      if (vext) F |= LINECALLFEATURE_DIAL;
      else if (notrunk) F |= 0x50;
      else if (ext && strlen(e->calledID.number) == strlen(line->number)) F |= 0x50;
      else F |= LINECALLFEATURE_DIAL;
      break;
    case LINECALLSTATE_DIALTONE:
    case LINECALLSTATE_DIALING:
      F |= LINECALLFEATURE_DIAL;
      break;
    case LINECALLSTATE_CONNECTED: {
      bool droponly = false;
      // The comma makes both assignments part of the if: the mask is cut to DROP, and droponly
      // keeps the additions below from widening it again.
      if ((e->dwOrigin & 0x80000000) != 0) F = LINECALLFEATURE_DROP, droponly = true;
      else if (ext && far != 'E' && far != 'N' && far != 'T') F = LINECALLFEATURE_DROP, droponly = true;
      else if (vext) F |= 0x840;
      else F |= conf ? 0x90800 : 0x2081F48;
      if (!droponly) {
        if (far == 'E' || far == 'T') F |= LINECALLFEATURE_SENDUSERUSER;
        if (!vext) {
          // With nothing pending, an ordinary call gets 0x8008, SETUPCONF and SETUPTRANSFER. With
          // a transfer pending it gets 0x4000020 and SETUPCONF but no second transfer. With a
          // conference pending it gets ADDTOCONF, and neither setup feature.
          if (pendconf) F |= LINECALLFEATURE_ADDTOCONF;
          if (!pendconf && !pendxfer && e->dwOrigin != LINECALLORIGIN_CONFERENCE && !conf) F |= 0x8008;
          if (pendxfer) F |= 0x4000020;
          if (!pendconf) {
            if (!conf) F |= LINECALLFEATURE_SETUPCONF;
            if (!conf && !pendxfer) F |= LINECALLFEATURE_SETUPTRANSFER;
          }
        }
        if (held && !conf) F |= LINECALLFEATURE_SWAPHOLD;
      }
      // Stands after all the additions on purpose, because it discards them: for these far ports
      // DROP alone is left.
      if (far == 'D' || far == 'S') F = LINECALLFEATURE_DROP;
      break;
    }
    case LINECALLSTATE_ONHOLD:
    case LINECALLSTATE_ONHOLDPENDCONF:
    case LINECALLSTATE_ONHOLDPENDTRANSFER:
      if (!vext) {
        F |= LINECALLFEATURE_SETTREATMENT;
        if (active) F |= LINECALLFEATURE_COMPLETETRANSF;
      }
      // A call held for a pending conference is not offered UNHOLD; the other two held states are,
      // on virtual extensions too.
      if (st != LINECALLSTATE_ONHOLDPENDCONF) F |= LINECALLFEATURE_UNHOLD;
      break;
    case LINECALLSTATE_CONFERENCED:
      // A conference member gets REMOVEFROMCONF in place of DROP, so the two are not offered
      // together here.
      if (!vext && (F & LINECALLFEATURE_DROP) != 0) F = (F & ~(DWORD)LINECALLFEATURE_DROP) | LINECALLFEATURE_REMOVEFROMCONF;
      break;
    default:
      break;
  }
  // Added after the switch so that the branches that assign F cannot lose it. Even a call in the
  // UNKNOWN state, whose mask is 0 until here, gets this bit.
  if (!vext) F |= LINECALLFEATURE_SETCALLDATA;
  return F;
}

} // namespace

// Maps a three-digit key number from the entry's numbering to the one handed to TAPI: 250 becomes
// 033, 251 becomes 034, and 033 to 249 move up by two, so 033 gives 035 and 249 gives 251. No two
// keys in that range share a result. Other numbers and text that is not three digits are copied as
// they are. Exactly three bytes are written, with no terminator.
void dll_RenumberKey(const char *in, char *out) {
  memcpy(out, in, 3);
  if (in[0] < '0' || in[0] > '9' || in[1] < '0' || in[1] > '9' || in[2] < '0' || in[2] > '9') return;
  int n = (in[0] - '0') * 100 + (in[1] - '0') * 10 + (in[2] - '0');
  int m = n;
  if (n == 250) m = 33;
  else if (n == 251) m = 34;
  else if (n >= 33 && n <= 249) m = n + 2;
  char buf[8];
  snprintf(buf, sizeof(buf), "%03d", m);
  memcpy(out, buf, 3);
}

// Returns 0 when info is filled, 5 to 12 when a first-party rule hides the call, and 13 when its
// user-user area is not mapped. The caller must have set dwTotalSize and must keep the entry from
// changing meanwhile. With image set, the hiding rules, user-user information, call data and
// display copy are left out. A null line only switches off the single-line rules.
DWORD dll_FillCallInfo(const VTSP_LINEREF *line, const VTSP_CALLTBLENTRY *e, LPLINECALLINFO info, bool image) {
  bool single1st = line != nullptr && line->ext != nullptr && dll_1stSingleMode();
  if (single1st && !image) {
    DWORD h = Hidden(line->ext, e);
    if (h != 0) return h;
  }
  // Has to come before the lengths are taken, which read through uuitblp whenever the flag is 1.
  // The name is copied into a zeroed buffer one byte longer, so that it is terminated for the log.
  if (e->uui_flag == 1 && e->uuitblp == nullptr && !image) {
    char name[VTSP_REGIONNAME_SIZE + 1] = {};
    memcpy(name, e->uuitblmei, VTSP_REGIONNAME_SIZE);
    DLL_ERRLOG(VTSP_ERR_MEM_VIEW, 0, "%s(%d) NAME[%s]", name);
    return 13;
  }
  DWORD uuilen = 0, cdtlen = 0;
  if (!image && e->uui_flag == 1) uuilen = e->uuitblp->len < sizeof(e->uuitblp->data) ? e->uuitblp->len : 128;
  if (!image && e->cdttblp != nullptr) cdtlen = e->cdttblp->len <= sizeof(e->cdttblp->data) ? e->cdttblp->len : 128;
  size_t chglen = strnlen(e->charging, sizeof(e->charging));
  bool display = !image && (e->callerID.dwFlags & LINECALLPARTYID_ADDRESS) != 0;
  // The needed size covers everything that can be written, the display copy
  // and the charging text included.
  info->dwNeededSize = image ? VTSP_CALLINFO_IMAGE : VTSP_CALLINFO_NEEDED + uuilen + cdtlen;
  // The sum does not depend on what fits, so a caller with a small buffer can come back with one
  // of this size. With 20 bytes of user-user information, 5 of charging text and a caller address,
  // it is 1022 + 20 + 5 + VTSP_UNITEXT_SIZE.
  info->dwNeededSize += (DWORD)chglen + (display ? VTSP_UNITEXT_SIZE : 0);
  info->dwUsedSize = sizeof(LINECALLINFO);

  info->dwAddressID = e->dwAddressID;
  info->dwBearerMode = e->dwBearerMode;
  info->dwRate = 64000;
  info->dwMediaMode = LINEMEDIAMODE_INTERACTIVEVOICE;
  info->dwAppSpecific = e->dwAppSpecific;
  info->dwRelatedCallID = e->dwRelatedCallID;
  info->dwCallParamFlags = e->dwCallParamFlags;
  // The same mask for every call, not the call's present state, which TSPI_lineGetCallStatus
  // reports.
  info->dwCallStates = 0xFFFB;
  info->dwOrigin = e->dwOrigin;
  if (single1st) {
    if (line->ext->CallNotify == 3) {
      if ((info->dwOrigin & LINECALLORIGIN_UNKNOWN) != 0)
        info->dwOrigin = (info->dwOrigin & ~(DWORD)LINECALLORIGIN_UNKNOWN) | LINECALLORIGIN_OUTBOUND;
    } else {
      info->dwOrigin = LINECALLORIGIN_UNAVAIL;
    }
  }
  info->dwReason = e->dwReason;
  // The reason must equal CALLCOMPLETION exactly; for any other reason the ID is reported as 0.
  info->dwCompletionID = e->dwReason == LINECALLREASON_CALLCOMPLETION ? e->dwCompletionID : 0;
  info->dwCountryCode = e->dwCountryCode;
  info->dwTrunk = e->dwTrunk;
  if (single1st && e->dwTrunk != 0xFFFFFFFF) {
    // Without a readable "ON" value the trunk number is reported one lower, so 3 becomes 2. The
    // value 0xFFFFFFFF was excluded above and passes unchanged.
    if (!SingleOnReadable()) info->dwTrunk = e->dwTrunk - 1;
    if (line->ext->CallNotify != 3 && (BlockedTrunk(e->dsportno) || BlockedTrunk(e->secondport)))
      info->dwTrunk = 0;
  }
  info->dwCallTreatment = e->dwCallTreatment;

  Writer w{info};
  const VTSP_PARTYID *party[5] = {&e->callerID, &e->calledID, &e->connectedID, &e->redirectionID,
                                  &e->redirectingID};
  // Rows follow the order of party[], and the columns are flags, size, offset, name size and name
  // offset. The loop pairs both tables by index, so a change in one needs the same change in the
  // other.
  DWORD *fields[5][5] = {
      {&info->dwCallerIDFlags, &info->dwCallerIDSize, &info->dwCallerIDOffset, &info->dwCallerIDNameSize,
       &info->dwCallerIDNameOffset},
      {&info->dwCalledIDFlags, &info->dwCalledIDSize, &info->dwCalledIDOffset, &info->dwCalledIDNameSize,
       &info->dwCalledIDNameOffset},
      {&info->dwConnectedIDFlags, &info->dwConnectedIDSize, &info->dwConnectedIDOffset,
       &info->dwConnectedIDNameSize, &info->dwConnectedIDNameOffset},
      {&info->dwRedirectionIDFlags, &info->dwRedirectionIDSize, &info->dwRedirectionIDOffset,
       &info->dwRedirectionIDNameSize, &info->dwRedirectionIDNameOffset},
      {&info->dwRedirectingIDFlags, &info->dwRedirectingIDSize, &info->dwRedirectingIDOffset,
       &info->dwRedirectingIDNameSize, &info->dwRedirectingIDNameOffset},
  };
  for (int k = 0; k < 5; k++) {
    const VTSP_PARTYID *pid = party[k];
    *fields[k][0] = pid->dwFlags;
    // First-party single-line mode reports both redirection parties as unavailable; the continue
    // also skips their texts, so no number leaks in beside that flag.
    if (single1st && k >= 3) {
      *fields[k][0] = LINECALLPARTYID_UNAVAIL;
      continue;
    }
    // For the connected party (k is 2) the address flag alone is not enough: an empty number is
    // not written.
    if ((pid->dwFlags & LINECALLPARTYID_ADDRESS) != 0 && (k != 2 || pid->number[0] != '\0')) {
      w.Text(pid->number, fields[k][1], fields[k][2], image);
      if (k == 0 && display) {
        DWORD len = (DWORD)strnlen(pid->number, sizeof(pid->number) - 1);
        // Asks for the full size that dwNeededSize reserved, though only the number and its
        // terminator are written: "2001" takes 5 bytes.
        if (info->dwUsedSize + VTSP_UNITEXT_SIZE <= info->dwTotalSize) {
          char text[sizeof(pid->number)] = {};
          memcpy(text, pid->number, len);
          w.Put(text, len + 1, &info->dwDisplaySize, &info->dwDisplayOffset);
        }
      }
    }
    if ((pid->dwFlags & LINECALLPARTYID_NAME) != 0) w.Text(pid->name, fields[k][3], fields[k][4], image);
  }
  // A nonzero length implies that the area's pointer was found non-null above, so neither this
  // line nor the next tests it again.
  if (uuilen != 0) w.Put(e->uuitblp->data, uuilen, &info->dwUserUserInfoSize, &info->dwUserUserInfoOffset);
  if (cdtlen != 0) w.Put(e->cdttblp->data, cdtlen, &info->dwCallDataSize, &info->dwCallDataOffset);
  if (chglen != 0) w.Put(e->charging, (DWORD)chglen, &info->dwChargingInfoSize, &info->dwChargingInfoOffset);
  BYTE devspec[VTSP_DEVSPEC_SIZE];
  memcpy(devspec, e->key_no, 3);
  memcpy(devspec + 3, e->devspec_rsv, 3);
  memcpy(devspec + 6, e->devspec_text, 32);
  // Bytes 0 to 2 must go out renumbered, so a stored key 250 appears as 033; the reserved bytes at
  // 3 to 5 and the text at 6 to 37 are passed on as stored.
  dll_RenumberKey(e->key_no, (char *)devspec);
  w.Put(devspec, VTSP_DEVSPEC_SIZE, &info->dwDevSpecificSize, &info->dwDevSpecificOffset);
  return 0;
}

LONG TSPIAPI TSPI_lineGetCallAddressID(HDRVCALL hdCall, LPDWORD lpdwAddressID) {
  dll_TraceId(VTSP_TRC_lineGetCallAddressID);
  LONG rc = Running();
  if (rc != 0) return rc;
  char flag = 0;
  DWORD index = 0, pg = 0, ix = 0;
  rc = dll_ChkhdCall(hdCall, &flag, &index, &pg, &ix);
  if (rc != 0) return rc;
  if (lpdwAddressID == nullptr) return LINEERR_INVALPOINTER;
  // Only calls on extension lines in bridge mode have an address other than 0, so the rest are
  // answered without the lock or the entry.
  if (G_tsp_bastblp->brigeMode == 0 || flag != 'E') {
    *lpdwAddressID = 0;
    return 0;
  }
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  bool taken = false;
  if (ReadLock(line, &taken, &code, &detail) != 0) return LINEERR_OPERATIONFAILED;
  VTSP_CALLTBLENTRY *e = dll_CallEntry(&line, pg, ix, nullptr);
  if (e == nullptr) rc = LINEERR_OPERATIONFAILED;
  else if ((ULONG_PTR)e->hdCall != (ULONG_PTR)hdCall) rc = LINEERR_INVALCALLHANDLE;
  else *lpdwAddressID = e->dwAddressID;
  ReadUnlock(line, taken);
  return rc;
}

LONG TSPIAPI TSPI_lineGetCallInfo(HDRVCALL hdCall, LPLINECALLINFO lpCallInfo) {
  dll_TraceId(VTSP_TRC_lineGetCallInfo);
  DWORD outcome = 0;
  // Failures are carried through the else-if chain instead of returning, so that each path reaches
  // the end record with its outcome: 1 not running, 2 bad argument or line, 3 lock or entry, 4
  // stale handle, and above that the codes of dll_FillCallInfo.
  LONG rc = Running();
  char flag = 0;
  DWORD index = 0, pg = 0, ix = 0;
  VTSP_LINEREF line;
  if (rc != 0) {
    outcome = 1;
  } else if ((rc = dll_ChkhdCall2(hdCall, &flag, &index, &pg, &ix)) != 0) {
    outcome = 2;
  } else if (dll_LineRef(flag, index, &line) != 0) {
    outcome = 2;
    rc = LINEERR_OPERATIONFAILED;
  } else if ((rc = dll_FixedPart(lpCallInfo, sizeof(LINECALLINFO))) != 0) {
    outcome = 2;
  } else {
    VTSP_ERRCODE code = 0;
    DWORD detail = 0;
    bool taken = false;
    if (ReadLock(line, &taken, &code, &detail) != 0) {
      DLL_ERRLOG(code, detail, "%s(%d) TSPI_lineGetCallInfo PORT[%s]", line.port);
      rc = LINEERR_OPERATIONFAILED;
      outcome = 3;
    } else {
      lpCallInfo->dwLineDeviceID = *line.dwDeviceID;
      VTSP_CALLTBLENTRY *e = dll_CallEntry(&line, pg, ix, nullptr);
      if (e == nullptr) {
        rc = LINEERR_OPERATIONFAILED;
        outcome = 3;
      } else if ((ULONG_PTR)e->hdCall != (ULONG_PTR)hdCall) {
        rc = LINEERR_INVALCALLHANDLE;
        outcome = 4;
      } else {
        outcome = dll_FillCallInfo(&line, e, lpCallInfo, false);
        // Only 13 becomes an error. For a hidden call (5 to 12) TAPI gets success, and the reason
        // shows only in the trace.
        if (outcome == 13) rc = LINEERR_OPERATIONFAILED;
      }
      ReadUnlock(line, taken);
    }
  }
  BYTE rec[10];
  rec[0] = VTSP_TRC_lineGetCallInfo_End;
  // The handle is widened to eight bytes, so the record has the same ten-byte layout in 32-bit and
  // 64-bit processes.
  ULONGLONG h = (ULONGLONG)(ULONG_PTR)hdCall;
  memcpy(rec + 1, &h, 8);
  rec[9] = (BYTE)outcome;
  com_dtspTraceLog(VTSP_TRC_INTERNAL, rec, sizeof(rec));
  return rc;
}

LONG TSPIAPI TSPI_lineGetCallStatus(HDRVCALL hdCall, LPLINECALLSTATUS lpCallStatus) {
  dll_TraceId(VTSP_TRC_lineGetCallStatus);
  LONG rc = Running();
  if (rc != 0) return rc;
  char flag = 0;
  DWORD index = 0, pg = 0, ix = 0;
  rc = dll_ChkhdCall2(hdCall, &flag, &index, &pg, &ix);
  if (rc != 0) return rc;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  rc = dll_FixedPart(lpCallStatus, sizeof(LINECALLSTATUS));
  if (rc != 0) return rc;
  const VTSP_BASTBL *b = G_tsp_bastblp;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  bool taken = false;
  if (ReadLock(line, &taken, &code, &detail) != 0) return LINEERR_OPERATIONFAILED;
  VTSP_CALLTBLENTRY *e = dll_CallEntry(&line, pg, ix, nullptr);
  if (e == nullptr) {
    rc = LINEERR_OPERATIONFAILED;
  } else if ((ULONG_PTR)e->hdCall != (ULONG_PTR)hdCall) {
    rc = LINEERR_INVALCALLHANDLE;
  } else {
    LPLINECALLSTATUS s = lpCallStatus;
    s->dwNeededSize = s->dwUsedSize = sizeof(LINECALLSTATUS);
    s->dwCallState = e->dwCallStates;
    s->dwCallStateMode = e->dwCallStateMode;
    DWORD F;
    bool keys = line.kind == 1 && (b->tsp_mode == VTSP_MODE_3RDPARTY || b->brigeMode == 1);
    // The key-based rules want one slot number counted across pages: page 1 starts at 0, and slot
    // 3 of page 2 is VTSP_CALLTBL_ENTRIES + 3.
    if (keys) F = com_GetCallFeatures_New(line.ext, 0, (pg - 1) * VTSP_CALLTBL_ENTRIES + ix, 1, nullptr);
    else F = OwnFeatures(&line, e);
    // Takes away the bits 0x10100000 in first-party mode, so a mask of 0x10120004 becomes
    // 0x00020004.
    if (b->tsp_mode == VTSP_MODE_1STPARTY) F &= 0xEFEFFFFF;
    // A connected call reached by these pickup reasons loses the bits 0x0701882A: 0x02081F48 would
    // become 0x00081740. It runs last so that it narrows the result of either feature function.
    if (e->dwCallStates == LINECALLSTATE_CONNECTED && (e->dwReason & (DRBTSP_PKUP | DRBTSP_UPARK)) != 0)
      F &= 0xF8FE77D5;
    s->dwCallFeatures = F;
  }
  ReadUnlock(line, taken);
  return rc;
}
