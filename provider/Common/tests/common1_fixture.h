// Test fixture of the provider's common services: a temporary root folder
// per test (the registry, the installation folder and the current folder
// live there), the settings key seeded, and the provider's globals reset
// afterwards.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include "plat/faults.h"
#include "plat/platform.h"
#include "vtsp_bastbl.h"
#include "vtsp_errlog.h"
#include "vtsp_event.h"
#include "vtsp_lock.h"
#include "vtsp_memory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace c1test {

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string &path) { return std::filesystem::exists(path); }

// Creates the key (and its parents) below HKLM.
inline void MakeKey(const std::string &sub) {
  HKEY key = NULL;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

inline void SetSz(const std::string &sub, const char *name, const std::string &value, bool with_nul = true) {
  HKEY key = NULL;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, (const BYTE *)value.c_str(),
                           (DWORD)(value.size() + (with_nul ? 1 : 0))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

inline void SetDw(const std::string &sub, const char *name, DWORD value) {
  HKEY key = NULL;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, (const BYTE *)&value, sizeof(value)), ERROR_SUCCESS);
  RegCloseKey(key);
}

inline void DeleteValue(const std::string &sub, const char *name) {
  HKEY key = NULL;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueA(key, name);
  RegCloseKey(key);
}

// Raw bytes and type of a value; false when it cannot be read.
inline bool GetRaw(const std::string &sub, const char *name, std::string *bytes, DWORD *type) {
  HKEY key = NULL;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  BYTE buf[2048];
  DWORD len = sizeof(buf);
  LONG st = RegQueryValueExA(key, name, NULL, type, buf, &len);
  RegCloseKey(key);
  if (st != ERROR_SUCCESS) return false;
  bytes->assign((const char *)buf, len);
  return true;
}

// Whether no thread holds a line's lock, asked from a thread of its own: the
// asking thread may hold lines (a handler's does) and may take no more.
inline bool LineLockFree(const char *port) {
  bool free = false;
  std::thread([&] {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    if (com_ShiteiSemLock(VTSP_LOCK_LINE, port, 0, &c, &d) != 0) return;
    com_ShiteiSemUnLock(VTSP_LOCK_LINE, port, &c, &d);
    free = true;
  }).join();
  return free;
}

inline bool KeyExists(const std::string &sub) {
  HKEY key = NULL;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

class CommonTest : public ::testing::Test {
protected:
  std::string root;     // native path of the temporary root
  std::string instdir;  // native path of the installation folder
  static constexpr const char *kInstPath = "C:\\TLV";

  void SetUp() override {
    char tmpl[] = "/tmp/tlv-common1-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    plat_SetRoot(root);
    ASSERT_EQ(chdir(root.c_str()), 0);
    instdir = plat_NativePath(kInstPath);
    std::filesystem::create_directories(instdir);
    MakeKey(VTSP_REG_COMMON);
  }

  void TearDown() override {
    plat_ClearFaults();  // no fault a test armed outlives it
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    com_dtspDeleteSemaphores(VTSP_PROGRESS_ALL, 0, &c, &d);
    com_dtspDeleteEvents(VTSP_PROGRESS_ALL, &c, &d);
    FreeBase();
    G_tsp_logdir[0] = '\0';
    G_tsp_trcdir[0] = '\0';
    G_tsp_speclang[0] = '\0';
    G_tsp_1stMyExtIndex = 0;
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // The start-up values that must exist.
  void SeedRequired(DWORD opmode = 0) {
    SetDw(VTSP_REG_COMMON, "OPMode", opmode);
    SetSz(VTSP_REG_COMMON, "pbxipaddress", "127.0.0.1");
    SetSz(VTSP_REG_COMMON, "pbxport", "33333");
    SetSz(VTSP_REG_COMMON, "myipaddress", "127.0.0.1");
    SetSz(VTSP_REG_COMMON, "instpath", kInstPath);
  }

  void MakeBase() {
    ASSERT_EQ(com_dtspMakeBasicInfoTbl(), 0);
    ASSERT_NE(G_tsp_bastblp, nullptr);
  }

  void FreeBase() {
    if (G_tsp_bastblp == NULL) return;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    com_DelShereMem_AdrHnd(G_tsp_bastblp, G_tsp_bastblh, &c, &d);
    G_tsp_bastblp = NULL;
    G_tsp_bastblh = NULL;
  }

  std::string LogDir() { return instdir + "/Log"; }
  std::string TspLog() { return ReadFile(LogDir() + "/Tsp.Log"); }
};

} // namespace c1test
