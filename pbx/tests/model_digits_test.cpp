// Digits in the stand-in's call model: a gathering ended by its count, its
// terminator, a new gathering or its first or inter-digit time-out; digits
// pressed at one party heard at the other; each digit of a monitored call;
// a generation played for its time or cancelled by a later one; digits
// pressed from standard input; the link sending what timed out by itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pbx/call_events.h"
#include "pbx/call_model.h"
#include "pbx/line_info_events.h"
#include "pbx/ports.h"
#include "pbx/standin.h"

#include "model_requests.h"

namespace {

using pbx::Bytes;
using pbx_test::Request;
using pbx::GatherEnd;
using std::chrono::milliseconds;

// A digit command: kind 'C', function, port, request ID, the other party's
// empty port field, the end-to-end ID, then the parameters.
Bytes Command(std::uint8_t func, const std::string& port, std::uint32_t e2e, const Bytes& params) {
  Bytes b = {'C', func};
  pbx::put_u16(b, *pbx::parse_port(port));
  pbx::put_u32(b, 99998);
  b.push_back(0);
  pbx::put_u32(b, e2e);
  b.insert(b.end(), params.begin(), params.end());
  return b;
}

// Count, first and inter-digit time-outs (ms, as the PBX receives them),
// terminator field.
Bytes Gather(std::uint8_t count, char term, std::uint32_t first = 2000, std::uint32_t inter = 3000) {
  Bytes p = {count};
  pbx::put_u32(p, first);
  pbx::put_u32(p, inter);
  if (term != 0) p.insert(p.end(), {1, static_cast<std::uint8_t>(term)});
  else p.push_back(0);
  return p;
}

// Generate digits: the digits field and three 0 bytes. Generate a tone:
// tone code, tone value, two 0 bytes.
Bytes Digits(const std::string& d) {
  Bytes p = {static_cast<std::uint8_t>(d.size())};
  p.insert(p.end(), d.begin(), d.end());
  p.insert(p.end(), {0, 0, 0});
  return p;
}
Bytes Tone(std::uint16_t code) {
  Bytes p;
  pbx::put_u16(p, code);
  pbx::put_u32(p, 0);
  p.insert(p.end(), {0, 0});
  return p;
}

// Monitoring on (cancel type 2) or off (0).
Bytes Monitor(const std::string& port, bool on) {
  Bytes b = {'C', 4};
  pbx::put_u16(b, *pbx::parse_port(port));
  pbx::put_u32(b, 1);
  b.insert(b.end(), {0, static_cast<std::uint8_t>(on ? 2 : 0)});
  return b;
}

// Make call from port to number; answer at port.
Bytes MakeCall(const std::string& port, const std::string& number) {
  Bytes p = {0, static_cast<std::uint8_t>(number.size())};
  p.insert(p.end(), number.begin(), number.end());
  p.insert(p.end(), {0, 0, 0});
  return Request(10, port, 0x111, p);
}
Bytes Answer(const std::string& port) { return Request(1, port, 0x222, {0, 0, 0, 0}); }

// A model on a clock the test moves.
class ModelDigits : public ::testing::Test {
 protected:
  pbx::Config config = pbx::small_config();
  pbx::CallModel m;
  pbx::CallModel::Clock::time_point t0{}, now{};

  void SetUp() override {
    t0 = now = pbx::CallModel::Clock::time_point{} + std::chrono::hours(1);
    m.set_clock([this] { return now; });
  }
  void At(int ms) { now = t0 + milliseconds(ms); }
  // E001 calls E002, which answers.
  void Connect() {
    m.on_request(config, MakeCall("E001", config.extensions[1].number));
    m.on_request(config, Answer("E002"));
    ASSERT_EQ(m.calls().size(), 1u);
    ASSERT_EQ(m.calls()[0].state, pbx::ModelCall::State::Connected);
  }
  std::vector<Bytes> Events(std::vector<pbx::TimedEvent> ev) {
    std::vector<Bytes> r;
    for (auto& e : ev) {
      EXPECT_EQ(e.delay.count(), 0);
      r.push_back(std::move(e.payload));
    }
    return r;
  }
};

TEST_F(ModelDigits, GatheringEndsByCountTerminatorOrANewGathering) {
  Connect();
  // By count: three digits of "12345" pressed at E002, gathered at E001.
  EXPECT_TRUE(m.on_request(config, Command(1, "E001", 5, Gather(3, 0))).empty());
  EXPECT_EQ(m.press_digits("E002", "12345"),
            (std::vector<Bytes>{pbx::gathered("E001", 0, "E002", 5, "123", GatherEnd::BufferFull)}));
  EXPECT_TRUE(m.press_digits("E002", "9").empty()) << "nothing gathers now";
  // By terminator, which is kept with the digits.
  m.on_request(config, Command(1, "E001", 6, Gather(8, '#')));
  EXPECT_TRUE(m.press_digits("E002", "12").empty());
  EXPECT_EQ(m.press_digits("E002", "#7"),
            (std::vector<Bytes>{pbx::gathered("E001", 0, "E002", 6, "12#", GatherEnd::TermDigit)}));
  // A new gathering cancels the one before with what it had; a gathering
  // of no digits only cancels.
  m.on_request(config, Command(1, "E001", 7, Gather(8, '#')));
  m.press_digits("E002", "4");
  EXPECT_EQ(Events(m.on_request(config, Command(1, "E001", 8, Gather(4, 0)))),
            (std::vector<Bytes>{pbx::gathered("E001", 0, "E002", 7, "4", GatherEnd::Cancel)}));
  EXPECT_EQ(Events(m.on_request(config, Command(1, "E001", 9, Gather(0, 0)))),
            (std::vector<Bytes>{pbx::gathered("E001", 0, "E002", 8, "", GatherEnd::Cancel)}));
  EXPECT_TRUE(m.press_digits("E002", "1234").empty());
  // Each party's gathering is its own: E002's hears E001's digits only.
  m.on_request(config, Command(1, "E002", 10, Gather(1, 0)));
  EXPECT_TRUE(m.press_digits("E002", "1").empty());
  EXPECT_EQ(m.press_digits("E001", "1"),
            (std::vector<Bytes>{pbx::gathered("E002", 0, "E001", 10, "1", GatherEnd::BufferFull)}));
}

// Where a digit pressed at a port is heard: at the other party of its
// talking call, never at the port itself, never without a talking call.
TEST_F(ModelDigits, DigitsPressedAtOnePartyAreHeardAtTheOther) {
  struct Case {
    const char* name;
    bool connect;          // E001 -> E002 answered; else E001 -> E002 ringing
    const char* dialled;   // "" an extension's number; else this outside number
    const char* pressing;
    const char* hearer;    // "" nobody
  } cases[] = {
      {"callee presses", true, "", "E002", "E001"},
      {"caller presses", true, "", "E001", "E002"},
      {"outside party presses", true, "0311112222", "T001", "E001"},
      {"towards the outside party", true, "0311112222", "E001", ""},
      {"a ringing call", false, "", "E002", ""},
      {"a port without a call", true, "", "E003", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.clear();
    const std::string dest = *c.dialled ? c.dialled : config.extensions[1].number;
    m.on_request(config, MakeCall("E001", dest));
    if (c.connect && !*c.dialled) m.on_request(config, Answer("E002"));
    for (const char* p : {"E001", "E002", "E003", "T001"}) {
      m.on_request(config, Monitor(p, true));
      m.on_request(config, Command(1, p, 3, Gather(1, 0)));
    }
    std::vector<Bytes> want;
    if (*c.hearer) {
      want.push_back(pbx::monitored_digit(c.hearer, 0, c.pressing, '5'));
      want.push_back(pbx::gathered(c.hearer, 0, c.pressing, 3, "5", GatherEnd::BufferFull));
    }
    EXPECT_EQ(m.press_digits(c.pressing, "5"), want);
  }
  // Monitoring switched off hears nothing more.
  m.clear();
  Connect();
  m.on_request(config, Monitor("E001", true));
  EXPECT_EQ(m.press_digits("E002", "9*"), (std::vector<Bytes>{pbx::monitored_digit("E001", 0, "E002", '9'),
                                                               pbx::monitored_digit("E001", 0, "E002", '*')}));
  m.on_request(config, Monitor("E001", false));
  EXPECT_TRUE(m.press_digits("E002", "1").empty());
}

// The time-outs a gathering's command gives end it with what it has: the
// first-digit time-out while no digit came, the inter-digit time-out after
// one, each counted from the command or the last digit; 0 is none.
TEST_F(ModelDigits, GatheringTimeOuts) {
  struct Press {
    int at;
    const char* digits;
  };
  struct Case {
    const char* name;
    std::uint32_t first, inter;
    std::vector<Press> presses;
    int ends_at;  // -1: never by time
    GatherEnd end;
    const char* gathered;
  } cases[] = {
      {"no digit", 2000, 3000, {}, 2000, GatherEnd::FirstTimeout, ""},
      {"one digit, then none", 2000, 3000, {{1500, "1"}}, 4500, GatherEnd::InterTimeout, "1"},
      {"each digit restarts the wait", 2000, 3000, {{1000, "1"}, {3500, "2"}, {6400, "3"}}, 9400,
       GatherEnd::InterTimeout, "123"},
      {"the inter-digit wait counts from the digit", 2000, 500, {{1900, "7"}}, 2400, GatherEnd::InterTimeout, "7"},
      {"no first-digit time-out", 0, 3000, {{60000, "4"}}, 63000, GatherEnd::InterTimeout, "4"},
      {"no inter-digit time-out", 2000, 0, {{100, "4"}}, -1, GatherEnd::Cancel, ""},
      {"neither", 0, 0, {}, -1, GatherEnd::Cancel, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.clear();
    At(0);
    Connect();
    m.on_request(config, Command(1, "E001", 40, Gather(8, '#', c.first, c.inter)));
    for (const Press& p : c.presses) {
      At(p.at);
      EXPECT_TRUE(m.expire().empty()) << "still waiting at " << p.at;
      EXPECT_TRUE(m.press_digits("E002", p.digits).empty());
    }
    if (c.ends_at < 0) {
      EXPECT_EQ(m.next_deadline(), std::nullopt);
      At(1000000);
      EXPECT_TRUE(m.expire().empty());
      continue;
    }
    EXPECT_EQ(m.next_deadline(), t0 + milliseconds(c.ends_at));
    At(c.ends_at - 1);
    EXPECT_TRUE(m.expire().empty());
    At(c.ends_at);
    EXPECT_EQ(m.expire(), (std::vector<Bytes>{pbx::gathered("E001", 0, "E002", 40, c.gathered, c.end)}));
    EXPECT_EQ(m.next_deadline(), std::nullopt);
    EXPECT_TRUE(m.press_digits("E002", "5").empty()) << "the gathering is over";
  }
}

// A gathering that ended otherwise never times out later; each port's
// time-outs are its own and come out in the order they fell due.
TEST_F(ModelDigits, OnlyARunningGatheringTimesOut) {
  Connect();
  m.on_request(config, Command(1, "E001", 1, Gather(2, 0)));
  m.press_digits("E002", "12");  // full
  m.on_request(config, Command(1, "E002", 2, Gather(2, 0)));
  m.on_request(config, Command(1, "E002", 3, Gather(2, 0)));  // cancels 2
  At(1000);
  m.on_request(config, Command(1, "E001", 4, Gather(4, 0, 500, 3000)));
  At(10000);
  EXPECT_EQ(m.expire(), (std::vector<Bytes>{pbx::gathered("E001", 0, "E002", 4, "", GatherEnd::FirstTimeout),
                                            pbx::gathered("E002", 0, "E001", 3, "", GatherEnd::FirstTimeout)}));
  EXPECT_TRUE(m.expire().empty());
}

// A generation plays each digit for the digit time, a tone for the tone
// time, then ends done; a later generation at the port (digits or tone)
// ends the running one as cancelled, and one of no digits or tone code 0
// only cancels.
TEST_F(ModelDigits, GenerationsPlayForTheirTimeAndALaterOneCancels) {
  pbx::CallModelOptions o;
  o.digit_time = milliseconds(100);
  o.tone_time = milliseconds(2000);
  m.set_options(o);
  Connect();
  const auto done = [](std::uint32_t id) { return pbx::generated("E001", 0, "E002", id, 0); };
  const auto cancelled = [](std::uint32_t id) { return pbx::generated("E001", 0, "E002", id, 1); };
  // Digits: three of 100 ms.
  EXPECT_TRUE(m.on_request(config, Command(2, "E001", 0x44, Digits("123"))).empty());
  EXPECT_EQ(m.next_deadline(), t0 + milliseconds(300));
  At(299);
  EXPECT_TRUE(m.expire().empty());
  At(300);
  EXPECT_EQ(m.expire(), (std::vector<Bytes>{done(0x44)}));
  // A tone, a beep (0x1000) for the tone time.
  EXPECT_TRUE(m.on_request(config, Command(3, "E001", 0x45, Tone(0x1000))).empty());
  At(2299);
  EXPECT_TRUE(m.expire().empty());
  At(2300);
  EXPECT_EQ(m.expire(), (std::vector<Bytes>{done(0x45)}));
  // Busy tone cancelled by a beep, which a generation of digits cancels,
  // which a tone code 0 cancels: nothing plays on.
  struct Step {
    std::uint8_t func;
    std::uint32_t id;
    Bytes params;
    std::vector<Bytes> ends;
  } steps[] = {
      {3, 0x50, Tone(0x0010), {}},
      {3, 0x51, Tone(0x1000), {cancelled(0x50)}},
      {2, 0x52, Digits("9"), {cancelled(0x51)}},
      {3, 0x53, Tone(0x0000), {cancelled(0x52)}},
      {3, 0x54, Tone(0x0000), {}},
      {2, 0x55, Digits("12"), {}},
      {2, 0x56, Digits(""), {cancelled(0x55)}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.id);
    EXPECT_EQ(Events(m.on_request(config, Command(s.func, "E001", s.id, s.params))), s.ends);
  }
  EXPECT_EQ(m.next_deadline(), std::nullopt);
  At(100000);
  EXPECT_TRUE(m.expire().empty());
  // Another port's generation is its own; a digit time of 0 ends at once.
  m.on_request(config, Command(3, "E002", 0x60, Tone(0x0100)));
  EXPECT_TRUE(m.on_request(config, Command(3, "E001", 0x61, Tone(0x0100))).empty());
  o.digit_time = milliseconds(0);
  m.set_options(o);
  EXPECT_EQ(Events(m.on_request(config, Command(2, "E001", 0x62, Digits("1")))),
            (std::vector<Bytes>{cancelled(0x61), done(0x62)}));
  At(102000);
  EXPECT_EQ(m.expire(), (std::vector<Bytes>{pbx::generated("E002", 0, "E001", 0x60, 0)}));
}

// What a port began on a call ends with the call and reaches no later
// call of the port: no time-out, no generation's end, no monitored digit.
TEST_F(ModelDigits, TheCallsEndEndsWhatBeganOnIt) {
  Connect();
  m.on_request(config, Command(1, "E001", 70, Gather(4, 0)));
  m.on_request(config, Command(3, "E001", 71, Tone(0x1000)));
  m.on_request(config, Monitor("E001", true));
  m.on_request(config, Request(7, "E001", 0x111, {0, 0, 0, 0}));  // dropped
  ASSERT_TRUE(m.calls().empty());
  At(100000);
  EXPECT_TRUE(m.expire().empty());
  EXPECT_EQ(m.next_deadline(), std::nullopt);
  Connect();
  EXPECT_TRUE(m.press_digits("E002", "1234").empty());
  // Nor does a new gathering at the port cancel the old one.
  EXPECT_TRUE(m.on_request(config, Command(1, "E001", 72, Gather(1, 0))).empty());
  EXPECT_TRUE(m.on_request(config, Command(2, "E001", 73, Digits("1"))).empty());
  EXPECT_EQ(m.press_digits("E002", "5"), (std::vector<Bytes>{pbx::gathered("E001", 0, "E002", 72, "5", GatherEnd::BufferFull)}));
}

TEST(ModelDigitsInput, PressedFromStandardInput) {
  pbx::StandIn s;
  ASSERT_GT(s.start(), 0);
  std::string reply;
  EXPECT_FALSE(pbx::run_call_command(s, "press E001 12", &reply)) << "no model";
  s.enable_call_model();
  EXPECT_TRUE(pbx::run_call_command(s, "press E001 12#*AD", &reply)) << reply;
  EXPECT_FALSE(pbx::run_call_command(s, "press E001 12x", &reply));
  EXPECT_FALSE(pbx::run_call_command(s, "press E001", &reply));
  EXPECT_FALSE(pbx::run_call_command(s, "press X 1", &reply));
  s.stop();
}

// The stand-in's link thread sends what times out by itself, on the
// steady clock: a plain client sees the gathering's end and the
// generation's end after its commands' answers.
TEST(ModelDigitsLink, TimedEndsGoOutOnTheLink) {
  pbx::StandIn s;
  pbx::CallModelOptions o;
  o.digit_time = milliseconds(20);
  s.enable_call_model(o);
  s.set_keepalive_period(milliseconds(0));
  const int port = s.start();
  ASSERT_GT(port, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto send = [&](const Bytes& payload) {
    Bytes w = pbx::encode_frame(payload);
    ASSERT_EQ(::send(fd, w.data(), w.size(), MSG_NOSIGNAL), static_cast<ssize_t>(w.size()));
  };
  pbx::FrameReader reader;
  std::vector<Bytes> got;
  // Frames until one of this code comes (each wait bounded by the socket's
  // receive time-out).
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto until = [&](std::uint8_t kind, std::uint8_t code) -> std::optional<Bytes> {
    for (;;) {
      for (std::size_t i = 0; i < got.size(); i++)
        if (got[i].size() > 1 && got[i][0] == kind && got[i][1] == code) {
          Bytes f = got[i];
          got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          return f;
        }
      std::uint8_t buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      std::vector<pbx::FrameItem> items;
      reader.feed(buf, static_cast<std::size_t>(n), items);
      for (auto& it : items)
        if (it.type == pbx::FrameItem::Type::Frame) got.push_back(it.payload);
    }
  };
  pbx::Config config = pbx::small_config();
  send(MakeCall("E001", config.extensions[1].number));
  send(Answer("E002"));
  ASSERT_TRUE(until('e', 0x06).has_value());  // answered at E002
  // A first-digit time-out of 30 ms: the end comes with no digit.
  send(Command(1, "E001", 7, Gather(4, 0, 30, 60000)));
  ASSERT_TRUE(until('c', 1).has_value());
  auto gd = until('e', 0x1B);
  ASSERT_TRUE(gd.has_value());
  EXPECT_EQ(*gd, pbx::gathered("E001", 0, "E002", 7, "", GatherEnd::FirstTimeout));
  // A long first-digit wait, a short inter-digit one: the digit pressed
  // from this thread moves the time-out the link thread waits for.
  send(Command(1, "E001", 8, Gather(4, 0, 600000, 30)));
  ASSERT_TRUE(until('c', 1).has_value());
  ASSERT_TRUE(s.press_digits("E002", "6"));
  gd = until('e', 0x1B);
  ASSERT_TRUE(gd.has_value());
  EXPECT_EQ(*gd, pbx::gathered("E001", 0, "E002", 8, "6", GatherEnd::InterTimeout));
  // Two digits of 20 ms.
  send(Command(2, "E001", 9, Digits("12")));
  ASSERT_TRUE(until('c', 2).has_value());
  auto gt = until('e', 0x1D);
  ASSERT_TRUE(gt.has_value());
  EXPECT_EQ(*gt, pbx::generated("E001", 0, "E002", 9, 0));
  ::close(fd);
  s.stop();
}

}  // namespace
