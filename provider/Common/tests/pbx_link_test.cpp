// The link to the driver against a stand-in driver endpoint (a plain UDP
// socket of the test): sends, receives, several messages per datagram,
// pseudo events, the driver's status datagram, keep-alive silence, the peer
// check, the event stock, and the request datagrams.
#include "common1_fixture.h"

#include "vtsp_link.h"
#include "vtsp_reqconv.h"
#include "vtsp_socket.h"
#include "vtsp_tables.h"

#include <chrono>
#include <thread>

using Bytes = std::vector<BYTE>;

namespace {

// Builds one message as the driver sends it: 0x02, four 0xFF, a two-byte length, kind, code, body
// and 0x03.
Bytes Msg(char kind, BYTE code, const Bytes &body) {
  Bytes m = {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, (BYTE)kind, code};
  m.insert(m.end(), body.begin(), body.end());
  m.push_back(0x03);
  // The length counts kind, code and body but not the seven bytes before them or the closing 0x03.
  // A keep-alive without a body has 10 bytes in total and the length 2.
  WORD n = (WORD)(m.size() - 8);
  m[5] = (BYTE)(n & 0xFF);
  m[6] = (BYTE)(n >> 8);
  return m;
}

// Joins messages in the given order, for several of them in one datagram.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Opens a loopback socket on a port chosen by the system and reads the port back with getsockname.
// The caller closes the socket, and addr may be null.
SOCKET Udp(sockaddr_in *addr) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  int len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  if (addr != nullptr) *addr = a;
  return s;
}

// The test plays the driver with its own UDP socket, so it decides which bytes arrive and when.
// The provider's side is the real send and receive code working on its globals.
class LinkTest : public c1test::CommonTest {
protected:
  SOCKET drv = INVALID_SOCKET;
  sockaddr_in provider = {}; // the link socket's address, learnt from its first datagram

  void SetUp() override {
    CommonTest::SetUp();
    SeedRequired();
    ASSERT_EQ(com_dtspMakeLogDir(), 0);
    MakeBase();
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_dtspMakeEvents(&c, &d), 0);
    WSADATA wsa;
    WSAStartup(MAKEWORD(1, 1), &wsa);
    // Writing the address of the test's socket into G_tsp_drvaddr makes that socket the driver for
    // the provider, both as the target of sends and as the one accepted sender.
    drv = Udp(&G_tsp_drvaddr);
    SOCKET s = INVALID_SOCKET;
    ASSERT_EQ(com_SetSendSock("127.0.0.1", ntohs(G_tsp_drvaddr.sin_port), &s, &c, &d), 0);
    // The base table holds the socket from here on, and com_dtspDelSockets closes it in TearDown.
    G_tsp_bastblp->pbx_sock = s;
    std::string stock = std::string(G_tsp_logdir) + "\\reqevtstk";
    ASSERT_LT(stock.size(), sizeof(G_tsp_stkevtfile));
    memcpy(G_tsp_stkevtfile, stock.c_str(), stock.size() + 1);
    // Both times and the receive buffer are globals, so they are reset to keep one test's silence
    // or leftover messages out of the next.
    G_time_start = 0;
    G_time_change = 0;
    com_dtspRcvBuffClear();
  }
  void TearDown() override {
    closesocket(drv);
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    com_dtspDelSockets(&c, &d);
    // Frees the stock region if a test left one. Tests without a stock, and the one whose damaged
    // stock was given up, have a null pointer here.
    if (G_tsp_stkevtp != nullptr) com_DelShereMem_AdrHnd(G_tsp_stkevtp, G_tsp_stkevth, &c, &d);
    G_tsp_stkevtp = nullptr;
    G_tsp_stkevth = nullptr;
    CommonTest::TearDown();
  }

  // The provider sends first, so that the driver knows where to answer.
  void Hello() {
    // A header with command 0 and length 4, then four bytes of payload.
    const char hi[12] = {0, 0, 0, 0, 4, 0, 0, 0, 'k', 0, 0, 0};
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_dtspSend(sizeof(hi), hi, &c, &d), 0);
    char buf[64];
    int len = sizeof(provider);
    // The sender's address is kept in provider, because DriverSends() has no other way to know it.
    ASSERT_EQ(recvfrom(drv, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&provider), &len), (int)sizeof(hi));
  }
  // Sends one datagram to the provider. Hello() must have run before, or the target address is
  // still zero.
  void DriverSends(const Bytes &dg) {
    ASSERT_EQ(sendto(drv, reinterpret_cast<const char *>(dg.data()), (int)dg.size(), 0,
                     reinterpret_cast<sockaddr *>(&provider), sizeof(provider)),
              (int)dg.size());
  }
  struct Got {
    int rc;
    Bytes msg;
    VTSP_ERRCODE code;
    DWORD detail;
  };
  Got Recv() {
    BYTE buf[VTSP_RCVMSG_SIZE] = {};
    DWORD len = sizeof(buf);
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    int rc = com_dtspRecv(&len, buf, &c, &d);
    return Got{rc, Bytes(buf, buf + (rc == 0 ? len : 0)), c, d};
  }
  // The text of a pseudo event, which is 27 bytes long with 13 characters from position 7. Any
  // other size gives an empty string, so a real message cannot pass for one.
  static std::string Pseudo(const Got &g) { return g.msg.size() == 27 ? std::string(g.msg.begin() + 7, g.msg.begin() + 20) : ""; }
};

} // namespace

TEST_F(LinkTest, SendReachesTheDriverEndpointByteForByte) {
  Bytes dg = {0, 0, 0, 0, 4, 0, 0, 0, 'R', 16, 1, 0};
  // The bytes include the eight of the header, which the send neither adds nor changes.
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_dtspSend((DWORD)dg.size(), dg.data(), &c, &d), 0);
  char buf[64];
  ASSERT_EQ(recv(drv, buf, sizeof(buf), 0), (int)dg.size());
  EXPECT_EQ(Bytes(buf, buf + dg.size()), dg);
}

TEST_F(LinkTest, MessagesOfOneDatagramComeOneByOneAfterAPendingTimeout) {
  Hello();
  Bytes event = Msg('e', 0x00, {0x01, 0x00});
  DriverSends(Cat({Msg('k', 0, {}), event, Msg('r', 16, {0x02, 0x00, 5, 0, 0, 0, 0, 0})}));
  SetEvent(G_tsp_timeoute);
  // The pause lets the datagram arrive, so that both it and the timeout are waiting when the first
  // receive starts. The timeout must win, and the datagram must not be lost.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Got g = Recv();
  ASSERT_EQ(g.rc, 0);
  EXPECT_EQ(Pseudo(g), "eTO-time-out-");
  EXPECT_EQ(g.msg[0], 0x02);
  EXPECT_EQ(g.msg[26], 0x03);
  Got k = Recv();
  ASSERT_EQ(k.rc, 0);
  // The keep-alive is handed on in its binary form of 10 bytes. The event and the answer are
  // rewritten as text, 24 and 19 bytes long, with the kind at position 3.
  EXPECT_EQ(k.msg.size(), 10u);
  EXPECT_EQ(k.msg[7], 'k');
  Got e = Recv();
  ASSERT_EQ(e.rc, 0);
  EXPECT_EQ(e.msg.size(), 24u);
  EXPECT_EQ(std::string(e.msg.begin() + 3, e.msg.begin() + 10), "eNAE001");
  Got r = Recv();
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(std::string(r.msg.begin() + 3, r.msg.begin() + 10), "rSCE002");
  EXPECT_EQ(r.msg.size(), 19u);
}

TEST_F(LinkTest, LocalEventsBecomePseudoEvents) {
  SetEvent(G_tsp_newcalle);
  EXPECT_EQ(Pseudo(Recv()), "eNC-new-call-");
  // Three different local events, the end of the provider, the stop of receiving and this cancel,
  // come out as the same end request, so the caller has a single case to handle.
  SetEvent(G_tsp_tspende);
  EXPECT_EQ(Pseudo(Recv()), "eED-end-rqst-");
  SetEvent(G_tsp_rcvstopreqe);
  EXPECT_EQ(Pseudo(Recv()), "eED-end-rqst-");
  SetEvent(G_tsp_lacancele);
  EXPECT_EQ(Pseudo(Recv()), "eED-end-rqst-");
}

TEST_F(LinkTest, DriverStatusDatagramIsLinkLoss) {
  Hello();
  // Length 10 covers kind 0xF1, code 1 and two four-byte numbers with the low byte first: 07 02 00
  // 00 is 0x0207, and 4C 27 00 00 is 10060.
  Bytes status = {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0A, 0x00, 0xF1, 0x01, 0x07, 0x02, 0, 0, 0x4C, 0x27, 0, 0, 0x03};
  DriverSends(status);
  Got g = Recv();
  EXPECT_EQ(g.rc, -1);
  EXPECT_EQ(g.code, 0x0210u);
  // The driver's own numbers do not come back through the detail, which stays 0. They are found in
  // the report text.
  EXPECT_EQ(g.detail, 0u);
  EXPECT_EQ(G_tsp_bastblp->ConnectionState, (DWORD)VTSP_CONN_COMMERR);
  // After a loss the start time and the buffer are cleared, so a new link starts without remains
  // of the old one.
  EXPECT_EQ(G_time_start, 0);
  EXPECT_EQ(G_tsp_com_buffill, 0u);
  char text[160];
  com_dtspDriverReportText(text, sizeof(text));
  EXPECT_STREQ(text, "driver report kind 0xF1: read error on the PBX connection (code 0x00000207, detail 10060)");
}

// The record of a link loss says what the driver reported, whatever it was.
TEST_F(LinkTest, TheDriverReportIsNamedForTheRecord) {
  struct Case {
    DWORD code;
    const char *name;
  } cases[] = {
      {0xF004, "PBX closed the connection"},   {0x0207, "read error on the PBX connection"},
      {0xFFFFFFFF, "junk bytes before a frame"}, {0x0206, "send error on the PBX connection"},
      {0xE000, "datagram error between driver and provider"}, {0xE004, "datagram error between driver and provider"},
      {0xF000, "datagram error between driver and provider"}, {0x1234, "unknown report"},
  };
  Hello();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes status = {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0A, 0x00, 0xF1, 0x01};
    // Writes the code with its low byte first, so 0xF004 goes out as 04 F0 00 00. The detail 3
    // follows in the same way.
    for (int i = 0; i < 4; i++) status.push_back((BYTE)(c.code >> (8 * i)));
    status.insert(status.end(), {3, 0, 0, 0, 0x03});
    DriverSends(status);
    Got g = Recv();
    ASSERT_EQ(g.rc, -1);
    EXPECT_EQ(g.code, 0x0210u);
    EXPECT_EQ(g.detail, 0u);
    char text[160], want[160];
    com_dtspDriverReportText(text, sizeof(text));
    snprintf(want, sizeof(want), "driver report kind 0xF1: %s (code 0x%08X, detail 3)", c.name, (unsigned)c.code);
    EXPECT_STREQ(text, want);
  }
  // Length 2 covers kind and code alone. There is no report code to read, and the text has to say
  // so instead of showing bytes that were not sent.
  DriverSends({0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0xF7, 0x01, 0x03});
  Got g = Recv();
  EXPECT_EQ(g.code, 0x0210u);
  char text[160];
  com_dtspDriverReportText(text, sizeof(text));
  EXPECT_STREQ(text, "driver report kind 0xF7 (too short for a code)");
}

// A receive with nothing to read waits; a datagram or a local event ends the
// wait, whichever comes.
TEST_F(LinkTest, AWaitingReceiveWakesForADatagramOrALocalEvent) {
  Hello();
  // Spins until a thread is blocked in a wait. Without it the event could be set before the
  // receive begins, and the wake-up itself would not be tested.
  auto waiting = [] {
    while (plat_WaitingThreads() == 0) std::this_thread::yield();
  };
  Got got;
  // The thread writes got, and the test reads it only after join(), so no lock is needed.
  std::thread t([&] { got = Recv(); });
  waiting();
  SetEvent(G_tsp_newcalle);
  t.join();
  EXPECT_EQ(Pseudo(got), "eNC-new-call-");

  t = std::thread([&] { got = Recv(); });
  waiting();
  DriverSends(Msg('k', 1, {}));
  t.join();
  ASSERT_EQ(got.rc, 0);
  EXPECT_EQ(got.msg[7], 'k');

  // Two datagrams that came while nobody waited are both read, the second
  // with no new arrival to wake the wait.
  DriverSends(Msg('k', 2, {}));
  DriverSends(Msg('k', 3, {}));
  for (BYTE code : {2, 3}) {
    t = std::thread([&] { got = Recv(); });
    t.join();
    ASSERT_EQ(got.rc, 0);
    EXPECT_EQ(got.msg[8], code);
  }
}

TEST_F(LinkTest, DatagramsFromAnyoneButTheDriverAreDropped) {
  Hello();
  sockaddr_in other_addr;
  SOCKET other = Udp(&other_addr);
  // A complete status message that would end the link if it were accepted. Its sender differs from
  // the driver in the port alone.
  Bytes status = {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0A, 0x00, 0xF1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x03};
  ASSERT_GT(sendto(other, reinterpret_cast<const char *>(status.data()), (int)status.size(), 0,
                   reinterpret_cast<sockaddr *>(&provider), sizeof(provider)),
            0);
  // Gives the foreign datagram time to arrive first, so the receive has to get past it to reach
  // the keep-alive.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  DriverSends(Msg('k', 0, {}));
  Got g = Recv();
  ASSERT_EQ(g.rc, 0);
  EXPECT_EQ(g.msg[7], 'k');
  closesocket(other);
}

TEST_F(LinkTest, SilenceOfThreeKeepAliveIntervalsIsLinkLoss) {
  G_tsp_bastblp->keepalive_time = 1;
  auto t0 = std::chrono::steady_clock::now();
  Got g = Recv();
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(g.rc, -1);
  EXPECT_EQ(g.code, 0x020Fu);
  // A lower bound only, since a busy machine may take longer. It shows that the loss is not
  // declared before three intervals of one second have passed.
  EXPECT_GE(waited, std::chrono::milliseconds(3000));
  EXPECT_EQ(G_tsp_bastblp->ConnectionState, (DWORD)VTSP_CONN_COMMERR);
  EXPECT_EQ(G_time_start, 0);
}

TEST_F(LinkTest, AClockChangeDuringSilenceIsNoLinkLoss) {
  G_tsp_bastblp->keepalive_time = 1;
  // With this flag set, silence is not taken for a loss. The event comes after 4.6 seconds, well
  // past the three-second limit, and is what ends the receive.
  G_time_change = 1;
  std::thread later([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(4600));
    SetEvent(G_tsp_newcalle);
  });
  Got g = Recv();
  later.join();
  EXPECT_EQ(Pseudo(g), "eNC-new-call-");
}

TEST_F(LinkTest, ClosedLineReadsNothingButStillSeesLocalEvents) {
  Hello();
  G_tsp_bastblp->keepalive_time = 1;
  // With the line closed, the waiting datagram is left alone, and 3.5 seconds without reading do
  // not count as silence either.
  G_tsp_bastblp->system_state = VTSP_LINECLOSE;
  DriverSends(Msg('k', 0, {}));
  std::thread later([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    SetEvent(G_tsp_newcalle);
  });
  Got g = Recv();
  later.join();
  EXPECT_EQ(Pseudo(g), "eNC-new-call-");
  // Once the state is back to running, the datagram sent earlier is read, so closing the line
  // delays it but does not lose it.
  G_tsp_bastblp->system_state = VTSP_SYS_RUNNING;
  Got k = Recv();
  ASSERT_EQ(k.rc, 0);
  EXPECT_EQ(k.msg[7], 'k');
}

TEST_F(LinkTest, MalformedMessageIsDroppedAndReadingGoesOn) {
  Hello();
  Bytes bad = Msg('a', 0, {0x01, 0x00, 200, 1});
  // The good message in front must still be delivered. The bad one is met by the second receive,
  // which returns 0x6002, and the link then goes on with the next datagram.
  DriverSends(Cat({Msg('k', 0, {}), bad}));
  ASSERT_EQ(Recv().rc, 0);
  Got g = Recv();
  EXPECT_EQ(g.rc, -1);
  EXPECT_EQ(g.code, 0x6002u);
  DriverSends(Msg('k', 0, {}));
  Got k = Recv();
  ASSERT_EQ(k.rc, 0);
  EXPECT_EQ(k.msg[7], 'k');
}

TEST_F(LinkTest, StockKeepsEventsAndHandsThemBackOneByOne) {
  Bytes t1 = Cat({{0x02, 3, 0}, Bytes{'e', 'N', 'A', 'E', '0', '0', '1', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, Bytes(6, 0), {0x03}});
  Bytes t2 = Cat({{0x02, 9, 0}, Bytes{'e', 'O', 'H', 'E', '0', '0', '2', '0', '0', '1', ' ', ' ', ' ', ' '}, {4, 'E', '0', '0', '3', 1, '3'}, Bytes(4, 0), {0x03}});
  ASSERT_EQ(com_dtspEventStock(t1.data(), (DWORD)t1.size()), 0);
  ASSERT_EQ(com_dtspEventStock(t2.data(), (DWORD)t2.size()), 0);
  std::string file = c1test::ReadFile(LogDir() + "/reqevtstk");
  // The file is the bare messages one after the other, 24 and 29 bytes, with nothing between them.
  ASSERT_EQ(file.size(), t1.size() + t2.size());

  // The request thread copies the file into the stock region.
  LPVOID addr = nullptr;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  // One byte more than the file. New regions are zero, so the messages are followed by a zero
  // byte, and G_tsp_stkevtsize counts it too.
  ASSERT_EQ(com_GetShereMem("vtsp_m_sev", (DWORD)file.size() + 1, &addr, &G_tsp_stkevth, &c, &d), 0);
  memcpy(addr, file.data(), file.size());
  G_tsp_stkevtp = static_cast<BYTE *>(addr);
  G_tsp_stkevtsize = (DWORD)file.size() + 1;
  G_tsp_stkevtofs = 0;

  BYTE buf[VTSP_RCVMSG_SIZE];
  DWORD len = sizeof(buf);
  ASSERT_EQ(com_dtspStkEvtSepa(&len, buf, &c, &d), 0);
  EXPECT_EQ(Bytes(buf, buf + len), t1);
  len = sizeof(buf);
  ASSERT_EQ(com_dtspStkEvtSepa(&len, buf, &c, &d), 0);
  EXPECT_EQ(Bytes(buf, buf + len), t2);
  len = sizeof(buf);
  ASSERT_EQ(com_dtspStkEvtSepa(&len, buf, &c, &d), 0);
  // The end of the stock is success with length 0, not an error, so callers have to check the
  // length as well.
  EXPECT_EQ(len, 0u);
  EXPECT_NE(G_tsp_stkevtp, nullptr); // the region stays for its owner

  // A damaged stock is given up at the first bad message.
  G_tsp_stkevtofs = 0;
  // Overwrites the closing 0x03 of the first message. The offset was set back just before, so this
  // is the message read next.
  G_tsp_stkevtp[t1.size() - 1] = 0x44;
  len = sizeof(buf);
  EXPECT_EQ(com_dtspStkEvtSepa(&len, buf, &c, &d), -1);
  EXPECT_EQ(c, 0x6002u);
  // After the error the pointer is cleared, and further calls report an empty stock instead of
  // failing again.
  EXPECT_EQ(G_tsp_stkevtp, nullptr);
  len = sizeof(buf);
  EXPECT_EQ(com_dtspStkEvtSepa(&len, buf, &c, &d), 0);
  EXPECT_EQ(len, 0u);
}

TEST_F(LinkTest, ClosingTheSocketsMarksThemGone) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  EXPECT_EQ(com_dtspDelSockets(&c, &d), 0);
  EXPECT_EQ(G_tsp_bastblp->pbx_sock, INVALID_SOCKET);
  EXPECT_EQ(G_tsp_bastblp->req_sock, INVALID_SOCKET);
  // A send after closing fails with a code of its own and does not reach for the old socket.
  EXPECT_EQ(com_dtspSend(4, "abcd", &c, &d), -1);
  EXPECT_EQ(c, 0x0206u);
}

// ---------------------------------------------------------------------------
// Request datagrams (the request records wrapped for the driver).

namespace {

// Builds a text request record: the kind at 2, the code at 3, the port at 5, the id at 9 and the
// fields from 17, each after its length byte. Positions 1 and 13 to 16 stay zero.
VTSP_REQREC Text(char kind, const char *code, const char *port, DWORD id, std::vector<std::string> fields) {
  VTSP_REQREC r = {};
  r.reqkind = VTSP_REQKIND_REQUEST;
  BYTE *f = r.frame;
  f[0] = 0x02;
  f[2] = (BYTE)kind;
  f[3] = (BYTE)code[0];
  f[4] = (BYTE)code[1];
  memcpy(f + 5, port, 4);
  com_PutLE32(f + 9, id);
  DWORD pos = 17;
  for (const auto &s : fields) {
    f[pos++] = (BYTE)s.size();
    memcpy(f + pos, s.data(), s.size());
    pos += (DWORD)s.size();
  }
  f[pos] = 0x03;
  return r;
}

// The conversions need the base table and the extension table but no link, so this fixture sets up
// just those two and clears the globals before freeing.
struct ConvFixture : ::testing::Test {
  VTSP_BASTBL *base = static_cast<VTSP_BASTBL *>(calloc(1, sizeof(VTSP_BASTBL)));
  VTSP_EXTTBL ext[5] = {};
  void SetUp() override {
    base->ext_portnum = 5;
    for (auto &x : ext) x.CallMode = 2;
    // E003 gets a different CallMode from the other four extensions, and the MC request below is
    // made for it.
    ext[2].CallMode = 3;
    G_tsp_bastblp = base;
    G_tsp_exttblp = ext;
  }
  void TearDown() override {
    G_tsp_bastblp = nullptr;
    G_tsp_exttblp = nullptr;
    free(base);
  }
};

} // namespace

TEST_F(ConvFixture, DatagramRecordsThePendingRequest) {
  VTSP_REQREC txt = Text('R', "MC", "E003", 0x21100C05, {"001", "201", "", "", ""});
  VTSP_REQREC rec;
  ASSERT_EQ(com_k7qxChangeSendFormat(&txt, &rec), 0);
  K7QXCOMM_SENDDG dg;
  ASSERT_EQ(com_k7qxReqSendBuffConvert(&rec, &dg), 0);
  EXPECT_EQ(dg.command, 0u);
  // The payload leaves out the first three bytes of the frame and its closing byte, which makes
  // four.
  EXPECT_EQ(dg.length, (DWORD)rec.framelen - 4);
  EXPECT_EQ(Bytes(dg.payload, dg.payload + dg.length), Bytes(rec.frame + 3, rec.frame + rec.framelen - 1));
  EXPECT_EQ(std::string(base->req_code, 2), "MC");
  EXPECT_EQ(std::string(base->req_port, 4), "E003");
  EXPECT_EQ(base->tspRequestID, 0x21100C05u);

  // Codes above 31 are recorded as two hexadecimal digits; commands by name.
  VTSP_REQREC se = Text('R', "SE", "E001", 7, {"001", "", ""});
  com_k7qxChangeSendFormat(&se, &rec);
  com_k7qxReqSendBuffConvert(&rec, &dg);
  // The code of SE is 0x3D, or 61, and is therefore recorded as the digits "3D", whereas MC above
  // kept its letters.
  EXPECT_EQ(std::string(base->req_code, 2), "3D");
  VTSP_REQREC md = Text('C', "MD", "E001", 9, {""});
  com_k7qxChangeCommandSF(4, 0, &md, &rec);
  com_k7qxReqSendBuffConvert(&rec, &dg);
  EXPECT_EQ(std::string(base->req_code, 2), "MD");
  EXPECT_EQ(base->tspRequestID, 9u);
}

TEST_F(ConvFixture, FrameLongerThanTheDriverTakesIsRefused) {
  std::string big(200, 'x');
  VTSP_REQREC txt = Text('R', "DL", "E001", 3, {big, big});
  VTSP_REQREC rec;
  // Two fields of 200 bytes still pass the format change. It is the wrapping for the driver that
  // refuses them.
  ASSERT_EQ(com_k7qxChangeSendFormat(&txt, &rec), 0);
  K7QXCOMM_SENDDG dg;
  base->tspRequestID = 42;
  EXPECT_EQ(com_k7qxReqSendBuffConvert(&rec, &dg), -1);
  // A refused request must not replace the pending one, or the answer to request 42 would no
  // longer find its id.
  EXPECT_EQ(base->tspRequestID, 42u);
}

TEST(StartupQuery, DatagramInPlace) {
  struct Case {
    Bytes query; // from position 2: letter, sub-code, port text
    // Port text becomes a number with the low byte first: T003 is 0x1003 and E012 is 0x000C, but
    // E999 stands apart as 0x0FFF. A digit sub-code such as '2' becomes the value 2.
    Bytes payload;
  } cases[] = {
      {{'S', '2', 'E', '9', '9', '9'}, {'S', 2, 0xFF, 0x0F}},
      {{'A', '0', 'T', '0', '0', '3'}, {'A', 0, 0x03, 0x10}},
      {{'D', 0, 2, 0, 0, 0}, {'D', 0, 2, 0}},
      {{'D', 13, 'E', '0', '1', '2'}, {'D', 13, 0x0C, 0x00}},
      {{'D', 8, 0, 0, 0, 0}, {'D', 8}},
      {{'X', '1', 'E', '0', '0', '1'}, {}},
  };
  for (const auto &c : cases) {
    // The buffer has the full message size although a query takes nine bytes, because the datagram
    // is written over it: eight bytes of header and up to four of payload here.
    BYTE buf[VTSP_RCVMSG_SIZE] = {0x02, 6};
    memcpy(buf + 2, c.query.data(), c.query.size());
    buf[8] = 0x03;
    ASSERT_EQ(com_k7qxSendBuffConvert(buf), 0);
    EXPECT_EQ(com_GetLE32(buf), 0u);
    // The unknown letter X also returns 0, with an empty payload, so the length is what tells it
    // from a real query.
    ASSERT_EQ(com_GetLE32(buf + 4), c.payload.size());
    EXPECT_EQ(Bytes(buf + 8, buf + 8 + c.payload.size()), c.payload);
  }
}
