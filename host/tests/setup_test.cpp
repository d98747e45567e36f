// The run set-up that provider tests reuse: settings in the registry as the
// provider reads them, and the driver placed in the system directory.
#include <gtest/gtest.h>

#include <plat/platform.h>
#include <win32/kernel.h>
#include <win32/registry.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "host/setup.h"

namespace {

namespace fs = std::filesystem;

struct Value {
  DWORD type = 0;
  std::vector<unsigned char> bytes;
  LONG rc = -1;
};

Value read_value(const char *name) {
  Value v;
  HKEY key = nullptr;
  v.rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, host::kSettingsKey, 0, KEY_READ, &key);
  if (v.rc != ERROR_SUCCESS) return v;
  DWORD size = 0;
  v.rc = RegQueryValueExA(key, name, nullptr, &v.type, nullptr, &size);
  if (v.rc == ERROR_SUCCESS) {
    v.bytes.resize(size);
    v.rc = RegQueryValueExA(key, name, nullptr, &v.type, v.bytes.data(), &size);
    v.bytes.resize(size);
  }
  RegCloseKey(key);
  return v;
}

std::vector<unsigned char> text(const std::string &s) {
  std::vector<unsigned char> b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

std::vector<unsigned char> dword(DWORD d) {
  return {static_cast<unsigned char>(d), static_cast<unsigned char>(d >> 8), static_cast<unsigned char>(d >> 16),
          static_cast<unsigned char>(d >> 24)};
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = host::make_temp_root("setup-test");
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(plat_RootDir(), root);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string root;
};

TEST_F(SetupTest, SeedsTheSettingsWithTheTypesTheProviderReads) {
  host::ProviderSettings s;
  s.pbx_port = 40123;
  s.text_values["loglevel"] = "0000011";
  s.dword_values["BrigeMode"] = 2;
  std::string error;
  ASSERT_EQ(host::seed_registry(s, &error), 0) << error;

  struct Case {
    const char *name;
    DWORD type;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"OPMode", REG_DWORD, dword(0)},
      {"pbxipaddress", REG_SZ, text("127.0.0.1")},
      {"pbxport", REG_SZ, text("40123")},
      {"myipaddress", REG_SZ, text("127.0.0.1")},
      {"restart", REG_DWORD, dword(0)},
      {"socktimer", REG_SZ, text("10")},
      {"instpath", REG_SZ, text(root + "/install")},
      {"loglevel", REG_SZ, text("0000011")},
      {"BrigeMode", REG_DWORD, dword(2)},
  };
  for (const Case &c : cases) {
    Value v = read_value(c.name);
    ASSERT_EQ(v.rc, ERROR_SUCCESS) << c.name;
    EXPECT_EQ(v.type, c.type) << c.name;
    EXPECT_EQ(v.bytes, c.bytes) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(root + "/install"));

  // Optional values left out fall back to the provider's defaults.
  s.restart.reset();
  s.socktimer.reset();
  ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, host::kSettingsKey), ERROR_SUCCESS);
  ASSERT_EQ(host::seed_registry(s, &error), 0) << error;
  EXPECT_EQ(read_value("restart").rc, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(read_value("socktimer").rc, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(read_value("pbxport").rc, ERROR_SUCCESS);
}

TEST_F(SetupTest, PlacesTheDriverWhereTheProviderLoadsItByName) {
  std::string error;
  fs::create_directory(root + "/bin");
  EXPECT_EQ(host::install_driver(root + "/bin", &error), -1);
  EXPECT_NE(error.find("TLV_COMT.so is not built"), std::string::npos) << error;

  fs::copy_file(host::bin_dir() + "/fake_tsp.so", root + "/bin/TLV_COMT.so");
  ASSERT_EQ(host::install_driver(root + "/bin", &error), 0) << error;
  EXPECT_TRUE(fs::exists(plat_SystemDir() + "/TLV_COMT.so"));
  // Found by its Windows name, as the provider asks for it.
  HMODULE m = LoadLibraryA("TLV_COMT.DLL");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(FreeLibrary(m));
  // Twice is fine (a re-run of the same set-up).
  EXPECT_EQ(host::install_driver(root + "/bin", &error), 0) << error;
}

// A PBX port that refuses: connections to it are refused, and while it is
// held nobody else can take it (a port merely closed again went to another
// test's PBX, and a provider that should have found none reached it).
TEST(RefusedPort, RefusesConnectionsAndIsKeptFromOthers) {
  int held = -1;
  const int port = host::refused_port(&held);
  ASSERT_GT(port, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  int c = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(c, 0);
  EXPECT_NE(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  close(c);
  int other = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(other, 0);
  EXPECT_NE(bind(other, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << "another socket took the held port";
  close(other);
  close(held);
}

}  // namespace
