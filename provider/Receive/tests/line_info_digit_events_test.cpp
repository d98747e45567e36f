// The line information events (forwarding in two parts, received UUI,
// reason, message waiting, charging), the digit and tone events and the
// "c" answers of the digit commands, over the call-table fixture: what each
// stores, the TAPI events it raises, and PBX input that is wrong.
#include "calltables_fixture.h"

#include <thread>

#include "call_events.h"
#include "vtsp_line.h"

using namespace cttest;

namespace {

class InfoEvents : public CtTest {
 protected:
  void SetUp() override {
    CtTest::SetUp();
    // E001 watched by E002's key 5 and E003's key 6.
    ext[0].brgtblp = Rows({{1, 5}, {2, 6}}, &ext[0].brgentrysu);
    trk[0].line_state = 3;
    trk[0].htLine = (HTAPILINE)0x300;
    trk[0].lpfnEventProc = LineEvent;
  }
  static VTSP_EVENTPART Ev(const char *code, const char *port, const char *key = "000", std::initializer_list<const char *> items = {}) {
    VTSP_EVENTPART e = Event(port, key, "    ", items);
    memcpy(e.code, code, 2);
    return e;
  }
  int Run(VTSP_EVT_PORTFN fn, VTSP_EVENTPART ev) {
    DWORD kind = 0, idx = 0;
    char port[5] = {};
    memcpy(port, ev.myport, 4);
    EXPECT_TRUE(rcv_evt_PortRow(port, &kind, &idx)) << port;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    EXPECT_EQ(com_ShiteiSemLock(VTSP_LOCK_LINE, port, INFINITE, &c, &d), 0);
    G_tsp_rcverrcode = 0;
    int rc = fn(kind, idx, rcv_evt_KeyNum(ev.keyno), &ev);
    EXPECT_EQ(com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d), 0);
    return rc;
  }
  int Forward(const char *port, std::initializer_list<const char *> first, std::initializer_list<const char *> second) {
    Run(rcv_Event_Forward1, Ev("FR", port, "   ", first));
    return Run(rcv_Event_Forward2, Ev("1F", port, "   ", second));
  }
  size_t Forwards(HTAPILINE l, DWORD key) {
    size_t n = 0;
    for (auto &m : rec.Of(l, LINE_ADDRESSSTATE)) n += m.p1 == key && m.p2 == LINEADDRESSSTATE_FORWARD;
    return n;
  }
  std::vector<DWORD> CallInfos(HTAPILINE l) {
    std::vector<DWORD> r;
    for (auto &m : rec.Of(l, LINE_CALLINFO)) r.push_back((DWORD)m.p1);
    return r;
  }
};

TEST_F(InfoEvents, ForwardingFillsTheSlotsAndTellsWatchersOnAChangeOnly) {
  // DND on; slot 1 from item 1, slot 2 from the first part's last field,
  // slots 3-4 from items 3-4, slots 5-8 from the second part.
  ASSERT_EQ(Forward("E001", {"\x01", "2001", "003", "2003", "2004", "2002"}, {"2005", "2006", "", "2008"}), 0);
  const VTSP_EXTTBL &x = ext[0];
  EXPECT_EQ(x.fwd_flag, 1u);
  const char *want[8] = {"2001", "2002", "2003", "2004", "2005", "2006", nullptr, "2008"};
  const BYTE codes[8] = {6, 7, 8, 10, 11, 12, 13, 15};
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(x.fwd[i].used, want[i] != nullptr ? 1u : 0u) << i;
    if (want[i] != nullptr) {
      EXPECT_STREQ(x.fwd[i].dest, want[i]) << i;
      EXPECT_EQ(x.fwd[i].fwd_kind, codes[i]) << i;
    }
  }
  EXPECT_EQ(Forwards(ExtLine(0), 0), 1u);
  EXPECT_EQ(Forwards(ExtLine(1), 5), 1u);
  EXPECT_EQ(Forwards(ExtLine(2), 6), 1u);

  // The same again: the line hears of it, the watchers do not.
  ASSERT_EQ(Forward("E001", {"\x01", "2001", "003", "2003", "2004", "2002"}, {"2005", "2006", "", "2008"}), 0);
  EXPECT_EQ(Forwards(ExtLine(0), 0), 2u);
  EXPECT_EQ(Forwards(ExtLine(1), 5), 1u);

  // A shorter destination leaves nothing of the longer one; a long one is
  // cut to 32 characters.
  std::string longdest(40, '9');
  ASSERT_EQ(Forward("E001", {"\x01", "7", "003", longdest.c_str(), "2004", "2002"}, {"2005", "2006", "", "2008"}), 0);
  EXPECT_STREQ(x.fwd[0].dest, "7");
  EXPECT_EQ(std::string(x.fwd[2].dest), std::string(32, '9'));
  EXPECT_EQ(Forwards(ExtLine(1), 5), 2u);

  // Everything empty: all slots free (their texts stay), DND off, watchers told.
  ASSERT_EQ(Forward("E001", {"\x00", "", "003", "", "", ""}, {"", "", "", ""}), 0);
  EXPECT_EQ(x.fwd_flag, 0u);
  for (int i = 0; i < 8; i++) EXPECT_EQ(x.fwd[i].used, 0u) << i;
  EXPECT_STREQ(x.fwd[0].dest, "7");
  EXPECT_EQ(Forwards(ExtLine(1), 5), 3u);

  // The query reads what the events stored: a forward to 2001 of both kinds
  // reads back as unconditional.
  ASSERT_EQ(Forward("E001", {"\x00", "2001", "003", "", "", ""}, {"2001", "", "", ""}), 0);
  std::vector<BYTE> scratch(VTSP_FWDLIST_SCRATCH, 0);
  ASSERT_EQ(dll_ConvertForwardList(1, 0, (LPLINEFORWARDLIST)scratch.data()), 0);
  auto *list = (LPLINEFORWARDLIST)scratch.data();
  ASSERT_EQ(list->dwNumEntries, 1u);
  EXPECT_EQ(list->ForwardList[0].dwForwardMode, (DWORD)LINEFORWARDMODE_UNCOND);
}

TEST_F(InfoEvents, ForwardingSecondPartNeedsItsOwnFirstPart) {
  // A 1F after another port's FR, or after no FR, changes nothing.
  Run(rcv_Event_Forward1, Ev("FR", "E002", "   ", {"\x01", "2001"}));
  EXPECT_EQ(Run(rcv_Event_Forward2, Ev("1F", "E001", "   ", {"2005"})), -1);
  Run(rcv_Event_ReceiveReason, Ev("RR", "E001", "001", {"    "}));  // another event between
  memcpy(G_tsp_evt1stbuff.code, "RB", 2);
  EXPECT_EQ(Run(rcv_Event_Forward2, Ev("1F", "E002", "   ", {"2005"})), -1);
  EXPECT_EQ(ext[0].fwd[4].used, 0u);
  EXPECT_EQ(ext[1].fwd[4].used, 0u);
  EXPECT_EQ(ext[1].fwd_flag, 0u);
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_ADDRESSSTATE).size(), 0u);
  // Trunks and the virtual extension keep forwarding too.
  ASSERT_EQ(Forward("T001", {"\x00", "", "003", "", "", ""}, {"0311", "", "", ""}), 0);
  EXPECT_EQ(trk[0].fwd[4].used, 1u);
  // A first part serves one second part: the same 1F again is refused.
  EXPECT_EQ(Run(rcv_Event_Forward2, Ev("1F", "T001", "   ", {"", "0322", "", ""})), -1);
  EXPECT_EQ(trk[0].fwd[5].used, 0u);
  EXPECT_EQ(Forwards((HTAPILINE)0x300, 0), 1u);
  ASSERT_EQ(Forward("E005", {"\x01", "", "003", "", "", ""}, {"", "", "", ""}), 0);
  EXPECT_EQ(vext[0].fwd_flag, 1u);
}

TEST_F(InfoEvents, UuiReasonWaitingAndCharging) {
  VTSP_CALLTBL *page = nullptr;
  DWORD idx = 0;
  VTSP_CALLTBLENTRY *e = Call("E001", "001", "E002", LINECALLSTATE_CONNECTED, &page, &idx, 0x7701);
  ASSERT_NE(e->uuitblp, nullptr);  // made with the call
  // RU: the call of port, key and other party.
  e->dwTrunk = 5;
  ASSERT_EQ(Run(rcv_Event_ReceiveUUI, Ev("RU", "E001", "001", {"E002", "hello"})), 0);
  EXPECT_EQ(e->uui_flag, 1u);
  EXPECT_EQ(e->uuitblp->len, 5u);
  EXPECT_EQ(std::string((char *)e->uuitblp->data, 5), "hello");
  EXPECT_NE(e->uuitblp->received, 0);
  EXPECT_EQ(e->dwTrunk, 0xFFFFFFFFu);  // the other party is no trunk
  EXPECT_NE(e->dwChangeMask & LINECALLINFOSTATE_TRUNK, 0u);
  ASSERT_EQ(Run(rcv_Event_ReceiveUUI, Ev("RU", "E001", "001", {"E002", std::string(128, 'u').c_str()})), 0);
  EXPECT_EQ(e->uuitblp->len, 128u);
  EXPECT_EQ(CallInfos(ExtLine(0)), (std::vector<DWORD>{LINECALLINFOSTATE_USERUSERINFO, LINECALLINFOSTATE_USERUSERINFO}));
  rec.Clear();
  // No call: -1 with the finder's error, nothing stored.
  EXPECT_EQ(Run(rcv_Event_ReceiveUUI, Ev("RU", "E001", "009", {"E002", "x"})), -1);
  EXPECT_EQ(G_tsp_rcverrcode, (VTSP_ERRCODE)VTSP_ERR_CALLSEARCH);
  // A call without a UUI area gets nothing (no flag that a release would fail on).
  VTSP_CALLTBLENTRY *bare = Call("E001", "002", "E003", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x7702);
  VTSP_UUITBL *area = bare->uuitblp;
  bare->uuitblp = nullptr;
  EXPECT_EQ(Run(rcv_Event_ReceiveUUI, Ev("RU", "E001", "002", {"E003", "x"})), -1);
  EXPECT_EQ(bare->uui_flag, 0u);
  bare->uuitblp = area;
  EXPECT_TRUE(rec.Of(ExtLine(0), LINE_CALLINFO).empty());

  // RR: reason and moved-to number; the line event only when asked.
  ASSERT_EQ(Run(rcv_Event_ReceiveReason, Ev("RR", "E001", "001", {"T001", "R12XX", std::string(40, '5').c_str()})), 0);
  EXPECT_EQ(std::string((const char *)e->devspec_rsv, 3), "R12");
  EXPECT_EQ(std::string(e->devspec_text, 32), std::string(32, '5'));
  EXPECT_EQ(e->dwTrunk, 1u);
  EXPECT_TRUE(rec.Of(ExtLine(0), LINE_LINEDEVSTATE).empty());
  EXPECT_EQ(CallInfos(ExtLine(0)), (std::vector<DWORD>{LINECALLINFOSTATE_DEVSPECIFIC}));
  ext[0].dwLineStates |= LINEDEVSTATE_DEVSPECIFIC;
  ASSERT_EQ(Run(rcv_Event_ReceiveReason, Ev("RR", "E001", "001", {"    ", "R1", "9"})), 0);
  EXPECT_EQ(std::string((const char *)e->devspec_rsv, 3), std::string("R1\0", 3));
  EXPECT_STREQ(e->devspec_text, "9");
  EXPECT_EQ(rec.Of(ExtLine(0), LINE_LINEDEVSTATE).size(), 1u);
  EXPECT_EQ(Run(rcv_Event_ReceiveReason, Ev("RR", "E002", "001", {"    ", "R1"})), -1);

  // MW on and off.
  rec.Clear();
  ASSERT_EQ(Run(rcv_Event_MassageWaiting, Ev("MW", "E002", "   ", {"1"})), 0);
  EXPECT_NE(ext[1].devstatusflags & LINEDEVSTATUSFLAGS_MSGWAIT, 0u);
  ASSERT_EQ(Run(rcv_Event_MassageWaiting, Ev("MW", "E002", "   ", {"0"})), 0);
  EXPECT_EQ(ext[1].devstatusflags & LINEDEVSTATUSFLAGS_MSGWAIT, 0u);
  auto lds = rec.Of(ExtLine(1), LINE_LINEDEVSTATE);
  ASSERT_EQ(lds.size(), 2u);
  EXPECT_EQ(lds[0].p1, (DWORD_PTR)LINEDEVSTATE_MSGWAITON);
  EXPECT_EQ(lds[1].p1, (DWORD_PTR)LINEDEVSTATE_MSGWAITOFF);
  EXPECT_EQ(Run(rcv_Event_MassageWaiting, Ev("MW", "T001", "   ", {"1"})), 0);  // trunks: nothing

  // CG: cut to the field; a call already IDLE that TAPI holds takes it too.
  rec.Clear();
  ASSERT_EQ(Run(rcv_Event_Charging, Ev("CG", "E001", "001", {"E002", std::string(127, '8').c_str()})), 0);
  EXPECT_EQ(std::string(e->charging), std::string(15, '8'));
  e->dwCallStates = LINECALLSTATE_IDLE;
  ASSERT_EQ(Run(rcv_Event_Charging, Ev("CG", "E001", "001", {"E002", "120YEN"})), 0);
  EXPECT_STREQ(e->charging, "120YEN");
  EXPECT_EQ(CallInfos(ExtLine(0)), (std::vector<DWORD>{LINECALLINFOSTATE_CHARGINGINFO, LINECALLINFOSTATE_CHARGINGINFO}));
  e->htCall = 0;
  EXPECT_EQ(Run(rcv_Event_Charging, Ev("CG", "E001", "001", {"E002", "1"})), -1);
  EXPECT_EQ(Run(rcv_Event_Charging, Ev("CG", "E001", "001", {"E004", "1"})), -1);
  com_callclear(page, idx);
}

TEST_F(InfoEvents, CapKeyPortsKeepTheCodeAndTrunkOnly) {
  std::vector<VTSP_CAPKEYTBL> cap(1);
  memset(cap.data(), 0, sizeof(VTSP_CAPKEYTBL));
  snprintf(cap[0].port, sizeof(cap[0].port), "A001");
  cap[0].brgtblp = Rows({{0, 3}}, &cap[0].brgentrysu);
  G_tsp_capkeytblp = cap.data();
  G_tsp_bastblp->capkey_portnum = 1;
  struct {
    VTSP_EVT_PORTFN fn;
    const char *code;
    DWORD state;
  } cases[] = {{rcv_Event_ReceiveUUI, "RU", 0x200000},       {rcv_Event_ReceiveReason, "RR", 2},
               {rcv_Event_MassageWaiting, "MW", 8},         {rcv_Event_Charging, "CG", 0x1000000},
               {rcv_Event_GatherDigits, "GD", LINE_GATHERDIGITS}, {rcv_Event_MonitorDigit, "MD", LINE_MONITORDIGITS},
               {rcv_Event_Generate, "GT", LINE_GENERATE}};
  for (auto &k : cases) {
    VTSP_EVENTPART ev = Ev(k.code, "A001", "003", {"T00212", "x"});
    EXPECT_EQ(k.fn(VTSP_EXTK_CAPKEY, 0, 3, &ev), 0) << k.code;
    EXPECT_EQ(cap[0].capkey_state, k.state) << k.code;
    EXPECT_STREQ(cap[0].trk_port, "T002") << k.code;
  }
  EXPECT_EQ(keys[0][2].key_state, 0u);  // the bridged key did not move
  EXPECT_EQ(rec.Count(ExtLine(0)), 0u);
  G_tsp_capkeytblp = nullptr;
  G_tsp_bastblp->capkey_portnum = 0;
}

// The guidance ends reach a CAP key's state, its trunk and the keys bridged
// to it; path-through data names no port: only the state moves.
TEST_F(InfoEvents, CapKeyGuidanceEndsAndPathThrough) {
  std::vector<VTSP_CAPKEYTBL> cap(1);
  memset(cap.data(), 0, sizeof(VTSP_CAPKEYTBL));
  snprintf(cap[0].port, sizeof(cap[0].port), "A001");
  cap[0].brgtblp = Rows({{3, 4}}, &cap[0].brgentrysu);
  G_tsp_capkeytblp = cap.data();
  G_tsp_bastblp->capkey_portnum = 1;
  struct {
    VTSP_EVT_PORTFN fn;
    const char *code, *item0;
    DWORD state;
    const char *trunk;
    DWORD key;  // the bridged key's state after it
  } cases[] = {
      {rcv_Event_GMStopRec, "39", "T002", VTSP_CONFERENCED, "T002", VTSP_UNKNOWN},
      {rcv_Event_GMStopPlay, "GS", "T001", VTSP_CONFERENCED, "T001", VTSP_IDLE},
      {rcv_Event_PathThrough, "PT", "DATA", VTSP_OFFERING, "T001", VTSP_IDLE},
  };
  for (auto &k : cases) {
    keys[3][3].key_state = VTSP_IDLE;
    VTSP_EVENTPART ev = Ev(k.code, "A001", "000", {k.item0, "0"});
    EXPECT_EQ(k.fn(VTSP_EXTK_CAPKEY, 0, 0, &ev), 0) << k.code;
    EXPECT_EQ(cap[0].capkey_state, k.state) << k.code;
    EXPECT_STREQ(cap[0].trk_port, k.trunk) << k.code;
    EXPECT_EQ(keys[3][3].key_state, k.key) << k.code;
  }
  EXPECT_EQ(rec.Count(ExtLine(0)), 0u);
  G_tsp_capkeytblp = nullptr;
  G_tsp_bastblp->capkey_portnum = 0;
}

// ---------------------------------------------------------------------------

class DigitEvents : public InfoEvents {
 protected:
  VTSP_CALLTBLENTRY *call = nullptr;
  WCHAR buf[20] = {};
  void SetUp() override {
    InfoEvents::SetUp();
    call = Call("E001", "001", "E002", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x7701);
    for (auto &w : buf) w = u'#';
  }
  void Gathering(DWORD id, DWORD n) {
    call->dwEndToEndID = id;
    call->lpDigitBuf = buf;
    call->dwNumDigits = n;
  }
  static VTSP_EVENTPART Gd(DWORD id, const char *digits, const char *term) {
    VTSP_EVENTPART ev = Ev("GD", "E001", "001", {"E002", "xxxx", digits, term});
    com_PutLE32(ev.item[1].data, id);
    return ev;
  }
  std::vector<LineMsg> Of(DWORD msg) { return rec.Of(ExtLine(0), msg); }
};

TEST_F(DigitEvents, GatherEndsByEachTermination) {
  struct {
    const char *term;
    DWORD want;
  } terms[] = {{"BF", LINEGATHERTERM_BUFFERFULL}, {"TD", LINEGATHERTERM_TERMDIGIT}, {"FT", LINEGATHERTERM_FIRSTTIMEOUT},
               {"IT", LINEGATHERTERM_INTERTIMEOUT}, {"CL", LINEGATHERTERM_CANCEL}, {"ZZ", 0}};
  DWORD id = 0x100;
  for (auto &t : terms) {
    rec.Clear();
    Gathering(++id, 4);
    ASSERT_EQ(Run(rcv_Event_GatherDigits, Gd(id, "12", t.term)), 0) << t.term;
    auto m = Of(LINE_GATHERDIGITS);
    ASSERT_EQ(m.size(), 1u) << t.term;
    EXPECT_EQ(m[0].p1, t.want) << t.term;
    EXPECT_EQ(m[0].p2, id) << t.term;
    EXPECT_EQ(m[0].call, (HTAPICALL)0x7701);
    EXPECT_EQ(call->dwEndToEndID, 0u);
    EXPECT_EQ(call->lpDigitBuf, nullptr);
  }
  // The digits and zeros up to the application's count, not one more.
  EXPECT_EQ(buf[0], u'1');
  EXPECT_EQ(buf[1], u'2');
  EXPECT_EQ(buf[2], 0);
  EXPECT_EQ(buf[3], 0);
  EXPECT_EQ(buf[4], u'#');
}

TEST_F(DigitEvents, GatherBadInputFillsNothingItShouldNot) {
  // More than 16 digits: the first 16, within the count; no zeros.
  Gathering(7, 16);
  ASSERT_EQ(Run(rcv_Event_GatherDigits, Gd(7, "12345678901234567890", "BF")), 0);
  EXPECT_EQ(buf[15], u'6');
  EXPECT_EQ(buf[16], u'#');
  // A count above 16 still copies no more than the 16 the conversion holds.
  for (auto &w : buf) w = u'#';
  Gathering(8, 20);
  ASSERT_EQ(Run(rcv_Event_GatherDigits, Gd(8, "1", "BF")), 0);
  EXPECT_EQ(buf[0], u'1');
  EXPECT_EQ(buf[15], 0);
  EXPECT_EQ(buf[16], u'#');
  // Another ID than the pending one: the old gathering's end is told, the
  // pending one keeps its buffer and ID.
  for (auto &w : buf) w = u'#';
  rec.Clear();
  Gathering(9, 4);
  ASSERT_EQ(Run(rcv_Event_GatherDigits, Gd(3, "55", "CL")), 0);
  EXPECT_EQ(buf[0], u'#');
  EXPECT_EQ(call->dwEndToEndID, 9u);
  EXPECT_EQ(call->lpDigitBuf, (LPVOID)buf);
  ASSERT_EQ(Of(LINE_GATHERDIGITS).size(), 1u);
  EXPECT_EQ(Of(LINE_GATHERDIGITS)[0].p2, 3u);
  // No buffer: still told.
  call->lpDigitBuf = nullptr;
  ASSERT_EQ(Run(rcv_Event_GatherDigits, Gd(9, "55", "TD")), 0);
  EXPECT_EQ(Of(LINE_GATHERDIGITS).size(), 2u);
  // A short ID, no active call: -1, nothing sent.
  VTSP_EVENTPART shortid = Gd(9, "1", "TD");
  shortid.item[1].len = 3;
  EXPECT_EQ(Run(rcv_Event_GatherDigits, shortid), -1);
  call->dwCallStates = LINECALLSTATE_ONHOLD;
  EXPECT_EQ(Run(rcv_Event_GatherDigits, Gd(9, "1", "TD")), -1);
  EXPECT_EQ(Run(rcv_Event_Generate, Gd(9, "1", "TD")), -1);
  EXPECT_EQ(Run(rcv_Event_MonitorDigit, Ev("MD", "E001", "007", {"E002", "5"})), -1);
  EXPECT_EQ(Of(LINE_GATHERDIGITS).size(), 2u);
  // A closed line: nothing, 0.
  ext[0].line_state = 1;
  EXPECT_EQ(Run(rcv_Event_GatherDigits, Gd(9, "1", "TD")), 0);
}

TEST_F(DigitEvents, MonitorAndGenerate) {
  ASSERT_EQ(Run(rcv_Event_MonitorDigit, Ev("MD", "E001", "001", {"T002", "5"})), 0);
  auto m = Of(LINE_MONITORDIGITS);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].p1, (DWORD_PTR)'5');
  EXPECT_EQ(m[0].p2, (DWORD_PTR)LINEDIGITMODE_DTMF);
  EXPECT_EQ(call->dwTrunk, 2u);
  VTSP_EVENTPART gt = Ev("GT", "E001", "001", {"E002", "xxxx", "0"});
  com_PutLE32(gt.item[1].data, 0x44);
  call->dwEndToEndID = 0x44;
  ASSERT_EQ(Run(rcv_Event_Generate, gt), 0);
  gt.item[2].data[0] = '1';
  ASSERT_EQ(Run(rcv_Event_Generate, gt), 0);
  auto g = Of(LINE_GENERATE);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].p1, (DWORD_PTR)LINEGENERATETERM_DONE);
  EXPECT_EQ(g[0].p2, 0x44u);
  EXPECT_EQ(g[1].p1, (DWORD_PTR)LINEGENERATETERM_CANCEL);
  // Only a call-back placeholder on the line: not the active call.
  call->dwCallStates = LINECALLSTATE_UNKNOWN;
  call->dwReason = LINECALLREASON_UNPARK;
  call->dsportno[0] = '\0';
  EXPECT_EQ(Run(rcv_Event_Generate, gt), -1);
  EXPECT_EQ(Of(LINE_GENERATE).size(), 2u);
}

// The "c" answers, as the dispatcher calls them (the line's lock held).
class CommandAnswers : public DigitEvents {
 protected:
  int Answer(VTSP_RCV_CALLFN fn, char result, const char *pbxcode) {
    memset(G_tsp_ercvbuff, 0, 32);
    G_tsp_ercvbuff[VTSP_RCV_RESULT] = (BYTE)result;
    memcpy(G_tsp_ercvbuff + VTSP_RCV_ERROR, pbxcode, 3);
    G_tsp_rcverrcode = 0;
    VTSP_CALLTBL *page = nullptr;
    DWORD idx = 0;
    EXPECT_EQ(rcv_calltbl_addrget((VTSP_CALLHNDL)call->hdCall, &page, &idx), 0);
    return fn(VTSP_EXTK_EXT, 0, idx, page);
  }
  // A command waiting for its answer; a generation's beside a gathering
  // that runs (ID 0x66).
  void Pending(DWORD pbrq) {
    call->callreq_state = pbrq;
    call->dwRequestID = VTSP_REQID_CMD;
    bool generate = pbrq == PBRQGENERATEDIGITS || pbrq == PBRQGENERATETONE;
    call->dwEndToEndID = generate ? 0x66 : 0x55;
    call->dwGenerateE2EID = generate ? 0x55 : 0;
    call->lpDigitBuf = buf;
    call->dwNumDigits = 4;
  }
};

TEST_F(CommandAnswers, RefusedCommandsEndWithTheirEvent) {
  struct Case {
    VTSP_RCV_CALLFN fn;
    DWORD pbrq, msg;
    char result;
    const char *code;
    DWORD term;
    VTSP_ERRCODE err;
  } cases[] = {
      {rcv_GatherDigits, PBRQGATHERDIGITS, LINE_GATHERDIGITS, '1', "001", LINEGATHERTERM_BUFFERFULL, 0},
      {rcv_GatherDigits, PBRQGATHERDIGITS, LINE_GATHERDIGITS, '1', "000", 0x80000000, 0},
      {rcv_GatherDigits, PBRQGATHERDIGITS, LINE_GATHERDIGITS, '1', "254", 0x80000048, 0},
      {rcv_GatherDigits, PBRQGATHERDIGITS, LINE_GATHERDIGITS, '1', "255", 0x80000000, 0},
      {rcv_GatherDigits, PBRQGATHERDIGITS, LINE_GATHERDIGITS, '1', "077", 0x80000000, 0x600A},
      {rcv_GatherDigits, PBRQGATHERDIGITS, LINE_GATHERDIGITS, '7', "000", 0x80000000, 0x6009},
      {rcv_GenerateDigits, PBRQGENERATEDIGITS, LINE_GENERATE, '1', "001", 0x80000000, 0x600A},
      {rcv_GenerateTone, PBRQGENERATETONE, LINE_GENERATE, '1', "254", 0x80000048, 0},
      {rcv_MonitorDigits, PBRQNONE, LINE_MONITORDIGITS, '1', "000", 0x80000000, 0},
  };
  for (auto &k : cases) {
    rec.Clear();
    Pending(k.pbrq);
    if (k.fn == rcv_MonitorDigits) call->dwRequestID = 0;
    int rc = Answer(k.fn, k.result, k.code);
    EXPECT_EQ(rc, k.err == 0 ? 0 : -1) << k.code << k.result;
    EXPECT_EQ(G_tsp_rcverrcode, k.err) << k.code << k.result;
    auto m = Of(k.msg);
    ASSERT_EQ(m.size(), 1u) << k.code;
    if (k.msg == LINE_MONITORDIGITS) {
      EXPECT_EQ(m[0].p1, 0u);
      EXPECT_EQ(m[0].p2, k.term);
    } else {
      EXPECT_EQ(m[0].p1, k.term) << k.code << k.result;
      EXPECT_EQ(m[0].p2, 0x55u);
      if (k.pbrq == PBRQGATHERDIGITS) {
        EXPECT_EQ(call->dwEndToEndID, 0u);
      } else {
        EXPECT_EQ(call->dwGenerateE2EID, 0u);
        EXPECT_EQ(call->dwEndToEndID, 0x66u);
        EXPECT_EQ(call->lpDigitBuf, (LPVOID)buf);
      }
      EXPECT_EQ(call->callreq_state, (DWORD)PBRQNONE);
      EXPECT_EQ(call->dwRequestID, 0u);
    }
    if (k.pbrq == PBRQGATHERDIGITS) {
      EXPECT_EQ(call->lpDigitBuf, nullptr);
    }
  }
  // Success: the operation runs; the gathering keeps its ID and buffer.
  rec.Clear();
  Pending(PBRQGATHERDIGITS);
  EXPECT_EQ(Answer(rcv_GatherDigits, '0', "000"), 0);
  EXPECT_EQ(call->callreq_state, (DWORD)PBRQNONE);
  EXPECT_EQ(call->dwEndToEndID, 0x55u);
  EXPECT_EQ(call->lpDigitBuf, (LPVOID)buf);
  // The call no longer waits (time-out or a later request): 0x904, nothing.
  EXPECT_EQ(Answer(rcv_GenerateDigits, '1', "000"), -1);
  EXPECT_EQ(G_tsp_rcverrcode, (VTSP_ERRCODE)0x904);
  EXPECT_EQ(rec.Count(ExtLine(0)), 0u);
}

} // namespace
