// reg: read and change the platform registry from the command line, with
// the syntax and output of Windows' reg.exe.
//
//   reg query  <KEY> [/v name | /ve] [/s] [/reg:32 | /reg:64]
//   reg add    <KEY> [/v name | /ve] [/t type] [/s separator] [/d data] [/f] [/reg:32 | /reg:64]
//   reg delete <KEY> [/v name | /ve | /va] [/f] [/reg:32 | /reg:64]
//
// KEY is ROOT\SubKey with ROOT one of HKLM, HKCU, HKCR, HKU or their long
// names. Exit code 0 on success, 1 on failure; error messages go to the
// standard error, as reg.exe writes them.
#include "windows.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// Turns a command line into one registry operation and prints the outcome. main() checks the
// operation, splits the key with parse_key() and gathers the options in an Args, which do_query(),
// do_add() or do_delete() then carries out. Text becomes stored bytes in encode() and goes back to
// text in display_data(), so the two have to agree on each type's layout. Results and prompts go
// to the standard output and errors to the standard error, and the value returned by the chosen
// function is the exit code.
const char kNotFound[] = "ERROR: The system was unable to find the specified registry key or value.";

struct Root {
  const char *short_name;
  const char *long_name;
  HKEY key;
};

// Both spellings are accepted on input, in any case; output uses the long one.
const Root kRoots[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
    {"HKU", "HKEY_USERS", HKEY_USERS},
};

// Serves both directions: type_name() looks up by number and parse_type() by name. A type missing
// here prints as REG_UNKNOWN with its number.
const struct {
  DWORD type;
  const char *name;
} kTypes[] = {
    {REG_NONE, "REG_NONE"},           {REG_SZ, "REG_SZ"},       {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"},       {REG_DWORD, "REG_DWORD"}, {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_MULTI_SZ, "REG_MULTI_SZ"},   {REG_QWORD, "REG_QWORD"},
};

std::string type_name(DWORD t) {
  for (const auto &k : kTypes)
    if (k.type == t) return k.name;
  return "REG_UNKNOWN(" + std::to_string(t) + ")";
}

// Empty for an unknown name, which the caller must check before using the type.
std::optional<DWORD> parse_type(const std::string &s) {
  for (const auto &k : kTypes)
    if (strcasecmp(k.name, s.c_str()) == 0) return k.type;
  return std::nullopt;
}

// The parsed command line. The optional members keep "not given" apart from "given as empty": no
// value name means the whole key, while an empty one means the default value.
struct Args {
  std::string op;
  std::string key_text; // as typed
  // Points into kRoots; it is set once parse_key() has succeeded, and the operations rely on that.
  const Root *root = nullptr;
  std::string sub;
  std::optional<std::string> value; // "" = the default value (/ve)
  bool all_values = false;          // /va
  bool recurse = false;             // /s with query
  std::optional<std::string> type;
  std::optional<std::string> data;
  // Two characters, a backslash and a zero, not a NUL byte, which a command-line argument cannot
  // carry.
  std::string separator = "\\0";
  bool force = false;
  // The WOW64 flag for /reg:32 or /reg:64, added to the access mask when the key is opened; 0
  // leaves the default view.
  REGSAM view = 0;
};

const char kUsage[] =
    "\nREG Operation [Parameter List]\n\n"
    "  Operation  [ QUERY   | ADD     | DELETE ]\n\n"
    "Return Code: (Except for REG COMPARE)\n\n"
    "  0 - Successful\n"
    "  1 - Failed\n\n"
    "For help on a specific operation type:\n\n"
    "  REG Operation /?\n\n"
    "Examples:\n\n"
    "  REG QUERY /?\n"
    "  REG ADD /?\n"
    "  REG DELETE /?\n";

const char kKeyHelp[] =
    "  KeyName    ROOTKEY\\SubKey\n"
    "    ROOTKEY  [ HKLM | HKCU | HKCR | HKU ] (or HKEY_LOCAL_MACHINE ...)\n"
    "    SubKey   The full name of a registry key under the selected ROOTKEY.\n\n";

// A printf format: the %s takes kKeyHelp. A literal percent sign in this text or in the add and
// delete texts would have to be doubled.
const char kQueryUsage[] =
    "\nREG QUERY KeyName [/v [ValueName] | /ve] [/s] [/reg:32 | /reg:64]\n\n"
    "%s"
    "  /v         Queries for a specific registry key value.\n"
    "  /ve        Queries for the default value or empty value name (Default).\n"
    "  /s         Queries all subkeys and values recursively (like dir /s).\n"
    "  /reg:32    Specifies the key should be accessed using the 32-bit registry view.\n"
    "  /reg:64    Specifies the key should be accessed using the 64-bit registry view.\n\n"
    "Examples:\n\n"
    "  REG QUERY \"HKLM\\SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common\" /v pbxport\n"
    "    Displays the value of the registry value pbxport.\n";

const char kAddUsage[] =
    "\nREG ADD KeyName [/v ValueName | /ve] [/t Type] [/s Separator] [/d Data] [/f] [/reg:32 | /reg:64]\n\n"
    "%s"
    "  /v         The value name, under the selected Key, to add.\n"
    "  /ve        Adds an empty value name (Default) for the key.\n"
    "  /t         RegKey data types\n"
    "             [ REG_SZ    | REG_MULTI_SZ | REG_EXPAND_SZ |\n"
    "               REG_DWORD | REG_QWORD    | REG_BINARY    | REG_NONE ]\n"
    "             If omitted, REG_SZ is assumed.\n"
    "  /s         Specify one character that you use as the separator in your data\n"
    "             string for REG_MULTI_SZ. If omitted, use \"\\0\" as the separator.\n"
    "  /d         The data to assign to the registry ValueName being added.\n"
    "  /f         Force overwriting the existing registry entry without prompt.\n"
    "  /reg:32    Specifies the key should be accessed using the 32-bit registry view.\n"
    "  /reg:64    Specifies the key should be accessed using the 64-bit registry view.\n\n"
    "Examples:\n\n"
    "  REG ADD \"HKLM\\SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common\" /v pbxport /t REG_SZ /d 35231 /f\n"
    "    Sets the value pbxport to the text 35231.\n";

const char kDeleteUsage[] =
    "\nREG DELETE KeyName [/v ValueName | /ve | /va] [/f] [/reg:32 | /reg:64]\n\n"
    "%s"
    "  ValueName  The value name, under the selected Key, to delete.\n"
    "             When omitted, all subkeys and values under the Key are deleted.\n"
    "  /ve        delete the value of empty value name (Default).\n"
    "  /va        delete all values under this key.\n"
    "  /f         Forces the deletion without prompt.\n"
    "  /reg:32    Specifies the key should be accessed using the 32-bit registry view.\n"
    "  /reg:64    Specifies the key should be accessed using the 64-bit registry view.\n\n"
    "Examples:\n\n"
    "  REG DELETE \"HKLM\\SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common\" /v restart /f\n"
    "    Deletes the value restart under that key.\n";

bool is_help(const std::string &arg) { return arg == "/?" || arg == "-?" || arg == "/h" || arg == "-h"; }

// Usage of reg or of one operation on the standard output; exit code 0.
int usage(const std::string &op) {
  // The three operation texts share the key description through their %s. The general text has no
  // placeholder and goes out through fputs.
  if (op == "query") std::printf(kQueryUsage, kKeyHelp);
  else if (op == "add") std::printf(kAddUsage, kKeyHelp);
  else if (op == "delete") std::printf(kDeleteUsage, kKeyHelp);
  else std::fputs(kUsage, stdout);
  return 0;
}

int usage_error(const std::string &op) {
  // The operation is shown in upper case: "add" gives REG ADD /?, and an empty one gives plain REG
  // /?.
  std::string up;
  for (char c : op) up += static_cast<char>(toupper(static_cast<unsigned char>(c)));
  std::cerr << "ERROR: Invalid syntax.\nType \"REG " << (up.empty() ? "" : up + " ") << "/?\" for usage.\n";
  return 1;
}

// Splits the typed key at its first backslash. "hklm\Software\App\" gives the HKLM root and the
// subkey "Software\App"; "HKLM" alone gives an empty subkey, which do_add() and do_delete()
// refuse. Returns false for an unknown root.
bool parse_key(Args &a) {
  std::string k = a.key_text;
  if (k.rfind("\\\\", 0) == 0) return false; // remote machines are not reached
  size_t slash = k.find('\\');
  // Without a backslash slash is npos, and substr then takes the whole text as the root.
  std::string root = k.substr(0, slash);
  for (const auto &r : kRoots)
    if (strcasecmp(root.c_str(), r.short_name) == 0 || strcasecmp(root.c_str(), r.long_name) == 0) a.root = &r;
  if (!a.root) return false;
  a.sub = slash == std::string::npos ? "" : k.substr(slash + 1);
  while (!a.sub.empty() && a.sub.back() == '\\') a.sub.pop_back();
  return true;
}

// The full name with the long root: HKLM and "Software" print as HKEY_LOCAL_MACHINE\Software. A
// root alone gets no trailing backslash.
std::string display_key(const Args &a, const std::string &sub) {
  return sub.empty() ? std::string(a.root->long_name) : std::string(a.root->long_name) + "\\" + sub;
}

std::string hex_upper(const std::string &bytes) {
  static const char h[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a plain char may be negative from 0x80 up and would then index before the
  // digit table. The byte 0xAB gives "AB".
  for (unsigned char c : bytes) {
    out += h[c >> 4];
    out += h[c & 15];
  }
  return out;
}

// Text for the stored bytes of a value. Numbers whose size does not match their type, and types
// without a form of their own, are shown as hex digits.
std::string display_data(DWORD type, const std::string &d) {
  char buf[32];
  switch (type) {
  case REG_SZ:
  // Stored strings normally carry their closing NUL, so the text ends at the first one; data
  // without a NUL is shown whole.
  case REG_EXPAND_SZ: return d.substr(0, d.find('\0'));
  case REG_MULTI_SZ: {
    std::string out, cur;
    std::vector<std::string> items;
    size_t i = 0;
    // Walks the NUL-ended items up to the empty one that closes the list. The bytes a, NUL, b,
    // NUL, NUL give the items a and b, joined below as a\0b with a visible backslash and zero.
    // Data that lacks the closing NUL still yields its last item.
    while (i < d.size()) {
      size_t nul = d.find('\0', i);
      std::string item = d.substr(i, nul == std::string::npos ? std::string::npos : nul - i);
      if (item.empty() && nul != std::string::npos) break; // the closing NUL
      items.push_back(item);
      if (nul == std::string::npos) break;
      i = nul + 1;
    }
    for (size_t k = 0; k < items.size(); ++k) out += (k ? "\\0" : "") + items[k];
    return out;
  }
  case REG_DWORD:
    if (d.size() == 4) {
      DWORD v;
      // Copied rather than cast, since the bytes of a string need not be aligned for a DWORD.
      memcpy(&v, d.data(), 4);
      snprintf(buf, sizeof buf, "0x%x", v);
      return buf;
    }
    return hex_upper(d);
  case REG_QWORD:
    if (d.size() == 8) {
      unsigned long long v;
      memcpy(&v, d.data(), 8);
      snprintf(buf, sizeof buf, "0x%llx", v);
      return buf;
    }
    return hex_upper(d);
  default: return hex_upper(d);
  }
}

void print_value(const std::string &name, DWORD type, const std::string &data) {
  std::cout << "    " << (name.empty() ? "(Default)" : name) << "    " << type_name(type) << "    "
            << display_data(type, data) << "\n";
}

// Reads one value in full; false when it does not exist.
bool read_value(HKEY k, const char *name, DWORD &type, std::string &data) {
  DWORD size = 0;
  // The first call passes no buffer and only learns the size, and whether the value exists at all.
  if (RegQueryValueExA(k, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  for (;;) {
    std::string buf(size, '\0');
    DWORD got = size;
    LONG rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE *>(buf.data()), &got);
    // The value can grow between the two calls. The size now reported is then used for another
    // try, until the data fits.
    if (rc == ERROR_MORE_DATA) {
      size = got;
      continue;
    }
    if (rc != ERROR_SUCCESS) return false;
    // Keeps just the bytes delivered, as the value may also have shrunk. NUL bytes inside the data
    // survive because the length is given.
    data.assign(buf.data(), got);
    return true;
  }
}

// Collects the names before the caller acts on them. do_delete() needs this, because deleting
// values during an enumeration by index would shift the ones that follow. A failed query gives an
// empty list.
std::vector<std::string> value_names(HKEY k) {
  std::vector<std::string> names;
  DWORD max_name = 0;
  if (RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &max_name, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS)
    return names;
  // The longest name is reported without its closing NUL, so one more byte is needed.
  std::vector<char> buf(max_name + 1);
  for (DWORD i = 0;; ++i) {
    // The length is both input and output: the buffer size going in, the name's length coming out.
    // It must be set again for each name.
    DWORD len = static_cast<DWORD>(buf.size());
    if (RegEnumValueA(k, i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(buf.data(), len);
  }
  return names;
}

std::vector<std::string> subkey_names(HKEY k) {
  std::vector<std::string> names;
  // Windows limits a key name to 255 characters, so 256 bytes hold one with its NUL.
  char buf[256];
  for (DWORD i = 0;; ++i) {
    DWORD len = sizeof buf;
    if (RegEnumKeyExA(k, i, buf, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(buf, len);
  }
  return names;
}

// Prints a key with its values, then its subkeys depth first. k is the open key and sub is its
// path below the root, used only for display. The caller keeps ownership of k.
void query_tree(const Args &a, HKEY k, const std::string &sub) {
  std::cout << display_key(a, sub) << "\n";
  for (const auto &n : value_names(k)) {
    DWORD type;
    std::string data;
    if (read_value(k, n.c_str(), type, data)) print_value(n, type, data);
  }
  std::cout << "\n";
  for (const auto &child : subkey_names(k)) {
    HKEY ck;
    // A subkey that cannot be opened is skipped with everything below it, and the listing goes on.
    if (RegOpenKeyExA(k, child.c_str(), 0, KEY_READ, &ck) != ERROR_SUCCESS) continue;
    query_tree(a, ck, sub.empty() ? child : sub + "\\" + child);
    RegCloseKey(ck);
  }
}

// Shows one value for /v or /ve, the whole tree for /s, and otherwise the key's values followed by
// the names of its direct subkeys. When a value name is given, /s has no effect.
int do_query(const Args &a) {
  HKEY k;
  if (RegOpenKeyExA(a.root->key, a.sub.c_str(), 0, KEY_READ | a.view, &k) != ERROR_SUCCESS) {
    std::cerr << kNotFound << "\n";
    return 1;
  }
  std::string shown_sub = a.key_text.find('\\') == std::string::npos ? "" : a.sub;
  int rc = 0;
  if (a.value) {
    DWORD type;
    std::string data;
    if (!read_value(k, a.value->c_str(), type, data)) {
      std::cerr << kNotFound << "\n";
      rc = 1;
    } else {
      std::string shown_name = *a.value; // the stored spelling
      // Value names match without regard to case, so the list is searched for the name as stored:
      // a query for PBXPORT prints pbxport if it was saved that way.
      for (const auto &n : value_names(k))
        if (strcasecmp(n.c_str(), a.value->c_str()) == 0) shown_name = n;
      std::cout << "\n" << display_key(a, shown_sub) << "\n";
      print_value(shown_name, type, data);
      std::cout << "\n";
    }
  } else if (a.recurse) {
    std::cout << "\n";
    query_tree(a, k, shown_sub);
  } else {
    std::cout << "\n" << display_key(a, shown_sub) << "\n";
    for (const auto &n : value_names(k)) {
      DWORD type;
      std::string data;
      if (read_value(k, n.c_str(), type, data)) print_value(n, type, data);
    }
    std::cout << "\n";
    for (const auto &child : subkey_names(k)) std::cout << display_key(a, shown_sub.empty() ? child : shown_sub + "\\" + child) << "\n";
  }
  RegCloseKey(k);
  return rc;
}

// Only an answer starting with y or Y agrees. An empty line or the end of input counts as no, so a
// script without /f does not change anything by accident.
bool confirm(const std::string &question) {
  std::cout << question << " (Yes/No)? " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// Reads a whole unsigned number up to max, in decimal or after 0x in hex. "0x10" gives 16, "010"
// gives 10, and "12x" is refused. out is written only on success.
bool parse_number(const std::string &s, unsigned long long max, unsigned long long &out) {
  if (s.empty()) return false;
  const char *p = s.c_str();
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    p += 2;
  }
  // strtoull would skip leading blanks and accept a sign, turning "-1" into the largest value
  // instead of an error.
  if (*p == '-' || *p == '+' || isspace(static_cast<unsigned char>(*p))) return false;
  char *end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old error must be
  // removed first.
  errno = 0;
  unsigned long long v = strtoull(p, &end, base);
  if (errno || *end || end == p || v > max) return false;
  out = v;
  return true;
}

// The bytes to store for /t and /d; false for data the type cannot take.
bool encode(DWORD type, const std::string &data, const std::string &sep, std::string &out) {
  switch (type) {
  case REG_SZ:
  case REG_EXPAND_SZ:
    out = data;
    // The closing NUL is part of the stored data, so "abc" takes 4 bytes.
    out += '\0';
    return true;
  case REG_MULTI_SZ: {
    out.clear();
    if (sep.empty()) return false;
    size_t i = 0;
    // Each item is stored with its own NUL, and one more closes the list. With the default
    // separator, a\0b becomes the five bytes a, NUL, b, NUL, NUL. A separator at the end leaves an
    // empty last item and is refused, while empty data skips the loop and stores a single NUL.
    while (!data.empty()) {
      size_t pos = data.find(sep, i);
      std::string item = data.substr(i, pos == std::string::npos ? std::string::npos : pos - i);
      if (item.empty()) return false; // Windows refuses empty items
      out += item;
      out += '\0';
      if (pos == std::string::npos) break;
      i = pos + sep.size();
    }
    out += '\0';
    return true;
  }
  case REG_DWORD:
  case REG_DWORD_BIG_ENDIAN: {
    // Empty data is stored as 0, so /t REG_DWORD without /d is valid.
    unsigned long long v = 0;
    if (!data.empty() && !parse_number(data, 0xFFFFFFFFull, v)) return false;
    DWORD d = static_cast<DWORD>(v);
    // Swaps the bytes so that on a little-endian host 1 is stored as 00 00 00 01.
    if (type == REG_DWORD_BIG_ENDIAN) d = __builtin_bswap32(d);
    out.assign(reinterpret_cast<const char *>(&d), 4);
    return true;
  }
  case REG_QWORD: {
    unsigned long long v = 0;
    if (!data.empty() && !parse_number(data, ~0ull, v)) return false;
    out.assign(reinterpret_cast<const char *>(&v), 8);
    return true;
  }
  default: { // REG_BINARY, REG_NONE: hex digits
    // Two digits make a byte, so an odd count is refused: "0aFF" stores 0A FF. Empty data gives a
    // value of no bytes.
    if (data.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < data.size(); i += 2) {
      char pair[3] = {data[i], data[i + 1], 0};
      // Checked first because strtoul would quietly stop at a character that is no hex digit.
      if (!isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1])))
        return false;
      out += static_cast<char>(strtoul(pair, nullptr, 16));
    }
    return true;
  }
  }
}

// Turns a registry result into the closing message and the exit code, so callers can return it
// directly.
int report(LONG rc) {
  if (rc == ERROR_SUCCESS) {
    std::cout << "The operation completed successfully.\n";
    return 0;
  }
  if (rc == ERROR_ACCESS_DENIED) {
    std::cerr << "ERROR: Access is denied.\n";
  } else if (rc == ERROR_FILE_NOT_FOUND) {
    std::cerr << kNotFound << "\n";
  } else {
    std::cerr << "ERROR: The operation failed (error " << rc << ").\n";
  }
  return 1;
}

// Creates the key if needed and sets at most one value. With none of /v, /ve, /t and /d only the
// key is made; /t or /d without a name sets the default value.
int do_add(const Args &a) {
  if (a.sub.empty()) {
    std::cerr << "ERROR: Invalid key name.\nType \"REG ADD /?\" for usage.\n";
    return 1;
  }
  DWORD type = REG_SZ;
  if (a.type) {
    auto t = parse_type(*a.type);
    if (!t || *t == REG_NONE) return usage_error("add");
    type = *t;
  }
  std::string bytes;
  // Done before the key is opened, so bad data does not leave a new, empty key behind.
  if (!encode(type, a.data.value_or(""), a.separator, bytes)) {
    std::cerr << "ERROR: Invalid data for the type " << type_name(type) << ".\n";
    return 1;
  }
  HKEY k;
  LONG rc = RegCreateKeyExA(a.root->key, a.sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | a.view,
                            nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return report(rc);
  std::string name = a.value.value_or("");
  if (!a.force && (a.value || a.data || a.type)) {
    DWORD t;
    std::string old;
    // Asks only when the value exists already, so a refusal leaves the registry as it was.
    if (read_value(k, name.c_str(), t, old) &&
        !confirm("Value " + (name.empty() ? std::string("(Default)") : name) + " exists, overwrite")) {
      RegCloseKey(k);
      std::cout << "The operation was canceled by the user.\n";
      return 1;
    }
  }
  rc = ERROR_SUCCESS;
  if (a.value || a.data || a.type)
    rc = RegSetValueExA(k, name.c_str(), 0, type, reinterpret_cast<const BYTE *>(bytes.data()),
                        static_cast<DWORD>(bytes.size()));
  RegCloseKey(k);
  return report(rc);
}

// Deletes one value, all the values of a key, or the key with everything below it. Without /f it
// asks first, and a refusal counts as a failure with exit code 1.
int do_delete(const Args &a) {
  if (a.sub.empty()) {
    std::cerr << "ERROR: Invalid key name.\nType \"REG DELETE /?\" for usage.\n";
    return 1;
  }
  HKEY k;
  LONG rc = RegOpenKeyExA(a.root->key, a.sub.c_str(), 0, KEY_ALL_ACCESS | a.view, &k);
  if (rc != ERROR_SUCCESS) return report(rc);
  if (a.value) {
    if (!a.force && !confirm("Delete the registry value " + (a.value->empty() ? std::string("(Default)") : *a.value))) {
      RegCloseKey(k);
      std::cout << "The operation was canceled by the user.\n";
      return 1;
    }
    rc = RegDeleteValueA(k, a.value->c_str());
  } else if (a.all_values) {
    if (!a.force && !confirm("Delete all values under the registry key " + a.key_text)) {
      RegCloseKey(k);
      std::cout << "The operation was canceled by the user.\n";
      return 1;
    }
    for (const auto &n : value_names(k)) {
      LONG r = RegDeleteValueA(k, n.c_str());
      // Carries on after a failure and reports the last error, so one stuck value does not keep
      // the others from being deleted.
      if (r != ERROR_SUCCESS) rc = r;
    }
  } else {
    if (!a.force && !confirm("Permanently delete the registry key " + a.key_text)) {
      RegCloseKey(k);
      std::cout << "The operation was canceled by the user.\n";
      return 1;
    }
    // With no subkey name this empties the key but leaves the key itself, which the next call
    // removes by its path. That call gets the view as well, so that it finds the same key that was
    // opened.
    rc = RegDeleteTreeA(k, nullptr);
    if (rc == ERROR_SUCCESS) rc = RegDeleteKeyExA(a.root->key, a.sub.c_str(), a.view, 0);
  }
  RegCloseKey(k);
  return report(rc);
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage_error("");
  if (args.size() == 1 && is_help(args[0])) return usage("");
  Args a;
  for (char c : args[0]) a.op += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (a.op != "query" && a.op != "add" && a.op != "delete") return usage_error("");
  // Tested before the key is parsed, since "/?" would otherwise be rejected as a key name.
  if (args.size() == 2 && is_help(args[1])) return usage(a.op);
  if (args.size() < 2) return usage_error(a.op);
  a.key_text = args[1];
  if (!parse_key(a)) {
    std::cerr << "ERROR: Invalid key name.\n";
    return usage_error(a.op);
  }
  // Options may come in any order and start with a slash or a dash. A value name can be given only
  // once; for /t, /d, /s of add and the view the last one wins.
  for (size_t i = 2; i < args.size(); ++i) {
    std::string opt = args[i];
    if (opt.empty() || (opt[0] != '/' && opt[0] != '-')) return usage_error(a.op);
    std::string o;
    for (char c : opt.substr(1)) o += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Takes the following argument as the option's operand and moves i past it, so the loop does
    // not read it as an option. Data such as "/x" after /d is therefore accepted. Returns false at
    // the end of the line.
    auto next = [&](std::string &out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (o == "v") {
      if (a.value || a.all_values || !next(v)) return usage_error(a.op);
      a.value = v;
    } else if (o == "ve") {
      if (a.value || a.all_values) return usage_error(a.op);
      a.value = "";
    } else if (o == "va" && a.op == "delete") {
      if (a.value) return usage_error(a.op);
      a.all_values = true;
    } else if (o == "s" && a.op == "query") {
      a.recurse = true;
    } else if (o == "s" && a.op == "add") {
      // An empty separator could not split anything, and encode() refuses it too.
      if (!next(v) || v.empty()) return usage_error(a.op);
      a.separator = v;
    } else if (o == "t" && a.op == "add") {
      if (!next(v)) return usage_error(a.op);
      a.type = v;
    } else if (o == "d" && a.op == "add") {
      if (!next(v)) return usage_error(a.op);
      a.data = v;
    } else if (o == "f" && a.op != "query") {
      a.force = true;
    } else if (o == "reg:32") {
      a.view = KEY_WOW64_32KEY;
    } else if (o == "reg:64") {
      a.view = KEY_WOW64_64KEY;
    } else {
      return usage_error(a.op);
    }
  }
  if (a.op == "query") return do_query(a);
  if (a.op == "add") return do_add(a);
  return do_delete(a);
}
