// Keelsetup and Keelremove as the installer runs them: their own processes
// against the test's root and its service control manager, message boxes
// answered by a script, the service's rows read back with reg query.
#include "programs.h"

#include <host/setup.h>
#include <plat/platform.h>
#include <plat/services.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using keeltest::box_script;
using keeltest::run_program;

namespace {

const char *kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\Keelhold";

class KeelSetup : public ::testing::Test {
public:
  void SetUp() override {
    bin_ = host::bin_dir();
    root_ = host::make_temp_root("keelsetup");
    ASSERT_FALSE(root_.empty());
    unsetenv("TLV_SCM_TOKEN");
  }
  void TearDown() override {
    EXPECT_EQ(plat_ScHandleCount(), 0u);
    EXPECT_TRUE(plat_ScmShutdown(5000));
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void set_instpath(DWORD type, const std::string &bytes) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, host::kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, "instpath", 0, type, reinterpret_cast<const BYTE *>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }

  keeltest::Run keelsetup(const std::string &script = std::string(), std::map<std::string, std::string> env = {}) {
    return run_program(bin_ + "/Keelsetup", {}, env, script);
  }
  keeltest::Run keelremove(const std::string &script = std::string(), std::map<std::string, std::string> env = {}) {
    env["TLV_TEST_TIMESCALE"] = "100";
    return run_program(bin_ + "/Keelremove", {}, env, script);
  }

  std::string reg_query(const std::string &key) {
    std::string cmd = bin_ + "/reg query \"HKLM\\" + key + "\"";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof(buf), p)) out += buf;
    if (p) pclose(p);
    return out;
  }

  std::string bin_, root_;
};

TEST_F(KeelSetup, CreatesTheServiceOnceAndSucceedsTwice) {
  set_instpath(REG_SZ, std::string("C:\\Program Files\\Varnok", 24) + '\0');
  for (int round = 0; round < 2; ++round) {
    keeltest::Run r = keelsetup();
    EXPECT_EQ(r.code, 1) << "round " << round;
    EXPECT_EQ(r.transcript.find("show"), std::string::npos) << r.transcript;
  }
  const std::string rows = reg_query(kServiceKey);
  EXPECT_NE(rows.find("ImagePath    REG_EXPAND_SZ    \"C:\\Program Files\\Varnok\\Keelhold.exe\""), std::string::npos)
      << rows;
  EXPECT_NE(rows.find("Start    REG_DWORD    0x2"), std::string::npos) << rows;
  EXPECT_NE(rows.find("Type    REG_DWORD    0x10"), std::string::npos) << rows;
  EXPECT_NE(rows.find("ErrorControl    REG_DWORD    0x1"), std::string::npos) << rows;
  EXPECT_NE(rows.find("DisplayName    REG_SZ    Keelhold"), std::string::npos) << rows;
  EXPECT_NE(rows.find("ObjectName    REG_SZ    NT AUTHORITY\\NetworkService"), std::string::npos) << rows;
  // One service under the services key.
  const std::string all = reg_query("SYSTEM\\CurrentControlSet\\Services");
  size_t count = 0;
  for (size_t at = all.find("\\Services\\"); at != std::string::npos; at = all.find("\\Services\\", at + 1)) ++count;
  EXPECT_EQ(count, 1u) << all;
}

TEST_F(KeelSetup, AnInstallFolderStoredWithoutItsZeroIsTerminated) {
  set_instpath(REG_SZ, "C:\\Tsp");
  EXPECT_EQ(keelsetup().code, 1);
  EXPECT_NE(reg_query(kServiceKey).find("\"C:\\Tsp\\Keelhold.exe\""), std::string::npos);
}

TEST_F(KeelSetup, EachFailureIsToldAndEndsWithMinusOne) {
  struct Case {
    const char *what;
    std::function<void(KeelSetup *)> arrange;
    std::string text;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"no key", [](KeelSetup *) {}, "Keelsetup RegOpenKeyEx  ErrorNo[2]", {}},
      {"no value",
       [](KeelSetup *t) {
         HKEY k;
         RegCreateKeyExA(HKEY_LOCAL_MACHINE, host::kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
         RegCloseKey(k);
         (void)t;
       },
       "Keelsetup RegQueryValueEx  ErrorNo[2]", {}},
      {"a number", [](KeelSetup *t) { t->set_instpath(REG_DWORD, std::string("\x01\x00\x00\x00", 4)); },
       "Keelsetup RegQueryValueEx[DataType]  ErrorNo[13]", {}},
      {"a path longer than Windows allows",
       [](KeelSetup *t) { t->set_instpath(REG_SZ, "C:\\" + std::string(247, 'x') + '\0'); },
       "Keelsetup  CreateService  ErrorNo[206]", {}},
      {"no manager", [](KeelSetup *t) { t->set_instpath(REG_SZ, std::string("C:\\Tsp") + '\0'); },
       "Keelsetup OpenScManager  ErrorNo[1722]", {{"TLV_SCM_PROGRAM", "/nonexistent/scm"}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnok");
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnok");
    c.arrange(this);
    keeltest::Run r = keelsetup(box_script("Keelsetup", c.text), c.env);
    EXPECT_EQ(r.code, 255);
    EXPECT_NE(r.transcript.find(": ok"), std::string::npos) << r.transcript;
    EXPECT_EQ(r.transcript.find("FAILED"), std::string::npos) << r.transcript;
    EXPECT_EQ(reg_query(kServiceKey).find("ImagePath"), std::string::npos);
  }
}

TEST_F(KeelSetup, KeelremoveStopsARunningServiceThenDeletesIt) {
  fs::create_directories(root_ + "/drive_c/Svc");
  fs::create_symlink(bin_ + "/scm_testsvc", root_ + "/drive_c/Svc/TestSvc.exe");
  SC_HANDLE mgr = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(mgr, nullptr);
  SC_HANDLE svc = CreateServiceA(mgr, "Keelhold", "Keelhold", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, "\"C:\\Svc\\TestSvc.exe\" normal Keelhold",
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(svc, nullptr);
  ASSERT_TRUE(StartServiceA(svc, 0, nullptr)) << "error " << GetLastError();
  CloseServiceHandle(svc);
  CloseServiceHandle(mgr);

  keeltest::Run r = keelremove();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.transcript.find("show"), std::string::npos) << r.transcript;
  // Deleted once the stopped process has gone and no handle is open.
  for (int i = 0; i < 2000 && reg_query(kServiceKey).find("ImagePath") != std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(reg_query(kServiceKey).find("ImagePath"), std::string::npos);

  // Run again: nothing to remove, nothing shown.
  r = keelremove();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.transcript.find("show"), std::string::npos) << r.transcript;
}

TEST_F(KeelSetup, KeelremoveWithoutAManagerShowsBothBoxes) {
  const std::string script = box_script("Keelremove", "Keelremove OpenScManager  ErrorNo[1722]") +
                             box_script("Keelremove", "OpenSCManager Error");
  keeltest::Run r = keelremove(script, {{"TLV_SCM_PROGRAM", "/nonexistent/scm"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.transcript.find("FAILED"), std::string::npos) << r.transcript;
  size_t oks = 0;
  for (size_t at = r.transcript.find("text"); at != std::string::npos; at = r.transcript.find("text", at + 1)) ++oks;
  EXPECT_EQ(oks, 2u) << r.transcript;
}

} // namespace
