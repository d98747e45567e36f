// The registry's carry-over of its former text store: any text is read into
// a tree without fault, each key found under its folded name; and, for an
// input whose first byte is '!', the text as the machine's hive file of a
// fresh root, carried into the database store by the first registry call,
// where every value the tree holds reads back with its type and its exact
// bytes.
#include <windows.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/registry_text.h"
#include "plat/platform.h"

namespace {

std::string g_top;

void Fail(const char *what, const std::string &name) {
  fprintf(stderr, "fuzz registry text: %s [%s]\n", what, name.c_str());
  abort();
}

void CheckTree(const plat::reg::Key &k) {
  for (const auto &[folded, sub] : k.subkeys) {
    if (sub == nullptr || sub->name.empty() || plat::reg::fold(sub->name) != folded) Fail("key under a wrong name", folded);
    CheckTree(*sub);
  }
}

// A name the ANSI calls can name: no NUL, and for keys no backslash.
bool Nameable(const std::string &name, bool key) {
  return name.find('\0') == std::string::npos && (!key || name.find('\\') == std::string::npos);
}

// Reads back the values of key k, found at rel below the open key base.
// A key is opened where it holds values, or where nothing opens below it:
// the open of a key proves every key above it, and a key deep in the tree
// is opened once, not through each key above it in turn.
void CheckStore(HKEY base, std::string &rel, const plat::reg::Key &k) {
  bool leaf = true;
  for (const auto &[folded, sub] : k.subkeys)
    if (Nameable(sub->name, true)) leaf = false;
  HKEY key = NULL;
  if (leaf || !k.values.empty()) {
    if (RegOpenKeyExA(base, rel.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) Fail("key not carried", rel);
  }
  for (const plat::reg::Value &v : k.values) {
    if (!Nameable(v.name, false)) continue;
    // One read with room to spare.
    std::string data(v.data.size() + 16, '\0');
    DWORD type = 0, size = (DWORD)data.size();
    LONG rc = RegQueryValueExA(key, v.name.c_str(), NULL, &type, (BYTE *)data.data(), &size);
    if (rc == ERROR_FILE_NOT_FOUND) Fail("value not carried", v.name);
    if (rc != ERROR_SUCCESS || size > data.size()) Fail("value not read", v.name);
    data.resize(size);
    if (type != v.type || data != v.data) Fail("value carried otherwise", v.name);
  }
  std::string below;
  for (const auto &[folded, sub] : k.subkeys) {
    if (!Nameable(sub->name, true)) continue;
    if (key != NULL) {
      below = sub->name;
      CheckStore(key, below, *sub);
    } else {
      const size_t at = rel.size();
      if (!rel.empty()) rel += '\\';
      rel += sub->name;
      CheckStore(base, rel, *sub);
      rel.resize(at);
    }
  }
  if (key != NULL) RegCloseKey(key);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The stores live in memory where the machine has a memory file system:
  // a fresh one is made for every carried input.
  char cwd[4096];
  if (getcwd(cwd, sizeof(cwd)) == NULL) abort();
  std::string top = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : cwd;
  g_top = top + "/tlv-registry-fuzz-" + std::to_string(getpid());
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_top, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text((const char *)data, size);
  plat::reg::Key tree;
  plat::reg::parse_tree(text, tree);
  CheckTree(tree);
  if (size == 0 || data[0] != '!') return 0;

  // The carry-over into a fresh store. Two roots take turns: the store lets
  // go of one only when the next input sets the other, and the one it let go
  // of is emptied for the input after.
  static unsigned long n = 0;
  std::string root = g_top + "/" + std::to_string(n++ % 2);
  std::error_code ec;
  std::filesystem::remove_all(root + "/registry", ec);
  std::filesystem::create_directories(root + "/registry");
  std::ofstream(root + "/registry/HKLM.reg", std::ios::binary).write(text.data(), (std::streamsize)text.size());
  plat_SetRoot(root);
  HKEY top = NULL;
  // A text the reader could read is never a reason for the store not to open.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_READ, &top) != ERROR_SUCCESS) Fail("store not opened", root);
  std::string rel;
  CheckStore(top, rel, tree);
  RegCloseKey(top);
  return 0;
}
