// Test fixture of the request thread: a temporary root with the provider's
// settings, the PBX stand-in reached through the real driver loaded by name,
// the provider core started, and the request thread run as the provider
// entry points run it. The timer and receive threads are small stand-ins
// defined here (a test program's own definitions take the place of the
// library's), so that only the request thread's behaviour is under test.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include "pbx/standin.h"
#include "plat/platform.h"
#include "vtsp_core.h"
#include "vtsp_driver.h"
#include "vtsp_errlog.h"
#include "vtsp_event.h"
#include "vtsp_link.h"
#include "vtsp_lock.h"
#include "vtsp_req.h"
#include "vtsp_socket.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace sttest {

// Completions the provider reported to TAPI.
inline std::mutex g_mu;
inline std::vector<std::pair<DWORD, LONG>> g_completions;
inline void CALLBACK Completion(DRV_REQUESTID id, LONG result) {
  std::lock_guard<std::mutex> l(g_mu);
  g_completions.emplace_back((DWORD)id, result);
}
inline std::vector<std::pair<DWORD, LONG>> Completions() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_completions;
}
// Waits until n completions have been reported (or the bound passes).
inline std::vector<std::pair<DWORD, LONG>> WaitCompletions(size_t n, DWORD ms = 20000) {
  for (DWORD waited = 0; waited < ms; waited += 20) {
    auto c = Completions();
    if (c.size() >= n) return c;
    Sleep(20);
  }
  return Completions();
}

// Answers the receive stand-in took (two-letter code and request ID).
inline std::atomic<int> g_answers{0};

inline void SetDw(const std::string &sub, const char *name, DWORD value) {
  HKEY key = NULL;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL);
  RegSetValueExA(key, name, 0, REG_DWORD, (const BYTE *)&value, sizeof(value));
  RegCloseKey(key);
}
inline void SetSz(const std::string &sub, const char *name, const std::string &value) {
  HKEY key = NULL;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL);
  RegSetValueExA(key, name, 0, REG_SZ, (const BYTE *)value.c_str(), (DWORD)value.size() + 1);
  RegCloseKey(key);
}
inline bool GetDw(const std::string &sub, const char *name, DWORD *value) {
  HKEY key = NULL;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  DWORD len = sizeof(*value), type = 0;
  LONG st = RegQueryValueExA(key, name, NULL, &type, (BYTE *)value, &len);
  RegCloseKey(key);
  return st == ERROR_SUCCESS && type == REG_DWORD;
}
inline std::string GetSz(const std::string &sub, const char *name) {
  HKEY key = NULL;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return "<none>";
  char buf[512] = {};
  DWORD len = sizeof(buf) - 1, type = 0;
  LONG st = RegQueryValueExA(key, name, NULL, &type, (BYTE *)buf, &len);
  RegCloseKey(key);
  return st == ERROR_SUCCESS ? std::string(buf) : "<none>";
}

inline std::string BinDir() {
  if (const char *d = getenv("TLV_BIN_DIR")) return d;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The payload of an answer as the PBX sends it.
using Bytes = std::vector<std::uint8_t>;
inline void Le16(Bytes &b, unsigned v) {
  b.push_back((std::uint8_t)(v & 0xFF));
  b.push_back((std::uint8_t)(v >> 8));
}

enum class Outcome { Ok, Ng, None };

class StartupTest : public ::testing::Test {
protected:
  std::string root;
  std::string instdir;
  pbx::StandIn pbx{pbx::small_config()};
  HANDLE ok_event = nullptr;
  HANDLE ng_event = nullptr;
  HANDLE reqthread = nullptr;
  SOCKET sender = INVALID_SOCKET;
  SOCKADDR_IN to = {};
  VTSP_INITARG arg = {};
  bool core_up = false;
  bool make_ok_event = true;  // false: "TSPSTROK" cannot be signalled
  DWORD restart_setting = 0;  // "restart" of the key Common

  void SetUp() override {
    char tmpl[] = "/tmp/tlv-request-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    plat_SetRoot(root);
    ASSERT_EQ(chdir(root.c_str()), 0);
    instdir = plat_NativePath("C:\\TLV");
    std::filesystem::create_directories(instdir);
    std::filesystem::create_directories(plat_SystemDir());
    std::filesystem::create_symlink(BinDir() + "/TLV_COMT.so", plat_SystemDir() + "/TLV_COMT.so");
    WSADATA wsa;
    WSAStartup(MAKEWORD(1, 1), &wsa);
    {
      std::lock_guard<std::mutex> l(g_mu);
      g_completions.clear();
    }
    g_answers = 0;
    G_tsp_reqpause = 10;
    G_tsp_reqendpause = 10;
    G_tsp_TSPState = 0;
    G_tsp_1stMyExtIndex = 0;
  }

  void TearDown() override {
    Stop();
    pbx.stop();
    WSACleanup();
    std::error_code ec;
    if (getenv("KEEP_ROOT") == nullptr) std::filesystem::remove_all(root, ec);
  }

  // Settings of the key Common; opmode 1 is first-party with the number.
  void Seed(DWORD opmode, DWORD brigemode = 1, const std::string &myext = "") {
    SetDw(VTSP_REG_COMMON, "OPMode", opmode);
    SetSz(VTSP_REG_COMMON, "pbxipaddress", "127.0.0.1");
    SetSz(VTSP_REG_COMMON, "pbxport", std::to_string(pbx.port()));
    SetSz(VTSP_REG_COMMON, "myipaddress", "127.0.0.1");
    SetSz(VTSP_REG_COMMON, "instpath", "C:\\TLV");
    SetSz(VTSP_REG_COMMON, "socktimer", "1");
    SetDw(VTSP_REG_COMMON, "restart", restart_setting);
    SetDw(VTSP_REG_COMMON, "BrigeMode", brigemode);
    if (opmode == 1) SetSz(VTSP_REG_1STPARTY, "MyExtNumber", myext);
  }

  // Starts the stand-in, the core and the request thread; the outcome of the
  // start-up ("TSPSTROK", "TSPSTRNG", or neither within the bound).
  Outcome Start(DWORD opmode = 0, DWORD brigemode = 1, const std::string &myext = "", DWORD lines = 0) {
    if (!pbx.running()) {
      EXPECT_GT(pbx.start(0), 0);
    }
    Seed(opmode, brigemode, myext);
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    if (make_ok_event) {
      EXPECT_EQ(com_CreateEvent(VTSP_EVT_TSPSTROK, &ok_event, &c, &d), 0);
    }
    EXPECT_EQ(com_CreateEvent(VTSP_EVT_TSPSTRNG, &ng_event, &c, &d), 0);
    EXPECT_EQ(com_k7qxOpenDriver(VTSP_DRIVER_USE_TSP, &c, &d), 0);
    pbx::Counts n = pbx.config().counts();
    arg.dwPermanentProviderID = 7;
    arg.dwLineDeviceIDBase = 5;
    arg.dwPhoneDeviceIDBase = 3;
    arg.dwNumLines = lines != 0 ? lines : opmode == 1 ? 1 : n.extensions + n.trunks + n.virtual_extensions;
    arg.dwNumPhones = opmode == 1 ? 1 : n.extensions;
    arg.lpfnCompletionProc = Completion;
    if (com_TSPInitialize(&arg) != 0) {
      ADD_FAILURE() << "core start-up failed";
      return Outcome::None;
    }
    core_up = true;
    VTSP_BASTBL *b = G_tsp_bastblp;
    EXPECT_EQ(com_SetDohoSendSock("127.0.0.1", b->req_dohoport, &sender, &to, &c, &d), 0);
    req_dtspOwnSender(sender, TRUE);
    reqthread = CreateThread(nullptr, 0, Vtsp_Req, &arg, 0, nullptr);
    b->reqthread_hnd = reqthread;
    if (ok_event == nullptr) {
      HANDLE w[2] = {ng_event, reqthread};
      return WaitForMultipleObjects(2, w, FALSE, 120000) == WAIT_OBJECT_0 ? Outcome::Ng : Outcome::None;
    }
    HANDLE w[3] = {ok_event, ng_event, reqthread};
    DWORD r = WaitForMultipleObjects(3, w, FALSE, 120000);
    if (r == WAIT_OBJECT_0) return Outcome::Ok;
    if (r == WAIT_OBJECT_0 + 1) return Outcome::Ng;
    return Outcome::None;
  }

  // Sends a record to the request socket from the provider's own sender.
  void SendRecord(const VTSP_REQREC &rec, SOCKET from = INVALID_SOCKET, int len = sizeof(VTSP_REQREC)) {
    SOCKET s = from != INVALID_SOCKET ? from : sender;
    ASSERT_EQ(sendto(s, (const char *)&rec, len, 0, (const sockaddr *)&to, sizeof(to)), len);
  }

  // A binary request record with a request ID, as the entry points make it.
  static VTSP_REQREC Request(char kind, BYTE func, WORD port, DWORD id, LONG cls = 0) {
    VTSP_REQREC rec = {};
    rec.reqkind = VTSP_REQKIND_REQUEST;
    rec.reqclass = cls;
    BYTE *f = rec.frame;
    f[0] = 0x02;
    com_PutLE16(f + VTSP_PBX_LEN, 8);
    f[VTSP_PBX_KIND] = (BYTE)kind;
    f[VTSP_PBX_FUNC] = func;
    com_PutLE16(f + VTSP_PBX_PORT, port);
    com_PutLE32(f + VTSP_PBX_REQID, id);
    f[VTSP_PBX_PARAM] = 0x03;
    rec.framelen = 12;
    return rec;
  }

  void Stop() {
    VTSP_BASTBL *b = G_tsp_bastblp;
    if (b != nullptr && reqthread != nullptr && b->reqthread_state == VTSP_THREAD_RUN) {
      VTSP_ERRCODE c = 0;
      DWORD d = 0;
      com_ShiteiSemUnLock(VTSP_LOCK_PBXSDRV, "", &c, &d);
      VTSP_REQREC rec = {};
      rec.reqkind = VTSP_REQKIND_END;
      sendto(sender, (const char *)&rec, sizeof(rec), 0, (const sockaddr *)&to, sizeof(to));
      HANDLE w[2] = {G_tsp_stpendoke, G_tsp_stpendnge};
      WaitForMultipleObjects(2, w, FALSE, 30000);
    }
    if (reqthread != nullptr) {
      WaitForSingleObject(reqthread, 30000);
      CloseHandle(reqthread);
      reqthread = nullptr;
    }
    if (sender != INVALID_SOCKET) {
      req_dtspOwnSender(sender, FALSE);
      VTSP_ERRCODE c = 0;
      DWORD d = 0;
      com_EndSock(sender, &c, &d);
      sender = INVALID_SOCKET;
    }
    if (core_up) {
      if (G_tsp_bastblp != nullptr) com_k7qxEndProc1();
      core_up = false;
    }
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    if (G_tsp_hisDSP != nullptr) {
      com_k7qxDriverStop(VTSP_DRIVER_USE_TSP, &c, &d);
      com_k7qxCloseDriver(VTSP_DRIVER_USE_TSP, &c, &d);
    }
    if (ok_event != nullptr) CloseHandle(ok_event);
    if (ng_event != nullptr) CloseHandle(ng_event);
    ok_event = ng_event = nullptr;
  }

  std::string TspLog() { return ReadFile(instdir + "/Log/Tsp.Log"); }
  // Whether the error log comes to hold text within the bound.
  bool LogHas(const std::string &text, DWORD ms = 10000) {
    for (DWORD waited = 0; waited <= ms; waited += 20) {
      if (TspLog().find(text) != std::string::npos) return true;
      Sleep(20);
    }
    return false;
  }
};

}  // namespace sttest

// The timer thread: raises "TIMEOUT" when "TIMEND" does not follow "TIMSTR"
// within socktimer seconds.
DWORD WINAPI Vtsp_Tim(LPVOID) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  b->timthread_state = VTSP_THREAD_RUN;
  for (;;) {
    HANDLE w[2] = {G_tsp_timstarte, G_tsp_tspende};
    DWORD r = WaitForMultipleObjects(2, w, FALSE, INFINITE);
    if (r != WAIT_OBJECT_0) break;
    ResetEvent(G_tsp_timstarte);
    if (WaitForSingleObject(G_tsp_timstope, b->socktimer * 1000) == WAIT_TIMEOUT) SetEvent(G_tsp_timeoute);
  }
  b->timthread_state = VTSP_THREAD_END;
  return 0;
}

// The receive thread: waits for "RCVSTR", then takes the answers to the
// forwarded requests (and time-outs), completes them and releases "PBXSDRV".
DWORD WINAPI Vtsp_Rcv(LPVOID) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  b->evtthread_state = VTSP_THREAD_RUN;
  HANDLE w[3] = {G_tsp_tspende, G_tsp_rcvstarte, G_tsp_rcvstopreqe};
  DWORD r = WaitForMultipleObjects(3, w, FALSE, INFINITE);
  if (r == WAIT_OBJECT_0 + 1) {
    for (;;) {
      BYTE m[VTSP_RCVMSG_SIZE] = {};
      DWORD len = sizeof(m);
      VTSP_ERRCODE c = 0;
      DWORD d = 0;
      if (com_dtspRecv(&len, m, &c, &d) != 0) continue;
      if (m[7] == 'e' && m[8] == 'E' && m[9] == 'D') break;
      bool timeout = m[7] == 'e' && m[8] == 'T' && m[9] == 'O';
      bool answer = (m[3] == 'r' || m[3] == 'c') && com_GetLE32(m + VTSP_RCV_REQID) == b->tspRequestID;
      if (!timeout && !answer) continue;
      SetEvent(G_tsp_timstope);
      DWORD id = b->tspRequestID;
      b->tspRequestID = VTSP_REQID_NONE;
      sttest::g_answers++;
      if (b->lpfnCompletionProc != nullptr && id != VTSP_REQID_NONE)
        b->lpfnCompletionProc(id, answer && m[VTSP_RCV_RESULT] == '0' ? 0 : LINEERR_OPERATIONFAILED);
      com_ShiteiSemUnLock(VTSP_LOCK_PBXSDRV, "", &c, &d);
    }
  }
  b->evtthread_state = VTSP_THREAD_END;
  return 0;
}

#ifdef STARTUP_STUB_TABLE_STEPS
// The later build steps come with their own files; these tests look at the
// request thread's own steps only.
int req_k7qxMakeKeyTbl() { return 0; }
int req_dtspMakeBridgeDataAll() { return 0; }
int req_dtspMakeBridgeData() { return 0; }
int req_k7qxMakeButtonTbl() { return 0; }
int req_dtspInitParkTbl(DWORD) { return 0; }
int req_dtspNotifyParkStateExt(VTSP_EXTTBL *) { return 0; }
int req_dtspSetParkStatusAll() { return 0; }
int req_dtspSetParkStatus() { return 0; }
int req_k7qxtspSetTerminalInfoAll() { return 0; }
int req_k7qxTrgAll() { return 0; }
int req_dtspPhoneAdvancedMode() { return -1; }
int req_dtspSetLineDSSKey() { return 0; }
int req_dtspSetPortStatusAll() { return 0; }
int req_dtspSetPortStatus() { return 0; }
int req_dtspStcEvtToMem() { return 0; }
#endif
