// TLV_ACLSet's report of a failed step: a message box and standard error.
#include "acl_set_report.h"

#include <cstdio>

// Turns an error code into text and reports it for a failed step. The lookup tries the network
// message library for codes 2100 to 2999 when asked, then the system's messages, and last falls
// back to the number itself, so the result is not empty.
std::string aclset_error_text(DWORD code, bool network_library) {
  LPSTR text = nullptr;
  DWORD n = 0;
  if (network_library && code >= 2100 && code <= 2999) {
    HMODULE net = LoadLibraryExA("netmsg.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (net) {
      n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                         net, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0,
                         nullptr);
      FreeLibrary(net);
    }
  }
  // Still 0 if the library was not asked for, could not be loaded or has no such message.
  if (!n)
    n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0,
                       nullptr);
  std::string out = n ? std::string(text, n) : "Error " + std::to_string(code) + "\r\n";
  if (text) LocalFree(text);
  return out;
}

void aclset_report(const char *function, DWORD code) {
  std::string shown = aclset_error_text(code, false);
  // System messages end in a line break, which is stripped because the output adds its own.
  std::string written = aclset_error_text(code, true);
  while (!written.empty() && (written.back() == '\n' || written.back() == '\r')) written.pop_back();
  fprintf(stderr, "%s: %s\n", function, written.c_str());
  MessageBoxA(nullptr, shown.c_str(), function, MB_OK | MB_ICONERROR);
}
