// A call through the console, as a person runs it: the stand-in program
// plays the far end from its standard input, the tsphost console loads the
// real provider (which loads the real driver) and prints what TAPI hears.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "host/setup.h"

namespace {

// A program with its standard input and output on pipes.
class Child {
 public:
  bool Start(const std::vector<std::string> &argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(in[1]);
      close(out[0]);
      std::vector<char *> args;
      for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    return pid_ > 0;
  }
  ~Child() { Stop(); }
  void Stop() {
    if (to_ >= 0) close(to_), to_ = -1;
    if (pid_ > 0) {
      int st = 0;
      for (int i = 0; i < 300 && waitpid(pid_, &st, WNOHANG) == 0; i++) usleep(100000);
      if (waitpid(pid_, &st, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
      }
      pid_ = -1;
    }
    if (from_ >= 0) close(from_), from_ = -1;
  }
  void Send(const std::string &line) {
    std::string l = line + "\n";
    ASSERT_EQ(write(to_, l.data(), l.size()), (ssize_t)l.size());
  }
  // Reads until the text appears (true) or the time runs out.
  bool Until(const std::string &text, int ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out_.find(text, seen_) == std::string::npos) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buf[4096];
      ssize_t n = read(from_, buf, sizeof(buf));
      if (n <= 0) return false;
      out_.append(buf, (size_t)n);
    }
    seen_ = out_.find(text, seen_) + text.size();
    return true;
  }
  const std::string &Out() const { return out_; }
  // Sends the command until the text appears in what it prints (a console
  // "wait" that an earlier event of the same kind satisfied is sent again).
  bool Eventually(const std::string &cmd, const std::string &text, int tries = 10) {
    for (int t = 0; t < tries; t++) {
      if (out_.find(text) != std::string::npos) return true;
      Send(cmd);
      Until(text, 3000);
    }
    return out_.find(text) != std::string::npos;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string out_;
  size_t seen_ = 0;
};

TEST(CallEventsConsole, TrunkCallOfferedAnsweredReleasedAndClosed) {
  std::string bin = host::bin_dir();
  for (const char *p : {"/tsphost", "/pbxstandin", "/TLV_TSP.so", "/TLV_COMT.so"})
    if (access((bin + p).c_str(), F_OK) != 0) GTEST_SKIP() << p << " is not built";
  std::string root = host::make_temp_root("console-calls");
  ASSERT_FALSE(root.empty());
  std::string err;
  ASSERT_EQ(host::install_driver(bin, &err), 0) << err;

  // The far end: a small PBX with 6 trunks; its port on the first line.
  std::string conf = root + "/pbx.conf";
  FILE *f = fopen(conf.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("preset small\ncounts extensions=4 trunks=6 virtual=2 voicemail=1 conference=1 groups=1 cap=0\n", f);
  fclose(f);
  Child pbx;
  ASSERT_TRUE(pbx.Start({bin + "/pbxstandin", "--config", conf, "--port", "0", "--print-port", "--until-stdin-eof",
                         "--quiet"}));
  ASSERT_TRUE(pbx.Until("\n", 10000)) << pbx.Out();
  host::ProviderSettings s;
  s.pbx_port = std::stoi(pbx.Out());
  ASSERT_EQ(host::seed_registry(s, &err), 0) << err;

  Child con;
  ASSERT_TRUE(con.Start({bin + "/tsphost"}));
  con.Send("load\nenum\ninit\nopen 0\nopen 8");
  ASSERT_TRUE(con.Until("line 8 open")) << con.Out();

  pbx.Send("offer T005 E001 0311112222");
  ASSERT_TRUE(pbx.Until("offer: 6 of 6 events sent")) << pbx.Out();
  ASSERT_TRUE(con.Eventually("wait 2000 LINE_CALLINFO", "LINE_CALLINFO line 0")) << con.Out();
  for (const char *want : {"LINE_NEWCALL line 8", "LINE_CALLSTATE line 8 call 1 OFFERING", "LINE_NEWCALL line 0", "OFFERING mode 0x0 media 0xe"})
    EXPECT_NE(con.Out().find(want), std::string::npos) << want << "\n" << con.Out();

  pbx.Send("answer T005 E001");
  ASSERT_TRUE(con.Eventually("wait 2000 LINE_CALLSTATE CONNECTED", "line 0 call 3 CONNECTED")) << con.Out();
  ASSERT_TRUE(con.Eventually("wait 2000 LINE_CALLSTATE CONNECTED", "line 8 call 1 CONNECTED")) << con.Out();
  pbx.Send("release T005 E001 T005");
  ASSERT_TRUE(con.Eventually("wait 2000 LINE_CALLSTATE IDLE", "line 0 call 3 IDLE")) << con.Out();
  ASSERT_TRUE(con.Eventually("wait 2000 LINE_CALLSTATE IDLE", "line 8 call 1 IDLE")) << con.Out();
  for (const char *c : {"3", "1"}) {
    con.Send(std::string("closecall ") + c);
    ASSERT_TRUE(con.Until(std::string("call ") + c + " closed")) << con.Out();
  }

  // A busy TAPI: the announcement comes again until it is taken.
  con.Send("refuse 2");
  ASSERT_TRUE(con.Until("the next 2 LINE_NEWCALLs are refused")) << con.Out();
  pbx.Send("call E002 E001 102");
  ASSERT_TRUE(con.Eventually("wait 2000 LINE_CALLSTATE OFFERING", "call 4 OFFERING")) << con.Out();
  con.Send("quit");
  con.Stop();
  pbx.Stop();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

} // namespace
