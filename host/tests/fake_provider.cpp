// A tiny provider for the host's tests. It exports a few TSPI_* entry points
// (not TSPI_lineAnswer, on purpose) and calls the host back from threads of
// its own (and completes each drop twice, a breach the host reports).
// TSPI_lineDevSpecific takes a one-letter command in its parameters:
//   'T' n  two threads take turns raising LINE_DEVSPECIFIC 1..n
//   'C' n  eight threads raise n LINE_DEVSPECIFIC each, all at once
//   'N'    a new call: LINE_NEWCALL, then LINE_CALLSTATE OFFERING
//   'D'    a dialog instance: LINE_CREATEDIALOGINSTANCE, then data for it
//   'P'    nothing: the request stays pending
// and completes its request once all of that has been raised.
#include <tspi.h>
#include <win32/kernel.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::mutex g_mutex;
std::vector<std::thread> g_threads;
ASYNC_COMPLETION g_completion = nullptr;
LINEEVENT g_line_create = nullptr;
PHONEEVENT g_phone_create = nullptr;
HPROVIDER g_provider = nullptr;
LINEEVENT g_line_event[8] = {};
HTAPILINE g_htline[8] = {};

void spawn(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_threads.emplace_back(std::move(fn));
}

void join_all() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      threads.swap(g_threads);
    }
    if (threads.empty()) return;
    for (auto &t : threads) t.join();
  }
}

const WCHAR kUiName[] = u"fake_ui.so";

}  // namespace

// What the provider saw, for the tests to read through GetProcAddress.
extern "C" {
__attribute__((visibility("default"))) DWORD fake_init_args[4] = {};  // version, provider ID, line base, phone base
__attribute__((visibility("default"))) HTAPICALL fake_newcall_htcall = nullptr;
__attribute__((visibility("default"))) DWORD_PTR fake_dialog_object = 0;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) join_all();
  return TRUE;
}

LONG TSPIAPI TSPI_providerEnumDevices(DWORD, LPDWORD lpdwNumLines, LPDWORD lpdwNumPhones, HPROVIDER hProvider,
                                      LINEEVENT lpfnLineCreateProc, PHONEEVENT lpfnPhoneCreateProc) {
  if (!lpdwNumLines || !lpdwNumPhones) return LINEERR_OPERATIONFAILED;
  *lpdwNumLines = 2;
  *lpdwNumPhones = 1;
  g_provider = hProvider;
  g_line_create = lpfnLineCreateProc;
  g_phone_create = lpfnPhoneCreateProc;
  return 0;
}

LONG TSPIAPI TSPI_providerInit(DWORD dwTSPIVersion, DWORD dwPermanentProviderID, DWORD dwLineDeviceIDBase,
                               DWORD dwPhoneDeviceIDBase, DWORD_PTR, DWORD_PTR, ASYNC_COMPLETION lpfnCompletionProc,
                               LPDWORD lpdwTSPIOptions) {
  fake_init_args[0] = dwTSPIVersion;
  fake_init_args[1] = dwPermanentProviderID;
  fake_init_args[2] = dwLineDeviceIDBase;
  fake_init_args[3] = dwPhoneDeviceIDBase;
  g_completion = lpfnCompletionProc;
  if (lpdwTSPIOptions) *lpdwTSPIOptions = LINETSPIOPTION_NONREENTRANT;
  // A device that appeared after enumeration.
  spawn([] {
    g_line_create(nullptr, nullptr, LINE_CREATE, reinterpret_cast<DWORD_PTR>(g_provider), 1000, 0);
    g_phone_create(nullptr, PHONE_CREATE, reinterpret_cast<DWORD_PTR>(g_provider), 2000, 0);
  });
  return 0;
}

LONG TSPIAPI TSPI_providerShutdown(DWORD, DWORD) {
  join_all();
  return 0;
}

LONG TSPIAPI TSPI_providerCreateLineDevice(DWORD_PTR dwTempID, DWORD) {
  return dwTempID == 1000 ? 0 : LINEERR_BADDEVICEID;
}

LONG TSPIAPI TSPI_providerUIIdentify(LPWSTR lpszUIDLLName) {
  std::memcpy(lpszUIDLLName, kUiName, sizeof kUiName);
  return 0;
}

LONG TSPIAPI TSPI_providerGenericDialogData(DWORD_PTR dwObjectID, DWORD, LPVOID lpParams, DWORD dwSize) {
  fake_dialog_object = dwObjectID;
  if (lpParams && dwSize) static_cast<char *>(lpParams)[0] = '!';
  return 0;
}

LONG TSPIAPI TSPI_lineNegotiateTSPIVersion(DWORD, DWORD dwLowVersion, DWORD dwHighVersion, LPDWORD lpdwTSPIVersion) {
  if (dwLowVersion > 0x20001 || dwHighVersion < 0x20001) return LINEERR_INCOMPATIBLEAPIVERSION;
  *lpdwTSPIVersion = 0x20001;
  return 0;
}

LONG TSPIAPI TSPI_lineOpen(DWORD dwDeviceID, HTAPILINE htLine, LPHDRVLINE lphdLine, DWORD, LINEEVENT lpfnEventProc) {
  if (dwDeviceID >= 8) return LINEERR_BADDEVICEID;
  g_line_event[dwDeviceID] = lpfnEventProc;
  g_htline[dwDeviceID] = htLine;
  *lphdLine = reinterpret_cast<HDRVLINE>(static_cast<std::uintptr_t>(0x100 + dwDeviceID));
  return 0;
}

LONG TSPIAPI TSPI_lineClose(HDRVLINE) {
  join_all();
  return 0;
}

LONG TSPIAPI TSPI_lineMakeCall(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, HTAPICALL htCall, LPHDRVCALL lphdCall,
                               LPCWSTR lpszDestAddress, DWORD, LPLINECALLPARAMS const) {
  DWORD line = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(hdLine) - 0x100);
  if (line >= 8 || !g_line_event[line]) return LINEERR_INVALLINEHANDLE;
  if (!lpszDestAddress) return LINEERR_INVALADDRESS;
  *lphdCall = reinterpret_cast<HDRVCALL>(static_cast<std::uintptr_t>(0x5000 + dwRequestID));
  spawn([=] {
    LINEEVENT ev = g_line_event[line];
    ev(g_htline[line], htCall, LINE_CALLSTATE, LINECALLSTATE_DIALING, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
    g_completion(dwRequestID, 0);
    ev(g_htline[line], htCall, LINE_CALLSTATE, LINECALLSTATE_RINGBACK, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
    ev(g_htline[line], htCall, LINE_CALLSTATE, LINECALLSTATE_CONNECTED, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
  });
  return static_cast<LONG>(dwRequestID);
}

// Fails every drop, and completes it twice: a breach of the contract for
// the host's ledger to report.
LONG TSPIAPI TSPI_lineDrop(DRV_REQUESTID dwRequestID, HDRVCALL, LPCSTR, DWORD) {
  spawn([=] {
    g_completion(dwRequestID, LINEERR_OPERATIONFAILED);
    g_completion(dwRequestID, LINEERR_OPERATIONFAILED);
  });
  return static_cast<LONG>(dwRequestID);
}

// The first close can be held inside the provider: the tests close the
// same call again meanwhile, as two applications may.
namespace {
std::mutex g_close_mutex;
std::condition_variable g_close_cv;
bool g_close_hold = false;
int g_close_calls = 0;
}  // namespace

extern "C" {
__attribute__((visibility("default"))) void fake_close_hold(bool hold) {
  std::lock_guard<std::mutex> lock(g_close_mutex);
  g_close_hold = hold;
  g_close_cv.notify_all();
}
// The closes the provider has seen, once at least `n` have come or the
// bound has passed.
__attribute__((visibility("default"))) int fake_close_calls(int n, int ms) {
  std::unique_lock<std::mutex> lock(g_close_mutex);
  g_close_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return g_close_calls >= n; });
  return g_close_calls;
}
}

LONG TSPIAPI TSPI_lineCloseCall(HDRVCALL) {
  std::unique_lock<std::mutex> lock(g_close_mutex);
  // Only the first is held: a second one goes on, and is counted.
  const bool first = ++g_close_calls == 1;
  g_close_cv.notify_all();
  if (first) g_close_cv.wait(lock, [] { return !g_close_hold; });
  return 0;
}

LONG TSPIAPI TSPI_lineDevSpecific(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, DWORD, HDRVCALL, LPVOID lpParams,
                                  DWORD dwSize) {
  DWORD line = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(hdLine) - 0x100);
  if (line >= 8 || !g_line_event[line]) return LINEERR_INVALLINEHANDLE;
  if (!lpParams || dwSize < 1) return LINEERR_INVALPOINTER;
  char cmd = static_cast<const char *>(lpParams)[0];
  DWORD n = 0;
  if (dwSize >= 8) std::memcpy(&n, static_cast<const char *>(lpParams) + 4, sizeof n);
  LINEEVENT ev = g_line_event[line];
  HTAPILINE ht = g_htline[line];
  switch (cmd) {
    case 'T':
      spawn([=] {
        // Two threads take turns under a turnstile; the order of the values
        // is fixed, the thread that raises each one alternates.
        std::mutex m;
        std::condition_variable cv;
        DWORD next = 1;
        auto turn = [&](DWORD parity) {
          for (;;) {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return next > n || next % 2 == parity; });
            if (next > n) return;
            ev(ht, nullptr, LINE_DEVSPECIFIC, next, 0, 0);
            ++next;
            cv.notify_all();
          }
        };
        std::thread odd(turn, 1), even(turn, 0);
        odd.join();
        even.join();
        g_completion(dwRequestID, 0);
      });
      break;
    case 'C':
      spawn([=] {
        std::vector<std::thread> ts;
        for (DWORD t = 0; t < 8; ++t)
          ts.emplace_back([=] {
            for (DWORD i = 0; i < n; ++i) ev(ht, nullptr, LINE_DEVSPECIFIC, t, i, 0);
          });
        for (auto &t : ts) t.join();
        g_completion(dwRequestID, 0);
      });
      break;
    case 'N':
      spawn([=] {
        HTAPICALL htCall = nullptr;
        ev(ht, nullptr, LINE_NEWCALL, 0x7777, reinterpret_cast<DWORD_PTR>(&htCall), 0);
        fake_newcall_htcall = htCall;
        ev(ht, htCall, LINE_CALLSTATE, LINECALLSTATE_OFFERING, 0, LINEMEDIAMODE_INTERACTIVEVOICE);
        g_completion(dwRequestID, 0);
      });
      break;
    case 'D':
      spawn([=] {
        static char payload[] = "hello";
        TUISPICREATEDIALOGINSTANCEPARAMS p{};
        p.dwRequestID = dwRequestID;
        p.hdDlgInst = reinterpret_cast<HDRVDIALOGINSTANCE>(static_cast<std::uintptr_t>(0xD1A));
        p.lpszUIDLLName = kUiName;
        p.lpParams = payload;
        p.dwSize = 5;
        ev(ht, nullptr, LINE_CREATEDIALOGINSTANCE, reinterpret_cast<DWORD_PTR>(&p), 0, 0);
        char more[] = "data!";
        ev(reinterpret_cast<HTAPILINE>(p.htDlgInst), nullptr, LINE_SENDDIALOGINSTANCEDATA,
           reinterpret_cast<DWORD_PTR>(more), 5, 0);
        g_completion(dwRequestID, 0);
      });
      break;
    case 'P':
      break;
    default:
      return LINEERR_OPERATIONUNAVAIL;
  }
  return static_cast<LONG>(dwRequestID);
}
