// Named objects' access-control lists: GetNamedSecurityInfoA and
// SetNamedSecurityInfoA for files and registry keys, the store of the
// files' lists under <root>/security, and the checks made when a guarded
// process writes a file.
//
// A file's list is kept in a small file named by a hash of the file's
// path, holding the path, the file's identity and the list. A list whose
// file is gone, or was replaced by another file of the same name, is
// dropped when next looked at, so a new file never finds the list of an
// old one. A file made again soon after one was removed often gets the
// freed inode number, so the identity also holds the inode's generation
// and birth time where the file system gives them.
#include "internal/security.h"
#include "plat/platform.h"
#include "win32/files.h"
#include "win32/kernel.h"
#include "win32/registry.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string normal(const std::string &native) {
  std::error_code ec;
  std::string p = fs::absolute(fs::path(native), ec).lexically_normal().string();
  if (ec) p = native;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string store_file(const std::string &path) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : path) h = (h ^ c) * 1099511628211ULL;
  char name[32];
  snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h));
  return plat_RootDir() + "/security/" + name;
}

std::string identity(const std::string &path, const struct stat &st) {
  std::string id = std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
                   std::to_string(static_cast<unsigned long long>(st.st_ino));
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    int gen = 0;
    if (ioctl(fd, FS_IOC_GETVERSION, &gen) == 0) id += " g" + std::to_string(static_cast<unsigned>(gen));
    close(fd);
  }
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    id += " b" + std::to_string(static_cast<long long>(sx.stx_btime.tv_sec)) + "." +
          std::to_string(sx.stx_btime.tv_nsec);
  return id;
}

// The stored list of the file at a normalised path ("" when none).
std::string file_list(const std::string &path) {
  const std::string sf = store_file(path);
  std::ifstream in(sf, std::ios::binary);
  if (!in) return std::string();
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  size_t a = all.find('\0');
  size_t b = a == std::string::npos ? a : all.find('\0', a + 1);
  if (b == std::string::npos || all.substr(0, a) != path) return std::string(); // another path's (a hash clash)
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || all.substr(a + 1, b - a - 1) != identity(path, st)) {
    unlink(sf.c_str());
    return std::string();
  }
  return all.substr(b + 1);
}

DWORD store_file_list(const std::string &path, const std::string &stored) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
  const std::string sf = store_file(path);
  fs::create_directories(plat_RootDir() + "/security");
  if (stored.empty()) {
    unlink(sf.c_str());
    return ERROR_SUCCESS;
  }
  std::string tmp = sf + ".tmp" + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << path << '\0' << identity(path, st) << '\0' << stored;
    if (!out.flush()) return ERROR_CANTWRITE;
  }
  return rename(tmp.c_str(), sf.c_str()) == 0 ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

std::vector<std::string> file_chain(const std::string &path) {
  std::vector<std::string> chain;
  fs::path p(path);
  for (;;) {
    chain.push_back(file_list(p.string()));
    if (!p.has_parent_path() || p.parent_path() == p) break;
    p = p.parent_path();
  }
  return chain;
}

bool is_dir(const std::string &p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file-system name Windows refuses: quotes and the other characters no
// file name may hold.
bool bad_file_name(const char *name) {
  for (const char *p = name; *p; ++p)
    if (*p == '"' || *p == '<' || *p == '>' || *p == '|' || *p == '*' || *p == '?') return true;
  return false;
}

struct Named {
  bool key = false;
  HKEY root = nullptr;
  std::string sub;
  REGSAM view = 0;
  std::string path; // a file's normalised native path
};

DWORD resolve(LPCSTR name, SE_OBJECT_TYPE type, Named *out) {
  if (!name) return ERROR_INVALID_PARAMETER;
  if (type == SE_FILE_OBJECT) {
    if (!*name) return ERROR_PATH_NOT_FOUND;
    if (bad_file_name(name)) return ERROR_INVALID_NAME;
    out->path = normal(plat_ResolvePath(name));
    struct stat st {};
    if (stat(out->path.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
    return ERROR_SUCCESS;
  }
  if (type != SE_REGISTRY_KEY && type != SE_REGISTRY_WOW64_32KEY && type != SE_REGISTRY_WOW64_64KEY)
    return ERROR_INVALID_PARAMETER;
  out->key = true;
  // A 64-bit process's own view is the 64-bit one.
  out->view = type == SE_REGISTRY_WOW64_32KEY ? KEY_WOW64_32KEY : 0;
  std::string n(name), head = n.substr(0, n.find('\\'));
  for (char &c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  out->sub = n.find('\\') == std::string::npos ? std::string() : n.substr(n.find('\\') + 1);
  if (head == "MACHINE") out->root = HKEY_LOCAL_MACHINE;
  else if (head == "CLASSES_ROOT") out->root = HKEY_CLASSES_ROOT;
  else if (head == "CURRENT_USER") out->root = HKEY_CURRENT_USER;
  else if (head == "USERS") out->root = HKEY_USERS;
  else return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

DWORD chain_of(const Named &n, std::vector<std::string> *chain) {
  if (n.key) return static_cast<DWORD>(plat::reg::acl_chain(n.root, n.sub, n.view, chain));
  *chain = file_chain(n.path);
  return ERROR_SUCCESS;
}

// Self-relative descriptor layout.
struct DescriptorHead {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  DWORD Owner, Group, Sacl, Dacl;
};
static_assert(sizeof(DescriptorHead) == 20);
constexpr WORD kDaclPresent = 0x0004, kDaclProtected = 0x1000, kSelfRelative = 0x8000;

} // namespace

namespace plat::sec {

DWORD check_file(const std::string &native_path, DWORD rights) {
  if (process_sids().empty()) return ERROR_SUCCESS;
  std::string p = normal(native_path);
  return check_access(file_chain(p), is_dir(p) ? ObjectKind::Folder : ObjectKind::File, rights);
}

DWORD check_file_create(const std::string &native_path, bool folder) {
  if (process_sids().empty()) return ERROR_SUCCESS;
  fs::path p(normal(native_path));
  return check_access(file_chain(p.parent_path().string()), ObjectKind::Folder,
                      folder ? FILE_ADD_SUBDIRECTORY : FILE_ADD_FILE);
}

void file_gone(const std::string &native_path) {
  std::string p = normal(native_path);
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) unlink(store_file(p).c_str());
}

} // namespace plat::sec

DWORD GetNamedSecurityInfoA(LPCSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                            PSID *ppsidOwner, PSID *ppsidGroup, PACL *ppDacl, PACL *ppSacl,
                            PSECURITY_DESCRIPTOR *ppSecurityDescriptor) {
  if (((SecurityInfo & DACL_SECURITY_INFORMATION) && !ppDacl && !ppSecurityDescriptor)) return ERROR_INVALID_PARAMETER;
  Named n;
  DWORD rc = resolve(pObjectName, ObjectType, &n);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::string> chain;
  rc = chain_of(n, &chain);
  if (rc != ERROR_SUCCESS) return rc;
  std::string list;
  bool has = plat::sec::effective_list(chain, !n.key ? is_dir(n.path) : true, &list);
  bool prot = false;
  std::string own;
  plat::sec::decode_list(chain[0], &prot, &own);
  size_t size = sizeof(DescriptorHead) + list.size();
  auto *sd = static_cast<BYTE *>(LocalAlloc(LPTR, size));
  if (!sd) return ERROR_NOT_ENOUGH_MEMORY;
  DescriptorHead head{1, 0, static_cast<WORD>(kSelfRelative | kDaclPresent | (prot ? kDaclProtected : 0)), 0, 0, 0,
                      has ? static_cast<DWORD>(sizeof(DescriptorHead)) : 0};
  memcpy(sd, &head, sizeof head);
  if (has) memcpy(sd + sizeof head, list.data(), list.size());
  if (ppsidOwner) *ppsidOwner = nullptr;
  if (ppsidGroup) *ppsidGroup = nullptr;
  if (ppSacl) *ppSacl = nullptr;
  if (ppDacl) *ppDacl = (SecurityInfo & DACL_SECURITY_INFORMATION) && has ? reinterpret_cast<PACL>(sd + sizeof head)
                                                                          : nullptr;
  if (ppSecurityDescriptor) *ppSecurityDescriptor = sd;
  else LocalFree(sd); // cannot happen with a list asked for: checked above
  return ERROR_SUCCESS;
}

DWORD SetNamedSecurityInfoA(LPSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                            PSID /*psidOwner*/, PSID /*psidGroup*/, PACL pDacl, PACL /*pSacl*/) {
  Named n;
  DWORD rc = resolve(pObjectName, ObjectType, &n);
  if (rc != ERROR_SUCCESS) return rc;
  if (!(SecurityInfo & DACL_SECURITY_INFORMATION)) return ERROR_SUCCESS; // owners and audits are not kept
  std::vector<std::string> chain;
  rc = chain_of(n, &chain);
  if (rc != ERROR_SUCCESS) return rc;
  auto kind = n.key ? plat::sec::ObjectKind::Key
                    : is_dir(n.path) ? plat::sec::ObjectKind::Folder : plat::sec::ObjectKind::File;
  rc = plat::sec::check_access(chain, kind, WRITE_DAC);
  if (rc != ERROR_SUCCESS) return rc;
  bool prot = false;
  std::string old;
  plat::sec::decode_list(chain[0], &prot, &old);
  if (SecurityInfo & PROTECTED_DACL_SECURITY_INFORMATION) prot = true;
  else if (SecurityInfo & UNPROTECTED_DACL_SECURITY_INFORMATION) prot = false;

  // Entries inherited from above are inheritance's business, unless the
  // list stops inheriting: then they stay, as the object's own.
  PACL own = nullptr;
  if (pDacl) {
    if (pDacl->AclSize < sizeof(ACL)) return ERROR_INVALID_ACL;
    std::string kept(sizeof(ACL), '\0');
    WORD count = 0;
    for (DWORD i = 0; i < pDacl->AceCount; ++i) {
      LPVOID ace = nullptr;
      if (!GetAce(pDacl, i, &ace)) return ERROR_INVALID_ACL;
      ACE_HEADER h;
      memcpy(&h, ace, sizeof h);
      if ((h.AceFlags & INHERITED_ACE) && !prot) continue;
      h.AceFlags = static_cast<BYTE>(h.AceFlags & ~INHERITED_ACE);
      std::string a(static_cast<const char *>(ace), h.AceSize);
      memcpy(a.data(), &h, sizeof h);
      kept += a;
      ++count;
    }
    ACL head{ACL_REVISION, 0, static_cast<WORD>(kept.size()), count, 0};
    memcpy(kept.data(), &head, sizeof head);
    // Through SetEntriesInAclA for the canonical order and a check of the bytes.
    rc = SetEntriesInAclA(0, nullptr, reinterpret_cast<PACL>(kept.data()), &own);
    if (rc != ERROR_SUCCESS) return rc;
  } else {
    // A null list lets everyone do everything.
    EXPLICIT_ACCESS_A all;
    BuildExplicitAccessWithNameA(&all, const_cast<LPSTR>("S-1-1-0"), GENERIC_ALL, SET_ACCESS,
                                 SUB_CONTAINERS_AND_OBJECTS_INHERIT);
    all.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    rc = SetEntriesInAclA(1, &all, nullptr, &own);
    if (rc != ERROR_SUCCESS) return rc;
    prot = true;
  }
  std::string stored = plat::sec::encode_list(prot, own);
  LocalFree(own);
  if (n.key) return static_cast<DWORD>(plat::reg::acl_store(n.root, n.sub, n.view, stored));
  return store_file_list(n.path, stored);
}
