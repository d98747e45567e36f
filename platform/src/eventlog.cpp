// The event log: each record is one line appended to
// <root>/eventlog/Application.log, written with a single write() on a file
// opened for appending and under a file lock, so that records of several
// threads and processes never interleave.
//
//   2026-12-14 14:32:01.123 source="TLV_TSP" type=ERROR category=0 id=0x40000100 strings=["a", "b"]
//
// Strings are quoted with \\ \" \n \r \t and \xHH for other control bytes;
// raw data, when given, follows as data=<hex>.
#include "internal/handles.h"
#include "plat/platform.h"
#include "win32/eventlog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace {

// What an event source handle refers to. It holds only the name; the log file is opened anew for
// each report.
struct EventSourceObject : plat::KObject {
  EventSourceObject() : KObject(plat::ObjKind::Other) {}
  std::string source;
};

const char kHex[] = "0123456789abcdef";

// Appends to out. Bytes from 0x80 up pass unchanged, so text beyond ASCII stays as the caller
// encoded it.
void quote(std::string &out, const char *s) {
  out += '"';
  // Read as unsigned: a signed 0xE9 would be negative, pass the test for control bytes and index
  // kHex out of range.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
    switch (*p) {
    case '\\': out += "\\\\"; break;
    case '"': out += "\\\""; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (*p < 0x20 || *p == 0x7f) {
        // Two digits, high half first: byte 0x1b becomes \x1b.
        out += "\\x";
        out += kHex[*p >> 4];
        out += kHex[*p & 15];
      } else {
        out += static_cast<char>(*p);
      }
    }
  }
  out += '"';
}

std::string type_text(WORD type) {
  switch (type) {
  case EVENTLOG_SUCCESS: return "SUCCESS";
  case EVENTLOG_ERROR_TYPE: return "ERROR";
  case EVENTLOG_WARNING_TYPE: return "WARNING";
  case EVENTLOG_INFORMATION_TYPE: return "INFORMATION";
  case EVENTLOG_AUDIT_SUCCESS: return "AUDIT_SUCCESS";
  case EVENTLOG_AUDIT_FAILURE: return "AUDIT_FAILURE";
  // An unknown type keeps its number, as in type(3).
  default: return "type(" + std::to_string(type) + ")";
  }
}

// Null for an empty handle and, through the cast, for a handle to some other kind of object.
std::shared_ptr<EventSourceObject> source_of(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  return std::dynamic_pointer_cast<EventSourceObject>(plat::handle_get(h));
}

} // namespace

HANDLE RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName) {
  if (lpUNCServerName && *lpUNCServerName) {
    SetLastError(ERROR_INVALID_PARAMETER); // only the local machine's log is kept
    return nullptr;
  }
  if (!lpSourceName || !*lpSourceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto obj = std::make_shared<EventSourceObject>();
  obj->source = lpSourceName;
  return plat::handle_insert(obj);
}

BOOL DeregisterEventSource(HANDLE hEventLog) {
  auto obj = source_of(hEventLog);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Drops this function's own reference before the handle is removed.
  obj.reset();
  if (!plat::handle_remove(hEventLog)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID /*lpUserSid*/,
                  WORD wNumStrings, DWORD dwDataSize, LPCSTR *lpStrings, LPVOID lpRawData) {
  auto obj = source_of(hEventLog);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A null array is accepted only with a count of zero.
  if ((wNumStrings && !lpStrings) || (dwDataSize && !lpRawData)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Every string is tested before any output, so a bad one leaves no partial record.
  for (WORD i = 0; i < wNumStrings; ++i)
    if (!lpStrings[i]) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }

  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm lt;
  localtime_r(&tv.tv_sec, &lt);
  char stamp[64];
  // Local time; microseconds are cut to milliseconds, so 123456 prints as 123.
  snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", lt.tm_year + 1900, lt.tm_mon + 1,
           lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, static_cast<int>(tv.tv_usec / 1000));
  std::string line = stamp;
  line += " source=";
  quote(line, obj->source.c_str());
  // Holds only parts of bounded length, 58 characters at most. Source and strings can be any
  // length and go straight into line.
  char head[96];
  snprintf(head, sizeof head, " type=%s category=%u id=0x%08x strings=[", type_text(wType).c_str(),
           static_cast<unsigned>(wCategory), dwEventID);
  line += head;
  for (WORD i = 0; i < wNumStrings; ++i) {
    if (i) line += ", ";
    quote(line, lpStrings[i]);
  }
  line += ']';
  // Two hex digits per byte, without separators: 0x0a 0xff becomes 0aff.
  if (dwDataSize) {
    line += " data=";
    const auto *b = static_cast<const unsigned char *>(lpRawData);
    for (DWORD i = 0; i < dwDataSize; ++i) {
      line += kHex[b[i] >> 4];
      line += kHex[b[i] & 15];
    }
  }
  line += '\n';

  std::string dir = plat_RootDir() + "/eventlog";
  // The result is not needed: usually the folder exists already, and if it cannot be made the open
  // below fails.
  mkdir(dir.c_str(), 0777);
  std::string file = dir + "/Application.log";
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    SetLastError(ERROR_CANTWRITE);
    return FALSE;
  }
  // Tried again when a signal interrupts the wait. Each report opens the file itself, so the lock
  // also holds off other threads of this process.
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  size_t done = 0;
  bool ok = true;
  int err = 0;
  // A short write goes on with the rest of the line; the lock keeps other records out of the gap.
  while (done < line.size()) {
    ssize_t w = write(fd, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      ok = false;
      // Saved at once, because close() may change errno.
      err = errno;
      break;
    }
    done += static_cast<size_t>(w);
  }
  // Closing also releases the lock.
  close(fd);
  if (!ok) {
    SetLastError(err == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
    return FALSE;
  }
  return TRUE;
}
