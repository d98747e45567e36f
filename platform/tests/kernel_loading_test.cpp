// Loading libraries by their Windows names from the system directory.
#include <windows.h>

#include "plat/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// Checks loading, lookup and release of libraries through the Windows calls, using a small test
// library copied into a throwaway system directory. The Loading fixture makes a fresh root, points
// the platform at it, installs the library and records the handle count, which teardown compares
// before deleting the root. Exports come back as untyped pointers and are cast to one of the two
// signatures here before they are called. Loads are counted per process, so a case has to free
// what it loads: a library still loaded from an earlier case would not run its entry point again.
typedef int (*AnswerFn)();
typedef void (*WatchFn)(int *);

class Loading : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/tlv-kernel-loading-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    // Has to come before the copy below, because plat_SystemDir() gives a directory that belongs
    // to the current root.
    plat_SetRoot(root_);
    // Installed the way the system installs its driver: a lower-case native
    // file that the system asks for by its upper-case Windows name.
    fs::copy_file(KERNEL_TESTLIB, plat_SystemDir() + "/tlv_ktest.so");
    handles_ = plat_HandleCount();
  }
  void TearDown() override {
    EXPECT_EQ(plat_HandleCount(), handles_) << "loaded libraries are not kernel handles";
    std::error_code ec;
    // The error_code overload does not throw, so a failed removal cannot break out of teardown.
    fs::remove_all(root_, ec);
  }
  std::string root_;
  DWORD handles_ = 0;
};

TEST_F(Loading, WindowsNameFindsTheLibraryInTheSystemDirectory) {
  HMODULE h = LoadLibraryA("TLV_KTEST.DLL");
  ASSERT_NE(h, nullptr);
  auto answer = reinterpret_cast<AnswerFn>(GetProcAddress(h, "kernel_testlib_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // Looking a module up adds no reference, so these two calls need no matching FreeLibrary. The
  // second one also leaves out the extension.
  EXPECT_EQ(GetModuleHandleA("tlv_ktest.dll"), h);
  EXPECT_EQ(GetModuleHandleA("TLV_KTEST"), h);

  // The full path the system builds from GetSystemDirectoryA is the same library.
  char sys[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryA(sys, MAX_PATH), 0u);
  // This is a second load, not a lookup: it returns the same handle but needs a FreeLibrary of its
  // own at the end.
  HMODULE again = LoadLibraryA((std::string(sys) + "\\Tlv_KTest.Dll").c_str());
  EXPECT_EQ(again, h);

  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(h, path, MAX_PATH);
  ASSERT_GT(n, 0u);
  // The reported path is that of the native file on disk, not the spelling used to load it.
  EXPECT_EQ(fs::path(path).filename(), "tlv_ktest.so");
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_TRUE(FreeLibrary(h));
}

TEST_F(Loading, EntryPointRunsOnFirstLoadAndLastFree) {
  HMODULE h = LoadLibraryA("TLV_KTEST.DLL");
  ASSERT_NE(h, nullptr);
  HMODULE second = LoadLibraryA("tlv_ktest.dll");
  ASSERT_EQ(second, h);
  auto attached = reinterpret_cast<AnswerFn>(GetProcAddress(h, "kernel_testlib_attached"));
  auto watch = reinterpret_cast<WatchFn>(GetProcAddress(h, "kernel_testlib_watch"));
  ASSERT_NE(attached, nullptr);
  ASSERT_NE(watch, nullptr);
  // Two loads have been made by now, but the entry point ran for the first one only.
  EXPECT_EQ(attached(), 1);
  int detached = 0;
  // The counter lives on the test's stack, because nothing inside the library may be read once the
  // last free has unloaded it.
  watch(&detached);
  EXPECT_TRUE(FreeLibrary(h));
  EXPECT_EQ(detached, 0) << "still loaded once";
  EXPECT_TRUE(FreeLibrary(second));
  EXPECT_EQ(detached, 1);
  SetLastError(0);
  EXPECT_FALSE(FreeLibrary(h)) << "freed more often than loaded";
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(GetModuleHandleA("TLV_KTEST.DLL"), nullptr);
}

TEST_F(Loading, EntryPointRefusingFailsTheLoad) {
  setenv("KERNEL_TESTLIB_REFUSE", "1", 1);
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA("TLV_KTEST.DLL"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_DLL_INIT_FAILED);
  // The environment belongs to the whole process, so without this the load below, and those of
  // later cases, would be refused too.
  unsetenv("KERNEL_TESTLIB_REFUSE");
  HMODULE h = LoadLibraryA("TLV_KTEST.DLL");
  ASSERT_NE(h, nullptr);
  FreeLibrary(h);
}

TEST_F(Loading, MissingLibrariesAndExportsFail) {
  // The second entry has the base name of an installed library but another directory, so matching
  // the base name alone is not enough.
  const char *missing[] = {"NOSUCH.DLL", "C:\\Nowhere\\TLV_KTEST.DLL", ""};
  for (const char *name : missing) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA(name), nullptr) << name;
    EXPECT_NE(GetLastError(), (DWORD)ERROR_SUCCESS);
  }
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA("NOSUCH.DLL"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);

  // A file that is no library at all.
  FILE *f = fopen((plat_SystemDir() + "/broken.so").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("not a library", f);
  fclose(f);
  SetLastError(0);
  // The name does lead to an existing file here, yet the error is the same as for an absent one.
  EXPECT_EQ(LoadLibraryA("BROKEN.DLL"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);

  HMODULE h = LoadLibraryA("TLV_KTEST.DLL");
  ASSERT_NE(h, nullptr);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(h, "no_such_export"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
  // What the library merely uses from others is not its export.
  EXPECT_EQ(GetProcAddress(h, "getenv"), nullptr);
  EXPECT_EQ(GetProcAddress(h, "SetLastError"), nullptr);
  EXPECT_EQ(GetProcAddress(h, nullptr), nullptr);
  // Windows reads a name pointer with such a small value as an ordinal, so it must be refused
  // before it is followed as a string.
  EXPECT_EQ(GetProcAddress(h, reinterpret_cast<LPCSTR>(uintptr_t{1})), nullptr) << "no ordinals";
  EXPECT_TRUE(FreeLibrary(h));

  HMODULE bogus = reinterpret_cast<HMODULE>(uintptr_t{0x1234});
  EXPECT_EQ(GetProcAddress(bogus, "kernel_testlib_answer"), nullptr);
  EXPECT_EQ(GetProcAddress(nullptr, "kernel_testlib_answer"), nullptr);
  EXPECT_FALSE(FreeLibrary(bogus));
  EXPECT_FALSE(FreeLibrary(nullptr));
  char buf[16];
  EXPECT_EQ(GetModuleFileNameA(bogus, buf, sizeof buf), 0u);
  SetLastError(0);
  EXPECT_EQ(GetModuleHandleA("NOSUCH.DLL"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
}

TEST_F(Loading, ProgramModuleAndItsLinkedLibraries) {
  HMODULE self = GetModuleHandleA(nullptr);
  ASSERT_NE(self, nullptr);
  EXPECT_TRUE(FreeLibrary(self)); // the program stays, whatever the count
  char path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(nullptr, path, MAX_PATH), 0u);
  EXPECT_TRUE(fs::exists(path));
  // The platform library is linked in, and found by its file name, also
  // spelled the Windows way.
  HMODULE plat = GetModuleHandleA("libtlvplat.so");
  ASSERT_NE(plat, nullptr);
  // The lookup ignores case, the DLL extension and the missing "lib" prefix.
  EXPECT_EQ(GetModuleHandleA("TLVPLAT.DLL"), plat);
  ASSERT_GT(GetModuleFileNameA(plat, path, MAX_PATH), 0u);
  EXPECT_EQ(fs::path(path).filename(), "libtlvplat.so");
}

TEST_F(Loading, BufferSizesFollowWindowsRules) {
  const std::string dir = plat_SystemDir();
  const UINT len = static_cast<UINT>(dir.size());
  // A call that does not fit returns the size with the NUL, one that fits returns the length
  // without it. For a directory of 20 characters, buffers of 0 and 20 bytes give 21, and a buffer
  // of 21 bytes gives 20.
  EXPECT_EQ(GetSystemDirectoryA(nullptr, 0), len + 1);
  char buf[MAX_PATH];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(GetSystemDirectoryA(buf, len), len + 1) << "too small: the size needed, with the NUL";
  EXPECT_EQ(buf[0], 'x') << "and the buffer is left alone";
  EXPECT_EQ(GetSystemDirectoryA(buf, len + 1), len);
  EXPECT_EQ(std::string(buf), dir);

  HMODULE h = LoadLibraryA("TLV_KTEST.DLL");
  ASSERT_NE(h, nullptr);
  char small[8];
  SetLastError(0);
  // Unlike GetSystemDirectoryA this call fills a short buffer: 7 characters and the NUL, with the
  // buffer size 8 as the result.
  EXPECT_EQ(GetModuleFileNameA(h, small, sizeof small), DWORD(sizeof small));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(strlen(small), sizeof small - 1) << "truncated and terminated";
  FreeLibrary(h);
}

} // namespace
