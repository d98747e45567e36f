// Device-specific commands of a phone: take over and give back display rows
// and lamps, press a button, sound a ring tone, set a lamp's LED pattern and
// colour (requests to the PBX), and read a lamp's LED pattern and colour
// (answered from the phone entry). No parser reads past dwSize.
#include <climits>
#include <cstring>

#include "vtsp_line.h"
#include "vtsp_phn.h"
#include "vtsp_phone.h"
#include "vtsp_port.h"
#include "vtsp_provider.h"

namespace {

const char *const kName = "TSPI_phoneDevSpecific";

// dll_ChkDevSpecCMD stores one of these numbers for a command name it accepts; a number without a
// case in TSPI_phoneDevSpecific, 27 for one, is refused.
enum : DWORD {
  CMD_DS = 21,
  CMD_DE = 22,
  CMD_LS = 23,
  CMD_LE = 24,
  CMD_BC = 25,
  CMD_GT = 26,
  CMD_SL = 28,
  CMD_GL = 29,
};

// The parameter text: data[0 .. n-1].
struct Text {
  // Points into the caller's block and has no terminator, so n has to be checked before an index
  // is used.
  const char *d;
  DWORD n;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One or two hexadecimal characters as a number; -1 when one is not a
// hexadecimal digit.
int Hex(const char *p, DWORD w) {
  // "1F" gives 1 * 16 + 15 = 31; two digits stay within 255, so callers can narrow the result to a
  // byte.
  int v = 0;
  for (DWORD k = 0; k < w; k++) {
    int h = HexDigit(p[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The leading decimal number of len characters (a sign allowed), held to
// the 32-bit range.
long long Decimal(const char *p, DWORD len) {
  DWORD k = 0;
  bool neg = false;
  if (k < len && (p[k] == '+' || p[k] == '-')) neg = p[k++] == '-';
  long long v = 0;
  for (; k < len && p[k] >= '0' && p[k] <= '9'; k++) {
    v = v * 10 + (p[k] - '0');
    // Clamping inside the loop keeps a long digit string from overflowing v. The limit is one
    // above INT_MAX because -2147483648 needs that magnitude.
    if (v > (long long)INT_MAX + 1) v = (long long)INT_MAX + 1;
  }
  v = neg ? -v : v;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return v;
}

// The button ID that opens "BC:", "SL:" and "GL:": 0 with the ID and its
// width, or the refusal.
LONG ButtonId(const Text &t, DWORD buttons, DWORD *id, DWORD *w) {
  // The place of '=' decides the width: "5=" has one digit, "1F=" two and gives ID 31. Each length
  // test guards the index after it.
  if (t.n >= 2 && t.d[1] == '=') *w = 1;
  else if (t.n >= 3 && t.d[2] == '=') *w = 2;
  else return PHONEERR_INVALPARAM;
  int v = Hex(t.d, *w);
  if (v < 0) return PHONEERR_INVALPARAM;
  // buttons is 0 for a phone without a lamp table, so every ID is refused then; an ID that passes
  // can index the table.
  if ((DWORD)v >= buttons) return PHONEERR_INVALBUTTONLAMPID;
  *id = (DWORD)v;
  return 0;
}

LONG DisplayStart(const Text &t, VTSP_PHBUILD *b, WORD porthex) {
  if (t.n < 1) return PHONEERR_INVALPARAM;
  long long row = Decimal(t.d, t.n);
  // A text without a number reads as 0 and is refused here; characters after the number are
  // ignored, so "3x" is row 3.
  if (row < 1 || row > 7) return PHONEERR_INVALPARAM;
  b->rec.frame[VTSP_PBX_FUNC] = VTSP_PHFN_DISPLAYCTL;
  BYTE w[2];
  com_PutLE16(w, porthex);
  dll_PhoneBytes(b, w, 2);
  dll_PhoneByte(b, 1);
  dll_PhoneByte(b, (BYTE)row);
  dll_PhoneEnd(b);
  return 0;
}

// A comma-separated list becomes a count and one byte per ID. "1,1F" takes the one-digit branch to
// p = 2, then the two-digit end branch, and yields 2, 0x01, 0x1F. A trailing comma is accepted,
// and a repeated ID is sent twice.
LONG LampStart(const Text &t, DWORD buttons, VTSP_PHBUILD *b) {
  if (t.n < 1 || t.n > 256) return PHONEERR_INVALPARAM;
  BYTE ids[256];
  DWORD m = 0;
  DWORD p = 0;
  while (p < t.n) {
    DWORD w, next;
    if (p + 1 < t.n && t.d[p + 1] == ',') {
      w = 1;
      next = p + 2;
    } else if (p + 2 < t.n && t.d[p + 2] == ',') {
      w = 2;
      next = p + 3;
    } else if (p + 1 == t.n) {
      w = 1;
      next = t.n;
    } else if (p + 2 == t.n) {
      w = 2;
      next = t.n;
    } else {
      DLL_ERRLOG(0, (DWORD)PHONEERR_INVALPARAM, "%s(%d) TSPI_phoneDevSpecific ERROR CmdCode 無効 <[%.*s]dwSize[%d] k[%d]>",
                 (int)t.n, t.d, (int)(t.n + VTSP_DEVSPEC_CMDLEN), (int)p);
      return PHONEERR_INVALPARAM;
    }
    int v = Hex(t.d + p, w);
    if (v < 0) return PHONEERR_INVALPARAM;
    if ((DWORD)v >= buttons) return PHONEERR_INVALBUTTONLAMPID;
    // Each ID but the last uses at least two characters with its comma, so 256 characters hold at
    // most 128 IDs and the count fits a byte.
    ids[m++] = (BYTE)v;
    p = next;
  }
  b->rec.frame[VTSP_PBX_FUNC] = VTSP_PHFN_LAMPCTL;
  dll_PhoneByte(b, 1);
  dll_PhoneByte(b, (BYTE)m);
  dll_PhoneBytes(b, ids, m);
  dll_PhoneEnd(b);
  return 0;
}

LONG ButtonControl(const Text &t, DWORD buttons, VTSP_PHBUILD *b) {
  // t.n + 3 is dwSize again, so these limits count the command name. At most four characters
  // remain, as in "1F=2": ID 31, code 2.
  if (t.n + 3 >= 8) return PHONEERR_INVALPARAM;
  DWORD id = 0, w = 0;
  LONG rc = ButtonId(t, buttons, &id, &w);
  if (rc != 0) return rc;
  if (t.n < w + 2) return PHONEERR_INVALPARAM;
  int code = Hex(t.d + w + 1, 1);
  if (code < 1 || code > 3) {
    DLL_ERRLOG(0, (DWORD)PHONEERR_INVALPARAM, "%s(%d) TSPI_phoneDevSpecific ERROR CmdCode 範囲無効 <CmdCode[%d]>", code);
    return PHONEERR_INVALPARAM;
  }
  b->rec.frame[VTSP_PBX_FUNC] = VTSP_PHFN_BUTTONCTL;
  dll_PhoneByte(b, (BYTE)id);
  dll_PhoneByte(b, (BYTE)code);
  dll_PhoneEnd(b);
  return 0;
}

LONG RingTone(const Text &t, VTSP_PHBUILD *b) {
  // Three to twelve characters: a mode digit, one separator that is skipped unread, then the
  // number. "1,500" is mode 1 and 500; ten digits too large for 32 bits are held to 2147483647.
  if (t.n + 3 < 6 || t.n + 3 > 15) return PHONEERR_INVALPARAM;
  int mode = Hex(t.d, 1);
  if (mode != 0 && mode != 1 && mode != 2 && mode != 4) {
    DLL_ERRLOG(0, (DWORD)PHONEERR_INVALPARAM, "%s(%d) TSPI_phoneDevSpecific ERROR <dwToneMode[%d]>", mode);
    return PHONEERR_INVALPARAM;
  }
  long long ms = Decimal(t.d + 2, t.n - 2);
  if (ms < 0) return PHONEERR_INVALPARAM;
  b->rec.frame[VTSP_PBX_FUNC] = VTSP_PHFN_TONE;
  dll_PhoneByte(b, (BYTE)mode);
  dll_PhoneByte(b, 0);
  BYTE w[4];
  com_PutLE32(w, (DWORD)ms);
  dll_PhoneBytes(b, w, 4);
  dll_PhoneByte(b, 0);
  // The PBX reads this command's length field as 16.
  dll_PhoneEnd(b, 16);
  return 0;
}

LONG SetLamp(const Text &t, DWORD buttons, VTSP_PHBUILD *b) {
  // "1=3,2" is button 1, pattern 3, colour 2; a two-digit ID takes the sixth character.
  if (t.n + 3 != 8 && t.n + 3 != 9) return PHONEERR_INVALPARAM;
  DWORD id = 0, w = 0;
  LONG rc = ButtonId(t, buttons, &id, &w);
  if (rc != 0) return rc;
  if (t.n < w + 4 || t.d[w + 2] != ',') {
    DLL_ERRLOG(0, (DWORD)PHONEERR_INVALPARAM, "%s(%d) TSPI_phoneDevSpecific ERROR END ,位置ずれ ");
    return PHONEERR_INVALPARAM;
  }
  int led = Hex(t.d + w + 1, 1);
  if (led < 0) return PHONEERR_INVALPARAM;
  if (led > 7) return PHONEERR_INVALLAMPMODE;
  int colour = Hex(t.d + w + 3, 1);
  if (colour != 1 && colour != 2) return PHONEERR_INVALPARAM;
  b->rec.frame[VTSP_PBX_FUNC] = VTSP_PHFN_SETLAMP;
  dll_PhoneByte(b, (BYTE)id);
  dll_PhoneByte(b, (BYTE)led);
  dll_PhoneByte(b, 0);
  dll_PhoneByte(b, (BYTE)colour);
  dll_PhoneEnd(b);
  return 0;
}

// "GL:": the lamp's LED pattern and colour into the caller's two bytes.
LONG GetLamp(const Text &t, char *data, const VTSP_PHNTBL &ph) {
  DWORD id = 0, w = 0;
  LONG rc = ButtonId(t, dll_PhoneButtons(&ph), &id, &w);
  if (rc != 0) return rc;
  // The block has to be the name, the ID, '=' and two bytes to fill: 3 + w + 1 + 2, or 7 for a
  // one-digit ID. This keeps the two writes below inside the caller's block.
  if (t.n + 3 != w + 6) {
    DLL_ERRLOG(0, (DWORD)PHONEERR_INVALPARAM, "%s(%d) TSPI_phoneDevSpecific Size ERROR <dwSize[%d]!=[%d]>",
               (int)(t.n + 3), (int)(w + 6));
    return PHONEERR_INVALPARAM;
  }
  const VTSP_BTNLAMPTBL &btn = ph.btnlamptblp[id];
  // Readable while the application's status mask asks for lamp events and a nonzero mode is
  // recorded, as in TSPI_phoneGetLamp.
  if ((ph.dwPhoneStates & PHONESTATE_LAMP) == 0 || btn.dwLampMode == 0) {
    DLL_ERRLOG(0, (DWORD)PHONEERR_NOMEM, "%s(%d) TSPI_phoneDevSpecific ERROR RETERN Filter1[0x%08x] dwLampMode[0x%04x]",
               (unsigned)ph.dwPhoneStates, (unsigned)btn.dwLampMode);
    return PHONEERR_NOMEM;
  }
  // The results are raw byte values placed just after '=', at indexes 2 and 3 for a one-digit ID.
  DWORD led = com_convertGetLampPhone(btn.dwLampMode);
  data[w + 1] = (char)(led == VTSP_LAMP_INVALID ? 5 : led);
  data[w + 2] = (char)(btn.dwLampColor & 0xFF);
  return 0;
}

} // namespace

LONG TSPIAPI TSPI_phoneDevSpecific(DRV_REQUESTID dwRequestID, HDRVPHONE hdPhone, LPVOID lpParams, DWORD dwSize) {
  dll_TraceId(VTSP_TRC_phoneDevSpecific);
  if (dll_Init() != 0) return PHONEERR_OPERATIONFAILED;
  const VTSP_BASTBL *bt = G_tsp_bastblp;
  if (bt->system_state != VTSP_SYS_RUNNING) return PHONEERR_OPERATIONFAILED;
  if (bt->PnPthread_state == VTSP_SERVICE) {
    DLL_ERRLOG(0, 0, "%s(%d) TSPI_phoneDevSpecific ERROR Tsp has been processing recovery for the Line disconnected.");
    return PHONEERR_OPERATIONFAILED;
  }
  if (bt->tsp_mode != VTSP_MODE_3RDPARTY) return PHONEERR_OPERATIONUNAVAIL;
  // The command name is three bytes: a shorter block has none to read.
  if (lpParams == nullptr || dwSize < VTSP_DEVSPEC_CMDLEN) return PHONEERR_INVALPARAM;
  char *params = (char *)lpParams;
  DWORD cmd = 0;
  if (dll_ChkDevSpecCMD(params, &cmd) != 0) return PHONEERR_INVALPARAM;
  char flag = 0;
  DWORD i = 0;
  char port[VTSP_PORTID_SIZE];
  LONG rc = dll_ChkhdPhone(hdPhone, &flag, &i, port);
  if (rc != 0) return rc;
  rc = dll_PhoneLock(kName, port);
  if (rc != 0) return rc;
  VTSP_PHNTBL &ph = G_tsp_phntblp[i];
  Text t = {params + VTSP_DEVSPEC_CMDLEN, dwSize - VTSP_DEVSPEC_CMDLEN};
  DWORD buttons = dll_PhoneButtons(&ph);
  VTSP_PHBUILD b;
  dll_PhoneBegin(&b, 0, port, (DWORD)dwRequestID);
  WORD porthex = 0;
  com_k7qxPortNoConvertToHex(port, &porthex);
  DWORD kind = 0;
  bool answered = false;
  // The lock was taken without dll_PhoneTake, so the state is tested here: a phone closed since
  // the handle check gives PHONEERR_OPERATIONFAILED, not the PHONEERR_INVALPHONESTATE of
  // dll_PhoneTake.
  if (ph.phoneState != VTSP_PHONE_OPENED) {
    rc = PHONEERR_OPERATIONFAILED;
  } else {
    switch (cmd) {
    case CMD_DS:
      kind = VTSP_PHRQ_DISPLAYCTL;
      rc = DisplayStart(t, &b, porthex);
      break;
    case CMD_DE:
      kind = VTSP_PHRQ_DISPLAYCTL;
      if (t.n != 0) {
        rc = PHONEERR_INVALPARAM;
        break;
      }
      b.rec.frame[VTSP_PBX_FUNC] = VTSP_PHFN_DISPLAYCTL;
      {
        BYTE w[2];
        com_PutLE16(w, porthex);
        dll_PhoneBytes(&b, w, 2);
      }
      dll_PhoneByte(&b, 0);
      dll_PhoneByte(&b, 0);
      dll_PhoneEnd(&b);
      break;
    case CMD_LS:
      kind = VTSP_PHRQ_LAMPCTL;
      rc = LampStart(t, buttons, &b);
      break;
    case CMD_LE:
      kind = VTSP_PHRQ_LAMPCTL;
      if (t.n != 0) {
        rc = PHONEERR_INVALPARAM;
        break;
      }
      b.rec.frame[VTSP_PBX_FUNC] = VTSP_PHFN_LAMPCTL;
      dll_PhoneByte(&b, 0);
      dll_PhoneByte(&b, 0);
      dll_PhoneEnd(&b);
      break;
    case CMD_BC:
      kind = VTSP_PHRQ_BUTTONCTL;
      rc = ButtonControl(t, buttons, &b);
      break;
    case CMD_GT:
      kind = VTSP_PHRQ_TONE;
      rc = RingTone(t, &b);
      break;
    case CMD_SL:
      kind = VTSP_PHRQ_SETLAMPDS;
      rc = SetLamp(t, buttons, &b);
      break;
    case CMD_GL:
      rc = GetLamp(t, params + VTSP_DEVSPEC_CMDLEN, ph);
      answered = rc == 0;
      break;
    default:
      rc = PHONEERR_INVALPARAM;
      break;
    }
    // Sent under the lock because dll_PhoneSend changes the entry's pending fields. The false
    // marks a TAPI request, whose ID can raise last_request, the mark a later close uses.
    if (rc == 0 && !answered) rc = dll_PhoneSend(kName, &ph, port, &b, kind, false);
  }
  dll_PhoneUnlock(kName, port, &rc);
  if (rc != 0) return rc;
  // A read answered from the entry is an asynchronous request all the same:
  // completed at once, the caller's block carries the two bytes back.
  if (answered) dll_CompleteRequest((DWORD)dwRequestID, 0);
  // A positive request ID tells TAPI that the request was accepted and that its result comes
  // through the completion callback.
  return (LONG)dwRequestID;
}
