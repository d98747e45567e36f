// A provider of 4 extensions, 2 trunks and 2 virtual extensions in memory:
// base table, rows with one call page each, keys of extension 1, locks,
// named events and a request socket that the tests read, so that the line
// entry points run as they do in the provider (line handles 1-4, 5-6, 7-8;
// line device IDs from 100).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "plat/platform.h"
#include "vtsp_calltbl.h"
#include "vtsp_errlog.h"
#include "vtsp_event.h"
#include "vtsp_frames.h"
#include "vtsp_line.h"
#include "vtsp_lock.h"
#include "vtsp_memory.h"
#include "vtsp_provider.h"
#include "vtsp_tables.h"

namespace linetest {

// These counts size the tables and also fix the device IDs and line handles, so changing one
// shifts the numbers that the tests write out.
constexpr DWORD kE = 4, kT = 2, kV = 2, kG = 1;
constexpr DWORD kLineBase = 100;

inline HDRVLINE Line(ULONG_PTR pos) { return reinterpret_cast<HDRVLINE>(pos); }
inline HDRVCALL Call(ULONG_PTR h) { return reinterpret_cast<HDRVCALL>(h); }
// Packs kind, row, page and entry from bit 29, 20, 10 and 0. Entry 3 on page 1 of the first trunk
// gives (2 << 29) | (0 << 20) | (1 << 10) | 3 = 0x40000403. Nothing is masked, so a page or entry
// above 1023 would spill into the next field.
inline DWORD CallHandle(DWORD kind, DWORD port, DWORD page, DWORD entry) {
  return (kind << 29) | (port << 20) | (page << 10) | entry;
}

// What TAPI's callbacks received.
struct Completion {
  DWORD id;
  LONG result;
};
struct LineEvent {
  HTAPILINE htLine;
  HTAPICALL htCall;
  DWORD msg, p1, p2, p3;
};
// Guards both vectors below, since the callbacks may run on a thread other than the test's.
inline std::mutex g_mu;
inline std::vector<Completion> g_completions;
inline std::vector<LineEvent> g_events;

inline void CALLBACK OnCompletion(DRV_REQUESTID id, LONG result) {
  std::lock_guard<std::mutex> l(g_mu);
  g_completions.push_back({(DWORD)id, result});
}
// The parameters are cut to 32 bits, so a test cannot compare a pointer-sized value passed in
// them.
inline void CALLBACK OnEvent(HTAPILINE htLine, HTAPICALL htCall, DWORD msg, DWORD_PTR p1, DWORD_PTR p2,
                             DWORD_PTR p3) {
  std::lock_guard<std::mutex> l(g_mu);
  g_events.push_back({htLine, htCall, msg, (DWORD)p1, (DWORD)p2, (DWORD)p3});
}

// Owns the tables and lends them to the provider through its G_tsp_ globals. Those are shared by
// the whole process, so TearDown has to reset them before the next test builds its own.
class LineFixture : public ::testing::Test {
 protected:
  std::string root;
  // The vectors must not grow after Attach, because the provider's globals hold plain pointers to
  // their storage.
  std::vector<VTSP_EXTTBL> ext = std::vector<VTSP_EXTTBL>(kE);
  std::vector<VTSP_TRKTBL> trk = std::vector<VTSP_TRKTBL>(kT);
  std::vector<VTSP_VEXTTBL> vext = std::vector<VTSP_VEXTTBL>(kV);
  std::vector<VTSP_TRKGTBL> trkg = std::vector<VTSP_TRKGTBL>(kG);
  std::vector<VTSP_PHNTBL> phn = std::vector<VTSP_PHNTBL>(kE);
  std::vector<VTSP_KEYTBL> keys = std::vector<VTSP_KEYTBL>(VTSP_KEYTBL_NUM);
  std::vector<VTSP_CMPTBL> cmp = std::vector<VTSP_CMPTBL>(kE + 2);
  VTSP_PRKTBL *prk = nullptr;
  SOCKET reqsock = INVALID_SOCKET;

  void SetUp() override {
    char tmpl[] = "/tmp/tlv-line-XXXXXX";
    // mkdtemp fills in the X characters in place, so each test gets a directory of its own.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    plat_SetRoot(root);
    ASSERT_EQ(chdir(root.c_str()), 0);
    std::filesystem::create_directories(plat_NativePath("C:\\TLV"));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, VTSP_REG_COMMON, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const char inst[] = "C:\\TLV";
    // sizeof counts the terminating NUL, which a REG_SZ value is expected to include.
    RegSetValueExA(key, "instpath", 0, REG_SZ, (const BYTE *)inst, sizeof(inst));
    RegCloseKey(key);
    ASSERT_EQ(com_dtspMakeLogDir(), 0);
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &wsa), 0);

    // Creates the base table behind G_tsp_bastblp, so it has to come before any of the settings
    // below.
    ASSERT_EQ(com_dtspMakeBasicInfoTbl(), 0);
    VTSP_BASTBL *b = G_tsp_bastblp;
    b->system_state = VTSP_SYS_RUNNING;
    b->tsp_mode = VTSP_MODE_3RDPARTY;
    b->brigeMode = 1;
    b->ext_portnum = kE;
    b->trk_portnum = kT;
    b->vext_portnum = kV;
    b->trkgrp_portnum = kG;
    b->MessageWaitingMAX = 2;
    b->dwLineDeviceIDBase = kLineBase;
    // 4 + 2 + 2 gives 8 lines, on devices 100 to 107.
    b->dwNumLines = kE + kT + kV;
    b->dwNumPhones = kE;
    b->lpfnCompletionProc = OnCompletion;
    b->dtmf_mintime = 1;
    b->dtmf_maxtime = 60;
    b->ext_attribute = 4;
    snprintf(b->SwitchName, sizeof(b->SwitchName), "Orvela");
    snprintf(b->pbxipaddress, sizeof(b->pbxipaddress), "127.0.0.1");
    snprintf(b->myipaddress, sizeof(b->myipaddress), "127.0.0.1");

    prk = static_cast<VTSP_PRKTBL *>(calloc(VTSP_PARK_GROUPS * VTSP_PARK_SLOTS, sizeof(VTSP_PRKTBL)));
    // One kind per extension row, all different, so that tests can pick a row by its terminal
    // kind.
    const DWORD termkinds[kE] = {2, 1, 3, 6};
    for (DWORD i = 0; i < kE; i++) {
      VTSP_EXTTBL &x = ext[i];
      snprintf(x.port, sizeof(x.port), "E%03u", i + 1);
      snprintf(x.ext_number, sizeof(x.ext_number), "%u", 201 + i);
      x.dwDeviceID = kLineBase + i;
      x.dwLineID = 0x1000 + i;
      x.mount_flag = 1;
      x.line_state = VTSP_LINE_CLOSED;
      x.devstatusflags = LINEDEVSTATUSFLAGS_INSERVICE;
      x.term_kind = termkinds[i];
      x.ParkGNo = 3;
      // The port must be filled in first, because the call page takes its name from it, as in
      // E001Call01.
      FirstPage(x.call, x.port);
    }
    ext[0].keytblp = keys.data();
    ext[0].keytbl_num = VTSP_KEYTBL_NUM;
    for (DWORD i = 0; i < kT; i++) {
      VTSP_TRKTBL &t = trk[i];
      snprintf(t.port, sizeof(t.port), "T%03u", i + 1);
      snprintf(t.trk_number, sizeof(t.trk_number), "%u", 801 + i);
      // Trunks follow the extensions, so these are devices 104 and 105.
      t.dwDeviceID = kLineBase + kE + i;
      t.dwLineID = 0x2000 + i;
      t.mount_flag = 1;
      t.line_state = VTSP_LINE_CLOSED;
      t.devstatusflags = LINEDEVSTATUSFLAGS_INSERVICE;
      t.trk_kind = 4 + i;
      FirstPage(t.call, t.port);
    }
    for (DWORD i = 0; i < kV; i++) {
      VTSP_VEXTTBL &v = vext[i];
      // Virtual extensions continue the extension port numbers and become E005 and E006. Only the
      // table they sit in tells them from real extensions, which is why key 4 below pairs E005
      // with 'V'.
      snprintf(v.port, sizeof(v.port), "E%03u", kE + i + 1);
      snprintf(v.vext_number, sizeof(v.vext_number), "%u", 301 + i);
      v.dwDeviceID = kLineBase + kE + kT + i;
      v.dwLineID = 0x3000 + i;
      v.mount_flag = 1;
      v.line_state = VTSP_LINE_CLOSED;
      v.devstatusflags = LINEDEVSTATUSFLAGS_INSERVICE;
      FirstPage(v.call, v.port);
    }
    snprintf(trkg[0].port, sizeof(trkg[0].port), "G001");
    snprintf(trkg[0].trkg_number, sizeof(trkg[0].trkg_number), "9");
    // Keys of extension 1: another extension, a trunk, the trunk group, a
    // virtual extension, a key without a line.
    Key(1, "E002", 'E');
    Key(2, "T001", 'T');
    Key(3, "G001", 'G');
    Key(4, "E005", 'V');
    Key(5, "", 'X');
    Attach();

    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_dtspMakeSemaphores_1(&c, &d), 0);
    ASSERT_EQ(com_dtspMakeSemaphores_2(&c, &d), 0);
    ASSERT_EQ(com_dtspMakeEvents(&c, &d), 0);

    // The request thread's socket: the tests read what the provider queues.
    reqsock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(reqsock, INVALID_SOCKET);
    SOCKADDR_IN a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    // The port is still 0 here, so the system picks a free one. getsockname reads it back, and it
    // has to be in the base table before the sending socket is made.
    ASSERT_EQ(bind(reqsock, (SOCKADDR *)&a, sizeof(a)), 0);
    int len = sizeof(a);
    ASSERT_EQ(getsockname(reqsock, (SOCKADDR *)&a, &len), 0);
    b->req_dohoport = ntohs(a.sin_port);
    G_tsp_dohosendsock = INVALID_SOCKET;
    ASSERT_EQ(dll_MakeSendSock(), 0);

    std::lock_guard<std::mutex> l(g_mu);
    // The recorders outlive the fixture, so entries from the previous test are dropped here.
    g_completions.clear();
    g_events.clear();
  }

  void Attach() {
    G_tsp_exttblp = ext.data();
    G_tsp_trktblp = trk.data();
    G_tsp_vexttblp = vext.data();
    G_tsp_trkgtblp = trkg.data();
    G_tsp_phntblp = phn.data();
    G_tsp_cmptblp = cmp.data();
    G_tsp_prktblp = prk;
  }

  // Takes everything down roughly in reverse. The base table goes after the locks, because the
  // mode is still written through it just before they are deleted.
  void TearDown() override {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    // A test may have closed the sending socket already, so this can be the second call.
    dll_CloseSendSock();
    if (reqsock != INVALID_SOCKET) closesocket(reqsock);
    for (auto &e : ext) FreeChain(e.call);
    for (auto &t : trk) FreeChain(t.call);
    for (auto &v : vext) FreeChain(v.call);
    G_tsp_exttblp = nullptr;
    G_tsp_trktblp = nullptr;
    G_tsp_vexttblp = nullptr;
    G_tsp_trkgtblp = nullptr;
    G_tsp_phntblp = nullptr;
    G_tsp_cmptblp = nullptr;
    G_tsp_prktblp = nullptr;
    free(prk);
    com_dtspDeleteEvents(VTSP_PROGRESS_ALL, &c, &d);
    // The locks go in the mode they were made in, whatever a test switched to.
    G_tsp_bastblp->tsp_mode = VTSP_MODE_3RDPARTY;
    com_dtspDeleteSemaphores(VTSP_PROGRESS_ALL, 0, &c, &d);
    com_DelShereMem_AdrHnd(G_tsp_bastblp, G_tsp_bastblh, &c, &d);
    G_tsp_bastblp = nullptr;
    G_tsp_bastblh = nullptr;
    G_tsp_1stMyExtIndex = 0;
    G_tsp_logdir[0] = '\0';
    G_tsp_trcdir[0] = '\0';
    WSACleanup();
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(root, ec);
  }

  // Makes the one call page a line starts with, as named shared memory, and initialises it.
  // PutCall and the provider both reach it through the chain.
  static void FirstPage(VTSP_CALLCHAIN &chain, const char *port) {
    snprintf(chain.calltblmei, sizeof(chain.calltblmei), "%sCall01", port);
    LPVOID addr = nullptr;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_GetShereMem(chain.calltblmei, sizeof(VTSP_CALLTBL), &addr, &chain.calltbl_handle, &c, &d), 0);
    chain.calltblp = static_cast<VTSP_CALLTBL *>(addr);
    chain.calltbl_num = VTSP_CALLTBL_ENTRIES;
    com_dtspInitCallPage(chain.calltblp, chain.calltblmei);
  }

  // Clears each entry before the page is released, and skips a chain that never got a page, such
  // as after a SetUp that stopped early. It frees only the first page.
  static void FreeChain(VTSP_CALLCHAIN &chain) {
    if (chain.calltblp == nullptr) return;
    for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) com_callclear(chain.calltblp, i);
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    com_DelShereMem_AdrHnd(chain.calltblp, chain.calltbl_handle, &c, &d);
    chain.calltblp = nullptr;
  }

  // Key addresses count from 1 and the table from 0, so address 0 must not be passed.
  void Key(DWORD addr, const char *port, char mode) {
    VTSP_KEYTBL &k = keys[addr - 1];
    k.key_number = addr;
    snprintf(k.brg_port, sizeof(k.brg_port), "%s", port);
    k.port_discri = (DWORD)mode;
  }

  // A call entry on a line's first page; its handle names it.
  VTSP_CALLTBLENTRY &PutCall(char flag, DWORD row, DWORD entry, DWORD state) {
    VTSP_LINEREF r;
    // EXPECT is used because ASSERT returns without a value, which a function returning a
    // reference cannot do.
    EXPECT_EQ(dll_LineRef(flag, row, &r), 0);
    VTSP_CALLTBLENTRY &e = r.call->calltblp->entry[entry];
    DWORD kind = flag == 'E' ? 1 : flag == 'T' ? 2 : 3;
    e.hdCall = CallHandle(kind, row, 1, entry);
    // Depends on the entry alone: entry 3 gets 0x7703 on any line, so calls at the same position
    // on two lines share a TAPI handle.
    e.htCall = 0x7700 + entry;
    e.dwCallStates = state;
    e.callreq_state = PBRQNONE;
    e.dwTrunk = 0xFFFFFFFF;
    // Three characters are copied without a terminating NUL.
    memcpy(e.key_no, "000", 3);
    return e;
  }

  // Opens a line the way TAPI does; its position is its handle.
  void Open(DWORD deviceid) {
    HDRVLINE h = nullptr;
    // TAPI's own line handle is made from the device ID, so device 104 gets 0x5068 and events can
    // be traced to their line. The provider's handle is dropped, as tests rebuild it with Line().
    ASSERT_EQ(TSPI_lineOpen(deviceid, (HTAPILINE)(ULONG_PTR)(0x5000 + deviceid), &h, 0x20001, OnEvent), 0);
  }

  // The next record the provider queued (1036 bytes), or false when none
  // comes within the bound.
  bool NextRecord(VTSP_REQREC *rec, int ms = 2000) {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(reqsock, &r);
    // Splits the bound into seconds and microseconds: 2000 ms becomes {2, 0} and 100 ms becomes
    // {0, 100000}.
    timeval tv = {ms / 1000, (ms % 1000) * 1000};
    if (select(0, &r, nullptr, nullptr, &tv) <= 0) return false;
    // A datagram of any other size also gives false, and it is used up by the attempt.
    return recv(reqsock, (char *)rec, sizeof(*rec), 0) == (int)sizeof(*rec);
  }

  // Returns a copy made under the lock, so a test can walk it while further callbacks arrive.
  std::vector<Completion> Completions() {
    std::lock_guard<std::mutex> l(g_mu);
    return g_completions;
  }
  std::vector<LineEvent> Events() {
    std::lock_guard<std::mutex> l(g_mu);
    return g_events;
  }
};

// A UTF-16 field of a structure as ASCII text.
inline std::string Text(const void *s, DWORD offset, DWORD size) {
  std::string out;
  const BYTE *p = (const BYTE *)s + offset;
  // The size is in bytes, so half of it is the number of characters. A field of 8 bytes holding
  // "201" and a NUL yields "201".
  for (DWORD i = 0; i < size / 2; i++) {
    WCHAR w;
    // Copied bytewise because the offset need not be aligned for a WCHAR.
    memcpy(&w, p + 2 * i, 2);
    if (w == 0) break;
    // Keeps only the low byte, which is enough for ASCII and would garble other characters.
    out += (char)w;
  }
  return out;
}

} // namespace linetest
