// The bridged key propagation over tables built by the real third-party
// start-up (the request thread's table build) against the PBX stand-in with
// the example configuration that has calls in progress and bridged keys:
// T001 on key 3 of E001 and key 5 of E002, E002 on key 2 of E001 (market 0,
// so that the start-up does not sweep the CAP key ports).
#include "../../Common/tests/common1_fixture.h"

#include "pbx/config_file.h"
#include "pbx/standin.h"
#include "vtsp_calltables.h"
#include "vtsp_driver.h"
#include "vtsp_event.h"
#include "vtsp_link.h"
#include "vtsp_lock.h"
#include "vtsp_rcv.h"
#include "vtsp_req.h"
#include "vtsp_socket.h"
#include "vtsp_tables.h"

#include <chrono>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;

namespace {

std::string BinDir() {
  if (const char *d = getenv("TLV_BIN_DIR")) return d;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

struct Msg {
  HTAPILINE line;
  DWORD msg;
  DWORD_PTR p1, p2;
};
std::mutex G_mu;
std::vector<Msg> G_msgs;
std::vector<std::string> G_bad;
const char *G_evport = nullptr;

// Asked from a thread of its own: the event procedure runs on the thread that
// holds the lines, and taking a lock it holds is a fault of the lock order.
bool LockHeld(const char *port) { return !c1test::LineLockFree(port); }

// TAPI's line event procedure: records, answers LINE_NEWCALL, and checks that
// only the event port's and the notified line's locks are held.
void CALLBACK LineEvent(HTAPILINE l, HTAPICALL, DWORD msg, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR) {
  static uintptr_t next = 0x9000;
  if (msg == LINE_NEWCALL) *(HTAPICALL *)p2 = (HTAPICALL)next++;
  std::lock_guard<std::mutex> g(G_mu);
  G_msgs.push_back({l, msg, p1, p2});
  DWORD row = (DWORD)((uintptr_t)l - 0x100);
  for (DWORD i = 0; i < G_tsp_bastblp->ext_portnum; i++) {
    const char *p = G_tsp_exttblp[i].port;
    bool want = i == row || (G_evport != nullptr && strncmp(p, G_evport, 4) == 0);
    if (LockHeld(p) != want) G_bad.push_back(std::string(p) + (want ? " free" : " held"));
  }
}

class BridgeE2E : public c1test::CommonTest {
protected:
  pbx::Config config;
  std::unique_ptr<pbx::StandIn> pbx;

  void SetUp() override {
    CommonTest::SetUp();
    std::string err;
    std::string conf = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() /
                       "pbx" / "configs" / "third-party-calls.conf";
    ASSERT_TRUE(pbx::load_config_file(conf, config, err)) << err;
    // The sweep over the 999 CAP key ports is not what these tests are about
    // and floods the loopback link of a loaded machine; market 0 skips it.
    config.system.destination = 0;
    SeedRequired();
    ASSERT_EQ(com_dtspMakeLogDir(), 0);
    MakeBase();
    VTSP_BASTBL *b = G_tsp_bastblp;
    b->tsp_mode = VTSP_MODE_3RDPARTY;
    b->brigeMode = 1;
    b->socktimer = 2;
    b->dwLoglvl = VTSP_LOGLVL_ERRLOG;
    b->tspRequestID = VTSP_REQID_NONE;
    b->pbx_sock = b->req_sock = INVALID_SOCKET;
    snprintf(b->myipaddress, sizeof(b->myipaddress), "127.0.0.1");
    b->dwNumLines = (DWORD)(config.extensions.size() + config.trunks.size() + config.virtual_extensions.size());
    b->dwNumPhones = (DWORD)config.extensions.size();
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_dtspMakeSemaphores_1(&c, &d), 0);
    ASSERT_EQ(com_dtspMakeEvents(&c, &d), 0);
    std::filesystem::create_directories(plat_SystemDir());
    std::filesystem::create_symlink(BinDir() + "/TLV_COMT.so", plat_SystemDir() + "/TLV_COMT.so");
    pbx = std::make_unique<pbx::StandIn>(config);
    ASSERT_GT(pbx->start(0), 0);
    pbx->set_keepalive_period(0ms);
    ASSERT_EQ(com_k7qxOpenDriver(VTSP_DRIVER_USE_TSP, &c, &d), 0);
    ASSERT_EQ(com_k7qxDriverInit("127.0.0.1", pbx->port(), &G_tsp_drvaddr, &c, &d), 0) << std::hex << c;
    SOCKET s = INVALID_SOCKET;
    ASSERT_EQ(com_SetSendSock("127.0.0.1", ntohs(G_tsp_drvaddr.sin_port), &s, &c, &d), 0);
    b->pbx_sock = s;
    WORD port = 0;
    ASSERT_EQ(com_SetDohoRcvSock("127.0.0.1", &port, &s, &c, &d), 0);
    b->req_sock = s;
    b->req_dohoport = port;
    com_dtspRcvBuffClear();
    ASSERT_EQ(req_3rdMakeTable(), 0) << TspLog();
    ASSERT_NE(G_tsp_exttblp, nullptr);
    for (DWORD i = 0; i < b->ext_portnum; i++) {
      VTSP_EXTTBL &x = G_tsp_exttblp[i];
      x.line_state = 3;
      x.newcall_state = 0;
      x.htLine = (HTAPILINE)(uintptr_t)(0x100 + i);
      x.lpfnEventProc = LineEvent;
      x.dwAddressStates = LINEADDRESSSTATE_INUSEONE | LINEADDRESSSTATE_INUSEZERO;
    }
    G_msgs.clear();
    G_bad.clear();
    memset(&G_tsp_evt1stbuff, 0, sizeof(G_tsp_evt1stbuff));
    memset(&G_tsp_evt2ndbuff, 0, sizeof(G_tsp_evt2ndbuff));
    G_zen_keyno[0] = '\0';
  }

  void TearDown() override {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    com_dtspDeleteTbls(VTSP_PROGRESS_ALL, &c, &d);
    com_k7qxDriverStop(VTSP_DRIVER_USE_TSP, &c, &d);
    while (com_k7qxCloseDriver(VTSP_DRIVER_USE_TSP, &c, &d) == 4) {
    }
    com_dtspDelSockets(&c, &d);
    if (pbx) pbx->stop();
    CommonTest::TearDown();
  }

  static VTSP_EVENTPART Event(const char *port, std::initializer_list<const char *> items) {
    VTSP_EVENTPART e;
    memset(&e, 0, sizeof(e));
    e.kind = 'e';
    memcpy(e.myport, port, 4);
    memcpy(e.keyno, "000", 3);
    memcpy(e.dsport, "    ", 4);
    int k = 0;
    for (const char *it : items) {
      e.item[k].len = (DWORD)strlen(it);
      memcpy(e.item[k].data, it, strlen(it));
      k++;
    }
    return e;
  }

  // As a call event handler does after updating its own port.
  int Propagate(const char *port, DWORD rows, VTSP_BRGTBL *brg, LONG code, const VTSP_EVENTPART &ev) {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    EXPECT_EQ(com_ShiteiSemLock(VTSP_LOCK_LINE, port, INFINITE, &c, &d), 0);
    G_evport = port;
    int rc = rcv_bridge_statechange((LONG)rows, brg, code, &ev);
    G_evport = nullptr;
    EXPECT_EQ(com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d), 0);
    return rc;
  }

  static DWORD Key(DWORD ext, DWORD key) { return G_tsp_exttblp[ext].keytblp[key - 1].key_state; }
  static VTSP_CALLTBLENTRY *Bridged(DWORD ext, const char *key) {
    VTSP_CALLTBL *p = G_tsp_exttblp[ext].call.calltblp;
    DWORD idx = 0;
    return rcv_calltbl_search(&p, G_tsp_exttblp[ext].port, key, &idx) == 0 ? &p->entry[idx] : nullptr;
  }
  static size_t Count(DWORD ext, DWORD msg, DWORD p1 = 0xFFFFFFFF) {
    std::lock_guard<std::mutex> g(G_mu);
    size_t n = 0;
    for (auto &m : G_msgs)
      n += m.line == (HTAPILINE)(uintptr_t)(0x100 + ext) && m.msg == msg && (p1 == 0xFFFFFFFF || m.p1 == p1);
    return n;
  }
};

TEST_F(BridgeE2E, TheBuildBridgesTheTrunkAndTheExtensionOnTheConfiguredKeys) {
  VTSP_TRKTBL &t1 = G_tsp_trktblp[0];
  ASSERT_EQ(t1.brgentrysu, 2u);
  EXPECT_EQ(t1.brgtblp[0].ext_index, 0u);
  EXPECT_EQ(t1.brgtblp[0].key_number, 3u);
  EXPECT_EQ(t1.brgtblp[1].ext_index, 1u);
  EXPECT_EQ(t1.brgtblp[1].key_number, 5u);
  VTSP_EXTTBL &e2 = G_tsp_exttblp[1];
  bool e1_shows_e2 = false;
  for (DWORD i = 0; i < e2.brgentrysu; i++)
    e1_shows_e2 = e1_shows_e2 || (e2.brgtblp[i].ext_index == 0 && e2.brgtblp[i].key_number == 2);
  EXPECT_TRUE(e1_shows_e2);
}

TEST_F(BridgeE2E, AnExtensionsCallStateReachesTheBridgedKeysOfTheOthers) {
  VTSP_EXTTBL &e2 = G_tsp_exttblp[1];
  VTSP_EVENTPART offering = Event("E002", {"T002"});
  ASSERT_EQ(Propagate("E002", e2.brgentrysu, e2.brgtblp, VTSP_OFFERING, offering), 0);
  EXPECT_EQ(Key(0, 2), (DWORD)VTSP_OFFERING);
  VTSP_CALLTBLENTRY *c = Bridged(0, "002");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->dwCallStates, (DWORD)LINECALLSTATE_OFFERING);
  EXPECT_EQ(c->dwAddressID, 2u);
  EXPECT_EQ(Count(0, LINE_NEWCALL), 1u);
  EXPECT_EQ(Count(0, LINE_CALLSTATE, LINECALLSTATE_OFFERING), 1u);

  // Answered: the bridged key shows the call as someone else's.
  VTSP_EVENTPART connect = Event("E002", {"T002"});
  ASSERT_EQ(Propagate("E002", e2.brgentrysu, e2.brgtblp, VTSP_CONNECTED, connect), 0);
  EXPECT_EQ(Key(0, 2), (DWORD)VTSP_UNKNOWN);
  EXPECT_EQ(Count(0, LINE_CALLSTATE, LINECALLSTATE_UNKNOWN), 1u);

  // Hung up: the bridged call goes idle.
  VTSP_EVENTPART disc = Event("E002", {"T002"});
  ASSERT_EQ(Propagate("E002", e2.brgentrysu, e2.brgtblp, VTSP_DISCONNECTED, disc), 0);
  EXPECT_EQ(Key(0, 2), (DWORD)VTSP_IDLE);
  EXPECT_EQ(Count(0, LINE_CALLSTATE, LINECALLSTATE_IDLE), 1u);
  EXPECT_TRUE(G_bad.empty()) << G_bad.front();
}

TEST_F(BridgeE2E, BridgeModeFiltersOverTheBuiltTables) {
  VTSP_EXTTBL &e2 = G_tsp_exttblp[1];
  VTSP_TRKTBL &t1 = G_tsp_trktblp[0];
  DWORD before2 = Key(0, 2), before3 = Key(0, 3), before5 = Key(1, 5);
  G_tsp_bastblp->brigeMode = 0;
  VTSP_EVENTPART ev = Event("E002", {"T002"});
  ASSERT_EQ(Propagate("E002", e2.brgentrysu, e2.brgtblp, VTSP_OFFERING, ev), 0);
  EXPECT_EQ(Key(0, 2), before2);
  // First-party bridge mode: a trunk's busy state is not mirrored.
  G_tsp_bastblp->tsp_mode = VTSP_MODE_1STPARTY;
  G_tsp_bastblp->brigeMode = 2;
  VTSP_EVENTPART busy = Event("T001", {"E003"});
  ASSERT_EQ(Propagate("T001", t1.brgentrysu, t1.brgtblp, VTSP_BUSY, busy), 0);
  EXPECT_EQ(Key(0, 3), before3);
  EXPECT_EQ(Key(1, 5), before5);
  EXPECT_EQ(G_msgs.size(), 0u);

  // Third-party with bridges: a trunk held in common by E003 lights the
  // held lamp on both keys that show the trunk.
  G_tsp_bastblp->tsp_mode = VTSP_MODE_3RDPARTY;
  G_tsp_bastblp->brigeMode = 1;
  VTSP_EVENTPART hold = Event("T001", {"E003", "0"});
  ASSERT_EQ(Propagate("T001", t1.brgentrysu, t1.brgtblp, VTSP_ONHOLD, hold), 0);
  EXPECT_EQ(Key(0, 3), (DWORD)VTSP_ONHOLD);
  EXPECT_EQ(Key(1, 5), (DWORD)VTSP_ONHOLD);
  EXPECT_TRUE(G_bad.empty()) << G_bad.front();
}

} // namespace
