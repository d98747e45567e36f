// TLV_ACLSet: lets the telephony service, which runs as the network service
// account, use the product's settings and write its logs. Without a command
// line it grants on the product's registry key; with one, on the folder the
// command line names.
//
// The account gets what it uses and no more. On the product key (in the
// 64-bit view, where the provider reads it): read, set value and create
// sub-key, passed to sub-keys. On the installation folder: read and
// execute; on its Log and TspTrace folders (made when missing): modify,
// which carries neither WRITE_DAC nor WRITE_OWNER. Full control of the
// maker's key or of the folder would let the account rewrite the program
// or the path of a service that runs with more rights than its own.
#include "acl_set_report.h"
#include "command_line.h"

#include <string>

namespace {

const char kProductKey[] = "MACHINE\\SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP";
const DWORD kModify = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;

// The network service account's name as this machine spells it.
bool account_name(std::string *name) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidA("S-1-5-20", &sid)) {
    aclset_report("ConvertStringSidToSid", GetLastError());
    return false;
  }
  char account[260], domain[260];
  DWORD cch_account = sizeof account, cch_domain = sizeof domain;
  SID_NAME_USE use;
  BOOL ok = LookupAccountSidA(nullptr, sid, account, &cch_account, domain, &cch_domain, &use);
  DWORD error = GetLastError();
  LocalFree(sid);
  if (!ok) {
    aclset_report("LookupAccountSid", error);
    return false;
  }
  *name = account;
  return true;
}

// Merges one grant into an object's list and writes the list back. The
// functions of this family return their error instead of setting the last
// error, so the code reported is the one returned.
bool grant(const std::string &object, SE_OBJECT_TYPE type, std::string &account, DWORD rights, DWORD inheritance,
           bool protect) {
  PACL old = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoA(object.c_str(), type, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old, nullptr,
                                   &sd);
  if (rc != ERROR_SUCCESS) {
    aclset_report("GetNamedSecurityInfo", rc);
    return false;
  }
  EXPLICIT_ACCESS_A ea;
  BuildExplicitAccessWithNameA(&ea, account.data(), rights, GRANT_ACCESS, inheritance);
  PACL acl = nullptr;
  rc = SetEntriesInAclA(1, &ea, old, &acl);
  if (rc != ERROR_SUCCESS) {
    LocalFree(sd);
    aclset_report("SetEntriesInAcl", rc);
    return false;
  }
  std::string name = object;
  rc = SetNamedSecurityInfoA(name.data(), type,
                             DACL_SECURITY_INFORMATION | (protect ? PROTECTED_DACL_SECURITY_INFORMATION : 0), nullptr,
                             nullptr, acl, nullptr);
  LocalFree(acl);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) {
    aclset_report("SetNamedSecurityInfo", rc);
    return false;
  }
  return true;
}

int acl_set(const std::string &folder) {
  std::string account;
  if (!account_name(&account)) return 1;
  if (folder.empty())
    return grant(kProductKey, SE_REGISTRY_WOW64_64KEY, account, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY,
                 SUB_CONTAINERS_ONLY_INHERIT, false)
               ? 0
               : 1;
  if (!grant(folder, SE_FILE_OBJECT, account, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE,
             SUB_CONTAINERS_AND_OBJECTS_INHERIT, true))
    return 1;
  for (const char *sub : {"Log", "TspTrace"}) {
    std::string path = folder + "\\" + sub;
    if (!CreateDirectoryA(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS &&
        GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
      aclset_report("CreateDirectory", GetLastError());
      return 1;
    }
    if (!grant(path, SE_FILE_OBJECT, account, kModify, SUB_CONTAINERS_AND_OBJECTS_INHERIT, false)) return 1;
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) { return acl_set(tool_command_line(argc, argv)); }
