// The addresses of an extension line beyond its own number: each key shows
// a port (another extension, a trunk, a trunk group or a virtual
// extension), then the call and answer buttons and, in first-party mode,
// the monitored extensions. Their names and their LINEADDRESSCAPS.
#include <cstdio>
#include <cstring>

#include "vtsp_line.h"

namespace {

// 32 characters and the terminator; a buffer given to dll_GetAddressName must hold this many
// bytes.
#define VTSP_NAME_SIZE 33

// The precision keeps prefix and number within 32 characters, so "EXT" leaves 29 for the number,
// and it also bounds how far the number is read.
void Name(char *out, const char *prefix, const char *number) {
  snprintf(out, VTSP_NAME_SIZE, "%s%.*s", prefix, (int)(VTSP_NAME_SIZE - 1 - strlen(prefix)), number);
}

// The number of the row of a kind whose port equals port; null when none.
const char *NumberOfPort(char mode, const char *port) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  // Trunk groups are searched in their own table; the other kinds go through dll_LineRef.
  if (mode == 'G') {
    for (DWORD i = 0; G_tsp_trkgtblp != nullptr && i < b->trkgrp_portnum; i++)
      if (G_tsp_trkgtblp[i].port[0] != '\0' && strncmp(G_tsp_trkgtblp[i].port, port, 4) == 0)
        return G_tsp_trkgtblp[i].trkg_number;
    return nullptr;
  }
  // Any mode other than 'E' and 'T' is counted as virtual extensions here, so callers pass just
  // the four known kinds.
  DWORD rows = mode == 'E' ? b->ext_portnum : mode == 'T' ? b->trk_portnum : b->vext_portnum;
  for (DWORD i = 0; i < rows; i++) {
    VTSP_LINEREF r;
    // A row that cannot be resolved ends the search; later rows are not tried.
    if (dll_LineRef(mode, i, &r) != 0) return nullptr;
    // Rows with an empty port are skipped, otherwise a key with an empty port would match the
    // first of them.
    if (r.port[0] != '\0' && strncmp(r.port, port, 4) == 0) return r.number;
  }
  return nullptr;
}

// The monitor record of an address: selected by configuration (`used`), in
// use while the monitored extension is mounted.
const VTSP_MONTBL *Monitor(const VTSP_EXTTBL *ext, DWORD addr) {
  // Bounded by the table's size as well as by its count, so a count that is too large does not
  // lead past the last record.
  for (DWORD i = 0; ext->montblp != nullptr && i < ext->montbl_num && i < VTSP_MONTBL_NUM; i++)
    if (ext->montblp[i].dwAddressID == addr && ext->montblp[i].used == 1) return &ext->montblp[i];
  return nullptr;
}

// Call states, caller information and call limits of an address that carries calls. It writes
// neither the sharing mode nor dwRemoveFromConfState; the caller sets those.
void GroupS(LPLINEADDRESSCAPS c, DWORD removefromconf) {
  c->dwAddressStates = 0x16D;
  c->dwCallInfoStates = 0x5F2FFB37;
  c->dwCallerIDFlags = 0x8000006F;
  c->dwCalledIDFlags = c->dwConnectedIDFlags = c->dwRedirectionIDFlags = c->dwRedirectingIDFlags = 0x6F;
  c->dwDialToneModes = 0xC;
  c->dwBusyModes = 7;
  c->dwSpecialInfo = 8;
  c->dwDisconnectModes = 0x9F;
  c->dwMaxNumActiveCalls = c->dwMaxNumOnHoldCalls = c->dwMaxNumOnHoldPendingCalls = 164;
  c->dwMaxNumConference = c->dwMaxNumTransConf = 32;
  c->dwAddrCapFlags = 0x5506A;
  c->dwRemoveFromConfCaps = removefromconf;
}

// Completion, park, transfer and forwarding abilities. These are fixed values, so an address whose
// forwarding depends on the telephone type does not use this group.
void GroupC(LPLINEADDRESSCAPS c) {
  c->dwCallCompletionConds = 3;
  c->dwParkModes = 3;
  c->dwTransferModes = 3;
  c->dwCallCompletionModes = 0xF;
  c->dwMaxForwardEntries = 5;
  c->dwForwardModes = 0x777F;
  c->dwAddressFeatures = 0x3687;
  c->dwMaxCallCompletions = 1;
  c->dwMinFwdNumRings = 3;
  c->dwMaxFwdNumRings = 3;
  c->dwMaxSpecificEntries = 1;
  c->dwCallStates = 0xFFFB;
}

// Every capability field this helper writes, cleared.
void ClearCaps(LPLINEADDRESSCAPS c) {
  c->dwAddressSharing = c->dwAddressStates = c->dwCallInfoStates = 0;
  c->dwCallerIDFlags = c->dwCalledIDFlags = c->dwConnectedIDFlags = 0;
  c->dwRedirectionIDFlags = c->dwRedirectingIDFlags = c->dwCallStates = 0;
  c->dwDialToneModes = c->dwBusyModes = c->dwSpecialInfo = c->dwDisconnectModes = 0;
  c->dwMaxNumActiveCalls = c->dwMaxNumOnHoldCalls = c->dwMaxNumOnHoldPendingCalls = 0;
  c->dwMaxNumConference = c->dwMaxNumTransConf = c->dwAddrCapFlags = c->dwCallFeatures = 0;
  c->dwRemoveFromConfCaps = c->dwRemoveFromConfState = c->dwTransferModes = c->dwParkModes = 0;
  c->dwForwardModes = c->dwMaxForwardEntries = c->dwMaxSpecificEntries = 0;
  c->dwMinFwdNumRings = c->dwMaxFwdNumRings = c->dwMaxCallCompletions = 0;
  c->dwCallCompletionConds = c->dwCallCompletionModes = c->dwAddressFeatures = 0;
  c->dwNumCompletionMessages = c->dwCompletionMsgTextEntrySize = 0;
}

// A monitored address: cleared first, so no call features, transfer or forwarding remain from what
// the structure held before.
void GroupM(LPLINEADDRESSCAPS c) {
  ClearCaps(c);
  c->dwAddressSharing = LINEADDRESSSHARING_MONITORED;
  c->dwAddressStates = 0x16D;
  c->dwAddrCapFlags = 0x5506A;
}

// An address that exists but offers nothing: the sharing mode is set and the other fields written
// here are zero.
void GroupN(LPLINEADDRESSCAPS c) {
  ClearCaps(c);
  c->dwAddressSharing = LINEADDRESSSHARING_BRIDGEDEXCL;
}

} // namespace

// Result 0 with an empty name means that the address exists but has nothing to show at present:
// the key's port is in no table, or the monitored extension is not mounted. Result -1 means there
// is no such address or a table is missing. The key table is required even for address 0.
int dll_GetAddressName(const VTSP_EXTTBL *ext, DWORD dwAddressID, char *name) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (ext == nullptr || name == nullptr || b == nullptr) return -1;
  name[0] = '\0';
  if (ext->keytblp == nullptr) return -1;
  if (dwAddressID == 0) {
    Name(name, "", ext->ext_number);
    return 0;
  }
  if (dwAddressID <= VTSP_ADDR_KEYLAST) {
    // Address 0 is the extension itself, so keys count from 1: address 1 is keytblp[0].
    const VTSP_KEYTBL *key = &ext->keytblp[dwAddressID - 1];
    char mode = (char)key->port_discri;
    const char *prefix = mode == 'E' ? "EXT" : mode == 'G' ? "TG" : mode == 'T' ? "CO" : mode == 'V' ? "VE" : nullptr;
    if (prefix == nullptr) {
      Name(name, "UNKNOWN", "");
      return 0;
    }
    const char *number = NumberOfPort(mode, key->brg_port);
    if (number != nullptr) Name(name, prefix, number);
    return 0;
  }
  if (dwAddressID == VTSP_ADDR_CALL) {
    Name(name, b->TelType == 2 ? "CALL-1" : "CALL", "");
    return 0;
  }
  if (dwAddressID == VTSP_ADDR_ANSWER) {
    // In first-party mode the answer button exists only with bridge mode 1 or 2.
    // dll_SetAddressCaps accepts the same address and reports it as an address without abilities.
    if (b->tsp_mode == VTSP_MODE_1STPARTY && b->brigeMode != 1 && b->brigeMode != 2) return -1;
    Name(name, b->TelType == 2 ? "CALL-2" : "ANS", "");
    return 0;
  }
  // Only the upper end is tested; the keys and both buttons have already returned above.
  if (dwAddressID <= VTSP_ADDR_MONLAST && b->tsp_mode == VTSP_MODE_1STPARTY) {
    const VTSP_MONTBL *m = Monitor(ext, dwAddressID);
    if (m == nullptr) return -1;
    if (m->mounted != 0) Name(name, "EXT", m->ext_number);
    return 0;
  }
  return -1;
}

// On -1 the structure is untouched. On 0, fields that the chosen branch does not write keep the
// caller's values, since only GroupM and GroupN clear first.
int dll_SetAddressCaps(const VTSP_EXTTBL *ext, DWORD dwAddressID, LPLINEADDRESSCAPS c) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (ext == nullptr || c == nullptr || b == nullptr || ext->keytblp == nullptr) return -1;
  if (dwAddressID == 0) {
    c->dwAddressSharing = LINEADDRESSSHARING_PRIVATE;
    GroupC(c);
  } else if (dwAddressID <= VTSP_ADDR_KEYLAST) {
    char mode = (char)ext->keytblp[dwAddressID - 1].port_discri;
    if (mode == 'E') {
      GroupM(c);
    } else if (mode == 'G' || mode == 'V' || mode == 'T') {
      c->dwAddressSharing = LINEADDRESSSHARING_BRIDGEDEXCL;
      // A trunk allows no removal from a conference, and its dwRemoveFromConfState is left as the
      // caller had it. Trunk groups and virtual extensions allow any party to be removed, which
      // then goes idle.
      GroupS(c, mode == 'T' ? LINEREMOVEFROMCONF_NONE : LINEREMOVEFROMCONF_ANY);
      if (mode != 'T') c->dwRemoveFromConfState = LINECALLSTATE_IDLE;
      c->dwCallFeatures = 0xBF1F9FFE;
      GroupC(c);
    } else {
      // A key of unknown kind still succeeds, in step with the name "UNKNOWN" it gets from
      // dll_GetAddressName.
      GroupN(c);
    }
  } else if (dwAddressID == VTSP_ADDR_CALL || dwAddressID == VTSP_ADDR_ANSWER) {
    if (dwAddressID == VTSP_ADDR_ANSWER && b->tsp_mode == VTSP_MODE_1STPARTY && b->brigeMode != 1 &&
        b->brigeMode != 2) {
      GroupN(c);
    } else {
      // Written out instead of calling GroupC, whose fixed values would give the answer button
      // address features and give forwarding to every telephone type.
      c->dwAddressSharing = LINEADDRESSSHARING_PRIVATE;
      c->dwTransferModes = 3;
      c->dwParkModes = 3;
      c->dwCallCompletionConds = 3;
      c->dwCallCompletionModes = 0xF;
      c->dwAddressFeatures = dwAddressID == VTSP_ADDR_CALL ? 0x3687 : 0;
      // Forwarding is offered with TelType 2 only; otherwise both the modes and the number of
      // entries are 0.
      c->dwForwardModes = b->TelType == 2 ? 0x777F : 0;
      c->dwMaxForwardEntries = b->TelType == 2 ? 5 : 0;
      GroupS(c, LINEREMOVEFROMCONF_ANY);
      c->dwRemoveFromConfState = LINECALLSTATE_IDLE;
      c->dwCallFeatures = 0xBF1F9FFE;
      c->dwMaxCallCompletions = 1;
      c->dwMinFwdNumRings = 3;
      c->dwMaxFwdNumRings = 3;
      c->dwMaxSpecificEntries = 1;
      c->dwCallStates = 0xFFFB;
    }
  } else if (dwAddressID <= VTSP_ADDR_MONLAST && b->tsp_mode == VTSP_MODE_1STPARTY) {
    // `mounted` is not looked at, so the capabilities stay the same while the monitored extension
    // comes and goes; only its name changes.
    if (Monitor(ext, dwAddressID) != nullptr) GroupM(c);
    else GroupN(c);
  } else {
    return -1;
  }
  // Needed for the branches that do not go through ClearCaps.
  c->dwNumCompletionMessages = 0;
  c->dwCompletionMsgTextEntrySize = 0;
  return 0;
}
