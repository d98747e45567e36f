// The finders over a line's chain of call pages: hits move the page
// reference, misses put it back and leave 0x5001, handles are checked.
#include <thread>

#include "calltables_fixture.h"
#include "event_outgoing.h"
#include "transfer_calls.h"

using namespace cttest;

namespace {

class CallFinders : public CtTest {
protected:
  VTSP_CALLTBL *First() { return ext[0].call.calltblp; }
  // Fills E001's first page so that the next call lands on page 2, 3 ...
  void FillPages(int n) {
    for (int i = 0; i < n * VTSP_CALLTBL_ENTRIES; i++) Call("E001", "099", "", LINECALLSTATE_ONHOLD);
  }
};

TEST_F(CallFinders, HitOnAThirdPageMovesTheReferenceAndAMissPutsItBack) {
  FillPages(2);
  VTSP_CALLTBL *hp = nullptr;
  DWORD hi = 0;
  Call("E001", "005", "T001", LINECALLSTATE_CONNECTED, &hp, &hi);
  VTSP_CALLTBL *p = First();
  DWORD idx = 99;
  ASSERT_EQ(rcv_calltbl_search(&p, "E001", "005", &idx), 0);
  EXPECT_EQ(p, hp);
  EXPECT_EQ(idx, hi);
  EXPECT_NE(p, First());
  // From there the first two pages are not seen.
  DWORD i2 = 0;
  EXPECT_EQ(rcv_calltbl_search(&p, "E001", "099", &i2), -1);
  EXPECT_EQ(p, hp);  // a miss restores the page the walk started from

  p = First();
  G_tsp_rcverrcode = 0;
  EXPECT_EQ(rcv_calltbl_search(&p, "E001", "006", &idx), -1);
  EXPECT_EQ(p, First());
  EXPECT_EQ(G_tsp_rcverrcode, VTSP_ERR_CALLSEARCH);
  EXPECT_EQ(G_tsp_rcverrdetail, 0u);

  VTSP_CALLTBL *none = nullptr;
  idx = 7;
  EXPECT_EQ(rcv_calltbl_search(&none, "E001", "005", &idx), -1);
  EXPECT_EQ(idx, 0u);
}

// The finders run on TAPI's threads too (a line's calls cleared on a
// request walk the bridged keys): a miss there is no error of the message
// the receive thread is handling, and must not become one, nor race its
// record.
TEST_F(CallFinders, AMissOnAnotherThreadLeavesTheReceiveThreadsErrorAlone) {
  G_tsp_rcverrcode = 0;
  G_tsp_rcverrdetail = 0;
  std::thread other([&] {
    VTSP_CALLTBL *p = First();
    DWORD idx = 0;
    EXPECT_EQ(rcv_calltbl_search(&p, "E001", "006", &idx), -1);
    EXPECT_EQ(G_tsp_rcverrcode, VTSP_ERR_CALLSEARCH);
  });
  other.join();
  EXPECT_EQ(G_tsp_rcverrcode, 0u);
}

TEST_F(CallFinders, IdleAndHandlelessEntriesArePassedOver) {
  VTSP_CALLTBLENTRY *idle = Call("E001", "003", "E002", LINECALLSTATE_IDLE);
  (void)idle;
  VTSP_CALLTBL *lp = nullptr;
  DWORD li = 0;
  VTSP_CALLTBLENTRY *live = Call("E001", "003", "E002", LINECALLSTATE_RINGBACK, &lp, &li);
  VTSP_CALLTBL *p = First();
  DWORD idx = 0;
  ASSERT_EQ(rcv_calltbl_search(&p, "E001", "003", &idx), 0);
  EXPECT_EQ(idx, li);
  live->hdCall = 0;
  p = First();
  EXPECT_EQ(rcv_calltbl_search(&p, "E001", "003", &idx), 0);
  p = First();
  EXPECT_EQ(rcv_calltbl_search2(&p, "E001", "003", "E002", &idx), -1);
}

TEST_F(CallFinders, HeldCallsByEventCode) {
  Call("E001", "004", "T002", LINECALLSTATE_ONHOLDPENDTRANSFER);
  VTSP_CALLTBL *p = First();
  DWORD idx = 0;
  EXPECT_EQ(rcv_find_onholdcall2(&p, "E001", "T002", "TF", &idx), -1);
  p = First();
  EXPECT_EQ(rcv_find_onholdcall2(&p, "E001", "T002", "RM", &idx), 0);
}

TEST_F(CallFinders, Search3ModesAndMarkers) {
  Call("E001", "001", "T001", DRBTSP_MKCALL);  // marker entries are passed over
  VTSP_CALLTBL *cp = nullptr;
  DWORD ci = 0;
  Call("E001", "001", "T001", LINECALLSTATE_CONNECTED, &cp, &ci);
  VTSP_CALLTBL *p = First();
  DWORD idx = 0, mask = LINECALLSTATE_ONHOLD;
  EXPECT_EQ(rcv_calltbl_search3(&p, "E001", "001", "T001", &mask, 0, &idx), -1);
  EXPECT_EQ(mask, (DWORD)LINECALLSTATE_CONNECTED);
  p = First();
  mask = LINECALLSTATE_ONHOLD;
  ASSERT_EQ(rcv_calltbl_search3(&p, "E001", "001", "T001", &mask, 1, &idx), 0);
  EXPECT_EQ(idx, ci);
  EXPECT_EQ(mask, (DWORD)LINECALLSTATE_CONNECTED);
  p = First();
  mask = LINECALLSTATE_ONHOLD;
  EXPECT_EQ(rcv_calltbl_search3(&p, "E001", "001", "T001", &mask, 2, &idx), -1);
  EXPECT_EQ(p, First());
}

TEST_F(CallFinders, StateFindersAndCounters) {
  struct Case {
    DWORD state;
    DWORD addr;
    const char *ds;
    DWORD reason;
    bool active, active2;
  } cases[] = {
      {LINECALLSTATE_BUSY, 0, "E002", 0x400, true, false},
      {LINECALLSTATE_DIALTONE, 0, "", 0x400, true, false},
      {LINECALLSTATE_DIALTONE, 5, "", 0x400, true, true},
      {LINECALLSTATE_UNKNOWN, 0, "", LINECALLREASON_UNPARK, true, false},
      {LINECALLSTATE_UNKNOWN, 0, "T001", LINECALLREASON_UNPARK, false, false},
      {LINECALLSTATE_ONHOLD, 0, "", 0x400, false, false},
  };
  for (auto &c : cases) {
    for (auto &e : ext[0].call.calltblp->entry) com_callclear(ext[0].call.calltblp, (DWORD)(&e - ext[0].call.calltblp->entry));
    VTSP_CALLTBLENTRY *e = Call("E001", "001", c.ds, c.state);
    e->dwAddressID = c.addr;
    e->dwReason = c.reason;
    VTSP_CALLTBL *p = First();
    DWORD idx = 0;
    EXPECT_EQ(rcv_find_activecall(&p, &idx) == 0, c.active) << c.state << " " << c.ds;
    p = First();
    EXPECT_EQ(rcv_find_activecall2(&p, &idx) == 0, c.active2) << c.state;
  }
  DWORD n = 9, addr = 0;
  VTSP_CALLTBL *p = First();
  ASSERT_EQ(rcv_AddrInUse_Count(&p, "E001", &addr, &n), 0);
  EXPECT_EQ(n, 1u);
  VTSP_CALLTBL *none = nullptr;
  EXPECT_EQ(rcv_count_ConferencedCall(&none, &n), -1);
  EXPECT_EQ(n, 0u);
}

// The port's active call is the one it places (or a call-back placeholder)
// before one talking, wherever each stands in the table, and a talking call
// only while nothing is placed; a miss puts the page reference back.
TEST_F(CallFinders, TheActiveCallIsTheOnePlacedBeforeOneTalking) {
  FillPages(1);  // ONHOLD: on no walk's way
  struct Case {
    DWORD first, second;  // the states of two calls, in table order
    int found;            // 0: the first, 1: the second, -1: none
  } cases[] = {
      {LINECALLSTATE_CONNECTED, LINECALLSTATE_DIALTONE, 1},    {LINECALLSTATE_CONNECTED, LINECALLSTATE_DIALING, 1},
      {LINECALLSTATE_CONNECTED, LINECALLSTATE_RINGBACK, 1},    {LINECALLSTATE_CONNECTED, LINECALLSTATE_BUSY, 1},
      {LINECALLSTATE_CONNECTED, LINECALLSTATE_PROCEEDING, 1},  {LINECALLSTATE_CONNECTED, LINECALLSTATE_SPECIALINFO, 1},
      {LINECALLSTATE_DIALTONE, LINECALLSTATE_CONNECTED, 0},    {LINECALLSTATE_RINGBACK, LINECALLSTATE_DIALTONE, 0},
      {LINECALLSTATE_CONNECTED, LINECALLSTATE_CONNECTED, 0},   {LINECALLSTATE_ONHOLD, LINECALLSTATE_CONNECTED, 1},
      {LINECALLSTATE_OFFERING, LINECALLSTATE_DISCONNECTED, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    VTSP_CALLTBL *pages[2] = {};
    DWORD idxs[2] = {};
    Call("E001", "001", "E002", c.first, &pages[0], &idxs[0]);
    Call("E001", "001", "E003", c.second, &pages[1], &idxs[1]);
    VTSP_CALLTBL *p = First();
    DWORD idx = 0;
    const int rc = rcv_find_activecall(&p, &idx);
    if (c.found < 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(p, First());
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(p, pages[c.found]);
      EXPECT_EQ(idx, idxs[c.found]);
    }
    for (int k = 0; k < 2; k++) com_callclear(pages[k], idxs[k]);
  }
  // A call-back placeholder keeps its place among the talking calls, and
  // gives way to a call being placed as they do.
  struct Placeholder {
    bool first;   // the placeholder comes first in the table
    DWORD other;  // the state of the other call
    bool found;   // the placeholder is the active call
  } placeholders[] = {
      {true, LINECALLSTATE_CONNECTED, true},
      {false, LINECALLSTATE_CONNECTED, false},
      {true, LINECALLSTATE_DIALTONE, false},
      {true, LINECALLSTATE_ONHOLD, true},
  };
  for (const Placeholder &c : placeholders) {
    SCOPED_TRACE(std::string(c.first ? "placeholder, then " : "then placeholder, after ") + std::to_string(c.other));
    VTSP_CALLTBL *pages[2] = {};
    DWORD idxs[2] = {};
    const int ph = c.first ? 0 : 1;
    for (int k = 0; k < 2; k++) {
      VTSP_CALLTBLENTRY *e = Call("E001", "001", k == ph ? "" : "E002", k == ph ? LINECALLSTATE_UNKNOWN : c.other,
                                  &pages[k], &idxs[k]);
      if (k == ph) e->dwReason = LINECALLREASON_UNPARK;
    }
    VTSP_CALLTBL *p = First();
    DWORD idx = 0;
    ASSERT_EQ(rcv_find_activecall(&p, &idx), 0);
    EXPECT_EQ(p == pages[ph] && idx == idxs[ph], c.found);
    for (int k = 0; k < 2; k++) com_callclear(pages[k], idxs[k]);
  }
}

TEST_F(CallFinders, HandlesAreRangeCheckedBeforeAnyPageIsRead) {
  VTSP_CALLTBL *page = nullptr;
  DWORD idx = 0;
  // A page that names no page of the line is the finder's own refusal
  // (detail 0, nothing else logged); a handle the decoder refuses is logged
  // with the decoder's record and carries the handle as detail.
  struct Case {
    VTSP_CALLHNDL h;
    bool decoder;
    const char *why;
  } cases[] = {
      {(1u << 29) | (0u << 20) | (2u << 10) | 0, false, "page beyond the chain"},
      {(2u << 29) | (1u << 20) | (15u << 10) | 3, false, "trunk page beyond the chain"},
      {(1u << 29) | (0u << 20) | (0u << 10) | 0, false, "page 0"},
      {(3u << 29) | (9u << 20) | (0u << 10) | 0, false, "page 0 of a port beyond the table"},
      {(1u << 29) | (0u << 20) | (1u << 10) | 100, true, "entry beyond the page"},
      {(1u << 29) | (4u << 20) | (1u << 10) | 0, true, "extension beyond the table"},
      {(2u << 29) | (2u << 20) | (1u << 10) | 0, true, "trunk beyond the table"},
      {(5u << 29) | (0u << 20) | (1u << 10) | 0, true, "unknown kind"},
  };
  for (auto &c : cases) {
    G_tsp_rcverrcode = 0;
    G_tsp_rcverrdetail = 0xDEAD;
    size_t before = TspLog().size();
    EXPECT_EQ(rcv_calltbl_addrget(c.h, &page, &idx), -1) << c.why;
    EXPECT_EQ(G_tsp_rcverrcode, VTSP_ERR_CALLHNDL) << c.why;
    EXPECT_EQ(G_tsp_rcverrdetail, c.decoder ? (DWORD)c.h : 0u) << c.why;
    std::string added = TspLog().substr(before);
    EXPECT_EQ(added.find("com_dtspDecompoCallHndl") != std::string::npos, c.decoder) << c.why << ": " << added;
  }
  VTSP_CALLTBL *cp = nullptr;
  DWORD ci = 0;
  Call("T002", "000", "E001", LINECALLSTATE_CONNECTED, &cp, &ci);
  EXPECT_EQ(cp, trk[1].call.calltblp);
}

} // namespace

namespace {

// A call the PBX has ended, kept DISCONNECTED for TAPI's drop alone, is no
// call of its port, key or party any more: every finder passes it over,
// and only its handle still names it. The same entry without the mark (a
// call the PBX still has, told DISCONNECTED) is found as before.
TEST_F(CallFinders, ACallKeptForTapisDropIsFoundByItsHandleAlone) {
  using Find = std::function<int(VTSP_CALLTBL **, DWORD *)>;
  const DWORD D = LINECALLSTATE_DISCONNECTED;
  struct Case {
    const char *finder;
    Find find;
  } cases[] = {
      {"search", [](VTSP_CALLTBL **p, DWORD *i) { return rcv_calltbl_search(p, "E001", "001", i); }},
      {"search2", [](VTSP_CALLTBL **p, DWORD *i) { return rcv_calltbl_search2(p, "E001", "001", "E002", i); }},
      {"search2_nonkey",
       [](VTSP_CALLTBL **p, DWORD *i) {
         char k[4] = {};
         return rcv_calltbl_search2_nonkey(p, "E001", k, "E002", i);
       }},
      {"search_exist_dest", [](VTSP_CALLTBL **p, DWORD *i) { return rcv_calltbl_search_exist_dest(p, "E001", "001", i); }},
      {"search2_port", [](VTSP_CALLTBL **p, DWORD *i) { return rcv_calltbl_search2_port(p, "E001", "E002", i); }},
      {"search3 mode 0",
       [D](VTSP_CALLTBL **p, DWORD *i) {
         DWORD m = D;
         return rcv_calltbl_search3(p, "E001", "001", "E002", &m, 0, i);
       }},
      {"search3 mode 1",
       [](VTSP_CALLTBL **p, DWORD *i) {
         DWORD m = LINECALLSTATE_OFFERING;
         return rcv_calltbl_search3(p, "E001", "001", "E002", &m, 1, i);
       }},
      {"ExceptIdlecall", [](VTSP_CALLTBL **p, DWORD *i) { return rcv_find_ExceptIdlecall(p, i); }},
      {"act_and_disc_call", [](VTSP_CALLTBL **p, DWORD *i) { return rcv_find_act_and_disc_call(p, i, 2); }},
      {"same state", [D](VTSP_CALLTBL **p, DWORD *i) { return rcv_CheckSameCallstateOnDevice(p, D, 0xFFFFFFFF, i); }},
      {"same address", [](VTSP_CALLTBL **p, DWORD *i) { return rcv_CheckSameCallstateOnDevice(p, 0xFFFFFFFF, 1, i); }},
      {"conference call", [](VTSP_CALLTBL **p, DWORD *i) { return rcv_callGethConf(p, i); }},
      {"address in use",
       [](VTSP_CALLTBL **p, DWORD *) {
         DWORD n = 0, addr = 1;
         rcv_AddrInUse_Count(p, "E001", &addr, &n);
         return n == 1 ? 0 : -1;
       }},
  };
  VTSP_CALLTBL *kp = nullptr;
  DWORD ki = 0;
  VTSP_CALLTBLENTRY *kept = Call("E001", "001", "E002", D, &kp, &ki, 0x501);
  kept->dwAddressID = 1;
  kept->hdConfCall = kept->hdCall;
  for (BYTE mark : {1, 0}) {
    kept->released_at_pbx = mark;
    for (auto &c : cases) {
      SCOPED_TRACE(std::string(c.finder) + (mark ? " kept" : " not kept"));
      VTSP_CALLTBL *p = First();
      DWORD i = 77;
      if (mark) {
        EXPECT_EQ(c.find(&p, &i), -1);
        EXPECT_EQ(p, First());
      } else {
        ASSERT_EQ(c.find(&p, &i), 0);
      }
    }
    VTSP_CALLTBL *hp = nullptr;
    DWORD hi = 0;
    ASSERT_EQ(rcv_calltbl_addrget((VTSP_CALLHNDL)kept->hdCall, &hp, &hi), 0);
    EXPECT_EQ(&hp->entry[hi], kept);
  }
  // Search3's miss reports the states it passed over: a kept call is not
  // among them.
  kept->released_at_pbx = 1;
  VTSP_CALLTBL *p = First();
  DWORD i = 0, m = LINECALLSTATE_OFFERING;
  Call("E001", "001", "E002", LINECALLSTATE_OFFERING);
  EXPECT_EQ(rcv_calltbl_search3(&p, "E001", "001", "E002", &m, 1, &i), -1);
  EXPECT_EQ(m, (DWORD)LINECALLSTATE_OFFERING);
}

}  // namespace

namespace {

// An event names a call by the handle the provider gave the PBX (the call
// of a request, a link between the line's calls). A call the PBX has ended
// and that only waits for TAPI's drop is no call the PBX speaks of any
// more: for the events its handle names none. The answers to TAPI's own
// requests, which name it, still reach it.
TEST_F(CallFinders, AnEventByHandleNamesNoCallKeptForTapisDrop) {
  VTSP_EVLINE L;
  ASSERT_TRUE(rcv_evt_Line(VTSP_EXTK_EXT, 0, &L));
  const DWORD D = LINECALLSTATE_DISCONNECTED;
  VTSP_CALLTBLENTRY *kept = Call("E001", "000", "E002", D, nullptr, nullptr, 0x501);
  const VTSP_CALLHNDL hd = (VTSP_CALLHNDL)kept->hdCall;
  for (BYTE mark : {1, 0}) {
    SCOPED_TRACE(mark ? "kept" : "not kept");
    kept->released_at_pbx = mark;
    VTSP_CALLTBL *p = nullptr;
    DWORD i = 77;
    G_tsp_rcverrcode = 0;
    if (mark) {
      EXPECT_EQ(rcv_out_CallOfHandle(L, hd, &p, &i, "event"), -1);
      EXPECT_EQ(G_tsp_rcverrcode, VTSP_ERR_CALLHNDL);
    } else {
      ASSERT_EQ(rcv_out_CallOfHandle(L, hd, &p, &i, "event"), 0);
      EXPECT_EQ(&p->entry[i], kept);
    }
    p = nullptr;
    EXPECT_EQ(rcv_calltbl_eventcall(&ext[0].call, "E001", hd, &p, &i), mark ? -1 : 0);
    p = nullptr;
    ASSERT_EQ(rcv_calltbl_linecall(&ext[0].call, "E001", hd, &p, &i), 0);
    EXPECT_EQ(&p->entry[i], kept);
    // Not a call of another line, whatever it waits for.
    EXPECT_EQ(rcv_calltbl_linecall(&ext[1].call, "E002", hd, &p, &i), -1);
    p = nullptr;
    ASSERT_EQ(rcv_xfer_Linked(L, kept->hdCall, &p, &i, "answer"), 0);
    EXPECT_EQ(&p->entry[i], kept);
    p = nullptr;
    ASSERT_EQ(rcv_calltbl_addrget(hd, &p, &i), 0);
    EXPECT_EQ(&p->entry[i], kept);
  }
}

}  // namespace
