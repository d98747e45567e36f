// scm: the service control manager of one root folder. Started by the
// first OpenSCManagerA of the root when none answers; its start is the
// machine's boot (services of automatic start are started). The database is
// the registry store's HKLM\SYSTEM\CurrentControlSet\Services; what runs is
// kept here. Services are child processes that die with the manager.
// Every connection has a thread of its own; the main thread starts and
// reaps the service processes.
#include "../src/internal/services.h"
#include "plat/platform.h"
#include "plat/services.h"
#include "windows.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

extern char **environ;

using namespace plat::scm;
namespace fs = std::filesystem;

namespace {

const char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";

// One connection. Its own thread reads from it, while other threads may write to it, such as a
// starter or the sender of a control; the mutex keeps their frames from mixing. The descriptor is
// closed by serve, not by this struct.
struct Peer {
  int fd = -1;
  std::mutex write_mutex;
  bool send(const Out &f) {
    std::lock_guard<std::mutex> lock(write_mutex);
    return send_frame(fd, f);
  }
};

// What is known of a service beyond its registry record, guarded by g_m. A state of
// SERVICE_STOPPED does not mean the process is gone: between its stopped report and its reaping,
// pid is still set.
struct Runtime {
  std::string name; // as the registry spells it
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  pid_t pid = 0;
  // Pairs a new process with its service. The child gets it in TLV_SCM_TOKEN and hands it back
  // when it connects; it is cleared on first use, on a start timeout and when the process is
  // reaped.
  std::string token;
  // The connection the service process opened with OpDispatch. While it is null the service can be
  // sent neither its start nor a control.
  std::shared_ptr<Peer> dispatcher;
  bool marked_delete = false;
  // Counts the service handles of all clients together; a marked service is not removed until this
  // is 0.
  int open_handles = 0;
  // One control is under way at a time: control_busy holds back the next sender, control_done says
  // the answer is in, and control_err is that answer.
  bool control_busy = false;
  bool control_done = false;
  DWORD control_err = 0;
  uint64_t generation = 0; // one per start, so a late event of an old process is ignored
  bool ended = false;      // its process has been reaped
  bool reads_held = false; // a stop was sent under TLV_SCM_TEST_READ_AFTER_END
};

// An order from start_service to the main thread. It carries copies, so the main thread can
// prepare and fork the process without holding g_m; key and generation lead back to the Runtime it
// was meant for.
struct Spawn {
  std::string key;
  std::string program;
  std::vector<std::string> args;
  std::string token;
  std::string account;
  uint64_t generation;
};

// Guards g_rt, g_spawns and g_generation. It is released while a thread waits or writes to a
// service, so whatever was looked up before such a point has to be looked up again.
std::mutex g_m;
// One condition serves every kind of change: a dispatcher connected, a control answered, a process
// reaped, a spawn queued. Waiters therefore check their own condition again, and signalling uses
// notify_all, since notify_one might wake the wrong thread.
std::condition_variable g_cv;
// A reference to a map entry survives the insertion of others but not its own erasure by
// delete_if_due.
std::map<std::string, Runtime> g_rt; // by lower-case name
std::deque<Spawn> g_spawns;
std::atomic<bool> g_stop{false};
std::atomic<DWORD> g_stop_timeout{20000};
std::atomic<int> g_stop_requesters{0};
// Set by the signal handler and polled by the main loop.
volatile sig_atomic_t g_signalled = 0;
uint64_t g_generation = 0;
// For tests: once a stop control has gone to a service, what its process
// says is read only after the process has been reaped, the order a busy
// machine may give the two.
const bool g_read_after_end = std::getenv("TLV_SCM_TEST_READ_AFTER_END") != nullptr;

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which a plain char above
  // 127 can be.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ------------------------------------------------------------- database

struct Config {
  // A copy of one registry record. Dependencies are held as one text joined by '/', which
  // valid_name keeps out of service names.
  std::string name;
  DWORD type = SERVICE_WIN32_OWN_PROCESS, start = SERVICE_DEMAND_START, errctl = SERVICE_ERROR_NORMAL;
  std::string path, group, deps, account, display;
  bool delete_flag = false;
};

std::string key_of(const std::string &name) { return std::string(kServicesKey) + "\\" + name; }

// Asks for the size, then for the data. The two spare zero bytes end the text even when the stored
// value has no terminator. A list A, null, B, null, null is returned as A/B. On failure the output
// is left empty.
bool read_str(HKEY k, const char *value, std::string *out) {
  DWORD type = 0, size = 0;
  out->clear();
  if (RegQueryValueExA(k, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  std::vector<char> buf(size + 2, 0);
  if (RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<BYTE *>(buf.data()), &size) != ERROR_SUCCESS)
    return false;
  if (type == REG_MULTI_SZ) {
    for (const char *d = buf.data(); d < buf.data() + size && *d; d += std::strlen(d) + 1) {
      if (!out->empty()) *out += '/';
      *out += d;
    }
  } else {
    // The stored size usually counts the terminating null; strnlen keeps it out of the string.
    out->assign(buf.data(), strnlen(buf.data(), size));
  }
  return true;
}

DWORD read_dword(HKEY k, const char *value, DWORD dflt) {
  DWORD type = 0, v = 0, size = sizeof(v);
  // A value that is missing, is of another type or does not fit four bytes gives the default, so a
  // damaged record still loads.
  if (RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<BYTE *>(&v), &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    return dflt;
  return v;
}

// Reads a service's record afresh; false when the service does not exist.
bool read_config(const std::string &name, Config *c) {
  HKEY k;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_of(name).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  // The existence of the key alone decides whether the service exists. Missing numbers take
  // defaults, missing strings stay empty, and a missing display name becomes the name that was
  // asked for.
  c->type = read_dword(k, "Type", SERVICE_WIN32_OWN_PROCESS);
  c->start = read_dword(k, "Start", SERVICE_DEMAND_START);
  c->errctl = read_dword(k, "ErrorControl", SERVICE_ERROR_NORMAL);
  c->delete_flag = read_dword(k, "DeleteFlag", 0) != 0;
  read_str(k, "ImagePath", &c->path);
  read_str(k, "Group", &c->group);
  read_str(k, "DependOnService", &c->deps);
  read_str(k, "ObjectName", &c->account);
  if (!read_str(k, "DisplayName", &c->display)) c->display = name;
  RegCloseKey(k);
  // The key's own spelling of the name.
  c->name = name;
  HKEY parent;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &parent) == ERROR_SUCCESS) {
    // Opening a key ignores case and does not tell how it is spelled, so the subkeys are searched:
    // asked for FOO where the key is Foo, c->name becomes Foo. If nothing is found the requested
    // spelling stays.
    char sub[260];
    for (DWORD i = 0;; ++i) {
      // Reset each round, because the call replaces the buffer size with the length of the name it
      // found.
      DWORD len = sizeof(sub);
      if (RegEnumKeyExA(parent, i, sub, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      if (strcasecmp(sub, name.c_str()) == 0) {
        c->name = sub;
        break;
      }
    }
    RegCloseKey(parent);
  }
  return true;
}

void set_str(HKEY k, const char *value, DWORD type, const std::string &s) {
  if (type == REG_MULTI_SZ) {
    std::string m = s;
    for (char &ch : m)
      if (ch == '/') ch = '\0';
    // The first null ends the last string and the second ends the list, so A/B is stored as five
    // bytes: A, null, B, null, null.
    m.push_back('\0');
    m.push_back('\0');
    RegSetValueExA(k, value, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(m.data()), static_cast<DWORD>(m.size()));
    return;
  }
  RegSetValueExA(k, value, 0, type, reinterpret_cast<const BYTE *>(s.c_str()), static_cast<DWORD>(s.size() + 1));
}

void set_dword(HKEY k, const char *value, DWORD v) {
  RegSetValueExA(k, value, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof(v));
}

// Serves creation and change alike, since the create call opens a key that is already there.
// DeleteFlag is not touched. An empty group or dependency list removes its value, which
// read_config reads back as empty.
DWORD write_config(const Config &c) {
  HKEY k;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_of(c.name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  set_dword(k, "Type", c.type);
  set_dword(k, "Start", c.start);
  set_dword(k, "ErrorControl", c.errctl);
  set_str(k, "ImagePath", REG_EXPAND_SZ, c.path);
  set_str(k, "DisplayName", REG_SZ, c.display);
  set_str(k, "ObjectName", REG_SZ, c.account);
  if (!c.group.empty()) set_str(k, "Group", REG_SZ, c.group);
  else RegDeleteValueA(k, "Group");
  if (!c.deps.empty()) set_str(k, "DependOnService", REG_MULTI_SZ, c.deps);
  else RegDeleteValueA(k, "DependOnService");
  RegCloseKey(k);
  return ERROR_SUCCESS;
}

// The names are collected and the key is closed before the caller sees them, so boot_services can
// delete keys as it walks the list without shifting the enumeration's index.
std::vector<std::string> all_services() {
  std::vector<std::string> out;
  HKEY parent;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &parent) != ERROR_SUCCESS) return out;
  char sub[260];
  for (DWORD i = 0;; ++i) {
    DWORD len = sizeof(sub);
    if (RegEnumKeyExA(parent, i, sub, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.emplace_back(sub);
  }
  RegCloseKey(parent);
  return out;
}

// The program of an image path and its arguments: a quoted path and what
// follows it, or the whole text when it names a file, else the text up to
// the first blank and the words after it. Windows paths map onto the root;
// the file name matches case-insensitively.
std::string program_of(const std::string &image, std::vector<std::string> *args) {
  // Tries the path as given, then looks through its folder for a name that differs only in case. A
  // folder that cannot be opened yields no entries, and the result is empty, as it is for a file
  // that is not found.
  auto resolve = [](const std::string &win) -> std::string {
    if (win.empty()) return std::string();
    fs::path native = plat_NativePath(win.c_str());
    std::error_code ec;
    if (fs::is_regular_file(native, ec)) return native.string();
    fs::path dir = native.parent_path();
    for (const auto &e : fs::directory_iterator(dir.empty() ? fs::path(".") : dir, ec)) {
      if (strcasecmp(e.path().filename().c_str(), native.filename().c_str()) == 0 && e.is_regular_file(ec))
        return e.path().string();
    }
    return std::string();
  };
  // Blanks alone separate the words, and a run of them counts as one.
  auto split = [args](const std::string &rest) {
    size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && rest[i] == ' ') ++i;
      size_t j = i;
      while (j < rest.size() && rest[j] != ' ') ++j;
      if (j > i) args->push_back(rest.substr(i, j - i));
      i = j;
    }
  };
  args->clear();
  if (!image.empty() && image[0] == '"') {
    size_t end = image.find('"', 1);
    // A quote that is not closed gives no program, which start_service reports as
    // ERROR_FILE_NOT_FOUND.
    if (end == std::string::npos) return std::string();
    split(image.substr(end + 1));
    return resolve(image.substr(1, end - 1));
  }
  std::string r = resolve(image);
  // The whole text did not name a file. For C:\svc\a.exe -k x the part up to the first blank is
  // looked up, and -k and x become arguments. An unquoted path with blanks that does exist was
  // already taken whole, without arguments.
  if (r.empty() && image.find(' ') != std::string::npos) {
    r = resolve(image.substr(0, image.find(' ')));
    split(image.substr(image.find(' ')));
  }
  return r;
}

// Removes a service once three things hold: it is marked, no handle is open and it is stopped. It
// is called with g_m held wherever the last of these may just have come true: after a handle
// closes and after a process ends. The entry may be gone on return, so references to it must not
// be used afterwards.
void delete_if_due(const std::string &key) {
  auto it = g_rt.find(key);
  if (it == g_rt.end()) return;
  Runtime &r = it->second;
  if (!r.marked_delete || r.open_handles > 0 || r.status.dwCurrentState != SERVICE_STOPPED) return;
  // RegDeleteKeyA refuses a key that has subkeys, so the tree below it goes first.
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, key_of(r.name).c_str());
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, key_of(r.name).c_str());
  g_rt.erase(it);
}

// Finds or creates the entry, with g_m held. The type follows the registry only while the service
// is stopped, so a running one keeps the type it was started with. The delete mark is set here but
// not cleared.
Runtime &runtime(const Config &c) {
  Runtime &r = g_rt[lower(c.name)];
  r.name = c.name;
  if (r.status.dwCurrentState == SERVICE_STOPPED) r.status.dwServiceType = c.type;
  if (c.delete_flag) r.marked_delete = true;
  return r;
}

// ---------------------------------------------------------------- start

DWORD pipe_timeout_ms() {
  HKEY k;
  DWORD v = 30000;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control", 0, KEY_READ, &k) == ERROR_SUCCESS) {
    v = read_dword(k, "ServicesPipeTimeout", 30000);
    RegCloseKey(k);
  }
  // A configured 0 counts as not set; otherwise a start would time out at once.
  return v ? v : 30000;
}

// Gives 32 hex digits from two 64-bit numbers. The generator is shared and has no lock of its own;
// its caller start_service holds g_m.
std::string new_token() {
  static std::mt19937_64 rng(std::random_device{}());
  char buf[40];
  snprintf(buf, sizeof(buf), "%016llx%016llx", static_cast<unsigned long long>(rng()),
           static_cast<unsigned long long>(rng()));
  return buf;
}

// Starts a service and waits for its dispatcher. Called with g_m held.
DWORD start_service(std::unique_lock<std::mutex> &lock, const std::string &name,
                    const std::vector<std::string> &args) {
  Config c;
  if (!read_config(name, &c)) return ERROR_SERVICE_DOES_NOT_EXIST;
  // r is valid up to the first wait below. Waiting releases g_m, and the entry may be erased or
  // belong to a newer process afterwards, so later steps search by key.
  Runtime &r = runtime(c);
  const std::string key = lower(c.name);
  if (r.marked_delete) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (c.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  if (r.status.dwCurrentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
  if (r.pid != 0) {
    // The last process said it stopped and is on its way out: give it a
    // moment, then make sure it is gone before another one starts.
    const std::string k = lower(c.name);
    // The old pid is remembered because another caller may start the service during the wait; a
    // pid that differs from it means the old process has been reaped.
    const pid_t old = r.pid;
    g_cv.wait_for(lock, std::chrono::seconds(5), [&] { return !g_rt.count(k) || g_rt[k].pid != old; });
    if (!g_rt.count(k)) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (g_rt[k].pid == old) {
      kill(old, SIGKILL);
      g_cv.wait_for(lock, std::chrono::seconds(5), [&] { return !g_rt.count(k) || g_rt[k].pid != old; });
    }
    if (!g_rt.count(k) || g_rt[k].pid != 0 || g_rt[k].status.dwCurrentState != SERVICE_STOPPED)
      return ERROR_SERVICE_ALREADY_RUNNING;
    // Begins again from the top, because the configuration, the delete mark or the shutdown flag
    // may have changed while the lock was released.
    return start_service(lock, name, args);
  }
  if (g_stop) return ERROR_SHUTDOWN_IN_PROGRESS;
  std::vector<std::string> cmdline;
  const std::string program = program_of(c.path, &cmdline);
  if (program.empty()) return ERROR_FILE_NOT_FOUND;
  // Set before g_m is released: a second starter now gets ERROR_SERVICE_ALREADY_RUNNING, and
  // serve_dispatcher accepts a token in this state alone.
  r.status = SERVICE_STATUS{c.type, SERVICE_START_PENDING, 0, 0, 0, 0, 2000};
  r.token = new_token();
  r.dispatcher.reset();
  r.ended = false;
  r.reads_held = false;
  // Marks this start. The spawn, the dispatcher's reader and the senders of controls compare it to
  // find out whether the entry still belongs to the process they deal with.
  const uint64_t gen = ++g_generation;
  r.generation = gen;
  // The fork is left to the main thread; this thread waits below until the new process has
  // connected, ended or run out of time.
  g_spawns.push_back(Spawn{key, program, cmdline, r.token, c.account.empty() ? "LocalSystem" : c.account, gen});
  g_cv.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(pipe_timeout_ms());
  for (;;) {
    auto it = g_rt.find(key);
    if (it == g_rt.end() || it->second.generation != gen) return ERROR_PROCESS_ABORTED;
    Runtime &cur = it->second;
    if (cur.dispatcher) {
      Out run;
      run.u32(OpRunService).str(cur.name).u32(static_cast<uint32_t>(args.size()));
      for (const auto &a : args) run.str(a);
      // The copy keeps the Peer alive without the lock, and releasing the lock keeps a slow write
      // from holding up the other clients. Success means the service was told to run, not that it
      // has reported SERVICE_RUNNING.
      auto peer = cur.dispatcher;
      lock.unlock();
      peer->send(run);
      lock.lock();
      return ERROR_SUCCESS;
    }
    // The process ended before it connected, or the fork failed.
    if (cur.status.dwCurrentState == SERVICE_STOPPED) return ERROR_PROCESS_ABORTED;
    // A dispatcher that arrived just as the time ran out still counts: the loop goes round once
    // more and finds it.
    if (g_cv.wait_until(lock, deadline) == std::cv_status::timeout && !cur.dispatcher) {
      if (cur.pid > 0) kill(cur.pid, SIGKILL);
      // Not started yet: a new generation makes the main thread kill the
      // process it starts late instead of keeping it as this service's.
      else cur.generation = ++g_generation;
      cur.status.dwCurrentState = SERVICE_STOPPED;
      cur.status.dwWin32ExitCode = ERROR_SERVICE_REQUEST_TIMEOUT;
      // With its token gone, a process that connects late is refused by serve_dispatcher.
      cur.token.clear();
      return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
  }
}

// Runs on the main thread, whose life is the manager's, so that the
// children's death signal is tied to the manager process.
void spawn(const Spawn &s) {
  const std::string log = plat_RootDir() + "/run/" + s.key + ".log";
  // Everything that allocates is done before the fork, because the child of a program with several
  // threads may use only async-signal-safe calls until execve. The manager's own TLV_SCM_ and
  // TLV_SERVICE_ variables are left out, so its settings do not leak into services.
  std::vector<std::string> env_store;
  for (char **e = environ; e && *e; ++e)
    if (std::strncmp(*e, "TLV_SCM_", 8) != 0 && std::strncmp(*e, "TLV_SERVICE_", 12) != 0) env_store.emplace_back(*e);
  env_store.push_back("TLV_SCM_TOKEN=" + s.token);
  env_store.push_back("TLV_SERVICE_ACCOUNT=" + s.account);
  std::vector<char *> envp;
  // The pointers lead into env_store, so they are taken after the last string was added; growing
  // the vector could move the strings.
  for (auto &e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_store{s.program};
  arg_store.insert(arg_store.end(), s.args.begin(), s.args.end());
  std::vector<char *> argv;
  for (auto &a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string dir = fs::path(s.program).parent_path().string();
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The manager may die between the fork and prctl, and then no death signal would come. A
    // changed parent pid reveals that, and the child ends itself.
    if (getppid() != parent) _exit(127);
    signal(SIGTERM, SIG_DFL);
    // Output is appended, so the log keeps earlier runs. If it cannot be opened the service runs
    // anyway, with the output it inherited.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    if (chdir(dir.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  std::lock_guard<std::mutex> lock(g_m);
  auto it = g_rt.find(s.key);
  // The start may have been given up while the process was being forked. The late process is
  // killed, and reap still collects it although no entry holds its pid.
  if (it == g_rt.end() || it->second.generation != s.generation) {
    if (pid > 0) kill(pid, SIGKILL);
    return;
  }
  if (pid < 0) {
    it->second.status.dwCurrentState = SERVICE_STOPPED;
    it->second.status.dwWin32ExitCode = ERROR_NOT_ENOUGH_MEMORY;
  } else {
    // Spawning and reaping happen on the same thread, so the pid is recorded before reap can meet
    // it, even if the process ends at once.
    it->second.pid = pid;
  }
  g_cv.notify_all();
}

// A service's process has ended and all it said has been read: a service
// that did not say it stopped was aborted, and a control it did not answer
// finds it gone (one it answered keeps its answer).
void end_of_process(Runtime &r) {
  r.dispatcher.reset();
  // A service that reported SERVICE_STOPPED keeps its own exit codes; any other state is replaced.
  if (r.status.dwCurrentState != SERVICE_STOPPED)
    r.status = SERVICE_STATUS{r.status.dwServiceType, SERVICE_STOPPED, 0, ERROR_PROCESS_ABORTED, 0, 0, 0};
  if (!r.control_done) {
    r.control_done = true;
    r.control_err = ERROR_SERVICE_NOT_ACTIVE;
  }
}

// Collects ended children without blocking until none is left. Only the main thread calls it, from
// its loop and from shutdown_services. A pid that no entry holds, such as that of a late start, is
// just collected.
void reap() {
  for (;;) {
    int st = 0;
    pid_t pid = waitpid(-1, &st, WNOHANG);
    if (pid <= 0) return;
    std::lock_guard<std::mutex> lock(g_m);
    for (auto it = g_rt.begin(); it != g_rt.end(); ++it) {
      Runtime &r = it->second;
      if (r.pid != pid) continue;
      r.pid = 0;
      r.ended = true;
      r.token.clear();
      if (r.dispatcher) {
        // Its last words (the answer to a stop, its stopped state) may
        // still wait unread on its connection, and a busy machine may reap
        // it first: the connection's reader ends it once they are read.
        // The shutdown leaves what is queued readable and ends the
        // connection after it, even when a descendant kept the other end.
        ::shutdown(r.dispatcher->fd, SHUT_RD);
        break;
      }
      // With no dispatcher there is nothing left to read, so the end is settled here.
      end_of_process(r);
      delete_if_due(it->first);
      break;
    }
    g_cv.notify_all();
  }
}

// -------------------------------------------------------------- rights

DWORD map_manager(DWORD a) {
  // Each generic right adds the specific rights it stands for. The generic bits themselves lie in
  // the top byte, which the mask at the end cuts off, as later checks ask for specific rights.
  if (a & GENERIC_READ) a |= READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (a & GENERIC_WRITE) a |= READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (a & GENERIC_EXECUTE) a |= READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  if (a & GENERIC_ALL) a |= SC_MANAGER_ALL_ACCESS;
  // Every manager handle may connect.
  return (a & 0x00FFFFFF) | SC_MANAGER_CONNECT;
}

DWORD map_service(DWORD a) {
  if (a & GENERIC_READ)
    a |= READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
         SERVICE_ENUMERATE_DEPENDENTS;
  if (a & GENERIC_WRITE) a |= READ_CONTROL | SERVICE_CHANGE_CONFIG;
  if (a & GENERIC_EXECUTE) a |= READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  if (a & GENERIC_ALL) a |= SERVICE_ALL_ACCESS;
  // GENERIC_WRITE, for example, leaves READ_CONTROL and SERVICE_CHANGE_CONFIG, 0x00020002.
  return a & 0x00FFFFFF;
}

// The name becomes one part of a registry path and of a log file's path, where a separator would
// lead elsewhere; '/' also divides the names in a dependency list.
bool valid_name(const std::string &n) {
  return !n.empty() && n.size() <= 256 && n.find('/') == std::string::npos && n.find('\\') == std::string::npos;
}

// ----------------------------------------------------------- connections

struct Handle {
  bool manager = false;
  std::string key; // service, lower case
  DWORD access = 0;
};

// The error code comes first in the frame, and results follow it when there are some.
void reply(Peer &p, DWORD err, const Out *tail = nullptr) {
  Out f;
  f.u32(err);
  if (tail) f.b.insert(f.b.end(), tail->b.begin(), tail->b.end());
  p.send(f);
}

// Sends the structure as its seven DWORDs in the order they are declared; serve_dispatcher reads a
// service's report back the same way, so the two must change together.
void put_status(Out &o, const SERVICE_STATUS &s) {
  const DWORD *v = reinterpret_cast<const DWORD *>(&s);
  for (int i = 0; i < 7; ++i) o.u32(v[i]);
}

// Needs g_m. A service without an entry reads as stopped.
SERVICE_STATUS status_of(const std::string &key) {
  auto it = g_rt.find(key);
  if (it != g_rt.end()) return it->second.status;
  return SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
}

// Sends a control to a service's dispatcher and waits for its handler.
// Called with g_m held.
DWORD send_control(std::unique_lock<std::mutex> &lock, const std::string &key, DWORD control) {
  // Waits for an earlier control to be finished by the sender that set the flag. The service may
  // have been removed or have lost its connection by then, so it is looked up afresh.
  g_cv.wait(lock, [&] { return !g_rt.count(key) || !g_rt[key].control_busy; });
  auto it = g_rt.find(key);
  if (it == g_rt.end() || !it->second.dispatcher) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  Runtime &r = it->second;
  r.control_busy = true;
  // Cleared before the lock is released, because the answer may arrive before this thread has the
  // lock again.
  r.control_done = false;
  if (g_read_after_end && control == SERVICE_CONTROL_STOP) r.reads_held = true;
  auto peer = r.dispatcher;
  const uint64_t gen = r.generation;
  Out f;
  f.u32(OpSendControl).str(r.name).u32(control);
  lock.unlock();
  bool sent = peer->send(f);
  lock.lock();
  // Stays the result when the send fails or 30 seconds pass without an answer.
  DWORD err = ERROR_SERVICE_REQUEST_TIMEOUT;
  if (sent) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    g_cv.wait_until(lock, deadline, [&] {
      auto i = g_rt.find(key);
      return i == g_rt.end() || i->second.generation != gen || i->second.control_done;
    });
  }
  it = g_rt.find(key);
  if (it != g_rt.end()) {
    if (it->second.control_done) err = it->second.control_err;
    it->second.control_busy = false;
  }
  g_cv.notify_all();
  return err;
}

// Turns a connection into a service's own: the token tells which service it belongs to, and from
// then on this thread reads the service's reports. An empty token is refused first, since services
// that are not starting hold an empty one.
void serve_dispatcher(const std::shared_ptr<Peer> &peer, In &in) {
  std::string token;
  in.str(&token);
  std::string key;
  uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> lock(g_m);
    for (auto &[k, r] : g_rt)
      if (!token.empty() && r.token == token && !r.dispatcher && r.status.dwCurrentState == SERVICE_START_PENDING) {
        key = k;
        gen = r.generation;
        r.token.clear();
      }
  }
  // The answer goes out before the starter may send the service its start.
  reply(*peer, key.empty() ? ERROR_FAILED_SERVICE_CONTROLLER_CONNECT : ERROR_SUCCESS);
  if (key.empty()) return;
  {
    std::lock_guard<std::mutex> lock(g_m);
    auto it = g_rt.find(key);
    // The lock was released for the reply, so the entry may be gone or belong to a newer start.
    if (it == g_rt.end() || it->second.generation != gen) return;
    it->second.dispatcher = peer;
    // Wakes start_service, which now sends the service its start.
    g_cv.notify_all();
  }
  std::vector<uint8_t> body;
  // Ends when the process closes its side, or after reap has shut down reading and the queued
  // frames are used up. No lock is held while waiting for a frame.
  while (recv_frame(peer->fd, &body)) {
    In m(body);
    const uint32_t op = m.u32();
    std::unique_lock<std::mutex> lock(g_m);
    // Passes at once unless the test setting holds the reads back until the process has been
    // reaped.
    g_cv.wait(lock, [&] {
      auto i = g_rt.find(key);
      return i == g_rt.end() || i->second.generation != gen || !i->second.reads_held || i->second.ended;
    });
    auto it = g_rt.find(key);
    if (it == g_rt.end() || it->second.generation != gen) break;
    Runtime &r = it->second;
    if (op == OpStatus) {
      std::string name;
      m.str(&name);
      SERVICE_STATUS s;
      DWORD *v = reinterpret_cast<DWORD *>(&s);
      // The values go into a local copy, so a short frame or another service's name leaves the
      // kept status as it was.
      for (int i = 0; i < 7; ++i) v[i] = m.u32();
      if (m.bad || strcasecmp(name.c_str(), r.name.c_str()) != 0) continue;
      // The exit code reads as Windows shows it: a service-specific code
      // only with ERROR_SERVICE_SPECIFIC_ERROR.
      if (s.dwWin32ExitCode != ERROR_SERVICE_SPECIFIC_ERROR) s.dwServiceSpecificExitCode = 0;
      // A stopped service takes no controls whatever it sent, so a query shows it as not
      // stoppable.
      if (s.dwCurrentState == SERVICE_STOPPED) s.dwControlsAccepted = 0;
      r.status = s;
    } else if (op == OpControlDone) {
      r.control_err = m.u32();
      r.control_done = true;
    }
    g_cv.notify_all();
  }
  std::lock_guard<std::mutex> lock(g_m);
  auto it = g_rt.find(key);
  if (it != g_rt.end() && it->second.generation == gen) {
    Runtime &r = it->second;
    r.dispatcher.reset();
    // If the process was already reaped, reap left the final steps to this thread. If it still
    // lives, only the waiting control is answered; its state stays as last reported, and reap,
    // finding no dispatcher, settles the end later.
    if (r.ended) {
      end_of_process(r);
      delete_if_due(key);
    } else if (!r.control_done) {
      r.control_done = true;
      r.control_err = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
  }
  g_cv.notify_all();
}

// Called with g_m held. A manager handle belongs to no service and changes no count; closing a
// service's last handle may remove a marked service.
void close_handle(std::map<uint32_t, Handle> &handles, uint32_t id) {
  auto it = handles.find(id);
  if (it == handles.end()) return;
  if (!it->second.manager) {
    auto r = g_rt.find(it->second.key);
    if (r != g_rt.end()) {
      --r->second.open_handles;
      delete_if_due(it->second.key);
    }
  }
  handles.erase(it);
}

// Serves one client until its connection ends. serve has already read the first frame, hence the
// loop that tests at its end. The handles belong to this thread alone, and their numbers mean
// nothing on another connection.
void serve_client(const std::shared_ptr<Peer> &peer, std::vector<uint8_t> first) {
  std::map<uint32_t, Handle> handles;
  uint32_t next_id = 1;
  std::vector<uint8_t> body = std::move(first);
  do {
    In in(body);
    const uint32_t op = in.u32();
    // The connection is a service's, not a client's; it does not return to client requests
    // afterwards.
    if (op == OpDispatch) {
      serve_dispatcher(peer, in);
      break;
    }
    if (op == OpProcessId) {
      Out t;
      t.u32(static_cast<uint32_t>(getpid()));
      reply(*peer, ERROR_SUCCESS, &t);
      continue;
    }
    if (op == OpShutdownManager) {
      // Stored before g_stop is set, so the main thread finds the new limit once it sees the flag.
      g_stop_timeout = in.u32();
      ++g_stop_requesters;
      g_stop = true;
      g_cv.notify_all();
      // The daemon ends with this connection still open: its end is the answer.
      while (recv_frame(peer->fd, &body)) {
      }
      break;
    }
    if (op == OpOpenManager) {
      const DWORD access = in.u32();
      if (in.bad) break;
      std::lock_guard<std::mutex> lock(g_m);
      const uint32_t id = next_id++;
      handles[id] = Handle{true, std::string(), map_manager(access)};
      Out t;
      t.u32(id);
      reply(*peer, ERROR_SUCCESS, &t);
      continue;
    }
    const uint32_t id = in.u32();
    // Held for the rest of the request, except where start_service or send_control waits. It
    // belongs to the loop's body, so it is released before the next frame is awaited.
    std::unique_lock<std::mutex> lock(g_m);
    auto hit = handles.find(id);
    if (hit == handles.end()) {
      if (op == OpClose) {
        reply(*peer, ERROR_INVALID_HANDLE);
        continue;
      }
      lock.unlock();
      reply(*peer, ERROR_INVALID_HANDLE);
      continue;
    }
    // A copy, so the handle's data stays usable after close_handle has erased the entry.
    Handle h = hit->second;
    // A right made of several bits is granted only if each of them is.
    auto need = [&](DWORD right) { return (h.access & right) == right; };
    switch (op) {
    case OpClose:
      close_handle(handles, id);
      reply(*peer, ERROR_SUCCESS);
      break;
    case OpOpenService: {
      std::string name;
      in.str(&name);
      const DWORD access = in.u32();
      Config c;
      if (in.bad || !h.manager) reply(*peer, ERROR_INVALID_HANDLE);
      else if (!need(SC_MANAGER_CONNECT)) reply(*peer, ERROR_ACCESS_DENIED);
      else if (!valid_name(name)) reply(*peer, ERROR_INVALID_NAME);
      else if (!read_config(name, &c)) reply(*peer, ERROR_SERVICE_DOES_NOT_EXIST);
      else {
        Runtime &r = runtime(c);
        // Keeps the service from being removed while the handle is open. A service marked for
        // deletion can still be opened.
        ++r.open_handles;
        const uint32_t nid = next_id++;
        handles[nid] = Handle{false, lower(c.name), map_service(access)};
        Out t;
        t.u32(nid);
        reply(*peer, ERROR_SUCCESS, &t);
      }
      break;
    }
    case OpCreateService: {
      Config c;
      // The fields are read in the order the client writes them, and are read before any check so
      // that in.bad covers the whole request.
      in.str(&c.name);
      bool has_display = in.str(&c.display);
      const DWORD access = in.u32();
      c.type = in.u32();
      c.start = in.u32();
      c.errctl = in.u32();
      in.str(&c.path);
      in.str(&c.group);
      in.str(&c.deps);
      in.str(&c.account);
      if (!has_display || c.display.empty()) c.display = c.name;
      if (c.account.empty()) c.account = "LocalSystem";
      Config existing;
      const DWORD base_type = c.type & ~static_cast<DWORD>(SERVICE_INTERACTIVE_PROCESS);
      if (in.bad || !h.manager) reply(*peer, ERROR_INVALID_HANDLE);
      else if (!need(SC_MANAGER_CREATE_SERVICE)) reply(*peer, ERROR_ACCESS_DENIED);
      else if (!valid_name(c.name)) reply(*peer, ERROR_INVALID_NAME);
      else if ((base_type != SERVICE_WIN32_OWN_PROCESS && base_type != SERVICE_WIN32_SHARE_PROCESS) ||
               c.start < SERVICE_AUTO_START || c.start > SERVICE_DISABLED || c.errctl > SERVICE_ERROR_CRITICAL ||
               c.path.empty())
        reply(*peer, ERROR_INVALID_PARAMETER);
      else if (read_config(c.name, &existing))
        reply(*peer, runtime(existing).marked_delete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
      else if (DWORD err = write_config(c); err != ERROR_SUCCESS) reply(*peer, err);
      else {
        Runtime &r = runtime(c);
        // Begins with a blank record, whatever an entry of this name held before. The handle is
        // counted after this, or the reset would lose it.
        r = Runtime{};
        r.name = c.name;
        r.status.dwServiceType = c.type;
        ++r.open_handles;
        const uint32_t nid = next_id++;
        handles[nid] = Handle{false, lower(c.name), map_service(access)};
        Out t;
        t.u32(nid);
        reply(*peer, ERROR_SUCCESS, &t);
      }
      break;
    }
    case OpDeleteService: {
      auto r = g_rt.find(h.key);
      if (h.manager || r == g_rt.end()) reply(*peer, ERROR_INVALID_HANDLE);
      else if (!need(DELETE)) reply(*peer, ERROR_ACCESS_DENIED);
      else if (r->second.marked_delete) reply(*peer, ERROR_SERVICE_MARKED_FOR_DELETE);
      else {
        // Marking is all that happens now: the caller's own handle is still open, so the service
        // goes at the last close at the earliest. The flag in the registry lets boot_services
        // finish the deletion if the manager ends first.
        r->second.marked_delete = true;
        HKEY k;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_of(r->second.name).c_str(), 0, KEY_SET_VALUE, &k) == ERROR_SUCCESS) {
          set_dword(k, "DeleteFlag", 1);
          RegCloseKey(k);
        }
        reply(*peer, ERROR_SUCCESS);
      }
      break;
    }
    case OpQueryStatus: {
      Out t;
      if (h.manager) reply(*peer, ERROR_INVALID_HANDLE);
      else if (!need(SERVICE_QUERY_STATUS)) reply(*peer, ERROR_ACCESS_DENIED);
      else {
        put_status(t, status_of(h.key));
        reply(*peer, ERROR_SUCCESS, &t);
      }
      break;
    }
    case OpControl: {
      const DWORD control = in.u32();
      // Zero means a client may not send this control. That covers SERVICE_CONTROL_SHUTDOWN, which
      // shutdown_services alone sends; codes 128 to 255 are the service's own.
      DWORD right = 0;
      if (control == SERVICE_CONTROL_STOP) right = SERVICE_STOP;
      else if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) right = SERVICE_PAUSE_CONTINUE;
      else if (control == SERVICE_CONTROL_INTERROGATE) right = SERVICE_INTERROGATE;
      else if (control >= 128 && control <= 255) right = SERVICE_USER_DEFINED_CONTROL;
      if (h.manager || in.bad) {
        reply(*peer, ERROR_INVALID_HANDLE);
        break;
      }
      if (!right) {
        reply(*peer, ERROR_INVALID_SERVICE_CONTROL);
        break;
      }
      if (!need(right)) {
        reply(*peer, ERROR_ACCESS_DENIED);
        break;
      }
      SERVICE_STATUS s = status_of(h.key);
      // Stays 0 for interrogate and the service's own codes, which need no accept bit and are
      // refused only while the service is stopped, starting or stopping.
      DWORD accept_bit = 0;
      if (control == SERVICE_CONTROL_STOP) accept_bit = SERVICE_ACCEPT_STOP;
      if (right == SERVICE_PAUSE_CONTINUE) accept_bit = SERVICE_ACCEPT_PAUSE_CONTINUE;
      DWORD err = ERROR_SUCCESS;
      if (s.dwCurrentState == SERVICE_STOPPED) err = ERROR_SERVICE_NOT_ACTIVE;
      else if (s.dwCurrentState == SERVICE_START_PENDING || s.dwCurrentState == SERVICE_STOP_PENDING ||
               (accept_bit && !(s.dwControlsAccepted & accept_bit)))
        err = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
      else err = send_control(lock, h.key, control);
      Out t;
      // Read again, because the service may have reported a new state while it handled the
      // control. It is sent along with an error too.
      put_status(t, status_of(h.key));
      reply(*peer, err, &t);
      break;
    }
    case OpStart: {
      const uint32_t argc = in.u32();
      std::vector<std::string> args;
      // Stops at the first argument that cannot be read, so a large count in a short frame does no
      // work, and takes at most 1024.
      for (uint32_t i = 0; i < argc && !in.bad && i < 1024; ++i) {
        std::string a;
        in.str(&a);
        args.push_back(a);
      }
      if (h.manager || in.bad) reply(*peer, ERROR_INVALID_HANDLE);
      else if (!need(SERVICE_START)) reply(*peer, ERROR_ACCESS_DENIED);
      else {
        auto r = g_rt.find(h.key);
        const std::string name = r != g_rt.end() ? r->second.name : h.key;
        // Other clients are served while this waits, since start_service releases the lock; this
        // connection gets its reply once the start has succeeded or failed.
        reply(*peer, start_service(lock, name, args));
      }
      break;
    }
    case OpQueryConfig: {
      Config c;
      auto r = g_rt.find(h.key);
      if (h.manager) reply(*peer, ERROR_INVALID_HANDLE);
      else if (!need(SERVICE_QUERY_CONFIG)) reply(*peer, ERROR_ACCESS_DENIED);
      else if (r == g_rt.end() || !read_config(r->second.name, &c)) reply(*peer, ERROR_SERVICE_DOES_NOT_EXIST);
      else {
        Out t;
        t.u32(c.type).u32(c.start).u32(c.errctl).str(c.path).str(c.group).str(c.deps).str(c.account).str(c.display);
        reply(*peer, ERROR_SUCCESS, &t);
      }
      break;
    }
    case OpChangeConfig: {
      const DWORD type = in.u32(), start = in.u32(), errctl = in.u32();
      std::string path, group, deps, account, display;
      // A string that was not sent leaves its setting alone, while an empty one resets it: the
      // account to LocalSystem, the display name to the service's name, group and dependencies to
      // none. An empty path is refused.
      const bool has_path = in.str(&path), has_group = in.str(&group), has_deps = in.str(&deps),
                 has_account = in.str(&account), has_display = in.str(&display);
      Config c;
      auto r = g_rt.find(h.key);
      if (h.manager || in.bad) reply(*peer, ERROR_INVALID_HANDLE);
      else if (!need(SERVICE_CHANGE_CONFIG)) reply(*peer, ERROR_ACCESS_DENIED);
      else if (r == g_rt.end() || !read_config(r->second.name, &c)) reply(*peer, ERROR_SERVICE_DOES_NOT_EXIST);
      else if (r->second.marked_delete) reply(*peer, ERROR_SERVICE_MARKED_FOR_DELETE);
      else if ((type != SERVICE_NO_CHANGE && ((type & ~static_cast<DWORD>(SERVICE_INTERACTIVE_PROCESS)) != SERVICE_WIN32_OWN_PROCESS &&
                                              (type & ~static_cast<DWORD>(SERVICE_INTERACTIVE_PROCESS)) != SERVICE_WIN32_SHARE_PROCESS)) ||
               (start != SERVICE_NO_CHANGE && (start < SERVICE_AUTO_START || start > SERVICE_DISABLED)) ||
               (errctl != SERVICE_NO_CHANGE && errctl > SERVICE_ERROR_CRITICAL) || (has_path && path.empty()))
        reply(*peer, ERROR_INVALID_PARAMETER);
      else {
        // The changes are laid over a record just read, then the whole record is written. A
        // running service goes on as it is; its next start reads the new path and account.
        if (type != SERVICE_NO_CHANGE) c.type = type;
        if (start != SERVICE_NO_CHANGE) c.start = start;
        if (errctl != SERVICE_NO_CHANGE) c.errctl = errctl;
        if (has_path) c.path = path;
        if (has_group) c.group = group;
        if (has_deps) c.deps = deps;
        if (has_account) c.account = account.empty() ? "LocalSystem" : account;
        if (has_display) c.display = display.empty() ? c.name : display;
        reply(*peer, write_config(c));
      }
      break;
    }
    default:
      reply(*peer, ERROR_INVALID_FUNCTION);
    }
  } while (recv_frame(peer->fd, &body));
  // The client's handles close with its connection.
  std::lock_guard<std::mutex> lock(g_m);
  while (!handles.empty()) close_handle(handles, handles.begin()->first);
  g_cv.notify_all();
}

// The body of each connection's thread. It owns the descriptor and closes it at the end; a
// connection that sends no whole frame is simply closed.
void serve(int fd) {
  auto peer = std::make_shared<Peer>();
  peer->fd = fd;
  std::vector<uint8_t> body;
  if (recv_frame(fd, &body)) serve_client(peer, std::move(body));
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// ----------------------------------------------------------------- boot

// The services there are when the manager starts: those marked for
// deletion go, the auto-start ones are returned. Read before any client is
// served, so a service a client creates meanwhile is not taken for one
// that was there at boot and started behind the client's back.
std::vector<std::string> boot_services() {
  std::unique_lock<std::mutex> lock(g_m);
  std::vector<std::string> autos;
  for (const auto &name : all_services()) {
    Config c;
    if (!read_config(name, &c)) continue;
    // No handle and no process can exist yet, so a deletion left over from an earlier manager is
    // carried out at once.
    if (c.delete_flag) {
      RegDeleteTreeA(HKEY_LOCAL_MACHINE, key_of(c.name).c_str());
      RegDeleteKeyA(HKEY_LOCAL_MACHINE, key_of(c.name).c_str());
      continue;
    }
    runtime(c);
    if (c.start == SERVICE_AUTO_START) autos.push_back(c.name);
  }
  return autos;
}

// Starts the boot's auto-start services that are still set to start so.
void boot(const std::vector<std::string> &autos) {
  std::unique_lock<std::mutex> lock(g_m);
  // start_service waits for each dispatcher, so the services start one after another in registry
  // order. A failed start does not keep the next from being tried.
  for (const auto &name : autos) {
    Config c;
    if (read_config(name, &c) && c.start == SERVICE_AUTO_START) start_service(lock, c.name, {});
  }
}

// Shutdown: each running service that accepts it is told, the others and
// the late ones are killed.
void shutdown_services() {
  std::vector<std::string> keys;
  {
    std::lock_guard<std::mutex> lock(g_m);
    for (auto &[k, r] : g_rt)
      if (r.pid) keys.push_back(k);
  }
  // One thread for each service, so a slow handler does not use up the time of the others. Each
  // looks its service up again, as it may have ended meanwhile.
  std::vector<std::thread> senders;
  for (const auto &k : keys)
    senders.emplace_back([k] {
      std::unique_lock<std::mutex> lock(g_m);
      auto it = g_rt.find(k);
      if (it == g_rt.end()) return;
      if (it->second.dispatcher && (it->second.status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN)) {
        send_control(lock, k, SERVICE_CONTROL_SHUTDOWN);
      } else if (it->second.pid) {
        // A process that cannot be told is ended as the machine goes down.
        kill(it->second.pid, SIGKILL);
      }
    });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_stop_timeout.load());
  for (;;) {
    // The main loop has ended, so children are reaped here. Without it no pid would return to 0,
    // and the wait would last until the deadline.
    reap();
    bool any = false;
    {
      std::lock_guard<std::mutex> lock(g_m);
      for (auto &[k, r] : g_rt)
        if (r.pid) any = true;
    }
    if (!any || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    // The kill comes before the joins: a process that dies closes its connection, whose reader
    // then answers the pending control and lets the sender thread finish.
    std::lock_guard<std::mutex> lock(g_m);
    for (auto &[k, r] : g_rt)
      if (r.pid) kill(r.pid, SIGKILL);
  }
  for (auto &t : senders) t.join();
  // Gives the killed processes about one second, 200 rounds of 5 ms, to be collected.
  for (int i = 0; i < 200; ++i) {
    reap();
    bool any = false;
    {
      std::lock_guard<std::mutex> lock(g_m);
      for (auto &[k, r] : g_rt)
        if (r.pid) any = true;
    }
    if (!any) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Sets a flag and nothing more, because locks and condition variables must not be used in a signal
// handler.
void on_term(int) { g_signalled = 1; }

} // namespace

int main() {
  const std::string run = plat_RootDir() + "/run";
  std::error_code ec;
  fs::create_directories(run, ec);
  // One manager per root.
  int lock_fd = open((run + "/scm.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // If another manager holds the lock, the root is already served and this one leaves quietly. The
  // descriptor stays open for the life of the process, which keeps the lock; close-on-exec keeps
  // services from inheriting it.
  if (lock_fd < 0 || flock(lock_fd, LOCK_EX | LOCK_NB) != 0) return 0;
  const std::vector<std::string> autos = boot_services();
  const std::string sock_path = plat_ScmSocketPath();
  // A socket file left by an earlier manager would make bind fail. Holding the lock shows that no
  // other manager is using it.
  unlink(sock_path.c_str());
  int ls = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Equal length is refused as well, since the terminating null needs a byte too.
  if (ls < 0 || sock_path.size() >= sizeof(sa.sun_path)) return 1;
  std::memcpy(sa.sun_path, sock_path.c_str(), sock_path.size() + 1);
  if (bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(ls, 64) != 0) return 1;
  // Writing to a connection whose other end is gone then returns an error instead of ending the
  // manager.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, on_term);
  signal(SIGINT, on_term);

  std::thread([ls] {
    for (;;) {
      int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // An interrupted call or a client that gave up early does not end the accepting.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread(serve, fd).detach();
    }
  }).detach();
  // Needs a thread of its own: start_service waits for the main loop below to fork the process, so
  // on the main thread it would wait for itself.
  std::thread(boot, autos).detach();

  // The main thread: starts and reaps the service processes, and ends the
  // manager when asked, signalled, or when its root has been removed.
  int idle_checks = 0;
  for (;;) {
    std::deque<Spawn> todo;
    {
      std::unique_lock<std::mutex> lock(g_m);
      // The limit of 20 ms is what gets children reaped and signals noticed, since neither event
      // wakes this condition.
      g_cv.wait_for(lock, std::chrono::milliseconds(20), [] { return !g_spawns.empty() || g_stop.load(); });
      // Takes the whole queue at once; spawn runs without the lock held here and takes it itself.
      todo.swap(g_spawns);
    }
    for (const auto &s : todo) spawn(s);
    reap();
    if (g_signalled) g_stop = true;
    // Every 25th round, about twice a second when idle. A missing socket file is taken as a
    // removed root, and services then get 2 seconds to stop.
    if (++idle_checks % 25 == 0) {
      struct stat st;
      if (stat(sock_path.c_str(), &st) != 0) {
        g_stop_timeout = 2000;
        g_stop = true;
      }
    }
    if (g_stop) break;
  }
  shutdown_services();
  unlink(sock_path.c_str());
  // Skips the destructors of the globals, which the detached threads may still be using. The open
  // connections end with the process, which is what a client that asked for the shutdown waits
  // for.
  _exit(0);
}
