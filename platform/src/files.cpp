// Files on Windows paths. Paths go through plat_NativePath and then match
// each component case-insensitively where no exact match exists; errors are
// the Windows numbers a caller checks.
#include "internal/handles.h"
#include "plat/platform.h"
#include "win32/files.h"
#include "internal/security.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

namespace {

// Owns the descriptor. A call in progress holds a reference, so the descriptor is not closed, and
// its number not reused, until that call ends.
struct FileObject : plat::KObject {
  FileObject() : KObject(plat::ObjKind::File) {}
  ~FileObject() override {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  // Fixed when the file is opened and tested before each transfer, so a wrong access gives
  // ERROR_ACCESS_DENIED, not a read or write fault.
  bool can_read = false;
  bool can_write = false;
};

// The complete listing, taken when the search starts; later changes to the folder do not show.
struct FindObject : plat::KObject {
  FindObject() : KObject(plat::ObjKind::FindFile) {}
  std::vector<WIN32_FIND_DATAA> entries;
  size_t next = 0;
};

// An empty dir keeps the name relative, and a dir ending in a slash gets no second one.
std::string join(const std::string &dir, const std::string &name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string parent_of(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool is_dir(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The Windows error for a failed call on path.
DWORD error_from_errno(int e, const std::string &path) {
  switch (e) {
  // Windows tells a missing file from a missing folder: for /a/b/c it is the file if /a/b is a
  // folder, else the path. The number comes in as a parameter because this check itself changes
  // errno.
  case ENOENT: return is_dir(parent_of(path)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  case ENOTDIR: return ERROR_PATH_NOT_FOUND;
  case EACCES:
  case EPERM:
  case EROFS:
  case EISDIR: return ERROR_ACCESS_DENIED;
  case EEXIST: return ERROR_ALREADY_EXISTS;
  case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
  case ENOSPC: return ERROR_DISK_FULL;
  case EMFILE:
  case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
  case ENAMETOOLONG: return ERROR_INVALID_NAME;
  case EBUSY:
  case ETXTBSY: return ERROR_SHARING_VIOLATION;
  default: return ERROR_GEN_FAILURE;
  }
}

// Returns false so that a function can set the error and leave in one statement; as a BOOL it is
// FALSE.
bool fail(DWORD code) {
  SetLastError(code);
  return false;
}

// A guarded process writing a file: the rights on the file, or the right to
// add it to its folder when it does not exist yet.
DWORD write_check(const std::string &path, DWORD rights) {
  // Zero means allowed, here and in delete_check, which is why callers can write if (DWORD denied
  // = ...).
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return plat::sec::check_file(path, rights);
  return plat::sec::check_file_create(path, false);
}

// Deleting needs DELETE on the object or FILE_DELETE_CHILD on its folder.
DWORD delete_check(const std::string &path) {
  if (plat::sec::check_file(path, DELETE) == ERROR_SUCCESS) return ERROR_SUCCESS;
  // When both checks refuse, the caller gets the folder's error.
  return plat::sec::check_file(parent_of(path), FILE_DELETE_CHILD);
}

FILETIME to_filetime(const struct timespec &ts) {
  // FILETIME counts steps of 100 ns from 1601, Unix time from 1970; the constant is the seconds
  // between. Unix time 0 becomes 116444736000000000, and 1500 ns add 15.
  uint64_t t = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
               static_cast<uint64_t>(ts.tv_nsec) / 100;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return ft;
}

DWORD attributes_of(const std::string &path, const struct stat &st) {
  DWORD a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  // Read-only means that this process is refused write access by permissions; other failures of
  // access() do not set the bit.
  if (access(path.c_str(), W_OK) != 0 && errno == EACCES) a |= FILE_ATTRIBUTE_READONLY;
  return a;
}

// Windows wildcard match, case-insensitive: "*" any run, "?" one character;
// "*.*" matches every name, dotted or not.
bool wild_match(const char *pat, const char *name) {
  if (strcmp(pat, "*.*") == 0) pat = "*";
  // star is the last "*" seen, resume the place in name up to which it has swallowed characters.
  // Going back to the last star alone is enough.
  const char *star = nullptr;
  const char *resume = nullptr;
  while (*name) {
    if (*pat == '*') {
      star = pat++;
      resume = name;
    } else if (*pat == '?' || (*pat && tolower(static_cast<unsigned char>(*pat)) ==
                                           tolower(static_cast<unsigned char>(*name)))) {
      ++pat;
      ++name;
    } else if (star) {
      // On a mismatch the star takes one more character and matching restarts behind it. With
      // "a*bc" on "abbc", c fails against the second b; the star then takes the first b, and "bc"
      // matches the rest.
      pat = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pat == '*') ++pat;
  // Whatever is left of the pattern must be stars: "a?" does not match "a".
  return *pat == 0;
}

// Null for an empty handle or one of another kind, such as a search handle.
std::shared_ptr<FileObject> file_of(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  return std::dynamic_pointer_cast<FileObject>(plat::handle_get(h));
}

// Continues after short writes and signals. On failure errno is still the one from write(), which
// copy_contents reads to recognise a full disk.
bool write_all(int fd, const char *p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Sets the last error itself whenever it returns false.
bool copy_contents(const std::string &from, const std::string &to, bool fail_if_exists) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(error_from_errno(errno, from));
  struct stat st;
  fstat(in, &st);
  if (S_ISDIR(st.st_mode)) {
    close(in);
    return fail(ERROR_ACCESS_DENIED);
  }
  // O_EXCL makes the existence test part of the open, so a file created after the caller's own
  // check is still not overwritten. A new file takes the source's permission bits, less the umask.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (fail_if_exists ? O_EXCL : 0),
                 st.st_mode & 0777);
  if (out < 0) {
    // Saved before close() can change it.
    int e = errno;
    close(in);
    return fail(e == EEXIST ? ERROR_FILE_EXISTS : error_from_errno(e, to));
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t r = read(in, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ok = fail(ERROR_READ_FAULT);
      break;
    }
    if (r == 0) break;
    if (!write_all(out, buf, static_cast<size_t>(r))) {
      ok = fail(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
      break;
    }
  }
  close(in);
  // Some write errors only surface at close. An earlier error is kept, being the first cause.
  if (close(out) != 0 && ok) ok = fail(ERROR_WRITE_FAULT);
  return ok;
}

// ---------------------------------------------------- C runtime text mode

struct TextCookie {
  // The stream owns the cookie, and text_close closes the descriptor and frees it.
  int fd;
  // -1 when none is held.
  int peek = -1; // a byte read ahead after a CR
};

// Turns CR LF into LF and leaves a lone CR alone: the four bytes a, CR, LF, b come out as three.
// The output is never longer than the raw input, so it fits buf.
ssize_t text_read(void *c, char *buf, size_t size) {
  auto *tc = static_cast<TextCookie *>(c);
  if (size == 0) return 0;
  std::string raw;
  // The byte held from the last call comes first and counts towards size, so the read below asks
  // for that much less.
  if (tc->peek >= 0) {
    raw += static_cast<char>(tc->peek);
    tc->peek = -1;
  }
  std::vector<char> tmp(size);
  ssize_t r;
  do {
    r = read(tc->fd, tmp.data(), size - raw.size());
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  raw.append(tmp.data(), static_cast<size_t>(r));
  size_t out = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    char ch = raw[i];
    if (ch == '\r') {
      if (i + 1 < raw.size()) {
        // Drops the CR; the LF is stored on the next round.
        if (raw[i + 1] == '\n') continue;
      } else {
        // The CR is the last byte of this block, so one more byte is needed to tell whether an LF
        // follows.
        char next;
        ssize_t n;
        do {
          n = read(tc->fd, &next, 1);
        } while (n < 0 && errno == EINTR);
        if (n == 1) {
          if (next == '\n') {
            // The pair takes the one place the CR would have taken, so the extra byte cannot
            // overrun buf.
            buf[out++] = '\n';
            continue;
          }
          // Kept as an unsigned value: a byte 0xFF is stored as 255 and not mistaken for -1. The
          // CR itself is stored below.
          tc->peek = static_cast<unsigned char>(next);
        }
      }
    }
    buf[out++] = ch;
  }
  return static_cast<ssize_t>(out);
}

// Each LF goes out as CR LF.
ssize_t text_write(void *c, const char *buf, size_t size) {
  auto *tc = static_cast<TextCookie *>(c);
  std::string out;
  out.reserve(size + size / 8);
  for (size_t i = 0; i < size; ++i) {
    if (buf[i] == '\n') out += '\r';
    out += buf[i];
  }
  if (!write_all(tc->fd, out.data(), out.size())) return -1;
  // Reports the stream's bytes, not those in the file: "a" and LF count 2 although 3 were written.
  return static_cast<ssize_t>(size);
}

// Offsets count bytes of the file itself, CRs included.
int text_seek(void *c, off64_t *pos, int whence) {
  auto *tc = static_cast<TextCookie *>(c);
  off64_t target = *pos;
  if (whence == SEEK_CUR) {
    off64_t cur = lseek64(tc->fd, 0, SEEK_CUR);
    if (cur < 0) return -1;
    // A held byte has been read from the file but not yet delivered, so the stream is one behind
    // the descriptor: at 100 with a byte held, a move by 5 goes to 104.
    target += cur - (tc->peek >= 0 ? 1 : 0);
    whence = SEEK_SET;
  }
  off64_t r = lseek64(tc->fd, target, whence);
  if (r < 0) return -1;
  // Dropped only once the seek has worked; after a failure it is still due to the reader.
  tc->peek = -1;
  *pos = r;
  return 0;
}

int text_close(void *c) {
  auto *tc = static_cast<TextCookie *>(c);
  int r = close(tc->fd);
  delete tc;
  return r;
}

} // namespace

std::string plat_ResolvePath(const char *windows_path) {
  std::string p = plat_NativePath(windows_path);
  if (p.empty()) return p;
  bool absolute = p[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  // Empty components disappear: "/a//b/" splits into a and b.
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    if (slash > start) parts.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  // Once a component is not found, those after it are taken as given without searching.
  bool missing = false;
  for (const auto &part : parts) {
    std::string exact = join(out, part);
    struct stat st;
    // lstat, so that a link counts as present even when its target is missing.
    if (missing || part == "." || part == ".." || lstat(exact.c_str(), &st) == 0) {
      out = exact;
      continue;
    }
    std::string found;
    if (DIR *d = opendir(out.empty() ? "." : out.c_str())) {
      while (struct dirent *e = readdir(d)) {
        // If several names differ only in case, the first one the folder returns is taken.
        if (strcasecmp(e->d_name, part.c_str()) == 0) {
          found = e->d_name;
          break;
        }
      }
      closedir(d);
    }
    if (found.empty()) missing = true;
    out = join(out, found.empty() ? part : found);
  }
  return out;
}

// Reports through errno like fopen, not through the last error. A file opened without "b" gets a
// stream that translates line ends.
FILE *plat_fopen(const char *windows_path, const char *mode) {
  if (!windows_path || !mode || !*windows_path) {
    errno = EINVAL;
    return nullptr;
  }
  char kind = mode[0];
  bool plus = false, binary = false;
  // Stops at a comma, where the Microsoft runtime's mode strings carry options such as ccs=.
  for (const char *m = mode + 1; *m && *m != ','; ++m) {
    if (*m == '+') plus = true;
    if (*m == 'b') binary = true;
  }
  int flags = O_CLOEXEC;
  switch (kind) {
  case 'r': flags |= plus ? O_RDWR : O_RDONLY; break;
  case 'w': flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
  case 'a': flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
  default: errno = EINVAL; return nullptr;
  }
  std::string path = plat_ResolvePath(windows_path);
  // Every mode that can write is checked, and before the open, since "w" empties the file as it
  // opens it.
  if (kind != 'r' || plus) {
    if (write_check(path, FILE_GENERIC_WRITE) != ERROR_SUCCESS) {
      errno = EACCES;
      return nullptr;
    }
  }
  int fd = open(path.c_str(), flags, 0666);
  if (fd < 0) return nullptr;
  std::string cmode(1, kind);
  if (plus) cmode += '+';
  if (binary) {
    // The descriptor already exists, so "w" does not truncate here; the flags above have done
    // that.
    FILE *f = fdopen(fd, cmode.c_str());
    if (!f) close(fd);
    return f;
  }
  // Belongs to the stream once fopencookie succeeds; until then it is freed here.
  auto *cookie = new TextCookie{fd};
  cookie_io_functions_t io{text_read, text_write, text_seek, text_close};
  FILE *f = fopencookie(cookie, cmode.c_str(), io);
  if (!f) {
    close(fd);
    delete cookie;
  }
  return f;
}

BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES) {
  if (!lpPathName || !*lpPathName) return fail(ERROR_PATH_NOT_FOUND);
  std::string path = plat_ResolvePath(lpPathName);
  if (DWORD denied = plat::sec::check_file_create(path, true)) return fail(denied);
  if (mkdir(path.c_str(), 0777) != 0) {
    int e = errno;
    // For mkdir ENOENT means that a parent folder is missing, so it is always the path error.
    return fail(e == ENOENT ? ERROR_PATH_NOT_FOUND : error_from_errno(e, path));
  }
  return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR lpPathName) {
  if (!lpPathName || !*lpPathName) return fail(ERROR_PATH_NOT_FOUND);
  std::string path = plat_ResolvePath(lpPathName);
  if (DWORD denied = delete_check(path)) return fail(denied);
  if (rmdir(path.c_str()) != 0) {
    int e = errno;
    // The name exists but is not a folder, for which Windows has its own error.
    return fail(e == ENOTDIR ? ERROR_DIRECTORY : error_from_errno(e, path));
  }
  // Reported only after the removal has succeeded.
  plat::sec::file_gone(path);
  return TRUE;
}

DWORD GetFileAttributesA(LPCSTR lpFileName) {
  if (!lpFileName || !*lpFileName) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  std::string path = plat_ResolvePath(lpFileName);
  struct stat st;
  // Follows links: a link shows its target's attributes, and one without a target is not found.
  if (stat(path.c_str(), &st) != 0) {
    SetLastError(error_from_errno(errno, path));
    return INVALID_FILE_ATTRIBUTES;
  }
  return attributes_of(path, st);
}

// Reads and sorts all matches at once, returns the first, and keeps the list behind the handle for
// FindNextFileA.
HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
  if (!lpFileName || !lpFindFileData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string filespec(lpFileName);
  size_t cut = filespec.find_last_of("\\/");
  std::string dir_part = cut == std::string::npos ? "" : filespec.substr(0, cut + 1);
  std::string pattern = cut == std::string::npos ? filespec : filespec.substr(cut + 1);
  // A path that ends in a separator leaves nothing to look for.
  if (pattern.empty()) {
    SetLastError(filespec.empty() ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::string dir = dir_part.empty() ? std::string(".") : plat_ResolvePath(dir_part.c_str());
  if (dir.empty()) dir = "/";
  DIR *d = opendir(dir.c_str());
  if (!d) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto obj = std::make_shared<FindObject>();
  while (struct dirent *e = readdir(d)) {
    if (!wild_match(pattern.c_str(), e->d_name)) continue;
    std::string full = join(dir, e->d_name);
    struct stat st;
    // A link without a target is described by the link itself; an entry deleted since readdir is
    // skipped.
    if (stat(full.c_str(), &st) != 0 && lstat(full.c_str(), &st) != 0) continue;
    WIN32_FIND_DATAA fd{};
    fd.dwFileAttributes = attributes_of(full, st);
    // The time of the last status change is used as creation time, which struct stat does not
    // carry.
    fd.ftCreationTime = to_filetime(st.st_ctim);
    fd.ftLastAccessTime = to_filetime(st.st_atim);
    fd.ftLastWriteTime = to_filetime(st.st_mtim);
    if (!S_ISDIR(st.st_mode)) {
      // The size is split into two halves: 5368709120 bytes give high 1 and low 0x40000000.
      // Folders keep 0.
      fd.nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
      fd.nFileSizeLow = static_cast<DWORD>(st.st_size);
    }
    snprintf(fd.cFileName, sizeof fd.cFileName, "%s", e->d_name);
    obj->entries.push_back(fd);
  }
  closedir(d);
  // "." and ".." first, then by name, as an NTFS folder lists them.
  std::sort(obj->entries.begin(), obj->entries.end(), [](const WIN32_FIND_DATAA &a, const WIN32_FIND_DATAA &b) {
    int ra = strcmp(a.cFileName, ".") == 0 ? 0 : strcmp(a.cFileName, "..") == 0 ? 1 : 2;
    int rb = strcmp(b.cFileName, ".") == 0 ? 0 : strcmp(b.cFileName, "..") == 0 ? 1 : 2;
    if (ra != rb) return ra < rb;
    return strcasecmp(a.cFileName, b.cFileName) < 0;
  });
  // No match is a failure, so no handle is created for an empty list.
  if (obj->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *lpFindFileData = obj->entries[0];
  // Entry 0 has just been handed out.
  obj->next = 1;
  return plat::handle_insert(obj);
}

BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
  auto obj = hFindFile && hFindFile != INVALID_HANDLE_VALUE
                 ? std::dynamic_pointer_cast<FindObject>(plat::handle_get(hFindFile))
                 : nullptr;
  if (!obj) return fail(ERROR_INVALID_HANDLE);
  if (!lpFindFileData) return fail(ERROR_INVALID_PARAMETER);
  // The normal end of a search. The handle stays valid until FindClose.
  if (obj->next >= obj->entries.size()) return fail(ERROR_NO_MORE_FILES);
  *lpFindFileData = obj->entries[obj->next++];
  return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
  auto obj = hFindFile && hFindFile != INVALID_HANDLE_VALUE
                 ? std::dynamic_pointer_cast<FindObject>(plat::handle_get(hFindFile))
                 : nullptr;
  // The cast refuses handles of other kinds, so an open file cannot be closed by mistake here.
  if (!obj) return fail(ERROR_INVALID_HANDLE);
  obj.reset();
  return plat::handle_remove(hFindFile) ? TRUE : fail(ERROR_INVALID_HANDLE);
}

// Share mode, security attributes and template are accepted but have no effect.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD /*dwShareMode*/,
                   LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE /*hTemplateFile*/) {
  if (!lpFileName || !*lpFileName) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  bool rd = dwDesiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
  bool wr = dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
  // Append access alone: O_APPEND then puts each write at the end of the file, wherever the
  // pointer stands.
  bool append_only = (dwDesiredAccess & FILE_APPEND_DATA) &&
                     !(dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA));
  // With neither access asked for, the file is opened for reading, but both flags stay false and
  // ReadFile refuses.
  int flags = O_CLOEXEC | (rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY);
  if (append_only) flags |= O_APPEND;
  if (dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;
  std::string path = plat_ResolvePath(lpFileName);
  struct stat st;
  // Noted before the open, which may create the file; the checks and the final error code depend
  // on it.
  bool existed = stat(path.c_str(), &st) == 0;
  switch (dwCreationDisposition) {
  case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
  case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
  case OPEN_EXISTING: break;
  case OPEN_ALWAYS: flags |= O_CREAT; break;
  case TRUNCATE_EXISTING:
    if (!wr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    flags |= O_TRUNC;
    break;
  default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  if (existed && S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  DWORD write_rights = dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE |
                                          WRITE_DAC | WRITE_OWNER | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA);
  // Checked before open(), which would already truncate the file. Emptying it needs
  // FILE_WRITE_DATA even if the caller asked for no write access.
  if (existed && (write_rights || (flags & O_TRUNC))) {
    if (DWORD denied = plat::sec::check_file(path, write_rights | ((flags & O_TRUNC) ? FILE_WRITE_DATA : 0))) {
      SetLastError(denied);
      return INVALID_HANDLE_VALUE;
    }
  } else if (!existed && (flags & O_CREAT)) {
    if (DWORD denied = plat::sec::check_file_create(path, false)) {
      SetLastError(denied);
      return INVALID_HANDLE_VALUE;
    }
  }
  int fd = open(path.c_str(), flags, 0666);
  if (fd < 0) {
    int e = errno;
    // Comes from O_EXCL: CREATE_NEW reports ERROR_FILE_EXISTS, not the general
    // ERROR_ALREADY_EXISTS.
    SetLastError(e == EEXIST ? ERROR_FILE_EXISTS : error_from_errno(e, path));
    return INVALID_HANDLE_VALUE;
  }
  auto obj = std::make_shared<FileObject>();
  obj->fd = fd;
  obj->can_read = rd;
  obj->can_write = wr;
  HANDLE h = plat::handle_insert(obj);
  bool reports_existing = dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS;
  // Set on success too: callers of CREATE_ALWAYS and OPEN_ALWAYS learn from it whether the file
  // was there before. It comes last so that no other call overwrites it.
  SetLastError(reports_existing && existed ? ERROR_ALREADY_EXISTS : NO_ERROR);
  return h;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
  auto f = file_of(hFile);
  if (!f) return fail(ERROR_INVALID_HANDLE);
  // Transfers are synchronous only, so an OVERLAPPED is refused and the count pointer is required.
  if (lpOverlapped || !lpNumberOfBytesRead || (!lpBuffer && nNumberOfBytesToRead)) return fail(ERROR_INVALID_PARAMETER);
  *lpNumberOfBytesRead = 0;
  if (!f->can_read) return fail(ERROR_ACCESS_DENIED);
  size_t done = 0;
  while (done < nNumberOfBytesToRead) {
    ssize_t r = read(f->fd, static_cast<char *>(lpBuffer) + done, nNumberOfBytesToRead - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(ERROR_READ_FAULT);
    // End of file is success with a smaller count, down to 0, not an error.
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  *lpNumberOfBytesRead = static_cast<DWORD>(done);
  return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
  auto f = file_of(hFile);
  if (!f) return fail(ERROR_INVALID_HANDLE);
  if (lpOverlapped || !lpNumberOfBytesWritten || (!lpBuffer && nNumberOfBytesToWrite))
    return fail(ERROR_INVALID_PARAMETER);
  *lpNumberOfBytesWritten = 0;
  if (!f->can_write) return fail(ERROR_ACCESS_DENIED);
  const char *p = static_cast<const char *>(lpBuffer);
  size_t done = 0;
  while (done < nNumberOfBytesToWrite) {
    ssize_t w = write(f->fd, p + done, nNumberOfBytesToWrite - done);
    if (w < 0 && errno == EINTR) continue;
    // A failed write still reports the bytes that went out before it.
    if (w < 0) {
      *lpNumberOfBytesWritten = static_cast<DWORD>(done);
      return fail(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
    }
    done += static_cast<size_t>(w);
  }
  *lpNumberOfBytesWritten = static_cast<DWORD>(done);
  return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  auto f = file_of(hFile);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_SET_FILE_POINTER;
  }
  // With a high part both halves form one signed 64-bit distance, the low half taken as unsigned:
  // high 1 and low 0 is 4294967296, and both -1 is -1. Without it the low part alone is signed.
  int64_t dist = lpDistanceToMoveHigh
                     ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                                            static_cast<uint32_t>(lDistanceToMove))
                     : static_cast<int64_t>(lDistanceToMove);
  int whence = dwMoveMethod == FILE_BEGIN ? SEEK_SET : dwMoveMethod == FILE_CURRENT ? SEEK_CUR : dwMoveMethod == FILE_END ? SEEK_END : -1;
  if (whence < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // Finds the starting point first, so the target can be tested before moving there.
  off_t base = whence == SEEK_SET ? 0 : lseek(f->fd, 0, whence);
  // At position 10, a move by -20 would end at -10 and is refused.
  if (base < 0 || base + dist < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  // Without a high part the result must fit in 32 bits and stay below 0xFFFFFFFF, the value that
  // reports failure.
  if (!lpDistanceToMoveHigh && base + dist > 0xFFFFFFFELL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  off_t pos = lseek(f->fd, base + dist, SEEK_SET);
  if (pos < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(pos) >> 32);
  // With a high part the low half may be 0xFFFFFFFF on success, so callers tell the cases apart by
  // the last error.
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(pos);
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  auto f = file_of(hFile);
  struct stat st;
  if (!f || fstat(f->fd, &st) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_FILE_SIZE;
  }
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
  // Cleared for the same reason as in SetFilePointer: a low half of 0xFFFFFFFF can be a real size.
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(st.st_size);
}

BOOL FlushFileBuffers(HANDLE hFile) {
  auto f = file_of(hFile);
  if (!f) return fail(ERROR_INVALID_HANDLE);
  if (!f->can_write) return fail(ERROR_ACCESS_DENIED);
  return fsync(f->fd) == 0 ? TRUE : fail(ERROR_WRITE_FAULT);
}

BOOL SetEndOfFile(HANDLE hFile) {
  auto f = file_of(hFile);
  if (!f) return fail(ERROR_INVALID_HANDLE);
  if (!f->can_write) return fail(ERROR_ACCESS_DENIED);
  // The file ends where the pointer stands: at 40 a file of 100 bytes is cut to 40, and one of 10
  // grows with zeros.
  off_t pos = lseek(f->fd, 0, SEEK_CUR);
  return pos >= 0 && ftruncate(f->fd, pos) == 0 ? TRUE : fail(ERROR_WRITE_FAULT);
}

BOOL DeleteFileA(LPCSTR lpFileName) {
  if (!lpFileName || !*lpFileName) return fail(ERROR_PATH_NOT_FOUND);
  std::string path = plat_ResolvePath(lpFileName);
  struct stat st;
  // lstat, because unlink removes a link itself and not its target.
  if (lstat(path.c_str(), &st) != 0) return fail(error_from_errno(errno, path));
  if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  if (DWORD denied = delete_check(path)) return fail(denied);
  if (unlink(path.c_str()) != 0) return fail(error_from_errno(errno, path));
  plat::sec::file_gone(path);
  return TRUE;
}

BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
  if (!lpExistingFileName || !*lpExistingFileName || !lpNewFileName || !*lpNewFileName ||
      (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT))
    return fail(ERROR_INVALID_PARAMETER);
  std::string from = plat_ResolvePath(lpExistingFileName);
  std::string to = plat_ResolvePath(lpNewFileName);
  struct stat sf, sto;
  if (lstat(from.c_str(), &sf) != 0) return fail(error_from_errno(errno, from));
  if (DWORD denied = delete_check(from)) return fail(denied);
  if (DWORD denied = write_check(to, FILE_GENERIC_WRITE | DELETE)) return fail(denied);
  if (lstat(to.c_str(), &sto) == 0) {
    // Equal device and inode mean one file under two names, which needs no permission to replace.
    bool same = sf.st_dev == sto.st_dev && sf.st_ino == sto.st_ino;
    if (!same) {
      if (!(dwFlags & MOVEFILE_REPLACE_EXISTING)) return fail(ERROR_ALREADY_EXISTS);
      if (S_ISDIR(sto.st_mode) || S_ISDIR(sf.st_mode)) return fail(ERROR_ACCESS_DENIED);
    }
  }
  if (rename(from.c_str(), to.c_str()) == 0) return TRUE;
  int e = errno;
  // rename cannot cross file systems, so a file is copied and then unlinked, if the caller allows
  // it. Folders are refused.
  if (e == EXDEV) {
    if (!(dwFlags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(sf.st_mode)) return fail(17 /* ERROR_NOT_SAME_DEVICE */);
    // Returning here leaves the source in place, with the error copy_contents has set.
    if (!copy_contents(from, to, false)) return FALSE;
    unlink(from.c_str());
    return TRUE;
  }
  // The source was there a moment ago, so ENOENT is judged by the target's folder.
  return fail(error_from_errno(e, e == ENOENT ? to : from));
}

BOOL MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName) {
  // Without the replace flag an existing target makes it fail.
  return MoveFileExA(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists) {
  if (!lpExistingFileName || !*lpExistingFileName || !lpNewFileName || !*lpNewFileName)
    return fail(ERROR_PATH_NOT_FOUND);
  std::string from = plat_ResolvePath(lpExistingFileName);
  std::string to = plat_ResolvePath(lpNewFileName);
  struct stat sf, sto;
  if (stat(from.c_str(), &sf) != 0) return fail(error_from_errno(errno, from));
  if (DWORD denied = write_check(to, FILE_GENERIC_WRITE)) return fail(denied);
  if (stat(to.c_str(), &sto) == 0) {
    if (bFailIfExists) return fail(ERROR_FILE_EXISTS);
    // Copying a file onto itself would truncate it before the first byte was read.
    if (sf.st_dev == sto.st_dev && sf.st_ino == sto.st_ino) return fail(ERROR_SHARING_VIOLATION);
    if (S_ISDIR(sto.st_mode)) return fail(ERROR_ACCESS_DENIED);
  }
  // The flag is passed on so that the open repeats the existence test in one step.
  return copy_contents(from, to, bFailIfExists) ? TRUE : FALSE;
}

DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer) {
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) {
    SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  size_t len = strlen(buf);
  // Too small a buffer returns the size needed with terminator, success the length without it: for
  // /tmp, 5 and 4.
  if (!lpBuffer || nBufferLength < len + 1) return static_cast<DWORD>(len + 1);
  memcpy(lpBuffer, buf, len + 1);
  return static_cast<DWORD>(len);
}

BOOL SetCurrentDirectoryA(LPCSTR lpPathName) {
  if (!lpPathName || !*lpPathName) return fail(ERROR_PATH_NOT_FOUND);
  std::string path = plat_ResolvePath(lpPathName);
  // The current folder belongs to the process, so relative paths of all its threads change with
  // it.
  if (chdir(path.c_str()) != 0) {
    int e = errno;
    return fail(e == ENOTDIR ? ERROR_DIRECTORY : e == ENOENT ? ERROR_FILE_NOT_FOUND : error_from_errno(e, path));
  }
  return TRUE;
}
