// Setting up a root's telephony service: TapiSrv registered with the
// service control manager, TAPI's client library in the system directory,
// and providers placed there and listed in TAPI's provider list.
#pragma once

#include <win32/types.h>

#include <string>

namespace host {

inline constexpr const char *kProvidersKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Telephony\\Providers";

// Links bin/tapisrv (as tapisrv.exe) and bin/tapi32.so into the system
// directory and creates the service "TapiSrv" (demand start, run as
// NT AUTHORITY\NetworkService) when it does not exist. 0, or -1 with *error.
int install_telephony_service(const std::string &bin_folder, std::string *error = nullptr);

// Links a provider library into the system directory under the file name
// TAPI lists (bin/TLV_TSP.so as "TLV_TSP.tsp"). 0, or -1 with *error.
int place_provider(const std::string &bin_folder, const std::string &library, const std::string &file_name,
                   std::string *error = nullptr);

// Appends a provider to TAPI's list (the next permanent ID), as adding a
// provider does; *id receives the ID. 0, or -1 with *error.
int list_provider(const std::string &file_name, DWORD *id = nullptr, std::string *error = nullptr);

}  // namespace host
