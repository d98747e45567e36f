// A fake provider that makes talk/drop dialog instances, for the host's
// dialog tests: TSPI_lineDevSpecific takes {command, n, value}:
//   'M' n        LINE_CREATEDIALOGINSTANCE for "TLV_TSPUI.dll" with the
//                instance record of line entry n
//   'B' n value  the same, then at once the notice value for it
//   'N' n value  LINE_SENDDIALOGINSTANCEDATA: the notice value to instance n
// and records what the dialogs send back and which instances were freed.
#include <tspi.h>

#include <cstring>

#include "vtsp_dlgdata.h"

namespace {

// Plays a provider whose line events are raised on command, on the thread that calls
// TSPI_lineDevSpecific. TSPI_providerInit and TSPI_lineOpen must come first, as they store the
// callbacks and the line handle that the commands use. What the dialogs answer comes back through
// TSPI_providerGenericDialogData and TSPI_providerFreeDialogInstance, which write it to exported
// variables that the tests read by name.
LINEEVENT g_event = nullptr;
HTAPILINE g_htline = nullptr;
ASYNC_COMPLETION g_completion = nullptr;
HTAPIDIALOGINSTANCE g_instances[16] = {};
const WCHAR kUi[] = u"TLV_TSPUI.dll";

struct Command {
  char cmd[4];
  DWORD n;
  DWORD value;
};

// A made-up handle, never dereferenced: instance 3 becomes 0xD103, so a recorded value tells which
// instance it belongs to.
HDRVDIALOGINSTANCE hd_of(DWORD n) { return reinterpret_cast<HDRVDIALOGINSTANCE>(static_cast<std::uintptr_t>(0xD100 + n)); }

void create(DWORD n) {
  // For n = 3 the record carries 13, which the test expects back as Calltbl_idx. The record lives
  // on the stack, so it is valid only while the event call below runs.
  VTSP_DLGINST rec = {static_cast<LONG>(n), 'E', 1, static_cast<LONG>(10 + n), 0};
  TUISPICREATEDIALOGINSTANCEPARAMS p{};
  p.hdDlgInst = hd_of(n);
  p.lpszUIDLLName = kUi;
  p.lpParams = &rec;
  p.dwSize = sizeof rec;
  g_event(g_htline, nullptr, LINE_CREATEDIALOGINSTANCE, reinterpret_cast<DWORD_PTR>(&p), 0, 0);
  // The host fills in htDlgInst during the event, so it can be read only afterwards. notice()
  // needs it to reach this instance.
  g_instances[n] = p.htDlgInst;
}

// For this message the event's first argument is the dialog instance's handle, cast to HTAPILINE,
// not the line's.
void notice(DWORD n, DWORD value) {
  g_event(reinterpret_cast<HTAPILINE>(g_instances[n]), nullptr, LINE_SENDDIALOGINSTANCEDATA,
          reinterpret_cast<DWORD_PTR>(&value), sizeof value, 0);
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) DWORD fake_language = 0;
__attribute__((visibility("default"))) DWORD_PTR fake_report_object[16] = {};
__attribute__((visibility("default"))) LONG fake_report_btn[16] = {};
__attribute__((visibility("default"))) LONG fake_report_calltbl_idx[16] = {};
__attribute__((visibility("default"))) DWORD fake_report_count = 0;
__attribute__((visibility("default"))) DWORD_PTR fake_freed[16] = {};
__attribute__((visibility("default"))) DWORD fake_freed_count = 0;
}

LONG TSPIAPI TSPI_providerEnumDevices(DWORD, LPDWORD lpdwNumLines, LPDWORD lpdwNumPhones, HPROVIDER, LINEEVENT,
                                      PHONEEVENT) {
  *lpdwNumLines = 1;
  *lpdwNumPhones = 0;
  return 0;
}

LONG TSPIAPI TSPI_providerInit(DWORD, DWORD, DWORD, DWORD, DWORD_PTR, DWORD_PTR, ASYNC_COMPLETION lpfnCompletionProc,
                               LPDWORD) {
  g_completion = lpfnCompletionProc;
  return 0;
}

LONG TSPIAPI TSPI_providerShutdown(DWORD, DWORD) { return 0; }

LONG TSPIAPI TSPI_lineOpen(DWORD, HTAPILINE htLine, LPHDRVLINE lphdLine, DWORD, LINEEVENT lpfnEventProc) {
  g_event = lpfnEventProc;
  g_htline = htLine;
  *lphdLine = reinterpret_cast<HDRVLINE>(static_cast<std::uintptr_t>(0x100));
  return 0;
}

LONG TSPIAPI TSPI_lineClose(HDRVLINE) { return 0; }

LONG TSPIAPI TSPI_lineDevSpecific(DRV_REQUESTID dwRequestID, HDRVLINE, DWORD, HDRVCALL, LPVOID lpParams, DWORD dwSize) {
  if (!lpParams || dwSize < sizeof(Command) || !g_event) return LINEERR_OPERATIONFAILED;
  Command c;
  std::memcpy(&c, lpParams, sizeof c);
  // Keeps n within g_instances, which both create() and notice() index without a check.
  if (c.n >= 16) return LINEERR_INVALPARAM;
  switch (c.cmd[0]) {
    case 'M': create(c.n); break;
    case 'B': create(c.n); notice(c.n, c.value); break;
    case 'N': notice(c.n, c.value); break;
    default: return LINEERR_OPERATIONUNAVAIL;
  }
  // Completes the request before its ID is returned, once the events have been raised.
  g_completion(dwRequestID, 0);
  return static_cast<LONG>(dwRequestID);
}

// The language query (4 bytes) and the talk/drop record (20 bytes).
LONG TSPIAPI TSPI_providerGenericDialogData(DWORD_PTR dwObjectID, DWORD dwObjectType, LPVOID lpParams, DWORD dwSize) {
  if (dwObjectType != TUISPIDLL_OBJECT_DIALOGINSTANCE || !lpParams) return LINEERR_OPERATIONFAILED;
  // The size alone tells the language query from a button report.
  if (dwSize == VTSP_DLGSIZE_LANGUAGE) {
    std::memcpy(lpParams, &fake_language, 4);
    return 0;
  }
  if (dwSize != sizeof(VTSP_DLGINST) || fake_report_count >= 16) return LINEERR_OPERATIONFAILED;
  VTSP_DLGINST rec;
  std::memcpy(&rec, lpParams, sizeof rec);
  fake_report_object[fake_report_count] = dwObjectID;
  fake_report_btn[fake_report_count] = rec.Btn;
  fake_report_calltbl_idx[fake_report_count] = rec.Calltbl_idx;
  ++fake_report_count;
  return 0;
}

LONG TSPIAPI TSPI_providerFreeDialogInstance(HDRVDIALOGINSTANCE hdDlgInst) {
  // After 16 entries a free still succeeds but is no longer recorded.
  if (fake_freed_count < 16) fake_freed[fake_freed_count++] = reinterpret_cast<DWORD_PTR>(hdDlgInst);
  return 0;
}
