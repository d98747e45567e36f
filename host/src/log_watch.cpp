// Records written to the provider's logs since a mark.
#include "host/log_watch.h"

#include <plat/platform.h>
#include <win32/files.h>
#include <win32/registry.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/setup.h"

namespace host {

namespace {

// Opened in binary so that the offset counts the same bytes as file_size. A file that cannot be
// opened reads as empty.
std::string read_from(const std::string &path, std::uintmax_t offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  in.seekg(static_cast<std::streamoff>(offset));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Binary reading leaves the carriage return of each CRLF in place; it is removed here.
std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(trim_end(l));
  return lines;
}

// Tsp.Log: each record ends with a line of 80 dashes.
void error_log_records(const std::string &where, const std::string &path, const std::string &text,
                       std::vector<LogRecord> *out) {
  LogRecord rec{where, path, "", false};
  for (const std::string &l : lines_of(text)) {
    // A line of dashes of any length ends a record. The empty test is needed because an empty line
    // also has no character other than a dash.
    if (l.find_first_not_of('-') == std::string::npos && !l.empty()) {
      if (!rec.text.empty()) out->push_back(rec);
      rec = LogRecord{where, path, "", false};
      continue;
    }
    if (l.empty()) continue;
    if (l.rfind("[ErrorCode = ", 0) == 0) rec.error = true;
    rec.text += (rec.text.empty() ? "" : "\n") + l;
  }
  // Keeps a last record whose closing line has not been written yet.
  if (!rec.text.empty()) out->push_back(rec);
}

// An event-log line's time and strings, unquoted:
//   2026-12-14 14:32:01.123 source="TLV_TSP" type=ERROR ... strings=["a", "b"]
std::string event_text(const std::string &line) {
  // A line without strings is returned whole.
  std::size_t at = line.find(" strings=[");
  if (at == std::string::npos) return line;
  std::size_t stamp = line.find(" source=");
  std::string out = line.substr(0, stamp == std::string::npos ? 0 : stamp);
  std::size_t type = line.find(" type=");
  // The 6 is the length of " type=", so " type=ERROR id=1" yields "ERROR".
  if (type != std::string::npos) out += " " + line.substr(type + 6, line.find(' ', type + 6) - type - 6);
  bool in = false;
  std::string cur;
  // The 10 skips " strings=[" itself. A closing bracket ends the list only outside quotes, so one
  // inside a string is kept.
  for (std::size_t i = at + 10; i < line.size(); ++i) {
    char c = line[i];
    if (!in) {
      if (c == '"') in = true, cur.clear();
      else if (c == ']') break;
      continue;
    }
    if (c == '\\' && i + 1 < line.size()) {
      // The character after a backslash is consumed here, so an escaped quote joins the text and
      // does not end the string.
      char n = line[++i];
      cur += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? ' ' : n;
    } else if (c == '"') {
      in = false;
      std::string t = trim_end(cur);
      if (!t.empty()) out += "\n" + t;
    } else {
      cur += c;
    }
  }
  return out;
}

}  // namespace

// Gives an empty path when the key or value is missing or is not a string, and files() then leaves
// that log out.
std::string LogWatch::error_log_path() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
  char inst[512] = "";
  // One byte is held back for the terminator, since a registry string may be stored without one.
  DWORD size = sizeof(inst) - 1, type = 0;
  LONG r = RegQueryValueExA(key, "instpath", nullptr, &type, reinterpret_cast<BYTE *>(inst), &size);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS || type != REG_SZ) return "";
  inst[size < sizeof(inst) ? size : sizeof(inst) - 1] = '\0';
  return plat_ResolvePath((std::string(inst) + "\\Log\\Tsp.Log").c_str());
}

std::vector<LogWatch::Mark> LogWatch::files() {
  std::vector<Mark> f;
  std::string log = error_log_path();
  if (!log.empty()) f.push_back({"Tsp.Log", log, 0});
  f.push_back({"Tsp.Log", plat_ResolvePath("\\Tsp.Log"), 0});
  f.push_back({"event log", plat_RootDir() + "/eventlog/Application.log", 0});
  std::error_code ec;
  f.push_back({"fallback file", (std::filesystem::current_path(ec) / "ORVELATSPSHOKIERR.TXT").string(), 0});
  return f;
}

void LogWatch::mark() {
  marks_ = files();
  for (Mark &m : marks_) {
    std::error_code ec;
    auto size = std::filesystem::file_size(m.path, ec);
    // A missing file counts as size 0, so if it appears later its whole content is new.
    m.size = ec ? 0 : size;
  }
}

std::vector<LogRecord> LogWatch::fresh() const {
  std::vector<LogRecord> out;
  std::vector<LogRecord> events;
  // The settings may have named another installation folder since the mark.
  std::vector<Mark> now = files();
  for (const Mark &f : now) {
    std::uintmax_t from = 0;
    // Matched by path: a file that was not listed at the mark is read from its start.
    for (const Mark &m : marks_)
      if (m.path == f.path) from = m.size;
    std::error_code ec;
    auto size = std::filesystem::file_size(f.path, ec);
    if (ec) continue;
    // For example, marked at 5000 bytes and now 300: the old offset lies past the end, so reading
    // starts at 0.
    if (size < from) from = 0;  // rotated
    std::string text = read_from(f.path, from);
    if (text.empty()) continue;
    if (f.where == "Tsp.Log") {
      error_log_records(f.where, f.path, text, &out);
    } else {
      for (const std::string &l : lines_of(text)) {
        if (l.empty()) continue;
        // The event log is shared, so lines from other sources are dropped. Lines of the fallback
        // file are all taken, and all count as errors.
        if (f.where == "event log" && l.find("source=\"TLV_TSP\"") == std::string::npos) continue;
        bool error = f.where == "fallback file" || l.find("type=ERROR") != std::string::npos;
        events.push_back({f.where, f.path, f.where == "event log" ? event_text(l) : l, error});
      }
    }
  }
  // Settled before the loop, which adds to out. Once Tsp.Log has records, event-log lines are left
  // out, while fallback lines are still added.
  bool have_log = !out.empty();
  for (LogRecord &e : events)
    if (!have_log || e.where != "event log") out.push_back(e);
  return out;
}

std::string format_records(const std::vector<LogRecord> &records, const std::string &indent) {
  std::string s;
  std::string last;
  for (const LogRecord &r : records) {
    // The heading is repeated only when the path changes, so records of one file should be
    // adjacent.
    if (r.path != last) s += indent + r.where + " (" + r.path + "):\n";
    last = r.path;
    bool first = true;
    for (const std::string &l : lines_of(r.text)) {
      s += indent + (first ? "  * " : "    ") + l + "\n";
      first = false;
    }
  }
  return s;
}

}  // namespace host
