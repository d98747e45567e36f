// Setting up a root's telephony service (host/telephony_setup.h).
#include "host/telephony_setup.h"

#include <plat/platform.h>
#include <windows.h>

#include <filesystem>

namespace host {

namespace {

// Gives a root its telephony service: it links the service program and the client library into the
// system directory, registers TapiSrv with the service manager and appends providers to the
// numbered list in the registry. Placing a provider's file and listing it are separate steps, and
// neither does the other. Failures come back as -1, with the reason in *error unless that is null.
int fail(std::string *error, const std::string &why) {
  if (error) *error = why;
  return -1;
}

bool link_into(const std::string &from, const std::string &to, std::string *error) {
  std::error_code ec;
  // An existing name would make create_symlink fail, so removing it first lets an installation be
  // repeated.
  std::filesystem::remove(to, ec);
  std::filesystem::create_symlink(from, to, ec);
  if (ec) {
    if (error) *error = "cannot link " + from + " to " + to + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace

// The files are linked before the service is registered, so a failed link leaves no new
// registration behind.
int install_telephony_service(const std::string &bin_folder, std::string *error) {
  const std::string sys = plat_SystemDir();
  if (!link_into(bin_folder + "/tapisrv", sys + "/tapisrv.exe", error)) return -1;
  if (!link_into(bin_folder + "/tapi32.so", sys + "/tapi32.so", error)) return -1;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (!manager) return fail(error, "OpenSCManagerA failed: " + std::to_string(GetLastError()));
  // The quotes keep the program path in one piece when the root's name contains spaces.
  const std::string path = "\"" + sys + "/tapisrv.exe\"";
  SC_HANDLE service = CreateServiceA(manager, "TapiSrv", "Telephony", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr,
                                     nullptr, "NT AUTHORITY\\NetworkService", nullptr);
  // The error code is taken before the handles are closed, since those calls may change it.
  const DWORD err = service ? 0 : GetLastError();
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  // A service that is already registered counts as success and keeps its existing settings.
  if (!service && err != ERROR_SERVICE_EXISTS) return fail(error, "CreateServiceA failed: " + std::to_string(err));
  return 0;
}

int place_provider(const std::string &bin_folder, const std::string &library, const std::string &file_name,
                   std::string *error) {
  return link_into(bin_folder + "/" + library, plat_SystemDir() + "/" + file_name, error) ? 0 : -1;
}

// Entries are numbered from 0 while IDs come from their own counter. With NumProviders 2 and
// NextProviderID 5, the new provider becomes ProviderFilename2 with ProviderID2 = 5, and the
// counters move to 3 and 6.
int list_provider(const std::string &file_name, DWORD *id, std::string *error) {
  HKEY k;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProvidersKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return fail(error, "cannot open the provider list");
  // These starting values stand when the registry has none yet, so the first provider gets index 0
  // and ID 1.
  DWORD count = 0, next = 1, type = 0, size = sizeof(DWORD);
  RegQueryValueExA(k, "NumProviders", nullptr, &type, reinterpret_cast<BYTE *>(&count), &size);
  // The query writes the size it found into this variable, so it is set again before the next one.
  size = sizeof(DWORD);
  RegQueryValueExA(k, "NextProviderID", nullptr, &type, reinterpret_cast<BYTE *>(&next), &size);
  if (next == 0) next = 1;
  const std::string n = std::to_string(count);
  RegSetValueExA(k, ("ProviderFilename" + n).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(file_name.c_str()),
                 static_cast<DWORD>(file_name.size() + 1));
  RegSetValueExA(k, ("ProviderID" + n).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&next), sizeof(next));
  const DWORD new_count = count + 1, new_next = next + 1;
  // The count rises after the entry is written, so a reader going by the count does not meet an
  // entry still lacking its name or ID.
  RegSetValueExA(k, "NumProviders", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&new_count), sizeof(new_count));
  RegSetValueExA(k, "NextProviderID", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&new_next), sizeof(new_next));
  RegCloseKey(k);
  if (id) *id = next;
  return 0;
}

}  // namespace host
