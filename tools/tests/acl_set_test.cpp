// TLV_ACLSet run as the installer runs it: the merged lists of the folder
// and the product key (the same after a second run), and its reports.
#include "acl_set_report.h"
#include "plat/platform.h"
#include "run_tool.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Runs the tool against a throwaway root and reads back the access lists it leaves, flattened into
// comparable entries of type, flags, mask and SID text. The fixture creates the folder and the
// product key, and a test adds the default folder list where it needs inherited entries.
// Successful runs are made twice, so that an entry added again by the second would show. The last
// test calls the tool's error text routine directly, without starting the tool.
struct Entry {
  BYTE type, flags;
  DWORD mask;
  std::string sid;
  bool operator==(const Entry &) const = default;
};

// Entries come back in the order of the list, so comparisons check order too. An object that
// cannot be read gives an empty result, the same as a list without entries.
std::vector<Entry> list_of(const std::string &name, SE_OBJECT_TYPE type, bool *is_protected = nullptr) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::vector<Entry> out;
  if (GetNamedSecurityInfoA(name.c_str(), type, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr, &sd) !=
      ERROR_SUCCESS)
    return out;
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    LPVOID p = nullptr;
    GetAce(acl, i, &p);
    // The cast fits the plain allow and deny entries, which share one layout: header, mask, then
    // the SID in place from SidStart on.
    auto *ace = static_cast<ACCESS_ALLOWED_ACE *>(p);
    LPSTR s = nullptr;
    ConvertSidToStringSidA(&ace->SidStart, &s);
    out.push_back({ace->Header.AceType, ace->Header.AceFlags, ace->Mask, s});
    LocalFree(s);
  }
  // The control word follows two single bytes at the start of a descriptor, hence offset 2; 0x1000
  // is SE_DACL_PROTECTED. It must be read before the descriptor is freed.
  if (is_protected) *is_protected = (*reinterpret_cast<WORD *>(static_cast<BYTE *>(sd) + 2) & 0x1000) != 0;
  LocalFree(sd);
  return out;
}

const DWORD kReadExecute = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
// Enough to create, change and delete files, but without WRITE_DAC and WRITE_OWNER, so the holder
// cannot alter the list itself.
const DWORD kModify = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;

class AclSet : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tlv-aclset-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    plat_SetRoot(root_);
    fs::create_directories(root_ + "/drive_c/Program Files/Varnok");
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common", 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Windows' defaults on the folder: what the installer found there.
  void folder_defaults() {
    std::vector<EXPLICIT_ACCESS_A> e(2);
    BuildExplicitAccessWithNameA(&e[0], const_cast<LPSTR>("Administrators"), GENERIC_ALL, GRANT_ACCESS,
                                 SUB_CONTAINERS_AND_OBJECTS_INHERIT);
    BuildExplicitAccessWithNameA(&e[1], const_cast<LPSTR>("Users"), GENERIC_READ | GENERIC_EXECUTE, GRANT_ACCESS,
                                 SUB_CONTAINERS_AND_OBJECTS_INHERIT);
    PACL acl = nullptr;
    // No old list is given, so the result holds just these two entries.
    ASSERT_EQ(SetEntriesInAclA(2, e.data(), nullptr, &acl), ERROR_SUCCESS);
    // Set on the parent, so that the Varnok folder receives the entries by inheritance, as the
    // folder test needs.
    ASSERT_EQ(SetNamedSecurityInfoA(const_cast<LPSTR>("C:\\Program Files"), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    acl, nullptr),
              ERROR_SUCCESS);
    LocalFree(acl);
  }
  std::string root_;
};

TEST_F(AclSet, FolderGetsReadAndExecuteAndItsLogFoldersModify) {
  folder_defaults();
  const std::string folder = "C:\\Program Files\\Varnok";
  for (int run = 0; run < 2; ++run) {
    tooltest::Run r = tooltest::run(root_, "TLV_ACLSet", {folder});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Flags of 3 are object inherit (1) plus container inherit (2). The inherited mark, 0x10, is
    // absent.
    bool prot = false;
    // The inherited entries are kept as the folder's own once it stops inheriting.
    EXPECT_EQ(list_of(folder, SE_FILE_OBJECT, &prot),
              (std::vector<Entry>{{0, 3, kReadExecute, "S-1-5-20"},
                                  {0, 3, GENERIC_ALL, "S-1-5-32-544"},
                                  {0, 3, GENERIC_READ | GENERIC_EXECUTE, "S-1-5-32-545"}}))
        << "run " << run;
    EXPECT_TRUE(prot);
    for (const char *sub : {"\\Log", "\\TspTrace"}) {
      ASSERT_TRUE(fs::is_directory(plat_ResolvePath((folder + sub).c_str()))) << sub;
      auto l = list_of(folder + sub, SE_FILE_OBJECT, &prot);
      // The log folders go on inheriting: their own modify entry comes first, then the folder's
      // three, which makes four.
      EXPECT_FALSE(prot);
      ASSERT_EQ(l.size(), 4u) << sub;
      EXPECT_EQ(l[0], (Entry{0, 3, kModify, "S-1-5-20"})) << sub;
      // Administrators alone hold GENERIC_ALL; no entry, theirs included, carries WRITE_DAC or
      // WRITE_OWNER as a separate bit.
      for (const auto &e : l) EXPECT_EQ(e.mask & (WRITE_DAC | WRITE_OWNER | GENERIC_ALL), e.sid == "S-1-5-32-544" ? GENERIC_ALL : 0u);
    }
  }
}

TEST_F(AclSet, ProductKeyGetsTheNarrowGrantInThe64BitView) {
  const char *product = "MACHINE\\SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP";
  for (int run = 0; run < 2; ++run) {
    tooltest::Run r = tooltest::run(root_, "TLV_ACLSet", {});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(list_of(product, SE_REGISTRY_WOW64_64KEY),
              (std::vector<Entry>{{0, CONTAINER_INHERIT_ACE, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, "S-1-5-20"}}))
        << "run " << run;
  }
  EXPECT_TRUE(list_of("MACHINE\\SOFTWARE\\Varnok", SE_REGISTRY_WOW64_64KEY).empty()) << "not the maker's key";
  // The subkey existed before the tool ran, so this shows the grant reaching existing keys: 2 for
  // container inherit and 0x10 for inherited.
  EXPECT_EQ(list_of("MACHINE\\SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common", SE_REGISTRY_WOW64_64KEY).at(0).flags,
            CONTAINER_INHERIT_ACE | INHERITED_ACE);
}

TEST_F(AclSet, FailuresAreReportedAndEndWithOne) {
  // The first case is a quoted path split at its blank, with the quotes left in the two arguments;
  // the second is a well-formed path to a folder that does not exist.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"\"C:\\Program", "Files\\Varnok\""},
       "GetNamedSecurityInfo: The filename, directory name, or volume label syntax is incorrect.\n"},
      {{"C:\\Program Files\\None"}, "GetNamedSecurityInfo: The system cannot find the file specified.\n"},
  };
  for (const auto &c : cases) {
    tooltest::Run r = tooltest::run(root_, "TLV_ACLSet", c.args, tooltest::box("GetNamedSecurityInfo"));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_NE(r.transcript.find("end \"GetNamedSecurityInfo\" 1"), std::string::npos) << r.transcript;
    EXPECT_EQ(r.transcript.find("FAILED"), std::string::npos) << r.transcript;
  }
  // Deleting the maker's key takes the product key with it, so the run without arguments has
  // nothing to open.
  ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnok"), ERROR_SUCCESS);
  tooltest::Run r = tooltest::run(root_, "TLV_ACLSet", {}, tooltest::box("GetNamedSecurityInfo"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "GetNamedSecurityInfo: The system cannot find the file specified.\n");
}

TEST_F(AclSet, NetworkCodesTakeTheNetworkLibrarysText) {
  // 2221 lies in the network range of 2100 to 2999, and 3000 just past it. This call must come
  // before the copy below; the next one then shows that the earlier miss is not remembered.
  EXPECT_EQ(aclset_error_text(2221, true), "Error 2221\r\n") << "no library in the system directory yet";
  fs::copy_file(std::string(TOOLS_BIN) + "/netmsg.so", plat_SystemDir() + "/netmsg.so");
  EXPECT_EQ(aclset_error_text(2221, true), "The user name could not be found.\r\n");
  EXPECT_EQ(aclset_error_text(2221, false), "Error 2221\r\n") << "the box shows the system's text";
  EXPECT_EQ(aclset_error_text(5, true), "Access is denied.\r\n") << "other codes: the system's text";
  EXPECT_EQ(aclset_error_text(3000, true), "Error 3000\r\n");
}

} // namespace
