// The installer's part played end to end against the PBX stand-in: on a
// machine with Windows' default access lists and the telephony service,
// the setup copies the files under their Windows names, writes the
// settings and the uninstall entries, runs TLV_ACLSet for the folder and
// the key, Keelsetup, AddTsp32 and StartKeelholdSvc, TLV_Help (at real
// speed, its configuration dialog answered with OK) and TLV_UninstInfo.
// The provider then runs inside the telephony service under the network
// service account with the narrow grants only. The uninstall stops the
// keep-alive service, removes the provider, runs Keelremove and removes
// the files and keys; the registry, the service database, the access-list
// store and the root folder are then as they were.
#include "plat/platform.h"
#include "plat/services.h"
#include "run_tool.h"
#include "windows.h"

#include <host/provider_run.h>
#include <host/setup.h>
#include <host/telephony_setup.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char kInstall[] = "C:\\Program Files\\Varnok\\TLV";
const char kProduct[] = "{7A1D0C2E-5B3F-4E61-9D08-4C2B7E9A1F35}";
const std::string kUninstall = std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + kProduct;
const std::string kUninstall32 =
    std::string("SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\InstallShield_") + kProduct;

// Programs and libraries the setup copies: (built file, Windows name).
const std::pair<const char *, const char *> kProgramFiles[] = {
    {"Keelhold", "Keelhold.exe"},     {"Keelsetup", "Keelsetup.exe"},   {"Keelremove", "Keelremove.exe"},
    {"TLV_Help", "TLV_Help.exe"},     {"TLV_UninstInfo", "TLV_UninstInfo.exe"}, {"TLV_ACLSet", "TLV_ACLSet.exe"},
    {"TLV_INST.so", "TLV_INST.dll"},  {"tlvinst", "tlvinst.exe"},
};
const std::pair<const char *, const char *> kSystemFiles[] = {
    {"TLV_TSP.so", "TLV_TSP.tsp"}, {"TLV_TSPUI.so", "TLV_TSPUI.dll"}, {"TLV_COMT.so", "TLV_COMT.dll"}};

EXPLICIT_ACCESS_A ea(const char *name, DWORD rights, DWORD inherit) {
  EXPLICIT_ACCESS_A e;
  BuildExplicitAccessWithNameA(&e, const_cast<LPSTR>(name), rights, GRANT_ACCESS, inherit);
  return e;
}

DWORD grant(const char *object, SE_OBJECT_TYPE type, std::vector<EXPLICIT_ACCESS_A> add, bool protect) {
  PACL old = nullptr, acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoA(object, type, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old, nullptr, &sd);
  if (rc == ERROR_SUCCESS) rc = SetEntriesInAclA(static_cast<ULONG>(add.size()), add.data(), old, &acl);
  if (rc == ERROR_SUCCESS)
    rc = SetNamedSecurityInfoA(const_cast<LPSTR>(object), type,
                               DACL_SECURITY_INFORMATION | (protect ? PROTECTED_DACL_SECURITY_INFORMATION : 0),
                               nullptr, nullptr, acl, nullptr);
  LocalFree(acl);
  LocalFree(sd);
  return rc;
}

std::string hex(const void *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<const unsigned char *>(p)[i];
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// One line per key (with its effective access list) and per value.
void dump_key(HKEY root, const char *hive, const std::string &path, std::vector<std::string> &out) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, path.empty() ? nullptr : path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::string list = "-";
  if (GetNamedSecurityInfoA((std::string(hive) + (path.empty() ? "" : "\\" + path)).c_str(), SE_REGISTRY_KEY,
                            DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr, &sd) == ERROR_SUCCESS &&
      acl)
    list = hex(acl, acl->AclSize);
  LocalFree(sd);
  out.push_back(std::string(hive) + "\\" + path + " acl=" + list);
  for (DWORD i = 0;; ++i) {
    char name[512];
    std::vector<BYTE> data(65536);
    DWORD cch = sizeof name, size = static_cast<DWORD>(data.size()), type = 0;
    if (RegEnumValueA(k, i, name, &cch, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) break;
    out.push_back(std::string(hive) + "\\" + path + " : " + name + " " + std::to_string(type) + " " +
                  hex(data.data(), size));
  }
  std::vector<std::string> subs;
  for (DWORD i = 0;; ++i) {
    char name[512];
    DWORD cch = sizeof name;
    if (RegEnumKeyExA(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subs.push_back(name);
  }
  RegCloseKey(k);
  for (const auto &s : subs) dump_key(root, hive, path.empty() ? s : path + "\\" + s, out);
}

class Installer : public ::testing::Test {
protected:
  void SetUp() override {
    unsetenv("TLV_SCM_TOKEN");
    bin_ = TOOLS_BIN;
    run_.settings().install_path = kInstall;
    run_.settings().text_values["SwitchName"] = "Orvela";
    run_.settings().text_values["loglevel"] = "1111111";
    ASSERT_TRUE(run_.make_root()) << run_.error();
    root_ = run_.root();
    ASSERT_TRUE(run_.start_standin()) << run_.error();
    windows_defaults();
  }
  void TearDown() override { EXPECT_TRUE(plat_ScmShutdown(60000)); }

  // The machine as the installer finds it: the telephony service, Windows'
  // access lists on HKLM\SOFTWARE and the programs folder, TAPI's own key
  // writable by its account.
  void windows_defaults() {
    std::string why;
    ASSERT_EQ(host::install_telephony_service(bin_, &why), 0) << why;
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Telephony\\Providers",
                              0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    for (const auto &[name, v] : {std::pair<const char *, DWORD>{"NumProviders", 0}, {"NextProviderID", 1}})
      RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof v);
    RegCloseKey(k);
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
      ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", 0, nullptr,
                                0, KEY_ALL_ACCESS | view, nullptr, &k, nullptr),
                ERROR_SUCCESS);
      RegCloseKey(k);
    }
    const DWORD ci = SUB_CONTAINERS_ONLY_INHERIT, both = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    ASSERT_EQ(grant("MACHINE\\SOFTWARE", SE_REGISTRY_WOW64_64KEY,
                    {ea("Administrators", GENERIC_ALL, ci), ea("SYSTEM", GENERIC_ALL, ci), ea("Users", KEY_READ, ci)},
                    true),
              ERROR_SUCCESS);
    ASSERT_EQ(grant("MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Telephony", SE_REGISTRY_WOW64_64KEY,
                    {ea("NETWORK SERVICE", KEY_ALL_ACCESS, ci)}, false),
              ERROR_SUCCESS);
    fs::create_directories(plat_NativePath("C:\\Program Files"));
    ASSERT_EQ(grant("C:\\Program Files", SE_FILE_OBJECT,
                    {ea("Administrators", GENERIC_ALL, both), ea("SYSTEM", GENERIC_ALL, both),
                     ea("Users", GENERIC_READ | GENERIC_EXECUTE, both)},
                    true),
              ERROR_SUCCESS);
  }

  // The registry (values and access lists), the service database with it,
  // the access-list store and the root folder; the event log and run-time
  // files aside.
  std::vector<std::string> snapshot() {
    std::vector<std::string> out;
    dump_key(HKEY_LOCAL_MACHINE, "MACHINE", "", out);
    dump_key(HKEY_CURRENT_USER, "CURRENT_USER", "", out);
    dump_key(HKEY_USERS, "USERS", "", out);
    dump_key(HKEY_CLASSES_ROOT, "CLASSES_ROOT", "", out);
    const std::set<std::string> run_time{"eventlog", "run", "registry"};
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), root_).string();
      std::string top = rel.substr(0, rel.find('/'));
      if (run_time.count(top) || top.rfind("tool-", 0) == 0) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      std::string line = "file " + rel;
      if (it->is_regular_file()) line += " " + std::to_string(fs::file_size(it->path()));
      if (top == "security") line += " " + tooltest::slurp(it->path().string());
      out.push_back(line);
    }
    return out;
  }

  tooltest::Run program(const std::string &windows_name, const std::vector<std::string> &args,
                        const std::string &script = "", const std::map<std::string, std::string> &env = {}) {
    return tooltest::run(root_, plat_ResolvePath((std::string(kInstall) + "\\" + windows_name).c_str()), args,
                         script, env);
  }

  void setup() {
    // Files under their Windows names.
    ASSERT_TRUE(CreateDirectoryA("C:\\Program Files\\Varnok", nullptr));
    ASSERT_TRUE(CreateDirectoryA(kInstall, nullptr));
    for (const auto &[built, name] : kProgramFiles) {
      std::string to = plat_ResolvePath((std::string(kInstall) + "\\" + name).c_str());
      fs::copy_file(bin_ + "/" + built, to);
    }
    for (const auto &[built, name] : kSystemFiles) fs::copy_file(bin_ + "/" + built, plat_SystemDir() + "/" + name);
    // The settings and the uninstall entries.
    ASSERT_TRUE(run_.write_settings()) << run_.error();
    set_entry(kUninstall, {{"DisplayName", "Orvela Telephony Driver"}, {"DisplayVersion", "2.1.0"},
                           {"Publisher", "Varnok"}, {"InstallDate", "20261214"}},
              {{"Version", 0x02010000}, {"VersionMajor", 2}, {"VersionMinor", 1}});
    set_entry(kUninstall32, {{"DisplayName", "Orvela Telephony Driver"}}, {});
    // The access rights, the keep-alive service, the provider.
    EXPECT_EQ(program("TLV_ACLSet.exe", {kInstall}).code, 0);
    EXPECT_EQ(program("TLV_ACLSet.exe", {}).code, 0);
    EXPECT_EQ(program("Keelsetup.exe", {}).code, 1) << "Keelsetup's success";
    tooltest::Run r = program("tlvinst.exe", {"AddTsp32"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = program("tlvinst.exe", {"StartKeelholdSvc"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(run_.pbx().wait_for_open(1, 60s)) << "the provider in the telephony service reaches the PBX";
    // The registration program at real speed; its configuration dialog answered with OK.
    r = program("TLV_Help.exe", {"Talvern", "English"},
                "wait \"Initializing...\" 30000\n"
                "wait \"Orvela Telephony Service Provider\" 300000\nclick 1130\ngone 60000\n");
    EXPECT_EQ(r.code, 0) << r.err << r.transcript;
    EXPECT_EQ(r.transcript.find("FAILED"), std::string::npos) << r.transcript;
    EXPECT_NE(r.transcript.find("show \"Orvela Telephony Service Provider\""), std::string::npos) << r.transcript;
    r = program("TLV_UninstInfo.exe", {kProduct}, "", {{"TLV_TEST_TIMESCALE", "100"}});
    EXPECT_EQ(r.code, 0);
  }

  void uninstall() {
    tooltest::Run r = program("tlvinst.exe", {"StopKeelholdSvc"});
    EXPECT_EQ(r.code, 0) << r.err;
    r = program("tlvinst.exe", {"RemoveTsp"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(program("Keelremove.exe", {}).code, 1) << "Keelremove's success";
    // TAPI ends with its last application; the telephony service itself stays, as Windows' does.
    EXPECT_TRUE(run_.pbx().wait_for_open(0, 60s));
    remove_folder(plat_ResolvePath(kInstall));
    EXPECT_TRUE(RemoveDirectoryA("C:\\Program Files\\Varnok"));
    for (const auto &[built, name] : kSystemFiles) fs::remove(plat_SystemDir() + "/" + name);
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnok"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, kUninstall.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, kUninstall32.c_str()), ERROR_SUCCESS);
  }

  // Removes a folder's files and folders through the platform, as the
  // installer does, so that their lists go with them.
  void remove_folder(const std::string &native) {
    for (const auto &e : fs::directory_iterator(native)) {
      if (e.is_directory()) remove_folder(e.path().string());
      else EXPECT_TRUE(DeleteFileA(e.path().string().c_str())) << e.path();
    }
    EXPECT_TRUE(RemoveDirectoryA(native.c_str())) << native;
  }

  void set_entry(const std::string &key, std::map<std::string, std::string> texts, std::map<std::string, DWORD> dwords) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    for (const auto &[n, v] : texts)
      RegSetValueExA(k, n.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(v.c_str()),
                     static_cast<DWORD>(v.size() + 1));
    for (const auto &[n, v] : dwords) RegSetValueExA(k, n.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), 4);
    RegCloseKey(k);
  }

  std::string text(const std::string &key, const char *name) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
    char buf[512] = {};
    DWORD size = sizeof buf - 1, type = 0;
    LONG rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS ? buf : "<none>";
  }

  // The environment of the root's telephony service process.
  std::string service_account(const char *program) {
    for (const auto &e : fs::directory_iterator("/proc")) {
      std::string cmd = tooltest::slurp(e.path().string() + "/cmdline");
      if (cmd.find(root_) == std::string::npos || cmd.find(program) == std::string::npos) continue;
      std::string env = tooltest::slurp(e.path().string() + "/environ");
      for (size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
        std::string var = env.substr(at, env.find('\0', at) - at);
        if (var.rfind("TLV_SERVICE_ACCOUNT=", 0) == 0) return var.substr(20);
        if (env.find('\0', at) == std::string::npos) break;
      }
    }
    return "<none>";
  }

  std::string bin_, root_;
  host::ProviderRun run_;
};

TEST_F(Installer, SetupThenUninstallLeavesTheMachineAsItWas) {
  const std::vector<std::string> before = snapshot();
  ASSERT_NO_FATAL_FAILURE(setup());

  // The provider runs in the telephony service under the network service account.
  EXPECT_EQ(service_account("tapisrv"), "NT AUTHORITY\\NetworkService");
  EXPECT_EQ(service_account("Keelhold"), "NT AUTHORITY\\NetworkService");
  // It wrote its trace and logs, and its settings, with the narrow grants only.
  const std::string install = plat_ResolvePath(kInstall);
  size_t traces = 0;
  for (const auto &e : fs::directory_iterator(install + "/TspTrace")) traces += e.is_regular_file();
  EXPECT_GT(traces, 0u);
  EXPECT_TRUE(fs::exists(install + "/Log"));
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\3rdParty", 0, KEY_READ, &k),
            ERROR_SUCCESS)
      << "the device keys the provider made";
  if (k) RegCloseKey(k);
  EXPECT_EQ(text(kUninstall32, "DisplayVersion"), "2.1.0") << "TLV_UninstInfo's copy";
  EXPECT_EQ(text(kUninstall32, "Publisher"), "Varnok");

  ASSERT_NO_FATAL_FAILURE(uninstall());
  const std::vector<std::string> after = snapshot();
  // TAPI's counter of provider IDs only grows, as on Windows: the one
  // value the add and the removal leave changed.
  auto without_counter = [](std::vector<std::string> v) {
    std::erase_if(v, [](const std::string &s) { return s.find("Providers : NextProviderID ") != std::string::npos; });
    return v;
  };
  EXPECT_EQ(without_counter(after), without_counter(before));
  if (without_counter(after) != without_counter(before)) {
    std::set<std::string> b(before.begin(), before.end()), a(after.begin(), after.end());
    for (const auto &s : a)
      if (!b.count(s)) ADD_FAILURE() << "new: " << s.substr(0, 300);
    for (const auto &s : b)
      if (!a.count(s)) ADD_FAILURE() << "gone: " << s.substr(0, 300);
  }
}

} // namespace
