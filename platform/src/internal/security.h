// What the registry and file families share with the security family: the
// stored form of an object's list and the checks made for processes that
// run under a service account.
#pragma once

#include "win32/security.h"

#include <string>
#include <vector>

namespace plat::sec {

// Binary SID of a text SID or of an account name; empty when unknown.
std::string sid_of_name(const char *name);
std::string sid_text(const void *sid);

// A stored list: one flags byte (1: protected) and the list's bytes.
// An empty string means the object has no list of its own.
std::string encode_list(bool is_protected, const ACL *acl);
bool decode_list(const std::string &stored, bool *is_protected, std::string *acl);

// The SIDs (binary) a checked process holds: its account and the groups it
// belongs to. Empty when the process is not checked (not started by the
// service control manager under an account).
std::vector<std::string> process_sids();

// The object's effective list: its own entries first, then the entries
// that each ancestor passes down (nearest first), up to and including a
// protected list. chain[0] is the object's stored list, chain[i] its i-th
// ancestor's. Inherited entries carry INHERITED_ACE. False when nothing in
// the chain has a list.
bool effective_list(const std::vector<std::string> &chain, bool container, std::string *acl);

enum class ObjectKind { Key, File, Folder };

// Rights of an entry or a request with the generic bits mapped the way the
// object's kind maps them.
DWORD map_generic(DWORD rights, ObjectKind kind);

// ERROR_SUCCESS when the process may have `rights` on the object whose
// list chain is given: always for a process that is not checked and for an
// object without any list in its chain; ERROR_ACCESS_DENIED otherwise.
DWORD check_access(const std::vector<std::string> &chain, ObjectKind kind, DWORD rights);

// Writing files: the rights on the object at a native path (or, for one
// to be made, FILE_ADD_FILE/FILE_ADD_SUBDIRECTORY on its folder).
DWORD check_file(const std::string &native_path, DWORD rights);
DWORD check_file_create(const std::string &native_path, bool folder);
// Drops a file's list once the file is gone.
void file_gone(const std::string &native_path);

} // namespace plat::sec

namespace plat::reg {
// The stored lists of a key and of each key above it (see effective_list),
// the key named in the view `view` (KEY_WOW64_32KEY or not) below a root
// key. ERROR_FILE_NOT_FOUND when the key does not exist.
long acl_chain(HKEY root, const std::string &sub, REGSAM view, std::vector<std::string> *chain);
// Stores a key's list (empty: none). A checked process needs WRITE_DAC.
long acl_store(HKEY root, const std::string &sub, REGSAM view, const std::string &stored);
} // namespace plat::reg
