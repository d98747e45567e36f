// The telephony service TapiSrv: a service process that hosts the listed
// providers through the host library and serves TAPI's client library.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tapisrv {

// The service's clients: a listener on the root's socket and a thread per
// connection. start_clients returns false when the socket cannot be made.
bool start_clients();
// Closes the listener and every connection, releasing their line
// applications (which shuts the providers down).
void stop_clients();

// The providers, loaded while at least one line application is open.
// acquire_line_app counts one more and loads and initialises every listed
// provider on the first; it returns the number of line devices.
DWORD acquire_line_app();
// One fewer; the last shuts the providers down and unloads them.
void release_line_app();
// Line applications open now.
int line_app_count();
// The thread that starts the providers again after one has asked to be
// initialised again; stopped after the clients.
void start_keeper();
void stop_keeper();

// TAPI's provider list and the providers' UI side. Each returns 0 or a
// LINEERR_* value.
// The UI library of a provider named by its file (when file is not empty)
// or by its permanent ID; *next_id is the ID an added provider would get.
LONG provider_ui(const std::string &file, DWORD id, std::string *ui_library, DWORD *next_id);
// The UI library of the provider that owns a line device (while loaded).
LONG line_ui(DWORD device_id, std::string *ui_library);
// Installs the provider in the system directory and lists it.
LONG add_provider(const std::string &file, DWORD *id);
// Removes a listed provider; the list stays without gaps.
LONG remove_provider(DWORD id);
// A UI library's request for its provider (TSPI_providerGenericDialogData
// on the service's copy of the block, which the caller gets back).
LONG ui_request(DWORD_PTR object_id, DWORD object_type, std::vector<uint8_t> *block);

} // namespace tapisrv
