// What each soak thread did last, for the report of a failing run, and how
// long its current operation has run, for the watchdog.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace soak {

class Trace {
 public:
  explicit Trace(std::string name) : name_(std::move(name)) {}
  // An operation begins (its text kept among the last ones) / has ended.
  void begin(const std::string &what);
  // as: the operation's text now that it is known, when not empty.
  void end(long result, const std::string &as = "");
  // Milliseconds the current operation has run; 0 between operations.
  std::int64_t busy_ms() const;
  std::string current() const;
  // The thread's name and its last operations, oldest first, one a line.
  std::string last_operations() const;
  const std::string &name() const { return name_; }

 private:
  static std::int64_t now_ms();
  std::string name_;
  mutable std::mutex mutex_;
  std::deque<std::string> last_;
  std::atomic<std::int64_t> started_{0};
};

// Every trace of the run, in the order the threads were made.
std::vector<Trace *> &traces();

}  // namespace soak
