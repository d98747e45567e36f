// What the provider wrote to its logs since a mark: the records of the
// error log Tsp.Log (in the installation folder, or at the drive's root when
// the folder is not known), of the event log and of the start-up fallback
// file. The console shows them after a call so that a failure says why; the
// demonstration lists them in its summary.
//
//   host::LogWatch watch;
//   watch.mark();
//   LONG r = h.enum_devices();
//   for (const auto &rec : watch.fresh()) std::cout << rec.where << ": " << rec.text << "\n";
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct LogRecord {
  std::string where;  // "Tsp.Log", "event log", "fallback file"
  std::string path;   // native path of the file
  std::string text;   // the record's lines joined by '\n', trailing blanks removed
  bool error = false; // an error record (not an information or a warning)
};

class LogWatch {
 public:
  // Remembers where each log ends now (0 for a log that does not exist yet).
  void mark();
  // The whole records written since mark(), oldest first per file. Event-log
  // records are left out when the error log has records of its own: they
  // repeat them.
  std::vector<LogRecord> fresh() const;
  // The error log's native path for the current settings ("" when instpath
  // cannot be read).
  static std::string error_log_path();

 private:
  struct Mark {
    std::string where;
    std::string path;
    std::uintmax_t size = 0;
  };
  static std::vector<Mark> files();
  std::vector<Mark> marks_;
};

// The records as indented lines for a person, or "" when there are none.
std::string format_records(const std::vector<LogRecord> &records, const std::string &indent);

}  // namespace host
