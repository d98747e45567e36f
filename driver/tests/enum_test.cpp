// The device enumeration end to end: what is sent to the PBX, in which order
// and form, how the answers are found, and how each failure is reported.
#include "comt_fixture.h"

#include <future>
#include <thread>

namespace comt_test {
namespace {

// Bounds a wait for what must come; never reached when things work, so it
// can be long enough for a loaded machine under a sanitizer.
constexpr int kWait = 60000;

// What the answering side reports in one test. A test changes the fields it cares about and hands
// the struct to Answering; untouched, it gives 0x0123 = 291 extensions, 8 trunks and 16 virtual
// extensions, the figures most tests expect.
struct PbxModel {
  std::uint16_t extensions = 0x0123;
  std::uint16_t trunks = 8;
  std::uint16_t virtuals = 0x10;
  // Both answers are payloads without framing, since Answering frames them. The third byte of the
  // log-in answer is the refusal reason, with 0 for accepted.
  Bytes login_answer = Hex("70 00 00");
  Bytes pcconn_answer = Hex("64 0F 00 00");
};

// Answers as a PBX does, each answer whole in one write.
RawPbx::Responder Answering(PbxModel m)
{
  // The model is captured by value because the responder goes on being called after the caller's
  // argument, often a temporary, is gone.
  return [m](const Bytes &p) -> Bytes {
    // Queries are 'D' (0x44) and a sub-code, which the answer repeats behind 0x64. The size check
    // comes first as p[1] is read next.
    if (p.size() >= 2 && p[0] == 'D') {
      auto count = [&](std::uint16_t v) {
        // Low byte first: 0x0210 becomes 10 02 in the payload, and Frame then doubles the 10.
        return Frame({0x64, p[1], (std::uint8_t)(v & 0xFF), (std::uint8_t)(v >> 8)});
      };
      switch (p[1]) {
      case 0:
        // The extension answer is ten bytes long, the count followed by six zeros, where the other
        // two counts have four bytes in all.
        return Frame({0x64, 0x00, (std::uint8_t)(m.extensions & 0xFF), (std::uint8_t)(m.extensions >> 8), 0, 0, 0,
                      0, 0, 0});
      case 1:
        return count(m.trunks);
      case 5:
        return count(m.virtuals);
      case 15:
        return Frame(m.pcconn_answer);
      }
    }
    if (!p.empty() && p[0] == 'P')
      return Frame(m.login_answer);
    // Unknown sub-codes leave the switch and end here too: an empty result means that no answer is
    // sent.
    return {};
  };
}

class ComtEnumTest : public DriverTest {
protected:
  void SetUp() override
  {
    DriverTest::SetUp();
    // The upper time limits in the tests are set against these two seconds, so a change here has
    // to be carried over to them.
    SetSockTimer("2");
  }

  int Enumerate(std::uint16_t port)
  {
    K7QXCOMM_PBXADDR a = PbxAddr(port);
    // No count or code in these tests is -1, so a field that still holds it was not written by the
    // driver.
    counts = {-1, -1, -1};
    err = {-1, -1};
    return Api().enumDevices(&a, &counts, &err);
  }

  std::future<int> EnumerateAsync(std::uint16_t port)
  {
    // The launch policy matters: a deferred call would run only in get(), and a test that first
    // waits for the query would wait in vain. The thread writes counts and err, so read them only
    // after get().
    return std::async(std::launch::async, [this, port] { return Enumerate(port); });
  }

  void FirstParty(const std::string &ext)
  {
    SetDword(COMT_KEY_COMMON, "OPMode", 1);
    SetText(COMT_KEY_1STPARTY, "MyExtNumber", ext);
  }

  RawPbx pbx;
  K7QXCOMM_DEVCOUNTS counts{};
  K7QXCOMM_ERR err{};
};

TEST_F(ComtEnumTest, ThirdPartyAsksThreeQueriesAndFillsTheCountsInOrder)
{
  pbx.SetResponder(Answering({}));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(Enumerate(pbx.Port()), 0) << std::hex << err.code << " " << err.detail;
  // Below the timer's two seconds, so the answers ended the waits and not the clock.
  EXPECT_LT(SecondsSince(t0), 2.0);
  EXPECT_EQ(counts.ext_count, 291);
  EXPECT_EQ(counts.trunk_count, 8);
  EXPECT_EQ(counts.vext_count, 16);
  // Each frame is 10 02, the length low byte first, the payload, 10 03. Comparing the whole stream
  // also proves that nothing else was sent.
  EXPECT_EQ(ToHex(pbx.Raw(0)), "10 02 02 00 44 00 10 03 10 02 02 00 44 01 10 03 10 02 02 00 44 05 10 03");
  EXPECT_TRUE(pbx.WaitPeerClosed(0, kWait));
}

TEST_F(ComtEnumTest, CountsAreSixteenBitsZeroExtended)
{
  PbxModel m;
  // With sign extension this would come out as -1, which is also the preset.
  m.extensions = 0xFFFF;
  m.trunks = 0x1010;
  m.virtuals = 0x0210; // doubled on the wire: 10 10 02, data and not a frame start
  pbx.SetResponder(Answering(m));
  ASSERT_EQ(Enumerate(pbx.Port()), 0) << std::hex << err.code;
  EXPECT_EQ(counts.ext_count, 65535);
  EXPECT_EQ(counts.trunk_count, 0x1010);
  EXPECT_EQ(counts.vext_count, 0x0210);
}

TEST_F(ComtEnumTest, FirstPartyLogsInAndAnnouncesThePcFirst)
{
  FirstParty("201");
  pbx.SetResponder(Answering({}));
  ASSERT_EQ(Enumerate(pbx.Port()), 0) << std::hex << err.code << " " << err.detail;
  EXPECT_EQ(counts.ext_count, 291);
  // The log-in payload is 50 00, the number of digits and the digits: 03 and "201" make six bytes,
  // hence the length 06 00. The announcement 44 0F follows, then the usual three queries.
  EXPECT_EQ(ToHex(pbx.Raw(0)), "10 02 06 00 50 00 03 32 30 31 10 03 "
                               "10 02 02 00 44 0F 10 03 "
                               "10 02 02 00 44 00 10 03 10 02 02 00 44 01 10 03 10 02 02 00 44 05 10 03");
}

TEST_F(ComtEnumTest, TheLogInFrameIsEscapedLikeAnyOther)
{
  // 13 digits make the length 16 (0x10).
  FirstParty("1234567890123");
  pbx.SetResponder(Answering({}));
  ASSERT_EQ(Enumerate(pbx.Port()), 0) << std::hex << err.code << " " << err.detail;
  Bytes raw = pbx.Raw(0);
  // Three leading bytes and 13 digits give length 16, so its low byte goes out as 10 10. The digit
  // count 0D needs no doubling.
  Bytes login = Hex("10 02 10 10 00 50 00 0D 31 32 33 34 35 36 37 38 39 30 31 32 33 10 03");
  ASSERT_GE(raw.size(), login.size());
  EXPECT_EQ(ToHex(Bytes(raw.begin(), raw.begin() + (long)login.size())), ToHex(login));
  EXPECT_EQ(ToHex(pbx.Payloads(0).at(0)), "50 00 0D 31 32 33 34 35 36 37 38 39 30 31 32 33");
}

struct RefusalCase {
  const char *name;
  Bytes login;
  Bytes pcconn;
  LONG code;
  LONG detail;
};

TEST_F(ComtEnumTest, FirstPartyRefusalsAndWrongAnswers)
{
  // A refusal gives 0x8000 plus the reason, so reason 4 is 0x8004. A wrong second byte gives
  // 0x6004 and a wrong first byte 0x6003; the detail is the offending byte for the PC answer but 0
  // for the log-in.
  const RefusalCase cases[] = {
      {"reason 1", Hex("70 00 01"), Hex("64 0F"), 0x8001, 0},
      {"reason 4", Hex("70 00 04"), Hex("64 0F"), 0x8004, 0},
      {"reason 7", Hex("70 00 07"), Hex("64 0F"), 0x8007, 0},
      {"reason 9", Hex("70 00 09"), Hex("64 0F"), 0x8009, 0},
      {"log-in sub-code", Hex("70 01 00"), Hex("64 0F"), 0x6004, 0},
      {"log-in kind", Hex("71 00 00"), Hex("64 0F"), 0x6003, 0},
      {"pc sub-code", Hex("70 00 00"), Hex("64 0E"), 0x6004, 0x0E},
      {"pc kind", Hex("70 00 00"), Hex("65 0F"), 0x6003, 0x65},
  };
  FirstParty("201");
  for (const auto &c : cases) {
    // A new PBX for each case, so that connection 0 is this case's own.
    RawPbx p;
    PbxModel m;
    m.login_answer = c.login;
    m.pcconn_answer = c.pcconn;
    p.SetResponder(Answering(m));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Enumerate(p.Port()), 1) << c.name;
    EXPECT_EQ(err.code, c.code) << c.name;
    EXPECT_EQ(err.detail, c.detail) << c.name;
    EXPECT_LT(SecondsSince(t0), 1.9) << c.name << ": fails at once, not at the wait's end";
    EXPECT_EQ(counts.ext_count, -1) << c.name << ": counts written only on success";
    EXPECT_TRUE(p.WaitPeerClosed(0, kWait)) << c.name;
  }
}

TEST_F(ComtEnumTest, FirstPartyWithoutMyExtNumberFails)
{
  SetDword(COMT_KEY_COMMON, "OPMode", 1);
  pbx.SetResponder(Answering({}));
  EXPECT_EQ(Enumerate(pbx.Port()), 1);
  EXPECT_EQ(err.code, 0x0206);
  EXPECT_EQ(err.detail, 1);
  // The missing number is noticed before anything is sent.
  EXPECT_TRUE(pbx.Raw(0).empty());
}

TEST_F(ComtEnumTest, ACountAnswerBehindAnotherFrameInTheSameReadIsFound)
{
  PbxModel m;
  auto base = Answering(m);
  pbx.SetResponder([base](const Bytes &p) {
    Bytes answer = base(p);
    // The second frame has the right kind but the sub-code of another query. A search that looked
    // at 64 alone would report 0x0099 = 153 trunks.
    if (p.size() == 2 && p[1] == 1) // an event and a foreign answer first
      return Cat({Frame(Hex("65 10 01 00")), Frame(Hex("64 05 99 00")), answer});
    return answer;
  });
  ASSERT_EQ(Enumerate(pbx.Port()), 0) << std::hex << err.code;
  EXPECT_EQ(counts.trunk_count, 8);
}

TEST_F(ComtEnumTest, AnAnswerLongerThanTheSearchAreaIsPassedOver)
{
  auto base = Answering({});
  pbx.SetResponder([base](const Bytes &p) {
    Bytes answer = base(p);
    // The long frame starts with the wanted 64 05, so matching the start alone would give 0x1010 =
    // 4112 instead of 16.
    if (p.size() == 2 && p[1] == 5)
      return Cat({Frame(Cat({Hex("64 05"), Bytes(300, 0x10)})), answer});
    return answer;
  });
  ASSERT_EQ(Enumerate(pbx.Port()), 0) << std::hex << err.code;
  EXPECT_EQ(counts.vext_count, 16);
}

TEST_F(ComtEnumTest, ACountAnswerSplitOverTwoReadsIsNotFound)
{
  SetSockTimer("1");
  auto base = Answering({});
  pbx.SetResponder([base](const Bytes &p) { return p.size() == 2 && p[1] == 0 ? Bytes() : base(p); });
  auto result = EnumerateAsync(pbx.Port());
  ASSERT_TRUE(pbx.WaitPayloads(0, 1, kWait));
  Bytes answer = Frame(Hex("64 00 23 01 00 00 00 00 00 00"));
  // The first six bytes are 10 02 0A 00 64 00: the cut falls just before the count.
  pbx.Send(0, Bytes(answer.begin(), answer.begin() + 6));
  ASSERT_TRUE(WaitConnectionRead(pbx.Port(), kWait)); // taken by one read
  pbx.Send(0, Bytes(answer.begin() + 6, answer.end()));
  EXPECT_EQ(result.get(), 1);
  EXPECT_EQ(err.code, 0x0207);
}

// A PBX that answers the first query late: the wait lasts about socktimer
// seconds (default 10), so a late answer within it is taken.
struct TimerCase {
  const char *socktimer; // nullptr: not set
  bool accepted;
};

TEST_F(ComtEnumTest, TheAnswerWaitLastsAboutSocktimerSeconds)
{
  // The answer comes 1.5 seconds after the query, which three seconds cover and one does not. The
  // unset, zero, non-numeric and very large values must all still give a wait longer than that.
  const TimerCase cases[] = {
      {"3", true}, {"1", false}, {nullptr, true}, {"0", true}, {"abc", true}, {"1000", true},
  };
  for (const auto &c : cases) {
    // Removes the value of SetUp or of the case before, which would otherwise still hold in the
    // case that sets none.
    ClearSettings();
    if (c.socktimer)
      SetSockTimer(c.socktimer);
    RawPbx p;
    auto base = Answering({});
    p.SetResponder([base](const Bytes &q) { return q.size() == 2 && q[1] == 0 ? Bytes() : base(q); });
    auto t0 = std::chrono::steady_clock::now();
    auto result = EnumerateAsync(p.Port());
    ASSERT_TRUE(p.WaitPayloads(0, 1, kWait));
    // Counted from the query's arrival, so a slow start of the thread does not eat into the delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    p.Send(0, Frame(Hex("64 00 23 01 00 00 00 00 00 00")));
    int rc = result.get();
    const char *name = c.socktimer ? c.socktimer : "(none)";
    if (c.accepted) {
      EXPECT_EQ(rc, 0) << name << std::hex << " " << err.code;
      EXPECT_EQ(counts.ext_count, 291) << name;
    } else {
      EXPECT_EQ(rc, 1) << name;
      EXPECT_EQ(err.code, 0x0207) << name;
      // About one second of polls, then the second of grace after closing.
      double took = SecondsSince(t0);
      EXPECT_GT(took, 1.8) << name;
      EXPECT_LT(took, 8.0) << name; // bounded, with room for a loaded machine
    }
  }
}

TEST_F(ComtEnumTest, MoreThan4096BytesWaitingFail)
{
  auto base = Answering({});
  pbx.SetResponder([base](const Bytes &p) {
    // The right answer is there, but behind 5000 bytes in the same write, so more than 4096 are
    // waiting.
    return p.size() == 2 && p[1] == 0 ? Cat({Bytes(5000, 0x55), base(p)}) : base(p);
  });
  EXPECT_EQ(Enumerate(pbx.Port()), 1);
  EXPECT_EQ(err.code, 0x0207);
  EXPECT_EQ((DWORD)err.detail, 0xFFFFFFFFu);
}

TEST_F(ComtEnumTest, ThePbxClosingDuringTheWaitFailsAtOnce)
{
  // Far above the limit of three seconds checked below, so that passing proves the close ended the
  // wait.
  SetSockTimer("5");
  pbx.SetResponder([](const Bytes &) { return Bytes(); });
  auto t0 = std::chrono::steady_clock::now();
  auto result = EnumerateAsync(pbx.Port());
  // The close must fall into the wait for the answer, not into the connecting.
  ASSERT_TRUE(pbx.WaitPayloads(0, 1, kWait));
  pbx.Close(0);
  EXPECT_EQ(result.get(), 1);
  EXPECT_EQ(err.code, 0x0207);
  EXPECT_LT(SecondsSince(t0), 3.0);
}

TEST_F(ComtEnumTest, NoPbxAtTheAddress)
{
  SetSockTimer("1");
  ClosedPort closed;
  // Taken before the attempt, to show that a failed connect leaves no socket open.
  DWORD sockets = plat_SocketCount();
  EXPECT_EQ(Enumerate(closed.Port()), 1);
  EXPECT_EQ(err.code, 0x0202);
  EXPECT_EQ(err.detail, 0);
  EXPECT_EQ(plat_SocketCount(), sockets);
}

TEST_F(ComtEnumTest, EnumerationWorksWhileTheLinkRuns)
{
  pbx.SetResponder(Answering({}));
  K7QXCOMM_PBXADDR a = PbxAddr(pbx.Port());
  sockaddr_in ep{};
  K7QXCOMM_ERR e{};
  ASSERT_EQ(Api().init(&a, &ep, &e), 0);
  ASSERT_EQ(Enumerate(pbx.Port()), 0);
  EXPECT_EQ(counts.ext_count, 291);
  // The link connected first and is connection 0; the enumeration opened its own, 1, and closes
  // only that.
  ASSERT_EQ(pbx.Connections(), 2u);
  EXPECT_TRUE(pbx.WaitPeerClosed(1, kWait));
  // The link's connection is still there.
  UdpPeer tsp;
  // This is the first datagram the link gets, so it also makes tsp the provider to which the
  // answer goes.
  tsp.SendTo(ntohs(ep.sin_port), SendDg(Hex("44 05")));
  ASSERT_TRUE(pbx.WaitPayloads(0, 1, kWait));
  Bytes dg;
  ASSERT_TRUE(tsp.Recv(dg, kWait)); // the stand-in answers the query on the link too
  EXPECT_EQ(ToHex(dg), ToHex(RecvDg(Hex("64 05 10 00"))));
}

} // namespace
} // namespace comt_test
