// The held, guidance-end and path-through events: the far end's hold on an
// extension (its state only) and on a trunk (CONNECTED again, the talk
// mark), the LINE_DEVSPECIFIC codes of a guidance message's end, only to an
// open line, path-through results completing the line's send (also when the
// result comes before the answer) and the PBX's own data kept in order up to
// the full table.
#include "rcv_fixture.h"

#include "path_through.h"
#include "vtsp_calltables.h"

#include <string>

using namespace rcvtest;

namespace {

struct Msg {
  HTAPICALL call;
  DWORD msg, p1, p2;
};
std::mutex g_mu;
std::vector<Msg> g_msgs;

void CALLBACK Proc(HTAPILINE, HTAPICALL c, DWORD msg, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR) {
  std::lock_guard<std::mutex> g(g_mu);
  g_msgs.push_back({c, msg, (DWORD)p1, (DWORD)p2});
}

class FeatureEvents : public RcvTest {
protected:
  std::vector<VTSP_PATHTBL> path_e = std::vector<VTSP_PATHTBL>(101);
  std::vector<VTSP_PATHTBL> path_t = std::vector<VTSP_PATHTBL>(101);

  void SetUp() override {
    RcvTest::SetUp();
    for (auto &x : ext) x.line_state = 3, x.lpfnEventProc = Proc;
    trk[0].line_state = 3;
    trk[0].lpfnEventProc = Proc;
    vext[0].line_state = 3;
    vext[0].lpfnEventProc = Proc;
    memset(path_e.data(), 0, path_e.size() * sizeof(VTSP_PATHTBL));
    memset(path_t.data(), 0, path_t.size() * sizeof(VTSP_PATHTBL));
    ext[0].pathtblp = path_e.data();
    ext[0].pathtbl_num = 101;
    trk[0].pathtblp = path_t.data();
    trk[0].pathtbl_num = 101;
    std::lock_guard<std::mutex> g(g_mu);
    g_msgs.clear();
  }
  void TearDown() override {
    ext[0].pathtblp = nullptr;
    trk[0].pathtblp = nullptr;
    RcvTest::TearDown();
  }

  static VTSP_EVENTPART Ev(const char *code, const char *port, const char *key, std::vector<std::string> items) {
    VTSP_EVENTPART e;
    memset(&e, 0, sizeof(e));
    e.kind = 'e';
    memcpy(e.code, code, 2);
    memcpy(e.myport, port, 4);
    memcpy(e.keyno, key, 3);
    memcpy(e.dsport, "    ", 4);
    for (size_t k = 0; k < items.size() && k < 6; k++) {
      e.item[k].len = (DWORD)items[k].size();
      memcpy(e.item[k].data, items[k].data(), items[k].size());
    }
    return e;
  }
  std::vector<Msg> Msgs(DWORD msg) {
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<Msg> out;
    for (auto &m : g_msgs)
      if (m.msg == msg) out.push_back(m);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(g_mu);
    g_msgs.clear();
  }
  // A call of the port on key 001 with the far end T001.
  VTSP_CALLTBLENTRY *Call(const char *port, DWORD state, LONGLONG htcall) {
    VTSP_CALLHNDL h = MakeCall(port, PBRQNONE, 0);
    VTSP_CALLTBLENTRY *e = com_dtspCallEntry(h);
    memcpy(e->myportno, port, 4);
    memcpy(e->key_no, "001", 3);
    memcpy(e->dsportno, "T001", 4);
    e->dwCallStates = state;
    e->htCall = htcall;
    return e;
  }
};

TEST_F(FeatureEvents, GuidanceEndCodesOnlyToOpenLines) {
  struct Case {
    DWORD kind, idx;
    const char *code;
    const char *item1;
    bool heard;
    DWORD p1;
  } cases[] = {
      {VTSP_EXTK_EXT, 0, "GS", "0", true, 0x20000000}, {VTSP_EXTK_EXT, 0, "GS", "1", true, 0x10000000},
      {VTSP_EXTK_EXT, 0, "GS", "2", true, 0},          {VTSP_EXTK_TRK, 0, "GS", "0", true, 0x20000000},
      {VTSP_EXTK_TRK, 0, "39", "0", true, 0x20000001}, {VTSP_EXTK_TRK, 0, "39", "1", true, 0x10000001},
      {VTSP_EXTK_TRK, 0, "39", "", true, 0},           {VTSP_EXTK_EXT, 0, "39", "0", false, 0},
      {VTSP_EXTK_VEXT, 0, "GS", "0", false, 0},        {VTSP_EXTK_VEXT, 0, "39", "0", false, 0},
  };
  ext[0].dwLineStates = LINEDEVSTATE_DEVSPECIFIC;
  for (const auto &k : cases) {
    Clear();
    VTSP_EVENTPART ev = Ev(k.code, "E001", "001", {"T001", k.item1});
    auto fn = k.code[0] == 'G' ? rcv_Event_GMStopPlay : rcv_Event_GMStopRec;
    EXPECT_EQ(fn(k.kind, k.idx, 1, &ev), 0);
    auto d = Msgs(LINE_DEVSPECIFIC);
    std::string what = std::string(k.code) + k.item1 + " kind " + std::to_string(k.kind);
    ASSERT_EQ(d.size(), k.heard ? 1u : 0u) << what;
    if (k.heard) {
      EXPECT_EQ(d[0].p1, k.p1) << what;
      EXPECT_EQ(d[0].call, nullptr) << what;
    }
    // The line-device notice only where the line asked for it.
    EXPECT_EQ(Msgs(LINE_LINEDEVSTATE).size(), k.heard && k.kind == VTSP_EXTK_EXT ? 1u : 0u) << what;
  }
  // A closed line hears nothing.
  Clear();
  trk[0].line_state = 1;
  VTSP_EVENTPART ev = Ev("39", "T001", "001", {"T001", "0"});
  EXPECT_EQ(rcv_Event_GMStopRec(VTSP_EXTK_TRK, 0, 1, &ev), 0);
  EXPECT_TRUE(Msgs(LINE_DEVSPECIFIC).empty());
}

TEST_F(FeatureEvents, PathThroughResultCompletesTheWaitingSend) {
  ext[0].path_reqid = 0x51;
  VTSP_EVENTPART ok = Ev("PT", "E001", "000", {"OK 12"});
  EXPECT_EQ(rcv_Event_PathThrough(VTSP_EXTK_EXT, 0, 0, &ok), 0);
  EXPECT_EQ(rec.Count(0x51), 1u);
  EXPECT_EQ(rec.Result(0x51), 0);
  EXPECT_EQ(ext[0].path_reqid, 0u);
  EXPECT_EQ(path_e[0].path_flag, 1u);
  EXPECT_EQ(std::string((char *)path_e[0].path_data, path_e[0].path_len), "OK 12");
  EXPECT_TRUE(Msgs(LINE_DEVSPECIFIC).empty());
  // "ERROR" completes with 0 as well; its text is for "SR:".
  trk[0].path_reqid = 0x52;
  VTSP_EVENTPART err = Ev("PT", "T001", "000", {"ERROR 7"});
  EXPECT_EQ(rcv_Event_PathThrough(VTSP_EXTK_TRK, 0, 0, &err), 0);
  EXPECT_EQ(rec.Result(0x52), 0);
  EXPECT_EQ(std::string((char *)path_t[0].path_data, path_t[0].path_len), "ERROR 7");
  // A result with nothing waiting and no send outstanding: stored only.
  EXPECT_EQ(rcv_Event_PathThrough(VTSP_EXTK_EXT, 0, 0, &ok), 0);
  EXPECT_EQ(rec.completions.size(), 2u);

  // The result before the answer: the answer completes the send at once
  // and leaves nothing waiting.
  memcpy(G_tsp_bastblp->req_code, "PT", 2);
  memcpy(G_tsp_bastblp->req_port, "E001", 4);
  EXPECT_EQ(rcv_Event_PathThrough(VTSP_EXTK_EXT, 0, 0, &ok), 0);
  G_tsp_bastblp->tspRequestID = 0x53;
  TakePbxsdrv();
  PutAnswer('r', "PT", "E001", 0x53);
  EXPECT_EQ(rcv_ProcessMessage(), 0);
  EXPECT_EQ(rec.Count(0x53), 1u);
  EXPECT_EQ(rec.Result(0x53), 0);
  EXPECT_EQ(ext[0].path_reqid, 0u);
  // The next send waits for its own result again.
  G_tsp_bastblp->tspRequestID = 0x54;
  TakePbxsdrv();
  PutAnswer('r', "PT", "E001", 0x54);
  EXPECT_EQ(rcv_ProcessMessage(), 0);
  EXPECT_EQ(rec.Count(0x54), 0u);
  EXPECT_EQ(ext[0].path_reqid, 0x54u);
}

TEST_F(FeatureEvents, UnsolicitedDataKeptInOrderUntilTheTableIsFull) {
  ext[0].dwLineStates = LINEDEVSTATE_DEVSPECIFIC;
  for (int n = 1; n <= 101; n++) {
    std::string data = "data" + std::to_string(n);
    VTSP_EVENTPART ev = Ev("PT", "E001", "000", {data});
    EXPECT_EQ(rcv_Event_PathThrough(VTSP_EXTK_EXT, 0, 0, &ev), 0);
  }
  auto d = Msgs(LINE_DEVSPECIFIC);
  ASSERT_EQ(d.size(), 101u);
  for (int n = 1; n <= 100; n++) {
    EXPECT_EQ(d[n - 1].p1, 0x80000000u);
    EXPECT_EQ(d[n - 1].p2, (DWORD)("data" + std::to_string(n)).size());
    EXPECT_EQ(std::string((char *)path_e[n].path_data, path_e[n].path_len), "data" + std::to_string(n));
  }
  EXPECT_EQ(d[100].p1, 0x40000000u);
  EXPECT_EQ(d[100].p2, 0u);
  EXPECT_EQ(path_e[0].path_flag, 0u);
  EXPECT_EQ(Msgs(LINE_LINEDEVSTATE).size(), 101u);
  // A freed record takes the next data.
  path_e[7].path_flag = 0;
  VTSP_EVENTPART ev = Ev("PT", "E001", "000", {"late"});
  EXPECT_EQ(rcv_Event_PathThrough(VTSP_EXTK_EXT, 0, 0, &ev), 0);
  EXPECT_EQ(std::string((char *)path_e[7].path_data, path_e[7].path_len), "late");
  // An item claiming more than its 128 bytes is kept at 128.
  path_e[8].path_flag = 0;
  VTSP_EVENTPART big = Ev("PT", "E001", "000", {std::string(128, 'z')});
  big.item[0].len = 500;
  EXPECT_EQ(rcv_Event_PathThrough(VTSP_EXTK_EXT, 0, 0, &big), 0);
  EXPECT_EQ(path_e[8].path_len, 128u);
  // A closed line still keeps the data, silently.
  Clear();
  ext[0].line_state = 1;
  path_e[9].path_flag = 0;
  EXPECT_EQ(rcv_Event_PathThrough(VTSP_EXTK_EXT, 0, 0, &ev), 0);
  EXPECT_EQ(path_e[9].path_flag, 1u);
  EXPECT_TRUE(Msgs(LINE_DEVSPECIFIC).empty());
}

TEST_F(FeatureEvents, FarEndHoldOnExtensionAndTrunk) {
  VTSP_CALLTBLENTRY *e = Call("E001", LINECALLSTATE_CONNECTED, 0x61);
  VTSP_EVENTPART hd = Ev("HD", "E001", "001", {"T001"});
  EXPECT_EQ(rcv_Event_Held(VTSP_EXTK_EXT, 0, 1, &hd), 0);
  EXPECT_EQ(ext[0].ext_state, 11u);
  hd = Ev("HD", "E001", "001", {"T001", "1"});
  EXPECT_EQ(rcv_Event_Held(VTSP_EXTK_EXT, 0, 1, &hd), 0);
  EXPECT_EQ(ext[0].ext_state, 12u);
  EXPECT_EQ(e->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
  EXPECT_TRUE(Msgs(LINE_CALLSTATE).empty());

  // The trunk's call was held by this side: CONNECTED again, told once.
  VTSP_CALLTBLENTRY *t = Call("T001", LINECALLSTATE_ONHOLD, 0x62);
  memcpy(t->dsportno, "E002", 4);
  hd = Ev("HD", "T001", "001", {"E002"});
  EXPECT_EQ(rcv_Event_Held(VTSP_EXTK_TRK, 0, 1, &hd), 0);
  EXPECT_EQ(t->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
  EXPECT_EQ(t->dwOldCallStates, (DWORD)LINECALLSTATE_ONHOLD);
  EXPECT_EQ(trk[0].trk_state, (DWORD)VTSP_CONNECTED);
  EXPECT_EQ(trk[0].pkfd_flag, 1u);
  auto cs = Msgs(LINE_CALLSTATE);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].call, (HTAPICALL)0x62);
  EXPECT_EQ(cs[0].p1, (DWORD)LINECALLSTATE_CONNECTED);
  trk[0].pkfd_flag = 2;
  EXPECT_EQ(rcv_Event_Held(VTSP_EXTK_TRK, 0, 1, &hd), 0);
  EXPECT_EQ(Msgs(LINE_CALLSTATE).size(), 1u);  // already connected
  EXPECT_EQ(trk[0].pkfd_flag, 1u);

  // No call of that key and party: -1 with the finder's error.
  hd = Ev("HD", "E002", "001", {"T001"});
  G_tsp_rcverrcode = 0;
  EXPECT_EQ(rcv_Event_Held(VTSP_EXTK_EXT, 1, 1, &hd), -1);
  EXPECT_EQ(ext[1].ext_state, 0u);
}

// The link is lost: every waiting send fails once; nothing is left waiting.
TEST_F(FeatureEvents, WaitingPathThroughFailsWhenTheLinkIsLost) {
  ext[1].path_reqid = 0x71;
  trk[0].path_reqid = 0x72;
  rcv_PathFailAll();
  EXPECT_EQ(rec.Result(0x71), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(rec.Result(0x72), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(ext[1].path_reqid, 0u);
  EXPECT_EQ(trk[0].path_reqid, 0u);
  rcv_PathFailAll();
  EXPECT_EQ(rec.completions.size(), 2u);
}

}  // namespace
