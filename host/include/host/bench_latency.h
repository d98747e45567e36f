// Measuring tools the latency benchmarks share: the clock, percentiles of a
// set of samples, and the loopback round trip of one framed message, the
// transport's floor beside which the provider's figures are read.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "pbx/framing.h"

namespace host::bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double median, p99, max;
};

inline Stats Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {0, 0, 0};
  auto at = [&](double q) { return v[std::min(v.size() - 1, (size_t)(q * (double)(v.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.99), v.back()};
}

// Loopback round trip of one framed event: the transport's floor.
inline std::vector<double> RawRoundTrips(int n, const pbx::Bytes &frame) {
  std::vector<double> out;
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(ls, (sockaddr *)&a, sizeof(a)) != 0 || listen(ls, 1) != 0 || getsockname(ls, (sockaddr *)&a, &len) != 0)
    return out;
  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(c, (sockaddr *)&a, sizeof(a)) != 0) return out;
  int s = accept(ls, nullptr, nullptr);
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  std::vector<unsigned char> buf(frame.size());
  auto readall = [&](int fd) {
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t r = read(fd, buf.data() + got, buf.size() - got);
      if (r <= 0) return false;
      got += (size_t)r;
    }
    return true;
  };
  for (int i = 0; i < n; i++) {
    auto t0 = Clock::now();
    if (write(s, frame.data(), frame.size()) != (ssize_t)frame.size() || !readall(c)) break;
    if (write(c, buf.data(), buf.size()) != (ssize_t)buf.size() || !readall(s)) break;
    out.push_back(Ms(Clock::now() - t0));
  }
  close(c);
  close(s);
  close(ls);
  return out;
}

}  // namespace host::bench
