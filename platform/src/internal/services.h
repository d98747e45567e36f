// The wire between the service control manager daemon, its clients and the
// service processes: frames of a 32-bit length and a body of 32-bit numbers
// and counted strings, all checked on reading. Shared by the platform
// library and the scm program.
#pragma once

#include "win32/types.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace plat::scm {

// Frames above this are refused by both sides.
constexpr uint32_t kMaxFrame = 256 * 1024;

enum Op : uint32_t {
  // client -> manager (each answered by a frame: error code, then results)
  OpOpenManager = 1,
  OpOpenService,
  OpCreateService,
  OpDeleteService,
  OpClose,
  OpQueryStatus,
  OpControl,
  OpStart,
  OpQueryConfig,
  OpChangeConfig,
  OpShutdownManager,
  OpProcessId,
  // service process -> manager
  OpDispatch = 40, // token; answered by an error code
  OpStatus,        // name, status: not answered
  OpControlDone,   // error code of a control
  // manager -> service process
  OpRunService = 60, // name, arguments
  OpSendControl,     // name, control
};

// A frame being built.
struct Out {
  std::vector<uint8_t> b;
  Out &u32(uint32_t v) {
    uint8_t x[4];
    std::memcpy(x, &v, 4);
    b.insert(b.end(), x, x + 4);
    return *this;
  }
  // A string with a presence flag, so that NULL and "" stay apart.
  Out &str(const char *s) {
    if (!s) return u32(0xFFFFFFFFu);
    size_t n = std::strlen(s);
    u32(static_cast<uint32_t>(n));
    b.insert(b.end(), s, s + n);
    return *this;
  }
  Out &str(const std::string &s) { return str(s.c_str()); }
  Out &bytes(const void *p, uint32_t n) {
    u32(n);
    const uint8_t *q = static_cast<const uint8_t *>(p);
    b.insert(b.end(), q, q + n);
    return *this;
  }
};

// A frame being read: every read is bounded; a short or malformed frame
// sets bad and yields zeros.
struct In {
  const uint8_t *p = nullptr;
  size_t n = 0;
  size_t at = 0;
  bool bad = false;
  In(const std::vector<uint8_t> &v) : p(v.data()), n(v.size()) {}
  uint32_t u32() {
    if (bad || n - at < 4) {
      bad = true;
      return 0;
    }
    uint32_t v;
    std::memcpy(&v, p + at, 4);
    at += 4;
    return v;
  }
  // Returns false for a NULL string.
  bool str(std::string *out) {
    uint32_t len = u32();
    out->clear();
    if (bad || len == 0xFFFFFFFFu) return false;
    if (len > n - at) {
      bad = true;
      return false;
    }
    out->assign(reinterpret_cast<const char *>(p + at), len);
    at += len;
    if (out->find('\0') != std::string::npos) bad = true;
    return true;
  }
};

// Counted bytes (Out::bytes); false and bad when they do not fit.
inline bool read_bytes(In &in, std::vector<uint8_t> *out) {
  uint32_t len = in.u32();
  if (in.bad || len > in.n - in.at) {
    in.bad = true;
    return false;
  }
  out->assign(in.p + in.at, in.p + in.at + len);
  in.at += len;
  return true;
}

// Blocking frame I/O on a stream socket; false on a closed or broken peer
// or a frame over the limit.
bool send_frame(int fd, const Out &frame);
bool recv_frame(int fd, std::vector<uint8_t> *body);

// Connects to the manager of this root, starting it when start is true and
// none answers. Returns the socket or -1.
int connect_manager(bool start);

} // namespace plat::scm
