// The soak's round end at the PBX: once it has hung everybody up, the model
// has no call left, also where a request the stand-in answers late was
// already in its hands (the stand-in takes such a request up only when it
// answers it, after the hang-up had found nobody).
#include "soak_pbx_end.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../../pbx/tests/loopback.h"
#include "pbx/answers.h"
#include "pbx/framing.h"
#include "pbx/ports.h"

namespace {

using namespace std::chrono_literals;
using pbx::Bytes;

// Bounds a wait for what must come; never reached when things work, so it
// can be long enough for a loaded machine under a sanitizer.
constexpr int kWaitMs = 60000;

// E001's make call to an outside number, "R" code 10 with request id 7.
Bytes MakeCallOutside() {
  const std::string number = "0312345678";
  Bytes q = {'R', 10};
  pbx::put_u16(q, 0x0001);
  pbx::put_u32(q, 7);
  q.insert(q.end(), {0x00, static_cast<std::uint8_t>(number.size())});
  q.insert(q.end(), number.begin(), number.end());
  return q;
}

TEST(SoakPbxEnd, NoCallIsLeftAtThePbxOnceEveryPartyHungUp) {
  struct Case {
    const char *name;
    std::chrono::milliseconds late;  // how long the stand-in keeps the make call back
  };
  const Case cases[] = {
      {"the make call answered at once: its call is there to hang up", 0ms},
      {"the make call answered late: its call comes after the hang-up began", 400ms},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    pbx::StandIn standin(pbx::small_config());
    const int port = standin.start();
    ASSERT_GT(port, 0) << standin.last_error();
    pbx::CallModelOptions o;
    o.caller_progress = true;
    o.far_end = pbx::FarEnd::NeverAnswers;
    standin.enable_call_model(o);
    if (k.late.count() > 0) standin.script('R', 10, pbx::Reply::success().after(k.late).times(1));
    const int fd = connect_loopback(static_cast<std::uint16_t>(port));
    ASSERT_GE(fd, 0);
    const std::uint64_t from = standin.next_seq();
    const Bytes frame = pbx::encode_frame(MakeCallOutside());
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    ASSERT_TRUE(standin.wait_for(pbx::is_query('R', 10), std::chrono::milliseconds(kWaitMs), from).has_value());
    if (k.late.count() == 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
      while (standin.model_calls().empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      ASSERT_EQ(standin.model_calls().size(), 1u);
    }
    EXPECT_EQ(soak::hang_up_at_pbx(standin, kWaitMs), 0u);
    // Whatever the stand-in still held back goes out before the round is
    // judged: it must not bring a call back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!standin.pending_due().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(standin.model_calls().empty()) << standin.model_calls().size() << " call(s) left at the PBX";
    ::close(fd);
    standin.stop();
  }
}

}  // namespace
