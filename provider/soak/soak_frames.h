// The frames the PBX stand-in exchanged with the provider in one round, kept
// so that a finding about a port can show what the port last heard and
// asked: a call entry left in use is explained by its last events.
#pragma once

#include <cstddef>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace soak {

class FrameLog {
 public:
  FrameLog() : start_(std::chrono::steady_clock::now()) {}
  // One line of the stand-in's logger, stamped with the round's time; the
  // oldest go beyond a bound (a round of fast failures makes millions).
  void add(const std::string &line);
  // The last n lines that name port ("E003"), oldest first, one a line,
  // each behind indent.
  std::string of_port(const std::string &port, std::size_t n, const std::string &indent) const {
    return naming("port " + port, n, indent);
  }
  // The last n lines that hold text; with until, only those up to the
  // first line that holds until as well (an entry's last frames may be
  // requests repeated at it, which hide how the call came).
  std::string naming(const std::string &text, std::size_t n, const std::string &indent,
                     const std::string &until = "") const;
  // The first n lines that hold text from the first one that holds from
  // as well on: what came after a call was first named (the answers and
  // events that moved it), which the lines up to that first naming and the
  // port's last lines leave out.
  std::string naming_from(const std::string &text, const std::string &from, std::size_t n,
                          const std::string &indent) const;
  // The last n lines that hold text and one of any_of: a port's frames
  // that name another party (its port field's bytes), where an entry's far
  // party went.
  std::string naming_any(const std::string &text, const std::vector<std::string> &any_of, std::size_t n,
                         const std::string &indent) const;

 private:
  std::chrono::steady_clock::time_point start_;
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

}  // namespace soak
