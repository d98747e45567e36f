// A tree of keys and values read from the registry's former text store, so
// that registry.cpp can carry it over into the database store.
#pragma once

#include "win32/types.h"

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plat::reg {

struct Value {
  std::string name; // as first set
  DWORD type = 0;
  std::string data; // the exact bytes
};

struct Key {
  std::string name; // as created
  std::map<std::string, std::unique_ptr<Key>> subkeys; // by folded name
  std::vector<Value> values;                          // in the order first set
};

// The longest key name (one component of a path) the registry calls accept.
constexpr size_t kMaxKeyName = 255;

// Names compare case-insensitively.
std::string fold(const std::string &name);

// Reads a file into an empty tree; lines it cannot read are skipped. False
// when the file cannot be read at all.
bool load_file(const std::string &path, Key &root);

// The tree of a text.
void parse_tree(const std::string &text, Key &root);

} // namespace plat::reg
