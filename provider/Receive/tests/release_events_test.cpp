// The release of a call over the call-table fixture, in the branches the
// other tests do not reach: an extension's searches by the event's key when
// the key itself holds nothing, the Outlook flag that leaves out the
// DISCONNECTED state on an extension (and only there), and a trunk's
// release that takes the related call ID from its partners.
#include "calltables_fixture.h"

#include <string>

using namespace cttest;

namespace {

class ReleaseEvents : public CtTest {
 protected:
  void SetUp() override {
    CtTest::SetUp();
    G_tsp_bastblp->brigeMode = 0;
    G_tsp_bastblp->TelType = 1;
    OpenTrunk(0);
  }
  void TearDown() override {
    G_tsp_bastblp->outlook_mode = 0;
    CtTest::TearDown();
  }
  int Release(const char *port, const char *key, const char *far, const char *other, const char *kind = nullptr) {
    if (kind == nullptr) return RunOnPort(rcv_Event_Disconnect, &(tmp = Event(port, key, far, {other})));
    return RunOnPort(rcv_Event_Disconnect, &(tmp = Event(port, key, far, {other, kind})));
  }
  int Busy(const char *port, const char *key, const char *other, const char *disc) {
    // The parts are paired by their codes.
    tmp = Event(port, key, "    ", {other, "", "", "", disc});
    memcpy(tmp.code, "BS", 2);
    RunOnPort(rcv_Event_Busy1, &tmp);
    tmp = Event(port, "   ", "    ", {"    "});
    memcpy(tmp.code, "0C", 2);
    return RunOnPort(rcv_Event_Busy2, &tmp);
  }
  std::vector<DWORD> Told(HTAPILINE l) {
    std::vector<DWORD> r;
    for (auto &m : rec.Of(l, LINE_CALLSTATE)) r.push_back((DWORD)m.p1);
    return r;
  }
  void Reset() {
    for (auto *c : {&ext[0].call, &ext[1].call, &ext[2].call, &trk[0].call, &vext[0].call})
      for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) com_callclear(c->calltblp, i);
    rec.Clear();
  }
  VTSP_EVENTPART tmp;
};

const DWORD D = LINECALLSTATE_DISCONNECTED, I = LINECALLSTATE_IDLE;

// A release that names no party, at an extension whose make call still
// waits for the PBX (its marker set, no party yet): the PBX releases only a
// call it knows, so the make call is not ended. Ended, it would be IDLE when
// the PBX answers the make call, which then finds it moved on and leaves its
// request to an event that never comes.
TEST_F(ReleaseEvents, ReleaseNamingNoPartyLeavesAMakeCallWaitingForThePbxAlone) {
  Reset();
  VTSP_CALLTBLENTRY *made = Call("E001", "000", "", DRBTSP_MKCALL, nullptr, nullptr, 0x502);
  made->callreq_state = PBRQMAKECALL;
  made->dwRequestID = 77;
  Release("E001", "000", "    ", "");
  EXPECT_EQ(made->dwCallStates, (DWORD)DRBTSP_MKCALL);
  EXPECT_EQ(made->callreq_state, (DWORD)PBRQMAKECALL);
  EXPECT_TRUE(Told(ExtLine(0)).empty());

  // On a trunk the release names no party either when the talking call is
  // dropped: that call ends, the make call made before it stays.
  VTSP_CALLTBLENTRY *out = Call("T001", "000", "", DRBTSP_MKCALL, nullptr, nullptr, 0x503);
  out->callreq_state = PBRQMAKECALL;
  out->dwRequestID = 78;
  VTSP_CALLTBLENTRY *talking = Call("T001", "000", "E002", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x504);
  rec.Clear();
  Release("T001", "000", "    ", "");
  EXPECT_EQ(out->dwCallStates, (DWORD)DRBTSP_MKCALL);
  EXPECT_EQ(talking->dwCallStates, I);
}

// An extension's release when the event's key holds no call of the party:
// key 251 looks on 000 and 250, key 000 on 250, 251 and then any key, key
// 250 on 251 and 250 and then any key, a key showing a virtual extension on
// itself and then any key; other keys find nothing. An UNKNOWN call found
// on any key by a transfer release ("1") is refused; from key 000 the
// line's talking call then moves to key 000.
TEST_F(ReleaseEvents, ExtensionReleaseLooksOnOtherKeysByTheEventsKey) {
  struct Call1 {
    const char *key;
    DWORD state;
  };
  struct Case {
    const char *what, *evkey, *kind;
    std::vector<Call1> calls;  // the first is with T001, the others with E002
    int rc;
    DWORD first_after;
    const char *second_key;  // the second call's key after the event
  } cases[] = {
      {"251 finds key 000", "251", nullptr, {{"000", LINECALLSTATE_CONNECTED}}, 0, I, nullptr},
      {"251 finds key 250", "251", nullptr, {{"250", LINECALLSTATE_CONNECTED}}, 0, I, nullptr},
      {"251 does not look on numbered keys", "251", nullptr, {{"005", LINECALLSTATE_CONNECTED}}, -1,
       LINECALLSTATE_CONNECTED, nullptr},
      {"000 finds key 250", "000", nullptr, {{"250", LINECALLSTATE_CONNECTED}}, 0, I, nullptr},
      {"000 finds key 251", "000", nullptr, {{"251", LINECALLSTATE_CONNECTED}}, 0, I, nullptr},
      {"000 finds any key", "000", nullptr, {{"007", LINECALLSTATE_CONNECTED}}, 0, I, nullptr},
      {"000 refuses an UNKNOWN call on a transfer release", "000", "1",
       {{"007", LINECALLSTATE_UNKNOWN}, {"009", LINECALLSTATE_CONNECTED}}, -1, LINECALLSTATE_UNKNOWN, "000"},
      {"250 finds key 251", "250", nullptr, {{"251", LINECALLSTATE_CONNECTED}}, 0, I, nullptr},
      {"250 finds any key", "250", nullptr, {{"007", LINECALLSTATE_CONNECTED}}, 0, I, nullptr},
      {"250 refuses an UNKNOWN call on a transfer release, keys kept", "250", "1",
       {{"007", LINECALLSTATE_UNKNOWN}, {"009", LINECALLSTATE_CONNECTED}}, -1, LINECALLSTATE_UNKNOWN, "009"},
      {"virtual-extension key finds itself", "002", nullptr, {{"002", LINECALLSTATE_CONNECTED}}, 0, I, nullptr},
      {"virtual-extension key finds any key", "002", nullptr, {{"007", LINECALLSTATE_CONNECTED}}, 0, I, nullptr},
      {"other key finds nothing elsewhere", "003", nullptr, {{"007", LINECALLSTATE_CONNECTED}}, -1,
       LINECALLSTATE_CONNECTED, nullptr},
  };
  memcpy(keys[0][1].brg_port, "V001", 4);  // key 2 shows a virtual extension
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    Reset();
    std::vector<VTSP_CALLTBLENTRY *> c;
    for (size_t n = 0; n < k.calls.size(); n++)
      c.push_back(Call("E001", k.calls[n].key, n == 0 ? "T001" : "E002", k.calls[n].state, nullptr, nullptr,
                       0x501 + (LONGLONG)n));
    EXPECT_EQ(Release("E001", k.evkey, "    ", "T001", k.kind), k.rc);
    EXPECT_EQ(c[0]->dwCallStates, k.first_after);
    if (k.second_key != nullptr) {
      EXPECT_EQ(std::string(c[1]->key_no, 3), k.second_key);
    }
    EXPECT_EQ(Told(ExtLine(0)), (k.rc == 0 ? std::vector<DWORD>{D, I} : std::vector<DWORD>{}));
  }
}

// A key shows a trunk's call twice with the same party: a copy still going
// and an earlier one ended that TAPI has not closed yet. A release on that
// key, which the finder's state masks leave to its fallback, ends the copy
// still going: the ended one, taken in its place, was made a call again
// (UNKNOWN while the trunk still talked) and the live copy kept its state.
TEST_F(ReleaseEvents, ReleaseOnAKeyEndsTheCopyStillGoingNotOneEndedAlready) {
  struct Case {
    const char *what;
    DWORD trunk_state;
  } cases[] = {{"the trunk is idle", VTSP_IDLE}, {"the trunk still talks", VTSP_CONNECTED}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Reset();
    trk[0].trk_state = k.trunk_state;
    trk[0].pkfd_flag = 2;
    VTSP_CALLTBLENTRY *live = Call("E001", "007", "T001", LINECALLSTATE_UNKNOWN, nullptr, nullptr, 0x601);
    VTSP_CALLTBLENTRY *ended = Call("E001", "007", "T001", LINECALLSTATE_IDLE, nullptr, nullptr, 0x602);
    EXPECT_EQ(Release("E001", "007", "    ", "T001"), 0);
    EXPECT_EQ(ended->dwCallStates, I);
    if (k.trunk_state == VTSP_IDLE) {
      EXPECT_EQ(live->dwCallStates, I);
    }
    for (const auto &m : rec.Of(ExtLine(0), LINE_CALLSTATE)) EXPECT_NE(m.call, (HTAPICALL)0x602);
    EXPECT_FALSE(rec.Of(ExtLine(0), LINE_CALLSTATE).empty());
  }
  trk[0].trk_state = VTSP_IDLE;
  trk[0].pkfd_flag = 0;
}

// The Outlook flag leaves out an extension's DISCONNECTED where the call
// goes on to IDLE (the release, a key telephone's release while its trunk
// still talks, and the busy tone's release), and nowhere else: a release
// told DISCONNECTED only, the far end's release of a call the trunk keeps,
// and the lines of trunks are told as without it.
TEST_F(ReleaseEvents, OutlookFlagLeavesOutOnlyAnExtensionsDisconnectedBeforeIdle) {
  struct Case {
    const char *what;
    int kind;  // 0 release on key 000, 1 key telephone's release on key 005, 2 busy release
    const char *port, *other, *item1;
    DWORD before;
    DWORD pkfd;
    const char *far;
    std::vector<DWORD> plain, outlook;
  } cases[] = {
      {"extension release", 0, "E001", "E002", nullptr, LINECALLSTATE_CONNECTED, 0, "    ", {D, I}, {I}},
      {"extension release told DISCONNECTED only", 0, "E001", "E002", "1", LINECALLSTATE_CONNECTED, 0, "    ", {D},
       {D}},
      {"key telephone, trunk still talking", 1, "E003", "T001", nullptr, LINECALLSTATE_CONNECTED, 2, "    ", {D, I},
       {I}},
      {"key telephone, trunk kept by the far end", 1, "E003", "T001", nullptr, LINECALLSTATE_ONHOLD, 2, "    ",
       {I}, {I}},
      {"busy release on an extension", 2, "E001", "E002", "1", LINECALLSTATE_CONNECTED, 0, "    ", {D}, {}},
      {"busy release on a trunk", 2, "T001", "E002", "1", LINECALLSTATE_CONNECTED, 0, "    ", {D}, {D}},
      {"trunk release", 0, "T001", "E002", nullptr, LINECALLSTATE_CONNECTED, 0, "    ", {D, I}, {D, I}},
  };
  ext[2].term_kind = 2;
  for (auto &k : cases) {
    for (DWORD outlook : {0u, 1u}) {
      SCOPED_TRACE(std::string(k.what) + (outlook ? ", Outlook" : ""));
      Reset();
      G_tsp_bastblp->outlook_mode = outlook;
      trk[0].trk_state = k.kind == 1 ? VTSP_CONNECTED : VTSP_IDLE;
      trk[0].pkfd_flag = k.pkfd;
      const char *key = k.kind == 1 ? "005" : "000";
      VTSP_CALLTBLENTRY *c = Call(k.port, key, k.other, k.before, nullptr, nullptr, 0x501);
      int rc = k.kind == 2 ? Busy(k.port, key, k.other, k.item1) : Release(k.port, key, k.far, k.other, k.item1);
      ASSERT_EQ(rc, 0);
      HTAPILINE l = k.port[0] == 'T' ? trk[0].htLine : k.port[3] == '3' ? ExtLine(2) : ExtLine(0);
      EXPECT_EQ(Told(l), outlook ? k.outlook : k.plain);
      EXPECT_NE(c->dwCallStates, k.before);
    }
  }
}

// A trunk's release takes the related call ID from the party it talked
// with: a real extension's call with the trunk (third party only, and not
// an UNKNOWN one), or, towards a conference, the trunk's other conferenced
// call; a virtual extension's call keeps it.
TEST_F(ReleaseEvents, TrunkReleaseTakesTheIdFromItsPartner) {
  struct Case {
    const char *what, *item0;
    DWORD mode, partner_state;
    bool dropped;
  } cases[] = {
      {"extension partner", "E001", VTSP_MODE_3RDPARTY, LINECALLSTATE_CONNECTED, true},
      {"extension partner, UNKNOWN", "E001", VTSP_MODE_3RDPARTY, LINECALLSTATE_UNKNOWN, false},
      {"extension partner, first party", "E001", VTSP_MODE_1STPARTY, LINECALLSTATE_CONNECTED, false},
      {"virtual extension partner", "E005", VTSP_MODE_3RDPARTY, LINECALLSTATE_CONNECTED, false},
      {"conference, first party", "C001", VTSP_MODE_1STPARTY, LINECALLSTATE_CONFERENCED, true},
      {"conference, third party", "C001", VTSP_MODE_3RDPARTY, LINECALLSTATE_CONFERENCED, true},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    Reset();
    G_tsp_bastblp->tsp_mode = k.mode;
    const bool conf = k.item0[0] == 'C';
    const DWORD R = rcv_NewRelatedCallID();
    VTSP_CALLTBL *tp = nullptr, *pp = nullptr;
    DWORD ti = 0, pi = 0;
    VTSP_CALLTBLENTRY *t = Call("T001", "000", k.item0, conf ? LINECALLSTATE_CONFERENCED : LINECALLSTATE_CONNECTED,
                                &tp, &ti, 0x501);
    t->dwRelatedCallID = R;
    ASSERT_EQ(rcv_InsertRelatedCallIDTBL(tp, ti, R), 0);
    // The partner: the party's call with the trunk, or the trunk's other
    // call in the conference.
    VTSP_CALLTBLENTRY *p = conf ? Call("T001", "000", "E002", k.partner_state, &pp, &pi, 0x502)
                                : Call(k.item0, "000", "T001", k.partner_state, &pp, &pi, 0x601);
    const DWORD PR = conf ? rcv_NewRelatedCallID() : R;
    p->dwRelatedCallID = PR;
    ASSERT_EQ(rcv_InsertRelatedCallIDTBL(pp, pi, PR), 0);
    ASSERT_EQ(Release("T001", "000", "    ", k.item0), 0);
    EXPECT_EQ(t->dwCallStates, I);
    EXPECT_EQ(p->dwRelatedCallID, k.dropped ? 0u : PR);
    HTAPILINE pl = conf ? trk[0].htLine : k.item0[3] == '5' ? (HTAPILINE)0 : ExtLine(0);
    size_t infos = 0;
    for (auto &m : rec.Of(pl, LINE_CALLINFO)) infos += m.call == (HTAPICALL)p->htCall;
    EXPECT_EQ(infos, k.dropped ? 1u : 0u);
    p->dwCallStates = I;
  }
}

// A released consultation gives the call waiting for the transfer on its
// key back to hold (told ONHOLD, its related call ID dropped) on every line
// kind; a released call that was not talking leaves it waiting. A
// multi-function telephone's waiting call returns to the key of the trunk
// or virtual extension that shows it.
TEST_F(ReleaseEvents, ReleasedConsultationGivesTheWaitingCallBackToHold) {
  const DWORD PT = LINECALLSTATE_ONHOLDPENDTRANSFER, HD = LINECALLSTATE_ONHOLD;
  struct Case {
    const char *what, *port, *kind;
    DWORD before, teltype, bridge;
    const char *hparty, *hkaso;
    DWORD hafter;
    const char *hkey;
    DWORD haddr;
  } cases[] = {
      {"trunk, transfer release", "T001", "1", LINECALLSTATE_CONNECTED, 1, 0, "E004", "    ", HD, "000", 99},
      {"trunk, ringback released", "T001", nullptr, LINECALLSTATE_RINGBACK, 1, 0, "E004", "    ", HD, "000", 99},
      {"trunk, a call no longer talking", "T001", nullptr, LINECALLSTATE_DISCONNECTED, 1, 0, "E004", "    ", PT, "000",
       99},
      {"virtual extension, blind transfer release", "E005", "6", LINECALLSTATE_CONNECTED, 1, 0, "E004", "    ", HD,
       "000", 99},
      {"extension", "E001", nullptr, LINECALLSTATE_CONNECTED, 1, 1, "T001", "    ", HD, "000", 99},
      {"multi-function telephone, trunk's key", "E001", nullptr, LINECALLSTATE_CONNECTED, 2, 1, "T001", "    ", HD,
       "001", 1},
      {"multi-function telephone, trunk's key, bridge mode 0", "E001", nullptr, LINECALLSTATE_CONNECTED, 2, 0, "T001",
       "    ", HD, "001", 0},
      {"multi-function telephone, virtual extension's key", "E002", nullptr, LINECALLSTATE_CONNECTED, 2, 1, "E004",
       "E005", HD, "002", 2},
  };
  OpenVext();
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    Reset();
    G_tsp_bastblp->TelType = k.teltype;
    G_tsp_bastblp->brigeMode = k.bridge;
    trk[0].trk_state = VTSP_IDLE;
    VTSP_CALLTBLENTRY *c = Call(k.port, "000", "E003", k.before, nullptr, nullptr, 0x501);
    VTSP_CALLTBL *hp = nullptr;
    DWORD hi = 0;
    VTSP_CALLTBLENTRY *h = Call(k.port, "000", k.hparty, PT, &hp, &hi, 0x502);
    memcpy(h->kaso_portnum, k.hkaso, 4);
    h->dwAddressID = 99;
    const DWORD R = rcv_NewRelatedCallID();
    h->dwRelatedCallID = R;
    ASSERT_EQ(rcv_InsertRelatedCallIDTBL(hp, hi, R), 0);
    ASSERT_EQ(Release(k.port, "000", "    ", "E003", k.kind), 0);
    EXPECT_NE(c->dwCallStates, k.before);
    EXPECT_EQ(h->dwCallStates, k.hafter);
    EXPECT_EQ(std::string(h->key_no, 3), k.hkey);
    EXPECT_EQ(h->dwAddressID, k.haddr);
    EXPECT_EQ(h->dwRelatedCallID, k.hafter == HD ? 0u : R);
    HTAPILINE l = k.port[0] == 'T' ? trk[0].htLine : k.port[3] == '5' ? vext[0].htLine : ExtLine(k.port[3] - '1');
    size_t held = 0;
    for (auto &m : rec.Of(l, LINE_CALLSTATE)) held += m.call == (HTAPICALL)0x502 && m.p1 == HD;
    EXPECT_EQ(held, k.hafter == HD ? 1u : 0u);
  }
}

}  // namespace
