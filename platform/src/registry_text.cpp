// The registry's former text store, read once when the database store is
// first made so that its keys and values carry over. One line per key
// ("[path]", components joined by backslashes, "%" and control characters
// written as %HH) followed by one line per value:
//
//   "name"=REG_SZ:"text"            string types: the bytes between quotes
//   "name"=REG_DWORD:0x0000002a     a REG_DWORD of exactly four bytes
//   "name"=REG_BINARY:hex:01,ff,00  everything else, any length
//   @=REG_SZ:""                     the default (unnamed) value
//
// Quoted text escapes \\ \" \0 \n \r \t and other control bytes as \xHH, so
// every byte, a NUL included, survives and the length is exactly what the
// caller stored. Bytes from 0x80 up are written as they are. Any type may be
// written in any of the three forms; unknown types read as "type(N)".
#include "internal/registry_text.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace plat::reg {
namespace {

const struct {
  DWORD type;
  const char *name;
} kTypeNames[] = {
    {0, "REG_NONE"},          {1, "REG_SZ"},         {2, "REG_EXPAND_SZ"},
    {3, "REG_BINARY"},        {4, "REG_DWORD"},      {5, "REG_DWORD_BIG_ENDIAN"},
    {6, "REG_LINK"},          {7, "REG_MULTI_SZ"},   {8, "REG_RESOURCE_LIST"},
    {9, "REG_FULL_RESOURCE_DESCRIPTOR"}, {10, "REG_RESOURCE_REQUIREMENTS_LIST"}, {11, "REG_QWORD"},
};

bool parse_type(const std::string &s, DWORD &type) {
  for (const auto &t : kTypeNames)
    if (s == t.name) {
      type = t.type;
      return true;
    }
  if (s.size() > 6 && s.compare(0, 5, "type(") == 0 && s.back() == ')') {
    char *end = nullptr;
    unsigned long v = strtoul(s.c_str() + 5, &end, 10);
    if (end == s.c_str() + s.size() - 1 && v <= 0xFFFFFFFFul) {
      type = static_cast<DWORD>(v);
      return true;
    }
  }
  return false;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted text starting at s[i] == '"'; i ends after the closing quote.
bool unquote(const std::string &s, size_t &i, std::string &out) {
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  out.clear();
  while (i < s.size()) {
    char c = s[i++];
    if (c == '"') return true;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= s.size()) return false;
    char e = s[i++];
    switch (e) {
    case '\\': out += '\\'; break;
    case '"': out += '"'; break;
    case '0': out += '\0'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'x': {
      if (i + 2 > s.size()) return false;
      int hi = hexval(s[i]), lo = hexval(s[i + 1]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
      break;
    }
    default: return false;
    }
  }
  return false;
}

bool unescape_key_name(const std::string &s, std::string &out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool parse_value_line(const std::string &line, Value &v) {
  size_t i = 0;
  if (line[0] == '@') {
    v.name.clear();
    i = 1;
  } else if (!unquote(line, i, v.name)) {
    return false;
  }
  if (i >= line.size() || line[i] != '=') return false;
  ++i;
  size_t colon = line.find(':', i);
  if (colon == std::string::npos || !parse_type(line.substr(i, colon - i), v.type)) return false;
  i = colon + 1;
  if (i < line.size() && line[i] == '"') {
    size_t j = i;
    return unquote(line, j, v.data) && j == line.size();
  }
  if (line.compare(i, 2, "0x") == 0) {
    char *end = nullptr;
    unsigned long d = strtoul(line.c_str() + i + 2, &end, 16);
    if (end != line.c_str() + line.size() || d > 0xFFFFFFFFul) return false;
    DWORD dw = static_cast<DWORD>(d);
    v.data.assign(reinterpret_cast<const char *>(&dw), 4);
    return true;
  }
  if (line.compare(i, 4, "hex:") == 0) {
    v.data.clear();
    i += 4;
    while (i < line.size()) {
      if (i + 2 > line.size()) return false;
      int hi = hexval(line[i]), lo = hexval(line[i + 1]);
      if (hi < 0 || lo < 0) return false;
      v.data += static_cast<char>(hi * 16 + lo);
      i += 2;
      if (i < line.size()) {
        if (line[i] != ',') return false;
        ++i;
      }
    }
    return true;
  }
  return false;
}

} // namespace

std::string fold(const std::string &name) {
  std::string out(name);
  for (char &c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

void parse_tree(const std::string &text, Key &root) {
  Key *cur = nullptr; // lines before the first key header are ignored
  std::map<const Key *, std::map<std::string, size_t>> places; // of each key's values, by folded name
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      cur = nullptr;
      if (line.back() != ']') continue;
      std::string inner = line.substr(1, line.size() - 2);
      Key *k = &root;
      bool ok = true;
      size_t start = 0;
      while (ok && !inner.empty()) {
        size_t pos = inner.find('\\', start);
        std::string part;
        ok = unescape_key_name(inner.substr(start, pos == std::string::npos ? std::string::npos : pos - start), part) &&
             !part.empty() && part.size() <= kMaxKeyName;
        if (!ok) break;
        auto &slot = k->subkeys[fold(part)];
        if (!slot) {
          slot = std::make_unique<Key>();
          slot->name = part;
        }
        k = slot.get();
        if (pos == std::string::npos) break;
        start = pos + 1;
      }
      if (ok) cur = k;
      continue;
    }
    if (!cur) continue;
    Value v;
    if (!parse_value_line(line, v)) continue;
    // A value named again replaces the first in its place. The places are
    // kept by folded name: a key with many values is read in one pass, not
    // compared against every value before it.
    auto [at, added] = places[cur].try_emplace(fold(v.name), cur->values.size());
    if (added) cur->values.push_back(std::move(v));
    else cur->values[at->second] = std::move(v);
  }
}

bool load_file(const std::string &path, Key &root) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return false;
  parse_tree(ss.str(), root);
  return true;
}

} // namespace plat::reg
