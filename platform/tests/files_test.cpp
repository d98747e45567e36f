// Files on Windows paths: mixed-case names, Windows' errors, handles in the
// handle table, and the C runtime's text mode through plat_fopen.
#include "plat/platform.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// Exercises the Windows file calls and plat_fopen against a temporary root, where drive C: is the
// native folder drive_c. Tests act through Windows paths under inst_ and check or prepare the same
// folder through native_inst_, so that a fault in the path mapping can't hide itself. SetUp
// creates that folder and then records the handle count; TearDown expects the same count, so each
// file or find handle must be closed by the test that opened it.
class Files : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tlv-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    plat_SetRoot(root_);
    inst_ = "C:\\Program Files\\Varnok";
    native_inst_ = root_ + "/drive_c/Program Files/Varnok";
    std::filesystem::create_directories(native_inst_);
    handles_before_ = plat_HandleCount();
  }
  void TearDown() override {
    EXPECT_EQ(plat_HandleCount(), handles_before_) << "a file or find handle was left open";
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Binary mode keeps each CR LF visible, so tests see the exact bytes on disk.
  std::string read_native(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string root_, inst_, native_inst_;
  DWORD handles_before_ = 0;
};

TEST_F(Files, CreateDirectoryErrorsAndAttributes) {
  std::string log = inst_ + "\\Log";
  ASSERT_TRUE(CreateDirectoryA(log.c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryA(log.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateDirectoryA((inst_ + "\\LOG").c_str(), nullptr)) << "the same folder in other case";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // Missing parents are not created on the way: "No" doesn't exist, so making "No\Such" fails.
  EXPECT_FALSE(CreateDirectoryA((inst_ + "\\No\\Such").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  EXPECT_EQ(GetFileAttributesA((inst_ + "\\log").c_str()) & FILE_ATTRIBUTE_DIRECTORY,
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  // The error tells which part is missing: only the last name gives ERROR_FILE_NOT_FOUND, a
  // missing parent folder gives ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(GetFileAttributesA((inst_ + "\\missing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesA((inst_ + "\\missing\\x").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesA(nullptr), INVALID_FILE_ATTRIBUTES);
}

TEST_F(Files, MixedCaseNamesFindTheExistingFile) {
  ASSERT_TRUE(CreateDirectoryA((inst_ + "\\Log").c_str(), nullptr));
  FILE *f = plat_fopen((inst_ + "\\Log\\Tsp.Log").c_str(), "ab");
  ASSERT_NE(f, nullptr);
  fputs("one", f);
  fclose(f);
  // Both parts of the path differ in case from the names on disk, yet the append must reach the
  // same file, giving "onetwo".
  f = plat_fopen((inst_ + "\\log\\TSP.LOG").c_str(), "ab");
  ASSERT_NE(f, nullptr);
  fputs("two", f);
  fclose(f);
  EXPECT_EQ(read_native(native_inst_ + "/Log/Tsp.Log"), "onetwo");
  // Parts that exist take their case from the disk (LOG becomes Log), while new.txt, which doesn't
  // exist yet, keeps the case it was given.
  EXPECT_EQ(plat_ResolvePath("c:\\program files\\VARNOK\\LOG\\new.txt"), native_inst_ + "/Log/new.txt");
  EXPECT_FALSE(std::filesystem::exists(native_inst_ + "/log"));
}

TEST_F(Files, FopenTextModeWritesCrLfAndReadsItBack) {
  std::string path = inst_ + "\\text.log";
  FILE *f = plat_fopen(path.c_str(), "a");
  ASSERT_NE(f, nullptr);
  fprintf(f, "line 1\nline 2\n");
  fclose(f);
  EXPECT_EQ(read_native(native_inst_ + "/text.log"), "line 1\r\nline 2\r\n");
  f = plat_fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[64];
  ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "line 1\n");
  // The file's length is its byte count on disk.
  fseek(f, 0, SEEK_END);
  // Each line is 8 bytes on disk, 6 characters plus CR LF, so the end is at 16, though the text
  // written was only 14 characters.
  EXPECT_EQ(ftell(f), 16);
  fclose(f);
  f = plat_fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "line 1\r\n");
  fclose(f);
  // Cleared first so that ENOENT below must come from this failed open.
  errno = 0;
  EXPECT_EQ(plat_fopen((inst_ + "\\nothing").c_str(), "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(plat_fopen(path.c_str(), "q"), nullptr);
}

TEST_F(Files, FopenTextModeHandlesCrLfAcrossBufferEdges) {
  std::string content;
  for (int i = 0; i < 3000; ++i) content += "ab\r\n";
  // A CR without an LF after it must pass through unchanged, including the last one, where the
  // file ends before an LF could follow.
  content += "lone\rcr\r";
  std::ofstream(native_inst_ + "/big.txt", std::ios::binary) << content;
  FILE *f = plat_fopen((inst_ + "\\big.txt").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string got;
  char buf[777];
  // Reading in pieces makes the 12008 raw bytes cross many calls; a CR and its LF may be split
  // between two fills and must still join into one newline, leaving 9008 characters.
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
  fclose(f);
  std::string want;
  for (int i = 0; i < 3000; ++i) want += "ab\n";
  want += "lone\rcr\r";
  EXPECT_EQ(got, want);
}

TEST_F(Files, FindFirstFileMatchesWildcardsCaseInsensitively) {
  for (const char *name : {"TspTrace_20261214.Log", "TspTrace_20261215.log", "Tsp.Log", "other.txt"})
    std::ofstream(native_inst_ + "/" + name) << "x";
  std::filesystem::create_directory(native_inst_ + "/Sub");
  // "*.*" also matches names without a dot, such as Sub, and lists the "." and ".." entries. The
  // names are compared as a set because the listing order is not part of the check.
  struct Case {
    const char *pattern;
    std::set<std::string> names;
  } cases[] = {
      {"tsptrace_*.LOG", {"TspTrace_20261214.Log", "TspTrace_20261215.log"}},
      {"TspTrace_2026121?.log", {"TspTrace_20261214.Log", "TspTrace_20261215.log"}},
      {"*.txt", {"other.txt"}},
      {"TSP.LOG", {"Tsp.Log"}},
      {"*.*", {".", "..", "TspTrace_20261214.Log", "TspTrace_20261215.log", "Tsp.Log", "other.txt", "Sub"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pattern);
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((inst_ + "\\" + c.pattern).c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::set<std::string> seen;
    do {
      seen.insert(fd.cFileName);
      if (std::string(fd.cFileName) == "Sub") {
        EXPECT_TRUE(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
      } else if (fd.cFileName[0] != '.') {
        EXPECT_EQ(fd.nFileSizeLow, 1u);
      }
    } while (FindNextFileA(h, &fd));
    // Shows that the loop ended because the names ran out and not through some other failure.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));
    EXPECT_EQ(seen, c.names);
  }
  WIN32_FIND_DATAA fd;
  // A failed search gives no handle to close. No match in an existing folder and a missing folder
  // give different errors.
  EXPECT_EQ(FindFirstFileA((inst_ + "\\*.none").c_str(), &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(FindFirstFileA((inst_ + "\\NoDir\\*").c_str(), &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(FindNextFileA(nullptr, &fd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
}

TEST_F(Files, CreateFileDispositionsAndIo) {
  std::string path = inst_ + "\\data.bin";
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(plat_HandleCount(), handles_before_ + 1) << "a file handle counts";
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  // Access is checked even though zero bytes are asked for and the buffer is null.
  EXPECT_EQ(ReadFile(h, nullptr, 0, &n, nullptr), FALSE) << "opened for writing only";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(FlushFileBuffers(h));
  ASSERT_TRUE(CloseHandle(h));

  // CREATE_NEW refuses an existing file, so the 11 bytes written above survive for the later
  // steps.
  EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(CreateFileA((inst_ + "\\none").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(CreateFileA((inst_ + "\\none\\x").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // A folder can't be opened as a plain file, and the error is access denied, not file not found.
  EXPECT_EQ(CreateFileA(inst_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  h = CreateFileA((inst_ + "\\DATA.BIN").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // OPEN_ALWAYS succeeds and still sets this error to tell that the file was already there, so it
  // must be read before another call changes it.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // Starts at 7 so that the 0 below proves the call wrote the high half of the size.
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(h, &high), 11u);
  EXPECT_EQ(high, 0u);
  EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
  char buf[16] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  // From offset 6 of 11 bytes only 5 remain, so a read of 16 succeeds with a short count. The
  // zeroed buffer supplies the terminator for the string compare.
  EXPECT_EQ(n, 5u);
  EXPECT_STREQ(buf, "world");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u) << "end of file is success with nothing read";
  // The position is 11 after the reads, so going back 100 would land below zero. The move is
  // refused.
  EXPECT_EQ(SetFilePointer(h, -100, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  // 5 back from the end of 11 bytes is 6, and SetEndOfFile then cuts the file at that position.
  EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_END), 6u);
  ASSERT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(GetFileSize(h, nullptr), 6u);
  ASSERT_TRUE(CloseHandle(h));

  // CREATE_ALWAYS empties the existing file, hence size 0, and reports that it existed while still
  // succeeding.
  h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(GetFileSize(h, nullptr), 0u);
  CloseHandle(h);

  // Closed and foreign handles.
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, buf, 1, &n, nullptr));
  EXPECT_EQ(GetFileSize(nullptr, nullptr), INVALID_FILE_SIZE);
}

TEST_F(Files, DeleteMoveAndCopy) {
  std::string a = inst_ + "\\Tsp.Log", b = inst_ + "\\TspOld.Log";
  std::ofstream(native_inst_ + "/Tsp.Log") << "new";
  std::ofstream(native_inst_ + "/TspOld.Log") << "old";

  // A plain move never replaces its target, so both files stay as they were for the next steps.
  EXPECT_FALSE(MoveFileA(a.c_str(), b.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  ASSERT_TRUE(DeleteFileA((inst_ + "\\tspold.log").c_str()));
  // The delete above used other case, so this failure proves that it removed this very file.
  EXPECT_FALSE(DeleteFileA(b.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(MoveFileA(a.c_str(), b.c_str()));
  EXPECT_EQ(read_native(native_inst_ + "/TspOld.Log"), "new");
  EXPECT_FALSE(std::filesystem::exists(native_inst_ + "/Tsp.Log"));

  std::ofstream(native_inst_ + "/Tsp.Log") << "newer";
  ASSERT_TRUE(MoveFileExA(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(read_native(native_inst_ + "/TspOld.Log"), "newer");
  // The move before took the source away, so repeating it finds nothing to move.
  EXPECT_FALSE(MoveFileExA(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // TRUE means fail if the target exists. The first copy works because the move left that name
  // free; the second finds the file just made.
  ASSERT_TRUE(CopyFileA(b.c_str(), a.c_str(), TRUE));
  EXPECT_EQ(read_native(native_inst_ + "/Tsp.Log"), "newer");
  EXPECT_FALSE(CopyFileA(b.c_str(), a.c_str(), TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_FALSE(DeleteFileA(inst_.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(Files, CurrentDirectoryReportsTheNeededSize) {
  char small[2];
  // A buffer that is too small returns the size needed with the terminator, while a call that fits
  // returns the length without it, hence need - 1 below. The working directory must be longer than
  // one character for 2 bytes to be too few.
  DWORD need = GetCurrentDirectoryA(sizeof small, small);
  ASSERT_GT(need, 2u);
  std::string buf(need, '\0');
  EXPECT_EQ(GetCurrentDirectoryA(need, buf.data()), need - 1);
  // c_str() drops the terminator that buf holds as its last character. The expected value is the
  // native path, with no drive letter.
  EXPECT_EQ(std::string(buf.c_str()), std::filesystem::current_path().string());
}

} // namespace
