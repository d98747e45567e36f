// Version information read from a file's ".tlvversion" ELF section (see
// win32/version.h for how a deliverable defines it).
//
// The version block handed to callers is ours alone; callers only pass it
// to VerQueryValueA. Layout: a BlockHeader, then "name\0value\0" pairs up to
// the header's total size.
#include "win32/files.h"
#include "win32/version.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// Builds Win32 version blocks from a text record of key=value lines kept in an ELF section, and
// answers queries on them. The size call and the data call each find the file, read the section
// and build the block anew through build_block, so nothing is cached between them. VerQueryValueA
// needs no file: it checks the block's magic, splits the query path and returns pointers into the
// caller's own block, which must outlive them.
constexpr char kMagic[8] = {'T', 'L', 'V', 'V', 'E', 'R', 'B', '1'};
// Searched for anywhere in the section, so other bytes may stand before the record.
constexpr char kRecordMagic[] = "TLVVERSION1\n";
// Limits how much memory sizes taken from the file can claim; the section name table may be 16
// times as large, 1 MiB.
constexpr size_t kMaxSection = 64 * 1024;

struct BlockHeader {
  char magic[8];
  DWORD total; // bytes of the whole block
  DWORD translation; // language in the low word, code page in the high word
  VS_FIXEDFILEINFO fixed;
};

// Repeats short reads until n bytes have arrived. End of file and a read error both give false.
bool read_at(int fd, void *buf, size_t n, off_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd, static_cast<char *>(buf) + done, n - done, off + static_cast<off_t>(done));
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// The bytes of the ".tlvversion" section of an ELF file; false when the file
// is no 64-bit ELF file or has no such section.
bool read_version_section(int fd, std::string &out) {
  Elf64_Ehdr eh;
  if (!read_at(fd, &eh, sizeof eh, 0)) return false;
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return false;
  // The entry size must match the structure, because the table is read straight into an array of
  // it, and the name table's index must lie inside that array.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum) return false;
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  if (!read_at(fd, sh.data(), sh.size() * sizeof(Elf64_Shdr), static_cast<off_t>(eh.e_shoff))) return false;
  const Elf64_Shdr &strs = sh[eh.e_shstrndx];
  if (strs.sh_size > kMaxSection * 16) return false;
  std::string names(strs.sh_size, '\0');
  if (!read_at(fd, names.data(), names.size(), static_cast<off_t>(strs.sh_offset))) return false;
  for (const auto &s : sh) {
    if (s.sh_name >= names.size()) continue;
    // A name table without a final NUL is no problem here, as std::string keeps one after its last
    // byte.
    if (strcmp(names.c_str() + s.sh_name, ".tlvversion") != 0) continue;
    // The first section of this name decides. SHT_NOBITS sections occupy no bytes in the file, so
    // there is nothing to read.
    if (s.sh_type == SHT_NOBITS || s.sh_size == 0 || s.sh_size > kMaxSection) return false;
    out.assign(s.sh_size, '\0');
    return read_at(fd, out.data(), out.size(), static_cast<off_t>(s.sh_offset));
  }
  return false;
}

// "1.2.3.4" (or "1, 2, 3, 4") into the two DWORDs of a fixed version.
std::pair<DWORD, DWORD> parse_numbers(const std::string &text) {
  DWORD part[4] = {0, 0, 0, 0};
  const char *p = text.c_str();
  for (int i = 0; i < 4 && *p; ++i) {
    while (*p == ' ') ++p;
    char *end = nullptr;
    unsigned long v = strtoul(p, &end, 10);
    if (end == p) break;
    // Each part has 16 bits, so larger numbers lose their high bits: 70000 becomes 4464.
    part[i] = static_cast<DWORD>(v & 0xFFFF);
    p = end;
    while (*p == ' ') ++p;
    if (*p != '.' && *p != ',') break;
    ++p;
  }
  return {(part[0] << 16) | part[1], (part[2] << 16) | part[3]};
}

bool exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The native file a version query names. A Windows library or program name
// also finds the shared object or program built for it.
std::string find_file(const char *name) {
  std::string path = plat_ResolvePath(name);
  if (exists(path)) return path;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::string();
  std::string stem = base.substr(0, dot);
  const std::string candidates[] = {"lib" + stem + ".so", stem + ".so", stem};
  DIR *d = opendir(dir.c_str());
  if (!d) return std::string();
  std::string found;
  // The directory is scanned anew for each candidate, so the order of preference decides and not
  // the order of the entries.
  for (const auto &want : candidates) {
    rewinddir(d);
    while (struct dirent *e = readdir(d)) {
      if (strcasecmp(e->d_name, want.c_str()) == 0 && exists(dir + "/" + e->d_name)) {
        found = dir + "/" + e->d_name;
        break;
      }
    }
    if (!found.empty()) break;
  }
  closedir(d);
  return found;
}

// Builds the version block of a file; false with the last error set.
bool build_block(const char *name, std::string &block) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string path = find_file(name);
  int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  std::string section;
  bool ok = read_version_section(fd, section);
  close(fd);
  size_t start = ok ? section.find(kRecordMagic) : std::string::npos;
  // A file without the section and a section without a record give the same error.
  if (start == std::string::npos) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
  }
  // One record: up to the first NUL after its magic.
  std::string record = section.substr(start + strlen(kRecordMagic));
  record = record.substr(0, record.find('\0'));

  BlockHeader h{};
  memcpy(h.magic, kMagic, sizeof kMagic);
  // Stands unless the record has a Translation line; its strings are then found under "040904b0".
  h.translation = 0x04B00409;
  h.fixed.dwSignature = VS_FFI_SIGNATURE;
  h.fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
  h.fixed.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
  h.fixed.dwFileOS = VOS_NT_WINDOWS32;
  h.fixed.dwFileType = VFT_DLL;
  std::string strings;
  size_t pos = 0;
  while (pos < record.size()) {
    size_t nl = record.find('\n', pos);
    std::string line = record.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? record.size() : nl + 1;
    size_t eq = line.find('=');
    // Lines without "=" or with nothing before it are skipped. Later "=" signs belong to the
    // value.
    if (eq == std::string::npos || eq == 0) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (strcasecmp(key.c_str(), "Translation") == 0) {
      unsigned long t = strtoul(value.c_str(), nullptr, 16); // "041104b0": language then code page
      // The text has the language first, while the header keeps it in the low word, so the halves
      // are swapped: 0x041104B0 becomes 0x04B00411.
      h.translation = static_cast<DWORD>(((t >> 16) & 0xFFFF) | ((t & 0xFFFF) << 16));
      continue;
    }
    if (strcasecmp(key.c_str(), "FileType") == 0) {
      h.fixed.dwFileType = strcasecmp(value.c_str(), "app") == 0 ? VFT_APP : VFT_DLL;
      continue;
    }
    if (strcasecmp(key.c_str(), "FileVersion") == 0) {
      auto [ms, ls] = parse_numbers(value);
      h.fixed.dwFileVersionMS = ms;
      h.fixed.dwFileVersionLS = ls;
    }
    if (strcasecmp(key.c_str(), "ProductVersion") == 0) {
      auto [ms, ls] = parse_numbers(value);
      h.fixed.dwProductVersionMS = ms;
      h.fixed.dwProductVersionLS = ls;
    }
    // The two version keys land here as well as in the fixed part, whereas Translation and
    // FileType live only in the header.
    strings += key;
    strings += '\0';
    strings += value;
    strings += '\0';
  }
  h.total = static_cast<DWORD>(sizeof h + strings.size());
  block.assign(reinterpret_cast<const char *>(&h), sizeof h);
  block += strings;
  return true;
}

// Moves p past one path component. Runs of backslashes count as one, so a path of backslashes
// alone has no components and means the root.
bool next_part(const char *&p, std::string &part) {
  while (*p == '\\') ++p;
  if (!*p) return false;
  const char *start = p;
  while (*p && *p != '\\') ++p;
  part.assign(start, static_cast<size_t>(p - start));
  return true;
}

} // namespace

// Returns 0 on failure, with the last error set by build_block.
DWORD GetFileVersionInfoSizeA(LPCSTR lptstrFilename, LPDWORD lpdwHandle) {
  if (lpdwHandle) *lpdwHandle = 0;
  std::string block;
  if (!build_block(lptstrFilename, block)) return 0;
  return static_cast<DWORD>(block.size());
}

BOOL GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD /*dwHandle*/, DWORD dwLen, LPVOID lpData) {
  if (!lpData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string block;
  if (!build_block(lptstrFilename, block)) return FALSE;
  // A buffer that is too small is left untouched.
  if (dwLen < block.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(lpData, block.data(), block.size());
  return TRUE;
}

BOOL VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID *lplpBuffer, PUINT puLen) {
  if (puLen) *puLen = 0;
  if (!pBlock || !lpSubBlock || !lplpBuffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto *base = static_cast<const char *>(pBlock);
  BlockHeader h;
  // Copied out so that the caller's block need not be aligned for the header.
  memcpy(&h, base, sizeof h);
  if (memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.total < sizeof h) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  std::vector<std::string> parts;
  std::string part;
  for (const char *p = lpSubBlock; next_part(p, part);) parts.push_back(part);

  if (parts.empty()) {
    *lplpBuffer = const_cast<char *>(base + offsetof(BlockHeader, fixed));
    if (puLen) *puLen = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
  }
  if (parts.size() == 2 && strcasecmp(parts[0].c_str(), "VarFileInfo") == 0 &&
      strcasecmp(parts[1].c_str(), "Translation") == 0) {
    *lplpBuffer = const_cast<char *>(base + offsetof(BlockHeader, translation));
    if (puLen) *puLen = sizeof(DWORD);
    return TRUE;
  }
  if (parts.size() == 3 && strcasecmp(parts[0].c_str(), "StringFileInfo") == 0) {
    char want[16];
    // Written as the language and then the code page, the order used in the query path; any other
    // pair finds nothing.
    snprintf(want, sizeof want, "%04x%04x", h.translation & 0xFFFF, h.translation >> 16);
    if (strcasecmp(parts[1].c_str(), want) == 0) {
      const char *p = base + sizeof h;
      const char *end = base + h.total;
      // Walks the name and value pairs and stops at one that lacks its NUL before the end. Names
      // are compared without case, and the first of duplicates wins.
      while (p < end) {
        const char *key = p;
        const char *key_end = static_cast<const char *>(memchr(p, 0, static_cast<size_t>(end - p)));
        if (!key_end) break;
        const char *value = key_end + 1;
        const char *value_end = value < end ? static_cast<const char *>(memchr(value, 0, static_cast<size_t>(end - value))) : nullptr;
        if (!value_end) break;
        if (strcasecmp(key, parts[2].c_str()) == 0) {
          *lplpBuffer = const_cast<char *>(value);
          // The length includes the final NUL: "1.0" gives 4.
          if (puLen) *puLen = static_cast<UINT>(value_end - value + 1);
          return TRUE;
        }
        p = value_end + 1;
      }
    }
  }
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return FALSE;
}
