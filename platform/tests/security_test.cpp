// The security family as the installation tools and a service's process
// meet it: SIDs and accounts, lists merged from explicit entries, the
// lists kept with keys (both views) and files and dropped with them, and
// the checks a process run under a service account goes through.
#include "plat/platform.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The account most tests grant to. In the lists it shows up as S-1-5-20, and as_network_service
// makes this process run under it.
const char kNs[] = "NETWORK SERVICE";

// One access entry copied out of a list, with its SID as text, so it stays valid after the list is
// freed and can be compared by value.
struct Entry {
  BYTE type;
  BYTE flags;
  DWORD mask;
  std::string sid;
  // Compares member by member. Comparing two vectors of entries therefore checks their order too,
  // which matters because denials must stand before grants.
  bool operator==(const Entry &) const = default;
};

// Gives "?" for a SID that cannot be converted, so a bad one shows up as a failed comparison. The
// text is copied before LocalFree releases the buffer the conversion allocated.
std::string sid_text(const void *sid) {
  LPSTR s = nullptr;
  if (!ConvertSidToStringSidA(const_cast<PSID>(sid), &s)) return "?";
  std::string out = s;
  LocalFree(s);
  return out;
}

// Flattens a list for comparison. A null list gives an empty vector, just as a list with no
// entries does; callers that must tell a failure apart look at the return code instead.
std::vector<Entry> entries(PACL acl) {
  std::vector<Entry> out;
  if (!acl) return out;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    LPVOID p = nullptr;
    EXPECT_TRUE(GetAce(acl, i, &p));
    // Allowed and denied entries have the same layout, so one cast serves both. The SID begins at
    // SidStart and runs on past the end of the struct, which is why its address is passed on.
    auto *ace = static_cast<ACCESS_ALLOWED_ACE *>(p);
    out.push_back({ace->Header.AceType, ace->Header.AceFlags, ace->Mask, sid_text(&ace->SidStart)});
  }
  return out;
}

// Builds a list from (name, rights, mode, inheritance) entries over an old one.
PACL merged(PACL old, std::vector<EXPLICIT_ACCESS_A> add) {
  // The result is a new allocation that the caller frees with LocalFree. The old list stays the
  // caller's as well, so a test can merge into it again or compare it later.
  PACL out = nullptr;
  EXPECT_EQ(SetEntriesInAclA(static_cast<ULONG>(add.size()), add.data(), old, &out), ERROR_SUCCESS);
  return out;
}

// The struct holds the name as a pointer. Callers pass literals or kNs, which outlive it; a
// temporary string's c_str() would dangle by the time the entry is merged.
EXPLICIT_ACCESS_A ea(const char *name, DWORD rights, ACCESS_MODE mode, DWORD inherit) {
  EXPLICIT_ACCESS_A e;
  BuildExplicitAccessWithNameA(&e, const_cast<LPSTR>(name), rights, mode, inherit);
  return e;
}

class Security : public ::testing::Test {
protected:
  // Each test starts as the installer on an empty root. The account is cleared because one
  // inherited from the environment would switch the access checks on from the first call.
  void SetUp() override {
    char tmpl[] = "/tmp/tlv-sec-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    plat_SetRoot(root_);
    unsetenv("TLV_SERVICE_ACCOUNT");
  }
  void TearDown() override {
    // The variable belongs to the whole process, so a test that ended as the service account would
    // otherwise pass it on to later tests.
    unsetenv("TLV_SERVICE_ACCOUNT");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The platform takes the caller's account from this variable, so the switch affects the very
  // next call and no second process is needed. Without the variable the caller is unchecked.
  static void as_network_service() { setenv("TLV_SERVICE_ACCOUNT", "NT AUTHORITY\\NetworkService", 1); }
  static void as_installer() { unsetenv("TLV_SERVICE_ACCOUNT"); }

  // Creates the key together with any missing parents. view takes KEY_WOW64_32KEY to build the
  // path in the 32-bit tree. The ASSERT ends only this helper, not the test that called it.
  static void make_key(const char *path, REGSAM view = 0) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &k, nullptr),
              ERROR_SUCCESS)
        << path;
    RegCloseKey(k);
  }

  // Adds entries to an object's list the way the installation tools do.
  static DWORD grant(const std::string &name, SE_OBJECT_TYPE type, std::vector<EXPLICIT_ACCESS_A> add,
                     SECURITY_INFORMATION extra = 0) {
    // old points into the memory of sd, so sd must live until the merge is done, and old is never
    // freed by itself. acl is an allocation of its own.
    PACL old = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetNamedSecurityInfoA(name.c_str(), type, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old, nullptr,
                                     &sd);
    if (rc != ERROR_SUCCESS) return rc;
    PACL acl = nullptr;
    // Merging into the old list keeps other trustees' entries; writing the new entries alone would
    // drop them. extra can add the protected flag, which cuts the object off from what its parents
    // pass down.
    rc = SetEntriesInAclA(static_cast<ULONG>(add.size()), add.data(), old, &acl);
    if (rc == ERROR_SUCCESS)
      rc = SetNamedSecurityInfoA(const_cast<LPSTR>(name.c_str()), type, DACL_SECURITY_INFORMATION | extra, nullptr,
                                 nullptr, acl, nullptr);
    LocalFree(acl);
    LocalFree(sd);
    return rc;
  }

  // Reads an object's list, inherited entries included. An empty result can mean no list or a
  // failed read, so tests that care pass rc_out.
  static std::vector<Entry> list_of(const std::string &name, SE_OBJECT_TYPE type, DWORD *rc_out = nullptr) {
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetNamedSecurityInfoA(name.c_str(), type, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                                     &sd);
    if (rc_out) *rc_out = rc;
    // Copied before sd is freed, because acl lies inside it.
    auto out = entries(acl);
    LocalFree(sd);
    return out;
  }

  // Windows' defaults on HKLM\SOFTWARE, as the installer stand-in writes them.
  static void software_defaults() {
    // Inheritance hands these entries to every key below, so an account with no grant of its own
    // still reads through Users but cannot write. Protected, because this is the top of the tree
    // the tests check.
    ASSERT_EQ(grant("MACHINE\\SOFTWARE", SE_REGISTRY_WOW64_64KEY,
                    {ea("Administrators", GENERIC_ALL, GRANT_ACCESS, SUB_CONTAINERS_ONLY_INHERIT),
                     ea("SYSTEM", GENERIC_ALL, GRANT_ACCESS, SUB_CONTAINERS_ONLY_INHERIT),
                     ea("Users", KEY_READ, GRANT_ACCESS, SUB_CONTAINERS_ONLY_INHERIT)},
                    PROTECTED_DACL_SECURITY_INFORMATION),
              ERROR_SUCCESS);
  }

  // Tries one open and returns just its code. The handle is closed at once, so each call is
  // checked afresh and nothing carries over from an earlier account.
  static LONG open(const char *path, REGSAM sam) {
    HKEY k = nullptr;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, sam, &k);
    if (rc == ERROR_SUCCESS) RegCloseKey(k);
    return rc;
  }
  // The same for creation, where the rights on the nearest existing parent also count. On success
  // the key stays in the registry.
  static LONG create(const char *path, REGSAM sam) {
    HKEY k = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, sam, nullptr, &k, nullptr);
    if (rc == ERROR_SUCCESS) RegCloseKey(k);
    return rc;
  }

  std::string root_;
};

TEST_F(Security, WellKnownSidsAndAccounts) {
  PSID sid = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-20", &sid));
  // A SID takes 8 bytes plus 4 for each sub-authority; S-1-5-20 has one, so 12.
  EXPECT_EQ(GetLengthSid(sid), 12u);
  EXPECT_EQ(sid_text(sid), "S-1-5-20");
  char name[260], domain[260];
  // On the way in these are buffer sizes, on the way out lengths without the NUL. They must be set
  // again before each lookup, as the calls overwrite them.
  DWORD cn = sizeof name, cd = sizeof domain;
  SID_NAME_USE use{};
  ASSERT_TRUE(LookupAccountSidA(nullptr, sid, name, &cn, domain, &cd, &use));
  EXPECT_STREQ(name, "NETWORK SERVICE");
  EXPECT_STREQ(domain, "NT AUTHORITY");
  EXPECT_EQ(cn, 15u);
  EXPECT_EQ(use, SidTypeWellKnownGroup);
  // Four bytes cannot hold the 15 characters and NUL, so the call fails and reports 16 instead of
  // cutting the name short.
  cn = 4;
  cd = sizeof domain;
  EXPECT_FALSE(LookupAccountSidA(nullptr, sid, name, &cn, domain, &cd, &use));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(cn, 16u) << "the size needed, with the NUL";
  LocalFree(sid);

  // Well formed, so the conversion succeeds, but no account has it: the failure has to come from
  // the lookup.
  ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-21-1-2-3-500", &sid));
  cn = cd = 260;
  EXPECT_FALSE(LookupAccountSidA(nullptr, sid, name, &cn, domain, &cd, &use));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
  LocalFree(sid);

  // Wrong prefix or revision, missing or empty parts, and two limits: 4294967296 does not fit in
  // 32 bits, and the last one has 16 sub-authorities where a SID holds at most 15.
  for (const char *bad : {"", "S-", "S-1", "S-1-5", "X-1-5-20", "S-2-5-20", "S-1-5-20-", "S-1-5--20",
                          "S-1-5-4294967296", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}) {
    sid = nullptr;
    EXPECT_FALSE(ConvertStringSidToSidA(bad, &sid)) << bad;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID)) << bad;
  }
}

TEST_F(Security, GrantMergesWithTheTrusteesGrant) {
  const DWORD ci = SUB_CONTAINERS_ONLY_INHERIT;
  PACL a = merged(nullptr, {ea(kNs, KEY_READ, GRANT_ACCESS, ci), ea("Users", KEY_READ, GRANT_ACCESS, ci)});
  // Type 0 is an allowed entry, type 1 a denied one. Flag 2 is CONTAINER_INHERIT_ACE, the same
  // value as ci.
  EXPECT_EQ(entries(a), (std::vector<Entry>{{0, 2, KEY_READ, "S-1-5-20"}, {0, 2, KEY_READ, "S-1-5-32-545"}}));

  // The same trustee and inheritance: one entry with both rights.
  PACL b = merged(a, {ea(kNs, KEY_SET_VALUE, GRANT_ACCESS, ci)});
  // The masks are joined bit by bit: KEY_READ 0x20019 with KEY_SET_VALUE 0x2 gives 0x2001B. The
  // entry keeps its place in the list.
  EXPECT_EQ(entries(b),
            (std::vector<Entry>{{0, 2, KEY_READ | KEY_SET_VALUE, "S-1-5-20"}, {0, 2, KEY_READ, "S-1-5-32-545"}}));
  // Granting again changes nothing.
  PACL b2 = merged(b, {ea(kNs, KEY_SET_VALUE, GRANT_ACCESS, ci)});
  EXPECT_EQ(entries(b2), entries(b));
  // Another inheritance: an entry of its own.
  PACL c = merged(b, {ea(kNs, KEY_CREATE_SUB_KEY, GRANT_ACCESS, NO_INHERITANCE)});
  EXPECT_EQ(entries(c).size(), 3u);
  // A denial goes before the grants; SET replaces the trustee's entries; REVOKE removes them.
  PACL d = merged(c, {ea("Users", KEY_SET_VALUE, DENY_ACCESS, ci)});
  EXPECT_EQ(entries(d).front(), (Entry{1, 2, KEY_SET_VALUE, "S-1-5-32-545"}));
  PACL e = merged(d, {ea(kNs, KEY_QUERY_VALUE, SET_ACCESS, ci)});
  // Both earlier entries of the account are gone, the inheriting one and the one without
  // inheritance, and the single new entry stands at the end.
  EXPECT_EQ(entries(e), (std::vector<Entry>{{1, 2, KEY_SET_VALUE, "S-1-5-32-545"},
                                            {0, 2, KEY_READ, "S-1-5-32-545"},
                                            {0, 2, KEY_QUERY_VALUE, "S-1-5-20"}}));
  // The trustee is matched without regard to case, and both its denial and its grant go, although
  // the inheritance passed here is 0 and theirs is 2.
  PACL f = merged(e, {ea("users", 0, REVOKE_ACCESS, 0)});
  EXPECT_EQ(entries(f), (std::vector<Entry>{{0, 2, KEY_QUERY_VALUE, "S-1-5-20"}}));

  PACL none = nullptr;
  // One unknown name fails the whole call and leaves the output null. The temporary vector lives
  // until the end of the full expression, so data() stays valid during the call.
  EXPECT_EQ(SetEntriesInAclA(1, std::vector<EXPLICIT_ACCESS_A>{ea("NOBODY", KEY_READ, GRANT_ACCESS, 0)}.data(), a,
                             &none),
            static_cast<DWORD>(ERROR_NONE_MAPPED));
  EXPECT_EQ(none, nullptr);
  for (PACL p : {a, b, b2, c, d, e, f}) LocalFree(p);
}

TEST_F(Security, KeyListsInBothViewsAndInherited) {
  make_key("SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common");
  // Built in the 32-bit tree one level shorter than the 64-bit path, so the product key exists in
  // one view only.
  make_key("SOFTWARE\\Varnok\\Z7ADADI", KEY_WOW64_32KEY);
  DWORD rc = 0;
  EXPECT_TRUE(list_of("MACHINE\\SOFTWARE\\Varnok", SE_REGISTRY_WOW64_64KEY, &rc).empty()) << "no list at first";
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));

  const char *product = "MACHINE\\SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP";
  ASSERT_EQ(grant(product, SE_REGISTRY_WOW64_64KEY,
                  {ea(kNs, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, GRANT_ACCESS, SUB_CONTAINERS_ONLY_INHERIT)}),
            ERROR_SUCCESS);
  // What the product key must show afterwards: the grant itself, without INHERITED_ACE, since it
  // was set on this very key.
  const std::vector<Entry> own{{0, CONTAINER_INHERIT_ACE, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, "S-1-5-20"}};
  EXPECT_EQ(list_of(product, SE_REGISTRY_WOW64_64KEY), own);
  EXPECT_EQ(list_of(product, SE_REGISTRY_KEY), own) << "this 64-bit process's own view is the 64-bit one";
  // Sub-keys see it inherited.
  auto sub = list_of("MACHINE\\SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common", SE_REGISTRY_WOW64_64KEY);
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0].flags, CONTAINER_INHERIT_ACE | INHERITED_ACE);
  // The 32-bit view is another tree: the product key is not there, and its maker key has no list.
  list_of(product, SE_REGISTRY_WOW64_32KEY, &rc);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(list_of("MACHINE\\SOFTWARE\\Varnok\\Z7ADADI", SE_REGISTRY_WOW64_32KEY).empty());
  ASSERT_EQ(grant("MACHINE\\SOFTWARE\\Varnok", SE_REGISTRY_WOW64_32KEY,
                  {ea(kNs, GENERIC_ALL, GRANT_ACCESS, SUB_CONTAINERS_ONLY_INHERIT)}),
            ERROR_SUCCESS);
  // The 32-bit SOFTWARE\Varnok and the 64-bit SOFTWARE\Wow6432Node\Varnok are one key, so the list
  // set through one name is found through the other.
  EXPECT_EQ(list_of("MACHINE\\SOFTWARE\\Wow6432Node\\Varnok", SE_REGISTRY_WOW64_64KEY).size(), 1u);
  EXPECT_TRUE(list_of("MACHINE\\SOFTWARE\\Varnok", SE_REGISTRY_WOW64_64KEY).empty());

  list_of("MACHINE\\SOFTWARE\\Nowhere", SE_REGISTRY_KEY, &rc);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Security calls name the root MACHINE; the registry tool's short form HKLM is refused as a bad
  // parameter, not reported as a missing key.
  list_of("HKLM\\SOFTWARE", SE_REGISTRY_KEY, &rc);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(Security, KeyListGoesWithTheKey) {
  make_key("SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common");
  const char *product = "MACHINE\\SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP";
  // Both the product key and its sub-key get lists, so the delete below must drop lists through
  // the whole tree and not just at its top.
  ASSERT_EQ(grant(product, SE_REGISTRY_KEY, {ea(kNs, KEY_ALL_ACCESS, GRANT_ACCESS, SUB_CONTAINERS_ONLY_INHERIT)}),
            ERROR_SUCCESS);
  ASSERT_EQ(grant("MACHINE\\SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common", SE_REGISTRY_KEY,
                  {ea("Users", KEY_READ, GRANT_ACCESS, 0)}),
            ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP"), ERROR_SUCCESS);
  make_key("SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common");
  EXPECT_TRUE(list_of(product, SE_REGISTRY_KEY).empty()) << "a new key of the old name has no list";
  EXPECT_TRUE(list_of("MACHINE\\SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common", SE_REGISTRY_KEY).empty());
}

TEST_F(Security, ServiceAccountOpensNeedGrants) {
  make_key("SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common");
  const char *common = "SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common";
  // Nothing kept yet: nothing checked.
  as_network_service();
  EXPECT_EQ(open(common, KEY_ALL_ACCESS), ERROR_SUCCESS);
  as_installer();
  // Has to run as the installer. From here on SOFTWARE has a list, and opens by the service
  // account are checked against it.
  software_defaults();

  as_network_service();
  EXPECT_EQ(open(common, KEY_READ), ERROR_SUCCESS) << "Users read";
  EXPECT_EQ(open(common, KEY_READ | KEY_WOW64_64KEY), ERROR_SUCCESS);
  EXPECT_EQ(open(common, KEY_SET_VALUE), ERROR_ACCESS_DENIED);
  EXPECT_EQ(open(common, KEY_ALL_ACCESS), ERROR_ACCESS_DENIED);
  EXPECT_EQ(create("SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Log", KEY_READ), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, common), ERROR_ACCESS_DENIED);
  // Changing a list needs the right WRITE_DAC, which Users' KEY_READ does not hold; otherwise the
  // account could grant itself the rest.
  EXPECT_EQ(grant("MACHINE\\SOFTWARE\\Varnok", SE_REGISTRY_KEY, {ea(kNs, GENERIC_ALL, GRANT_ACCESS, 2)}),
            static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // The narrow grant on the product key.
  as_installer();
  ASSERT_EQ(grant("MACHINE\\SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP", SE_REGISTRY_WOW64_64KEY,
                  {ea(kNs, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, GRANT_ACCESS, SUB_CONTAINERS_ONLY_INHERIT)}),
            ERROR_SUCCESS);
  as_network_service();
  EXPECT_EQ(open(common, KEY_QUERY_VALUE | KEY_SET_VALUE), ERROR_SUCCESS);
  // Two levels are missing here. The grant is inherited, so the new 3rdParty key already lets the
  // account create Device1 beneath it.
  EXPECT_EQ(create("SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\3rdParty\\Device1", KEY_READ | KEY_SET_VALUE),
            ERROR_SUCCESS);
  EXPECT_EQ(open(common, KEY_ALL_ACCESS), ERROR_ACCESS_DENIED) << "no delete, no list change";
  EXPECT_EQ(open("SOFTWARE\\Varnok\\Z7ADADI", KEY_SET_VALUE), ERROR_ACCESS_DENIED) << "outside the product key";
  // Nothing has been made in the 32-bit tree yet, so the answer is that the key is missing, not
  // that access is denied.
  EXPECT_EQ(open("SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP", KEY_SET_VALUE | KEY_WOW64_32KEY), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(grant("MACHINE\\SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP", SE_REGISTRY_KEY,
                  {ea(kNs, GENERIC_ALL, GRANT_ACCESS, 2)}),
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The 32-bit view has its own lists: the same grant there opens nothing here.
  as_installer();
  make_key("SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common", KEY_WOW64_32KEY);
  ASSERT_EQ(grant("MACHINE\\SOFTWARE\\Varnok", SE_REGISTRY_WOW64_32KEY, {ea(kNs, GENERIC_ALL, GRANT_ACCESS, 2)}),
            ERROR_SUCCESS);
  as_network_service();
  // The generic right granted on Varnok reaches Common by inheritance and covers KEY_ALL_ACCESS in
  // the 32-bit view, while the 64-bit view still has the narrow grant.
  EXPECT_EQ(open(common, KEY_ALL_ACCESS | KEY_WOW64_32KEY), ERROR_SUCCESS);
  EXPECT_EQ(open(common, KEY_ALL_ACCESS | KEY_WOW64_64KEY), ERROR_ACCESS_DENIED);
  // The process that plays the installer is not checked.
  as_installer();
  EXPECT_EQ(open(common, KEY_ALL_ACCESS), ERROR_SUCCESS);
}

TEST_F(Security, ServiceAccountFileWrites) {
  const std::string install = root_ + "/drive_c/Program Files/Varnok";
  fs::create_directories(install + "/Log");
  { std::ofstream(install + "/Keelhold.exe") << "program"; }
  // The same folder as install, by its Windows name. Files put in place through the host path are
  // set up without going through the platform's checks.
  const std::string win = "C:\\Program Files\\Varnok";
  // OPEN_ALWAYS opens a file or creates it, so one helper tests both changing an existing file and
  // adding a new one. The cast gives both returns the type DWORD, as a lambda's deduced return
  // type requires.
  auto write = [](const std::string &path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(h);
    return static_cast<DWORD>(ERROR_SUCCESS);
  };
  // The C stream route must reach the same verdict as CreateFileA. Append mode asks for writing
  // without emptying a file that is there.
  auto fopen_ok = [](const std::string &path) {
    FILE *f = plat_fopen(path.c_str(), "ab");
    if (!f) return false;
    fclose(f);
    return true;
  };
  as_network_service();
  EXPECT_EQ(write(win + "\\Keelhold.exe"), static_cast<DWORD>(ERROR_SUCCESS)) << "no list yet";

  as_installer();
  // The account can read and execute but not write, and inheritance carries this to files and
  // folders that were there before the grant.
  ASSERT_EQ(grant(win, SE_FILE_OBJECT,
                  {ea("Administrators", GENERIC_ALL, GRANT_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT),
                   ea("SYSTEM", GENERIC_ALL, GRANT_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT),
                   ea("Users", GENERIC_READ | GENERIC_EXECUTE, GRANT_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT),
                   ea(kNs, GENERIC_READ | GENERIC_EXECUTE, GRANT_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT)},
                  PROTECTED_DACL_SECURITY_INFORMATION),
            ERROR_SUCCESS);
  as_network_service();
  EXPECT_EQ(write(win + "\\Keelhold.exe"), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(write(win + "\\Log\\Tsp.Log"), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(fopen_ok(win + "\\Log\\Tsp.Log"));
  EXPECT_EQ(errno, EACCES);
  EXPECT_FALSE(CreateDirectoryA((win + "\\TspTrace").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(DeleteFileA((win + "\\Keelhold.exe").c_str()));
  FILE *rd = plat_fopen((win + "\\Keelhold.exe").c_str(), "rb");
  EXPECT_NE(rd, nullptr) << "reading is not checked";
  if (rd) fclose(rd);

  // Modify on the log folder only.
  as_installer();
  // DELETE is what lets the account remove the log later on. WRITE_DAC is left out, so these
  // rights allow work on files but no change to who may use them.
  const DWORD modify = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
  ASSERT_EQ(grant(win + "\\Log", SE_FILE_OBJECT, {ea(kNs, modify, GRANT_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT)}),
            ERROR_SUCCESS);
  as_network_service();
  EXPECT_EQ(write(win + "\\Log\\Tsp.Log"), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(fopen_ok(win + "\\Log\\Tsp.Log"));
  EXPECT_TRUE(CreateDirectoryA((win + "\\Log\\Old").c_str(), nullptr));
  EXPECT_TRUE(DeleteFileA((win + "\\Log\\Tsp.Log").c_str()));
  EXPECT_EQ(write(win + "\\Keelhold.exe"), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(grant(win + "\\Log", SE_FILE_OBJECT, {ea(kNs, GENERIC_ALL, GRANT_ACCESS, 3)}),
            static_cast<DWORD>(ERROR_ACCESS_DENIED))
      << "modify carries no WRITE_DAC";
  // Outside any listed folder nothing is checked.
  fs::create_directories(root_ + "/drive_c/Temp");
  EXPECT_EQ(write("C:\\Temp\\x.txt"), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST_F(Security, FileListGoesWithTheFile) {
  const std::string dir = root_ + "/drive_c/Data";
  fs::create_directories(dir);
  { std::ofstream(dir + "/a.txt") << "a"; }
  ASSERT_EQ(grant("C:\\Data\\a.txt", SE_FILE_OBJECT, {ea("Users", GENERIC_READ, GRANT_ACCESS, 0)}), ERROR_SUCCESS);
  EXPECT_EQ(list_of("C:\\Data\\a.txt", SE_FILE_OBJECT).size(), 1u);
  // Counts the files under the root's security folder, where kept lists are stored. If that folder
  // does not exist yet, the error code makes the iteration empty and the count 0.
  auto kept = [this] {
    size_t n = 0;
    std::error_code ec;
    for (auto &e : fs::directory_iterator(root_ + "/security", ec)) n += e.is_regular_file();
    return n;
  };
  EXPECT_EQ(kept(), 1u);
  ASSERT_TRUE(DeleteFileA("C:\\Data\\a.txt"));
  EXPECT_EQ(kept(), 0u) << "dropped with the file";

  // Removed behind the platform's back and made again: the new file has no list.
  { std::ofstream(dir + "/b.txt") << "b"; }
  ASSERT_EQ(grant("C:\\Data\\b.txt", SE_FILE_OBJECT, {ea("Users", GENERIC_READ, GRANT_ACCESS, 0)}), ERROR_SUCCESS);
  // Removes the file through the host, so the platform is not told and its stored list is left
  // over for a moment.
  fs::remove(dir + "/b.txt");
  { std::ofstream(dir + "/c.txt") << "c"; } // may take the old inode number
  { std::ofstream(dir + "/b.txt") << "b again"; }
  EXPECT_TRUE(list_of("C:\\Data\\b.txt", SE_FILE_OBJECT).empty());
  // By the time the lookup has returned, the leftover record is gone from disk as well.
  EXPECT_EQ(kept(), 0u);

  DWORD rc = 0;
  list_of("\"C:\\Data\"", SE_FILE_OBJECT, &rc);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_INVALID_NAME)) << "a quoted path";
  list_of("C:\\Data\\none", SE_FILE_OBJECT, &rc);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Security, ProtectedFolderKeepsWhatItInherited) {
  fs::create_directories(root_ + "/drive_c/P/Sub");
  // 3 is container and object inheritance together, so the entry reaches both sub-folders and
  // files.
  ASSERT_EQ(grant("C:\\P", SE_FILE_OBJECT, {ea("Users", GENERIC_READ, GRANT_ACCESS, 3)}), ERROR_SUCCESS);
  // Unprotected: the inherited entry is not copied into the sub-folder's own list.
  ASSERT_EQ(grant("C:\\P\\Sub", SE_FILE_OBJECT, {ea(kNs, GENERIC_READ, GRANT_ACCESS, 3)}), ERROR_SUCCESS);
  auto l = list_of("C:\\P\\Sub", SE_FILE_OBJECT);
  // The folder's own entry comes first, the one inherited from P second.
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1].flags & INHERITED_ACE, INHERITED_ACE);
  // Protected: it is kept as the sub-folder's own, and a change above no longer reaches it.
  ASSERT_EQ(grant("C:\\P\\Sub", SE_FILE_OBJECT, {ea(kNs, GENERIC_READ, GRANT_ACCESS, 3)},
                  PROTECTED_DACL_SECURITY_INFORMATION),
            ERROR_SUCCESS);
  ASSERT_EQ(grant("C:\\P", SE_FILE_OBJECT, {ea("Administrators", GENERIC_ALL, GRANT_ACCESS, 3)}), ERROR_SUCCESS);
  l = list_of("C:\\P\\Sub", SE_FILE_OBJECT);
  // Still two: the folder's own entry and the former inherited one, now its own. The
  // Administrators entry just added to P would make it three if it came through.
  ASSERT_EQ(l.size(), 2u);
  for (const auto &e : l) EXPECT_EQ(e.flags & INHERITED_ACE, 0) << e.sid;
}

TEST_F(Security, FormatMessageTexts) {
  char buf[512];
  ASSERT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_ACCESS_DENIED,
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, sizeof buf, nullptr),
            0u);
  EXPECT_STREQ(buf, "Access is denied.\r\n");
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2221, 0, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  // The text takes 19 characters and a NUL, so a buffer of 5 fails outright instead of receiving a
  // cut message.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, buf, 5, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  LPSTR text = nullptr;
  // With ALLOCATE_BUFFER the buffer argument is really the address of a pointer, hence the cast,
  // and the caller frees the result. 61 is 59 characters of text plus the line end, without the
  // NUL.
  ASSERT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 1332, 0,
                           reinterpret_cast<LPSTR>(&text), 0, nullptr),
            61u);
  EXPECT_STREQ(text, "No mapping between account names and security IDs was done.\r\n");
  LocalFree(text);

  // ARGUMENT_ARRAY makes the call read inserts from this array; the cast to va_list only satisfies
  // the signature. The inserts are numbered from 1, %% gives a percent sign, and %0 ends the
  // message, so "tail" is dropped.
  DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>("one"), reinterpret_cast<DWORD_PTR>("two")};
  ASSERT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, "%2 and %1%% %0tail", 0, 0,
                           buf, sizeof buf, reinterpret_cast<va_list *>(args)),
            0u);
  EXPECT_STREQ(buf, "two and one% ");

  // The network message library, loaded as a data file from the system directory.
  fs::copy_file(NETMSG_LIB, plat_SystemDir() + "/netmsg.so");
  // The .dll name must find the .so file just copied, so callers can keep the Windows name.
  HMODULE net = LoadLibraryExA("netmsg.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(net, nullptr);
  ASSERT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, net, 2221, 0, buf,
                           sizeof buf, nullptr),
            0u);
  EXPECT_STREQ(buf, "The user name could not be found.\r\n");
  // Without FROM_SYSTEM there is no falling back to the system's texts, although number 5 has one
  // there.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE, net, 5, 0, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  FreeLibrary(net);
}

TEST_F(Security, ReflectionKeysDoNothingOnAnOpenKey) {
  make_key("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Telephony\\Providers");
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Telephony\\Providers", 0,
                          KEY_ALL_ACCESS | KEY_WOW64_64KEY, &k),
            ERROR_SUCCESS);
  EXPECT_EQ(RegDisableReflectionKey(k), ERROR_SUCCESS);
  BOOL disabled = TRUE;
  EXPECT_EQ(RegQueryReflectionKey(k, &disabled), ERROR_SUCCESS);
  EXPECT_EQ(RegEnableReflectionKey(k), ERROR_SUCCESS);
  RegCloseKey(k);
  // The handle was closed a line before, so the calls must check the handle even though they have
  // no other effect.
  EXPECT_EQ(RegDisableReflectionKey(k), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegEnableReflectionKey(nullptr), ERROR_INVALID_HANDLE);
}

} // namespace
