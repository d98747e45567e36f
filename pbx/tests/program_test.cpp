// The program pbxstandin as scripts run it: a port on the first line, answers
// on that port, and an orderly end when standard input closes or on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "pbx/framing.h"

namespace {

std::string program() {
  const char* dir = std::getenv("TLV_BIN_DIR");
  return std::string(dir ? dir : "bin") + "/pbxstandin";
}

// A program left running by a failed check would hold the test's standard
// error open, and ctest would wait for it until its time-out: it is ended
// with its test.
struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
  Child() = default;
  Child(Child&& o) noexcept : pid(o.pid), in(o.in), out(o.out) { o.pid = -1; }
  Child(const Child&) = delete;
  ~Child() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

Child spawn(std::vector<std::string> args) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    std::vector<char*> argv;
    std::string prog = program();
    argv.push_back(prog.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  c.in = in[1];
  c.out = out[0];
  return c;
}

std::string read_line(int fd) {
  std::string line;
  char ch;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Bounds a failure only: a large configuration under a sanitizer on a
    // busy machine takes a while to start.
    if (::poll(&p, 1, 60000) <= 0 || ::read(fd, &ch, 1) != 1 || ch == '\n') return line;
    line += ch;
  }
}

int wait_exit(pid_t pid) {
  // Bounds a failure only: a program under a sanitizer on a busy machine
  // may take a while over its exit.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

pbx::Bytes ask(int port, const pbx::Bytes& payload) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pbx::Bytes got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    pbx::Bytes f = pbx::encode_frame(payload);
    (void)::send(fd, f.data(), f.size(), 0);
    pbx::FrameReader r;
    std::vector<pbx::FrameItem> items;
    while (items.empty()) {
      pollfd p{fd, POLLIN, 0};
      std::uint8_t buf[512];
      ssize_t n = ::poll(&p, 1, 60000) > 0 ? ::recv(fd, buf, sizeof buf, 0) : 0;
      if (n <= 0) break;
      r.feed(buf, static_cast<std::size_t>(n), items);
    }
    if (!items.empty()) got = items[0].payload;
  }
  ::close(fd);
  return got;
}

}  // namespace

TEST(Program, PrintsItsPortAnswersAndEndsWithStandardInput) {
  Child c = spawn({"--print-port", "--until-stdin-eof", "--quiet"});
  int port = std::atoi(read_line(c.out).c_str());
  ASSERT_GT(port, 0);
  EXPECT_EQ(ask(port, {'D', 5}), (pbx::Bytes{'d', 5, 2, 0}));
  ::close(c.in);
  EXPECT_EQ(wait_exit(c.pid), 0);
  ::close(c.out);
}

TEST(Program, LargePresetAndSigterm) {
  Child c = spawn({"--preset", "large", "--print-port", "--quiet"});
  int port = std::atoi(read_line(c.out).c_str());
  ASSERT_GT(port, 0);
  EXPECT_EQ(ask(port, {'D', 0}), (pbx::Bytes{'d', 0, 0x00, 0x02, 1, '2', '.', '0', '5', 4}));
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(wait_exit(c.pid), 0);
  ::close(c.in);
  ::close(c.out);
}

TEST(Program, BadConfigurationIsReported) {
  char path[] = "/tmp/pbxconfXXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const char text[] = "ext 1 color=red\n";
  ASSERT_EQ(::write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  ::close(fd);
  Child c = spawn({"--config", path, "--print-port"});
  EXPECT_EQ(wait_exit(c.pid), 1);
  ::unlink(path);
  ::close(c.in);
  ::close(c.out);
}
