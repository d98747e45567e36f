// The propagation of a port's state to the bridged keys of other extensions:
// the bridge-mode filters, the key-state step, the lock order, and the calls
// mirrored onto the bridged extensions' lines.
#include "calltables_fixture.h"

#include <chrono>
#include <future>

using namespace cttest;

namespace {

class BridgeKeys : public CtTest {
protected:
  VTSP_BRGTBL *e1rows = nullptr;  // E001 on key 3 of E001 (own), E002, E003, E004
  DWORD e1n = 0;
  void SetUp() override {
    CtTest::SetUp();
    e1rows = Rows({{0, 3}, {1, 3}, {2, 3}, {3, 3}}, &e1n);
  }
  DWORD Key(int x, int k) { return keys[x][k - 1].key_state; }
  void SetKey(int x, int k, DWORD s) { keys[x][k - 1].key_state = s; }
  // Runs the propagation on another thread; false when it did not end within
  // the bound (it waits on a lock it should not take).
  bool PropagateBounded(const char *evport, LONG rows, VTSP_BRGTBL *brg, LONG code, const VTSP_EVENTPART &ev,
                        int *rc) {
    auto f = std::async(std::launch::async, [&] { return Propagate(evport, rows, brg, code, ev); });
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    *rc = f.get();
    return true;
  }
  VTSP_CALLTBLENTRY *Bridged(int x, const char *key) {
    VTSP_CALLTBL *p = ext[x].call.calltblp;
    DWORD idx = 0;
    return rcv_calltbl_search(&p, ext[x].port, key, &idx) == 0 ? &p->entry[idx] : nullptr;
  }
};

TEST_F(BridgeKeys, ModeFiltersReturnAtOnceWithoutTouchingAnyLock) {
  struct Case {
    DWORD tsp_mode, brige;
    const char *port;
    LONG code;
  } cases[] = {
      {0, 0, "E001", VTSP_DIALTONE},  {0, 0, "T001", VTSP_OFFERING}, {1, 2, "T001", VTSP_BUSY},
      {1, 2, "T001", VTSP_DIALING},   {1, 2, "E005", VTSP_RINGBACK}, {1, 2, "E005", VTSP_BUSY},
  };
  for (auto &c : cases) {
    G_tsp_bastblp->tsp_mode = c.tsp_mode;
    G_tsp_bastblp->brigeMode = c.brige;
    VTSP_EVENTPART ev = Event(c.port, "001", "    ", {"E001"});
    VTSP_BRGTBL *rows = c.port[0] == 'T' ? trk[0].brgtblp : c.port[4 - 1] == '5' ? vext[0].brgtblp : e1rows;
    LONG n = c.port[0] == 'T' ? (LONG)trk[0].brgentrysu : c.port[3] == '5' ? (LONG)vext[0].brgentrysu : (LONG)e1n;
    // Every bridged extension's lock is held elsewhere (each taken by a
    // thread of its own): a row that took one would never end.
    VTSP_ERRCODE ec = 0;
    DWORD d = 0;
    for (int i = 0; i < kExt; i++)
      if (strncmp(ext[i].port, c.port, 4) != 0) {
        std::thread([&] {
          VTSP_ERRCODE hc = 0;
          DWORD hd = 0;
          ASSERT_EQ(com_ShiteiSemLock(VTSP_LOCK_LINE, ext[i].port, 0, &hc, &hd), 0);
        }).join();
      }
    int rc = -2;
    bool ended = PropagateBounded(c.port, n, rows, c.code, ev, &rc);
    for (int i = 0; i < kExt; i++)
      if (strncmp(ext[i].port, c.port, 4) != 0) com_ShiteiSemUnLock(VTSP_LOCK_LINE, ext[i].port, &ec, &d);
    ASSERT_TRUE(ended) << c.port << " code " << c.code;
    EXPECT_EQ(rc, 0);
    for (int i = 0; i < kExt; i++) EXPECT_EQ(rec.Count(ExtLine(i)), 0u) << c.port << " code " << c.code;
  }
}

TEST_F(BridgeKeys, OfferingOnAnExtensionReachesEveryBridgedKeyUnderItsLockOnly) {
  // While a row reports to TAPI: the event port's lock is held (by the
  // caller), the row's extension lock is held, every other one is free.
  std::vector<std::string> bad;
  rec.hook = [&](const LineMsg &m) {
    int row = (int)((uintptr_t)m.line - 0x100);
    for (int i = 0; i < kExt; i++) {
      bool held = !LockFree(ext[i].port);
      bool want = i == 0 || i == row;
      if (held != want) bad.push_back(std::string(ext[i].port) + " during a notice to " + ext[row].port);
    }
  };
  VTSP_EVENTPART ev = Event("E001", "003", "    ", {"E002"});
  ASSERT_EQ(Propagate("E001", (LONG)e1n, e1rows, VTSP_OFFERING, ev), 0);
  rec.hook = nullptr;
  EXPECT_TRUE(bad.empty()) << bad.front();
  for (int i = 0; i < kExt; i++) {
    EXPECT_EQ(Key(i, 3), (DWORD)VTSP_OFFERING) << i;
    VTSP_CALLTBLENTRY *c = Bridged(i, "003");
    ASSERT_NE(c, nullptr) << i;
    EXPECT_EQ(c->dwCallStates, (DWORD)LINECALLSTATE_OFFERING);
    EXPECT_EQ(c->dwAddressID, 3u);
    EXPECT_STREQ(c->dsportno, "E002");
    EXPECT_NE(c->htCall, 0);
    EXPECT_EQ(rec.Of(ExtLine(i), LINE_NEWCALL).size(), 1u);
    auto cs = rec.Of(ExtLine(i), LINE_CALLSTATE);
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].p1, (DWORD_PTR)LINECALLSTATE_OFFERING);
    EXPECT_EQ(cs[0].p3, (DWORD_PTR)LINEMEDIAMODE_INTERACTIVEVOICE);
  }
  // The same port going idle idles every bridged call and key.
  VTSP_EVENTPART idle = Event("E001", "003");
  ASSERT_EQ(Propagate("E001", (LONG)e1n, e1rows, VTSP_IDLE, idle), 0);
  for (int i = 1; i < kExt; i++) {
    EXPECT_EQ(Key(i, 3), (DWORD)VTSP_IDLE);
    auto cs = rec.Of(ExtLine(i), LINE_CALLSTATE);
    ASSERT_EQ(cs.size(), 3u);
    EXPECT_EQ(cs[1].p1, (DWORD_PTR)LINECALLSTATE_DISCONNECTED);
    EXPECT_EQ(cs[2].p1, (DWORD_PTR)LINECALLSTATE_IDLE);
  }
}

TEST_F(BridgeKeys, BridgeModeZeroPassesOnlyConnectedAndDisconnected) {
  G_tsp_bastblp->brigeMode = 0;
  VTSP_EVENTPART ev = Event("E001", "003", "    ", {"E002"});
  ASSERT_EQ(Propagate("E001", (LONG)e1n, e1rows, VTSP_OFFERING, ev), 0);
  for (int i = 0; i < kExt; i++) EXPECT_EQ(Key(i, 3), 0u);
  // A bridged call on E002 whose far end is the event's partner goes idle
  // on CONNECTED.
  Call("E002", "003", "E002", LINECALLSTATE_OFFERING, nullptr, nullptr, 0x55);
  ASSERT_EQ(Propagate("E001", (LONG)e1n, e1rows, VTSP_CONNECTED, ev), 0);
  auto cs = rec.Of(ExtLine(1), LINE_CALLSTATE);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].p1, (DWORD_PTR)LINECALLSTATE_IDLE);
  EXPECT_EQ(Key(1, 3), (DWORD)VTSP_IDLE);
}

// Bridge mode 0 follows no offering: a copy of a trunk's ringing call on a
// bridged key comes only from the start-up's snapshot. When the trunk stops
// ringing it goes with it (TAPI told, or freed when TAPI holds none), or it
// would stay in use for good; a key with no copy is left as it is.
TEST_F(BridgeKeys, BridgeModeZeroEndsAStartUpCopyOfATrunkThatStopsRinging) {
  G_tsp_bastblp->brigeMode = 0;
  struct Case {
    LONGLONG ht;
    size_t notices;  // DISCONNECTED and IDLE, or none
  } cases[] = {{0x55, 2}, {0, 0}};
  for (const Case &c : cases) {
    rec.Clear();
    VTSP_CALLTBL *pg = nullptr;
    DWORD ix = 0;
    VTSP_CALLTBLENTRY *copy = Call("E001", "001", "T001", LINECALLSTATE_UNKNOWN, &pg, &ix, c.ht);
    SetKey(0, 1, VTSP_OFFERING);
    SetKey(2, 1, VTSP_OFFERING);
    VTSP_EVENTPART stop = Event("T001", "000", "    ", {"E002"});
    ASSERT_EQ(Propagate("T001", (LONG)trk[0].brgentrysu, trk[0].brgtblp, VTSP_IDLE, stop), 0);
    auto cs = rec.Of(ExtLine(0), LINE_CALLSTATE);
    ASSERT_EQ(cs.size(), c.notices) << c.ht;
    if (c.ht != 0) {
      EXPECT_EQ(cs[0].p1, (DWORD_PTR)LINECALLSTATE_DISCONNECTED);
      EXPECT_EQ(cs[1].p1, (DWORD_PTR)LINECALLSTATE_IDLE);
      EXPECT_EQ(copy->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
      com_callclear(pg, ix);  // TAPI's close
    } else {
      EXPECT_EQ(copy->hdCall, 0) << "a copy TAPI does not hold is freed";
    }
    EXPECT_EQ(Key(0, 1), (DWORD)VTSP_IDLE);
    EXPECT_EQ(Key(2, 1), (DWORD)VTSP_OFFERING) << "a key with no copy is left alone";
    EXPECT_EQ(rec.Count(ExtLine(2)), 0u);
  }
}

TEST_F(BridgeKeys, DialToneTakesOnlyIdleKeysAndUnknownCodesChangeNothing) {
  SetKey(1, 3, VTSP_ONHOLD);
  SetKey(2, 3, VTSP_IDLE);
  SetKey(3, 3, VTSP_NOTMOUNTED);
  VTSP_EVENTPART ev = Event("E001", "003", "    ", {"E004"});
  ASSERT_EQ(Propagate("E001", (LONG)e1n, e1rows, VTSP_DIALTONE, ev), 0);
  EXPECT_EQ(Key(1, 3), (DWORD)VTSP_ONHOLD);
  EXPECT_EQ(rec.Count(ExtLine(1)), 0u);
  EXPECT_EQ(Key(2, 3), (DWORD)VTSP_UNKNOWN);
  EXPECT_EQ(Key(3, 3), (DWORD)VTSP_NOTMOUNTED);
  ASSERT_NE(Bridged(2, "003"), nullptr);
  EXPECT_EQ(Bridged(2, "003")->dwCallStates, (DWORD)LINECALLSTATE_UNKNOWN);

  rec.Clear();
  for (LONG code : {9L, 99L, 0x20L, 0x1000000L, -1L}) {
    ASSERT_EQ(Propagate("E001", (LONG)e1n, e1rows, code, ev), 0) << code;
    for (int i = 0; i < kExt; i++) EXPECT_TRUE(LockFree(ext[i].port));
  }
  EXPECT_EQ(Key(1, 3), (DWORD)VTSP_ONHOLD);
  EXPECT_EQ(Key(2, 3), (DWORD)VTSP_UNKNOWN);
  for (int i = 0; i < kExt; i++) EXPECT_EQ(rec.Count(ExtLine(i)), 0u);
}

TEST_F(BridgeKeys, HoldOfATrunkByAnotherExtensionShowsTheHoldKind) {
  VTSP_EVENTPART exclusive = Event("T001", "001", "    ", {"E002", "1"});
  ASSERT_EQ(Propagate("T001", (LONG)trk[0].brgentrysu, trk[0].brgtblp, VTSP_ONHOLD, exclusive), 0);
  EXPECT_EQ(Key(0, 1), (DWORD)VTSP_UNKNOWN);
  EXPECT_EQ(Key(2, 1), (DWORD)VTSP_UNKNOWN);
  EXPECT_EQ(Key(1, 1), 0u);  // the holder itself: exclusive hold skips its row
  VTSP_EVENTPART common = Event("T001", "001", "    ", {"E002", "0"});
  ASSERT_EQ(Propagate("T001", (LONG)trk[0].brgentrysu, trk[0].brgtblp, VTSP_ONHOLD, common), 0);
  EXPECT_EQ(Key(0, 1), (DWORD)VTSP_ONHOLD);
  EXPECT_EQ(Key(3, 1), (DWORD)VTSP_ONHOLD);
}

TEST_F(BridgeKeys, ConnectedWithoutABridgedCallMakesOneOnlyOnAFreeAddress) {
  VTSP_CALLTBLENTRY *busy = Call("E003", "009", "E004", LINECALLSTATE_CONNECTED);
  busy->dwAddressID = 1;  // E003 uses address 1 (the key of T001)
  VTSP_EVENTPART ev = Event("T001", "001", "    ", {"E002"});
  ASSERT_EQ(Propagate("T001", (LONG)trk[0].brgentrysu, trk[0].brgtblp, VTSP_CONNECTED, ev), 0);
  EXPECT_EQ(Bridged(2, "001"), nullptr);
  for (int i : {0, 3}) {
    VTSP_CALLTBLENTRY *c = Bridged(i, "001");
    ASSERT_NE(c, nullptr) << i;
    EXPECT_EQ(c->dwCallStates, (DWORD)LINECALLSTATE_UNKNOWN);
    EXPECT_STREQ(c->dsportno, "T001");
    EXPECT_EQ(c->dwTrunk, 1u);
    auto cs = rec.Of(ExtLine(i), LINE_CALLSTATE);
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].p1, (DWORD_PTR)LINECALLSTATE_UNKNOWN);
  }
  EXPECT_EQ(Bridged(1, "001"), nullptr);  // E002 talks on the trunk itself
}

TEST_F(BridgeKeys, ARefusedAnnouncementIsLeftToTheReplayOnceAndNeverSpins) {
  rec.refuse_newcall = true;
  VTSP_EVENTPART ev = Event("E001", "003", "    ", {"E002"});
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(Propagate("E001", (LONG)e1n, e1rows, VTSP_OFFERING, ev), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  for (int i = 0; i < kExt; i++) {
    EXPECT_EQ(rec.Of(ExtLine(i), LINE_NEWCALL).size(), 1u) << i;
    EXPECT_EQ(rec.Of(ExtLine(i), LINE_CALLSTATE).size(), 0u) << i;
    VTSP_CALLTBLENTRY *c = Bridged(i, "003");
    ASSERT_NE(c, nullptr) << i;  // kept, not lost
    EXPECT_EQ(c->htCall, 0);
    EXPECT_EQ(ext[i].newcall_state, 1u);
  }
  EXPECT_EQ(WaitForSingleObject(G_tsp_newcalle, 0), WAIT_OBJECT_0);
  // While the replay is pending, a later state of the port neither offers
  // the call again nor reports it.
  rec.refuse_newcall = false;
  VTSP_EVENTPART hold = Event("E001", "003", "    ", {"E002", "1"});
  ASSERT_EQ(Propagate("E001", (LONG)e1n, e1rows, VTSP_ONHOLD, hold), 0);
  for (int i = 0; i < kExt; i++) EXPECT_EQ(rec.Of(ExtLine(i), LINE_NEWCALL).size(), 1u) << i;
}

TEST_F(BridgeKeys, DisconnectOfAnAlreadyDisconnectedCallReportsOnlyIdle) {
  VTSP_CALLTBLENTRY *c = Call("E003", "001", "T001", LINECALLSTATE_DISCONNECTED, nullptr, nullptr, 0x66);
  c->dwOldCallStates = LINECALLSTATE_CONNECTED;
  VTSP_EVENTPART ev = Event("T001", "001", "    ", {"E002"});
  ASSERT_EQ(Propagate("T001", (LONG)trk[0].brgentrysu, trk[0].brgtblp, VTSP_DISCONNECTED, ev), 0);
  auto cs = rec.Of(ExtLine(2), LINE_CALLSTATE);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].p1, (DWORD_PTR)LINECALLSTATE_IDLE);
}

TEST_F(BridgeKeys, RowsThatNameNoKeyOrExtensionAreLeftAlone) {
  DWORD n = 0;
  VTSP_BRGTBL *rows = Rows({{1, 0}, {1, 165}, {7, 3}, {2, 3}}, &n);
  VTSP_EVENTPART ev = Event("E001", "003", "    ", {"E002"});
  ASSERT_EQ(Propagate("E001", (LONG)n, rows, VTSP_OFFERING, ev), 0);
  EXPECT_EQ(Key(2, 3), (DWORD)VTSP_OFFERING);
  EXPECT_EQ(rec.Count(ExtLine(1)), 0u);
}

} // namespace
