// The console's transfer, conference and completion commands.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

// What these commands use of the console.
struct ConsoleTools {
  std::function<void(const std::string &)> say;
  std::function<void(const std::string &)> error;
  std::function<void(const char *, LONG)> result;
  // {command, [call]}: the call named, or the latest call not idle.
  std::function<bool(const std::vector<std::string> &, HTAPICALL *)> call_arg;
  std::function<std::string(HTAPICALL)> call_name;
  std::function<bool(const std::string &, DWORD *)> line_arg;
};

extern const char *const kTransferHelp;

// false when the command is none of them.
bool transfer_command(Host &host, const std::vector<std::string> &a, const ConsoleTools &t);

}  // namespace host
