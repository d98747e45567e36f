// The phone set requests: button function and text, a display row, the
// speaker or headset hook switch, a lamp, the ringer and a volume. Each
// checks its arguments and sends one binary phone request; the PBX's answer
// completes it and its phone events bring the phone entry up to date.
#include <cstring>

#include "vtsp_phn.h"
#include "vtsp_phone.h"
#include "vtsp_port.h"
#include "vtsp_provider.h"

namespace {

// What a set request needs from the caller: its checks and frame, run under
// the phone's lock with the phone open. 0 with the frame built, or the
// refusal.
template <typename Build>
LONG SetRequest(const char *name, DRV_REQUESTID dwRequestID, HDRVPHONE hdPhone, DWORD kind, Build build) {
  const VTSP_PHCHECK check = {name, false, true, false, true};
  LONG rc = dll_PhoneChecks(&check);
  if (rc != 0) return rc;
  DWORD i = 0;
  char port[VTSP_PORTID_SIZE];
  // From a successful take on, every path runs down to dll_PhoneUnlock: a refusal by build skips
  // only the send, so an early return added between the two would leave the phone locked. Until
  // then a failure can return directly, as nothing is held.
  rc = dll_PhoneTake(name, hdPhone, &i, port);
  if (rc != 0) return rc;
  VTSP_PHNTBL &ph = G_tsp_phntblp[i];
  VTSP_PHBUILD b;
  dll_PhoneBegin(&b, 0, port, (DWORD)dwRequestID);
  // build is called right here, before SetRequest returns, which is why the callers' lambdas can
  // capture their parameters by reference. When it refuses, the partly filled frame is local and
  // is simply dropped.
  rc = build(ph, &b);
  if (rc == 0) rc = dll_PhoneSend(name, &ph, port, &b, kind, false);
  dll_PhoneUnlock(name, port, &rc);
  // TAPI's convention for asynchronous requests: returning the request ID means that the result
  // comes later through the completion, while an error code means that no completion follows.
  return rc == 0 ? (LONG)dwRequestID : rc;
}

// Writes the function code at its fixed place in the frame, apart from the arguments that
// dll_PhoneByte and dll_PhoneBytes add.
void Func(VTSP_PHBUILD *b, BYTE f) { b->rec.frame[VTSP_PBX_FUNC] = f; }

// The PBX key-function number of a TAPI button function; -1 when it lies
// outside the two ranges. Between the two mapped blocks (356 to 511) the
// number goes to the PBX as it is.
int KeyFunction(DWORD f) {
  // Without the top bit, the accepted numbers are 0 to 100 and 256 to 611; 101 to 255 and anything
  // lacking the top bit are refused.
  if (!((f >= 0x80000000 && f <= 0x80000064) || (f >= 0x80000100 && f <= 0x80000263))) return -1;
  DWORD l = f & 0x7FFFFFFF;
  // The two blocks of a hundred become one run: 256 to 355 give 900 to 999, and 512 to 611 give
  // 1000 to 1099. The largest result, 1099, fits the 16-bit field it is sent in.
  if (l >= 256 && l <= 355) return (int)(l + 644);
  if (l >= 512 && l <= 611) return (int)(l + 488);
  return (int)l;
}

// A variable part of the caller's structure lies inside dwTotalSize.
bool Inside(const PHONEBUTTONINFO *bi, DWORD size, DWORD offset) {
  if (size == 0) return true;
  // The offset is compared with the total first, so the subtraction cannot wrap, whereas offset +
  // size could. With a total of 200 and an offset of 180, 20 bytes are left and a size of 30 is
  // refused. An offset inside the fixed part of the structure is refused too.
  return offset >= sizeof(PHONEBUTTONINFO) && offset <= bi->dwTotalSize && size <= bi->dwTotalSize - offset;
}

} // namespace

// Sends the button's function and device-specific bytes to the PBX; the text is not put in the
// frame but stored in the phone's button table. All refusals come before that store, so a refused
// request leaves the old text in place.
LONG TSPIAPI TSPI_phoneSetButtonInfo(DRV_REQUESTID dwRequestID, HDRVPHONE hdPhone, DWORD dwButtonLampID,
                                     LPPHONEBUTTONINFO const lpButtonInfo) {
  dll_TraceId(VTSP_TRC_phoneSetButtonInfo);
  return SetRequest("TSPI_phoneSetButtonInfo", dwRequestID, hdPhone, VTSP_PHRQ_SET,
                    [&](VTSP_PHNTBL &ph, VTSP_PHBUILD *b) -> LONG {
                      // This also bounds the index into btnlamptblp further down.
                      if (dwButtonLampID >= dll_PhoneButtons(&ph)) return PHONEERR_INVALBUTTONLAMPID;
                      const PHONEBUTTONINFO *bi = lpButtonInfo;
                      if (bi == nullptr || bi->dwTotalSize < sizeof(PHONEBUTTONINFO)) return PHONEERR_INVALPARAM;
                      // Sizes are in bytes: 256 bytes of text are 128 wide characters, the most
                      // the local buffer below takes beside its terminator. The limit of 32 lets
                      // the device-specific length fit its one-byte field.
                      if (bi->dwButtonTextSize > 256 || bi->dwDevSpecificSize > 32) return PHONEERR_INVALPARAM;
                      if (!Inside(bi, bi->dwButtonTextSize, bi->dwButtonTextOffset) ||
                          !Inside(bi, bi->dwDevSpecificSize, bi->dwDevSpecificOffset))
                        return PHONEERR_INVALPARAM;
                      int n = KeyFunction(bi->dwButtonFunction);
                      if (n < 0) return PHONEERR_INVALPARAM;
                      const BYTE *base = (const BYTE *)bi;
                      Func(b, VTSP_PHFN_SETBUTTONINFO);
                      dll_PhoneByte(b, (BYTE)dwButtonLampID);
                      BYTE w[2];
                      com_PutLE16(w, (WORD)n);
                      dll_PhoneBytes(b, w, 2);
                      dll_PhoneByte(b, (BYTE)bi->dwDevSpecificSize);
                      dll_PhoneBytes(b, base + bi->dwDevSpecificOffset, bi->dwDevSpecificSize);
                      dll_PhoneByte(b, 0);
                      dll_PhoneEnd(b);
                      // The text is the application's own: kept at once, in
                      // ANSI and terminated, whether the PBX hears of it or not.
                      VTSP_BTNLAMPTBL &btn = ph.btnlamptblp[dwButtonLampID];
                      // Clearing first means that a request with no text leaves the button with an
                      // empty one.
                      memset(btn.ButtonText, 0, sizeof(btn.ButtonText));
                      // An odd byte count is rounded down, so a trailing half character is
                      // dropped: 7 bytes give 3 characters.
                      DWORD chars = bi->dwButtonTextSize / sizeof(WCHAR);
                      if (chars != 0) {
                        WCHAR wide[129];
                        if (chars > 128) chars = 128;
                        // Copied bytewise because the caller's offset need not be aligned for
                        // WCHAR, and its text need not be terminated.
                        memcpy(wide, base + bi->dwButtonTextOffset, chars * sizeof(WCHAR));
                        wide[chars] = 0;
                        char ansi[sizeof(btn.ButtonText)] = {};
                        com_UniToAscii(wide, ansi, sizeof(ansi));
                        ansi[sizeof(ansi) - 1] = '\0';
                        memcpy(btn.ButtonText, ansi, sizeof(ansi));
                      }
                      return 0;
                    });
}

// Writes text to one display row from a given column, with spaces sent to cover the columns before
// it.
LONG TSPIAPI TSPI_phoneSetDisplay(DRV_REQUESTID dwRequestID, HDRVPHONE hdPhone, DWORD dwRow, DWORD dwColumn,
                                  LPCWSTR lpsDisplay, DWORD dwSize) {
  dll_TraceId(VTSP_TRC_phoneSetDisplay);
  return SetRequest("TSPI_phoneSetDisplay", dwRequestID, hdPhone, VTSP_PHRQ_SET,
                    [&](VTSP_PHNTBL &, VTSP_PHBUILD *b) -> LONG {
                      // The column is tested on its own before the sum, which could otherwise
                      // wrap: 0xFFFFFFFF + 2 is 1. As the size is at least 1, the highest column
                      // that passes is 127.
                      if (dwRow < 1 || dwRow > 3 || dwSize < 1 || dwSize > 128 || dwColumn > 128 ||
                          dwColumn + dwSize > 128 || lpsDisplay == nullptr)
                        return PHONEERR_INVALPARAM;
                      const BYTE *data = (const BYTE *)lpsDisplay;
                      // The number of data bytes that follow, without the closing zero: one byte,
                      // dwColumn spaces, then dwSize - 1 bytes. Column 5 and size 10 give 1 + 5 +
                      // 9 = 15. The limit of 128 keeps it within its one-byte field.
                      DWORD k = dwColumn + dwSize;
                      Func(b, VTSP_PHFN_SETDISPLAY);
                      dll_PhoneByte(b, (BYTE)dwRow);
                      dll_PhoneByte(b, (BYTE)dwColumn);
                      dll_PhoneByte(b, (BYTE)k);
                      dll_PhoneByte(b, data[0]);
                      for (DWORD c = 0; c < dwColumn; c++) dll_PhoneByte(b, ' ');
                      dll_PhoneBytes(b, data + 1, dwSize - 1);
                      dll_PhoneByte(b, 0);
                      dll_PhoneEnd(b);
                      return 0;
                    });
}

// Takes one device per call, speaker or headset; the handset and combined device bits match
// neither comparison and are refused.
LONG TSPIAPI TSPI_phoneSetHookSwitch(DRV_REQUESTID dwRequestID, HDRVPHONE hdPhone, DWORD dwHookSwitchDevs,
                                     DWORD dwHookSwitchMode) {
  dll_TraceId(VTSP_TRC_phoneSetHookSwitch);
  return SetRequest("TSPI_phoneSetHookSwitch", dwRequestID, hdPhone, VTSP_PHRQ_SET,
                    [&](VTSP_PHNTBL &ph, VTSP_PHBUILD *b) -> LONG {
                      DWORD current;
                      if (dwHookSwitchDevs == PHONEHOOKSWITCHDEV_SPEAKER) current = ph.dwSpeakerHookSwitchMode;
                      else if (dwHookSwitchDevs == PHONEHOOKSWITCHDEV_HEADSET) current = ph.dwHeadsetHookSwitchMode;
                      else return PHONEERR_INVALHOOKSWITCHDEV;
                      // Asking for the mode the entry already holds is refused, not treated as
                      // done. The stored mode is not changed here, so a repeated request still
                      // passes until a phone event has updated the entry.
                      if (dwHookSwitchMode == current || (dwHookSwitchMode != PHONEHOOKSWITCHMODE_ONHOOK &&
                                                          dwHookSwitchMode != PHONEHOOKSWITCHMODE_MICSPEAKER))
                        return PHONEERR_INVALHOOKSWITCHMODE;
                      Func(b, VTSP_PHFN_SETHOOKSWITCH);
                      dll_PhoneByte(b, (BYTE)dwHookSwitchDevs);
                      dll_PhoneByte(b, (BYTE)dwHookSwitchMode);
                      dll_PhoneEnd(b);
                      return 0;
                    });
}

// Checks button and lamp mode before SetRequest, which then repeats the general checks and looks
// the handle up again when it takes the phone.
LONG TSPIAPI TSPI_phoneSetLamp(DRV_REQUESTID dwRequestID, HDRVPHONE hdPhone, DWORD dwButtonLampID,
                               DWORD dwLampMode) {
  dll_TraceId(VTSP_TRC_phoneSetLamp);
  const VTSP_PHCHECK check = {"TSPI_phoneSetLamp", false, true, false, true};
  LONG rc = dll_PhoneChecks(&check);
  if (rc != 0) return rc;
  // Both refusals come before the lock: the button count is fixed at
  // start-up and the lamp mode is the caller's.
  char flag = 0;
  DWORD i = 0;
  // The handle has to be resolved first, because the button count is read from the entry at the
  // index it yields.
  rc = dll_ChkhdPhone(hdPhone, &flag, &i, nullptr);
  if (rc != 0) return rc;
  if (dwButtonLampID >= dll_PhoneButtons(&G_tsp_phntblp[i])) return PHONEERR_INVALBUTTONLAMPID;
  DWORD led = com_convertGetLampPhone(dwLampMode);
  // Tested on the full DWORD, before led is cut down to a byte for the frame.
  if (led == VTSP_LAMP_INVALID) return PHONEERR_INVALLAMPMODE;
  return SetRequest(check.name, dwRequestID, hdPhone, VTSP_PHRQ_SET, [&](VTSP_PHNTBL &, VTSP_PHBUILD *b) -> LONG {
    Func(b, VTSP_PHFN_SETLAMP);
    dll_PhoneByte(b, (BYTE)dwButtonLampID);
    dll_PhoneByte(b, (BYTE)led);
    dll_PhoneByte(b, 0);
    dll_PhoneByte(b, 1);
    dll_PhoneEnd(b);
    return 0;
  });
}

// Sets the ring pattern and the ringer volume in one request; the volume goes through the same
// conversion as the speaker's.
LONG TSPIAPI TSPI_phoneSetRing(DRV_REQUESTID dwRequestID, HDRVPHONE hdPhone, DWORD dwRingMode, DWORD dwVolume) {
  dll_TraceId(VTSP_TRC_phoneSetRing);
  return SetRequest("TSPI_phoneSetRing", dwRequestID, hdPhone, VTSP_PHRQ_SET,
                    [&](VTSP_PHNTBL &, VTSP_PHBUILD *b) -> LONG {
                      if (dwRingMode > 18) return PHONEERR_INVALPARAM;
                      // Modes 0 to 9 keep their number in bank 1, and 10 to 18 become patterns 1
                      // to 9 in bank 2. Mode 12, for example, is sent as pattern 3, bank 2.
                      DWORD pattern = dwRingMode <= 9 ? dwRingMode : dwRingMode - 9;
                      BYTE bank = dwRingMode <= 9 ? 1 : 2;
                      Func(b, VTSP_PHFN_SETRING);
                      BYTE w[2];
                      com_PutLE16(w, (WORD)pattern);
                      dll_PhoneBytes(b, w, 2);
                      dll_PhoneByte(b, (BYTE)com_convertSpeakerVolTAPItoPBX(dwVolume));
                      dll_PhoneByte(b, bank);
                      dll_PhoneEnd(b);
                      return 0;
                    });
}

// Unlike the other set requests, this one is sent under its own request kind, VTSP_PHRQ_SETVOLUME.
LONG TSPIAPI TSPI_phoneSetVolume(DRV_REQUESTID dwRequestID, HDRVPHONE hdPhone, DWORD dwHookSwitchDev,
                                 DWORD dwVolume) {
  dll_TraceId(VTSP_TRC_phoneSetVolume);
  return SetRequest("TSPI_phoneSetVolume", dwRequestID, hdPhone, VTSP_PHRQ_SETVOLUME,
                    [&](VTSP_PHNTBL &, VTSP_PHBUILD *b) -> LONG {
                      DWORD level;
                      // The device picks the volume scale: handset and headset share one
                      // conversion and the speaker has another. Exactly one device must be named,
                      // since combined bits fall through to the refusal.
                      if (dwHookSwitchDev == PHONEHOOKSWITCHDEV_HANDSET || dwHookSwitchDev == PHONEHOOKSWITCHDEV_HEADSET)
                        level = com_convertHandHeadVolTAPItoPBX(dwVolume);
                      else if (dwHookSwitchDev == PHONEHOOKSWITCHDEV_SPEAKER)
                        level = com_convertSpeakerVolTAPItoPBX(dwVolume);
                      else
                        return PHONEERR_INVALHOOKSWITCHDEV;
                      Func(b, VTSP_PHFN_SETVOLUME);
                      dll_PhoneByte(b, (BYTE)dwHookSwitchDev);
                      dll_PhoneByte(b, (BYTE)level);
                      dll_PhoneEnd(b);
                      return 0;
                    });
}
