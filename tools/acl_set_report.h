// TLV_ACLSet's report of a failed step.
#pragma once

#include "windows.h"

#include <string>

// The text for an error code: the system's message, or for a network code
// (2100 to 2999) the network message library's when it can be loaded.
std::string aclset_error_text(DWORD code, bool network_library);

// A message box with an error icon captioned with the failing function's
// name and the system's text for the code; the same on standard error,
// where network codes take the network message library's text.
void aclset_report(const char *function, DWORD code);
