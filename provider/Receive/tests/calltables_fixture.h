// Fixture of the call tables and bridged keys: the base table with four
// extensions (E001-E004), two trunks (T001, T002) and one virtual extension
// (E005), their call pages, key tables and bridge rows, the locks, and a
// recorder of every line event (LINE_NEWCALL answered with a fresh handle
// unless a test refuses it) and of every request completion.
#pragma once

#include "../../Common/tests/common1_fixture.h"

#include "call_events.h"
#include "vtsp_calltables.h"
#include "vtsp_event.h"
#include "vtsp_lock.h"
#include "vtsp_rcv.h"
#include "vtsp_tables.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cttest {

struct LineMsg {
  HTAPILINE line;
  HTAPICALL call;
  DWORD msg;
  DWORD_PTR p1, p2, p3;
};

struct Recorder {
  std::mutex mu;
  std::vector<LineMsg> msgs;
  std::atomic<bool> refuse_newcall{false};
  std::atomic<uintptr_t> next_ht{0x7000};
  std::function<void(const LineMsg &)> hook;
  std::vector<std::pair<DWORD, LONG>> done;  // request ID, result

  std::vector<LineMsg> Of(HTAPILINE line, DWORD msg) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<LineMsg> r;
    for (auto &m : msgs)
      if (m.line == line && m.msg == msg) r.push_back(m);
    return r;
  }
  size_t Count(HTAPILINE line) {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (auto &m : msgs) n += m.line == line;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu);
    msgs.clear();
  }
  // LINE_CALLSTATE of a line as (call, state), the states keep accepts
  // only, a state told twice in a row once (the resends repeat them).
  std::vector<std::pair<uintptr_t, DWORD>> CallStates(HTAPILINE line, const std::function<bool(DWORD)> &keep) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::pair<uintptr_t, DWORD>> r;
    for (auto &m : msgs) {
      if (m.line != line || m.msg != LINE_CALLSTATE || !keep((DWORD)m.p1)) continue;
      std::pair<uintptr_t, DWORD> t{(uintptr_t)m.call, (DWORD)m.p1};
      if (r.empty() || r.back() != t) r.push_back(t);
    }
    return r;
  }
  std::vector<std::pair<DWORD, LONG>> Completions() {
    std::lock_guard<std::mutex> g(mu);
    return done;
  }
  size_t DoneCount(DWORD id) {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (auto &d : done) n += d.first == id;
    return n;
  }
};

inline Recorder *G_ctrec = nullptr;

inline void CALLBACK LineEvent(HTAPILINE l, HTAPICALL c, DWORD msg, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR p3) {
  LineMsg m{l, c, msg, p1, p2, p3};
  if (msg == LINE_NEWCALL && !G_ctrec->refuse_newcall) *(HTAPICALL *)p2 = (HTAPICALL)G_ctrec->next_ht.fetch_add(1);
  if (G_ctrec->hook) G_ctrec->hook(m);
  std::lock_guard<std::mutex> g(G_ctrec->mu);
  G_ctrec->msgs.push_back(m);
}

inline void CALLBACK CompletionEvent(DRV_REQUESTID id, LONG r) {
  std::lock_guard<std::mutex> g(G_ctrec->mu);
  G_ctrec->done.emplace_back((DWORD)id, r);
}

inline HTAPILINE ExtLine(int i) { return (HTAPILINE)(uintptr_t)(0x100 + i); }

class CtTest : public c1test::CommonTest {
protected:
  Recorder rec;
  static constexpr int kExt = 4, kTrk = 2, kVext = 1;
  std::vector<VTSP_EXTTBL> ext;
  std::vector<VTSP_TRKTBL> trk;
  std::vector<VTSP_VEXTTBL> vext;
  std::vector<std::vector<VTSP_KEYTBL>> keys;
  std::vector<std::vector<VTSP_BRGTBL>> brgs;
  std::vector<std::unique_ptr<VTSP_CALLTBL>> pages;

  void Chain(VTSP_CALLCHAIN &c, const char *name) {
    pages.push_back(std::make_unique<VTSP_CALLTBL>());
    com_dtspInitCallPage(pages.back().get(), name);
    c.calltblp = pages.back().get();
    c.calltbl_num = VTSP_CALLTBL_ENTRIES;
  }

  // Bridge rows of a port: each (extension index, key number).
  VTSP_BRGTBL *Rows(std::initializer_list<std::pair<int, int>> rows, DWORD *n) {
    brgs.emplace_back();
    for (auto [x, k] : rows) {
      VTSP_BRGTBL r{};
      snprintf(r.ext_port, sizeof(r.ext_port), "E%03u", (unsigned)(x + 1) % 1000u);
      r.ext_index = (DWORD)x;
      r.key_number = (DWORD)k;
      brgs.back().push_back(r);
    }
    *n = (DWORD)brgs.back().size();
    return brgs.back().data();
  }

  void SetUp() override {
    CommonTest::SetUp();
    G_ctrec = &rec;
    SeedRequired();
    ASSERT_EQ(com_dtspMakeLogDir(), 0);
    MakeBase();
    VTSP_BASTBL *b = G_tsp_bastblp;
    b->ext_portnum = kExt;
    b->trk_portnum = kTrk;
    b->vext_portnum = kVext;
    b->brigeMode = 1;
    b->tsp_mode = VTSP_MODE_3RDPARTY;
    b->system_state = VTSP_SYS_RUNNING;
    b->newcallwaittime = 10;
    b->lpfnCompletionProc = CompletionEvent;
    ext.resize(kExt);
    trk.resize(kTrk);
    vext.resize(kVext);
    keys.resize(kExt);
    brgs.reserve(16);
    for (int i = 0; i < kExt; i++) {
      VTSP_EXTTBL &x = ext[i];
      memset(&x, 0, sizeof(x));
      snprintf(x.port, sizeof(x.port), "E%03u", (unsigned)(i + 1) % 1000u);
      snprintf(x.ext_number, sizeof(x.ext_number), "10%u", (unsigned)(i + 1) % 10u);
      x.mount_flag = 1;
      x.term_kind = 2;
      x.line_state = 3;
      x.htLine = ExtLine(i);
      x.lpfnEventProc = LineEvent;
      x.dwLineStates = LINEDEVSTATE_NUMCALLS;
      x.dwAddressStates = LINEADDRESSSTATE_INUSEONE | LINEADDRESSSTATE_INUSEZERO;
      keys[i].assign(VTSP_KEYTBL_NUM, VTSP_KEYTBL{});
      for (DWORD k = 0; k < VTSP_KEYTBL_NUM; k++) keys[i][k].key_number = k < 162 ? k + 1 : k == 162 ? 250 : 251;
      x.keytblp = keys[i].data();
      x.keytbl_num = VTSP_KEYTBL_NUM;
      char name[24];
      snprintf(name, sizeof(name), "calltbl_E%03d_1", i + 1);
      Chain(x.call, name);
    }
    for (int i = 0; i < kTrk; i++) {
      memset(&trk[i], 0, sizeof(trk[i]));
      snprintf(trk[i].port, sizeof(trk[i].port), "T%03u", (unsigned)(i + 1) % 1000u);
      trk[i].mount_flag = 1;
      trk[i].trk_kind = 4;
      trk[i].line_state = 1;
      char name[24];
      snprintf(name, sizeof(name), "calltbl_T%03d_1", i + 1);
      Chain(trk[i].call, name);
    }
    memset(&vext[0], 0, sizeof(vext[0]));
    snprintf(vext[0].port, sizeof(vext[0].port), "E005");
    snprintf(vext[0].vext_number, sizeof(vext[0].vext_number), "199");
    vext[0].mount_flag = 1;
    Chain(vext[0].call, "calltbl_E005_1");
    // T001 on key 1 of every extension; E005 on key 2 of E002 and E003.
    trk[0].brgtblp = Rows({{0, 1}, {1, 1}, {2, 1}, {3, 1}}, &trk[0].brgentrysu);
    vext[0].brgtblp = Rows({{1, 2}, {2, 2}}, &vext[0].brgentrysu);
    G_tsp_exttblp = ext.data();
    G_tsp_trktblp = trk.data();
    G_tsp_vexttblp = vext.data();
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_dtspMakeSemaphores_1(&c, &d), 0);
    ASSERT_EQ(com_dtspMakeSemaphores_2(&c, &d), 0);
    ASSERT_EQ(com_dtspMakeEvents(&c, &d), 0);
    memset(&G_tsp_evt1stbuff, 0, sizeof(G_tsp_evt1stbuff));
    memset(&G_tsp_evt2ndbuff, 0, sizeof(G_tsp_evt2ndbuff));
    G_zen_keyno[0] = '\0';
    G_tsp_relcallidcnt = 0;
  }

  // TAPI's thread runs `what` under the line's lock of `port` once the
  // receive thread's first LINE_NEWCALL there is refused: it can take the
  // lock only while the receive thread sleeps between tries. How many tries
  // come before it is the scheduler's choice (a loaded machine may let the
  // receive thread try again first); tries_before_ holds that count, read
  // under the lock, so that a test asks that no try came after `what`.
  std::thread DuringRetry(const char *port, std::function<void()> what) {
    first_newcall_ = false;
    newcall_tries_ = 0;
    tries_before_ = 0;
    rec.refuse_newcall = true;
    rec.hook = [this](const LineMsg &m) {
      if (m.msg != LINE_NEWCALL) return;
      newcall_tries_++;
      first_newcall_ = true;
      first_newcall_.notify_all();
    };
    G_tsp_bastblp->newcallwaittime = 50;
    std::string p = port;
    return std::thread([this, p, what] {
      first_newcall_.wait(false);
      VTSP_ERRCODE c = 0;
      DWORD d = 0;
      com_ShiteiSemLock(VTSP_LOCK_LINE, p.c_str(), INFINITE, &c, &d);
      tries_before_ = newcall_tries_.load();
      what();
      com_ShiteiSemUnLock(VTSP_LOCK_LINE, p.c_str(), &c, &d);
    });
  }
  std::atomic<bool> first_newcall_{false};
  std::atomic<size_t> newcall_tries_{0};
  std::atomic<size_t> tries_before_{0};

  void TearDown() override {
    G_tsp_bastblp->lpfnCompletionProc = nullptr;
    G_tsp_exttblp = nullptr;
    G_tsp_trktblp = nullptr;
    G_tsp_vexttblp = nullptr;
    CommonTest::TearDown();
    G_ctrec = nullptr;
  }

  // An event record: code text, own port, key, second port, items.
  static VTSP_EVENTPART Event(const char *port, const char *key = "001", const char *second = "    ",
                              std::initializer_list<const char *> items = {}) {
    VTSP_EVENTPART e;
    memset(&e, 0, sizeof(e));
    e.kind = 'e';
    memcpy(e.myport, port, 4);
    memcpy(e.keyno, key, 3);
    memcpy(e.dsport, second, 4);
    int k = 0;
    for (const char *it : items) {
      e.item[k].len = (DWORD)strlen(it);
      memcpy(e.item[k].data, it, strlen(it));
      k++;
    }
    return e;
  }

  // A call entry on a line port: own port, key, far end and state.
  VTSP_CALLTBLENTRY *Call(const char *port, const char *key, const char *ds, DWORD state, VTSP_CALLTBL **page = nullptr,
                          DWORD *idx = nullptr, LONGLONG ht = 0) {
    char kind = 0;
    DWORD px = 0, pg = 0, ix = 0;
    VTSP_CALLHNDL h = 0;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    EXPECT_EQ(com_dtspMakeCallHndl(port, &kind, &px, &pg, &ix, &h, &c, &d), 0);
    VTSP_CALLTBLENTRY *e = com_dtspCallEntry(h);
    snprintf(e->myportno, sizeof(e->myportno), "%.4s", port);
    memcpy(e->key_no, key, 3);
    snprintf(e->dsportno, sizeof(e->dsportno), "%.4s", ds);
    e->dwCallStates = state;
    e->htCall = ht;
    if (page != nullptr) {
      EXPECT_EQ(rcv_calltbl_addrget(h, page, idx), 0);
    }
    return e;
  }

  // A call that holds related call ID id, with its row in the ID table.
  VTSP_CALLTBLENTRY *CallWithId(const char *port, const char *key, const char *ds, DWORD state, LONGLONG ht, DWORD id) {
    VTSP_CALLTBL *pg = nullptr;
    DWORD ix = 0;
    VTSP_CALLTBLENTRY *e = Call(port, key, ds, state, &pg, &ix, ht);
    e->dwRelatedCallID = id;
    EXPECT_EQ(rcv_InsertRelatedCallIDTBL(pg, ix, id), 0);
    return e;
  }

  // Runs the propagation as the event handlers do: under the event port's
  // "LINE" lock.
  int Propagate(const char *evport, LONG rows, VTSP_BRGTBL *brg, LONG code, const VTSP_EVENTPART &ev) {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    EXPECT_EQ(com_ShiteiSemLock(VTSP_LOCK_LINE, evport, INFINITE, &c, &d), 0);
    int rc = rcv_bridge_statechange(rows, brg, code, &ev);
    EXPECT_EQ(com_ShiteiSemUnLock(VTSP_LOCK_LINE, evport, &c, &d), 0);
    return rc;
  }

  // Runs a per-port event handler as the dispatcher does: under the event
  // port's "LINE" lock.
  int RunOnPort(VTSP_EVT_PORTFN fn, VTSP_EVENTPART *ev) {
    DWORD kind = 0, idx = 0;
    char port[5] = {};
    memcpy(port, ev->myport, 4);
    EXPECT_TRUE(rcv_evt_PortRow(port, &kind, &idx)) << port;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    EXPECT_EQ(com_ShiteiSemLock(VTSP_LOCK_LINE, port, INFINITE, &c, &d), 0);
    int rc = fn(kind, idx, rcv_evt_KeyNum(ev->keyno), ev);
    EXPECT_EQ(com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d), 0);
    return rc;
  }

  static bool LockFree(const char *port) { return c1test::LineLockFree(port); }

  // Opens a trunk's or the virtual extension's line for the event recorder.
  void OpenTrunk(int i) {
    trk[i].line_state = 3;
    trk[i].htLine = (HTAPILINE)(uintptr_t)(0x200 + i);
    trk[i].lpfnEventProc = LineEvent;
    trk[i].dwLineStates = LINEDEVSTATE_NUMCALLS;
    trk[i].dwAddressStates = LINEADDRESSSTATE_INUSEONE | LINEADDRESSSTATE_INUSEZERO;
  }
  void OpenVext() {
    vext[0].line_state = 3;
    vext[0].htLine = (HTAPILINE)0x400;
    vext[0].lpfnEventProc = LineEvent;
    vext[0].dwLineStates = LINEDEVSTATE_NUMCALLS;
  }
};

} // namespace cttest
