// What a service's process under the network service account may do once
// the installer has written Windows' defaults and run TLV_ACLSet: write the
// product key's values and the log folders, but neither the keep-alive
// program, nor the maker's key outside the product key, nor any access
// list. With full control on the maker's key and on the folder (the grants
// the original program gave) the same process may do all of it.
#include "plat/platform.h"
#include "plat/services.h"
#include "run_tool.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Builds a throwaway root with a registry, a folder and a service of its own, then lets that
// service try each access and report back. The fixture lays down the default lists and registers
// the service; a test changes the grants and calls probe(), whose answer is a set of bits. The
// lists must be in place before the service starts, since the answer reflects the rights at that
// moment.
const char kFolder[] = "C:\\Varnok\\TLV";
// Each right has its own bit, so one exit code carries the whole answer: 7 is the product key with
// both log folders.
enum : DWORD { ProductKey = 1, LogFolder = 2, TraceFolder = 4, Program = 8, MakerKey = 16, KeyList = 32, FolderList = 64 };

EXPLICIT_ACCESS_A ea(const char *name, DWORD rights, DWORD inherit) {
  EXPLICIT_ACCESS_A e;
  BuildExplicitAccessWithNameA(&e, const_cast<LPSTR>(name), rights, GRANT_ACCESS, inherit);
  return e;
}

// Merges the entries into the object's present list instead of replacing it. With protect set, the
// object also stops inheriting from its parent. The first call that fails skips the rest, and its
// code is returned.
DWORD grant(const char *object, SE_OBJECT_TYPE type, std::vector<EXPLICIT_ACCESS_A> add, bool protect) {
  PACL old = nullptr, acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoA(object, type, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old, nullptr, &sd);
  if (rc == ERROR_SUCCESS) rc = SetEntriesInAclA(static_cast<ULONG>(add.size()), add.data(), old, &acl);
  if (rc == ERROR_SUCCESS)
    rc = SetNamedSecurityInfoA(const_cast<LPSTR>(object), type,
                               DACL_SECURITY_INFORMATION | (protect ? PROTECTED_DACL_SECURITY_INFORMATION : 0),
                               nullptr, nullptr, acl, nullptr);
  // The old list points into the descriptor, so the descriptor is freed only after the merge has
  // read it.
  LocalFree(acl);
  LocalFree(sd);
  return rc;
}

class AclProbe : public ::testing::Test {
protected:
  void SetUp() override {
    unsetenv("TLV_SCM_TOKEN");
    char tmpl[] = "/tmp/tlv-aclprobe-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    plat_SetRoot(root_);
    // The call above sets the root for this process; the environment variable is inherited by the
    // processes started from here.
    setenv("TLV_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ + "/drive_c/Varnok/TLV");
    fs::create_directories(root_ + "/drive_c/Svc");
    { std::ofstream(root_ + "/drive_c/Varnok/TLV/Keelhold.exe") << "program"; }
    // The service's program path leads through this link to the built test program.
    fs::create_symlink(std::string(TOOLS_BIN) + "/inst_testsvc", root_ + "/drive_c/Svc/Probe.exe");
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common", 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
    // Windows' defaults, as the installer found them.
    const DWORD both = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    // SUB_CONTAINERS_ONLY_INHERIT passes the entries on to the keys below, so the maker's key
    // starts out with read access for Users and nothing more.
    ASSERT_EQ(grant("MACHINE\\SOFTWARE", SE_REGISTRY_WOW64_64KEY,
                    {ea("Administrators", GENERIC_ALL, SUB_CONTAINERS_ONLY_INHERIT),
                     ea("SYSTEM", GENERIC_ALL, SUB_CONTAINERS_ONLY_INHERIT),
                     ea("Users", KEY_READ, SUB_CONTAINERS_ONLY_INHERIT)},
                    true),
              ERROR_SUCCESS);
    ASSERT_EQ(grant(kFolder, SE_FILE_OBJECT,
                    {ea("Administrators", GENERIC_ALL, both), ea("SYSTEM", GENERIC_ALL, both),
                     ea("Users", GENERIC_READ | GENERIC_EXECUTE, both)},
                    true),
              ERROR_SUCCESS);
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
    // Only the program is quoted; the words after it are arguments: the mode, the service's name
    // and the folder to try.
    std::string path = std::string("\"C:\\Svc\\Probe.exe\" probe AclProbe ") + kFolder;
    SC_HANDLE s = CreateServiceA(manager_, "AclProbe", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr,
                                 "NT AUTHORITY\\NetworkService", nullptr);
    ASSERT_NE(s, nullptr);
    CloseServiceHandle(s);
  }
  void TearDown() override {
    CloseServiceHandle(manager_);
    // The service manager is shut down before the root is deleted, as its services run from files
    // in there.
    EXPECT_TRUE(plat_ScmShutdown(10000));
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Runs the probe service once; what it was allowed.
  DWORD probe() {
    SC_HANDLE s = OpenServiceA(manager_, "AclProbe", SERVICE_START | SERVICE_QUERY_STATUS);
    EXPECT_NE(s, nullptr);
    EXPECT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
    SERVICE_STATUS st{};
    // At most 3000 waits of 10 ms, about 30 seconds; a service still running then fails the state
    // check below.
    for (int i = 0; i < 3000; ++i) {
      QueryServiceStatus(s, &st);
      if (st.dwCurrentState == SERVICE_STOPPED) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    CloseServiceHandle(s);
    EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    // The specific code counts only when the Win32 code says so, which also tells a probe that was
    // allowed nothing (0) from one that never reported.
    EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    return st.dwServiceSpecificExitCode;
  }
  std::string root_;
  SC_HANDLE manager_ = nullptr;
};

TEST_F(AclProbe, NarrowGrantsAllowTheSettingsAndLogsOnly) {
  fs::create_directories(root_ + "/drive_c/Varnok/TLV/Log");
  EXPECT_EQ(probe(), 0u) << "before TLV_ACLSet: only reading";
  // With a folder the tool sets the folder's list, without arguments the product key's, so both
  // runs are needed for all three bits.
  ASSERT_EQ(tooltest::run(root_, "TLV_ACLSet", {kFolder}).code, 0);
  ASSERT_EQ(tooltest::run(root_, "TLV_ACLSet", {}).code, 0);
  EXPECT_EQ(probe(), static_cast<DWORD>(ProductKey | LogFolder | TraceFolder));
}

TEST_F(AclProbe, FullControlAllowsTheProgramTheMakerKeyAndTheLists) {
  fs::create_directories(root_ + "/drive_c/Varnok/TLV/Log");
  fs::create_directories(root_ + "/drive_c/Varnok/TLV/TspTrace");
  // The original grants: full control on the folder and on the maker's whole key.
  ASSERT_EQ(grant(kFolder, SE_FILE_OBJECT, {ea("NETWORK SERVICE", GENERIC_ALL, SUB_CONTAINERS_AND_OBJECTS_INHERIT)},
                  true),
            ERROR_SUCCESS);
  // Not protected, so the key keeps what it inherits and the new entry is added to it.
  ASSERT_EQ(grant("MACHINE\\SOFTWARE\\Varnok", SE_REGISTRY_KEY,
                  {ea("NETWORK SERVICE", GENERIC_ALL, SUB_CONTAINERS_ONLY_INHERIT)}, false),
            ERROR_SUCCESS);
  // All seven bits, 127, which shows that the probe can detect the accesses missing from the
  // narrow case.
  EXPECT_EQ(probe(),
            static_cast<DWORD>(ProductKey | LogFolder | TraceFolder | Program | MakerKey | KeyList | FolderList));
}

} // namespace
