// TLV_INST's provider exports through tlvinst against the telephony
// service of the test's root: adding, checking and removing the provider
// (and the older one), removal when TAPI had already done it or left an
// entry behind, and a TAPI removal that outlives the worker's wait.
#include "plat/platform.h"
#include "plat/services.h"
#include "run_tool.h"
#include "windows.h"

#include <host/setup.h>
#include <host/telephony_setup.h>
#include <tapi.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Fixture that gives each test its own temporary root with the telephony service installed. The
// tests change the provider list by running tlvinst as a program or by calling TAPI directly, then
// read the Providers key themselves, so a result is checked against the registry as well as the
// exit code.
class InstTapi : public ::testing::Test {
protected:
  void SetUp() override {
    unsetenv("TLV_SCM_TOKEN");
    bin_ = TOOLS_BIN;
    root_ = host::make_temp_root("insttapi");
    ASSERT_FALSE(root_.empty());
    std::string why;
    ASSERT_EQ(host::install_telephony_service(bin_, &why), 0) << why;
    // One built provider is placed under three file names, so list entries differ by name and ID
    // and not by behaviour.
    for (const char *f : {"TLV_TSP.TSP", "K7QXTSP.TSP", "OTHER.TSP"})
      ASSERT_EQ(host::place_provider(bin_, "list_provider.so", f, &why), 0) << why;
    ASSERT_EQ(host::place_provider(bin_, "inst_hang_ui.so", "list_ui.so", &why), 0) << why;
  }
  void TearDown() override {
    // The services are shut down before their root is deleted. The error code overload keeps a
    // failed delete from throwing out of the teardown.
    EXPECT_TRUE(plat_ScmShutdown(30000));
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  tooltest::Run tlvinst(const char *e, int scale = 1) {
    return tooltest::run(root_, "tlvinst", {e}, "", {{"TLV_TEST_TIMESCALE", std::to_string(scale)}});
  }
  // Returns 0xFFFFFFFF when the key or the value can't be read, so a missing NumProviders is not
  // mistaken for a count of 0.
  static DWORD dword(const char *name) {
    HKEY k = nullptr;
    DWORD v = 0xFFFFFFFF, type = 0, size = sizeof v;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, host::kProvidersKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return v;
    RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE *>(&v), &size);
    RegCloseKey(k);
    return v;
  }
  // A missing key and a missing value give different texts. The buffer is zeroed and its last byte
  // is kept out of the size, so the result is terminated even if the stored string is not.
  static std::string text(const std::string &name) {
    HKEY k = nullptr;
    char buf[300] = {};
    DWORD type = 0, size = sizeof buf - 1;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, host::kProvidersKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
    LONG rc = RegQueryValueExA(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS ? buf : "<none>";
  }
  std::string bin_, root_;
};

TEST_F(InstTapi, AddCheckAndRemove) {
  // CheckTspInstalled answers through its exit code: 1 for not listed, 0 for listed.
  EXPECT_EQ(tlvinst("CheckTspInstalled").code, 1);
  tooltest::Run r = tlvinst("AddTsp32");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tlvinst("CheckTspInstalled").code, 0);
  EXPECT_EQ(tlvinst("AddTsp32").code, 0) << "listed already";
  EXPECT_EQ(dword("NumProviders"), 1u) << "not added twice";
  EXPECT_EQ(text("ProviderFilename0"), "TLV_TSP.TSP");
  r = tlvinst("RemoveTsp");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(tlvinst("CheckTspInstalled").code, 1);
  EXPECT_EQ(dword("NumProviders"), 0u);
  EXPECT_EQ(text("ProviderFilename0"), "<none>");
  EXPECT_EQ(tlvinst("RemoveTsp").code, 0) << "nothing to remove";
}

TEST_F(InstTapi, RemovalAfterTapiOrWithAnEntryLeftBehind) {
  DWORD old_id = 0, other = 0, id = 0;
  ASSERT_EQ(host::list_provider("K7QXTSP.TSP", &old_id), 0);
  ASSERT_EQ(host::list_provider("OTHER.TSP", &other), 0);
  ASSERT_EQ(tlvinst("AddTsp32").code, 0);
  EXPECT_EQ(tlvinst("RemoveOldTsp").code, 0);
  // The list was K7QXTSP, OTHER, TLV_TSP at indexes 0 to 2. Removing the first moves the others
  // down by one, leaving no gap.
  EXPECT_EQ(text("ProviderFilename0"), "OTHER.TSP");
  EXPECT_EQ(text("ProviderFilename1"), "TLV_TSP.TSP");
  EXPECT_EQ(dword("NumProviders"), 2u);

  // TAPI removed it already: the worker finds nothing, the compaction changes nothing.
  LINEPROVIDERLIST probe{};
  // With room for the header only, the first call just reports the size needed.
  probe.dwTotalSize = sizeof probe;
  ASSERT_EQ(lineGetProviderList(0x20000, &probe), 0);
  // Eight-byte elements keep the structure aligned, and the extra two cover the rounding down: 100
  // bytes needed would give 14 elements, or 112 bytes.
  std::vector<uint64_t> store(probe.dwNeededSize / 8 + 2);
  auto *list = reinterpret_cast<LINEPROVIDERLIST *>(store.data());
  list->dwTotalSize = probe.dwNeededSize;
  ASSERT_EQ(lineGetProviderList(0x20000, list), 0);
  LINEPROVIDERENTRY e;
  // Skips one entry, OTHER.TSP, to read the second, TLV_TSP.TSP.
  memcpy(&e, reinterpret_cast<char *>(list) + list->dwProviderListOffset + sizeof e, sizeof e);
  id = e.dwPermanentProviderID;
  ASSERT_EQ(lineRemoveProvider(id, nullptr), 0);
  EXPECT_EQ(tlvinst("RemoveTsp").code, 0);

  // An entry TAPI does not list (beyond the count) is removed, and told.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, host::kProvidersKey, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  DWORD leftover = 77;
  // Only OTHER.TSP is still listed, at index 0, so index 3 lies past the count.
  RegSetValueExA(k, "ProviderID3", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&leftover), 4);
  // 12 is the 11 characters of the name plus the terminator.
  RegSetValueExA(k, "ProviderFileName3", 0, REG_SZ, reinterpret_cast<const BYTE *>("TLV_TSP.TSP"), 12);
  RegCloseKey(k);
  EXPECT_EQ(tlvinst("RemoveTsp").code, 1);
  EXPECT_EQ(text("ProviderFileName3"), "<none>");
  // One above the leftover ID, 77.
  EXPECT_EQ(dword("NextProviderID"), 78u);
  EXPECT_EQ(tlvinst("RemoveTsp").code, 0) << "and then nothing is left";
}

TEST_F(InstTapi, TapiRemovalThatOutlivesTheWorkersWait) {
  ASSERT_EQ(tlvinst("AddTsp32").code, 0);
  HKEY k = nullptr;
  // The switch is set after the add, so that the provider is already listed when it takes effect.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\InstTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  DWORD hang = 1;
  RegSetValueExA(k, "hang", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&hang), 4);
  RegCloseKey(k);
  // A hundredth of the time: 0.9 s for the worker, 0.1 s more after it is told to quit.
  tooltest::Run r = tlvinst("RemoveTsp", 100);
  // The wait running out shows in the exit code alone; nothing is written to the error output.
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err, "");
}

} // namespace
