// Digit and tone commands on a call: gather, generate and monitor digits,
// generate tones. Each is a "C" command queued to the request thread; TAPI
// gets 0 at once and the outcome later as an event. While the PBX has not
// answered, the call entry carries the command's marker, which holds off
// other requests on the call. Conditional media detection only validates.
#include <cstdio>
#include <cstring>

#include "vtsp_frames.h"
#include "vtsp_line.h"
#include "vtsp_lock.h"
#include "vtsp_provider.h"
#include "vtsp_reqconv.h"

namespace {

// Milliseconds to the PBX's whole seconds: 1-999 ms is one second.
DWORD Seconds(DWORD ms) { return ms == 0 ? 0 : ms < 1000 ? 1 : ms / 1000; }

bool DtmfDigit(WCHAR c) { return (c >= u'0' && c <= u'9') || c == u'*' || c == u'#'; }

// The text frame of a command, built field by field.
struct Frame {
  BYTE *f;
  DWORD p;
  void Field(const void *data, BYTE len) {
    f[p++] = len;
    memcpy(f + p, data, len);
    p += len;
  }
  void Zero(DWORD n) {
    for (DWORD i = 0; i < n; i++) f[p++] = 0;
  }
};

// The command's own part of the frame and of the entry's marks.
struct Command {
  const char *code;      // "GA", "GD", "GT", "MD"
  LONG reqclass;         // 30-33
  DWORD callreq;         // PBRQ* kind; 0 = the entry is not marked
  DWORD canceltype;      // first argument of the conversion
  DWORD tone;            // tone value of the conversion
  DWORD endtoend;
  LPWSTR digitbuf;       // gathering: the application's buffer
  DWORD numdigits;
  bool cancel;           // gathering cancelled: the old buffer is given up
  BYTE fields[64];       // the command's fields from p, then ETX is added
  DWORD fieldlen;
};

LONG Send(HDRVCALL hdCall, Command &cmd) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  char flag = 0;
  DWORD index = 0, pg = 0, ix = 0;
  LONG rc = dll_ChkhdCall(hdCall, &flag, &index, &pg, &ix);
  if (rc != 0) return rc;
  if (flag == 'V') return LINEERR_INVALLINEHANDLE;
  VTSP_LINEREF line;
  if (dll_LineRef(flag, index, &line) != 0) return LINEERR_OPERATIONFAILED;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_LINE, line.port, INFINITE, &code, &detail) != 0) {
    DLL_ERRLOG(code, detail, "%s(%d) %s PORT[%s]", cmd.code, line.port);
    return LINEERR_OPERATIONFAILED;
  }
  VTSP_CALLTBLENTRY *e = dll_CallEntry(&line, pg, ix, nullptr);
  DWORD st = e != nullptr ? e->dwCallStates : 0;
  if (e == nullptr) rc = LINEERR_OPERATIONFAILED;
  else if ((ULONG_PTR)e->hdCall != (ULONG_PTR)hdCall) rc = LINEERR_INVALCALLHANDLE;
  // Monitoring is not marked and runs beside the call's other requests.
  else if (cmd.callreq != 0 && e->dwRequestID != 0) rc = LINEERR_CALLUNAVAIL;
  else if (st != LINECALLSTATE_DIALTONE && st != LINECALLSTATE_DIALING && st != LINECALLSTATE_RINGBACK &&
           st != LINECALLSTATE_CONNECTED)
    rc = LINEERR_INVALCALLSTATE;
  else if (st == LINECALLSTATE_CONNECTED && e->dsportno[0] == 'C') rc = LINEERR_INVALCALLSTATE;
  if (rc == 0) {
    VTSP_REQREC text;
    memset(&text, 0, sizeof(text));
    text.reqkind = VTSP_REQKIND_REQUEST;
    text.reqclass = cmd.reqclass;
    Frame fr{text.frame, 0};
    fr.f[fr.p++] = VTSP_STX;
    fr.p++;  // length byte, below
    fr.f[fr.p++] = 'C';
    memcpy(fr.f + fr.p, cmd.code, 2);
    fr.p += 2;
    memcpy(fr.f + fr.p, line.port, 4);
    fr.p += 4;
    ULONGLONG h = (ULONGLONG)(ULONG_PTR)hdCall;
    for (int i = 0; i < 8; i++) fr.f[fr.p++] = (BYTE)(h >> (8 * i));
    bool far = e->dsportno[0] != '\0' && e->dsportno[0] != ' ';
    if (far) fr.Field(e->dsportno, 4);
    else fr.f[fr.p++] = 0;
    memcpy(fr.f + fr.p, cmd.fields, cmd.fieldlen);
    fr.p += cmd.fieldlen;
    fr.f[fr.p++] = VTSP_ETX;
    text.framelen = (LONG)fr.p;
    fr.f[1] = (BYTE)(fr.p - 3);

    LONG result = 0;
    if (dll_SockBuffChk(&result) != 0) {
      rc = result;
    } else {
      // A generation may run while a gathering collects: each keeps its own
      // ID, and the gathering's buffer stays until its end.
      bool gather = cmd.callreq == PBRQGATHERDIGITS;
      if (cmd.callreq != 0) {
        e->dwRequestID = VTSP_REQID_CMD;
        e->callreq_state = cmd.callreq;
        (gather ? e->dwEndToEndID : e->dwGenerateE2EID) = cmd.endtoend;
      }
      if (cmd.digitbuf != nullptr) {
        e->lpDigitBuf = cmd.digitbuf;
        e->dwNumDigits = cmd.numdigits;
      } else if (cmd.cancel) {
        // The cancelled gathering's buffer may be gone once TAPI hears of it.
        e->lpDigitBuf = nullptr;
        e->dwNumDigits = 0;
      }
      VTSP_REQREC rec;
      int err = -1;
      if (com_k7qxChangeCommandSF(cmd.canceltype, cmd.tone, &text, &rec) == 0) err = dll_SendRecord(&rec);
      else dll_SockBuffGiveBack();  // a record never sent holds no place in the queue
      if (err != 0) {
        if (gather) {
          e->dwEndToEndID = 0;
          e->lpDigitBuf = nullptr;
          e->dwNumDigits = 0;
        } else if (cmd.callreq != 0) {
          e->dwGenerateE2EID = 0;
        }
        if (cmd.callreq != 0) {
          e->dwRequestID = 0;
          e->callreq_state = PBRQNONE;
        }
        DLL_ERRLOG(VTSP_ERR_SOCK_SEND, (DWORD)err, "%s(%d) %s PORT[%s] REQID[%u] DSPORT[%.4s] E2E[%u]", cmd.code,
                   line.port, (unsigned)b->tspRequestID, e->dsportno, (unsigned)cmd.endtoend);
        rc = LINEERR_OPERATIONFAILED;
      }
    }
  }
  if (com_ShiteiSemUnLock(VTSP_LOCK_LINE, line.port, &code, &detail) != 0)
    DLL_ERRLOG(code, detail, "%s(%d) %s PORT[%s]", cmd.code, line.port);
  return rc;
}

// Entry conventions of the commands: running and no restart at work.
LONG Ready() {
  if (dll_Init() != 0) return LINEERR_OPERATIONFAILED;
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b->system_state != VTSP_SYS_RUNNING || b->PnPthread_state == VTSP_SERVICE) return LINEERR_OPERATIONFAILED;
  return 0;
}

void Put(Command &c, const void *data, BYTE len) {
  c.fields[c.fieldlen++] = len;
  memcpy(c.fields + c.fieldlen, data, len);
  c.fieldlen += len;
}

void PutE2E(Command &c, DWORD e2e) {
  BYTE v[4];
  com_PutLE32(v, e2e);
  Put(c, v, 4);
}

} // namespace

LONG TSPIAPI TSPI_lineGatherDigits(HDRVCALL hdCall, DWORD dwEndToEndID, DWORD dwDigitModes, LPWSTR lpsDigits,
                                   DWORD dwNumDigits, LPCWSTR lpszTerminationDigits, DWORD dwFirstDigitTimeout,
                                   DWORD dwInterDigitTimeout) {
  dll_TraceId(VTSP_TRC_lineGatherDigits);
  LONG rc = Ready();
  if (rc != 0) return rc;
  if (dwDigitModes != LINEDIGITMODE_DTMF) return LINEERR_INVALDIGITMODE;
  Command c = {};
  c.code = "GA";
  c.reqclass = PBRQGATHERDIGITS;
  c.callreq = PBRQGATHERDIGITS;
  c.canceltype = 2;
  c.endtoend = dwEndToEndID;
  PutE2E(c, dwEndToEndID);
  if (lpsDigits == nullptr) {
    c.cancel = true;
    Put(c, "00", 2);
    Put(c, "00000", 5);
    Put(c, "00000", 5);
    c.fields[c.fieldlen++] = 0;
    return Send(hdCall, c);
  }
  if (dwNumDigits < 1 || dwNumDigits > 16) return LINEERR_INVALPARAM;
  char term = 0;
  if (lpszTerminationDigits != nullptr) {
    if (lpszTerminationDigits[0] == 0 || lpszTerminationDigits[1] != 0 || !DtmfDigit(lpszTerminationDigits[0]))
      return LINEERR_INVALPARAM;
    term = (char)lpszTerminationDigits[0];
  }
  const VTSP_BASTBL *b = G_tsp_bastblp;
  DWORD first = Seconds(dwFirstDigitTimeout), inter = Seconds(dwInterDigitTimeout);
  if (first < b->dtmf_mintime || first > b->dtmf_maxtime || inter < b->dtmf_mintime || inter > b->dtmf_maxtime)
    return LINEERR_INVALTIMEOUT;
  char text[8];
  snprintf(text, sizeof(text), "%02u", (unsigned)dwNumDigits);
  Put(c, text, 2);
  snprintf(text, sizeof(text), "%05u", (unsigned)(first % 100000));
  Put(c, text, 5);
  snprintf(text, sizeof(text), "%05u", (unsigned)(inter % 100000));
  Put(c, text, 5);
  if (term != 0) Put(c, &term, 1);
  else c.fields[c.fieldlen++] = 0;
  c.digitbuf = lpsDigits;
  c.numdigits = dwNumDigits;
  return Send(hdCall, c);
}

LONG TSPIAPI TSPI_lineGenerateDigits(HDRVCALL hdCall, DWORD dwEndToEndID, DWORD dwDigitMode, LPCWSTR lpszDigits,
                                     DWORD dwDuration) {
  dll_TraceId(VTSP_TRC_lineGenerateDigits);
  LONG rc = Ready();
  if (rc != 0) return rc;
  if (dwDigitMode != LINEDIGITMODE_DTMF) return LINEERR_INVALDIGITMODE;
  if (dwDuration != 0) return LINEERR_INVALPARAM;
  char digits[33] = {};
  DWORD n = 0;
  if (lpszDigits != nullptr) {
    for (; lpszDigits[n] != 0; n++) {
      if (n >= 32) return LINEERR_INVALPARAM;
      if (!DtmfDigit(lpszDigits[n])) return LINEERR_INVALPARAM;
      digits[n] = (char)lpszDigits[n];
    }
  }
  Command c = {};
  c.code = "GD";
  c.reqclass = PBRQGENERATEDIGITS;
  c.callreq = PBRQGENERATEDIGITS;
  c.canceltype = 2;
  c.endtoend = dwEndToEndID;
  PutE2E(c, dwEndToEndID);
  Put(c, digits, (BYTE)n);
  for (int i = 0; i < 3; i++) c.fields[c.fieldlen++] = 0;
  return Send(hdCall, c);
}

LONG TSPIAPI TSPI_lineGenerateTone(HDRVCALL hdCall, DWORD dwEndToEndID, DWORD dwToneMode, DWORD dwDuration,
                                   DWORD dwNumTones, LPLINEGENERATETONE const lpTones) {
  dll_TraceId(VTSP_TRC_lineGenerateTone);
  LONG rc = Ready();
  if (rc != 0) return rc;
  WORD tone;
  switch (dwToneMode) {
    case 0: tone = 0x0000; break;
    case LINETONEMODE_CUSTOM: tone = 0x4000; break;
    case LINETONEMODE_RINGBACK: tone = 0x0100; break;
    case LINETONEMODE_BUSY: tone = 0x0010; break;
    case LINETONEMODE_BEEP: tone = 0x1000; break;
    default: return LINEERR_INVALTONEMODE;
  }
  DWORD secs = 0;
  if (dwToneMode != 0) {
    secs = Seconds(dwDuration);
    if (secs > 99) return LINEERR_INVALPARAM;
  }
  // A custom tone needs its description; it is read here, never past what
  // the caller gave.
  DWORD value = 0;
  if (dwToneMode == LINETONEMODE_CUSTOM) {
    if (lpTones == nullptr || dwNumTones == 0) return LINEERR_INVALPARAM;
    value = lpTones[0].dwFrequency;
  }
  Command c = {};
  c.code = "GT";
  c.reqclass = PBRQGENERATETONE;
  c.callreq = PBRQGENERATETONE;
  c.canceltype = dwToneMode;
  c.tone = value;
  c.endtoend = dwEndToEndID;
  PutE2E(c, dwEndToEndID);
  BYTE code2[2];
  com_PutLE16(code2, tone);
  Put(c, code2, 2);
  if (dwToneMode == 0) {
    BYTE zero[2] = {0, 0};
    Put(c, zero, 2);
  } else {
    char text[8];
    snprintf(text, sizeof(text), "%02u", (unsigned)secs);
    Put(c, text, 2);
  }
  c.fields[c.fieldlen++] = 0;
  c.fields[c.fieldlen++] = 0;
  return Send(hdCall, c);
}

LONG TSPIAPI TSPI_lineMonitorDigits(HDRVCALL hdCall, DWORD dwDigitModes) {
  dll_TraceId(VTSP_TRC_lineMonitorDigits);
  LONG rc = Ready();
  if (rc != 0) return rc;
  if (dwDigitModes != 0 && dwDigitModes != LINEDIGITMODE_DTMF) return LINEERR_INVALDIGITMODE;
  Command c = {};
  c.code = "MD";
  c.reqclass = PBRQMONITORDIGITS;
  c.canceltype = dwDigitModes;
  char off = dwDigitModes == 0 ? '1' : '0';
  Put(c, &off, 1);
  for (int i = 0; i < 4; i++) c.fields[c.fieldlen++] = 0;
  return Send(hdCall, c);
}

LONG TSPIAPI TSPI_lineConditionalMediaDetection(HDRVLINE hdLine, DWORD dwMediaModes,
                                                LPLINECALLPARAMS const lpCallParams) {
  dll_TraceId(VTSP_TRC_lineConditionalMediaDetection);
  LONG rc = Ready();
  if (rc != 0) return rc;
  rc = dll_ChkhdLine(hdLine, nullptr, nullptr);
  if (rc != 0) return rc;
  if (dwMediaModes != LINEMEDIAMODE_INTERACTIVEVOICE) return LINEERR_INVALMEDIAMODE;
  if (lpCallParams == nullptr) return 0;
  if ((lpCallParams->dwBearerMode & ~0xBu) != 0) return LINEERR_INVALBEARERMODE;
  if (lpCallParams->dwMinRate > 3100 || lpCallParams->dwMaxRate > 3100) return LINEERR_INVALRATE;
  if (lpCallParams->dwMediaMode != LINEMEDIAMODE_INTERACTIVEVOICE) return LINEERR_INVALMEDIAMODE;
  if (lpCallParams->dwAddressMode != LINEADDRESSMODE_ADDRESSID) return LINEERR_INVALADDRESSMODE;
  return 0;
}
