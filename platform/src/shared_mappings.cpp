// Named mappings as files under <root>/run/mappings, so that processes of
// one root meet in the same bytes as processes of one machine do on
// Windows. Every open, create and release runs under one exclusive lock
// (the guard file): a holder's shared lock is then taken and tested by
// nobody else at the same time, and a file's "no holder left" is decided
// once.
#include "internal/shared_mappings.h"
#include "plat/platform.h"
#include "win32/errors.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace plat {
namespace {

std::string mappings_dir() { return plat_RootDir() + "/run/mappings"; }
// The folder of a mapping's file: the root it was made under, even when
// the process has moved to another root since.
std::string folder_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

// A name as a file name: letters, digits, '_' and '-' stand; every other
// byte is %XX, so no name reaches outside the folder. Very long names end
// in a hash of the whole name.
std::string file_name_of(const char *name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
    const unsigned char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (out.size() > 200) {
    uint64_t h = 1469598103934665603ull;
    for (const char *p = name; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    char tail[24];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
    out = out.substr(0, 150) + tail;
  }
  return out;
}

DWORD error_of(int e) {
  switch (e) {
  case ENOENT: return ERROR_FILE_NOT_FOUND;
  case EACCES:
  case EPERM: return ERROR_ACCESS_DENIED;
  case ENOSPC:
  case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
  default: return ERROR_INVALID_PARAMETER;
  }
}

// The guard: held from construction to destruction. flock locks belong to
// the open file, so two threads of one process exclude each other too.
struct Guard {
  int fd = -1;
  Guard(const std::string &dir, bool make_folder) {
    std::error_code ec;
    if (make_folder) std::filesystem::create_directories(dir, ec);
    fd = open((dir + "/.guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd);
        fd = -1;
        return;
      }
    }
  }
  ~Guard() {
    if (fd >= 0) close(fd); // drops the lock
  }
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;
};

// True when some process holds the file open with its lock. The probe
// descriptor is closed either way; a lock it won goes with it.
bool held_by_someone(int probe) { return flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK; }

} // namespace

bool shared_file_open(const char *name, bool create, uint64_t size, bool writable, SharedFile *out, bool *existed,
                      DWORD *error) {
  *existed = false;
  const std::string dir = mappings_dir();
  Guard guard(dir, true);
  if (guard.fd < 0) {
    *error = error_of(errno);
    return false;
  }
  const std::string path = dir + "/" + file_name_of(name);

  int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe >= 0) {
    if (held_by_someone(probe)) {
      struct stat st;
      if (fstat(probe, &st) != 0) {
        *error = error_of(errno);
        close(probe);
        return false;
      }
      const bool w = (st.st_mode & S_IWUSR) != 0;
      int fd = w ? open(path.c_str(), O_RDWR | O_CLOEXEC) : probe;
      if (fd < 0 || flock(fd, LOCK_SH | LOCK_NB) != 0) {
        *error = error_of(errno);
        if (fd >= 0 && fd != probe) close(fd);
        close(probe);
        return false;
      }
      if (fd != probe) close(probe);
      out->fd = fd;
      out->path = path;
      out->size = static_cast<uint64_t>(st.st_size);
      out->writable = w;
      *existed = true;
      return true;
    }
    // Left by holders that are gone (ended or killed): nothing of it lives on.
    close(probe);
    unlink(path.c_str());
  }
  if (!create) {
    *error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = error_of(errno);
    return false;
  }
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 || (!writable && fchmod(fd, 0400) != 0) ||
      flock(fd, LOCK_SH | LOCK_NB) != 0) {
    *error = error_of(errno);
    close(fd);
    unlink(path.c_str());
    return false;
  }
  out->fd = fd;
  out->path = path;
  out->size = size;
  out->writable = writable;
  return true;
}

void shared_file_release(SharedFile *f) {
  if (f->fd < 0) return;
  {
    Guard guard(folder_of(f->path), false);
    // Only this hold left: the file goes with it. (A failed conversion may
    // drop this hold early; the descriptor closes right after either way.)
    if (guard.fd >= 0 && flock(f->fd, LOCK_EX | LOCK_NB) == 0) unlink(f->path.c_str());
    close(f->fd);
  }
  f->fd = -1;
}

} // namespace plat
