// The reg program, run as its own process against the test's root folder:
// what it writes is what RegQueryValueExA reads here, and the other way
// round; several processes writing at once lose nothing.
#include "plat/platform.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char **environ;

namespace {

// What one finished run left behind. code stays -1 when the pipe could not be made or the process
// did not exit by itself, so it matches none of the codes the tests expect.
struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

class RegTool : public ::testing::Test {
protected:
  void SetUp() override {
    const char *bin = std::getenv("TLV_BIN_DIR");
    ASSERT_NE(bin, nullptr) << "TLV_BIN_DIR names the folder of the built programs";
    reg_ = std::string(bin) + "/reg";
    ASSERT_TRUE(std::filesystem::exists(reg_)) << reg_;
    char tmpl[] = "/tmp/tlv-regtool-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Points this process's registry calls at the new folder. spawn hands the same folder to the
    // child as TLV_ROOT, and sharing it is what lets each side see the other's writes.
    plat_SetRoot(root_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Starts reg with args and returns at once with its pid, which the caller must pass to waitpid.
  // out_fd and err_fd stay the caller's to close; a negative one leaves the child on this
  // process's own stream. input becomes the whole of the child's stdin. Returns -1 if the pipe or
  // the fork fails.
  pid_t spawn(const std::vector<std::string> &args, int out_fd, const std::string &input, int err_fd = -1) {
    int in_pipe[2];
    if (pipe(in_pipe) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in_pipe[0], 0);
      close(in_pipe[0]);
      // The child must drop its copy of the write end, or a read on stdin would wait for ever
      // instead of meeting end of file.
      close(in_pipe[1]);
      if (out_fd >= 0) dup2(out_fd, 1);
      if (err_fd >= 0) dup2(err_fd, 2);
      setenv("TLV_ROOT", root_.c_str(), 1);
      std::vector<char *> argv;
      argv.push_back(const_cast<char *>(reg_.c_str()));
      for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execve(reg_.c_str(), argv.data(), environ);
      // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied
      // from the test process, which exit would run and flush a second time.
      _exit(127);
    }
    close(in_pipe[0]);
    if (!input.empty()) (void)!write(in_pipe[1], input.data(), input.size());
    // Gives the child its end of file, and keeps the next spawned process from inheriting this end
    // and holding the pipe open.
    close(in_pipe[1]);
    return pid;
  }

  // Runs reg to its end and collects exit code, stdout and stderr. Stdout comes through a pipe and
  // stderr through a file, so there is a single pipe to drain and the child cannot block on the
  // other stream.
  Result run(const std::vector<std::string> &args, const std::string &input = "") {
    int p[2];
    Result r;
    if (pipe(p) != 0) return r;
    std::string err_file = root_ + "/reg.stderr";
    int err_fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = spawn(args, p[1], input, err_fd);
    // The parent's write end has to go before the read loop, which ends only when no process holds
    // one open.
    close(p[1]);
    close(err_fd);
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    // Waiting comes after the reading: a child with more output than the pipe holds would never
    // exit if nobody emptied it.
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (FILE *f = fopen(err_file.c_str(), "r")) {
      while ((n = static_cast<ssize_t>(fread(buf, 1, sizeof buf, f))) > 0) r.err.append(buf, static_cast<size_t>(n));
      fclose(f);
    }
    return r;
  }

  std::string reg_;
  std::string root_;
};

const char kCommon[] = "HKLM\\SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common";

TEST_F(RegTool, AddInAnotherProcessIsSeenByRegQueryValueEx) {
  Result r = run({"add", kCommon, "/v", "socktimer", "/t", "REG_SZ", "/d", "10", "/f"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "The operation completed successfully.\n");
  ASSERT_EQ(run({"add", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common", "/v", "OPMode", "/t",
                 "REG_DWORD", "/d", "0x1", "/f"})
                .code,
            0);

  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common", 0, KEY_QUERY_VALUE, &k),
            ERROR_SUCCESS);
  char text[4] = {};
  DWORD size = sizeof text, type = 0;
  ASSERT_EQ(RegQueryValueExA(k, "socktimer", nullptr, &type, reinterpret_cast<BYTE *>(text), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, 3u) << "reg stores REG_SZ with its NUL, as Windows' reg does";
  EXPECT_STREQ(text, "10");
  DWORD mode = 0;
  // The query before left 3 here, the length of the string; a DWORD needs the full 4.
  size = 4;
  ASSERT_EQ(RegQueryValueExA(k, "OPMode", nullptr, &type, reinterpret_cast<BYTE *>(&mode), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(mode, 1u);

  // A later change by another process replaces what this one read before.
  ASSERT_EQ(run({"add", kCommon, "/v", "OPMode", "/t", "REG_DWORD", "/d", "2", "/f"}).code, 0);
  // k has stayed open since before the second add, so an open handle must not go on serving old
  // data.
  ASSERT_EQ(RegQueryValueExA(k, "OPMode", nullptr, &type, reinterpret_cast<BYTE *>(&mode), &size), ERROR_SUCCESS);
  EXPECT_EQ(mode, 2u);
  RegCloseKey(k);
}

TEST_F(RegTool, QueryPrintsWhatThisProcessWrote) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(k, "language", 0, REG_SZ, reinterpret_cast<const BYTE *>("Japanese"), 8);
  DWORD v = 0x1f;
  RegSetValueExA(k, "OPMode", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4);
  RegSetValueExA(k, "blob", 0, REG_BINARY, reinterpret_cast<const BYTE *>("\x01\xab"), 2);
  // The literal's own closing NUL is the fifth byte: a, NUL, b, NUL, NUL, which is two strings and
  // the empty one that ends the list. reg prints the separator as a backslash and a zero.
  RegSetValueExA(k, "list", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>("a\0b\0"), 5);
  HKEY sub;
  RegCreateKeyExA(k, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
  RegCloseKey(sub);
  RegCloseKey(k);

  Result r = run({"query", kCommon});
  EXPECT_EQ(r.code, 0);
  // Values come in the order they were written, and after them the sub-key, by its full path
  // alone.
  EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common\n"
                   "    language    REG_SZ    Japanese\n"
                   "    OPMode    REG_DWORD    0x1f\n"
                   "    blob    REG_BINARY    01AB\n"
                   "    list    REG_MULTI_SZ    a\\0b\n"
                   "\n"
                   "HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common\\Sub\n");

  // The lookup ignores case, while the output keeps the spelling the value was stored with.
  r = run({"query", kCommon, "/v", "opmode"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common\n"
                   "    OPMode    REG_DWORD    0x1f\n\n");

  r = run({"query", kCommon, "/v", "missing"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR: The system was unable to find the specified registry key or value.\n");
  EXPECT_EQ(run({"query", "HKLM\\SOFTWARE\\Nowhere"}).code, 1);
}

TEST_F(RegTool, DeleteValuesAndKeys) {
  ASSERT_EQ(run({"add", kCommon, "/v", "a", "/d", "1", "/f"}).code, 0);
  ASSERT_EQ(run({"add", kCommon, "/v", "b", "/d", "2", "/f"}).code, 0);
  ASSERT_EQ(run({"add", std::string(kCommon) + "\\Child", "/ve", "/d", "x", "/f"}).code, 0);

  EXPECT_EQ(run({"delete", kCommon, "/v", "a", "/f"}).code, 0);
  EXPECT_EQ(run({"delete", kCommon, "/v", "a", "/f"}).code, 1);
  // Without /f the answer decides.
  EXPECT_EQ(run({"delete", kCommon, "/v", "b"}, "n\n").code, 1);
  EXPECT_EQ(run({"query", kCommon, "/v", "b"}).code, 0);
  EXPECT_EQ(run({"delete", kCommon, "/v", "b"}, "yes\n").code, 0);
  EXPECT_EQ(run({"query", kCommon, "/v", "b"}).code, 1);

  // Takes the whole subtree, Common and Child included, but leaves the parent SOFTWARE in place.
  EXPECT_EQ(run({"delete", "HKLM\\SOFTWARE\\Varnok", "/f"}).code, 0);
  HKEY k;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnok", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
}

TEST_F(RegTool, ViewsTypesAndBadInput) {
  // /reg:32 writes to the 32-bit view, which lies under Wow6432Node, so the same path without that
  // part must stay missing.
  ASSERT_EQ(run({"add", "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\InstallShield_X", "/v",
                 "DisplayVersion", "/d", "1.0", "/reg:32", "/f"})
                .code,
            0);
  HKEY k;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                          "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\InstallShield_X", 0,
                          KEY_READ, &k),
            ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\InstallShield_X",
                          0, KEY_READ, &k),
            ERROR_FILE_NOT_FOUND);

  // Command lines and the exit codes they must give. 4294967296 is 2 to the 32nd, one more than a
  // DWORD holds; "abc" has an odd number of hex digits and so no whole number of bytes; add
  // refuses a bare root. The type name is accepted in lower case.
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"add", "HKLM\\SOFTWARE\\T", "/v", "d", "/t", "REG_DWORD", "/d", "notanumber", "/f"}, 1},
      {{"add", "HKLM\\SOFTWARE\\T", "/v", "d", "/t", "REG_DWORD", "/d", "4294967296", "/f"}, 1},
      {{"add", "HKLM\\SOFTWARE\\T", "/v", "b", "/t", "REG_BINARY", "/d", "abc", "/f"}, 1},
      {{"add", "HKLM\\SOFTWARE\\T", "/v", "x", "/t", "REG_WHAT", "/f"}, 1},
      {{"add", "HKXX\\SOFTWARE\\T", "/v", "x", "/f"}, 1},
      {{"add", "HKLM", "/v", "x", "/f"}, 1},
      {{"query"}, 1},
      {{"frobnicate", "HKLM"}, 1},
      {{"query", "HKLM\\SOFTWARE", "/bogus"}, 1},
      {{"add", "HKLM\\SOFTWARE\\T", "/v", "e", "/t", "REG_EXPAND_SZ", "/d", "%ROOT%\\x", "/f"}, 0},
      {{"add", "HKLM\\SOFTWARE\\T", "/v", "q", "/t", "reg_qword", "/d", "0x100000000", "/f"}, 0},
  };
  for (const auto &c : cases) {
    std::string line;
    for (const auto &a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(run(c.args).code, c.code);
  }
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", 0, KEY_READ, &k), ERROR_SUCCESS);
  unsigned long long q = 0;
  DWORD size = 8, type = 0;
  EXPECT_EQ(RegQueryValueExA(k, "q", nullptr, &type, reinterpret_cast<BYTE *>(&q), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_QWORD));
  // 2 to the 32nd needs 33 bits, so this fails if any step cuts the number to a DWORD.
  EXPECT_EQ(q, 0x100000000ull);
  size = 4;
  // The refused adds for d must not have left a value behind.
  EXPECT_EQ(RegQueryValueExA(k, "d", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
}

// "/?" prints the usage, as reg.exe does, instead of pointing to it.
TEST_F(RegTool, HelpPrintsTheUsage) {
  // Usage requests with the line each must print. They count as success, so the text belongs on
  // stdout and stderr stays empty; the operation name may be in either case.
  struct Case {
    std::vector<std::string> args;
    const char *first;  // the usage line
  } cases[] = {
      {{"/?"}, "REG Operation [Parameter List]"},
      {{"-?"}, "REG Operation [Parameter List]"},
      {{"query", "/?"}, "REG QUERY KeyName [/v [ValueName] | /ve] [/s]"},
      {{"ADD", "/?"}, "REG ADD KeyName [/v ValueName | /ve] [/t Type]"},
      {{"delete", "/?"}, "REG DELETE KeyName [/v ValueName | /ve | /va] [/f]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    Result r = run(c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find(c.first), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // Each operation's usage names the options it takes.
  EXPECT_NE(run({"add", "/?"}).out.find("/d         The data"), std::string::npos);
  // Help beside other arguments is still a syntax error.
  EXPECT_EQ(run({"query", "HKLM\\SOFTWARE", "/?"}).code, 1);
}

TEST_F(RegTool, ProcessesWritingAtOnceLoseNothing) {
  constexpr int kWriters = 12;
  std::vector<pid_t> pids;
  // One descriptor serves all the writers, since their output is not checked, only their exit
  // codes and the values they leave.
  int devnull = open("/dev/null", O_WRONLY);
  for (int i = 0; i < kWriters; ++i)
    pids.push_back(spawn({"add", "HKLM\\SOFTWARE\\Race", "/v", "w" + std::to_string(i), "/t", "REG_DWORD", "/d",
                          std::to_string(i), "/f"},
                         devnull, ""));
  // This process writes too while they run.
  HKEY k;
  // Creates the key or opens it, whichever process came first, so no order of start is assumed.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  for (DWORD i = 0; i < 20; ++i)
    ASSERT_EQ(RegSetValueExA(k, ("self" + std::to_string(i)).c_str(), 0, REG_DWORD, reinterpret_cast<BYTE *>(&i), 4),
              ERROR_SUCCESS);
  for (pid_t p : pids) {
    int status = 0;
    waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  close(devnull);
  // Counted only after every child has been waited for; before that some of the 12 values could
  // still be missing.
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, static_cast<DWORD>(kWriters + 20));
  for (int i = 0; i < kWriters; ++i) {
    // 99 is none of the numbers written, 0 to 11, so a query that fills nothing cannot pass for a
    // match.
    DWORD v = 99, size = 4;
    EXPECT_EQ(RegQueryValueExA(k, ("w" + std::to_string(i)).c_str(), nullptr, nullptr, reinterpret_cast<BYTE *>(&v),
                               &size),
              ERROR_SUCCESS);
    EXPECT_EQ(v, static_cast<DWORD>(i));
  }
  RegCloseKey(k);
}

} // namespace
