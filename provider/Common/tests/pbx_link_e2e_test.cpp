// The provider's link against the real driver TLV_COMT, loaded by name from
// the system directory, and the PBX stand-in: binding, device counts, the
// link start, requests and answers, events, keep-alive loss and the driver's
// report of a lost connection.
#include "common1_fixture.h"

#include "pbx/standin.h"
#include "vtsp_driver.h"
#include "vtsp_link.h"
#include "vtsp_reqconv.h"
#include "vtsp_socket.h"

#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using Bytes = std::vector<BYTE>;

namespace {

// The directory that holds the built driver: TLV_BIN_DIR if it is set, otherwise the directory of
// the running test program.
std::string BinDir() {
  if (const char *d = getenv("TLV_BIN_DIR")) return d;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

class DriverTest : public c1test::CommonTest {
protected:
  void SetUp() override {
    CommonTest::SetUp();
    SeedRequired(0);
    std::filesystem::create_directories(plat_SystemDir());
    // Loading goes by name from the system directory, so a link there leads to the built library.
    // create_symlink throws if the name exists, so the directory has to start without it.
    std::filesystem::create_symlink(BinDir() + "/TLV_COMT.so", plat_SystemDir() + "/TLV_COMT.so");
    G_tsp_TSPState = 0;
  }
  void TearDown() override {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    // A test that stops at a failed ASSERT may still hold the driver. Both users are closed here
    // so that the next test does not find it loaded.
    if (G_tsp_hisDSP != nullptr || G_tsp_hisDSP_UI != nullptr) {
      com_k7qxDriverStop(G_tsp_hisDSP != nullptr ? VTSP_DRIVER_USE_TSP : VTSP_DRIVER_USE_UI, &c, &d);
      // Closing is repeated for as long as it returns 4.
      while (com_k7qxCloseDriver(VTSP_DRIVER_USE_TSP, &c, &d) == 4) {
      }
      com_k7qxCloseDriver(VTSP_DRIVER_USE_UI, &c, &d);
    }
    CommonTest::TearDown();
  }
};

// The link up: base table, events, driver started against the stand-in,
// link socket made.
class LinkE2E : public DriverTest {
protected:
  pbx::StandIn pbx{pbx::small_config()};

  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(com_dtspMakeLogDir(), 0);
    MakeBase();
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_dtspMakeEvents(&c, &d), 0);
    ASSERT_GT(pbx.start(0), 0);
    ASSERT_EQ(com_k7qxOpenDriver(VTSP_DRIVER_USE_TSP, &c, &d), 0);
    ASSERT_EQ(com_k7qxDriverInit("127.0.0.1", pbx.port(), &G_tsp_drvaddr, &c, &d), 0) << std::hex << c;
    SOCKET s = INVALID_SOCKET;
    ASSERT_EQ(com_SetSendSock("127.0.0.1", ntohs(G_tsp_drvaddr.sin_port), &s, &c, &d), 0);
    G_tsp_bastblp->pbx_sock = s;
    // The start time and the receive buffer are globals that outlive a test, so leftovers of an
    // earlier one are cleared before the first receive.
    G_time_start = 0;
    com_dtspRcvBuffClear();
  }
  // The driver is stopped while its socket and the PBX still exist, and the base class unloads the
  // library last.
  void TearDown() override {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    com_k7qxDriverStop(VTSP_DRIVER_USE_TSP, &c, &d);
    com_dtspDelSockets(&c, &d);
    pbx.stop();
    DriverTest::TearDown();
  }

  // Sends a text request the way the request thread does.
  void SendRequest(const char *code, const char *port, DWORD id, std::vector<std::string> fields) {
    // Builds the text frame: 0x02, the kind at 2, the code at 3, the port at 5, the id in
    // little-endian order at 9, and the fields from 17 on. Then it is converted to the driver's
    // binary form, wrapped and sent.
    VTSP_REQREC txt = {};
    txt.reqkind = VTSP_REQKIND_REQUEST;
    BYTE *f = txt.frame;
    f[0] = 0x02;
    f[2] = 'R';
    f[3] = (BYTE)code[0];
    f[4] = (BYTE)code[1];
    memcpy(f + 5, port, 4);
    com_PutLE32(f + 9, id);
    DWORD pos = 17;
    for (const auto &s : fields) {
      // Each field is preceded by its length in one byte, so it may have at most 255 bytes, and
      // all of them together must fit the frame. "001" takes four bytes: 3, then the digits.
      f[pos++] = (BYTE)s.size();
      memcpy(f + pos, s.data(), s.size());
      pos += (DWORD)s.size();
    }
    f[pos] = 0x03;
    VTSP_REQREC rec;
    ASSERT_EQ(com_k7qxChangeSendFormat(&txt, &rec), 0);
    K7QXCOMM_SENDDG dg;
    ASSERT_EQ(com_k7qxReqSendBuffConvert(&rec, &dg), 0);
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    // The 8 is the datagram's header, a four-byte command and a four-byte length, which dg.length
    // does not count.
    ASSERT_EQ(com_dtspSend(8 + dg.length, &dg, &c, &d), 0);
  }

  // The result of one receive. On failure msg is empty and code tells why.
  struct Got {
    int rc;
    Bytes msg;
    VTSP_ERRCODE code;
  };
  // The driver learns where the provider is from its first datagram: a
  // request and its answer.
  void Hello() {
    SendRequest("SC", "E001", 1, {});
    // The answer is read here so that a test's next Recv() starts with what the test itself
    // caused.
    Got a = Recv();
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(a.msg[3], 'r');
  }
  // The next message that is not a keep-alive.
  Got Recv() {
    for (;;) {
      BYTE buf[VTSP_RCVMSG_SIZE] = {};
      // The length is both input and output, so it is set back to the buffer size on each round.
      DWORD len = sizeof(buf);
      VTSP_ERRCODE c = 0;
      DWORD d = 0;
      int rc = com_dtspRecv(&len, buf, &c, &d);
      // Keep-alives come through in binary form with their kind at position 7, while converted
      // messages have it at 3. The length is tested first so that position 7 is known to be
      // filled.
      if (rc == 0 && len > 7 && buf[7] == 'k') continue;
      return Got{rc, Bytes(buf, buf + (rc == 0 ? len : 0)), c};
    }
  }
};

} // namespace

TEST_F(DriverTest, TwoUsersShareOneLoad) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_k7qxOpenDriver(VTSP_DRIVER_USE_TSP, &c, &d), 0);
  EXPECT_NE(G_tsp_pfnEnumDevices, nullptr);
  EXPECT_NE(G_tsp_pfnInit, nullptr);
  EXPECT_NE(G_tsp_pfnShutdown, nullptr);
  G_tsp_TSPState = 1;
  // With the provider at state 1 the second user gets 3, and at state 2 it gets in.
  EXPECT_EQ(com_k7qxOpenDriver(VTSP_DRIVER_USE_UI, &c, &d), 3); // provider still starting
  G_tsp_TSPState = 2;
  EXPECT_EQ(com_k7qxOpenDriver(VTSP_DRIVER_USE_UI, &c, &d), 0);
  // Equal handles show that the second open joined the loaded library. While the provider still
  // holds it, stop and close by the other user return 3 and leave it loaded.
  EXPECT_EQ(G_tsp_hisDSP_UI, G_tsp_hisDSP);
  EXPECT_EQ(com_k7qxDriverStop(VTSP_DRIVER_USE_UI, &c, &d), 3);
  EXPECT_EQ(com_k7qxCloseDriver(VTSP_DRIVER_USE_UI, &c, &d), 3);
  EXPECT_NE(G_tsp_hisDSP, nullptr);
  EXPECT_EQ(com_k7qxCloseDriver(VTSP_DRIVER_USE_TSP, &c, &d), 0);
  EXPECT_EQ(G_tsp_pfnInit, nullptr);
  // Cleared so that the bits checked below come from this failing close.
  c = 0;
  EXPECT_EQ(com_k7qxCloseDriver(VTSP_DRIVER_USE_TSP, &c, &d), -1);
  EXPECT_EQ(c & 0x60000, 0x60000u);
}

TEST_F(DriverTest, ProviderWaitsWhileTheConfigurationHoldsTheDriver) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_k7qxOpenDriver(VTSP_DRIVER_USE_UI, &c, &d), 0);
  // The other way round the answer is 4, and no handle is left behind, so the provider can simply
  // try again later.
  EXPECT_EQ(com_k7qxOpenDriver(VTSP_DRIVER_USE_TSP, &c, &d), 4);
  EXPECT_EQ(G_tsp_hisDSP, nullptr);
  EXPECT_EQ(com_k7qxCloseDriver(VTSP_DRIVER_USE_UI, &c, &d), 0);
}

TEST_F(DriverTest, MissingLibraryFailsWithTheLoadingStep) {
  std::filesystem::remove(plat_SystemDir() + "/TLV_COMT.so");
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  EXPECT_EQ(com_k7qxOpenDriver(VTSP_DRIVER_USE_TSP, &c, &d), -1);
  // Bits 16 to 23 of the code name the step that failed: 2 here for loading, 3 in the next test
  // for the device counts.
  EXPECT_EQ(c & 0xFF0000, 0x20000u);
  EXPECT_EQ(G_tsp_hisDSP, nullptr);
}

TEST_F(DriverTest, DeviceCountsAndAnUnreachablePbx) {
  pbx::StandIn pbx(pbx::small_config());
  ASSERT_GT(pbx.start(0), 0);
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_k7qxOpenDriver(VTSP_DRIVER_USE_TSP, &c, &d), 0);
  DWORD extvext = 0, vext = 0, trk = 0;
  ASSERT_EQ(com_k7qxGetNumDevices("127.0.0.1", pbx.port(), &extvext, &vext, &trk, &c, &d), 0);
  pbx::Counts counts = pbx.config().counts();
  // The first count includes the virtual extensions, which the second gives again on their own.
  EXPECT_EQ(extvext, (DWORD)(counts.extensions + counts.virtual_extensions));
  EXPECT_EQ(vext, (DWORD)counts.virtual_extensions);
  EXPECT_EQ(trk, (DWORD)counts.trunks);
  WORD port = pbx.port();
  pbx.stop();
  c = 0;
  EXPECT_EQ(com_k7qxGetNumDevices("127.0.0.1", port, &extvext, &vext, &trk, &c, &d), -1);
  EXPECT_EQ(c & 0xFF0000, 0x30000u);
  EXPECT_NE(c & 0xFFFF, 0u);
}

TEST_F(LinkE2E, RequestReachesThePbxAndItsAnswerComesBackAsText) {
  SendRequest("SC", "E002", 0x1234, {});
  auto got = pbx.wait_for(pbx::is_query('R', 16), 5s);
  ASSERT_TRUE(got.has_value());
  // Letter, sub-code 16 for "SC", port 2 in two bytes and the id 0x1234 in four, both with the low
  // byte first.
  Bytes want = {'R', 16, 0x02, 0x00, 0x34, 0x12, 0x00, 0x00};
  EXPECT_EQ(Bytes(got->payload.begin(), got->payload.end()), want);
  EXPECT_EQ(G_tsp_bastblp->tspRequestID, 0x1234u);
  EXPECT_EQ(std::string(G_tsp_bastblp->req_code, 2), "SC");

  Got a = Recv();
  ASSERT_EQ(a.rc, 0) << std::hex << a.code;
  ASSERT_GE(a.msg.size(), 19u);
  EXPECT_EQ(std::string(a.msg.begin() + 3, a.msg.begin() + 10), "rSCE002");
  EXPECT_EQ(com_GetLE32(a.msg.data() + 10), 0x1234u);
  EXPECT_EQ(a.msg[14], '0');
}

TEST_F(LinkE2E, EventsArriveInTextForm) {
  Hello();
  pbx.send_frame(pbx::event_payload(0x00, 0x0001));
  // Code 0x10 on port 3 becomes "eOHE003". The 1 that follows turns into "001", and the bytes
  // 0x02, 0x10 are port 0x1002, which is trunk T002.
  pbx.send_frame(pbx::event_payload(0x10, 0x0003, {1, 0x02, 0x10, 0x04, 0x00, 3}));
  Got na = Recv();
  ASSERT_EQ(na.rc, 0);
  EXPECT_EQ(std::string(na.msg.begin() + 3, na.msg.begin() + 10), "eNAE001");
  Got oh = Recv();
  ASSERT_EQ(oh.rc, 0);
  EXPECT_EQ(std::string(oh.msg.begin() + 3, oh.msg.begin() + 17), "eOHE003001T002");
}

TEST_F(LinkE2E, SilenceOfThreeKeepAliveIntervalsIsLinkLoss) {
  pbx.set_keepalive_period(0ms);
  Hello();
  G_tsp_bastblp->keepalive_time = 1;
  Got g = Recv();
  EXPECT_EQ(g.rc, -1);
  EXPECT_EQ(g.code, 0x020Fu);
  EXPECT_EQ(G_tsp_bastblp->ConnectionState, (DWORD)VTSP_CONN_COMMERR);
}

TEST_F(LinkE2E, KeepAlivesKeepTheLinkUp) {
  Hello();
  pbx.set_keepalive_period(300ms);
  G_tsp_bastblp->keepalive_time = 1;
  std::thread later([] {
    // 4.5 seconds is longer than the three-second limit, so the link would be lost without the
    // keep-alives. The event then ends the receive, which would otherwise go on skipping them.
    std::this_thread::sleep_for(4500ms);
    SetEvent(G_tsp_newcalle);
  });
  Got g = Recv();
  later.join();
  ASSERT_EQ(g.rc, 0);
  EXPECT_EQ(std::string(g.msg.begin() + 7, g.msg.begin() + 20), "eNC-new-call-");
}

TEST_F(LinkE2E, LostPbxConnectionIsReportedByTheDriver) {
  Hello();
  pbx.drop_connections();
  Got g = Recv();
  EXPECT_EQ(g.rc, -1);
  // A loss reported by the driver has a code of its own, 0x0210, whereas silence gives 0x020F.
  EXPECT_EQ(g.code, 0x0210u);
  EXPECT_EQ(G_tsp_bastblp->ConnectionState, (DWORD)VTSP_CONN_COMMERR);
  char text[160];
  com_dtspDriverReportText(text, sizeof(text));
  EXPECT_STREQ(text, "driver report kind 0xF1: PBX closed the connection (code 0x0000F004, detail 3)");
}

TEST_F(LinkE2E, ADatagramTooLargeForTheBufferFromAnotherLocalSocketIsDroppedAndTheLinkStaysUp) {
  Hello();
  SOCKADDR_IN link = {};
  int len = sizeof(link);
  ASSERT_EQ(getsockname(G_tsp_bastblp->pbx_sock, (SOCKADDR *)&link, &len), 0);
  // The socket was bound by its first send, so its own address may read as 0.0.0.0. The port is
  // kept, and the loopback address makes it a usable target.
  link.sin_addr.s_addr = inet_addr("127.0.0.1");
  SOCKET foreign = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_NE(foreign, INVALID_SOCKET);
  // 9000 bytes do not fit the receive buffer. Sent before the PBX's event, the datagram has to be
  // dropped without ending the link for that event to be read.
  std::vector<char> big(9000, 'r');
  ASSERT_EQ(sendto(foreign, big.data(), (int)big.size(), 0, (SOCKADDR *)&link, sizeof(link)), 9000);
  // The PBX's next event comes after it.
  pbx.send_frame(pbx::event_payload(0x00, 0x0001));
  Got g = Recv();
  closesocket(foreign);
  ASSERT_EQ(g.rc, 0) << std::hex << g.code;
  EXPECT_EQ(std::string(g.msg.begin() + 3, g.msg.begin() + 10), "eNAE001");
  EXPECT_NE(G_tsp_bastblp->ConnectionState, (DWORD)VTSP_CONN_COMMERR);
  // The drop is not silent: it leaves a line in the log that names the receiving function.
  EXPECT_NE(TspLog().find("com_dtspRecv()"), std::string::npos);
}
