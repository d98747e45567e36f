// Root folder, registry settings and driver placement for a provider run.
#include "host/setup.h"

#include <plat/platform.h>
#include <win32/registry.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace host {

namespace {

// Prepares the surroundings of a provider run: a fresh root folder, the registry values, links in
// the system directory and, where wanted, a port that refuses connections. make_temp_root has to
// come before seed_registry, which takes its default install folder from plat_RootDir. The
// functions that return an int give -1 on failure, and those with an error pointer put the reason
// there unless it is null.
bool set_text(HKEY key, const std::string &name, const std::string &value, std::string *error) {
  // REG_SZ data includes its terminating zero, so the text "5060" is written as 5 bytes.
  LONG r = RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1));
  if (r != ERROR_SUCCESS && error) *error = "cannot write the registry value " + name + " (error " + std::to_string(r) + ")";
  return r == ERROR_SUCCESS;
}

bool set_dword(HKEY key, const std::string &name, DWORD value, std::string *error) {
  LONG r = RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value);
  if (r != ERROR_SUCCESS && error) *error = "cannot write the registry value " + name + " (error " + std::to_string(r) + ")";
  return r == ERROR_SUCCESS;
}

}  // namespace

// Absent optional settings (restart, socktimer) write nothing, so a value already under the key
// stays as it is. An empty install_path becomes the folder "install" under the current root.
int seed_registry(const ProviderSettings &s, std::string *error) {
  std::string install = s.install_path;
  if (install.empty()) install = plat_RootDir() + "/install";
  std::error_code ec;
  std::filesystem::create_directories(install, ec);

  HKEY key = nullptr;
  LONG r = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                           nullptr, &key, nullptr);
  if (r != ERROR_SUCCESS) {
    if (error) *error = std::string("cannot create the registry key ") + kSettingsKey + " (error " + std::to_string(r) + ")";
    return -1;
  }
  // The && chain stops at the first write that fails, so *error keeps the reason of that failure.
  // Values written before it remain in the key.
  bool ok = set_dword(key, "OPMode", s.op_mode, error) && set_text(key, "pbxipaddress", s.pbx_address, error) &&
            set_text(key, "pbxport", std::to_string(s.pbx_port), error) &&
            set_text(key, "myipaddress", s.my_address, error) &&
            (!s.restart || set_dword(key, "restart", *s.restart, error)) &&
            set_text(key, "instpath", install, error) &&
            (!s.socktimer || set_text(key, "socktimer", std::to_string(*s.socktimer), error));
  // The extra values come after the fixed ones, so an entry named "pbxport" here replaces the port
  // written above.
  for (const auto &[name, value] : s.text_values)
    if (ok) ok = set_text(key, name, value, error);
  for (const auto &[name, value] : s.dword_values)
    if (ok) ok = set_dword(key, name, value, error);
  RegCloseKey(key);
  return ok ? 0 : -1;
}

int seed_first_party(const std::string &extension, std::string *error) {
  HKEY key = nullptr;
  LONG r = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kFirstPartyKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                           nullptr, &key, nullptr);
  if (r != ERROR_SUCCESS) {
    if (error) *error = std::string("cannot create the registry key ") + kFirstPartyKey + " (error " + std::to_string(r) + ")";
    return -1;
  }
  bool ok = set_text(key, "MyExtNumber", extension, error);
  RegCloseKey(key);
  return ok ? 0 : -1;
}

// Returns an empty string when the folder cannot be made, and in that case leaves the current root
// and TLV_ROOT untouched.
std::string make_temp_root(const std::string &tag) {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + tag + "-XXXXXX";
  // mkdtemp overwrites the six X characters in place, so it needs a writable, zero-terminated copy
  // of the pattern.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return "";
  std::string root(buf.data());
  plat_SetRoot(root);
  // The environment variable carries the root to processes started from here on; plat_SetRoot acts
  // on this one.
  setenv("TLV_ROOT", root.c_str(), 1);
  return root;
}

// The socket is bound but never put into listening state, so a TCP connection to its port is
// refused while nobody else can bind it. The caller owns *fd and must keep it open for as long as
// the refusal is needed; on failure *fd is -1.
int refused_port(int *fd) {
  *fd = socket(AF_INET, SOCK_STREAM, 0);
  if (*fd < 0) return -1;
  // The port stays 0, which lets the kernel pick a free one; getsockname then tells which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(*fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(*fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    return ntohs(a.sin_port);
  close(*fd);
  *fd = -1;
  return -1;
}

// TLV_BIN_DIR wins when it is set and not empty, then the folder of the running executable, then
// the current folder.
std::string bin_dir() {
  if (const char *env = std::getenv("TLV_BIN_DIR"); env && *env) return env;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path().string();
}

namespace {

int link_into_system_dir(const std::filesystem::path &library, std::string *error) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(library, ec)) {
    if (error) *error = library.string() + " is not built";
    return -1;
  }
  std::filesystem::path target = std::filesystem::path(plat_SystemDir()) / library.filename();
  std::filesystem::create_directories(target.parent_path(), ec);
  // create_symlink fails on an existing name, so an earlier link goes first. A target that does
  // not exist is no error for remove.
  std::filesystem::remove(target, ec);
  // The link holds an absolute path because a relative one would be resolved from the system
  // directory. The call also resets ec, so the test below judges the link alone.
  std::filesystem::create_symlink(std::filesystem::absolute(library, ec), target, ec);
  if (ec) {
    if (error) *error = "cannot link " + library.string() + " into " + target.parent_path().string() + ": " + ec.message();
    return -1;
  }
  return 0;
}

}  // namespace

// Only TLV_TSPUI.so decides the result; a help control that cannot be linked is passed over.
int install_ui_library(const std::string &bin_folder, std::string *error) {
  // The dialogs' Help opens the system's HTML Help control.
  link_into_system_dir(std::filesystem::path(bin_folder) / "hhctrl.so", nullptr);
  return link_into_system_dir(std::filesystem::path(bin_folder) / "TLV_TSPUI.so", error);
}

int install_driver(const std::string &bin_folder, std::string *error) {
  // The UI library goes beside the driver when it is built, so that the
  // provider's dialogs can be shown; a build without it still runs.
  install_ui_library(bin_folder, nullptr);
  std::filesystem::path driver = std::filesystem::path(bin_folder) / "TLV_COMT.so";
  std::error_code ec;
  // Checked before the old link is removed, so a missing driver leaves an earlier placement in
  // force.
  if (!std::filesystem::is_regular_file(driver, ec)) {
    if (error) *error = driver.string() + " is not built";
    return -1;
  }
  std::filesystem::path target = std::filesystem::path(plat_SystemDir()) / "TLV_COMT.so";
  std::filesystem::remove(target, ec);
  std::filesystem::create_symlink(std::filesystem::absolute(driver, ec), target, ec);
  if (ec) {
    if (error) *error = "cannot link " + driver.string() + " into " + target.parent_path().string() + ": " + ec.message();
    return -1;
  }
  return 0;
}

}  // namespace host
