// The frames of one round (soak_frames.h).
#include "soak_frames.h"

#include <cstdio>

namespace soak {

namespace {
constexpr std::size_t kKept = 200000;
}

void FrameLog::add(const std::string &line) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%6lld.%03lld ", (long long)(ms / 1000), (long long)(ms % 1000));
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(stamp + line);
  if (lines_.size() > kKept) lines_.pop_front();
}

std::string FrameLog::naming(const std::string &mark, std::size_t n, const std::string &indent,
                             const std::string &until) const {
  std::vector<const std::string *> hits;
  std::lock_guard<std::mutex> lock(mutex_);
  auto end = lines_.end();
  if (!until.empty())
    for (auto it = lines_.begin(); it != lines_.end(); ++it)
      if (it->find(mark) != std::string::npos && it->find(until) != std::string::npos) {
        end = it + 1;
        break;
      }
  for (auto it = std::make_reverse_iterator(end); it != lines_.rend() && hits.size() < n; ++it)
    if (it->find(mark) != std::string::npos) hits.push_back(&*it);
  std::string out;
  for (auto it = hits.rbegin(); it != hits.rend(); ++it) out += indent + **it + "\n";
  return out;
}

std::string FrameLog::naming_from(const std::string &mark, const std::string &from, std::size_t n,
                                  const std::string &indent) const {
  std::string out;
  std::size_t taken = 0;
  bool started = false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = lines_.begin(); it != lines_.end() && taken < n; ++it) {
    if (it->find(mark) == std::string::npos) continue;
    started = started || it->find(from) != std::string::npos;
    if (!started) continue;
    out += indent + *it + "\n";
    ++taken;
  }
  return out;
}

}  // namespace soak
