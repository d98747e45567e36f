// The registry: one text file per root key under <root>/registry, read again
// whenever another process has replaced it and rewritten whole (temporary
// file + rename) under an exclusive file lock for every change. See
// registry_store.cpp for the file format.
#include "internal/handles.h"
#include "internal/registry_store.h"
#include "plat/platform.h"
#include "win32/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace {

using plat::reg::Key;
using plat::reg::Value;

constexpr int kHiveCount = 4;
const char *const kHiveStems[kHiveCount] = {"HKCR", "HKCU", "HKLM", "HKU"};
constexpr int kHklm = 2;

struct Hive {
  std::string dir; // root folder the cache belongs to
  Key root;
  bool have_snapshot = false;
  bool file_exists = false;
  struct stat snapshot {};
};

std::mutex g_mutex; // guards g_hives; file locks order the processes
Hive g_hives[kHiveCount];

// An open key: the root it lives in and the stored spelling of its path.
struct RegKeyObject : plat::KObject {
  RegKeyObject() : KObject(plat::ObjKind::Other) {}
  int hive = 0;
  std::vector<std::string> path;
  REGSAM access = 0;
};

// What a key handle refers to.
struct KeyRef {
  int hive = 0;
  std::vector<std::string> path;
  REGSAM access = 0;
  bool predefined = false;
};

int predefined_index(HKEY h) {
  auto v = static_cast<uintptr_t>(reinterpret_cast<uintptr_t>(h));
  for (int i = 0; i < kHiveCount; ++i) {
    auto p = static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<LONG>(0x80000000u + static_cast<unsigned>(i))));
    if (v == p) return i;
  }
  return -1;
}

LONG resolve_handle(HKEY h, KeyRef &out) {
  if (!h) return ERROR_INVALID_HANDLE;
  int idx = predefined_index(h);
  if (idx >= 0) {
    out.hive = idx;
    out.path.clear();
    out.access = KEY_ALL_ACCESS | DELETE;
    out.predefined = true;
    return ERROR_SUCCESS;
  }
  auto obj = plat::handle_get(reinterpret_cast<HANDLE>(h));
  auto *key = dynamic_cast<RegKeyObject *>(obj.get());
  if (!key) return ERROR_INVALID_HANDLE;
  out.hive = key->hive;
  out.path = key->path;
  out.access = key->access;
  out.predefined = false;
  return ERROR_SUCCESS;
}

// Access rights a handle gets for what the caller asked; generic rights map
// onto the key-specific ones as Windows maps them.
REGSAM effective_access(REGSAM sam) {
  REGSAM a = sam & ~static_cast<REGSAM>(KEY_WOW64_RES);
  if (a & 0x80000000u) a |= KEY_READ;           // GENERIC_READ
  if (a & 0x40000000u) a |= KEY_WRITE;          // GENERIC_WRITE
  if (a & 0x20000000u) a |= KEY_EXECUTE;        // GENERIC_EXECUTE
  if (a & 0x10000000u) a |= KEY_ALL_ACCESS;     // GENERIC_ALL
  if (a & 0x02000000u) a |= KEY_ALL_ACCESS | DELETE; // MAXIMUM_ALLOWED
  return a;
}

// Splits a sub-key path at its backslashes. A trailing backslash is allowed;
// an empty name inside the path is not.
LONG split_path(const char *sub, std::vector<std::string> &out) {
  out.clear();
  if (!sub || !*sub) return ERROR_SUCCESS;
  std::string s(sub);
  if (s.back() == '\\') s.pop_back();
  if (s.empty()) return ERROR_BAD_PATHNAME;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find('\\', start);
    std::string part = s.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    if (part.empty() || part.size() > 255) return ERROR_BAD_PATHNAME;
    out.push_back(part);
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return ERROR_SUCCESS;
}

// The 32-bit view of HKLM\SOFTWARE is the tree SOFTWARE\WOW6432Node.
void apply_view(int hive, std::vector<std::string> &path, REGSAM sam) {
  if (hive != kHklm || !(sam & KEY_WOW64_32KEY) || path.empty()) return;
  if (plat::reg::fold(path[0]) != "SOFTWARE") return;
  if (path.size() >= 2 && plat::reg::fold(path[1]) == "WOW6432NODE") return;
  path.insert(path.begin() + 1, "WOW6432Node");
}

std::string hive_file(int hive) { return plat_RootDir() + "/registry/" + kHiveStems[hive] + ".reg"; }

bool same_stat(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Holds the file lock of one root key for the duration of an operation.
struct FileLock {
  int fd = -1;
  FileLock(int hive, bool exclusive) {
    std::string dir = plat_RootDir() + "/registry";
    mkdir(dir.c_str(), 0777);
    std::string path = dir + "/" + kHiveStems[hive] + ".lock";
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 && !exclusive) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      while (flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    if (fd >= 0) close(fd); // releases the lock
  }
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;
};

// Brings the cached tree up to date with the file. Called with g_mutex and
// the file lock held. False when the file exists but cannot be read: the
// caller must then neither answer from nor write over it.
bool refresh(int hive) {
  Hive &h = g_hives[hive];
  std::string root = plat_RootDir();
  if (h.dir != root) {
    h.dir = root;
    h.have_snapshot = false;
  }
  std::string file = hive_file(hive);
  struct stat st {};
  bool exists = stat(file.c_str(), &st) == 0;
  if (h.have_snapshot && exists == h.file_exists && (!exists || same_stat(st, h.snapshot))) return true;
  h.root = Key();
  h.have_snapshot = false;
  if (exists && (!S_ISREG(st.st_mode) || !plat::reg::load_file(file, h.root))) {
    h.root = Key();
    return false;
  }
  h.have_snapshot = true;
  h.file_exists = exists;
  h.snapshot = st;
  return true;
}

bool save(int hive) {
  Hive &h = g_hives[hive];
  std::string file = hive_file(hive);
  bool ok = plat::reg::save_file(file, h.root, kHiveStems[hive]);
  struct stat st {};
  if (ok && stat(file.c_str(), &st) == 0) {
    h.have_snapshot = true;
    h.file_exists = true;
    h.snapshot = st;
  } else {
    h.have_snapshot = false; // read the file again next time
  }
  return ok;
}

// Runs op on the up-to-date tree of a root key. A writing op that returns
// ERROR_SUCCESS after changing the tree (*changed) has its change written
// back before the file lock is released.
template <class Op> LONG with_hive(int hive, bool write, Op op) {
  std::lock_guard<std::mutex> guard(g_mutex);
  FileLock lock(hive, write);
  if (lock.fd < 0 && write) return ERROR_CANTWRITE; // a reader of a read-only store goes on unlocked
  if (!refresh(hive)) return ERROR_CANTREAD;
  bool changed = false;
  LONG rc = op(g_hives[hive].root, changed);
  if (write && changed) {
    if (rc == ERROR_SUCCESS) {
      if (!save(hive)) rc = ERROR_CANTWRITE;
    } else {
      g_hives[hive].have_snapshot = false;
    }
  }
  return rc;
}

Key *walk(Key &root, const std::vector<std::string> &path) {
  Key *k = &root;
  for (const auto &part : path) {
    auto it = k->subkeys.find(plat::reg::fold(part));
    if (it == k->subkeys.end()) return nullptr;
    k = it->second.get();
  }
  return k;
}

std::vector<std::string> stored_path(Key &root, const std::vector<std::string> &path) {
  std::vector<std::string> out;
  Key *k = &root;
  for (const auto &part : path) {
    auto it = k->subkeys.find(plat::reg::fold(part));
    if (it == k->subkeys.end()) break;
    k = it->second.get();
    out.push_back(k->name);
  }
  return out;
}

Value *find_value(Key &k, const char *name) {
  std::string f = plat::reg::fold(name ? name : "");
  for (auto &v : k.values)
    if (plat::reg::fold(v.name) == f) return &v;
  return nullptr;
}

bool is_string_type(DWORD t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ; }

// Bytes a caller needs to read a value: a string stored without its NUL gets
// one added on the way out.
DWORD needed_size(const Value &v) {
  DWORD n = static_cast<DWORD>(v.data.size());
  if (is_string_type(v.type) && (v.data.empty() || v.data.back() != '\0')) ++n;
  return n;
}

LONG copy_out(const Value &v, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpType) *lpType = v.type;
  DWORD need = needed_size(v);
  if (!lpData) {
    if (lpcbData) *lpcbData = need;
    return ERROR_SUCCESS;
  }
  if (*lpcbData < need) {
    *lpcbData = need;
    return ERROR_MORE_DATA;
  }
  if (!v.data.empty()) memcpy(lpData, v.data.data(), v.data.size());
  if (need > v.data.size()) lpData[v.data.size()] = 0;
  *lpcbData = static_cast<DWORD>(v.data.size());
  return ERROR_SUCCESS;
}

LONG open_or_create(HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired, bool create, PHKEY phkResult,
                    LPDWORD lpdwDisposition) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  KeyRef base;
  LONG rc = resolve_handle(hKey, base);
  if (rc != ERROR_SUCCESS) return rc;
  if (create && !lpSubKey) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> rel;
  rc = split_path(lpSubKey, rel);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::string> path = base.path;
  path.insert(path.end(), rel.begin(), rel.end());
  apply_view(base.hive, path, samDesired);

  auto obj = std::make_shared<RegKeyObject>();
  obj->hive = base.hive;
  obj->access = effective_access(samDesired);
  DWORD disposition = REG_OPENED_EXISTING_KEY;
  rc = with_hive(base.hive, create, [&](Key &root, bool &changed) -> LONG {
    if (!walk(root, base.path)) return ERROR_KEY_DELETED;
    Key *k = walk(root, path);
    if (!k) {
      if (!create) return ERROR_FILE_NOT_FOUND;
      if (!(base.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
      Key *cur = &root;
      for (const auto &part : path) {
        auto &slot = cur->subkeys[plat::reg::fold(part)];
        if (!slot) {
          slot = std::make_unique<Key>();
          slot->name = part;
          changed = true;
        }
        cur = slot.get();
      }
      disposition = REG_CREATED_NEW_KEY;
    }
    obj->path = stored_path(root, path);
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  *phkResult = reinterpret_cast<HKEY>(plat::handle_insert(obj));
  if (lpdwDisposition) *lpdwDisposition = disposition;
  return ERROR_SUCCESS;
}

LONG delete_key(HKEY hKey, LPCSTR lpSubKey, REGSAM view, bool tree) {
  KeyRef base;
  LONG rc = resolve_handle(hKey, base);
  if (rc != ERROR_SUCCESS) return rc;
  if (!lpSubKey && !tree) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> rel;
  rc = split_path(lpSubKey, rel);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::string> path = base.path;
  path.insert(path.end(), rel.begin(), rel.end());
  apply_view(base.hive, path, view);
  return with_hive(base.hive, true, [&](Key &root, bool &changed) -> LONG {
    if (!walk(root, base.path)) return ERROR_KEY_DELETED;
    Key *k = walk(root, path);
    if (!k) return ERROR_FILE_NOT_FOUND;
    if (tree && rel.empty()) { // everything below the handle's key
      if (!(base.access & KEY_SET_VALUE) || !(base.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
      changed = !k->subkeys.empty() || !k->values.empty();
      k->subkeys.clear();
      k->values.clear();
      return ERROR_SUCCESS;
    }
    if (path.empty()) return ERROR_ACCESS_DENIED; // a root key stays
    if (!tree && !k->subkeys.empty()) return ERROR_ACCESS_DENIED;
    std::vector<std::string> parent_path(path.begin(), path.end() - 1);
    Key *parent = walk(root, parent_path);
    parent->subkeys.erase(plat::reg::fold(path.back()));
    changed = true;
    return ERROR_SUCCESS;
  });
}

FILETIME file_time_of_hive(int hive) {
  const struct stat &st = g_hives[hive].snapshot;
  uint64_t t = 0;
  if (g_hives[hive].file_exists)
    t = (static_cast<uint64_t>(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
        static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return ft;
}

} // namespace

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired, PHKEY phkResult) {
  return open_or_create(hKey, lpSubKey, samDesired, false, phkResult, nullptr);
}

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD /*Reserved*/, LPSTR /*lpClass*/, DWORD /*dwOptions*/,
                     REGSAM samDesired, const SECURITY_ATTRIBUTES * /*lpSecurityAttributes*/, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
  return open_or_create(hKey, lpSubKey, samDesired, true, phkResult, lpdwDisposition);
}

LONG RegCloseKey(HKEY hKey) {
  if (!hKey) return ERROR_INVALID_HANDLE;
  if (predefined_index(hKey) >= 0) return ERROR_SUCCESS;
  auto obj = plat::handle_get(reinterpret_cast<HANDLE>(hKey));
  if (!dynamic_cast<RegKeyObject *>(obj.get())) return ERROR_INVALID_HANDLE;
  obj.reset();
  return plat::handle_remove(reinterpret_cast<HANDLE>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegFlushKey(HKEY hKey) {
  // Every change is on disk before the call that made it returns.
  KeyRef ref;
  return resolve_handle(hKey, ref);
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
  KeyRef ref;
  LONG rc = resolve_handle(hKey, ref);
  if (rc != ERROR_SUCCESS) return rc;
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  if (!(ref.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  return with_hive(ref.hive, false, [&](Key &root, bool &) -> LONG {
    Key *k = walk(root, ref.path);
    if (!k) return ERROR_KEY_DELETED;
    Value *v = find_value(*k, lpValueName);
    if (!v) return ERROR_FILE_NOT_FOUND;
    return copy_out(*v, lpType, lpData, lpcbData);
  });
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD /*Reserved*/, DWORD dwType, const BYTE *lpData,
                    DWORD cbData) {
  KeyRef ref;
  LONG rc = resolve_handle(hKey, ref);
  if (rc != ERROR_SUCCESS) return rc;
  if (!lpData && cbData) return ERROR_NOACCESS;
  if (!(ref.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::string bytes(reinterpret_cast<const char *>(lpData ? lpData : reinterpret_cast<const BYTE *>("")), cbData);
  return with_hive(ref.hive, true, [&](Key &root, bool &changed) -> LONG {
    Key *k = walk(root, ref.path);
    if (!k) return ERROR_KEY_DELETED;
    Value *v = find_value(*k, lpValueName);
    if (!v) {
      k->values.push_back(Value{lpValueName ? lpValueName : "", dwType, bytes});
    } else {
      v->type = dwType;
      v->data = bytes;
    }
    changed = true;
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  KeyRef ref;
  LONG rc = resolve_handle(hKey, ref);
  if (rc != ERROR_SUCCESS) return rc;
  if (!(ref.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  return with_hive(ref.hive, true, [&](Key &root, bool &changed) -> LONG {
    Key *k = walk(root, ref.path);
    if (!k) return ERROR_KEY_DELETED;
    Value *v = find_value(*k, lpValueName);
    if (!v) return ERROR_FILE_NOT_FOUND;
    k->values.erase(k->values.begin() + (v - k->values.data()));
    changed = true;
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) { return delete_key(hKey, lpSubKey, 0, false); }

LONG RegDeleteKeyExA(HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired, DWORD /*Reserved*/) {
  return delete_key(hKey, lpSubKey, samDesired, false);
}

LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) { return delete_key(hKey, lpSubKey, 0, true); }

LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                   LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  KeyRef ref;
  LONG rc = resolve_handle(hKey, ref);
  if (rc != ERROR_SUCCESS) return rc;
  if (!lpName || !lpcchName || lpReserved) return ERROR_INVALID_PARAMETER;
  if (!(ref.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  return with_hive(ref.hive, false, [&](Key &root, bool &) -> LONG {
    Key *k = walk(root, ref.path);
    if (!k) return ERROR_KEY_DELETED;
    if (dwIndex >= k->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    auto it = k->subkeys.begin();
    std::advance(it, dwIndex);
    const std::string &name = it->second->name;
    if (name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
    memcpy(lpName, name.c_str(), name.size() + 1);
    *lpcchName = static_cast<DWORD>(name.size());
    if (lpClass && lpcchClass && *lpcchClass > 0) lpClass[0] = 0;
    if (lpcchClass) *lpcchClass = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = file_time_of_hive(ref.hive);
    return ERROR_SUCCESS;
  });
}

LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  KeyRef ref;
  LONG rc = resolve_handle(hKey, ref);
  if (rc != ERROR_SUCCESS) return rc;
  if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  if (!(ref.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  return with_hive(ref.hive, false, [&](Key &root, bool &) -> LONG {
    Key *k = walk(root, ref.path);
    if (!k) return ERROR_KEY_DELETED;
    if (dwIndex >= k->values.size()) return ERROR_NO_MORE_ITEMS;
    const Value &v = k->values[dwIndex];
    if (v.name.size() + 1 > *lpcchValueName) {
      if (lpcbData) *lpcbData = needed_size(v);
      return ERROR_MORE_DATA;
    }
    LONG r = copy_out(v, lpType, lpData, lpcbData);
    if (r != ERROR_SUCCESS) return r;
    memcpy(lpValueName, v.name.c_str(), v.name.size() + 1);
    *lpcchValueName = static_cast<DWORD>(v.name.size());
    return ERROR_SUCCESS;
  });
}

LONG RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                      LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                      LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                      PFILETIME lpftLastWriteTime) {
  KeyRef ref;
  LONG rc = resolve_handle(hKey, ref);
  if (rc != ERROR_SUCCESS) return rc;
  if (lpReserved) return ERROR_INVALID_PARAMETER;
  if (!(ref.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  return with_hive(ref.hive, false, [&](Key &root, bool &) -> LONG {
    Key *k = walk(root, ref.path);
    if (!k) return ERROR_KEY_DELETED;
    DWORD max_sub = 0, max_name = 0, max_data = 0;
    for (const auto &[f, sub] : k->subkeys) max_sub = std::max<DWORD>(max_sub, static_cast<DWORD>(sub->name.size()));
    for (const auto &v : k->values) {
      max_name = std::max<DWORD>(max_name, static_cast<DWORD>(v.name.size()));
      max_data = std::max<DWORD>(max_data, needed_size(v));
    }
    if (lpClass && lpcchClass && *lpcchClass > 0) lpClass[0] = 0;
    if (lpcchClass) *lpcchClass = 0;
    if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(k->subkeys.size());
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = max_sub;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = static_cast<DWORD>(k->values.size());
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = max_name;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = max_data;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = file_time_of_hive(ref.hive);
    return ERROR_SUCCESS;
  });
}
