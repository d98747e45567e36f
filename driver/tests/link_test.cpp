// The lasting link end to end: the provider's datagrams become frames on the
// PBX's TCP connection, the PBX's stream becomes datagrams and status
// datagrams, and the link's life cycle holds.
#include "comt_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "comt_ctlblk.h"

namespace comt_test {
namespace {

// Bounds a wait for what must come; never reached when things work, so it
// can be long enough for a loaded machine under a sanitizer.
constexpr int kWait = 60000;

// The event log of the program's root folder.
std::string EventLog()
{
  std::ifstream in(plat_RootDir() + "/eventlog/Application.log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A running link between a RawPbx and a provider socket that the driver
// knows (its first datagram, command 1, has been sent).
class ComtLinkTest : public DriverTest {
protected:
  void SetUp() override
  {
    DriverTest::SetUp();
    SetSockTimer("2");
    handles_ = plat_HandleCount();
    sockets_ = plat_SocketCount();
    windows_ = plat_WindowCount();
  }

  void StartLink(bool register_provider = true)
  {
    K7QXCOMM_PBXADDR a = PbxAddr(pbx.Port());
    K7QXCOMM_ERR err{};
    ASSERT_EQ(Api().init(&a, &endpoint, &err), 0) << std::hex << err.code << " " << err.detail;
    ASSERT_TRUE(pbx.WaitConnections(1, kWait));
    driver_port = ntohs(endpoint.sin_port);
    if (register_provider)
      Register(tsp);
  }

  // The provider's first datagram (command 1: nothing for the PBX) makes it
  // known to the driver; the query behind it proves that both were taken.
  void Register(UdpPeer &peer)
  {
    peer.SendTo(driver_port, SendDg({}, 1));
    peer.SendTo(driver_port, SendDg(Hex("44 7F")));
    ASSERT_TRUE(pbx.WaitPayloads(0, 1, kWait));
    ASSERT_EQ(ToHex(pbx.Raw(0)), "10 02 02 00 44 7F 10 03");
    base_raw_ = pbx.Raw(0).size();
    base_payloads_ = 1;
  }

  // What the PBX received after the registration.
  Bytes RawAfterStart()
  {
    Bytes raw = pbx.Raw(0);
    return Bytes(raw.begin() + (long)base_raw_, raw.end());
  }
  bool WaitRawAfterStart(std::size_t n) { return pbx.WaitRaw(0, base_raw_ + n, kWait); }
  bool WaitPayloadsAfterStart(std::size_t n) { return pbx.WaitPayloads(0, base_payloads_ + n, kWait); }

  Bytes Next()
  {
    Bytes dg;
    EXPECT_TRUE(tsp.Recv(dg, kWait)) << "no datagram";
    return dg;
  }

  void ExpectNothingMore(int ms = 300)
  {
    Bytes dg;
    EXPECT_FALSE(tsp.Recv(dg, ms)) << "unexpected datagram " << ToHex(dg);
  }

  void ExpectNothingLeft()
  {
    EXPECT_EQ(plat_HandleCount(), handles_);
    EXPECT_EQ(plat_SocketCount(), sockets_);
    EXPECT_EQ(plat_WindowCount(), windows_);
  }

  RawPbx pbx;
  UdpPeer tsp;
  sockaddr_in endpoint{};
  std::uint16_t driver_port = 0;
  DWORD handles_ = 0, sockets_ = 0, windows_ = 0;
  std::size_t base_raw_ = 0, base_payloads_ = 0;
};

TEST_F(ComtLinkTest, InitReturnsTheLoopbackEndpointAndShutdownLeavesNothing)
{
  StartLink(false);
  EXPECT_EQ(endpoint.sin_family, AF_INET);
  EXPECT_EQ(endpoint.sin_addr.s_addr, inet_addr("127.0.0.1"));
  EXPECT_NE(endpoint.sin_port, 0);
  EXPECT_EQ(ToHex(Bytes(endpoint.sin_zero, endpoint.sin_zero + 8)), ToHex(Bytes(8, 0)));
  EXPECT_EQ(plat_WindowCount(), windows_ + 2); // both proxies wait for work

  EXPECT_EQ(Api().shutdown(), 0);
  EXPECT_TRUE(pbx.WaitPeerClosed(0, kWait));
  ExpectNothingLeft();
  EXPECT_EQ(Api().shutdown(), 0); // no link: nothing to do
}

struct SendCase {
  const char *name;
  Bytes payload;
  Bytes frame;
};

TEST_F(ComtLinkTest, EachDatagramBecomesOneFrameWithEveryDleDoubled)
{
  Bytes sixteen(16, 0x41);
  Bytes all_dle(256, 0x10);
  Bytes worst = Cat({Hex("10 02 00 01"), Bytes(512, 0x10), Hex("10 03")});
  const SendCase cases[] = {
      {"query", Hex("44 05"), Hex("10 02 02 00 44 05 10 03")},
      {"DLE in payload", Hex("52 10 00 10 10"), Hex("10 02 05 00 52 10 10 00 10 10 10 10 10 03")},
      {"length 16", sixteen, Cat({Hex("10 02 10 10 00"), sixteen, Hex("10 03")})},
      {"empty", {}, Hex("10 02 00 00 10 03")},
      {"256 DLEs", all_dle, worst},
  };
  StartLink();
  Bytes expected;
  for (const auto &c : cases) {
    tsp.SendTo(driver_port, SendDg(c.payload));
    expected = Cat({expected, c.frame});
    ASSERT_TRUE(WaitRawAfterStart(expected.size())) << c.name;
    EXPECT_EQ(ToHex(RawAfterStart()), ToHex(expected)) << c.name;
  }
}

TEST_F(ComtLinkTest, TheLengthWordDecidesAndExtraBytesAreNotSent)
{
  StartLink();
  // The provider's start-up queries carry four bytes more than the payload.
  Bytes dg = SendDg(Hex("44 05"));
  dg.insert(dg.end(), {0xEE, 0xEE, 0xEE, 0xEE});
  tsp.SendTo(driver_port, dg);
  ASSERT_TRUE(WaitPayloadsAfterStart(1));
  EXPECT_EQ(ToHex(RawAfterStart()), "10 02 02 00 44 05 10 03");
}

TEST_F(ComtLinkTest, OtherCommandsSendNothing)
{
  StartLink();
  tsp.SendTo(driver_port, SendDg(Hex("44 01"), 7));
  tsp.SendTo(driver_port, SendDg(Hex("44 00")));
  ASSERT_TRUE(WaitPayloadsAfterStart(1));
  EXPECT_EQ(ToHex(RawAfterStart()), "10 02 02 00 44 00 10 03");
}

TEST_F(ComtLinkTest, TheFirstSenderIsTheProviderAndNoOneElseIsRelayed)
{
  StartLink(false);
  // Its first datagram carries command 1: nothing for the PBX, but it counts.
  tsp.SendTo(driver_port, SendDg(Hex("44 00"), 1));
  UdpPeer intruder;
  intruder.SendTo(driver_port, SendDg(Hex("52 06 01 00")));
  tsp.SendTo(driver_port, SendDg(Hex("44 01")));
  ASSERT_TRUE(pbx.WaitPayloads(0, 1, kWait));
  EXPECT_EQ(ToHex(pbx.Raw(0)), "10 02 02 00 44 01 10 03");

  // Frames from the PBX go to the provider only.
  pbx.Send(0, Frame(Hex("64 01 08 00")));
  EXPECT_EQ(ToHex(Next()), ToHex(RecvDg(Hex("64 01 08 00"))));
  Bytes dg;
  EXPECT_FALSE(intruder.Recv(dg, 200));
}

// A datagram too large for the driver's buffer, from the provider or from
// any other local socket, says nothing about the link: it is dropped and
// logged, and the PBX's next frame is the provider's next datagram.
TEST_F(ComtLinkTest, ADatagramTooLargeForTheBufferIsDroppedAndLoggedNotReported)
{
  StartLink();
  const std::size_t logged_before = EventLog().size();
  auto dropped = [&] {
    std::string log = EventLog().substr(logged_before);
    std::size_t n = 0;
    for (std::size_t at = log.find("source=\"TLV_COMT\""); at != std::string::npos;
         at = log.find("source=\"TLV_COMT\"", at + 1))
      n++;
    return n;
  };
  // One at a time, each once the one before was dropped: the socket's
  // buffer takes a datagram larger than itself only when it is empty.
  UdpPeer stranger;
  const Bytes sent[] = {SendDg(Bytes(257, 0x41)), Bytes(9000, 0x52), Bytes(60000, 0x52), SendDg(Hex("52 06 01 00"))};
  for (std::size_t i = 0; i < 4; i++) {
    (i == 0 ? tsp : stranger).SendTo(driver_port, sent[i]);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    while (dropped() < i + 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(dropped(), i + 1) << "datagram " << i << " of " << sent[i].size() << " bytes";
  }
  EXPECT_NE(EventLog().find("from 127.0.0.1:", logged_before), std::string::npos);
  tsp.SendTo(driver_port, SendDg(Hex("44 05")));
  ASSERT_TRUE(WaitPayloadsAfterStart(1));
  EXPECT_EQ(ToHex(RawAfterStart()), "10 02 02 00 44 05 10 03");
  pbx.Send(0, Frame(Hex("64 01 08 00")));
  EXPECT_EQ(ToHex(Next()), ToHex(RecvDg(Hex("64 01 08 00")))) << "no status datagram before it";
  EXPECT_EQ(Api().shutdown(), 0);
}

TEST_F(ComtLinkTest, ADatagramThatCannotBeFramedIsReported)
{
  StartLink();
  // A length word beyond the bytes that came.
  Bytes shortdg = SendDg(Hex("44 05"));
  shortdg[4] = 9;
  tsp.SendTo(driver_port, shortdg);
  EXPECT_EQ(ToHex(Next()), ToHex(StatusDg(K7QXCOMM_ERR_SEND, WSAEMSGSIZE)));
  // Neither reached the PBX; the link goes on.
  tsp.SendTo(driver_port, SendDg(Hex("44 05")));
  ASSERT_TRUE(WaitPayloadsAfterStart(1));
  EXPECT_EQ(ToHex(RawAfterStart()), "10 02 02 00 44 05 10 03");
}

// True when raw is nothing but whole frames, one after another; their
// payloads go to payloads.
static bool OnlyWholeFrames(const Bytes &raw, std::vector<Bytes> &payloads)
{
  std::size_t i = 0;
  while (i < raw.size()) {
    if (i + 1 >= raw.size() || raw[i] != 0x10 || raw[i + 1] != 0x02)
      return false;
    Bytes content;
    std::size_t j = i + 2;
    for (;; j++) {
      if (j + 1 >= raw.size())
        return false;
      if (raw[j] == 0x10 && raw[j + 1] == 0x03)
        break;
      if (raw[j] == 0x10) {
        if (raw[j + 1] != 0x10)
          return false;
        j++;
      }
      content.push_back(raw[j]);
    }
    if (content.size() < 2 || content[0] + 256u * content[1] != content.size() - 2)
      return false;
    payloads.push_back(Bytes(content.begin() + 2, content.end()));
    i = j + 2;
  }
  return true;
}

// Pushes full-size datagrams at the driver until done() says so. False when
// it did not in two minutes, a bound for a driver that never gets there, not
// a figure to wait for.
static bool FloodUntil(UdpPeer &tsp, std::uint16_t port, const std::function<bool()> &done)
{
  auto t0 = std::chrono::steady_clock::now();
  int n = 0;
  while (SecondsSince(t0) < 120) {
    Bytes payload(250, (std::uint8_t)n);
    payload[0] = 0x52;
    for (int k = 0; k < 50; k++, n++)
      tsp.SendTo(port, SendDg(payload));
    if (done())
      return true;
  }
  return false;
}

TEST_F(ComtLinkTest, APbxThatStallsForAWhileGetsEveryFrameWhole)
{
  SetSockTimer("9");
  RawPbx slow(4096);
  K7QXCOMM_PBXADDR a = PbxAddr(slow.Port());
  K7QXCOMM_ERR err{};
  ASSERT_EQ(Api().init(&a, &endpoint, &err), 0);
  ASSERT_TRUE(slow.WaitConnections(1, kWait));
  driver_port = ntohs(endpoint.sin_port);

  // More than the connection holds while the PBX reads nothing: the
  // driver's sends stop half way through a frame and must go on later. Its
  // UDP buffer drops some datagrams meanwhile, which is no matter here.
  slow.Pause(true);
  ASSERT_TRUE(FloodUntil(tsp, driver_port, [&] { return ConnectionIsFull(slow.Port()); }))
      << "the connection never filled up";
  for (int k = 0; k < 50; k++)
    tsp.SendTo(driver_port, SendDg(Bytes(250, 0x52)));
  slow.Pause(false);
  // The last query comes through once the backlog has gone.
  bool done = false;
  for (auto t0 = std::chrono::steady_clock::now(); !done && SecondsSince(t0) < 120;) {
    tsp.SendTo(driver_port, SendDg(Hex("44 7E")));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto payloads = slow.Payloads(0);
    done = !payloads.empty() && ToHex(payloads.back()) == "44 7E";
  }
  ASSERT_TRUE(done);
  std::vector<Bytes> payloads;
  Bytes raw = slow.Raw(0);
  EXPECT_TRUE(OnlyWholeFrames(raw, payloads)) << "a frame was cut";
  EXPECT_GT(raw.size(), 1000000u) << "the connection never filled up";
  Bytes dg;
  EXPECT_FALSE(tsp.Recv(dg, 100)) << "unexpected report " << ToHex(dg);
}

TEST_F(ComtLinkTest, AFrameThePbxDoesNotTakeInTimeIsReported)
{
  SetSockTimer("1");
  RawPbx stuck(4096);
  K7QXCOMM_PBXADDR a = PbxAddr(stuck.Port());
  K7QXCOMM_ERR err{};
  ASSERT_EQ(Api().init(&a, &endpoint, &err), 0);
  ASSERT_TRUE(stuck.WaitConnections(1, kWait));
  driver_port = ntohs(endpoint.sin_port);
  stuck.Pause(true);
  Bytes dg;
  // Once the connection is full, the next frame waits the send timer's
  // second and is reported.
  ASSERT_TRUE(FloodUntil(tsp, driver_port, [&] { return tsp.Recv(dg, 0); })) << "no report";
  EXPECT_EQ(ToHex(dg), ToHex(StatusDg(K7QXCOMM_ERR_SEND, WSAETIMEDOUT)));
}

struct StreamCase {
  const char *name;
  std::vector<Bytes> writes; // each written by the PBX on its own
  std::vector<Bytes> datagrams;
};

TEST_F(ComtLinkTest, ThePbxStreamIsCutIntoFrames)
{
  Bytes big(600, 0x41);     // content beyond 512 bytes
  Bytes max510(510, 0x42);  // content of exactly 512 bytes
  Bytes over511(511, 0x43); // 513
  Bytes dle16(16, 0x44);
  const StreamCase cases[] = {
      {"one frame", {Frame(Hex("64 00 23 01"))}, {RecvDg(Hex("64 00 23 01"))}},
      {"two frames in one read",
       {Cat({Frame(Hex("65 01 02")), Frame(Hex("65 02 03"))})},
       {RecvDg(Hex("65 01 02")), RecvDg(Hex("65 02 03"))}},
      {"split frame", {Hex("10 02 04 00 64 01"), Hex("08 00 10 03")}, {RecvDg(Hex("64 01 08 00"))}},
      {"split between DLE and STX", {Hex("10"), Hex("02 02 00 6B 00 10 03")}, {RecvDg(Hex("6B 00"))}},
      {"DLE DLE ETX is data", {Hex("10 02 04 00 41 10 10 03 42 10 03")}, {RecvDg(Hex("41 10 03 42"))}},
      {"DLE DLE DLE ETX ends", {Hex("10 02 02 00 41 10 10 10 03")}, {RecvDg(Hex("41 10"))}},
      {"doubled length", {Frame(dle16)}, {RecvDg(dle16)}},
      {"noise before a frame",
       {Cat({Hex("AA BB CC"), Frame(Hex("65 03"))})},
       {StatusDg(K7QXCOMM_ERR_JUNK, 3), RecvDg(Hex("65 03"))}},
      {"noise kept until a frame starts",
       {Bytes(100, 0x55), Frame(Hex("65 04"))},
       {StatusDg(K7QXCOMM_ERR_JUNK, 100), RecvDg(Hex("65 04"))}},
      {"oversized frame between two good ones",
       {Cat({Frame(Hex("65 05")), Frame(big), Frame(Hex("65 06"))})},
       {RecvDg(Hex("65 05")), RecvDg(Hex("65 06"))}},
      {"largest content", {Frame(max510), Frame(over511), Frame(Hex("65 07"))}, {RecvDg(max510), RecvDg(Hex("65 07"))}},
  };
  StartLink();
  for (const auto &c : cases) {
    for (std::size_t i = 0; i < c.writes.size(); i++) {
      pbx.Send(0, c.writes[i]);
      if (i + 1 < c.writes.size()) {
        ASSERT_TRUE(WaitConnectionRead(pbx.Port(), kWait)) << c.name; // separate reads
      }
    }
    for (const auto &want : c.datagrams)
      EXPECT_EQ(ToHex(Next()), ToHex(want)) << c.name;
  }
  ExpectNothingMore();
}

TEST_F(ComtLinkTest, NoiseWithoutAFrameStartIsDroppedAt2048BytesWithoutAReport)
{
  StartLink();
  pbx.Send(0, Bytes(2048, 0x55));
  ASSERT_TRUE(WaitConnectionRead(pbx.Port(), kWait)); // read and thrown away
  pbx.Send(0, Frame(Hex("65 08")));
  EXPECT_EQ(ToHex(Next()), ToHex(RecvDg(Hex("65 08"))));
  ExpectNothingMore();
}

TEST_F(ComtLinkTest, ABurstLargerThanOneReadArrivesWholeAndInOrder)
{
  StartLink();
  Bytes burst;
  for (int i = 0; i < 200; i++)
    burst = Cat({burst, Frame({0x65, (std::uint8_t)i, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})});
  ASSERT_GT(burst.size(), 2 * 2048u);
  pbx.Send(0, burst);
  for (int i = 0; i < 200; i++) {
    Bytes dg = Next();
    ASSERT_GE(dg.size(), 9u);
    EXPECT_EQ(dg[8], i);
    EXPECT_EQ(dg[9], 0x10);
  }
}

TEST_F(ComtLinkTest, ThePbxClosingIsReportedAndBothProxiesStay)
{
  StartLink();
  pbx.Send(0, Frame(Hex("65 09")));
  pbx.Close(0);
  EXPECT_EQ(ToHex(Next()), ToHex(RecvDg(Hex("65 09"))));
  EXPECT_EQ(ToHex(Next()), ToHex(StatusDg(K7QXCOMM_ERR_TCPCLOSED, 3)));
  EXPECT_EQ(plat_WindowCount(), windows_ + 2);
  // Still a link: a second init is refused until the provider shuts it down.
  K7QXCOMM_PBXADDR a = PbxAddr(pbx.Port());
  sockaddr_in ep{};
  K7QXCOMM_ERR err{};
  EXPECT_EQ(Api().init(&a, &ep, &err), 1);
  EXPECT_EQ(Api().shutdown(), 0);
  ExpectNothingLeft();
}

TEST_F(ComtLinkTest, ASecondInitIsRefusedAndLeavesTheLinkAlone)
{
  StartLink();
  RawPbx other;
  K7QXCOMM_PBXADDR a = PbxAddr(other.Port());
  sockaddr_in ep{};
  K7QXCOMM_ERR err{};
  EXPECT_EQ(Api().init(&a, &ep, &err), 1);
  EXPECT_EQ(err.code, 2);
  EXPECT_EQ(err.detail, 1);
  EXPECT_EQ(other.Connections(), 0u);
  tsp.SendTo(driver_port, SendDg(Hex("44 05")));
  ASSERT_TRUE(WaitPayloadsAfterStart(1));
  pbx.Send(0, Frame(Hex("64 05 02 00")));
  EXPECT_EQ(ToHex(Next()), ToHex(RecvDg(Hex("64 05 02 00"))));
}

// The control block is a named mapping of the root: while a link of another
// process holds it, no second link starts here; once that process is gone,
// even killed, one does.
TEST_F(ComtLinkTest, AnotherProcessHoldingTheControlBlockKeepsALinkFromStartingUntilItIsGone)
{
  // The holder keeps the block until its input ends: that end stays open here.
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string program = BinDir() + "/mapping_holder", root = "TLV_ROOT=" + plat_RootDir();
  char size[] = "64";
  char *argv[] = {program.data(), const_cast<char *>("create"), const_cast<char *>(COMT_CTLBLK_NAME), size, nullptr};
  char *envp[] = {root.data(), nullptr};
  pid_t holder = -1;
  ASSERT_EQ(posix_spawn(&holder, program.c_str(), &fa, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  char line[64] = {0};
  ASSERT_GT(read(out[0], line, sizeof line - 1), 0) << "the holder never reported";
  EXPECT_EQ(std::string(line).rfind("new", 0), 0u) << line;

  K7QXCOMM_PBXADDR a = PbxAddr(pbx.Port());
  sockaddr_in ep{};
  K7QXCOMM_ERR err{};
  EXPECT_EQ(Api().init(&a, &ep, &err), 1);
  EXPECT_EQ(err.code, K7QXCOMM_ERR_CTLBLK);
  EXPECT_EQ(err.detail, (LONG)ERROR_ALREADY_EXISTS);
  EXPECT_EQ(pbx.Connections(), 0u);

  kill(holder, SIGKILL);
  int status = 0;
  waitpid(holder, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the holder was still holding when killed";
  close(in[1]);
  close(out[0]);
  StartLink();
}

TEST_F(ComtLinkTest, InitAfterShutdownStartsAFreshLink)
{
  StartLink();
  ASSERT_EQ(Api().shutdown(), 0);
  ASSERT_TRUE(pbx.WaitPeerClosed(0, kWait));

  RawPbx second;
  UdpPeer tsp2;
  K7QXCOMM_PBXADDR a = PbxAddr(second.Port());
  sockaddr_in ep{};
  K7QXCOMM_ERR err{};
  ASSERT_EQ(Api().init(&a, &ep, &err), 0);
  ASSERT_TRUE(second.WaitConnections(1, kWait));
  // The new link learns its provider anew.
  tsp2.SendTo(ntohs(ep.sin_port), SendDg(Hex("44 00")));
  ASSERT_TRUE(second.WaitPayloads(0, 1, kWait));
  second.Send(0, Frame(Hex("64 00 05 00")));
  Bytes dg;
  ASSERT_TRUE(tsp2.Recv(dg, kWait));
  EXPECT_EQ(ToHex(dg), ToHex(RecvDg(Hex("64 00 05 00"))));
}

TEST_F(ComtLinkTest, TheLibraryCanBeUnloadedAndLoadedAgainBetweenLinks)
{
  StartLink();
  ASSERT_EQ(Api().shutdown(), 0);
  UnloadDriver();
  ASSERT_TRUE(LoadDriver());
  RawPbx second;
  K7QXCOMM_PBXADDR a = PbxAddr(second.Port());
  sockaddr_in ep{};
  K7QXCOMM_ERR err{};
  ASSERT_EQ(Api().init(&a, &ep, &err), 0);
  UdpPeer tsp2;
  tsp2.SendTo(ntohs(ep.sin_port), SendDg(Hex("44 01")));
  ASSERT_TRUE(second.WaitPayloads(0, 1, kWait));
  second.Send(0, Frame(Hex("64 01 02 00")));
  Bytes dg;
  ASSERT_TRUE(tsp2.Recv(dg, kWait));
  EXPECT_EQ(ToHex(dg), ToHex(RecvDg(Hex("64 01 02 00"))));
}

TEST_F(ComtLinkTest, NoPbxAtTheAddressFailsAfterAboutSocktimerSeconds)
{
  SetSockTimer("1");
  ClosedPort closed;
  K7QXCOMM_PBXADDR a = PbxAddr(closed.Port());
  sockaddr_in ep{};
  K7QXCOMM_ERR err{};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Api().init(&a, &ep, &err), 1);
  double took = SecondsSince(t0);
  EXPECT_EQ(err.code, 0x0202);
  EXPECT_EQ(err.detail, 0);
  EXPECT_GT(took, 0.9);
  EXPECT_LT(took, 4.0);
  ExpectNothingLeft();
  // A failed init leaves no link behind.
  EXPECT_EQ(Api().shutdown(), 0);
}

TEST_F(ComtLinkTest, AnAddressTooLongForAnIpv4TextIsNotCopiedPastItsField)
{
  SetSockTimer("1");
  K7QXCOMM_PBXADDR a = PbxAddr(pbx.Port(), "127.000.000.00001");
  sockaddr_in ep{};
  K7QXCOMM_ERR err{};
  EXPECT_EQ(Api().init(&a, &ep, &err), 1);
  EXPECT_EQ(err.code, 0x0202);
  EXPECT_EQ(err.detail, 0);
  EXPECT_EQ(pbx.Connections(), 0u);
  ExpectNothingLeft();
}

} // namespace
} // namespace comt_test
