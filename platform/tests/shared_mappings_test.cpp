// Named mappings between processes of one root: real child processes hold,
// change and give up a mapping; one is killed while holding it.
#include <windows.h>

#include "plat/platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

// A mapping_holder child with a pipe to its input and one from its output.
class Holder {
 public:
  Holder(const std::string &root, const char *mode, const char *name, const char *size) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string env_root = "TLV_ROOT=" + root;
    std::vector<char *> env;
    for (char **e = environ; *e; ++e)
      if (std::strncmp(*e, "TLV_ROOT=", 9) != 0) env.push_back(*e);
    env.push_back(env_root.data());
    env.push_back(nullptr);
    const char *argv[] = {MAPPING_HOLDER, mode, name, size, nullptr};
    if (posix_spawn(&pid_, MAPPING_HOLDER, &fa, nullptr, const_cast<char **>(argv), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = fdopen(out[0], "r");
  }
  ~Holder() {
    end();
    if (from_) fclose(from_);
  }
  // The child's next line of output ("" at its end).
  std::string line() {
    char buf[256];
    if (!from_ || !fgets(buf, sizeof buf, from_)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string ask(const std::string &command) {
    std::string l = command + "\n";
    if (write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
    return line();
  }
  // Ends it by closing its input; its exit status.
  int end() {
    if (to_ >= 0) close(to_);
    to_ = -1;
    return reap();
  }
  int kill_hard() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    return reap();
  }

 private:
  int reap() {
    int status = -1;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  pid_t pid_ = -1;
  int to_ = -1;
  FILE *from_ = nullptr;
};

class SharedMappings : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tlv-shmap-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("TLV_ROOT", root_.c_str(), 1);
    plat_SetRoot(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  HANDLE create(const char *name, DWORD size, DWORD protect = PAGE_READWRITE) {
    return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, protect, 0, size, name);
  }
  std::string root_;
};

TEST_F(SharedMappings, ProcessesOfTheRootShareOneMappingUntilTheLastHolderEnds) {
  const char *name = "Varnok_Test_Shared";
  Holder first(root_, "create", name, "4096");
  ASSERT_EQ(first.line(), "new text=");
  ASSERT_EQ(first.ask("write from the child"), "written");

  // This process meets the child's mapping: the name exists, the bytes are its.
  HANDLE m = create(name, 4096);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  auto *view = static_cast<char *>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  EXPECT_STREQ(view, "from the child");
  std::strcpy(view, "from the parent");
  EXPECT_EQ(first.ask("read"), "text=from the parent");

  // The creator ends; this process still holds it, so a newcomer finds it.
  EXPECT_EQ(first.end(), 0);
  Holder second(root_, "open", name, "0");
  EXPECT_EQ(second.line(), "new text=from the parent") << "OpenFileMapping reports no ALREADY_EXISTS";
  EXPECT_EQ(second.end(), 0);

  // Once every holder is gone, the name is free and a new mapping starts empty.
  UnmapViewOfFile(view);
  CloseHandle(m);
  SetLastError(0);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_WRITE, FALSE, name), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  Holder third(root_, "create", name, "4096");
  EXPECT_EQ(third.line(), "new text=");
  EXPECT_EQ(third.end(), 0);
  EXPECT_FALSE(fs::exists(root_ + "/run/mappings/Varnok_Test_Shared")) << "the last holder removes the file";
}

TEST_F(SharedMappings, AHolderKilledWhileHoldingFreesTheName) {
  const char *name = "Varnok_Test_Killed";
  Holder holder(root_, "create", name, "64");
  ASSERT_EQ(holder.line(), "new text=");
  ASSERT_EQ(holder.ask("write left behind"), "written");
  {
    Holder other(root_, "create", name, "64");
    EXPECT_EQ(other.line(), "existed text=left behind");
    EXPECT_EQ(other.kill_hard() & 0x7f, SIGKILL);
  }
  // One holder killed, the other alive: the mapping stays.
  HANDLE alive = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
  ASSERT_NE(alive, nullptr);
  CloseHandle(alive);

  EXPECT_EQ(holder.kill_hard() & 0x7f, SIGKILL);
  // Its file is still there, but nobody holds it: nothing of it is reused.
  EXPECT_TRUE(fs::exists(root_ + "/run/mappings/Varnok_Test_Killed"));
  SetLastError(0);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  HANDLE m = create(name, 64);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  auto *view = static_cast<char *>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view[0], 0) << "a fresh mapping is zero-filled";
  UnmapViewOfFile(view);
  CloseHandle(m);
}

TEST_F(SharedMappings, ProtectionSizeNamesAndRootsAsTheCreatorLeftThem) {
  // A read-only mapping stays read-only for the other processes.
  HANDLE ro = create("Varnok_Test_ReadOnly", 1, PAGE_READONLY);
  ASSERT_NE(ro, nullptr);
  Holder writer(root_, "open", "Varnok_Test_ReadOnly", "0");
  EXPECT_EQ(writer.line(), "failed view " + std::to_string(ERROR_ACCESS_DENIED));
  writer.end();
  CloseHandle(ro);

  // Names that are no file names stay inside the folder, and stay apart.
  const char *odd[] = {"Global\\Varnok/../x", "Varnok x", "Varnok%2Fx", ".."};
  HANDLE held[4];
  for (int i = 0; i < 4; ++i) {
    held[i] = create(odd[i], 100);
    ASSERT_NE(held[i], nullptr) << odd[i];
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS) << odd[i];
  }
  size_t files = 0;
  for (const auto &e : fs::directory_iterator(root_ + "/run/mappings"))
    if (e.path().filename() != ".guard") ++files;
  EXPECT_EQ(files, 4u);
  for (HANDLE h : held) CloseHandle(h);

  // A second root is another machine: the same name is not seen there.
  HANDLE here = create("Varnok_Test_Root", 4096);
  ASSERT_NE(here, nullptr);
  char tmpl[] = "/tmp/tlv-shmap-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  {
    Holder elsewhere(tmpl, "open", "Varnok_Test_Root", "0");
    EXPECT_EQ(elsewhere.line(), "failed " + std::to_string(ERROR_FILE_NOT_FOUND));
  }
  {
    // Asked with another size, the child still meets the existing mapping.
    Holder same(root_, "create", "Varnok_Test_Root", "16");
    EXPECT_EQ(same.line(), "existed text=");
  }
  CloseHandle(here);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

} // namespace
