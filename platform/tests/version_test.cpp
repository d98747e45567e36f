// Version information: a deliverable's ".tlvversion" record read back through
// GetFileVersionInfoA and VerQueryValueA, as the provider reports versions.
#include "plat/platform.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Embeds a version record in this test program and then uses the program itself as the sample
// file. block_of makes the Windows calls in their order, size first and data second, and the tests
// pass the block to VerQueryValueA, which looks up a path inside it. What it returns points into
// the block, so the block has to outlive the results. The fixture gives each test a new platform
// root, set before a file is placed or looked up there.
TLV_VERSION_INFO("FileVersion=2.10.3.44\n"
                 "ProductVersion=2.10\n"
                 "PrivateBuild=test build\n"
                 "Translation=041104b0\n");

namespace {

// Asks /proc for the running program, so the result does not depend on the working directory.
// readlink writes no NUL, which is why the length is used; a failure gives an empty string.
std::string self_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class VersionInfo : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tlv-ver-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl has to be a writable array. On failure the
    // ASSERT returns before root_ is set.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    plat_SetRoot(root_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::vector<char> block_of(const std::string &name) {
    // 99 is there to be overwritten: the size call has to set the handle to 0.
    DWORD handle = 99;
    DWORD size = GetFileVersionInfoSizeA(name.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    std::vector<char> block(size);
    // A size of 0 means no version data; the block stays empty, and callers check for that before
    // they query it.
    if (size) {
      EXPECT_TRUE(GetFileVersionInfoA(name.c_str(), 0, size, block.data()));
    }
    return block;
  }
  std::string root_;
};

TEST_F(VersionInfo, ReadsFixedInfoTranslationAndStrings) {
  auto block = block_of(self_path());
  ASSERT_FALSE(block.empty());

  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID *>(&fixed), &len));
  EXPECT_EQ(len, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, static_cast<DWORD>(VS_FFI_SIGNATURE));
  // Each DWORD packs two parts of the dotted version, the first in the upper 16 bits: 2.10 is
  // 0x0002000A and 3.44 is 0x0003002C.
  EXPECT_EQ(fixed->dwFileVersionMS, (2u << 16) | 10u);
  EXPECT_EQ(fixed->dwFileVersionLS, (3u << 16) | 44u);
  EXPECT_EQ(fixed->dwProductVersionMS, (2u << 16) | 10u);

  // The lookup the provider does: the first translation, then its strings.
  struct LangCp {
    // Translation=041104b0 is read as two 16-bit values, language first and code page second,
    // hence the length of 4.
    WORD lang, cp;
  } *tr = nullptr;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<LPVOID *>(&tr), &len));
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(tr->lang, 0x0411);
  EXPECT_EQ(tr->cp, 0x04b0);
  char sub[64];
  snprintf(sub, sizeof sub, "\\StringFileInfo\\%04x%04x\\FileVersion", tr->lang, tr->cp);
  char *text = nullptr;
  ASSERT_TRUE(VerQueryValueA(block.data(), sub, reinterpret_cast<LPVOID *>(&text), &len));
  EXPECT_STREQ(text, "2.10.3.44");
  EXPECT_EQ(len, 10u) << "characters with the NUL";
  // Upper-case digits and a lower-case key, although the record says 041104b0 and PrivateBuild:
  // the lookup ignores case.
  snprintf(sub, sizeof sub, "\\StringFileInfo\\%04X%04X\\privatebuild", tr->lang, tr->cp);
  ASSERT_TRUE(VerQueryValueA(block.data(), sub, reinterpret_cast<LPVOID *>(&text), &len));
  EXPECT_STREQ(text, "test build");

  EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904b0\\FileVersion", reinterpret_cast<LPVOID *>(&text), &len))
      << "another language is not there";
  EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\041104b0\\CompanyName", reinterpret_cast<LPVOID *>(&text), &len));
  EXPECT_EQ(len, 0u);
}

TEST_F(VersionInfo, AWindowsLibraryNameFindsTheBuiltObject) {
  // The copy carries the name that the lookup must derive from TLV_COMT.dll: "lib" in front and
  // .so in place of .dll. The request also uses a backslash as separator.
  std::filesystem::copy_file(self_path(), plat_SystemDir() + "/libTLV_COMT.so");
  auto block = block_of(plat_SystemDir() + "\\TLV_COMT.dll");
  ASSERT_FALSE(block.empty());
  char *text = nullptr;
  UINT len = 0;
  EXPECT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\041104b0\\FileVersion", reinterpret_cast<LPVOID *>(&text), &len));
}

TEST_F(VersionInfo, FilesWithoutVersionAndBadInput) {
  std::ofstream(root_ + "/plain.txt") << "no version here";
  DWORD h;
  SetLastError(0);
  EXPECT_EQ(GetFileVersionInfoSizeA((root_ + "/plain.txt").c_str(), &h), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
  // The platform library is an ELF file without a version record.
  EXPECT_EQ(GetFileVersionInfoSizeA((std::filesystem::path(self_path()).parent_path() / "libtlvplat.so").c_str(), &h),
            0u);
  EXPECT_EQ(GetFileVersionInfoSizeA((root_ + "/missing.dll").c_str(), &h), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileVersionInfoSizeA(nullptr, &h), 0u);

  char small[8];
  EXPECT_FALSE(GetFileVersionInfoA(self_path().c_str(), 0, sizeof small, small));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  LPVOID p = nullptr;
  UINT len = 0;
  char junk[128] = {};
  // VerQueryValueA is not told the size of the block, so it has to recognise a zeroed one by its
  // contents.
  EXPECT_FALSE(VerQueryValueA(junk, "\\", &p, &len));
  EXPECT_FALSE(VerQueryValueA(nullptr, "\\", &p, &len));
}

} // namespace
