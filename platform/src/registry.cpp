// The registry: one SQLite database under <root>/registry, shared by every
// process, in write-ahead-log mode. A change is one small transaction: its
// cost does not grow with the store, and other processes see it as soon as
// it commits. Commits are not forced to disk one by one; RegFlushKey, the
// close of a handle that wrote, and the end of the process force them. A
// crash at any moment leaves the last committed state (the log replays), and
// a power loss at worst the changes since the last forced write.
//
// A store of the former text format (one file per root key) is carried over
// into the database when the database is first made.
#include "internal/handles.h"
#include "internal/registry_text.h"
#include "internal/security.h"
#include "plat/platform.h"
#include "win32/registry.h"

#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

namespace {

constexpr int kHiveCount = 4;
const char *const kHiveStems[kHiveCount] = {"HKCR", "HKCU", "HKLM", "HKU"};
constexpr int kHklm = 2;

// Keys form a tree by parent id; the root key of hive i has id i + 1 and
// parent 0. Names are kept as given and compared in their folded form;
// values keep the order they were first set in (seq).
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, folded BLOB NOT NULL,"
    " name BLOB NOT NULL, written INTEGER NOT NULL DEFAULT 0, UNIQUE(parent, folded));"
    "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, folded BLOB NOT NULL, name BLOB NOT NULL,"
    " seq INTEGER NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, folded)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS vals_seq ON vals(key, seq);";
constexpr int kSchemaVersion = 1;

struct Store {
  std::string dir; // root folder the connection belongs to
  sqlite3 *db = nullptr;
  bool unsynced = false; // commits since the log was last forced to disk
  bool failed = false;   // a statement of the current operation failed
  std::map<const char *, sqlite3_stmt *> stmts; // prepared once, by their text
};

std::mutex g_mutex; // guards g_store; the database's own locks order the processes
Store g_store;

// Forces the committed log to disk. Called with g_mutex held.
void sync_store() {
  if (!g_store.db || !g_store.unsynced) return;
  sqlite3_file *log = nullptr;
  if (sqlite3_file_control(g_store.db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK && log &&
      log->pMethods && log->pMethods->xSync(log, SQLITE_SYNC_NORMAL) != SQLITE_OK)
    return; // stays unsynced: the next flush tries again
  g_store.unsynced = false;
}

void close_store() {
  sync_store();
  for (auto &[sql, st] : g_store.stmts) sqlite3_finalize(st);
  g_store.stmts.clear();
  if (g_store.db) sqlite3_close_v2(g_store.db);
  g_store.db = nullptr;
  g_store.dir.clear();
  g_store.unsynced = false;
}

// A connection must not cross a fork: the child would share the parent's
// file locks and log state. The connection is closed before every fork and
// opened again on next use, on both sides.
void before_fork() {
  g_mutex.lock();
  close_store();
}
void after_fork() { g_mutex.unlock(); }

void at_exit() {
  std::lock_guard<std::mutex> guard(g_mutex);
  close_store();
}

bool exec(const char *sql) { return sqlite3_exec(g_store.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

sqlite3_stmt *statement(const char *sql) {
  auto it = g_store.stmts.find(sql);
  if (it != g_store.stmts.end()) return it->second;
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v3(g_store.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return nullptr;
  }
  g_store.stmts[sql] = st;
  return st;
}

// One run of a prepared statement; a failure marks the whole operation failed.
class Query {
public:
  explicit Query(const char *sql) : st_(statement(sql)) {
    if (!st_) g_store.failed = true;
  }
  ~Query() {
    if (st_) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }
  Query(const Query &) = delete;
  Query &operator=(const Query &) = delete;
  Query &bind(int i, int64_t v) {
    if (st_) sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Query &bind(int i, const std::string &v) {
    if (st_) sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // True while there is a row.
  bool row() {
    if (!st_) return false;
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) g_store.failed = true;
    return false;
  }
  void run() {
    while (row()) {
    }
  }
  int64_t integer(int c) { return sqlite3_column_int64(st_, c); }
  std::string blob(int c) {
    const void *p = sqlite3_column_blob(st_, c);
    int n = sqlite3_column_bytes(st_, c);
    return p ? std::string(static_cast<const char *>(p), static_cast<size_t>(n)) : std::string();
  }

private:
  sqlite3_stmt *st_;
};

int64_t now_filetime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<int64_t>(ts.tv_sec) + 11644473600LL) * 10000000LL + ts.tv_nsec / 100;
}

// Adds a key below parent (or finds it); returns its id, 0 on failure.
int64_t add_key(int64_t parent, const std::string &name, bool *created) {
  std::string folded = plat::reg::fold(name);
  {
    Query q("SELECT id FROM keys WHERE parent=?1 AND folded=?2");
    q.bind(1, parent).bind(2, folded);
    if (q.row()) return q.integer(0);
  }
  int64_t now = now_filetime();
  Query("INSERT INTO keys(parent, folded, name, written) VALUES(?1, ?2, ?3, ?4)")
      .bind(1, parent).bind(2, folded).bind(3, name).bind(4, now).run();
  Query("UPDATE keys SET written=?2 WHERE id=?1").bind(1, parent).bind(2, now).run();
  if (created) *created = true;
  return g_store.failed ? 0 : sqlite3_last_insert_rowid(g_store.db);
}

void put_value(int64_t key, const std::string &name, DWORD type, const std::string &data) {
  std::string folded = plat::reg::fold(name);
  Query("INSERT INTO vals(key, folded, name, seq, type, data) VALUES(?1, ?2, ?3,"
        " (SELECT COALESCE(MAX(seq), 0) + 1 FROM vals WHERE key=?1), ?4, ?5)"
        " ON CONFLICT(key, folded) DO UPDATE SET type=excluded.type, data=excluded.data")
      .bind(1, key).bind(2, folded).bind(3, name).bind(4, static_cast<int64_t>(type)).bind(5, data).run();
  Query("UPDATE keys SET written=?2 WHERE id=?1").bind(1, key).bind(2, now_filetime()).run();
}

void carry_key(int64_t id, const plat::reg::Key &k) {
  for (const auto &v : k.values) put_value(id, v.name, v.type, v.data);
  for (const auto &[f, sub] : k.subkeys) {
    int64_t child = add_key(id, sub->name, nullptr);
    if (child) carry_key(child, *sub);
  }
}

// Makes the schema in a fresh database and carries the text store over.
// False when the database or an old store cannot be read.
bool prepare_store(const std::string &dir, std::vector<std::string> &carried) {
  if (!exec("BEGIN IMMEDIATE")) return false;
  g_store.failed = false;
  int64_t version = -1;
  {
    Query q("PRAGMA user_version");
    if (q.row()) version = q.integer(0);
  }
  bool ok = version >= 0 && !g_store.failed;
  if (ok && version == 0) {
    ok = exec(kSchema);
    for (int i = 0; ok && i < kHiveCount; ++i)
      Query("INSERT OR IGNORE INTO keys(id, parent, folded, name) VALUES(?1, 0, ?2, ?2)")
          .bind(1, i + 1).bind(2, std::string(kHiveStems[i])).run();
    for (int i = 0; ok && i < kHiveCount; ++i) {
      std::string file = dir + "/" + kHiveStems[i] + ".reg";
      struct stat st {};
      if (stat(file.c_str(), &st) != 0) continue;
      plat::reg::Key tree;
      if (!S_ISREG(st.st_mode) || !plat::reg::load_file(file, tree)) {
        ok = false; // never start over an old store that could not be read
        break;
      }
      carry_key(i + 1, tree);
      carried.push_back(file);
    }
    ok = ok && !g_store.failed && exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
  }
  // A key's access list lives with the key (stores made before lists were kept get the table here).
  ok = ok && exec("CREATE TABLE IF NOT EXISTS acls(key INTEGER PRIMARY KEY, list BLOB NOT NULL)");
  if (ok && exec("COMMIT")) return true;
  exec("ROLLBACK");
  return false;
}

// Opens the store of the current root folder. Called with g_mutex held.
bool open_store() {
  std::string root = plat_RootDir();
  if (g_store.db && g_store.dir == root) return true;
  close_store();
  static std::once_flag hooks;
  std::call_once(hooks, [] {
    pthread_atfork(before_fork, after_fork, after_fork);
    atexit(at_exit);
  });
  std::string dir = root + "/registry";
  mkdir(dir.c_str(), 0777);
  std::string file = dir + "/registry.db";
  struct stat st {};
  if (stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
  if (sqlite3_open_v2(file.c_str(), &g_store.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close_v2(g_store.db);
    g_store.db = nullptr;
    return false;
  }
  g_store.dir = root;
  // Writers queue behind each other rather than fail: a transaction here
  // lasts microseconds, a carry-over of an old store a little longer.
  sqlite3_busy_timeout(g_store.db, 60000);
  std::vector<std::string> carried;
  // Processes opening a new store at once meet while one of them turns it to
  // write-ahead logging, which SQLite reports as busy at once, without
  // waiting: the set-up is tried again for a while rather than failed.
  bool ready = false;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    ready = exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=NORMAL") && prepare_store(dir, carried);
    if (ready) break;
    const int err = sqlite3_errcode(g_store.db);
    if (err != SQLITE_BUSY && err != SQLITE_LOCKED) break;
    if (!sqlite3_get_autocommit(g_store.db)) exec("ROLLBACK");
    carried.clear();
    usleep(10000);
  }
  if (!ready) {
    close_store();
    return false;
  }
  // The old files stay beside the database under another name, as they were.
  for (const auto &f : carried) rename(f.c_str(), (f + ".carried").c_str());
  return true;
}

// Begins, commits or rolls back a transaction: prepared once, like the
// statements of the operations, rather than read anew for every call.
bool step_once(const char *sql) {
  sqlite3_stmt *st = statement(sql);
  if (!st) return false;
  const int rc = sqlite3_step(st);
  sqlite3_reset(st);
  return rc == SQLITE_DONE;
}

// Runs op inside one transaction of the store. A writing op that returns
// ERROR_SUCCESS after changing something (*changed) commits; anything else
// leaves the store as it was.
template <class Op> LONG with_store(bool write, Op op) {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (!open_store()) return ERROR_CANTREAD;
  if (!step_once(write ? "BEGIN IMMEDIATE" : "BEGIN")) return write ? ERROR_CANTWRITE : ERROR_CANTREAD;
  g_store.failed = false;
  bool changed = false;
  LONG rc = op(changed);
  if (g_store.failed) rc = write ? ERROR_CANTWRITE : ERROR_CANTREAD;
  if (write && changed && rc == ERROR_SUCCESS) {
    if (step_once("COMMIT")) {
      g_store.unsynced = true;
      return rc;
    }
    rc = ERROR_CANTWRITE;
  }
  step_once("ROLLBACK");
  return rc;
}

// An open key: the root it lives in and the stored spelling of its path.
struct RegKeyObject : plat::KObject {
  RegKeyObject() : KObject(plat::ObjKind::Other) {}
  int hive = 0;
  std::vector<std::string> path;
  REGSAM access = 0;
  std::atomic<bool> wrote{false}; // a change made through this handle
};

// What a key handle refers to.
struct KeyRef {
  int hive = 0;
  std::vector<std::string> path;
  REGSAM access = 0;
  bool predefined = false;
  RegKeyObject *object = nullptr; // kept alive by the caller's handle
  std::shared_ptr<plat::KObject> hold;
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
  out.object = key;
  out.hold = std::move(obj);
  return ERROR_SUCCESS;
}

void note_written(const KeyRef &ref) {
  if (ref.object) ref.object->wrote = true;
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
    if (part.empty() || part.size() > plat::reg::kMaxKeyName) return ERROR_BAD_PATHNAME;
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

// The id of the key at path below a root key, 0 when it does not exist; the
// stored spelling of each name found goes to *stored.
int64_t walk(int hive, const std::vector<std::string> &path, std::vector<std::string> *stored = nullptr) {
  int64_t id = hive + 1;
  for (const auto &part : path) {
    Query q("SELECT id, name FROM keys WHERE parent=?1 AND folded=?2");
    q.bind(1, id).bind(2, plat::reg::fold(part));
    if (!q.row()) return 0;
    id = q.integer(0);
    if (stored) stored->push_back(q.blob(1));
  }
  return id;
}

struct StoredValue {
  std::string name;
  DWORD type = 0;
  std::string data;
};

bool find_value(int64_t key, const char *name, StoredValue &out) {
  Query q("SELECT name, type, data FROM vals WHERE key=?1 AND folded=?2");
  q.bind(1, key).bind(2, plat::reg::fold(name ? name : ""));
  if (!q.row()) return false;
  out.name = q.blob(0);
  out.type = static_cast<DWORD>(q.integer(1));
  out.data = q.blob(2);
  return true;
}

bool is_string_type(DWORD t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ; }

// Bytes a caller needs to read a value: a string stored without its NUL gets
// one added on the way out.
DWORD needed_size(const StoredValue &v) {
  DWORD n = static_cast<DWORD>(v.data.size());
  if (is_string_type(v.type) && (v.data.empty() || v.data.back() != '\0')) ++n;
  return n;
}

LONG copy_out(const StoredValue &v, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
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

// The stored access lists of the key at path and of each key above it
// (see plat::sec::effective_list); a key that does not exist has none.
std::vector<std::string> acl_chain_at(int hive, const std::vector<std::string> &path) {
  std::vector<int64_t> ids{hive + 1};
  int64_t id = hive + 1;
  for (const auto &part : path) {
    if (id) {
      Query q("SELECT id FROM keys WHERE parent=?1 AND folded=?2");
      q.bind(1, id).bind(2, plat::reg::fold(part));
      id = q.row() ? q.integer(0) : 0;
    }
    ids.push_back(id);
  }
  std::vector<std::string> chain;
  for (size_t i = ids.size(); i-- > 0;) {
    std::string list;
    if (ids[i]) {
      Query q("SELECT list FROM acls WHERE key=?1");
      q.bind(1, ids[i]);
      if (q.row()) list = q.blob(0);
    }
    chain.push_back(list);
  }
  return chain;
}

// A guarded process needs a grant for an open that asks more than read.
LONG check_open(int hive, const std::vector<std::string> &path, REGSAM access) {
  if (plat::sec::process_sids().empty() || !(access & ~static_cast<REGSAM>(KEY_READ))) return ERROR_SUCCESS;
  return static_cast<LONG>(plat::sec::check_access(acl_chain_at(hive, path), plat::sec::ObjectKind::Key, access));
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
  rc = with_store(create, [&](bool &changed) -> LONG {
    if (!walk(base.hive, base.path)) return ERROR_KEY_DELETED;
    std::vector<std::string> stored;
    if (walk(base.hive, path, &stored)) {
      obj->path = stored;
      return check_open(base.hive, path, obj->access);
    }
    if (!create) return ERROR_FILE_NOT_FOUND;
    if (!(base.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    if (!path.empty()) {
      std::vector<std::string> parent(path.begin(), path.end() - 1);
      LONG denied = check_open(base.hive, parent, KEY_CREATE_SUB_KEY);
      if (denied == ERROR_SUCCESS) denied = check_open(base.hive, path, obj->access);
      if (denied != ERROR_SUCCESS) return denied;
    }
    int64_t id = base.hive + 1;
    obj->path.clear();
    for (const auto &part : path) {
      Query q("SELECT id, name FROM keys WHERE parent=?1 AND folded=?2");
      q.bind(1, id).bind(2, plat::reg::fold(part));
      if (q.row()) {
        id = q.integer(0);
        obj->path.push_back(q.blob(1));
        continue;
      }
      id = add_key(id, part, &changed);
      if (!id) return ERROR_CANTWRITE;
      obj->path.push_back(part);
    }
    disposition = REG_CREATED_NEW_KEY;
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  if (disposition == REG_CREATED_NEW_KEY) obj->wrote = true;
  *phkResult = reinterpret_cast<HKEY>(plat::handle_insert(obj));
  if (lpdwDisposition) *lpdwDisposition = disposition;
  return ERROR_SUCCESS;
}

// Removes the values and keys below a key (the key itself too when self).
void remove_below(int64_t id, bool self) {
  const char *lists =
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id)"
      " DELETE FROM acls WHERE key IN (SELECT id FROM sub) AND (?2 OR key != ?1)";
  Query(lists).bind(1, id).bind(2, self ? 1 : 0).run();
  const char *values =
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id)"
      " DELETE FROM vals WHERE key IN (SELECT id FROM sub)";
  const char *keys =
      "WITH RECURSIVE sub(id) AS (SELECT id FROM keys WHERE parent=?1 UNION ALL"
      " SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id)"
      " DELETE FROM keys WHERE id IN (SELECT id FROM sub)";
  Query(values).bind(1, id).run();
  Query(keys).bind(1, id).run();
  if (self) Query("DELETE FROM keys WHERE id=?1").bind(1, id).run();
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
  rc = with_store(true, [&](bool &changed) -> LONG {
    if (!walk(base.hive, base.path)) return ERROR_KEY_DELETED;
    int64_t id = walk(base.hive, path);
    if (!id) return ERROR_FILE_NOT_FOUND;
    bool has_subkeys = false;
    {
      Query q("SELECT 1 FROM keys WHERE parent=?1 LIMIT 1");
      q.bind(1, id);
      has_subkeys = q.row();
    }
    if (tree && rel.empty()) { // everything below the handle's key
      if (!(base.access & KEY_SET_VALUE) || !(base.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
      bool has_values = false;
      {
        Query q("SELECT 1 FROM vals WHERE key=?1 LIMIT 1");
        q.bind(1, id);
        has_values = q.row();
      }
      changed = has_subkeys || has_values;
      remove_below(id, false);
      return ERROR_SUCCESS;
    }
    if (path.empty()) return ERROR_ACCESS_DENIED; // a root key stays
    if (!plat::sec::process_sids().empty()) {
      LONG denied = static_cast<LONG>(
          plat::sec::check_access(acl_chain_at(base.hive, path), plat::sec::ObjectKind::Key, DELETE));
      if (denied != ERROR_SUCCESS) return denied;
    }
    if (!tree && has_subkeys) return ERROR_ACCESS_DENIED;
    int64_t parent = 0;
    {
      Query q("SELECT parent FROM keys WHERE id=?1");
      q.bind(1, id);
      if (q.row()) parent = q.integer(0);
    }
    remove_below(id, true);
    Query("UPDATE keys SET written=?2 WHERE id=?1").bind(1, parent).bind(2, now_filetime()).run();
    changed = true;
    return ERROR_SUCCESS;
  });
  if (rc == ERROR_SUCCESS) note_written(base);
  return rc;
}

FILETIME to_filetime(int64_t t) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(t));
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(t) >> 32);
  return ft;
}

} // namespace

namespace plat::reg {

long acl_chain(HKEY root, const std::string &sub, REGSAM view, std::vector<std::string> *chain) {
  int hive = predefined_index(root);
  std::vector<std::string> path;
  if (hive < 0) return ERROR_INVALID_HANDLE;
  LONG rc = split_path(sub.c_str(), path);
  if (rc != ERROR_SUCCESS) return rc;
  apply_view(hive, path, view);
  return with_store(false, [&](bool &) -> LONG {
    if (!walk(hive, path)) return ERROR_FILE_NOT_FOUND;
    *chain = acl_chain_at(hive, path);
    return ERROR_SUCCESS;
  });
}

long acl_store(HKEY root, const std::string &sub, REGSAM view, const std::string &stored) {
  int hive = predefined_index(root);
  std::vector<std::string> path;
  if (hive < 0) return ERROR_INVALID_HANDLE;
  LONG rc = split_path(sub.c_str(), path);
  if (rc != ERROR_SUCCESS) return rc;
  apply_view(hive, path, view);
  return with_store(true, [&](bool &changed) -> LONG {
    int64_t id = walk(hive, path);
    if (!id) return ERROR_FILE_NOT_FOUND;
    LONG denied =
        static_cast<LONG>(plat::sec::check_access(acl_chain_at(hive, path), plat::sec::ObjectKind::Key, WRITE_DAC));
    if (denied != ERROR_SUCCESS) return denied;
    if (stored.empty()) Query("DELETE FROM acls WHERE key=?1").bind(1, id).run();
    else Query("INSERT OR REPLACE INTO acls(key, list) VALUES(?1, ?2)").bind(1, id).bind(2, stored).run();
    changed = true;
    return ERROR_SUCCESS;
  });
}

} // namespace plat::reg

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
  auto *key = dynamic_cast<RegKeyObject *>(obj.get());
  if (!key) return ERROR_INVALID_HANDLE;
  // What was written through a key is on disk once the key is closed.
  if (key->wrote) {
    std::lock_guard<std::mutex> guard(g_mutex);
    sync_store();
  }
  obj.reset();
  return plat::handle_remove(reinterpret_cast<HANDLE>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegFlushKey(HKEY hKey) {
  KeyRef ref;
  LONG rc = resolve_handle(hKey, ref);
  if (rc != ERROR_SUCCESS) return rc;
  std::lock_guard<std::mutex> guard(g_mutex);
  sync_store();
  return g_store.unsynced ? ERROR_CANTWRITE : ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
  KeyRef ref;
  LONG rc = resolve_handle(hKey, ref);
  if (rc != ERROR_SUCCESS) return rc;
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  if (!(ref.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  return with_store(false, [&](bool &) -> LONG {
    int64_t id = walk(ref.hive, ref.path);
    if (!id) return ERROR_KEY_DELETED;
    StoredValue v;
    if (!find_value(id, lpValueName, v)) return ERROR_FILE_NOT_FOUND;
    return copy_out(v, lpType, lpData, lpcbData);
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
  rc = with_store(true, [&](bool &changed) -> LONG {
    int64_t id = walk(ref.hive, ref.path);
    if (!id) return ERROR_KEY_DELETED;
    put_value(id, lpValueName ? lpValueName : "", dwType, bytes);
    changed = true;
    return ERROR_SUCCESS;
  });
  if (rc == ERROR_SUCCESS) note_written(ref);
  return rc;
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  KeyRef ref;
  LONG rc = resolve_handle(hKey, ref);
  if (rc != ERROR_SUCCESS) return rc;
  if (!(ref.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  rc = with_store(true, [&](bool &changed) -> LONG {
    int64_t id = walk(ref.hive, ref.path);
    if (!id) return ERROR_KEY_DELETED;
    Query q("DELETE FROM vals WHERE key=?1 AND folded=?2");
    q.bind(1, id).bind(2, plat::reg::fold(lpValueName ? lpValueName : "")).run();
    if (sqlite3_changes(g_store.db) == 0) return ERROR_FILE_NOT_FOUND;
    Query("UPDATE keys SET written=?2 WHERE id=?1").bind(1, id).bind(2, now_filetime()).run();
    changed = true;
    return ERROR_SUCCESS;
  });
  if (rc == ERROR_SUCCESS) note_written(ref);
  return rc;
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
  return with_store(false, [&](bool &) -> LONG {
    int64_t id = walk(ref.hive, ref.path);
    if (!id) return ERROR_KEY_DELETED;
    Query q("SELECT name, written FROM keys WHERE parent=?1 ORDER BY folded LIMIT 1 OFFSET ?2");
    q.bind(1, id).bind(2, static_cast<int64_t>(dwIndex));
    if (!q.row()) return ERROR_NO_MORE_ITEMS;
    const std::string name = q.blob(0);
    if (name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
    memcpy(lpName, name.c_str(), name.size() + 1);
    *lpcchName = static_cast<DWORD>(name.size());
    if (lpClass && lpcchClass && *lpcchClass > 0) lpClass[0] = 0;
    if (lpcchClass) *lpcchClass = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = to_filetime(q.integer(1));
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
  return with_store(false, [&](bool &) -> LONG {
    int64_t id = walk(ref.hive, ref.path);
    if (!id) return ERROR_KEY_DELETED;
    Query q("SELECT name, type, data FROM vals WHERE key=?1 ORDER BY seq LIMIT 1 OFFSET ?2");
    q.bind(1, id).bind(2, static_cast<int64_t>(dwIndex));
    if (!q.row()) return ERROR_NO_MORE_ITEMS;
    StoredValue v{q.blob(0), static_cast<DWORD>(q.integer(1)), q.blob(2)};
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
  return with_store(false, [&](bool &) -> LONG {
    int64_t id = walk(ref.hive, ref.path);
    if (!id) return ERROR_KEY_DELETED;
    DWORD subkeys = 0, max_sub = 0, values = 0, max_name = 0, max_data = 0;
    int64_t written = 0;
    {
      Query q("SELECT COUNT(*), COALESCE(MAX(length(name)), 0) FROM keys WHERE parent=?1");
      q.bind(1, id);
      if (q.row()) {
        subkeys = static_cast<DWORD>(q.integer(0));
        max_sub = static_cast<DWORD>(q.integer(1));
      }
    }
    {
      // A string stored without its closing NUL needs room for one more byte.
      Query q("SELECT COUNT(*), COALESCE(MAX(length(name)), 0), COALESCE(MAX(length(data) +"
              " (type IN (1, 2, 7) AND (length(data) = 0 OR substr(data, -1) != x'00'))), 0)"
              " FROM vals WHERE key=?1");
      q.bind(1, id);
      if (q.row()) {
        values = static_cast<DWORD>(q.integer(0));
        max_name = static_cast<DWORD>(q.integer(1));
        max_data = static_cast<DWORD>(q.integer(2));
      }
    }
    {
      Query q("SELECT written FROM keys WHERE id=?1");
      q.bind(1, id);
      if (q.row()) written = q.integer(0);
    }
    if (lpClass && lpcchClass && *lpcchClass > 0) lpClass[0] = 0;
    if (lpcchClass) *lpcchClass = 0;
    if (lpcSubKeys) *lpcSubKeys = subkeys;
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = max_sub;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = values;
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = max_name;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = max_data;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = to_filetime(written);
    return ERROR_SUCCESS;
  });
}
