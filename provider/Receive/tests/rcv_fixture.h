// Fixture of the receive side: a temporary root, the base table with small
// device tables (two extensions, one trunk, one virtual extension, one trunk
// group), the fixed and per-port locks, the named events, and a recorder of
// TAPI's completion, line and phone callbacks.
#pragma once

#include "../../Common/tests/common1_fixture.h"

#include "vtsp_rcv.h"
#include "vtsp_tables.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace rcvtest {

using Bytes = std::vector<BYTE>;

// The receive thread can append here through the callbacks while the test thread reads, so mu
// guards all three vectors. Count and Result lock it themselves; a test that reads linedev or
// phone directly while the thread runs has to hold mu.
struct Record {
  std::mutex mu;
  std::vector<std::pair<DWORD, LONG>> completions;
  std::vector<std::pair<HTAPILINE, DWORD>> linedev;  // line, LINE_LINEDEVSTATE param1
  std::vector<std::pair<HTAPIPHONE, DWORD>> phone;   // phone, PHONE_STATE param1

  // Repeated completions of one ID are all counted, which lets a test prove that a request was
  // completed exactly once.
  size_t Count(DWORD reqid) {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (auto &c : completions) n += c.first == reqid;
    return n;
  }
  // Gives the first completion recorded for the ID. 12345 means that none has arrived, so wait
  // until Count is nonzero before trusting the value.
  LONG Result(DWORD reqid) {
    std::lock_guard<std::mutex> g(mu);
    for (auto &c : completions)
      if (c.first == reqid) return c.second;
    return 12345;
  }
};

// The callbacks are plain functions without a fixture argument and reach the current test's
// recorder through this pointer. They dereference it unchecked, so it must be set whenever one can
// run.
inline Record *G_rec = nullptr;

inline void CALLBACK Completion(DRV_REQUESTID id, LONG result) {
  std::lock_guard<std::mutex> g(G_rec->mu);
  G_rec->completions.emplace_back((DWORD)id, result);
}
// Messages other than LINE_LINEDEVSTATE are dropped, so an empty linedev does not prove that the
// line got no events.
inline void CALLBACK LineEvent(HTAPILINE l, HTAPICALL, DWORD msg, DWORD_PTR p1, DWORD_PTR, DWORD_PTR) {
  std::lock_guard<std::mutex> g(G_rec->mu);
  if (msg == LINE_LINEDEVSTATE) G_rec->linedev.emplace_back(l, (DWORD)p1);
}
inline void CALLBACK PhoneEvent(HTAPIPHONE p, DWORD msg, DWORD_PTR p1, DWORD_PTR, DWORD_PTR) {
  std::lock_guard<std::mutex> g(G_rec->mu);
  if (msg == PHONE_STATE) G_rec->phone.emplace_back(p, (DWORD)p1);
}

// Waits until pred holds, up to a generous bound.
template <typename F> bool WaitFor(F pred, std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
  // The predicate is tested before the clock, so it runs at least once even with a zero bound, and
  // once more after the last sleep. It may run many times and should have no side effects.
  auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Owns the storage behind the driver's global table pointers. After SetUp the table vectors must
// not be resized, because a reallocation would leave those pointers dangling.
class RcvTest : public c1test::CommonTest {
protected:
  Record rec;
  std::vector<VTSP_EXTTBL> ext;
  std::vector<VTSP_TRKTBL> trk;
  std::vector<VTSP_VEXTTBL> vext;
  std::vector<VTSP_TRKGTBL> trkg;
  std::vector<VTSP_PHNTBL> phn;
  std::vector<std::unique_ptr<VTSP_CALLTBL>> pages;
  // Saved rows of the code tables that a test replaced.
  std::vector<std::pair<void **, void *>> saved;

  // Replaces the handler in the first row whose code matches; the scan stops at the row with an
  // empty code. The old pointer is saved first so that TearDown can put it back. An unknown code
  // fails the test but does not end it.
  template <typename Row, typename Fn> void Install(Row *table, const char *code, Fn fn) {
    for (Row *r = table; r->code[0] != '\0'; r++)
      if (strcmp(r->code, code) == 0) {
        saved.emplace_back(reinterpret_cast<void **>(&r->fn), reinterpret_cast<void *>(r->fn));
        r->fn = fn;
        return;
      }
    ADD_FAILURE() << "no row " << code;
  }

  // Each page is a separate heap object held by pages, so its address in the chain stays valid
  // when pages itself grows.
  void Chain(VTSP_CALLCHAIN &c, const char *name) {
    pages.push_back(std::make_unique<VTSP_CALLTBL>());
    com_dtspInitCallPage(pages.back().get(), name);
    c.calltblp = pages.back().get();
    c.calltbl_num = VTSP_CALLTBL_ENTRIES;
  }

  void SetUp() override {
    CommonTest::SetUp();
    G_rec = &rec;
    SeedRequired();
    ASSERT_EQ(com_dtspMakeLogDir(), 0);
    MakeBase();
    VTSP_BASTBL *b = G_tsp_bastblp;
    b->ext_portnum = 2;
    b->trk_portnum = 1;
    b->vext_portnum = 1;
    b->trkgrp_portnum = 1;
    b->capkey_portnum = 0;
    b->dwNumPhones = 2;
    b->socktimer = 1;
    b->system_state = VTSP_SYS_RUNNING;
    b->tspRequestID = VTSP_REQID_NONE;
    b->advmode_result = -1;
    b->lpfnCompletionProc = Completion;
    b->pbx_sock = INVALID_SOCKET;
    b->req_sock = INVALID_SOCKET;
    snprintf(b->myipaddress, sizeof(b->myipaddress), "127.0.0.1");

    // Sized before the data() pointers are published below.
    ext.resize(2);
    trk.resize(1);
    vext.resize(1);
    trkg.resize(1);
    phn.resize(2);
    for (int i = 0; i < 2; i++) {
      memset(&ext[i], 0, sizeof(ext[i]));
      snprintf(ext[i].port, sizeof(ext[i].port), "E%03d", i + 1);
      ext[i].mount_flag = 1;
      ext[i].line_state = 1;
      ext[i].term_kind = 2;
      // Made-up handles, distinct per line (0x100, 0x101) and per phone (0x200, 0x201), so a
      // recorded event shows which device it was for.
      ext[i].htLine = (HTAPILINE)(uintptr_t)(0x100 + i);
      ext[i].lpfnEventProc = LineEvent;
      Chain(ext[i].call, i == 0 ? "calltbl_E001_1" : "calltbl_E002_1");
      memset(&phn[i], 0, sizeof(phn[i]));
      phn[i].phoneState = 2;
      phn[i].htPhone = (HTAPIPHONE)(uintptr_t)(0x200 + i);
      phn[i].lpfnEventProc = PhoneEvent;
    }
    memset(&trk[0], 0, sizeof(trk[0]));
    snprintf(trk[0].port, sizeof(trk[0].port), "T001");
    trk[0].mount_flag = 1;
    trk[0].line_state = 1;
    trk[0].htLine = (HTAPILINE)0x300;
    trk[0].lpfnEventProc = LineEvent;
    Chain(trk[0].call, "calltbl_T001_1");
    memset(&vext[0], 0, sizeof(vext[0]));
    // The virtual extension has its own table but continues the extensions' numbering: E001 and
    // E002 are in ext, E003 is here.
    snprintf(vext[0].port, sizeof(vext[0].port), "E003");
    vext[0].mount_flag = 1;
    vext[0].line_state = 1;
    vext[0].htLine = (HTAPILINE)0x400;
    vext[0].lpfnEventProc = LineEvent;
    Chain(vext[0].call, "calltbl_E003_1");
    memset(&trkg[0], 0, sizeof(trkg[0]));
    snprintf(trkg[0].port, sizeof(trkg[0].port), "G001");
    G_tsp_exttblp = ext.data();
    G_tsp_trktblp = trk.data();
    G_tsp_vexttblp = vext.data();
    G_tsp_trkgtblp = trkg.data();
    G_tsp_phntblp = phn.data();
    G_tsp_capkeytblp = nullptr;

    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_dtspMakeSemaphores_1(&c, &d), 0);
    ASSERT_EQ(com_dtspMakeSemaphores_2(&c, &d), 0);
    ASSERT_EQ(com_dtspMakeEvents(&c, &d), 0);
    G_tsp_rcvexchend = 0;
    G_tsp_rcvlinklosswait = 50;
  }

  void TearDown() override {
    // Undone newest first. If a row was replaced twice, saved holds the original and then the
    // first replacement; going backwards writes the original last, so it is the one that stays for
    // the next test.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) *it->first = it->second;
    G_tsp_exttblp = nullptr;
    G_tsp_trktblp = nullptr;
    G_tsp_vexttblp = nullptr;
    G_tsp_trkgtblp = nullptr;
    G_tsp_phntblp = nullptr;
    CommonTest::TearDown();
    // Cleared only after the base teardown, so a callback made during it still finds the recorder.
    G_rec = nullptr;
  }

  // A call entry on a line with a pending request of kind pbrq and TAPI ID.
  VTSP_CALLHNDL MakeCall(const char *port, DWORD pbrq, DWORD tapiid) {
    char kind = 0;
    DWORD idx = 0, page = 0, index = 0;
    VTSP_CALLHNDL h = 0;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    EXPECT_EQ(com_dtspMakeCallHndl(port, &kind, &idx, &page, &index, &h, &c, &d), 0);
    // Two identifiers are in play: the returned handle is what a test sends as the request's
    // identifier, while tapiid is the one Completion records.
    VTSP_CALLTBLENTRY *e = com_dtspCallEntry(h);
    e->callreq_state = pbrq;
    e->dwRequestID = tapiid;
    e->dwCallStates = LINECALLSTATE_CONNECTED;
    return h;
  }

  // "PBXSDRV" is free: taken within the bound (and given back at once).
  static bool PbxsdrvFree(DWORD ms) {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    if (com_ShiteiSemLock(VTSP_LOCK_PBXSDRV, "", ms, &c, &d) != 0) return false;
    com_ShiteiSemUnLock(VTSP_LOCK_PBXSDRV, "", &c, &d);
    return true;
  }
  // Waits without limit and keeps the lock on return; whoever ends the exchange has to give it
  // back. The ASSERT leaves only this helper, so a caller carries on after a failure.
  static void TakePbxsdrv() {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_ShiteiSemLock(VTSP_LOCK_PBXSDRV, "", INFINITE, &c, &d), 0);
  }

  // Text-form messages in the receive buffer.
  static void PutAnswer(char kind, const char *code, const char *port, DWORD reqid, char result = '0',
                        const char *pbxcode = "000") {
    // Bytes 4-5 hold the code, 6-9 the port, 10-13 the request ID with its low byte first (0x4711
    // becomes 11 47 00 00), 14 the result and 15-17 the PBX code. The copies have fixed lengths,
    // so shorter strings would be read past their end.
    memset(G_tsp_ercvbuff, 0, sizeof(G_tsp_ercvbuff));
    BYTE *m = G_tsp_ercvbuff;
    m[0] = 0x02;
    m[3] = (BYTE)kind;
    memcpy(m + 4, code, 2);
    memcpy(m + 6, port, 4);
    com_PutLE32(m + 10, reqid);
    m[14] = (BYTE)result;
    memcpy(m + 15, pbxcode, 3);
    m[18] = 0;
    m[19] = 0x03;
    G_tsp_ercvlen = 20;
  }
  // The key takes bytes 10-12 and four blanks follow in 13-16; bytes 17-22 stay zero before the
  // end byte at 23. A test can also copy the finished message out of the buffer, G_tsp_ercvlen
  // bytes, to build a stock of several events.
  static void PutEvent(const char *code, const char *port, const char *key = "001") {
    memset(G_tsp_ercvbuff, 0, sizeof(G_tsp_ercvbuff));
    BYTE *m = G_tsp_ercvbuff;
    m[0] = 0x02;
    m[3] = 'e';
    memcpy(m + 4, code, 2);
    memcpy(m + 6, port, 4);
    memcpy(m + 10, key, 3);
    memcpy(m + 13, "    ", 4);
    m[23] = 0x03;
    G_tsp_ercvlen = 24;
  }
  // Exactly 13 bytes are copied, to 7-19, so the argument needs at least 12 characters plus its
  // terminating null.
  static void PutPseudo(const char *thirteen) {
    memset(G_tsp_ercvbuff, 0, sizeof(G_tsp_ercvbuff));
    BYTE *m = G_tsp_ercvbuff;
    m[0] = 0x02;
    m[5] = '-';
    m[6] = '-';
    memcpy(m + 7, thirteen, 13);
    m[26] = 0x03;
    G_tsp_ercvlen = 27;
  }
};

} // namespace rcvtest
