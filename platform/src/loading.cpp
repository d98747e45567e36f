// Library loading over the dynamic linker. A module handle is the linker's
// own handle for the object; the loader keeps its own table of them so that
// a made-up or already freed handle is refused instead of handed to dlclose.
#include "plat/platform.h"
#include "win32/errors.h"
#include "win32/kernel.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Module {
  std::string path;
  int refs = 0;          // LoadLibrary calls not yet freed
  bool attached = false; // DllMain saw DLL_PROCESS_ATTACH
};

// Recursive: a library's DllMain may itself load libraries, as on Windows.
std::recursive_mutex &loader_mutex() {
  static std::recursive_mutex *m = new std::recursive_mutex;
  return *m;
}

std::map<void *, Module> &modules() {
  static auto *m = new std::map<void *, Module>;
  return *m;
}

typedef BOOL(WINAPI *DllEntry)(HINSTANCE, DWORD, LPVOID);

bool iequal(const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

std::string base_name(const std::string &path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file names a Windows library name may have here, in the order tried:
// the name itself, then its stem with ".so" and with "lib" before it (the
// native spelling of a shared object). A name without extension is a ".dll".
std::vector<std::string> file_candidates(const std::string &file) {
  std::string name = file;
  if (!name.empty() && name.back() == '.') name.pop_back(); // "X." means no extension
  else if (name.find('.') == std::string::npos) name += ".dll";
  std::string stem = name.substr(0, name.rfind('.'));
  return {name, stem + ".so", "lib" + stem + ".so"};
}

std::string join(const std::string &dir, const std::string &name) {
  if (dir.empty()) return name;
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Finds one name in a folder: exactly, or else ignoring case.
bool find_in_dir(const std::string &dir, const std::string &name, std::string *found) {
  std::string exact = join(dir, name);
  if (access(exact.c_str(), F_OK) == 0) {
    *found = exact;
    return true;
  }
  DIR *d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return false;
  bool ok = false;
  while (struct dirent *e = readdir(d)) {
    if (strcasecmp(e->d_name, name.c_str()) == 0) {
      *found = join(dir, e->d_name);
      ok = true;
      break;
    }
  }
  closedir(d);
  return ok;
}

// Resolves a folder path whose components may differ in case from the
// native ones.
bool resolve_dir(const std::string &dir, std::string *out) {
  if (dir.empty() || access(dir.c_str(), F_OK) == 0) {
    *out = dir;
    return true;
  }
  std::string cur = dir[0] == '/' ? "/" : "";
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    std::string part = dir.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      cur = join(cur, "..");
      continue;
    }
    if (!find_in_dir(cur, part, &cur)) return false;
  }
  *out = cur;
  return true;
}

// The native file of a library name, or "" when there is none.
std::string locate(const char *name) {
  std::string native;
  std::string raw(name);
  if (raw.find('\\') != std::string::npos || raw.find('/') != std::string::npos || raw.find(':') != std::string::npos)
    native = plat_NativePath(name);
  else
    native = plat_SystemDir() + "/" + raw;
  auto slash = native.rfind('/');
  std::string dir = slash == std::string::npos ? "" : (slash == 0 ? "/" : native.substr(0, slash));
  std::string file = slash == std::string::npos ? native : native.substr(slash + 1);
  if (file.empty()) return "";
  std::string real_dir;
  if (!resolve_dir(dir, &real_dir)) return "";
  for (const std::string &candidate : file_candidates(file)) {
    std::string found;
    if (find_in_dir(real_dir, candidate, &found)) return found;
  }
  return "";
}

// The object's own DllMain, not one that a library it depends on exports.
DllEntry entry_of(void *dl) {
  void *sym = dlsym(dl, "DllMain");
  if (!sym) return nullptr;
  struct link_map *lm = nullptr;
  Dl_info info;
  if (dlinfo(dl, RTLD_DI_LINKMAP, &lm) != 0 || !lm || !dladdr(sym, &info) || !info.dli_fname) return nullptr;
  if (std::string(info.dli_fname) != lm->l_name) return nullptr;
  return reinterpret_cast<DllEntry>(sym);
}

void *main_program() {
  static void *self = dlopen(nullptr, RTLD_NOW);
  return self;
}

HMODULE load(LPCSTR lpLibFileName, bool run_entry) {
  if (!lpLibFileName || !*lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string path = locate(lpLibFileName);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard<std::recursive_mutex> lock(loader_mutex());
  void *dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    // A missing dependency or symbol; Windows reports both the same way. The
    // linker's text is the only clue to which one, so it goes to stderr.
    const char *why = dlerror();
    fprintf(stderr, "LoadLibrary %s: %s\n", lpLibFileName, why ? why : "failed");
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  Module &m = modules()[dl];
  if (m.path.empty()) m.path = path;
  ++m.refs;
  if (run_entry && !m.attached) {
    m.attached = true;
    if (DllEntry entry = entry_of(dl)) {
      if (!entry(reinterpret_cast<HINSTANCE>(dl), DLL_PROCESS_ATTACH, nullptr)) {
        entry(reinterpret_cast<HINSTANCE>(dl), DLL_PROCESS_DETACH, nullptr);
        Module &again = modules()[dl]; // the entry may have loaded others
        if (--again.refs == 0) modules().erase(dl);
        else again.attached = false;
        dlclose(dl);
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
      }
    }
  }
  return reinterpret_cast<HMODULE>(dl);
}

struct Match {
  std::vector<std::string> names;
  std::string path;
};

int match_loaded(struct dl_phdr_info *info, size_t, void *arg) {
  auto *m = static_cast<Match *>(arg);
  if (!info->dlpi_name || !*info->dlpi_name) return 0;
  std::string base = base_name(info->dlpi_name);
  for (const auto &n : m->names) {
    if (iequal(base, n)) {
      m->path = info->dlpi_name;
      return 1;
    }
  }
  return 0;
}

} // namespace

UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
  const std::string dir = plat_SystemDir();
  const UINT len = static_cast<UINT>(dir.size());
  if (!lpBuffer || uSize <= len) return len + 1;
  memcpy(lpBuffer, dir.c_str(), dir.size() + 1);
  return len;
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName) { return load(lpLibFileName, true); }

HMODULE LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  if (hFile) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A library loaded only for its data does not run its entry point.
  return load(lpLibFileName, (dwFlags & LOAD_LIBRARY_AS_DATAFILE) == 0);
}

BOOL FreeLibrary(HMODULE hLibModule) {
  void *dl = reinterpret_cast<void *>(hLibModule);
  if (dl && dl == main_program()) return TRUE;
  std::lock_guard<std::recursive_mutex> lock(loader_mutex());
  auto it = modules().find(dl);
  if (!dl || it == modules().end() || it->second.refs == 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if (--it->second.refs > 0) {
    dlclose(dl);
    return TRUE;
  }
  if (it->second.attached) {
    it->second.attached = false;
    if (DllEntry entry = entry_of(dl)) entry(reinterpret_cast<HINSTANCE>(dl), DLL_PROCESS_DETACH, nullptr);
  }
  it = modules().find(dl); // the entry may have changed the table
  if (it != modules().end() && it->second.refs == 0) modules().erase(it);
  dlclose(dl);
  return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  void *dl = reinterpret_cast<void *>(hModule);
  if (!lpProcName || reinterpret_cast<uintptr_t>(lpProcName) <= 0xFFFF) {
    // Exports by ordinal do not exist here.
    SetLastError(lpProcName ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::recursive_mutex> lock(loader_mutex());
  const bool is_main = dl && dl == main_program();
  if (!dl || (!is_main && !modules().count(dl))) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  dlerror();
  void *sym = dlsym(dl, lpProcName);
  if (!sym) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (!is_main) {
    // dlsym also searches the libraries this one depends on; an export is
    // only what the module itself defines.
    Dl_info info;
    struct link_map *lm = nullptr;
    if (!dladdr(sym, &info) || !info.dli_fname || dlinfo(dl, RTLD_DI_LINKMAP, &lm) != 0 || !lm ||
        std::string(info.dli_fname) != lm->l_name) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
  }
  return reinterpret_cast<FARPROC>(sym);
}

HMODULE GetModuleHandleA(LPCSTR lpModuleName) {
  if (!lpModuleName) return reinterpret_cast<HMODULE>(main_program());
  std::string raw(lpModuleName);
  auto cut = raw.find_last_of("\\/");
  std::string file = cut == std::string::npos ? raw : raw.substr(cut + 1);
  if (file.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  Match match{file_candidates(file), ""};
  std::lock_guard<std::recursive_mutex> lock(loader_mutex());
  for (auto &[dl, m] : modules()) {
    if (m.refs == 0) continue;
    for (const auto &n : match.names)
      if (iequal(base_name(m.path), n)) return reinterpret_cast<HMODULE>(dl);
  }
  // A library the program was linked with, or that came in as a dependency.
  dl_iterate_phdr(match_loaded, &match);
  if (!match.path.empty()) {
    if (void *dl = dlopen(match.path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
      dlclose(dl); // still loaded: the handle stays valid without our reference
      Module &m = modules()[dl];
      if (m.path.empty()) m.path = match.path;
      m.attached = true; // the linker started it, not us
      return reinterpret_cast<HMODULE>(dl);
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  std::string path;
  void *dl = reinterpret_cast<void *>(hModule);
  if (!dl || dl == main_program()) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
      SetLastError(ERROR_GEN_FAILURE);
      return 0;
    }
    path.assign(buf, static_cast<size_t>(n));
  } else {
    std::lock_guard<std::recursive_mutex> lock(loader_mutex());
    auto it = modules().find(dl);
    if (it == modules().end()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    path = it->second.path;
  }
  if (!lpFilename || nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() < nSize) {
    memcpy(lpFilename, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
  }
  memcpy(lpFilename, path.c_str(), nSize - 1);
  lpFilename[nSize - 1] = '\0';
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return nSize;
}
