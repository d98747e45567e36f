// The port status snapshot, the event stock and the calls in progress at
// start-up, from the stand-in's answers for its example configuration with
// calls, bridged keys and CAP key ports.
#include "tables_fixture.h"

#include <pbx/config_file.h>
#include <pbx/ports.h>

using namespace tbltest;
using pbx::make_port;
using pbx::PortKind;

namespace {

std::uint16_t E(unsigned n) { return make_port(PortKind::Extension, n); }

pbx::Config Example(const char *name) {
  std::filesystem::path p = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / ".." / "pbx" / "configs" / name;
  pbx::Config c;
  std::string error;
  EXPECT_TRUE(pbx::load_config_file(p.string(), c, error)) << error;
  return c;
}

const VTSP_CALLTBLENTRY *OnKey(const std::vector<const VTSP_CALLTBLENTRY *> &calls, const char *key) {
  for (const auto *e : calls)
    if (strncmp(e->key_no, key, 3) == 0) return e;
  return nullptr;
}

const VTSP_CALLTBLENTRY *To(const std::vector<const VTSP_CALLTBLENTRY *> &calls, const char *port) {
  for (const auto *e : calls)
    if (strncmp(e->dsportno, port, 4) == 0) return e;
  return nullptr;
}

} // namespace

TEST_F(TablesTest, SnapshotMakesTheCallsInProgress) {
  pbx::Config c = Example("third-party-calls.conf");
  Build(c);
  BuildKeys();
  ASSERT_EQ(req_dtspSetPortStatusAll(), 0) << TspLog();

  // Trunk 1 rings back to E001 after a transfer: its own call is connected,
  // E001's key 3 offers it as a transfer, E002's key 5 holds it.
  EXPECT_EQ(trk[0].trk_state, 7u);
  auto t1 = Calls(trk[0].call);
  ASSERT_EQ(t1.size(), 1u);
  EXPECT_EQ(t1[0]->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
  EXPECT_STREQ(t1[0]->dsportno, "E002");
  EXPECT_EQ(t1[0]->dwTrunk, 1u);
  auto e1 = Calls(ext[0].call);
  const VTSP_CALLTBLENTRY *k3 = OnKey(e1, "003");
  ASSERT_NE(k3, nullptr);
  EXPECT_EQ(k3->dwCallStates, (DWORD)LINECALLSTATE_OFFERING);
  EXPECT_EQ(k3->dwReason, (DWORD)LINECALLREASON_TRANSFER);
  EXPECT_STREQ(k3->dsportno, "T001");
  EXPECT_EQ(k3->dwTrunk, 1u);
  EXPECT_EQ(k3->dwAddressID, 3u);
  auto e2 = Calls(ext[1].call);
  const VTSP_CALLTBLENTRY *k5 = OnKey(e2, "005");
  ASSERT_NE(k5, nullptr);
  EXPECT_EQ(k5->dwCallStates, (DWORD)LINECALLSTATE_ONHOLD);
  EXPECT_EQ(k5->dwReason, (DWORD)LINECALLREASON_DIRECT);
  EXPECT_EQ(ext[0].keytblp[2].key_state, 7u);
  EXPECT_EQ(ext[1].keytblp[4].key_state, 7u);

  // E002 has a message waiting; its CAP key A001 (on key 6) shows a call.
  EXPECT_NE(ext[1].devstatusflags & LINEDEVSTATUSFLAGS_MSGWAIT, 0u);
  EXPECT_EQ(cap[0].capkey_state, 6u);
  const VTSP_CALLTBLENTRY *k6 = OnKey(e2, "006");
  ASSERT_NE(k6, nullptr);
  EXPECT_STREQ(k6->dsportno, "A001");
  EXPECT_EQ(k6->dwCallStates, (DWORD)LINECALLSTATE_UNKNOWN);
  EXPECT_EQ(k6->dwTrunk, 0xFFFFFFFFu);
  EXPECT_EQ(ext[1].keytblp[5].key_state, 6u);

  // E003 holds a conference on C001 with E004 and trunk 2.
  auto e3 = Calls(ext[2].call);
  const VTSP_CALLTBLENTRY *conf = To(e3, "C001");
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(conf->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
  EXPECT_EQ(conf->dwOrigin, (DWORD)LINECALLORIGIN_CONFERENCE);
  EXPECT_EQ(conf->hdConfCall, conf->hdCall);
  for (const char *member : {"E004", "T002"}) {
    const VTSP_CALLTBLENTRY *m = To(e3, member);
    ASSERT_NE(m, nullptr) << member;
    EXPECT_EQ(m->dwCallStates, (DWORD)LINECALLSTATE_CONFERENCED);
    EXPECT_EQ(m->hdConfCall, conf->hdCall);
  }
  // Trunk 2 in the conference: its member call to E003.
  auto t2 = Calls(trk[1].call);
  const VTSP_CALLTBLENTRY *t2m = To(t2, "E003");
  ASSERT_NE(t2m, nullptr);
  EXPECT_EQ(t2m->dwCallStates, (DWORD)LINECALLSTATE_CONFERENCED);

  EXPECT_EQ(this->conf[0].conf_state, 6u);
  EXPECT_EQ(ext[3].ext_state, 8u);
  EXPECT_EQ(Calls(ext[0].call).size(), 1u); // E001 idle apart from the trunk's appearance
}

// An extension's active call found in its table already (a trunk's
// appearance on its key, state not yet known) is the extension's active
// call as one made new would be: the call it holds pending a transfer
// waits on it.
TEST_F(TablesTest, AnActiveCallFoundAtStartUpIsTheOneItsHeldCallWaitsOn) {
  Build(pbx::small_config());
  BuildKeys();
  const VTSP_CALLHNDL found = req_createNewCall(1, 0, "E001", 0, "T001", VTSP_CONNECTED, LINECALLREASON_DIRECT, 0);
  ASSERT_NE(found, 0u);
  VTSP_CALLTBLENTRY *f = com_dtspCallEntry(found);
  ASSERT_NE(f, nullptr);
  f->dwCallStates = LINECALLSTATE_UNKNOWN;
  VTSP_STATPARAM p;
  memset(&p, 0, sizeof(p));
  memcpy(p.own_port, "E001", 4);
  p.status = VTSP_CONNECTED;
  p.active_key = 0;
  memcpy(p.active_portno, "T001", 4);
  p.callwait_key = p.hold_key = p.cnf_hold_key = -1;
  memcpy(p.int_hold_portno, "E003", 4);
  p.last_hold_key = 0;
  ASSERT_EQ(req_InitialCallCreate_Extension(0, &p), 0) << TspLog();
  EXPECT_EQ(f->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
  auto calls = Calls(ext[0].call);
  ASSERT_EQ(calls.size(), 2u);
  const VTSP_CALLTBLENTRY *held = To(calls, "E003");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->dwCallStates, (DWORD)LINECALLSTATE_ONHOLDPENDTRANSFER);
  EXPECT_EQ(held->hdConsultCall, f->hdCall);
}

TEST_F(TablesTest, StatusQueriesAndTheirPorts) {
  Build(Example("third-party-calls.conf"));
  BuildKeys();
  link.sent.clear();
  ASSERT_EQ(req_dtspSetPortStatusAll(), 0) << TspLog();
  std::vector<pbx::Bytes> want = {{'S', 1, 0x00, 0x10}, {'S', 1, 0x00, 0x20}, {'S', 0, 0xFF, 0x0F},
                                  {'S', 1, 0x00, 0x30}, {'S', 1, 0x00, 0x40}, {'S', 1, 0x00, 0x80}};
  EXPECT_EQ(link.sent, want);
}

TEST_F(TablesTest, EventsBetweenStatusAnswersAreStockedAndLoaded) {
  Build(Example("third-party-calls.conf"));
  BuildKeys();
  pbx::Bytes event = pbx::event_payload(0x00, E(2));
  link.tamper = [&](const pbx::Bytes &req, std::vector<pbx::Bytes> &answers) {
    if (req[0] == 'S' && req[1] == 1 && req[3] == 0x10) answers.insert(answers.begin() + 1, event);
    if (req[0] == 'S' && req[1] == 0) answers.push_back(event);
  };
  ASSERT_EQ(req_dtspSetPortStatusAll(), 0) << TspLog();
  // The second event comes behind the last answer of its sweep and is read by
  // the next sweep's wait.
  EXPECT_EQ(link.stocked.size(), 2u);
  ASSERT_EQ(req_dtspStcEvtToMem(), 0);
  ASSERT_NE(G_tsp_stkevtp, nullptr);
  EXPECT_EQ(G_tsp_stkevtsize, (DWORD)(link.stocked[0].size() + link.stocked[1].size()));
  EXPECT_EQ(memcmp(G_tsp_stkevtp, link.stocked[0].data(), link.stocked[0].size()), 0);
  EXPECT_EQ(G_tsp_stkevtp[G_tsp_stkevtsize], 0);
}

TEST_F(TablesTest, LoadingTheStockAgainKeepsOneRegion) {
  Build(Example("third-party-calls.conf"));
  BuildKeys();
  pbx::Bytes event = pbx::event_payload(0x00, E(2));
  link.tamper = [&](const pbx::Bytes &req, std::vector<pbx::Bytes> &answers) {
    if (req[0] == 'S' && req[1] == 0) answers.push_back(event);
  };
  ASSERT_EQ(req_dtspSetPortStatusAll(), 0) << TspLog();
  ASSERT_EQ(req_dtspStcEvtToMem(), 0);
  ASSERT_NE(G_tsp_stkevtp, nullptr);
  const DWORD handles = plat_HandleCount();
  // As a rebuild does it: the sweep and the load again, ten times.
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(req_dtspSetPortStatusAll(), 0) << TspLog();
    ASSERT_EQ(req_dtspStcEvtToMem(), 0);
  }
  ASSERT_NE(G_tsp_stkevtp, nullptr);
  EXPECT_EQ(plat_HandleCount(), handles);
}

TEST_F(TablesTest, NoStockFileIsNoError) {
  Build(pbx::small_config());
  ASSERT_EQ(req_dtspStcEvtToMem(), 0);
  EXPECT_EQ(G_tsp_stkevtp, nullptr);
}

TEST_F(TablesTest, PbxWithoutGroupsConferencePortsOrVoiceMailStarts) {
  pbx::Counts n;
  n.extensions = 3;
  n.trunks = 1;
  pbx::Config c = pbx::make_config(n);
  Build(c);
  BuildKeys();
  EXPECT_EQ(req_dtspSetPortStatusAll(), 0) << TspLog();
  EXPECT_EQ(req_k7qxTrgAll(), 0) << TspLog();
}

TEST_F(TablesTest, StatusMap) {
  const std::pair<DWORD, DWORD> map[] = {{0, LINECALLSTATE_IDLE},        {99, LINECALLSTATE_IDLE},
                                         {1, LINECALLSTATE_OFFERING},    {2, LINECALLSTATE_DIALTONE},
                                         {3, LINECALLSTATE_DIALING},     {4, LINECALLSTATE_RINGBACK},
                                         {5, LINECALLSTATE_BUSY},        {6, LINECALLSTATE_CONNECTED},
                                         {11, LINECALLSTATE_CONNECTED},  {12, LINECALLSTATE_CONNECTED},
                                         {7, LINECALLSTATE_ONHOLD},      {8, LINECALLSTATE_CONFERENCED},
                                         {9, LINECALLSTATE_ONHOLDPENDCONF}, {10, LINECALLSTATE_ONHOLDPENDTRANSFER},
                                         {13, LINECALLSTATE_SPECIALINFO}, {14, LINECALLSTATE_PROCEEDING},
                                         {16, LINECALLSTATE_DISCONNECTED}, {18, LINECALLSTATE_UNKNOWN}};
  for (auto [s, want] : map) {
    DWORD got = 0;
    EXPECT_EQ(req_dtspStatDrbtoTapi(s, &got), 0) << s;
    EXPECT_EQ(got, want) << s;
  }
  for (DWORD s : {15u, 17u, 19u, 98u, 255u}) {
    DWORD got = 0;
    EXPECT_EQ(req_dtspStatDrbtoTapi(s, &got), -1) << s;
    EXPECT_EQ(got, 9999u);
  }
}

TEST_F(TablesTest, TrunkGroupStatusMakesBridgedCalls) {
  pbx::Config c = Example("third-party-calls.conf");
  for (std::uint8_t s : {11, 4, 15}) {
    SCOPED_TRACE(int(s));
    TearDown();
    SetUp();
    c.trunk_groups[0].status.status = s;
    Build(c);
    BuildKeys();
    int r = req_dtspSetPortStatusAll();
    if (s == 15) {
      // A status the call states cannot take fails the snapshot.
      EXPECT_EQ(r, -1);
      EXPECT_NE(TspLog().find("req_dtspSetBrgCallStat"), std::string::npos);
      continue;
    }
    ASSERT_EQ(r, 0) << TspLog();
    const VTSP_CALLTBLENTRY *g = To(Calls(ext[0].call), "G001"); // E001 key 4 shows the group
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->dwCallStates, s == 11 ? (DWORD)LINECALLSTATE_ONHOLD : (DWORD)LINECALLSTATE_OFFERING);
    EXPECT_EQ(strncmp(g->key_no, "004", 3), 0);
  }
}

// Without bridged keys (BrigeMode 0) a key that shows another port hears
// of that port's connection and its end only: a call the snapshot made on
// it for a port that rings or holds would never end. The keys still take
// the ports' states.
TEST_F(TablesTest, WithoutBridgedKeysTheSnapshotMakesNoCallOnAKeyShowingAnotherPort) {
  pbx::Config c = Example("third-party-calls.conf");
  c.trunk_groups[0].status.status = 4;
  Build(c, 0, 0);
  BuildKeys();
  ASSERT_EQ(req_dtspSetPortStatusAll(), 0) << TspLog();
  EXPECT_EQ(Calls(trk[0].call).size(), 1u) << "the trunk's own call";
  auto e1 = Calls(ext[0].call), e2 = Calls(ext[1].call);
  EXPECT_EQ(OnKey(e1, "003"), nullptr) << "E001's key showing trunk 1";
  EXPECT_EQ(OnKey(e2, "005"), nullptr) << "E002's key showing trunk 1";
  EXPECT_EQ(To(e1, "G001"), nullptr) << "E001's key showing the trunk group";
  EXPECT_EQ(OnKey(e2, "006"), nullptr) << "E002's key showing the CAP key port";
  EXPECT_EQ(ext[0].keytblp[2].key_state, 7u);
  EXPECT_EQ(ext[1].keytblp[4].key_state, 7u);
  EXPECT_EQ(ext[1].keytblp[5].key_state, 6u);
}

// A rebuild meets the calls TAPI was told IDLE and has not closed yet: a
// trunk group's call shown on E001's key 4 before, still held by TAPI. The
// snapshot's call on the key is another call: it never takes the ended one,
// whose handle TAPI holds, but gets an entry of its own.
TEST_F(TablesTest, ABridgedCallOfTheSnapshotNeverTakesAnEndedCallTapiHolds) {
  pbx::Config c = Example("third-party-calls.conf");
  c.trunk_groups[0].status.status = 4;
  Build(c);
  BuildKeys();
  char kind = 0;
  DWORD px = 0, pg = 0, ix = 0;
  VTSP_CALLHNDL h = 0;
  VTSP_ERRCODE code = 0;
  DWORD detail = 0;
  ASSERT_EQ(com_dtspMakeCallHndl("E001", &kind, &px, &pg, &ix, &h, &code, &detail), 0);
  VTSP_CALLTBLENTRY *held = com_dtspCallEntry(h);
  ASSERT_NE(held, nullptr);
  held->htCall = 0x7711;
  held->dwCallStates = LINECALLSTATE_IDLE;
  memcpy(held->myportno, "E001", 4);
  memcpy(held->dsportno, "G001", 4);
  memcpy(held->key_no, "004", 3);

  ASSERT_EQ(req_dtspSetPortStatusAll(), 0) << TspLog();
  EXPECT_EQ(held->dwCallStates, (DWORD)LINECALLSTATE_IDLE) << "the snapshot took the call TAPI holds";
  EXPECT_EQ(held->htCall, 0x7711);
  const VTSP_CALLTBLENTRY *g = To(Calls(ext[0].call), "G001");
  ASSERT_NE(g, nullptr);
  EXPECT_NE(g, held);
  EXPECT_EQ(g->dwCallStates, (DWORD)LINECALLSTATE_OFFERING);
  EXPECT_EQ(strncmp(g->key_no, "004", 3), 0);
}

// Answers the snapshot cannot take end it with an error record; an answer
// that never comes ends it at the time-out.
TEST_F(TablesTest, BadStatusAnswersFail) {
  struct Case {
    const char *what;
    std::function<void(const pbx::Bytes &, std::vector<pbx::Bytes> &)> change;
    bool logged;
  };
  auto members = [](std::vector<pbx::Bytes> &answers, unsigned count) {
    for (auto &a : answers)
      if (a[1] == 0 && a[2] == 3) { // E003's long answer
        a.resize(27);
        a.push_back((BYTE)count);
        for (unsigned i = 0; i < count; i++) a.insert(a.end(), {0x01, 0x00});
        a.push_back(0);
      }
  };
  const Case cases[] = {
      {"33 conference members", [&](const pbx::Bytes &r, auto &a) { if (r[0] == 'S' && r[1] == 0) members(a, 33); }, true},
      {"short trunk answer", [](const pbx::Bytes &r, auto &a) { if (r[0] == 'S' && r[3] == 0x10) a[0].resize(5); }, true},
      {"long answer cut", [](const pbx::Bytes &r, auto &a) { if (r[0] == 'S' && r[1] == 0) a[0].resize(20); }, true},
      {"answer of another trunk", [](const pbx::Bytes &r, auto &a) { if (r[0] == 'S' && r[3] == 0x10) a[1][2] = 9; }, false},
      {"no answers", [](const pbx::Bytes &r, auto &a) { if (r[0] == 'S') a.clear(); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Build(Example("third-party-calls.conf"));
    BuildKeys();
    link.tamper = c.change;
    EXPECT_EQ(req_dtspSetPortStatusAll(), -1);
    if (c.logged) {
      EXPECT_NE(TspLog().find("ErrorCode"), std::string::npos);
    }
  }
}

TEST_F(TablesTest, FirstPartySnapshotAsksItsOwnPorts) {
  pbx::Config c = Example("first-party.conf");
  Build(c, 1, 1, 0);
  ASSERT_EQ(req_k7qxMakeKeyTbl(), 0);
  ASSERT_EQ(req_dtspMakeBridgeData(), 0) << TspLog();
  link.sent.clear();
  ASSERT_EQ(req_dtspSetPortStatus(), 0) << TspLog();
  // The own extension last, with the long form.
  ASSERT_FALSE(link.sent.empty());
  EXPECT_EQ(link.sent.back(), (pbx::Bytes{'S', 0, 0x01, 0x00}));
  EXPECT_EQ(ext[0].ext_state, 6u);
  EXPECT_NE(ext[0].devstatusflags & LINEDEVSTATUSFLAGS_MSGWAIT, 0u);
  const VTSP_CALLTBLENTRY *a = To(Calls(ext[0].call), "T001");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
  EXPECT_EQ(strncmp(a->key_no, "002", 3), 0);
}

// Key bytes of the long answer above 127 are key numbers, not negatives:
// 0xFF alone means "none".
TEST_F(TablesTest, HighKeyNumbersOfTheLongAnswerStayKeyNumbers) {
  pbx::Config c = pbx::small_config();
  pbx::ExtensionStatus &s = c.extensions[0].status;
  s.status = 6;
  s.active_key = 130;
  s.active_port = E(2);
  s.call_hold_kind = 0;
  s.call_hold_port = E(3);
  s.last_hold_key = 250;
  Build(c);
  BuildKeys();
  ASSERT_EQ(req_dtspSetPortStatusAll(), 0) << TspLog();
  auto calls = Calls(ext[0].call);
  const VTSP_CALLTBLENTRY *active = OnKey(calls, "130");
  ASSERT_NE(active, nullptr);
  EXPECT_STREQ(active->dsportno, "E002");
  EXPECT_EQ(active->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
  EXPECT_EQ(active->dwAddressID, 130u);
  // The call on key 250 was the last one held, with an active call: it waits
  // for the transfer.
  const VTSP_CALLTBLENTRY *held = OnKey(calls, "250");
  ASSERT_NE(held, nullptr);
  EXPECT_STREQ(held->dsportno, "E003");
  EXPECT_EQ(held->dwCallStates, (DWORD)LINECALLSTATE_ONHOLDPENDTRANSFER);
  EXPECT_EQ(held->hdConsultCall, active->hdCall);
  EXPECT_EQ(calls.size(), 2u);

  BYTE m[64] = {0};
  m[0] = VTSP_STX;
  m[8] = '0';
  for (DWORD at : {11u, 12u, 13u, 15u, 18u, 21u, 24u, 27u, 30u, 33u}) m[at] = 0xFF;
  m[14] = 6;
  m[15] = 164;
  m[21] = 251;
  m[36] = VTSP_ETX;
  VTSP_STATPARAM p;
  ASSERT_EQ(req_InitialCallCreate_SetParam(m, 37, &p), 0);
  EXPECT_EQ(p.active_key, 164);
  EXPECT_EQ(p.hold_key, 251);
  EXPECT_EQ(p.callwait_key, -1);
  EXPECT_EQ(p.last_hold_key, -1);
  EXPECT_EQ(p.agent_state, -1);
}
