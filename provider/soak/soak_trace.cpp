// What each soak thread did last (soak_trace.h).
#include "soak_trace.h"

namespace soak {

namespace {
constexpr std::size_t kKept = 20;
}

std::int64_t Trace::now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Trace::begin(const std::string &what) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_.push_back(what);
    // The 21st text pushes out the oldest, leaving 20.
    if (last_.size() > kKept) last_.pop_front();
  }
  // Set once the text is stored, so whoever sees a nonzero busy_ms() finds this operation in
  // current().
  started_ = now_ms();
}

void Trace::end(long result, const std::string &as) {
  started_ = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (last_.empty()) return;
  // "open" ended with 0 and as "open 5" becomes "open 5 -> 0".
  if (!as.empty()) last_.back() = as;
  last_.back() += " -> " + std::to_string(result);
}

std::int64_t Trace::busy_ms() const {
  // Read once: end() may zero it between the test and the subtraction, which would then yield the
  // clock's whole value.
  std::int64_t s = started_;
  return s == 0 ? 0 : now_ms() - s;
}

std::string Trace::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_.empty() ? "" : last_.back();
}

std::string Trace::last_operations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out = name_ + ":\n";
  for (const std::string &s : last_) out += "    " + s + "\n";
  return out;
}

std::vector<Trace *> &traces() {
  static std::vector<Trace *> all;
  return all;
}

}  // namespace soak
