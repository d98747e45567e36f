// The driver against the PBX stand-in: both sides of the link as the
// demonstration and the provider's tests meet them.
#include "comt_fixture.h"

#include "pbx/standin.h"

namespace comt_test {
namespace {

using namespace std::chrono_literals;
// Bounds a wait for what must come; never reached when things work, so it
// can be long enough for a loaded machine under a sanitizer.
constexpr int kWait = 60000;

class ComtStandInTest : public DriverTest {
protected:
  void SetUp() override
  {
    DriverTest::SetUp();
    SetSockTimer("2");
  }

  void Start(pbx::Config config)
  {
    config.keepalive_send_ms = -1; // only when a test asks for them
    standin = std::make_unique<pbx::StandIn>(config);
    int p = standin->start(0);
    ASSERT_GT(p, 0) << standin->last_error();
    port = (std::uint16_t)p;
  }

  int Enumerate()
  {
    K7QXCOMM_PBXADDR a = PbxAddr(port);
    counts = {-1, -1, -1};
    err = {-1, -1};
    return Api().enumDevices(&a, &counts, &err);
  }

  std::unique_ptr<pbx::StandIn> standin;
  std::uint16_t port = 0;
  K7QXCOMM_DEVCOUNTS counts{};
  K7QXCOMM_ERR err{};
};

TEST_F(ComtStandInTest, EnumerationCountsTheModelsDevices)
{
  pbx::Counts c;
  // Three different figures, so that counts put into the wrong fields would show.
  c.extensions = 24;
  c.trunks = 8;
  c.virtual_extensions = 16;
  Start(pbx::make_config(c));
  ASSERT_EQ(Enumerate(), 0) << std::hex << err.code << " " << err.detail;
  EXPECT_EQ(counts.ext_count, 24);
  EXPECT_EQ(counts.trunk_count, 8);
  EXPECT_EQ(counts.vext_count, 16);
}

TEST_F(ComtStandInTest, FirstPartyLogInIsAcceptedOrRefusedByTheModel)
{
  pbx::Config config = pbx::small_config();
  ASSERT_FALSE(config.extensions.empty());
  std::string number = config.extensions[0].number;
  Start(config);
  SetDword(COMT_KEY_COMMON, "OPMode", 1);
  SetText(COMT_KEY_1STPARTY, "MyExtNumber", number);

  ASSERT_EQ(Enumerate(), 0) << std::hex << err.code << " " << err.detail;
  auto frames = standin->received();
  ASSERT_EQ(frames.size(), 5u);
  // Built from the model's own number, in the form of kind, 0, number of digits and digits.
  Bytes login = {0x50, 0x00, (std::uint8_t)number.size()};
  for (char c : number) login.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(ToHex(frames[0].payload), ToHex(login));
  EXPECT_EQ(ToHex(frames[1].payload), "44 0F");
  EXPECT_EQ(ToHex(frames[2].payload), "44 00");
  EXPECT_EQ(ToHex(frames[3].payload), "44 01");
  EXPECT_EQ(ToHex(frames[4].payload), "44 05");

  config.extensions[0].login_result = 4;
  standin->set_config(config);
  EXPECT_EQ(Enumerate(), 1);
  EXPECT_EQ(err.code, 0x8004);
  EXPECT_EQ(err.detail, 0);
}

TEST_F(ComtStandInTest, TheLinkRelaysQueriesAnswersAndKeepAlivesAndReportsTheDrop)
{
  Start(pbx::small_config());
  K7QXCOMM_PBXADDR a = PbxAddr(port);
  sockaddr_in ep{};
  ASSERT_EQ(Api().init(&a, &ep, &err), 0) << std::hex << err.code;
  UdpPeer tsp;
  std::uint16_t driver_port = ntohs(ep.sin_port);

  tsp.SendTo(driver_port, SendDg(Hex("44 05")));
  Bytes dg;
  ASSERT_TRUE(tsp.Recv(dg, kWait));
  ASSERT_GE(dg.size(), 10u);
  // The payload starts at byte 7 of the datagram. Only kind and sub-code are compared, as the
  // count depends on the small model.
  EXPECT_EQ(dg[7], 0x64);
  EXPECT_EQ(dg[8], 0x05);
  EXPECT_EQ(dg.back(), 0x03);

  // Switched on only after the answer was taken, so that a keep-alive could not arrive in its
  // place.
  standin->set_keepalive_period(100ms);
  ASSERT_TRUE(tsp.Recv(dg, kWait));
  EXPECT_EQ(dg[7], 'k');
  standin->set_keepalive_period(0ms);

  standin->drop_connections();
  Bytes status = StatusDg(K7QXCOMM_ERR_TCPCLOSED, 3);
  bool reported = false;
  // Ends at the status datagram, or when nothing comes within kWait, which leaves reported false
  // and fails the test.
  while (!reported && tsp.Recv(dg, kWait))
    reported = ToHex(dg) == ToHex(status); // keep-alives may still come first
  EXPECT_TRUE(reported);
}

} // namespace
} // namespace comt_test
