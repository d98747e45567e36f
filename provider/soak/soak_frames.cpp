// The frames of one round (soak_frames.h).
#include "soak_frames.h"

#include <cstdio>
#include <iterator>

namespace soak {

namespace {
// Keeps one round's log lines in a bounded queue and answers text searches over it. add stamps and
// appends a line, dropping the oldest past this bound; the naming functions scan under the same
// mutex and return copies, so writers may go on while a finding is put together. A line already
// dropped can no longer be found, nor serve as a window's start or end.
constexpr std::size_t kKept = 200000;

// The last n lines before end that match, oldest first, each behind indent.
template <typename Match>
std::string last_lines(const std::deque<std::string> &lines, std::deque<std::string>::const_iterator end,
                       std::size_t n, const std::string &indent, Match match) {
  // Pointers into the deque, valid only because the callers hold the mutex until the text is
  // built. The walk goes backwards from end, itself excluded, so hits are newest first and are
  // reversed below.
  std::vector<const std::string *> hits;
  for (auto it = std::make_reverse_iterator(end); it != lines.rend() && hits.size() < n; ++it)
    if (match(*it)) hits.push_back(&*it);
  std::string out;
  for (auto it = hits.rbegin(); it != hits.rend(); ++it) out += indent + **it + "\n";
  return out;
}

}  // namespace

void FrameLog::add(const std::string &line) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  char stamp[32];
  // 12345 ms becomes "    12.345 ". The stamp is taken before the lock, so lines from two threads
  // may be stored slightly out of stamp order.
  snprintf(stamp, sizeof stamp, "%6lld.%03lld ", (long long)(ms / 1000), (long long)(ms % 1000));
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(stamp + line);
  if (lines_.size() > kKept) lines_.pop_front();
}

std::string FrameLog::naming(const std::string &mark, std::size_t n, const std::string &indent,
                             const std::string &until) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto end = lines_.cend();
  // An empty until would be found in every line and end the window at the first one holding mark.
  if (!until.empty())
    for (auto it = lines_.cbegin(); it != lines_.cend(); ++it)
      if (it->find(mark) != std::string::npos && it->find(until) != std::string::npos) {
        // One past the match, so the line that first holds both is the last one shown. With no
        // match end stays at the log's end.
        end = it + 1;
        break;
      }
  return last_lines(lines_, end, n, indent, [&](const std::string &l) { return l.find(mark) != std::string::npos; });
}

std::string FrameLog::naming_from(const std::string &mark, const std::string &from, std::size_t n,
                                  const std::string &indent) const {
  std::string out;
  std::size_t taken = 0;
  bool started = false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = lines_.begin(); it != lines_.end() && taken < n; ++it) {
    if (it->find(mark) == std::string::npos) continue;
    // Once set it stays set: later lines need only hold mark, which brings in events that do not
    // repeat from.
    started = started || it->find(from) != std::string::npos;
    if (!started) continue;
    out += indent + *it + "\n";
    ++taken;
  }
  return out;
}

std::string FrameLog::naming_any(const std::string &text, const std::vector<std::string> &any_of, std::size_t n,
                                 const std::string &indent) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_lines(lines_, lines_.cend(), n, indent, [&](const std::string &l) {
    if (l.find(text) == std::string::npos) return false;
    for (const std::string &a : any_of)
      if (l.find(a) != std::string::npos) return true;
    // With any_of empty every line ends here and the result is empty.
    return false;
  });
}

}  // namespace soak
