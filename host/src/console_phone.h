// The console's commands on an open phone: the messages it watches, what it
// shows, and the set requests and device-specific commands.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

struct PhoneConsoleIo {
  std::function<void(const std::string &)> say;
  std::function<void(const std::string &)> error;
  // A TSPI result as the console reports it (with the provider's log).
  std::function<void(const char *, LONG)> result;
};

// words: what follows "phone <p>"; id: the phone's device ID.
void phone_console(Host &host, DWORD id, const std::vector<std::string> &words, const PhoneConsoleIo &io);

extern const char *const kPhoneConsoleHelp;

}  // namespace host
