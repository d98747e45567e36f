// TAPI's provider list in the registry after a removal: the removed
// provider's entry (left behind when TAPI failed to drop it) is deleted and
// the entries after it move down to close the gap, so that the numbered
// entries stay dense, as TAPI reads them.
#include "inst.h"

#include <strings.h>

#include <cstdio>
#include <string>
#include <vector>

const char kInstProvidersKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Telephony\\Providers";

namespace {

std::string indexed(const char *stem, DWORD i) { return stem + std::to_string(i); }

bool read_dword(HKEY k, const std::string &name, DWORD *out) {
  DWORD type = 0, size = sizeof *out;
  return RegQueryValueExA(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(out), &size) == ERROR_SUCCESS &&
         type == REG_DWORD && size == sizeof *out;
}

bool write_dword(HKEY k, const std::string &name, DWORD v) {
  return RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof v) == ERROR_SUCCESS;
}

// The file name of entry i, under either spelling, at most 256 bytes.
bool read_file_name(HKEY k, DWORD i, std::string *out) {
  for (const char *stem : {"ProviderFilename", "ProviderFileName"}) {
    char buf[257] = {};
    DWORD type = 0, size = 256;
    if (RegQueryValueExA(k, indexed(stem, i).c_str(), nullptr, &type, reinterpret_cast<BYTE *>(buf), &size) ==
        ERROR_SUCCESS) {
      buf[size <= 256 ? size : 256] = '\0';
      *out = buf;
      return true;
    }
  }
  return false;
}

// Value names are compared ignoring case, so one deletion removes the
// value under either spelling.
bool delete_file_name(HKEY k, DWORD i) {
  return RegDeleteValueA(k, indexed("ProviderFilename", i).c_str()) == ERROR_SUCCESS ||
         RegDeleteValueA(k, indexed("ProviderFileName", i).c_str()) == ERROR_SUCCESS;
}

bool write_file_name(HKEY k, DWORD i, const std::string &file) {
  return RegSetValueExA(k, indexed("ProviderFilename", i).c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE *>(file.c_str()), static_cast<DWORD>(file.size() + 1)) ==
         ERROR_SUCCESS;
}

// The file-name value of entry i as it is stored, whatever its type and
// size, for an entry whose name cannot be read as a text: it moves with its
// entry unchanged. *present is false when the entry has no such value.
bool read_raw_file_name(HKEY k, DWORD i, DWORD *type, std::vector<BYTE> *data, bool *present) {
  *present = false;
  for (const char *stem : {"ProviderFilename", "ProviderFileName"}) {
    DWORD size = 0;
    std::string name = indexed(stem, i);
    if (RegQueryValueExA(k, name.c_str(), nullptr, type, nullptr, &size) != ERROR_SUCCESS) continue;
    data->assign(size, 0);
    if (RegQueryValueExA(k, name.c_str(), nullptr, type, data->data(), &size) != ERROR_SUCCESS) return false;
    data->resize(size);
    *present = true;
    return true;
  }
  return true;
}

bool delete_value(HKEY k, const char *stem, DWORD i) {
  return RegDeleteValueA(k, indexed(stem, i).c_str()) == ERROR_SUCCESS;
}

// Moves entry `from` to the free index `to`: the file name is written there
// and deleted here, then the same for the ID. A step that fails stops the
// move and the steps made are undone, so the entry stays whole where it
// was. *changed tells whether the list differs afterwards.
bool move_entry(HKEY k, DWORD from, DWORD to, const std::string &file, DWORD id, bool *changed) {
  bool undone = true;
  if (!write_file_name(k, to, file)) return false;
  if (delete_file_name(k, from)) {
    if (write_dword(k, indexed("ProviderID", to), id)) {
      if (delete_value(k, "ProviderID", from)) {
        *changed = true;
        return true;
      }
      undone = delete_value(k, "ProviderID", to);
    }
    undone = write_file_name(k, from, file) && undone;
  }
  undone = delete_value(k, "ProviderFilename", to) && undone;
  if (!undone) *changed = true;
  return false;
}

// Moves an entry whose file name cannot be read as a text: its value goes
// as it is stored (when it has one), then the ID, with the same undoing as
// a move of a named entry.
bool move_unnamed_entry(HKEY k, DWORD from, DWORD to, DWORD id, bool *changed) {
  DWORD type = 0;
  std::vector<BYTE> data;
  bool present = false;
  if (!read_raw_file_name(k, from, &type, &data, &present)) return false;
  if (present) {
    if (RegSetValueExA(k, indexed("ProviderFilename", to).c_str(), 0, type, data.data(),
                       static_cast<DWORD>(data.size())) != ERROR_SUCCESS)
      return false;
    if (!delete_file_name(k, from)) {
      if (!delete_value(k, "ProviderFilename", to)) *changed = true;
      return false;
    }
  }
  if (write_dword(k, indexed("ProviderID", to), id)) {
    if (delete_value(k, "ProviderID", from)) {
      *changed = true;
      return true;
    }
    if (!delete_value(k, "ProviderID", to)) *changed = true;
  }
  if (present) {
    // Back where it was, as it was stored.
    bool back = RegSetValueExA(k, indexed("ProviderFilename", from).c_str(), 0, type, data.data(),
                               static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
    back = delete_value(k, "ProviderFilename", to) && back;
    if (!back) *changed = true;
  }
  return false;
}

} // namespace

DWORD inst_CompactProviders(const char *name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kInstProvidersKey, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &k) != ERROR_SUCCESS)
    return 0;
  if (RegDisableReflectionKey(k) != ERROR_SUCCESS) {
    RegCloseKey(k);
    return 0;
  }
  bool changed = false;
  auto finish = [&] {
    RegEnableReflectionKey(k);
    RegCloseKey(k);
    return changed ? INST_COMPACTED : 0;
  };
  DWORD next_id = 0, count = 0;
  if (!read_dword(k, "NextProviderID", &next_id) || !read_dword(k, "NumProviders", &count)) return finish();

  // The bound is counted wide: a count near the top of its range must not
  // wrap around to a bound of a few entries.
  const unsigned long long bound = static_cast<unsigned long long>(count) + 16;
  DWORD kept = 0, removed = 0, largest = 0;
  bool any_id = false;
  for (DWORD i = 0; i < 256 && kept < bound; ++i) {
    DWORD id = 0;
    if (!read_dword(k, indexed("ProviderID", i), &id)) continue;
    if (!any_id || id > largest) largest = id;
    any_id = true;
    ++kept;
    std::string file;
    if (!read_file_name(k, i, &file)) {
      // Not ours, whatever it names: it moves down with the others as it is
      // stored. Left where it is, it would keep the gap before it, and TAPI,
      // reading the list up to the new count, would lose the last provider.
      if (removed != 0 && !move_unnamed_entry(k, i, i - removed, id, &changed)) removed = 0;
      continue;
    }
    if (strcasecmp(file.c_str(), name) == 0) {
      const bool name_gone = delete_file_name(k, i);
      const bool id_gone = delete_value(k, "ProviderID", i);
      changed = changed || name_gone || id_gone;
      if (name_gone && id_gone) {
        --kept;
        ++removed;
      } else {
        removed = 0; // what is left of it stays where it is
      }
      continue;
    }
    // An entry that cannot be moved stays where it is, as one left alone.
    if (removed != 0 && !move_entry(k, i, i - removed, file, id, &changed)) removed = 0;
  }
  if (kept != count) {
    if (!write_dword(k, "NumProviders", kept)) return finish();
    changed = true;
  }
  if (any_id && largest >= next_id && write_dword(k, "NextProviderID", largest + 1)) changed = true;
  return finish();
}
