// Versions, open and close of lines and calls against the in-memory
// provider of line_fixture.h.
#include "line_fixture.h"
#include "vtsp_callreq.h"
#include "vtsp_rcv.h"
#include "../../Receive/call_events.h"
#include "../../Receive/line_calls_clear.h"

#include <string>
#include <thread>

using namespace linetest;

namespace {

class LineOpen : public LineFixture {};

TEST_F(LineOpen, TspiVersionIsOnlyTheProvidersOwn) {
  DWORD v = 0;
  // Before anything exists TAPI may negotiate for the provider as a whole.
  VTSP_BASTBL *b = G_tsp_bastblp;
  G_tsp_bastblp = nullptr;
  EXPECT_EQ(TSPI_lineNegotiateTSPIVersion(0xFFFFFFFF, 0, 0, &v), 0);
  EXPECT_EQ(v, 0x20001u);
  G_tsp_bastblp = b;
  struct {
    DWORD low, high;
    LONG result;
  } cases[] = {
      {0x10004, 0x20001, 0},
      {0x20001, 0x30000, 0},
      {0x10004, 0x20000, LINEERR_INCOMPATIBLEAPIVERSION},
      {0x20002, 0x30000, LINEERR_INCOMPATIBLEAPIVERSION},
  };
  for (auto &c : cases) {
    v = 0;
    EXPECT_EQ(TSPI_lineNegotiateTSPIVersion(kLineBase, c.low, c.high, &v), c.result) << std::hex << c.low;
    if (c.result == 0) {
      EXPECT_EQ(v, 0x20001u);
    }
  }
}

TEST_F(LineOpen, ExtensionVersionPrefersTheHigherAndMapsMinorVersions) {
  struct {
    DWORD tspi, low, high;
    LONG result;
    DWORD version;
  } cases[] = {
      {0x20001, 0x20000, 0x30000, 0, 0x30000},
      {0x20001, 0x20000, 0x2FFFF, 0, 0x20000},
      {0x20001, 0x10000, 0x1FFFF, LINEERR_INCOMPATIBLEEXTVERSION, 0},
      {0x20002, 0x20000, 0x30000, LINEERR_INCOMPATIBLEAPIVERSION, 0},
      {0x10003, 0x20000, 0x30000, LINEERR_INCOMPATIBLEAPIVERSION, 0},
  };
  for (auto &c : cases) {
    DWORD v = 0;
    EXPECT_EQ(TSPI_lineNegotiateExtVersion(kLineBase, c.tspi, c.low, c.high, &v), c.result);
    if (c.result == 0) {
      EXPECT_EQ(v, c.version);
    }
  }
  Open(kLineBase);
  EXPECT_EQ(TSPI_lineSelectExtVersion(Line(1), 0x25000), 0);
  EXPECT_EQ(ext[0].dwExtVersion, 0x20000u);
  EXPECT_EQ(TSPI_lineSelectExtVersion(Line(1), 0x40000), LINEERR_INCOMPATIBLEEXTVERSION);
  EXPECT_EQ(ext[0].dwExtVersion, 0x20000u);
  G_tsp_bastblp->brigeMode = 2;
  EXPECT_EQ(TSPI_lineSelectExtVersion(Line(1), 0x40000), 0);
  EXPECT_EQ(ext[0].dwExtVersion, 0x40000u);
}

TEST_F(LineOpen, OpenStoresTapiSideAndRefusesASecondOpen) {
  HDRVLINE h = nullptr;
  ASSERT_EQ(TSPI_lineOpen(kLineBase + 4, (HTAPILINE)(ULONG_PTR)0x55, &h, 0x20001, OnEvent), 0);
  EXPECT_EQ((ULONG_PTR)h, 5u);  // the first trunk follows the four extensions
  EXPECT_EQ(trk[0].line_state, (DWORD)VTSP_LINE_OPENED);
  EXPECT_EQ(trk[0].newcall_state, 1u);
  EXPECT_EQ((ULONG_PTR)trk[0].htLine, 0x55u);
  EXPECT_EQ(trk[0].devstatusflags, 5u);  // a trunk is connected once open
  EXPECT_EQ(TSPI_lineOpen(kLineBase + 4, (HTAPILINE)(ULONG_PTR)0x56, &h, 0x20001, OnEvent), LINEERR_OPERATIONFAILED);
  ASSERT_EQ(TSPI_lineClose(Line(5)), 0);
  EXPECT_EQ(trk[0].line_state, (DWORD)VTSP_LINE_CLOSED);
  EXPECT_EQ(trk[0].htLine, nullptr);
  EXPECT_EQ(trk[0].devstatusflags, 5u);  // closing keeps the flags
}

TEST_F(LineOpen, OpenRefusals) {
  HDRVLINE h = nullptr;
  EXPECT_EQ(TSPI_lineOpen(kLineBase, nullptr, &h, 0x20002, OnEvent), LINEERR_INCOMPATIBLEAPIVERSION);
  EXPECT_EQ(TSPI_lineOpen(kLineBase + 99, nullptr, &h, 0x20001, OnEvent), LINEERR_BADDEVICEID);
  ext[1].mount_flag = 0;
  EXPECT_EQ(TSPI_lineOpen(kLineBase + 1, nullptr, &h, 0x20001, OnEvent), LINEERR_OPERATIONUNAVAIL);
  ext[2].devstatusflags = 0;
  EXPECT_EQ(TSPI_lineOpen(kLineBase + 2, nullptr, &h, 0x20001, OnEvent), LINEERR_OPERATIONUNAVAIL);
  G_tsp_bastblp->PnPthread_state = VTSP_SERVICE;
  EXPECT_EQ(TSPI_lineOpen(kLineBase, nullptr, &h, 0x20001, OnEvent), LINEERR_OPERATIONFAILED);
  for (const auto &x : ext) EXPECT_EQ(x.line_state, (DWORD)VTSP_LINE_CLOSED);
}

// TAPI does not close a line whose open failed, so a failed open must leave
// it closed, or the line could never be opened again.
TEST_F(LineOpen, FailedOpenLeavesTheLineClosed) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_dtspDeleteEvents(VTSP_PROGRESS_ALL, &c, &d), 0);  // "NEWCALL" cannot be set
  HDRVLINE h = nullptr;
  EXPECT_EQ(TSPI_lineOpen(kLineBase + 4, (HTAPILINE)(ULONG_PTR)0x55, &h, 0x20001, OnEvent), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(trk[0].line_state, (DWORD)VTSP_LINE_CLOSED);
  EXPECT_EQ(trk[0].htLine, nullptr);
  EXPECT_EQ(trk[0].lpfnEventProc, nullptr);
  EXPECT_EQ(trk[0].newcall_state, 0u);
  EXPECT_EQ(trk[0].devstatusflags, (DWORD)LINEDEVSTATUSFLAGS_INSERVICE);
  ASSERT_EQ(com_dtspMakeEvents(&c, &d), 0);
  EXPECT_EQ(TSPI_lineOpen(kLineBase + 4, (HTAPILINE)(ULONG_PTR)0x55, &h, 0x20001, OnEvent), 0);
}

TEST_F(LineOpen, CloseCleansUpTheLinesCalls) {
  Open(kLineBase);
  ext[0].dwLineStates = 0x800;
  ext[0].cmp_reqid = 9;
  cmp[0] = {5, 0, 0, 0, {}};
  cmp[1] = {6, 0, 1, 0, {}};
  VTSP_CALLTBLENTRY &made = PutCall('E', 0, 0, DRBTSP_MKCALL);
  made.dwRequestID = 41;
  made.callreq_state = 2;
  VTSP_CALLTBLENTRY &talk = PutCall('E', 0, 1, LINECALLSTATE_CONNECTED);
  talk.dwRequestID = 42;
  talk.callreq_state = 3;
  VTSP_CALLTBLENTRY &idle = PutCall('E', 0, 2, LINECALLSTATE_IDLE);
  ASSERT_EQ(com_dtspMakeUuiTable(ext[0].call.calltblp, 2), 0);
  ASSERT_NE(idle.uuitblp, nullptr);
  VTSP_CALLTBLENTRY &gather = PutCall('E', 0, 3, LINECALLSTATE_CONNECTED);
  gather.dwRequestID = VTSP_REQID_CMD;
  gather.callreq_state = PBRQGATHERDIGITS;
  WCHAR buf[8];
  gather.lpDigitBuf = buf;

  ASSERT_EQ(TSPI_lineClose(Line(1)), 0);
  // The unanswered make-call request goes with its call.
  EXPECT_EQ(made.hdCall, 0);
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].id, 41u);
  EXPECT_EQ(done[0].result, LINEERR_OPERATIONFAILED);
  // A connected call stays known to the provider, without TAPI's handle.
  EXPECT_NE(talk.hdCall, 0);
  EXPECT_EQ(talk.htCall, 0);
  EXPECT_EQ(talk.dwRequestID, 42u);
  EXPECT_EQ(idle.hdCall, 0);
  EXPECT_EQ(idle.uuitblp, nullptr);
  EXPECT_EQ(gather.lpDigitBuf, nullptr);
  // The TAPI side of the line and its completions are gone.
  EXPECT_EQ(ext[0].line_state, (DWORD)VTSP_LINE_CLOSED);
  EXPECT_EQ(ext[0].lpfnEventProc, nullptr);
  EXPECT_EQ(ext[0].dwLineStates, 0u);
  EXPECT_EQ(ext[0].cmp_reqid, 0u);
  EXPECT_EQ(cmp[0].dwCompletionID, 0u);
  EXPECT_EQ(cmp[1].dwCompletionID, 6u);
  EXPECT_EQ(TSPI_lineClose(Line(1)), LINEERR_INVALLINESTATE);
}

// The receive thread looks an extension's completion up by the party an
// event names, holding that extension's lock alone (it cannot take the
// completion table's lock behind a line's); a close of another extension
// frees that extension's entries meanwhile, on TAPI's thread. Under the
// thread checker the two meet on the entry the close frees.
TEST_F(LineOpen, ACloseFreesItsCompletionsWhileAnEventLooksUpAnotherExtensions) {
  Open(kLineBase);
  Open(kLineBase + 1);
  cmp[0] = {5, 0, 0, '1', "E003"};
  cmp[1] = {6, 0, 1, '1', "E004"};
  VTSP_EVLINE other;
  ASSERT_TRUE(rcv_evt_Line(VTSP_EXTK_EXT, 1, &other));
  DWORD found = 0;
  std::thread events([&] { found = rcv_evt_CompletionOf(other, "E004"); });
  EXPECT_EQ(TSPI_lineClose(Line(1)), 0);  // the thread is joined whatever it returns
  events.join();
  EXPECT_EQ(found, 6u);
  EXPECT_EQ(cmp[0].dwCompletionID, 0u);
  EXPECT_EQ(cmp[1].dwCompletionID, 6u);
  VTSP_EVLINE closed;
  ASSERT_TRUE(rcv_evt_Line(VTSP_EXTK_EXT, 0, &closed));
  EXPECT_EQ(rcv_evt_CompletionOf(closed, "E003"), 0u);
}

// A release at an extension that names a trunk reads the trunk row's state
// holding the extension's lock alone; TAPI's close of the trunk line resets
// that state meanwhile on its own thread, holding the trunk's lock. Under
// the thread checker the two meet on the trunk's state word.
TEST_F(LineOpen, ATrunksCloseMeetsAReleaseAtAnExtensionNamingTheTrunk) {
  Open(kLineBase);
  Open(kLineBase + kE);
  VTSP_CALLTBLENTRY &talk = PutCall('E', 0, 0, LINECALLSTATE_CONNECTED);
  memcpy(talk.myportno, "E001", 4);
  memcpy(talk.dsportno, "T001", 4);
  trk[0].trk_state = VTSP_CONNECTED;
  VTSP_EVENTPART ev;
  memset(&ev, 0, sizeof(ev));
  ev.kind = 'e';
  memcpy(ev.code, "DC", 2);
  memcpy(ev.myport, "E001", 4);
  memcpy(ev.keyno, "000", 3);
  memcpy(ev.dsport, "    ", 4);
  ev.item[0].len = 4;
  memcpy(ev.item[0].data, "T001", 4);
  int rc = -1;
  std::thread events([&] {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    if (com_ShiteiSemLock(VTSP_LOCK_LINE, "E001", INFINITE, &c, &d) != 0) return;
    rc = rcv_Event_Disconnect(VTSP_EXTK_EXT, 0, 0, &ev);
    com_ShiteiSemUnLock(VTSP_LOCK_LINE, "E001", &c, &d);
  });
  EXPECT_EQ(TSPI_lineClose(Line(kE + 1)), 0);  // the thread is joined whatever it returns
  events.join();
  EXPECT_EQ(rc, 0);
  EXPECT_NE(talk.dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
  EXPECT_EQ(trk[0].line_state, (DWORD)VTSP_LINE_CLOSED);
}

TEST_F(LineOpen, ACloseThatCannotGoOnLeavesTheLineOpen) {
  Open(kLineBase);
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_DelSemaph(VTSP_LOCK_COMPTBL, &c, &d), 0);
  EXPECT_EQ(TSPI_lineClose(Line(1)), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(ext[0].line_state, (DWORD)VTSP_LINE_OPENED);
  ASSERT_EQ(com_SetSemaph(VTSP_LOCK_COMPTBL, &c, &d), 0);
  EXPECT_EQ(TSPI_lineClose(Line(1)), 0);
}

// A call a release ended at the PBX, kept DISCONNECTED for TAPI's drop, on
// each kind of line. The PBX has nothing of it any more: TAPI's close frees
// it, and TAPI's drop ends it at once without a request to the PBX, which
// could only name the call's party, and end the line's next call with it.
TEST_F(LineOpen, ACallEndedAtThePbxIsDroppedAndClosedByTapiAlone) {
  struct Case {
    char flag;
    DWORD device;
  } cases[] = {{'E', kLineBase}, {'T', kLineBase + kE}, {'V', kLineBase + kE + kT}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.flag);
    Open(c.device);
    VTSP_LINEREF line;
    ASSERT_EQ(dll_LineRef(c.flag, 0, &line), 0);
    *line.newcall_state = 0;  // the new-call replay has visited the line
    VTSP_CALLTBLENTRY &closed = PutCall(c.flag, 0, 0, LINECALLSTATE_DISCONNECTED);
    closed.released_at_pbx = 1;
    ASSERT_EQ(TSPI_lineCloseCall(Call(closed.hdCall)), 0);
    EXPECT_EQ(closed.hdCall, 0);

    VTSP_CALLTBLENTRY &dropped = PutCall(c.flag, 0, 1, LINECALLSTATE_DISCONNECTED);
    dropped.released_at_pbx = 1;
    const HTAPICALL ht = (HTAPICALL)(intptr_t)dropped.htCall;
    const size_t before = Events().size();
    EXPECT_EQ(TSPI_lineDrop(0x61, Call(dropped.hdCall), nullptr, 0), 0x61);
    EXPECT_EQ(dropped.dwCallStates, (DWORD)LINECALLSTATE_IDLE);
    EXPECT_EQ(dropped.callreq_state, (DWORD)PBRQNONE);
    EXPECT_EQ(*line.reqcnt, 0);
    auto done = Completions();
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back().id, 0x61u);
    EXPECT_EQ(done.back().result, 0);
    auto ev = Events();
    ASSERT_EQ(ev.size(), before + 1);
    EXPECT_EQ(ev.back().msg, (DWORD)LINE_CALLSTATE);
    EXPECT_EQ(ev.back().htCall, ht);
    EXPECT_EQ(ev.back().p1, (DWORD)LINECALLSTATE_IDLE);
    ASSERT_EQ(TSPI_lineCloseCall(Call(dropped.hdCall)), 0);
    EXPECT_EQ(dropped.hdCall, 0);
  }
}

TEST_F(LineOpen, CloseCallCompletesAPendingRequestButNeverAMarker) {
  Open(kLineBase + 4);
  trk[0].dwLineStates = LINEDEVSTATE_NUMCALLS;
  VTSP_CALLTBLENTRY &hold = PutCall('T', 0, 0, LINECALLSTATE_CONNECTED);
  hold.dwRequestID = 77;
  hold.callreq_state = 5;
  VTSP_CALLTBLENTRY &tone = PutCall('T', 0, 1, LINECALLSTATE_CONNECTED);
  tone.dwRequestID = VTSP_REQID_CMD;
  tone.callreq_state = PBRQGENERATETONE;
  VTSP_CALLTBLENTRY &idle = PutCall('T', 0, 2, LINECALLSTATE_IDLE);

  ASSERT_EQ(TSPI_lineCloseCall(Call(hold.hdCall)), 0);
  EXPECT_EQ(hold.htCall, 0);
  EXPECT_EQ(hold.callreq_state, (DWORD)PBRQNONE);
  EXPECT_EQ(hold.dwRequestID, 0u);
  ASSERT_EQ(TSPI_lineCloseCall(Call(tone.hdCall)), 0);
  EXPECT_EQ(tone.dwRequestID, 0u);
  ASSERT_EQ(TSPI_lineCloseCall(Call(idle.hdCall)), 0);
  EXPECT_EQ(idle.hdCall, 0);

  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);  // 99998 is the provider's own marker
  EXPECT_EQ(done[0].id, 77u);
  EXPECT_EQ(done[0].result, LINEERR_OPERATIONFAILED);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].msg, (DWORD)LINE_LINEDEVSTATE);
  EXPECT_EQ(ev[0].p1, (DWORD)LINEDEVSTATE_NUMCALLS);

  // A handle whose entry holds another call, and a page that does not exist.
  EXPECT_EQ(TSPI_lineCloseCall(Call(CallHandle(2, 0, 1, 5))), LINEERR_INVALCALLHANDLE);
  EXPECT_EQ(TSPI_lineCloseCall(Call(CallHandle(2, 0, 1, 120))), LINEERR_INVALCALLHANDLE);
  // Re-initialisation: TAPI lets the call go all the same, and the
  // restart thread's tidy-up must not tell it of the call again.
  G_tsp_bastblp->system_state = VTSP_REINIT;
  VTSP_CALLTBLENTRY &live = PutCall('T', 0, 3, LINECALLSTATE_CONNECTED);
  EXPECT_EQ(TSPI_lineCloseCall(Call(live.hdCall)), 0);
  EXPECT_EQ(live.htCall, 0);
  EXPECT_NE(live.hdCall, 0);
}

// TAPI closes a call its PBX released already (a stop of its ringing with a
// reason, told DISCONNECTED): nothing more comes for it, so the entry is
// freed, on an extension's line and a virtual extension's alike. One the
// PBX has not released waits without TAPI for the release.
TEST_F(LineOpen, CloseCallFreesACallThePbxReleasedAlreadyOnEveryLineKind) {
  const struct {
    char flag;
    DWORD device;
    bool released;
    bool freed;
  } cases[] = {{'E', kLineBase, true, true},
               {'V', kLineBase + kE + kT, true, true},
               {'E', kLineBase, false, false},
               {'V', kLineBase + kE + kT, false, false}};
  DWORD entry = 0;
  for (const auto &k : cases) {
    SCOPED_TRACE(std::string(1, k.flag) + (k.released ? " released at the PBX" : " not released"));
    VTSP_LINEREF r;
    ASSERT_EQ(dll_LineRef(k.flag, 0, &r), 0);
    if (*r.line_state != VTSP_LINE_OPENED) Open(k.device);
    VTSP_CALLTBLENTRY &e = PutCall(k.flag, 0, entry++, LINECALLSTATE_DISCONNECTED);
    e.released_at_pbx = k.released ? 1 : 0;
    ASSERT_EQ(TSPI_lineCloseCall(Call(e.hdCall)), 0);
    EXPECT_EQ(e.htCall, 0);
    EXPECT_EQ(e.hdCall == 0, k.freed);
  }
}

// A conference set-up an event completed before its answer: every call the
// request marked carries the mark of that completion. TAPI closing one of
// them (the consultation call still marked as made, or a live call) fails
// nothing: TAPI has the request's result.
TEST_F(LineOpen, CloseCallOfACallWhoseRequestAnEventCompletedFailsNothing) {
  Open(kLineBase);
  const struct {
    const char *what;
    DWORD state;
  } cases[] = {{"made call", DRBTSP_CONSULT}, {"live call", LINECALLSTATE_DIALTONE}};
  DWORD entry = 0;
  for (const auto &k : cases) {
    VTSP_CALLTBLENTRY &e = PutCall('E', 0, entry++, k.state);
    e.callreq_state = 21 | VTSP_PBRQ_DONE;
    e.dwRequestID = 63;
    ASSERT_EQ(TSPI_lineCloseCall(Call(e.hdCall)), 0) << k.what;
    EXPECT_TRUE(Completions().empty()) << k.what;
  }
}

// TAPI closes one of the calls a pending conference set-up marked (the
// consultation call, the call it was made on): the request fails once, and
// the other calls it marked, closed afterwards or cleared by a link
// recovery, do not fail it again.
TEST_F(LineOpen, CloseCallFailsARequestOnceForAllTheCallsItMarked) {
  Open(kLineBase);
  const struct {
    DWORD first, consult;  // the call closed first; the consultation call's state
  } cases[] = {{1, LINECALLSTATE_DIALTONE}, {1, DRBTSP_CONSULT}, {0, LINECALLSTATE_DIALTONE}};
  for (const auto &k : cases) {
    const DWORD first = k.first;
    VTSP_CALLTBLENTRY *calls[3] = {&PutCall('E', 0, 0, LINECALLSTATE_CONNECTED), &PutCall('E', 0, 1, k.consult),
                                   &PutCall('E', 0, 2, LINECALLSTATE_ONHOLDPENDCONF)};
    for (VTSP_CALLTBLENTRY *e : calls) {
      e->callreq_state = 21;
      e->dwRequestID = 64 + (DWORD)(&k - cases);
    }
    const size_t before = Completions().size();
    ASSERT_EQ(TSPI_lineCloseCall(Call(calls[first]->hdCall)), 0);
    ASSERT_EQ(TSPI_lineCloseCall(Call(calls[2]->hdCall)), 0);
    com_CalltableClear(nullptr, nullptr, ext[0].call.calltbl_num, ext[0].call.calltblp);
    auto done = Completions();
    ASSERT_EQ(done.size(), before + 1) << first << " " << k.consult;
    EXPECT_EQ(done.back().id, 64 + (DWORD)(&k - cases));
    EXPECT_EQ(done.back().result, LINEERR_OPERATIONFAILED);
    for (VTSP_CALLTBLENTRY *e : calls) com_callclear(ext[0].call.calltblp, (DWORD)(e - ext[0].call.calltblp->entry));
  }
}

// The far end hangs up while a request on the call still waits in the
// provider's queue, and TAPI, seeing the call IDLE, closes it. Freed, the
// entry no longer names the request: its record is dropped when the request
// thread reads it, and no answer can complete it. It fails here, once; one
// an event completed already fails nothing.
TEST_F(LineOpen, CloseCallOfAnIdleCallFailsTheRequestItStillWaitsFor) {
  Open(kLineBase);
  const struct {
    const char *what;
    DWORD callreq_state;
    size_t failed;
  } cases[] = {{"secure call waiting", PBRQSECURECALL, 1}, {"completed by an event", PBRQSECURECALL | VTSP_PBRQ_DONE, 0}};
  for (const auto &k : cases) {
    VTSP_CALLTBLENTRY &e = PutCall('E', 0, 0, LINECALLSTATE_IDLE);
    e.callreq_state = k.callreq_state;
    e.dwRequestID = 81;
    const size_t before = Completions().size();
    ASSERT_EQ(TSPI_lineCloseCall(Call(e.hdCall)), 0) << k.what;
    EXPECT_EQ(e.hdCall, 0) << k.what;
    EXPECT_EQ(e.dwRequestID, 0u) << k.what;
    auto done = Completions();
    ASSERT_EQ(done.size(), before + k.failed) << k.what;
    if (k.failed != 0) {
      EXPECT_EQ(done.back().id, 81u);
      EXPECT_EQ(done.back().result, LINEERR_OPERATIONFAILED);
    }
  }
}

// A transfer or conference request waits for its answer when the call it
// was made on goes IDLE (its far end hung up); the call the request made
// still carries its marker. Then the link goes (the recovery clears the call
// table) or the PBX resets the line: the request fails once, by its made
// call. TAPI, told the calls are IDLE, closes the call the request was made
// on, which must not fail it again.
TEST_F(LineOpen, ClearOfACallTableFailsARequestOnceAlsoForItsIdleCall) {
  Open(kLineBase);
  const struct {
    const char *what;
    DWORD pbrq;
    DWORD made[2];  // the states of the calls it made (0: none)
  } cases[] = {
      {"setup transfer", 22, {DRBTSP_CONSULT, 0}},
      {"setup transfer, the other form", 59, {DRBTSP_CONSULT, 0}},
      {"prepare add to conference", 15, {DRBTSP_CONSULT, 0}},
      {"setup conference", 21, {DRBTSP_CONSULT, DRBTSP_CONF}},
      {"complete transfer as a conference", 7, {DRBTSP_CONF, 0}},
  };
  DWORD id = 90;
  for (bool reset : {false, true}) {
    for (const auto &k : cases) {
      const std::string what = std::string(k.what) + (reset ? ", line reset" : ", link recovery");
      id++;
      // The made calls come first in the table: the IDLE call is met after
      // the request has been failed by them.
      DWORD entry = 0;
      for (DWORD st : k.made) {
        if (st == 0) continue;
        VTSP_CALLTBLENTRY &m = PutCall('E', 0, entry++, st);
        m.callreq_state = k.pbrq;
        m.dwRequestID = id;
      }
      VTSP_CALLTBLENTRY &own = PutCall('E', 0, entry, LINECALLSTATE_IDLE);
      own.callreq_state = k.pbrq;
      own.dwRequestID = id;
      const LONGLONG hd = own.hdCall;
      const size_t before = Completions().size();
      if (reset) rcv_LineCallsClear(VTSP_EXTK_EXT, 0, true);
      else com_CalltableClear(nullptr, nullptr, ext[0].call.calltbl_num, ext[0].call.calltblp);
      ASSERT_EQ(Completions().size(), before + 1) << what;
      EXPECT_EQ(Completions().back().id, id) << what;
      ASSERT_EQ(TSPI_lineCloseCall(Call(hd)), 0) << what;
      EXPECT_EQ(Completions().size(), before + 1) << what << ": failed again at TAPI's close";
      for (DWORD i = 0; i <= entry; i++) com_callclear(ext[0].call.calltblp, i);
    }
  }
}

// A make call an offering failed before its answer: the entry is IDLE and
// TAPI, told the request failed, closes the call. The answer still to come
// is counted on the line; closing the call lets TAPI's hold go, and whatever
// ends the wait for the answer (its time-out; a link recovery, which loses
// it) brings the count down and frees the entry. A close that freed the
// entry left the count up for good.
TEST_F(LineOpen, CloseCallOfAFailedMakeCallLeavesItsAnswerTheCount) {
  for (bool recovery : {false, true}) {
    Open(kLineBase);
    ext[0].pbx_reqcntE = 1;
    VTSP_CALLTBLENTRY &made = PutCall('E', 0, 0, LINECALLSTATE_IDLE);
    made.dwOldCallStates = 0;
    made.callreq_state = 12;
    made.dwRequestID = 61;
    const LONGLONG hd = made.hdCall;
    ASSERT_EQ(TSPI_lineCloseCall(Call(hd)), 0) << recovery;
    EXPECT_EQ(made.htCall, 0) << recovery;
    if (recovery) {
      com_CalltableClear(nullptr, nullptr, ext[0].call.calltbl_num, ext[0].call.calltblp);
    } else {
      VTSP_BASTBL *b = G_tsp_bastblp;
      b->tspRequestID = (DWORD)hd;
      memcpy(b->req_code, "MC", 2);
      memcpy(b->req_port, "E001", 4);
      rcv_Event_TimeOut();
      EXPECT_EQ(ext[0].pbx_reqcntE, 0) << recovery;
    }
    EXPECT_EQ(made.hdCall, 0) << recovery;
    EXPECT_TRUE(Completions().empty()) << recovery;
    ASSERT_EQ(TSPI_lineClose(Line(1)), 0);
  }
}

// A make call whose dial tone or proceeding came before the PBX's answer
// has succeeded: the event completed it and moved the call on, while the
// entry still waits for the answer. TAPI closing that live call before the
// late answer fails nothing, and whatever ends the wait (the answer or its
// time-out) completes nothing and brings the line's count down.
TEST_F(LineOpen, CloseCallOfAMakeCallItsEventCompletedFailsNothing) {
  Open(kLineBase);
  const struct {
    const char *what;
    DWORD state;
  } cases[] = {{"dial tone", LINECALLSTATE_DIALTONE}, {"proceeding", LINECALLSTATE_PROCEEDING}};
  for (const auto &k : cases) {
    ext[0].pbx_reqcntE = 1;
    VTSP_CALLTBLENTRY &made = PutCall('E', 0, 0, k.state);
    made.dwOldCallStates = DRBTSP_MKCALL;
    made.callreq_state = 12;
    made.dwRequestID = 62;
    const LONGLONG hd = made.hdCall;
    ASSERT_EQ(TSPI_lineCloseCall(Call(hd)), 0) << k.what;
    EXPECT_EQ(made.htCall, 0) << k.what;
    EXPECT_TRUE(Completions().empty()) << k.what;
    VTSP_BASTBL *b = G_tsp_bastblp;
    b->tspRequestID = (DWORD)hd;
    memcpy(b->req_code, "MC", 2);
    memcpy(b->req_port, "E001", 4);
    rcv_Event_TimeOut();
    EXPECT_EQ(ext[0].pbx_reqcntE, 0) << k.what;
    EXPECT_TRUE(Completions().empty()) << k.what;
    com_callclear(ext[0].call.calltblp, 0);
  }
}

// The same make calls after the link went without reconnection: TAPI's
// close frees the entry at once (nothing else ever will), but the request
// had its result from the event already and is not failed again.
TEST_F(LineOpen, CloseCallAfterTheLinksLossOfAMakeCallItsEventCompletedFailsNothing) {
  Open(kLineBase);
  const struct {
    const char *what;
    DWORD state, old;
  } cases[] = {{"failed by an offering", LINECALLSTATE_IDLE, 0},
               {"dial tone", LINECALLSTATE_DIALTONE, DRBTSP_MKCALL},
               {"proceeding", LINECALLSTATE_PROCEEDING, DRBTSP_MKCALL}};
  VTSP_BASTBL *b = G_tsp_bastblp;
  const DWORD running = b->system_state;
  b->system_state = VTSP_LINECLOSE;
  for (const auto &k : cases) {
    VTSP_CALLTBLENTRY &made = PutCall('E', 0, 0, k.state);
    made.dwOldCallStates = k.old;
    made.callreq_state = 12;
    made.dwRequestID = 63;
    const size_t before = Completions().size();
    ASSERT_EQ(TSPI_lineCloseCall(Call(made.hdCall)), 0) << k.what;
    EXPECT_EQ(made.hdCall, 0) << k.what;
    EXPECT_EQ(Completions().size(), before) << k.what;
  }
  b->system_state = running;
}

TEST_F(LineOpen, CreatedDevicesTakeTheirPermanentIds) {
  G_tsp_bastblp->restart_mode = 0;
  EXPECT_EQ(TSPI_providerCreateLineDevice(kLineBase + 5, 900), 0);
  EXPECT_EQ(trk[1].dwDeviceID, kLineBase + 5);
  G_tsp_bastblp->restart_mode = VTSP_RESTART;
  EXPECT_EQ(TSPI_providerCreateLineDevice(kLineBase + 5, 900), 0);
  EXPECT_EQ(trk[1].dwDeviceID, 900u);
  EXPECT_EQ(TSPI_providerCreateLineDevice(kLineBase + 7, 901), 0);
  EXPECT_EQ(vext[1].dwDeviceID, 901u);

  HICON icon = nullptr;
  EXPECT_EQ(TSPI_lineGetIcon(0, u"TAPI/LINE", &icon), 0);
  EXPECT_NE(icon, nullptr);
  EXPECT_EQ(TSPI_lineGetIcon(0, u"tapi/phone", &icon), LINEERR_INVALDEVICECLASS);
  EXPECT_EQ(TSPI_lineGetIcon(0, nullptr, &icon), LINEERR_OPERATIONFAILED);
}

}  // namespace
