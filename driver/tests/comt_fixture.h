// What every driver test program shares: its own root folder with the real
// TLV_COMT.so in the system directory, the driver loaded by name as the
// provider loads it, and the settings in the registry.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
#include <winsock2.h>

#include "comt_testkit.h"
#include "k7qxcomm.h"
#include "plat/platform.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace comt_test {

// Default values stand for the unloaded state: LoadDriver fills the record and UnloadDriver
// assigns a fresh one back.
struct DriverApi {
  HMODULE module = NULL;
  K7QXCOMM_ENUMDEVICES_FN enumDevices = nullptr;
  K7QXCOMM_INIT_FN init = nullptr;
  K7QXCOMM_SHUTDOWN_FN shutdown = nullptr;
};

inline DriverApi &Api()
{
  // One instance for the whole program even when several test sources include this header, made on
  // first use, so static initialisation order does not matter.
  static DriverApi api;
  return api;
}

// True only when the library and all three names were found. When a name is missing, module stays
// set so that UnloadDriver still releases the library.
inline bool LoadDriver()
{
  DriverApi &api = Api();
  api.module = LoadLibraryA(K7QXCOMM_DLLNAME);
  if (api.module == NULL)
    return false;
  api.enumDevices = reinterpret_cast<K7QXCOMM_ENUMDEVICES_FN>(GetProcAddress(api.module, "K7QX_COMM_enumDevices"));
  api.init = reinterpret_cast<K7QXCOMM_INIT_FN>(GetProcAddress(api.module, "K7QX_COMM_init"));
  api.shutdown = reinterpret_cast<K7QXCOMM_SHUTDOWN_FN>(GetProcAddress(api.module, "K7QX_COMM_shutdown"));
  return api.enumDevices && api.init && api.shutdown;
}

inline void UnloadDriver()
{
  if (Api().module != NULL)
    FreeLibrary(Api().module);
  Api() = DriverApi();
}

inline std::string BinDir()
{
  if (const char *d = getenv("TLV_BIN_DIR"))
    return d;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

class DriverEnvironment : public ::testing::Environment {
public:
  void SetUp() override
  {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/comt-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    plat_SetRoot(root_);
    std::filesystem::create_directories(plat_SystemDir());
    // The link must be in place before LoadDriver below, which asks for the library by name alone.
    std::filesystem::create_symlink(BinDir() + "/TLV_COMT.so", plat_SystemDir() + "/TLV_COMT.so");
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &wsa), 0);
    ASSERT_TRUE(LoadDriver());
  }
  void TearDown() override
  {
    // Ends a running link before its code is unloaded. The pointer is null when SetUp stopped at
    // an assertion before loading.
    if (Api().shutdown)
      Api().shutdown();
    UnloadDriver();
    WSACleanup();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

private:
  std::string root_;
};

// An inline variable registers the environment once per program, however many sources include the
// header; GoogleTest owns and deletes the object.
inline ::testing::Environment *const g_driver_env = ::testing::AddGlobalTestEnvironment(new DriverEnvironment);

// Settings as the provider stores them: texts without their NUL.
inline void SetText(const char *key, const char *name, const std::string &text)
{
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &k, NULL), ERROR_SUCCESS);
  // size() leaves the NUL out: "15" is stored as two bytes, and the zero-filled buffer of
  // comt_ReadSockTimer terminates it.
  ASSERT_EQ(RegSetValueExA(k, name, 0, REG_SZ, (const BYTE *)text.data(), (DWORD)text.size()), ERROR_SUCCESS);
  RegCloseKey(k);
}

inline void SetDword(const char *key, const char *name, DWORD value)
{
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &k, NULL), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, name, 0, REG_DWORD, (const BYTE *)&value, sizeof(value)), ERROR_SUCCESS);
  RegCloseKey(k);
}

// Both keys lie below the tree that ClearSettings deletes; a setting kept elsewhere would carry
// over into the next test.
#define COMT_KEY_COMMON "Software\\Varnok\\Z7ADADI\\K7QXTSP\\Common"
#define COMT_KEY_1STPARTY "Software\\Varnok\\Z7ADADI\\K7QXTSP\\1stParty"

inline void ClearSettings() { RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Varnok"); }
inline void SetSockTimer(const std::string &text) { SetText(COMT_KEY_COMMON, "socktimer", text); }

inline K7QXCOMM_PBXADDR PbxAddr(std::uint16_t port, const char *ip = "127.0.0.1")
{
  K7QXCOMM_PBXADDR a;
  memset(&a, 0, sizeof(a));
  // Copies at most 23 characters, so the last byte keeps its zero from the memset and the text
  // stays terminated.
  strncpy(a.pbx_ipaddr, ip, sizeof(a.pbx_ipaddr) - 1);
  a.pbx_port = port;
  return a;
}

inline double SecondsSince(std::chrono::steady_clock::time_point t0)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Every test starts without settings and ends without a link.
class DriverTest : public ::testing::Test {
protected:
  void SetUp() override { ClearSettings(); }
  void TearDown() override { Api().shutdown(); }
};

} // namespace comt_test
