// What a line device and its addresses can do and how they are named:
// TSPI_lineGetDevCaps, TSPI_lineGetAddressCaps, TSPI_lineGetAddressID,
// TSPI_lineGetDevConfig, TSPI_lineGetExtensionID, TSPI_lineGetID and
// TSPI_lineGetNumAddressIDs. Everything comes from the tables; nothing is
// sent to the PBX and nothing is changed.
#include <cstdio>
#include <cstring>

#include "vtsp_line.h"

namespace {

// Entry conventions of the queries: initialised, and in an accepted state.
LONG Running(bool reinit_too) { return dll_LineRunning(reinit_too); }

// Both bounds are inclusive. TSPI_lineGetDevCaps, TSPI_lineGetAddressCaps and
// TSPI_lineGetExtensionID refuse a version outside them before they write a result.
bool TspiVersionOk(DWORD v) { return v >= VTSP_TSPI_VERSION_MIN && v <= VTSP_TSPI_VERSION_MAX; }

// A variable field of size bytes behind the used part, written by put when
// it fits completely. The needed size grows by it in any case.
template <typename S, typename Put>
void Field(S *s, DWORD size, DWORD *sizefield, DWORD *offsetfield, Put put) {
  // Counted before the fit test, so that the caller learns the size of a buffer that holds
  // everything. With 300 bytes used and needed, a total of 340 and a field of 60, the needed size
  // becomes 360 and nothing is written.
  s->dwNeededSize += size;
  // A skipped field leaves its size and offset members untouched and the used size where it was,
  // so a later, smaller field can still be placed there.
  if (s->dwUsedSize + size > s->dwTotalSize) return;
  put((BYTE *)s + s->dwUsedSize);
  if (sizefield != nullptr) *sizefield = size;
  if (offsetfield != nullptr) *offsetfield = s->dwUsedSize;
  s->dwUsedSize += size;
}

// TSPI_lineGetDevCaps puts this text in the line name and also compares it with strcmp to choose
// the terminal letters and count, so a changed word must be changed there too. A line with neither
// an extension nor a trunk row, or of an unlisted kind, gets the empty text.
const char *TermTypeText(const VTSP_LINEREF &line) {
  if (line.ext != nullptr) {
    switch (line.ext->term_kind) {
      case 1: return "Ordinary";
      case 2: return "Keyset";
      case 3: return "Wireless";
      case 6: return "S0-Bus";
      default: return "";
    }
  }
  if (line.trk != nullptr) return line.trk->trk_kind == 4 ? "Analog" : line.trk->trk_kind == 5 ? "Digital" : "";
  return "";
}

struct CallTreatment {
  DWORD id;
  const char *name;
};
// TSPI_lineGetAddressCaps derives its sizes from this table. A new row adds one
// LINECALLTREATMENTENTRY (12 bytes) and twice the name's length plus 2 to the needed size.
const CallTreatment kTreatments[] = {
    {3, "BUSY/NO ANS 1"},
    {258, "BUSY/NO ANS 2"},
    {259, "Delayed Announce1"},
    {260, "Delayed Announce2"},
    {261, "message for DID answer 1"},
    {262, "message for DID answer 2"},
    {263, "message for DID answer 3"},
    {264, "message for DID answer 4"},
    {265, "message for DID answer 5"},
    {266, "message for DID answer 6"},
    {267, "message for DID answer 7"},
    {268, "message for DID answer 8"},
};

// Reported by TSPI_lineGetDevCaps in first-party mode, in this order, each name as UTF-16 with its
// own terminator: 208 bytes for these ten.
const char *const kDeviceClasses[] = {"tapi/line",     "tapi/phone",     "wave/in",       "wave/out",
                                      "wave",          "wave/in/line",   "wave/out/line", "wave/in/phone",
                                      "wave/out/phone", "comm"};

// The address range of a query that takes a dwAddressID.
bool AddressInRange(DWORD addr) {
  // A coarse test that needs no line: only address 0 without brigeMode, otherwise up to the mode's
  // limit, the limit included. TSPI_lineGetAddressCaps checks the ID again against the line's real
  // address count.
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b->brigeMode == 0) return addr == 0;
  return addr <= (b->tsp_mode == VTSP_MODE_1STPARTY ? VTSP_ADDR_1STMAX : VTSP_ADDR_3RDMAX);
}

// The line's own text in the modes where it has a single address: its
// number, or the configured address text in first-party single-line mode.
const char *OwnText(const VTSP_LINEREF &line) {
  if (line.ext != nullptr && dll_1stSingleMode()) return line.ext->LineAddress;
  return line.number;
}

} // namespace

// Success does not mean that every text was delivered: fields that do not fit are left out and the
// result is still 0. The caller has to compare dwNeededSize with dwTotalSize and ask again with a
// larger buffer.
LONG TSPIAPI TSPI_lineGetDevCaps(DWORD dwDeviceID, DWORD dwTSPIVersion, DWORD dwExtVersion,
                                 LPLINEDEVCAPS lpLineDevCaps) {
  dll_TraceId(VTSP_TRC_lineGetDevCaps);
  LONG rc = Running(false);
  if (rc != 0) return rc;
  if (!TspiVersionOk(dwTSPIVersion)) return LINEERR_INCOMPATIBLEAPIVERSION;
  DWORD extver = 0;
  if (dll_EffectiveExtVersion(dwExtVersion, &extver) != 0) return LINEERR_INCOMPATIBLEEXTVERSION;
  char flag = 0;
  DWORD index = 0;
  rc = dll_ChkDevID(dwDeviceID, &flag, &index, 1);
  if (rc != 0) return rc;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  // The structure is written without any further test of the pointer or of the room for its fixed
  // members, so a refusal here must end the query.
  rc = dll_FixedPart(lpLineDevCaps, sizeof(LINEDEVCAPS));
  if (rc != 0) return rc;
  const VTSP_BASTBL *b = G_tsp_bastblp;
  LPLINEDEVCAPS c = lpLineDevCaps;
  bool single1st = dll_1stSingleMode();

  char provider[300], sw[320], name[200];
  if (single1st)
    snprintf(provider, sizeof(provider), "Windows Telephony Service Provider for Dorrabel Japan AT Mode Interfaces");
  else
    snprintf(provider, sizeof(provider), "%s Telephony Service Provider", b->SwitchName);
  // The counts are padded to at least three digits: 8 trunks, 120 extensions and 16 virtual
  // extensions read "008 Trunks,120 Extensions,016 Virtual Ext".
  snprintf(sw, sizeof(sw), "%s with %03u Trunks,%03u Extensions,%03u Virtual Ext", b->SwitchName,
           (unsigned)b->trk_portnum, (unsigned)b->ext_portnum, (unsigned)b->vext_portnum);
  const char *kindtext = line.kind == 1 ? "EXTENSION" : line.kind == 2 ? "TRUNK" : "Virtual Ext";
  const char *type = TermTypeText(line);
  DWORD namesize;
  // A configured name replaces the composed one only in first-party single-line mode and only when
  // it is not empty. The precision stops the copy at the end of the array, so the name needs no
  // terminator there.
  if (single1st && line.ext != nullptr && line.ext->LineName[0] != '\0') {
    snprintf(name, sizeof(name), "%.*s", (int)sizeof(line.ext->LineName), line.ext->LineName);
    namesize = 2 * (DWORD)strlen(name) + 2;
  } else {
    snprintf(name, sizeof(name), "%s %.33s %s", kindtext, line.number, type);
    // The size depends on the kind and type texts and not on the number's length. The 70 bytes are
    // two spaces, 32 characters and a terminator in UTF-16. An extension of type "Keyset" takes 2
    // * (9 + 6) + 70 = 100 bytes, whether its number has 3 digits or 10.
    namesize = 2 * (DWORD)(strlen(kindtext) + strlen(type)) + 70;
  }

  // Field appends at dwUsedSize and adds to dwNeededSize, so both must stand at the end of the
  // fixed part before its first call.
  c->dwUsedSize = sizeof(LINEDEVCAPS);
  c->dwNeededSize = sizeof(LINEDEVCAPS);
  Field(c, 2 * (DWORD)strlen(provider) + 2, &c->dwProviderInfoSize, &c->dwProviderInfoOffset,
        [&](BYTE *p) { dll_PutUni((BYTE *)p, provider, 2 * (DWORD)strlen(provider) + 2); });
  Field(c, 2 * (DWORD)strlen(sw) + 2, &c->dwSwitchInfoSize, &c->dwSwitchInfoOffset,
        [&](BYTE *p) { dll_PutUni((BYTE *)p, sw, 2 * (DWORD)strlen(sw) + 2); });
  Field(c, namesize, &c->dwLineNameSize, &c->dwLineNameOffset,
        [&](BYTE *p) { dll_PutUni((BYTE *)p, name, namesize); });

  c->dwPermanentLineID = *line.dwLineID;
  c->dwStringFormat = STRINGFORMAT_UNICODE;
  c->dwAddressModes = LINEADDRESSMODE_ADDRESSID;
  c->dwNumAddresses = dll_NumAddresses(&line);
  c->dwBearerModes = 0xB;
  c->dwMaxRate = 3100;
  c->dwMediaModes = LINEMEDIAMODE_INTERACTIVEVOICE;
  c->dwGenerateToneModes = 0xF;
  c->dwGenerateDigitModes = LINEDIGITMODE_DTMF;
  c->dwMonitorDigitModes = LINEDIGITMODE_DTMF;
  c->dwDevCapFlags = LINEDEVCAPFLAGS_DIALDIALTONE;
  c->dwMaxNumActiveCalls = 164;
  c->dwAnswerMode = LINEANSWERMODE_DROP;
  c->dwRingModes = 1;
  c->dwLineStates = 0x1608FD;
  // Only third-party mode offers room for user-to-user data in requests; the size for received
  // call information is 128 in every mode.
  DWORD uui = b->tsp_mode == VTSP_MODE_3RDPARTY ? 128 : 0;
  c->dwUUIAnswerSize = c->dwUUIMakeCallSize = c->dwUUIDropSize = c->dwUUISendUserUserInfoSize = uui;
  c->dwUUICallInfoSize = 128;
  c->dwLineFeatures = line.kind == 1 ? 0x18D : line.kind == 3 ? 0x185 : 0x8D;
  // Callers below version 2 do not get these three bits: an extension's 0x18D becomes 0xD, a
  // virtual extension's 0x185 becomes 5 and a trunk's 0x8D becomes 0xD.
  if (dwTSPIVersion < VTSP_TSPI_VERSION_2) c->dwLineFeatures &= ~0x1C0u;

  // Terminal: two letters of UTF-16, no terminator.
  const char *term = "VE";
  // Stays 0 for the trunk types, which get their letters but no terminal, and for a line without a
  // known type, which keeps "VE".
  DWORD numterm = 0;
  if (strcmp(type, "Ordinary") == 0) term = "SL", numterm = 1;
  else if (strcmp(type, "Keyset") == 0) term = "KT", numterm = 1;
  else if (strcmp(type, "Wireless") == 0) term = "PS", numterm = 1;
  else if (strcmp(type, "S0-Bus") == 0) term = "SP", numterm = 1;
  else if (strcmp(type, "Analog") == 0) term = "AT";
  else if (strcmp(type, "Digital") == 0) term = "IT";
  c->dwNumTerminals = numterm;
  c->dwTerminalTextEntrySize = 1;
  Field(c, 4, &c->dwTerminalTextSize, &c->dwTerminalTextOffset, [&](BYTE *p) {
    WCHAR two[2] = {(WCHAR)term[0], (WCHAR)term[1]};
    memcpy(p, two, 4);
  });
  // Decided by the effective extension version, not by the raw argument. The field is a single
  // byte, so whatever is appended after it starts at an odd offset.
  if (line.ext != nullptr && extver >= VTSP_EXT_VERSION_3) {
    BYTE group = (BYTE)line.ext->ParkGNo;
    Field(c, 1, &c->dwDevSpecificSize, &c->dwDevSpecificOffset, [&](BYTE *p) { *p = group; });
  }
  if (b->tsp_mode == VTSP_MODE_1STPARTY && dwTSPIVersion >= VTSP_TSPI_VERSION_2) {
    c->dwSettableDevStatus = 0;
    DWORD total = 0;
    // Sizing and writing walk the same list with the same formula. They must stay in step, or the
    // names would run past the space that Field has checked.
    for (const char *cls : kDeviceClasses) total += 2 * (DWORD)strlen(cls) + 2;
    Field(c, total, &c->dwDeviceClassesSize, &c->dwDeviceClassesOffset, [&](BYTE *p) {
      for (const char *cls : kDeviceClasses) {
        DWORD n = 2 * (DWORD)strlen(cls) + 2;
        dll_PutUni((BYTE *)p, cls, n);
        p += n;
      }
    });
  }
  return 0;
}

LONG TSPIAPI TSPI_lineGetAddressCaps(DWORD dwDeviceID, DWORD dwAddressID, DWORD dwTSPIVersion, DWORD dwExtVersion,
                                     LPLINEADDRESSCAPS lpAddressCaps) {
  dll_TraceId(VTSP_TRC_lineGetAddressCaps);
  LONG rc = Running(false);
  if (rc != 0) return rc;
  if (!TspiVersionOk(dwTSPIVersion)) return LINEERR_INCOMPATIBLEAPIVERSION;
  DWORD extver = 0;
  if (dll_EffectiveExtVersion(dwExtVersion, &extver) != 0) return LINEERR_INCOMPATIBLEEXTVERSION;
  // Can be answered before the device is looked up, so an ID outside the mode's range gives
  // LINEERR_INVALADDRESSID even when the device ID is wrong as well.
  if (!AddressInRange(dwAddressID)) return LINEERR_INVALADDRESSID;
  char flag = 0;
  DWORD index = 0;
  rc = dll_ChkDevID(dwDeviceID, &flag, &index, 1);
  if (rc != 0) return rc;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  if (dwAddressID >= dll_NumAddresses(&line)) return LINEERR_INVALADDRESSID;
  rc = dll_FixedPart(lpAddressCaps, sizeof(LINEADDRESSCAPS));
  if (rc != 0) return rc;
  LPLINEADDRESSCAPS c = lpAddressCaps;
  bool single1st = dll_1stSingleMode();
  // The 228 bytes of LINEADDRESSCAPS and the 66 bytes of address text. The call treatments are
  // added further down, for callers of version 2 and later only.
  c->dwNeededSize = 294;
  c->dwUsedSize = sizeof(LINEADDRESSCAPS);
  c->dwLineDeviceID = *line.dwDeviceID;

  // Zeroed because the result of dll_GetAddressName is not looked at: if it writes nothing, the
  // address text is empty.
  char text[64] = {};
  bool keyaddress = false;
  if (line.ext != nullptr) {
    if (single1st) snprintf(text, sizeof(text), "%.*s", (int)sizeof(line.ext->LineAddress), line.ext->LineAddress);
    else dll_GetAddressName(line.ext, dwAddressID, text);
    // Lasts only for a key address, where dll_SetAddressCaps runs after it. For address 0 the
    // block by line kind sets the call features again.
    c->dwCallFeatures = 0xBF1F9FFE;
    if (dwAddressID != 0) {
      keyaddress = true;
      dll_SetAddressCaps(line.ext, dwAddressID, c);
    }
  } else {
    snprintf(text, sizeof(text), "%.33s", line.number);
  }

  // A key address skips this whole block, so a capability added here does not reach it; that
  // belongs in dll_SetAddressCaps.
  if (!keyaddress) {
    // The capabilities of a line's own address, by line kind.
    if (line.kind == 3) {
      c->dwCallFeatures = 0x080208C4;
      c->dwAddressFeatures = 0x3001;
      c->dwCallStates = 0xC793;
      c->dwCallFeatures2 = 0;
    } else {
      c->dwCallFeatures = line.kind == 1 ? 0xBF1F9FFE : 0xB012178C;
      c->dwAddressFeatures = line.kind == 1 ? 0x3687 : 0x1687;
      c->dwCallStates = 0xFFFB;
      c->dwTransferModes = 3;
      c->dwParkModes = 3;
      c->dwMaxCallCompletions = 1;
      c->dwCallCompletionConds = 3;
      c->dwCallCompletionModes = 0xF;
    }
    // Must agree with TSPI_lineForward, which accepts for a trunk just one entry, of mode
    // LINEFORWARDMODE_UNCONDEXTERNAL.
    c->dwForwardModes = line.kind == 2 ? LINEFORWARDMODE_UNCONDEXTERNAL : 0x777F;
    c->dwMaxForwardEntries = line.kind == 2 ? 1 : 5;
    c->dwMinFwdNumRings = c->dwMaxFwdNumRings = line.kind == 2 ? 0 : 3;
    c->dwMaxSpecificEntries = 1;

    c->dwAddressSharing = LINEADDRESSSHARING_PRIVATE;
    c->dwAddressStates = 0x16D;
    c->dwCallInfoStates = 0x5F2FFB37;
    c->dwCallerIDFlags = 0x8000006F;
    c->dwCalledIDFlags = c->dwConnectedIDFlags = c->dwRedirectionIDFlags = c->dwRedirectingIDFlags = 0x6F;
    c->dwDialToneModes = 0xC;
    c->dwBusyModes = 7;
    c->dwSpecialInfo = 8;
    c->dwDisconnectModes = 0x9F;
    // The same 164 that TSPI_lineGetDevCaps reports as the line's active calls; change both
    // together.
    c->dwMaxNumActiveCalls = c->dwMaxNumOnHoldCalls = c->dwMaxNumOnHoldPendingCalls = 164;
    c->dwMaxNumConference = c->dwMaxNumTransConf = 32;
    c->dwAddrCapFlags = 0x5506A;
    c->dwRemoveFromConfCaps = LINEREMOVEFROMCONF_ANY;
    c->dwRemoveFromConfState = LINECALLSTATE_IDLE;
    // Narrows values set above, so it has to come after them. Unless CallNotify is 3, the
    // connected party is reported as unavailable and its change bit is removed, which turns
    // 0x5F2FFB37 into 0x5F2DFB37.
    if (single1st && line.ext != nullptr) {
      if (line.ext->CallNotify != 3) {
        c->dwCallInfoStates &= ~(DWORD)LINECALLINFOSTATE_CONNECTEDID;
        c->dwConnectedIDFlags = LINECALLPARTYID_UNAVAIL;
      } else {
        c->dwConnectedIDFlags = 0x8000006F;
      }
      c->dwCallFeatures = 0x0E0208E4;
      c->dwTransferModes = 1;
      c->dwAddressFeatures = LINEADDRFEATURE_MAKECALL;
    }
  }
  c->dwNumCompletionMessages = 0;
  c->dwCompletionMsgTextEntrySize = 0;
  // Without room for the whole text the address size and offset are not set and the call still
  // succeeds: a 228-byte buffer comes back with 228 used and 294 needed.
  if (c->dwUsedSize + VTSP_UNITEXT_SIZE <= c->dwTotalSize) {
    dll_PutUni((BYTE *)(BYTE *)c + c->dwUsedSize, text, VTSP_UNITEXT_SIZE);
    c->dwAddressSize = VTSP_UNITEXT_SIZE;
    c->dwAddressOffset = c->dwUsedSize;
    c->dwUsedSize += VTSP_UNITEXT_SIZE;
  }
  c->dwDevSpecificSize = 0;
  c->dwDevSpecificOffset = 0;

  // Older callers lose two call feature bits, so an extension's 0xBF1F9FFE becomes 0x1F1F9FFE.
  // They leave here with the needed size still 294 and no call treatments.
  if (dwTSPIVersion < VTSP_TSPI_VERSION_2) {
    c->dwCallFeatures &= 0x5FFFFFFF;
    return 0;
  }
  DWORD names = 0;
  for (const auto &t : kTreatments) names += 2 * (DWORD)strlen(t.name) + 2;
  DWORD listsize = sizeof(kTreatments) / sizeof(kTreatments[0]) * sizeof(LINECALLTREATMENTENTRY);
  // Twelve entries of 12 bytes are 144 and their names 528, so 294 grows to 966.
  c->dwNeededSize += listsize + names;
  // The treatments are written completely or not at all. Passing this test also means that the
  // address text did fit, so the list starts right behind it.
  if (c->dwTotalSize < c->dwNeededSize) return 0;
  BYTE *base = (BYTE *)c;
  DWORD listpos = c->dwUsedSize;
  // Entries first, then the names, with all offsets counted from the start of the structure: the
  // list lies at 294, the first name at 438 and, being 28 bytes long, the second at 466.
  DWORD namepos = listpos + listsize;
  DWORD i = 0;
  for (const auto &t : kTreatments) {
    DWORD n = 2 * (DWORD)strlen(t.name) + 2;
    // The list follows the 66-byte address text and need not be aligned.
    LINECALLTREATMENTENTRY e = {t.id, n, namepos};
    memcpy(base + listpos + sizeof(e) * i++, &e, sizeof(e));
    dll_PutUni((BYTE *)base + namepos, t.name, n);
    namepos += n;
  }
  c->dwNumCallTreatments = i;
  c->dwCallTreatmentListSize = listsize;
  c->dwCallTreatmentListOffset = listpos;
  // Ends at 966, equal to the needed size.
  c->dwUsedSize = namepos;
  return 0;
}

LONG TSPIAPI TSPI_lineGetAddressID(HDRVLINE hdLine, LPDWORD lpdwAddressID, DWORD dwAddressMode, LPCWSTR lpsAddress,
                                   DWORD dwSize) {
  dll_TraceId(VTSP_TRC_lineGetAddressID);
  LONG rc = Running(false);
  if (rc != 0) return rc;
  // Only a dialable address can be looked up; any other mode is refused before the handle is
  // checked.
  if (dwAddressMode != LINEADDRESSMODE_DIALABLEADDR) return LINEERR_INVALADDRESSMODE;
  char flag = 0;
  DWORD index = 0;
  rc = dll_ChkhdLine(hdLine, &flag, &index);
  if (rc != 0) return rc;
  if (lpdwAddressID == nullptr || lpsAddress == nullptr) return LINEERR_INVALPOINTER;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  // The caller's text: dwSize bytes, not always terminated.
  WCHAR wide[33] = {};
  // At most 32 characters are taken, so the last element of the zeroed array remains the
  // terminator. An odd size is rounded down: 7 bytes give 3 characters. Longer text is compared by
  // its first 32 characters.
  DWORD chars = dwSize / 2 < 32 ? dwSize / 2 : 32;
  for (DWORD i = 0; i < chars && lpsAddress[i] != 0; i++) wide[i] = lpsAddress[i];
  if (line.ext != nullptr && !dll_1stSingleMode()) {
    char ansi[70] = {};
    com_UniToAscii(wide, ansi, sizeof(ansi));
    // Only the line's own addresses are searched, and an empty name names
    // no address.
    DWORD count = dll_NumAddresses(&line);
    // The search goes upward from 0, so if two addresses carry the same name the lower ID is
    // returned.
    for (DWORD a = 0; a < count; a++) {
      char name[64] = {};
      if (dll_GetAddressName(line.ext, a, name) != 0 || name[0] == '\0') continue;
      if (strcmp(name, ansi) == 0) {
        *lpdwAddressID = a;
        return 0;
      }
    }
    return LINEERR_INVALADDRESS;
  }
  WCHAR own[VTSP_UNITEXT_SIZE / 2] = {};
  dll_AsciiToUni(OwnText(line), own, sizeof(own));
  // Compares the whole 66 bytes, not just up to the terminator. This works because both arrays
  // start zeroed and the copy above stops at the first null; leftovers behind it would make equal
  // texts differ. An empty own text matches nothing, not even an empty request.
  if (own[0] == 0 || memcmp(own, wide, sizeof(own)) != 0) return LINEERR_INVALADDRESS;
  *lpdwAddressID = 0;
  return 0;
}

LONG TSPIAPI TSPI_lineGetDevConfig(DWORD dwDeviceID, LPVARSTRING lpDeviceConfig, LPCWSTR lpszDeviceClass) {
  dll_TraceId(VTSP_TRC_lineGetDevConfig);
  LONG rc = Running(true);
  if (rc != 0) return rc;
  rc = dll_ChkDevID(dwDeviceID, nullptr, nullptr, 0);
  if (rc != 0) return rc;
  if (!dll_ClassIs(lpszDeviceClass, "tapi/line", true)) return LINEERR_INVALDEVICECLASS;
  rc = dll_FixedPart(lpDeviceConfig, sizeof(VARSTRING));
  if (rc != 0) return rc;
  // The 24 bytes of VARSTRING and the 16 bytes of PBX address behind it. A smaller buffer gets
  // only this needed size, with result 0.
  lpDeviceConfig->dwNeededSize = 40;
  if (lpDeviceConfig->dwTotalSize < 40) return 0;
  lpDeviceConfig->dwUsedSize = 40;
  lpDeviceConfig->dwStringFormat = STRINGFORMAT_BINARY;
  lpDeviceConfig->dwStringSize = 16;
  lpDeviceConfig->dwStringOffset = sizeof(VARSTRING);
  memcpy((BYTE *)lpDeviceConfig + sizeof(VARSTRING), G_tsp_bastblp->pbxipaddress, 16);
  return 0;
}

LONG TSPIAPI TSPI_lineGetExtensionID(DWORD dwDeviceID, DWORD dwTSPIVersion, LPLINEEXTENSIONID lpExtensionID) {
  dll_TraceId(VTSP_TRC_lineGetExtensionID);
  LONG rc = Running(true);
  if (rc != 0) return rc;
  rc = dll_ChkDevID(dwDeviceID, nullptr, nullptr, 1);
  if (rc != 0) return rc;
  if (!TspiVersionOk(dwTSPIVersion)) return LINEERR_INCOMPATIBLEAPIVERSION;
  if (lpExtensionID == nullptr) return LINEERR_INVALPOINTER;
  // Applications recognise a provider's device-specific extensions by this ID, so first-party
  // single-line mode appears to them as a different set from the other modes.
  if (dll_1stSingleMode()) {
    *lpExtensionID = {0x6CE422C0, 0x101D60D5, 0x80000986, 0x88FF945F};
  } else {
    *lpExtensionID = {0x2947C3E0, 0x10200025, 0xC000DBB9, 0x0459CB4F};
  }
  return 0;
}

LONG TSPIAPI TSPI_lineGetID(HDRVLINE hdLine, DWORD dwAddressID, HDRVCALL hdCall, DWORD dwSelect,
                            LPVARSTRING lpDeviceID, LPCWSTR lpszDeviceClass, HANDLE) {
  dll_TraceId(VTSP_TRC_lineGetID);
  const VTSP_BASTBL *b = G_tsp_bastblp;
  // This runs before the state check, when the base table may not exist yet, hence the null test.
  // In third-party mode a foreign device class gives LINEERR_NODEVICE even if the provider is not
  // running.
  if (b != nullptr && b->tsp_mode == VTSP_MODE_3RDPARTY && !dll_ClassIs(lpszDeviceClass, "tapi/line", false))
    return LINEERR_NODEVICE;
  LONG rc = Running(false);
  if (rc != 0) return rc;
  char flag = 0;
  DWORD index = 0;
  VTSP_LINEREF line;
  // The selector decides which handle is used: hdLine for a line or an address, hdCall for a call.
  // The address ID is examined only when an address is selected.
  if (dwSelect == LINECALLSELECT_LINE || dwSelect == LINECALLSELECT_ADDRESS) {
    rc = dll_ChkhdLine(hdLine, &flag, &index);
    if (rc != 0) return rc;
    if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
    if (dwSelect == LINECALLSELECT_ADDRESS && dwAddressID >= dll_NumAddresses(&line)) return LINEERR_INVALADDRESSID;
  } else if (dwSelect == LINECALLSELECT_CALL) {
    // Only the line that owns the call is wanted, so the call's position in the tables is not
    // asked for.
    rc = dll_ChkhdCall(hdCall, &flag, &index, nullptr, nullptr);
    if (rc != 0) return rc;
    if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  } else {
    return LINEERR_INVALCALLSELECT;
  }
  // Only the line device itself has an ID this provider can give.
  if (!dll_ClassIs(lpszDeviceClass, "tapi/line", true)) return LINEERR_NODEVICE;
  rc = dll_FixedPart(lpDeviceID, sizeof(VARSTRING));
  if (rc != 0) return rc;
  lpDeviceID->dwNeededSize = sizeof(VARSTRING) + sizeof(DWORD);
  // VARSTRING and one DWORD need 28 bytes. A buffer with less succeeds with 24 used and no ID, and
  // the caller sees from the needed size that it must retry.
  if (lpDeviceID->dwTotalSize < lpDeviceID->dwNeededSize) {
    lpDeviceID->dwUsedSize = sizeof(VARSTRING);
    return 0;
  }
  lpDeviceID->dwUsedSize = lpDeviceID->dwNeededSize;
  lpDeviceID->dwStringFormat = STRINGFORMAT_BINARY;
  lpDeviceID->dwStringSize = sizeof(DWORD);
  lpDeviceID->dwStringOffset = sizeof(VARSTRING);
  memcpy((BYTE *)lpDeviceID + sizeof(VARSTRING), line.dwDeviceID, sizeof(DWORD));
  return 0;
}

// Valid address IDs run from 0 to this count less one, the same bound that TSPI_lineGetAddressCaps
// and TSPI_lineGetID apply. The handle is checked before the result pointer, so a bad handle is
// reported first.
LONG TSPIAPI TSPI_lineGetNumAddressIDs(HDRVLINE hdLine, LPDWORD lpdwNumAddressIDs) {
  dll_TraceId(VTSP_TRC_lineGetNumAddressIDs);
  LONG rc = Running(false);
  if (rc != 0) return rc;
  char flag = 0;
  DWORD index = 0;
  rc = dll_ChkhdLine2(hdLine, &flag, &index);
  if (rc != 0) return rc;
  if (lpdwNumAddressIDs == nullptr) return LINEERR_INVALPOINTER;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  *lpdwNumAddressIDs = dll_NumAddresses(&line);
  return 0;
}
