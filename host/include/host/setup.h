// Setting up a root folder for a provider run: a fresh TLV_ROOT, the
// provider's settings in the registry, the driver in the system directory.
// Tests of the provider use these too.
#pragma once

#include <win32/types.h>

#include <map>
#include <optional>
#include <string>

namespace host {

// The provider's settings key under HKEY_LOCAL_MACHINE.
inline constexpr const char *kSettingsKey = "SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common";

struct ProviderSettings {
  std::string pbx_address = "127.0.0.1";  // pbxipaddress
  int pbx_port = 0;                       // pbxport (text)
  std::string my_address = "127.0.0.1";   // myipaddress
  DWORD op_mode = 0;                      // OPMode: 0 third-party, 1 first-party
  // The optional values; nullopt leaves them out so the provider's
  // defaults apply. restart is 0 here (a test wants failures, not retries).
  std::optional<DWORD> restart = 0;       // restart: 1 reconnect by itself
  std::optional<int> socktimer = 10;      // socktimer (text), seconds
  std::string install_path;               // instpath; empty: <root>/install (created)
  // Further values: text ones (REG_SZ) and DWORD ones, written as given.
  std::map<std::string, std::string> text_values;
  std::map<std::string, DWORD> dword_values;
};

// Writes the settings under kSettingsKey through the platform registry of the
// current root. Text values are written with their terminating NUL.
// 0, or -1 with *error set.
int seed_registry(const ProviderSettings &settings, std::string *error = nullptr);

// The first-party key beside Common.
inline constexpr const char *kFirstPartyKey = "SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\1stParty";

// Writes the extension a first-party provider logs in as (MyExtNumber under
// kFirstPartyKey). 0, or -1 with *error set.
int seed_first_party(const std::string &extension, std::string *error = nullptr);

// Makes a fresh root folder under $TMPDIR (or /tmp) and makes it this
// process's root: plat_SetRoot, and TLV_ROOT for child processes. Must come
// before any other platform use. Returns the folder, or "" on failure.
std::string make_temp_root(const std::string &tag = "tsphost");

// A port on 127.0.0.1 where connections are refused: bound and never
// listened on, so that no other program (another test's PBX, say) can take
// it while *fd stays open; the caller closes *fd. Returns the port, or -1.
int refused_port(int *fd);

// Folder of the built programs and libraries: $TLV_BIN_DIR, else the folder
// of the running program.
std::string bin_dir();

// Links the driver library (bin/TLV_COMT.so) into the root's system
// directory, where the provider loads it by name, and the UI library too
// when it is built. 0, or -1 with *error set.
int install_driver(const std::string &bin_folder, std::string *error = nullptr);

// Links the UI library (bin/TLV_TSPUI.so) into the root's system directory,
// where TAPI's part of the host loads it by name for the provider's
// dialogs, and beside it the HTML Help control its Help buttons open
// (bin/hhctrl.so, when built). 0, or -1 with *error set.
int install_ui_library(const std::string &bin_folder, std::string *error = nullptr);

}  // namespace host
