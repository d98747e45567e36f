// startup_bench: how long the provider's start-up takes against the PBX
// stand-in, and how much memory it needs, for PBX models of several sizes;
// beside it the round trip of one raw start-up query on the PBX link.
//
//   startup_bench [--mid] [--large] [--config FILE] [--rounds N] [--socktimer S]
//   startup_bench --idle [SECONDS]
//
// Always runs the smallest model; --mid adds a mid-size one, --large the
// largest the provider can take (about 100,000 answer frames: it takes many
// minutes, since the link driver paces the frames it forwards), --config a
// stand-in configuration file. Each model runs in a child process of its own,
// so that its peak memory is its own.
//
// Beside each start-up it prints its floor: the waits the start-up is made
// to take whatever the machine, 4,020 ms of fixed sleeps and polls plus the
// driver's 5 ms pause after each answer frame it forwards; and the ratio of
// the measured time to that floor. Beside the peak memory it prints the
// tables' own size: what the provider's table regions map, and how much of
// that is resident.
//
// --idle starts the smallest model, opens every line and measures the CPU
// time of the whole process (host, provider, driver and stand-in) over
// SECONDS (60) of quiet.
#include <host/provider_run.h>
#include <pbx/config_file.h>
#include <pbx/framing.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Model {
  std::string name;
  pbx::Config config;
};

// Peak resident memory of this process so far, in kB (VmHWM).
long PeakKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Answer frames to the queries from index `from` on (the session state of
// the earlier ones is replayed first).
size_t AnswerFrames(const pbx::Config &config, const std::vector<pbx::Received> &received, size_t from = 0) {
  pbx::Session s;
  size_t n = 0;
  for (size_t i = 0; i < received.size(); i++) {
    size_t k = pbx::default_answers(config, received[i].payload, s).size();
    if (i >= from) n += k;
  }
  return n;
}

// The start-up's own waits: fixed sleeps and polls of the provider's
// start-up, and the driver's pause after every frame it forwards.
constexpr double kFixedWaitMs = 4020.0;
constexpr double kPerForwardedFrameMs = 5.0;

// The provider's table regions (the platform's anonymous mappings): their
// mapped size and resident part, in kB.
void TableRegionsKb(long *mapped, long *resident) {
  *mapped = 0;
  *resident = 0;
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool table = false;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit((unsigned char)line[0]) && line.find('-') != std::string::npos &&
        line.find(' ') != std::string::npos) {
      table = line.find("tlv-mapping") != std::string::npos;
      continue;
    }
    if (!table) continue;
    if (line.rfind("Size:", 0) == 0) *mapped += std::stol(line.substr(5));
    if (line.rfind("Rss:", 0) == 0) *resident += std::stol(line.substr(4));
  }
}

pbx::Config MidConfig() {
  pbx::Counts n;
  n.extensions = 100;
  n.trunks = 50;
  n.virtual_extensions = 20;
  n.voice_mail = 10;
  n.conference = 10;
  n.trunk_groups = 10;
  pbx::Config c = pbx::make_config(n);
  // A desk telephone's worth of keys each.
  for (auto &x : c.extensions)
    if (x.keys.size() > 24) x.keys.resize(24);
  for (unsigned s = 1; s <= 16; s++) {
    pbx::ParkSlot p;
    p.group = 1;
    p.slot = (std::uint8_t)s;
    p.partner = pbx::make_port(pbx::PortKind::Trunk, s);
    p.holder = pbx::make_port(pbx::PortKind::Extension, s);
    c.parks.push_back(p);
  }
  return c;
}

// One start-up in this (child) process; prints one result line.
int g_socktimer = 30;

int RunOne(const Model &m) {
  host::ProviderSettings settings;
  settings.socktimer = g_socktimer;
  host::ProviderRun run(m.config, settings);
  if (!run.start()) {
    printf("%-8s set-up failed: %s\n", m.name.c_str(), run.error().c_str());
    return 1;
  }
  long before = PeakKb();
  Clock::time_point t0 = Clock::now();
  LONG e = run.host().enum_devices();
  Clock::time_point t1 = Clock::now();
  // The enumeration's own queries go over a connection of their own; only
  // the answers to the start-up's queries are forwarded.
  size_t enum_queries = run.pbx().received().size();
  LONG i = e == 0 ? run.host().init() : e;
  Clock::time_point t2 = Clock::now();
  long after = PeakKb();
  long mapped = 0, resident = 0;
  TableRegionsKb(&mapped, &resident);
  double enum_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  double init_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
  std::vector<pbx::Received> got = run.pbx().received();
  size_t answers = AnswerFrames(m.config, got, enum_queries);
  double floor_ms = kFixedWaitMs + kPerForwardedFrameMs * (double)answers;
  printf("%-8s lines %5lu  queries %6zu  forwarded %7zu  enum %9.1f ms  init %10.1f ms  floor %10.1f ms  "
         "ratio %.4f (+%.2f %%)  peak %7ld kB (+%ld kB in start-up)  tables %ld kB mapped, %ld kB resident  "
         "%s (enum 0x%lx, init 0x%lx)\n",
         m.name.c_str(), (unsigned long)run.host().num_lines(), got.size() - enum_queries, answers, enum_ms, init_ms,
         floor_ms, init_ms / floor_ms, (init_ms / floor_ms - 1.0) * 100.0, after, after - before, mapped, resident,
         i == 0 ? "started" : "FAILED", (unsigned long)e, (unsigned long)i);
  if (i != 0) {
    // What the provider wrote about the failure.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(run.root(), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == "Tsp.Log") {
        std::ifstream in(it->path());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        printf("%s\n", text.size() > 3000 ? text.substr(text.size() - 3000).c_str() : text.c_str());
      }
  }
  fflush(stdout);
  if (i == 0) run.host().shutdown();
  return i == 0 ? 0 : 1;
}

// CPU time of this process, user and system, in seconds.
double CpuSeconds() {
  rusage ru = {};
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
         (double)ru.ru_stime.tv_usec / 1e6;
}

// Starts the smallest model, opens every line, then measures the CPU time
// the quiet process takes.
int RunIdle(int seconds) {
  host::ProviderSettings settings;
  settings.socktimer = g_socktimer;
  host::ProviderRun run(pbx::small_config(), settings);
  if (!run.start()) {
    printf("idle     set-up failed: %s\n", run.error().c_str());
    return 1;
  }
  LONG rc = run.host().enum_devices();
  if (rc == 0) rc = run.host().init();
  if (rc != 0) {
    printf("idle     start-up failed: 0x%lx\n", (unsigned long)rc);
    return 1;
  }
  DWORD lines = run.host().num_lines();
  for (DWORD l = 0; l < lines && rc == 0; l++) rc = run.host().open_line(l);
  if (rc != 0) {
    printf("idle     opening the lines failed: 0x%lx\n", (unsigned long)rc);
    return 1;
  }
  double c0 = CpuSeconds();
  Clock::time_point t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu = CpuSeconds() - c0;
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  printf("idle     lines %lu open  %.1f s  cpu %.4f s  = %.4f %% of one core\n", (unsigned long)lines, wall, cpu,
         100.0 * cpu / wall);
  fflush(stdout);
  for (DWORD l = 0; l < lines; l++) run.host().close_line(l);
  run.host().shutdown();
  return 0;
}

// Round trip of one "D" query on a raw TCP connection to the stand-in.
void RawRoundTrip(int rounds) {
  pbx::StandIn pbx(pbx::small_config());
  int port = pbx.start();
  if (port < 0) {
    printf("raw      stand-in did not start: %s\n", pbx.last_error().c_str());
    return;
  }
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || connect(s, (sockaddr *)&a, sizeof(a)) != 0) {
    printf("raw      connect failed\n");
    if (s >= 0) close(s);
    return;
  }
  pbx::Bytes q = pbx::encode_frame({'D', 1});
  std::vector<double> us;
  for (int r = 0; r < rounds; r++) {
    Clock::time_point t0 = Clock::now();
    if (send(s, q.data(), q.size(), 0) != (ssize_t)q.size()) break;
    // The answer "d" 1 with a 16-bit value: 10 02, length, payload, 10 03.
    unsigned char buf[64];
    size_t have = 0;
    bool done = false;
    while (!done) {
      ssize_t n = recv(s, buf + have, sizeof(buf) - have, 0);
      if (n <= 0) break;
      have += (size_t)n;
      done = have >= 4 && buf[have - 2] == 0x10 && buf[have - 1] == 0x03;
    }
    if (!done) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  close(s);
  if (us.empty()) {
    printf("raw      no answer\n");
    return;
  }
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  printf("raw      start-up query round trip on the PBX link (no driver): %zu rounds, mean %.1f us, median %.1f us, "
         "min %.1f us\n",
         us.size(), sum / (double)us.size(), us[us.size() / 2], us.front());
}

} // namespace

int main(int argc, char **argv) {
  std::vector<Model> models;
  models.push_back({"small", pbx::small_config()});
  int rounds = 1000;
  int idle = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--idle") {
      idle = 60;
      if (i + 1 < argc && argv[i + 1][0] != '-') idle = std::max(1, atoi(argv[++i]));
    } else if (a == "--mid") {
      models.push_back({"mid", MidConfig()});
    } else if (a == "--large") {
      models.push_back({"large", pbx::large_config()});
    } else if (a == "--config" && i + 1 < argc) {
      pbx::Config c;
      std::string error;
      if (!pbx::load_config_file(argv[++i], c, error)) {
        fprintf(stderr, "startup_bench: %s: %s\n", argv[i], error.c_str());
        return 2;
      }
      models.push_back({argv[i], c});
    } else if (a == "--socktimer" && i + 1 < argc) {
      g_socktimer = std::max(1, atoi(argv[++i]));
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, atoi(argv[++i]));
    } else {
      fprintf(stderr, "usage: startup_bench [--mid] [--large] [--config FILE] [--rounds N] [--socktimer S]\n"
                      "       startup_bench --idle [SECONDS]\n");
      return 2;
    }
  }
  if (idle > 0) return RunIdle(idle);

  int failed = 0;
  for (const Model &m : models) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) _exit(RunOne(m));
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      if (pid > 0 && !WIFEXITED(status)) printf("%-8s ended abnormally\n", m.name.c_str());
      failed++;
    }
  }
  pid_t pid = fork();
  if (pid == 0) {
    RawRoundTrip(rounds);
    fflush(stdout);
    _exit(0);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return failed == 0 ? 0 : 1;
}
