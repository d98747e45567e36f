// The end-to-end set-up that provider tests build on: root, stand-in,
// settings, driver and the loaded provider, and a clean teardown.
#include <gtest/gtest.h>

#include <plat/platform.h>
#include <win32/registry.h>

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "host/provider_run.h"

namespace {

namespace fs = std::filesystem;

// Failures come back as marker texts, so a failed comparison shows whether the key or the value
// was absent.
std::string read_text(const char *name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, host::kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
  char buf[256] = {};
  // One byte less than the zeroed buffer is offered, so the text ends in a zero even if the value
  // was stored without one. A value over 255 bytes fails the query and reads as "<missing>".
  DWORD size = sizeof buf - 1, type = 0;
  LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? std::string(buf) : "<missing>";
}

bool built(const char *file) { return fs::exists(host::bin_dir() + "/" + file); }

TEST(ProviderRun, SetsUpEverythingAndRemovesItAgain) {
  if (!built("TLV_TSP.so") || !built("TLV_COMT.so")) GTEST_SKIP() << "the provider or the driver is not built";
  // Declared outside the block because the run's destructor removes the folder at the closing
  // brace, and the path is checked after that.
  std::string root;
  {
    host::ProviderRun run;
    ASSERT_TRUE(run.start()) << run.error();
    root = run.root();
    EXPECT_EQ(plat_RootDir(), root);
    EXPECT_TRUE(run.pbx().running());
    EXPECT_EQ(read_text("pbxport"), std::to_string(run.pbx().port()));
    EXPECT_EQ(read_text("pbxipaddress"), "127.0.0.1");
    EXPECT_TRUE(fs::exists(plat_SystemDir() + "/TLV_COMT.so"));
    EXPECT_TRUE(run.host().loaded());
    EXPECT_EQ(run.host().path(), fs::absolute(run.provider_path()).string());
  }
  EXPECT_FALSE(fs::exists(root));
}

TEST(ProviderRun, WithoutTheStandInTheSettingsNameAClosedPort) {
  if (!built("TLV_TSP.so") || !built("TLV_COMT.so")) GTEST_SKIP() << "the provider or the driver is not built";
  host::ProviderRun run;
  ASSERT_TRUE(run.start(false)) << run.error();
  EXPECT_FALSE(run.pbx().running());
  EXPECT_GT(run.settings().pbx_port, 0);
  EXPECT_EQ(read_text("pbxport"), std::to_string(run.settings().pbx_port));
}

// A provider run after run loads afresh: the unload really lets the library
// go, even after the calling thread took the provider's locks.
TEST(ProviderRun, TheUnloadLetsTheProviderGo) {
  if (!built("TLV_TSP.so") || !built("TLV_COMT.so")) GTEST_SKIP() << "the provider or the driver is not built";
  std::string path;
  {
    host::ProviderRun run;
    ASSERT_TRUE(run.start()) << run.error();
    path = fs::absolute(run.provider_path()).string();
    // These calls take the test's own thread through the provider before the unload. No shutdown
    // is called here, so ending the run is left to its destructor.
    ASSERT_EQ(run.host().enum_devices(), 0);
    ASSERT_EQ(run.host().init(), 0);
    ASSERT_EQ(run.host().open_line(0), 0) << run.host().last_error();
  }
  // RTLD_NOLOAD loads nothing: it gives a handle only if the library is still in the process, so
  // null proves it was let go.
  void *still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(still, nullptr) << "the provider stayed loaded";
  // A successful probe adds a reference of its own, which is given back here.
  if (still != nullptr) dlclose(still);
}

}  // namespace
