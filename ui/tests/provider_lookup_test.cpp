// TUISPI_providerInstall's lookup of the installed provider through the
// system directory's TAPI client library: which file names count as this
// provider, and a list that needs more room than the first try.
#include <plat/platform.h>
#include <tapi.h>
#include <tspi.h>
#include <unistd.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class ProviderLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("tspui-lookup-" + std::to_string(getpid()));
    fs::create_directories(root_);
    plat_SetRoot(root_.string());
    const char *bin = std::getenv("TLV_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    fs::create_symlink(fs::path(bin) / "TLV_TSPUI.so", fs::path(plat_SystemDir()) / "TLV_TSPUI.so");
    lib_ = LoadLibraryA("TLV_TSPUI.dll");
    ASSERT_NE(lib_, nullptr);
    install_ = (TUISPI_PROVIDERINSTALL)(void *)GetProcAddress(lib_, "TUISPI_providerInstall");
    ASSERT_NE(install_, nullptr);
  }
  static void TearDownTestSuite() {
    FreeLibrary(lib_);
    fs::remove_all(root_);
  }
  static void Tapi32(bool present) {
    fs::path link = fs::path(plat_SystemDir()) / "tapi32.so";
    // Removing a link that is not there is no error, so this works from either state.
    fs::remove(link);
    if (present) fs::create_symlink(fs::path(std::getenv("TLV_BIN_DIR")) / "ui_fake_tapi32.so", link);
  }
  static fs::path root_;
  static HMODULE lib_;
  static TUISPI_PROVIDERINSTALL install_;
};
fs::path ProviderLookup::root_;
HMODULE ProviderLookup::lib_;
TUISPI_PROVIDERINSTALL ProviderLookup::install_;

TEST_F(ProviderLookup, FileNamesThatCountAsThisProvider) {
  Tapi32(true);
  // Only the part after the last backslash counts, and it must match in full, whatever its case:
  // "TLV_TSP.tsp\other.tsp" is judged as other.tsp and gives 0.
  struct Case {
    const char *list;
    LONG rc;
  } cases[] = {
      {"", 0},
      {"unimdm.tsp", 0},
      {"TLV_TSP.tsp", LINEERR_NOMULTIPLEINSTANCE},
      {"tlv_tsp.TSP", LINEERR_NOMULTIPLEINSTANCE},
      {"C:\\WINDOWS\\system32\\TLV_TSP.tsp", LINEERR_NOMULTIPLEINSTANCE},
      {"unimdm.tsp|kmddsp.tsp|D:\\Tsp\\Tlv_Tsp.Tsp", LINEERR_NOMULTIPLEINSTANCE},
      {"TLV_TSP.tsp.bak", 0},
      {"TLV_TSP.tsp\\other.tsp", 0},
      {"XTLV_TSP.tsp", 0},
      {"TLV_TSP", 0},
  };
  for (const Case &c : cases) {
    setenv("TLV_FAKE_PROVIDERS", c.list, 1);
    EXPECT_EQ(install_(nullptr, nullptr, 1), c.rc) << c.list;
  }
}

TEST_F(ProviderLookup, AListNeedingMoreThanTheFirstTryIsFetchedAgain) {
  Tapi32(true);
  fs::path calls = root_ / "calls.txt";
  setenv("TLV_FAKE_CALLS", calls.c_str(), 1);
  setenv("TLV_FAKE_PROVIDERS", "TLV_TSP.tsp", 1);
  EXPECT_EQ(install_(nullptr, nullptr, 1), LINEERR_NOMULTIPLEINSTANCE);
  unsetenv("TLV_FAKE_CALLS");
  std::ifstream in(calls);
  std::string first, second, third;
  std::getline(in, first);
  std::getline(in, second);
  // The first try has room for the 24-byte header alone. The second has exactly the size reported:
  // 24 for the header, 12 for one entry and 12 for the 11 characters of the name and its zero.
  EXPECT_EQ(first, "24");
  EXPECT_EQ(second, std::to_string(24 + 12 + 12));
  // No third line means that the lookup made exactly two calls.
  EXPECT_FALSE(std::getline(in, third));
}

TEST_F(ProviderLookup, WithoutTheClientLibraryTheLookupFails) {
  Tapi32(false);
  EXPECT_EQ(install_(nullptr, nullptr, 1), LINEERR_OPERATIONFAILED);
}

}  // namespace
