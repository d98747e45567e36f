// The stand-in over real TCP on 127.0.0.1, driven by a plain client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "loopback.h"
#include "pbx/answers.h"
#include "pbx/call_events.h"
#include "pbx/config_file.h"
#include "pbx/device_events.h"
#include "pbx/describe.h"
#include "pbx/ports.h"
#include "pbx/standin.h"
#include "pbx/transfer_events.h"

using namespace std::chrono_literals;
using pbx::Bytes;
using pbx::Reply;
using pbx::StandIn;

namespace {

// Bounds a wait for what must come; never reached when things work, so it
// can be long enough for a loaded machine under a sanitizer.
constexpr auto kWait = 60000ms;

// A plain TCP client that reads whole frames as they stand on the wire.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(connect_loopback(port)), connected_(fd_ >= 0) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  void send(const Bytes& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
  void send_frame(const Bytes& payload) { send(pbx::encode_frame(payload)); }

  // The next frame, DLE STX to DLE ETX, exactly as received.
  std::optional<Bytes> frame(std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto f = take_frame()) return f;
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // The payload of the next frame that is not a keep-alive.
  std::optional<Bytes> answer(std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto f = frame(left.count() > 0 ? left : 0ms);
      if (!f) return std::nullopt;
      std::vector<pbx::FrameItem> items;
      pbx::FrameReader r;
      r.feed(f->data(), f->size(), items);
      if (items.size() == 1 && !(items[0].payload.size() == 2 && items[0].payload[0] == 'k')) return items[0].payload;
    }
  }

  std::optional<Bytes> bytes(std::size_t n, std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buf_.size() < n)
      if (!fill(deadline)) return std::nullopt;
    Bytes out(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }

  // True when the peer closed the connection within the timeout.
  bool closed(std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    return eof_;
  }

 private:
  std::optional<Bytes> take_frame() {
    for (std::size_t s = 0; s + 1 < buf_.size(); ++s) {
      if (buf_[s] != 0x10 || buf_[s + 1] != 0x02) continue;
      for (std::size_t i = s + 2; i < buf_.size(); ++i) {
        if (buf_[i] != 0x03) continue;
        std::size_t run = 0;
        for (std::size_t j = i; j > s + 2 && buf_[j - 1] == 0x10; --j) ++run;
        if (run % 2 == 1) {
          Bytes f(buf_.begin() + static_cast<std::ptrdiff_t>(s), buf_.begin() + static_cast<std::ptrdiff_t>(i + 1));
          buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(i + 1));
          return f;
        }
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    std::uint8_t tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.insert(buf_.end(), tmp, tmp + n);
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  Bytes buf_;
};

Bytes login_query(const std::string& number) {
  Bytes q = {'P', 0, static_cast<std::uint8_t>(number.size())};
  for (char c : number) q.push_back(static_cast<std::uint8_t>(c));
  return q;
}

// "R" request: code, port, id, parameters.
Bytes request(std::uint8_t code, std::uint16_t port, std::uint32_t id, Bytes params = {}) {
  Bytes q = {'R', code};
  pbx::put_u16(q, port);
  pbx::put_u32(q, id);
  q.insert(q.end(), params.begin(), params.end());
  return q;
}

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override { start(pbx::small_config()); }
  // After a refusal the stand-in takes connections again and answers on
  // them: a client so connected.
  std::unique_ptr<Client> AcceptedAgain() {
    EXPECT_TRUE(standin_->accept_connections());
    auto again = std::make_unique<Client>(static_cast<std::uint16_t>(port_));
    EXPECT_TRUE(again->connected());
    again->send_frame({0x44, 0x05});
    EXPECT_EQ(again->answer(), (Bytes{0x64, 0x05, 0x02, 0x00}));
    return again;
  }
  void start(pbx::Config c) {
    standin_ = std::make_unique<StandIn>(std::move(c));
    port_ = standin_->start();
    ASSERT_GT(port_, 0) << standin_->last_error();
  }
  // The model on, with far ends that answer and hang up later; E001 calls
  // outside on the client's link.
  void CallAFarEndThatHangsUp(Client &c, std::chrono::milliseconds release_delay) {
    pbx::CallModelOptions o;
    o.caller_progress = true;
    o.far_end = pbx::FarEnd::Releases;
    o.far_end_delay = 20ms;
    o.release_delay = release_delay;
    standin_->enable_call_model(o);
    ASSERT_TRUE(c.connected());
    const std::string number = "0312345678";
    Bytes params = {0x00, static_cast<std::uint8_t>(number.size())};
    params.insert(params.end(), number.begin(), number.end());
    c.send_frame(request(10, 0x0001, 7, params));
  }
  std::unique_ptr<StandIn> standin_;
  int port_ = 0;
};

}  // namespace

TEST_F(StandInTest, EnumerationAnswersHaveTheExactBytes) {
  Client c(static_cast<std::uint16_t>(port_));
  ASSERT_TRUE(c.connected());
  struct Case {
    Bytes query;
    Bytes wire;
  } cases[] = {
      // 4 extensions, number mode 1, version "2.05", destination code 0.
      {{0x44, 0x00}, {0x10, 0x02, 0x0A, 0x00, 0x64, 0x00, 0x04, 0x00, 0x01, 0x32, 0x2E, 0x30, 0x35, 0x00, 0x10, 0x03}},
      {{0x44, 0x01}, {0x10, 0x02, 0x04, 0x00, 0x64, 0x01, 0x02, 0x00, 0x10, 0x03}},
      {{0x44, 0x05}, {0x10, 0x02, 0x04, 0x00, 0x64, 0x05, 0x02, 0x00, 0x10, 0x03}},
      // The provider's form of kind 0 carries a mode byte and a zero.
      {{0x44, 0x00, 0x01, 0x00}, {0x10, 0x02, 0x0A, 0x00, 0x64, 0x00, 0x04, 0x00, 0x01, 0x32, 0x2E, 0x30, 0x35, 0x00, 0x10, 0x03}},
      // Without a log-in the PC connection names the first extension.
      {{0x44, 0x0F}, {0x10, 0x02, 0x04, 0x00, 0x64, 0x0F, 0x01, 0x00, 0x10, 0x03}},
  };
  for (const Case& k : cases) {
    c.send_frame(k.query);
    EXPECT_EQ(c.frame(), k.wire) << pbx::hex(k.query);
  }
}

TEST_F(StandInTest, CountsHoldingDleAreDoubled) {
  pbx::Config cfg;
  std::string err;
  ASSERT_TRUE(pbx::parse_config("counts extensions=16 trunks=0x110 virtual=3\n", cfg, err)) << err;
  start(cfg);
  Client c(static_cast<std::uint16_t>(port_));
  c.send_frame({0x44, 0x01});
  EXPECT_EQ(c.frame(), (Bytes{0x10, 0x02, 0x04, 0x00, 0x64, 0x01, 0x10, 0x10, 0x01, 0x10, 0x03}));
  c.send_frame({0x44, 0x00});
  EXPECT_EQ(c.frame(), (Bytes{0x10, 0x02, 0x0A, 0x00, 0x64, 0x00, 0x10, 0x10, 0x00, 0x01, 0x32, 0x2E, 0x30, 0x35, 0x00, 0x10, 0x03}));
}

TEST_F(StandInTest, LoginIsAcceptedOrRefusedPerExtension) {
  pbx::Config cfg = pbx::small_config();
  cfg.extensions[2].login_result = 3;  // 203 is refused with reason 3
  cfg.login_unknown_reason = 5;
  standin_->set_config(cfg);
  {
    Client c(static_cast<std::uint16_t>(port_));
    // The frame of the original driver: the log-in for 202 written without doubling.
    c.send({0x10, 0x02, 0x06, 0x00, 0x50, 0x00, 0x03, 0x32, 0x30, 0x32, 0x10, 0x03});
    EXPECT_EQ(c.frame(), (Bytes{0x10, 0x02, 0x03, 0x00, 0x70, 0x00, 0x00, 0x10, 0x03}));
    // The PC connection then names extension 2.
    c.send_frame({0x44, 0x0F});
    EXPECT_EQ(c.frame(), (Bytes{0x10, 0x02, 0x04, 0x00, 0x64, 0x0F, 0x02, 0x00, 0x10, 0x03}));
  }
  Client c(static_cast<std::uint16_t>(port_));
  c.send_frame(login_query("203"));
  EXPECT_EQ(c.frame(), (Bytes{0x10, 0x02, 0x03, 0x00, 0x70, 0x00, 0x03, 0x10, 0x03}));
  c.send_frame(login_query("999"));
  EXPECT_EQ(c.frame(), (Bytes{0x10, 0x02, 0x03, 0x00, 0x70, 0x00, 0x05, 0x10, 0x03}));
  // A refused log-in leaves the connection without an extension.
  c.send_frame({0x44, 0x0F});
  EXPECT_EQ(c.frame(), (Bytes{0x10, 0x02, 0x04, 0x00, 0x64, 0x0F, 0x01, 0x00, 0x10, 0x03}));
}

TEST_F(StandInTest, SplitFramesAndSeveralFramesPerReadAreAnswered) {
  Client c(static_cast<std::uint16_t>(port_));
  Bytes wire = pbx::encode_frame({0x44, 0x01});
  for (std::uint8_t b : wire) {
    c.send({b});
    std::this_thread::yield();
  }
  EXPECT_EQ(c.answer(), (Bytes{0x64, 0x01, 0x02, 0x00}));
  // Noise, then two frames in one write: two answers, in order.
  Bytes two = {0x55, 0x66, 0x77};
  Bytes f1 = pbx::encode_frame({0x44, 0x05}), f2 = pbx::encode_frame({0x44, 0x01});
  two.insert(two.end(), f1.begin(), f1.end());
  two.insert(two.end(), f2.begin(), f2.end());
  c.send(two);
  EXPECT_EQ(c.answer(), (Bytes{0x64, 0x05, 0x02, 0x00}));
  EXPECT_EQ(c.answer(), (Bytes{0x64, 0x01, 0x02, 0x00}));
  EXPECT_EQ(standin_->junk_bytes(), 3u);
}

TEST_F(StandInTest, KeepAliveArrivesAtThePeriod) {
  standin_->set_keepalive_period(50ms);
  Client c(static_cast<std::uint16_t>(port_));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.frame(), (Bytes{0x10, 0x02, 0x02, 0x00, 0x6B, 0x00, 0x10, 0x03}));
  EXPECT_EQ(c.frame(), (Bytes{0x10, 0x02, 0x02, 0x00, 0x6B, 0x00, 0x10, 0x03}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
}

TEST_F(StandInTest, KeepAliveFollowsTheConfiguredInterval) {
  pbx::Config cfg = pbx::small_config();
  cfg.keepalive_send_ms = 40;
  start(cfg);
  Client c(static_cast<std::uint16_t>(port_));
  EXPECT_EQ(c.frame(), (Bytes{0x10, 0x02, 0x02, 0x00, 0x6B, 0x00, 0x10, 0x03}));
  // The default model announces its interval in seconds with kind 8.
  c.send_frame({0x44, 0x08});
  EXPECT_EQ(c.answer(), (Bytes{0x64, 0x08, 30, 0x00}));
}

TEST_F(StandInTest, RecordsEveryFrameInOrderDecoded) {
  Client c(static_cast<std::uint16_t>(port_));
  std::uint64_t from = standin_->next_seq();
  c.send_frame(request(10, 0x0003, 0x11223344, {0x01, 0x03, '2', '0', '1'}));
  c.send(pbx::encode_frame_with_length({0x44, 0x10}, 7));  // payload with 0x10, length field wrong
  auto got = standin_->wait_for_count([](const pbx::Received&) { return true; }, 2, kWait, from);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind(), 'R');
  EXPECT_EQ(got[0].code(), 10);
  EXPECT_TRUE(got[0].length_ok);
  EXPECT_EQ(got[1].payload, (Bytes{0x44, 0x10}));
  EXPECT_FALSE(got[1].length_ok);
  EXPECT_EQ(got[1].length_field, 7);
  EXPECT_LT(got[0].seq, got[1].seq);
  EXPECT_EQ(got[0].connection, got[1].connection);
  EXPECT_FALSE(standin_->wait_for(pbx::is_query('Z'), 0ms, from).has_value());
  // After clearing, only what comes later is there.
  standin_->clear_received();
  EXPECT_TRUE(standin_->received().empty());
  c.send_frame({0x44, 0x05});
  auto later = standin_->wait_for(pbx::is_query('D', 5), kWait);
  ASSERT_TRUE(later.has_value());
  EXPECT_GT(later->seq, got[1].seq);
}

TEST_F(StandInTest, RequestsGetASuccessEchoingTheirIdentifier) {
  Client c(static_cast<std::uint16_t>(port_));
  c.send_frame(request(10, 0x0003, 0x11223344, {0x01, 0x03, '2', '0', '1', 0x02, 0x00, 0x00}));
  // "r", MC, port, the identifier, done, error 0, key 1 and an empty port field.
  EXPECT_EQ(c.answer(), (Bytes{'r', 10, 0x03, 0x00, 0x44, 0x33, 0x22, 0x11, 0, 0, 0x01, 0x00}));
  c.send_frame(request(16, 0x0003, 7));  // SC: no data
  EXPECT_EQ(c.answer(), (Bytes{'r', 16, 0x03, 0x00, 0x07, 0x00, 0x00, 0x00, 0, 0}));
  Bytes cmd = {'C', 4, 0x05, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x03};
  c.send_frame(cmd);
  EXPECT_EQ(c.answer(), (Bytes{'c', 4, 0x05, 0x00, 0x09, 0x00, 0x00, 0x00, 0, 0}));
}

TEST_F(StandInTest, ScriptedAnswers) {
  Client c(static_cast<std::uint16_t>(port_));
  // Failure with a PBX error code.
  standin_->script('R', 9, Reply::failure(22));
  c.send_frame(request(9, 0x0001, 5, {0x00}));
  EXPECT_EQ(c.answer(), (Bytes{'r', 9, 0x01, 0x00, 5, 0, 0, 0, 1, 22, 0x00}));
  // No answer, once: the next request of the kind is answered, and only it.
  standin_->script('R', 16, Reply::silent().times(1));
  c.send_frame(request(16, 0x0001, 1));
  c.send_frame(request(16, 0x0001, 2));
  auto a = c.answer();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(pbx::get_u32(*a, 4), 2u);
  // A delay.
  standin_->script('D', 1, Reply::success().after(150ms).times(1));
  auto t0 = std::chrono::steady_clock::now();
  c.send_frame({0x44, 0x01});
  EXPECT_EQ(c.answer(), (Bytes{0x64, 0x01, 0x02, 0x00}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  // Frames of any content instead, and a refused log-in through a script.
  standin_->script('D', 5, Reply::with_frames({{'e', 0x00, 0x01, 0x00}, {0x64, 0x05, 0x07, 0x00}}));
  c.send_frame({0x44, 0x05});
  EXPECT_EQ(c.answer(), (Bytes{'e', 0x00, 0x01, 0x00}));
  EXPECT_EQ(c.answer(), (Bytes{0x64, 0x05, 0x07, 0x00}));
  standin_->script('P', -1, Reply::failure(7));
  c.send_frame(login_query("201"));
  EXPECT_EQ(c.answer(), (Bytes{'p', 0, 7}));
  // Raw bytes as they stand, for any kind.
  standin_->script('\0', -1, Reply::with_raw({{0xAA, 0x10, 0x02, 0x01, 0x00, 0x41, 0x10, 0x03}}));
  c.send_frame({0x44, 0x01});
  EXPECT_EQ(c.bytes(8), (Bytes{0xAA, 0x10, 0x02, 0x01, 0x00, 0x41, 0x10, 0x03}));
  standin_->clear_scripts();
  standin_->script('D', 1, Reply::silent().times(0));  // applies to no request
  c.send_frame({0x44, 0x01});
  EXPECT_EQ(c.answer(), (Bytes{0x64, 0x01, 0x02, 0x00}));
}

// A late answer is a request the PBX takes up late: a party that hangs up
// meanwhile is not in its call yet, and no event tells of a call after the
// release of its party (a trunk seized for a call already let go).
TEST_F(StandInTest, ALateRequestIsTakenUpWhenItIsAnswered) {
  pbx::CallModelOptions o;
  o.caller_progress = true;
  o.far_end = pbx::FarEnd::NeverAnswers;
  standin_->enable_call_model(o);
  Client c(static_cast<std::uint16_t>(port_));
  ASSERT_TRUE(c.connected());
  standin_->script('R', 10, Reply::success().after(300ms).times(1));
  const std::string number = "0312345678";
  Bytes params = {0x00, static_cast<std::uint8_t>(number.size())};
  params.insert(params.end(), number.begin(), number.end());
  const std::uint64_t from = standin_->next_seq();
  c.send_frame(request(10, 0x0001, 7, params));
  ASSERT_TRUE(standin_->wait_for(pbx::is_query('R', 10), kWait, from).has_value());
  for (const char* port : {"E001", "T001"})
    standin_->change_model([&](pbx::CallModel& m, const pbx::Config&) { return m.hang_up(port); });
  bool answered = false;
  while (auto f = c.answer(answered ? 300ms : kWait)) {
    answered = answered || (*f)[0] == 'r';
    EXPECT_FALSE((*f)[0] == 'e' && (*f)[1] == 0x1A) << "a release before the call it ends";
  }
  EXPECT_TRUE(answered);
  ASSERT_EQ(standin_->model_calls().size(), 1u);
  EXPECT_EQ(standin_->model_calls()[0].a, "E001");
  EXPECT_EQ(standin_->model_calls()[0].b, "T001");
}

// A far end that answers and later hangs up keeps its call in the model
// until the release goes out: the caller is in the call all the while, and
// the call is gone once both parties were told.
TEST_F(StandInTest, AFarEndsHangUpEndsItsCallWhenTheReleaseIsSent) {
  Client c(static_cast<std::uint16_t>(port_));
  ASSERT_NO_FATAL_FAILURE(CallAFarEndThatHangsUp(c, 80ms));
  int releases = 0;
  bool answered = false;
  while (releases < 2) {
    auto f = c.answer(kWait);
    ASSERT_TRUE(f.has_value()) << releases << " releases";
    if ((*f)[0] == 'r') {
      answered = true;
      EXPECT_EQ(standin_->model_calls().size(), 1u) << "the call goes on until the far end hangs up";
    }
    if ((*f)[0] == 'e' && (*f)[1] == 0x1A) ++releases;
  }
  EXPECT_TRUE(answered);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!standin_->model_calls().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(standin_->model_calls().empty());
}

// A far end's answer is told as a connect of three parts at each port the
// call has: all are due at one instant, so no pass of the timers can send
// another port's event between one port's parts (the provider keeps the one
// first part it was sent and would take another's for its connect).
TEST_F(StandInTest, AFarEndsAnswerIsDueAtOneInstant) {
  pbx::CallModelOptions o;
  o.caller_progress = true;
  o.far_end = pbx::FarEnd::Answers;
  o.far_end_delay = 30s;  // waits while the test looks
  standin_->enable_call_model(o);
  Client c(static_cast<std::uint16_t>(port_));
  ASSERT_TRUE(c.connected());
  const std::string number = "0312345678";
  Bytes params = {0x00, static_cast<std::uint8_t>(number.size())};
  params.insert(params.end(), number.begin(), number.end());
  c.send_frame(request(10, 0x0001, 7, params));
  for (;;) {
    auto f = c.answer(kWait);
    ASSERT_TRUE(f.has_value()) << "the make call was not answered";
    if ((*f)[0] == 'r') break;
  }
  const auto due = standin_->pending_due();
  ASSERT_GE(due.size(), 6u) << "a connect of three parts at the caller and at the trunk";
  for (const auto &d : due) EXPECT_EQ(d, due.front());
}

// The handles a provider gives are its references on its link. Once no
// link is left, its recovery makes its calls again under handles of its own
// choosing: a connect naming the old handle would reach a call the provider
// has ended, or another that took the handle since. A call made while the
// link stood names its handle at its answer; one made before the link was
// lost names none.
TEST_F(StandInTest, TheHandlesOfALostLinkAreNamedNoMore) {
  const std::string callee = pbx::small_config().extensions[1].number;  // E002
  Bytes params = {0x00, static_cast<std::uint8_t>(callee.size())};
  params.insert(params.end(), callee.begin(), callee.end());
  params.insert(params.end(), {0, 0, 0});
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "link lost while it rings" : "link kept");
    standin_->disable_call_model();
    standin_->enable_call_model();  // a model of its own
    auto c = std::make_unique<Client>(static_cast<std::uint16_t>(port_));
    ASSERT_TRUE(standin_->wait_for_open(1, kWait));
    c->send_frame(request(10, 0x0001, 7, params));
    for (;;) {
      auto f = c->answer(kWait);
      ASSERT_TRUE(f.has_value()) << "the make call was not answered";
      if ((*f)[0] == 'r') break;
    }
    if (lost) {
      standin_->drop_connections();
      ASSERT_TRUE(standin_->wait_for_open(0, kWait));
      c = std::make_unique<Client>(static_cast<std::uint16_t>(port_));
      ASSERT_TRUE(standin_->wait_for_open(1, kWait));
    }
    c->send_frame(request(1, 0x0002, 9, {0, 0, 0, 0}));
    Bytes connect;
    for (;;) {
      auto f = c->answer(kWait);
      ASSERT_TRUE(f.has_value()) << "no connect at the caller";
      if (f->size() >= 4 && (*f)[0] == 'e' && (*f)[1] == 0x0D && pbx::get_u16(*f, 2) == 0x0001) {
        connect = *f;
        break;
      }
    }
    const bool named =
        connect.size() >= 5 && connect[connect.size() - 5] == 4 && pbx::get_u32(connect, connect.size() - 4) == 7;
    EXPECT_EQ(named, !lost);
    standin_->drop_connections();
    ASSERT_TRUE(standin_->wait_for_open(0, kWait));
  }
}

// A far end that hangs up after its caller put the call on hold: the caller's
// set shows the call held, so it hears the release of a held call, the
// trunk the plain one, as when the call is released any other way.
TEST_F(StandInTest, AFarEndsHangUpAfterTheCallerHeldTheCallIsTheReleaseOfAHeldCall) {
  Client c(static_cast<std::uint16_t>(port_));
  ASSERT_NO_FATAL_FAILURE(CallAFarEndThatHangsUp(c, 300ms));
  const std::uint16_t caller = *pbx::parse_port("E001");
  auto at_caller = [&](const Bytes& f, std::uint8_t code) {
    return f.size() >= 4 && f[0] == 'e' && f[1] == code && pbx::get_u16(f, 2) == caller;
  };
  // The far end answers: the caller hears the connect, then holds the call.
  for (;;) {
    auto f = c.answer(kWait);
    ASSERT_TRUE(f.has_value()) << "no connect at the caller";
    if (at_caller(*f, 0x0D)) break;
  }
  c.send_frame(request(9, 0x0001, 7));
  std::vector<Bytes> releases;
  while (releases.size() < 2) {
    auto f = c.answer(kWait);
    ASSERT_TRUE(f.has_value()) << releases.size() << " releases";
    if ((*f)[0] == 'e' && ((*f)[1] == 0x1A || (*f)[1] == 0x11)) releases.push_back(*f);
  }
  const bool first = pbx::get_u16(releases[0], 2) == caller;
  const Bytes& at_hold = releases[first ? 0 : 1];
  const Bytes& at_trunk = releases[first ? 1 : 0];
  EXPECT_TRUE(at_caller(at_hold, 0x11)) << "the caller holding the call hears " << pbx::describe(at_hold);
  EXPECT_EQ(at_trunk[1], 0x1A) << "the trunk hears " << pbx::describe(at_trunk);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!standin_->model_calls().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(standin_->model_calls().empty());
}

// A far end that hangs up after its caller transferred the call: the party
// the trunk is joined to and the trunk hear the release, and the joined call
// ends with it.
TEST_F(StandInTest, AFarEndsHangUpAfterATransferReleasesThePartyTheTrunkIsJoinedTo) {
  Client c(static_cast<std::uint16_t>(port_));
  // Long enough for the transfer to complete first, however slow the build.
  ASSERT_NO_FATAL_FAILURE(CallAFarEndThatHangsUp(c, 1500ms));
  const std::uint16_t caller = *pbx::parse_port("E001"), target = *pbx::parse_port("E002"),
                      trunk = *pbx::parse_port("T001");
  auto at = [](const Bytes& f, std::uint8_t code, std::uint16_t port) {
    return f.size() >= 4 && f[0] == 'e' && f[1] == code && pbx::get_u16(f, 2) == port;
  };
  for (;;) {
    auto f = c.answer(kWait);
    ASSERT_TRUE(f.has_value()) << "no connect at the caller";
    if (at(*f, 0x0D, caller)) break;
  }
  const std::string number = pbx::small_config().extensions[1].number;
  Bytes dial = {static_cast<std::uint8_t>(number.size())};
  dial.insert(dial.end(), number.begin(), number.end());
  Bytes complete;
  pbx::put_u16(complete, target);
  pbx::put_u16(complete, trunk);
  c.send_frame(request(19, caller, 7, {0, 0, 0}));
  c.send_frame(request(6, caller, 8, dial));
  c.send_frame(request(1, target, 9, {0, 0, 0, 0}));
  c.send_frame(request(4, caller, 7, complete));
  std::vector<Bytes> releases;
  while (releases.size() < 2) {
    auto f = c.answer(kWait);
    ASSERT_TRUE(f.has_value()) << releases.size() << " releases after the transfer";
    if (at(*f, 0x1A, target) || at(*f, 0x1A, trunk)) releases.push_back(*f);
  }
  EXPECT_EQ(releases[0], pbx::disconnect("E002", 0, "", "T001")) << pbx::describe(releases[0]);
  EXPECT_EQ(releases[1], pbx::disconnect("T001", 0, "", "E002")) << pbx::describe(releases[1]);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!standin_->model_calls().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(standin_->model_calls().empty());
}

// A call-back waiting on a party whose outside far end hangs up rings once
// that release is out: the far end's release frees the party as a drop
// does.
TEST_F(StandInTest, AFarEndsHangUpRingsACallBackWaitingOnItsParty) {
  Client c(static_cast<std::uint16_t>(port_));
  // Long enough for the call-back to be asked for first, however slow the
  // build.
  ASSERT_NO_FATAL_FAILURE(CallAFarEndThatHangsUp(c, 1500ms));
  const std::uint16_t caller = *pbx::parse_port("E001"), asker = *pbx::parse_port("E002");
  Bytes cc = {0};
  pbx::put_u16(cc, caller);
  cc.push_back(0);
  c.send_frame(request(3, asker, 9, cc));
  bool released = false;
  for (;;) {
    auto f = c.answer(kWait);
    ASSERT_TRUE(f.has_value()) << (released ? "no call-back after the release" : "no release");
    if (f->size() >= 4 && (*f)[0] == 'e' && (*f)[1] == 0x1A && pbx::get_u16(*f, 2) == caller) released = true;
    if (*f == pbx::uncomplete_call("E002", 0, "E001", '0')) break;
  }
  EXPECT_TRUE(released) << "the call-back rang while its party talked";
}

// A virtual extension's call is known at its port by the party in the
// far-end port field of its events: the connect of a call answered there
// names the party in that field, as the release names it in item 0. A
// connect with the field blank left the port's call with no party, which
// no later event could find.
TEST_F(StandInTest, AVirtualExtensionsConnectNamesItsPartyInTheFarEndField) {
  Client c(static_cast<std::uint16_t>(port_));
  ASSERT_TRUE(c.connected());
  standin_->enable_call_model(pbx::CallModelOptions{});
  const pbx::Config cfg = standin_->config();
  const std::uint16_t virt = cfg.virtual_port(0), trunk = *pbx::parse_port("T001");
  ASSERT_TRUE(standin_->change_model([&](pbx::CallModel& m, const pbx::Config& k) {
    return m.offer_from_outside(k, "T001", k.virtual_extensions[0].number, "0311112222");
  }));
  c.send_frame(request(1, virt, 9, {0, 0, 0, 0}));
  std::optional<Bytes> connect;
  while (!connect) {
    auto f = c.answer(kWait);
    ASSERT_TRUE(f.has_value()) << "no connect at the virtual extension";
    if (f->size() > 6 && (*f)[0] == 'e' && (*f)[1] == 0x0D && pbx::get_u16(*f, 2) == virt) connect = f;
  }
  EXPECT_EQ(pbx::get_u16(*connect, 5), trunk) << pbx::describe(*connect);
}

// A far end that hangs up while its call waits in a park slot: on the link
// the slot is freed without a retriever and the trunk released, as when the
// parked party hangs up at its own end; the parker, out of the call since
// the park, hears nothing more.
TEST_F(StandInTest, AFarEndsHangUpWhileParkedFreesTheSlot) {
  Client c(static_cast<std::uint16_t>(port_));
  // Long enough for the park to come first, however slow the build.
  ASSERT_NO_FATAL_FAILURE(CallAFarEndThatHangsUp(c, 1500ms));
  const std::uint16_t caller = *pbx::parse_port("E001"), trunk = *pbx::parse_port("T001");
  for (;;) {
    auto f = c.answer(kWait);
    ASSERT_TRUE(f.has_value()) << "no connect at the caller";
    if ((*f)[0] == 'e' && (*f)[1] == 0x0D && pbx::get_u16(*f, 2) == caller) break;
  }
  c.send_frame(request(11, caller, 7, {1, 7}));
  const Bytes freed = pbx::park_state(1, 7, 0, "", "", "");
  std::vector<Bytes> after;
  for (;;) {
    auto f = c.answer(kWait);
    ASSERT_TRUE(f.has_value()) << "the slot was never freed";
    if (*f == freed) break;
    after.push_back(*f);
  }
  auto f = c.answer(kWait);
  ASSERT_TRUE(f.has_value()) << "no release at the trunk";
  EXPECT_EQ(*f, pbx::disconnect("T001", 0, "", "E001")) << pbx::describe(*f);
  for (const Bytes& b : after)
    EXPECT_FALSE(b[0] == 'e' && b[1] == 0x1A && pbx::get_u16(b, 2) == trunk) << "released before the slot was freed";
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!standin_->model_parked_parties().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_TRUE(standin_->model_parked_parties().empty());
}

TEST_F(StandInTest, InsertsFramesAmongTheAnswersOfASweep) {
  Client c(static_cast<std::uint16_t>(port_));
  Bytes event = pbx::event_payload(0x00, 0x0001);
  ASSERT_EQ(event, (Bytes{'e', 0x00, 0x01, 0x00}));
  standin_->script('S', 1, Reply::with_insert(1, event).and_insert(9, {'k', 0}).times(1));
  c.send_frame({'S', 1, 0x00, 0x10});
  EXPECT_EQ(c.answer(), (Bytes{'s', 1, 0x01, 0x10, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(c.answer(), event);
  EXPECT_EQ(c.answer(), (Bytes{'s', 1, 0x02, 0x10, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  // An insert past the last answer goes behind it.
  EXPECT_EQ(c.frame(), (Bytes{0x10, 0x02, 0x02, 0x00, 0x6B, 0x00, 0x10, 0x03}));
}

TEST_F(StandInTest, InjectsFramesAndRawBytes) {
  Client a(static_cast<std::uint16_t>(port_));
  Client b(static_cast<std::uint16_t>(port_));
  ASSERT_TRUE(standin_->wait_for_open(2, kWait));
  EXPECT_EQ(standin_->send_frame({'e', 0x00, 0x10, 0x00}), 2);
  Bytes expect = {0x10, 0x02, 0x04, 0x00, 'e', 0x00, 0x10, 0x10, 0x00, 0x10, 0x03};
  EXPECT_EQ(a.frame(), expect);
  EXPECT_EQ(b.frame(), expect);
  // To the latest connection only, raw.
  EXPECT_EQ(standin_->send_raw({0x01, 0x02, 0x03}, StandIn::kLatestConnection), 1);
  EXPECT_EQ(b.bytes(3), (Bytes{0x01, 0x02, 0x03}));
  auto ids = standin_->connection_ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(standin_->send_frame({'k', 0}, ids[0]), 1);
  EXPECT_EQ(a.frame(), (Bytes{0x10, 0x02, 0x02, 0x00, 0x6B, 0x00, 0x10, 0x03}));
}

TEST_F(StandInTest, AnswersGoToTheAskingConnection) {
  Client main_link(static_cast<std::uint16_t>(port_));
  main_link.send_frame(login_query("204"));
  EXPECT_EQ(main_link.answer(), (Bytes{'p', 0, 0}));
  // A short enumeration connection while the main link is up.
  {
    Client enumeration(static_cast<std::uint16_t>(port_));
    enumeration.send_frame({0x44, 0x0F});
    EXPECT_EQ(enumeration.answer(), (Bytes{0x64, 0x0F, 0x01, 0x00}));
    enumeration.send_frame({0x44, 0x00});
    auto a = enumeration.answer();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)[1], 0x00);
  }
  main_link.send_frame({0x44, 0x0F});
  EXPECT_EQ(main_link.answer(), (Bytes{0x64, 0x0F, 0x04, 0x00}));
  EXPECT_EQ(standin_->accepted_connections(), 2);
}

TEST_F(StandInTest, DropRefuseAndAcceptAgain) {
  Client c(static_cast<std::uint16_t>(port_));
  ASSERT_TRUE(standin_->wait_for_open(1, kWait));
  standin_->drop_connections();
  EXPECT_TRUE(c.closed());
  EXPECT_TRUE(standin_->wait_for_open(0, kWait));

  ASSERT_TRUE(standin_->refuse_connections());
  Client refused(static_cast<std::uint16_t>(port_));
  EXPECT_FALSE(refused.connected());

  std::unique_ptr<Client> again = AcceptedAgain();

  // One connection dropped by its id; the other stays.
  Client other(static_cast<std::uint16_t>(port_));
  ASSERT_TRUE(standin_->wait_for_open(2, kWait));
  ASSERT_TRUE(standin_->drop_connection(standin_->connection_ids()[0]));
  EXPECT_TRUE(again->closed());
  other.send_frame({0x44, 0x01});
  EXPECT_EQ(other.answer(), (Bytes{0x64, 0x01, 0x02, 0x00}));
}

// While it refuses, its port stays its own: freed, the port could go to
// another program's listener (or to a client's own end, which then connects
// to itself), and a provider that retries would reach that one instead.
TEST_F(StandInTest, ARefusingStandInKeepsItsPort) {
  ASSERT_TRUE(standin_->refuse_connections());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int err = errno;
  ::close(fd);
  EXPECT_NE(bound, 0) << "the refused port was free for another socket";
  EXPECT_EQ(err, EADDRINUSE);
  Client refused(static_cast<std::uint16_t>(port_));
  EXPECT_FALSE(refused.connected());

  AcceptedAgain();
}

TEST_F(StandInTest, PeerCloseIsSeen) {
  {
    Client c(static_cast<std::uint16_t>(port_));
    ASSERT_TRUE(standin_->wait_for_open(1, kWait));
  }
  EXPECT_TRUE(standin_->wait_for_open(0, kWait));
  EXPECT_EQ(standin_->accepted_connections(), 1);
}

TEST(StandInParallel, InstancesOnPortZeroAreIndependent) {
  pbx::Config big = pbx::small_config();
  big.trunks.resize(9);
  StandIn one(pbx::small_config()), two(big);
  int p1 = one.start(), p2 = two.start();
  ASSERT_GT(p1, 0);
  ASSERT_GT(p2, 0);
  EXPECT_NE(p1, p2);
  Client a(static_cast<std::uint16_t>(p1)), b(static_cast<std::uint16_t>(p2));
  a.send_frame({0x44, 0x01});
  b.send_frame({0x44, 0x01});
  EXPECT_EQ(a.answer(), (Bytes{0x64, 0x01, 0x02, 0x00}));
  EXPECT_EQ(b.answer(), (Bytes{0x64, 0x01, 0x09, 0x00}));
  one.stop();
  EXPECT_FALSE(one.running());
  EXPECT_TRUE(a.closed());
  b.send_frame({0x44, 0x05});
  EXPECT_EQ(b.answer(), (Bytes{0x64, 0x05, 0x02, 0x00}));
}

TEST(StandInParallel, StartOnABusyPortFails) {
  StandIn one, two;
  int p = one.start();
  ASSERT_GT(p, 0);
  EXPECT_EQ(two.start(static_cast<std::uint16_t>(p)), -1);
  EXPECT_FALSE(two.last_error().empty());
}

// A change of the model from outside the link (a party hangs up) is told
// before the events of a request the PBX takes up after it. Told after, a
// telephone that hung up on its busy call and made the next one heard the
// new call's dial tone, dialling and busy first, and the release of the old
// one last: the provider gave the new call's progress to the old call, the
// line's first call going on, and the new call stayed at dial tone (seed 26).
TEST_F(StandInTest, AChangeOfTheModelIsToldBeforeTheRequestsTakenUpAfterIt) {
  pbx::CallModelOptions o;
  o.caller_progress = true;
  standin_->enable_call_model(o);
  Client c(static_cast<std::uint16_t>(port_));
  ASSERT_TRUE(c.connected());
  const std::uint16_t e001 = *pbx::parse_port("E001");
  const std::string own = standin_->config().extensions[0].number;  // its own number: busy
  auto make_call = [&](std::uint32_t id) {
    Bytes params = {0x00, static_cast<std::uint8_t>(own.size())};
    params.insert(params.end(), own.begin(), own.end());
    params.insert(params.end(), {0, 0, 0});
    c.send_frame(request(10, e001, id, params));
  };
  make_call(1);
  for (;;) {
    auto f = c.answer(kWait);
    ASSERT_TRUE(f.has_value()) << "no busy at the caller";
    if ((*f)[0] == 'e' && (*f)[1] == 0x0C) break;
  }
  standin_->change_model([&](pbx::CallModel& m, const pbx::Config&) {
    std::vector<Bytes> released = m.hang_up("E001");
    // The next call, made while the model changes: nothing tells when the
    // link has taken it up, so the change gives it a moment to.
    make_call(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return released;
  });
  // Until both have come (a busy machine may take its time over the second),
  // then whatever else comes soon after.
  std::vector<int> heard;
  while (heard.size() < 2) {
    auto f = c.answer(kWait);
    if (!f) break;
    if ((*f)[0] == 'e' && ((*f)[1] == 0x1A || (*f)[1] == 0x07)) heard.push_back((*f)[1]);
  }
  while (auto f = c.answer(std::chrono::milliseconds(500)))
    if ((*f)[0] == 'e' && ((*f)[1] == 0x1A || (*f)[1] == 0x07)) heard.push_back((*f)[1]);
  EXPECT_EQ(heard, (std::vector<int>{0x1A, 0x07})) << "the release, then the next call's dial tone";
}

// A PC bound to one extension hears that extension's events and those of
// the ports on its keys that are not other extensions; a connection that
// never logged in hears them all. Off, a logged-in one hears them all too.
TEST_F(StandInTest, ALoggedInConnectionHearsOnlyItsOwnEventsWhenAsked) {
  pbx::Config cfg = pbx::small_config();
  cfg.extensions[1].keys = {pbx::KeyDef{1, cfg.extension_port(1), 0, 1}, pbx::KeyDef{2, 0x1001, 0, 0},
                            pbx::KeyDef{3, cfg.virtual_port(0), 0, 0}};
  start(cfg);
  struct Case {
    std::string port;
    bool heard;
  };
  const std::vector<Case> cases = {{"E002", true},  {"E001", false}, {"E003", false},
                                   {"T001", true},  {"T002", false}, {"E005", true}};
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "own events only" : "every event");
    standin_->set_own_events_only(on);
    Client pc(static_cast<std::uint16_t>(port_)), other(static_cast<std::uint16_t>(port_));
    pc.send_frame(login_query(cfg.extensions[1].number));
    ASSERT_EQ(pc.answer(), (Bytes{'p', 0, 0}));
    for (const Case& c : cases) standin_->send_frame(pbx::event_payload(0x30, *pbx::parse_port(c.port)));
    // A frame naming no port ends each side's list.
    const Bytes last = pbx::system_data_change();
    standin_->send_frame(last);
    for (Client* client : {&pc, &other}) {
      std::vector<std::string> heard;
      for (auto f = client->answer(); f && *f != last; f = client->answer())
        heard.push_back(pbx::port_name(pbx::get_u16(*f, 2)));
      std::vector<std::string> want;
      for (const Case& c : cases)
        if (c.heard || !on || client == &other) want.push_back(c.port);
      EXPECT_EQ(heard, want) << (client == &pc ? "the logged-in connection" : "the other");
    }
  }
}
