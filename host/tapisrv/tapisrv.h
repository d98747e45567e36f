// The telephony service TapiSrv: a service process that hosts the listed
// providers through the host library and serves TAPI's client library.
#pragma once

#include <windows.h>

#include <string>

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

} // namespace tapisrv
