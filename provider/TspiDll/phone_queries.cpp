// The phone queries: capabilities, button information, display, hook
// switches, lamps, status and volumes, all answered from the phone entry
// and its button records; none asks the PBX. Nothing is written past a
// caller's dwTotalSize: a variable part that does not fit is left out and
// counted in dwNeededSize.
#include <cstdio>
#include <cstring>

#include "vtsp_line.h"
#include "vtsp_phn.h"
#include "vtsp_phone.h"
#include "vtsp_provider.h"
#include "vtsp_reqtbl.h"

namespace {

const VTSP_PHCHECK kDevCaps = {"TSPI_phoneGetDevCaps", true, false, false, true};
const VTSP_PHCHECK kButtonInfo = {"TSPI_phoneGetButtonInfo", false, false, false, true};
const VTSP_PHCHECK kDisplay = {"TSPI_phoneGetDisplay", false, true, false, true};
const VTSP_PHCHECK kHookSwitch = {"TSPI_phoneGetHookSwitch", false, false, false, true};
const VTSP_PHCHECK kLamp = {"TSPI_phoneGetLamp", false, false, false, true};
const VTSP_PHCHECK kStatus = {"TSPI_phoneGetStatus", false, true, false, true};
const VTSP_PHCHECK kVolume = {"TSPI_phoneGetVolume", false, false, false, true};

const DWORD kPhoneStatesCaps = 0x81B7FF;
// Shared by TSPI_phoneGetDevCaps and TSPI_phoneGetStatus, so both report the same features
// whatever the phone's state.
const DWORD kPhoneFeatures = 0xFF17BC5;
// Settable modes leave out on-hook, monitored ones leave out the combined microphone-speaker mode;
// both are reported alike for handset, speaker and headset.
const DWORD kSettableModes = PHONEHOOKSWITCHMODE_MIC | PHONEHOOKSWITCHMODE_SPEAKER | PHONEHOOKSWITCHMODE_MICSPEAKER;
const DWORD kMonitoredModes = PHONEHOOKSWITCHMODE_ONHOOK | PHONEHOOKSWITCHMODE_MIC | PHONEHOOKSWITCHMODE_SPEAKER;
const char *const kClasses[] = {"tapi/line",    "tapi/phone",     "wave/in",        "wave/out",       "wave",
                                "wave/in/line", "wave/out/line", "wave/in/phone", "wave/out/phone", "comm"};

// A structure below its fixed part: the size it needs, where the header has
// room for it.
LONG TooSmall(void *s, DWORD fixed) {
  // The structures passed here begin with the total, needed and used sizes as DWORDs. With a total
  // of 8 nothing is written; from 12 up the needed size is stored and used is set to 12.
  DWORD *w = (DWORD *)s;
  if (w[0] >= 3 * sizeof(DWORD)) {
    w[1] = fixed;
    w[2] = 3 * sizeof(DWORD);
  }
  return PHONEERR_STRUCTURETOOSMALL;
}

// A text as UTF-16 with its terminator; its size in bytes.
DWORD UniSize(const char *text) { return (DWORD)(strlen(text) + 1) * sizeof(WCHAR); }

// Appends a UTF-16 text at dwUsedSize when it fits; counts it in the needed
// size either way. Returns whether it was written.
bool PutVar(BYTE *base, DWORD total, DWORD *needed, DWORD *used, const char *text, DWORD *size, DWORD *offset) {
  // The size and offset fields stay as the caller cleared them when a text is left out, and a
  // later, shorter text may still go in. With 50 bytes free, a 60-byte text is skipped and a
  // 40-byte one is written: needed grows by 100, used by 40.
  DWORD n = UniSize(text);
  *needed += n;
  if (*used + n > total) return false;
  dll_PutUni(base + *used, text, n);
  *size = n;
  *offset = *used;
  *used += n;
  return true;
}

// ANSI bytes (without terminator) as UTF-16 without terminator into a field
// of 2 * len bytes.
void PutUniRaw(BYTE *field, const char *text, DWORD len) {
  // The source may fill its field without a terminator, so it is copied and ended here before
  // conversion. Input past 256 characters is cut, which leaves room for the terminator in both
  // buffers; the caller provides 2 * len bytes.
  char local[260];
  if (len > 256) len = 256;
  memcpy(local, text, len);
  local[len] = '\0';
  WCHAR wide[260];
  dll_AsciiToUni(local, wide, sizeof(wide));
  memcpy(field, wide, 2 * len);
}

const char *PortKindName(DWORD kind) {
  switch (kind) {
  case 1: return "Ordinary";
  case 2: return "Keyset";
  case 3: return "Wireless";
  case 6: return "S0-Bus";
  default: return "";
  }
}

// Buttons in these two ranges, ends included, take their text and function from the button record;
// the others are described by the com_convertGetBtn calls.
bool Programmable(DWORD id) { return (id >= 28 && id <= 75) || (id >= 101 && id <= 214); }

DWORD FunctionOf(DWORD n) {
  // Maps a function number into three blocks: 12 gives 0x8000000C, 905 gives 0x80000105 and 1003
  // gives 0x80000203.
  if (n < 900) return 0x80000000 + n;
  if (n < 1000) return 0x80000100 + (n - 900);
  return 0x80000200 + (n - 1000);
}

} // namespace

// Works on a device ID, so the phone does not have to be open and the lock is taken without
// dll_PhoneTake. The fixed fields are filled in every successful call, while the variable texts go
// in as far as they fit; success with dwNeededSize above dwUsedSize tells the caller to retry with
// more room.
LONG TSPIAPI TSPI_phoneGetDevCaps(DWORD dwDeviceID, DWORD dwTSPIVersion, DWORD dwExtVersion, LPPHONECAPS lpPhoneCaps) {
  dll_TraceId(VTSP_TRC_phoneGetDevCaps);
  LONG rc = dll_PhoneChecks(&kDevCaps);
  if (rc != 0) return rc;
  if (dwTSPIVersion < VTSP_TSPI_VERSION_MIN || dwTSPIVersion > VTSP_TSPI_VERSION_MAX)
    return PHONEERR_INCOMPATIBLEAPIVERSION;
  if (dwExtVersion != 0 && dwExtVersion != VTSP_EXT_VERSION_2) return PHONEERR_INCOMPATIBLEEXTVERSION;
  char flag = 0;
  DWORD i = 0;
  rc = dll_ChkPhoneDevID(dwDeviceID, &flag, &i);
  if (rc != 0) return rc;
  if (lpPhoneCaps == nullptr) return PHONEERR_INVALPOINTER;
  if (lpPhoneCaps->dwTotalSize < VTSP_PHONECAPS_FIXED) return TooSmall(lpPhoneCaps, VTSP_PHONECAPS_FIXED);
  const VTSP_EXTTBL &x = G_tsp_exttblp[i];
  char port[VTSP_PORTID_SIZE];
  memcpy(port, x.port, VTSP_PORTID_SIZE - 1);
  port[VTSP_PORTID_SIZE - 1] = '\0';
  rc = dll_PhoneLock(kDevCaps.name, port);
  if (rc != 0) return rc;
  const VTSP_PHNTBL &ph = G_tsp_phntblp[i];
  LPPHONECAPS c = lpPhoneCaps;
  DWORD total = c->dwTotalSize;
  // dwTotalSize is the caller's and is left as it is. The zeros matter later: the size and offset
  // of a text that does not fit stay 0.
  memset((BYTE *)c + sizeof(DWORD), 0, VTSP_PHONECAPS_FIXED - sizeof(DWORD));
  DWORD needed = VTSP_PHONECAPS_FIXED, used = VTSP_PHONECAPS_FIXED;
  char text[160];
  snprintf(text, sizeof(text), "%s Telephony Service Provider", G_tsp_bastblp->SwitchName);
  PutVar((BYTE *)c, total, &needed, &used, text, &c->dwProviderInfoSize, &c->dwProviderInfoOffset);
  char number[sizeof(x.ext_number) + 1];
  snprintf(number, sizeof(number), "%.*s", (int)sizeof(x.ext_number), x.ext_number);
  snprintf(text, sizeof(text), "%s %s %s", "EXTENSION", number, PortKindName(x.term_kind));
  PutVar((BYTE *)c, total, &needed, &used, text, &c->dwPhoneNameSize, &c->dwPhoneNameOffset);
  // The class list goes in whole or not at all, so its total size is worked out first; PutVar,
  // which tests one text at a time, could leave it partial.
  DWORD classes = 0;
  for (const char *k : kClasses) classes += UniSize(k);
  needed += classes;
  if (used + classes <= total) {
    c->dwDeviceClassesOffset = used;
    c->dwDeviceClassesSize = classes;
    for (const char *k : kClasses) {
      dll_PutUni((BYTE *)c + used, k, UniSize(k));
      used += UniSize(k);
    }
  }
  c->dwNeededSize = needed;
  c->dwUsedSize = used;
  c->dwPermanentPhoneID = ph.dwPermanentPhoneID;
  c->dwStringFormat = STRINGFORMAT_UNICODE;
  c->dwPhoneStates = kPhoneStatesCaps;
  c->dwHookSwitchDevs = PHONEHOOKSWITCHDEV_HANDSET | PHONEHOOKSWITCHDEV_SPEAKER | PHONEHOOKSWITCHDEV_HEADSET;
  c->dwHandsetHookSwitchModes = ph.dwHandsetHookSwitchMode;
  c->dwSpeakerHookSwitchModes = ph.dwSpeakerHookSwitchMode;
  c->dwHeadsetHookSwitchModes = ph.dwHeadsetHookSwitchMode;
  c->dwVolumeFlags = 7;
  c->dwDisplayNumRows = 3;
  c->dwDisplayNumColumns = 0;
  c->dwNumRingModes = 18;
  c->dwNumButtonLamps = ph.dwNumButtonLamps;
  c->dwPhoneFeatures = kPhoneFeatures;
  c->dwSettableHandsetHookSwitchModes = kSettableModes;
  c->dwSettableSpeakerHookSwitchModes = kSettableModes;
  c->dwSettableHeadsetHookSwitchModes = kSettableModes;
  c->dwMonitoredHandsetHookSwitchModes = kMonitoredModes;
  c->dwMonitoredSpeakerHookSwitchModes = kMonitoredModes;
  c->dwMonitoredHeadsetHookSwitchModes = kMonitoredModes;
  dll_PhoneUnlock(kDevCaps.name, port, &rc);
  return rc;
}

LONG TSPIAPI TSPI_phoneGetButtonInfo(HDRVPHONE hdPhone, DWORD dwButtonLampID, LPPHONEBUTTONINFO lpButtonInfo) {
  dll_TraceId(VTSP_TRC_phoneGetButtonInfo);
  LONG rc = dll_PhoneChecks(&kButtonInfo);
  if (rc != 0) return rc;
  DWORD i = 0;
  char port[VTSP_PORTID_SIZE];
  rc = dll_PhoneTake(kButtonInfo.name, hdPhone, &i, port);
  if (rc != 0) return rc;
  const VTSP_PHNTBL &ph = G_tsp_phntblp[i];
  const VTSP_EXTTBL *x = &G_tsp_exttblp[i];
  LPPHONEBUTTONINFO bi = lpButtonInfo;
  if (bi == nullptr) rc = PHONEERR_INVALPOINTER;
  else if (bi->dwTotalSize < VTSP_PHONEBUTTONINFO_FIXED) rc = TooSmall(bi, VTSP_PHONEBUTTONINFO_FIXED);
  else if (dwButtonLampID >= dll_PhoneButtons(&ph)) rc = PHONEERR_INVALBUTTONLAMPID;
  // The three refusals above differ from PHONEERR_OPERATIONFAILED, so finding that value after the
  // unlock means the unlock itself failed, and it replaces the refusal.
  if (rc != 0) {
    LONG keep = rc;
    dll_PhoneUnlock(kButtonInfo.name, port, &rc);
    return rc == PHONEERR_OPERATIONFAILED ? rc : keep;
  }
  const VTSP_BTNLAMPTBL &btn = ph.btnlamptblp[dwButtonLampID];
  DWORD total = bi->dwTotalSize;
  memset((BYTE *)bi + sizeof(DWORD), 0, VTSP_PHONEBUTTONINFO_FIXED - sizeof(DWORD));
  bi->dwNeededSize = bi->dwUsedSize = VTSP_PHONEBUTTONINFO_FIXED;
  const char *text = "";
  DWORD textlen = 0;
  if (Programmable(dwButtonLampID)) {
    DWORD n = btn.FunctionNum;
    // strnlen because a text may fill its field to the last byte. A text of the button's own wins;
    // failing that, function 0 reads NOT DEFINE and other numbers take their name from the key
    // function table, or an empty text when it has no row.
    textlen = (DWORD)strnlen(btn.ButtonText, sizeof(btn.ButtonText));
    if (textlen != 0) {
      text = btn.ButtonText;
    } else if (n == 0) {
      text = "NOT DEFINE";
    } else {
      const VTSP_KEYFUNC *row = req_KeyFuncRow(n);
      text = row != nullptr ? row->name : "";
    }
    // Numbers 900 to 909 are call buttons whatever their position; other modes follow from the
    // button's ID and extension entry.
    bi->dwButtonMode = (n >= 900 && n <= 909) ? PHONEBUTTONMODE_CALL : com_convertGetBtnMode(dwButtonLampID, x);
    bi->dwButtonFunction = FunctionOf(n);
  } else {
    bi->dwButtonMode = com_convertGetBtnMode(dwButtonLampID, x);
    bi->dwButtonFunction = com_convertGetBtnFunction(dwButtonLampID, x);
    const char *t = com_convertGetBtnText(dwButtonLampID, x);
    text = t != nullptr ? t : "";
  }
  // Compares pointers, not contents: the button's own text was already measured within its field,
  // and the other sources are measured here. The limit of 256 makes a longer text come out as 256,
  // which the test below refuses.
  if (text != btn.ButtonText) textlen = (DWORD)strnlen(text, 256);
  // The additional text as the PBX's button event stores it: up to the
  // field's width, never refused for its length.
  DWORD addlen = (DWORD)strnlen(btn.AddText, sizeof(btn.AddText) - 1);
  if (textlen >= 256) {
    rc = PHONEERR_OPERATIONFAILED;
  } else {
    // Two bytes a character and no terminators: a text of 6 and an additional text of 4 characters
    // need 20 bytes beyond the fixed part. The sum is stored before the size test so that a
    // refusal still tells the caller the size.
    DWORD needed = VTSP_PHONEBUTTONINFO_FIXED + 2 * textlen + 2 * addlen;
    bi->dwNeededSize = needed;
    if (total < needed) {
      rc = PHONEERR_STRUCTURETOOSMALL;
    } else {
      DWORD used = VTSP_PHONEBUTTONINFO_FIXED;
      bi->dwButtonTextSize = 2 * textlen;
      bi->dwButtonTextOffset = used;
      PutUniRaw((BYTE *)bi + used, text, textlen);
      used += 2 * textlen;
      bi->dwDevSpecificSize = 2 * addlen;
      bi->dwDevSpecificOffset = used;
      PutUniRaw((BYTE *)bi + used, btn.AddText, addlen);
      used += 2 * addlen;
      bi->dwUsedSize = used;
      bi->dwButtonState = btn.dwButtonState;
    }
  }
  dll_PhoneUnlock(kButtonInfo.name, port, &rc);
  return rc;
}

LONG TSPIAPI TSPI_phoneGetDisplay(HDRVPHONE hdPhone, LPVARSTRING lpDisplay) {
  dll_TraceId(VTSP_TRC_phoneGetDisplay);
  LONG rc = dll_PhoneChecks(&kDisplay);
  if (rc != 0) return rc;
  DWORD i = 0;
  char port[VTSP_PORTID_SIZE];
  rc = dll_PhoneTake(kDisplay.name, hdPhone, &i, port);
  if (rc != 0) return rc;
  const VTSP_PHNTBL &ph = G_tsp_phntblp[i];
  DWORD len = (DWORD)strnlen(ph.display, sizeof(ph.display) - 1);
  if (lpDisplay == nullptr) rc = PHONEERR_INVALPOINTER;
  else if (lpDisplay->dwTotalSize < VTSP_VARSTRING_FIXED) {
    // "Too small" is not among the results TAPI documents for this
    // function; an application's structure that small is TAPI's to refuse.
    TooSmall(lpDisplay, VTSP_VARSTRING_FIXED);
    rc = PHONEERR_OPERATIONFAILED;
  } else if ((ph.dwPhoneStates & PHONESTATE_DISPLAY) == 0 || len == 0) rc = PHONEERR_NOMEM;
  else {
    // One mode byte and the text, without a terminator: 16 characters need 17 bytes after the
    // fixed part.
    DWORD need = VTSP_VARSTRING_FIXED + len + 1;
    memset((BYTE *)lpDisplay + sizeof(DWORD), 0, VTSP_VARSTRING_FIXED - sizeof(DWORD));
    lpDisplay->dwNeededSize = need;
    lpDisplay->dwUsedSize = VTSP_VARSTRING_FIXED;
    lpDisplay->dwStringFormat = STRINGFORMAT_BINARY;
    // Without room for the text the call still succeeds; dwUsedSize stays at the fixed part and
    // dwNeededSize tells what to allocate.
    if (lpDisplay->dwTotalSize >= need) {
      BYTE *s = (BYTE *)lpDisplay + VTSP_VARSTRING_FIXED;
      // The first byte is 2 for display mode 1 and 1 for any other mode; the characters follow as
      // stored, not widened to UTF-16 as in TSPI_phoneGetStatus.
      s[0] = ph.display_mode == 1 ? 2 : 1;
      memcpy(s + 1, ph.display, len);
      lpDisplay->dwStringOffset = VTSP_VARSTRING_FIXED;
      lpDisplay->dwStringSize = len + 1;
      lpDisplay->dwUsedSize = need;
    }
  }
  return dll_PhoneGiveBack(kDisplay.name, port, rc);
}

LONG TSPIAPI TSPI_phoneGetHookSwitch(HDRVPHONE hdPhone, LPDWORD lpdwHookSwitchDevs) {
  dll_TraceId(VTSP_TRC_phoneGetHookSwitch);
  LONG rc = dll_PhoneChecks(&kHookSwitch);
  if (rc != 0) return rc;
  DWORD i = 0;
  char port[VTSP_PORTID_SIZE];
  rc = dll_PhoneTake(kHookSwitch.name, hdPhone, &i, port);
  if (rc != 0) return rc;
  const VTSP_PHNTBL &ph = G_tsp_phntblp[i];
  if (lpdwHookSwitchDevs == nullptr) {
    rc = PHONEERR_INVALPOINTER;
  } else {
    // A device's bit is set when its mode is anything but on-hook, so 0 means that all three are
    // on the hook.
    DWORD m = 0;
    if (ph.dwHandsetHookSwitchMode != PHONEHOOKSWITCHMODE_ONHOOK) m |= PHONEHOOKSWITCHDEV_HANDSET;
    if (ph.dwSpeakerHookSwitchMode != PHONEHOOKSWITCHMODE_ONHOOK) m |= PHONEHOOKSWITCHDEV_SPEAKER;
    if (ph.dwHeadsetHookSwitchMode != PHONEHOOKSWITCHMODE_ONHOOK) m |= PHONEHOOKSWITCHDEV_HEADSET;
    *lpdwHookSwitchDevs = m;
  }
  return dll_PhoneGiveBack(kHookSwitch.name, port, rc);
}

LONG TSPIAPI TSPI_phoneGetLamp(HDRVPHONE hdPhone, DWORD dwButtonLampID, LPDWORD lpdwLampMode) {
  dll_TraceId(VTSP_TRC_phoneGetLamp);
  LONG rc = dll_PhoneChecks(&kLamp);
  if (rc != 0) return rc;
  // Tested before the lock, so nothing has to be released; the result is PHONEERR_OPERATIONFAILED,
  // where the other queries return PHONEERR_INVALPOINTER.
  if (lpdwLampMode == nullptr) return PHONEERR_OPERATIONFAILED;
  DWORD i = 0;
  char port[VTSP_PORTID_SIZE];
  // Read under the phone's lock: the receive thread writes the same record.
  rc = dll_PhoneTake(kLamp.name, hdPhone, &i, port);
  if (rc != 0) return rc;
  const VTSP_PHNTBL &ph = G_tsp_phntblp[i];
  // The range test has to come first, as the next branch indexes the table. Unlike the
  // device-specific read, this returns dwLampMode unconverted.
  if (dwButtonLampID >= dll_PhoneButtons(&ph)) rc = PHONEERR_INVALBUTTONLAMPID;
  else if ((ph.dwPhoneStates & PHONESTATE_LAMP) == 0 || ph.btnlamptblp[dwButtonLampID].dwLampMode == 0)
    rc = PHONEERR_NOMEM;
  else
    *lpdwLampMode = ph.btnlamptblp[dwButtonLampID].dwLampMode;
  return dll_PhoneGiveBack(kLamp.name, port, rc);
}

LONG TSPIAPI TSPI_phoneGetStatus(HDRVPHONE hdPhone, LPPHONESTATUS lpPhoneStatus) {
  dll_TraceId(VTSP_TRC_phoneGetStatus);
  LONG rc = dll_PhoneChecks(&kStatus);
  if (rc != 0) return rc;
  DWORD i = 0;
  char port[VTSP_PORTID_SIZE];
  rc = dll_PhoneTake(kStatus.name, hdPhone, &i, port);
  if (rc != 0) return rc;
  const VTSP_PHNTBL &ph = G_tsp_phntblp[i];
  LPPHONESTATUS s = lpPhoneStatus;
  if (s == nullptr) rc = PHONEERR_INVALPOINTER;
  else if (s->dwTotalSize < VTSP_PHONESTATUS_FIXED) rc = TooSmall(s, VTSP_PHONESTATUS_FIXED);
  else {
    DWORD total = s->dwTotalSize;
    memset((BYTE *)s + sizeof(DWORD), 0, VTSP_PHONESTATUS_FIXED - sizeof(DWORD));
    s->dwStatusFlags = ph.phoneState == VTSP_PHONE_OPENED ? PHONESTATUSFLAGS_CONNECTED : 0;
    s->dwRingMode = ph.ring_mode;
    // Ring and speaker use table A, where level 3 is 0x3333; handset and headset use table B,
    // which starts at 0x8888 for level 0 and rises to 0xFFFF at level 7.
    s->dwRingVolume = dll_PhoneVolumeA(ph.ring_volume);
    s->dwHandsetHookSwitchMode = ph.dwHandsetHookSwitchMode;
    s->dwSpeakerHookSwitchMode = ph.dwSpeakerHookSwitchMode;
    s->dwHeadsetHookSwitchMode = ph.dwHeadsetHookSwitchMode;
    s->dwHandsetVolume = dll_PhoneVolumeB(ph.dwHandsetVolume);
    s->dwHeadsetVolume = dll_PhoneVolumeB(ph.dwHeadsetVolume);
    s->dwSpeakerVolume = dll_PhoneVolumeA(ph.dwSpeakerVolume);
    s->dwPhoneFeatures = kPhoneFeatures;
    char text[sizeof(ph.display)];
    // At most one byte less than the field is taken, so text has room for the terminator even when
    // the display is full.
    DWORD len = (DWORD)strnlen(ph.display, sizeof(ph.display) - 1);
    memcpy(text, ph.display, len);
    text[len] = '\0';
    // UTF-16 with its terminator: 16 characters take 34 bytes, and an empty display still takes 2.
    // The status mask is not consulted here, unlike in TSPI_phoneGetDisplay.
    DWORD size = (len + 1) * sizeof(WCHAR);
    s->dwNeededSize = VTSP_PHONESTATUS_FIXED + size;
    s->dwUsedSize = VTSP_PHONESTATUS_FIXED;
    if (total >= VTSP_PHONESTATUS_FIXED + size) {
      dll_PutUni((BYTE *)s + VTSP_PHONESTATUS_FIXED, text, size);
      s->dwDisplaySize = size;
      s->dwDisplayOffset = VTSP_PHONESTATUS_FIXED;
      s->dwUsedSize = VTSP_PHONESTATUS_FIXED + size;
    }
  }
  return dll_PhoneGiveBack(kStatus.name, port, rc);
}

LONG TSPIAPI TSPI_phoneGetVolume(HDRVPHONE hdPhone, DWORD dwHookSwitchDev, LPDWORD lpdwVolume) {
  dll_TraceId(VTSP_TRC_phoneGetVolume);
  LONG rc = dll_PhoneChecks(&kVolume);
  if (rc != 0) return rc;
  DWORD i = 0;
  char port[VTSP_PORTID_SIZE];
  rc = dll_PhoneTake(kVolume.name, hdPhone, &i, port);
  if (rc != 0) return rc;
  const VTSP_PHNTBL &ph = G_tsp_phntblp[i];
  // One device per call: a combination of bits matches no branch and is refused with
  // PHONEERR_INVALHOOKSWITCHDEV. On a refusal *lpdwVolume is left as it was.
  if (lpdwVolume == nullptr) rc = PHONEERR_INVALPOINTER;
  else if (dwHookSwitchDev == PHONEHOOKSWITCHDEV_HANDSET) *lpdwVolume = dll_PhoneVolumeB(ph.dwHandsetVolume);
  else if (dwHookSwitchDev == PHONEHOOKSWITCHDEV_SPEAKER) *lpdwVolume = dll_PhoneVolumeA(ph.dwSpeakerVolume);
  else if (dwHookSwitchDev == PHONEHOOKSWITCHDEV_HEADSET) *lpdwVolume = dll_PhoneVolumeB(ph.dwHeadsetVolume);
  else rc = PHONEERR_INVALHOOKSWITCHDEV;
  return dll_PhoneGiveBack(kVolume.name, port, rc);
}
